/*
 * Provides the shared behaviour of transactions, commands and connections, while the work that
 * needs a server is left to descendants, whose absence shows as an exception. A command takes its
 * text through SetSQL, which replaces parameter markers by "?" and records where each one stood.
 * ExecuteBatch runs many parameter sets through a child command, inside a transaction or behind a
 * savepoint that is undone when a set fails. A connection owns its internal transaction and
 * transport options, keeps one spare command for internal statements and runs the reconnect loop
 * after an error. Init must run before the connection's options are used.
 */
#include "dataset/QvAccess.h"

#include "dataset/QvRecordSet.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "runtime/CLRStringBuilder.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

// Token codes compared with what the parser returns. They must stay equal to the parser's own
// numbers, or ParseSQL would take one word or sign for another.
constexpr int32_t lxAs = 102;
constexpr int32_t lxDelete = 109;
constexpr int32_t lxInsert = 122;
constexpr int32_t lxInto = 124;
constexpr int32_t lxReturning = 144;
constexpr int32_t lxUpdate = 154;
constexpr int32_t lxColon = 16;
constexpr int32_t lxQuestion = 21;
constexpr int32_t lxAt = 22;
constexpr int32_t lxComma = 12;

} // namespace

// Throws on each call, which is why the default branches of the SetProp and GetProp methods below
// return nothing after it.
void RaiseInvalidProp(const char* operation, int32_t prop) {
    throw Exception(FormatArgs, QvAccessConsts::SInternalErrorInvalidValue, std::string(operation),
                    std::string("Prop"), IntToStr(prop));
}

void RaiseAbstract() {
    throw EAbstractError(QvAccessConsts::SAbstractMethod);
}

// ---------------------------------------------------------------------------
// TQvTransaction

TQvConnection* TQvConnections::GetItem(int32_t index) const {
    // The vector's own index operator checks nothing, so indexes outside 0 to Count() - 1 are
    // stopped here.
    if (index < 0 || index >= Count())
        throw EListError(FormatArgs, "List index out of bounds (%d)", index);
    return FItems[static_cast<size_t>(index)];
}

// Compares addresses, not settings; -1 means not found.
int32_t TQvConnections::IndexOf(const TQvConnection* connection) const {
    const auto it = std::find(FItems.begin(), FItems.end(), connection);
    return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

// A connection is listed once: adding it again changes nothing and returns false. RemoveConnection
// relies on that when it deletes a single entry.
bool TQvTransaction::AddConnection(TQvConnection* connection) {
    if (FConnections.IndexOf(connection) >= 0)
        return false;
    FConnections.Add(connection);
    return true;
}

bool TQvTransaction::RemoveConnection(TQvConnection* connection) {
    const int32_t i = FConnections.IndexOf(connection);
    if (i < 0)
        return false;
    FConnections.Delete(i);
    return true;
}

bool TQvTransaction::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propIsolationLevel:
        // The number passes through uint8_t, so only its low eight bits choose the level.
        FIsolationLevel = static_cast<TQvIsolationLevel>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    case propTransactionOption:
        FTransactionOption = value.AsBoolean();
        return true;
    default:
        RaiseInvalidProp("TQvTransaction.SetProp", prop);
    }
}

bool TQvTransaction::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propIsolationLevel:
        value = Variant(static_cast<int32_t>(FIsolationLevel));
        return true;
    case propTransactionOption:
        value = Variant(FTransactionOption);
        return true;
    default:
        RaiseInvalidProp("TQvTransaction.GetProp", prop);
    }
}

// A descendant has to supply the start, the commit and the rollback; Restart and the batch unit
// below are built on them.
void TQvTransaction::StartTransaction() {
    throw Exception(FormatArgs, QvAccessConsts::SProcedureMustBeOverriden,
                    std::string("TQvTransaction.StartTransaction"));
}

void TQvTransaction::Commit() {
    throw Exception(FormatArgs, QvAccessConsts::SProcedureMustBeOverriden,
                    std::string("TQvTransaction.Commit"));
}

void TQvTransaction::Rollback() {
    throw Exception(FormatArgs, QvAccessConsts::SProcedureMustBeOverriden,
                    std::string("TQvTransaction.Rollback"));
}

// Any action other than taCommit rolls back. If ending the old transaction throws, no new one is
// started.
void TQvTransaction::Restart(TQvTransactionAction action) {
    if (action == taCommit)
        Commit();
    else
        Rollback();
    StartTransaction();
}

// Savepoints are optional for a descendant. Without them, a batch that needs a savepoint in an
// open transaction fails in BeginBatchUnit, before a set is sent.
void TQvTransaction::Savepoint(const std::string&) {
    throw Exception(QvAccessConsts::SOperationNotSupported);
}

void TQvTransaction::ReleaseSavepoint(const std::string&) {
    throw Exception(QvAccessConsts::SOperationNotSupported);
}

void TQvTransaction::RollbackToSavepoint(const std::string&) {
    throw Exception(QvAccessConsts::SOperationNotSupported);
}

void TQvTransaction::CheckActive() {
    if (!GetInTransaction())
        throw Exception(QvAccessConsts::SNotInTransaction);
}

void TQvTransaction::CheckInactive() {
    if (GetInTransaction())
        throw Exception(QvAccessConsts::SInTransaction);
}

// ---------------------------------------------------------------------------
// TQvCommand

TQvCommand::~TQvCommand() {
    // The child command goes first: it points back to this one through FParentCommand, which
    // should still be whole while the child is torn down.
    FBatchCommand.reset();
    FParams.Clear();
    FParamsInfo.Clear();
    FSQLInfo.reset();
}

std::unique_ptr<TSQLInfo> TQvCommand::CreateSQLInfo() {
    return GetSQLInfoClass()(GetParserClass());
}

// Needed by ParseSQL, ParseSQLType and CreateSQLInfo, so a descendant that parses text has to
// override it.
TSQLParserClass TQvCommand::GetParserClass() const {
    throw Exception(FormatArgs, QvAccessConsts::SFunctionMustBeOverriden,
                    std::string("TQvCommand.GetParserClass"));
}

// Hook for text that follows a marker. It is called after the "?" is in the builder and its
// position is recorded; the base consumes nothing.
void TQvCommand::ParseParamSuffix(AnsiStringBuilder&, TSQLParser*, TParamDesc*) {}

// Hook for a dialect in which a colon or question mark has another meaning. Returning true leaves
// the marker in the text as it was written.
bool TQvCommand::SkipParamMarker(int32_t, int32_t, char) {
    return false;
}

