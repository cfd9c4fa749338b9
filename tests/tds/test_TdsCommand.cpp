// The TDS 7 command: its type tables, the parameter references it gives the request
// writers, its properties, and, against the test server (whose request log shows
// what went on the wire), the choice of request, prepared handles and their deferred
// release, busy connections, array execution, cancel and the command time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "dataset/QvProps.h"
#include "mssql/MSConnection.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace TdsTypes;

// ---- type tables

TEST(TdsCommand, TypeMappingByVersion) {
    // One data type and the TDS type it must map to in three version ranges: below 7.2, from 7.2
    // up to but not including 7.3, and from 7.3 on. A 0 means that no TDS type is given for that
    // range; dtSQLTimeStampOffset, for example, has none below 7.2. UserType does not depend on
    // the version.
    struct TCase {
        uint16_t DataType;
        uint8_t Below72, At72, From73;
        uint32_t UserType;
    };
    const TCase cases[] = {
        {dtUnknown, NULLTYPE, NULLTYPE, NULLTYPE, 0},
        {dtString, BIGVARCHRTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0},
        {dtWideString, NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},
        {dtFixedString, 0, 0, 0, 0},
        {dtInt8, INTNTYPE, INTNTYPE, INTNTYPE, 5},
        {dtInt64, INTNTYPE, INTNTYPE, INTNTYPE, 42},
        {dtUInt16, INTNTYPE, INTNTYPE, INTNTYPE, 44},
        {dtUInt64, INTNTYPE, INTNTYPE, INTNTYPE, 46},
        {dtSingle, FLTNTYPE, FLTNTYPE, FLTNTYPE, 23},
        {dtCurrency, MONEYNTYPE, MONEYNTYPE, MONEYNTYPE, 11},
        {dtDecimalBCD, NUMERICNTYPE, NUMERICNTYPE, NUMERICNTYPE, 26},
        {dtDate, DATETIMNTYPE, DATETIMNTYPE, DATENTYPE, 37},
        {dtTime, DATETIMNTYPE, DATETIMNTYPE, TIMENTYPE, 38},
        {dtDateTime, DATETIMNTYPE, DATETIMNTYPE, DATETIMNTYPE, 12},
        {dtSQLTimeStamp, DATETIMNTYPE, DATETIME2NTYPE, DATETIME2NTYPE, 0},
        {dtSQLTimeStampOffset, 0, DATETIMEOFFSETNTYPE, DATETIMEOFFSETNTYPE, 0},
        {dtBoolean, BITNTYPE, BITNTYPE, BITNTYPE, 16},
        {dtFixedBinaryByRef, 0, 0, 0, 0},
        {dtBlob, IMAGETYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},
        {dtMemo, TEXTTYPE, BIGVARCHRTYPE, BIGVARCHRTYPE, 0},
        {dtWideMemo, NTEXTTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},
        {dtVariant, NVARCHARTYPE, SSVARIANTTYPE, SSVARIANTTYPE, 0},
        {37, BIGVARBINTYPE, BIGVARBINTYPE, BIGVARBINTYPE, 0},
        {dtTable, TABLETYPE, TABLETYPE, TABLETYPE, 0},
        {dtGuid, GUIDTYPE, GUIDTYPE, GUIDTYPE, 0},
        {dtXml, NVARCHARTYPE, NVARCHARTYPE, NVARCHARTYPE, 0},
        {41 + 1, 0, 0, 0, 0},
    };
    // Five versions check three columns, so that both sides of the 7.3 boundary are covered:
    // 0x730A0002 must still give the 7.2 answer, and Tds73A the first of the new ones.
    for (const TCase& c : cases) {
        EXPECT_EQ(DataTypeToTdsType(c.DataType, TdsVersions::Tds71), c.Below72) << c.DataType;
        EXPECT_EQ(DataTypeToTdsType(c.DataType, TdsVersions::Tds72), c.At72) << c.DataType;
        EXPECT_EQ(DataTypeToTdsType(c.DataType, 0x730A0002), c.At72) << c.DataType; // just below 7.3
        EXPECT_EQ(DataTypeToTdsType(c.DataType, TdsVersions::Tds73A), c.From73) << c.DataType;
        EXPECT_EQ(DataTypeToTdsType(c.DataType, TdsVersions::Tds74), c.From73) << c.DataType;
        EXPECT_EQ(DataTypeToUserType(c.DataType), c.UserType) << c.DataType;
    }
    // The way back is not the inverse of the table above. Several integer types go out as
    // INTNTYPE, but INTNTYPE alone comes back as dtInt64, the widest; dtTime goes out as TIMENTYPE
    // from 7.3 on but comes back as dtSQLTimeStamp. Codes that are no TDS type give dtUnknown
    // instead of an error.
    const std::pair<uint8_t, uint16_t> back[] = {
        {NULLTYPE, dtUnknown},
        {BIGCHARTYPE, dtString},
        {NCHARTYPE, dtWideString},
        {INT2TYPE, dtInt16},
        {INT4TYPE, dtInt32},
        {INTNTYPE, dtInt64},
        {INT1TYPE, dtUInt8},
        {FLT4TYPE, dtSingle},
        {FLTNTYPE, dtDouble},
        {MONEY4TYPE, dtCurrency},
        {DECIMALNTYPE, dtDecimalBCD},
        {DATENTYPE, dtDate},
        {TIMENTYPE, dtSQLTimeStamp},
        {DATETIM4TYPE, dtSQLTimeStamp},
        {DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset},
        {BITTYPE, dtBoolean},
        {BIGBINARYTYPE, dtFixedBinary},
        {VARBINARYTYPE, dtVarBinary},
        {UDTTYPE, dtBlob},
        {TEXTTYPE, dtMemo},
        {NTEXTTYPE, dtWideMemo},
        {SSVARIANTTYPE, dtVariant},
        {TABLETYPE, dtTable},
        {GUIDTYPE, dtGuid},
        {XMLTYPE, dtXml},
        {0x00, dtUnknown},
        {0xFF, dtUnknown},
    };
    for (const auto& [tdsType, dataType] : back)
        EXPECT_EQ(TdsTypeToDataType(tdsType), dataType) << int(tdsType);
}

