/*
 * Runs a command and keeps its result as a chain of in-memory blocks, which it serves row by row,
 * fetching further blocks as the reader runs off the end of the chain. Opening executes the
 * command, describes the fields where needed, then fetches one block or all rows; the command's
 * cursor state decides whether more may be fetched. CreateFieldDescs attaches conversion rules and
 * encryption methods to the field descriptors, and the record layout, the buffer conversions and
 * the decryption of fetched rows work from them. A driver's subclass supplies the rows and the key
 * columns. The last part lends a connection one cached record set for its own queries.
 */
#include "dataset/QvRecordSet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "dataset/MemDataRaw.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

std::unique_ptr<TFieldDesc> TQvRecordSetClassFunctions::NewFieldDesc() const {
    return std::make_unique<TQvFieldDesc>(this);
}

TRecordSetClass QvRecordSetClass() {
    // The function-local static is built once, on the first call, so the returned address stays
    // the same for each caller until the program ends.
    static const TQvRecordSetClassFunctions functions;
    return &functions;
}

// ---- construction -----------------------------------------------------------------

void TQvRecordSet::Init() {
    // The command has to exist first: CreateStorage, the prepare and fetch steps and
    // CreateMapRules all dereference FCommand without a test. Making it after the base
    // initialisation would leave those steps with a null pointer.
    CreateCommand();
    Assert(FCommand != nullptr, "TQvRecordSet.CreateCommand made no command");
    TMemData::Init();
    FMapRules = FCommand->CreateMapRules();
}

TQvRecordSet::~TQvRecordSet() {
    // The base destructors reach only their own operations: close here, where the
    // overrides still run.
    try {
        // An exception leaving a destructor would end the program, so a failing close is dropped
        // here and the fetch buffer and the command are still freed. The command goes last because
        // closing still works with it.
        Close();
    } catch (...) {
    }
    FreeFetchBuffer();
    FreeCommand();
}

// Ownership sits in FOwnedCommand, while the rest of the class works through the plain pointer
// handed to SetCommand. A command that was passed to SetCommand alone is not deleted by this
// object.
void TQvRecordSet::AdoptCommand(std::unique_ptr<TQvCommand> command) {
    FOwnedCommand = std::move(command);
    SetCommand(FOwnedCommand.get());
}

// Deletes the command only if it was adopted; a command owned elsewhere is just detached by the
// null pointer.
void TQvRecordSet::FreeCommand() {
    FOwnedCommand.reset();
    SetCommand(nullptr);
}

// The setting is passed on so that the command and the record set treat trailing blanks alike. The
// test allows the call while no command is attached.
void TQvRecordSet::SetTrimFixedChar(bool value) {
    TMemData::SetTrimFixedChar(value);
    if (FCommand != nullptr)
        FCommand->SetTrimFixedChar(value);
}

void TQvRecordSet::CreateStorage() {
    TMemData::CreateStorage();
    // The table list is held by a shared pointer because SetSourceData hands the same list to a
    // clone, which may outlive this storage.
    FTablesInfo = std::make_shared<TQvTablesInfo>(FCommand->GetTableInfoClass());
}

void TQvRecordSet::FreeStorage() {
    // A clone shares its source's tables; the last holder frees them.
    FTablesInfo.reset();
    TMemData::FreeStorage();
}

// ---- prepare and open -------------------------------------------------------------

void TQvRecordSet::InternalPrepare() {
    FCommand->Prepare();
}

void TQvRecordSet::InternalUnPrepare() {
    FCommand->Unprepare();
}

// Only a cursor command has its columns described as part of Prepare; for other commands this is
// left to ExecuteAndFetch, after the command has run.
bool TQvRecordSet::NeedInitFieldsOnPrepare() {
    return FCommand->GetCommandType() == ctCursor;
}

// Lets a prepared record set keep its descriptors from one execution to the next. They are rebuilt
// only when something flagged a change or when there are none yet; ClearFields resets the flag.
bool TQvRecordSet::NeedInitFields() {
    return FFieldsChanged || Fields().Count() == 0;
}

// Does nothing when already prepared. Otherwise the statement is prepared first and a cursor
// command's fields are described from it, so a later open can go straight to executing and
// fetching.
void TQvRecordSet::Prepare() {
    if (Prepared())
        return;
    TMemData::Prepare();
    if (!NeedInitFieldsOnPrepare())
        return;
    try {
        InitFields();
        FPrepared = true;
    } catch (...) {
        // The flag is cleared before the statement is released and the error passed on. If it
        // stayed set, the next Prepare would return at its first test and the fields would remain
        // undescribed.
        FPrepared = false;
        InternalUnPrepare();
        throw;
    }
}

void TQvRecordSet::UnPrepare() {
    try {
        TMemData::UnPrepare();
    } catch (...) {
        // The table list belongs to the statement being given up, so it is emptied whether or not
        // the base succeeds. It is null once FreeStorage has run, hence the test.
        if (FTablesInfo)
            FTablesInfo->Clear();
        throw;
    }
    if (FTablesInfo)
        FTablesInfo->Clear();
}

// Releases the statement without the base's UnPrepare, so in contrast to UnPrepare the table list
// stays filled.
void TQvRecordSet::ResetPrepared() {
    InternalUnPrepare();
    FPrepared = false;
}

void TQvRecordSet::InternalOpen(bool disableInitFields) {
    try {
        // The flags of an earlier run are reset before anything executes: a leftover
        // FFetchCanceled would make DoBeforeFetch throw, and a leftover FEndOfFetch would keep
        // ProcessFetchedRows from counting rows.
        FFetchCanceled = false;
        FEndOfFetch = false;
        TMemData::InternalOpen(disableInitFields);
        FEof = false;
        ExecuteAndFetch(disableInitFields);
    } catch (...) {
        // A statement that was prepared just for this open is released, while one the caller
        // prepared beforehand is kept for another try.
        if (!Prepared())
            InternalUnPrepare();
        // Cursor states are compared by their order. A cursor that got beyond csExecuting is set
        // back to csPrepared or csInactive, so the failed open doesn't leave a half-fetched state
        // for the next one.
        if (FCommand->GetCursorState() > csExecuting)
            FCommand->SetCursorState(Prepared() ? csPrepared : csInactive);
        throw;
    }
}

void TQvRecordSet::InternalClose() {
    FEndOfFetch = false;
    FExtFieldsInfoDone = false;
    FreeFetchBuffer();
}

// Chooses between a plain and a batch execution. One iteration at offset 0 with no parameters, or
// with a first parameter of array size 1, runs Execute; the same call with a first parameter bound
// to 10 rows runs ExecuteBatch(1, 0). Only the first parameter's array size is looked at.
void TQvRecordSet::ExecCommand(int32_t iters, int32_t offset) {
    TParamDescs& params = FCommand->Params();
    if (iters == 1 && offset == 0 && (params.Count() == 0 || params.GetItem(0)->GetArraySize() <= 1)) {
        // Both batch properties are put back to a single run, because ExecuteAndFetch reads the
        // iteration count and offset from the command and passes them in again at the next
        // execution.
        FCommand->SetProp(propBatchIters, Variant(int32_t(1)));
        FCommand->SetProp(propBatchOffset, Variant(int32_t(0)));
        FCommand->Execute();
    } else {
        FCommand->ExecuteBatch(iters, offset);
    }
    // Cleared after each execution, since DoBeforeFetch refuses to fetch while the flag is set.
    FFetchCanceled = false;
}

// Runs the command again. A clone has nothing to run, because its rows belong to its source.
// Unless a full reopen is asked for, the field descriptors are kept and only the rows are thrown
// away.
void TQvRecordSet::Reopen() {
    if (HasSourceData())
        return;
    if (IsFullReopen()) {
        TMemData::Reopen();
        return;
    }
    // The cursor is set back before the data is freed, so that the new execution starts from a
    // prepared command and not in the middle of the old result.
    if (FCommand->GetCursorState() > csPrepared)
        FCommand->SetCursorState(csPrepared);
    FreeData();
    InitData();
    // Passing true keeps the existing descriptors, unless ForceInitFields asks for new ones.
    InternalOpen(true);
    // The new rows carry no filter result from the old ones, so an active filter is evaluated
    // again.
    if (IsFilterNeeded())
        RefreshFilterStates();
}

void TQvRecordSet::CheckFieldDescs() {
    InitFields();
}

void TQvRecordSet::ClearFields() {
    FFieldsChanged = false;
    // The key, data and identity caches hold plain pointers to descriptors, so they are emptied
    // before the base clears the descriptors themselves.
    ForgetFieldDescs();
    TMemData::ClearFields();
}

// ---- fetching ---------------------------------------------------------------------

void TQvRecordSet::ExecuteAndFetch(bool disableInitFields) {
    ExecCommand(FCommand->BatchIters(), FCommand->BatchOffset());
    // Fields are described between execution and the first fetch, because the blocks are laid out
    // by the descriptors. An unprepared record set describes them at each open that allows it; a
    // prepared one does so only when NeedInitFields says so.
    if ((!disableInitFields || ForceInitFields()) && (!Prepared() || NeedInitFields()))
        CheckFieldDescs();
    try {
        if (!FFetchAll)
            Fetch(false);
        else
            FetchAll();
    } catch (const std::exception&) {
        // The handler hears false only when the fetch fails. An error in the execution or in
        // describing the fields leaves before this try block and passes on without the event.
        if (AfterExecute)
            AfterExecute(false);
        throw;
    }
    if (AfterExecute)
        AfterExecute(true);
}

