#pragma once
// The modes of the symmetric ciphers and the interface view through which the
// protocol layers drive a cipher object.
//
// A transform is the cipher object itself seen through this interface, not a
// separate object: CreateEncryptor and CreateDecryptor both hand out the object, and
// the last of the two calls decides the direction of every view of it.

#include <cstdint>

#include "runtime/QvTypes.h"

namespace tessaly {

// cmGCM is the authenticated mode: GCM with AES, the RFC 8439 AEAD with
// ChaCha20-Poly1305.
enum TCipherMode : uint8_t { cmECB, cmCBC, cmCTR, cmGCM };

// Declared for the callers that pad; no cipher operation reads it. The engines
// transform exactly the bytes they are given.
enum TPaddingMode : uint8_t { pmNone, pmPKCS7, pmZeros };

// The byte-array forms refuse a range outside the array (ArgumentException "Offset"
// or "Count") before touching any state; the pointer forms trust the caller.
class ICryptoTransform {
public:
    virtual ~ICryptoTransform() = default;

    // Runs the bound direction over buffer[offset .. offset + count - 1] in place.
    virtual void TransformBlock(TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual void TransformBlock(void* buffer, int32_t offset, int32_t count) = 0;
    // From source to dest (copied first when the two ranges start apart); returns count.
    virtual int32_t TransformBlock(const TBytes& source, int32_t srcOffset, int32_t count, TBytes& dest,
                                   int32_t dstOffset) = 0;
    virtual int32_t TransformBlock(const void* source, int32_t srcOffset, int32_t count, void* dest,
                                   int32_t dstOffset) = 0;
    // The in-place form again: nothing is padded or finalised.
    virtual void TransformFinalBlock(TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual void TransformFinalBlock(void* buffer, int32_t offset, int32_t count) = 0;

    virtual void SetIVRange(const void* buffer, int32_t offset, int32_t count) = 0;
    virtual void SetIVRange(const TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual void IncrementCounter() = 0;
    virtual void IncrementNonceCounter() = 0;
    virtual void ComputeMac(TBytes& tag, const void* buffer, int32_t offset, int32_t count) = 0;
    virtual void ComputeMac(TBytes& tag, const TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual void SetAdditionalData(const TBytes& value) = 0;
    virtual void SetAdditionalDataRange(const void* buffer, int32_t offset, int32_t count) = 0;
    virtual void SetAdditionalDataRange(const TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual void SetExpectedTag(const void* buffer, int32_t offset, int32_t count) = 0;
    virtual void SetExpectedTag(const TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual TCipherMode GetMode() const = 0;
    virtual void SetMode(TCipherMode value) = 0;
    virtual TBytes GetTag() const = 0;
    virtual int32_t GetBlockSize() const = 0;
};

} // namespace tessaly
