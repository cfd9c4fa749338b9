// The TDS 7 write buffer: NULL for empty values, the TDS 7 limits, and the PLP form
// of the max types.

#include "tds/Tds7Net.h"

#include "dataset/MemDataBlob.h"

namespace tessaly {

namespace {
// All ones cannot be mistaken for a real size: an empty value has a total length of 0, so NULL and
// empty stay distinct on the wire.
constexpr uint64_t PlpNull = 0xFFFFFFFFFFFFFFFFull;
} // namespace

TTDS7WriteMemoryStream::TTDS7WriteMemoryStream() {
    FNullLength = 0xFFFFFFFFu;
}

std::unique_ptr<TTDSWriteMemoryStream> TTDS7WriteMemoryStream::Create() {
    return std::make_unique<TTDS7WriteMemoryStream>();
}

// Writes 12 bytes. The length must fit in 32 bits, since the chunk length is a narrowing cast of
// the total. A 5-byte value becomes total 5, chunk 5, the bytes and a zero terminator: 8 + 4 + 5 +
// 4 = 21 bytes.
void TTDS7WriteMemoryStream::WritePlpHeader(uint64_t length) {
    WriteUInt64(length);
    WriteUInt32(static_cast<uint32_t>(length));
}

void TTDS7WriteMemoryStream::WriteUSVarByte(const void* data, int32_t count, bool isLong) {
    if (!isLong) {
        if (count > MaxByteLength)
            RaiseUSVarLength(count, MaxByteLength);
        TTDSWriteMemoryStream::WriteUSVarByte(data, count, false);
        return;
    }
    // NULL is decided by the address and not the count, so a non-null address with count 0 is sent
    // as an empty value.
    if (data == nullptr) {
        WriteUInt64(PlpNull);
        return;
    }
    WritePlpBytes(data, count);
}

void TTDS7WriteMemoryStream::WritePlpBytes(const void* data, int32_t count) {
    // Must come before the cast below: a count of -1 widened to 64 bits is all ones, the very
    // pattern of PlpNull.
    if (count < 0)
        RaiseUSVarLength(count, MaxByteLength);
    WritePlpHeader(static_cast<uint64_t>(count));
    // For an empty value the header's chunk length of 0 has already ended the value; another zero
    // would be read as part of what follows.
    if (count > 0) {
        WriteBuf(data, count);
        WriteUInt32(0);
    }
}

void TTDS7WriteMemoryStream::WriteUSVarByteBlob(TBlob* value, bool isLong) {
    if (!isLong) {
        const uint32_t size = value != nullptr ? value->GetSize() : 0;
        if (size > uint32_t(MaxByteLength))
            RaiseUSVarLength(size, MaxByteLength);
        TTDSWriteMemoryStream::WriteUSVarByteBlob(value, false);
        return;
    }
    if (value == nullptr) {
        WriteUInt64(PlpNull);
        return;
    }
    // Read once, so the header and the appended bytes agree on the length.
    const uint32_t size = value->GetSize();
    WritePlpHeader(size);
    if (size > 0) {
        AppendBlob(value, size);
        WriteUInt32(0);
    }
}

void TTDS7WriteMemoryStream::WriteUSVarChar(const void* data, int32_t count, bool isLong) {
    if (!isLong) {
        if (count > MaxByteLength)
            RaiseUSVarLength(count, MaxByteLength);
        TTDSWriteMemoryStream::WriteUSVarChar(data, count, false);
        return;
    }
    // Skips the null-address test of WriteUSVarByte, so a null address with count 0 gives an empty
    // text.
    WritePlpBytes(data, count);
}

void TTDS7WriteMemoryStream::WriteUSVarWideChar(const std::u16string& value, bool isLong) {
    // Held in 64 bits so that doubling it below cannot overflow.
    const int64_t chars = static_cast<int64_t>(value.size());
    if (!isLong) {
        if (chars > MaxCharLength)
            RaiseUSVarLength(chars, MaxCharLength);
        TTDSWriteMemoryStream::WriteUSVarWideChar(value, false);
        return;
    }
    // A PLP chunk length is 32 bits; the buffer's own limit is lower still.
    if (2 * chars > MaxCapacity)
        RaiseUSVarLength(2 * chars, MaxCharLength);
    // PLP lengths count bytes: 3 characters are announced as 6.
    WritePlpHeader(static_cast<uint64_t>(2 * chars));
    if (chars > 0) {
        WriteWideString(value);
        WriteUInt32(0);
    }
}

} // namespace tessaly
