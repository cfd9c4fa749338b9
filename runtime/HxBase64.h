#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) and Base32
// (RFC 4648, upper-case alphabet, "=" padding) between bytes and text held as bytes.
//
// The decoders are lenient: they skip every byte outside the alphabet (line breaks,
// blanks, bytes of 128 and above, lower-case letters for Base32) and stop at the first
// pad character; bad text is never an error.
//
// The buffer operations work in place on the caller's buffers and check no bounds:
// the caller provides 4 * ceil(count / 3) bytes for encoding and (count * 3) / 4 for
// decoding one piece. The array operations check their range against the array.

#include <cstdint>

#include "runtime/RtlStreams.h"

namespace tessaly {

class TBase64 {
public:
    TBase64() = delete;

    static TBytes Encode(const TBytes& data);
    static TBytes EncodeRange(const TBytes& data, int32_t offset, int32_t count);
    // Writes 4 * ceil(count / 3) characters at out + outOffset; outCount is that number.
    static void EncodeBuffer(const uint8_t* data, int32_t offset, int32_t count, uint8_t* out,
                             int32_t outOffset, int32_t& outCount);
    // Encodes from source's position to its end, writing at dest's position; dest is
    // not truncated.
    static void EncodeStream(TStream* source, TStream* dest);

    static TBytes Decode(const TBytes& data);
    static TBytes DecodeRange(const TBytes& data, int32_t offset, int32_t count);
    // Decodes one piece of text. `final` says on input whether this is the last piece
    // and is set when a pad character is met. Without `final`, only whole groups of
    // four characters count in outCount (bytes of a trailing part group are stored but
    // not counted); `rest` is the number of text bytes after the last whole group,
    // which the caller presents again with the next piece.
    static void DecodeBuffer(const uint8_t* data, int32_t offset, int32_t count, uint8_t* out,
                             int32_t outOffset, int32_t& outCount, int32_t& rest, bool& final);
    // Decodes from source's position to its end into dest, then cuts dest at its
    // position. Always advances through the source, also over long runs of bytes
    // outside the alphabet.
    static void DecodeStream(TStream* source, TStream* dest);
};

class TBase32 {
public:
    TBase32() = delete;

    static TBytes Encode(const TBytes& data);
    static TBytes EncodeRange(const TBytes& data, int32_t offset, int32_t count);
    static TBytes Decode(const TBytes& data);
    static TBytes DecodeRange(const TBytes& data, int32_t offset, int32_t count);
};

} // namespace tessaly
