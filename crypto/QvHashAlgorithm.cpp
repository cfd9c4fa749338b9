/*
 * Drives a digest through its two virtual steps, HashCore to absorb bytes and HashFinal to close
 * the message, and keeps the latest result in FHashValue. The forms that take an array range check
 * it first and then hand a raw pointer to the pointer forms, where the work is done. FState is
 * written by the feeding and TransformFinalBlock paths, while ComputeHash leaves it alone.
 */
#include "crypto/QvHashAlgorithm.h"

#include "crypto/QvBitUtils.h"

namespace tessaly {

THashAlgorithm::~THashAlgorithm() {
    // A MAC's inner digests pass through here; none of them outlives its object.
    SecureZero(FHashValue);
}

void THashAlgorithm::Update(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    Update(buffer.data() + offset, count);
}

void THashAlgorithm::Update(const void* data, int32_t count) {
    // Set even when count is 0, so an empty piece also counts as feeding.
    FState = 1;
    HashCore(static_cast<const uint8_t*>(data), count);
}

int32_t THashAlgorithm::TransformBlock(const TBytes& input, int32_t inputOffset, int32_t inputCount,
                                       TBytes& output, int32_t outputOffset) {
    CheckByteRange(input, inputOffset, inputCount);
    // In place, the output range is the input range just checked, so it needs no second check.
    const bool inPlace = &input == &output && inputOffset == outputOffset;
    if (!inPlace)
        CheckByteRange(output, outputOffset, inputCount);
    return TransformBlock(input.data() + inputOffset, inputCount,
                          inPlace ? nullptr : output.data() + outputOffset);
}

int32_t THashAlgorithm::TransformBlock(const void* input, int32_t count, void* output) {
    FState = 1;
    HashCore(static_cast<const uint8_t*>(input), count);
    // The copy comes after hashing because overlapping ranges would let it overwrite input not yet
    // absorbed; memmove handles that overlap.
    if (output != nullptr && output != input && count > 0)
        std::memmove(output, input, static_cast<size_t>(count));
    return count;
}

void THashAlgorithm::TransformFinalBlock(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    TransformFinalBlock(buffer.data() + offset, count);
}

void THashAlgorithm::TransformFinalBlock(const void* data, int32_t count) {
    HashCore(static_cast<const uint8_t*>(data), count);
    TBytes digest = HashFinal();
    // The old digest is zeroed before the move replaces its storage.
    SecureZero(FHashValue);
    FHashValue = std::move(digest);
    FState = 0;
}

void THashAlgorithm::TransformFinalBuffer(const TBytes& buffer, int32_t count) {
    TransformFinalBlock(buffer, 0, count);
}

TBytes THashAlgorithm::ComputeHash(const TBytes& buffer) {
    // An array can outgrow the 32-bit counts of the pieces; feed it piece by piece.
    constexpr size_t Piece = size_t(1) << 30;
    size_t done = 0;
    // Strictly greater, so the closing call gets 1 to 2^30 bytes, or 0 for an empty array: 2.5 GiB
    // goes as two pieces and a final 0.5 GiB.
    while (buffer.size() - done > Piece) {
        HashCore(buffer.data() + done, static_cast<int32_t>(Piece));
        done += Piece;
    }
    return ComputeHash(buffer.data() + done, static_cast<int32_t>(buffer.size() - done));
}

TBytes THashAlgorithm::ComputeHash(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckByteRange(buffer, offset, count);
    return ComputeHash(buffer.data() + offset, count);
}

TBytes THashAlgorithm::ComputeHash(const void* data, int32_t count) {
    HashCore(static_cast<const uint8_t*>(data), count);
    TBytes digest = HashFinal();
    SecureZero(FHashValue);
    FHashValue = digest;
    // HashFinal has spent the state, so the object is made ready for another message here.
    Initialize();
    return digest;
}

} // namespace tessaly
