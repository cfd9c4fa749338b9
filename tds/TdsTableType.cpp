/*
 * Turns the name of a table type into the column metadata of a record set whose rows are sent as a
 * table-valued parameter. Opening that record set marks its command as executed without running
 * it; a second record set calls sp_table_type_columns_100 instead. Each row of that call goes
 * through DescribeTableTypeColumn into the command's field infos, and the field descriptions are
 * built from those infos afterwards. The functions for a bound parameter check its object and
 * declare its type, splitting the name with the same helper as the describe call, so both settle
 * on the same schema.
 */
#include "tds/TdsTableType.h"

#include "dataset/QvMetaData.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSClasses.h"
#include "mssql/MSConsts.h"
#include "mssql/MSSQLInfo.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlException.h"
#include "tds/Tds7Net.h"
#include "tds/TdsConsts.h"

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
    // The range 2 to 7 takes in NUMERIC, DECIMAL, INTEGER, SMALLINT, FLOAT and REAL, and -7 is
    // BIT. DOUBLE (8) lies outside, so its precision and scale stay 0.
    return odbc == -7 || odbc == odbcTinyInt || odbc == odbcBigInt ||
           (odbc >= odbcNumeric && odbc <= odbcReal);
}

// The four type bytes are consecutive in TDS (date, time, datetime2, datetimeoffset), so a range
// test is enough. The older datetime types are not among them and take the ODBC route.
bool IsDateOrTimeType(uint8_t tdsType) {
    return tdsType >= DATENTYPE && tdsType <= DATETIMEOFFSETNTYPE;
}

// The legacy and nullable type bytes of the describe result become the ones a result
// set's column metadata would carry.
uint8_t ResultTdsType(uint8_t ssType, int16_t odbc) {
    // One legacy byte can stand for several types, and the ODBC code decides between them:
    // VARCHARTYPE with -9 becomes NVARCHARTYPE, with 12 BIGVARCHRTYPE. A pair not listed keeps its
    // byte.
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
        // Only REAL selects the 4-byte form; any other code, even an unexpected one, gets the
        // 8-byte form.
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
    // Reached only for DATETIMEOFFSETNTYPE, because the caller tests IsDateOrTimeType first.
    default:
        return dtSQLTimeStampOffset;
    }
}

} // namespace

uint16_t OdbcToOleDbType(int32_t odbcType) {
    // The bounds match the 24 entries: -11 reads index 0 and 12 reads index 23. WVARCHAR, -9,
    // reads index 2 and gives 130.
    if (odbcType < -11 || odbcType > 12)
        return 0;
    return COdbcToOleDb[odbcType + 11];
}

// Character and binary types are not listed, because the type alone does not tell their size; they
// end in the exception when the row brings no usable octet length.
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

namespace {

// "[part]" with every "]" doubled: any name stays one name inside SQL text.
std::string Bracketed(const std::string& part) {
    std::string escaped = "[";
    // For a]b the loop builds [a]]b, and the closing bracket makes it [a]]b].
    for (const char c : part) {
        escaped += c;
        if (c == ']')
            escaped += ']';
    }
    return escaped + "]";
}

} // namespace

std::string TableTypeColumnsProcName(const std::string& database) {
    // Expects a database name: an empty one would give "[]" as the first part, so
    // InternalCreateFieldDescs uses the unprefixed procedure name in that case.
    return Bracketed(database) + ".[sys].sp_table_type_columns_100";
}

void SplitTableTypeName(const std::string& typeName, std::string& database, std::string& schema,
                        std::string& name) {
    const TMSSQLInfo& info = MSSQLInfo();
    info.SplitObjectName(typeName, database, schema, name);
    // Quotes come off only after the split; without them a dot inside a quoted name would look
    // like a separator. The database may stay empty, the schema never does.
    database = info.UnQuote(database);
    schema = info.UnQuote(schema);
    name = info.UnQuote(name);
    if (schema.empty())
        schema = "dbo";
}

