/*
 * Keeps the item list of a collection and the back pointer of its items in step, and lets a
 * descendant veto a change. A change is made first and announced afterwards: Changed calls Update,
 * and when that raises, NotifyOrUndo runs the undo passed to it and rethrows. Items join through
 * SetCollection, which the item constructor also uses, so a factory call has already appended the
 * new item. While FUpdateCount is above zero, in a batch or under TQuietChange, Update is not
 * called.
 */
#include "runtime/RtlCollections.h"

#include <algorithm>
#include <memory>

namespace tessaly {

namespace RtlCollectionsConsts {
constexpr const char* SListIndexError = "List index out of bounds (%d)";
constexpr const char* SNoItemClass = "Collection has no item class";
} // namespace RtlCollectionsConsts

using namespace RtlCollectionsConsts;

TCollectionItem::TCollectionItem(TCollection* collection) {
    SetCollection(collection);
}

TCollectionItem::~TCollectionItem() {
    if (FCollection != nullptr)
        FCollection->ForgetItem(this);
}

void TCollectionItem::SetCollection(TCollection* collection) {
    if (collection == FCollection)
        return;
    TCollection* old = FCollection;
    // Taken before the removal, because an item without a collection has index -1. If RemoveItem
    // raises, the item is already back in the old collection and the new one has not been touched.
    const int oldIndex = Index();
    if (old != nullptr)
        old->RemoveItem(this);
    if (collection == nullptr)
        return;
    try {
        collection->InsertItem(this);
    } catch (...) {
        // The new collection refused it: back where it was, as its old collection last
        // approved.
        if (old != nullptr)
            old->Relink(this, oldIndex);
        throw;
    }
}

int TCollectionItem::Index() const {
    if (FCollection == nullptr)
        return -1;
    const auto& items = FCollection->FItems;
    const auto it = std::find(items.begin(), items.end(), this);
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int value) {
    const int cur = Index();
    if (cur < 0 || value == cur)
        return;
    auto& items = FCollection->FItems;
    if (value < 0 || value >= static_cast<int>(items.size()))
        throw EListError(FormatArgs, SListIndexError, value);
    // After the erase, value is the final position: in A B C D, moving A to 2 gives B C D, then B
    // C A D. The undo runs the same two steps with the positions exchanged.
    items.erase(items.begin() + cur);
    items.insert(items.begin() + value, this);
    FCollection->NotifyOrUndo([&] {
        items.erase(items.begin() + value);
        items.insert(items.begin() + cur, this);
    });
}

TCollection::TCollection(TCollectionItemClass itemClass) : FItemClass(itemClass) {}

TCollection::~TCollection() {
    FUpdateCount = 1; // no Update calls while the descendant part is gone
    Clear();
}

TCollectionItem* TCollection::Items(int index) const {
    if (index < 0 || index >= Count())
        throw EListError(FormatArgs, SListIndexError, index);
    return FItems[index];
}

TCollectionItem* TCollection::Add() {
    return Insert(Count());
}

TCollectionItem* TCollection::Insert(int index) {
    // An index equal to Count() is accepted here and means append, unlike in Items and Delete.
    if (index < 0 || index > Count())
        throw EListError(FormatArgs, SListIndexError, index);
    if (FItemClass == nullptr)
        throw EListError(SNoItemClass);
    TCollectionItem* item = nullptr;
    {
        TQuietChange quiet(*this);
        // An item whose constructor fails leaves the collection in its destructor.
        item = FItemClass(this);
        // The factory appended the item, so it is the last element and pop_back takes out just
        // that one. With three items, Insert(1) finds Count() at 4, and 1 < 3 moves the item from
        // 3 to 1.
        if (index < Count() - 1) {
            FItems.pop_back();
            FItems.insert(FItems.begin() + index, item);
        }
    }
    NotifyOrUndo([&] { Discard(item); });
    return item;
}

void TCollection::Delete(int index) {
    TCollectionItem* item = Items(index);
    FItems.erase(FItems.begin() + index);
    // With the link cut, the item's destructor does not call ForgetItem, so the deletion is
    // announced once. The item stays alive until Update has accepted, which lets the undo relink
    // it.
    item->FCollection = nullptr;
    NotifyOrUndo([&] { Relink(item, index); });
    delete item;
}

void TCollection::Clear() {
    if (FItems.empty())
        return;
    std::vector<TCollectionItem*> items;
    items.swap(FItems);
    for (TCollectionItem* item : items)
        item->FCollection = nullptr;
    NotifyOrUndo([&] {
        FItems.swap(items);
        for (TCollectionItem* item : FItems)
            item->FCollection = this;
    });
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        delete *it;
}

TCollectionItem* TCollection::FindItemID(int id) const {
    for (TCollectionItem* item : FItems)
        if (item->FID == id)
            return item;
    return nullptr;
}

void TCollection::EndUpdate() {
    // A call without a matching BeginUpdate does nothing, and the count never drops below zero
    // here.
    if (FUpdateCount > 0 && --FUpdateCount == 0)
        Changed();
}

template <class TUndo> void TCollection::NotifyOrUndo(const TUndo& undo) {
    try {
        Changed();
    } catch (...) {
        // The raised count keeps changes made by the undo from calling Update again. In an open
        // batch Changed does not call Update, so nothing is refused and the undo does not run.
        TQuietChange quiet(*this);
        undo();
        throw;
    }
}

void TCollection::Assign(const TPersistent* source) {
    const auto* other = dynamic_cast<const TCollection*>(source);
    if (other == nullptr) {
        TPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    if (FItemClass == nullptr && !other->FItems.empty())
        throw EListError(SNoItemClass);
    // The new items are made beside the old ones, which go only once the copy is
    // complete and accepted.
    std::vector<TCollectionItem*> old;
    old.swap(FItems);
    for (TCollectionItem* item : old)
        item->FCollection = nullptr;
    // Shared by both failure paths, a copy that breaks off and a refusal by Update: it frees the
    // new items from the back, then restores the old list and its links.
    const auto undo = [&] {
        while (!FItems.empty())
            Discard(FItems.back());
        FItems.swap(old);
        for (TCollectionItem* item : FItems)
            item->FCollection = this;
    };
    try {
        TQuietChange quiet(*this);
        for (TCollectionItem* item : other->FItems)
            FItemClass(this)->Assign(item);
    } catch (...) {
        TQuietChange quiet(*this);
        undo();
        throw;
    }
    NotifyOrUndo(undo);
    for (auto it = old.rbegin(); it != old.rend(); ++it)
        delete *it;
}

void TCollection::InsertItem(TCollectionItem* item) {
    FItems.push_back(item);
    item->FCollection = this;
    // IDs count up from 0 and are not reused after a removal, so items made by Assign get fresh
    // numbers rather than those of their source.
    item->FID = FNextID++;
    NotifyOrUndo([&] { Unlink(item); });
}

void TCollection::RemoveItem(TCollectionItem* item) {
    // Must be read before Unlink, or the undo would get -1 and Relink would append the item
    // instead of restoring its place.
    const int index = item->Index();
    Unlink(item);
    NotifyOrUndo([&] { Relink(item, index); });
}

void TCollection::ForgetItem(TCollectionItem* item) {
    Unlink(item);
    // The item is being destroyed and leaves whatever the hook says.
    try {
        // This runs inside a destructor, where an escaping exception would end the program.
        Changed();
    } catch (...) {
    }
}

void TCollection::Unlink(TCollectionItem* item) {
    const auto it = std::find(FItems.begin(), FItems.end(), item);
    if (it != FItems.end())
        FItems.erase(it);
    item->FCollection = nullptr;
}

void TCollection::Relink(TCollectionItem* item, int index) {
    if (index < 0 || index > Count())
        index = Count();
    FItems.insert(FItems.begin() + index, item);
    item->FCollection = this;
}

void TCollection::Discard(TCollectionItem* item) {
    Unlink(item);
    delete item;
}

void TCollection::Changed() {
    if (FUpdateCount == 0)
        Update(nullptr);
}

} // namespace tessaly
