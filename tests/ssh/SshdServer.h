#pragma once
// The sshd peer (ssh/SshdPeer.h) with the SSH tests' helpers, a loopback echo server
// that serves many clients at once, and a relay that corrupts one byte of a server's
// stream.

#include <poll.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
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

// Passes one client's connection on to a server on 127.0.0.1:`serverPort`, and flips
// the lowest bit of the byte at offset `flipAt` of what the server sends (once). Each
// wait is bounded; the destructor ends the thread.
class TByteFlipRelay {
public:
    TByteFlipRelay(int serverPort, int64_t flipAt) : FServerPort(serverPort), FFlipAt(flipAt) {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 4);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TByteFlipRelay() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    int Port = 0;
    std::atomic<bool> Flipped{false};
    std::chrono::steady_clock::time_point FlippedAt;

private:
    void Run() {
        int client = -1;
        for (int i = 0; i < 600 && client < 0 && !FStop; ++i) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                client = ::accept(FListen, nullptr, nullptr);
        }
        if (client < 0)
            return;
        const int server = ConnectLoopback(FServerPort);
        std::vector<char> buffer(65536);
        int64_t fromServer = 0;
        while (!FStop && server >= 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const ssize_t n = ::recv(p[side].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                if (side == 1) {
                    if (!Flipped && FFlipAt >= fromServer && FFlipAt < fromServer + n) {
                        buffer[static_cast<size_t>(FFlipAt - fromServer)] ^= 1;
                        FlippedAt = std::chrono::steady_clock::now();
                        Flipped = true;
                    }
                    fromServer += n;
                }
                const int to = side == 0 ? server : client;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w =
                        ::send(to, buffer.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) {
                        ended = true;
                        break;
                    }
                    off += w;
                }
            }
            if (ended)
                break;
        }
        ::close(client);
        if (server >= 0)
            ::close(server);
    }
    int FServerPort;
    int64_t FFlipAt;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Passes one client on to sshd but lets through only the start of the server's side,
// then holds the connection open without a word: nothing (a silent server), the
// identification line, or the line and the server's first packet (its KEXINIT, so the
// key exchange stops midway). Bounded waits; the destructor ends the thread.
class TStallingRelay {
public:
    enum TStall { stSilent, stAfterIdentification, stAfterKexInit };
    TStallingRelay(int serverPort, TStall stall) : FServerPort(serverPort), FStall(stall) {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 4);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TStallingRelay() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    int Port = 0;

private:
    // How much of the server's bytes so far may pass (-1: not known yet).
    int64_t Allowed(const std::string& seen) const {
        if (FStall == stSilent)
            return 0;
        const size_t lf = seen.find('\n');
        if (lf == std::string::npos)
            return -1;
        if (FStall == stAfterIdentification)
            return int64_t(lf + 1);
        if (seen.size() < lf + 5)
            return -1;
        const auto* p = reinterpret_cast<const uint8_t*>(seen.data() + lf + 1);
        const int64_t length = int64_t(p[0]) << 24 | int64_t(p[1]) << 16 | int64_t(p[2]) << 8 | p[3];
        return int64_t(lf + 1) + 4 + length;
    }
    void Run() {
        int client = -1;
        for (int i = 0; i < 600 && client < 0 && !FStop; ++i) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                client = ::accept(FListen, nullptr, nullptr);
        }
        if (client < 0)
            return;
        const int server = ConnectLoopback(FServerPort);
        std::vector<char> buffer(65536);
        std::string seen;
        int64_t passed = 0;
        while (!FStop && server >= 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const ssize_t n = ::recv(p[side].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                if (side == 0) {
                    ::send(server, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
                    continue;
                }
                seen.append(buffer.data(), static_cast<size_t>(n));
                const int64_t allowed = Allowed(seen);
                const int64_t limit = allowed < 0 ? int64_t(seen.size()) : allowed;
                if (limit > passed) {
                    ::send(client, seen.data() + passed, static_cast<size_t>(limit - passed), MSG_NOSIGNAL);
                    passed = limit;
                }
            }
            if (ended)
                break;
        }
        // Held open to the end: the client must give up by itself.
        while (!FStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(client);
        if (server >= 0)
            ::close(server);
    }
    int FServerPort;
    TStall FStall;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace tessaly::testutil
