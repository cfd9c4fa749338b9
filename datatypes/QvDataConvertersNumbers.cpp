// The converters whose source is an integer, a binary float or a decimal. Each one is
// a rule of a family applied to the source's type: the rules are the templates below,
// the converters the table at the end.

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "datatypes/QvConverterRules.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace {

using namespace ConverterRules;

// The currency bound of a 64-bit source, and that bound times 10000.
constexpr int64_t CMaxCurrencyInt = 922337203685477;
// The product is 9223372036854770000, which leaves 5807 below the largest int64_t. One unit more
// in CMaxCurrencyInt would give 9223372036854780000 and overflow, so this is the largest whole
// number that can be scaled by 10000 in 64 bits.
constexpr int64_t CMaxCurrencyScaled = CMaxCurrencyInt * 10000;
// A little below the largest finite float (about 3.4028E38), so a double inside +-CMaxSingle
// narrows to a finite float. The same constant serves as the limit and as the clamped value in
// NumToSingle.
constexpr double CMaxSingle = 3.4E38;

// ---- stores of 64-bit values into the integer targets

template <class D> TConvertStatus StoreInt64(int64_t v, void* dest, bool ignore) {
    // The target type picks the helper at compile time, so each instantiation holds a single call.
    // The last branch takes whatever type is not named above it and writes eight bytes; a new
    // narrower target therefore needs its own branch here, or it would overrun its destination.
    if constexpr (std::is_same_v<D, int8_t>)
        return DC::InternalInt64ToInt8(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint8_t>)
        return DC::InternalInt64ToUInt8(v, dest, ignore);
    else if constexpr (std::is_same_v<D, int16_t>)
        return DC::InternalInt64ToInt16(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint16_t>)
        return DC::InternalInt64ToUInt16(v, dest, ignore);
    else if constexpr (std::is_same_v<D, int32_t>)
        return DC::InternalInt64ToInt32(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint32_t>)
        return DC::InternalInt64ToUInt32(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint64_t>)
        return DC::InternalInt64ToUInt64(v, dest, ignore);
    else {
        // An int64_t target holds every possible v, so there is nothing to check and the ignore
        // flag plays no part.
        DC::WriteValue<int64_t>(dest, v);
        return csSuccess;
    }
}

// The UInt64 source clamps by its top bit: set, the fallback is 0.
template <class D> TConvertStatus StoreUInt64(uint64_t v, void* dest, bool ignore) {
    // Mirror of StoreInt64 for values that may not fit a signed 64-bit integer. Here int64_t is
    // one of the checked targets, since 9223372036854775808 and above do not fit it, and uint64_t
    // is the one left for the unchecked branch at the end.
    if constexpr (std::is_same_v<D, int8_t>)
        return DC::InternalUInt64ToInt8(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint8_t>)
        return DC::InternalUInt64ToUInt8(v, dest, ignore);
    else if constexpr (std::is_same_v<D, int16_t>)
        return DC::InternalUInt64ToInt16(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint16_t>)
        return DC::InternalUInt64ToUInt16(v, dest, ignore);
    else if constexpr (std::is_same_v<D, int32_t>)
        return DC::InternalUInt64ToInt32(v, dest, ignore);
    else if constexpr (std::is_same_v<D, uint32_t>)
        return DC::InternalUInt64ToUInt32(v, dest, ignore);
    else if constexpr (std::is_same_v<D, int64_t>)
        return DC::InternalUInt64ToInt64(v, dest, ignore);
    else {
        // Source and target have the same width and signedness, so the value goes through
        // unchanged whatever the flag says.
        DC::WriteValue<uint64_t>(dest, v);
        return csSuccess;
    }
}

// ---- integer sources

template <class S, class D> TConvertStatus IntToInt(TConvertInfo& ci) {
    // ci.Source is an untyped address; S alone decides how many bytes are read and whether they
    // are signed. The S in the table entry must therefore match what the caller stored there.
    const S v = DC::ReadValue<S>(ci.Source);
    // Every other source type fits int64_t without loss and can share StoreInt64. A uint64_t
    // cannot: cast to int64_t, 18446744073709551615 would become -1 and be judged as a negative
    // number.
    if constexpr (std::is_same_v<S, uint64_t>)
        return StoreUInt64<D>(v, ci.Dest, ci.IgnoreConvertErrors);
    else
        return StoreInt64<D>(static_cast<int64_t>(v), ci.Dest, ci.IgnoreConvertErrors);
}

// Round to nearest, ties to even, as the processor converts.
template <class S, class F> TConvertStatus IntToFloat(TConvertInfo& ci) {
    // No range check is needed, because even the largest uint64_t, about 1.8E19, is far inside the
    // range of a float. Precision can still be lost without a report: the int32_t 16777217 becomes
    // the float 16777216, and the int64_t 9007199254740993 becomes the double 9007199254740992.
    DC::WriteValue<F>(ci.Dest, static_cast<F>(DC::ReadValue<S>(ci.Source)));
    return csSuccess;
}

// Turns the integer into a count of ten-thousandths, so 12 becomes 120000, and leaves the fit to
// the target's length and scale to the shared currency store. Only 64-bit sources can overflow the
// multiplication, so only they go through the clamping branch.
template <class S> TConvertStatus IntToDecimalCurrency(TConvertInfo& ci) {
    const S v = DC::ReadValue<S>(ci.Source);
    const bool ignore = ci.IgnoreConvertErrors;
    // Decided at compile time, so the narrow sources carry none of the range tests. The widening
    // to int64_t has to come before the multiplication; in 32 bits the product would already
    // overflow for 300000.
    if constexpr (sizeof(S) < 8) {
        // Exact: at most 4294967295 x 10000.
        return DC::InternalInt64ToDecimalCurrency(static_cast<int64_t>(v) * 10000, ci.Dest, ci.DestLen,
                                                  ci.DestScale, ignore);
    } else {
        // Keeps the range failure of the scaling step while the clamped value still goes on to the
        // store, whose own status is held apart in second.
        TConvertStatus first = csSuccess;
        int64_t c;
        // The bound is cast to S so that both sides have the same signedness; it is positive and
        // fits either 64-bit type, so the cast changes nothing. 922337203685477 passes and
        // 922337203685478 is out of range. The test must come before the multiplication, which
        // could not be checked afterwards.
        if (v > static_cast<S>(CMaxCurrencyInt)) {
            first = csValueOutOfRange;
            c = CMaxCurrencyScaled;
        } else if (std::is_signed_v<S> && static_cast<int64_t>(v) < -CMaxCurrencyInt) {
            // Reached by signed sources only. For uint64_t the signedness test is false and ends
            // the condition, so a large unsigned value is never taken for a negative one.
            first = csValueOutOfRange;
            // The lower limit mirrors the upper one, so -922337203685478 is clamped to
            // -9223372036854770000 although int64_t reaches slightly lower.
            c = -CMaxCurrencyScaled;
        } else {
            // Both bounds have been checked by now, so the cast keeps the value and the product
            // stays within +-CMaxCurrencyScaled.
            c = static_cast<int64_t>(v) * 10000;
        }
        // Without the flag an out-of-range value ends here and the destination is left untouched.
        // With it, the clamped c is stored below.
        if (first != csSuccess && !ignore)
            return first;
        // For an unsigned source c lies between 0 and CMaxCurrencyScaled, so the cast back to
        // uint64_t is exact. Both arms are compiled for each S, but only the one matching its
        // signedness runs.
        const TConvertStatus second =
            std::is_signed_v<S>
                ? DC::InternalInt64ToDecimalCurrency(c, ci.Dest, ci.DestLen, ci.DestScale, ignore)
                : DC::InternalUInt64ToDecimalCurrency(static_cast<uint64_t>(c), ci.Dest, ci.DestLen,
                                                      ci.DestScale, ignore);
        // The earlier failure wins. Returning second alone would report a clamped value as a
        // success whenever the store itself went well.
        return first != csSuccess ? first : second;
    }
}

