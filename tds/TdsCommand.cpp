// The TDS command's state machine: locks, busy connections and borrowed ones,
// prepare, execute, the end of an execution, unprepare, cancel and the parameter
// callbacks.

#include "tds/TdsCommand.h"

#include <cerrno>

#include "mssql/MSConnection.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConnector.h"
#include "tds/TdsConsts.h"
#include "tds/TdsProcCall.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

// What ParamGetValue hands out for a value that is not there: an empty Variant is
// SQL NULL to every request writer. Never written.
Variant& EmptyVariant() {
    static Variant empty;
    return empty;
}

TTDSConnector* ConnectorOf(TQvConnection* connection) {
    return connection == nullptr ? nullptr : dynamic_cast<TTDSConnector*>(connection->GetConnector());
}

// Unlocks a protocol when it goes out of scope, unless it was handed on.
struct TProtocolUnlock {
    TTDSProtocol* Protocol = nullptr;
    ~TProtocolUnlock() {
        if (Protocol != nullptr)
            Protocol->Unlock();
    }
};

} // namespace

TTDSCommand::~TTDSCommand() {
    // The worker of a non-blocking execution reads this object's context: a running
    // one is cancelled at the server and read to its end before anything goes.
    try {
        if (ExecThread() != nullptr)
            BreakExec();
        FreeExecThread();
    } catch (...) {
    }
    try {
        Unprepare();
    } catch (...) {
    }
    try {
        ReleaseAdditionalConnection(true);
    } catch (...) {
    }
}

void TTDSCommand::Init() {
    TSqlCommand::Init();
    FContext = CreateContext();
}

std::unique_ptr<TTDSCommandContext> TTDSCommand::CreateContext() {
    RaiseAbstract();
}

// ---- connections

TTDSProtocol* TTDSCommand::GetProtocol() const {
    TTDSConnector* connector = ConnectorOf(GetConnection());
    return connector == nullptr ? nullptr : connector->Protocol();
}

bool TTDSCommand::HasResultSet() const {
    return (FContext->ResultSetSeen() || FContext->RowsSeen()) && !FContext->FieldInfos().empty();
}

void TTDSCommand::UseAdditionalConnection() {
    TLockGuard guard(FConnectionLock);
    if (GetCursorState() == csExecuted || FBaseConnection != nullptr)
        return;
    TTDSProtocol* protocol = GetProtocol();
    if (protocol == nullptr || protocol->IsReady())
        return;
    TTDSConnector* connector = ConnectorOf(GetConnection());
    if (!connector->GetMultipleConnections()) {
        // The pending reply goes into its reader's memory; then the connection is free.
        protocol->Reader().FinishReading();
        if (protocol->IsReady())
            return;
        throw Exception(SObjectWasOpen);
    }
    TQvTransaction* transaction = GetConnection()->GetInternalTransaction();
    if (transaction != nullptr && transaction->GetInTransaction())
        throw Exception(SCannotCreateNewConnectionInTransaction);
    std::unique_ptr<TMSSQLConnection> additional = connector->AcquireSpareConnection();
    if (!additional->GetConnected())
        additional->Connect("");
    FBaseConnection = GetConnection();
    FAdditionalConnection = std::move(additional);
    TSqlCommand::SetConnection(FAdditionalConnection.get());
}

void TTDSCommand::ReleaseAdditionalConnection(bool keep) {
    TLockGuard guard(FConnectionLock);
    if (FBaseConnection == nullptr)
        return;
    std::unique_ptr<TMSSQLConnection> additional = std::move(FAdditionalConnection);
    TQvConnection* base = FBaseConnection;
    FBaseConnection = nullptr;
    TSqlCommand::SetConnection(base);
    // A connection that saw an attention may still carry the end of that reply: it is
    // not handed out again.
    TTDSConnector* connector = ConnectorOf(base);
    if (!keep && connector != nullptr)
        connector->ReleaseSpareConnection(std::move(additional));
}

void TTDSCommand::CheckAdditionalConnection() {
    if (TTDSConnector* connector = ConnectorOf(GetConnection()))
        connector->DropIdleSpareConnection();
}

void TTDSCommand::SetConnection(TQvConnection* value) {
    if (value != GetConnection())
        ReleaseAdditionalConnection(false);
    TSqlCommand::SetConnection(value);
}

