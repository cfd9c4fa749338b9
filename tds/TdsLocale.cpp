// Locale and collation tables.

#include "tds/TdsLocale.h"

#include <memory>
#include <string>

#include "runtime/QvStrFunctions.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

// Builds the lookups that tell which ANSI code page a locale or a SQL sort id uses, turns culture
// names into LCIDs, and prepares the collation the client sends. InitLocaleTables expands the
// constant rows into a 65536-entry array and a name list, both held by unit objects, while the
// sort id table is finished at compile time. InitClientCollation passes the current locale name
// through CultureNameToLCID and the result through MakeClientCollation. The name lookup may read
// the culture list, so the tables have to be started before the collation, and TdsLocaleFinalize
// stops everything in the reverse order.
struct TCodePageRow {
    uint16_t CodePage;
    // An initializer_list only points at its backing array; here that array lives as long as the
    // namespace-scope table it initialises.
    std::initializer_list<uint16_t> Lcids;
};

// Primary language ids (0x00xx) and full LCIDs with their ANSI code page.
const TCodePageRow kLcidCodePages[] = {
    {874, {0x001E, 0x041E}},
    {932, {0x0011, 0x0411, 0x05FE}},
    {936, {0x0004, 0x0804, 0x1004, 0x7804}},
    {949, {0x0012, 0x0412}},
    {950, {0x0404, 0x0C04, 0x1404, 0x7C04}},
    {1250, {0x0005, 0x000E, 0x0015, 0x0018, 0x001A, 0x001B, 0x001C, 0x0024, 0x0042, 0x0405,
            0x040E, 0x0415, 0x0418, 0x041A, 0x041B, 0x041C, 0x0424, 0x0442, 0x0501, 0x081A,
            0x101A, 0x141A, 0x181A, 0x241A, 0x2C1A, 0x681A, 0x701A, 0x781A, 0x7C1A}},
    {1251,
     {0x0002, 0x0019, 0x0022, 0x0023, 0x0028, 0x002F, 0x0040, 0x0044, 0x0050, 0x006D, 0x0085, 0x0400, 0x0402,
      0x0419, 0x0422, 0x0423, 0x0428, 0x042F, 0x0440, 0x0444, 0x0450, 0x046D, 0x0485, 0x0800, 0x082C, 0x0843,
      0x0C00, 0x0C1A, 0x1C1A, 0x201A, 0x281A, 0x301A, 0x641A, 0x6C1A, 0x742C, 0x7843, 0x7850, 0x7C28}},
    {1252,
     {0x0003, 0x0006, 0x0007, 0x0009, 0x000A, 0x000B, 0x000C, 0x000F, 0x0010, 0x0013, 0x0014, 0x0016, 0x0017,
      0x001D, 0x0021, 0x002D, 0x002E, 0x0032, 0x0034, 0x0035, 0x0036, 0x0038, 0x003B, 0x003C, 0x003E, 0x0041,
      0x0052, 0x0056, 0x005D, 0x005F, 0x0062, 0x0064, 0x0068, 0x006A, 0x006B, 0x006C, 0x006E, 0x006F, 0x0070,
      0x007A, 0x007C, 0x007E, 0x007F, 0x0082, 0x0083, 0x0084, 0x0086, 0x0087, 0x0088, 0x0091, 0x0403, 0x0406,
      0x0407, 0x0409, 0x040A, 0x040B, 0x040C, 0x040F, 0x0410, 0x0413, 0x0414, 0x0416, 0x0417, 0x041D, 0x0421,
      0x042D, 0x042E, 0x0432, 0x0434, 0x0435, 0x0436, 0x0438, 0x043B, 0x043E, 0x0441, 0x0452, 0x0456, 0x0462,
      0x0464, 0x0468, 0x046A, 0x046B, 0x046C, 0x046E, 0x046F, 0x0470, 0x047A, 0x047C, 0x047E, 0x0482, 0x0483,
      0x0484, 0x0486, 0x0487, 0x0488, 0x0491, 0x0807, 0x0809, 0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816,
      0x081D, 0x082E, 0x083B, 0x083C, 0x083E, 0x085D, 0x085F, 0x086B, 0x0C07, 0x0C09, 0x0C0A, 0x0C0C, 0x0C3B,
      0x0C6B, 0x1007, 0x1009, 0x100A, 0x100C, 0x103B, 0x1407, 0x1409, 0x140A, 0x140C, 0x143B, 0x1809, 0x180A,
      0x180C, 0x183B, 0x1C09, 0x1C0A, 0x1C3B, 0x2009, 0x200A, 0x203B, 0x2409, 0x240A, 0x243B, 0x2809, 0x280A,
      0x2C09, 0x2C0A, 0x3009, 0x300A, 0x3409, 0x340A, 0x380A, 0x3C0A, 0x4009, 0x400A, 0x4409, 0x440A, 0x4809,
      0x480A, 0x4C0A, 0x500A, 0x540A, 0x703B, 0x743B, 0x7814, 0x783B, 0x7C14, 0x7C2E, 0x7C3B, 0x7C5D, 0x7C5F,
      0x7C68}},
    {1253, {0x0008, 0x0408}},
    {1254, {0x001F, 0x002C, 0x0043, 0x041F, 0x042C, 0x0443, 0x782C, 0x7C43}},
    {1255, {0x000D, 0x040D}},
    {1256, {0x0001, 0x0020, 0x0029, 0x0080, 0x008C, 0x0401, 0x0420, 0x0429, 0x0480,
            0x048C, 0x0801, 0x09FF, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001,
            0x2401, 0x2801, 0x2C01, 0x3001, 0x3401, 0x3801, 0x3C01, 0x4001}},
    {1257, {0x0025, 0x0026, 0x0027, 0x0425, 0x0426, 0x0427}},
    {1258, {0x002A, 0x042A}},
};

