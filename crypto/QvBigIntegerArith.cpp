// TBigInteger arithmetic: sums and differences on the two's complement limbs,
// products, shifts and division on magnitudes, the bitwise operations on the used
// words, and the modular inverse.

#include <algorithm>

#include "crypto/QvBigInteger.h"
#include "runtime/HxConsts.h"

namespace tessaly {

using namespace BigLimbs;

namespace {

// q = a div b, r = a mod b for magnitudes; b is not zero.
void DivModMagnitudes(const TLimbs& a, const TLimbs& b, TLimbs& q, TLimbs& r) {
    // DivRem takes its normalising shift from the leading zero count of b's top limb, so b must
    // come without leading zero limbs.
    const size_t an = a.size();
    const size_t bn = b.size();
    // Compare works on equal lengths only, hence the size tests first. A smaller dividend is its
    // own remainder, and the quotient is left empty, meaning zero.
    if (an < bn || (an == bn && Compare(a.data(), b.data(), an) < 0)) {
        q.clear();
        r = a;
        return;
    }
    // DivRem writes exactly an - bn + 1 quotient limbs: five limbs by two give four, the top one
    // possibly zero.
    q.assign(an - bn + 1, 0);
    // DivRem reads the divisor's second limb from the top, so a single-limb divisor has to take
    // this path.
    if (bn == 1) {
        r.assign(1, DivRem1(q.data(), a.data(), an, b[0]));
        return;
    }
    r.assign(bn, 0);
    DivRem(q.data(), r.data(), a.data(), an, b.data(), bn);
}

TLimbs NonZeroMagnitude(const TBigInteger& divisor) {
    TLimbs b = divisor.Magnitude();
    // An empty magnitude is zero. Testing it here means callers may read b[0] and the top limb of
    // the result.
    if (b.empty())
        throw EDivByZero(RtlExceptionConsts::SDivByZero);
    return b;
}

} // namespace

// ---- sums, differences, negation

TBigInteger TBigInteger::Add(const TBigInteger& value) const {
    // One limb beyond the longer operand leaves room for the carry and the sign, so the sum cannot
    // overflow.
    const size_t length = std::max(FLimbs.size(), value.FLimbs.size()) + 1;
    // Prefilling with the sign limb sign-extends this value; the copy then overwrites the low
    // limbs.
    TLimbs r(length, SignLimb());
    std::copy(FLimbs.begin(), FLimbs.end(), r.begin());
    const size_t bn = value.FLimbs.size();
    TLimb carry = AddN(r.data(), r.data(), value.FLimbs.data(), bn);
    const TLimb sign = value.SignLimb();
    // Past its own limbs, value continues as copies of its sign limb. For -1 + 1 in one limb each,
    // limb 0 becomes 0 with carry 1, then limb 1 is ~0 + 0 + 1 = 0. The carry out of the last limb
    // is dropped, as two's complement requires.
    for (size_t i = bn; i < length; ++i) {
        const TLimb s = r[i] + sign;
        const TLimb c1 = s < r[i] ? 1 : 0;
        r[i] = s + carry;
        // At most one of the two additions wraps: if the first did, s is at most 2^64 - 2 and can
        // still take the carry.
        carry = c1 | (r[i] < s ? 1 : 0);
    }
    return FromTwosComplement(std::move(r));
}

TBigInteger TBigInteger::Subtract(const TBigInteger& value) const {
    const size_t length = std::max(FLimbs.size(), value.FLimbs.size()) + 1;
    TLimbs r(length, SignLimb());
    std::copy(FLimbs.begin(), FLimbs.end(), r.begin());
    const size_t bn = value.FLimbs.size();
    TLimb borrow = SubN(r.data(), r.data(), value.FLimbs.data(), bn);
    const TLimb sign = value.SignLimb();
    // Same sign extension as in Add, with borrows. The two borrows exclude each other: when x <
    // sign, d has wrapped to at least 1 and can still give up the borrow.
    for (size_t i = bn; i < length; ++i) {
        const TLimb x = r[i];
        const TLimb d = x - sign;
        const TLimb b1 = x < sign ? 1 : 0;
        r[i] = d - borrow;
        borrow = b1 | (d < borrow ? 1 : 0);
    }
    return FromTwosComplement(std::move(r));
}

TBigInteger TBigInteger::Negate() const {
    // Negation is complement plus one. The extra limb serves the most negative value: -2^63 in one
    // limb becomes 2^63, which needs a zero limb above it to stay positive.
    TLimbs r(FLimbs.size() + 1, ~SignLimb());
    for (size_t i = 0; i < FLimbs.size(); ++i)
        r[i] = ~FLimbs[i];
    Add1(r.data(), r.data(), r.size(), 1);
    return FromTwosComplement(std::move(r));
}

TBigInteger TBigInteger::Abs() const {
    return IsNegative() ? Negate() : TBigInteger(*this);
}

TBigInteger TBigInteger::Max(const TBigInteger& value) const {
    return GreaterThan(value) ? TBigInteger(*this) : TBigInteger(value);
}

TBigInteger TBigInteger::Min(const TBigInteger& value) const {
    return LessThan(value) ? TBigInteger(*this) : TBigInteger(value);
}

TBigInteger TBigInteger::AddInt64(int64_t value) const {
    return Add(CreateFromInt64(value));
}

TBigInteger TBigInteger::SubtractInt64(int64_t value) const {
    return Subtract(CreateFromInt64(value));
}

TBigInteger TBigInteger::MultiplyInt64(int64_t value) const {
    return Multiply(CreateFromInt64(value));
}

// ---- products

TBigInteger TBigInteger::Multiply(const TBigInteger& value) const {
    const bool negative = IsNegative() != value.IsNegative();
    // The test is on the object, not the value: equal numbers in two objects take the general
    // product. A square is never negative, so the sign is not needed here.
    if (&value == this) {
        const TLimbs a = Magnitude();
        if (a.empty())
            return CreateFromInt64(0);
        TLimbs r(2 * a.size());
        Sqr(r.data(), a.data(), a.size());
        return CreateFromMagnitude(std::move(r), false);
    }
    TLimbs a = Magnitude();
    TLimbs b = value.Magnitude();
    if (a.empty() || b.empty())
        return CreateFromInt64(0);
    // The Karatsuba split is sized by the first operand, so Mul needs the longer one first.
    if (a.size() < b.size())
        a.swap(b);
    TLimbs r(a.size() + b.size());
    BigLimbs::Mul(r.data(), a.data(), a.size(), b.data(), b.size());
    return CreateFromMagnitude(std::move(r), negative);
}

// ---- shifts

TBigInteger TBigInteger::ShiftLeft(int32_t count) const {
    if (count <= 0)
        return TBigInteger(*this);
    const TLimbs a = Magnitude();
    if (a.empty())
        return CreateFromInt64(0);
    // A count of 70 moves the value up one whole limb and 6 bits.
    const size_t shiftLimbs = static_cast<size_t>(count) / 64;
    const unsigned shiftBits = static_cast<unsigned>(count) % 64;
    TLimbs r(a.size() + shiftLimbs + 1, 0);
    // LShift also shifts by 64 - count, which is undefined for a count of 0, so whole-limb shifts
    // are copied instead.
    if (shiftBits != 0)
        r[shiftLimbs + a.size()] = LShift(r.data() + shiftLimbs, a.data(), a.size(), shiftBits);
    else
        std::copy(a.begin(), a.end(), r.begin() + static_cast<ptrdiff_t>(shiftLimbs));
    return CreateFromMagnitude(std::move(r), IsNegative());
}

TBigInteger TBigInteger::ShiftRight(int32_t count) const {
    if (count <= 0)
        return TBigInteger(*this);
    // An arithmetic shift of the two's complement limbs is floor division by 2^count.
    const TLimb sign = SignLimb();
    const size_t shiftLimbs = static_cast<size_t>(count) / 64;
    const unsigned shiftBits = static_cast<unsigned>(count) % 64;
    // Every stored bit is shifted out and only the sign remains: 0, or -1 for a negative value.
    if (shiftLimbs >= FLimbs.size())
        return FromTwosComplement(TLimbs(1, sign));
    TLimbs r(FLimbs.begin() + static_cast<ptrdiff_t>(shiftLimbs), FLimbs.end());
    if (shiftBits != 0) {
        RShift(r.data(), r.data(), r.size(), shiftBits);
        // RShift fills the top with zeros, so the sign bits are put back: -5 shifted by 1 gives
        // -3, the floor of -2.5.
        r.back() |= sign << (64 - shiftBits);
    }
    return FromTwosComplement(std::move(r));
}

void TBigInteger::ShiftRightOneInPlace() {
    if (FLimbs.empty())
        return;
    // The cached modulus and polynomial data belong to the old words and must go before these
    // change.
    DropCache();
    // Read before the shift, which clears the top bit the sign is restored to.
    const TLimb sign = SignLimb();
    RShift(FLimbs.data(), FLimbs.data(), FLimbs.size(), 1);
    FLimbs.back() |= sign << 63;
    // The shift can leave a top limb that merely repeats the sign, as when 2^63, held in two
    // limbs, is halved.
    Canonicalize();
}

// ---- division

void TBigInteger::DivModSingleWord(const TBigInteger& dividend, const TBigInteger& divisor,
                                   TBigInteger& quotient, TBigInteger& remainder) {
    if (dividend.IsNegative() || divisor.IsNegative() || divisor.FDataLength > 1)
        throw EHxError(seInvalidInputArgs);
    // Both operands are copied out before the results are assigned, so quotient or remainder may
    // be the same object as an operand.
    const TLimbs b = NonZeroMagnitude(divisor);
    const TLimbs a = dividend.Magnitude();
    TLimbs q(a.size(), 0);
    const TLimb r = DivRem1(q.data(), a.data(), a.size(), b[0]);
    quotient = CreateFromMagnitude(std::move(q), false);
    remainder = CreateFromMagnitude(TLimbs{r}, false);
}

void TBigInteger::DivModWords(const TBigInteger& dividend, const TBigInteger& divisor, TBigInteger& quotient,
                              TBigInteger& remainder) {
    // Complements DivModSingleWord, which takes the divisors of at most one word.
    if (dividend.IsNegative() || divisor.IsNegative() || divisor.FDataLength < 2)
        throw EHxError(seInvalidInputArgs);
    TLimbs q, r;
    DivModMagnitudes(dividend.Magnitude(), divisor.Magnitude(), q, r);
    quotient = CreateFromMagnitude(std::move(q), false);
    remainder = CreateFromMagnitude(std::move(r), false);
}

// The quotient is truncated toward zero: -7 by 2 gives -3. Modulo returns 1 for the same pair, so
// the two results do not recombine to a negative dividend.
TBigInteger TBigInteger::Divide(const TBigInteger& value) const {
    const TLimbs b = NonZeroMagnitude(value);
    TLimbs q, r;
    DivModMagnitudes(Magnitude(), b, q, r);
    return CreateFromMagnitude(std::move(q), IsNegative() != value.IsNegative());
}

// The result lies in 0 .. |b| - 1 whatever the signs; the divisor's sign has no effect.
TBigInteger TBigInteger::Modulo(const TBigInteger& value) const {
    const TLimbs b = NonZeroMagnitude(value);
    TLimbs q, r;
    DivModMagnitudes(Magnitude(), b, q, r);
    // DivRem fills all limbs of r, leading zeros included, so the used length is found first. A
    // zero remainder must skip the branch below, which would return |b| itself.
    const size_t rn = Normalized(r.data(), r.size());
    if (IsNegative() && rn != 0) {
        // |b| - r, the residue of a negative value.
        TLimbs d(b.size());
        // For -7 mod 3 the remainder 1 becomes 3 - 1 = 2. The borrow runs on through the limbs of
        // b above r and dies out there, since r < |b|.
        const TLimb borrow = SubN(d.data(), b.data(), r.data(), rn);
        Sub1(d.data() + rn, b.data() + rn, b.size() - rn, borrow);
        return CreateFromMagnitude(std::move(d), false);
    }
    return CreateFromMagnitude(std::move(r), false);
}

TBigInteger TBigInteger::ModuloInt64(int64_t value) const {
    return Modulo(CreateFromInt64(value));
}

TBigInteger TBigInteger::ModInverse(const TBigInteger& modulus) const {
    if (FDataLength == 1 && !IsNegative() && Data(0) == 1)
        return CreateFromInt64(1);
    // Reducing first also serves a Self longer than the modulus or negative.
    const TBigInteger m = modulus.Abs();
    TBigInteger r0 = m;
    // A zero modulus raises EDivByZero here.
    TBigInteger r1 = Modulo(m);
    TBigInteger t0 = CreateFromInt64(0);
    TBigInteger t1 = CreateFromInt64(1);
    TBigInteger q, rem;
    // Extended Euclid, keeping t0 * Self = r0 and t1 * Self = r1 modulo m. For 3 modulo 7, r0 runs
    // 7, 3, 1 and t0 runs 0, 1, -2; -2 reduces to 5, and 3 * 5 = 15 = 1 modulo 7.
    while (!r1.IsZeroOrNegative()) {
        TLimbs ql, rl;
        DivModMagnitudes(r0.Magnitude(), r1.Magnitude(), ql, rl);
        q = CreateFromMagnitude(std::move(ql), false);
        rem = CreateFromMagnitude(std::move(rl), false);
        // Needs the old t0 and t1, so it comes before the moves; each move then refills a variable
        // whose value has already been passed on.
        TBigInteger t2 = t0.Subtract(q.Multiply(t1));
        r0 = std::move(r1);
        r1 = std::move(rem);
        t0 = std::move(t1);
        t1 = std::move(t2);
    }
    // r0 is now the greatest common divisor, and an inverse exists only when it is 1.
    if (r0.DataLength() != 1 || r0.Data(0) != 1)
        throw EHxError(seValueHasNoInverse);
    // t0 may be negative; Modulo brings it into 0 .. m - 1.
    return t0.Modulo(m);
}

// ---- bitwise

TBigInteger::TLimbs TBigInteger::CombinePatterns(const TBigInteger& a, const TBigInteger& b, TBitOp op) {
    TLimbs x = a.UsedPattern();
    TLimbs y = b.UsedPattern();
    // Swapping is harmless because all three operations are commutative.
    if (x.size() < y.size())
        x.swap(y);
    // The shorter pattern is extended with zeros.
    y.resize(x.size(), 0);
    for (size_t i = 0; i < x.size(); ++i) {
        switch (op) {
        case boOr:
            x[i] |= y[i];
            break;
        case boAnd:
            x[i] &= y[i];
            break;
        case boXor:
            x[i] ^= y[i];
            break;
        }
    }
    return x;
}

TBigInteger TBigInteger::Or(const TBigInteger& value) const {
    // The combined words are read as a magnitude, so the result is non-negative even for negative
    // operands. And and Xor do the same.
    return CreateFromMagnitude(CombinePatterns(*this, value, boOr), false);
}

TBigInteger TBigInteger::And(const TBigInteger& value) const {
    return CreateFromMagnitude(CombinePatterns(*this, value, boAnd), false);
}

TBigInteger TBigInteger::Xor(const TBigInteger& value) const {
    return CreateFromMagnitude(CombinePatterns(*this, value, boXor), false);
}

void TBigInteger::XorInPlace(const TBigInteger& value) {
    // The result is complete before this object changes, so value may be this object and an
    // exception while building it leaves the old value intact.
    TBigInteger r = CreateFromMagnitude(CombinePatterns(*this, value, boXor), false);
    DropCache();
    FLimbs.swap(r.FLimbs);
    // The word count must follow the limbs it describes.
    FDataLength = r.FDataLength;
}

} // namespace tessaly
