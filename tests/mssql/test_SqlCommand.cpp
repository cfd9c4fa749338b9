// The SQL family's command: its marker scan and statement types, batch sizes and the
// batched array execution, procedure numbers, properties, breaking and the end of
// an execution. A small subclass supplies the operations the TDS command will.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mssql/MSParser.h"
#include "mssql/SqlCommand.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

// Global because ExecuteBatch runs the batches on a command it creates itself, out of the test's
// reach. That command writes to the same log as the one the test holds. There is no lock, so only
// single-threaded tests may use it.
struct TCommandLog {
    std::vector<std::string> Lines;
    // The default -1 matches no execution, since the count starts at 0.
    int32_t FailAtExecution = -1; // the execution (0-based) that raises
    int32_t Executions = 0;
    // Stays -1 as long as GetBatchSQL has not been called, which tells a batch without markers
    // from no batch at all.
    int32_t BatchInfoCount = -1;  // occurrences GetBatchSQL was given
    int64_t RowsPerExecution = 3; // what each execution of the batch command reports
};
TCommandLog GLog;

class TTestSqlCommand : public TSqlCommand {
public:
    TSQLParserClass GetParserClass() const override { return TMSParser::ClassRef(); }
    bool GetPrepared() override { return FPrepared; }
    void Prepare() override {
        GLog.Lines.push_back("prepare " + SQL());
        FPrepared = true;
        TSqlCommand::Prepare();
    }
    void Unprepare() override {
        GLog.Lines.push_back("unprepare");
        FPrepared = false;
        TSqlCommand::Unprepare();
    }
    void Execute() override {
        GLog.Lines.push_back("exec " + SQL() + " iters=" + std::to_string(BatchIters()) +
                             " offset=" + std::to_string(BatchOffset()));
        // Compares the count before raising it: with FailAtExecution 1 the second execution fails.
        // The failing one is counted too, but leaves FRows as it was.
        if (GLog.Executions++ == GLog.FailAtExecution)
            throw Exception("execution failed");
        FRows = GLog.RowsPerExecution;
    }
    std::string GetBatchSQL(const std::string& sql, TParsedSQLType, TJmParamsInfo& info,
                            int32_t iters) override {
        GLog.BatchInfoCount = info.Count();
        return sql + " x" + std::to_string(iters);
    }
    int64_t GetRowsAffected() override { return FRows; }
    void SetRowsAffected(int64_t value) override { FRows = value; }
    void BreakServer() override {
        // Counted before the raise, so a failed attempt shows in the count as well.
        ++BreakServerCalls;
        if (BreakServerRaises)
            throw Exception("attention failed");
    }

    int64_t FRows = -1;
    bool FPrepared = false;
    int32_t BreakServerCalls = 0;
    bool BreakServerRaises = false;
};

// Keeps nothing but the in-transaction flag. Start and commit leave no line in the log, so the
// expected lines of a successful run contain none for them, while a rollback shows.
class TTestTransaction : public TQvTransaction {
public:
    void StartTransaction() override { SetInTransaction(true); }
    void Commit() override { SetInTransaction(false); }
    void Rollback() override {
        GLog.Lines.push_back("rollback");
        SetInTransaction(false);
    }
};

class TTestSqlConnection : public TQvConnection {
public:
    // This is how the batch command comes to be of the logging class: the tested code asks the
    // connection for the class to create. The transaction type is supplied the same way.
    TCommandClass GetCommandClass() override { return TQvCommand::ClassOf<TTestSqlCommand>(); }
    TTransactionClass GetTransactionClass() override { return &TQvTransaction::New<TTestTransaction>; }
    ~TTestSqlConnection() override = default;
};

class SqlCommand : public testing::Test {
protected:
    void SetUp() override { GLog = TCommandLog(); }

    std::unique_ptr<TTestSqlCommand> NewCommand() {
        std::unique_ptr<TQvCommand> command = TQvCommand::Create<TTestSqlCommand>();
        // The factory returns the base type. The cast holds because the class created is the one
        // named in the call, and ownership passes straight to the new pointer.
        return std::unique_ptr<TTestSqlCommand>(static_cast<TTestSqlCommand*>(command.release()));
    }

    // A connected command over `sql` whose parameters each hold `rows` values.
    std::unique_ptr<TTestSqlCommand> BatchCommand(const std::string& sql, int32_t rows) {
        auto command = NewCommand();
        command->SetConnection(FConnection.get());
        command->SetSQL(sql);
        // The parameters come from the scan in SetSQL, so their arrays can be sized only after the
        // text has been set.
        for (int32_t i = 0; i < command->Params().Count(); ++i)
            command->Params().GetItem(i)->SetArraySize(rows);
        return command;
    }

    // Commands are given a plain pointer to it. As a member of the fixture it outlives the
    // commands local to a test body.
    std::unique_ptr<TTestSqlConnection> FConnection = TQvConnection::Create<TTestSqlConnection>();
};

