// The driver-neutral transaction, command and connection: parameter markers and
// statement types, batches under their own transaction or savepoint, properties,
// the internal command cache and the bounded reconnect loop.
//
// CommandOracle.ParsesStatementsFromFile serves tests/python/test_command_sqlite.py:
// it reads statements from TESSALY_COMMAND_SQL (NUL-terminated records) and writes,
// for each, the final text and the number of parameter markers to
// TESSALY_COMMAND_OUT, for SQLite to run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "OracleRecords.h"
#include "dataset/QvAccess.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

// State shared by the tests and the test classes below: commands, transactions and connections
// write to it, and a test sets the failure fields to steer them. Lines from different objects land
// in one list, so their relative order can be checked.
struct TLog {
    std::vector<std::string> Lines;
    bool FailExecute = false;
    int ConnectFailures = 0; // Connect fails this many more times (-1: always)
    int Connects = 0;
    int Disconnects = 0;
    // The time-out in force at each Disconnect call, which shows whether a reconnect lowered it
    // first.
    std::vector<int32_t> TimeoutsAtDisconnect;
};
TLog GLog;

class TTestCommand : public TQvCommand {
public:
    TSQLParserClass GetParserClass() const override { return TSQLParser::ClassRef(); }
    bool GetPrepared() override { return false; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void Execute() override {
        // The line is written before the failure check, so a failed execution still shows in the
        // log.
        GLog.Lines.push_back("exec " + SQL() + " iters=" + std::to_string(BatchIters()) +
                             " offset=" + std::to_string(BatchOffset()));
        if (GLog.FailExecute)
            throw Exception("execution failed");
    }

private:
    TCursorState FState = csInactive;
};

// Splits every batch in chunks of 4 rows, as a server-side limit would.
class TChunkedCommand : public TTestCommand {
public:
    // A result below iters tells ExecuteBatch that the batch will be split, which makes it guard
    // the batch with a transaction or savepoint. Execute still logs the whole range: 10 rows give
    // one line with iters=10, not chunks of 4.
    int32_t GetBatchIters(int32_t iters) override { return iters > 4 ? 4 : iters; }
};

class TTestTransaction : public TQvTransaction {
public:
    void StartTransaction() override {
        GLog.Lines.push_back("start");
        SetInTransaction(true);
    }
    void Commit() override {
        GLog.Lines.push_back("commit");
        SetInTransaction(false);
    }
    void Rollback() override {
        GLog.Lines.push_back("rollback");
        SetInTransaction(false);
    }
    void Savepoint(const std::string& name) override { GLog.Lines.push_back("savepoint " + name); }
    // The flag stays set, because going back to a savepoint leaves the surrounding transaction
    // open.
    void RollbackToSavepoint(const std::string& name) override {
        GLog.Lines.push_back("rollback to " + name);
    }
};

class TTestConnection : public TQvConnection {
public:
    TCommandClass CommandClass = TQvCommand::ClassOf<TTestCommand>();
    TCommandClass GetCommandClass() override { return CommandClass; }
    TTransactionClass GetTransactionClass() override { return &TQvTransaction::New<TTestTransaction>; }
    void Connect(const std::string& s) override {
        // The attempt is counted before it can fail, so Connects includes failed ones. A positive
        // ConnectFailures runs down to 0 and then lets the call through; a negative one is not
        // changed, so it keeps failing.
        ++GLog.Connects;
        if (GLog.ConnectFailures != 0) {
            if (GLog.ConnectFailures > 0)
                --GLog.ConnectFailures;
            throw Exception("connect failed");
        }
        TQvConnection::Connect(s);
        SetConnectedFlag(true);
    }
    // Records the time-out and clears the flag before raising, so the reconnect code meets an
    // error from a connection that is already down.
    void Disconnect() override {
        ++GLog.Disconnects;
        GLog.TimeoutsAtDisconnect.push_back(FTimeout);
        SetConnectedFlag(false);
        throw Exception("disconnect failed");
    }
    bool SetProp(int32_t prop, const Variant& value) override {
        if (prop == propConnectionTimeout) {
            FTimeout = value.AsInteger();
            return true;
        }
        return TQvConnection::SetProp(prop, value);
    }
    bool GetProp(int32_t prop, Variant& value) override {
        if (prop == propConnectionTimeout) {
            value = Variant(FTimeout);
            return true;
        }
        return TQvConnection::GetProp(prop, value);
    }
    int32_t FTimeout = 15;
};

class QvAccess : public testing::Test {
protected:
    // The log is global, so without this reset a failure switch or line left by one test would
    // reach the next.
    void SetUp() override { GLog = TLog(); }
};

void ExpectMessage(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        FAIL() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

std::unique_ptr<TQvCommand> NewCommand() {
    return TQvCommand::Create<TTestCommand>();
}

TEST_F(QvAccess, MarkersBecomeQuestionMarksWithOneDescriptorEach) {
    auto command = NewCommand();
    command->SetSQL("SELECT * FROM t WHERE a = :a AND b = ?");
    EXPECT_EQ(command->SQL(), "SELECT * FROM t WHERE a = ? AND b = ?");
    ASSERT_EQ(command->Params().Count(), 2);
    EXPECT_EQ(command->Params().GetItem(0)->GetName(), "a");
    // An unnamed marker is called p plus its zero-based index among the markers, so the second one
    // is p1.
    EXPECT_EQ(command->Params().GetItem(1)->GetName(), "p1");
    EXPECT_EQ(command->ParsedSQLType(), qtSelect);
    ASSERT_EQ(command->ParamsInfo().Count(), 2);
    const TJmParamInfo* first = command->ParamsInfo().GetItem(0);
    // Positions count from 1 and refer to the final text: 26 characters come before the first
    // question mark, so it starts at 27 and the end, 28, is the position after it.
    EXPECT_EQ(first->StartPosition, 27);
    EXPECT_EQ(first->EndPosition, 28);
    EXPECT_EQ(command->SQL().substr(first->StartPosition - 1, 1), "?");
    EXPECT_EQ(first->ParamRef, command->Params().GetItem(0));
}

// The assignment :=, the cast :: and ?= are not markers, and neither is a marker-like text inside
// a literal or comment. A name may be quoted, begin with @ or a digit, or be a reserved word. A
// colon at the end with no name is taken as an unnamed marker.
TEST_F(QvAccess, MarkerShapes) {
    struct {
        const char* Sql;
        const char* Final;
        std::vector<std::string> Names;
    } const cases[] = {
        {"x := 1; y::int; z ?= 2", "x := 1; y::int; z ?= 2", {}},
        {"SELECT :\"my name\", :@v, :1abc, :1 x", "SELECT ?, ?, ?, ? x", {"my name", "@v", "1abc", "1"}},
        {"SELECT ':a' -- :b\n, :c /* :d */", "SELECT ':a' -- :b\n, ? /* :d */", {"c"}},
        {"SELECT ?,?", "SELECT ?,?", {"p0", "p1"}},
        {"UPDATE t SET a = ? WHERE b = ?;", "UPDATE t SET a = ? WHERE b = ?;", {"p0", "p1"}},
        {"UPDATE t SET a = :select", "UPDATE t SET a = ?", {"select"}},
        {"SELECT a:", "SELECT a?", {"p0"}},
        {"SELECT 1", "SELECT 1", {}},
        // Each marker is a parameter of its own, a name used twice included (the request
        // that carries them declares such a name once).
        {"SELECT :a + :A, :b, :a", "SELECT ? + ?, ?, ?", {"a", "A", "b", "a"}},
    };
    for (const auto& c : cases) {
        auto command = NewCommand();
        command->SetSQL(c.Sql);
        EXPECT_EQ(command->SQL(), c.Final) << c.Sql;
        ASSERT_EQ(command->Params().Count(), static_cast<int>(c.Names.size())) << c.Sql;
        for (size_t i = 0; i < c.Names.size(); ++i)
            EXPECT_EQ(command->Params().GetItem(static_cast<int>(i))->GetName(), c.Names[i]) << c.Sql;
    }
}

TEST_F(QvAccess, WithoutParamCheckMarkersTakeTheExistingDescriptorsInOrder) {
    auto command = NewCommand();
    command->SetSQL("SELECT :a, :b");
    TParamDesc* a = command->Params().GetItem(0);
    command->SetProp(propParamCheck, Variant(false));
    command->SetSQL("SELECT :x, :y, :z");
    ASSERT_EQ(command->Params().Count(), 2);
    // With checking off the two descriptors stay as they are and markers take them by position,
    // not by name: :x gets the descriptor of :a. The third marker finds none left, so its ParamRef
    // is null.
    EXPECT_EQ(command->ParamsInfo().GetItem(0)->ParamRef, a);
    EXPECT_EQ(command->ParamsInfo().GetItem(2)->ParamRef, nullptr);
    // Switching the check back on rebuilds the descriptors from the current statement, without
    // another SetSQL.
    command->SetProp(propParamCheck, Variant(true));
    EXPECT_EQ(command->Params().Count(), 3);
    EXPECT_EQ(command->Params().GetItem(2)->GetName(), "z");
}

// What stands at the outer level of a SELECT decides: without FROM it is qtSelectProc, a FROM
// inside a subquery does not count, and INTO before or after FROM gives qtSelectInto. WITH gives
// qtSelect even when a DELETE follows, and a leading parenthesis is skipped.
TEST_F(QvAccess, StatementTypes) {
    struct {
        const char* Sql;
        TParsedSQLType Type;
        bool Dml;
    } const cases[] = {
        {"SELECT a FROM t", qtSelect, false},
        {"SELECT 1", qtSelectProc, false},
        {"SELECT a INTO x FROM t", qtSelectInto, false},
        {"SELECT a FROM t INTO x", qtSelectInto, false},
        {"SELECT (SELECT 1 FROM u)", qtSelectProc, false},
        {"WITH c AS (SELECT 1) DELETE FROM t", qtSelect, false},
        {"INSERT INTO t VALUES (1)", qtInsert, true},
        {"update t set a = 1", qtUpdate, true},
        {"DELETE FROM t", qtDelete, true},
        {"EXEC p", qtUnknown, false},
        // The first word decides, markers or not.
        {"CREATE VIEW v AS SELECT a FROM t WHERE b = :b", qtUnknown, false},
        {"EXEC p :a; SELECT 1", qtUnknown, false},
        {"(SELECT a FROM t WHERE b = :b)", qtSelect, false},
    };
    for (const auto& c : cases) {
        auto command = NewCommand();
        command->SetSQL(c.Sql);
        // This call comes before ParsedSQLType because a statement without markers has no type
        // until IsDMLStatement works it out.
        EXPECT_EQ(command->IsDMLStatement(), c.Dml) << c.Sql;
        EXPECT_EQ(command->ParsedSQLType(), c.Type) << c.Sql;
    }
}

// A dialect with RETURNING clauses and a cursor statement of its own.
class TReturningSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    // With this on, a RETURNING clause changes the type of an INSERT or UPDATE, while a DELETE
    // keeps qtDelete.
    bool HasReturning() const override { return true; }
    bool IsCursorSQLType(int32_t code) const override { return code == lxFetchKeyword; }
    static constexpr int32_t lxFetchKeyword = 115;
};

class TReturningCommand : public TTestCommand {
public:
    TSQLInfoClass GetSQLInfoClass() const override { return &TSQLInfo::New<TReturningSQLInfo>; }
};

TEST_F(QvAccess, DialectHooksRefineTheStatementType) {
    struct {
        const char* Sql;
        TParsedSQLType Type;
    } const cases[] = {
        {"INSERT INTO t VALUES (:a) RETURNING id", qtInsertReturning},
        {"UPDATE t SET a = ? RETURNING a", qtUpdateReturning},
        {"DELETE FROM t WHERE a = :a RETURNING a", qtDelete},
        {"FETCH NEXT FROM c INTO :x", qtCursor},
    };
    for (const auto& c : cases) {
        auto command = TQvCommand::Create<TReturningCommand>();
        command->SetSQL(c.Sql);
        EXPECT_EQ(command->ParsedSQLType(), c.Type) << c.Sql;
    }
    auto unparsed = TQvCommand::Create<TReturningCommand>();
    unparsed->SetSQL("INSERT INTO t VALUES (1) RETURNING id");
    // With no marker in the text, SetSQL leaves the type open. IsDMLStatement then parses it, and
    // an INSERT with RETURNING still counts as DML.
    EXPECT_EQ(unparsed->ParsedSQLType(), qtUnparsed);
    EXPECT_TRUE(unparsed->IsDMLStatement());
    EXPECT_EQ(unparsed->ParsedSQLType(), qtInsertReturning);
}

TEST_F(QvAccess, PrepareAndUnprepareMoveTheCursorState) {
    auto command = NewCommand();
    command->Prepare();
    EXPECT_EQ(command->GetCursorState(), csPrepared);
    command->Unprepare();
    EXPECT_EQ(command->GetCursorState(), csInactive);
}

TEST_F(QvAccess, CommandPropertiesAndTheirOneSidedIds) {
    auto command = NewCommand();
    // This id works in one direction: it can be set, but reading it raises the same internal error
    // as an unknown id.
    EXPECT_TRUE(command->SetProp(propBatchIters, Variant(10)));
    ExpectMessage(
        [&] {
            Variant v;
            command->GetProp(propBatchIters, v);
        },
        "Internal error in TQvCommand.GetProp.\r\nInvalid Prop: 96");
    ExpectMessage([&] { command->SetProp(4, Variant(1)); },
                  "Internal error in TQvCommand.SetProp.\r\nInvalid Prop: 4");
    Variant v;
    command->GetProp(49, v);
    EXPECT_EQ(v.VType(), varInt64);
    EXPECT_EQ(v.AsInteger(), 2);
    ExpectMessage([&] { TQvCommand::Create<TQvCommand>()->GetParserClass(); },
                  "The TQvCommand.GetParserClass function must be overriden");
    EXPECT_THROW(TQvCommand::Create<TQvCommand>()->Execute(), EAbstractError);
}

// A command on its own connection, with a one-parameter INSERT whose array size gives the number
// of parameter rows. Connection is declared before Command and so is destroyed after it, as the
// command refers to it. The callback captures this, so a fixture has to stay where it was built.
struct TBatchFixture {
    std::unique_ptr<TTestConnection> Connection = TQvConnection::Create<TTestConnection>();
    std::unique_ptr<TQvCommand> Command;
    std::vector<bool> AfterCalls;

