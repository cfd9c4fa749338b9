#include "runtime/RtlBcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tessaly {

namespace {

// Working form of a decimal: digit values (0..9), most significant first, the last
// Places of them the fraction. Digits.size() >= Places always holds.
struct TDec {
    bool Neg = false;
    int Places = 0;
    std::string Digits;

    bool IsZero() const {
        for (const char d : Digits)
            if (d != 0)
                return false;
        return true;
    }
    int IntDigits() const { return static_cast<int>(Digits.size()) - Places; }
};

// A larger exponent can only be meant for zero: any other digit would need more than
// 64 digits or 63 places.
constexpr int MaxExponent = 1000;

TDec FromBcd(const TBcd& bcd) {
    TDec d;
    const int prec = bcd.Precision > TBcd::MaxDigits ? TBcd::MaxDigits : bcd.Precision;
    d.Neg = bcd.IsNegative();
    d.Places = bcd.Places();
    d.Digits.reserve(prec);
    for (int i = 0; i < prec; ++i) {
        const uint8_t v = bcd.Digit(i);
        d.Digits.push_back(static_cast<char>(v > 9 ? 0 : v));
    }
    if (static_cast<int>(d.Digits.size()) < d.Places)
        d.Digits.insert(0, d.Places - d.Digits.size(), 0);
    return d;
}

void TrimLeading(TDec& d) {
    size_t n = 0;
    const size_t intDigits = static_cast<size_t>(d.IntDigits());
    while (n < intDigits && d.Digits[n] == 0)
        ++n;
    d.Digits.erase(0, n);
}

// Adds one unit in the last place to the magnitude.
void IncrementMagnitude(TDec& d) {
    for (size_t i = d.Digits.size(); i-- > 0;) {
        if (d.Digits[i] < 9) {
            ++d.Digits[i];
            return;
        }
        d.Digits[i] = 0;
    }
    d.Digits.insert(d.Digits.begin(), 1);
}

// Rounds half away from zero to `places` fraction places.
void RoundTo(TDec& d, int places) {
    if (d.Places <= places)
        return;
    const size_t drop = static_cast<size_t>(d.Places - places);
    const bool up = d.Digits[d.Digits.size() - drop] >= 5;
    d.Digits.resize(d.Digits.size() - drop);
    d.Places = places;
    if (up)
        IncrementMagnitude(d);
}

bool Fits(const TDec& d) {
    return d.Digits.size() <= static_cast<size_t>(TBcd::MaxDigits) && d.Places <= TBcd::MaxPlaces;
}

// Stores d in the record. Trailing fraction zeros are dropped as far as needed to fit;
// with `round`, non-zero fraction digits too (half away from zero). False when the
// value still does not fit.
bool Pack(TDec d, TBcd& bcd, bool round) {
    TrimLeading(d);
    while (!Fits(d) && d.Places > 0 && d.Digits.back() == 0) {
        d.Digits.pop_back();
        --d.Places;
    }
    if (!Fits(d) && round) {
        const int excess = static_cast<int>(d.Digits.size()) - TBcd::MaxDigits;
        const int target = std::min(d.Places - std::max(excess, 0), TBcd::MaxPlaces);
        if (target >= 0) {
            RoundTo(d, target);
            TrimLeading(d);
            // A carry can add an integer digit: one more place then has to go.
            if (!Fits(d) && d.Places > 0)
                RoundTo(d, d.Places - 1);
        }
    }
    if (!Fits(d))
        return false;
    if (d.Digits.empty())
        d.Digits.push_back(0);
    std::memset(&bcd, 0, sizeof(bcd));
    bcd.Precision = static_cast<uint8_t>(d.Digits.size());
    bcd.SignSpecialPlaces = static_cast<uint8_t>(d.Places);
    if (d.Neg && !d.IsZero())
        bcd.SignSpecialPlaces |= TBcd::SignBit;
    for (size_t i = 0; i < d.Digits.size(); ++i)
        bcd.SetDigit(static_cast<int>(i), static_cast<uint8_t>(d.Digits[i]));
    return true;
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

bool ParseDec(std::string_view s, char sep, TDec& d) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    s = s.substr(b, e - b);
    size_t i = 0;
    d = TDec();
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        d.Neg = s[i] == '-';
        ++i;
    }
    bool anyDigit = false, seenSep = false;
    int fracDigits = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            anyDigit = true;
            d.Digits.push_back(static_cast<char>(c - '0'));
            if (seenSep)
                ++fracDigits;
        } else if (c == sep && !seenSep) {
            seenSep = true;
        } else {
            break;
        }
    }
    if (!anyDigit)
        return false;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
        ++i;
        bool expNeg = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
            expNeg = s[i] == '-';
            ++i;
        }
        bool expDigit = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            expDigit = true;
            if (exponent <= MaxExponent)
                exponent = exponent * 10 + (s[i] - '0');
        }
        if (!expDigit)
            return false;
        if (expNeg)
            exponent = -exponent;
    }
    if (i != s.size())
        return false;
    if (exponent > MaxExponent || exponent < -MaxExponent) {
        if (!d.IsZero())
            return false;
        exponent = 0;
    }
    long places = fracDigits - exponent;
    if (places < 0) {
        d.Digits.append(static_cast<size_t>(-places), 0);
        places = 0;
    }
    d.Places = static_cast<int>(places);
    if (static_cast<int>(d.Digits.size()) < d.Places)
        d.Digits.insert(0, d.Places - d.Digits.size(), 0);
    return true;
}

