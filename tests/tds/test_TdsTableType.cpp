// Table types described by the server: each row of the describe procedure becomes the
// column metadata a result of that shape would carry.

#include <gtest/gtest.h>

#include <string>

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSStubs.h"
#include "tds/TdsTableType.h"

namespace tessaly {
namespace {

using msstubs::ErrorOf;

// Builds describe-procedure rows by hand and checks the column metadata made from them, with no
// server involved. Row fills one nullable column at ordinal 1 and leaves omitted sizes as nullopt,
// which the expectations tell apart from a given 0. The first tests pin the helpers alone: type
// mapping, default sizes and the procedure name. The later ones pass whole rows through
// DescribeTableTypeColumn and compare its fields or its error text.
TTableTypeColumnRow Row(int16_t odbc, uint8_t ssType, std::optional<int32_t> octets = std::nullopt,
                        std::optional<int32_t> length = std::nullopt,
                        std::optional<int32_t> precision = std::nullopt,
                        std::optional<int32_t> scale = std::nullopt) {
    TTableTypeColumnRow row;
    row.OrdinalPosition = 1;
    row.ColumnName = "c";
    row.DataType = odbc;
    row.SsDataType = ssType;
    row.CharOctetLength = octets;
    row.Length = length;
    row.Precision = precision;
    row.Scale = scale;
    row.Nullable = true;
    return row;
}

TEST(TdsTableType, OdbcCodesMapToOleDbTypes) {
    // A code without a mapping, such as -12, 13 or 93, gives 0 and does not throw; the refusal
    // comes when a whole row is described.
    const std::pair<int32_t, uint16_t> cases[] = {
        {-11, 72}, {-9, 130}, {-7, 11},  {-5, 20},  {-3, 128}, {-1, 129}, {0, 0},  {2, 131}, {3, 6},
        {4, 3},    {9, 7},    {10, 145}, {11, 135}, {12, 129}, {-12, 0},  {13, 0}, {93, 0}};
    for (const auto& [odbc, oleDb] : cases)
        EXPECT_EQ(OdbcToOleDbType(odbc), oleDb) << odbc;
}

TEST(TdsTableType, DefaultSizesByDataType) {
    // These sizes can differ from the length the row brings: the uniqueidentifier row below has
    // Length 16 but is described with 38, the size of dtGuid.
    const std::pair<uint16_t, int32_t> cases[] = {
        {dtUnknown, 24},
        {dtInt8, 1},
        {dtBoolean, 2},
        {dtInt32, 4},
        {dtInt64, 8},
        {dtTable, 8},
        {dtDateTime, 16},
        {dtDecimalCurrency, 19},
        {dtXml, 24},
        {dtSQLTimeStamp, 27},
        {dtSQLTimeStampOffset, 34},
        {dtGuid, 38},
        {dtDecimalBCD, 68},
    };
    for (const auto& [type, size] : cases)
        EXPECT_EQ(GetTypeSize(type), size) << type;
    // A wide string has no default size, so asking for one throws.
    EXPECT_EQ(ErrorOf([] { GetTypeSize(dtWideString); }),
              "Size should be provided by CHARACTER_OCTET_LENGTH");
}

TEST(TdsTableType, DescribeProcedureNameBracketsTheDatabase) {
    EXPECT_EQ(TableTypeColumnsProcName("shop"), "[shop].[sys].sp_table_type_columns_100");
    // The closing bracket inside the name is doubled, so the whole text stays one quoted
    // identifier and the DROP in it is never a statement.
    EXPECT_EQ(TableTypeColumnsProcName("a]b; DROP TABLE x --"),
              "[a]]b; DROP TABLE x --].[sys].sp_table_type_columns_100");
}

TEST(TdsTableType, RowsBecomeResultColumnMetadata) {
    struct TCase {
        const char* What;
        TTableTypeColumnRow Row;
        uint8_t TdsType;
        int32_t Length;
        uint16_t Precision, Scale, DataType;
    };
    // The type byte is not simply copied: 0x6C becomes 0x6A for code 3 but 0x7F for code -5.
    // Lengths of strings count bytes, so nvarchar(40) has 80, and an octet length of 0 becomes
    // 0xFFFF for the max types.
    const TCase cases[] = {
        {"nvarchar(40)", Row(-9, 0x27, 80), 0xE7, 80, 0, 0, dtWideString},
        {"int", Row(4, 0x26, std::nullopt, 4, 10, 0), 0x38, 4, 10, 0, dtInt32},
        {"decimal(12,3)", Row(3, 0x6C, std::nullopt, 14, 12, 3), 0x6A, 8, 12, 3, dtCurrency},
        {"bigint as numeric", Row(-5, 0x6C, std::nullopt, 8, 19, 0), 0x7F, 8, 19, 0, dtInt64},
        {"datetime2 without length", Row(11, 0x2A), 0x2A, 27, 0, 0, dtSQLTimeStamp},
        {"datetime2(7)", Row(11, 0x2A, std::nullopt, 16, 27, 7), 0x2A, 27, 27, 7, dtSQLTimeStamp},
        {"datetimeoffset(7)", Row(-155, 0x2B, std::nullopt, 20, 34, 7), 0x2B, 34, 34, 7,
         dtSQLTimeStampOffset},
        {"date", Row(9, 0x28, std::nullopt, 6, 10, 0), 0x28, 8, 10, 0, dtDate},
        {"nvarchar(max)", Row(-9, 0x27, 0, 0), 0xE7, 0xFFFF, 0, 0, dtWideString},
        {"varbinary(max)", Row(-3, 0x25, 0, 0), 0xA5, 0xFFFF, 0, 0, dtVarBinary},
        {"uniqueidentifier", Row(-11, 0x25, std::nullopt, 16), 0x24, 38, 0, 0, dtGuid},
        {"real", Row(7, 0x6D, std::nullopt, 4, 7), 0x3B, 4, 7, 0, dtSingle},
        {"bit", Row(-7, 0x32, std::nullopt, 1, 1, 0), 0x68, 1, 1, 0, dtBoolean},
        {"ntext", Row(-10, 0x23, 2147483646), 0x63, 2147483646, 0, 0, dtMemo},
    };
    for (const TCase& c : cases) {
        const TTableTypeColumn info = DescribeTableTypeColumn(c.Row, false, false, false);
        EXPECT_EQ(info.TdsType, c.TdsType) << c.What;
        EXPECT_EQ(info.Length, c.Length) << c.What;
        EXPECT_EQ(info.Precision, c.Precision) << c.What;
        EXPECT_EQ(info.Scale, c.Scale) << c.What;
        EXPECT_EQ(info.DataType, c.DataType) << c.What;
        // Row sets Nullable, which accounts for the lowest bit; the not-null row below gives
        // 0x000C.
        EXPECT_EQ(info.Flags, 0x000D) << c.What;
    }
    TTableTypeColumnRow notNull = Row(4, 0x38, std::nullopt, 4);
    notNull.Nullable = false;
    EXPECT_EQ(DescribeTableTypeColumn(notNull, false, false, false).Flags, 0x000C);
    EXPECT_TRUE(DescribeTableTypeColumn(Row(-4, 0x22, 2147483647), false, false, false).IsLong);
}

TEST(TdsTableType, UnusableRowsAreRefused) {
    EXPECT_EQ(ErrorOf([] { DescribeTableTypeColumn(Row(-9, 0x27, -2), false, false, false); }),
              "pFieldInfo.Size < 0");
    EXPECT_EQ(ErrorOf([] { DescribeTableTypeColumn(Row(-152, 0xF1), false, false, false); }),
              "Cannot convert OLEDB type 0 to internal format");
    // A missing length is refused here because the type has no default, whereas datetime2 without
    // one falls back to 27.
    EXPECT_EQ(ErrorOf([] { DescribeTableTypeColumn(Row(-9, 0x27), false, false, false); }),
              "Size should be provided by CHARACTER_OCTET_LENGTH");
}

} // namespace
} // namespace tessaly
