#pragma once
// The SSL 3.0 handshake MAC, H(secret || pad2 || H(data || secret || pad1)), around a
// running MD5 or SHA-1 object that already holds the handshake bytes ("data").
//
// The wrapped hash is used, not owned, and not reset at creation; the final step
// leaves it spent. The secret is copied and overwritten when the MAC is freed. The
// combined MD5 and SHA-1 hash finishes its SSL 3.0 form through two of these.

#include <cstdint>
#include <memory>

#include "crypto/HxHMAC.h"
#include "runtime/HxAlgorithms.h"

namespace tessaly {

namespace HxSsl3HandshakeMacConsts {
constexpr const char* SCreate = "TSsl3HandshakeMac.Create";
constexpr const char* SHashAlg = "HashAlg";
} // namespace HxSsl3HandshakeMacConsts

class TSsl3HandshakeMac : public TKeyedHashAlgorithm {
    TESSALY_CLASS(TSsl3HandshakeMac, TKeyedHashAlgorithm)
public:
    // hashAlg names the wrapped hash: haMD5 (48-byte pads) or haSHA1 (40-byte pads).
    // An empty secret or a null hash raises EHxError seInvalidInputArgs; any other
    // identifier raises Exception "Internal error in TSsl3HandshakeMac.Create.\r\n
    // Invalid HashAlg: <ordinal>".
    static std::unique_ptr<TSsl3HandshakeMac> Create(THxHashAlgorithm hashAlg, THashAlgorithm* hash,
                                                     const TBytes& secret);

    int32_t GetHashSize() const override;
    // Re-initialises the wrapped hash.
    void Initialize() override;

protected:
    TSsl3HandshakeMac() = default;
    // The wrapped hash keeps what it absorbed: creation does not initialise.
    void Init() override {}
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

private:
    THashAlgorithm* FInnerHash = nullptr;
    int32_t FPadLength = 0;
};

} // namespace tessaly