// Needs no range stage of its own: the integer is made into a TBcd first, and the single status
// comes from fitting that to the target's length and scale.
template <class S> TConvertStatus IntToDecimalBCD(TConvertInfo& ci) {
    const S v = DC::ReadValue<S>(ci.Source);
    // The condition is a constant, but both arms are still compiled for each S, which is why both
    // carry a cast. The unsigned route keeps values above 9223372036854775807 positive; the other
    // types widen to int64_t without loss.
    const TBcd b = std::is_same_v<S, uint64_t> ? UInt64ToBcd(static_cast<uint64_t>(v))
                                               : Int64ToBcd(static_cast<int64_t>(v));
    // DestLen and DestScale are applied here and not in the conversion above, so an integer meets
    // the same store as the other sources of a decimal target.
    return DC::InternalBCDToBCD(b, ci.Dest, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors);
}

// Stores a 16-bit boolean, with -1 (all bits set) for true and 0 for false. Any nonzero integer
// counts as true, negative ones included, so the conversion cannot fail and does not consult the
// flag.
template <class S> TConvertStatus IntToBoolean(TConvertInfo& ci) {
    // Both arms are cast to int16_t to keep the expression at the two bytes that are written. A
    // reader that compares with 1 would not recognise this true value.
    DC::WriteValue<int16_t>(ci.Dest, DC::ReadValue<S>(ci.Source) != 0 ? int16_t(-1) : int16_t(0));
    return csSuccess;
}

// Formats into a local buffer and lets WriteText store it in the form K asks for, so the six text
// targets differ only in that last step.
template <class S, TTextTarget K> TConvertStatus IntToText(TConvertInfo& ci) {
    // The longest results are -9223372036854775808 and 18446744073709551615, both 20 characters,
    // so to_chars cannot run out of the 23 it is offered and its error code is not examined. It
    // writes no terminator of its own, and one byte is held back for it. The 8-bit types come out
    // as numbers too, not as characters: 65 gives the text 65.
    char text[24];
    // 20 characters at most, and the terminating zero.
    const auto r = std::to_chars(text, text + sizeof text - 1, DC::ReadValue<S>(ci.Source));
    *r.ptr = 0;
    // The length is taken from the end pointer and leaves out the terminating zero. Formatting
    // cannot fail, so the status handed in is a plain success and any failure comes from the
    // store.
    return WriteText<K>(ci, text, static_cast<int32_t>(r.ptr - text), csSuccess, true);
}

// Passes the value to Variant in its own type S, without widening it first, in contrast to
// NumToVariant, which goes through a double.
template <class S> TConvertStatus IntToVariant(TConvertInfo& ci) {
    return StoreVariant(ci, Variant(DC::ReadValue<S>(ci.Source)));
}

// ---- floating-point and decimal sources

struct TSingleSource {
    // Number of source bytes, used by the ToBinary entries of the table, which copy the stored
    // form and do not convert the value.
    static constexpr int32_t Width = 4;
    // Read at compile time by the NumTo rules. It sends a source down the binary route (through a
    // double, or through text for a BCD target) or down the decimal one.
    static constexpr bool IsFloat = true;
    // Widening a float to double is exact, but it shows the binary value: the Single nearest to
    // 0.1 becomes about 0.10000000149. Text is therefore made by ToText from the source itself and
    // not from this result.
    static double AsDouble(const void* s) { return DC::ReadValue<float>(s); }
    // Takes the address of the source rather than a double, as in the other source types. The
    // result comes back in v and the return value says whether the conversion held.
    static TConvertStatus ToInt64(const void* s, int64_t& v) { return DC::InternalSingleToInt64(s, v); }
    // Separate from ToInt64 because the upper half of the unsigned range does not fit an int64_t.
    static TConvertStatus ToUInt64(const void* s, uint64_t& v) { return DC::InternalSingleToUInt64(s, v); }
    // The text replaces t, and len is the room the caller allows: NumToText passes the target's
    // length, NumToDecimalBCD a limit that is never reached.
    static TConvertStatus ToText(const void* s, std::string& t, int32_t len) {
        return DC::SingleToStr(s, t, len);
    }
};

// The policy for eight-byte doubles, and also the base of TExtendedSource. A change to Width,
// IsFloat or AsDouble here changes the Extended converters as well.
struct TDoubleSource {
    static constexpr int32_t Width = 8;
    static constexpr bool IsFloat = true;
    // The value is already a double, so the bits pass through without rounding, infinities and NaN
    // included.
    static double AsDouble(const void* s) { return DC::ReadValue<double>(s); }
    static TConvertStatus ToInt64(const void* s, int64_t& v) { return DC::InternalDoubleToInt64(s, v); }
    static TConvertStatus ToUInt64(const void* s, uint64_t& v) { return DC::InternalDoubleToUInt64(s, v); }
    static TConvertStatus ToText(const void* s, std::string& t, int32_t len) {
        return DC::DoubleToStr(s, t, len);
    }
};

// An Extended is held as an eight-byte double here, so the width and AsDouble are inherited; the
// integer targets' Extended entries likewise use double. The three functions below hide those of
// the base by name. Nothing is virtual: it works because the rules call Src::ToInt64 and the like
// on the exact type, never through the base.
struct TExtendedSource : TDoubleSource {
    static TConvertStatus ToInt64(const void* s, int64_t& v) { return DC::InternalExtendedToInt64(s, v); }
    static TConvertStatus ToUInt64(const void* s, uint64_t& v) { return DC::InternalExtendedToUInt64(s, v); }
    static TConvertStatus ToText(const void* s, std::string& t, int32_t len) {
        return DC::ExtendedToStr(s, t, len);
    }
};

// The stored form is an int64_t counting ten-thousandths, so 12345 stands for 1.2345. Reading such
// a source as a plain integer without this scale would give a value 10000 times too large.
struct TCurrencySource {
    static constexpr int32_t Width = 8;
    static constexpr bool IsFloat = false;
    // A double holds integers exactly up to 9007199254740992, so for amounts beyond roughly 900
    // billion the last decimal places may be rounded. That is why the two decimal targets read the
    // int64_t directly and do not use this function.
    static double AsDouble(const void* s) { return static_cast<double>(DC::ReadValue<int64_t>(s)) / 10000.0; }
    // Works on the scaled integer itself, so no double and none of its rounding comes in between.
    static TConvertStatus ToInt64(const void* s, int64_t& v) {
        return DC::InternalDecimalCurrencyToInt64(s, v);
    }
    static TConvertStatus ToUInt64(const void* s, uint64_t& v) {
        return DC::InternalDecimalCurrencyToUInt64(s, v);
    }
    static TConvertStatus ToText(const void* s, std::string& t, int32_t len) {
        return DC::DecimalCurrencyToStr(s, t, len);
    }
};

// The policy for decimals kept as a TBcd record. Its integer and text conversions take the record
// itself; only the Single, Double, Extended and Variant targets go through AsDouble.
struct TBcdSource {
    // The width is that of the whole record in memory, so a binary or blob target receives the
    // TBcd as it is laid out, not just its digits.
    static constexpr int32_t Width = static_cast<int32_t>(sizeof(TBcd));
    static constexpr bool IsFloat = false;
    // A decimal with more digits than a double can carry is rounded here, and no status tells the
    // caller so.
    static double AsDouble(const void* s) { return BcdToDouble(DC::ReadValue<TBcd>(s)); }
    static TConvertStatus ToInt64(const void* s, int64_t& v) { return DC::InternalBCDToInt64(s, v); }
    static TConvertStatus ToUInt64(const void* s, uint64_t& v) { return DC::InternalBCDToUInt64(s, v); }
    static TConvertStatus ToText(const void* s, std::string& t, int32_t len) {
        return DC::DecimalBCDToStr(s, t, len);
    }
};

