#pragma once
// Text helpers shared by every library: searching, splitting and unquoting 8-bit
// strings, hexadecimal and GUID text, UTF-8 / UTF-16 boundary helpers, the strict
// UTF-8 codec behind the UTF-8 encoding, the Windows ANSI code page that the locale
// implies, and the lookup3 string hash. The converters of that code page are the
// encodings' (CLREncoding.h).
//
// Positions in strings count from 1, offsets in byte buffers from 0. 8-bit strings
// (std::string) hold bytes; they are UTF-8 unless a code page is stated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/CLRClasses.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace QvFunctionsConsts {
constexpr const char* SArgumentOutOfRange_StringIndex =
    "String index out of range (%d).  Must be >= %d and <= %d";
constexpr const char* SInvalidInputArguments = "Invalid input arguments";
} // namespace QvFunctionsConsts

// The general ArgumentException catches these too.
TESSALY_DECLARE_EXCEPTION(EArgumentException, ArgumentException)
TESSALY_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException)

// A GUID in its in-memory layout: the first three fields are integers, the last
// eight bytes are kept in order.
struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};
    friend bool operator==(const TGUID& a, const TGUID& b) {
        if (a.D1 != b.D1 || a.D2 != b.D2 || a.D3 != b.D3)
            return false;
        for (int i = 0; i < 8; ++i)
            if (a.D4[i] != b.D4[i])
                return false;
        return true;
    }
};

// A 256-bit character set: code c is a member when bit (c mod 8) of byte (c div 8) is set.
using TByteSet = uint8_t[32];

// ---- lengths and repetition

inline int32_t LengthA(const std::string& s) {
    return static_cast<int32_t>(s.size());
}
// New characters (when the string grows) are zero bytes.
void SetLengthA(std::string& s, int32_t newLength);
std::string StringOfCharA(char c, int32_t count);
std::u16string StringOfCharW(char16_t c, int32_t count);

bool ByteInSet(uint8_t b, const uint8_t (&set)[32]);
bool ByteInBytes(uint8_t b, const TBytes& bytes);

std::string LeftStr(const std::string& s, int32_t count);
std::string RightStr(const std::string& s, int32_t count);

// ---- searching and splitting

// 1-based position of `sub` in `s` at or after `offset`; 0 when absent or `sub` is empty.
int32_t PosEx(std::string_view sub, std::string_view s, int32_t offset = 1);
// The text before the first `delimiter`; the whole string when there is none.
std::string ExtractBefore(const std::string& s, std::string_view delimiter);
// Returns the text before the first `delimiter` and leaves the text after it in `s`;
// without a delimiter returns all of `s` and empties it.
std::string FetchToken(std::string& s, std::string_view delimiter);
// True when the whole text is a 64-bit integer: optional leading blanks, a sign, then
// decimal digits or hexadecimal digits after "$", "0x" or "x".
bool IsNumericText(std::string_view s);
// Every character of `delimiters` cuts; k cuts give k + 1 elements (empty ones
// included); an empty string gives no elements.
std::vector<std::string> SplitString(std::string_view s, std::string_view delimiters);
std::string UnquoteString(const std::string& s, char quote);
int32_t IndexOfString(const std::vector<std::string>& list, std::string_view s);

// ---- hexadecimal text

std::string BytesToHex(const TBytes& bytes);
// Raises Exception("Invalid input arguments") for an empty separator, before anything else.
std::string BytesToHexSeparated(const TBytes& bytes, std::string_view separator);
// Never raises: conversion stops at the first pair holding a character outside '0'..'f'.
TBytes HexToBytesLenient(std::string_view hex);

// ---- GUID text

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper case), inside braces when asked.
std::string GuidToStr(const TGUID& guid, bool withBraces);
// Accepts exactly the 38-character braced form; any other text gives false.
bool TryStrToGuid(std::string_view s, TGUID& guid);

// ---- UTF-8 and UTF-16

// The strict codec of the UTF-8 encoding. Decoding writes "?" for each sequence it
// rejects (a stray continuation byte, a truncated sequence, an overlong form, an
// encoded surrogate, a value above U+10FFFF); encoding leaves out unpaired surrogates.
std::string EncodeUtf8(std::u16string_view w);
std::u16string DecodeUtf8(std::string_view s);

// Bytes at the end of a block that start a UTF-8 sequence the block does not finish.
int32_t Utf8IncompleteTailLength(const uint8_t* buffer, int32_t count);
// 0-based offset of the last byte that starts a character; -1 for an empty buffer.
int32_t Utf8LastCharStart(const uint8_t* buffer, int32_t count);
// Buffer converters without a terminating zero. A null destination returns the size
// needed; otherwise the result is what was written, never more than `destCount`
// (bytes for WideToUtf8Buffer, 16-bit units for Utf8ToWideBuffer). A last character
// that does not fit is written as "?" when that fits, and left out otherwise.
int32_t WideToUtf8Buffer(const char16_t* source, int32_t sourceCount, uint8_t* dest, int32_t destCount);
int32_t Utf8ToWideBuffer(const uint8_t* source, int32_t sourceCount, char16_t* dest, int32_t destCount);
int32_t UnicodeToUtf8Buffer(const char16_t* source, int32_t sourceCount, uint8_t* dest, int32_t destCount);

void SwapWordBytes(uint8_t* buffer, int32_t count);
void SwapWordBytesTo(const uint8_t* source, uint8_t* dest, int32_t count);

// The code of the 8-bit character at 1-based `index` (unit count 1); an index outside
// 1..Length raises EArgumentOutOfRangeException.
int32_t ConvertToUtf32(const std::string& s, int32_t index, int32_t& charLength);
// The index after the character at `index`; a UTF-8 lead byte steps over its whole
// sequence (never past Length + 1). An index outside 1..Length raises
// EArgumentOutOfRangeException.
int32_t NextCharIndex(const std::string& s, int32_t index);

// ---- the locale's code pages

// The locale identifier of the process: the first non-empty of LC_ALL, LC_CTYPE and
// LANG with ".codeset" and "@modifier" removed ("ru_RU.UTF-8" -> "ru_RU").
std::string GetLocaleIdentifier();
// The Windows ANSI code page of a locale identifier; 1252 when it is not in the table.
int32_t AnsiCodePageOfLocale(std::string_view identifier);
// AnsiCodePageOfLocale(GetLocaleIdentifier()).
int32_t GetSystemAnsiCodePage();
// The code page of the locale's codeset (".UTF-8" -> 65001, ".CP1251" -> 1251, ...):
// the process's default code page; 65001 when no variable is set or the codeset is
// not known.
uint32_t DefaultSystemCodePage();

// ---- hashing (lookup3's hashlittle)

uint32_t HashLittle(const void* data, size_t length, uint32_t seed);
uint32_t HashString(const std::string& s, uint32_t seed);
uint32_t HashWideString(const std::u16string& s, uint32_t seed);

std::string CacheMetadataToStr(TCacheMetadata value);

} // namespace tessaly