// Brings in one more block and answers whether it held any rows. Fetching is skipped when the
// cursor is inactive or already fetched, which is what ends the loops that call this until it
// returns false.
bool TQvRecordSet::Fetch(bool fetchBack) {
    if (HasSourceData()) {
        // A clone holds no cursor of its own and lets its source fetch. A source of another class
        // can't do so and counts as having no more rows.
        auto* source = dynamic_cast<TQvRecordSet*>(SourceData());
        return source != nullptr && source->Fetch(fetchBack);
    }
    // The lock may be null. The local struct leaves it on each way out, including the early return
    // on cancel and a thrown error, and it stays held while DoAfterFetch synchronises the clones.
    TCriticalSection* lock = LockClones();
    struct TLeave {
        TCriticalSection* Lock;
        ~TLeave() {
            if (Lock != nullptr)
                Lock->Leave();
        }
    } leave{lock};

    bool result = false;
    const TCursorState state = FCommand->GetCursorState();
    if (state != csInactive && state != csFetched) {
        bool cancel = false;
        DoBeforeFetch(cancel);
        if (cancel)
            return false;
        try {
            result = FetchBlock(fetchBack);
        } catch (...) {
            // The end in the direction of the failed fetch is marked as reached, so a reader that
            // goes on after the error stops there. AfterFetch still follows, which keeps it paired
            // with a BeforeFetch that did not cancel.
            if (fetchBack)
                FBof = true;
            else
                FEof = true;
            DoAfterFetch();
            throw;
        }
        DoAfterFetch();
    }
    if (FCommand->GetCursorState() == csFetched && NeedUnprepareAfterFetch()) {
        // Once the last row is in, the statement can be given up while the rows stay in memory.
        // The command type is saved and put back around the release, so that IsQuery still answers
        // as before.
        const TCommandType commandType = FCommand->GetCommandType();
        InternalUnPrepare();
        FCommand->SetCommandType(commandType);
        FPrepared = false;
    }
    return result;
}

bool TQvRecordSet::FetchBlock(bool fetchBack) {
    if (FCommand->GetCursorState() < csFetching)
        FCommand->SetCursorState(csFetching);
    // The driver may refuse the direction or the state; no block has been allocated by then, so
    // there is nothing to undo.
    if (!CanFetch(fetchBack))
        return false;
    // A block size outside 1..65535 would give empty blocks read as a complete
    // result, or a count cut to 16 bits.
    if (FFetchRows < 1 || FFetchRows > 0xFFFF)
        throw Exception(FormatArgs, QvRecordSetConsts::SInvalidFetchRows, IntToStr(FFetchRows));

    TBlockManager& bm = BlockMan();
    PBlockHeader block = nullptr;
    bool reused = false;
    // A record set that keeps its rows gets a new block each time. A uni-directional or
    // server-cursor one has a single block and overwrites it: with 25 rows per block, the second
    // fetch puts rows 26 to 50 where 1 to 25 stood.
    if (bm.FirstBlock() == nullptr || (!FUniDirectional && !UsesServerCursor())) {
        bm.AllocBlock(block, static_cast<uint16_t>(FFetchRows));
        // No slot of a new block is on the free list; its marks must say so before
        // a failure looks at them.
        for (int k = 0; k < block->ItemCount; ++k)
            bm.Slot(block, k)->Flag = 0;
        if (FFetchBuffer == nullptr)
            AllocFetchBuffer();
    } else {
        block = bm.FirstBlock();
        reused = true;
        // The old rows' BLOBs and other objects have to be released before the slots are
        // rewritten; InitFetchedBlock then nulls the pointers and would otherwise lose them.
        FreeBlockComplexFields(block);
        // Its spare slots were lent to the free list; the block is rewritten whole.
        bm.RemoveBlockFromFreeList(block);
    }
    InitFetchedBlock(block);

    // The ends of the chain are remembered so that the error path can restore them if the block
    // was already linked in when something failed.
    PItemHeader savedFirst = FirstItem();
    PItemHeader savedLast = LastItem();
    bool result = false;
    try {
        FInFetchBlock = true;
        FetchBlockRows(block, fetchBack, FRowsFetched);
        FInFetchBlock = false;
        // The driver's count is checked before use, because LinkFetchedBlock addresses slots 0 to
        // count - 1 with it. In a block of 25 slots, 0 to 25 are accepted.
        if (FRowsFetched < 0 || FRowsFetched > block->ItemCount)
            throw Exception(FormatArgs, "Invalid fetched rows count %s", IntToStr(FRowsFetched));
        result = FRowsFetched > 0;
        if (result) {
            LinkFetchedBlock(block, FRowsFetched, fetchBack);
            AfterFetchBlock(block, fetchBack);
            // Once the cursor is done no further rows will pass through the transfer buffer, so it
            // is released early and not only at close.
            const TCursorState state = FCommand->GetCursorState();
            if (state == csInactive || state == csFetched)
                FreeFetchBuffer();
        } else {
            // No rows came: the block is given back, and with it, for a reused block, each record
            // the chain still pointed to. The chain's ends and the current item are therefore
            // nulled, as they would point into freed memory.
            FreeBlockComplexFields(block);
            bm.FreeBlock(block);
            if (reused) {
                // The reused block held the whole chain.
                SetFirstItem(nullptr);
                SetLastItem(nullptr);
                FCurrentItem = nullptr;
            }
            FreeFetchBuffer();
            OnFetchEnd(fetchBack);
            // With the last block gone the data is reset to the empty state.
            if (bm.FirstBlock() == nullptr)
                InitData();
        }
    } catch (const Exception& e) {
        FInFetchBlock = false;
        FreeBlockComplexFields(block);
        if (bm.FirstBlock() != nullptr) {
            // LinkFetchedBlock may already have lent the block's spare slots to the free list.
            // They are taken off before the block is freed, or a later insert could be given a
            // slot in freed memory.
            bm.RemoveBlockFromFreeList(block);
            bm.FreeBlock(block);
            if (reused) {
                // A reused block was the entire chain, so there are no earlier ends to go back to.
                savedFirst = nullptr;
                savedLast = nullptr;
                FCurrentItem = nullptr;
            }
            SetFirstItem(savedFirst);
            SetLastItem(savedLast);
            // The restored end rows may already have been linked to rows of the freed block;
            // cutting these links makes the chain end where it did before.
            if (savedFirst != nullptr)
                savedFirst->Prev = nullptr;
            if (savedLast != nullptr)
                savedLast->Next = nullptr;
        }
        // A handler that answers true has dealt with the error, and the fetch then counts as one
        // that brought no rows.
        if (!HandleFetchError(e))
            throw;
        return false;
    }
    return result;
}

void TQvRecordSet::FetchAll() {
    // Bounded by the rows the command has: every round either adds a block or ends.
    while (Fetch(false)) {
    }
}

// The base has no source of rows, so it reports none and the first fetch ends the result. A
// driver's override fills the block's slots from the start and sets the count.
void TQvRecordSet::FetchBlockRows(PBlockHeader, bool, int32_t& rowsFetched) {
    rowsFetched = 0;
}

// The memory goes back through std::free, so an AllocFetchBuffer has to take it from malloc or
// calloc. The pointer is nulled, which lets this be called repeatedly and makes FetchBlock
// allocate again for its next new block.
void TQvRecordSet::FreeFetchBuffer() {
    if (FFetchBuffer != nullptr)
        std::free(FFetchBuffer);
    FFetchBuffer = nullptr;
    FFetchBufferSize = 0;
}

// Nulls the pointers of complex fields in each slot before the driver writes any row. If the fetch
// then fails halfway, FreeBlockComplexFields finds either an object or null and no stray bytes.
void TQvRecordSet::InitFetchedBlock(PBlockHeader block) {
    if (!TData::HasComplexFields())
        return;
    TBlockManager& bm = BlockMan();
    for (int i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* f = Fields()[i];
        // Child fields live inside their parent's object and calculated ones are not part of the
        // fetched data, so neither gets a pointer cleared here.
        if (!f->IsComplex() || f->HasParent() || f->FieldDescKind() == fdkCalculated)
            continue;
        for (int k = 0; k < block->ItemCount; ++k)
            memraw::WritePtr(TBlockManager::GetRecordPtr(bm.Slot(block, k)), f->DataOffset(), nullptr);
    }
}

// Goes over all slots of the block, including those the driver left unfilled; it relies on
// InitFetchedBlock having nulled their pointers.
void TQvRecordSet::FreeBlockComplexFields(PBlockHeader block) {
    if (!TData::HasComplexFields())
        return;
    TBlockManager& bm = BlockMan();
    for (int k = 0; k < block->ItemCount; ++k)
        FreeComplexFields(TBlockManager::GetRecordPtr(bm.Slot(block, k)), true);
}

