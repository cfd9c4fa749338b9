// Argon2: the published vectors, the memory and tag rules, the cost ceilings, and
// random small cases against python3-argon2.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "CryptoTestUtil.h"
#include "crypto/HxArgon2.h"
#include "crypto/HxKeyDerivation.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace testutil;

// A type name other than Argon2d or Argon2i ends up as Argon2id without an error, so a misspelt
// name in a vector file shows only as a wrong tag.
std::unique_ptr<TArgon2> MakeArgon2(const std::string& type, int32_t tagLength) {
    if (type == "Argon2d")
        return std::make_unique<TArgon2d>(tagLength);
    if (type == "Argon2i")
        return std::make_unique<TArgon2i>(tagLength);
    return std::make_unique<TArgon2id>(tagLength);
}

// Builds a new object for each tag, because Hash writes the rounded memory size back into the one
// it runs on.
TBytes Argon2Tag(const std::string& type, int32_t m, int32_t t, int32_t p, int32_t tagLength,
                 const TBytes& password = TBytes{'p', 'w'}) {
    auto a = MakeArgon2(type, tagLength);
    a->Salt = Message(7, 16);
    a->MemorySize = m;
    a->Iterations = t;
    a->DegreeOfParallelism = p;
    TBytes tag;
    a->Hash(tag, password);
    return tag;
}

// Catches InvalidOperationException only; another exception leaves the helper and fails the test.
// A call that returns normally gives "(none)", so a missing refusal shows up as a text mismatch.
std::string FailureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const InvalidOperationException& e) {
        return e.what();
    }
    return "(none)";
}

TEST(HxArgon2, PublishedVectors) {
    const auto blocks = ReadVectorFile(VectorFile("kdf", "argon2.vec"));
    // Without the exact count, an empty or shortened vector file would run the loop too few times
    // and still pass.
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.at("Type"));
        auto a = MakeArgon2(b.at("Type"), std::stoi(b.at("TagLength")));
        // The type number is part of what Argon2 hashes first: 0 for d, 1 for i, 2 for id.
        EXPECT_EQ(a->GetArgon2Type(), b.at("Type") == "Argon2d" ? 0 : b.at("Type") == "Argon2i" ? 1 : 2);
        a->Salt = FromHex(b.at("Salt"));
        a->Secret = FromHex(b.at("Secret"));
        a->AssociatedData = FromHex(b.at("AssociatedData"));
        a->MemorySize = std::stoi(b.at("Memory"));
        a->Iterations = std::stoi(b.at("Passes"));
        a->DegreeOfParallelism = std::stoi(b.at("Lanes"));
        TBytes tag;
        a->Hash(tag, FromHex(b.at("Password")));
        EXPECT_EQ(Hex(tag), b.at("Tag"));
    }
}

TEST(HxArgon2, MemoryIsRoundedToWholeSegmentsPerLane) {
    auto a = MakeArgon2("Argon2id", 32);
    a->Salt = Message(8, 16);
    // Each of the 2 lanes has 4 segments, so 37 / 8 = 4 blocks a segment, 4 * 8 = 32 blocks are
    // used and 5 are dropped.
    a->MemorySize = 37;
    a->Iterations = 1;
    a->DegreeOfParallelism = 2;
    TBytes tag;
    a->Hash(tag, TBytes{'x'});
    // The rounded size replaces the requested one in the object, so a caller who hashes again with
    // it must set MemorySize anew.
    EXPECT_EQ(a->MemorySize, 32); // q = 16 blocks per lane
    // H0 still holds 37: the tag differs from a run asked for 32.
    EXPECT_NE(Hex(tag), Hex(Argon2Tag("Argon2id", 32, 1, 2, 32, TBytes{'x'})));
    // Between 4p and 8p - 1 the lanes have 4 blocks and segments of one.
    EXPECT_EQ(Argon2Tag("Argon2d", 12, 1, 2, 16).size(), 16u);
    // Two lanes need 4 * 2 = 8 blocks. 7 passes the general minimum of 4 and is refused by the
    // rule per lane.
    EXPECT_EQ(FailureOf([] { Argon2Tag("Argon2i", 7, 1, 2, 32); }),
              "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism");
}

