/*
 * Tests cached updates of the in-memory dataset: edits are collected in a chain of cache entries,
 * offered to the OnApplyRecord handler by ApplyUpdates, and then committed, restored, reverted or
 * cancelled. TCached prepares rows that count as already stored, switches caching on, and offers
 * short helpers for editing and for reading the outcomes. The usual order is edit, ApplyUpdates,
 * CommitUpdates, and the handler reports the outcome of a record through its action argument.
 * Tests check both the visible rows and the chain, since a deleted row can be hidden while its
 * entry still exists.
 */
#include <gtest/gtest.h>

#include "MemDataTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

struct TCached {
    // Declared before the buffers because they are constructed from *D; members are destroyed in
    // reverse order, so the dataset also outlives them.
    std::unique_ptr<TTestMemData> D = MakeMem({{"n", dtInt32}, {"s", dtStringByRef, 10}});
    TRecBuf NewBuf{*D, false};
    TRecBuf OldBuf{*D, false};
    std::vector<std::pair<TUpdateRecKind, int>> Applied;

    explicit TCached(int rows) {
        // These rows are appended before caching is switched on, so they leave no cache entries
        // and serve as the stored state to return to.
        for (int i = 1; i <= rows; ++i)
            AppendRow(*D, {Variant(i), Variant(std::string("v") + std::to_string(i))});
        D->SetCachedUpdates(true);
        D->SetCacheRecBufs(NewBuf, OldBuf);
    }
    // Record numbers start at 1 and count visible rows only. The record is copied out, its first
    // field changed and the copy posted, so the string field keeps its value.
    void Update(int recordNo, int value) {
        D->SetRecordNo(recordNo);
        TRecBuf rec(*D, false);
        D->GetRecord(rec);
        D->AddRefComplexFields(rec, true); // the edit buffer holds its own references
        D->PutFieldAsVariant(D->F(0), rec, Variant(value));
        D->PostRecord(rec);
    }
    void Insert(int value) { AppendRow(*D, {Variant(value), Variant(std::string("new"))}); }
    int Value(void* rec) {
        Variant v;
        D->GetFieldAsVariant(D->F(0), rec, v);
        return v.AsInteger();
    }
    // Returns one outcome per cache entry in chain order; untouched rows do not appear.
    std::vector<TUpdateRecAction> Results() {
        std::vector<TUpdateRecAction> out;
        for (TCacheItem* e = D->Cache(); e != nullptr; e = e->Next)
            out.push_back(e->Item->UpdateResult);
        return out;
    }
};

} // namespace

TEST(CachedUpdates, SuspendedResultsTakeTheOutcomeOfALaterRecord) {
    TCached c(5);
    c.Update(1, 10);
    c.Update(2, 20);
    c.Update(3, 30);
    // One answer per expected call: the first two records stay undecided until the third reports
    // urApplied, which then becomes the outcome of all three.
    std::vector<TUpdateRecAction> answers = {urSuspended, urSuspended, urApplied};
    size_t k = 0;
    c.D->OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) { action = answers[k++]; };
    c.D->ApplyUpdates({ukUpdate, ukInsert, ukDelete});
    EXPECT_EQ(c.Results(), (std::vector<TUpdateRecAction>{urApplied, urApplied, urApplied}));
    EXPECT_FALSE(c.D->GetUpdatesPending());
    c.D->CommitUpdates();
    EXPECT_EQ(c.D->Cache(), nullptr);
    EXPECT_EQ(IntColumn(*c.D), (std::vector<int64_t>{10, 20, 30, 4, 5}));
}

TEST(CachedUpdates, OnlyRequestedKindsReachTheHandler) {
    TCached c(3);
    c.Update(1, 10);
    c.Insert(99);
    std::vector<TUpdateRecKind> seen;
    c.D->OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool last) {
        seen.push_back(kind);
        // The update is not requested, so the insert is the last record of this run although the
        // chain holds two entries.
        EXPECT_TRUE(last);
        action = urApplied;
    };
    c.D->ApplyUpdates({ukInsert});
    EXPECT_EQ(seen, (std::vector<TUpdateRecKind>{ukInsert}));
    // The skipped update reads urFail without the handler having seen it, and it keeps the dataset
    // pending.
    EXPECT_EQ(c.Results(), (std::vector<TUpdateRecAction>{urFail, urApplied}));
    EXPECT_TRUE(c.D->GetUpdatesPending());
    EXPECT_TRUE(c.D->HasPendingModifications());
}

