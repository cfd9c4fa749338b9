// The TDS record sets: how each received column becomes a field (the description
// vectors, without a server), and, against the TDS test server, rows fetched block by
// block, every column type equal to what pytds reads from the same table, offsets kept
// in their own clock time, clipped text that still fits its field, and a result closed
// early with one attention after which the connection runs the next statement.

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "dataset/MemDataBlob.h"
#include "dataset/MemDataRaw.h"
#include "datatypes/QvTimeStamp.h"
#include "mssql/MSConnection.h"
#include "mssql/MSDataTypeMap.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnicode.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsRecordSet.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// ---- field descriptions

// A context whose table names a test sets (the TABNAME token fills them otherwise).
class TNamesContext : public TTDS7CommandContext {
public:
    explicit TNamesContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
    // Columns refer to these names by a number that starts at 1, so the first entry is table 1.
    void SetTableNames(std::vector<std::string> names) { FTableNames = std::move(names); }
};

// Makes the command create the test's context class, which the cast in Names() depends on.
class TNamesCommand : public TTDS7Command {
public:
    std::unique_ptr<TTDSCommandContext> CreateContext() override {
        return TTDSCommandContext::Create<TNamesContext>(nullptr);
    }
};

// Opens the field-building step to the tests: a column description goes in, the field descriptor
// comes out, and no connection is needed.
class TDescribedRecordSet : public TTDS7RecordSet {
public:
    // The first link of a chain: the record set creates this command class, and that command
    // creates the context with settable names.
    TCommandClass GetCommandClass() const override { return TQvCommand::ClassOf<TNamesCommand>(); }
    // The unchecked cast holds as long as GetCommandClass and CreateContext above keep naming the
    // test's classes.
    TNamesContext& Names() { return static_cast<TNamesContext&>(GetTDSCommand()->Context()); }
    // The descriptor of one column, or null when it does not become a field.
    std::unique_ptr<TFieldDesc> Describe(const TTDSFieldInfo& info) {
        TTDSFieldInfos& infos = GetTDSCommand()->Context().FieldInfos();
        // Replaces the whole list, so the column is at index 0, whatever an earlier call left
        // there.
        infos.assign(1, info);
        std::unique_ptr<TFieldDesc> desc = CreateFieldDesc();
        // Takes the pointer by reference and may empty it. That is how a column without a field is
        // reported, and why Describe can return null.
        FillFieldDesc(desc, 0);
        return desc;
    }
};

// Describes a column as the server would. The length is in bytes, so nvarchar(50) is given as 100,
// and 0xFFFF stands for the (max) types. The default flag 0x0001 means that the column allows
// NULL.
TTDSFieldInfo Column(uint8_t tdsType, uint32_t length, uint16_t precision = 0, uint16_t scale = 0,
                     uint32_t flags = 0x0001) {
    TTDSFieldInfo info;
    info.Name = "c";
    info.TdsType = tdsType;
    // Looked up by the same type byte, so a column cannot get the details of another type.
    info.TypeDetails = &Tds7TypeTable()[tdsType];
    info.Length = length;
    info.Precision = precision;
    info.Scale = scale;
    info.Flags = flags;
    return info;
}

// The settings that steer the choice of a field type. The defaults here are wide strings kept
// inside the record and no special decimal types.
struct TDescribeOptions {
    bool WideStrings = true;
    bool Inline = true;
    bool CheckPrecision = false;
    bool DecimalCurrency = false;
    bool DecimalBCD = false;
};

struct TDescribeCase {
    const char* Name;
    TTDSFieldInfo Info;
    TDescribeOptions Options;
    uint16_t DataType;
    // The room the field needs, in units of its own type. It can differ from DBLength, the length
    // declared on the server.
    uint16_t Length;
    uint16_t Scale;
    int32_t DBLength;
    uint16_t DBType;
    // Its bit 0x8000 marks national text and XML; the loop below checks it against
    // IsFlaggedLongText.
    uint16_t SubType;
    bool Fixed;
};

