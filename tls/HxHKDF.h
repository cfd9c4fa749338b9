#pragma once
// HKDF (RFC 5869) over any hash class: the extract step, and the expand step as an
// output stream that can be read in pieces. TLS 1.3's key schedule is built on it.
//
// The expand counter is one byte, so the stream holds at most 255 blocks of the hash's
// length; a read past that end raises EHxError seInvalidInputArgs instead of wrapping
// the counter and repeating key material. Key material and chaining values are
// overwritten when the stream is freed.

#include <cstdint>
#include <memory>

#include "crypto/HxHMAC.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlObject.h"

namespace tessaly {

class THMACDeriveKeyBytes : public TObject {
    TESSALY_CLASS(THMACDeriveKeyBytes, TObject)
public:
    // The expand stream of the pseudorandom key `key` with `info`. An unassigned hash
    // class or an empty key raises EHxError seInvalidInputArgs.
    THMACDeriveKeyBytes(const THashAlgorithmClass& hashClass, const TBytes& key, const TBytes& info);
    ~THMACDeriveKeyBytes() override;
    THMACDeriveKeyBytes(const THMACDeriveKeyBytes&) = delete;
    THMACDeriveKeyBytes& operator=(const THMACDeriveKeyBytes&) = delete;

    // The next `count` bytes of the stream, continuing where the last read stopped. A
    // negative count, or one that would read past 255 blocks, raises seInvalidInputArgs
    // and leaves the stream where it was.
    TBytes GetBytes(int32_t count);
    // Bytes the stream can still give.
    int32_t Available() const { return FLimit - FDelivered; }

private:
    void Reset();
    TBytes NextBlock();

    std::unique_ptr<THMAC> FHMAC;
    TBytes FInfo;  // info || counter byte
    TBytes FBlock; // T(n)
    int32_t FPosition = 0;
    TBytes FPrevious; // T(n) as chaining value; empty before the first block
    int32_t FLimit = 0;
    int32_t FDelivered = 0;
};

// HMAC(salt, ikm). An empty salt is an empty HMAC key, which gives the same result as
// RFC 5869's default of HashLen zero bytes.
TBytes HkdfExtract(const THashAlgorithmClass& hashClass, const TBytes& salt, const TBytes& ikm);
// The first `length` bytes of the expand stream (at most 255 × HashLen).
TBytes HkdfExpand(const THashAlgorithmClass& hashClass, const TBytes& prk, const TBytes& info,
                  int32_t length);

} // namespace tessaly
