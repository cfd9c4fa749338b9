/*
 * Turns a signature scheme, or a 36-byte digest, into calls on the certificate's key. The scheme
 * functions take the table row, reduce the content to the value the key works on, and only then
 * lock the key, set its PSS parameters if the row needs them, and sign or verify. Both directions
 * use the same helpers, so value, hash and padding agree. SignWithScheme and VerifyWithScheme do
 * not run the fit tests themselves, so a caller that wants a mismatch refused beforehand calls
 * those first.
 */
#include "tls/HxTlsSignature.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxECCryptography.h"
#include "pki/HxCertificate.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlThreads.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

namespace {

const TTLSSignatureAndHashAlgorithm& Row(THxSSLSignatureScheme scheme) {
    // The scheme is used directly as an index, so a value equal to the count would already read
    // one row past the end.
    if (scheme >= HxSSLSignatureSchemeCount)
        throw EHxError(seInvalidSignatureSchemeAlgorithm);
    return TLSSignatureAndHashAlgorithms[scheme];
}

// For a SHA-384 scheme both hashes are SHA-384 and the salt is 48 bytes.
THxPSSParams SchemePSSParams(THxHashAlgorithm hash) {
    THxPSSParams params;
    params.HashAlgorithm = hash;
    params.MaskGenHashAlgorithm = hash;
    params.SaltLength = CipherFactory::GetHashSize(hash);
    return params;
}

// What the key signs for the scheme: the content itself for Ed25519, else its digest.
TBytes SignedValue(THxSSLSignatureScheme scheme, const TBytes& content) {
    const THxHashAlgorithm hash = Row(scheme).HashAlgorithm;
    if (scheme == ssEd25519)
        return content;
    return CipherFactory::CreateHash(hash)->ComputeHash(content);
}

// The key's hash argument for the scheme: haNone keeps Ed25519 away from the hash
// factory, which has no hash for it.
THxHashAlgorithm KeyHash(THxSSLSignatureScheme scheme) {
    return scheme == ssEd25519 ? haNone : Row(scheme).HashAlgorithm;
}

// Bytes 0 to 15 are the MD5 half, bytes 16 to 35 the SHA-1 half. The pointer leads into the
// caller's digest and is good only while that vector lives unchanged.
const uint8_t* Sha1Half(const TBytes& digest) {
    if (digest.size() != 36)
        throw EHxError(seInvalidInputArgs);
    return digest.data() + 16;
}

} // namespace

bool IsAcceptedSignatureScheme(THxSSLSignatureScheme scheme) {
    for (THxSSLSignatureScheme accepted : AcceptedSignatureSchemes)
        if (accepted == scheme)
            return true;
    return false;
}

bool IsEd25519Key(const THxKey& key) {
    if (key.GetAlgorithm() != aaEC)
        return false;
    // The cast gives null for another kind of EC implementation and also when the key holds no
    // cryptography object; both answer false.
    const auto* curve = dynamic_cast<const THxECCryptographyX25519*>(key.ECData().Cryptography.get());
    return curve != nullptr && curve->PreHashType == phHash;
}

bool SignatureSchemeFitsKey(THxSSLSignatureScheme scheme, const THxKey& key) {
    // The range test stands before Row, so an unknown scheme is answered with false here instead
    // of an exception.
    if (scheme >= HxSSLSignatureSchemeCount || Row(scheme).SignatureAlgorithm != key.GetAlgorithm())
        return false;
    if (key.GetAlgorithm() != aaEC)
        return true;
    // Both sides must agree: ssEd25519 with an ECDSA key compares true with false and is refused,
    // an ECDSA scheme with that key compares false with false and fits. The curve in an ECDSA
    // scheme's name plays no part.
    return (scheme == ssEd25519) == IsEd25519Key(key);
}