// Turns the raw slots of a fetched block into records: the first `count` join the chain, the
// others go to the free list for later inserts. With 25 slots and 10 rows, slots 0 to 9 are linked
// and slots 24 down to 10 are lent out.
void TQvRecordSet::LinkFetchedBlock(PBlockHeader block, int32_t count, bool fetchBack) {
    TBlockManager& bm = BlockMan();
    PItemHeader first = bm.Slot(block, 0);
    PItemHeader last = bm.Slot(block, count - 1);
    PItemHeader oldFirst = FirstItem();
    PItemHeader oldLast = LastItem();
    // The order numbers are read before InitItem runs, since in a reused block the old first and
    // last records are slots that are initialised anew below.
    const int32_t firstOrder = oldFirst != nullptr ? oldFirst->Order : 0;
    const int32_t lastOrder = oldLast != nullptr ? oldLast->Order : 0;

    for (int k = 0; k < count; ++k) {
        PItemHeader item = bm.Slot(block, k);
        item->Block = block;
        item->Flag = ItemInUse;
        InitItem(item);
    }
    for (int k = block->ItemCount - 1; k >= count; --k) {
        PItemHeader item = bm.Slot(block, k);
        item->Rollback = nullptr;
        item->Block = block;
        item->Status = isUnmodified;
        item->UpdateResult = urNone;
        item->Order = 0;
        // A spare slot is given a clean state and its block before it is lent out, so whoever
        // takes it finds valid bookkeeping. Its complex fields are released, as no record uses
        // them.
        bm.PushFreeSlot(item);
        FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
    }
    block->UsedItems = static_cast<uint16_t>(count);

    if (!fetchBack) {
        // Uni-directional, the chain is the new block alone, so its first row replaces the old
        // start. Otherwise the start is set only for the first block.
        if (FUniDirectional || FirstItem() == nullptr)
            SetFirstItem(first);
        if (oldLast != nullptr)
            oldLast->Order = lastOrder;
        // Uni-directional, the old last row may be a slot of this very block.
        const bool linkOld = oldLast != nullptr && !FUniDirectional && oldLast->Flag != ItemFree;
        PItemHeader prev = linkOld ? oldLast : nullptr;
        for (int k = 0; k < count; ++k) {
            PItemHeader item = bm.Slot(block, k);
            item->Prev = prev;
            item->Next = nullptr;
            // Numbers run on across blocks. After a last row of order 25 the next row gets 26,
            // either from the linked predecessor or, uni-directional with no link, from lastOrder
            // + 1. The very first row gets 1.
            item->Order =
                prev != nullptr ? prev->Order + 1 : (FUniDirectional && oldLast ? lastOrder + 1 : 1);
            if (prev != nullptr)
                prev->Next = item;
            prev = item;
        }
        SetLastItem(last);
    } else {
        if (LastItem() == nullptr)
            SetLastItem(last);
        if (oldFirst != nullptr)
            oldFirst->Order = firstOrder;
        PItemHeader next = oldFirst;
        // A block fetched backwards is linked from its last row to its first, each taking the
        // order before its successor's. Ahead of a first row numbered 51, 25 rows get 50 down to
        // 26.
        for (int k = count - 1; k >= 0; --k) {
            PItemHeader item = bm.Slot(block, k);
            item->Prev = nullptr;
            item->Next = next;
            item->Order = next != nullptr ? next->Order - 1 : GetRecordCount();
            if (next != nullptr)
                next->Prev = item;
            next = item;
        }
        SetFirstItem(first);
    }
    // The outer links are cut once more, so that walking the chain in either direction ends at
    // null.
    FirstItem()->Prev = nullptr;
    LastItem()->Next = nullptr;

    // Decryption walks the Next links, so it comes after the linking, and it comes before the
    // cached fields and the filter so that both work on the decrypted values.
    if (FEncryptor != nullptr) {
        PItemHeader item = first;
        for (int k = 0; k < count && item != nullptr; ++k, item = item->Next)
            DecryptRecord(item);
    }
    FillCachedFields(first, last);
    ProcessFetchedRows(block, count, fetchBack);
    // A block that isn't full means the result is exhausted: 10 rows in 25 slots. The flag is set
    // only after ProcessFetchedRows, which doesn't add rows to the count once it is set; setting
    // it earlier would leave these 10 rows uncounted.
    if (!fetchBack && count < block->ItemCount)
        FEndOfFetch = true;
}

void TQvRecordSet::ProcessFetchedRows(PBlockHeader block, int32_t count, bool fetchBack) {
    // Without a filter, or while all rows are being fetched, only the count grows by the block's
    // rows.
    if (!IsFilterNeeded() || FFetchAll) {
        if (!fetchBack && !FEndOfFetch)
            FRecordCount += count;
        return;
    }
    TBlockManager& bm = BlockMan();
    // With a filter the records have to be renumbered, beginning at the block's outer row in the
    // direction of the fetch: its first row going forward, its last row going back.
    if (!fetchBack)
        RenumberItems(bm.Slot(block, 0), FEndOfFetch, false);
    else
        RenumberItems(bm.Slot(block, count - 1), true, true);
}

// Asks the BeforeFetch handler whether to go on. A fetch canceled earlier raises an error here
// until the next execution clears the flag.
void TQvRecordSet::DoBeforeFetch(bool& cancel) {
    if (FFetchCanceled)
        throw Exception(QvRecordSetConsts::SOpeningWasCanceled);
    cancel = false;
    if (BeforeFetch)
        BeforeFetch(cancel);
    if (cancel) {
        // A cancel marks the cursor as fetched, so that later calls treat the rows already held as
        // the whole result and don't ask again.
        const TCursorState state = FCommand->GetCursorState();
        if (state == csFetchingAll || state == csFetching)
            FCommand->SetCursorState(csFetched);
    }
}

void TQvRecordSet::DoAfterFetch() {
    if (AfterFetch)
        AfterFetch();
    // Clones share the chain that has just changed, so they are brought up to date after each
    // round, a failed one included.
    SyncClones();
}

bool TQvRecordSet::IsFetchFinished() {
    const TCursorState state = FCommand->GetCursorState();
    return state == csInactive || state == csFetched;
}

bool TQvRecordSet::IsQuery() {
    return FCommand->GetCommandType() == ctCursor;
}

bool TQvRecordSet::MoveFetching(bool backward) {
    // The two helpers hide the direction, so one loop serves both: going back, the walk begins at
    // the last item and follows Prev; going forward, it begins at the first and follows Next.
    auto begin = [this, backward] { return backward ? LastItem() : FirstItem(); };
    auto ahead = [backward](PItemHeader item) { return backward ? item->Prev : item->Next; };
    if (begin() == nullptr) {
        if (!Fetch(backward))
            return false;
        FCurrentItem = begin();
    } else {
        // A null current item means standing before the start of the walk, so the first step lands
        // on the chain's end item itself.
        FCurrentItem = FCurrentItem == nullptr ? begin() : ahead(FCurrentItem);
    }
    // Bounded by the rows the command has: each round moves on or fetches a block.
    for (;;) {
        if (FCurrentItem == nullptr) {
            // The walk has run off the chain. The outermost record is remembered, because after
            // the fetch its link leads to the new rows: with 25 rows held, row 25 then points to
            // row 26. If nothing came, the current item stays null.
            PItemHeader remembered = backward ? FirstItem() : LastItem();
            if (!Fetch(backward))
                return false;
            // Uni-directional or through a server cursor, the chain is the new block.
            if (backward || FUniDirectional || UsesServerCursor()) {
                FirstItem()->Prev = nullptr;
                LastItem()->Next = nullptr;
            }
            // Uni-directional, the remembered slot has been overwritten by the new block, so its
            // link means nothing and the walk starts again at the chain's beginning. The same
            // start serves when the remembered record has no follower.
            const bool fresh = !backward && FUniDirectional;
            FCurrentItem =
                remembered == nullptr || fresh || ahead(remembered) == nullptr ? begin() : ahead(remembered);
        }
        // Records that are to be omitted, such as filtered ones, are stepped over. This may run
        // off the chain again, and the next round then fetches another block.
        if (FCurrentItem != nullptr && OmitRecord(FCurrentItem)) {
            FCurrentItem = ahead(FCurrentItem);
            continue;
        }
        return true;
    }
}

void TQvRecordSet::GetNextRecord(void* recBuf) {
    if (GetEof())
        return;
    if (!MoveFetching(false)) {
        FEof = true;
        return;
    }
    FBof = false;
    FEof = false;
    // A null buffer moves the position without copying the record.
    if (recBuf != nullptr)
        BlockMan().GetRecord(FCurrentItem, recBuf);
}

void TQvRecordSet::GetPriorRecord(void* recBuf) {
    if (FUniDirectional) {
        // The rows before the current block are gone, so stepping back means standing before the
        // first record.
        FBof = true;
        FCurrentItem = nullptr;
        return;
    }
    // When all earlier rows are in memory the base can walk back through them; only a server
    // cursor may have to fetch a block backwards.
    if (!UsesServerCursor()) {
        TMemData::GetPriorRecord(recBuf);
        return;
    }
    if (GetBof())
        return;
    if (!MoveFetching(true)) {
        FBof = true;
        return;
    }
    FBof = false;
    FEof = false;
    if (recBuf != nullptr)
        BlockMan().GetRecord(FCurrentItem, recBuf);
}