TEST(TdsRecordSetFields, DescriptionsFollowTheColumnsAndOptions) {
    using namespace TdsTypes;
    const TDescribeOptions plain;
    TDescribeOptions narrow;
    // National text then becomes a byte string: nvarchar(50) turns from dtWideString into
    // dtString, and nvarchar(max) from dtWideMemo into dtMemo.
    narrow.WideStrings = false;
    TDescribeOptions outside;
    // Longer values then move out of the record, which keeps a pointer to them. A short
    // varchar(20) stays inside all the same, while varchar(40) and varbinary(40) go out.
    outside.Inline = false;
    TDescribeOptions narrowOutside = narrow;
    narrowOutside.Inline = false;
    TDescribeOptions fits;
    // With the precision checked, a decimal takes the currency type only if its digits fit:
    // decimal(10,2) does, while decimal(20,2) falls back to dtDouble, or to dtDecimalBCD where
    // that is allowed as well.
    fits.CheckPrecision = true;
    fits.DecimalCurrency = true;
    TDescribeOptions fitsBCD = fits;
    fitsBCD.DecimalBCD = true;
    TDescribeOptions bcd;
    // This switch reaches money too: money and smallmoney become dtDecimalCurrency, though
    // DecimalCurrency is off. With the plain options money is dtCurrency and decimal(38,10) is
    // dtDouble.
    bcd.DecimalBCD = true;
    // Single-byte text gets three bytes for each declared character, as its UTF-8 form may need
    // them: char(10) has Length 30 but DBLength 10. National text counts characters in both, 50
    // for the 100 bytes of nvarchar(50). Memo and blob fields have Length 0, since their values
    // live outside the record. The scale of time(7) and datetime2(7) is cut to 6 digits, while
    // datetimeoffset(7) keeps 7.
    const TDescribeCase cases[] = {
        {"nvarchar(50)", Column(NVARCHARTYPE, 100), plain, dtWideString, 50, 0, 50, msNVarchar, 0x8000,
         false},
        {"nvarchar(50) outside", Column(NVARCHARTYPE, 100), outside, dtWideStringByRef, 50, 0, 50, msNVarchar,
         0x8000, false},
        {"nvarchar(50) narrow", Column(NVARCHARTYPE, 100), narrow, dtString, 50, 0, 50, msNVarchar, 0x8000,
         false},
        {"nvarchar(50) narrow outside", Column(NVARCHARTYPE, 100), narrowOutside, dtStringByRef, 50, 0, 50,
         msNVarchar, 0x8000, false},
        {"char(10)", Column(BIGCHARTYPE, 10), plain, dtString, 30, 0, 10, msChar, 5, true},
        {"nchar(10)", Column(NCHARTYPE, 20), plain, dtWideString, 10, 0, 10, msNChar, 0x8005, true},
        {"varchar(20) outside", Column(BIGVARCHRTYPE, 20), outside, dtString, 60, 0, 20, msVarchar, 0, false},
        {"varchar(40) outside", Column(BIGVARCHRTYPE, 40), outside, dtStringByRef, 120, 0, 40, msVarchar, 0,
         false},
        {"nvarchar(max)", Column(NVARCHARTYPE, 0xFFFF), plain, dtWideMemo, 0, 0, 0, msNVarchar, 0x8000,
         false},
        {"nvarchar(max) narrow", Column(NVARCHARTYPE, 0xFFFF), narrow, dtMemo, 0, 0, 0, msNVarchar, 0x8000,
         false},
        {"varchar(max)", Column(BIGVARCHRTYPE, 0xFFFF), plain, dtMemo, 0, 0, 65535, msVarchar, 0, false},
        {"varbinary(max)", Column(BIGVARBINTYPE, 0xFFFF), plain, dtBlob, 0, 0, 0, msVarbinary, 0, false},
        {"varbinary(40) outside", Column(BIGVARBINTYPE, 40), outside, dtVarBinaryByRef, 40, 0, 40,
         msVarbinary, 0, false},
        {"binary(4)", Column(BIGBINARYTYPE, 4), plain, dtFixedBinary, 4, 0, 4, msBinary, 0, true},
        {"text", Column(TEXTTYPE, 0x7FFFFFFF), plain, dtMemo, 0, 0, 0, msText, 0, false},
        {"ntext", Column(NTEXTTYPE, 0x7FFFFFFE), plain, dtWideMemo, 0, 0, 0, msNText, 0x8000, false},
        {"image", Column(IMAGETYPE, 0x7FFFFFFF), plain, dtBlob, 0, 0, 0, msImage, 0, false},
        {"decimal(10,2) fits", Column(DECIMALNTYPE, 17, 10, 2), fits, dtDecimalCurrency, 10, 2, 10, msDecimal,
         0xCA, false},
        {"decimal(20,2) fits bcd", Column(DECIMALNTYPE, 17, 20, 2), fitsBCD, dtDecimalBCD, 20, 2, 20,
         msDecimal, 0xCA, false},
        {"decimal(20,2) fits", Column(DECIMALNTYPE, 17, 20, 2), fits, dtDouble, 20, 2, 20, msDecimal, 0xCA,
         false},
        {"decimal(38,10) bcd", Column(NUMERICNTYPE, 17, 38, 10), bcd, dtDecimalBCD, 38, 10, 38, msDecimal,
         0xCA, false},
        {"decimal(38,10)", Column(NUMERICNTYPE, 17, 38, 10), plain, dtDouble, 38, 10, 38, msDecimal, 0xCA,
         false},
        {"money", Column(MONEYTYPE, 8, 19, 4), bcd, dtDecimalCurrency, 19, 4, 19, msMoney, 0, false},
        {"smallmoney", Column(MONEY4TYPE, 4, 10, 4), bcd, dtDecimalCurrency, 10, 4, 10, msSmallmoney, 0,
         false},
        {"money", Column(MONEYTYPE, 8, 19, 4), plain, dtCurrency, 19, 4, 19, msMoney, 0, false},
        {"tinyint", Column(INT1TYPE, 1), plain, dtUInt8, 0, 0, 0, msTinyint, 0, false},
        {"bigint", Column(INT8TYPE, 8), plain, dtInt64, 0, 0, 0, msBigint, 0, false},
        {"bit", Column(BITTYPE, 1), plain, dtBoolean, 0, 0, 0, msBit, 0, false},
        {"uniqueidentifier", Column(GUIDTYPE, 16), plain, dtGuid, 38, 0, 16, msUniqueIdentifier, 0, true},
        {"time(7)", Column(TIMENTYPE, 16, 0, 7), plain, dtSQLTimeStamp, 16, 6, 16, msTime, 0xFC, false},
        {"datetime2(7)", Column(DATETIME2NTYPE, 27, 0, 7), plain, dtSQLTimeStamp, 27, 6, 27, msDatetime2, 0,
         false},
        {"datetimeoffset(7)", Column(DATETIMEOFFSETNTYPE, 34, 0, 7), plain, dtSQLTimeStampOffset, 34, 7, 34,
         msDatetimeoffset, 0, false},
        {"xml", Column(XMLTYPE, 0xFFFFFFFF), plain, dtXml, 0, 0, 0, msXml, 0x8000, false},
        {"sql_variant", Column(SSVARIANTTYPE, 8016), plain, dtVariant, 8016, 0, 8016, msSqlVariant, 0, false},
    };
    for (const TDescribeCase& c : cases) {
        // A new record set for each case, so that no option carries over from the one before.
        auto rs = TData::Create<TDescribedRecordSet>();
        // The text options belong to the record set, the decimal ones below to its command; set on
        // the wrong object they would not reach the choice tested here.
        rs->SetProp(propWideStrings, Variant(c.Options.WideStrings));
        rs->SetProp(propInlineLongValues, Variant(c.Options.Inline));
        rs->GetCommand()->SetProp(propCheckDecimalPrecision, Variant(c.Options.CheckPrecision));
        rs->GetCommand()->SetProp(propUseDecimalCurrency, Variant(c.Options.DecimalCurrency));
        rs->GetCommand()->SetProp(propUseDecimalBCD, Variant(c.Options.DecimalBCD));
        std::unique_ptr<TFieldDesc> desc = rs->Describe(c.Info);
        ASSERT_NE(desc, nullptr) << c.Name;
        // A cast to a reference throws when the class is another, so the test fails here instead
        // of reading members that are not there.
        auto& f = dynamic_cast<TMSFieldDesc&>(*desc);
        EXPECT_EQ(f.DataType(), c.DataType) << c.Name;
        EXPECT_EQ(f.Length(), c.Length) << c.Name;
        EXPECT_EQ(f.Scale(), c.Scale) << c.Name;
        EXPECT_EQ(f.DBLength, c.DBLength) << c.Name;
        EXPECT_EQ(f.DBType, c.DBType) << c.Name;
        EXPECT_EQ(f.SubDataType(), c.SubType) << c.Name;
        EXPECT_EQ(f.Fixed(), c.Fixed) << c.Name;
        // The space a field takes in the record must agree with its type and length; otherwise the
        // fields after it would overlap it or leave gaps.
        EXPECT_EQ(f.Size(), rs->GetFieldDataSize(f.DataType(), f.Length())) << c.Name;
        EXPECT_EQ(rs->IsFlaggedLongText(&f), (c.SubType & 0x8000) != 0) << c.Name;
    }
}

TEST(TdsRecordSetFields, FlagsNamesAndHiddenColumns) {
    auto rs = TData::Create<TDescribedRecordSet>();
    // The nullable bit 0x0001 is left out, which is what makes the field required below; 0x0010 is
    // the identity bit.
    TTDSFieldInfo info = Column(TdsTypes::INT4TYPE, 4, 0, 0, 0x0010 | 0x0008 | 0x2000);
    info.Name = "total";
    info.BaseColumnName = "amount";
    info.ActualFieldNo = 3;
    std::unique_ptr<TFieldDesc> desc = rs->Describe(info);
    ASSERT_NE(desc, nullptr);
    // The field goes by the name in the result, while the name of the column in its table is kept
    // beside it for statements that write back.
    EXPECT_EQ(desc->Name(), "total");
    EXPECT_EQ(desc->ActualName(), "amount");
    EXPECT_EQ(desc->ActualFieldNo(), 3);
    EXPECT_TRUE(desc->IsAutoIncrement());
    EXPECT_TRUE(desc->Required());
    EXPECT_FALSE(desc->ReadOnly());
    EXPECT_TRUE(desc->IsKey()); // flag 0x2000 from TDS 7.2 on

    // The same description, now nullable and computed. An expression has no column to write to,
    // hence read-only.
    info.Flags = 0x0001;
    info.IsExpression = true;
    EXPECT_TRUE(rs->Describe(info)->ReadOnly());

    // A browse-mode key column the server added: no field, though the row still has its cell.
    info.IsHidden = true;
    EXPECT_EQ(rs->Describe(info), nullptr);
}

