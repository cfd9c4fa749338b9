// SQL Server catalogue requests over the stand-in protocol classes: the kind table,
// the SQL Azure rule, the layouts and the exact query texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "MSStubs.h"
#include "mssql/MSConsts.h"
#include "mssql/MSMetaData.h"
#include "mssql/MSParser.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

using msstubs::ErrorOf;
using msstubs::StatementCount;
using msstubs::World;

// Sends catalogue requests through the metadata class to a simulated server and checks the SQL
// text or the result layout that comes out. SetUp prepares an edition reply and creates a closed
// connection and a metadata object. A test then picks the server version with Open and calls
// Query, which issues one request and finds its statement in the log. Version, edition and
// restrictions together decide the statement. The simulated server's state sits in World(), which
// fixture and tests share, so the version has to be set before connecting and the log emptied
// before each request.
class MSMetaData : public msstubs::StubFixture {
protected:
    void SetUp() override {
        StubFixture::SetUp();
        // Starts each test on an edition other than SQL Azure; the Azure test replaces this reply
        // and reconnects.
        AnswerEdition("Developer Edition", 3);
        Conn = TQvConnection::Create<TMSSQLConnection>();
        Conn->SetProp(propProvider, Variant(int32_t(prDirect)));
        Meta = TQvMetaData::Create<TMSSQLMetaData>();
    }
    void TearDown() override {
        // The metadata object was handed a raw pointer to the connection, so it is destroyed
        // first, and both go before the base fixture is torn down.
        Meta.reset();
        Conn.reset();
        StubFixture::TearDown();
    }
    // The version is stored before connecting so that the new session meets it. A test that
    // changes version disconnects first.
    void Open(int32_t version) {
        World().ServerMajorVersion = version;
        Conn->Connect("");
    }
    // The request's query as the record set received it ("" when none ran).
    std::string Query(const std::string& kind, const std::vector<std::string>& restrictions = {}) {
        // Each restriction is one "NAME=value" line, for example "TABLE_NAME=t".
        TStringList list;
        for (const std::string& r : restrictions)
            list.Add(r);
        // Otherwise a statement logged by an earlier request could be returned as the answer to
        // this one.
        World().Log.clear();
        // An exception leaves Query from here, which is how ErrorOf gets the message of a refused
        // kind.
        Meta->GetMetaData(Conn.get(), nullptr, kind, list);
        // The edition question is opened through a record set too, so lines with SERVERPROPERTY
        // are passed over. The first other "open " line is the request, and substr(5) cuts off
        // that prefix.
        for (const std::string& line : World().Log)
            if (line.rfind("open ", 0) == 0 && line.find("SERVERPROPERTY") == std::string::npos)
                return line.substr(5);
        return "";
    }
    std::unique_ptr<TMSSQLConnection> Conn;
    std::unique_ptr<TMSSQLMetaData> Meta;
};

