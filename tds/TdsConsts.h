/*
 * Holds the message texts of the TDS client as compile-time strings, grouped by the layer that
 * reports them, and declares the exception for malformed server data. Many texts carry
 * printf-style placeholders, so a change to their number, order or kind has to be matched wherever
 * the text is filled in. One text is also used to recognise a message: the connector compares the
 * opening words of SDeadlinePassed. ETDSProtocolError derives from Exception and not from
 * ETDSError, so during a connect it takes the connector's general handler, which passes its text
 * on with code -1.
 */
#pragma once
// Messages of the TDS client: the faults it finds itself in what the server sends or
// in what a caller asks of it.

#include "runtime/RtlException.h"

namespace tessaly {

namespace TdsConsts {
// write buffers
constexpr const char* SSizeExceedsLimits = "Size %d exceeds limits";
// Port 0 counts as a wrong answer here, while a 0 from TTDS7Connector::ResolveServer stands for no
// answer at all.
constexpr const char* SBrowserPortOutOfRange = "The SQL Server Browser answered port %d, outside 1 to 65535";
// A B_VARBYTE has a one-byte length in front, which ends at 255: a size of 300 would go out as 44
// and put the reader out of step.
constexpr const char* SBVarByteExceeds = "B_VARBYTE size %d exceeds max length %d";
// The same rule with a two-byte length, which ends at 65535: 70000 would go out as 4464.
constexpr const char* SUSVarByteExceeds = "US_VARBYTE size %d exceeds max length %d";
constexpr const char* SReserveBeyondCapacity = "Reserve of %d bytes beyond the buffer's capacity";
constexpr const char* SNegativeWriteOffset = "WriteAt with the negative offset %d";
// Takes three numbers: the two ends of the range, then the size of the array.
constexpr const char* SWriteRangeOutOfBounds = "Byte range %d..%d lies outside an array of %d bytes";
// read buffer and background reader
constexpr const char* SUnexpectedEndOfMessage = "unexpected end of TDS message";
constexpr const char* SMessageTooLong = "The server's %s is longer than the %d bytes it may take";
// The connector cuts this text at the first '%' and treats a message with the same beginning as a
// plain time-out. The fixed words therefore have to stay in front: if the text began with a
// placeholder, the cut would be empty, every message would match, and further details would be
// lost from the connect's time-out text.
constexpr const char* SDeadlinePassed = "The server did not answer within the time-out of %d seconds";
// a command's time-out, as the caller hears of it
constexpr const char* SCommandTimedOut =
    "The statement was cancelled: the command timed out after %d seconds";
// Unlike the text above, this one tells the caller that the session is gone as well, so the next
// statement needs a new connection.
constexpr const char* SCommandTimedOutClosed =
    "The connection was closed: the command timed out after %d seconds "
    "and the server did not acknowledge the cancel in time";
// A transaction's request cut off by its time-out where no cancel could say how far
// the server got (MARS closes the request's session instead).
constexpr const char* SCommandTimedOutUnknown =
    "The connection was closed: the command timed out after %d seconds, and whether the server did %s is "
    "unknown";
// The time-out fell where the reply cannot be taken up again (inside a row too long to
// keep whole for a cancel, or a multiplexed packet left part-way): no cancel went out.
constexpr const char* SCommandTimedOutCut =
    "The connection was closed: the command timed out after %d seconds in the middle of the reply, "
    "where it cannot be taken up again";
constexpr const char* SCommandTimedOutLeft =
    "The server's reply did not come in time: the command timed out after %d seconds";
// A request the server stopped reading part-way: what went out cannot be taken back
// nor cancelled, so the session ends.
constexpr const char* SRequestNotRead =
    "The statement was not sent in full: the server did not read the request "
    "within the command time-out of %d s; the connection is closed";
constexpr const char* SReaderNoPacket = "The background TDS reader received no packet within %d seconds";
// packet layer
constexpr const char* SPacketSizeExceeds = "Packet size exceeds max packet length";
// This range is wider than what the connector asks for: TTDS7Connector::SetupProtocol limits the
// option to 16384 at most.
constexpr const char* SPacketSizeOutOfRange = "Packet size %d is outside the range 512 to 32767";
// The size is a string placeholder because the server announces a new packet size as text, which
// may not even be a number.
constexpr const char* SServerPacketSizeOutOfRange =
    "The server's packet size \"%s\" is outside the range 512 to 32767";
// The version is shown in hexadecimal without a prefix: 0x74000004 reads "74000004".
constexpr const char* SUnknownProtocolVersion = "Unknown protocol version %X";
// The stream ended: the server closed the connection or went away (a crashed server
// reads the same), whichever it was.
constexpr const char* SConnectionGracefullyClosed = "The server closed the connection";
constexpr const char* SConnectionIsBusy = "Connection is busy with results for another command";
constexpr const char* SNoSocketErrorHandler = "The TDS protocol needs its socket and server error handlers";
// Concerns the order of calls: CreateVio comes before Connect. The connector keeps to it by
// running SetupProtocol ahead of ConnectProtocol.
constexpr const char* SNoTransport = "The TDS protocol has no transport: CreateVio was not called";
// The opposite case, a transport created twice. The connector sets up only when Vio() is null, and
// disconnects before it sets up for a routed server.
constexpr const char* STransportExists = "The TDS protocol already has an I/O handler";
constexpr const char* SNoSessionChannel = "MARS session %d is not available on this connection";
constexpr const char* SMarsSessionFailed = "MARS session %d failed: %s";
constexpr const char* SMarsSessionClosed = "The MARS session of this command has been closed";
// Unlike its neighbours this is a name and not a sentence, and it takes no value.
constexpr const char* STransportHttp = "HTTP tunnel";
// type tables
constexpr const char* SUnknownSqlType = "Unknown Sql type %X";
constexpr const char* SVariantTypeOutOfRange = "Variant type %d out of VariantTypeToTdsParamType size";
constexpr const char* SUnknownVariantType = "Unknown VariantTypeToTdsParamType %d";
// decimals
constexpr const char* SNumericOverflow = "Numeric overflow";
// Takes the precision first, then the scale. SQL Server decimals hold at most 38 digits, and the
// scale cannot exceed the precision.
constexpr const char* SInvalidNumericPrecision = "Numeric precision %d and scale %d are out of range";
// token stream
constexpr const char* STokenBelowMinimal = "Token %.2X below minimal";
constexpr const char* STokenNotImplemented = "Token %.2X Not implemented yet";
// Token bytes are shown as at least two hexadecimal digits, so 5 reads "05" and 0xFD reads "FD".
constexpr const char* SUnknownToken = "Unknown Token %.2X";
constexpr const char* STableNameParts = "Broken packet, a table name of %d parts";
// A DONE token can carry a flag that promises another result. If the message ends all the same,
// part of the reply is lacking and the results read so far may not be all.
constexpr const char* SMoreResultsAtReplyEnd = "The reply ended where its last DONE announced more results";
constexpr const char* SEmptyReply = "The reply carried no tokens";
constexpr const char* SDoneErrorWithoutMessage =
    "The server reported an error in the statement but sent no error message";
// Being out of step matters beyond this one reply: the next request would read an answer that
// belongs to an earlier one.
constexpr const char* SUnaskedAttentionAck =
    "The server acknowledged a cancel that was never sent: its replies are out of step with the requests";
constexpr const char* SUnaskedReply =
    "The server sent data no request asked for (found before the next request was sent): its replies are "
    "out of step with the requests";
// Takes the type received, then the type expected. Server replies normally come as type 0x04,
// shown as "04".
constexpr const char* SReplyPacketType = "A reply packet of type %.2X where %.2X was expected";
// The "0x" is part of the text, so the last value is bare hexadecimal digits. A web server whose
// answer begins with "HTTP" would show as 0x48545450.
constexpr const char* SNotSqlServer =
    "The server at %s:%d did not answer as SQL Server: its reply began with 0x%s";
constexpr const char* SReplyWithoutConnection =
    "The reply of a command detached from its connection cannot be read";
constexpr const char* SConnectionBroken = "connection is broken";
constexpr const char* SRowCellCount = "A row of %d fields cannot be read into %d cells";
// column metadata and values
constexpr const char* SUnacceptableLength = "Unacceptable length %d";
constexpr const char* STypeNotDefined = "Type %d not defined yet";
// The length reported here is above 2147483647, so it has to be passed as a type wider than
// int32_t; otherwise it would show as a negative number.
constexpr const char* SDataLengthExceedsMaxInt = "Data length %d exceeds MaxInt";
constexpr const char* SBrokenPacket = "Broken packet";
// UTF-16 code units take two bytes each, so a value of 7 bytes would end in the middle of one.
constexpr const char* SOddUnicodeLength = "Broken packet, a UTF-16 value of %d bytes";
constexpr const char* SBrokenPacketLength = "Broken packet, data length %d exceeds field length %d";
// Money values come in two sizes: 4 bytes for SMALLMONEY and 8 for MONEY.
constexpr const char* SWrongCurrencySize = "Packet reading error: Wrong Currency size %d";
constexpr const char* SDateTimeType = "Packet reading error: DateTime type %d";
constexpr const char* SWrongDateTimeSize = "Packet reading error: Wrong TDS_DATETIMNTYPE size %d";
// Takes the byte count, the scale and the type name. The scale fixes the size: a TIME of scale 7
// needs 5 bytes, so 3 bytes of scale 7 are no TIME value.
constexpr const char* SWrongTimeValue = "Packet reading error: %d bytes of scale %d are no %s value";
// The offset is counted in minutes, and 14 hours either way make a range of -840 to 840.
constexpr const char* SWrongOffsetValue = "Wrong TDS_DATETIMEOFFSETNTYPE offset value %d";
constexpr const char* SUnknownVariantLengthType = "Unknown LengthType %d for dtVariant";
constexpr const char* SBrokenVariant = "Broken sql_variant value of base type %d";
// The nullable integer type has values of 1, 2, 4 or 8 bytes; the float type below has 4 or 8.
constexpr const char* SVariantIntNLength = "TDS_INTNTYPE: unknown DataLen %d";
constexpr const char* SVariantFltNLength = "TDS_FLTNTYPE: unknown DataLen %d";
constexpr const char* SUnknownVarFieldType = "Unknown VarFieldInfo.TdsFieldType %d";
constexpr const char* SUnknownFieldType = "Unknown FieldInfo.TdsFieldType %d";
constexpr const char* SUnknownIntNSize = "Unknown TDS_INTNTYPE Data.Size %d";
constexpr const char* SUnknownFltNSize = "Unknown TDS_FLTNTYPE Data.Size %d";
// requests
constexpr const char* SCommandTextNotSet = "Command text was not set for the command object";
constexpr const char* SParamIndexOutOfRange = "ParamIndex %d out of range";
constexpr const char* SExpectedProcName = "Expected ProcName, \"%s\" instead";
constexpr const char* SExpectedOverloadNo = "Expected OverloadNo, \"%s\" instead";
// login
constexpr const char* SServerNoEncryption = "SQL Server does not support encryption";
// TLS inside TDS
constexpr const char* SSocketErrorOnWriting = "Socket error on writing";
constexpr const char* SSocketErrorOnReading = "Socket error on reading: %s";
constexpr const char* STlsTerminated = "Connection terminated due to SSL error";
// Ends with a space and has no placeholder, so whatever it should name has to be appended and
// cannot be formatted in.
constexpr const char* SInstanceMismatch =
    "Connection terminated due to INSTOPT: Server reported instance name mismatch for ";
constexpr const char* SPreLoginOptionOutside = "PRELOGIN option %.2X lies outside the reply of %d bytes";
constexpr const char* SUserNameTooLong = "UserName %s length exceeds maxlength %d";
// A password never appears in a message, only its length.
constexpr const char* SPasswordTooLong = "Password of %d bytes length exceeds maxlength %d";
constexpr const char* SAppNameTooLong = "AppName %s length exceeds maxlength %d";
constexpr const char* SServerNameTooLong = "ServerName %s length exceeds maxlength %d";
constexpr const char* SCltIntNameTooLong = "CltIntName %s length exceeds maxlength %d";
constexpr const char* SLanguageTooLong = "Language %s length exceeds maxlength %d";
constexpr const char* SDatabaseTooLong = "Database %s length exceeds maxlength %d";
// TdsConnectorConsts has a constant of the same name with another text. The connector imports that
// namespace and qualifies this one; importing both would make the bare name ambiguous.
constexpr const char* SWindowsAuthentication = "Windows Authentication is not supported";
constexpr const char* SLoginNotAcknowledged = "The server ended the login without acknowledging it";
// login response and environment changes
constexpr const char* SUnknownServerVersion = "Unknown server protocol version %X";
constexpr const char* SRoutingProtocol = "The protocol must be 0, indicating TCP-IP protocol";
// With TCP the protocol property of the routing data is the port number, which the connector
// copies into its settings for the second login, so 0 would leave nowhere to connect to.
constexpr const char* SRoutingPortZero =
    "The protocol property value of 0 is not allowed when Protocol is TCP-IP";
constexpr const char* SCollationTooShort = "Collation change of %d bytes: a collation needs at least 4";
// Eight bytes identify a transaction, and an empty descriptor stands for none.
constexpr const char* STransactionDescriptorLength =
    "Transaction descriptor of %d bytes: a descriptor has 0 or 8 bytes";
// parameters
constexpr const char* SNoParamValueEvent = "The command context has no parameter value event";
constexpr const char* SParamNameNotIdentifier = "Parameter name \"%s\" is not an identifier";
constexpr const char* SParamNameTooLong = "Parameter name \"%s\" is longer than %d";
constexpr const char* SDeclUnknownUserType = "GetParamDeclaration: Unknown UserType %d";
constexpr const char* SUnknownTdsFieldType = "Unknown TdsFieldType %.2X";
constexpr const char* SUnknownLengthType = "Unknown lengthType %d";
constexpr const char* SVarlenWrongUserType = "GetVarlenSize wrong UserType %d";
constexpr const char* SUnknownUserType = "Unknown UserType %d";
constexpr const char* SByteLenNotImplemented = "LENGTH_TYPE_BYTE: TdsFieldType %d not implemented yet";
constexpr const char* SUShortLenNotImplemented = "LENGTH_TYPE_USHORT: TdsFieldType %d not implemented yet";
constexpr const char* SLongLenNotImplemented = "LENGTH_TYPE_LONG: TdsFieldType %d not implemented yet";
constexpr const char* SNotArrayOrBlob = "Not an array or Blob";
constexpr const char* SNotBinaryValue = "A value of Variant type %d cannot be sent as binary";
constexpr const char* SParamScaleOutOfRange = "Scale %d is outside 0 to 7 for a parameter of TDS type %d";
constexpr const char* SParamPrecisionOver38 =
    "Decimal parameter of precision %d: at most 38 digits can be sent";
// Padding keeps the date in ISO form: the values 1752, 9 and 3 read "1752-09-03".
constexpr const char* SDateTimeBefore1753 = "DATETIME parameter %.4d-%.2d-%.2d lies before 1753-01-01";
// The type counts days from 1900-01-01 in 16 bits, and day 65535 is 2079-06-06.
constexpr const char* SSmallDateTimeRange =
    "SMALLDATETIME parameter %.4d-%.2d-%.2d lies outside 1900-01-01 to 2079-06-06";
constexpr const char* SDateParamRange = "%s parameter %.4d-%.2d-%.2d lies outside 0001-01-01 to 9999-12-31";
// The local date alone does not settle it, since the instant is held in UTC: 0001-01-01 00:30 at
// +01:00 falls on the day before and is out of range.
constexpr const char* SDateTimeOffsetRange =
    "DATETIMEOFFSET parameter %.4d-%.2d-%.2d %.2d:%.2d %s lies outside what the server holds: an offset "
    "of -14:00 to +14:00 and an instant from 0001-01-01 to 9999-12-31 in UTC";
// transactions
constexpr const char* SNoTransactionConnections = "There are no connections in the transaction";
constexpr const char* SManyTransactionConnections = "There are more than one connection in the transaction";
constexpr const char* STransactionConnectionInactive =
    "One of the connections in the transaction is not active";
// The name's length is one byte that counts bytes: 127 code units make 254 and fit, 128 make 256
// and do not.
constexpr const char* STransactionNameTooLong =
    "Transaction or savepoint name of %d UTF-16 code units: at most 127 fit in a request";
constexpr const char* STmRequestType = "Transaction manager request type %d is not one this client sends";
constexpr const char* STmRequestBelow72 = "Transaction manager request type %d needs TDS 7.2 or later";
constexpr const char* STransactionNotTds7 = "The transaction's connection has no TDS 7 protocol";
constexpr const char* SDescribeEndedTransaction =
    "The server ended the transaction when asked for the parameters of procedure %s (it cannot describe "
    "procedures): the work done in the transaction before this call was rolled back; the procedure is called "
    "by name from now on";
constexpr const char* STransactionNotBegun =
    "The server began no transaction: its answer to the request for one announced none";
// output parameters
constexpr const char* SParamIdxInput = "ParamIdx %d param is pdInput or wrong index";
constexpr const char* SParamNotHandled = "Param is not handled";
constexpr const char* SStatementHandleType = "A statement handle of TDS type %.2X: a handle is an INT";
// description and procedure calls
constexpr const char* SConnectionNotDefined = "Connection is not defined";
constexpr const char* SParamsFieldsCount = "Params.Count %d <> Fields.Count %d";
constexpr const char* SDescribeColumnMissing = "The server's description has no column %s";
constexpr const char* SDescribeColumnType = "The server's description column %s has the TDS type %.2X";
// commands
constexpr const char* SObjectWasOpen =
    "Object was open.\r\nCannot execute command in current transaction context "
    "until previous opened DataSet is fetched to end";
// A new connection is a session of its own on the server, so a command run there would be outside
// the current transaction.
constexpr const char* SCannotCreateNewConnectionInTransaction =
    "Cannot create new connection because in manual or distributed transaction mode";
constexpr const char* SCommandNotConnected = "The command's connection is not open";
constexpr const char* SSpNameIsEmpty = "spName is empty";
constexpr const char* SUnknownDataType = "Unknown DataType %d";
constexpr const char* SNotTableObject = "Parameter %d of data type dtTable holds no table object";
// Shown in hexadecimal, while SNotAllowedCursorType below is decimal: a value of 16 reads "10"
// here and "16" there.
constexpr const char* SUnknownCursorType = "Unknown cursor type %.2X";
constexpr const char* SCursorFetchFailed = "sp_cursorfetch exception Procedure failed.";
constexpr const char* SCursorChangeFailed = "sp_cursor exception Procedure failed.";
constexpr const char* SNotAllowedCursorType = "Not allowed cursor type %d";
// A computed column, for instance, belongs to no base table, so there is nothing for the change to
// be written to.
constexpr const char* SCursorChangeNoTable =
    "A row change through a server cursor needs the base table of column %s, which has none";
} // namespace TdsConsts

// A fault in what the server sent: a malformed packet header, a message that ends
// before its contents do.
TESSALY_DECLARE_EXCEPTION(ETDSProtocolError, Exception)

} // namespace tessaly