void TQvRecordSet::DeleteRecord() {
    if (!FUniDirectional) {
        TMemData::DeleteRecord();
        return;
    }
    Assert(FCurrentItem != nullptr, MemDataRecordsConsts::SNoCurrentItem);
    InternalDelete();
    const int32_t order = FCurrentItem->Order;
    // The deleted row is the last of the single block. Lowering its order keeps the numbering
    // closed: with order 25 it becomes 24, and the next block, which continues from the last
    // order, starts at 25. The current item is null if no rows follow.
    if (FCurrentItem->Next == nullptr) {
        FCurrentItem->Order = order - 1;
        Fetch(false);
        FCurrentItem = FirstItem();
        return;
    }
    PItemHeader current = FCurrentItem;
    // The successor is read before DeleteItem gives the slot back, since the link can't be relied
    // on afterwards. The rows after the deleted one then move up by one.
    PItemHeader next = current->Next;
    DeleteItem(current);
    --FRecordCount;
    FCurrentItem = next;
    ReorderItems(FCurrentItem, roDelete);
}

void TQvRecordSet::SortItems() {
    // A sort covers the whole result, so the remaining rows are fetched first; otherwise later
    // blocks would be appended unsorted.
    if (SortColumnCount() > 0)
        FetchAll();
    TMemData::SortItems();
}

void TQvRecordSet::RefreshFilterStates() {
    const TCursorState state = FCommand->GetCursorState();
    const bool pending = state >= csOpen && state <= csFetchingAll;
    TMemData::RefreshFilterStates();
    // Rows still to come: the end is not reached yet.
    FEof = FEof && !pending;
}

// ---- records ----------------------------------------------------------------------

void TQvRecordSet::SetNull(TFieldDesc* field, void* recBuf, bool value) {
    TMemData::SetNull(field, recBuf, value);
    // A value set in memory is plain text and so counts as decrypted; a null has nothing decrypted
    // and clears the bit.
    SetFieldDecrypted(field, recBuf, !value);
}

void TQvRecordSet::InitRecord(void* recBuf) {
    TMemData::InitRecord(recBuf);
    // The changed bits lie behind the area of the base's data, so a new record clears them here
    // and starts with no field marked as changed.
    ClearChangedBits(recBuf);
}

void TQvRecordSet::SetSourceData(TData* source) {
    TMemData::SetSourceData(source);
    // A clone takes the source's table list itself and not a copy, so the table pointers in the
    // field descriptors and the list refer to the same entries.
    if (auto* src = dynamic_cast<TQvRecordSet*>(source); src != nullptr && src != this)
        FTablesInfo = src->FTablesInfo;
}

void TQvRecordSet::SourceChanged() {
    // A DataChanged handler takes over the synchronising; it is done directly only when there is
    // none.
    if (DataChanged)
        DataChanged();
    else
        SyncWithSource();
}

// ---- updating table and key fields -----------------------------------------------

TQvTableInfo* TQvRecordSet::GetUpdatingTableInfo() const {
    // Null means there is no table to update: no storage, an empty list, or an index of -1 that
    // hasn't been resolved.
    if (FTablesInfo == nullptr || FTablesInfo->GetCount() == 0 || FUpdatingTableIndex < 0)
        return nullptr;
    return FTablesInfo->GetItem(FUpdatingTableIndex);
}

// Finds the table that updates go to. With an empty list, a given name is added as its only entry
// and FUpdatingTableAdded records that it didn't come from the result. With entries but no name,
// the first table is taken.
void TQvRecordSet::ResolveUpdatingTable() {
    const std::string name = FCommand->GetSQLInfo()->NormalizeName(FUpdatingTable, false, false);
    FUpdatingTableAdded = false;
    if (FTablesInfo->GetCount() == 0) {
        if (name.empty()) {
            FUpdatingTableIndex = -1;
        } else {
            FTablesInfo->Add()->SetTableName(name);
            FUpdatingTableIndex = 0;
            FUpdatingTableAdded = true;
        }
        return;
    }
    if (name.empty()) {
        FUpdatingTableIndex = 0;
        return;
    }
    // The name is tried as a table name, then as an alias, then in the driver's alternative form,
    // so a real name wins over an equal alias. A name that matches nothing raises an error.
    int32_t index = FTablesInfo->IndexByName(name);
    if (index < 0)
        index = FTablesInfo->IndexByAlias(name);
    if (index < 0)
        index = IndexOfTableByAltName(name);
    if (index < 0)
        throw Exception(FormatArgs, QvRecordSetConsts::SWrongUpdatingTable, name);
    FUpdatingTableIndex = index;
}

// Takes the first auto-increment data field of the updating table. Tables are compared by pointer,
// so ResolveUpdatingTable has to run before this.
void TQvRecordSet::DetectIdentityField() {
    FIdentityField = nullptr;
    TQvTableInfo* table = GetUpdatingTableInfo();
    if (table == nullptr)
        return;
    for (int i = 0; i < Fields().Count(); ++i) {
        auto* f = dynamic_cast<TQvFieldDesc*>(Fields()[i]);
        if (f != nullptr && f->FieldDescKind() == fdkData && f->IsAutoIncrement() && f->TableInfo == table) {
            FIdentityField = f;
            return;
        }
    }
}

// Slot 0 holds the keys of the updating table, slot 1 those of all tables. The lists are plain
// pointers to descriptors and must be dropped whenever the descriptors or the key choice change.
void TQvRecordSet::ClearKeyFieldsCache() {
    for (int i = 0; i < 2; ++i) {
        FCachedKeyFields[i].clear();
        FKeyFieldsCached[i] = false;
    }
}

// Drops whatever was derived from the choice of updating table, including its index.
// ForgetFieldDescs, by contrast, keeps the index and drops only the pointers to descriptors.
void TQvRecordSet::ClearUpdatingTableInfo() {
    FExtFieldsInfoDone = false;
    ClearKeyFieldsCache();
    for (int i = 0; i < 2; ++i) {
        FCachedDataFields[i].clear();
        FDataFieldsCached[i] = false;
    }
    FUpdatingTableIndex = -1;
    FIdentityField = nullptr;
}

void TQvRecordSet::ForgetFieldDescs() {
    ClearKeyFieldsCache();
    for (int i = 0; i < 2; ++i) {
        FCachedDataFields[i].clear();
        FDataFieldsCached[i] = false;
    }
    FIdentityField = nullptr;
}

void TQvRecordSet::InternalInitFields() {
    // The base rebuilds the descriptors, so the cached pointers to the old ones have to go first.
    ForgetFieldDescs();
    TMemData::InternalInitFields();
}

// Splits the list with a 1-based position that ExtractNextItem moves on. Empty names are skipped,
// an unknown one raises an error or is skipped as the caller wishes, and a name given twice yields
// its field twice.
void TQvRecordSet::ParseFieldNames(TFieldDescArray& fields, const std::string& names, bool raiseIfMissing) {
    fields.clear();
    TSQLInfo* info = FCommand->GetSQLInfo();
    int32_t pos = 1;
    while (pos <= static_cast<int32_t>(names.size())) {
        const std::string name = info->NormalizeName(ExtractNextItem(names, pos), false, true);
        if (name.empty())
            continue;
        TFieldDesc* f = FindField(name);
        if (f == nullptr) {
            if (raiseIfMissing)
                throw Exception(FormatArgs, QvRecordSetConsts::SFieldNotFound, name);
            continue;
        }
        fields.push_back(f);
    }
}

void TQvRecordSet::GetKeyFieldDescs(TFieldDescArray& fields, bool) {
    // The driver's record set knows the key columns; the base knows none.
    fields.clear();
}

void TQvRecordSet::GetDataFieldDescs(TFieldDescArray& fields, bool allTables, bool withReadOnly) {
    fields.clear();
    TQvTableInfo* updating = GetUpdatingTableInfo();
    // A field is accepted if it is top-level data of the wanted table. A field with no known table
    // passes only when all tables are asked for. The identity field, even when not read-only, also
    // needs CanUpdateIdentityField.
    auto accept = [&](TFieldDesc* x) {
        if (x->HasParent() || x->FieldDescKind() != fdkData)
            return false;
        auto* qx = dynamic_cast<TQvFieldDesc*>(x);
        if (!allTables && (qx == nullptr || qx->TableInfo == nullptr || qx->TableInfo != updating))
            return false;
        if (withReadOnly)
            return true;
        if (x == FIdentityField)
            return CanUpdateIdentityField() && !x->ReadOnly();
        return !x->ReadOnly();
    };
    for (int i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* f = Fields()[i];
        if (f->ParentField() == nullptr) {
            if (accept(f))
                fields.push_back(f);
            continue;
        }
        // A nested field stands for its outermost parent, which is what gets written as a whole.
        // Neighbouring children of one parent add it once, because it is compared with the field
        // added last.
        TFieldDesc* root = f;
        while (root->ParentField() != nullptr)
            root = root->ParentField();
        if (accept(root) && (fields.empty() || fields.back() != root))
            fields.push_back(root);
    }
}

void TQvRecordSet::GetCachedKeyFields(TFieldDescArray& fields, bool allTables) {
    // The request for all tables falls back to slot 0 when the driver can't use keys of several
    // tables.
    const int slot = allTables && CanUseAllKeyFields() ? 1 : 0;
    if (FKeyFieldsCached[slot]) {
        fields = FCachedKeyFields[slot];
        return;
    }
    // Named key fields come first, and an unknown name among them is an error. Next comes the
    // identity field, and only then is the driver asked for the key columns. The result is cached
    // even when empty, so the driver isn't asked twice.
    if (!FKeyFields.empty())
        ParseFieldNames(fields, FKeyFields, true);
    else if (FIdentityField != nullptr)
        fields = {FIdentityField};
    else
        GetKeyFieldDescs(fields, slot == 1);
    FCachedKeyFields[slot] = fields;
    FKeyFieldsCached[slot] = true;
}

