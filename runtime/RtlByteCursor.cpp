/*
 * Holds the out-of-line half of the cursor: the size and limit of each length prefix, reading a
 * prefix, carving out child cursors and raising errors. Short reads end in ShortRead, which either
 * signals that more bytes are needed or builds a message for Fail.
 */
#include "runtime/RtlByteCursor.h"

#include <limits>

namespace tessaly {

using namespace RtlByteCursorConsts;

size_t LengthPrefixSize(TLengthPrefix prefix) {
    switch (prefix) {
    case lpUInt8:
        return 1;
    case lpUInt16LE:
    case lpUInt16BE:
        return 2;
    case lpUInt24LE:
    case lpUInt24BE:
        return 3;
    case lpUInt32LE:
    case lpUInt32BE:
        return 4;
    }
    return 0;
}

uint64_t LengthPrefixMax(TLengthPrefix prefix) {
    // One byte gives 256 - 1 = 255; the 64-bit one is needed because a four-byte prefix shifts by
    // 32.
    return (uint64_t(1) << (8 * LengthPrefixSize(prefix))) - 1;
}

uint64_t TByteCursor::ReadLength(TLengthPrefix prefix, const char* field) {
    switch (prefix) {
    case lpUInt8:
        return ReadUInt8(field);
    case lpUInt16LE:
        return ReadUInt16LE(field);
    case lpUInt16BE:
        return ReadUInt16BE(field);
    case lpUInt24LE:
        return ReadUInt24LE(field);
    case lpUInt24BE:
        return ReadUInt24BE(field);
    case lpUInt32LE:
        return ReadUInt32LE(field);
    case lpUInt32BE:
        return ReadUInt32BE(field);
    }
    return 0;
}

TByteCursor TByteCursor::Sub(size_t count, const char* field) {
    // Saved first because Take advances FPos; if too few bytes remain, Take throws and the parent
    // stays where it was.
    const size_t start = FPos;
    Take(count, field);
    TByteCursor child(FData + start, count, FFault);
    // Keeps error offsets relative to the outermost buffer: a parent with base 10 at position 4
    // gives its child base 14. FPartial is not passed on, so the child starts as non-partial.
    child.FBase = FBase + start;
    child.FField = field;
    return child;
}

size_t TByteCursor::CheckedLength(uint64_t length, const char* field) {
    // Refuses a length that size_t cannot represent instead of silently truncating it.
    if (length > std::numeric_limits<size_t>::max())
        ShortRead(std::numeric_limits<size_t>::max(), field);
    return static_cast<size_t>(length);
}

void TByteCursor::Fail(const std::string& message) const {
    if (FFault)
        FFault(message);
    // A fault handler that returns is a programming error; the input is still refused.
    throw EByteCursorError(message);
}

void TByteCursor::ShortRead(size_t count, const char* field) const {
    if (FPartial)
        throw TNeedMoreBytes{};
    // The field named by the read wins over the name given to the child cursor, and the default
    // text comes last.
    Fail(Format(SShortRead, field ? field : (FField ? FField : SDefaultField), uint64_t(AbsolutePosition()),
                uint64_t(count), uint64_t(Remaining())));
}

void TByteCursor::TrailingBytes() const {
    Fail(Format(STrailingBytes, uint64_t(Remaining()), FField ? FField : SDefaultField));
}

} // namespace tessaly
