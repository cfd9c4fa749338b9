// The TDS connector under a SQL Server connection: login settings from the
// connection (ports, instances through the Browser), logins at every version,
// server errors and messages, failures as ETDSError, routing, and the spare connection.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TricklePeer.h"
#include "dataset/QvProps.h"
#include "mssql/QvConnectionPool.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// The values NewConnection copies onto a connection. A test changes only what it is about and
// leaves the rest at these defaults. A port written into Server wins over Port: "db1,1500" with
// Port 1433 ends up at 1500.
struct TSetup {
    std::string Server;
    int32_t Port = 1433;
    int32_t PacketSize = 4096;
    std::string User;
    std::string Password;
    std::string Database;
    bool Encrypt = false;
};

// Sets properties only and opens nothing. The connector reads its settings from the connection
// when it is created, so a property a test wants to change has to be set before
// TTDS7Connector::New.
std::unique_ptr<TMSSQLConnection> NewConnection(const TSetup& s) {
    auto connection = TQvConnection::Create<TMSSQLConnection>();
    connection->SetServer(s.Server);
    connection->SetProp(propPort, Variant(s.Port));
    connection->SetProp(propPacketSize, Variant(s.PacketSize));
    // Bounds a connect that hangs. The tests about deadlines replace it with 3 or 5 seconds before
    // they connect.
    connection->SetProp(propConnectionTimeout, Variant(int32_t(10)));
    connection->SetProp(propEncrypt, Variant(s.Encrypt));
    // An empty name leaves the property untouched, so the login asks for no particular database.
    if (!s.Database.empty())
        connection->SetProp(propInitialCatalog, Variant(s.Database));
    connection->SetUsername(s.User);
    connection->SetPassword(s.Password);
    return connection;
}

// The cast is unchecked: the pointer must hold a connector made by TTDS7Connector::New. The
// reference lasts only as long as that object, so a test that assigns a new connector has to call
// this again.
TTDS7Connector& AsTds7(std::unique_ptr<TQvConnector>& connector) {
    return static_cast<TTDS7Connector&>(*connector);
}

// A connector for `server` (an instance on 127.0.0.1) that asks the Browser at
// browserPort.
struct TBrowserConnector {
    // Declared before Connector, so it is destroyed after it: the connector was built on a plain
    // pointer to this connection.
    std::unique_ptr<TMSSQLConnection> Connection;
    std::unique_ptr<TQvConnector> Connector;
    TTDS7Connector& Tds() { return AsTds7(Connector); }
};

// Works in two passes. The connector is built for a plain address, then the server is swapped for
// the instance name and the settings are worked out again, this time with the Browser port in
// place.
TBrowserConnector WithBrowser(const std::string& server, int32_t browserPort) {
    TSetup setup;
    setup.Server = "127.0.0.1"; // no lookup while the connector is built
    TBrowserConnector result;
    result.Connection = NewConnection(setup);
    result.Connector = TTDS7Connector::New(result.Connection.get());
    // Has to come before PrepareConnectInfo, which does the lookup and needs to know which port to
    // ask.
    result.Tds().BrowserPort = browserPort;
    result.Connection->SetServer(server);
    result.Tds().PrepareConnectInfo();
    // Moving the result moves the two pointers, not the objects, so the connection keeps the
    // address the connector was given.
    return result;
}

TEST(TdsConnector, PortsAndHostsFromTheDataSource) {
    struct TCase {
        std::string Server;
        int32_t Port;
        std::string Host;
        std::string Instance;
        int32_t Expected;
    };
    // Each row gives the data source and the port property, then the host, instance and port
    // expected. A port after the comma beats the property, the "tcp:" prefix is dropped, "." and
    // "(Local)" become localhost whatever their case, and port 0 turns into 1433.
    const TCase cases[] = {
        {"db1,1500", 1433, "db1", "", 1500},
        {"tcp:db1", 1444, "db1", "", 1444},
        {"db1\\SQLEXPRESS,1600", 1433, "db1", "SQLEXPRESS", 1600}, // no Browser lookup
        {"db1\\SQLEXPRESS", 1500, "db1", "SQLEXPRESS", 1500},      // a port given: no lookup
        {".", 1433, "localhost", "", 1433},
        {"(Local)", 0, "localhost", "", 1433},
    };
    for (const TCase& c : cases) {
        TSetup setup;
        setup.Server = c.Server;
        setup.Port = c.Port;
        auto connection = NewConnection(setup);
        // Creating the connector is enough to fill Settings; nothing here connects, so db1 need
        // not exist.
        auto connector = TTDS7Connector::New(connection.get());
        TTDS7Connector& tds = AsTds7(connector);
        EXPECT_EQ(tds.Settings().ServerName, c.Host) << c.Server;
        EXPECT_EQ(tds.Settings().InstanceName, c.Instance) << c.Server;
        EXPECT_EQ(tds.Settings().Port, c.Expected) << c.Server;
    }
}

