/*
 * Computes the SSL 3.0 MAC by driving one borrowed hash through two passes. Message bytes go
 * straight into the running hash; the final step appends the secret and the first pad, takes the
 * inner digest, and restarts the same hash for the outer pass. Only a pointer to the hash is held,
 * so it must outlive this object.
 */
#include "crypto/HxSsl3HandshakeMac.h"

#include <string>

#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"

namespace tessaly {

using namespace HxSsl3HandshakeMacConsts;

std::unique_ptr<TSsl3HandshakeMac> TSsl3HandshakeMac::Create(THxHashAlgorithm hashAlg, THashAlgorithm* hash,
                                                             const TBytes& secret) {
    if (secret.empty() || hash == nullptr)
        throw EHxError(seInvalidInputArgs);
    int32_t padLength;
    switch (hashAlg) {
    case haMD5:
        padLength = 48;
        break;
    case haSHA1:
        padLength = 40;
        break;
    default:
        throw Exception(FormatArgs, HxConsts::SInternalErrorInvalidValue, std::string(SCreate),
                        std::string(SHashAlg), std::to_string(static_cast<int>(hashAlg)));
    }
    std::unique_ptr<TSsl3HandshakeMac> mac(new TSsl3HandshakeMac());
    mac->FInnerHash = hash;
    mac->FPadLength = padLength;
    mac->FKeyValue = secret;
    mac->Init();
    return mac;
}

int32_t TSsl3HandshakeMac::GetHashSize() const {
    return FInnerHash->GetHashSize();
}

void TSsl3HandshakeMac::Initialize() {
    FInnerHash->Initialize();
    FState = 0;
}

void TSsl3HandshakeMac::HashCore(const uint8_t* data, int32_t count) {
    FInnerHash->Update(data, count);
}

TBytes TSsl3HandshakeMac::HashFinal() {
    const auto secretLength = static_cast<int32_t>(FKeyValue.size());
    // Sized for the longer MD5 pad; with SHA-1 only the first 40 bytes are used.
    uint8_t pad[48];
    std::memset(pad, 0x36, sizeof(pad));
    FInnerHash->Update(FKeyValue.data(), secretLength);
    FInnerHash->TransformFinalBlock(pad, FPadLength);
    TBytes inner = FInnerHash->HashValue();

    std::memset(pad, 0x5C, sizeof(pad));
    // Discards the message state, which the outer pass needs only in the form of the inner digest
    // taken above.
    FInnerHash->Initialize();
    FInnerHash->Update(FKeyValue.data(), secretLength);
    FInnerHash->Update(pad, FPadLength);
    FInnerHash->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
    SecureZero(inner);
    return FInnerHash->HashValue();
}

} // namespace tessaly
