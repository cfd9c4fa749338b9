// The secure socket's background reader against the owner's thread (the program runs
// under ThreadSanitizer too): a failure arriving while the owner writes and asks for
// the error, and the peer's data and close_notify arriving while the owner receives
// and shuts down; a writer thread and a reader thread on one socket; the reader held
// back and restarted by a slow owner; the close handler outside the socket's locks. The peer is openssl
// s_server -rev on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

// openssl s_server -rev on a free port of 127.0.0.1; the tests skip without openssl.
class HxSecureSocketThreads : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ReverseServerFiles().Ready)
            GTEST_SKIP() << "openssl not installed";
    }
    // Starts the server for `accepts` connections (fails the test when it does not come up).
    void StartServer(int accepts) {
        Port = FreePort();
        Server = StartReverseServer(Port, accepts);
        ASSERT_NE(Server, nullptr);
    }
    int Port = 0;
    std::unique_ptr<TPeerProcess> Server;
};

// The server goes away (no close_notify) while the owner writes lines and asks for the
// error: the reader stores the failure, the owner sees it through GetError and Write.
TEST_F(HxSecureSocketThreads, FailureArrivesWhileTheOwnerWrites) {
    ASSERT_NO_FATAL_FAILURE(StartServer(1));
    TThreadsClient client(Port);
    std::atomic<int> arrivals{0};
    client.Socket->SetOnAsyncReceive([&](TObject*) { ++arrivals; });
    std::thread killer([&] {
        for (int i = 0; i < 500 && arrivals.load() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Server.reset();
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
TEST_F(HxSecureSocketThreads, ReceiveAndShutdownBesideTheReader) {
    constexpr int Rounds = 4;
    ASSERT_NO_FATAL_FAILURE(StartServer(Rounds));
    for (int round = 0; round < Rounds; ++round) {
        TThreadsClient client(Port);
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

// Full duplex: one thread writes lines while another receives the reversed lines on
// the same socket. Each clears and sets the socket's kept failure; then the server goes
// away without close_notify: the reader gets the failure once and then the end, the
// writer "Socket error" or the broken pipe, and GetError a copy of the failure.
TEST_F(HxSecureSocketThreads, WriterAndReaderThreadsShareTheSocket) {
    ASSERT_NO_FATAL_FAILURE(StartServer(1));
    TThreadsClient client(Port);
    constexpr int Lines = 300;
    std::string expected;
    for (int i = 0; i < Lines; ++i) {
        const std::string line = "duplex line " + std::to_string(i);
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    std::thread writer([&] {
        for (int i = 0; i < Lines; ++i)
            client.Write("duplex line " + std::to_string(i) + "\n");
    });
    std::string got;
    uint8_t buffer[512];
    // Bounded: each Receive returns data, 0 at the end, or raises after 10 s.
    for (int i = 0; i < 100000 && got.size() < expected.size(); ++i) {
        const int32_t n = client.Socket->Receive(buffer, 0, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(client.Socket->GetError(), nullptr);

    Server.reset();
    int failures = 0;
    std::thread reader([&] {
        uint8_t in[64];
        for (int i = 0; i < 1000; ++i) {
            try {
                if (client.Socket->Receive(in, 0, sizeof in) <= 0)
                    break;
            } catch (const Exception&) {
                ++failures;
            }
        }
    });
    bool writeFailed = false;
    for (int i = 0; i < 2000 && !writeFailed; ++i) {
        try {
            client.Write("after\n");
        } catch (const Exception&) {
            writeFailed = true;
        }
        (void)client.Socket->GetError();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_TRUE(writeFailed);
    // The end without close_notify (or the reset the server's exit caused), once.
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(client.Socket->GetConnected());
}

// The reader stops reading the transport while the owner falls behind and is restarted
// from the owner's thread as it reads: lines written on one thread, their echo read on
// another slowly enough for the reader to pause many times, all of it in order.
TEST_F(HxSecureSocketThreads, ReaderHeldBackAndRestartedByTheOwner) {
    ASSERT_NO_FATAL_FAILURE(StartServer(1));
    TThreadsClient client(Port);
    constexpr int Lines = 4000;
    std::string expected;
    std::vector<std::string> lines;
    for (int i = 0; i < Lines; ++i) {
        lines.push_back(std::to_string(i) + " " + std::string(240, static_cast<char>('a' + i % 26)));
        expected += std::string(lines.back().rbegin(), lines.back().rend()) + "\n";
    }
    std::thread writer([&] {
        try {
            for (const std::string& line : lines)
                client.Write(line + "\n");
        } catch (const Exception&) {
            // The reads below fall short then.
        }
    });
    TReceiveBuffer& received = client.Socket->Controller()->ReceiveBuffer();
    for (int i = 0; i < 1000 && !received.WriterPaused(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(received.WriterPaused());
    std::string got;
    uint8_t buffer[4096];
    for (int i = 0; i < 100000 && got.size() < expected.size(); ++i) {
        int32_t n = 0;
        try {
            n = client.Socket->Receive(buffer, 0, sizeof buffer);
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message();
            break;
        }
        if (n <= 0)
            break;
        got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        if (i % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(client.Socket->GetError(), nullptr);
}

// The transport's close handler runs after the close, outside the socket's write lock:
// a handler that takes a lock the owner holds while writing forms no lock-order cycle
// with the background reader's close (ThreadSanitizer reports one otherwise), and it
// runs once.
TEST_F(HxSecureSocketThreads, CloseHandlerRunsOutsideTheWriteLock) {
    ASSERT_NO_FATAL_FAILURE(StartServer(1));
    TThreadsClient client(Port);
    std::mutex ownerLock;
    std::atomic<int> closes{0};
    std::atomic<bool> connectedInHandler{true};
    TSecureSocket* socket = client.Socket.get();
    socket->SetOnClose([&](TObject*) {
        std::lock_guard<std::mutex> guard(ownerLock);
        connectedInHandler = socket->GetConnected();
        ++closes;
    });
    {
        std::lock_guard<std::mutex> guard(ownerLock);
        client.Write("under the owner's lock\n");
    }
    uint8_t buffer[64];
    ASSERT_GT(socket->Receive(buffer, 0, sizeof buffer), 0);
    Server.reset();
    // Bounded: the reader closes as soon as the server's end arrives.
    for (int i = 0; i < 3000 && closes.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(connectedInHandler.load());
    socket->Close();
    EXPECT_EQ(closes.load(), 1);
}

} // namespace secure_socket_threads_test
} // namespace tessaly