void TQvRecordSet::GetCachedDataFields(TFieldDescArray& fields, bool allTables, bool withReadOnly) {
    const int slot = allTables ? 1 : 0;
    if (FDataFieldsCached[slot]) {
        fields = FCachedDataFields[slot];
        return;
    }
    GetDataFieldDescs(fields, allTables, withReadOnly);
    FCachedDataFields[slot] = fields;
    FDataFieldsCached[slot] = true;
}

void TQvRecordSet::GetKeyAndDataFields(TKeyAndDataFields& keyAndData, bool allTables, bool withReadOnly) {
    GetCachedKeyFields(keyAndData.KeyFieldDescs, allTables);
    GetCachedDataFields(keyAndData.DataFieldDescs, allTables, withReadOnly);
}

// ---- mapped values ----------------------------------------------------------------

namespace {

TDateFormat InternalDateFormat(uint16_t dataType) {
    switch (dataType) {
    case dtDate:
        return dfDate;
    case dtTime:
        return dfTime;
    default:
        return dfMSecs;
    }
}

bool IsDateType(uint16_t dataType) {
    return dataType == dtDate || dataType == dtTime || dataType == dtDateTime;
}

// Frees a temporary buffer at the end of the scope, but not when the buffer is the caller's own,
// as it is for types other than dates.
struct TFreeUnless {
    void* Buffer;
    const void* Keep;
    ~TFreeUnless() {
        if (Buffer != Keep)
            std::free(Buffer);
    }
};

} // namespace

// Gives converters dates in the internal form. Other types get `buf` back unchanged; a date gets a
// new zeroed buffer of 8 bytes for dtDateTime or 4 for dtDate and dtTime, which the caller frees
// whenever the result differs from `buf`.
void* TQvRecordSet::ToInternalDateBuf(void* buf, uint16_t dataType, bool convert) {
    if (!IsDateType(dataType))
        return buf;
    void* result = std::calloc(1, dataType == dtDateTime ? 8 : 4);
    if (result == nullptr)
        throw std::bad_alloc();
    if (convert) {
        try {
            GetDateFromBuf(buf, result, false, InternalDateFormat(dataType));
        } catch (...) {
            std::free(result);
            throw;
        }
    }
    return result;
}

// The way back from the internal form; for other types it does nothing, so callers needn't test
// the type.
void TQvRecordSet::FromInternalDateBuf(const void* source, void* dest, uint16_t dataType) {
    if (IsDateType(dataType))
        PutDateToBuf(dest, source, false, InternalDateFormat(dataType));
}

void TQvRecordSet::RaiseMappingError(TFieldDesc* field, TConvertStatus status, const void* value,
                                     int32_t valueLen, uint16_t dataType, uint16_t subDataType) {
    // The value's text is only an extra in the message. If it can't be rendered it stays empty, so
    // this second failure doesn't hide the mapping error, which is thrown either way.
    std::string text;
    try {
        Variant v;
        GetDataAsVariant(value, static_cast<uint16_t>(valueLen), dataType, subDataType, false, false, v,
                         false);
        text = v.IsNull() ? std::string() : v.AsString();
    } catch (const std::exception&) {
        // The value cannot be shown; the message still names the field and the fault.
    }
    throw EDataMappingError(FormatConvertStatusMessage(field->Name(), status, text));
}

void TQvRecordSet::GetDataFromBuf(TFieldDesc* field, const void* source, uint16_t& len, void* dest,
                                  bool needConvert) {
    auto* qf = dynamic_cast<TQvFieldDesc*>(field);
    // Without a converter, or when the raw value is wanted, the base copies the value as it is
    // stored.
    if (!needConvert || qf == nullptr || qf->OnDemandConverter == nullptr) {
        TMemData::GetDataFromBuf(field, source, len, dest, needConvert);
        return;
    }
    void* tmp = ToInternalDateBuf(const_cast<void*>(source), field->DataType(), true);
    TFreeUnless freeTmp{tmp, source};
    TQvMapRule* rule = qf->MapRule;
    const bool ignore = rule != nullptr && rule->IgnoreErrors;
    // The member is reset before each conversion, so no length, scale or format of the previous
    // field remains in it.
    FConvertInfo = TConvertInfo();
    FConvertInfo.StringHeap = &StringHeap();
    FConvertInfo.Source = tmp;
    // A type stored with a length prefix uses the actual length; for others the declared length of
    // the field is taken.
    FConvertInfo.SourceLen = field->HasValueLen() ? len : field->Length();
    FConvertInfo.SourceScale = field->Scale();
    FConvertInfo.Dest = dest;
    FConvertInfo.DestLen = qf->GetLength();
    FConvertInfo.DestScale = qf->MapScale;
    FConvertInfo.IgnoreConvertErrors = ignore;
    FConvertInfo.Format = rule != nullptr ? rule->Format : std::string();
    const TConvertStatus status = qf->OnDemandConverter->GetDataConverter(FConvertInfo);
    // A rule that ignores errors accepts whatever the converter left in the destination. Types
    // without a value length report 0.
    if (status == csSuccess || ignore) {
        len = qf->MapHasValueLen ? static_cast<uint16_t>(FConvertInfo.DestLen) : 0;
        return;
    }
    const int32_t sourceLen = FConvertInfo.SourceLen;
    len = 0;
    RaiseMappingError(field, status, source, sourceLen, field->DataType(), field->SubDataType());
}

void TQvRecordSet::PutDataToBuf(TFieldDesc* field, void* dest, void* lenPtr, const void* source, uint16_t len,
                                bool flag, bool noRound) {
    auto* qf = dynamic_cast<TQvFieldDesc*>(field);
    if (!flag || qf == nullptr || qf->OnDemandConverter == nullptr) {
        TMemData::PutDataToBuf(field, dest, lenPtr, source, len, flag, noRound);
        return;
    }
    const uint16_t t = field->DataType();
    // The converter writes into a copy of the stored value, which replaces it only
    // when the conversion succeeds. Values held outside the record (by reference,
    // BLOBs, objects) are converted in place: their holder is shared.
    void* target = ToInternalDateBuf(dest, t, false);
    TFreeUnless freeTarget{target, dest};
    // Dates already have their own buffer and by-reference or object values are converted in
    // place, so only a value lying in the record itself gets the copy.
    const bool copied = target == dest && !field->IsComplex() && field->Size() > 0;
    std::vector<uint8_t> copy;
    if (copied) {
        copy.assign(static_cast<uint8_t*>(dest), static_cast<uint8_t*>(dest) + field->Size());
        // The copy has four zeroed bytes more than the field, and only the field's own size is
        // copied back.
        copy.resize(copy.size() + 4, 0);
        target = copy.data();
    }
    TQvMapRule* rule = qf->MapRule;
    const bool ignore = rule != nullptr && rule->IgnoreErrors;
    FConvertInfo = TConvertInfo();
    FConvertInfo.StringHeap = &StringHeap();
    FConvertInfo.Source = source;
    // The roles are the reverse of GetDataFromBuf: here the mapped length and scale describe the
    // source, and the stored field's describe the destination.
    FConvertInfo.SourceLen = qf->MapHasValueLen ? len : qf->GetLength();
    FConvertInfo.SourceScale = qf->MapScale;
    FConvertInfo.Dest = target;
    FConvertInfo.DestLen = field->Length();
    FConvertInfo.DestScale = field->Scale();
    FConvertInfo.IgnoreConvertErrors = ignore;
    FConvertInfo.Format = rule != nullptr ? rule->Format : std::string();
    const TConvertStatus status = qf->OnDemandConverter->PutDataConverter(FConvertInfo);
    if (status == csSuccess || ignore) {
        // The record is touched only from here on, so a failed conversion without IgnoreErrors
        // leaves an inline value and its length as they were. For a date the last call writes the
        // value back in the stored form.
        if (copied)
            std::memcpy(dest, copy.data(), static_cast<size_t>(field->Size()));
        if (field->HasValueLen() && lenPtr != nullptr)
            memraw::Write<uint16_t>(lenPtr, 0, static_cast<uint16_t>(FConvertInfo.DestLen));
        FromInternalDateBuf(target, dest, t);
        return;
    }
    RaiseMappingError(field, status, source, FConvertInfo.SourceLen, qf->GetDataType(), 0);
}