TEST(TdsRecordSetFields, BaseTablesFromTheTableNames) {
    auto rs = TData::Create<TDescribedRecordSet>();
    // Names of one to five parts, in the order that TableNumber counts them.
    rs->Names().SetTableNames(
        {"orders", "sales.orders", "shop.sales.[order lines]", "srv.shop.dbo.items", "a.b.c.d.e"});
    struct TCase {
        uint8_t Table;
        const char* Catalog;
        const char* Schema;
        const char* Name;
    };
    // Parts are assigned from the right, so a single part is the table and the catalog stays empty
    // until there are three. The server in the four-part name goes into none of these fields.
    // Brackets are kept as part of the name.
    const TCase cases[] = {{1, "", "", "orders"},
                           {2, "", "sales", "orders"},
                           {3, "shop", "sales", "[order lines]"},
                           {4, "shop", "dbo", "items"}};
    for (const TCase& c : cases) {
        TTDSFieldInfo info = Column(TdsTypes::INT4TYPE, 4);
        info.TableNumber = c.Table;
        std::unique_ptr<TFieldDesc> desc = rs->Describe(info);
        auto& f = dynamic_cast<TMSFieldDesc&>(*desc);
        EXPECT_EQ(f.FBaseCatalogName, c.Catalog) << int(c.Table);
        EXPECT_EQ(f.FBaseSchemaName, c.Schema) << int(c.Table);
        EXPECT_EQ(f.FBaseTableName, c.Name) << int(c.Table);
        // The column's table also gets an entry in the record set's list, which the field points
        // to.
        ASSERT_NE(f.TableInfo, nullptr) << int(c.Table);
        EXPECT_EQ(dynamic_cast<TSqlTableInfo&>(*f.TableInfo).FBaseTableName, c.Name);
    }
    // One entry per table, found again by its full name.
    const int32_t tables = rs->TablesInfo()->GetCount();
    TTDSFieldInfo again = Column(TdsTypes::INT4TYPE, 4);
    again.TableNumber = 2;
    rs->Describe(again);
    EXPECT_EQ(rs->TablesInfo()->GetCount(), tables);

    TTDSFieldInfo five = Column(TdsTypes::INT4TYPE, 4);
    // Four parts are the most a table name can have, so the fifth name has to fail rather than
    // lose a part.
    five.TableNumber = 5;
    try {
        rs->Describe(five);
        FAIL() << "a five-part table name was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Wrong amount of parameters 5 in TableName a.b.c.d.e");
    }
}

TEST(TdsRecordSetFields, TableNamesSplitIntoIdentifiers) {
    // A dot inside brackets does not split, and blanks around a dot are dropped while those inside
    // quotes stay. Delimiters remain on the parts. A keyword such as user is a part like any
    // other, with or without brackets.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"dbo.t", {"dbo", "t"}},
        {"[a.b].[c]", {"[a.b]", "[c]"}},
        {"srv . db.dbo.\"x y\"", {"srv", "db", "dbo", "\"x y\""}},
        {"dbo.[user]", {"dbo", "[user]"}},
        {"dbo.user", {"dbo", "user"}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::string> names;
        TTDS7RecordSet::ParseTableName(text, names);
        EXPECT_EQ(names, expected) << text;
    }
}

TEST(TdsRecordSetFields, ServerCursorTypeWithALocalSortIsRefusedButKept) {
    auto rs = TData::Create<TDescribedRecordSet>();
    // The sort order has to be there first: it is what makes the keyset type unacceptable in the
    // next step.
    rs->SetIndexFieldNames("c");
    try {
        rs->SetProp(propCursorType, Variant(int32_t(ctKeyset)));
        FAIL() << "a keyset cursor was accepted with a local sort order";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Local sorting is not compatible with server cursor types");
    }
    // The setter stores the type before it throws and does not take it back. A caller that catches
    // the error therefore goes on with a keyset record set, whose fetch-all is now off as well.
    Variant value;
    ASSERT_TRUE(rs->GetProp(propCursorType, value));
    EXPECT_EQ(value.AsInteger(), int32_t(ctKeyset));
    ASSERT_TRUE(rs->GetProp(propFetchAll, value));
    EXPECT_FALSE(value.AsBoolean());
}

TEST(TdsRecordSetFields, EffectiveCursorType) {
    auto rs = TData::Create<TDescribedRecordSet>();
    // The starting point is a plain result set.
    EXPECT_FALSE(rs->IsServerCursor());
    rs->SetProp(propCursorType, Variant(int32_t(ctBaseTable)));
    // An updatable base-table cursor is a dynamic server cursor.
    EXPECT_EQ(rs->GetEffectiveCursorType(), ctDynamic);
    EXPECT_TRUE(rs->IsDynamicCursor());
    // A static base table is no server cursor. The record set's answer then comes from the
    // command, which still has its default because nothing has been applied to it.
    rs->SetProp(propStaticBaseTable, Variant(true));
    EXPECT_EQ(rs->GetEffectiveCursorType(), ctDefaultResultSet); // the command's until applied
    // Copies the chosen type to the command. For the static base table it also sets
    // NoServerCursor, so the type says base table while no cursor is opened on the server.
    rs->ApplyCursorType();
    EXPECT_EQ(rs->GetTDS7Command()->CursorType, ctBaseTable);
    EXPECT_TRUE(rs->GetTDS7Command()->NoServerCursor);
    EXPECT_FALSE(rs->IsServerCursor());
    rs->SetProp(propCursorType, Variant(int32_t(ctStatic)));
    // Applying has to work in both directions: a flag left over from the base table would keep
    // this static cursor from being opened on the server.
    rs->ApplyCursorType();
    EXPECT_FALSE(rs->GetTDS7Command()->NoServerCursor);
    EXPECT_TRUE(rs->IsStaticOrKeysetCursor());
    // With a server cursor in effect and no block size set by the test, one row is fetched at a
    // time.
    EXPECT_EQ(rs->FetchRows(), 1);
}

// ---- against the test server

std::string Hex(const void* data, size_t count) {
    return ToHex(static_cast<const uint8_t*>(data), count);
}

// Works for values from 0 up; a negative one would be padded in front of its sign, so the offset
// code below passes absolute values.
std::string Two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

