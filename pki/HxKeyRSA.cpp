// RSA: the primitives, MGF1, the PKCS#1 v1.5, OAEP and PSS encodings, signing and
// checking. Everything runs under the key's lock, taken by the entry points.

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvBitUtils.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

// Raises seErrorEncryptingData with the reason filled in. PadSignatureBlock calls it too, for a
// hash too long for the key and for an unusable salt length, so a signing call can end with this
// code as well.
[[noreturn]] void RaiseEncrypting(const char* reason) {
    throw EHxError::CreateFmt(ErrorMessages[seErrorEncryptingData], seErrorEncryptingData, reason);
}

[[noreturn]] void RaiseSigning(const char* reason) {
    throw EHxError::CreateFmt(ErrorMessages[seErrorSigningData], seErrorSigningData, reason);
}

// Masks for the constant-time unpadding: all ones or all zeros.
inline uint32_t MaskIsZero(uint32_t v) {
    // With v = 0 the expression is 0 - 1, all ones, and its top bit is set. For any other v the
    // top bit is clear: either ~v clears it or v - 1 stays below 2^31. The signed shift spreads
    // that bit over the word, so 0 gives 0xFFFFFFFF, while 2 gives ~2 & 1 = 1 and then 0.
    return uint32_t(int32_t((~v & (v - 1))) >> 31);
}
inline uint32_t MaskEquals(uint32_t a, uint32_t b) {
    return MaskIsZero(a ^ b);
}
// a >= b for values below 2^31.
inline uint32_t MaskGreaterOrEqual(uint32_t a, uint32_t b) {
    // The sign bit of a - b tells a < b, which is why both values must stay below 2^31. For 9 and
    // 10 the difference is -1, the shift gives all ones and the result is 0; for 10 and 10 the
    // result is all ones.
    return ~uint32_t(int32_t(a - b) >> 31);
}

// One hash and the bytes that go before its digest in a PKCS#1 v1.5 signature. Bytes has room for
// the longest row and shorter rows end in zeros, so only the first Length bytes count.
struct TPrefixRow {
    THxHashAlgorithm Hash;
    uint8_t Length;
    uint8_t Bytes[19];
};

// Signing and checking both read these rows through GetDigestInfoPrefix. A changed byte would
// still let the key accept its own signatures while other implementations refuse them.
constexpr TPrefixRow kPrefixes[] = {
    {haSHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {haSHA2_256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {haSHA2_512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
    {haSHA2_224,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00,
      0x04, 0x1c}},
    {haSHA2_384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30}},
    {haMD5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10}},
    {haMD4,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x10}},
    {haMD2,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x10}},
};

} // namespace

// ---------------------------------------------------------------- primitives

TBytes THxKey::RSAPublicOperation(const TBytes& input) const {
    // An exponent or modulus past the bounds would run for seconds to minutes.
    if (!GetIsWithinBounds())
        RaiseBrokenKey();
    const TBigInteger c = TBigInteger::CreateFromBytes(input);
    // The result is padded with leading zeros to the key size, because CheckSignatureBlock refuses
    // a block of any other length and Decrypt takes only full-length input.
    return c.ModPow(*FRSA.E, *FRSA.N).GetBytesPadded(GetKeySize());
}