// The connection's info is shared by its commands and is preferred. A command without a connection
// builds one of its own on first use. The caller does not own the result in either case.
TSQLInfo* TQvCommand::GetSQLInfo() {
    if (FConnection != nullptr)
        return FConnection->GetSQLInfo();
    if (!FSQLInfo)
        FSQLInfo = CreateSQLInfo();
    return FSQLInfo.get();
}

void TQvCommand::Unprepare() {
    SetCursorState(csInactive);
    if (FBatchCommand && FBatchCommand->GetPrepared())
        FBatchCommand->Unprepare();
}

// A null list means the command's own parameters. The list takes the object over, and the pointer
// returned is only for filling it in.
TParamDesc* TQvCommand::AddParam(TParamDescs* params) {
    if (params == nullptr)
        params = &FParams;
    std::unique_ptr<TParamDesc> param = GetParamDescClass()();
    TParamDesc* result = param.get();
    params->Add(param.release());
    return result;
}

void TQvCommand::AddParamInfo(const std::string& name, int32_t startPos, int32_t endPos, TParamDesc* param) {
    TJmParamInfo* info = FParamsInfo.AddInfo();
    info->ParamName = name;
    // May be null: with parameter checking off, a marker can have no parameter waiting for it in
    // the list.
    info->ParamRef = param;
    info->StartPosition = startPos;
    info->EndPosition = endPos;
    info->TextBuilder = nullptr;
}

void TQvCommand::UnsupportedOperation(const std::string&) {
    throw Exception(QvAccessConsts::SOperationNotSupported);
}

// Keeps two texts: FUserSQL as given, and FSQL with its markers replaced. The batch range is reset
// too, so a caller that sets FBatchIters or FBatchOffset must do it after this call, as
// InternalExecuteBatch does.
void TQvCommand::SetSQL(const std::string& value) {
    FParsedSQLType = qtUnparsed;
    FBatchIters = 1;
    FBatchOffset = 0;
    FBatchChunk = 0;
    FUserSQL = value;
    if (FSkipSQLParsing)
        FSQL = value;
    else
        ParseSQL(FSQL, value, &FParams, "");
}

// Starts from FUserSQL because the markers in FSQL have already lost their names.
void TQvCommand::ReparseSQL() {
    ParseSQL(FSQL, FUserSQL, &FParams, "");
}

// Copies the text between markers by position and lets ParseSQLParam write each marker. "WHERE a =
// :id AND b = 1" becomes "WHERE a = ? AND b = 1" with one parameter named id. The statement type
// is found on the same pass.
void TQvCommand::ParseSQL(std::string& result, const std::string& sql, TParamDescs* params,
                          const std::string& prefix) {
    FParamsInfo.Clear();
    // With checking on, the list is rebuilt from the text. With it off, the parameters already
    // there are kept and matched to the markers by their order.
    if (FParamCheck && params != nullptr)
        params->Clear();
    // Text without a colon or question mark is taken over without lexing. After SetSQL the type
    // then stays qtUnparsed, and IsDMLStatement works it out when it is asked.
    if (!ParsesTextWithoutMarkers() && sql.find_first_of(":?") == std::string::npos) {
        result = sql;
        return;
    }
    FParsedSQLType = qtUnknown;
    TSQLInfo* info = GetSQLInfo();
    const char leftQuote = info->LeftQuote();
    const char rightQuote = info->RightQuote();
    bool withSeen = false;
    bool firstWordSeen = false;
    int32_t prevCode = 0;
    int32_t markerIndex = 0;
    const auto length = static_cast<int32_t>(sql.size());
    AnsiStringBuilder builder(length + length / 2);
    std::unique_ptr<TSQLParser> parser = GetParserClass().Create(sql);
    // Blanks must come as tokens: a marker followed by one is positional. Comments are not
    // reported, yet they reach the result, because the text is copied by position and not token by
    // token.
    parser->SetOmitBlank(false);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    parser->SetDecSeparator('.');
    auto lastPos = static_cast<size_t>(parser->GetCurrPos());
    std::string lexem;
    for (int32_t code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
        if (code == lxColon || code == lxQuestion) {
            const auto markerPos = static_cast<size_t>(parser->GetPrevPos());
            // lastPos is where copying stopped; everything from there up to the marker goes out
            // unchanged.
            builder.Append(sql.substr(lastPos, markerPos - lastPos));
            ParseSQLParam(builder, parser.get(), params, leftQuote, rightQuote, prefix, prevCode,
                          markerIndex);
            ++markerIndex;
            // ParseSQLParam has moved the parser past the name, so copying resumes behind it and
            // the name does not appear in the result.
            lastPos = static_cast<size_t>(parser->GetCurrPos());
        } else if (FParsedSQLType == qtUnknown && !firstWordSeen) {
            switch (code) {
            case lxDelete:
                FParsedSQLType = qtDelete;
                break;
            case lxInsert:
                FParsedSQLType = qtInsert;
                break;
            case lxSelect:
                FParsedSQLType = qtSelect;
                break;
            case lxUpdate:
                FParsedSQLType = qtUpdate;
                break;
            case lxWith:
                withSeen = true;
                break;
            case lxAs:
                // After WITH the type is settled at the first AS, so "WITH t AS (...)" counts as a
                // query; the names before it are passed over.
                if (withSeen)
                    FParsedSQLType = qtSelect;
                break;
            default:
                // The dialect hook is asked before the cursor test. An opening bracket does not
                // end the search, so "(SELECT 1)" is still recognised as a query.
                if (const TParsedSQLType dialect = DialectStatementType(code); dialect != qtUnknown)
                    FParsedSQLType = dialect;
                else if (code != lcBlank && info->IsCursorSQLType(code))
                    FParsedSQLType = qtCursor;
                else if (!withSeen && code != lcBlank && code != lcComment && code != lxLeftBracket)
                    // The statement's first word decides: a SELECT inside a CREATE VIEW or a
                    // procedure's body makes no query of the definition.
                    firstWordSeen = true;
            }
        } else if (code == lxReturning && info->HasReturning()) {
            // Only inserts and updates have a type of their own for RETURNING; a delete keeps
            // qtDelete.
            if (FParsedSQLType == qtInsert)
                FParsedSQLType = qtInsertReturning;
            else if (FParsedSQLType == qtUpdate)
                FParsedSQLType = qtUpdateReturning;
        }
        // SkipParamMarker is given the token in front of the marker, blanks included.
        prevCode = code;
    }
    // Copies what follows the last marker, or the whole text when no marker was found.
    if (lastPos < sql.size())
        builder.Append(sql.substr(lastPos));
    result = builder.ToString();
}