    explicit TBatchFixture(int32_t arraySize, TCommandClass cls = TQvCommand::ClassOf<TTestCommand>()) {
        Connection->CommandClass = cls;
        Command = cls();
        Command->SetConnection(Connection.get());
        Command->SetSQL("INSERT INTO t VALUES (:a)");
        Command->Params().GetItem(0)->SetArraySize(arraySize);
        Command->AfterExecuteBatch = [this](bool ok) { AfterCalls.push_back(ok); };
    }
};

TEST_F(QvAccess, BatchNeedsEnoughParameterRows) {
    TBatchFixture f(14);
    // Ten iterations from offset 5 need 15 rows, one more than the array has, and nothing may be
    // executed then.
    ExpectMessage([&] { f.Command->ExecuteBatch(10, 5); }, "Invalid batch parameters count");
    EXPECT_TRUE(GLog.Lines.empty());
    f.Command->Params().GetItem(0)->SetArraySize(15);
    f.Command->ExecuteBatch(10, 5);
    EXPECT_EQ(GLog.Lines, std::vector<std::string>{"exec INSERT INTO t VALUES (?) iters=10 offset=5"});
    EXPECT_EQ(f.AfterCalls, std::vector<bool>{true});
    // 1 + 2147483647 does not fit in 32 bits; a sum wrapped to a negative number would pass the
    // row check.
    ExpectMessage([&] { f.Command->ExecuteBatch(1, 2147483647); }, "Invalid batch parameters count");

    auto select = NewCommand();
    select->SetSQL("SELECT 1");
    ExpectMessage([&] { select->ExecuteBatch(1, 0); },
                  "The SQL statement is not allowable for a bulk operation");
}

TEST_F(QvAccess, FailedSplitBatchRollsBackTheTransactionItBegan) {
    TBatchFixture f(10, TQvCommand::ClassOf<TChunkedCommand>());
    GLog.FailExecute = true;
    // Ten rows against a limit of 4 mean a split, and no transaction is active, so ExecuteBatch
    // begins one and rolls it back when Execute fails. The exception still reaches the caller, and
    // AfterExecuteBatch runs with false.
    EXPECT_THROW(f.Command->ExecuteBatch(10, 0), Exception);
    EXPECT_EQ(GLog.Lines, (std::vector<std::string>{
                              "start", "exec INSERT INTO t VALUES (?) iters=10 offset=0", "rollback"}));
    EXPECT_FALSE(f.Connection->GetInternalTransaction()->GetInTransaction());
    EXPECT_EQ(f.AfterCalls, std::vector<bool>{false});

    GLog = TLog();
    f.Command->ExecuteBatch(10, 0);
    EXPECT_EQ(GLog.Lines.back(), "commit");
}

TEST_F(QvAccess, FailedSplitBatchInsideATransactionRollsBackToItsSavepoint) {
    TBatchFixture f(10, TQvCommand::ClassOf<TChunkedCommand>());
    TQvTransaction* transaction = f.Connection->GetInternalTransaction();
    transaction->StartTransaction();
    // Drops the "start" line of the outer transaction, so that the lines counted below belong to
    // the batch.
    GLog = TLog();
    GLog.FailExecute = true;
    EXPECT_THROW(f.Command->ExecuteBatch(10, 0), Exception);
    ASSERT_EQ(GLog.Lines.size(), 3u);
    // The 16 characters after the prefix are checked by length alone. The rollback line then has
    // to use the same name, for which substr(10) skips the word "savepoint" and its blank.
    EXPECT_EQ(GLog.Lines[0].rfind("savepoint SAVEPOINT_BU_", 0), 0u);
    EXPECT_EQ(GLog.Lines[0].size(), std::string("savepoint SAVEPOINT_BU_").size() + 16);
    EXPECT_EQ(GLog.Lines[2], "rollback to " + GLog.Lines[0].substr(10));
    EXPECT_TRUE(transaction->GetInTransaction());
}

TEST_F(QvAccess, TransactionBase) {
    TQvTransaction t;
    auto c = TQvConnection::Create<TTestConnection>();
    EXPECT_TRUE(t.AddConnection(c.get()));
    EXPECT_FALSE(t.AddConnection(c.get()));
    EXPECT_EQ(t.Connections().Count(), 1);
    EXPECT_TRUE(t.RemoveConnection(c.get()));
    EXPECT_FALSE(t.RemoveConnection(c.get()));
    Variant v;
    t.SetProp(propIsolationLevel, Variant(4));
    t.GetProp(propIsolationLevel, v);
    EXPECT_EQ(v.AsInteger(), ilSnapshot);
    t.SetProp(propTransactionOption, Variant(true));
    t.GetProp(propTransactionOption, v);
    EXPECT_TRUE(v.AsBoolean());
    ExpectMessage([&] { t.GetProp(24, v); }, "Internal error in TQvTransaction.GetProp.\r\nInvalid Prop: 24");
    ExpectMessage([&] { t.StartTransaction(); },
                  "The TQvTransaction.StartTransaction procedure must be overriden");
    ExpectMessage([&] { t.Savepoint("s"); }, "Operation is not supported by the database");
    EXPECT_FALSE(t.GetInTransaction());
    ExpectMessage([&] { t.CheckActive(); }, "Can't perform operation on inactive transaction");

    TTestTransaction active;
    active.StartTransaction();
    // AssignState copies the active flag without starting anything, which the base class could not
    // do by itself, as its StartTransaction raises.
    t.AssignState(active);
    EXPECT_TRUE(t.GetInTransaction());
    ExpectMessage([&] { t.CheckInactive(); }, "Can't perform operation on active transaction");
    t.Reset();
    EXPECT_FALSE(t.GetInTransaction());
    // One thread takes the lock twice, so the lock has to be recursive, with an Unlock for each
    // Lock.
    t.Lock();
    t.Lock();
    t.Unlock();
    t.Unlock();
}

TEST_F(QvAccess, ConnectionProperties) {
    auto c = TQvConnection::Create<TTestConnection>();
    ExpectMessage([&] { c->SetProp(999, Variant(1)); },
                  "Internal error in TQvConnection.SetProp.\r\nInvalid Prop: 999");
    EXPECT_TRUE(c->SetProp(propConvertEOL, Variant(true)));
    EXPECT_TRUE(c->ConvertEOL());
    ExpectMessage(
        [&] {
            Variant v;
            c->GetProp(propConvertEOL, v);
        },
        "Internal error in TQvConnection.GetProp.\r\nInvalid Prop: 16");
    EXPECT_TRUE(c->SetProp(propInitialCatalog, Variant("db")));
    Variant v;
    // The qualified name bypasses the override, which would answer 15; the base class reports 0.
    c->TQvConnection::GetProp(propConnectionTimeout, v);
    EXPECT_EQ(v.AsInteger(), 0);
    c->SetProp(propPassword, Variant("s3cret"));
    c->GetProp(propPassword, v);
    EXPECT_EQ(v.AsString(), "s3cret");
    c->SetProp(78, Variant("sshpw"));
    c->SetProp(57, Variant("proxy.local"));
    c->GetProp(57, v);
    EXPECT_EQ(v.AsString(), "proxy.local");
    c->GetProp(propGuidWithBraces, v);
    EXPECT_TRUE(v.AsBoolean());

    auto copy = TQvConnection::Create<TTestConnection>();
    // Assign carries over the password and the SSH and proxy options, but not ConvertEOL, which
    // stays false in the copy.
    copy->Assign(*c);
    EXPECT_EQ(copy->GetPassword(), "s3cret");
    EXPECT_EQ(copy->SSHOptions()->Password(), "sshpw");
    EXPECT_EQ(copy->ProxyOptions()->Hostname(), "proxy.local");
    EXPECT_FALSE(copy->ConvertEOL());
}

TEST_F(QvAccess, InternalCommandCacheKeepsOneIdleCommand) {
    auto c = TQvConnection::Create<TTestConnection>();
    auto first = c->GetInternalCommand();
    auto second = c->GetInternalCommand();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->GetConnection(), c.get());
    TQvCommand* kept = first.get();
    // The first release fills the single slot, so the second command is not kept; both callers'
    // pointers become null either way.
    c->ReleaseInternalCommand(first);
    c->ReleaseInternalCommand(second);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    auto again = c->GetInternalCommand();
    EXPECT_EQ(again.get(), kept);
    // Given back so that ExecSQL below uses this very command. The pointer and the SQL text then
    // show that a failed execution still returns it to the cache.
    c->ReleaseInternalCommand(again);

