/*
 * Computes a keyed MAC by running one hash object twice per message. Create derives two
 * block-sized pads from the key, HashCore puts the inner pad ahead of the first data, and
 * HashFinal hashes the outer pad followed by the inner digest. FHashing links these steps: it
 * records whether the inner pad has gone in, and Initialize clears it so that the next message
 * starts with the pad again.
 */
#include "crypto/HxHMAC.h"

#include "crypto/QvBitUtils.h"
#include "crypto/QvHash.h"
#include "runtime/HxConsts.h"

namespace tessaly {

TKeyedHashAlgorithm::~TKeyedHashAlgorithm() {
    SecureZero(FKeyValue);
}

THMAC::~THMAC() {
    SecureZero(FInnerPad);
    SecureZero(FOuterPad);
}

std::unique_ptr<THMAC> THMAC::Create(const THashAlgorithmClass& hashClass, const TBytes& key) {
    if (!hashClass.Assigned())
        throw Exception(HxConsts::SInvalidInputArgs);
    std::unique_ptr<THMAC> mac(new THMAC());
    mac->FInnerHash = hashClass.Create();
    // The pads are one block of the hash. Digests of up to 32 bytes come from
    // 64-byte-block hashes, longer ones from 128-byte-block hashes; MD2 alone works on
    // 16-byte blocks, and only its own block size matches other implementations.
    if (dynamic_cast<const THash_MD2*>(mac->FInnerHash.get()) != nullptr)
        mac->FBlockSize = 16;
    else
        mac->FBlockSize = mac->FInnerHash->GetHashSize() <= 32 ? 64 : 128;
    mac->FKeyValue = key;

    TBytes k;
    // A key of exactly one block is used as it is: with 64-byte blocks, 64 bytes pass unchanged
    // and 65 are replaced by their digest.
    if (key.size() > static_cast<size_t>(mac->FBlockSize)) {
        mac->FInnerHash->Initialize();
        k = mac->FInnerHash->ComputeHash(key);
    } else {
        k = key;
    }
    // Zero filling makes both pads exactly one block long, even for an empty key.
    k.resize(static_cast<size_t>(mac->FBlockSize), 0);
    mac->FInnerPad.resize(k.size());
    mac->FOuterPad.resize(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
        mac->FInnerPad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
        mac->FOuterPad[i] = static_cast<uint8_t>(k[i] ^ 0x5C);
    }
    SecureZero(k);
    mac->Initialize();
    return mac;
}

int32_t THMAC::GetHashSize() const {
    return FInnerHash->GetHashSize();
}

void THMAC::Initialize() {
    FInnerHash->Initialize();
    FHashing = false;
    FState = 0;
}

void THMAC::HashCore(const uint8_t* data, int32_t count) {
    if (!FHashing) {
        FInnerHash->Update(FInnerPad.data(), FBlockSize);
        FHashing = true;
    }
    FInnerHash->TransformBlock(data, count, nullptr);
}

TBytes THMAC::HashFinal() {
    FInnerHash->TransformFinalBlock();
    TBytes inner = FInnerHash->HashValue();
    // The inner digest has been taken out by now, so the same object can start over for the outer
    // hash.
    FInnerHash->Initialize();
    FInnerHash->Update(FOuterPad.data(), FBlockSize);
    FInnerHash->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
    SecureZero(inner);
    FHashing = false;
    return FInnerHash->HashValue();
}

} // namespace tessaly