// ---- commands without a server

std::unique_ptr<TMSSQLConnection> NewConnection(int32_t port = 1433, const std::string& user = "",
                                                const std::string& password = "") {
    // The connection comes back closed. Tests that never open it can therefore use the default
    // port with no server listening there.
    return TestServerConnection(port, user, password);
}

// The cast is to a reference, so a command of another class throws std::bad_cast here rather than
// giving a null pointer that fails later.
TTDS7Command& AsTds7(TQvCommand* command) {
    return dynamic_cast<TTDS7Command&>(*command);
}

// The connection is set before the text, and nothing is sent yet. The time-out is in seconds; 30
// is only a starting value, which a test may lower before it executes.
std::unique_ptr<TQvCommand> NewCommand(TQvConnection* connection, const std::string& sql) {
    std::unique_ptr<TQvCommand> command = connection->GetCommandClass()();
    command->SetConnection(connection);
    command->SetProp(propCommandTimeout, Variant(int32_t(30)));
    command->SetSQL(sql);
    return command;
}

TEST(TdsCommand, RegisteredWithTheConnection) {
    auto connection = NewConnection();
    // GetCommandClass returns a factory, hence the second pair of parentheses, which makes the
    // command.
    std::unique_ptr<TQvCommand> command = connection->GetCommandClass()();
    EXPECT_NE(dynamic_cast<TTDS7Command*>(command.get()), nullptr);
    EXPECT_NE(dynamic_cast<TTDS7ParamDesc*>(command->GetParamDescClass()().get()), nullptr);
}

// Four rows of three markers give 12 references onto only three parameters. The index within a row
// picks the parameter and the row number, added to the batch offset, picks the array item. For i =
// 7 that is parameter 1, named b, and item 8 + 7 / 3 = 10.
TEST(TdsCommand, BatchReferencesRepeatTheOwnersMarkers) {
    auto connection = NewConnection();
    auto owner = NewCommand(connection.get(), "INSERT INTO t VALUES (:a, :b, :c)");
    ASSERT_EQ(owner->Params().Count(), 3);
    // The batch command has no parameters set here; it takes their names and order from the owner,
    // which therefore has to stay alive while the batch command is in use.
    owner->CreateBatchCommand();
    TQvCommand* batch = owner->GetBatchCommand();
    batch->SetSQL("INSERT INTO t VALUES (?, ?, ?),(?, ?, ?),(?, ?, ?),(?, ?, ?)");
    batch->SetProp(propBatchIters, Variant(int32_t(4)));
    batch->SetProp(propBatchOffset, Variant(int32_t(8)));
    TTDS7Command& tds = AsTds7(batch);
    tds.InitContext();
    const TTDSParamRefs& refs = tds.Context().ParamRefs();
    ASSERT_EQ(refs.size(), 12u);
    for (size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(refs[i].Idx, int32_t(i % 3)) << i;
        EXPECT_EQ(refs[i].ItemIdx, int32_t(8 + i / 3)) << i;
        EXPECT_EQ(refs[i].Name, std::string(1, char('a' + i % 3))) << i;
    }
}

TEST(TdsCommand, ParameterTypesInTheReferences) {
    auto connection = NewConnection();
    auto command = NewCommand(connection.get(), "SELECT :d, :s, :o");
    TTDS7Command& tds = AsTds7(command.get());
    command->Params().GetItem(0)->SetDataType(dtDate);
    auto* described = dynamic_cast<TTDS7ParamDesc*>(command->Params().GetItem(1));
    ASSERT_NE(described, nullptr);
    described->SetDataType(dtString);
    // Once a parameter is marked as described, the described type wins over the one set by the
    // caller: dtString is ignored and dtDateTime is sent. The user type 22 given here also
    // replaces the 12 that the type table holds for dtDateTime.
    described->TypeDescribed = true;
    described->DescribedDataType = dtDateTime;
    described->DateTimeUserType = 22;
    command->Params().GetItem(2)->SetDataType(dtSQLTimeStampOffset);
    tds.InitContext(); // no protocol: TDS 7.4
    const TTDSParamRefs& refs = tds.Context().ParamRefs();
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].TdsType, DATENTYPE);
    EXPECT_EQ(refs[0].UserType, 37u);
    EXPECT_EQ(refs[1].TdsType, DATETIMNTYPE); // by the described type: smalldatetime
    EXPECT_EQ(refs[1].UserType, 22u);
    EXPECT_EQ(refs[2].TdsType, DATETIMEOFFSETNTYPE);
}