bool TTDSCommand::RepeatsAName(int32_t index) {
    const TParamDesc* param = Params().GetItem(index);
    return param->GetParamType() != pdResult && Params().IndexOfParam(param->GetName()) < index;
}

TTDSProtocol* TTDSCommand::LockProtocol() {
    TProtocolUnlock original{GetProtocol()};
    if (original.Protocol != nullptr)
        original.Protocol->Lock();
    UseAdditionalConnection();
    TTDSProtocol* protocol = GetProtocol();
    // A connection closed because it broke (a cancel that could not be delivered) says
    // so, as one still open but broken does; one that never connected is not busy.
    if (protocol != nullptr && protocol->Vio() == nullptr && protocol->Broken())
        throw ETDSProtocolError(SConnectionBroken);
    if (protocol == nullptr || protocol->Vio() == nullptr)
        throw Exception(SCommandNotConnected);
    if (!protocol->IsReady())
        throw Exception(SConnectionIsBusy);
    // The new protocol is locked before the old one is let go.
    protocol->Lock();
    return protocol;
}

// ---- execution

void TTDSCommand::Execute() {
    const TCursorState state = GetCursorState();
    if (state != csInactive && state != csPrepared)
        return;
    TTDSProtocol* protocol = LockProtocol();
    {
        TProtocolUnlock unlock{protocol};
        if (protocol->HasDeferredUnprepares())
            protocol->UnprepareDeferred();
        FContext->SetProtocol(protocol);
        SetExecuted(false);
        SetExecuting(true);
        SetCursorState(csExecuting);
        bool answered = false;
        try {
            if (!FPrepared)
                BeforePrepare();
            FIsProcCall = CheckProcCall(SQL());
            InitContext();
            DoExecute();
        } catch (const Exception& e) {
            bool closed = false;
            const bool cancelled = CancelAbandonedReply(protocol, e, &closed);
            // The driver's own request whose reply ended before the cancel's
            // acknowledgement was done by the server: a levels batch that committed
            // committed, whatever the clock said. A read's rows went with the cancel:
            // it changed nothing, and is cancelled.
            answered = cancelled && !closed && FOwnRequest >= 0 && FOwnRequest != orLevelRead &&
                       FContext->RequestAnswered();
            // The server's error that came before the acknowledgement is the outcome.
            if (cancelled && !closed && FAnsweredError) {
                const std::exception_ptr answer = std::exchange(FAnsweredError, nullptr);
                try {
                    std::rethrow_exception(answer);
                } catch (const Exception& error) {
                    EndExecute(&error);
                }
                std::rethrow_exception(answer);
            }
            if (!answered) {
                std::unique_ptr<ETDSError> timedOut = TimedOutError(protocol, e, cancelled, closed);
                if (timedOut && FOwnRequest >= 0 && protocol->IsMARS() && !cancelled)
                    if (std::unique_ptr<ETDSError> unknown = OwnRequestOutcomeUnknown(protocol))
                        timedOut = std::move(unknown);
                EndExecute(timedOut ? timedOut.get() : &e);
                if (timedOut)
                    timedOut->Raise();
                throw;
            }
        } catch (...) {
            const Exception unknown("The execution failed");
            EndExecute(&unknown);
            throw;
        }
    }
    if (!NonBlocking() || OwnedByRecordSet())
        EndExecute(nullptr);
    else
        ExecuteAsync();
}

namespace {

// A wait for the server that ran out (the socket's receive time-out or a deadline), as
// opposed to a server's error or a broken connection.
bool IsWaitTimeout(const Exception& failure) {
    const auto* error = dynamic_cast<const ETDSError*>(&failure);
    return error != nullptr && dynamic_cast<const ETDSCallTimeSpent*>(&failure) == nullptr &&
           error->ErrorCode() == 0 && error->severity_class == 0 &&
           (error->TDS_error_code == EAGAIN || error->TDS_error_code == EWOULDBLOCK ||
            error->TDS_error_code == ETIMEDOUT);
}

} // namespace

