/*
 * Fills a record set from a SQL command, on the caller's thread or, for a non-blocking command, on
 * a worker that FetchAll starts and StopFetchThread ends. Both threads go through Fetch, which
 * takes the command's fetch lock, while atomic flags report the first block, the running worker
 * and the request to stop. ParseTablesInfo matches the tables of the statement with the table
 * list, and the key and identity lookups pick fields by the updating table of that list. A wait
 * for the worker must be made without holding the fetch lock, because the worker needs it to
 * deliver a block.
 */
#include "mssql/SqlRecordSet.h"

#include <chrono>
#include <thread>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/QvSQLParser.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

constexpr int32_t lxAs = 102;
constexpr int32_t lxDot = 14;
constexpr int32_t lxComma = 12;
// 4 shifted left by 20 bits is 4,194,304 bytes, or 4 MiB, for the stack of the fetch worker.
constexpr size_t FetchThreadStackSize = 4u << 20;

// Lexeme codes from 100 up count as keywords, so lxAs (102) is one, while lxDot (14) and lxComma
// (12) are not. ParseTablesInfo uses this to see where a table name must end.
bool IsKeywordCode(int32_t code) {
    return code >= 100;
}

// Returns lcEnd when only blanks are left, so callers have to test for it. On return lexem holds
// the text that belongs to the returned code.
int32_t NextNonBlank(TSQLParser& parser, std::string& lexem) {
    int32_t code = parser.GetNext(lexem);
    while (code == lcBlank)
        code = parser.GetNext(lexem);
    return code;
}

// Marks the caller's navigation for its duration: the core asks GetEof inside it while
// the fetch lock is held, and a wait for the worker there could never end.
class TNavigationScope {
public:
    // A depth rather than a flag, so that an inner navigation call does not clear the mark of the
    // outer one. The destructor lowers it also when the core throws.
    explicit TNavigationScope(int32_t& depth) : FDepth(depth) { ++FDepth; }
    ~TNavigationScope() { --FDepth; }
    TNavigationScope(const TNavigationScope&) = delete;
    TNavigationScope& operator=(const TNavigationScope&) = delete;

private:
    int32_t& FDepth;
};

// Holds the command's fetch lock for a scope (a no-op for a blocking command).
class TFetchLockScope {
public:
    explicit TFetchLockScope(TSqlCommand* command) : FCommand(command) {
        if (FCommand != nullptr)
            FCommand->LockFetch();
    }
    ~TFetchLockScope() {
        if (FCommand != nullptr)
            FCommand->UnlockFetch();
    }
    TFetchLockScope(const TFetchLockScope&) = delete;
    TFetchLockScope& operator=(const TFetchLockScope&) = delete;

private:
    TSqlCommand* FCommand;
};

} // namespace

// ---------------------------------------------------------------- class functions

bool TSqlRecordSetClassFunctions::IsBlobDataType(uint16_t dataType) const {
    return TQvRecordSetClassFunctions::IsBlobDataType(dataType) || dataType == dtXml;
}

int32_t TSqlRecordSetClassFunctions::GetFieldDataSize(uint16_t dataType, uint16_t length) const {
    if (dataType == dtInt8 || dataType == dtUInt8)
        return 1;
    return TQvRecordSetClassFunctions::GetFieldDataSize(dataType, length);
}

std::unique_ptr<TFieldDesc> TSqlRecordSetClassFunctions::NewFieldDesc() const {
    return std::make_unique<TSqlFieldDesc>(this);
}

// The instance is built on the first call and lives until the program ends, so the returned
// pointer can be kept and compared.
TRecordSetClass SqlRecordSetClass() {
    static const TSqlRecordSetClassFunctions instance;
    return &instance;
}

// ---------------------------------------------------------------- life cycle

void TSqlRecordSet::Init() {
    // The base goes first, so that its own defaults cannot overwrite the two set here.
    TQvRecordSet::Init();
    FFetchRows = 25;
    FCursorUpdate = true;
}

TSqlRecordSet::~TSqlRecordSet() {
    // The worker uses the command, which the base destructor frees.
    StopFetchThread();
}

void TSqlRecordSet::CreateCommand() {
    std::unique_ptr<TQvCommand> command = GetCommandClass()();
    // The mark is set before AdoptCommand takes the pointer over, as command is empty afterwards.
    // A command of another class is adopted without the mark.
    if (auto* sql = dynamic_cast<TSqlCommand*>(command.get()))
        sql->SetOwnedByRecordSet(true);
    AdoptCommand(std::move(command));
}

void TSqlRecordSet::SetCommand(TQvCommand* value) {
    TQvRecordSet::SetCommand(value);
    // A second, typed pointer to the same command, which owns nothing. It is null for a null
    // command or one that is not a TSqlCommand, and for this reason the methods below test it
    // before use.
    FSqlCommand = dynamic_cast<TSqlCommand*>(value);
}

