// Copying text, binaries and BLOBs into every kind of target, and the plain copy
// converters.

#include <algorithm>
#include <cstring>

#include "dataset/MemDataBlob.h"
#include "dataset/MemDataStringHeap.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

namespace QvDataConvertersCopyConsts {
// The three assertion texts stand for mistakes of the calling code, such as a wrong slot or a
// missing heap. Bad data is reported through TConvertStatus instead.
constexpr const char* SNoBlob = "Assertion failed in QvDataTypeMap: the BLOB slot holds no object";
constexpr const char* SMemoKind = "Assertion failed in QvDataTypeMap: the memo holds the other kind of text";
constexpr const char* SNoStringHeap =
    "Assertion failed in QvDataTypeMap: no string heap for a by-reference target";
} // namespace QvDataConvertersCopyConsts

using namespace QvDataConvertersCopyConsts;

namespace {

using DC = TDataConverters;

// A by-reference target does not hold the text or bytes themselves. Its slot holds a pointer to a
// separate string-heap buffer, and that pointer is null while nothing has been stored.
void* ReadSlot(const void* slot) {
    return DC::ReadValue<void*>(slot);
}

// This replaces the pointer alone. The buffer it pointed to before must already be back in the
// heap, which ReplaceSlotBuffer sees to.
void WriteSlot(void* slot, void* buffer) {
    DC::WriteValue<void*>(slot, buffer);
}

// The slot holds a handle, which is turned into the object here. The cast does not check the type,
// so the caller must know that the slot belongs to a BLOB column. The callers use the result
// without a null test of their own and rely on the assertion.
TBlob* BlobOfSlot(const void* slot) {
    auto* blob = static_cast<TBlob*>(HandleToObject(DC::ReadValue<TObjectHandle>(slot)));
    Assert(blob != nullptr, SNoBlob);
    return blob;
}

// The byte-count check shared by every bounded copy: after the offsets, a source
// longer than the room left is a cut. Returns the count to copy, or -1 when the copy
// must not happen.
int32_t CheckedCount(int32_t& sourceLen, int32_t sourceOffset, int32_t& destLen, int32_t destOffset,
                     bool ignore, TConvertStatus cut, TConvertStatus& status) {
    // Both lengths are references and are reduced even when the copy is then refused, so a caller
    // that gets a cut status sees what was left after the offsets. With sourceLen 10, sourceOffset
    // 2, destLen 6 and destOffset 1, 8 bytes meet a room of 5, which is a cut.
    sourceLen -= sourceOffset;
    destLen -= destOffset;
    if (destLen < sourceLen) {
        status = cut;
        if (!ignore)
            return -1;
        // A destOffset past the end makes the room negative. It becomes 0 here, because the
        // callers take a negative count as the sign to stop without writing.
        return std::max(destLen, 0);
    }
    status = csSuccess;
    // A sourceOffset past the end of the source is no error: nothing is left to copy and the count
    // is 0.
    return std::max(sourceLen, 0);
}

// A new string-heap buffer of `size` bytes whose first `keep` bytes come from the
// buffer the slot held (zeros where that buffer was shorter); the old buffer goes back
// to the heap and the slot receives the new one.
uint8_t* ReplaceSlotBuffer(TStringHeap* heap, void* slot, int32_t size, int32_t keepAt, int32_t keep) {
    // The heap is needed even when the slot is still null, since a new buffer is taken on each
    // call.
    Assert(heap != nullptr, SNoStringHeap);
    auto* buffer = static_cast<uint8_t*>(heap->NewBuf(size));
    // The old pointer has to be read before the slot is overwritten at the end, or the buffer
    // could be neither copied from nor given back.
    auto* old = static_cast<uint8_t*>(ReadSlot(slot));
    if (keep > 0) {
        // The bytes to carry over are limited by what the old buffer really holds behind keepAt.
        // With keepAt 2, keep 10 and a capacity of 8, 6 bytes are copied and the other 4 are
        // zeroed below.
        const int32_t have = old != nullptr ? std::clamp(TStringHeap::BufCapacity(old) - keepAt, 0, keep) : 0;
        if (have > 0)
            std::memcpy(buffer + keepAt, old + keepAt, static_cast<size_t>(have));
        // Without the zeros, a write at an offset beyond the old contents would leave
        // uninitialised bytes inside the value.
        std::memset(buffer + keepAt + have, 0, static_cast<size_t>(keep - have));
    }
    // The old buffer goes back only after its kept part was copied. It is gone before the caller
    // copies the new data, so the source of a by-reference copy must not point into the buffer of
    // the same slot.
    if (old != nullptr)
        heap->DisposeBuf(old);
    // Bytes behind keepAt + keep are still unset at this point; the caller fills in the data and
    // any terminator or length prefix.
    WriteSlot(slot, buffer);
    return buffer;
}

// Counts units of TChar up to the terminating zero, not bytes. The copy routines call it when
// sourceLen is negative, which means that the length is unknown and the source must be
// zero-terminated.
template <class TChar> int32_t MeasureText(const TChar* source) {
    if (source == nullptr)
        return 0;
    int32_t n = 0;
    while (source[n] != 0)
        ++n;
    return n;
}

// All lengths and offsets are in units of TChar. On entry destLen is the capacity without the
// terminator, so dest must have room for destLen + 1 units. On return after a copy it is the
// position of the terminator counted from the start of dest, the part before destOffset included.
template <class TChar>
TConvertStatus CopyChars(const TChar* source, int32_t sourceOffset, int32_t& sourceLen, TChar* dest,
                         int32_t destOffset, int32_t& destLen, bool ignore) {
    if (sourceLen < 0)
        sourceLen = MeasureText(source);
    sourceLen -= sourceOffset;
    destLen -= destOffset;
    TConvertStatus status = csSuccess;
    // A source of 10 units into a room of 4 is a cut. Without ignore nothing is written; with
    // ignore 4 units are copied, the terminator goes to index 4 and the status still reports the
    // cut.
    if (destLen < sourceLen) {
        status = csStringTruncated;
        if (!ignore)
            return status;
    } else {
        destLen = sourceLen;
    }
    // The count is negative when an offset lies past its end. Then not even the terminator is
    // written, as its index would fall before destOffset. A count of 0 still writes the terminator
    // and so ends the text at destOffset.
    if (destLen >= 0) {
        // Skipping the copy for a count of 0 allows a null source, for which the measured length
        // is 0.
        if (destLen > 0)
            std::memcpy(dest + destOffset, source + sourceOffset,
                        static_cast<size_t>(destLen) * sizeof(TChar));
        dest[destOffset + destLen] = 0;
    }
    // The offset taken off above is added back, so destLen is the total length again and can serve
    // as the destOffset of a following piece.
    destLen += destOffset;
    return status;
}

// Follows the same length rules as CopyChars, but dest is a slot and the text goes into a fresh
// heap buffer sized for exactly this value. Text in front of destOffset is carried over from the
// old buffer.
template <class TChar>
TConvertStatus CopyCharsByRef(TStringHeap* heap, const TChar* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* dest, int32_t destOffset, int32_t& destLen,
                              bool ignore) {
    if (sourceLen < 0)
        sourceLen = MeasureText(source);
    sourceLen -= sourceOffset;
    destLen -= destOffset;
    TConvertStatus status = csSuccess;
    if (destLen < sourceLen) {
        status = csStringTruncated;
        if (!ignore)
            return status;
    } else {
        destLen = sourceLen;
    }
    // Here destOffset also determines the size of the buffer and the number of bytes kept, so a
    // negative one must not get through.
    if (destLen >= 0 && destOffset >= 0) {
        constexpr int32_t w = sizeof(TChar);
        // ReplaceSlotBuffer counts bytes, so units are multiplied by the width. For UTF-16 with
        // destOffset 3 and destLen 4, the buffer takes (3 + 4 + 1) * 2 = 16 bytes, of which the
        // first 6 come from the old text.
        uint8_t* buffer = ReplaceSlotBuffer(heap, dest, (destOffset + destLen + 1) * w, 0, destOffset * w);
        auto* chars = reinterpret_cast<TChar*>(buffer);
        if (destLen > 0)
            std::memcpy(chars + destOffset, source + sourceOffset, static_cast<size_t>(destLen) * w);
        chars[destOffset + destLen] = 0;
    }
    destLen += destOffset;
    return status;
}

// The length is in units and is taken as given: zeros inside the text are kept and do not end it.
// A null source or a length of zero or less gives an empty string. The copy goes through memcpy,
// so the source needs no alignment for char16_t.
template <class TChar> std::basic_string<TChar> BufToString(const void* source, int32_t len) {
    if (len <= 0 || source == nullptr)
        return std::basic_string<TChar>();
    std::basic_string<TChar> s(static_cast<size_t>(len), TChar(0));
    std::memcpy(s.data(), source, static_cast<size_t>(len) * sizeof(TChar));
    return s;
}

// A memo holds either 8-bit or UTF-16 text, and its flag says which. An empty BLOB may take on the
// kind of the text about to be written. One with contents must already have it, otherwise a write
// at an offset would mix the two encodings.
void CheckMemoKind(TBlob* blob, bool unicode) {
    if (blob->GetSize() == 0)
        blob->SetIsUnicode(unicode);
    else
        Assert(blob->IsUnicode() == unicode, SMemoKind);
}

// Writes `count` units of `width` bytes after the check of a BLOB write.
TConvertStatus WriteBlob(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                         int32_t destOffset, int32_t& destLen, bool ignore, TConvertStatus cut, int kind,
                         int32_t width) {
    // Lengths and offsets are in units of `width` bytes. `kind` is 1 for UTF-16 text, 0 for 8-bit
    // text, and -1 when the flag of the BLOB is neither checked nor set.
    sourceLen -= sourceOffset;
    // A destLen of zero or less on entry means that the BLOB has no size limit, so no offset is
    // taken off it.
    if (destLen > 0)
        destLen -= destOffset;
    TConvertStatus status = csSuccess;
    if (destLen < 1 || sourceLen <= destLen) {
        // Without a limit, or with enough room, the whole rest of the source is written. With
        // destLen 0, destOffset 5 and 10 units of source, destLen becomes 10 here and 15 on
        // return.
        destLen = sourceLen;
    } else {
        status = cut;
        if (!ignore)
            return status;
    }
    // The BLOB is looked up only now, so a refused write leaves its contents and its flag as they
    // were.
    TBlob* blob = BlobOfSlot(dest);
    // This has to come before Clear, because the check depends on whether the BLOB still has
    // contents. Replacing a filled memo therefore also requires the same kind of text.
    if (kind >= 0)
        CheckMemoKind(blob, kind == 1);
    // Must stay ahead of Clear and Write, the two calls that change the contents.
    blob->EnableRollback();
    // A write at offset 0 replaces the whole value, so no tail of a longer old value survives; an
    // empty source leaves the BLOB empty. Any other offset keeps the contents and continues them,
    // as when a value arrives in pieces.
    if (destOffset == 0)
        blob->Clear();
    // Units become bytes here. For UTF-16 with destOffset 3 and destLen 4, 8 bytes are written at
    // byte 6. The source position is computed in 64 bits, so a large offset does not overflow when
    // multiplied.
    if (destLen > 0)
        blob->Write(static_cast<uint32_t>(destOffset) * static_cast<uint32_t>(width),
                    static_cast<uint32_t>(destLen) * static_cast<uint32_t>(width),
                    static_cast<const uint8_t*>(source) + static_cast<int64_t>(sourceOffset) * width);
    destLen += destOffset;
    return status;
}

// The check of a read from a BLOB into a binary: the BLOB's bytes after the offset
// against the room after destOffset (a negative room never cuts).
int32_t BlobReadCount(TBlob* blob, int32_t sourceOffset, int32_t& sourceLen, int32_t& destLen,
                      int32_t destOffset, bool ignore, TConvertStatus& status) {
    // The subtraction is done in 64 bits with a signed result, so an offset past the end of the
    // BLOB gives 0 rather than a huge unsigned number.
    int32_t n = std::max<int64_t>(static_cast<int64_t>(blob->GetSize()) - sourceOffset, 0);
    sourceLen = n;
    destLen -= destOffset;
    status = csSuccess;
    // The unsigned comparison is what makes a negative room unlimited: -1 turns into 4294967295,
    // which no count reaches. With signed types the same -1 would be reported as a cut.
    if (static_cast<uint32_t>(destLen) < static_cast<uint32_t>(n)) {
        status = csBinaryTruncated;
        if (!ignore)
            return -1;
        // The room cannot be negative here, as a negative one never passes the comparison above.
        // The result therefore stays apart from the -1 that tells the callers to stop.
        n = destLen;
    }
    return n;
}

// Returns the number of bytes that Read reports, which the memo readers use to shorten their
// strings. A count of zero or less never reaches the BLOB, so the conversion to unsigned cannot
// make a huge request of it.
uint32_t ReadBlobBytes(TBlob* blob, int32_t position, int32_t count, void* dest) {
    if (count <= 0 || position < 0)
        return 0;
    return blob->Read(static_cast<uint32_t>(position), static_cast<uint32_t>(count), dest);
}

// The memo's units from sourceOffset, at most destLen - destOffset (-1: all).
TConvertStatus MemoCount(int32_t available, int32_t destOffset, int32_t destLen, int32_t& count) {
    // The -1 for "all" is tested on the difference, so destLen -1 with destOffset 0 means no
    // limit. Any other negative room counts as no room at all.
    const int32_t room = destLen - destOffset;
    if (room == -1 || available <= room) {
        // The number available is negative when the source offset lies past the end of the memo;
        // this counts as an empty text and as success.
        count = std::max(available, 0);
        return csSuccess;
    }
    // With 10 units available and a room of 4, the count is 4 and the status reports the cut.
    // There is no ignore flag here: the shortened text is delivered and the caller decides by the
    // status.
    count = std::max(room, 0);
    return csStringTruncated;
}

// The length of the text without an incomplete character at its end.
size_t CompleteUtf8Length(const std::string& s) {
    // Steps back over the continuation bytes (10xxxxxx) at the end, so that start - 1 is the index
    // of the lead byte. The distance is bounded, because a UTF-8 character has at most four bytes.
    size_t start = s.size();
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start;
    // No lead byte was found because the text is empty or consists of continuation bytes alone.
    // There is nothing to cut sensibly, so the length stays.
    if (start == 0)
        return s.size();
    const unsigned char lead = static_cast<unsigned char>(s[start - 1]);
    // The lead byte tells how long its character must be. For the bytes 61 E2 82 the lead is E2 at
    // index 1, which needs 3 bytes while 2 are there, so the length becomes 1. With AC following,
    // all 4 bytes would stay.
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return s.size() - (start - 1) < need ? start - 1 : s.size();
}

} // namespace

