/*
 * Renders a format string and an array of typed arguments as text. FormatV walks the format once,
 * parses each specifier, checks the argument's kind against the type letter, builds the body and
 * lets Pad apply the width. One argument cursor serves explicit indexes, star widths, star
 * precisions and values, so their order in a specifier decides which argument each one gets. A
 * mismatch goes to FormatError, which formats its own message through FormatV before raising.
 */
#include "runtime/RtlFormat.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "runtime/RtlUnicode.h"

namespace tessaly {

TFormatArg::TFormatArg(const std::u16string& v) : FKind(fkString), FOwned(Utf16ToUtf8(v)) {
    // FStr is declared before FOwned, so a view taken in the initializer list would look at a
    // string not yet built. Copying is deleted, which keeps the view from pointing into another
    // object's string.
    FStr = FOwned;
}

namespace {

constexpr const char* SInvalidFormat = "Format '%s' invalid or incompatible with argument";
constexpr const char* SArgumentMissing = "No argument for format '%s'";
// The widest width or precision a format may ask for.
constexpr int CMaxWidth = 100000;

// The nested FormatV call does not end up here again: each message holds one '%s' and gets one
// string. Callers rely on noreturn, as some leave a variable unset on this path.
[[noreturn]] void FormatError(const char* msg, std::string_view fmt) {
    // The offending format goes in as an argument, never as a format itself.
    const TFormatArg arg(fmt);
    RaiseFormatError(FormatV(msg, &arg, 1));
}

// The width counts bytes, so a two-byte UTF-8 character takes two places. An absent width is -1
// and, like zero or a negative star, leaves the body alone; a longer body is not cut.
std::string Pad(std::string body, int width, bool leftAlign) {
    if (width > 0 && static_cast<int>(body.size()) < width) {
        const std::string fill(width - body.size(), ' ');
        body = leftAlign ? body + fill : fill + body;
    }
    return body;
}

// Precision is a minimum digit count here. The sign has to be added afterwards: -42 with precision
// 5 is extended as 42 to 00042 and then becomes -00042.
std::string ZeroExtend(std::string digits, int precision) {
    if (precision > 0 && static_cast<int>(digits.size()) < precision)
        digits.insert(0, precision - digits.size(), '0');
    return digits;
}

std::string FormatFloat(char type, double v, int precision) {
    if (std::isnan(v))
        return "NAN";
    if (std::isinf(v))
        return v > 0 ? "INF" : "-INF";
    // The longest fixed form fits: a sign, 309 integer digits, the point and 18 decimals make 329
    // characters.
    char buf[512];
    switch (type) {
    case 'f':
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 2 : std::min(precision, 18), v);
        return buf;
    case 'n': {
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 2 : std::min(precision, 18), v);
        std::string s(buf);
        size_t start = s[0] == '-' ? 1 : 0;
        size_t dot = s.find('.');
        if (dot == std::string::npos)
            dot = s.size();
        // Commas go in from the right, so an insertion never shifts a position still to come. In
        // 1234567.89 the point is at 7, so commas land at 4 and 1: 1,234,567.89. Stopping above
        // start keeps -123.00 from becoming -,123.00.
        for (std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(dot) - 3;
             pos > static_cast<std::ptrdiff_t>(start); pos -= 3)
            s.insert(static_cast<size_t>(pos), ",");
        return s;
    }
    case 'e': {
        // Scientific form with an exponent of at least three digits: 1.0000E+003.
        const int digits = precision < 0 || precision > 18 ? 15 : std::max(precision, 1);
        // Precision counts significant digits, one of them before the point: 1000 with precision 5
        // prints as 1.0000E+03 and is widened below to 1.0000E+003.
        std::snprintf(buf, sizeof buf, "%.*E", digits - 1, v);
        std::string s(buf);
        const size_t e = s.find('E');
        std::string mant = s.substr(0, e), exp = s.substr(e + 2);
        while (exp.size() < 3)
            exp.insert(0, "0");
        return mant + "E" + s[e + 1] + exp;
    }
    default: { // 'g': shortest general form with up to `precision` significant digits
        const int digits = precision < 0 || precision > 18 ? 15 : std::max(precision, 1);
        std::snprintf(buf, sizeof buf, "%.*G", digits, v);
        return buf;
    }
    }
}

} // namespace