TEST(CachedUpdates, InsertsAloneArePendingButNoModifications) {
    TCached c(2);
    c.Insert(7);
    EXPECT_FALSE(c.D->HasPendingModifications());
    EXPECT_TRUE(c.D->GetUpdatesPending());
    EXPECT_EQ(c.D->GetUpdateStatus(), isAppended);
    // Inserting and deleting before applying leaves nothing behind.
    c.D->DeleteRecord();
    EXPECT_EQ(c.D->Cache(), nullptr);
    EXPECT_EQ(c.D->GetRecordCount(), 2);
}

TEST(CachedUpdates, RevertBringsBackTheValuesFromBeforeTheFirstUpdate) {
    TCached c(3);
    c.Update(2, 20);
    c.Update(2, 200);
    TRecBuf old(*c.D, false);
    // Read before reverting, while the entry still exists. The old value is 2 and not 20, so the
    // second update did not overwrite what the first one saved.
    c.D->GetOldRecord(old);
    EXPECT_EQ(c.Value(old), 2);
    c.D->RevertRecord();
    EXPECT_EQ(IntColumn(*c.D), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(c.D->Cache(), nullptr);
}

TEST(CachedUpdates, DeletedRecordsHideAndCancelBringsThemBack) {
    TCached c(4);
    c.Update(2, 20);
    c.D->SetRecordNo(2);
    c.D->DeleteRecord(); // the update is undone first, then the row is hidden
    EXPECT_EQ(IntColumn(*c.D), (std::vector<int64_t>{1, 3, 4}));
    EXPECT_EQ(c.D->GetRecordCount(), 3);
    // Cancelling undoes both steps: the row is visible again with 2, not with the 20 it held
    // before deletion.
    c.D->CancelUpdates();
    EXPECT_EQ(IntColumn(*c.D), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(c.D->GetRecordCount(), 4);
}

TEST(CachedUpdates, CommitDropsDeletedRowsAndRestoreResendsOldValues) {
    TCached c(3);
    c.Update(1, 10);
    c.D->SetRecordNo(3);
    c.D->DeleteRecord();
    std::vector<int> oldValues;
    c.D->OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool) {
        if (kind == ukUpdate)
            oldValues.push_back(c.Value(c.OldBuf));
        action = urApplied;
    };
    c.D->ApplyUpdates({ukUpdate, ukInsert, ukDelete});
    // Restoring resets the outcomes to urNone, so the next ApplyUpdates sends the same records
    // again. The handler therefore sees the old value 1 twice.
    c.D->RestoreUpdates();
    EXPECT_EQ(c.Results(), (std::vector<TUpdateRecAction>{urNone, urNone}));
    c.D->ApplyUpdates({ukUpdate, ukInsert, ukDelete});
    EXPECT_EQ(oldValues, (std::vector<int>{1, 1}));
    c.D->CommitUpdates();
    EXPECT_EQ(c.D->Cache(), nullptr);
    int items = 0;
    // Walks the items themselves rather than the visible rows, because a deleted row that was
    // merely hidden would not show up in IntColumn.
    for (PItemHeader i = c.D->FirstItem(); i != nullptr; i = i->Next, ++items)
        EXPECT_EQ(i->Status, isUnmodified);
    EXPECT_EQ(items, 2);
}

TEST(CachedUpdates, AHandlerThatRevertsDuringTheWalkIsSafe) {
    TCached c(4);
    c.Update(1, 10);
    c.Update(2, 20);
    c.Insert(5);
    c.D->OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool) {
        if (kind == ukUpdate) {
            c.D->CancelUpdates(); // every entry leaves the chain while the walk holds them
            action = urApplied;
        }
    };
    c.D->ApplyUpdates({ukUpdate, ukInsert, ukDelete});
    EXPECT_EQ(c.D->Cache(), nullptr);
    EXPECT_EQ(IntColumn(*c.D), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(CachedUpdates, AnErrorOfTheHandlerPropagatesAfterRecordingItsOutcome) {
    TCached c(3);
    c.Update(1, 10);
    c.Update(2, 20);
    c.D->OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
        // Set before the throw, since this outcome must be stored even though the handler does not
        // return normally.
        action = urAbort;
        throw Exception("refused");
    };
    EXPECT_THROW(c.D->ApplyUpdates({ukUpdate}), Exception);
    // The processing flag must be cleared on the error path too. The second record was not reached
    // and stays urNone, and the urAbort on the first makes CommitUpdates refuse and keep the
    // chain.
    EXPECT_FALSE(c.D->InCacheProcessing());
    EXPECT_EQ(c.Results(), (std::vector<TUpdateRecAction>{urAbort, urNone}));
    EXPECT_THROW(c.D->CommitUpdates(), Exception);
    EXPECT_NE(c.D->Cache(), nullptr);
}
