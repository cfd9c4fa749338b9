// The converters whose source is bytes: a BLOB (taken whole into fixed-size values,
// piecewise into binaries, as an array into a Variant) and the four binary kinds. A
// fixed-size target takes the bytes as its stored form and they must be exactly its
// size; dates, times and timestamps are checked before anything is written, so a
// value that is no date never reaches the target without the flag.

#include <string>

#include "dataset/MemDataBlob.h"
#include "datatypes/QvConverterRules.h"

namespace tessaly {

namespace {

using namespace ConverterRules;

// How the source bytes are laid out, on two independent axes: whether ci.Source is the data itself
// or a slot that names a buffer, and whether a length stands before the bytes. The kind is a
// template argument, so each converter has its layout fixed at compile time and nothing is looked
// up per value.
enum TBinarySource { bsFixed, bsVar, bsFixedByRef, bsVarByRef };

// True for the two kinds that carry their own length. Being constexpr it can steer the if
// constexpr in BinaryBytes as well as the plain choice of text function in BinaryToText.
constexpr bool HasLengthPrefix(TBinarySource k) {
    return k == bsVar || k == bsVarByRef;
}

// Where the stored form starts: the value itself, or the buffer a slot names (none
// for an empty slot).
template <TBinarySource K> const uint8_t* BinaryBase(const TConvertInfo& ci) {
    // Only the by-reference kinds go through ReadSlot; for the other two ci.Source is already the
    // address of the stored form. Callers have to allow for a null result, which is how an empty
    // slot shows itself.
    if constexpr (K == bsFixedByRef || K == bsVarByRef)
        return static_cast<const uint8_t*>(ReadSlot(ci.Source));
    else
        return static_cast<const uint8_t*>(ci.Source);
}

// The bytes and their count: SourceLen for the fixed kinds, the 16-bit length in front
// of them for the others; an empty slot holds no bytes.
template <TBinarySource K> const uint8_t* BinaryBytes(const TConvertInfo& ci, int32_t& count) {
    const uint8_t* base = BinaryBase<K>(ci);
    // This test has to come before the prefix is read, since an empty slot leaves no address to
    // read it from. The caller then gets a null pointer together with a count of 0, and must not
    // do arithmetic on the pointer.
    if (base == nullptr) {
        count = 0;
        return base;
    }
    if constexpr (HasLengthPrefix(K)) {
        // The count comes from the value and ci.SourceLen is not consulted. With a prefix of 3 the
        // caller gets count 3 and a pointer two bytes past the base, at the first content byte.
        count = DC::ReadValue<int16_t>(base);
        return base + 2;
    } else {
        // Fixed values carry no length of their own, so the caller must have set SourceLen, also
        // when the bytes are reached through a slot.
        count = ci.SourceLen;
        return base;
    }
}

// Readers of a fixed-size value: `size` bytes into `value` and csSuccess, or the size
// mismatch (with the flag the bytes there are go over the start of `value`).
struct TBlobReader {
    // Has the same signature as TBinaryReader::Read, which lets every To... template below take
    // either one as its R. Only ci.Source and the flag are used: SourceOffset and SourceLen play
    // no part when a BLOB becomes a fixed-size value.
    static TConvertStatus Read(const TConvertInfo& ci, void* value, int32_t size) {
        return DC::BlobToValue(ci.Source, value, size, ci.IgnoreConvertErrors);
    }
};

// The counterpart of TBlobReader for the four binary kinds. K settles how the bytes are found, and
// after that all kinds share the same size rule in FixedBinaryToValue.
template <TBinarySource K> struct TBinaryReader {
    static TConvertStatus Read(const TConvertInfo& ci, void* value, int32_t size) {
        // The count is kept in a local, so ci.SourceLen stays as the caller set it. BinaryToBinary
        // and BinaryToGuid, in contrast, write it back.
        int32_t count;
        const uint8_t* bytes = BinaryBytes<K>(ci, count);
        return DC::FixedBinaryToValue(bytes, count, value, size, ci.IgnoreConvertErrors);
    }
};

// For targets whose content is not examined: the bytes go directly into ci.Dest with no work value
// between. Size is the width of the stored form and says nothing about its type, so Int32, UInt32
// and Single all use Size 4 with the same reader. A wrong Size in the converter table would make
// the reader accept and write the wrong number of bytes.
template <class R, int32_t Size> TConvertStatus ToValue(TConvertInfo& ci) {
    return R::Read(ci, ci.Dest, Size);
}

template <class R> TConvertStatus ToBoolean(TConvertInfo& ci) {
    // Starting at zero matters when the flag lets a short source through: the byte it does not
    // supply counts as zero, and an empty source gives false.
    int16_t value = 0;
    const TConvertStatus status = R::Read(ci, &value, 2);
    // The source may hold any non-zero pattern for true, but the value handed on is just -1 or 0,
    // so 1 and 256 both become -1. A size mismatch is not returned early here; its status goes to
    // StoreChecked along with the value.
    return StoreChecked(ci, status, value != 0 ? int16_t(-1) : int16_t(0));
}

// A day number or time below 0 is csInvalidDateTimeValue, 1899-12-30 or midnight with
// the flag. The work value starts as the target, whose bytes a short source keeps.
template <class R, int32_t Substitute> TConvertStatus ToDayOrTime(TConvertInfo& ci) {
    // The target is read before it is written, so its four bytes must be readable on entry even if
    // the conversion then fails. ToRecord differs here and starts from zeros.
    int32_t value = DC::ReadValue<int32_t>(ci.Dest);
    TConvertStatus status = R::Read(ci, &value, 4);
    // Without the flag a size mismatch ends here with the target untouched. With it the work goes
    // on, because the partly overwritten value still has to pass the sign test below.
    if (status != csSuccess && !ci.IgnoreConvertErrors)
        return status;
    // Four bytes of FF read as -1, so the status becomes csInvalidDateTimeValue and the value
    // DateDelta for a date or 0 for a time. This status replaces an earlier size mismatch; if the
    // value is not negative, the mismatch is what remains and is passed on.
    if (value < 0) {
        status = csInvalidDateTimeValue;
        value = Substitute;
    }
    return StoreChecked(ci, status, value);
}

// Substitute is DateDelta rather than 0 because a stored date is a day number, and DateDelta is
// the one that stands for 1899-12-30.
template <class R> TConvertStatus ToDate(TConvertInfo& ci) {
    return ToDayOrTime<R, DateDelta>(ci);
}

template <class R> TConvertStatus ToTime(TConvertInfo& ci) {
    return ToDayOrTime<R, 0>(ci);
}

// A count of milliseconds that is no date-time gives 1899-12-30 00:00 with the flag,
// as a size mismatch does.
template <class R> TConvertStatus ToDateTime(TConvertInfo& ci) {
    double value = DC::ReadValue<double>(ci.Dest);
    TConvertStatus status = R::Read(ci, &value, 8);
    // The content is checked only after a read of exactly 8 bytes, as a partly filled double would
    // say nothing useful. The conversion is run for its status; ts itself is dropped.
    if (status == csSuccess) {
        TTimeStamp ts;
        status = DC::DateTimeMSecsToTimeStamp(&value, ts);
    }
    // Unlike ToDayOrTime, a size mismatch also discards what was read, so a double mixed from
    // source and target bytes is not passed on. The cast stands before the multiplication to have
    // the product computed in floating point and not as an integer; the result is a day number
    // turned into milliseconds.
    if (status != csSuccess)
        value = static_cast<double>(DateDelta) * MSecsPerDay;
    return StoreChecked(ci, status, value);
}

// The fields a short source does not reach are zero.
template <class R, class TRecord, TConvertStatus (*Validate)(TRecord&)>
TConvertStatus ToRecord(TConvertInfo& ci) {
    TRecord value{};
    // The size asked for is that of the record in memory, so the source must hold the record's
    // exact layout, any padding included.
    const TConvertStatus read = R::Read(ci, &value, static_cast<int32_t>(sizeof value));
    // A mismatch without the flag leaves before Validate runs, so the caller sees the size error
    // and not a complaint about fields that were never filled.
    if (read != csSuccess && !ci.IgnoreConvertErrors)
        return read;
    const TConvertStatus checked = StoreChecked(ci, Validate(value), value);
    // The size mismatch wins over the validation result, the reverse of ToDayOrTime. A short
    // source under the flag whose fields also fail Validate is stored according to the validation
    // status, yet the caller is told of the mismatch.
    return read != csSuccess ? read : checked;
}

// The validator is a template argument and must match the record type: it takes that record by
// reference and returns a status. ToSQLTimeStampOffset differs only in this pair.
template <class R> TConvertStatus ToSQLTimeStamp(TConvertInfo& ci) {
    return ToRecord<R, TSQLTimeStamp, &DC::ValidateSQLTimeStamp>(ci);
}

template <class R> TConvertStatus ToSQLTimeStampOffset(TConvertInfo& ci) {
    return ToRecord<R, TSQLTimeStampOffset, &DC::ValidateSQLTimeStampOffset>(ci);
}

// The bytes as characters: one byte each for 8-bit text, pairs (low byte first) for
// UTF-16; the fixed kinds drop trailing zeros, the length-prefixed ones keep them.
template <TBinarySource K, TTextTarget T> TConvertStatus BinaryToText(TConvertInfo& ci) {
    // Takes the base and not the result of BinaryBytes, because the VarBinaryTo... functions are
    // given the stored form with its length prefix still in front. Passing the pointer behind the
    // prefix would make content bytes stand where the prefix belongs.
    const uint8_t* base = BinaryBase<K>(ci);
    int32_t len = base == nullptr ? 0 : ci.SourceLen;
    if constexpr (T == ttString || T == ttStringByRef) {
        // Stays empty for an empty slot, so that source converts to an empty string of length 0
        // and no conversion function sees the null base.
        std::string text;
        if (base != nullptr)
            text =
                HasLengthPrefix(K) ? DC::VarBinaryToAnsiStr(base, len) : DC::FixedBinaryToAnsiStr(base, len);
        // From here SourceLen counts characters of the text and no longer source bytes, and it
        // must be set before the copy that uses it. The bytes 41 42 00 00 give "AB" and length 2
        // from a fixed kind, but length 4 as the content of a length-prefixed one.
        ci.SourceLen = static_cast<int32_t>(text.size());
        // Both copies read from the local text, so they must be finished when this function
        // returns. The by-reference form also needs ci.StringHeap.
        if constexpr (T == ttString)
            return DC::CopyPAnsiChar(text.c_str(), ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest),
                                     ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        else
            return DC::CopyPAnsiCharByRef(ci.StringHeap, text.c_str(), ci.SourceOffset, ci.SourceLen, ci.Dest,
                                          ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    } else {
        std::u16string text;
        if (base != nullptr)
            text =
                HasLengthPrefix(K) ? DC::VarBinaryToWideStr(base, len) : DC::FixedBinaryToWideStr(base, len);
        // The length is in UTF-16 units, half the number of bytes used: 41 00 42 00 becomes "AB"
        // with SourceLen 2.
        ci.SourceLen = static_cast<int32_t>(text.size());
        if constexpr (T == ttWideString)
            return DC::CopyPWideChar(text.c_str(), ci.SourceOffset, ci.SourceLen,
                                     static_cast<char16_t*>(ci.Dest), ci.DestOffset, ci.DestLen,
                                     ci.IgnoreConvertErrors);
        else
            return DC::CopyPWideCharByRef(ci.StringHeap, text.c_str(), ci.SourceOffset, ci.SourceLen, ci.Dest,
                                          ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    }
}

// Serves all four binary targets and the BLOB; B tells CopyBytesAt how to store the result.
template <TBinarySource K, TBinaryTarget B> TConvertStatus BinaryToBinary(TConvertInfo& ci) {
    // CopyBytesAt gets no separate count, so the length has to travel in ci.SourceLen. For the
    // fixed kinds this assigns the field to itself, for the others it puts in the prefix, and for
    // an empty slot it sets 0 beside a null pointer.
    const uint8_t* bytes = BinaryBytes<K>(ci, ci.SourceLen);
    return CopyBytesAt<B>(ci, bytes);
}

template <TBinarySource K> TConvertStatus BinaryToVariant(TConvertInfo& ci) {
    int32_t count;
    const uint8_t* bytes = BinaryBytes<K>(ci, count);
    // An offset outside the content gives an empty array, not an error. With 5 bytes, offset 2
    // stores 3 bytes and offset 5 stores none. An empty slot always ends up here as well, its
    // count being 0, so the addition below is never done on a null pointer.
    if (ci.SourceOffset < 0 || ci.SourceOffset >= count)
        return StoreByteArray(ci, bytes, 0);
    return StoreByteArray(ci, bytes + ci.SourceOffset, count - ci.SourceOffset);
}

// Hands over the whole content: SourceOffset is not taken into account. ci.SourceLen is updated
// first, since a length-prefixed source has its real length in the prefix.
template <TBinarySource K> TConvertStatus BinaryToGuid(TConvertInfo& ci) {
    const uint8_t* bytes = BinaryBytes<K>(ci, ci.SourceLen);
    return DC::BytesToGuid(bytes, ci.SourceLen, ci.Dest, ci.DestLen, ci.IgnoreConvertErrors);
}

} // namespace

// ---- BLOB into binaries and a Variant

TConvertStatus TDataConverters::BlobToFixedBinary(TConvertInfo& ci) {
    // Not a recursion: the separate arguments select the overload that does the piecewise copy,
    // and this one only unpacks ci. The three functions after it work the same way, and the
    // by-reference ones pass the heap in front.
    return BlobToFixedBinary(ci.Source, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                             ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::BlobToVarBinary(TConvertInfo& ci) {
    return BlobToVarBinary(ci.Source, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                           ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::BlobToFixedBinaryByRef(TConvertInfo& ci) {
    return BlobToFixedBinaryByRef(ci.StringHeap, ci.Source, ci.SourceOffset, ci.SourceLen, ci.Dest,
                                  ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
}

TConvertStatus TDataConverters::BlobToVarBinaryByRef(TConvertInfo& ci) {
    return BlobToVarBinaryByRef(ci.StringHeap, ci.Source, ci.SourceOffset, ci.SourceLen, ci.Dest,
                                ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
}

// The content from SourceOffset on, read straight into the array's storage.
TConvertStatus TDataConverters::BlobToVariant(TConvertInfo& ci) {
    TBlob* blob = SlotBlob(ci.Source);
    // The size is widened to a signed 64-bit value before the subtraction, so an offset past the
    // end gives a negative rest and does not wrap round: size 10 and offset 12 leave -2.
    const int64_t rest = static_cast<int64_t>(blob->GetSize()) - ci.SourceOffset;
    // The offset needs its own test, because a negative one makes rest larger than the content:
    // size 10 and offset -5 would give 15.
    const int32_t count = ci.SourceOffset < 0 || rest <= 0 ? 0 : static_cast<int32_t>(rest);
    // The upper bound is inclusive, so 4 bytes need the bounds 0 and 3. A count of 0 gives 0 and
    // -1, an array without elements.
    Variant value = VarArrayCreate({0, count - 1}, varByte);
    // With nothing to read, the array is neither locked nor the BLOB asked for data.
    if (count > 0) {
        // The lock yields the address of the array's own storage, which spares a second buffer.
        // The address is valid only until the unlock, which has to come before the array is passed
        // on.
        void* data = VarArrayLock(value);
        blob->Read(static_cast<uint32_t>(ci.SourceOffset), static_cast<uint32_t>(count), data);
        VarArrayUnlock(value);
    }
    // Reports the bytes delivered from the offset on, which is less than the BLOB's size when the
    // offset is above 0.
    ci.SourceLen = count;
    return StoreVariant(ci, std::move(value));
}

// clang-format off
TESSALY_CONVERTER(BlobToInt8, ToValue<TBlobReader, 1>)
TESSALY_CONVERTER(BlobToUInt8, ToValue<TBlobReader, 1>)
TESSALY_CONVERTER(BlobToInt16, ToValue<TBlobReader, 2>)
TESSALY_CONVERTER(BlobToUInt16, ToValue<TBlobReader, 2>)
TESSALY_CONVERTER(BlobToInt32, ToValue<TBlobReader, 4>)
TESSALY_CONVERTER(BlobToUInt32, ToValue<TBlobReader, 4>)
TESSALY_CONVERTER(BlobToInt64, ToValue<TBlobReader, 8>)
TESSALY_CONVERTER(BlobToUInt64, ToValue<TBlobReader, 8>)
TESSALY_CONVERTER(BlobToSingle, ToValue<TBlobReader, 4>)
TESSALY_CONVERTER(BlobToDouble, ToValue<TBlobReader, 8>)
TESSALY_CONVERTER(BlobToExtended, ToValue<TBlobReader, 8>)
TESSALY_CONVERTER(BlobToDecimalCurrency, ToValue<TBlobReader, 8>)
TESSALY_CONVERTER(BlobToDecimalBCD, ToValue<TBlobReader, sizeof(TBcd)>)
TESSALY_CONVERTER(BlobToBoolean, ToBoolean<TBlobReader>)
TESSALY_CONVERTER(BlobToDate, ToDate<TBlobReader>)
TESSALY_CONVERTER(BlobToTime, ToTime<TBlobReader>)
TESSALY_CONVERTER(BlobToDateTime, ToDateTime<TBlobReader>)
TESSALY_CONVERTER(BlobToSQLTimeStamp, ToSQLTimeStamp<TBlobReader>)
TESSALY_CONVERTER(BlobToSQLTimeStampOffset, ToSQLTimeStampOffset<TBlobReader>)
TESSALY_CONVERTER(FixedBinaryToInt8, ToValue<TBinaryReader<bsFixed>, 1>)
TESSALY_CONVERTER(FixedBinaryToUInt8, ToValue<TBinaryReader<bsFixed>, 1>)
TESSALY_CONVERTER(FixedBinaryToInt16, ToValue<TBinaryReader<bsFixed>, 2>)
TESSALY_CONVERTER(FixedBinaryToUInt16, ToValue<TBinaryReader<bsFixed>, 2>)
TESSALY_CONVERTER(FixedBinaryToInt32, ToValue<TBinaryReader<bsFixed>, 4>)
TESSALY_CONVERTER(FixedBinaryToUInt32, ToValue<TBinaryReader<bsFixed>, 4>)
TESSALY_CONVERTER(FixedBinaryToInt64, ToValue<TBinaryReader<bsFixed>, 8>)
TESSALY_CONVERTER(FixedBinaryToUInt64, ToValue<TBinaryReader<bsFixed>, 8>)
TESSALY_CONVERTER(FixedBinaryToSingle, ToValue<TBinaryReader<bsFixed>, 4>)
TESSALY_CONVERTER(FixedBinaryToDouble, ToValue<TBinaryReader<bsFixed>, 8>)
TESSALY_CONVERTER(FixedBinaryToExtended, ToValue<TBinaryReader<bsFixed>, 8>)
TESSALY_CONVERTER(FixedBinaryToDecimalCurrency, ToValue<TBinaryReader<bsFixed>, 8>)
TESSALY_CONVERTER(FixedBinaryToDecimalBCD, ToValue<TBinaryReader<bsFixed>, sizeof(TBcd)>)
TESSALY_CONVERTER(FixedBinaryToBoolean, ToBoolean<TBinaryReader<bsFixed>>)
TESSALY_CONVERTER(FixedBinaryToDate, ToDate<TBinaryReader<bsFixed>>)
TESSALY_CONVERTER(FixedBinaryToTime, ToTime<TBinaryReader<bsFixed>>)
TESSALY_CONVERTER(FixedBinaryToDateTime, ToDateTime<TBinaryReader<bsFixed>>)
TESSALY_CONVERTER(FixedBinaryToSQLTimeStamp, ToSQLTimeStamp<TBinaryReader<bsFixed>>)
TESSALY_CONVERTER(FixedBinaryToSQLTimeStampOffset, ToSQLTimeStampOffset<TBinaryReader<bsFixed>>)
TESSALY_CONVERTER(FixedBinaryToString, BinaryToText<bsFixed, ttString>)
TESSALY_CONVERTER(FixedBinaryToStringByRef, BinaryToText<bsFixed, ttStringByRef>)
TESSALY_CONVERTER(FixedBinaryToWideString, BinaryToText<bsFixed, ttWideString>)
TESSALY_CONVERTER(FixedBinaryToWideStringByRef, BinaryToText<bsFixed, ttWideStringByRef>)
TESSALY_CONVERTER(FixedBinaryToFixedBinary, BinaryToBinary<bsFixed, btFixed>)
TESSALY_CONVERTER(FixedBinaryToVarBinary, BinaryToBinary<bsFixed, btVar>)
TESSALY_CONVERTER(FixedBinaryToFixedBinaryByRef, BinaryToBinary<bsFixed, btFixedByRef>)
TESSALY_CONVERTER(FixedBinaryToVarBinaryByRef, BinaryToBinary<bsFixed, btVarByRef>)
TESSALY_CONVERTER(FixedBinaryToVariant, BinaryToVariant<bsFixed>)
TESSALY_CONVERTER(FixedBinaryToBlob, BinaryToBinary<bsFixed, btBlob>)
TESSALY_CONVERTER(FixedBinaryToGuid, BinaryToGuid<bsFixed>)
TESSALY_CONVERTER(VarBinaryToInt8, ToValue<TBinaryReader<bsVar>, 1>)
TESSALY_CONVERTER(VarBinaryToUInt8, ToValue<TBinaryReader<bsVar>, 1>)
TESSALY_CONVERTER(VarBinaryToInt16, ToValue<TBinaryReader<bsVar>, 2>)
TESSALY_CONVERTER(VarBinaryToUInt16, ToValue<TBinaryReader<bsVar>, 2>)
TESSALY_CONVERTER(VarBinaryToInt32, ToValue<TBinaryReader<bsVar>, 4>)
TESSALY_CONVERTER(VarBinaryToUInt32, ToValue<TBinaryReader<bsVar>, 4>)
TESSALY_CONVERTER(VarBinaryToInt64, ToValue<TBinaryReader<bsVar>, 8>)
TESSALY_CONVERTER(VarBinaryToUInt64, ToValue<TBinaryReader<bsVar>, 8>)
TESSALY_CONVERTER(VarBinaryToSingle, ToValue<TBinaryReader<bsVar>, 4>)
TESSALY_CONVERTER(VarBinaryToDouble, ToValue<TBinaryReader<bsVar>, 8>)
TESSALY_CONVERTER(VarBinaryToExtended, ToValue<TBinaryReader<bsVar>, 8>)
TESSALY_CONVERTER(VarBinaryToDecimalCurrency, ToValue<TBinaryReader<bsVar>, 8>)
TESSALY_CONVERTER(VarBinaryToDecimalBCD, ToValue<TBinaryReader<bsVar>, sizeof(TBcd)>)
TESSALY_CONVERTER(VarBinaryToBoolean, ToBoolean<TBinaryReader<bsVar>>)
TESSALY_CONVERTER(VarBinaryToDate, ToDate<TBinaryReader<bsVar>>)
TESSALY_CONVERTER(VarBinaryToTime, ToTime<TBinaryReader<bsVar>>)
TESSALY_CONVERTER(VarBinaryToDateTime, ToDateTime<TBinaryReader<bsVar>>)
TESSALY_CONVERTER(VarBinaryToSQLTimeStamp, ToSQLTimeStamp<TBinaryReader<bsVar>>)
TESSALY_CONVERTER(VarBinaryToSQLTimeStampOffset, ToSQLTimeStampOffset<TBinaryReader<bsVar>>)
TESSALY_CONVERTER(VarBinaryToString, BinaryToText<bsVar, ttString>)
TESSALY_CONVERTER(VarBinaryToStringByRef, BinaryToText<bsVar, ttStringByRef>)
TESSALY_CONVERTER(VarBinaryToWideString, BinaryToText<bsVar, ttWideString>)
TESSALY_CONVERTER(VarBinaryToWideStringByRef, BinaryToText<bsVar, ttWideStringByRef>)
TESSALY_CONVERTER(VarBinaryToFixedBinary, BinaryToBinary<bsVar, btFixed>)
TESSALY_CONVERTER(VarBinaryToVarBinary, BinaryToBinary<bsVar, btVar>)
TESSALY_CONVERTER(VarBinaryToFixedBinaryByRef, BinaryToBinary<bsVar, btFixedByRef>)
TESSALY_CONVERTER(VarBinaryToVarBinaryByRef, BinaryToBinary<bsVar, btVarByRef>)
TESSALY_CONVERTER(VarBinaryToVariant, BinaryToVariant<bsVar>)
TESSALY_CONVERTER(VarBinaryToBlob, BinaryToBinary<bsVar, btBlob>)
TESSALY_CONVERTER(VarBinaryToGuid, BinaryToGuid<bsVar>)
TESSALY_CONVERTER(FixedBinaryByRefToInt8, ToValue<TBinaryReader<bsFixedByRef>, 1>)
TESSALY_CONVERTER(FixedBinaryByRefToUInt8, ToValue<TBinaryReader<bsFixedByRef>, 1>)
TESSALY_CONVERTER(FixedBinaryByRefToInt16, ToValue<TBinaryReader<bsFixedByRef>, 2>)
TESSALY_CONVERTER(FixedBinaryByRefToUInt16, ToValue<TBinaryReader<bsFixedByRef>, 2>)
TESSALY_CONVERTER(FixedBinaryByRefToInt32, ToValue<TBinaryReader<bsFixedByRef>, 4>)
TESSALY_CONVERTER(FixedBinaryByRefToUInt32, ToValue<TBinaryReader<bsFixedByRef>, 4>)
TESSALY_CONVERTER(FixedBinaryByRefToInt64, ToValue<TBinaryReader<bsFixedByRef>, 8>)
TESSALY_CONVERTER(FixedBinaryByRefToUInt64, ToValue<TBinaryReader<bsFixedByRef>, 8>)
TESSALY_CONVERTER(FixedBinaryByRefToSingle, ToValue<TBinaryReader<bsFixedByRef>, 4>)
TESSALY_CONVERTER(FixedBinaryByRefToDouble, ToValue<TBinaryReader<bsFixedByRef>, 8>)
TESSALY_CONVERTER(FixedBinaryByRefToExtended, ToValue<TBinaryReader<bsFixedByRef>, 8>)
TESSALY_CONVERTER(FixedBinaryByRefToDecimalCurrency, ToValue<TBinaryReader<bsFixedByRef>, 8>)
TESSALY_CONVERTER(FixedBinaryByRefToDecimalBCD, ToValue<TBinaryReader<bsFixedByRef>, sizeof(TBcd)>)
TESSALY_CONVERTER(FixedBinaryByRefToBoolean, ToBoolean<TBinaryReader<bsFixedByRef>>)
TESSALY_CONVERTER(FixedBinaryByRefToDate, ToDate<TBinaryReader<bsFixedByRef>>)
TESSALY_CONVERTER(FixedBinaryByRefToTime, ToTime<TBinaryReader<bsFixedByRef>>)
TESSALY_CONVERTER(FixedBinaryByRefToDateTime, ToDateTime<TBinaryReader<bsFixedByRef>>)
TESSALY_CONVERTER(FixedBinaryByRefToSQLTimeStamp, ToSQLTimeStamp<TBinaryReader<bsFixedByRef>>)
TESSALY_CONVERTER(FixedBinaryByRefToSQLTimeStampOffset, ToSQLTimeStampOffset<TBinaryReader<bsFixedByRef>>)
TESSALY_CONVERTER(FixedBinaryByRefToString, BinaryToText<bsFixedByRef, ttString>)
TESSALY_CONVERTER(FixedBinaryByRefToStringByRef, BinaryToText<bsFixedByRef, ttStringByRef>)
TESSALY_CONVERTER(FixedBinaryByRefToWideString, BinaryToText<bsFixedByRef, ttWideString>)
TESSALY_CONVERTER(FixedBinaryByRefToWideStringByRef, BinaryToText<bsFixedByRef, ttWideStringByRef>)
TESSALY_CONVERTER(FixedBinaryByRefToFixedBinary, BinaryToBinary<bsFixedByRef, btFixed>)
TESSALY_CONVERTER(FixedBinaryByRefToVarBinary, BinaryToBinary<bsFixedByRef, btVar>)
TESSALY_CONVERTER(FixedBinaryByRefToFixedBinaryByRef, BinaryToBinary<bsFixedByRef, btFixedByRef>)
TESSALY_CONVERTER(FixedBinaryByRefToVarBinaryByRef, BinaryToBinary<bsFixedByRef, btVarByRef>)
TESSALY_CONVERTER(FixedBinaryByRefToVariant, BinaryToVariant<bsFixedByRef>)
TESSALY_CONVERTER(FixedBinaryByRefToBlob, BinaryToBinary<bsFixedByRef, btBlob>)
TESSALY_CONVERTER(FixedBinaryByRefToGuid, BinaryToGuid<bsFixedByRef>)
TESSALY_CONVERTER(VarBinaryByRefToInt8, ToValue<TBinaryReader<bsVarByRef>, 1>)
TESSALY_CONVERTER(VarBinaryByRefToUInt8, ToValue<TBinaryReader<bsVarByRef>, 1>)
TESSALY_CONVERTER(VarBinaryByRefToInt16, ToValue<TBinaryReader<bsVarByRef>, 2>)
TESSALY_CONVERTER(VarBinaryByRefToUInt16, ToValue<TBinaryReader<bsVarByRef>, 2>)
TESSALY_CONVERTER(VarBinaryByRefToInt32, ToValue<TBinaryReader<bsVarByRef>, 4>)
TESSALY_CONVERTER(VarBinaryByRefToUInt32, ToValue<TBinaryReader<bsVarByRef>, 4>)
TESSALY_CONVERTER(VarBinaryByRefToInt64, ToValue<TBinaryReader<bsVarByRef>, 8>)
TESSALY_CONVERTER(VarBinaryByRefToUInt64, ToValue<TBinaryReader<bsVarByRef>, 8>)
TESSALY_CONVERTER(VarBinaryByRefToSingle, ToValue<TBinaryReader<bsVarByRef>, 4>)
TESSALY_CONVERTER(VarBinaryByRefToDouble, ToValue<TBinaryReader<bsVarByRef>, 8>)
TESSALY_CONVERTER(VarBinaryByRefToExtended, ToValue<TBinaryReader<bsVarByRef>, 8>)
TESSALY_CONVERTER(VarBinaryByRefToDecimalCurrency, ToValue<TBinaryReader<bsVarByRef>, 8>)
TESSALY_CONVERTER(VarBinaryByRefToDecimalBCD, ToValue<TBinaryReader<bsVarByRef>, sizeof(TBcd)>)
TESSALY_CONVERTER(VarBinaryByRefToBoolean, ToBoolean<TBinaryReader<bsVarByRef>>)
TESSALY_CONVERTER(VarBinaryByRefToDate, ToDate<TBinaryReader<bsVarByRef>>)
TESSALY_CONVERTER(VarBinaryByRefToTime, ToTime<TBinaryReader<bsVarByRef>>)
TESSALY_CONVERTER(VarBinaryByRefToDateTime, ToDateTime<TBinaryReader<bsVarByRef>>)
TESSALY_CONVERTER(VarBinaryByRefToSQLTimeStamp, ToSQLTimeStamp<TBinaryReader<bsVarByRef>>)
TESSALY_CONVERTER(VarBinaryByRefToSQLTimeStampOffset, ToSQLTimeStampOffset<TBinaryReader<bsVarByRef>>)
TESSALY_CONVERTER(VarBinaryByRefToString, BinaryToText<bsVarByRef, ttString>)
TESSALY_CONVERTER(VarBinaryByRefToStringByRef, BinaryToText<bsVarByRef, ttStringByRef>)
TESSALY_CONVERTER(VarBinaryByRefToWideString, BinaryToText<bsVarByRef, ttWideString>)
TESSALY_CONVERTER(VarBinaryByRefToWideStringByRef, BinaryToText<bsVarByRef, ttWideStringByRef>)
TESSALY_CONVERTER(VarBinaryByRefToFixedBinary, BinaryToBinary<bsVarByRef, btFixed>)
TESSALY_CONVERTER(VarBinaryByRefToVarBinary, BinaryToBinary<bsVarByRef, btVar>)
TESSALY_CONVERTER(VarBinaryByRefToFixedBinaryByRef, BinaryToBinary<bsVarByRef, btFixedByRef>)
TESSALY_CONVERTER(VarBinaryByRefToVarBinaryByRef, BinaryToBinary<bsVarByRef, btVarByRef>)
TESSALY_CONVERTER(VarBinaryByRefToVariant, BinaryToVariant<bsVarByRef>)
TESSALY_CONVERTER(VarBinaryByRefToBlob, BinaryToBinary<bsVarByRef, btBlob>)
TESSALY_CONVERTER(VarBinaryByRefToGuid, BinaryToGuid<bsVarByRef>)
// clang-format on

} // namespace tessaly
