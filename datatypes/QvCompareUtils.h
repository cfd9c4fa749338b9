#pragma once
// Text comparisons of the record storage, for sorting and searching.
//
// Texts compare by Unicode code point, after simple case mapping for the forms that
// ignore case (full Unicode upper-casing, independent of the process's locale
// settings), so field-name lookups and orderings are the same on every machine. 8-bit
// texts are UTF-8, the default code page; UTF-16 texts are compared by code point too
// (a surrogate pair orders above every unit of the basic plane). Results are -1, 0 or
// 1.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

// Zero-terminated 8-bit texts; null is the empty text.
int StrCompA(const char* a, const char* b);
int StrICompA(const char* a, const char* b);
int CompareStrA(std::string_view a, std::string_view b);
int CompareTextA(std::string_view a, std::string_view b);
// At most the first `len` units of each zero-terminated UTF-16 text (a text ends at
// its zero unit when that comes first); null is the empty text, len 0 or less gives 0.
int StrLCompW(const char16_t* a, const char16_t* b, int32_t len);
int StrLICompW(const char16_t* a, const char16_t* b, int32_t len);
int CompareStrW(std::u16string_view a, std::u16string_view b);
int CompareTextW(std::u16string_view a, std::u16string_view b);
// The texts with every code point upper-cased by the same mapping the comparisons
// that ignore case use.
std::string UpperTextA(std::string_view s);
std::u16string UpperTextW(std::u16string_view s);

} // namespace tessaly