// Called with the parser on the marker. When it returns, the parser stands behind whatever was
// consumed, and the builder holds the replacement.
void TQvCommand::ParseSQLParam(AnsiStringBuilder& builder, TSQLParser* parser, TParamDescs* params,
                               char leftQuote, char rightQuote, const std::string& prefix, int32_t prevCode,
                               int32_t markerIndex) {
    const std::string marker = parser->Lexem();
    std::string lexem;
    // Asks for tokens without keyword recognition, so that a parameter may be named like a
    // keyword.
    int32_t code = parser->GetNextNoKeyword(lexem);
    const bool atSign = code == lxAt;
    if (atSign)
        code = parser->GetNextNoKeyword(lexem);
    // A marker that ends a statement ("... WHERE b = ?;") is positional too: otherwise
    // it would stay in the text with no parameter behind it.
    const bool positional =
        code == lxComma || code == lxRightBracket || code == lcBlank || code == lcEnd || code == lxSemicolon;
    // A sign that introduces no parameter goes back into the text together with the token read
    // after it. So ":=" and "::" stay as they are, and nothing is recorded for them.
    if (!(code == lcIdent || code == lcNumber || positional) ||
        SkipParamMarker(code, prevCode, marker.empty() ? '\0' : marker[0])) {
        builder.Append(marker);
        if (atSign)
            builder.Append("@");
        builder.Append(lexem);
        return;
    }
    std::string name;
    if (positional) {
        // Positional markers are named by their index from 0: p0, p1. Markers left in the text
        // count as well, so the numbers can have gaps.
        name = "p" + IntToStr(markerIndex);
        // The token behind the marker belongs to the statement. Stepping back makes ParseSQL copy
        // it: in "(?, ?)" the comma and the bracket would otherwise be lost.
        parser->StepBack();
    } else {
        name = atSign ? "@" + lexem : lexem;
    }
    // A name that starts with digits arrives as two tokens: ":1a" is the number 1 and the word a,
    // joined here to "1a". A blank between them is a token of its own and prevents the joining.
    if (code == lcNumber) {
        std::string next;
        if (parser->GetNext(next) == lcIdent)
            name += next;
        else
            parser->StepBack();
    }
    // Strips the dialect's identifier quotes, so a quoted name with blanks is stored without them.
    // The length test keeps a single quote character from being taken for a pair.
    if (name.size() >= 2 && name.front() == leftQuote && name.back() == rightQuote)
        name = name.substr(1, name.size() - 2);
    // Without a list the name itself is written behind the prefix, and neither a parameter nor a
    // position is recorded.
    if (params == nullptr) {
        builder.Append(prefix + name);
        return;
    }
    TParamDesc* param = nullptr;
    if (FParamCheck) {
        // Each marker is a parameter of its own, a name used twice included; the request
        // that carries them declares such a name once and sends its first value.
        param = AddParam(params);
        param->SetName(name);
    } else if (params->Count() > FParamsInfo.Count()) {
        // FParamsInfo holds one entry per marker handled so far, so its count is the index of the
        // parameter this marker belongs to. A list that is too short leaves param null.
        param = params->GetItem(FParamsInfo.Count());
    }
    // Positions count from 1, and the end is one past the marker: with 10 characters already in
    // the builder, the "?" gets 11 and 12.
    const int32_t startPos = builder.Length() + 1;
    builder.Append("?");
    const int32_t endPos = builder.Length() + 1;
    AddParamInfo(name, startPos, endPos, param);
    // Comes after the position is recorded, so text the hook adds is not counted as part of the
    // marker.
    ParseParamSuffix(builder, parser, param);
}

void TQvCommand::ParseSQLType() {
    ParseSQLType(FSQL);
}

// Finds only the type and leaves parameters alone. It looks further than ParseSQL does: a SELECT
// is divided into plain, INTO and FROM-less forms.
void TQvCommand::ParseSQLType(const std::string& text) {
    FParsedSQLType = qtUnknown;
    TSQLInfo* info = GetSQLInfo();
    std::unique_ptr<TSQLParser> parser = GetParserClass().Create(text);
    parser->SetOmitBlank(true);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);
    parser->SetDecSeparator('.');
    std::string lexem;
    const int32_t code = parser->GetNext(lexem);
    switch (code) {
    case lxDelete:
        FParsedSQLType = qtDelete;
        break;
    case lxInsert:
        // The search for RETURNING runs through the rest of the text, and is made only for servers
        // that have the clause.
        FParsedSQLType = info->HasReturning() && parser->SkipToCode(lxReturning, false) != lcEnd
                             ? qtInsertReturning
                             : qtInsert;
        break;
    case lxUpdate:
        FParsedSQLType = info->HasReturning() && parser->SkipToCode(lxReturning, false) != lcEnd
                             ? qtUpdateReturning
                             : qtUpdate;
        break;
    case lxWith:
        FParsedSQLType = qtSelect;
        break;
    case lxSelect: {
        FParsedSQLType = qtSelect;
        const int32_t found = parser->SkipToOneOf({lxFrom, lxInto}, false);
        // "SELECT f(1)" has neither FROM nor INTO and becomes qtSelectProc. "SELECT a INTO t FROM
        // u" meets INTO first; "SELECT a FROM u" meets FROM, finds no INTO behind it and stays
        // qtSelect.
        if (found == lcEnd)
            FParsedSQLType = qtSelectProc;
        else if (found == lxInto || parser->SkipToCode(lxInto, false) != lcEnd)
            FParsedSQLType = qtSelectInto;
        break;
    }
    default:
        // An empty text ends at once and keeps qtUnknown.
        if (code != lcEnd && info->IsCursorSQLType(code))
            FParsedSQLType = qtCursor;
    }
}

bool TQvCommand::IsDMLStatement() {
    // The type is worked out only when SetSQL left it open, as it does for skipped parsing and for
    // text without markers.
    if (FParsedSQLType == qtUnparsed)
        ParseSQLType();
    switch (FParsedSQLType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtInsertReturning:
    case qtUpdateReturning:
        return true;
    default:
        return false;
    }
}

// The child is made once and kept for later batches. Its text comes from GetBatchSQL with the
// markers already replaced, so it is told not to parse again.
void TQvCommand::CreateBatchCommand() {
    if (FBatchCommand)
        return;
    Assert(FConnection != nullptr, "CreateBatchCommand");
    FBatchCommand = FConnection->GetCommandClass()();
    FBatchCommand->FParentCommand = this;
    FBatchCommand->SetConnection(FConnection);
    FBatchCommand->SetProp(propSkipSQLParsing, Variant(true));
    FBatchCommand->FBatchFlag = FBatchFlag;
}

// The base sends the same text whatever the range; a descendant that packs several sets into one
// request builds its text here.
void TQvCommand::GetBatchSQL(std::string& text, int32_t, int32_t) {
    text = FSQL;
}

