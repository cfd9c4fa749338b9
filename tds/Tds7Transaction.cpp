// Transactions of a SQL Server connection: transaction-manager requests from TDS 7.2
// on, SQL texts before.

#include "tds/Tds7Transaction.h"

#include <mutex>

#include "dataset/QvProps.h"
#include "mssql/MSConnection.h"
#include "mssql/MSSQLGenerator.h"
#include "mssql/SqlCommand.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlCallBudget.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsCommand.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

// The transaction's own context: it only ever sends transaction-manager requests.
class TTransactionRequestContext : public TTDS7CommandContext {
public:
    explicit TTransactionRequestContext(TTDSProtocol* protocol) : TTDS7CommandContext(protocol) {}
};

// Ends every level of the session's transaction (COMMIT ends one), in one request.
constexpr const char* CommitEveryLevelSQL = "WHILE @@TRANCOUNT > 0 COMMIT TRANSACTION";
// A rollback ends every level at once.
constexpr const char* RollbackEveryLevelSQL = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
// The first begin of a session whose server is not yet known to announce the end a COMMIT
// or a ROLLBACK statement makes: a level begun and committed, one begun and rolled back,
// then the transaction's own. The rollback runs only where the commit left no level open:
// a transaction of the caller's that the server never announced must not be rolled back
// by it (its absence then leaves the session read after each statement, which is safe).
constexpr const char* ProbeBeginSQL =
    "BEGIN TRANSACTION;\rCOMMIT TRANSACTION;\r"
    "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rROLLBACK TRANSACTION END;\r";
// The kind of end a levels batch does not make, shown to a session not known to announce it.
constexpr const char* OtherEndRollbackSQL =
    "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rROLLBACK TRANSACTION END;\r";
constexpr const char* OtherEndCommitSQL =
    "IF @@TRANCOUNT = 0 BEGIN BEGIN TRANSACTION;\rCOMMIT TRANSACTION END;\r";

bool IsPlainIdentifier(const std::string& name) {
    if (name.empty())
        return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    for (const char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '$' && c != '#' && c != '@')
            return false;
    return true;
}

} // namespace

// ---- the request

void TTDS7CommandContext::SendTransactionManagerRequest(TTDSProtocol* protocol, uint8_t requestType,
                                                        TQvIsolationLevel level, const std::string& name,
                                                        const TBytes& data, bool beginNext) {
    using namespace TdsTmRequests;
    Assert(protocol != nullptr, "SendTransactionManagerRequest without a protocol");
    if (requestType > SaveXact || (requestType > PropagateXact && requestType < BeginXact))
        throw EAssertionFailed(FormatArgs, STmRequestType, int32_t(requestType));
    if (requestType >= BeginXact && protocol->TdsVersion() < TdsVersions::Tds72)
        throw EAssertionFailed(FormatArgs, STmRequestBelow72, int32_t(requestType));
    // The length byte counts UTF-16 bytes: a longer name would wrap and leave the rest of
    // it to be read as the next fields.
    const std::u16string wideName = DecodeUtf8(name);
    if (wideName.size() > TTDS7Transaction::MaxNameLength)
        throw Exception(FormatArgs, STransactionNameTooLong, int32_t(wideName.size()));

    std::lock_guard<TCriticalSection> guard(protocol->LockObject());
    if (!protocol->IsReady())
        throw Exception(SConnectionIsBusy);
    if (Protocol() != protocol)
        SetProtocol(protocol);
    TTDSWriteMemoryStream& ws = WriteStream();
    ws.Clear();
    ws.Reserve(TTDSPacketHeader::Size);
    WriteAllHeaders();
    ws.WriteWord(requestType);
    const auto writeName = [&] {
        ws.WriteByte(uint8_t(wideName.size() * 2));
        ws.WriteWideString(wideName);
    };
    switch (requestType) {
    case GetDtcAddress:
        ws.WriteWord(0);
        break;
    case PropagateXact:
        if (data.empty())
            ws.WriteWord(0);
        else
            ws.WriteUSVarByte(data.data(), int32_t(data.size()), false);
        break;
    case BeginXact:
        ws.WriteByte(TTDS7Transaction::IsolationLevelByte(level));
        writeName();
        break;
    case PromoteXact:
        break;
    case CommitXact:
    case RollbackXact:
        // A commit ends the whole transaction and goes without a name.
        if (requestType == CommitXact)
            ws.WriteByte(0);
        else
            writeName();
        // fBeginXact, then the new transaction's isolation and an empty name for it.
        ws.WriteByte(beginNext ? 1 : 0);
        if (beginNext) {
            ws.WriteByte(TTDS7Transaction::IsolationLevelByte(level));
            ws.WriteByte(0);
        }
        break;
    default:
        writeName();
        break;
    }
    ResetState();
    try {
        SendPacket(TdsPacketTypes::TransactionManager, 0);
        ReadReply();
        ProcessToEnd();
    } catch (const Exception& failure) {
        if (!CancelLateRequest(protocol, failure, requestType))
            throw;
    }
}

