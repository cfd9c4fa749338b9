// Signing and checking through the key object (THxKey) for bench/keys_vs_openssl.py:
// one line per operation, "<name> <ns per operation>", each the best of three runs of
// the processor time. RSA-2048 signs with PKCS#1 v1.5 and SHA-256 (blinding and the
// check of the fresh signature included, as in use), P-256 with ECDSA, Ed25519 the
// message itself.

#include <cstdio>

#include "bench/BenchUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

using bench::BestCpuNs;

namespace {

bool Rows(THxKey& key, const char* label, THxHashAlgorithm hash, int count) {
    bool ok = true;
    const TBytes data(size_t(hash == haNone ? 64 : CipherFactory::GetHashSize(hash)), 0x5A);
    TBytes signature = key.SignHash(data, hash, THxPaddingMode::pmPKCS1);
    std::printf("%s_sign %.0f\n", label,
                BestCpuNs(count, [&] { signature = key.SignHash(data, hash, THxPaddingMode::pmPKCS1); }));
    std::printf("%s_verify %.0f\n", label, BestCpuNs(count, [&] {
                    ok = key.VerifyHash(data, signature, hash, THxPaddingMode::pmPKCS1) && ok;
                }));
    return ok;
}

} // namespace

int main() {
    RegisterPkiUnits();
    StartUnits();
    auto rsa = THxKey::Create(TunnelInstance());
    rsa->Generate(aaRSA, 2048);
    auto p256 = THxKey::Create(TunnelInstance());
    p256->GenerateEC(secp256r1);
    THxECData ed;
    ed.ECName = x25519;
    auto curve = THxECCryptographyX25519::Create();
    curve->PreHashType = phHash;
    ed.Cryptography = std::move(curve);
    ed.PrivateKey = T32BytesField::CreateFromBytes(TBytes(32, 0x42));
    auto ed25519 = THxKey::Create(TunnelInstance());
    ed25519->SetECKey(std::move(ed));
    bool ok = Rows(*rsa, "rsa2048", haSHA2_256, 200);
    ok = Rows(*p256, "ecdsa_p256", haSHA2_256, 1000) && ok;
    ok = Rows(*ed25519, "ed25519", haNone, 1000) && ok;
    StopUnits();
    return ok ? 0 : 1;
}