// ---------------------------------------------------------------- tables

std::string TSqlRecordSet::NormalizeNamePart(const std::string& part) {
    // A missing part comes back unquoted. Otherwise an empty schema could turn into a pair of
    // quotes, and the empty() tests in GetFullTableName would take it for a real one.
    if (TrimBlanks(part).empty())
        return part;
    TSQLInfo* info = FCommand->GetSQLInfo();
    return FCommand->CommandFlag21() ? info->Quote(part) : info->QuoteIfNeeded(part);
}

// With the current catalog db1 and names that need no quotes, db1, dbo and t give dbo.t, while
// db2, dbo and t give db2.dbo.t. An empty schema with a foreign catalog keeps both dots, as in
// db2..t. Both catalogs are normalised the same way before they are compared, without regard to
// case.
void TSqlRecordSet::GetFullTableName(std::string& result, const std::string& catalog,
                                     const std::string& schema, const std::string& name,
                                     const std::string& currentCatalog) {
    const std::string c = NormalizeNamePart(catalog);
    const std::string s = NormalizeNamePart(schema);
    const std::string n = NormalizeNamePart(name);
    if (!c.empty() && !SameText(c, NormalizeNamePart(currentCatalog)))
        result = c + "." + s + "." + n;
    else if (!s.empty())
        result = s + "." + n;
    else
        result = n;
}

