// The secure socket's background reader against the owner's thread (the program runs
// under ThreadSanitizer too): a failure arriving while the owner writes and asks for
// the error, and the peer's data and close_notify arriving while the owner receives
// and shuts down. The peer is openssl s_server -rev on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ReverseServerPeer.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSecureSocket.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {
namespace secure_socket_threads_test {

using namespace testutil;

struct TThreadsClient {
    TTLSHelloExtensions Own;
    TTLSHelloExtensions Received;
    THxSecurityOptions Options;
    std::unique_ptr<TSecureSocket> Socket;

    explicit TThreadsClient(int port) {
        Options.Protocols = THxSSLProtocols{spTls12};
        Options.SetCipherAlgorithms({caECDHE_ECDSA_AES_128_GCM_SHA256});
        Options.TrustServerCertificate = true;
        Options.Timeout = 10000;
        Options.UseAsyncReceive = true;
        Options.StartAsyncReceive = true;
        Own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
        Own.Add(new TTLSRenegotiationIndicationExtension());
        Own.Add(new TTLSExtendedMasterSecretExtension());
        Options.ClientHelloExtensions = &Own;
        Options.ServerHelloExtensions = &Received;
        Socket = TSecureSocket::Create(nullptr, nullptr, "", "127.0.0.1", port, ivIPv4, true);
        Socket->SetTimeout(10);
        Socket->Connect(nullptr);
        Socket->SetSecurityOptions(Options);
        Socket->SetIsSecure(true);
    }
    void Write(const std::string& text) {
        Socket->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
    }
};

// The server goes away (no close_notify) while the owner writes lines and asks for the
// error: the reader stores the failure, the owner sees it through GetError and Write.
TEST(HxSecureSocketThreads, FailureArrivesWhileTheOwnerWrites) {
    if (!ReverseServerFiles().Ready)
        GTEST_SKIP() << "openssl not installed";
    const int port = FreePort();
    auto server = StartReverseServer(port, 1);
    ASSERT_NE(server, nullptr);
    TThreadsClient client(port);
    std::atomic<int> arrivals{0};
    client.Socket->SetOnAsyncReceive([&](TObject*) { ++arrivals; });
    std::thread killer([&] {
        for (int i = 0; i < 500 && arrivals.load() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server.reset();
    });
    // The failure reaches the owner one way or another: a Write that meets the closed
    // socket ("Socket error") or the broken pipe, GetError, or a Receive.
    bool writeFailed = false;
    bool errorSeen = false;
    for (int i = 0; i < 2000 && !writeFailed; ++i) {
        try {
            client.Write("line " + std::to_string(i) + "\n");
        } catch (const SocketException&) {
            writeFailed = true;
        } catch (const Exception&) {
            errorSeen = true;
        }
        errorSeen = errorSeen || client.Socket->GetError() != nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    killer.join();
    EXPECT_TRUE(writeFailed);
    uint8_t buffer[4096];
    for (int i = 0; i < 1000; ++i) {
        try {
            if (client.Socket->Receive(buffer, 0, sizeof buffer) <= 0)
                break;
        } catch (const Exception&) {
            // The end without close_notify, or the reset that the server's exit
            // caused: raised once, the next Receive returns 0.
            errorSeen = true;
        }
    }
    EXPECT_TRUE(errorSeen || writeFailed);
    EXPECT_FALSE(client.Socket->GetConnected());
}

// Lines go out and come back reversed while the reader runs; the owner shuts down in
// the middle of the replies, the server answers with its close_notify, and the owner
// reads to the end. Several rounds, each socket freed with the reader just finished.
TEST(HxSecureSocketThreads, ReceiveAndShutdownBesideTheReader) {
    if (!ReverseServerFiles().Ready)
        GTEST_SKIP() << "openssl not installed";
    constexpr int Rounds = 4;
    const int port = FreePort();
    auto server = StartReverseServer(port, Rounds);
    ASSERT_NE(server, nullptr);
    for (int round = 0; round < Rounds; ++round) {
        TThreadsClient client(port);
        std::string expected;
        for (int i = 0; i < 20; ++i) {
            const std::string line = "round " + std::to_string(round) + " line " + std::to_string(i);
            client.Write(line + "\n");
            expected += std::string(line.rbegin(), line.rend()) + "\n";
        }
        std::string got;
        uint8_t buffer[64];
        while (got.size() < expected.size() / 2) {
            const int32_t n = client.Socket->Receive(buffer, 0, sizeof buffer);
            ASSERT_GT(n, 0);
            got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        client.Socket->Shutdown();
        for (int i = 0; i < 10000; ++i) {
            const int32_t n = client.Socket->Receive(buffer, 0, sizeof buffer);
            if (n <= 0)
                break;
            got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(client.Socket->GetError(), nullptr);
    }
}

} // namespace secure_socket_threads_test
} // namespace tessaly