    GLog.FailExecute = true;
    ExpectMessage([&] { c->ExecSQL("SET x"); }, "execution failed");
    auto cached = c->GetInternalCommand();
    EXPECT_EQ(cached.get(), kept);
    EXPECT_EQ(cached->SQL(), "SET x");
}

TEST_F(QvAccess, ReconnectWithReexecuteRaisesFailOver) {
    auto c = TQvConnection::Create<TTestConnection>();
    // The handler answers through its reference parameters: reconnect asks DoError for a new
    // connection, and reexecute makes it raise EFailOver after a successful one, with the cause
    // set here, so that the caller can repeat its work.
    c->OnError = [](Exception&, bool&, bool& reconnect, bool& reexecute, int32_t, TConnLostCause& cause) {
        reconnect = true;
        reexecute = true;
        cause = clExecute;
    };
    Exception e("lost");
    bool fail = true;
    try {
        c->DoError(e, fail);
        FAIL();
    } catch (const EFailOver& f) {
        EXPECT_EQ(f.ConnLostCause(), clExecute);
        // The message is one zero character and not an empty string, hence the constructor with a
        // count.
        EXPECT_EQ(f.Message(), std::string(1, '\0'));
    }
    // The first attempt disconnected with a time-out of 1 and put 15 back although
    // disconnecting failed.
    EXPECT_EQ(GLog.TimeoutsAtDisconnect, std::vector<int32_t>{1});
    EXPECT_EQ(c->FTimeout, 15);

    // Without reexecute a successful reconnect returns normally, and the handler's change to fail
    // reaches the caller.
    c->OnError = [](Exception&, bool& fail, bool& reconnect, bool&, int32_t, TConnLostCause&) {
        reconnect = true;
        fail = false;
    };
    fail = true;
    c->DoError(e, fail);
    EXPECT_FALSE(fail);
    EXPECT_TRUE(c->Reconnected());
}