TEST(TdsConnector, NamedInstancesThroughTheBrowser) {
    int32_t browserPort = 0;
    {
        // The inner block ends the probe's life before the server starts, because the responder
        // has to bind the same port.
        TUdpSocket probe; // a free port for the test server's responder
        browserPort = probe.Port;
    }
    TTdsTestServer server({"--browser-port", std::to_string(browserPort), "--instance", "DEV"});
    ASSERT_GT(server.Port(), 0);
    // The instance is registered as DEV and asked for as "dev", so the match must ignore case. The
    // port found has to be the server's real one, which differs from both the property's 1433 and
    // the Browser's.
    TBrowserConnector c = WithBrowser("(local)\\dev", browserPort);
    EXPECT_EQ(c.Tds().Settings().ServerName, "localhost");
    EXPECT_EQ(c.Tds().Settings().Port, server.Port());
}

TEST(TdsConnector, SilentBrowserFallsBackTo1433AndSaysSo) {
    // Holds the port open but never answers, so the lookup has to give up by itself. It then falls
    // back without an error; only a later failed connect tells the user that the port was a guess.
    TUdpSocket silent;
    TBrowserConnector c = WithBrowser("127.0.0.1\\DEV", silent.Port);
    EXPECT_EQ(c.Tds().Settings().Port, 1433);
    // The guessed port stands for one nothing listens on: the failure names the guess.
    c.Tds().Settings().Port = FreePort();
    try {
        c.Connector->Connect();
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        // -1 marks a failure of the connection itself. An error sent by the server carries its own
        // number here instead, such as 50001.
        EXPECT_EQ(e.TDS_error_code, -1);
        EXPECT_NE(
            e.Message().find("did not give the port of instance DEV, so the default port 1433 was tried"),
            std::string::npos)
            << e.Message();
    }
}

TEST(TdsConnector, PacketSizeIsBroughtIntoRange) {
    // Each pair is the size asked for and the size used: 32767 comes down to 16384, 100 goes up to
    // 512, and 8192 lies in range and stays. SetupProtocol creates the protocol that is asked for
    // its size, without a connect.
    for (const auto& [asked, used] : {std::pair{32767, 16384}, std::pair{8192, 8192}, std::pair{100, 512}}) {
        TSetup setup;
        setup.Server = "127.0.0.1";
        setup.PacketSize = asked;
        auto connection = NewConnection(setup);
        auto connector = TTDS7Connector::New(connection.get());
        AsTds7(connector).SetupProtocol();
        EXPECT_EQ(AsTds7(connector).Protocol()->PacketSize(), used) << asked;
    }
}

TEST(TdsConnector, ServerErrorsBecomeOneErrorAndMessagesGoAlone) {
    TSetup setup;
    setup.Server = "127.0.0.1";
    auto connection = NewConnection(setup);
    std::vector<std::string> infos;
    connection->OnInfoMessage = [&](Exception& e) { infos.push_back(e.Message()); };
    auto connector = TTDS7Connector::New(connection.get());
    TTDS7Connector& tds = AsTds7(connector);
    // The fields run number, line, state, severity class, text, and the checks below read them
    // back that way: 7 as the line, 2 as the state, 16 as the class.
    TTDSServerErrorContext a{50001, 7, 2, 16, "A", "srv", "p"};
    TTDSServerErrorContext b{50002, 9, 3, 14, "B", "srv", "q"};
    try {
        tds.DoServerError({a, b}, nullptr);
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        // The texts are joined last to first, while number, state, class and line all come from
        // `a`, which is both the first and the more severe of the two.
        EXPECT_EQ(e.Message(), "B\r\nA");
        EXPECT_EQ(e.ErrorCode(), 50001);
        EXPECT_EQ(e.state, 2);
        EXPECT_EQ(e.severity_class, 16);
        EXPECT_EQ(e.line_number, 7);
        EXPECT_EQ(e.TDS_error_code, 50001);
        EXPECT_EQ(e.error_source, 1);
    }
    tds.DoServerInfo({5701, 1, 2, 0, "Changed database context", "srv", ""}, nullptr);
    // Exactly one entry also shows that the two errors above did not reach the message handler.
    EXPECT_EQ(infos, std::vector<std::string>{"Changed database context"});
    // An error event that clears Fail turns the error into a silent abort.
    connection->OnError = [](Exception&, bool& fail, bool&, bool&, int32_t, TConnLostCause&) {
        fail = false;
    };
    // Even with the error suppressed, DoServerError does not return normally: EAbort still unwinds
    // the caller, which therefore never goes on as if the statement had worked.
    EXPECT_THROW(tds.DoServerError({a}, nullptr), EAbort);
}

