#pragma once
// The primes of the published Diffie-Hellman MODP groups as big integers, built once
// at start-up from the hexadecimal texts of runtime/HxAlgorithms and only read
// afterwards: RFC 2409 group 2 (1024 bits) and RFC 3526 groups 5, 14, 15, 16, 17 and
// 18. The generator of every group is 2. Any thread may compute with a shared prime
// (its reduction data are built once, under its lock); none changes it.

#include <cstdint>

#include "crypto/QvBigInteger.h"

namespace tessaly {

// Each raises EUnitNotStarted before the unit ModpGroupPrimes has started and after
// it stopped.
const TBigInteger& DHPrime1024();
const TBigInteger& DHPrime1536();
const TBigInteger& DHPrime2048();
const TBigInteger& DHPrime3072();
const TBigInteger& DHPrime4096();
const TBigInteger& DHPrime6144();
const TBigInteger& DHPrime8192();

// The prime of the given size; nullptr for a size no group has.
const TBigInteger* DHPrimeByBits(int32_t bits);

// Builds the seven primes (the unit's start-up); ModpGroupPrimesFinalize frees them.
void InitDHPrimes();
void ModpGroupPrimesFinalize();

} // namespace tessaly
