#pragma once
// The "openssh-key-v1" private key body (the bytes inside the "OPENSSH PRIVATE KEY"
// PEM block): RSA, ECDSA and Ed25519 keys are read, Ed25519 keys are written.
//
// A passphrase-protected body is enciphered with a key and IV derived by
// bcrypt_pbkdf; the derived bytes are split by the named cipher's own key and IV
// sizes (an aes128-ctr file takes 16 + 16 bytes, an aes256-ctr file 32 + 16). The
// tagged ciphers (the GCM and ChaCha20-Poly1305 forms) carry an authentication tag
// behind the section; they are refused rather than deciphered unchecked.
//
// The reader trusts nothing in the body: the public-key string must be the private
// section's key, an ECDSA type name must name the curve id that follows it and the
// private value must give the stored point, an Ed25519 public half must be its
// seed's. Any mismatch is seBrokenKey and leaves the key unchanged. The derived key
// and the deciphered section are wiped before the reader returns.
//
// No lock of its own: the key's setters take the key's lock.

#include <memory>
#include <string>

#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class IHxRandom;
class THxKey;

// Fills `key` from the body; the comment of the private section goes to `comment`
// when given. Errors: seWrongDataFormat (magic, key count, differing check values
// (a wrong passphrase), Ed25519 field sizes, an unknown type name),
// sePasswordNotSpecified, seUnsupportedKeyEncryption (a KDF other than "bcrypt" and
// "none", a tagged cipher, rounds beyond the ceiling), seInvalidCipherAlgorithm,
// seUnexpectedEOP, seUnknownEllipticCurveId, seBrokenKey.
void DecodeOpenSSHPrivateKey(THxKey& key, const TBytes& body, const std::string& passphrase,
                             std::string* comment = nullptr);

// The body of a private Ed25519 key, enciphered with `cipher` under a non-empty
// passphrase (bcrypt_pbkdf, 16 rounds, a 16-byte salt), plain otherwise. Random
// bytes come from `random`, else from the key's instance. Other keys, a tagged
// cipher or no random source raise "Internal Error".
TBytes EncodeOpenSSHPrivateKey(const THxKey& key, const std::string& passphrase, THxSymmetricAlgorithm cipher,
                               const std::string& comment = "eddsa-key",
                               const std::shared_ptr<IHxRandom>& random = nullptr);

} // namespace tessaly
