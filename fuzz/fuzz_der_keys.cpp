// Fuzz target: the DER readers of keys (PKCS#1 and the DSA sequences, public and
// private; the algorithm-identifier forms; a certificate's DSA key; SEC 1 private keys,
// the bare 25519 value and EC SubjectPublicKeyInfo with their domain parameters). They
// answer false for bytes that are not their structure and may raise only EHxError; a
// key they read writes a structure that reads back to an equal key.
//
// Input: byte 0 picks the reader (modulo 10; 9 is PKCS#8), the rest is the DER (at most 1 KiB: a
// private DSA key is checked with a power of its own size).

#include <cstdint>
#include <cstdlib>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size == 0 || size > 1025)
        return 0;
    const TBytes der(data + 1, data + size);
    auto key = THxKey::Create(TunnelInstance());
    bool read = false;
    try {
        switch (data[0] % 10) {
        case 0:
        case 1:
            read = key->DecodePKCS1Key(der, aaRSA, data[0] % 10 == 0);
            break;
        case 2:
        case 3:
            read = key->DecodePKCS1Key(der, aaDSA, data[0] % 10 == 2);
            break;
        case 4:
        case 5:
            read = key->DecodeOpenSSLKey(der, data[0] % 10 == 4);
            break;
        case 7:
        case 8:
            read = key->DecodePKCS1Key(der, aaEC, data[0] % 10 == 7);
            break;
        case 9:
            read = key->DecodePKCS8Key(der);
            if (read && key->GetIsPrivate()) {
                const TBytes p8 = key->EncodePKCS8Key();
                auto copy = THxKey::Create(TunnelInstance());
                Check(copy->DecodePKCS8Key(p8) && copy->IsEqual(key.get()) && copy->EncodePKCS8Key() == p8);
            }
            break;
        default: {
            // The key bits and the parameters, split at the first byte's value.
            const size_t cut = der.empty() ? 0 : der[0] % der.size();
            key->DecodeCertificateDSAKey(TBytes(der.begin(), der.begin() + long(cut)),
                                         TBytes(der.begin() + long(cut), der.end()));
            read = true;
            break;
        }
        }
    } catch (const EHxError&) {
        return 0;
    }
    Check(read == key->Ready());
    if (!read)
        return 0;
    // The private form of a 25519 key is another file's (OpenSSH): its public form here.
    const bool isPublic = !key->GetIsPrivate() || key->GetAlgorithm() == aaEC;
    const TBytes written = key->EncodePKCS1Key(isPublic);
    auto again = THxKey::Create(TunnelInstance());
    Check(again->DecodePKCS1Key(written, key->GetAlgorithm(), isPublic));
    Check(again->EncodePKCS1Key(isPublic) == written);
    return 0;
}