std::vector<std::string> ParamNames(TQvCommand& command) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < command.Params().Count(); ++i)
        names.push_back(command.Params().GetItem(i)->GetName());
    return names;
}

TEST_F(SqlCommand, MarkersBecomeQuestionMarksAndTheStatementTypeIsFound) {
    struct Case {
        std::string Text;
        std::string Final;
        std::vector<std::string> Names;
        TParsedSQLType Type;
        int32_t Markers = -1; // where it differs from the number of names
    };
    // A plain question mark gets the name p0, p1 and so on, by position. Strings, bracketed names
    // and line comments pass through untouched. A block comment between two markers is dropped
    // from the final text, while one ahead of the statement stays. A leading label or EXEC makes
    // the type qtUnknown.
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = :a AND b = :b",
         "SELECT * FROM t WHERE a = ? AND b = ?",
         {"a", "b"},
         qtSelect},
        {"EXEC p :x OUT", "EXEC p ? OUT", {"x"}, qtUnknown},
        {"SELECT ?, ?", "SELECT ?, ?", {"p0", "p1"}, qtSelect},
        {"SELECT :@x", "SELECT ?", {"@x"}, qtSelect},
        {"SELECT a::int", "SELECT a::int", {}, qtSelect},
        {"SELECT ':a' -- :b", "SELECT ':a' -- :b", {}, qtSelect},
        {"SELECT '?' + ?", "SELECT '?' + ?", {"p0"}, qtSelect},
        // Each marker is a parameter of its own, a name used twice included.
        {"SELECT :a, :a", "SELECT ?, ?", {"a", "a"}, qtSelect},
        {"SELECT :a + :b + :A", "SELECT ? + ? + ?", {"a", "b", "A"}, qtSelect},
        {"SELECT * FROM [a:b] WHERE c=:c", "SELECT * FROM [a:b] WHERE c=?", {"c"}, qtSelect},
        {"SELECT :1x", "SELECT ?", {"1x"}, qtSelect},
        {"  WITH c AS (SELECT 1 x) SELECT * FROM c",
         "  WITH c AS (SELECT 1 x) SELECT * FROM c",
         {},
         qtSelect},
        {"\n with c as (select :v x) select * from c",
         "\n with c as (select ? x) select * from c",
         {"v"},
         qtSelect},
        {"MERGE t USING s ON t.k = s.k WHEN MATCHED THEN DELETE;",
         "MERGE t USING s ON t.k = s.k WHEN MATCHED THEN DELETE;",
         {},
         qtMerge},
        {"INSERT INTO t VALUES (:a, :b)", "INSERT INTO t VALUES (?, ?)", {"a", "b"}, qtInsert},
        {"update t set a = :a", "update t set a = ?", {"a"}, qtUpdate},
        {"/* c */ DELETE FROM t", "/* c */ DELETE FROM t", {}, qtDelete},
        // Block comments nest: nothing inside one is a marker, nor does it hide the
        // statement after it.
        {"SELECT :a /* x /* :b */ y */ + :c", "SELECT ?  + ?", {"a", "c"}, qtSelect},
        {"/* a /* b */ c */ UPDATE t SET a = :a", "/* a /* b */ c */ UPDATE t SET a = ?", {"a"}, qtUpdate},
        {"EXEC p", "EXEC p", {}, qtUnknown},
        // A colon right after a name ends a label, whatever follows it; a marker after a
        // blank, an operator or a reserved word stays one, and "::" is no marker.
        {"goto l8; l8: select 2", "goto l8; l8: select 2", {}, qtUnknown},
        {"goto l8; l8:select :a", "goto l8; l8:select ?", {"a"}, qtUnknown},
        {"l8:", "l8:", {}, qtUnknown},
        {"[l 8]: select 2", "[l 8]: select 2", {}, qtUnknown},
        {"first: select 2; goto first", "first: select 2; goto first", {}, qtUnknown},
        {"x:\n  update t set a = :a where b=:b", "x:\n  update t set a = ? where b=?", {"a", "b"}, qtUnknown},
        {"EXEC p :a, :b", "EXEC p ?, ?", {"a", "b"}, qtUnknown},
        {"SELECT:a", "SELECT?", {"a"}, qtSelect},
        {"SELECT * FROM t WHERE a=:a", "SELECT * FROM t WHERE a=?", {"a"}, qtSelect},
        {"SELECT a FROM t WHERE b IN(:b)", "SELECT a FROM t WHERE b IN(?)", {"b"}, qtSelect},
        {"GRANT SELECT ON SCHEMA::dbo TO u", "GRANT SELECT ON SCHEMA::dbo TO u", {}, qtUnknown},
        {"SELECT geography::Point(:x, :y, 4326)",
         "SELECT geography::Point(?, ?, 4326)",
         {"x", "y"},
         qtSelect},
        {"SELECT * FROM ::fn_helpcollations()", "SELECT * FROM ::fn_helpcollations()", {}, qtSelect},
        {"SELECT a? FROM t", "SELECT a? FROM t", {"p0"}, qtSelect, 1},
    };
    for (const Case& c : cases) {
        auto command = NewCommand();
        command->SetSQL(c.Text);
        EXPECT_EQ(command->SQL(), c.Final) << c.Text;
        // Parameters and marker occurrences are kept in separate lists, so their counts are
        // checked separately.
        EXPECT_EQ(ParamNames(*command), c.Names) << c.Text;
        EXPECT_EQ(command->ParamsInfo().Count(),
                  c.Markers >= 0 ? c.Markers : static_cast<int32_t>(c.Names.size()))
            << c.Text;
        EXPECT_EQ(command->ParsedSQLType(), c.Type) << c.Text;
    }
}

