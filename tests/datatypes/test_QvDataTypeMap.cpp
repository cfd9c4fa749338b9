/*
 * Checks the data type tables, the shared catalogue of database types, and the rules that map a
 * database column to a field type. The first tests call plain lookups with fixed inputs. The
 * DBTypes fixture fills one global catalogue before its tests and empties it afterwards, so the
 * rule tests depend on the four types added there. A rule is checked against that catalogue when
 * it is added to a collection, and FindMapRule later searches a record set's and a connection's
 * collections together. In rules and type checks, -1 leaves a bound unset and type 0 means no
 * database type.
 */
#include <gtest/gtest.h>

#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataTypeMap.h"

namespace tessaly {
namespace {

TEST(QvDataTypeMap, StatusMessagesHaveOneValueSlot) {
    EXPECT_STREQ(ConvertStatusMessages[csSuccess], "");
    EXPECT_STREQ(ConvertStatusMessages[csValueOutOfRange], "Value is out of range: %s");
    EXPECT_STREQ(ConvertStatusMessages[csInvalidNumericValue], "%s is an invalid numeric value");
    for (int i = 1; i < ConvertStatusCount; ++i) {
        const std::string m = ConvertStatusMessages[i];
        // Equal first and last positions rule out a second slot, but they also agree when there is
        // none, since both are then npos. The next check closes that gap.
        EXPECT_EQ(m.find("%s"), m.rfind("%s")) << i;
        EXPECT_NE(m.find("%s"), std::string::npos) << i;
    }
    EXPECT_EQ(FormatConvertStatusMessage("Qty", csValueOutOfRange, "300"),
              "Field: Qty\r\nValue is out of range: 300");
    // A value that looks like a format code must come out unchanged, so the result may not be used
    // as a format string again.
    EXPECT_EQ(FormatConvertStatusMessage("Qty", csInvalidBooleanValue, "%d"),
              "Field: Qty\r\n%d is an invalid boolean value");
}

TEST(QvDataTypeMap, SlotSizes) {
    struct TCase {
        uint16_t Type;
        int32_t Length;
        int32_t Slot;
    };
    // A length of 10 gives dtString 10 + 3 = 13 and dtWideString 2 * 10 + 4 = 24; a length of 5
    // gives dtFixedBinary and dtVarBinary 5 + 2 = 7. A slot of -1 marks a code that has no slot,
    // such as the one just past dtSparseVectorUInt8.
    const TCase cases[] = {
        {dtUnknown, 0, 8},
        {dtString, 10, 13},
        {dtStringByRef, 10, 10},
        {dtWideString, 10, 24},
        {dtInt8, 0, 2},
        {dtInt32, 0, 4},
        {dtDecimalBCD, 0, 34},
        {dtSQLTimeStamp, 0, 16},
        {dtSQLTimeStampOffset, 0, 20},
        {dtFixedBinary, 5, 7},
        {dtVarBinary, 5, 7},
        {dtVarBinaryByRef, 5, 10},
        {dtGuid, 0, 41},
        {36, 0, -1},
        {40, 0, -1},
        {dtXml, 0, 8},
        {dtVector, 0, 8},
        {dtSparseVectorUInt8, 0, 8},
        {dtSparseVectorUInt8 + 1, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetDataTypeSlotSize(c.Type, c.Length), c.Slot) << c.Type;
    EXPECT_STREQ(DataTypeName(dtVarBinaryByRef), "dtVarBinaryByRef");
    EXPECT_STREQ(DataTypeName(dtSparseVectorFloat32), "dtSparseVectorFloat32");
}

// A declared length whose slot would not fit the 32-bit size has no slot, rather than
// a size that wrapped around.
TEST(QvDataTypeMap, SlotSizeOfAnOversizedLengthIsNone) {
    const uint16_t types[] = {dtString, dtWideString, dtFixedBinary, dtVarBinary};
    for (const uint16_t t : types) {
        EXPECT_EQ(GetDataTypeSlotSize(t, INT32_MAX), -1) << t;
        EXPECT_EQ(GetDataTypeSlotSize(t, INT32_MIN), -1) << t;
    }
    // The largest length that still fits: (2147483647 - 4) / 2 rounds down to 1073741821, and
    // twice that plus 4 is 2147483646. The next line asks for 1073741823, which would need
    // 2147483650.
    EXPECT_EQ(GetDataTypeSlotSize(dtWideString, (INT32_MAX - 4) / 2), INT32_MAX - 1);
    EXPECT_EQ(GetDataTypeSlotSize(dtWideString, INT32_MAX / 2), -1);
}

TEST(QvDataTypeMap, SafeStrToBcdNeverRaises) {
    TBcd b = NullBcd();
    EXPECT_FALSE(SafeStrToBcd("abc", b));
    EXPECT_TRUE(SafeStrToBcd("12.5", b));
    EXPECT_EQ(BcdToStr(b), "12.5");
    // Only the first 255 characters count: the tail that would make it invalid is cut.
    const std::string longText = "1" + std::string(254, '0') + "x";
    EXPECT_FALSE(SafeStrToBcd(longText, b)); // 255 digits do not fit a 64-digit record
    // The value takes 63 characters and the blanks run up to position 263, so the cut at 255 drops
    // the "x" and leaves trailing blanks, which are accepted. The 61 decimals fit the record.
    EXPECT_TRUE(
        SafeStrToBcd(std::string("0.") + std::string(60, '0') + "1" + std::string(200, ' ') + "x", b));
}

class DBTypes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(DBTypeInfos(), nullptr);
        // The catalogue outlives a single test, so it is emptied first; an entry left from
        // elsewhere would change the counts and lookups.
        DBTypeInfos()->Clear();
        // The two flags say whether a length and a scale may be given: none for "int", a length
        // for "varchar", both for "decimal".
        DBTypeInfos()->Add(301, "int", false, false);
        DBTypeInfos()->Add(302, "varchar", true, false);
        DBTypeInfos()->Add(303, "decimal", true, true);
        DBTypeInfos()->Add(401, "other", false, false);
    }
    void TearDown() override { DBTypeInfos()->Clear(); }
};

TEST_F(DBTypes, CatalogueLookups) {
    // Adding a code that is already present changes nothing: the count stays at 4 and the first
    // name is kept.
    DBTypeInfos()->Add(301, "changed", true, true);
    EXPECT_EQ(DBTypeInfos()->Count(), 4);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfo(301)->Name(), "int");
    // The name is matched without regard to case or outer blanks. A provider of 0 searches them
    // all, while 300 finds "varchar" (302) but not "other" (401).
    EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("  VarChar ", 0)->DBType(), 302);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("varchar", 300)->DBType(), 302);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("other", 300), nullptr);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("other", 400)->DBType(), 401);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfo(999), nullptr);
    // No provider was passed to Add; it follows from the type code, so 303 belongs to 300 as 401
    // belongs to 400.
    EXPECT_EQ(DBTypeInfos()->Items(2)->GetDBProvider(), 300);
}

