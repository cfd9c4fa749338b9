// Catalogue requests: kind dispatch, the self-describing kinds, the fixed layouts, the
// helpers a driver builds its queries and rows with, and the result's ownership of
// the values it copies.
//
// MetaDataOracle.BuildsConditionsFromFile serves tests/python/test_metadata_sqlite.py:
// it reads restriction values from TESSALY_METADATA_VALUES (NUL-ended records) and
// writes, per value, the value as a name comparison sees it and the AddWhere text
// comparing the column "name" with it, to TESSALY_METADATA_OUT, for SQLite to run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataRowsTestUtil.h"
#include "OracleRecords.h"
#include "PresetRecordSet.h"
#include "dataset/QvMetaData.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

using testutil::TPresetRecordSet;

// A driver that answers "tables" from its record set, the way drivers answer
// every server kind.
class TTestMetaData : public TQvMetaData {
    TESSALY_CLASS(TTestMetaData, TQvMetaData)
public:
    using TQvMetaData::AddField;
    using TQvMetaData::AddWhere;
    using TQvMetaData::ClearResultFields;
    using TQvMetaData::CopyRecord;
    using TQvMetaData::CreateColumnsFields;
    using TQvMetaData::CreateConstraintColumnsFields;
    using TQvMetaData::CreateConstraintsFields;
    using TQvMetaData::CreateDatabasesFields;
    using TQvMetaData::CreateIndexColumnsFields;
    using TQvMetaData::CreateIndexesFields;
    using TQvMetaData::CreateMetaDataKindsFields;
    using TQvMetaData::CreateProcedureParametersFields;
    using TQvMetaData::CreateProceduresFields;
    using TQvMetaData::CreateRestrictionsFields;
    using TQvMetaData::CreateTablesFields;
    using TQvMetaData::InitResultFields;

    // The unchecked cast holds because CreateRecordSet below makes a TPresetRecordSet. Changing
    // that override means changing this accessor too.
    TPresetRecordSet* Preset() const { return static_cast<TPresetRecordSet*>(RecordSet()); }
    // One entry per catalogue query answered here: the kind, and for tables also the condition
    // built from the restrictions. A bare "tables:" therefore means that no restriction reached
    // the query.
    std::vector<std::string> Requests;

protected:
    std::unique_ptr<TQvRecordSet> CreateRecordSet() override { return TData::Create<TPresetRecordSet>(); }

    // Answers in two stages: the preset rows are opened in the record set, then copied one by one
    // into the result, which has the fixed tables layout. The returned pointer is the result
    // object this instance keeps, so the caller only borrows it.
    TData* GetTables(const TRestrictions& restrictions) override {
        std::string where;
        // A missing TABLE_NAME leaves the text empty, which is why the WHERE keyword is added
        // separately below and only for a non-empty condition.
        AddWhere(where, "name", restrictions.Values("TABLE_NAME"));
        Requests.push_back("tables:" + where);
        RecordSet()->SetSQL("SELECT * FROM catalogue" + (where.empty() ? "" : " WHERE " + where));
        RecordSet()->Open();
        // The columns have to be laid out before the result is opened, and both row buffers are
        // allocated before the loop that reads and fills them.
        CreateTablesFields();
        ResultData()->Open();
        ResultHelper().AllocBuffer();
        RecordSetHelper().AllocBuffer();
        while (RecordSetHelper().NextRecord()) {
            ResultHelper().InitRecord();
            // Column numbers start at 1 and the two lists pair up by position: NAME (1) goes to
            // TABLE_NAME (3) and KIND (2) to TABLE_TYPE (4). TABLE_CATALOG is set by hand below
            // and TABLE_SCHEMA stays unset, so the first row reads "db|<null>|t1|TABLE".
            CopyRecord({1, 2}, {3, 4});
            ResultHelper().SetFieldValue(1, Variant("db"));
            ResultHelper().AppendRecord();
        }
        // The result has its own copy of the rows by now, so it stays readable after its source is
        // closed.
        RecordSet()->Close();
        // Appending leaves the position at the rows just added; the caller expects to read from
        // the first one.
        ResultData()->SetToBegin();
        return ResultData();
    }