std::string DateText(const TSQLTimeStamp& t) {
    // Years are padded to four digits, 33 becoming 0033. The minimum keeps the unsigned
    // subtraction from wrapping for a year with more digits.
    std::string y = std::to_string(t.Year);
    return std::string(4 - std::min<size_t>(4, y.size()), '0') + y + "-" + Two(t.Month) + "-" + Two(t.Day);
}

std::string TimeText(const TSQLTimeStamp& t) {
    // The fraction counts millionths of a second and is padded to six digits: 500 becomes 000500.
    // It must not have more than six, since the subtraction is unsigned.
    std::string f = std::to_string(t.Fractions);
    return Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second) + "." + std::string(6 - f.size(), '0') + f;
}

// A decimal text without trailing fraction zeros (and "0" for any zero).
std::string TrimDecimal(std::string text) {
    // Zeros go only behind a point; without this check 100 would become 1.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    // A text like -0.00 shrinks to -0 and one like .00 to nothing; both are zero and must look the
    // same on either side.
    return text == "-0" || text.empty() ? "0" : text;
}

std::string BlobBytes(TBlob* blob) {
    // Sized first and filled by one read, which is left out for an empty blob as there is nothing
    // to copy.
    std::string bytes(blob->GetSize(), '\0');
    if (!bytes.empty())
        blob->Read(0, uint32_t(bytes.size()), bytes.data());
    return bytes;
}

std::string WideToUtf8(const void* data, size_t units) {
    // The count is in 16-bit units, not bytes; callers that hold a byte count halve it.
    return Utf16ToUtf8(std::u16string(static_cast<const char16_t*>(data), units));
}

// One field of a fetched record in the peer's text form (every_type_rows.py); money as
// "m" and its binary value, which the comparison reads as a number.
std::string FieldText(TTDS7RecordSet& rs, TFieldDesc* f, void* rec) {
    // Asked before anything else, because the bytes of a NULL field say nothing about a value.
    if (rs.GetNull(f, rec))
        return "NULL";
    // Filled in only for field types that store a length with the value; for the others it stays
    // null and the length counts as 0. The length is in bytes for narrow text and binary values
    // and in 16-bit units for wide text.
    void* lenPtr = nullptr;
    void* p = rs.GetFieldDataPtr(rec, f, lenPtr);
    const uint16_t len = lenPtr != nullptr ? memraw::Read<uint16_t>(lenPtr, 0) : 0;
    // Most texts start with a letter for their kind, so a binary value cannot pass for a string
    // with the same bytes. The letter also keeps an empty string visible in a line that is split
    // at blanks.
    switch (f->DataType()) {
    case dtUInt8:
        return std::to_string(memraw::Read<uint8_t>(p, 0));
    case dtInt16:
        return std::to_string(memraw::Read<int16_t>(p, 0));
    case dtInt32:
        return std::to_string(memraw::Read<int32_t>(p, 0));
    case dtInt64:
        return std::to_string(memraw::Read<int64_t>(p, 0));
    case dtBoolean:
        // A boolean takes two bytes in the record, and any value but zero is true.
        return memraw::Read<int16_t>(p, 0) != 0 ? "1" : "0";
    case dtDecimalBCD: {
        // Copied out instead of read through a cast pointer, since a place in the record need not
        // be aligned for the structure.
        TBcd bcd;
        std::memcpy(&bcd, p, sizeof bcd);
        return "n" + TrimDecimal(BcdToStr(bcd));
    }
    case dtDecimalCurrency: {
        // The scaled integer, written exactly.
        const int64_t scaled = memraw::Read<int64_t>(p, 0);
        // Negated as an unsigned number, because the smallest 64-bit value has no positive
        // counterpart and its signed negation would overflow.
        const uint64_t magnitude = scaled < 0 ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
        char fraction[8];
        // Four decimals with leading zeros: a scaled value of -10050 gives 1 and 0050, written as
        // m-1.0050.
        std::snprintf(fraction, sizeof fraction, "%04u", unsigned(magnitude % 10000));
        return std::string("m") + (scaled < 0 ? "-" : "") + std::to_string(magnitude / 10000) + "." +
               fraction;
    }
    case dtCurrency: {
        std::ostringstream out;
        // Seventeen significant digits are enough to bring any double back unchanged.
        out.precision(17);
        out << memraw::Read<double>(p, 0);
        return "m" + out.str();
    }
    case dtDouble: {
        // The eight bytes themselves are compared, so a difference in the last bit counts and no
        // rounding in a decimal text can hide it.
        const double d = memraw::Read<double>(p, 0);
        return "f" + Hex(&d, 8);
    }
    case dtSingle: {
        // Widening a float to a double is exact, so a REAL can be compared in the same eight-byte
        // form as a FLOAT.
        const double d = memraw::Read<float>(p, 0);
        return "f" + Hex(&d, 8);
    }
    case dtString:
        return "s" + Hex(p, len);
    case dtStringByRef:
        // The record holds just a pointer here; the length beside it still tells how much it
        // points to.
        return "s" + Hex(memraw::ReadPtr(p), len);
    case dtWideString: {
        const std::string u = WideToUtf8(p, len);
        return "s" + Hex(u.data(), u.size());
    }
    case dtWideStringByRef: {
        const std::string u = WideToUtf8(memraw::ReadPtr(p), len);
        return "s" + Hex(u.data(), u.size());
    }
    case dtFixedBinary:
    case dtVarBinary:
        return "b" + Hex(p, len);
    case dtVarBinaryByRef:
        return "b" + Hex(memraw::ReadPtr(p), len);
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXml: {
        // These types share one path: the value is in a blob object, and the record only leads to
        // it.
        TBlob* blob = rs.GetBlob(f, rec);
        std::string bytes = BlobBytes(blob);
        // A blob counts bytes, hence the division by two for its 16-bit units. Afterwards wide and
        // narrow text are both UTF-8 and comparable.
        if (blob->IsUnicode())
            bytes = WideToUtf8(bytes.data(), bytes.size() / 2);
        return (f->DataType() == dtBlob ? "b" : "s") + Hex(bytes.data(), bytes.size());
    }
    case dtDate:
        // A date is stored as a date-time double and has to be converted before its parts can be
        // written.
        return "d" + DateText(DateTimeToSQLTimeStamp(memraw::Read<double>(p, 0)));
    case dtSQLTimeStamp: {
        TSQLTimeStamp t;
        std::memcpy(&t, p, sizeof t);
        // Time and datetime2 share a data type, and the subtype tells them apart; without it a
        // time would be printed with a date it does not have.
        return f->SubDataType() == SubTypeTime ? "h" + TimeText(t) : "t" + DateText(t) + "T" + TimeText(t);
    }
    case dtSQLTimeStampOffset: {
        TSQLTimeStampOffset t;
        std::memcpy(&t, p, sizeof t);
        TSQLTimeStamp clock;
        // Takes the leading part of the larger structure, which must begin with the same members
        // in the same layout as TSQLTimeStamp.
        std::memcpy(&clock, &t, sizeof clock);
        // The minutes follow the sign of the hours: -5 and 30 give -330, written -05:30, where
        // plain addition would give -270 and so -04:30. With an hour of 0 the minutes count as
        // they are stored.
        const int minutes = t.TimeZoneHour * 60 + (t.TimeZoneHour < 0 ? -t.TimeZoneMinute : t.TimeZoneMinute);
        return "o" + DateText(clock) + "T" + TimeText(clock) + (minutes < 0 ? "-" : "+") +
               Two(std::abs(minutes) / 60) + ":" + Two(std::abs(minutes) % 60);
    }
    case dtGuid: {
        // The field holds the text form, 38 characters with its braces. Braces and letter case are
        // evened out, so that two spellings of one value compare equal.
        std::string g(static_cast<const char*>(p), len);
        if (!g.empty() && g.front() == '{')
            g = g.substr(1, g.size() - 2);
        for (char& c : g)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return "g" + g;
    }
    default:
        // An unhandled type turns into a text naming it, so the comparison fails with a hint at
        // the cause.
        return "type " + std::to_string(f->DataType());
    }
}