// Hands out a pair with blind = r^E and unblind = r^-1 mod N. Since (r^E)^2 = (r^2)^E, squaring
// both halves yields another matching pair for two multiplications, so a stored pair serves
// several operations before a new r is drawn.
void THxKey::TakeRSABlinding(TBigInteger& blind, TBigInteger& unblind) const {
    const TBigInteger& n = *FRSA.N;
    const TBigInteger& e = *FRSA.E;
    const auto process = int64_t(::getpid());
    {
        // Held for the take and the squaring only: each use leaves the next one a
        // pair it has not seen. The entry points hold this lock already (re-entrant).
        TLockGuard guard(ItemLock());
        TRSABlinding& pair = FRSABlinding;
        // Blind is tested first: the four pointers are set together, so N and E may be read once
        // it is there. The process id keeps a forked child from using the pair it inherited from
        // its parent, and comparing N and E drops a pair left from an earlier key. Uses starts at
        // 1 for the operation that made the pair and stops the reuse at BlindingUses.
        if (pair.Blind && pair.Uses < BlindingUses && pair.Process == process && pair.N->IsEqual(n) &&
            pair.E->IsEqual(e)) {
            // The caller gets the present pair and the squares are stored, so the values in use
            // are never the ones left in the cache.
            blind = *pair.Blind;
            unblind = *pair.Unblind;
            *pair.Blind = blind.ModMul(blind, n);
            *pair.Unblind = unblind.ModMul(unblind, n);
            ++pair.Uses;
            return;
        }
    }
    // A fresh factor: r uniform enough below N (8 extra bytes before the reduction),
    // above 1 and prime to N. Gcd and ModInverse take variable time, on r only.
    const std::shared_ptr<IHxRandom> random = RandomSource(nullptr);
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    TBigInteger r;
    for (;;) {
        TBytes bytes(size_t(GetKeySize()) + 8);
        random->Random(bytes.data(), int32_t(bytes.size()));
        r = TBigInteger::CreateFromBytes(bytes).Modulo(n);
        SecureZero(bytes);
        // An r that shares a factor with N has no inverse, and r = 1 would blind nothing. Either
        // one, or 0, causes another draw.
        if (r.CompareTo(one) > 0 && r.Gcd(n).IsEqual(one))
            break;
    }
    unblind = r.ModInverse(n);
    blind = r.ModPow(e, n);
    TLockGuard guard(ItemLock());
    TRSABlinding& pair = FRSABlinding;
    // The cache receives the squares of the pair being returned, with copies of N and E to compare
    // on the next call. All six fields must change together under the lock, or a later call could
    // pair a blind with the wrong unblind.
    pair.Blind = std::make_unique<TBigInteger>(blind.ModMul(blind, n));
    pair.Unblind = std::make_unique<TBigInteger>(unblind.ModMul(unblind, n));
    pair.N = std::make_unique<TBigInteger>(n);
    pair.E = std::make_unique<TBigInteger>(e);
    pair.Uses = 1;
    pair.Process = process;
}

// Computes input^D mod N from the two prime halves, on a blinded value. Both decryption and
// signing come through here, with the key's lock held by SignHash or Decrypt.
TBytes THxKey::RSAPrivateOperation(const TBytes& input) const {
    const TBigInteger& n = *FRSA.N;
    const TBigInteger c = TBigInteger::CreateFromBytes(input);
    // A value of N or more is no ciphertext of this key; reducing it would hand an
    // attacker a second input per block.
    if (c.GreaterOrEqual(n))
        throw EHxError(seIPCorruptData);
    // Blinding: the exponentiations see c r^E, unrelated to the input, and the result
    // is unblinded by r^-1.
    n.PrepareBarrett();
    TBigInteger blind, unblind;
    TakeRSABlinding(blind, unblind);
    const TBigInteger blinded = c.ModMul(blind, n);
    const TBigInteger& p = *FRSA.P;
    const TBigInteger& q = *FRSA.Q;
    // Each half works modulo one prime, with numbers about half as long as N, which is what makes
    // this faster than a single power modulo N.
    const TBigInteger m1 = blinded.Modulo(p).ModPow(*FRSA.DP, p);
    const TBigInteger m2 = blinded.Modulo(q).ModPow(*FRSA.DQ, q);
    // Joins the halves: h is the multiple of Q that makes m2 + h Q agree with m1 modulo P. With P
    // = 5, Q = 3, DP = 3, DQ = 1, InverseQ = 2 and the value 13, m1 = 2 and m2 = 1, so h = 2 and
    // the sum is 1 + 2 * 3 = 7; indeed 7^3 mod 15 = 13.
    const TBigInteger h = FRSA.InverseQ->Multiply(m1.Subtract(m2)).Modulo(p);
    // Unblinding comes after the halves are joined, because unblind is an inverse modulo N. (c
    // r^E)^D is c^D r, and multiplying by r^-1 leaves c^D.
    const TBigInteger m = m2.Add(h.Multiply(q)).ModMul(unblind, n);
    return m.GetBytesPadded(GetKeySize());
}

