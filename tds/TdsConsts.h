#pragma once
// Messages of the TDS client: the faults it finds itself in what the server sends or
// in what a caller asks of it.

#include "runtime/RtlException.h"

namespace tessaly {

namespace TdsConsts {
// write buffers
constexpr const char* SSizeExceedsLimits = "Size %d exceeds limits";
constexpr const char* SBVarByteExceeds = "B_VARBYTE size %d exceeds max length %d";
constexpr const char* SUSVarByteExceeds = "US_VARBYTE size %d exceeds max length %d";
constexpr const char* SReserveBeyondCapacity = "Reserve of %d bytes beyond the buffer's capacity";
constexpr const char* SNegativeWriteOffset = "WriteAt with the negative offset %d";
constexpr const char* SWriteRangeOutOfBounds = "Byte range %d..%d lies outside an array of %d bytes";
// read buffer and background reader
constexpr const char* SUnexpectedEndOfMessage = "unexpected end of TDS message";
constexpr const char* SReaderNoPacket = "The background TDS reader received no packet within %d seconds";
// packet layer
constexpr const char* SPacketSizeExceeds = "Packet size exceeds max packet length";
constexpr const char* SPacketSizeOutOfRange = "Packet size %d is outside the range 512 to 32767";
constexpr const char* SUnknownProtocolVersion = "Unknown protocol version %X";
constexpr const char* SConnectionGracefullyClosed = "Connection has been gracefully closed by server";
constexpr const char* SConnectionIsBusy = "Connection is busy with results for another command";
constexpr const char* SNoSocketErrorHandler = "The TDS protocol needs its socket and server error handlers";
constexpr const char* SNoTransport = "The TDS protocol has no transport: CreateVio was not called";
constexpr const char* STransportExists = "The TDS protocol already has an I/O handler";
constexpr const char* SNoSessionChannel = "MARS session %d is not available on this connection";
constexpr const char* STransportNotAvailable = "The %s transport is not available in this build";
constexpr const char* STransportTlsOverSsh = "TLS over an SSH tunnel";
constexpr const char* STransportTls = "TLS I/O handler";
constexpr const char* STransportSsh = "SSH tunnel";
constexpr const char* STransportHttp = "HTTP tunnel";
// type tables
constexpr const char* SUnknownSqlType = "Unknown Sql type %X";
constexpr const char* SVariantTypeOutOfRange = "Variant type %d out of VariantTypeToTdsParamType size";
constexpr const char* SUnknownVariantType = "Unknown VariantTypeToTdsParamType %d";
// decimals
constexpr const char* SNumericOverflow = "Numeric overflow";
constexpr const char* SInvalidNumericPrecision = "Numeric precision %d and scale %d are out of range";
} // namespace TdsConsts

// A fault in what the server sent: a malformed packet header, a message that ends
// before its contents do.
TESSALY_DECLARE_EXCEPTION(ETDSProtocolError, Exception)

} // namespace tessaly