// ---- text ---------------------------------------------------------------------------------

TConvertStatus TDataConverters::CopyPAnsiChar(const char* source, int32_t sourceOffset, int32_t& sourceLen,
                                              char* dest, int32_t destOffset, int32_t& destLen, bool ignore) {
    return CopyChars(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignore);
}

// Lengths count UTF-16 units, and no conversion takes place. A cut can therefore separate the two
// halves of a surrogate pair.
TConvertStatus TDataConverters::CopyPWideChar(const char16_t* source, int32_t sourceOffset,
                                              int32_t& sourceLen, char16_t* dest, int32_t destOffset,
                                              int32_t& destLen, bool ignore) {
    return CopyChars(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignore);
}

// Here dest is the address of the slot, not of the text. After a successful call the slot points
// to a new buffer, so pointers taken from it earlier are no longer valid.
TConvertStatus TDataConverters::CopyPAnsiCharByRef(TStringHeap* heap, const char* source,
                                                   int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                   int32_t destOffset, int32_t& destLen, bool ignore) {
    return CopyCharsByRef(heap, source, sourceOffset, sourceLen, dest, destOffset, destLen, ignore);
}

TConvertStatus TDataConverters::CopyPWideCharByRef(TStringHeap* heap, const char16_t* source,
                                                   int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                   int32_t destOffset, int32_t& destLen, bool ignore) {
    return CopyCharsByRef(heap, source, sourceOffset, sourceLen, dest, destOffset, destLen, ignore);
}