bool TTDS7CommandContext::CancelLateRequest(TTDSProtocol* protocol, const Exception& failure,
                                            uint8_t requestType) {
    // Only a wait that ran out under the request's own time-out: a server's error, a
    // broken stream or a limit the connection's owner set (a close's) goes on as it is.
    const auto* error = dynamic_cast<const ETDSError*>(&failure);
    const int32_t seconds = DeadlineSeconds();
    if (error == nullptr || dynamic_cast<const ETDSCallTimeSpent*>(&failure) != nullptr ||
        error->ErrorCode() != 0 || error->severity_class != 0 ||
        (error->TDS_error_code != EAGAIN && error->TDS_error_code != EWOULDBLOCK &&
         error->TDS_error_code != ETIMEDOUT) ||
        seconds <= 0 || protocol->HasDeadline())
        return false;
    const auto raise = [seconds](const char* text) {
        ETDSError timedOut(0, Format(text, seconds));
        timedOut.TDS_error_code = ETIMEDOUT;
        timedOut.Raise();
    };
    // A MARS connection whose multiplexed reply was cut part-way can carry no cancel:
    // nothing tells whether the server had done the request first, the transaction is in
    // no known state (a commit may or may not have been done), and the connection is
    // closed, as one whose cancel went unanswered is.
    if (protocol->IsMARS() && protocol->Broken()) {
        protocol->MarkBroken();
        try {
            protocol->Disconnect();
        } catch (...) {
        }
        using namespace TdsTmRequests;
        const char* what = requestType == BeginXact      ? "the begin of the transaction"
                           : requestType == CommitXact   ? "the commit"
                           : requestType == RollbackXact ? "the rollback"
                           : requestType == SaveXact     ? "the savepoint"
                                                         : "the transaction request";
        ETDSError timedOut(0, Format(SCommandTimedOutUnknown, seconds, what));
        timedOut.TDS_error_code = ETIMEDOUT;
        timedOut.Raise();
    }
    if (protocol->Broken() || protocol->Vio() == nullptr || !protocol->SupportsAttention())
        return false;
    // As a statement's: the server is asked to stop and the rest of the reply is read up
    // to its acknowledgement within the time-out again; a session where that fails is in
    // no known state (a commit may or may not have been done) and is closed. A reply
    // that ended before the acknowledgement tells the outcome: the server did the
    // request (a commit it announced and ended is a commit), and the request succeeded.
    const TReplyCancel cancel = CancelReply(*this, *protocol, [protocol](bool) {
        protocol->MarkBroken();
        protocol->Disconnect();
    });
    if (!cancel.Closed && !cancel.Answer && RequestAnswered())
        return true;
    // The server's error that came before the acknowledgement is the request's answer.
    if (cancel.Answer && !cancel.Closed)
        std::rethrow_exception(cancel.Answer);
    raise(cancel.Closed ? SCommandTimedOutClosed : SCommandTimedOut);
    return false;
}

// ---- the transaction

TTDS7Transaction::TTDS7Transaction()
    : FContext(TTDSCommandContext::Create<TTransactionRequestContext>(nullptr)),
      FTransactionContext(std::make_unique<TTDS7TransactionContext>()) {}

TTDS7Transaction::~TTDS7Transaction() {
    // The protocol holds the descriptor's context while a transaction runs: it must not
    // keep a pointer to a context that is gone. A connection being destroyed answers no
    // connector any more, and its protocol goes with it.
    try {
        if (Connections().Count() == 1)
            if (auto* connector = dynamic_cast<TTDSConnector*>(Connections().GetItem(0)->GetConnector()))
                if (auto* protocol = dynamic_cast<TTDS7Protocol*>(connector->Protocol()))
                    if (protocol->TransactionContext() == FTransactionContext.get())
                        protocol->SetTransactionContext(nullptr);
    } catch (...) {
    }
}

