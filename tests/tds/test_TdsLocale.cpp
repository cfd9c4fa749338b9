// The locale and collation tables: code pages by LCID and sort id (checked against
// pytds.collate, tests/vectors/tds), culture names, the client collation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "tds/TdsLocale.h"

namespace tessaly {
namespace {

// The table is indexed directly by LCID, and 0 means that no code page is listed for it.
TEST(TdsLocale, CodePagesByLcid) {
    const TLCIDCodePages& table = LCIDCodePages();
    EXPECT_EQ(table[0x0419], 1251);
    EXPECT_EQ(table[0x0804], 936);
    EXPECT_EQ(table[0x0439], 0); // Unicode only
    EXPECT_EQ(table[0x0409], 1252);
    EXPECT_EQ(table[0x0000], 0);
    EXPECT_EQ(table[0x0001], 1256); // bare primary language ids are listed too
    // Counts entries per code page, so a change to an entry not checked by name above still shows.
    // The expected counts add up to 298 nonzero entries.
    std::map<int, int> counts;
    for (const uint16_t cp : table)
        if (cp != 0)
            ++counts[cp];
    const std::map<int, int> expected = {{874, 2},   {932, 3},   {936, 4},    {949, 2},  {950, 4},
                                         {1250, 29}, {1251, 38}, {1252, 170}, {1253, 2}, {1254, 8},
                                         {1255, 2},  {1256, 26}, {1257, 6},   {1258, 2}};
    // Comparing whole maps also rejects a code page that is missing from the expected list.
    EXPECT_EQ(counts, expected);
}

// pytds lists 0x081A (Serbian, Latin) under 1251 and marks the entry doubtful itself;
// a Latin-script locale's ANSI code page is 1250, which the table keeps.
constexpr int kKnownDisagreement = 0x081A;

TEST(TdsLocale, AgreesWithPytdsOnEveryEntryBothHold) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("tds", "collation.vec"));
    // Stops the test early if the vector file yields too few blocks for the comparison to mean
    // anything.
    ASSERT_GT(blocks.size(), 150u);
    int lcids = 0;
    int sortIds = 0;
    for (const auto& v : blocks) {
        const int codePage = std::stoi(v.at("CodePage"));
        if (v.at("Op") == "lcid") {
            // LCIDs are written in hexadecimal in the vector file, while sort ids and code pages
            // are read as decimal.
            const int lcid = std::stoi(v.at("Id"), nullptr, 16);
            // The table is indexed up to 0xFFFF. A larger LCID is treated as having no entry, so
            // it is skipped and not read out of range.
            const int ours = lcid <= 0xFFFF ? LCIDCodePages()[size_t(lcid)] : 0;
            if (ours == 0 || lcid == kKnownDisagreement)
                continue;
            EXPECT_EQ(ours, codePage) << std::hex << lcid;
            ++lcids;
        } else {
            const int sortId = std::stoi(v.at("Id"));
            // Sort ids have no skip rule: each one in the file must match.
            EXPECT_EQ(SortIdToCodePage(uint8_t(sortId)), codePage) << sortId;
            ++sortIds;
        }
    }
    // The counters grow only for entries really compared, so these minimums fail the test if the
    // skips above swallow most of the file.
    EXPECT_GT(lcids, 100);
    EXPECT_GT(sortIds, 60);
    // The entry left out of the comparison is pinned here, so it does not go unchecked.
    EXPECT_EQ(LCIDCodePages()[kKnownDisagreement], 1250);
    // Sort ids pytds does not name: the Far East ones carry their code pages, others none.
    EXPECT_EQ(SortIdToCodePage(192), 932);
    EXPECT_EQ(SortIdToCodePage(0), 0);
    EXPECT_EQ(SortIdToCodePage(255), 0);
}

TEST(TdsLocale, CultureListInItsOrder) {
    const TIntValueStringList& list = CultureLCIDs();
    // A fatal check, because the lines below index up to 112.
    ASSERT_EQ(list.GetCount(), 113);
    EXPECT_EQ(list.GetKey(0), "ar");
    EXPECT_EQ(list.GetKey(112), "gd");
    // The mask keeps the high byte: 0x0409 gives 0x0400 and passes, while 0x0809 would give 0x0800
    // and fail. The list therefore holds one kind of LCID, 0x0400 to 0x04FF.
    for (int i = 0; i < list.GetCount(); ++i)
        EXPECT_EQ(list.GetValue(i) & 0xFF00, 0x0400) << list.GetKey(i);
}

