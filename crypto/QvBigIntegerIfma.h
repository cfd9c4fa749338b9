#pragma once
// Montgomery products on the AVX-512 52-bit multiply-add instructions, for the moduli of
// RSA and Diffie-Hellman: 1,024, 2,048, 3,072 and 4,096 bits (16, 32, 48 and 64 limbs).
//
// Values live as D digits of 52 bits, one per 64-bit word, least significant first, in
// blocks of eight words (one vector register), at least one word past the last digit;
// the words past the last digit are zero.
// D is the fewest digits with 4m < 2^(52 D), so with R = 2^(52 D) a product of two values
// below 2m is again below 2m without any subtraction: the exponentiation runs on such
// "almost reduced" values and reduces once at the end. Each product runs the same
// instructions whatever the operands (the quotient digits come from a multiply, carries
// are resolved with mask arithmetic), as the exponentiation needs for private exponents.
//
// The caller checks that the processor has the instructions (cfAVX512IFMA).

#include <cstddef>

#include "crypto/QvBigIntegerKernels.h"

namespace tessaly {
namespace BigLimbs {

// Words per value for a modulus of n limbs (a multiple of 8), or 0 when this build has
// no 52-bit kernel for that size.
size_t IfmaWords(size_t n);
// Digits per value for n limbs (IfmaWords(n) != 0).
size_t IfmaDigits(size_t n);

// d[0 .. IfmaWords(n)) = the digits of a[0 .. n).
void IfmaToDigits(TLimb* d, const TLimb* a, size_t n);
// a[0 .. n) = the value of the digits d (normalised, below B^n).
void IfmaFromDigits(TLimb* a, const TLimb* d, size_t n);

// r = a b / 2^(52 D) modulo m, below 2m, for a, b below 2m (all in digits, normalised);
// m is the modulus in digits, k0 = -1/m mod 2^52. r may be a or b.
void IfmaMontMul(TLimb* r, const TLimb* a, const TLimb* b, const TLimb* m, TLimb k0, size_t n);

// r = table[index] for a table of `entries` values of IfmaWords(n) words, every entry
// read in full so the address pattern says nothing of the index.
void IfmaScanTable(TLimb* r, const TLimb* table, size_t entries, unsigned index, size_t n);

// Overwrites the stack below the caller's frame, as deep as the kernels above reach
// from an exponentiation (with room to spare): the products keep digits of secret
// powers in vector registers, and at the widest sizes the compiler spills those
// registers to the stack, where they would outlive the exponentiation. Called by the
// exponentiation's caller once it has returned, from the frame that called it.
void IfmaScrubStack();

} // namespace BigLimbs
} // namespace tessaly