uint8_t TTDS7Transaction::IsolationLevelByte(TQvIsolationLevel level) {
    switch (level) {
    case ilReadCommitted:
        return 2;
    case ilReadUnCommitted:
        return 1;
    case ilRepeatableRead:
        return 3;
    case ilIsolated:
        return 4;
    case ilSnapshot:
        return 5;
    default:
        return 0;
    }
}

std::string TTDS7Transaction::QuoteSavepointName(const std::string& name) {
    if (IsPlainIdentifier(name))
        return name;
    std::string quoted = "[";
    for (const char c : name) {
        quoted += c;
        if (c == ']')
            quoted += ']';
    }
    return quoted + "]";
}

std::string TTDS7Transaction::SavepointSQL(const std::string& name, int32_t serverMajorVersion) {
    std::string sql;
    if (serverMajorVersion < 9)
        sql = "IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; ";
    return sql + "SAVE TRANSACTION " + QuoteSavepointName(name);
}

std::string TTDS7Transaction::RollbackToSavepointSQL(const std::string& name) {
    return "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION " + QuoteSavepointName(name);
}

TQvConnection* TTDS7Transaction::GetTransactionConnection() {
    if (Connections().Count() == 0)
        throw Exception(SNoTransactionConnections);
    if (Connections().Count() > 1)
        throw Exception(SManyTransactionConnections);
    TQvConnection* connection = Connections().GetItem(0);
    if (!connection->GetConnected())
        throw Exception(STransactionConnectionInactive);
    return connection;
}

TTDS7Protocol* TTDS7Transaction::TransactionProtocol(TQvConnection*& connection, TTDSConnector*& connector) {
    connection = GetTransactionConnection();
    connector = dynamic_cast<TTDSConnector*>(connection->GetConnector());
    auto* protocol = connector != nullptr ? dynamic_cast<TTDS7Protocol*>(connector->Protocol()) : nullptr;
    if (protocol == nullptr)
        throw Exception(STransactionNotTds7);
    return protocol;
}

TTDS7Protocol* TTDS7Transaction::SessionProtocol() {
    if (Connections().Count() != 1)
        return nullptr;
    TQvConnection* connection = Connections().GetItem(0);
    if (!connection->GetConnected())
        return nullptr;
    auto* connector = dynamic_cast<TTDSConnector*>(connection->GetConnector());
    return connector != nullptr ? dynamic_cast<TTDS7Protocol*>(connector->Protocol()) : nullptr;
}

bool TTDS7Transaction::GetInTransaction() {
    // While a transaction the server announced runs, its descriptor names it. The server
    // may end it by itself (a COMMIT or ROLLBACK inside a batch, XACT_ABORT, a trigger's
    // ROLLBACK): the ENVCHANGE that says so clears the descriptor, and no transaction is
    // open any more, whatever this side began. A batch that went on to begin another
    // (COMMIT; BEGIN TRANSACTION) left the session in that one: it is the transaction
    // that runs now, which commit() and rollback() end and every request names.
    if (TQvTransaction::GetInTransaction() && FAnnounced && FTransactionContext->Descriptor == 0) {
        if (TTDS7Protocol* protocol = SessionProtocol())
            protocol->AdoptTransaction(FTransactionContext.get());
        if (FTransactionContext->Descriptor == 0)
            SetInTransaction(false);
    } else if (TQvTransaction::GetInTransaction() && !FAnnounced) {
        // A server that announces no BEGIN TRANSACTION (the one the levels batch of commit()
        // and rollback() ends with, or a begin below TDS 7.2) may still announce the end a
        // COMMIT or ROLLBACK inside a batch made: the ENVCHANGE let go of the context, and
        // the next statement begins again (inside any level left, which the next end ends
        // by @@TRANCOUNT).
        TTDS7Protocol* protocol = SessionProtocol();
        if (protocol != nullptr && protocol->TransactionContext() == nullptr) {
            protocol->AdoptTransaction(FTransactionContext.get());
            if (protocol->TransactionContext() == nullptr)
                SetInTransaction(false);
            else
                FAnnounced = true;
        }
    }
    return TQvTransaction::GetInTransaction();
}

