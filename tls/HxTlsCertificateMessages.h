#pragma once
// The Certificate and CertificateRequest bodies of SSL 3.0 to TLS 1.2 (TLS 1.3 adds
// request contexts and per-entry extensions and has its own).
//
// Certificate: a 24-bit list length, then each certificate's DER with a 24-bit length.
// CertificateRequest: an 8-bit count of certificate types and the types, the signature
// algorithms (TLS 1.2 only, written by the protocol object between the two), then the
// distinguished names of the acceptable authorities with a 16-bit total and a 16-bit
// length each.
//
// The readers report a malformed body through `fail` (decode_error, seInvalidMessage),
// which sends the alert and raises; everything they made is freed first.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/HxConsts.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecurityOptions.h"

namespace tessaly {

class THxInstance;
class THxDistinguishedNameList;

// Sends the alert and raises; must not return (the callers raise EHxAlertError after it
// in case it does).
using TTlsAlertFailure = std::function<void(THxAlertDescription description, THxErrorCode code)>;

namespace HxTlsCertificateMessagesConsts {
// The certificate types a request offers and accepts: rsa_sign and ecdsa_sign.
constexpr uint8_t RsaSign = 1;
constexpr uint8_t EcdsaSign = 64;
} // namespace HxTlsCertificateMessagesConsts

// The chain in order, null entries skipped; no list writes an empty one (00 00 00). A
// certificate too long for its 24-bit length raises EHxError seInvalidInputArgs.
void WriteCertificateList(THandshakeMessage& message, const THxCertificateArray* certificates);
// Appends each certificate of the body, loaded (DER, or a PEM block) into a new
// certificate of `instance` named by its place ("0", "1", ...). Entries are read up to
// the end of the body. A length beyond the body or an entry that does not load fails.
void ReadCertificateList(THandshakeMessage& message, const THxInstance& instance,
                         THxCertificateArray& certificates, const TTlsAlertFailure& fail);

// The types rsa_sign and ecdsa_sign.
void WriteCertificateTypes(THandshakeMessage& message);
// Whether any type read is rsa_sign or ecdsa_sign.
bool ReadCertificateTypes(THandshakeMessage& message);
// The names (null entries skipped) with their 16-bit total; no list writes 00 00.
void WriteCertificateAuthorities(THandshakeMessage& message, const THxDistinguishedNameList* names);
// The names that follow the signature algorithms; a body that ends before them gives an
// empty list. A zero-length name ends the list (the bytes after it stay unread). A
// length beyond the body, a read past its end or a name that does not decode fails.
std::unique_ptr<THxDistinguishedNameList> ReadCertificateAuthorities(THandshakeMessage& message,
                                                                     const TTlsAlertFailure& fail);

} // namespace tessaly
