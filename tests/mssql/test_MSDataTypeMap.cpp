// The SQL Server database types, the SQL Server converter manager (fetch converters,
// XML pairs, formats, provider) and the OLE DB type mapping.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataset/MemDataBlob.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"
#include "mssql/MSDataTypeMap.h"

namespace tessaly {
namespace {

// Checks by lookup that the column types, fetch converters and on-demand converters registered for
// SQL Server fit together. A fetch entry names the type a column is read in first, and an
// on-demand converter then turns that type into the requested one; the tests look at each half and
// then at the joint between them. The type list and the converter manager are reached through
// global functions, so the tests only read tables that exist already. The OLE DB mapping stands
// apart: a static function of type number, flags and precision.
TEST(MSDataTypeMap, RegistersTwentyNineTypesAndNumericIsDecimal) {
    int count = 0;
    // Entries of another provider in the same list are passed over, so they can't change the
    // total.
    for (int i = 0; i < DBTypeInfos()->Count(); ++i)
        if (DBTypeInfos()->Items(i)->GetDBProvider() == MSProvider)
            ++count;
    EXPECT_EQ(count, 29);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfo(306)->Name(), "Decimal");
    EXPECT_EQ(DBTypeInfos()->FindTypeInfo(329)->Name(), "Xml");
    // Numeric has no entry of its own under this provider: a lookup by that name gives null, and
    // the type is found as Decimal.
    EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("Numeric", MSProvider), nullptr);
}

TEST(MSDataTypeMap, ManagerAnswersFormatsAndProvider) {
    TMSMapRules rules;
    TConverterManager* manager = rules.GetConverterManager();
    // Compares pointers: the map rules must hand out the one shared manager, not a second one with
    // its own tables.
    ASSERT_EQ(manager, MSConverterManager());
    EXPECT_EQ(manager->GetDateFormat(), "yyyy-mm-dd");
    EXPECT_EQ(manager->GetTimeFormat(), "hh:mm:ss.zzz");
    // The combined format is the date format, one space and the time format, so a change to either
    // part must be repeated here.
    EXPECT_EQ(manager->GetDateTimeFormat(), "yyyy-mm-dd hh:mm:ss.zzz");
    EXPECT_EQ(manager->GetDBProvider(), 300);
}

TEST(MSDataTypeMap, FetchConvertersSayWhichTypeIsReadFirst) {
    TMSConverterManager* manager = MSConverterManager();
    struct TCase {
        uint16_t DBType;
        // The scale can decide the answer: msDecimal to dtInt64 goes through dtDecimalBCD at scale
        // 0, but at scale 2 it is not offered. Rows that pass -1 state no scale.
        int32_t Scale;
        uint16_t DataType;
        uint16_t Fetch; // 0: not offered
    };
    // Absences are pinned as well: msTinyint to dtUInt8, the very type it is read in, has no
    // entry, and neither has msInt to dtString.
    const TCase cases[] = {
        {msTinyint, -1, dtString, dtUInt8},
        {msTinyint, -1, dtInt64, dtUInt8},
        {msTinyint, -1, dtUInt8, 0},
        {msDecimal, 0, dtInt64, dtDecimalBCD},
        {msDecimal, 2, dtInt64, 0},
        {msDecimal, 2, dtDecimalCurrency, dtDouble},
        {msDecimal, 4, dtString, dtDecimalBCD},
        {msDatetime2, -1, dtWideString, dtSQLTimeStamp},
        {msChar, -1, dtFixedWideString, dtWideString},
        {msText, -1, dtString, dtMemo},
        {msNText, -1, dtString, dtWideMemo},
        {msXml, -1, dtWideString, dtWideMemo},
        {msInt, -1, dtString, 0},
    };
    for (const TCase& c : cases) {
        const TFetchConverter* f = manager->FindFetchConverter(c.DBType, -1, c.Scale, c.DataType);
        if (c.Fetch == 0) {
            EXPECT_EQ(f, nullptr) << c.DBType << "->" << c.DataType;
            // Leaves before the checks below, which read through f.
            continue;
        }
        ASSERT_NE(f, nullptr) << c.DBType << "->" << c.DataType;
        EXPECT_EQ(f->FetchDataType, c.Fetch) << c.DBType << "->" << c.DataType;
        // A fetch entry carries no routine of its own; the conversion is looked up separately by
        // the pair of types, as the next test does.
        EXPECT_EQ(f->GetDataConverter, nullptr);
    }
    // Covers entries that no row above names: adding or removing one changes this total.
    EXPECT_EQ(manager->FetchConverters().Count(), 46);
}

