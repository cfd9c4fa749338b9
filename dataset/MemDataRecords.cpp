/*
 * Keeps rows as a doubly linked list of items whose memory comes from a block manager, and
 * filters, numbers, walks and edits that list. The list ends, cached-update entries and scratch
 * buffers live in the storage behind MemStorage(), which a set attached to a source leaves to that
 * source; position and counts belong to each set. OmitRecord decides visibility and remembers its
 * verdict in the item, so code that changes a record or filter must reset it. A record's number is
 * FRecordNo plus its Order. Edits change the list first, then FRecordCount, then call
 * ReorderItems, which relies on both.
 */
#include "dataset/MemDataRecords.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/RtlAssert.h"

namespace tessaly {

namespace {

// FreeData can drop values of these types with the string heap as a whole, so HasComplexFields
// counts them only on request.
bool IsByRefType(uint16_t t) {
    return t == dtStringByRef || t == dtWideStringByRef || t == dtVarBinaryByRef;
}

// Floor of a / 2, also for a negative sum.
int32_t HalfDown(int64_t a) {
    // Plain division truncates toward zero and would turn -3 into -1; here -3 gives -((3 + 1) / 2)
    // = -2, and -4 also gives -2. The 64-bit argument lets callers add two 32-bit numbers without
    // overflow.
    return static_cast<int32_t>(a >= 0 ? a / 2 : -((-a + 1) / 2));
}

} // namespace

// ---- shared storage -------------------------------------------------------------------

TMemDataStorage::TMemDataStorage() = default;

TMemDataStorage::~TMemDataStorage() {
    // The record set has released the entries' values with its rows; only the entries
    // themselves and the buffers are left.
    for (TCacheItem* e = Cache; e != nullptr;) {
        // Next is read before the delete, since the entry is gone afterwards.
        TCacheItem* next = e->Next;
        delete e;
        e = next;
    }
    // An entry may be on the Cache chain or in this list, not in both, or it would be deleted
    // twice.
    for (TCacheItem* e : RemovedCacheItems)
        delete e;
    // Pairs with the calloc in CalcBuffer; a buffer that was not needed is still null, which free
    // accepts.
    std::free(CalcBuffer1);
    std::free(CalcBuffer2);
}

// ---- construction ---------------------------------------------------------------------

void TMemData::Init() {
    TData::Init();
    InitData();
}

// An exception leaving a destructor would end the program, so a failing Close is swallowed.
// Overrides in derived classes no longer run at this point.
TMemData::~TMemData() {
    try {
        Close();
    } catch (...) {
    }
}

// Forgets the rows without releasing them, so items must already be freed, as FreeData does, or
// not exist yet.
void TMemData::InitData() {
    TData::InitData();
    FCurrentItem = nullptr;
    FFetchedCount = 0;
    // With a source, the list belongs to that source; only this set's own position and fetch count
    // are reset.
    if (HasSourceData())
        return;
    TMemDataStorage& st = MemStorage();
    st.FirstItem = nullptr;
    st.LastItem = nullptr;
    st.Cache = nullptr;
    st.LastCacheItem = nullptr;
    st.ItemsReordered = false;
    st.BlockMan.SetFirstFree(nullptr);
    // A new generation number makes older bookmarks fall back to their record number instead of
    // following an item pointer that may be dead.
    st.RefreshIteration = NextRefreshIteration();
}

// Tells FreeData whether walking all records is worth it. Child and calculated fields don't count,
// and heap strings count only when withHeapStrings is set.
bool TMemData::HasComplexFields(bool withHeapStrings) const {
    for (int i = 0; i < Fields().Count(); ++i) {
        const TFieldDesc* f = Fields()[i];
        if (!f->IsComplex() || f->HasParent() || f->FieldDescKind() == fdkCalculated)
            continue;
        if (!IsByRefType(f->DataType()) || withHeapStrings)
            return true;
    }
    return false;
}

void TMemData::FreeItemValues(PItemHeader item, bool withBlob) {
    FreeComplexFields(GetRecordPtr(item), withBlob);
}

// Releases values first, then cache entries, then the item blocks, because the earlier steps still
// read the items. A set attached to a source frees nothing and only resets itself.
void TMemData::FreeData() {
    if (!HasSourceData()) {
        TMemDataStorage& st = MemStorage();
        const bool largeStrings = StringHeap().HasLargeBuffers();
        // Small heap strings go with the heap at once; only what lives elsewhere (and
        // large strings, which have buffers of their own) is released record by record.
        const bool oneByOne = HasComplexFields(largeStrings);
        if (!largeStrings)
            StringHeap().Clear();
        if (oneByOne) {
            for (PItemHeader i = st.FirstItem; i != nullptr; i = i->Next)
                FreeItemValues(i, true);
            // Rollback copies are not on the record chain, so they are reached through the cache
            // entries.
            for (TCacheItem* e = st.Cache; e != nullptr; e = e->Next)
                if (e->Item != nullptr && e->Item->Rollback != nullptr)
                    FreeItemValues(e->Item->Rollback, true);
        }
        while (st.Cache != nullptr) {
            // The entry is unhooked before it is freed, so the chain head does not point at a
            // released entry.
            TCacheItem* e = st.Cache;
            st.Cache = e->Next;
            FreeCacheItem(e);
        }
        st.LastCacheItem = nullptr;
        // Does the real work when large strings kept the heap alive for the record-by-record
        // release above.
        StringHeap().Clear();
        st.BlockMan.FreeAllBlocks();
    }
    InitData();
}

void TMemData::InternalInitFields() {
    TData::InternalInitFields();
    // Read after the base call so that the block manager gets the size of the fields as just
    // initialized.
    BlockMan().SetRecordSize(RecordSize());
    UpdateIndexFields();
}

void TMemData::ClearFields() {
    ClearIndexFields();
    TData::ClearFields();
}

// Allocates the caller's slot on first use and returns the same memory afterwards. Only the first
// call yields zeros; later ones still show the previous record. The extra byte keeps the size
// above zero, where calloc might return null and look like a failure.
void* TMemData::CalcBuffer(void*& buffer) {
    if (buffer == nullptr) {
        buffer = std::calloc(static_cast<size_t>(RecordSize() + CalcRecordSize()) + 1, 1);
        if (buffer == nullptr)
            throw std::bad_alloc();
    }
    return buffer;
}

// ---- sharing --------------------------------------------------------------------------

void TMemData::SetSourceData(TData* source) {
    // A null source gives a null src and passes the assertion, which leaves the base call to
    // handle detaching; a source of another class fails it.
    auto* src = dynamic_cast<TMemData*>(source);
    Assert(source == nullptr || src != nullptr, "The source of an in-memory record set must be one");
    TData::SetSourceData(source);
    if (src == nullptr || src == this)
        return;
    // The rows are already loaded in the source, so this set becomes active without opening
    // anything and starts with no current item.
    FFetchedCount = src->FFetchedCount;
    FCurrentItem = nullptr;
    FActive = true;
}

void TMemData::ReleaseSourceData() {
    FActive = false;
    TData::ReleaseSourceData();
}

void TMemData::SyncWithSource() {
    // The record numbers of the shared items count from the source's base.
    if (auto* src = dynamic_cast<TMemData*>(SourceData()))
        FRecordNo = src->FRecordNo;
    TData::SyncWithSource();
}

void TMemData::Reopen() {
    TData::Reopen();
    // The states saved in the items may predate this opening, so they are evaluated afresh before
    // the sort.
    if (GetFilterRoot() != nullptr)
        RefreshFilterStates();
    if (SortColumnCount() > 0)
        SortItems();
}

// ---- visibility -----------------------------------------------------------------------

bool TMemData::OmitRecord(PItemHeader item) {
    // The verdict is computed once and kept in FilterResult until someone resets it to
    // fsNotChecked. A null item counts as hidden.
    if (item == nullptr)
        return true;
    const bool useCache = !FilterCacheDisabled();
    if (useCache && item->FilterResult != fsNotChecked)
        return item->FilterResult == fsOmitted;
    bool omit;
    // Under cached updates, a status outside the chosen item types hides the record without
    // running any filter.
    if (CachedUpdates() && !FilterItemTypes().Has(item->Status)) {
        omit = true;
    } else {
        void* rec = GetRecordPtr(item);
        const bool expression = GetFilterRoot() != nullptr;
        // Filters that may read calculated fields get a larger scratch buffer, filled by the
        // handler or, without one, by copying just the stored part. The next evaluation overwrites
        // this buffer, so a filter must not keep the pointer.
        if (CalcRecordSize() > 0 && (FilterFunc || FilterFunc2 || (expression && FilterUsesCalcFields()))) {
            void* extended = CalcBuffer(MemStorage().CalcBuffer1);
            if (OnGetCachedBuffer)
                OnGetCachedBuffer(extended, rec);
            else
                std::memcpy(extended, rec, static_cast<size_t>(RecordSize()));
            rec = extended;
        }
        // FilterAccepts takes no argument and depends on the record set here, so this must come
        // before it.
        SetFilterRecBuf(rec);
        // One rejection is enough to hide the record, and the filters after it are then not
        // called.
        omit = (FilterFunc && !FilterFunc(rec)) || (FilterFunc2 && !FilterFunc2(rec)) ||
               (expression && !FilterAccepts()) || (FilterFunc3 && !FilterFunc3(rec));
    }
    if (useCache)
        item->FilterResult = omit ? fsOmitted : fsNotOmitted;
    return omit;
}

// All verdicts are cleared before the renumbering, which then evaluates each record again and
// recounts the visible ones.
void TMemData::RefreshFilterStates() {
    for (PItemHeader i = FirstItem(); i != nullptr; i = i->Next)
        i->FilterResult = fsNotChecked;
    ReorderItems(nullptr, roFull);
    FEof = GetRecordCount() == 0;
}

void TMemData::SetFilterItemTypes(TItemTypes value) {
    if (value == FilterItemTypes())
        return;
    TData::SetFilterItemTypes(value);
    if (Active())
        RefreshFilterStates();
}

// Null stands for the current record, if there is one.
void TMemData::SetCurrentRecBuf(void* recBuf) {
    if (recBuf == nullptr && FCurrentItem != nullptr)
        recBuf = GetRecordPtr(FCurrentItem);
    SetFilterRecBuf(recBuf);
}

// Runs from fromItem, or the first item when null, through toItem inclusive; a null toItem means
// to the end of the list. With calculated fields nothing is done here, as OmitRecord then fills a
// scratch buffer on demand.
void TMemData::FillCachedFields(PItemHeader fromItem, PItemHeader toItem) {
    if (!OnGetCachedBuffer || CalcRecordSize() > 0)
        return;
    for (PItemHeader i = fromItem != nullptr ? fromItem : FirstItem(); i != nullptr; i = i->Next) {
        // The record itself is the target here and there is no separate source record, unlike the
        // call in OmitRecord.
        OnGetCachedBuffer(GetRecordPtr(i), nullptr);
        if (i == toItem)
            break;
    }
}

// Nothing further can be loaded at this level, so callers that reach the last item may treat it as
// the end.
bool TMemData::Fetch(bool) {
    return false;
}

// ---- numbering ------------------------------------------------------------------------

void TMemData::ReorderItems(PItemHeader item, TReorderOption option) {
    // Restores the numbering after an edit around item, or for the whole list with roFull. For
    // roInsert and roDelete the caller must have updated FRecordCount already. Clones are told
    // even when there is nothing to number, for instance after the last record went.
    TMemDataStorage& st = MemStorage();
    if ((item == nullptr && option != roFull) || (option == roFull && st.FirstItem == nullptr)) {
        SyncClones();
        return;
    }
    bool forward = true;
    int32_t number = 1;
    if (option == roFull) {
        item = st.FirstItem;
        FRecordNo = 0;
    } else if (item == st.FirstItem && item == st.LastItem) {
        item->Order = OmitRecord(item) ? 0 : 1;
        FRecordNo = 0;
        return;
    } else {
        // One neighbour exists, since a lone item was handled above. Its Order only picks the side
        // to walk; the resulting record numbers are the same, but fewer items are usually visited.
        const int32_t reference = item->Next != nullptr ? item->Next->Order : item->Prev->Order;
        if (reference > HalfDown(static_cast<int64_t>(FRecordNo) + FRecordCount)) {
            PItemHeader before = item->Prev;
            while (before != nullptr && OmitRecord(before))
                before = before->Prev;
            if (before != nullptr) {
                // Five records, a new one before the fifth: the count is 6, the reference 5
                // exceeds 3, so the walk goes forward. The visible predecessor has 4, the new item
                // gets 5 and the old fifth 6.
                number = before->Order + 1;
            } else {
                number = 1;
                FRecordNo = 0;
            }
        } else {
            forward = false;
            PItemHeader after = item->Next;
            while (after != nullptr && OmitRecord(after))
                after = after->Next;
            if (after != nullptr) {
                // Five records, a new one before the second: 2 does not exceed 3, so the walk goes
                // backward. FRecordNo becomes 1, the new item gets Order 1 and the first 0, which
                // read as numbers 2 and 1, while later items move up untouched. Order 0 or below
                // therefore does not prove that a record is hidden.
                number = after->Order - 1;
                if (option == roInsert && !OmitRecord(item))
                    ++FRecordNo;
                else if (option == roDelete)
                    --FRecordNo;
            } else {
                // No visible record follows, so the numbers count down from the total and the base
                // starts over at zero.
                number = FRecordCount;
                FRecordNo = 0;
            }
        }
    }
    // The order before the first full renumbering is kept once; later ones must not overwrite it.
    // InitData arms this again.
    const bool saveOriginal = option == roFull && !st.ItemsReordered;
    int32_t visible = 0;
    for (PItemHeader i = item; i != nullptr; i = forward ? i->Next : i->Prev) {
        if (saveOriginal)
            i->OriginalOrder = i->Order;
        if (OmitRecord(i)) {
            i->Order = 0;
        } else {
            i->Order = number;
            number += forward ? 1 : -1;
            ++visible;
        }
    }
    if (option == roFull) {
        if (saveOriginal)
            st.ItemsReordered = true;
        // Only a full pass sees every record, so only here is the count replaced; in the other
        // cases the caller keeps it.
        FRecordCount = visible;
    }
    SyncClones();
}

// Backward trusts item's own Order and counts down to the front. Forward continues from the
// nearest visible predecessor and adds each visible item to FRecordCount unless noCount is set.
// Hidden items keep their old Order, whereas ReorderItems sets it to 0.
void TMemData::RenumberItems(PItemHeader item, bool noCount, bool backward) {
    if (item == nullptr)
        return;
    if (backward) {
        int32_t number = item->Order;
        for (PItemHeader i = item; i != nullptr; i = i->Prev)
            if (!OmitRecord(i))
                i->Order = number--;
        return;
    }
    PItemHeader before = item->Prev;
    while (before != nullptr && OmitRecord(before))
        before = before->Prev;
    int32_t number = before != nullptr ? before->Order + 1 : 1;
    for (PItemHeader i = item; i != nullptr; i = i->Next) {
        if (OmitRecord(i))
            continue;
        i->Order = number++;
        if (!noCount)
            ++FRecordCount;
    }
}

// ---- navigation -----------------------------------------------------------------------

int32_t TMemData::GetRecordNo() const {
    // Without a current item the number is 0.
    return FCurrentItem != nullptr ? FRecordNo + FCurrentItem->Order : 0;
}

// Stands before the first record with no current item. FEof is left alone on an empty list, so
// such a set can be at both ends at once.
void TMemData::SetToBegin() {
    FCurrentItem = nullptr;
    FBof = true;
    if (FirstItem() != nullptr)
        FEof = false;
}

void TMemData::SetToEnd() {
    FCurrentItem = nullptr;
    FEof = true;
    if (FirstItem() != nullptr)
        FBof = false;
}

void TMemData::GetRecord(void* recBuf) {
    if (GetEof() || GetBof())
        return;
    // Reading a hidden or missing current record moves on to the next visible one, so this call
    // can change the position.
    if (FCurrentItem == nullptr || OmitRecord(FCurrentItem)) {
        GetNextRecord(recBuf);
        return;
    }
    BlockMan().GetRecord(FCurrentItem, recBuf);
}

// From the beginning mark the search starts at the first item, otherwise after the current one.
// Running out of visible records clears the current item and sets FEof, leaving recBuf untouched.
// A null recBuf only moves.
void TMemData::GetNextRecord(void* recBuf) {
    if (GetEof())
        return;
    PItemHeader item;
    if (GetBof()) {
        FBof = false;
        item = FirstItem();
    } else {
        item = FCurrentItem != nullptr ? FCurrentItem->Next : FirstItem();
    }
    while (item != nullptr && OmitRecord(item))
        item = item->Next;
    FCurrentItem = item;
    if (item == nullptr) {
        FEof = true;
        return;
    }
    if (recBuf != nullptr)
        BlockMan().GetRecord(item, recBuf);
}

// Mirror of GetNextRecord: the end mark leads to the last item, and running out sets FBof.
void TMemData::GetPriorRecord(void* recBuf) {
    if (GetBof())
        return;
    PItemHeader item;
    if (GetEof()) {
        FEof = false;
        item = LastItem();
    } else {
        item = FCurrentItem != nullptr ? FCurrentItem->Prev : LastItem();
    }
    while (item != nullptr && OmitRecord(item))
        item = item->Prev;
    FCurrentItem = item;
    if (item == nullptr) {
        FBof = true;
        return;
    }
    if (recBuf != nullptr)
        BlockMan().GetRecord(item, recBuf);
}

void TMemData::SetRecordNo(int32_t value) {
    if (FirstItem() == nullptr || value < 1)
        return;
    PItemHeader last = LastItem();
    while (last != nullptr && OmitRecord(last))
        last = last->Prev;
    if (last == nullptr)
        return;
    PItemHeader current = FCurrentItem != nullptr ? FCurrentItem : FirstItem();
    auto numberOf = [this](PItemHeader i) { return static_cast<int64_t>(FRecordNo) + i->Order; };
    // Distances are taken in 64 bits because an extreme value could overflow a 32-bit difference.
    const int64_t toLast = std::llabs(numberOf(last) - value);
    const int64_t toCurrent = std::llabs(numberOf(current) - value);
    PItemHeader item;
    bool forward;
    // The value itself serves as the distance from the first record. With 100 records, current 40
    // and target 10, the distances are 10, 90 and 30, so the walk starts at the front; for target
    // 45 it starts at the current record, 5 away.
    if (value < toLast && value < toCurrent) {
        item = FirstItem();
        forward = true;
    } else {
        item = toLast < toCurrent ? last : current;
        forward = numberOf(item) < value;
    }
    // If no visible record has the number, the loop runs off the list and the current item stays
    // as it was.
    while (item != nullptr) {
        if (!OmitRecord(item) && numberOf(item) == value) {
            FCurrentItem = item;
            return;
        }
        if (forward) {
            // Fetch comes before Next is read, because newly loaded records would be linked there.
            if (item->Next == nullptr)
                Fetch(false);
            item = item->Next;
        } else {
            item = item->Prev;
        }
    }
}

bool TMemData::IsItemOnChain(PItemHeader item) const {
    // The pointer may come from an old bookmark, so the block manager is asked before any field of
    // the item is read; the predecessor gets the same check below.
    const TBlockManager& bm = BlockMan();
    if (!bm.IsItemInUse(item))
        return false;
    if (item == FirstItem())
        return true;
    // A record of the chain is its predecessor's successor; a rollback or restore copy
    // has no predecessor.
    PItemHeader prev = item->Prev;
    return prev != nullptr && bm.IsItemInUse(prev) && prev->Next == item;
}

// A stale item is refused without touching the position.
bool TMemData::GotoItem(PItemHeader item) {
    if (!IsItemOnChain(item))
        return false;
    FCurrentItem = item;
    FBof = false;
    FEof = false;
    return true;
}

// ---- bookmarks ------------------------------------------------------------------------

void TMemData::GetBookmark(TRecBookmark& bookmark) {
    // Stores two ways back: the item pointer, good only within this generation, and the record
    // number as a fallback, -1 when there is no current record.
    bookmark.RefreshIteration = MemStorage().RefreshIteration;
    bookmark.Item = FCurrentItem;
    bookmark.Order = FCurrentItem != nullptr ? GetRecordNo() : -1;
}

void TMemData::SetToBookmark(const TRecBookmark* bookmark) {
    // The generation is compared first, so a pointer from an earlier one is not even looked at.
    if (bookmark != nullptr && bookmark->RefreshIteration == MemStorage().RefreshIteration &&
        bookmark->Item != nullptr && GotoItem(static_cast<PItemHeader>(bookmark->Item)))
        return;
    TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* bookmark) const {
    if (bookmark == nullptr)
        return false;
    const bool sameGeneration = bookmark->RefreshIteration == MemStorage().RefreshIteration;
    const auto* named = static_cast<PItemHeader>(bookmark->Item);
    PItemHeader item = sameGeneration && IsItemOnChain(const_cast<PItemHeader>(named))
                           ? const_cast<PItemHeader>(named)
                           : nullptr;
    // Either a usable number or a usable item is enough. If the bookmarked record was deleted but
    // its number 3 still lies within 5 records, the bookmark remains valid as long as no filter is
    // needed.
    const bool badNumber = bookmark->Order == -1 || bookmark->Order > FRecordCount;
    const bool badItem = item == nullptr || item->Order == -1 || item->Order > FRecordCount;
    if (badNumber && badItem)
        return false;
    // Under a filter the item itself must still exist and be visible. The cast is needed because
    // OmitRecord stores its verdict.
    if (IsFilterNeeded() && sameGeneration)
        return item != nullptr && !const_cast<TMemData*>(this)->OmitRecord(item);
    return true;
}

int32_t TMemData::CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) const {
    const int32_t generation = MemStorage().RefreshIteration;
    if (b1 != nullptr && b2 != nullptr && b1->RefreshIteration == generation &&
        b2->RefreshIteration == generation) {
        if (b1->Item == b2->Item && b1->Item != nullptr)
            return 0;
        auto* i1 = static_cast<PItemHeader>(b1->Item);
        auto* i2 = static_cast<PItemHeader>(b2->Item);
        // Both items share one list and one base, so comparing Order is enough. If either is gone,
        // the base class decides.
        if (IsItemOnChain(i1) && IsItemOnChain(i2))
            return i1->Order < i2->Order ? -1 : (i1->Order > i2->Order ? 1 : 0);
    }
    return TData::CompareBookmarks(b1, b2);
}