bool TTDS7Transaction::SessionInTransaction() {
    if (GetInTransaction())
        return true;
    TTDS7Protocol* protocol = SessionProtocol();
    if (protocol == nullptr)
        return false;
    // A descriptor the server has not ended names a transaction still open, whoever
    // began it.
    if (const TTDS7TransactionContext* context = protocol->TransactionContext())
        return context->Descriptor != 0;
    return protocol->TransactionDescriptor() != 0;
}

bool TTDS7Transaction::SessionHoldsTransaction() {
    if (SessionInTransaction())
        return true;
    TTDS7Protocol* protocol = SessionProtocol();
    auto* connection =
        Connections().Count() == 1 ? dynamic_cast<TMSSQLConnection*>(Connections().GetItem(0)) : nullptr;
    if (protocol == nullptr || connection == nullptr || !protocol->LevelsInDoubt())
        return false;
    const bool open = connection->SessionTranCount(FContext->DeadlineSeconds()) > 0;
    // None open: nothing is in doubt until the next statement.
    if (!open)
        protocol->SetLevelsInDoubt(false);
    return open;
}

bool TTDS7Transaction::ConfirmOpen() {
    TTDS7Protocol* protocol = SessionProtocol();
    auto* connection =
        Connections().Count() == 1 ? dynamic_cast<TMSSQLConnection*>(Connections().GetItem(0)) : nullptr;
    if (protocol == nullptr || connection == nullptr)
        return GetInTransaction();
    if (!GetInTransaction()) {
        // One the session's own SQL began (autocommit on): the server tells whether it
        // still stands, asked in it as it stands.
        if (!SessionInTransaction())
            return false;
        if (connection->SessionTranCount(FContext->DeadlineSeconds()) > 0)
            return true;
        protocol->ForgetTransactionDescriptor();
        protocol->SetLevelsInDoubt(false);
        return false;
    }
    protocol->AdoptTransaction(FTransactionContext.get());
    if (connection->SessionTranCount(FContext->DeadlineSeconds()) > 0)
        return true;
    ForgetTransaction(*protocol);
    return false;
}

bool TTDS7Transaction::EndsMayGoUnannounced() {
    TTDS7Protocol* protocol = SessionProtocol();
    return protocol != nullptr &&
           (BelowTds72(*protocol) || protocol->StatementEnds() != TTDSProtocol::seAnnounced);
}

void TTDS7Transaction::NoteStatementEnds(TTDS7Protocol& protocol, uint64_t endsBefore, uint8_t kinds) {
    // One announced end for each kind the batch ran; fewer: at least one kind goes unsaid.
    const uint64_t expected = kinds == TTDSProtocol::skBoth ? 2 : 1;
    if (protocol.TransactionEnds() - endsBefore < expected) {
        protocol.SetStatementEndsShown(uint8_t(protocol.StatementEndsShown() & ~kinds));
        protocol.SetStatementEnds(TTDSProtocol::seSilent);
        return;
    }
    const uint8_t shown = protocol.StatementEndsShown() | kinds;
    protocol.SetStatementEndsShown(shown);
    if (shown == TTDSProtocol::skBoth)
        protocol.SetStatementEnds(TTDSProtocol::seAnnounced);
}

bool TTDS7Transaction::SetProp(int32_t prop, const Variant& value) {
    if (prop == propCommandTimeout) {
        FContext->SetDeadline(value.AsInteger());
        return true;
    }
    const bool done = TQvTransaction::SetProp(prop, value);
    if (prop == propIsolationLevel)
        FLevelChosen = true;
    return done;
}

