// Catalogue requests of the TDS connection over the stand-in protocol classes: the exact
// procedure calls per server version, how restriction values are quoted, and how the
// procedures' rows land in the standard columns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/DataRowsTestUtil.h"
#include "mssql/MSParser.h"
#include "mssql/MSStubs.h"
#include "tds/Tds7MetaData.h"

namespace tessaly {
namespace {

using msstubs::ErrorOf;
using msstubs::StatementCount;
using msstubs::World;
using testutil::DataRows;

// A result of `count` text columns, with the given columns of other types.
msstubs::TAnswer Answer(int count, const std::vector<std::pair<int, uint16_t>>& types,
                        std::vector<std::vector<Variant>> rows) {
    // Column numbers in `types` count from 1, as do the generated names C1, C2 and so on. Those
    // names say nothing about the content, so a test that lists the wrong number puts its value in
    // another column of the catalogue's result.
    msstubs::TAnswer answer;
    for (int i = 1; i <= count; ++i) {
        uint16_t type = dtString;
        for (const auto& [col, t] : types)
            if (col == i)
                type = t;
        // Text columns get a width of 40 and the others 0; test texts should stay within those 40
        // characters.
        answer.Columns.push_back(
            {"C" + std::to_string(i), type, static_cast<uint16_t>(type == dtString ? 40 : 0)});
    }
    answer.Rows = std::move(rows);
    return answer;
}

// Builds one row for Answer from the few values a test cares about. Columns count from 1 and the
// rest stay null, so Row(8, {{3, Variant("q")}}) sets index 2 and leaves seven nulls. A number
// must lie between 1 and `count`, because the index is not checked.
std::vector<Variant> Row(int count, const std::vector<std::pair<int, Variant>>& values) {
    std::vector<Variant> row(static_cast<size_t>(count), Variant::Null());
    for (const auto& [col, v] : values)
        row[static_cast<size_t>(col - 1)] = v;
    return row;
}

// Connects over the stub world with the TDS metadata classes plugged in. A test opens a server
// version, registers answers under the exact statement text, then checks either the statements
// sent (Calls) or the rows returned (Run).
class Tds7MetaData : public msstubs::StubFixture {
protected:
    void SetUp() override {
        StubFixture::SetUp();
        AnswerEdition("Developer Edition", 3);
        // Starts from the classes already registered and replaces just the two metadata entries,
        // so the rest of the connection keeps its current classes. This comes before the
        // connection is created and asked for its metadata class.
        TMSConnectionClasses classes = MSConnectionClasses();
        classes.MetaData = TQvMetaData::ClassOf<TTDS7MetaData>();
        classes.MetaData2000 = TQvMetaData::ClassOf<TTDS7MetaData2000>();
        SetMSConnectionClasses(classes);
        Conn = TQvConnection::Create<TMSSQLConnection>();
        Conn->SetProp(propProvider, Variant(int32_t(prDirect)));
    }
    void TearDown() override {
        // The metadata object goes before the connection it was obtained from, and both go before
        // the base fixture takes its own state down.
        Meta.reset();
        Conn.reset();
        StubFixture::TearDown();
    }
    // The version has to be in place before Connect, since the metadata class is asked for right
    // after it and depends on the server. A second call replaces Meta, so pointers obtained from
    // the earlier object must not be used afterwards.
    void Open(int32_t version) {
        World().ServerMajorVersion = version;
        Conn->Connect("");
        Meta = Conn->GetMetaDataClass()();
    }
    // The catalogue calls a request made, in order.
    std::vector<std::string> Calls(const std::string& kind,
                                   const std::vector<std::string>& restrictions = {}) {
        // Run empties the log first, so the lines collected below belong to this request alone.
        Run(kind, restrictions);
        std::vector<std::string> calls;
        for (const std::string& line : World().Log)
            if (line.rfind("open ", 0) == 0)
                calls.push_back(line.substr(5));
        // Dropping the five characters of "open " leaves the bare statement, with its letter case
        // kept; the tests compare it exactly, including the mix of `null` and `NULL`.
        return calls;
    }
    TData* Run(const std::string& kind, const std::vector<std::string>& restrictions = {}) {
        TStringList list;
        for (const std::string& r : restrictions)
            list.Add(r);
        // Cleared just before the request, so that statements logged while connecting or by an
        // earlier request are not counted.
        World().Log.clear();
        return Meta->GetMetaData(Conn.get(), nullptr, kind, list);
    }
    std::unique_ptr<TMSSQLConnection> Conn;
    std::unique_ptr<TQvMetaData> Meta;
};

using Texts = std::vector<std::string>;

TEST_F(Tds7MetaData, ServerVersionChoosesTheProcedureSchema) {
    Open(8);
    EXPECT_NE(dynamic_cast<TTDS7MetaData2000*>(Meta.get()), nullptr);
    EXPECT_EQ(Calls("tables"), Texts{"exec dbo.sp_tables null, NULL"});
    EXPECT_EQ(Calls("columns", {"TABLE_NAME=T"}), Texts{"exec dbo.sp_columns_rowset 'T', NULL, NULL"});
    // The older procedure takes its type list as a double-quoted argument holding single-quoted
    // names, hence the two layers of quotes around VIEW.
    EXPECT_EQ(Calls("tables", {"TABLE_SCHEMA=dbo", "TABLE_TYPE=VIEW"}),
              Texts{"exec dbo.sp_tables null, 'dbo', null, \"'VIEW'\""});
    EXPECT_EQ(Calls("procedures", {"PROCEDURE_SCHEMA=dbo"}),
              Texts{"exec dbo.sp_stored_procedures null, 'dbo'"});
    // The group number is cut from the restriction: `p;1` is sent as 'p'. The newer server's call
    // below does the same.
    EXPECT_EQ(Calls("procedureparameters", {"PROCEDURE_NAME=p;1"}),
              Texts{"exec dbo.sp_sproc_columns 'p', NULL, NULL, NULL"});
    EXPECT_EQ(Calls("databases"), Texts{"EXEC dbo.sp_databases"});

    // The connection is closed first so that Open can connect again and pick the class for the new
    // version.
    Conn->Disconnect();
    Open(11);
    EXPECT_EQ(dynamic_cast<TTDS7MetaData2000*>(Meta.get()), nullptr);
    EXPECT_EQ(Calls("tables"), Texts{"exec sys.sp_tables_rowset2 NULL"});
    EXPECT_EQ(Calls("columns", {"TABLE_NAME=T"}), Texts{"exec sys.sp_columns_rowset 'T', NULL, NULL"});
    EXPECT_EQ(Calls("procedures"), Texts{"exec sys.sp_procedures_rowset2 NULL"});
    EXPECT_EQ(Calls("procedureparameters", {"PROCEDURE_NAME=p;1"}),
              Texts{"exec sys.sp_procedure_params_managed 'p', NULL, NULL, NULL"});
    // Without a procedure name a different procedure is called, and the schema becomes its first
    // argument.
    EXPECT_EQ(Calls("procedureparameters", {"PROCEDURE_SCHEMA=dbo"}),
              Texts{"exec sys.sp_procedure_params_100_rowset2 'dbo', NULL"});
    // Blanks around a value are trimmed before quoting: ` t ` is sent as 't'.
    EXPECT_EQ(Calls("indexcolumns", {"TABLE_NAME= t ", "INDEX_NAME=ix"}),
              Texts{"exec sys.sp_indexes_rowset 't', 'ix', NULL"});
    // Constraint types are upper-cased and the comma between them becomes a space, all inside one
    // literal.
    EXPECT_EQ(Calls("constraints", {"TABLE_NAME=t", "CONSTRAINT_TYPE=primary key,foreign key"}),
              Texts{"exec sys.sp_table_constraints_rowset 't', NULL, NULL, NULL, NULL, NULL, "
                    "'PRIMARY KEY FOREIGN KEY'"});
    EXPECT_EQ(Calls("databases"), Texts{"EXEC sys.sp_databases"});
}

TEST_F(Tds7MetaData, TableTypesRunInOrderAndKeepTheirRows) {
    Open(11);
    World().Answers["exec sys.sp_tables_rowset2 NULL, 'TABLE'"] = Answer(
        9, {{8, dtDateTime}, {9, dtDateTime}},
        {Row(9, {{1, Variant("db")}, {2, Variant("dbo")}, {3, Variant("t1")}, {4, Variant("TABLE")}})});
    World().Answers["exec sys.sp_tables_rowset2 NULL, 'VIEW'"] =
        Answer(9, {{8, dtDateTime}, {9, dtDateTime}},
               {Row(9, {{1, Variant("db")}, {2, Variant("dbo")}, {3, Variant("v1")}, {4, Variant("VIEW")}})});
    const Texts both{"exec sys.sp_tables_rowset2 NULL, 'TABLE'", "exec sys.sp_tables_rowset2 NULL, 'VIEW'"};
    // The list is trimmed, upper-cased and freed of duplicates, and runs in a fixed order: `view,
    // table,VIEW` gives two calls, TABLE before VIEW, although the request names view first.
    EXPECT_EQ(Calls("tables", {"TABLE_TYPE=view, table,VIEW"}), both);
    // Rows of both calls end up in one result, in call order; the second call must not replace the
    // first one's rows. A `~` stands for null.
    EXPECT_EQ(DataRows(Meta->ResultData()),
              (std::vector<std::string>{"db|dbo|t1|TABLE|~|~", "db|dbo|v1|VIEW|~|~"}));
    // A local scope without a type asks for the same two types as the explicit list.
    EXPECT_EQ(Calls("tables", {"SCOPE=local"}), both);
}

TEST_F(Tds7MetaData, RestrictionValuesStayOneLiteral) {
    Open(11);
    // Each case pairs restrictions with the exact call expected. A quote inside a value is
    // doubled, so O'Brien becomes 'O''Brien', and a value of blanks counts as not given and turns
    // into NULL.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"TABLE_NAME=O'Brien"}, "exec sys.sp_columns_rowset 'O''Brien', NULL, NULL"},
        {{"TABLE_NAME=x'; DROP TABLE y --"}, "exec sys.sp_columns_rowset 'x''; DROP TABLE y --', NULL, NULL"},
        {{"TABLE_NAME=t", "COLUMN_NAME=  "}, "exec sys.sp_columns_rowset 't', NULL, NULL"},
    };
    for (const auto& [restrictions, call] : cases) {
        const Texts calls = Calls("columns", restrictions);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], call);
        // The semicolon in the second case sits inside the literal, so the text still has to count
        // as one statement.
        EXPECT_EQ(StatementCount(calls[0]), 1);
    }
    // The values that went in bare: the procedure schema and the index table name.
    const Texts procs = Calls("procedures", {"PROCEDURE_SCHEMA=dbo; DROP TABLE y"});
    EXPECT_EQ(procs, Texts{"exec sys.sp_procedures_rowset2 'dbo; DROP TABLE y'"});
    const Texts index = Calls("indexcolumns", {"TABLE_NAME=t; DROP TABLE y --"});
    EXPECT_EQ(index, Texts{"exec sys.sp_indexes_rowset 't; DROP TABLE y --', NULL, NULL"});
    EXPECT_EQ(StatementCount(index[0]), 1);
    // A type for the older procedure sits inside double quotes.
    Conn->Disconnect();
    Open(8);
    // Both quote levels are escaped: a"b'c is upper-cased to A"B'C, its single quote is doubled
    // for the inner literal and its double quote for the outer one, giving A""B''C.
    EXPECT_EQ(Calls("tables", {"TABLE_TYPE=a\"b'c"}),
              Texts{"exec dbo.sp_tables null, NULL, null, \"'A\"\"B''C'\""});
}

