#pragma once
// Stand-ins for the protocol classes of a SQL Server connection: a connector, a
// command and a record set that record the SQL they are given and answer queries
// from a table the test fills. The fixture registers them for its tests and puts
// back what was registered before.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataTestUtil.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvDataConverters.h"
#include "mssql/MSConnection.h"
#include "mssql/MSParser.h"
#include "mssql/SqlClasses.h"

namespace tessaly::msstubs {

// What a query returns: its columns and rows.
struct TAnswer {
    std::vector<testutil::TMemColumn> Columns;
    std::vector<std::vector<Variant>> Rows;
};

// Everything the stubs saw, in order, and what they answer.
struct TStubWorld {
    std::vector<std::string> Log;                 // "exec <sql>", "open <sql>", "connect", ...
    std::map<std::string, TAnswer> Answers;       // by exact SQL text
    std::function<bool(const std::string&)> Fail; // true: the statement fails
    int32_t ServerMajorVersion = 11;
    bool ConnectFails = false;
    std::string ExpectedPassword; // not empty: connect needs it
    // The connector's session limits as set: {tick, seconds} at a tick, {0, seconds} in
    // seconds from then, {0, 0} none.
    std::vector<std::pair<uint64_t, int32_t>> Deadlines;

    std::vector<std::string> Statements() const {
        std::vector<std::string> out;
        for (const std::string& line : Log)
            if (line.rfind("exec ", 0) == 0)
                out.push_back(line.substr(5));
        return out;
    }
};

// The message of the exception `f` raises; empty when it raises none.
inline std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// The statements a text holds: a ";" outside quotes, brackets and comments ends one.
inline int StatementCount(const std::string& sql) {
    std::unique_ptr<TMSParser> parser = TMSParser::Create(sql);
    std::string lexem;
    int count = 1;
    for (int32_t code = parser->GetNext(lexem); code != 0; code = parser->GetNext(lexem))
        if (code == 17) // ";"
            ++count;
    return count;
}

inline TStubWorld& World() {
    static TStubWorld world;
    return world;
}

class TStubMapRules : public TQvMapRules {
public:
    TConverterManager* GetConverterManager() const override {
        static TConverterManager manager;
        return &manager;
    }
};

class TStubCommand : public TQvCommand {
    TESSALY_CLASS(TStubCommand, TQvCommand)
public:
    TSQLParserClass GetParserClass() const override { return TSQLParser::ClassRef(); }
    std::unique_ptr<TQvMapRules> CreateMapRules() const override { return std::make_unique<TStubMapRules>(); }
    bool GetPrepared() override { return FState >= csPrepared; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void Execute() override {
        World().Log.push_back((IsQuery ? "open " : "exec ") + SQL());
        if (World().Fail && World().Fail(SQL()))
            throw Exception("statement failed");
        Next = 0;
        FState = csExecuted;
    }
    bool SetProp(int32_t prop, const Variant& value) override {
        if (prop == 92)
            Timeout = value.AsInteger();
        return TQvCommand::SetProp(prop, value);
    }

    bool IsQuery = false;
    size_t Next = 0;
    int32_t Timeout = -1;

private:
    TCursorState FState = csInactive;
};

class TStubRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TStubRecordSet, TQvRecordSet)
public:
    TStubCommand* Cmd() const { return static_cast<TStubCommand*>(GetCommand()); }

protected:
    void CreateCommand() override {
        AdoptCommand(TQvCommand::Create<TStubCommand>());
        GetCommand()->SetCommandType(ctCursor);
        Cmd()->IsQuery = true;
    }
    const TAnswer* Answer() const {
        auto it = World().Answers.find(GetCommand()->SQL());
        return it == World().Answers.end() ? nullptr : &it->second;
    }
    void InternalCreateFieldDescs() override {
        if (const TAnswer* answer = Answer())
            testutil::AddColumns(*this, answer->Columns);
    }
    void FetchBlockRows(PBlockHeader block, bool, int32_t& rowsFetched) override {
        rowsFetched = 0;
        const TAnswer* answer = Answer();
        TStubCommand* cmd = Cmd();
        const size_t count = answer != nullptr ? answer->Rows.size() : 0;
        while (rowsFetched < block->ItemCount && cmd->Next < count) {
            void* rec = GetRecordPtr(BlockMan().Slot(block, rowsFetched));
            InitRecord(rec);
            CreateComplexFields(rec, true);
            const std::vector<Variant>& row = answer->Rows[cmd->Next++];
            for (size_t i = 0; i < row.size(); ++i)
                if (!row[i].IsNull())
                    PutFieldAsVariant(Fields()[static_cast<int>(i)], rec, row[i]);
            ++rowsFetched;
        }
        if (cmd->Next >= count && rowsFetched < block->ItemCount)
            cmd->SetCursorState(csFetched);
    }
};

