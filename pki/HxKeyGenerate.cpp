// The prime sieve, RSA and DSA key generation, and the completion of keys that are read.

#include <bit>
#include <cmath>
#include <vector>

#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

// Generates RSA and DSA keys and fills in the numbers that a key read from elsewhere lacks.
// Generate checks the size, takes the lock and calls GenerateRSA or GenerateDSA, which work on
// local numbers and store them in the key at the end. The DSA path first finds the primes, using
// TPrimeSieve to discard candidates cheaply, and then the generator that depends on them.
// CompleteRSAPrivateKey and ComputeDSAPublicKey derive their values from the numbers already in
// FRSA and FDSA.
constexpr int32_t kRSARounds = 64;
constexpr int32_t kDSARounds = 50;
constexpr int32_t kDSAQBits = 160;
constexpr int32_t kSieveMax = 16000;
// After this many steps from one random start, the prime search draws a new start.
constexpr uint32_t kDSACandidates = 1u << 24;

// A probable prime of exactly `bits` bits whose two top bits are set, so that the
// product of two such primes has exactly twice as many bits, and with gcd(e, p - 1) = 1.
TBigInteger GenerateRSAPrime(int32_t bits, const TBigInteger& e, const std::shared_ptr<IHxRandom>& random) {
    for (;;) {
        TBigInteger p;
        p.GenerateRandomBits(bits, random);
        // With both top bits set, a prime is at least 3/4 of 2^bits, and 3/4 * 3/4 = 9/16 is above
        // one half. For 8 bits, 192 * 192 = 36864 still needs 16 bits.
        p.SetBit(uint32_t(bits - 1));
        p.SetBit(uint32_t(bits - 2));
        p.SetBit(0);
        // E must have an inverse modulo (p - 1)(q - 1), or GenerateRSA could not compute D.
        if (!p.SubtractInt64(1).Gcd(e).IsEqual(TBigInteger::CreateFromInt64(1)))
            continue;
        // One round first: almost every composite fails it, and the other rounds run
        // only on the prime.
        if (p.IsProbablePrime(1) && p.RabinMillerTest(kRSARounds - 1))
            return p;
    }
}

} // namespace

// ---------------------------------------------------------------- TPrimeSieve

TPrimeSieve::TPrimeSieve(int32_t maxValue) {
    if (maxValue < 4)
        maxValue = 4;
    // Bit i stands for the odd number 2i + 3, and a set bit marks a composite. One word covers 32
    // odd numbers, a span of 64. The division rounds down, so the sieve can end below maxValue:
    // 16000 gives 249 words, whose last number is 15937.
    FSieve.assign(size_t((maxValue - 3) / 64), 0);
    const int32_t bitCount = int32_t(32 * FSieve.size());
    const auto limit = int32_t(std::lround(std::sqrt(double(bitCount))));
    for (int32_t i = 0; i <= limit && i < bitCount; ++i) {
        if (FSieve[size_t(i) / 32] & (1u << (i % 32)))
            continue;
        const int32_t p = 2 * i + 3;
        // A step of p in the index is a step of 2p in value, which skips the even multiples: for p
        // = 3, the indexes 3, 6, 9 stand for 9, 15, 21.
        for (int32_t j = i + p; j < bitCount; j += p)
            FSieve[size_t(j) / 32] |= 1u << (j % 32);
    }
}

int32_t TPrimeSieve::GetCount() const {
    int32_t count = 1; // the prime 2
    for (const uint32_t word : FSieve)
        count += 32 - std::popcount(word);
    return count;
}

// Gives the smallest prime above `value`, or 0 when the sieve has no more, which ends the loop in
// GenerateDSAPrimes. For 8 the search starts at index 3 (the number 9, composite) and returns 11
// from index 4.
int32_t TPrimeSieve::NextPrime(int32_t value) const {
    if (value < 2)
        return 2;
    // The formula below would start at index 1 for 2 and so miss the prime 3.
    if (value == 2)
        return 3;
    const int32_t bitCount = int32_t(32 * FSieve.size());
    for (int32_t i = (value - 3) / 2 + 1; i < bitCount; ++i)
        if (!(FSieve[size_t(i) / 32] & (1u << (i % 32))))
            return 2 * i + 3;
    return 0;
}

// ---------------------------------------------------------------- generation

