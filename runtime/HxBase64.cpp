/*
 * Converts bytes to and from Base64 and Base32 text, for arrays and, in Base64, also for streams.
 * The Base64 array and stream forms check their arguments and provide the buffers, then leave the
 * bit work to EncodeBuffer and DecodeBuffer. The decode tables are built from the alphabets at
 * compile time. Decoding collects digit bits in an accumulator and emits a byte whenever eight are
 * there; DecodeStream also carries an unfinished group from one piece to the next.
 */
#include "runtime/HxBase64.h"

#include <array>
#include <memory>

#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr int Base64PadIndex = 64;
constexpr char Base32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=";
constexpr int Base32PadIndex = 32;

// Digit value of each 7-bit byte, -1 outside the alphabet (the pad included).
constexpr std::array<int32_t, 128> MakeDecodeTable(const char* alphabet, int digits) {
    // Zero is a real digit value ('A' in both alphabets), so the zeroed table must be filled with
    // -1 before the digits go in. The pad stays at -1 because the digit count stops short of it.
    std::array<int32_t, 128> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < digits; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr auto Base64DecodeTable = MakeDecodeTable(Base64Alphabet, 64);
constexpr auto Base32DecodeTable = MakeDecodeTable(Base32Alphabet, 32);

// Stream pieces: a multiple of 3, so only the last encoded piece can carry padding.
constexpr int32_t StreamPiece = 65535;
// A part group has at most three characters; the stream decoder carries them over.
constexpr int32_t MaxCarry = 3;

// The order of the tests matters: once offset is known to be at most the size, the subtraction in
// the second test cannot wrap. An offset equal to the size passes with a count of 0.
void CheckRange(const TBytes& data, int32_t offset, int32_t count) {
    if (offset < 0 || static_cast<size_t>(offset) > data.size())
        throw ArgumentException("Offset");
    if (count < 0 || static_cast<size_t>(count) > data.size() - static_cast<size_t>(offset))
        throw ArgumentException("Count");
}

void CheckStreams(const TStream* source, const TStream* dest) {
    if (source == nullptr || dest == nullptr || source == dest)
        throw Exception(HxConsts::SInvalidInputArgs);
}

bool IsBase64Digit(uint8_t b) {
    return b < 128 && Base64DecodeTable[b] >= 0;
}

} // namespace

// ---- TBase64 ------------------------------------------------------------------------

TBytes TBase64::Encode(const TBytes& data) {
    return EncodeRange(data, 0, static_cast<int32_t>(data.size()));
}

TBytes TBase64::EncodeRange(const TBytes& data, int32_t offset, int32_t count) {
    CheckRange(data, offset, count);
    TBytes out(static_cast<size_t>(count / 3 + (count % 3 != 0)) * 4);
    int32_t outCount;
    EncodeBuffer(data.data(), offset, count, out.data(), 0, outCount);
    return out;
}

void TBase64::EncodeBuffer(const uint8_t* data, int32_t offset, int32_t count, uint8_t* out,
                           int32_t outOffset, int32_t& outCount) {
    // Only the last group can be partial: for count 7, rem is 1, the loop makes 8 characters from
    // 6 bytes and the tail adds 4, so outCount is 12.
    const int32_t rem = count % 3;
    outCount = (count / 3) * 4 + (rem != 0 ? 4 : 0);
    const uint8_t* p = data + offset;
    const uint8_t* end = p + (count - rem);
    uint8_t* o = out + outOffset;
    for (; p < end; p += 3, o += 4) {
        o[0] = Base64Alphabet[p[0] >> 2];
        o[1] = Base64Alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
        o[2] = Base64Alphabet[((p[1] & 15) << 2) | (p[2] >> 6)];
        o[3] = Base64Alphabet[p[2] & 63];
    }
    const uint8_t pad = Base64Alphabet[Base64PadIndex];
    // Missing low bits are filled with zeros: the single byte 77 gives 77 >> 2 = 19 (T) and (77 &
    // 3) << 4 = 16 (Q), so the text is TQ==.
    if (rem == 1) {
        o[0] = Base64Alphabet[p[0] >> 2];
        o[1] = Base64Alphabet[(p[0] & 3) << 4];
        o[2] = pad;
        o[3] = pad;
    } else if (rem == 2) {
        o[0] = Base64Alphabet[p[0] >> 2];
        o[1] = Base64Alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
        o[2] = Base64Alphabet[(p[1] & 15) << 2];
        o[3] = pad;
    }
}

