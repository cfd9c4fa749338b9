/*
 * Appends length fields to the output buffer and fills in those whose value is known only after
 * their content is written. OpenPrefix reserves zero bytes and hands out a scope; closing it
 * computes the length from the growth of the buffer and stores it through PutLength, which
 * WriteLength also uses. The scopes share the owner's FOpen counter, so nested fields must close
 * innermost first.
 */
#include "runtime/RtlByteBuilder.h"

#include <exception>

namespace tessaly {

using namespace RtlByteBuilderConsts;

// Checks the range before touching the buffer, so a length that is too long leaves the reserved
// bytes unchanged. The caller must already have made room at that offset.
void TByteBuilder::PutLength(size_t at, TLengthPrefix prefix, uint64_t length, const char* field) {
    const uint64_t max = LengthPrefixMax(prefix);
    if (length > max)
        throw EByteBuilderError(FormatArgs, SFieldTooLong, field ? field : RtlByteCursorConsts::SDefaultField,
                                length, max);
    const size_t width = LengthPrefixSize(prefix);
    const bool bigEndian = prefix == lpUInt16BE || prefix == lpUInt24BE || prefix == lpUInt32BE;
    uint8_t* p = FOut->data() + at;
    // For 0x010203 in three bytes, big-endian shifts by 16, 8, 0 and stores 01 02 03;
    // little-endian stores 03 02 01.
    for (size_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(length >> (8 * (bigEndian ? width - 1 - i : i)));
}

void TByteBuilder::WriteLength(TLengthPrefix prefix, uint64_t length, const char* field) {
    const size_t at = FOut->size();
    FOut->resize(at + LengthPrefixSize(prefix));
    try {
        PutLength(at, prefix, length, field);
    } catch (...) {
        // Drops the reserved bytes again, so a refused length leaves the output at its former
        // size.
        FOut->resize(at);
        throw;
    }
}

void TByteBuilder::Patch(size_t offset, std::span<const uint8_t> bytes) {
    // Subtracting after the offset check keeps the sum from overflowing: with 10 bytes written, 3
    // bytes at offset 8 are refused because only 2 remain.
    if (offset > FOut->size() || bytes.size() > FOut->size() - offset)
        throw EByteBuilderError(FormatArgs, SPatchRange, uint64_t(bytes.size()), uint64_t(offset),
                                uint64_t(FOut->size()));
    std::copy(bytes.begin(), bytes.end(), FOut->begin() + static_cast<ptrdiff_t>(offset));
}

TByteBuilder::TPrefixScope TByteBuilder::OpenPrefix(TLengthPrefix prefix, const char* field, uint64_t bias) {
    // An offset is kept, not a pointer, because later appends may reallocate the buffer.
    const size_t at = FOut->size();
    FOut->resize(at + LengthPrefixSize(prefix));
    return TPrefixScope(this, prefix, at, bias, field);
}

TByteBuilder::TPrefixScope::TPrefixScope(TByteBuilder* owner, TLengthPrefix prefix, size_t at, uint64_t bias,
                                         const char* field)
    : FOwner(owner), FPrefix(prefix), FAt(at), FBias(bias), FField(field),
      FUncaught(std::uncaught_exceptions()), FDepth(++owner->FOpen) {}

// The depth is copied, not counted again, since the field is still the same open one; the emptied
// source then does nothing in Close or its destructor.
TByteBuilder::TPrefixScope::TPrefixScope(TPrefixScope&& other) noexcept
    : FOwner(other.FOwner), FPrefix(other.FPrefix), FAt(other.FAt), FBias(other.FBias), FField(other.FField),
      FUncaught(other.FUncaught), FDepth(other.FDepth) {
    other.FOwner = nullptr;
}

TByteBuilder::TPrefixScope::~TPrefixScope() noexcept(false) {
    if (!FOwner)
        return;
    // Compared with the count at opening, so a scope opened while another exception is already
    // unwinding still closes normally.
    if (std::uncaught_exceptions() > FUncaught) {
        if (FOwner->FOpen == FDepth)
            --FOwner->FOpen;
        return;
    }
    Close();
}

void TByteBuilder::TPrefixScope::Close() {
    TByteBuilder* owner = FOwner;
    if (!owner)
        return;
    // Cleared before anything can throw, so the destructor does not try to close the field a
    // second time.
    FOwner = nullptr;
    if (owner->FOpen != FDepth)
        throw EByteBuilderError(FormatArgs, SScopeOrder,
                                FField ? FField : RtlByteCursorConsts::SDefaultField);
    --owner->FOpen;
    // With a 2-byte prefix at offset 5 and 17 bytes in the buffer, the length is 17 - 5 - 2 = 10;
    // a bias of 2 makes it 12.
    const uint64_t length = owner->FOut->size() - FAt - LengthPrefixSize(FPrefix) + FBias;
    owner->PutLength(FAt, FPrefix, length, FField);
}

} // namespace tessaly