TEST(TdsCommand, Properties) {
    auto connection = NewConnection();
    auto command = NewCommand(connection.get(), "SELECT 1");
    TTDS7Command& tds = AsTds7(command.get());
    Variant value;
    ASSERT_TRUE(command->GetProp(propNoServerCursor, value));
    EXPECT_FALSE(value.AsBoolean());
    // A property the command does not support raises an error that names it, so a caller cannot
    // set it and believe it took effect.
    try {
        command->SetProp(propOutputStream, Variant(true));
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Property OutputStream is not implemented");
    }
    ASSERT_TRUE(command->SetProp(propNotification, Variant(true)));
    command->SetProp(propNotificationMessage, Variant(std::string("m1")));
    command->SetProp(propNotificationTimeout, Variant(int32_t(60)));
    // The notification properties stay set throughout, yet no request is made while NoServerCursor
    // is on. InitContext works the context out afresh from the current properties, so it has to be
    // called again after each change to see the effect.
    tds.NoServerCursor = true;
    tds.InitContext();
    EXPECT_FALSE(tds.Context7().NotificationRequest);
    tds.NoServerCursor = false;
    tds.InitContext();
    EXPECT_TRUE(tds.Context7().NotificationRequest);
    EXPECT_EQ(tds.Context7().NotifyId, "m1");
    // With no service named the deployment text is still built and ends after the equals sign;
    // naming one only appends it.
    EXPECT_EQ(tds.Context7().SSBDeployment, "service=");
    EXPECT_EQ(tds.Context7().NotifyTimeout, 60);
    command->SetProp(propNotificationService, Variant(std::string("svc")));
    tds.InitContext();
    EXPECT_EQ(tds.Context7().SSBDeployment, "service=svc");
}

TEST(TdsCommand, ExecuteWithoutAnOpenConnectionSaysSo) {
    auto connection = NewConnection();
    auto command = NewCommand(connection.get(), "SELECT 1");
    try {
        command->Execute();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SCommandNotConnected);
    }
    // The failure happens before anything is executed, so the command must not be left in an
    // executed state.
    EXPECT_EQ(command->GetCursorState(), csInactive);
}

// ---- against the test server

// One line of the server's request log (JSON): the text after "key": up to the next
// separator, quotes removed.
std::string LogField(const std::string& line, const std::string& key) {
    // The tag includes the colon and one space, so it matches only a log written in that form. In
    // {"proc": "sp_execute", "handle": 7} the key handle gives 7, read up to the closing brace,
    // and proc gives the text between its quotes. A key that is missing gives an empty string,
    // which matches no procedure name.
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    if (at == std::string::npos)
        return "";
    size_t start = at + tag.size();
    if (line[start] == '"') {
        const size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end - start - 1);
    }
    size_t end = line.find_first_of(",}", start);
    return line.substr(start, end - start);
}

