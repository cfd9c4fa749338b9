// The data-access field descriptor: mapped length and type, what Assign carries,
// read-only rules by table, the cached quoted name; and the staged-fetch holder
// with its own generator clone.

#include <gtest/gtest.h>

#include <string>

#include "dataset/QvFieldDesc.h"
#include "datatypes/QvDataTypeMap.h"

namespace tessaly {
namespace {

// With no converter the descriptor answers with its own type and length, dtInt32 and 4. Once
// OnDemandConverter is set, the type comes from the converter's DestDataType and the length from
// MapLength, so the same getters return dtString and 11.
TEST(QvFieldDesc, ReportsTheMappedTypeWhileAConverterIsSet) {
    TQvFieldDesc f(DataClass());
    f.SetDataType(dtInt32);
    f.SetLength(4);
    EXPECT_EQ(f.GetDataType(), dtInt32);
    EXPECT_EQ(f.GetLength(), 4);
    TOnDemandConverter converter;
    converter.DestDataType = dtString;
    f.OnDemandConverter = &converter;
    f.MapLength = 11;
    EXPECT_EQ(f.GetDataType(), dtString);
    EXPECT_EQ(f.GetLength(), 11);
}

TEST(QvFieldDesc, AssignKeepsTheTableAndEncryptionOut) {
    TQvTablesInfo tables;
    TQvTableInfo* t = tables.Add();
    TQvFieldDesc source(DataClass());
    source.SetName("a");
    source.DBType = 7;
    source.DBLength = 30;
    source.TableInfo = t;
    source.EncryptionBit = 3;
    source.Expression = "a+1";
    TQvFieldDesc copy(DataClass());
    copy.Assign(source);
    EXPECT_EQ(copy.Name(), "a");
    EXPECT_EQ(copy.DBType, 7);
    EXPECT_EQ(copy.DBLength, 30);
    // The source held a table, bit 3 and "a+1". Assign carries none of the three, so a copied
    // field has to be attached to a table separately.
    EXPECT_EQ(copy.TableInfo, nullptr);
    EXPECT_EQ(copy.EncryptionBit, -1);
    EXPECT_EQ(copy.Expression, "");
}

TEST(QvFieldDesc, UpdateReadOnlyByTable) {
    TQvTablesInfo tables;
    TQvTableInfo* updating = tables.Add();
    TQvTableInfo* other = tables.Add();
    TQvFieldDesc own(DataClass()), foreign(DataClass()), loose(DataClass()), calc(DataClass());
    own.TableInfo = updating;
    foreign.TableInfo = other;
    calc.SetFieldDescKind(fdkCalculated);
    // With the flag true, a field stays writable only if its table is the updating one. A field
    // with no table counts as foreign, yet calc, which has no table either, is exempt through its
    // calculated kind.
    for (TQvFieldDesc* f : {&own, &foreign, &loose, &calc})
        f->UpdateReadOnly(true, updating);
    EXPECT_FALSE(own.ReadOnly());
    EXPECT_TRUE(foreign.ReadOnly());
    EXPECT_TRUE(loose.ReadOnly());
    EXPECT_FALSE(calc.ReadOnly());
    foreign.SetRequired(true);
    own.SetRequired(true);
    // With the flag false, the foreign field becomes writable again but loses Required, while the
    // field of the updating table keeps it.
    for (TQvFieldDesc* f : {&own, &foreign})
        f->UpdateReadOnly(false, updating);
    EXPECT_FALSE(foreign.ReadOnly());
    EXPECT_FALSE(foreign.Required());
    EXPECT_TRUE(own.Required());
}

TEST(QvFieldDesc, QuotedNameIsRememberedPerFlag) {
    const TSQLInfo info(TSQLParser::ClassRef());
    TQvFieldDesc plain(DataClass()), spaced(DataClass());
    plain.SetActualName("Price");
    spaced.SetActualName("Unit Price");
    EXPECT_EQ(plain.GetActualNameQuoted(info, false), "Price");
    EXPECT_EQ(plain.GetActualNameQuoted(info, true), "\"Price\"");
    EXPECT_EQ(spaced.GetActualNameQuoted(info, false), "\"Unit Price\"");
    // The text quoted first for a flag value is kept, so a later SetActualName does not show in
    // it. The name must be final before the first quoted read.
    plain.SetActualName("Cost");
    EXPECT_EQ(plain.GetActualNameQuoted(info, false), "Price");
}

class TCountingGenerator : public TSQLGenerator {
public:
    std::unique_ptr<TSQLGenerator> CloneGenerator() const override {
        auto clone = std::make_unique<TCountingGenerator>();
        // Clones holds the distance from the first generator and not a total: a clone of the
        // original has 1, a clone of that clone has 2.
        clone->Clones = Clones + 1;
        return clone;
    }
    std::string GenerateTableSQL(const std::string& t, const std::string&) override {
        return "SELECT * FROM " + t;
    }
    std::string GenerateRecCountSQL(bool) override { return ""; }
    std::string GenerateSelectValues(const std::string&) override { return ""; }
    std::string GenerateEmptyTableSQL(const std::string&) override { return ""; }
    std::string GenerateSmartFetchMetaInfoSQL() override { return ""; }
    std::string GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>&) override { return ""; }
    std::string GenerateSmartFetchDataByKeySQL(TSmartFetchInfo&, const void*, int32_t) override { return ""; }
    void PrepareSmartFetchDataByKeySQL(TSmartFetchInfo& info, const std::string& sql) override {
        // The result goes into the holder passed in, so the generator itself keeps no state
        // between fetches.
        info.SQLHead = sql;
        info.Prepared = true;
    }
    int Clones = 0;
};

TEST(SmartFetchInfo, OwnsACloneOfTheGenerator) {
    TCountingGenerator generator;
    TSmartFetchInfo info(generator);
    auto* own = dynamic_cast<TCountingGenerator*>(info.SQLGenerator());
    ASSERT_NE(own, nullptr);
    // The holder works on its own copy, so the two pointers must differ. A count of exactly 1 also
    // shows that the generator was cloned once, not cloned from a clone.
    EXPECT_NE(own, &generator);
    EXPECT_EQ(own->Clones, 1);
    EXPECT_FALSE(info.Prepared);
    own->PrepareSmartFetchDataByKeySQL(info, "SELECT");
    EXPECT_TRUE(info.Prepared);
    EXPECT_EQ(info.ParamsInfo().Count(), 0);
    EXPECT_THROW(throw ESmartFetchError("stage"), Exception);
}

} // namespace
} // namespace tessaly