void TTDS7Transaction::StartTransaction() {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    // A transaction the session's own SQL began (BEGIN TRANSACTION while autocommit was
    // on) is the one statements run in from now on: a begin beside it would carry no
    // descriptor, and the server would refuse it for the open one.
    if (protocol->TransactionContext() == nullptr && protocol->TransactionDescriptor() != 0) {
        protocol->AdoptTransaction(FTransactionContext.get());
        FAnnounced = true;
        SetInTransaction(true);
        return;
    }
    protocol->SetTransactionContext(FTransactionContext.get());
    // Each begin asking for the default level would undo, at every commit, a level the
    // session's own SQL set.
    if (BelowTds72(*protocol)) {
        // The level's SET is part of the begin, and waits as it does.
        if (FLevelChosen) {
            std::string sql;
            TCustomMSSQLGenerator::GenerateIsolationLevelSQL(sql, IsolationLevel());
            OwnRequest(connection, orBegin, sql);
            connection->TQvConnection::SetIsolationLevel(IsolationLevel());
        }
        OwnRequest(connection, orBegin, "BEGIN TRANSACTION");
    } else if (protocol->StatementEnds() == TTDSProtocol::seUnknown && LearnsStatementEnds()) {
        // Until a batch of the driver's own has shown it, nothing tells whether the server
        // announces the end a COMMIT statement makes, which decides whether the level is
        // read after each statement: the first begin of the session is that batch (one
        // request, as the begin request is), its end of a level it began the evidence.
        std::string sql = ProbeBeginSQL;
        if (FLevelChosen && IsolationLevelByte(IsolationLevel()) != 0) {
            std::string level;
            TCustomMSSQLGenerator::GenerateIsolationLevelSQL(level, IsolationLevel());
            sql += level + ";\r";
        }
        sql += "BEGIN TRANSACTION";
        FTransactionContext->Descriptor = 0;
        const uint64_t endsBefore = protocol->TransactionEnds();
        try {
            OwnRequest(connection, orBegin, sql);
        } catch (...) {
            // Where the batch stopped is not known: the levels are asked for before the
            // session is trusted again (the statement's failure asks the server).
            protocol->AdoptTransaction(FTransactionContext.get());
            protocol->SetLevelsInDoubt(true);
            FAnnounced = FTransactionContext->Descriptor != 0;
            SetInTransaction(FAnnounced);
            throw;
        }
        NoteStatementEnds(*protocol, endsBefore, TTDSProtocol::skBoth);
        FinishSqlBegin(*protocol, 0);
        return;
    } else {
        FContext->SendTransactionManagerRequest(protocol, TdsTmRequests::BeginXact, BeginLevel(), "", {});
        // Every later request names the transaction by the descriptor its begin
        // announced: without one the statements would run, and be committed, outside
        // any transaction, and rollback() would undo nothing.
        if (FTransactionContext->Descriptor == 0) {
            // A server that announced the end for a COMMIT that ended one level of several
            // announces no begin nested in the levels left: the statements run inside
            // those, and commit() and rollback() end every level by @@TRANCOUNT.
            auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
            if (protocol->LevelsInDoubt() && ms != nullptr &&
                ms->SessionTranCount(FContext->DeadlineSeconds()) > 0) {
                FAnnounced = false;
                SetInTransaction(true);
                return;
            }
            protocol->SetTransactionContext(nullptr);
            SetInTransaction(false);
            throw Exception(STransactionNotBegun);
        }
    }
    // A server below TDS 7.2 may announce the transaction too, though no request carries
    // its descriptor.
    FAnnounced = FTransactionContext->Descriptor != 0;
    SetInTransaction(true);
}

void TTDS7Transaction::Restart(TQvTransactionAction action) {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    if (BelowTds72(*protocol)) {
        TQvTransaction::Restart(action);
        return;
    }
    // The end and the next begin in one batch that ends every level by the server's own
    // @@TRANCOUNT: a commit request ends one level of several where the caller's SQL
    // nested a BEGIN TRANSACTION, and a server may answer it with the end and a begin
    // while levels stay open, or may have ended the transaction without announcing it
    // (a trigger's ROLLBACK, a COMMIT inside a batch). When the batch has run, the
    // session holds exactly the one level it began, whatever was announced.
    std::string sql = action == taCommit ? CommitEveryLevelSQL : RollbackEveryLevelSQL;
    sql += ";\r";
    // A session not yet known to announce the ends of both kinds (a transaction of the
    // caller's SQL taken over, never begun by the first begin's batch) is shown the other
    // kind too, on no level now: one request still, and the level reads can stop.
    uint8_t kinds = action == taCommit ? TTDSProtocol::skCommit : TTDSProtocol::skRollback;
    if (protocol->StatementEnds() == TTDSProtocol::seUnknown) {
        sql += action == taCommit ? OtherEndRollbackSQL : OtherEndCommitSQL;
        kinds = TTDSProtocol::skBoth;
    }
    if (FLevelChosen && IsolationLevelByte(IsolationLevel()) != 0) {
        std::string level;
        TCustomMSSQLGenerator::GenerateIsolationLevelSQL(level, IsolationLevel());
        sql += level + ";\r";
    }
    sql += "BEGIN TRANSACTION";
    protocol->AdoptTransaction(FTransactionContext.get());
    const uint64_t ended = FTransactionContext->Descriptor;
    const uint64_t endsBefore = protocol->TransactionEnds();
    try {
        OwnRequest(connection, action == taCommit ? orCommitLevels : orRollbackLevels, sql);
    } catch (...) {
        // Where the batch stopped is not known: the levels are asked for before the
        // session is trusted again.
        protocol->AdoptTransaction(FTransactionContext.get());
        protocol->SetLevelsInDoubt(true);
        FAnnounced = FTransactionContext->Descriptor != 0;
        SetInTransaction(FAnnounced);
        if (ended == 0 || FAnnounced || !EndedBeforeCancel(connection, *protocol))
            throw;
        // The server announced the end, then acknowledged the cancel that stopped the
        // batch ahead of its begin (a commit that finished past the time-out), and holds
        // no level: the end was done, as a late reply's outcome is, and the next
        // statement begins the transaction.
        ForgetTransaction(*protocol);
        protocol->SetLevelsInDoubt(false);
        SetInTransaction(false);
        return;
    }
    // The batch ended the level the driver's transaction holds: whether the server said so
    // tells how it answers the COMMIT or ROLLBACK statements of the caller's.
    NoteStatementEnds(*protocol, endsBefore, kinds);
    FinishSqlBegin(*protocol, ended);
}