// Stretches the seed to maskLength bytes by hashing seed and counter, block after block. The same
// seed, length and hash give the same mask, which is how the unpadding and the signature check
// undo the XOR.
TBytes THxKey::MGF1(const TBytes& seed, int32_t maskLength, THxHashAlgorithm hash) {
    std::unique_ptr<THashAlgorithm> h = CipherFactory::CreateHash(hash);
    TBytes mask;
    TBytes input(seed);
    input.resize(seed.size() + 4);
    for (uint32_t counter = 0; int32_t(mask.size()) < maskLength; ++counter) {
        // The counter goes into the last four bytes, most significant byte first, as the standard
        // lays down; another order would change every block after the first.
        input[seed.size()] = uint8_t(counter >> 24);
        input[seed.size() + 1] = uint8_t(counter >> 16);
        input[seed.size() + 2] = uint8_t(counter >> 8);
        input[seed.size() + 3] = uint8_t(counter);
        const TBytes digest = h->ComputeHash(input);
        mask.insert(mask.end(), digest.begin(), digest.end());
    }
    // Whole digests were appended, so the excess is cut here: 95 bytes with SHA-256 take three
    // digests, 96 bytes, and lose one. A negative length gives an empty mask.
    mask.resize(size_t(maskLength < 0 ? 0 : maskLength));
    return mask;
}

TBytes THxKey::GetDigestInfoPrefix(THxHashAlgorithm hash) {
    for (const TPrefixRow& row : kPrefixes)
        if (row.Hash == hash)
            return TBytes(row.Bytes, row.Bytes + row.Length);
    // A hash without a row, haNone among them, has no prefix. The PKCS#1 v1.5 block then carries
    // the given bytes alone, and CheckSignatureBlock rebuilds it in the same way.
    return TBytes();
}

// ---------------------------------------------------------------- encryption

TBytes THxKey::PadEncryptionBlock(const TBytes& message, THxPaddingMode padding) {
    const std::shared_ptr<IHxRandom> random = RandomSource(nullptr);
    const int32_t k = GetKeySize();
    const auto mLen = int32_t(message.size());
    TBytes em(size_t(k), 0);
    switch (padding) {
    case THxPaddingMode::pmPKCS2: {
        // The 11 bytes are the leading 0, the 2, at least 8 filler bytes and the 0 that ends the
        // filler. A 128-byte key therefore takes at most 117 bytes of message.
        if (k - mLen < 11)
            RaiseEncrypting(HxKeyConsts::SMessageTooLong);
        // With k = 128 and a message of 20 bytes, the filler takes 105 bytes at offsets 2 to 106,
        // the separator stays 0 at 107 and the message starts at 108. em was created as zeros, so
        // the first byte and the separator need no writing.
        const int32_t psLen = k - mLen - 3;
        em[1] = 2;
        random->Random(em.data() + 2, psLen);
        // Zero filler bytes are drawn again one at a time, because the unpadding takes the first
        // zero after offset 1 as the end of the filler.
        for (int32_t i = 0; i < psLen; ++i)
            while (em[size_t(2 + i)] == 0)
                random->Random(em.data() + 2 + i, 1);
        std::copy(message.begin(), message.end(), em.begin() + 3 + psLen);
        return em;
    }
    case THxPaddingMode::pmOAEP: {
        const int32_t hLen = CipherFactory::GetHashSize(FOAEPParams.HashAlgorithm());
        // The hash is counted twice, for the label hash and the seed, plus the leading 0 and the 1
        // before the message. With k = 128 and SHA-256 at most 62 bytes fit.
        if (k - mLen < 2 * hLen + 2)
            RaiseEncrypting(HxKeyConsts::SMessageTooLong);
        const TBytes& lHash = FOAEPParams.GetLabelHash();
        const int32_t dbLen = k - hLen - 1;
        TBytes db(size_t(dbLen), 0);
        std::memcpy(db.data(), lHash.data(), size_t(hLen));
        // db is the label hash, zeros, a 1 and the message at the very end. The 1 marks where the
        // message starts, so the run of zeros may be empty.
        db[size_t(dbLen - mLen - 1)] = 1;
        std::copy(message.begin(), message.end(), db.begin() + dbLen - mLen);
        TBytes seed(static_cast<size_t>(hLen));
        random->Random(seed.data(), hLen);
        const TBytes dbMask = MGF1(seed, dbLen, FOAEPParams.MaskGenHashAlgorithm);
        for (int32_t i = 0; i < dbLen; ++i)
            db[size_t(i)] ^= dbMask[size_t(i)];
        // The order matters: the seed masks db first, and the masked db then masks the seed. The
        // unpadding can only go backwards, recovering the seed from the masked db before it can
        // unmask db.
        const TBytes seedMask = MGF1(db, hLen, FOAEPParams.MaskGenHashAlgorithm);
        for (int32_t i = 0; i < hLen; ++i)
            em[size_t(1 + i)] = seed[size_t(i)] ^ seedMask[size_t(i)];
        std::memcpy(em.data() + 1 + hLen, db.data(), db.size());
        SecureZero(seed);
        return em;
    }
    case THxPaddingMode::pmNone:
        // Without padding the caller supplies the whole block, and a shorter one is refused rather
        // than filled up.
        if (mLen != k)
            RaiseEncrypting(HxKeyConsts::SInvalidMessageLength);
        return message;
    default:
        throw EHxError(seImproperPaddingMode);
    }
}

