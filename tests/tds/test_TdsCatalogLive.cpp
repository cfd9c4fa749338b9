// Catalogue metadata, the table loader and table-type descriptions against the TDS test
// server through a real login: the catalogue procedures' rows in the standard columns,
// names that need quoting, identity values, and a table type described by the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TdsTestUtil.h"
#include "dataset/DataRowsTestUtil.h"
#include "mssql/MSConnection.h"
#include "tds/Tds7MetaData.h"
#include "tds/TdsConnector.h"
#include "tds/TdsLoader.h"
#include "tds/TdsRecordSet.h"
#include "tds/TdsTableType.h"

namespace tessaly {
namespace {

using testutil::DataRows;
using testutil::LiveConnection;
using testutil::TLoggedTdsServer;

// Tests in this suite share one server, started with the suite, while each test gets its own
// logged-in Connection. Tables, views and types created by a test stay on the server for the tests
// after it, so each test uses names of its own. Statements and queries go through Connection;
// loads go through FLoadConnection, a second session that is opened only when a test asks for a
// loader. Rows are compared as text, with fields joined by "|" and null shown as "~".
class TdsCatalogLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Live = std::make_unique<TLoggedTdsServer>("meta"); }
    static void TearDownTestSuite() { Live.reset(); }

    // A fatal assertion in SetUp keeps the test body from running, so no test goes on with a
    // server that has no port.
    void SetUp() override {
        ASSERT_GT(Live->Server.Port(), 0);
        Connection = LiveConnection(Live->Server);
    }

    void Run(const std::string& sql) {
        std::unique_ptr<TQvRecordSet> rs = Connection->GetRecordSetClass()();
        rs->SetConnection(Connection.get());
        rs->SetSQL(sql);
        rs->ExecCommand(1, 0);
    }
    // Fetches the whole result before turning it into text, one string a row, so nothing of the
    // reply is left pending on Connection when the next statement runs.
    std::vector<std::string> Query(const std::string& sql) {
        std::unique_ptr<TQvRecordSet> rs = Connection->GetRecordSetClass()();
        rs->SetConnection(Connection.get());
        rs->SetProp(propFetchAll, Variant(true));
        rs->SetSQL(sql);
        rs->Open();
        return DataRows(rs.get());
    }
    // Each restriction is a "NAME=value" line. The metadata object is made on first use and then
    // kept for the whole test, so calls for different kinds also show that one request leaves
    // nothing behind that spoils the next. The rows are copied into strings before the object is
    // used again.
    std::vector<std::string> Meta(const std::string& kind, const std::vector<std::string>& restrictions) {
        if (!FMeta)
            FMeta = Connection->GetMetaDataClass()();
        TStringList list;
        for (const std::string& r : restrictions)
            list.Add(r);
        return DataRows(FMeta->GetMetaData(Connection.get(), nullptr, kind, list));
    }
    // A loader on `table` with the given columns, each loaded from the row's values.
    std::unique_ptr<TTDS7Loader> Loader(const std::string& table, const std::vector<std::string>& columns) {
        // A connection connected as a program connects one: a batch of rows runs in a
        // transaction of its own, so that a failing row leaves none of the batch.
        if (!FLoadConnection) {
            // The database is named before Connect, so the session is in "tessaly" from the start
            // and the unqualified table names given to the loader are found there.
            FLoadConnection = testutil::TestServerConnection(Live->Server.Port(), Live->Server.User(),
                                                             Live->Server.Password());
            FLoadConnection->SetDatabase("tessaly");
            FLoadConnection->Connect("");
        }
        auto loader = TQvLoader::Create<TTDS7Loader>();
        loader->SetConnection(FLoadConnection.get());
        loader->SetTableName(table);
        for (const std::string& name : columns) {
            std::unique_ptr<TQvLoaderColumn> column = loader->GetColumnClass()();
            column->Name = name;
            // Only a column called "v" is loaded as text; every other name is loaded as a 32-bit
            // integer. A test that needs another type has to extend this choice.
            column->SetDataType(name == "v" ? dtWideString : dtInt32);
            loader->Columns().Add(std::move(column));
        }
        return loader;
    }
    // Columns count from 0 but rows from 1: rows[0][1] goes in as column 1, row 1. Finish is left
    // to the caller, because one test changes the server between the last flush and the end of the
    // load.
    static void Load(TTDS7Loader& loader, const std::vector<std::vector<Variant>>& rows) {
        loader.Prepare();
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t c = 0; c < rows[r].size(); ++c)
                loader.PutColumnData(int32_t(c), int32_t(r + 1), rows[r][c]);
        loader.FlushRows();
    }

    static std::unique_ptr<TLoggedTdsServer> Live;
    std::unique_ptr<TMSSQLConnection> Connection;
    // Members are destroyed in reverse order, so this object goes before the Connection it was
    // used with. Keep it declared after Connection.
    std::unique_ptr<TQvMetaData> FMeta;
    std::unique_ptr<TMSSQLConnection> FLoadConnection;
};