// ---- storing records ------------------------------------------------------------------

void TMemData::InitItem(PItemHeader item) {
    // Prev and Next are not set here; whoever links the item must assign both.
    item->Rollback = nullptr;
    item->Status = isUnmodified;
    item->UpdateResult = urNone;
    item->FilterResult = fsNotChecked;
    item->Order = 0;
    item->OriginalOrder = 0;
}

// The item is not in the list yet, so on a failure it goes straight back to the block manager.
PItemHeader TMemData::NewInitializedItem() {
    PItemHeader item = BlockMan().AllocItem();
    try {
        InitItem(item);
    } catch (...) {
        BlockMan().FreeItem(item);
        throw;
    }
    return item;
}

// Links the item at the end with a provisional number; FRecordCount is left to the caller.
PItemHeader TMemData::AppendItem() {
    PItemHeader item = NewInitializedItem();
    PItemHeader last = LastItem();
    item->Next = nullptr;
    item->Prev = last;
    if (last != nullptr) {
        last->Next = item;
        item->Order = last->Order + 1;
    } else {
        SetFirstItem(item);
        item->Order = 1;
    }
    SetLastItem(item);
    return item;
}

// Places the new item before the current one, before the first at the beginning mark, or last at
// the end mark. Except when appended, its Order stays 0 until ReorderItems runs.
PItemHeader TMemData::InsertItem() {
    if (GetEof())
        return AppendItem();
    if (GetBof())
        FCurrentItem = FirstItem();
    PItemHeader item = NewInitializedItem();
    PItemHeader current = FCurrentItem;
    if (current == nullptr) {
        item->Prev = nullptr;
        item->Next = nullptr;
        SetFirstItem(item);
        SetLastItem(item);
        return item;
    }
    item->Next = current;
    item->Prev = current->Prev;
    if (current->Prev != nullptr)
        current->Prev->Next = item;
    current->Prev = item;
    if (current == FirstItem())
        SetFirstItem(item);
    return item;
}