TEST_F(SqlCommand, OccurrencesPointAtTheirQuestionMarks) {
    for (const char* text : {"SELECT * FROM t WHERE a = :a AND b = :bb", "SELECT :a, :a"}) {
        auto command = NewCommand();
        command->SetSQL(text);
        const std::string& sql = command->SQL();
        ASSERT_EQ(command->ParamsInfo().Count(), 2) << text;
        ASSERT_EQ(command->Params().Count(), 2) << text;
        for (int32_t i = 0; i < 2; ++i) {
            const TJmParamInfo* info = command->ParamsInfo().GetItem(i);
            // Positions are 1-based and refer to the final text, not to the text given. "SELECT
            // :a, :a" becomes "SELECT ?, ?", with occurrences at 8 to 9 and 11 to 12, the end
            // being one past the mark; in the given text the second marker began at 12.
            EXPECT_EQ(sql[static_cast<size_t>(info->StartPosition) - 1], '?') << text;
            EXPECT_EQ(info->EndPosition, info->StartPosition + 1) << text;
            // Holds for the repeated name too: each occurrence refers to its own parameter, not to
            // the first one called a.
            EXPECT_EQ(info->ParamRef, command->Params().GetItem(i)) << text;
        }
    }
}

TEST_F(SqlCommand, OutAfterAMarkerMakesAnInputOutputParameter) {
    struct Case {
        std::string Text;
        std::string Final;
        std::vector<TParamDirection> Directions;
    };
    // The word may be OUT or OUTPUT, in either case and on the next line, and it stays in the
    // final text. It affects just the marker before it: the second parameter stays pdUnknown. A
    // parameter whose name begins with "out" is no such word.
    const Case cases[] = {
        {"EXEC p :x OUT", "EXEC p ? OUT", {pdInputOutput}},
        {"EXEC p :x out, :y", "EXEC p ? out, ?", {pdInputOutput, pdUnknown}},
        {"EXEC p :x\n  OUTPUT", "EXEC p ?\n  OUTPUT", {pdInputOutput}},
        {"EXEC p ? OUT, ?", "EXEC p ? OUT, ?", {pdInputOutput, pdUnknown}},
        {"EXEC p :x, :outer", "EXEC p ?, ?", {pdUnknown, pdUnknown}},
        {"EXEC p :x", "EXEC p ?", {pdUnknown}},
    };
    for (const Case& c : cases) {
        auto command = NewCommand();
        command->SetSQL(c.Text);
        EXPECT_EQ(command->SQL(), c.Final) << c.Text;
        ASSERT_EQ(command->Params().Count(), static_cast<int32_t>(c.Directions.size())) << c.Text;
        for (size_t i = 0; i < c.Directions.size(); ++i)
            EXPECT_EQ(command->Params().GetItem(static_cast<int32_t>(i))->GetParamType(), c.Directions[i])
                << c.Text << " #" << i;
    }
}

TEST_F(SqlCommand, MergeCountsAsDataModification) {
    auto command = NewCommand();
    command->SetSQL("MERGE INTO t USING s ON t.k = s.k WHEN MATCHED THEN UPDATE SET v = :v;");
    EXPECT_EQ(command->ParsedSQLType(), qtMerge);
    EXPECT_TRUE(command->IsDMLStatement());
    // Setting a new text on the same command replaces the type found before; a WITH takes the type
    // of the statement after it, here a SELECT.
    command->SetSQL("WITH c AS (SELECT 1 x) SELECT * FROM c");
    EXPECT_FALSE(command->IsDMLStatement());
    EXPECT_EQ(command->GetTableInfoClass()(nullptr)->ClassName(), std::string("TSqlTableInfo"));
}

