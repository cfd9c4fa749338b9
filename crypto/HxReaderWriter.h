#pragma once
// SSH wire data (RFC 4251, section 5): a reader over received bytes and a writer that
// builds a message in a growing buffer. Every SSH structure of the system passes
// through them: key-exchange and channel messages, public-key blobs, private-key
// files, ECDSA signatures in SSH form.
//
// The reader is a checked cursor over the caller's bytes (no copy). Every read tests
// its bounds before it takes anything and raises EHxError seUnexpectedEOP "Unexpected
// end of data packet" when the data is short. A failed fixed-size read leaves
// Position where it was; a failed string, mpint or bit-count read has consumed its
// 4-byte length (the reader is not rewound), and nothing is partly copied.
//
//     TSSH2DataReader r(payload, payloadLength);
//     const uint8_t code = r.ReadMessageCode();
//     const TBytes name = r.ReadString();
//
// Big integers on the wire are unsigned magnitudes: ReadBigInteger never yields a
// negative value, so a peer's "negative" mpint comes back as a large positive one.
// Callers that take a Diffie-Hellman or ECDH value range-check it themselves.

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/QvBigInteger.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlObject.h"

namespace tessaly {

class TSSHDataReader : public TObject {
    TESSALY_CLASS(TSSHDataReader, TObject)
public:
    // A reader over all of `data`, which must stay unchanged while it is read.
    explicit TSSHDataReader(const TBytes& data);
    // A reader over the first `count` bytes of `data` (a count outside 0 .. size raises
    // seInvalidInputArgs).
    TSSHDataReader(const TBytes& data, int32_t count);
    // A reader over `count` bytes at `data` (a received packet's payload).
    TSSHDataReader(const uint8_t* data, int32_t count);
    static TSSHDataReader CreateWithCount(const TBytes& data, int32_t count) { return {data, count}; }
    // The reader does not copy: a temporary array would be gone before the first read.
    explicit TSSHDataReader(TBytes&&) = delete;
    TSSHDataReader(TBytes&&, int32_t) = delete;

    TSSHDataReader(const TSSHDataReader&) = default;
    TSSHDataReader& operator=(const TSSHDataReader&) = default;
    ~TSSHDataReader() override = default;

    virtual void Reset();

    // Index of the next byte, and one past the last readable one.
    int32_t Position() const { return static_cast<int32_t>(FCursor.Position()); }
    int32_t Limit() const { return static_cast<int32_t>(FCursor.Size()); }
    int32_t GetRest() const { return static_cast<int32_t>(FCursor.Remaining()); }

    uint8_t PeekByte() const;
    uint8_t ReadByte();
    uint8_t ReadMessageCode() { return ReadByte(); }
    // True for any byte but 0.
    bool ReadBool() { return ReadByte() != 0; }
    uint16_t ReadWord();
    int32_t ReadInt32();
    uint32_t ReadUInt32();
    int64_t ReadInt64();
    // The next `count` bytes; a negative count raises.
    TBytes ReadBytes(int32_t count);
    // A string's bytes; no text decoding. A length of 2^31 or more reads as negative
    // and raises after consuming the 4 length bytes.
    TBytes ReadString();
    // Reads a string into buffer[offset ..] without allocating and returns its length;
    // a string longer than `maxCount` raises. The caller gives room for maxCount bytes.
    int32_t ReadStringToBuffer(TBytes& buffer, int32_t offset, int32_t maxCount);
    // An mpint as an unsigned big-endian magnitude: an empty string is zero, a leading
    // 00 adds nothing, a first byte of 80 or above is not a sign.
    TBigInteger ReadBigInteger();
    // A bit count b (signed; negative raises), then (b + 7) div 8 magnitude bytes. The
    // count is not compared with the magnitude's own bit length.
    TBigInteger ReadCheckedBigInteger();
    // Every byte from Position to Limit; Position moves to Limit.
    TBytes ReadRest();

private:
    int32_t ReadLength();

