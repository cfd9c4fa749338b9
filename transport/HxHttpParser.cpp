#include "transport/HxHttpParser.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

bool IsSchemeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool IsParamSpace(char c) {
    return c == 9 || c == 10 || c == 13 || c == 32;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return std::string(s.substr(b, e - b));
}

constexpr std::u16string_view SafeChars =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";

} // namespace

std::string THxHttpParser::ExtractFrom(std::string& remainder, char delimiter, bool keepDelimiter) {
    const size_t p = remainder.find(delimiter);
    if (remainder.empty() || p == std::string::npos)
        return {};
    std::string result = remainder.substr(keepDelimiter ? p : p + 1);
    remainder.resize(p);
    return result;
}

std::string THxHttpParser::ExtractScheme(std::string& r) {
    if (r.size() <= 2)
        return {};
    size_t i = 0; // 0-based form of the scan
    while (i + 1 < r.size() - 1 && IsSchemeChar(r[i]))
        ++i;
    if (r[i] == ':' && r[i + 1] == '/') {
        std::string result = r.substr(0, i + 1);
        r.erase(0, i + 1);
        return result;
    }
    return {};
}

std::string THxHttpParser::ExtractHost(std::string& r) {
    if (r.empty())
        return {};
    if (r.size() >= 2 && r[0] == '/' && r[1] == '/') {
        size_t j = 2;
        while (j < r.size() && r[j] != '/')
            ++j;
        std::string result = r.substr(2, j - 2);
        r.erase(0, j);
        return result;
    }
    const size_t p = r.find('/');
    if (p == std::string::npos) {
        std::string result;
        result.swap(r);
        return result;
    }
    if (p == 0)
        return {};
    std::string result = r.substr(0, p);
    r.erase(0, p);
    return result;
}

std::string THxHttpParser::ExtractUserInfo(std::string& host) {
    // A host never holds "@": the user information ends at the authority's last one, so
    // a password with a raw "@" is the user's whole password, and no piece of it is taken
    // for the host (and shown as such in every error).
    const size_t p = host.rfind('@');
    if (p == std::string::npos || p == 0) {
        if (p == 0)
            host.erase(0, 1);
        return {};
    }
    std::string result = host.substr(0, p);
    host.erase(0, p + 1);
    return result;
}

std::string THxHttpParser::ExtractDocument(std::string& r) {
    if (r.find('.') == std::string::npos || r.find('/') == std::string::npos)
        return {};
    const size_t j = r.rfind('/');
    std::string result = r.substr(j + 1);
    r.resize(j + 1);
    return result;
}

void THxHttpParser::ParseURL(const std::string& url, std::string& protocol, std::string& user,
                             std::string& password, std::string& host, std::string& port, std::string& path,
                             std::string& document, std::string& params, std::string& query,
                             std::string& fragment) {
    std::string r = url;
    protocol = ExtractScheme(r);
    fragment = ExtractFrom(r, '#', true);
    query = ExtractFrom(r, '?', true);
    host = ExtractHost(r);
    params = ExtractFrom(r, ';', true);
    document = ExtractDocument(r);
    path = r.empty() ? std::string("/") : r;
    user.clear();
    password.clear();
    port.clear();
    if (host.empty())
        return;
    user = ExtractUserInfo(host);
    password = ExtractFrom(user, ':', false);
    // A bracketed literal holds colons of its own: the port starts after the bracket.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close != std::string::npos && (close + 1 == host.size() || host[close + 1] == ':')) {
            port = host.substr(close + 1);
            host = host.substr(1, close - 1);
            return;
        }
    }
    port = ExtractFrom(host, ':', true);
}

bool THxHttpParser::DecodeUserInfo(const std::string& part, std::string& decoded, bool& badEscape) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    decoded.clear();
    decoded.reserve(part.size());
    badEscape = false;
    for (size_t i = 0; i < part.size(); ++i) {
        uint8_t c = static_cast<uint8_t>(part[i]);
        if (c == '%') {
            const int h = i + 1 < part.size() ? hex(part[i + 1]) : -1;
            const int l = i + 2 < part.size() ? hex(part[i + 2]) : -1;
            if (h < 0 || l < 0) {
                badEscape = true;
                return false;
            }
            c = static_cast<uint8_t>(h * 16 + l);
            i += 2;
        }
        if (c < 0x20 || c == 0x7F)
            return false;
        decoded.push_back(static_cast<char>(c));
    }
    return true;
}