void TMemData::PutRecord(void* recBuf) {
    Assert(FCurrentItem != nullptr, MemDataRecordsConsts::SNoCurrentItem);
    // New contents may change the filter's answer, so the old verdict is dropped.
    FCurrentItem->FilterResult = fsNotChecked;
    BlockMan().PutRecord(FCurrentItem, recBuf);
}

void TMemData::AppendRecord(void* recBuf) {
    // The end mark makes InsertItem append.
    SetToEnd();
    InsertRecord(recBuf);
}

void TMemData::InsertRecord(void* recBuf) {
    const bool cached = CachedUpdates() && !LocalUpdate();
    // Runs before the list is touched, so an exception here leaves no half-inserted record.
    if (!CachedUpdates())
        InternalAppend(recBuf);
    PItemHeader was = FCurrentItem;
    PItemHeader item = InsertItem();
    FCurrentItem = item;
    PutRecord(recBuf);
    // Blob fields hold a pointer to their object in the record; committing makes the inserted
    // contents the blob's accepted state. Child and calculated fields are passed over.
    if (HasBlobFields())
        for (int i = 0; i < Fields().Count(); ++i) {
            TFieldDesc* f = Fields()[i];
            if (f->IsBlob() && !f->HasParent() && f->FieldDescKind() != fdkCalculated)
                if (auto* blob = dynamic_cast<TBlob*>(
                        GetObjectFromBuf(static_cast<uint8_t*>(recBuf) + f->DataOffset())))
                    blob->Commit();
        }
    // The item was put next to the former current record, so comparing with that one tells which
    // way to move. Without one, an item at the end can only move toward the front, any other only
    // toward the back.
    if (SortColumnCount() > 0) {
        int32_t direction;
        if (was != nullptr)
            direction = CompareRecords(recBuf, GetRecordPtr(was));
        else
            direction = item == LastItem() ? -1 : 1;
        MoveCurrentItem(direction);
    }
    if (cached) {
        // Set before the visibility test below, which looks at the status under cached updates.
        item->Status = isAppended;
        item->UpdateResult = urNone;
    }
    if (!OmitRecord(item))
        ++FRecordCount;
    ReorderItems(item, roInsert);
    if (cached)
        AppendCacheItem(item);
}

