#pragma once
// Text and time-stamp comparisons of the record storage.
//
// Texts compare by Unicode code point after simple case mapping for the NoCase forms
// (full Unicode upper-casing, independent of the process's locale settings), so
// field-name lookups and orderings are the same on every machine. 8-bit texts are
// UTF-8, the default code page. Results are -1, 0 or 1 unless stated otherwise.

#include <cstdint>
#include <string_view>

#include "datatypes/QvTimeStamp.h"

namespace tessaly {

int CompareAnsiStr(std::string_view a, std::string_view b);
int CompareAnsiStrNoCase(std::string_view a, std::string_view b);
// Zero-terminated texts; null is the empty text.
int CompareAnsiBuf(const char* a, const char* b);
int CompareAnsiBufNoCase(const char* a, const char* b);
int CompareWideStr(std::u16string_view a, std::u16string_view b);
int CompareWideStrNoCase(std::u16string_view a, std::u16string_view b);
// The first n UTF-16 units of both (or all of a shorter text).
int CompareWideStrLen(std::u16string_view a, std::u16string_view b, size_t n);
int CompareWideStrLenNoCase(std::u16string_view a, std::u16string_view b, size_t n);

// Year, month, day, hour, minute, second, fractions: the first difference decides.
int SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// Both brought to UTC by their zone offsets first; only the sign is meaningful.
int32_t SQLTimeStampOffsetCompare(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);

} // namespace tessaly