std::unique_ptr<ETDSError> TTDSCommand::TimedOutError(TTDSProtocol* protocol, const Exception& failure,
                                                      bool cancelled, bool closed) {
    const int32_t seconds = CommandTimeout();
    if (!IsWaitTimeout(failure) || seconds <= 0 || (protocol != nullptr && protocol->HasDeadline()))
        return nullptr;
    // A multiplexed packet that stopped part-way past its second wait broke the connection.
    const bool mars = protocol != nullptr && protocol->IsMARS();
    closed = closed || (mars && protocol->Broken());
    // Only a cancel that went out can have gone unacknowledged: a reply cut where it
    // cannot be taken up again (a multiplexed packet cut past its second wait among
    // them) closes the connection before one.
    const bool uncancelled = FClosedUncancelled || (mars && !cancelled);
    const char* text = closed && uncancelled ? SCommandTimedOutCut
                       : closed              ? SCommandTimedOutClosed
                       : cancelled || mars   ? SCommandTimedOut
                                             : SCommandTimedOutLeft;
    auto error = std::make_unique<ETDSError>(0, Format(text, seconds));
    error->TDS_error_code = ETIMEDOUT;
    return error;
}

void ReadToAcknowledgement(TTDSCommandContext& context, std::exception_ptr& answer) {
    // A server error among what is left is the request's own answer, which came before
    // the cancel was judged: it is kept for the caller, and the reading goes on to the
    // acknowledgement (each round reads on in the reply; the rounds are bounded too).
    for (int32_t round = 0;; ++round) {
        try {
            context.ProcessToEnd();
            return;
        } catch (const ETDSError& e) {
            if (e.severity_class == 0 || round >= MaxAnsweredErrorRounds)
                throw;
            if (!answer)
                answer = std::current_exception();
        }
    }
}

std::unique_ptr<ETDSError> TTDSCommand::OwnRequestOutcomeUnknown(TTDSProtocol* protocol) {
    const char* what = nullptr;
    switch (FOwnRequest) {
    case orCommitLevels:
        what = "the commit";
        break;
    case orRollbackLevels:
    case orReturn:
        what = "the rollback";
        break;
    default:
        break;
    }
    // A read changes nothing: the statement's text tells where its reply stopped (a
    // multiplexed packet cut past its second wait closed the connection).
    if (what == nullptr)
        return nullptr;
    const int32_t seconds = CommandTimeout();
    // The closed session ended the batch at the server without telling whether it had
    // ended the levels first: the session is in no known state, and is closed.
    protocol->MarkBroken();
    try {
        if (TQvConnection* connection = GetConnection())
            connection->Disconnect();
        else
            protocol->Disconnect();
    } catch (...) {
    }
    auto error = std::make_unique<ETDSError>(0, Format(SCommandTimedOutUnknown, seconds, what));
    error->TDS_error_code = ETIMEDOUT;
    return error;
}

TReplyCancel CancelReply(TTDSCommandContext& context, TTDSProtocol& protocol,
                         const std::function<void(bool tried)>& close) {
    TReplyCancel cancel;
    bool tried = false;
    try {
        // A wait cut inside a token: what is left of the reply is read from the token's
        // start, as it came whole. A token too long to keep cannot be found again.
        if (!context.ReadStream().RewindToTokenStart())
            throw ETDSProtocolError(SBrokenPacket);
        // The failed wait marked the reply complete; it is not. The attention's
        // acknowledgement has a limit of its own, as every request's reply has.
        protocol.SetResponseComplete(false);
        // Under MARS the context's own mark tells whether its session's reply is open.
        if (protocol.IsMARS())
            context.SetResponseComplete(false);
        tried = true;
        context.SendAttention();
        context.SetResponseComplete(false);
        ReadToAcknowledgement(context, cancel.Answer);
    } catch (...) {
        cancel.Closed = true;
        try {
            close(tried);
        } catch (...) {
        }
    }
    return cancel;
}

