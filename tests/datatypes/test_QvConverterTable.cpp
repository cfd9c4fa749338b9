// The default on-demand table every converter manager begins with: which pairs exist,
// their routines both ways and their size converters.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ConverterTestUtil.h"

#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataConverters.h"

namespace tessaly {
namespace {

using namespace testutil;

// Gives the label under which a source type is counted. A type without a case falls to "?", a key
// the expected map lacks, so a pair registered for such a source makes the map comparison fail.
const char* GroupName(uint16_t t) {
    switch (t) {
    case dtBoolean:
        return "BOOL";
    case dtInt8:
    case dtUInt8:
    case dtInt16:
    case dtUInt16:
    case dtInt32:
    case dtUInt32:
    case dtInt64:
    case dtUInt64:
        return "INT";
    case dtSingle:
    case dtDouble:
    case dtCurrency:
    case dtExtended:
        return "FLT";
    case dtDecimalCurrency:
    case dtDecimalBCD:
        return "DEC";
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
        return "DT";
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
        return "TXT";
    case dtMemo:
    case dtWideMemo:
        return "MEMO";
    case dtBlob:
        return "BLOB";
    case dtFixedBinary:
    case dtVarBinary:
    case dtFixedBinaryByRef:
    case dtVarBinaryByRef:
        return "BIN+FBR";
    case dtVariant:
        return "VAR";
    case dtGuid:
        return "GUID";
    default:
        return "?";
    }
}

// Probes each combination of type codes up to dtLastDataType through the public lookup and tallies
// the hits by source group.
TEST(QvConverterTable, HoldsTheDefaultPairsBySourceGroup) {
    TConverterManager m;
    std::map<std::string, int> bySource;
    int total = 0;
    for (uint16_t s = 0; s <= dtLastDataType; ++s)
        for (uint16_t d = 0; d <= dtLastDataType; ++d)
            if (const TOnDemandConverter* c = m.FindOnDemandConverter(s, d)) {
                ++total;
                ++bySource[GroupName(s)];
                EXPECT_NE(c->GetDataConverter, nullptr) << DataTypeName(s) << " " << DataTypeName(d);
                EXPECT_NE(c->PutDataConverter, nullptr) << DataTypeName(s) << " " << DataTypeName(d);
            }
    EXPECT_EQ(total, 756);
    // The scan and the dictionary's own count must agree; a larger count here would mean entries
    // keyed outside the scanned codes.
    EXPECT_EQ(m.OnDemandConverters().Count(), 756);
    // The group figures add up to 756, so a pair that is added or dropped must change both the
    // total and its group. For example, INT covers eight source types with 176 pairs, an average
    // of 22 each.
    const std::map<std::string, int> expected = {{"BOOL", 22},     {"INT", 176}, {"FLT", 88},  {"DEC", 46},
                                                 {"DT", 56},       {"TXT", 124}, {"MEMO", 58}, {"BLOB", 30},
                                                 {"BIN+FBR", 124}, {"VAR", 25},  {"GUID", 7}};
    EXPECT_EQ(bySource, expected);
}

TEST(QvConverterTable, PairsRoutinesAndSizes) {
    TConverterManager m;
    auto find = [&](uint16_t s, uint16_t d) { return m.FindOnDemandConverter(s, d); };
    // get and put dereference the entry without a check, so they suit only pairs the table holds;
    // absent pairs are tested through find.
    auto get = [&](uint16_t s, uint16_t d) { return find(s, d)->GetDataConverter; };
    auto put = [&](uint16_t s, uint16_t d) { return find(s, d)->PutDataConverter; };
    using P = TConvertProcedure;

    // The get routine converts from source to destination and the put routine converts back, so
    // the entry (dtInt16, dtInt8) narrows on get and widens on put.
    EXPECT_EQ(get(dtInt16, dtInt8), P(DC::Int16ToInt8));
    EXPECT_EQ(put(dtInt16, dtInt8), P(DC::Int8ToInt16));
    EXPECT_EQ(find(dtInt8, dtInt8), nullptr);
    // The table is not symmetric: a blob source converts to text through the memo routines, but a
    // string source has no blob entry.
    EXPECT_EQ(find(dtString, dtBlob), nullptr);
    ASSERT_NE(find(dtBlob, dtString), nullptr);
    EXPECT_EQ(get(dtBlob, dtString), P(DC::MemoToString));
    EXPECT_EQ(put(dtBlob, dtString), P(DC::StringToMemo));
    EXPECT_EQ(find(dtSQLTimeStamp, dtVariant), nullptr);
    EXPECT_EQ(find(dtVariant, dtSQLTimeStamp), nullptr);
    EXPECT_EQ(find(dtDate, dtTime), nullptr);
    EXPECT_EQ(find(dtMemo, dtGuid), nullptr);

    // Shared routines: Currency converts as Double; Double and Currency copy 8 bytes.
    EXPECT_EQ(get(dtInt32, dtCurrency), P(DC::Int32ToDouble));
    EXPECT_EQ(get(dtInt32, dtDouble), P(DC::Int32ToDouble));
    EXPECT_EQ(get(dtDouble, dtCurrency), P(DC::CopyInt64));
    EXPECT_EQ(get(dtCurrency, dtInt8), P(DC::DoubleToInt8));
    EXPECT_EQ(get(dtCurrency, dtDecimalCurrency), P(DC::CurrencyToDecimalCurrency));
    // This put runs from Currency to DecimalCurrency, the same direction as the get above, yet it
    // uses another routine. Which one applies depends on the side that is the source, so the two
    // cannot be swapped freely.
    EXPECT_EQ(put(dtDecimalCurrency, dtCurrency), P(DC::DoubleToDecimalCurrency));
    EXPECT_EQ(get(dtMemo, dtWideMemo), P(DC::CopyPointer));
    // Towards binary types a wide memo is handled as a blob, while towards its sibling memo type
    // only the pointer is copied.
    EXPECT_EQ(get(dtWideMemo, dtFixedBinary), P(DC::BlobToFixedBinary));
    EXPECT_EQ(put(dtWideMemo, dtFixedBinary), P(DC::FixedBinaryToBlob));
    EXPECT_EQ(get(dtString, dtWideMemo), P(DC::StringToWideMemo));
    EXPECT_EQ(put(dtString, dtWideMemo), P(DC::WideMemoToString));
    EXPECT_EQ(put(dtFixedBinaryByRef, dtInt8), P(DC::Int8ToFixedBinaryByRef));
    EXPECT_EQ(get(dtSQLTimeStamp, dtDate), P(DC::SQLTimeStampToDate));

    // Lengths change between characters and bytes: 10 wide characters take 20 bytes, and 21 bytes
    // hold 10 whole characters.
    EXPECT_EQ(find(dtWideString, dtVarBinary)->CalcLength(10), 20);
    EXPECT_EQ(find(dtVarBinary, dtWideString)->CalcLength(21), 10);
    EXPECT_EQ(find(dtGuid, dtString)->CalcLength(0), 38);
    // In both directions the length is the 38 characters of a GUID's text, whatever length is
    // passed in.
    EXPECT_EQ(find(dtString, dtGuid)->CalcLength(5), 38);
    EXPECT_EQ(find(dtWideString, dtString)->CalcLength(7), 7);
    const TOnDemandConverter* dec = find(dtInt32, dtDecimalBCD);
    // An integer source carries no length or scale of its own, so both become 0; between two
    // decimal types the scale passes through unchanged.
    EXPECT_EQ(dec->CalcLength(10), 0);
    EXPECT_EQ(dec->CalcScale(2), 0);
    EXPECT_EQ(find(dtDecimalBCD, dtDecimalCurrency)->CalcScale(3), 3);
    // A pair may have no size converter. The pointer is then null and has to be tested before it
    // is called.
    EXPECT_EQ(find(dtMemo, dtDecimalBCD)->CalcLength, nullptr);
    EXPECT_EQ(find(dtInt32, dtString)->CalcLength, nullptr);

    // A derived manager cannot register a pair the table holds.
    EXPECT_THROW(m.AddOnDemandConverter(dtInt8, dtString, DC::Int8ToString, DC::StringToInt8),
                 EDataTypeMappingError);
}

} // namespace
} // namespace tessaly
