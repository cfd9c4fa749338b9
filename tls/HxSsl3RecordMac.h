#pragma once
// The SSL 3.0 record MAC: H(secret || pad2 || H(secret || pad1 || data)), with MD5
// (48-byte pads) or SHA-1 (40-byte pads). The record layer feeds it the sequence
// number, type, length and fragment like any other keyed MAC. Kept for the old servers
// the database road still talks to; no newer protocol uses it.

#include <cstdint>
#include <memory>

#include "crypto/HxHMAC.h"
#include "runtime/HxAlgorithms.h"

namespace tessaly {

namespace HxSsl3RecordMacConsts {
constexpr const char* SCreate = "TSsl3RecordMAC.Create";
constexpr const char* SHashAlg = "HashAlg";
} // namespace HxSsl3RecordMacConsts

class TSsl3RecordMAC : public TKeyedHashAlgorithm {
    TESSALY_CLASS(TSsl3RecordMAC, TKeyedHashAlgorithm)
public:
    // haMD5 or haSHA1; an empty secret raises EHxError seInvalidInputArgs, any other
    // hash an internal error naming it.
    static std::unique_ptr<TSsl3RecordMAC> Create(THxHashAlgorithm hashAlg, const TBytes& secret);

    int32_t GetHashSize() const override;
    void Initialize() override;

protected:
    TSsl3RecordMAC() = default;
    void Init() override {}
    void HashCore(const uint8_t* data, int32_t count) override;
    TBytes HashFinal() override;

private:
    std::unique_ptr<THashAlgorithm> FHash;
    int32_t FPadLength = 0;
};

} // namespace tessaly