void TBase64::EncodeStream(TStream* source, TStream* dest) {
    CheckStreams(source, dest);
    auto in = std::make_unique<uint8_t[]>(StreamPiece);
    auto out = std::make_unique<uint8_t[]>(StreamPiece / 3 * 4);
    int64_t remaining = source->Size() - source->Position();
    while (remaining > 0) {
        const int32_t piece = remaining < StreamPiece ? static_cast<int32_t>(remaining) : StreamPiece;
        source->ReadBuffer(in.get(), piece);
        int32_t outCount;
        EncodeBuffer(in.get(), 0, piece, out.get(), 0, outCount);
        dest->WriteBuffer(out.get(), outCount);
        remaining -= piece;
    }
}

TBytes TBase64::Decode(const TBytes& data) {
    return DecodeRange(data, 0, static_cast<int32_t>(data.size()));
}

TBytes TBase64::DecodeRange(const TBytes& data, int32_t offset, int32_t count) {
    CheckRange(data, offset, count);
    // Skipped bytes produce nothing, so this first guess is never too small.
    TBytes out(static_cast<size_t>((static_cast<int64_t>(count) * 3) / 4));
    int32_t outCount, rest;
    bool final = true;
    DecodeBuffer(data.data(), offset, count, out.data(), 0, outCount, rest, final);
    if (static_cast<size_t>(outCount) < out.size())
        out.resize(static_cast<size_t>(outCount));
    return out;
}