void TMemData::UpdateRecord(void* recBuf) {
    Assert(FCurrentItem != nullptr, MemDataRecordsConsts::SNoCurrentItem);
    // The old record must be passed on or saved for rollback before PutRecord overwrites it.
    if (!CachedUpdates())
        InternalUpdate(recBuf);
    else if (!LocalUpdate())
        RecordCachedUpdate();
    ClearInPostRecord();
    // Both the comparison and the old visibility need the previous contents, so they are taken
    // before PutRecord.
    const int32_t direction = SortColumnCount() > 0 ? CompareRecords(recBuf, GetRecordPtr(FCurrentItem)) : 0;
    const bool wasOmitted = OmitRecord(FCurrentItem);
    PutRecord(recBuf);
    if (direction == 0) {
        // Counted once: a record that was hidden before is not counted again.
        if (!wasOmitted && OmitRecord(FCurrentItem))
            --FRecordCount;
    } else {
        // The full renumbering recounts visible records, so FRecordCount needs no adjustment in
        // this branch.
        MoveCurrentItem(direction);
        ReorderItems(nullptr, roFull);
    }
}

void TMemData::PostRecord(void* recBuf) {
    // The callback is suspended so that it cannot hide the record while it is being posted. A
    // moved-from function object is not guaranteed to be empty, hence the explicit null.
    TFilterFunc saved = std::move(FilterFunc);
    FilterFunc = nullptr;
    try {
        TData::PostRecord(recBuf);
    } catch (...) {
        FilterFunc = std::move(saved);
        throw;
    }
    if (!saved)
        return;
    FilterFunc = std::move(saved);
    if (FCurrentItem != nullptr) {
        // This verdict was formed without the callback; if the record was visible then and the
        // callback rejects it now, it leaves the count.
        const bool wasOmitted = FCurrentItem->FilterResult == fsOmitted;
        FCurrentItem->FilterResult = fsNotChecked;
        if (!wasOmitted && OmitRecord(FCurrentItem))
            --FRecordCount;
    }
}