// Each round of the main loop handles one table reference: it reads the name, reads the alias,
// moves on to the next reference and then matches the name with the table list. The flag is
// cleared before the early returns, so a statement without a FROM clause reports no added tables.
void TSqlRecordSet::ParseTablesInfo() {
    FTablesAdded = false;
    TQvTablesInfo* tables = TablesInfo();
    if (tables == nullptr)
        return;
    TSQLInfo* info = FCommand->GetSQLInfo();
    std::unique_ptr<TSQLParser> parser = FCommand->GetParserClass().Create(FCommand->SQL());
    // Blanks must be delivered because they separate a name from its alias. With blanks omitted,
    // the name loop could not tell where "t x" has to be split.
    parser->SetOmitBlank(false);
    parser->SetOmitComment(true);
    parser->SetQuotedString(true);

    std::string lexem;
    int32_t code = parser->SkipToOneOf({lxWith, lxSelect}, false);
    if (code == lxWith)
        code = parser->SkipToCode(lxSelect, true);
    if (code != lxSelect || parser->SkipToCode(lxFrom, true) != lxFrom)
        return;

    // Aliases of an earlier parse must go, because an entry with an alias counts further down as
    // taken by another reference of this statement.
    for (int32_t i = 0; i < tables->GetCount(); ++i)
        tables->GetItem(i)->SetTableAlias("");

    // Stays empty without a connection. A catalog written in the statement then differs from it
    // and is kept in the full name.
    std::string currentDatabase;
    if (TQvConnection* connection = GetConnection())
        currentDatabase = info->NormalizeName(connection->Database(), false, false);

    // Tables read inside brackets wait here for the alias that follows the closing bracket, since
    // that alias belongs to the whole group.
    std::vector<TQvTableInfo*> pending;
    bool inParens = false;
    bool inJoinGroup = false;
    int32_t referenceIndex = 0;
    // Bounded by the text: every round reads at least one lexeme or stops.
    for (bool more = true; more; ++referenceIndex) {
        more = false;
        // True for the round right after a closing bracket. That round reads no name, only the
        // alias of the group, and so it puts its first lexeme back.
        const bool joinGroupEnded = inJoinGroup;
        bool parensAtStart = inParens;

        // The first lexeme of the name.
        std::string name;
        code = NextNonBlank(*parser, lexem);
        if (code == lcEnd)
            break;
        if (inJoinGroup) {
            parser->StepBack();
        } else if (!inParens && code == lxLeftBracket) {
            // A bracket in place of a name opens a derived table, so its own FROM is looked up and
            // the first name after it is read in this same round.
            if (parser->SkipToOneOf({lxFrom}, true) == lxFrom) {
                inParens = true;
                parensAtStart = true;
                code = NextNonBlank(*parser, lexem);
                if (code == lxLeftBracket || code == lcEnd)
                    parser->StepBack();
                else
                    name = lexem;
            }
        } else if (inParens && code == lxLeftBracket) {
            parser->StepBack();
            parser->SkipToCode(lxRightBracket, true);
            code = NextNonBlank(*parser, lexem);
            if (code != lcEnd)
                name = lexem;
        } else if (code == lxComma || code == lxRightBracket || code == lxSemicolon || IsKeywordCode(code)) {
            // No name here ("FROM , t", "FROM WHERE"): the separator is read again.
            parser->StepBack();
        } else {
            name = lexem;
        }

        // The rest of the name: db . dbo . t, [a b].[c] and f(1, 2) are read whole.
        if (!name.empty()) {
            // Counts open brackets, so that a comma or blank between arguments does not end the
            // name. "dbo.f(1, 2) x" is read as dbo.f(1,2) without the blank, and once the depth is
            // back at 0 the blank before x ends it.
            int32_t depth = code == lxLeftBracket ? 1 : 0;
            int32_t prev = code;
            for (;;) {
                code = parser->GetNext(lexem);
                if (code == lcEnd)
                    break;
                if (code == lcBlank) {
                    code = NextNonBlank(*parser, lexem);
                    if (code == lcEnd)
                        break;
                    // A blank ends the name unless a dot stands on one side of it. "db . dbo . t
                    // x" gives db.dbo.t, and x is put back to be read as the alias.
                    if (code != lxDot && prev != lxDot && depth == 0) {
                        parser->StepBack();
                        break;
                    }
                }
                // At depth 0 a separator or a keyword ends the name and is put back for the steps
                // below. A keyword right after a dot still belongs to the name, because a column
                // or table part may be spelled like one.
                if (depth == 0 && (code == lxRightBracket || code == lxComma || code == lxSemicolon ||
                                   (IsKeywordCode(code) && prev != lxDot))) {
                    parser->StepBack();
                    break;
                }
                if (code == lxLeftBracket)
                    ++depth;
                else if (code == lxRightBracket)
                    --depth;
                name += lexem;
                prev = code;
            }
        }

        // The alias.
        std::string alias;
        bool endedWithComma = false;
        bool statementEnded = false;
        code = NextNonBlank(*parser, lexem);
        if (code == lxComma) {
            endedWithComma = true;
        } else if (code == lxSemicolon || code == lcEnd) {
            // A semicolon ends the search for references, so tables of a following statement in
            // the same text are not added.
            statementEnded = true;
        } else if (code == lxAs) {
            // After AS a quoted string is accepted as an alias too; without AS only an identifier
            // is. Anything else is put back.
            code = NextNonBlank(*parser, lexem);
            if (code == lcIdent || code == lcString)
                alias = lexem;
            else
                parser->StepBack();
        } else if (code == lcIdent) {
            alias = lexem;
        } else {
            // The lexeme may be the JOIN or WHERE that the skip below has to find, so it must not
            // be consumed here.
            parser->StepBack();
        }
        if (joinGroupEnded) {
            // A group without an alias leaves its tables as they are. The list is emptied in
            // either case, so that a later group cannot rename them.
            for (TQvTableInfo* t : pending) {
                if (!alias.empty())
                    t->SetTableAlias(info->NormalizeName(alias, false, false));
            }
            pending.clear();
            inJoinGroup = false;
        }

        // Where the next reference starts, if there is one.
        if (endedWithComma) {
            more = true;
        } else if (!statementEnded) {
            // A comma or JOIN leads to the next reference, and whatever stands before it, such as
            // an ON condition, is passed over.
            code = parser->SkipToOneOf({lxComma, lxJoin, lxWhere, lxHaving, lxGroup, lxOrder, lxUnion},
                                       inParens);
            // These clauses end the list of tables. Only a UNION behind them can bring another
            // SELECT, whose FROM is then searched for.
            if (code == lxWhere || code == lxHaving || code == lxGroup || code == lxOrder)
                code = parser->SkipToOneOf({lxUnion}, inParens);
            if (code == lxUnion) {
                code = parser->SkipToCode(lxFrom, true);
                more = code == lxFrom;
            } else if (inParens && code == lxRightBracket) {
                // For "FROM (SELECT a FROM t) x" the first round reads t, stops at the closing
                // bracket and puts t into pending. The extra round requested here reads x and
                // gives it to t as its alias.
                inParens = false;
                inJoinGroup = true;
                more = true;
            } else {
                more = code != lcEnd;
            }
        }

        // Comes after more has been decided, so a reference without a name, such as the alias
        // round of a group, is skipped without ending the loop.
        if (name.empty())
            continue;
        const std::string normalized = info->NormalizeName(name, false, false);
        if (TrimBlanks(normalized).empty())
            DataAccessError(SqlRecordSetConsts::STableNameCannotBeEmpty);
        TSQLObjectInfo parts;
        info->SplitObjectName(normalized, parts);
        std::string fullName;
        GetFullTableName(fullName, info->UnQuote(parts.Catalog), parts.Schema, parts.Name, currentDatabase);
        // An alias given inside brackets is not visible outside them. It is dropped, and the table
        // gets the alias of the group instead.
        const bool grouped = parensAtStart || joinGroupEnded;
        if (grouped)
            alias.clear();
        else if (!alias.empty())
            alias = info->NormalizeName(alias, false, false);

        TQvTableInfo* table = nullptr;
        if (referenceIndex == 0 && !more && tables->GetCount() == 1) {
            // A single-table statement whose one table came from the result's
            // metadata under another name (a synonym or a view): the statement's
            // name becomes its alias.
            table = tables->GetItem(0);
            if (!SameText(table->TableName(), fullName)) {
                if (alias.empty())
                    alias = fullName;
                table->SetFromMetaData(true);
            }
        } else {
            // In "t a JOIN t b" the second reference finds t only with the alias a, so a second
            // entry for t is added and gets b. An entry that has no alias yet is reused, which
            // keeps a table known from the metadata from being listed twice.
            table = tables->FindByNameAndAlias(fullName, alias, false);
            if (table == nullptr)
                table = tables->FindByName(fullName);
            if (table == nullptr || !table->TableAlias().empty()) {
                table = tables->Add();
                table->SetTableName(fullName);
                table->SetTableAlias("");
                table->SetFromMetaData(true);
                FTablesAdded = true;
            }
        }
        if (grouped || inParens)
            pending.push_back(table);
        if (!alias.empty())
            table->SetTableAlias(alias);
    }
}