std::string TDataConverters::BufToAnsiString(const void* source, int32_t len) {
    return BufToString<char>(source, len);
}

std::u16string TDataConverters::BufToWideString(const void* source, int32_t len) {
    return BufToString<char16_t>(source, len);
}

// The length comes from the caller, not from a terminator or from the capacity of the buffer. A
// slot that holds null gives an empty string whatever the length is.
std::string TDataConverters::BufByRefToAnsiString(const void* bufRef, int32_t len) {
    return BufToString<char>(ReadSlot(bufRef), len);
}

std::u16string TDataConverters::BufByRefToWideString(const void* bufRef, int32_t len) {
    return BufToString<char16_t>(ReadSlot(bufRef), len);
}

// "Ansi" text is UTF-8 throughout these converters. The result can be longer than the input: one
// UTF-16 unit takes up to three bytes, a surrogate pair four.
std::string TDataConverters::Utf16ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u < 0xD800 || u > 0xDFFF) {
            AppendUtf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair into one code point. For D83D DE00 this is 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The index then moves past the second half, which would
            // otherwise be read again as a lone surrogate.
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            // A surrogate without its partner has no valid UTF-8 form, so one question mark takes
            // its place and the conversion goes on.
            out += '?';
        }
    }
    return out;
}

std::u16string TDataConverters::AnsiToUtf16(std::string_view text) {
    return DecodeUtf8(text);
}

