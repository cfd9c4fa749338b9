#pragma once
// Checked reading of wire and file data. Every reader of outside bytes (TDS tokens,
// TLS and SSH messages, DER, BSON) sits on a TByteCursor: each read is bounds-checked,
// named by width and byte order, and a short read raises an error naming the field.
//
//     TByteCursor c(packet, &RaiseTdsProtocolError);      // the unit's own error
//     const uint8_t type = c.ReadUInt8("packet type");
//     const uint16_t length = c.ReadUInt16BE("packet length");
//     c.Sub(c.ReadUInt16LE("login length"), "login record", [&](TByteCursor& login) {
//         ...                        // must read the record to its end, or the
//     });                            // field's trailing bytes are an error
//
// A length-prefixed field is read inside a child cursor (Sub, SubPrefixed), which
// must end empty: ExpectEnd() raises otherwise, and the scoped forms call it. The
// cursor is a view: the bytes must outlive it. Copying a cursor is cheap, so a peek
// is a read on a copy.
//
// Where a caller streams (the bytes of a message may still be on their way), the
// cursor is marked partial and the parse runs inside Attempt(): a short read then
// rewinds and Attempt returns rsNeedMore instead of raising. Only the short read of
// a partial cursor itself means "need more"; a child cursor holds a field that has
// fully arrived, so a short read inside it is a malformed message.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/RtlException.h"