bool TSqlRecordSet::NeedInitFields() {
    return FCommand->CommandFlag31() || (FSqlCommand != nullptr && FSqlCommand->OpenNext()) ||
           TQvRecordSet::NeedInitFields();
}

// Compares FBaseTableName, not the name the statement uses, and follows the list's own case rule.
// The first match wins. Entries of another class are passed over but still count in the index, and
// -1 means no match.
int32_t TSqlRecordSet::IndexOfTableByAltName(const std::string& name) {
    TQvTablesInfo* tables = TablesInfo();
    if (tables == nullptr)
        return -1;
    for (int32_t i = 0; i < tables->GetCount(); ++i) {
        const auto* table = dynamic_cast<const TSqlTableInfo*>(tables->GetItem(i));
        if (table == nullptr)
            continue;
        const bool same =
            tables->CaseSensitive() ? table->FBaseTableName == name : SameText(table->FBaseTableName, name);
        if (same)
            return i;
    }
    return -1;
}

// Collects key and identity fields, only those of the updating table unless allTables is set. The
// core's own choice is used only when nothing was found and UseCoreKeyFields allows it.
void TSqlRecordSet::GetKeyFieldDescs(TFieldDescArray& fields, bool allTables) {
    fields.clear();
    TQvTableInfo* updating = GetUpdatingTableInfo();
    for (int i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* f = Fields()[i];
        if (f->HasParent())
            continue;
        auto* sf = dynamic_cast<TSqlFieldDesc*>(f);
        if (!allTables && (sf == nullptr || sf->TableInfo != updating))
            continue;
        if (!f->IsKey() && !f->IsAutoIncrement())
            continue;
        // A column selected twice in a row is taken once. Only the last field taken is compared,
        // so a repeat with another key field in between is kept.
        if (!fields.empty()) {
            auto* last = dynamic_cast<TSqlFieldDesc*>(fields.back());
            if (last != nullptr && sf != nullptr && last->ActualName() == sf->ActualName() &&
                last->FBaseTableName == sf->FBaseTableName)
                continue;
        }
        fields.push_back(f);
    }
    if (fields.empty() && UseCoreKeyFields())
        TQvRecordSet::GetKeyFieldDescs(fields, allTables);
}

void TSqlRecordSet::DetectIdentityField() {
    // Both are cleared first, so fields of an earlier description cannot survive when the new one
    // has no such column.
    FIdentityField = nullptr;
    FTimestampField = nullptr;
    TQvTableInfo* updating = GetUpdatingTableInfo();
    // From the last field to the first: the first such fields of the list win.
    for (int i = Fields().Count() - 1; i >= 0; --i) {
        TFieldDesc* f = Fields()[i];
        if (f->HasParent())
            continue;
        auto* sf = dynamic_cast<TSqlFieldDesc*>(f);
        const bool ofUpdating = sf != nullptr && updating != nullptr && sf->TableInfo == updating;
        // The read-only mark goes to the auto-increment fields of every table, but only one of the
        // updating table can become the identity field.
        if (f->IsAutoIncrement()) {
            if (FMarkReadOnlyFields)
                f->SetReadOnly(true);
            if (ofUpdating)
                FIdentityField = f;
        }
        if (sf != nullptr && sf->FIsTimestamp && !f->Hidden() && ofUpdating)
            FTimestampField = f;
    }
}