// Applies only when BatchSetValues is assigned. Arrays of fewer than two items are passed over and
// keep their value.
void TQvCommand::ReleaseBatchSets(int32_t first, int32_t count) {
    if (!BatchSetValues)
        return;
    for (int32_t i = 0; i < FParams.Count(); ++i) {
        TParamDesc* param = FParams.GetItem(i);
        // The range is clipped to the array: first 8 and count 5 on an array of 10 clear items 8
        // and 9.
        const int32_t end = std::min<int32_t>(first + count, param->GetArraySize());
        if (param->GetArraySize() < 2)
            continue;
        for (int32_t index = std::max(first, 0); index < end; ++index)
            param->SetItemNull(index, true);
    }
}

void TQvCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
    Assert(FBatchCommand != nullptr, "InternalExecuteBatch");
    // Every set in the range is made ready before the text is built, since GetBatchSQL is given
    // the same range.
    for (int32_t index = offset; index < offset + iters; ++index)
        ReadyBatchSet(index);
    std::string text;
    GetBatchSQL(text, iters, offset);
    FBatchCommand->SetSQL(text);
    // Must follow SetSQL, which puts the child's range back to one set at offset 0.
    FBatchCommand->FBatchIters = iters;
    FBatchCommand->FBatchOffset = offset;
    FBatchCommand->FBatchDone = 0;
    FBatchCommand->Execute();
}

// Checks the range, opens a batch unit, runs the sets and closes the unit. On failure the unit is
// undone, AfterExecuteBatch is told false, and the error is passed on, with the undo's own failure
// added if there was one.
void TQvCommand::ExecuteBatch(int32_t iters, int32_t offset) {
    if (!CanExecuteBatch())
        throw Exception(QvAccessConsts::SInvalidBatchOperation);
    // The sum is made in 64 bits so that it cannot overflow. 10 sets from offset 5 need an array
    // of 15; only the first parameter's array is measured.
    if (FParams.Count() > 0 &&
        static_cast<int64_t>(FParams.GetItem(0)->GetArraySize()) < static_cast<int64_t>(iters) + offset)
        throw Exception(QvAccessConsts::SInvalidBatchParameters);
    CreateBatchCommand();
    TBatchUnit unit;
    try {
        // A chunk smaller than iters means more than one request. The batch then needs a
        // transaction or savepoint even where a single request would not, or a late failure would
        // leave the earlier chunks in place.
        const int32_t chunk = GetBatchIters(iters);
        BeginBatchUnit(unit, NeedBatchTransaction() || chunk != iters,
                       NeedBatchSavepoint() || chunk != iters);
        // Resets both fields on every way out of the block. On an exception that happens before
        // the handlers below run, so the undo has to use unit.Level and cannot rely on
        // FBatchTranLevel.
        struct TInTransaction {
            bool& Flag;
            int64_t& Level;
            ~TInTransaction() {
                Flag = false;
                Level = 0;
            }
        } inTransaction{FBatchInTransaction, FBatchTranLevel};
        FBatchInTransaction = unit.Transaction != nullptr && unit.Transaction->SessionInTransaction();
        unit.Level = BatchUnitLevel(unit);
        FBatchTranLevel = unit.Level;
        InternalExecuteBatch(iters, offset);
        // Inside the try block, so that a failed commit is reported like a failed set.
        EndBatchUnit(unit, true);
    } catch (const Exception& e) {
        // If closing the unit was itself what failed, the unit is already over: its Transaction is
        // null and this call returns at once, so nothing is undone twice.
        EndBatchUnit(unit, false);
        if (AfterExecuteBatch)
            AfterExecuteBatch(false);
        // Returns normally when the undo had nothing to report; the plain throw then passes on the
        // original exception.
        RaiseWithUndoFailure(e, unit);
        throw;
    } catch (...) {
        // Something other than an Exception has no message to extend, so a failed undo is not
        // mentioned.
        EndBatchUnit(unit, false);
        if (AfterExecuteBatch)
            AfterExecuteBatch(false);
        throw;
    }
    if (AfterExecuteBatch)
        AfterExecuteBatch(true);
}

// Gives the lock back if EndBatchUnit was not reached. Where it was, Locked is false and
// Transaction null, so the lock is not released twice.
TQvCommand::TBatchUnit::~TBatchUnit() {
    if (Locked && Transaction != nullptr)
        Transaction->Unlock();
}

void TQvCommand::BeginBatchUnit(TBatchUnit& unit, bool needTransaction, bool needSavepoint) {
    TQvTransaction* transaction = FConnection->GetInternalTransaction();
    // Set first, so that EndBatchUnit can find the transaction if one of the following steps
    // throws.
    unit.Transaction = transaction;
    // A transaction the session's own SQL began counts as open: the batch goes behind a
    // savepoint in it, and never commits it as one of its own, also when its server did
    // not announce it (the server is asked then).
    const bool announced = transaction->SessionInTransaction();
    // Remembered because Undo has to know later whether the transaction had been announced when
    // the unit began.
    unit.Announced = announced;
    const bool wasActive = announced || transaction->SessionHoldsTransaction();
    // Locked only when the batch works inside a transaction that was already open; one it starts
    // itself is not locked.
    if (wasActive) {
        transaction->Lock();
        unit.Locked = true;
    }
    if (needTransaction && !wasActive) {
        transaction->StartTransaction();
        // Taken from the transaction's own state after the start. If the start throws, Began stays
        // false and the undo does not roll back a transaction that was not begun here.
        unit.Began = transaction->GetInTransaction();
    }
    // Needed only in a transaction that was open before. When the unit began its own, a rollback
    // undoes the whole of it.
    if (needSavepoint && wasActive) {
        // 16 hexadecimal digits and the closing zero. The name contains the command's address, so
        // two commands alive in one process do not use the same savepoint.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        // Kept once made: a savepoint the server was never sent (the call's time-out
        // spent) or that its cancel stopped has nothing to roll back to.
        const std::string name = std::string("SAVEPOINT_BU_") + hex;
        transaction->Savepoint(name);
        // Recorded after the call has returned; an empty name tells Undo that there is no
        // savepoint to go back to.
        unit.Savepoint = name;
    }
}