// Shared by two tables that are searched differently: kCultures is copied into the culture list at
// start-up, while kFullNames is scanned in place by FindFullName.
struct TNameRow {
    const char* Name;
    uint16_t Lcid;
};

// Language names in list order; each LCID is 0x0400 plus the language's primary id.
constexpr TNameRow kCultures[] = {
    {"ar", 0x0401},  {"bg", 0x0402}, {"ca", 0x0403},  {"zh", 0x0404},  {"cs", 0x0405},  {"da", 0x0406},
    {"de", 0x0407},  {"el", 0x0408}, {"en", 0x0409},  {"es", 0x040A},  {"fi", 0x040B},  {"fr", 0x040C},
    {"he", 0x040D},  {"hu", 0x040E}, {"is", 0x040F},  {"it", 0x0410},  {"ja", 0x0411},  {"ko", 0x0412},
    {"nl", 0x0413},  {"nb", 0x0414}, {"pl", 0x0415},  {"pt", 0x0416},  {"rm", 0x0417},  {"ro", 0x0418},
    {"ru", 0x0419},  {"hr", 0x041A}, {"sk", 0x041B},  {"sq", 0x041C},  {"sv", 0x041D},  {"th", 0x041E},
    {"tr", 0x041F},  {"ur", 0x0420}, {"id", 0x0421},  {"uk", 0x0422},  {"be", 0x0423},  {"sl", 0x0424},
    {"et", 0x0425},  {"lv", 0x0426}, {"lt", 0x0427},  {"tg", 0x0428},  {"fa", 0x0429},  {"vi", 0x042A},
    {"hy", 0x042B},  {"az", 0x042C}, {"eu", 0x042D},  {"hsb", 0x042E}, {"mk", 0x042F},  {"tn", 0x0432},
    {"xh", 0x0434},  {"zu", 0x0435}, {"af", 0x0436},  {"ka", 0x0437},  {"fo", 0x0438},  {"hi", 0x0439},
    {"mt", 0x043A},  {"se", 0x043B}, {"ms", 0x043E},  {"kk", 0x043F},  {"ky", 0x0440},  {"sw", 0x0441},
    {"tk", 0x0442},  {"uz", 0x0443}, {"tt", 0x0444},  {"bn", 0x0445},  {"pa", 0x0446},  {"gu", 0x0447},
    {"or", 0x0448},  {"ta", 0x0449}, {"te", 0x044A},  {"kn", 0x044B},  {"ml", 0x044C},  {"as", 0x044D},
    {"mr", 0x044E},  {"sa", 0x044F}, {"mn", 0x0450},  {"bo", 0x0451},  {"cy", 0x0452},  {"km", 0x0453},
    {"lo", 0x0454},  {"gl", 0x0456}, {"kok", 0x0457}, {"syr", 0x045A}, {"si", 0x045B},  {"iu", 0x045D},
    {"am", 0x045E},  {"ne", 0x0461}, {"fy", 0x0462},  {"ps", 0x0463},  {"fil", 0x0464}, {"dv", 0x0465},
    {"ha", 0x0468},  {"yo", 0x046A}, {"quz", 0x046B}, {"nso", 0x046C}, {"ba", 0x046D},  {"lb", 0x046E},
    {"kl", 0x046F},  {"ig", 0x0470}, {"ii", 0x0478},  {"arn", 0x047A}, {"moh", 0x047C}, {"br", 0x047E},
    {"ug", 0x0480},  {"mi", 0x0481}, {"oc", 0x0482},  {"co", 0x0483},  {"gsw", 0x0484}, {"sah", 0x0485},
    {"qut", 0x0486}, {"rw", 0x0487}, {"wo", 0x0488},  {"prs", 0x048C}, {"gd", 0x0491},
};
// The header promises this count to users of CultureLCIDs, so adding or removing a language means
// changing both.
static_assert(std::size(kCultures) == 113, "the culture list has 113 entries");

