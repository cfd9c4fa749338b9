// The SQL family's small classes: server-name readers, parameter names, GUID text,
// errors, the loader column's buffer and the field descriptor's base names.

#include <gtest/gtest.h>

#include <string>

#include "mssql/SqlClasses.h"

namespace tessaly {
namespace {

TEST(SqlClasses, StripParamPrefixDropsOneAtSign) {
    const std::pair<std::string, std::string> cases[] = {
        {"@@x", "@x"}, {"@", ""}, {"x", "x"}, {"", ""}, {"@name", "name"}, {"a@b", "a@b"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(StripParamPrefix(name), expected) << name;
    // Of 1201 characters the sign goes and 1000 remain, so the limit applies to the name without
    // its prefix; cutting first would leave 999.
    EXPECT_EQ(StripParamPrefix("@" + std::string(1200, 'n')).size(), 1000u);
}

TEST(SqlClasses, SplitServerPortReadsTheTextAfterTheFirstComma) {
    struct Case {
        std::string Text;
        std::string Server;
        int32_t Port;
    };
    const Case cases[] = {
        {"h,12", "h", 12}, {"h,x", "h", 0}, {" h , 12 ", "h", 12}, {"h,", "h", 0},
        {"h,1,2", "h", 0}, {",5", "", 5},   {"h", "h", 77},        {"h,99999999999", "h", 0},
    };
    for (const Case& c : cases) {
        std::string server = c.Text;
        // The start value shows whether the port was written. Without a comma it stays 77. With
        // one, text that is no number gives 0: "h,1,2" leaves "1,2" to convert, and a number too
        // large also gives 0 instead of raising.
        int32_t port = 77;
        TSqlConnector::SplitServerPort(server, port);
        EXPECT_EQ(server, c.Server) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
    }
}

TEST(SqlClasses, ParseTcpServerNameReadsPrefixHostAndPort) {
    struct Case {
        std::string Text;
        std::string Server;
        int32_t Port;
    };
    // Blanks and comments vanish even inside the host, so "my host" becomes "myhost". The word tcp
    // is a prefix only when a colon follows; "tcp,5" stays whole, without a port. A port that is
    // no number is dropped and leaves -1, where SplitServerPort would give 0.
    const Case cases[] = {
        {"tcp:db1,1500", "db1", 1500},
        {"TCP:db1,1500", "db1", 1500},
        {"myhost.corp,1433", "myhost.corp", 1433},
        {"tcp:db1\\inst", "db1\\inst", -1},
        {"my host", "myhost", -1},
        {"tcp : db1 , 1500", "db1", 1500},
        {"127.0.0.1,1433", "127.0.0.1", 1433},
        {"db1/* note */,1433", "db1", 1433},
        {"select,1433", "select", 1433},
        {"(local)", "(local)", -1},
        {".\\inst", ".\\inst", -1},
        {"tcp", "tcp", -1},
        {"tcp,5", "tcp,5", -1},
        {"db1,abc", "db1", -1},
        {"", "", -1},
    };
    for (const Case& c : cases) {
        std::string server = c.Text;
        int32_t port = -1;
        TSqlConnector::ParseTcpServerName(server, port);
        EXPECT_EQ(server, c.Server) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
    }
}

TEST(SqlClasses, ParseTcpServerNameRefusesAPortBeyondTheIntegerRange) {
    std::string server = "tcp:db1,99999999999";
    int32_t port = -1;
    // Here the overflow raises, unlike in SplitServerPort. Both arguments must keep their old
    // values, so neither may be written before the port has been converted.
    EXPECT_THROW(TSqlConnector::ParseTcpServerName(server, port), EConvertError);
    EXPECT_EQ(server, "tcp:db1,99999999999");
    EXPECT_EQ(port, -1);
}

TEST(SqlClasses, TextToGuidTakesTheTextWithOrWithoutBraces) {
    const std::string plain = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const TGUID expected = TextToGuid("{" + plain + "}");
    EXPECT_EQ(expected.D1, 0x6F9619FFu);
    // Each brace is optional on its own, and blanks, tabs and line ends around the text are
    // ignored.
    const std::string texts[] = {plain, "{" + plain, plain + "}", "  " + plain + "\r\n",
                                 "\t{" + plain + "} "};
    for (const std::string& text : texts)
        EXPECT_TRUE(TextToGuid(text) == expected) << text;
    // Exactly 36 characters are required between the braces: the text with its first digit removed
    // has 35, the one with a digit appended 37. A second closing brace is refused as well.
    const std::string bad[] = {"x", "", "{}", plain.substr(1), plain + "0", "{" + plain + "}}"};
    for (const std::string& text : bad)
        EXPECT_THROW(TextToGuid(text), EConvertError) << text;
    try {
        TextToGuid("x");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'x' is not a valid GUID value");
    }
}

TEST(SqlClasses, DataAccessErrorNamesTheComponentWhenItHasAName) {
    try {
        DataAccessError("Lost");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "Lost");
    }
    TComponent unnamed(nullptr);
    // The inner handler checks the text and rethrows, so that EXPECT_THROW still sees the
    // exception. A component without a name adds no prefix.
    EXPECT_THROW(
        try { DataAccessError("Lost", &unnamed); } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Lost");
            throw;
        },
        Exception);
    TComponent named(nullptr);
    named.SetName("Conn1");
    try {
        // The last argument is itself "%s" and must come out unchanged: the finished text may not
        // be formatted a second time when the name is put in front.
        DataAccessErrorFmt(&named, "Bad value %d in %s", 7, std::string("%s"));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Conn1: Bad value 7 in %s");
    }
}

TEST(SqlClasses, LoaderColumnKeepsValuesAcrossAResize) {
    TSqlLoaderColumn column;
    EXPECT_FALSE(column.FSkipped);
    EXPECT_EQ(column.FParam, nullptr);
    // A count of zero or below leaves no buffer at all, so Values() is null and not an empty list;
    // the -1 at the end releases an existing buffer the same way.
    column.AllocValues(0);
    EXPECT_EQ(column.Values(), nullptr);
    column.AllocValues(3);
    ASSERT_NE(column.Values(), nullptr);
    ASSERT_EQ(column.Values()->size(), 3u);
    (*column.Values())[0] = Variant(std::string("kept"));
    (*column.Values())[2] = Variant(static_cast<int32_t>(9));
    column.AllocValues(5);
    EXPECT_EQ(column.Values()->size(), 5u);
    EXPECT_EQ((*column.Values())[0].AsString(), "kept");
    // Shrinking from 5 to 1 drops the tail and keeps the first value, just as growing from 3 to 5
    // kept what was there.
    column.AllocValues(1);
    EXPECT_EQ((*column.Values())[0].AsString(), "kept");
    column.AllocValues(-1);
    EXPECT_EQ(column.Values(), nullptr);
}

TEST(SqlClasses, FieldDescriptorCopiesItsBaseNames) {
    TSqlFieldDesc source(DataClass());
    source.SetName("c");
    source.FBaseCatalogName = "d";
    source.FBaseSchemaName = "dbo";
    source.FBaseTableName = "t";
    source.FIsTimestamp = true;
    source.FIsLong = true;
    TSqlFieldDesc copy(DataClass());
    // Has to carry the inherited name as well as the base names and flags this class adds.
    copy.Assign(source);
    EXPECT_EQ(copy.Name(), "c");
    EXPECT_EQ(copy.FBaseCatalogName, "d");
    EXPECT_EQ(copy.FBaseSchemaName, "dbo");
    EXPECT_EQ(copy.FBaseTableName, "t");
    EXPECT_TRUE(copy.FIsTimestamp);
    EXPECT_TRUE(copy.FIsLong);
}

} // namespace
} // namespace tessaly