// A value stage, then a store: a failed value stage without the flag stores nothing;
// the first failure is the one reported.
template <class Src, class D> TConvertStatus NumToInt(TConvertInfo& ci) {
    // The flag is read once and used for both stages, so they agree on whether a failure stops the
    // conversion or lets a fallback through.
    const bool ignore = ci.IgnoreConvertErrors;
    // The 64-bit unsigned target needs its own value stage. 10000000000000000000 is a valid
    // uint64_t but above the largest int64_t, so going through ToInt64 would reject it.
    if constexpr (std::is_same_v<D, uint64_t>) {
        uint64_t v;
        // With the flag set, v is stored even after a failure, so this relies on the value stage
        // assigning v in that case too. The same holds for the signed branch below.
        const TConvertStatus first = Src::ToUInt64(ci.Source, v);
        if (first != csSuccess && !ignore)
            return first;
        // The value already has the target's type, so there is no narrowing stage and first is the
        // only status to return.
        DC::WriteValue<uint64_t>(ci.Dest, v);
        return first;
    } else {
        int64_t v;
        // All remaining targets share this 64-bit step, and the range of the narrower type is
        // judged afterwards. A value such as 300.0 for an Int8 passes here and is caught only by
        // the store.
        const TConvertStatus first = Src::ToInt64(ci.Source, v);
        // Stops before the store, so a value that failed here never reaches the destination
        // without the flag.
        if (first != csSuccess && !ignore)
            return first;
        // Narrows to D under the same flag. For an int64_t target this is a plain write that
        // succeeds.
        const TConvertStatus second = StoreInt64<D>(v, ci.Dest, ignore);
        // If the value stage failed but its fallback fits D, second is a success, so returning it
        // alone would hide the failure.
        return first != csSuccess ? first : second;
    }
}

// Beyond +-3.4E38 (infinities too) is out of range, so no infinity is stored as a
// successful conversion; a NaN passes. Currency fits any Single.
template <class Src> TConvertStatus NumToSingle(TConvertInfo& ci) {
    // All sources are judged as doubles, so one pair of bounds serves them. The table has no entry
    // from Single to Single, as that would convert nothing.
    double d = Src::AsDouble(ci.Source);
    TConvertStatus status = csSuccess;
    // A NaN gets past this test because both comparisons are false for it. Writing the condition
    // as a negated in-range test would turn NaN into an error, and with the flag set into a
    // number.
    if (d < -CMaxSingle || d > CMaxSingle) {
        status = csValueOutOfRange;
        // The early return leaves the destination as it was; only with the flag is a limit stored
        // in place of the value.
        if (!ci.IgnoreConvertErrors)
            return status;
        // The sign decides which limit is stored: -1E39 becomes -3.4E38 and positive infinity
        // becomes 3.4E38. A NaN does not reach this line.
        d = d < 0 ? -CMaxSingle : CMaxSingle;
    }
    // Rounds to the nearest float and cannot overflow after the clamp. Underflow is not reported:
    // 1E-50 is stored as 0 with a successful status.
    DC::WriteValue<float>(ci.Dest, static_cast<float>(d));
    return status;
}

// Serves both the Double and the Extended targets, which have the same eight-byte form here.
// Infinities and NaN are handed on as they are, unlike in NumToSingle, and rounding of a Currency
// or BCD source is not reported.
template <class Src> TConvertStatus NumToDouble(TConvertInfo& ci) {
    DC::WriteValue<double>(ci.Dest, Src::AsDouble(ci.Source));
    return csSuccess;
}

// Chooses the store by the form of the source, so a decimal source is not passed through a double
// on its way to a decimal target. Each store receives the target's length and scale and supplies
// the only status.
template <class Src> TConvertStatus NumToDecimalCurrency(TConvertInfo& ci) {
    // The final branch takes any source that is neither a float nor TBcdSource and reads it as an
    // int64_t that is already scaled by 10000. It suits TCurrencySource; a further decimal source
    // type would need a branch of its own.
    if constexpr (Src::IsFloat)
        return DC::InternalDoubleToDecimalCurrency(Src::AsDouble(ci.Source), ci.Dest, ci.DestLen,
                                                   ci.DestScale, ci.IgnoreConvertErrors);
    else if constexpr (std::is_same_v<Src, TBcdSource>)
        return DC::InternalBCDToDecimalCurrency(DC::ReadValue<TBcd>(ci.Source), ci.Dest, ci.DestLen,
                                                ci.DestScale, ci.IgnoreConvertErrors);
    else
        return DC::InternalInt64ToDecimalCurrency(DC::ReadValue<int64_t>(ci.Source), ci.Dest, ci.DestLen,
                                                  ci.DestScale, ci.IgnoreConvertErrors);
}

// The source here is a double, not the scaled int64_t that TCurrencySource reads, so it cannot
// share that policy. It is a plain function because just one table entry uses it, and it has its
// own store helper, apart from the one for Double sources.
TConvertStatus CurrencyToDecimalCurrencyStage(TConvertInfo& ci) {
    return DC::InternalCurrencyToDecimalCurrency(DC::ReadValue<double>(ci.Source), ci.Dest, ci.DestLen,
                                                 ci.DestScale, ci.IgnoreConvertErrors);
}

// c / 10^4 with its four places, also below 0.1: 5 is 0.0005, not 5 digits short of
// its places.
TBcd CurrencyBcd(int64_t c) {
    // The negation is done in unsigned arithmetic, since the lowest int64_t has no positive
    // counterpart and -c would overflow. For that value the subtraction wraps to
    // 9223372036854775808, which is the right magnitude.
    const uint64_t magnitude = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
    // The digits are taken without a sign, so the zeros and the point can be placed by counting
    // characters; the sign is put back at the end.
    std::string digits = std::to_string(magnitude);
    // Five digits guarantee one in front of the point and four behind it: 25 is padded to 00025
    // and 0 to 00000. Without the padding, size() - 4 below would wrap for fewer than four digits.
    if (digits.size() < 5)
        digits.insert(0, 5 - digits.size(), '0');
    // Counts from the right, so the scale is four for any length: 12345 becomes 1.2345 and 00025
    // becomes 0.0025.
    digits.insert(digits.size() - 4, 1, '.');
    // The separator is passed explicitly to match the point inserted above. For c = -25 the text
    // handed over is -0.0025.
    return StrToBcd((c < 0 ? "-" : "") + digits, '.');
}

// Each kind of source reaches a TBcd in its own way, and all of them end in InternalBCDToBCD,
// where the target's length and scale are applied.
template <class Src> TConvertStatus NumToDecimalBCD(TConvertInfo& ci) {
    const bool ignore = ci.IgnoreConvertErrors;
    // Going through text gives the decimal the digits a user would see, not the longer expansion
    // of the binary value that lies behind them.
    if constexpr (Src::IsFloat) {
        // The text the String target gets, then the decimal of that text.
        std::string text;
        // The length limit is the largest int32_t because DestLen describes the decimal target,
        // not this intermediate text. The returned status is not used; whether the text can be
        // parsed decides below.
        Src::ToText(ci.Source, text, std::numeric_limits<int32_t>::max());
        TBcd b;
        TConvertStatus first = csSuccess;
        // Fails for text that is no decimal number. This is the value stage of the conversion, so
        // its status takes precedence over that of the store.
        if (!SafeStrToBcd(text, b)) {
            first = csValueOutOfRange;
            if (!ignore)
                return first;
            // Replaces whatever the failed parse left in b, so with the flag set the stored
            // fallback is a defined zero.
            b = ZeroBcd();
        }
        // The zero fallback takes the same path as a parsed value and so is stored in the target's
        // own length and scale.
        const TConvertStatus second = DC::InternalBCDToBCD(b, ci.Dest, ci.DestLen, ci.DestScale, ignore);
        return first != csSuccess ? first : second;
    } else if constexpr (std::is_same_v<Src, TCurrencySource>) {
        // Goes through the exact digits of the scaled integer and not through AsDouble, so large
        // amounts keep all four decimal places.
        return DC::InternalBCDToBCD(CurrencyBcd(DC::ReadValue<int64_t>(ci.Source)), ci.Dest, ci.DestLen,
                                    ci.DestScale, ignore);
    } else {
        // Even with the same type on both sides the value is not simply copied, because the target
        // may have another length or scale than the source.
        return DC::InternalBCDToBCD(DC::ReadValue<TBcd>(ci.Source), ci.Dest, ci.DestLen, ci.DestScale,
                                    ignore);
    }
}

