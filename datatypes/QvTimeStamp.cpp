#include "datatypes/QvTimeStamp.h"

#include <cmath>
#include <cstdio>

#include "runtime/QvDateFunctions.h"
#include "runtime/RtlException.h"

namespace tessaly {

using namespace QvTimeStampConsts;

namespace {

constexpr uint32_t CPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

int ClampDigits(int digits) {
    return digits < 0 ? 0 : (digits > 6 ? 6 : digits);
}

bool ReadUInt(std::string_view s, int& out, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits)
        return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

bool IsSQLTimeStampBlank(const TSQLTimeStamp& v) {
    return v.Year == 0 && v.Month == 0 && v.Day == 0 && v.Hour == 0 && v.Minute == 0 && v.Second == 0 &&
           v.Fractions == 0;
}

bool IsValidSQLTimeStamp(const TSQLTimeStamp& v) {
    if (IsSQLTimeStampBlank(v))
        return true;
    if (v.Year < 1 || v.Year > 9999 || v.Month < 1 || v.Month > 12)
        return false;
    if (v.Day < 1 || v.Day > DaysInAMonth(v.Year, v.Month))
        return false;
    return v.Hour < 24 && v.Minute < 60 && v.Second < 60 && v.Fractions < SQLTimeStampFractionsPerSecond;
}

void CheckSQLTimeStamp(const TSQLTimeStamp& value) {
    if (!IsValidSQLTimeStamp(value))
        throw EConvertError(SInvalidSQLTimeStamp);
}

int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
    const uint64_t ka[] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fractions};
    const uint64_t kb[] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fractions};
    for (size_t i = 0; i < 7; ++i)
        if (ka[i] != kb[i])
            return ka[i] < kb[i] ? -1 : 1;
    return 0;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(double value) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(value, y, m, d, h, n, s, ms);
    TSQLTimeStamp ts;
    ts.Year = static_cast<uint16_t>(y);
    ts.Month = static_cast<uint16_t>(m);
    ts.Day = static_cast<uint16_t>(d);
    ts.Hour = static_cast<uint16_t>(h);
    ts.Minute = static_cast<uint16_t>(n);
    ts.Second = static_cast<uint16_t>(s);
    ts.Fractions = static_cast<uint32_t>(ms) * SQLTimeStampFractionsPerMSec;
    return ts;
}

double SQLTimeStampToDateTime(const TSQLTimeStamp& value) {
    if (IsSQLTimeStampBlank(value))
        return 0;
    CheckSQLTimeStamp(value);
    const double date = EncodeDate(value.Year, value.Month, value.Day);
    // Microseconds to the nearest millisecond; 999.5 ms and above reach the next second.
    const int64_t msOfDay =
        ((value.Hour * 60LL + value.Minute) * 60 + value.Second) * 1000 +
        (value.Fractions + SQLTimeStampFractionsPerMSec / 2) / SQLTimeStampFractionsPerMSec;
    const double time = static_cast<double>(msOfDay) / MSecsPerDay;
    return date < 0 ? date - time : date + time;
}

bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, const TFormatSettings& settings,
                          int fractionDigits) {
    value = NullSQLTimeStamp;
    const std::string_view t = TrimText(text);
    const size_t blank = t.find(' ');
    const std::string_view datePart = t.substr(0, blank);
    double date;
    if (!TryStrToDate(datePart, date, settings))
        return false;
    int y, m, d;
    DecodeDate(date, y, m, d);
    TSQLTimeStamp ts{
        static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d), 0, 0, 0, 0};
    if (blank != std::string_view::npos) {
        std::string_view timePart = TrimText(t.substr(blank + 1));
        uint32_t fractions = 0;
        const size_t dot = timePart.find(settings.DecimalSeparator);
        if (dot != std::string_view::npos) {
            const std::string_view frac = timePart.substr(dot + 1);
            if (frac.empty() || frac.size() > 9)
                return false;
            const size_t keep = static_cast<size_t>(ClampDigits(fractionDigits));
            for (size_t i = 0; i < frac.size(); ++i) {
                if (frac[i] < '0' || frac[i] > '9')
                    return false;
                if (i < keep)
                    fractions = fractions * 10 + static_cast<uint32_t>(frac[i] - '0');
            }
            const size_t used = frac.size() < keep ? frac.size() : keep;
            fractions *= CPow10[6 - used];
            timePart = timePart.substr(0, dot);
        }
        int fields[3] = {0, 0, 0};
        int count = 0;
        size_t start = 0;
        for (size_t i = 0; i <= timePart.size(); ++i) {
            if (i == timePart.size() || timePart[i] == settings.TimeSeparator) {
                if (count == 3 || !ReadUInt(timePart.substr(start, i - start), fields[count], 2))
                    return false;
                ++count;
                start = i + 1;
            }
        }
        if (count < 2)
            return false;
        ts.Hour = static_cast<uint16_t>(fields[0]);
        ts.Minute = static_cast<uint16_t>(fields[1]);
        ts.Second = static_cast<uint16_t>(fields[2]);
        ts.Fractions = fractions;
    }
    if (!IsValidSQLTimeStamp(ts))
        return false;
    value = ts;
    return true;
}

bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, int fractionDigits) {
    return TryStrToSQLTimeStamp(text, value, DefaultFormatSettings(), fractionDigits);
}

std::string SQLTimeStampToStr(const TSQLTimeStamp& value, int fractionDigits,
                              const TFormatSettings& settings) {
    CheckSQLTimeStamp(value);
    if (IsSQLTimeStampBlank(value))
        return std::string();
    std::string out =
        FormatDateTime(settings.ShortDateFormat, EncodeDate(value.Year, value.Month, value.Day), settings);
    const int digits = ClampDigits(fractionDigits);
    const uint32_t shown = value.Fractions / CPow10[6 - digits];
    if (value.Hour == 0 && value.Minute == 0 && value.Second == 0 && shown == 0)
        return out;
    char buf[48];
    std::snprintf(buf, sizeof buf, " %02u%c%02u%c%02u", unsigned(value.Hour), settings.TimeSeparator,
                  unsigned(value.Minute), settings.TimeSeparator, unsigned(value.Second));
    out += buf;
    if (digits > 0) {
        std::snprintf(buf, sizeof buf, "%c%0*u", settings.DecimalSeparator, digits, unsigned(shown));
        out += buf;
    }
    return out;
}

std::string SQLTimeStampToStr(const TSQLTimeStamp& value, int fractionDigits) {
    return SQLTimeStampToStr(value, fractionDigits, DefaultFormatSettings());
}

} // namespace tessaly
