// The six signing, verification and encryption entry points, and DSA.

#include <algorithm>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

// haNone means the caller's bytes are already what is to be signed, and they pass through
// unhashed.
TBytes DigestOf(const TBytes& data, THxHashAlgorithm hash) {
    if (hash == haNone)
        return data;
    return CipherFactory::CreateHash(hash)->ComputeHash(data);
}

// Only the encryption paddings pass. The signature modes pmPKCS1 and pmPSS are refused here,
// before the lock is taken or any block is built.
void CheckEncryptionPadding(THxPaddingMode padding) {
    if (padding != THxPaddingMode::pmPKCS2 && padding != THxPaddingMode::pmOAEP &&
        padding != THxPaddingMode::pmNone)
        throw EHxError(seImproperPaddingMode);
}

// The hash as an integer cut to the bit length of Q: its leftmost bits.
TBigInteger HashToInteger(const TBytes& hash, const TBigInteger& q) {
    const TBigInteger h = TBigInteger::CreateFromBytes(hash);
    // A 32-byte hash with a 160-bit Q has 96 bits too many and is shifted right by 96. A 20-byte
    // hash with a 256-bit Q gives -96 and is used whole.
    const int32_t excess = int32_t(8 * hash.size()) - q.BitCount();
    return excess > 0 ? h.ShiftRight(excess) : h;
}

} // namespace

TBytes THxKey::SignData(const TBytes& data, THxHashAlgorithm hash, THxPaddingMode padding) {
    return SignHash(DigestOf(data, hash), hash, padding);
}

bool THxKey::VerifyData(const TBytes& data, const TBytes& signature, THxHashAlgorithm hash,
                        THxPaddingMode padding) {
    return VerifyHash(DigestOf(data, hash), signature, hash, padding);
}

// Needs a ready private key and picks the algorithm. hashAlgorithm and padding matter to RSA only;
// DSA and EC keys take the hash alone and ignore both.
TBytes THxKey::SignHash(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding) {
    CheckReady();
    if (!GetIsPrivate())
        throw EHxError(seCannotSignData);
    // Held for the whole operation, because signing changes state of the key: the RSA blinding
    // pair and the random source of the EC curve object.
    TLockGuard guard(ItemLock());
    switch (FAlgorithm) {
    case aaDSA:
        return SignDSA(hash);
    case aaRSA:
        return SignRSA(hash, hashAlgorithm, padding);
    case aaEC:
        return SignEC(hash);
    default:
        RaiseInvalidAlgorithm("THxKey.SignHash");
    }
}

// Unlike SignHash it asks for no private part, so an imported public key is enough. It takes the
// same lock and must be given the same hash algorithm and padding as the signer used.
bool THxKey::VerifyHash(const TBytes& hash, const TBytes& signature, THxHashAlgorithm hashAlgorithm,
                        THxPaddingMode padding) {
    CheckReady();
    TLockGuard guard(ItemLock());
    switch (FAlgorithm) {
    case aaDSA:
        return VerifyDSA(hash, signature);
    case aaRSA:
        return VerifyRSA(hash, signature, hashAlgorithm, padding);
    case aaEC:
        return VerifyEC(hash, signature);
    default:
        RaiseInvalidAlgorithm("THxKey.VerifyHash");
    }
}

TBytes THxKey::Encrypt(const TBytes& data, THxPaddingMode padding) {
    CheckReady();
    if (FAlgorithm == aaDSA)
        throw EHxError(seDSACannotEncrypt);
    if (FAlgorithm == aaEC)
        throw EHxError(seECCannotEncrypt);
    CheckEncryptionPadding(padding);
    TLockGuard guard(ItemLock());
    // Padding comes first and always yields a block of the key's size, or throws when the message
    // does not fit.
    return RSAPublicOperation(PadEncryptionBlock(data, padding));
}

// Runs the private operation and then strips the padding. Key type, private part, padding mode and
// length are all checked before the lock is taken.
TBytes THxKey::Decrypt(const TBytes& data, THxPaddingMode padding) {
    CheckReady();
    if (FAlgorithm == aaDSA)
        throw EHxError(seDSACannotEncrypt);
    if (FAlgorithm == aaEC)
        throw EHxError(seECCannotEncrypt);
    if (!GetIsPrivate())
        throw EHxError(seCannotDecryptData);
    CheckEncryptionPadding(padding);
    // The ciphertext must have exactly the key's length. VerifyRSA accepts a signature without its
    // leading zeros; no such allowance is made here.
    if (int32_t(data.size()) != GetKeySize())
        throw EHxError::CreateFmt(ErrorMessages[seErrorEncryptingData], seErrorEncryptingData,
                                  HxKeyConsts::SInvalidMessageLength);
    TLockGuard guard(ItemLock());
    TBytes block = RSAPrivateOperation(data);
    TBytes message = UnpadEncryptionBlock(block, padding);
    // The block holds the plaintext with its padding, so it is overwritten once the message has
    // been copied out.
    std::fill(block.begin(), block.end(), uint8_t(0));
    return message;
}