TEST_F(QvAccess, AHandlerThatAlwaysReconnectsIsBoundedInAttempts) {
    auto c = TQvConnection::Create<TTestConnection>();
    GLog.ConnectFailures = -1;
    int handlerCalls = 0;
    int gaveUp = 0;
    c->OnError = [&](Exception&, bool&, bool& reconnect, bool&, int32_t attempt, TConnLostCause&) {
        EXPECT_EQ(attempt, handlerCalls);
        ++handlerCalls;
        reconnect = true;
    };
    c->OnReconnectError = [&] { ++gaveUp; };
    Exception e("lost");
    bool fail = true;
    c->DoError(e, fail);
    // Connect fails each time, so the attempt limit is what ends the loop. The disconnect happens
    // once and not per attempt, and OnReconnectError is called once on giving up.
    EXPECT_EQ(GLog.Connects, TQvConnection::DefaultMaxReconnectAttempts);
    EXPECT_EQ(GLog.Disconnects, 1);
    EXPECT_EQ(gaveUp, 1);
    EXPECT_FALSE(c->Reconnected());
    EXPECT_FALSE(c->GetConnected());
}

TEST_F(QvAccess, AHandlerThatAlwaysReconnectsIsBoundedInTime) {
    auto c = TQvConnection::Create<TTestConnection>();
    uint64_t now = 1000;
    c->Clock = [&] { return now; };
    // Set far above what five seconds allow, so that the time limit is what ends the loop.
    c->MaxReconnectAttempts = 1000000;
    c->ReconnectTimeLimitMs = 5000;
    GLog.ConnectFailures = -1;
    c->OnError = [&](Exception&, bool&, bool& reconnect, bool&, int32_t, TConnLostCause&) {
        reconnect = true;
        now += 1000; // each round costs a second
    };
    Exception e("lost");
    bool fail = true;
    c->DoError(e, fail);
    // The clock starts at 1000 and the handler runs before the connect. After four rounds it shows
    // 5000, with 4000 elapsed; the fifth handler call brings it to 6000, which reaches the limit
    // before another Connect.
    EXPECT_EQ(GLog.Connects, 4); // the fifth round finds the five seconds spent
}

