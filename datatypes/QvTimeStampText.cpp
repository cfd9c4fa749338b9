// Text forms of the SQL timestamp records: the readers, the fraction finder and the
// formatter.

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "datatypes/QvTimeStamp.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

using namespace QvTimeStampConsts;

namespace {

constexpr int CMaxFractionDigits = 6;
constexpr uint32_t CPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

std::string DecimalText(int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The reader's milliseconds, or the text's own fraction digits when they agree with
// them: the reader keeps three digits, the record keeps six.
uint32_t ChooseFractions(std::string_view text, const TFormatSettings& settings, int scale, int msec) {
    const uint32_t digits = ExtractSQLTimeStampFractions(text, settings, scale);
    if (digits / SQLTimeStampFractionsPerMSec == static_cast<uint32_t>(msec))
        return digits;
    return static_cast<uint32_t>(msec) * SQLTimeStampFractionsPerMSec;
}

// The record of a date-time text, or false.
bool ReadSQLTimeStamp(std::string_view text, const TFormatSettings& settings, int scale,
                      TSQLTimeStamp& value) {
    double dt;
    if (!TryStrToDateTime(text, dt, settings))
        return false;
    int y, m, d, h, n, s, ms;
    DecodeDateTime(dt, y, m, d, h, n, s, ms);
    value = TSQLTimeStamp{static_cast<uint16_t>(y),
                          static_cast<uint16_t>(m),
                          static_cast<uint16_t>(d),
                          static_cast<uint16_t>(h),
                          static_cast<uint16_t>(n),
                          static_cast<uint16_t>(s),
                          ChooseFractions(text, settings, scale, ms)};
    return true;
}

} // namespace

// ---- readers ----------------------------------------------------------------------------

bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, const TFormatSettings& settings,
                          int scale) {
    TSQLTimeStamp read;
    if (!ReadSQLTimeStamp(text, settings, scale, read) || !IsValidSQLTimeStamp(read)) {
        value = NullSQLTimeStamp;
        return false;
    }
    value = read;
    return true;
}

bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, int scale) {
    if (text.empty())
        return false;
    return TryStrToSQLTimeStamp(text, value, DefaultFormatSettings(), scale);
}

TSQLTimeStamp StrToSQLTimeStamp(std::string_view text, int scale) {
    TSQLTimeStamp value = NullSQLTimeStamp;
    if (!TryStrToSQLTimeStamp(text, value, scale))
        throw EConvertError(SCouldNotParseTimestamp);
    return value;
}

bool TryStrToSQLTimeStampOffset(std::string_view text, TSQLTimeStampOffset& value, int scale) {
    if (text.empty())
        return false;
    const TFormatSettings& fs = DefaultFormatSettings();
    // Trailing blanks are no zone.
    std::string_view s = text;
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    // The zone follows the first blank after the first time separator.
    const size_t timeSep = s.find(fs.TimeSeparator);
    const size_t blank = timeSep == std::string_view::npos ? std::string_view::npos : s.find(' ', timeSep);
    std::string_view dateTimeText = s;
    int zoneSign = 0;
    int zoneHours = 0, zoneMinutes = 0;
    if (blank != std::string_view::npos && blank + 1 < s.size()) {
        dateTimeText = s.substr(0, blank);
        size_t i = blank;
        while (i < s.size() && s[i] == ' ')
            ++i;
        zoneSign = s[i] == '-' ? -1 : 1;
        const std::string_view zoneText = s.substr(i + 1);
        double zone;
        if (!TryStrToTime(zoneText, zone, fs))
            throw EConvertError(FormatArgs, SInvalidTime, std::string(zoneText));
        int sec, ms;
        DecodeTime(zone, zoneHours, zoneMinutes, sec, ms);
    }
    TSQLTimeStamp read;
    if (ReadSQLTimeStamp(dateTimeText, fs, scale, read)) {
        // -00:30 has no hour to carry its sign: the minutes carry it.
        const int16_t hour = static_cast<int16_t>(zoneSign < 0 ? -zoneHours : zoneHours);
        const int16_t minute =
            static_cast<int16_t>(zoneSign < 0 && zoneHours == 0 ? -zoneMinutes : zoneMinutes);
        const TSQLTimeStampOffset result = SQLTimeStampWithZone(read, hour, minute);
        if (IsValidSQLTimeStampOffset(result)) {
            value = result;
            return true;
        }
    }
    value = NullSQLTimeStampOffset;
    return false;
}

TSQLTimeStampOffset StrToSQLTimeStampOffset(std::string_view text, int scale) {
    TSQLTimeStampOffset value = NullSQLTimeStampOffset;
    if (!TryStrToSQLTimeStampOffset(text, value, scale))
        throw EConvertError(SCouldNotParseTimestampOffset);
    return value;
}