// Ends a unit once. A second call, or one for a unit that never got a transaction, finds
// Transaction null and does nothing.
void TQvCommand::EndBatchUnit(TBatchUnit& unit, bool succeeded) {
    TQvTransaction* transaction = unit.Transaction;
    if (transaction == nullptr)
        return;
    // Runs when the method is left, by return or by exception, and so after the commit or undo:
    // the lock is held until the unit's work is decided. Clearing Transaction marks the unit as
    // over.
    struct TUnlock {
        TBatchUnit& Unit;
        ~TUnlock() {
            if (std::exchange(Unit.Locked, false))
                Unit.Transaction->Unlock();
            Unit.Transaction = nullptr;
        }
    } unlock{unit};
    // A unit that did not begin the transaction has nothing to do on success: its work stays in
    // the open transaction, and the savepoint is not released here.
    if (succeeded) {
        try {
            // The levels' end follows a commit the server did: it is that commit's last
            // step, on the bound the undo has, not refused for the time the commit took
            // (a commit answered at the end of the call's time-out would be reported
            // failed, and the undo would find the sets' work already committed).
            if (unit.Began && transaction->GetInTransaction()) {
                transaction->Commit();
                // A server may announce the end for a commit that ended one level of
                // several (a set's own BEGIN nested in the unit's): the sets' work in the
                // levels left is committed with them, not left open for a close to roll back.
                RunUndo([&] { transaction->EndEveryLevel(taCommit); });
            } else if (unit.Began && unit.Level > 0)
                // A server announced the end of the unit's transaction for a set's COMMIT
                // of a level of its own nested in it: the sets' work stands in what is left.
                RunUndo([&] { transaction->EndEveryLevel(taCommit); });
        } catch (const Exception& e) {
            // A commit that failed or was never sent (the call's time-out spent with its
            // last set) leaves the unit's own transaction open, holding the sets' work:
            // later statements under autocommit would run inside it. It is undone as a
            // failed unit's is, and the call fails with the commit's error.
            if (!unit.Began)
                throw;
            UndoTelling(unit);
            // Told here once: the unit is over, and a caller's own telling finds nothing.
            RaiseWithUndoFailure(e, std::exchange(unit.UndoFailure, std::string()));
            // Reached only when the undo left no message, so the commit's error goes out
            // unchanged.
            throw;
        }
        return;
    }
    UndoTelling(unit);
}

void TQvCommand::UndoTelling(TBatchUnit& unit) {
    // Undo exactly what this batch opened: its own transaction, or the work done since
    // its savepoint; a rollback failure must not hide the cause, and is told beside it.
    // A session the call's failure broke or closed undoes its work by ending: its
    // rollback's failure then tells nothing more, nor where the rollback's own failure
    // closed it with only the unit's own transaction open, which the close ends as the
    // rollback would have. Behind a savepoint that close took the caller's transaction
    // too, which the call's error alone would not tell: whether the session was open is
    // asked before the rollback.
    const bool callerWorkAtStake = !unit.Began && UndoFailureTells();
    // Nothing leaves this method as an exception: the callers are already handling the error that
    // matters, and another one would replace it.
    try {
        RunUndo([&] { Undo(unit); });
    } catch (const Exception& e) {
        if (callerWorkAtStake || UndoFailureTells())
            unit.UndoFailure = e.Message();
    } catch (...) {
    }
}

// Takes one of three ways: it ends the transaction the unit began, ends one that a set put in its
// place, or goes back to the savepoint. A unit that opened neither a transaction nor a savepoint
// is left as it is.
void TQvCommand::Undo(TBatchUnit& unit) {
    TQvTransaction* transaction = unit.Transaction;
    if (unit.Began) {
        // A set that ended the call's own transaction and began another (a COMMIT,
        // then a BEGIN TRANSACTION) made the sets before it lasting: the rollback
        // undoes only the sets' work in the one it began, and the call's error says
        // so, which a failure of a later set in the same request would hide.
        const bool replaced = TransactionBeganAnew();
        // With no transaction reported but a level recorded at the start, levels may still be
        // open, and all of them are rolled back.
        if (transaction->GetInTransaction())
            transaction->Rollback();
        else if (unit.Level > 0)
            transaction->EndEveryLevel(taRollback);
        // Set after the rollback has succeeded. If the rollback throws, UndoTelling decides what
        // is reported instead.
        if (replaced)
            unit.UndoFailure = QvAccessConsts::SBatchTransactionReplaced;
    } else if (!unit.Savepoint.empty() && TransactionBeganAnew()) {
        // A set ended the transaction the savepoint was in and began another: the
        // savepoint is gone with it, and what is open holds only the sets' work.
        transaction->EndEveryLevel(taRollback);
        unit.UndoFailure = QvAccessConsts::SBatchTransactionReplaced;
    } else if (!unit.Savepoint.empty() &&
               (!unit.Announced || unit.Level > 1 || transaction->SessionInTransaction()))
        // Of several levels a set's COMMIT leaves the outer ones, and the savepoint
        // in them, though a server may announce it as the end.
        transaction->RollbackToSavepoint(unit.Savepoint);
}

bool TQvCommand::UndoFailureTells() {
    return FConnection != nullptr && FConnection->GetConnected();
}

void TQvCommand::RaiseWithUndoFailure(const Exception& cause, const TBatchUnit& unit) {
    RaiseWithUndoFailure(cause, unit.UndoFailure);
}

// Does nothing for an empty text, so a caller must follow it with its own throw. Otherwise a clone
// of the cause is raised with both messages in it; the caught exception itself is not altered.
void TQvCommand::RaiseWithUndoFailure(const Exception& cause, const std::string& undoFailure) {
    if (undoFailure.empty())
        return;
    std::unique_ptr<Exception> told = cause.Clone();
    told->SetMessage(Format(QvAccessConsts::SBatchUndoFailed, cause.Message(), undoFailure));
    told->Raise();
}

bool TQvCommand::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case 5:
        FCommandFlag5 = value.AsBoolean();
        return true;
    case propParamCheck: {
        const bool newValue = value.AsBoolean();
        const bool changed = newValue != FParamCheck;
        FParamCheck = newValue;
        // Switching the check on rebuilds the parameter list from the user's text. Switching it
        // off keeps the list as it stands, and so does setting the value it already has.
        if (changed && newValue && !FUserSQL.empty())
            ReparseSQL();
        return true;
    }
    case propSkipSQLParsing:
        FSkipSQLParsing = value.AsBoolean();
        return true;
    case 21:
        FCommandFlag21 = value.AsBoolean();
        return true;
    case propUseDecimalCurrency:
        FUseDecimalCurrency = value.AsBoolean();
        return true;
    case propUseDecimalBCD:
        FUseDecimalBCD = value.AsBoolean();
        return true;
    case 31:
        FCommandFlag31 = value.AsBoolean();
        return true;
    // Accepted without effect. GetProp answers these numbers from constants, or for 91 from the
    // batch counter, whatever was set.
    case 29:
    case 49:
    case 91:
    case 92:
    case 95:
        return true;
    case propBatchIters:
        // SetSQL puts this back to 1, so it has to be set after the text.
        FBatchIters = value.AsInteger();
        return true;
    case propBatchOffset:
        FBatchOffset = value.AsInteger();
        return true;
    default:
        RaiseInvalidProp("TQvCommand.SetProp", prop);
    }
}