std::unique_ptr<TLoggedTdsServer> TdsCatalogLive::Live;

// The table lists and the single procedure are compared exactly, so this test counts on running
// before the tests that leave more tables in the same database.
TEST_F(TdsCatalogLive, EveryKindLandsInTheStandardColumns) {
    Run("CREATE TABLE meta_t (id int IDENTITY PRIMARY KEY, a nvarchar(20) NOT NULL DEFAULT 'x', b int)");
    Run("CREATE VIEW meta_v AS SELECT a FROM meta_t");
    Run("CREATE TABLE [O'Brien] (k int)");
    Run("CREATE PROCEDURE meta_p @x int, @y nvarchar(10) OUTPUT AS SELECT @y = 'y'");

    EXPECT_EQ(Meta("tables", {"TABLE_SCHEMA=dbo", "TABLE_TYPE=TABLE"}),
              (std::vector<std::string>{"tessaly|dbo|meta_t|TABLE|~|~", "tessaly|dbo|O'Brien|TABLE|~|~"}));
    // The type list is accepted in lower case and separated by commas. Its order does not matter
    // for the result: the TABLE rows come before the VIEW row although "view" is named first.
    EXPECT_EQ(Meta("tables", {"TABLE_TYPE=view,table"}),
              (std::vector<std::string>{"tessaly|dbo|meta_t|TABLE|~|~", "tessaly|dbo|O'Brien|TABLE|~|~",
                                        "tessaly|dbo|meta_v|VIEW|~|~"}));
    // The last field is the default as the server stores it, parentheses included. The one before
    // it is 0 for id and a, which cannot hold null, and 1 for b, which can.
    EXPECT_EQ(Meta("columns", {"TABLE_NAME=meta_t"}),
              (std::vector<std::string>{"tessaly|dbo|meta_t|id|1|3|~|10|~|0|~",
                                        "tessaly|dbo|meta_t|a|2|130|20|~|~|0|('x')",
                                        "tessaly|dbo|meta_t|b|3|3|~|10|~|1|~"}));
    // A restriction holding a single quote finds its object.
    EXPECT_EQ(Meta("columns", {"TABLE_NAME=O'Brien"}),
              (std::vector<std::string>{"tessaly|dbo|O'Brien|k|1|3|~|10|~|1|~"}));
    const std::vector<std::string> procs = Meta("procedures", {"PROCEDURE_SCHEMA=dbo"});
    ASSERT_EQ(procs.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The fields
    // between the prefix and the last one are left unchecked.
    EXPECT_EQ(procs[0].rfind("tessaly|dbo|meta_p|PROCEDURE|", 0), 0u) << procs[0];
    EXPECT_EQ(procs[0].substr(procs[0].size() - 2), "|1") << procs[0];
    // The procedure declares two parameters but three rows come back; @x and @y are the second and
    // third. Each is compared up to its first empty field, which shows in the text as "||".
    const std::vector<std::string> params = Meta("procedureparameters", {"PROCEDURE_NAME=meta_p;1"});
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[1].substr(0, params[1].find("||")), "tessaly|dbo|meta_p;1|@x|1");
    EXPECT_EQ(params[2].substr(0, params[2].find("||")), "tessaly|dbo|meta_p;1|@y|2");
    const std::vector<std::string> index = Meta("indexcolumns", {"TABLE_NAME=meta_t"});
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].rfind("tessaly|dbo|meta_t|tessaly|dbo|", 0), 0u) << index[0];
    // If "|id|" were missing, find would return npos and substr would throw, which fails the test
    // as well.
    EXPECT_EQ(index[0].substr(index[0].find("|id|")), "|id|1|ASC");
    const std::vector<std::string> constraints =
        Meta("constraints", {"TABLE_NAME=meta_t", "CONSTRAINT_TYPE=primary key,foreign key"});
    ASSERT_EQ(constraints.size(), 1u);
    // The primary key was declared without a name, so the server makes one up. Only the part of
    // the row after that name can be compared.
    EXPECT_NE(constraints[0].find("|meta_t|PRIMARY KEY|"), std::string::npos) << constraints[0];
    const std::vector<std::string> databases = Meta("databases", {});
    EXPECT_TRUE(std::any_of(databases.begin(), databases.end(),
                            [](const std::string& row) { return row.rfind("tessaly|", 0) == 0; }));
}