uint32_t ExtractSQLTimeStampFractions(std::string_view text, const TFormatSettings& settings, int) {
    double dt;
    if (!TryStrToDateTime(text, dt, settings))
        return 0;
    int h, n, s, ms;
    DecodeTime(dt, h, n, s, ms);
    const std::string t(1, settings.TimeSeparator);
    // The hour, as written on a 24- or a 12-hour clock.
    size_t p = text.find(DecimalText(h) + t);
    std::string hourText = DecimalText(h);
    if (p == std::string_view::npos && h > 12) {
        hourText = DecimalText(h - 12);
        p = text.find(hourText + t);
    }
    if (p == std::string_view::npos)
        return 0;
    std::string_view rest = text.substr(p + hourText.size());
    const std::string minuteText = DecimalText(n);
    p = rest.find(minuteText + t);
    if (p == std::string_view::npos)
        return 0;
    rest = rest.substr(p + minuteText.size());
    std::string pattern = t + DecimalText(s);
    p = rest.find(pattern);
    if (p == std::string_view::npos && s < 10) {
        pattern = t + "0" + DecimalText(s);
        p = rest.find(pattern);
    }
    if (p == 0 && s == 0 && rest.substr(0, t.size() + 2) == t + "00") // ":0" of ":00.25"
        pattern = t + "00";
    if (p == std::string_view::npos)
        return 0;
    // The pattern, then one character whatever it is (the decimal separator).
    size_t i = p + pattern.size() + 1;
    uint32_t fractions = 0;
    int digits = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
        if (digits < CMaxFractionDigits)
            fractions = fractions * 10 + static_cast<uint32_t>(rest[i] - '0'), ++digits;
    return digits == 0 ? 0 : fractions * CPow10[CMaxFractionDigits - digits];
}

// ---- formatter ------------------------------------------------------------------------

