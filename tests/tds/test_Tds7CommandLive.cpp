// Output parameters, procedure calls, description and transactions through the SQL
// Server connection and its TDS 7 command, against the test server, whose request log
// shows what went on the wire.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "mssql/MSConnection.h"
#include "mssql/SqlCommand.h"
#include "runtime/PythonOracle.h"
#include "tds/Tds7TestUtil.h"
#include "tds/Tds7Transaction.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"

namespace tessaly {
namespace {

using namespace testutil;

std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct TLive {
    TScratchDir Dir;
    std::string Log = Dir.File("requests.jsonl");
    std::unique_ptr<TTdsTestServer> Server;
    std::unique_ptr<TMSSQLConnection> Connection;

    explicit TLive(const char* version, bool mars = false, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--tds-version", version, "--request-log", Log});
        Server = std::make_unique<TTdsTestServer>(std::move(extra));
        Connection = TestServerConnection(Server->Port(), Server->User(), Server->Password());
        Connection->SetProp(propMultipleActiveResultSets, Variant(mars));
        Connection->Connect("");
    }
    TTDSProtocol* Protocol() { return dynamic_cast<TTDSConnector&>(*Connection->GetConnector()).Protocol(); }
    std::unique_ptr<TQvCommand> Command(const std::string& sql) { return LiveCommand(Connection.get(), sql); }
    TTDS7Command& Tds7(TQvCommand* command) { return dynamic_cast<TTDS7Command&>(*command); }
    void Run(const std::string& sql) { Command(sql)->Execute(); }
    // The parameter descriptions asked for the procedure `name`.
    size_t Described(const std::string& name, const std::string& rowset = "sp_procedure_params_100_rowset") {
        size_t count = 0;
        for (const std::string& line : Logged(rowset))
            count += line.find("\"" + name + "\"") != std::string::npos ? 1 : 0;
        return count;
    }
    // The lines of the log that hold `text`.
    std::vector<std::string> Logged(const std::string& text) {
        // The server logs a request once its reply is out: the next reply on the same
        // connection comes after that line.
        Run("SELECT 1");
        std::vector<std::string> found;
        for (const std::string& line : LogLines(Log))
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
};

TEST(TTDS7CommandLive, NullsWithoutTypesGoIntoEveryColumnTypeInOneInsert) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    TLive live("7.4");
    live.Run(
        "CREATE TABLE t_nulls (i int, d decimal(10,2), dt date, s nvarchar(max), b varbinary(max), x xml, "
        "g uniqueidentifier)");
    auto insert = live.Command("INSERT INTO t_nulls VALUES (?, ?, ?, ?, ?, ?, ?)");
    ASSERT_EQ(insert->Params().Count(), 7);
    for (int32_t i = 0; i < 7; ++i) {
        insert->Params().GetItem(i)->SetDataType(dtUnknown);
        insert->Params().GetItem(i)->SetValue(Variant::Null());
    }
    insert->Execute();
    EXPECT_EQ(live.Logged("sp_describe_undeclared_parameters").size(), 1u);
    const std::vector<std::string> calls = live.Logged("INSERT INTO t_nulls");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().find("SSVARIANT"), std::string::npos) << calls.back();
    EXPECT_EQ(calls.back().find("\"error\""), std::string::npos) << calls.back();
    // A statement whose parameter the server cannot type sends it as NVARCHAR(1) NULL.
    auto lone = live.Command("SELECT ?");
    lone->Params().GetItem(0)->SetDataType(dtUnknown);
    lone->Params().GetItem(0)->SetValue(Variant::Null());
    lone->Execute();
    const std::vector<std::string> selects = live.Logged("\"SELECT @p0\"");
    ASSERT_FALSE(selects.empty());
    EXPECT_NE(selects.back().find("@p0 NVARCHAR("), std::string::npos) << selects.back();
}

TEST(TTDS7CommandLive, AStatementPreparedBeforeItsTypesDeclaresThemAtEachExecution) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    TLive live("7.4");
    auto command = live.Command("SELECT ?");
    command->Prepare();
    EXPECT_TRUE(command->GetPrepared());
    command->Params().GetItem(0)->SetDataType(dtInt32);
    command->Params().GetItem(0)->SetValue(Variant(int32_t(5)));
    command->Execute();
    command->Params().GetItem(0)->SetDataType(dtWideString);
    command->Params().GetItem(0)->SetValue(Variant(std::string("x")));
    command->Execute();
    command->Unprepare();
    EXPECT_TRUE(live.Logged("sp_prepare").empty());
    EXPECT_TRUE(live.Logged("sp_unprepare").empty());
    EXPECT_TRUE(live.Logged("SQL_VARIANT").empty());
    const std::vector<std::string> calls = live.Logged("\"SELECT @p0\"");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("@p0 INT"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("@p0 NVARCHAR("), std::string::npos) << calls[1];
}