TTDSTableTypeRecordSet* TableParamRecordSet(TSharedObject* object, int32_t idx) {
    // A cast of a null pointer gives null, so a missing object, an object of another class and a
    // table with another kind of data all end in the same error. A non-null rows implies a
    // non-null table, which keeps the GetIsNull call below valid.
    auto* table = dynamic_cast<TMSSQLTableObject*>(object);
    auto* rows = table != nullptr ? dynamic_cast<TTDSTableTypeRecordSet*>(table->GetData()) : nullptr;
    if (rows == nullptr || table->GetIsNull())
        throw Exception(FormatArgs, TdsConsts::SNotTableObject, idx);
    if (rows->TableTypeName().empty())
        throw Exception(FormatArgs, TdsTableTypeConsts::SNoTableTypeName, idx);
    return rows;
}

std::string TableParamDeclaration(TSharedObject* object, int32_t idx) {
    std::string database, schema, name;
    // The database part is split off and dropped: db.dbo.T and T both give [dbo].[T] READONLY.
    SplitTableTypeName(TableParamRecordSet(object, idx)->TableTypeName(), database, schema, name);
    return Bracketed(schema) + "." + Bracketed(name) + " READONLY";
}

// The steps build on each other: the data type comes from the server's own type byte, then that
// byte is replaced, and the length depends on both results. A VARCHARTYPE row with ODBC code -9
// and octet length 100 maps through OLE DB type 130 and ends as NVARCHARTYPE with length 100; with
// octet length 0 its length becomes 0xFFFF.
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
    // DECIMALNTYPE counts as NUMERIC whatever code the row carries: code 3 would map to OLE DB
    // type 6, code 2 maps to 131.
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
        // A code without a mapping reaches the conversion as 0. When the conversion refuses, the
        // error shows the OLE DB number, not the ODBC code.
        const uint16_t oleDbType = OdbcToOleDbType(odbc);
        if (!OLEDBTypeToDataType(oleDbType, info.IsLong, isFixed, useDecimalCurrency, useDecimalBCD, false,
                                 info.Precision, info.Scale, true, wideMemos, info.DataType, prDirect))
            throw Exception(FormatArgs, TdsTableTypeConsts::SCannotConvertOleDbType,
                            static_cast<int32_t>(oleDbType));
    }

    // Replaced only now, since the date test and the data type above rely on the server's own
    // byte. The length choice below needs the new one: BITTYPE, for instance, has become BITNTYPE
    // by then.
    info.TdsType = ResultTdsType(info.TdsType, odbc);

    // The octet length wins whenever the row has one. The plain length counts only for types still
    // INTNTYPE or BITNTYPE here; an integer already resolved to INT4TYPE takes the size of its
    // data type.
    if (row.CharOctetLength)
        info.Length = *row.CharOctetLength;
    else if (row.Length && (info.TdsType == INTNTYPE || info.TdsType == BITNTYPE))
        info.Length = *row.Length & 0xFFFF;
    else
        info.Length = GetTypeSize(info.DataType);
    // Only an octet length from the server can be negative; the masked length and the sizes by
    // type cannot.
    if (info.Length < 0)
        throw Exception(TdsTableTypeConsts::SNegativeSize);
    // Zero for a type without a (max) form falls back to the size by data type, which raises for
    // types GetTypeSize does not list.
    if (info.Length == 0) {
        // A (max) column is described with length 0; its values travel as PLP, whose
        // column length is 0xFFFF.
        info.Length = IsPlpCapable(info.TdsType) ? 0xFFFF : GetTypeSize(info.DataType);
    }

    // A nullable column gets 0x000D, any other 0x000C.
    info.Flags = 0x000C | (info.Nullable ? 0x0001 : 0);
    return info;
}

// ---------------------------------------------------------------------------
// TTDSTableTypeRecordSet

namespace {

// Null and empty values both become nullopt, so a missing number stays distinct from a real 0.
std::optional<int32_t> OptionalInt(TDataHelper& rows, int32_t fieldNo) {
    const Variant v = rows.GetFieldValue(fieldNo);
    if (v.IsNull() || v.IsEmpty())
        return std::nullopt;
    return v.AsInteger();
}

} // namespace

bool TTDSTableTypeRecordSet::SetProp(int32_t prop, const Variant& value) {
    if (prop == propTableTypeName) {
        // The name is stored as given, quotes included, and is split and unquoted anew at each
        // use.
        FTableTypeName = VarToStr(value);
        return true;
    }
    return TTDS7RecordSet::SetProp(prop, value);
}