// Whole culture names whose LCID is not the language's default one (lower case,
// "-" between the parts). Linux locale names ("pt_BR", "sr_RS") reach these too.
// Script names map to a full LCID, never to a bare primary id: a collation built from
// 0x0004 would become 0x0404, Traditional Chinese.
constexpr TNameRow kFullNames[] = {
    {"ar-sa", 0x0401},      {"ar-iq", 0x0801},      {"ar-eg", 0x0C01},       {"ar-ly", 0x1001},
    {"ar-dz", 0x1401},      {"ar-ma", 0x1801},      {"ar-tn", 0x1C01},       {"ar-om", 0x2001},
    {"ar-ye", 0x2401},      {"ar-sy", 0x2801},      {"ar-jo", 0x2C01},       {"ar-lb", 0x3001},
    {"ar-kw", 0x3401},      {"ar-ae", 0x3801},      {"ar-bh", 0x3C01},       {"ar-qa", 0x4001},
    {"zh-tw", 0x0404},      {"zh-cn", 0x0804},      {"zh-hk", 0x0C04},       {"zh-sg", 0x1004},
    {"zh-mo", 0x1404},      {"zh-hans", 0x0804},    {"zh-hant", 0x7C04},     {"zh-chs", 0x0804},
    {"zh-cht", 0x7C04},     {"de-ch", 0x0807},      {"de-at", 0x0C07},       {"de-lu", 0x1007},
    {"de-li", 0x1407},      {"en-gb", 0x0809},      {"en-au", 0x0C09},       {"en-ca", 0x1009},
    {"en-nz", 0x1409},      {"en-ie", 0x1809},      {"en-za", 0x1C09},       {"en-jm", 0x2009},
    {"en-029", 0x2409},     {"en-bz", 0x2809},      {"en-tt", 0x2C09},       {"en-zw", 0x3009},
    {"en-ph", 0x3409},      {"en-in", 0x4009},      {"en-my", 0x4409},       {"en-sg", 0x4809},
    {"es-es", 0x0C0A},      {"es-mx", 0x080A},      {"es-gt", 0x100A},       {"es-cr", 0x140A},
    {"es-pa", 0x180A},      {"es-do", 0x1C0A},      {"es-ve", 0x200A},       {"es-co", 0x240A},
    {"es-pe", 0x280A},      {"es-ar", 0x2C0A},      {"es-ec", 0x300A},       {"es-cl", 0x340A},
    {"es-uy", 0x380A},      {"es-py", 0x3C0A},      {"es-bo", 0x400A},       {"es-sv", 0x440A},
    {"es-hn", 0x480A},      {"es-ni", 0x4C0A},      {"es-pr", 0x500A},       {"es-us", 0x540A},
    {"fr-be", 0x080C},      {"fr-ca", 0x0C0C},      {"fr-ch", 0x100C},       {"fr-lu", 0x140C},
    {"fr-mc", 0x180C},      {"it-ch", 0x0810},      {"nl-be", 0x0813},       {"nn-no", 0x0814},
    {"nn", 0x0814},         {"pt-pt", 0x0816},      {"ro-md", 0x0818},       {"ru-md", 0x0819},
    {"hr-ba", 0x101A},      {"sr", 0x7C1A},         {"sr-latn", 0x701A},     {"sr-cyrl", 0x6C1A},
    {"sr-latn-cs", 0x081A}, {"sr-cyrl-cs", 0x0C1A}, {"sr-latn-ba", 0x181A},  {"sr-cyrl-ba", 0x1C1A},
    {"sr-latn-rs", 0x241A}, {"sr-cyrl-rs", 0x281A}, {"sr-latn-me", 0x2C1A},  {"sr-cyrl-me", 0x301A},
    {"sr-rs", 0x281A},      {"sr-me", 0x301A},      {"bs", 0x781A},          {"bs-ba", 0x141A},
    {"bs-latn-ba", 0x141A}, {"bs-cyrl-ba", 0x201A}, {"sv-fi", 0x081D},       {"ur-in", 0x0820},
    {"az-latn-az", 0x042C}, {"az-cyrl-az", 0x082C}, {"dsb", 0x082E},         {"dsb-de", 0x082E},
    {"se-se", 0x083B},      {"se-fi", 0x0C3B},      {"smj", 0x7C3B},         {"smj-no", 0x103B},
    {"smj-se", 0x143B},     {"sma", 0x783B},        {"sma-no", 0x183B},      {"sma-se", 0x1C3B},
    {"sms", 0x743B},        {"sms-fi", 0x203B},     {"smn", 0x703B},         {"smn-fi", 0x243B},
    {"ga", 0x083C},         {"ga-ie", 0x083C},      {"ms-bn", 0x083E},       {"uz-latn-uz", 0x0443},
    {"uz-cyrl-uz", 0x0843}, {"bn-bd", 0x0845},      {"mn-mong-cn", 0x0850},  {"bo-bt", 0x0851},
    {"iu-latn-ca", 0x085D}, {"tzm", 0x085F},        {"tzm-latn-dz", 0x085F}, {"quz-ec", 0x086B},
    {"quz-pe", 0x0C6B},     {"ne-in", 0x0861},      {"ha-ng", 0x0468},       {"tg-tj", 0x0428},
};

