// Time of the server's RSA ClientKeyExchange, a good premaster block beside each bad kind
// (first byte, block type, separator missing or among the first ten bytes, 47 or 49
// bytes, wrong version, a ciphertext of the wrong length): the median of ROUNDS runs of
// one ClientKeyExchange each, fed to a server layer that has just answered a ClientHello
// for RSA_AES_128_CBC_SHA. Every kind goes on to the Finished check, so the times should
// agree; tls_server_vs_openssl.py prints them beside its handshake rates.
//
//   bench_tls_premaster CERT KEY [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto/QvRNG.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/RtlUnits.h"
#include "tls/HxServerHandshakeLayer.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

// A handshake message (4-byte header) or a record (5-byte header) around `body`.
TBytes Wrap(uint8_t type, const TBytes& body, bool record) {
    TBytes out;
    out.reserve(body.size() + 5);
    out.push_back(type);
    if (record) {
        out.push_back(3);
        out.push_back(3);
    } else {
        out.push_back(static_cast<uint8_t>(body.size() >> 16));
    }
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A TLS 1.2 ClientHello for RSA_AES_128_CBC_SHA with renegotiation_info and
// extended_master_secret.
TBytes HelloRecord() {
    TBytes body{3, 3};
    body.insert(body.end(), 32, 0x11);
    const TBytes rest{0, 0, 2, 0x00, 0x2f, 1, 0, 0, 9, 0xff, 0x01, 0, 1, 0, 0x00, 0x17, 0, 0};
    body.insert(body.end(), rest.begin(), rest.end());
    return Wrap(22, Wrap(1, body, false), true);
}

struct TServer {
    THxSecurityOptions Options;
    TTLSHelloExtensions Received;
    TTLSHelloExtensions Answer;
    std::unique_ptr<TRecordLayer> Records;
    TRecordMessage Incoming;
    TReceiveBuffer Application{16384};

    explicit TServer(const std::shared_ptr<THxCertificate>& certificate) {
        Options.ConnectionEnd = ceServer;
        Options.Protocols = THxSSLProtocols{spTls12};
        Options.SetCipherAlgorithms({caRSA_AES_128_CBC_SHA});
        Options.ClientHelloExtensions = &Received;
        Options.ServerHelloExtensions = &Answer;
        Options.OnCertificateRequest = [certificate](const THxDistinguishedNameList*,
                                                     THxCertificateArray& list) {
            list.push_back(certificate);
        };
        Records = std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<TServerHandshakeLayer>(),
                                                 THxRandom::Create());
    }
    void Feed(const TBytes& bytes) {
        Incoming.EnsureSpace(static_cast<int32_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), Incoming.Data->begin() + Incoming.WriteOffset);
        Incoming.WriteOffset += static_cast<int32_t>(bytes.size());
        int32_t missing = 0;
        Records->ProcessReceived(Incoming, Application, missing);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_tls_premaster CERT KEY [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 200;
    RegisterTlsUnits();
    StartUnits();
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(argv[1]);
    certificate->GetKey()->ImportFromFile(argv[2], "");
    const std::shared_ptr<THxKey> key = certificate->GetKey();
    const auto k = static_cast<size_t>(key->GetKeySize());
    auto block = [k](uint8_t type, size_t length, uint8_t minor) {
        TBytes b(k, 0x77);
        b[0] = 0;
        b[1] = type;
        b[k - length - 1] = 0;
        b[k - length] = 3;
        b[k - length + 1] = minor;
        return b;
    };
    struct TKind {
        const char* Name;
        std::function<TBytes()> Block;
    };
    const std::vector<TKind> kinds = {
        {"good", [&] { return block(2, 48, 3); }},
        {"first byte 1",
         [&] {
             TBytes b = block(2, 48, 3);
             b[0] = 1;
             return b;
         }},
        {"block type 1", [&] { return block(1, 48, 3); }},
        {"no separator",
         [&] {
             TBytes b = block(2, 48, 3);
             b[k - 49] = 0x55;
             return b;
         }},
        {"separator early",
         [&] {
             TBytes b = block(2, 48, 3);
             b[6] = 0;
             return b;
         }},
        {"47 bytes", [&] { return block(2, 47, 3); }},
        {"49 bytes", [&] { return block(2, 49, 3); }},
        {"wrong version", [&] { return block(2, 48, 1); }},
        {"short ciphertext", [] { return TBytes(); }},
    };
    const TBytes hello = HelloRecord();
    std::vector<TBytes> exchanges;
    for (const TKind& kind : kinds) {
        const TBytes raw = kind.Block();
        TBytes encrypted(17, 1);
        if (!raw.empty()) {
            TLockGuard guard(key->ItemLock());
            encrypted = key->RSAPublicOperation(raw);
        }
        TBytes body;
        body.reserve(encrypted.size() + 2);
        body.push_back(static_cast<uint8_t>(encrypted.size() >> 8));
        body.push_back(static_cast<uint8_t>(encrypted.size()));
        body.insert(body.end(), encrypted.begin(), encrypted.end());
        exchanges.push_back(Wrap(22, Wrap(16, body, false), true));
    }
    // The kinds take turns within each round, so that the machine's other load falls on
    // all of them alike.
    std::vector<std::vector<double>> times(kinds.size());
    for (int i = 0; i < rounds; ++i)
        for (size_t n = 0; n < kinds.size(); ++n) {
            TServer server(certificate);
            server.Feed(hello);
            const auto start = std::chrono::steady_clock::now();
            server.Feed(exchanges[n]);
            times[n].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    std::printf("%-18s %12s %7s\n", "premaster", "median us", "ratio");
    double good = 0;
    for (size_t n = 0; n < kinds.size(); ++n) {
        std::vector<double>& t = times[n];
        std::nth_element(t.begin(), t.begin() + rounds / 2, t.end());
        const double median = t[static_cast<size_t>(rounds / 2)];
        if (n == 0)
            good = median;
        std::printf("%-18s %12.1f %7.2f\n", kinds[n].Name, median, median / good);
    }
    StopUnits();
    return 0;
}