TEST_F(SqlCommand, BatchSizeSplitsEvenlyWithinTheServersBounds) {
    // At most 2000 values a batch; at most 1000 rows where the sets become the rows of
    // one VALUES (the server refuses an INSERT of more); a statement repeated whole
    // has no row bound.
    struct Case {
        const char* Head;
        int32_t Iters;
        int32_t Occurrences;
        int32_t Size;
    };
    // The expected size is the row count halved until it fits, else the bound itself. 2500 rows of
    // one value give 1250, then 625; 5000 rows of two give 625, although 1000 would also divide
    // them evenly. An odd 1001 cannot be halved and gets 1000. Without markers the value bound
    // does not apply, and 2001 markers exceed it in a single set, hence 0.
    const Case cases[] = {
        {"INSERT INTO t VALUES (", 7, 2, 7},
        {"INSERT INTO t VALUES (", 2500, 1, 625},
        {"INSERT INTO t VALUES (", 1000, 3, 500},
        {"INSERT INTO t VALUES (", 2000, 1, 1000},
        {"INSERT INTO t VALUES (", 1, 1, 1},
        {"INSERT INTO t VALUES (", 1999, 1, 1000},
        {"INSERT INTO t VALUES (", 1000, 1, 1000},
        {"INSERT INTO t VALUES (", 1001, 1, 1000},
        {"INSERT INTO t VALUES (", 4001, 1, 1000},
        {"INSERT INTO t VALUES (", 10, 0, 10},
        {"INSERT INTO t VALUES (", 5000, 2, 625},
        {"INSERT INTO t VALUES (", 10, 2001, 0},
        {"INSERT INTO t VALUES (", 2500, 3, 625},
        {"INSERT INTO t VALUES (", 3000, 2, 750},
        {"UPDATE t SET a = 1 WHERE b IN (", 2500, 1, 1250},
        {"UPDATE t SET a = 1 WHERE b IN (", 4001, 1, 2000},
        {"DELETE FROM t WHERE b IN (", 2500, 2, 625},
    };
    for (const Case& c : cases) {
        auto command = NewCommand();
        std::string sql = c.Head;
        // Builds a list with exactly the wanted number of markers: three occurrences give "?, ?,
        // ?", none gives empty parentheses.
        for (int32_t i = 0; i < c.Occurrences; ++i)
            sql += i == 0 ? "?" : ", ?";
        command->SetSQL(sql + ")");
        ASSERT_EQ(command->ParamsInfo().Count(), c.Occurrences);
        EXPECT_EQ(command->GetBatchIters(c.Iters), c.Size) << c.Head << c.Iters << " rows, " << c.Occurrences;
    }
}

TEST_F(SqlCommand, RowsAStatementListsAfterItsRepeatedRowCountAgainstTheBound) {
    // The batch text repeats the first row and keeps the others once: 1000 rows at most
    // in all.
    const std::pair<const char*, int32_t> cases[] = {
        {"INSERT INTO t VALUES (?, 0)", 1000},
        {"INSERT INTO t VALUES (?, 0), (1, 1)", 999},
        {"INSERT INTO t VALUES (?, 0), (1, (2)), (3, 'a,(b')", 998},
        {"INSERT INTO t VALUES (?, 0) , /* (x) */ (1, 1) OPTION (MAXDOP 1)", 999},
    };
    for (const auto& [sql, size] : cases) {
        auto command = NewCommand();
        command->SetSQL(sql);
        // 1009 is odd and above the bound, so no halving applies and the result is the bound
        // itself.
        EXPECT_EQ(command->GetBatchIters(1009), size) << sql;
    }
}

TEST_F(SqlCommand, BatchSizeKeepsTheBatchTextWithinTheServersBatchSize) {
    // A statement of 100,000 characters repeated for each set: as many copies (UTF-16,
    // each marker as a name) as 65,536 packets of 4096 bytes hold, 1341 (4999 is prime,
    // so no even split is tried).
    auto command = NewCommand();
    const std::string sql = "UPDATE t SET a = ? WHERE b = '" + std::string(100000, 'x') + "'";
    command->SetSQL(sql);
    // The text has 100,031 characters, so one set takes 2 * 100,039 = 200,078 bytes. Of the
    // 268,435,456 bytes allowed, 1341 sets use 268,304,598, and one more would pass the limit. The
    // value bound alone would have let 2000 through.
    const int64_t perSet = 2 * (int64_t(sql.size()) + 3 + 5);
    const int32_t size = command->GetBatchIters(4999);
    EXPECT_EQ(size, 1341);
    EXPECT_EQ(size, int32_t(TSqlCommand::DefaultMaxBatchTextBytes / perSet));
    EXPECT_LE(int64_t(size) * perSet, TSqlCommand::DefaultMaxBatchTextBytes);
}