    const uint8_t* FData = nullptr;
    TByteCursor FCursor;
};

// The reader the SSH code instantiates. The packet layer adds its factory over a
// received packet beside itself; here the reader takes the payload and its length.
class TSSH2DataReader : public TSSHDataReader {
    TESSALY_CLASS(TSSH2DataReader, TSSHDataReader)
public:
    using TSSHDataReader::TSSHDataReader;
};

class TSSHDataStream : public TObject {
    TESSALY_CLASS(TSSHDataStream, TObject)
public:
    // An empty stream with a 1,024-byte buffer.
    TSSHDataStream();
    // An empty stream with a buffer of `capacity` bytes (negative raises).
    explicit TSSHDataStream(int32_t capacity);
    static TSSHDataStream CreateWithCapacity(int32_t capacity) { return TSSHDataStream(capacity); }
    ~TSSHDataStream() override = default;

    // The buffer (its length is Capacity) and the bytes written so far: the first
    // Count bytes of Data are the message.
    const TBytes& Data() const { return FData; }
    const uint8_t* Bytes() const { return FData.data(); }
    int32_t Count() const { return FCount; }
    int32_t Capacity() const { return static_cast<int32_t>(FData.size()); }

    // Makes room for `count` more bytes. Below 1,024 bytes the buffer at least doubles,
    // from there it grows by at least 1,024, and a large write grows it by exactly its
    // shortfall. A negative count, or a size past 2^31 - 1, raises seInvalidInputArgs.
    void EnsureCapacity(int32_t count);
    // Count := 0; the buffer and its capacity stay.
    void Clear() { FCount = 0; }
    // A copy of the Count bytes written.
    TBytes ToBytes() const;

    void WriteByte(uint8_t value);
    void WriteMessageCode(uint8_t code) { WriteByte(code); }
    void WriteBool(bool value) { WriteByte(value ? 1 : 0); }
    void WriteWord(uint16_t value);
    // The low 32 bits of the value, big-endian.
    void WriteInt32(int64_t value);
    void WriteInt64(int64_t value);
    void WriteBuf(const TBytes& buffer);
    void WriteBufPart(const TBytes& buffer, int32_t offset, int32_t count);
    void WriteBufPart(const uint8_t* data, int32_t count);
    // uint32 length, then the bytes.
    void WriteAsString(const TBytes& buffer);
    void WriteAsStringPart(const TBytes& buffer, int32_t offset, int32_t count);
    void WriteAsStringPart(const uint8_t* data, int32_t count);
    // 8-bit text as stored: its byte length, then its bytes.
    void WriteString(std::string_view s);
    // UTF-16 text as UTF-8: the UTF-8 byte length, then the UTF-8 bytes.
    void WriteWideString(std::u16string_view s);
    // An mpint of a big-endian magnitude: empty -> uint32 0; a first byte of 80 or
    // above gets one 00 in front; leading zero bytes are written as given.
    void WriteMPInt(const TBytes& magnitude);
    void WriteMPIntPart(const TBytes& buffer, int32_t offset, int32_t count);
    // The value's minimal magnitude as an mpint; zero is the empty mpint (RFC 4251).
    // A negative value raises the big integer's error.
    void WriteBigInteger(const TBigInteger& value);
    // uint32 bit count, then exactly (bits + 7) div 8 magnitude bytes (none for zero).
    void WriteBigIntegerWithBitCount(const TBigInteger& value);

private:
    uint8_t* Reserve(int32_t count);
    void WriteLength(int32_t count);
    void CheckRange(size_t size, int32_t offset, int32_t count) const;

    TBytes FData;
    int32_t FCount = 0;
};

class TSSH2DataStream : public TSSHDataStream {
    TESSALY_CLASS(TSSH2DataStream, TSSHDataStream)
public:
    using TSSHDataStream::TSSHDataStream;
};

} // namespace tessaly
