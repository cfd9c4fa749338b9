/*
 * Fills the process-wide list of database types with the SQL Server entries and builds the one
 * converter manager for that server from the constant tables below. Initialisation registers the
 * types first and then starts the manager, whose constructor turns the fetch table and the XML
 * table into converters. Mapping rules reach that same manager through MSConverterManager(), so
 * connections and commands share its converters. Apart from that, GetDBType is a pure function
 * that translates an OLE DB column description into one of the 3xx codes.
 */
#include "mssql/MSDataTypeMap.h"

#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {

// One entry for DBTypeInfos. The two flags are handed on as they stand: Varchar has a length but
// no scale, Decimal has both, Int has neither.
struct TMSDBType {
    uint16_t Code;
    const char* Name;
    bool HasLength;
    bool HasScale;
};

// "Numeric" is a second name of 306; the list keeps the first entry of a code, so
// 306 always reads as "Decimal".
constexpr TMSDBType CMSDBTypes[] = {
    {msBit, "Bit", false, false},
    {msTinyint, "Tinyint", false, false},
    {msSmallint, "Smallint", false, false},
    {msInt, "Int", false, false},
    {msBigint, "Bigint", false, false},
    {msDecimal, "Decimal", true, true},
    {msDecimal, "Numeric", true, true},
    {msSmallmoney, "Smallmoney", false, false},
    {msMoney, "Money", false, false},
    {msFloat, "Float", false, false},
    {msReal, "Real", false, false},
    {msDatetime, "Datetime", false, false},
    {msSmalldatetime, "Smalldatetime", false, false},
    {msDate, "Date", false, false},
    {msTime, "Time", false, false},
    {msDatetime2, "Datetime2", false, false},
    {msDatetimeoffset, "Datetimeoffset", false, false},
    {msChar, "Char", true, false},
    {msVarchar, "Varchar", true, false},
    {msText, "Text", false, false},
    {msNChar, "NChar", true, false},
    {msNVarchar, "NVarchar", true, false},
    {msNText, "NText", false, false},
    {msBinary, "Binary", true, false},
    {msVarbinary, "Varbinary", true, false},
    {msImage, "Image", false, false},
    {msTimestamp, "Timestamp", false, false},
    {msUniqueIdentifier, "UniqueIdentifier", false, false},
    {msSqlVariant, "SqlVariant", false, false},
    {msXml, "Xml", false, false},
};

// One permitted mapping of a server column. For example, a decimal column of scale 2 can become
// dtDouble, dtDecimalBCD or dtString, but the integer types are offered only when the scale is 0,
// so no fraction is lost by the mapping.
struct TMSFetch {
    uint16_t DBType;
    uint16_t DataType;
    uint16_t FetchDataType;
    bool ScaleZero; // offered only for columns of scale 0
};

