/*
 * Converts between SSH wire bytes and values. Reads go through one bounds-checked cursor whose
 * failure callback raises the end-of-packet error; strings, mpints and bit-counted integers are a
 * length read followed by a byte read. Writes obtain their room from Reserve, which grows the
 * buffer and advances the count before the bytes are filled in, and the composite writes emit a
 * length first and then the content. Sizes are checked before they are narrowed to 32 bits or used
 * to form a pointer into a caller's array.
 */
#include "crypto/HxReaderWriter.h"

#include <cstring>
#include <limits>

#include "runtime/HxConsts.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace {

// The cursor's own texts name the field and offset; the SSH code and its peers know
// this one error, so every short read becomes it.
[[noreturn]] void RaiseUnexpectedEOP(const std::string&) {
    throw EHxError(seUnexpectedEOP);
}

// Also the threshold in EnsureCapacity between doubling and growing by a fixed step.
constexpr int32_t kDefaultCapacity = 1024;
constexpr int64_t kMaxCapacity = std::numeric_limits<int32_t>::max();

} // namespace

// ---- reader

TSSHDataReader::TSSHDataReader(const TBytes& data)
    : TSSHDataReader(data.data(), static_cast<int32_t>(data.size())) {
    // The delegation above has already narrowed the size, so a size of 2^32 + 5 would arrive there
    // as 5 and pass for a short reader; this test refuses it.
    if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EHxError(seInvalidInputArgs);
}

// Delegates with a count of 0 so that the cursor covers nothing until the count is proved to lie
// within the array; FData is set by the delegation.
TSSHDataReader::TSSHDataReader(const TBytes& data, int32_t count) : TSSHDataReader(data.data(), 0) {
    if (count < 0 || static_cast<size_t>(count) > data.size())
        throw EHxError(seInvalidInputArgs);
    FCursor = TByteCursor(data.data(), static_cast<size_t>(count), &RaiseUnexpectedEOP);
}

// The initialisers run before the check in the body, so a negative count is taken as 0 there;
// converted directly to size_t it would become an enormous range.
TSSHDataReader::TSSHDataReader(const uint8_t* data, int32_t count)
    : FData(data), FCursor(data, count < 0 ? 0 : static_cast<size_t>(count), &RaiseUnexpectedEOP) {
    if (count < 0 || (data == nullptr && count != 0))
        throw EHxError(seInvalidInputArgs);
}

void TSSHDataReader::Reset() {
    // Keeps the size, so a reader limited to the first bytes of an array stays limited after the
    // reset.
    FCursor = TByteCursor(FData, FCursor.Size(), &RaiseUnexpectedEOP);
}

uint8_t TSSHDataReader::PeekByte() const {
    // The copy advances and is dropped, so Position stays put; at the end of the data this raises
    // just as ReadByte does.
    TByteCursor peek = FCursor;
    return peek.ReadUInt8();
}

uint8_t TSSHDataReader::ReadByte() {
    return FCursor.ReadUInt8();
}

uint16_t TSSHDataReader::ReadWord() {
    return FCursor.ReadUInt16BE();
}

int32_t TSSHDataReader::ReadInt32() {
    return FCursor.ReadInt32BE();
}

uint32_t TSSHDataReader::ReadUInt32() {
    return FCursor.ReadUInt32BE();
}

int64_t TSSHDataReader::ReadInt64() {
    return FCursor.ReadInt64BE();
}

TBytes TSSHDataReader::ReadBytes(int32_t count) {
    if (count < 0)
        throw EHxError(seUnexpectedEOP);
    return FCursor.ReadBytes(static_cast<size_t>(count));
}

int32_t TSSHDataReader::ReadLength() {
    const int32_t n = ReadInt32();
    if (n < 0)
        throw EHxError(seUnexpectedEOP);
    // Non-negative from here on, so callers may widen it to size_t.
    return n;
}

TBytes TSSHDataReader::ReadString() {
    return ReadBytes(ReadLength());
}