TEST_F(SqlCommand, ArrayExecutionRunsPreparedBatchesAndSumsTheirRows) {
    struct Case {
        std::string Sql;
        int32_t Iters;
        std::vector<std::string> Lines;
    };
    // Batches of equal size share one prepared text and differ in the offset, which moves on by
    // the batch size. A thousand rows of three values would need 3000 values, over the 2000
    // allowed, so they run as two batches of 500.
    const Case cases[] = {
        {"INSERT INTO t (a, b) VALUES (:a, :b)",
         7,
         {"prepare INSERT INTO t (a, b) VALUES (?, ?) x7",
          "exec INSERT INTO t (a, b) VALUES (?, ?) x7 iters=7 offset=0", "unprepare"}},
        {"INSERT INTO t (a) VALUES (:a)",
         2500,
         {"prepare INSERT INTO t (a) VALUES (?) x625",
          "exec INSERT INTO t (a) VALUES (?) x625 iters=625 offset=0",
          "exec INSERT INTO t (a) VALUES (?) x625 iters=625 offset=625",
          "exec INSERT INTO t (a) VALUES (?) x625 iters=625 offset=1250",
          "exec INSERT INTO t (a) VALUES (?) x625 iters=625 offset=1875", "unprepare"}},
        {"UPDATE t SET a = :a, b = :b WHERE c = :c",
         1000,
         {"prepare UPDATE t SET a = ?, b = ? WHERE c = ? x500",
          "exec UPDATE t SET a = ?, b = ? WHERE c = ? x500 iters=500 offset=0",
          "exec UPDATE t SET a = ?, b = ? WHERE c = ? x500 iters=500 offset=500", "unprepare"}},
        // 4001 is prime: two full batches, then the remainder under a new text.
        {"DELETE FROM t WHERE k = :k",
         4001,
         {"prepare DELETE FROM t WHERE k = ? x2000",
          "exec DELETE FROM t WHERE k = ? x2000 iters=2000 offset=0",
          "exec DELETE FROM t WHERE k = ? x2000 iters=2000 offset=2000", "unprepare",
          "prepare DELETE FROM t WHERE k = ? x1", "exec DELETE FROM t WHERE k = ? x1 iters=1 offset=4000",
          "unprepare"}},
    };
    for (const Case& c : cases) {
        GLog = TCommandLog();
        auto command = BatchCommand(c.Sql, c.Iters);
        command->ExecuteBatch(c.Iters, 0);
        EXPECT_EQ(GLog.Lines, c.Lines) << c.Sql;
        // Each execution reports 3 rows, so the 2500 rows run in four batches must add up to 12,
        // not to the 3 of the last one.
        EXPECT_EQ(command->GetRowsAffected(), GLog.RowsPerExecution * GLog.Executions) << c.Sql;
        Variant done;
        // After the run this property equals the whole count passed in, the remainder included:
        // 4001 in the last case, not 4000 and not 1.
        command->GetProp(91, done);
        EXPECT_EQ(done.AsInteger(), c.Iters > 1 ? c.Iters : 0) << c.Sql;
    }
}

TEST_F(SqlCommand, ArrayExecutionCountsEveryMarkerOfTheFinalText) {
    // The final text has "?;" and "?=": each is still an occurrence of the batch.
    auto command = BatchCommand("UPDATE t SET a = :a WHERE :b=b;", 10);
    command->ExecuteBatch(10, 0);
    // The number is recorded inside GetBatchSQL, so 2 also shows that the batched path was taken;
    // otherwise it would still be -1.
    EXPECT_EQ(GLog.BatchInfoCount, 2);
}

TEST_F(SqlCommand, RowByRowExecutionAddsTheRowsEachExecutionAffected) {
    auto command = BatchCommand("DELETE FROM t WHERE k = :k", 1);
    GLog.RowsPerExecution = 5;
    command->ExecuteBatch(1, 0);
    // A single row takes the plain path: no batch text, no prepare, and the command runs its own
    // statement.
    EXPECT_EQ(GLog.Lines, std::vector<std::string>{"exec DELETE FROM t WHERE k = ? iters=1 offset=0"});
    EXPECT_EQ(command->GetRowsAffected(), 5);
    // The second run must report 0. A count carried over from the run before would give 5.
    GLog.RowsPerExecution = 0;
    command->ExecuteBatch(1, 0);
    EXPECT_EQ(command->GetRowsAffected(), 0);
}

TEST_F(SqlCommand, FailedBatchUnpreparesAndReportsFailure) {
    auto command = BatchCommand("INSERT INTO t (a) VALUES (:a)", 2500);
    std::vector<bool> outcomes;
    command->AfterExecuteBatch = [&](bool ok) { outcomes.push_back(ok); };
    // 2500 rows make four batches of 625. The first succeeds, the second raises and the other two
    // are not run.
    GLog.FailAtExecution = 1;
    EXPECT_THROW(command->ExecuteBatch(2500, 0), Exception);
    ASSERT_FALSE(GLog.Lines.empty());
    // The log reads prepare, exec, exec, unprepare, rollback: the batch command is released before
    // the transaction is undone, and the caller's handler hears of the failure once.
    EXPECT_EQ(GLog.Lines[GLog.Lines.size() - 2], "unprepare");
    EXPECT_EQ(GLog.Lines.back(), "rollback");
    EXPECT_EQ(outcomes, std::vector<bool>{false});
}