// Cutting at blanks requires values without any, which the hexadecimal form of text and binary
// values provides.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; in >> part;)
        parts.push_back(part);
    return parts;
}

// Equal texts, or two money values equal within the rounding of a binary float.
bool SameValue(const std::string& ours, const std::string& theirs) {
    if (ours == theirs)
        return true;
    // Everything but money has to be identical. The length check keeps the conversions below from
    // meeting an m without a number.
    if (ours.size() < 2 || theirs.size() < 2 || ours[0] != 'm' || theirs[0] != 'm')
        return false;
    const double a = std::strtod(ours.c_str() + 1, nullptr);
    const double b = std::strtod(theirs.c_str() + 1, nullptr);
    // The tolerance grows with the value, four rounding steps of a double. Against zero it is
    // zero, so nothing but an exact zero passes.
    return std::fabs(a - b) <= 4 * DBL_EPSILON * std::fabs(b);
}

// One server serves all tests of the suite, while every test gets its own connection. Tables and
// log lines of one test are therefore still there for the next, which is why tests use table names
// of their own and read the log from a noted position.
class TdsRecordSetLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A random number in the name keeps test runs going on side by side from writing to one
        // log.
        std::random_device rd;
        LogPath = (std::filesystem::temp_directory_path() / ("tessaly-rs-" + std::to_string(rd()) + ".log"))
                      .string();
        // Row versions start just below 2^63, so tables pass it after a few rows.
        Server = std::make_unique<TTdsTestServer>(std::vector<std::string>{
            "--request-log", LogPath, "--first-rowversion", std::to_string(FirstRowVersion)});
    }
    // Three below 2^63, so a handful of inserted rows has versions on both sides of it.
    static constexpr uint64_t FirstRowVersion = (uint64_t(1) << 63) - 3;
    static void TearDownTestSuite() {
        // The server goes first, as it may still be writing to the log that is deleted next.
        Server.reset();
        std::filesystem::remove(LogPath);
    }

    void SetUp() override {
        // A fatal failure here skips the test's body, so no test runs against a server that did
        // not start.
        ASSERT_GT(Server->Port(), 0);
        Connection = LiveConnection(*Server);
    }

    // A record set on the connection, rows in blocks of fetchRows.
    std::unique_ptr<TTDS7RecordSet> Query(const std::string& sql, int32_t fetchRows = 25) {
        // The settings come before the SQL and before the caller opens the result, and they can
        // still be changed by a test in between.
        auto rs = TData::Create<TTDS7RecordSet>();
        rs->SetConnection(Connection.get());
        rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(60)));
        // Lets decimals arrive with all their digits, which the comparison with the peer needs.
        rs->GetCommand()->SetProp(propUseDecimalBCD, Variant(true));
        // Rows stay on the wire until asked for, so a test can count the blocks or stop in the
        // middle.
        rs->SetProp(propFetchAll, Variant(false));
        rs->SetProp(propFetchRows, Variant(fetchRows));
        rs->SetSQL(sql);
        return rs;
    }

    TTDSProtocol* Protocol() { return static_cast<TTDSConnector*>(Connection->Connector())->Protocol(); }

    // A statement without rows.
    void Run(const std::string& sql) { Query(sql)->ExecCommand(1, 0); }

    // The first column of a one-row query, as text.
    std::string Scalar(const std::string& sql) {
        auto rs = Query(sql);
        rs->Open();
        // Goes to the place before the first row; GetNextRecord then steps onto it. The other
        // tests walk their rows in the same way.
        rs->SetToBegin();
        rs->GetNextRecord(nullptr);
        // No row gives an empty text, distinct from a row whose value is NULL.
        if (rs->GetEof())
            return "";
        // Turned into a string of its own before Close, after which the record must not be used.
        std::string text = FieldText(*rs, rs->Fields()[0], TBlockManager::GetRecordPtr(rs->GetCurrentItem()));
        rs->Close();
        return text;
    }

    // The size of the request log now: where a test's own entries begin.
    static std::streamoff LogSize() {
        // Opened at its end, so the position is the size. A log that does not exist yet counts as
        // 0.
        std::ifstream in(LogPath, std::ios::ate);
        return in ? std::streamoff(in.tellg()) : 0;
    }
    // Lines of the request log after `from` holding `text`.
    static std::vector<std::string> LogLinesWith(const std::string& text, std::streamoff from) {
        std::ifstream in(LogPath);
        // Skips what earlier tests logged through the shared server, so counts cover the caller's
        // own entries.
        in.seekg(from);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Waits (bounded) until `text` is logged after `from`: the server writes a line after
    // its reply has gone out.
    static bool WaitForLog(const std::string& text, std::streamoff from) {
        // Bounded in time, generously: a loaded machine may delay the server's line.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            // Reads the file again in each round, since the server is a separate process that
            // appends to it meanwhile.
            if (!LogLinesWith(text, from).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::unique_ptr<TTdsTestServer> Server;
    static std::string LogPath;
    // Belongs to the single test and is gone before the suite stops the server.
    std::unique_ptr<TMSSQLConnection> Connection;
};

std::unique_ptr<TTdsTestServer> TdsRecordSetLive::Server;
std::string TdsRecordSetLive::LogPath;

TEST_F(TdsRecordSetLive, FetchesBlockByBlockToTheEndOfTheResult) {
    struct TCase {
        int Rows;
        std::vector<int> Blocks;
    };
    // The block size is 25. Sixty rows end with a partial block of 10, exactly 25 must not be
    // followed by an empty block, and an empty result has no block at all.
    const TCase cases[] = {{60, {25, 25, 10}}, {25, {25}}, {1, {1}}, {0, {}}};
    for (const TCase& c : cases) {
        auto rs = Query("SELECT value FROM generate_series(1, " + std::to_string(c.Rows) + ")");
        // A filter makes the empty result, because generate_series(1, 0) counts down in T-SQL and
        // would give two rows.
        if (c.Rows == 0)
            rs->SetSQL("SELECT value FROM generate_series(1, 1) WHERE value > 1");
        rs->Open();
        std::vector<int> blocks;
        // Opening already brings the first block, so it has to be counted before the loop asks for
        // more.
        if (rs->RowsFetched() > 0)
            blocks.push_back(rs->RowsFetched());
        // Bounded: a block per round, and the result has at most three.
        for (int guard = 0; guard < 10 && rs->GetCommand()->GetCursorState() != csFetched; ++guard) {
            // The end may show up either as a changed cursor state or as a fetch that brings
            // nothing; both leave the loop.
            if (!rs->Fetch())
                break;
            blocks.push_back(rs->RowsFetched());
        }
        EXPECT_EQ(blocks, c.Blocks) << c.Rows;
        // The end must be recorded without a Close: the cursor counts as fetched, the column
        // descriptions of the reply are gone, and one more fetch is refused quietly.
        EXPECT_EQ(rs->GetCommand()->GetCursorState(), csFetched) << c.Rows;
        EXPECT_TRUE(rs->IsFetchFinished()) << c.Rows;
        EXPECT_TRUE(rs->GetTDSCommand()->Context().FieldInfos().empty()) << c.Rows; // result state reset
        EXPECT_FALSE(rs->Fetch()) << c.Rows;
        // Every value arrived once, in order.
        int expected = 1;
        // The rows stay in memory after the last fetch, so they can be walked from the start.
        rs->SetToBegin();
        for (rs->GetNextRecord(nullptr); !rs->GetEof(); rs->GetNextRecord(nullptr))
            EXPECT_EQ(FieldText(*rs, rs->Fields()[0], TBlockManager::GetRecordPtr(rs->GetCurrentItem())),
                      std::to_string(expected++));
        // The counter stands one past the last value; for the empty result it is still 1.
        EXPECT_EQ(expected, c.Rows + 1);
        rs->Close();
    }
    // The whole reply has been taken off the wire, so the same connection can run another
    // statement.
    EXPECT_EQ(Scalar("SELECT 7"), "7");
}

TEST_F(TdsRecordSetLive, EveryTypeEqualsWhatPytdsReads) {
    std::random_device rd;
    const std::string table = "every_type_" + std::to_string(rd() % 1000000);
    const auto peer = std::filesystem::path(__FILE__).parent_path() / "peers" / "every_type_rows.py";
    // The peer gets the table's name and runs to its end before this side queries, so both read
    // the same finished table.
    TPeerProcess process({"/usr/bin/python3", peer.string(), std::to_string(Server->Port()), Server->User(),
                          Server->Password(), table});
    const std::string out = process.ReadAll(60000);
    // The peer's own output goes into the failure text, cut short, as it explains what went wrong
    // there.
    ASSERT_EQ(process.Wait(60000), 0) << out.substr(0, 2000);
    std::vector<std::vector<std::string>> expected;
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> parts = Split(line);
        if (parts.empty())
            continue;
        // The first word tells what a line holds, column names or a row; lines with other words
        // are passed over.
        const std::string tag = parts.front();
        parts.erase(parts.begin());
        if (tag == "COLS")
            names = parts;
        else if (tag == "ROW")
            expected.push_back(parts);
    }
    // Three rows or more, so that blocks of two need a second fetch.
    ASSERT_GE(expected.size(), 3u) << out.substr(0, 2000);

    // Blocks of 2 rows: the result ends inside the second block.
    auto rs = Query("SELECT * FROM " + table + " ORDER BY id", 2);
    rs->Open();
    // The names and the expected values are indexed by field number below, so the counts must
    // agree first.
    ASSERT_EQ(size_t(rs->Fields().Count()), names.size());
    size_t row = 0;
    rs->SetToBegin();
    for (rs->GetNextRecord(nullptr); !rs->GetEof(); rs->GetNextRecord(nullptr), ++row) {
        // Stops at a surplus row before it indexes past the expected ones; a row too few is caught
        // after the loop.
        ASSERT_LT(row, expected.size());
        void* rec = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
        for (int i = 0; i < rs->Fields().Count(); ++i) {
            // Each side writes its value in the same text form, which makes one comparison do for
            // all types.
            const std::string ours = FieldText(*rs, rs->Fields()[i], rec);
            EXPECT_TRUE(SameValue(ours, expected[row][size_t(i)]))
                << "row " << row << " column " << names[size_t(i)] << ": ours " << ours.substr(0, 200)
                << ", pytds " << expected[row][size_t(i)].substr(0, 200);
        }
    }
    EXPECT_EQ(row, expected.size());
    // The decimal and money columns keep every digit.
    EXPECT_EQ(rs->Fields().FindField("c_decimal38_10")->DataType(), dtDecimalBCD);
    // Guards the test's own strength: as plain doubles, these columns could agree within rounding
    // while digits were lost.
    EXPECT_EQ(rs->Fields().FindField("c_money")->DataType(), dtDecimalCurrency);
    rs->Close();
}

TEST_F(TdsRecordSetLive, OffsetValuesKeepTheirOwnClockTime) {
    // One offset to the east and one to the west with half an hour, as the sign has to reach the
    // minutes too.
    auto rs = Query("SELECT CAST('2020-01-01 12:00:00 +02:00' AS datetimeoffset(7)), "
                    "CAST('2020-01-01 04:30:00 -05:30' AS datetimeoffset(0))");
    rs->Open();
    rs->SetToBegin();
    rs->GetNextRecord(nullptr);
    ASSERT_FALSE(rs->GetEof());
    void* rec = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
    TSQLTimeStampOffset t;
    void* lenPtr = nullptr;
    std::memcpy(&t, rs->GetFieldDataPtr(rec, rs->Fields()[0], lenPtr), sizeof t);
    // The moment is 10:00 in UTC; the field has to show 12:00, with the offset of two hours beside
    // it.
    EXPECT_EQ(t.Hour, 12);
    EXPECT_EQ(t.Minute, 0);
    EXPECT_EQ(t.TimeZoneHour, 2);
    EXPECT_EQ(t.TimeZoneMinute, 0);
    EXPECT_EQ(FieldText(*rs, rs->Fields()[1], rec), "o2020-01-01T04:30:00.000000-05:30");
    rs->Close();
}

TEST_F(TdsRecordSetLive, WideTextGoesIntoTheRecordWhole) {
    // A surrogate pair stays a pair; a fixed-width value's padding goes only when asked;
    // an empty value is empty, not NULL.
    for (const bool trim : {true, false}) {
        SCOPED_TRACE(trim);
        // The fixed-width value arrives with four blanks of padding, and the character in the
        // second column takes two 16-bit units.
        auto rs = Query("SELECT CAST(N'ab' AS nchar(6)), N'y\U0001F600z', CAST(N'' AS nvarchar(3))", 1);
        // Set before opening, because the rows are put into their records as they are fetched.
        rs->SetTrimFixedChar(trim);
        rs->Open();
        ASSERT_EQ(rs->Fields()[0]->DataType(), dtWideString);
        rs->SetToBegin();
        rs->GetNextRecord(nullptr);
        ASSERT_FALSE(rs->GetEof());
        void* rec = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
        // Both outcomes are spelled out, so trimming must neither be left out nor happen unasked.
        const std::string padded = trim ? "ab" : "ab    ";
        EXPECT_EQ(FieldText(*rs, rs->Fields()[0], rec), "s" + Hex(padded.data(), padded.size()));
        const std::string emoji = "y\U0001F600z";
        EXPECT_EQ(FieldText(*rs, rs->Fields()[1], rec), "s" + Hex(emoji.data(), emoji.size()));
        // The bare letter is an empty string; a NULL would read NULL.
        EXPECT_EQ(FieldText(*rs, rs->Fields()[2], rec), "s");
        rs->Close();
    }
}

TEST_F(TdsRecordSetLive, TextReadNarrowIsClippedToWholeCharactersThatFit) {
    // Four CJK characters take 12 bytes of UTF-8; the field holds 4.
    auto rs = Query("SELECT CAST(N'\u65e5\u672c\u8a9e\u5b57' AS nvarchar(4)) AS t, 1 AS n", 1);
    // Makes the national column a byte string, so its four declared characters become four bytes
    // of room.
    rs->SetProp(propWideStrings, Variant(false));
    rs->Open();
    ASSERT_EQ(rs->Fields()[0]->DataType(), dtString);
    ASSERT_EQ(rs->Fields()[0]->Length(), 4);
    rs->SetToBegin();
    rs->GetNextRecord(nullptr);
    ASSERT_FALSE(rs->GetEof());
    void* rec = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
    // One character of three bytes fits. The second would need six, and filling the fourth byte
    // would leave a broken character at the end.
    EXPECT_EQ(FieldText(*rs, rs->Fields()[0], rec), "s" + Hex("\u65e5", 3));
    // The column after the clipped one is checked because text running past its room would land
    // there.
    EXPECT_EQ(FieldText(*rs, rs->Fields()[1], rec), "1");
    rs->Close();
}

TEST_F(TdsRecordSetLive, ClosingEarlySendsOneAttentionAndTheConnectionRunsOn) {
    const std::streamoff from = LogSize();
    // Far more rows than one block, so most of the reply is still to come when the record set is
    // closed.
    auto rs = Query("SELECT value FROM generate_series(1, 1000000)");
    rs->Open();
    EXPECT_EQ(rs->RowsFetched(), 25);
    // The connection is busy as long as a reply is unread; this shows that Close really has
    // something to cancel.
    EXPECT_FALSE(Protocol()->IsReady());
    rs->Close();
    // Close returns only after the cancelled reply has been dealt with, so nothing of it can be
    // taken for the answer to the next statement.
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(Scalar("SELECT 42"), "42");
    // The next statement's entry follows the cancel's: once it is there, both are.
    ASSERT_TRUE(WaitForLog("SELECT 42", from));
    // A second attention would be answered too, and that answer would upset the statement after
    // it.
    EXPECT_EQ(LogLinesWith("\"kind\": \"attention\"", from).size(), 1u);
}

// The highest row version a result held decides what a quick refresh asks for: past
// 2^63 it must still be the highest, as 8 unsigned bytes order (the test server's
// row versions start just below 2^63).
TEST_F(TdsRecordSetLive, HighestRowVersionIsTheUnsignedLargestPastTwoToThe63) {
    Run("CREATE TABLE rv_high (id int PRIMARY KEY, rv rowversion)");
    // Inserted one by one, each row with the next version. The five run from 2^63 - 2 to 2^63 + 2.
    for (int id = 0; id < 5; ++id)
        Run("INSERT INTO rv_high (id) VALUES (" + std::to_string(id) + ")");
    // A keyset cursor's rows name their base table (TABNAME), which the row
    // version's table information hangs on.
    auto rs = Query("SELECT id, rv FROM rv_high", 2);
    rs->SetProp(propCursorType, Variant(int32_t(ctKeyset)));
    rs->Open();
    int rows = 0;
    rs->SetToBegin();
    // The limit only keeps a cursor that fails to end from looping forever; five rows are
    // expected.
    for (rs->GetNextRecord(nullptr); !rs->GetEof() && rows < 10; rs->GetNextRecord(nullptr))
        ++rows;
    EXPECT_EQ(rows, 5);
    auto* rv = dynamic_cast<TSqlFieldDesc*>(rs->Fields().FindField("rv"));
    ASSERT_NE(rv, nullptr);
    // The highest version is collected only for a column recognised as a row version.
    ASSERT_TRUE(rv->FIsTimestamp);
    auto* table = dynamic_cast<TSqlTableInfo*>(rv->TableInfo);
    ASSERT_NE(table, nullptr) << "the row version's table is not known";
    // This is 2^63 + 2. Read as a signed number it would be negative, and the version 2^63 - 1
    // would wrongly win.
    const uint64_t highest = FirstRowVersion + 5;
    EXPECT_EQ(table->FMaxTimestamp, highest);
    // What a quick refresh sends finds nothing newer; the row before the top is older.
    char hex[24];
    // Sixteen digits with leading zeros make a literal of exactly eight bytes, the size of a row
    // version.
    std::snprintf(hex, sizeof hex, "%016" PRIX64, highest - 1);
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM rv_high WHERE rv > 0x") + hex), "1");
    std::snprintf(hex, sizeof hex, "%016" PRIX64, table->FMaxTimestamp);
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM rv_high WHERE rv > 0x") + hex), "0");
    rs->Close();
}

// With a non-blocking command the rows arrive on the fetch worker while the caller
// reads; the connection takes the next statement once they are in.
TEST_F(TdsRecordSetLive, NonBlockingFetchBringsEveryRowInTheBackground) {
    auto rs = Query("SELECT value FROM generate_series(1, 500)", 25);
    rs->SetProp(propNonBlocking, Variant(true));
    // The background worker is to read the whole result, not just the first block.
    rs->SetProp(propFetchAll, Variant(true));
    rs->Open();
    // Going to the end has to wait for the rows still on their way; the count is complete only
    // after that.
    rs->SetToEnd();
    EXPECT_EQ(rs->GetRecordCount(), 500);
    int expected = 1;
    rs->SetToBegin();
    for (rs->GetNextRecord(nullptr); !rs->GetEof() && expected <= 501; rs->GetNextRecord(nullptr))
        EXPECT_EQ(FieldText(*rs, rs->Fields()[0], TBlockManager::GetRecordPtr(rs->GetCurrentItem())),
                  std::to_string(expected++));
    // Five hundred values and one step beyond, so no row was lost, doubled or out of order.
    EXPECT_EQ(expected, 501);
    rs->Close();
    EXPECT_TRUE(Protocol()->IsReady());
    EXPECT_EQ(Scalar("SELECT 11"), "11");
}

// A server that runs on past the attention: closing early waits for the rest at most
// the command time-out, then closes the connection instead of leaving the reply on it.
TEST(TdsRecordSetDrain, AReplyNotEndedWithinTheTimeOutClosesTheConnection) {
    // A server of its own, since the switch would spoil the other tests' cancelling.
    TTdsTestServer server({"--ignore-attention"});
    ASSERT_GT(server.Port(), 0);
    auto connection = LiveConnection(server);
    auto rs = TData::Create<TTDS7RecordSet>();
    rs->SetConnection(connection.get());
    rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(1)));
    rs->SetProp(propFetchAll, Variant(false));
    rs->SetProp(propFetchRows, Variant(int32_t(2)));
    // Two rows are fetched from a reply whose second part holds the server for 30 seconds, so the
    // rest cannot arrive within the time-out of one second.
    rs->SetSQL("SELECT value FROM generate_series(1, 20000); WAITFOR DELAY '00:00:30'; SELECT 1");
    // The time-out bounds the reply's waits together, the open's among them.
    const auto start = std::chrono::steady_clock::now();
    rs->Open();
    auto* protocol = static_cast<TTDSConnector*>(connection->Connector())->Protocol();
    // Makes sure that a reply is still open, as otherwise Close would have nothing to wait for.
    ASSERT_FALSE(protocol->IsReady());
    // The caller is told: giving up the connection is an error, not a quiet side effect of
    // closing.
    EXPECT_THROW(rs->Close(), Exception);
    // Not before the one-second time-out, and far below the server's delay however slow
    // the machine: the upper bound only catches a close that waits for the whole reply.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The waits count whole milliseconds of the monotonic clock: a deadline
    // taken part-way through one ends up to a millisecond before a second has passed.
    EXPECT_GE(elapsed, std::chrono::milliseconds(999));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The transport is gone, so late rows have no connection on which they could be mistaken for
    // another reply.
    EXPECT_EQ(protocol->Vio(), nullptr);
    // The first call gives the connection's command class and the second creates a command of it.
    auto next = connection->GetCommandClass()();
    next->SetConnection(connection.get());
    next->SetSQL("SELECT 1");
    try {
        next->Execute();
        FAIL() << "no error";
    } catch (const Exception& e) {
        // The next statement fails for the plain reason that it is not connected, instead of
        // hanging or reading old data.
        EXPECT_EQ(e.Message(), TdsConsts::SCommandNotConnected);
    }
}