// A column read in one type and mapped to another needs a converter between the two:
// every fetch entry of the table must find one in the same manager.
TEST(MSDataTypeMap, EveryFetchEntryHasAConversionPath) {
    TMSConverterManager* manager = MSConverterManager();
    int checked = 0;
    for (const TConverterDictionaryItem& item : manager->FetchConverters().Items()) {
        // Items() also yields slots with hash code 0; they are skipped before their Value is cast
        // and read.
        if (item.HashCode == 0)
            continue;
        const auto* f = static_cast<const TFetchConverter*>(item.Value);
        // Read and target types are equal, so there is nothing to convert.
        if (f->FetchDataType == f->DestDataType)
            continue;
        // Fixed-length text is a presentation type stored as its plain text type: no
        // converter has it on either side.
        if (f->DestDataType == dtFixedString || f->DestDataType == dtFixedWideString) {
            // Character width must be kept: dtFixedString is read as dtString, dtFixedWideString
            // as dtWideString.
            EXPECT_EQ(f->FetchDataType, f->DestDataType == dtFixedString ? dtString : dtWideString)
                << f->DBType;
            continue;
        }
        ++checked;
        const TOnDemandConverter* path = manager->FindOnDemandConverter(f->FetchDataType, f->DestDataType);
        ASSERT_NE(path, nullptr) << f->DBType << ": " << f->FetchDataType << "->" << f->DestDataType;
        EXPECT_NE(path->GetDataConverter, nullptr)
            << f->DBType << ": " << f->FetchDataType << "->" << f->DestDataType;
    }
    // Without this total the loop would also pass if it skipped every entry.
    EXPECT_EQ(checked, 25);

    // A Tinyint column mapped to text: the byte is read, then written as its number.
    const TFetchConverter* tiny = manager->FindFetchConverter(msTinyint, -1, -1, dtString);
    ASSERT_NE(tiny, nullptr);
    const uint8_t value = 200;
    char dest[16] = {};
    TConvertInfo ci;
    ci.Source = &value;
    ci.Dest = dest;
    // DestLen goes in as the room offered, 10 of the 16 bytes, and comes back as the length
    // written. For 200 that is 3, from which the string below is built.
    ci.DestLen = 10;
    EXPECT_EQ(manager->FindOnDemandConverter(tiny->FetchDataType, dtString)->GetDataConverter(ci), csSuccess);
    EXPECT_EQ(std::string(dest, static_cast<size_t>(ci.DestLen)), "200");
}

TEST(MSDataTypeMap, OleDbColumnsMapToServerTypes) {
    struct TCase {
        uint16_t OleDb;
        uint32_t Flags;
        // Separates server types that share one OLE DB number: 135 gives msSmalldatetime at 16,
        // msDatetime at 23 and msDatetime2 at 27.
        int32_t Precision;
        uint16_t Expected;
    };
    // Flags split the numbers 128 to 130. 0x290 contains all bits of 0x90, so whatever marks
    // msTimestamp must be tested before msImage is chosen. Several numbers may share a type, as 2
    // and 18 do, and the last three rows show that an unmapped number gives 0.
    const TCase cases[] = {
        {135, 0, 27, msDatetime2},
        {135, 0, 16, msSmalldatetime},
        {135, 0, 23, msDatetime},
        {7, 0, 17, msDatetime},
        {6, 0, 19, msMoney},
        {6, 0, 10, msSmallmoney},
        {128, 0x290, 8, msTimestamp},
        {128, 0x90, 0, msImage},
        {128, 0x10, 0, msBinary},
        {128, 0, 0, msVarbinary},
        {129, 0x90, 0, msText},
        {129, 0x10, 0, msChar},
        {130, 0, 0, msNVarchar},
        {130, 0x10, 0, msNChar},
        {130, 0x80, 0, msNText},
        {2, 0, 0, msSmallint},
        {18, 0, 0, msSmallint},
        {19, 0, 0, msInt},
        {17, 0, 0, msTinyint},
        {21, 0, 0, msBigint},
        {72, 0, 0, msUniqueIdentifier},
        {131, 0, 0, msDecimal},
        {133, 0, 0, msDate},
        {141, 0, 0, msXml},
        {145, 0, 0, msTime},
        {146, 0, 0, msDatetimeoffset},
        {12, 0, 0, msSqlVariant},
        {11, 0, 0, msBit},
        {4, 0, 0, msReal},
        {5, 0, 0, msFloat},
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {8, 0, 0, 0},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TMSConverterManager::GetDBType(c.OleDb, c.Flags, c.Precision), c.Expected)
            << c.OleDb << " " << c.Flags << " " << c.Precision;
}