// ---- binaries -----------------------------------------------------------------------------

TConvertStatus TDataConverters::CopyToFixedBinaryAt(const void* source, int32_t sourceOffset,
                                                    int32_t& sourceLen, void* dest, int32_t destOffset,
                                                    int32_t& destLen, bool ignore) {
    TConvertStatus status;
    const int32_t count =
        CheckedCount(sourceLen, sourceOffset, destLen, destOffset, ignore, csBinaryTruncated, status);
    if (count < 0)
        return status;
    // A fixed binary carries no length of its own. Nothing is padded either: bytes of dest behind
    // the copied ones keep their old contents, and destLen tells the caller where the data ends.
    CopyBuffer(static_cast<const uint8_t*>(source) + sourceOffset, static_cast<uint8_t*>(dest) + destOffset,
               count);
    destLen = count + destOffset;
    return status;
}

TConvertStatus TDataConverters::CopyToVarBinaryAt(const void* source, int32_t sourceOffset,
                                                  int32_t& sourceLen, void* dest, int32_t destOffset,
                                                  int32_t& destLen, bool ignore) {
    TConvertStatus status;
    const int32_t count =
        CheckedCount(sourceLen, sourceOffset, destLen, destOffset, ignore, csBinaryTruncated, status);
    if (count < 0)
        return status;
    // A variable binary is a 16-bit length followed by the data, and the length also covers the
    // bytes before destOffset. With destOffset 4 and a count of 6 the prefix is 10 and the data
    // goes to dest + 6. The prefix is not part of destLen, so dest needs destLen + 2 bytes.
    WriteValue<uint16_t>(dest, static_cast<uint16_t>(destOffset + count));
    CopyBuffer(static_cast<const uint8_t*>(source) + sourceOffset,
               static_cast<uint8_t*>(dest) + 2 + destOffset, count);
    destLen = count + destOffset;
    return status;
}

TConvertStatus TDataConverters::CopyToFixedBinaryByRefAt(TStringHeap* heap, const void* source,
                                                         int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                         int32_t destOffset, int32_t& destLen, bool ignore) {
    TConvertStatus status;
    const int32_t count =
        CheckedCount(sourceLen, sourceOffset, destLen, destOffset, ignore, csBinaryTruncated, status);
    if (count < 0)
        return status;
    // The offset now determines the size of the new buffer and the start of the data inside it, so
    // a negative one is raised to 0.
    destOffset = std::max(destOffset, 0);
    // With destOffset 4 and a count of 6 this takes 11 bytes and keeps the first 4 of the old
    // buffer. The extra byte means that an empty binary still gets a buffer, and the slot is not
    // left null.
    uint8_t* buffer = ReplaceSlotBuffer(heap, dest, destOffset + count + 1, 0, destOffset);
    CopyBuffer(static_cast<const uint8_t*>(source) + sourceOffset, buffer + destOffset, count);
    destLen = count + destOffset;
    return status;
}

