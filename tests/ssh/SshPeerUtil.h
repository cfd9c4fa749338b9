#pragma once
// Helpers of the SSH connection tests against real servers (the server process, sshd
// and a TCP socket to it come from ssh/SshdPeer.h): a scripted peer, the
// client parameters pinned to one algorithm of each kind, and a connection that
// records the message numbers the receive thread dispatches. FreePort, the loopback
// listener and the peer processes come from transport/SocketTestUtil.h, as for the
// shared slow peer (TricklePeer.h).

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
#include "ssh/SshdPeer.h"
#include "transport/SocketTestUtil.h"

namespace tessaly::testutil {

// Runs tests/ssh/<script> with its arguments (words apart by spaces): it prints the port
// it listens on, serves one connection and prints one result line. Every read of its
// output has a bound, and the peer is killed with the object.
class TScriptPeer {
public:
    explicit TScriptPeer(const std::string& arguments, const std::string& script = "ssh_kex_peer.py")
        : FProcess(Argv(arguments, script)) {
        FPort = std::atoi(FProcess.ReadLine(60000).c_str());
    }
    TScriptPeer(const TScriptPeer&) = delete;
    TScriptPeer& operator=(const TScriptPeer&) = delete;
    int Port() const { return FPort; }
    int Connect() const { return FPort > 0 ? ConnectLoopback(FPort) : -1; }
    // The peer's result line, once it has finished; what came of it after timeoutMs.
    std::string Result(int timeoutMs = 120000) {
        std::string out = FProcess.ReadLine(timeoutMs);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

private:
    static std::vector<std::string> Argv(const std::string& arguments, const std::string& script) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(TESSALY_SSH_PEERS_DIR) + "/" + script};
        size_t start = 0;
        while (start < arguments.size()) {
            const size_t space = std::min(arguments.find(' ', start), arguments.size());
            if (space > start)
                argv.push_back(arguments.substr(start, space - start));
            start = space + 1;
        }
        return argv;
    }
    TPeerProcess FProcess;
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
