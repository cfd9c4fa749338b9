/*
 * Computes a keyed record digest in two passes over one hash object: Initialize absorbs the secret
 * and the first pad, HashCore streams the data, and HashFinal reuses the object for the outer
 * pass. That leaves it finished, so Initialize must run before the next record.
 */
#include "tls/HxSsl3RecordMac.h"

#include <cstring>
#include <string>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"

namespace tessaly {

std::unique_ptr<TSsl3RecordMAC> TSsl3RecordMAC::Create(THxHashAlgorithm hashAlg, const TBytes& secret) {
    if (secret.empty())
        throw EHxError(seInvalidInputArgs);
    // A suite whose MAC is neither (the SHA-256 CBC suites) cannot run over SSL 3.0;
    // reaching here with one is an error of the caller, reported as such.
    if (hashAlg != haMD5 && hashAlg != haSHA1)
        throw Exception(
            FormatArgs, HxConsts::SInternalErrorInvalidValue, std::string(HxSsl3RecordMacConsts::SCreate),
            std::string(HxSsl3RecordMacConsts::SHashAlg), std::to_string(static_cast<int>(hashAlg)));
    std::unique_ptr<TSsl3RecordMAC> mac(new TSsl3RecordMAC());
    mac->FHash = CipherFactory::GetHashClass(hashAlg).Create();
    mac->FPadLength = hashAlg == haMD5 ? 48 : 40;
    mac->FKeyValue = secret;
    // Comes last because it needs the hash, the pad length and the secret in place.
    mac->Initialize();
    return mac;
}

int32_t TSsl3RecordMAC::GetHashSize() const {
    return FHash->GetHashSize();
}

void TSsl3RecordMAC::Initialize() {
    uint8_t pad[48];
    std::memset(pad, 0x36, sizeof pad);
    FHash->Initialize();
    FHash->Update(FKeyValue.data(), static_cast<int32_t>(FKeyValue.size()));
    // Only FPadLength bytes of the buffer count: a 20-byte secret with SHA-1 gives a 60-byte
    // prefix.
    FHash->Update(pad, FPadLength);
    FState = 0;
}

void TSsl3RecordMAC::HashCore(const uint8_t* data, int32_t count) {
    FHash->Update(data, count);
}

TBytes TSsl3RecordMAC::HashFinal() {
    FHash->TransformFinalBlock(nullptr, 0);
    // Taken before Initialize below resets the hash that produced it.
    TBytes inner = FHash->HashValue();
    uint8_t pad[48];
    std::memset(pad, 0x5C, sizeof pad);
    FHash->Initialize();
    FHash->Update(FKeyValue.data(), static_cast<int32_t>(FKeyValue.size()));
    FHash->Update(pad, FPadLength);
    // With MD5 and a 16-byte secret the outer pass covers 16 + 48 + 16 = 80 bytes.
    FHash->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
    SecureZero(inner);
    return FHash->HashValue();
}

} // namespace tessaly