// A server that runs on past the attention and streams rows: each read finds rows
// waiting and never runs out, and the cancel read every row of the result to its
// acknowledgement, far past twice the command time-out, TCP and MARS alike.
TEST(TdsRecordSetDrain, AStatementWhoseServerStreamsPastTheAttentionEndsWithinTwiceTheTimeOut) {
    for (const bool mars : {false, true}) {
        // Each round has its own server, because the one before is left with a statement still
        // running.
        TTdsTestServer server({"--ignore-attention"});
        ASSERT_GT(server.Port(), 0);
        auto connection = TestServerConnection(server.Port(), server.User(), server.Password());
        // Set before connecting, since the use of MARS is agreed during the login.
        connection->SetProp(propMultipleActiveResultSets, Variant(mars));
        connection->Connect("");
        auto command = connection->GetCommandClass()();
        command->SetConnection(connection.get());
        command->SetProp(propCommandTimeout, Variant(int32_t(1)));
        // The delay of 1.5 seconds outlasts the time-out of one second, so the cancel starts
        // before any row arrives; the rows then stream in while it waits for its acknowledgement.
        command->SetSQL("WAITFOR DELAY '00:00:01.5'; SELECT value FROM generate_series(1, 5000000)");
        const auto start = std::chrono::steady_clock::now();
        try {
            command->Execute();
            // Not fatal, so the round with MARS still runs when the one without it has failed.
            ADD_FAILURE() << "no time-out " << mars;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), Format(TdsConsts::SCommandTimedOutClosed, 1)) << mars;
        }
        // Generous for a loaded machine: the rows go on far longer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500)) << mars;
    }
}

