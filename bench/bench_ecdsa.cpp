// ECDSA P-256 timings for bench/ecdsa_vs_openssl.py: one line per operation,
// "<name> <ns per operation>", each the best of three runs of the processor time.
// Signing draws its nonce from the process-wide generator, as it does in use.

#include <cstdio>
#include <ctime>
#include <functional>

#include "crypto/CryptoUnits.h"
#include "crypto/HxECCryptography.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double BestNs(int count, const std::function<void()>& op) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double start = CpuSeconds();
        for (int i = 0; i < count; ++i)
            op();
        best = std::min(best, (CpuSeconds() - start) * 1e9 / count);
    }
    return best;
}

} // namespace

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
                    BestNs(500, [&] { signature = curve->Sign(hash, key.PrivateKey.get(), nullptr); }));
        std::printf("ecdsa_p256_verify %.0f\n",
                    BestNs(500, [&] { ok = curve->Verify(hash, signature, key.PublicPoint.get()) && ok; }));
    }
    StopUnits();
    return ok ? 0 : 1;
}
