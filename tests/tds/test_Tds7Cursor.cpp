// Server cursors against the TDS test server. The cursor procedures of the TDS 7
// command: what each puts on the wire (the server's request log names every parameter
// with its status and value), what the command takes back from the reply, and that the
// command's own parameter list is as before after every operation. The TDS 7 record
// set on static, keyset and dynamic cursors: the fetch sequence of each, deleted rows
// passed over, rows changed through the cursor and seen from another connection, and
// the cursor closed with the record set.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "dataset/MemDataRaw.h"
#include "mssql/MSConnection.h"
#include "tds/Tds7TestUtil.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsRecordSet.h"

namespace tessaly {
namespace {

using namespace testutil;

// The random number keeps the logs of tests that run at the same time apart. Only a name is made
// here, no file.
std::string TempPath() {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() / ("tessaly-cursor-" + std::to_string(rd()) + ".jsonl"))
        .string();
}

// The parameters of a logged RPC in order: "<name>|<status>|<value>".
std::vector<std::string> LoggedParams(const std::string& line) {
    // An unnamed input parameter with the value 33 comes out as "|0|33", a by-reference one as
    // "|1|77", and one with a name as "@name|0|THREE". A line without a parameter list gives an
    // empty vector, since the loop never starts.
    std::vector<std::string> params;
    size_t at = line.find("\"params\": [");
    while (at != std::string::npos) {
        const size_t start = line.find("{\"ordinal\"", at);
        if (start == std::string::npos)
            break;
        // An entry ends at its first closing brace, so this reader relies on logged values that
        // hold none.
        const size_t end = line.find('}', start);
        const std::string item = line.substr(start, end - start + 1);
        // A key the entry lacks gives an empty string, the same as a key whose value is "".
        auto field = [&](const std::string& key) {
            const std::string tag = "\"" + key + "\": ";
            const size_t p = item.find(tag);
            if (p == std::string::npos)
                return std::string();
            size_t from = p + tag.size();
            // A quoted value is taken without its quotes. Any other value, such as a number, runs
            // to the next comma or closing brace.
            if (item[from] == '"')
                return item.substr(from + 1, item.find('"', from + 1) - from - 1);
            return item.substr(from, item.find_first_of(",}", from) - from);
        };
        params.push_back(field("name") + "|" + field("status") + "|" + field("value"));
        // The search goes on from this entry's closing brace, so each pass finds a later entry and
        // the loop ends.
        at = end;
    }
    return params;
}

// A log line that names no procedure gives "", which matches none of the cursor procedures and so
// drops out of the filters below.
std::string ProcOf(const std::string& line) {
    const std::string tag = "\"proc\": \"";
    const size_t at = line.find(tag);
    return at == std::string::npos
               ? ""
               : line.substr(at + tag.size(), line.find('"', at + tag.size()) - at - tag.size());
}

// Each test calls Start itself, because the server's options differ from test to test. Tests then
// act through commands or record sets and compare the cursor procedures in the request log by
// position, so an extra or missing call shows up as a shifted index.
class Tds7Cursor : public ::testing::Test {
protected:
    // The log path has to be among the options before the server starts, and the connection has to
    // stand before Run, which uses it. The two statements that fill the table are no cursor
    // procedures, so they do not count in CursorCalls.
    void Start(std::vector<std::string> extra = {}) {
        LogPath = TempPath();
        extra.insert(extra.end(), {"--request-log", LogPath});
        Server = std::make_unique<TTdsTestServer>(extra);
        ASSERT_GT(Server->Port(), 0);
        Connection = Connect();
        Run("CREATE TABLE ct (id INT PRIMARY KEY, name NVARCHAR(20))");
        Run("INSERT INTO ct VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')");
    }
    std::unique_ptr<TMSSQLConnection> Connect() { return LiveConnection(*Server, ""); }
    // The connection goes before the server it talks to, and the log is removed last. A second
    // call does no harm: the pointers are already empty and removing a file that is gone only
    // returns false. The test that loops over protocol versions depends on this.
    void TearDown() override {
        Connection.reset();
        Server.reset();
        if (!LogPath.empty())
            std::filesystem::remove(LogPath);
    }