TEST_F(DBTypes, CheckDBTypeMessagesInOrder) {
    struct TCase {
        uint16_t Type;
        int32_t LMin, LMax, SMin, SMax;
        bool Required;
        const char* Message; // nullptr: no error
    };
    // Type 0 is an error just when a type is required. In the second 301 row both the length and
    // the scale are wrong, and the length is reported. The 302 row with a scale shows that an
    // upper bound alone is enough to be refused.
    const TCase cases[] = {
        {0, -1, -1, -1, -1, false, nullptr},
        {0, -1, -1, -1, -1, true, "Database type is not defined"},
        {999, -1, -1, -1, -1, false, "Unsupported database type: 999"},
        {301, 10, -1, -1, -1, false, "Length can't be specified for the \"int\" database type"},
        {301, 10, -1, 2, -1, false, "Length can't be specified for the \"int\" database type"},
        {302, 10, 5, -1, -1, false, nullptr}, // bounds are not compared with each other
        {302, -1, -1, -1, 2, false, "Scale can't be specified for the \"varchar\" database type"},
        {303, 1, 38, 0, 38, false, nullptr},
    };
    for (const auto& c : cases) {
        // The problem is returned as an exception object rather than thrown, and null means the
        // type passed, so the pointer has to be tested before its message is read.
        auto e = DBTypeInfos()->CheckDBType(c.Type, c.LMin, c.LMax, c.SMin, c.SMax, c.Required);
        if (c.Message == nullptr) {
            EXPECT_EQ(e, nullptr) << c.Type;
        } else {
            ASSERT_NE(e, nullptr) << c.Type;
            EXPECT_EQ(e->Message(), c.Message);
            EXPECT_TRUE(e->InheritsFromClassName("EDataTypeMappingError"));
        }
    }
}

