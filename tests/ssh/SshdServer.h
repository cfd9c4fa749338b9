#pragma once
// The sshd peer (ssh/SshdPeer.h) with the SSH tests' helpers, and a loopback echo
// server that serves many clients at once.

#include <poll.h>
#include <pwd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "ssh/SshPeerUtil.h"
#include "ssh/SshdPeer.h"

namespace tessaly::testutil {

// Echoes every client it accepts until the client closes; each wait bounded, every
// thread ended by the destructor.
class TMultiEchoServer {
public:
    TMultiEchoServer() {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 64);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        FAccept = std::thread([this] { AcceptLoop(); });
    }
    ~TMultiEchoServer() {
        FStop = true;
        FAccept.join();
        std::lock_guard<std::mutex> guard(FLock);
        for (std::thread& t : FClients)
            t.join();
        ::close(FListen);
    }
    int Port = 0;
    std::atomic<int> Accepted{0};

private:
    void AcceptLoop() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++Accepted;
            std::lock_guard<std::mutex> guard(FLock);
            FClients.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        std::vector<char> buffer(65536);
        while (!FStop) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::send(fd, buffer.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += w;
            }
        }
        ::close(fd);
    }
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FAccept;
    std::mutex FLock;
    std::list<std::thread> FClients;
};

} // namespace tessaly::testutil
