// Table-valued parameters as the client writes them: the bytes of the protocol
// document's TVP example, type names counted in UTF-16 units, and a TVP of every kind
// of column (sized and (max) text, decimal, the date and time types, NULL cells) sent
// to the TDS test server, whose decoded rows must equal those of the same TVP sent by
// pytds (peers/tvp_compare.py).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TdsTestUtil.h"
#include "TestUtil.h"
#include "dataset/DataRowsTestUtil.h"
#include "dataset/QvMetaData.h"
#include "datatypes/QvTimeStamp.h"
#include "mssql/MSClasses.h"
#include "mssql/MSConnection.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlVarBcd.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsRecordSet.h"
#include "tds/TdsTableType.h"

namespace tessaly {
namespace {

using testutil::LiveConnection;
using testutil::SpacedHex;
using testutil::TLoggedTdsServer;

class Tds7Tvp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Live = std::make_unique<TLoggedTdsServer>("tvp"); }
    static void TearDownTestSuite() { Live.reset(); }

    void SetUp() override {
        ASSERT_GT(Live->Server.Port(), 0);
        Connection = LiveConnection(Live->Server);
    }
    void TearDown() override {
        Table.reset();
        Rows.reset();
    }

    std::unique_ptr<TQvCommand> Command(const std::string& sql) {
        return testutil::LiveCommand(Connection.get(), sql);
    }
    // The rows of table type `typeName`, described by the server, filled with `rows`.
    void Fill(const std::string& typeName, const std::vector<std::vector<Variant>>& rows) {
        Rows = TData::Create<TTDSTableTypeRecordSet>();
        Rows->SetConnection(Connection.get());
        Rows->GetCommand()->SetProp(propUseDecimalBCD, Variant(true));
        Rows->SetProp(propTableTypeName, Variant(typeName));
        Rows->Open();
        TDataHelper writer(Rows.get());
        writer.AllocBuffer();
        for (const std::vector<Variant>& row : rows) {
            writer.InitRecord();
            for (size_t c = 0; c < row.size(); ++c)
                if (!row[c].IsNull())
                    writer.SetFieldValue(int32_t(c + 1), row[c]);
            writer.AppendRecord();
        }
        writer.FreeBuffer();
        Table.reset(new TMSSQLTableObject());
        Table->SetData(Rows.get());
    }
    // A command whose first parameter is the table filled last.
    std::unique_ptr<TQvCommand> WithTable(const std::string& sql) {
        auto command = Command(sql);
        TParamDesc* param =
            command->Params().Count() > 0
                ? command->Params().GetItem(0)
                : static_cast<TTDSCommand&>(*command).InsertParam(0, "t", pdInput, dtTable, Variant());
        param->SetDataType(dtTable);
        param->SetObject(Table.get());
        param->SetRequestFlag(true);
        return command;
    }
    // What the command writes for its table parameter after the type byte.
    std::string TvpHex(TQvCommand& command) {
        auto& tds7 = dynamic_cast<TTDS7Command&>(command);
        TTDSWriteMemoryStream& ws = tds7.Context().WriteStream();
        ws.Clear();
        const int64_t start = ws.Size();
        tds7.WriteTableParamValue(0, ws);
        return testutil::ToHex(ws.GetBuffer().data() + start, size_t(ws.Size() - start));
    }

    struct TFreeTable {
        void operator()(TMSSQLTableObject* table) const { TSharedObject::Release(table); }
    };

    static std::unique_ptr<TLoggedTdsServer> Live;
    std::unique_ptr<TMSSQLConnection> Connection;
    std::unique_ptr<TTDSTableTypeRecordSet> Rows;
    std::unique_ptr<TMSSQLTableObject, TFreeTable> Table;
};

std::unique_ptr<TLoggedTdsServer> Tds7Tvp::Live;

// The protocol document's TVP insert example: type dbo.tvptype, one tinyint column,
// one row holding 2. The column flags are ours (nullable, updatable unknown); the
// server reads only fNullable and fDefault of them.
TEST_F(Tds7Tvp, DocumentExampleBytes) {
    Command("CREATE TYPE dbo.tvptype AS TABLE (c tinyint)")->Execute();
    Fill("dbo.tvptype", {{Variant(int32_t(2))}});
    auto command = WithTable("foo");
    EXPECT_EQ(TvpHex(*command),
              SpacedHex("00 03 64 00 62 00 6F 00 07 74 00 76 00 70 00 74 00 79 00 70 00 65 00"
                        "01 00  00 00 00 00  05 80  26 01  00"
                        "00  01 01 02  00"));
    // No rows: the end token right after the metadata.
    Fill("dbo.tvptype", {});
    EXPECT_EQ(TvpHex(*WithTable("foo")).substr(68), "0000");
}

