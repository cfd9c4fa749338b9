// The SQL Server connection over stand-in protocol classes that record the SQL
// they are given.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "MSStubs.h"
#include "mssql/MSConnection.h"
#include "mssql/MSConsts.h"
#include "mssql/QvConnectionPool.h"
#include "runtime/RtlThreads.h"

namespace tessaly {
namespace {

using msstubs::ErrorOf;
using msstubs::World;

// Each test starts with an unconnected connection in Conn and a stub server that answers the
// edition query. Tests that need a fresh session replace Conn with a new one.
class MSConnection : public msstubs::StubFixture {
protected:
    void SetUp() override {
        StubFixture::SetUp();
        // The answer is in place before a connection exists, since a session may ask for the
        // edition while it is being opened.
        AnswerEdition("Developer Edition", 3);
        Conn = TQvConnection::Create<TMSSQLConnection>();
    }
    void TearDown() override {
        // The connection is destroyed before the base fixture is torn down, so that whatever its
        // destructor still does finds the stubs in place.
        Conn.reset();
        StubFixture::TearDown();
    }
    // The provider goes in before Connect because changing it later drops the connector, and the
    // session with it. Errors from Connect reach the caller.
    void Open(TMSProvider provider = prDirect) {
        Conn->SetProp(propProvider, Variant(int32_t(provider)));
        Conn->Connect("");
    }
    std::unique_ptr<TMSSQLConnection> Conn;
};

// Only the first backslash splits: "a\b\c" gives host "a" and instance "b\c". Without one the
// instance is empty, and "\x" has an empty host. GetServer still returns the name as it was set.
TEST_F(MSConnection, ServerNameSplitsAtTheFirstBackslash) {
    const std::vector<std::array<const char*, 3>> cases = {
        {"srv\\inst", "srv", "inst"}, {"srv", "srv", ""}, {"a\\b\\c", "a", "b\\c"}, {"\\x", "", "x"}};
    for (const auto& [server, host, instance] : cases) {
        Conn->SetProp(propDataSource, Variant(server));
        EXPECT_EQ(Conn->HostName(), host) << server;
        EXPECT_EQ(Conn->InstanceName(), instance) << server;
        EXPECT_EQ(Conn->GetServer(), server);
    }
}

// The session settings go out as one batch, each statement ending in ";\r". Options at their
// defaults (quoted identifiers on, read committed) add nothing, so the first case sends no batch
// at all instead of an empty one.
TEST_F(MSConnection, SessionBatchFollowsTheOptions) {
    struct TCase {
        bool NoBrowseTable, QuotedIdentifier, SetLockTimeout;
        TQvIsolationLevel Level;
        std::vector<std::string> Expected;
    };
    const TCase cases[] = {
        {false, true, false, ilReadCommitted, {}},
        {true, true, false, ilReadCommitted, {"SET NO_BROWSETABLE ON;\r"}},
        {true,
         false,
         true,
         ilReadCommitted,
         {"SET NO_BROWSETABLE ON;\rSET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 2000;\r"}},
        {false, true, false, ilRepeatableRead, {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ;\r"}},
    };
    for (const TCase& c : cases) {
        // The options have to be set before the session opens, so each case gets an unconnected
        // connection of its own.
        Conn = TQvConnection::Create<TMSSQLConnection>();
        Conn->SetProp(propUseNoBrowseTable, Variant(c.NoBrowseTable));
        Conn->SetProp(propQuotedIdentifier, Variant(c.QuotedIdentifier));
        Conn->SetProp(propSetLockTimeout, Variant(c.SetLockTimeout));
        Conn->SetProp(propIsolationLevel, Variant(int32_t(c.Level)));
        // Cleared just before Open, so that the statements compared below are those of this
        // session's set-up.
        World().Log.clear();
        Open();
        EXPECT_TRUE(Conn->GetConnected());
        EXPECT_EQ(World().Statements(), c.Expected);
    }
}

TEST_F(MSConnection, AnalyticsPoolsLeaveOutTheirStatements) {
    // The serverless pool takes no NO_BROWSETABLE unless the provider is direct; the
    // dedicated pool takes no isolation level.
    AnswerEdition("Enterprise", 11);
    // Asks for a statement that this pool has to leave out; without the option the empty list
    // below would prove nothing.
    Conn->SetProp(propUseNoBrowseTable, Variant(true));
    Open(prAuto);
    EXPECT_TRUE(World().Statements().empty());
    EXPECT_TRUE(Conn->IsServerlessPool());
    // The two pools differ here: the serverless one is not reported as SQL Azure, the dedicated
    // one below is.
    EXPECT_FALSE(Conn->IsSqlAzure());

    AnswerEdition("SQL Azure", 6);
    Conn = TQvConnection::Create<TMSSQLConnection>();
    // A level other than read committed would normally send a SET TRANSACTION statement, as
    // SessionBatchFollowsTheOptions shows for repeatable read.
    Conn->SetProp(propIsolationLevel, Variant(int32_t(ilSnapshot)));
    World().Log.clear();
    Open();
    EXPECT_TRUE(World().Statements().empty());
    EXPECT_TRUE(Conn->IsDedicatedPool());
    EXPECT_TRUE(Conn->IsSqlAzure());
    EXPECT_EQ(Conn->ServerEdition(), "SQL Azure");
}

TEST_F(MSConnection, ALaterSessionOfTheSameServerAndDatabaseTakesTheEditionRead) {
    // Each row is a new session after the first: whether it asks the server again.
    struct TCase {
        const char* Database;
        const char* User;
        // When set, the remembered editions are dropped before the row's connection is made.
        bool Forget;
        bool Asks;
    };
    // The first session asks; the same database (its name in any case) does not; another
    // database or login (whose default may be another pool) asks, and so does any
    // session after the editions were forgotten.
    const TCase cases[] = {
        {"db", "u", false, true},    {"db", "u", false, false}, {"DB", "u", false, false},
        {"other", "u", false, true}, {"db", "v", false, true},  {"db", "u", true, true},
    };
    // The text as it stands in the log: "open " and then the query. It is compared whole, so the
    // run of blanks inside it counts.
    const std::string query = "open SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128)),       "
                              "CAST(SERVERPROPERTY('ENGINEEDITION') AS INT)";
    // The order of the rows matters, as each builds on what the earlier ones left remembered. Row
    // 5 asks because user "v" is new for "db". Row 6 would find the answer of row 1, were it not
    // for Forget.
    for (const TCase& c : cases) {
        if (c.Forget)
            TMSSQLConnection::ForgetServerEditions();
        // The connection of the row before is destroyed here, so what is remembered must live
        // outside the connection objects.
        Conn = TQvConnection::Create<TMSSQLConnection>();
        Conn->SetProp(propDataSource, Variant("srv"));
        Conn->SetProp(propInitialCatalog, Variant(c.Database));
        Conn->SetProp(propUserID, Variant(c.User));
        Conn->SetProp(propUseNoBrowseTable, Variant(true));
        World().Log.clear();
        Open(prAuto);
        // Counted in the whole log: Statements() is expected to hold the SET batch alone, so the
        // query would not be seen there.
        const auto asked = std::count(World().Log.begin(), World().Log.end(), query);
        EXPECT_EQ(asked, c.Asks ? 1 : 0) << c.Database << " " << c.User;
        // The session is set up as the edition says either way.
        EXPECT_EQ(World().Statements(), std::vector<std::string>{"SET NO_BROWSETABLE ON;\r"});
        EXPECT_EQ(Conn->ServerEdition(), "Developer Edition");
        EXPECT_FALSE(Conn->IsServerlessPool());
    }
}

TEST_F(MSConnection, EmptyDatabaseIsRefusedOnlyWhileConnected) {
    // No session is open yet, so the empty name is simply stored. The same call after Open raises
    // an error.
    Conn->SetProp(propInitialCatalog, Variant(""));
    Open();
    EXPECT_EQ(ErrorOf([&] { Conn->SetProp(propInitialCatalog, Variant("")); }), MSConsts::SWrongDatabaseName);
    World().Log.clear();
    // On an open session the change runs at once as a USE statement. The "]" in the name is
    // doubled so that it does not end the bracketed name early.
    Conn->SetProp(propInitialCatalog, Variant("a]b"));
    EXPECT_EQ(World().Statements(), std::vector<std::string>{"USE [a]]b]"});
    Variant v;
    Conn->GetProp(propInitialCatalog, v);
    // The property gives back the plain name; the doubled bracket exists in the SQL text alone.
    EXPECT_EQ(v.AsString(), "a]b");
    // With its "]" doubled, the whole input stays one bracketed name, and the DROP inside it is
    // part of that name instead of a second statement.
    EXPECT_EQ(TMSSQLConnection::UseDatabaseSQL("x]; DROP TABLE t --"), "USE [x]]; DROP TABLE t --]");
}

TEST_F(MSConnection, OnlyAutoAndDirectProvidersAreAccepted) {
    for (const int32_t bad : {1, 2, 3, 5})
        EXPECT_EQ(ErrorOf([&] { Conn->SetProp(propProvider, Variant(bad)); }),
                  MSConsts::SOnlyDirectModeSupported);
    Open(prDirect);
    // Kept as a raw pointer to compare identity: setting the provider already in use must leave
    // this same connector, and its session, in place.
    TQvConnector* connector = Conn->GetConnector();
    Conn->SetProp(propProvider, Variant(int32_t(prDirect)));
    EXPECT_EQ(Conn->GetConnector(), connector);
    EXPECT_TRUE(Conn->GetConnected());
    // Another provider drops the connector; the session goes with it.
    Conn->SetProp(propProvider, Variant(int32_t(prAuto)));
    EXPECT_EQ(Conn->GetConnector(), nullptr);
    EXPECT_FALSE(Conn->GetConnected());
    Variant v;
    Conn->GetProp(propProvider, v);
    EXPECT_EQ(v.AsInteger(), prAuto);
}

// Disconnect keeps the connector. The "disconnect" in the log comes from the second Connect, which
// closes the kept connector before it prepares and connects it again.
TEST_F(MSConnection, ReconnectReusesTheConnector) {
    Open();
    Conn->Disconnect();
    World().Log.clear();
    Conn->Connect("");
    const std::vector<std::string> expected = {"disconnect", "prepare", "connect"};
    // Looks at the first three entries alone; what the session set-up logs after them does not
    // matter here.
    EXPECT_EQ(std::vector<std::string>(World().Log.begin(), World().Log.begin() + 3), expected);
}

// Covers two points of failure: the login itself, and a session statement that fails after the
// login has succeeded. In the second case the session was already up and has to be closed again.
TEST_F(MSConnection, FailedConnectLeavesItDisconnected) {
    World().ConnectFails = true;
    EXPECT_EQ(ErrorOf([&] { Open(); }), "login failed");
    EXPECT_FALSE(Conn->GetConnected());
    World().ConnectFails = false;
    // Fails by the text of the statement, so the login goes through and the set-up batch is what
    // breaks.
    World().Fail = [](const std::string& sql) { return sql.find("NO_BROWSETABLE") != std::string::npos; };
    Conn->SetProp(propUseNoBrowseTable, Variant(true));
    // Calls Connect directly: the provider was already set by the failed Open above.
    EXPECT_EQ(ErrorOf([&] { Conn->Connect(""); }), "statement failed");
    EXPECT_FALSE(Conn->GetConnected());
}

TEST_F(MSConnection, QuotedIdentifierChangeRunsAtOnceWhenConnected) {
    // While disconnected the value is just stored. Setting it back to true before Open means the
    // session starts with the default and needs no statement for it.
    Conn->SetProp(propQuotedIdentifier, Variant(false));
    EXPECT_TRUE(World().Statements().empty());
    Conn->SetProp(propQuotedIdentifier, Variant(true));
    Open();
    World().Log.clear();
    // The value is the one already in force, so nothing is sent.
    Conn->SetProp(propQuotedIdentifier, Variant(true));
    EXPECT_TRUE(World().Statements().empty());
    Conn->SetProp(propQuotedIdentifier, Variant(false));
    // The isolation level, too, is sent at once on an open session. These single statements lack
    // the ";\r" that ends the parts of the set-up batch.
    Conn->SetIsolationLevel(ilIsolated);
    const std::vector<std::string> expected = {"SET QUOTED_IDENTIFIER OFF",
                                               "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"};
    EXPECT_EQ(World().Statements(), expected);
}

TEST_F(MSConnection, LastIdentityReadsTheSessionValue) {
    Open();
    Variant v;
    // No answer is registered for the query yet, so this is the case without a row, which reads as
    // 0 and not as an error.
    EXPECT_TRUE(Conn->GetProp(propLastIdentity, v));
    EXPECT_EQ(v.AsInt64(), 0); // the query returned no row
    World().Answers["SELECT @@IDENTITY"] = {{{"I", dtInt64}}, {{Variant()}}};
    Conn->GetProp(propLastIdentity, v);
    EXPECT_EQ(v.AsInt64(), 0); // NULL: no identity insert yet
    // 5000000000 does not fit in 32 bits, so a value narrowed on its way would differ.
    World().Answers["SELECT @@IDENTITY"] = {{{"I", dtInt64}}, {{Variant(int64_t(5000000000))}}};
    Conn->GetProp(propLastIdentity, v);
    EXPECT_EQ(v.AsInt64(), 5000000000);
}

// The connection stays closed, so each set only stores its value. Every row reads the default
// first and then sets a different value, so a property that ignored the set would fail.
TEST_F(MSConnection, PropertiesKeepTheirValues) {
    struct TCase {
        int32_t Prop;
        Variant Default;
        Variant Value;
    };
    const TCase cases[] = {
        {propConnectionTimeout, Variant(int32_t(15)), Variant(int32_t(30))},
        {propPort, Variant(int32_t(1433)), Variant(int32_t(0))},
        {propMultipleConnections, Variant(false), Variant(true)},
        {propIPVersion, Variant(int32_t(ivIPv4)), Variant(int32_t(ivIPv6))},
        {propAuthentication, Variant(int32_t(auServer)), Variant(int32_t(auWindows))},
        {propQuotedIdentifier, Variant(true), Variant(false)},
        {propEncrypt, Variant(false), Variant(true)},
        {propPacketSize, Variant(int32_t(4096)), Variant(int32_t(8192))},
        {propApplicationName, Variant(""), Variant("app")},
        {propAutoTranslate, Variant(true), Variant(false)},
        {propMultipleActiveResultSets, Variant(false), Variant(true)},
        {propMaxDatabaseSize, Variant(int32_t(128)), Variant(int32_t(256))},
        {propTrustServerCertificate, Variant(false), Variant(true)},
        {propDefaultLockTimeout, Variant(int32_t(2000)), Variant(int32_t(-1))},
        {propSetLockTimeout, Variant(false), Variant(true)},
        {propOption1079, Variant(true), Variant(false)},
        {propApplicationIntent, Variant(int32_t(aiReadWrite)), Variant(int32_t(aiReadOnly))},
        {propTrustSelfSignedCertificate, Variant(false), Variant(true)},
        {propHostNameInCertificate, Variant(""), Variant("db.example")},
        {propServerCertificate, Variant(""), Variant("/tmp/cert.pem")},
        {propCharset, Variant(""), Variant("cp1252")},
        {propOLEDBEncryptType, Variant(int64_t(etOptional)), Variant(int64_t(etStrict))},
        {propUseNoBrowseTable, Variant(false), Variant(true)},
        {propOption1083, Variant(""), Variant("x")},
        {propOption1017, Variant(""), Variant("y")},
    };
    for (const TCase& c : cases) {
        Variant v;
        ASSERT_TRUE(Conn->GetProp(c.Prop, v)) << c.Prop;
        // Compared as text, so a property may hand its value back in another integer kind than the
        // one written in the table.
        EXPECT_EQ(v.AsString(), c.Default.AsString()) << c.Prop;
        EXPECT_TRUE(Conn->SetProp(c.Prop, c.Value));
        Conn->GetProp(c.Prop, v);
        EXPECT_EQ(v.AsString(), c.Value.AsString()) << c.Prop;
    }
    // Stored only: kept in the options, answered by the base (which refuses them).
    Conn->SetProp(propOption1021, Variant(int32_t(7)));
    // Passed as int64 because 0xFFFFFFFF is beyond int32. It has to arrive in the options as the
    // unsigned value and not as -1.
    Conn->SetProp(propLocaleIdentifier, Variant(int64_t(0xFFFFFFFF)));
    Conn->SetProp(propWideMemos, Variant(false));
    EXPECT_EQ(Conn->Options().Option1021, 7);
    EXPECT_EQ(Conn->Options().LocaleIdentifier, 0xFFFFFFFFu);
    EXPECT_FALSE(Conn->Options().WideMemos);
    Variant v;
    // Reading such a property is an error, not a silent null; its number stands in the message.
    EXPECT_EQ(ErrorOf([&] { Conn->GetProp(propOption1021, v); }),
              "Internal error in TQvConnection.GetProp.\r\nInvalid Prop: 1021");
}

TEST_F(MSConnection, NewInternalCommandsTakeTheConnectionTimeout) {
    // Set before the command is asked for, as the timeout is handed over when the internal command
    // is made.
    Conn->SetProp(propConnectionTimeout, Variant(int32_t(42)));
    std::unique_ptr<TQvCommand> command = Conn->GetInternalCommand();
    // The cast holds because the stub fixture's command class is the one created here; the stub
    // keeps the timeout in a field the test can read.
    EXPECT_EQ(static_cast<msstubs::TStubCommand*>(command.get())->Timeout, 42);
    // The command is given back to the connection instead of being destroyed by the test.
    Conn->ReleaseInternalCommand(command);
}

TEST_F(MSConnection, AssignedConnectionSharesTheConnectorWithoutClosingIt) {
    // The instance part lets the test see below that the split server name came across as well as
    // the options.
    Conn->SetProp(propDataSource, Variant("srv\\inst"));
    Conn->SetProp(propPacketSize, Variant(int32_t(16384)));
    Open();
    auto other = TQvConnection::Create<TMSSQLConnection>();
    // The options are copied, while the connector is shared and stays the property of Conn. For
    // that reason Conn has to outlive the use of other.
    other->AssignConnect(Conn.get());
    EXPECT_TRUE(other->GetConnected());
    EXPECT_FALSE(other->OwnsConnector());
    EXPECT_EQ(other->GetConnector(), Conn->GetConnector());
    EXPECT_EQ(other->InstanceName(), "inst");
    EXPECT_EQ(other->Options().PacketSize, 16384);
    World().Log.clear();
    other->Disconnect();
    // Destroyed before the log is checked, so the destructor is covered along with Disconnect:
    // neither may touch the shared connector.
    other.reset();
    EXPECT_TRUE(World().Log.empty());
    EXPECT_TRUE(Conn->GetConnected());
}

TEST_F(MSConnection, ValidityCheckNeverRaises) {
    // Without a session the answer is plainly false.
    EXPECT_FALSE(Conn->CheckIsValid());
    Open();
    EXPECT_TRUE(Conn->CheckIsValid());
    // Makes each statement fail. The failure has to come back as false; an exception leaving
    // CheckIsValid would fail the test.
    World().Fail = [](const std::string&) { return true; };
    EXPECT_FALSE(Conn->CheckIsValid());
    EXPECT_EQ(World().Statements().back(), "/* Check connection */");
}

TEST_F(MSConnection, APooledConnectsDeadlineBoundsTheCheckOfItsIdleSessionAndTheLoginAfterIt) {
    // A take's check had its own 2 s whatever the connect's deadline, and the login after
    // a failed check a whole Connection Timeout from its own start.
    using TLimits = std::vector<std::pair<uint64_t, int32_t>>;
    // Gives the entries below a second number of 5, easily told from the 2 of the check and the 0
    // of no limit.
    Conn->SetProp(propConnectionTimeout, Variant(int32_t(5)));
    Open();
    World().Deadlines.clear();
    // 500 ms ahead is nearer than the check's 2 s, so the check's entry carries soon as its end
    // together with its own 2 seconds.
    const uint64_t soon = GetMonotonicTickCount64() + 500;
    Conn->SetProp(propConnectDeadline, Variant(int64_t(soon))); // a take judges the session
    EXPECT_TRUE(Conn->CheckIsValid());
    Conn->SetProp(propConnectDeadline, Variant(int64_t(0))); // and hands it out
    // The look's limit, the check's (the nearer of the deadline and its own 2 s), the
    // deadline again, none.
    EXPECT_EQ(World().Deadlines, (TLimits{{soon, 5}, {soon, 2}, {soon, 5}, {0, 0}}));
    World().Deadlines.clear();
    // A minute ahead is farther than 2 s, so now the check's own limit must win.
    const uint64_t far = GetMonotonicTickCount64() + 60000;
    Conn->SetProp(propConnectDeadline, Variant(int64_t(far)));
    // Taken before the call. The check's deadline is its start plus 2000 ms, and the start lies
    // between this reading and the one taken afterwards, which gives the two bounds below.
    const uint64_t before = GetMonotonicTickCount64();
    EXPECT_TRUE(Conn->CheckIsValid());
    // Fatal on purpose, as the lines below read entry 1. There are three entries and not four
    // because the deadline has not been set back to 0 yet.
    ASSERT_EQ(World().Deadlines.size(), 3u);
    EXPECT_GE(World().Deadlines[1].first, before + 2000);
    EXPECT_LE(World().Deadlines[1].first, GetMonotonicTickCount64() + 2001);
    Conn->SetProp(propConnectDeadline, Variant(int64_t(0)));
    // The login after a failed check ends by the deadline; the connect after it fixes
    // its own again.
    Conn->Disconnect();
    World().Deadlines.clear();
    // The deadline holds for one Connect. The first login is bound by soon and then cleared to {0,
    // 0}; the second runs with {0, 5}, that is, no outer deadline and the plain connection
    // timeout.
    Conn->SetProp(propConnectDeadline, Variant(int64_t(soon)));
    Conn->Connect("");
    Conn->Disconnect();
    Conn->Connect("");
    EXPECT_EQ(World().Deadlines, (TLimits{{soon, 5}, {0, 0}, {0, 5}, {0, 0}}));
}

TEST_F(MSConnection, ServerVersionsComeFromTheConnector) {
    // Before a connection is made there is no version to ask for, and the answer is 0 instead of
    // an error.
    EXPECT_EQ(Conn->GetServerMajorVersion(), 0);
    Open();
    EXPECT_EQ(Conn->GetServerMajorVersion(), 11);
    EXPECT_EQ(Conn->GetServerVersion(), "11.0.100");
    EXPECT_EQ(Conn->GetServerVersionFull(), "Test Server 11.0.100");
    // The protocol version is returned as decimal text: 0x74000004 reads "1946157060".
    EXPECT_EQ(Conn->GetProtocolVersion(), std::to_string(0x74000004));
    World().Log.clear();
    // Ping makes a round trip with a trivial query, which the log shows.
    Conn->Ping();
    EXPECT_EQ(World().Statements(), std::vector<std::string>{"SELECT 1"});
}

TEST_F(MSConnection, ChangePasswordKeepsNoSecret) {
    Conn->SetProp(propPassword, Variant("old-secret"));
    // The stub login succeeds only with this password, so the change must log in with the new one
    // and not with the stored old one.
    World().ExpectedPassword = "new-secret";
    // Called while closed: it opens a session for the change and closes it afterwards, which is
    // what the checks below look at.
    Conn->ChangePassword("new-secret");
    EXPECT_EQ(Conn->GetPassword(), "new-secret");
    EXPECT_FALSE(Conn->GetConnected()); // it was not connected before
    EXPECT_TRUE(Conn->Options().OldPassword.empty());

    Open();
    World().ExpectedPassword = "something-else";
    const std::string error = ErrorOf([&] { Conn->ChangePassword("bad-secret"); });
    EXPECT_EQ(error, "login failed");
    // A failed change puts back the password that was valid before it, so a later Connect can
    // still log in.
    EXPECT_EQ(Conn->GetPassword(), "new-secret");
    // The old password is held just for the length of the change, and is cleared on the failing
    // path as well.
    EXPECT_TRUE(Conn->Options().OldPassword.empty());
    Variant v;
    const std::string propError = ErrorOf([&] { Conn->GetProp(propOldPassword, v); });
    EXPECT_EQ(propError.find("secret"), std::string::npos);
    // Makes sure that an error was raised at all; the search for "secret" above would also succeed
    // on an empty text.
    EXPECT_NE(propError, "");
}

} // namespace
} // namespace tessaly