namespace {

// Expanded formats ("c", "t", "ddddd") nest one level below the top; deeper ones
// produce nothing.
constexpr int CMaxFormatLevel = 2;

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view pattern) {
    if (s.size() - at < pattern.size())
        return false;
    for (size_t k = 0; k < pattern.size(); ++k)
        if (UpperAscii(s[at + k]) != UpperAscii(pattern[k]))
            return false;
    return true;
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

class TSQLTimeStampFormatter {
public:
    TSQLTimeStampFormatter(const TSQLTimeStamp& value, const TFormatSettings& settings)
        : FValue(value), FSettings(settings) {}

    void Append(std::string& out, std::string_view f, int level) {
        if (level > CMaxFormatLevel)
            return;
        char lastToken = ' ';
        bool twelveHour = false;
        size_t i = 0;
        while (i < f.size()) {
            const char c = f[i];
            char token = UpperAscii(c);
            if (IsLetter(c)) {
                if (token == 'M' && lastToken == 'H')
                    token = 'N';
                lastToken = token;
            }
            size_t run = 1;
            while (i + run < f.size() && f[i + run] == c)
                ++run;
            switch (token) {
            case 'Y':
                out += run <= 2 ? Digits(FValue.Year % 100, 2) : Digits(FValue.Year, 4);
                break;
            case 'M':
                if (run <= 2)
                    out += Digits(FValue.Month, static_cast<int>(run));
                else
                    out += MonthName(run == 3);
                break;
            case 'D':
                if (run <= 2)
                    out += Digits(FValue.Day, static_cast<int>(run));
                else if (run <= 4)
                    out += DayName(run == 3);
                else
                    Append(out, run == 5 ? FSettings.ShortDateFormat : FSettings.LongDateFormat, level + 1);
                break;
            case 'H': {
                twelveHour = twelveHour || HasTwelveHourMarker(f, i + run);
                int hour = FValue.Hour;
                if (twelveHour) {
                    if (hour == 0)
                        hour = 12;
                    else if (hour > 12)
                        hour -= 12;
                }
                out += Digits(hour, static_cast<int>(std::min<size_t>(run, 2)));
                break;
            }
            case 'N':
                out += Digits(FValue.Minute, static_cast<int>(std::min<size_t>(run, 2)));
                break;
            case 'S':
                out += Digits(FValue.Second, static_cast<int>(std::min<size_t>(run, 2)));
                break;
            case 'Z':
                out += Digits(FValue.Fractions, 6).substr(0, std::min<size_t>(run, 6));
                break;
            case 'T':
                Append(out, run == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat, level + 1);
                break;
            case 'C':
                Append(out, FSettings.ShortDateFormat, level + 1);
                if (FValue.Hour != 0 || FValue.Minute != 0 || FValue.Second != 0 || FValue.Fractions != 0) {
                    out += ' ';
                    Append(out, FSettings.LongTimeFormat, level + 1);
                }
                break;
            case 'A':
                run = AppendAPattern(out, f, i, twelveHour);
                break;
            case '/':
                run = 1;
                if (FSettings.DateSeparator != 0)
                    out += FSettings.DateSeparator;
                break;
            case ':':
                run = 1;
                if (FSettings.TimeSeparator != 0)
                    out += FSettings.TimeSeparator;
                break;
            case '"':
            case '\'': {
                const size_t close = f.find(c, i + 1);
                const size_t end = close == std::string_view::npos ? f.size() : close;
                out.append(f.substr(i + 1, end - i - 1));
                run = end - i + (close == std::string_view::npos ? 0 : 1);
                break;
            }
            default:
                run = 1;
                out += c;
                break;
            }
            i += run;
        }
    }

private:
    static std::string Digits(int64_t v, int width) {
        std::string s = DecimalText(v);
        if (static_cast<int>(s.size()) < width)
            s.insert(0, static_cast<size_t>(width - static_cast<int>(s.size())), '0');
        return s;
    }

    // From `from` to the next "h" or the first unquoted "a": is that "a" one of the
    // 12-hour markers?
    static bool HasTwelveHourMarker(std::string_view f, size_t from) {
        bool quoted = false;
        for (size_t k = from; k < f.size(); ++k) {
            const char c = f[k];
            if (c == '\'' || c == '"')
                quoted = !quoted;
            else if (c == 'h' || c == 'H')
                return false;
            else if (!quoted && (c == 'a' || c == 'A'))
                return StartsWithNoCase(f, k, "AM/PM") || StartsWithNoCase(f, k, "A/P") ||
                       StartsWithNoCase(f, k, "AMPM");
        }
        return false;
    }

    // The characters consumed by a pattern starting at an "a".
    size_t AppendAPattern(std::string& out, std::string_view f, size_t i, bool& twelveHour) {
        const bool morning = FValue.Hour < 12;
        if (StartsWithNoCase(f, i, "AM/PM")) {
            out.append(f.substr(morning ? i : i + 3, 2));
            twelveHour = true;
            return 5;
        }
        if (StartsWithNoCase(f, i, "A/P")) {
            out += f[morning ? i : i + 2];
            twelveHour = true;
            return 3;
        }
        if (StartsWithNoCase(f, i, "AMPM")) {
            out += morning ? FSettings.TimeAMString : FSettings.TimePMString;
            twelveHour = true;
            return 4;
        }
        if (StartsWithNoCase(f, i, "AAAA")) {
            out += DayName(false);
            return 4;
        }
        if (StartsWithNoCase(f, i, "AAA")) {
            out += DayName(true);
            return 3;
        }
        out += f[i];
        return 1;
    }

    // Month and day names as the run-time library's formatter writes them.
    std::string MonthName(bool shortName) const {
        if (FValue.Month < 1 || FValue.Month > 12)
            throw EConvertError(SInvalidSQLTimeStamp);
        return FormatDateTime(shortName ? "mmm" : "mmmm", EncodeDate(2000, FValue.Month, 1), FSettings);
    }

    std::string DayName(bool shortName) const {
        return FormatDateTime(shortName ? "ddd" : "dddd", EncodeDate(FValue.Year, FValue.Month, FValue.Day),
                              FSettings);
    }

    const TSQLTimeStamp& FValue;
    const TFormatSettings& FSettings;
};

} // namespace

std::string FormatSQLTimeStamp(std::string_view format, const TSQLTimeStamp& value,
                               const TFormatSettings& settings) {
    std::string out;
    out.reserve(32);
    TSQLTimeStampFormatter(value, settings).Append(out, format.empty() ? std::string_view("C") : format, 1);
    return out;
}

// ---- multi-byte helpers ---------------------------------------------------------------

void MbcsCountChars(std::string_view text, int32_t count, int32_t& chars, int32_t& bytes) {
    const int32_t n = std::clamp<int64_t>(count, 0, static_cast<int64_t>(text.size()));
    chars = n;
    bytes = n;
}

int32_t MbcsByteToCharIndex(std::string_view text, int32_t byteIndex) {
    return byteIndex < 1 || byteIndex > static_cast<int64_t>(text.size()) ? 0 : byteIndex;
}

int32_t MbcsByteToCharLength(std::string_view text, int32_t count) {
    return MbcsByteToCharIndex(text, std::min<int64_t>(count, static_cast<int64_t>(text.size())));
}

int32_t MbcsCharToByteIndex(std::string_view text, int32_t charIndex) {
    return charIndex < 1 || charIndex > static_cast<int64_t>(text.size()) ? 0 : charIndex;
}

int32_t MbcsCharToByteLength(std::string_view text, int32_t count) {
    return count < 1 ? 0 : static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(text.size())));
}

} // namespace tessaly