bool TQvCommand::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propParamCheck:
        value = Variant(FParamCheck);
        return true;
    case propSkipSQLParsing:
        value = Variant(FSkipSQLParsing);
        return true;
    case 21:
        value = Variant(FCommandFlag21);
        return true;
    case 29:
        value = Variant(true);
        return true;
    case 31:
        value = Variant(FCommandFlag31);
        return true;
    case 32:
    case 40:
    case 95:
        value = Variant(false);
        return true;
    case 49:
        value = Variant(static_cast<int64_t>(2));
        return true;
    case 91:
        value = Variant(FBatchDone);
        return true;
    case 92:
        value = Variant(static_cast<int32_t>(0));
        return true;
    default:
        RaiseInvalidProp("TQvCommand.GetProp", prop);
    }
}

// ---------------------------------------------------------------------------
// TQvConnection

void TQvConnection::Init() {
    // The option objects made here are used without a null test by SetProp, GetProp and Assign, so
    // Init has to come before any of them.
    FInternalTransaction = GetTransactionClass()();
    FInternalTransaction->AddConnection(this);
    FSSLOptions = std::make_unique<TSSLOptions>();
    FSSHOptions = std::make_unique<TSSHOptions>();
    FHttpOptions = std::make_unique<THttpOptions>();
    FProxyOptions = std::make_unique<TProxyOptions>();
    FMapRules = CreateMapRules();
    // A clock supplied beforehand is kept. DoError measures its reconnect time with it; the
    // default counts steadily and does not jump when the system time is changed.
    if (!Clock)
        Clock = [] { return GetMonotonicTickCount64(); };
}

// A descendant disconnects in its own destructor: the base cannot reach its
// override from here.
void TQvConnection::FreeInternalObjects() {
    // The destructor resets the same members again, which does nothing once they are empty.
    FInternalTransaction.reset();
    FInternalRecordSet.reset();
    FInternalCommand.reset();
}

// The transaction goes first, because Init listed this connection in it.
TQvConnection::~TQvConnection() {
    FInternalTransaction.reset();
    FSQLInfo.reset();
    FSSLOptions.reset();
    FSSHOptions.reset();
    FHttpOptions.reset();
    FProxyOptions.reset();
    FMapRules.reset();
    FInternalRecordSet.reset();
    FInternalCommand.reset();
}

// Builds a command only to ask it for the info, and destroys it when the statement ends. The info
// belongs to the caller and must not depend on that command.
std::unique_ptr<TSQLInfo> TQvConnection::CreateSQLInfo() {
    return GetCommandClass()()->CreateSQLInfo();
}

std::unique_ptr<TQvMapRules> TQvConnection::CreateMapRules() {
    return std::make_unique<TQvMapRules>();
}

void TQvConnection::GetAlerterClass() {
    throw Exception(QvAccessConsts::SOperationNotSupported);
}

// If CreateSQLInfo throws, call_once does not count the call as done, and the next caller tries
// again.
TSQLInfo* TQvConnection::GetSQLInfo() {
    // Record sets of one connection run on threads of their own: the first to ask builds
    // the info, the others wait for it and share it.
    std::call_once(FSQLInfoOnce, [this] { FSQLInfo = CreateSQLInfo(); });
    return FSQLInfo.get();
}

void TQvConnection::SetConnected(bool value) {
    if (value)
        Connect("");
    else
        Disconnect();
}

// Only stamps the time and marks the connection valid; opening the session is up to a descendant.
void TQvConnection::Connect(const std::string&) {
    FConnectTime = GetTickCount();
    FIsValid = true;
}

// Moves the spare command out under the lock, so two threads cannot get the same one. The caller
// owns the result and hands it back with ReleaseInternalCommand. With no spare, or one that cannot
// be reused, a new command is set up.
std::unique_ptr<TQvCommand> TQvConnection::GetInternalCommand() {
    TLockGuard guard(FLock);
    if (FInternalCommand) {
        if (CanReuseCommand(FInternalCommand.get()))
            return std::move(FInternalCommand);
        FInternalCommand.reset();
    }
    std::unique_ptr<TQvCommand> command = GetInternalCommandClass()();
    command->SetConnection(this);
    command->SetOwner(FOwner);
    InitCommand(command.get());
    return command;
}

// One spare is kept. If another thread has already returned one, this command is destroyed; either
// way the caller's pointer is empty afterwards.
void TQvConnection::ReleaseInternalCommand(std::unique_ptr<TQvCommand>& command) {
    if (!command)
        return;
    TLockGuard guard(FLock);
    if (!FInternalCommand)
        FInternalCommand = std::move(command);
    else
        command.reset();
}

// The command is handed back on failure too, and GetInternalCommand decides at its next use
// whether it can be used again.
void TQvConnection::ExecSQL(const std::string& text) {
    std::unique_ptr<TQvCommand> command = GetInternalCommand();
    try {
        command->SetSQL(text);
        command->Execute();
    } catch (...) {
        ReleaseInternalCommand(command);
        throw;
    }
    ReleaseInternalCommand(command);
}

// Either limit ends the attempts: the number already made, or the time since DoError began.
bool TQvConnection::ReconnectBudgetSpent(int32_t attempt, uint64_t start) const {
    return attempt >= MaxReconnectAttempts || Clock() - start >= ReconnectTimeLimitMs;
}

