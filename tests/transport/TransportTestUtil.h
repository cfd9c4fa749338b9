#pragma once
// Test transports of the transport tests: a scripted one that records what the base
// asks of its primitives, one over a real socket descriptor (socketpair or TCP), and
// a Python TCP peer that sends a payload in delayed pieces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackUtil.h"
#include "TestUtil.h"
#include "runtime/RtlFormat.h"
#include "transport/QvVio.h"
#include "transport/SocketTestUtil.h"

namespace tessaly::testutil {

// Hands out scripted chunks to ReadNoWait and scripted results to WriteNoWait, and
// records every call.
class TScriptedVio : public TQvVio {
public:
    struct TCall {
        int32_t Offset;
        int32_t Count;
    };
    struct TWriteStep {
        int32_t Result;
        int32_t Error; // LastError to leave when Result is 0
    };

    ~TScriptedVio() override { CloseForDestruction(); }

    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
        Reads.push_back({offset, count});
        ClearLastError();
        if (Chunks.empty())
            return 0;
        TBytes& chunk = Chunks.front();
        if (chunk.empty()) { // an empty chunk is a failed read
            Chunks.pop_front();
            SetLastError(104, "Connection reset");
            return 0;
        }
        const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(chunk.size()));
        std::memcpy(buffer + offset, chunk.data(), static_cast<size_t>(n));
        chunk.erase(chunk.begin(), chunk.begin() + n);
        if (chunk.empty())
            Chunks.pop_front();
        return n;
    }
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
        Writes.push_back({offset, count});
        ClearLastError();
        if (WriteSteps.empty()) {
            Written.insert(Written.end(), buffer + offset, buffer + offset + count);
            return count;
        }
        const TWriteStep step = WriteSteps.front();
        WriteSteps.pop_front();
        const int32_t n = std::min(step.Result, count);
        Written.insert(Written.end(), buffer + offset, buffer + offset + n);
        if (n == 0 && step.Error != 0)
            SetLastError(step.Error, "Broken pipe");
        return n;
    }
    bool WaitForData(int32_t) override { return !Chunks.empty(); }
    void Shutdown() override {
        Log.push_back("Shutdown");
        if (ShutdownFails)
            throw Exception("shutdown failed");
    }
    void DoClose() override { Log.push_back("DoClose"); }
    int32_t GetReceiveTimeout() override { return ReceiveTimeout; }
    void SetReceiveTimeout(int32_t v) override { ReceiveTimeout = v; }
    int32_t GetConnectionTimeout() override { return ConnectionTimeout; }
    void SetConnectionTimeout(int32_t v) override { ConnectionTimeout = v; }
    int32_t GetSendTimeout() override { return SendTimeout; }
    void SetSendTimeout(int32_t v) override { SendTimeout = v; }

    std::deque<TBytes> Chunks;
    std::deque<TWriteStep> WriteSteps;
    std::vector<TCall> Reads;
    std::vector<TCall> Writes;
    TBytes Written;
    std::vector<std::string> Log;
    int Pauses = 0;
    bool ShutdownFails = false;
    int32_t ReceiveTimeout = 0;
    int32_t ConnectionTimeout = 0;
    int32_t SendTimeout = 0;

protected:
    void RetryPause() override { ++Pauses; }
};

// A transport over a connected stream socket it owns. Shutdown shuts down both
// directions, which wakes a receive thread waiting in poll; the descriptor is closed
// only in DoClose, after that thread has stopped.
class TFdVio : public TQvVio {
public:
    explicit TFdVio(int fd, int32_t receiveTimeoutMs = 10000)
        : FFd(fd), FReceiveTimeoutMs(receiveTimeoutMs) {}
    ~TFdVio() override { CloseForDestruction(); }

    void Connect() override { TryConnect(); }
    bool GetConnected() override { return FFd.load() >= 0 && !Closed(); }
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
        ClearLastError();
        const int fd = FFd.load();
        if (fd < 0)
            throw SocketException("Socket not connected");
        if (!Poll(fd, FReceiveTimeoutMs))
            return 0;
        const ssize_t n = ::recv(fd, buffer + offset, static_cast<size_t>(count), 0);
        if (n < 0) {
            const int code = errno;
            SetLastError(code, Format("Error on data reading from the connection:\r\n%s", strerror(code)));
            return 0;
        }
        return static_cast<int32_t>(n);
    }
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
        ClearLastError();
        const ssize_t n = ::send(FFd.load(), buffer + offset, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n < 0) {
            const int code = errno;
            SetLastError(code, Format("Error on data writing to the connection:\r\n%s", strerror(code)));
            return 0;
        }
        return static_cast<int32_t>(n);
    }
    bool WaitForData(int32_t timeoutMs) override {
        const int fd = FFd.load();
        return fd >= 0 && Poll(fd, timeoutMs);
    }
    void Shutdown() override {
        const int fd = FFd.load();
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    void DoClose() override {
        const int fd = FFd.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    }

private:
    static bool Poll(int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }
    std::atomic<int> FFd;
    int32_t FReceiveTimeoutMs;
};

struct TSocketPair {
    int Ours = -1;
    int Theirs = -1;
    TSocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            Ours = fds[0];
            Theirs = fds[1];
        }
    }
    ~TSocketPair() { CloseTheirs(); }
    void CloseTheirs() {
        if (Theirs >= 0)
            ::close(Theirs);
        Theirs = -1;
    }
    void Send(const std::string& s) const { ::send(Theirs, s.data(), s.size(), MSG_NOSIGNAL); }
};

// Runs tests/transport/peers/tcp_peer.py: it listens on 127.0.0.1, sends a payload
// ("hex:<hex>" or "pattern:<size>:<seed>", the bytes of Pattern()) in pieces of the
// given sizes with `delayMs` between them, and closes.
class TPythonPeer {
public:
    TPythonPeer(const std::string& payload, const std::vector<int>& pieces, int delayMs) {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "peers" / "tcp_peer.py";
        std::string sizes;
        for (int p : pieces)
            sizes += (sizes.empty() ? "" : ",") + std::to_string(p);
        FProcess = std::make_unique<TPeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", script.string(), payload, sizes, std::to_string(delayMs)});
        FPort = std::atoi(FProcess->ReadLine(60000).c_str());
    }
    static std::string Hex(const std::string& bytes) {
        return "hex:" + ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    static std::string PatternSpec(size_t size, uint32_t seed) {
        return "pattern:" + std::to_string(size) + ":" + std::to_string(seed);
    }
    // A connected socket to the peer, or -1.
    int Connect() const { return FPort > 0 ? ConnectLoopback(FPort) : -1; }

private:
    // Killed with the object: a peer whose connection never came ends all the same.
    std::unique_ptr<TPeerProcess> FProcess;
    int FPort = 0;
};

inline TBytes Pattern(size_t n, uint32_t seed = 1) {
    TBytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// Polls `done` every millisecond for at most timeoutMs.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tessaly::testutil