    // Uses no record set: one row is written by hand, with COLUMN_NAME (4) and DEFAULT_VALUE (11)
    // set and the other nine columns left null.
    TData* GetColumns(const TRestrictions&) override {
        Requests.push_back("columns");
        CreateColumnsFields();
        ResultData()->Open();
        ResultHelper().AllocBuffer();
        ResultHelper().InitRecord();
        ResultHelper().SetFieldValue(4, Variant("A"));
        ResultHelper().SetFieldValue(11, Variant("default text"));
        ResultHelper().AppendRecord();
        // A row begun and then dropped gives its BLOB back (LeakSanitizer).
        ResultHelper().InitRecord();
        // There is deliberately no AppendRecord after this, so the text must not show up among the
        // rows that NextRequestReplacesTheResult compares.
        ResultHelper().SetFieldValue(11, Variant("dropped"));
        ResultData()->SetToBegin();
        return ResultData();
    }
};

// The columns and rows are in place before any request, since GetTables opens the record set at
// once. The two rows differ in both columns, so a swapped copy would show.
std::unique_ptr<TTestMetaData> MakeMeta() {
    auto meta = TQvMetaData::Create<TTestMetaData>();
    meta->Preset()->Columns = {{"NAME", dtString, 30}, {"KIND", dtString, 10}};
    meta->Preset()->Cmd()->Rows = {{Variant("t1"), Variant("TABLE")}, {Variant("v1"), Variant("VIEW")}};
    return meta;
}

// Returns an empty string when nothing is thrown, so a comparison with an expected message also
// fails if the call succeeds. Exceptions not derived from Exception pass through.
std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// The rows of the result as "a|b|..." texts, from the first.
std::vector<std::string> Rows(TData* data) {
    // Nulls get a text of their own, which keeps them apart from empty strings in the comparisons.
    return testutil::DataRows(data, "<null>");
}

std::vector<std::string> FieldNames(TData* data) {
    std::vector<std::string> names;
    for (int i = 0; i < data->Fields().Count(); ++i)
        names.push_back(data->Fields()[i]->Name());
    return names;
}

// Builds a restriction list from "NAME=value" lines. The list is held by pointer, so callers
// dereference it when passing it to GetMetaData.
std::unique_ptr<TStringList> Lines(std::initializer_list<const char*> lines) {
    auto list = std::make_unique<TStringList>();
    for (const char* line : lines)
        list->Add(line);
    return list;
}

TEST(QvMetaData, KindNameIsTrimmedAndLowerCased) {
    auto meta = MakeMeta();
    TStringList none;
    // The kind has a space and a tab in front, a space behind and a capital letter, yet has to
    // reach GetTables.
    TData* result = meta->GetMetaData(nullptr, nullptr, " \tTables ", none);
    EXPECT_EQ(meta->Requests, std::vector<std::string>{"tables:"});
    EXPECT_EQ(result, meta->ResultData());
    EXPECT_EQ(Rows(result), (std::vector<std::string>{"db|<null>|t1|TABLE", "db|<null>|v1|VIEW"}));
    // Names outside the catalogue ("foo", "tables2") and kinds this driver has no handler for fail
    // alike. "constraintcolumns" belongs to the second group: it appears in the kind list of the
    // next test but is not overridden in TTestMetaData.
    for (const char* kind : {"foo", "tables2", "databases", "datatypes", "users", "roles", "userdefinedtypes",
                             "packages", "constraintcolumns"})
        EXPECT_EQ(MessageOf([&] { meta->GetMetaData(nullptr, nullptr, kind, none); }),
                  "Unsupported metadata kind")
            << kind;
}

TEST(QvMetaData, EmptyKindListsTheKindsSortedWithoutRegardToCase) {
    auto meta = MakeMeta();
    TStringList none;
    const std::vector<std::string> kinds = {
        "Columns",       "ConstraintColumns",   "Constraints", "IndexColumns", "Indexes",
        "MetaDataKinds", "ProcedureParameters", "Procedures",  "Restrictions", "Tables"};
    // Blanks are trimmed away, so "   " counts as an empty kind and gives the same list as asking
    // for MetaDataKinds by name.
    for (const char* kind : {"", "   ", "MetaDataKinds"}) {
        TData* result = meta->GetMetaData(nullptr, nullptr, kind, none);
        EXPECT_EQ(FieldNames(result), std::vector<std::string>{"METADATA_NAME"});
        EXPECT_EQ(Rows(result), kinds) << '"' << kind << '"';
    }
}