TEST_F(TdsCatalogLive, TablesWhoseNamesNeedQuotingLoad) {
    for (const std::string& name : {std::string("my table"), std::string("a]b")}) {
        std::string quoted = "[";
        // Inside brackets a closing bracket is written twice, so a]b becomes [a]]b]. The loader
        // below gets the plain name, because quoting it is the loader's own task.
        for (char c : name)
            quoted += c == ']' ? std::string("]]") : std::string(1, c);
        quoted += "]";
        Run("CREATE TABLE " + quoted + " (k int, v nvarchar(20))");
        auto loader = Loader(name, {"k", "v"});
        Load(*loader, {{Variant(1), Variant("one")}, {Variant(2), Variant::Null()}});
        loader->Finish();
        EXPECT_EQ(Query("SELECT k, v FROM " + quoted + " ORDER BY k"),
                  (std::vector<std::string>{"1|one", "2|~"}))
            << name;
    }
    // A name holding a statement stays one (missing) table.
    Run("CREATE TABLE victim (k int)");
    // Taken as one name, this is a table that does not exist, so Prepare throws. The count
    // afterwards can succeed only if victim is still there.
    auto loader = Loader("t; DROP TABLE victim", {"k"});
    EXPECT_THROW(loader->Prepare(), Exception);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM victim"), std::vector<std::string>{"0"});
}

TEST_F(TdsCatalogLive, ALoadOfManyRowsABatchSendsAtMost1000RowsAnInsert) {
    // The server refuses an INSERT whose VALUES lists more than 1000 rows: a batch of
    // 2500 rows goes as several statements of 1000 at most.
    Run("CREATE TABLE many_rows (k int)");
    // A connection connected as a program connects one: the chunks of a batch run in a
    // transaction of their own.
    auto connection =
        testutil::TestServerConnection(Live->Server.Port(), Live->Server.User(), Live->Server.Password());
    connection->SetDatabase("tessaly");
    connection->Connect("");
    auto loader = Loader("many_rows", {"k"});
    // Replaces the connection that Loader set. The local connection is declared before the loader
    // and is therefore destroyed after it.
    loader->SetConnection(connection.get());
    loader->SetProp(propLoaderRowsPerBatch, Variant(int32_t(2500)));
    std::vector<std::vector<Variant>> rows;
    for (int32_t i = 0; i < 2500; ++i)
        rows.push_back({Variant(i)});
    Load(*loader, rows);
    loader->Finish();
    // The sum of 0 to 2499 is 2499 * 2500 / 2 = 3123750. Together with the count it shows a row
    // lost or sent twice where one statement of 1000 ends and the next begins.
    EXPECT_EQ(Query("SELECT COUNT(*), SUM(k) FROM many_rows"), (std::vector<std::string>{"2500|3123750"}));
}