void TSqlRecordSet::RaiseMaxTimestamp(TSqlTableInfo& table, const uint8_t* rowversion) {
    // The bytes 00 00 00 00 00 00 07 D1 build up 0x07D1, which is 2001. A maximum of 2000 is
    // raised to it, while a maximum of 2001 or more stays. The caller must pass at least 8
    // readable bytes.
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | rowversion[i];
    if (value > table.FMaxTimestamp)
        table.FMaxTimestamp = value;
}

// ---------------------------------------------------------------- values

void TSqlRecordSet::GetFieldAsVariant(TFieldDesc* field, const void* recBuf, Variant& value,
                                      bool useRollback) {
    if (field->DataType() != dtXml) {
        TQvRecordSet::GetFieldAsVariant(field, recBuf, value, useRollback);
        return;
    }
    TBlob* blob = GetBlob(field, recBuf);
    // A field without a blob object and a field marked null both read as Null, not as an empty
    // string.
    if (blob == nullptr || GetNull(field, recBuf)) {
        value = Variant::Null();
        return;
    }
    // The rollback copy is shown for this read only, and the blob goes back to its
    // current data also when the read fails.
    const bool showRollback = useRollback && blob->CanRollback() && !blob->GetUseRollback();
    // A blob that already shows its rollback copy is read as it stands, and its setting is not
    // switched off afterwards, because whoever set it still relies on it.
    if (!showRollback) {
        value = Variant(blob->GetAsString());
        return;
    }
    blob->SetUseRollback(true);
    struct TRestore {
        TBlob* Blob;
        ~TRestore() { Blob->SetUseRollback(false); }
    } restore{blob};
    value = Variant(blob->GetAsString());
}

void TSqlRecordSet::CreateComplexField(void* recBuf, TFieldDesc* field) {
    const uint16_t t = field->DataType();
    if (t != dtBlob && t != dtMemo && t != dtWideMemo && t != dtXml) {
        TQvRecordSet::CreateComplexField(recBuf, field);
        return;
    }
    // The argument is true for wide memo and XML, the two kinds held as Unicode text. Rollback is
    // enabled before the blob goes into the record, so a value set later can be undone.
    auto* blob = new TBlob(t == dtWideMemo || t == dtXml);
    blob->EnableRollback();
    SetBlob(field, recBuf, blob);
}

void TSqlRecordSet::FreeComplexField(void* recBuf, TFieldDesc* field) {
    TQvRecordSet::FreeComplexField(recBuf, field);
    if (field->DataType() != dtXml)
        return;
    void* slot = static_cast<uint8_t*>(recBuf) + field->DataOffset();
    TSharedObject* obj = GetObjectFromBuf(slot);
    if (obj == nullptr)
        return;
    // The count is read before Free, since the object may no longer exist after it. The slot is
    // cleared only if this was the last reference.
    const bool last = obj->RefCount() == 1;
    TSharedObject::Free(obj);
    if (last)
        PutObjectToBuf(slot, nullptr);
}

void TSqlRecordSet::GetFieldStrValue(std::string& result, const void* recBuf, TFieldDesc* field) {
    if (GetNull(field, recBuf)) {
        result.clear();
        return;
    }
    Variant value;
    // The qualified call goes straight to the core's conversion and bypasses the XML branch and
    // any override in a derived class.
    TQvRecordSet::GetFieldAsVariant(field, recBuf, value, false);
    result = value.IsNull() || value.IsEmpty() ? std::string() : value.AsString();
}

bool TSqlRecordSet::GetGuidWithBraces() const {
    TQvConnection* connection = GetConnection();
    return connection == nullptr || connection->GuidWithBraces();
}

// The connection's setting is remembered on each call, so the last known value still answers once
// the connection is gone.
bool TSqlRecordSet::GetDisconnectedMode() {
    if (TQvConnection* connection = GetConnection())
        FDisconnectedMode = connection->DisconnectedMode();
    return FDisconnectedMode;
}

// ---------------------------------------------------------------- navigation