TEST_F(MSMetaData, KindNamesIgnoreLetterCase) {
    // Request names and enumerators can differ: "constraints" stands for _otTableConstraints. An
    // empty or unlisted name gives _otUnknown instead of an error.
    const std::pair<const char*, TMSMetaDataType> cases[] = {
        {"databases", _otDatabases},
        {"Tables", _otTables},
        {"constraints", _otTableConstraints},
        {"PROCEDURES", _otStoredProcs},
        {"procedureparameters", _otStoredProcParams},
        {"ForeignKeys", _otForeignKeys},
        {"systemviewsinfo", _otSystemViewsInfo},
        {"tabletypecolumns", _otTableTypeColumns},
        {"foo", _otUnknown},
        {"", _otUnknown},
        {"metadatakinds", _otUnknown},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(TMSMetaDataKind(name), kind) << name;
}

TEST_F(MSMetaData, ServerKindsAreRefusedWithTheAzureRule) {
    Open(11);
    // TMSMetaDataKind recognises "foreignkeys" and "tabletypecolumns", yet a request for them
    // fails with the same text as the made-up name below.
    for (const char* kind : {"foreignkeys", "Statistics", "tabletypecolumns"})
        EXPECT_EQ(ErrorOf([&] { Query(kind); }), "Unsupported metadata kind") << kind;
    EXPECT_EQ(ErrorOf([&] { Query("nosuchkind"); }), "Unsupported metadata kind");

    // The reply is swapped before reconnecting, so the new session is taken for SQL Azure and the
    // same kind is refused with a message of its own.
    AnswerEdition("SQL Azure", 5);
    Conn->Disconnect();
    Conn->Connect("");
    EXPECT_EQ(ErrorOf([&] { Query("foreignkeys"); }), MSConsts::SAzureNotSupportMetaDataKind);
    // The common kinds still reach their queries on SQL Azure.
    const std::string sql = Query("indexes", {"TABLE_NAME=t"});
    // SQL Azure gets sys.indexes and no catalogue prefix, where the index test below expects
    // ..sysindexes.
    EXPECT_NE(sql.find("FROM sysobjects o, sys.indexes x"), std::string::npos);
    // The query already has conditions, so the restriction is added with a leading AND, ahead of
    // ORDER BY.
    EXPECT_NE(sql.find("  AND o.name = 't' \r\nORDER BY"), std::string::npos);
}

TEST_F(MSMetaData, KindListAddsDatabases) {
    TStringList kinds;
    // The list is built without an open connection.
    Meta->GetMetaDataKindsList(kinds);
    ASSERT_EQ(kinds.Count(), 11);
    EXPECT_NE(kinds.IndexOf("Databases"), -1);
    // Strictly less, ignoring letter case, which proves the order and also that no name occurs
    // twice.
    for (int32_t i = 1; i < kinds.Count(); ++i)
        EXPECT_LT(LowerCase(kinds[i - 1]), LowerCase(kinds[i]));
}

TEST_F(MSMetaData, ProcedureQueriesByScopeAndVersion) {
    Open(11);
    // Values are normalised before they enter the SQL: the blanks around O'Brien are trimmed and
    // its quote is doubled, and the type p becomes 'P'.
    const std::string sql = Query("procedures", {"PROCEDURE_NAME= O'Brien ", "PROCEDURE_TYPE=p"});
    // The first SELECT lists the objects with OVERLOAD 1 or 0, the second adds the numbered
    // procedures with their own number. Both halves carry the restrictions, since a condition in
    // one doesn't limit the other. ORDER BY 2, 3 sorts the whole union by schema and name. Line
    // breaks and blanks are part of the comparison.
    EXPECT_EQ(sql, "SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
                   "  CAST(schema_name(schema_id) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
                   "  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
                   "  CAST(type AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
                   "  create_date AS DATE_CREATED,\r\n  modify_date AS DATE_MODIFIED,\r\n"
                   "  CASE \r\n    WHEN type IN ('P','X') THEN 1 \r\n    ELSE 0 \r\n  END AS OVERLOAD \r\n"
                   "FROM sys.all_objects o\r\n"
                   "WHERE name = 'O''Brien' AND type = 'P' AND (type in ('P','FN','TF','X','IF'))\r\n"
                   "UNION \r\nSELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
                   "  CAST(schema_name(schema_id) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
                   "  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
                   "  CAST(type AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
                   "  create_date AS DATE_CREATED,\r\n  modify_date AS DATE_MODIFIED,\r\n"
                   "  procedure_number AS OVERLOAD \r\nFROM sys.all_objects o \r\n"
                   "    JOIN sys.numbered_procedures p on (p.object_id = o.object_id)\r\n"
                   "WHERE name = 'O''Brien' AND type = 'P' AND (type in ('P','X')) ORDER BY 2, 3");

    // SCOPE picks the source and doesn't appear in the WHERE clause. The local form reads
    // sysobjects, with uid and xtype in place of schema_id and type, and its type list has no
    // 'IF'. It has no modification date, so a typed null keeps DATE_MODIFIED in its column
    // position.
    const std::string local = Query("procedures", {"SCOPE=local", "PROCEDURE_SCHEMA=dbo"});
    EXPECT_EQ(local, "SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
                     "  CAST(schema_name(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
                     "  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
                     "  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
                     "  crdate AS DATE_CREATED,\r\n  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n"
                     "  CASE \r\n    WHEN xtype IN ('P','X') THEN 1 \r\n    ELSE 0 \r\n  END AS OVERLOAD \r\n"
                     "FROM sysobjects o\r\n"
                     "WHERE schema_name(uid) = 'dbo' AND (xtype in ('P','FN','TF','X'))\r\n"
                     "UNION \r\nSELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS PROCEDURE_CATALOG,\r\n"
                     "  CAST(schema_name(uid) AS VARCHAR(128)) AS PROCEDURE_SCHEMA,\r\n"
                     "  CAST(name AS VARCHAR(128)) AS PROCEDURE_NAME,\r\n"
                     "  CAST(xtype AS VARCHAR(2)) AS PROCEDURE_TYPE,\r\n"
                     "  crdate AS DATE_CREATED,\r\n  CAST(null AS DATETIME) AS DATE_MODIFIED,\r\n"
                     "  procedure_number AS OVERLOAD \r\n"
                     "FROM sysobjects o JOIN sys.numbered_procedures p on (p.object_id = o.id)\r\n"
                     "WHERE schema_name(uid) = 'dbo' AND (xtype in ('P','X')) ORDER BY 2, 3");
    // Two SELECTs joined by UNION count as one statement.
    EXPECT_EQ(StatementCount(local), 1);

    Conn->Disconnect();
    Open(8);
    // Version 8 names owners through user_name and gets a single SELECT, without the numbered
    // procedures. The double blank after WHERE is where restrictions would stand.
    const std::string old = Query("procedures");
    EXPECT_NE(old.find("CAST(user_name(uid) AS VARCHAR(128))"), std::string::npos);
    EXPECT_NE(old.find("WHERE  (xtype in ('P','FN','TF','X','IF'))\r\n ORDER BY 2, 3"), std::string::npos);
    EXPECT_EQ(old.find("UNION"), std::string::npos);
}

TEST_F(MSMetaData, IndexQueryNamesTheCatalogOnce) {
    Open(11);
    // With no catalogue given, the name comes from db_name() at run time and the tables are
    // addressed with a bare "..", which means the current database.
    const std::string none = Query("indexes");
    EXPECT_NE(none.find("  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,"), std::string::npos);
    EXPECT_NE(none.find("FROM ..sysobjects o, ..sysindexes x \r\n"), std::string::npos);
    EXPECT_NE(none.find("'_WA_Sys_'\r\n   \r\nORDER BY o.uid, o.name, x.name"), std::string::npos);

    // The catalogue is used in two ways: as a quoted string in the column list and as an
    // identifier before the table names. A plain name such as mydb needs no brackets there.
    const std::string mydb = Query("indexes", {"TABLE_CATALOG=mydb", "TABLE_SCHEMA=dbo", "INDEX_NAME=ix"});
    EXPECT_NE(mydb.find("SELECT \r\n  'mydb' AS TABLE_CATALOG,\r\n"), std::string::npos);
    EXPECT_NE(mydb.find("  'mydb' AS INDEX_CATALOG,\r\n"), std::string::npos);
    EXPECT_NE(mydb.find("FROM mydb..sysobjects o, mydb..sysindexes x \r\n"), std::string::npos);
    EXPECT_NE(mydb.find("  AND schema_name(o.uid) = 'dbo' AND x.name = 'ix' \r\nORDER BY"),
              std::string::npos);

    // Names that aren't plain are bracketed, with each closing bracket inside doubled: a]b starts
    // as [a]]b. A name already in brackets, such as [my db], is kept. The second row also begins
    // and ends with brackets, but has another closing one inside, so it is quoted as a whole and
    // ends in three: two for its own last bracket, one that closes the identifier.
    const std::pair<const char*, const char*> catalogs[] = {
        {"a]b;DROP TABLE t--", "[a]]b;DROP TABLE t--]..sysobjects"},
        {"[a]..x; DROP TABLE t --]", "[[a]]..x; DROP TABLE t --]]]..sysobjects"},
        {"[my db]", "[my db]..sysobjects"},
        {"it's", "[it's]..sysobjects"},
    };
    for (const auto& [catalog, from] : catalogs) {
        const std::string sql = Query("indexes", {std::string("TABLE_CATALOG=") + catalog});
        EXPECT_NE(sql.find(from), std::string::npos) << sql;
        // The semicolon inside a quoted name must remain part of that name, so the text still
        // counts as one statement.
        EXPECT_EQ(StatementCount(sql), 1) << sql;
    }
    // In the string form it is the quote that gets doubled, while the bracketed form above leaves
    // it as it is.
    EXPECT_NE(Query("indexes", {"TABLE_CATALOG=it's"}).find("'it''s' AS TABLE_CATALOG"), std::string::npos);
}

TEST_F(MSMetaData, ConstraintColumnsNeedVersion10) {
    Open(9);
    // Below version 10 no statement is sent. The caller still gets an open, empty result with its
    // columns defined, so code that reads the fields needs no special case.
    EXPECT_EQ(Query("constraintcolumns"), "");
    EXPECT_TRUE(Meta->ResultData()->Active());
    EXPECT_EQ(Meta->ResultData()->GetRecordCount(), 0);
    EXPECT_EQ(Meta->ResultData()->Fields()[0]->Name(), "TABLE_CATALOG");

    Conn->Disconnect();
    Open(10);
    // Restrictions become conditions joined by AND in this fixed text, and ORDINAL_POSITION is
    // returned as COLUMN_POSITION. Unlike the procedure queries, this one is built without line
    // breaks.
    EXPECT_EQ(
        Query("constraintcolumns", {"TABLE_NAME=t", "COLUMN_NAME=c"}),
        "SELECT   TABLE_CATALOG AS TABLE_CATALOG,   TABLE_SCHEMA AS TABLE_SCHEMA,   TABLE_NAME AS "
        "TABLE_NAME,   "
        "CONSTRAINT_NAME AS CONSTRAINT_NAME,   COLUMN_NAME AS COLUMN_NAME,   ORDINAL_POSITION AS "
        "COLUMN_POSITION FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_NAME = 't' AND COLUMN_NAME = "
        "'c' ORDER BY   TABLE_SCHEMA,   TABLE_NAME,   CONSTRAINT_NAME ");
}

TEST_F(MSMetaData, QueryResultsComeBackFromTheRecordSet) {
    Open(11);
    // A first run obtains the exact statement, which is then the key for the prepared answer; the
    // second request sends the same text and receives those rows.
    const std::string sql = Query("constraintcolumns");
    // One column description, then two rows of one value each.
    World().Answers[sql] = {{{"TABLE_NAME", dtString, 128}}, {{Variant("t1")}, {Variant("t2")}}};
    TStringList none;
    TData* data = Meta->GetMetaData(Conn.get(), nullptr, "constraintcolumns", none);
    // When a query ran, the result is the record set held by Meta, so the caller must not free it.
    // The version 9 case above is read from ResultData() instead.
    EXPECT_EQ(data, Meta->RecordSet());
    EXPECT_EQ(data->GetRecordCount(), 2);
}

// Republishes the layout builders so that the table of cases below can take their addresses.
class TLayoutMetaData : public TMSSQLMetaData {
public:
    using TMSSQLMetaData::CreateColumnsFields;
    using TMSSQLMetaData::CreateConstraintsFields;
    using TMSSQLMetaData::CreateDatabasesFields;
    using TMSSQLMetaData::CreateIndexColumnsFields;
    using TMSSQLMetaData::CreateProcedureParametersFields;
    using TMSSQLMetaData::CreateProceduresFields;
    using TMSSQLMetaData::CreateTablesFields;
};

// "NAME type length" for every column of the result; length 0 for none.
std::string Layout(TData* data) {
    std::string out;
    for (int32_t i = 0; i < data->Fields().Count(); ++i) {
        TFieldDesc* f = data->Fields()[i];
        out += (i ? "," : "") + f->Name() + " " + std::to_string(f->DataType()) + " " +
               std::to_string(f->Length());
    }
    return out;
}

TEST_F(MSMetaData, LayoutsOfTheSqlServerKinds) {
    auto meta = TQvMetaData::Create<TLayoutMetaData>();
    // s ends in a blank and still needs a length after it, while i32 and dt already include their
    // 0.
    const std::string s = std::to_string(dtString) + " ", i32 = std::to_string(dtInt32) + " 0",
                      dt = std::to_string(dtDateTime) + " 0";
    // A text column may have length 0 as well, as PROCEDURE_TYPE and the index columns of the
    // constraints layout do. The order of the columns is compared too.
    const std::pair<void (TLayoutMetaData::*)(), std::string> cases[] = {
        {&TLayoutMetaData::CreateTablesFields, "TABLE_CATALOG " + s + "128,TABLE_SCHEMA " + s +
                                                   "128,TABLE_NAME " + s + "128,TABLE_TYPE " + s +
                                                   "20,DATE_CREATED " + dt + ",DATE_MODIFIED " + dt},
        {&TLayoutMetaData::CreateColumnsFields,
         "TABLE_CATALOG " + s + "128,TABLE_SCHEMA " + s + "128,TABLE_NAME " + s + "128,COLUMN_NAME " + s +
             "128,POSITION " + i32 + ",DATA_TYPE " + i32 + ",DATA_LENGTH " + i32 + ",DATA_PRECISION " + i32 +
             ",DATA_SCALE " + i32 + ",NULLABLE " + i32 + ",DEFAULT_VALUE " + std::to_string(dtMemo) + " 0"},
        {&TLayoutMetaData::CreateProceduresFields, "PROCEDURE_CATALOG " + s + "128,PROCEDURE_SCHEMA " + s +
                                                       "128,PROCEDURE_NAME " + s + "128,PROCEDURE_TYPE " + s +
                                                       "0,DATE_CREATED " + dt + ",DATE_MODIFIED " + dt +
                                                       ",OVERLOAD " + i32},
        {&TLayoutMetaData::CreateProcedureParametersFields,
         "PROCEDURE_CATALOG " + s + "128,PROCEDURE_SCHEMA " + s + "128,PROCEDURE_NAME " + s +
             "128,PARAMETER_NAME " + s + "128,POSITION " + i32 + ",DIRECTION " + s + "10,DATA_TYPE " + i32 +
             ",DATA_LENGTH " + i32 + ",DATA_PRECISION " + i32 + ",DATA_SCALE " + i32},
        {&TLayoutMetaData::CreateIndexColumnsFields,
         "TABLE_CATALOG " + s + "128,TABLE_SCHEMA " + s + "128,TABLE_NAME " + s + "128,INDEX_CATALOG " + s +
             "128,INDEX_SCHEMA " + s + "128,INDEX_NAME " + s + "128,COLUMN_NAME " + s +
             "128,COLUMN_POSITION " + i32 + ",SORT_ORDER " + s + "4"},
        {&TLayoutMetaData::CreateConstraintsFields, "TABLE_CATALOG " + s + "128,TABLE_SCHEMA " + s +
                                                        "128,TABLE_NAME " + s + "128,CONSTRAINT_NAME " + s +
                                                        "128,CONSTRAINT_TYPE " + s + "11,INDEX_CATALOG " + s +
                                                        "0,INDEX_SCHEMA " + s + "0,INDEX_NAME " + s + "0"},
        {&TLayoutMetaData::CreateDatabasesFields, "DATABASE_NAME " + s + "128"},
    };
    // One object serves all cases, so each builder must replace the fields left by the one before;
    // leftovers would show up in the next comparison.
    for (const auto& [layout, expected] : cases) {
        (meta.get()->*layout)();
        EXPECT_EQ(Layout(meta->ResultData()), expected);
    }
}

TEST_F(MSMetaData, SchemaFunctionNeedsAConnection) {
    // No request has run yet, so Meta has no connection whose version could decide the function,
    // and the call fails an assertion instead of choosing a default.
    EXPECT_THROW(Meta->GetSchemaFunction(), EAssertionFailed);
    Open(8);
    // Opening Conn alone doesn't tell Meta about it; the connection arrives as an argument of the
    // request. This kind sends no query at version 8, yet that is enough to set it.
    Query("constraintcolumns");
    // Version 8 gives user_name; the version 11 queries above use schema_name.
    EXPECT_EQ(Meta->GetSchemaFunction(), "user_name");
}

} // namespace
} // namespace tessaly