class TStubConnector : public TSqlConnector {
    TESSALY_CLASS(TStubConnector, TSqlConnector)
public:
    using TSqlConnector::TSqlConnector;
    void SetSessionDeadline(int32_t seconds) override { World().Deadlines.emplace_back(0, seconds); }
    void SetSessionDeadlineAt(uint64_t tickMs, int32_t seconds) override {
        World().Deadlines.emplace_back(tickMs, seconds);
    }
    ~TStubConnector() override { World().Log.push_back("free connector"); }
    void Connect() override {
        World().Log.push_back("connect");
        if (World().ConnectFails)
            throw Exception("login failed");
        if (!World().ExpectedPassword.empty() && Owner()->GetPassword() != World().ExpectedPassword)
            throw Exception("login failed");
        ServerMajorVersion = World().ServerMajorVersion;
        ServerName = "Test Server";
        ServerVersion = std::to_string(ServerMajorVersion) + ".0.100";
        FOpen = true;
    }
    void Disconnect() override {
        World().Log.push_back("disconnect");
        FOpen = false;
    }
    void PrepareConnectInfo() override { World().Log.push_back("prepare"); }
    // As the protocol connector must: the name bracketed, "]" doubled.
    void SetDatabase(const std::string& name) override {
        if (FOpen)
            Owner()->ExecSQL(TMSSQLConnection::UseDatabaseSQL(name));
    }
    int32_t GetProtocolVersionNumber() override { return 0x74000004; }

private:
    bool FOpen = false;
};

inline TMSConnectionClasses StubClasses() {
    TMSConnectionClasses classes;
    classes.Connector = [](TMSSQLConnection* owner) -> std::unique_ptr<TQvConnector> {
        return std::make_unique<TStubConnector>(owner);
    };
    classes.Command = TQvCommand::ClassOf<TStubCommand>();
    classes.RecordSet = [] {
        std::unique_ptr<TQvRecordSet> rs = TData::Create<TStubRecordSet>();
        rs->SetProp(propFetchRows, Variant(int32_t(25)));
        return rs;
    };
    return classes;
}

// Registers the stubs and gives each test a fresh world.
class StubFixture : public ::testing::Test {
protected:
    void SetUp() override {
        World() = TStubWorld();
        FPrevious = SetMSConnectionClasses(StubClasses());
    }
    void TearDown() override { SetMSConnectionClasses(FPrevious); }

    // The edition query's answer, so that a session set-up finds an ordinary server.
    // The stand-in server changes in place: what sessions learnt of it goes.
    static void AnswerEdition(const std::string& edition, int32_t engine) {
        TMSSQLConnection::ForgetServerEditions();
        World().Answers["SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128)),       "
                        "CAST(SERVERPROPERTY('ENGINEEDITION') AS INT)"] = {
            {{"E", dtString, 128}, {"N", dtInt32}}, {{Variant(edition), Variant(engine)}}};
    }

private:
    TMSConnectionClasses FPrevious;
};

} // namespace tessaly::msstubs