// SQL sort ids with an ANSI code page (every other id has none).
struct TSortIdRow {
    // Both ends belong to the range, so a single id is written with First equal to Last, as in
    // {49, 49, 850}.
    uint8_t First;
    uint8_t Last;
    uint16_t CodePage;
};

// The ranges do not overlap, so the order of the rows has no effect; with an overlap the later row
// would win.
constexpr TSortIdRow kSortIds[] = {
    {30, 34, 437},    {40, 44, 850},    {49, 49, 850},    {55, 61, 850},    {50, 54, 1252},
    {71, 75, 1252},   {183, 186, 1252}, {210, 217, 1252}, {80, 98, 1250},   {104, 108, 1251},
    {112, 114, 1253}, {120, 122, 1253}, {124, 124, 1253}, {128, 130, 1254}, {136, 138, 1255},
    {144, 146, 1256}, {152, 160, 1257}, {192, 193, 932},  {200, 200, 932},  {194, 195, 949},
    {201, 201, 949},  {196, 197, 950},  {202, 202, 950},  {198, 199, 936},  {203, 203, 936},
    {204, 206, 874},
};

// Expands the ranges into one slot for each possible byte value, so that a lookup is a single
// index. Id 42 lies in 40..44 and gets 850; id 45 lies in no range and keeps 0.
constexpr std::array<uint16_t, 256> MakeSortIdCodePages() {
    std::array<uint16_t, 256> table{};
    for (const TSortIdRow& row : kSortIds)
        for (int id = row.First; id <= row.Last; ++id)
            table[size_t(id)] = row.CodePage;
    return table;
}