int32_t TSSHDataReader::ReadStringToBuffer(TBytes& buffer, int32_t offset, int32_t maxCount) {
    const int32_t n = ReadInt32();
    // The sign is tested before the cast, since a negative n would turn into a huge size_t. The 4
    // length bytes are already consumed when this raises.
    if (n > maxCount || n < 0 || static_cast<size_t>(n) > FCursor.Remaining())
        throw EHxError(seUnexpectedEOP);
    // The caller promises room for maxCount bytes; a buffer that breaks the promise is
    // refused before anything is taken, so no byte is written outside it.
    if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(n) > buffer.size())
        throw EHxError(seInvalidInputArgs);
    FCursor.ReadInto(buffer.data() + offset, static_cast<size_t>(n));
    return n;
}

TBigInteger TSSHDataReader::ReadBigInteger() {
    return TBigInteger::CreateFromBytes(ReadString());
}

TBigInteger TSSHDataReader::ReadCheckedBigInteger() {
    const int32_t bits = ReadLength();
    if (bits == 0)
        return TBigInteger::CreateFromInt64(0);
    // A count of 1023 bits gives (1023 + 7) / 8 = 128 bytes. The sum is taken in 64 bits because
    // adding 7 to a count near 2^31 - 1 would overflow 32.
    return TBigInteger::CreateFromBytes(
        ReadBytes(static_cast<int32_t>((static_cast<int64_t>(bits) + 7) / 8)));
}

TBytes TSSHDataReader::ReadRest() {
    return FCursor.ReadBytes(FCursor.Remaining());
}

// ---- writer

TSSHDataStream::TSSHDataStream() : FData(kDefaultCapacity) {}

TSSHDataStream::TSSHDataStream(int32_t capacity) {
    if (capacity < 0)
        throw EHxError(seInvalidInputArgs);
    FData.resize(static_cast<size_t>(capacity));
}

void TSSHDataStream::EnsureCapacity(int32_t count) {
    if (count < 0)
        throw EHxError(seInvalidInputArgs);
    const int64_t capacity = Capacity();
    // Taken in 64 bits, as FCount + count may pass 2^31 - 1.
    int64_t shortfall = static_cast<int64_t>(FCount) + count - capacity;
    if (shortfall <= 0)
        return;
    // A full buffer of 100 bytes asked for 1 more grows by 100 to 200; a full one of 4096 grows by
    // 1024 to 5120, or by 3000 to 7096 when 3000 are asked for. With a capacity of 0 the shortfall
    // alone counts.
    shortfall = std::max<int64_t>(shortfall, capacity < kDefaultCapacity ? capacity : kDefaultCapacity);
    int64_t grown = capacity + shortfall;
    // The rule's extra room may pass the 32-bit limit while the bytes asked for do not:
    // then exactly what is needed, or the limit itself.
    if (grown > kMaxCapacity) {
        if (static_cast<int64_t>(FCount) + count > kMaxCapacity)
            throw EHxError(seInvalidInputArgs);
        grown = kMaxCapacity;
    }
    FData.resize(static_cast<size_t>(grown));
}

TBytes TSSHDataStream::ToBytes() const {
    return TBytes(FData.begin(), FData.begin() + FCount);
}

// Returns the start of the new bytes, already counted in FCount, so the caller must fill all of
// them. The pointer holds only until the next growth, which may move the buffer.
uint8_t* TSSHDataStream::Reserve(int32_t count) {
    EnsureCapacity(count);
    uint8_t* p = FData.data() + FCount;
    FCount += count;
    return p;
}

void TSSHDataStream::CheckRange(size_t size, int32_t offset, int32_t count) const {
    // Both values are at most 2^31 - 1 once the signs are tested, so their sum as size_t cannot
    // wrap.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > size)
        throw EHxError(seInvalidInputArgs);
}

void TSSHDataStream::WriteByte(uint8_t value) {
    *Reserve(1) = value;
}

