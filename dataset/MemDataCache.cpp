// Cached updates of the in-memory record set: the entries of changed records, their
// rollback copies, and applying, committing, cancelling and restoring them.

#include <exception>

#include "dataset/MemDataRecords.h"
#include "runtime/RtlAssert.h"

namespace tessaly {

// ---- the entry chain ------------------------------------------------------------------

void TMemData::AppendCacheItem(PItemHeader item) {
    TMemDataStorage& st = MemStorage();
    auto* entry = new TCacheItem();
    entry->Item = item;
    if (st.LastCacheItem != nullptr)
        st.LastCacheItem->Next = entry;
    else
        st.Cache = entry;
    st.LastCacheItem = entry;
}

TCacheItem* TMemData::FindCacheItem(PItemHeader item) const {
    for (TCacheItem* e = MemStorage().Cache; e != nullptr; e = e->Next)
        if (e->Item == item)
            return e;
    return nullptr;
}

void TMemData::RemoveCacheItem(TCacheItem* entry) {
    if (entry == nullptr)
        return;
    TMemDataStorage& st = MemStorage();
    TCacheItem* prev = nullptr;
    for (TCacheItem* e = st.Cache; e != nullptr && e != entry; e = e->Next)
        prev = e;
    if (prev != nullptr)
        prev->Next = entry->Next;
    else if (st.Cache == entry)
        st.Cache = entry->Next;
    else
        return; // not on the chain
    if (st.LastCacheItem == entry)
        st.LastCacheItem = prev;
    FreeCacheItem(entry);
}

// While the apply walk runs, an entry taken off the chain stays allocated (marked
// Removed) until the walk ends: the walk may still hold it as its next or restart
// entry and must be able to tell that it is gone without reading freed memory.
void TMemData::FreeCacheItem(TCacheItem* entry) {
    if (entry->RestoreItem != nullptr) {
        FreeItemValues(entry->RestoreItem, true);
        BlockMan().FreeItem(entry->RestoreItem);
        entry->RestoreItem = nullptr;
    }
    if (FInCacheProcessing) {
        entry->Removed = true;
        MemStorage().RemovedCacheItems.push_back(entry);
    } else {
        delete entry;
    }
}

void TMemData::FreeRemovedCacheItems() {
    std::vector<TCacheItem*>& removed = MemStorage().RemovedCacheItems;
    for (TCacheItem* e : removed)
        delete e;
    removed.clear();
}

// ---- rollback copies ------------------------------------------------------------------

PItemHeader TMemData::MakeRollback(PItemHeader item) {
    PItemHeader copy = NewInitializedItem();
    // Not on the chain: no neighbours, so it can never pass for a record of it.
    copy->Prev = nullptr;
    copy->Next = nullptr;
    BlockMan().CopyRecord(item, copy);
    AddRefComplexFields(GetRecordPtr(copy), true);
    return copy;
}

void TMemData::SeparateRollbackBlobs(PItemHeader item) {
    uint8_t* rollback = static_cast<uint8_t*>(GetRecordPtr(item->Rollback));
    uint8_t* current = static_cast<uint8_t*>(GetRecordPtr(item));
    for (int i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* f = Fields()[i];
        if (!f->IsBlob() || f->HasParent() || f->FieldDescKind() == fdkCalculated)
            continue;
        auto* shared = dynamic_cast<TBlob*>(GetObjectFromBuf(rollback + f->DataOffset()));
        if (shared == nullptr || !shared->CanRollback() ||
            GetObjectFromBuf(current + f->DataOffset()) != shared)
            continue;
        TBlob* old = shared->Clone(true, true);
        PutObjectToBuf(rollback + f->DataOffset(), old);
        shared->Commit();
        TSharedObject::Free(shared);
    }
}

void TMemData::RestoreFromRollback(PItemHeader item) {
    PItemHeader rollbackItem = item->Rollback;
    if (rollbackItem == nullptr)
        return;
    uint8_t* rollback = static_cast<uint8_t*>(GetRecordPtr(rollbackItem));
    uint8_t* current = static_cast<uint8_t*>(GetRecordPtr(item));
    // The record keeps its BLOB objects; their contents go back.
    for (int i = 0; i < Fields().Count(); ++i) {
        TFieldDesc* f = Fields()[i];
        if (!f->IsBlob() || f->HasParent() || f->FieldDescKind() == fdkCalculated)
            continue;
        auto* cur = dynamic_cast<TBlob*>(GetObjectFromBuf(current + f->DataOffset()));
        auto* old = dynamic_cast<TBlob*>(GetObjectFromBuf(rollback + f->DataOffset()));
        if (cur == nullptr || old == nullptr || cur == old)
            continue;
        cur->AddRef();
        cur->SetData(old->GetData());
        PutObjectToBuf(rollback + f->DataOffset(), cur);
        TSharedObject::Free(old);
    }
    const int32_t direction = SortColumnCount() > 0 ? CompareRecords(rollback, current) : 0;
    FreeComplexFields(current, true);
    BlockMan().CopyRecord(rollbackItem, item);
    BlockMan().FreeItem(rollbackItem);
    item->Rollback = nullptr;
    item->FilterResult = fsNotChecked;
    if (direction != 0) {
        PItemHeader current = FCurrentItem;
        FCurrentItem = item;
        MoveCurrentItem(direction);
        FCurrentItem = current;
    }
}

// ---- recording changes ----------------------------------------------------------------

void TMemData::RecordCachedUpdate() {
    PItemHeader item = FCurrentItem;
    if (item->Status == isUnmodified)
        AppendCacheItem(item);
    if (item->Status != isAppended || item->UpdateResult == urApplied) {
        item->Status = isUpdated;
        if (item->Rollback == nullptr)
            item->Rollback = MakeRollback(item);
        if (HasBlobFields())
            SeparateRollbackBlobs(item);
    }
    item->UpdateResult = urNone;
}

void TMemData::RecordCachedDelete() {
    PItemHeader item = FCurrentItem;
    switch (item->Status) {
    case isDeleted:
        return;
    case isUnmodified:
        AppendCacheItem(item);
        item->Status = isDeleted;
        item->UpdateResult = urNone;
        break;
    case isAppended:
        if (item->UpdateResult != urApplied) {
            RemoveCacheItem(FindCacheItem(item));
            DeleteItem(item);
            break;
        }
        [[fallthrough]];
    case isUpdated: {
        PItemHeader prev = item->Prev;
        PItemHeader next = item->Next;
        if (item->Status == isUpdated)
            RestoreFromRollback(item);
        item->Status = isDeleted;
        item->UpdateResult = urNone;
        item->Order = 0;
        if (next != nullptr)
            FCurrentItem = next->Prev != nullptr ? next->Prev : FirstItem();
        else
            FCurrentItem = prev != nullptr && prev->Next != nullptr ? prev->Next : LastItem();
        break;
    }
    }
    if (FCurrentItem != nullptr)
        FCurrentItem->FilterResult = fsNotChecked;
    --FRecordCount;
    ReorderItems(FCurrentItem, roDelete);
}

// ---- reverting ------------------------------------------------------------------------

void TMemData::RevertItem(PItemHeader item) {
    switch (item->Status) {
    case isUnmodified:
        item->UpdateResult = urNone;
        item->FilterResult = fsNotChecked;
        break;
    case isUpdated:
        RestoreFromRollback(item);
        item->Status = isUnmodified;
        item->UpdateResult = urNone;
        item->FilterResult = fsNotChecked;
        break;
    case isAppended:
        DeleteItem(item);
        --FRecordCount;
        break;
    case isDeleted:
        item->Status = isUnmodified;
        item->UpdateResult = urNone;
        item->FilterResult = fsNotChecked;
        ++FRecordCount;
        break;
    }
    DoAfterRevertRecord();
}

void TMemData::RevertRecord() {
    if (FCurrentItem == nullptr)
        return;
    TCacheItem* entry = FindCacheItem(FCurrentItem);
    if (entry == nullptr)
        return;
    TMemDataStorage& st = MemStorage();
    TCacheItem* prev = nullptr;
    for (TCacheItem* e = st.Cache; e != entry; e = e->Next)
        prev = e;
    if (prev != nullptr)
        prev->Next = entry->Next;
    else
        st.Cache = entry->Next;
    if (st.LastCacheItem == entry)
        st.LastCacheItem = prev;
    try {
        RevertItem(entry->Item);
    } catch (...) {
        FreeCacheItem(entry);
        throw;
    }
    FreeCacheItem(entry);
    // A record back in view (or gone) changes the numbers of the others.
    ReorderItems(nullptr, roFull);
}

void TMemData::CancelUpdates() {
    TMemDataStorage& st = MemStorage();
    if (st.Cache == nullptr)
        return;
    DoBeforeCancelUpdates();
    while (st.Cache != nullptr) {
        TCacheItem* entry = st.Cache;
        st.Cache = entry->Next;
        if (st.Cache == nullptr)
            st.LastCacheItem = nullptr;
        try {
            RevertItem(entry->Item);
        } catch (...) {
            FreeCacheItem(entry);
            throw;
        }
        FreeCacheItem(entry);
    }
    st.LastCacheItem = nullptr;
    ReorderItems(nullptr, roFull);
}

// ---- state ----------------------------------------------------------------------------

bool TMemData::GetUpdatesPending() {
    for (TCacheItem* e = MemStorage().Cache; e != nullptr; e = e->Next)
        if (e->Item->UpdateResult != urApplied)
            return true;
    return false;
}

bool TMemData::HasPendingModifications() {
    for (TCacheItem* e = MemStorage().Cache; e != nullptr; e = e->Next)
        if ((e->Item->Status == isUpdated || e->Item->Status == isDeleted) &&
            e->Item->UpdateResult != urApplied)
            return true;
    return false;
}

TItemStatus TMemData::GetUpdateStatus() {
    return FCurrentItem != nullptr ? FCurrentItem->Status : isUnmodified;
}

TUpdateRecAction TMemData::GetUpdateResult() {
    return FCurrentItem != nullptr ? FCurrentItem->UpdateResult : urNone;
}

void TMemData::SetCacheRecBufs(void* newRecBuf, void* oldRecBuf) {
    FNewCacheRecBuf = newRecBuf;
    FOldCacheRecBuf = oldRecBuf;
}

void TMemData::GetOldRecord(void* recBuf) {
    if (GetEof() || GetBof() || FCurrentItem == nullptr)
        return;
    if (OmitRecord(FCurrentItem))
        GetNextRecord(recBuf);
    if (FCurrentItem == nullptr)
        return;
    PItemHeader source = FCurrentItem->Rollback != nullptr ? FCurrentItem->Rollback : FCurrentItem;
    BlockMan().GetRecord(source, recBuf);
}

// ---- applying -------------------------------------------------------------------------

// Stores the handler's new values into a record, moving it to its sorted place.
void TMemData::StoreAndPlace(PItemHeader item, void* recBuf, bool& renumber) {
    const int32_t direction = SortColumnCount() > 0 ? CompareRecords(recBuf, GetRecordPtr(item)) : 0;
    BlockMan().PutRecord(item, recBuf);
    item->FilterResult = fsNotChecked;
    if (direction != 0) {
        PItemHeader current = FCurrentItem;
        FCurrentItem = item;
        MoveCurrentItem(direction);
        FCurrentItem = current;
        renumber = true;
    }
}

void TMemData::ApplyUpdates(TUpdateRecKinds updateRecKinds) {
    if (!CachedUpdates())
        return;
    TMemDataStorage& st = MemStorage();
    PItemHeader remembered = FCurrentItem;
    FInCacheProcessing = true;
    bool renumber = false;
    TCacheItem* entry = st.Cache;
    TCacheItem* restart = nullptr;
    std::exception_ptr error;
    try {
        while (entry != nullptr && error == nullptr) {
            if (entry->Removed || entry->Item->UpdateResult == urApplied) {
                entry = entry->Next;
                continue;
            }
            TCacheItem* next = entry->Next;
            PItemHeader item = entry->Item;
            const TItemStatus status = item->Status;
            // The last entry of its kind: no later entry holds a record of the same
            // status. Scanning to the next one of the kind costs the chain once per kind.
            bool lastOfKind = true;
            for (TCacheItem* e = entry->Next; e != nullptr; e = e->Next)
                if (!e->Removed && e->Item->Status == status) {
                    lastOfKind = false;
                    break;
                }
            FCurrentItem = item;
            TUpdateRecAction action = urFail;
            try {
                const bool requested = (status == isUpdated && updateRecKinds.Has(ukUpdate)) ||
                                       (status == isAppended && updateRecKinds.Has(ukInsert)) ||
                                       (status == isDeleted && updateRecKinds.Has(ukDelete));
                Assert(status != isUnmodified, MemDataRecordsConsts::SUnmodifiedInCache);
                if (requested) {
                    Assert(FNewCacheRecBuf != nullptr && FOldCacheRecBuf != nullptr,
                           "Record buffers for applying updates are not set");
                    BlockMan().GetRecord(item, FNewCacheRecBuf);
                    BlockMan().GetRecord(status == isUpdated && item->Rollback != nullptr ? item->Rollback
                                                                                          : item,
                                         FOldCacheRecBuf);
                    const TUpdateRecKind kind =
                        status == isUpdated ? ukUpdate : (status == isAppended ? ukInsert : ukDelete);
                    DoApplyRecord(kind, action, lastOfKind);
                    if (status == isUpdated && action != urSkip && !entry->Removed &&
                        item->Rollback != nullptr) {
                        StoreAndPlace(item, FNewCacheRecBuf, renumber);
                        if (entry->RestoreItem == nullptr)
                            entry->RestoreItem = MakeRollback(item->Rollback);
                        FreeItemValues(item->Rollback, true);
                        BlockMan().CopyRecord(item, item->Rollback);
                        AddRefComplexFields(GetRecordPtr(item->Rollback), true);
                    } else if (status == isAppended && !entry->Removed) {
                        StoreAndPlace(item, FNewCacheRecBuf, renumber);
                    }
                }
            } catch (...) {
                error = std::current_exception();
            }
            if (!Active())
                break;
            if (!entry->Removed) {
                if (action != urSuspended)
                    for (TCacheItem* e = restart; e != nullptr && e != entry; e = e->Next)
                        if (!e->Removed)
                            e->Item->UpdateResult = action;
                item->UpdateResult = action;
                switch (action) {
                case urSuspended:
                    if (restart == nullptr)
                        restart = entry;
                    break;
                case urRetry:
                    next = restart != nullptr ? restart : entry;
                    break;
                default:
                    restart = nullptr;
                    break;
                }
            }
            entry = next;
        }
        if (error == nullptr && Active())
            DoUpdatesApplied();
    } catch (...) {
        if (error == nullptr)
            error = std::current_exception();
    }
    FInCacheProcessing = false;
    FreeRemovedCacheItems();
    if (error != nullptr) {
        // The record the walk would have taken next, or the one current before.
        if (entry != nullptr && !entry->Removed && IsItemOnChain(entry->Item))
            FCurrentItem = entry->Item;
        else if (remembered == nullptr || IsItemOnChain(remembered))
            FCurrentItem = remembered;
        std::rethrow_exception(error);
    }
    if (remembered == nullptr || IsItemOnChain(remembered))
        FCurrentItem = remembered;
    if (renumber)
        ReorderItems(nullptr, roFull);
    DoAfterApplyUpdates();
}

void TMemData::CommitUpdates() {
    if (GetUpdatesPending())
        ApplyUpdates(TUpdateRecKinds{ukUpdate, ukInsert, ukDelete});
    TMemDataStorage& st = MemStorage();
    TCacheItem* prev = nullptr;
    TCacheItem* entry = st.Cache;
    while (entry != nullptr) {
        TCacheItem* next = entry->Next;
        PItemHeader item = entry->Item;
        if (item->UpdateResult != urApplied) {
            prev = entry;
            entry = next;
            continue;
        }
        if (prev != nullptr)
            prev->Next = next;
        else
            st.Cache = next;
        if (item->Rollback != nullptr) {
            FreeItemValues(item->Rollback, true);
            BlockMan().FreeItem(item->Rollback);
            item->Rollback = nullptr;
        }
        if (item->Status == isDeleted) {
            DeleteItem(item);
        } else {
            item->Status = isUnmodified;
            item->UpdateResult = urNone;
        }
        FreeCacheItem(entry);
        entry = next;
    }
    st.LastCacheItem = prev;
}

void TMemData::RestoreUpdates() {
    if (!CachedUpdates())
        return;
    for (TCacheItem* e = MemStorage().Cache; e != nullptr; e = e->Next) {
        if (e->RestoreItem != nullptr) {
            PItemHeader rollback = e->Item->Rollback;
            if (rollback != nullptr) {
                FreeItemValues(rollback, true);
                BlockMan().CopyRecord(e->RestoreItem, rollback);
                BlockMan().FreeItem(e->RestoreItem);
            } else {
                FreeItemValues(e->RestoreItem, true);
                BlockMan().FreeItem(e->RestoreItem);
            }
            e->RestoreItem = nullptr;
        }
        e->Item->UpdateResult = urNone;
    }
}

} // namespace tessaly