// A column of DBType may become a field of DataType; its value is read as
// FetchDataType and converted from there. The other server types keep the data
// types the protocol layer gives them.
constexpr TMSFetch CMSFetchConverters[] = {
    {msDecimal, dtDouble, dtDouble, false},
    {msDecimal, dtDecimalCurrency, dtDouble, false},
    {msDecimal, dtDecimalBCD, dtDecimalBCD, false},
    {msDecimal, dtInt16, dtDecimalBCD, true},
    {msDecimal, dtUInt16, dtDecimalBCD, true},
    {msDecimal, dtInt32, dtDecimalBCD, true},
    {msDecimal, dtUInt32, dtDecimalBCD, true},
    {msDecimal, dtInt64, dtDecimalBCD, true},
    {msDecimal, dtUInt64, dtDecimalBCD, true},
    {msDecimal, dtString, dtDecimalBCD, false},
    {msDecimal, dtWideString, dtDecimalBCD, false},
    {msTinyint, dtInt16, dtUInt8, false},
    {msTinyint, dtUInt16, dtUInt8, false},
    {msTinyint, dtInt32, dtUInt8, false},
    {msTinyint, dtUInt32, dtUInt8, false},
    {msTinyint, dtInt64, dtUInt8, false},
    {msTinyint, dtUInt64, dtUInt8, false},
    {msTinyint, dtString, dtUInt8, false},
    {msTinyint, dtWideString, dtUInt8, false},
    {msDatetime2, dtSQLTimeStamp, dtSQLTimeStamp, false},
    {msDatetime2, dtString, dtSQLTimeStamp, false},
    {msDatetime2, dtWideString, dtSQLTimeStamp, false},
    {msChar, dtString, dtString, false},
    {msChar, dtFixedString, dtString, false},
    {msChar, dtWideString, dtWideString, false},
    {msChar, dtFixedWideString, dtWideString, false},
    {msVarchar, dtString, dtString, false},
    {msVarchar, dtWideString, dtWideString, false},
    {msNChar, dtString, dtString, false},
    {msNChar, dtFixedString, dtString, false},
    {msNChar, dtWideString, dtWideString, false},
    {msNChar, dtFixedWideString, dtWideString, false},
    {msNVarchar, dtString, dtString, false},
    {msNVarchar, dtWideString, dtWideString, false},
    // Text is read as 8-bit large text, NText and Xml as UTF-16 large text.
    {msText, dtMemo, dtMemo, false},
    {msText, dtWideMemo, dtWideMemo, false},
    {msText, dtString, dtMemo, false},
    {msText, dtWideString, dtMemo, false},
    {msNText, dtMemo, dtMemo, false},
    {msNText, dtWideMemo, dtWideMemo, false},
    {msNText, dtString, dtWideMemo, false},
    {msNText, dtWideString, dtWideMemo, false},
    {msXml, dtMemo, dtMemo, false},
    {msXml, dtWideMemo, dtWideMemo, false},
    {msXml, dtString, dtWideMemo, false},
    {msXml, dtWideString, dtWideMemo, false},
};

// dtXml converts as dtWideMemo does: each pair takes the routines of the default
// pair named beside it. Between the large-object kinds (dtBlob, dtMemo, dtWideMemo,
// dtXml) the routine is the one that hands the large-object reference on unchanged;
// it is taken from the default dtBlob/dtMemo pair.
struct TXmlPair {
    uint16_t Source;
    uint16_t Dest;
    uint16_t AsSource; // the default pair whose routines serve
    uint16_t AsDest;
};

// AsSource and AsDest must name a pair that the default table holds, or the entry adds nothing.
// The three entries that name dtBlob and dtMemo (wide memo to XML, XML to wide memo, XML to blob)
// are recognised by that very pair in AddXmlConverters, so the pair is also a marker and not just
// a lookup key.
constexpr TXmlPair CXmlPairs[] = {
    {dtString, dtXml, dtString, dtWideMemo},
    {dtWideString, dtXml, dtWideString, dtWideMemo},
    {dtStringByRef, dtXml, dtStringByRef, dtWideMemo},
    {dtWideStringByRef, dtXml, dtWideStringByRef, dtWideMemo},
    {dtFixedBinary, dtXml, dtFixedBinary, dtBlob},
    {dtMemo, dtXml, dtMemo, dtWideMemo},
    {dtWideMemo, dtXml, dtBlob, dtMemo},
    {dtBlob, dtXml, dtBlob, dtWideMemo},
    {dtXml, dtString, dtWideMemo, dtString},
    {dtXml, dtWideString, dtWideMemo, dtWideString},
    {dtXml, dtStringByRef, dtWideMemo, dtStringByRef},
    {dtXml, dtWideStringByRef, dtWideMemo, dtWideStringByRef},
    {dtXml, dtFixedBinary, dtWideMemo, dtFixedBinary},
    {dtXml, dtMemo, dtWideMemo, dtMemo},
    {dtXml, dtWideMemo, dtBlob, dtMemo},
    {dtXml, dtBlob, dtBlob, dtMemo},
};