void TSSHDataStream::WriteWord(uint16_t value) {
    uint8_t* p = Reserve(2);
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void TSSHDataStream::WriteInt32(int64_t value) {
    // Reduction modulo 2^32 lets one method serve signed and unsigned values: -1 is written as FF
    // FF FF FF, and 4294967295 gives the same bytes.
    const auto v = static_cast<uint32_t>(value);
    uint8_t* p = Reserve(4);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void TSSHDataStream::WriteInt64(int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    uint8_t* p = Reserve(8);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

void TSSHDataStream::WriteLength(int32_t count) {
    WriteInt32(count);
}

// A null pointer is accepted with a count of 0 only. The data must not lie in this stream's own
// buffer, because Reserve may move that buffer before the copy.
void TSSHDataStream::WriteBufPart(const uint8_t* data, int32_t count) {
    if (count < 0 || (data == nullptr && count != 0))
        throw EHxError(seInvalidInputArgs);
    if (count == 0)
        return;
    std::memcpy(Reserve(count), data, static_cast<size_t>(count));
}

void TSSHDataStream::WriteBuf(const TBytes& buffer) {
    if (buffer.size() > static_cast<size_t>(kMaxCapacity))
        throw EHxError(seInvalidInputArgs);
    WriteBufPart(buffer.data(), static_cast<int32_t>(buffer.size()));
}

void TSSHDataStream::WriteBufPart(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckRange(buffer.size(), offset, count);
    WriteBufPart(buffer.data() + offset, count);
}

void TSSHDataStream::WriteAsStringPart(const uint8_t* data, int32_t count) {
    if (count < 0)
        throw EHxError(seInvalidInputArgs);
    WriteLength(count);
    WriteBufPart(data, count);
}

void TSSHDataStream::WriteAsString(const TBytes& buffer) {
    if (buffer.size() > static_cast<size_t>(kMaxCapacity))
        throw EHxError(seInvalidInputArgs);
    WriteAsStringPart(buffer.data(), static_cast<int32_t>(buffer.size()));
}

void TSSHDataStream::WriteAsStringPart(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckRange(buffer.size(), offset, count);
    WriteAsStringPart(buffer.data() + offset, count);
}

void TSSHDataStream::WriteString(std::string_view s) {
    if (s.size() > static_cast<size_t>(kMaxCapacity))
        throw EHxError(seInvalidInputArgs);
    WriteAsStringPart(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
}

void TSSHDataStream::WriteWideString(std::u16string_view s) {
    // Converting first makes the length count UTF-8 bytes: a single U+00E9 is one UTF-16 unit but
    // is written with length 2.
    WriteString(Utf16ToUtf8(s));
}

void TSSHDataStream::WriteMPIntPart(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckRange(buffer.size(), offset, count);
    // An empty magnitude has no first byte to test below.
    if (count == 0) {
        WriteLength(0);
        return;
    }
    const uint8_t* p = buffer.data() + offset;
    // SSH reads the top bit of an mpint as its sign, so a 00 keeps the value positive: 80 is
    // written as 00 00 00 02 00 80, while 7F is written as 00 00 00 01 7F.
    if (p[0] >= 0x80) {
        // The extra byte would make count + 1 overflow.
        if (count == std::numeric_limits<int32_t>::max())
            throw EHxError(seInvalidInputArgs);
        WriteLength(count + 1);
        WriteByte(0);
    } else {
        WriteLength(count);
    }
    WriteBufPart(p, count);
}

void TSSHDataStream::WriteMPInt(const TBytes& magnitude) {
    if (magnitude.size() > static_cast<size_t>(kMaxCapacity))
        throw EHxError(seInvalidInputArgs);
    WriteMPIntPart(magnitude, 0, static_cast<int32_t>(magnitude.size()));
}

void TSSHDataStream::WriteBigInteger(const TBigInteger& value) {
    const int32_t bits = value.BitCount(); // raises for a negative value
    if (bits == 0) {
        WriteLength(0);
        return;
    }
    // A 255-bit value fills 32 bytes with the top bit clear and is written with length 32; a
    // 256-bit one has the top bit set and gets length 33.
    WriteMPInt(value.GetBytesPadded((bits + 7) / 8));
}

void TSSHDataStream::WriteBigIntegerWithBitCount(const TBigInteger& value) {
    const int32_t bits = value.BitCount();
    // The length word holds bits, not bytes, and no sign byte is added; ReadCheckedBigInteger
    // derives the byte count by the same rounding.
    WriteLength(bits);
    if (bits != 0)
        WriteBuf(value.GetBytesPadded((bits + 7) / 8));
}

} // namespace tessaly
