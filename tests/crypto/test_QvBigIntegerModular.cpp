// TBigInteger number theory: modular powers and products against Python's pow()
// (tests/vectors/bigint/modular.vec, written by make_modular_vectors.py), the
// reduction cache of a modulus, gcd, random values, probable primes checked by
// `openssl prime`, and the Diffie-Hellman group primes.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BigIntTestUtil.h"
#include "crypto/ModpGroupPrimes.h"
#include "crypto/QvBigInteger.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvRNG.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using testutil::BigHex;
using testutil::IsCanonical;
using testutil::SignedHex;
using testutil::TVectorBlock;

// Short form for the small constants below. The value comes from a signed 64-bit number, so I(-40)
// gives a negative big integer.
TBigInteger I(int64_t v) {
    return TBigInteger::CreateFromInt64(v);
}

// Runs f and requires an EHxError whose code and text both match. An exception of another type is
// not caught here and escapes to the calling test. The checks are EXPECT ones, so the caller goes
// on after a mismatch.
void ExpectHxError(const std::function<void()>& f, THxErrorCode code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        EXPECT_EQ(e.Message(), message);
    }
}

const char* const SInvalidArgs = "Invalid input arguments";
const char* const SInternal = "Internal Error";

// A source that repeats one byte, so the values drawn from it are known.
class TFixedRandom : public IHxRandom {
public:
    explicit TFixedRandom(uint8_t byte) : FByte(byte) {}
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        // The guard matters because a negative count cast to size_t would become a huge length for
        // memset.
        if (count > 0)
            std::memset(buffer, FByte, static_cast<size_t>(count));
    }

private:
    uint8_t FByte;
};

