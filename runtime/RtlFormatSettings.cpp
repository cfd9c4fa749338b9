/*
 * Converts numbers, dates and times to text and back, and reads booleans, with separators,
 * patterns and AM/PM markers taken from a TFormatSettings. Overloads without settings use one
 * shared default object that a setter can overwrite, so their results depend on it. The readers
 * check the text by hand and report bad input by returning false. The float writers reduce a value
 * to digits and an exponent, then lay these out; the date writer walks a pattern and calls itself
 * for nested ones. A combined date and time is split and handed to the date and time readers.
 */
#include "runtime/RtlFormatSettings.h"

#include "runtime/RtlDateTime.h"
#include "runtime/RtlUnitObject.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessaly {

namespace {

// Valid from first use: formatting needs its defaults before any unit starts.
TUnitObject<TFormatSettings> GDefaultFormatSettings{"The default format settings", "RtlFormatSettings"};

TFormatSettings& DefaultsStorage() {
    return GDefaultFormatSettings.GetOrStart([] { return std::make_unique<TFormatSettings>(); });
}

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits only, after an optional sign; `neg` tells the sign.
bool SplitSign(std::string_view& s, bool& neg) {
    // The sign is cut off because std::from_chars takes no plus, and no minus for an unsigned
    // target. Only one is removed, so '+-5' fails, as do a lone sign and empty text.
    neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    for (char c : s)
        if (!IsDigit(c))
            return false;
    return true;
}

// Only the front is trimmed, so the integer readers take ' 42' but refuse '42 '. Without the
// unsigned cast, UTF-8 bytes above 127 would be negative where char is signed and count as blanks.
std::string_view SkipLeadingBlanks(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) < 33)
        s.remove_prefix(1);
    return s;
}

} // namespace

// Hands out the shared object, not a copy, so a reference kept by a caller follows a later
// SetDefaultFormatSettings.
const TFormatSettings& DefaultFormatSettings() {
    return DefaultsStorage();
}

void SetDefaultFormatSettings(const TFormatSettings& settings) {
    DefaultsStorage() = settings;
}

std::string_view TrimText(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) < 33)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 33)
        s.remove_suffix(1);
    return s;
}

bool TryStrToUInt64(std::string_view text, uint64_t& value) {
    std::string_view s = SkipLeadingBlanks(text);
    bool neg;
    if (!SplitSign(s, neg))
        return false;
    uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    // '-0' passes as zero, '-1' is refused.
    if (neg && v != 0)
        return false;
    value = v;
    return true;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
    std::string_view s = SkipLeadingBlanks(text);
    bool neg;
    if (!SplitSign(s, neg))
        return false;
    uint64_t mag = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    if (neg) {
        // The magnitude is read unsigned so that the lowest value works: 9223372036854775808 fits
        // only with a minus, and 0 - mag then wraps to its two's complement pattern.
        if (mag > uint64_t(1) << 63)
            return false;
        value = static_cast<int64_t>(0 - mag);
    } else {
        if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return false;
        value = static_cast<int64_t>(mag);
    }
    return true;
}