// Floats: any value but 0.0 is true (a NaN too). Decimals: the integer part decides,
// and a fraction is reported.
template <class Src> TConvertStatus NumToBoolean(TConvertInfo& ci) {
    // The two kinds of source differ for fractions: a float of 0.5 is plainly true and succeeds,
    // while a decimal with a fraction goes through the integer conversion and its status.
    if constexpr (Src::IsFloat) {
        // The comparison makes negative zero false as well, since -0.0 equals 0.0. A NaN differs
        // from every number and so counts as true.
        DC::WriteValue<int16_t>(ci.Dest, Src::AsDouble(ci.Source) != 0.0 ? int16_t(-1) : int16_t(0));
        return csSuccess;
    } else {
        int64_t v;
        // For a decimal such as 2.5 the fraction makes this a failure. Without the flag nothing is
        // stored; with it, v is nonzero, so true is stored and the failure is still returned.
        const TConvertStatus first = Src::ToInt64(ci.Source, v);
        if (first != csSuccess && !ci.IgnoreConvertErrors)
            return first;
        // Tests v and not the source, so with the flag set the outcome rests on what ToInt64 left
        // in v after a failure.
        DC::WriteValue<int16_t>(ci.Dest, v != 0 ? int16_t(-1) : int16_t(0));
        // Writing a boolean cannot fail, so the status of the integer conversion is the final one,
        // also when a value was stored.
        return first;
    }
}

// Makes the text with the source's own formatter and leaves the storing to WriteText, as IntToText
// does. The difference is that formatting may report a failure here, and that status travels along
// with the text.
template <class Src, TTextTarget K> TConvertStatus NumToText(TConvertInfo& ci) {
    std::string text;
    // Formatting is measured against DestLen, but for a memo that status is kept only while room
    // remains. With DestLen 20 and DestOffset 5, 15 are left and it stands; with DestLen 10 and
    // DestOffset 10, or with DestLen 0, it is replaced by success below.
    TConvertStatus first = Src::ToText(ci.Source, text, ci.DestLen);
    // A memo's copy sets no limit unless room is left after the offset; the text is
    // then stored whole, so it is not rated against DestLen either.
    if (IsMemo(K) && !(ci.DestLen > 0 && ci.DestLen - ci.DestOffset > 0))
        first = csSuccess;
    // There is no early return on a failed status: WriteText receives both the text and first. The
    // length is that of the text actually produced, not of the target.
    return WriteText<K>(ci, text.c_str(), static_cast<int32_t>(text.size()), first, false);
}

// Every source of this family becomes a double inside the Variant, so a Currency or BCD value does
// not keep its decimal type there.
template <class Src> TConvertStatus NumToVariant(TConvertInfo& ci) {
    // A Single is widened exactly, while a Currency or BCD value may be rounded. StoreVariant
    // supplies the only status, so such rounding is not reported from here.
    return StoreVariant(ci, Variant(Src::AsDouble(ci.Source)));
}

} // namespace