TEST_F(Tds7MetaData, ColumnRowsLandInTheStandardColumns) {
    Open(11);
    World().Answers["exec sys.sp_columns_rowset 'T', NULL, NULL"] = Answer(
        17, {{7, dtInt32}, {11, dtBoolean}, {12, dtInt32}, {14, dtInt32}, {16, dtInt32}, {17, dtInt32}},
        {Row(17, {{1, Variant("db")},
                  {2, Variant("dbo")},
                  {3, Variant("T")},
                  {4, Variant("a")},
                  {7, Variant(1)},
                  {9, Variant("(0)")},
                  {11, Variant(true)},
                  {12, Variant(3)},
                  {16, Variant(10)},
                  {17, Variant(0)}}),
         Row(17, {{4, Variant("b")},
                  {7, Variant(2)},
                  {11, Variant(false)},
                  {12, Variant(130)},
                  {14, Variant(40)}})});
    TData* data = Run("columns", {"TABLE_NAME=T"});
    // The standard columns take source columns 1 to 4, 7, 12, 14, 16, 17, 11 and 9, in that order.
    // In the first row the type 3 from column 12 therefore precedes the null of column 14, and the
    // boolean of column 11 appears as 1 near the end.
    EXPECT_EQ(DataRows(data),
              (std::vector<std::string>{"db|dbo|T|a|1|3|~|10|0|1|(0)", "~|~|~|b|2|130|40|~|~|0|~"}));
}

