// The whole TDS stream wrapped in TLS by the TLS I/O handler (the TLS options'
// Enabled): socat OPENSSL-LISTEN in front of the bundled test server, the test CA of
// tdsserver.tlscerts given as the options' CA file. Login, a batch and a command
// time-out through the wrapper; an untrusted certificate or another host's is refused
// before any TDS byte reaches the server.

#include <gtest/gtest.h>

#include <cerrno>

#include "dataset/QvProps.h"
#include "mssql/SqlCommand.h"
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

TEST(TdsSSLIOHandler, TdsWrappedInTlsThroughSocat) {
    TTdsTestServer server;
    ASSERT_GT(server.Port(), 0);
    TTlsWrapFront front(server.Port(), "leaf-rsa");
    if (!front.Ready)
        GTEST_SKIP() << "socat or the test certificates are not available";

    auto connection = TlsWrapConnection(server, front.Port);
    ASSERT_EQ(TlsWrapConnectError(*connection), "");
    auto& protocol =
        static_cast<TTDSProtocol&>(*static_cast<TTDSConnector*>(connection->Connector())->Protocol());
    auto* vio = dynamic_cast<TQvVioHandler*>(protocol.Vio());
    ASSERT_NE(vio, nullptr);
    EXPECT_EQ(vio->IOHandler()->GetProtocolName(), "ssl");
    EXPECT_TRUE(vio->GetIsSecure());
    LiveCommand(connection.get(), "CREATE TABLE wrapped (id int)")->Execute();
    auto insert = LiveCommand(connection.get(), "INSERT INTO wrapped VALUES (1), (2), (3)");
    insert->Execute();
    EXPECT_EQ(dynamic_cast<TSqlCommand&>(*insert).GetRowsAffected(), 3);

    // A command that outlasts its time-out ends as it does over TCP, and the connection
    // takes the next one.
    auto slow = LiveCommand(connection.get(), "WAITFOR DELAY '00:00:30'");
    slow->SetProp(propCommandTimeout, Variant(int32_t(1)));
    try {
        slow->Execute();
        ADD_FAILURE() << "the wait was not cut short";
    } catch (const ETDSError& e) {
        EXPECT_EQ(e.TDS_error_code, EAGAIN) << e.Message();
    }
    auto again = LiveCommand(connection.get(), "DELETE FROM wrapped");
    again->Execute();
    EXPECT_EQ(dynamic_cast<TSqlCommand&>(*again).GetRowsAffected(), 3);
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

} // namespace
} // namespace tessaly