TEST(TTDS7CommandLive, ProcedureCallsByNameWithDiscoveredParameters) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    TLive live("7.4");
    live.Run("CREATE PROCEDURE p_disc @a int, @b nvarchar(10) OUTPUT AS BEGIN SET @b = N'x' + "
             "CAST(@a AS nvarchar(5)); RETURN -6 END");
    auto command = live.Command("");
    TTDS7Command& tds = live.Tds7(command.get());
    std::string sql;
    tds.CreateProcCall(sql, "p_disc", true);
    EXPECT_EQ(sql, "EXEC :RETURN_VALUE = p_disc :a, :b");
    ASSERT_EQ(command->Params().Count(), 3);
    EXPECT_EQ(command->Params().GetItem(0)->GetParamType(), pdResult);
    EXPECT_EQ(command->Params().GetItem(1)->GetName(), "a");
    EXPECT_EQ(command->Params().GetItem(1)->GetParamType(), pdInput);
    EXPECT_EQ(command->Params().GetItem(2)->GetParamType(), pdInputOutput);
    command->Params().GetItem(1)->SetValue(Variant(int32_t(7)));
    command->SetProp(propStoredProc, Variant(true));
    command->Execute();
    EXPECT_EQ(command->Params().GetItem(0)->GetValue().AsInteger(), -6);
    EXPECT_EQ(command->Params().GetItem(2)->GetValue().AsString(), "x7");

    // A second call of the procedure takes the parameters the session was told, and a
    // prepared call goes out as the call alone: no handle, no describe ahead.
    auto again = live.Command("");
    live.Tds7(again.get()).CreateProcCall(sql, "p_disc", true);
    EXPECT_EQ(sql, "EXEC :RETURN_VALUE = p_disc :a, :b");
    ASSERT_EQ(again->Params().Count(), 3);
    EXPECT_EQ(again->Params().GetItem(2)->GetParamType(), pdInputOutput);
    again->Params().GetItem(1)->SetValue(Variant(int32_t(8)));
    again->Prepare();
    again->Execute();
    again->Unprepare();
    EXPECT_EQ(again->Params().GetItem(2)->GetValue().AsString(), "x8");
    EXPECT_EQ(live.Described("p_disc"), 1u);
    EXPECT_TRUE(live.Logged("sp_prepare").empty());
    EXPECT_TRUE(live.Logged("fmtonly").empty());
    // A statement of the session that changes the procedure makes the next call ask again.
    live.Run("DROP PROCEDURE p_disc");
    live.Run("CREATE PROCEDURE p_disc @a int, @b nvarchar(10) OUTPUT, @c int = 0 AS RETURN @c");
    auto altered = live.Command("");
    live.Tds7(altered.get()).CreateProcCall(sql, "p_disc", true);
    EXPECT_EQ(sql, "EXEC :RETURN_VALUE = p_disc :a, :b, :c");
    EXPECT_EQ(live.Described("p_disc"), 2u);

    // System procedure names fall back to master (asked once when the session is in
    // master); temporary ones are looked up in tempdb.
    live.Run("USE tessaly");
    auto system = live.Command("");
    live.Tds7(system.get()).CreateProcCall(sql, "sp_not_here", true);
    EXPECT_EQ(live.Described("sp_not_here", "[tessaly].[sys].[sp_procedure_params_100_rowset]"), 1u);
    EXPECT_EQ(live.Described("sp_not_here", "[master].[sys].[sp_procedure_params_100_rowset]"), 1u);
    // A name the server describes with no rows is no procedure yet: asked again.
    live.Run("USE master");
    auto missing = live.Command("");
    live.Tds7(missing.get()).CreateProcCall(sql, "sp_not_here", true);
    EXPECT_EQ(live.Described("sp_not_here", "[master].[sys].[sp_procedure_params_100_rowset]"), 2u);
    EXPECT_EQ(live.Described("sp_not_here"), 3u);
    auto temporary = live.Command("");
    live.Tds7(temporary.get()).CreateProcCall(sql, "#p", true);
    EXPECT_EQ(live.Logged("[tempdb].[sys].[sp_procedure_params_100_rowset]").size(), 1u);
}

