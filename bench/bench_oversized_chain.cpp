// The peer's chain of certificates of made-up keys (a leaf and 57 certificates named
// like its issuer, each a 16,384-bit RSA modulus with a 16,384-bit public exponent, as
// tests/tls/peers/make_tls_chain_peers.py writes them for the row
// oversized_issuer_keys_57) checked by the TLS chain check against no trust source:
// prints "oversized_chain_validate <ms of processor time>" for the whole check, reading
// the certificates included, the best of three runs.
//
//     bench_oversized_chain LEAF.pem CANDIDATE.pem...

#include <cstdio>

#include "bench/BenchUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"
#include "tls/HxTLSCertificateChain.h"

using namespace tessaly;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_oversized_chain LEAF.pem CANDIDATE.pem...\n");
        return 2;
    }
    RegisterPkiUnits();
    StartUnits();
    bool refused = true;
    const double ns = bench::BestCpuNs(1, [&] {
        THxCertificateArray received;
        for (int i = 1; i < argc; ++i) {
            auto certificate = THxCertificate::Create(TunnelInstance());
            certificate->ImportFromFile(argv[i]);
            received.push_back(certificate);
        }
        THxSecurityOptions options;
        const THxCertificateStatusSet status =
            THxTLSCertificateChain::ValidateChain(received, options, nullptr);
        refused = refused && status.Has(csUnusableCertificate);
    });
    std::printf("oversized_chain_validate %.1f\n", ns / 1e6);
    StopUnits();
    return refused ? 0 : 1;
}
