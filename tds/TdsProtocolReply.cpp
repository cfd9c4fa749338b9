// The command context's side of a reply: the packet exchange around a request, the
// token loop with its DONE bookkeeping and server messages, the row reader, the value
// conversions shared by every TDS version, and the output values of the base context.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "mssql/MSConsts.h"
#include "runtime/QvBcdFunctions.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlUnicode.h"
#include "runtime/RtlVarBcd.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"
#include "tds/TdsProtocol.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

constexpr uint8_t TokenColMetaData = 0x81;
constexpr uint8_t TokenDone = 0xFD;
constexpr uint8_t TokenDoneProc = 0xFE;
constexpr uint16_t DoneMore = 0x01;
constexpr uint16_t DoneError = 0x02;
constexpr uint16_t DoneCount = 0x10;
constexpr uint16_t DoneAttn = 0x20;
constexpr uint16_t DoneServerError = 0x100;
constexpr int32_t MinErrorClass = 11;
// The class the error of a DONE that failed without a message of its own is given: a
// statement's error, which the connection outlives.
constexpr uint8_t SilentErrorClass = 16;

[[noreturn]] void RaiseTokenFault(const std::string& message) {
    throw ETDSProtocolError(message);
}

int32_t ReadLE32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

} // namespace

std::string ReadTokenText(TByteCursor& token, TLengthPrefix prefix, const char* field) {
    const size_t count = size_t(token.ReadLength(prefix, field));
    return Utf16ToUtf8(DecodeUtf16LE(token.ReadSpan(count * 2, field).data(), count * 2));
}

