// Eight threads sign with one key and check each other's signatures (also run under
// ThreadSanitizer): the key's lock serialises the operations, and the big integers'
// cached reduction data and the curve object are shared safely.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"

namespace tessaly {
namespace {

// Runs `round(thread, round)` `rounds` times on each of `threads` threads at once; the
// rounds that answered false or threw.
int FailedRounds(int threads, int rounds, const std::function<bool(int, int)>& round) {
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                try {
                    if (!round(t, r))
                        ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (std::thread& thread : running)
        thread.join();
    return failures.load();
}

TEST(HxKeyThreads, EightThreadsSignWithOneKey) {
    auto rsa = THxKey::Create(TunnelInstance());
    rsa->Generate(aaRSA, 1024);
    auto ec = THxKey::Create(TunnelInstance());
    ec->GenerateEC(secp256r1);
    constexpr int Threads = 8;
    constexpr int Rounds = 3;
    EXPECT_EQ(FailedRounds(Threads, Rounds,
                           [&](int t, int r) {
                               const std::string text =
                                   "thread " + std::to_string(t) + " round " + std::to_string(r);
                               const TBytes data(text.begin(), text.end());
                               const THxPaddingMode mode =
                                   (t + r) % 2 ? THxPaddingMode::pmPSS : THxPaddingMode::pmPKCS1;
                               const TBytes s1 = rsa->SignData(data, haSHA2_256, mode);
                               const TBytes s2 = ec->SignData(data, haSHA2_256, THxPaddingMode::pmPKCS1);
                               const bool verified =
                                   rsa->VerifyData(data, s1, haSHA2_256, mode) &&
                                   ec->VerifyData(data, s2, haSHA2_256, THxPaddingMode::pmPKCS1);
                               // Each round encrypts and decrypts whatever its signatures did.
                               const bool decrypted = rsa->Decrypt(rsa->Encrypt(data, THxPaddingMode::pmOAEP),
                                                                   THxPaddingMode::pmOAEP) == data;
                               return verified && decrypted;
                           }),
              0);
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
    EXPECT_EQ(FailedRounds(Threads, rounds,
                           [&](int, int) {
                               return rsa->SignHash(hash, haSHA2_256, THxPaddingMode::pmPKCS1) == expected;
                           }),
              0);
}

} // namespace
} // namespace tessaly