void TTDS7Transaction::FinishSqlBegin(TTDS7Protocol& protocol, uint64_t ended) {
    // The ENVCHANGE of the end let go of the context, and the begin came as the session's
    // descriptor; a server that announces no BEGIN TRANSACTION statement leaves none, and
    // the statements then run in the open level, which the next end ends by @@TRANCOUNT.
    protocol.AdoptTransaction(FTransactionContext.get());
    if (protocol.TransactionContext() == nullptr)
        protocol.SetTransactionContext(FTransactionContext.get());
    // The descriptor of the transaction the batch ended names none now, also where the
    // server announced neither the end nor the begin: requests then name no transaction.
    if (FTransactionContext->Descriptor == ended)
        FTransactionContext->Descriptor = 0;
    protocol.SetLevelsInDoubt(false);
    FAnnounced = FTransactionContext->Descriptor != 0;
    SetInTransaction(true);
}

// The whole transaction, every level: a BEGIN TRANSACTION of the session's own SQL
// nested in it adds a level that a commit request ends alone (the server then announces
// no end), and the rest would keep every later statement in the transaction. A
// transaction the session's own SQL began is committed too, as Rollback rolls it back.
void TTDS7Transaction::Commit() {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    protocol->AdoptTransaction(FTransactionContext.get());
    if (BelowTds72(*protocol)) {
        OwnRequest(connection, orCommitLevels, CommitEveryLevelSQL);
    } else if (FTransactionContext->Descriptor != 0) {
        FContext->SendTransactionManagerRequest(protocol, TdsTmRequests::CommitXact, ilCustom, "", {});
        if (protocol->TransactionContext() == FTransactionContext.get() &&
            FTransactionContext->Descriptor != 0)
            OwnRequest(connection, orCommitLevels, CommitEveryLevelSQL);
    } else if (!FAnnounced && TQvTransaction::GetInTransaction()) {
        // Open, but never announced: no request names it.
        OwnRequest(connection, orCommitLevels, CommitEveryLevelSQL);
    }
    SetInTransaction(false);
}

void TTDS7Transaction::Rollback() {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    // A transaction the session's own SQL began is rolled back too (a session handed back
    // to its pool must hold no locks). A transaction the server has already ended has no
    // descriptor left: nothing to send.
    protocol->AdoptTransaction(FTransactionContext.get());
    if (BelowTds72(*protocol))
        OwnRequest(connection, orRollbackLevels, RollbackEveryLevelSQL);
    else if (FTransactionContext->Descriptor != 0)
        FContext->SendTransactionManagerRequest(protocol, TdsTmRequests::RollbackXact, ilCustom, "", {});
    else if (!FAnnounced && TQvTransaction::GetInTransaction())
        OwnRequest(connection, orRollbackLevels, RollbackEveryLevelSQL);
    SetInTransaction(false);
}