class TTestConverterManager : public TConverterManager {
public:
    std::string GetDateFormat() const override { return "yyyy-mm-dd"; }
    std::string GetTimeFormat() const override { return "hh:mm:ss.zzz"; }
    std::string GetDateTimeFormat() const override { return "yyyy-mm-dd hh:mm:ss.zzz"; }
    uint16_t GetDBProvider() const override { return 300; }
};

// Supplies the converter manager from which a date-time rule takes its default format; the plain
// TQvMapRules used elsewhere has none to offer.
class TTestMapRules : public TQvMapRules {
public:
    TConverterManager* GetConverterManager() const override { return &FManager; }

private:
    // Mutable because the const getter hands out a non-const pointer to it. That pointer is good
    // for as long as the rules object lives.
    mutable TTestConverterManager FManager;
};

TEST_F(DBTypes, AddRuleValidatesTheDatabaseSide) {
    TQvMapRules rules;
    try {
        rules.AddRule("", 0, -1, -1, -1, -1, dtInt32, -1, -1, false, "");
        FAIL();
    } catch (const EInvalidDBTypeMapping& e) {
        EXPECT_EQ(e.Message(), "Database type is not defined");
    }
    // The refused rule must not stay behind in the collection.
    EXPECT_EQ(rules.Count(), 0);
    // With a field name to go by, the database type may stay 0.
    TQvMapRule* r = rules.AddRule("Qty", 0, -1, -1, -1, -1, dtInt32, -1, -1, true, "");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FieldType, dtInt32);
    EXPECT_TRUE(r->IgnoreErrors);
    EXPECT_THROW(rules.AddRule("", 301, 1, -1, -1, -1, dtInt32, -1, -1, false, ""), EInvalidDBTypeMapping);
    // From here on an invalid rule yields null instead of an exception, and is still not added.
    rules.IgnoreInvalidRules = true;
    EXPECT_EQ(rules.AddRule("", 999, -1, -1, -1, -1, dtInt32, -1, -1, false, ""), nullptr);
    EXPECT_EQ(rules.Count(), 1);
    // A date-time rule without a format needs a converter manager.
    try {
        // IgnoreInvalidRules is still set, yet this throws: the flag covers bad database types,
        // not an absent manager.
        rules.AddRule("When", 0, -1, -1, -1, -1, dtDateTime, -1, -1, false, "");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The TQvMapRules.GetConverterManager function must be overriden");
    }
    EXPECT_EQ(rules.Count(), 1);
    TTestMapRules withManager;
    // The default follows the field type, date and time for dtDateTime and the date alone for
    // dtDate; a format given by the caller, as for "T", is kept.
    EXPECT_EQ(withManager.AddRule("When", 0, -1, -1, -1, -1, dtDateTime, -1, -1, false, "")->Format,
              "yyyy-mm-dd hh:mm:ss.zzz");
    EXPECT_EQ(withManager.AddRule("Day", 0, -1, -1, -1, -1, dtDate, -1, -1, false, "")->Format, "yyyy-mm-dd");
    EXPECT_EQ(withManager.AddRule("T", 0, -1, -1, -1, -1, dtTime, -1, -1, false, "hh")->Format, "hh");
}