// Unlinks the item and then releases it. The current position passes to the successor, or to the
// predecessor when the last item goes; removing the only item sets both end marks. Counting and
// renumbering are up to the caller.
void TMemData::DeleteItem(PItemHeader item) {
    if (item == nullptr)
        return;
    TMemDataStorage& st = MemStorage();
    if (item == st.FirstItem && item == st.LastItem) {
        st.FirstItem = st.LastItem = nullptr;
        FCurrentItem = nullptr;
        FBof = FEof = true;
    } else if (item == st.FirstItem) {
        st.FirstItem = item->Next;
        st.FirstItem->Prev = nullptr;
        if (FCurrentItem == item)
            FCurrentItem = st.FirstItem;
    } else if (item == st.LastItem) {
        st.LastItem = item->Prev;
        st.LastItem->Next = nullptr;
        if (FCurrentItem == item)
            FCurrentItem = st.LastItem;
    } else {
        item->Prev->Next = item->Next;
        item->Next->Prev = item->Prev;
        if (FCurrentItem == item)
            FCurrentItem = item->Next;
    }
    // A rollback copy still attached goes with its record.
    if (item->Rollback != nullptr) {
        FreeItemValues(item->Rollback, true);
        st.BlockMan.FreeItem(item->Rollback);
        item->Rollback = nullptr;
    }
    // The values go first, since the block manager takes back the memory that refers to them.
    FreeItemValues(item, true);
    st.BlockMan.FreeItem(item);
}