// Being a compile-time constant, this table is usable before InitLocaleTables has run and after
// FreeLocaleTables.
constexpr std::array<uint16_t, 256> kSortIdCodePages = MakeSortIdCodePages();

TUnitObject<TLCIDCodePages> GLCIDCodePages{"The LCID code-page table", "TdsLocale"};
TUnitObject<TIntValueStringList> GCultureLCIDs{"The culture LCID list", "TdsLocale"};
TUnitObject<TTDSCollation> GClientCollation{"The client collation", "TdsLocale"};

// Lower case, "_" as "-", without a POSIX ".codeset" or "@modifier".
std::string NormalizeCultureName(std::string_view name) {
    // Without a suffix find_first_of returns npos, which substr takes as the whole name.
    // "sr_RS.UTF-8@latin" is cut at the dot, leaving "sr_RS".
    name = name.substr(0, name.find_first_of(".@"));
    std::string out;
    out.reserve(name.size());
    // Only ASCII letters are folded, by arithmetic, so the result does not depend on the C locale
    // in force. "pt_BR" becomes "pt-br", the form the tables use.
    for (const char c : name)
        out += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return out;
}

// Compares whole strings, so the name must already be normalized and a mere prefix does not match.
// 0 can stand for a miss because no row holds LCID 0.
int32_t FindFullName(const std::string& name) {
    for (const TNameRow& row : kFullNames)
        if (name == row.Name)
            return row.Lcid;
    return 0;
}

} // namespace

void InitLocaleTables() {
    // The 65536 two-byte entries take 131072 bytes, so the array is built on the heap and not on
    // the stack. Both tables are completed in local pointers before either is started: an
    // exception while filling leaves no half-filled table in the unit objects.
    auto codePages = std::make_unique<TLCIDCodePages>();
    // Entries not set below must read 0, which means no ANSI code page. Hindi (0x0439) is such a
    // case: it is in the culture list but in no code-page row.
    codePages->fill(0);
    // The LCIDs are 16-bit values, so they cannot index past the array.
    for (const TCodePageRow& row : kLcidCodePages)
        for (const uint16_t lcid : row.Lcids)
            (*codePages)[lcid] = row.CodePage;
    auto cultures = std::make_unique<TIntValueStringList>();
    // Entries are added in table order because the header promises a fixed order.
    for (const TNameRow& row : kCultures)
        cultures->Add(row.Name, row.Lcid);
    GLCIDCodePages.Start(std::move(codePages));
    GCultureLCIDs.Start(std::move(cultures));
}

// References obtained from LCIDCodePages or CultureLCIDs must not be used after this.
void FreeLocaleTables() {
    GCultureLCIDs.Stop();
    GLCIDCodePages.Stop();
}

// Mask an LCID to its low 16 bits before indexing: 0x10407 lies outside the array, while its low
// word 0x0407 gives 1252.
const TLCIDCodePages& LCIDCodePages() {
    return GLCIDCodePages.Get();
}

