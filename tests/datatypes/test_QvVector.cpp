/*
 * Checks the half-float conversions, the element storage classes and TQvVector itself against
 * fixed tables and against vector files read through testutil. Most tests build a vector, write it
 * through one form (element, text, array or raw bytes) and read it back through another, so a
 * fault in either direction shows up. Failures are compared as plain text, which pins both the
 * exception class and its message. The storage classes count items from 0, while the vector counts
 * its elements from 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "TestUtil.h"
#include "datatypes/QvVector.h"

using namespace tessaly;

namespace {

// Runs the call and returns either "Class: message" or "no error", so one string comparison covers
// the exception's class, its message and the case where nothing was thrown. An exception not
// derived from Exception passes through and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "no error";
}

// Vectors are shared objects: the test holds the creator's reference.
struct TVectorRef {
    TQvVector* V;
    // When the TQvVector constructor throws, the new expression releases the memory and this
    // object never comes into being, so the destructor does not run. The creation test relies on
    // that.
    TVectorRef(uint16_t type, int32_t dimensions) : V(new TQvVector(type, dimensions)) {}
    ~TVectorRef() { TSharedObject::Free(V); }
    // Two holders of one V would each release the creator's single reference, hence no copying.
    TVectorRef(const TVectorRef&) = delete;
    TVectorRef& operator=(const TVectorRef&) = delete;
    TQvVector* operator->() const { return V; }
    TQvVector& operator*() const { return *V; }
};

std::string Text(const TQvVector& v) {
    std::string s;
    v.GetAsString(s);
    return s;
}

// Copies the bit pattern, so negative zero and NaN payloads, which == on floats cannot tell apart,
// can be compared exactly.
uint32_t BitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float SingleOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// A subclass such as the record storage uses for its field values.
class TFieldVector : public TQvVector {
    // The class information names TQvVector as the parent. The tests on Compare and Assign use
    // this class to show which direction of inheritance each of them accepts.
    TESSALY_CLASS(TFieldVector, TQvVector)
public:
    using TQvVector::TQvVector;
};

} // namespace

// ---- half floats ---------------------------------------------------------------------

TEST(HalfFloats, EveryHalfIsTheSinglePythonReadsAndComesBackUnchanged) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("vector", "half.vec"));
    // 256 blocks of 256 cells cover all 65536 half patterns. Each cell is 8 characters wide with
    // no separator, so cell i starts at i * 8.
    ASSERT_EQ(blocks.size(), 256u);
    for (const auto& b : blocks) {
        const uint32_t base = std::stoul(b.at("Base"), nullptr, 16);
        const std::string& cells = b.at("Singles");
        ASSERT_EQ(cells.size(), 256u * 8);
        for (uint32_t i = 0; i < 256; ++i) {
            const auto h = static_cast<uint16_t>(base + i);
            const std::string cell = cells.substr(i * 8, 8);
            const float f = HalfToSingle(h);
            // NaN cells carry no bits in the file, so the expected single is built here: 0x7E00
            // has payload 0x200, which shifted left by 13 is 0x400000 and gives 0x7FC00000.
            if (cell == "NaN-----") {
                EXPECT_TRUE(std::isnan(f)) << std::hex << h;
                // The payload moves along unchanged.
                EXPECT_EQ(BitsOf(f), (uint32_t(h & 0x8000) << 16) | 0x7F800000 | (uint32_t(h & 0x3FF) << 13));
                EXPECT_EQ(SingleToHalf(f), h);
                continue;
            }
            // Compares bits, not floats, because 0.0f == -0.0f would let a lost sign pass.
            ASSERT_EQ(BitsOf(f), std::stoul(cell, nullptr, 16)) << std::hex << h;
            // Negative zero comes back as zero: the converter gives zeros no sign.
            ASSERT_EQ(SingleToHalf(f), h == 0x8000 ? 0 : h) << std::hex << h;
        }
    }
}

TEST(HalfFloats, SinglesRoundToNearestWithTiesAwayFromZero) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("vector", "single_to_half.vec"));
    // Keeps the test from passing on an empty or shortened file, where the loop below would check
    // little or nothing.
    ASSERT_GT(blocks.size(), 5000u);
    for (const auto& b : blocks) {
        const uint32_t bits = std::stoul(b.at("Single"), nullptr, 16);
        // "Overflow" stands in for an infinity with the single's sign. For -65520, bits
        // 0xC77FF000, the shift by 16 leaves 0xC77F, the mask keeps 0x8000, and the expected half
        // is 0xFC00.
        const std::string& half = b.at("Half");
        // Past the largest half the converter gives an infinity.
        const uint16_t expected = half == "Overflow" ? static_cast<uint16_t>(((bits >> 16) & 0x8000) | 0x7C00)
                                                     : static_cast<uint16_t>(std::stoul(half, nullptr, 16));
        ASSERT_EQ(SingleToHalf(SingleOf(bits)), expected) << std::hex << bits;
    }
}

TEST(HalfFloats, EdgeValues) {
    struct Case {
        float In;
        uint16_t Out;
    };
    // Rounding is visible at each border. 65520 lies halfway between 65504 and 65536, so it goes
    // up to infinity. 1.9999 rounds up past the last mantissa step and carries into the exponent,
    // giving 2. In units of 2^-24, the smallest subnormal, 0.75 gives 1, 1.5 gives 2 and 0.25
    // gives 0. The last row is 1023.5 such units, which rounds to 1024 and so becomes the smallest
    // normal half, 0x0400.
    const Case cases[] = {
        {1.0f, 0x3C00},
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1e6f, 0x7C00},
        {-2.0f, 0xC000},
        {1.9999f, 0x4000},
        {std::ldexp(1.0f, -24), 0x0001},
        // Halfway between 0 and the smallest subnormal: away from zero.
        {std::ldexp(1.0f, -25), 0x0001},
        {std::ldexp(1.0f, -10) + std::ldexp(1.0f, -21), 0x1401}, // a normal tie, up
        {std::ldexp(3.0f, -26), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},
        {std::ldexp(1.0f, -26), 0x0000},
        {-0.0f, 0x0000},
        {-std::ldexp(1.0f, -30), 0x0000},
        {-std::ldexp(1.0f, -24), 0x8001},
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
        {std::ldexp(1023.0f, -24) + std::ldexp(1.0f, -25), 0x0400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingleToHalf(c.In), c.Out) << c.In;
    // A NaN whose kept payload bits are all zero stays a NaN.
    EXPECT_EQ(SingleToHalf(SingleOf(0x7F800001)), 0x7E00);
    // The sign of a NaN is kept, and its top payload bit 0x400000 shifted right by 13 is 0x200,
    // hence 0xFE00.
    EXPECT_EQ(SingleToHalf(SingleOf(0xFFC00000)), 0xFE00);
    // A subnormal half is a normal single, so the widening must be exact here too.
    EXPECT_EQ(HalfToSingle(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(HalfToSingle(0x7BFF), 65504.0f);
    EXPECT_EQ(HalfToSingle(0xFC00), -INFINITY);
    EXPECT_TRUE(std::isnan(HalfToSingle(0x7E00)));
}

TEST(HalfFloats, OrderIgnoresZeroSignsAndNaNs) {
    EXPECT_FALSE(HalfGreaterThan(0x0000, 0x8000));
    EXPECT_FALSE(HalfGreaterThan(0x8000, 0x0000));
    // Comparing the raw patterns as unsigned numbers would put 0xBC00 (-1) above 0x3C00 (1), so
    // the sign has to be taken into account.
    EXPECT_TRUE(HalfGreaterThan(0x3C00, 0xBC00));
    EXPECT_FALSE(HalfGreaterThan(0xBC00, 0x3C00));
    EXPECT_TRUE(HalfGreaterThan(0xBC00, 0xC000)); // -1 > -2
    // With a NaN on either side the answer is false, so two false results do not prove that the
    // values are equal.
    EXPECT_FALSE(HalfGreaterThan(0x7E00, 0x3C00));
    EXPECT_FALSE(HalfGreaterThan(0x3C00, 0x7E00));
    EXPECT_TRUE(HalfGreaterThan(0x7C00, 0x7BFF));
}

// ---- element kinds --------------------------------------------------------------------

TEST(VectorKinds, FloatsCompareWithinAnAbsoluteTolerance) {
    struct Case {
        float A, B;
        int32_t Result;
    };
    // The first two rows bracket the tolerance: a difference of 2^-24 counts as equal, one of
    // 2^-23 does not. Equal infinities need care because their difference is NaN. Two NaNs compare
    // as equal, and a NaN sorts above a number, which gives a defined result for each pair here.
    const Case cases[] = {
        {0.5f, 0.5f + std::ldexp(1.0f, -24), 0},
        {1.0f, 1.0f + std::ldexp(1.0f, -23), -1},
        {1.0f, 1.001f, -1},
        {2.0f, 1.0f, 1},
        {INFINITY, INFINITY, 0},
        {NAN, NAN, 0},
        {NAN, 1.0f, 1},
        {1.0f, NAN, -1},
    };
    for (const Case& c : cases) {
        TQvSingleVectorValue a(nullptr), b(nullptr);
        a.SetItem(0, c.A);
        b.SetItem(0, c.B);
        EXPECT_EQ(a.CompareItem(b, 0), c.Result) << c.A << " " << c.B;
    }
    TQvHalfVectorValue h1(nullptr), h2(nullptr);
    // Each row holds two halves and the expected result. A half NaN against 1 gives 0, unlike the
    // single NaN above, which sorts higher.
    const uint16_t pairs[][3] = {{0x0000, 0x8000, 0}, {0x3C00, 0xBC00, 1}, {0x7E00, 0x3C00, 0}};
    for (const auto& p : pairs) {
        h1.SetItem(0, p[0]);
        h2.SetItem(0, p[1]);
        EXPECT_EQ(h1.CompareItem(h2, 0), static_cast<int32_t>(p[2]));
    }
}

TEST(VectorKinds, RawBytesMustBeWholeElements) {
    TQvSingleVectorValue s(nullptr);
    // Little-endian singles: 00 00 80 3F is 0x3F800000, which is 1.0, and 00 00 00 40 is
    // 0x40000000, which is 2.0.
    const uint8_t bytes[8] = {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40};
    // 6 bytes would be one and a half singles.
    EXPECT_EQ(ErrorOf([&] { s.SetBytes(bytes, 6); }), "Exception: Invalid bytes number");
    s.SetBytes(bytes, 8);
    EXPECT_EQ(s.GetCount(), 2);
    EXPECT_EQ(s.GetItem(0), 1.0f);
    EXPECT_EQ(s.GetItem(1), 2.0f);
    // Reading past the end gives 0 and stores nothing.
    EXPECT_EQ(s.GetItem(5), 0.0f);
    EXPECT_EQ(s.GetCount(), 2);
}

TEST(VectorKinds, BitsPackLeastSignificantFirstInWholeBytes) {
    TQvBitVectorValue b(nullptr);
    EXPECT_EQ(ErrorOf([&] { b.SetCount(12); }),
              "Exception: Dimension mismatch. The value must be a multiple of 8.");
    b.SetCount(16);
    b.SetItem(0, true);
    // Item 9 falls in byte 9 / 8 = 1 at bit 9 % 8 = 1, hence the 0x02 expected in the second byte.
    b.SetItem(9, true);
    ASSERT_EQ(b.ByteSize(), 2);
    EXPECT_EQ(b.Data()[0], 0x01);
    EXPECT_EQ(b.Data()[1], 0x02);
    // Item 0 is set and item 1 is clear, so exchanging them moves the bit inside byte 0 from 0x01
    // to 0x02.
    b.Swap(0, 1);
    EXPECT_EQ(b.Data()[0], 0x02);
    // A bit reads 0 or 1 only: other numbers are refused, not cut to their low bits.
    for (const char* text : {"2", "257", "-1", "x"})
        EXPECT_EQ(ErrorOf([&] { b.SetItemAsString(3, text); }),
                  std::string("EConvertError: '") + text + "' is not a valid integer value");
    // Blanks around the number are accepted, although other text is refused.
    b.SetItemAsString(3, " 1 ");
    EXPECT_TRUE(b.GetItem(3));
    b.SetItemAsVariant(3, Variant(false));
    EXPECT_FALSE(b.GetItem(3));
    // An integer Variant follows the same rule as text and fails with the same conversion error.
    EXPECT_EQ(ErrorOf([&] { b.SetItemAsVariant(3, Variant(2)); }),
              "EConvertError: '2' is not a valid integer value");
}

TEST(VectorKinds, ByteElementsRefuseTextOutsideTheirRange) {
    struct Case {
        uint16_t Type;
        const char* Text;
        const char* Result; // the vector's text, or the error
    };
    // The rows sit at the limits of each type and one step beyond them. An accepted text is
    // written back without blanks, so "[-128, 127]" returns as "[-128,127]".
    const Case cases[] = {
        {dtVectorInt8, "[-128, 127]", "[-128,127]"},
        {dtVectorInt8, "[300]", "EConvertError: '300' is not a valid integer value"},
        {dtVectorInt8, "[-129]", "EConvertError: '-129' is not a valid integer value"},
        {dtVectorUInt8, "[0,255]", "[0,255]"},
        {dtVectorUInt8, "[256]", "EConvertError: '256' is not a valid integer value"},
        {dtVectorUInt8, "[-1]", "EConvertError: '-1' is not a valid integer value"},
        {dtVectorUInt8, "[1.5]", "EConvertError: '1.5' is not a valid integer value"},
        {dtVectorBit, "[1,0,1,1,0,0,0,0]", "[1,0,1,1,0,0,0,0]"},
        {dtVectorBit, "[1,0,0,0,0,0,0,257]", "EConvertError: '257' is not a valid integer value"},
        {dtSparseVectorInt8, "[2:-5,4:300]/4", "EConvertError: '300' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        // Starts with no dimensions, because the text itself sets them.
        TVectorRef v(c.Type, 0);
        std::string got = ErrorOf([&] { v->SetAsString(c.Text); });
        if (got == "no error")
            got = Text(*v);
        EXPECT_EQ(got, c.Result) << c.Text;
    }
    TVectorRef v(dtVectorInt8, 2);
    // Out-of-range Variants raise a different class than out-of-range text. Only the first 21
    // characters, the class name, are compared.
    EXPECT_EQ(ErrorOf([&] { v->SetAsVariant(1, Variant(300)); }).substr(0, 21), "EVariantOverflowError");
}

TEST(VectorKinds, ElementTextFollowsThePrecision) {
    TVectorRef v(dtVectorFloat32, 1);
    v->SetAsSingle(1, 2.25f);
    EXPECT_EQ(Text(*v), "[2.25]");
    // A precision of 3 fixes the number of decimals, so trailing zeros appear that the default
    // leaves out.
    v->SetPrecision(3);
    EXPECT_EQ(Text(*v), "[2.250]");
    TVectorRef h(dtVectorFloat16, 2);
    // The half nearest to 0.1 is 0x2E66, exactly 0.0999755859375. It is written with enough digits
    // for a single, so the text is not "0.1".
    h->SetAsString("[0.1, 65504]");
    EXPECT_EQ(h->AsHalf(1), SingleToHalf(0.1f));
    EXPECT_EQ(Text(*h), "[0.099975586,65504]");
    // Text that would round to infinity is refused, whereas SingleToHalf turns the same number
    // into 0x7C00.
    EXPECT_EQ(ErrorOf([&] { h->SetAsString("[65520]"); }),
              "EConvertError: '65520' is not a valid floating point value");
}

// Precision 0 writes the shortest text that reads back to the same value: no longer
// than the shortest Python finds, and both texts read back to the value.
TEST(VectorKinds, FloatTextIsTheShortestThatReadsBack) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("vector", "float_text.vec"));
    ASSERT_GT(blocks.size(), 2000u);
    for (const auto& b : blocks) {
        const bool single = b.at("Kind") == "Float32";
        const std::string& python = b.at("Text");
        const uint64_t bits = std::stoull(b.at("Bits"), nullptr, 16);
        TVectorRef v(single ? dtVectorFloat32 : dtVectorFloat64, 1);
        uint64_t got = 0;
        if (single) {
            v->SetAsSingle(1, SingleOf(static_cast<uint32_t>(bits)));
        } else {
            double d;
            // Copies the bits instead of converting the integer's value, so the double is exactly
            // the one the file describes.
            std::memcpy(&d, &bits, 8);
            v->SetAsDouble(1, d);
        }
        const std::string ours = Text(*v);
        // Drops the brackets, leaving only the number, since the file's text has none.
        const std::string body = ours.substr(1, ours.size() - 2);
        EXPECT_LE(body.size(), python.size()) << ours << " " << python;
        // Reads both spellings back, which tests the parser on text this code did not write
        // itself.
        for (const std::string& t : {ours, "[" + python + "]"}) {
            TVectorRef back(v->VectorType(), 0);
            back->SetAsString(t);
            if (single) {
                got = BitsOf(back->AsSingle(1));
            } else {
                const double d = back->AsDouble(1);
                std::memcpy(&got, &d, 8);
            }
            // Bit equality also catches a lost sign of zero or an error in the last place.
            ASSERT_EQ(got, bits) << t;
        }
    }
}

// ---- vectors ----------------------------------------------------------------------

TEST(Vectors, CreationChecksTheTypeAndTheDimensions) {
    // The two generic codes dtVector and dtSparseVector name no element kind, so no vector can be
    // created from them.
    for (const uint16_t code : {dtVector, dtSparseVector, dtXml, uint16_t(55)})
        EXPECT_EQ(ErrorOf([&] { TVectorRef v(code, 1); }), "Exception: Unsupported vector type") << code;
    EXPECT_EQ(ErrorOf([&] { TVectorRef v(dtVectorFloat32, 65536); }),
              "Exception: Invalid vector dimensions. The value must be in range 0 - 65535.");
    EXPECT_EQ(ErrorOf([&] { TVectorRef v(dtVectorFloat32, -1); }),
              "Exception: Invalid vector dimensions. The value must be in range 0 - 65535.");
    TVectorRef empty(dtVectorFloat32, 0);
    EXPECT_EQ(Text(*empty), "[]");
    EXPECT_TRUE(empty->GetIsNull());
    TVectorRef big(dtVectorUInt8, 65535);
    EXPECT_EQ(big->GetCount(), 65535);

    const char* names[] = {"Variant", "Float16", "Float32", "Float64", "Int8", "UInt8", "Bit",
                           "Variant", "Float16", "Float32", "Float64", "Int8", "UInt8"};
    std::string name;
    // Depends on the codes running without a gap from dtVector: 7 dense names are followed by 6
    // sparse ones, with no sparse Bit. A code inserted in between shifts the whole table.
    for (uint16_t code = dtVector; code <= dtSparseVectorUInt8; ++code) {
        TQvVector::GetTypeName(name, code);
        EXPECT_EQ(name, names[code - dtVector]);
        EXPECT_EQ(TQvVector::IsSparseType(code), code >= dtSparseVector);
    }
    // The name still holds "UInt8" from the loop, so this also shows that an unknown code clears
    // it.
    TQvVector::GetTypeName(name, dtGuid);
    EXPECT_EQ(name, "");
}

TEST(Vectors, ElementAccessChecksTypeAndIndex) {
    TVectorRef v(dtVectorFloat32, 3);
    const std::string range = "Exception: Index out of range. The value must be in range 1 - 3.";
    EXPECT_EQ(ErrorOf([&] { v->AsSingle(0); }), range);
    EXPECT_EQ(ErrorOf([&] { v->AsSingle(4); }), range);
    EXPECT_EQ(ErrorOf([&] { v->SetAsVariant(4, Variant(1.0)); }), range);
    EXPECT_EQ(ErrorOf([&] { v->AsShortInt(1); }),
              "Exception: Cannot access a Float32 vector as desired type");
    // Even a widening read is refused: AsHalf works on the raw 16 bits and does not convert from a
    // Float32 vector.
    EXPECT_EQ(ErrorOf([&] { v->AsHalf(1); }), "Exception: Cannot access a Float32 vector as desired type");
    // Singles and doubles, by contrast, convert to and from the float kinds.
    v->SetAsDouble(2, 0.5);
    EXPECT_EQ(v->AsDouble(2), 0.5);
    EXPECT_EQ(v->AsVariant(2).VType(), varDouble);
    // A double beyond the single range narrows to an infinity.
    v->SetAsDouble(3, 1e300);
    EXPECT_EQ(v->AsSingle(3), INFINITY);
    TVectorRef h(dtVectorFloat16, 1);
    h->SetAsSingle(1, 1.0f);
    EXPECT_EQ(h->AsHalf(1), 0x3C00);
    // As a Variant a half is its raw pattern in a word, 0x3C00 here, and not the number 1. Callers
    // that want the number use AsSingle or AsDouble.
    EXPECT_EQ(h->AsVariant(1).VType(), varWord);
    EXPECT_EQ(h->AsVariant(1).AsInteger(), 0x3C00);
    EXPECT_EQ(h->AsDouble(1), 1.0);
    // With no dimensions no index is valid.
    TVectorRef none(dtVectorFloat64, 0);
    EXPECT_EQ(ErrorOf([&] { none->SetAsDouble(1, 1); }),
              "Exception: Index out of range. The value must be in range 1 - 0.");
}

TEST(Vectors, DenseTextReadsAndWrites) {
    TVectorRef v(dtVectorFloat32, 0);
    v->SetAsString("[1, 2 ,3]");
    EXPECT_EQ(v->Dimensions(), 3);
    EXPECT_EQ(v->AsSingleArray(), (TSingleVectorArray{1, 2, 3}));
    EXPECT_EQ(Text(*v), "[1,2,3]");
    // Text before the opening and after the closing bracket is ignored.
    v->SetAsString("x = [ 2.25 ,-0.5 ] tail");
    EXPECT_EQ(Text(*v), "[2.25,-0.5]");
    // Blank brackets mean no elements at all, not one empty element, which would be refused as the
    // "[1,,3]" case below is.
    v->SetAsString("[ ]");
    EXPECT_EQ(v->Dimensions(), 0);
    for (const char* bad : {"1,2", "[1,2", "1,2]"})
        EXPECT_EQ(ErrorOf([&] { v->SetAsString(bad); }), "Exception: Invalid vector string") << bad;
    EXPECT_EQ(ErrorOf([&] { v->SetAsString("[1,,3]"); }),
              "EConvertError: '' is not a valid floating point value");
    // The pieces before a refused one stay.
    EXPECT_EQ(v->AsSingle(1), 1.0f);
    // The largest single is about 3.4e38. Text beyond it is an error, while SetAsDouble narrows
    // such a value to infinity.
    EXPECT_EQ(ErrorOf([&] { v->SetAsString("[1e39]"); }),
              "EConvertError: '1e39' is not a valid floating point value");
    TVectorRef bits(dtVectorBit, 0);
    EXPECT_EQ(ErrorOf([&] { bits->SetAsString("[1,0,1]"); }),
              "Exception: Dimension mismatch. The value must be a multiple of 8.");
}

TEST(Vectors, SparseVectorsStoreOnlyWrittenIndexes) {
    TVectorRef v(dtSparseVectorFloat64, 10);
    // Written out of order and with 7 repeated: the indexes must still come out ascending, and the
    // second write must replace the first instead of adding a slot.
    v->SetAsDouble(7, 1.5);
    v->SetAsDouble(3, -2);
    v->SetAsDouble(7, 2.5);
    EXPECT_EQ(v->Indexes(), (TQvVectorIndexArray{3, 7}));
    EXPECT_EQ(v->GetCount(), 2);
    EXPECT_EQ(v->AsDouble(5), 0.0);
    // An index without a stored value gives a small integer zero, so the Variant's type differs
    // from that of a stored element.
    EXPECT_EQ(v->AsVariant(5).VType(), varShortInt);
    EXPECT_EQ(v->AsDouble(7), 2.5);
    EXPECT_EQ(v->AsDoubleArray(), (TDoubleVectorArray{0, 0, -2, 0, 0, 0, 2.5, 0, 0, 0}));
    EXPECT_EQ(Text(*v), "[3:-2,7:2.5]/10");
    EXPECT_EQ(ErrorOf([&] { v->SetAsDouble(11, 1); }),
              "Exception: Index out of range. The value must be in range 1 - 10.");

    // The text form reads back to the same vector.
    TVectorRef back(dtSparseVectorFloat64, 0);
    back->SetAsString(Text(*v));
    EXPECT_EQ(back->Dimensions(), 10);
    EXPECT_EQ(back->Indexes(), v->Indexes());
    EXPECT_EQ(back->Compare(*v), 0);
    // Bare values go under 1, 2, ...; without "/n" the dimensions reach the largest index.
    back->SetAsString("[4, 0, 5]");
    // The explicit 0 is stored as "2:0". Sparse storage depends on what was written, not on
    // whether the value is zero.
    EXPECT_EQ(Text(*back), "[1:4,2:0,3:5]/3");
    // Unsorted input is put in order, and the later 9:4 replaces 9:1.
    back->SetAsString("[9:1, 2:3, 9:4]");
    EXPECT_EQ(Text(*back), "[2:3,9:4]/9");
    // A given "/10" is a firm limit, so index 11 does not raise the dimensions.
    EXPECT_EQ(ErrorOf([&] { back->SetAsString("[11:1]/10"); }),
              "Exception: Index out of range. The value must be in range 1 - 10.");
    EXPECT_EQ(ErrorOf([&] { back->SetAsString("[0:1]"); }).substr(0, 32), "Exception: Index out of range. T");
    // Without "/n" the dimensions would have to grow to 70000, so the error concerns the
    // dimensions and not the index.
    EXPECT_EQ(ErrorOf([&] { back->SetAsString("[70000:1]"); }),
              "Exception: Invalid vector dimensions. The value must be in range 0 - 65535.");
}

TEST(Vectors, SparseArraysRaiseTheDimensionsAndKeepIndexesPaired) {
    TVectorRef v(dtSparseVectorFloat32, 10);
    // Index 12 lies beyond the 10 dimensions and raises them to 12. Sorting the indexes must move
    // the values along with them, which the two reads below check.
    v->SetAsSparseArray({{12, Variant(1.5)}, {2, Variant(4.0)}});
    EXPECT_EQ(v->Dimensions(), 12);
    EXPECT_EQ(v->Indexes(), (TQvVectorIndexArray{2, 12}));
    EXPECT_EQ(v->AsSingle(12), 1.5f);
    EXPECT_EQ(v->AsSingle(2), 4.0f);
    // A repeated index is stored once, with its last value.
    v->SetAsSparseArray({{5, Variant(1.0)}, {3, Variant(7.0)}, {5, Variant(2.0)}});
    EXPECT_EQ(v->Indexes(), (TQvVectorIndexArray{3, 5}));
    EXPECT_EQ(v->AsSingle(5), 2.0f);
    // Items come back in index order with duplicates merged, so position 1 holds index 5.
    const TSparseVectorArray items = v->AsSparseArray();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].Index, 5u);
    EXPECT_EQ(items[1].Value.AsDouble(), 2.0);
    // Refused indexes change nothing.
    EXPECT_EQ(ErrorOf([&] {
                  v->SetAsSparseArray({{0, Variant(1.0)}});
              }).substr(0, 31),
              "Exception: Index out of range. ");
    EXPECT_EQ(ErrorOf([&] {
                  v->SetAsSparseArray({{70000, Variant(1.0)}});
              }),
              "Exception: Invalid vector dimensions. The value must be in range 0 - 65535.");
    EXPECT_EQ(v->Indexes(), (TQvVectorIndexArray{3, 5}));
    // A value refused in the middle drops only its own slot.
    TVectorRef b(dtSparseVectorInt8, 4);
    EXPECT_EQ(ErrorOf([&] {
                  // Index 2 is already stored when 500 fails for Int8. Index 3 must not stay
                  // behind without a value, or the indexes and values would no longer pair up.
                  b->SetAsSparseArray({{2, Variant(1)}, {3, Variant(500)}});
              }).substr(0, 21),
              "EVariantOverflowError");
    EXPECT_EQ(b->Indexes(), (TQvVectorIndexArray{2}));
    EXPECT_EQ(ErrorOf([&] { b->SetAsVariant(4, Variant(500)); }).substr(0, 21), "EVariantOverflowError");
    EXPECT_EQ(b->Indexes(), (TQvVectorIndexArray{2}));

    TVectorRef dense(dtVectorFloat32, 2);
    // Even an empty sparse array is refused for a dense vector. Only writing is barred:
    // AsSparseArray below works and numbers the elements from 1.
    EXPECT_EQ(
        ErrorOf([&] { dense->SetAsSparseArray({}); }),
        "Exception: Cannot access a consistent vector as a sparse array. Use appropriate AsArray instead.");
    dense->SetAsSingleArray({1, 2});
    const TSparseVectorArray all = dense->AsSparseArray();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].Index, 2u);
    EXPECT_EQ(all[1].Value.AsDouble(), 2.0);
}

TEST(Vectors, ArraySettersTakeTheirKindOrANarrowerFloat) {
    TVectorRef f(dtVectorFloat32, 0);
    // Raw halves are not widened to singles, so the array setter refuses them just as AsHalf
    // refuses the read.
    EXPECT_EQ(ErrorOf([&] { f->SetAsHalfArray({1}); }),
              "Exception: Cannot access a Float32 vector as desired type");
    f->SetAsDoubleArray({0.1, 3});
    EXPECT_EQ(f->AsSingleArray(), (TSingleVectorArray{0.1f, 3}));
    TVectorRef h(dtVectorFloat16, 0);
    // Each single is converted as SingleToHalf does it, so 70000 becomes the infinity 0x7C00
    // without an error.
    h->SetAsSingleArray({1, 0.1f, 70000});
    EXPECT_EQ(h->AsHalfArray(), (THalfVectorArray{0x3C00, SingleToHalf(0.1f), 0x7C00}));
    TVectorRef sparse(dtSparseVectorFloat32, 3);
    // The sparse refusal comes before the type check.
    EXPECT_EQ(ErrorOf([&] { sparse->SetAsHalfArray({1}); }),
              "Exception: Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.");
    TVectorRef i8(dtVectorInt8, 0);
    i8->SetAsShortIntArray({-1, 5});
    EXPECT_EQ(Text(*i8), "[-1,5]");
    EXPECT_EQ(i8->AsShortIntArray(), (TShortIntVectorArray{-1, 5}));
    TVectorRef bits(dtVectorBit, 0);
    EXPECT_EQ(ErrorOf([&] {
                  bits->SetAsBitArray({1, 0, 1});
              }),
              "Exception: Dimension mismatch. The value must be a multiple of 8.");
    // Any nonzero byte sets its bit, so the 7 reads back as 1. This is looser than the text form,
    // which refuses numbers other than 0 and 1.
    bits->SetAsBitArray({1, 0, 0, 0, 0, 0, 0, 7});
    EXPECT_EQ(bits->AsBitArray(), (TByteVectorArray{1, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(bits->AsBit(8));
}

TEST(Vectors, BytesMoveAsOneBlock) {
    TVectorRef bits(dtVectorBit, 16);
    bits->SetAsBit(1, true);
    // Element 10 is item 9 in storage, so it lands in bit 1 of the second byte.
    bits->SetAsBit(10, true);
    const void* address = nullptr;
    int32_t size = 0;
    bits->GetBytes(address, size);
    ASSERT_EQ(size, 2);
    EXPECT_EQ(static_cast<const uint8_t*>(address)[0], 0x01);
    EXPECT_EQ(static_cast<const uint8_t*>(address)[1], 0x02);
    EXPECT_EQ(ErrorOf([&] { bits->SetDimensions(12); }),
              "Exception: Dimension mismatch. The value must be a multiple of 8.");
    EXPECT_EQ(bits->Dimensions(), 16);

    TVectorRef f(dtVectorFloat32, 0);
    const float values[] = {1.5f, -2};
    // A dense vector takes its dimensions from the block: 8 bytes at 4 per single make 2.
    f->SetBytes(values, 8);
    EXPECT_EQ(f->Dimensions(), 2);
    EXPECT_EQ(Text(*f), "[1.5,-2]");
    EXPECT_EQ(ErrorOf([&] { f->SetBytes(values, 6); }), "Exception: Invalid bytes number");
    TVectorRef s(dtSparseVectorFloat32, 4);
    s->SetAsSingle(2, 1);
    // A sparse vector keeps its indexes, so the block must match the stored values. One value is
    // stored here: 8 bytes are refused, and 4 replace the value under index 2.
    EXPECT_EQ(ErrorOf([&] { s->SetBytes(values, 8); }), "Exception: Invalid bytes number");
    s->SetBytes(values, 4);
    EXPECT_EQ(s->AsSingle(2), 1.5f);
}

TEST(Vectors, CompareCountsValuesThenElements) {
    TVectorRef a(dtVectorFloat32, 0), b(dtVectorFloat32, 0);
    a->SetAsString("[1,2]");
    // The first two elements are equal, so the shorter vector counts as less even though the extra
    // element is 0.
    b->SetAsString("[1,2,0]");
    EXPECT_EQ(a->Compare(*b), -1);
    EXPECT_EQ(b->Compare(*a), 1);
    b->SetAsString("[1,3]");
    EXPECT_EQ(a->Compare(*b), -1);
    TVectorRef h1(dtVectorFloat16, 3), h2(dtVectorFloat16, 3);
    // Vectors that were never written hold zeros and compare as equal.
    EXPECT_EQ(h1->Compare(*h2), 0);
    TVectorRef bits1(dtVectorBit, 16), bits2(dtVectorBit, 16);
    bits2->SetAsBit(16, true);
    EXPECT_EQ(bits1->Compare(*bits2), -1);

    // The other vector must be of this class or derived from it, with the same kind.
    TFieldVector* derived = new TFieldVector(dtVectorFloat32, 2);
    // The derived vector is still [0,0], so [1,2] is greater. The reverse call fails because a
    // plain TQvVector is not a TFieldVector.
    EXPECT_EQ(a->Compare(*derived), 1);
    EXPECT_EQ(ErrorOf([&] { derived->Compare(*a); }), "Exception: Invalid compare type");
    TSharedObject::Free(derived);
    TVectorRef ints(dtVectorInt8, 2);
    EXPECT_EQ(ErrorOf([&] { a->Compare(*ints); }), "Exception: Invalid compare type");
    // Dense and sparse of one kind compare their stored values.
    TVectorRef sparse(dtSparseVectorFloat32, 5);
    // Two values are stored in 5 dimensions. They match the dense [1,2], so the differing
    // dimensions do not affect the result.
    sparse->SetAsString("[1,2]/5");
    EXPECT_EQ(a->Compare(*sparse), 0);
}

TEST(Vectors, NullAndAssign) {
    TVectorRef v(dtSparseVectorUInt8, 0);
    v->SetAsString("[3:7,5:9]/6");
    EXPECT_FALSE(v->GetIsNull());
    TVectorRef copy(dtSparseVectorUInt8, 0);
    copy->Assign(*v);
    EXPECT_EQ(Text(*copy), "[3:7,5:9]/6");
    // The stored values go even though the argument is false, while the dimensions stay at 6. The
    // copy keeps its text, which shows that Assign shares no storage.
    v->SetIsNull(false);
    EXPECT_TRUE(v->GetIsNull());
    EXPECT_EQ(v->Dimensions(), 6);
    EXPECT_EQ(Text(*copy), "[3:7,5:9]/6");
    // Clearing the target before copying would lose the data when source and target are the same
    // object.
    copy->Assign(*copy);
    EXPECT_EQ(copy->GetCount(), 2);

    TVectorRef dense(dtVectorUInt8, 0);
    TVectorRef floats(dtVectorFloat32, 0);
    EXPECT_EQ(ErrorOf([&] { dense->Assign(*v); }), "Exception: Invalid assign type");
    EXPECT_EQ(ErrorOf([&] { floats->Assign(*dense); }), "Exception: Invalid assign type");
    TFieldVector* derived = new TFieldVector(dtVectorUInt8, 0);
    dense->SetAsString("[1,2]");
    // Assign accepts a source of a base class and refuses one of a derived class, the opposite
    // direction to Compare.
    derived->Assign(*dense);
    EXPECT_EQ(Text(*derived), "[1,2]");
    EXPECT_EQ(ErrorOf([&] { dense->Assign(*derived); }), "Exception: Invalid assign type");
    TSharedObject::Free(derived);
}
