// X25519 and Ed25519 timings for bench/curve25519_vs_openssl.py: one line per operation,
// "<name> <ns per operation>", each the best of three runs of the processor time.

#include <array>
#include <cstdio>

#include "bench/BenchUtil.h"
#include "crypto/CryptoUnits.h"
#include "crypto/HxCurve25519.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

using bench::BestCpuNs;

int main() {
    RegisterCryptoUnits();
    StartUnits();
    std::array<uint8_t, 32> k{}, u{}, q{}, seed{}, pub{};
    for (int i = 0; i < 32; ++i) {
        k[i] = static_cast<uint8_t>(i * 7 + 1);
        seed[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    u[0] = 9;
    Ed25519PublicKey(seed.data(), pub.data());
    const TBytes message(64, 0x5A);
    TBytes signature = Ed25519Sign(message, seed.data(), pub.data());
    std::printf("x25519 %.0f\n", BestCpuNs(2000, [&] {
                    X25519ScalarMult(q.data(), k.data(), u.data());
                    k[0] ^= q[1];
                }));
    std::printf("ed25519_sign %.0f\n",
                BestCpuNs(2000, [&] { signature = Ed25519Sign(message, seed.data(), pub.data()); }));
    bool ok = true;
    std::printf("ed25519_verify %.0f\n",
                BestCpuNs(1000, [&] { ok = Ed25519Verify(message, signature, pub.data()) && ok; }));
    StopUnits();
    return ok ? 0 : 1;
}
