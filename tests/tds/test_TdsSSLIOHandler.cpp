// The whole TDS stream wrapped in TLS by the TLS I/O handler (the TLS options'
// Enabled): socat OPENSSL-LISTEN in front of the bundled test server, the test CA of
// tdsserver.tlscerts given as the options' CA file. Login, a batch and a command
// time-out through the wrapper; an untrusted certificate or another host's is refused
// before any TDS byte reaches the server. The same wrapper reached through sshd (root
// only, with a throwaway account), TLS running inside the SSH tunnel's channel.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "dataset/QvProps.h"
#include "mssql/SqlCommand.h"
#include "ssh/SshdPeer.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConnector.h"
#include "tds/TdsTestUtil.h"
#include "transport/QvVioHandler.h"

namespace tessaly {
namespace {

using namespace testutil;

// socat terminating TLS on a free port and relaying to the test server.
struct TTlsWrapFront {
    TTlsWrapFront(int serverPort, const std::string& leaf) : Port(FreePort()) {
        const std::string socat = FindProgram("socat");
        if (socat.empty() || TlsTestPkiDir().empty())
            return;
        const std::string dir = TlsTestPkiDir();
        Process = std::make_unique<TPeerProcess>(std::vector<std::string>{
            socat,
            "OPENSSL-LISTEN:" + std::to_string(Port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + dir +
                "/" + leaf + ".pem,key=" + dir + "/" + leaf + ".key",
            "TCP:127.0.0.1:" + std::to_string(serverPort)});
        Ready = WaitForPort(Port);
    }
    int Port;
    bool Ready = false;
    std::unique_ptr<TPeerProcess> Process;
};

std::unique_ptr<TMSSQLConnection> TlsWrapConnection(const TTdsTestServer& server, int port) {
    auto connection = TestServerConnection(port, server.User(), server.Password());
    connection->SetDatabase("tessaly");
    TSSLOptions& ssl = *connection->SSLOptions();
    ssl.SetEnabled(true);
    ssl.SetCA(TlsTestPkiDir() + "/ca.pem");
    return connection;
}

std::string TlsWrapConnectError(TMSSQLConnection& connection) {
    try {
        connection.CreateConnector();
        connection.Connector()->Connect();
    } catch (const Exception& e) {
        return e.Message().empty() ? "(empty message)" : e.Message();
    }
    return std::string();
}

TTDSProtocol& ProtocolOf(TMSSQLConnection& connection) {
    return static_cast<TTDSProtocol&>(*static_cast<TTDSConnector*>(connection.Connector())->Protocol());
}

// The connection's transport is the TLS I/O handler's, switched to TLS.
void ExpectTlsHandlerVio(TMSSQLConnection& connection) {
    auto* vio = dynamic_cast<TQvVioHandler*>(ProtocolOf(connection).Vio());
    ASSERT_NE(vio, nullptr);
    EXPECT_EQ(vio->IOHandler()->GetProtocolName(), "ssl");
    EXPECT_TRUE(vio->GetIsSecure());
}

// A command that outlasts its time-out ends as it does over TCP, and the connection
// takes the next one: emptying the table, which holds `rows` rows.
void ExpectTimeOutThenTheNextCommand(TMSSQLConnection* connection, const std::string& table, int rows) {
    auto slow = LiveCommand(connection, "WAITFOR DELAY '00:00:30'");
    slow->SetProp(propCommandTimeout, Variant(int32_t(1)));
    try {
        slow->Execute();
        ADD_FAILURE() << "the wait was not cut short";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.TDS_error_code, ETIMEDOUT) << e.Message();
        EXPECT_NE(e.Message().find("the command timed out after 1 seconds"), std::string::npos)
            << e.Message();
    }
    auto again = LiveCommand(connection, "DELETE FROM " + table);
    again->Execute();
    EXPECT_EQ(dynamic_cast<TSqlCommand&>(*again).GetRowsAffected(), rows);
}

TEST(TdsSSLIOHandler, TdsWrappedInTlsThroughSocat) {
    TTdsTestServer server;
    ASSERT_GT(server.Port(), 0);
    TTlsWrapFront front(server.Port(), "leaf-rsa");
    if (!front.Ready)
        GTEST_SKIP() << "socat or the test certificates are not available";

    auto connection = TlsWrapConnection(server, front.Port);
    ASSERT_EQ(TlsWrapConnectError(*connection), "");
    ASSERT_NO_FATAL_FAILURE(ExpectTlsHandlerVio(*connection));
    LiveCommand(connection.get(), "CREATE TABLE wrapped (id int)")->Execute();
    auto insert = LiveCommand(connection.get(), "INSERT INTO wrapped VALUES (1), (2), (3)");
    insert->Execute();
    EXPECT_EQ(dynamic_cast<TSqlCommand&>(*insert).GetRowsAffected(), 3);

    ExpectTimeOutThenTheNextCommand(connection.get(), "wrapped", 3);
    connection->Connector()->Disconnect();

    // The test CA not given, or a certificate for another host: refused in the
    // handshake.
    auto untrusted = TlsWrapConnection(server, front.Port);
    untrusted->SSLOptions()->SetCA("");
    EXPECT_NE(TlsWrapConnectError(*untrusted), "");
    TTlsWrapFront wrong(server.Port(), "leaf-other-name");
    ASSERT_TRUE(wrong.Ready);
    auto otherHost = TlsWrapConnection(server, wrong.Port);
    EXPECT_NE(TlsWrapConnectError(*otherHost), "");
    otherHost = TlsWrapConnection(server, wrong.Port);
    otherHost->SSLOptions()->SetTrustServerCertificate(true);
    EXPECT_EQ(TlsWrapConnectError(*otherHost), "");
}

// TLS inside the SSH tunnel: the TLS options and the SSH options both on. sshd opens
// the channel to socat, which ends TLS in front of the test server; the certificate is
// checked against the database host as without the tunnel.
class TdsSSLIOHandlerSshd : public ::testing::Test {
protected:
    static inline TSshdServer Sshd;
    static inline std::string SkipReason;