TEST_F(SqlCommand, BaseBatchTextIsAnInternalError) {
    class TNoBatchText : public TTestSqlCommand {
    public:
        std::string GetBatchSQL(const std::string& sql, TParsedSQLType type, TJmParamsInfo& info,
                                int32_t iters) override {
            // Names the class explicitly, because the test class between them overrides this
            // method with text of its own.
            return TSqlCommand::GetBatchSQL(sql, type, info, iters);
        }
    };
    std::unique_ptr<TQvCommand> command = TQvCommand::Create<TNoBatchText>();
    TJmParamsInfo info;
    EXPECT_THROW(static_cast<TSqlCommand*>(command.get())->GetBatchSQL("x", qtInsert, info, 2),
                 EAssertionFailed);
    // Without a batch command the batched step refuses too.
    EXPECT_THROW(command->InternalExecuteBatch(2, 0), EAssertionFailed);
}

TEST_F(SqlCommand, SplitProcNumberTakesTheDigitsAfterTheLastSemicolon) {
    // Text after the last semicolon counts as a number only if it is all digits; otherwise, as in
    // "p;1x", the name stays whole. A trailing semicolon is removed although no number follows,
    // and one inside brackets does no harm, since the search takes the last.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"dbo.proc;2", "dbo.proc", "2"},
        {"proc;", "proc", ""},
        {"a;b", "a;b", ""},
        {"proc", "proc", ""},
        {"a;1;23", "a;1", "23"},
        {";7", "", "7"},
        {"p;1x", "p;1x", ""},
        {"[my;proc];5", "[my;proc]", "5"},
    };
    for (const auto& [text, name, number] : cases) {
        std::string n = text;
        // The old content shows that the number is written in every case, also when the text has
        // none.
        std::string no = "stale";
        TSqlCommand::SplitProcNumber(n, no);
        EXPECT_EQ(n, name) << text;
        EXPECT_EQ(no, number) << text;
    }
}

TEST_F(SqlCommand, PropertiesOfTheSqlCommand) {
    auto command = NewCommand();
    Variant value;
    command->GetProp(propRowsAffected, value);
    EXPECT_EQ(value.AsInt64(), 0); // -1, no count, reads as 0
    command->SetRowsAffected(12);
    command->GetProp(propRowsAffected, value);
    EXPECT_EQ(value.AsInt64(), 12);
    const int32_t flags[] = {propExecuted, propDescribeParams, propCheckDecimalPrecision, propNonBlocking};
    // Each flag begins as false, and what SetProp stores must come back through GetProp; the
    // accessors checked after the loop read the same state.
    for (const int32_t prop : flags) {
        command->GetProp(prop, value);
        EXPECT_FALSE(value.AsBoolean()) << prop;
        EXPECT_TRUE(command->SetProp(prop, Variant(true)));
        command->GetProp(prop, value);
        EXPECT_TRUE(value.AsBoolean()) << prop;
    }
    EXPECT_TRUE(command->Executed());
    EXPECT_TRUE(command->NonBlocking());
    command->SetProp(propCommandTimeout, Variant(static_cast<int32_t>(30)));
    command->GetProp(propCommandTimeout, value);
    EXPECT_EQ(value.AsInteger(), 30);
    EXPECT_EQ(command->CommandTimeout(), 30);
    try {
        // An unknown property raises instead of returning false, and the message names the base
        // class, where the lookup ends.
        command->SetProp(12345, Variant(true));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in TQvCommand.SetProp.\r\nInvalid Prop: 12345");
    }
}

TEST_F(SqlCommand, DecimalMappingFlagsOfCommandAndConnection) {
    struct Case {
        bool CmdCurrency, CmdBCD, ConnCurrency, ConnBCD, Check;
        bool Currency, BCD;
    };
    // Either option may come from the command or the connection. When the command sets both,
    // currency wins and BCD is off, unless the precision check is on, which keeps both. Currency
    // set on the connection does not push out the command's BCD: that row expects both.
    const Case cases[] = {
        {false, false, false, false, false, false, false}, {true, false, false, false, false, true, false},
        {false, false, true, false, false, true, false},   {false, true, false, false, false, false, true},
        {false, false, false, true, false, false, true},   {true, true, false, false, false, true, false},
        {false, true, true, false, false, true, true},     {true, true, false, false, true, true, true},
        {true, false, false, true, true, true, true},
    };
    for (const Case& c : cases) {
        auto command = NewCommand();
        auto connection = TQvConnection::Create<TTestSqlConnection>();
        connection->SetProp(propUseDecimalCurrency, Variant(c.ConnCurrency));
        connection->SetProp(propUseDecimalBCD, Variant(c.ConnBCD));
        command->SetConnection(connection.get());
        command->SetProp(propUseDecimalCurrency, Variant(c.CmdCurrency));
        command->SetProp(propUseDecimalBCD, Variant(c.CmdBCD));
        command->SetProp(propCheckDecimalPrecision, Variant(c.Check));
        // The digits follow the order of the first five fields, so 01100 is the command's BCD with
        // the connection's currency and no check.
        const std::string label = std::to_string(c.CmdCurrency) + std::to_string(c.CmdBCD) +
                                  std::to_string(c.ConnCurrency) + std::to_string(c.ConnBCD) +
                                  std::to_string(c.Check);
        EXPECT_EQ(command->UseDecimalCurrency(), c.Currency) << label;
        EXPECT_EQ(command->UseDecimalBCD(), c.BCD) << label;
    }
}

