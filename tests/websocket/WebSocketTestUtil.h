#pragma once
// Helpers of the WebSocket client tests: a memory transport under a connection the
// client takes over (what the server "sends" is pushed in, what the client writes is
// kept), a parser of the client's masked frames, frames as a server writes them, the
// peer processes, and bounded waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "transport/HxHttpConnection.h"
#include "transport/QvVio.h"
#include "transport/SocketTestUtil.h"
#include "websocket/HxWebSocketClient.h"

namespace tessaly {
namespace wstest {

// A transport over two memory queues. Passive: the receive thread never fires, so a
// test drives the receive path itself; otherwise pushed bytes wake the receive thread.
// After EndInput, the input reads as a peer that closed its side.
class TMemoryVio : public TQvVio {
public:
    explicit TMemoryVio(bool passive) : FPassive(passive) {}
    ~TMemoryVio() override { CloseForDestruction(); }
    void Connect() override { TryConnect(); }
    void Push(const TBytes& bytes) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FIn.insert(FIn.end(), bytes.begin(), bytes.end());
        }
        FCond.notify_all();
    }
    void EndInput() {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FEnded = true;
        }
        FCond.notify_all();
    }
    TBytes TakeWritten() {
        std::lock_guard<std::mutex> guard(FLock);
        TBytes out;
        out.swap(FOut);
        return out;
    }
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
        std::lock_guard<std::mutex> guard(FLock);
        const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(FIn.size()));
        std::copy(FIn.begin(), FIn.begin() + n, buffer + offset);
        FIn.erase(FIn.begin(), FIn.begin() + n);
        return n;
    }
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
        std::lock_guard<std::mutex> guard(FLock);
        if (FShut) {
            SetLastError(32, "Broken pipe");
            return 0;
        }
        FOut.insert(FOut.end(), buffer + offset, buffer + offset + count);
        return count;
    }
    bool WaitForData(int32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(FLock);
        const auto ready = [&] { return !FIn.empty() || FEnded || FShut; };
        if (timeoutMs == 0)
            return !FShut && (!FIn.empty() || FEnded);
        if (timeoutMs < 0) {
            if (FPassive) {
                FCond.wait(lock, [&] { return FShut; });
                return false;
            }
            FCond.wait(lock, ready);
        } else {
            FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        return !FShut && (!FIn.empty() || FEnded);
    }
    void Shutdown() override {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FShut = true;
        }
        FCond.notify_all();
    }
    void DoClose() override {}
    // The last time-out the connection passed down.
    int32_t GetReceiveTimeout() override { return FReceiveTimeout; }
    void SetReceiveTimeout(int32_t value) override { FReceiveTimeout = value; }
    int32_t GetConnectionTimeout() override { return 0; }
    void SetConnectionTimeout(int32_t) override {}
    int32_t GetSendTimeout() override { return 0; }
    void SetSendTimeout(int32_t) override {}

private:
    const bool FPassive;
    std::mutex FLock;
    std::condition_variable FCond;
    TBytes FIn, FOut;
    bool FEnded = false;
    bool FShut = false;
    std::atomic<int32_t> FReceiveTimeout{0};
};

// Opens the client on a memory transport; the vio stays owned by the connection.
inline TMemoryVio* OpenOnMemory(THxWebSocketClient& client, bool passive) {
    auto vio = TQvVio::Create<TMemoryVio>(passive);
    TMemoryVio* raw = vio.get();
    auto* connection = new THxSecureConnection();
    THxSecureConnectionParameters parameters;
    connection->InitWithTransport(parameters, std::move(vio));
    connection->Connect();
    client.TakeOver(connection);
    return raw;
}

struct TFrame {
    bool Fin = false;
    uint8_t Rsv = 0;
    uint8_t Opcode = 0;
    bool Masked = false;
    TBytes Payload;
    size_t HeaderSize = 0;
};

// The client's frames, unmasked.
inline std::vector<TFrame> ParseFrames(const TBytes& bytes) {
    std::vector<TFrame> frames;
    size_t p = 0;
    while (p + 2 <= bytes.size()) {
        TFrame f;
        f.Fin = bytes[p] & 0x80;
        f.Rsv = (bytes[p] >> 4) & 7;
        f.Opcode = bytes[p] & 0x0F;
        f.Masked = bytes[p + 1] & 0x80;
        uint64_t n = bytes[p + 1] & 0x7F;
        size_t q = p + 2;
        if (n == 126) {
            n = (uint64_t{bytes[q]} << 8) | bytes[q + 1];
            q += 2;
        } else if (n == 127) {
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | bytes[q + i];
            q += 8;
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (f.Masked) {
            std::copy(bytes.begin() + q, bytes.begin() + q + 4, key);
            q += 4;
        }
        f.HeaderSize = q - p;
        if (q + n > bytes.size())
            break;
        for (uint64_t i = 0; i < n; ++i)
            f.Payload.push_back(bytes[q + i] ^ key[i % 4]);
        p = q + n;
        frames.push_back(std::move(f));
    }
    return frames;
}

// A frame as a server writes it (unmasked).
inline TBytes ServerFrame(uint8_t opcode, const TBytes& payload, bool fin = true) {
    TBytes f{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
    const size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<uint8_t>(n));
    } else if (n < 65536) {
        f.push_back(126);
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<uint8_t>(uint64_t{n} >> (8 * i)));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline TBytes Bytes(const std::string& s) {
    return TBytes(s.begin(), s.end());
}

// Polls until the condition holds, at most timeoutMs.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool Inactive(const THxWebSocketClient& c) {
    return c.State() == sClosed || c.State() == sAborted;
}

