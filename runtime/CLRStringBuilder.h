#pragma once
// Growable text builders (8-bit and UTF-16) and a minimal byte stream over a
// growable array. The buffers grow by a fixed rule and never shrink, so a builder
// reused by setting its length to 0 keeps its storage.
//
// Growth of the builders: adding k characters to a builder with less than k free
// elements reallocates it to capacity / 2 + k + length elements (new ones zero).

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"

namespace tessaly {

// The shared body of both builders; C is the character type, S the string type.
template <class C, class S> class TCustomStringBuilder : public TObject {
public:
    explicit TCustomStringBuilder(int32_t capacity) {
        FBuffer.resize(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    }

    int32_t Length() const { return FLength; }
    void SetLength(int32_t newLength);
    int32_t Capacity() const { return static_cast<int32_t>(FBuffer.size()); }
    // The element at index when 0 <= index < capacity (beyond the length it is stale
    // or zero content), otherwise the zero character.
    C Chars(int32_t index) const {
        return index >= 0 && index < Capacity() ? FBuffer[static_cast<size_t>(index)] : C(0);
    }

    void Append(const S& value) { AppendRaw(value.data(), static_cast<int32_t>(value.size())); }
    // Count characters of value from startIndex (0-based); a range outside value raises
    // EArgumentOutOfRangeException.
    void AppendPart(const S& value, int32_t startIndex, int32_t count);
    void AppendChar(C value) { AppendRaw(&value, 1); }
    void AppendRepeated(C value, int32_t repeatCount);
    // Appends the characters in use of another builder; the builder itself doubles.
    void AppendBuilder(const TCustomStringBuilder* value);
    // Inserts value before the character at index (0 <= index <= length).
    void Insert(int32_t index, const S& value);
    // Replaces every occurrence, left to right, never re-scanning replaced text. An
    // empty oldValue matches nothing.
    void Replace(const S& oldValue, const S& newValue);
    S ToString() const { return S(FBuffer.data(), static_cast<size_t>(FLength)); }

protected:
    void AppendRaw(const C* chars, int32_t count);
    void EnsureRoom(int32_t k);
    int32_t Find(const S& value, int32_t start) const;

    std::vector<C> FBuffer;
    int32_t FLength = 0;
};

class AnsiStringBuilder : public TCustomStringBuilder<char, std::string> {
    TESSALY_CLASS(AnsiStringBuilder, TObject)
public:
    explicit AnsiStringBuilder(int32_t capacity = 16) : TCustomStringBuilder(capacity) {}
    AnsiStringBuilder(const std::string& value, int32_t capacity) : TCustomStringBuilder(capacity) {
        Append(value);
    }
    // Count characters from chars + offset; the caller vouches for the range.
    void AppendChars(const char* chars, int32_t offset, int32_t count) {
        if (count > 0)
            AppendRaw(chars + offset, count);
    }
};

class WideStringBuilder : public TCustomStringBuilder<char16_t, std::u16string> {
    TESSALY_CLASS(WideStringBuilder, TObject)
public:
    explicit WideStringBuilder(int32_t capacity = 16) : TCustomStringBuilder(capacity) {}
    WideStringBuilder(const std::u16string& value, int32_t capacity) : TCustomStringBuilder(capacity) {
        Append(value);
    }
};

// A byte stream over a growable array (not a TStream). Grows to the larger of what is
// needed and capacity * 1.5; never shrinks. Reads are bounded by the capacity, not
// the length, and Seek from the end counts back from the capacity.
class MemoryStream : public TObject {
    TESSALY_CLASS(MemoryStream, TObject)
public:
    explicit MemoryStream(int32_t capacity = 0) {
        FData.resize(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    }

    // Releases the buffer; position and length keep their values.
    void Close() { TBytes().swap(FData); }
    int32_t Length() const { return FLength; }
    void SetLength(int32_t newLength);
    int32_t Position() const { return FPosition; }
    void SetPosition(int32_t newPosition);
    int32_t Capacity() const { return static_cast<int32_t>(FData.size()); }

    int32_t Read(TBytes& buffer, int32_t offset, int32_t count);
    int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
    // The byte at the position, which must lie below the capacity (else
    // EArgumentOutOfRangeException); the position then grows by 1.
    uint8_t ReadByte();
    // The stream's own storage: valid until the next growth or Close.
    uint8_t* GetBuffer() { return FData.data(); }
    // The first Position bytes.
    TBytes ToArray() const;
    void Write(const TBytes& buffer, int32_t offset, int32_t count);
    void Write(const uint8_t* buffer, int32_t offset, int32_t count);
    void WriteByte(uint8_t value);
    // Origin 0: from the start; 1: from the position; 2: capacity - offset. The result
    // is clamped to 0 .. capacity.
    int32_t Seek(int32_t offset, uint16_t origin);

private:
    TBytes FData;
    int32_t FPosition = 0;
    int32_t FLength = 0;
};

} // namespace tessaly