// Lengths of the type name count UTF-16 code units; sized and (max) columns differ
// exactly in the 0xFFFF length and PLP values; dates carry their length byte and the
// column's own scale.
TEST_F(Tds7Tvp, TypeNamesDatesAndMaxColumns) {
    Command("CREATE TYPE dbo.[t\xC3\xA9\xE6\x97\xA5] AS TABLE (s nvarchar(3), m nvarchar(max), d date, "
            "t datetime2(3), n decimal(5,2), h time(2))")
        ->Execute();
    Variant stamp;
    CreateSQLTimeStampVariant(stamp, TSQLTimeStamp{2024, 3, 1, 10, 0, 0, 123456});
    const Variant day = Variant::FromDate(EncodeDate(1, 1, 2));
    TBcd price;
    ASSERT_TRUE(TryStrToBcd("-1.5", price));
    Fill("t\xC3\xA9\xE6\x97\xA5",
         {{Variant(std::string("ab")), Variant(std::string("c")), day, stamp, VarFMTBcdCreate(price), stamp},
          {Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(),
           Variant::Null()}});
    auto command = WithTable("foo");
    const std::string hex = TvpHex(*command);
    // Schema "dbo" and name "t\u00e9\u65e5": 3 units each, though the name is 6 bytes of UTF-8.
    EXPECT_EQ(hex.substr(0, 34), SpacedHex("00 03 64 00 62 00 6F 00 03 74 00 E9 00 E5 65 06 00")) << hex;
    // Each column: user type (4 bytes) and flags (2) before its TYPE_INFO; a text
    // column's collation (5) and every column's empty name (1) after it.
    const size_t s = 34 + 12; // NVARCHAR(3): 6 bytes
    EXPECT_EQ(hex.substr(s, 6), SpacedHex("E7 06 00")) << hex;
    const size_t m = s + 18 + 12; // NVARCHAR(max): 0xFFFF
    EXPECT_EQ(hex.substr(m, 6), SpacedHex("E7 FF FF")) << hex;
    const size_t d = m + 18 + 12; // DATE: the type byte alone
    EXPECT_EQ(hex.substr(d, 4), SpacedHex("28 00")) << hex;
    const size_t t = d + 4 + 12; // DATETIME2(3): its scale
    EXPECT_EQ(hex.substr(t, 6), SpacedHex("2A 03 00")) << hex;
    const size_t n = t + 6 + 12; // NUMERIC(5,2): 17 bytes, precision, scale
    EXPECT_EQ(hex.substr(n, 10), SpacedHex("6C 11 05 02 00")) << hex;
    const size_t h =
        n + 10 + 12; // TIME(2): its scale, though the record keeps microseconds; then the end of metadata
    EXPECT_EQ(hex.substr(h, 8), SpacedHex("29 02 00 00")) << hex;
    // Row 1: "ab" after its USHORT length; "c" as PLP (length, one chunk, terminator);
    // 0001-01-02 as 3 bytes after its length; 10:00:00.123 at scale 3 (36,000,123
    // units) and the day of 2024-03-01; -1.5 as 150 at the column's scale 2; the time at
    // scale 2 (3,600,012 units).
    const std::string row1 =
        SpacedHex("01  04 00 61 00 62 00  02 00 00 00 00 00 00 00 02 00 00 00 63 00 00 00 00 00"
                  "03 01 00 00  07 7B 51 25 02 81 46 0B"
                  "11 00 96 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  03 8C EE 36");
    const std::string row2 = SpacedHex("01  FF FF  FF FF FF FF FF FF FF FF  00  00  00  00");
    EXPECT_EQ(hex.substr(hex.size() - row1.size() - row2.size() - 2), row1 + row2 + "00") << hex;
}

TEST_F(Tds7Tvp, ValueThatDoesNotFitTheColumnIsRefused) {
    Command("CREATE TYPE dbo.Narrow AS TABLE (n decimal(3,1))")->Execute();
    TBcd big;
    ASSERT_TRUE(TryStrToBcd("123.4", big));
    Fill("Narrow", {{VarFMTBcdCreate(big)}});
    auto command = WithTable("foo");
    try {
        TvpHex(*command);
        ADD_FAILURE() << "123.4 went out as DECIMAL(3,1)";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Value 123.4 does not fit DECIMAL(3,1)");
    }
}

TEST_F(Tds7Tvp, ParameterWithoutAnOpenTableIsRefused) {
    auto command = Command("foo");
    static_cast<TTDSCommand&>(*command).InsertParam(0, "t", pdInput, dtTable, Variant());
    try {
        TvpHex(*command);
        ADD_FAILURE() << "a table parameter without a table went out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Parameter 0 of data type dtTable holds no table object");
    }
}

