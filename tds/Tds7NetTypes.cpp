// The TDS data-type tables: the base table, the TDS 7 table built from it, the
// variant-type map of parameters, the RPC procedure names and the cursor status texts.

#include "runtime/RtlFormat.h"
#include "runtime/RtlUnitObject.h"
#include "tds/Tds7Net.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsTypes;

namespace {

// Packs the yes/no columns of a row into one word, which FillRow unpacks into the record's bools.
// A new flag needs a bit here and a line there. HasXmlSchema has no bit, so it is false in both
// tables.
enum TTypeFlag : uint32_t {
    // Each row with this flag also carries exactly one of tfAnsi and tfUnicode. The reverse does
    // not hold: XMLTYPE is Unicode without being a character type.
    tfCharacter = 1u << 0,
    tfAnsi = 1u << 1,
    tfUnicode = 1u << 2,
    tfBinary = 1u << 3,
    tfUDT = 1u << 4,
    tfXML = 1u << 5,
    tfMaxCapable = 1u << 6,
    tfLob = 1u << 7,
    tfTextPtr = 1u << 8,
    tfDecimal = 1u << 9,
    // Marks type bytes that stand for several widths of a fixed type. The width comes with the
    // value, which is why INTNTYPE, FLTNTYPE and DATETIMNTYPE have a MaxSize of 0.
    tfNullableFixed = 1u << 10,
    tfVariable = 1u << 11,
    tfFixedLength = 1u << 12,
    // Set on exactly the rows whose Declaration holds "%s". The two decimal rows take "%d,%d" and
    // carry tfDecimal instead, so code that formats a declaration has to tell the two forms apart.
    tfDeclArg = 1u << 13,
};

// Plain literals only, so the row arrays can be constexpr; FillRow makes the strings. The rows are
// initialised by position, so moving a field means moving that column in both arrays. Neighbouring
// integer columns would swap without a compile error.
struct TTypeRow {
    uint8_t Type;
    const char* TypeName;
    const char* DisplayName;
    const char* Declaration;
    int32_t LengthClass;
    int32_t MaxSize;
    int32_t Precision;
    int32_t Scale;
    uint32_t Flags;
    uint8_t VariantPropBytes;
};

// The rows the base table holds.
constexpr TTypeRow kBaseRows[] = {
    {NULLTYPE, "NULLTYPE", "Null", "", 0, 0, 0, 0, 0, 0},
    {IMAGETYPE, "IMAGETYPE", "Image", "IMAGE", 3, 134217727, 0, 0, tfBinary | tfLob | tfTextPtr, 0},
    {TEXTTYPE, "TEXTTYPE", "Text", "TEXT", 3, 134217727, 0, 0, tfCharacter | tfAnsi | tfLob | tfTextPtr, 0},
    {VARBINARYTYPE, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", 1, 255, 0, 0, tfBinary | tfDeclArg, 2},
    {INTNTYPE, "INTNTYPE", "", "INT", 1, 0, 0, 0, tfNullableFixed, 0},
    {VARCHARTYPE, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", 1, 255, 0, 0,
     tfCharacter | tfAnsi | tfVariable | tfDeclArg, 7},
    {BINARYTYPE, "BINARYTYPE", "Binary", "BINARY(%s)", 2, 65536, 0, 0, tfBinary | tfFixedLength | tfDeclArg,
     2},
    {CHARTYPE, "CHARTYPE", "Char", "CHAR(%s)", 2, 0, 0, 0, tfCharacter | tfAnsi | tfFixedLength | tfDeclArg,
     7},
    {INT1TYPE, "INT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, 0, 0},
    {BITTYPE, "BITTYPE", "Bit", "BIT", 0, 1, 0, 0, 0, 0},
    {INT2TYPE, "INT2TYPE", "SmallInt", "SMALLINT", 0, 2, 5, 0, 0, 0},
    {INT4TYPE, "INT4TYPE", "Int", "INT", 0, 4, 10, 0, 0, 0},
    {DATETIM4TYPE, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", 0, 4, 16, 0, 0, 0},
    {FLT4TYPE, "FLT4TYPE", "Real", "REAL", 0, 4, 24, 0, 0, 0},
    {MONEYTYPE, "MONEYTYPE", "Money", "MONEY", 0, 8, 19, 4, 0, 0},
    {DATETIMETYPE, "DATETIMETYPE", "DateTime", "DATETIME", 0, 8, 23, 3, 0, 0},
    {FLT8TYPE, "FLT8TYPE", "Float", "FLOAT", 0, 8, 53, 0, 0, 0},
    {BITNTYPE, "BITNTYPE", "Bit", "BIT", 1, 1, 1, 0, tfNullableFixed, 0},
    {DECIMALNTYPE, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", 1, 17, 38, 38, tfDecimal, 2},
    {NUMERICNTYPE, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", 1, 17, 38, 38, tfDecimal, 2},
    {FLTNTYPE, "FLTNTYPE", "Float", "FLOAT", 1, 0, 0, 0, tfNullableFixed, 0},
    {MONEYNTYPE, "MONEYNTYPE", "Money", "MONEY", 1, 8, 19, 4, tfNullableFixed, 0},
    {DATETIMNTYPE, "DATETIMNTYPE", "DateTime", "DATETIME", 1, 0, 0, 0, tfNullableFixed, 0},
    {MONEY4TYPE, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", 0, 4, 10, 4, 0, 0},
};

// The rows only the TDS 7 table holds.
constexpr TTypeRow kTds7Rows[] = {
    {GUIDTYPE, "GUIDTYPE", "UniqueIdentifier", "UNIQUEIDENTIFIER", 1, 16, 0, 0, tfFixedLength, 0},
    {DATENTYPE, "DATENTYPE", "Date", "DATE", 1, 3, 10, 0, 0, 0},
    {TIMENTYPE, "TIMENTYPE", "Time", "TIME(%s)", 1, 5, 16, 7, tfDeclArg, 1},
    {DATETIME2NTYPE, "DATETIME2NTYPE", "DateTime2", "DATETIME2(%s)", 1, 8, 27, 7, tfDeclArg, 1},
    {DATETIMEOFFSETNTYPE, "DATETIMEOFFSETNTYPE", "DateTimeOffset", "DATETIMEOFFSET(%s)", 1, 10, 34, 7,
     tfDeclArg, 1},
    {SSVARIANTTYPE, "SSVARIANTTYPE", "Sql_Variant", "SQL_VARIANT", 3, 8016, 0, 0, 0, 0},
    {NTEXTTYPE, "NTEXTTYPE", "NText", "NTEXT", 3, 134217727, 0, 0,
     tfCharacter | tfUnicode | tfLob | tfTextPtr, 7},
    {INT8TYPE, "INT8TYPE", "BigInt", "BIGINT", 0, 8, 19, 0, 0, 0},
    {BIGVARBINTYPE, "BIGVARBINTYPE", "VarBinary", "VARBINARY(%s)", 2, 8000, 0, 0,
     tfBinary | tfMaxCapable | tfVariable | tfDeclArg, 2},
    {BIGVARCHRTYPE, "BIGVARCHRTYPE", "VarChar", "VARCHAR(%s)", 2, 8000, 0, 0,
     tfCharacter | tfAnsi | tfMaxCapable | tfVariable | tfDeclArg, 7},
    {BIGBINARYTYPE, "BIGBINARYTYPE", "Binary", "BINARY(%s)", 2, 8000, 0, 0,
     tfBinary | tfFixedLength | tfDeclArg, 2},
    {BIGCHARTYPE, "BIGCHARTYPE", "Char", "CHAR(%s)", 2, 8000, 0, 0,
     tfCharacter | tfAnsi | tfFixedLength | tfDeclArg, 7},
    {NVARCHARTYPE, "NVARCHARTYPE", "NVarChar", "NVARCHAR(%s)", 2, 4000, 0, 0,
     tfCharacter | tfUnicode | tfMaxCapable | tfVariable | tfDeclArg, 7},
    {NCHARTYPE, "NCHARTYPE", "NChar", "NCHAR(%s)", 2, 8000, 0, 0,
     tfCharacter | tfUnicode | tfFixedLength | tfDeclArg, 7},
    {UDTTYPE, "UDTTYPE", "CLR-UDT", "geometry", 0, -1, 0, 0, tfBinary | tfUDT | tfMaxCapable, 0},
    {XMLTYPE, "XMLTYPE", "XML", "", 0, 8000, 0, 0, tfUnicode | tfXML | tfMaxCapable, 0},
    {TABLETYPE, "TABLETYPE", "TABLE", "", 3, 8000, 0, 0, 0, 0},
};

// The type byte is the index, and a uint8_t cannot exceed the 256 entries, so no range check is
// needed. A second row with the same type byte would replace the first.
void FillRow(TTdsTypeToDetailsArray& table, const TTypeRow& row) {
    TTdsTypeDatails& d = table[row.Type];
    // Starts from the defaults, so a row that replaces a copied one keeps nothing of it, not even
    // HasXmlSchema, which is not assigned below.
    d = TTdsTypeDatails();
    d.TypeName = row.TypeName;
    d.DisplayName = row.DisplayName;
    d.Declaration = row.Declaration;
    d.LengthClass = row.LengthClass;
    d.MaxSize = row.MaxSize;
    d.Precision = row.Precision;
    d.Scale = row.Scale;
    d.IsCharacter = (row.Flags & tfCharacter) != 0;
    d.IsAnsi = (row.Flags & tfAnsi) != 0;
    d.IsUnicode = (row.Flags & tfUnicode) != 0;
    d.IsBinary = (row.Flags & tfBinary) != 0;
    d.IsUDT = (row.Flags & tfUDT) != 0;
    d.IsXML = (row.Flags & tfXML) != 0;
    d.MaxCapable = (row.Flags & tfMaxCapable) != 0;
    d.IsLob = (row.Flags & tfLob) != 0;
    d.HasTextPtr = (row.Flags & tfTextPtr) != 0;
    d.IsDecimal = (row.Flags & tfDecimal) != 0;
    d.IsNullableFixed = (row.Flags & tfNullableFixed) != 0;
    d.IsVariable = (row.Flags & tfVariable) != 0;
    d.IsFixedLength = (row.Flags & tfFixedLength) != 0;
    d.HasDeclArg = (row.Flags & tfDeclArg) != 0;
    d.VariantPropBytes = row.VariantPropBytes;
}

// The braces zero the whole map, and 0 means "no mapping"; this works because no named TDS type
// has byte 0. Being constexpr, the map is ready before any start-up code runs, unlike the type
// tables, which wait for Tds7NetInitialize.
constexpr std::array<uint8_t, VariantTypeToTdsParamTypeSize> MakeVariantTypeMap() {
    std::array<uint8_t, VariantTypeToTdsParamTypeSize> map{};
    map[2] = INT2TYPE;        // 16-bit integer
    map[3] = INT4TYPE;        // 32-bit integer
    map[4] = FLT4TYPE;        // single
    map[5] = FLT8TYPE;        // double
    map[6] = FLT8TYPE;        // currency
    map[7] = DATETIMETYPE;    // date
    map[8] = NVARCHARTYPE;    // OLE string
    map[11] = BITTYPE;        // Boolean
    map[16] = INT1TYPE;       // signed 8-bit
    map[17] = INT1TYPE;       // unsigned 8-bit
    map[18] = INT2TYPE;       // unsigned 16-bit
    map[19] = INT4TYPE;       // unsigned 32-bit
    map[20] = INT8TYPE;       // 64-bit
    map[21] = INT8TYPE;       // unsigned 64-bit
    // This code does not fit in a byte, so variant codes must be carried in a wider type up to the
    // lookup.
    map[256] = BIGVARCHRTYPE; // 8-bit string
    return map;
}

// Both holders are given their tables by Tds7NetInitialize; the accessors below are meant for use
// between that call and Tds7NetFinalize.
TUnitObject<TTdsTypeToDetailsArray> GTdsTypes{"The base TDS type table", "Tds7Net"};
TUnitObject<TTdsTypeToDetailsArray> GTds7Types{"The TDS 7 type table", "Tds7Net"};

} // namespace

const std::array<uint8_t, VariantTypeToTdsParamTypeSize> VariantTypeToTdsParamType = MakeVariantTypeMap();

// The position is the ProcID, so the order is fixed: entry 10 is sp_executesql. The empty entry 0
// keeps the index equal to the ID without an offset.
const std::array<const char*, 16> TdsProcNames = {"",
                                                  "sp_cursor",
                                                  "sp_cursoropen",
                                                  "sp_cursorprepare",
                                                  "sp_cursorexecute",
                                                  "sp_cursorprepexec",
                                                  "sp_cursorunprepare",
                                                  "sp_cursorfetch",
                                                  "sp_cursoroption",
                                                  "sp_cursorclose",
                                                  "sp_executesql",
                                                  "sp_prepare",
                                                  "sp_execute",
                                                  "sp_prepexec",
                                                  "sp_prepexecrpc",
                                                  "sp_unprepare"};

// Indexed directly by the status, so the "Unknown" entries hold places 3 to 15 and keep the last
// text at 16. The text for 2 is several literals joined by the compiler. A comma lost between two
// entries would join them likewise, shift the later ones and leave a null pointer at the end.
const std::array<const char*, 17> CursorStatusTexts = {
    "Procedure executed successfully.",
    "Procedure failed.",
    "A fetch in a negative direction caused the cursor position to be set to the beginning of the result "
    "set, "
    "when the fetch would have logically been before the results.",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "A fast-forward cursor was automatically closed."};

void InitTdsTypes(TTdsTypeToDetailsArray& table) {
    // Clears the entries that no row names; their empty TypeName is what CheckTdsType takes as
    // undefined.
    table.fill(TTdsTypeDatails());
    for (const TTypeRow& row : kBaseRows)
        FillRow(table, row);
}

// The base must already be filled by InitTdsTypes. The copy replaces the whole table, so it comes
// first; the size change and the added rows would be lost if made before it.
void InitTds7Types(const TTdsTypeToDetailsArray& base, TTdsTypeToDetailsArray& table) {
    table = base;
    // The base row says 65536. Only the copy changes, so the two tables differ here on purpose.
    table[BINARYTYPE].MaxSize = 8000;
    for (const TTypeRow& row : kTds7Rows)
        FillRow(table, row);
}

const TTdsTypeToDetailsArray& TdsTypeTable() {
    return GTdsTypes.Get();
}

const TTdsTypeToDetailsArray& Tds7TypeTable() {
    return GTds7Types.Get();
}

// Returns a reference into the shared table, not a copy, so it must not be kept past
// Tds7NetFinalize. Byte 0x24 gives the GUIDTYPE record; 0x21 has no row and raises.
const TTdsTypeDatails& CheckTdsType(uint8_t type) {
    const TTdsTypeDatails& d = Tds7TypeTable()[type];
    // TypeName is the test because the other texts can be empty in a defined row: INTNTYPE has no
    // DisplayName, and XMLTYPE has no Declaration.
    if (d.TypeName.empty())
        throw ETDSProtocolError(FormatArgs, TdsConsts::SUnknownSqlType, type);
    return d;
}

uint8_t VariantTypeToTdsType(int32_t variantType) {
    // Both bounds are checked on the signed value, before the cast to size_t would turn a negative
    // code into a huge index. Code 8 gives NVARCHARTYPE, 300 fails here, and 14 passes but fails
    // below because its entry is 0.
    if (variantType < 0 || variantType >= int32_t(VariantTypeToTdsParamTypeSize))
        throw Exception(FormatArgs, TdsConsts::SVariantTypeOutOfRange, variantType);
    const uint8_t type = VariantTypeToTdsParamType[size_t(variantType)];
    if (type == 0)
        throw Exception(FormatArgs, TdsConsts::SUnknownVariantType, variantType);
    return type;
}

// Builds both tables completely before starting either holder, so an exception while filling them
// leaves no half-built table in use.
void Tds7NetInitialize() {
    auto base = std::make_unique<TTdsTypeToDetailsArray>();
    InitTdsTypes(*base);
    auto tds7 = std::make_unique<TTdsTypeToDetailsArray>();
    InitTds7Types(*base, *tds7);
    // Hands over ownership and leaves the local pointer null, so this has to follow InitTds7Types,
    // which still reads the base through it.
    GTdsTypes.Start(std::move(base));
    GTds7Types.Start(std::move(tds7));
}

// Stops in the reverse order of the start. References obtained from TdsTypeTable, Tds7TypeTable or
// CheckTdsType must be out of use by now.
void Tds7NetFinalize() {
    GTds7Types.Stop();
    GTdsTypes.Stop();
}

} // namespace tessaly
