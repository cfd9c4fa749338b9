/*
 * Implements a pointer list that reports changes of membership through the virtual Notify, a
 * locked wrapper around it, and the copy protocol of persistent objects. List changes update
 * FItems first and call Notify afterwards, so an override sees the list in its new state.
 * Reordering and packing send no notifications. TPersistent resolves a copy by passing control
 * from the destination to the source, and back to the destination for the error.
 */
#include "runtime/RtlClasses.h"

#include <algorithm>

namespace tessaly {

namespace {
constexpr const char* SListIndexError = "List index out of bounds (%d)";
constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
constexpr const char* SListCountError = "List count out of bounds (%d)";
constexpr const char* SDuplicateItem = "List does not allow duplicates ($0%x)";
constexpr const char* SAssignError = "Cannot assign a %s to a %s";
} // namespace

void TList::Error(int index) {
    throw EListError(FormatArgs, SListIndexError, index);
}

void TList::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        Error(index);
}

void* TList::Items(int index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)];
}

void TList::SetItems(int index, void* item) {
    CheckIndex(index);
    void* old = FItems[static_cast<size_t>(index)];
    // Storing the same pointer again must not report it as deleted, or an owning descendant would
    // free an item still in the list.
    if (old == item)
        return;
    FItems[static_cast<size_t>(index)] = item;
    if (old)
        Notify(old, lnDeleted);
    if (item)
        Notify(item, lnAdded);
}

void TList::SetCapacity(int capacity) {
    if (capacity < Count())
        throw EListError(FormatArgs, SListCapacityError, capacity);
    // Reserving never shrinks the storage, so a value between Count() and the present capacity
    // changes nothing.
    FItems.reserve(static_cast<size_t>(capacity));
}

// Going from 5 items to 2 deletes indexes 4, 3 and 2, with a notification for each non-null item;
// growing adds nulls and notifies nobody.
void TList::SetCount(int count) {
    if (count < 0)
        throw EListError(FormatArgs, SListCountError, count);
    if (count >= Count()) {
        FItems.resize(static_cast<size_t>(count), nullptr);
        return;
    }
    // Shrinking deletes from the end, so owners free items last-to-first.
    for (int i = Count() - 1; i >= count; --i)
        Delete(i);
}

int TList::Add(void* item) {
    FItems.push_back(item);
    if (item)
        Notify(item, lnAdded);
    return Count() - 1;
}

void TList::Insert(int index, void* item) {
    // Unlike CheckIndex, this accepts an index equal to Count(), which appends.
    if (index < 0 || index > Count())
        Error(index);
    FItems.insert(FItems.begin() + index, item);
    if (item)
        Notify(item, lnAdded);
}

void TList::Delete(int index) {
    CheckIndex(index);
    void* item = FItems[static_cast<size_t>(index)];
    // The item leaves the list before Notify runs, so a handler that frees it leaves no dangling
    // entry behind.
    FItems.erase(FItems.begin() + index);
    if (item)
        Notify(item, lnDeleted);
}

// Removes only the first match and returns the index it had, or -1 when the item is absent.
int TList::Remove(void* item) {
    const int index = IndexOf(item);
    if (index >= 0)
        Delete(index);
    return index;
}

void* TList::Extract(void* item) {
    const int index = IndexOf(item);
    if (index < 0)
        return nullptr;
    void* result = FItems[static_cast<size_t>(index)];
    FItems.erase(FItems.begin() + index);
    // Reported as extracted rather than deleted, which lets an owning descendant give up the item
    // without freeing it.
    Notify(result, lnExtracted);
    return result;
}

void TList::Clear() {
    // Goes through SetCount so that items are deleted one by one with their notifications;
    // clearing the vector directly would skip them.
    SetCount(0);
    FItems.shrink_to_fit();
}

// A linear search by pointer identity that returns the first match.
int TList::IndexOf(void* item) const {
    const auto it = std::find(FItems.begin(), FItems.end(), item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TList::Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
}

void TList::Move(int curIndex, int newIndex) {
    if (curIndex == newIndex)
        return;
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    void* item = FItems[static_cast<size_t>(curIndex)];
    FItems.erase(FItems.begin() + curIndex);
    // newIndex is the final position, counted after the removal: moving index 0 to 2 in A B C D
    // gives B C D, then B C A D.
    FItems.insert(FItems.begin() + newIndex, item);
}

void TList::Pack() {
    // Runs backwards so that an erase shifts only entries already examined.
    for (int i = Count() - 1; i >= 0; --i)
        if (FItems[static_cast<size_t>(i)] == nullptr)
            FItems.erase(FItems.begin() + i);
}

void TList::Sort(const TListSortCompare& compare) {
    // The order of items that compare equal is not defined, as callers expect of a quicksort.
    std::sort(FItems.begin(), FItems.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
}

void TThreadList::Add(void* item) {
    TLockGuard guard(FLock);
    // The search and the insertion happen under one lock, so two threads cannot both find the item
    // absent and add it twice. dupAccept skips the search, and dupIgnore drops a duplicate
    // silently.
    if (Duplicates == dupAccept || FList.IndexOf(item) < 0) {
        FList.Add(item);
    } else if (Duplicates == dupError) {
        throw EListError(FormatArgs, SDuplicateItem, static_cast<const void*>(item));
    }
}

void TThreadList::Remove(void* item) {
    TLockGuard guard(FLock);
    FList.Remove(item);
}

void TThreadList::Clear() {
    TLockGuard guard(FLock);
    FList.Clear();
}

// The source does the copying because it knows its own settings; a null source raises the error
// with "nil" as its class name.
void TPersistent::Assign(const TPersistent* source) {
    if (source != nullptr)
        source->AssignTo(this);
    else
        AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* dest) const {
    // Reached when no override handled the pair. The error is raised on the destination, so its
    // class is named as the target and this object's class as the source.
    dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* source) const {
    const std::string sourceName = source ? source->ClassName() : "nil";
    throw EConvertError(FormatArgs, SAssignError, sourceName, std::string(ClassName()));
}

} // namespace tessaly
