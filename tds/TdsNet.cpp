// The write buffers: storage growth and the typed writers of the TDS grammar.

#include "tds/TdsNet.h"

#include <bit>

#include "dataset/MemDataBlob.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

// ---- TTDSMemoryStream

TTDSMemoryStream::TTDSMemoryStream() : FBuffer(static_cast<size_t>(InitialCapacity)) {}

// Only the offsets are reset. The storage and its old bytes stay, so the next message reuses the
// capacity already gained.
void TTDSMemoryStream::Clear() {
    FStart = 0;
    FSize = 0;
}

void TTDSMemoryStream::ClearAndShrink() {
    // A buffer of exactly 32768 bytes is kept; the next doubling, 65536, is given back.
    if (FCapacity > ShrinkThreshold) {
        // FCapacity has to match the array's length, because the writers copy into the array
        // relying on it alone.
        FCapacity = InitialCapacity;
        FBuffer.assign(static_cast<size_t>(InitialCapacity), 0);
        FBuffer.shrink_to_fit();
    }
    Clear();
}

void TTDSMemoryStream::Compact() {
    // Waiting for 32768 consumed bytes avoids a move after every small read. When the move does
    // happen, absolute offsets noted earlier no longer fit.
    if (FStart < CompactThreshold)
        return;
    // FSize becomes the number of unconsumed bytes first, as the move needs that length: Start
    // 40000 and Size 50000 leave 10000 bytes at offset 0.
    FSize -= FStart;
    // Source and target overlap when more bytes remain than were consumed, hence memmove and not
    // memcpy.
    std::memmove(FBuffer.data(), FBuffer.data() + FStart, static_cast<size_t>(FSize));
    FStart = 0;
}

void TTDSMemoryStream::SetCapacity(int64_t requested) {
    if (requested > MaxCapacity)
        throw Exception(FormatArgs, SSizeExceedsLimits, requested);
    if (FCapacity >= requested)
        return;
    // From 4096, a request for 5000 gives 8192 and a request for 10000 gives exactly 10000.
    // Doubling keeps the copying cost of many small appends low.
    FCapacity = std::max(2 * FCapacity, requested);
    // Doubling may pass the limit although the request does not.
    FCapacity = std::min(FCapacity, MaxCapacity);
    // May move the array, so pointers into it have to be fetched again after any call that can
    // grow it.
    FBuffer.resize(static_cast<size_t>(FCapacity));
}

void TTDSMemoryStream::Reserve(int64_t count) {
    // Does not grow the buffer: call CheckSpace first. The reserved bytes hold whatever was there
    // before until they are filled, for instance by WriteAt.
    if (count < 0 || FSize + count > FCapacity)
        throw EAssertionFailed(FormatArgs, SReserveBeyondCapacity, count);
    FSize += count;
}

void TTDSMemoryStream::SkipRead(int64_t count) {
    // Start may reach Size but not pass it, which Compact relies on when it subtracts one from the
    // other.
    Assert(count >= 0 && FStart + count <= FSize, "SkipRead past the written data");
    FStart += count;
}

// ---- TTDSWriteMemoryStream

std::unique_ptr<TTDSWriteMemoryStream> TTDSWriteMemoryStream::Create() {
    return std::make_unique<TTDSWriteMemoryStream>();
}

void TTDSWriteMemoryStream::WriteSingle(float value) {
    // Sends the bit pattern unchanged, low byte first: 1.0f goes out as 00 00 80 3F.
    AppendLE(std::bit_cast<uint32_t>(value));
}

void TTDSWriteMemoryStream::WriteDouble(double value) {
    AppendLE(std::bit_cast<uint64_t>(value));
}

void TTDSWriteMemoryStream::WriteBuf(const void* data, int32_t count) {
    Append(data, count);
}