// A procedure called by name and a statement both read the rows the server decoded.
TEST_F(Tds7Tvp, ProcedureAndStatementReadTheRows) {
    Command("CREATE TYPE dbo.Pairs AS TABLE (i int, s nvarchar(10))")->Execute();
    Command("CREATE PROCEDURE dbo.pairs_sum @t dbo.Pairs READONLY AS SELECT COUNT(*), SUM(i), MAX(s) FROM @t")
        ->Execute();
    Command("CREATE TABLE pairs_copy (i int, s nvarchar(10))")->Execute();
    Fill("Pairs", {{Variant(int32_t(1)), Variant(std::string("a"))},
                   {Variant(int32_t(2)), Variant(std::string("b\xC3\xA9"))},
                   {Variant::Null(), Variant::Null()}});

    std::unique_ptr<TQvRecordSet> call = TTDS7RecordSet::New();
    call->SetConnection(Connection.get());
    call->SetProp(propFetchAll, Variant(true));
    auto* command = static_cast<TTDS7RecordSet*>(call.get())->GetTDSCommand();
    command->SetSQL("dbo.pairs_sum");
    command->ProcName = "dbo.pairs_sum";
    command->SetProp(31, Variant(true)); // a call by name
    TParamDesc* param = command->InsertParam(0, "t", pdInput, dtTable, Variant());
    param->SetObject(Table.get());
    param->SetRequestFlag(true);
    call->Open();
    EXPECT_EQ(testutil::DataRows(call.get()), std::vector<std::string>{"3|3|b\xC3\xA9"});
    call.reset();

    WithTable("INSERT INTO pairs_copy SELECT i, s FROM :t")->Execute();
    std::unique_ptr<TQvRecordSet> copy = Connection->GetRecordSetClass()();
    copy->SetConnection(Connection.get());
    copy->SetProp(propFetchAll, Variant(true));
    copy->SetSQL("SELECT i, s FROM pairs_copy ORDER BY i");
    copy->Open();
    EXPECT_EQ(testutil::DataRows(copy.get()), (std::vector<std::string>{"~|~", "1|a", "2|b\xC3\xA9"}));
}

// The same TVP as the peer's (TYPE_SQL and ROWS of peers/tvp_compare.py).
TEST_F(Tds7Tvp, EveryKindOfColumnEqualsPytds) {
    Command("CREATE TYPE dbo.TvpAll AS TABLE (i int, s nvarchar(40), m nvarchar(max), d decimal(38,10), "
            "t datetime2(7), o datetimeoffset(7), dd date, b varbinary(max))")
        ->Execute();
    const auto stamp = [](uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                          uint32_t us) {
        Variant v;
        CreateSQLTimeStampVariant(v, TSQLTimeStamp{y, mo, d, h, mi, s, us});
        return v;
    };
    const auto offset = [](uint32_t us, int16_t zoneHour) {
        Variant v;
        CreateSQLTimeStampOffsetVariant(v, TSQLTimeStampOffset{2024, 3, 1, 10, 0, 0, us, zoneHour, 0});
        return v;
    };
    const auto decimal = [](const char* text) {
        TBcd bcd;
        EXPECT_TRUE(TryStrToBcd(text, bcd)) << text;
        return VarFMTBcdCreate(bcd);
    };
    std::string wide;
    for (int i = 0; i < 3000; ++i)
        wide += "x\xC3\xA9";
    TBytes bytes;
    for (int i = 0; i < 40 * 256; ++i)
        bytes.push_back(uint8_t(i));
    const Variant null = Variant::Null();
    Fill("dbo.TvpAll",
         {{Variant(int32_t(1)), Variant(std::string("\xC3\xA9\xC3\xA9n \xE6\x97\xA5\xE6\x9C\xAC")),
           Variant(wide), decimal("-1234567890123456789012345678.0123456789"),
           stamp(2024, 3, 1, 10, 0, 0, 123456), offset(500000, 2), Variant::FromDate(EncodeDate(1, 1, 1)),
           Variant::FromBytes(bytes)},
          {null, null, null, null, null, null, null, null},
          {Variant(int32_t(-2147483647 - 1)), Variant(std::string()), Variant(std::string()),
           decimal("0.0000000001"), stamp(9999, 12, 31, 23, 59, 59, 999999), offset(0, -14),
           Variant::FromDate(EncodeDate(9999, 12, 31)), Variant::FromBytes(TBytes{})}});
    auto command = WithTable("SELECT COUNT(*) FROM :t");
    command->Execute();

    const testutil::TPeerOutput peer = testutil::RunPeerScript("tvp_compare.py", Live->LogPath);
    EXPECT_EQ(peer.Status, 0) << peer.Text;
    EXPECT_NE(peer.Text.find("compared 3 rows"), std::string::npos) << peer.Text;
}

} // namespace
} // namespace tessaly
