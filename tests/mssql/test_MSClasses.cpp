// SQL Server parameter values shaped by type, the batch texts of array executions and
// the table value.
//
// BatchOracle.BuildsBatchesFromFile serves tests/python/test_batch_sql_sqlite.py: it
// reads (statement, iterations) records from TESSALY_BATCH_SQL and writes, for each,
// the batch text and the number of markers it holds to TESSALY_BATCH_OUT, for SQLite
// to run with the rows bound.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "dataset/OracleRecords.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSClasses.h"
#include "mssql/MSParser.h"

namespace tessaly {
namespace {

// Anything but a byte array gives an empty vector, so a value left unconverted shows up as a
// mismatch with the expected bytes instead of a null dereference.
std::vector<uint8_t> BytesOf(const Variant& v) {
    TVarArray* array = v.ArrayPtr();
    if (v.VType() != varByteArray || array == nullptr)
        return {};
    return std::vector<uint8_t>(array->Data(), array->Data() + array->ElementCount());
}

// Type and direction are both set before the caller gives a value: the tests below show that the
// conversion in SetValue depends on the two together.
std::unique_ptr<TMSParamDesc> Param(uint16_t dataType, TParamDirection direction = pdInput) {
    auto param = std::make_unique<TMSParamDesc>();
    param->SetDataType(dataType);
    param->SetParamType(direction);
    return param;
}

// The width of the integer's own type decides the length, not the size of its value: int32 258 is
// 0x0102 and gives 00 00 01 02, while int16 -2 gives the two bytes FF FE in two's complement.
TEST(MSParamDesc, IntegersIntoBinaryAreBigEndianInTheirOwnWidth) {
    struct Case {
        Variant Value;
        std::vector<uint8_t> Bytes;
    };
    // The last two rows are text, not numbers. Narrow text gives its bytes as they are; wide text
    // is turned into UTF-8 first, so U+00E9 becomes C3 A9 and not a UTF-16 unit.
    const Case cases[] = {
        {Variant(int32_t{258}), {0x00, 0x00, 0x01, 0x02}},
        {Variant(int16_t{-2}), {0xFF, 0xFE}},
        {Variant(uint8_t{7}), {0x07}},
        {Variant(int8_t{-1}), {0xFF}},
        {Variant(uint16_t{0xABCD}), {0xAB, 0xCD}},
        {Variant(uint32_t{0x01020304}), {0x01, 0x02, 0x03, 0x04}},
        {Variant(int64_t{0x0102030405060708}), {1, 2, 3, 4, 5, 6, 7, 8}},
        {Variant(uint64_t{0xFFFFFFFFFFFFFFFE}), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {Variant("AB"), {0x41, 0x42}},
        {Variant(u"\u00e9"), {0xC3, 0xA9}},
    };
    for (uint16_t dataType : {dtVarBinary, dtFixedBinary}) {
        for (const Case& c : cases) {
            // A new descriptor for each case, so that no bytes or null state of an earlier value
            // can make a later case pass.
            auto param = Param(dataType);
            param->SetValue(c.Value);
            EXPECT_EQ(BytesOf(param->GetValue()), c.Bytes) << VarToStr(c.Value);
            EXPECT_FALSE(param->GetNull());
        }
    }
}

TEST(MSParamDesc, ByteArraysAndOtherKindsIntoBinaryStayAsGiven) {
    auto param = Param(dtVarBinary);
    const std::vector<uint8_t> bytes = {9, 8, 7};
    param->SetValue(Variant::FromBytes(bytes));
    EXPECT_EQ(BytesOf(param->GetValue()), bytes);
    // A double has no binary form here: it goes through with its kind unchanged instead of
    // becoming eight bytes. The same descriptor held bytes just before, so this also shows that
    // the kind follows the latest value.
    param->SetValue(Variant(1.5));
    EXPECT_EQ(param->GetValue().VType(), varDouble);
}

// The kind is checked beside the text because a number left unconverted could still read as the
// same text through AsString.
TEST(MSParamDesc, TextTypesTakeTheirTextForm) {
    auto wide = Param(dtWideString);
    wide->SetValue(Variant(int32_t{5}));
    EXPECT_EQ(wide->GetValue().VType(), varUString);
    EXPECT_EQ(wide->GetValue().AsWideString(), u"5");

    auto ansi = Param(dtString);
    ansi->SetValue(Variant(int32_t{42}));
    EXPECT_EQ(ansi->GetValue().VType(), varString);
    EXPECT_EQ(ansi->GetValue().AsString(), "42");

    // A memo is text whatever the direction; a plain string output parameter keeps
    // the kind it was given.
    auto memo = Param(dtMemo, pdInputOutput);
    memo->SetValue(Variant(int32_t{7}));
    EXPECT_EQ(memo->GetValue().VType(), varString);
    auto out = Param(dtString, pdInputOutput);
    out->SetValue(Variant(int32_t{7}));
    EXPECT_EQ(out->GetValue().VType(), varInteger);

    auto xml = Param(dtXml);
    // Narrow text given to an XML parameter comes back as wide text, as with dtWideString.
    xml->SetValue(Variant("<a/>"));
    EXPECT_EQ(xml->GetValue().VType(), varUString);
}

// Variant::Null() and a default-constructed Variant are two different states, and both must end up
// as null for each of these types, without being converted to an empty text, an empty array or day
// 0.
TEST(MSParamDesc, NullAndEmptyStayNull) {
    for (uint16_t dataType : {dtString, dtWideString, dtVarBinary, dtMemo, dtDate}) {
        auto param = Param(dataType);
        param->SetValue(Variant::Null());
        EXPECT_TRUE(param->GetNull()) << dataType;
        param->SetValue(Variant());
        EXPECT_TRUE(param->GetNull()) << dataType;
    }
}

// The day is held as a whole number in an int64. The fraction is cut towards zero, not rounded
// down: 45000.75 gives 45000, and -1.5 gives -1 where a floor would give -2.
TEST(MSParamDesc, DateKeepsOnlyTheDay) {
    auto param = Param(dtDate);
    param->SetValue(Variant::FromDate(45000.75));
    EXPECT_EQ(param->GetValue().VType(), varInt64);
    EXPECT_EQ(param->GetValue().AsInt64(), 45000);
    param->SetValue(Variant::FromDate(-1.5));
    EXPECT_EQ(param->GetValue().AsInt64(), -1);
}

// The parameter works on the very blob it was given, not on a copy: what the test writes through
// its own pointer is what GetValue reads, and nulling the parameter empties the test's blob.
TEST(MSParamDesc, BlobValueReadsAsItsTextAndNullEmptiesIt) {
    for (bool unicode : {false, true}) {
        auto param = Param(unicode ? dtWideMemo : dtMemo);
        // Created with new and counted by reference, so it is let go through Release below and not
        // with delete.
        TBlob* blob = new TBlob(unicode);
        param->SetObject(blob);
        EXPECT_TRUE(param->GetNull()) << "an empty blob";
        if (unicode)
            blob->SetAsWideString(u"h\u00e9");
        else
            blob->SetAsString("hello");
        // Runs after the text is in the blob. The parameter read as null while the blob was empty,
        // and here it has to read as not null with the text still in place.
        param->SetNull(false);
        EXPECT_FALSE(param->GetNull());
        EXPECT_EQ(param->GetBlob(), blob);
        if (unicode)
            EXPECT_EQ(param->GetValue().AsWideString(), u"h\u00e9");
        else
            EXPECT_EQ(param->GetValue().AsString(), "hello");
        param->SetNull(true);
        // Checked through the test's own pointer, which is why that reference is held until the
        // end of the loop body.
        EXPECT_EQ(blob->GetSize(), 0u);
        EXPECT_TRUE(param->GetNull());
        // Gives up the test's reference. The parameter is destroyed after this, so blob must not
        // be used below this line.
        TSharedObject::Release(blob);
    }
}

// The values differ from one another ("db" against "xdb", "dbo" against "xs"), so a name copied
// into the wrong field would be noticed as well as one left out.
TEST(MSFieldDesc, KeepsTheTypeNamesThroughAssign) {
    TMSFieldDesc field(nullptr);
    field.SetUDTNames("db", "dbo", "Point", "Geo.Point, Geo, Version=1.0");
    field.SetXmlSchemaNames("xdb", "xs", "Orders");
    field.FBaseTableName = "t";
    TMSFieldDesc copy(nullptr);
    copy.Assign(field);
    EXPECT_EQ(copy.FUDTCatalogName, "db");
    EXPECT_EQ(copy.FUDTSchemaName, "dbo");
    EXPECT_EQ(copy.FUDTTypeName, "Point");
    EXPECT_EQ(copy.FUDTAssemblyQualifiedName, "Geo.Point, Geo, Version=1.0");
    EXPECT_EQ(copy.FXmlSchemaCatalogName, "xdb");
    EXPECT_EQ(copy.FXmlSchemaOwningSchema, "xs");
    EXPECT_EQ(copy.FXmlSchemaCollectionName, "Orders");
    EXPECT_EQ(copy.FBaseTableName, "t");
}

// A wide column swaps the two narrow text types for their wide ones and leaves others, such as
// dtInt32, alone. A column that is not wide stores the type as given.
TEST(MSLoaderColumn, WideColumnsLoadTextAsUtf16) {
    struct Case {
        bool Wide;
        uint16_t Given;
        uint16_t Stored;
    };
    const Case cases[] = {{true, dtString, dtWideString},
                          {true, dtMemo, dtWideMemo},
                          {true, dtInt32, dtInt32},
                          {false, dtString, dtString},
                          {false, dtMemo, dtMemo}};
    for (const Case& c : cases) {
        TMSLoaderColumn column;
        // Set before SetDataType, since the type is mapped according to this flag while it is
        // being stored.
        column.IsWide = c.Wide;
        column.SetDataType(c.Given);
        EXPECT_EQ(column.DataType, c.Stored) << c.Given;
    }
}

TEST(MSSQLTableObject, IsNullUntilActiveDataIsAttached) {
    TMSSQLTableObject* table = new TMSSQLTableObject();
    EXPECT_TRUE(table->GetIsNull());
    // Naming the table type comes after the null check: the check is about a table object fresh
    // from its constructor.
    table->TableTypeName = "dbo.IdList";
    TSharedObject::Release(table);
}

// A command of the driver-neutral base with the SQL Server lexer: it records the
// markers and the statement type exactly as the SQL Server command does.
class TBatchCommand : public TQvCommand {
public:
    // The parser class chosen here decides how comments, quotes and [bracketed] names are read,
    // and so which ":a" counts as a marker.
    TSQLParserClass GetParserClass() const override { return TMSParser::ClassRef(); }
    bool GetPrepared() override { return false; }
    TCursorState GetCursorState() override { return csInactive; }
    // Drops the state, so GetCursorState goes on answering csInactive. The tests use the command
    // for parsing only and run nothing.
    void SetCursorState(TCursorState) override {}
};

// Passes a statement through the command to the batch builder. qtUnparsed as type means "use what
// the parser found"; another value replaces the parser's finding.
std::string Batch(const std::string& sql, int32_t iters, TParsedSQLType type = qtUnparsed) {
    auto command = TQvCommand::Create<TBatchCommand>();
    command->SetSQL(sql);
    // Must follow SetSQL and precede GetBatchSQL, which is handed the parsed type and the markers
    // along with the text.
    command->ParseSQLType();
    std::string result;
    TMSSQLCommandHelper::GetBatchSQL(result, command->SQL(),
                                     type == qtUnparsed ? command->ParsedSQLType() : type,
                                     command->ParamsInfo(), iters);
    return result;
}

TEST(MSSQLCommandHelper, BuildsBatchTexts) {
    struct Case {
        const char* Sql;
        int32_t Iters;
        const char* Expected;
    };
    // An INSERT whose row holds markers gets the row repeated: 3 iterations of (?, ?) give three
    // rows and no closing ";". Other statements are copied whole, each copy ending in ";", with
    // outer blanks removed and a ";" already there not doubled. The row is found by its matching
    // bracket, so (?, (1)) stays in one piece, and neither the name [values] nor the quoted ':a)'
    // misleads the search. A row without markers falls back to whole copies, and a SELECT gives an
    // empty text.
    const Case cases[] = {
        {"INSERT INTO t (a, b) VALUES (:a, :b)", 3, "INSERT INTO t (a, b) VALUES (?, ?),(?, ?),(?, ?)"},
        {"UPDATE t SET a = :a", 3, "UPDATE t SET a = ?;UPDATE t SET a = ?;UPDATE t SET a = ?;"},
        {"  DELETE FROM t WHERE a = ?;  ", 2, "DELETE FROM t WHERE a = ?;DELETE FROM t WHERE a = ?;"},
        {"INSERT INTO t (a, b) VALUES (:a, (1))", 2, "INSERT INTO t (a, b) VALUES (?, (1)),(?, (1))"},
        {"INSERT INTO t VALUES (1, 2)", 2, "INSERT INTO t VALUES (1, 2);INSERT INTO t VALUES (1, 2);"},
        {"INSERT INTO t (a) VALUES (:a) -- note", 2, "INSERT INTO t (a) VALUES (?),(?) -- note"},
        {"INSERT INTO [values] (a) VALUES (':a)', :a)", 2,
         "INSERT INTO [values] (a) VALUES (':a)', ?),(':a)', ?)"},
        // A statement ending in a line comment gets a line break before its ";": the
        // next copy would otherwise be part of the comment.
        {"UPDATE t SET a = :a -- x", 2, "UPDATE t SET a = ? -- x\r\n;UPDATE t SET a = ? -- x\r\n;"},
        // Rows that cannot be repeated: the whole statement is repeated instead.
        {"INSERT INTO t (a) SELECT :a", 2, "INSERT INTO t (a) SELECT ?;INSERT INTO t (a) SELECT ?;"},
        {"INSERT INTO t (a) VALUES (:a) ; SELECT :b", 2,
         "INSERT INTO t (a) VALUES (?) ; SELECT ?;INSERT INTO t (a) VALUES (?) ; SELECT ?;"},
        {"SELECT * FROM t WHERE a = :a", 3, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Batch(c.Sql, c.Iters), c.Expected) << c.Sql;
    // The type is given by hand, so the result does not rest on how the parser classes a MERGE.
    // The text has no markers and is still copied once per iteration.
    EXPECT_EQ(Batch("MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE", 2, qtMerge),
              "MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE;"
              "MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE;");
}

TEST(MSSQLCommandHelper, SaysWhenTheBatchRepeatsTheWholeStatement) {
    // The server runs each copy of a repeated statement whatever an earlier one raised;
    // one INSERT with repeated rows succeeds or fails whole.
    const std::pair<const char*, bool> cases[] = {
        {"INSERT INTO t (a, b) VALUES (:a, :b)", false},
        {"INSERT INTO t (a) VALUES (:a) -- note", false},
        {"UPDATE t SET a = :a", true},
        {"  DELETE FROM t WHERE a = ?;  ", true},
        {"INSERT INTO t VALUES (1, 2)", true},
        {"INSERT INTO t (a) SELECT :a", true},
        {"INSERT INTO t (a) VALUES (:a) ; SELECT :b", true},
        {"SELECT * FROM t WHERE a = :a", false},
    };
    for (const auto& [sql, repeats] : cases) {
        auto command = TQvCommand::Create<TBatchCommand>();
        command->SetSQL(sql);
        command->ParseSQLType();
        EXPECT_EQ(TMSSQLCommandHelper::RepeatsStatement(command->SQL(), command->ParsedSQLType(),
                                                        command->ParamsInfo()),
                  repeats)
            << sql;
    }
    // An empty marker list is enough for a MERGE: its type alone decides that it is repeated
    // whole.
    TJmParamsInfo none;
    EXPECT_TRUE(TMSSQLCommandHelper::RepeatsStatement("MERGE INTO t USING u ON t.a = u.a", qtMerge, none));
}

TEST(MSSQLCommandHelper, MarkersOfAnotherFormAreWrittenAsQuestionMarks) {
    // A descendant may record markers that are not "?" in its text; the batch binds
    // positionally, so each one becomes "?".
    const std::string sql = "  INSERT INTO t (a, b) VALUES (@p1, @p2)";
    TJmParamsInfo info;
    for (const char* name : {"@p1", "@p2"}) {
        // Positions are 1-based and the end is one past the marker. "@p1" is found at offset 31,
        // so it runs from 32 to 35; "@p2" is at offset 36 and runs from 37 to 40.
        const auto start = static_cast<int32_t>(sql.find(name)) + 1;
        TJmParamInfo* item = info.AddInfo();
        item->ParamName = name;
        item->StartPosition = start;
        item->EndPosition = start + 3;
    }
    std::string result;
    TMSSQLCommandHelper::GetBatchSQL(result, sql, qtInsert, info, 2);
    EXPECT_EQ(result, "INSERT INTO t (a, b) VALUES (?, ?),(?, ?)");
}

TEST(BatchOracle, BuildsBatchesFromFile) {
    const char* in = std::getenv("TESSALY_BATCH_SQL");
    const char* out = std::getenv("TESSALY_BATCH_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_batch_sql_sqlite.py";
    // Binary mode keeps the "\r\n" that a batch may hold, and the NUL separators, exactly as built
    // on each platform.
    std::ofstream output(out, std::ios::binary);
    const std::vector<std::string> records = testutil::ReadNulRecords(in);
    // Records are taken in pairs; a last record without a partner is passed over.
    for (size_t i = 0; i + 1 < records.size(); i += 2) {
        const int32_t iters = std::stoi(records[i + 1]);
        auto command = TQvCommand::Create<TBatchCommand>();
        command->SetSQL(records[i]);
        command->ParseSQLType();
        std::string batch;
        TMSSQLCommandHelper::GetBatchSQL(batch, command->SQL(), command->ParsedSQLType(),
                                         command->ParamsInfo(), iters);
        // Writes two NUL-terminated records for each pair read, in the order of the input. NUL
        // serves as separator because a statement can itself hold line breaks. The count is that
        // of the markers in one copy of the statement, not in the whole batch.
        output << batch << '\0' << command->ParamsInfo().Count() << '\0';
    }
}

} // namespace
} // namespace tessaly
