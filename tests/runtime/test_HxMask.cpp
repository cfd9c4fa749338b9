// Wildcard masks: matching rules, bracket sets, the star limit and the error
// positions of malformed masks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/HxMask.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

struct MatchCase {
    std::string mask;
    std::string name;
    bool matches;
};

TEST(HxMask, MatchesNamesByTheWildcardRules) {
    const std::vector<MatchCase> cases = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"abc", "ABC", true},
        {"ABC", "abc", true},
        {"abc", "abcd", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        // "*?" acts as "*": the "?" adds no state.
        {"*?", "", true},
        {"*?b", "b", true},
        {"*?b", "xb", true},
        // A set always takes one character.
        {"a[!x]", "a", false},
        {"a[!x]", "ay", true},
        {"a[!x]", "ax", false},
        {"[a-c]x", "Bx", true},
        {"[a-c]x", "dx", false},
        {"[A-C]", "b", true},
        // "-" before the first "]" runs the range up to "]" and the set goes on.
        {"[a-]b]", "B", true},
        {"[a-]b]", "]", true},
        {"[a-]b]", "ab", false},
        {"[*?[!]", "?", true},
        {"[*?[!]", "!", true},
        {"[*?[!]", "a", false},
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", false},
        {"w*w*w", "wxwxxxw", true},
        {"w*w*w", "wxw", false},
        {"*a*b*c*", "xxaxxbxxcxx", true},
        {"*a*b*c*", "xxaxxcxxbxx", false},
        {"*[0-9]", "abc7", true},
        {"*[0-9]x", "a1b2x", true},
        {"*[0-9]x", "a1b2", false},
        // Bytes above 127 match only themselves: a two-byte UTF-8 letter takes two "?".
        {"??", "\xC3\xA9", true},
        {"?", "\xC3\xA9", false},
        {"\xC3\xA9", "\xC3\x89", false},
        {"]!-", "]!-", true},
        // Names and masks end at their first NUL.
        {"ab", std::string("ab\0cd", 5), true},
        {std::string("a\0*", 3), "a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, MatchesMask(c.name, c.mask))
            << "mask '" << c.mask << "' name '" << c.name << "'";
}

TEST(HxMask, CompiledMaskIsReusedAcrossNames) {
    const THxMask mask("*.dat");
    EXPECT_TRUE(mask.Matches("a.dat"));
    EXPECT_TRUE(mask.Matches(".DAT"));
    EXPECT_FALSE(mask.Matches("a.dat.bak"));
    EXPECT_TRUE(mask.Matches("x.dat.dat"));
}

struct ErrorCase {
    std::string mask;
    int position;
};

TEST(HxMask, MalformedMasksReportThePositionWhereCompilationStopped) {
    std::string thirtyOne;
    for (int i = 0; i < 31; ++i)
        thirtyOne += "*a";
    std::string starsThenSet;
    for (int i = 0; i < 31; ++i)
        starsThenSet += "*a";
    starsThenSet += "[]";
    const std::vector<ErrorCase> cases = {
        {"[a", 3},
        {"[]", 2},
        {"[-a]", 2},
        {"[!-a]", 3},
        {"a[!]", 4},
        {"[a-]", 5},
        {"[a-", 4},
        {"x[ab", 5},
        {thirtyOne, 62},
        {thirtyOne.substr(0, 60) + "*", 62},
        {thirtyOne.substr(0, 60) + "*[a]", 64},
        // A set error is found before the star limit.
        {starsThenSet, 64},
    };
    for (const auto& c : cases) {
        try {
            THxMask mask(c.mask);
            ADD_FAILURE() << "no error for '" << c.mask << "'";
        } catch (const Exception& e) {
            EXPECT_STREQ("Exception", e.ClassName());
            EXPECT_EQ("'" + c.mask + "' is an invalid mask at (" + std::to_string(c.position) + ")",
                      e.Message());
        }
    }
}

TEST(HxMask, ThirtyStarredStatesCompileAndMatch) {
    std::string mask;
    std::string name;
    for (int i = 0; i < 30; ++i) {
        mask += "*a";
        name += "xa";
    }
    EXPECT_TRUE(MatchesMask(name, mask));
    EXPECT_FALSE(MatchesMask(name.substr(0, name.size() - 1), mask));
}

// Plain recursive glob matcher over masks of "*", "?" (never right after "*"),
// the letters a and b and the set "[!a]": tries every split, so it is slow but
// obviously right.
bool ReferenceMatch(const char* m, const char* n) {
    if (*m == 0)
        return *n == 0;
    if (*m == '*')
        return ReferenceMatch(m + 1, n) || (*n != 0 && ReferenceMatch(m, n + 1));
    if (*n == 0)
        return false;
    if (*m == '?')
        return ReferenceMatch(m + 1, n + 1);
    if (*m == '[')
        return *n != 'a' && *n != 'A' && ReferenceMatch(m + 4, n + 1);
    return (*m == *n || *m - 32 == *n) && ReferenceMatch(m + 1, n + 1);
}

TEST(HxMask, AgreesWithAnExhaustiveMatcherOnRandomMasks) {
    static const char* const pieces[] = {"*", "?", "a", "b", "[!a]"};
    static const char letters[] = {'a', 'b', 'A', 'c'};
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string mask;
        const uint32_t len = next(7);
        for (uint32_t i = 0; i < len; ++i) {
            const char* piece = pieces[next(5)];
            if (piece[0] == '?' && !mask.empty() && mask.back() == '*')
                continue;
            mask += piece;
        }
        std::string name;
        const uint32_t nameLen = next(8);
        for (uint32_t i = 0; i < nameLen; ++i)
            name += letters[next(4)];
        EXPECT_EQ(ReferenceMatch(mask.c_str(), name.c_str()), MatchesMask(name, mask))
            << "mask '" << mask << "' name '" << name << "'";
    }
}

TEST(HxMask, ManyStarsAgainstALongNonMatchingNameEndQuickly) {
    // Retrying every star would take exponential time here.
    std::string mask;
    for (int i = 0; i < 30; ++i)
        mask += "*a";
    mask += "b";
    EXPECT_FALSE(MatchesMask(std::string(4000, 'a'), mask));
}

TEST(HxMask, MatchesMaskPassesTheCompileErrorOn) {
    EXPECT_THROW(MatchesMask("a", "[z"), Exception);
}

} // namespace
} // namespace tessaly