// `openssl prime`'s verdict on a value, as an independent primality test.
bool OpenSslSaysPrime(const TBigInteger& v) {
    // The value goes to the command in hex, and 2>&1 folds the error stream into the pipe, so a
    // complaint from the shell or the tool ends up in `out` as well.
    const std::string cmd = "openssl prime -hex " + v.ToStringRadix(16) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        throw Exception("popen failed");
    std::string out;
    char buf[512];
    while (::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    ::pclose(p);
    // Both verdicts contain "is ", so output without it holds no verdict. It is reported with its
    // full text instead of passing quietly as "composite".
    EXPECT_NE(out.find("is "), std::string::npos) << out;
    // "is prime" does not occur inside "is not prime", so the two searches are independent. Output
    // with neither phrase yields false.
    return out.find("is not prime") == std::string::npos && out.find("is prime") != std::string::npos;
}

// ---- the vector table

const std::vector<TVectorBlock>& Vectors() {
    // The table is read once, on the first call, and then shared by the tests that walk it;
    // callers hold a reference to this one vector.
    static const std::vector<TVectorBlock> blocks =
        testutil::ReadVectorFile(testutil::VectorFile("bigint", "modular.vec"));
    return blocks;
}

TBigInteger Field(const TVectorBlock& v) {
    // The exponent list has to be built before use, since the reducing Poly operations refuse a
    // field polynomial without one.
    TBigInteger f = BigHex(v.at("F"));
    f.BuildPolyExponents();
    return f;
}

using TOp = std::function<TBigInteger(const TVectorBlock&)>;

// Maps the Op text of a block to the call that computes its result. RunVectors picks entries by
// prefix, so the shared start of the names matters: "poly" selects polymul, polysqr, polymod,
// polyinv and polydiv together.
const std::map<std::string, TOp>& Ops() {
    static const std::map<std::string, TOp> ops = {
        {"modpow",
         [](const TVectorBlock& v) {
             // No preparation here, unlike modmul and barrett below: ModPow prepares the modulus
             // itself.
             return BigHex(v.at("A")).ModPow(BigHex(v.at("B")), BigHex(v.at("M")));
         }},
        {"modmul",
         [](const TVectorBlock& v) {
             const TBigInteger m = BigHex(v.at("M"));
             // ModMul does not build the reduction data on demand; without this call it would
             // throw the invalid arguments error. The call works on a const modulus.
             m.PrepareBarrett();
             return BigHex(v.at("A")).ModMul(BigHex(v.at("B")), m);
         }},
        {"barrett",
         [](const TVectorBlock& v) {
             const TBigInteger m = BigHex(v.at("M"));
             m.PrepareBarrett();
             return BigHex(v.at("A")).BarrettReduce(m);
         }},
        {"gcd", [](const TVectorBlock& v) { return BigHex(v.at("A")).Gcd(BigHex(v.at("B"))); }},
        {"polymul",
         [](const TVectorBlock& v) {
             return BigHex(v.at("A")).PolyMultiplyMod(BigHex(v.at("B")), Field(v));
         }},
        {"polysqr", [](const TVectorBlock& v) { return BigHex(v.at("A")).PolySquareMod(Field(v)); }},
        {"polymod", [](const TVectorBlock& v) { return BigHex(v.at("A")).PolyMod(Field(v)); }},
        {"polyinv", [](const TVectorBlock& v) { return BigHex(v.at("A")).PolyInverseMod(Field(v)); }},
        {"polydiv",
         [](const TVectorBlock& v) { return BigHex(v.at("A")).PolyDivideMod(BigHex(v.at("B")), Field(v)); }},
    };
    return ops;
}

// Runs every block whose operation starts with `prefix`; returns how many ran.
size_t RunVectors(const std::string& prefix) {
    size_t count = 0;
    for (const TVectorBlock& v : Vectors()) {
        const std::string& op = v.at("Op");
        // Blocks with no entry in Ops() are passed over, because the same file also holds the
        // "modp" blocks that only the Diffie-Hellman test reads. The prefix "modpow" does not
        // match "modp", as the shorter name compares unequal.
        if (op.compare(0, prefix.size(), prefix) != 0 || Ops().count(op) == 0)
            continue;
        // Counted before the operation runs, so failing blocks and blocks that expect an exception
        // count too. Callers compare the total with a minimum, because a prefix that matched
        // nothing would otherwise pass without a single check.
        ++count;
        SCOPED_TRACE(op + " A=" + v.at("A").substr(0, 40));
        const auto err = v.find("Err");
        try {
            const TBigInteger r = Ops().at(op)(v);
            if (err != v.end()) {
                ADD_FAILURE() << "no exception, expected " << err->second;
                continue;
            }
            EXPECT_EQ(SignedHex(r), v.at("R"));
            EXPECT_TRUE(IsCanonical(r));
            // Len is optional. Where it is given, the result must also occupy exactly that number
            // of words.
            if (v.count("Len") != 0) {
                EXPECT_EQ(r.DataLength(), std::stoi(v.at("Len")));
            }
        } catch (const Exception& e) {
            // One handler serves both outcomes: without an Err field the exception is a failure,
            // with one its text must equal the field. The exception's class is not compared, and
            // the loop goes on to the next block either way.
            if (err == v.end())
                ADD_FAILURE() << "unexpected " << e.ClassName() << ": " << e.Message();
            else
                EXPECT_EQ(e.Message(), err->second);
        }
    }
    return count;
}

TEST(QvBigIntegerModular, PowersAndProductsAgreeWithPython) {
    EXPECT_GT(RunVectors("modpow"), 150u);
    EXPECT_GT(RunVectors("modmul"), 100u);
    EXPECT_GT(RunVectors("barrett"), 100u);
    EXPECT_GT(RunVectors("gcd"), 80u);
}

// Both product paths on the same table: the processor's carry-less multiply when the
// feature record has it, then the portable 3-bit windows.
TEST(QvBigIntegerModular, BinaryFieldAgreesWithTheOracleOnEveryPath) {
    EXPECT_GT(RunVectors("poly"), 400u);
    // SetCpuFeatures hands back the record it replaces. A default record announces no carry-less
    // multiply, so the second run takes the portable path.
    const TCpuFeatures saved = SetCpuFeatures(TCpuFeatures());
    EXPECT_GT(RunVectors("poly"), 400u);
    // The record outlives this test, so it has to be put back or later tests would run with the
    // features switched off.
    SetCpuFeatures(saved);
}

TEST(QvBigIntegerModular, ModPowEdgeCases) {
    // 4^13 is 67108864 = 497 * 135027 + 445. The next line expects the same residue for -497, so
    // the sign of the modulus plays no part.
    EXPECT_EQ(I(4).ModPow(I(13), I(497)).ToInt64(), 445);
    EXPECT_EQ(I(4).ModPow(I(13), I(-497)).ToInt64(), 445);
    // The only residue modulo 1 is 0, for exponent 0 too.
    EXPECT_EQ(I(5).ModPow(I(0), I(1)).ToInt64(), 0);
    EXPECT_EQ(I(5).ModPow(I(0), I(9)).ToInt64(), 1);
    EXPECT_EQ(I(0).ModPow(I(3), I(9)).ToInt64(), 0);
    // A negative base is refused with the same code and text as the negative exponent below,
    // although the message speaks only of the exponent.
    ExpectHxError([] { I(-4).ModPow(I(13), I(497)); }, seNotPositiveExponents,
                  "Only positive exponent is allowed");
    ExpectHxError([] { I(4).ModPow(I(-1), I(497)); }, seNotPositiveExponents,
                  "Only positive exponent is allowed");
    try {
        I(4).ModPow(I(2), I(0));
        ADD_FAILURE() << "no exception";
    } catch (const EDivByZero& e) {
        EXPECT_EQ(e.Message(), "Division by zero");
    }
    // The modulus keeps its data for the next call; the operands stay as they were.
    const TBigInteger m = I(497);
    const TBigInteger e = I(13);
    I(4).ModPow(e, m);
    // The modulus is const, yet ModPow has left its reduction data in it. That cache is not part
    // of the value, which still reads 497.
    EXPECT_TRUE(m.Prepared());
    EXPECT_EQ(m.ToInt64(), 497);
    EXPECT_EQ(e.ToInt64(), 13);
}

TEST(QvBigIntegerModular, ReductionDataBelongToTheModulusWords) {
    TBigInteger m = I(7);
    // An unprepared modulus is refused by both operations, even for numbers this small. The two
    // PrepareBarrett calls that follow show that repeating the preparation does no harm.
    ExpectHxError([&] { I(5).ModMul(I(6), m); }, seInvalidInputArgs, SInvalidArgs);
    ExpectHxError([&] { I(40).BarrettReduce(m); }, seInvalidInputArgs, SInvalidArgs);
    m.PrepareBarrett();
    m.PrepareBarrett();
    // 5 * 6 = 30 = 4 * 7 + 2, and 40 = 5 * 7 + 5. For -40 the result is the non-negative residue,
    // -40 + 6 * 7 = 2.
    EXPECT_EQ(I(5).ModMul(I(6), m).ToInt64(), 2);
    EXPECT_EQ(I(40).BarrettReduce(m).ToInt64(), 5);
    EXPECT_EQ(I(-40).BarrettReduce(m).ToInt64(), 2);
    // A copy starts without; a move takes them along.
    const TBigInteger copy = m;
    EXPECT_FALSE(copy.Prepared());
    TBigInteger moved = std::move(m);
    EXPECT_TRUE(moved.Prepared());
    // Any change of the words drops them, so no stale constant reduces the new value.
    moved.SetBit(4);
    EXPECT_FALSE(moved.Prepared());
    moved.PrepareBarrett();
    // Setting bit 4 turned 7 into 7 + 16 = 23, and 40 - 23 = 17. Reducing by the old modulus would
    // have given 5.
    EXPECT_EQ(I(40).BarrettReduce(moved).ToInt64(), 17);
    moved = I(11);
    EXPECT_FALSE(moved.Prepared());
    moved.PrepareBarrett();
    moved.ClearBarrett();
    // Clearing twice is allowed. Afterwards ModMul refuses the modulus again and does not rebuild
    // the data itself.
    moved.ClearBarrett();
    EXPECT_FALSE(moved.Prepared());
    ExpectHxError([&] { I(5).ModMul(I(6), moved); }, seInvalidInputArgs, SInvalidArgs);
    try {
        I(0).PrepareBarrett();
        ADD_FAILURE() << "no exception";
    } catch (const EDivByZero&) {
    }
}

TEST(QvBigIntegerModular, Gcd) {
    // The result is never negative here, whatever the signs of the operands. A zero operand yields
    // the magnitude of the other one, and two zeros yield 0.
    EXPECT_EQ(I(-12).Gcd(I(18)).ToInt64(), 6);
    EXPECT_EQ(I(0).Gcd(I(0)).ToInt64(), 0);
    EXPECT_EQ(I(5).Gcd(I(0)).ToInt64(), 5);
    EXPECT_EQ(I(0).Gcd(I(-5)).ToInt64(), 5);
    EXPECT_TRUE(I(7).IsOdd());
    EXPECT_FALSE(I(-8).IsOdd());
    EXPECT_FALSE(TBigInteger().IsOdd());
}

TEST(QvBigIntegerModular, RandomBitsHaveTheirTopBitsSet) {
    const std::shared_ptr<IHxRandom> random = BigIntegerRandom();
    for (int round = 0; round < 20; ++round) {
        TBigInteger v;
        v.GenerateRandomBits(64, random);
        EXPECT_EQ(v.DataLength(), 2);
        // 64 bits fill two whole words, and then the two highest bits are both forced. For 70
        // bits, which use only 6 bits of the third word, just bit 69 is asserted.
        EXPECT_TRUE(v.TestBit(63) && v.TestBit(62));
        EXPECT_EQ(v.BitCount(), 64);
        v.GenerateRandomBits(70, random);
        EXPECT_EQ(v.DataLength(), 3);
        EXPECT_TRUE(v.TestBit(69));
        EXPECT_EQ(v.BitCount(), 70);
        EXPECT_TRUE(IsCanonical(v));
        v.GenerateRandomBits(1, random);
        // With a single bit the forced top bit is the whole value, so the random input has no
        // influence.
        EXPECT_EQ(v.ToInt64(), 1);
    }
    // Zero bytes in: only the forced bits are set.
    const auto zeros = std::make_shared<TFixedRandom>(0);
    TBigInteger v = I(1000003);
    // Prepared on purpose: generating new bits replaces the words, so the reduction data of
    // 1000003 must be gone afterwards.
    v.PrepareBarrett();
    v.GenerateRandomBits(70, zeros);
    EXPECT_FALSE(v.Prepared());
    // This is 2^69, the top bit of a 70-bit value and nothing else. With 0xFF bytes the result is
    // 2^70 - 1, which shows that the bits above the requested size are masked off.
    EXPECT_EQ(SignedHex(v), "200000000000000000");
    const auto ones = std::make_shared<TFixedRandom>(0xFF);
    v.GenerateRandomBits(70, ones);
    EXPECT_EQ(SignedHex(v), "3fffffffffffffffff");
    ExpectHxError([&] { v.GenerateRandomBits(0, zeros); }, seInvalidInputArgs, SInvalidArgs);
    ExpectHxError([&] { v.GenerateRandomBits(-5, zeros); }, seInvalidInputArgs, SInvalidArgs);
    try {
        // A missing source is reported as an internal error, not as the invalid argument error
        // that a bad bit count gives.
        v.GenerateRandomBits(8, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), SInternal);
    }
}