TConvertStatus TDataConverters::CopyToVarBinaryByRefAt(TStringHeap* heap, const void* source,
                                                       int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                       int32_t destOffset, int32_t& destLen, bool ignore) {
    TConvertStatus status;
    const int32_t count =
        CheckedCount(sourceLen, sourceOffset, destLen, destOffset, ignore, csBinaryTruncated, status);
    if (count < 0)
        return status;
    destOffset = std::max(destOffset, 0);
    // The kept range starts at 2, behind the length prefix: the old prefix is not carried over,
    // since the line below writes the new total. The two prefix bytes also keep the size above
    // zero for an empty value.
    uint8_t* buffer = ReplaceSlotBuffer(heap, dest, destOffset + count + 2, 2, destOffset);
    WriteValue<uint16_t>(buffer, static_cast<uint16_t>(destOffset + count));
    CopyBuffer(static_cast<const uint8_t*>(source) + sourceOffset, buffer + 2 + destOffset, count);
    destLen = count + destOffset;
    return status;
}

// Binary data goes in with kind -1, so the text flag of the BLOB plays no part. The write
// otherwise follows the rules of WriteBlob, including destLen of zero or less for "no limit".
TConvertStatus TDataConverters::CopyToBlobAt(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                             void* dest, int32_t destOffset, int32_t& destLen, bool ignore) {
    return WriteBlob(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignore, csBinaryTruncated,
                     -1, 1);
}

// The short forms write from offset 0. Here the lengths are passed by value, so the caller learns
// about a cut from the status but not how many bytes were stored.
TConvertStatus TDataConverters::CopyToFixedBinary(const void* source, int32_t sourceLen, void* dest,
                                                  int32_t destLen, bool ignore) {
    return CopyToFixedBinaryAt(source, 0, sourceLen, dest, 0, destLen, ignore);
}

TConvertStatus TDataConverters::CopyToVarBinary(const void* source, int32_t sourceLen, void* dest,
                                                int32_t destLen, bool ignore) {
    return CopyToVarBinaryAt(source, 0, sourceLen, dest, 0, destLen, ignore);
}

// Unlike the other short forms, this one returns destLen. The buffer is larger than the data by
// its spare byte and a fixed binary has no prefix, so the caller must store the length elsewhere.
TConvertStatus TDataConverters::CopyToFixedBinaryByRef(TStringHeap* heap, const void* source,
                                                       int32_t sourceLen, void* dest, int32_t& destLen,
                                                       bool ignore) {
    return CopyToFixedBinaryByRefAt(heap, source, 0, sourceLen, dest, 0, destLen, ignore);
}

TConvertStatus TDataConverters::CopyToVarBinaryByRef(TStringHeap* heap, const void* source, int32_t sourceLen,
                                                     void* dest, int32_t destLen, bool ignore) {
    return CopyToVarBinaryByRefAt(heap, source, 0, sourceLen, dest, 0, destLen, ignore);
}

// Offset 0 makes this a full replacement of the BLOB's contents.
TConvertStatus TDataConverters::CopyToBlob(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                                           bool ignore) {
    return CopyToBlobAt(source, 0, sourceLen, dest, 0, destLen, ignore);
}

// Reads the raw bytes of a value of known size, so the lengths must match exactly. With ignore the
// common leading bytes are copied, but the status remains csInvalidBinaryValue: for 2 source bytes
// and size 4, the last 2 bytes of dest keep what they held.
TConvertStatus TDataConverters::FixedBinaryToValue(const void* source, int32_t sourceLen, void* dest,
                                                   int32_t size, bool ignore) {
    if (sourceLen == size) {
        CopyBuffer(source, dest, size);
        return csSuccess;
    }
    if (ignore)
        CopyBuffer(source, dest, std::min(sourceLen, size));
    return csInvalidBinaryValue;
}

// The length comes from the 16-bit prefix, and the data starts behind it.
TConvertStatus TDataConverters::VarBinaryToValue(const void* source, void* dest, int32_t size, bool ignore) {
    return FixedBinaryToValue(static_cast<const uint8_t*>(source) + 2, ReadValue<int16_t>(source), dest, size,
                              ignore);
}

// Takes the bytes as characters after dropping the zeros that fill up a fixed column. 41 42 00 00
// with len 4 gives "AB" and len 2. Zeros between other bytes stay.
std::string TDataConverters::FixedBinaryToAnsiStr(const void* source, int32_t& len) {
    const auto* b = static_cast<const uint8_t*>(source);
    while (len > 0 && b[len - 1] == 0)
        --len;
    len = std::max(len, 0);
    return BufToString<char>(source, len);
}