TEST(MSDataTypeMap, XmlConvertsAsWideMemo) {
    TMSConverterManager* manager = MSConverterManager();
    const TOnDemandConverter* memo = manager->FindOnDemandConverter(dtWideMemo, dtString);
    // The default table runs before the SQL Server pairs.
    ASSERT_NE(memo, nullptr);
    // A lower bound, so further pairs can be added without touching this test.
    EXPECT_GE(manager->OnDemandConverters().Count(), 756);
    // Each pair takes the routines of its dtWideMemo pair; the large-object pairs the
    // routine that hands the reference on.
    const TOnDemandConverter* lob = manager->FindOnDemandConverter(dtBlob, dtMemo);
    const uint16_t sides[] = {dtString, dtWideString, dtStringByRef, dtWideStringByRef, dtMemo};
    for (const uint16_t side : sides) {
        const TOnDemandConverter* from = manager->FindOnDemandConverter(dtXml, side);
        const TOnDemandConverter* as = manager->FindOnDemandConverter(dtWideMemo, side);
        ASSERT_NE(from, nullptr) << side;
        EXPECT_EQ(from->GetDataConverter, as->GetDataConverter) << side;
        EXPECT_EQ(from->PutDataConverter, as->PutDataConverter) << side;
        EXPECT_EQ(from->CalcLength, nullptr);
        const TOnDemandConverter* to = manager->FindOnDemandConverter(side, dtXml);
        ASSERT_NE(to, nullptr) << side;
        EXPECT_EQ(to->GetDataConverter, manager->FindOnDemandConverter(side, dtWideMemo)->GetDataConverter);
    }
    for (const auto& [s, d] :
         {std::pair{dtXml, dtWideMemo}, std::pair{dtWideMemo, dtXml}, std::pair{dtXml, dtBlob}}) {
        const TOnDemandConverter* pair = manager->FindOnDemandConverter(s, d);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->GetDataConverter, lob->GetDataConverter);
        // Compared with the Get routine of lob, not its Put: one routine fills both members of
        // these pairs.
        EXPECT_EQ(pair->PutDataConverter, lob->GetDataConverter);
    }
    // Binary input follows the dtBlob pair, unlike the text types above, which follow dtWideMemo.
    EXPECT_EQ(manager->FindOnDemandConverter(dtFixedBinary, dtXml)->GetDataConverter,
              manager->FindOnDemandConverter(dtFixedBinary, dtBlob)->GetDataConverter);

    // The same text as an XML value and as a wide memo converts to the same 8-bit text.
    TBlob* blob = new TBlob(true);
    blob->SetAsWideString(u"<r a=\"\u00e9\">\u65e5</r>");
    uint8_t slot[8];
    // The converters get the address of a slot holding a handle to the blob, not the address of
    // the text.
    TDataConverters::WriteValue<TObjectHandle>(slot, AllocObjectHandle(blob, 0));
    std::string results[2];
    const TOnDemandConverter* paths[] = {manager->FindOnDemandConverter(dtXml, dtString), memo};
    for (int i = 0; i < 2; ++i) {
        char dest[64];
        // A non-zero fill keeps unwritten bytes from passing for terminators.
        std::memset(dest, 0x5A, sizeof dest);
        TConvertInfo ci;
        ci.Source = slot;
        ci.Dest = dest;
        ci.DestLen = 60;
        EXPECT_EQ(paths[i]->GetDataConverter(ci), csSuccess);
        results[i] = std::string(dest, static_cast<size_t>(ci.DestLen));
    }
    // Released only after both passes, because the slot still refers to the blob during each of
    // them.
    TSharedObject::Free(blob);
    // The 14 wide characters become 17 bytes of UTF-8: the accented letter takes two and the
    // ideograph three.
    EXPECT_EQ(results[0], "<r a=\"\xC3\xA9\">\xE6\x97\xA5</r>");
    EXPECT_EQ(results[0], results[1]);
}

} // namespace
} // namespace tessaly
