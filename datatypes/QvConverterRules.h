#pragma once
// The steps every converter family shares, for the sources of the converters only:
// writing a rendered text into one of the six text targets, stored bytes into one of
// the binary kinds or a BLOB, a value into the Variant object of a slot, and the macro
// that turns a rule into a named converter.

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "dataset/MemDataSharedObject.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"
#include "runtime/RtlAssert.h"

namespace tessaly::ConverterRules {

namespace ConverterRulesConsts {
constexpr const char* SNoVariantObject =
    "Assertion failed in QvDataTypeMap: the Variant slot holds no object";
} // namespace ConverterRulesConsts

using DC = TDataConverters;

enum TTextTarget { ttString, ttWideString, ttStringByRef, ttWideStringByRef, ttMemo, ttWideMemo };
enum TBinaryTarget { btFixed, btVar, btFixedByRef, btVarByRef, btBlob };

constexpr bool IsMemo(TTextTarget t) {
    return t == ttMemo || t == ttWideMemo;
}
constexpr bool IsWide(TTextTarget t) {
    return t == ttWideString || t == ttWideStringByRef || t == ttWideMemo;
}

// The address an 8-byte slot holds (by-reference text and binaries).
inline const void* ReadSlot(const void* slot) {
    return DC::ReadValue<const void*>(slot);
}

// Writes UTF-16 text into a text target, counting characters; memo targets take it
// from SourceOffset, the others from its first character.
template <TTextTarget K> TConvertStatus CopyWideText(TConvertInfo& ci, const char16_t* text, int32_t len) {
    ci.SourceLen = len;
    if constexpr (K == ttWideString)
        return DC::CopyPWideChar(text, 0, ci.SourceLen, static_cast<char16_t*>(ci.Dest), ci.DestOffset,
                                 ci.DestLen, ci.IgnoreConvertErrors);
    else if constexpr (K == ttWideStringByRef)
        return DC::CopyPWideCharByRef(ci.StringHeap, text, 0, ci.SourceLen, ci.Dest, ci.DestOffset,
                                      ci.DestLen, ci.IgnoreConvertErrors);
    else
        return DC::WideStrToMemo(std::u16string(text, static_cast<size_t>(len)), ci.SourceOffset,
                                 ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors,
                                 true);
}

// Writes 8-bit text into one of the six text targets (wide targets get it decoded;
// `ascii` says no decoding is needed). `first` is a status found before the copy and
// wins over the copy's; a String kind reports a cut of the copy as csValueOverflow
// when `cutIsOverflow`.
template <TTextTarget K>
TConvertStatus WriteText(TConvertInfo& ci, const char* text, int32_t len, TConvertStatus first,
                         bool cutIsOverflow, bool ascii = true) {
    TConvertStatus copied;
    if constexpr (!IsWide(K)) {
        ci.SourceLen = len;
        if constexpr (K == ttString)
            copied = DC::CopyPAnsiChar(text, 0, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestOffset,
                                       ci.DestLen, ci.IgnoreConvertErrors);
        else if constexpr (K == ttStringByRef)
            copied = DC::CopyPAnsiCharByRef(ci.StringHeap, text, 0, ci.SourceLen, ci.Dest, ci.DestOffset,
                                            ci.DestLen, ci.IgnoreConvertErrors);
        else
            copied =
                DC::AnsiStrToMemo(std::string(text, static_cast<size_t>(len)), ci.SourceOffset, ci.SourceLen,
                                  ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    } else if (ascii && len < 64) {
        // Number and Boolean texts: one UTF-16 unit per character, no allocation.
        char16_t wide[64];
        for (int32_t i = 0; i < len; ++i)
            wide[i] = static_cast<unsigned char>(text[i]);
        wide[len] = 0;
        copied = CopyWideText<K>(ci, wide, len);
    } else {
        const std::u16string wide = DC::AnsiToUtf16(std::string_view(text, static_cast<size_t>(len)));
        copied = CopyWideText<K>(ci, wide.c_str(), static_cast<int32_t>(wide.size()));
    }
    if (first != csSuccess)
        return first;
    if (cutIsOverflow && !IsMemo(K) && copied == csStringTruncated)
        return csValueOverflow;
    return copied;
}

template <TTextTarget K>
TConvertStatus WriteText(TConvertInfo& ci, const std::string& text, TConvertStatus first, bool cutIsOverflow,
                         bool ascii = true) {
    return WriteText<K>(ci, text.c_str(), static_cast<int32_t>(text.size()), first, cutIsOverflow, ascii);
}

// UTF-8 text converted from UTF-16 into an 8-bit text target (String, StringByRef or
// Memo) from SourceOffset. A cut that the flag allows falls on a character boundary:
// the target never ends inside a multi-byte sequence, and the cut is still reported.
template <TTextTarget K> TConvertStatus CopyConvertedText(TConvertInfo& ci, const std::string& text) {
    static_assert(!IsWide(K), "8-bit targets only");
    const int32_t full = static_cast<int32_t>(text.size());
    int32_t len = full;
    if (ci.IgnoreConvertErrors && ci.SourceOffset >= 0 && ci.SourceOffset <= full) {
        const bool limited = !IsMemo(K) || ci.DestLen > 0;
        const int64_t room = static_cast<int64_t>(ci.DestLen) - ci.DestOffset;
        if (limited && room >= 0 && full - ci.SourceOffset > room) {
            len = ci.SourceOffset + static_cast<int32_t>(room);
            while (len > ci.SourceOffset &&
                   (static_cast<unsigned char>(text[static_cast<size_t>(len)]) & 0xC0) == 0x80)
                --len;
        }
    }
    ci.SourceLen = len;
    TConvertStatus status;
    if constexpr (K == ttString)
        status = DC::CopyPAnsiChar(text.c_str(), ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest),
                                   ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    else if constexpr (K == ttStringByRef)
        status = DC::CopyPAnsiCharByRef(ci.StringHeap, text.c_str(), ci.SourceOffset, ci.SourceLen, ci.Dest,
                                        ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    else
        status = DC::AnsiStrToMemo(text.substr(0, static_cast<size_t>(len)), ci.SourceOffset, ci.SourceLen,
                                   ci.Dest, ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    if (len != full) {
        ci.SourceLen = full - ci.SourceOffset;
        return csStringTruncated;
    }
    return status;
}

// `width` stored bytes into a binary or BLOB target, both offsets 0.
template <TBinaryTarget K> TConvertStatus WriteBytes(TConvertInfo& ci, const void* bytes, int32_t width) {
    ci.SourceLen = width;
    if constexpr (K == btFixed)
        return DC::CopyToFixedBinary(bytes, width, ci.Dest, ci.DestLen, ci.IgnoreConvertErrors);
    else if constexpr (K == btVar)
        return DC::CopyToVarBinary(bytes, width, ci.Dest, ci.DestLen, ci.IgnoreConvertErrors);
    else if constexpr (K == btFixedByRef)
        return DC::CopyToFixedBinaryByRef(ci.StringHeap, bytes, width, ci.Dest, ci.DestLen,
                                          ci.IgnoreConvertErrors);
    else if constexpr (K == btVarByRef)
        return DC::CopyToVarBinaryByRef(ci.StringHeap, bytes, width, ci.Dest, ci.DestLen,
                                        ci.IgnoreConvertErrors);
    else
        return DC::CopyToBlob(bytes, width, ci.Dest, ci.DestLen, ci.IgnoreConvertErrors);
}

// The stored bytes of the source itself.
template <TBinaryTarget K, int32_t Width> TConvertStatus ToBinary(TConvertInfo& ci) {
    return WriteBytes<K>(ci, ci.Source, Width);
}

// Bytes from SourceOffset on into a binary or BLOB target at DestOffset, SourceLen
// holding their count before the offset.
template <TBinaryTarget K> TConvertStatus CopyBytesAt(TConvertInfo& ci, const void* bytes) {
    if constexpr (K == btFixed)
        return DC::CopyToFixedBinaryAt(bytes, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                                       ci.DestLen, ci.IgnoreConvertErrors);
    else if constexpr (K == btVar)
        return DC::CopyToVarBinaryAt(bytes, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                                     ci.IgnoreConvertErrors);
    else if constexpr (K == btFixedByRef)
        return DC::CopyToFixedBinaryByRefAt(ci.StringHeap, bytes, ci.SourceOffset, ci.SourceLen, ci.Dest,
                                            ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    else if constexpr (K == btVarByRef)
        return DC::CopyToVarBinaryByRefAt(ci.StringHeap, bytes, ci.SourceOffset, ci.SourceLen, ci.Dest,
                                          ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
    else
        return DC::CopyToBlobAt(bytes, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                                ci.IgnoreConvertErrors);
}

// Writes `value` when the status allows it: csSuccess, or any status with the flag.
template <class T> TConvertStatus StoreChecked(TConvertInfo& ci, TConvertStatus status, const T& value) {
    if (status == csSuccess || ci.IgnoreConvertErrors)
        DC::WriteValue<T>(ci.Dest, value);
    return status;
}

// The Variant object a slot names.
inline TVariantObject* VariantObjectOfSlot(const void* slot) {
    auto* obj = static_cast<TVariantObject*>(HandleToObject(DC::ReadValue<TObjectHandle>(slot)));
    Assert(obj != nullptr, ConverterRulesConsts::SNoVariantObject);
    return obj;
}

inline TConvertStatus StoreVariant(TConvertInfo& ci, Variant value) {
    VariantObjectOfSlot(ci.Dest)->Value() = std::move(value);
    return csSuccess;
}

// A byte array of the `count` bytes from `bytes` as the Variant of the target slot.
inline TConvertStatus StoreByteArray(TConvertInfo& ci, const void* bytes, int32_t count) {
    ci.SourceLen = count < 0 ? 0 : count;
    return StoreVariant(
        ci, Variant::FromBytes(static_cast<const uint8_t*>(bytes), static_cast<size_t>(ci.SourceLen)));
}

} // namespace tessaly::ConverterRules

// A converter made of a rule: TESSALY_CONVERTER(Int8ToInt16, IntToInt<int8_t, int16_t>).
#define TESSALY_CONVERTER(Name, ...)                                                                         \
    TConvertStatus TDataConverters::Name(TConvertInfo& convertInfo) {                                        \
        return __VA_ARGS__(convertInfo);                                                                     \
    }
