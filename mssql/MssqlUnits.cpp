// The SQL Server layer's units with process-wide state, in start-up order, after
// those of the libraries it builds on.

#include "mssql/MssqlUnits.h"

#include "mssql/QvSQLParser.h"
#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterMssqlUnits() {
    RegisterRuntimeUnits();
    RegisterUnit("QvSQLParser", &QvSQLParserInitialize, &QvSQLParserFinalize);
}

} // namespace tessaly