TEST_F(TdsCatalogLive, KeepIdentityLoadsTheGivenValues) {
    Run("CREATE TABLE ident_t (id int IDENTITY(1,1), v nvarchar(20))");
    auto kept = Loader("ident_t", {"id", "v"});
    kept->SetProp(propLoaderKeepIdentity, Variant(true));
    Load(*kept, {{Variant(70), Variant("a")}, {Variant(80), Variant("b")}});
    kept->Finish();
    // Without the keep-identity property the given 5 is ignored and the server numbers the row
    // itself: 80 was the highest value kept, so it gets 81.
    auto fresh = Loader("ident_t", {"id", "v"});
    Load(*fresh, {{Variant(5), Variant("c")}});
    fresh->Finish();
    EXPECT_EQ(Query("SELECT id, v FROM ident_t ORDER BY v"),
              (std::vector<std::string>{"70|a", "80|b", "81|c"}));
}

TEST_F(TdsCatalogLive, FailedIdentityInsertOffIsReported) {
    Run("CREATE TABLE ident_gone (id int IDENTITY, v nvarchar(20))");
    auto loader = Loader("ident_gone", {"id", "v"});
    loader->SetProp(propLoaderKeepIdentity, Variant(true));
    Load(*loader, {{Variant(7), Variant("a")}});
    // The table goes away before the load ends: switching identity values off fails.
    Run("DROP TABLE ident_gone");
    EXPECT_THROW(loader->Finish(), Exception);
    // Even a Finish that throws must end the load, so the loader does not stay in the loading
    // state.
    EXPECT_FALSE(loader->IsLoading());
}

TEST_F(TdsCatalogLive, TableTypeColumnsAreDescribedByTheServer) {
    Run("CREATE TYPE dbo.DescribedType AS TABLE (n nvarchar(40), i int NOT NULL, d decimal(12,3), "
        "t datetime2(7), m nvarchar(max), b varbinary(max))");
    auto rs = TData::Create<TTDSTableTypeRecordSet>();
    rs->SetConnection(Connection.get());
    rs->GetCommand()->SetProp(propUseDecimalBCD, Variant(true));
    rs->SetProp(propTableTypeName, Variant("DescribedType"));
    rs->Open();
    // Opening the record set only describes the type's columns; there are no rows to read.
    EXPECT_EQ(rs->GetRecordCount(), 0);
    ASSERT_EQ(rs->Fields().Count(), 6);
    const TTDSFieldInfos& infos = rs->GetTDSCommand()->Context().FieldInfos();
    EXPECT_EQ(infos[0].TdsType, TdsTypes::NVARCHARTYPE);
    // The wire length counts bytes and the field length counts characters: nvarchar(40) is 80
    // bytes at two bytes a character, and 40 for the field.
    EXPECT_EQ(infos[0].Length, 80u);
    EXPECT_EQ(rs->Fields()[0]->GetDataType(), dtWideString);
    EXPECT_EQ(rs->Fields()[0]->Length(), 40);
    EXPECT_EQ(infos[1].TdsType, TdsTypes::INT4TYPE);
    EXPECT_EQ(infos[1].Length, 4u);
    EXPECT_TRUE(rs->Fields()[1]->Required());
    EXPECT_EQ(infos[2].TdsType, TdsTypes::DECIMALNTYPE);
    EXPECT_EQ(infos[2].Precision, 12);
    EXPECT_EQ(infos[2].Scale, 3);
    EXPECT_EQ(infos[3].Scale, 7);
    // Columns declared with (max) have no fixed limit and carry 0xFFFF in place of a length.
    EXPECT_EQ(infos[4].Length, 0xFFFFu);
    EXPECT_EQ(infos[5].Length, 0xFFFFu);

    auto missing = TData::Create<TTDSTableTypeRecordSet>();
    missing->SetConnection(Connection.get());
    missing->SetProp(propTableTypeName, Variant("dbo.NoSuchType"));
    try {
        missing->Open();
        ADD_FAILURE() << "a missing table type opened with " << missing->Fields().Count() << " fields";
    } catch (const Exception& e) {
        // A type that does not exist is reported with this same general message, so the text must
        // stay as it is for both.
        EXPECT_EQ(e.Message(), "Table-Valued Parameter type is not supported by SQL Server");
    }
}

} // namespace
} // namespace tessaly
