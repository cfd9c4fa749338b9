// Bulk reading through the secure socket: GET one file from an HTTP server on
// 127.0.0.1 (openssl s_server -WWW), read it to the end and report the rate.
// secure_socket_vs_openssl.py sets it beside openssl s_time -www on the same server.
//
//   bench_secure_socket PORT PATH ROUNDS [SUITE [async]]
//
// SUITE defaults to ECDHE_RSA_AES_128_GCM_SHA256 (TLS 1.2); a TLS 1.3 suite runs TLS
// 1.3. async reads in the background (the controller's reader thread) instead of on
// the caller's thread. Prints "bytes N seconds S mb_per_second R" over all rounds, each
// a new connection, and the process's voluntary context switches.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/RtlUnits.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSecureSocket.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

int64_t Fetch(int port, const std::string& path, THxSSLCipherAlgorithm suite, bool async) {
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_secure_socket PORT PATH ROUNDS [SUITE [async]]\n");
        return 2;
    }
    try {
        RegisterTlsUnits();
        StartUnits();
        const int port = std::stoi(argv[1]);
        const int rounds = std::stoi(argv[3]);
        const THxSSLCipherAlgorithm suite =
            TCipherSuites::NameToCipherSuite(argc > 4 ? argv[4] : "ECDHE_RSA_AES_128_GCM_SHA256");
        const bool async = argc > 5 && std::string(argv[5]) == "async";
        const auto start = std::chrono::steady_clock::now();
        int64_t bytes = 0;
        for (int i = 0; i < rounds; ++i)
            bytes += Fetch(port, argv[2], suite, async);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Voluntary switches of every thread: one per wake-up of a waiting reader.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("bytes %lld seconds %.3f mb_per_second %.1f switches %ld\n",
                    static_cast<long long>(bytes), seconds, static_cast<double>(bytes) / seconds / 1e6,
                    usage.ru_nvcsw);
        return 0;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}