void* TQvRecordSet::GetMappedDataBuf(TFieldDesc* field, void* dataBuf, uint16_t& len, uint16_t& dataType,
                                     bool& hasParent, bool& isFixed, bool& nativeBuffer) {
    // Without a converter the caller gets its own buffer back. Otherwise the result is a newly
    // allocated buffer, marked by nativeBuffer being false, which the caller has to release with
    // std::free.
    auto* qf = dynamic_cast<TQvFieldDesc*>(field);
    if (qf == nullptr || qf->OnDemandConverter == nullptr)
        return dataBuf;
    dataType = qf->GetDataType();
    const uint16_t length = qf->GetLength();
    // Room for the value, its length prefix and a terminating zero of either width.
    const size_t size = static_cast<size_t>(std::max(GetFieldDataSize(dataType, length), 8)) +
                        2 * static_cast<size_t>(length) + 8;
    // The buffer is zeroed, so text is terminated even when the converter writes no zero. With a
    // length of 20 and a data size below 8, it has 8 + 40 + 8 = 56 bytes.
    void* buf = std::calloc(1, size);
    if (buf == nullptr)
        throw std::bad_alloc();
    nativeBuffer = false;
    try {
        // A date is converted into a temporary in the internal form and then written to the result
        // in the form of the mapped type; for other types both are the same buffer.
        void* tmp = ToInternalDateBuf(buf, dataType, false);
        TFreeUnless freeTmp{tmp, buf};
        GetDataFromBuf(field, dataBuf, len, tmp, true);
        FromInternalDateBuf(tmp, buf, dataType);
    } catch (...) {
        std::free(buf);
        throw;
    }
    hasParent = false;
    isFixed = false;
    return buf;
}

// ---- type mapping -----------------------------------------------------------------

TQvMapRule* TQvRecordSet::FindMapRule(const std::string& name, uint16_t dbType, int32_t dbLength,
                                      int32_t dbScale) {
    // A rule naming the field wins over one for the database type, and within each kind the record
    // set's rules win over the connection's. So a field rule of the connection still beats a type
    // rule of the record set.
    TQvMapRules* connRules = GetConnection() != nullptr ? GetConnection()->MapRules() : nullptr;
    if (TQvMapRule* r = FMapRules->FindFieldRule(name, dbType, dbLength, dbScale))
        return r;
    if (connRules != nullptr)
        if (TQvMapRule* r = connRules->FindFieldRule(name, dbType, dbLength, dbScale))
            return r;
    if (TQvMapRule* r = FMapRules->FindDBTypeRule(dbType, dbLength, dbScale))
        return r;
    return connRules != nullptr ? connRules->FindDBTypeRule(dbType, dbLength, dbScale) : nullptr;
}

TFetchConverter* TQvRecordSet::FindFieldFetchConverter(const std::string& name, uint16_t dbType,
                                                       int32_t dbLength, int32_t dbScale) {
    // An encrypted field arrives as cipher text and is decrypted only once its block is linked, so
    // it can't be converted while being fetched.
    if (IsEncryptedField(name))
        return nullptr;
    TQvMapRule* rule = FindMapRule(name, dbType, dbLength, dbScale);
    if (rule == nullptr)
        return nullptr;
    return FMapRules->GetConverterManager()->FindFetchConverter(dbType, dbLength, dbScale, rule->FieldType);
}

// A rule names the plain string type, and the by-reference form of the same string satisfies it as
// well.
bool TQvRecordSet::DataTypesCompatible(uint16_t ruleType, uint16_t dataType) {
    if (ruleType == dtString)
        return dataType == dtString || dataType == dtStringByRef;
    if (ruleType == dtWideString)
        return dataType == dtWideString || dataType == dtWideStringByRef;
    return ruleType == dataType;
}

bool TQvRecordSet::FieldMatchesMapRule(const TFieldDesc* field, const TQvMapRule* rule) {
    const uint16_t t = field->DataType();
    if (t != rule->FieldType)
        return false;
    // A length or scale of -1 in a rule accepts any value. A string rule of length 20 doesn't
    // match a string field of length 50, and such a field then needs the mapping.
    const bool lengthMatches = rule->FieldLength == -1 || rule->FieldLength == field->Length();
    if ((t >= dtString && t <= dtWideStringByRef) || t == dtFixedBinary || t == dtVarBinary ||
        t == dtVarBinaryByRef)
        return lengthMatches;
    if (t == dtDecimalCurrency || t == dtDecimalBCD)
        return lengthMatches && (rule->FieldScale == -1 || rule->FieldScale == field->Scale());
    return true;
}

TOnDemandConverter* TQvRecordSet::GetMapping(const std::string& name, uint16_t dataType, uint16_t dbType,
                                             int32_t dbLength, int32_t dbScale, TQvMapRule*& rule) {
    rule = FindMapRule(name, dbType, dbLength, dbScale);
    if (rule == nullptr)
        return nullptr;
    if (DataTypesCompatible(rule->FieldType, dataType) &&
        (rule->FieldLength == -1 || rule->FieldLength == dbLength) &&
        (rule->FieldScale == -1 || rule->FieldScale == dbScale)) {
        // The field already is what the rule asks for, so the rule is dropped, and
        // CreateFieldDescs takes the null rule to mean that nothing is mapped. A rule that stays
        // with a null converter means that no on-demand converter was found.
        rule = nullptr;
        return nullptr;
    }
    // Variable-length binary types are looked up under their fixed counterparts, inline and by
    // reference.
    uint16_t source = dataType;
    if (source == dtVarBinary)
        source = dtFixedBinary;
    else if (source == dtVarBinaryByRef)
        source = dtFixedBinaryByRef;
    return FMapRules->GetConverterManager()->FindOnDemandConverter(source, rule->FieldType);
}

TOnDemandConverter* TQvRecordSet::GetFieldMapping(TQvFieldDesc* field, TQvMapRule*& rule) {
    return GetMapping(field->Name(), field->DataType(), field->DBType, field->DBLength, field->DBScale, rule);
}

std::string TQvRecordSet::GetDataTypeName(const TFieldDesc* field) {
    const auto* qf = dynamic_cast<const TQvFieldDesc*>(field);
    if (qf != nullptr && DBTypeInfos() != nullptr)
        if (TDBTypeInfo* info = DBTypeInfos()->FindTypeInfo(qf->DBType))
            return info->Name();
    return IntToStr(field->DataType());
}

namespace {
constexpr int32_t TextOfValueLength = 64;
} // namespace

void TQvRecordSet::CreateFieldDescs() {
    TMemData::CreateFieldDescs();
    TQvMapRules* connRules = GetConnection() != nullptr ? GetConnection()->MapRules() : nullptr;
    if (FMapRules->Enabled && (FMapRules->Count() > 0 || (connRules != nullptr && connRules->Count() > 0))) {
        for (int i = 0; i < Fields().Count(); ++i) {
            auto* f = dynamic_cast<TQvFieldDesc*>(Fields()[i]);
            if (f == nullptr)
                continue;
            // The mapping is reset first, since the loop leaves early for fields that need none.
            f->MapRule = nullptr;
            f->OnDemandConverter = nullptr;
            TQvMapRule* rule = nullptr;
            TOnDemandConverter* converter = GetFieldMapping(f, rule);
            if (rule == nullptr || FieldMatchesMapRule(f, rule))
                continue;
            f->MapRule = rule;
            if (converter == nullptr)
                continue;
            f->OnDemandConverter = converter;
            f->MapHasValueLen = HasValueLen(converter->DestDataType);
            // The mapped length comes from the rule if it names one, then from the converter's own
            // calculation, and otherwise from a default. A rule with length 20 gives 20 whatever
            // the field's length is.
            if (rule->FieldLength >= 0)
                f->MapLength = rule->FieldLength;
            else if (converter->CalcLength == nullptr)
                // Text of a value whose converter names no length takes the longest
                // such text whole: a DATETIMEOFFSET with seven fraction digits and its
                // offset (34), a bracketed GUID (38), a DECIMAL(38) with sign and
                // point (40).
                f->MapLength = f->MapHasValueLen ? TextOfValueLength : f->Length();
            else
                f->MapLength = converter->CalcLength(f->Length());
            if (rule->FieldScale >= 0)
                f->MapScale = rule->FieldScale;
            else
                f->MapScale = converter->CalcScale == nullptr ? f->Scale() : converter->CalcScale(f->Scale());
        }
    }
    if (FEncryptor == nullptr || FEncryptedFields.empty())
        return;
    const std::vector<std::string> names = EncryptedFieldNames();
    auto listed = [&names](const std::string& name) {
        const std::string upper = UpperCase(name);
        return std::find(names.begin(), names.end(), upper) != names.end();
    };
    // The lambdas below copy this plain pointer, so the encryptor has to live as long as the
    // descriptors that hold them.
    TQvValueEncryptor* encryptor = FEncryptor;
    int32_t n = 0;
    for (int i = 0; i < Fields().Count(); ++i) {
        auto* f = dynamic_cast<TQvFieldDesc*>(Fields()[i]);
        if (f == nullptr || !(listed(f->Name()) || listed(f->ActualName())))
            continue;
        // An unsupported field stops the opening with an error, so it isn't silently left
        // unencrypted.
        if (f->FieldDescKind() == fdkCalculated || f->HasParent() || !IsEncryptableDataType(f->DataType()))
            throw Exception(FormatArgs, QvRecordSetConsts::SEncryptionNotSupported, GetDataTypeName(f));
        f->EncryptMethod = [encryptor](const void* data, uint16_t dataType, uint32_t& length) {
            return encryptor->EncryptValue(data, dataType, length);
        };
        f->DecryptMethod = [encryptor](void* data, uint16_t dataType, uint32_t& length,
                                       TQvDecryptedDataType& result) {
            encryptor->DecryptValue(data, dataType, length, result);
        };
        // Packs the place of the field's decrypted bit into one number: the byte index above bit
        // 7, the mask in the low eight bits. For n = 10 that is (1 << 8) | 4 = 260, meaning byte 1
        // and mask 4.
        f->EncryptionBit = ((n >> 3) << 8) | (1 << (n % 8));
        ++n;
    }
}