// Asks OnError what to do, reconnects if told to, and repeats until the session is back or the
// attempts end. On the first pass reconnect is false unless the handler sets it; on later passes
// it starts as true and the handler may stop it. An error raised while one is being handled skips
// the loop, because FInProcessError is set.
void TQvConnection::DoError(Exception& e, bool& fail) {
    int32_t attempt = 0;
    const uint64_t start = Clock();
    while (!FInProcessError) {
        bool reconnect = attempt > 0;
        bool reexecute = false;
        TConnLostCause cause = clUnknown;
        if (OnError) {
            FInProcessError = true;
            try {
                OnError(e, fail, reconnect, reexecute, attempt, cause);
            } catch (...) {
                FInProcessError = false;
                throw;
            }
            FInProcessError = false;
        }
        // The handler keeps control, but never past the bounds.
        if (reconnect && attempt > 0 && ReconnectBudgetSpent(attempt, start))
            reconnect = false;
        if (reconnect) {
            FReconnected = false;
            FInProcessError = true;
            // The old session is closed once, before the first attempt. The time-out is lowered to
            // 1 meanwhile, so that closing a dead session does not wait long, and is put back
            // whether or not the close works. A failure to close is ignored.
            if (attempt == 0) {
                try {
                    Variant timeout;
                    GetProp(propConnectionTimeout, timeout);
                    SetProp(propConnectionTimeout, Variant(static_cast<int32_t>(1)));
                    try {
                        Disconnect();
                    } catch (...) {
                        SetProp(propConnectionTimeout, timeout);
                        throw;
                    }
                    SetProp(propConnectionTimeout, timeout);
                } catch (...) {
                }
            }
            // A failed attempt is swallowed and leaves FReconnected false, which leads to the next
            // pass. An exception from OnReconnectSuccess counts as a failed attempt too, since the
            // flag is set after it.
            try {
                Connect("");
                if (OnReconnectSuccess)
                    OnReconnectSuccess();
                FReconnected = true;
            } catch (...) {
            }
            FInProcessError = false;
            // Leaves by exception to tell the caller that the session is new and the work is to be
            // run again; this happens only if the handler asked for it.
            if (FReconnected && reexecute)
                throw EFailOver(cause);
            ++attempt;
        }
        // Reached when at least one attempt was made and no more will follow. FConnected is true
        // just while the handler runs and false afterwards, even if the handler throws.
        if (!reconnect && attempt > 0 && !FReconnected && OnReconnectError) {
            FInProcessError = true;
            FConnected = true;
            try {
                OnReconnectError();
            } catch (...) {
            }
            FConnected = false;
            FInProcessError = false;
        }
        if (!reconnect || FReconnected)
            break;
    }
}

// Copies settings, not the session: the pool, the owner and the internal transaction stay as they
// are. Option objects are copied by content, so both connections must have been through Init,
// while the I/O handler is shared by pointer.
void TQvConnection::Assign(const TQvConnection& source) {
    FServer = source.FServer;
    FUsername = source.FUsername;
    FPassword = source.FPassword;
    FUseDecimalCurrency = source.FUseDecimalCurrency;
    FUseDecimalBCD = source.FUseDecimalBCD;
    FGuidWithBraces = source.FGuidWithBraces;
    FTimeKind = source.FTimeKind;
    OnError = source.OnError;
    FIOHandler = source.FIOHandler;
    FSSLOptions->Assign(source.FSSLOptions.get());
    FSSHOptions->Assign(source.FSSHOptions.get());
    FHttpOptions->Assign(source.FHttpOptions.get());
    FProxyOptions->Assign(source.FProxyOptions.get());
}

// A connection without a connector cannot report a broken session, so being connected is enough
// for it.
bool TQvConnection::SessionUsable() {
    if (!GetConnected())
        return false;
    TQvConnector* connector = GetConnector();
    return connector == nullptr || !connector->SessionBroken();
}

void TQvConnection::ReturnToPool() {
    Assert(FPool != nullptr, "ReturnToPool");
    // Cleared before the connection is handed over, so that an error on a pooled connection does
    // not reach the handler of its former user.
    OnError = nullptr;
    FOwner = nullptr;
    // Once the pool has the connection, another thread may take it or the pool may
    // free it: register while it is still ours, and undo that from saved values if
    // the pool did not keep it.
    TQvIOHandler* handler = FIOHandler;
    TObject* self = this;
    TQvIOHandlerUtils::RegisterClient(handler, self);
    if (!FPool->PutConnection(this))
        TQvIOHandlerUtils::UnregisterClient(handler, self);
}

bool TQvConnection::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propUserID:
        SetUsername(value.AsString());
        return true;
    case propPassword:
        SetPassword(value.AsString());
        return true;
    case propDataSource:
        SetServer(value.AsString());
        return true;
    // Accepted and dropped here; GetProp answers 0 for the time-out, so a descendant that has one
    // must handle both calls.
    case propConnectionTimeout:
    case propInitialCatalog:
    case propPort:
        return true;
    case propConnAutoCommit:
        FAutoCommitFlag = value.AsBoolean();
        return true;
    case propConvertEOL:
        FConvertEOL = value.AsBoolean();
        return true;
    case propDisconnectedMode:
        FDisconnectedMode = value.AsBoolean();
        return true;
    case propIsolationLevel:
        SetIsolationLevel(static_cast<TQvIsolationLevel>(static_cast<uint8_t>(value.AsInteger())));
        return true;
    case propUseDecimalCurrency:
        FUseDecimalCurrency = value.AsBoolean();
        return true;
    case propUseDecimalBCD:
        FUseDecimalBCD = value.AsBoolean();
        return true;
    case propDefaultSortType:
        FDefaultSortType = static_cast<uint8_t>(value.AsInteger());
        return true;
    case propGuidWithBraces:
        FGuidWithBraces = value.AsBoolean();
        return true;
    // Numbers 50 to 82 go to the four option objects: HTTP, proxy, SSL and SSH in that order.
    // GetProp uses the same numbers for the same settings, so both switches must be changed
    // together.
    case 50:
        FHttpOptions->SetEnabled(value.AsBoolean());
        return true;
    case 51:
        FHttpOptions->SetUrl(value.AsString());
        return true;
    case 52:
        FHttpOptions->SetUsername(value.AsString());
        return true;
    case 53:
        FHttpOptions->SetPassword(value.AsString());
        return true;
    case 54:
        FHttpOptions->SetToken(value.AsString());
        return true;
    case 55:
        FHttpOptions->SetAuthenticationType(static_cast<THttpAuthenticationType>(value.AsInteger()));
        return true;
    case 56:
        FHttpOptions->SetTrustServerCertificate(value.AsBoolean());
        return true;
    case 57:
        FProxyOptions->SetHostname(value.AsString());
        return true;
    case 58:
        FProxyOptions->SetPort(value.AsInteger());
        return true;
    case 59:
        FProxyOptions->SetUsername(value.AsString());
        return true;
    case 60:
        FProxyOptions->SetPassword(value.AsString());
        return true;
    case 61:
        FProxyOptions->SetSocksVersion(static_cast<TQvSocksVersion>(static_cast<uint8_t>(value.AsInteger())));
        return true;
    case 62:
        FProxyOptions->SetResolveDNS(value.AsBoolean());
        return true;
    case 63:
        FProxyOptions->SetUseSystemSettings(value.AsBoolean());
        return true;
    case 64:
        FSSLOptions->SetEnabled(value.AsBoolean());
        return true;
    case 65:
        FSSLOptions->SetCA(value.AsString());
        return true;
    case 66:
        FSSLOptions->SetCert(value.AsString());
        return true;
    case 67:
        FSSLOptions->SetKey(value.AsString());
        return true;
    case 68:
        FSSLOptions->SetCipher(value.AsString());
        return true;
    case 69:
        FSSLOptions->SetIgnoreServerCertificateValidity(value.AsBoolean());
        return true;
    case 70:
        FSSLOptions->SetIgnoreServerCertificateConstraints(value.AsBoolean());
        return true;
    case 71:
        FSSLOptions->SetTrustServerCertificate(value.AsBoolean());
        return true;
    case 72:
        FSSLOptions->SetIgnoreServerCertificateInsecurity(value.AsBoolean());
        return true;
    case 73:
        FSSLOptions->SetKeyPassword(value.AsString());
        return true;
    case 74:
        FSSHOptions->SetEnabled(value.AsBoolean());
        return true;
    case 75:
        FSSHOptions->SetHostname(value.AsString());
        return true;
    case 76:
        FSSHOptions->SetPort(value.AsInteger());
        return true;
    case 77:
        FSSHOptions->SetUsername(value.AsString());
        return true;
    case 78:
        FSSHOptions->SetPassword(value.AsString());
        return true;
    case 79:
        FSSHOptions->SetClientKey(value.AsString());
        return true;
    case 80:
        FSSHOptions->SetServerKey(value.AsString());
        return true;
    case 81:
        FSSHOptions->SetPath(value.AsString());
        return true;
    case 82:
        FSSHOptions->SetClientKeyPassword(value.AsString());
        return true;
    case propTimeKind:
        FTimeKind = static_cast<TTimeKind>(static_cast<uint8_t>(value.AsInteger()));
        return true;
    default:
        RaiseInvalidProp("TQvConnection.SetProp", prop);
    }
}

