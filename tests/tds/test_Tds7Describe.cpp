// Statement description and procedure calls by name: the texts sent, and the column
// descriptions built from the server's description rows.

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSParser.h"
#include "mssql/MSSQLInfo.h"
#include "runtime/PythonOracle.h"
#include "tds/Tds7Describe.h"
#include "tds/Tds7TestUtil.h"

namespace tessaly {
namespace {

using namespace TdsTypes;
using testutil::PythonAvailable;
using testutil::ToHex;

// Builds the smallest description row the tests need. Fields not set here keep the defaults of
// TDescribedColumn, so each test sets just the ones it is about.
TDescribedColumn Column(uint8_t type, int32_t length) {
    TDescribedColumn c;
    c.ColumnOrdinal = 1;
    c.Name = "c";
    c.TdsTypeId = type;
    c.TdsLength = length;
    return c;
}

// The description rows name nullable types by a general type plus a length, and DescribedFieldInfo
// must resolve the pair: INTNTYPE with length 4 becomes INT4TYPE, with length 8 INT8TYPE.
TEST(TTDS7Describe, ColumnDescriptionsFromTheDescriptionRows) {
    struct Case {
        const char* Id;
        TDescribedColumn Column;
        uint8_t TdsType;
        uint32_t Length;
        uint16_t Precision;
        uint16_t Scale;
    };
    // For time types the length column carries the fractional digits, so the 7 here must come out
    // as Scale 7.
    TDescribedColumn time7 = Column(TIMENTYPE, 7);
    time7.Scale = 3; // the scale column is not what counts for time types
    // Decimal is the opposite case: precision and scale come from their own columns, and the
    // length 17 passes through unchanged.
    TDescribedColumn decimal = Column(DECIMALNTYPE, 17);
    decimal.Precision = 38;
    decimal.Scale = 10;
    // Some expected values are not in the row at all. Float, real and smallmoney get a precision
    // fixed by their type, and date and time types get a new Length: date is described with 3 but
    // expects 10, as many characters as yyyy-mm-dd has. A max type may arrive as 0xFFFF or as -1,
    // and both must end as 0xFFFF.
    const Case cases[] = {
        {"int", Column(INTNTYPE, 4), INT4TYPE, 4, 0, 0},
        {"bigint", Column(INTNTYPE, 8), INT8TYPE, 8, 0, 0},
        {"bit", Column(BITNTYPE, 1), BITTYPE, 1, 0, 0},
        {"float", Column(FLTNTYPE, 8), FLT8TYPE, 8, 15, 0},
        {"real", Column(FLTNTYPE, 4), FLT4TYPE, 4, 7, 0},
        {"smallmoney", Column(MONEYNTYPE, 4), MONEY4TYPE, 4, 10, 4},
        {"datetime", Column(DATETIMNTYPE, 8), DATETIMETYPE, 8, 0, 0},
        {"time(7)", time7, TIMENTYPE, 16, 0, 7},
        {"datetimeoffset(3)", Column(DATETIMEOFFSETNTYPE, 3), DATETIMEOFFSETNTYPE, 34, 0, 3},
        {"date", Column(DATENTYPE, 3), DATENTYPE, 10, 0, 0},
        {"uniqueidentifier", Column(GUIDTYPE, 16), GUIDTYPE, 16, 0, 0},
        {"decimal(38,10)", decimal, DECIMALNTYPE, 17, 38, 10},
        {"nvarchar(max)", Column(NVARCHARTYPE, 0xFFFF), NVARCHARTYPE, 0xFFFF, 0, 0},
        {"varbinary(max) as -1", Column(BIGVARBINTYPE, -1), BIGVARBINTYPE, 0xFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        const TTDSFieldInfo info = DescribedFieldInfo(c.Column, 0);
        EXPECT_EQ(info.TdsType, c.TdsType) << c.Id;
        EXPECT_EQ(info.Length, c.Length) << c.Id;
        EXPECT_EQ(info.Precision, c.Precision) << c.Id;
        EXPECT_EQ(info.Scale, c.Scale) << c.Id;
        ASSERT_NE(info.TypeDetails, nullptr);
        // TypeDetails is looked up by the type the row named, not by the resolved one: for "int",
        // TdsType is INT4TYPE while the details are the INTNTYPE entry. The comparison is by
        // address, so it holds only if the table is one shared object.
        EXPECT_EQ(info.TypeDetails, &Tds7TypeTable()[c.Column.TdsTypeId]) << c.Id;
    }
    // The value form follows the described type and length. The 0xFFFF length selects PLP, while a
    // 4-byte INTN keeps its length byte although its TdsType is resolved to a fixed type.
    EXPECT_EQ(DescribedFieldInfo(Column(NVARCHARTYPE, 0xFFFF), 0).ValueForm, vfPLP);
    EXPECT_EQ(DescribedFieldInfo(Column(INTNTYPE, 4), 0).ValueForm, vfByteLength);
    // No integer type is 3 bytes wide, so the resolution must throw. A try block is used because
    // the message text is checked too.
    try {
        DescribedFieldInfo(Column(INTNTYPE, 3), 0);
        ADD_FAILURE() << "INTN of 3 bytes accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unacceptable length 3");
    }
}

TEST(TTDS7Describe, NamesFlagsAndCollation) {
    TDescribedColumn c = Column(BIGVARCHRTYPE, 20);
    // The ordinal 3 and the index 5 passed below differ on purpose, so a mix-up of FieldNo and
    // ActualFieldNo would show.
    c.ColumnOrdinal = 3;
    c.Name = "name";
    c.SourceTable = "t";
    c.CollationId = 0x00000409;
    c.IsNullable = true;
    c.IsIdentity = true;
    c.IsUpdateable = true;
    c.UserTypeId = 2;
    const TTDSFieldInfo info = DescribedFieldInfo(c, 5);
    EXPECT_EQ(info.ActualFieldNo, 5);
    EXPECT_EQ(info.FieldNo, 3);
    EXPECT_EQ(info.Name, "name");
    EXPECT_EQ(info.BaseColumnName, "name");
    EXPECT_EQ(info.TableName, "t");
    EXPECT_EQ(info.UserType, 2u);
    // The whole value is compared, 0x200D, so a stray extra bit fails as well as a missing one.
    EXPECT_EQ(info.Flags, 0x0001u | 0x000Cu | 0x2000u);
    EXPECT_EQ(info.Flags & 0x0010u, 0u);
    // Reads the collation as raw memory. The id 0x0409 appears low byte first as 09 04; the d0 in
    // the third byte is not part of the id given, so the conversion has to add it.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info.Collation);
    EXPECT_EQ(ToHex(bytes, 5), "0904d00000");
    TDescribedColumn hidden = Column(INTNTYPE, 4);
    hidden.IsHidden = true;
    hidden.IsComputed = true;
    EXPECT_EQ(DescribedFieldInfo(hidden, 0).Flags, 0x1000u | 0x0020u);
}

// The table name is returned as written, with its schema and brackets, and comments before it are
// skipped. A statement without a table, a subquery after FROM, or INTO with no statement before it
// gives an empty name.
TEST(TTDS7Describe, TableNameOfTheOlderParameterDescription) {
    const std::pair<const char*, const char*> cases[] = {
        {"INSERT INTO t (a, b) VALUES (?, ?)", "t"},
        {"insert into dbo.t values (?)", "dbo.t"},
        {"UPDATE [my t] SET a = ? WHERE b = ?", "[my t]"},
        {"SELECT a FROM /* c */ t WHERE a = ?", "t"},
        {"DELETE FROM t WHERE a = ?", "t"},
        {"SELECT ?", ""},
        {"SELECT a FROM (SELECT 1 AS a) q WHERE a = ?", ""},
        {"INTO t", ""},
    };
    for (const auto& [sql, table] : cases)
        EXPECT_EQ(ExtractTableName(sql, TMSParser::ClassRef()), table) << sql;
    // FMTONLY and the false condition 1=2 make the server send column descriptions without rows.
    EXPECT_EQ(DescribeParamsSQL(
                  {"a", "b"}, ExtractTableName("INSERT INTO t (a, b) VALUES (?, ?)", TMSParser::ClassRef())),
              "SET FMTONLY ON SELECT a,b FROM t WHERE 1=2 SET FMTONLY OFF");
}

// The handle comes first, then one dummy literal per parameter type: 1 for dtInt32, ' ' for
// dtString. Without parameters no comma may follow the handle. The same batch also unprepares the
// handle, so it cannot be used afterwards.
TEST(TTDS7Describe, DescribeOnlyExecutionOfAPreparedCall) {
    EXPECT_EQ(DescribeProcCallSQL(5, {dtInt32, dtString}),
              "set fmtonly on exec sp_execute 5,1,' ' set fmtonly off exec sp_unprepare 5");
    EXPECT_EQ(DescribeProcCallSQL(12, {}),
              "set fmtonly on exec sp_execute 12 set fmtonly off exec sp_unprepare 12");
}

// With the flag false, the version picks the form: Tds71 has no sys schema and leaves the owner
// empty between two dots, Tds72 uses sys, and Tds73A and Tds74 use the _100_ procedure.
TEST(TTDS7ProcCall, ParameterDiscoveryProcedureByServer) {
    EXPECT_EQ(ProcParamsProcedureText(TdsVersions::Tds74, true, "db"), "sys.sp_procedure_params_managed");
    EXPECT_EQ(ProcParamsProcedureText(TdsVersions::Tds71, false, "db"), "[db]..sp_procedure_params_rowset");
    EXPECT_EQ(ProcParamsProcedureText(TdsVersions::Tds72, false, "db"),
              "[db].[sys].[sp_procedure_params_rowset]");
    EXPECT_EQ(ProcParamsProcedureText(TdsVersions::Tds73A, false, "tempdb"),
              "[tempdb].[sys].[sp_procedure_params_100_rowset]");
    // A catalog name cannot close the brackets early.
    EXPECT_EQ(ProcParamsProcedureText(TdsVersions::Tds74, false, "a]; DROP TABLE t --"),
              "[a]]; DROP TABLE t --].[sys].[sp_procedure_params_100_rowset]");
    // The older form needs the same escaping: the ] in a]b is doubled, and the server reads ]]
    // inside brackets as one character of the name.
    EXPECT_EQ(ProcParamsProcedureText(TdsVersions::Tds71, false, "a]b"),
              "[a]]b]..sp_procedure_params_rowset");
}

TEST(TTDS7ProcCall, CallTexts) {
    struct Case {
        std::string Name;
        std::vector<std::pair<std::string, TParamDirection>> Params;
        const char* Statement;
        const char* Client;
    };
    // Unnamed parameters are numbered among themselves: in the first case the unnamed one follows
    // "a" and is still p1. The result parameter moves in front of the name. Brackets are dropped
    // where the name does not need them and kept for a space, a dot or a reserved word.
    const Case cases[] = {
        {"dbo.p;2",
         {{"RETURN_VALUE", pdResult}, {"a", pdInput}, {"", pdInput}},
         "EXEC @RETURN_VALUE = dbo.p;2 @a, @p1",
         "EXEC :RETURN_VALUE = dbo.p;2 :a, :p1"},
        {"p", {{"", pdInput}, {"", pdInputOutput}}, "EXEC p @p1, @p2", "EXEC p :p1, :p2"},
        {"[dbo].[p]", {{"x", pdOutput}}, "EXEC dbo.p @x", "EXEC dbo.p :x"},
        {"dbo.[my proc]", {}, "EXEC dbo.[my proc] ", "EXEC dbo.[my proc] "},
        {"[a.b].[p]", {}, "EXEC [a.b].p ", "EXEC [a.b].p "},
        // Words of the language are bracketed, or the call is a syntax error.
        {"print", {{"a", pdInput}}, "EXEC [print] @a", "EXEC [print] :a"},
        {"dbo.Select", {}, "EXEC dbo.[Select] ", "EXEC dbo.[Select] "},
        {"[if]", {}, "EXEC [if] ", "EXEC [if] "},
    };
    for (const Case& c : cases) {
        const TProcCallTexts texts = BuildProcCallTexts(c.Name, c.Params, MSSQLInfo());
        EXPECT_EQ(texts.StatementText, c.Statement) << c.Name;
        EXPECT_EQ(texts.ClientText, c.Client) << c.Name;
    }
    // ";x" is no overload number: it stays in the name.
    EXPECT_NE(BuildProcCallTexts("p;x", {}, MSSQLInfo()).StatementText.find("p;x"), std::string::npos);
}

// ---- against the test server

TEST(TTDS7DescribeLive, TheServersDescriptionsOfParametersAndResults) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    testutil::TTdsTestServer server({"--tds-version", "7.4"});
    ASSERT_GT(server.Port(), 0);
    // Every TProcedureRows below shares this one connection. It is declared after the server, so
    // it is destroyed first.
    auto protocol = testutil::LoginToTestServer(server);
    {
        // The table must exist before the descriptions are asked for, because the server derives
        // the parameter types from its columns.
        TProcedureRows batch(protocol.get());
        batch.RunBatch("CREATE TABLE t_untyped (i int, d decimal(10,2), dt date, s nvarchar(max), "
                       "b varbinary(max), x xml, g uniqueidentifier)");
    }
    TProcedureRows params(protocol.get());
    params.AddArgument(NVARCHARTYPE,
                       Variant(std::u16string(u"INSERT INTO t_untyped VALUES (@P1, @P2, @P3, @P4, "
                                              u"@P5, @P6, @P7)")));
    params.Run("sys.sp_describe_undeclared_parameters");
    ASSERT_EQ(params.Count(), 7u);
    const std::pair<const char*, int64_t> expected[] = {
        {"@P1", INTNTYPE},      {"@P2", DECIMALNTYPE}, {"@P3", DATENTYPE}, {"@P4", NVARCHARTYPE},
        {"@P5", BIGVARBINTYPE}, {"@P6", XMLTYPE},      {"@P7", GUIDTYPE},
    };
    for (size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(params.Text(k, "name"), expected[k].first);
        EXPECT_EQ(params.Int(k, "suggested_tds_type_id"), expected[k].second) << k;
        EXPECT_TRUE(params.Flag(k, "suggested_is_input"));
        EXPECT_FALSE(params.Flag(k, "suggested_is_output"));
    }
    // Row 1 is @P2, which goes into the decimal(10,2) column, hence scale 2.
    EXPECT_EQ(params.Int(1, "suggested_scale"), 2);

