// The SQL Server layer's units with process-wide state, in start-up order, after
// those of the libraries it builds on.

#include "mssql/MssqlUnits.h"

#include "datatypes/DataUnits.h"
#include "mssql/MSDataTypeMap.h"
#include "mssql/MSParser.h"
#include "mssql/MSSQLInfo.h"
#include "mssql/QvConnectionPool.h"
#include "mssql/QvConnectionString.h"
#include "mssql/QvThread.h"
#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterMssqlUnits() {
    RegisterDataUnits();
    RegisterUnit("MSParser", &MSParserInitialize, &MSParserFinalize);
    RegisterUnit("MSSQLInfo", &MSSQLInfoInitialize, &MSSQLInfoFinalize);
    RegisterUnit("QvConnectionString", &QvConnectionStringInitialize, &QvConnectionStringFinalize);
    RegisterUnit("MSDataTypeMap", &MSDataTypeMapInitialize, &MSDataTypeMapFinalize);
    RegisterUnit("QvConnectionPool", &QvConnectionPoolInitialize, &QvConnectionPoolFinalize);
    RegisterUnit("QvThread", &QvThreadInitialize, &QvThreadFinalize);
}

} // namespace tessaly