// ---------------------------------------------------------------- DSA

TBytes THxKey::SignDSA(const TBytes& hash) {
    const TBigInteger& p = *FDSA.P;
    const TBigInteger& q = *FDSA.Q;
    const std::shared_ptr<IHxRandom> random = RandomSource(nullptr);
    const TBigInteger h = HashToInteger(hash, q);
    const TBigInteger qMinus2 = q.SubtractInt64(2);
    const int32_t qBytes = (q.BitCount() + 7) / 8;
    q.PrepareBarrett();
    TBigInteger r, s;
    for (;;) {
        // k uniform in [1, Q - 1]: 64 extra bits make the bias of the reduction negligible.
        TBytes bytes(size_t(qBytes) + 8);
        random->Random(bytes.data(), int32_t(bytes.size()));
        // The remainder modulo Q - 1 lies in 0 to Q - 2, and adding 1 moves it to 1 to Q - 1. With
        // Q = 11, remainders 0 to 9 become 1 to 10, so k is never 0 and always has an inverse.
        const TBigInteger k = TBigInteger::CreateFromBytes(bytes).Modulo(q.SubtractInt64(1)).AddInt64(1);
        std::fill(bytes.begin(), bytes.end(), uint8_t(0));
        r = FDSA.G->ModPow(k, p).Modulo(q);
        // An r of 0 would drop the private key out of s, and an s of 0 could not be inverted by
        // the verifier. In either case a new k is drawn.
        if (r.IsZeroOrNegative())
            continue;
        // k^-1 = k^(Q-2) mod Q (Q is prime): the constant-time power, not Euclid on k.
        const TBigInteger kInverse = k.ModPow(qMinus2, q);
        // With P = 23, Q = 11, G = 4, X = 3, k = 5 and h = 7: r = (4^5 mod 23) mod 11 = 12 mod 11
        // = 1, the inverse of 5 is 9, and s = 9 * (7 + 3) mod 11 = 2.
        s = kInverse.ModMul(h.Add(FDSA.X->ModMul(r, q)), q);
        if (!s.IsZeroOrNegative())
            break;
    }
    // Halves as long as the hash, or as Q when Q is longer.
    const int32_t half = std::max(int32_t(hash.size()), qBytes);
    // r and s are padded to equal halves, since VerifyDSA finds the border between them from the
    // length alone.
    TBytes signature = r.GetBytesPadded(half);
    const TBytes sBytes = s.GetBytesPadded(half);
    signature.insert(signature.end(), sBytes.begin(), sBytes.end());
    return signature;
}

bool THxKey::VerifyDSA(const TBytes& hash, const TBytes& signature) const {
    // Parameters past the bounds are nobody's: refused before any arithmetic.
    if (!GetIsWithinBounds())
        return false;
    const TBigInteger& p = *FDSA.P;
    const TBigInteger& q = *FDSA.Q;
    // The width of the halves comes from the signature, not from Q, so halves padded to the hash
    // length, as SignDSA writes them, are read correctly.
    const size_t half = signature.size() / 2;
    if (half == 0)
        return false;
    const TBigInteger r = TBigInteger::CreateFromBytesRange(signature, 0, int32_t(half));
    const TBigInteger s = TBigInteger::CreateFromBytesRange(signature, int32_t(half), int32_t(half));
    // r and s outside [1, Q - 1] are no signature (s = 0 among them, which has no inverse).
    if (r.IsZeroOrNegative() || s.IsZeroOrNegative() || r.GreaterOrEqual(q) || s.GreaterOrEqual(q))
        return false;
    q.PrepareBarrett();
    p.PrepareBarrett();
    const TBigInteger w = s.ModInverse(q);
    const TBigInteger u1 = HashToInteger(hash, q).ModMul(w, q);
    const TBigInteger u2 = r.ModMul(w, q);
    // Rebuilds G^k from public values, as G^u1 Y^u2 = G^((h + X r) / s). For r = 1, s = 2, h = 7,
    // Q = 11, P = 23, G = 4 and Y = 18: w = 6, u1 = 9, u2 = 6, the product is 12 and v = 1, equal
    // to r.
    const TBigInteger v = FDSA.G->ModPow(u1, p).ModMul(FDSA.Y->ModPow(u2, p), p).Modulo(q);
    return v.IsEqual(r);
}

// ---------------------------------------------------------------- EC

TBytes THxKey::SignEC(const TBytes& hash) {
    // The curve object keeps the random source as state, so it is set before each signature and
    // under the lock SignHash holds.
    FEC.Cryptography->SetRandom(RandomSource(nullptr));
    return FEC.Cryptography->Sign(hash, FEC.PrivateKey.get(), FEC.PublicPoint.get());
}

bool THxKey::VerifyEC(const TBytes& hash, const TBytes& signature) {
    return FEC.Cryptography->Verify(hash, signature, FEC.PublicPoint.get());
}

} // namespace tessaly