// OLE DB type indicators and column flags.
constexpr uint16_t DBTYPE_I2 = 2;
constexpr uint16_t DBTYPE_I4 = 3;
constexpr uint16_t DBTYPE_R4 = 4;
constexpr uint16_t DBTYPE_R8 = 5;
constexpr uint16_t DBTYPE_CY = 6;
constexpr uint16_t DBTYPE_DATE = 7;
constexpr uint16_t DBTYPE_BOOL = 11;
constexpr uint16_t DBTYPE_VARIANT = 12;
constexpr uint16_t DBTYPE_UI1 = 17;
constexpr uint16_t DBTYPE_UI2 = 18;
constexpr uint16_t DBTYPE_UI4 = 19;
constexpr uint16_t DBTYPE_I8 = 20;
constexpr uint16_t DBTYPE_UI8 = 21;
constexpr uint16_t DBTYPE_GUID = 72;
constexpr uint16_t DBTYPE_BYTES = 128;
constexpr uint16_t DBTYPE_STR = 129;
constexpr uint16_t DBTYPE_WSTR = 130;
constexpr uint16_t DBTYPE_NUMERIC = 131;
constexpr uint16_t DBTYPE_DBDATE = 133;
constexpr uint16_t DBTYPE_DBTIMESTAMP = 135;
constexpr uint16_t DBTYPE_XML = 141;
constexpr uint16_t DBTYPE_DBTIME2 = 145;
constexpr uint16_t DBTYPE_DBTIMESTAMPOFFSET = 146;
// The flags are single bits and may be set together, so they are tested with a mask and never
// compared as whole numbers.
constexpr uint32_t DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10;
constexpr uint32_t DBCOLUMNFLAGS_ISLONG = 0x80;
constexpr uint32_t DBCOLUMNFLAGS_ISROWVER = 0x200;

// Holds the single manager from MSDataTypeMapInitialize to MSDataTypeMapFinalize. The text names
// it and its unit.
TUnitObject<TMSConverterManager> GMSConverterManager{"The SQL Server converter manager", "MSDataTypeMap"};

// Long data first, then fixed length, else the variable-length type.
uint16_t ByLength(uint32_t flags, uint16_t longType, uint16_t fixedType, uint16_t varType) {
    // The order decides when both bits are set: flags 0x90 on a DBTYPE_STR column give msText, not
    // msChar.
    if ((flags & DBCOLUMNFLAGS_ISLONG) != 0)
        return longType;
    if ((flags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0)
        return fixedType;
    return varType;
}

} // namespace

// ---- TMSConverterManager -------------------------------------------------------------

TMSConverterManager::TMSConverterManager() {
    // The base constructor has already run here, which AddXmlConverters relies on: it looks up its
    // routines in the default on-demand table.
    AddFetchConverters();
    AddXmlConverters();
}

void TMSConverterManager::AddFetchConverters() {
    for (const TMSFetch& f : CMSFetchConverters) {
        // The same number fills both scale arguments. With 0 the converter is tied to columns of
        // scale 0; with -1, as in the arguments before it, there is no restriction.
        const int32_t scale = f.ScaleZero ? 0 : -1;
        // No routines of its own are given for the pair, only the type in which the value is read
        // first.
        AddFetchConverter(f.DBType, -1, -1, scale, scale, f.DataType, f.FetchDataType, nullptr, nullptr);
    }
}

void TMSConverterManager::AddXmlConverters() {
    for (const TXmlPair& pair : CXmlPairs) {
        // A manager made without the default table has nothing to take them from.
        const TOnDemandConverter* as = FindOnDemandConverter(pair.AsSource, pair.AsDest);
        if (as == nullptr)
            continue;
        // For the marked pairs the Get routine fills both slots, so dtWideMemo to dtXml passes the
        // reference on whichever way the value travels. Other pairs keep the Put routine of their
        // model: dtString to dtXml takes both routines of dtString to dtWideMemo.
        const bool lob = pair.AsSource == dtBlob && pair.AsDest == dtMemo;
        // The large-object routine serves both directions.
        AddOnDemandConverter(pair.Source, pair.Dest, as->GetDataConverter,
                             lob ? as->GetDataConverter : as->PutDataConverter);
    }
}

std::string TMSConverterManager::GetDateFormat() const {
    // The three formats belong together: the date-time format is this one, a blank and the time
    // format, with three digits of milliseconds.
    return "yyyy-mm-dd";
}