std::string FormatV(std::string_view fmt, const TFormatArg* args, size_t count) {
    std::string out;
    out.reserve(fmt.size() + 16 * count);
    size_t argIndex = 0;
    size_t i = 0;
    auto nextArg = [&]() -> const TFormatArg& {
        if (argIndex >= count)
            FormatError(SArgumentMissing, fmt);
        return args[argIndex++];
    };
    auto readNumber = [&](int& value, bool allowStar) -> bool {
        if (allowStar && i < fmt.size() && fmt[i] == '*') {
            ++i;
            const TFormatArg& a = nextArg();
            if (a.Kind() != TFormatArg::fkSigned && a.Kind() != TFormatArg::fkUnsigned)
                FormatError(SInvalidFormat, fmt);
            // The same bound as a written width: a format from outside must not
            // turn an argument into a padding of gigabytes.
            const int64_t v =
                a.Kind() == TFormatArg::fkSigned ? a.AsSigned() : static_cast<int64_t>(a.AsUnsigned());
            // Compared unsigned, because the cast turns 2^64-1 into -1, which the signed check
            // below would let through.
            if (a.Kind() == TFormatArg::fkUnsigned && a.AsUnsigned() > uint64_t(CMaxWidth))
                FormatError(SInvalidFormat, fmt);
            if (v > CMaxWidth || v < -CMaxWidth)
                FormatError(SInvalidFormat, fmt);
            value = static_cast<int>(v);
            return true;
        }
        if (i >= fmt.size() || fmt[i] < '0' || fmt[i] > '9')
            return false;
        value = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            value = value * 10 + (fmt[i] - '0');
            // Checking after each digit keeps value below 1000010, far from int overflow, however
            // long the run of digits is.
            if (value > CMaxWidth)
                FormatError(SInvalidFormat, fmt);
            ++i;
        }
        return true;
    };

    while (i < fmt.size()) {
        const char c = fmt[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i >= fmt.size())
            FormatError(SInvalidFormat, fmt);
        if (fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        int width = -1, precision = -1;
        bool leftAlign = false;
        int number;
        // A number is an index only if a colon follows. Otherwise the scan returns to save and the
        // same digits are read again as the width, as in '%8d'.
        const size_t save = i;
        if (readNumber(number, false) && i < fmt.size() && fmt[i] == ':') {
            ++i;
            if (number < 0 || static_cast<size_t>(number) >= count)
                FormatError(SArgumentMissing, fmt);
            argIndex = static_cast<size_t>(number);
        } else {
            i = save;
        }
        if (i < fmt.size() && fmt[i] == '-') {
            leftAlign = true;
            ++i;
        }
        readNumber(width, true);
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // A bare point means precision 0, so '%.s' yields empty text; without a point
            // precision stays -1, meaning not given.
            if (!readNumber(precision, true))
                precision = 0;
        }
        if (i >= fmt.size())
            FormatError(SInvalidFormat, fmt);
        // Setting this bit folds ASCII letters to lower case, so 'D' works as 'd'; upper keeps the
        // one distinction that matters, 'X' against 'x'.
        const char type = static_cast<char>(fmt[i] | 0x20);
        const bool upper = fmt[i] == 'X';
        ++i;
        const TFormatArg& a = nextArg();
        std::string body;
        switch (type) {
        case 'd':
        case 'u':
            if (a.Kind() == TFormatArg::fkSigned) {
                int64_t v = a.AsSigned();
                // A narrow negative is shown as its 32-bit pattern: -1 prints as 4294967295.
                if (type == 'u' && v < 0 && !a.Wide())
                    v = static_cast<uint32_t>(v);
                const bool neg = v < 0;
                // Negating in unsigned arithmetic also works for the lowest int64_t, whose
                // magnitude does not fit the signed type.
                const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                body = (neg ? "-" : "") + ZeroExtend(std::to_string(mag), precision);
            } else if (a.Kind() == TFormatArg::fkUnsigned) {
                body = ZeroExtend(std::to_string(a.AsUnsigned()), precision);
            } else {
                FormatError(SInvalidFormat, fmt);
            }
            break;
        case 'x': {
            uint64_t v;
            // The 32-bit cast drops the sign extension, so an int of -1 prints ffffffff and not
            // sixteen digits.
            if (a.Kind() == TFormatArg::fkSigned)
                v = a.Wide() ? static_cast<uint64_t>(a.AsSigned()) : static_cast<uint32_t>(a.AsSigned());
            else if (a.Kind() == TFormatArg::fkUnsigned || a.Kind() == TFormatArg::fkPointer)
                v = a.AsUnsigned();
            else
                FormatError(SInvalidFormat, fmt);
            char buf[24];
            std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
            body = ZeroExtend(buf, precision);
            break;
        }
        case 'p': {
            if (a.Kind() != TFormatArg::fkPointer)
                FormatError(SInvalidFormat, fmt);
            char buf[24];
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(a.AsUnsigned()));
            body = buf;
            break;
        }
        case 's':
            if (a.Kind() != TFormatArg::fkString)
                FormatError(SInvalidFormat, fmt);
            body = std::string(a.AsString());
            // For text, precision is an upper limit in bytes.
            if (precision >= 0 && static_cast<size_t>(precision) < body.size())
                body.resize(static_cast<size_t>(precision));
            break;
        case 'f':
        case 'e':
        case 'g':
        case 'n': {
            double v;
            if (a.Kind() == TFormatArg::fkFloat)
                v = a.AsFloat();
            else
                FormatError(SInvalidFormat, fmt);
            body = FormatFloat(type, v, precision);
            break;
        }
        default:
            FormatError(SInvalidFormat, fmt);
        }
        out += Pad(std::move(body), width, leftAlign);
    }
    return out;
}

std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

// digits is a minimum: 255 with 4 gives 00FF, and a longer number keeps its digits.
std::string IntToHex(uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

} // namespace tessaly
