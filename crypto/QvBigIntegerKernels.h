#pragma once
// The arithmetic kernels under TBigInteger: magnitudes as arrays of 64-bit limbs,
// least significant first, with 128-bit products. A big integer keeps its 32-bit
// words padded to an even count, so the same storage is read here two words per
// limb. Every routine works on caller-supplied arrays; the few that need scratch
// take it from TLimbs, whose memory is wiped before it goes back, because the
// operands may be private keys.
//
// Conventions: `n` counts limbs; a result array never overlaps an input unless the
// routine says so; lengths given as "an >= bn" are preconditions the callers keep.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "crypto/QvBitUtils.h"

namespace tessaly {

// An allocator that wipes every block before releasing it, so neither a freed
// value nor the old block left behind by growth keeps its words in the heap.
template <class T> struct TWipingAllocator {
    using value_type = T;
    TWipingAllocator() noexcept = default;
    template <class U> TWipingAllocator(const TWipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept {
        SecureZero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const TWipingAllocator<U>&) const noexcept { return true; }
};

namespace BigLimbs {

using TLimb = uint64_t;
using TLimbs = std::vector<TLimb, TWipingAllocator<TLimb>>;

// Below this many limbs in the shorter operand, schoolbook products beat Karatsuba
// (measured with bench_bigint --threshold on x86-64; see bench/).
constexpr size_t KaratsubaThreshold = 40;
constexpr size_t KaratsubaSqrThreshold = 64;

// Length without high zero limbs (0 for all zero).
size_t Normalized(const TLimb* a, size_t n);
// -1, 0 or 1 comparing two n-limb numbers.
int Compare(const TLimb* a, const TLimb* b, size_t n);

// r = a + b over n limbs; returns the carry out. r may be a or b.
TLimb AddN(TLimb* r, const TLimb* a, const TLimb* b, size_t n);
// r = a + b for a single limb b; returns the carry out. r may be a.
TLimb Add1(TLimb* r, const TLimb* a, size_t n, TLimb b);
// r = a - b over n limbs; returns the borrow out. r may be a or b.
TLimb SubN(TLimb* r, const TLimb* a, const TLimb* b, size_t n);
// r = a - b for a single limb b; returns the borrow out. r may be a.
TLimb Sub1(TLimb* r, const TLimb* a, size_t n, TLimb b);
// r = a * b (single limb); returns the high limb. r may be a.
TLimb Mul1(TLimb* r, const TLimb* a, size_t n, TLimb b);
// r += a * b; returns the limb carried out of r[n - 1].
TLimb AddMul1(TLimb* r, const TLimb* a, size_t n, TLimb b);
// r -= a * b; returns the limb borrowed beyond r[n - 1].
TLimb SubMul1(TLimb* r, const TLimb* a, size_t n, TLimb b);
// r = a << count, 0 < count < 64; returns the bits shifted out. r may be a.
TLimb LShift(TLimb* r, const TLimb* a, size_t n, unsigned count);
// r = a >> count, 0 < count < 64; returns the bits shifted out (at the top of the limb). r may be a.
TLimb RShift(TLimb* r, const TLimb* a, size_t n, unsigned count);

// r[0 .. an + bn) = a * b, schoolbook; an >= bn >= 1.
void MulBasecase(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn);
// r[0 .. 2n) = a * a, schoolbook with each cross product formed once; n >= 1.
void SqrBasecase(TLimb* r, const TLimb* a, size_t n);
// r[0 .. an + bn) = a * b; an >= bn >= 1. Karatsuba once the shorter operand
// reaches `threshold` limbs (the tests lower it to reach deep recursion on small data).
void Mul(TLimb* r, const TLimb* a, size_t an, const TLimb* b, size_t bn,
         size_t threshold = KaratsubaThreshold);
// r[0 .. 2n) = a * a.
void Sqr(TLimb* r, const TLimb* a, size_t n, size_t threshold = KaratsubaSqrThreshold);

// q[0 .. n) = a / d and the remainder returned; d != 0. q may be a.
TLimb DivRem1(TLimb* q, const TLimb* a, size_t n, TLimb d);
// Long division (Knuth's algorithm D on 64-bit digits): q[0 .. an - dn] = a / d and
// r[0 .. dn) = a mod d; an >= dn >= 2 and d[dn - 1] != 0. One scratch block per
// call; nothing is allocated per quotient digit.
void DivRem(TLimb* q, TLimb* r, const TLimb* a, size_t an, const TLimb* d, size_t dn);

// Montgomery's product on MULX, ADCX and ADOX, for moduli of 16 and 32 limbs (1,024 and
// 2,048 bits: the RSA-2048 halves and whole): r = a b / R mod m (R = B^n) for a, b < m,
// n0 = -1/m mod B; r may be a or b. Each row adds one limb times a whole operand with
// two carry chains side by side, the low halves of the products on one and the high
// halves on the other; a square (a and b the same array) forms each cross product once. Same shape and no
// branch on the data, like the portable kernels. MontMulAdxSupported says whether this build has the kernel
// for n limbs; the caller checks that the processor has the instructions (cfADX).
bool MontMulAdxSupported(size_t n);
void MontMulAdx(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb n0, size_t n);

} // namespace BigLimbs
} // namespace tessaly