std::string THxHttpParser::UrlForMessage(const std::string& url) {
    std::string scheme, user, password, host, port, path, document, params, query, fragment;
    ParseURL(url, scheme, user, password, host, port, path, document, params, query, fragment);
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return (scheme.empty() ? std::string("http:") : scheme) + "//" + host + port + path + document;
}

std::string THxHttpParser::ChallengeSchemes(const std::string& challenge) {
    std::string out;
    // Split at the commas outside quoted strings: a quoted qop="auth, auth-int" is
    // one parameter.
    std::vector<std::string> items(1);
    bool quoted = false;
    for (size_t i = 0; i < challenge.size(); ++i) {
        const char ch = challenge[i];
        if (quoted && ch == '\\' && i + 1 < challenge.size()) {
            items.back() += challenge[++i];
            continue;
        }
        if (ch == '"')
            quoted = !quoted;
        if (ch == ',' && !quoted)
            items.emplace_back();
        else
            items.back() += ch;
    }
    for (const std::string& item : items) {
        const std::string text(TrimText(item));
        const size_t end = text.find_first_of(" =");
        // "realm=x" and the like are parameters of the scheme before them.
        if (text.empty() || (end != std::string::npos && text[end] == '='))
            continue;
        out += (out.empty() ? "" : ", ") + text.substr(0, end);
    }
    for (char& c : out)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::string THxHttpParser::UrlWithoutPassword(const std::string& url) {
    // The authority as ParseURL finds it: after the scheme and its "//", up to the path,
    // the query or the fragment; the user information ends at its last "@" and the
    // password starts at the first ":" in it.
    std::string rest = url;
    const size_t schemeEnd = ExtractScheme(rest).size();
    size_t start = schemeEnd;
    if (url.compare(start, 2, "//") == 0)
        start += 2;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = end > start ? url.rfind('@', end - 1) : std::string::npos;
    if (at == std::string::npos || at < start)
        return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon >= at)
        return url;
    return url.substr(0, colon) + url.substr(at);
}

std::string THxHttpParser::GetToken(const std::string& s, char delimiter, int32_t index) {
    if (s.empty() || index < 1)
        return {};
    int32_t seen = 0;
    size_t start = 0;
    bool found = index == 1;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != delimiter)
            continue;
        ++seen;
        if (found)
            return s.substr(start, i - start);
        if (seen == index - 1) {
            start = i + 1;
            found = true;
        }
    }
    return found ? s.substr(start) : std::string();
}

int32_t THxHttpParser::GetTokenCount(const std::string& s, char delimiter) {
    if (s.empty())
        return 0;
    int32_t n = 1;
    for (char c : s)
        n += c == delimiter;
    return n;
}

void THxHttpParser::SplitHeaderLine(const std::string& line, std::string& name, std::string& value) {
    const size_t p = line.find(':');
    if (p == std::string::npos) {
        name = line;
        value.clear();
        return;
    }
    name = line.substr(0, p);
    value = Trim(std::string_view(line).substr(p + 1));
}

void THxHttpParser::SplitList(std::vector<std::string>& items, const std::string& s, char delimiter) {
    items.clear();
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == delimiter) {
            items.push_back(Trim(std::string_view(s).substr(start, i - start)));
            start = i + 1;
        }
    }
    if (start < s.size())
        items.push_back(Trim(std::string_view(s).substr(start)));
}

bool THxHttpParser::ContainsItem(const std::string& item, const std::string& list) {
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() && start >= list.size())
            break;
        if (i == list.size() || list[i] == ',') {
            if (SameText(Trim(std::string_view(list).substr(start, i - start)), item))
                return true;
            start = i + 1;
        }
    }
    return false;
}

