#pragma once
// The in-memory record set: every row of a result in an item of the block manager,
// the items in one doubly linked chain in display order.
//
// Rows hidden by a filter stay on the chain; their verdict is cached in the item. The
// visible items carry consecutive Order numbers and a visible record's number is
// RecordNo + Order, so an insert or delete renumbers only the shorter side of the
// chain and RecordNo absorbs the shift of the other side. Sorting and inserting relink
// items; record data never moves. Cached updates keep each changed row's old values in
// a rollback item and one cache entry per changed row.
//
// Clones (SetSourceData) share the rows: the chain, the block manager, the cache
// entries and the sort columns live in the shared storage, while each clone keeps its
// own position.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemData.h"
#include "dataset/MemDataBlocks.h"
#include "runtime/QvTypes.h"

namespace tessaly {

enum TReorderOption : uint8_t { roInsert, roDelete, roFull };

// One cached change: the changed record, and the rollback values as they were before
// the last successful apply of an update (owned).
class TCacheItem : public TObject {
    TESSALY_CLASS(TCacheItem, TObject)
public:
    PItemHeader Item = nullptr;
    PItemHeader RestoreItem = nullptr;
    TCacheItem* Next = nullptr;
    // Set when the entry left the chain while changes were being applied: it is kept
    // until the apply walk ends, so that the walk can tell it is gone.
    bool Removed = false;
};

namespace MemDataRecordsConsts {
constexpr const char* SNoCurrentItem = "No current record";
constexpr const char* SUnmodifiedInCache = "Unmodified record in the update cache";
constexpr const char* SInvalidIndexFieldNames = "Invalid IndexFieldNames format!";
} // namespace MemDataRecordsConsts

// What the clones of an in-memory record set share with it.
struct TMemDataStorage : TDataStorage {
    TMemDataStorage();
    ~TMemDataStorage() override;

    TBlockManager BlockMan;
    PItemHeader FirstItem = nullptr;
    PItemHeader LastItem = nullptr;
    TCacheItem* Cache = nullptr;
    TCacheItem* LastCacheItem = nullptr;
    // Entries taken off the chain during an apply walk, freed when it ends.
    std::vector<TCacheItem*> RemovedCacheItems;
    TQvObjectList IndexFields; // of TSortColumn, owned
    std::string IndexFieldNames;
    bool ItemsReordered = false;
    int32_t RefreshIteration = 0;
    void* CalcBuffer1 = nullptr;
    void* CalcBuffer2 = nullptr;
};

class TMemData : public TData {
    TESSALY_CLASS(TMemData, TData)
public:
    ~TMemData() override;

    // -- navigation
    bool GetEof() const override { return FCurrentItem == nullptr && FEof; }
    bool GetBof() const override { return FCurrentItem == nullptr && FBof; }
    int32_t GetRecordNo() const override;
    void SetRecordNo(int32_t value) override;
    void SetToBegin() override;
    void SetToEnd() override;
    void GetRecord(void* recBuf) override;
    void GetNextRecord(void* recBuf) override;
    void GetPriorRecord(void* recBuf) override;
    // The current item; its record data starts 44 bytes past it.
    PItemHeader GetCurrentItem() const { return FCurrentItem; }
    // Makes the item current when it is a record on this data's chain.
    bool GotoItem(PItemHeader item);
    // True for an item that is a live record of the chain (not a free slot, a rollback
    // copy, or memory given back); reads no released memory.
    bool IsItemOnChain(PItemHeader item) const;
    void* GetRecordPtr(PItemHeader item) const { return TBlockManager::GetRecordPtr(item); }

    // -- editing
    void PutRecord(void* recBuf) override;
    void AppendRecord(void* recBuf) override;
    void InsertRecord(void* recBuf) override;
    void UpdateRecord(void* recBuf) override;
    void DeleteRecord() override;
    void PostRecord(void* recBuf) override;
    void RemoveRecord();
    PItemHeader InsertItem();
    PItemHeader AppendItem();
    virtual void InitItem(PItemHeader item);
    virtual void DeleteItem(PItemHeader item);

    // -- visibility and numbering
    bool OmitRecord(PItemHeader item);
    void ReorderItems(PItemHeader item, TReorderOption option);
    void RenumberItems(PItemHeader item, bool noCount, bool backward);
    void FillCachedFields(PItemHeader fromItem = nullptr, PItemHeader toItem = nullptr);
    bool HasComplexFields(bool withHeapStrings) const;
    void RefreshFilterStates() override;
    void SetFilterItemTypes(TItemTypes value) override;
    void SetCurrentRecBuf(void* recBuf) override;
    // Asks for more rows when a walk reaches the end of the chain; none here.
    virtual bool Fetch(bool fetchBack = false);

