// Forwarding flows under load, for the thread checker: eight local connections through
// a listening channel and sshd to an echo server each start copying 16 MiB both ways;
// in the middle the channel is disconnected, which stops every flow while its threads
// read, write and wait. Root only (sshd and a throwaway account).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHFlows.h"
#include "ssh/SshdServer.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

void TrustSshdHostKey(THxMemoryStorage& storage, const TSshdServer& server) {
    auto host = PublicKeyFromFile(server.Dir / "host.pub");
    host->SetName("sshd");
    storage.GetKeys()->Add(host);
}

void SetUpSshdClient(THxSSHClient& client, THxMemoryStorage& storage, const TSshdServer& server) {
    client.SetHostName("127.0.0.1");
    client.SetPort(server.Port);
    client.SetUser(server.User);
    client.SetPassword(server.Password);
    client.SetKeyStorage(&storage);
    client.SetHostKeyName("sshd");
}

} // namespace

TEST(SshFlowsThreads, EightFlowsStoppedMidway) {
    TSshdServer server;
    const std::string skip = server.Start("tessalysshflow");
    if (!skip.empty())
        GTEST_SKIP() << skip;
    THxMemoryStorage storage(nullptr, TunnelInstance());
    TrustSshdHostKey(storage, server);
    TMultiEchoServer echo;
    {
        THxSSHClient client(nullptr);
        SetUpSshdClient(client, storage, server);
        // The texts are kept (flows raise on their own threads) so that a failure says
        // what went wrong, not only how often; they outlive the channel, whose flows may
        // still raise while it is freed.
        std::mutex errorLock;
        std::vector<std::string> errors;
        THxSSHChannel forward(nullptr);
        forward.SetClient(&client);
        forward.SetDestHost("127.0.0.1");
        forward.SetDestPort(echo.Port);
        forward.OnError = [&](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> guard(errorLock);
            errors.push_back(e.Message());
        };
        ASSERT_NO_THROW(forward.Connect()) << server.Log();

        constexpr int Flows = 8;
        constexpr int64_t Total = 16 << 20;
        constexpr int64_t StopAfter = 512 << 10;
        std::atomic<int64_t> received[Flows] = {};
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int f = 0; f < Flows; ++f)
            clients.emplace_back([&, f] {
                const int fd = ConnectLoopback(forward.ListenPort());
                if (fd < 0)
                    return;
                std::thread reader([&, fd] {
                    std::vector<char> buffer(65536);
                    while (!stop) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 100) <= 0)
                            continue;
                        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                        if (n <= 0)
                            break;
                        received[f] += n;
                    }
                });
                const std::string chunk(32768, static_cast<char>('a' + f));
                for (int64_t sent = 0; sent < Total && !stop;) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 100) <= 0)
                        continue;
                    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n <= 0 && errno != EAGAIN)
                        break;
                    if (n > 0)
                        sent += n;
                }
                reader.join();
                ::close(fd);
            });
        const bool moving = WaitFor(
            [&] {
                for (const auto& r : received)
                    if (r < StopAfter)
                        return false;
                return true;
            },
            60000);
        EXPECT_EQ(forward.Flows().FlowCount(), Flows);
        forward.Disconnect(); // stops every flow while they copy
        EXPECT_EQ(forward.Flows().FlowCount(), 0);
        stop = true;
        for (std::thread& t : clients)
            t.join();
        EXPECT_TRUE(moving);
        {
            std::lock_guard<std::mutex> guard(errorLock);
            std::string texts;
            for (const std::string& text : errors)
                texts += "\n  " + text;
            EXPECT_TRUE(errors.empty()) << errors.size() << " error(s):" << texts << "\n" << server.Log();
        }
        EXPECT_TRUE(client.Connected()) << server.Log();
    }
    server.Stop();
}