TEST(QvMetaData, RestrictionsAreFilteredByMetaInfoName) {
    auto meta = MakeMeta();
    TStringList none;
    std::vector<std::string> all = Rows(meta->GetMetaData(nullptr, nullptr, "restrictions", none));
    // ASSERT rather than EXPECT, because the lines below index into the vector. Columns takes the
    // first four rows, so index 4 is where ConstraintColumns begins.
    ASSERT_EQ(all.size(), 35u);
    EXPECT_EQ(all.front(), "Columns|TABLE_CATALOG");
    EXPECT_EQ(all[4], "ConstraintColumns|TABLE_CATALOG");
    EXPECT_EQ(all.back(), "Tables|TABLE_TYPE");
    EXPECT_EQ(std::count(all.begin(), all.end(), "Restrictions|METADATA_NAME"), 1);

    // The restriction name matches in lower case and its value is trimmed. The answer repeats the
    // requested kind in lower case, "tables", where the unfiltered list has "Tables"; the
    // unrelated "other" line has no effect.
    auto tables = Lines({"other=x", "metainfo_name= Tables "});
    EXPECT_EQ(Rows(meta->GetMetaData(nullptr, nullptr, "Restrictions", *tables)),
              (std::vector<std::string>{"tables|TABLE_CATALOG", "tables|TABLE_SCHEMA", "tables|TABLE_NAME",
                                        "tables|TABLE_TYPE"}));
    // METADATA_NAME is a column of this result but not the name the filter looks up, so all 35
    // rows come back.
    auto otherName = Lines({"METADATA_NAME=tables"});
    EXPECT_EQ(Rows(meta->GetMetaData(nullptr, nullptr, "restrictions", *otherName)).size(), 35u);
    // An unknown kind as a filter value gives an empty result, whereas an unknown kind passed to
    // GetMetaData raises.
    auto unknown = Lines({"METAINFO_NAME=foo"});
    EXPECT_TRUE(Rows(meta->GetMetaData(nullptr, nullptr, "restrictions", *unknown)).empty());

    TStringList names;
    meta->GetRestrictionsList(names, " CONSTRAINTS ");
    EXPECT_EQ(names.Count(), 5);
    // The list still holds five names from the call before. A count of 0 shows both that the call
    // replaces the contents and that this kind has no restrictions.
    meta->GetRestrictionsList(names, "databases");
    EXPECT_EQ(names.Count(), 0);
}

// Each request replaces the last: a caller holding the result sees the new answer.
TEST(QvMetaData, NextRequestReplacesTheResult) {
    auto meta = MakeMeta();
    TStringList none;
    TData* first = meta->GetMetaData(nullptr, nullptr, "tables", none);
    TData* second = meta->GetMetaData(nullptr, nullptr, "columns", none);
    // Both requests return the same object, so the older pointer stays valid but now describes
    // columns instead of tables: 11 fields where there were 4.
    EXPECT_EQ(first, second);
    ASSERT_EQ(second->Fields().Count(), 11);
    // Fields() counts from 0 while SetFieldValue counts from 1, so this is the column GetColumns
    // filled as number 11.
    EXPECT_EQ(second->Fields()[10]->Name(), "DEFAULT_VALUE");
    EXPECT_EQ(Rows(second),
              std::vector<std::string>{
                  "<null>|<null>|<null>|A|<null>|<null>|<null>|<null>|<null>|<null>|default text"});
    // The record set ran the query the restriction built, with the value quoted.
    auto named = Lines({"TABLE_NAME=O'Brien"});
    meta->GetMetaData(nullptr, nullptr, "tables", *named);
    // Texts collects the statements run, and the last one belongs to this request. The quote
    // inside the value is doubled, which keeps it within the literal.
    EXPECT_EQ(meta->Preset()->Cmd()->Texts.back(), "SELECT * FROM catalogue WHERE name = 'O''Brien'");
}

