#pragma once
// Small text routines of the HTTP client: URL parts, list-valued header fields,
// header lines, authentication-challenge parameters and form encoding. Positions
// and cuts work on 8-bit text (UTF-8 bytes); nothing here raises for odd input.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/CLREncoding.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlDateTime.h"

namespace tessaly {

class THxHttpParser {
public:
    THxHttpParser() = delete;

    // Splits a URL into its parts; every output is replaced. Protocol keeps its ":",
    // Port its leading ":", Document/Params/Query/Fragment their separators. A host
    // written in brackets (an IPv6 literal) comes back without them, its port from the
    // ":" after the closing bracket.
    static void ParseURL(const std::string& url, std::string& protocol, std::string& user,
                         std::string& password, std::string& host, std::string& port, std::string& path,
                         std::string& document, std::string& params, std::string& query,
                         std::string& fragment);
    // A part of a URL's user information (the user name or the password, as ParseURL
    // cuts them) with its percent-escapes decoded: "%40" is "@", "%3A" is ":". Refused
    // (false, `decoded` left undefined, `badEscape` telling which): a "%" without two
    // hex digits after it, or a control character, escaped or not, which would end or
    // break a header line.
    static bool DecodeUserInfo(const std::string& part, std::string& decoded, bool& badEscape);
    // A URL for an error text: scheme, host, port and path, without user information
    // (a password) or query (often a token).
    static std::string UrlForMessage(const std::string& url);
    // The URL as written, but without the password of its user information (the user
    // and the rest stay): for what is stored or shown, which never holds a password.
    static std::string UrlWithoutPassword(const std::string& url);
    // The index-th field (from 1) of s, fields separated by the delimiter.
    static std::string GetToken(const std::string& s, char delimiter, int32_t index);
    static int32_t GetTokenCount(const std::string& s, char delimiter);
    // Cut at the first ":": the name unchanged, the value trimmed.
    static void SplitHeaderLine(const std::string& line, std::string& name, std::string& value);
    // The trimmed pieces of s; a delimiter at the end adds no empty last piece.
    static void SplitList(std::vector<std::string>& items, const std::string& s, char delimiter);
    // True when the comma-separated list holds the item (trimmed, case-insensitive).
    static bool ContainsItem(const std::string& item, const std::string& list);
    // Replaces the item by newItem, removes it (empty newItem), or appends newItem.
    static std::string SetListItem(const std::string& list, const std::string& item,
                                   const std::string& newItem);
    // name=value / name:value pairs separated by commas, values optionally quoted
    // (inside quotes a backslash takes the next character as it is), optionally
    // inside braces. The caller owns the list.
    static TStrValueStringList* ParseParams(const std::string& s);
    // The schemes an authentication challenge offers ("Basic, Digest"), for an error
    // text: the first word of each comma-separated item outside quoted strings that is
    // not a parameter ("realm=x"); control characters as "?".
    static std::string ChallengeSchemes(const std::string& challenge);

private:
    static std::string ExtractFrom(std::string& remainder, char delimiter, bool keepDelimiter);
    static std::string ExtractScheme(std::string& r);
    static std::string ExtractHost(std::string& r);
    static std::string ExtractUserInfo(std::string& host);
    static std::string ExtractDocument(std::string& r);
};

bool IsUrlSafeChar(char16_t c);
// Form encoding: a space becomes "+", safe characters stay, every other byte is
// written as %XX (UTF-8 text; a null encoding means UTF-8).
std::string UrlEncode(const std::string& s, Encoding* encoding = nullptr);

// The part of text before the first delimiter, leaving the rest after it in text;
// without the delimiter the whole text, leaving text empty.
std::string CutBefore(std::string& text, std::string_view delimiter);
// A date from an HTTP date text (the three forms servers write and a few looser
// ones); 0 for a text it cannot read. The zone is not applied.
TDateTime HttpDateToDateTime(const std::string& text);

} // namespace tessaly
