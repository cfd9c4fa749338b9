// Prime-curve timings for bench/ecdsa_vs_openssl.py and bench/speed_table.py: one line
// per operation, "<name> <ns per operation>", each the best of three runs of the
// processor time. Signing draws its nonce from the process-wide generator, as it does
// in use; ECDH multiplies a peer's public point by the private key, as a key exchange
// does.

#include <cstdio>

#include "bench/BenchUtil.h"
#include "crypto/CryptoUnits.h"
#include "crypto/HxECCryptography.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

using bench::BestCpuNs;

namespace {

bool Rows(THxECName name, const char* label, size_t hashSize, int count, bool ecdh) {
    bool ok = true;
    const std::unique_ptr<THxCustomECCryptography> curve = CreateNamedCurve(name);
    THxECData key, peer;
    curve->GenerateKey(key, nullptr);
    curve->GenerateKey(peer, nullptr);
    if (ecdh) {
        std::printf("ecdh_%s %.0f\n", label, BestCpuNs(count, [&] {
                        (void)curve->MultiplyPoint(peer.PublicPoint.get(), key.PrivateKey.get());
                    }));
    }
    const TBytes hash(hashSize, 0x5A);
    TBytes signature = curve->Sign(hash, key.PrivateKey.get(), nullptr);
    std::printf("ecdsa_%s_sign %.0f\n", label,
                BestCpuNs(count, [&] { signature = curve->Sign(hash, key.PrivateKey.get(), nullptr); }));
    std::printf("ecdsa_%s_verify %.0f\n", label,
                BestCpuNs(count, [&] { ok = curve->Verify(hash, signature, key.PublicPoint.get()) && ok; }));
    return ok;
}

} // namespace

int main() {
    RegisterCryptoUnits();
    StartUnits();
    bool ok = Rows(secp256r1, "p256", 32, 500, true);
    ok = Rows(secp384r1, "p384", 48, 200, false) && ok;
    ok = Rows(secp521r1, "p521", 64, 100, false) && ok;
    StopUnits();
    return ok ? 0 : 1;
}
