// Bulk transfer through the secure socket on 127.0.0.1, both ways.
// secure_socket_vs_openssl.py sets it beside openssl on the same server.
//
//   bench_secure_socket PORT PATH ROUNDS [SUITE [async]]
//   bench_secure_socket send PORT MIB [SUITE [async [CHUNK]]]
//
// The first form GETs one file from an HTTP server (openssl s_server -WWW) and reads it
// to the end, ROUNDS times, each on a new connection. The second writes MIB MiB of
// random bytes to a sink in writes of CHUNK bytes (default 65536), then closes. SUITE
// defaults to ECDHE_RSA_AES_128_GCM_SHA256 (TLS 1.2); a TLS 1.3 suite runs TLS 1.3.
// async reads in the background (the controller's reader thread) instead of on the
// caller's thread. Prints "bytes N seconds S mb_per_second R" and the process's
// voluntary context switches. Reading, S runs from the first connection to the end of
// the last; sending, it is the writes alone: the buffer, the connection, the handshake
// and the close come before or after it.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSecureSocket.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

std::unique_ptr<TSecureSocket> Open(int port, THxSSLCipherAlgorithm suite, bool async) {
    THxSecurityOptions options;
    const bool tls13 = TCipherSuites::Info(suite).Protocols().Has(spTls13);
    options.Protocols = {tls13 ? spTls13 : spTls12};
    options.SetCipherAlgorithms({suite});
    options.TrustServerCertificate = true;
    options.Timeout = 30000;
    options.UseAsyncReceive = async;
    options.StartAsyncReceive = async;
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    own.Add(new TTLSRenegotiationIndicationExtension());
    own.Add(new TTLSExtendedMasterSecretExtension());
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    auto socket = TSecureSocket::Create(nullptr, nullptr, "", "127.0.0.1", port, ivIPv4, async);
    socket->SetTimeout(30);
    socket->Connect(nullptr);
    socket->SetSecurityOptions(options);
    socket->SetIsSecure(true);
    return socket;
}

int64_t Fetch(int port, const std::string& path, THxSSLCipherAlgorithm suite, bool async) {
    auto socket = Open(port, suite, async);
    const std::string request = "GET /" + path + " HTTP/1.0\r\n\r\n";
    socket->Write(reinterpret_cast<const uint8_t*>(request.data()), 0, static_cast<int32_t>(request.size()));
    std::vector<uint8_t> buffer(65536);
    int64_t total = 0;
    while (true) {
        const int32_t n = socket->Receive(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
        if (n <= 0)
            break;
        total += n;
    }
    socket->Close();
    return total;
}

// Writes `bytes` from `buffer`; `seconds` is the time the writes took.
int64_t Send(int port, int64_t bytes, THxSSLCipherAlgorithm suite, bool async,
             const std::vector<uint8_t>& buffer, double& seconds) {
    auto socket = Open(port, suite, async);
    const auto chunk = static_cast<int64_t>(buffer.size());
    int64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (sent < bytes) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(chunk, bytes - sent));
        sent += socket->Write(buffer.data(), 0, n);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    socket->Shutdown();
    socket->Close();
    return sent;
}

void Report(int64_t bytes, double seconds) {
    // Voluntary switches of every thread: one per wake-up of a waiting reader.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes %lld seconds %.3f mb_per_second %.1f switches %ld\n", static_cast<long long>(bytes),
                seconds, static_cast<double>(bytes) / seconds / 1e6, usage.ru_nvcsw);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_secure_socket PORT PATH ROUNDS [SUITE [async]]\n"
                             "       bench_secure_socket send PORT MIB [SUITE [async [CHUNK]]]\n");
        return 2;
    }
    try {
        RegisterTlsUnits();
        StartUnits();
        if (std::string(argv[1]) == "send") {
            const THxSSLCipherAlgorithm suite =
                TCipherSuites::NameToCipherSuite(argc > 4 ? argv[4] : "ECDHE_RSA_AES_128_GCM_SHA256");
            const bool async = argc > 5 && std::string(argv[5]) == "async";
            // One random block repeated: filling a buffer of many MiB from the kernel's
            // generator would cost more than sending it (the cipher's work does not
            // depend on the bytes).
            std::vector<uint8_t> buffer(static_cast<size_t>(argc > 6 ? std::stoi(argv[6]) : 65536));
            const size_t block = std::min<size_t>(buffer.size(), 65536);
            THxRandom::Create()->Random(buffer.data(), static_cast<int32_t>(block));
            for (size_t at = block; at < buffer.size(); at += block)
                std::memcpy(buffer.data() + at, buffer.data(), std::min(block, buffer.size() - at));
            double seconds = 0;
            const int64_t sent =
                Send(std::stoi(argv[2]), std::stoll(argv[3]) << 20, suite, async, buffer, seconds);
            Report(sent, seconds);
            return 0;
        }
        const int port = std::stoi(argv[1]);
        const int rounds = std::stoi(argv[3]);
        const THxSSLCipherAlgorithm suite =
            TCipherSuites::NameToCipherSuite(argc > 4 ? argv[4] : "ECDHE_RSA_AES_128_GCM_SHA256");
        const bool async = argc > 5 && std::string(argv[5]) == "async";
        const auto start = std::chrono::steady_clock::now();
        int64_t bytes = 0;
        for (int i = 0; i < rounds; ++i)
            bytes += Fetch(port, argv[2], suite, async);
        Report(bytes, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return 0;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}
