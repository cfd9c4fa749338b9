// Formatting with typed arguments: what the message tables write and what a bad
// format or argument does.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"

namespace tessaly {
namespace {

// Holds an already formatted result, so every Format call in a table runs while the table is being
// built.
struct FormatCase {
    std::string expected;
    std::string actual;
};

TEST(Format, RendersTypedArgumentsAsTheMessageTablesWriteThem) {
    // An explicit index also moves the running one: after %0:s the plain %s takes argument 1,
    // hence "b a b". Hex width follows the argument type, so -1 gives eight digits as an int and
    // sixteen as an int64_t.
    const std::vector<FormatCase> cases = {
        {"Field x not found", Format("Field %s not found", "x")},
        {"a 42 b", Format("a %d b", 42)},
        {"-7", Format("%d", -7)},
        {"ff FF", Format("%x %X", 255, 255)},
        {"ffffffff", Format("%x", -1)},
        {"ffffffffffffffff", Format("%x", int64_t(-1))},
        {"0000002a", Format("%.8x", 42)},
        {"007", Format("%.3d", 7)},
        {"[   ab]", Format("[%5s]", "ab")},
        {"[ab   ]", Format("[%-5s]", "ab")},
        {"abc", Format("%.3s", "abcdef")},
        {"b a b", Format("%1:s %0:s %s", "a", "b")},
        {"100%", Format("%d%%", 100)},
        {"3.14", Format("%.2f", 3.14159)},
        {"1,234.50", Format("%n", 1234.5)},
        {"[  9]", Format("[%*d]", 3, 9)},
        {"4294967295", Format("%u", -1)},
        {"caf\xC3\xA9", Format("%s", std::u16string(u"caf\u00E9"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, MismatchedOrMissingArgumentsRaiseInsteadOfReadingGarbage) {
    EXPECT_THROW(Format("%d", "text"), EConvertError);
    EXPECT_THROW(Format("%s", 5), EConvertError);
    // The second %s finds no argument left, which raises just like a wrong type.
    EXPECT_THROW(Format("%s %s", "one"), EConvertError);
    EXPECT_THROW(Format("%", 1), EConvertError);
    EXPECT_THROW(Format("%q", 1), EConvertError);
    try {
        Format("%d", "x");
        FAIL();
    } catch (const EConvertError& e) {
        // The message quotes the whole format, so the faulty call can be found from the text
        // alone.
        EXPECT_EQ("Format '%d' invalid or incompatible with argument", e.Message());
    }
}

// A format from outside may ask for any width; an argument taken as the width must not
// make the output gigabytes long, no more than a written one.
TEST(Format, WidthsAndPrecisionsAreBounded) {
    EXPECT_EQ(Format("%*d", 5, 42), "   42");
    EXPECT_EQ(Format("%.*d", 4, 42), "0042");
    // The limit itself is still allowed; 100001 is the first width refused.
    EXPECT_EQ(Format("%*d", 100000, 1).size(), 100000u);
    // The larger values catch a check made after narrowing to 32 bits, where 1 << 40 would become
    // 0 and pass.
    for (const int64_t huge : {int64_t(100001), int64_t(1) << 31, int64_t(1) << 40, -(int64_t(1) << 40)}) {
        EXPECT_THROW(Format("%*d", huge, 1), EConvertError) << huge;
        EXPECT_THROW(Format("%.*d", huge, 1), EConvertError) << huge;
    }
    // Read as signed, this argument would be a harmless looking -1.
    EXPECT_THROW(Format("%*d", uint64_t(-1), 1), EConvertError);
    EXPECT_THROW(Format("%100001d", 1), EConvertError);
}

TEST(Format, OutsideTextAsArgumentIsNeverInterpreted) {
    // Only the format is scanned for percent signs; inserted text is copied as it is.
    EXPECT_EQ("%s%d%n", Format("%s", "%s%d%n"));
}

} // namespace
} // namespace tessaly
