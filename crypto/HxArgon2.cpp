/*
 * Derives an Argon2 tag (d, i or id, version 0x13) from a password and the parameters held in the
 * object. Hash runs the steps in a fixed order: Validate, InitialHash, Initialize, FillMemory,
 * Finalize. They share Lanes, the block matrix, and MemorySize, which InitialHash must read before
 * Initialize rounds it. The variants differ only in CreatePseudoRands, which decides whether the
 * choice of reference blocks depends on the memory contents. Lanes are computed one after another
 * on the calling thread.
 */
#include "crypto/HxArgon2.h"

#include <algorithm>
#include <cstring>

#include "crypto/HxKeyDerivation.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvHash.h"
#include "runtime/CLRClasses.h"

namespace tessaly {

namespace HxArgon2Consts {
constexpr const char* STagTooLong =
    "Current implementation of Argon2 only supports generating up to 1024 bytes";
constexpr const char* SNoIterations = "Cannot perform an Argon2 Hash with out at least 1 iteration";
constexpr const char* SMemoryTooSmall = "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)";
constexpr const char* SNoLanes = "Argon2 requires at least 1 thread (DegreeOfParallelism)";
constexpr const char* SNoTag = "Argon2 needs a tag of at least 1 byte (HashLength)";
constexpr const char* SLaneTooSmall =
    "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism";
} // namespace HxArgon2Consts

namespace {

constexpr uint32_t kArgon2Version = 0x13;
// Slices per pass. Initialize makes the lane length a multiple of this, so the segments divide
// evenly.
constexpr int32_t kArgon2SyncPoints = 4;
constexpr size_t kArgon2BlockBytes = 1024;

// n must lie in 1..63, as a shift by 64 is undefined. The callers use 16, 24, 32 and 63.
inline uint64_t Argon2Rotr(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Addition strengthened by a multiplication of the low 32-bit halves, all modulo 2^64. For x = 3
// and y = 5 it gives 8 + 2 * 15 = 38.
inline uint64_t Argon2BlaMka(uint64_t x, uint64_t y) {
    return x + y + 2 * (x & 0xFFFFFFFFu) * (y & 0xFFFFFFFFu);
}

// The BLAKE2b quarter-round without message words and with Argon2BlaMka in place of plain
// addition.
inline void Argon2G(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = Argon2BlaMka(a, b);
    d = Argon2Rotr(d ^ a, 32);
    c = Argon2BlaMka(c, d);
    b = Argon2Rotr(b ^ c, 24);
    a = Argon2BlaMka(a, b);
    d = Argon2Rotr(d ^ a, 16);
    c = Argon2BlaMka(c, d);
    b = Argon2Rotr(b ^ c, 63);
}

// The permutation P over 16 words given by their positions in the block.
inline void Argon2P(uint64_t* r, const int (&at)[16]) {
    // Pointers into the block let the same code work in place on rows and on columns, whose words
    // are not adjacent.
    uint64_t* v[16];
    for (int i = 0; i < 16; ++i)
        v[i] = &r[at[i]];
    // Four calls mix the columns of the 4 by 4 word matrix, the next four its diagonals.
    Argon2G(*v[0], *v[4], *v[8], *v[12]);
    Argon2G(*v[1], *v[5], *v[9], *v[13]);
    Argon2G(*v[2], *v[6], *v[10], *v[14]);
    Argon2G(*v[3], *v[7], *v[11], *v[15]);
    Argon2G(*v[0], *v[5], *v[10], *v[15]);
    Argon2G(*v[1], *v[6], *v[11], *v[12]);
    Argon2G(*v[2], *v[7], *v[8], *v[13]);
    Argon2G(*v[3], *v[4], *v[9], *v[14]);
}

// next := G(prev, ref), xored into next when withXor (every pass of version 0x13).
void Argon2FillBlock(const TUInt64Array128& prev, const TUInt64Array128& ref, TUInt64Array128& next,
                     bool withXor) {
    TUInt64Array128 r, keep;
    for (size_t i = 0; i < 128; ++i)
        r[i] = prev[i] ^ ref[i];
    // Saved before the permutation overwrites r, because the result is the permuted block xored
    // with its own input.
    keep = r;
    // The old contents of next are taken in here, before next is written. On the first pass they
    // are zero from Initialize, so the xor changes nothing then.
    if (withXor) {
        for (size_t i = 0; i < 128; ++i)
            keep[i] ^= next[i];
    }
    for (int row = 0; row < 8; ++row) {
        int at[16];
        for (int i = 0; i < 16; ++i)
            at[i] = 16 * row + i;
        Argon2P(r.data(), at);
    }
    // A column is two words wide: col 1 takes words 2, 3, 18, 19 and so on up to 114, 115.
    for (int col = 0; col < 8; ++col) {
        int at[16];
        for (int i = 0; i < 8; ++i) {
            at[2 * i] = 2 * col + 16 * i;
            at[2 * i + 1] = 2 * col + 16 * i + 1;
        }
        Argon2P(r.data(), at);
    }
    for (size_t i = 0; i < 128; ++i)
        next[i] = keep[i] ^ r[i];
    SecureZero(r.data(), sizeof r);
    SecureZero(keep.data(), sizeof keep);
}

void Argon2PutLE32(TBytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void Argon2BlockToBytes(const TUInt64Array128& block, uint8_t* out) {
    for (size_t i = 0; i < 128; ++i)
        for (size_t k = 0; k < 8; ++k)
            out[8 * i + k] = uint8_t(block[i] >> (8 * k));
}

void Argon2BytesToBlock(const uint8_t* in, TUInt64Array128& block) {
    for (size_t i = 0; i < 128; ++i) {
        uint64_t w = 0;
        for (size_t k = 0; k < 8; ++k)
            w |= uint64_t(in[8 * i + k]) << (8 * k);
        block[i] = w;
    }
}

TBytes Argon2Blake2b(const TBytes& input, int32_t size) {
    auto h = THash_Blake2b::Create();
    h->SetDigestSize(size);
    return h->ComputeHash(input);
}

// H': `length` bytes from LE32(length) || input.
TBytes Argon2LongHash(const TBytes& input, int32_t length) {
    // The output length is hashed in front of the input, so a shorter result is not a prefix of a
    // longer one.
    TBytes in(4 + input.size());
    for (size_t k = 0; k < 4; ++k)
        in[k] = uint8_t(uint32_t(length) >> (8 * k));
    if (!input.empty())
        std::memcpy(in.data() + 4, input.data(), input.size());
    TBytes out;
    // Up to 64 bytes fit one BLAKE2b digest made at exactly that size.
    if (length <= 64) {
        out = Argon2Blake2b(in, length);
    } else {
        // Longer outputs chain 64-byte digests and keep 32 bytes of each except the last, which is
        // kept whole. For 100 bytes: 32, then 32 from one loop turn, then a final digest of 36.
        TBytes v = Argon2Blake2b(in, 64);
        out.insert(out.end(), v.begin(), v.begin() + 32);
        int32_t left = length - 32;
        // Leaves with left between 33 and 64, a size one last digest can deliver.
        while (left > 64) {
            TBytes next = Argon2Blake2b(v, 64);
            // Wiped before the move, which would otherwise drop the old buffer with its contents.
            SecureZero(v);
            v = std::move(next);
            out.insert(out.end(), v.begin(), v.begin() + 32);
            left -= 32;
        }
        TBytes last = Argon2Blake2b(v, left);
        out.insert(out.end(), last.begin(), last.end());
        SecureZero(last);
        SecureZero(v);
    }
    SecureZero(in);
    return out;
}

} // namespace

// ---- pseudo-random sources

uint64_t TPseudoRandsArgon2i::GetPseudoRand(int32_t index, int32_t, int32_t) {
    // index is the position within the segment the values were made for; lane and previous block
    // play no part.
    return FValues[size_t(index)];
}

uint64_t TPseudoRandsArgon2d::GetPseudoRand(int32_t, int32_t lane, int32_t prevIndex) {
    // The first word of the previous block, so that block must be finished before this call.
    return FLanes[size_t(lane)].Blocks[size_t(prevIndex)][0];
}

// ---- TArgon2

TArgon2::TArgon2(int32_t hashLength) : HashLength(hashLength) {}

TArgon2::~TArgon2() {
    WipeLanes();
    SecureZero(Secret);
}

// Overwrites the blocks but keeps them allocated; freeing is left to the caller.
void TArgon2::WipeLanes() {
    for (TArgon2Lane& lane : Lanes)
        SecureZero(lane.Blocks.data(), lane.Blocks.size() * sizeof(TUInt64Array128));
}

// Runs before any block memory is allocated, so an excessive cost is refused up front.
void TArgon2::Validate() const {
    if (HashLength > 1024)
        throw InvalidOperationException(HxArgon2Consts::STagTooLong);
    if (Iterations < 1)
        throw InvalidOperationException(HxArgon2Consts::SNoIterations);
    if (MemorySize < 4)
        throw InvalidOperationException(HxArgon2Consts::SMemoryTooSmall);
    if (DegreeOfParallelism < 1)
        throw InvalidOperationException(HxArgon2Consts::SNoLanes);
    if (HashLength < 1)
        throw InvalidOperationException(HxArgon2Consts::SNoTag);
    THxKdfCostLimits::Check("Argon2 memory (KiB)", MemorySize, THxKdfCostLimits::MaxArgon2Memory);
    THxKdfCostLimits::Check("Argon2 passes", Iterations, THxKdfCostLimits::MaxArgon2Passes);
}

TBytes TArgon2::InitialHash(const TBytes& password) const {
    TBytes in;
    Argon2PutLE32(in, uint32_t(DegreeOfParallelism));
    Argon2PutLE32(in, uint32_t(HashLength));
    Argon2PutLE32(in, uint32_t(MemorySize));
    Argon2PutLE32(in, uint32_t(Iterations));
    Argon2PutLE32(in, kArgon2Version);
    Argon2PutLE32(in, uint32_t(GetArgon2Type()));
    // Each part is preceded by its length, so moving a byte from the password to the salt changes
    // the hash. An empty part still adds four zero bytes.
    for (const TBytes* part : {&password, &Salt, &Secret, &AssociatedData}) {
        Argon2PutLE32(in, uint32_t(part->size()));
        in.insert(in.end(), part->begin(), part->end());
    }
    TBytes h0 = Argon2Blake2b(in, 64);
    SecureZero(in);
    return h0;
}

void TArgon2::Initialize(const TBytes& h0) {
    const int64_t p = DegreeOfParallelism;
    // Rounds the memory down to a multiple of 4 * p blocks: 100 with 3 lanes gives 12 * 8 = 96, so
    // q is 32 blocks per lane.
    const int64_t mPrime = 4 * p * (int64_t(MemorySize) / (4 * p));
    const int64_t q = mPrime / p;
    // q is a multiple of 4, so this catches only zero, as when 8 blocks are asked for with 4
    // lanes.
    if (q < 4)
        throw InvalidOperationException(HxArgon2Consts::SLaneTooSmall);
    // FillMemory and CreateIndependentRands work with the rounded size.
    MemorySize = int32_t(mPrime);
    WipeLanes();
    Lanes.assign(size_t(p), TArgon2Lane());
    // Layout is h0, then the block number, then the lane number, both as 4 little-endian bytes.
    TBytes seed = h0;
    seed.resize(h0.size() + 8);
    for (size_t l = 0; l < Lanes.size(); ++l) {
        Lanes[l].Blocks.assign(size_t(q), TUInt64Array128{});
        for (uint32_t b = 0; b < 2; ++b) {
            for (int k = 0; k < 4; ++k) {
                seed[h0.size() + size_t(k)] = uint8_t(b >> (8 * k));
                seed[h0.size() + 4 + size_t(k)] = uint8_t(uint32_t(l) >> (8 * k));
            }
            TBytes block = Argon2LongHash(seed, int32_t(kArgon2BlockBytes));
            Argon2BytesToBlock(block.data(), Lanes[l].Blocks[b]);
            SecureZero(block);
        }
    }
    SecureZero(seed);
}

std::unique_ptr<IArgon2PseudoRands> TArgon2::CreateIndependentRands(int32_t segmentLength, int32_t pass,
                                                                    int32_t lane, int32_t slice) {
    TUInt64Array128 z{}, address{}, tmp{};
    z[0] = uint64_t(pass);
    z[1] = uint64_t(lane);
    z[2] = uint64_t(slice);
    z[3] = uint64_t(MemorySize);
    z[4] = uint64_t(Iterations);
    z[5] = uint64_t(GetArgon2Type());
    std::vector<uint64_t> values(static_cast<size_t>(segmentLength));
    for (size_t i = 0; i < values.size(); ++i) {
        // One address block serves 128 positions. The counter is raised first and so starts at 1:
        // a segment of 300 uses counters 1, 2 and 3.
        if (i % 128 == 0) {
            ++z[6];
            Argon2FillBlock(ZeroBlock, z, tmp, false);
            Argon2FillBlock(ZeroBlock, tmp, address, false);
        }
        values[i] = address[i % 128];
    }
    return std::make_unique<TPseudoRandsArgon2i>(std::move(values));
}

std::unique_ptr<IArgon2PseudoRands> TArgon2::CreateDependentRands() {
    return std::make_unique<TPseudoRandsArgon2d>(Lanes);
}

void TArgon2::FillMemory() {
    const int32_t p = DegreeOfParallelism;
    const int32_t q = MemorySize / p;
    const int32_t segment = q / kArgon2SyncPoints;
    for (int32_t pass = 0; pass < Iterations; ++pass) {
        for (int32_t slice = 0; slice < kArgon2SyncPoints; ++slice) {
            // Within a slice a lane reads other lanes only in finished segments, so the order of
            // the lanes does not affect the result.
            for (int32_t l = 0; l < p; ++l) {
                auto rands = CreatePseudoRands(p, segment, pass, l, slice);
                // Blocks 0 and 1 of each lane were filled by Initialize.
                const int32_t first = pass == 0 && slice == 0 ? 2 : 0;
                for (int32_t i = first; i < segment; ++i) {
                    const int32_t current = slice * segment + i;
                    // The wrap to the lane's last block occurs only from the second pass on, since
                    // the first pass starts at block 2.
                    const int32_t previous = current == 0 ? q - 1 : current - 1;
                    const uint64_t v = rands->GetPseudoRand(i, l, previous);
                    // In the very first slice no other lane has a finished segment, so the
                    // reference stays in its own lane.
                    const int32_t refLane = pass == 0 && slice == 0 ? l : int32_t((v >> 32) % uint64_t(p));
                    const bool sameLane = refLane == l;
                    // The blocks this one may refer to: finished segments of the
                    // reference lane (of this pass and the last), and this segment's
                    // finished blocks when it is our own lane; never the previous one.
                    int64_t area;
                    // Example with q = 32 and segment = 8, slice 1, i = 3: the own lane offers 8 +
                    // 3 - 1 = 10 blocks, another lane 8. At i = 0 another lane offers one fewer.
                    // The smallest area is 1, at i = 2 of the first slice.
                    if (pass == 0) {
                        if (slice == 0)
                            area = i - 1;
                        else if (sameLane)
                            area = int64_t(slice) * segment + i - 1;
                        else
                            area = int64_t(slice) * segment + (i == 0 ? -1 : 0);
                    } else {
                        area = sameLane ? int64_t(q) - segment + i - 1
                                        : int64_t(q) - segment + (i == 0 ? -1 : 0);
                    }
                    uint64_t rel = v & 0xFFFFFFFFu;
                    // Squaring skews the choice towards recent blocks. Low bits 0x80000000 become
                    // 0x40000000, a quarter; with area 10 that gives 10 - 1 - 2 = 7.
                    rel = (rel * rel) >> 32;
                    rel = uint64_t(area) - 1 - ((uint64_t(area) * rel) >> 32);
                    // In later passes the window starts at the oldest segment, the one after the
                    // current. With segment 8 and slice 1 that is block 16, and rel = 20 wraps to
                    // (16 + 20) % 32 = 4. After the last slice the next segment is block 0.
                    const uint64_t start = pass != 0 && slice != kArgon2SyncPoints - 1
                                               ? uint64_t(slice + 1) * uint64_t(segment)
                                               : 0;
                    const size_t refIndex = size_t((start + rel) % uint64_t(q));
                    auto& lane = Lanes[size_t(l)].Blocks;
                    Argon2FillBlock(lane[size_t(previous)], Lanes[size_t(refLane)].Blocks[refIndex],
                                    lane[size_t(current)], true);
                }
            }
        }
    }
}

void TArgon2::Finalize(TBytes& tag) {
    const size_t last = Lanes[0].Blocks.size() - 1;
    TUInt64Array128& c = Lanes[0].Blocks[last];
    // Folds the last block of each lane into lane 0, overwriting it, so this can run only once per
    // fill.
    for (size_t l = 1; l < Lanes.size(); ++l)
        for (size_t i = 0; i < 128; ++i)
            c[i] ^= Lanes[l].Blocks[last][i];
    TBytes bytes(kArgon2BlockBytes);
    Argon2BlockToBytes(c, bytes.data());
    tag = Argon2LongHash(bytes, HashLength);
    SecureZero(bytes);
}

// tag is assigned only in Finalize, so a failure in an earlier step leaves it as it was.
void TArgon2::Hash(TBytes& tag, const TBytes& password) {
    Validate();
    TBytes h0 = InitialHash(password);
    try {
        Initialize(h0);
    } catch (...) {
        SecureZero(h0);
        throw;
    }
    SecureZero(h0);
    try {
        FillMemory();
        Finalize(tag);
    } catch (...) {
        WipeLanes();
        throw;
    }
    // Clearing alone would release the blocks without overwriting them.
    WipeLanes();
    Lanes.clear();
}

// ---- variants

std::unique_ptr<IArgon2PseudoRands> TArgon2d::CreatePseudoRands(int32_t, int32_t, int32_t, int32_t, int32_t) {
    return CreateDependentRands();
}

std::unique_ptr<IArgon2PseudoRands> TArgon2i::CreatePseudoRands(int32_t, int32_t segmentLength, int32_t pass,
                                                                int32_t lane, int32_t slice) {
    return CreateIndependentRands(segmentLength, pass, lane, slice);
}

std::unique_ptr<IArgon2PseudoRands> TArgon2id::CreatePseudoRands(int32_t lanes, int32_t segmentLength,
                                                                 int32_t pass, int32_t lane, int32_t slice) {
    // The first two slices of the first pass use addresses independent of the password; everything
    // after uses the memory contents.
    if (pass == 0 && slice < kArgon2SyncPoints / 2)
        return TArgon2i::CreatePseudoRands(lanes, segmentLength, pass, lane, slice);
    return CreateDependentRands();
}

} // namespace tessaly
