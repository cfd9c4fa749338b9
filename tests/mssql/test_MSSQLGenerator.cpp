// The session statements of the SQL Server generator.

#include <gtest/gtest.h>

#include <string>

#include "mssql/MSSQLGenerator.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

TEST(MSSQLGenerator, SessionStatements) {
    std::string sql;
    TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, true);
    EXPECT_EQ(sql, "SET QUOTED_IDENTIFIER ON");
    TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(sql, false);
    EXPECT_EQ(sql, "SET QUOTED_IDENTIFIER OFF");
    const std::pair<int32_t, const char*> timeouts[] = {{-1, "SET LOCK_TIMEOUT -1"},
                                                        {0, "SET LOCK_TIMEOUT 0"},
                                                        {5000, "SET LOCK_TIMEOUT 5000"},
                                                        {INT32_MIN, "SET LOCK_TIMEOUT -2147483648"}};
    for (const auto& [timeout, text] : timeouts) {
        TCustomMSSQLGenerator::GenerateLockTimeoutSQL(sql, timeout);
        EXPECT_EQ(sql, text);
    }
    const std::pair<TQvIsolationLevel, const char*> levels[] = {
        {ilReadCommitted, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"},
        {ilReadUnCommitted, "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
        {ilRepeatableRead, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"},
        {ilIsolated, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"},
        {ilSnapshot, "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"},
    };
    for (const auto& [level, text] : levels) {
        TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, level);
        EXPECT_EQ(sql, text);
    }
}

TEST(MSSQLGenerator, CustomIsolationLevelIsRefusedAndLeavesTheText) {
    for (const TQvIsolationLevel level : {ilCustom, static_cast<TQvIsolationLevel>(9)}) {
        std::string sql = "unchanged";
        try {
            TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, level);
            FAIL() << int(level);
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unsupported transaction isolation level");
        }
        EXPECT_EQ(sql, "unchanged");
    }
}

} // namespace
} // namespace tessaly
