#include "runtime/QvDateFunctions.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "runtime/QvStrFunctions.h"

namespace tessaly {

namespace {

constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month names as they occur in dates from many locales, row by row; an empty cell
// matches nothing. The accented names are ISO 8859-1 bytes (C9h = E acute, DBh = U
// circumflex), as such dates arrive in 8-bit headers.
constexpr const char* MonthNameRows[8][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"", "", "", "", "", "JUNE", "JULY", "", "SEPT", "", "", ""},
    {"ENO", "FBRO", "MZO", "AB", "", "", "", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"", "", "MRZ", "", "MAI", "", "", "", "", "OKT", "", "DEZ"},
    {"", "", "MRT", "", "MEI", "", "", "", "", "OKT", "", ""},
    {"", "", "", "", "MAJ", "", "", "AVG", "", "", "", ""},
    {"JANV", "F\xC9V", "MARS", "AVR", "MAI", "JUIN", "JUIL", "AO\xDB", "SEPT", "", "",
     "D\xC9"
     "C"},
    {"", "F\xC9VR", "", "", "", "", "JUI", "AO\xDBT", "", "", "", ""},
};

struct TZoneRow {
    const char* Name;
    const char* Offset;
};

// Searched in order, first match wins: several abbreviations are ambiguous and the
// order decides which meaning they get.
constexpr TZoneRow ZoneTable[] = {
    {"A", "+0100"},     {"ACDT", "+1030"}, {"ACST", "+0930"}, {"ACT", "+0800"},   {"ADT", "-0300"},
    {"AEDT", "+1100"},  {"AEST", "+1000"}, {"AFT", "+0430"},  {"AKDT", "-0800"},  {"AKST", "-0900"},
    {"AMST", "-0300"},  {"AMST", "+0500"}, {"AMT", "-0400"},  {"AMT", "+0400"},   {"ART", "-0300"},
    {"AST", "-0400"},   {"AST", "+0300"},  {"AWDT", "+0900"}, {"AWST", "+0800"},  {"AZOST", "-0100"},
    {"AZT", "+0400"},   {"B", "+0200"},    {"BDT", "+0800"},  {"BIOT", "+0600"},  {"BIT", "-1200"},
    {"BOT", "-0400"},   {"BRT", "-0300"},  {"BST", "+0100"},  {"BST", "+0600"},   {"BTT", "+0600"},
    {"C", "+0300"},     {"CAT", "+0200"},  {"CCT", "+0630"},  {"CDT", "+1030"},   {"CDT", "-0500"},
    {"CEDT", "+0200"},  {"CEST", "+0200"}, {"CET", "+0100"},  {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"},  {"ChST", "+1000"}, {"CHUT", "+1000"}, {"CIST", "-0800"},  {"CIT", "+0800"},
    {"CKT", "-1000"},   {"CLST", "-0300"}, {"CLT", "-0400"},  {"COST", "-0400"},  {"COT", "-0500"},
    {"CST", "+1030"},   {"CST", "+0930"},  {"CST", "-0600"},  {"CST", "+0800"},   {"CST", "-0500"},
    {"CT", "+0800"},    {"CVT", "-0100"},  {"CWST", "+0845"}, {"CXT", "+0700"},   {"D", "+0400"},
    {"DAVT", "+0700"},  {"DDUT", "+1000"}, {"DFT", "+0100"},  {"E", "+0500"},     {"EASST", "-0500"},
    {"EAST", "-0600"},  {"EAT", "+0300"},  {"ECT", "-0400"},  {"ECT", "-0500"},   {"EDT", "+1100"},
    {"EDT", "-0400"},   {"EEDT", "+0300"}, {"EEST", "+0300"}, {"EET", "+0200"},   {"EGST", "+0000"},
    {"EGT", "-0100"},   {"EIT", "+0900"},  {"EST", "+1100"},  {"EST", "+1000"},   {"EST", "-0500"},
    {"F", "+0600"},     {"FET", "+0300"},  {"FJT", "+1200"},  {"FKST", "-0300"},  {"FKST", "-0300"},
    {"FKT", "-0400"},   {"FNT", "-0200"},  {"G", "+0700"},    {"GALT", "-0600"},  {"GAMT", "-0900"},
    {"GET", "+0400"},   {"GFT", "-0300"},  {"GILT", "+1200"}, {"GIT", "-0900"},   {"GMT", "+0000"},
    {"GST", "-0200"},   {"GST", "+0400"},  {"GYT", "-0400"},  {"H", "+0800"},     {"HAA", "-0300"},
    {"HAC", "-0500"},   {"HADT", "-0900"}, {"HAE", "-0400"},  {"HAEC", "+0200"},  {"HAP", "-0700"},
    {"HAR", "-0600"},   {"HAST", "-1000"}, {"HAT", "-0230"},  {"HAY", "-0800"},   {"HKT", "+0800"},
    {"HMT", "+0500"},   {"HNA", "-0400"},  {"HNC", "-0600"},  {"HNE", "-0500"},   {"HNP", "-0800"},
    {"HNR", "-0700"},   {"HNT", "-0330"},  {"HNY", "-0900"},  {"HOVT", "+0700"},  {"HST", "-1000"},
    {"I", "+0900"},     {"ICT", "+0700"},  {"IDT", "+0300"},  {"IOT", "+0300"},   {"IRDT", "+0430"},
    {"IRKT", "+0900"},  {"IRST", "+0330"}, {"IST", "+0100"},  {"IST", "+0530"},   {"IST", "+0200"},
    {"JST", "+0900"},   {"K", "+1000"},    {"KGT", "+0600"},  {"KOST", "+1100"},  {"KRAT", "+0700"},
    {"KST", "+0900"},   {"L", "+1100"},    {"LHST", "+1030"}, {"LHST", "+1100"},  {"LINT", "+1400"},
    {"M", "+1200"},     {"MAGT", "+1200"}, {"MART", "-0930"}, {"MAWT", "+0500"},  {"MDT", "-0600"},
    {"MEHSZ", "+0300"}, {"MEST", "+0200"}, {"MESZ", "+0200"}, {"MET", "+0100"},   {"MEZ", "+0100"},
    {"MHT", "+1200"},   {"MIST", "+1100"}, {"MIT", "-0930"},  {"MMT", "+0630"},   {"MSD", "+0400"},
    {"MSK", "+0300"},   {"MST", "-0700"},  {"MST", "+0800"},  {"MST", "+0630"},   {"MUT", "+0400"},
    {"MVT", "+0500"},   {"MYT", "+0800"},  {"N", "-0100"},    {"NCT", "+1100"},   {"NDT", "-0230"},
    {"NFT", "+1130"},   {"NPT", "+0545"},  {"NST", "-0330"},  {"NT", "-0330"},    {"NUT", "-1100"},
    {"NZDT", "+1300"},  {"NZST", "+1200"}, {"O", "-0200"},    {"OMST", "+0700"},  {"ORAT", "+0500"},
    {"P", "-0300"},     {"PDT", "-0700"},  {"PET", "-0500"},  {"PETT", "+1200"},  {"PGT", "+1000"},
    {"PHOT", "+1300"},  {"PKT", "+0500"},  {"PMDT", "-0200"}, {"PMST", "-0300"},  {"PONT", "+1100"},
    {"PST", "-0800"},   {"PST", "+0800"},  {"PYST", "-0300"}, {"PYT", "-0400"},   {"Q", "-0400"},
    {"R", "-0500"},     {"RET", "+0400"},  {"ROTT", "-0300"}, {"S", "-0600"},     {"SAKT", "+1100"},
    {"SAMT", "+0400"},  {"SAST", "+0200"}, {"SBT", "+1100"},  {"SCT", "+0400"},   {"SGT", "+0800"},
    {"SLST", "+0530"},  {"SRT", "-0300"},  {"SST", "-1100"},  {"SST", "+0800"},   {"SYOT", "+0300"},
    {"T", "-0700"},     {"TAHT", "-1000"}, {"THA", "+0700"},  {"TFT", "+0500"},   {"TJT", "+0500"},
    {"TKT", "+1300"},   {"TLT", "+0900"},  {"TMT", "+0500"},  {"TOT", "+1300"},   {"TVT", "+1200"},
    {"U", "-0800"},     {"UCT", "+0000"},  {"ULAT", "+0800"}, {"UT", "+0000"},    {"UTC", "+0000"},
    {"UYST", "-0200"},  {"UYT", "-0300"},  {"UZT", "+0500"},  {"V", "-0900"},     {"VET", "-0430"},
    {"VLAT", "+1000"},  {"VOLT", "+0400"}, {"VOST", "+0600"}, {"VUT", "+1100"},   {"W", "-1000"},
    {"WAKT", "+1200"},  {"WAST", "+0200"}, {"WAT", "+0100"},  {"WDT", "+0900"},   {"WEDT", "+0100"},
    {"WEST", "+0100"},  {"WET", "+0000"},  {"WIT", "+0700"},  {"WST", "+0900"},   {"WST", "+0800"},
    {"X", "-1100"},     {"Y", "-1200"},    {"YAKT", "+1000"}, {"YEKT", "+0600"},  {"Z", "+0000"},
};

// Upper case of an ISO 8859-1 byte: ASCII letters and the accented letters C0h-DEh
// (except the multiplication sign), so "f\xE9v" matches "F\xC9V".
unsigned char UpperLatin1(unsigned char c) {
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<unsigned char>(c - 32);
    return c;
}

bool SameTextLatin1(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperLatin1(static_cast<unsigned char>(a[i])) != UpperLatin1(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

void TrimLeftInPlace(std::string& s) {
    size_t n = 0;
    while (n < s.size() && IsBlank(s[n]))
        ++n;
    s.erase(0, n);
}

void TrimRightInPlace(std::string& s) {
    while (!s.empty() && IsBlank(s.back()))
        s.pop_back();
}

std::string Trim(std::string_view s) {
    std::string r(s);
    TrimRightInPlace(r);
    TrimLeftInPlace(r);
    return r;
}

// Decimal integer with an optional sign; the whole text must be the number.
bool TryDecimalToInt(std::string_view s, int& value) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    if (i == s.size())
        return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
        if (v > INT32_MAX)
            return false;
    }
    value = static_cast<int>(neg ? -v : v);
    return true;
}

int StrToIntDef(std::string_view s, int def) {
    int v;
    return TryDecimalToInt(s, v) ? v : def;
}

int StrToInt(std::string_view s) {
    int v;
    if (!TryDecimalToInt(s, v))
        throw EConvertError(FormatArgs, QvDateConsts::SInvalidInteger, s);
    return v;
}

} // namespace

// ---- Internet dates ---------------------------------------------------------------

int DayNameIndex(std::string_view text) {
    for (int i = 0; i < 7; ++i)
        if (SameTextLatin1(text, DayNames[i]))
            return i + 1;
    return 0;
}

int MonthNameIndex(std::string_view text) {
    if (text.empty())
        return 0;
    for (const auto& row : MonthNameRows)
        for (int m = 0; m < 12; ++m)
            if (row[m][0] != 0 && SameTextLatin1(text, row[m]))
                return m + 1;
    return 0;
}

bool TryInternetStrToDateTime(std::string& s, TDateTime& value) {
    value = 0;
    s = Trim(s);
    if (s.empty())
        return false;
    try {
        if (DayNameIndex(std::string_view(s).substr(0, 3)) != 0) {
            if (s.size() >= 5 && s[3] == ',' && s[4] != ' ')
                s.insert(4, " ");
            FetchToken(s, " ");
            TrimLeftInPlace(s);
        }
        // "-" separates the date fields (RFC 850) when it comes before the first blank.
        const size_t dash = s.find('-');
        const size_t blank = s.find(' ');
        const std::string sep = (dash != std::string::npos && dash >= 1 && dash < blank) ? "-" : " ";

        int day, month;
        if (MonthNameIndex(std::string_view(s).substr(0, s.find(sep))) == 0) {
            day = StrToIntDef(FetchToken(s, sep), 1);
            TrimLeftInPlace(s);
            month = MonthNameIndex(FetchToken(s, sep));
            TrimLeftInPlace(s);
        } else {
            month = MonthNameIndex(FetchToken(s, sep));
            TrimLeftInPlace(s);
            day = StrToIntDef(FetchToken(s, sep), 1);
            TrimLeftInPlace(s);
        }

        std::string yearText = FetchToken(s, " ");
        int year;
        if (!TryDecimalToInt(yearText, year)) {
            // asctime: the time comes before the year.
            std::string timeText = yearText;
            yearText = FetchToken(s, " ");
            s = timeText + " " + s;
            TrimRightInPlace(s);
        }
        year = StrToInt(yearText);
        if (yearText.size() == 2)
            year += year <= 49 ? 2000 : 1900;
        else if (yearText.size() == 3)
            year += 1900;

        value = EncodeDate(year, month, day);

        bool am = false, pm = false;
        if (const size_t p = s.find("AM"); p != std::string::npos) {
            am = true;
            s.resize(p);
        } else if (const size_t q = s.find("PM"); q != std::string::npos) {
            pm = true;
            s.resize(q);
        }

        const size_t dot = s.find('.');
        const std::string timeSep = (dot != std::string::npos && dot < s.find(' ')) ? "." : ":";
        if (s.find(timeSep) != std::string::npos) {
            std::string timeText = FetchToken(s, " ");
            int hour = StrToIntDef(FetchToken(timeText, timeSep), 0);
            const int min = StrToIntDef(FetchToken(timeText, timeSep), 0);
            const int sec = StrToIntDef(FetchToken(timeText, " "), 0);
            TrimLeftInPlace(s);
            if (am && hour == 12)
                hour = 0;
            else if (pm && hour < 12)
                hour += 12;
            const TDateTime t = EncodeTime(hour, min, sec, 0);
            value = value < 0 ? value - t : value + t;
        }
        TrimLeftInPlace(s);
        return true;
    } catch (const std::exception&) {
        value = 0;
        return false;
    }
}

TDateTime RawStrInternetToDateTime(std::string_view text) {
    std::string s(text);
    TDateTime value;
    return TryInternetStrToDateTime(s, value) ? value : 0;
}

TDateTime StrInternetToDateTime(std::string_view text) {
    std::string s(text);
    TDateTime value;
    if (!TryInternetStrToDateTime(s, value))
        return 0;
    return value - TimeZoneToDateTime(s) + GetTimeZoneOffsetMinutes() / 1440.0;
}

TDateTime TimeZoneToDateTime(std::string_view zone) {
    try {
        std::string rest = Trim(zone);
        std::string z = FetchToken(rest, " ");
        if (z.empty())
            return 0;
        if (z[0] == '+' || z[0] == '-') {
            if (z.size() == 6 && z[3] == ':')
                z.erase(3, 1);
            if (z.size() == 3)
                z += "00";
            int dummy;
            if (z.size() != 5 || !TryDecimalToInt(z.substr(1, 2), dummy) ||
                !TryDecimalToInt(z.substr(3, 2), dummy))
                return 0;
        } else {
            z = TimeZoneNameToOffset(z);
        }
        const TDateTime t = EncodeTime(StrToInt(z.substr(1, 2)), StrToInt(z.substr(3, 2)), 0, 0);
        if (t == 0)
            return 0;
        return z[0] == '-' ? -t : t;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string TimeZoneNameToOffset(std::string_view name) {
    for (const auto& row : ZoneTable)
        if (SameTextLatin1(name, row.Name))
            return row.Offset;
    return "-0000";
}

std::string TwoDigits(int value) {
    if (value < 0 || value > 99)
        return std::to_string(value);
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::string FormatTimeZoneOffset(int minutes, bool useGMT) {
    if (minutes == 0 && useGMT)
        return "GMT";
    const int a = std::abs(minutes);
    return (minutes >= 0 ? "+" : "-") + TwoDigits(a / 60) + TwoDigits(a % 60);
}

std::string DateTimeToInternetStr(TDateTime value, bool useGMT) {
    int year, month, day, dow, hour, min, sec, msec;
    DecodeDateFully(value, year, month, day, dow);
    DecodeTime(value, hour, min, sec, msec);
    // Four year digits, as the date formats require: "94" would read back as 1994.
    return Format("%s, %d %s %.4d %s:%s:%s %s", DayNames[dow - 1], day, MonthNames[month - 1], year,
                  TwoDigits(hour), TwoDigits(min), TwoDigits(sec),
                  FormatTimeZoneOffset(GetTimeZoneOffsetMinutes(), useGMT));
}

std::string DateTimeToHttpStr(TDateTime value) {
    int year, month, day, dow, hour, min, sec, msec;
    DecodeDateFully(value, year, month, day, dow);
    DecodeTime(value, hour, min, sec, msec);
    return Format("%s, %s %s %.4d %s:%s:%s GMT", DayNames[dow - 1], TwoDigits(day), MonthNames[month - 1],
                  year, TwoDigits(hour), TwoDigits(min), TwoDigits(sec));
}

} // namespace tessaly
