// The TDS data-type tables: the rows the readers and writers steer by, the variant-type
// map of parameters, the RPC procedure names and the cursor status texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tds/Tds7Net.h"
#include "tds/TdsConsts.h"

namespace tessaly {
namespace {

using namespace TdsTypes;

// Checks the lookup tables of the TDS layer against literal expectations. kRows holds the expected
// rows, and Flags folds the boolean columns of a table row into a string of letters so that the
// two can be compared in one step. The first test looks up the rows of kRows and then counts the
// named rows of the table, so a row added to the table fails as a changed one does. The later
// tests compare the base table with the TDS 7 one and check the lookup errors, whose text
// MessageOf takes from the thrown Exception.
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    // None of the expected messages equals this text, so an action that returns normally shows up
    // as a readable mismatch.
    return "(no exception)";
}

// Each row's flags as a word of letters, so that one table line shows a whole row:
// C character, A ansi, U unicode, B binary, D udt, X xml, M max-capable, L lob,
// T text pointer, N decimal, F nullable fixed, V variable, Z fixed length, G decl arg.
std::string Flags(const TTdsTypeDatails& d) {
    std::string s;
    // The order of these pairs is the order of the letters in the result, and the strings in kRows
    // must follow it. NVARCHARTYPE is written "CUMVG" because M stands before V here; "CUVMG"
    // would fail although the same flags are set. Moving a pair means rewriting the strings that
    // hold its letter.
    const std::pair<bool, char> bits[] = {
        {d.IsCharacter, 'C'},   {d.IsAnsi, 'A'},    {d.IsUnicode, 'U'},       {d.IsBinary, 'B'},
        {d.IsUDT, 'D'},         {d.IsXML, 'X'},     {d.MaxCapable, 'M'},      {d.IsLob, 'L'},
        {d.HasTextPtr, 'T'},    {d.IsDecimal, 'N'}, {d.IsNullableFixed, 'F'}, {d.IsVariable, 'V'},
        {d.IsFixedLength, 'Z'}, {d.HasDeclArg, 'G'}};
    for (const auto& [on, letter] : bits)
        if (on)
            s += letter;
    return s;
}

// kRows fills this struct by position, so a new field needs a value in the same place of its rows.
// HasXmlSchema has no field because the test expects false for the whole list.
struct TRowCase {
    uint8_t Type;
    const char* TypeName;
    const char* DisplayName;
    // Compared as raw text: the %s and %d placeholders are part of the table's content and are not
    // filled in here.
    const char* Declaration;
    // The rows use 0 to 3. In the column metadata the protocol tests build, INT4TYPE (0) carries
    // no length, INTNTYPE (1) one byte, as in "2604", BIGVARCHRTYPE (2) two bytes and IMAGETYPE
    // (3) four.
    int32_t LengthClass;
    int32_t MaxSize;
    int32_t Precision;
    int32_t Scale;
    const char* Flags;
    uint8_t VariantPropBytes;
};

// Every defined row of the table in use, written in the flag letters above.
const TRowCase kRows[] = {
    {0x1F, "NULLTYPE", "Null", "", 0, 0, 0, 0, "", 0},
    {0x22, "IMAGETYPE", "Image", "IMAGE", 3, 134217727, 0, 0, "BLT", 0},
    {0x23, "TEXTTYPE", "Text", "TEXT", 3, 134217727, 0, 0, "CALT", 0},
    {0x24, "GUIDTYPE", "UniqueIdentifier", "UNIQUEIDENTIFIER", 1, 16, 0, 0, "Z", 0},
    {0x25, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", 1, 255, 0, 0, "BG", 2},
    {0x26, "INTNTYPE", "", "INT", 1, 0, 0, 0, "F", 0},
    {0x27, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", 1, 255, 0, 0, "CAVG", 7},
    {0x28, "DATENTYPE", "Date", "DATE", 1, 3, 10, 0, "", 0},
    {0x29, "TIMENTYPE", "Time", "TIME(%s)", 1, 5, 16, 7, "G", 1},
    {0x2A, "DATETIME2NTYPE", "DateTime2", "DATETIME2(%s)", 1, 8, 27, 7, "G", 1},
    {0x2B, "DATETIMEOFFSETNTYPE", "DateTimeOffset", "DATETIMEOFFSET(%s)", 1, 10, 34, 7, "G", 1},
    {0x2D, "BINARYTYPE", "Binary", "BINARY(%s)", 2, 8000, 0, 0, "BZG", 2},
    {0x2F, "CHARTYPE", "Char", "CHAR(%s)", 2, 0, 0, 0, "CAZG", 7},
    {0x30, "INT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, "", 0},
    {0x32, "BITTYPE", "Bit", "BIT", 0, 1, 0, 0, "", 0},
    {0x34, "INT2TYPE", "SmallInt", "SMALLINT", 0, 2, 5, 0, "", 0},
    {0x38, "INT4TYPE", "Int", "INT", 0, 4, 10, 0, "", 0},
    {0x3A, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", 0, 4, 16, 0, "", 0},
    {0x3B, "FLT4TYPE", "Real", "REAL", 0, 4, 24, 0, "", 0},
    {0x3C, "MONEYTYPE", "Money", "MONEY", 0, 8, 19, 4, "", 0},
    {0x3D, "DATETIMETYPE", "DateTime", "DATETIME", 0, 8, 23, 3, "", 0},
    {0x3E, "FLT8TYPE", "Float", "FLOAT", 0, 8, 53, 0, "", 0},
    {0x62, "SSVARIANTTYPE", "Sql_Variant", "SQL_VARIANT", 3, 8016, 0, 0, "", 0},
    {0x63, "NTEXTTYPE", "NText", "NTEXT", 3, 134217727, 0, 0, "CULT", 7},
    {0x68, "BITNTYPE", "Bit", "BIT", 1, 1, 1, 0, "F", 0},
    {0x6A, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", 1, 17, 38, 38, "N", 2},
    {0x6C, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", 1, 17, 38, 38, "N", 2},
    {0x6D, "FLTNTYPE", "Float", "FLOAT", 1, 0, 0, 0, "F", 0},
    {0x6E, "MONEYNTYPE", "Money", "MONEY", 1, 8, 19, 4, "F", 0},
    {0x6F, "DATETIMNTYPE", "DateTime", "DATETIME", 1, 0, 0, 0, "F", 0},
    {0x7A, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", 0, 4, 10, 4, "", 0},
    {0x7F, "INT8TYPE", "BigInt", "BIGINT", 0, 8, 19, 0, "", 0},
    {0xA5, "BIGVARBINTYPE", "VarBinary", "VARBINARY(%s)", 2, 8000, 0, 0, "BMVG", 2},
    {0xA7, "BIGVARCHRTYPE", "VarChar", "VARCHAR(%s)", 2, 8000, 0, 0, "CAMVG", 7},
    {0xAD, "BIGBINARYTYPE", "Binary", "BINARY(%s)", 2, 8000, 0, 0, "BZG", 2},
    {0xAF, "BIGCHARTYPE", "Char", "CHAR(%s)", 2, 8000, 0, 0, "CAZG", 7},
    {0xE7, "NVARCHARTYPE", "NVarChar", "NVARCHAR(%s)", 2, 4000, 0, 0, "CUMVG", 7},
    {0xEF, "NCHARTYPE", "NChar", "NCHAR(%s)", 2, 8000, 0, 0, "CUZG", 7},
    {0xF0, "UDTTYPE", "CLR-UDT", "geometry", 0, -1, 0, 0, "BDM", 0},
    {0xF1, "XMLTYPE", "XML", "", 0, 8000, 0, 0, "UXM", 0},
    {0xF3, "TABLETYPE", "TABLE", "", 3, 8000, 0, 0, "", 0},
};

TEST(TdsTypeTables, EveryDefinedRowOfTheTableInUse) {
    const TTdsTypeToDetailsArray& table = Tds7TypeTable();
    for (const TRowCase& row : kRows) {
        // Adds the type's name to a failure below, which would otherwise show two values without
        // saying which row they belong to.
        SCOPED_TRACE(row.TypeName);
        const TTdsTypeDatails& d = table[row.Type];
        EXPECT_EQ(d.TypeName, row.TypeName);
        EXPECT_EQ(d.DisplayName, row.DisplayName);
        EXPECT_EQ(d.Declaration, row.Declaration);
        EXPECT_EQ(d.LengthClass, row.LengthClass);
        EXPECT_EQ(d.MaxSize, row.MaxSize);
        EXPECT_EQ(d.Precision, row.Precision);
        EXPECT_EQ(d.Scale, row.Scale);
        EXPECT_EQ(Flags(d), row.Flags);
        EXPECT_FALSE(d.HasXmlSchema);
        EXPECT_EQ(d.VariantPropBytes, row.VariantPropBytes);
        // Addresses are compared, not contents: CheckTdsType must hand out the element of this
        // very table, so that a caller may keep a pointer to it.
        EXPECT_EQ(&CheckTdsType(row.Type), &d);
    }
    // The loop above starts from kRows and cannot see a table row that kRows lacks. Counting the
    // rows with a non-empty TypeName and comparing with the length of kRows closes that gap.
    int defined = 0;
    for (const TTdsTypeDatails& d : table)
        defined += d.TypeName.empty() ? 0 : 1;
    EXPECT_EQ(defined, int(std::size(kRows)));
}

TEST(TdsTypeTables, TheBaseTableDiffersOnlyInBinarySizeAndTheNewerRows) {
    const TTdsTypeToDetailsArray& base = TdsTypeTable();
    const TTdsTypeToDetailsArray& tds7 = Tds7TypeTable();
    EXPECT_EQ(base[BINARYTYPE].MaxSize, 65536);
    EXPECT_EQ(tds7[BINARYTYPE].MaxSize, 8000);
    const uint8_t newer[] = {GUIDTYPE,      DATENTYPE,   TIMENTYPE,    DATETIME2NTYPE, DATETIMEOFFSETNTYPE,
                             SSVARIANTTYPE, NTEXTTYPE,   INT8TYPE,     BIGVARBINTYPE,  BIGVARCHRTYPE,
                             BIGBINARYTYPE, BIGCHARTYPE, NVARCHARTYPE, NCHARTYPE,      UDTTYPE,
                             XMLTYPE,       TABLETYPE};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const bool isNewer = std::find(std::begin(newer), std::end(newer), b) != std::end(newer);
        if (isNewer) {
            // A type of the newer list has to be blank in the base table; there is then nothing to
            // compare, hence the continue.
            EXPECT_TRUE(base[size_t(b)].TypeName.empty());
            continue;
        }
        EXPECT_EQ(base[size_t(b)].TypeName, tds7[size_t(b)].TypeName);
        EXPECT_EQ(Flags(base[size_t(b)]), Flags(tds7[size_t(b)]));
        // BINARYTYPE is left out of the size comparison because its 65536 and 8000 were checked
        // above. Its name and flags are still compared.
        if (b != BINARYTYPE) {
            EXPECT_EQ(base[size_t(b)].MaxSize, tds7[size_t(b)].MaxSize);
        }
    }
}

TEST(TdsTypeTables, AnUndefinedTypeByteIsNamedInHexadecimal) {
    // The type is printed in hexadecimal without padding, so 0x00 gives "0" and not "00". The
    // variant messages further down print decimal numbers instead.
    for (const auto& [type, text] : {std::pair<uint8_t, const char*>{0x00, "Unknown Sql type 0"},
                                     {0x21, "Unknown Sql type 21"},
                                     {0xFF, "Unknown Sql type FF"}}) {
        EXPECT_TRUE(Tds7TypeTable()[type].TypeName.empty());
        // A lambda cannot capture a structured binding directly in C++17, so its value is copied
        // into a capture of the same name.
        EXPECT_EQ(MessageOf([type = type] { CheckTdsType(type); }), text);
    }
    // MessageOf catches the base class and would accept another Exception with the same text, so
    // the class is pinned separately.
    EXPECT_THROW(CheckTdsType(0x21), ETDSProtocolError);
}

TEST(TdsTypeTables, VariantTypesMapToParameterTypes) {
    // The mapping is many to one and cannot be turned round: 5 and 6 both give FLT8TYPE, 16 and 17
    // both give INT1TYPE.
    const std::pair<int, uint8_t> mapped[] = {
        {2, INT2TYPE},     {3, INT4TYPE},     {4, FLT4TYPE},  {5, FLT8TYPE},  {6, FLT8TYPE},
        {7, DATETIMETYPE}, {8, NVARCHARTYPE}, {11, BITTYPE},  {16, INT1TYPE}, {17, INT1TYPE},
        {18, INT2TYPE},    {19, INT4TYPE},    {20, INT8TYPE}, {21, INT8TYPE}, {256, BIGVARCHRTYPE}};
    // Counting the non-zero slots catches a mapping that the list above does not name.
    int nonZero = 0;
    for (const uint8_t t : VariantTypeToTdsParamType)
        nonZero += t != 0;
    EXPECT_EQ(nonZero, int(std::size(mapped)));
    for (const auto& [code, type] : mapped) {
        EXPECT_EQ(VariantTypeToTdsParamType[size_t(code)], type) << code;
        EXPECT_EQ(VariantTypeToTdsType(code), type) << code;
    }
    // Slot 257 exists but holds 0, which means no mapping, so it gives the "Unknown" text. 258 is
    // the first code past the array and gives the "out of" text, as does -1. The code therefore
    // has to be range-checked as a signed number before it serves as an index.
    EXPECT_EQ(VariantTypeToTdsParamType[257], 0);
    EXPECT_EQ(MessageOf([] { VariantTypeToTdsType(257); }), "Unknown VariantTypeToTdsParamType 257");
    EXPECT_EQ(MessageOf([] { VariantTypeToTdsType(0); }), "Unknown VariantTypeToTdsParamType 0");
    EXPECT_EQ(MessageOf([] { VariantTypeToTdsType(258); }),
              "Variant type 258 out of VariantTypeToTdsParamType size");
    EXPECT_EQ(MessageOf([] { VariantTypeToTdsType(-1); }),
              "Variant type -1 out of VariantTypeToTdsParamType size");
}

TEST(TdsTypeTables, ProcedureNamesAndCursorStatusTexts) {
    const char* names[] = {"sp_cursor",         "sp_cursoropen",      "sp_cursorprepare", "sp_cursorexecute",
                           "sp_cursorprepexec", "sp_cursorunprepare", "sp_cursorfetch",   "sp_cursoroption",
                           "sp_cursorclose",    "sp_executesql",      "sp_prepare",       "sp_execute",
                           "sp_prepexec",       "sp_prepexecrpc",     "sp_unprepare"};
    // Procedure ids start at 1 while names is zero-based: id 10 is compared with names[9],
    // sp_executesql. The line after the loop pins that id as a literal, so a shift of both lists
    // together would still fail.
    for (size_t id = 1; id <= 15; ++id)
        EXPECT_STREQ(TdsProcNames[id], names[id - 1]) << id;
    EXPECT_STREQ(TdsProcNames[10], "sp_executesql");
    EXPECT_STREQ(CursorStatusTexts[0], "Procedure executed successfully.");
    EXPECT_STREQ(CursorStatusTexts[1], "Procedure failed.");
    EXPECT_STREQ(CursorStatusTexts[2],
                 "A fetch in a negative direction caused the cursor position to be set to the beginning of "
                 "the result set, when the fetch would have logically been before the results.");
    // The slots between 2 and 16 hold filler text so that a status can index the array directly.
    for (size_t status = 3; status <= 15; ++status)
        EXPECT_STREQ(CursorStatusTexts[status], "Unknown") << status;
    EXPECT_STREQ(CursorStatusTexts[16], "A fast-forward cursor was automatically closed.");
}

} // namespace
} // namespace tessaly
