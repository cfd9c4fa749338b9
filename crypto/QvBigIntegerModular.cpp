// TBigInteger modular arithmetic: the cached reduction data of a modulus, Barrett
// reduction, modular products and powers, gcd, random values and probable primes.

#include <algorithm>
#include <array>
#include <bit>

#include "crypto/QvBigInteger.h"
#include "crypto/QvBigIntegerCache.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace BigLimbs;

namespace {

// The primes below 2000, the trial divisors of IsProbablePrime.
constexpr size_t SmallPrimeCount = 303;

constexpr std::array<uint16_t, SmallPrimeCount> MakeSmallPrimes() {
    std::array<uint16_t, SmallPrimeCount> primes{};
    size_t count = 0;
    for (uint16_t n = 2; n < 2000; ++n) {
        bool prime = true;
        for (uint16_t d = 2; d * d <= n && prime; ++d)
            prime = n % d != 0;
        if (prime)
            primes[count++] = n;
    }
    return primes;
}

constexpr std::array<uint16_t, SmallPrimeCount> SmallPrimes = MakeSmallPrimes();
static_assert(SmallPrimes[0] == 2 && SmallPrimes[SmallPrimeCount - 1] == 1999);

// Runs of consecutive small primes whose product fits a limb: one long division per
// run instead of one per prime.
struct TPrimeRun {
    uint64_t Product;
    uint16_t First;
    uint16_t End;
};

constexpr size_t CountPrimeRuns() {
    size_t runs = 0;
    for (size_t i = 0; i < SmallPrimeCount;) {
        uint64_t product = 1;
        while (i < SmallPrimeCount && product <= UINT64_MAX / SmallPrimes[i])
            product *= SmallPrimes[i++];
        ++runs;
    }
    return runs;
}

constexpr size_t PrimeRunCount = CountPrimeRuns();

constexpr std::array<TPrimeRun, PrimeRunCount> MakePrimeRuns() {
    std::array<TPrimeRun, PrimeRunCount> runs{};
    size_t r = 0;
    for (size_t i = 0; i < SmallPrimeCount;) {
        const size_t first = i;
        uint64_t product = 1;
        while (i < SmallPrimeCount && product <= UINT64_MAX / SmallPrimes[i])
            product *= SmallPrimes[i++];
        runs[r++] = {product, static_cast<uint16_t>(first), static_cast<uint16_t>(i)};
    }
    return runs;
}

constexpr std::array<TPrimeRun, PrimeRunCount> PrimeRuns = MakePrimeRuns();

// Draws that may be refused before a broken source is reported instead of looping.
constexpr int MaxRandomDraws = 128;

std::shared_ptr<IHxRandom> UnitRandom() {
    try {
        return BigIntegerRandom();
    } catch (const EUnitNotStarted&) {
        throw EHxError(seInternalError);
    }
}

// `words` random words, the top one cut to `bits` mod 32 bits (all 32 when 0).
TBigInteger::TLimbs RandomWords(IHxRandom& random, size_t words, int32_t bits) {
    TBigInteger::TLimbs limbs((words + 1) / 2, 0);
    random.Random(limbs.data(), static_cast<int32_t>(4 * words));
    if (bits % 32 != 0) {
        const size_t top = words - 1;
        const uint64_t keep = (uint64_t(1) << (bits % 32)) - 1;
        limbs[top / 2] &= ~(uint64_t(0xFFFFFFFFu & ~keep) << (32 * (top % 2)));
    }
    return limbs;
}

// A value drawn uniformly from [0, limit), limit >= 1, by rejection.
TBigInteger RandomBelow(const TBigInteger& limit, IHxRandom& random) {
    const int32_t bits = limit.BitCount();
    const size_t words = static_cast<size_t>(bits + 31) / 32;
    for (int draw = 0; draw < MaxRandomDraws; ++draw) {
        TBigInteger v = TBigInteger::CreateFromMagnitude(RandomWords(random, words, bits), false);
        if (v.LessThan(limit))
            return v;
    }
    throw EHxError(seInternalError);
}

// Whether a value above the table's largest prime has a factor in the table.
bool HasSmallFactor(const TBigInteger::TLimbs& v) {
    TBigInteger::TLimbs quotient(v.size());
    for (const TPrimeRun& run : PrimeRuns) {
        const uint64_t rem = DivRem1(quotient.data(), v.data(), v.size(), run.Product);
        for (size_t i = run.First; i < run.End; ++i) {
            if (rem % SmallPrimes[i] == 0)
                return true;
        }
    }
    return false;
}

} // namespace

