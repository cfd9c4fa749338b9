#pragma once
// Small text helpers of the secure-communication code: splitting a delimited text
// into a string list (SSH name lists, host-name labels, algorithm lists), blank and
// quote handling, character searches, RFC 3986 percent-encoding and unpadded
// URL-safe Base64, and the lookup of a character-set name (a MIME "charset"
// parameter) to its encoding object.
//
// Texts are 8-bit strings and positions count from 1, as in the other string
// routines.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/CLREncoding.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

// Clears the list, then adds the non-empty pieces of the text between delimiters,
// in order. With trim, tabs, line breaks and blanks are dropped from both ends of
// each piece first, so a piece of blanks adds nothing either. A null list raises
// EHxError seInvalidInputArgs.
void StringToList(TStrings* list, std::string_view text, char delimiter, bool trim);

// The text without blanks (character 32); tabs and line breaks stay.
std::string RemoveSpaces(std::string_view text);
// True for the ASCII letters only.
bool IsLetter(char c);
// "<" in front and ">" at the end where they are missing; "" stays "".
std::string AddAngleBrackets(std::string_view text);
// For a text that begins with a double quote: what lies between it and the next
// double quote (the rest is dropped), or everything after it when there is no
// second one. Any other text comes back unchanged.
std::string StripDoubleQuotes(std::string_view text);
// The position (from 1) of the first character at or after start that is one of
// chars; 0 when there is none or chars is empty. start is 1 or more.
int32_t FindFirstOf(std::string_view chars, std::string_view text, int32_t start);
// The position of the first character at or after start that is none of chars; 0
// when there is none. With empty chars that is start, unless start is past the end.
int32_t FindFirstNotOf(std::string_view chars, std::string_view text, int32_t start);

// Percent-encoding of RFC 3986: the unreserved characters (letters, digits, "-", ".",
// "_", "~") stay, every other byte becomes "%" and two upper-case hex digits. Not
// the HTML form encoding (which writes a blank as "+").
std::string UrlEncode(std::string_view text);
// URL-safe Base64 of RFC 4648 section 5 without padding ("-" and "_" for "+" and "/").
std::string Base64UrlEncode(const TBytes& data);

// ---- character-set names

struct THxCharsetSpec {
    const char* Name;
    int32_t CodePage;
};

// Row 0 is empty and never matches; rows 1 to 404 give the registered names (as
// registered, in the case they are registered in) of 144 code pages, no name twice
// even ignoring case. Searched from the first row to the last.
constexpr int32_t HxCharsetCount = 405;
extern const THxCharsetSpec HxCharsets[HxCharsetCount];

// The encoding of a character-set name, compared without regard to ASCII case.
// An empty name, a name in no row, or a code page the encodings cannot convert
// gives Encoding::Default() (UTF-8). Never raises for an unknown name.
Encoding* GetCharsetEncoding(std::string_view name);
// The table's code page for the name; 0 when no row has it.
int32_t GetCharsetCodePage(std::string_view name);

} // namespace tessaly
