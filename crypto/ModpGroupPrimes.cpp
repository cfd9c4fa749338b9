/*
 * Parses the Diffie-Hellman prime texts into one shared record and hands out references into it.
 * InitDHPrimes must run before the getters, and a reference must not be used after
 * ModpGroupPrimesFinalize. The getters use fixed indexes, so they depend on the order of the text
 * table.
 */
#include "crypto/ModpGroupPrimes.h"

#include <array>
#include <memory>

#include "runtime/HxAlgorithms.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

constexpr size_t PrimeCount = std::size(DHPrimeTexts);

struct TDHPrimes {
    std::array<TBigInteger, PrimeCount> Values;
};

TUnitObject<TDHPrimes> GPrimes{"The Diffie-Hellman group primes", "ModpGroupPrimes"};

const TBigInteger& PrimeAt(size_t index) {
    return GPrimes.Get().Values[index];
}

} // namespace

const TBigInteger& DHPrime1024() {
    return PrimeAt(0);
}
const TBigInteger& DHPrime1536() {
    return PrimeAt(1);
}
const TBigInteger& DHPrime2048() {
    return PrimeAt(2);
}
const TBigInteger& DHPrime3072() {
    return PrimeAt(3);
}
const TBigInteger& DHPrime4096() {
    return PrimeAt(4);
}
const TBigInteger& DHPrime6144() {
    return PrimeAt(5);
}
const TBigInteger& DHPrime8192() {
    return PrimeAt(6);
}

const TBigInteger* DHPrimeByBits(int32_t bits) {
    for (size_t i = 0; i < PrimeCount; ++i) {
        if (DHPrimeTexts[i].Bits == bits)
            return &PrimeAt(i);
    }
    // An unknown size is answered from the table alone, without touching the record.
    return nullptr;
}

void InitDHPrimes() {
    // Filled completely before Start hands it over, so a text that fails to parse never leaves a
    // partial record in use.
    auto primes = std::make_unique<TDHPrimes>();
    for (size_t i = 0; i < PrimeCount; ++i)
        primes->Values[i] = TBigInteger::CreateFromString(DHPrimeTexts[i].Hex, 16);
    GPrimes.Start(std::move(primes));
}

void ModpGroupPrimesFinalize() {
    GPrimes.Stop();
}

} // namespace tessaly
