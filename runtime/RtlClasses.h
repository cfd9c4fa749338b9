#pragma once
// Lists and persistent objects of the component model the libraries are written in.

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

enum TListNotification : uint8_t { lnAdded, lnExtracted, lnDeleted };
enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

using TListSortCompare = std::function<int(void* a, void* b)>;

// Ordered list of untyped references with a notification hook. Notify is called
// for non-null items only: lnAdded after an insertion, lnExtracted after Extract,
// lnDeleted after the item has left the list (Delete, Remove, Clear, overwrite).
//
// C++ trap: the base destructor cannot reach an overridden Notify, so a descendant
// whose Notify frees items must call Clear() in its own destructor.
class TList : public TObject {
    TESSALY_CLASS(TList, TObject)
public:
    TList() = default;
    ~TList() override = default;
    TList(const TList&) = delete;
    TList& operator=(const TList&) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    void* Items(int index) const;
    void SetItems(int index, void* item);
    void* operator[](int index) const { return Items(index); }
    int Capacity() const { return static_cast<int>(FItems.capacity()); }
    void SetCapacity(int capacity);
    // Growing pads with nulls; shrinking deletes the items past the new end.
    void SetCount(int count);

    int Add(void* item);
    void Insert(int index, void* item);
    void Delete(int index);
    int Remove(void* item);
    void* Extract(void* item);
    void Clear();
    int IndexOf(void* item) const;
    void Exchange(int index1, int index2);
    void Move(int curIndex, int newIndex);
    void* First() const { return Items(0); }
    void* Last() const { return Items(Count() - 1); }
    void Pack();
    void Sort(const TListSortCompare& compare);
    void** List() { return FItems.data(); }

protected:
    virtual void Notify(void* item, TListNotification action) {
        (void)item;
        (void)action;
    }
    [[noreturn]] static void Error(int index);

private:
    void CheckIndex(int index) const;
    std::vector<void*> FItems;
};

// A TList guarded by its own lock; LockList/UnlockList bracket direct access.
class TThreadList : public TObject {
    TESSALY_CLASS(TThreadList, TObject)
public:
    TDuplicates Duplicates = dupIgnore;

    void Add(void* item);
    void Remove(void* item);
    void Clear();
    TList* LockList() {
        FLock.Enter();
        return &FList;
    }
    void UnlockList() { FLock.Leave(); }

private:
    TCriticalSection FLock;
    TList FList;
};

// An object whose settings can be copied from another object: Assign asks the
// source to AssignTo this object; a pair that knows no copy raises the assignment error.
class TPersistent : public TObject {
    TESSALY_CLASS(TPersistent, TObject)
public:
    virtual void Assign(const TPersistent* source);

protected:
    virtual void AssignTo(TPersistent* dest) const;
    // Raises "Cannot assign a <source class> to a <dest class>" (source nil for null).
    [[noreturn]] void AssignError(const TPersistent* source) const;
    // Lets descendants call AssignTo on another object of the family.
    static void CallAssignTo(const TPersistent* source, TPersistent* dest) { source->AssignTo(dest); }
};

} // namespace tessaly
