#pragma once
// HMAC (RFC 2104) over any hash class, and the base of every keyed digest.
//
// A THMAC is a hash object like any other: fed, finished and re-initialised through
// the base's operations, with the last MAC in HashValue. The padded keys are made once
// at creation, so one object serves any number of messages under its key; a new key
// means a new object. Key and padded keys are overwritten when the object is freed.

#include <cstdint>
#include <memory>

#include "crypto/QvHashAlgorithm.h"

namespace tessaly {

// A digest keyed with KeyValue; it leaves HashCore, HashFinal and Initialize to its
// descendants. The key is overwritten when the object is freed.
class TKeyedHashAlgorithm : public THashAlgorithm {
    TESSALY_CLASS(TKeyedHashAlgorithm, THashAlgorithm)
public:
    ~TKeyedHashAlgorithm() override;
    const TBytes& KeyValue() const { return FKeyValue; }

protected:
    TKeyedHashAlgorithm() = default;
    TBytes FKeyValue;
};

class THMAC : public TKeyedHashAlgorithm {
    TESSALY_CLASS(THMAC, TKeyedHashAlgorithm)
public:
    ~THMAC() override;

    // A ready HMAC over objects of hashClass under key (any length, empty included);
    // an unassigned hashClass raises Exception "Invalid input arguments".
    static std::unique_ptr<THMAC> Create(const THashAlgorithmClass& hashClass, const TBytes& key);

    // The MAC length: the inner hash's digest length.
    int32_t GetHashSize() const override;
    void Initialize() override;

    int32_t BlockSize() const { return FBlockSize; }

protected:
    THMAC() = default;
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

private:
    // One hash object computes both the inner and the outer hash.
    std::unique_ptr<THashAlgorithm> FInnerHash;
    // True once the inner padded key was fed for the current message.
    bool FHashing = false;
    TBytes FInnerPad;
    TBytes FOuterPad;
    int32_t FBlockSize = 0;
};

} // namespace tessaly