bool TryStrToInt(std::string_view text, int32_t& value) {
    int64_t v;
    if (!TryStrToInt64(text, v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Checks the whole grammar before calling std::from_chars, which by itself would accept 'inf' and
// 'nan' and stop at trailing characters without an error. value is written only on success.
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings) {
    const char dec = settings.DecimalSeparator;
    // Grouped digits are refused, not skipped. A blank separator is let through here because
    // blanks at the ends are legal; the second test, after trimming, refuses it inside the number,
    // as in '1 234'.
    if (settings.ThousandSeparator != dec &&
        text.find(settings.ThousandSeparator) != std::string_view::npos &&
        static_cast<unsigned char>(settings.ThousandSeparator) >= 33)
        return false;
    // With ',' as the decimal separator, '3,25' is rewritten below to '3.25' for std::from_chars.
    // A '.' already in the text would then pass as a decimal point, so it is refused first.
    if (dec != '.' && text.find('.') != std::string_view::npos)
        return false;
    std::string s(TrimText(text));
    if (s.find(settings.ThousandSeparator) != std::string::npos && settings.ThousandSeparator != dec)
        return false;
    if (dec != '.')
        for (char& c : s)
            if (c == dec)
                c = '.';
    // sign, digits [. digits], [E [sign] digits]; at least one mantissa digit.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i]))
            ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so '.5' and '5.' are numbers and '.'
    // is not. Past this test s is not empty, which s[0] below relies on.
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < s.size() && IsDigit(s[i]))
            ++i, ++expDigits;
        if (expDigits == 0)
            return false;
    }
    if (i != s.size())
        return false;
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    double v = 0;
    const auto r = std::from_chars(first, s.data() + s.size(), v, std::chars_format::general);
    if (r.ptr != s.data() + s.size())
        return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow (a negative exponent) reads as zero; overflow is refused.
        const size_t e = s.find_first_of("eE");
        // '1e-400' becomes 0 and '-1e-400' negative zero, while '1e400' has no minus after the e
        // and fails.
        if (e == std::string::npos || s.find('-', e) == std::string::npos)
            return false;
        v = s[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return false;
    }
    if (!std::isfinite(v))
        return false;
    value = v;
    return true;
}

bool TryStrToFloat(std::string_view text, double& value) {
    return TryStrToFloat(text, value, DefaultFormatSettings());
}

// Numbers are tried first and a nonzero one is true, so '2' reads as true. The words match in any
// ASCII case; other text, such as 'yes', leaves value alone.
bool TryStrToBool(std::string_view text, bool& value, const TFormatSettings& settings) {
    const std::string_view t = TrimText(text);
    int64_t i;
    if (TryStrToInt64(t, i)) {
        value = i != 0;
        return true;
    }
    double d;
    if (TryStrToFloat(t, d, settings)) {
        value = d != 0.0;
        return true;
    }
    if (SameTextAscii(t, "True")) {
        value = true;
        return true;
    }
    if (SameTextAscii(t, "False")) {
        value = false;
        return true;
    }
    return false;
}

bool TryStrToBool(std::string_view text, bool& value) {
    return TryStrToBool(text, value, DefaultFormatSettings());
}

namespace {

// Digits and decimal exponent of the value rounded to `digits` significant digits,
// trailing zeros removed: value = 0.d1d2... * 10^exp10.
void SignificantDigits(double value, int digits, std::string& mant, int& exp10) {
    char buf[64];
    // 1234.5 at 15 digits prints as 1.23450000000000e+03. Keeping digits only drops the point,
    // whatever character the C locale uses, and trimming leaves 12345. The exponent 3 becomes 4
    // because the point moves in front of the first digit.
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, std::fabs(value));
    // buf: d.ddddde[+-]xx
    std::string s(buf);
    const size_t e = s.find('e');
    mant.clear();
    for (size_t i = 0; i < e; ++i)
        if (IsDigit(s[i]))
            mant += s[i];
    exp10 = std::atoi(s.c_str() + e + 1) + 1;
    while (mant.size() > 1 && mant.back() == '0')
        mant.pop_back();
}

// Places the point by exp10: at 4, the digits 12345 give 1234.5 and the digits 12 are filled up to
// 1200; at -1, the digit 5 gives 0.05.
std::string GeneralFromDigits(bool neg, const std::string& mant, int exp10, char dec) {
    std::string out = neg ? "-" : "";
    if (mant == "0")
        return "0";
    const int n = static_cast<int>(mant.size());
    // Plain notation covers exp10 from -3 to 15: 0.0001 stays plain while 0.00001 becomes 1E-5,
    // and 1E14 is written out in full while 1E15 is not. The printed exponent is exp10 - 1, as one
    // digit stands before the point.
    if (exp10 > 15 || exp10 < -3) {
        out += mant[0];
        if (n > 1) {
            out += dec;
            out += mant.substr(1);
        }
        const int e = exp10 - 1;
        out += e < 0 ? "E-" : "E";
        out += std::to_string(e < 0 ? -e : e);
        return out;
    }
    if (exp10 <= 0) {
        out += '0';
        out += dec;
        out.append(static_cast<size_t>(-exp10), '0');
        out += mant;
        return out;
    }
    if (n <= exp10) {
        out += mant;
        out.append(static_cast<size_t>(exp10 - n), '0');
        return out;
    }
    out += mant.substr(0, static_cast<size_t>(exp10));
    out += dec;
    out += mant.substr(static_cast<size_t>(exp10));
    return out;
}

} // namespace

