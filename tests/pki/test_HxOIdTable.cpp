// The object-identifier name table.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "pki/HxOIdTable.h"

using namespace tessaly;

// Checks that the identifier table is sorted and that lookups work from identifier to name and
// back. The order is that of strcmp, byte by byte and not by number, so "1.2.10" stands before
// "1.2.9"; equal neighbours are allowed for doubled identifiers.
TEST(HxOIdTable, RowsSortedWithSevenDoubledIdentifiers) {
    ASSERT_EQ(OIdTableCount, 2060u);
    std::map<std::string, int> seen;
    for (size_t i = 0; i < OIdTableCount; ++i) {
        if (i > 0) {
            EXPECT_LE(std::strcmp(OIdTable[i - 1].OId, OIdTable[i].OId), 0) << OIdTable[i].OId;
        }
        ++seen[OIdTable[i].OId];
    }
    int doubled = 0;
    // This counts identifiers and not surplus rows: one with three rows would still add 1.
    for (const auto& [oid, count] : seen)
        doubled += count > 1;
    EXPECT_EQ(doubled, 7);
    EXPECT_EQ(seen["1.2.840.10045.3.1.2"], 2);
    EXPECT_EQ(seen["2.23.43.1.4.9"], 2);
}

TEST(HxOIdTable, Lookups) {
    struct Case {
        const char* oid;
        const char* name;
    } cases[] = {{"2.5.4.3", "CN"},
                 {"2.5.4.6", "C"},
                 {"1.2.840.113549.1.9.1", "E"},
                 {"0.9.2342.19200300.100.1.25", "DC"},
                 {"1.2.840.113549.1.1.11", "sha256RSA"},
                 {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
                 {"2.16.840.1.101.3.4.2.1", "sha256"},
                 {"1.2.840.10045.3.1.7", "ECDSA_P256"},
                 {"2.5.29.19", "Basic Constraints"},
                 {"2.5.29.32.0", "All issuance policies"},
                 {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
                 {"1.2.840.113549.1.7.2", "PKCS 7 Signed"}};
    for (const Case& c : cases)
        EXPECT_EQ(OIdToName(c.oid), c.name) << c.oid;
    // A miss gives an empty text and no exception, in both directions.
    EXPECT_EQ(OIdToName("1.2.3.4.5.6.7.8.9"), "");
    EXPECT_EQ(OIdToName(""), "");
    // Names are found without regard to case: the table gives "CN" for this identifier.
    EXPECT_EQ(NameToOId("cn"), "2.5.4.3");
    EXPECT_EQ(NameToOId("x962P192v2"), "1.2.840.10045.3.1.2");
    EXPECT_EQ(OIdToName("1.2.840.10045.3.1.2"), "x962P192v2");
    // A name of three identifiers gives the first in table order.
    EXPECT_EQ(NameToOId("RSA"), "1.2.840.113549.1.1.1");
    // An identifier beginning with 0 sorts before those beginning with 1, so it is met first.
    EXPECT_EQ(NameToOId("md5"), "0.2.262.1.10.1.3.2");
    EXPECT_EQ(NameToOId("no such name"), "");
}