TEST_F(SqlCommand, BreakExecAsksTheServerOnlyWhileExecuting) {
    auto command = NewCommand();
    // While nothing executes, the request is merely noted and the server is not asked; EndExecute
    // then clears it, so that it does not reach the next execution.
    command->BreakExec();
    EXPECT_TRUE(command->BreakRequested());
    EXPECT_EQ(command->BreakServerCalls, 0);
    command->EndExecute(nullptr);
    EXPECT_FALSE(command->BreakRequested());

    command->SetExecuting(true);
    command->BreakServerRaises = true;
    EXPECT_THROW(command->BreakExec(), Exception);
    // The break lock was left: a second break gets through.
    command->BreakServerRaises = false;
    command->BreakExec();
    // Two calls: the one that raised and the one that got through after it.
    EXPECT_EQ(command->BreakServerCalls, 2);
}

TEST_F(SqlCommand, EndExecuteReportsTheOutcomeAndClearsTheFlagsWhateverTheHandlerDoes) {
    auto command = NewCommand();
    std::vector<bool> outcomes;
    // A null exception is reported as true, a given one as false. The handler raises just for the
    // failure, so the second EndExecute must clear both flags although an exception passes through
    // it.
    command->AfterExecuteBatch = [&](bool ok) {
        outcomes.push_back(ok);
        if (!ok)
            throw Exception("handler failed");
    };
    command->SetExecuting(true);
    command->EndExecute(nullptr);
    EXPECT_FALSE(command->Executing());
    command->SetExecuting(true);
    command->SetBreakRequested(true);
    const Exception failure("lost");
    EXPECT_THROW(command->EndExecute(&failure), Exception);
    EXPECT_FALSE(command->Executing());
    EXPECT_FALSE(command->BreakRequested());
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
}

// A command whose non-blocking execution fails or waits for its stop.
class TAsyncCommand : public TTestSqlCommand {
public:
    void RunExecute() override {
        if (Fail)
            throw Exception("connection lost");
        // Bounded so that a stop that never comes ends the test instead of hanging it.
        const uint64_t start = GetMonotonicTickCount64();
        // The stop is noticed by asking the worker's wrapper, so a work has to look for itself;
        // nothing interrupts it from outside.
        while (WaitForStop && !ExecThread()->Terminated() && GetMonotonicTickCount64() - start < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A stop may also come before this runs at all; only running out the bound
        // above says the stop never reached the worker.
        RanOutItsBound = WaitForStop && !ExecThread()->Terminated();
    }
    void DoExecException(TObject*, Exception& e, bool&) override {
        // Called while the test thread may be polling Seen, hence the lock.
        std::lock_guard<std::mutex> guard(Lock);
        Seen.push_back("exception " + e.Message());
    }

    // Neither this nor WaitForStop is atomic: they are set before ExecuteAsync and not changed
    // while a worker runs. RanOutItsBound is written by the worker and therefore is atomic.
    bool Fail = false;
    bool WaitForStop = false;
    std::atomic<bool> RanOutItsBound{false};
    std::mutex Lock;
    std::vector<std::string> Seen;
};

std::unique_ptr<TAsyncCommand> NewAsyncCommand() {
    std::unique_ptr<TQvCommand> command = TQvCommand::Create<TAsyncCommand>();
    auto* async = static_cast<TAsyncCommand*>(command.release());
    std::unique_ptr<TAsyncCommand> result(async);
    result->SetProp(propNonBlocking, Variant(true));
    // Captures the plain pointer, since the owning one is handed to the caller. The handler is
    // stored in the command it points to, so the two end together.
    result->AfterExecuteBatch = [raw = async](bool ok) {
        std::lock_guard<std::mutex> guard(raw->Lock);
        raw->Seen.push_back(ok ? "after true" : "after false");
    };
    return result;
}

std::vector<std::string> SeenWhenDone(TAsyncCommand& command, size_t count) {
    const uint64_t start = GetMonotonicTickCount64();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(command.Lock);
            // Returns a copy taken under the lock. After 5 seconds it returns what there is, so
            // that a report that never came fails the caller's comparison instead of hanging the
            // test.
            if (command.Seen.size() >= count || GetMonotonicTickCount64() - start > 5000)
                return command.Seen;
        }
        // The lock has been left before the sleep; held through it, it would keep the worker from
        // adding its entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(SqlCommand, NonBlockingExecutionReportsItsOutcomeToAfterExecute) {
    struct Case {
        bool Fail;
        std::vector<std::string> Seen;
    };
    // A failure is reported twice, first to the exception handler and then as a false outcome; the
    // order is part of what is checked.
    const Case cases[] = {
        {true, {"exception connection lost", "after false"}},
        {false, {"after true"}},
    };
    for (const Case& c : cases) {
        auto command = NewAsyncCommand();
        command->Fail = c.Fail;
        // Set by hand, so that the check after the wait shows the worker's end clearing it.
        command->SetExecuting(true);
        command->ExecuteAsync();
        EXPECT_EQ(SeenWhenDone(*command, c.Seen.size()), c.Seen) << c.Fail;
        ASSERT_TRUE(command->ExecThread()->WaitForFinish(5000));
        EXPECT_FALSE(command->Executing());
    }
}