// Every layout of the base, as name:type:length per column.
TEST(QvMetaData, LayoutsHaveTheirFixedColumns) {
    using TLay = void (TTestMetaData::*)();
    // Types are compared by number, so a renumbered type constant fails here just as a changed
    // column does. Columns whose type takes no declared length are expected with length 0.
    const std::vector<std::pair<TLay, std::vector<std::string>>> cases = {
        {&TTestMetaData::CreateMetaDataKindsFields, {"METADATA_NAME:1:50"}},
        {&TTestMetaData::CreateRestrictionsFields, {"METADATA_NAME:1:50", "RESTRICTION_NAME:1:50"}},
        {&TTestMetaData::CreateTablesFields,
         {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "TABLE_TYPE:1:50"}},
        {&TTestMetaData::CreateColumnsFields,
         {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "COLUMN_NAME:1:100",
          "POSITION:9:0", "DATA_TYPE:1:50", "DATA_LENGTH:9:0", "DATA_PRECISION:9:0", "DATA_SCALE:9:0",
          "NULLABLE:9:0", "DEFAULT_VALUE:32:0"}},
        {&TTestMetaData::CreateProceduresFields,
         {"PROCEDURE_CATALOG:1:100", "PROCEDURE_SCHEMA:1:100", "PROCEDURE_NAME:1:100",
          "PROCEDURE_TYPE:1:50"}},
        {&TTestMetaData::CreateProcedureParametersFields,
         {"PROCEDURE_CATALOG:1:100", "PROCEDURE_SCHEMA:1:100", "PROCEDURE_NAME:1:100", "PARAMETER_NAME:1:100",
          "POSITION:9:0", "DIRECTION:1:10", "DATA_TYPE:1:50", "DATA_LENGTH:9:0", "DATA_PRECISION:9:0",
          "DATA_SCALE:9:0"}},
        {&TTestMetaData::CreateIndexesFields,
         {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "INDEX_CATALOG:1:100",
          "INDEX_SCHEMA:1:100", "INDEX_NAME:1:100", "UNIQUE:9:0"}},
        {&TTestMetaData::CreateIndexColumnsFields,
         {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "INDEX_CATALOG:1:100",
          "INDEX_SCHEMA:1:100", "INDEX_NAME:1:100", "COLUMN_NAME:1:100", "COLUMN_POSITION:9:0",
          "SORT_ORDER:1:4"}},
        {&TTestMetaData::CreateConstraintsFields,
         {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "CONSTRAINT_NAME:1:100",
          "CONSTRAINT_TYPE:1:100", "INDEX_CATALOG:1:100", "INDEX_SCHEMA:1:100", "INDEX_NAME:1:100"}},
        {&TTestMetaData::CreateConstraintColumnsFields,
         {"TABLE_CATALOG:1:100", "TABLE_SCHEMA:1:100", "TABLE_NAME:1:100", "CONSTRAINT_NAME:1:100",
          "COLUMN_NAME:1:100", "COLUMN_POSITION:9:0"}},
        {&TTestMetaData::CreateDatabasesFields, {"DATABASE_NAME:1:100"}},
    };
    auto meta = MakeMeta();
    // One object goes through every layout in turn. A layout that did not clear its predecessor
    // would show leftover columns in got.
    for (const auto& [lay, expected] : cases) {
        (meta.get()->*lay)();
        TFieldDescs& fields = meta->ResultData()->Fields();
        std::vector<std::string> got;
        for (int i = 0; i < fields.Count(); ++i) {
            got.push_back(fields[i]->Name() + ":" + std::to_string(fields[i]->DataType()) + ":" +
                          std::to_string(fields[i]->Length()));
            // Field numbers start at 1 and restart with each layout; SetFieldValue and CopyRecord
            // address columns by such numbers.
            EXPECT_EQ(fields[i]->FieldNo(), i + 1);
        }
        EXPECT_EQ(got, expected);
    }
}

