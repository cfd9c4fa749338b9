// The SQL family's record set: the table list read from the FROM clause, full table
// names, key, identity and rowversion fields, XML and one-byte values, server-cursor
// positioning, local sorting, and the background fetch-all against the blocking one.
// A small subclass supplies what the TDS record set will: the rows of each block.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "dataset/MemDataTestUtil.h"
#include "datatypes/QvConverterManager.h"
#include "mssql/MSParser.h"
#include "mssql/MSSQLInfo.h"
#include "mssql/SqlRecordSet.h"

namespace tessaly {
namespace {

// Runs the record set without a server: TRowsCommand holds a row count and a read position, and
// TTestRecordSet turns them into numbered rows one block at a time, noting cursor fetches in a
// log. MakeSet builds a closed set, a test adjusts its columns, cursor kind or properties and then
// opens it, and Walk reads back the IDs to compare. The parsing tests skip opening and go from SQL
// text through ParseTablesInfo to a list of name and alias pairs. In the background tests the
// command's counters are shared with the worker, so they are set before the fetch-all starts and
// checked after it has ended.
class TTestMapRules : public TQvMapRules {
public:
    TConverterManager* GetConverterManager() const override {
        // One manager serves every rules object and outlives them. The initialisation of a
        // function-local static is thread-safe, so record sets on different threads may reach this
        // together. Callers get a borrowed pointer and must not delete it.
        static TConverterManager manager;
        return &manager;
    }
};

class TRowsCommand : public TSqlCommand {
public:
    TSQLParserClass GetParserClass() const override { return TMSParser::ClassRef(); }
    TSQLInfoClass GetSQLInfoClass() const override { return TMSSQLInfo::ClassRef(); }
    std::unique_ptr<TQvMapRules> CreateMapRules() const override { return std::make_unique<TTestMapRules>(); }
    // Derived from the cursor state rather than kept as a flag, so csExecuted and csFetched must
    // stay ordered after csPrepared for an executed command to count as prepared.
    bool GetPrepared() override { return GetCursorState() >= csPrepared; }
    void Execute() override {
        // Rewinding here lets a set that is executed again start from ID 1 instead of carrying on
        // where the last fetch stopped.
        Next = 0;
        SetCursorState(csExecuted);
    }

    // Rows is the size of the pretend result and Next the number of rows already handed out, which
    // makes Next both the zero-based index of the coming row and the ID of the last one. Both are
    // plain integers without a lock.
    int32_t Rows = 0;
    int32_t Next = 0;
    int32_t FailAtRow = -1; // the block holding this row raises
};

// Makes commands created through the connection the same TRowsCommand that the record set names
// itself. TTestRecordSet::Cmd casts without a check and depends on this.
class TTestConnection : public TQvConnection {
public:
    TCommandClass GetCommandClass() override { return TQvCommand::ClassOf<TRowsCommand>(); }
    TTransactionClass GetTransactionClass() override { return &TQvTransaction::New<TQvTransaction>; }
};

enum TTestCursor : uint8_t { tcNone, tcStatic, tcDynamic };

class TTestRecordSet : public TSqlRecordSet {
    TESSALY_CLASS(TTestRecordSet, TSqlRecordSet)
public:
    // Read when the fields are created, so a test that wants other columns replaces them before
    // Open. FetchBlockRows puts a number in the first column and text in the second; the tests
    // with other column types therefore use zero rows.
    std::vector<testutil::TMemColumn> Columns = {{"ID", dtInt32}, {"Name", dtString, 20}};
    TTestCursor Cursor = tcNone;
    // Filled for positioned fetches and for server cursors; an ordinary forward fetch without a
    // cursor leaves it untouched.
    std::vector<std::string> FetchLog;
    // A server's pace: each block takes this long, so the caller's walk meets the
    // worker's linking instead of starting after it.
    std::chrono::microseconds BlockDelay{0};

    TRowsCommand* Cmd() const { return static_cast<TRowsCommand*>(GetCommand()); }
    TFieldDesc* F(int i) const { return Fields()[i]; }
    // An unchecked cast: it holds as long as the record set creates its fields as TSqlFieldDesc.
    TSqlFieldDesc* SF(int i) const { return static_cast<TSqlFieldDesc*>(Fields()[i]); }