// The execution of a prepared statement answers with other columns than its
// preparation described (an INT of 7 and a REAL of 1.5 for one text column): the
// fields are described anew from the execution's reply, never read as the old ones.
TEST(TdsRecordSetReshape, AnExecutionWithOtherColumnsThanItsPreparationIsDescribedAnew) {
    // Gives the server a fixed reply under a name; the parameter value set below is that name and
    // calls it up.
    TTdsTestServer server({"--raw-reply",
                           "hostile_reshape=810200 00000000 0000 38 016100 00000000 0100 6D 04 "
                           "016200 D1 07000000 04 0000C03F FD 1000 C100 0100000000000000"});
    ASSERT_GT(server.Port(), 0);
    auto connection = LiveConnection(server);
    auto rs = TData::Create<TTDS7RecordSet>();
    rs->SetConnection(connection.get());
    rs->GetCommand()->SetProp(propCommandTimeout, Variant(int32_t(30)));
    rs->SetSQL("SELECT :v AS a");
    TParamDesc* param = rs->GetCommand()->Params().GetItem(0);
    param->SetDataType(dtWideString);
    // Set before preparing. The preparation still gets an ordinary description with one text
    // column, and only the execution draws the fixed reply.
    param->SetValue(Variant("hostile_reshape"));
    rs->Prepare();
    // The old shape, asserted first so that the change below is known to have happened.
    ASSERT_EQ(rs->Fields().Count(), 1);
    rs->Open();
    // Opening has to drop the fields of the preparation. Reading the new row with them would take
    // the bytes of two numbers for a text.
    ASSERT_EQ(rs->Fields().Count(), 2);
    EXPECT_EQ(rs->Fields()[0]->DataType(), dtInt32);
    EXPECT_EQ(rs->Fields()[1]->DataType(), dtSingle);
    rs->SetToBegin();
    rs->GetNextRecord(nullptr);
    ASSERT_FALSE(rs->GetEof());
    void* rec = TBlockManager::GetRecordPtr(rs->GetCurrentItem());
    EXPECT_EQ(FieldText(*rs, rs->Fields()[0], rec), "7");
    // A value that a REAL holds exactly, so its widened form equals this double byte for byte.
    const double real = 1.5;
    EXPECT_EQ(FieldText(*rs, rs->Fields()[1], rec), "f" + Hex(&real, 8));
    rs->Close();
}

TEST_F(TdsRecordSetLive, StatementsWithoutRows) {
    Run("CREATE TABLE no_rows_t (a int)");
    // The table is empty, so the statement succeeds without touching a row, and that must not be
    // taken for an empty result.
    auto rs = Query("UPDATE no_rows_t SET a = 1");
    rs->ExecCommand(1, 0);
    // Execution settles what the statement was: no query, and with no rows to fetch the cursor
    // stays inactive.
    EXPECT_FALSE(rs->IsQuery());
    EXPECT_EQ(rs->GetCommand()->GetCommandType(), ctStatement);
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), csInactive);

    auto insert = Query("INSERT INTO no_rows_t VALUES (1)");
    try {
        // That an INSERT has no rows is known only once the server has answered, so the error
        // comes after the statement has run.
        insert->Open();
        FAIL() << "an INSERT opened as a query";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "SQL statement doesn't return rows");
    }
    // The failed open must still have read its reply to the end.
    EXPECT_TRUE(Protocol()->IsReady());
    // The row is there in spite of the error, so a caller that repeats the statement as a command
    // would insert it twice.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM no_rows_t"), "1");
}

} // namespace
} // namespace tessaly
