#pragma once
// The SQL Server transaction of a connection. From TDS 7.2 on it speaks the
// transaction-manager requests (packet type 0x0E) and relies on the descriptor the
// server announces in ENVCHANGE, which every later request of the connection carries
// back in ALL_HEADERS; below 7.2 it runs SQL texts through the connection.

#include <cstdint>
#include <memory>
#include <string>

#include "dataset/QvAccess.h"
#include "mssql/MSConnection.h"
#include "tds/Tds7Protocol.h"

namespace tessaly {

class TTDSConnector;

// Transaction-manager request types.
namespace TdsTmRequests {
constexpr uint8_t GetDtcAddress = 0;
constexpr uint8_t PropagateXact = 1;
constexpr uint8_t BeginXact = 5;
constexpr uint8_t PromoteXact = 6;
constexpr uint8_t CommitXact = 7;
constexpr uint8_t RollbackXact = 8;
constexpr uint8_t SaveXact = 9;
} // namespace TdsTmRequests

class TTDS7Transaction : public TQvTransaction {
    TESSALY_CLASS(TTDS7Transaction, TQvTransaction)
public:
    // A name's length travels in one byte of UTF-16 bytes.
    static constexpr size_t MaxNameLength = 127;

    TTDS7Transaction();
    ~TTDS7Transaction() override;

    using TQvTransaction::GetInTransaction;
    bool GetInTransaction() override;
    bool SessionInTransaction() override;
    // One request for @@TRANCOUNT, only after a statement that may have begun a
    // transaction unannounced.
    bool SessionHoldsTransaction() override;
    // One request for @@TRANCOUNT: the server's word after a statement's error.
    bool ConfirmOpen() override;
    // Below TDS 7.2 nothing is announced; from it on, what the driver's own batches showed.
    bool EndsMayGoUnannounced() override;
    // A level set here is asked for by every begin; until one is set, a begin leaves the
    // session's own level as it stands (one the caller set with SET TRANSACTION
    // ISOLATION LEVEL lasts across commits).
    bool SetProp(int32_t prop, const Variant& value) override;
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    // From TDS 7.2 on the commit or rollback request begins the next transaction itself.
    void Restart(TQvTransactionAction action) override;
    // One SQL batch that ends every level the session holds, read from @@TRANCOUNT by
    // the server itself: a server may announce the end of a transaction for a COMMIT that
    // ended one level only, or announce no BEGIN TRANSACTION at all.
    void EndEveryLevel(TQvTransactionAction action) override;
    // The rollback of every level and the way back to the login's database, in one batch,
    // sent when the session may hold either (a statement ran since the levels were last
    // known to be none, a transaction is known open, or a USE left the login's database);
    // nothing otherwise.
    void EndForReturn() override;
    void Savepoint(const std::string& name) override;
    void RollbackToSavepoint(const std::string& name) override;
    void Reset() override;

    // The one connection of the transaction, connected.
    TQvConnection* GetTransactionConnection();

    TTDS7CommandContext& Context() { return *FContext; }
    TTDS7TransactionContext& TransactionContext() { return *FTransactionContext; }

    // The isolation byte of BEGIN_XACT.
    static uint8_t IsolationLevelByte(TQvIsolationLevel level);
    // The SQL texts of the older servers. A name that is not a plain identifier is
    // bracketed ("]" doubled), so no name can end the statement or start another.
    static std::string QuoteSavepointName(const std::string& name);
    static std::string SavepointSQL(const std::string& name, int32_t serverMajorVersion);
    static std::string RollbackToSavepointSQL(const std::string& name);

    static std::unique_ptr<TQvTransaction> New() { return std::make_unique<TTDS7Transaction>(); }

private:
    // The level a begin asks for: ilCustom (no change) while none was chosen.
    TQvIsolationLevel BeginLevel() const { return FLevelChosen ? IsolationLevel() : ilCustom; }
    // The protocol of the one connection while it is connected, else nullptr.
    TTDS7Protocol* SessionProtocol();
    // The connection and its TDS 7 protocol.
    TTDS7Protocol* TransactionProtocol(TQvConnection*& connection, TTDSConnector*& connector);
    // One SQL batch of the transaction's own, bounded by the call's command time-out.
    void OwnRequest(TQvConnection* connection, TOwnRequestKind kind, const std::string& sql);
    // Within a handler of a levels batch's failure: a time-out whose cancel the server
    // acknowledged, on a session that holds no level now (asked).
    bool EndedBeforeCancel(TQvConnection* connection, TTDS7Protocol& protocol);
    // After a batch of the driver's own that ended a level it knew open by the statements of
    // `kinds` (TTDSProtocol::skCommit, skRollback): whether the server announced each end
    // (endsBefore: the protocol's count of ends before the batch).
    static void NoteStatementEnds(TTDS7Protocol& protocol, uint64_t endsBefore, uint8_t kinds);
    // After a batch that ends with the BEGIN TRANSACTION of the driver's transaction: the
    // descriptor it announced, if any (`ended`: the one of the transaction the batch ended).
    void FinishSqlBegin(TTDS7Protocol& protocol, uint64_t ended);
    // After a batch that ended every level: no transaction is open, whatever was announced.
    void ForgetTransaction(TTDS7Protocol& protocol);
    static bool BelowTds72(const TTDS7Protocol& protocol) {
        return protocol.TdsVersion() < TdsVersions::Tds72;
    }

    std::unique_ptr<TTDS7CommandContext> FContext;
    std::unique_ptr<TTDS7TransactionContext> FTransactionContext;
    // The server announced the transaction's descriptor when it began: the descriptor
    // then tells whether it still runs.
    bool FAnnounced = false;
    bool FLevelChosen = false;
};

// Registers the transaction class with the SQL Server connection (unit start-up).
void Tds7TransactionInitialize();
void Tds7TransactionFinalize();

} // namespace tessaly