    TCommandClass GetCommandClass() const override { return TQvCommand::ClassOf<TRowsCommand>(); }
    bool IsServerCursor() const override { return Cursor != tcNone; }
    bool IsStaticOrKeysetCursor() const override { return Cursor == tcStatic; }
    bool IsDynamicCursor() const override { return Cursor == tcDynamic; }
    bool IsFlaggedLongText(const TFieldDesc* field) const override {
        return (field->SubDataType() & 0x8000) != 0;
    }
    // Together with OpenNextResult below, this presents the command as having exactly one result,
    // so nothing looks for a further one.
    bool IsEndOfResult() override { return true; }
    bool OpenNextResult() override { return false; }
    [[noreturn]] void RaiseNotImplemented() override { throw Exception("not implemented"); }

protected:
    void InternalCreateFieldDescs() override { testutil::AddColumns(*this, Columns); }
    // Fills slots of the block from the command's position and reports the count through
    // rowsFetched. A requested position is logged but not obeyed: rows still come from Next
    // onwards, so tests of positioning compare the log and not the IDs.
    void FetchBlockRows(PBlockHeader block, bool fetchBack, int32_t& rowsFetched) override {
        rowsFetched = 0;
        TRowsCommand* cmd = Cmd();
        if (FFetchPositioned)
            FetchLog.push_back("positioned " + std::to_string(FFetchType) + " " + std::to_string(FFetchRow));
        else if (Cursor != tcNone)
            FetchLog.push_back(fetchBack ? "back" : "forward");
        // A cursor fetching backwards gets zero rows, which tells the caller that it has reached
        // the start. The request is already in the log by now.
        if (Cursor != tcNone && fetchBack)
            return;
        if (BlockDelay.count() > 0)
            std::this_thread::sleep_for(BlockDelay);
        while (rowsFetched < block->ItemCount && cmd->Next < cmd->Rows) {
            // Tested before Next is raised, so FailAtRow is zero-based: with 500, IDs 1 to 500 are
            // delivered and the attempt at 501 raises. The default of -1 never matches.
            if (cmd->Next == cmd->FailAtRow)
                throw Exception("the server went away");
            void* rec = GetRecordPtr(BlockMan().Slot(block, rowsFetched));
            // The slot's memory has to be initialised and its complex fields created before a
            // value is put into it.
            InitRecord(rec);
            CreateComplexFields(rec, true);
            const int32_t id = ++cmd->Next;
            PutFieldAsVariant(F(0), rec, Variant(id));
            PutFieldAsVariant(F(1), rec, Variant("row" + std::to_string(id)));
            ++rowsFetched;
        }
        // Only a block that is not full ends the result. With 3 rows in blocks of 2, the second
        // block holds one row and sets csFetched at once; with 4 rows the second block is full,
        // and a third, empty fetch is needed to find the end.
        if (cmd->Next >= cmd->Rows && rowsFetched < block->ItemCount)
            cmd->SetCursorState(csFetched);
    }
};

// Returns the set unopened, so properties, columns and cursor kind can still be changed. The
// pretend row count has to be in place before Open, which may already fetch.
std::unique_ptr<TTestRecordSet> MakeSet(int32_t rows, int32_t fetchRows = 25) {
    auto rs = TData::Create<TTestRecordSet>();
    rs->Cmd()->Rows = rows;
    // The tests that open a set give it no SQL text, so the command is told directly that it
    // returns rows.
    rs->Cmd()->SetCommandType(ctCursor);
    rs->SetProp(propFetchRows, Variant(fetchRows));
    return rs;
}

// The IDs the caller reaches by walking from the start, as a user's loop does.
std::vector<int32_t> Walk(TTestRecordSet& rs) {
    std::vector<int32_t> ids;
    rs.SetToBegin();
    // The first step moves from before the first row onto it, and the end is tested after every
    // move. An empty set thus yields an empty list, and the current item is read only when there
    // is one.
    for (rs.GetNextRecord(nullptr); !rs.GetEof(); rs.GetNextRecord(nullptr)) {
        Variant v;
        rs.GetFieldAsVariant(rs.F(0), rs.GetRecordPtr(rs.GetCurrentItem()), v);
        ids.push_back(v.AsInteger());
    }
    return ids;
}

// Gives back the message of the library's own Exception, or an empty string when nothing was
// raised. An exception of another type passes through and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

using TTables = std::vector<std::pair<std::string, std::string>>;

TTables TablesOf(TTestRecordSet& rs) {
    TTables out;
    for (int32_t i = 0; i < rs.TablesInfo()->GetCount(); ++i)
        out.emplace_back(rs.TablesInfo()->GetItem(i)->TableName(), rs.TablesInfo()->GetItem(i)->TableAlias());
    return out;
}

// Parses with a connection attached, because the current database comes from there; an empty
// database name means that no prefix is dropped. The names are copied into strings, so the result
// outlives both objects.
TTables ParsedTables(const std::string& sql, const std::string& database = "") {
    auto connection = TQvConnection::Create<TTestConnection>();
    connection->SetDatabase(database);
    auto rs = MakeSet(0);
    rs->SetConnection(connection.get());
    rs->SetSQL(sql);
    rs->ParseTablesInfo();
    TTables tables = TablesOf(*rs);
    // Detached while both objects still exist. Since the set is declared after the connection, it
    // is also destroyed first.
    rs->SetConnection(nullptr);
    return tables;
}

// ---- tables of the statement --------------------------------------------------------

TEST(SqlRecordSetTables, FromClauseGivesTheTablesAndAliases) {
    struct Case {
        const char* Sql;
        TTables Expected;
    };
    // Some results are easy to misread. A derived table reports the inner table under the outer
    // alias, so (SELECT * FROM t) q gives t with alias q. A WITH query reports its name c and not
    // the u inside it. Blanks around dots vanish, brackets stay, and a table named twice gives two
    // entries.
    const Case cases[] = {
        {"SELECT * FROM a, b JOIN c ON a.x = c.x WHERE a.y = 1", {{"a", ""}, {"b", ""}, {"c", ""}}},
        {"SELECT * FROM dbo.t AS x", {{"dbo.t", "x"}}},
        {"SELECT * FROM (SELECT * FROM t) q", {{"t", "q"}}},
        {"SELECT * FROM (SELECT * FROM t WHERE t.a = 1) q ORDER BY 1", {{"t", "q"}}},
        {"SELECT * FROM t x, t y WHERE x.a = y.b", {{"t", "x"}, {"t", "y"}}},
        {"SELECT * FROM [my table] m", {{"[my table]", "m"}}},
        {"SELECT * FROM db . dbo . t", {{"db.dbo.t", ""}}},
        {"WITH c AS (SELECT 1 AS a FROM u) SELECT * FROM c", {{"c", ""}}},
        {"SELECT a FROM t1 WHERE a > 1 UNION SELECT a FROM t2", {{"t1", ""}, {"t2", ""}}},
        {"SELECT * FROM t LEFT OUTER JOIN u ON t.a = u.a", {{"t", ""}, {"u", ""}}},
        {"SELECT 1", {}},
        {"UPDATE t SET a = 1", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParsedTables(c.Sql), c.Expected) << c.Sql;
}

TEST(SqlRecordSetTables, MalformedFromClausesEndTheScan) {
    // An empty place before a comma is skipped, whereas a keyword straight after FROM leaves the
    // list empty.
    EXPECT_EQ(ParsedTables("SELECT * FROM , t"), (TTables{{"t", ""}}));
    EXPECT_EQ(ParsedTables("SELECT * FROM WHERE a = 1"), TTables{});
    // These texts break off or nest wrongly at different points. Only the absence of an exception
    // is required; which tables come out is left open.
    for (const char* sql : {"SELECT * FROM", "SELECT * FROM (", "SELECT * FROM ((a", "SELECT * FROM a)) b",
                            "SELECT * FROM t WHERE (", "SELECT * FROM (SELECT", "SELECT * FROM a AS",
                            "SELECT * FROM ) , ( ,", "SELECT * FROM t; DROP TABLE u"}) {
        EXPECT_NO_THROW(ParsedTables(sql)) << sql;
    }
    // The scan stops at the end of the first statement, so u is not listed.
    EXPECT_EQ(ParsedTables("SELECT * FROM t; SELECT * FROM u"), (TTables{{"t", ""}}));
}

TEST(SqlRecordSetTables, TheCurrentDatabaseIsLeftOutOfTableNames) {
    EXPECT_EQ(ParsedTables("SELECT * FROM d.dbo.t", "d"), (TTables{{"dbo.t", ""}}));
    // The database name is compared without regard to case, so D is dropped for the current
    // database d.
    EXPECT_EQ(ParsedTables("SELECT * FROM D.dbo.t", "d"), (TTables{{"dbo.t", ""}}));
    EXPECT_EQ(ParsedTables("SELECT * FROM e.dbo.t", "d"), (TTables{{"e.dbo.t", ""}}));
    // A foreign database keeps both dots when the schema is empty; with a single dot, e would read
    // as the schema.
    EXPECT_EQ(ParsedTables("SELECT * FROM e..t", "d"), (TTables{{"e..t", ""}}));
}

TEST(SqlRecordSetTables, AMetadataTableUnderAnotherNameTakesTheStatementsNameAsAlias) {
    auto rs = MakeSet(0);
    // Stands in for a table already known from metadata. With one table on either side and
    // different names, the parser treats them as the same table, as with a synonym, and adds
    // nothing.
    rs->TablesInfo()->Add()->SetTableName("dbo.base");
    rs->SetSQL("SELECT * FROM syn");
    rs->ParseTablesInfo();
    EXPECT_EQ(TablesOf(*rs), (TTables{{"dbo.base", "syn"}}));
    EXPECT_FALSE(rs->TablesAdded());
    // A second table of the statement is added.
    rs->SetSQL("SELECT * FROM dbo.base b, other o");
    rs->ParseTablesInfo();
    EXPECT_EQ(TablesOf(*rs), (TTables{{"dbo.base", "b"}, {"other", "o"}}));
    EXPECT_TRUE(rs->TablesAdded());
}

TEST(SqlRecordSetTables, FullTableNames) {
    auto rs = MakeSet(0);
    struct Case {
        const char* Catalog;
        const char* Schema;
        const char* Name;
        const char* Current;
        const char* Expected;
    };
    // The catalog is left out when empty or equal to the current one, ignoring case. Brackets
    // appear only around a part that needs them, and a closing bracket inside is doubled: x]y
    // becomes [x]]y].
    const Case cases[] = {
        {"d", "dbo", "t", "d", "dbo.t"},
        {"D", "dbo", "t", "d", "dbo.t"},
        {"e", "dbo", "t", "d", "e.dbo.t"},
        {"e", "", "t", "d", "e..t"},
        {"", "", "t", "d", "t"},
        {"", "s", "t", "", "s.t"},
        {"", "", "my table", "", "[my table]"},
        {"", "x]y", "t", "", "[x]]y].t"},
    };
    for (const Case& c : cases) {
        std::string result;
        rs->GetFullTableName(result, c.Catalog, c.Schema, c.Name, c.Current);
        EXPECT_EQ(result, c.Expected) << c.Name;
    }
}

// ---- key, identity and rowversion fields ---------------------------------------------

TEST(SqlRecordSetKeys, KeyIdentityAndRowversionFieldsOfTheUpdatingTable) {
    auto rs = MakeSet(0);
    rs->Columns = {
        {"ID", dtInt32}, {"ID", dtInt32}, {"Other", dtInt32}, {"RV", dtFixedBinary, 8}, {"X", dtInt32}};
    rs->Open();
    TQvTableInfo* t = rs->TablesInfo()->Add();
    t->SetTableName("T");
    TQvTableInfo* u = rs->TablesInfo()->Add();
    u->SetTableName("U");
    static_cast<TSqlTableInfo*>(u)->FBaseTableName = "base_u";
    // Table links are set after Open, since the field descriptors do not exist earlier. Field 2
    // belongs to U and the other four to T, which is what separates the two key lists below.
    for (int i = 0; i < 5; ++i) {
        rs->SF(i)->TableInfo = i == 2 ? u : t;
        rs->SF(i)->FBaseTableName = i == 2 ? "base_u" : "base_t";
    }
    rs->F(0)->SetIsKey(true);
    rs->F(1)->SetIsKey(true); // the same column twice in a row: listed once
    rs->F(2)->SetIsKey(true);
    rs->F(4)->SetIsAutoIncrement(true);
    rs->SF(3)->FIsTimestamp = true;
    // Naming T as the updating table has to come before DetectIdentityField, which picks the
    // identity and rowversion fields for that table.
    rs->SetProp(propUpdatingTable, Variant("T"));
    rs->DetectIdentityField();
    EXPECT_EQ(rs->IdentityField(), rs->F(4));
    EXPECT_EQ(rs->TimestampField(), rs->F(3));

    TFieldDescArray keys;
    rs->GetKeyFieldDescs(keys, false);
    // Field 4 was never marked as a key; it is listed because it is the identity field. The key of
    // U is missing until the next call passes true, and both lists keep field order.
    EXPECT_EQ(keys, (TFieldDescArray{rs->F(0), rs->F(4)}));
    // The same array is passed again without being emptied, so the expected three entries also
    // show that earlier contents are replaced.
    rs->GetKeyFieldDescs(keys, true);
    EXPECT_EQ(keys, (TFieldDescArray{rs->F(0), rs->F(2), rs->F(4)}));

    // A hidden rowversion column does not count; the base table name finds a table.
    rs->F(3)->SetHidden(true);
    rs->DetectIdentityField();
    EXPECT_EQ(rs->TimestampField(), nullptr);
    EXPECT_EQ(rs->IndexOfTableByAltName("base_u"), 1);
    EXPECT_EQ(rs->IndexOfTableByAltName("BASE_U"), 1);
    EXPECT_EQ(rs->IndexOfTableByAltName("none"), -1);
}

TEST(SqlRecordSetKeys, RowversionsCompareAsUnsignedNumbers) {
    TSqlTableInfo table(nullptr);
    const uint8_t low[8] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t high[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
    // The bytes are read with the highest first: 0x07D1 is 7 * 256 + 209 = 2001.
    const uint8_t small[8] = {0, 0, 0, 0, 0, 0, 0x07, 0xD1};
    TSqlRecordSet::RaiseMaxTimestamp(table, small);
    EXPECT_EQ(table.FMaxTimestamp, 2001u);
    // As signed numbers, high would be negative and low the largest, leaving 0x7FFFFFFFFFFFFFFF as
    // the result. Passing low last also shows that a smaller value does not pull the maximum down.
    TSqlRecordSet::RaiseMaxTimestamp(table, high);
    TSqlRecordSet::RaiseMaxTimestamp(table, low);
    EXPECT_EQ(table.FMaxTimestamp, 0x8000000000000001u);
}

// ---- values ------------------------------------------------------------------------

TEST(SqlRecordSetValues, XmlIsUnicodeBlobTextAndSmallIntegersTakeOneByte) {
    auto rs = MakeSet(0);
    rs->Columns = {{"ID", dtInt32}, {"Doc", dtXml}, {"Tiny", dtUInt8}, {"Small", dtInt8}};
    rs->Open();
    EXPECT_TRUE(rs->F(1)->IsBlob());
    EXPECT_EQ(rs->F(2)->Size(), 1);
    EXPECT_EQ(rs->F(3)->Size(), 1);
    testutil::TRecBuf rec(*rs);
    TBlob* blob = rs->GetBlob(rs->F(1), rec.Get());
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(blob->IsUnicode());
    // The text goes straight into the blob and not through the record set, so the field's null
    // mark is cleared separately on the next line before the value is read.
    blob->SetAsWideString(u"<a>\u00e9</a>");
    rs->SetNull(rs->F(1), rec.Get(), false);
    Variant v;
    rs->GetFieldAsVariant(rs->F(1), rec.Get(), v);
    EXPECT_EQ(v.VType(), varString);
    // The single UTF-16 unit 00E9 comes back as the two UTF-8 bytes C3 A9, so reading converts the
    // text.
    EXPECT_EQ(v.AsString(), "<a>\xc3\xa9</a>");
    // 200 fits an unsigned byte but would turn into -56 if the byte were read as signed.
    rs->PutFieldAsVariant(rs->F(2), rec.Get(), Variant(int32_t{200}));
    rs->GetFieldAsVariant(rs->F(2), rec.Get(), v);
    EXPECT_EQ(v.AsInteger(), 200);
    std::string text;
    rs->GetFieldStrValue(text, rec.Get(), rs->F(2));
    EXPECT_EQ(text, "200");
    // Releases what the record's complex fields hold while its buffer still exists.
    rs->FreeComplexFields(rec.Get(), true);
}

TEST(SqlRecordSetValues, PropertiesReachTheCommand) {
    auto rs = MakeSet(0);
    // 25 is the default argument of MakeSet, set there through propFetchRows, so this checks that
    // the property arrived.
    EXPECT_EQ(rs->FetchRows(), 25);
    Variant v;
    ASSERT_TRUE(rs->GetProp(propCursorUpdate, v));
    EXPECT_TRUE(v.AsBoolean());
    rs->SetProp(propCursorUpdate, Variant(false));
    EXPECT_FALSE(rs->CursorUpdate());
    rs->SetProp(propCommandTimeout, Variant(int32_t{30}));
    EXPECT_EQ(rs->GetSqlCommand()->CommandTimeout(), 30);
    rs->SetProp(propNonBlocking, Variant(true));
    EXPECT_TRUE(rs->GetSqlCommand()->NonBlocking());
    EXPECT_TRUE(rs->GetSqlCommand()->OwnedByRecordSet());
    EXPECT_TRUE(rs->GetGuidWithBraces());
}

TEST(SqlRecordSetValues, StoredProceduresAndOpenNextDescribeTheFieldsEveryTime) {
    auto rs = MakeSet(1);
    rs->Open();
    EXPECT_FALSE(rs->NeedInitFields());
    rs->SetProp(propStoredProc, Variant(true));
    EXPECT_TRUE(rs->NeedInitFields());
    // Switched off again so that the last expectation can be met by propOpenNext alone.
    rs->SetProp(propStoredProc, Variant(false));
    rs->SetProp(propOpenNext, Variant(true));
    EXPECT_TRUE(rs->GetSqlCommand()->OpenNext());
    Variant v;
    ASSERT_TRUE(rs->GetProp(propOpenNext, v));
    EXPECT_TRUE(v.AsBoolean());
    EXPECT_TRUE(rs->NeedInitFields());
}

// ---- server cursors and sorting ---------------------------------------------------------

TEST(SqlRecordSetCursor, LocalSortingIsRefusedOnAServerCursorWithoutCachedUpdates) {
    auto rs = MakeSet(4, 2);
    rs->Cursor = tcStatic;
    rs->Open();
    EXPECT_EQ(ErrorOf([&] { rs->SetIndexFieldNames("ID DESC"); }),
              SqlRecordSetConsts::SLocalSortingServerCursor);
    // The refused order must not stick, or the set would claim a sorting that it does not have.
    EXPECT_EQ(rs->IndexFieldNames(), "");
    auto plain = MakeSet(4, 2);
    plain->Open();
    plain->SetIndexFieldNames("ID DESC");
    // Four rows arrive in two blocks, so this order needs both blocks sorted together; sorting
    // each alone would give 2, 1, 4, 3.
    EXPECT_EQ(Walk(*plain), (std::vector<int32_t>{4, 3, 2, 1}));
}

TEST(SqlRecordSetCursor, StaticCursorPositionsByFetchingTheFirstAndLastRow) {
    auto rs = MakeSet(4, 2);
    rs->Cursor = tcStatic;
    rs->Open();
    // Open fetches too, and its entries would otherwise stand before the ones compared here.
    rs->FetchLog.clear();
    rs->SetToBegin();
    rs->SetToEnd();
    EXPECT_EQ(rs->FetchLog, (std::vector<std::string>{"positioned 1 1", "positioned 1 2"}));
    // The position request holds for one fetch. Left set, it would turn the next ordinary fetch
    // into a positioned one.
    EXPECT_FALSE(rs->FFetchPositioned);
    EXPECT_EQ(rs->FFetchType, 8);
    // A dynamic cursor fetches back until nothing comes.
    auto dynamic = MakeSet(4, 2);
    dynamic->Cursor = tcDynamic;
    dynamic->Open();
    dynamic->FetchLog.clear();
    dynamic->SetToBegin();
    // One entry is enough, because the pretend server answers the first backward fetch with no
    // rows.
    EXPECT_EQ(dynamic->FetchLog, (std::vector<std::string>{"back"}));
}

// ---- background fetch-all ----------------------------------------------------------------

// ThreadSanitizer runs this program too; it checks the same interleavings on fewer rows.
#if defined(__SANITIZE_THREAD__)
constexpr int32_t FixtureRows = 10000;
#else
// In blocks of 100 this makes 1000 full blocks, and at 200 microseconds each the worker needs at
// least 0.2 seconds, long enough for the walk to overlap with it.
constexpr int32_t FixtureRows = 100000;
#endif

TEST(SqlRecordSetFetch, BackgroundFetchAllYieldsTheBlockingFetchsRows) {
    constexpr int32_t Rows = FixtureRows;
    auto blocking = MakeSet(Rows, 100);
    blocking->Open();
    blocking->FetchAll();
    const std::vector<int32_t> expected = Walk(*blocking);
    ASSERT_EQ(expected.size(), static_cast<size_t>(Rows));

    auto background = MakeSet(Rows, 100);
    background->BlockDelay = std::chrono::microseconds(200);
    background->SetProp(propNonBlocking, Variant(true));
    background->Open();
    background->FetchAll();
    // The caller walks while the worker links blocks.
    EXPECT_EQ(Walk(*background), expected);
    // The count and the cursor state are read only after the worker has ended; before that they
    // could still change.
    ASSERT_TRUE(background->WaitForFetchEnd(60000));
    EXPECT_EQ(background->GetRecordCount(), Rows);
    EXPECT_EQ(background->Cmd()->GetCursorState(), csFetched);
    EXPECT_FALSE(background->Fetching());
}

TEST(SqlRecordSetFetch, AFailureOfTheBackgroundFetchReachesTheCaller) {
    auto rs = MakeSet(1000, 10);
    rs->SetProp(propNonBlocking, Variant(true));
    rs->Open();
    // Set before FetchAll starts. In blocks of 10, the first 50 blocks succeed and the 51st raises
    // on its first row.
    rs->Cmd()->FailAtRow = 500;
    rs->FetchAll();
    // A failed fetch also counts as ended, so the wait succeeds. The error is kept and raised in
    // the caller's thread once the walk needs it.
    ASSERT_TRUE(rs->WaitForFetchEnd(60000));
    EXPECT_EQ(ErrorOf([&] { Walk(*rs); }), "the server went away");
}

TEST(SqlRecordSetFetch, BreakFetchStopsTheWorker) {
    auto rs = MakeSet(1000000, 10);
    rs->SetProp(propNonBlocking, Variant(true));
    rs->Open();
    rs->FetchAll();
    const auto start = std::chrono::steady_clock::now();
    rs->BreakFetch();
    EXPECT_FALSE(rs->BackgroundFetchRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Next is written by the worker without a lock, so it is read after BreakFetch has returned. A
    // value below the total shows that the fetch was cut short and not simply waited for.
    EXPECT_LT(rs->Cmd()->Next, 1000000);
}

TEST(SqlRecordSetFetch, WithoutNonBlockingEofNeverWaits) {
    auto rs = MakeSet(3, 2);
    rs->Open();
    // There is no FetchAll here: the walk itself has to bring in the second block, which holds the
    // third row.
    EXPECT_EQ(Walk(*rs), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_FALSE(rs->BackgroundFetchRunning());
}

// ---- one connection, several threads -------------------------------------------------

// A fresh connection builds its SQL info on first use: record sets of it set up on two
// threads at once must build one and both use it (ThreadSanitizer saw the two writes).
TEST(SqlRecordSetThreads, RecordSetsOfAFreshConnectionShareOneSqlInfo) {
    // The info is built once per connection, so one connection offers a single chance for the two
    // threads to collide; every round uses a new one.
    for (int round = 0; round < 8; ++round) {
        auto connection = TQvConnection::Create<TTestConnection>();
        std::vector<std::unique_ptr<TTestRecordSet>> sets;
        for (int i = 0; i < 2; ++i) {
            sets.push_back(MakeSet(0));
            sets.back()->SetConnection(connection.get());
        }
        // Sized before the threads start, so each writes its own element and the vector never
        // reallocates under them.
        std::vector<TSQLInfo*> seen(sets.size(), nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < sets.size(); ++i) {
            // The index is captured by value because the loop goes on changing it; the rest is
            // captured by reference and stays alive until the joins below.
            threads.emplace_back([&, i] {
                sets[i]->SetSQL("SELECT * FROM t" + std::to_string(i) + " WHERE a = :a");
                sets[i]->ParseTablesInfo();
                seen[i] = sets[i]->GetCommand()->GetSQLInfo();
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        // Comparing both pointers with the connection's own catches a second info that was built
        // and then replaced.
        EXPECT_EQ(seen[0], connection->GetSQLInfo());
        EXPECT_EQ(seen[1], connection->GetSQLInfo());
        EXPECT_EQ(TablesOf(*sets[0]), (TTables{{"t0", ""}}));
        EXPECT_EQ(TablesOf(*sets[1]), (TTables{{"t1", ""}}));
        for (auto& set : sets)
            set->SetConnection(nullptr);
    }
}

} // namespace
} // namespace tessaly
