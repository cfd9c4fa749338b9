#pragma once
// PEM block bodies: the armoured reader shared by the PEM and SSH2 blocks (header
// lines with backslash continuations, "Comment:", Base64 up to the END line), and the
// traditional "Proc-Type: 4,ENCRYPTED" / "DEK-Info:" encipherment of private keys
// with the MD5 chain of EVP_BytesToKey (the format fixes it; nothing stronger is read
// by that format's peers). Seven ciphers: DES-EDE3-CBC and AES-128/192/256 in CBC and
// CTR mode. The derived key is wiped once the cipher holds it.
//
// No state and no lock.

#include <memory>
#include <string>
#include <vector>

#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class IHxRandom;
class TStream;

// The Base64 body of a block whose lines are `lines` (line 0 the BEGIN line) up to
// the line that begins with `endLine` (letter case ignored); the "Comment:" header
// goes to `comment`. No END line: seBrokenKey.
TBytes ReadArmouredBody(const std::vector<std::string>& lines, const std::string& endLine,
                        std::string& comment);

// The body of a PEM block, deciphered when its headers ask for it. A deciphered body
// keeps its padding behind the DER structure; a CBC body that is not whole blocks
// loses its partial block (it then does not decode). A wrong password gives bytes
// that do not decode. Errors: seBrokenKey (a DEK-Info line without a comma, no END
// line), seCipherNotSupported (a cipher name outside the seven), EConvertError (IV
// digits that are not hexadecimal), the cipher's IV-length error. `encrypted`, when
// given, tells whether the body was deciphered (a key that then does not decode
// means a wrong passphrase).
TBytes ReadEncryptedPEMBody(const std::vector<std::string>& lines, const std::string& password,
                            const std::string& endLine, std::string& comment, bool* encrypted = nullptr);

// Writes the "Proc-Type" and "DEK-Info" lines and the empty line after them to
// `stream` and replaces `body` by its padded encipherment under a fresh IV from
// `random`. A cipher outside the seven: seCipherNotSupported before anything is
// written; no random source: "Internal Error".
void EncryptPEMBody(TStream& stream, const std::string& password, THxSymmetricAlgorithm cipher, TBytes& body,
                    const std::shared_ptr<IHxRandom>& random);

} // namespace tessaly
