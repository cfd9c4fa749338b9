/*
 * Checks how on-demand and fetch converters are registered, found, copied and freed. The
 * dictionary tests work on TOnDemandConverterDictionary directly and cover hashing, capacity,
 * growth and ownership. The manager tests go through TConverterManager, which keys on-demand
 * converters by the ordered pair of source and destination type and picks fetch converters by type
 * and length bounds. Tests that count on-demand entries must clear the manager first, because it
 * starts with the default table.
 */
#include <gtest/gtest.h>

#include "datatypes/QvConverterManager.h"

namespace tessaly {
namespace {

// ConvA and ConvB serve as distinguishable routine addresses: the tests compare the stored
// pointers and do not call them.
TConvertStatus ConvA(TConvertInfo&) {
    return csSuccess;
}
TConvertStatus ConvB(TConvertInfo&) {
    return csValueOverflow;
}

TEST(QvConverterManager, HashCodes) {
    EXPECT_EQ(TConverterDictionary::Hash(0, 0), 43);
    EXPECT_EQ(TConverterDictionary::Hash(1, 0), 4162);
    // The coarse steps sample about 67,000 pairs, among them (0, 0), instead of all four billion.
    for (uint32_t a = 0; a < 65536; a += 251)
        for (uint32_t b = 0; b < 65536; b += 257)
            EXPECT_GT(TConverterDictionary::Hash(uint16_t(a), uint16_t(b)), 0);
}

TEST(QvConverterManager, CapacityRounding) {
    struct TCase {
        int32_t Requested;
        int32_t Slots;
    };
    // In these rows the request fills at most three quarters of the slots, which are a power of
    // two and at least 4 unless the request is 0. So 6 still fits 8 slots, while 7 needs 16. The
    // grow threshold is half the slots, so a dictionary made for 5 has a threshold of 4 and still
    // grows on its fifth insert.
    for (const TCase c :
         {TCase{0, 0}, {1, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 16}, {256, 512}, {1024, 2048}}) {
        TOnDemandConverterDictionary d(c.Requested);
        EXPECT_EQ(d.Capacity(), c.Slots) << c.Requested;
        EXPECT_EQ(d.GrowThreshold(), c.Slots / 2) << c.Requested;
    }
    // A try block is used because the message is checked as well as the type; FAIL reports a
    // constructor that did not throw.
    try {
        TOnDemandConverterDictionary d(-1);
        FAIL();
    } catch (const EDataTypeMappingError& e) {
        EXPECT_EQ(e.Message(), "List capacity out of bounds");
    }
}

// Builds a converter keyed (s, d) whose ownership passes to the dictionary through Add.
std::unique_ptr<TOnDemandConverter> Pair(uint16_t s, uint16_t d, TConvertProcedure get = ConvA) {
    auto c = std::make_unique<TOnDemandConverter>();
    c->SourceDataType = s;
    c->DestDataType = d;
    c->GetDataConverter = get;
    return c;
}

TEST(QvConverterManager, GrowsOnTheInsertThatReachesTheThreshold) {
    TOnDemandConverterDictionary d(5);
    ASSERT_EQ(d.Capacity(), 8);
    for (uint16_t i = 1; i <= 4; ++i)
        d.Add(Pair(i, 1));
    // Four entries equal the threshold of 8 / 2 and cause no growth; the fifth insert doubles the
    // slots, and the earlier entries must still be found afterwards.
    EXPECT_EQ(d.Capacity(), 8);
    d.Add(Pair(5, 1));
    EXPECT_EQ(d.Capacity(), 16);
    EXPECT_EQ(d.Count(), 5);
    for (uint16_t i = 1; i <= 5; ++i)
        EXPECT_NE(d.Find(i, 1), nullptr);
    // Five entries are held, so a capacity of 4 is refused.
    EXPECT_THROW(d.SetCapacity(4), EDataTypeMappingError);
    TOnDemandConverterDictionary empty;
    // A lookup must also work while the dictionary has no slots at all.
    EXPECT_EQ(empty.Find(1, 1), nullptr);
    empty.Add(Pair(1, 1));
    EXPECT_EQ(empty.Capacity(), 4);
}

// A manager begins with the default table; these tests start from an empty one.
TEST(QvConverterManager, DuplicatePairsAreRefused) {
    TConverterManager m;
    m.ClearOnDemandConverters();
    m.AddOnDemandConverter(dtInt8, dtString, ConvA, ConvB);
    try {
        m.AddOnDemandConverter(dtInt8, dtString, ConvB, ConvA);
        FAIL();
    } catch (const EDataTypeMappingError& e) {
        EXPECT_EQ(e.Message(), "List does not allow duplicates");
    }
    // The refused insert leaves the first registration in place, and the key is ordered, so the
    // reverse pair is absent.
    EXPECT_EQ(m.FindOnDemandConverter(dtInt8, dtString)->GetDataConverter, &ConvA);
    EXPECT_EQ(m.FindOnDemandConverter(dtString, dtInt8), nullptr);
    EXPECT_EQ(m.OnDemandConverters().Count(), 1);
}

TEST(QvConverterManager, CopyingOperations) {
    TConverterManager m;
    m.ClearOnDemandConverters();
    m.AddOnDemandConverter(dtInt8, dtString, ConvA, ConvB, &TSizeConverters::SameSize, nullptr);
    m.AddOnDemandConverter(dtString, dtInt8, ConvB, ConvA);
    m.AddOnDemandConverter(dtInt8, dtInt8, ConvA, ConvA);
    // Copies the (dtInt8, dtString) entry, size converter included, under the new source dtInt16.
    m.AddOnDemandConverterWithSource(dtInt8, dtString, dtInt16);
    EXPECT_EQ(m.FindOnDemandConverter(dtInt16, dtString)->CalcLength, &TSizeConverters::SameSize);
    m.AddOnDemandConverterWithDest(dtString, dtInt8, dtInt32);
    EXPECT_EQ(m.FindOnDemandConverter(dtString, dtInt32)->GetDataConverter, &ConvB);
    m.AddOnDemandConverterWithSource(dtXml, dtXml, dtGuid); // absent: nothing
    EXPECT_EQ(m.OnDemandConverters().Count(), 5);
    // Copies each pair that has dtInt8 on either side, with dtUInt8 in its place. When both sides
    // are dtInt8 only the source is replaced. A second call throws because the copies already
    // exist.
    m.AddOnDemandConvertersForType(dtInt8, dtUInt8);
    EXPECT_NE(m.FindOnDemandConverter(dtUInt8, dtString), nullptr);
    EXPECT_NE(m.FindOnDemandConverter(dtString, dtUInt8), nullptr);
    EXPECT_NE(m.FindOnDemandConverter(dtUInt8, dtInt8), nullptr); // (old, old) becomes (new, old)
    EXPECT_EQ(m.FindOnDemandConverter(dtUInt8, dtUInt8), nullptr);
    EXPECT_THROW(m.AddOnDemandConvertersForType(dtInt8, dtUInt8), EDataTypeMappingError);
}

TEST(QvConverterManager, FetchConvertersMatchBounds) {
    TConverterManager m;
    // A bound of -1 is open, so this entry takes lengths from 5 upwards and the next one takes 1
    // to 4.
    m.AddFetchConverter(302, 5, -1, -1, -1, dtString);
    m.AddFetchConverter(302, 1, 4, -1, -1, dtString, dtWideString, nullptr, nullptr);
    m.AddFetchConverter(303, dtDecimalBCD);
    EXPECT_THROW(m.AddFetchConverter(302, 5, -1, -1, -1, dtString), EDataTypeMappingError);
    m.AddFetchConverter(302, 5, 6, -1, -1, dtString); // other bounds: not a duplicate
    EXPECT_EQ(m.FindFetchConverter(302, 7, -1, dtString)->DBLengthMax, -1);
    EXPECT_EQ(m.FindFetchConverter(302, 3, -1, dtString)->FetchDataType, dtWideString);
    // A length of -1 in the lookup matches whatever the bounds are, whereas 0 is a real length
    // that lies below all the ranges.
    EXPECT_EQ(m.FindFetchConverter(302, -1, -1, dtString)->DBLengthMin, 5); // the first in probe order
    EXPECT_EQ(m.FindFetchConverter(302, 0, -1, dtString), nullptr);
    EXPECT_EQ(m.FindFetchConverter(303, 18, 4, dtDecimalBCD)->FetchDataType, dtDecimalBCD);
    EXPECT_EQ(m.FindFetchConverter(303, 18, 4, dtString), nullptr);
    m.ClearFetchConverters();
    EXPECT_EQ(m.FindFetchConverter(303, 18, 4, dtDecimalBCD), nullptr);
}

// Counts live converters to show that the owner frees each exactly once.
int GLive = 0;
class TCountedConverter : public TOnDemandConverter {
public:
    TCountedConverter() { ++GLive; }
    // The dictionary holds converters as TOnDemandConverter, so this count relies on the base
    // class having a virtual destructor.
    ~TCountedConverter() override { --GLive; }
};

TEST(QvConverterManager, DictionaryFreesEveryConverterOnce) {
    {
        TOnDemandConverterDictionary d;
        for (uint16_t i = 0; i < 100; ++i) {
            auto c = std::make_unique<TCountedConverter>();
            c->SourceDataType = i;
            c->DestDataType = uint16_t(i * 7);
            d.Add(std::move(c));
        }
        EXPECT_EQ(GLive, 100);
        // The key (3, 21) repeats the entry made for i = 3. The rejected converter must be freed
        // by the failed Add, which brings the count from 101 back to 100.
        auto dup = std::make_unique<TCountedConverter>();
        dup->SourceDataType = 3;
        dup->DestDataType = 21;
        EXPECT_THROW(d.Add(std::move(dup)), EDataTypeMappingError);
        EXPECT_EQ(GLive, 100);
        for (uint16_t i = 0; i < 100; ++i)
            ASSERT_NE(d.Find(i, uint16_t(i * 7)), nullptr) << i;
    }
    // Leaving the block destroys the dictionary and with it the 100 converters; a leak would leave
    // the count above 0 and a double release would push it below.
    EXPECT_EQ(GLive, 0);
}

TEST(QvConverterManager, SizeConverters) {
    EXPECT_EQ(TSizeConverters::DoubleSize(10), 20);
    // Odd sizes round down, so half a character is not counted.
    EXPECT_EQ(TSizeConverters::HalfSize(11), 5);
    EXPECT_EQ(TSizeConverters::HalfSize(-2), 0x7FFFFFFF); // an unsigned shift
    // The text form of a GUID has a fixed size: 32 hex digits, 4 hyphens and 2 braces make 38,
    // whatever the input.
    EXPECT_EQ(TSizeConverters::GuidStrSize(0), 38);
    EXPECT_EQ(TSizeConverters::ZeroSize(99), 0);
}

} // namespace
} // namespace tessaly
