#pragma once
// The byte buffers every TLS message passes through:
// - THandshakeMessage: one handshake message, built for sending (a buffer the handshake
//   layer reuses) or read after receipt (a view on the received record's bytes);
// - TRecordMessage: the raw bytes received from the transport and the record being
//   processed;
// - TRecordMessageInfo: the header fields of the record being sent.
// Numbers, lengths and prefixes are big-endian. None of them locks: each belongs to one
// session and is used by the thread that drives it.

#include <cstdint>
#include <memory>

#include "runtime/QvTypes.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

// A shared byte array: a view keeps the received record's array alive without a copy.
using TSharedBytes = std::shared_ptr<TBytes>;

class THandshakeMessage : public TObject {
    TESSALY_CLASS(THandshakeMessage, TObject)
public:
    static constexpr int32_t HeaderSize = 4;
    static constexpr int32_t InitialCapacity = 16384 + 2048;
    static constexpr int32_t GrowthStep = 8192;

    // An empty message for writing, with room for a full record.
    THandshakeMessage();
    THandshakeMessage(const THandshakeMessage&) = delete;
    THandshakeMessage& operator=(const THandshakeMessage&) = delete;

    // A read-only view on the message whose header starts at `offset` of `data`. A
    // header or body that does not lie wholly inside the array raises EHxError
    // seInvalidInputArgs. A type byte no message has gives htNothing.
    static std::unique_ptr<THandshakeMessage> CreateFromBuffer(const TSharedBytes& data, int32_t offset);

    // Starts a new outgoing message in the same buffer (no reallocation).
    void Init(THxHandshakeType type);
    // Writes the header into bytes 0-3: the type code and the body length (low 24 bits).
    void WriteHeader();

    THxHandshakeType MessageType() const { return FMessageType; }
    const TBytes& Data() const { return *FData; }
    const TSharedBytes& SharedData() const { return FData; }
    int32_t BodyOffset() const { return FBodyOffset; }
    int32_t ReadPosition() const { return FReadPosition; }
    int32_t WritePosition() const { return FWritePosition; }
    int32_t Capacity() const { return FCapacity; }
    bool IsView() const { return FIsView; }
    // The readers' end: a reader may narrow it to one sub-structure and restore it. It
    // must lie between ReadPosition and the message's own end (seInvalidInputArgs): a
    // view never reaches into the next message of its record.
    void SetWritePosition(int32_t value);
    int32_t BodyLength() const { return FWritePosition - FBodyOffset; }
    // The whole message as it goes on the wire: header and body.
    TBytes MessageBytes() const;

    // ---- writers: each appends at WritePosition and advances it. A view refuses every
    // write with seInvalidInputArgs (its bytes belong to the record it was made from).
    void WriteUInt8(uint8_t value);
    void WriteUInt16(uint16_t value);
    // The low 24 bits.
    void WriteUInt24(uint32_t value);
    void WriteUInt32(uint32_t value);
    void WriteInt64(int64_t value);
    void WriteBytes(const TBytes& data);
    // `count` bytes of `data` from `offset`; nothing for a count of 0 or less; a range
    // outside `data` raises seInvalidInputArgs.
    void WriteBuffer(const TBytes& data, int32_t offset, int32_t count);
    // A length prefix of 1, 2 or 3 bytes, then the bytes. An array longer than its
    // prefix can express is cut to the prefix's width (its length modulo 2^8, 2^16 or
    // 2^24 bytes follow): the output stays self-consistent, but the field is wrong, so
    // every writer of a value of outside size checks it first (CheckVectorLength).
    void WriteVector8(const TBytes& data);
    void WriteVector16(const TBytes& data);
    void WriteVector24(const TBytes& data);
    // Advances WritePosition by `count` bytes, left as they are, for a field put later.
    void Reserve(int32_t count);

    // ---- put operations: overwrite a field already written. The whole field must lie
    // in [0, WritePosition) (seInvalidInputArgs otherwise). Neither position moves.
    void PutUInt8(uint8_t value, int32_t position);
    void PutUInt16(uint16_t value, int32_t position);
    void PutUInt24(uint32_t value, int32_t position);

