#pragma once
// Messages of the SQL Server layer meant for its users, and the provider names of
// its provider model. Texts are used exactly as they stand: callers and tests match
// them.

namespace tessaly {

namespace MSConsts {
// Provider names. Only "TDS" is ever used to connect; the others are kept so that
// a provider given by name is recognised and refused cleanly. The compact edition's
// names are not carried: nothing here can talk to it.
constexpr const char* SProviderSQLOLEDB = "SQLOLEDB.1";
constexpr const char* SProviderMSOLEDBSQL = "MSOLEDBSQL.1";
constexpr const char* SProviderMSOLEDBSQL19 = "MSOLEDBSQL.19";
constexpr const char* SProviderNativeClient = "SQLNCLI.1";
constexpr const char* SProviderNativeClient10 = "SQLNCLI10.1";
constexpr const char* SProviderNativeClient11 = "SQLNCLI11.1";
constexpr const char* SProviderCompact = "";
constexpr const char* SProviderCompact35 = "";
constexpr const char* SProviderCompact40 = "";
constexpr const char* SProviderTDS = "TDS";

constexpr const char* SWrongDatabaseName = "Changing database name to default value is not allowed";
constexpr const char* SOnlyDirectModeSupported = "Only Direct mode is supported";
constexpr const char* SAzureNotSupportMetaDataKind = "SQL Azure does not support this metadata kind";
constexpr const char* SWindowsAuthNotSupported =
    "Windows Authentication is not supported under non Windows enviroinment";
constexpr const char* SInvalidValue = "Invalid value %d";
constexpr const char* SPortOutOfRange = "The port %d is outside 1 to 65535";

constexpr const char* SBadFieldType = "Unknown field type \"%s\" (OLE DB code = %Xh)";
constexpr const char* SPropertyNotImplemented = "Property %s is not implemented";
constexpr const char* SDMandServerCursors = "DisconnectedMode not allowed for server cursors";
constexpr const char* SSFandServerCursors = "The SmartFetch mode not allowed for server cursors";
constexpr const char* STableTypeNotSupported = "Table-Valued Parameter type is not supported by SQL Server";
constexpr const char* STimestampFieldRequired = "Timestamp field required";
constexpr const char* SFieldNameNotDefined = "Field name must be defined";
constexpr const char* SBatchTransactionEnded =
    "The transaction the parameter sets ran in ended at the server during the call (a COMMIT or ROLLBACK of "
    "the statement's own): the sets after that did not run";
constexpr const char* SLevelReadWithoutRow =
    "The server answered SELECT @@TRANCOUNT with no row, which is no count of transaction levels";
} // namespace MSConsts

} // namespace tessaly