// Runs commands against one server for the whole suite and checks both sides: the state of the
// command and its protocol here, and the requests the server wrote to its log. Each test opens a
// session of its own, so temporary tables last for one test only. The log file is shared by all
// tests, and FirstLine marks where the current test's entries begin.
class TdsCommandLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The random number in the file name keeps two runs on one machine from writing to the
        // same log.
        std::random_device rd;
        LogPath = (std::filesystem::temp_directory_path() / ("tessaly-cmd-" + std::to_string(rd()) + ".log"))
                      .string();
        Server = std::make_unique<TTdsTestServer>(std::vector<std::string>{"--request-log", LogPath});
    }
    static void TearDownTestSuite() {
        // The server is stopped first, so it is no longer using the log when the file is removed.
        Server.reset();
        std::filesystem::remove(LogPath);
    }

    void SetUp() override {
        ASSERT_GT(Server->Port(), 0);
        Connection = NewConnection(Server->Port(), Server->User(), Server->Password());
        // Opens the connector directly instead of calling Connect on the connection, whose session
        // statements have a test of their own further down.
        Connection->CreateConnector();
        Connection->Connector()->Connect();
        // Taken after the login, so that only entries added from here on count for this test.
        FirstLine = LogLines().size();
    }

    // The cast is not checked at run time; it relies on the connection having created a TDS
    // connector. The protocol is reached through it again at each call, so a test never keeps an
    // old pointer.
    TTDSProtocol* Protocol() { return static_cast<TTDSConnector*>(Connection->Connector())->Protocol(); }

    static std::vector<std::string> LogLines() {
        std::ifstream in(LogPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The entries since the test began once `count` of them match (bounded wait: the
    // server writes a line after its reply has gone out).
    std::vector<std::string> WaitForLog(const std::function<bool(const std::string&)>& match, size_t count) {
        std::vector<std::string> found;
        // Generous: on a loaded machine the server may write its line late; a line that
        // never comes costs the whole wait only when the test fails anyway.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            // Each round reads the file again from its beginning, so matches from the round before
            // would otherwise be counted twice.
            found.clear();
            const std::vector<std::string> lines = LogLines();
            for (size_t j = FirstLine; j < lines.size(); ++j)
                if (match(lines[j]))
                    found.push_back(lines[j]);
            if (found.size() >= count || std::chrono::steady_clock::now() >= giveUp)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }
    // Compares the whole name, so sp_execute does not match an entry for sp_executesql.
    static std::function<bool(const std::string&)> Proc(const std::string& name) {
        return [name](const std::string& l) { return LogField(l, "proc") == name; };
    }
    // The text may stand anywhere in the line, but only plain batches count. A statement sent
    // through a procedure call does not match, even when it holds the same text.
    static std::function<bool(const std::string&)> Batch(const std::string& text) {
        return [text](const std::string& l) {
            return LogField(l, "kind") == "batch" && l.find(text) != std::string::npos;
        };
    }

    std::unique_ptr<TQvCommand> Command(const std::string& sql) { return NewCommand(Connection.get(), sql); }
    // The command is a temporary and is gone when the statement ends. What it created on the
    // server, such as a temporary table, stays with the session.
    void Run(const std::string& sql) { Command(sql)->Execute(); }
    // The first column of the first row of a query, as text.
    std::string Scalar(const std::string& sql) {
        auto command = Command(sql);
        TTDSCommand& tds = AsTds7(command.get());
        // Marking the command as owned by a record set keeps Execute from reading the rows away,
        // so they can be fetched here. In return this method has to drain the reply itself.
        tds.SetOwnedByRecordSet(true);
        command->Execute();
        TTDSCellValues cells(tds.Context().FieldInfos().size());
        std::string text;
        // No row, or a null in the first column, leaves the text empty, which differs from the "0"
        // of a real zero.
        if (tds.Context().FetchRow(cells, false) && !cells.empty() && !cells[0].IsNull) {
            const TBytes& b = cells[0].Data;
            int64_t v = 0;
            // Integers arrive with the lowest byte first, so the bytes are taken from the last to
            // the first: E8 03 00 00 gives 3 * 256 + 232 = 1000. The sign is not extended, so this
            // suits results that are not negative.
            for (size_t i = b.size(); i-- > 0;)
                v = v << 8 | b[i];
            text = std::to_string(v);
        }
        // Without this the rest of the reply would stay on the connection and the next command
        // would find it busy.
        Drain(tds);
        return text;
    }
    // Reads the rest of a kept reply, as the record set does when it closes.
    static void Drain(TTDSCommand& command) {
        // The reply is read to its end while the command still has its results; only then is it
        // made inactive and the results cleared.
        command.DrainReply();
        command.SetCursorState(csInactive);
        command.ClearResults();
    }

    static std::unique_ptr<TTdsTestServer> Server;
    static std::string LogPath;
    std::unique_ptr<TMSSQLConnection> Connection;
    size_t FirstLine = 0;
};

std::unique_ptr<TTdsTestServer> TdsCommandLive::Server;
std::string TdsCommandLive::LogPath;

// The SQL Server connection's own session statements and USE run through the
// registered command and record set once it logs in.
TEST_F(TdsCommandLive, ConnectionLogsInAndRunsItsSessionBatch) {
    // The statements sent at login run through the registered record set class, so without one
    // there is nothing to test.
    if (MSConnectionClasses().RecordSet == nullptr)
        GTEST_SKIP() << "no record set class is registered";
    // An earlier session of this process may have learnt the edition already.
    TMSSQLConnection::ForgetServerEditions();
    auto connection = NewConnection(Server->Port(), Server->User(), Server->Password());
    connection->Connect("");
    ASSERT_TRUE(connection->GetConnected());
    // Table #e exists only in this session, so both statements have to reach the server on the
    // same connection.
    connection->ExecSQL("CREATE TABLE #e (a INT); INSERT INTO #e VALUES (7)");
    connection->SetDatabase("tempdb");
    EXPECT_EQ(WaitForLog(Batch("SERVERPROPERTY('EDITION')"), 1).size(), 1u);
    EXPECT_FALSE(connection->ServerEdition().empty());
    EXPECT_EQ(WaitForLog(Batch("INSERT INTO #e VALUES (7)"), 1).size(), 1u);
    EXPECT_EQ(WaitForLog(Batch("USE [tempdb]"), 1).size(), 1u);
    connection->Disconnect();
}

TEST_F(TdsCommandLive, BatchWithoutParametersSpExecuteSqlWithThem) {
    Run("CREATE TABLE #b (a INT, s NVARCHAR(20))");
    auto insert = Command("INSERT INTO #b VALUES (:a, :s)");
    insert->Params().GetItem(0)->SetDataType(dtInt32);
    insert->Params().GetItem(0)->SetValue(Variant(int32_t(41)));
    insert->Params().GetItem(1)->SetDataType(dtWideString);
    insert->Params().GetItem(1)->SetValue(Variant(std::string("x")));
    insert->Execute();
    // The count comes from the parameterised insert itself; the sum further down then shows that
    // the value arrived too.
    EXPECT_EQ(AsTds7(insert.get()).GetRowsAffected(), 1);
    insert->Params().GetItem(0)->SetValue(Variant(int32_t(42)));
    insert->Execute();
    EXPECT_EQ(Scalar("SELECT SUM(a) FROM #b"), "83");

    EXPECT_EQ(WaitForLog(Batch("CREATE TABLE #b"), 1).size(), 1u);
    // The command is not prepared, so each of the two executions sends the full statement again.
    // The log must also show :a and :s rewritten as @a and @s.
    const auto rpcs = WaitForLog(Proc("sp_executesql"), 2);
    ASSERT_EQ(rpcs.size(), 2u);
    EXPECT_NE(rpcs[0].find("INSERT INTO #b VALUES (@a, @s)"), std::string::npos) << rpcs[0];
    EXPECT_NE(rpcs[0].find("\"value\": 41"), std::string::npos) << rpcs[0];
    // By now both procedure calls have been seen in the log, so one look is enough to tell that
    // the insert did not go out as a plain batch as well.
    EXPECT_EQ(WaitForLog(Batch("INSERT INTO #b"), 0).size(), 0u);
}

// Seven statements are prepared but only the last is executed, so the handle 7 in the log can come
// only from the right command. It also differs from the values 1 to 6, which would point to a
// mix-up with another command.
TEST_F(TdsCommandLive, PrepareExecuteUnprepareByHandle) {
    Run("CREATE TABLE #p (a INT)");
    std::vector<std::unique_ptr<TQvCommand>> commands;
    for (int i = 1; i <= 7; ++i) {
        commands.push_back(Command("INSERT INTO #p VALUES (:a)"));
        TQvCommand& command = *commands.back();
        command.Params().GetItem(0)->SetDataType(dtInt32);
        command.Params().GetItem(0)->SetValue(Variant(int32_t(i)));
        command.Prepare();
        ASSERT_TRUE(command.GetPrepared());
        // Expects the server to number handles from 1 within a session. That holds because SetUp
        // opens a new session for each test.
        EXPECT_EQ(AsTds7(&command).StatementHandle(), i);
    }
    TQvCommand& seventh = *commands.back();
    seventh.Execute();
    seventh.Params().GetItem(0)->SetValue(Variant(int32_t(70)));
    seventh.Execute();
    // A prepared command goes back to the prepared state after it runs, not to inactive, so it can
    // be executed again without another sp_prepare.
    EXPECT_EQ(seventh.GetCursorState(), csPrepared);
    seventh.Unprepare();
    EXPECT_FALSE(seventh.GetPrepared());
    // Only the seventh command ran, once with 7 and once with 70.
    EXPECT_EQ(Scalar("SELECT SUM(a) FROM #p"), "77");

    const auto executes = WaitForLog(Proc("sp_execute"), 2);
    ASSERT_EQ(executes.size(), 2u);
    for (const std::string& line : executes)
        EXPECT_EQ(LogField(line, "handle"), "7") << line;
    // The other six commands are still held by the vector and stay prepared, so exactly one
    // release may appear here.
    const auto unprepares = WaitForLog(Proc("sp_unprepare"), 1);
    ASSERT_EQ(unprepares.size(), 1u);
    EXPECT_EQ(LogField(unprepares[0], "handle"), "7");
    EXPECT_EQ(WaitForLog(Proc("sp_prepare"), 7).size(), 7u);
}

TEST_F(TdsCommandLive, BusyConnectionDefersTheReleaseOfAHandle) {
    // The pending reply is left unread (no background reading with several
    // connections allowed), so the connection stays busy until it is drained.
    Connection->SetProp(propMultipleConnections, Variant(true));
    Run("CREATE TABLE #d (a INT)");
    // Sixteen rows joined with themselves twice give 16 * 16 * 16 = 4096 rows, enough for a reply
    // of more than one packet. A smaller one could arrive whole and leave the connection free.
    Run("INSERT INTO #d VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10),(11),(12),(13),(14),(15),(16)");
    auto prepared = Command("SELECT a FROM #d WHERE a = :a");
    prepared->Params().GetItem(0)->SetDataType(dtInt32);
    prepared->Params().GetItem(0)->SetValue(Variant(int32_t(3)));
    // Prepared while the connection is still free, because the point is to release the handle
    // later, when it is busy.
    prepared->Prepare();
    const int32_t handle = AsTds7(prepared.get()).StatementHandle();
    ASSERT_GT(handle, 0);

    auto open = Command("SELECT x.a, y.a, z.a FROM #d x, #d y, #d z");
    TTDSCommand& reader = AsTds7(open.get());
    reader.SetOwnedByRecordSet(true);
    open->Execute();
    ASSERT_EQ(open->GetCursorState(), csExecuted);
    // Everything below depends on an unread reply, so the test stops here if there is none.
    ASSERT_FALSE(Protocol()->IsReady()) << "the reply fits in one packet";

    // Its own open result: the connection is busy.
    try {
        open->Prepare();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Connection is busy with results for another command");
    }
    // Without several connections and a reply nobody is reading: "Object was open."
    Connection->SetProp(propMultipleConnections, Variant(false));
    // The two refusals differ: a command with its own open result is told that the connection is
    // busy, while another command, with several connections switched off, gets the message about
    // an open object.
    try {
        Run("SELECT 1");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SObjectWasOpen);
    }

    prepared->Unprepare();
    EXPECT_FALSE(prepared->GetPrepared());
    // The release cannot be sent in the middle of a reply. Unprepare succeeds all the same and the
    // protocol keeps the handle for later.
    EXPECT_TRUE(Protocol()->HasDeferredUnprepares());
    Drain(reader);
    // The next request after the drain takes the waiting release with it. The log must show the
    // long query, then sp_unprepare, then this statement; any other order means the release was
    // sent too early or too late.
    Run("SELECT 2 AS after_drain");
    EXPECT_FALSE(Protocol()->HasDeferredUnprepares());

    const auto entries = WaitForLog(
        [](const std::string& l) {
            return LogField(l, "proc") == "sp_unprepare" || l.find("after_drain") != std::string::npos ||
                   l.find("FROM #d x, #d y") != std::string::npos;
        },
        3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].find("FROM #d x"), std::string::npos);
    EXPECT_EQ(LogField(entries[1], "proc"), "sp_unprepare");
    EXPECT_EQ(LogField(entries[1], "handle"), std::to_string(handle));
    EXPECT_NE(entries[2].find("after_drain"), std::string::npos);
}

