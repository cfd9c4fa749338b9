#pragma once
// Handshake signatures below TLS 1.3.
//
// TLS 1.2 names each signature by a scheme: hash, key algorithm and padding (the
// TLSSignatureAndHashAlgorithms rows). A scheme fits a key by the key's kind, not only
// its algorithm: RSA keys take the RSA schemes (PSS ones included), ECDSA keys the
// ECDSA schemes, Ed25519 keys only ssEd25519, although ECDSA and Ed25519 keys are both
// aaEC. Ed25519 signs the content itself; every other scheme signs the content's
// digest under the scheme's hash. PSS uses MGF1 with the same hash and a salt as long
// as the digest.
//
// SSL 3.0, TLS 1.0 and 1.1 sign a 36-byte MD5 || SHA-1 digest: RSA as a PKCS#1 v1.5
// block around the bare 36 bytes, ECDSA and DSA over the SHA-1 half (the 20 bytes the
// peers sign with those keys).
//
// The PSS parameters of one signature are set on the certificate's key under the key's
// own lock, held across the signature, so that sessions sharing a certificate do not
// see each other's parameters.

#include <cstdint>

#include "runtime/HxAlgorithms.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

class THxCertificate;
class THxKey;

// What a server accepts in a client's CertificateVerify and lists in its
// CertificateRequest, in this order: no SHA-1 scheme.
inline constexpr THxSSLSignatureScheme AcceptedSignatureSchemes[] = {ssRSA_PKCS1_SHA256,
                                                                     ssRSA_PKCS1_SHA384,
                                                                     ssRSA_PKCS1_SHA512,
                                                                     ssECDSA_SECP256r1_SHA256,
                                                                     ssECDSA_SECP384r1_SHA384,
                                                                     ssECDSA_SECP521r1_SHA512,
                                                                     ssRSA_PSS_RSAE_SHA256,
                                                                     ssRSA_PSS_RSAE_SHA384,
                                                                     ssRSA_PSS_RSAE_SHA512,
                                                                     ssRSA_PSS_PSS_SHA256,
                                                                     ssRSA_PSS_PSS_SHA384,
                                                                     ssRSA_PSS_PSS_SHA512,
                                                                     ssEd25519};

bool IsAcceptedSignatureScheme(THxSSLSignatureScheme scheme);
bool IsEd25519Key(const THxKey& key);
// The scheme's key algorithm is the key's, and an aaEC scheme matches the kind of EC key.
bool SignatureSchemeFitsKey(THxSSLSignatureScheme scheme, const THxKey& key);
// The scheme's required certificate padding is pmNone or that of the certificate's own
// signature (pmPSS for RSASSA-PSS, pmPKCS1 for every other).
bool SignatureSchemeFitsCertificate(THxSSLSignatureScheme scheme, THxCertificate& certificate);

// The content signed under the scheme with the certificate's private key; a key that
// cannot sign raises EHxError seCannotSignData.
TBytes SignWithScheme(THxCertificate& certificate, THxSSLSignatureScheme scheme, const TBytes& content);
bool VerifyWithScheme(THxCertificate& certificate, THxSSLSignatureScheme scheme, const TBytes& content,
                      const TBytes& signature);

// The signature over a 36-byte MD5 || SHA-1 digest (any other length raises EHxError
// seInvalidInputArgs).
TBytes SignMD5SHA1Digest(THxCertificate& certificate, const TBytes& digest);
bool VerifyMD5SHA1Digest(THxCertificate& certificate, const TBytes& digest, const TBytes& signature);

} // namespace tessaly
