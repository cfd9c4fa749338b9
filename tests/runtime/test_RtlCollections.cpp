/*
 * These tests cover how items join, move within and leave a TCollection, and how the collection
 * reports changes through its Update hook. Small subclasses count the hook's calls or make it
 * throw, and count live items, so the last test can check that a refused edit is undone completely
 * without leaking an item.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/RtlCollections.h"

namespace tessaly {
namespace {

class TNamedItem : public TCollectionItem {
    TESSALY_CLASS(TNamedItem, TCollectionItem)
public:
    explicit TNamedItem(TCollection* c) : TCollectionItem(c) {}
    std::string Name;

protected:
    // Assigning one collection to another relies on this to carry the names across; another
    // destination type is left to the base class.
    void AssignTo(TPersistent* dest) const override {
        if (auto* d = dynamic_cast<TNamedItem*>(dest))
            d->Name = Name;
        else
            TCollectionItem::AssignTo(dest);
    }
};

class TCountingCollection : public TCollection {
public:
    // The item class passed here is what Add and Insert create, which makes the static_casts to
    // TNamedItem in the tests valid.
    TCountingCollection() : TCollection(CollectionItemClass<TNamedItem>()) {}
    int Updates = 0;

protected:
    void Update(TCollectionItem*) override { ++Updates; }
};

TEST(RtlCollections, ItemsJoinAndLeaveTheirCollection) {
    TCountingCollection c;
    auto* a = static_cast<TNamedItem*>(c.Add());
    auto* b = static_cast<TNamedItem*>(c.Add());
    a->Name = "a";
    b->Name = "b";
    EXPECT_EQ(c.Count(), 2);
    EXPECT_EQ(b->Index(), 1);
    EXPECT_EQ(c.FindItemID(b->ID()), b);
    // The order becomes b, a, and the insert at 1 makes it b, ins, a. Deleting a through its
    // pointer takes it out of the collection as well, so Delete(0) then removes b and leaves ins
    // alone.
    b->SetIndex(0);
    EXPECT_EQ(c.Items(0), b);
    EXPECT_EQ(a->Index(), 1);
    auto* ins = c.Insert(1);
    EXPECT_EQ(ins->Index(), 1);
    delete a;
    EXPECT_EQ(c.Count(), 2);
    c.Delete(0);
    EXPECT_EQ(c.Items(0), ins);
    EXPECT_THROW(c.Items(5), EListError);
    EXPECT_GT(c.Updates, 0);
    const int before = c.Updates;
    // Between BeginUpdate and EndUpdate the hook is held back; two additions end in a single call.
    c.BeginUpdate();
    c.Add();
    c.Add();
    EXPECT_EQ(c.Updates, before);
    c.EndUpdate();
    EXPECT_EQ(c.Updates, before + 1);
}

TEST(RtlCollections, AssignCopiesItems) {
    TCountingCollection src, dst;
    static_cast<TNamedItem*>(src.Add())->Name = "x";
    static_cast<TNamedItem*>(src.Add())->Name = "y";
    dst.Add();
    // The item already in dst is replaced, hence 2 and not 3, and the copies are new objects
    // rather than shared ones.
    dst.Assign(&src);
    ASSERT_EQ(dst.Count(), 2);
    EXPECT_EQ(static_cast<TNamedItem*>(dst.Items(1))->Name, "y");
    EXPECT_NE(dst.Items(0), src.Items(0));
}

// An item class that counts its live objects and can fail in its own constructor.
class TCountedItem : public TNamedItem {
    TESSALY_CLASS(TCountedItem, TNamedItem)
public:
    static int Live;
    static bool FailInConstructor;
    explicit TCountedItem(TCollection* c) : TNamedItem(c) {
        // Throws before Live is raised. C++ doesn't run the destructor of an object whose own
        // constructor failed, so the count stays balanced. The TNamedItem part is already built
        // with the collection by then, and its destructor does run.
        if (FailInConstructor)
            throw Exception("item constructor failed");
        ++Live;
    }
    ~TCountedItem() override { --Live; }
};
int TCountedItem::Live = 0;
bool TCountedItem::FailInConstructor = false;

// A collection whose change hook refuses while Refuse is set.
class TRefusingCollection : public TCollection {
public:
    TRefusingCollection() : TCollection(CollectionItemClass<TCountedItem>()) {}
    bool Refuse = false;
    int Accepted = 0;

protected:
    void Update(TCollectionItem*) override {
        // The throw comes before the count, so Accepted covers only changes the hook let through.
        if (Refuse)
            throw Exception("refused");
        ++Accepted;
    }
};

// Takes a snapshot of the item pointers in order, so comparing two of them checks identity and
// position, not just names.
std::vector<TCollectionItem*> ItemsOf(const TCollection& c) {
    std::vector<TCollectionItem*> items;
    for (int i = 0; i < c.Count(); ++i)
        items.push_back(c.Items(i));
    return items;
}

// Every edit the hook refuses is undone whole: no new item left behind or leaked, a
// removed one back in its place, nothing freed that the collection still lists.
TEST(RtlCollections, RefusedChangesAreUndone) {
    // Baseline for the leak check. The inner block destroys both collections before the final
    // comparison with it.
    const int liveBefore = TCountedItem::Live;
    {
        TRefusingCollection c;
        TRefusingCollection other;
        for (int i = 0; i < 3; ++i)
            static_cast<TNamedItem*>(c.Add())->Name = std::string(1, static_cast<char>('a' + i));
        static_cast<TNamedItem*>(other.Add())->Name = "x";
        const std::vector<TCollectionItem*> before = ItemsOf(c);
        const int accepted = c.Accepted;
        c.Refuse = true;
        struct TEdit {
            const char* Name;
            std::function<void()> Run;
        };
        const TEdit edits[] = {
            {"Add", [&] { c.Add(); }},
            {"Insert", [&] { c.Insert(1); }},
            {"Delete", [&] { c.Delete(1); }},
            {"Clear", [&] { c.Clear(); }},
            {"Assign", [&] { c.Assign(&other); }},
            {"SetIndex", [&] { before[0]->SetIndex(2); }},
            {"SetCollection away", [&] { before[1]->SetCollection(nullptr); }},
            {"SetCollection in", [&] { other.Items(0)->SetCollection(&c); }},
            {"constructed directly", [&] { new TCountedItem(&c); }},
        };
        // The rows share one collection, so an edit that was not fully undone would also upset the
        // rows after it.
        for (const TEdit& edit : edits) {
            SCOPED_TRACE(edit.Name);
            EXPECT_THROW(edit.Run(), Exception);
            EXPECT_EQ(ItemsOf(c), before);
            for (TCollectionItem* item : before)
                EXPECT_EQ(item->Collection(), &c);
            // Three items in c and one in other. A leaked new item would make it 5, an item freed
            // too early 3.
            EXPECT_EQ(TCountedItem::Live, liveBefore + 4);
        }
        EXPECT_EQ(other.Count(), 1);
        EXPECT_EQ(other.Items(0)->Collection(), &other);
        EXPECT_EQ(c.Accepted, accepted);
        // An item failing in its own constructor leaves no trace, whatever the hook says.
        TCountedItem::FailInConstructor = true;
        // Tried first while the hook still refuses and then, with Insert, while it accepts.
        EXPECT_THROW(c.Add(), Exception);
        c.Refuse = false;
        EXPECT_THROW(c.Insert(0), Exception);
        TCountedItem::FailInConstructor = false;
        EXPECT_EQ(ItemsOf(c), before);
        // An item being destroyed leaves even when the hook refuses.
        c.Refuse = true;
        // From here on the snapshot holds a dangling pointer and must not be used again.
        delete before[1];
        EXPECT_EQ(c.Count(), 2);
        EXPECT_EQ(TCountedItem::Live, liveBefore + 3);
        // Accepted edits still land once each.
        c.Refuse = false;
        c.Insert(0);
        c.Assign(&other);
        ASSERT_EQ(c.Count(), 1);
        EXPECT_EQ(static_cast<TNamedItem*>(c.Items(0))->Name, "x");
        // Insert and Assign count once each, although Assign replaces three items with one. The
        // failed constructions and the refused removal added nothing.
        EXPECT_EQ(c.Accepted, accepted + 2);
    }
    EXPECT_EQ(TCountedItem::Live, liveBefore);
}

} // namespace
} // namespace tessaly
