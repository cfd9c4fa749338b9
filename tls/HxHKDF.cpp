/*
 * Runs the HKDF expand step as a byte stream over one keyed HMAC, and the extract step as a single
 * HMAC call. Reset computes the first block at once; GetBytes copies from the current block and
 * calls NextBlock when it runs short. The counter lives in the last byte of FInfo.
 */
#include "tls/HxHKDF.h"

#include <cstring>

#include "crypto/QvBitUtils.h"
#include "runtime/HxConsts.h"

namespace tessaly {

THMACDeriveKeyBytes::THMACDeriveKeyBytes(const THashAlgorithmClass& hashClass, const TBytes& key,
                                         const TBytes& info) {
    if (!hashClass.Assigned() || key.empty())
        throw EHxError(seInvalidInputArgs);
    FHMAC = THMAC::Create(hashClass, key);
    FInfo = info;
    // This byte must exist before Reset, which writes to FInfo.back() even when `info` is empty.
    FInfo.push_back(0);
    // With SHA-256 that is 255 * 32 = 8160 bytes.
    FLimit = 255 * FHMAC->GetHashSize();
    Reset();
}

THMACDeriveKeyBytes::~THMACDeriveKeyBytes() {
    SecureZero(FInfo);
    SecureZero(FBlock);
    SecureZero(FPrevious);
}

void THMACDeriveKeyBytes::Reset() {
    FInfo.back() = 0;
    SecureZero(FPrevious);
    FPrevious.clear();
    SecureZero(FBlock);
    FBlock = NextBlock();
    FPosition = 0;
    FDelivered = 0;
}

TBytes THMACDeriveKeyBytes::NextBlock() {
    // T(n) = HMAC(PRK, T(n-1) || info || n); the limit in GetBytes keeps n within 255.
    ++FInfo.back();
    FHMAC->Initialize();
    if (!FPrevious.empty())
        FHMAC->Update(FPrevious.data(), static_cast<int32_t>(FPrevious.size()));
    FHMAC->TransformFinalBlock(FInfo.data(), static_cast<int32_t>(FInfo.size()));
    SecureZero(FPrevious);
    FPrevious = FHMAC->HashValue();
    FHMAC->Initialize();
    return FPrevious;
}

TBytes THMACDeriveKeyBytes::GetBytes(int32_t count) {
    // Subtracting avoids the overflow that adding a large count to FDelivered could cause.
    if (count < 0 || count > FLimit - FDelivered)
        throw EHxError(seInvalidInputArgs);
    TBytes result(static_cast<size_t>(count), 0);
    int32_t done = 0;
    while (done < count) {
        const int32_t rest = static_cast<int32_t>(FBlock.size()) - FPosition;
        const int32_t missing = count - done;
        // A block that fits exactly stays in place, so reading all 255 blocks never asks for a
        // 256th. With 32-byte blocks, a first read of 40 takes 32 bytes, then 8 from the second
        // block, and leaves FPosition at 8.
        if (rest < missing) {
            if (rest > 0)
                std::memcpy(result.data() + done, FBlock.data() + FPosition, static_cast<size_t>(rest));
            done += rest;
            SecureZero(FBlock);
            FBlock = NextBlock();
            FPosition = 0;
        } else {
            std::memcpy(result.data() + done, FBlock.data() + FPosition, static_cast<size_t>(missing));
            FPosition += missing;
            done += missing;
        }
    }
    FDelivered += count;
    return result;
}

TBytes HkdfExtract(const THashAlgorithmClass& hashClass, const TBytes& salt, const TBytes& ikm) {
    if (!hashClass.Assigned())
        throw EHxError(seInvalidInputArgs);
    std::unique_ptr<THMAC> hmac = THMAC::Create(hashClass, salt);
    return hmac->ComputeHash(ikm);
}

TBytes HkdfExpand(const THashAlgorithmClass& hashClass, const TBytes& prk, const TBytes& info,
                  int32_t length) {
    THMACDeriveKeyBytes stream(hashClass, prk, info);
    return stream.GetBytes(length);
}

} // namespace tessaly