void TSqlRecordSet::WaitForFirstRows() const {
    if (!FFetchThreadRunning.load(std::memory_order_acquire))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FetchWaitTimeoutMs);
    while (FFetching.load(std::memory_order_acquire) && FFetchThreadRunning.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw Exception(FormatArgs, SqlRecordSetConsts::SFetchWaitTimeout,
                            static_cast<int32_t>(FetchWaitTimeoutMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool TSqlRecordSet::GetEof() const {
    // The core answers directly when there is no worker to wait for, or when this is the worker
    // itself, which would otherwise wait for its own first block.
    if (FSqlCommand == nullptr || !FSqlCommand->NonBlocking() || FFetchThread == nullptr ||
        FNavigationDepth > 0 || OnFetchThread())
        return TQvRecordSet::GetEof();
    bool atChainEnd = false;
    {
        TFetchLockScope lock(FSqlCommand);
        atChainEnd = FCurrentItem == nullptr || FCurrentItem->Next == nullptr;
    }
    // Not under the lock: the worker needs it to link the block waited for.
    if (atChainEnd)
        WaitForFirstRows();
    TFetchLockScope lock(FSqlCommand);
    return TQvRecordSet::GetEof();
}

int32_t TSqlRecordSet::GetRecordCount() const {
    TFetchLockScope lock(FSqlCommand);
    return TQvRecordSet::GetRecordCount();
}

bool TSqlRecordSet::OnFetchThread() const {
    return FFetchThread != nullptr && TThread::CurrentThreadID() == FFetchThread->ThreadID();
}

void TSqlRecordSet::GetNextRecord(void* recBuf) {
    TNavigationScope navigation(FNavigationDepth);
    TFetchLockScope lock(FSqlCommand);
    TQvRecordSet::GetNextRecord(recBuf);
}

void TSqlRecordSet::GetPriorRecord(void* recBuf) {
    TNavigationScope navigation(FNavigationDepth);
    TFetchLockScope lock(FSqlCommand);
    TQvRecordSet::GetPriorRecord(recBuf);
}

// The reset also runs when Fetch throws, so a later ordinary fetch does not jump to this row
// again.
void TSqlRecordSet::PositionedFetch(int64_t row) {
    FFetchPositioned = true;
    FFetchType = 1;
    FFetchRow = row;
    struct TReset {
        TSqlRecordSet* Self;
        ~TReset() {
            Self->FFetchPositioned = false;
            Self->FFetchType = 8;
        }
    } reset{this};
    Fetch(false);
}

// A static or keyset cursor jumps with one positioned fetch, while a dynamic one is walked back
// block by block. Without a server cursor only the core's move is needed. The lock is taken last
// because Fetch takes it for itself.
void TSqlRecordSet::SetToBegin() {
    if (IsServerCursor()) {
        if (IsStaticOrKeysetCursor()) {
            PositionedFetch(1);
        } else if (IsDynamicCursor()) {
            // Bounded by the rows before the cursor: each round fetches a block back.
            while (Fetch(true)) {
            }
        }
    }
    TFetchLockScope lock(FSqlCommand);
    TQvRecordSet::SetToBegin();
}

void TSqlRecordSet::SetToEnd() {
    if (IsServerCursor() && IsStaticOrKeysetCursor())
        PositionedFetch(2);
    else if (FSqlCommand == nullptr || !FSqlCommand->NonBlocking())
        FetchAll();
    else
        WaitForFetchEnd(FetchWaitTimeoutMs);
    TFetchLockScope lock(FSqlCommand);
    TQvRecordSet::SetToEnd();
}

void TSqlRecordSet::AppendRecord(void* recBuf) {
    if (!IsServerCursor()) {
        TQvRecordSet::AppendRecord(recBuf);
        return;
    }
    // Runs before the local items are touched: if it throws, none of the steps below are carried
    // out.
    InternalAppend(recBuf);
    if (!FCursorUpdate) {
        if (FirstItem() == nullptr) {
            PItemHeader item = AppendItem();
            BlockMan().PutRecord(item, recBuf);
            FCurrentItem = nullptr;
            FBof = false;
        } else {
            // The buffer is not put into a block on this path, so its complex values are released
            // here. The new row is then reached by moving to the end.
            FreeComplexFields(recBuf, true);
            SetToEnd();
            FCurrentItem = LastItem();
            FBof = FirstItem() == nullptr;
            FEof = LastItem() == nullptr;
        }
        return;
    }
    // An item already in the chain is reused for the new row. Its old complex values are freed
    // before PutRecord overwrites the pointers to them, which would otherwise leak.
    PItemHeader item = FirstItem() != nullptr ? FirstItem() : LastItem();
    if (item == nullptr)
        item = AppendItem();
    else
        FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
    BlockMan().PutRecord(item, recBuf);
    if (IsStaticOrKeysetCursor()) {
        SetFirstItem(nullptr);
        SetLastItem(nullptr);
        FCurrentItem = nullptr;
        SetToEnd();
        return;
    }
    // A server cursor that is neither static, keyset nor dynamic must not get this far.
    Assert(IsDynamicCursor(), "TSqlRecordSet.AppendRecord");
    if (TData::HasComplexFields()) {
        for (int i = 0; i < Fields().Count(); ++i) {
            if (TBlob* blob = Fields()[i]->IsBlob() ? GetBlob(Fields()[i], recBuf) : nullptr)
                blob->Commit();
        }
    }
    SetFirstItem(nullptr);
    FCurrentItem = nullptr;
    FLastFetchBack = false;
    SetToEnd();
}

void TSqlRecordSet::DeleteRecord() {
    if (!IsServerCursor()) {
        TQvRecordSet::DeleteRecord();
        return;
    }
    Assert(FCurrentItem != nullptr, MemDataRecordsConsts::SNoCurrentItem);
    InternalDelete();
    // FCurrentItem is cleared before the item is deleted, so it never points to a freed item while
    // the fetches below run.
    PItemHeader current = FCurrentItem;
    FCurrentItem = nullptr;
    DeleteItem(current);
    if (IsDynamicCursor()) {
        FRecordCount = -1;
        FLastFetchBack = false;
    }
    // The rows that follow are tried first. If the deleted row was the last one, the chain is
    // still empty and a block is fetched backwards. With no rows on either side, FCurrentItem ends
    // up null.
    Fetch(false);
    FCurrentItem = FirstItem();
    if (FCurrentItem == nullptr) {
        Fetch(true);
        FCurrentItem = FirstItem();
    }
}

void TSqlRecordSet::SetIndexFieldNames(const std::string& value) {
    // Checked before the base call, so a refused value does not replace the current index fields.
    // With cached updates, sorting stays allowed.
    if (IsServerCursor() && !CachedUpdates())
        DataAccessError(SqlRecordSetConsts::SLocalSortingServerCursor);
    TQvRecordSet::SetIndexFieldNames(value);
}

void TSqlRecordSet::SortItems() {
    if (FSqlCommand != nullptr && FSqlCommand->NonBlocking() && FFetchThread != nullptr) {
        // Sorting relinks the chain the worker appends to: the rows are all in first.
        if (!WaitForFetchEnd(FetchWaitTimeoutMs))
            throw Exception(FormatArgs, SqlRecordSetConsts::SFetchWaitTimeout,
                            static_cast<int32_t>(FetchWaitTimeoutMs));
        // Checked only after the worker has ended, so that a result cut short by an error is
        // reported instead of being sorted as if it were complete.
        RethrowFetchError();
    }
    TFetchLockScope lock(FSqlCommand);
    TQvRecordSet::SortItems();
}

// ---------------------------------------------------------------- fetching

bool TSqlRecordSet::Fetch(bool fetchBack) {
    // The fetch lock before the clones' lock, on both threads, so the two locks are
    // always taken in one order.
    TFetchLockScope lock(FSqlCommand);
    if (FFetchError != nullptr && !FFetchThreadRunning.load(std::memory_order_acquire))
        RethrowFetchError();
    return TQvRecordSet::Fetch(fetchBack);
}

bool TSqlRecordSet::FetchBlock(bool fetchBack) {
    TFetchLockScope lock(FSqlCommand);
    return TQvRecordSet::FetchBlock(fetchBack);
}

void TSqlRecordSet::DoBeforeFetch(bool& cancel) {
    // The worker reads only the atomic stop flag; the core's cancel flag belongs to
    // the caller's thread.
    cancel = FStopFetch.load(std::memory_order_acquire) || (!OnFetchThread() && FFetchCanceled);
    // The handler receives the computed value and may change it either way. It runs on whichever
    // thread fetches, so during a background fetch it is called on the worker and must not assume
    // the caller's thread.
    if (BeforeFetch)
        BeforeFetch(cancel);
    // Without this a cancelled fetch-all would leave the command marked as still reading
    // everything.
    if (cancel && FCommand->GetCursorState() == csFetchingAll)
        FCommand->SetCursorState(csFetching);
}

void TSqlRecordSet::DoAfterFetch() {
    // With a background fetch the handler runs when the fetch-all has ended.
    if (OnFetchThread()) {
        SyncClones();
        return;
    }
    TQvRecordSet::DoAfterFetch();
}

void TSqlRecordSet::FetchAllRows(bool background) {
    struct TClear {
        std::atomic<bool>& Flag;
        // Clears the flag on every way out, including an exception or a result without rows, so
        // WaitForFirstRows does not wait for a block that will not come.
        ~TClear() { Flag.store(false, std::memory_order_release); }
    } clear{FFetching};
    // Bounded by the rows of the result: each round adds a block or ends.
    while (!(background && FStopFetch.load(std::memory_order_acquire))) {
        if (!Fetch(false))
            break;
        // The first block is enough to release a caller waiting in WaitForFirstRows; the remaining
        // blocks follow while it already reads.
        if (background)
            FFetching.store(false, std::memory_order_release);
    }
}

void TSqlRecordSet::FetchAll() {
    // A state past csFetchingAll is not set back, except for a dynamic cursor, which is read again
    // on each call.
    if (FCommand->GetCursorState() < csFetchingAll || IsDynamicCursor())
        FCommand->SetCursorState(csFetchingAll);
    if (FSqlCommand == nullptr || !FSqlCommand->NonBlocking()) {
        FetchAllRows(false);
        return;
    }
    // An earlier worker must be gone before the error and the flags are reset, because it uses the
    // same ones.
    StopFetchThread();
    FFetchError.reset();
    FStopFetch.store(false, std::memory_order_release);
    StringHeap().SetThreadSafety(true);
    // Both flags are set before the thread starts. Set inside it, they could still be false when
    // the caller asks for GetEof, which would then not wait for the first rows.
    FFetching.store(true, std::memory_order_release);
    FFetchThreadRunning.store(true, std::memory_order_release);
    FFetchThread = std::make_unique<TAnonymousThread>(
        [this](TAnonymousThread&) {
            try {
                FetchAllRows(true);
            } catch (const Exception& e) {
                bool fail = true;
                OnFetchException(e, fail);
                if (fail)
                    FFetchError = e.Clone();
            } catch (const std::exception& e) {
                FFetchError = std::make_unique<Exception>(e.what());
            }
            OnFetchTerminate();
            FFetchThreadRunning.store(false, std::memory_order_release);
        },
        FetchThreadStackSize);
    // Started only after FFetchThread is assigned, because OnFetchThread compares thread ids
    // through that pointer, also on the worker.
    FFetchThread->Start();
}

void TSqlRecordSet::OnFetchException(const Exception& e, bool& fail) {
    // A cancelled opening is recognised by its message text, so that text has to stay the same
    // constant where it is raised.
    fail = !(IsIgnoredFetchError(e) || e.Message() == QvRecordSetConsts::SOpeningWasCanceled);
}

void TSqlRecordSet::OnFetchTerminate() {
    StringHeap().SetThreadSafety(false);
}

// True at once when there is no worker. A caller that holds the fetch lock would keep the worker
// from finishing, so both SetToEnd and SortItems wait before they take it.
bool TSqlRecordSet::WaitForFetchEnd(uint32_t timeoutMs) {
    if (FFetchThread == nullptr)
        return true;
    return FFetchThread->WaitFor(timeoutMs);
}

void TSqlRecordSet::RethrowFetchError() {
    if (FFetchError == nullptr)
        return;
    // The error is moved out before it is raised, so it is reported once and the next call does
    // not fail with it again.
    std::unique_ptr<Exception> error = std::move(FFetchError);
    error->Raise();
}

// Does nothing without a worker, so it can be called repeatedly. FFetchError is left in place, and
// an error of the stopped worker can still reach the caller.
void TSqlRecordSet::StopFetchThread() {
    if (FFetchThread == nullptr)
        return;
    FStopFetch.store(true, std::memory_order_release);
    FFetchThread->Terminate();
    // The worker stops before its next block; one block fetch is what it can still
    // be busy with.
    FFetchThread->WaitFor(FetchWaitTimeoutMs);
    FFetchThread.reset();
    FFetchThreadRunning.store(false, std::memory_order_release);
    FFetching.store(false, std::memory_order_release);
}

void TSqlRecordSet::BreakFetch() {
    // Set before the core's break, so the worker does not begin another block while the current
    // one is being broken off.
    FStopFetch.store(true, std::memory_order_release);
    TQvRecordSet::BreakFetch();
    StopFetchThread();
}

// ---------------------------------------------------------------- options

bool TSqlRecordSet::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propStoredProc:
    case propNonBlocking:
    case propDescribeParams:
    case propCommandTimeout:
    case propOwnRequest:
        return FCommand->SetProp(prop, value);
    case propOpenNext:
        // Without a TSqlCommand there is nothing to hold the option, so the core decides. GetProp
        // follows the same rule.
        if (FSqlCommand == nullptr)
            return TQvRecordSet::SetProp(prop, value);
        FSqlCommand->SetOpenNext(value.AsBoolean());
        return true;
    case propCursorUpdate:
        FCursorUpdate = value.AsBoolean();
        return true;
    default:
        return TQvRecordSet::SetProp(prop, value);
    }
}

bool TSqlRecordSet::GetProp(int32_t prop, Variant& value) {
    switch (prop) {
    case propStoredProc:
    case propNonBlocking:
    case propDescribeParams:
    case propCommandTimeout:
        return FCommand->GetProp(prop, value);
    case propOpenNext:
        if (FSqlCommand == nullptr)
            return TQvRecordSet::GetProp(prop, value);
        value = Variant(FSqlCommand->OpenNext());
        return true;
    case propCursorUpdate:
        value = Variant(FCursorUpdate);
        return true;
    default:
        return TQvRecordSet::GetProp(prop, value);
    }
}

} // namespace tessaly