// With several connections allowed, a command on a busy connection runs on a second
// one and gives it back; inside a transaction that is refused.
TEST_F(TdsCommandLive, MultipleConnectionsBorrowASecondConnection) {
    if (MSConnectionClasses().RecordSet == nullptr)
        GTEST_SKIP() << "no record set class is registered";
    auto connection = NewConnection(Server->Port(), Server->User(), Server->Password());
    connection->SetProp(propMultipleConnections, Variant(true));
    connection->Connect("");
    // Written with VALUES lists instead of a temporary table, so it needs no earlier statement. It
    // again gives 4096 rows, so the reply stays partly unread.
    auto open =
        NewCommand(connection.get(), "SELECT x.a FROM (VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10),"
                                     "(11),(12),(13),(14),(15),(16)) x(a), (VALUES (1),(2),(3),(4),(5),(6),"
                                     "(7),(8),(9),(10),(11),(12),(13),(14),(15),(16)) y(a), (VALUES (1),(2),"
                                     "(3),(4),(5),(6),(7),(8),(9),(10),(11),(12),(13),(14),(15),(16)) z(a)");
    TTDSCommand& reader = AsTds7(open.get());
    reader.SetOwnedByRecordSet(true);
    open->Execute();
    auto* connector = static_cast<TTDSConnector*>(connection->Connector());
    ASSERT_FALSE(connector->Protocol()->IsReady()) << "the reply fits in one packet";

    auto other = NewCommand(connection.get(), "SELECT 11 AS on_the_second");
    other->Execute();
    // The second connection is borrowed only for the execution. Afterwards the command is back on
    // the connection it was given, and BaseConnection is null again because there is nothing left
    // to restore.
    EXPECT_EQ(other->GetConnection(), connection.get());
    EXPECT_EQ(AsTds7(other.get()).BaseConnection(), nullptr);
    EXPECT_TRUE(connector->HasSpareConnection()) << "kept while the first one is busy";
    const auto lines = WaitForLog(Batch("on_the_second"), 1);
    ASSERT_EQ(lines.size(), 1u);
    const auto first = WaitForLog(Batch("SELECT x.a FROM (VALUES"), 1);
    ASSERT_EQ(first.size(), 1u);
    // Different session numbers in the log prove that the second command really used another login
    // and did not slip in behind the unread reply.
    EXPECT_NE(LogField(lines[0], "spid"), LogField(first[0], "spid"));

    // The open reply is read to its end before the connection closes, so the reader does not keep
    // results of a session that is gone.
    Drain(reader);
    connection->Disconnect();
}

