#pragma once
// The SQL Server connection: the SQL Server settings on top of the driver-neutral
// connection, the protocol classes it hands out, the connector it drives, the
// session statements it runs after login, and what it can tell about the server.
//
// The protocol classes (connector, command, record set, transaction, loader) live
// in the TDS library above this one, which registers them with
// SetMSConnectionClasses when it starts; this library never includes upwards.
//
// Secrets: the password and the old password that ChangePassword keeps are never
// written into an error text, a log or a description of the connection; the old
// one is dropped as soon as the change has run.

#include <cstdint>
#include <memory>
#include <string>

#include "dataset/QvAccess.h"
#include "dataset/QvLoader.h"
#include "mssql/MSConnectionString.h"
#include "mssql/MSSQLInfo.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class TMSSQLConnection;

// The requests the driver sends on its own, on behalf of a call or of a close. Each
// takes the one road of its kind (TMSSQLConnection::OwnRequest and SessionTranCount for the
// SQL ones, the transaction's transaction-manager request for the rest): the call's
// deadline, the statement's cancel and its bound, and the outcome read from what the
// server answered before the cancel was acknowledged. orDescribe, a first callproc's
// description of its procedure, reads on a context of its own (TProcedureRows), which
// cancels its reply the same way.
#define TESSALY_OWN_REQUEST_KINDS(X)                                                                         \
    X(orLevelRead)                                                                                           \
    X(orCommitLevels)                                                                                        \
    X(orRollbackLevels)                                                                                      \
    X(orReturn)                                                                                              \
    X(orBegin)                                                                                               \
    X(orCommit)                                                                                              \
    X(orRollback)                                                                                            \
    X(orSavepoint)                                                                                           \
    X(orRollbackToSavepoint)                                                                                 \
    X(orDescribe)

enum TOwnRequestKind : uint8_t {
#define TESSALY_OWN_REQUEST_KIND(name) name,
    TESSALY_OWN_REQUEST_KINDS(TESSALY_OWN_REQUEST_KIND)
#undef TESSALY_OWN_REQUEST_KIND
};

constexpr const char* OwnRequestKindNames[] = {
#define TESSALY_OWN_REQUEST_KIND(name) #name,
    TESSALY_OWN_REQUEST_KINDS(TESSALY_OWN_REQUEST_KIND)
#undef TESSALY_OWN_REQUEST_KIND
};
constexpr size_t OwnRequestKindCount = sizeof(OwnRequestKindNames) / sizeof(OwnRequestKindNames[0]);
static_assert(OwnRequestKindCount == size_t(orDescribe) + 1, "a kind without its name");

// Property codes of the SQL Server connection that the connection-string table
// does not already declare.
constexpr int32_t propLastIdentity = 35;
constexpr int32_t propAuthentication = 1002;
constexpr int32_t propQuotedIdentifier = 1016;
constexpr int32_t propOption1017 = 1017;
constexpr int32_t propOption1019 = 1019;
constexpr int32_t propOption1021 = 1021;
constexpr int32_t propOption1022 = 1022;
constexpr int32_t propOption1025 = 1025;
constexpr int32_t propProvider = 1028;
constexpr int32_t propOption1030 = 1030;
constexpr int32_t propOption1031 = 1031;
constexpr int32_t propOldPassword = 1040;
constexpr int32_t propMaxDatabaseSize = 1041;
constexpr int32_t propOption1042 = 1042;
constexpr int32_t propTempFileDirectory = 1050;
constexpr int32_t propTempFileMaxSize = 1051;
constexpr int32_t propDefaultLockEscalation = 1052;
constexpr int32_t propDefaultLockTimeout = 1053;
constexpr int32_t propAutoshrinkThreshold = 1054;
constexpr int32_t propMaxBufferSize = 1055;
constexpr int32_t propFlushInterval = 1056;
constexpr int32_t propCompactCommitMode = 1057;
constexpr int32_t propOption1058 = 1058;
constexpr int32_t propOption1059 = 1059;
constexpr int32_t propInitMode = 1060;
constexpr int32_t propWideMemos = 1061;
constexpr int32_t propCompactVersion = 1062;
constexpr int32_t propSetLockTimeout = 1064;
constexpr int32_t propNativeClientVersion = 1065;
constexpr int32_t propLocaleIdentifier = 1077;
constexpr int32_t propOption1079 = 1079;
constexpr int32_t propOption1081 = 1081;
constexpr int32_t propOLEDBVersion = 1082;
constexpr int32_t propOption1083 = 1083;
constexpr int32_t propOLEDBEncryptType = 1088;

