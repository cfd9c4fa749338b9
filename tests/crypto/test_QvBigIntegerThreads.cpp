// Threads sharing one modulus and one field polynomial: the first uses build the
// cached data once, later ones reduce in parallel with scratch of their own. Run
// under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "crypto/QvBigInteger.h"

namespace tessaly {
namespace {

constexpr int Threads = 8;
constexpr int Rounds = 12;

TBigInteger RandomValue(std::mt19937_64& rng, int bits) {
    TBytes bytes(static_cast<size_t>(bits / 8));
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    bytes[0] |= 0x80;
    return TBigInteger::CreateFromBytes(bytes);
}

struct TCase {
    TBigInteger A, B, E;
    TBigInteger Pow, Mul, PolyMul, PolyInv;
};

// The expected results come from private copies of the modulus and the polynomial,
// so the shared objects are first touched by the racing threads.
void RunShared(const TBigInteger& modulus, const TBigInteger& field) {
    std::mt19937_64 rng(8);
    const TBigInteger modulusCopy = modulus;
    const TBigInteger fieldCopy = field;
    modulusCopy.PrepareBarrett();
    fieldCopy.BuildPolyExponents();
    std::vector<TCase> cases;
    for (int i = 0; i < Threads * 2; ++i) {
        TCase c{RandomValue(rng, 520).Modulo(modulus),
                RandomValue(rng, 512).Modulo(modulus),
                RandomValue(rng, 256),
                {},
                {},
                {},
                {}};
        c.Pow = c.A.ModPow(c.E, modulusCopy);
        c.Mul = c.A.ModMul(c.B, modulusCopy);
        c.PolyMul = c.A.PolyMultiplyMod(c.B, fieldCopy);
        c.PolyInv = c.A.PolyInverseMod(fieldCopy);
        cases.push_back(std::move(c));
    }
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int r = 0; r < Rounds; ++r) {
                const TCase& c = cases[static_cast<size_t>((t + r) % Threads * 2 + r % 2)];
                modulus.PrepareBarrett();
                field.BuildPolyExponents();
                if (!c.A.ModPow(c.E, modulus).IsEqual(c.Pow) || !c.A.ModMul(c.B, modulus).IsEqual(c.Mul) ||
                    !c.A.PolyMultiplyMod(c.B, field).IsEqual(c.PolyMul) ||
                    !c.A.PolyInverseMod(field).IsEqual(c.PolyInv))
                    failures.fetch_add(1);
            }
        });
    }
    go.store(true);
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(QvBigIntegerThreads, EightThreadsShareOneModulusAndOneFieldPolynomial) {
    std::mt19937_64 rng(1);
    TBigInteger field = TBigInteger::CreateFromInt64(0);
    for (const uint32_t e : {571u, 10u, 5u, 2u, 0u})
        field.SetBit(e);
    // An odd modulus (Montgomery's path) and an even one (Barrett's).
    TBigInteger odd = RandomValue(rng, 512);
    odd.SetBit(0);
    RunShared(odd, field);
    TBigInteger even = RandomValue(rng, 512).ShiftLeft(3);
    TBigInteger field2 = TBigInteger::CreateFromInt64(0);
    for (const uint32_t e : {409u, 87u, 0u})
        field2.SetBit(e);
    RunShared(even, field2);
}

} // namespace
} // namespace tessaly