TEST_F(Tds7MetaData, ProcedureRowsSplitTheirGroupNumber) {
    Open(11);
    World().Answers["exec sys.sp_procedures_rowset2 NULL"] =
        Answer(8, {{4, dtInt16}, {7, dtDateTime}, {8, dtDateTime}},
               {Row(8, {{1, Variant("db")}, {2, Variant("dbo")}, {3, Variant("p;2")}}),
                Row(8, {{1, Variant("db")}, {2, Variant("sys")}, {3, Variant("sp_who;1")}}),
                Row(8, {{1, Variant("db")}, {2, Variant("dbo")}, {3, Variant("q")}})});
    // The name is split at the semicolon: `p;2` becomes p with number 2, while q, which has no
    // number, gets 1.
    EXPECT_EQ(DataRows(Run("procedures")),
              (std::vector<std::string>{"db|dbo|p|PROCEDURE|~|~|2", "db|sys|sp_who|PROCEDURE|~|~|1",
                                        "db|dbo|q|PROCEDURE|~|~|1"}));
    // The local scope sends the same call and drops the row of schema sys from its reply.
    EXPECT_EQ(DataRows(Run("procedures", {"SCOPE=LOCAL"})),
              (std::vector<std::string>{"db|dbo|p|PROCEDURE|~|~|2", "db|dbo|q|PROCEDURE|~|~|1"}));

    // Replaces the rows only; the column layout registered above stays in use.
    World().Answers["exec sys.sp_procedures_rowset2 NULL"].Rows = {
        Row(8, {{1, Variant("db")}, {2, Variant("dbo")}, {3, Variant("p;x")}})};
    EXPECT_EQ(ErrorOf([&] { Run("procedures"); }), "'x' is not a valid integer value");
}