std::string FloatToStr(double value, const TFormatSettings& settings, int digits) {
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    // Also catches negative zero, which prints without a sign.
    if (value == 0)
        return "0";
    // These limits keep the precision given to snprintf from going negative and the text inside
    // its 64-byte buffer.
    if (digits < 1)
        digits = 1;
    if (digits > 17)
        digits = 17;
    std::string mant;
    int exp10;
    SignificantDigits(value, digits, mant, exp10);
    return GeneralFromDigits(value < 0, mant, exp10, settings.DecimalSeparator);
}

std::string FloatToStr(double value) {
    return FloatToStr(value, DefaultFormatSettings());
}

// Tries growing digit counts until the text reads back as the same single. For 0.1f one digit is
// enough and gives 0.1, where 15 digits of the widened double would give 0.100000001490116.
std::string SingleToStr(float value, const TFormatSettings& settings) {
    if (std::isnan(value) || std::isinf(value) || value == 0)
        return FloatToStr(static_cast<double>(value), settings);
    // The fewest digits (up to 9) that read back as the same single.
    for (int digits = 1; digits <= 9; ++digits) {
        std::string mant;
        int exp10;
        SignificantDigits(static_cast<double>(value), digits, mant, exp10);
        const std::string probe = mant.substr(0, 1) + "." + (mant.size() > 1 ? mant.substr(1) : "0") + "e" +
                                  std::to_string(exp10 - 1);
        // A probe that cannot be read leaves back at 0, which never matches because zero has
        // returned above. The digits carry no sign, hence the comparison with the absolute value.
        float back = 0;
        std::from_chars(probe.data(), probe.data() + probe.size(), back);
        if (back == std::fabs(value))
            return GeneralFromDigits(value < 0, mant, exp10, settings.DecimalSeparator);
    }
    return FloatToStr(static_cast<double>(value), settings, 9);
}

// ---- dates ------------------------------------------------------------------------

namespace {

constexpr double CMSecsPerDay = 86400000.0;

constexpr const char* CMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* CDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// DecodeDateTime for values it accepts; false (fields untouched) for the others.
bool TryDecodeDateTime(double value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                       int& msec) {
    if (!std::isfinite(value) || value < MinDateTime || value >= 2958466.0)
        return false;
    try {
        DecodeDateTime(value, year, month, day, hour, minute, second, msec);
    } catch (const EConvertError&) {
        return false; // rounds to a day beyond 31 December 9999
    }
    return true;
}

} // namespace

namespace {

std::string Pad(int v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<size_t>(width - static_cast<int>(s.size())), '0');
    return s;
}

// Upper and lower case count as one run. At a position that matches c the result is at least 1,
// which is what moves the pattern loop forward.
size_t CountRun(std::string_view f, size_t i, char c) {
    size_t n = 0;
    while (i + n < f.size() && UpperAscii(f[i + n]) == UpperAscii(c))
        ++n;
    return n;
}

// The whole pattern is searched up front because an hour may stand before the marker and must
// already know which clock to use. Quoted text is skipped, so a literal 'am/pm' does not switch
// the clock.
bool HasAmPm(std::string_view f) {
    char quote = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (quote) {
            if (f[i] == quote)
                quote = 0;
            continue;
        }
        if (f[i] == '"' || f[i] == '\'') {
            quote = f[i];
            continue;
        }
        if (SameTextAscii(f.substr(i, 5), "am/pm") || SameTextAscii(f.substr(i, 3), "a/p"))
            return true;
    }
    return false;
}

