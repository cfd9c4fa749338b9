// Tables and select-list items of a statement, and the neutral naming rules:
// quoting that doubles the quote character, strict IsQuoted, exact UnQuote, name
// normalisation and splitting, and the FROM and select-list readers.
//
// SQLInfoOracle.QuotesNamesFromFile serves tests/python/test_sql_naming_sqlite.py:
// it reads names from TESSALY_SQLINFO_NAMES (NUL-terminated records) and writes
// Quote(name) for each to TESSALY_SQLINFO_OUT, for SQLite to run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OracleRecords.h"
#include "dataset/QvSQLInfo.h"
#include "runtime/RtlStrings.h"

namespace tessaly {
namespace {

class TUpperSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    TIdentCase IdentCase() const override { return icUpper; }
};

class TLowerSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    TIdentCase IdentCase() const override { return icLower; }
};

TSQLInfo MixedInfo() {
    return TSQLInfo(TSQLParser::ClassRef());
}

TEST(QvTablesInfo, GetItemOutOfRangeNamesTheIndex) {
    TQvTablesInfo tables;
    tables.Add();
    for (const int32_t index : {-1, 1}) {
        try {
            tables.GetItem(index);
            FAIL() << index;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "List index (" + std::to_string(index) + ") out of bounds");
        }
    }
}

TEST(QvTablesInfo, FindsByNameWithTheCaseRuleAndDuringAnUpdate) {
    TQvTablesInfo tables;
    TQvTableInfo* t = tables.Add();
    t->SetTableName("Orders");
    t->SetTableAlias("o");
    EXPECT_EQ(tables.FindByName("ORDERS"), t);
    EXPECT_EQ(tables.IndexByAlias("O"), 0);
    tables.SetCaseSensitive(true);
    EXPECT_EQ(tables.FindByName("ORDERS"), nullptr);
    EXPECT_EQ(tables.FindByName("Orders"), t);

    tables.BeginUpdate();
    TQvTableInfo* u = tables.Add();
    u->SetTableName("Lines");
    EXPECT_EQ(tables.FindByName("Lines"), u); // by scanning the list
    tables.EndUpdate();
    EXPECT_EQ(tables.FindByName("Lines"), u); // by the rebuilt index
    EXPECT_EQ(u->Index(), 1);
}

TEST(QvTablesInfo, StrictAliasDecidesWhetherAnUnaliasedTableMatches) {
    TQvTablesInfo tables;
    tables.Add()->SetTableName("t");
    EXPECT_NE(tables.FindByNameAndAlias("t", "a", false), nullptr);
    EXPECT_EQ(tables.FindByNameAndAlias("t", "a", true), nullptr);
}

TEST(QvTablesInfo, SetItemHandsTheOldObjectBack) {
    TQvTablesInfo tables;
    TQvTableInfo* first = tables.Add();
    std::unique_ptr<TQvTableInfo> old = tables.SetItem(0, std::make_unique<TQvTableInfo>(&tables));
    EXPECT_EQ(old.get(), first);
    EXPECT_NE(tables.GetItem(0), first);
    EXPECT_EQ(tables.SetItem(5, std::make_unique<TQvTableInfo>(nullptr))->Owner(), nullptr);
}

TEST(SQLInfo, QuotesNeededFollowsTheCaseRule) {
    const TSQLInfo mixed = MixedInfo();
    for (const char* plain : {"abc", "Abc_1$"})
        EXPECT_FALSE(mixed.QuotesNeeded(plain)) << plain;
    for (const char* odd : {"1abc", "_abc", "a-b", "a b", "na\xC3\xAFve", "#t", "\"x\""})
        EXPECT_TRUE(mixed.QuotesNeeded(odd)) << odd;
    EXPECT_FALSE(mixed.QuotesNeeded(""));
    EXPECT_TRUE(TUpperSQLInfo(TSQLParser::ClassRef()).QuotesNeeded("abc"));
    EXPECT_FALSE(TUpperSQLInfo(TSQLParser::ClassRef()).QuotesNeeded("ABC"));
    EXPECT_TRUE(TLowerSQLInfo(TSQLParser::ClassRef()).QuotesNeeded("ABC"));
}

