#pragma once
// Keys for the key tests: from numbers, from an Ed25519 seed, and generated once per
// program run (generation is the slow part of these tests).

#include <memory>
#include <string>

#include "TestUtil.h"
#include "crypto/HxCurve25519.h"
#include "crypto/HxECCryptography.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"

namespace tessaly::keytest {

inline std::unique_ptr<TBigInteger> Hex(const std::string& hex) {
    return std::make_unique<TBigInteger>(TBigInteger::CreateFromString(hex, 16));
}

inline std::shared_ptr<THxKey> NewKey() {
    return THxKey::Create(TunnelInstance());
}

inline std::shared_ptr<THxKey> RSAPublicKey(const std::string& n, const std::string& e) {
    THxRSAData data;
    data.N = Hex(n);
    data.E = Hex(e);
    auto key = NewKey();
    key->SetRSAKey(std::move(data));
    return key;
}

inline std::shared_ptr<THxKey> DSAPublicKey(const std::string& p, const std::string& q, const std::string& g,
                                            const std::string& y) {
    THxDSAData data;
    data.P = Hex(p);
    data.Q = Hex(q);
    data.G = Hex(g);
    data.Y = Hex(y);
    auto key = NewKey();
    key->SetDSAKey(std::move(data));
    return key;
}

// An Ed25519 key pair from its 32-byte seed.
inline std::shared_ptr<THxKey> Ed25519Key(const TBytes& seed) {
    THxECData data;
    data.ECName = x25519;
    auto curve = THxECCryptographyX25519::Create();
    curve->PreHashType = phHash;
    data.Cryptography = std::move(curve);
    data.PrivateKey = T32BytesField::CreateFromBytes(seed);
    auto key = NewKey();
    key->SetECKey(std::move(data));
    return key;
}

// A public EC key from a SEC 1 point.
inline std::shared_ptr<THxKey> ECPublicKey(THxECName name, const TBytes& point) {
    THxECData data;
    data.ECName = name;
    data.Cryptography = CreateNamedCurve(name);
    data.PublicPoint = data.Cryptography->DecodePoint(point, 0, int32_t(point.size()));
    auto key = NewKey();
    key->SetECKey(std::move(data));
    return key;
}

// Generated once per program run.
inline std::shared_ptr<THxKey> SharedRSA1024() {
    static std::shared_ptr<THxKey> key = [] {
        auto k = NewKey();
        k->Generate(aaRSA, 1024);
        return k;
    }();
    return key;
}

inline std::shared_ptr<THxKey> SharedRSA2048() {
    static std::shared_ptr<THxKey> key = [] {
        auto k = NewKey();
        k->Generate(aaRSA, 2048);
        return k;
    }();
    return key;
}

inline std::shared_ptr<THxKey> SharedDSA1024() {
    static std::shared_ptr<THxKey> key = [] {
        auto k = NewKey();
        k->Generate(aaDSA, 1024);
        return k;
    }();
    return key;
}

} // namespace tessaly::keytest