bool TTDSCommand::CancelAbandonedReply(TTDSProtocol* protocol, const Exception& failure, bool* closed) {
    // A wait that failed (a time-out) left the server's reply on its way: the context
    // gave it up, the connection still carries it. The server is asked to stop and the
    // rest is read up to its acknowledgement, within the same time-out; a connection
    // where that fails cannot be trusted with another request and is closed.
    // Under MARS the attention goes on the statement's own session, whose reply is read
    // to the acknowledgement as over TCP: the session's close alone would leave the
    // server running the request (its work landing after a rollback sent on another).
    FClosedUncancelled = false;
    FAnsweredError = nullptr;
    if (!IsWaitTimeout(failure) || protocol->Vio() == nullptr || !protocol->SupportsAttention() ||
        (protocol->IsMARS() && protocol->Broken()))
        return false;
    const TReplyCancel cancel = CancelReply(*FContext, *protocol, [&](bool tried) {
        // A cancel that the transport could not deliver in time (a tunnel's script that
        // stopped answering) went as unacknowledged as one the server ignored; only a
        // reply that could not be taken up again closes before any cancel.
        FClosedUncancelled = !tried;
        // A cancel that could not go out leaves the stream where nobody can tell: the
        // connection is given up as broken for every cursor (the next request reads so,
        // not that a reply is still open on it), and its close sends nothing more into it.
        if (tried && !FContext->AttentionSent())
            protocol->MarkBroken();
        if (TQvConnection* connection = GetConnection())
            connection->Disconnect();
        else
            protocol->Disconnect();
    });
    FAnsweredError = cancel.Answer;
    if (cancel.Closed && closed != nullptr)
        *closed = true;
    return true;
}

void TTDSCommand::DrainReply() {
    TTDSCommandContext& context = *FContext;
    // Read to the end rather than dropped unread: an error after the first result
    // (a failing second statement) still reaches the caller.
    TTDSCellValues cells;
    for (;;) {
        cells.resize(context.FieldInfos().size());
        if (context.FetchRow(cells, true))
            continue;
        if (context.ResponseComplete() && !context.ReadStream().HasData())
            break;
        context.NextResult();
    }
}

void TTDSCommand::EndExecute(const Exception* e) {
    SetExecuted(true);
    const bool keep = HasResultSet() && OwnedByRecordSet();
    SetCursorState(keep ? csExecuted : (FPrepared ? csPrepared : csInactive));
    TTDSProtocol* protocol = GetProtocol();
    try {
        if (!keep || e != nullptr) {
            const bool held = protocol != nullptr && FContext->Protocol() != nullptr;
            std::unique_ptr<TLockGuard> guard;
            if (held) {
                guard = std::make_unique<TLockGuard>(protocol->LockObject());
                // After a failure the rest may not be readable: the transport error is
                // the one the caller hears about. A cancel from another thread may come
                // meanwhile: the reply then ends in its acknowledgement, read here.
                if (!keep && e == nullptr)
                    DrainReply();
                else if (!keep)
                    FContext->SkipReply();
            }
            {
                // A cancel from another thread checks and sends under the break lock, and
                // only while the context holds a protocol: one that came after the reply's
                // end was read is acknowledged after it, and that acknowledgement is this
                // execution's to read; once the context has let go, no cancel sends.
                TLockGuard breakGuard(BreakLock());
                if (held) {
                    // The acknowledgement is read whether it is still to come or was
                    // loaded with the reply's end already.
                    if (FContext->AttentionSent() && !protocol->Broken() && protocol->Vio() != nullptr)
                        FContext->ProcessToEnd();
                    if (keep)
                        FContext->ResetState();
                }
                // Nothing of the reply is left: the context lets go of the protocol, which
                // may go before this command does (a connection frees its connector first).
                FContext->SetProtocol(nullptr);
            }
            guard.reset();
            if (!FPrepared)
                ReleaseAdditionalConnection(false);
        }
    } catch (const Exception& failure) {
        SetCursorState(FPrepared ? csPrepared : csInactive);
        TSqlCommand::EndExecute(e != nullptr ? e : &failure);
        throw;
    }
    TSqlCommand::EndExecute(e);
}

void TTDSCommand::RunExecute() {
    TTDSCommandContext& context = *FContext;
    context.ReadStream().Reset();
    TSqlThreadWrapper* thread = ExecThread();
    const auto stopped = [thread] { return thread != nullptr && thread->Terminated(); };
    while (!stopped() && !context.ResponseComplete())
        context.ReadStream().ReadNextPacket();
    if (stopped())
        return;
    context.NextResult();
}

void TTDSCommand::DoExecException(TObject*, Exception& e, bool& fail) {
    if (auto* error = dynamic_cast<ETDSError*>(&e)) {
        if (TQvConnection* connection = GetConnection())
            connection->DoError(*error, fail);
    }
}