TEST(TTDS7CommandLive, TheServerDescribesTheResultFromTds74Only) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    for (const char* version : {"7.3B", "7.4"}) {
        TLive live(version);
        live.Run("CREATE TABLE t_desc (i int NOT NULL, s nvarchar(20), t time(7))");
        auto command = live.Command("SELECT i, s, t FROM t_desc");
        TTDS7Command& tds = live.Tds7(command.get());
        // The prepare reply's own column description is kept: nothing more is asked.
        command->Prepare();
        EXPECT_EQ(tds.Context().FieldInfos().size(), 3u) << version;
        EXPECT_TRUE(live.Logged("sp_describe_first_result_set").empty());
        command->Unprepare();
        tds.Context().FieldInfos().clear();
        tds.DescribeResultSet();
        const TTDSFieldInfos& infos = tds.Context().FieldInfos();
        if (std::string(version) == "7.4") {
            EXPECT_EQ(live.Logged("sp_describe_first_result_set").size(), 1u);
            ASSERT_EQ(infos.size(), 3u);
            EXPECT_EQ(infos[0].TdsType, TdsTypes::INT4TYPE);
            EXPECT_EQ(infos[1].Name, "s");
            EXPECT_EQ(infos[1].TdsType, TdsTypes::NVARCHARTYPE);
            EXPECT_EQ(infos[2].Scale, 7);
            // A statement the server will not describe is left to its execution.
            auto missing = live.Command("SELECT x FROM t_missing");
            live.Tds7(missing.get()).DescribeResultSet();
            EXPECT_TRUE(live.Tds7(missing.get()).Context().FieldInfos().empty());
            EXPECT_EQ(live.Logged("sp_describe_first_result_set").size(), 2u);
        } else {
            EXPECT_TRUE(infos.empty());
            EXPECT_TRUE(live.Logged("sp_describe_first_result_set").empty());
        }
    }
}

TEST(TTDS7CommandLive, AResultDescriptionPastTheCommandTimeoutIsCancelledAndTheConnectionGoesOn) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    // The description had no time-out: it waited as long as the server took (for good,
    // for one that never answered).
    for (const bool mars : {false, true}) {
        TLive live("7.4", mars, {"--delay", "described_late=1.6"});
        auto command = live.Command("SELECT 1 AS described_late");
        command->SetProp(propCommandTimeout, Variant(int32_t(1)));
        const auto start = std::chrono::steady_clock::now();
        try {
            live.Tds7(command.get()).DescribeResultSet();
            ADD_FAILURE() << "no time-out" << (mars ? " with MARS" : "");
        } catch (const ETDSError& e) {
            EXPECT_STREQ(e.what(), "The statement was cancelled: the command timed out after 1 seconds");
            EXPECT_EQ(e.TDS_error_code, ETIMEDOUT);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2600));
        // The late answer went with the cancel: the next request reads its own.
        EXPECT_EQ(live.Connection->SessionTranCount(5), 0);
    }
}

