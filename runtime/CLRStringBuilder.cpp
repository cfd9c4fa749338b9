/*
 * Implements a growable text builder, instantiated for 8-bit and 16-bit characters, and a byte
 * stream held in memory. Both keep a buffer whose size is the capacity, plus a separate FLength
 * saying how much counts as content. Builder edits first make room, then move characters, then
 * adjust FLength, so offsets in between still refer to the old length. The stream adds FPosition,
 * which reads and writes advance; writes extend FLength when they pass it, while reads and seeks
 * are bounded by the capacity.
 */
#include "runtime/CLRStringBuilder.h"

#include <algorithm>
#include <cstring>

#include "runtime/QvStrFunctions.h"

namespace tessaly {

namespace CLRStringBuilderConsts {
constexpr const char* SStartIndex = "StartIndex";
constexpr const char* SIndex = "Index";
constexpr const char* SPosition = "Position";
constexpr const char* SOffset = "Offset";
} // namespace CLRStringBuilderConsts

using namespace CLRStringBuilderConsts;

// ---- builders

template <class C, class S> void TCustomStringBuilder<C, S>::EnsureRoom(int32_t k) {
    // Growth adds half the old capacity on top of what is needed, so repeated small appends rarely
    // reallocate. With capacity 16, length 14 and k 5, only 2 units are free, and the buffer
    // becomes 8 + 5 + 14 = 27. Resizing may move the buffer, so pointers into it must be fetched
    // after this call.
    const int32_t cap = Capacity();
    if (cap - FLength >= k)
        return;
    const int64_t grown = int64_t(static_cast<uint32_t>(cap) >> 1) + k + FLength;
    FBuffer.resize(static_cast<size_t>(grown), C(0));
}

template <class C, class S> void TCustomStringBuilder<C, S>::AppendRaw(const C* chars, int32_t count) {
    if (count <= 0)
        return;
    EnsureRoom(count);
    std::memmove(FBuffer.data() + FLength, chars, static_cast<size_t>(count) * sizeof(C));
    FLength += count;
}

template <class C, class S> void TCustomStringBuilder<C, S>::SetLength(int32_t newLength) {
    if (newLength < 0)
        throw EArgumentOutOfRangeException(SIndex);
    // A length that fits changes only FLength; the buffer neither shrinks nor is cleared.
    if (newLength > Capacity()) {
        const int64_t grown = int64_t(static_cast<uint32_t>(Capacity()) >> 1) + newLength;
        FBuffer.resize(static_cast<size_t>(grown), C(0));
    }
    FLength = newLength;
}

template <class C, class S>
void TCustomStringBuilder<C, S>::AppendPart(const S& value, int32_t startIndex, int32_t count) {
    // A zero count returns before the range check, so it is accepted with any startIndex.
    if (count == 0)
        return;
    if (startIndex < 0 || count < 0 ||
        static_cast<size_t>(startIndex) + static_cast<size_t>(count) > value.size())
        throw EArgumentOutOfRangeException(SStartIndex);
    AppendRaw(value.data() + startIndex, count);
}

template <class C, class S> void TCustomStringBuilder<C, S>::AppendRepeated(C value, int32_t repeatCount) {
    if (repeatCount <= 0)
        return;
    const S repeated(static_cast<size_t>(repeatCount), value);
    Append(repeated);
}

template <class C, class S>
void TCustomStringBuilder<C, S>::AppendBuilder(const TCustomStringBuilder* value) {
    if (value == nullptr || value->FLength == 0)
        return;
    // The builder may be appended to itself: k is taken before FLength changes, and the source
    // pointer is read only after the buffer has grown.
    const int32_t k = value->FLength;
    EnsureRoom(k);
    std::memmove(FBuffer.data() + FLength, value->FBuffer.data(), static_cast<size_t>(k) * sizeof(C));
    FLength += k;
}

template <class C, class S> void TCustomStringBuilder<C, S>::Insert(int32_t index, const S& value) {
    // An index equal to FLength is valid and appends.
    if (index < 0 || index > FLength)
        throw EArgumentOutOfRangeException(SIndex);
    const int32_t k = static_cast<int32_t>(value.size());
    if (k == 0)
        return;
    EnsureRoom(k);
    C* p = FBuffer.data();
    // Source and destination can overlap, hence memmove. Inserting "XY" at 1 into "abcd" shifts
    // "bcd" from 1 to 3, then fills the gap to give "aXYbcd".
    std::memmove(p + index + k, p + index, static_cast<size_t>(FLength - index) * sizeof(C));
    std::memcpy(p + index, value.data(), static_cast<size_t>(k) * sizeof(C));
    FLength += k;
}

template <class C, class S> int32_t TCustomStringBuilder<C, S>::Find(const S& value, int32_t start) const {
    const int32_t lo = static_cast<int32_t>(value.size());
    const C* p = FBuffer.data();
    // A value longer than the remaining text makes the bound smaller than start, so the loop is
    // skipped and -1 results.
    for (int32_t pos = start; pos <= FLength - lo; ++pos)
        if (std::memcmp(p + pos, value.data(), static_cast<size_t>(lo) * sizeof(C)) == 0)
            return pos;
    return -1;
}

template <class C, class S> void TCustomStringBuilder<C, S>::Replace(const S& oldValue, const S& newValue) {
    const int32_t lo = static_cast<int32_t>(oldValue.size());
    const int32_t ln = static_cast<int32_t>(newValue.size());
    // An empty oldValue would match at every position, so it is left as a no-op.
    if (lo == 0)
        return;
    int32_t p = Find(oldValue, 0);
    while (p >= 0) {
        if (lo > ln) {
            C* b = FBuffer.data();
            std::memcpy(b + p, newValue.data(), static_cast<size_t>(ln) * sizeof(C));
            std::memmove(b + p + ln, b + p + lo, static_cast<size_t>(FLength - p - lo) * sizeof(C));
        } else if (lo < ln) {
            // The longer replacement is written in two parts around the shift of the tail.
            // Replacing "ab" with "1234" in "xaby" first gives "x12y", then moves "y" from 3 to 5,
            // then writes "34" at 3: "x1234y".
            std::memcpy(FBuffer.data() + p, newValue.data(), static_cast<size_t>(lo) * sizeof(C));
            const int32_t extra = ln - lo;
            EnsureRoom(extra);
            C* b = FBuffer.data();
            std::memmove(b + p + ln, b + p + lo, static_cast<size_t>(FLength - p - lo) * sizeof(C));
            std::memcpy(b + p + lo, newValue.data() + lo, static_cast<size_t>(extra) * sizeof(C));
        } else {
            std::memcpy(FBuffer.data() + p, newValue.data(), static_cast<size_t>(ln) * sizeof(C));
        }
        FLength += ln - lo;
        // The search resumes behind the inserted text, so replacing "a" with "aa" does not match
        // its own output and terminates.
        p = Find(oldValue, p + ln);
    }
}

// The member templates are defined in this source file, so other units can link only against the
// character types instantiated here.
template class TCustomStringBuilder<char, std::string>;
template class TCustomStringBuilder<char16_t, std::u16string>;

// ---- MemoryStream

void MemoryStream::SetLength(int32_t newLength) {
    if (newLength < 0)
        throw EArgumentOutOfRangeException(SPosition);
    const int32_t cap = Capacity();
    if (newLength > cap) {
        // Capacity grows by at least half: from 100, a length of 120 gives 150, while 400 gives
        // exactly 400.
        const int64_t half = int64_t(cap) + (static_cast<uint32_t>(cap) >> 1);
        FData.resize(static_cast<size_t>(std::max<int64_t>(newLength, half)), 0);
    }
    FLength = newLength;
}

void MemoryStream::SetPosition(int32_t newPosition) {
    // Moving past the end extends the length. A negative position is stored as it is; Read then
    // returns 0, Write does nothing, and ReadByte and WriteByte raise.
    if (FLength < newPosition)
        SetLength(newPosition);
    FPosition = newPosition;
}

int32_t MemoryStream::Read(TBytes& buffer, int32_t offset, int32_t count) {
    if (FPosition < 0 || count < 1)
        return 0;
    const int32_t n = std::min(count, Capacity() - FPosition);
    if (n <= 0)
        return 0;
    if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(n) > buffer.size())
        throw EArgumentOutOfRangeException(SOffset);
    // The full count is passed on because the pointer overload limits it to the same n that was
    // just checked against the buffer.
    return Read(buffer.data(), offset, count);
}

