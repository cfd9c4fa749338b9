#include "crypto/QvCipherBlowfish.h"

#include <cstring>
#include <string>

#include "crypto/QvBitUtils.h"
#include "crypto/QvCipherTables.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

constexpr int32_t PWords = 18;
constexpr int32_t SWords = 1024;

// The schedule as words: S0..S3 then P. The base allocates it with new[], so it is
// suitably aligned, and it is only ever read and written as 32-bit words here.
struct TBlowfishState {
    uint32_t* S;
    uint32_t* P;
};

TBlowfishState StateOf(uint8_t* schedule) {
    auto* words = reinterpret_cast<uint32_t*>(schedule);
    return {words, words + SWords};
}

inline uint32_t F(const uint32_t* s, uint32_t x) {
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) + s[768 + (x & 0xFF)];
}

// Sixteen rounds without the swaps: the halves trade roles from round to round.
inline void Encipher(const TBlowfishState& st, uint32_t& l, uint32_t& r) {
    const uint32_t* p = st.P;
    for (int i = 0; i < 16; i += 2) {
        l ^= p[i];
        r ^= F(st.S, l);
        r ^= p[i + 1];
        l ^= F(st.S, r);
    }
    const uint32_t t = l;
    l = r ^ p[17];
    r = t ^ p[16];
}

inline void Decipher(const TBlowfishState& st, uint32_t& l, uint32_t& r) {
    const uint32_t* p = st.P;
    for (int i = 17; i > 1; i -= 2) {
        l ^= p[i];
        r ^= F(st.S, l);
        r ^= p[i - 1];
        l ^= F(st.S, r);
    }
    const uint32_t t = l;
    l = r ^ p[0];
    r = t ^ p[1];
}

void LoadInitialTables(const TBlowfishState& st) {
    std::memcpy(st.S, BlowfishInitialS, sizeof BlowfishInitialS);
    std::memcpy(st.P, BlowfishInitialP, sizeof BlowfishInitialP);
}

// The next big-endian word of a byte stream taken cyclically.
uint32_t StreamWord(const uint8_t* bytes, size_t length, size_t& at) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w = (w << 8) | bytes[at];
        at = at + 1 == length ? 0 : at + 1;
    }
    return w;
}

// The key step shared by the standard schedule and bcrypt: the key into P, then the
// running block through P and the S-boxes; with a salt, the block takes two salt
// words before each encipherment.
void ExpandWithKey(const TBlowfishState& st, const TBytes& key, const TBytes* salt) {
    size_t at = 0;
    for (int32_t i = 0; i < PWords; ++i)
        st.P[i] ^= StreamWord(key.data(), key.size(), at);
    uint32_t l = 0, r = 0;
    size_t saltAt = 0;
    auto next = [&](uint32_t* pair) {
        if (salt != nullptr) {
            l ^= StreamWord(salt->data(), salt->size(), saltAt);
            r ^= StreamWord(salt->data(), salt->size(), saltAt);
        }
        Encipher(st, l, r);
        pair[0] = l;
        pair[1] = r;
    };
    for (int32_t i = 0; i < PWords; i += 2)
        next(st.P + i);
    for (int32_t i = 0; i < SWords; i += 2)
        next(st.S + i);
    SecureZero(&l, sizeof l);
    SecureZero(&r, sizeof r);
}

// One block in place, its halves read and written in the given byte order.
void BlowfishBlock(uint8_t* schedule, uint8_t* p, bool bigEndian, bool encrypt) {
    uint32_t l = bigEndian ? GetUInt32BE(p, 0) : GetUInt32(p, 0);
    uint32_t r = bigEndian ? GetUInt32BE(p, 4) : GetUInt32(p, 4);
    if (encrypt)
        Encipher(StateOf(schedule), l, r);
    else
        Decipher(StateOf(schedule), l, r);
    if (bigEndian) {
        PutUInt32BE(l, p, 0);
        PutUInt32BE(r, p, 4);
    } else {
        PutUInt32(l, p, 0);
        PutUInt32(r, p, 4);
    }
}

void GetBlowfishParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    blockSize = 8;
    scheduleSize = 4 * (SWords + PWords);
    keySizes = {448, 32, 8};
}

} // namespace

// ---- big-endian halves

void TCipher_Blowfish::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    GetBlowfishParams(blockSize, scheduleSize, keySizes);
}

void TCipher_Blowfish::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    const TBlowfishState st = StateOf(FKeySchedule);
    LoadInitialTables(st);
    ExpandWithKey(st, key, nullptr);
    FinishKeySetup(iv);
}

void TCipher_Blowfish::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    BlowfishBlock(FKeySchedule, data + 4 * static_cast<ptrdiff_t>(wordOffset), true, true);
}

void TCipher_Blowfish::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    BlowfishBlock(FKeySchedule, data + 4 * static_cast<ptrdiff_t>(wordOffset), true, false);
}

// ---- little-endian halves

void TCipher_BlowfishLE::GetAlgorithmParams(int32_t& blockSize, int32_t& scheduleSize, TKeySizes& keySizes) {
    GetBlowfishParams(blockSize, scheduleSize, keySizes);
}

void TCipher_BlowfishLE::ExpandKey(const TBytes& key, const uint8_t* iv) {
    CheckKey(static_cast<int32_t>(key.size()));
    LoadInitialTables(StateOf(FKeySchedule));
    ExpandState(key);
    FinishKeySetup(iv);
}

void TCipher_BlowfishLE::CheckStateKey(const TBytes& key) const {
    if (key.empty()) {
        throw Exception(FormatArgs, HxConsts::SInvalidKeySize, std::string(ClassName()),
                        FKeySizes.MinSize / 8, FKeySizes.MaxSize / 8);
    }
}

void TCipher_BlowfishLE::ExpandState(const TBytes& key) {
    CheckStateKey(key);
    ExpandWithKey(StateOf(FKeySchedule), key, nullptr);
}

void TCipher_BlowfishLE::ExpandStateSalted(const TBytes& key, const TBytes& salt) {
    if (salt.empty() || salt.size() % 4 != 0)
        throw Exception(HxConsts::SInvalidIV);
    CheckStateKey(key);
    const bool keyed = FKeySet;
    const TBlowfishState st = StateOf(FKeySchedule);
    if (!keyed)
        LoadInitialTables(st);
    ExpandWithKey(st, key, &salt);
    if (!keyed)
        FinishKeySetup(nullptr);
}

void TCipher_BlowfishLE::EncryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    BlowfishBlock(FKeySchedule, data + 4 * static_cast<ptrdiff_t>(wordOffset), false, true);
}

void TCipher_BlowfishLE::DecryptBlock(uint8_t* data, int32_t wordOffset, int32_t /*count*/) {
    BlowfishBlock(FKeySchedule, data + 4 * static_cast<ptrdiff_t>(wordOffset), false, false);
}

} // namespace tessaly
