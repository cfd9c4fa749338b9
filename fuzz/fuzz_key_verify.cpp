// Fuzz target: signatures from outside checked by fixed keys (RSA with PKCS#1 v1.5 and
// PSS, DSA, ECDSA on P-256, Ed25519). The answer is False, never a crash; only the
// curve's decoder of an EC signature may raise (EHxError).
//
// Input: byte 0 picks the key and scheme (modulo 5), the next 32 bytes are the hash
// (zero-filled when short), the rest is the signature.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

struct TKeys {
    std::shared_ptr<THxKey> RSA, DSA, EC, Ed25519;
};

const TKeys& Keys() {
    static const TKeys keys = [] {
        RegisterPkiUnits();
        StartUnits();
        TKeys k;
        k.RSA = THxKey::Create(TunnelInstance());
        k.RSA->Generate(aaRSA, 1024);
        THxPSSParams pss;
        pss.SaltLength = 32;
        k.RSA->SetPSSParams(pss);
        k.DSA = THxKey::Create(TunnelInstance());
        k.DSA->Generate(aaDSA, 1024);
        k.EC = THxKey::Create(TunnelInstance());
        k.EC->GenerateEC(secp256r1);
        THxECData ed;
        ed.ECName = x25519;
        auto curve = THxECCryptographyX25519::Create();
        curve->PreHashType = phHash;
        ed.Cryptography = std::move(curve);
        ed.PrivateKey = T32BytesField::CreateFromBytes(TBytes(32, 0x42));
        k.Ed25519 = THxKey::Create(TunnelInstance());
        k.Ed25519->SetECKey(std::move(ed));
        return k;
    }();
    return keys;
}

} // namespace

// The keys are made before the first input: generating them (a DSA group among them)
// takes seconds under the sanitizers and more on a busy machine, which counted against
// the first input's time-out.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TKeys& keys = Keys();
    if (size == 0)
        return 0;
    TBytes hash(32, 0);
    const size_t hashBytes = size - 1 < 32 ? size - 1 : 32;
    std::copy(data + 1, data + 1 + hashBytes, hash.begin());
    const TBytes signature(data + 1 + hashBytes, data + size);
    bool verified = true;
    switch (data[0] % 5) {
    case 0:
        verified = keys.RSA->VerifyHash(hash, signature, haSHA2_256, THxPaddingMode::pmPKCS1);
        break;
    case 1:
        verified = keys.RSA->VerifyHash(hash, signature, haSHA2_256, THxPaddingMode::pmPSS);
        break;
    case 2:
        verified = keys.DSA->VerifyHash(hash, signature, haSHA2_256, THxPaddingMode::pmPKCS1);
        break;
    case 3:
        try {
            verified = keys.EC->VerifyHash(hash, signature, haSHA2_256, THxPaddingMode::pmPKCS1);
        } catch (const EHxError&) {
            verified = false;
        }
        break;
    default:
        verified = keys.Ed25519->VerifyHash(hash, signature, haNone, THxPaddingMode::pmPKCS1);
        break;
    }
    // Nobody forges a signature of these fresh keys by chance.
    Check(!verified);
    return 0;
}
