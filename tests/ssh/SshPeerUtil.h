#pragma once
// Helpers of the SSH connection tests against real servers: a server process started on
// 127.0.0.1 and stopped by its process id, a TCP socket to it, the client parameters
// pinned to one algorithm of each kind, and a connection that records the message
// numbers the receive thread dispatches.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "ssh/HxSSH2Connection.h"

namespace tessaly::testutil {

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port nobody listens on right now.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A process started with its output to `log`, stopped by its own id.
class TServerProcess {
public:
    TServerProcess() = default;
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;
    ~TServerProcess() { Stop(); }

    // Ready once the port accepts and, when `readyText` is given, the log holds it: the
    // port may be another process's listener (taken between choosing the port and the
    // server's bind), which only the server's own words tell apart. A server that ends
    // before it is ready fails the start at once.
    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log, int port,
               const std::string& readyText = "") {
        FPid = ::fork();
        if (FPid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Up to 10 s for the server to listen.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
                FPid = -1;
                return false;
            }
            const int fd = ConnectLoopback(port);
            if (fd >= 0) {
                ::close(fd);
                if (readyText.empty() || ReadText(log).find(readyText) != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Stop() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
            FPid = -1;
        }
    }

private:
    pid_t FPid = -1;
};

// Runs a shell command, again while it fails, up to ten times 300 ms apart: the account
// tools (useradd, chpasswd, userdel) fail while another process holds the lock of the
// password files, as test programs running side by side do.
inline bool RunRetrying(const std::string& command) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::system(command.c_str()) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

// Starts sshd on 127.0.0.1 with `settings` (its configuration lines besides address and
// port), written to `config`, its output in `log`. When another process takes the free
// port before sshd binds it, sshd ends and another port is tried, five times at most.
// The port, or 0.
inline int StartSshd(TServerProcess& process, const std::filesystem::path& config,
                     const std::filesystem::path& log, const std::string& settings) {
    // sshd started as root wants its privilege-separation directory.
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreePort();
        std::ofstream(config) << "ListenAddress 127.0.0.1\nPort " << port << "\n" << settings;
        if (process.Start({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()}, log, port,
                          "Server listening on 127.0.0.1 port " + std::to_string(port) + "."))
            return port;
        process.Stop();
    }
    return 0;
}

// Runs tests/ssh/<script> with its arguments: it prints the port it listens on, serves
// one connection and prints one result line.
class TScriptPeer {
public:
    explicit TScriptPeer(const std::string& arguments, const std::string& script = "ssh_kex_peer.py") {
        const std::string command = std::string("/usr/bin/python3 ") + TESSALY_SSH_PEERS_DIR + "/" + script +
                                    " " + arguments + " 2>&1";
        FPipe = ::popen(command.c_str(), "r");
        char line[256] = {};
        if (FPipe != nullptr && std::fgets(line, sizeof line, FPipe) != nullptr)
            FPort = std::atoi(line);
    }
    ~TScriptPeer() {
        if (FPipe != nullptr)
            ::pclose(FPipe);
    }
    TScriptPeer(const TScriptPeer&) = delete;
    TScriptPeer& operator=(const TScriptPeer&) = delete;
    int Port() const { return FPort; }
    int Connect() const { return FPort > 0 ? ConnectLoopback(FPort) : -1; }
    // The peer's result line (waits until the peer has finished).
    std::string Result() {
        std::string out;
        char line[1024];
        if (FPipe != nullptr && std::fgets(line, sizeof line, FPipe) != nullptr)
            out = line;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

private:
    FILE* FPipe = nullptr;
    int FPort = 0;
};

// A connection that records every dispatched message number. Unless Authenticating is
// set it stops after the "ssh-userauth" service is accepted, for the transport tests.
class TRecordingSsh2Connection : public TSsh2Connection {
public:
    using TSsh2Connection::TSsh2Connection;
    // The threads stop before this part of the object goes.
    ~TRecordingSsh2Connection() override { Cleanup(); }
    void DoAuthentication() override {
        if (Authenticating)
            TSsh2Connection::DoAuthentication();
    }
    bool Authenticating = false;
    void DispatchPacket(TSsh2Packet& packet) override {
        {
            std::lock_guard<std::mutex> guard(Mutex);
            Codes.push_back(packet.Data()[0]);
        }
        TSsh2Connection::DispatchPacket(packet);
    }
    bool Saw(uint8_t code) {
        std::lock_guard<std::mutex> guard(Mutex);
        for (uint8_t c : Codes)
            if (c == code)
                return true;
        return false;
    }
    std::mutex Mutex;
    std::vector<uint8_t> Codes;
};

inline std::shared_ptr<THxKey> PublicKeyFromFile(const std::filesystem::path& pub) {
    TBytes blob;
    std::string comment;
    THxKey::ParseOneLinePublicKey(ReadText(pub), blob, comment);
    auto key = THxKey::Create(TunnelInstance());
    key->ImportSSHPublicKeyBlob(blob);
    return key;
}

struct TPinned {
    std::string Kex = "curve25519-sha256";
    std::string HostKey = "ssh-ed25519";
    std::string Cipher = "aes128-ctr";
    std::string Mac = "hmac-sha2-256";
};

inline TSshConnectionParameters PinnedParameters(const TPinned& pinned, THxKey* serverKey) {
    TSshConnectionParameters p;
    p.KeyExchangeAlgorithms = pinned.Kex;
    p.HostKeyAlgorithms = pinned.HostKey;
    p.CompressionClient = "none";
    p.CompressionServer = "none";
    p.ServerKey = serverKey;
    return p;
}

inline void PinCiphers(TSsh2Connection& connection, const TPinned& pinned) {
    THxSSHCiphers ciphers;
    ciphers.SetAsString(pinned.Cipher);
    THxSSHHMacAlgorithms macs;
    macs.SetAsString(pinned.Mac);
    connection.ConnectionInfo().SetCiphersClient(ciphers);
    connection.ConnectionInfo().SetCiphersServer(ciphers);
    connection.ConnectionInfo().SetHMACAlgorithms(macs);
}

// SSH_MSG_USERAUTH_REQUEST for `user` with the method "none".
inline TBytes NoneAuthRequest(const std::string& user) {
    TSSHDataStream s;
    s.WriteByte(50);
    s.WriteString(user);
    s.WriteString("ssh-connection");
    s.WriteString("none");
    return s.ToBytes();
}

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

} // namespace tessaly::testutil
