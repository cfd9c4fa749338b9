// Fuzz target: ECDSA verification of outside signatures in both forms. It may not
// crash or read outside its input; malformed signature bytes may raise only "Wrong
// data format" or "Unexpected end of data packet", and a signature that verifies must
// stop verifying when the first byte of the hash changes. On P-256 the verdict of its
// own field must equal the generic fixed-width curve's.
//
// Input: byte 0 picks the curve, byte 1 the form (bit 0: SSH) and the hash length
// (bits 1-7, up to 64 bytes), then the public point (2 Size + 1 bytes), the hash and
// the signature.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto/CryptoUnits.h"
#include "crypto/HxECCryptography.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

const THxECName kCurves[] = {secp256r1, secp256k1, secp384r1, secp521r1, secp160r1, sect163k1, sect163r1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096)
        return 0;
    constexpr size_t count = std::size(kCurves);
    // The binary curves' products choose their path by the processor-feature record.
    static const bool started = [] {
        RegisterCryptoUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    static std::unique_ptr<THxCustomECCryptography> curves[count];
    auto& curve = curves[data[0] % count];
    if (!curve)
        curve = CreateNamedCurve(kCurves[data[0] % count]);
    curve->UseSSHSignatureFormat = (data[1] & 1) != 0;
    const size_t hashLength = std::min<size_t>(data[1] >> 1, 64);
    const size_t keyLength = size_t(2 * curve->Size + 1);
    if (size < 2 + keyLength + hashLength)
        return 0;
    const TBytes bytes(data, data + size);
    std::unique_ptr<THxCustomECPoint> key;
    try {
        key = curve->DecodePoint(bytes, 2, int32_t(keyLength));
    } catch (const EHxError&) {
        return 0;
    }
    TBytes hash(data + 2 + keyLength, data + 2 + keyLength + hashLength);
    const TBytes signature(data + 2 + keyLength + hashLength, data + size);
    if (kCurves[data[0] % count] == secp256r1) {
        static std::unique_ptr<THxCustomECCryptography> generic;
        if (!generic) {
            generic = CreateNamedCurve(secp256r1);
            dynamic_cast<THxECCryptographyFp&>(*generic).UseDedicatedField = false;
        }
        generic->UseSSHSignatureFormat = curve->UseSSHSignatureFormat;
        int verdicts[2];
        THxCustomECCryptography* pair[2] = {curve.get(), generic.get()};
        for (int i = 0; i < 2; ++i) {
            try {
                verdicts[i] = pair[i]->Verify(hash, signature, key.get()) ? 1 : 0;
            } catch (const EHxError& e) {
                verdicts[i] = 2 + int(e.ErrorCode());
            }
        }
        if (verdicts[0] != verdicts[1])
            std::abort();
    }
    try {
        if (curve->Verify(hash, signature, key.get()) && !hash.empty()) {
            hash[0] ^= 0x80;
            if (curve->Verify(hash, signature, key.get()))
                std::abort();
        }
    } catch (const EHxError& e) {
        if (e.ErrorCode() != seWrongDataFormat && e.ErrorCode() != seUnexpectedEOP)
            std::abort();
    }
    return 0;
}