// Every value below 5000 against a sieve: the trial divisions, and the Rabin-Miller
// rounds on the small primes whose base range is only a few values wide.
TEST(QvBigIntegerModular, ProbablePrimesBelowFiveThousandMatchASieve) {
    constexpr int Limit = 5000;
    std::vector<bool> composite(Limit, false);
    // 0 and 1 are not composite, but they are marked so because the flag is read below as "not
    // prime".
    composite[0] = composite[1] = true;
    // Crossing out starts at i * i, since smaller multiples have a smaller factor. The outer loop
    // ends at 70, because 71 * 71 = 5041 is past the limit.
    for (int i = 2; i * i < Limit; ++i)
        for (int j = i * i; j < Limit; j += i)
            composite[j] = true;
    for (int n = 0; n < Limit; ++n)
        ASSERT_EQ(I(n).IsProbablePrime(8), !composite[n]) << n;
    EXPECT_TRUE(I(-7).IsProbablePrime(8));
    // The sign is ignored: -7 passes as 7 does, and 2001 = 3 * 23 * 29 fails.
    EXPECT_FALSE(I(-2001).IsProbablePrime(8));
    for (const int n : {5, 7, 11, 13})
        EXPECT_TRUE(I(n).RabinMillerTest(50)) << n;
}

TEST(QvBigIntegerModular, LargePrimesAndComposites) {
    const TBigInteger one = I(1);
    const TBigInteger m127 = one.ShiftLeft(127).Subtract(one);
    const TBigInteger m521 = one.ShiftLeft(521).Subtract(one);
    EXPECT_TRUE(m127.IsProbablePrime(20));
    EXPECT_TRUE(m521.IsProbablePrime(20));
    // 2^128 + 1 has no factor below 2000; a Carmichael number and strong pseudoprimes
    // to base 2 fail the random bases.
    EXPECT_FALSE(one.ShiftLeft(128).Add(one).IsProbablePrime(20));
    // Both factors are large primes, so no small divisor gives the product away and the random
    // bases have to reject it.
    EXPECT_FALSE(m127.Multiply(m521).IsProbablePrime(20));
    // The rounds are called directly, because trial division would already stop numbers such as
    // 561 = 3 * 11 * 17 or 2047 = 23 * 89. The last value exceeds a signed 32-bit int, hence
    // int64_t.
    for (const int64_t n : {561LL, 41041LL, 2047LL, 3277LL, 4033LL, 3215031751LL})
        EXPECT_FALSE(I(n).RabinMillerTest(40)) << n;
}

