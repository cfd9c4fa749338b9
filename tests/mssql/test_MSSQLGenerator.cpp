// The SQL Server generator: the session statements, the row count the Python cursor
// runs, INSERT forms with the identity read-back, lock hints, TRUNCATE, the quick
// refresh and three-part table names.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SQLGeneratorTestUtil.h"
#include "mssql/MSSQLGenerator.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

// The same string is reused throughout, so each exact match also shows that a call replaces the
// old text and does not append to it.
TEST(MSSQLGenerator, SessionStatements) {
    std::string sql;
    TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, true);
    EXPECT_EQ(sql, "SET QUOTED_IDENTIFIER ON");
    TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, false);
    EXPECT_EQ(sql, "SET QUOTED_IDENTIFIER OFF");
    // Negative timeouts are written as they come, down to the smallest 32-bit value, with no
    // clamping.
    const std::pair<int32_t, const char*> timeouts[] = {{-1, "SET LOCK_TIMEOUT -1"},
                                                        {0, "SET LOCK_TIMEOUT 0"},
                                                        {5000, "SET LOCK_TIMEOUT 5000"},
                                                        {INT32_MIN, "SET LOCK_TIMEOUT -2147483648"}};
    for (const auto& [timeout, text] : timeouts) {
        TCustomMSSQLGenerator::GenerateLockTimeoutSQL(sql, timeout);
        EXPECT_EQ(sql, text);
    }
    const std::pair<TQvIsolationLevel, const char*> levels[] = {
        {ilReadCommitted, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"},
        {ilReadUnCommitted, "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
        {ilRepeatableRead, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
        {ilIsolated, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"},
        {ilSnapshot, "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"},
    };
    for (const auto& [level, text] : levels) {
        TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, level);
        EXPECT_EQ(sql, text);
    }
}

// A level without a statement raises before the output is touched, so a caller that catches the
// error still holds its previous text. The value 9, made by a cast, takes the same path as
// ilCustom.
TEST(MSSQLGenerator, CustomIsolationLevelIsRefusedAndLeavesTheText) {
    for (const TQvIsolationLevel level : {ilCustom, static_cast<TQvIsolationLevel>(9)}) {
        std::string sql = "unchanged";
        try {
            TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, level);
            FAIL() << int(level);
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unsupported transaction isolation level");
        }
        EXPECT_EQ(sql, "unchanged");
    }
}

using testutil::ErrorOf;
using testutil::NamesOf;
using testutil::ServiceOf;
using testutil::TGenConnection;
using testutil::TGenRecordSet;
using testutil::TGenService;
using testutil::TMemColumn;
using testutil::TRowBuf;

// Members are destroyed in reverse order, so the row buffers and the generator go before the
// record set they were built on or point to, and the connection goes last. Keep that order when
// adding members.
struct TMSFixture {
    std::unique_ptr<TGenConnection> Conn = TQvConnection::Create<TGenConnection>();
    std::unique_ptr<TGenRecordSet> RS = TData::Create<TGenRecordSet>();
    // The generator builds its service through the factory passed here, which is what lets
    // ServiceOf reach a TGenService and set its buffers and query texts.
    std::unique_ptr<TCustomMSSQLGenerator> Gen =
        std::make_unique<TCustomMSSQLGenerator>(&TSQLGeneratorService::New<TGenService>);
    std::unique_ptr<TRowBuf> Old;
    std::unique_ptr<TRowBuf> New;
    TJmParamsInfo Params;

    explicit TMSFixture(const std::string& table = "Orders", const std::string& keys = "ID") {
        RS->SetConnection(Conn.get());
        // The tests rely on this layout: ID is the key by default, and the fields are numbered 0,
        // 1 and 2 in the aliases _0, _1 and _2.
        RS->Start({{"ID", dtInt32}, {"Qty", dtInt32}, {"Ver", dtInt64}}, table, keys);
        Old = std::make_unique<TRowBuf>(*RS);
        New = std::make_unique<TRowBuf>(*RS);
        // Old and new row start with the same values, 1, 2 and 3, so a test that needs a different
        // row has to supply its own buffer.
        for (void* buf : {Old->Get(), New->Get()}) {
            RS->PutFieldAsVariant(RS->F("ID"), buf, Variant(int32_t(1)));
            RS->PutFieldAsVariant(RS->F("Qty"), buf, Variant(int32_t(2)));
            RS->PutFieldAsVariant(RS->F("Ver"), buf, Variant(int64_t(3)));
        }
        Gen->SetRecordSet(RS.get());
        // The service holds plain pointers to memory owned by Old and New. A test that swaps in a
        // local buffer must keep it alive for as long as SQL is generated from it.
        ServiceOf(*Gen).OldBuf = Old->Get();
        ServiceOf(*Gen).NewBuf = New->Get();
    }
    // The flag changes how the field takes part in an INSERT, so the record set is described again
    // after it is set.
    void MakeIdentity() {
        static_cast<TQvFieldDesc*>(RS->F("ID"))->SetIsAutoIncrement(true);
        RS->Redescribe();
    }
    // The argument true makes the generator read UserSQL; with false it reads FinalSQL.
    std::string Count(const std::string& query) {
        ServiceOf(*Gen).UserSQL = query;
        return Gen->GenerateRecCountSQL(true);
    }
};

// The texts are string literals, so the plain pointers stay valid for the whole run.
struct TCountCase {
    const char* Query;
    const char* Count;
    // What SQLite runs to learn the expected row count; empty: the query itself.
    const char* OracleQuery = "";
};

// Rewrites of the query itself, wrappings, and statements that are left alone.
const TCountCase CountCases[] = {
    {"SELECT a, b FROM t WHERE x = 1", "SELECT COUNT(*) FROM t WHERE x = 1"},
    {"SELECT DISTINCT a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q"},
    {"SELECT ALL a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  ALL a FROM t) q"},
    {"SELECT 1", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q"},
    {"WITH c AS (SELECT a FROM t) SELECT a FROM c",
     "WITH c AS (SELECT a FROM t) SELECT COUNT(*) AS FCOUNT  FROM c"},
    {"SELECT a FROM t GROUP BY a", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t GROUP BY a) q"},
    {"SELECT a FROM t UNION SELECT a FROM u",
     "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t UNION SELECT a FROM u) q"},
    {"SELECT a FROM t ORDER BY a", "SELECT COUNT(*) FROM t"},
    {"SELECT (SELECT MAX(a) FROM u) m FROM t WHERE b IN (SELECT b FROM u)",
     "SELECT COUNT(*) FROM t WHERE b IN (SELECT b FROM u)"},
    {"SELECT a FROM t WHERE z = ';'", "SELECT COUNT(*) FROM t WHERE z = ';'"},
    {"SELECT a /* FROM u */ FROM t", "SELECT COUNT(*) FROM t"},
    // The count ends at the first top-level ";": what follows would run again.
    {"SELECT a FROM t; DELETE FROM x", "SELECT COUNT(*) FROM t", "SELECT a FROM t"},
    {"SELECT DISTINCT a FROM t; DELETE FROM x",
     "SELECT COUNT(*) AS FCOUNT FROM (SELECT  DISTINCT a FROM t) q", "SELECT DISTINCT a FROM t"},
    {"SELECT 1; DELETE FROM x", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 f) q", "SELECT 1"},
    {"SELECT a FROM t GROUP BY a; DELETE FROM x",
     "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t GROUP BY a) q", "SELECT a FROM t GROUP BY a"},
    // A set operator ahead of FROM joins the whole query, which is counted as one.
    {"SELECT 1 UNION SELECT a FROM t", "SELECT COUNT(*) AS FCOUNT FROM (SELECT  1 UNION SELECT a FROM t) q"},
    {"SELECT a FROM t EXCEPT SELECT a FROM u",
     "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t EXCEPT SELECT a FROM u) q"},
    {"SELECT a FROM t INTERSECT SELECT a FROM u",
     "SELECT COUNT(*) AS FCOUNT FROM (SELECT  a FROM t INTERSECT SELECT a FROM u) q"},
};

TEST(MSSQLGeneratorCount, RewritesTheQueryIntoItsRowCount) {
    TMSFixture f;
    // A plain query has its column list replaced by COUNT(*), and a final ORDER BY is dropped as
    // it cannot change the count. DISTINCT, GROUP BY and set operators need wrapping: for a = 1,
    // 1, 2 a grouped COUNT(*) would return the rows 2 and 1, while the wrapped query counts two
    // groups. "SELECT 1" gains the alias f because a derived table needs named columns.
    for (const TCountCase& c : CountCases) {
        EXPECT_EQ(f.Count(c.Query), c.Count) << c.Query;
        // The whole count statement is left in the header builder. One generator serves all cases,
        // so text left from the previous query would show up here.
        EXPECT_EQ(f.Gen->HeaderSB().ToString(), c.Count);
        // An empty OracleQuery is detected by its first character being the terminator. It is
        // filled in where the query has a second statement behind ";", which must not reach the
        // oracle.
        testutil::RecordOracle("count", {*c.OracleQuery != 0 ? c.OracleQuery : c.Query, c.Count});
    }
    // TOP is the server's own word.
    EXPECT_EQ(f.Count("SELECT TOP 5 a FROM t"), "SELECT COUNT(*) AS FCOUNT FROM (SELECT  TOP 5 a FROM t) q");
}

TEST(MSSQLGeneratorCount, LeavesOtherStatementsAlone) {
    TMSFixture f;
    // A text that does not begin with SELECT or WITH, including one in brackets and the empty one,
    // comes back unchanged.
    const char* unchanged[] = {"EXEC p", "(SELECT a FROM t)", "UPDATE t SET a = 1", ""};
    for (const char* query : unchanged)
        EXPECT_EQ(f.Count(query), query);
    // The compact provider names the count in every plain query.
    f.Conn->Provider = 3;
    EXPECT_EQ(f.Count("SELECT a FROM t"), "SELECT COUNT(*) AS FCOUNT  FROM t");
    // The final text when asked for.
    ServiceOf(*f.Gen).FinalSQL = "SELECT a FROM u";
    // Going back to provider 4 also brings back the form without the FCOUNT name.
    f.Conn->Provider = 4;
    // UserSQL still reads from t after the previous call, so the u in the result proves that
    // FinalSQL was used.
    EXPECT_EQ(f.Gen->GenerateRecCountSQL(false), "SELECT COUNT(*) FROM u");
}

TEST(MSSQLGenerator, InsertWithoutColumnsAndTheIdentityReadBack) {
    TMSFixture f;
    // Modified-only with every column NULL and none assigned: no column at all.
    TRowBuf empty(*f.RS);
    ServiceOf(*f.Gen).NewBuf = empty.Get();
    // The last argument asks for modified columns only. With none left, a column list would be
    // empty brackets, which is no valid INSERT, so the DEFAULT VALUES form is used.
    std::string sql = f.Gen->GenerateSQL(f.Params, _stInsert, true);
    EXPECT_EQ(sql, "INSERT INTO Orders DEFAULT VALUES");
    EXPECT_EQ(f.Params.Count(), 0);
    // The second item is the number of parameters in the statement, here none.
    testutil::RecordOracle("prepare", {sql, "0"});

    // The service goes back to the filled row, so the following INSERT has values for Qty and Ver.
    ServiceOf(*f.Gen).NewBuf = f.New->Get();
    f.MakeIdentity();
    sql = f.Gen->GenerateSQL(f.Params, _stInsert, false);
    // ID is missing from the column list because the server assigns it, and its parameter follows
    // those of the values. The read-back is set off by "\r\n" while the rest of the statement uses
    // "\n", and the tail check further down depends on that difference.
    EXPECT_EQ(sql, "INSERT INTO Orders\n  (Qty, Ver)\nVALUES\n  (?, ?)\r\nSET ? = SCOPE_IDENTITY()");
    EXPECT_EQ(NamesOf(f.Params), (std::vector<std::string>{"Qty", "Ver", "ID"}));
    // The new identity comes back through this parameter, so it cannot be input only.
    EXPECT_EQ(f.Params.GetItem(2)->ParamType, pdInputOutput);
    // The marker of this parameter sits in the footer, so its position must be resolved against
    // that builder and not against the one holding the values.
    EXPECT_EQ(f.Params.GetItem(2)->TextBuilder, &f.Gen->FooterSB());
    testutil::ExpectMarkersAt(*f.Gen, f.Params, sql);
    testutil::RecordOracle("prepare", {sql, "3"});

    struct Case {
        TMSLastIdentityValueFunction Function;
        const char* Version;
        const char* Table;
        const char* Tail;
    };
    // The name o'x is no plain identifier, so it first becomes [o'x], and doubling the quote for
    // the literal then gives [o''x]. The order matters, since the doubled quote belongs to the
    // literal and not to the name. A name already in brackets only has its quote doubled.
    const Case cases[] = {
        {vfIdentity, "15.0", "Orders", "SET ? = @@Identity"},
        {vfIdentCurrent, "15.0", "Orders", "SET ? = IDENT_CURRENT('Orders')"},
        // The table name is text in a string literal: its quotes are doubled.
        {vfIdentCurrent, "15.0", "o'x", "SET ? = IDENT_CURRENT('[o''x]')"},
        {vfIdentCurrent, "15.0", "dbo.[a'); DROP TABLE t --]",
         "SET ? = IDENT_CURRENT('dbo.[a''); DROP TABLE t --]')"},
        // Before SCOPE_IDENTITY existed.
        {vfScopeIdentity, "7.00.623", "Orders", "SET ? = @@Identity"},
    };
    for (const Case& c : cases) {
        f.Gen->IdentityFunction = c.Function;
        f.Conn->Version = c.Version;
        f.RS->GetUpdatingTableInfo()->SetTableName(c.Table);
        sql = f.Gen->GenerateSQL(f.Params, _stInsert, false);
        // The tail starts two characters behind the first "\r\n". If there is no read-back, npos +
        // 2 wraps round to 1 and the comparison fails without an exception.
        EXPECT_EQ(sql.substr(sql.find("\r\n") + 2), c.Tail) << c.Table;
    }
    // No read-back through a server cursor, when switched off, or on the compact edition.
    f.RS->GetUpdatingTableInfo()->SetTableName("Orders");
    // The last case left an old version behind, which has to be reset before the switches are
    // tried.
    f.Conn->Version = "15.0";
    f.RS->CursorType = 1;
    EXPECT_EQ(f.Gen->GenerateSQL(f.Params, _stInsert, false).find("SET"), std::string::npos);
    // Nothing but the cursor type changes between these two calls, so the returning tail shows
    // that the cursor alone had suppressed it.
    f.RS->CursorType = 4;
    EXPECT_NE(f.Gen->GenerateSQL(f.Params, _stInsert, false).find("SET"), std::string::npos);
    // The cursor type still allows the read-back at this point, so only the switch can account for
    // its absence.
    f.Gen->IdentityReadBack = false;
    EXPECT_EQ(f.Gen->GenerateSQL(f.Params, _stInsert, false).find("SET"), std::string::npos);
}

TEST(MSSQLGenerator, CompactEditionListsEveryWritableColumnWithDefault) {
    TMSFixture f;
    // This test selects the compact edition by the version text alone, whereas the row count test
    // does it through Provider.
    f.Conn->Version = "4.0.8482";
    f.MakeIdentity();
    f.RS->F("Ver")->SetReadOnly(true);
    TRowBuf empty(*f.RS);
    // The row is as empty as the one that gives DEFAULT VALUES on the full server, but here the
    // columns are written out one by one.
    ServiceOf(*f.Gen).NewBuf = empty.Get();
    // The identity and read-only columns are no data fields: Qty alone remains.
    EXPECT_EQ(f.Gen->GenerateSQL(f.Params, _stInsert, true),
              "INSERT INTO Orders\n  (Qty)\nVALUES\n  (DEFAULT)");
    // DEFAULT is a keyword in the text, so it needs no marker and no parameter.
    EXPECT_EQ(f.Params.Count(), 0);
}

TEST(MSSQLGenerator, LockHints) {
    TMSFixture f;
    struct Case {
        TMSLockTypeI Type;
        TMSLockObjectI Object;
        const char* Sql;
    };
    // A row lock selects by key and so needs one parameter. A table lock uses WHERE 1 = 0, which
    // returns no row but still names the table with its lock hint.
    const Case cases[] = {
        {iltUpdate, iloRow, "SELECT * FROM Orders\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\nWHERE\n  ID = ?"},
        {iltUpdate, iloTable, "SELECT * FROM Orders\nWITH (UPDLOCK, TABLOCK, HOLDLOCK)\nWHERE\n  1 = 0"},
        {iltExclusive, iloRow, "SELECT * FROM Orders\nWITH (ROWLOCK, XLOCK)\nWHERE\n  ID = ?"},
        {iltExclusive, iloTable, "SELECT * FROM Orders\nWITH (TABLOCKX, HOLDLOCK)\nWHERE\n  1 = 0"},
    };
    for (const Case& c : cases) {
        // Both settings are read when the SQL is generated, so one generator can switch between
        // lock forms.
        f.Gen->LockType = c.Type;
        f.Gen->LockObject = c.Object;
        EXPECT_EQ(f.Gen->GenerateSQL(f.Params, _stLock, false), c.Sql);
        // The expected counts run 1, 0, 1, 0 on the same Params object, so each generation has to
        // clear what the previous one left.
        EXPECT_EQ(f.Params.Count(), c.Object == iloRow ? 1 : 0);
    }
}

TEST(MSSQLGenerator, TruncateNormalisesTheTableName) {
    TMSFixture f;
    // Plain and already quoted parts pass through, and any other part is put in brackets. In the
    // last case the name splits into [a], an empty part and the rest. The rest ends in "]", which
    // is doubled before the closing bracket is added, hence the three brackets at the end.
    const std::pair<const char*, const char*> cases[] = {
        {"t", "TRUNCATE TABLE t"},
        {"dbo.Orders", "TRUNCATE TABLE dbo.Orders"},
        {"[my table]", "TRUNCATE TABLE [my table]"},
        {"dbo.[a]]b]", "TRUNCATE TABLE dbo.[a]]b]"},
        {"my table", "TRUNCATE TABLE [my table]"},
        {"t; DROP TABLE u", "TRUNCATE TABLE [t; DROP TABLE u]"},
        {"[a]..x; DROP TABLE t --]", "TRUNCATE TABLE [a]..[x; DROP TABLE t --]]]"},
    };
    for (const auto& [name, sql] : cases)
        EXPECT_EQ(f.Gen->GenerateEmptyTableSQL(name), sql) << name;
}

TEST(MSSQLGenerator, QuickRefreshByRowVersion) {
    TMSFixture f;
    // Without a row-version column there is nothing to compare with, so the request raises instead
    // of falling back to a full refresh.
    EXPECT_EQ(ErrorOf([&] { f.Gen->GenerateSQL(f.Params, _stRefreshQuick, false); }),
              "Timestamp field required");
    f.RS->SF("Ver")->FIsTimestamp = true;
    auto* table = static_cast<TSqlTableInfo*>(f.RS->GetUpdatingTableInfo());
    table->FMaxTimestamp = 0xFF;
    ServiceOf(*f.Gen).UserSQL = "SELECT * FROM Orders WHERE Qty > 1";
    std::string sql = f.Gen->GenerateSQL(f.Params, _stRefreshQuick, false);
    // The user's condition is put in brackets, because with a condition such as x OR y the added
    // AND would otherwise bind to y alone. The value 0xFF is padded to sixteen hex digits, the
    // eight bytes of a rowversion.
    EXPECT_EQ(sql, "SELECT * FROM Orders WHERE (Qty > 1) AND Ver > 0x00000000000000FF ");
    // The row version is written into the text as a literal, so no parameter is made for it.
    EXPECT_EQ(f.Params.Count(), 0);
    // Rowversions compare unsigned: the top bit is a digit like any other.
    table->FMaxTimestamp = 0x8000000000000001ULL;
    sql = f.Gen->GenerateSQL(f.Params, _stRefreshQuick, false);
    EXPECT_NE(sql.find("Ver > 0x8000000000000001"), std::string::npos);

    // The refresh lists the row-version column once more, under its own position.
    sql = f.Gen->GenerateSQL(f.Params, _stRefresh, false);
    EXPECT_EQ(sql, "SELECT ID AS _0, Qty AS _1, Ver AS _2, Ver AS _2 FROM Orders\nWHERE\n  ID = ?");
    testutil::RecordOracle("prepare", {sql, "1"});
}

TEST(MSSQLGenerator, RefreshOfAllFieldsNamesTheirTables) {
    TMSFixture f;
    // With this property on, the refresh takes its FROM clause from the base table names reported
    // for the fields and not from the updating table.
    f.RS->SetProp(propRefreshWithSQL, Variant(true));
    // The current database is left out of the name, any other is kept.
    for (const char* name : {"ID", "Qty", "Ver"}) {
        f.RS->SF(name)->FBaseCatalogName = "[SHOP]";
        f.RS->SF(name)->FBaseSchemaName = "dbo";
        f.RS->SF(name)->FBaseTableName = "Orders";
    }
    // All three fields report the same base table, so it appears once in FROM. Ver is listed once
    // as well, because it is not marked as a timestamp in this test.
    const std::string sql = f.Gen->GenerateSQL(f.Params, _stRefresh, false);
    EXPECT_EQ(sql, "SELECT ID AS _0, Qty AS _1, Ver AS _2 FROM [dbo].[Orders]");
    testutil::RecordOracle("prepare", {sql, "0"});
    // The steps below edit this one field in place, and each builds on the names left by the step
    // before.
    TSqlFieldDesc* id = f.RS->SF("ID");
    id->FBaseCatalogName = "archive";
    EXPECT_EQ(f.Gen->GetFieldTableName(id), "archive.dbo.Orders");
    id->FBaseSchemaName.clear();
    id->FBaseCatalogName.clear();
    // With catalog and schema empty, the name is the table alone, with no leading dots.
    EXPECT_EQ(f.Gen->GetFieldTableName(id), "Orders");
    // A reported part holding a dot or a bracket stays one part.
    id->FBaseSchemaName = "s.x";
    id->FBaseTableName = "a]b";
    // A part with a dot is put in brackets, while a part holding a bracket is put in double
    // quotes, which spares doubling the bracket.
    EXPECT_EQ(f.Gen->GetFieldTableName(id), "[s.x].\"a]b\"");
    // Without a report from the server, the parts of the field's table name.
    id->FBaseTableName.clear();
    f.RS->GetUpdatingTableInfo()->SetTableName("other.dbo.Orders");
    // The schema s.x is still set on the field but does not appear, so an empty base table name
    // discards the whole report and not just the table part.
    EXPECT_EQ(f.Gen->GetFieldTableName(id), "other.dbo.Orders");
}

TEST(MSSQLGenerator, FileStreamStatement) {
    TMSFixture f;
    // SQL Server needs both the path and the transaction context to open the column as a file, so
    // one statement fetches them for the row with the current key.
    EXPECT_EQ(f.Gen->GenerateFileStreamSQL("Doc", f.Params),
              "SELECT Doc.PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\nFROM Orders\nWHERE ID = ?");
    // The text compares ID, but the parameter carries the Old_ prefix, which marks the key value
    // as that of the old row.
    EXPECT_EQ(NamesOf(f.Params), (std::vector<std::string>{"Old_ID"}));
    EXPECT_EQ(ErrorOf([&] { f.Gen->GenerateFileStreamSQL("", f.Params); }), "Field name must be defined");
}

TEST(MSSQLGenerator, CloneKeepsTheDialect) {
    TMSFixture f;
    // CloneGenerator returns a base class pointer, so the cast below checks that the copy is still
    // a SQL Server generator.
    std::unique_ptr<TSQLGenerator> clone = f.Gen->CloneGenerator();
    auto* ms = dynamic_cast<TCustomMSSQLGenerator*>(clone.get());
    ASSERT_NE(ms, nullptr);
    // The clone points to the same record set and does not copy it, so the record set must outlive
    // the clone. Here the clone is declared after the fixture and is destroyed first.
    EXPECT_EQ(ms->RecordSet(), f.RS.get());
    ServiceOf(*ms).UserSQL = "SELECT a FROM t; DELETE FROM x";
    // Cutting at the ";" shows that the clone has a working service of its own class and the same
    // count rewriting as its source.
    EXPECT_EQ(ms->GenerateRecCountSQL(true), "SELECT COUNT(*) FROM t");
}

} // namespace
} // namespace tessaly
