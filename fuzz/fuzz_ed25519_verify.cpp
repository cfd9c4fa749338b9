// Fuzz target: Ed25519 verification over outside keys, signatures and messages. It may
// not crash or read outside its input; it answers true or false and raises nothing. A
// signature that verifies must stop verifying when its last byte changes.
//
// Input: 32 bytes of public key, one byte of signature length (up to 80), the
// signature, then the message.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/HxCurve25519.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 33)
        return 0;
    uint8_t key[32];
    std::memcpy(key, data, 32);
    const size_t sigLength = data[32] % 81;
    if (size < 33 + sigLength)
        return 0;
    TBytes signature(data + 33, data + 33 + sigLength);
    const TBytes message(data + 33 + sigLength, data + size);
    if (Ed25519Verify(message, signature, key)) {
        signature.back() ^= 1;
        if (Ed25519Verify(message, signature, key))
            std::abort();
    }
    return 0;
}
