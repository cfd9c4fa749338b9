#pragma once
// The SSH2 encrypted private key blob (the body of an "SSH2 ENCRYPTED PRIVATE KEY"
// block): RSA and DSA keys, plain or under 3DES-CBC with the MD5-derived key the
// format fixes (the only cipher its peers know). The blob has no check value, so
// after deciphering the numbers are checked instead: N = P * Q for RSA and
// Y = G^X mod P for DSA; a wrong passphrase thus shows as "Key is broken" rather than
// as a wrong key. Derived keys and deciphered data are wiped.
//
// No lock of its own: the key's setters take the key's lock.

#include <string>

#include "runtime/QvTypes.h"

namespace tessaly {

class THxKey;

// Fills `key` and answers true; answers false (the key unchanged) for a blob of
// another magic number, key type or cipher. Errors: seUnexpectedEOP (fields past the
// end), seBrokenKey (numbers that do not belong together).
bool DecodeSSH2PrivateKeyBlob(THxKey& key, const TBytes& blob, const std::string& passphrase);

// The blob of a private RSA or DSA key, under 3DES-CBC when the passphrase is not
// empty. EC keys: seNotCompatibleFormatWithECKey.
TBytes EncodeSSH2PrivateKeyBlob(const THxKey& key, const std::string& passphrase);

} // namespace tessaly