TEST_F(DBTypes, RuleSearchOrder) {
    TQvMapRules own, conn;
    // Type rules first in each collection, so that only the search order can put the
    // name rules ahead.
    own.AddRule("", 302, 10, -1, -1, -1, dtWideString, -1, -1, false, "");
    // Overlaps the rule before it on purpose: a length of 25 satisfies both, so the result shows
    // which one wins.
    own.AddRule("", 302, 20, 30, -1, -1, dtGuid, -1, -1, false, "");
    conn.AddRule("", 302, -1, -1, -1, -1, dtMemo, -1, -1, false, "");
    conn.AddRule("NAME", 0, -1, -1, -1, -1, dtInt64, -1, -1, false, "");
    own.AddRule(" Name", 0, -1, -1, -1, -1, dtInt8, -1, -1, false, "");
    own.AddRule("code", 301, -1, -1, -1, -1, dtInt16, -1, -1, false, "");

    // By name beats by type; the connection's name rule beats the record set's type rule.
    EXPECT_EQ(FindMapRule(&own, &conn, "name", 302, 15, -1)->FieldType, dtInt64);
    // A leading blank is part of the name.
    EXPECT_EQ(FindMapRule(&own, &conn, " name", 302, 15, -1)->FieldType, dtInt8);
    // Own type rules before the connection's; the earlier of two matching rules wins.
    EXPECT_EQ(FindMapRule(&own, &conn, "x", 302, 25, -1)->FieldType, dtWideString);
    // An unknown length (-1) is not held against the rule's minimum of 10.
    EXPECT_EQ(FindMapRule(&own, &conn, "x", 302, -1, -1)->FieldType, dtWideString);
    // A length of 5 is below the minimum of both own rules, so the search falls through to the
    // connection's rule without bounds.
    EXPECT_EQ(FindMapRule(&own, &conn, "x", 302, 5, -1)->FieldType, dtMemo);
    // A name rule with a type matches only columns of that type, and also serves the
    // search by type.
    EXPECT_EQ(FindMapRule(&own, &conn, "code", 301, -1, -1)->FieldType, dtInt16);
    EXPECT_EQ(own.FindFieldRule("code", 302, -1, -1), nullptr);
    EXPECT_EQ(FindMapRule(&own, nullptr, "other", 301, -1, -1)->FieldType, dtInt16);
    own.Enabled = false;
    // Switching off the record set's rules ends the whole search: the connection's "NAME" rule,
    // which matched above, is not tried either.
    EXPECT_EQ(FindMapRule(&own, &conn, "name", 302, 15, -1), nullptr);
}

TEST_F(DBTypes, AssignToCopiesRuleFields) {
    TQvMapRules rules;
    TQvMapRule* a = rules.AddRule("A", 303, 1, 10, 0, 4, dtDecimalBCD, 12, 2, true, "fmt");
    TMapRules plain(CollectionItemClass<TMapRule>());
    auto* p = static_cast<TMapRule*>(plain.Add());
    p->Assign(a);
    EXPECT_EQ(p->FieldName, "A");
    EXPECT_EQ(p->DBScaleMax, 4);
    EXPECT_EQ(p->Format, "fmt");
    TQvMapRule* b = rules.AddRule("B", 0, -1, -1, -1, -1, dtInt8, -1, -1, false, "");
    // Renamed so that the check on b proves the copy came from p and not from a.
    p->FieldName = "P";
    b->Assign(p);
    EXPECT_EQ(b->FieldName, "P");
    EXPECT_EQ(b->FieldType, dtInt8); // the destination keeps its field type
    TQvMapRule* c = rules.AddRule("C", 0, -1, -1, -1, -1, dtInt16, -1, -1, false, "");
    // Between two TQvMapRule objects the field type is copied too, so dtInt16 gives way to
    // dtDecimalBCD.
    c->Assign(a);
    EXPECT_EQ(c->FieldType, dtDecimalBCD);
}

} // namespace
} // namespace tessaly