void TBase64::DecodeBuffer(const uint8_t* data, int32_t offset, int32_t count, uint8_t* out,
                           int32_t outOffset, int32_t& outCount, int32_t& rest, bool& final) {
    const uint8_t pad = Base64Alphabet[Base64PadIndex];
    outCount = 0;
    int32_t consumed = offset;
    uint32_t acc = 0;
    int bits = 0;
    int32_t pos = outOffset;
    for (int32_t i = offset; i < offset + count; ++i) {
        const uint8_t b = data[i];
        if (b >= 128)
            continue;
        const int32_t v = Base64DecodeTable[b];
        if (v < 0) {
            if (b == pad) {
                final = true;
                break;
            }
            continue;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Leftover bits run 6, 4, 2, 0 over the four digits of a group, so digits two to four each
        // complete a byte. Bits already written stay in acc above them, and the cast drops them.
        if (bits >= 8) {
            bits -= 8;
            out[pos++] = static_cast<uint8_t>(acc >> bits);
        }
        // No leftover bits means a group of four digits has just ended. With QUJDRA and final
        // false, consumed stops after QUJD, so outCount is 3 and rest is 2, although a fourth byte
        // is already stored.
        if (bits == 0) {
            consumed = i + 1;
            outCount = pos;
        }
    }
    if (final)
        outCount = pos;
    // Until here outCount is an index into out, not a number of bytes. It is still 0 when no group
    // ended and final is false, and must not go negative then.
    if (outCount > 0)
        outCount -= outOffset;
    rest = count - (consumed - offset);
}

void TBase64::DecodeStream(TStream* source, TStream* dest) {
    CheckStreams(source, dest);
    // The characters of a group left open at the end of a piece are carried to the
    // front of the next one instead of reading the piece's tail again: a piece with
    // no complete group (a long run of blanks) would otherwise be read forever.
    auto in = std::make_unique<uint8_t[]>(StreamPiece + MaxCarry);
    auto out = std::make_unique<uint8_t[]>(StreamPiece + MaxCarry);
    const int64_t size = source->Size();
    int32_t carry = 0;
    for (;;) {
        const int64_t remaining = size - source->Position();
        const int32_t piece =
            remaining < StreamPiece ? static_cast<int32_t>(remaining > 0 ? remaining : 0) : StreamPiece;
        // Set anew for each piece: true on the last one, so that a closing group without pads is
        // still written, and turned on by DecodeBuffer at a pad, which ends the loop even with
        // source data left.
        bool final = remaining <= StreamPiece;
        if (piece == 0 && carry == 0)
            break;
        source->ReadBuffer(in.get() + carry, piece);
        const int32_t count = carry + piece;
        int32_t outCount, rest;
        DecodeBuffer(in.get(), 0, count, out.get(), 0, outCount, rest, final);
        dest->WriteBuffer(out.get(), outCount);
        if (final)
            break;
        carry = 0;
        // Without final, rest covers fewer than four digits, so they fit in MaxCarry once the
        // skipped bytes are dropped. Moving them within the same buffer overwrites nothing unread,
        // because carry never passes i.
        for (int32_t i = count - rest; i < count; ++i)
            if (IsBase64Digit(in[i]))
                in[carry++] = in[i];
    }
    // Reached for an empty source too, which cuts dest at its current position.
    dest->SetSize(dest->Position());
}

// ---- TBase32 ------------------------------------------------------------------------

TBytes TBase32::Encode(const TBytes& data) {
    return EncodeRange(data, 0, static_cast<int32_t>(data.size()));
}

TBytes TBase32::EncodeRange(const TBytes& data, int32_t offset, int32_t count) {
    CheckRange(data, offset, count);
    const int32_t rem = count % 5;
    TBytes out(static_cast<size_t>(count / 5 + (rem != 0)) * 8);
    const uint8_t* p = data.data() + offset;
    uint8_t* o = out.data();
    for (int32_t left = count; left > 0; left -= 5, p += 5, o += 8) {
        const int32_t n = left < 5 ? left : 5;
        // Five bytes make 40 bits, too many for a 32-bit value. Places past the input count as
        // zero and are not read.
        uint64_t group = 0;
        for (int32_t i = 0; i < 5; ++i)
            group = (group << 8) | (i < n ? p[i] : 0u);
        // Characters that carry input bits: ceil(8n / 5); the rest of the eight are pads.
        const int32_t chars = (n * 8 + 4) / 5;
        // For n = 2, chars is 20 / 5 = 4: shifts 35, 30, 25 and 20 pick the four digits, and four
        // pads follow.
        for (int32_t c = 0; c < 8; ++c)
            o[c] = c < chars ? Base32Alphabet[(group >> (35 - 5 * c)) & 31] : Base32Alphabet[Base32PadIndex];
    }
    return out;
}

TBytes TBase32::Decode(const TBytes& data) {
    return DecodeRange(data, 0, static_cast<int32_t>(data.size()));
}

TBytes TBase32::DecodeRange(const TBytes& data, int32_t offset, int32_t count) {
    CheckRange(data, offset, count);
    TBytes out(static_cast<size_t>((static_cast<int64_t>(count) * 5) / 8));
    const uint8_t pad = Base32Alphabet[Base32PadIndex];
    uint32_t acc = 0;
    int bits = 0;
    size_t pos = 0;
    for (int32_t i = offset; i < offset + count; ++i) {
        const uint8_t b = data[i];
        if (b >= 128)
            continue;
        const int32_t v = Base32DecodeTable[b];
        if (v < 0) {
            if (b == pad)
                break;
            continue;
        }
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[pos++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    // Bits short of a full byte are dropped: MY====== gives the values 12 and 24, ten bits, of
    // which the first eight make one byte (102).
    out.resize(pos);
    return out;
}

} // namespace tessaly
