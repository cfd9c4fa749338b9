#pragma once
// Modular kernels under TBigInteger's modular operations, on 64-bit limbs (B = 2^64):
// the data a prepared modulus caches, Barrett reduction, Montgomery multiplication,
// fixed-window exponentiation and the binary greatest common divisor.
//
// Exponentiation handles secrets (RSA primes and exponents, Diffie-Hellman private
// values), so its kernels keep a fixed shape: for a modulus of N limbs and an exponent
// of a given bit length, every call runs the same squarings and multiplications on
// the same lengths, reads the whole window table with masks instead of indexing it by
// exponent bits, and ends each reduction with a masked subtraction. Products go
// through the schoolbook kernels, which have no branch on the data (Karatsuba
// compares halves). Gcd works on public values only and takes the fast, variable path.

#include <cstddef>
#include <cstdint>

#include "crypto/QvBigIntegerKernels.h"

namespace tessaly {
namespace BigLimbs {

// A modulus m of N limbs (top limb not zero) prepared for reduction; immutable once
// built, so any number of threads may reduce with it at once, each with scratch of
// its own.
struct TModulusData {
    size_t N = 0;
    // m, then one zero limb: N + 1 limbs, the width Barrett's remainder works in.
    TLimbs M;
    // Barrett's constant floor(B^(2N) / m): N + 2 limbs (it reaches B^(N + 1) when m
    // is a power of B).
    TLimbs Mu;
    // Montgomery's constants, for an odd m only (R = B^N): -1/m mod B, R^2, R^3 and R
    // modulo m.
    bool Odd = false;
    TLimb N0 = 0;
    TLimbs RR;
    TLimbs RRR;
    TLimbs One;
};

// Fills `data` for the modulus m[0 .. n), m[n - 1] != 0.
void PrepareModulus(TModulusData& data, const TLimb* m, size_t n);

// Scratch limbs BarrettReduceN needs for a modulus of n limbs.
size_t BarrettScratch(size_t n);
// r[0 .. N) = x mod m for x of exactly 2N limbs (high ones may be zero).
void BarrettReduceN(TLimb* r, const TLimb* x, const TModulusData& data, TLimb* scratch);

// r = a b / R mod m for a < R and b < m (both N limbs); r may be a or b. t holds 2N
// scratch limbs.
void MontMul(TLimb* r, const TLimb* a, const TLimb* b, const TModulusData& data, TLimb* t);

// r[0 .. N) = base^e mod m (m > 1). base has bn limbs, any length; e has en limbs and
// ebits significant bits (ebits >= 1). Montgomery's method for an odd m, Barrett's
// for an even one; the same fixed-window ladder for both.
void ModPowN(TLimb* r, const TLimb* base, size_t bn, const TLimb* e, size_t en, size_t ebits,
             const TModulusData& data);

// The window width the ladder takes for an exponent of `ebits` bits.
unsigned WindowBits(size_t ebits);

// gcd(a, b) into a; both are consumed. Returns the used length of a (0 for zero).
size_t BinaryGcd(TLimbs& a, TLimbs& b);

} // namespace BigLimbs
} // namespace tessaly