// The SQL Server settings, copied whole by Assign. Most are kept and reported
// only; the connector and the session batch read the rest.
struct TMSSQLConnectionOptions {
    std::string Option1083;
    TApplicationIntent ApplicationIntent = aiReadWrite;
    std::string ApplicationName;
    TMSAuthentication Authentication = auServer;
    int32_t AutoshrinkThreshold = 60;
    bool AutoTranslate = true;
    int32_t Option1021 = 0;
    int32_t Option1022 = 0;
    std::string Charset;
    TCompactVersion CompactVersion = cvAuto;
    int32_t ConnectionTimeout = 15; // seconds
    int32_t DefaultLockEscalation = 100;
    int32_t DefaultLockTimeout = 2000; // milliseconds
    bool Encrypt = false;
    std::string Option1042;
    int32_t FlushInterval = 10;
    bool Option1079 = true;
    std::string Option1031;
    TMSInitMode InitMode = imReadWrite;
    std::string Option1017;
    uint32_t LocaleIdentifier = 1033;
    int32_t Option1059 = 100;
    int32_t Option1058 = 2000;
    int32_t MaxBufferSize = 640;
    int32_t MaxDatabaseSize = 128;
    TMSOLEDBEncryptType OLEDBEncryptType = etOptional;
    TMSOLEDBVersion OLEDBVersion = oleAuto;
    bool MultipleActiveResultSets = false;
    bool MultipleConnections = false;
    TNativeClientVersion NativeClientVersion = ncAuto;
    std::string Option1019;
    std::string OldPassword;
    int32_t PacketSize = 4096;
    bool Option1030 = false;
    bool QuotedIdentifier = true;
    bool SetLockTimeout = false;
    std::string TempFileDirectory;
    int32_t TempFileMaxSize = 128;
    TCompactCommitMode CompactCommitMode = cmAsynchCommit;
    bool TrustServerCertificate = false;
    bool TrustSelfSignedCertificate = false;
    std::string HostNameInCertificate;
    std::string ServerCertificate;
    bool AllowLegacyTls = false;
    bool WideMemos = true;
    std::string Option1025;
    bool Option1081 = false;
    bool UseNoBrowseTable = false;
};

using TMSConnectorClass = std::unique_ptr<TQvConnector> (*)(TMSSQLConnection* owner);

// The protocol classes a SQL Server connection hands out. A class left unset is
// refused when it is asked for, except the transaction: the neutral one stands in
// until the protocol's is registered.
struct TMSConnectionClasses {
    TMSConnectorClass Connector = nullptr;
    TCommandClass Command = nullptr;
    TQvRecordSetFactory RecordSet = nullptr;
    TTransactionClass Transaction = nullptr;
    TQvLoaderClass Loader = nullptr;
    TQvMetaDataClass MetaData = nullptr;
    // For servers before version 9, whose catalogue has no catalog views.
    TQvMetaDataClass MetaData2000 = nullptr;
};

// Sets the process-wide classes and returns those set before. Called at start-up,
// before any connection exists (and by tests around their own stubs).
TMSConnectionClasses SetMSConnectionClasses(const TMSConnectionClasses& classes);
const TMSConnectionClasses& MSConnectionClasses();
// Raised when a class is asked for that nothing registered.
[[noreturn]] void RaiseMSClassNotRegistered(const char* what);

class TMSSQLConnection : public TQvConnection {
    TESSALY_CLASS(TMSSQLConnection, TQvConnection)
public:
    ~TMSSQLConnection() override;

    // The statement that makes `name` the current database: the name is always
    // bracketed with "]" doubled, so no name can end the statement early.
    static std::string UseDatabaseSQL(const std::string& name);

    // -- protocol classes
    bool CanReuseCommand(TQvCommand* command) override;
    void InitCommand(TQvCommand* command) override;
    bool CanReuseRecordSet(TQvRecordSet* recordSet) override;
    TCommandClass GetCommandClass() override;
    TQvRecordSetFactory GetRecordSetClass() override;
    TTransactionClass GetTransactionClass() override;
    TQvLoaderClass GetLoaderClass() override;
    TQvMetaDataClass GetMetaDataClass() override;
    std::unique_ptr<TQvMapRules> CreateMapRules() override;