    TProcedureRows result(protocol.get());
    result.AddArgument(NVARCHARTYPE, Variant(std::u16string(u"SELECT i, s, dt FROM t_untyped")));
    // The second argument is the parameter declaration list, null because the statement has no
    // parameters; the third is the browse information mode.
    result.AddArgument(NVARCHARTYPE, Variant::Null());
    result.AddArgument(INTNTYPE, Variant(int32_t(1)));
    result.Run("sys.sp_describe_first_result_set");
    ASSERT_EQ(result.Count(), 3u);
    TTDSFieldInfos infos;
    // Turns the server's rows into field infos as the cases above do by hand. The ordinal counts
    // from 1 and n from 0, so the last column has index 2 and FieldNo 3.
    for (size_t n = 0; n < result.Count(); ++n) {
        TDescribedColumn c;
        c.ColumnOrdinal = int32_t(result.Int(n, "column_ordinal"));
        c.TdsTypeId = uint8_t(result.Int(n, "tds_type_id"));
        c.TdsLength = int32_t(result.Int(n, "tds_length"));
        c.Name = result.Text(n, "name");
        infos.push_back(DescribedFieldInfo(c, int32_t(n)));
    }
    EXPECT_EQ(infos[0].Name, "i");
    EXPECT_EQ(infos[0].TdsType, INT4TYPE);
    EXPECT_EQ(infos[1].TdsType, NVARCHARTYPE);
    EXPECT_EQ(infos[1].ValueForm, vfPLP);
    EXPECT_EQ(infos[2].TdsType, DATENTYPE);
    EXPECT_EQ(infos[2].FieldNo, 3);

    // A failed description leaves the connection usable.
    {
        // Nothing in SELECT @x tells the server a type for @x, so the procedure reports an error,
        // which must surface as ETDSError.
        TProcedureRows failing(protocol.get());
        failing.AddArgument(NVARCHARTYPE, Variant(std::u16string(u"SELECT @x")));
        EXPECT_THROW(failing.Run("sys.sp_describe_undeclared_parameters"), ETDSError);
    }
    TProcedureRows after(protocol.get());
    // Runs on the same connection: unread remains of the failed reply would spoil this result.
    after.RunBatch("SELECT 42 AS n");
    ASSERT_EQ(after.Count(), 1u);
    EXPECT_EQ(after.Int(0, "n"), 42);
}

} // namespace
} // namespace tessaly