bool SignatureSchemeFitsCertificate(THxSSLSignatureScheme scheme, THxCertificate& certificate) {
    const THxPaddingMode required = Row(scheme).KeyPaddingMode;
    if (required == THxPaddingMode::pmNone)
        return true;
    const THxSignatureAlgorithmIdentifier* own = certificate.GetSignatureAlgorithm();
    // A certificate that reports no signature algorithm counts as pmPKCS1, so a scheme requiring
    // pmPSS refuses it.
    const THxPaddingMode padding = own != nullptr && own->PaddingMode() == THxPaddingMode::pmPSS
                                       ? THxPaddingMode::pmPSS
                                       : THxPaddingMode::pmPKCS1;
    return padding == required;
}

TBytes SignWithScheme(THxCertificate& certificate, THxSSLSignatureScheme scheme, const TBytes& content) {
    const TTLSSignatureAndHashAlgorithm& row = Row(scheme);
    const std::shared_ptr<THxKey> key = certificate.GetKey();
    // Hashing happens before the lock is taken, so long content does not hold up other sessions
    // waiting for the same key.
    TBytes value = SignedValue(scheme, content);
    TLockGuard guard(key->ItemLock());
    // The parameters stay on the key afterwards. That does no harm to later PSS calls made here,
    // as each writes its own before using the key.
    if (row.PaddingMode == THxPaddingMode::pmPSS)
        key->SetPSSParams(SchemePSSParams(row.HashAlgorithm));
    return key->SignHash(value, KeyHash(scheme), row.PaddingMode);
}

bool VerifyWithScheme(THxCertificate& certificate, THxSSLSignatureScheme scheme, const TBytes& content,
                      const TBytes& signature) {
    const TTLSSignatureAndHashAlgorithm& row = Row(scheme);
    const std::shared_ptr<THxKey> key = certificate.GetKey();
    TBytes value = SignedValue(scheme, content);
    TLockGuard guard(key->ItemLock());
    if (row.PaddingMode == THxPaddingMode::pmPSS)
        key->SetPSSParams(SchemePSSParams(row.HashAlgorithm));
    // Only errors from the check itself become false. An unknown scheme, a failing hash or refused
    // PSS parameters raise before this point and are not mistaken for a bad signature.
    try {
        return key->VerifyHash(value, signature, KeyHash(scheme), row.PaddingMode);
    } catch (const EHxError&) {
        // A signature of the wrong size or form is a signature that does not verify.
        return false;
    }
}

TBytes SignMD5SHA1Digest(THxCertificate& certificate, const TBytes& digest) {
    const std::shared_ptr<THxKey> key = certificate.GetKey();
    if (key->GetAlgorithm() == aaRSA) {
        if (digest.size() != 36)
            throw EHxError(seInvalidInputArgs);
        return key->SignHash(digest, haNone, THxPaddingMode::pmPKCS1);
    }
    const uint8_t* sha1 = Sha1Half(digest);
    return key->SignHash(TBytes(sha1, sha1 + 20), haSHA1, THxPaddingMode::pmPKCS1);
}

bool VerifyMD5SHA1Digest(THxCertificate& certificate, const TBytes& digest, const TBytes& signature) {
    const std::shared_ptr<THxKey> key = certificate.GetKey();
    try {
        if (key->GetAlgorithm() == aaRSA) {
            if (digest.size() != 36)
                throw EHxError(seInvalidInputArgs);
            return key->VerifyHash(digest, signature, haNone, THxPaddingMode::pmPKCS1);
        }
        const uint8_t* sha1 = Sha1Half(digest);
        return key->VerifyHash(TBytes(sha1, sha1 + 20), signature, haSHA1, THxPaddingMode::pmPKCS1);
    } catch (const EHxError& e) {
        // The length checks throw inside this try block, so their error code has to be let
        // through: a digest of the wrong length is the caller's mistake, not a signature that
        // fails to verify.
        if (e.ErrorCode() == seInvalidInputArgs)
            throw;
        return false;
    }
}

} // namespace tessaly