TEST(TdsConnector, ClonedErrorsKeepTheirClass) {
    TSetup setup;
    auto connection = NewConnection(setup);
    auto connector = TTDS7Connector::New(connection.get());
    ETDSError original(18456, "Login failed");
    // Made different from the error code, so a clone that filled one from the other would be
    // caught.
    original.TDS_error_code = -1;
    const std::unique_ptr<Exception> copy = connector->CloneException(original);
    const auto* tds = dynamic_cast<const ETDSError*>(copy.get());
    ASSERT_NE(tds, nullptr);
    EXPECT_EQ(tds->ErrorCode(), 18456);
    EXPECT_EQ(tds->TDS_error_code, -1);
    EXPECT_EQ(tds->Message(), "Login failed");
    // Other classes are not kept: an EConvertError comes back as a plain Exception with the same
    // text, so a handler for the clone cannot catch it by its first class.
    const std::unique_ptr<Exception> plain = connector->CloneException(EConvertError("bad"));
    EXPECT_EQ(plain->ClassName(), std::string("Exception"));
    EXPECT_EQ(plain->Message(), "bad");
}

// Puts the server's port into the data source, where it overrides the default Port of 1433.
TSetup ServerSetup(const TTdsTestServer& server) {
    TSetup setup;
    setup.Server = "127.0.0.1," + std::to_string(server.Port());
    setup.User = server.User();
    setup.Password = server.Password();
    return setup;
}

TEST(TdsConnector, LogsInAtEveryVersion) {
    for (const char* version : {"7.1", "7.2", "7.3A", "7.3B", "7.4"}) {
        TTdsTestServer server({"--tds-version", version, "--server-version", "15.0.4249.2"});
        TSetup setup = ServerSetup(server);
        setup.Database = "tessaly";
        auto connection = NewConnection(setup);
        auto connector = TTDS7Connector::New(connection.get());
        connector->Connect();
        TTDS7Connector& tds = AsTds7(connector);
        // The fourth part of the version is cut: 15.0.4249.2 is reported as 15.0.4249.
        EXPECT_EQ(tds.ServerVersion, "15.0.4249") << version;
        EXPECT_EQ(tds.ServerMajorVersion, 15);
        EXPECT_EQ(tds.ServerProgramName, "Tessaly Test Server");
        // Only the first three characters count, so 7.3A and 7.3B both read "7.3".
        EXPECT_EQ(tds.GetProtocolVersionText(), std::string(version).substr(0, 3));
        EXPECT_TRUE(tds.IsServer9OrLater());
        // The mask keeps the language part of the locale; 0x0409 is US English.
        EXPECT_EQ(connection->Options().LocaleIdentifier & 0xFFFF, 0x0409u); // from the collation
        connector->Disconnect();
        // Disconnect drops the transport but keeps the protocol object, which is why it can still
        // be asked.
        EXPECT_EQ(tds.Protocol()->Vio(), nullptr);
    }
}

TEST(TdsConnector, LoginFailures) {
    TTdsTestServer server;
    TSetup setup = ServerSetup(server);
    // One character more than the real password is wrong whatever password the server uses.
    setup.Password += "x";
    auto connection = NewConnection(setup);
    auto connector = TTDS7Connector::New(connection.get());
    try {
        connector->Connect();
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.ErrorCode(), 18456);
        EXPECT_EQ(e.severity_class, 14);
    }
    EXPECT_EQ(AsTds7(connector).Protocol()->Vio(), nullptr); // left disconnected
    setup = ServerSetup(server);
    setup.Database = "nosuchdb";
    connection = NewConnection(setup);
    connector = TTDS7Connector::New(connection.get());
    try {
        connector->Connect();
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        // Here the user and password are right, yet a database that cannot be opened fails the
        // whole connect, under the server's own number.
        EXPECT_EQ(e.ErrorCode(), 4060);
        EXPECT_NE(e.Message().find("Cannot open database \"nosuchdb\""), std::string::npos);
    }
}

