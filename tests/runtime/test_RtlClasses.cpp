// Lists with notifications, persistent assignment and the locked thread list.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"
#include "runtime/RtlThreads.h"

namespace tessaly {
namespace {

// Logs each notification with the item's value, so the order and kind of events can be compared as
// a whole.
class TRecordingList : public TList {
public:
    // Clear has to run here, while this class's Notify and Log still exist. In the base destructor
    // a virtual call would no longer reach the override.
    ~TRecordingList() override { Clear(); }
    std::vector<std::pair<intptr_t, TListNotification>> Log;

protected:
    void Notify(void* item, TListNotification action) override {
        Log.emplace_back(reinterpret_cast<intptr_t>(item), action);
    }
};

// Makes a marker value, not a real address; the tests compare these pointers and never dereference
// them.
void* P(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

// The null takes a slot but logs nothing. Extract logs lnExtracted instead of lnDeleted, so Clear
// finds 1, null and 3 and reports 3, then 1.
TEST(TList, NotifiesNonNullItemsAndClearsLastToFirst) {
    TRecordingList list;
    list.Add(P(1));
    list.Add(nullptr);
    list.Add(P(2));
    list.Add(P(3));
    EXPECT_EQ(P(2), list.Extract(P(2)));
    list.Clear();
    const std::vector<std::pair<intptr_t, TListNotification>> expected = {
        {1, lnAdded}, {2, lnAdded}, {3, lnAdded}, {2, lnExtracted}, {3, lnDeleted}, {1, lnDeleted}};
    EXPECT_EQ(expected, list.Log);
}

TEST(TList, IndexErrorsNameTheIndex) {
    TList list;
    list.Add(P(1));
    try {
        list.Delete(1);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_EQ("List index out of bounds (1)", e.Message());
    }
    // With one item, Insert accepts index 1, which appends, while Delete refuses it.
    EXPECT_THROW(list.Insert(2, P(2)), EListError);
    EXPECT_NO_THROW(list.Insert(1, P(2)));
    list.Move(0, 1);
    EXPECT_EQ(P(2), list[0]);
}

class TSettings : public TPersistent {
    TESSALY_CLASS(TSettings, TPersistent)
public:
    int Value = 0;

protected:
    // The source copies itself into the destination. A destination of a foreign type goes to the
    // base version, which ends in EConvertError.
    void AssignTo(TPersistent* dest) const override {
        if (auto* d = dynamic_cast<TSettings*>(dest))
            d->Value = Value;
        else
            TPersistent::AssignTo(dest);
    }
};

class TOther : public TPersistent {
    TESSALY_CLASS(TOther, TPersistent)
};

TEST(TPersistent, AssignCopiesWithinTheFamilyAndRaisesOtherwise) {
    TSettings a, b;
    a.Value = 5;
    b.Assign(&a);
    EXPECT_EQ(5, b.Value);
    TOther other;
    try {
        other.Assign(&a);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ("Cannot assign a TSettings to a TOther", e.Message());
    }
    try {
        b.Assign(nullptr);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ("Cannot assign a nil to a TSettings", e.Message());
    }
}

TEST(TThreadList, GuardsConcurrentAdds) {
    // Declared before the threads, so it is destroyed after them.
    TThreadList list;
    list.Duplicates = dupAccept;
    std::vector<std::unique_ptr<TAnonymousThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<TAnonymousThread>([&list, t](TAnonymousThread&) {
            for (int i = 1; i <= 500; ++i)
                list.Add(P(t * 1000 + i));
        }));
        threads.back()->Start();
    }
    for (auto& th : threads)
        ASSERT_TRUE(th->WaitFor(10000));
    // Four threads add 500 items each. LockList holds the lock until UnlockList, so the two calls
    // must be paired.
    EXPECT_EQ(2000, list.LockList()->Count());
    list.UnlockList();
}

} // namespace
} // namespace tessaly