TEST(TdsLocale, CultureNamesToLcids) {
    // Case and the choice of "-" or "_" do not matter, and a suffix after "." or "@" is ignored.
    // Three-letter names must not be cut to two, since "fil" and "fi" differ. A script decides
    // where present: "zh" gives 0x0404 but "zh-Hans" 0x0804. Unknown or malformed names give 0.
    const std::pair<const char*, int32_t> cases[] = {{"en-US", 0x0409},
                                                     {"EN", 0x0409},
                                                     {"en", 0x0409},
                                                     {"en_GB.UTF-8", 0x0809},
                                                     {"de_DE@euro", 0x0407},
                                                     {"zh-CN", 0x0804},
                                                     {"zh-TW", 0x0404},
                                                     {"zh", 0x0404},
                                                     {"zh-Hans-CN", 0x0804},
                                                     {"zh-Hans", 0x0804},
                                                     {"zh-Hant", 0x7C04},
                                                     {"fil", 0x0464},
                                                     {"fil-PH", 0x0464},
                                                     {"arn", 0x047A},
                                                     {"sah", 0x0485},
                                                     {"kok-IN", 0x0457},
                                                     {"fi", 0x040B},
                                                     {"pt_BR", 0x0416},
                                                     {"pt-PT", 0x0816},
                                                     {"sr_RS", 0x281A},
                                                     {"", 0},
                                                     {"xx-YY", 0},
                                                     {"C", 0},
                                                     {"POSIX", 0},
                                                     {"-", 0},
                                                     {"e", 0}};
    for (const auto& [name, lcid] : cases)
        EXPECT_EQ(CultureNameToLCID(name), lcid) << name;
}

TEST(TdsLocale, ClientCollationOfAnLcid) {
    // Compares the raw memory of the structure, so its size and byte order are tested too: five
    // bytes, ten hex digits.
    const auto bytes = [](const TTDSCollation& c) {
        return testutil::ToHex(reinterpret_cast<const uint8_t*>(&c), sizeof(c));
    };
    // LCID 0 falls back to 0x0409, stored low byte first as 09 04. The next two bytes carry the
    // flags, and the last is the sort id.
    EXPECT_EQ(bytes(MakeClientCollation(0)), "0904d00000");
    // A bare primary language id is completed to a full LCID: 0x0007 becomes 0x0407.
    EXPECT_EQ(bytes(MakeClientCollation(0x0007)), "0704d00000");
    EXPECT_EQ(bytes(MakeClientCollation(0x0419)), "1904d00000");
    // The LCID bits above 16 share a byte with the flags. For 0x20804 the low part is stored as 04
    // 08, and the remaining 2 merges with d0 into d2.
    EXPECT_EQ(bytes(MakeClientCollation(0x20804)), "0408d20000");
    EXPECT_EQ(MakeClientCollation(0x20804).Lcid(), 0x20804u);
}

// Runs InitClientCollation under a locale of the environment, then restores both.
class TLocaleScope {
public:
    explicit TLocaleScope(const char* lang) {
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // The optional keeps an unset variable apart from one set to an empty string.
            FSaved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
            // LC_ALL and LC_CTYPE take precedence over LANG, so all three are cleared before LANG
            // alone is set.
            unsetenv(name);
        }
        if (lang)
            setenv("LANG", lang, 1);
    }
    ~TLocaleScope() {
        for (const auto& [name, value] : FSaved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        // The environment is restored first, so this second initialization computes the client
        // collation from the original locale again for later tests.
        TdsLocaleFinalize();
        TdsLocaleInitialize();
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> FSaved;
};

TEST(TdsLocale, ClientCollationFollowsTheLocale) {
    const std::pair<const char*, uint32_t> cases[] = {{nullptr, 0x0409},       {"C.UTF-8", 0x0409},
                                                      {"ru_RU.UTF-8", 0x0419}, {"zh_CN.GB18030", 0x0804},
                                                      {"fil_PH", 0x0464},      {"zh_Hans", 0x0804}};
    for (const auto& [lang, lcid] : cases) {
        TLocaleScope scope(lang);
        // The scope's constructor changes only the environment, so the collation has to be rebuilt
        // here before it is read.
        TdsLocaleFinalize();
        TdsLocaleInitialize();
        EXPECT_EQ(ClientCollation().Lcid(), lcid) << (lang ? lang : "(none)");
        // The mask drops the low four bits, which belong to the LCID, and leaves the flags.
        EXPECT_EQ(ClientCollation().LcidHighAndFlags & 0xFFF0, ClientCollationFlags);
        EXPECT_EQ(ClientCollation().SortId, 0);
    }
}

} // namespace
} // namespace tessaly