// On entry len counts bytes, on return UTF-16 units. The bytes are copied as they lie in memory,
// in the byte order of the machine.
std::u16string TDataConverters::FixedBinaryToWideStr(const void* source, int32_t& len) {
    const auto* b = static_cast<const uint8_t*>(source);
    if (len <= 0) {
        len = 0;
        return std::u16string();
    }
    int32_t units = len / 2;
    std::u16string s(static_cast<size_t>(units), u'\0');
    std::memcpy(s.data(), b, static_cast<size_t>(units) * 2);
    // For the bytes 41 00 42 with len 3, the result is "AB" and len 2 on a little-endian machine.
    // An odd last byte of zero is taken as filling and dropped, and the units before it are
    // trimmed below.
    if (len % 2 == 1 && b[len - 1] != 0) {
        // An odd last byte becomes a unit of its own with a zero high byte.
        s += static_cast<char16_t>(b[len - 1]);
        len = units + 1;
        return s;
    }
    // Trims whole zero units, not single bytes, so a character such as U+0100, whose low byte is
    // zero, survives at the end.
    while (units > 0 && s[static_cast<size_t>(units) - 1] == 0)
        --units;
    s.resize(static_cast<size_t>(units));
    len = units;
    return s;
}

// The prefix gives the exact length, so trailing zeros belong to the value and stay, unlike in the
// fixed form. A negative prefix is read as an empty value.
std::string TDataConverters::VarBinaryToAnsiStr(const void* source, int32_t& len) {
    len = std::max<int32_t>(ReadValue<int16_t>(source), 0);
    return BufToString<char>(static_cast<const uint8_t*>(source) + 2, len);
}

std::u16string TDataConverters::VarBinaryToWideStr(const void* source, int32_t& len) {
    const int32_t n = std::max<int32_t>(ReadValue<int16_t>(source), 0);
    const auto* b = static_cast<const uint8_t*>(source) + 2;
    // An odd number of bytes is rounded up to a full unit: 3 bytes give 2 units. The string starts
    // out zeroed, so the byte that the copy does not fill is zero.
    std::u16string s(static_cast<size_t>((n + 1) / 2), u'\0');
    std::memcpy(s.data(), b, static_cast<size_t>(n));
    len = static_cast<int32_t>(s.size());
    return s;
}

// ---- BLOBs --------------------------------------------------------------------------------

TConvertStatus TDataConverters::AnsiStrToMemo(const std::string& text, int32_t sourceOffset,
                                              int32_t& sourceLen, void* dest, int32_t destOffset,
                                              int32_t& destLen, bool ignore) {
    // The length passed in is ignored: the whole string is the source, and WriteBlob takes the
    // offset off it. Kind 0 makes the BLOB an 8-bit memo or requires it to be one.
    sourceLen = static_cast<int32_t>(text.size());
    return WriteBlob(text.data(), sourceOffset, sourceLen, dest, destOffset, destLen, ignore,
                     csStringTruncated, 0, 1);
}

TConvertStatus TDataConverters::WideStrToMemo(const std::u16string& text, int32_t sourceOffset,
                                              int32_t& sourceLen, void* dest, int32_t destOffset,
                                              int32_t& destLen, bool ignore, bool makeUnicode) {
    // Lengths and offsets count UTF-16 units, and WriteBlob doubles them into bytes. Without
    // makeUnicode the text still goes in as UTF-16, but the flag of the BLOB is neither set nor
    // checked.
    sourceLen = static_cast<int32_t>(text.size());
    return WriteBlob(text.data(), sourceOffset, sourceLen, dest, destOffset, destLen, ignore,
                     csStringTruncated, makeUnicode ? 1 : -1, 2);
}

// Gives callers outside this file the same lookup with the same assertion, so a null result need
// not be expected.
TBlob* TDataConverters::SlotBlob(const void* slot) {
    return BlobOfSlot(slot);
}

TConvertStatus TDataConverters::BlobToValue(const void* source, void* dest, int32_t size, bool ignore) {
    TBlob* blob = BlobOfSlot(source);
    int64_t n = blob->GetSize();
    // An empty BLOB reads as a value of zero bytes and is a success, not a size mismatch. Only
    // this branch accepts a null dest.
    if (n == 0) {
        if (dest != nullptr)
            FillBuffer(dest, size, 0);
        return csSuccess;
    }
    TConvertStatus status = csSuccess;
    // Any other size must match exactly. With ignore the shorter of the two lengths is read, and
    // the status still reports the mismatch.
    if (n != size) {
        status = csInvalidBlobValue;
        if (!ignore)
            return status;
        n = std::min<int64_t>(n, size);
    }
    ReadBlobBytes(blob, 0, static_cast<int32_t>(n), dest);
    return status;
}

TConvertStatus TDataConverters::BlobToFixedBinary(const void* source, int32_t sourceOffset,
                                                  int32_t& sourceLen, void* dest, int32_t destOffset,
                                                  int32_t& destLen, bool ignore) {
    TBlob* blob = BlobOfSlot(source);
    TConvertStatus status;
    const int32_t n = BlobReadCount(blob, sourceOffset, sourceLen, destLen, destOffset, ignore, status);
    if (n < 0)
        return status;
    // A room limited by BlobReadCount ends exactly at the destLen the caller passed in: with
    // destLen 8 and destOffset 3, at most 5 bytes are read to dest + 3.
    ReadBlobBytes(blob, sourceOffset, n, static_cast<uint8_t*>(dest) + destOffset);
    destLen = n + destOffset;
    return status;
}