    // -- life cycle
    void Connect(const std::string& connectString) override;
    void Disconnect() override;
    void Ping() override;
    void Assign(const TQvConnection& source) override;
    void AssignConnect(TQvConnection* source) override;
    void SetIsolationLevel(TQvIsolationLevel value) override;
    void SetServer(const std::string& value) override;
    // A round trip on the idle session, within SessionCheckLimitSeconds (or the
    // Connection Timeout when that is shorter) as a whole.
    bool CheckIsValid() override;
    static constexpr int32_t SessionCheckLimitSeconds = 2;
    // One deadline for a pooled connect, a monotonic tick (milliseconds) fixed as it began
    // (propConnectDeadline sets it too); 0: none. On an idle session a take judges, its
    // look at the stream and its round trip end by it too; the next Connect ends by it
    // instead of a Connection Timeout from its own start, and drops it.
    void SetConnectDeadline(uint64_t tickMs);
    uint64_t ConnectDeadline() const { return FConnectDeadline; }
    std::string GetServerVersion() override;
    std::string GetServerVersionFull() override;
    std::string GetProtocolVersion() override;
    std::string GetClientVersion();
    std::string GetClientVersionFull();
    int32_t GetServerMajorVersion();
    TQvConnector* GetConnector() override { return FConnector; }
    TQvConnector* Connector() const { return FConnector; }
    bool IsServerCapable() override { return FProvider != prCompact; }
    bool IsExtendedCapable() override { return true; }
    bool SetProp(int32_t prop, const Variant& value) override;
    bool GetProp(int32_t prop, Variant& value) override;

    void CreateConnector();
    void ResetConnector();
    void InitSession();
    void SetDatabase(const std::string& name);
    void SetProvider(TMSProvider value);
    void SetQuotedIdentifier(bool value);
    void SetLockTimeout(int32_t milliseconds);
    void ChangePassword(const std::string& newPassword);

    // -- the server
    // The edition a server and database answered once is taken again by later sessions
    // of this process (same host, instance, port, database, login and server version).
    void ReadServerEdition();
    // Every server is asked its edition again at its next session.
    static void ForgetServerEditions();
    bool IsSqlAzure();
    bool IsDedicatedPool();
    bool IsServerlessPool();
    int64_t GetLastIdentity();

    const TMSSQLConnectionOptions& Options() const { return FOptions; }
    TMSProvider Provider() const { return FProvider; }
    TIPVersion IPVersion() const { return FIPVersion; }
    const std::string& HostName() const { return FHostName; }
    const std::string& InstanceName() const { return FInstanceName; }
    int32_t Port() const { return FPort; }
    const std::string& ServerEdition() const { return FServerEdition; }
    int32_t EngineEdition() const { return FEngineEdition; }
    bool OwnsConnector() const { return FOwnsConnector; }

protected:
    friend class TQvConnection; // Create<T>
    TMSSQLConnection() = default;

public:
    // @@TRANCOUNT as the server reads it now: the levels the session holds. The read is
    // one of the driver's own requests (orLevelRead), bounded as OwnRequest's are; a
    // reply with no row is no count and is refused.
    int64_t SessionTranCount(int32_t seconds);
    // One SQL batch the driver sends on its own, waiting for the server no longer than
    // `seconds` (the call's command time-out; 0 is none, as for the call's statements)
    // and within what is left of the call's deadline, cancelled as a statement is.
    void OwnRequest(TOwnRequestKind kind, const std::string& sql, int32_t seconds);

private:
    void FreeConnector();
    // The connector's limit: the connect deadline while one is set, none after.
    void ArmConnectDeadline();
    // The first row's values of a query the connection runs for itself, on a record
    // set of its own; false when the query returned no row.
    bool QueryFirstRow(const std::string& sql, Variant& first, Variant* second, int32_t seconds = -1);

    bool FReadingEdition = false;
    std::unique_ptr<TQvConnector> FOwnedConnector;
    TQvConnector* FConnector = nullptr;
    bool FOwnsConnector = true;
    TMSProvider FProvider = prAuto;
    TIPVersion FIPVersion = ivIPv4;
    std::string FHostName;
    std::string FInstanceName;
    int32_t FPort = 1433;
    std::string FServerEdition;
    int32_t FEngineEdition = 0;
    TMSSQLConnectionOptions FOptions;
    uint64_t FConnectDeadline = 0;
};

} // namespace tessaly