// A text column holds its declared length whole; the record keeps the 2-byte length
// prefix beside the Length + 1 bytes of the value, so the neighbour stays intact.
TEST(QvMetaData, AddFieldSizesHoldTheDeclaredLength) {
    auto meta = MakeMeta();
    // A layout is made in three steps: clear the old columns, add the new ones, then
    // InitResultFields. The sizes below are read after that last step.
    meta->ClearResultFields();
    meta->AddField("X", dtString, 50);
    meta->AddField("Y", dtString, 50);
    meta->AddField("N", dtInt32);
    meta->AddField("U", dtUInt32);
    meta->AddField("B", dtBoolean);
    meta->AddField("W", dtWideString, 10);
    meta->InitResultFields();
    TFieldDescs& f = meta->ResultData()->Fields();
    EXPECT_EQ(f[0]->Length(), 50);
    // 50 characters and a terminator make 51 bytes; the length prefix adds 2.
    EXPECT_EQ(f[0]->Size(), 51 + 2);
    EXPECT_EQ(f[2]->Size(), 4);
    EXPECT_EQ(f[2]->Length(), 0);
    // An unsigned 32-bit column takes 8 bytes, twice the 4 of dtInt32 above.
    EXPECT_EQ(f[3]->Size(), 8);
    EXPECT_EQ(f[4]->Size(), 2);
    // Wide text counts two bytes per character: (10 + 1) * 2 = 22, plus the 2-byte prefix.
    EXPECT_EQ(f[5]->Size(), 22 + 2);
    EXPECT_EQ(f[0]->Name(), "X");
    EXPECT_EQ(f[0]->ActualName(), "X");

    TData* data = meta->ResultData();
    data->Open();
    TDataHelper& out = meta->ResultHelper();
    out.AllocBuffer();
    out.InitRecord();
    // Both values use their full declared length and sit in adjacent columns, so X written one
    // byte too far, or a size too small, would damage Y.
    const std::string x(50, 'x'), y(50, 'y');
    out.SetFieldValue(1, Variant(x));
    out.SetFieldValue(2, Variant(y));
    out.SetFieldValue(3, Variant(int32_t(-7)));
    out.SetFieldValue(6, Variant(std::u16string(10, u'w')));
    out.AppendRecord();
    EXPECT_EQ(Rows(data), std::vector<std::string>{x + "|" + y + "|-7|<null>|<null>|wwwwwwwwww"});
}

TEST(QvMetaData, CopyRecordAndFieldAccessCheckTheirNumbers) {
    auto meta = MakeMeta();
    TStringList none;
    // The request lays out the four tables columns and allocates the buffers that the calls below
    // rely on.
    meta->GetMetaData(nullptr, nullptr, "tables", none);
    // Empty lists are valid and copy nothing; lists of different lengths have no pairing and raise
    // an assertion.
    meta->CopyRecord({}, {});
    EXPECT_THROW(meta->CopyRecord({1, 2}, {3}), EAssertionFailed);
    TDataHelper& out = meta->ResultHelper();
    out.InitRecord();
    // The valid numbers are 1 to 4 here, so 0 and 5 are the nearest ones outside.
    EXPECT_THROW(out.SetFieldValue(0, Variant("x")), EListError);
    EXPECT_THROW(out.SetFieldValue(5, Variant("x")), EListError);
    // TABLE_CATALOG is declared with 100 characters. One more raises instead of being cut.
    EXPECT_THROW(out.SetFieldValue(1, Variant(std::string(101, 'c'))), Exception);
}

TEST(QvMetaData, AddWhereQuotesValuesAndKeepsNames) {
    struct TWhereCase {
        std::string Before;
        std::string Name;
        std::string Value;
        bool AddNull;
        std::string After;
    };
    // An empty value adds nothing unless AddNull asks for IS NULL. Surrounding double quotes are
    // removed first, so "\"\"" is a value that becomes empty: skipped without AddNull, but
    // compared as name = '' with it, not as IS NULL. The column name is copied into the text as
    // given, dots included.
    const std::vector<TWhereCase> cases = {
        {"", "B", "", false, ""},
        {"A = '1'", "B", "", false, "A = '1'"},
        {"", "X", "", true, "X IS NULL"},
        {"A = '1'", "X", "", true, "A = '1' AND X IS NULL"},
        {"A = '1'", "B", "x", false, "A = '1' AND B = 'x'"},
        {"", "name", "O'Brien", false, "name = 'O''Brien'"},
        {"", "name", "\"Quoted Name\"", false, "name = 'Quoted Name'"},
        {"", "name", "\"\"", false, ""},
        {"", "name", "\"\"", true, "name = ''"},
        {"", "name", "x'; DROP TABLE t; --", false, "name = 'x''; DROP TABLE t; --'"},
        {"", "o.name", "dbo.tab", false, "o.name = 'dbo.tab'"},
    };
    auto meta = MakeMeta();
    for (const TWhereCase& c : cases) {
        // AddWhere extends the text it is given, so each case works on a copy.
        std::string text = c.Before;
        meta->AddWhere(text, c.Name, c.Value, c.AddNull);
        EXPECT_EQ(text, c.After) << c.Value;
    }
    // The operator stays set on the object, so this comes after the cases that expect "=".
    meta->SetComparisonOperator("LIKE");
    std::string text;
    meta->AddWhere(text, "name", "t%");
    EXPECT_EQ(text, "name LIKE 't%'");
}

