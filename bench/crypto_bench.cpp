// Throughput of our hashes and ciphers on every processor path, for bench/crypto_bench.py, which
// sets the figures beside OpenSSL's and python3-cryptography's.
//
//     bench_crypto [seconds per row [algorithm path]]
//
// Prints one line per algorithm and path: "RESULT <algorithm> <path> <bytes per second>";
// with an algorithm and a path ("hardware" or "portable") only that row. Rates count the
// thread's processor time.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "crypto/CryptoUnits.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvHash.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

constexpr int32_t BufferSize = 16384;

struct TRow {
    const char* Name;
    // Processes one buffer of BufferSize bytes; made on the path in force.
    std::function<std::function<void(TBytes&)>()> Make;
};

// Processor time of this thread, so that other work sharing the core does not count
// against us: `openssl speed` counts processor time too.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Measure(const TRow& row, double seconds) {
    const auto step = row.Make();
    TBytes buffer(BufferSize);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint8_t>(i * 131);
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    const double start = CpuSeconds();
    uint64_t bytes = 0;
    // Bounded both by the time and by a count, whatever the clock does.
    for (int round = 0; round < 10000000; ++round) {
        for (int i = 0; i < 16; ++i)
            step(buffer);
        bytes += 16ull * BufferSize;
        if (Clock::now() >= limit)
            break;
    }
    return static_cast<double>(bytes) / (CpuSeconds() - start);
}

TRow HashRow(const char* name, THashAlgorithmClass cls) {
    return {name, [cls] {
                std::shared_ptr<THashAlgorithm> hash = cls.Create();
                return std::function<void(TBytes&)>(
                    [hash](TBytes& b) { hash->Update(b.data(), static_cast<int32_t>(b.size())); });
            }};
}

// One GCM message per buffer (counter, key stream, GHASH and tag), as a record layer
// seals a record; CBC runs one chain across the buffers.
TRow CipherRow(const char* name, size_t keyLength, TCipherMode mode) {
    return {name, [keyLength, mode] {
                std::shared_ptr<TCipher_Rijndael> aes = TCipher_Rijndael::Create();
                aes->SetKey(TBytes(keyLength, 0x42));
                aes->SetMode(mode);
                aes->SetIV(TBytes(mode == cmGCM ? 12 : 16, 0x24));
                return std::function<void(TBytes&)>(
                    [aes](TBytes& b) { aes->EncryptData(b.data(), static_cast<int32_t>(b.size())); });
            }};
}

// One AEAD message per buffer: the Poly1305 key, the key stream and the tag.
TRow ChachaRow(const char* name) {
    return {name, [] {
                std::shared_ptr<TCipher_Chacha20Poly1305> c = TCipher_Chacha20Poly1305::Create();
                c->SetKey(TBytes(32, 0x42));
                c->SetMode(cmGCM);
                c->SetIV(TBytes(12, 0x24));
                return std::function<void(TBytes&)>(
                    [c](TBytes& b) { c->EncryptData(b.data(), static_cast<int32_t>(b.size())); });
            }};
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string onlyName = argc > 3 ? argv[2] : "";
    const std::string onlyPath = argc > 3 ? argv[3] : "";
    RegisterCryptoUnits();
    StartUnits();
    const std::vector<TRow> rows = {
        HashRow("SHA2_256", THash_SHA2_256::ClassRef()),
        HashRow("SHA1", THash_SHA1::ClassRef()),
        CipherRow("AES128GCM", 16, cmGCM),
        CipherRow("AES256CBC", 32, cmCBC),
        ChachaRow("CHACHA20POLY1305"),
    };
    const TCpuFeatures detected = CpuFeatures();
    for (const auto& row : rows) {
        for (const bool hardware : {true, false}) {
            const char* path = hardware ? "hardware" : "portable";
            if ((hardware && detected.Empty()) ||
                (!onlyName.empty() && (onlyName != row.Name || onlyPath != path)))
                continue;
            SetCpuFeatures(hardware ? detected : TCpuFeatures());
            std::printf("RESULT %s %s %.0f\n", row.Name, path, Measure(row, seconds));
            std::fflush(stdout);
        }
    }
    StopUnits();
    return 0;
}
