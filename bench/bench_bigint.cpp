// Big-integer benchmark rows: products, squares, divisions and text conversion at
// key sizes, in nanoseconds per operation. bench/bigint_vs_python.py runs it beside
// Python's int and prints the ratios.
//
//   bench_bigint              the rows, one "name ns" line each
//   bench_bigint --threshold  schoolbook against one Karatsuba level, per size, to
//                             place BigLimbs::KaratsubaThreshold
//   bench_bigint --modpow     modular powers: the RSA-2048 private operation by the
//                             Chinese remainder theorem (two 1,024-bit powers and the
//                             recombination), the public one (e = 65537) and
//                             Diffie-Hellman on the 2,048-bit group prime;
//                             bench/modpow_vs_openssl.py and bench/speed_table.py set
//                             them beside `openssl speed`

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>

#include "bench/BenchUtil.h"
#include "crypto/CryptoUnits.h"
#include "crypto/ModpGroupPrimes.h"
#include "crypto/QvBigInteger.h"
#include "crypto/QvBigIntegerKernels.h"
#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;
using bench::TimeIt;

namespace {

volatile uint64_t Sink;

TBigInteger RandomBits(std::mt19937_64& rng, int bits) {
    TBytes bytes(static_cast<size_t>(bits / 8));
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    bytes[0] |= 0x80;
    return TBigInteger::CreateFromBytes(bytes);
}

void Rows() {
    std::mt19937_64 rng(1);
    const TBigInteger a2048 = RandomBits(rng, 2048);
    const TBigInteger b2048 = RandomBits(rng, 2048);
    const TBigInteger a4096 = RandomBits(rng, 4096);
    const TBigInteger a8192 = RandomBits(rng, 8192);
    const std::string text2048 = a2048.ToString();
    const auto row = [](const char* name, const std::function<void()>& op) {
        std::printf("%-22s %12.0f\n", name, TimeIt(op));
    };
    row("mul_2048x2048", [&] { Sink = a2048.Multiply(b2048).DataLength(); });
    row("sqr_2048", [&] { Sink = a2048.Multiply(a2048).DataLength(); });
    row("mul_4096x4096", [&] { Sink = a4096.Multiply(a4096.AddInt64(1)).DataLength(); });
    row("div_4096/2048", [&] { Sink = a4096.Divide(b2048).DataLength(); });
    row("mod_4096%2048", [&] { Sink = a4096.Modulo(b2048).DataLength(); });
    row("div_8192/4096", [&] { Sink = a8192.Divide(a4096).DataLength(); });
    row("tostring10_2048", [&] { Sink = a2048.ToString().size(); });
    row("parse10_2048", [&] { Sink = TBigInteger::CreateFromString(text2048, 10).DataLength(); });
    row("add_2048", [&] { Sink = a2048.Add(b2048).DataLength(); });
}

// Schoolbook against one Karatsuba split (whose halves fall back to schoolbook).
void Threshold() {
    using namespace BigLimbs;
    std::mt19937_64 rng(2);
    std::printf("%6s %12s %12s %8s %12s %12s %8s\n", "limbs", "schoolbook", "karatsuba", "ratio", "sqr",
                "sqr-kara", "ratio");
    for (size_t n = 16; n <= 96; n += 8) {
        TLimbs a(n), b(n), r(2 * n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = rng();
            b[i] = rng();
        }
        const double school = TimeIt([&] { MulBasecase(r.data(), a.data(), n, b.data(), n); });
        const double kara = TimeIt([&] { Mul(r.data(), a.data(), n, b.data(), n, n); });
        const double sqr = TimeIt([&] { SqrBasecase(r.data(), a.data(), n); });
        const double sqrKara = TimeIt([&] { Sqr(r.data(), a.data(), n, n); });
        std::printf("%6zu %12.0f %12.0f %8.2f %12.0f %12.0f %8.2f\n", n, school, kara, school / kara, sqr,
                    sqrKara, sqr / sqrKara);
    }
}

// us of this thread's processor time per call of `op`: the best of five batches.
// `openssl speed` counts processor time too, so a loaded machine slows neither side's
// figure.
double CpuTimeIt(const std::function<void()>& op) {
    const auto now = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    op();
    double best = 0;
    for (int trial = 0; trial < 5; ++trial) {
        long calls = 0;
        const double start = now();
        double end = start;
        while (calls < 3 || end - start < 100e6) {
            op();
            ++calls;
            end = now();
        }
        const double ns = (end - start) / static_cast<double>(calls);
        if (trial == 0 || ns < best)
            best = ns;
    }
    return best;
}

// An RSA-2048 key of two fresh 1,024-bit primes and e = 65537, and one private
// operation on a random ciphertext, checked against the public operation.
void ModPowRows() {
    RegisterCryptoUnits();
    StartUnits();
    const std::shared_ptr<IHxRandom> random = BigIntegerRandom();
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    const TBigInteger e = TBigInteger::CreateFromInt64(65537);
    TBigInteger p, q, d;
    for (;;) {
        p = TBigInteger::GeneratePseudoPrime(1024, 40, random);
        q = TBigInteger::GeneratePseudoPrime(1024, 40, random);
        const TBigInteger phi = p.Subtract(one).Multiply(q.Subtract(one));
        if (!p.IsEqual(q) && e.Gcd(phi).IsEqual(one)) {
            d = e.ModInverse(phi);
            break;
        }
    }
    const TBigInteger n = p.Multiply(q);
    const TBigInteger dp = d.Modulo(p.Subtract(one));
    const TBigInteger dq = d.Modulo(q.Subtract(one));
    const TBigInteger qinv = q.ModInverse(p);
    TBigInteger c;
    c.GenerateRandomBits(2040, random);
    const auto privateOp = [&] {
        const TBigInteger m1 = c.ModPow(dp, p);
        const TBigInteger m2 = c.ModPow(dq, q);
        const TBigInteger h = m1.Subtract(m2).Multiply(qinv).Modulo(p);
        return m2.Add(h.Multiply(q));
    };
    if (!privateOp().ModPow(e, n).IsEqual(c)) {
        std::fprintf(stderr, "the private operation gave a wrong result\n");
        std::exit(1);
    }
    const TBigInteger& group14 = DHPrime2048();
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    TBigInteger x256, x2048;
    x256.GenerateRandomBits(256, random);
    x2048.GenerateRandomBits(2047, random);
    const auto row = [](const char* name, const std::function<void()>& op) {
        std::printf("%-22s %12.0f\n", name, CpuTimeIt(op));
    };
    row("rsa2048_private_crt", [&] { Sink = privateOp().DataLength(); });
    row("rsa2048_public", [&] { Sink = c.ModPow(e, n).DataLength(); });
    row("modpow_1024", [&] { Sink = c.ModPow(dp, p).DataLength(); });
    row("dh14_x256", [&] { Sink = two.ModPow(x256, group14).DataLength(); });
    row("dh14_x2047", [&] { Sink = two.ModPow(x2048, group14).DataLength(); });
    StopUnits();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--threshold") == 0)
        Threshold();
    else if (argc > 1 && std::strcmp(argv[1], "--modpow") == 0)
        ModPowRows();
    else
        Rows();
    return 0;
}