std::string THxHttpParser::SetListItem(const std::string& list, const std::string& item,
                                       const std::string& newItem) {
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',')
            continue;
        const bool last = i == list.size();
        if (SameText(Trim(std::string_view(list).substr(start, i - start)), item) &&
            !(last && list.empty())) {
            if (!last) {
                if (newItem.empty())
                    return list.substr(0, start) + list.substr(i + 1);
                if (start == 0)
                    return newItem + list.substr(i);
                return list.substr(0, start) + " " + newItem + list.substr(i);
            }
            if (start == 0)
                return newItem;
            if (newItem.empty())
                return list.substr(0, start - 1);
            return list.substr(0, start) + " " + newItem;
        }
        start = i + 1;
    }
    if (list.empty())
        return newItem;
    if (newItem.empty())
        return list;
    return list + ", " + newItem;
}

TStrValueStringList* THxHttpParser::ParseParams(const std::string& s) {
    auto list = std::make_unique<TStrValueStringList>();
    size_t first = 0, last = s.size();
    while (first < last && IsParamSpace(s[first]))
        ++first;
    while (last > first && IsParamSpace(s[last - 1]))
        --last;
    if (first >= last)
        return list.release();
    if (s[first] == '{' && s[last - 1] == '}' && last - first >= 2) {
        ++first;
        --last;
        while (first < last && IsParamSpace(s[first]))
            ++first;
        while (last > first && IsParamSpace(s[last - 1]))
            --last;
    }
    // Positions are 0-based here; "none" is npos-like via flags.
    size_t i = first, nameStart = first;
    bool haveSep = false;
    size_t nameEnd = 0, valueStart = 0; // nameEnd exclusive
    while (i <= last) {
        if (i == last || s[i] == ',') {
            if (!haveSep)
                nameEnd = i;
            size_t ns = nameStart, ne = nameEnd;
            if (ne > ns && s[ns] == '"')
                ++ns;
            if (ne > ns && s[ne - 1] == '"')
                --ne;
            std::string name = ne > ns ? s.substr(ns, ne - ns) : std::string();
            std::string value;
            if (haveSep && valueStart < i) {
                size_t vs = valueStart, ve = i;
                const bool quoted = ve - vs >= 2 && s[vs] == '"' && s[ve - 1] == '"';
                if (ve > vs && s[vs] == '"')
                    ++vs;
                if (ve > vs && s[ve - 1] == '"')
                    --ve;
                value = s.substr(vs, ve - vs);
                // A quoted value's "\x" stands for x (a quoted-string's quoted-pair).
                if (quoted && value.find('\\') != std::string::npos) {
                    std::string plain;
                    for (size_t k = 0; k < value.size(); ++k) {
                        if (value[k] == '\\' && k + 1 < value.size())
                            ++k;
                        plain += value[k];
                    }
                    value = plain;
                }
            }
            if (!name.empty())
                list->Add(name, value);
            if (i == last)
                break;
            ++i;
            while (i < last && IsParamSpace(s[i]))
                ++i;
            nameStart = i;
            haveSep = false;
            continue;
        }
        if (s[i] == '"') {
            size_t close = i + 1;
            while (close < last && s[close] != '"')
                close += s[close] == '\\' ? 2 : 1;
            if (close >= last)
                break; // an unclosed quote ends the scan; its item is not added
            i = close + 1;
            continue;
        }
        if (s[i] == '=' || s[i] == ':') {
            nameEnd = i;
            haveSep = true;
            ++i;
            while (i < last && IsParamSpace(s[i]))
                ++i;
            valueStart = i;
            continue;
        }
        ++i;
    }
    return list.release();
}

bool IsUrlSafeChar(char16_t c) {
    return SafeChars.find(c) != std::u16string_view::npos;
}