void TTDSCommand::BreakExec() {
    TSqlThreadWrapper* thread = ExecThread();
    if (!NonBlocking() || thread == nullptr) {
        TSqlCommand::BreakExec();
        return;
    }
    BreakServerLocked();
    if (!thread->WaitForFinish(StopTimeoutMs))
        throw Exception(QvThreadConsts::STimeoutExpired);
    FreeExecThread();
}

void TTDSCommand::BreakServer() {
    // Called under the break lock (BreakServerLocked), under which the execution lets go
    // of the protocol: it stays while the attention is sent.
    TTDSProtocol* protocol = FContext->Protocol();
    if (protocol != nullptr && protocol->SupportsAttention())
        FContext->SendAttention();
}

int64_t TTDSCommand::GetRowsAffected() {
    return FContext->RowsAffected();
}

void TTDSCommand::SetRowsAffected(int64_t value) {
    FContext->SetRowsAffected(value);
}

int64_t TTDSCommand::MaxBatchTextBytes() {
    // The server's batch size counts packets: each carries its header beside the bytes
    // of the request (at a packet size of 512, 504 of them).
    TTDSProtocol* protocol = GetProtocol();
    return protocol != nullptr ? int64_t(65536) * (protocol->PacketSize() - int64_t(TTDSPacketHeader::Size))
                               : TSqlCommand::MaxBatchTextBytes();
}

void TTDSCommand::ClearResults() {
    FContext->ResetResultState();
}

// ---- prepare and unprepare

void TTDSCommand::Prepare() {
    if (FPrepared)
        return;
    TTDSProtocol* protocol = LockProtocol();
    try {
        TProtocolUnlock unlock{protocol};
        if (protocol->HasDeferredUnprepares())
            protocol->UnprepareDeferred();
        FContext->SetProtocol(protocol);
        BeforePrepare();
        if (TSqlCommand::DescribeParams())
            DescribeParams(true);
        TSqlCommand::Prepare();
        FIsProcCall = CheckProcCall(SQL());
        // A parameter without a type yet (its value comes later) would be declared
        // as sql_variant for good, which changes what the statement gives back and
        // what the server accepts: such a statement gets no handle, and each
        // execution declares the types its values have (nor can the server describe
        // its result while a parameter is undeclared).
        bool untyped = false;
        for (int32_t i = 0; i < Params().Count() && !untyped; ++i)
            untyped = Params().GetItem(i)->GetDataType() == dtUnknown && !RepeatsAName(i);
        // A procedure call gets no handle and no description ahead: each execution's
        // reply describes its result, and a describe before it would cost two requests
        // and leave a handle with the server for every call.
        if (!FIsProcCall) {
            FStatementHandle = GetUnpreparedHandle();
            if (!untyped) {
                InitContext();
                FContext->WritePrepare(GetPrepareProcID(), FStatementHandle);
                if (FContext->FieldInfos().empty() && ParsedSQLType() == qtSelect)
                    DescribeResultSet();
            }
        }
        FContext->SetProtocol(nullptr);
    } catch (...) {
        FContext->SetProtocol(nullptr);
        SetCursorState(csInactive);
        try {
            ReleaseAdditionalConnection(false);
        } catch (...) {
        }
        throw;
    }
    FPrepared = true;
}

void TTDSCommand::Unprepare() {
    TSqlCommand::Unprepare();
    TTDSProtocol* protocol = GetProtocol();
    if (!FPrepared && (protocol == nullptr || !protocol->HasDeferredUnprepares()))
        return;
    struct TRelease {
        TTDSCommand* Command;
        ~TRelease() {
            try {
                Command->ReleaseAdditionalConnection(false);
            } catch (...) {
            }
        }
    } release{this};
    if (protocol == nullptr) {
        FPrepared = false;
        return;
    }
    TLockGuard guard(protocol->LockObject());
    if (!FPrepared) {
        if (protocol->IsReady())
            protocol->UnprepareDeferred();
        return;
    }
    if (protocol->Broken() || protocol->Vio() == nullptr) {
        // A connection closed or out of step (a reply that timed out, a protocol error)
        // has no reply left to read and takes no request: the statement went with the
        // server's session, and what the context kept of its reply is dropped unread.
        FContext->SetProtocol(nullptr);
        FContext->ResetResultState();
        FPrepared = false;
        FStatementHandle = -1;
        return;
    }
    if (FContext->Protocol() != nullptr)
        DrainReply();
    FContext->ResetResultState();
    FPrepared = false;
    if (FIsProcCall || FStatementHandle == -1)
        return;
    // Another command's reply still occupies the connection: the release waits for
    // the protocol's next request.
    if (!protocol->IsReady()) {
        protocol->AddDeferredUnprepare(FStatementHandle);
        FStatementHandle = -1;
        return;
    }
    FContext->SetProtocol(protocol);
    InitContext();
    try {
        FContext->WritePrepare(GetUnprepareProcID(), FStatementHandle);
    } catch (...) {
        FStatementHandle = -1;
        FContext->SetProtocol(nullptr);
        throw;
    }
    FStatementHandle = -1;
    FContext->SetProtocol(nullptr);
}