    // Without a connection the command runs on the fixture's own. A test passes another one to act
    // as a second session.
    std::unique_ptr<TQvCommand> Command(const std::string& sql, TMSSQLConnection* connection = nullptr) {
        if (connection == nullptr)
            connection = Connection.get();
        std::unique_ptr<TQvCommand> command = connection->GetCommandClass()();
        command->SetConnection(connection);
        command->SetProp(propCommandTimeout, Variant(int32_t(30)));
        command->SetSQL(sql);
        return command;
    }
    static TTDS7Command& Tds7(TQvCommand& command) { return dynamic_cast<TTDS7Command&>(command); }
    void Run(const std::string& sql) { Command(sql)->Execute(); }
    // The rows of a query, one line each, values as text.
    std::string Query(const std::string& sql, TMSSQLConnection* connection = nullptr) {
        auto command = Command(sql, connection);
        TTDS7Command& tds = Tds7(*command);
        // Set before the execution, as in OpenCursor: the rows are read afterwards by Rows from
        // the command's context.
        tds.SetOwnedByRecordSet(true);
        command->Execute();
        return Rows(tds);
    }
    // Reads the reply to its end, over all its results, one line a row with nothing between two
    // results. Tests also call it just to empty the reply of a fetch before they send the next
    // request.
    static std::string Rows(TTDS7Command& command) {
        TTDS7CommandContext& context = command.Context7();
        std::string out;
        // The bound counts rows and result changes together, so a reply that never completes ends
        // in a failed comparison, not in a hang. A query of 1000 rows or more would be cut short.
        for (int guard = 0; guard < 1000; ++guard) {
            // Sized anew at each pass, because the next result may have another number of columns.
            TTDSCellValues cells(context.FieldInfos().size());
            if (context.FetchRow(cells, false)) {
                for (size_t i = 0; i < cells.size(); ++i)
                    out += (i ? " " : "") + CellText(context, context.FieldInfos()[i], cells[i]);
                out += "\n";
                continue;
            }
            // Both conditions are needed: a complete response may still have data in the stream
            // that belongs to a further result.
            if (context.ResponseComplete() && !context.ReadStream().HasData())
                break;
            context.NextResult();
        }
        return out;
    }
    // The RPCs of the cursor procedures logged so far (bounded wait for `count`).
    std::vector<std::string> CursorCalls(size_t count) {
        // The log is written by another process, so it is read again from the start every 10 ms,
        // about three seconds at most. A count of 0 takes what is there after one reading. When
        // the time runs out the shorter list is returned, which is why callers check its size
        // before they index it.
        std::vector<std::string> calls;
        for (int i = 0; i < 300; ++i) {
            calls.clear();
            std::ifstream in(LogPath);
            // The prefix test takes in sp_cursor itself as well as sp_cursoropen, sp_cursoroption,
            // sp_cursorfetch and sp_cursorclose.
            for (std::string line; std::getline(in, line);)
                if (ProcOf(line).rfind("sp_cursor", 0) == 0)
                    calls.push_back(line);
            if (calls.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return calls;
    }
    // A cursor of the type over the table, opened by an execution.
    std::unique_ptr<TQvCommand> OpenCursor(TMSCursorType type,
                                           const std::string& sql = "SELECT id, name FROM ct") {
        // The type has to be set before the execution, which opens the cursor. Afterwards the same
        // field holds the type the server granted, which may be another one.
        auto command = Command(sql);
        Tds7(*command).CursorType = type;
        Tds7(*command).SetOwnedByRecordSet(true);
        command->Execute();
        return command;
    }

    // A record set over a server cursor of the type: one row a fetch.
    std::unique_ptr<TTDS7RecordSet> CursorSet(TMSCursorType type,
                                              const std::string& sql = "SELECT id, name FROM ct",
                                              TMSSQLConnection* connection = nullptr) {
        // The set is returned unopened, so a test can still change properties or count the calls
        // logged before it opens.
        auto rs = TData::Create<TTDS7RecordSet>();
        rs->SetConnection(connection != nullptr ? connection : Connection.get());
        rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(30)));
        rs->SetProp(propCursorType, Variant(int32_t(type)));
        rs->SetSQL(sql);
        return rs;
    }
    // The visible values of the current record ("" at either end).
    static std::string Current(TTDS7RecordSet& rs) {
        if (rs.GetCurrentItem() == nullptr)
            return "";
        const void* record = TBlockManager::GetRecordPtr(rs.GetCurrentItem());
        std::string out;
        for (int i = 0; i < rs.Fields().Count(); ++i) {
            TFieldDesc* field = rs.Fields()[i];
            // The row status shows below TDS 7.2, where no column is hidden.
            if (field->Hidden() || field->Name() == "ROWSTAT")
                continue;
            Variant value;
            rs.GetFieldAsVariant(field, record, value);
            out += (out.empty() ? "" : " ") + (value.IsNull() ? std::string("null") : value.AsString());
        }
        return out;
    }
    // Posts the current record with a new name, the other columns as they were.
    static void RenameCurrent(TTDS7RecordSet& rs, const std::u16string& name) {
        // The buffer starts as a copy of the current record, so only the name differs when it is
        // posted. That difference is what decides which columns the update sends.
        void* record = nullptr;
        rs.AllocRecBuf(record);
        rs.GetRecord(record);
        rs.PutFieldAsVariant(rs.FieldByName("name"), record, Variant(name));
        rs.PostRecord(record);
        TData::FreeRecBuf(record);
    }
    // The fetches logged since `from` calls of the cursor procedures: "<type>@<row>".
    std::vector<std::string> Fetches(size_t from, size_t count) {
        // Both arguments count calls of all cursor procedures, not fetches: `from` is the index to
        // start at and `count` the total to wait for. Opens, options and closes in that range are
        // passed over.
        std::vector<std::string> fetches;
        const std::vector<std::string> log = CursorCalls(count);
        for (size_t i = from; i < log.size(); ++i) {
            if (ProcOf(log[i]) != "sp_cursorfetch")
                continue;
            const std::vector<std::string> params = LoggedParams(log[i]);
            if (params.size() < 3)
                continue;
            // Takes the text after the last bar, so "|0|16" gives "16". Parameter 0 is the cursor
            // handle, 1 the fetch type and 2 the row number.
            auto value = [](const std::string& p) { return p.substr(p.rfind('|') + 1); };
            fetches.push_back(value(params[1]) + "@" + value(params[2]));
        }
        return fetches;
    }

