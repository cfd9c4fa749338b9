// Fuzz target: the text key-file readers with a fixed passphrase and low cost
// ceilings: the OpenSSH private key body, PuTTY key files (the input's lines), PEM
// bodies with the Proc-Type/DEK-Info headers and SSH2 encrypted private key blobs.
// They may raise the library's exceptions, never crash, hang or leak; an Ed25519 key
// the OpenSSH reader takes writes a body that reads back to an equal key.
//
// Input: byte 0 picks the reader (modulo 4), the rest is the body or the text (at
// most 4 KiB).

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/HxKeyDerivation.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFileOpenSSH.h"
#include "pki/HxKeyFilePEM.h"
#include "pki/HxKeyFilePuTTY.h"
#include "pki/HxKeyFileSSH2.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        // Costs a file asks for stay small, so every input ends quickly.
        THxKdfCostLimits::MaxBCryptRounds = 2;
        THxKdfCostLimits::MaxArgon2Memory = 64;
        THxKdfCostLimits::MaxArgon2Passes = 2;
        return true;
    }();
    (void)started;
    if (size == 0 || size > 4097)
        return 0;
    const TBytes body(data + 1, data + size);
    const std::string text(body.begin(), body.end());
    auto key = THxKey::Create(TunnelInstance());
    try {
        switch (data[0] % 4) {
        case 0: {
            std::string comment;
            DecodeOpenSSHPrivateKey(*key, body, "pw", &comment);
            if (key->GetAlgorithm() == aaEC && key->GetECName() == x25519) {
                auto back = THxKey::Create(TunnelInstance());
                DecodeOpenSSHPrivateKey(*back, EncodeOpenSSHPrivateKey(*key, "", saAES256_ctr), "");
                if (!back->IsEqual(key.get()))
                    std::abort();
            }
            break;
        }
        case 1: {
            std::string comment;
            ReadPuTTYKeyFile(*key, Lines(text), "pw", comment);
            break;
        }
        case 2: {
            std::string comment;
            ReadEncryptedPEMBody(Lines(text), "pw", "-----END", comment);
            break;
        }
        case 3:
            DecodeSSH2PrivateKeyBlob(*key, body, "pw");
            break;
        }
    } catch (const Exception&) {
        // Refusals are the expected answer to most inputs.
    }
    return 0;
}
