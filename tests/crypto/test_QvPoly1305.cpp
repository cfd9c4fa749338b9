// Poly1305's vector paths (26-bit limbs on AVX2 and AVX-512, 44-bit limbs with the
// 52-bit multiply-add) against the portable one: every length up to past 1 KiB
// (every run length and remainder of the four- and eight-lane code), runs split into
// pieces that enter the lanes with a running accumulator, and keys and data at their
// largest values, where the limbs carry most. The published and peer vectors run on
// every path through the cipher's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "CryptoTestUtil.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvPoly1305.h"

namespace tessaly {
namespace {

using namespace testutil;

std::vector<TPoly1305Path> VectorPaths() {
    std::vector<TPoly1305Path> paths;
    const TCpuFeatures detected = DetectCpuFeatures();
#if defined(__x86_64__)
    if (detected.Has(cfAVX2))
        paths.push_back(ppAVX2);
    if (detected.Has(cfAVX512))
        paths.push_back(ppAVX512);
    if (detected.Has(cfAVX512IFMA))
        paths.push_back(ppAVX512IFMA);
#endif
    return paths;
}

// The tag of data absorbed in the given pieces (whole blocks each, cut at the end of
// the data), then the rest; with `plain` a short
// last block takes Poly1305's own 0x01, otherwise it is zero-padded and counts 2^128.
TBytes Tag(TPoly1305Path path, const TBytes& key, const TBytes& data, const std::vector<size_t>& pieces,
           bool plain) {
    TPoly1305Data state;
    Poly1305Init(state, key.data(), path);
    size_t at = 0;
    for (const size_t piece : pieces) {
        const size_t blocks = std::min(piece, (data.size() - at) / 16);
        Poly1305Blocks(state, data.data() + at, blocks, true);
        at += 16 * blocks;
    }
    Poly1305Blocks(state, data.data() + at, (data.size() - at) / 16, true);
    at += (data.size() - at) / 16 * 16;
    if (at < data.size()) {
        uint8_t last[16] = {};
        std::memcpy(last, data.data() + at, data.size() - at);
        if (plain)
            last[data.size() - at] = 1;
        Poly1305Blocks(state, last, 1, !plain);
    }
    TBytes tag(16);
    Poly1305Finish(state, tag.data());
    return tag;
}

TEST(QvPoly1305, VectorPathsEqualPortableAtEveryLength) {
    std::mt19937 rng(59);
    for (size_t length = 0; length <= 1100; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const TBytes key = Message(static_cast<uint32_t>(1000 + length), 32);
        const TBytes data = Message(static_cast<uint32_t>(5000 + length), length);
        const bool plain = (length & 1) != 0;
        const std::string expected = Hex(Tag(ppPortable, key, data, {}, plain));
        for (const TPoly1305Path path : VectorPaths()) {
            EXPECT_EQ(Hex(Tag(path, key, data, {}, plain)), expected) << "path " << int(path);
            // The same data in random whole-block pieces: later runs start from a
            // running accumulator and reuse the powers of r made for the first.
            std::vector<size_t> pieces;
            for (size_t left = length / 16; left > 0;) {
                const size_t n = std::min<size_t>(left, rng() % 40);
                pieces.push_back(n);
                left -= n;
            }
            EXPECT_EQ(Hex(Tag(path, key, data, pieces, plain)), expected) << "path " << int(path) << " split";
        }
    }
}

// r and the data at their largest (every limb full), with the accumulator carried
// through many runs; and r = 0 and r = 1, where the tag is s alone or the sum of the
// blocks.
TEST(QvPoly1305, ExtremeKeysAndData) {
    const TBytes maxKey(32, 0xFF), ones(16 * 200, 0xFF), zeros(16 * 200, 0);
    TBytes oneKey(32, 0);
    oneKey[0] = 1;
    const std::vector<std::vector<size_t>> splits = {{}, {8}, {16, 16}, {17, 3, 64}, {100, 9}};
    for (const TBytes* key : std::initializer_list<const TBytes*>{&maxKey, &oneKey}) {
        for (const TBytes* data : std::initializer_list<const TBytes*>{&ones, &zeros}) {
            for (const size_t size : {size_t{128}, size_t{255}, size_t{256}, size_t{3200}}) {
                const TBytes part(data->begin(), data->begin() + static_cast<ptrdiff_t>(size));
                const std::string expected = Hex(Tag(ppPortable, *key, part, {}, false));
                for (const TPoly1305Path path : VectorPaths()) {
                    for (const auto& split : splits) {
                        EXPECT_EQ(Hex(Tag(path, *key, part, split, false)), expected)
                            << "path " << int(path) << " size " << size;
                    }
                }
            }
        }
    }
    // r = 1, s = 0: 256 zero blocks each count 2^128, so h = 256 * 2^128 = 2^136, which
    // is 5 * 2^6 = 320 modulo 2^130 - 5.
    const TBytes data(16 * 256, 0);
    for (const TPoly1305Path path : VectorPaths())
        EXPECT_EQ(Hex(Tag(path, oneKey, data, {}, false)), "40010000000000000000000000000000");
    EXPECT_EQ(Hex(Tag(ppPortable, oneKey, data, {}, false)), "40010000000000000000000000000000");
}

TEST(QvPoly1305, PathFollowsTheFeatureRecord) {
    const TCpuFeatures detected = DetectCpuFeatures();
    const TCpuFeatures saved = SetCpuFeatures(TCpuFeatures());
    EXPECT_EQ(Poly1305PathInForce(), ppPortable);
    SetCpuFeatures(TCpuFeatures{cfSSE2, cfAVX2});
    const TPoly1305Path avx2 = Poly1305PathInForce();
    SetCpuFeatures(TCpuFeatures{cfAVX2, cfAVX512});
    const TPoly1305Path avx512 = Poly1305PathInForce();
    SetCpuFeatures(detected);
    const TPoly1305Path all = Poly1305PathInForce();
    SetCpuFeatures(saved);
#if defined(__x86_64__)
    EXPECT_EQ(avx2, detected.Has(cfAVX2) ? ppAVX2 : ppPortable);
    EXPECT_EQ(avx512, detected.Has(cfAVX512) ? ppAVX512 : detected.Has(cfAVX2) ? ppAVX2 : ppPortable);
    EXPECT_EQ(all, detected.Has(cfAVX512IFMA) ? ppAVX512IFMA
                   : detected.Has(cfAVX512)   ? ppAVX512
                   : detected.Has(cfAVX2)     ? ppAVX2
                                              : ppPortable);
#else
    EXPECT_EQ(avx512, ppPortable);
    EXPECT_EQ(avx2, ppPortable);
    EXPECT_EQ(all, ppPortable);
#endif
}

} // namespace
} // namespace tessaly
