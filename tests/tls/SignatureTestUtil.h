#pragma once
// The signing certificates of the handshake signature tests
// (tests/vectors/tls/signature_keys.vec): rsa, rsapss (certificate signed with PSS),
// p256, p384, p521 and ed25519, each with its private key.

#include <memory>
#include <string>

#include "TestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"

namespace tessaly::testutil {

inline std::shared_ptr<THxCertificate> LoadSigner(const std::string& kind) {
    for (const auto& b : ReadVectorFile(VectorFile("tls", "signature_keys.vec"))) {
        if (b.at("Kind") != kind)
            continue;
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->SetRawData(nullptr, nullptr, FromHex(b.at("Certificate")));
        auto key = THxKey::Create(TunnelInstance());
        if (!key->DecodePKCS8Key(FromHex(b.at("Key"))))
            throw Exception("signature_keys.vec: the key does not read");
        certificate->GetKey()->Assign(key.get());
        return certificate;
    }
    throw Exception("signature_keys.vec: no such kind");
}

} // namespace tessaly::testutil