TEST(TTDS7CommandLive, TransactionsThroughTheConnection) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    for (const char* version : {"7.1", "7.4"}) {
        TLive live(version);
        live.Run("CREATE TABLE t_tr (a int)");
        TTDS7Transaction transaction;
        transaction.AddConnection(live.Connection.get());
        transaction.StartTransaction();
        live.Run("INSERT INTO t_tr VALUES (1)");
        transaction.Savepoint("sp1");
        live.Run("INSERT INTO t_tr VALUES (2)");
        transaction.RollbackToSavepoint("sp1");
        transaction.Commit();
        EXPECT_FALSE(transaction.GetInTransaction());
        if (std::string(version) == "7.1") {
            EXPECT_EQ(live.Logged("\"BEGIN TRANSACTION\"").size(), 1u);
            EXPECT_EQ(live.Logged("\"SAVE TRANSACTION sp1\"").size(), 1u);
            EXPECT_EQ(live.Logged("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION sp1").size(), 1u);
            EXPECT_EQ(live.Logged("WHILE @@TRANCOUNT > 0 COMMIT TRANSACTION").size(), 1u);
        } else {
            EXPECT_EQ(live.Logged("\"tm\"").size(), 4u);
        }
        EXPECT_TRUE(live.Logged("\"error\"").empty()) << version;
    }
}

TEST(TTDS7CommandLive, ACommitEndsEveryLevelTheSessionsOwnSqlNestedInTheTransaction) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    // A BEGIN TRANSACTION of the session's own SQL inside the transaction adds a level
    // that a commit ended alone: the rest stayed open, and every later statement with it.
    for (const char* version : {"7.1", "7.4"}) {
        TLive live(version);
        live.Run("CREATE TABLE t_nest (a int)");
        TTDS7Transaction transaction;
        transaction.AddConnection(live.Connection.get());
        transaction.StartTransaction();
        live.Run("BEGIN TRANSACTION; INSERT INTO t_nest VALUES (1)");
        // commit() with the next transaction begun: that one is the only level left.
        transaction.Restart(taCommit);
        EXPECT_TRUE(transaction.GetInTransaction()) << version;
        live.Run("IF @@TRANCOUNT <> 1 RAISERROR('levels after the restart', 16, 1)");
        live.Run("BEGIN TRANSACTION; BEGIN TRANSACTION; INSERT INTO t_nest VALUES (2)");
        transaction.Commit();
        EXPECT_FALSE(transaction.GetInTransaction()) << version;
        EXPECT_FALSE(transaction.SessionInTransaction()) << version;
        live.Run("IF @@TRANCOUNT <> 0 RAISERROR('levels after the commit', 16, 1)");
        // One the session's own SQL began beside this one is committed as well.
        live.Run("BEGIN TRANSACTION; INSERT INTO t_nest VALUES (3)");
        EXPECT_TRUE(transaction.SessionInTransaction()) << version;
        transaction.Commit();
        live.Run("IF @@TRANCOUNT <> 0 RAISERROR('levels of its own', 16, 1)");
        live.Run("IF (SELECT COUNT(*) FROM t_nest) <> 3 RAISERROR('rows', 16, 1)");
        EXPECT_TRUE(live.Logged("\"error\"").empty()) << version;
    }
}

