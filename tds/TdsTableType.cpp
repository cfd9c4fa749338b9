#include "tds/TdsTableType.h"

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSSQLInfo.h"
#include "runtime/RtlException.h"
#include "tds/Tds7Net.h"

namespace tessaly {

namespace {

using namespace TdsTypes;

// ODBC SQL type codes the describe result uses.
constexpr int16_t odbcGuid = -11;
constexpr int16_t odbcWLongVarChar = -10;
constexpr int16_t odbcWVarChar = -9;
constexpr int16_t odbcWChar = -8;
constexpr int16_t odbcTinyInt = -6;
constexpr int16_t odbcBigInt = -5;
constexpr int16_t odbcVarBinary = -3;
constexpr int16_t odbcBinary = -2;
constexpr int16_t odbcChar = 1;
constexpr int16_t odbcNumeric = 2;
constexpr int16_t odbcInteger = 4;
constexpr int16_t odbcSmallInt = 5;
constexpr int16_t odbcReal = 7;
constexpr int16_t odbcVarChar = 12;

// Indexed by ODBC code + 11.
constexpr uint16_t COdbcToOleDb[] = {
    72,  // -11 GUID
    130, // -10 WLONGVARCHAR
    130, // -9 WVARCHAR
    130, // -8 WCHAR
    11,  // -7 BIT
    17,  // -6 TINYINT
    20,  // -5 BIGINT
    128, // -4 LONGVARBINARY
    128, // -3 VARBINARY
    128, // -2 BINARY
    129, // -1 LONGVARCHAR
    0,   // 0
    129, // 1 CHAR
    131, // 2 NUMERIC
    6,   // 3 DECIMAL
    3,   // 4 INTEGER
    2,   // 5 SMALLINT
    5,   // 6 FLOAT
    4,   // 7 REAL
    5,   // 8 DOUBLE
    7,   // 9 DATETIME
    145, // 10 TIME
    135, // 11 TIMESTAMP
    129, // 12 VARCHAR
};

// Codes whose precision and scale the result gives.
bool HasPrecisionAndScale(int16_t odbc) {
    return odbc == -7 || odbc == odbcTinyInt || odbc == odbcBigInt ||
           (odbc >= odbcNumeric && odbc <= odbcReal);
}

bool IsDateOrTimeType(uint8_t tdsType) {
    return tdsType >= DATENTYPE && tdsType <= DATETIMEOFFSETNTYPE;
}

// The legacy and nullable type bytes of the describe result become the ones a result
// set's column metadata would carry.
uint8_t ResultTdsType(uint8_t ssType, int16_t odbc) {
    switch (ssType) {
    case TEXTTYPE:
        return odbc == odbcWLongVarChar ? NTEXTTYPE : ssType;
    case VARBINARYTYPE:
        if (odbc == odbcGuid)
            return GUIDTYPE;
        if (odbc == odbcVarBinary)
            return BIGVARBINTYPE;
        if (odbc == odbcBinary)
            return BIGBINARYTYPE;
        return ssType;
    case INTNTYPE:
        switch (odbc) {
        case odbcTinyInt:
            return INT1TYPE;
        case odbcBigInt:
            return INT8TYPE;
        case odbcInteger:
            return INT4TYPE;
        case odbcSmallInt:
            return INT2TYPE;
        default:
            return ssType;
        }
    case VARCHARTYPE:
        switch (odbc) {
        case odbcWVarChar:
            return NVARCHARTYPE;
        case odbcWChar:
            return NCHARTYPE;
        case odbcChar:
            return BIGCHARTYPE;
        case odbcVarChar:
            return BIGVARCHRTYPE;
        default:
            return ssType;
        }
    case BITTYPE:
        return BITNTYPE;
    case NUMERICNTYPE:
        return odbc == odbcBigInt ? INT8TYPE : DECIMALNTYPE;
    case FLTNTYPE:
        return odbc == odbcReal ? FLT4TYPE : FLT8TYPE;
    default:
        return ssType;
    }
}

// The variable-length types whose (max) form the result gives with length 0.
bool IsPlpCapable(uint8_t tdsType) {
    return tdsType == BIGVARBINTYPE || tdsType == BIGVARCHRTYPE || tdsType == NVARCHARTYPE;
}

uint16_t DateOrTimeDataType(uint8_t tdsType) {
    switch (tdsType) {
    case DATENTYPE:
        return dtDate;
    case TIMENTYPE:
        return dtTime;
    case DATETIME2NTYPE:
        return dtSQLTimeStamp;
    default:
        return dtSQLTimeStampOffset;
    }
}

} // namespace

uint16_t OdbcToOleDbType(int32_t odbcType) {
    if (odbcType < -11 || odbcType > 12)
        return 0;
    return COdbcToOleDb[odbcType + 11];
}

int32_t GetTypeSize(uint16_t dataType) {
    switch (dataType) {
    case dtUnknown:
        return 24;
    case dtInt8:
    case dtUInt8:
        return 1;
    case dtInt16:
    case dtUInt16:
    case dtBoolean:
        return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
        return 4;
    case dtInt64:
    case dtUInt64:
    case dtDouble:
    case dtCurrency:
    case dtDate:
    case dtTime:
    case dtTable:
        return 8;
    case dtDateTime:
        return 16;
    case dtDecimalCurrency:
        return 19;
    case dtVariant:
    case dtXml:
        return 24;
    case dtSQLTimeStamp:
        return 27;
    case dtSQLTimeStampOffset:
        return 34;
    case dtGuid:
        return 38;
    case dtExtended:
    case dtDecimalBCD:
        return 68;
    default:
        throw Exception(TdsTableTypeConsts::SSizeByOctetLength);
    }
}

std::string TableTypeColumnsProcName(const std::string& database) {
    std::string escaped;
    for (const char c : database) {
        escaped += c;
        if (c == ']')
            escaped += ']';
    }
    return "[" + escaped + "].[sys].sp_table_type_columns_100";
}

TTableTypeColumn DescribeTableTypeColumn(const TTableTypeColumnRow& row, bool useDecimalCurrency,
                                         bool useDecimalBCD, bool wideMemos) {
    TTableTypeColumn info;
    info.FieldNo = static_cast<uint16_t>(row.OrdinalPosition);
    info.Name = row.ColumnName;
    info.Nullable = row.Nullable;
    info.TdsType = row.SsDataType;
    int16_t odbc = row.DataType;
    info.IsLong = info.TdsType == IMAGETYPE || info.TdsType == TEXTTYPE || info.TdsType == NTEXTTYPE;
    const bool isFixed = odbc == odbcChar || odbc == odbcWChar;
    if (info.TdsType == DECIMALNTYPE)
        odbc = odbcNumeric;

    // Dates and times carry their fractional-second scale too: without it a
    // datetime2(7) value would be sent with whole seconds only.
    const bool dateOrTime = IsDateOrTimeType(info.TdsType);
    if (HasPrecisionAndScale(odbc) || dateOrTime) {
        if (row.Precision)
            info.Precision = static_cast<uint16_t>(*row.Precision);
        if (row.Scale)
            info.Scale = static_cast<uint16_t>(*row.Scale);
    }

    // The server's own date and time types need no ODBC detour (ODBC 2 codes know no
    // time or offset type); every other type maps as a described parameter does.
    if (dateOrTime) {
        info.DataType = DateOrTimeDataType(info.TdsType);
    } else {
        const uint16_t oleDbType = OdbcToOleDbType(odbc);
        if (!OLEDBTypeToDataType(oleDbType, info.IsLong, isFixed, useDecimalCurrency, useDecimalBCD, false,
                                 info.Precision, info.Scale, true, wideMemos, info.DataType, prDirect))
            throw Exception(FormatArgs, TdsTableTypeConsts::SCannotConvertOleDbType,
                            static_cast<int32_t>(oleDbType));
    }

    info.TdsType = ResultTdsType(info.TdsType, odbc);

    if (row.CharOctetLength)
        info.Length = *row.CharOctetLength;
    else if (row.Length && (info.TdsType == INTNTYPE || info.TdsType == BITNTYPE))
        info.Length = *row.Length & 0xFFFF;
    else
        info.Length = GetTypeSize(info.DataType);
    if (info.Length < 0)
        throw Exception(TdsTableTypeConsts::SNegativeSize);
    if (info.Length == 0) {
        // A (max) column is described with length 0; its values travel as PLP, whose
        // column length is 0xFFFF.
        info.Length = IsPlpCapable(info.TdsType) ? 0xFFFF : GetTypeSize(info.DataType);
    }

    info.Flags = 0x000C | (info.Nullable ? 0x0001 : 0);
    return info;
}

} // namespace tessaly