    // -- bookmarks
    void GetBookmark(TRecBookmark& bookmark) override;
    void SetToBookmark(const TRecBookmark* bookmark) override;
    bool BookmarkValid(const TRecBookmark* bookmark) const override;
    int32_t CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) const override;

    // -- cached updates
    bool GetUpdatesPending() override;
    TItemStatus GetUpdateStatus() override;
    TUpdateRecAction GetUpdateResult() override;
    bool HasPendingModifications() override;
    void SetCacheRecBufs(void* newRecBuf, void* oldRecBuf) override;
    void ApplyUpdates(TUpdateRecKinds updateRecKinds) override;
    void CommitUpdates() override;
    void CancelUpdates() override;
    void RestoreUpdates() override;
    void RevertRecord() override;
    void GetOldRecord(void* recBuf) override;

    // -- sorting
    const std::string& IndexFieldNames() const { return MemStorage().IndexFieldNames; }
    virtual void SetIndexFieldNames(const std::string& value);
    virtual void SortItems();
    void UpdateIndexFields();
    void ClearIndexFields();
    TSortColumn* GetSortColumn(int index) const;
    int SortColumnCount() const { return MemStorage().IndexFields.Count(); }
    int32_t CompareRecords(const void* recBuf1, const void* recBuf2);
    int32_t CompareItems(PItemHeader item1, PItemHeader item2);
    static int32_t CompareOriginalOrder(PItemHeader item1, PItemHeader item2);
    void ExchangeItems(PItemHeader i, PItemHeader j);
    void MoveCurrentItem(int32_t direction);

    // -- sharing and state
    void SetSourceData(TData* source) override;
    void ReleaseSourceData() override;
    void SyncWithSource() override;
    void Reopen() override;
    PItemHeader FirstItem() const { return MemStorage().FirstItem; }
    PItemHeader LastItem() const { return MemStorage().LastItem; }
    TCacheItem* Cache() const { return MemStorage().Cache; }
    TBlockManager& BlockMan() const { return MemStorage().BlockMan; }
    int32_t RefreshIterationOf() const { return MemStorage().RefreshIteration; }
    bool ItemsReordered() const { return MemStorage().ItemsReordered; }
    int32_t FetchedCount() const { return FFetchedCount; }
    void SetFetchedCount(int32_t value) { FFetchedCount = value; }

protected:
    TMemData() = default;
    void Init() override;
    std::shared_ptr<TDataStorage> NewStorage() const override { return std::make_shared<TMemDataStorage>(); }
    TMemDataStorage& MemStorage() const { return static_cast<TMemDataStorage&>(Storage()); }

    void InitData() override;
    void FreeData() override;
    void InternalInitFields() override;
    void ClearFields() override;
    virtual void CheckIndexFields() {}
    virtual void InitSortColumn(TSortColumn* sortColumn);

    // The ends of the chain, for a fetch that links a block of rows in place.
    void SetFirstItem(PItemHeader item) { MemStorage().FirstItem = item; }
    void SetLastItem(PItemHeader item) { MemStorage().LastItem = item; }

    PItemHeader FCurrentItem = nullptr;

private:
    using TItemsCompare = int32_t (*)(TMemData& data, PItemHeader a, PItemHeader b);

    void* CalcBuffer(void*& buffer);
    PItemHeader NewInitializedItem();
    void FreeItemValues(PItemHeader item, bool withBlob);
    void QuickSort(PItemHeader l, PItemHeader r, PItemHeader p, TItemsCompare compare);
    // Cached-update bookkeeping.
    void AppendCacheItem(PItemHeader item);
    TCacheItem* FindCacheItem(PItemHeader item) const;
    void RemoveCacheItem(TCacheItem* entry);
    void FreeCacheItem(TCacheItem* entry);
    void FreeRemovedCacheItems();
    PItemHeader MakeRollback(PItemHeader item);
    void RecordCachedUpdate();
    void RecordCachedDelete();
    void RestoreFromRollback(PItemHeader item);
    void RevertItem(PItemHeader item);
    void SeparateRollbackBlobs(PItemHeader item);
    void StoreAndPlace(PItemHeader item, void* recBuf, bool& renumber);

    int32_t FFetchedCount = 0;
};

} // namespace tessaly