// ---- abstract operations

void TTDSCommand::DoExecute() {
    RaiseAbstract();
}

int32_t TTDSCommand::GetPrepareProcID() {
    RaiseAbstract();
}

int32_t TTDSCommand::GetUnprepareProcID() {
    RaiseAbstract();
}

void TTDSCommand::InitContext() {
    TTDSConnector* connector = ConnectorOf(GetConnection());
    FContext->SetMultipleConnections(connector != nullptr && connector->GetMultipleConnections());
}

// ---- procedure-call texts

bool TTDSCommand::CheckProcCall(const std::string& text) const {
    return tessaly::CheckProcCall(text, GetParserClass());
}

void TTDSCommand::ParseProcName(std::string& name, const std::string& text, bool& isPlainCall) {
    tessaly::ParseProcName(name, text, isPlainCall, &FContext->ParamRefs(), GetParserClass());
}

// ---- parameters

TParamDesc* TTDSCommand::InsertParam(int32_t index, const std::string& name, TParamDirection direction,
                                     uint16_t dataType, const Variant& value) {
    std::unique_ptr<TParamDesc> param = GetParamDescClass()();
    param->SetName(name);
    param->SetParamType(direction);
    param->SetDataType(dataType);
    param->SetValue(value);
    TParamDesc* result = param.get();
    Params().Insert(index, param.release());
    return result;
}

void TTDSCommand::DeleteParams(int32_t index, int32_t count) {
    for (int32_t i = 0; i < count && index < Params().Count(); ++i)
        Params().Delete(index);
}

bool TTDSCommand::IsOutputBlobParam(TParamDesc* param) {
    const uint16_t type = param->GetDataType();
    const TParamDirection direction = param->GetParamType();
    return (type == dtBlob || type == dtMemo || type == dtWideMemo) &&
           (direction == pdOutput || direction == pdInputOutput || direction == pdResult);
}

void TTDSCommand::ParamSetNull(int32_t idx, int32_t itemIdx, bool value) {
    if (idx < 0 || idx >= Params().Count())
        return;
    TParamDesc* param = Params().GetItem(idx);
    param->SetNull(value);
    param->SetItemNull(itemIdx, value);
}

void TTDSCommand::SetParamValue(int32_t idx, int32_t itemIdx, const Variant& value) {
    if (idx < 0 || idx >= Params().Count())
        return;
    Params().GetItem(idx)->SetItemValue(itemIdx, value);
}

Variant* TTDSCommand::ParamGetValue(int32_t idx, int32_t itemIdx) {
    if (idx < 0 || idx >= Params().Count())
        throw Exception(FormatArgs, SParamIndexOutOfRange, idx);
    TParamDesc* param = Params().GetItem(idx);
    if (param->GetArraySize() > 1 && param->GetValue().IsEmpty())
        return &EmptyVariant();
    if (param->GetItemNull(itemIdx))
        return &EmptyVariant();
    return param->GetItemPtr(itemIdx);
}

TSharedObject* TTDSCommand::ParamGetObject(int32_t idx, int32_t) {
    if (idx < 0 || idx >= Params().Count())
        return nullptr;
    return Params().GetItem(idx)->GetObject();
}

bool TTDSCommand::ParamIsObject(int32_t idx, int32_t) {
    if (idx < 0 || idx >= Params().Count())
        return false;
    return Params().GetItem(idx)->IsObjectDataType();
}

} // namespace tessaly
