#pragma once
// Collections of the component model: a TCollection owns items of one item class,
// created through that class's factory (the "virtual constructor" of the item
// class); an item knows its collection and its position, and leaves the collection
// when it is destroyed. TOwnedCollection also names the object that owns it.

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
    virtual void Update(TCollectionItem* item) { (void)item; }

private:
    friend class TCollectionItem;
    void InsertItem(TCollectionItem* item);
    void RemoveItem(TCollectionItem* item);
    void Changed();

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
