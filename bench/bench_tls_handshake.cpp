// Full TLS 1.2 handshakes per second of the client handshake layer against a server on
// 127.0.0.1: each round connects, runs a whole handshake (no resumption) with one suite,
// sends close_notify and closes. tls_handshake_vs_openssl.py sets it beside
// openssl s_time -new on the same server.
//
//   bench_tls_handshake PORT SECONDS [SUITE]   (default ECDHE_RSA_AES_128_GCM_SHA256)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxSecureController.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw Exception("cannot connect");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void Handshake(int port, THxSSLCipherAlgorithm suite, const std::shared_ptr<THxRandom>& random) {
    THxSecurityOptions options;
    options.Protocols = {spTls12};
    options.SetCipherAlgorithms({suite});
    options.TrustServerCertificate = true;
    options.Timeout = 15000;
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    own.Add(new TTLSRenegotiationIndicationExtension());
    own.Add(new TTLSExtendedMasterSecretExtension());
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    const int fd = ConnectLoopback(port);
    try {
        TSecureController controller(&options, HandshakeLayerClass<TClientHandshakeLayer>(), random);
        controller.OnSendData = [fd](const uint8_t* data, int32_t offset, int32_t count) {
            if (::send(fd, data + offset, static_cast<size_t>(count), MSG_NOSIGNAL) != count)
                throw Exception("send failed");
        };
        controller.OnReceiveData = [fd](uint8_t* data, int32_t offset, int32_t count) -> int32_t {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 15000) <= 0)
                return 0;
            const ssize_t n = ::recv(fd, data + offset, static_cast<size_t>(count), 0);
            return n > 0 ? static_cast<int32_t>(n) : 0;
        };
        controller.Connect();
        controller.Shutdown();
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_tls_handshake PORT SECONDS [SUITE]\n");
        return 2;
    }
    try {
        RegisterTlsUnits();
        StartUnits();
        const int port = std::stoi(argv[1]);
        const double seconds = std::stod(argv[2]);
        const THxSSLCipherAlgorithm suite =
            TCipherSuites::NameToCipherSuite(argc > 3 ? argv[3] : "ECDHE_RSA_AES_128_GCM_SHA256");
        const auto random = THxRandom::Create();
        Handshake(port, suite, random); // warm-up
        const auto start = std::chrono::steady_clock::now();
        int count = 0;
        double elapsed = 0;
        while (elapsed < seconds) {
            Handshake(port, suite, random);
            ++count;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        std::printf("handshakes %d seconds %.3f per_second %.1f\n", count, elapsed, count / elapsed);
        StopUnits();
        return 0;
    } catch (const Exception& e) {
        std::fprintf(stderr, "error %s\n", e.Message().c_str());
        return 1;
    }
}