// Holds only the language names of kCultures. Regional names such as "de-ch", and languages such
// as "sr" that appear only in kFullNames, are found through CultureNameToLCID.
const TIntValueStringList& CultureLCIDs() {
    return GCultureLCIDs.Get();
}

// A uint8_t cannot exceed the table's 256 entries, so no range check is needed.
uint16_t SortIdToCodePage(uint8_t sortId) {
    return kSortIdCodePages[sortId];
}

// Goes from the most specific name to the least. "zh_Hans_CN.UTF-8" becomes "zh-hans-cn", which
// has no row, and then "zh-hans" gives 0x0804. "pt_BR" finds neither "pt-br" nor "pt" among the
// full names, so the culture list answers with 0x0416.
int32_t CultureNameToLCID(std::string_view name) {
    std::string key = NormalizeCultureName(name);
    // The whole name, then without its last part ("zh-hans-cn", "zh-hans").
    for (std::string part = key; !part.empty();) {
        // A result of 0 is a miss and lets the loop go on with a shorter name.
        if (const int32_t lcid = FindFullName(part))
            return lcid;
        const size_t dash = part.rfind('-');
        // Reached only after the single remaining part was looked up too, which is how "sr-xx"
        // still finds the row for "sr", a language missing from the culture list.
        if (dash == std::string::npos)
            break;
        // Drops the dash together with the last part, so each round shortens the name and the loop
        // ends.
        part.resize(dash);
    }
    // The language alone, all its letters: "fil" is not "fi".
    key.resize(std::min(key.size(), key.find('-')));
    int32_t lcid = 0;
    // The key is empty when the name is empty or starts with a separator or suffix, as ".UTF-8"
    // does; the list is not asked then.
    if (!key.empty() && CultureLCIDs().TryGetValue(key, lcid))
        return lcid;
    // A name such as "C" ends here. MakeClientCollation accepts this 0 and replaces it with its
    // default.
    return 0;
}

// Splits a 20-bit LCID over two words. 0x0007 first becomes 0x0407; 0x10407 gives LcidLow 0x0407
// and LcidHighAndFlags 0x00D1, which is the high part 1 combined with the flags 0xD0.
TTDSCollation MakeClientCollation(uint32_t lcid) {
    // Has to come before the next test, which would otherwise turn 0 into 0x0400.
    if (lcid == 0)
        lcid = 0x0409;
    // Looks at bits 8..15 only, so an LCID that already names a region or script, such as 0x0807
    // or 0x7C04, stays as it is.
    if ((lcid & 0xFF00) == 0)
        lcid |= 0x0400;
    TTDSCollation collation;
    collation.LcidLow = static_cast<uint16_t>(lcid & 0xFFFF);
    // The mask drops LCID bits above 19, which would otherwise spill into the flag bits that share
    // this word.
    collation.LcidHighAndFlags = static_cast<uint16_t>(((lcid >> 16) & 0x0F) | ClientCollationFlags);
    collation.SortId = 0;
    return collation;
}

void InitClientCollation() {
    // An unknown locale name is no error here: it yields 0 and so the 0x0409 collation.
    const int32_t lcid = CultureNameToLCID(GetLocaleIdentifier());
    // The table LCIDs are all positive, so the cast to unsigned does not change them.
    GClientCollation.Start(std::make_unique<TTDSCollation>(MakeClientCollation(static_cast<uint32_t>(lcid))));
}

// Computed once at start-up; a locale variable changed later has no effect on it. Call this only
// between TdsLocaleInitialize and TdsLocaleFinalize.
const TTDSCollation& ClientCollation() {
    return GClientCollation.Get();
}

void TdsLocaleInitialize() {
    InitLocaleTables();
    InitClientCollation();
}

void TdsLocaleFinalize() {
    GClientCollation.Stop();
    FreeLocaleTables();
}

} // namespace tessaly
