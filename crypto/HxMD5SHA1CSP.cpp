/*
 * Feeds the same input to an MD5 and a SHA-1 object and joins their digests into 36 bytes in the
 * final step. The protocol and the master secret are read only there, so either may be set after
 * data has been hashed.
 */
#include "crypto/HxMD5SHA1CSP.h"

#include "crypto/HxSsl3HandshakeMac.h"
#include "crypto/QvBitUtils.h"

namespace tessaly {

TMD5SHA1CryptoServiceProvider::TMD5SHA1CryptoServiceProvider()
    : FMD5Hash(THash_MD5::Create()), FSHA1Hash(THash_SHA1::Create()) {}

TMD5SHA1CryptoServiceProvider::~TMD5SHA1CryptoServiceProvider() {
    SecureZero(FMasterSecret);
}

void TMD5SHA1CryptoServiceProvider::SetMasterSecret(const TBytes& secret) {
    // Wiping comes first because the assignment may free the old buffer or leave the tail of a
    // longer secret in it.
    SecureZero(FMasterSecret);
    FMasterSecret = secret;
}

void TMD5SHA1CryptoServiceProvider::Initialize() {
    FMD5Hash->Initialize();
    FSHA1Hash->Initialize();
}

void TMD5SHA1CryptoServiceProvider::HashCore(const uint8_t* data, int32_t count) {
    FMD5Hash->TransformBlock(data, count, nullptr);
    FSHA1Hash->TransformBlock(data, count, nullptr);
}

TBytes TMD5SHA1CryptoServiceProvider::HashFinal() {
    std::unique_ptr<TSsl3HandshakeMac> md5Mac, sha1Mac;
    // The MACs are used through the same base class as the hashes, so both forms share the closing
    // steps.
    THashAlgorithm* first = FMD5Hash.get();
    THashAlgorithm* second = FSHA1Hash.get();
    if (FProtocol == spSsl3) {
        // Both MACs are made before either hash is touched, so a missing secret
        // leaves the running hashes as they were.
        md5Mac = TSsl3HandshakeMac::Create(haMD5, FMD5Hash.get(), FMasterSecret);
        sha1Mac = TSsl3HandshakeMac::Create(haSHA1, FSHA1Hash.get(), FMasterSecret);
        first = md5Mac.get();
        second = sha1Mac.get();
    }
    TBytes digest(36);
    first->TransformFinalBlock();
    second->TransformFinalBlock();
    std::memcpy(digest.data(), first->HashValue().data(), 16);
    std::memcpy(digest.data() + 16, second->HashValue().data(), 20);
    return digest;
}

} // namespace tessaly