bool TTDS7Transaction::EndedBeforeCancel(TQvConnection* connection, TTDS7Protocol& protocol) {
    // Only a time-out whose cancel the server acknowledged: the session is where the
    // server stopped, and may be asked.
    try {
        throw;
    } catch (const ETDSError& e) {
        if (e.ErrorCode() != 0 || e.severity_class != 0 || e.TDS_error_code != ETIMEDOUT)
            return false;
    } catch (...) {
        return false;
    }
    auto* ms = dynamic_cast<TMSSQLConnection*>(connection);
    if (ms == nullptr || !connection->GetConnected() || protocol.Broken())
        return false;
    // The question is the cleanup of a request that ran out, as its cancel is: it keeps
    // the command time-out of its own.
    const TCallBudgetLift<TTDS7Protocol> lift(protocol);
    try {
        return ms->SessionTranCount(FContext->DeadlineSeconds()) == 0;
    } catch (...) {
        return false;
    }
}

void TTDS7Transaction::OwnRequest(TQvConnection* connection, TOwnRequestKind kind, const std::string& sql) {
    // The batch is part of the call that needs it: the call's command time-out, not the
    // Connection Timeout the connection's own set-up statements have.
    if (auto* ms = dynamic_cast<TMSSQLConnection*>(connection))
        ms->OwnRequest(kind, sql, FContext->DeadlineSeconds());
    else
        connection->ExecSQL(sql);
}

void TTDS7Transaction::ForgetTransaction(TTDS7Protocol& protocol) {
    FTransactionContext->Descriptor = 0;
    if (protocol.TransactionContext() == FTransactionContext.get())
        protocol.SetTransactionContext(nullptr);
    protocol.ForgetTransactionDescriptor();
    protocol.SetLevelsInDoubt(false);
    FAnnounced = false;
    SetInTransaction(false);
}

void TTDS7Transaction::EndEveryLevel(TQvTransactionAction action) {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    if (!SessionInTransaction() && !protocol->LevelsInDoubt())
        return;
    // The batch names the transaction the session is known to hold, as every request must.
    protocol->AdoptTransaction(FTransactionContext.get());
    if (action == taCommit)
        OwnRequest(connection, orCommitLevels, CommitEveryLevelSQL);
    else
        OwnRequest(connection, orRollbackLevels, RollbackEveryLevelSQL);
    ForgetTransaction(*protocol);
}

void TTDS7Transaction::EndForReturn() {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    // The database a reset goes back to; a server whose reset keeps the session's would
    // hand the next user the database of the last USE.
    const std::string login = protocol->ProcParams().LoginDatabase();
    const bool elsewhere = !login.empty() && protocol->ProcParams().CurrentDatabase() != login;
    if (!SessionInTransaction() && !protocol->LevelsInDoubt() && !elsewhere)
        return;
    protocol->AdoptTransaction(FTransactionContext.get());
    std::string sql = RollbackEveryLevelSQL;
    if (!login.empty())
        sql += std::string(";\r") + TMSSQLConnection::UseDatabaseSQL(login);
    OwnRequest(connection, orReturn, sql);
    ForgetTransaction(*protocol);
}

void TTDS7Transaction::Savepoint(const std::string& name) {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    if (BelowTds72(*protocol))
        OwnRequest(connection, orSavepoint, SavepointSQL(name, connector->ServerMajorVersion));
    else
        FContext->SendTransactionManagerRequest(protocol, TdsTmRequests::SaveXact, ilCustom, name, {});
}

void TTDS7Transaction::RollbackToSavepoint(const std::string& name) {
    TQvConnection* connection;
    TTDSConnector* connector;
    TTDS7Protocol* protocol = TransactionProtocol(connection, connector);
    if (BelowTds72(*protocol))
        OwnRequest(connection, orRollbackToSavepoint, RollbackToSavepointSQL(name));
    else
        FContext->SendTransactionManagerRequest(protocol, TdsTmRequests::RollbackXact, ilCustom, name, {});
}

void TTDS7Transaction::Reset() {
    TQvTransaction::Reset();
    FAnnounced = false;
    FTransactionContext->Descriptor = 0;
    FContext->SetProtocol(nullptr);
}

// ---- registration

namespace {
TTransactionClass GPreviousTransaction = nullptr;
}

void Tds7TransactionInitialize() {
    TMSConnectionClasses classes = MSConnectionClasses();
    GPreviousTransaction = classes.Transaction;
    classes.Transaction = &TTDS7Transaction::New;
    SetMSConnectionClasses(classes);
}

void Tds7TransactionFinalize() {
    TMSConnectionClasses classes = MSConnectionClasses();
    classes.Transaction = GPreviousTransaction;
    SetMSConnectionClasses(classes);
}

} // namespace tessaly