void THxKey::Generate(THxAsymmetricAlgorithm algorithm, int32_t bitCount,
                      const std::shared_ptr<IHxRandom>& random) {
    if (algorithm == aaEC)
        throw EHxError(seUseGenerateECMethod);
    // The arguments are checked before the lock and before SetReady, so a refused call leaves the
    // present key alone. A size of 128 passes this test but is too short for DSA.
    if (bitCount < 1 || bitCount % 128 != 0)
        throw EHxError(seBitCountMultiple);
    // Q has 160 bits: P must be longer for Q to divide P - 1.
    if (algorithm == aaDSA && bitCount <= kDSAQBits)
        throw EHxError::CreateFmt(ErrorMessages[seInvalidInputArg], seInvalidInputArg,
                                  HxKeyConsts::SDSABitCount);
    {
        TLockGuard guard(ItemLock());
        SetReady(false);
        try {
            if (algorithm == aaDSA)
                GenerateDSA(bitCount, RandomSource(random));
            else
                GenerateRSA(bitCount, RandomSource(random));
        } catch (...) {
            // Leaves an empty key that is not ready instead of a partly filled one, and passes the
            // error on.
            FreeData();
            SetReadyFlag(false);
            throw;
        }
    }
    // Called after the guard's scope has ended, so this function's lock is released by then.
    Changed();
}

void THxKey::GenerateRSA(int32_t bitCount, const std::shared_ptr<IHxRandom>& random) {
    const TBigInteger e = TBigInteger::CreateFromInt64(65537);
    TBigInteger p, q;
    // Equal primes would make N a square, and q would have no inverse modulo p.
    do {
        p = GenerateRSAPrime(bitCount / 2, e, random);
        q = GenerateRSAPrime(bitCount / 2, e, random);
    } while (p.IsEqual(q));
    const TBigInteger phi = p.SubtractInt64(1).Multiply(q.SubtractInt64(1));
    THxRSAData data;
    data.E = std::make_unique<TBigInteger>(e);
    data.N = std::make_unique<TBigInteger>(p.Multiply(q));
    data.D = std::make_unique<TBigInteger>(e.ModInverse(phi));
    data.InverseQ = std::make_unique<TBigInteger>(q.ModInverse(p));
    // DP and DQ must be computed before p and q are moved into the record below.
    data.DP = std::make_unique<TBigInteger>(data.D->Modulo(p.SubtractInt64(1)));
    data.DQ = std::make_unique<TBigInteger>(data.D->Modulo(q.SubtractInt64(1)));
    data.P = std::make_unique<TBigInteger>(std::move(p));
    data.Q = std::make_unique<TBigInteger>(std::move(q));
    FRSA = std::move(data);
    FAlgorithm = aaRSA;
    SetReadyFlag(true);
}

void THxKey::GenerateDSA(int32_t bitCount, const std::shared_ptr<IHxRandom>& random) {
    TBigInteger p, q;
    GenerateDSAPrimes(bitCount, kDSAQBits, random, p, q);
    TBigInteger g = GenerateDSAGenerator(q, p, random);
    const TBigInteger qMinus1 = q.SubtractInt64(1);
    TBigInteger x;
    // Values outside 2 to q - 2 are drawn again rather than reduced modulo q, which would favour
    // some of them.
    do {
        x.GenerateRandomBits(q.BitCount(), random);
    } while (!(x.CompareTo(TBigInteger::CreateFromInt64(1)) > 0 && x.LessThan(qMinus1)));
    THxDSAData data;
    // Y needs g, x and p, so it is computed before they are moved away.
    data.Y = std::make_unique<TBigInteger>(g.ModPow(x, p));
    data.X = std::make_unique<TBigInteger>(std::move(x));
    data.G = std::make_unique<TBigInteger>(std::move(g));
    data.P = std::make_unique<TBigInteger>(std::move(p));
    data.Q = std::make_unique<TBigInteger>(std::move(q));
    FDSA = std::move(data);
    FAlgorithm = aaDSA;
    SetReadyFlag(true);
}

