// Fuzz target: EncryptedPrivateKeyInfo read with a fixed password and a low iteration
// ceiling: the structure, the password-based scheme and its parameters (PBES2 with
// PBKDF2, PBES1, the PKCS #12 schemes), the deciphering and the private key inside.
// It may raise the library's exceptions, never crash, hang or leak; a key that reads
// is written as a plain PKCS#8 key and must read back equal.
//
// Input: the DER of the structure.

#include <cstdint>
#include <cstdlib>

#include "crypto/HxKeyDerivation.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        THxKdfCostLimits::MaxIterations = 64;
        // scrypt parameters come from the input too: 64 KiB of work at most.
        THxKdfCostLimits::MaxScryptWork = 64;
        return true;
    }();
    (void)started;
    if (size > 4096)
        return 0;
    const TBytes der(data, data + size);
    auto key = THxKey::Create(TunnelInstance());
    bool read = false;
    try {
        read = key->DecodeEncryptedPKCS8Key(der, "pw");
    } catch (const Exception&) {
        // Refusals are the expected answer to most inputs.
        return 0;
    }
    if (!read)
        return 0;
    auto back = THxKey::Create(TunnelInstance());
    try {
        if (!back->DecodePKCS8Key(key->EncodePKCS8Key()))
            std::abort();
    } catch (const Exception&) {
        std::abort();
    }
    if (!back->IsEqual(key.get()))
        std::abort();
    return 0;
}