TEST(QvBigIntegerModular, GeneratedPrimesSatisfyOpenSsl) {
    const std::shared_ptr<IHxRandom> random = BigIntegerRandom();
    // The sizes cover a top word that is full (256), one bit short of full (255) and holding a
    // single bit (97 = 3 * 32 + 1).
    for (const int32_t bits : {256, 255, 97}) {
        const TBigInteger p = TBigInteger::GeneratePseudoPrime(bits, 30, random);
        EXPECT_TRUE(p.IsOdd());
        EXPECT_EQ(p.BitCount(), bits);
        // The second-highest bit is checked only for sizes that are a multiple of 32.
        if (bits % 32 == 0) {
            EXPECT_TRUE(p.TestBit(static_cast<uint32_t>(bits - 2)));
        }
        EXPECT_TRUE(OpenSslSaysPrime(p)) << p.ToStringRadix(16);
    }
    // The only odd number of two bits is 3, so the answer is fixed whatever the source delivers.
    EXPECT_EQ(TBigInteger::GeneratePseudoPrime(2, 5, random).ToInt64(), 3);
    EXPECT_FALSE(OpenSslSaysPrime(I(2001)));
    ExpectHxError([&] { TBigInteger::GeneratePseudoPrime(1, 5, random); }, seInvalidInputArgs, SInvalidArgs);
    // A source stuck on one value never offers a prime (2^69 + 1 is a multiple of 3):
    // the search gives up instead of looping for ever.
    ExpectHxError([] { TBigInteger::GeneratePseudoPrime(70, 5, std::make_shared<TFixedRandom>(0)); },
                  seInternalError, SInternal);
}