std::u16string DecodeUtf16LE(const uint8_t* bytes, size_t count) {
    std::u16string text(count / 2, u'\0');
    for (size_t i = 0; i < count / 2; ++i)
        text[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return text;
}

// ---- packet exchange

void TTDSCommandContext::RefuseWhenCallSpent(uint8_t packetType) const {
    const bool request = packetType == TdsPacketTypes::SqlBatch || packetType == TdsPacketTypes::Rpc ||
                         packetType == TdsPacketTypes::TransactionManager;
    const int32_t seconds = FDeadlineSeconds.load(std::memory_order_relaxed);
    // A request sent with nothing left would time out at once and have its cancel wait a
    // whole time-out of its own, past the call's one deadline: it is not sent. The
    // cleanup of a failed call (its rollback) runs with no call budget, on its own bound.
    if (!request || seconds <= 0 || FProtocol == nullptr || FProtocol->CallBudget() != 0)
        return;
    ETDSCallTimeSpent spent(0, Format(SCommandTimedOut, seconds));
    spent.TDS_error_code = ETIMEDOUT;
    spent.Raise();
}

void TTDSCommandContext::SendThrough(uint8_t packetType, uint8_t status, int32_t sessionID) {
    RefuseWhenCallSpent(packetType);
    // An attention is no request of its own: the reply being read (perhaps on another
    // thread) stays the one of the request sent before it, and its completion stays the
    // reader's to tell (SendAttention marked it as not complete before the send).
    const bool attention = packetType == TdsPacketTypes::Attention;
    if (!attention) {
        FPacketType = packetType;
        FErrorInReply = false;
        FRequestAnswered = false;
    }
    // A request's reply is read as the bytes that follow it: bytes already waiting came
    // unasked (a second reply, an acknowledgement of no cancel) and would be taken for
    // this request's reply.
    const bool request = packetType == TdsPacketTypes::SqlBatch || packetType == TdsPacketTypes::Rpc ||
                         packetType == TdsPacketTypes::TransactionManager;
    if (request && !FProtocol->Broken() && FProtocol->UnaskedDataWaiting(sessionID)) {
        FProtocol->MarkBroken();
        throw ETDSProtocolError(SUnaskedReply);
    }
    // Each request has the whole limit to itself; the attention and its acknowledgement
    // what the reply they stop left of a second one (below). The request's writes are waits for the server
    // as much as its reply: they end by the limit, and what they took is the reply's no
    // more.
    const int32_t seconds = FDeadlineSeconds.load(std::memory_order_relaxed);
    SetDeadline(seconds);
    const uint64_t start = GetMonotonicTickCount64();
    int64_t budget = int64_t(seconds) * 1000;
    if (!attention) {
        FOverrunMs.store(0, std::memory_order_release);
        FSecondWaitEndMs.store(0, std::memory_order_release);
    } else if (seconds > 0) {
        // The cancel and its acknowledgement have the one second wait that follows the
        // request's limit: what a multiplexed packet cut there took for its rest is theirs
        // no more, and a packet of theirs cut in turn gets no wait on top.
        budget = std::max<int64_t>(budget - FOverrunMs.load(std::memory_order_acquire), 1);
        FSecondWaitEndMs.store(start + uint64_t(budget), std::memory_order_release);
        FWaitLeftMs.store(budget, std::memory_order_release);
    }
    // A request of a call that began earlier (it waited for another thread's call, or sent
    // requests before this one) has only what is left of the call's time-out: never none,
    // which means no limit, so a spent call times out at once and is cancelled.
    if (const int64_t left = FProtocol->CallBudget(); seconds > 0 && !attention && left >= 0) {
        budget = std::min(budget, std::max<int64_t>(left, 1));
        FWaitLeftMs.store(budget, std::memory_order_release);
    }
    try {
        FProtocol->WritePacket(packetType, status, *FWriteStream, sessionID, seconds);
        if (seconds > 0) {
            const int64_t spent = int64_t(GetMonotonicTickCount64() - start);
            FWaitLeftMs.store(std::max<int64_t>(budget - spent, 0), std::memory_order_release);
            FProtocol->SpendCallBudget(spent);
        }
    } catch (const SocketException& e) {
        if (FProtocol->OnSocketError())
            FProtocol->OnSocketError()(e.ErrorCode(), e.Message(), FComponent);
    }
    if (!attention)
        SetResponseComplete(FProtocol->ResponseComplete());
}

void TTDSCommandContext::SendPacket(uint8_t packetType, uint8_t status) {
    SendThrough(packetType, status, -1);
}

void TTDSCommandContext::SendAttention() {
    // Nothing to stop once the reply has ended: the write buffer may then already hold
    // the next request.
    // Under MARS the protocol is always ready for another session's request: the
    // context's own reply is the one to stop.
    if (FAttentionSent || FProtocol == nullptr ||
        (FProtocol->IsMARS() ? ResponseComplete() : FProtocol->IsReady()))
        return;
    FWriteStream->Clear();
    FWriteStream->Reserve(TTDSPacketHeader::Size);
    // Marked before it leaves: the reader on another thread may see the server's answer
    // before this thread returns from the send, and must then look for the
    // acknowledgement. The reply is not complete until that has been read, also when its
    // last packet came meanwhile; a mark set after the send could overwrite the reader's
    // mark of the acknowledgement read already.
    FAttentionSent = true;
    const bool complete = ResponseComplete();
    SetResponseComplete(false);
    try {
        SendPacket(TdsPacketTypes::Attention, GetAttentionStatus());
    } catch (...) {
        // An attention that never left is never acknowledged: the reply's mark goes back,
        // or the command's end would read for it from a connection the failure closes
        // and blame the server for closing it.
        FAttentionSent = false;
        SetResponseComplete(complete);
        throw;
    }
}

void TTDSCommandContext::NextResult() {
    FRowsSeen = false;
    FEndOfResult = false;
    FMoreResults = false;
    FResultEnded = false;
    ProcessTokens();
}

void TTDSCommandContext::ReadReply() {
    if (FNonBlocking && !FRecordSetCommand)
        return;
    FReadStream->Reset();
    FReturnValuesSeen = 0;
    FAwaitingFirstToken = true;
    FReadStream->ReadToEnd();
    NextResult();
}

void TTDSCommandContext::BeginReadReply() {
    FPendingResults = false;
    if (FNonBlocking && !FRecordSetCommand)
        return;
    FReadStream->Reset();
    FRowToken = false;
    FRowsAffected = 0;
    FRowsCounted = false;
    FCallCounted = false;
    FReturnValuesSeen = 0;
    FColumnsSinceDone = false;
    FAwaitingFirstToken = true;
    FReadStream->ReadNextPacket();
    ResumeResult();
}

void TTDSCommandContext::ResumeResult() {
    if (!ResponseComplete() && !FMultipleConnections && FProtocol != nullptr && !FProtocol->IsMARS())
        FProtocol->Reader().StartReading(FReadStream.get());
    // Statements without columns are passed over; a result with columns is the one the
    // caller reads, rows or none: going on would describe the caller's rows with a later
    // result's columns.
    do
        NextResult();
    while (!FRowToken && !FResultEnded && (!ResponseComplete() || FReadStream->HasData()));
}

void TTDSCommandContext::ProcessToEnd() {
    // To the end of the reply, and of the cancel's acknowledgement when one is due.
    while (!ResponseComplete() || FReadStream->HasData() || FAttentionSent) {
        FResultEnded = false;
        ProcessTokens();
    }
}

void TTDSCommandContext::SkipReply() {
    if (!ResponseComplete())
        FReadStream->SkipToEnd();
}

void TTDSCommandContext::UnprepareDeferredIfReady() {
    if (FProtocol->IsReady())
        FProtocol->UnprepareDeferred();
}

// ---- token loop

void TTDSCommandContext::ProcessTokens() {
    try {
        ReadTokens();
    } catch (const ETDSProtocolError&) {
        BreakConnection();
        throw;
    }
    if (FLevelChecks && !FServerErrors.empty()) {
        KeepOneLevelCheckError();
        KeepFirstFailingCall();
    }
    if (!FServerErrors.empty() && FProtocol != nullptr && FProtocol->OnServerError())
        FProtocol->OnServerError()(FServerErrors, FComponent);
}

bool TTDSCommandContext::IsLevelCheckError(const TTDSServerErrorContext& message) {
    return message.Number == LevelCheckErrorNumber && message.MsgText == MSConsts::SBatchTransactionEnded;
}

void TTDSCommandContext::KeepOneLevelCheckError() {
    // Every set after the end raises the check's error; an error of the set just before
    // them (one that ended the transaction by itself, under XACT_ABORT) is the cause.
    // An error of an earlier set is not: a set between ran without one and ended the
    // transaction itself (its COMMIT made the call's work lasting), and the caller is
    // told so beside that error.
    int32_t firstCheck = INT32_MAX;
    for (const TTDSServerErrorContext& m : FServerErrors)
        if (IsLevelCheckError(m))
            firstCheck = std::min(firstCheck, m.Call);
    const bool other =
        std::any_of(FServerErrors.begin(), FServerErrors.end(), [&](const TTDSServerErrorContext& m) {
            return !IsLevelCheckError(m) && (firstCheck == INT32_MAX || m.Call + 1 >= firstCheck);
        });
    bool kept = false;
    FServerErrors.erase(std::remove_if(FServerErrors.begin(), FServerErrors.end(),
                                       [&](const TTDSServerErrorContext& m) {
                                           if (!IsLevelCheckError(m))
                                               return false;
                                           return other || std::exchange(kept, true);
                                       }),
                        FServerErrors.end());
}

void TTDSCommandContext::KeepFirstFailingCall() {
    // Every call of the request runs, those after a failing one too, and each may fail the
    // same way: the call fails with the first set's error, as a loop of executes stops at
    // it, not with one copy for each set of the request.
    int32_t first = INT32_MAX;
    for (const TTDSServerErrorContext& m : FServerErrors)
        if (!IsLevelCheckError(m))
            first = std::min(first, m.Call);
    FServerErrors.erase(std::remove_if(FServerErrors.begin(), FServerErrors.end(),
                                       [&](const TTDSServerErrorContext& m) {
                                           return !IsLevelCheckError(m) && m.Call > first;
                                       }),
                        FServerErrors.end());
}

void TTDSCommandContext::BreakConnection() {
    // The rest of the reply cannot be found from here: the connection is out of step.
    if (FProtocol != nullptr)
        FProtocol->MarkBroken();
    SetResponseComplete(true);
}

void TTDSCommandContext::ReadTokens() {
    ClearServerErrors();
    bool stop = false;
    while (!stop && (!ResponseComplete() || FReadStream->HasData())) {
        // Where a cancel reads on when a time-out cuts what follows (a row read by the
        // caller later included).
        FReadStream->MarkTokenStart();
        // The next result's columns wait for NextResult: reading them here would change
        // the columns of the result the caller is still reading.
        if (FResultEnded && !FAttentionSent && FReadStream->PeekByte() == TokenColMetaData)
            break;
        FToken = FReadStream->ReadByte();
        FAwaitingFirstToken = false;
        ProcessToken(stop);
    }
    if (FAttentionSent) {
        // The acknowledgement comes in a message of its own after the one cut short. It
        // may be in the stream already: a cancel from another thread that marked the
        // reply open just after its last packet was loaded had the acknowledgement loaded
        // with it, and nothing more is coming.
        if (!FReadStream->HasData())
            SetResponseComplete(false);
        FReadStream->MarkTokenStart();
        FToken = FReadStream->ReadByte();
        ProcessToken(stop);
        return;
    }
    // A reply that ended before its first token said nothing, not that all went well.
    if (FAwaitingFirstToken && ResponseComplete() && !FReadStream->HasData()) {
        FAwaitingFirstToken = false;
        throw ETDSProtocolError(SEmptyReply);
    }
}

void TTDSCommandContext::ResetResultState() {
    FAttentionSent = false;
    FRowsSinceDone = false;
    FRowToken = false;
    FResultSetSeen = false;
    FResultEnded = false;
    FColumnsSinceDone = false;
    FFieldInfos.clear();
    FTableNames.clear();
    FCellValues.clear();
    FRowsAffected = 0;
    FRowsCounted = false;
    FCallCounted = false;
    if (!FReadStream->HasData())
        FReadStream->Clear();
}

void TTDSCommandContext::ResetState() {
    ResetResultState();
    FMoreResults = false;
    FPendingResults = false;
    FEndOfResult = false;
    FRowsSeen = false;
}

TByteCursor TTDSCommandContext::ReadTokenBody(uint16_t length) {
    FTokenBuffer.resize(length);
    if (length > 0)
        FReadStream->ReadBuf(FTokenBuffer.data(), length);
    return TByteCursor(FTokenBuffer, &RaiseTokenFault);
}

void TTDSCommandContext::ProcessDoneStatus(uint16_t status, uint16_t curCmd, int64_t rowCount) {
    // An acknowledgement of an attention never sent answers nothing of this side's: the
    // replies on the connection are out of step with its requests.
    if ((status & DoneAttn) != 0 && !FAttentionSent)
        throw ETDSProtocolError(SUnaskedAttentionAck);
    FDoneStatus = status;
    // A statement the server says failed has failed, whether or not it said why: a DONE
    // with its error bit and no error message anywhere in the reply before it (a broken
    // or hostile server) is raised as the statement's error, the way an ERROR token
    // before it would be, so that every road of the reply (a fetch, the next result, a
    // call, a set of executemany) fails and a transaction is rolled back. A DONE that
    // acknowledges an attention answers the cancel, not a failure.
    if ((status & (DoneError | DoneServerError)) != 0 && (status & DoneAttn) == 0 && !FAttentionSent &&
        !FErrorInReply) {
        TTDSServerErrorContext message;
        message.Class = SilentErrorClass;
        message.MsgText = SDoneErrorWithoutMessage;
        message.Call = FCallsEnded;
        FServerErrors.push_back(std::move(message));
        FErrorInReply = true;
    }
    const bool counted = (status & DoneCount) != 0;
    // A query's count is taken when rows of that query arrived since the last DONE, or
    // when the statement described no result at all: a SELECT INTO or a SELECT that
    // assigns variables ends in a counted SELECT DONE alone, and its count is the rows
    // it handled.
    if (counted && (!IsSelectDone(status, curCmd) || (FRowsSeen && FRowsSinceDone) || !FColumnsSinceDone)) {
        // Summed as unsigned: the counts are, and a sum past 2^63 - 1 is no overflow; one
        // past 2^64 - 1 stays there rather than wrap to a small count.
        if (FSumRowCounts) {
            FCallRows = rowCount;
            FCallCounted = true;
        } else {
            FRowsAffected = rowCount;
            FRowsCounted = true;
        }
    }
    // A call ends at its DONEPROC; a DONE of its own ends a reply that answered the
    // request as a whole.
    if (FSumRowCounts && (FToken == TokenDoneProc || FToken == TokenDone)) {
        if (FCallCounted) {
            const uint64_t sum = uint64_t(FRowsAffected) + uint64_t(FCallRows);
            FRowsAffected = int64_t(sum < uint64_t(FCallRows) ? UINT64_MAX : sum);
            FRowsCounted = true;
        }
        FCallCounted = false;
    }
    FRowsSinceDone = false;
    FResultEnded = FResultEnded || FColumnsSinceDone;
    FColumnsSinceDone = false;
    FMoreResults = (status & DoneMore) != 0;
    if (!FMoreResults && (status & (DoneAttn | DoneError | DoneServerError)) == 0 && !FErrorInReply &&
        (FToken == TokenDone || FToken == TokenDoneProc))
        FRequestAnswered = true;
    // Nothing follows a DONE that announced more: every loop waiting for those
    // results would wait for ever.
    if (FMoreResults && !FAttentionSent && (status & DoneAttn) == 0 && ResponseComplete() &&
        !FReadStream->HasData()) {
        FMoreResults = false;
        throw ETDSProtocolError(SMoreResultsAtReplyEnd);
    }
    if ((FToken == TokenDone || FToken == TokenDoneProc) && FMoreResults)
        FEndOfResult = FRowsSeen;
    if (FProtocol != nullptr)
        FPendingResults = !FProtocol->IsMARS() && FToken != TokenDoneProc && FMoreResults;
    if ((status & DoneAttn) != 0)
        FAttentionSent = false;
    if (FToken == TokenDoneProc)
        ++FCallsEnded;
}

void TTDSCommandContext::ReadMessage(TByteCursor& token) {
    TTDSServerErrorContext message;
    message.Number = token.ReadInt32LE("message number");
    message.State = token.ReadUInt8("message state");
    message.Class = token.ReadUInt8("message class");
    message.MsgText = ReadTokenText(token, lpUInt16LE, "message text");
    message.ServerName = ReadTokenText(token, lpUInt8, "server name");
    message.ProcName = ReadTokenText(token, lpUInt8, "procedure name");
    // During login the line number stays 2 bytes whatever version was asked for.
    const bool wide = FProtocol != nullptr && FProtocol->TdsVersion() >= TdsVersions::Tds72 &&
                      FPacketType != TdsPacketTypes::Login7 && FPacketType != TdsPacketTypes::Sspi;
    message.LineNumber = wide ? token.ReadInt32LE("line number") : token.ReadUInt16LE("line number");
    if (message.Class < MinErrorClass) {
        if (FProtocol != nullptr && FProtocol->OnServerInfo())
            FProtocol->OnServerInfo()(message, FComponent);
    } else {
        message.Call = FCallsEnded;
        FServerErrors.push_back(std::move(message));
        FErrorInReply = true;
    }
}

// The operations only a versioned context can carry out.
void TTDSCommandContext::ProcessToken(bool& stop) {
    (void)stop;
    throw EAbstractError("Abstract Error");
}
void TTDSCommandContext::ReadCellValue(const TTDSFieldInfo& info, TTDSCellValue& cell, bool skip) {
    (void)info;
    (void)cell;
    (void)skip;
    throw EAbstractError("Abstract Error");
}
Encoding* TTDSCommandContext::GetEncoding(const TTDSCollation& collation) {
    (void)collation;
    throw EAbstractError("Abstract Error");
}
Encoding* TTDSCommandContext::GetClientEncoding() {
    throw EAbstractError("Abstract Error");
}
Variant TTDSCommandContext::BytesToStringVariant(const TTDSFieldInfo& info, const uint8_t* buf, int32_t len) {
    (void)info;
    (void)buf;
    (void)len;
    throw EAbstractError("Abstract Error");
}

// ---- rows

void TTDSCommandContext::ReadRow(TTDSCellValues& cells, bool skip) {
    const size_t count = FFieldInfos.size();
    if (cells.size() != count)
        throw ETDSProtocolError(FormatArgs, SRowCellCount, int32_t(count), int32_t(cells.size()));
    const bool nbc = FToken == 0xD2;
    if (nbc) {
        // Kept from row to row: the bitmap of a wide result is read without allocating.
        FNullBitmap.resize((count + 7) / 8);
        if (!FNullBitmap.empty())
            FReadStream->ReadBuf(FNullBitmap.data(), int32_t(FNullBitmap.size()));
    }
    const uint8_t* bitmap = FNullBitmap.data();
    for (size_t i = 0; i < count; ++i) {
        if (nbc && (bitmap[i / 8] & (1u << (i % 8))) != 0) {
            cells[i].IsNull = true;
            cells[i].IsPLP = false;
            continue;
        }
        cells[i].IsNull = false;
        ReadCellValue(FFieldInfos[i], cells[i], skip);
    }
}

bool TTDSCommandContext::FetchRow(TTDSCellValues& values, bool skip) {
    TLockGuard guard(FLock);
    if (!FRowToken || FEndOfResult)
        return false;
    try {
        ReadRow(values, skip);
    } catch (const ETDSProtocolError&) {
        BreakConnection();
        throw;
    }
    ProcessTokens();
    // A reply never ends at a row: the row mark would stay, and every later fetch would
    // find a row again (for ever, when the rows have no columns to read).
    if (FRowToken && !FEndOfResult && ResponseComplete() && !FReadStream->HasData()) {
        // A failure the background reader saved (a read its time-out or the command's
        // limit ended also marks the reply complete) explains the end best: raised as
        // the socket's error, so the caller cancels and words it as a time-out.
        if (FProtocol != nullptr) {
            try {
                FProtocol->Reader().CheckThreadError();
            } catch (const SocketException& e) {
                if (!FProtocol->OnSocketError())
                    throw;
                FProtocol->OnSocketError()(e.ErrorCode(), e.Message(), FComponent);
            }
        }
        BreakConnection();
        throw ETDSProtocolError(SUnexpectedEndOfMessage);
    }
    return true;
}

// ---- conversions

int64_t TTDSCommandContext::MoneyToCurrency(const uint8_t* buf, int32_t size) {
    if (size == 4)
        return ReadLE32(buf);
    if (size == 8)
        return int64_t(uint64_t(uint32_t(ReadLE32(buf))) << 32 | uint32_t(ReadLE32(buf + 4)));
    throw ETDSProtocolError(FormatArgs, SWrongCurrencySize, size);
}

double TTDSCommandContext::MoneyToDouble(const uint8_t* buf, int32_t size) {
    return double(MoneyToCurrency(buf, size)) / 10000.0;
}

DB_NUMERIC TTDSCommandContext::MoneyToNumeric(const uint8_t* buf, int32_t size) {
    const int64_t units = MoneyToCurrency(buf, size);
    DB_NUMERIC result;
    result.precision = size == 4 ? 10 : 19;
    result.scale = 4;
    result.sign = units < 0 ? 0 : 1;
    // The magnitude of the most negative count does not fit a signed 64-bit value.
    const uint64_t magnitude = units < 0 ? ~uint64_t(units) + 1 : uint64_t(units);
    for (int i = 0; i < 8; ++i)
        result.val[i] = uint8_t(magnitude >> (8 * i));
    return result;
}

DB_NUMERIC TTDSCommandContext::BytesToNumeric(int32_t precision, int32_t scale, const uint8_t* buf,
                                              int32_t len) {
    DB_NUMERIC result;
    result.sign = 0;
    // The wire's sign byte and magnitude; a longer value would pass the record.
    const int32_t count = len < 0 ? 0 : (len > 17 ? 17 : len);
    std::memcpy(&result.sign, buf, size_t(count));
    result.precision = uint8_t(precision);
    result.scale = uint8_t(scale);
    return result;
}

double TTDSCommandContext::NumericToDouble(int32_t precision, int32_t scale, const uint8_t* buf,
                                           int32_t len) {
    return DBNumericToDouble(BytesToNumeric(precision, scale, buf, len));
}

TBcd TTDSCommandContext::NumericToBcd(int32_t precision, int32_t scale, const uint8_t* buf, int32_t len) {
    // A magnitude within 64 bits (every DECIMAL of up to 18 digits, and the small values
    // of wider ones) is a fetch's hot path: its digits come straight from the integer,
    // laid out as the general route below lays them out.
    if (len >= 1 && len <= 17 && precision >= 1 && precision <= TBcd::MaxDigits && scale >= 0 &&
        scale <= precision) {
        bool fits = true;
        for (int32_t i = 9; i < len; ++i)
            fits = fits && buf[i] == 0;
        uint64_t magnitude = 0;
        for (int32_t i = std::min<int32_t>(len - 1, 8); i >= 1; --i)
            magnitude = magnitude << 8 | buf[i];
        uint8_t digits[20];
        int32_t count = 0;
        for (; magnitude != 0; magnitude /= 10)
            digits[count++] = uint8_t(magnitude % 10);
        if (fits && count <= precision) {
            TBcd bcd{};
            bcd.Precision = uint8_t(precision);
            // Zero is never negative.
            bcd.SignSpecialPlaces = uint8_t(scale | (count > 0 && buf[0] != 1 ? TBcd::SignBit : 0));
            for (int32_t i = 0; i < count; ++i)
                bcd.SetDigit(precision - 1 - i, digits[i]);
            return bcd;
        }
    }
    const TBcd bcd = DBNumericToBcd(BytesToNumeric(precision, scale, buf, len));
    TBcd result;
    if (NormalizeBcd(bcd, result, precision, scale))
        return result;
    return bcd;
}

int64_t TTDSCommandContext::NumericToCurrency(int32_t precision, int32_t scale, const uint8_t* buf,
                                              int32_t len) {
    return int64_t(NumericToDouble(precision, scale, buf, len) * 10000.0);
}

namespace {

void CheckLegacyDateTime(uint8_t tdsType, int32_t len) {
    if (tdsType != TdsTypes::DATETIM4TYPE && tdsType != TdsTypes::DATETIMETYPE &&
        tdsType != TdsTypes::DATETIMNTYPE)
        throw ETDSProtocolError(FormatArgs, SDateTimeType, int32_t(tdsType));
    if (len != 4 && len != 8)
        throw ETDSProtocolError(FormatArgs, SWrongDateTimeSize, len);
}

// DATETIME ticks of 1/300 second to milliseconds, rounded to the nearest.
int64_t TicksToMSec(int32_t ticks) {
    return (int64_t(ticks) * 20 + 3) / 6;
}

} // namespace

TDateTime TTDSCommandContext::BytesToDateTime(uint8_t tdsType, int32_t scale, const uint8_t* buf,
                                              int32_t len) {
    (void)scale;
    CheckLegacyDateTime(tdsType, len);
    if (len == 4) {
        const uint16_t days = uint16_t(buf[0] | buf[1] << 8);
        const uint16_t minutes = uint16_t(buf[2] | buf[3] << 8);
        return double(days) + 2 + double(minutes) / 1440.0;
    }
    const double date = double(ReadLE32(buf)) + 2;
    const double fraction = double(TicksToMSec(ReadLE32(buf + 4))) / 86400000.0;
    return date < 0 ? date - fraction : date + fraction;
}

void TTDSCommandContext::BytesToSQLTimeStamp(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len,
                                             TSQLTimeStamp& timeStamp) {
    (void)scale;
    CheckLegacyDateTime(tdsType, len);
    int64_t days;
    if (len == 4) {
        days = uint16_t(buf[0] | buf[1] << 8);
        const uint16_t minutes = uint16_t(buf[2] | buf[3] << 8);
        timeStamp.Hour = uint16_t(minutes / 60);
        timeStamp.Minute = uint16_t(minutes % 60);
        timeStamp.Second = 0;
        timeStamp.Fractions = 0;
    } else {
        days = ReadLE32(buf);
        const int64_t ms = TicksToMSec(ReadLE32(buf + 4));
        timeStamp.Hour = uint16_t(ms / 3600000);
        timeStamp.Minute = uint16_t(ms % 3600000 / 60000);
        timeStamp.Second = uint16_t(ms % 60000 / 1000);
        timeStamp.Fractions = uint32_t(ms % 1000 * 1000);
    }
    int year, month, day;
    DecodeDate(double(days + 2), year, month, day);
    timeStamp.Year = uint16_t(year);
    timeStamp.Month = uint16_t(month);
    timeStamp.Day = uint16_t(day);
}

Variant TTDSCommandContext::ReadColumnValue(TTDSCellValue& cell) {
    (void)cell;
    return Variant();
}

void TTDSCommandContext::WriteBlobValue(const TBytes& bytes, TBlob* blob, const TTDSCollation& collation,
                                        TStoreBlobType kind) {
    if (!FTranslateChars) {
        blob->Write(0, uint32_t(bytes.size()), bytes.data());
        return;
    }
    Encoding* target = blob->IsUnicode() ? Encoding::Unicode() : GetClientEncoding();
    Encoding* source = kind == sbWide   ? Encoding::Unicode()
                       : kind == sbAnsi ? GetEncoding(collation)
                                        : target;
    if (source == target) {
        blob->Write(0, uint32_t(bytes.size()), bytes.data());
        return;
    }
    // Written also when empty: the write marks the blob as holding a value, and an
    // empty value is not NULL.
    const TBytes converted = Encoding::Convert(source, target, bytes);
    blob->Write(0, uint32_t(converted.size()), converted.data());
}

int32_t TTDSCommandContext::ClipLength(int32_t& len, int32_t maxLen, bool trim, bool fixed) {
    (void)trim;
    (void)fixed;
    if (len > maxLen)
        len = maxLen;
    return len;
}

void* TTDSCommandContext::StoreAnsiValue(const TTDSFieldInfo& info, const uint8_t* buf, int32_t& len,
                                         int32_t maxLen, bool trim, bool fixed, TStringHeap& heap) {
    if (buf == nullptr || len < 1) {
        len = 0;
        void* empty = heap.NewBuf(1);
        *static_cast<char*>(empty) = 0;
        return empty;
    }
    std::string text;
    bool utf8 = false;
    if (info.TypeDetails == nullptr || !info.TypeDetails->IsAnsi) {
        text = Utf16ToUtf8(DecodeUtf16LE(buf, size_t(len)));
        utf8 = true;
    } else {
        Encoding* source = FTranslateChars ? GetEncoding(info.Collation) : nullptr;
        Encoding* target = FTranslateChars ? GetClientEncoding() : nullptr;
        if (source != target) {
            const TBytes converted = Encoding::Convert(source, target, TBytes(buf, buf + len));
            text.assign(converted.begin(), converted.end());
            utf8 = target == Encoding::UTF8();
        } else {
            text.assign(reinterpret_cast<const char*>(buf), size_t(len));
        }
    }
    len = int32_t(text.size());
    ClipLength(len, maxLen, trim, fixed);
    // A cut inside a UTF-8 sequence steps back to its lead byte: a clipped value still
    // holds only whole characters.
    if (utf8 && len < int32_t(text.size()))
        while (len > 0 && (uint8_t(text[size_t(len)]) & 0xC0) == 0x80)
            --len;
    if (trim)
        while (len > 0 && (text[size_t(len) - 1] == ' ' || text[size_t(len) - 1] == '\0'))
            --len;
    return heap.AllocStr(text.data(), len);
}

void* TTDSCommandContext::StoreWideValue(const TTDSFieldInfo& info, const uint8_t* buf, int32_t& len,
                                         int32_t maxLen, bool trim, bool fixed, TStringHeap& heap) {
    if (buf == nullptr || len < 1) {
        len = 0;
        void* empty = heap.NewBuf(2);
        *static_cast<char16_t*>(empty) = 0;
        return empty;
    }
    std::u16string wide;
    if (info.TypeDetails == nullptr || !info.TypeDetails->IsAnsi) {
        ClipLength(len, maxLen, trim, fixed);
        wide = DecodeUtf16LE(buf, size_t(len));
    } else {
        Encoding* source = FTranslateChars ? GetEncoding(info.Collation) : nullptr;
        if (source != nullptr && source != GetClientEncoding())
            wide = source->GetWideString(TBytes(buf, buf + len));
        else
            wide = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(buf), size_t(len)));
        int32_t bytes = int32_t(wide.size() * 2);
        ClipLength(bytes, maxLen, trim, fixed);
        wide.resize(size_t(bytes / 2));
    }
    len = int32_t(wide.size());
    if (trim)
        while (len > 0 && (wide[size_t(len) - 1] == u' ' || wide[size_t(len) - 1] == u'\0'))
            --len;
    return heap.AllocWideStr(wide.data(), len);
}

