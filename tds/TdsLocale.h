#pragma once
// Locale and collation tables: which ANSI code page 8-bit text of a collation is in
// (by LCID, or by SQL sort id), the LCID of a culture name, and the collation the
// client sends for its own locale. Built at start-up, only read after.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/QvTypes.h"

namespace tessaly {

// The 5 collation bytes of the wire, in their order (little-endian words): LCID bits
// 0..15; LCID bits 16..19 with the flag bits above (0x10 ignore case, 0x20 ignore
// accent, 0x40 ignore width, 0x80 ignore kana, 0x100 binary, 0x200 binary2, version in
// bits 12..15); the SQL sort id (0 for Windows collations).
#pragma pack(push, 1)
struct TTDSCollation {
    uint16_t LcidLow = 0;
    uint16_t LcidHighAndFlags = 0;
    uint8_t SortId = 0;

    uint32_t Lcid() const { return LcidLow | (uint32_t(LcidHighAndFlags & 0x0F) << 16); }
};
#pragma pack(pop)
static_assert(sizeof(TTDSCollation) == 5, "a collation is 5 bytes");

// The flags of the collations the client builds: ignore case, width and kana.
constexpr uint16_t ClientCollationFlags = 0xD0;

using TLCIDCodePages = std::array<uint16_t, 65536>;

// Fills the LCID code-page table and the culture list (the unit TdsLocale's start-up).
void InitLocaleTables();
void FreeLocaleTables();
// The ANSI code page of each LCID's low 16 bits; 0 for none (Unicode-only locales,
// unlisted ones).
const TLCIDCodePages& LCIDCodePages();
// Culture (language) name -> LCID, 113 entries in a fixed order, unsorted.
const TIntValueStringList& CultureLCIDs();
// The ANSI code page of a SQL sort id; 0 when the sort id names none.
uint16_t SortIdToCodePage(uint8_t sortId);

// The LCID of a culture or locale name ("en-US", "zh_CN", "fil", "de"): the whole
// name first (a script or region may change the code page: zh-CN is not zh-TW), then
// the name without its last parts, then its language alone; 0 when nothing matches.
// "_" stands for "-", and a POSIX ".codeset" or "@modifier" is ignored.
int32_t CultureNameToLCID(std::string_view name);

// The collation for an LCID: no LCID (0) means 0x0409, a bare primary language id
// (0x00xx) its default locale (0x04xx); flags 0xD0, sort id 0.
TTDSCollation MakeClientCollation(uint32_t lcid);
// Computes the client collation from the locale LC_ALL, LC_CTYPE or LANG names.
void InitClientCollation();
const TTDSCollation& ClientCollation();

void TdsLocaleInitialize();
void TdsLocaleFinalize();

} // namespace tessaly