TEST(TTDS7CommandLive, ACommitOrRollbackBeginsTheNextTransactionInItsOwnRequest) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    for (const char* version : {"7.1", "7.4"}) {
        TLive live(version);
        live.Run("CREATE TABLE t_rs (a int)");
        TTDS7Transaction transaction;
        transaction.AddConnection(live.Connection.get());
        transaction.StartTransaction();
        live.Run("INSERT INTO t_rs VALUES (1)");
        transaction.Restart(taCommit);
        EXPECT_TRUE(transaction.GetInTransaction()) << version;
        live.Run("INSERT INTO t_rs VALUES (2)");
        transaction.Restart(taRollback);
        EXPECT_TRUE(transaction.GetInTransaction()) << version;
        live.Run("INSERT INTO t_rs VALUES (3)");
        transaction.Commit();
        EXPECT_FALSE(transaction.GetInTransaction());
        live.Run(
            "IF (SELECT COUNT(*) FROM t_rs WHERE a <> 2) <> 2 OR EXISTS (SELECT 1 FROM t_rs WHERE a = 2) "
            "RAISERROR('rows', 16, 1)");
        if (std::string(version) == "7.4") {
            // Four requests: the begin of each later transaction went with the end of
            // every level of the one before, in one batch; every INSERT went in the
            // transaction the server had open. The first, on a session not yet shown to
            // announce both kinds of statement end, makes the other kind on no level.
            EXPECT_EQ(live.Logged("\"tm\"").size(), 2u);
            EXPECT_EQ(live.Logged("@@TRANCOUNT > 0 COMMIT TRANSACTION;\\rIF @@TRANCOUNT = 0 BEGIN BEGIN "
                                  "TRANSACTION;\\rROLLBACK TRANSACTION END;\\rBEGIN TRANSACTION")
                          .size(),
                      1u);
            EXPECT_EQ(live.Logged("@@TRANCOUNT > 0 ROLLBACK TRANSACTION;\\rBEGIN TRANSACTION").size(), 1u);
            for (const std::string& line : live.Logged("INSERT INTO t_rs"))
                EXPECT_EQ(line.find("\"descriptor\": 0,"), std::string::npos) << line;
        }
        // A transaction the server ends by itself, and says so, is over on this side too.
        transaction.StartTransaction();
        EXPECT_TRUE(transaction.GetInTransaction()) << version;
        live.Run("COMMIT TRANSACTION");
        EXPECT_FALSE(transaction.GetInTransaction()) << version;
        EXPECT_TRUE(live.Logged("\"error\"").empty()) << version;
    }
}

TEST(TTDS7CommandLive, AnArrayExecutionWhoseCallTimeRanOutWithItsLastSetRollsItsOwnTransactionBack) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    // The call's time ran out just as its sets' request was answered: the commit of the
    // execution's own transaction is not sent. That transaction stayed open, and every
    // later "autocommitted" statement ran inside it, neither committed nor rolled back.
    const std::pair<const char*, bool> cases[] = {{"7.1", false}, {"7.4", false}, {"7.4", true}};
    for (const auto& [version, mars] : cases) {
        const std::string shown = std::string(version) + (mars ? " MARS" : "");
        TLive live(version, mars);
        live.Run("CREATE TABLE t_spent (a int)");
        TQvTransaction* transaction = live.Connection->GetInternalTransaction();
        transaction->SetProp(propCommandTimeout, Variant(int32_t(30)));
        auto insert = live.Command("INSERT INTO t_spent VALUES (1)");
        TQvCommand::TBatchUnit unit;
        insert->BeginBatchUnit(unit, true, true);
        ASSERT_TRUE(unit.Began) << shown;
        insert->Execute();
        live.Protocol()->SetCallBudget(0);
        EXPECT_THROW(insert->EndBatchUnit(unit, true), ETDSCallTimeSpent) << shown;
        live.Protocol()->SetCallBudget(-1);
        EXPECT_FALSE(transaction->SessionInTransaction()) << shown;
        EXPECT_NO_THROW(live.Run("IF @@TRANCOUNT <> 0 RAISERROR('a level left open', 16, 1)")) << shown;
        EXPECT_NO_THROW(live.Run("IF EXISTS (SELECT 1 FROM t_spent) RAISERROR('the set stayed', 16, 1)"))
            << shown;
    }
}

} // namespace
} // namespace tessaly