void TTDSWriteMemoryStream::WriteBytesPart(const TBytes& bytes, int32_t offset, int32_t count) {
    // The sum is made in 64 bits so that a large offset and count cannot overflow. An empty range
    // right at the end of the array is accepted.
    if (offset < 0 || count < 0 || int64_t(offset) + count > int64_t(bytes.size()))
        throw EArgumentOutOfRangeException(FormatArgs, SWriteRangeOutOfBounds, offset,
                                           int64_t(offset) + count - 1, bytes.size());
    if (count > 0)
        Append(bytes.data() + offset, count);
}

void TTDSWriteMemoryStream::WriteBytes(const TBytes& bytes) {
    Append(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TTDSWriteMemoryStream::WriteAnsiString(const std::string& value) {
    Append(value.data(), static_cast<int64_t>(value.size()));
}

void TTDSWriteMemoryStream::WriteWideString(const std::u16string& value) {
    const int64_t count = 2 * static_cast<int64_t>(value.size());
    CheckSpace(count);
    // Taken after CheckSpace, since growth may have moved the array.
    uint8_t* p = FBuffer.data() + FSize;
    for (const char16_t c : value) {
        *p++ = static_cast<uint8_t>(c);
        *p++ = static_cast<uint8_t>(c >> 8);
    }
    FSize += count;
}

void TTDSWriteMemoryStream::AppendBlob(TBlob* value, uint32_t size) {
    if (value == nullptr || size == 0)
        return;
    CheckSpace(size);
    // The blob copies straight into the room made above, without a temporary buffer.
    const uint32_t copied = value->GetData()->Read(0, size, FBuffer.data() + FSize);
    // The size was asked for just before; a holder that gives fewer bytes would leave
    // stale bytes inside a value whose length is already written.
    Assert(copied == size, "Large value gave fewer bytes than its size");
    FSize += size;
}

void TTDSWriteMemoryStream::WriteBlobData(TBlob* value) {
    if (value != nullptr)
        AppendBlob(value, value->GetSize());
}

void TTDSWriteMemoryStream::WriteBVarByte(const void* data, int32_t count) {
    // Checked before the length byte goes out, so a refused value adds nothing to the message.
    if (count < 0 || count > BVarMaxLength)
        throw Exception(FormatArgs, SBVarByteExceeds, count, BVarMaxLength);
    WriteByte(static_cast<uint8_t>(count));
    Append(data, count);
}

void TTDSWriteMemoryStream::WriteBVarByteBlob(TBlob* value) {
    // An empty or missing value is a length byte 0: nothing uses this writer for NULL.
    const uint32_t size = value != nullptr ? value->GetSize() : 0;
    if (size > uint32_t(BVarMaxLength))
        throw Exception(FormatArgs, SBVarByteExceeds, size, BVarMaxLength);
    WriteByte(static_cast<uint8_t>(size));
    AppendBlob(value, size);
}

void TTDSWriteMemoryStream::WriteBVarChar(const std::string& value) {
    // The size is capped before it is narrowed to 32 bits; a huge string therefore stays above the
    // limit and is refused, not wrapped to a small count.
    WriteBVarByte(value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), INT32_MAX)));
}

void TTDSWriteMemoryStream::WriteLongVarByte(const void* data, int32_t count) {
    if (count < 0)
        throw EAssertionFailed("Negative byte count");
    // With a count of 0 only the length goes out, and Append adds nothing after it.
    WriteUInt32(count == 0 ? FNullLength : static_cast<uint32_t>(count));
    Append(data, count);
}

void TTDSWriteMemoryStream::WriteLongVarByteBlob(TBlob* value) {
    // Asked for once and used for both the length and the copy, so the two agree.
    const uint32_t size = value != nullptr ? value->GetSize() : 0;
    WriteUInt32(size == 0 ? FNullLength : size);
    AppendBlob(value, size);
}

void TTDSWriteMemoryStream::RaiseUSVarLength(int64_t size, int32_t limit) {
    throw Exception(FormatArgs, SUSVarByteExceeds, size, limit);
}