TEST_F(TdsCommandLive, ArrayInsertGoesAsOneSpExecuteSqlPerRowIn250RowRequests) {
    Run("CREATE TABLE #arr (a INT, b NVARCHAR(20), c FLOAT, d BIGINT)");
    constexpr int32_t rows = 5000;
    auto insert = Command("INSERT INTO #arr VALUES (:a, :b, :c, :d)");
    const uint16_t types[] = {dtInt32, dtWideString, dtDouble, dtInt64};
    for (int32_t p = 0; p < 4; ++p) {
        TParamDesc* param = insert->Params().GetItem(p);
        param->SetDataType(types[p]);
        // The array size is set before the items, which are then filled in one by one by their
        // index from 0.
        param->SetArraySize(rows);
        for (int32_t i = 0; i < rows; ++i) {
            switch (p) {
            case 0:
                param->SetItemValue(i, Variant(i));
                break;
            case 1:
                param->SetItemValue(i, Variant("r" + std::to_string(i)));
                break;
            case 2:
                param->SetItemValue(i, Variant(i * 0.5));
                break;
            default:
                // The cast comes before the multiplication: 4999 * 1000000000 does not fit in 32
                // bits, and the check on d below needs the exact 4999000000000.
                param->SetItemValue(i, Variant(int64_t(i) * 1000000000));
                break;
            }
        }
    }
    // 2,100 parameters a request, each call's statement and declarations among them:
    // 350 calls of 6, evened to 250.
    EXPECT_EQ(AsTds7(insert.get()).GetBatchIters(rows), 250);
    insert->CreateBatchCommand();
    // Runs the whole array from item 0. The method splits it into requests itself, so 5000 rows at
    // 250 a request take 20 requests.
    insert->InternalExecuteBatch(rows, 0);
    EXPECT_EQ(AsTds7(insert.get()).GetRowsAffected(), rows);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM #arr"), "5000");
    // The sum of 0 to 4999 is 12497500. The product before the division, 24995000, still fits in
    // 32 bits.
    EXPECT_EQ(Scalar("SELECT SUM(a) FROM #arr"), std::to_string(rows * (rows - 1) / 2));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM #arr WHERE b = 'r4999' AND d = 4999000000000"), "1");

    const auto rpcs = WaitForLog(Proc("sp_executesql"), rows);
    // Checked as fatal because the loop below would prove nothing over an empty list.
    ASSERT_EQ(rpcs.size(), size_t(rows));
    for (const std::string& line : rpcs) {
        // The statement as written, the declarations and one row's 4 values.
        size_t params = 0;
        // Each parameter of a call has one "ordinal" key in the log, so counting the keys counts
        // the parameters: two for the statement and its declarations, four for the row's values.
        for (size_t at = line.find("\"ordinal\""); at != std::string::npos;
             at = line.find("\"ordinal\"", at + 1))
            ++params;
        EXPECT_EQ(params, 2u + 4u);
        EXPECT_NE(line.find("INSERT INTO #arr VALUES (@a, @b, @c, @d)"), std::string::npos) << line;
    }
    // Array execution must not prepare the statement, not even once for the whole array.
    EXPECT_EQ(WaitForLog(Proc("sp_prepare"), 0).size(), 0u);
}