std::string TMSConverterManager::GetTimeFormat() const {
    return "hh:mm:ss.zzz";
}

std::string TMSConverterManager::GetDateTimeFormat() const {
    return "yyyy-mm-dd hh:mm:ss.zzz";
}

uint16_t TMSConverterManager::GetDBProvider() const {
    return MSProvider;
}

uint16_t TMSConverterManager::GetDBType(uint16_t oleDbType, uint32_t flags, int32_t precision) {
    // Unsigned indicators share the case of the signed type of the same width, since SQL Server
    // has no unsigned types of two, four or eight bytes.
    switch (oleDbType) {
    case DBTYPE_I2:
    case DBTYPE_UI2:
        return msSmallint;
    case DBTYPE_I4:
    case DBTYPE_UI4:
        return msInt;
    case DBTYPE_R4:
        return msReal;
    case DBTYPE_R8:
        return msFloat;
    case DBTYPE_CY:
        // A smallmoney column has precision 10 and a money column 19, so the test at 10 tells them
        // apart.
        return precision > 10 ? msMoney : msSmallmoney;
    case DBTYPE_DATE:
    case DBTYPE_DBTIMESTAMP:
        // Precision counts the characters of the written value. "yyyy-mm-dd hh:mm" has 16 and
        // means smalldatetime; with seconds and three decimals it has 23 and means datetime; a
        // datetime2(7) value has 27 and falls through to datetime2.
        if (precision <= 16)
            return msSmalldatetime;
        return precision <= 23 ? msDatetime : msDatetime2;
    case DBTYPE_BOOL:
        return msBit;
    case DBTYPE_VARIANT:
        return msSqlVariant;
    case DBTYPE_UI1:
        return msTinyint;
    case DBTYPE_I8:
    case DBTYPE_UI8:
        return msBigint;
    case DBTYPE_GUID:
        return msUniqueIdentifier;
    case DBTYPE_BYTES:
        // Must come before ByLength: a row version is eight bytes of fixed length, so its
        // fixed-length flag would otherwise make it msBinary.
        if ((flags & DBCOLUMNFLAGS_ISROWVER) != 0)
            return msTimestamp;
        return ByLength(flags, msImage, msBinary, msVarbinary);
    case DBTYPE_STR:
        return ByLength(flags, msText, msChar, msVarchar);
    case DBTYPE_WSTR:
        return ByLength(flags, msNText, msNChar, msNVarchar);
    case DBTYPE_NUMERIC:
        return msDecimal;
    case DBTYPE_DBDATE:
        return msDate;
    case DBTYPE_XML:
        return msXml;
    case DBTYPE_DBTIME2:
        return msTime;
    case DBTYPE_DBTIMESTAMPOFFSET:
        return msDatetimeoffset;
    default:
        // Real codes start at 301, so 0 cannot be mistaken for a type.
        return 0;
    }
}

// ---- TMSMapRules ---------------------------------------------------------------------

TConverterManager* TMSMapRules::GetConverterManager() const {
    // Rules objects hold no manager themselves; each call asks for the process-wide one.
    return MSConverterManager();
}

// ---- unit ----------------------------------------------------------------------------

TMSConverterManager* MSConverterManager() {
    // The caller gets a borrowed pointer to the object the holder owns. It must not be deleted,
    // nor kept past MSDataTypeMapFinalize.
    return &GMSConverterManager.Get();
}

void MSDataTypeMapInitialize() {
    TDBTypeInfos* infos = DBTypeInfos();
    // The table is added in its own order, which is what makes "Decimal" come before "Numeric" for
    // code 306.
    for (const TMSDBType& type : CMSDBTypes)
        infos->Add(type.Code, type.Name, type.HasLength, type.HasScale);
    // Started last, so the type names are already registered when the manager comes into being.
    GMSConverterManager.Start(std::make_unique<TMSConverterManager>());
}

// The database-type entries stay in the list, which the data-type unit frees.
void MSDataTypeMapFinalize() {
    GMSConverterManager.Stop();
}

} // namespace tessaly