// ---- output values

void TTDSCommandContext::StoreParamValue(const TTDSOnParamSetNull& onSetNull,
                                         const TTDSOnParamSetValue& onSetValue,
                                         const TTDSOnParamGetObject& onGetObject,
                                         const TTDSParamRef& paramRef, const TTDSFieldInfo& info,
                                         const TTDSCellValue& cell) {
    (void)onGetObject;
    if (onSetNull)
        onSetNull(paramRef.Idx, paramRef.ItemIdx, cell.IsNull);
    if (cell.IsNull || !onSetValue)
        return;
    const int32_t n = int32_t(cell.Data.size());
    const uint8_t* p = cell.Data.data();
    auto deliver = [&](const Variant& value) { onSetValue(paramRef.Idx, paramRef.ItemIdx, value); };
    // Every fixed width below is checked against what arrived: a short value is a
    // broken reply, never a read past the cell.
    auto need = [&](int32_t width) {
        if (n < width)
            throw ETDSProtocolError(FormatArgs, SBrokenPacketLength, width, n);
    };
    const uint8_t type = info.TdsType;
    if (type < TdsTypes::TEXTTYPE)
        throw ETDSProtocolError(FormatArgs, SUnknownFieldType, int32_t(type));
    switch (type) {
    case TdsTypes::TEXTTYPE:
        ReadParamBlob(paramRef, info, cell);
        return;
    case TdsTypes::VARBINARYTYPE:
    case TdsTypes::BINARYTYPE:
        if (n > 0)
            deliver(Variant::FromBytes(cell.Data));
        return;
    case TdsTypes::INTNTYPE:
        switch (n) {
        case 1:
            deliver(Variant(p[0]));
            return;
        case 2:
            deliver(Variant(int16_t(p[0] | p[1] << 8)));
            return;
        case 4:
            deliver(Variant(ReadLE32(p)));
            return;
        case 8:
            deliver(Variant(int64_t(uint64_t(uint32_t(ReadLE32(p + 4))) << 32 | uint32_t(ReadLE32(p)))));
            return;
        default:
            throw ETDSProtocolError(FormatArgs, SUnknownIntNSize, n);
        }
    case TdsTypes::VARCHARTYPE:
    case TdsTypes::CHARTYPE:
        if (OnParamIsObject && OnParamIsObject(paramRef.Idx, paramRef.ItemIdx))
            ReadParamBlob(paramRef, info, cell);
        else
            deliver(BytesToStringVariant(info, p, n));
        return;
    case TdsTypes::INT1TYPE:
        need(1);
        deliver(Variant(p[0]));
        return;
    case TdsTypes::BITTYPE:
        need(1);
        deliver(Variant(p[0] != 0));
        return;
    case TdsTypes::INT2TYPE:
        need(2);
        deliver(Variant(int16_t(p[0] | p[1] << 8)));
        return;
    case TdsTypes::INT4TYPE:
        need(4);
        deliver(Variant(ReadLE32(p)));
        return;
    case TdsTypes::DATETIM4TYPE:
    case TdsTypes::DATETIMETYPE:
    case TdsTypes::DATETIMNTYPE:
        deliver(Variant::FromDate(BytesToDateTime(type, info.Scale, p, n)));
        return;
    case TdsTypes::FLT4TYPE: {
        need(4);
        float f;
        std::memcpy(&f, p, 4);
        deliver(Variant(f));
        return;
    }
    case TdsTypes::FLT8TYPE: {
        need(8);
        double d;
        std::memcpy(&d, p, 8);
        deliver(Variant(d));
        return;
    }
    case TdsTypes::MONEYTYPE:
    case TdsTypes::MONEYNTYPE:
    case TdsTypes::MONEY4TYPE:
        deliver(Variant(MoneyToDouble(p, n)));
        return;
    case TdsTypes::DECIMALNTYPE:
    case TdsTypes::NUMERICNTYPE:
        if (paramRef.UserType == 8)
            deliver(Variant(NumericToDouble(info.Precision, info.Scale, p, n)));
        else
            deliver(VarFMTBcdCreate(NumericToBcd(info.Precision, info.Scale, p, n)));
        return;
    case TdsTypes::FLTNTYPE:
        if (n == 4) {
            float f;
            std::memcpy(&f, p, 4);
            deliver(Variant(f));
        } else if (n == 8) {
            double d;
            std::memcpy(&d, p, 8);
            deliver(Variant(d));
        } else {
            throw ETDSProtocolError(FormatArgs, SUnknownFltNSize, n);
        }
        return;
    default:
        throw ETDSProtocolError(FormatArgs, SUnknownFieldType, int32_t(type));
    }
}

void TTDSCommandContext::ReadParamBlob(const TTDSParamRef& paramRef, const TTDSFieldInfo& info,
                                       const TTDSCellValue& cell) {
    if (!OnParamGetObject)
        return;
    TBlob* blob = dynamic_cast<TBlob*>(OnParamGetObject(paramRef.Idx, paramRef.ItemIdx));
    if (blob == nullptr) {
        blob = new TBlob(false);
        // The parameter takes the reference the new object starts with.
        if (OnParamSetValue)
            OnParamSetValue(paramRef.Idx, paramRef.ItemIdx, Variant::FromObjectRef(blob));
    }
    const TTdsTypeDatails* details = info.TypeDetails;
    const TStoreBlobType kind = details != nullptr && details->IsUnicode ? sbWide
                                : details != nullptr && details->IsAnsi  ? sbAnsi
                                                                         : sbImage;
    // The received value replaces the parameter's: no rollback copy of the old one.
    const bool rollback = blob->RollbackEnabled();
    blob->DisableRollback();
    WriteBlobValue(cell.Data, blob, info.Collation, kind);
    if (rollback)
        blob->EnableRollback();
}

} // namespace tessaly