TEST(TdsConnector, EncryptionRefusedByTheServerFailsAsASocketError) {
    // The test server without a certificate answers "not supported".
    TTdsTestServer server;
    TSetup setup = ServerSetup(server);
    setup.Encrypt = true;
    auto connection = NewConnection(setup);
    auto connector = TTDS7Connector::New(connection.get());
    try {
        connector->Connect();
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        // The client itself gives up, so the code is -1 and not a server number. The login does
        // not go on unencrypted once encryption was asked for and refused.
        EXPECT_EQ(e.TDS_error_code, -1);
        EXPECT_EQ(e.Message(), TdsConsts::SServerNoEncryption);
    }
    EXPECT_EQ(AsTds7(connector).Protocol()->Vio(), nullptr); // left disconnected
}

TEST(TdsConnector, DroppedConnectionGivesCodeMinusOneAndReconnects) {
    TTdsTestServer server({"--drop-after-login"});
    auto connection = NewConnection(ServerSetup(server));
    auto connector = TTDS7Connector::New(connection.get());
    TTDS7Connector& tds = AsTds7(connector);
    // The second round uses the same connector, to show that a lost connection leaves nothing
    // behind that stops the next login.
    for (int round = 0; round < 2; ++round) {
        connector->Connect();
        auto& context = static_cast<TTDS7Protocol*>(tds.Protocol())->LoginContext();
        // The server closed the connection after the login: the next read finds it.
        try {
            // The login's reply has been read to its end. Marking it unfinished makes ReadReply go
            // back to the socket, where it meets the close.
            context.SetResponseComplete(false);
            context.ReadReply();
            FAIL() << "no error";
        } catch (const ETDSError& e) {
            EXPECT_EQ(e.TDS_error_code, -1) << e.Message();
            EXPECT_EQ(e.Message(), TdsConsts::SConnectionGracefullyClosed);
            EXPECT_EQ(e.error_source, 1);
        }
        connector->Disconnect();
    }
    // A refused connect is one too, and the connector connects again afterwards.
    tds.Settings().Port = FreePort();
    try {
        connector->Connect();
        FAIL() << "no error";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.TDS_error_code, -1);
    }
    // Connect takes the port from Settings as it stands, so the real one has to be put back by
    // hand after the refused attempt.
    tds.Settings().Port = server.Port();
    EXPECT_NO_THROW(connector->Connect());
}

TEST(TdsConnector, RoutingIsFollowedOnce) {
    // The two servers report different versions, so the version read at the end tells which of
    // them took the login.
    TTdsTestServer target({"--server-version", "16.0.1.0"});
    // The target's own routing answer (to a port nobody listens on) is not followed.
    TTdsTestServer middle({"--server-version", "15.0.2.0", "--user",
                           TTdsTestServer::User() + ":" + target.Password(), "--route-to",
                           "127.0.0.1:" + std::to_string(target.Port())});
    TSetup setup = ServerSetup(middle);
    // The client logs in at both servers with the same credentials, so `middle` is started with
    // the target's password.
    setup.Password = target.Password();
    auto connection = NewConnection(setup);
    auto connector = TTDS7Connector::New(connection.get());
    connector->Connect();
    TTDS7Connector& tds = AsTds7(connector);
    // Following the route overwrites the port in Settings, so it no longer shows the one the
    // connection was given.
    EXPECT_EQ(tds.Settings().Port, target.Port());
    EXPECT_EQ(tds.ServerVersion, "16.0.1");

    // This route leads to a port where nothing listens: a connector that followed a second hop
    // would fail in Connect.
    TTdsTestServer loop({"--route-to", "127.0.0.1:" + std::to_string(FreePort())});
    TTdsTestServer first({"--user", TTdsTestServer::User() + ":" + loop.Password(), "--route-to",
                          "127.0.0.1:" + std::to_string(loop.Port())});
    setup = ServerSetup(first);
    setup.Password = loop.Password();
    connection = NewConnection(setup);
    connector = TTDS7Connector::New(connection.get());
    connector->Connect(); // one hop to `loop`, whose own routing answer is ignored
    EXPECT_EQ(AsTds7(connector).Settings().Port, loop.Port());
    EXPECT_NE(AsTds7(connector).Protocol()->Vio(), nullptr);
}