// A connector that keeps the class of what it copies, as the TDS connector keeps a
// server error's details.
class TClassKeepingConnector : public TSqlConnector {
public:
    using TSqlConnector::TSqlConnector;
    // Clone keeps the class, so an EConvertError stays one. The test below expects a plain
    // Exception with the same message where this connector is not in use.
    std::unique_ptr<Exception> CloneException(const Exception& e) const override { return e.Clone(); }
};

class TConnectorConnection : public TTestSqlConnection {
public:
    TQvConnector* GetConnector() override { return &FConnector; }
    TClassKeepingConnector FConnector{this};
};

TEST_F(SqlCommand, TheWorkersExceptionIsCopiedByTheConnectionsConnector) {
    class TRaising : public TAsyncCommand {
    public:
        void RunExecute() override { throw EConvertError("bad"); }
        void DoExecException(TObject*, Exception& e, bool&) override {
            std::lock_guard<std::mutex> guard(Lock);
            Seen.push_back(e.ClassName());
        }
    };
    auto withConnector = TQvConnection::Create<TConnectorConnection>();
    // Runs parallel to the expected classes: no connection, a connection without this connector,
    // and one with it.
    TQvConnection* connections[] = {nullptr, FConnection.get(), withConnector.get()};
    const char* expected[] = {"Exception", "Exception", "EConvertError"};
    for (size_t i = 0; i < 3; ++i) {
        std::unique_ptr<TQvCommand> base = TQvCommand::Create<TRaising>();
        std::unique_ptr<TRaising> command(static_cast<TRaising*>(base.release()));
        // The connections are declared outside the loop and so outlive the command that points to
        // them.
        command->SetConnection(connections[i]);
        command->SetProp(propNonBlocking, Variant(true));
        command->ExecuteAsync();
        // The caller waiting for the end hears the same copy, once.
        try {
            command->WaitForExecution(5000);
            ADD_FAILURE() << "no error " << i;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.ClassName()), expected[i]) << i;
            EXPECT_EQ(e.Message(), "bad") << i;
        }
        // The error has been handed over by the first call, so a second one reports success
        // without waiting, and the finished worker has been let go.
        EXPECT_TRUE(command->WaitForExecution(0));
        EXPECT_EQ(command->ExecThread(), nullptr);
        std::lock_guard<std::mutex> guard(command->Lock);
        EXPECT_EQ(command->Seen, std::vector<std::string>{expected[i]}) << i;
    }
}

TEST_F(SqlCommand, BreakExecStopsANonBlockingExecution) {
    auto command = NewAsyncCommand();
    command->WaitForStop = true;
    command->SetExecuting(true);
    command->ExecuteAsync();
    ASSERT_NE(command->ExecThread(), nullptr);
    // Does not return before the worker has ended, which is why its flag can be read and the
    // worker is already gone in the checks that follow.
    command->BreakExec();
    // The worker ended because it was told to stop, not at its own bound.
    EXPECT_FALSE(command->RanOutItsBound);
    EXPECT_EQ(command->ExecThread(), nullptr);
    // The command was marked as executing, yet the server is not asked: a non-blocking execution
    // is broken through its worker.
    EXPECT_EQ(command->BreakServerCalls, 0);
    // A work that returns after being told to stop counts as a normal end, so the outcome is true
    // and no exception is reported.
    EXPECT_EQ(SeenWhenDone(*command, 1), std::vector<std::string>{"after true"});
    // A second execution runs on a new worker.
    command->WaitForStop = false;
    // Needs WaitForStop cleared first, or the new worker would sit waiting for a stop that nobody
    // sends and outlast the wait below.
    command->ExecuteAsync();
    ASSERT_TRUE(command->ExecThread()->WaitForFinish(5000));
}

} // namespace
} // namespace tessaly