// Takes the block RSAPrivateOperation returned, which always has the key's full length, and
// returns the message inside. Faults in the content are gathered in the mask good and reported
// once, after the scan.
TBytes THxKey::UnpadEncryptionBlock(const TBytes& block, THxPaddingMode padding) {
    const auto k = int32_t(block.size());
    switch (padding) {
    case THxPaddingMode::pmPKCS2: {
        // Every byte is read and every check made whatever the block holds; one
        // error for every fault (a padding oracle otherwise).
        if (k < 11)
            throw EHxError(seIPCorruptData);
        uint32_t good = MaskIsZero(block[0]) & MaskEquals(block[1], 2);
        uint32_t found = 0, zeroIndex = 0;
        for (int32_t i = 2; i < k; ++i) {
            const uint32_t isZero = MaskIsZero(block[size_t(i)]);
            // Only the first zero sets zeroIndex: found is still 0 at that point and all ones
            // afterwards, so later zeros, which may belong to the message, are masked out.
            zeroIndex |= ~found & isZero & uint32_t(i);
            found |= isZero;
        }
        good &= found;
        // At least 8 filler bytes: the zero is at offset 10 or later.
        good &= MaskGreaterOrEqual(zeroIndex, 10);
        if (good == 0)
            throw EHxError(seIPCorruptData);
        // The message starts after the separator. A separator in the last byte gives an empty
        // message.
        return TBytes(block.begin() + zeroIndex + 1, block.end());
    }
    case THxPaddingMode::pmOAEP: {
        const int32_t hLen = CipherFactory::GetHashSize(FOAEPParams.HashAlgorithm());
        if (k < 2 * hLen + 2)
            throw EHxError(seIPCorruptData);
        const TBytes& lHash = FOAEPParams.GetLabelHash();
        const int32_t dbLen = k - hLen - 1;
        const TBytes maskedSeed(block.begin() + 1, block.begin() + 1 + hLen);
        TBytes db(block.begin() + 1 + hLen, block.end());
        // Undoes the masking in reverse: the masked db yields the seed mask, the recovered seed
        // yields the db mask.
        TBytes seed = MGF1(db, hLen, FOAEPParams.MaskGenHashAlgorithm);
        for (int32_t i = 0; i < hLen; ++i)
            seed[size_t(i)] ^= maskedSeed[size_t(i)];
        const TBytes dbMask = MGF1(seed, dbLen, FOAEPParams.MaskGenHashAlgorithm);
        for (int32_t i = 0; i < dbLen; ++i)
            db[size_t(i)] ^= dbMask[size_t(i)];
        uint32_t good = MaskIsZero(block[0]);
        for (int32_t i = 0; i < hLen; ++i)
            good &= MaskEquals(db[size_t(i)], lHash[size_t(i)]);
        uint32_t found = 0, oneIndex = 0, stray = 0;
        // The scan starts behind the label hash. Before the first 1 only zeros may stand, and any
        // other value sets stray; after it nothing is judged, since those bytes are the message.
        for (int32_t i = hLen; i < dbLen; ++i) {
            const uint32_t isZero = MaskIsZero(db[size_t(i)]);
            const uint32_t isOne = MaskEquals(db[size_t(i)], 1);
            oneIndex |= ~found & isOne & uint32_t(i);
            stray |= ~found & ~isZero & ~isOne;
            found |= isOne;
        }
        good &= found & ~stray;
        SecureZero(seed);
        if (good == 0) {
            SecureZero(db);
            throw EHxError(seIPCorruptData);
        }
        TBytes message(db.begin() + oneIndex + 1, db.end());
        SecureZero(db);
        return message;
    }
    case THxPaddingMode::pmNone:
        return block;
    default:
        throw EHxError(seImproperPaddingMode);
    }
}

// ---------------------------------------------------------------- signatures