// ---- the cached reduction data

const TModulusData* TBigInteger::ReductionData() const {
    const TBigIntegerCache* cache = FCache.load(std::memory_order_acquire);
    return cache != nullptr ? cache->Reduction.load(std::memory_order_acquire) : nullptr;
}

void TBigInteger::PrepareBarrett() const {
    if (ReductionData() != nullptr)
        return;
    TBigIntegerCache& cache = Cache();
    TLockGuard guard(cache.Lock);
    // Another thread may have built it while this one waited for the lock.
    if (cache.Reduction.load(std::memory_order_acquire) != nullptr)
        return;
    const TLimbs m = Magnitude();
    if (m.empty())
        throw EDivByZero(RtlExceptionConsts::SDivByZero);
    auto data = std::make_unique<TModulusData>();
    PrepareModulus(*data, m.data(), m.size());
    cache.Reduction.store(data.release(), std::memory_order_release);
}

void TBigInteger::ClearBarrett() const {
    TBigIntegerCache* cache = FCache.load(std::memory_order_acquire);
    if (cache == nullptr)
        return;
    TLockGuard guard(cache->Lock);
    delete cache->Reduction.exchange(nullptr, std::memory_order_acq_rel);
}

bool TBigInteger::Prepared() const {
    return ReductionData() != nullptr;
}

// ---- reduction, products and powers

TBigInteger TBigInteger::BarrettReduce(const TBigInteger& modulus) const {
    const TModulusData* data = modulus.ReductionData();
    if (data == nullptr)
        throw EHxError(seInvalidInputArgs);
    const size_t n = data->N;
    TLimbs x = Magnitude();
    // Barrett's method covers 0 <= x < B^(2N); anything else takes the long division.
    if (IsNegative() || x.size() > 2 * n)
        return Modulo(modulus);
    x.resize(2 * n, 0);
    TLimbs work(n + BarrettScratch(n));
    BarrettReduceN(work.data(), x.data(), *data, work.data() + n);
    work.resize(n);
    return CreateFromMagnitude(std::move(work), false);
}

TBigInteger TBigInteger::ModMul(const TBigInteger& value, const TBigInteger& modulus) const {
    if (modulus.ReductionData() == nullptr)
        throw EHxError(seInvalidInputArgs);
    return Multiply(value).BarrettReduce(modulus);
}

TBigInteger TBigInteger::ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const {
    if (exponent.IsNegative() || IsNegative())
        throw EHxError(seNotPositiveExponents);
    // The data are those of |modulus|, cached in the caller's object either way.
    modulus.PrepareBarrett();
    const TModulusData& data = *modulus.ReductionData();
    // Modulo 1 every value is 0, x^0 included.
    if (data.N == 1 && data.M[0] == 1)
        return CreateFromInt64(0);
    const TLimbs e = exponent.Magnitude();
    if (e.empty())
        return CreateFromInt64(1);
    const size_t ebits = 64 * (e.size() - 1) + static_cast<size_t>(std::bit_width(e.back()));
    const TLimbs x = Magnitude();
    TLimbs r(data.N);
    ModPowN(r.data(), x.data(), x.size(), e.data(), e.size(), ebits, data);
    return CreateFromMagnitude(std::move(r), false);
}

TBigInteger TBigInteger::Gcd(const TBigInteger& value) const {
    TLimbs a = Magnitude();
    TLimbs b = value.Magnitude();
    a.resize(BinaryGcd(a, b));
    return CreateFromMagnitude(std::move(a), false);
}

