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

// The client itself goes while eight flows copy both ways and more local connections
// keep coming (set-ups opening their channels): the connection is freed under flows that
// send, take window back and open, and none of them may touch it after, nor hold the
// disconnect up.
TEST(SshFlowsThreads, TheClientGoesWhileFlowsCopyAndOpen) {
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
        THxSSHChannel forward(nullptr);
        forward.SetClient(&client);
        forward.SetDestHost("127.0.0.1");
        forward.SetDestPort(echo.Port);
        forward.OnError = [](TObject*, const Exception&) {};
        ASSERT_NO_THROW(forward.Connect()) << server.Log();
        const int32_t port = forward.ListenPort();

        constexpr int Flows = 8;
        std::atomic<int64_t> received[Flows] = {};
        std::atomic<bool> stop{false};
        auto copy = [&](int f) {
            const int fd = ConnectLoopback(port);
            if (fd < 0)
                return;
            const std::string chunk(32768, static_cast<char>('a' + f % 26));
            std::vector<char> buffer(65536);
            for (int round = 0; round < 100000 && !stop; ++round) {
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
            clients.emplace_back(copy, f);
        const bool moving = WaitFor(
            [&] {
                for (const auto& r : received)
                    if (r < (256 << 10))
                        return false;
                return true;
            },
            60000);
        // New ones keep arriving while the client goes.
        std::thread more([&] {
            for (int i = 0; i < 200 && !stop; ++i)
                copy(Flows + i);
        });
        const auto start = std::chrono::steady_clock::now();
        client.Disconnect();
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        forward.Disconnect();
        stop = true;
        more.join();
        for (std::thread& t : clients)
            t.join();
        EXPECT_TRUE(moving) << server.Log();
        EXPECT_FALSE(client.Connected());
        EXPECT_EQ(forward.Flows().FlowCount(), 0);
        EXPECT_LT(tookMs, 20000);
    }
    server.Stop();
}