bool TQvConnection::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propUserID:
        value = Variant(FUsername);
        return true;
    case propPassword:
        value = Variant(FPassword);
        return true;
    case propDataSource:
        value = Variant(FServer);
        return true;
    // Fixed answers of the base. DoError reads the time-out through here and writes it back after
    // closing the session.
    case propConnectionTimeout:
    case propParamDescSetting:
    case propLastInsertId:
        value = Variant(static_cast<int32_t>(0));
        return true;
    case propConnAutoCommit:
        value = Variant(FAutoCommitFlag);
        return true;
    case propIsolationLevel:
        value = Variant(static_cast<int64_t>(FIsolationLevel));
        return true;
    case propGuidWithBraces:
        value = Variant(FGuidWithBraces);
        return true;
    case 50:
        value = Variant(FHttpOptions->Enabled());
        return true;
    case 51:
        value = Variant(FHttpOptions->Url());
        return true;
    case 52:
        value = Variant(FHttpOptions->Username());
        return true;
    case 53:
        value = Variant(FHttpOptions->Password());
        return true;
    case 54:
        value = Variant(FHttpOptions->Token());
        return true;
    case 55:
        value = Variant(static_cast<int64_t>(FHttpOptions->AuthenticationType()));
        return true;
    case 56:
        value = Variant(FHttpOptions->TrustServerCertificate());
        return true;
    case 57:
        value = Variant(FProxyOptions->Hostname());
        return true;
    case 58:
        value = Variant(FProxyOptions->Port());
        return true;
    case 59:
        value = Variant(FProxyOptions->Username());
        return true;
    case 60:
        value = Variant(FProxyOptions->Password());
        return true;
    case 61:
        value = Variant(static_cast<int32_t>(FProxyOptions->SocksVersion()));
        return true;
    case 62:
        value = Variant(FProxyOptions->ResolveDNS());
        return true;
    case 63:
        value = Variant(FProxyOptions->UseSystemSettings());
        return true;
    case 64:
        value = Variant(FSSLOptions->Enabled());
        return true;
    case 65:
        value = Variant(FSSLOptions->CA());
        return true;
    case 66:
        value = Variant(FSSLOptions->Cert());
        return true;
    case 67:
        value = Variant(FSSLOptions->Key());
        return true;
    case 68:
        value = Variant(FSSLOptions->Cipher());
        return true;
    case 69:
        value = Variant(FSSLOptions->IgnoreServerCertificateValidity());
        return true;
    case 70:
        value = Variant(FSSLOptions->IgnoreServerCertificateConstraints());
        return true;
    case 71:
        value = Variant(FSSLOptions->TrustServerCertificate());
        return true;
    case 72:
        value = Variant(FSSLOptions->IgnoreServerCertificateInsecurity());
        return true;
    case 73:
        value = Variant(FSSLOptions->KeyPassword());
        return true;
    case 74:
        value = Variant(FSSHOptions->Enabled());
        return true;
    case 75:
        value = Variant(FSSHOptions->Hostname());
        return true;
    case 76:
        value = Variant(FSSHOptions->Port());
        return true;
    case 77:
        value = Variant(FSSHOptions->Username());
        return true;
    case 78:
        value = Variant(FSSHOptions->Password());
        return true;
    case 79:
        value = Variant(FSSHOptions->ClientKey());
        return true;
    case 80:
        value = Variant(FSSHOptions->ServerKey());
        return true;
    case 81:
        value = Variant(FSSHOptions->Path());
        return true;
    case 82:
        value = Variant(FSSHOptions->ClientKeyPassword());
        return true;
    case propTimeKind:
        value = Variant(static_cast<int64_t>(FTimeKind));
        return true;
    default:
        RaiseInvalidProp("TQvConnection.GetProp", prop);
    }
}

// ---------------------------------------------------------------------------
// TQvConnector and helpers

void TQvConnector::SetTransportOptions(THttpOptions* http, TProxyOptions* proxy, TSSLOptions* ssl,
                                       TSSHOptions* ssh) {
    // Only pointers are kept: the option objects stay with their owner and must live as long as
    // the connector uses them. Later changes to them are seen here.
    FHttpOptions = http;
    FProxyOptions = proxy;
    FSSLOptions = ssl;
    FSSHOptions = ssh;
}

// Walks a list separated by semicolons; position counts from 1 and moves on with each call. For
// "a; b" it goes from 1 to 3 with "a", then to 5 with "b". An item between two semicolons is
// returned as an empty string, so the end of the list is told by a position beyond the text's
// length, not by an empty result.
std::string ExtractNextItem(const std::string& text, int32_t& position) {
    const size_t start = position < 1 ? 0 : static_cast<size_t>(position - 1);
    if (start >= text.size()) {
        position = static_cast<int32_t>(text.size()) + 1;
        return "";
    }
    const size_t p = text.find(';', start);
    const size_t end = p == std::string::npos ? text.size() : p;
    position = static_cast<int32_t>(p == std::string::npos ? text.size() + 1 : p + 2);
    return TrimBlanks(text.substr(start, end - start));
}

} // namespace tessaly
