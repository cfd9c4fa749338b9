#pragma once
// PuTTY's key files, versions 2 and 3, read into a key (nothing writes them).
//
// A file is header lines ("Name: value"), the public blob and the private blob as
// counted Base64 lines, and a MAC over the type name, the encryption, the comment and
// both blobs. Enciphered files derive the AES-256-CBC key from the passphrase: SHA-1
// in version 2, Argon2 in version 3, whose memory, passes and lanes come from the
// file and so obey the key-file cost ceilings. The MAC is compared in constant time;
// it is also how a wrong passphrase shows ("Key is broken"). An Ed25519 private
// string must hold a whole seed and that seed must give the file's public key.
// Derived keys and the deciphered blob are wiped before the reader returns, and a
// file that fails leaves the key as it was.
//
// No lock of its own: the key's setters take the key's lock.

#include <string>
#include <vector>

namespace tessaly {

class THxKey;

// Fills `key` from the lines of the file and gives its comment (empty without one).
// A file without private lines gives a public key. Errors: seBrokenKey (line counts,
// the public blob, the MAC, the key fields), seUnknownAlgorithm,
// sePasswordNotSpecified, seUnsupportedKeyEncryption (an unknown key derivation or a
// cost above the ceilings), seInvalidCipherAlgorithm; Argon2 parameters below its
// minimums raise its InvalidOperationException.
void ReadPuTTYKeyFile(THxKey& key, const std::vector<std::string>& lines, const std::string& passphrase,
                      std::string& comment);

} // namespace tessaly