TEST(TdsConnector, ARoutedLoginRunsWithinWhatIsLeftOfTheTimeOut) {
    // The first server's replies are held back for 2 s of the 3 s time-out, then it
    // routes the client to a server whose connect never completes (a full backlog): the
    // routed connect gets the second left, not a time-out of its own.
    TFullListener routed;
    TTdsTestServer first({"--route-to", "127.0.0.1:" + std::to_string(routed.Port())});
    TTricklePeer relay({"--to", "127.0.0.1:" + std::to_string(first.Port()), "--down", "stall"});
    ASSERT_TRUE(relay.Started());
    TSetup setup = ServerSetup(first);
    // Sends the client through the relay, which holds back what `first` answers until it is told
    // to pass it on.
    setup.Server = "127.0.0.1," + std::to_string(relay.Port());
    auto connection = NewConnection(setup);
    connection->SetProp(propConnectionTimeout, Variant(int32_t(3)));
    auto connector = TTDS7Connector::New(connection.get());
    const auto start = std::chrono::steady_clock::now();
    // Runs beside Connect, which blocks this thread until the held replies are let through.
    std::thread release([&relay] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        relay.Control("down pass");
    });
    std::string text;
    try {
        // The exception is caught here so that the join below is reached; destroying a thread that
        // is still joinable would end the program.
        connector->Connect();
    } catch (const Exception& e) {
        text = e.Message();
    }
    // Taken before the join, so that only the connect is measured.
    const auto took = std::chrono::steady_clock::now() - start;
    release.join();
    // The routed port in the text shows that the failure came from the second hop and not from the
    // stalled first one.
    EXPECT_NE(text.find(std::to_string(routed.Port())), std::string::npos) << text;
    // 2 s of stall plus the 1 s left makes about 3 s. A fresh 3 s for the second hop would make
    // about 5 s and break the upper bound.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(4)) << text;
}

TEST(TdsConnector, ALoginHasWhatIsLeftOfAPooledConnectsDeadlineAndNoneBeginsOnceItIsGone) {
    // A pooled connect fixes one deadline as it begins, and the check of the idle session
    // its pool handed it may take most of it: the login after a failed check had a whole
    // Connection Timeout of its own, even when nothing was left.
    TLoopbackListener mute; // completes the TCP connect and never answers
    TSetup setup;
    setup.Server = "127.0.0.1," + std::to_string(mute.Port());
    auto connection = NewConnection(setup);
    connection->SetProp(propConnectionTimeout, Variant(int32_t(5)));
    // The text names the configured 5 seconds, even though the attempts below may wait for nothing
    // or for only 300 ms.
    const std::string timedOut = "The connection to 127.0.0.1:" + std::to_string(mute.Port()) +
                                 " timed out after 5 seconds without the server's reply to the login";
    // Turns the outcome into a string, so that an unexpected success shows up as "connected" in
    // the comparison.
    const auto failure = [&] {
        try {
            connection->Connect("");
        } catch (const Exception& e) {
            return e.Message();
        }
        return std::string("connected");
    };
    // The deadline is a point on the monotonic millisecond clock, not a length of time. One tick
    // in the past means that nothing is left.
    connection->SetProp(propConnectDeadline, Variant(int64_t(GetMonotonicTickCount64() - 1)));
    EXPECT_EQ(failure(), timedOut);
    // A listening socket becomes readable when a connection is waiting. This has to be checked
    // before the second attempt, which does connect.
    EXPECT_FALSE(PollFd(mute.Fd(), POLLIN, 0)); // no connect was begun
    connection->SetProp(propConnectDeadline, Variant(int64_t(GetMonotonicTickCount64() + 300)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(), timedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    // The wait should be near 300 ms: the lower bound leaves some slack for timing, and the upper
    // one stays well below the full 5 seconds.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(TdsConnector, SpareConnectionIsKeptOnlyWhileBusy) {
    TSetup setup;
    setup.Server = "db1,1500";
    setup.User = "u";
    auto connection = NewConnection(setup);
    auto connector = TTDS7Connector::New(connection.get());
    TTDS7Connector& tds = AsTds7(connector);
    // The spare copies the data source, port included, and the user, but comes back unconnected.
    std::unique_ptr<TMSSQLConnection> spare = tds.AcquireSpareConnection();
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->HostName(), "db1,1500");
    EXPECT_EQ(spare->GetUsername(), "u");
    EXPECT_FALSE(spare->GetConnected());
    // Ownership goes back to the connector, which decides whether to hold on to the spare or drop
    // it.
    tds.ReleaseSpareConnection(std::move(spare));
    EXPECT_FALSE(tds.HasSpareConnection()); // not connected, so not busy
}

TEST(TdsConnector, SetDatabaseWhileDisconnectedOnlyRemembersTheName) {
    TSetup setup;
    auto connection = NewConnection(setup);
    auto connector = TTDS7Connector::New(connection.get());
    // The name holds a closing bracket to show where quoting happens: Settings keeps it raw, and
    // only the USE statement doubles it, giving [sales]]db].
    connector->SetDatabase("sales]db");
    EXPECT_EQ(AsTds7(connector).Settings().Database, "sales]db");
    EXPECT_EQ(TMSSQLConnection::UseDatabaseSQL("sales]db"), "USE [sales]]db]");
}

} // namespace
} // namespace tessaly