std::vector<std::string> TQvRecordSet::EncryptedFieldNames() {
    std::vector<std::string> names;
    TSQLInfo* info = FCommand->GetSQLInfo();
    std::string piece;
    // The added semicolon ends the last name, so the loop needs no extra step after it. Both
    // commas and semicolons separate names, empty pieces are dropped, and upper case makes the
    // later comparisons ignore case.
    const std::string text = TrimBlanks(FEncryptedFields) + ";";
    for (char c : text) {
        if (c != ',' && c != ';') {
            piece += c;
            continue;
        }
        const std::string name = info->NormalizeName(TrimBlanks(piece), false, true);
        piece.clear();
        if (!name.empty())
            names.push_back(UpperCase(name));
    }
    return names;
}

bool TQvRecordSet::IsEncryptedField(const std::string& name) {
    if (FEncryptor == nullptr || FEncryptedFields.empty())
        return false;
    const std::vector<std::string> names = EncryptedFieldNames();
    return std::find(names.begin(), names.end(), UpperCase(name)) != names.end();
}

bool TQvRecordSet::IsEncryptableDataType(uint16_t dataType) {
    switch (dataType) {
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
    case dtVarBinary:
    case dtVarBinaryByRef:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
        return true;
    default:
        return false;
    }
}

// ---- record layout and bits -------------------------------------------------------

int32_t TQvRecordSet::CountDecryptableFields() const {
    int32_t count = 0;
    for (int i = 0; i < Fields().Count(); ++i)
        if (auto* f = dynamic_cast<TQvFieldDesc*>(Fields()[i]); f != nullptr && f->DecryptMethod)
            ++count;
    return count;
}

int32_t TQvRecordSet::GetChangedBitsSize() const {
    // One bit per field, rounded up to whole bytes: 10 fields take 2 bytes, and none are taken
    // while tracking is off.
    return FTrackChangedFields ? (Fields().Count() + 7) / 8 : 0;
}

int32_t TQvRecordSet::GetDecryptedBitsSize() const {
    return (CountDecryptableFields() + 7) / 8;
}

void TQvRecordSet::InitRecordSize() {
    // Behind the base's data and indicators come the changed bits, then the decrypted bits, then
    // padding to an even size. With 42 bytes before them, 10 tracked fields and 3 decryptable
    // ones, the offsets are 42 and 44, and 45 bytes are rounded up to 46. The decrypt methods must
    // be attached before this runs, as they are counted here.
    TMemData::InitRecordSize();
    FChangedBitsOffset = DataSize() + GetIndicatorSize();
    FDecryptedBitsOffset = FChangedBitsOffset + GetChangedBitsSize();
    FDecryptableCount = CountDecryptableFields();
    int32_t size = FDecryptedBitsOffset + (FDecryptableCount + 7) / 8;
    size += size & 1;
    SetRecordSize(size);
}

bool TQvRecordSet::GetChanged(TFieldDesc* field, const void* recBuf) {
    if (!FTrackChangedFields || field->FieldNo() == 0)
        return false;
    // Field numbers start at 1, so field 10 is bit 9, found in byte 1 at position 1.
    const int32_t bit = field->FieldNo() - 1;
    return (static_cast<const uint8_t*>(recBuf)[FChangedBitsOffset + bit / 8] >> (bit % 8) & 1) != 0;
}

void TQvRecordSet::SetChanged(TFieldDesc* field, void* recBuf, bool value) {
    // A field number beyond the list has no bit of its own, and writing it could hit the decrypted
    // bits that follow.
    if (!FTrackChangedFields || field->FieldNo() == 0 || field->FieldNo() > Fields().Count())
        return;
    const int32_t bit = field->FieldNo() - 1;
    uint8_t& byte = static_cast<uint8_t*>(recBuf)[FChangedBitsOffset + bit / 8];
    byte =
        value ? static_cast<uint8_t>(byte | 1 << (bit % 8)) : static_cast<uint8_t>(byte & ~(1 << (bit % 8)));
}

void TQvRecordSet::ClearChangedBits(void* recBuf) {
    const int32_t size = GetChangedBitsSize();
    if (size > 0)
        std::memset(static_cast<uint8_t*>(recBuf) + FChangedBitsOffset, 0, static_cast<size_t>(size));
}

bool TQvRecordSet::GetFieldDecrypted(TFieldDesc* field, const void* recBuf) const {
    if (FDecryptableCount == 0)
        return false;
    auto* f = dynamic_cast<TQvFieldDesc*>(field);
    if (f == nullptr || f->EncryptionBit < 0 || !f->DecryptMethod)
        return false;
    // Undoes the packing of EncryptionBit: 260 >> 8 selects byte 1, and 260 & 0xFF gives the mask
    // 4.
    const uint8_t byte = static_cast<const uint8_t*>(recBuf)[FDecryptedBitsOffset + (f->EncryptionBit >> 8)];
    return (byte & (f->EncryptionBit & 0xFF)) != 0;
}

