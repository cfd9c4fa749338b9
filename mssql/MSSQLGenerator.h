#pragma once
// The SQL Server dialect of the SQL generator. Today it holds the SET statements
// that configure a session (QUOTED_IDENTIFIER, LOCK_TIMEOUT, the isolation level),
// which the connection runs after login and whenever one of these settings changes
// on an open connection; they need no generator instance. No text ends with a
// separator: the caller joins several statements itself.

#include <cstdint>
#include <string>

#include "dataset/QvTransaction.h"
#include "runtime/RtlObject.h"

namespace tessaly {

namespace MSSQLGeneratorConsts {
constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";
} // namespace MSSQLGeneratorConsts

class TCustomMSSQLGenerator : public TObject {
    TESSALY_CLASS(TCustomMSSQLGenerator, TObject)
public:
    static void GenerateQuotedIdentifierSQL(std::string& sql, bool on);
    // `timeout` in milliseconds; -1 waits without limit, 0 not at all.
    static void GenerateLockTimeoutSQL(std::string& sql, int32_t timeout);
    // ilCustom, or any value outside the enumeration, raises and leaves `sql` alone.
    static void GenerateIsolationLevelSQL(std::string& sql, TQvIsolationLevel level);
};

} // namespace tessaly
