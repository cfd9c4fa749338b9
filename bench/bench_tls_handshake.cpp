// TLS handshakes per second of the client handshake layer against a server on
// 127.0.0.1: each round connects, runs a handshake with one suite, sends close_notify
// and closes. tls_handshake_vs_openssl.py sets it beside openssl s_time on the same
// server.
//
//   bench_tls_handshake PORT SECONDS [SUITE [new|reuse]]
//
// SUITE defaults to ECDHE_RSA_AES_128_GCM_SHA256 (TLS 1.2, full handshakes); a TLS 1.3
// suite runs TLS 1.3. With new or reuse each round also asks "GET /" and reads the
// answer to its end, as s_time -www does (a TLS 1.3 server's tickets come with it);
// reuse resumes the session of the round before.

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
#include "tests/LoopbackUtil.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxSecureController.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

int ConnectNoDelay(int port) {
    const int fd = testutil::ConnectLoopback(port);
    if (fd < 0)
        throw Exception("cannot connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One round; `session` (may be null) is offered for resumption and then replaced by
// this round's; `request` asks for a page. Returns whether the session was resumed.
bool Handshake(int port, THxSSLCipherAlgorithm suite, const std::shared_ptr<THxRandom>& random, bool request,
               THxSSLSessionInfo* session) {
    THxSecurityOptions options;
    const bool tls13 = TCipherSuites::Info(suite).Protocols().Has(spTls13);
    options.Protocols = {tls13 ? spTls13 : spTls12};
    if (session != nullptr && session->Resumable())
        options.SessionInfo = session;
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
    const int fd = ConnectNoDelay(port);
    bool resumed = false;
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
        resumed = controller.RecordLayer().HandshakeLayer()->PeerCertificate() == nullptr;
        if (request) {
            static const char get[] = "GET / HTTP/1.0\r\n\r\n";
            controller.Send(reinterpret_cast<const uint8_t*>(get), 0, sizeof get - 1);
            uint8_t buffer[16384];
            try {
                while (controller.Receive(buffer, 0, sizeof buffer) > 0) {
                }
            } catch (const EHxError& e) {
                if (e.ErrorCode() != seConnectionClosed)
                    throw;
            }
        }
        if (session != nullptr) {
            session->Assign(&controller.GetSessionInfo());
            session->SetResumable(true);
        }
        if (!controller.Closed())
            controller.Shutdown();
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return resumed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_tls_handshake PORT SECONDS [SUITE [new|reuse]]\n");
        return 2;
    }
    try {
        RegisterTlsUnits();
        StartUnits();
        const int port = std::stoi(argv[1]);
        const double seconds = std::stod(argv[2]);
        const THxSSLCipherAlgorithm suite =
            TCipherSuites::NameToCipherSuite(argc > 3 ? argv[3] : "ECDHE_RSA_AES_128_GCM_SHA256");
        const std::string mode = argc > 4 ? argv[4] : "";
        const bool request = !mode.empty();
        THxSSLSessionInfo session;
        THxSSLSessionInfo* reuse = mode == "reuse" ? &session : nullptr;
        const auto random = THxRandom::Create();
        Handshake(port, suite, random, request, reuse); // warm-up
        const auto start = std::chrono::steady_clock::now();
        int count = 0;
        int resumed = 0;
        double elapsed = 0;
        while (elapsed < seconds) {
            resumed += Handshake(port, suite, random, request, reuse) ? 1 : 0;
            ++count;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        std::printf("handshakes %d resumed %d seconds %.3f per_second %.1f\n", count, resumed, elapsed,
                    count / elapsed);
        StopUnits();
        return 0;
    } catch (const Exception& e) {
        std::fprintf(stderr, "error %s\n", e.Message().c_str());
        return 1;
    }
}
