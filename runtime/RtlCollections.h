#pragma once
// Collections of the component model: a TCollection owns items of one item class,
// created through that class's factory (the "virtual constructor" of the item
// class); an item knows its collection and its position, and leaves the collection
// when it is destroyed. TOwnedCollection also names the object that owns it.
//
// A descendant hears of every change through Update, once per change (or once per
// outermost BeginUpdate/EndUpdate). Update may refuse a change by raising: Add,
// Insert, Delete, Clear, Assign, SetIndex and an item's SetCollection then undo it
// (a new item is freed, a removed one put back in its place) before the exception
// passes on. A batch is told only at its EndUpdate, after its changes: a refusal
// there cannot undo them. An item being destroyed leaves its collection whatever
// Update says.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/RtlClasses.h"

namespace tessaly {

class TCollection;
class TCollectionItem;

// The item class of a collection: makes a new item that has added itself to the
// collection. CollectionItemClass<T>() gives the factory of item class T.
using TCollectionItemClass = TCollectionItem* (*)(TCollection* collection);

template <class T> TCollectionItemClass CollectionItemClass() {
    return [](TCollection* collection) -> TCollectionItem* { return new T(collection); };
}

class TCollectionItem : public TPersistent {
    TESSALY_CLASS(TCollectionItem, TPersistent)
public:
    // Appends itself to `collection` (when not null).
    explicit TCollectionItem(TCollection* collection);
    ~TCollectionItem() override;
    TCollectionItem(const TCollectionItem&) = delete;
    TCollectionItem& operator=(const TCollectionItem&) = delete;

    TCollection* Collection() const { return FCollection; }
    // Moves the item to another collection (or none, which the caller then owns).
    void SetCollection(TCollection* collection);
    // Position in the collection; -1 without one.
    int Index() const;
    // Moves the item to position `value` of its collection.
    void SetIndex(int value);
    // Number unique within the collection, given when the item joined it.
    int ID() const { return FID; }
    virtual std::string DisplayName() const { return ClassName(); }

private:
    friend class TCollection;
    TCollection* FCollection = nullptr;
    int FID = 0;
};

class TCollection : public TPersistent {
    TESSALY_CLASS(TCollection, TPersistent)
public:
    explicit TCollection(TCollectionItemClass itemClass);
    ~TCollection() override;
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;

    TCollectionItemClass ItemClass() const { return FItemClass; }
    int Count() const { return static_cast<int>(FItems.size()); }
    // Raises EListError "List index out of bounds (%d)" for a bad index.
    TCollectionItem* Items(int index) const;
    TCollectionItem* Add();
    TCollectionItem* Insert(int index);
    void Delete(int index);
    void Clear();
    TCollectionItem* FindItemID(int id) const;
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }
    // Copies the items of another collection: clears, then adds one item per source
    // item and assigns it from the source item.
    void Assign(const TPersistent* source) override;

protected:
    // Called after an item was added, removed or moved (item null: the whole list).
    // Raising refuses the change (see above).
    virtual void Update(TCollectionItem* item) { (void)item; }

private:
    friend class TCollectionItem;
    // Holds notifications back for one step of a change that is told once at its end.
    struct TQuietChange {
        explicit TQuietChange(TCollection& c) : Collection(c) { ++Collection.FUpdateCount; }
        ~TQuietChange() { --Collection.FUpdateCount; }
        TQuietChange(const TQuietChange&) = delete;
        TQuietChange& operator=(const TQuietChange&) = delete;
        TCollection& Collection;
    };
    // Appends and links the item, then notifies; a refusal unlinks it again.
    void InsertItem(TCollectionItem* item);
    // Unlinks the item, then notifies; a refusal puts it back in its place.
    void RemoveItem(TCollectionItem* item);
    // For an item being destroyed: unlinks it, and a refusal is dropped.
    void ForgetItem(TCollectionItem* item);
    void Unlink(TCollectionItem* item);
    void Relink(TCollectionItem* item, int index);
    // Unlinks and frees an item no one has seen yet.
    void Discard(TCollectionItem* item);
    void Changed();
    // Changed(); when Update raises, `undo` runs quietly and the exception passes on.
    template <class TUndo> void NotifyOrUndo(const TUndo& undo);

    TCollectionItemClass FItemClass;
    std::vector<TCollectionItem*> FItems;
    int FNextID = 0;
    int FUpdateCount = 0;
};

class TOwnedCollection : public TCollection {
    TESSALY_CLASS(TOwnedCollection, TCollection)
public:
    TOwnedCollection(TPersistent* owner, TCollectionItemClass itemClass)
        : TCollection(itemClass), FOwner(owner) {}
    TPersistent* Owner() const { return FOwner; }

private:
    TPersistent* FOwner;
};

} // namespace tessaly
