#include <gtest/gtest.h>

#include "runtime/RtlCollections.h"

namespace tessaly {
namespace {

class TNamedItem : public TCollectionItem {
    TESSALY_CLASS(TNamedItem, TCollectionItem)
public:
    explicit TNamedItem(TCollection* c) : TCollectionItem(c) {}
    std::string Name;

protected:
    void AssignTo(TPersistent* dest) const override {
        if (auto* d = dynamic_cast<TNamedItem*>(dest))
            d->Name = Name;
        else
            TCollectionItem::AssignTo(dest);
    }
};

class TCountingCollection : public TCollection {
public:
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
    dst.Assign(&src);
    ASSERT_EQ(dst.Count(), 2);
    EXPECT_EQ(static_cast<TNamedItem*>(dst.Items(1))->Name, "y");
    EXPECT_NE(dst.Items(0), src.Items(0));
}

} // namespace
} // namespace tessaly