std::string FormatDec(const TDec& src, char sep, bool keepPlaces) {
    TDec d = src;
    TrimLeading(d);
    std::string out;
    if (d.Neg && !d.IsZero())
        out.push_back('-');
    const size_t intDigits = static_cast<size_t>(d.IntDigits());
    if (intDigits == 0)
        out.push_back('0');
    for (size_t i = 0; i < intDigits; ++i)
        out.push_back(static_cast<char>('0' + d.Digits[i]));
    size_t fracEnd = d.Digits.size();
    if (!keepPlaces)
        while (fracEnd > intDigits && d.Digits[fracEnd - 1] == 0)
            --fracEnd;
    if (fracEnd > intDigits) {
        out.push_back(sep);
        for (size_t i = intDigits; i < fracEnd; ++i)
            out.push_back(static_cast<char>('0' + d.Digits[i]));
    }
    return out;
}

TDec FromUInt64(uint64_t v, bool neg) {
    TDec d;
    d.Neg = neg;
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    for (const char* p = buf; p != r.ptr; ++p)
        d.Digits.push_back(static_cast<char>(*p - '0'));
    return d;
}

TBcd PackOrRaise(const TDec& d, bool round) {
    TBcd bcd;
    if (!Pack(d, bcd, round))
        throw EBcdOverflowException(RtlBcdConsts::SBcdOverflow);
    return bcd;
}

// Magnitude of the integer part (fraction truncated), or false beyond 64 bits.
bool IntegerMagnitude(const TDec& d, uint64_t& mag) {
    mag = 0;
    const int intDigits = d.IntDigits();
    for (int i = 0; i < intDigits; ++i) {
        if (__builtin_mul_overflow(mag, 10u, &mag) ||
            __builtin_add_overflow(mag, static_cast<unsigned>(d.Digits[i]), &mag))
            return false;
    }
    return true;
}

// The signed 64-bit value of a sign and magnitude, or false outside the range
// (-2^63 fits, +2^63 does not; a negative zero is 0).
bool SignedFromMagnitude(bool negative, uint64_t mag, int64_t& value) {
    const bool neg = negative && mag != 0;
    if (mag > (neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1))
        return false;
    value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
}

// Aligns both fractions to the same number of places and both integer parts to the same
// length, so that digit i of one matches digit i of the other.
void Align(TDec& a, TDec& b) {
    const int places = std::max(a.Places, b.Places);
    a.Digits.append(places - a.Places, 0);
    a.Places = places;
    b.Digits.append(places - b.Places, 0);
    b.Places = places;
    const size_t len = std::max(a.Digits.size(), b.Digits.size());
    a.Digits.insert(0, len - a.Digits.size(), 0);
    b.Digits.insert(0, len - b.Digits.size(), 0);
}