// 0 = Sunday, for a valid proleptic Gregorian date.
int WeekDayIndex(int year, int month, int day) {
    // January and February count with the year before, so that a leap day affects only the dates
    // after it. For 1 January 2000 the sum is 1999 + 499 - 19 + 4 + 0 + 1 = 2484, which leaves 6,
    // Saturday.
    static constexpr int CMonthOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3)
        --year;
    return (year + year / 4 - year / 100 + year / 400 + CMonthOffsets[month - 1] + day) % 7;
}

// depth is 0 for the caller's pattern and 1 for one taken from the settings. 'c' and 't' expand
// only at 0, so a settings pattern that contains them copies the letter and cannot recurse without
// end.
void FormatInto(std::string& out, std::string_view f, double value, const TFormatSettings& fs, int depth) {
    // A value that cannot be decoded leaves these untouched and is written as midnight on 30
    // December 1899, the day numbered zero.
    int y = 1899, mo = 12, d = 30, h = 0, mi = 0, s = 0, ms = 0;
    TryDecodeDateTime(value, y, mo, d, h, mi, s, ms);
    const bool ampm = HasAmPm(f);
    // Makes 'm' or 'mm' mean minutes after an hour. In 'hh:mm' the colon leaves the flag set, as
    // quoted text does, while another field such as 's' or 'd' clears it. Three or more letters
    // give the month name in either case.
    bool lastWasHour = false;
    for (size_t i = 0; i < f.size();) {
        const char c = f[i];
        const char u = UpperAscii(c);
        if (c == '"' || c == '\'') {
            // The text ends at the same kind of quote, so the other kind can stand inside it. An
            // unclosed quote takes the rest of the pattern.
            const size_t end = f.find(c, i + 1);
            const size_t stop = end == std::string_view::npos ? f.size() : end;
            out.append(f.substr(i + 1, stop - i - 1));
            i = stop + (end == std::string_view::npos ? 0 : 1);
            continue;
        }
        if (u == 'Y') {
            const size_t n = CountRun(f, i, 'y');
            out += n <= 2 ? Pad(y % 100, 2) : Pad(y, 4);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (u == 'M') {
            const size_t n = CountRun(f, i, 'm');
            if (lastWasHour && n <= 2)
                out += n == 1 ? std::to_string(mi) : Pad(mi, 2);
            else if (n >= 4)
                out += CMonthNames[mo - 1];
            else if (n == 3)
                out += std::string(CMonthNames[mo - 1]).substr(0, 3);
            else
                out += n == 1 ? std::to_string(mo) : Pad(mo, 2);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (u == 'D') {
            const size_t n = CountRun(f, i, 'd');
            if (n <= 2) {
                out += n == 1 ? std::to_string(d) : Pad(d, 2);
            } else {
                // From the decoded date, so a value out of range names the day of the
                // date every other field falls back to.
                const std::string name = CDayNames[WeekDayIndex(y, mo, d)];
                out += n == 3 ? name.substr(0, 3) : name;
            }
            i += n;
            lastWasHour = false;
            continue;
        }
        if (u == 'H') {
            const size_t n = CountRun(f, i, 'h');
            int hh = h;
            // Hour 0 becomes 12 and 13 becomes 1; the AM/PM marker is chosen from the unchanged h.
            if (ampm) {
                hh = h % 12;
                if (hh == 0)
                    hh = 12;
            }
            out += n == 1 ? std::to_string(hh) : Pad(hh, 2);
            i += n;
            lastWasHour = true;
            continue;
        }
        if (u == 'N') {
            const size_t n = CountRun(f, i, 'n');
            out += n == 1 ? std::to_string(mi) : Pad(mi, 2);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (u == 'S') {
            const size_t n = CountRun(f, i, 's');
            out += n == 1 ? std::to_string(s) : Pad(s, 2);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (u == 'Z') {
            const size_t n = CountRun(f, i, 'z');
            out += n == 1 ? std::to_string(ms) : Pad(ms, 3);
            i += n;
            lastWasHour = false;
            continue;
        }
        if (u == 'A' && SameTextAscii(f.substr(i, 5), "am/pm")) {
            out += h < 12 ? fs.TimeAMString : fs.TimePMString;
            i += 5;
            continue;
        }
        // The short marker follows the case of its first letter: 'A/P' gives A or P. An 'a' that
        // starts neither marker is copied as plain text.
        if (u == 'A' && SameTextAscii(f.substr(i, 3), "a/p")) {
            out += h < 12 ? (c == 'a' ? "a" : "A") : (c == 'a' ? "p" : "P");
            i += 3;
            continue;
        }
        if (u == 'C' && depth == 0) {
            FormatInto(out, fs.ShortDateFormat, value, fs, 1);
            // At exactly midnight 'c' writes the date alone.
            if (h != 0 || mi != 0 || s != 0 || ms != 0) {
                out += ' ';
                FormatInto(out, fs.LongTimeFormat, value, fs, 1);
            }
            ++i;
            continue;
        }
        if (u == 'T' && depth == 0) {
            const size_t n = CountRun(f, i, 't');
            FormatInto(out, n >= 2 ? fs.LongTimeFormat : fs.ShortTimeFormat, value, fs, 1);
            i += n;
            continue;
        }
        // A slash or colon in a pattern means the configured separator; inside quotes it stays the
        // character itself.
        if (c == '/') {
            out += fs.DateSeparator;
        } else if (c == ':') {
            out += fs.TimeSeparator;
        } else {
            out += c;
        }
        ++i;
    }
}

} // namespace

std::string FormatDateTime(std::string_view format, double value, const TFormatSettings& settings) {
    std::string out;
    FormatInto(out, format.empty() ? std::string_view("c") : format, value, settings, 0);
    return out;
}

std::string FormatDateTime(std::string_view format, double value) {
    return FormatDateTime(format, value, DefaultFormatSettings());
}

namespace {

// Only bare digits pass: no sign, no blank, no empty text. Callers allow at most 4 digits, so v
// cannot overflow.
bool ReadNumber(std::string_view s, int& out, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits)
        return false;
    int v = 0;
    for (char c : s) {
        if (!IsDigit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

bool TryStrToDate(std::string_view text, double& value, const TFormatSettings& settings) {
    const std::string_view t = TrimText(text);
    // Field order from the first of each letter in the short date format.
    const std::string& f = settings.ShortDateFormat;
    size_t py = std::string::npos, pm = std::string::npos, pd = std::string::npos;
    for (size_t i = 0; i < f.size(); ++i) {
        const char u = UpperAscii(f[i]);
        if (u == 'Y' && py == std::string::npos)
            py = i;
        if (u == 'M' && pm == std::string::npos)
            pm = i;
        if (u == 'D' && pd == std::string::npos)
            pd = i;
    }
    std::string_view parts[3];
    size_t n = 0, start = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == settings.DateSeparator) {
            if (n == 3)
                return false;
            parts[n++] = t.substr(start, i - start);
            start = i + 1;
        }
    }
    if (n != 3)
        return false;
    // Rank of each field: 0, 1 or 2 in the text.
    int ry, rm, rd;
    // A format that lacks one of the letters gives no full order, so year, month, day is used.
    if (py == std::string::npos || pm == std::string::npos || pd == std::string::npos) {
        ry = 0, rm = 1, rd = 2;
    } else {
        // A field's rank is the number of other fields whose letter comes earlier. In 'dd/mm/yyyy'
        // the letters first appear at 0, 3 and 6, so the day is part 0, the month part 1 and the
        // year part 2.
        ry = static_cast<int>((py > pm) + (py > pd));
        rm = static_cast<int>((pm > py) + (pm > pd));
        rd = static_cast<int>((pd > py) + (pd > pm));
    }
    int y, m, d;
    if (!ReadNumber(parts[ry], y, 4) || !ReadNumber(parts[rm], m, 2) || !ReadNumber(parts[rd], d, 2))
        return false;
    // The length of the text decides, not the number: '0024' stays the year 24. With a window of
    // 50, '49' becomes 2049 and '50' becomes 1950.
    if (parts[ry].size() <= 2)
        y += y < settings.TwoDigitYearCenturyWindow ? 2000 : 1900;
    return TryEncodeDateTime(y, m, d, 0, 0, 0, 0, value);
}

bool TryStrToTime(std::string_view text, double& value, const TFormatSettings& settings) {
    std::string_view t = TrimText(text);
    int pmShift = -1; // -1: 24-hour clock, 0: AM, 12: PM
    auto endsWithText = [&](const std::string& marker) {
        // An empty marker must not match: it would fit the end of every text and force the 12-hour
        // clock.
        return !marker.empty() && t.size() >= marker.size() &&
               SameTextAscii(t.substr(t.size() - marker.size()), marker);
    };
    if (endsWithText(settings.TimeAMString)) {
        pmShift = 0;
        t = TrimText(t.substr(0, t.size() - settings.TimeAMString.size()));
    } else if (endsWithText(settings.TimePMString)) {
        pmShift = 12;
        t = TrimText(t.substr(0, t.size() - settings.TimePMString.size()));
    }
    int fields[3] = {0, 0, 0};
    int count = 0, ms = 0;
    size_t start = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        const bool end = i == t.size();
        if (end || t[i] == settings.TimeSeparator) {
            std::string_view part = t.substr(start, i - start);
            if (count == 3)
                return false;
            const size_t dot = part.find(settings.DecimalSeparator);
            if (dot != std::string_view::npos) {
                // Only the seconds carry a fraction, and only as the last field.
                if (!end || count != 2)
                    return false;
                const std::string_view frac = part.substr(dot + 1);
                if (frac.empty() || frac.size() > 9)
                    return false;
                int digits = 0;
                // Milliseconds come from the first three digits: '.5' is filled up to 500 and
                // '.1239' is cut to 123, not rounded. The dropped characters must still be digits.
                for (size_t k = 0; k < frac.size(); ++k) {
                    if (!IsDigit(frac[k]))
                        return false;
                    if (k < 3)
                        ms = ms * 10 + (frac[k] - '0'), ++digits;
                }
                while (digits < 3)
                    ms *= 10, ++digits;
                part = part.substr(0, dot);
            }
            // An empty field is refused, so '10:' fails. Fields not given keep their 0, so '18'
            // alone means 18:00.
            if (!ReadNumber(part, fields[count], 2))
                return false;
            ++count;
            start = i + 1;
        }
    }
    if (count == 0)
        return false;
    int h = fields[0];
    // A marked hour must be 1 to 12. Taking h % 12 first makes 12 AM hour 0 and 12 PM hour 12,
    // while 1 PM gives 13.
    if (pmShift >= 0) {
        if (h < 1 || h > 12)
            return false;
        h = h % 12 + pmShift;
    }
    if (h > 23 || fields[1] > 59 || fields[2] > 59)
        return false;
    // The result is a fraction of a day: 18:00 is 64800000 ms, or 0.75.
    value = ((h * 3600.0 + fields[1] * 60.0 + fields[2]) * 1000.0 + ms) / CMSecsPerDay;
    return true;
}

bool TryStrToDateTime(std::string_view text, double& value, const TFormatSettings& settings) {
    const std::string_view t = TrimText(text);
    const size_t firstTimeSep = t.find(settings.TimeSeparator);
    if (firstTimeSep == std::string_view::npos)
        return TryStrToDate(t, value, settings);
    // The last blank before the first time separator divides date from time, so '31/12/2024 10:30
    // PM' is cut before the 10 and keeps PM with the time. Without such a blank, as in '10:30 PM',
    // the whole text is a time.
    const size_t blank = t.substr(0, firstTimeSep).rfind(' ');
    if (blank == std::string_view::npos)
        return TryStrToTime(t, value, settings);
    double date, time;
    if (!TryStrToDate(t.substr(0, blank), date, settings) ||
        !TryStrToTime(t.substr(blank + 1), time, settings))
        return false;
    // In a negative value the fraction still counts forward within its day, so the time is
    // subtracted: date -1 with 06:00 is -1.25.
    value = date < 0 ? date - time : date + time;
    return true;
}

} // namespace tessaly