bool TBigInteger::IsOdd() const {
    return FDataLength > 0 && (FLimbs[0] & 1) != 0;
}

// ---- random values and primes

void TBigInteger::GenerateRandomBits(int32_t bits, const std::shared_ptr<IHxRandom>& random) {
    if (random == nullptr)
        throw EHxError(seInternalError);
    if (bits < 1)
        throw EHxError(seInvalidInputArgs);
    const size_t words = static_cast<size_t>(bits + 31) / 32;
    // One word more for the sign word, which stays zero.
    TLimbs limbs = RandomWords(*random, words, bits);
    limbs.resize((words + 2) / 2, 0);
    const size_t top = words - 1;
    const unsigned shift = 32 * (top % 2);
    if (bits % 32 == 0)
        limbs[top / 2] |= uint64_t(0xC0000000u) << shift;
    else
        limbs[top / 2] |= uint64_t(1) << ((bits % 32) - 1 + shift);
    DropCache();
    FLimbs = std::move(limbs);
    FDataLength = static_cast<int32_t>(words);
}

TBigInteger TBigInteger::GeneratePseudoPrime(int32_t bits, int32_t rounds,
                                             const std::shared_ptr<IHxRandom>& random) {
    if (random == nullptr)
        throw EHxError(seInternalError);
    // No prime has a single bit: the search would never end.
    if (bits < 2)
        throw EHxError(seInvalidInputArgs);
    // About bits ln 2 / 2 odd candidates hold one prime; a source that keeps failing
    // this bound repeats itself and is reported rather than waited for.
    const int64_t maxCandidates = 64 * static_cast<int64_t>(bits) + 1000;
    TBigInteger p;
    for (int64_t i = 0; i < maxCandidates; ++i) {
        p.GenerateRandomBits(bits, random);
        p.SetBit(0);
        if (p.IsProbablePrime(rounds))
            return p;
    }
    throw EHxError(seInternalError);
}

bool TBigInteger::IsProbablePrime(int32_t rounds) const {
    const TLimbs v = Magnitude();
    if (v.size() <= 1 && (v.empty() || v[0] <= SmallPrimes[SmallPrimeCount - 1])) {
        // Trial division stops at the first prime not below the value.
        const uint64_t x = v.empty() ? 0 : v[0];
        for (const uint16_t p : SmallPrimes) {
            if (p >= x)
                break;
            if (x % p == 0)
                return false;
        }
    } else if (HasSmallFactor(v)) {
        return false;
    }
    return RabinMillerTest(rounds);
}

bool TBigInteger::RabinMillerTest(int32_t rounds) const {
    const std::shared_ptr<IHxRandom> random = UnitRandom();
    const TBigInteger n = Abs();
    if (n.DataLength() <= 1 && n.Data(0) < 4)
        return n.Data(0) >= 2;
    if (!n.IsOdd())
        return false;
    // n - 1 = d 2^s with d odd.
    const TBigInteger nMinus1 = n.SubtractInt64(1);
    int32_t s = 1;
    while (!nMinus1.TestBit(static_cast<uint32_t>(s)))
        ++s;
    const TBigInteger d = nMinus1.ShiftRight(s);
    // Bases uniform in 2 .. n - 2: 2 plus a value below n - 3.
    const TBigInteger baseRange = n.SubtractInt64(3);
    const TBigInteger one = CreateFromInt64(1);
    for (int32_t round = 0; round < rounds; ++round) {
        const TBigInteger a = RandomBelow(baseRange, *random).AddInt64(2);
        if (!a.Gcd(n).IsEqual(one))
            return false;
        TBigInteger y = a.ModPow(d, n);
        bool passed = y.IsEqual(one) || y.IsEqual(nMinus1);
        for (int32_t j = 1; j < s && !passed; ++j) {
            y = y.ModMul(y, n);
            passed = y.IsEqual(nMinus1);
        }
        if (!passed)
            return false;
    }
    return true;
}

} // namespace tessaly