bool TTDSTableTypeRecordSet::GetProp(int32_t prop, Variant& value) {
    if (prop == propTableTypeName) {
        value = Variant(FTableTypeName);
        return true;
    }
    return TTDS7RecordSet::GetProp(prop, value);
}

// Shared by opening, by field initialisation and by handing out the rows, so it has to tolerate
// repeated calls on the same record set.
void TTDSTableTypeRecordSet::MarkAsParameter() {
    SetExecuteOnOpen(false);
    FInlineLongValues = true;
    FFetchAll = false;
    FFetchRows = 1;
    TTDSCommand* command = GetTDSCommand();
    // The state is set by hand because execution on open is switched off above, and no statement
    // of its own will ever bring the command there.
    command->SetCursorState(csExecuted);
    command->Context().SetProtocol(command->GetProtocol());
}

TTDSTableTypeRecordSet* TTDSTableTypeRecordSet::GetParameterRecordSet() {
    MarkAsParameter();
    return this;
}

void TTDSTableTypeRecordSet::InternalOpen(bool disableInitFields) {
    MarkAsParameter();
    GetCommand()->SetCommandType(ctUnknown);
    GetTDS7Command()->CursorType = ctDefaultResultSet;
    // The application appends the rows itself. Cached and local updates are on before the
    // inherited open, so those rows stay in the client until a statement sends them.
    SetCachedUpdates(true);
    SetLocalUpdate(true);
    TTDS7RecordSet::InternalOpen(disableInitFields);
}

void TTDSTableTypeRecordSet::InitFields() {
    TQvCommand* command = GetCommand();
    // Read before anything changes: ctUnknown here means the fields are wanted without a prepared
    // command, so the executed state is only borrowed for this call.
    const bool unknown = command->GetCommandType() == ctUnknown;
    if (unknown) {
        MarkAsParameter();
        GetTDS7Command()->CursorType = ctDefaultResultSet;
    }
    // A destructor does the restoring so that it also happens when the describe call raises;
    // otherwise the command would go on looking executed after a failure.
    struct TRestore {
        TQvCommand* Command;
        bool Unknown;
        ~TRestore() {
            if (Unknown) {
                Command->SetCursorState(csInactive);
                Command->SetCommandType(ctUnknown);
            }
        }
    } restore{command, unknown};
    TTDS7RecordSet::InitFields();
}