int CompareMagnitude(TDec a, TDec b) {
    Align(a, b);
    const int c = a.Digits.compare(b.Digits);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TDec AddDec(TDec a, TDec b) {
    Align(a, b);
    TDec r;
    r.Places = a.Places;
    r.Digits.assign(a.Digits.size(), 0);
    if (a.Neg == b.Neg || a.IsZero() || b.IsZero()) {
        r.Neg = a.IsZero() ? b.Neg : a.Neg;
        int carry = 0;
        for (size_t i = a.Digits.size(); i-- > 0;) {
            const int s = a.Digits[i] + b.Digits[i] + carry;
            r.Digits[i] = static_cast<char>(s % 10);
            carry = s / 10;
        }
        if (carry)
            r.Digits.insert(r.Digits.begin(), 1);
        return r;
    }
    const TDec* big = &a;
    const TDec* small = &b;
    if (a.Digits.compare(b.Digits) < 0)
        std::swap(big, small);
    r.Neg = big->Neg;
    int borrow = 0;
    for (size_t i = a.Digits.size(); i-- > 0;) {
        int s = big->Digits[i] - small->Digits[i] - borrow;
        borrow = s < 0;
        if (borrow)
            s += 10;
        r.Digits[i] = static_cast<char>(s);
    }
    return r;
}

} // namespace

TBcd NullBcd() {
    TBcd bcd;
    std::memset(&bcd, 0, sizeof(bcd));
    bcd.Precision = 1;
    return bcd;
}

bool TryStrToBcd(std::string_view text, TBcd& bcd, char decimalSeparator) {
    TDec d;
    return ParseDec(text, decimalSeparator, d) && Pack(std::move(d), bcd, false);
}

TBcd StrToBcd(std::string_view text, char decimalSeparator) {
    TBcd bcd;
    if (!TryStrToBcd(text, bcd, decimalSeparator))
        throw EBcdException(FormatArgs, RtlBcdConsts::SInvalidBcdValue, text);
    return bcd;
}

std::string BcdToStr(const TBcd& bcd, char decimalSeparator) {
    return FormatDec(FromBcd(bcd), decimalSeparator, false);
}

std::string BcdToStrPlaces(const TBcd& bcd, char decimalSeparator) {
    return FormatDec(FromBcd(bcd), decimalSeparator, true);
}

bool TryDoubleToBcd(double value, TBcd& bcd) {
    if (!std::isfinite(value))
        return false;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 15);
    return TryStrToBcd(std::string_view(buf, r.ptr - buf), bcd);
}

TBcd DoubleToBcd(double value) {
    TBcd bcd;
    if (!TryDoubleToBcd(value, bcd)) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof(buf), value);
        throw EBcdException(FormatArgs, RtlBcdConsts::SInvalidBcdFloat, std::string_view(buf, r.ptr - buf));
    }
    return bcd;
}

double BcdToDouble(const TBcd& bcd) {
    const std::string text = BcdToStr(bcd);
    double v = 0;
    const char* first = text.data();
    const bool neg = *first == '-';
    if (neg)
        ++first;
    std::from_chars(first, text.data() + text.size(), v);
    return neg ? -v : v;
}

TBcd Int64ToBcd(int64_t value) {
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return PackOrRaise(FromUInt64(mag, value < 0), false);
}

TBcd UInt64ToBcd(uint64_t value) {
    return PackOrRaise(FromUInt64(value, false), false);
}

bool TryBcdToInt64(const TBcd& bcd, int64_t& value) {
    TDec d = FromBcd(bcd);
    uint64_t mag;
    if (!IntegerMagnitude(d, mag))
        return false;
    return SignedFromMagnitude(d.Neg, mag, value);
}

int64_t BcdToInt64(const TBcd& bcd) {
    int64_t v;
    if (!TryBcdToInt64(bcd, v))
        throw EBcdOverflowException(FormatArgs, RtlBcdConsts::SBcdIntegerOverflow, BcdToStr(bcd));
    return v;
}

bool TryBcdToUInt64(const TBcd& bcd, uint64_t& value) {
    TDec d = FromBcd(bcd);
    uint64_t mag;
    if (!IntegerMagnitude(d, mag))
        return false;
    if (d.Neg && !d.IsZero())
        return false;
    value = mag;
    return true;
}