void TMemData::DeleteRecord() {
    Assert(FCurrentItem != nullptr, MemDataRecordsConsts::SNoCurrentItem);
    // Gives the last record a chance to get a successor, so that the position can move forward
    // instead of back.
    if (FCurrentItem == LastItem())
        Fetch(false);
    if (CachedUpdates()) {
        if (LocalUpdate())
            RemoveRecord();
        else
            RecordCachedDelete();
        return;
    }
    CheckFetched(GetRecordPtr(FCurrentItem), false);
    // Comes before the item is released, so the record is still there if this throws.
    InternalDelete();
    DeleteItem(FCurrentItem);
    --FRecordCount;
    // DeleteItem has moved FCurrentItem to a neighbour, or to null on an empty list, and the
    // renumbering starts there.
    ReorderItems(FCurrentItem, roDelete);
}

void TMemData::RemoveRecord() {
    Assert(FCurrentItem != nullptr, MemDataRecordsConsts::SNoCurrentItem);
    if (!CachedUpdates()) {
        DeleteItem(FCurrentItem);
        --FRecordCount;
    } else {
        // Read before RevertRecord, which can change or drop the item. Reverting an appended
        // record already takes it out, so only other records are deleted and counted down here.
        const bool appended = FCurrentItem->Status == isAppended;
        RevertRecord();
        if (!appended) {
            DeleteItem(FCurrentItem);
            --FRecordCount;
        }
    }
    ReorderItems(FCurrentItem, roDelete);
}

} // namespace tessaly