TEST_F(Tds7MetaData, ParameterAndIndexRowsSkipUnnamedOnes) {
    Open(11);
    World().Answers["exec sys.sp_procedure_params_100_rowset2 NULL, NULL"] =
        Answer(14, {{5, dtInt16}, {10, dtInt16}, {12, dtInt32}, {13, dtInt16}, {14, dtInt16}},
               {Row(14, {{3, Variant("p")},
                         {4, Variant("@a")},
                         {5, Variant(1)},
                         {10, Variant(3)},
                         {12, Variant(4)},
                         {13, Variant(10)},
                         {14, Variant(0)}}),
                Row(14, {{3, Variant("p")}})});
    // The second source row has no parameter name in column 4 and is left out.
    EXPECT_EQ(DataRows(Run("procedureparameters")), (std::vector<std::string>{"~|~|p|@a|1||3|4|10|0"}));

    World().Answers["exec sys.sp_indexes_rowset 't', NULL, NULL"] =
        Answer(21, {{17, dtInt32}, {21, dtInt16}},
               {Row(21, {{1, Variant("db")},
                         {2, Variant("dbo")},
                         {3, Variant("t")},
                         {6, Variant("ix")},
                         {17, Variant(1)},
                         {18, Variant("a")},
                         {21, Variant(1)}}),
                Row(21, {{3, Variant("t")}, {18, Variant("heap")}, {21, Variant(1)}}),
                Row(21, {{3, Variant("t")},
                         {6, Variant("ix")},
                         {17, Variant(2)},
                         {18, Variant("b")},
                         {21, Variant(2)}})});
    // The row for `heap` has no index name and is skipped. Column 21 gives the direction, 1 as ASC
    // and 2 as DESC, and the table's database and schema are repeated for the index.
    EXPECT_EQ(DataRows(Run("indexcolumns", {"TABLE_NAME=t"})),
              (std::vector<std::string>{"db|dbo|t|db|dbo|ix|a|1|ASC", "~|~|t|~|~|ix|b|2|DESC"}));
    // A name of blanks is trimmed to nothing and is refused like a missing one.
    EXPECT_EQ(ErrorOf([&] { Run("indexcolumns", {"TABLE_NAME= "}); }), "TABLE_NAME restriction must be set");
    World().Log.clear();
    EXPECT_EQ(ErrorOf([&] { Run("indexcolumns"); }), "TABLE_NAME restriction must be set");
    // The restriction is checked before anything is sent, so the failed request leaves no
    // statement in the log.
    EXPECT_TRUE(World().Log.empty());
}

TEST_F(Tds7MetaData, OlderServersReadParametersByOrdinalAndType) {
    Open(8);
    World().Answers["exec dbo.sp_sproc_columns 'p', NULL, NULL, NULL"] =
        Answer(20, {{5, dtInt16}, {6, dtInt16}, {8, dtInt32}, {9, dtInt32}, {10, dtInt16}, {18, dtInt32}},
               {Row(20, {{3, Variant("p;1")},
                         {4, Variant("@a")},
                         {5, Variant(1)},
                         {6, Variant(4)},
                         {8, Variant(10)},
                         {9, Variant(4)},
                         {10, Variant(0)},
                         {18, Variant(1)}})});
    // Here the procedure name keeps its `;1`, unlike in the procedures list. The 10 and 0 at the
    // end come from source columns 8 and 10, where the newer procedure has them in 13 and 14.
    EXPECT_EQ(DataRows(Run("procedureparameters", {"PROCEDURE_NAME=p"})),
              (std::vector<std::string>{"~|~|p;1|@a|1||4|4|10|0"}));
}

} // namespace
} // namespace tessaly