TEST_F(TdsCommandLive, CancelFromAnotherThreadIsAcknowledged) {
    auto command = Command("WAITFOR DELAY '00:00:30'");
    TTDSCommand& tds = AsTds7(command.get());
    // Written by the worker thread and read by this one. The exception has to be caught on the
    // worker, because one that left the thread function would end the process.
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        try {
            command->Execute();
        } catch (...) {
            failed = true;
        }
    });
    // The request is on the wire once the protocol waits for its reply (bounded well
    // inside the server's delay).
    const auto giveUp = start + std::chrono::seconds(10);
    // Both conditions are needed: the command counts as executing and the protocol is waiting for
    // a reply. A break sent before that could find nothing to cancel, and the test would sit
    // through the full delay.
    while ((Protocol()->IsReady() || !tds.Executing()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tds.BreakExec();
    worker.join();
    // A cancel is not an error: Execute returns normally on the worker. This differs from a
    // time-out, which throws.
    EXPECT_FALSE(failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(tds.Context().AttentionSent()) << "the acknowledgement was not read";
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(WaitForLog([](const std::string& l) { return LogField(l, "kind") == "attention"; }, 1).size(),
              1u);
    // If any part of the cancelled reply were left unread, this query would take it for its own
    // answer.
    EXPECT_EQ(Scalar("SELECT 5"), "5");
}

TEST_F(TdsCommandLive, EveryWaitIsBoundedByTheCommandTimeout) {
    auto command = Command("WAITFOR DELAY '00:00:20'");
    command->SetProp(propCommandTimeout, Variant(int32_t(1)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(command->Execute(), Exception);
    // Not before the time-out; and long before the server's delay ends, however slow the
    // machine (the bound only catches a wait that ignores the time-out).
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The waits count whole milliseconds of the monotonic clock: a deadline
    // taken part-way through one ends up to a millisecond before a second has passed.
    EXPECT_GE(elapsed, std::chrono::milliseconds(999));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // After a time-out the command is inactive, as if it had never run, so it can be executed
    // again.
    EXPECT_EQ(command->GetCursorState(), csInactive);
    // The statement was cancelled, its end read: the connection takes the next one.
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(WaitForLog([](const std::string& l) { return LogField(l, "kind") == "attention"; }, 1).size(),
              1u);
    EXPECT_EQ(Scalar("SELECT 6"), "6");
}

// ---- non-blocking execution: the reply is read on the command's worker

std::unique_ptr<TQvCommand> NonBlocking(std::unique_ptr<TQvCommand> command) {
    // Takes the command over and hands it back, so the call can wrap the one that creates it. The
    // property has to be set before Execute to have an effect.
    command->SetProp(propNonBlocking, Variant(true));
    return command;
}

TEST_F(TdsCommandLive, NonBlockingExecutionReturnsAtOnceAndEndsOnItsWorker) {
    // This is an ordinary table and not a temporary one, because the second session has to see it.
    Run("CREATE TABLE nb_rows (a int); INSERT INTO nb_rows VALUES (1), (2), (3)");
    // Another session's transaction, once it has worked on a table, holds every other
    // session's statement back until it commits: the reply cannot come before this test
    // lets it, so what is seen while the command runs does not depend on the speed of
    // the machine.
    auto holder = NewConnection(Server->Port(), Server->User(), Server->Password());
    holder->CreateConnector();
    holder->Connector()->Connect();
    // No row has a value below 0, so nothing is changed, but the transaction has now worked on the
    // table and holds the other sessions back.
    NewCommand(holder.get(), "BEGIN TRANSACTION; UPDATE nb_rows SET a = a WHERE a < 0")->Execute();
    auto command = NonBlocking(Command("UPDATE nb_rows SET a = a + 1"));
    TTDSCommand& tds = AsTds7(command.get());
    std::vector<bool> outcomes;
    std::thread::id endedOn;
    // The callback runs on the worker, and the vector has no lock. This thread reads it only while
    // the server holds the reply back or after a wait has ended the run.
    command->AfterExecuteBatch = [&](bool success) {
        outcomes.push_back(success);
        endedOn = std::this_thread::get_id();
    };
    // A blocking Execute would wait here for a reply the server holds back.
    command->Execute();
    EXPECT_TRUE(tds.Executing());
    // While the worker waits the connection serves no one else.
    EXPECT_FALSE(Protocol()->IsReady());
    // A wait that runs out returns false and leaves the execution going; it neither cancels it nor
    // throws.
    EXPECT_FALSE(tds.WaitForExecution(50));
    EXPECT_TRUE(outcomes.empty());
    // Sent on the session that holds the transaction. Only this lets the update finish, so it has
    // to come before the long wait.
    NewCommand(holder.get(), "COMMIT")->Execute();
    EXPECT_TRUE(tds.WaitForExecution(10000));
    EXPECT_FALSE(tds.Executing());
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    EXPECT_NE(endedOn, std::this_thread::get_id()) << "the reply was read on the calling thread";
    EXPECT_EQ(tds.GetRowsAffected(), 3);
    EXPECT_TRUE(tds.Executed());
    // An update returns no rows, so nothing stays open and the command goes straight back to
    // inactive.
    EXPECT_EQ(command->GetCursorState(), csInactive);
    EXPECT_TRUE(Protocol()->IsReady());
    // The rows 1, 2 and 3 sum to 6. Each run adds 1 to all three, giving 9 now and 12 after the
    // second run.
    EXPECT_EQ(Scalar("SELECT SUM(a) FROM nb_rows"), "9");
    // A second run on the same command starts a new worker.
    command->Execute();
    EXPECT_TRUE(tds.WaitForExecution(10000));
    EXPECT_EQ(Scalar("SELECT SUM(a) FROM nb_rows"), "12");
}

TEST_F(TdsCommandLive, NonBlockingErrorIsRaisedWhenTheExecutionIsWaitedFor) {
    // The short delay puts the error after the return of Execute, so it has to be kept until
    // someone waits for the execution.
    auto command = NonBlocking(Command("WAITFOR DELAY '00:00:00.100'; SELECT 1/0"));
    TTDSCommand& tds = AsTds7(command.get());
    std::vector<bool> outcomes;
    command->AfterExecuteBatch = [&](bool success) { outcomes.push_back(success); };
    EXPECT_NO_THROW(command->Execute());
    try {
        // The error is caught on the worker and raised again on the thread that waits, with its
        // server error number intact.
        tds.WaitForExecution(10000);
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.ErrorCode(), 8134);
        EXPECT_NE(e.Message().find("Divide by zero"), std::string::npos) << e.Message();
    }
    // The callback still runs once for a failed execution and reports false.
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    // Raised once; the connection goes on.
    EXPECT_TRUE(tds.WaitForExecution(0));
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(Scalar("SELECT 8"), "8");
}

TEST_F(TdsCommandLive, NonBlockingBreakCancelsAtTheServerAndReadsTheAcknowledgement) {
    auto command = NonBlocking(Command("WAITFOR DELAY '00:00:30'"));
    TTDSCommand& tds = AsTds7(command.get());
    const auto start = std::chrono::steady_clock::now();
    command->Execute();
    ASSERT_TRUE(tds.Executing());
    // The short wait gives the worker time to send the request and shows that the server is still
    // holding the reply.
    EXPECT_FALSE(tds.WaitForExecution(50));
    // In non-blocking mode the break also waits for the worker to end. The checks below run
    // directly after it, with no wait between, and expect no worker and a free connection.
    tds.BreakExec();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(tds.Executing());
    EXPECT_EQ(tds.ExecThread(), nullptr);
    EXPECT_FALSE(tds.Context().AttentionSent()) << "the acknowledgement was not read";
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(WaitForLog([](const std::string& l) { return LogField(l, "kind") == "attention"; }, 1).size(),
              1u);
    EXPECT_EQ(Scalar("SELECT 9"), "9");
}

TEST_F(TdsCommandLive, FreeingARunningNonBlockingCommandCancelsIt) {
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block ends the command's life while its worker is still waiting. Destroying it
        // has to cancel the statement and read the acknowledgement first, or the connection would
        // still be busy in the checks after the block.
        auto command = NonBlocking(Command("WAITFOR DELAY '00:00:30'"));
        command->Execute();
        ASSERT_TRUE(AsTds7(command.get()).Executing());
    }
    // Well under the 30 seconds of the delay, so a destructor that simply waited for the statement
    // to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(Scalar("SELECT 10"), "10");
}

} // namespace
} // namespace tessaly
