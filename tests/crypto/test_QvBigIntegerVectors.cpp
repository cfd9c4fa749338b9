// Every big-integer operation against Python's int: tests/vectors/bigint/bigint.vec,
// written by make_bigint_vectors.py (sizes of 1-80 words, edge values, products past
// the Karatsuba threshold, divisions provoking the trial-quotient corrections). Each
// result must also be in canonical form with the word count Python computed.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "BigIntTestUtil.h"
#include "crypto/QvBigInteger.h"

namespace tessaly {
namespace {

using testutil::BigHex;
using testutil::FromHex;
using testutil::IsCanonical;
using testutil::SignedHex;
using testutil::TVectorBlock;

std::string HexOf(const TBytes& b) {
    return testutil::ToHex(b.data(), b.size());
}

// Writes the words in array order, each as eight hex digits with leading zeros and one space
// between them, so {1, 0x20} gives "00000001 00000020". The buffer needs ten bytes at most: space,
// digits and terminator.
std::string WordsText(const TLongWordArr& words) {
    std::string s;
    char buf[16];
    for (const uint32_t w : words) {
        snprintf(buf, sizeof buf, "%s%08x", s.empty() ? "" : " ", w);
        s += buf;
    }
    return s;
}

// Reads a decimal field as an int. A missing key throws from at() and text that is no number
// throws from stoi, so a malformed block does not turn into a zero.
int32_t Int(const TVectorBlock& v, const char* key) {
    return std::stoi(v.at(key));
}

// An operation whose result is a big integer, checked by value, form and length.
using TBigOp = std::function<TBigInteger(const TVectorBlock&)>;
// An operation whose result is compared as text with R.
using TTextOp = std::function<std::string(const TVectorBlock&)>;

TBigInteger A(const TVectorBlock& v) {
    return BigHex(v.at("A"));
}
TBigInteger Bv(const TVectorBlock& v) {
    return BigHex(v.at("B"));
}

// Operations that return a big integer, keyed by the Op text of a block. The ones that work in
// place run on a local copy and return it, so CheckBig can treat them like the rest.
const std::map<std::string, TBigOp>& BigOps() {
    static const std::map<std::string, TBigOp> ops = {
        {"add", [](const TVectorBlock& v) { return A(v).Add(Bv(v)); }},
        {"sub", [](const TVectorBlock& v) { return A(v).Subtract(Bv(v)); }},
        {"mul", [](const TVectorBlock& v) { return A(v).Multiply(Bv(v)); }},
        {"sqr",
         [](const TVectorBlock& v) {
             // One object serves as both operands here, whereas "mul" always multiplies two
             // separately parsed values.
             const TBigInteger a = A(v);
             return a.Multiply(a);
         }},
        {"neg", [](const TVectorBlock& v) { return A(v).Negate(); }},
        {"abs", [](const TVectorBlock& v) { return A(v).Abs(); }},
        {"div", [](const TVectorBlock& v) { return A(v).Divide(Bv(v)); }},
        {"mod", [](const TVectorBlock& v) { return A(v).Modulo(Bv(v)); }},
        {"modinv", [](const TVectorBlock& v) { return A(v).ModInverse(Bv(v)); }},
        {"shl", [](const TVectorBlock& v) { return A(v).ShiftLeft(Int(v, "B")); }},
        {"shr", [](const TVectorBlock& v) { return A(v).ShiftRight(Int(v, "B")); }},
        {"shr1",
         [](const TVectorBlock& v) {
             TBigInteger a = A(v);
             a.ShiftRightOneInPlace();
             return a;
         }},
        {"max", [](const TVectorBlock& v) { return A(v).Max(Bv(v)); }},
        {"min", [](const TVectorBlock& v) { return A(v).Min(Bv(v)); }},
        {"setbit",
         [](const TVectorBlock& v) {
             TBigInteger a = A(v);
             a.SetBit(static_cast<uint32_t>(Int(v, "B")));
             return a;
         }},
        {"or", [](const TVectorBlock& v) { return A(v).Or(Bv(v)); }},
        {"and", [](const TVectorBlock& v) { return A(v).And(Bv(v)); }},
        {"xor",
         [](const TVectorBlock& v) {
             TBigInteger a = A(v);
             // The copying form has to run first, while a still holds its original value. After
             // XorInPlace it would apply B a second time and give A back.
             const TBigInteger viaCopy = a.Xor(Bv(v));
             a.XorInPlace(Bv(v));
             EXPECT_TRUE(a.IsEqual(viaCopy));
             return a;
         }},
        {"parse",
         [](const TVectorBlock& v) {
             // Text is stored as hex, so the string handed to the parser can contain any byte,
             // including ones that a line of the table could not carry.
             const TBytes raw = FromHex(v.at("Text"));
             return TBigInteger::CreateFromString(std::string(raw.begin(), raw.end()), Int(v, "Radix"));
         }},
        {"frombytes",
         [](const TVectorBlock& v) {
             return TBigInteger::CreateFromBytesRange(FromHex(v.at("Data")), Int(v, "Offset"),
                                                      Int(v, "Count"));
         }},
    };
    return ops;
}

// Operations whose result is not a big integer. Each is turned into text and compared literally
// with R, so the table must use the same notation: plain decimal for numbers, hex for byte arrays.
const std::map<std::string, TTextOp>& TextOps() {
    static const std::map<std::string, TTextOp> ops = {
        {"cmp", [](const TVectorBlock& v) { return std::to_string(A(v).CompareTo(Bv(v))); }},
        {"words", [](const TVectorBlock& v) { return WordsText(A(v).GetWords()); }},
        {"int64", [](const TVectorBlock& v) { return std::to_string(A(v).ToInt64()); }},
        {"testbit",
         [](const TVectorBlock& v) {
             // The bool is promoted to int, so the text is "1" or "0".
             return std::to_string(A(v).TestBit(static_cast<uint32_t>(Int(v, "B"))));
         }},
        {"bitcount", [](const TVectorBlock& v) { return std::to_string(A(v).BitCount()); }},
        {"str", [](const TVectorBlock& v) { return A(v).ToStringRadix(Int(v, "Radix")); }},
        {"bytes", [](const TVectorBlock& v) { return HexOf(A(v).GetBytesPadded(Int(v, "Pad"))); }},
        {"bytesle", [](const TVectorBlock& v) { return HexOf(A(v).GetBytesLE()); }},
        {"le2be",
         [](const TVectorBlock& v) {
             return HexOf(
                 TBigInteger::LittleToBigEndian(FromHex(v.at("Data")), Int(v, "Offset"), Int(v, "Count")));
         }},
    };
    return ops;
}

// Checks form, value and word count separately. The block must have both R and Len.
void CheckBig(const TVectorBlock& v, const TBigInteger& r) {
    EXPECT_TRUE(IsCanonical(r));
    EXPECT_EQ(SignedHex(r), v.at("R"));
    EXPECT_EQ(r.DataLength(), Int(v, "Len"));
}

void CheckDivMod(const TVectorBlock& v) {
    const TBigInteger a = A(v);
    const TBigInteger b = Bv(v);
    TBigInteger q, r;
    // Calls the two division routines directly instead of going through Divide and Modulo. The
    // length of the divisor decides: one word takes the single-word routine, a longer one the
    // general routine.
    if (b.DataLength() == 1)
        TBigInteger::DivModSingleWord(a, b, q, r);
    else
        TBigInteger::DivModWords(a, b, q, r);
    EXPECT_TRUE(IsCanonical(q));
    EXPECT_EQ(SignedHex(q), v.at("Q"));
    // R and Len of a divmod block describe the remainder; the quotient has its own field Q and no
    // length to compare.
    CheckBig(v, r);
}

TEST(QvBigIntegerVectors, EveryOperationAgreesWithPythonInt) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("bigint", "bigint.vec"));
    // Stops the test at once if the table is too short, since a loop over few or no blocks would
    // check next to nothing.
    ASSERT_GT(blocks.size(), 5000u);
    std::map<std::string, int> seen;
    for (const TVectorBlock& v : blocks) {
        const std::string& op = v.at("Op");
        // A and B are looked up with count first because some operations have neither: "parse"
        // reads Text and "frombytes" reads Data.
        SCOPED_TRACE(op + " A=" + (v.count("A") ? v.at("A").substr(0, 40) : "") +
                     " B=" + (v.count("B") ? v.at("B").substr(0, 40) : ""));
        // Only the number of distinct keys matters in the end; it is compared with the size of the
        // tables after the loop.
        ++seen[op];
        const auto err = v.find("Err");
        try {
            // Handled apart from the tables because it yields two results, while a table entry
            // returns just one.
            if (op == "divmod") {
                CheckDivMod(v);
            } else if (const auto big = BigOps().find(op); big != BigOps().end()) {
                const TBigInteger r = big->second(v);
                // When the block expects an exception, the returned value is not compared; the
                // check after the chain reports that nothing was thrown.
                if (err == v.end())
                    CheckBig(v, r);
            } else if (const auto text = TextOps().find(op); text != TextOps().end()) {
                const std::string r = text->second(v);
                if (err == v.end()) {
                    EXPECT_EQ(r, v.at("R"));
                }
            } else {
                ADD_FAILURE() << "unknown operation " << op;
                // Goes straight to the next block, so an unknown operation is reported once and
                // not again for a missing exception.
                continue;
            }
            if (err != v.end())
                ADD_FAILURE() << "no exception, expected " << err->second;
        } catch (const Exception& e) {
            if (err == v.end()) {
                ADD_FAILURE() << "unexpected " << e.ClassName() << ": " << e.Message();
            } else {
                // Only the text is compared, so the exception's class may vary.
                EXPECT_EQ(e.Message(), err->second);
            }
        }
    }
    // Each table entry must have occurred in at least one block, and the 1 stands for "divmod",
    // which is in neither table. With 20 big and 9 text operations that makes 30. A new entry
    // without vectors fails here.
    EXPECT_EQ(seen.size(), BigOps().size() + TextOps().size() + 1);
}

} // namespace
} // namespace tessaly