TEST(QvMetaData, ParseTypesSortsUpperCasedTypesOnce) {
    // Items are trimmed, upper-cased, sorted and kept once, and blanks between commas are dropped.
    // If nothing is left, the list holds one empty string rather than no entries.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {" table, VIEW ,table,,", {"TABLE", "VIEW"}},
        {"", {""}},
        {" , ", {""}},
        {"view,Table,SYSTEM TABLE", {"SYSTEM TABLE", "TABLE", "VIEW"}},
    };
    for (const auto& [text, expected] : cases) {
        TStringList list;
        // An entry from earlier use must not survive the call.
        list.Add("stale");
        TQvMetaData::ParseTypes(text, list);
        std::vector<std::string> got;
        for (int32_t i = 0; i < list.Count(); ++i)
            got.push_back(list[i]);
        EXPECT_EQ(got, expected) << '"' << text << '"';
    }
}

TEST(QvMetaData, ParseTypeFlagsMarksTheNamedTypes) {
    const std::vector<std::string> all = {"TABLE", "VIEW", "Synonym"};
    // An empty text marks every type, but "," names none and so marks none. Names match without
    // regard to case, as "synonym" does for "Synonym", and unknown ones such as "nothing" are
    // ignored.
    const std::vector<std::pair<std::string, std::vector<bool>>> cases = {
        {"", {true, true, true}},
        {"view", {false, true, false}},
        {" synonym , nothing,TABLE", {true, false, true}},
        {",", {false, false, false}},
    };
    for (const auto& [text, expected] : cases) {
        // Starts with one flag for three types, so the call has to resize the vector as well as
        // fill it.
        std::vector<bool> flags = {true};
        TQvMetaData::ParseTypeFlags(flags, text, all);
        EXPECT_EQ(flags, expected) << '"' << text << '"';
    }
}

TEST(QvMetaData, ConnectionWithoutAMetaDataClassRaises) {
    auto connection = TQvConnection::Create<testutil::TPresetConnection>();
    EXPECT_EQ(MessageOf([&] { connection->GetMetaDataClass(); }), "Abstract method called");
    EXPECT_EQ(MessageOf([&] { connection->GetLoaderClass(); }), "Abstract method called");
    // A class reference is callable and returns a new object typed as the base; the dynamic_cast
    // shows that the driver's own class was built.
    TQvMetaDataClass metaClass = TQvMetaData::ClassOf<TTestMetaData>();
    std::unique_ptr<TQvMetaData> meta = metaClass();
    EXPECT_NE(dynamic_cast<TTestMetaData*>(meta.get()), nullptr);
}

TEST(MetaDataOracle, BuildsConditionsFromFile) {
    const char* in = std::getenv("TESSALY_METADATA_VALUES");
    const char* out = std::getenv("TESSALY_METADATA_OUT");
    // Both variables are needed; an ordinary run without them skips instead of failing.
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_metadata_sqlite.py";
    auto meta = MakeMeta();
    TSQLInfo* info = meta->RecordSet()->GetCommand()->GetSQLInfo();
    std::ofstream output(out, std::ios::binary);
    for (const std::string& value : testutil::ReadNulRecords(in)) {
        std::string where;
        // With AddNull set, an empty value still produces a condition, "name IS NULL", so every
        // input has something for SQLite to run.
        meta->AddWhere(where, "name", value, true);
        // Two NUL-ended records per value: the normalized value, then the condition. The reader
        // has to take them in pairs.
        output << info->NormalizeName(value, false, true) << '\0' << where << '\0';
    }
}

} // namespace
} // namespace tessaly