TBytes THxKey::PadSignatureBlock(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding) {
    const std::shared_ptr<IHxRandom> random = RandomSource(nullptr);
    const int32_t k = GetKeySize();
    if (padding == THxPaddingMode::pmPKCS1) {
        TBytes t = GetDigestInfoPrefix(hashAlgorithm);
        t.insert(t.end(), hash.begin(), hash.end());
        // The limit keeps at least 8 bytes of 0xFF. With k = 128 and a SHA-256 hash, t has 51
        // bytes: the filler covers offsets 2 to 75, the 0 is at 76 and t starts at 77.
        if (k - int32_t(t.size()) < 11)
            RaiseEncrypting(HxKeyConsts::SMessageTooLong);
        TBytes em(size_t(k), 0xFF);
        em[0] = 0;
        em[1] = 1;
        em[size_t(k) - t.size() - 1] = 0;
        std::memcpy(em.data() + k - t.size(), t.data(), t.size());
        return em;
    }
    if (padding != THxPaddingMode::pmPSS)
        throw EHxError(seImproperPaddingMode);
    std::unique_ptr<THashAlgorithm> h = CipherFactory::CreateHash(hashAlgorithm);
    const int32_t hLen = h->GetHashSize();
    if (int32_t(hash.size()) != hLen)
        RaiseSigning(HxKeyConsts::SInvalidHashLength);
    // The encoding is one bit shorter than N, so that its value stays below N. A 1024-bit N gives
    // 1023 bits in 128 bytes; a 1025-bit N gives 1024 bits, also 128 bytes, and the 129-byte block
    // then starts with a zero byte.
    const int32_t emBits = FRSA.N->BitCount() - 1;
    const int32_t emLen = (emBits + 7) / 8;
    const int32_t sLen = FPSSParams.SaltLength;
    if (sLen < 0 || emLen < hLen + sLen + 2)
        RaiseEncrypting(HxKeyConsts::SInvalidSaltLength);
    TBytes salt(static_cast<size_t>(sLen));
    if (sLen > 0)
        random->Random(salt.data(), sLen);
    // The hash that is embedded covers eight zero bytes, the message hash and the salt. The
    // checker recovers the salt from db and must rebuild exactly this sequence.
    TBytes mPrime(8, 0);
    mPrime.insert(mPrime.end(), hash.begin(), hash.end());
    mPrime.insert(mPrime.end(), salt.begin(), salt.end());
    const TBytes hPrime = h->ComputeHash(mPrime);
    const int32_t dbLen = emLen - hLen - 1;
    TBytes db(size_t(dbLen), 0);
    db[size_t(dbLen - sLen - 1)] = 1;
    std::copy(salt.begin(), salt.end(), db.begin() + dbLen - sLen);
    const TBytes mask = MGF1(hPrime, dbLen, FPSSParams.MaskGenHashAlgorithm);
    for (int32_t i = 0; i < dbLen; ++i)
        db[size_t(i)] ^= mask[size_t(i)];
    // Clears the bits above emBits, one bit for a 1024-bit N (0xFF >> 1 = 0x7F). Left set, they
    // could make the value N or more, which RSAPrivateOperation refuses.
    db[0] &= uint8_t(0xFF >> (8 * emLen - emBits));
    TBytes em(size_t(k - emLen), 0);
    em.insert(em.end(), db.begin(), db.end());
    em.insert(em.end(), hPrime.begin(), hPrime.end());
    em.push_back(0xBC);
    return em;
}