TEST_F(QvAccess, WithoutAHandlerDoErrorChangesNothing) {
    auto c = TQvConnection::Create<TTestConnection>();
    Exception e("lost");
    bool fail = true;
    c->DoError(e, fail);
    EXPECT_TRUE(fail);
    EXPECT_EQ(GLog.Connects, 0);
}

class TTestPool : public TQvConnectionPoolBase {
public:
    // Records the pointer without taking ownership; the unique_ptr in the test still owns the
    // connection.
    bool PutConnection(TQvConnection* connection) override {
        Returned = connection;
        return false;
    }
    TQvConnection* Returned = nullptr;
};

TEST_F(QvAccess, ReturnToPoolClearsTheHandlerAndOwner) {
    auto c = TQvConnection::Create<TTestConnection>();
    EXPECT_THROW(c->ReturnToPool(), EAssertionFailed);
    TTestPool pool;
    TObject owner;
    c->SetPool(&pool);
    c->SetOwner(&owner);
    c->OnError = [](Exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) {};
    c->ReturnToPool();
    EXPECT_EQ(pool.Returned, c.get());
    EXPECT_FALSE(static_cast<bool>(c->OnError));
    EXPECT_EQ(c->Owner(), nullptr);
}

TEST_F(QvAccess, ExtractNextItemWalksASemicolonList) {
    const std::string text = " a ; b;c  ";
    // The position counts from 1, and each call moves it past the item and its separator; blanks
    // around an item are cut. The text has 10 characters, so the position ends at 11.
    int32_t pos = 1;
    EXPECT_EQ(ExtractNextItem(text, pos), "a");
    EXPECT_EQ(ExtractNextItem(text, pos), "b");
    EXPECT_EQ(ExtractNextItem(text, pos), "c");
    EXPECT_EQ(pos, static_cast<int32_t>(text.size()) + 1);
}

TEST(CommandOracle, ParsesStatementsFromFile) {
    const char* in = std::getenv("TESSALY_COMMAND_SQL");
    const char* out = std::getenv("TESSALY_COMMAND_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_command_sqlite.py";
    std::ofstream output(out, std::ios::binary);
    for (const std::string& sql : testutil::ReadNulRecords(in)) {
        auto command = NewCommand();
        command->SetSQL(sql);
        // The zero is written as a char, since a "\0" literal would print as an empty string.
        // Statements may hold line breaks, but no zero, as they were read from NUL-terminated
        // records.
        output << command->SQL() << '\0' << command->ParamsInfo().Count() << '\0';
    }
}

} // namespace
} // namespace tessaly
