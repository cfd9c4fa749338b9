// Eight threads sign with one key and check each other's signatures (also run under
// ThreadSanitizer): the key's lock serialises the operations, and the big integers'
// cached reduction data and the curve object are shared safely.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"

namespace tessaly {
namespace {

TEST(HxKeyThreads, EightThreadsSignWithOneKey) {
    auto rsa = THxKey::Create(TunnelInstance());
    rsa->Generate(aaRSA, 1024);
    auto ec = THxKey::Create(TunnelInstance());
    ec->GenerateEC(secp256r1);
    constexpr int Threads = 8;
    constexpr int Rounds = 3;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < Rounds; ++r) {
                const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(r);
                const TBytes data(text.begin(), text.end());
                const THxPaddingMode mode = (t + r) % 2 ? THxPaddingMode::pmPSS : THxPaddingMode::pmPKCS1;
                try {
                    const TBytes s1 = rsa->SignData(data, haSHA2_256, mode);
                    const TBytes s2 = ec->SignData(data, haSHA2_256, THxPaddingMode::pmPKCS1);
                    if (!rsa->VerifyData(data, s1, haSHA2_256, mode) ||
                        !ec->VerifyData(data, s2, haSHA2_256, THxPaddingMode::pmPKCS1))
                        ++failures;
                    if (rsa->Decrypt(rsa->Encrypt(data, THxPaddingMode::pmOAEP), THxPaddingMode::pmOAEP) !=
                        data)
                        ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// The blinding pair is taken and squared under the key's lock: threads signing at once
// across several renewals of its factor all get the one right PKCS#1 v1.5 signature.
TEST(HxKeyThreads, SignaturesStayRightAcrossBlindingRenewals) {
    auto rsa = THxKey::Create(TunnelInstance());
    rsa->Generate(aaRSA, 1024);
    const TBytes hash(32, 0x5A);
    const TBytes expected = rsa->SignHash(hash, haSHA2_256, THxPaddingMode::pmPKCS1);
    constexpr int Threads = 8;
    const int rounds = 2 * THxKey::BlindingUses / Threads + 2;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                try {
                    if (rsa->SignHash(hash, haSHA2_256, THxPaddingMode::pmPKCS1) != expected)
                        ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace tessaly