TEST(SQLInfo, QuoteDoublesTheQuoteAndUnQuoteUndoesExactly) {
    const TSQLInfo info = MixedInfo();
    struct {
        const char* Name;
        const char* Quoted;
    } const cases[] = {
        {"a\"b", "\"a\"\"b\""},
        {"\"", "\"\"\"\""},
        {"x\"", "\"x\"\"\""},
        {"\"y", "\"\"\"y\""},
        {"\"a\"b\"", "\"\"\"a\"\"b\"\"\""},
        {"plain", "\"plain\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(info.Quote(c.Name), c.Quoted) << c.Name;
        EXPECT_TRUE(info.IsQuoted(c.Quoted)) << c.Quoted;
        EXPECT_EQ(info.UnQuote(c.Quoted), c.Name) << c.Quoted;
    }
    // Already well quoted: left alone.
    EXPECT_EQ(info.Quote("\"ab\""), "\"ab\"");
}

TEST(SQLInfo, IsQuotedRefusesQuotesThatEndEarly) {
    const TSQLInfo info = MixedInfo();
    for (const char* bad : {"\"a\"b\"", "\"", "\"a", "a\"", "[a]", "\"a\"\"", "\"\"\""})
        EXPECT_FALSE(info.IsQuoted(bad)) << bad;
    EXPECT_EQ(info.UnQuote("[a]"), "[a]");
    EXPECT_EQ(info.UnQuote("\"a\"b\""), "\"a\"b\"");
}

TEST(SQLInfo, NormalizeNameFoldsQuotesAndSplits) {
    const TSQLInfo info = MixedInfo();
    EXPECT_EQ(info.NormalizeName("a.b c", false, false), "a.\"b c\"");
    EXPECT_EQ(info.NormalizeName("\"x.y\".z", false, true), "x.y.z");
    EXPECT_EQ(info.NormalizeName("\"a\"\".b\".c", false, false), "\"a\"\".b\".c");
    EXPECT_EQ(info.NormalizeName("a.b", true, false), "\"a\".\"b\"");
    EXPECT_EQ(info.NormalizeName("\"a\".\"b c\"", true, true), "a.\"b c\"");
    EXPECT_EQ(info.NormalizeName("", false, false), "");
    const TUpperSQLInfo upper(TSQLParser::ClassRef());
    EXPECT_EQ(upper.NormalizeName("abc.\"def\"", false, false), "ABC.\"def\"");
    EXPECT_EQ(upper.NormalizeName("abc", false, true), "ABC");
}

TEST(SQLInfo, SplitObjectNameKeepsQuotedDotsAndDropsAFourthPart) {
    const TSQLInfo info = MixedInfo();
    TSQLObjectInfo o;
    info.SplitObjectName("db.dbo.t", o);
    EXPECT_EQ(o.Catalog, "db");
    EXPECT_EQ(o.Schema, "dbo");
    EXPECT_EQ(o.Name, "t");
    info.SplitObjectName("srv.db.\"s.x\".t", o);
    EXPECT_EQ(o.Catalog, "db");
    EXPECT_EQ(o.Schema, "\"s.x\"");
    EXPECT_EQ(o.Name, "t");
    info.SplitObjectName("\"a\"\".b\"", o);
    EXPECT_EQ(o.Name, "\"a\"\".b\"");
    EXPECT_EQ(o.Schema, "");
}

TEST(SQLInfo, NamesListRoundTrip) {
    const TSQLInfo info = MixedInfo();
    TStringList list;
    info.NamesToList("a; b,,c ", list, false);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[1], "b");
    EXPECT_EQ(info.NamesFromList(list, false, ", "), "a, b, c");
    list.Clear();
    list.Add("x y");
    list.Add("z");
    EXPECT_EQ(info.NamesFromList(list, true, ";"), "\"x y\";z");
    info.NamesToList("\"x y\", Z", list, true);
    EXPECT_EQ(list[0], "x y");
    EXPECT_EQ(TSQLInfo::ToStringConst("it's"), "'it''s'");
}

struct TTableCase {
    const char* Sql;
    std::vector<std::pair<std::string, std::string>> Tables;
};

TEST(SQLInfo, ParseTablesInfoReadsTheTopLevelFromClause) {
    const TSQLInfo info = MixedInfo();
    const TTableCase cases[] = {
        {"SELECT * FROM t1 a JOIN t2 b ON a.x = b.x WHERE a.y > 1", {{"t1", "a"}, {"t2", "b"}}},
        {"SELECT * FROM t1, t1", {{"t1", ""}}},
        {"SELECT * FROM (SELECT 1 AS x FROM u) d, t", {{"t", ""}}},
        {"SELECT * FROM t AS a ORDER BY 1", {{"t", "a"}}},
        {"WITH c AS (SELECT * FROM w) SELECT * FROM c LEFT OUTER JOIN db.dbo.\"T x\" q ON 1=1",
         {{"c", ""}, {"db.dbo.\"T x\"", "q"}}},
        {"SELECT * FROM f(1) z, (t3 INNER JOIN t4 ON t3.a = t4.a)", {{"t3", ""}, {"t4", ""}}},
        {"INSERT INTO t VALUES (1)", {}},
        {"SELECT 1", {}},
    };
    for (const auto& c : cases) {
        TQvTablesInfo tables;
        info.ParseTablesInfo(c.Sql, &tables);
        ASSERT_EQ(tables.GetCount(), static_cast<int32_t>(c.Tables.size())) << c.Sql;
        for (size_t i = 0; i < c.Tables.size(); ++i) {
            EXPECT_EQ(tables.GetItem(static_cast<int32_t>(i))->TableName(), c.Tables[i].first) << c.Sql;
            EXPECT_EQ(tables.GetItem(static_cast<int32_t>(i))->TableAlias(), c.Tables[i].second) << c.Sql;
        }
        EXPECT_EQ(tables.UpdateCount(), 0);
    }
}

