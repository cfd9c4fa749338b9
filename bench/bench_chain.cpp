// A three-certificate RSA-2048 chain (leaf, intermediate, self-signed root) read from
// DER and walked by THxCertificateChain.VerifyChain, for bench/chain_vs_openssl.py:
// prints "chain_verify <ns per chain>", the best of three runs of the processor time.
// Each round builds new certificate objects, so nothing decoded in one round (names,
// keys, the self-signed state) serves the next.
//
//     bench_chain LEAF.der INTER.der ROOT.der UNIXTIME
//
// With --received, the certificates a peer sent (PEM, leaf first) checked by the TLS
// chain check against no trust source, reading them included: prints
// "chain_validate <ms of processor time>", the best of three runs.
//
//     bench_chain --received LEAF.pem CERTIFICATE.pem...

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/BenchUtil.h"
#include "pki/HxCertificateChain.h"
#include "pki/HxInstance.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"
#include "tls/HxTLSCertificateChain.h"

using namespace tessaly;

namespace {

int Received(int argc, char** argv) {
    bool untrusted = true;
    const double ns = bench::BestCpuNs(1, [&] {
        THxCertificateArray received;
        for (int i = 2; i < argc; ++i) {
            auto certificate = THxCertificate::Create(TunnelInstance());
            certificate->ImportFromFile(argv[i]);
            received.push_back(certificate);
        }
        THxSecurityOptions options;
        const THxCertificateStatusSet status =
            THxTLSCertificateChain::ValidateChain(received, options, nullptr);
        untrusted = untrusted && status.Has(csUntrustedRoot);
    });
    std::printf("chain_validate %.1f\n", ns / 1e6);
    return untrusted ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--received") {
        RegisterPkiUnits();
        StartUnits();
        const int result = Received(argc, argv);
        StopUnits();
        return result;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_chain LEAF.der INTER.der ROOT.der UNIXTIME\n");
        return 2;
    }
    RegisterPkiUnits();
    StartUnits();
    TBytes der[3];
    for (int i = 0; i < 3; ++i) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        der[i] = TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const TDateTime now = 25569.0 + std::atof(argv[4]) / 86400.0;
    SetCertificateClock(TunnelInstance(), [now] { return now; });
    bool ok = true;
    const double ns = bench::BestCpuNs(200, [&] {
        std::vector<std::shared_ptr<THxCertificate>> chain;
        for (const TBytes& bytes : der) {
            auto certificate = THxCertificate::Create(TunnelInstance());
            certificate->SetRawData(nullptr, nullptr, bytes);
            chain.push_back(certificate);
        }
        THxCertificateStatusSet status;
        THxCertificateChain::VerifyChain(nullptr, chain, status);
        ok = ok && status.Empty();
    });
    std::printf("chain_verify %.0f\n", ns);
    StopUnits();
    return ok ? 0 : 1;
}