void TTDSTableTypeRecordSet::InternalCreateFieldDescs() {
    TTDS7Command* command = GetTDS7Command();
    TQvConnection* connection = command->GetConnection();
    Assert(connection != nullptr, "TTDSTableTypeRecordSet needs a connection");

    // The parts as names, not as SQL: they travel as parameter values.
    std::string database, schema, name;
    SplitTableTypeName(FTableTypeName, database, schema, name);
    if (database.empty())
        database = connection->Database();

    std::unique_ptr<TQvRecordSet> describe = TTDS7RecordSet::New();
    describe->SetConnection(connection);
    // Joining the transaction of this command lets the describe call see a table type created
    // there and not yet committed.
    describe->SetTransaction(GetCommand()->GetTransaction());
    describe->SetProp(propFetchAll, Variant(true));
    auto* describeCommand = static_cast<TTDS7RecordSet*>(describe.get())->GetTDSCommand();
    // Without a database in the type name or on the connection, the call goes out unprefixed and
    // runs in the session's current database.
    const std::string procName = database.empty() ? std::string("[sys].sp_table_type_columns_100")
                                                  : TableTypeColumnsProcName(database);
    describeCommand->SetSQL(procName);
    describeCommand->ProcName = procName;
    describeCommand->SetProp(31, Variant(true)); // a call by name
    describeCommand->InsertParam(0, "table_name", pdInput, dtWideString, Variant(name));
    describeCommand->InsertParam(1, "table_owner", pdInput, dtWideString, Variant(schema));
    describe->Open();

    TDataHelper rows(describe.get());
    rows.AllocBuffer();
    const auto fieldNo = [&](const char* column) {
        return int32_t(describe->FieldByName(column)->FieldNo());
    };
    // Field numbers are looked up by name once, ahead of the loop, so the column order of the
    // procedure's result does not matter.
    const int32_t ordinalNo = fieldNo("ORDINAL_POSITION"), columnNo = fieldNo("COLUMN_NAME"),
                  dataTypeNo = fieldNo("DATA_TYPE"), octetsNo = fieldNo("CHAR_OCTET_LENGTH"),
                  lengthNo = fieldNo("LENGTH"), precisionNo = fieldNo("PRECISION"),
                  scaleNo = fieldNo("SCALE"), nullableNo = fieldNo("NULLABLE"),
                  ssTypeNo = fieldNo("SS_DATA_TYPE");
    fieldNo("TABLE_NAME");

    TTDSFieldInfos& infos = command->Context().FieldInfos();
    // Emptied first, so that describing again does not append to the columns of an earlier run.
    infos.clear();
    const bool wideMemos = UseWideMemos();
    describe->SetToBegin();
    while (rows.NextRecord()) {
        TTableTypeColumnRow row;
        row.OrdinalPosition = OptionalInt(rows, ordinalNo).value_or(0);
        row.ColumnName = VarToStr(rows.GetFieldValue(columnNo));
        row.DataType = static_cast<int16_t>(OptionalInt(rows, dataTypeNo).value_or(0));
        // The sizes stay optional while the other numbers default to 0: an octet length of 0 can
        // mark a (max) column, whereas a null one leaves the length to the other rules.
        row.CharOctetLength = OptionalInt(rows, octetsNo);
        row.Length = OptionalInt(rows, lengthNo);
        row.Precision = OptionalInt(rows, precisionNo);
        row.Scale = OptionalInt(rows, scaleNo);
        row.Nullable = OptionalInt(rows, nullableNo).value_or(0) != 0;
        row.SsDataType = static_cast<uint8_t>(OptionalInt(rows, ssTypeNo).value_or(0));
        const TTableTypeColumn column =
            DescribeTableTypeColumn(row, command->UseDecimalCurrency(), command->UseDecimalBCD(), wideMemos);

        TTDSFieldInfo& field = infos.emplace_back();
        field.FieldDescKind = fdkData;
        field.FieldNo = column.FieldNo;
        field.ActualFieldNo = column.FieldNo;
        field.Name = column.Name;
        field.BaseColumnName = column.Name;
        field.TdsType = column.TdsType;
        field.Length = static_cast<uint32_t>(column.Length);
        field.Precision = column.Precision;
        field.Scale = column.Scale;
        field.Flags = column.Flags;
        // Looked up with the resolved type byte, not the raw SS_DATA_TYPE; the check after it
        // stops at an entry that has no type name.
        field.TypeDetails = &Tds7TypeTable()[column.TdsType];
        Assert(!field.TypeDetails->TypeName.empty(), "TTDSTableTypeRecordSet: a column type without a name");
    }
    // The buffer is released while the describe record set still exists, because the helper was
    // made over that set.
    rows.FreeBuffer();
    describe.reset();

    // A second pass over the finished infos, since FillFieldDesc is given only the index of a
    // column.
    for (int32_t i = 0; i < static_cast<int32_t>(infos.size()); ++i) {
        std::unique_ptr<TFieldDesc> fieldDesc = CreateFieldDesc();
        // The long flag is derived from the type table here, because the IsLong of the column
        // description is not carried into the field info.
        if (auto* sqlField = dynamic_cast<TSqlFieldDesc*>(fieldDesc.get()))
            sqlField->FIsLong = Tds7TypeTable()[infos[size_t(i)].TdsType].LengthClass == 3;
        // The owning pointer itself is passed in and tested again afterwards; a field is added
        // only if one is left, and release hands it over to Fields().
        FillFieldDesc(fieldDesc, i);
        if (fieldDesc != nullptr)
            Fields().Add(fieldDesc.release());
    }
    // A name for which the procedure returns no rows leaves no fields, so opening fails here
    // instead of giving a table without columns.
    if (Fields().Count() == 0)
        throw Exception(MSConsts::STableTypeNotSupported);
}

} // namespace tessaly