std::string UrlEncode(const std::string& s, Encoding* encoding) {
    std::string out;
    if (s.empty())
        return out;
    if (encoding == nullptr)
        encoding = Encoding::UTF8();
    const bool utf8 = encoding == Encoding::UTF8();
    out.reserve(s.size() * 3);
    char hex[4];
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            out += '+';
            continue;
        }
        if (u < 128 && IsUrlSafeChar(static_cast<char16_t>(u))) {
            out += c;
            continue;
        }
        TBytes bytes;
        if (utf8)
            bytes.push_back(u);
        else
            bytes = encoding->GetBytes(std::string(1, c));
        bool representable = !bytes.empty();
        if (representable && c != '?')
            for (uint8_t b : bytes)
                representable = representable && b != '?';
        if (!representable) {
            out += "&#" + std::to_string(u) + ";";
            continue;
        }
        for (uint8_t b : bytes) {
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            out += hex;
        }
    }
    return out;
}

std::string CutBefore(std::string& text, std::string_view delimiter) {
    const size_t p = delimiter.empty() ? std::string::npos : text.find(delimiter);
    std::string before;
    if (p == std::string::npos) {
        before.swap(text);
        return before;
    }
    before = text.substr(0, p);
    text.erase(0, p + delimiter.size());
    return before;
}

namespace {

int MonthIndex(std::string_view w) {
    static const char* const Names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (w.size() < 3)
        return 0;
    for (int m = 0; m < 12; ++m)
        if (SameText(w.substr(0, 3), Names[m]))
            return m + 1;
    return 0;
}

bool IsDayName(std::string_view w) {
    static const char* const Names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (w.size() < 3)
        return false;
    for (const char* n : Names)
        if (SameText(w.substr(0, 3), n))
            return true;
    return false;
}

bool AllDigits(std::string_view w) {
    if (w.empty() || w.size() > 9)
        return false;
    for (char c : w)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

TDateTime HttpDateToDateTime(const std::string& text) {
    // Words split at blanks, commas and "-"; the time word holds ":" or ".".
    std::vector<std::string> words;
    std::string cur;
    for (char c : Trim(text)) {
        if (c == ' ' || c == ',' || c == '-' || c == '\t') {
            if (!cur.empty())
                words.push_back(cur);
            cur.clear();
        } else
            cur += c;
    }
    if (!cur.empty())
        words.push_back(cur);
    size_t w = 0;
    if (w < words.size() && IsDayName(words[w]) && !MonthIndex(words[w]))
        ++w;
    int day = -1, month = 0, year = -1, hour = 0, minute = 0, second = 0;
    bool haveTime = false;
    for (; w < words.size(); ++w) {
        const std::string& t = words[w];
        if (!haveTime &&
            (t.find(':') != std::string::npos || (t.find('.') != std::string::npos && year >= 0))) {
            int parts[3] = {0, 0, 0}, n = 0;
            std::string piece;
            for (size_t k = 0; k <= t.size(); ++k) {
                if (k == t.size() || t[k] == ':' || t[k] == '.') {
                    if (!AllDigits(piece) || n >= 3)
                        return 0;
                    parts[n++] = std::stoi(piece);
                    piece.clear();
                } else
                    piece += t[k];
            }
            if (n < 2)
                return 0;
            hour = parts[0];
            minute = parts[1];
            second = parts[2];
            haveTime = true;
        } else if (SameText(t, "AM") || SameText(t, "PM")) {
            if (!haveTime || hour > 12 || hour < 1)
                return 0;
            if (SameText(t, "PM") && hour < 12)
                hour += 12;
            if (SameText(t, "AM") && hour == 12)
                hour = 0;
        } else if (MonthIndex(t) && !month) {
            month = MonthIndex(t);
        } else if (AllDigits(t)) {
            const int v = std::stoi(t);
            if (day < 0 && t.size() <= 2)
                day = v;
            else if (year < 0) {
                year = v;
                if (t.size() <= 2)
                    year += v < 50 ? 2000 : 1900;
                else if (t.size() == 3)
                    year += 1900;
            } else
                return 0;
        } else if (haveTime) {
            break; // the zone name, not applied
        } else
            return 0;
    }
    TDateTime date = 0, time = 0;
    if (day < 0 || !month || year < 0 || !TryEncodeDate(year, month, day, date))
        return 0;
    if (!TryEncodeTime(hour, minute, second, 0, time))
        return 0;
    return date + time;
}

} // namespace tessaly
