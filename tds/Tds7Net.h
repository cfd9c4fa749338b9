#pragma once
// The TDS 7 write buffer and the TDS data-type tables.
//
// TTDS7WriteMemoryStream writes an empty value of the NULL-capable writers as NULL
// (all-ones length), holds values to the TDS 7 limits (8000 bytes, 4000 characters),
// and writes the max types in PLP form: total length, one chunk, terminator.
//
// The type table describes every TDS type byte (names, declaration text, length
// prefix, sizes, flags); readers and writers consult it instead of testing type bytes
// one by one. The base table is built first and the TDS 7 table from it; only the
// TDS 7 table is used at run time. Both are built at start-up and only read after.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tds/TdsNet.h"

namespace tessaly {

class TTDS7WriteMemoryStream : public TTDSWriteMemoryStream {
    TESSALY_CLASS(TTDS7WriteMemoryStream, TTDSWriteMemoryStream)
public:
    static constexpr int32_t MaxByteLength = 8000;
    static constexpr int32_t MaxCharLength = 4000;

    TTDS7WriteMemoryStream();
    static std::unique_ptr<TTDSWriteMemoryStream> Create();

    using TTDSWriteMemoryStream::WriteUSVarChar;
    // Not long: at most 8000 bytes, an empty value is NULL. Long (PLP): a null address
    // is PLP NULL (8 bytes FF), anything else one chunk.
    void WriteUSVarByte(const void* data, int32_t count, bool isLong) override;
    void WriteUSVarByteBlob(TBlob* value, bool isLong) override;
    // Text is never NULL: an empty text is an empty value in both forms.
    void WriteUSVarChar(const void* data, int32_t count, bool isLong) override;
    // Not long: at most 4000 characters.
    void WriteUSVarWideChar(const std::u16string& value, bool isLong) override;

private:
    // Total length, the one chunk's length; the bytes and the terminator follow
    // unless the value is empty, whose chunk length is at once the terminator.
    void WritePlpHeader(uint64_t length);
    // A value of `count` bytes in PLP form (one chunk).
    void WritePlpBytes(const void* data, int32_t count);
};

// ---- type tables

// One type byte's description (the record's name is spelled so).
struct TTdsTypeDatails {
    std::string TypeName; // defined exactly when not empty
    std::string DisplayName;
    std::string Declaration; // "%s" (length or scale), "%d,%d" (precision, scale) or fixed
    int32_t LengthClass = 0; // prefix width: 0 none, 1 one byte, 2 two, 3 four
    int32_t MaxSize = 0;
    int32_t Precision = 0;
    int32_t Scale = 0;
    bool IsCharacter = false;
    bool IsAnsi = false;
    bool IsUnicode = false;
    bool IsBinary = false;
    bool IsUDT = false;
    bool IsXML = false;
    bool MaxCapable = false;
    bool IsLob = false;
    bool HasXmlSchema = false;
    bool HasTextPtr = false;
    bool IsDecimal = false;
    bool IsNullableFixed = false;
    bool IsVariable = false;
    bool IsFixedLength = false;
    bool HasDeclArg = false;
    uint8_t VariantPropBytes = 0;
};

using TTdsTypeToDetailsArray = std::array<TTdsTypeDatails, 256>;

// Type bytes of the TDS grammar that the client names.
namespace TdsTypes {
constexpr uint8_t NULLTYPE = 0x1F;
constexpr uint8_t IMAGETYPE = 0x22;
constexpr uint8_t TEXTTYPE = 0x23;
constexpr uint8_t GUIDTYPE = 0x24;
constexpr uint8_t VARBINARYTYPE = 0x25;
constexpr uint8_t INTNTYPE = 0x26;
constexpr uint8_t VARCHARTYPE = 0x27;
constexpr uint8_t DATENTYPE = 0x28;
constexpr uint8_t TIMENTYPE = 0x29;
constexpr uint8_t DATETIME2NTYPE = 0x2A;
constexpr uint8_t DATETIMEOFFSETNTYPE = 0x2B;
constexpr uint8_t BINARYTYPE = 0x2D;
constexpr uint8_t CHARTYPE = 0x2F;
constexpr uint8_t INT1TYPE = 0x30;
constexpr uint8_t BITTYPE = 0x32;
constexpr uint8_t INT2TYPE = 0x34;
constexpr uint8_t INT4TYPE = 0x38;
constexpr uint8_t DATETIM4TYPE = 0x3A;
constexpr uint8_t FLT4TYPE = 0x3B;
constexpr uint8_t MONEYTYPE = 0x3C;
constexpr uint8_t DATETIMETYPE = 0x3D;
constexpr uint8_t FLT8TYPE = 0x3E;
constexpr uint8_t SSVARIANTTYPE = 0x62;
constexpr uint8_t NTEXTTYPE = 0x63;
constexpr uint8_t BITNTYPE = 0x68;
constexpr uint8_t DECIMALNTYPE = 0x6A;
constexpr uint8_t NUMERICNTYPE = 0x6C;
constexpr uint8_t FLTNTYPE = 0x6D;
constexpr uint8_t MONEYNTYPE = 0x6E;
constexpr uint8_t DATETIMNTYPE = 0x6F;
constexpr uint8_t MONEY4TYPE = 0x7A;
constexpr uint8_t INT8TYPE = 0x7F;
constexpr uint8_t BIGVARBINTYPE = 0xA5;
constexpr uint8_t BIGVARCHRTYPE = 0xA7;
constexpr uint8_t BIGBINARYTYPE = 0xAD;
constexpr uint8_t BIGCHARTYPE = 0xAF;
constexpr uint8_t NVARCHARTYPE = 0xE7;
constexpr uint8_t NCHARTYPE = 0xEF;
constexpr uint8_t UDTTYPE = 0xF0;
constexpr uint8_t XMLTYPE = 0xF1;
constexpr uint8_t TABLETYPE = 0xF3;
} // namespace TdsTypes

// Empties every record, then fills the base rows.
void InitTdsTypes(TTdsTypeToDetailsArray& table);
// The base table with BINARYTYPE's size at 8000, and the TDS 7 rows.
void InitTds7Types(const TTdsTypeToDetailsArray& base, TTdsTypeToDetailsArray& table);

// The process-wide tables (built by the unit Tds7Net).
const TTdsTypeToDetailsArray& TdsTypeTable();
const TTdsTypeToDetailsArray& Tds7TypeTable();
// The TDS 7 record of a type byte; an undefined byte raises "Unknown Sql type %X".
const TTdsTypeDatails& CheckTdsType(uint8_t type);

// Variant type code (OLE numbering, 0..257) -> the TDS type byte a parameter holding
// such a value is sent as; 0 for none.
constexpr size_t VariantTypeToTdsParamTypeSize = 258;
extern const std::array<uint8_t, VariantTypeToTdsParamTypeSize> VariantTypeToTdsParamType;
// The mapped type byte; a code beyond the table or without a mapping raises.
uint8_t VariantTypeToTdsType(int32_t variantType);

// The RPC system procedures by ProcID (1..15); entry 0 is empty.
extern const std::array<const char*, 16> TdsProcNames;
// The return-status texts of the server-cursor procedures (0..16).
extern const std::array<const char*, 17> CursorStatusTexts;

void Tds7NetInitialize();
void Tds7NetFinalize();

} // namespace tessaly