    // Empty until Start has run, which TearDown checks before it removes the file.
    std::string LogPath;
    std::unique_ptr<TTdsTestServer> Server;
    // Declared after the server, so it is also destroyed before it if TearDown did not get to
    // reset both.
    std::unique_ptr<TMSSQLConnection> Connection;
};

// The log shows option values in decimal, the comments beside the cases give the same numbers in
// hex. A base table cursor is asked for with the options of a dynamic one and is reported as
// dynamic after the open.
TEST_F(Tds7Cursor, EachTypeOpensWithItsOptionsAndFollowsWhatTheServerGranted) {
    Start();
    struct {
        TMSCursorType Asked;
        const char* ScrollOpt;
        const char* CcOpt;
        TMSCursorType Granted;
    } cases[] = {
        {ctStatic, "557064", "98305", ctStatic},      // 0x88008, 0x18001
        {ctKeyset, "98305", "311300", ctKeyset},      // 0x18001, 0x4C004
        {ctDynamic, "229378", "294916", ctDynamic},   // 0x38002, 0x48004
        {ctBaseTable, "229378", "294916", ctDynamic}, // as dynamic
    };
    // Index of this round's open in the log. Each round adds three calls: the open, the option and
    // the close.
    size_t calls = 0;
    for (const auto& c : cases) {
        auto command = OpenCursor(c.Asked);
        TTDS7Command& tds = Tds7(*command);
        EXPECT_TRUE(tds.CursorOpen);
        EXPECT_GT(tds.CursorHandle, 0);
        EXPECT_EQ(tds.CursorType, c.Granted);
        // The procedure's own parameters are in the list only for the duration of the call.
        EXPECT_EQ(command->Params().Count(), 0);
        const std::vector<std::string> log = CursorCalls(calls + 2);
        ASSERT_EQ(log.size(), calls + 2);
        EXPECT_EQ(ProcOf(log[calls]), "sp_cursoropen");
        const std::vector<std::string> open = LoggedParams(log[calls]);
        ASSERT_EQ(open.size(), 5u) << log[calls];
        // Status 0 is an input parameter and 1 one passed by reference. The handle, both options
        // and the row count go by reference, because the server writes back what it granted.
        EXPECT_EQ(open[1], "|0|SELECT id, name FROM ct");
        EXPECT_EQ(open[2], std::string("|1|") + c.ScrollOpt);
        EXPECT_EQ(open[3], std::string("|1|") + c.CcOpt);
        // Only the missing name and the status are compared for the handle and the row count, not
        // the values sent.
        EXPECT_EQ(open[0].substr(0, 3), "|1|");
        EXPECT_EQ(open[4].substr(0, 3), "|1|");
        // Text and image columns come back as data, not as text pointers.
        EXPECT_EQ(ProcOf(log[calls + 1]), "sp_cursoroption");
        EXPECT_EQ(LoggedParams(log[calls + 1]),
                  (std::vector<std::string>{"|0|" + std::to_string(tds.CursorHandle), "|0|3", "|0|0"}));
        tds.CloseCursor();
        EXPECT_FALSE(tds.CursorOpen);
        // The close is not looked at here, but the next round's wait for calls + 2 includes it:
        // after the first round that is 3 + 2 = 5 lines.
        calls += 3;
    }
}

TEST_F(Tds7Cursor, AStaticCursorTheServerMakesKeysetIsReportedAsKeyset) {
    Start({"--static-as-keyset"});
    auto command = OpenCursor(ctStatic);
    EXPECT_EQ(Tds7(*command).CursorType, ctKeyset);
    // The four rows of the table, known from the open without a fetch.
    EXPECT_EQ(Tds7(*command).GetRowsAffected(), 4);
}

TEST_F(Tds7Cursor, InformationFetchIsInOutOtherFetchesLeaveTheCallersValues) {
    Start();
    auto command = OpenCursor(ctKeyset);
    TTDS7Command& tds = Tds7(*command);
    // Marks that no real position or count here would give: they must appear in the log as sent
    // and be overwritten by the reply.
    int32_t rowNum = 77;
    int32_t nRows = 88;
    EXPECT_EQ(tds.FetchCursor(0x100, rowNum, nRows), 0);
    EXPECT_EQ(rowNum, 0) << "before the first row";
    EXPECT_EQ(nRows, 4);
    rowNum = 2;
    nRows = 1;
    EXPECT_EQ(tds.FetchCursor(0x10, rowNum, nRows), 0);
    // Text cells print as the hex of their bytes: 74 77 6f is "two". The last column is the row
    // status.
    EXPECT_EQ(Rows(tds), "2 74776f 1\n") << "id, name and ROWSTAT 1";
    // These two must come back as they are: this fetch sends its parameters as input only, and
    // only the information fetch writes to the caller's variables.
    rowNum = 5;
    nRows = 6;
    EXPECT_EQ(tds.FetchCursor(0x80, rowNum, nRows), 0);
    EXPECT_EQ(rowNum, 5);
    EXPECT_EQ(nRows, 6);
    // The reply has to be read off before the next request can use the connection.
    Rows(tds);
    EXPECT_EQ(tds.FetchCursor(0x100, rowNum, nRows), 0);
    // The fetch with 0x80 left the cursor on row 2, where the absolute fetch had put it.
    EXPECT_EQ(rowNum, 2);
    EXPECT_EQ(command->Params().Count(), 0);
    // Six calls: open, option and four fetches. The first information fetch is therefore at index
    // 2 and the absolute fetch at 3.
    const std::vector<std::string> log = CursorCalls(6);
    ASSERT_EQ(log.size(), 6u);
    const std::string handle = std::to_string(tds.CursorHandle);
    EXPECT_EQ(LoggedParams(log[2]), (std::vector<std::string>{"|0|" + handle, "|0|256", "|1|77", "|1|88"}));
    EXPECT_EQ(LoggedParams(log[3]), (std::vector<std::string>{"|0|" + handle, "|0|16", "|0|2", "|0|1"}));
}

TEST_F(Tds7Cursor, RowsChangeThroughTheCursorWithTheNamedColumns) {
    Start();
    auto command = OpenCursor(ctKeyset);
    TTDS7Command& tds = Tds7(*command);
    // The changes below act on the fetch buffer, not on the whole set. With one row a fetch, row 3
    // of the cursor is row 1 of the buffer, and that 1 is what the update sends.
    int32_t rowNum = 3;
    int32_t nRows = 1;
    tds.FetchCursor(0x10, rowNum, nRows);
    Rows(tds);
    // The record set puts the changed columns in front and the procedure's fixed
    // parameters go before them.
    command->Params().Clear();
    tds.InsertParam(0, "name", pdInput, dtWideString, Variant(std::u16string(u"THREE")));
    tds.UpdateCursorRow("ct");
    // The caller's column stays in the list and the fixed parameters put before it are gone again.
    EXPECT_EQ(command->Params().Count(), 1);
    command->Params().Clear();
    tds.RefreshCursorRow();
    Rows(tds);
    command->Params().Clear();
    tds.InsertParam(0, "id", pdInput, dtInt32, Variant(int32_t(5)));
    tds.InsertParam(1, "name", pdInput, dtWideString, Variant(std::u16string(u"five")));
    tds.InsertCursorRow("ct");
    command->Params().Clear();
    // Moves the buffer to the first row, so the delete below takes id 1 and not the updated row.
    rowNum = 1;
    tds.FetchCursor(0x10, rowNum, nRows);
    Rows(tds);
    tds.DeleteCursorRow();
    EXPECT_EQ(command->Params().Count(), 0);
    tds.CloseCursor();
    // Id 1 is deleted, 5448524545 is "THREE" and 66697665 is "five".
    EXPECT_EQ(Query("SELECT id, name FROM ct ORDER BY id"),
              "2 74776f\n3 5448524545\n4 666f7572\n5 66697665\n");

    // In order: open, option, fetch, update, refresh, insert, fetch, delete, close.
    const std::vector<std::string> log = CursorCalls(9);
    ASSERT_EQ(log.size(), 9u);
    const std::string handle = std::to_string(tds.CursorHandle);
    // The second parameter is the operation of sp_cursor: 1 updates, 2 deletes, 4 inserts and 8
    // refreshes. All but the insert add 32 to set the position in the buffer, hence 33, 34 and 40.
    // The insert has no buffer row and sends 0.
    EXPECT_EQ(LoggedParams(log[3]),
              (std::vector<std::string>{"|0|" + handle, "|0|33", "|0|1", "|0|ct", "@name|0|THREE"}));
    EXPECT_EQ(LoggedParams(log[4]), (std::vector<std::string>{"|0|" + handle, "|0|40", "|0|1"}));
    EXPECT_EQ(LoggedParams(log[5]),
              (std::vector<std::string>{"|0|" + handle, "|0|4", "|0|0", "|0|ct", "@id|0|5", "@name|0|five"}));
    EXPECT_EQ(LoggedParams(log[7]), (std::vector<std::string>{"|0|" + handle, "|0|34", "|0|1"}));
}

TEST_F(Tds7Cursor, AFailedRequestLeavesTheParameterListAndTheOpenFlag) {
    Start({"--cursor-status-1"});
    auto command = OpenCursor(ctKeyset);
    TTDS7Command& tds = Tds7(*command);
    // Stands for a parameter of the caller, which has to survive a fetch that throws halfway.
    tds.InsertParam(0, "own", pdInput, dtInt32, Variant(int32_t(1)));
    // A failing fetch brings no row: one past the end.
    int32_t rowNum = 99;
    int32_t nRows = 1;
    try {
        tds.FetchCursor(0x10, rowNum, nRows);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // The message names the procedure that failed before the server's own text.
        EXPECT_EQ(e.Message(), "sp_cursorfetch exception Procedure failed.");
    }
    EXPECT_EQ(command->Params().Count(), 1);
    EXPECT_EQ(command->Params().GetItem(0)->GetName(), "own");
    command->Params().Clear();
    // A row in the fetch buffer for the delete to fail on.
    rowNum = 1;
    tds.FetchCursor(0x10, rowNum, nRows);
    Rows(tds);
    try {
        tds.DeleteCursorRow();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "sp_cursor exception Procedure failed.");
    }
    EXPECT_EQ(command->Params().Count(), 0);
    // A request the server refuses: the cursor stays open for the next close.
    const int32_t handle = tds.CursorHandle;
    tds.CursorHandle = 987654;
    EXPECT_THROW(tds.CloseCursor(), Exception);
    EXPECT_TRUE(tds.CursorOpen);
    tds.CursorHandle = handle;
    tds.CloseCursor();
    EXPECT_FALSE(tds.CursorOpen);
}

