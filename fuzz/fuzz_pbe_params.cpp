// Fuzz target: the password-based cipher factory over outside parameter bytes, with a
// low iteration ceiling so that no input runs long. It may not crash, leak or read
// outside its input; it may refuse only by answering null or with EHxError
// seUnsupportedKeyEncryption (a cost or PRF) or seCipherNotSupported (a PBES2 cipher
// outside the four). A cipher it makes decrypts a buffer.
//
// Input: byte 0 picks the identifier (modulo the list), the rest is the parameters'
// DER.

#include <cstdint>
#include <cstdlib>

#include "crypto/CryptoUnits.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    static const bool started = [] {
        RegisterCryptoUnits();
        StartUnits();
        THxKdfCostLimits::MaxIterations = 64;
        THxKdfCostLimits::MaxScryptWork = 64;
        return true;
    }();
    (void)started;
    static const char* const oids[] = {
        "1.2.840.113549.1.5.13",   "1.2.840.113549.1.5.1",    "1.2.840.113549.1.5.4",
        "1.2.840.113549.1.5.3",    "1.2.840.113549.1.5.6",    "1.2.840.113549.1.5.10",
        "1.2.840.113549.1.5.11",   "1.2.840.113549.1.12.1.1", "1.2.840.113549.1.12.1.2",
        "1.2.840.113549.1.12.1.3", "1.2.840.113549.1.12.1.4", "1.2.840.113549.1.12.1.5",
        "1.2.840.113549.1.12.1.6", "1.2.840.113549.1.5.99",
    };
    const TBytes params(data + 1, data + size);
    try {
        const auto cipher = THxKeyDerivationProcessor::CreatePBECipher(oids[data[0] % std::size(oids)],
                                                                       params, "fuzz p\xc3\xa4ss");
        if (cipher) {
            TBytes buffer(48, 0x5a);
            cipher->CreateDecryptor()->TransformBlock(buffer, 0, int32_t(buffer.size()));
        }
    } catch (const EHxError& e) {
        if (e.ErrorCode() != seUnsupportedKeyEncryption && e.ErrorCode() != seCipherNotSupported)
            std::abort();
    }
    return 0;
}