// The first three rows also break rules that are checked later, which pins the order: with
// everything at fault, the tag ceiling is reported first, then the iterations, then the memory.
TEST(HxArgon2, ChecksInOrderBeforeAnyWork) {
    const struct {
        // The columns put the tag first, while Argon2Tag takes it last; the call in the loop
        // reorders them.
        int32_t Tag, M, T, P;
        const char* Message;
    } cases[] = {
        {1025, 0, 0, 0, "Current implementation of Argon2 only supports generating up to 1024 bytes"},
        {32, 0, 0, 0, "Cannot perform an Argon2 Hash with out at least 1 iteration"},
        {32, 3, 1, 0, "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)"},
        {32, 8, 1, 0, "Argon2 requires at least 1 thread (DegreeOfParallelism)"},
        {0, 8, 1, 1, "Argon2 needs a tag of at least 1 byte (HashLength)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FailureOf([&] { Argon2Tag("Argon2id", c.M, c.T, c.P, c.Tag); }), c.Message);
    // The ceiling of 1024 is itself allowed.
    EXPECT_EQ(Argon2Tag("Argon2i", 8, 1, 1, 1024).size(), 1024u);
    // Tags below the 4 bytes that RFC 9106 asks for are accepted here, down to 1.
    EXPECT_EQ(Argon2Tag("Argon2i", 8, 1, 1, 3).size(), 3u);
}

TEST(HxArgon2, RefusesCostsAboveTheCeilings) {
    // The ceilings are shared by the whole process, so the old values are kept for the tests that
    // run afterwards.
    const int32_t savedMemory = THxKdfCostLimits::MaxArgon2Memory,
                  savedPasses = THxKdfCostLimits::MaxArgon2Passes;
    THxKdfCostLimits::MaxArgon2Memory = 64;
    THxKdfCostLimits::MaxArgon2Passes = 2;
    // Each pair exceeds one ceiling by one and meets the other, so both are tested apart; 64 with
    // 2 passes, further down, sits on both and is accepted.
    for (const auto& [m, t] : {std::pair{65, 1}, std::pair{64, 3}}) {
        try {
            Argon2Tag("Argon2id", m, t, 1, 32);
            ADD_FAILURE() << m << "/" << t;
        } catch (const EHxError& e) {
            // These refusals are EHxError with a code, unlike the parameter checks above, so
            // FailureOf would not catch them.
            EXPECT_EQ(e.ErrorCode(), seUnsupportedKeyEncryption);
        }
    }
    EXPECT_EQ(Argon2Tag("Argon2id", 64, 2, 1, 32).size(), 32u);
    // Restored before the last two checks, which look at the ceilings in normal use: 256 * 1024
    // KiB is 32 times the 8 MiB named below.
    THxKdfCostLimits::MaxArgon2Memory = savedMemory;
    THxKdfCostLimits::MaxArgon2Passes = savedPasses;
    // PuTTY's key generator asks for 8 MiB and a handful of passes.
    EXPECT_GE(THxKdfCostLimits::MaxArgon2Memory.load(), 256 * 1024);
    EXPECT_GE(THxKdfCostLimits::MaxArgon2Passes.load(), 100);
}

// Reads one case a line and prints one hex tag a line in the same order, which lets the test pair
// them by index. Version 19 is 0x13, the one RFC 9106 defines.
constexpr const char* kPeerScript = R"PY(
import sys
from argon2.low_level import hash_secret_raw, Type
types = {"Argon2d": Type.D, "Argon2i": Type.I, "Argon2id": Type.ID}
for line in sys.stdin:
    # pw carries a leading h so that an empty password still fills its column
    kind, pw, salt, m, t, p, n = line.split()
    print(hash_secret_raw(bytes.fromhex(pw[1:]), bytes.fromhex(salt), time_cost=int(t), memory_cost=int(m),
                          parallelism=int(p), hash_len=int(n), type=types[kind], version=19).hex())
)PY";

// Small memory keeps this cheap under the sanitizers; lanes up to 4 and tags past 64
// bytes exercise the lane crossing and the long output hash.
TEST(HxArgon2Peers, AgreesWithPythonArgon2) {
    std::mt19937 rng(9106);
    const char* kinds[] = {"Argon2d", "Argon2i", "Argon2id"};
    struct TCase {
        std::string Kind;
        TBytes Password, Salt;
        int32_t M, T, P, N;
    };
    std::vector<TCase> cases;
    std::string input;
    for (int i = 0; i < 12; ++i) {
        // i % 3 gives each type four cases. Salts run from 8 to 31 bytes, since the peer refuses
        // shorter ones.
        TCase c{kinds[i % 3], Message(rng(), rng() % 20), Message(rng(), 8 + rng() % 24), 0, 0, 0, 0};
        c.P = int32_t(rng() % 4 + 1);
        // The peer wants at least 8 blocks a lane: with P = 3 this draws 24 to 279.
        c.M = int32_t(8 * c.P + rng() % 256);
        c.T = int32_t(rng() % 3 + 1);
        c.N = int32_t(4 + rng() % 200);
        input += c.Kind + " h" + Hex(c.Password) + " " + Hex(c.Salt) + " " + std::to_string(c.M) + " " +
                 std::to_string(c.T) + " " + std::to_string(c.P) + " " + std::to_string(c.N) + "\n";
        cases.push_back(c);
    }
    int status = 0;
    const std::string out = RunPythonPeer(kPeerScript, input, "argon2", status);
    ASSERT_EQ(status, 0) << out;
    std::stringstream lines(out);
    size_t i = 0;
    for (std::string theirs; lines >> theirs && i < cases.size(); ++i) {
        const TCase& c = cases[i];
        auto a = MakeArgon2(c.Kind, c.N);
        a->Salt = c.Salt;
        a->MemorySize = c.M;
        a->Iterations = c.T;
        a->DegreeOfParallelism = c.P;
        TBytes tag;
        a->Hash(tag, c.Password);
        EXPECT_EQ(Hex(tag), theirs) << c.Kind << " m=" << c.M << " t=" << c.T << " p=" << c.P << " T=" << c.N;
    }
    // The loop also ends when the peer prints too few lines; this check turns that into a failure.
    EXPECT_EQ(i, cases.size());
}

} // namespace
} // namespace tessaly