TConvertStatus TDataConverters::BlobToVarBinary(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                                void* dest, int32_t destOffset, int32_t& destLen,
                                                bool ignore) {
    TBlob* blob = BlobOfSlot(source);
    TConvertStatus status;
    const int32_t n = BlobReadCount(blob, sourceOffset, sourceLen, destLen, destOffset, ignore, status);
    if (n < 0)
        return status;
    // The prefix counts the bytes before destOffset as well, so a value read in pieces has its
    // full length after the last piece.
    WriteValue<uint16_t>(dest, static_cast<uint16_t>(destOffset + n));
    ReadBlobBytes(blob, sourceOffset, n, static_cast<uint8_t*>(dest) + 2 + destOffset);
    destLen = n + destOffset;
    return status;
}

TConvertStatus TDataConverters::BlobToFixedBinaryByRef(TStringHeap* heap, const void* source,
                                                       int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                       int32_t destOffset, int32_t& destLen, bool ignore) {
    // The source slot must belong to a BLOB, while dest is a slot for a heap buffer. Nothing is
    // allocated and the old buffer stays in place when the read is refused.
    TBlob* blob = BlobOfSlot(source);
    TConvertStatus status;
    const int32_t n = BlobReadCount(blob, sourceOffset, sourceLen, destLen, destOffset, ignore, status);
    if (n < 0)
        return status;
    destOffset = std::max(destOffset, 0);
    // One spare byte keeps the buffer from being empty, which the heap does not hand out.
    uint8_t* buffer = ReplaceSlotBuffer(heap, dest, destOffset + n + 1, 0, destOffset);
    ReadBlobBytes(blob, sourceOffset, n, buffer + destOffset);
    destLen = n + destOffset;
    return status;
}

TConvertStatus TDataConverters::BlobToVarBinaryByRef(TStringHeap* heap, const void* source,
                                                     int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                                     int32_t destOffset, int32_t& destLen, bool ignore) {
    TBlob* blob = BlobOfSlot(source);
    TConvertStatus status;
    const int32_t n = BlobReadCount(blob, sourceOffset, sourceLen, destLen, destOffset, ignore, status);
    if (n < 0)
        return status;
    destOffset = std::max(destOffset, 0);
    // The two additional bytes are the length prefix. It is skipped when the old data is kept and
    // written anew on the next line.
    uint8_t* buffer = ReplaceSlotBuffer(heap, dest, destOffset + n + 2, 2, destOffset);
    WriteValue<uint16_t>(buffer, static_cast<uint16_t>(destOffset + n));
    ReadBlobBytes(blob, sourceOffset, n, buffer + 2 + destOffset);
    destLen = n + destOffset;
    return status;
}

TConvertStatus TDataConverters::MemoToAnsiStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                              int32_t destOffset, int32_t destLen, std::string& result) {
    TBlob* blob = BlobOfSlot(source);
    Assert(!blob->IsUnicode(), SMemoKind);
    // Reports all bytes behind the offset, not just those delivered, so the caller can see how
    // much a cut left out. It is negative for an offset past the end, which MemoCount turns into
    // an empty text.
    sourceLen = static_cast<int32_t>(static_cast<int64_t>(blob->GetSize()) - sourceOffset);
    int32_t count;
    const TConvertStatus status = MemoCount(sourceLen, destOffset, destLen, count);
    result.assign(static_cast<size_t>(count), '\0');
    // The string is shortened to what the BLOB really delivered, so no filling zeros remain at its
    // end.
    result.resize(ReadBlobBytes(blob, sourceOffset, count, result.data()));
    // The result already starts at the requested place. The offset is set to 0 so that a caller
    // who passes it on to a copy routine does not skip the same characters twice.
    sourceOffset = 0;
    return status;
}

TConvertStatus TDataConverters::MemoToWideStr(const void* source, int32_t& sourceOffset, int32_t& sourceLen,
                                              int32_t destOffset, int32_t destLen, std::u16string& result,
                                              bool) {
    // Three bytes of UTF-8 at most per UTF-16 unit.
    const int64_t room = static_cast<int64_t>(destLen) - destOffset;
    // The limit is turned from units into bytes: a room of 10 reads up to 30 bytes. -1 is passed
    // on unchanged, since tripled it would no longer mean "all", and the upper bound keeps the
    // product within 32 bits.
    const int32_t byteLimit = room == -1 ? -1 : static_cast<int32_t>(std::min<int64_t>(3 * room, 2147483647));
    std::string text;
    // The source offset counts bytes of UTF-8 here, not characters. destOffset is passed as 0
    // because it is already part of the byte limit.
    const TConvertStatus status = MemoToAnsiStr(source, sourceOffset, sourceLen, 0, byteLimit, text);
    // A cut inside a character leaves the character out.
    if (status != csSuccess)
        text.resize(CompleteUtf8Length(text));
    // The byte limit is an upper bound only: 30 bytes of plain ASCII become 30 units although the
    // room was 10. sourceLen therefore reports the real number of units, for the caller to hold
    // against the room.
    result = AnsiToUtf16(text);
    sourceLen = static_cast<int32_t>(result.size());
    sourceOffset = 0;
    return status;
}

