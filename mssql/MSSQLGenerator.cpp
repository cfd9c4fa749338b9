#include "mssql/MSSQLGenerator.h"

#include "runtime/RtlException.h"

namespace tessaly {

void TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(std::string& sql, bool on) {
    sql = on ? "SET QUOTED_IDENTIFIER ON" : "SET QUOTED_IDENTIFIER OFF";
}

void TCustomMSSQLGenerator::GenerateLockTimeoutSQL(std::string& sql, int32_t timeout) {
    sql = "SET LOCK_TIMEOUT " + std::to_string(timeout);
}

void TCustomMSSQLGenerator::GenerateIsolationLevelSQL(std::string& sql, TQvIsolationLevel level) {
    const char* name = nullptr;
    switch (level) {
    case ilReadCommitted:
        name = "READ COMMITTED";
        break;
    case ilReadUnCommitted:
        name = "READ UNCOMMITTED";
        break;
    case ilRepeatableRead:
        name = "REPEATABLE READ";
        break;
    case ilIsolated:
        name = "SERIALIZABLE";
        break;
    case ilSnapshot:
        name = "SNAPSHOT";
        break;
    default:
        throw Exception(MSSQLGeneratorConsts::SUnsupportedIsolationLevel);
    }
    sql = std::string("SET TRANSACTION ISOLATION LEVEL ") + name;
}

} // namespace tessaly