void TTDSWriteMemoryStream::WriteUSVarByte(const void* data, int32_t count, bool) {
    if (count < 0 || count > USVarMaxLength)
        RaiseUSVarLength(count, USVarMaxLength);
    // The cast keeps the low 16 bits, so a NullLength of all ones is sent as 0xFFFF.
    WriteWord(static_cast<uint16_t>(count == 0 ? FNullLength : uint32_t(count)));
    Append(data, count);
}

void TTDSWriteMemoryStream::WriteUSVarByteBlob(TBlob* value, bool) {
    const uint32_t size = value != nullptr ? value->GetSize() : 0;
    if (size > uint32_t(USVarMaxLength))
        RaiseUSVarLength(size, USVarMaxLength);
    WriteWord(static_cast<uint16_t>(size == 0 ? FNullLength : size));
    AppendBlob(value, size);
}

void TTDSWriteMemoryStream::WriteUSVarChar(const void* data, int32_t count, bool) {
    if (count < 0 || count > USVarMaxLength)
        RaiseUSVarLength(count, USVarMaxLength);
    // Writes the real count even when it is 0, unlike WriteUSVarByte, so an empty text does not
    // become NULL in a buffer with another NullLength.
    WriteWord(static_cast<uint16_t>(count));
    Append(data, count);
}

void TTDSWriteMemoryStream::WriteUSVarChar(const TBytes& value, bool isLong) {
    // Forwards to the virtual overload, so a derived class that overrides that one also changes
    // this one.
    WriteUSVarChar(value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), INT32_MAX)), isLong);
}

void TTDSWriteMemoryStream::WriteUSVarChar(const std::string& value, bool isLong) {
    WriteUSVarChar(value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), INT32_MAX)), isLong);
}

void TTDSWriteMemoryStream::WriteUSVarWideChar(const std::u16string& value, bool) {
    const int64_t bytes = 2 * static_cast<int64_t>(value.size());
    // The limit counts bytes: 32767 code units (65534 bytes) fit, 32768 do not.
    if (bytes > USVarMaxLength)
        RaiseUSVarLength(bytes, USVarMaxLength);
    WriteWord(static_cast<uint16_t>(bytes));
    WriteWideString(value);
}

void TTDSWriteMemoryStream::WriteLongVarChar(const void* data, int32_t count) {
    if (count < 0)
        throw EAssertionFailed("Negative byte count");
    WriteUInt32(static_cast<uint32_t>(count));
    Append(data, count);
}

void TTDSWriteMemoryStream::WriteLongVarChar(const TBytes& value) {
    // A size capped at 2147483647 cannot go out as cut text: with the four length bytes in front
    // it exceeds MaxCapacity, and Append raises.
    WriteLongVarChar(value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), INT32_MAX)));
}

void TTDSWriteMemoryStream::WriteLongVarChar(const std::string& value) {
    WriteLongVarChar(value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), INT32_MAX)));
}

void TTDSWriteMemoryStream::WriteLongVarWideChar(const std::u16string& value) {
    const int64_t bytes = 2 * static_cast<int64_t>(value.size());
    // Also keeps the byte count within the 4-byte length field.
    if (bytes > MaxCapacity)
        throw Exception(FormatArgs, SSizeExceedsLimits, bytes);
    WriteUInt32(static_cast<uint32_t>(bytes));
    WriteWideString(value);
}

void TTDSWriteMemoryStream::WriteAt(const void* data, int32_t count, int64_t offset) {
    if (offset < 0)
        throw EAssertionFailed(FormatArgs, SNegativeWriteOffset, offset);
    if (count <= 0)
        return;
    // Capacity may grow here but Size does not, so bytes placed beyond Size are overwritten by the
    // next append unless they are reserved.
    CheckSpaceAt(offset, count);
    std::memcpy(FBuffer.data() + offset, data, static_cast<size_t>(count));
}

} // namespace tessaly
