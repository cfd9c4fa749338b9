#pragma once
// openssl s_server -rev on 127.0.0.1 (it sends back each line reversed), with a
// self-signed P-256 certificate for localhost that openssl makes once per program.

#include <memory>
#include <string>
#include <vector>

#include "transport/SocketTestUtil.h"

namespace tessaly::testutil {

// The server's certificate and key (ec.crt, ec.key in a scratch folder); Ready is
// false when openssl is not installed or failed.
struct TReverseServerFiles {
    TTempDir Dir;
    std::string Openssl = FindProgram("openssl");
    bool Ready = false;

    TReverseServerFiles() {
        if (Openssl.empty())
            return;
        TPeerProcess req({Openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", Dir.Path() + "/ec.key", "-out", Dir.Path() + "/ec.crt",
                          "-subj", "/CN=localhost", "-days", "2"});
        Ready = req.Wait(120000) == 0;
    }
};

inline TReverseServerFiles& ReverseServerFiles() {
    static TReverseServerFiles files;
    return files;
}

// The server on the port for `accepts` TLS 1.2 connections, once it says it accepts;
// null when it does not.
inline std::unique_ptr<TPeerProcess> StartReverseServer(int port, int accepts) {
    TReverseServerFiles& files = ReverseServerFiles();
    auto server = std::make_unique<TPeerProcess>(
        std::vector<std::string>{files.Openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", files.Dir.Path() + "/ec.crt", "-key", files.Dir.Path() + "/ec.key",
                                 "-rev", "-tls1_2", "-naccept", std::to_string(accepts)});
    std::string line;
    for (int i = 0; i < 20 && line.find("ACCEPT") == std::string::npos; ++i)
        line = server->ReadLine(30000);
    return line.find("ACCEPT") == std::string::npos ? nullptr : std::move(server);
}

} // namespace tessaly::testutil