void THxKey::GenerateDSAPrimes(int32_t l, int32_t n, const std::shared_ptr<IHxRandom>& random, TBigInteger& p,
                               TBigInteger& q) {
    if (l <= n || n < 2)
        throw EHxError::CreateFmt(ErrorMessages[seInvalidInputArg], seInvalidInputArg,
                                  HxKeyConsts::SDSABitCount);
    std::vector<uint32_t> primes;
    {
        const TPrimeSieve sieve(kSieveMax);
        primes.reserve(size_t(sieve.GetCount()));
        for (int32_t v = 2; v != 0; v = sieve.NextPrime(v))
            primes.push_back(uint32_t(v));
    }
    q = TBigInteger::GeneratePseudoPrime(n, kDSARounds, random);
    const TBigInteger q2 = q.ShiftLeft(1);
    // The residue step from one candidate (X + 2Qj) to the next, per small prime.
    std::vector<uint32_t> step(primes.size()), residue(primes.size());
    for (size_t i = 0; i < primes.size(); ++i)
        step[i] = uint32_t(q2.ModuloInt64(primes[i]).ToInt64());
    for (;;) {
        TBigInteger x;
        x.GenerateRandomBits(l, random);
        x.SetBit(uint32_t(l - 1));
        // Makes x leave the remainder 1 modulo 2q, so q divides x - 1 and x is odd. With q = 11,
        // 200 becomes 200 - 2 + 1 = 199, and 198 = 9 * 22.
        x = x.Subtract(x.Modulo(q2)).AddInt64(1);
        // Rounding down can lose the top bit: for l = 8 and q = 11, 130 becomes 111, which has
        // only 7 bits.
        if (x.BitCount() < l)
            continue;
        for (size_t i = 0; i < primes.size(); ++i)
            residue[i] = uint32_t(x.ModuloInt64(primes[i]).ToInt64());
        for (uint32_t j = 0; j < kDSACandidates; ++j) {
            bool divisible = false;
            // Every candidate is odd: the prime 2 (index 0) is skipped.
            for (size_t i = 1; i < primes.size(); ++i) {
                // Residue and step are both below the prime, so their sum is below twice the prime
                // and one subtraction is enough.
                if (residue[i] >= primes[i])
                    residue[i] -= primes[i];
                if (residue[i] == 0)
                    divisible = true;
                // Runs for every prime even after a divisor was found, because the residues must
                // stay in step with j. With 2q = 22, prime 3 and x = 199, the residues are 1, 2, 0
                // for 199, 221, 243.
                residue[i] += step[i];
            }
            if (divisible)
                continue;
            TBigInteger candidate = x.Add(q2.MultiplyInt64(int64_t(j)));
            if (candidate.BitCount() > l)
                break; // every later candidate is longer still
            if (candidate.IsProbablePrime(kDSARounds)) {
                p = std::move(candidate);
                return;
            }
        }
    }
}

TBigInteger THxKey::GenerateDSAGenerator(const TBigInteger& q, const TBigInteger& p,
                                         const std::shared_ptr<IHxRandom>& random) {
    const TBigInteger pMinus1 = p.SubtractInt64(1);
    if (!pMinus1.Modulo(q).IsEqual(TBigInteger::CreateFromInt64(0)))
        return TBigInteger::CreateFromInt64(0);
    // Raising h to (p - 1) / q gives a number whose q-th power is 1 modulo a prime p. With p = 23
    // and q = 11, e is 2, h = 5 gives g = 2, and 2^11 = 2048 leaves 1.
    const TBigInteger e = pMinus1.Divide(q);
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    TBigInteger g;
    do {
        TBigInteger h;
        h.GenerateRandomBits(p.BitCount(), random);
        g = h.Modulo(p).ModPow(e, p);
    } while (!(g.CompareTo(one) > 0));
    // Zero is the answer for p and q that do not fit together, here and in the divisibility test
    // above.
    if (!g.ModPow(q, p).IsEqual(one))
        return TBigInteger::CreateFromInt64(0);
    return g;
}

void THxKey::CompleteRSAPrivateKey() {
    THxRSAData& k = FRSA;
    if (!k.P || !k.Q || !k.D || !k.InverseQ)
        RaiseBrokenKey();
    // InverseQ tells which prime is which. With P = 3, Q = 11 and InverseQ = 4, the inverse of 11
    // modulo 3 is 2 and does not match, but that of 3 modulo 11 is 4, so the primes change places.
    // This must come before DP and DQ, which depend on the order.
    if (!k.Q->ModInverse(*k.P).IsEqual(*k.InverseQ)) {
        if (!k.P->ModInverse(*k.Q).IsEqual(*k.InverseQ))
            RaiseBrokenKey();
        std::swap(k.P, k.Q);
    }
    k.DP = std::make_unique<TBigInteger>(k.D->Modulo(k.P->SubtractInt64(1)));
    k.DQ = std::make_unique<TBigInteger>(k.D->Modulo(k.Q->SubtractInt64(1)));
}

void THxKey::ComputeDSAPublicKey() {
    if (!FDSA.G || !FDSA.X || !FDSA.P)
        RaiseBrokenKey();
    // Replaces whatever Y was there by G^X mod P.
    FDSA.Y = std::make_unique<TBigInteger>(FDSA.G->ModPow(*FDSA.X, *FDSA.P));
}

} // namespace tessaly