// Decides whether the block recovered from a signature encodes this hash. A mismatch returns
// false; an unknown padding or a salt length that cannot fit the key is thrown.
bool THxKey::CheckSignatureBlock(const TBytes& hash, const TBytes& block, THxHashAlgorithm hashAlgorithm,
                                 THxPaddingMode padding) {
    const int32_t k = GetKeySize();
    if (int32_t(block.size()) != k)
        return false;
    if (padding == THxPaddingMode::pmPKCS1) {
        // The one encoding of this hash, compared whole: no other DigestInfo form, no
        // shorter filler, nothing after the hash.
        TBytes t = GetDigestInfoPrefix(hashAlgorithm);
        t.insert(t.end(), hash.begin(), hash.end());
        if (k - int32_t(t.size()) < 11)
            return false;
        TBytes em(size_t(k), 0xFF);
        em[0] = 0;
        em[1] = 1;
        em[size_t(k) - t.size() - 1] = 0;
        std::memcpy(em.data() + k - t.size(), t.data(), t.size());
        return em == block;
    }
    if (padding != THxPaddingMode::pmPSS)
        throw EHxError(seImproperPaddingMode);
    std::unique_ptr<THashAlgorithm> h = CipherFactory::CreateHash(hashAlgorithm);
    const int32_t hLen = h->GetHashSize();
    if (int32_t(hash.size()) != hLen)
        return false;
    const int32_t emBits = FRSA.N->BitCount() - 1;
    const int32_t emLen = (emBits + 7) / 8;
    const int32_t sLen = FPSSParams.SaltLength;
    const uint8_t* em = block.data();
    // emLen is one less than k when the bit length of N is 1 more than a multiple of 8. The extra
    // leading byte must be 0 and is stepped over.
    if (emLen < k) {
        if (em[0] != 0)
            return false;
        ++em;
    }
    if (sLen < 0 || emLen < hLen + sLen + 2)
        throw EHxError(seIPCorruptData);
    if (em[emLen - 1] != 0xBC)
        return false;
    const int32_t dbLen = emLen - hLen - 1;
    const uint8_t topMask = uint8_t(0xFF >> (8 * emLen - emBits));
    if ((em[0] & ~topMask) != 0)
        return false;
    const TBytes hPrime(em + dbLen, em + dbLen + hLen);
    TBytes db(em, em + dbLen);
    const TBytes mask = MGF1(hPrime, dbLen, FPSSParams.MaskGenHashAlgorithm);
    for (int32_t i = 0; i < dbLen; ++i)
        db[size_t(i)] ^= mask[size_t(i)];
    // The signer cleared these bits after masking, so the XOR has just put bits of the mask there;
    // they must go before db is compared.
    db[0] &= topMask;
    // With emLen = 128, SHA-256 and a 32-byte salt there are 62 zeros, the 1 at offset 62 and the
    // salt in the last 32 of 95 bytes. The salt length must equal SaltLength: a signature made
    // with another length fails here or at the 1.
    const int32_t zeros = emLen - hLen - sLen - 2;
    for (int32_t i = 0; i < zeros; ++i)
        if (db[size_t(i)] != 0)
            return false;
    if (db[size_t(zeros)] != 1)
        return false;
    TBytes mPrime(8, 0);
    mPrime.insert(mPrime.end(), hash.begin(), hash.end());
    mPrime.insert(mPrime.end(), db.end() - sLen, db.end());
    return h->ComputeHash(mPrime) == hPrime;
}

// Pads, applies the private operation and verifies the result before returning it. VerifyRSA is
// also false for a key past the bounds, so such a key ends in the same error.
TBytes THxKey::SignRSA(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding) {
    if (padding != THxPaddingMode::pmPKCS1 && padding != THxPaddingMode::pmPSS)
        throw EHxError(seImproperPaddingMode);
    const TBytes em = PadSignatureBlock(hash, hashAlgorithm, padding);
    TBytes signature = RSAPrivateOperation(em);
    // A fault in the private operation must not leave the key: a wrong CRT half in a
    // signature gives the factors away.
    if (!VerifyRSA(hash, signature, hashAlgorithm, padding))
        RaiseSigning(HxKeyConsts::SSignatureNotVerified);
    return signature;
}

// Checks padding mode, key bounds, length and range before the one public operation. The cheap
// tests come first, and only an unsuitable padding mode is reported as an error.
bool THxKey::VerifyRSA(const TBytes& hash, const TBytes& signature, THxHashAlgorithm hashAlgorithm,
                       THxPaddingMode padding) {
    if (padding != THxPaddingMode::pmPKCS1 && padding != THxPaddingMode::pmPSS)
        throw EHxError(seImproperPaddingMode);
    // A key past the bounds signs nothing: refused before any arithmetic, so that a
    // peer's made-up key costs no CPU.
    if (!GetIsWithinBounds())
        return false;
    // A signature is a number below N in at most K bytes; shorter forms (leading zeros
    // dropped, as some SSH peers send) are accepted, S + N is not the same signature.
    if (int32_t(signature.size()) > GetKeySize())
        return false;
    if (TBigInteger::CreateFromBytes(signature).GreaterOrEqual(*FRSA.N))
        return false;
    try {
        // The public operation pads its result to the key size, so a signature given without its
        // leading zeros still yields a full block. An Exception raised on the way counts as a
        // signature that does not match.
        return CheckSignatureBlock(hash, RSAPublicOperation(signature), hashAlgorithm, padding);
    } catch (const Exception&) {
        return false;
    }
}

} // namespace tessaly