// clang-format off
TESSALY_CONVERTER(Int8ToUInt8, IntToInt<int8_t, uint8_t>)
TESSALY_CONVERTER(Int8ToInt16, IntToInt<int8_t, int16_t>)
TESSALY_CONVERTER(Int8ToUInt16, IntToInt<int8_t, uint16_t>)
TESSALY_CONVERTER(Int8ToInt32, IntToInt<int8_t, int32_t>)
TESSALY_CONVERTER(Int8ToUInt32, IntToInt<int8_t, uint32_t>)
TESSALY_CONVERTER(Int8ToInt64, IntToInt<int8_t, int64_t>)
TESSALY_CONVERTER(Int8ToUInt64, IntToInt<int8_t, uint64_t>)
TESSALY_CONVERTER(Int8ToSingle, IntToFloat<int8_t, float>)
TESSALY_CONVERTER(Int8ToDouble, IntToFloat<int8_t, double>)
TESSALY_CONVERTER(Int8ToExtended, IntToFloat<int8_t, double>)
TESSALY_CONVERTER(Int8ToDecimalCurrency, IntToDecimalCurrency<int8_t>)
TESSALY_CONVERTER(Int8ToDecimalBCD, IntToDecimalBCD<int8_t>)
TESSALY_CONVERTER(Int8ToBoolean, IntToBoolean<int8_t>)
TESSALY_CONVERTER(Int8ToString, IntToText<int8_t, ttString>)
TESSALY_CONVERTER(Int8ToWideString, IntToText<int8_t, ttWideString>)
TESSALY_CONVERTER(Int8ToStringByRef, IntToText<int8_t, ttStringByRef>)
TESSALY_CONVERTER(Int8ToWideStringByRef, IntToText<int8_t, ttWideStringByRef>)
TESSALY_CONVERTER(Int8ToMemo, IntToText<int8_t, ttMemo>)
TESSALY_CONVERTER(Int8ToWideMemo, IntToText<int8_t, ttWideMemo>)
TESSALY_CONVERTER(Int8ToFixedBinary, ToBinary<btFixed, sizeof(int8_t)>)
TESSALY_CONVERTER(Int8ToVarBinary, ToBinary<btVar, sizeof(int8_t)>)
TESSALY_CONVERTER(Int8ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(int8_t)>)
TESSALY_CONVERTER(Int8ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(int8_t)>)
TESSALY_CONVERTER(Int8ToVariant, IntToVariant<int8_t>)
TESSALY_CONVERTER(Int8ToBlob, ToBinary<btBlob, sizeof(int8_t)>)
TESSALY_CONVERTER(UInt8ToInt8, IntToInt<uint8_t, int8_t>)
TESSALY_CONVERTER(UInt8ToInt16, IntToInt<uint8_t, int16_t>)
TESSALY_CONVERTER(UInt8ToUInt16, IntToInt<uint8_t, uint16_t>)
TESSALY_CONVERTER(UInt8ToInt32, IntToInt<uint8_t, int32_t>)
TESSALY_CONVERTER(UInt8ToUInt32, IntToInt<uint8_t, uint32_t>)
TESSALY_CONVERTER(UInt8ToInt64, IntToInt<uint8_t, int64_t>)
TESSALY_CONVERTER(UInt8ToUInt64, IntToInt<uint8_t, uint64_t>)
TESSALY_CONVERTER(UInt8ToSingle, IntToFloat<uint8_t, float>)
TESSALY_CONVERTER(UInt8ToDouble, IntToFloat<uint8_t, double>)
TESSALY_CONVERTER(UInt8ToExtended, IntToFloat<uint8_t, double>)
TESSALY_CONVERTER(UInt8ToDecimalCurrency, IntToDecimalCurrency<uint8_t>)
TESSALY_CONVERTER(UInt8ToDecimalBCD, IntToDecimalBCD<uint8_t>)
TESSALY_CONVERTER(UInt8ToBoolean, IntToBoolean<uint8_t>)
TESSALY_CONVERTER(UInt8ToString, IntToText<uint8_t, ttString>)
TESSALY_CONVERTER(UInt8ToWideString, IntToText<uint8_t, ttWideString>)
TESSALY_CONVERTER(UInt8ToStringByRef, IntToText<uint8_t, ttStringByRef>)
TESSALY_CONVERTER(UInt8ToWideStringByRef, IntToText<uint8_t, ttWideStringByRef>)
TESSALY_CONVERTER(UInt8ToMemo, IntToText<uint8_t, ttMemo>)
TESSALY_CONVERTER(UInt8ToWideMemo, IntToText<uint8_t, ttWideMemo>)
TESSALY_CONVERTER(UInt8ToFixedBinary, ToBinary<btFixed, sizeof(uint8_t)>)
TESSALY_CONVERTER(UInt8ToVarBinary, ToBinary<btVar, sizeof(uint8_t)>)
TESSALY_CONVERTER(UInt8ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(uint8_t)>)
TESSALY_CONVERTER(UInt8ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(uint8_t)>)
TESSALY_CONVERTER(UInt8ToVariant, IntToVariant<uint8_t>)
TESSALY_CONVERTER(UInt8ToBlob, ToBinary<btBlob, sizeof(uint8_t)>)
TESSALY_CONVERTER(Int16ToInt8, IntToInt<int16_t, int8_t>)
TESSALY_CONVERTER(Int16ToUInt8, IntToInt<int16_t, uint8_t>)
TESSALY_CONVERTER(Int16ToUInt16, IntToInt<int16_t, uint16_t>)
TESSALY_CONVERTER(Int16ToInt32, IntToInt<int16_t, int32_t>)
TESSALY_CONVERTER(Int16ToUInt32, IntToInt<int16_t, uint32_t>)
TESSALY_CONVERTER(Int16ToInt64, IntToInt<int16_t, int64_t>)
TESSALY_CONVERTER(Int16ToUInt64, IntToInt<int16_t, uint64_t>)
TESSALY_CONVERTER(Int16ToSingle, IntToFloat<int16_t, float>)
TESSALY_CONVERTER(Int16ToDouble, IntToFloat<int16_t, double>)
TESSALY_CONVERTER(Int16ToExtended, IntToFloat<int16_t, double>)
TESSALY_CONVERTER(Int16ToDecimalCurrency, IntToDecimalCurrency<int16_t>)
TESSALY_CONVERTER(Int16ToDecimalBCD, IntToDecimalBCD<int16_t>)
TESSALY_CONVERTER(Int16ToBoolean, IntToBoolean<int16_t>)
TESSALY_CONVERTER(Int16ToString, IntToText<int16_t, ttString>)
TESSALY_CONVERTER(Int16ToWideString, IntToText<int16_t, ttWideString>)
TESSALY_CONVERTER(Int16ToStringByRef, IntToText<int16_t, ttStringByRef>)
TESSALY_CONVERTER(Int16ToWideStringByRef, IntToText<int16_t, ttWideStringByRef>)
TESSALY_CONVERTER(Int16ToMemo, IntToText<int16_t, ttMemo>)
TESSALY_CONVERTER(Int16ToWideMemo, IntToText<int16_t, ttWideMemo>)
TESSALY_CONVERTER(Int16ToFixedBinary, ToBinary<btFixed, sizeof(int16_t)>)
TESSALY_CONVERTER(Int16ToVarBinary, ToBinary<btVar, sizeof(int16_t)>)
TESSALY_CONVERTER(Int16ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(int16_t)>)
TESSALY_CONVERTER(Int16ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(int16_t)>)
TESSALY_CONVERTER(Int16ToVariant, IntToVariant<int16_t>)
TESSALY_CONVERTER(Int16ToBlob, ToBinary<btBlob, sizeof(int16_t)>)
TESSALY_CONVERTER(UInt16ToInt8, IntToInt<uint16_t, int8_t>)
TESSALY_CONVERTER(UInt16ToUInt8, IntToInt<uint16_t, uint8_t>)
TESSALY_CONVERTER(UInt16ToInt16, IntToInt<uint16_t, int16_t>)
TESSALY_CONVERTER(UInt16ToInt32, IntToInt<uint16_t, int32_t>)
TESSALY_CONVERTER(UInt16ToUInt32, IntToInt<uint16_t, uint32_t>)
TESSALY_CONVERTER(UInt16ToInt64, IntToInt<uint16_t, int64_t>)
TESSALY_CONVERTER(UInt16ToUInt64, IntToInt<uint16_t, uint64_t>)
TESSALY_CONVERTER(UInt16ToSingle, IntToFloat<uint16_t, float>)
TESSALY_CONVERTER(UInt16ToDouble, IntToFloat<uint16_t, double>)
TESSALY_CONVERTER(UInt16ToExtended, IntToFloat<uint16_t, double>)
TESSALY_CONVERTER(UInt16ToDecimalCurrency, IntToDecimalCurrency<uint16_t>)
TESSALY_CONVERTER(UInt16ToDecimalBCD, IntToDecimalBCD<uint16_t>)
TESSALY_CONVERTER(UInt16ToBoolean, IntToBoolean<uint16_t>)
TESSALY_CONVERTER(UInt16ToString, IntToText<uint16_t, ttString>)
TESSALY_CONVERTER(UInt16ToWideString, IntToText<uint16_t, ttWideString>)
TESSALY_CONVERTER(UInt16ToStringByRef, IntToText<uint16_t, ttStringByRef>)
TESSALY_CONVERTER(UInt16ToWideStringByRef, IntToText<uint16_t, ttWideStringByRef>)
TESSALY_CONVERTER(UInt16ToMemo, IntToText<uint16_t, ttMemo>)
TESSALY_CONVERTER(UInt16ToWideMemo, IntToText<uint16_t, ttWideMemo>)
TESSALY_CONVERTER(UInt16ToFixedBinary, ToBinary<btFixed, sizeof(uint16_t)>)
TESSALY_CONVERTER(UInt16ToVarBinary, ToBinary<btVar, sizeof(uint16_t)>)
TESSALY_CONVERTER(UInt16ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(uint16_t)>)
TESSALY_CONVERTER(UInt16ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(uint16_t)>)
TESSALY_CONVERTER(UInt16ToVariant, IntToVariant<uint16_t>)
TESSALY_CONVERTER(UInt16ToBlob, ToBinary<btBlob, sizeof(uint16_t)>)
TESSALY_CONVERTER(Int32ToInt8, IntToInt<int32_t, int8_t>)
TESSALY_CONVERTER(Int32ToUInt8, IntToInt<int32_t, uint8_t>)
TESSALY_CONVERTER(Int32ToInt16, IntToInt<int32_t, int16_t>)
TESSALY_CONVERTER(Int32ToUInt16, IntToInt<int32_t, uint16_t>)
TESSALY_CONVERTER(Int32ToUInt32, IntToInt<int32_t, uint32_t>)
TESSALY_CONVERTER(Int32ToInt64, IntToInt<int32_t, int64_t>)
TESSALY_CONVERTER(Int32ToUInt64, IntToInt<int32_t, uint64_t>)
TESSALY_CONVERTER(Int32ToSingle, IntToFloat<int32_t, float>)
TESSALY_CONVERTER(Int32ToDouble, IntToFloat<int32_t, double>)
TESSALY_CONVERTER(Int32ToExtended, IntToFloat<int32_t, double>)
TESSALY_CONVERTER(Int32ToDecimalCurrency, IntToDecimalCurrency<int32_t>)
TESSALY_CONVERTER(Int32ToDecimalBCD, IntToDecimalBCD<int32_t>)
TESSALY_CONVERTER(Int32ToBoolean, IntToBoolean<int32_t>)
TESSALY_CONVERTER(Int32ToString, IntToText<int32_t, ttString>)
TESSALY_CONVERTER(Int32ToWideString, IntToText<int32_t, ttWideString>)
TESSALY_CONVERTER(Int32ToStringByRef, IntToText<int32_t, ttStringByRef>)
TESSALY_CONVERTER(Int32ToWideStringByRef, IntToText<int32_t, ttWideStringByRef>)
TESSALY_CONVERTER(Int32ToMemo, IntToText<int32_t, ttMemo>)
TESSALY_CONVERTER(Int32ToWideMemo, IntToText<int32_t, ttWideMemo>)
TESSALY_CONVERTER(Int32ToFixedBinary, ToBinary<btFixed, sizeof(int32_t)>)
TESSALY_CONVERTER(Int32ToVarBinary, ToBinary<btVar, sizeof(int32_t)>)
TESSALY_CONVERTER(Int32ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(int32_t)>)
TESSALY_CONVERTER(Int32ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(int32_t)>)
TESSALY_CONVERTER(Int32ToVariant, IntToVariant<int32_t>)
TESSALY_CONVERTER(Int32ToBlob, ToBinary<btBlob, sizeof(int32_t)>)
TESSALY_CONVERTER(UInt32ToInt8, IntToInt<uint32_t, int8_t>)
TESSALY_CONVERTER(UInt32ToUInt8, IntToInt<uint32_t, uint8_t>)
TESSALY_CONVERTER(UInt32ToInt16, IntToInt<uint32_t, int16_t>)
TESSALY_CONVERTER(UInt32ToUInt16, IntToInt<uint32_t, uint16_t>)
TESSALY_CONVERTER(UInt32ToInt32, IntToInt<uint32_t, int32_t>)
TESSALY_CONVERTER(UInt32ToInt64, IntToInt<uint32_t, int64_t>)
TESSALY_CONVERTER(UInt32ToUInt64, IntToInt<uint32_t, uint64_t>)
TESSALY_CONVERTER(UInt32ToSingle, IntToFloat<uint32_t, float>)
TESSALY_CONVERTER(UInt32ToDouble, IntToFloat<uint32_t, double>)
TESSALY_CONVERTER(UInt32ToExtended, IntToFloat<uint32_t, double>)
TESSALY_CONVERTER(UInt32ToDecimalCurrency, IntToDecimalCurrency<uint32_t>)
TESSALY_CONVERTER(UInt32ToDecimalBCD, IntToDecimalBCD<uint32_t>)
TESSALY_CONVERTER(UInt32ToBoolean, IntToBoolean<uint32_t>)
TESSALY_CONVERTER(UInt32ToString, IntToText<uint32_t, ttString>)
TESSALY_CONVERTER(UInt32ToWideString, IntToText<uint32_t, ttWideString>)
TESSALY_CONVERTER(UInt32ToStringByRef, IntToText<uint32_t, ttStringByRef>)
TESSALY_CONVERTER(UInt32ToWideStringByRef, IntToText<uint32_t, ttWideStringByRef>)
TESSALY_CONVERTER(UInt32ToMemo, IntToText<uint32_t, ttMemo>)
TESSALY_CONVERTER(UInt32ToWideMemo, IntToText<uint32_t, ttWideMemo>)
TESSALY_CONVERTER(UInt32ToFixedBinary, ToBinary<btFixed, sizeof(uint32_t)>)
TESSALY_CONVERTER(UInt32ToVarBinary, ToBinary<btVar, sizeof(uint32_t)>)
TESSALY_CONVERTER(UInt32ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(uint32_t)>)
TESSALY_CONVERTER(UInt32ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(uint32_t)>)
TESSALY_CONVERTER(UInt32ToVariant, IntToVariant<uint32_t>)
TESSALY_CONVERTER(UInt32ToBlob, ToBinary<btBlob, sizeof(uint32_t)>)
TESSALY_CONVERTER(Int64ToInt8, IntToInt<int64_t, int8_t>)
TESSALY_CONVERTER(Int64ToUInt8, IntToInt<int64_t, uint8_t>)
TESSALY_CONVERTER(Int64ToInt16, IntToInt<int64_t, int16_t>)
TESSALY_CONVERTER(Int64ToUInt16, IntToInt<int64_t, uint16_t>)
TESSALY_CONVERTER(Int64ToInt32, IntToInt<int64_t, int32_t>)
TESSALY_CONVERTER(Int64ToUInt32, IntToInt<int64_t, uint32_t>)
TESSALY_CONVERTER(Int64ToUInt64, IntToInt<int64_t, uint64_t>)
TESSALY_CONVERTER(Int64ToSingle, IntToFloat<int64_t, float>)
TESSALY_CONVERTER(Int64ToDouble, IntToFloat<int64_t, double>)
TESSALY_CONVERTER(Int64ToExtended, IntToFloat<int64_t, double>)
TESSALY_CONVERTER(Int64ToDecimalCurrency, IntToDecimalCurrency<int64_t>)
TESSALY_CONVERTER(Int64ToDecimalBCD, IntToDecimalBCD<int64_t>)
TESSALY_CONVERTER(Int64ToBoolean, IntToBoolean<int64_t>)
TESSALY_CONVERTER(Int64ToString, IntToText<int64_t, ttString>)
TESSALY_CONVERTER(Int64ToWideString, IntToText<int64_t, ttWideString>)
TESSALY_CONVERTER(Int64ToStringByRef, IntToText<int64_t, ttStringByRef>)
TESSALY_CONVERTER(Int64ToWideStringByRef, IntToText<int64_t, ttWideStringByRef>)
TESSALY_CONVERTER(Int64ToMemo, IntToText<int64_t, ttMemo>)
TESSALY_CONVERTER(Int64ToWideMemo, IntToText<int64_t, ttWideMemo>)
TESSALY_CONVERTER(Int64ToFixedBinary, ToBinary<btFixed, sizeof(int64_t)>)
TESSALY_CONVERTER(Int64ToVarBinary, ToBinary<btVar, sizeof(int64_t)>)
TESSALY_CONVERTER(Int64ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(int64_t)>)
TESSALY_CONVERTER(Int64ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(int64_t)>)
TESSALY_CONVERTER(Int64ToVariant, IntToVariant<int64_t>)
TESSALY_CONVERTER(Int64ToBlob, ToBinary<btBlob, sizeof(int64_t)>)
TESSALY_CONVERTER(UInt64ToInt8, IntToInt<uint64_t, int8_t>)
TESSALY_CONVERTER(UInt64ToUInt8, IntToInt<uint64_t, uint8_t>)
TESSALY_CONVERTER(UInt64ToInt16, IntToInt<uint64_t, int16_t>)
TESSALY_CONVERTER(UInt64ToUInt16, IntToInt<uint64_t, uint16_t>)
TESSALY_CONVERTER(UInt64ToInt32, IntToInt<uint64_t, int32_t>)
TESSALY_CONVERTER(UInt64ToUInt32, IntToInt<uint64_t, uint32_t>)
TESSALY_CONVERTER(UInt64ToInt64, IntToInt<uint64_t, int64_t>)
TESSALY_CONVERTER(UInt64ToSingle, IntToFloat<uint64_t, float>)
TESSALY_CONVERTER(UInt64ToDouble, IntToFloat<uint64_t, double>)
TESSALY_CONVERTER(UInt64ToExtended, IntToFloat<uint64_t, double>)
TESSALY_CONVERTER(UInt64ToDecimalCurrency, IntToDecimalCurrency<uint64_t>)
TESSALY_CONVERTER(UInt64ToDecimalBCD, IntToDecimalBCD<uint64_t>)
TESSALY_CONVERTER(UInt64ToBoolean, IntToBoolean<uint64_t>)
TESSALY_CONVERTER(UInt64ToString, IntToText<uint64_t, ttString>)
TESSALY_CONVERTER(UInt64ToWideString, IntToText<uint64_t, ttWideString>)
TESSALY_CONVERTER(UInt64ToStringByRef, IntToText<uint64_t, ttStringByRef>)
TESSALY_CONVERTER(UInt64ToWideStringByRef, IntToText<uint64_t, ttWideStringByRef>)
TESSALY_CONVERTER(UInt64ToMemo, IntToText<uint64_t, ttMemo>)
TESSALY_CONVERTER(UInt64ToWideMemo, IntToText<uint64_t, ttWideMemo>)
TESSALY_CONVERTER(UInt64ToFixedBinary, ToBinary<btFixed, sizeof(uint64_t)>)
TESSALY_CONVERTER(UInt64ToVarBinary, ToBinary<btVar, sizeof(uint64_t)>)
TESSALY_CONVERTER(UInt64ToFixedBinaryByRef, ToBinary<btFixedByRef, sizeof(uint64_t)>)
TESSALY_CONVERTER(UInt64ToVarBinaryByRef, ToBinary<btVarByRef, sizeof(uint64_t)>)
TESSALY_CONVERTER(UInt64ToVariant, IntToVariant<uint64_t>)
TESSALY_CONVERTER(UInt64ToBlob, ToBinary<btBlob, sizeof(uint64_t)>)
TESSALY_CONVERTER(SingleToInt8, NumToInt<TSingleSource, int8_t>)
TESSALY_CONVERTER(SingleToUInt8, NumToInt<TSingleSource, uint8_t>)
TESSALY_CONVERTER(SingleToInt16, NumToInt<TSingleSource, int16_t>)
TESSALY_CONVERTER(SingleToUInt16, NumToInt<TSingleSource, uint16_t>)
TESSALY_CONVERTER(SingleToInt32, NumToInt<TSingleSource, int32_t>)
TESSALY_CONVERTER(SingleToUInt32, NumToInt<TSingleSource, uint32_t>)
TESSALY_CONVERTER(SingleToInt64, NumToInt<TSingleSource, int64_t>)
TESSALY_CONVERTER(SingleToUInt64, NumToInt<TSingleSource, uint64_t>)
TESSALY_CONVERTER(SingleToDouble, NumToDouble<TSingleSource>)
TESSALY_CONVERTER(SingleToExtended, NumToDouble<TSingleSource>)
TESSALY_CONVERTER(SingleToDecimalCurrency, NumToDecimalCurrency<TSingleSource>)
TESSALY_CONVERTER(SingleToDecimalBCD, NumToDecimalBCD<TSingleSource>)
TESSALY_CONVERTER(SingleToBoolean, NumToBoolean<TSingleSource>)
TESSALY_CONVERTER(SingleToString, NumToText<TSingleSource, ttString>)
TESSALY_CONVERTER(SingleToWideString, NumToText<TSingleSource, ttWideString>)
TESSALY_CONVERTER(SingleToStringByRef, NumToText<TSingleSource, ttStringByRef>)
TESSALY_CONVERTER(SingleToWideStringByRef, NumToText<TSingleSource, ttWideStringByRef>)
TESSALY_CONVERTER(SingleToMemo, NumToText<TSingleSource, ttMemo>)
TESSALY_CONVERTER(SingleToWideMemo, NumToText<TSingleSource, ttWideMemo>)
TESSALY_CONVERTER(SingleToFixedBinary, ToBinary<btFixed, TSingleSource::Width>)
TESSALY_CONVERTER(SingleToVarBinary, ToBinary<btVar, TSingleSource::Width>)
TESSALY_CONVERTER(SingleToFixedBinaryByRef, ToBinary<btFixedByRef, TSingleSource::Width>)
TESSALY_CONVERTER(SingleToVarBinaryByRef, ToBinary<btVarByRef, TSingleSource::Width>)
TESSALY_CONVERTER(SingleToVariant, NumToVariant<TSingleSource>)
TESSALY_CONVERTER(SingleToBlob, ToBinary<btBlob, TSingleSource::Width>)
TESSALY_CONVERTER(DoubleToInt8, NumToInt<TDoubleSource, int8_t>)
TESSALY_CONVERTER(DoubleToUInt8, NumToInt<TDoubleSource, uint8_t>)
TESSALY_CONVERTER(DoubleToInt16, NumToInt<TDoubleSource, int16_t>)
TESSALY_CONVERTER(DoubleToUInt16, NumToInt<TDoubleSource, uint16_t>)
TESSALY_CONVERTER(DoubleToInt32, NumToInt<TDoubleSource, int32_t>)
TESSALY_CONVERTER(DoubleToUInt32, NumToInt<TDoubleSource, uint32_t>)
TESSALY_CONVERTER(DoubleToInt64, NumToInt<TDoubleSource, int64_t>)
TESSALY_CONVERTER(DoubleToUInt64, NumToInt<TDoubleSource, uint64_t>)
TESSALY_CONVERTER(DoubleToSingle, NumToSingle<TDoubleSource>)
TESSALY_CONVERTER(DoubleToExtended, NumToDouble<TDoubleSource>)
TESSALY_CONVERTER(DoubleToDecimalCurrency, NumToDecimalCurrency<TDoubleSource>)
TESSALY_CONVERTER(CurrencyToDecimalCurrency, CurrencyToDecimalCurrencyStage)
TESSALY_CONVERTER(DoubleToDecimalBCD, NumToDecimalBCD<TDoubleSource>)
TESSALY_CONVERTER(DoubleToBoolean, NumToBoolean<TDoubleSource>)
TESSALY_CONVERTER(DoubleToString, NumToText<TDoubleSource, ttString>)
TESSALY_CONVERTER(DoubleToWideString, NumToText<TDoubleSource, ttWideString>)
TESSALY_CONVERTER(DoubleToStringByRef, NumToText<TDoubleSource, ttStringByRef>)
TESSALY_CONVERTER(DoubleToWideStringByRef, NumToText<TDoubleSource, ttWideStringByRef>)
TESSALY_CONVERTER(DoubleToMemo, NumToText<TDoubleSource, ttMemo>)
TESSALY_CONVERTER(DoubleToWideMemo, NumToText<TDoubleSource, ttWideMemo>)
TESSALY_CONVERTER(DoubleToFixedBinary, ToBinary<btFixed, TDoubleSource::Width>)
TESSALY_CONVERTER(DoubleToVarBinary, ToBinary<btVar, TDoubleSource::Width>)
TESSALY_CONVERTER(DoubleToFixedBinaryByRef, ToBinary<btFixedByRef, TDoubleSource::Width>)
TESSALY_CONVERTER(DoubleToVarBinaryByRef, ToBinary<btVarByRef, TDoubleSource::Width>)
TESSALY_CONVERTER(DoubleToVariant, NumToVariant<TDoubleSource>)
TESSALY_CONVERTER(DoubleToBlob, ToBinary<btBlob, TDoubleSource::Width>)
TESSALY_CONVERTER(ExtendedToInt8, NumToInt<TExtendedSource, int8_t>)
TESSALY_CONVERTER(ExtendedToUInt8, NumToInt<TExtendedSource, uint8_t>)
TESSALY_CONVERTER(ExtendedToInt16, NumToInt<TExtendedSource, int16_t>)
TESSALY_CONVERTER(ExtendedToUInt16, NumToInt<TExtendedSource, uint16_t>)
TESSALY_CONVERTER(ExtendedToInt32, NumToInt<TExtendedSource, int32_t>)
TESSALY_CONVERTER(ExtendedToUInt32, NumToInt<TExtendedSource, uint32_t>)
TESSALY_CONVERTER(ExtendedToInt64, NumToInt<TExtendedSource, int64_t>)
TESSALY_CONVERTER(ExtendedToUInt64, NumToInt<TExtendedSource, uint64_t>)
TESSALY_CONVERTER(ExtendedToSingle, NumToSingle<TExtendedSource>)
TESSALY_CONVERTER(ExtendedToDouble, NumToDouble<TExtendedSource>)
TESSALY_CONVERTER(ExtendedToDecimalCurrency, NumToDecimalCurrency<TExtendedSource>)
TESSALY_CONVERTER(ExtendedToDecimalBCD, NumToDecimalBCD<TExtendedSource>)
TESSALY_CONVERTER(ExtendedToBoolean, NumToBoolean<TExtendedSource>)
TESSALY_CONVERTER(ExtendedToString, NumToText<TExtendedSource, ttString>)
TESSALY_CONVERTER(ExtendedToWideString, NumToText<TExtendedSource, ttWideString>)
TESSALY_CONVERTER(ExtendedToStringByRef, NumToText<TExtendedSource, ttStringByRef>)
TESSALY_CONVERTER(ExtendedToWideStringByRef, NumToText<TExtendedSource, ttWideStringByRef>)
TESSALY_CONVERTER(ExtendedToMemo, NumToText<TExtendedSource, ttMemo>)
TESSALY_CONVERTER(ExtendedToWideMemo, NumToText<TExtendedSource, ttWideMemo>)
TESSALY_CONVERTER(ExtendedToFixedBinary, ToBinary<btFixed, TExtendedSource::Width>)
TESSALY_CONVERTER(ExtendedToVarBinary, ToBinary<btVar, TExtendedSource::Width>)
TESSALY_CONVERTER(ExtendedToFixedBinaryByRef, ToBinary<btFixedByRef, TExtendedSource::Width>)
TESSALY_CONVERTER(ExtendedToVarBinaryByRef, ToBinary<btVarByRef, TExtendedSource::Width>)
TESSALY_CONVERTER(ExtendedToVariant, NumToVariant<TExtendedSource>)
TESSALY_CONVERTER(ExtendedToBlob, ToBinary<btBlob, TExtendedSource::Width>)
TESSALY_CONVERTER(DecimalCurrencyToInt8, NumToInt<TCurrencySource, int8_t>)
TESSALY_CONVERTER(DecimalCurrencyToUInt8, NumToInt<TCurrencySource, uint8_t>)
TESSALY_CONVERTER(DecimalCurrencyToInt16, NumToInt<TCurrencySource, int16_t>)
TESSALY_CONVERTER(DecimalCurrencyToUInt16, NumToInt<TCurrencySource, uint16_t>)
TESSALY_CONVERTER(DecimalCurrencyToInt32, NumToInt<TCurrencySource, int32_t>)
TESSALY_CONVERTER(DecimalCurrencyToUInt32, NumToInt<TCurrencySource, uint32_t>)
TESSALY_CONVERTER(DecimalCurrencyToInt64, NumToInt<TCurrencySource, int64_t>)
TESSALY_CONVERTER(DecimalCurrencyToUInt64, NumToInt<TCurrencySource, uint64_t>)
TESSALY_CONVERTER(DecimalCurrencyToSingle, NumToSingle<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToDouble, NumToDouble<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToExtended, NumToDouble<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToDecimalCurrency, NumToDecimalCurrency<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToDecimalBCD, NumToDecimalBCD<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToBoolean, NumToBoolean<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToString, NumToText<TCurrencySource, ttString>)
TESSALY_CONVERTER(DecimalCurrencyToWideString, NumToText<TCurrencySource, ttWideString>)
TESSALY_CONVERTER(DecimalCurrencyToStringByRef, NumToText<TCurrencySource, ttStringByRef>)
TESSALY_CONVERTER(DecimalCurrencyToWideStringByRef, NumToText<TCurrencySource, ttWideStringByRef>)
TESSALY_CONVERTER(DecimalCurrencyToMemo, NumToText<TCurrencySource, ttMemo>)
TESSALY_CONVERTER(DecimalCurrencyToWideMemo, NumToText<TCurrencySource, ttWideMemo>)
TESSALY_CONVERTER(DecimalCurrencyToFixedBinary, ToBinary<btFixed, TCurrencySource::Width>)
TESSALY_CONVERTER(DecimalCurrencyToVarBinary, ToBinary<btVar, TCurrencySource::Width>)
TESSALY_CONVERTER(DecimalCurrencyToFixedBinaryByRef, ToBinary<btFixedByRef, TCurrencySource::Width>)
TESSALY_CONVERTER(DecimalCurrencyToVarBinaryByRef, ToBinary<btVarByRef, TCurrencySource::Width>)
TESSALY_CONVERTER(DecimalCurrencyToVariant, NumToVariant<TCurrencySource>)
TESSALY_CONVERTER(DecimalCurrencyToBlob, ToBinary<btBlob, TCurrencySource::Width>)
TESSALY_CONVERTER(DecimalBCDToInt8, NumToInt<TBcdSource, int8_t>)
TESSALY_CONVERTER(DecimalBCDToUInt8, NumToInt<TBcdSource, uint8_t>)
TESSALY_CONVERTER(DecimalBCDToInt16, NumToInt<TBcdSource, int16_t>)
TESSALY_CONVERTER(DecimalBCDToUInt16, NumToInt<TBcdSource, uint16_t>)
TESSALY_CONVERTER(DecimalBCDToInt32, NumToInt<TBcdSource, int32_t>)
TESSALY_CONVERTER(DecimalBCDToUInt32, NumToInt<TBcdSource, uint32_t>)
TESSALY_CONVERTER(DecimalBCDToInt64, NumToInt<TBcdSource, int64_t>)
TESSALY_CONVERTER(DecimalBCDToUInt64, NumToInt<TBcdSource, uint64_t>)
TESSALY_CONVERTER(DecimalBCDToSingle, NumToSingle<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToDouble, NumToDouble<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToExtended, NumToDouble<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToDecimalCurrency, NumToDecimalCurrency<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToDecimalBCD, NumToDecimalBCD<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToBoolean, NumToBoolean<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToString, NumToText<TBcdSource, ttString>)
TESSALY_CONVERTER(DecimalBCDToWideString, NumToText<TBcdSource, ttWideString>)
TESSALY_CONVERTER(DecimalBCDToStringByRef, NumToText<TBcdSource, ttStringByRef>)
TESSALY_CONVERTER(DecimalBCDToWideStringByRef, NumToText<TBcdSource, ttWideStringByRef>)
TESSALY_CONVERTER(DecimalBCDToMemo, NumToText<TBcdSource, ttMemo>)
TESSALY_CONVERTER(DecimalBCDToWideMemo, NumToText<TBcdSource, ttWideMemo>)
TESSALY_CONVERTER(DecimalBCDToFixedBinary, ToBinary<btFixed, TBcdSource::Width>)
TESSALY_CONVERTER(DecimalBCDToVarBinary, ToBinary<btVar, TBcdSource::Width>)
TESSALY_CONVERTER(DecimalBCDToFixedBinaryByRef, ToBinary<btFixedByRef, TBcdSource::Width>)
TESSALY_CONVERTER(DecimalBCDToVarBinaryByRef, ToBinary<btVarByRef, TBcdSource::Width>)
TESSALY_CONVERTER(DecimalBCDToVariant, NumToVariant<TBcdSource>)
TESSALY_CONVERTER(DecimalBCDToBlob, ToBinary<btBlob, TBcdSource::Width>)
// clang-format on

} // namespace tessaly