    // ---- readers: each reads at ReadPosition and advances it. Reading past
    // WritePosition, or a negative count, raises EHxError seInvalidMessage and leaves
    // ReadPosition where it was.
    uint8_t ReadUInt8();
    uint16_t ReadUInt16();
    uint32_t ReadUInt24();
    uint32_t ReadUInt32();
    int64_t ReadInt64();
    TBytes ReadBytes(int32_t count);
    // Copies into dest[destOffset ...]; a destination range outside `dest` raises
    // seInvalidInputArgs.
    void ReadBuffer(TBytes& dest, int32_t destOffset, int32_t count);
    void Skip(int32_t count);
    int32_t Remaining() const { return FWritePosition - FReadPosition; }

private:
    struct TViewTag {};
    THandshakeMessage(TViewTag, TSharedBytes data) : FData(std::move(data)), FIsView(true) {}

    void Grow(int32_t count);
    uint8_t* Reserved(int32_t count);
    const uint8_t* Consume(int32_t count);
    void CheckPut(int32_t position, int32_t width) const;

    THxHandshakeType FMessageType = htNothing;
    TSharedBytes FData;
    int32_t FBodyOffset = HeaderSize;
    int32_t FReadPosition = HeaderSize;
    int32_t FWritePosition = HeaderSize;
    int32_t FCapacity = 0;
    // The message's own end: the body's end in a view, the bytes written in a build.
    int32_t FEnd = HeaderSize;
    bool FIsView = false;
};

// Refuses a value of outside size that its length prefix cannot express (`prefixBytes`
// 1, 2 or 3) with EHxError seInvalidInputArgs, instead of letting the vector writers cut
// it short on the wire.
void CheckVectorLength(const TBytes& data, int32_t prefixBytes);

// The secure controller's receive buffer. Data holds what arrived from the transport:
// records from ReadOffset up to WriteOffset, possibly a partial one. The record layer
// reads the fields directly.
class TRecordMessage : public TObject {
    TESSALY_CLASS(TRecordMessage, TObject)
public:
    static constexpr int32_t HeaderSize = 5;
    static constexpr int32_t InitialSize = 3 * (16384 + 2048);
    // Consumed bytes are moved out only past this many, not after every record.
    static constexpr int32_t CompactThreshold = 16384;

    TRecordMessage();
    TRecordMessage(const TRecordMessage&) = delete;
    TRecordMessage& operator=(const TRecordMessage&) = delete;

    // Lengthens Data to exactly WriteOffset + count when it is shorter (no rounding).
    void EnsureSpace(int32_t count);
    // Everything consumed: both offsets 0. Else, once ReadOffset is CompactThreshold or
    // more, the unconsumed bytes move to the front; below it nothing moves.
    void Compact();
    // The 5-byte header of the current record at ReadOffset of Data, with `length`;
    // seInvalidInputArgs when 5 bytes do not fit there.
    void WriteHeader(int32_t length);
    int32_t Unconsumed() const { return WriteOffset - ReadOffset; }

    THxContentType ContentType = ctUnknown;
    uint8_t MajorVersion = 0;
    uint8_t MinorVersion = 0;
    TSharedBytes Data;
    // Where the current record's plain content lies: Data itself unless it had to be
    // placed elsewhere.
    TSharedBytes Fragment;
    int32_t ReadOffset = 0;
    int32_t WriteOffset = 0;
    // The current header's length field; 0 while no whole header is in.
    int32_t FragmentLength = 0;
    // The current record's content length once its protection is removed.
    int32_t PlainLength = 0;
};

// The header fields of the record being sent.
class TRecordMessageInfo : public TObject {
    TESSALY_CLASS(TRecordMessageInfo, TObject)
public:
    // The 5-byte header with `length` at dest[offset]; seInvalidInputArgs when it does
    // not fit.
    void WriteHeader(TBytes& dest, int32_t offset, int32_t length) const;

    THxContentType ContentType = ctUnknown;
    uint8_t MajorVersion = 0;
    uint8_t MinorVersion = 0;
    // The protected length, the header's.
    int32_t RecordLength = 0;
    // The content length before protection.
    int32_t DataLength = 0;
};

} // namespace tessaly
