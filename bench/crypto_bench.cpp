// Throughput of our hashes on every processor path, for bench/crypto_bench.py, which
// sets the figures beside OpenSSL's and python3-cryptography's.
//
//     bench_crypto [seconds per row [algorithm path]]
//
// Prints one line per algorithm and path: "RESULT <algorithm> <path> <bytes per second>";
// with an algorithm and a path ("hardware" or "portable") only that row.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/CryptoUnits.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvHash.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

constexpr int32_t BufferSize = 16384;

struct TRow {
    const char* Name;
    THashAlgorithmClass Class;
};

double Measure(const THashAlgorithmClass& cls, double seconds) {
    const auto hash = cls.Create();
    TBytes buffer(BufferSize);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(i * 131);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::duration<double>(seconds);
    uint64_t bytes = 0;
    // Bounded both by the time and by a count, whatever the clock does.
    for (int round = 0; round < 10000000; ++round) {
        for (int i = 0; i < 16; ++i)
            hash->Update(buffer.data(), BufferSize);
        bytes += 16ull * BufferSize;
        if (Clock::now() >= limit)
            break;
    }
    hash->TransformFinalBlock();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) / elapsed;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string onlyName = argc > 3 ? argv[2] : "";
    const std::string onlyPath = argc > 3 ? argv[3] : "";
    RegisterCryptoUnits();
    StartUnits();
    const std::vector<TRow> rows = {
        {"SHA2_256", THash_SHA2_256::ClassRef()},
        {"SHA1", THash_SHA1::ClassRef()},
    };
    const TCpuFeatures detected = CpuFeatures();
    for (const auto& row : rows) {
        for (const bool hardware : {true, false}) {
            const char* path = hardware ? "hardware" : "portable";
            if ((hardware && detected.Empty()) ||
                (!onlyName.empty() && (onlyName != row.Name || onlyPath != path)))
                continue;
            SetCpuFeatures(hardware ? detected : TCpuFeatures());
            std::printf("RESULT %s %s %.0f\n", row.Name, path, Measure(row.Class, seconds));
            std::fflush(stdout);
        }
    }
    StopUnits();
    return 0;
}