inline std::filesystem::path SourceDir() {
#ifdef TESSALY_WEBSOCKET_TESTS_DIR
    return std::filesystem::path(TESSALY_WEBSOCKET_TESTS_DIR);
#else
    return std::filesystem::path(__FILE__).parent_path();
#endif
}

// Why the npm ws peer cannot run here, or "" when it can: node and the package in
// tests/servers/node_modules (both installed by scripts/deps.sh --tests). A test or a
// row that needs it is skipped with this reason.
inline std::string NpmWsMissing() {
    std::error_code ignored;
    if (!std::filesystem::exists("/usr/bin/node", ignored))
        return "npm ws cannot run: /usr/bin/node is not installed (scripts/deps.sh --tests installs it)";
    const auto ws = SourceDir().parent_path() / "servers" / "node_modules" / "ws" / "package.json";
    if (!std::filesystem::exists(ws, ignored))
        return "npm ws cannot run: " + ws.parent_path().string() +
               " is not installed (scripts/deps.sh --tests installs it)";
    return std::string();
}

// A server process that prints its port first.
class TServer {
public:
    explicit TServer(const std::vector<std::string>& argv) {
        FProcess = std::make_unique<testutil::TPeerProcess>(argv);
        Port = std::atoi(FProcess->ReadLine().c_str());
    }
    std::string Url(const std::string& path, const std::string& scheme = "ws") const {
        return scheme + "://127.0.0.1:" + std::to_string(Port) + path;
    }
    // The next line the server printed that holds `what`, or "" after timeoutMs.
    std::string LineWith(const std::string& what, int timeoutMs = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            std::string line = FProcess->ReadLine(std::max(left, 1));
            if (line.find(what) != std::string::npos)
                return line;
            FSeen += line + "\n";
        }
        return std::string();
    }
    const std::string& Seen() const { return FSeen; }
    int Port = 0;

private:
    std::unique_ptr<testutil::TPeerProcess> FProcess;
    std::string FSeen;
};

// What a Connect raised: its text, its status (HTTP) or error code (socket), and how
// long it took ("connected" when it did not fail).
struct TFailure {
    std::string Message;
    int32_t Code = 0;
    int64_t Ms = 0;
};

inline TFailure ConnectFailure(THxWebSocketClient& c) {
    TFailure f;
    const auto start = std::chrono::steady_clock::now();
    try {
        c.Connect();
        f.Message = "connected";
    } catch (const HttpException& e) {
        f.Message = e.Message();
        f.Code = e.NumericStatusCode();
    } catch (const SocketException& e) {
        f.Message = e.Message();
        f.Code = e.ErrorCode();
    } catch (const Exception& e) {
        f.Message = e.Message();
    }
    f.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
               .count();
    return f;
}

inline std::unique_ptr<TServer> StartRawServer() {
    const auto script = SourceDir().parent_path() / "servers" / "ws_raw_server.py";
    return std::make_unique<TServer>(std::vector<std::string>{"/usr/bin/python3", script.string()});
}

// The "wss:" test certificates (ws_tls_certs.py: a CA and a server certificate for
// "localhost" only), made once for the program.
struct TWssCertificates {
    testutil::TTempDir Dir;
    bool Ready = false;
    TWssCertificates() {
        const auto script = SourceDir() / "ws_tls_certs.py";
        testutil::TPeerProcess make({"/usr/bin/python3", script.string(), Dir.Path()});
        Ready = make.ReadLine(60000) == "ready" && make.Wait(30000) == 0;
    }
    // What an echo server needs to speak TLS with the server certificate.
    std::vector<std::string> ServerArgs() const {
        return {"--tls", Dir.Path() + "/server.crt", Dir.Path() + "/server.key"};
    }
};

inline TWssCertificates& WssCertificates() {
    static TWssCertificates certificates;
    return certificates;
}

// A storage holding the test CA; a client trusts it through its TLS options.
inline std::unique_ptr<THxMemoryStorage> MakeCaStorage() {
    auto storage = std::make_unique<THxMemoryStorage>(nullptr, TunnelInstance());
    auto ca = THxCertificate::Create(TunnelInstance());
    ca->ImportFromFile(WssCertificates().Dir.Path() + "/ca.crt");
    ca->SetName("ca");
    storage->GetCertificates()->Add(ca);
    return storage;
}

inline void TrustStorage(THxWebSocketClient& c, THxStorage* storage) {
    c.SSLOptions()->SetStorage(storage);
    c.SSLOptions()->TrustStorageCertificates = true;
}

} // namespace wstest
} // namespace tessaly
