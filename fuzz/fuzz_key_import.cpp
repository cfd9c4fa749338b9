// Fuzz target: the key import's front doors over outside bytes, with a fixed password
// and low cost ceilings: the stream import (every text format by its first line, the
// binary DER forms, stored item data) and the named binary formats (own DER, PKCS#8,
// the algorithm-identifier forms, the Microsoft key blob). They may raise the
// library's exceptions, never crash, hang or leak. A key that reads is written again
// (PKCS#8 for a private key, the one-line form for a public one) and must read back to
// an equal key.
//
// Input: byte 0 below 0xC0 sends the rest to the stream import; from 0xC0 on, its low
// two bits name the binary format, the next two the algorithm and bit 4 the public flag.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/HxKeyDerivation.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

// The key written in a form its reader takes back whole, then read again.
void CheckRoundTrip(THxKey& key) {
    TMemoryStream out;
    try {
        if (key.GetIsPrivate())
            key.ExportToStream(&out, false, "", saAES256_cbc, kfPKCS8, "");
        else
            key.ExportToStream(&out, true, "", saAES256_cbc, kfDefault, "");
    } catch (const Exception&) {
        // A key of a curve with no SSH name has no one-line form.
        return;
    }
    out.SetPosition(0);
    auto back = THxKey::Create(TunnelInstance());
    try {
        back->ImportFromStream(&out, "");
    } catch (const Exception&) {
        std::abort();
    }
    if (!back->IsEqual(&key) || back->GetIsPrivate() != key.GetIsPrivate())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        // Costs a file asks for stay small, so every input ends quickly.
        THxKdfCostLimits::MaxIterations = 64;
        THxKdfCostLimits::MaxScryptWork = 64;
        THxKdfCostLimits::MaxBCryptRounds = 2;
        THxKdfCostLimits::MaxArgon2Memory = 64;
        THxKdfCostLimits::MaxArgon2Passes = 2;
        return true;
    }();
    (void)started;
    if (size == 0 || size > 4097)
        return 0;
    const TBytes body(data + 1, data + size);
    auto key = THxKey::Create(TunnelInstance());
    try {
        if (data[0] < 0xC0) {
            TBytesStream in(body);
            std::string comment;
            key->ImportFromStream(&in, "pw", comment);
        } else {
            static const THxAsymmetricAlgorithm kAlgorithms[] = {aaRSA, aaDSA, aaEC, aaRSA};
            key->ImportFromData(body, THxKeyExFormat(data[0] & 3), kAlgorithms[(data[0] >> 2) & 3],
                                (data[0] & 0x10) != 0);
        }
    } catch (const Exception&) {
        // Refusals are the expected answer to most inputs; the key holds nothing then.
        if (key->Ready() || key->GetKeySize() != 0)
            std::abort();
        return 0;
    }
    CheckRoundTrip(*key);
    return 0;
}
