#pragma once
// The compression functions of SHA-1 and SHA-256 on the processor's SHA instructions,
// and the SHA-256 round constants both paths share. Only called when the feature
// record holds cfSHA; on other processors they are never reached.

#include <cstddef>
#include <cstdint>

namespace tessaly {

namespace QvHashTables {
extern const uint32_t SHA256K[64];
} // namespace QvHashTables

// Compress `blocks` 64-byte blocks at data into the five (SHA-1) or eight (SHA-256)
// state words, held in host order.
void Sha1TransformShaNi(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256TransformShaNi(uint32_t* state, const uint8_t* data, size_t blocks);

} // namespace tessaly