namespace {

// n bytes from fd, waiting at most timeoutMs in all.
bool RecvExactly(int fd, uint8_t* out, size_t n, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A SOCKS 5 CONNECT to 127.0.0.1:port, without authentication.
bool SocksConnect(int fd, int port) {
    const uint8_t hello[] = {5, 1, 0};
    uint8_t answer[10];
    if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello || !RecvExactly(fd, answer, 2, 10000) ||
        answer[1] != 0)
        return false;
    const uint8_t request[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
    return ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
           RecvExactly(fd, answer, 10, 10000) && answer[1] == 0;
}

enum class TEnding { Disconnect, FreeClient, FreeForward, FreeClientOnFlow };

} // namespace

// The client itself goes while eight flows copy both ways and more local connections
// keep coming (set-ups opening their channels): the connection is freed under flows that
// send, take window back and open, and none of them may touch it after, nor hold the
// disconnect up. Through a local and a dynamic (SOCKS) forward, ended by the client's
// Disconnect, by freeing the client while the forward lives, by freeing the forward
// first, and by freeing the client from a flow's own thread (the forward's socket
// event, run by the flow whose local client left).
TEST(SshFlowsThreads, TheClientGoesWhileFlowsCopyAndOpen) {
    TSshdServer server;
    const std::string skip = server.Start("tessalysshflow");
    if (!skip.empty())
        GTEST_SKIP() << skip;
    THxMemoryStorage storage(nullptr, TunnelInstance());
    TrustSshdHostKey(storage, server);
    TMultiEchoServer echo;
    const struct {
        const char* Name;
        bool Dynamic;
        TEnding Ending;
    } cases[] = {
        {"local, Disconnect", false, TEnding::Disconnect},
        {"local, client freed", false, TEnding::FreeClient},
        {"local, forward freed first", false, TEnding::FreeForward},
        {"local, client freed on a flow's thread", false, TEnding::FreeClientOnFlow},
        {"dynamic, client freed", true, TEnding::FreeClient},
        {"dynamic, forward freed first", true, TEnding::FreeForward},
        {"dynamic, client freed on a flow's thread", true, TEnding::FreeClientOnFlow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mutex clientLock;
        auto client = std::make_unique<THxSSHClient>(nullptr);
        SetUpSshdClient(*client, storage, server);
        auto forward = std::make_unique<THxSSHChannel>(nullptr);
        forward->SetClient(client.get());
        forward->SetDynamic(c.Dynamic);
        forward->SetDestHost("127.0.0.1");
        forward->SetDestPort(echo.Port);
        forward->OnError = [](TObject*, const Exception&) {};
        std::atomic<bool> freedOnFlow{false};
        if (c.Ending == TEnding::FreeClientOnFlow)
            forward->OnSocketDisconnect = [&](TObject*, const std::string&) {
                std::unique_ptr<THxSSHClient> gone;
                {
                    std::lock_guard<std::mutex> guard(clientLock);
                    gone = std::move(client);
                }
                if (gone) {
                    gone.reset();
                    freedOnFlow = true;
                }
            };
        ASSERT_NO_THROW(forward->Connect()) << server.Log();
        const int32_t port = forward->ListenPort();

        constexpr int Flows = 8;
        std::atomic<int64_t> received[Flows] = {};
        std::atomic<bool> stop{false};
        std::atomic<bool> firstLeaves{false};
        auto copy = [&](int f, int rounds) {
            const int fd = ConnectLoopback(port);
            if (fd < 0)
                return;
            if (c.Dynamic && !SocksConnect(fd, echo.Port)) {
                ::close(fd);
                return;
            }
            const std::string chunk(32768, static_cast<char>('a' + f % 26));
            std::vector<char> buffer(65536);
            for (int round = 0; round < rounds && !stop && !(f == 0 && firstLeaves); ++round) {
                pollfd p{fd, POLLIN | POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                if ((p.revents & POLLIN) != 0) {
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN))
                        break;
                    if (n > 0 && f < Flows)
                        received[f] += n;
                }
                if ((p.revents & POLLOUT) != 0 &&
                    ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN)
                    break;
                if ((p.revents & (POLLERR | POLLHUP)) != 0)
                    break;
            }
            ::close(fd);
        };
        std::vector<std::thread> clients;
        for (int f = 0; f < Flows; ++f)
            clients.emplace_back(copy, f, 100000);
        const bool moving = WaitFor(
            [&] {
                for (const auto& r : received)
                    if (r < (256 << 10))
                        return false;
                return true;
            },
            60000);
        // New ones keep arriving, and leaving, while the client goes: flows end and are
        // freed on other threads while it lets go of them.
        std::vector<std::thread> more;
        for (int m = 0; m < 3; ++m)
            more.emplace_back([&, m] {
                for (int i = 0; i < 400 && !stop; ++i)
                    copy(Flows + m * 400 + i, 1 + i % 3);
            });
        const auto start = std::chrono::steady_clock::now();
        switch (c.Ending) {
        case TEnding::Disconnect:
            client->Disconnect();
            break;
        case TEnding::FreeClient:
            client.reset();
            break;
        case TEnding::FreeForward:
            forward.reset();
            client.reset();
            break;
        case TEnding::FreeClientOnFlow:
            firstLeaves = true;
            EXPECT_TRUE(WaitFor([&] { return freedOnFlow.load(); }));
            break;
        }
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (forward) {
            if (c.Ending != TEnding::Disconnect) {
                EXPECT_EQ(forward->Client(), nullptr);
                // Without its client the listener ends on its own.
                EXPECT_TRUE(WaitFor([&] { return !forward->Connected(); }));
            }
            forward->Disconnect();
            EXPECT_EQ(forward->Flows().FlowCount(), 0);
        }
        stop = true;
        for (std::thread& t : more)
            t.join();
        for (std::thread& t : clients)
            t.join();
        forward.reset();
        {
            std::lock_guard<std::mutex> guard(clientLock);
            if (client) {
                EXPECT_FALSE(client->Connected());
                client.reset();
            }
        }
        EXPECT_TRUE(moving) << server.Log();
        EXPECT_LT(tookMs, 20000);
    }
    server.Stop();
}