namespace tessaly {

namespace RtlByteCursorConsts {
constexpr const char* SShortRead = "Unexpected end of data in %s at offset %u: %u bytes needed, %u left";
constexpr const char* STrailingBytes = "%u unexpected bytes at the end of %s";
constexpr const char* SDefaultField = "data";
} // namespace RtlByteCursorConsts

// Malformed or truncated input found by a cursor that was given no error of its unit.
TESSALY_DECLARE_EXCEPTION(EByteCursorError, Exception)

// The width and byte order of a length prefix, shared by the cursor and the builder.
enum TLengthPrefix : uint8_t {
    lpUInt8,
    lpUInt16LE,
    lpUInt16BE,
    lpUInt24LE,
    lpUInt24BE,
    lpUInt32LE,
    lpUInt32BE
};

size_t LengthPrefixSize(TLengthPrefix prefix);
uint64_t LengthPrefixMax(TLengthPrefix prefix);

enum TReadStatus : uint8_t { rsDone, rsNeedMore };

// Raises the unit's own protocol error with the given text; must not return.
using TByteCursorFault = void (*)(const std::string& message);

// Thrown by a short read of a partial cursor and caught by Attempt(). It is not an
// Exception, so no general handler on the way turns it into an error by mistake.
struct TNeedMoreBytes {};

namespace detail {

template <class T, bool BigEndian> inline T LoadOrdered(const uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        const size_t shift = 8 * (BigEndian ? sizeof(T) - 1 - i : i);
        v |= static_cast<U>(static_cast<U>(p[i]) << shift);
    }
    return static_cast<T>(v);
}

template <bool BigEndian> inline uint32_t LoadUInt24(const uint8_t* p) {
    return BigEndian ? (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]
                     : (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

} // namespace detail

class TByteCursor {
public:
    TByteCursor() = default;
    explicit TByteCursor(std::span<const uint8_t> data, TByteCursorFault fault = nullptr)
        : FData(data.data()), FSize(data.size()), FFault(fault) {}
    TByteCursor(const uint8_t* data, size_t size, TByteCursorFault fault = nullptr)
        : FData(data), FSize(size), FFault(fault) {}
    TByteCursor(const std::vector<uint8_t>& data, TByteCursorFault fault = nullptr)
        : TByteCursor(std::span<const uint8_t>(data), fault) {}

    size_t Size() const { return FSize; }
    size_t Position() const { return FPos; }
    size_t Remaining() const { return FSize - FPos; }
    bool Empty() const { return FPos == FSize; }
    // Offset of the next byte in the outermost buffer, for error texts.
    size_t AbsolutePosition() const { return FBase + FPos; }
    std::span<const uint8_t> Rest() const { return {FData + FPos, FSize - FPos}; }

    bool Partial() const { return FPartial; }
    void SetPartial(bool value) { FPartial = value; }

    uint8_t ReadUInt8(const char* field = nullptr) { return *Take(1, field); }
    int8_t ReadInt8(const char* field = nullptr) { return static_cast<int8_t>(*Take(1, field)); }
    uint16_t ReadUInt16LE(const char* field = nullptr) { return Load<uint16_t, false>(field); }
    uint16_t ReadUInt16BE(const char* field = nullptr) { return Load<uint16_t, true>(field); }
    int16_t ReadInt16LE(const char* field = nullptr) { return Load<int16_t, false>(field); }
    int16_t ReadInt16BE(const char* field = nullptr) { return Load<int16_t, true>(field); }
    uint32_t ReadUInt24LE(const char* field = nullptr) { return detail::LoadUInt24<false>(Take(3, field)); }
    uint32_t ReadUInt24BE(const char* field = nullptr) { return detail::LoadUInt24<true>(Take(3, field)); }
    uint32_t ReadUInt32LE(const char* field = nullptr) { return Load<uint32_t, false>(field); }
    uint32_t ReadUInt32BE(const char* field = nullptr) { return Load<uint32_t, true>(field); }
    int32_t ReadInt32LE(const char* field = nullptr) { return Load<int32_t, false>(field); }
    int32_t ReadInt32BE(const char* field = nullptr) { return Load<int32_t, true>(field); }
    uint64_t ReadUInt64LE(const char* field = nullptr) { return Load<uint64_t, false>(field); }
    uint64_t ReadUInt64BE(const char* field = nullptr) { return Load<uint64_t, true>(field); }
    int64_t ReadInt64LE(const char* field = nullptr) { return Load<int64_t, false>(field); }
    int64_t ReadInt64BE(const char* field = nullptr) { return Load<int64_t, true>(field); }
    float ReadFloat32LE(const char* field = nullptr) { return std::bit_cast<float>(ReadUInt32LE(field)); }
    float ReadFloat32BE(const char* field = nullptr) { return std::bit_cast<float>(ReadUInt32BE(field)); }
    double ReadFloat64LE(const char* field = nullptr) { return std::bit_cast<double>(ReadUInt64LE(field)); }
    double ReadFloat64BE(const char* field = nullptr) { return std::bit_cast<double>(ReadUInt64BE(field)); }

    // A length in the given prefix form.
    uint64_t ReadLength(TLengthPrefix prefix, const char* field = nullptr);

    // The next count bytes, without copying; the view lives as long as the data.
    std::span<const uint8_t> ReadSpan(size_t count, const char* field = nullptr) {
        return {Take(count, field), count};
    }
    std::vector<uint8_t> ReadBytes(size_t count, const char* field = nullptr) {
        const uint8_t* p = Take(count, field);
        return std::vector<uint8_t>(p, p + count);
    }
    void ReadInto(void* dest, size_t count, const char* field = nullptr) {
        if (count != 0)
            std::memcpy(dest, Take(count, field), count);
    }
    void Skip(size_t count, const char* field = nullptr) { Take(count, field); }

    // A child cursor over the next count bytes; the parent moves past them. The
    // child keeps the parent's error and names the field when it does not end empty.
    TByteCursor Sub(size_t count, const char* field = nullptr);
    // A child over a field whose length comes first in the given prefix form.
    TByteCursor SubPrefixed(TLengthPrefix prefix, const char* field = nullptr) {
        return Sub(CheckedLength(ReadLength(prefix, field), field), field);
    }
    // Scoped forms: parse runs on the child, which must then be empty.
    template <class F> void Sub(size_t count, const char* field, F&& parse) {
        TByteCursor child = Sub(count, field);
        parse(child);
        child.ExpectEnd();
    }
    template <class F> void SubPrefixed(TLengthPrefix prefix, const char* field, F&& parse) {
        TByteCursor child = SubPrefixed(prefix, field);
        parse(child);
        child.ExpectEnd();
    }

    // Raises the field's error when bytes are left over.
    void ExpectEnd() const {
        if (FPos != FSize)
            TrailingBytes();
    }

    // Runs parse on this cursor. When the cursor is partial and parse reads past the
    // bytes that have arrived, the position goes back to where it was and the result
    // is rsNeedMore; malformed input still raises.
    template <class F> TReadStatus Attempt(F&& parse) {
        const size_t saved = FPos;
        try {
            parse(*this);
        } catch (const TNeedMoreBytes&) {
            FPos = saved;
            return rsNeedMore;
        }
        return rsDone;
    }

    // Raises this cursor's error (the unit's own, or EByteCursorError) with a text.
    [[noreturn]] void Fail(const std::string& message) const;

private:
    const uint8_t* Take(size_t count, const char* field) {
        if (count > FSize - FPos)
            ShortRead(count, field);
        const uint8_t* p = FData + FPos;
        FPos += count;
        return p;
    }
    template <class T, bool BigEndian> T Load(const char* field) {
        return detail::LoadOrdered<T, BigEndian>(Take(sizeof(T), field));
    }
    size_t CheckedLength(uint64_t length, const char* field);
    [[noreturn]] void ShortRead(size_t count, const char* field) const;
    [[noreturn]] void TrailingBytes() const;

    const uint8_t* FData = nullptr;
    size_t FSize = 0;
    size_t FPos = 0;
    size_t FBase = 0;
    TByteCursorFault FFault = nullptr;
    const char* FField = nullptr;
    bool FPartial = false;
};

} // namespace tessaly