    static void SetUpTestSuite() { SkipReason = Sshd.Start("tessalytlsssh"); }
    static void TearDownTestSuite() { Sshd.Stop(); }

    void SetUp() override {
        if (!SkipReason.empty())
            GTEST_SKIP() << SkipReason;
        char pattern[] = "/tmp/tessaly-tlsssh-XXXXXX";
        Folder = ::mkdtemp(pattern);
        // The test server with socat ending TLS in front of it, for every test.
        Server = std::make_unique<TTdsTestServer>();
        ASSERT_GT(Server->Port(), 0);
        Front = std::make_unique<TTlsWrapFront>(Server->Port(), "leaf-rsa");
        if (!Front->Ready)
            GTEST_SKIP() << "socat or the test certificates are not available";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!Folder.empty())
            std::filesystem::remove_all(Folder, ignored);
    }

    std::unique_ptr<TMSSQLConnection> Connection(const TTdsTestServer& server, int port) {
        auto connection = TlsWrapConnection(server, port);
        TSSHOptions& ssh = *connection->SSHOptions();
        ssh.SetEnabled(true);
        ssh.SetHostname("127.0.0.1");
        ssh.SetPort(Sshd.Port);
        ssh.SetUsername(Sshd.User);
        ssh.SetClientKey((Sshd.Dir / "id_ed25519").string());
        ssh.SetServerKey((Sshd.Dir / "host.pub").string());
        ssh.SetPath(Folder.string());
        return connection;
    }

    std::filesystem::path Folder;
    std::unique_ptr<TTdsTestServer> Server;
    std::unique_ptr<TTlsWrapFront> Front;
};

TEST_F(TdsSSLIOHandlerSshd, TdsWrappedInTlsInsideTheTunnel) {

    auto connection = Connection(*Server, Front->Port);
    ASSERT_EQ(TlsWrapConnectError(*connection), "") << ReadText(Sshd.Dir / "sshd.log");
    ASSERT_NO_FATAL_FAILURE(ExpectTlsHandlerVio(*connection));
    LiveCommand(connection.get(), "CREATE TABLE tunnelled (id int, v nvarchar(max))")->Execute();
    auto insert = LiveCommand(connection.get(), "INSERT INTO tunnelled VALUES (1, REPLICATE(N'x', 100000))");
    insert->Execute();
    EXPECT_EQ(dynamic_cast<TSqlCommand&>(*insert).GetRowsAffected(), 1);

    // Through both layers as well.
    ExpectTimeOutThenTheNextCommand(connection.get(), "tunnelled", 1);
    connection->Connector()->Disconnect();
    EXPECT_EQ(ProtocolOf(*connection).Vio(), nullptr);
    // The session went through sshd.
    EXPECT_NE(ReadText(Sshd.Dir / "sshd.log").find("Accepted publickey for " + Sshd.User), std::string::npos);

    // The certificate is still checked through the tunnel: another host's is refused
    // unless trusted, and the connection is made again after a refusal.
    TTlsWrapFront wrong(Server->Port(), "leaf-other-name");
    ASSERT_TRUE(wrong.Ready);
    auto otherHost = Connection(*Server, wrong.Port);
    EXPECT_NE(TlsWrapConnectError(*otherHost), "");
    otherHost->SSLOptions()->SetTrustServerCertificate(true);
    EXPECT_EQ(TlsWrapConnectError(*otherHost), "");
    LiveCommand(otherHost.get(), "SELECT 1")->Execute();
    otherHost->Connector()->Disconnect();
}

// A tunnel that cannot be opened (a host key other than the pinned one) fails the
// connect with the SSH failure; the protocol's SSH handler stays its own to free (under
// ASan a second free would end the program) and the next connect goes through.
TEST_F(TdsSSLIOHandlerSshd, AFailedTunnelFailsTheConnectAndTheNextWorks) {
    auto connection = Connection(*Server, Front->Port);
    connection->SSHOptions()->SetServerKey((Sshd.Dir / "id_ed25519.pub").string());
    EXPECT_NE(TlsWrapConnectError(*connection).find("Host key not verified"), std::string::npos);
    connection->SSHOptions()->SetServerKey((Sshd.Dir / "host.pub").string());
    ASSERT_EQ(TlsWrapConnectError(*connection), "");
    LiveCommand(connection.get(), "SELECT 1")->Execute();
    connection->Connector()->Disconnect();
}

// A TDS reader waiting on the tunnelled TLS stream wakes when the protocol shuts its
// transport down (as a cancelled background read is ended): the shutdown goes through
// the TLS handler to the SSH channel. The read's own time-out is a minute, so without
// that path the read ends by its time-out; the bound only guards against a hang.
TEST_F(TdsSSLIOHandlerSshd, AShutdownWakesAReaderInsideTheTunnel) {
    auto connection = Connection(*Server, Front->Port);
    ASSERT_EQ(TlsWrapConnectError(*connection), "");
    TQvVio* vio = ProtocolOf(*connection).Vio();
    ASSERT_NE(vio, nullptr);
    vio->SetTimeout(60);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        vio->Shutdown();
    });
    const auto start = std::chrono::steady_clock::now();
    uint8_t buffer[8];
    EXPECT_EQ(vio->ReadNoWait(buffer, 0, 8), 0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(vio->LastError(), EAGAIN);
    connection->Connector()->Disconnect();
}

} // namespace
} // namespace tessaly