void TQvRecordSet::SetFieldDecrypted(TFieldDesc* field, void* recBuf, bool value) {
    if (FDecryptableCount == 0)
        return;
    auto* f = dynamic_cast<TQvFieldDesc*>(field);
    if (f == nullptr || f->EncryptionBit < 0 || !f->DecryptMethod)
        return;
    uint8_t& byte = static_cast<uint8_t*>(recBuf)[FDecryptedBitsOffset + (f->EncryptionBit >> 8)];
    const auto mask = static_cast<uint8_t>(f->EncryptionBit & 0xFF);
    byte = value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// Decrypts the fields of one record in place and records in the decrypted bits which of them now
// hold plain text.
void TQvRecordSet::DecryptRecord(PItemHeader item) {
    void* recBuf = GetRecordPtr(item);
    auto* rec = static_cast<uint8_t*>(recBuf);
    const int32_t bitsSize = GetDecryptedBitsSize();
    // The bits are cleared first, because fields skipped below, such as nulls and empty values,
    // would otherwise keep whatever the slot held before.
    if (bitsSize > 0)
        std::memset(rec + FDecryptedBitsOffset, 0, static_cast<size_t>(bitsSize));
    for (int i = 0; i < Fields().Count(); ++i) {
        auto* f = dynamic_cast<TQvFieldDesc*>(Fields()[i]);
        if (f == nullptr || !f->DecryptMethod || GetNull(f, recBuf))
            continue;
        const uint16_t t = GetEncryptionDataType(f->DataType());
        uint8_t* value = rec + f->DataOffset();
        uint8_t* lenPtr = f->HasValueLen() ? rec + f->Offset() : nullptr;
        uint32_t length = lenPtr != nullptr ? memraw::Read<uint16_t>(lenPtr) : f->Length();
        void* data = value;
        uint16_t code = 0;
        TBlob* blob = nullptr;
        TBytes bytes;
        switch (t) {
        case dtString:
        case dtStringByRef:
            code = dtString;
            break;
        case dtWideString:
        case dtWideStringByRef:
            code = dtWideString;
            break;
        case dtFixedBinary:
        case dtVarBinary:
        case dtVarBinaryByRef:
            code = dtFixedBinary;
            break;
        case dtBlob:
            // For a BLOB the object itself is handed to the decryptor, while for a memo a copy of
            // its bytes is, which has to be written back afterwards.
            blob = GetBlob(f, recBuf);
            code = dtBlob;
            data = blob;
            length = blob != nullptr ? blob->GetSize() : 0;
            break;
        case dtMemo:
        case dtWideMemo:
            blob = GetBlob(f, recBuf);
            if (blob != nullptr)
                bytes = blob->GetAsBytes();
            data = bytes.empty() ? nullptr : bytes.data();
            code = blob != nullptr && blob->IsUnicode() ? dtWideMemo : dtMemo;
            // Wide text is counted in characters, so 10 bytes are passed as 5.
            length = static_cast<uint32_t>(code == dtWideMemo ? bytes.size() / 2 : bytes.size());
            break;
        default:
            throw Exception(FormatArgs, QvRecordSetConsts::SEncryptionNotSupported, GetDataTypeName(f));
        }
        // By-reference types keep only a pointer in the record, and the value is decrypted where
        // it points.
        if (t == dtStringByRef || t == dtWideStringByRef || t == dtVarBinaryByRef)
            data = memraw::ReadPtr(value);
        if (length == 0 || data == nullptr)
            continue;
        TQvDecryptedDataType result = ddtNonEncrypted;
        f->DecryptMethod(data, code, length, result);
        // Only a value the decryptor changed or failed on needs its length and ending rewritten;
        // one that was not encrypted stays as it is.
        if (result != ddtNonEncrypted) {
            auto* plain = static_cast<uint8_t*>(data);
            switch (t) {
            case dtString:
            case dtStringByRef:
                memraw::Write<uint16_t>(lenPtr, 0, static_cast<uint16_t>(length));
                plain[length] = 0;
                break;
            case dtWideString:
            case dtWideStringByRef:
                // The length comes back in bytes, while the prefix counts characters: 10 bytes are
                // stored as 5, and the two-byte terminator goes to offsets 10 and 11.
                memraw::Write<uint16_t>(lenPtr, 0, static_cast<uint16_t>(length / 2));
                plain[length] = 0;
                plain[length + 1] = 0;
                break;
            case dtVarBinary:
            case dtVarBinaryByRef:
                memraw::Write<uint16_t>(lenPtr, 0, static_cast<uint16_t>(length));
                break;
            case dtBlob:
                if (length == 0) {
                    blob->DisableRollback();
                    blob->Clear();
                    blob->EnableRollback();
                }
                break;
            case dtMemo:
            case dtWideMemo:
                // Rollback is switched off so that the plain text replaces the content without
                // being kept as an edit that could be undone, and it is switched on again even if
                // the write fails.
                blob->DisableRollback();
                try {
                    blob->Clear();
                    if (length > 0)
                        blob->Write(0, length, data);
                } catch (...) {
                    blob->EnableRollback();
                    throw;
                }
                blob->EnableRollback();
                break;
            default:
                break;
            }
        }
        // A failed value with nothing left of it is shown as null, which also clears its bit. Any
        // other outcome keeps the value, and the bit is set only when it really was decrypted.
        if (result == ddtError && length == 0)
            SetNull(f, recBuf, true);
        else
            SetFieldDecrypted(f, recBuf, result == ddtDecrypted);
    }
}

// ---- sorting ----------------------------------------------------------------------

void TQvRecordSet::CheckIndexFields() {
    // Sorting needs all rows at hand, and a uni-directional record set holds only its latest
    // block.
    if (FUniDirectional)
        throw Exception(QvRecordSetConsts::SIndexFieldNamesWithUniDirectional);
}

void TQvRecordSet::InitSortColumn(TSortColumn* sortColumn) {
    TMemData::InitSortColumn(sortColumn);
    // The connection's default replaces the sort type set by the base; without a connection the
    // base's choice stays.
    if (TQvConnection* connection = GetConnection())
        sortColumn->SortType = static_cast<TSortType>(connection->DefaultSortType());
}

bool TQvRecordSet::NeedConvertEOL() const {
    TQvConnection* connection = GetConnection();
    return connection != nullptr && connection->ConvertEOL();
}

// ---- options ----------------------------------------------------------------------

bool TQvRecordSet::SetProp(int32_t prop, const Variant& value) {
    switch (prop) {
    case propUniDirectional:
        FUniDirectional = value.AsBoolean();
        // Fetching everything would overwrite the single block again and again, so the two options
        // exclude each other; propFetchAll keeps the same rule from its side.
        if (FUniDirectional)
            FFetchAll = false;
        break;
    case propFetchRows: {
        const int32_t rows = value.AsInteger();
        // Zero would give empty blocks read as a complete result, and a count above
        // 65535 would be cut to the block's 16-bit size.
        if (rows < 1 || rows > 0xFFFF)
            throw Exception(FormatArgs, QvRecordSetConsts::SInvalidFetchRows, IntToStr(rows));
        // The transfer buffer depends on the number of rows, so a changed count frees it.
        if (rows != FFetchRows) {
            FreeFetchBuffer();
            FFetchRows = rows;
        }
        break;
    }
    case propFetchAll:
        // While locked, the request is silently passed over and the property still counts as set.
        if (!FLockFetchAll)
            FFetchAll = value.AsBoolean() && !FUniDirectional;
        break;
    case propReservedFlag:
        FReservedFlag = value.AsBoolean();
        break;
    case propInlineLongValues:
        FInlineLongValues = value.AsBoolean();
        break;
    case propStaticBaseTable:
        FStaticBaseTable = value.AsBoolean();
        break;
    case propLockFetchAll:
        FLockFetchAll = value.AsBoolean();
        break;
    case propExtendedFieldsInfo:
        FExtendedFieldsInfo = value.AsBoolean();
        break;
    case propAlwaysRequestFieldsInfo:
        FAlwaysRequestFieldsInfo = value.AsBoolean();
        break;
    case propRefreshWithSQL:
        FRefreshWithSQL = value.AsBoolean();
        break;
    case propMarkReadOnlyFields:
        FMarkReadOnlyFields = value.AsBoolean();
        break;
    case propLiveBlock:
        FLiveBlock = value.AsBoolean();
        break;
    case propTrackChangedFields:
        FTrackChangedFields = value.AsBoolean();
        break;
    case propIndexFieldNames:
        SetIndexFieldNames(value.AsString());
        break;
    case propFieldOrigins:
        // Only the low byte of the number is kept as the set of origins.
        FFieldOrigins = static_cast<TFieldOrigins>(static_cast<uint8_t>(value.AsInteger() & 0xFF));
        break;
    // Accepted without effect, so callers that set it don't run into the invalid-property error.
    case propIgnoredOption:
        break;
    case propEncryptedFields:
        FEncryptedFields = value.AsString();
        break;
    case propKeyFields:
        FKeyFields = value.AsString();
        // Cached key lists come from the old names and would otherwise go on being used.
        ClearKeyFieldsCache();
        break;
    case propUpdatingTable:
        FUpdatingTable = value.AsString();
        ClearUpdatingTableInfo();
        // The table list is consulted only for an open record set. The table is resolved before
        // the identity field is searched, because that search compares against it.
        if (Active()) {
            ResolveUpdatingTable();
            DetectIdentityField();
        }
        break;
    case propPrefetchedFields:
        FPrefetchedFields = value.AsString();
        break;
    default:
        RaiseInvalidProp("TQvRecordSet.SetProp", prop);
    }
    return true;
}

bool TQvRecordSet::GetProp(int32_t prop, Variant& value) {
    // The result is emptied first, so an id that can't be read leaves no old value behind. Fewer
    // ids can be read here than can be set.
    value = Variant();
    switch (prop) {
    case propFetchAll:
        value = Variant(FFetchAll);
        break;
    case propStaticBaseTable:
        value = Variant(FStaticBaseTable);
        break;
    case propExtendedFieldsInfo:
        value = Variant(FExtendedFieldsInfo);
        break;
    case propAlwaysRequestFieldsInfo:
        value = Variant(FAlwaysRequestFieldsInfo);
        break;
    case propRefreshWithSQL:
        value = Variant(FRefreshWithSQL);
        break;
    case propMarkReadOnlyFields:
        value = Variant(FMarkReadOnlyFields);
        break;
    case propTrackChangedFields:
        value = Variant(FTrackChangedFields);
        break;
    case propFieldOrigins:
        value = Variant(int32_t(FFieldOrigins));
        break;
    case propKeyFields:
        value = Variant(FKeyFields);
        break;
    default:
        RaiseInvalidProp("TQvRecordSet.GetProp", prop);
    }
    return true;
}

} // namespace tessaly

namespace tessaly {

// ---- the connection's internal record set -----------------------------------------

void TQvRecordSetDeleter::operator()(TQvRecordSet* recordSet) const {
    delete recordSet;
}

void TQvConnection::InitRecordSet(TQvRecordSet* recordSet) {
    recordSet->SetProp(propInlineLongValues, Variant(false));
    recordSet->SetProp(propReservedFlag, Variant(true));
    // With all rows fetched during Open, the result no longer depends on the cursor, and OpenSQL
    // can judge it by its record count.
    recordSet->SetProp(propFetchAll, Variant(true));
}

std::unique_ptr<TQvRecordSet> TQvConnection::GetInternalRecordSet() {
    {
        // The lock covers only the taking of the cached record set; a new one is created and set
        // up outside it. Ownership passes to the caller and the cache is left empty, so a nested
        // query gets a record set of its own.
        TLockGuard guard(FLock);
        if (FInternalRecordSet) {
            // A cached record set that can't serve again is deleted, and a new one is made below.
            if (CanReuseRecordSet(FInternalRecordSet.get()))
                return std::unique_ptr<TQvRecordSet>(FInternalRecordSet.release());
            FInternalRecordSet.reset();
        }
    }
    std::unique_ptr<TQvRecordSet> recordSet = GetRecordSetClass()();
    recordSet->SetConnection(this);
    InitRecordSet(recordSet.get());
    return recordSet;
}

// Closes the record set and puts it into the cache, or deletes it if the cache is already filled
// by another. The caller's pointer is empty afterwards, on failure too.
void TQvConnection::ReleaseInternalRecordSet(std::unique_ptr<TQvRecordSet>& recordSet) {
    if (!recordSet)
        return;
    try {
        recordSet->Close();
    } catch (...) {
        // A record set that failed to close is in an unknown state, so it is deleted and not
        // cached.
        recordSet.reset();
        throw;
    }
    TLockGuard guard(FLock);
    if (!FInternalRecordSet)
        FInternalRecordSet.reset(recordSet.release());
    else
        recordSet.reset();
}

// Returns the opened record set if the query gave rows and null if it gave none, so callers need
// no test for an empty result. The caller owns what it gets and can hand it back through
// ReleaseInternalRecordSet.
std::unique_ptr<TQvRecordSet> TQvConnection::OpenSQL(const std::string& text) {
    std::unique_ptr<TQvRecordSet> recordSet = GetInternalRecordSet();
    try {
        recordSet->SetSQL(text);
        recordSet->Open();
        if (recordSet->GetRecordCount() != 0)
            return recordSet;
    } catch (...) {
        recordSet.reset();
        throw;
    }
    // An empty result has nothing to show, so the record set goes straight back to the cache for
    // the next query.
    ReleaseInternalRecordSet(recordSet);
    return nullptr;
}

} // namespace tessaly
