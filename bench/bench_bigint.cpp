// Big-integer benchmark rows: products, squares, divisions and text conversion at
// key sizes, in nanoseconds per operation. bench/bigint_vs_python.py runs it beside
// Python's int and prints the ratios.
//
//   bench_bigint              the rows, one "name ns" line each
//   bench_bigint --threshold  schoolbook against one Karatsuba level, per size, to
//                             place BigLimbs::KaratsubaThreshold

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "bench/BenchUtil.h"
#include "crypto/QvBigInteger.h"
#include "crypto/QvBigIntegerKernels.h"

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

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--threshold") == 0)
        Threshold();
    else
        Rows();
    return 0;
}
