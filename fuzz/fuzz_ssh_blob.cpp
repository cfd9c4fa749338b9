// Fuzz target: SSH public-key blobs and one-line public keys from outside. Decoding
// may only raise EHxError and leaves a key without data when it does; a key it reads
// encodes to a blob that reads back to an equal key with the same blob, and its
// fingerprints can be taken.
//
// Input: byte 0 even: the rest is a blob; odd: the rest is one-line text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/PkiUnits.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size == 0)
        return 0;
    TBytes blob(data + 1, data + size);
    if (data[0] & 1) {
        std::string comment;
        THxKey::ParseOneLinePublicKey(std::string(data + 1, data + size), blob, comment);
    }
    auto key = THxKey::Create(TunnelInstance());
    try {
        key->ImportSSHPublicKeyBlob(blob);
    } catch (const EHxError&) {
        Check(!key->Ready());
        return 0;
    }
    Check(key->Ready() && !key->GetIsPrivate());
    const TBytes encoded = key->ExportSSHPublicKeyBlob();
    auto again = THxKey::Create(TunnelInstance());
    again->ImportSSHPublicKeyBlob(encoded);
    Check(again->IsEqual(key.get()) && key->IsEqual(again.get()));
    Check(again->ExportSSHPublicKeyBlob() == encoded);
    Check(key->GetFingerprintText(haMD5).size() == 47);
    (void)key->GetBitCount();
    return 0;
}