TConvertStatus TDataConverters::WideMemoToWideStr(const void* source, int32_t& sourceOffset,
                                                  int32_t& sourceLen, int32_t destOffset, int32_t destLen,
                                                  std::u16string& result, bool requireUnicode) {
    TBlob* blob = BlobOfSlot(source);
    // A caller may waive the flag and read UTF-16 from a BLOB that is not marked as such, as
    // WideStrToMemo leaves it without makeUnicode.
    if (requireUnicode)
        Assert(blob->IsUnicode(), SMemoKind);
    // Offsets and lengths are in UTF-16 units. Halving the size first leaves out an odd last byte,
    // which cannot form a unit.
    sourceLen = static_cast<int32_t>(static_cast<int64_t>(blob->GetSize() / 2) - sourceOffset);
    int32_t count;
    const TConvertStatus status = MemoCount(sourceLen, destOffset, destLen, count);
    result.assign(static_cast<size_t>(count), u'\0');
    const uint32_t read = ReadBlobBytes(blob, sourceOffset * 2, count * 2, result.data());
    // Read returns bytes, so its result is halved before it becomes the length of the string.
    result.resize(read / 2);
    sourceOffset = 0;
    return status;
}

TConvertStatus TDataConverters::WideMemoToAnsiStr(const void* source, int32_t& sourceOffset,
                                                  int32_t& sourceLen, int32_t destOffset, int32_t destLen,
                                                  std::string& result, bool requireUnicode) {
    std::u16string wide;
    const TConvertStatus status =
        WideMemoToWideStr(source, sourceOffset, sourceLen, destOffset, destLen, wide, requireUnicode);
    result = Utf16ToAnsi(wide);
    // The limit was applied in UTF-16 units, but this length counts bytes of UTF-8 and may be
    // larger: a text of one "é" has 1 unit and 2 bytes.
    sourceLen = static_cast<int32_t>(result.size());
    sourceOffset = 0;
    return status;
}

// ---- Variants -------------------------------------------------------------------------------

TConvertStatus TDataConverters::GetVariantBuffer(const Variant& value, const void*& buffer, int32_t& size) {
    // The caller gets the address of one of these constants, so they must be static; locals would
    // be gone when it reads them.
    static constexpr uint8_t CFalse = 0x00, CTrue = 0xFF;
    // The results are set first, so an empty or null Variant and a refused type both return a null
    // buffer with size 0. The status tells them apart.
    buffer = nullptr;
    size = 0;
    const TVarType type = value.VType();
    // varArray is a flag combined with the element type, so arrays must be sorted out before the
    // switch, whose cases match plain types.
    if (type & varArray) {
        const TVarArray* array = value.ArrayPtr();
        // Elements that are Variants have no bytes of their own to hand out.
        if (array == nullptr || array->HoldsVariants() || (type & varByRef))
            return csInvalidDataMapping;
        // The buffer is not a copy. It belongs to the array in the Variant and may be used only
        // while that Variant lives unchanged; the same holds for the strings below.
        buffer = array->Data();
        size = array->Bound(0).ElementCount;
        return csSuccess;
    }
    switch (type) {
    case varEmpty:
    case varNull:
        return csSuccess;
    // The number types set just their size and leave the switch; the common end fetches the
    // address of their raw bytes.
    case varShortInt:
    case varByte:
        size = 1;
        break;
    case varSmallint:
    case varWord:
        size = 2;
        break;
    case varInteger:
    case varLongWord:
    case varSingle:
        size = 4;
        break;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
        size = 8;
        break;
    case varBoolean:
        buffer = value.RawBool() ? &CTrue : &CFalse;
        size = 1;
        return csSuccess;
    case varString: {
        const std::string* s = value.AnsiPtr();
        buffer = s->c_str();
        // The size includes the terminating zero: "AB" gives 3 here and 6 in the UTF-16 branch
        // below.
        size = static_cast<int32_t>(s->size()) + 1;
        return csSuccess;
    }
    case varOleStr:
    case varUString: {
        // Both are UTF-16 text here: the Variant keeps one representation for them.
        const std::u16string* s = value.WidePtr();
        buffer = s->c_str();
        size = (static_cast<int32_t>(s->size()) + 1) * 2;
        return csSuccess;
    }
    default:
        return csInvalidDataMapping;
    }
    buffer = value.RawData();
    return csSuccess;
}

// ---- plain copy converters ------------------------------------------------------------------

TConvertStatus TDataConverters::CopyInt64(TConvertInfo& ci) {
    // The plain converters move a fixed number of raw bytes without looking at them, so one
    // routine serves every type of that width. They check no value and always succeed.
    CopyBuffer(ci.Source, ci.Dest, 8);
    return csSuccess;
}

TConvertStatus TDataConverters::CopyPointer(TConvertInfo& ci) {
    // Copies the handle, not the object behind it. Afterwards both places refer to the same
    // object.
    CopyBuffer(ci.Source, ci.Dest, sizeof(TObjectHandle));
    return csSuccess;
}

TConvertStatus TDataConverters::CopyByte(TConvertInfo& ci) {
    CopyBuffer(ci.Source, ci.Dest, 1);
    return csSuccess;
}

TConvertStatus TDataConverters::CopyWord(TConvertInfo& ci) {
    CopyBuffer(ci.Source, ci.Dest, 2);
    return csSuccess;
}

TConvertStatus TDataConverters::CopyLongWord(TConvertInfo& ci) {
    CopyBuffer(ci.Source, ci.Dest, 4);
    return csSuccess;
}

} // namespace tessaly