// ---- the record set

TEST_F(Tds7Cursor, EachCursorTypeScrollsWithItsFetchSequence) {
    Start();
    struct {
        TMSCursorType Type;
        std::vector<std::string> Fetches;
    } cases[] = {
        // Absolute row numbers: forward three, then one back.
        {ctStatic, {"16@1", "16@2", "16@3", "16@2"}},
        {ctKeyset, {"16@1", "16@2", "16@3", "16@2"}},
        // Relative from the start, then next and prior.
        {ctDynamic, {"32@1", "1026@0", "1026@0", "512@0"}},
    };
    for (const auto& c : cases) {
        // Taken before the set opens, so the open and the option call lie in the range too.
        // Fetches drops them.
        const size_t before = CursorCalls(0).size();
        auto rs = CursorSet(c.Type);
        rs->Open();
        EXPECT_TRUE(rs->IsCursorData());
        std::vector<std::string> seen;
        // Each step costs one fetch, since the set asks for one row at a time. Static and keyset
        // cursors name the row number, while a dynamic one, whose rows have no fixed number, moves
        // from where it stands.
        for (int i = 0; i < 3; ++i) {
            rs->GetNextRecord(nullptr);
            seen.push_back(Current(*rs));
        }
        rs->GetPriorRecord(nullptr);
        seen.push_back(Current(*rs));
        EXPECT_EQ(seen, (std::vector<std::string>{"1 one", "2 two", "3 three", "2 two"})) << c.Type;
        const size_t after = CursorCalls(0).size();
        EXPECT_EQ(Fetches(before, after), c.Fetches) << c.Type;
        rs->Close();
    }
}

