// SQL Server naming rules, provider names and the OLE DB number translations.

#include <gtest/gtest.h>

#include <string>

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSConsts.h"
#include "mssql/MSSQLInfo.h"
#include "runtime/RtlAssert.h"

namespace tessaly {
namespace {

// Parts are assigned from the right: the last is the object, the one before it the schema, the one
// before that the catalog. With four parts, srv ends up in none of the three outputs. Quotes stay
// on the parts and a dot inside them does not split. A doubled bracket does not close the quoting
// either, so [a]]b.c].[x] gives schema [a]]b.c] and object [x].
TEST(MSSQLInfo, SplitsIntoCatalogSchemaAndName) {
    struct TCase {
        const char* Name;
        const char* Catalog;
        const char* Schema;
        const char* Object;
    };
    const TCase cases[] = {
        {"db.dbo.t", "db", "dbo", "t"},
        {"[my.db].dbo.[a.b]", "[my.db]", "dbo", "[a.b]"},
        {"t", "", "", "t"},
        {"dbo.t", "", "dbo", "t"},
        {"srv.db.dbo.t", "db", "dbo", "t"},
        {"[a]]b.c].[x]", "", "[a]]b.c]", "[x]"},
    };
    for (const TCase& c : cases) {
        // The outputs start with text, so a row that expects an empty part fails if the split
        // leaves a missing part untouched instead of clearing it.
        std::string catalog = "old", schema = "old", object = "old";
        MSSQLInfo().SplitObjectName(c.Name, catalog, schema, object);
        EXPECT_EQ(catalog, c.Catalog) << c.Name;
        EXPECT_EQ(schema, c.Schema) << c.Name;
        EXPECT_EQ(object, c.Object) << c.Name;
    }
}

// Matching first and last characters are not enough. A closing quote inside the delimiters has to
// be doubled, otherwise it ends the quoting early: [a]]b] counts as quoted, [a]x] does not. The
// empty pair [] is accepted, while a lone [ is not, because one character cannot both open and
// close.
TEST(MSSQLInfo, OnlyWellFormedQuotingCountsAsQuoted) {
    const std::pair<const char*, bool> cases[] = {
        {"[a]", true},
        {"\"a\"", true},
        {"[]", true},
        {"[a]]b]", true},
        {"\"a\"\"b\"", true},
        {"[a\"", false},
        {"\"a]", false},
        {"[", false},
        {"a", false},
        {"[a]x]", false},
        {"[a]..x; DROP TABLE t --]", false},
        {"\"a\"; DROP TABLE t; --\"", false},
    };
    for (const auto& [value, quoted] : cases)
        EXPECT_EQ(MSSQLInfo().IsQuoted(value), quoted) << value;
}

TEST(MSSQLInfo, QuotingRoundTripsAnyName) {
    // A name that is already well quoted is taken as it stands, so none is here.
    const char* names[] = {"plain", "a]b", "a]]b", "a\"b", "a]\"b", "[x", "x; DROP TABLE t --", ""};
    const TMSSQLInfo& info = MSSQLInfo();
    for (const char* name : names) {
        const std::string quoted = info.Quote(name);
        // This needs its own check because UnQuote hands back badly quoted text unchanged, so a
        // Quote that did nothing could still pass the round trip below.
        EXPECT_TRUE(info.IsQuoted(quoted)) << name;
        EXPECT_EQ(info.UnQuote(quoted), name) << name;
    }
    EXPECT_EQ(info.Quote("a]b"), "[a]]b]");
    // Quote leaves a well-quoted name alone, so quoting twice does not nest brackets. As a result,
    // a name whose real text is [x] cannot be told from a quoted x.
    EXPECT_EQ(info.Quote("[x]"), "[x]");
    EXPECT_EQ(info.UnQuote("\"a\"\"b\""), "a\"b");
    // The single bracket after a makes this badly quoted, so nothing is stripped.
    EXPECT_EQ(info.UnQuote("[a]x]"), "[a]x]");
}

// Quotes are added only where the part needs them; abc and the empty part stay bare. Brackets are
// the first choice, but a part that itself holds a bracket gets double quotes, and then only
// double quotes inside it are doubled: a]"b becomes "a]""b". Quote differs here, as it keeps the
// brackets and turns a]b into [a]]b].
TEST(MSSQLInfo, QuoteNamePartDoublesTheQuoteItUses) {
    const std::pair<const char*, const char*> cases[] = {
        {"my table", "[my table]"}, {"a.b", "[a.b]"},   {"a-b", "[a-b]"},
        {"a\"b", "[a\"b]"},         {"a]b", "\"a]b\""}, {"a[b", "\"a[b\""},
        {"a]\"b", "\"a]\"\"b\""},   {"abc", "abc"},     {"", ""},
    };
    for (const auto& [part, expected] : cases) {
        const std::string quoted = MSSQLInfo().QuoteNamePart(part);
        EXPECT_EQ(quoted, expected) << part;
        // Parts that came back unchanged are skipped, since bare text does not count as quoted.
        if (quoted != part) {
            EXPECT_TRUE(MSSQLInfo().IsQuoted(quoted)) << part;
            EXPECT_EQ(MSSQLInfo().UnQuote(quoted), part);
        }
    }
}

// The separator is a bare comma whatever the third argument holds; neither "; " nor " | " shows up
// in the results. The flag turns on quoting where it is needed: my col gains brackets, while a and
// the already quoted [b] stay as they are.
TEST(MSSQLInfo, ListIsJoinedWithCommas) {
    TStringList list;
    EXPECT_EQ(MSSQLInfo().NamesFromList(list, true, "; "), "");
    list.Add("a");
    list.Add("my col");
    list.Add("[b]");
    EXPECT_EQ(MSSQLInfo().NamesFromList(list, true, "; "), "a,[my col],[b]");
    EXPECT_EQ(MSSQLInfo().NamesFromList(list, false, " | "), "a,my col,[b]");
}

TEST(MSSQLInfo, QuoteCharacters) {
    EXPECT_EQ(MSSQLInfo().LeftQuote(), '[');
    EXPECT_EQ(MSSQLInfo().RightQuote(), ']');
    EXPECT_EQ(MSSQLInfo().ParamQuoteChar(), ';');
    // Normalizing works part by part, so only the part with the space gains brackets.
    EXPECT_EQ(MSSQLInfo().NormalizeName("my db.dbo.t", false, false), "[my db].dbo.t");
    // With the last flag set the quotes come off instead, and the doubled bracket shrinks to one.
    EXPECT_EQ(MSSQLInfo().NormalizeName("[a]]b].t", false, true), "a]b.t");
}

TEST(MSProviders, NamesAndLookups) {
    struct TCase {
        TMSProvider Provider;
        TCompactVersion Compact;
        TNativeClientVersion Native;
        TMSOLEDBVersion OleDb;
        const char* Name;
    };
    // The version argument that counts depends on the provider: Native for prNativeClient, OleDb
    // for prMSOLEDB. An automatic version shares its name with a specific one, so ncAuto and
    // nc2005 both give SQLNCLI.1, and oleAuto and ole18 both give MSOLEDBSQL.1.
    const TCase cases[] = {
        {prAuto, cvAuto, ncAuto, oleAuto, "SQLOLEDB.1"},
        {prSQL, cvAuto, ncAuto, oleAuto, "SQLOLEDB.1"},
        {prNativeClient, cvAuto, ncAuto, oleAuto, "SQLNCLI.1"},
        {prNativeClient, cvAuto, nc2005, oleAuto, "SQLNCLI.1"},
        {prNativeClient, cvAuto, nc2008, oleAuto, "SQLNCLI10.1"},
        {prNativeClient, cvAuto, nc2012, oleAuto, "SQLNCLI11.1"},
        {prCompact, cv35, ncAuto, oleAuto, ""},
        {prDirect, cvAuto, ncAuto, oleAuto, "TDS"},
        {prMSOLEDB, cvAuto, ncAuto, oleAuto, "MSOLEDBSQL.1"},
        {prMSOLEDB, cvAuto, ncAuto, ole18, "MSOLEDBSQL.1"},
        {prMSOLEDB, cvAuto, ncAuto, ole19, "MSOLEDBSQL.19"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(GetProviderName(c.Provider, c.Compact, c.Native, c.OleDb), c.Name);
    // Values without a name must raise an assertion rather than fall back to the name used for
    // prAuto.
    EXPECT_THROW(GetProviderName(static_cast<TMSProvider>(9), cvAuto, ncAuto, oleAuto), EAssertionFailed);
    EXPECT_THROW(GetProviderName(prNativeClient, cvAuto, static_cast<TNativeClientVersion>(7), oleAuto),
                 EAssertionFailed);

    // Lookup ignores case, and empty or unknown text gives prAuto. It does not fully reverse
    // GetProviderName: prAuto and prSQL share SQLOLEDB.1, which is read back as prSQL.
    const std::pair<const char*, TMSProvider> lookups[] = {
        {"tds", prDirect},
        {"SQLOLEDB.1", prSQL},
        {"msoledbsql.19", prMSOLEDB},
        {"sqlncli10.1", prNativeClient},
        {"", prAuto},
        {"other", prAuto},
    };
    for (const auto& [text, provider] : lookups)
        EXPECT_EQ(GetProvider(text), provider) << text;
    EXPECT_EQ(GetNativeClientVersion("sqlncli11.1", false), nc2012);
    EXPECT_EQ(GetNativeClientVersion("SQLNCLI10.1", false), nc2008);
    // The second argument decides what an unrecognised name yields: a concrete default when true,
    // the automatic value when false.
    EXPECT_EQ(GetNativeClientVersion("x", true), nc2005);
    EXPECT_EQ(GetNativeClientVersion("x", false), ncAuto);
    EXPECT_EQ(GetMSOLEDBVersion("msoledbsql.19", false), ole19);
    EXPECT_EQ(GetMSOLEDBVersion("x", true), ole18);
    EXPECT_EQ(GetMSOLEDBVersion("x", false), oleAuto);
    EXPECT_EQ(GetCompactVersion(""), cvAuto);
    EXPECT_TRUE(IsCompactVersion(3));
    EXPECT_TRUE(IsCompactVersion(4));
    EXPECT_FALSE(IsCompactVersion(11));
}

TEST(OLEDBTypes, MapToDataTypes) {
    struct TCase {
        uint16_t Type;
        bool IsLong, IsFixed, Wide, WideMemos;
        TMSProvider Provider;
        uint16_t Expected; // dtUnknown: no mapping
    };
    // Several codes appear more than once because other arguments change the result. Code 18 is
    // dtUInt16 for prCompact but dtInt32 for prDirect. For 128, IsLong outranks IsFixed and gives
    // dtBlob. A long 130 becomes dtWideMemo only when Wide and WideMemos are both set.
    const TCase cases[] = {
        {0, false, false, true, true, prDirect, dtUnknown},
        {1, false, false, true, true, prDirect, dtUnknown},
        {2, false, false, true, true, prDirect, dtInt16},
        {3, false, false, true, true, prDirect, dtInt32},
        {4, false, false, true, true, prDirect, dtSingle},
        {5, false, false, true, true, prDirect, dtDouble},
        {6, false, false, true, true, prDirect, dtCurrency},
        {7, false, false, true, true, prDirect, dtDateTime},
        {11, false, false, true, true, prDirect, dtBoolean},
        {12, false, false, true, true, prDirect, dtVariant},
        {14, false, false, true, true, prDirect, dtUnknown},
        {17, false, false, true, true, prDirect, dtUInt8},
        {18, false, false, true, true, prDirect, dtInt32},
        {18, false, false, true, true, prCompact, dtUInt16},
        {19, false, false, true, true, prDirect, dtInt32},
        {19, false, false, true, true, prAuto, dtInt32},
        {19, false, false, true, true, prCompact, dtUInt32},
        {20, false, false, true, true, prDirect, dtInt64},
        {21, false, false, true, true, prDirect, dtUInt64},
        {72, false, false, true, true, prDirect, dtGuid},
        {128, true, true, true, true, prDirect, dtBlob},
        {128, false, true, true, true, prDirect, dtFixedBinary},
        {128, false, false, true, true, prDirect, dtVarBinary},
        {129, true, false, true, true, prDirect, dtMemo},
        {129, false, false, true, true, prDirect, dtString},
        {130, false, false, true, true, prDirect, dtWideString},
        {130, false, false, false, true, prDirect, dtString},
        {130, true, false, true, true, prDirect, dtWideMemo},
        {130, true, false, true, false, prDirect, dtMemo},
        {130, true, false, false, true, prDirect, dtMemo},
        {132, false, false, true, true, prDirect, dtBlob},
        {133, false, false, true, true, prDirect, dtDate},
        {134, false, false, true, true, prDirect, dtUnknown},
        {135, false, false, true, true, prDirect, dtDateTime},
        {141, false, false, true, true, prDirect, dtXml},
        {143, false, false, true, true, prDirect, dtTable},
        {145, false, false, true, true, prDirect, dtTime},
        {146, false, false, true, true, prDirect, dtDateTime},
        {0xFFFF, false, false, true, true, prDirect, dtUnknown},
    };
    for (const TCase& c : cases) {
        // This marker value shows that a failed mapping leaves the caller's variable as it was.
        uint16_t dataType = 0x7777;
        // The three false flags and two zeros are the currency, BCD, fit, precision and scale
        // inputs, which the numeric test below varies for code 131.
        const bool mapped = OLEDBTypeToDataType(c.Type, c.IsLong, c.IsFixed, false, false, false, 0, 0,
                                                c.Wide, c.WideMemos, dataType, c.Provider);
        EXPECT_EQ(mapped, c.Expected != dtUnknown) << c.Type;
        EXPECT_EQ(dataType, mapped ? c.Expected : 0x7777) << c.Type;
    }
}

TEST(OLEDBTypes, NumericChoosesByAllowedTypesAndFit) {
    struct TCase {
        bool Currency, BCD, OnlyIfFits;
        int32_t Precision, Scale;
        uint16_t Expected;
    };
    // Without the fit rule, BCD wins over currency, and dtDouble is left when neither is allowed.
    // With it, currency comes first if the value fits: precision 15 and scale 4 still do, while
    // 16,4 and 15,5 move on to BCD. With BCD not allowed either, 16,0 ends as dtDouble.
    const TCase cases[] = {
        {true, true, false, 0, 0, dtDecimalBCD},      {true, false, false, 0, 0, dtDecimalCurrency},
        {false, false, false, 0, 0, dtDouble},        {false, true, false, 0, 0, dtDecimalBCD},
        {true, true, true, 15, 4, dtDecimalCurrency}, {true, true, true, 16, 4, dtDecimalBCD},
        {true, true, true, 15, 5, dtDecimalBCD},      {true, false, true, 16, 0, dtDouble},
        {false, false, true, 10, 2, dtDouble},
    };
    for (const TCase& c : cases) {
        uint16_t dataType = 0;
        // A mapping is expected in every row, since dtDouble remains as the last choice.
        EXPECT_TRUE(OLEDBTypeToDataType(131, false, false, c.Currency, c.BCD, c.OnlyIfFits, c.Precision,
                                        c.Scale, true, true, dataType, prDirect));
        EXPECT_EQ(dataType, c.Expected)
            << c.Currency << c.BCD << c.OnlyIfFits << " " << c.Precision << "," << c.Scale;
    }
}

TEST(OLEDBTypes, ParamDirections) {
    EXPECT_EQ(OLEDBParamTypeToParamDirection(1), pdInput);
    EXPECT_EQ(OLEDBParamTypeToParamDirection(2), pdInputOutput);
    EXPECT_EQ(OLEDBParamTypeToParamDirection(4), pdResult);
    // 3 lies between accepted codes and equals 1 and 2 combined, so it shows that codes are
    // matched whole and not as bit flags.
    for (const uint16_t bad : {0, 3, 5, 0xFFFF}) {
        // A plain try block is used because the message is checked as well as the type; for 0xFFFF
        // it must read "Invalid value 65535".
        try {
            OLEDBParamTypeToParamDirection(bad);
            ADD_FAILURE() << bad;
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(e.Message(), "Invalid value " + std::to_string(bad));
        }
    }
}

} // namespace
} // namespace tessaly
