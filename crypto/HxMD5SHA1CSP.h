#pragma once
// The 36-byte hash of the TLS 1.0 and 1.1 handshakes: MD5 and SHA-1 over the same
// bytes, the MD5 digest followed by the SHA-1 digest. With Protocol spSsl3 each half
// is instead finished through the SSL 3.0 handshake MAC under the master secret.
//
// The master secret is the object's own copy, overwritten when the object is freed.

#include <cstdint>
#include <memory>

#include "crypto/QvHash.h"
#include "runtime/HxAlgorithms.h"

namespace tessaly {

class TMD5SHA1CryptoServiceProvider : public THashAlgorithm {
    TESSALY_HASH_CLASS(TMD5SHA1CryptoServiceProvider, THashAlgorithm, 36)
public:
    ~TMD5SHA1CryptoServiceProvider() override;

    // spSsl3 selects the SSL 3.0 form, every other version the plain pair; spTls1 in
    // a new object.
    THxSSLProtocol Protocol() const { return FProtocol; }
    void SetProtocol(THxSSLProtocol protocol) { FProtocol = protocol; }
    // Stores a copy of secret (an empty array empties it). The SSL 3.0 form needs one
    // before its final step, which otherwise raises EHxError seInvalidInputArgs.
    void SetMasterSecret(const TBytes& secret);

    void Initialize() override;

protected:
    TMD5SHA1CryptoServiceProvider();
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

private:
    std::unique_ptr<THash_MD5> FMD5Hash;
    std::unique_ptr<THash_SHA1> FSHA1Hash;
    THxSSLProtocol FProtocol = spTls1;
    TBytes FMasterSecret;
};

} // namespace tessaly