TEST(SQLInfo, ParseColumnsInfoReadsTheSelectList) {
    const TSQLInfo info = MixedInfo();
    TQvColumnsInfo columns;
    info.ParseColumnsInfo(
        "WITH q AS (SELECT 2 FROM v) SELECT DISTINCT a.x, y AS z, COUNT(*) c, \"s p\".\"w\", "
        "NULL, b + 1 FROM t",
        &columns);
    ASSERT_EQ(columns.Count(), 6);
    EXPECT_EQ(columns.GetItem(0)->Table, "a");
    EXPECT_EQ(columns.GetItem(0)->Name, "x");
    EXPECT_EQ(columns.GetItem(1)->Name, "y");
    EXPECT_EQ(columns.GetItem(1)->Alias, "z");
    EXPECT_EQ(columns.GetItem(2)->Name, "");
    EXPECT_EQ(columns.GetItem(2)->Expr, "COUNT(*)");
    EXPECT_EQ(columns.GetItem(2)->Alias, "c");
    EXPECT_EQ(columns.GetItem(3)->Table, "s p");
    EXPECT_EQ(columns.GetItem(3)->Name, "w");
    EXPECT_EQ(columns.GetItem(4)->Expr, "NULL");
    EXPECT_EQ(columns.GetItem(5)->Expr, "b+1");
    for (int i = 0; i < columns.Count(); ++i)
        EXPECT_EQ(columns.GetItem(i)->TableIndex, -1);
}

TEST(SQLInfoOracle, QuotesNamesFromFile) {
    const char* in = std::getenv("TESSALY_SQLINFO_NAMES");
    const char* out = std::getenv("TESSALY_SQLINFO_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_sql_naming_sqlite.py";
    std::ofstream output(out, std::ios::binary);
    const TSQLInfo info = MixedInfo();
    for (const std::string& name : testutil::ReadNulRecords(in)) {
        const std::string quoted = info.Quote(name);
        ASSERT_EQ(info.UnQuote(quoted), name);
        output << quoted << '\0';
    }
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// Serves tests/python/test_tables_sqlparse.py: for each statement of
// Made at unit start (the test main starts the units) and gone after unit stop.
TEST(DefaultSQLInfo, LivesBetweenUnitStartAndStop) {
    TSQLInfo& info = DefaultSQLInfo();
    EXPECT_EQ(info.Quote("a\"b"), "\"a\"\"b\"");
    // Made without a lexer class, it still reads a FROM clause with the base lexer.
    TQvTablesInfo tables;
    info.ParseTablesInfo("SELECT * FROM t1 a, t2", &tables);
    ASSERT_EQ(tables.GetCount(), 2);
    EXPECT_EQ(tables.GetItem(1)->TableName(), "t2");
    QvAccessFinalize();
    EXPECT_THROW(DefaultSQLInfo(), Exception);
    QvAccessInitialize();
    EXPECT_EQ(DefaultSQLInfo().Quote("x"), "\"x\"");
}

// TESSALY_TABLES_SQL, the tables ParseTablesInfo records, as name-tab-alias lines (the
// last part of the name, unquoted) ended by a NUL, to TESSALY_TABLES_OUT.
TEST(TablesOracle, ParsesStatementsFromFile) {
    const char* in = std::getenv("TESSALY_TABLES_SQL");
    const char* out = std::getenv("TESSALY_TABLES_OUT");
    if (in == nullptr || out == nullptr)
        GTEST_SKIP() << "run by tests/python/test_tables_sqlparse.py";
    std::ofstream output(out, std::ios::binary);
    const TSQLInfo info = MixedInfo();
    for (const std::string& sql : testutil::ReadNulRecords(in)) {
        TQvTablesInfo tables;
        info.ParseTablesInfo(sql, &tables);
        for (int32_t i = 0; i < tables.GetCount(); ++i) {
            TSQLObjectInfo parts;
            info.SplitObjectName(tables.GetItem(i)->TableName(), parts);
            output << info.UnQuote(parts.Name) << '\t' << info.UnQuote(tables.GetItem(i)->TableAlias())
                   << '\n';
        }
        output << '\0';
    }
}

} // namespace
} // namespace tessaly
