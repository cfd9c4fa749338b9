/*
 * Builds the DES lookup tables at compile time, turns key bytes into per-round subkeys and runs
 * 8-byte blocks through them in place. ExpandKey has to come before any block: it fills
 * FKeySchedule by way of MakeSubkeys, and the block methods then only hand Transform a list of set
 * indexes. Direction lies wholly in which sets are named and in what order, since the rounds
 * themselves are the same both ways. Triple DES adds no cipher code of its own; it lays out six
 * sets instead of two and names three per block.
 */
#include "crypto/QvCipherDES.h"

#include <cstring>

#include "crypto/QvBitUtils.h"

namespace tessaly {

namespace {

// Sixteen rounds of 8 bytes. The schedule sizes given by the two GetAlgorithmParams, 256 and 768,
// are two and six of these sets and must change along with it.
constexpr int32_t SetBytes = 128;

// The tables of FIPS 46-3, bit positions counted from 1 at the most significant bit.
constexpr uint8_t InitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Entry i names the input bit that becomes output bit i + 1, so input bit 16 comes out first.
constexpr uint8_t Permutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                     2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries pick C and the last 28 pick D. No multiple of 8 occurs, which is what
// leaves the parity bits out.
constexpr uint8_t PermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                         10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                         63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                         14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Positions count through C and D joined as 56 bits. The first 24 entries stay within 1 to 28 and
// the rest within 29 to 56, so groups 0 to 3 come from C alone and groups 4 to 7 from D alone.
constexpr uint8_t PermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations made before each round's subkey is picked. They add up to 28, a full turn, so
// round 16 picks from C and D exactly as PC-1 left them.
constexpr uint8_t Shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t SBoxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                       {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                       {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                       {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                      {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                       {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                       {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                       {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                      {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                       {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                       {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                       {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                      {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                       {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                       {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                       {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                      {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                       {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                       {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                       {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                      {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                       {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                       {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                       {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                      {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                       {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                       {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                       {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                      {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                       {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                       {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                       {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// The classic table-driven form: each S-box merged with the permutation P that follows
// it (indexed by the raw 6-bit group), and the initial and final permutations as eight
// byte-indexed tables each.
struct TDesTables {
    // Each entry already has its S-box's four output bits moved to their places after P, so a
    // round needs just eight lookups and XORs.
    uint32_t SP[8][64];
    uint64_t IP[8][256];
    uint64_t FP[8][256];
};

// Moves one bit per turn: 0x00010000 has only bit 16 set, which P puts first, giving 0x80000000.
// Speed matters little here, as it runs only while the tables are built.
constexpr uint32_t ApplyP(uint32_t s) {
    uint32_t out = 0;
    for (int i = 0; i < 32; ++i) {
        if ((s >> (32 - Permutation[i])) & 1)
            out |= 1u << (31 - i);
    }
    return out;
}

// table[b][v]: the permuted image of the 64-bit input whose byte b (from the most
// significant) is v and whose other bytes are zero; `where[k]` is the output position
// (from 1) of input bit k + 1.
constexpr void FillBytePermutation(uint64_t (&table)[8][256], const uint8_t (&where)[64]) {
    for (int b = 0; b < 8; ++b) {
        for (int v = 0; v < 256; ++v) {
            uint64_t out = 0;
            for (int j = 0; j < 8; ++j) {
                // j = 0 is the top bit of the byte. For IP[0][0x80] that is input bit 1, which
                // goes to output position 40, so the entry is 1 shifted left by 24.
                if ((v >> (7 - j)) & 1)
                    out |= uint64_t{1} << (64 - where[8 * b + j]);
            }
            table[b][v] = out;
        }
    }
}

constexpr TDesTables MakeDesTables() {
    TDesTables t{};
    for (int i = 0; i < 8; ++i) {
        for (int v = 0; v < 64; ++v) {
            // The outer two bits of the group give the row and the inner four the column. For v =
            // 45 (101101) that is row 3, column 6; in the first S-box this holds 1, and after P
            // the entry SP[0][45] is 2.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            // S-box i owns the i-th nibble from the top, so entries of different boxes never share
            // a bit and can be joined with XOR.
            t.SP[i][v] = ApplyP(static_cast<uint32_t>(SBoxes[i][row][col]) << (28 - 4 * i));
        }
    }
    // IP sends input bit InitialPermutation[k] to output k + 1; the final permutation
    // is its inverse.
    uint8_t ipWhere[64] = {};
    uint8_t fpWhere[64] = {};
    // For k = 0 the table holds 58: the initial permutation sends bit 58 to position 1, and the
    // final one sends bit 1 back to position 58.
    for (int k = 0; k < 64; ++k) {
        ipWhere[InitialPermutation[k] - 1] = static_cast<uint8_t>(k + 1);
        fpWhere[k] = InitialPermutation[k];
    }
    FillBytePermutation(t.IP, ipWhere);
    FillBytePermutation(t.FP, fpWhere);
    return t;
}

// Being constexpr, the tables are complete before any code runs, so ciphers used during static
// initialisation can rely on them.
constexpr TDesTables Tables = MakeDesTables();

// A bit permutation of a word is the OR of the images of its bytes, as no two input bits share an
// output position. Eight lookups thus replace 64 single-bit moves.
uint64_t PermuteBytes(const uint64_t (&table)[8][256], uint64_t x) {
    uint64_t out = 0;
    for (int b = 0; b < 8; ++b)
        out |= table[b][(x >> (56 - 8 * b)) & 0xFF];
    return out;
}

// The cipher function: E expansion of r (a rotation reads each 6-bit group off
// directly), XOR with the round's groups, then the merged S-box and P tables.
inline uint32_t Feistel(uint32_t r, const uint8_t* k) {
    // Brings bit 32 to the front, so the top six bits are 32, 1, 2, 3, 4, 5, the first group of E.
    // Each later group starts four bits further on, hence shifts of 26 down to 2; the eighth wraps
    // round the end and needs the extra rotation by 2.
    const uint32_t x = RotateRight32(r, 1);
    // The subkey bytes must stay below 64, as MakeSubkeys leaves them, or the XOR would index past
    // the end of a table.
    return Tables.SP[0][((x >> 26) & 63) ^ k[0]] ^ Tables.SP[1][((x >> 22) & 63) ^ k[1]] ^
           Tables.SP[2][((x >> 18) & 63) ^ k[2]] ^ Tables.SP[3][((x >> 14) & 63) ^ k[3]] ^
           Tables.SP[4][((x >> 10) & 63) ^ k[4]] ^ Tables.SP[5][((x >> 6) & 63) ^ k[5]] ^
           Tables.SP[6][((x >> 2) & 63) ^ k[6]] ^ Tables.SP[7][(RotateLeft32(x, 2) & 63) ^ k[7]];
}

// Sixteen rounds on (l, r) and the closing swap.
inline void Rounds(uint32_t& l, uint32_t& r, const uint8_t* subkeys) {
    // Two rounds per turn let l and r trade roles without moving data. At i = 2 the subkeys are
    // those at bytes 16 and 24, the third and fourth rounds.
    for (int i = 0; i < 16; i += 2) {
        l ^= Feistel(r, subkeys + 8 * i);
        r ^= Feistel(l, subkeys + 8 * i + 8);
    }
    // DES ends with the halves exchanged. This is what lets the same rounds, fed the subkeys in
    // reverse, undo themselves, and what lets the next pass of triple DES start straight from l
    // and r.
    const uint32_t t = l;
    l = r;
    r = t;
}

} // namespace

void TCipher_1DES::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 8;
    scheduleSize = 256;
    // In bits: largest, smallest, step. The step is 0 because there is only one size.
    keySizes = {64, 64, 0};
}

// Reads exactly 8 key bytes. The two output areas must not overlap, because dec is copied from enc
// once enc is complete.
void TCipher_1DES::MakeSubkeys(const uint8_t* key, uint8_t* enc, uint8_t* dec) {
    uint64_t k = GetUInt64BE(key, 0);
    // C and D: the two 28-bit halves chosen by PC-1 (the parity bits fall out here).
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | static_cast<uint32_t>((k >> (64 - PermutedChoice1[i])) & 1);
        d = (d << 1) | static_cast<uint32_t>((k >> (64 - PermutedChoice1[28 + i])) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < Shifts[round]; ++s) {
            // A rotation within 28 bits: the mask drops the bit that moved out at the top, which
            // the right shift has already brought back at the bottom. 0x8000001 becomes 0x0000003.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        // Position 1 is now bit 55, so a PC-2 entry n is read with a shift of 56 - n; the first
        // entry, 14, shifts by 42.
        const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;
        uint8_t* out = enc + 8 * round;
        for (int g = 0; g < 8; ++g) {
            uint8_t group = 0;
            for (int j = 0; j < 6; ++j)
                group = static_cast<uint8_t>((group << 1) | ((cd >> (56 - PermutedChoice2[6 * g + j])) & 1));
            out[g] = group;
        }
    }
    // Round 0 of the decryption set takes bytes 120 to 127 of the encryption set, and so on
    // backwards.
    for (int round = 0; round < 16; ++round)
        std::memcpy(dec + 8 * round, enc + 8 * (15 - round), 8);
    SecureZero(&k, sizeof k);
    SecureZero(&c, sizeof c);
    SecureZero(&d, sizeof d);
}

// Between two passes a final permutation would meet an initial one and cancel out, so both are
// left out there. The block is read whole before anything is written, so it can be changed in
// place.
void TCipher_1DES::Transform(uint8_t* p, const int32_t* sets, int32_t count) const {
    const uint64_t x = PermuteBytes(Tables.IP, GetUInt64BE(p, 0));
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    for (int32_t i = 0; i < count; ++i)
        Rounds(l, r, FKeySchedule + SetBytes * sets[i]);
    // Rounds has already exchanged the halves, so they are joined here as they stand.
    PutUInt64BE(PermuteBytes(Tables.FP, (static_cast<uint64_t>(l) << 32) | r), p, 0);
}

// The offset counts 32-bit words: 2 means byte 8, the second block. It is widened before the
// multiplication so that the product isn't limited to 32 bits. One whole block is processed
// whatever the count.
void TCipher_1DES::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    static constexpr int32_t sets[] = {0};
    Transform(data + 4 * static_cast<ptrdiff_t>(wordOffset), sets, 1);
}

void TCipher_1DES::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    static constexpr int32_t sets[] = {1};
    Transform(data + 4 * static_cast<ptrdiff_t>(wordOffset), sets, 1);
}

// The length is checked before MakeSubkeys reads its fixed 8 bytes, and the schedule is complete
// before the common setup finishes.
void TCipher_1DES::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    MakeSubkeys(key.data(), FKeySchedule, FKeySchedule + SetBytes);
    FinishKeySetup(iv);
}

// ---- triple DES

void TCipher_3DES::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 8;
    scheduleSize = 768;
    keySizes = {192, 128, 64};
}

void TCipher_3DES::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    const uint8_t* k1 = key.data();
    const uint8_t* k2 = key.data() + 8;
    // With 16 bytes there is no third key to read, so the first one serves again.
    const uint8_t* k3 = key.size() == 24 ? key.data() + 16 : k1;
    // Each key's encryption and decryption sets land where the schedule's order wants
    // them: sets 0 and 5 for K1, 4 and 1 for K2, 2 and 3 for K3.
    uint8_t* s = FKeySchedule;
    MakeSubkeys(k1, s + 0 * SetBytes, s + 5 * SetBytes);
    MakeSubkeys(k2, s + 4 * SetBytes, s + 1 * SetBytes);
    MakeSubkeys(k3, s + 2 * SetBytes, s + 3 * SetBytes);
    FinishKeySetup(iv);
}

// When all the keys are equal, the second pass undoes the first and the result is that of single
// DES.
void TCipher_3DES::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    static constexpr int32_t sets[] = {0, 1, 2};
    Transform(data + 4 * static_cast<ptrdiff_t>(wordOffset), sets, 3);
}

// The last pass of enciphering must be undone first, so K3 leads and K1 comes last.
void TCipher_3DES::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    static constexpr int32_t sets[] = {3, 4, 5};
    Transform(data + 4 * static_cast<ptrdiff_t>(wordOffset), sets, 3);
}

} // namespace tessaly