TEST(QvBigIntegerModular, DiffieHellmanGroupPrimes) {
    // Must stay in the order of the "modp" blocks in the table, since the loop pairs them by
    // position through `checked`.
    const TBigInteger* const primes[] = {&DHPrime1024(), &DHPrime1536(), &DHPrime2048(), &DHPrime3072(),
                                         &DHPrime4096(), &DHPrime6144(), &DHPrime8192()};
    const TBigInteger ones64 = I(1).ShiftLeft(64).SubtractInt64(1);
    size_t checked = 0;
    for (const TVectorBlock& v : Vectors()) {
        if (v.at("Op") != "modp")
            continue;
        const int32_t bits = std::stoi(v.at("Bits"));
        const TBigInteger* p = DHPrimeByBits(bits);
        ASSERT_NE(p, nullptr) << bits;
        // Compares addresses, not values: the lookup by size must return the very object that the
        // named accessor returns.
        EXPECT_EQ(p, primes[checked]);
        EXPECT_EQ(SignedHex(*p), v.at("R")) << bits;
        EXPECT_EQ(p->BitCount(), bits);
        // These primes have their lowest 64 and highest 64 bits all set. The mask tests the low
        // end, and shifting right by bits - 64 leaves the high end for the next check.
        EXPECT_TRUE(p->And(ones64).IsEqual(ones64));
        EXPECT_TRUE(p->ShiftRight(bits - 64).IsEqual(ones64));
        ++checked;
    }
    EXPECT_EQ(checked, 7u);
    EXPECT_EQ(DHPrimeByBits(768), nullptr);
    EXPECT_TRUE(OpenSslSaysPrime(DHPrime1024()));
    EXPECT_TRUE(OpenSslSaysPrime(DHPrime2048()));
    // The shared prime serves as a modulus as it is: g^(p-1) = 1 (Fermat).
    const TBigInteger& p = DHPrime2048();
    EXPECT_EQ(I(2).ModPow(p.SubtractInt64(1), p).ToInt64(), 1);
}

} // namespace
} // namespace tessaly
