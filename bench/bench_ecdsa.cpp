// ECDSA P-256 timings for bench/ecdsa_vs_openssl.py: one line per operation,
// "<name> <ns per operation>", each the best of three runs of the processor time.
// Signing draws its nonce from the process-wide generator, as it does in use.

#include <cstdio>

#include "bench/BenchUtil.h"
#include "crypto/CryptoUnits.h"
#include "crypto/HxECCryptography.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

using bench::BestCpuNs;

int main() {
    RegisterCryptoUnits();
    StartUnits();
    bool ok = true;
    {
        const std::unique_ptr<THxCustomECCryptography> curve = CreateNamedCurve(secp256r1);
        THxECData key;
        curve->GenerateKey(key, nullptr);
        const TBytes hash(32, 0x5A);
        TBytes signature = curve->Sign(hash, key.PrivateKey.get(), nullptr);
        std::printf("ecdsa_p256_sign %.0f\n",
                    BestCpuNs(500, [&] { signature = curve->Sign(hash, key.PrivateKey.get(), nullptr); }));
        std::printf("ecdsa_p256_verify %.0f\n", BestCpuNs(500, [&] {
                        ok = curve->Verify(hash, signature, key.PublicPoint.get()) && ok;
                    }));
    }
    StopUnits();
    return ok ? 0 : 1;
}