uint64_t BcdToUInt64(const TBcd& bcd) {
    uint64_t v;
    if (!TryBcdToUInt64(bcd, v))
        throw EBcdOverflowException(FormatArgs, RtlBcdConsts::SBcdIntegerOverflow, BcdToStr(bcd));
    return v;
}

bool CurrToBCD(Currency value, TBcd& bcd, int precision, int places) {
    if (precision < 1 || precision > TBcd::MaxDigits || places < 0 || places > precision ||
        places > TBcd::MaxPlaces)
        return false;
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    TDec d = FromUInt64(mag, value < 0);
    d.Digits.insert(0, 4, 0);
    d.Places = 4;
    while (d.Places > places) {
        if (d.Digits.back() != 0)
            return false;
        d.Digits.pop_back();
        --d.Places;
    }
    d.Digits.append(places - d.Places, 0);
    d.Places = places;
    TrimLeading(d);
    if (static_cast<int>(d.Digits.size()) > precision)
        return false;
    d.Digits.insert(0, precision - d.Digits.size(), 0);
    std::memset(&bcd, 0, sizeof(bcd));
    bcd.Precision = static_cast<uint8_t>(precision);
    bcd.SignSpecialPlaces = static_cast<uint8_t>(places);
    if (d.Neg && !d.IsZero())
        bcd.SignSpecialPlaces |= TBcd::SignBit;
    for (int i = 0; i < precision; ++i)
        bcd.SetDigit(i, static_cast<uint8_t>(d.Digits[i]));
    return true;
}

bool BCDToCurr(const TBcd& bcd, Currency& value) {
    TDec d = FromBcd(bcd);
    RoundTo(d, 4);
    d.Digits.append(4 - d.Places, 0);
    d.Places = 0;
    uint64_t mag;
    if (!IntegerMagnitude(d, mag))
        return false;
    return SignedFromMagnitude(d.Neg, mag, value);
}

int BcdCompare(const TBcd& a, const TBcd& b) {
    const TDec da = FromBcd(a), db = FromBcd(b);
    const bool za = da.IsZero(), zb = db.IsZero();
    const int sa = za ? 0 : (da.Neg ? -1 : 1);
    const int sb = zb ? 0 : (db.Neg ? -1 : 1);
    if (sa != sb)
        return sa < sb ? -1 : 1;
    if (sa == 0)
        return 0;
    const int m = CompareMagnitude(da, db);
    return sa > 0 ? m : -m;
}

void BcdAdd(const TBcd& a, const TBcd& b, TBcd& result) {
    result = PackOrRaise(AddDec(FromBcd(a), FromBcd(b)), true);
}

void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& result) {
    TDec nb = FromBcd(b);
    nb.Neg = !nb.Neg;
    result = PackOrRaise(AddDec(FromBcd(a), std::move(nb)), true);
}

void BcdMultiply(const TBcd& a, const TBcd& b, TBcd& result) {
    const TDec da = FromBcd(a), db = FromBcd(b);
    std::vector<int> acc(da.Digits.size() + db.Digits.size(), 0);
    for (size_t i = da.Digits.size(); i-- > 0;)
        for (size_t j = db.Digits.size(); j-- > 0;)
            acc[i + j + 1] += da.Digits[i] * db.Digits[j];
    for (size_t k = acc.size(); k-- > 1;) {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    TDec r;
    r.Neg = da.Neg != db.Neg;
    r.Places = da.Places + db.Places;
    r.Digits.reserve(acc.size());
    for (const int v : acc)
        r.Digits.push_back(static_cast<char>(v));
    result = PackOrRaise(r, true);
}

TBcd BcdRound(const TBcd& bcd, int places) {
    if (places < 0)
        places = 0;
    TDec d = FromBcd(bcd);
    RoundTo(d, places);
    return PackOrRaise(d, true);
}

TBcd BcdNegate(const TBcd& bcd) {
    TBcd r = bcd;
    TDec d = FromBcd(bcd);
    if (!d.IsZero())
        r.SignSpecialPlaces ^= TBcd::SignBit;
    return r;
}

} // namespace tessaly