int32_t MemoryStream::Read(uint8_t* buffer, int32_t offset, int32_t count) {
    if (FPosition < 0 || count < 1)
        return 0;
    const int32_t n = std::min(count, Capacity() - FPosition);
    if (n <= 0)
        return 0;
    std::memmove(buffer + offset, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

uint8_t MemoryStream::ReadByte() {
    if (FPosition < 0 || FPosition >= Capacity())
        throw EArgumentOutOfRangeException(SPosition);
    return FData[static_cast<size_t>(FPosition++)];
}

TBytes MemoryStream::ToArray() const {
    // The copy ends at the current position, not at FLength, so seeking back to 2 after writing 5
    // bytes yields 2 bytes.
    const int32_t n = std::clamp(FPosition, 0, Capacity());
    return TBytes(FData.begin(), FData.begin() + n);
}

void MemoryStream::Write(const TBytes& buffer, int32_t offset, int32_t count) {
    if (count <= 0)
        return;
    if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EArgumentOutOfRangeException(SOffset);
    Write(buffer.data(), offset, count);
}

void MemoryStream::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (FPosition < 0 || count <= 0)
        return;
    const int32_t end = FPosition + count;
    if (FLength < end)
        SetLength(end);
    // A length set lower by hand may leave the capacity short of the position.
    if (Capacity() < end)
        FData.resize(static_cast<size_t>(end), 0);
    std::memmove(FData.data() + FPosition, buffer + offset, static_cast<size_t>(count));
    FPosition = end;
}

void MemoryStream::WriteByte(uint8_t value) {
    if (FPosition < 0)
        throw EArgumentOutOfRangeException(SPosition);
    const int32_t end = FPosition + 1;
    if (FLength < end)
        SetLength(end);
    if (Capacity() < end)
        FData.resize(static_cast<size_t>(end), 0);
    FData[static_cast<size_t>(FPosition)] = value;
    FPosition = end;
}

int32_t MemoryStream::Seek(int32_t offset, uint16_t origin) {
    // Summed in 64 bits: the clamp below is what bounds an extreme offset.
    int64_t target = FPosition;
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1:
        target += offset;
        break;
    case 2:
        // Origin 2 counts backwards from the capacity: with capacity 10, offset 3 gives 7, and
        // offset -3 gives 13, which is clamped to 10.
        target = int64_t(Capacity()) - offset;
        break;
    default:
        break;
    }
    FPosition = static_cast<int32_t>(std::clamp<int64_t>(target, 0, Capacity()));
    return FPosition;
}

} // namespace tessaly
