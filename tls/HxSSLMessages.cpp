/*
 * Builds and parses the byte layouts of TLS handshake messages and records, all through the same
 * big-endian put and get helpers. An outgoing message is started by Init, filled by the writers,
 * which get their room from Reserved, and finished by WriteHeader once the body length is known. A
 * received message is a view over a shared array, and its readers take bytes through Consume,
 * which bounds them by the write position. The record buffer collects transport bytes up to its
 * write offset, and Compact drops the consumed ones from the front.
 */
#include "tls/HxSSLMessages.h"

#include <algorithm>
#include <cstring>

#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

// Signals a bad argument, such as a range outside its array or a write to a view; bytes that run
// out while reading raise seInvalidMessage instead.
[[noreturn]] void InvalidArgs() {
    throw EHxError(seInvalidInputArgs);
}

[[noreturn]] void InvalidMessage() {
    throw EHxError(seInvalidMessage);
}

// Fills from the last byte backwards, so bits above the width fall away: 0x1234 with width 2
// stores 34 in p[1], then 12 in p[0].
void PutBigEndian(uint8_t* p, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t GetBigEndian(const uint8_t* p, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

void WriteRecordHeader(uint8_t* p, THxContentType type, uint8_t major, uint8_t minor, int32_t length) {
    p[0] = THxLayersHelper::ContentTypeToCode(type);
    p[1] = major;
    p[2] = minor;
    PutBigEndian(p + 3, static_cast<uint16_t>(length), 2);
}

} // namespace

// ---- THandshakeMessage

THandshakeMessage::THandshakeMessage()
    : FData(std::make_shared<TBytes>(static_cast<size_t>(InitialCapacity))), FCapacity(InitialCapacity) {}

std::unique_ptr<THandshakeMessage> THandshakeMessage::CreateFromBuffer(const TSharedBytes& data,
                                                                       int32_t offset) {
    // The header must fit before its length bytes are read; the sum is 64-bit so that a large
    // offset cannot wrap past the check.
    if (!data || offset < 0 || static_cast<int64_t>(offset) + HeaderSize > static_cast<int64_t>(data->size()))
        InvalidArgs();
    const uint8_t* header = data->data() + offset;
    const int64_t length = static_cast<int64_t>(GetBigEndian(header + 1, 3));
    if (static_cast<int64_t>(offset) + HeaderSize + length > static_cast<int64_t>(data->size()))
        InvalidArgs();
    std::unique_ptr<THandshakeMessage> message(new THandshakeMessage(TViewTag{}, data));
    message->FMessageType = THxLayersHelper::CodeToHandshakeType(header[0]);
    message->FBodyOffset = offset + HeaderSize;
    message->FReadPosition = message->FBodyOffset;
    // A body length of 5 at offset 0 gives body offset 4 and write position 9, so reads stop there
    // even if the record holds more messages.
    message->FWritePosition = message->FBodyOffset + static_cast<int32_t>(length);
    message->FEnd = message->FWritePosition;
    return message;
}

// Only the positions are reset: capacity and old bytes stay, so a field skipped with Reserve holds
// leftovers until it is put.
void THandshakeMessage::Init(THxHandshakeType type) {
    if (FIsView)
        InvalidArgs();
    FMessageType = type;
    FBodyOffset = HeaderSize;
    FReadPosition = HeaderSize;
    FWritePosition = HeaderSize;
    FEnd = HeaderSize;
}

// Call it after the body is written, with the write position at its end, because the length is
// taken from there: a 300-byte body gives 00 01 2C.
void THandshakeMessage::WriteHeader() {
    if (FIsView)
        InvalidArgs();
    uint8_t* p = FData->data();
    p[0] = THxLayersHelper::HandshakeTypeToCode(FMessageType);
    PutBigEndian(p + 1, static_cast<uint32_t>(BodyLength()) & 0xFFFFFFu, 3);
}

void THandshakeMessage::SetWritePosition(int32_t value) {
    // The upper bound is FEnd, not the current write position, so a reader that narrowed the range
    // can widen it again.
    if (value < FReadPosition || value > FEnd)
        InvalidArgs();
    FWritePosition = value;
}

TBytes THandshakeMessage::MessageBytes() const {
    const auto begin = FData->begin() + (FBodyOffset - HeaderSize);
    return TBytes(begin, FData->begin() + FWritePosition);
}

void THandshakeMessage::Grow(int32_t count) {
    if (FIsView)
        InvalidArgs();
    if (count <= 0)
        return;
    // With the write position at 18000 and 1000 more bytes wanted, the shortfall against 18432 is
    // 568; it is raised to 8192 and the capacity becomes 26624, which spares a resize for each
    // small field.
    int64_t shortfall = static_cast<int64_t>(FWritePosition) + count - FCapacity;
    if (shortfall <= 0)
        return;
    if (shortfall < GrowthStep)
        shortfall = GrowthStep;
    if (FCapacity + shortfall > INT32_MAX)
        InvalidArgs();
    FCapacity += static_cast<int32_t>(shortfall);
    FData->resize(static_cast<size_t>(FCapacity));
}

uint8_t* THandshakeMessage::Reserved(int32_t count) {
    Grow(count);
    // Taken after Grow, since resizing may move the array; a pointer from an earlier call is stale
    // once a later write grows the buffer.
    uint8_t* p = FData->data() + FWritePosition;
    FWritePosition += count;
    // Writing after the position was lowered must not shorten the message's own end.
    FEnd = std::max(FEnd, FWritePosition);
    return p;
}

void THandshakeMessage::WriteUInt8(uint8_t value) {
    *Reserved(1) = value;
}

void THandshakeMessage::WriteUInt16(uint16_t value) {
    PutBigEndian(Reserved(2), value, 2);
}

void THandshakeMessage::WriteUInt24(uint32_t value) {
    PutBigEndian(Reserved(3), value & 0xFFFFFFu, 3);
}

void THandshakeMessage::WriteUInt32(uint32_t value) {
    PutBigEndian(Reserved(4), value, 4);
}

void THandshakeMessage::WriteInt64(int64_t value) {
    PutBigEndian(Reserved(8), static_cast<uint64_t>(value), 8);
}

void THandshakeMessage::WriteBytes(const TBytes& data) {
    WriteBuffer(data, 0, static_cast<int32_t>(data.size()));
}

void THandshakeMessage::WriteBuffer(const TBytes& data, int32_t offset, int32_t count) {
    if (FIsView)
        InvalidArgs();
    if (count <= 0)
        return;
    if (offset < 0 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(data.size()))
        InvalidArgs();
    std::memcpy(Reserved(count), data.data() + offset, static_cast<size_t>(count));
}

void THandshakeMessage::WriteVector8(const TBytes& data) {
    const int32_t length = static_cast<int32_t>(data.size() & 0xFFu);
    WriteUInt8(static_cast<uint8_t>(length));
    WriteBuffer(data, 0, length);
}

void THandshakeMessage::WriteVector16(const TBytes& data) {
    const int32_t length = static_cast<int32_t>(data.size() & 0xFFFFu);
    WriteUInt16(static_cast<uint16_t>(length));
    WriteBuffer(data, 0, length);
}

void THandshakeMessage::WriteVector24(const TBytes& data) {
    const int32_t length = static_cast<int32_t>(data.size() & 0xFFFFFFu);
    WriteUInt24(static_cast<uint32_t>(length));
    WriteBuffer(data, 0, length);
}

void THandshakeMessage::Reserve(int32_t count) {
    if (FIsView)
        InvalidArgs();
    if (count > 0)
        Reserved(count);
}

void THandshakeMessage::CheckPut(int32_t position, int32_t width) const {
    // Position 0 is allowed, so header bytes can be overwritten too; the limit is what has been
    // written, not the capacity.
    if (FIsView || position < 0 || static_cast<int64_t>(position) + width > FWritePosition)
        InvalidArgs();
}

void THandshakeMessage::PutUInt8(uint8_t value, int32_t position) {
    CheckPut(position, 1);
    (*FData)[static_cast<size_t>(position)] = value;
}

void THandshakeMessage::PutUInt16(uint16_t value, int32_t position) {
    CheckPut(position, 2);
    PutBigEndian(FData->data() + position, value, 2);
}

void THandshakeMessage::PutUInt24(uint32_t value, int32_t position) {
    CheckPut(position, 3);
    PutBigEndian(FData->data() + position, value & 0xFFFFFFu, 3);
}

// The readers all come through here. The check precedes the move, so a failed read changes
// nothing, and the limit is the possibly narrowed write position.
const uint8_t* THandshakeMessage::Consume(int32_t count) {
    if (count < 0 || static_cast<int64_t>(FReadPosition) + count > FWritePosition)
        InvalidMessage();
    const uint8_t* p = FData->data() + FReadPosition;
    FReadPosition += count;
    return p;
}

uint8_t THandshakeMessage::ReadUInt8() {
    return *Consume(1);
}

uint16_t THandshakeMessage::ReadUInt16() {
    return static_cast<uint16_t>(GetBigEndian(Consume(2), 2));
}

uint32_t THandshakeMessage::ReadUInt24() {
    return static_cast<uint32_t>(GetBigEndian(Consume(3), 3));
}

uint32_t THandshakeMessage::ReadUInt32() {
    return static_cast<uint32_t>(GetBigEndian(Consume(4), 4));
}

int64_t THandshakeMessage::ReadInt64() {
    return static_cast<int64_t>(GetBigEndian(Consume(8), 8));
}

TBytes THandshakeMessage::ReadBytes(int32_t count) {
    const uint8_t* p = Consume(count);
    return TBytes(p, p + count);
}

void THandshakeMessage::ReadBuffer(TBytes& dest, int32_t destOffset, int32_t count) {
    // Both ranges are checked before Consume, so a bad destination leaves the read position alone
    // too.
    if (count < 0 || static_cast<int64_t>(FReadPosition) + count > FWritePosition)
        InvalidMessage();
    if (destOffset < 0 || static_cast<int64_t>(destOffset) + count > static_cast<int64_t>(dest.size()))
        InvalidArgs();
    const uint8_t* p = Consume(count);
    if (count > 0)
        std::memcpy(dest.data() + destOffset, p, static_cast<size_t>(count));
}

void THandshakeMessage::Skip(int32_t count) {
    Consume(count);
}

void CheckVectorLength(const TBytes& data, int32_t prefixBytes) {
    // The prefix width is tested first because it sets the shift: with 1 byte the limit is 256, so
    // 255 bytes pass and 256 are refused.
    if (prefixBytes < 1 || prefixBytes > 3 || data.size() >= (static_cast<size_t>(1) << (8 * prefixBytes)))
        throw EHxError(seInvalidInputArgs);
}

// ---- TRecordMessage

TRecordMessage::TRecordMessage()
    : Data(std::make_shared<TBytes>(static_cast<size_t>(InitialSize))), Fragment(Data) {}

void TRecordMessage::EnsureSpace(int32_t count) {
    if (count <= 0)
        return;
    const int64_t needed = static_cast<int64_t>(WriteOffset) + count;
    if (needed > INT32_MAX)
        throw EHxError(seInvalidInputArgs);
    // Resizing may move the bytes, so raw pointers into Data must be fetched again afterwards;
    // Fragment follows along while it shares the same array.
    if (static_cast<int64_t>(Data->size()) < needed)
        Data->resize(static_cast<size_t>(needed));
}

void TRecordMessage::Compact() {
    if (ReadOffset == WriteOffset) {
        ReadOffset = 0;
        WriteOffset = 0;
        return;
    }
    if (ReadOffset < CompactThreshold)
        return;
    // Source and destination may overlap, hence memmove. Offsets 20000 and 21000 become 0 and
    // 1000. A handshake view over Data keeps its own offsets, so none may still be in use when
    // this runs.
    std::memmove(Data->data(), Data->data() + ReadOffset, static_cast<size_t>(WriteOffset - ReadOffset));
    WriteOffset -= ReadOffset;
    ReadOffset = 0;
}

void TRecordMessage::WriteHeader(int32_t length) {
    if (ReadOffset < 0 || static_cast<int64_t>(ReadOffset) + HeaderSize > static_cast<int64_t>(Data->size()))
        InvalidArgs();
    WriteRecordHeader(Data->data() + ReadOffset, ContentType, MajorVersion, MinorVersion, length);
}

// ---- TRecordMessageInfo

void TRecordMessageInfo::WriteHeader(TBytes& dest, int32_t offset, int32_t length) const {
    if (offset < 0 ||
        static_cast<int64_t>(offset) + TRecordMessage::HeaderSize > static_cast<int64_t>(dest.size()))
        InvalidArgs();
    WriteRecordHeader(dest.data() + offset, ContentType, MajorVersion, MinorVersion, length);
}

} // namespace tessaly