TEST_F(Tds7Cursor, TheLastRowOfAStaticCursorComesFromTheInformationFetch) {
    Start();
    auto rs = CursorSet(ctStatic);
    rs->Open();
    const size_t before = CursorCalls(0).size();
    rs->SetToEnd();
    rs->GetPriorRecord(nullptr);
    EXPECT_EQ(Current(*rs), "4 four");
    EXPECT_EQ(rs->CursorRowNo, 4);
    const std::vector<std::string> fetches = Fetches(before, CursorCalls(0).size());
    // The information fetch tells that there are four rows, and the absolute fetch then goes
    // straight to row 4. The row number sent with the first is of no account, so only its type is
    // compared.
    ASSERT_GE(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].substr(0, 4), "256@");
    EXPECT_EQ(fetches[1], "16@4");
}

TEST_F(Tds7Cursor, ADynamicCursorRunPastItsEndStepsBackAndLeavesBothEnds) {
    Start();
    auto rs = CursorSet(ctDynamic);
    rs->Open();
    std::vector<std::string> seen;
    // Bounded: four rows and the end.
    for (int i = 0; i < 6 && !rs->GetEof(); ++i) {
        rs->GetNextRecord(nullptr);
        seen.push_back(Current(*rs));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 one", "2 two", "3 three", "4 four", ""}));
    EXPECT_TRUE(rs->GetEof());
    const std::vector<std::string> fetches = Fetches(0, CursorCalls(0).size());
    ASSERT_GE(fetches.size(), 2u);
    // The fetch past the end found nothing and the cursor moved one row back.
    EXPECT_EQ(fetches[fetches.size() - 2], "1026@0");
    // Without this step back the cursor would stand behind the last row.
    EXPECT_EQ(fetches.back(), "512@0");
}

TEST_F(Tds7Cursor, TheServersDowngradeIsTheRecordSetsCursorType) {
    Start({"--static-as-keyset"});
    auto rs = CursorSet(ctStatic);
    rs->Open();
    EXPECT_EQ(rs->GetTDS7Command()->CursorType, ctKeyset);
    EXPECT_EQ(rs->GetEffectiveCursorType(), ctKeyset);
    EXPECT_EQ(rs->GetRecordCount(), 4);
    rs->GetNextRecord(nullptr);
    rs->GetNextRecord(nullptr);
    EXPECT_EQ(Current(*rs), "2 two");
    rs->Close();
    // A keyset needs the rows of one base table, and static is not among the types a
    // keyset request accepts: the server refuses, and the connection goes on.
    rs = CursorSet(ctKeyset, "SELECT value FROM generate_series(1, 4)");
    try {
        rs->Open();
        ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Could not create an acceptable cursor.");
    }
    // A plain query shows that the refused open left no unread reply on the connection.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM ct"), "4\n");
}

TEST_F(Tds7Cursor, AKeysetPassesOverManyRowsDeletedSinceItOpened) {
    Start();
    // The table gets ids 1 to 10002 and ids 2 to 10001 are deleted, which is 10000 rows and leaves
    // the first and the last.
    constexpr int Deleted = 10000;
    Run("CREATE TABLE many (id INT PRIMARY KEY)");
    Run("INSERT INTO many SELECT value FROM generate_series(1, " + std::to_string(Deleted + 2) + ")");
    auto rs = CursorSet(ctKeyset, "SELECT id FROM many");
    rs->Open();
    rs->GetNextRecord(nullptr);
    EXPECT_EQ(Current(*rs), "1");
    // Another connection deletes every row between the first and the last.
    auto other = Connect();
    Command("DELETE FROM many WHERE id > 1 AND id < " + std::to_string(Deleted + 2), other.get())->Execute();
    rs->GetNextRecord(nullptr);
    EXPECT_EQ(Current(*rs), std::to_string(Deleted + 2));
    // The keyset was fixed at the open, so deleted rows keep their positions: the last row is
    // still number 10002, not 2.
    EXPECT_EQ(rs->CursorRowNo, Deleted + 2);
    rs->GetNextRecord(nullptr);
    EXPECT_TRUE(rs->GetEof());
}

TEST_F(Tds7Cursor, ARowStatusHiddenFromTheFieldsStillMarksDeletedRows) {
    Start({"--colinfo-hides-rowstat"});
    auto rs = CursorSet(ctKeyset);
    rs->Open();
    // The row status is not among the fields here, yet the deleted row 2 has to be recognised and
    // passed over below.
    EXPECT_EQ(rs->Fields().Count(), 2) << "id and name only";
    rs->GetNextRecord(nullptr);
    EXPECT_EQ(Current(*rs), "1 one");
    auto other = Connect();
    // Deleted after row 1 was fetched and before row 2 is, so the next fetch meets the gap.
    Command("DELETE FROM ct WHERE id = 2", other.get())->Execute();
    rs->GetNextRecord(nullptr);
    EXPECT_EQ(Current(*rs), "3 three");
}

TEST_F(Tds7Cursor, RowsChangeThroughTheRecordSetAndAnotherConnectionSeesThem) {
    Start();
    auto other = Connect();
    for (TMSCursorType type : {ctKeyset, ctDynamic}) {
        // A table for each type, as each round changes its rows.
        const std::string table = "memo_" + std::to_string(type);
        Run("CREATE TABLE " + table + " (id INT PRIMARY KEY, name NVARCHAR(20))");
        Run("INSERT INTO " + table + " VALUES (1, 'one'), (2, 'two'), (3, 'three')");
        auto rs = CursorSet(type, "SELECT id, name FROM " + table);
        rs->Open();
        rs->GetNextRecord(nullptr);
        rs->GetNextRecord(nullptr);
        ASSERT_EQ(Current(*rs), "2 two") << type;
        // Index of the next cursor call, which has to be the update itself.
        const size_t before = CursorCalls(0).size();

        // Only the changed column goes out.
        RenameCurrent(*rs, u"TWO");
        std::vector<std::string> log = CursorCalls(before + 1);
        ASSERT_GT(log.size(), before) << type;
        std::vector<std::string> params = LoggedParams(log[before]);
        // Handle, operation, buffer row and table, then a single column: the id is unchanged and
        // is not sent.
        ASSERT_EQ(params.size(), 5u) << log[before];
        EXPECT_EQ(params[1], "|0|33");
        EXPECT_EQ(params[3], "|0|dbo." + table);
        EXPECT_EQ(params[4], "@name|0|TWO");
        EXPECT_EQ(Query("SELECT name FROM " + table + " WHERE id = 2", other.get()), "54574f\n") << type;

        // A keyset counts the new row itself; a dynamic cursor sees it.
        const int32_t count = rs->GetRecordCount();
        const size_t beforeInsert = CursorCalls(0).size();
        void* record = nullptr;
        rs->AllocRecBuf(record);
        rs->InitRecord(record);
        // Apart from the ids 1 to 3 already in the table, whichever type is tested.
        rs->PutFieldAsVariant(rs->FieldByName("id"), record, Variant(int32_t(10 + type)));
        rs->PutFieldAsVariant(rs->FieldByName("name"), record, Variant(std::u16string(u"new")));
        rs->AppendRecord(record);
        log = CursorCalls(beforeInsert + 1);
        params = LoggedParams(log[beforeInsert]);
        ASSERT_EQ(params.size(), 6u) << log[beforeInsert];
        EXPECT_EQ(params[1], "|0|4");
        EXPECT_EQ(params[4], "@id|0|" + std::to_string(10 + type));
        EXPECT_EQ(params[5], "@name|0|new");
        // Only the keyset's count is compared. Its set of rows is fixed at the open, so the server
        // would not count the new one.
        if (type == ctKeyset) {
            EXPECT_EQ(rs->GetRecordCount(), count + 1);
        }
        EXPECT_EQ(
            Query("SELECT name FROM " + table + " WHERE id = " + std::to_string(10 + type), other.get()),
            "6e6577\n");
        TData::FreeRecBuf(record);

        // The row fetched last goes.
        rs->SetToBegin();
        rs->GetNextRecord(nullptr);
        ASSERT_EQ(Current(*rs), "1 one") << type;
        rs->DeleteRecord();
        EXPECT_EQ(Query("SELECT id FROM " + table + " WHERE id = 1", other.get()), "") << type;
        rs->Close();
    }
}

TEST_F(Tds7Cursor, AnUpdateSendsTheChangedAndTheLargeColumnsAndBelow72RefreshesFirst) {
    for (const char* version : {"7.4", "7.1"}) {
        // Each version needs a server of its own, so the fixture is started and torn down inside
        // the loop.
        Start({"--tds-version", version});
        Run("CREATE TABLE notes (id INT PRIMARY KEY, name NVARCHAR(20), note NVARCHAR(MAX))");
        Run("INSERT INTO notes VALUES (1, 'one', 'first'), (2, 'two', 'second')");
        auto rs = CursorSet(ctDynamic, "SELECT id, name, note FROM notes");
        rs->Open();
        rs->GetNextRecord(nullptr);
        rs->GetNextRecord(nullptr);
        ASSERT_EQ(Current(*rs), "2 two second") << version;
        const size_t before = CursorCalls(0).size();
        RenameCurrent(*rs, u"TWO");
        const bool tds71 = std::string(version) == "7.1";
        // Waits for two calls below 7.2, the refresh and the update, and for one otherwise.
        const std::vector<std::string> log = CursorCalls(before + (tds71 ? 2 : 1));
        std::vector<std::string> ops;
        for (size_t k = before; k < log.size(); ++k) {
            const std::vector<std::string> params = LoggedParams(log[k]);
            ASSERT_GE(params.size(), 3u) << log[k];
            ops.push_back(params[1].substr(params[1].rfind('|') + 1));
            if (ops.back() == "33") {
                // The unchanged id stays home; the large column always goes.
                ASSERT_EQ(params.size(), 6u) << log[k];
                EXPECT_EQ(params[4], "@name|0|TWO");
                // The large column is checked for its name and status only. The query below shows
                // that its text, 7365636f6e64 or "second", is unchanged.
                EXPECT_EQ(params[5].substr(0, 7), "@note|0") << params[5];
            }
        }
        // Below 7.2 the row goes back into the fetch buffer first.
        const std::vector<std::string> expected =
            tds71 ? std::vector<std::string>{"40", "33"} : std::vector<std::string>{"33"};
        EXPECT_EQ(ops, expected) << version;
        EXPECT_EQ(Query("SELECT name, note FROM notes WHERE id = 2"), "54574f 7365636f6e64\n") << version;
        rs->Close();
        // The record set uses the fixture's connection and has to go before TearDown drops it.
        rs.reset();
        TearDown();
    }
}

TEST_F(Tds7Cursor, ACursorFetchesBesideAnotherPendingReplyOnlyUnderMars) {
    Start();
    for (const bool mars : {false, true}) {
        auto connection = TestServerConnection(Server->Port(), Server->User(), Server->Password());
        // Whether the session has MARS is settled at the connect, so the property comes first.
        connection->SetProp(propMultipleActiveResultSets, Variant(mars));
        connection->CreateConnector();
        connection->Connector()->Connect();
        auto cursor = CursorSet(ctKeyset, "SELECT id, name FROM ct", connection.get());
        cursor->Open();
        cursor->GetNextRecord(nullptr);
        ASSERT_EQ(Current(*cursor), "1 one") << mars;
        // A plain result whose reply is still arriving (under MARS the server sends only
        // as far as the session's window reaches).
        const std::string rows = mars ? "5000" : "1000000";
        auto plain = CursorSet(ctDefaultResultSet, "SELECT value FROM generate_series(1, " + rows + ")",
                               connection.get());
        // With these two the open stops after 25 rows and leaves the rest of the reply pending,
        // which is the state under test.
        plain->SetProp(propFetchAll, Variant(false));
        plain->SetProp(propFetchRows, Variant(int32_t(25)));
        plain->Open();
        if (mars) {
            cursor->GetNextRecord(nullptr);
            EXPECT_EQ(Current(*cursor), "2 two");
        } else {
            // One reply at a time: the fetch is refused rather than sent into it.
            try {
                cursor->GetNextRecord(nullptr);
                ADD_FAILURE() << "fetched beside a pending reply";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "Connection is busy with results for another command");
            }
        }
        // The plain set is closed first: without MARS the cursor's close request needs a
        // connection with no reply pending.
        plain->Close();
        cursor->Close();
        EXPECT_FALSE(cursor->GetTDS7Command()->CursorOpen) << mars;
    }
}

TEST_F(Tds7Cursor, ClosingTheRecordSetClosesTheCursor) {
    Start();
    auto rs = CursorSet(ctKeyset);
    rs->Open();
    rs->GetNextRecord(nullptr);
    const int32_t handle = rs->GetTDS7Command()->CursorHandle;
    const size_t before = CursorCalls(0).size();
    rs->Close();
    EXPECT_FALSE(rs->GetTDS7Command()->CursorOpen);
    const std::vector<std::string> log = CursorCalls(before + 1);
    // Exactly one more call: closing neither fetches again nor closes twice.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(ProcOf(log[before]), "sp_cursorclose");
    EXPECT_EQ(LoggedParams(log[before]), (std::vector<std::string>{"|0|" + std::to_string(handle)}));
    // The connection runs the next statement.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM ct"), "4\n");
}

} // namespace
} // namespace tessaly
