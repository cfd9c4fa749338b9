/*
 * Exercises record storage from the bottom up, first the blocks that are cut into item slots, then
 * record sets whose rows are such items linked into a chain. The block tests drive TBlockManager
 * directly and set the record size before the first allocation, because the size of a slot follows
 * from it. The record set tests start from rows numbered 1 upwards, then filter, insert, delete or
 * reopen, and compare values with record numbers. Rows are held by item pointer, so several tests
 * check what happens to a pointer once its item or its block is gone.
 */
#include <gtest/gtest.h>

#include <set>

#include "MemDataTestUtil.h"
#include "runtime/RtlAssert.h"

using namespace tessaly;
using namespace tessaly::testutil;

// ---- blocks and items -----------------------------------------------------------------

TEST(BlockManager, HandsOutABlockFromItsLastSlotAndAddsOneAfter25) {
    TBlockManager bm;
    bm.SetRecordSize(10);
    PItemHeader first = bm.AllocItem();
    PBlockHeader block = first->Block;
    // The braces make a copy, since the gtest macros take their arguments by reference and a
    // packed field cannot be bound to one.
    EXPECT_EQ(int{block->ItemCount}, 25);
    EXPECT_EQ(first, bm.Slot(block, 24));
    // A slot is a 44-byte item header plus the record, 54 bytes for a record size of 10. After the
    // 20-byte block header, slot 24 starts at 20 + 24 * 54 = 1316.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(first), reinterpret_cast<uint8_t*>(block) + 20 + 24 * 54);
    for (int k = 23; k >= 0; --k)
        EXPECT_EQ(bm.AllocItem(), bm.Slot(block, k));
    EXPECT_EQ(int{block->UsedItems}, 25);
    EXPECT_EQ(bm.BlockCount(), 1u);
    // All 25 slots are taken, so the 26th item has to open a second block.
    PItemHeader next = bm.AllocItem();
    const PBlockHeader nextBlock = next->Block; // packed fields are read by value
    EXPECT_NE(nextBlock, block);
    EXPECT_EQ(bm.BlockCount(), 2u);
    EXPECT_EQ(TBlockManager::GetRecordPtr(next), reinterpret_cast<uint8_t*>(next) + 44);
}

TEST(BlockManager, FreedItemIsReusedAndALastItemReleasesItsBlock) {
    TBlockManager bm;
    bm.SetRecordSize(4);
    PItemHeader a = bm.AllocItem();
    PItemHeader b = bm.AllocItem();
    bm.FreeItem(a);
    EXPECT_TRUE(!bm.IsItemInUse(a));
    // A freed slot is handed out again before the untouched ones below it.
    EXPECT_EQ(bm.AllocItem(), a);
    bm.FreeItem(a);
    bm.FreeItem(b);
    EXPECT_EQ(bm.BlockCount(), 0u);
    EXPECT_EQ(bm.FirstFree(), nullptr);
    EXPECT_EQ(bm.FirstBlock(), nullptr);
    EXPECT_FALSE(bm.IsItemInUse(b)); // answered without reading the released block
    PItemHeader x = bm.AllocItem();
    // This second item keeps the block alive, so freeing x twice meets the assertion rather than a
    // released block.
    bm.AllocItem();
    bm.FreeItem(x);
    EXPECT_THROW(bm.FreeItem(x), EAssertionFailed); // returned twice
}

TEST(BlockManager, RefusesBlocksAbove2GiBNamingRowsAndSize) {
    TBlockManager bm;
    // With its 44-byte header each row takes 32769 bytes, and 65535 * 32769 = 2147516415, just
    // above 2 GiB (2147483648). The records alone, 65535 * 32725 = 2144632875, would fit, so the
    // headers have to be part of the sum.
    bm.SetRecordSize(32725);
    PBlockHeader block = nullptr;
    try {
        bm.AllocBlock(block, 65535, false);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Memory can't be allocated for 65535 rows, size of 32725 each");
    }
    // A refused block leaves the caller's pointer, the count and the list as they were.
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(bm.BlockCount(), 0u);
    EXPECT_EQ(bm.FirstBlock(), nullptr);
}

TEST(BlockManager, StandAloneBlocksStayOffTheListAndReallocKeepsTheHead) {
    TBlockManager bm;
    bm.SetRecordSize(8);
    PBlockHeader listed = nullptr, alone = nullptr;
    bm.AllocBlock(listed, 3, false);
    // With true the block is counted but not linked into the list.
    bm.AllocBlock(alone, 4, true);
    EXPECT_EQ(bm.FirstBlock(), listed);
    // Growing from 3 to 7 items may move the block, so the list head has to follow it to its new
    // address.
    bm.ReAllocBlock(listed, 7);
    EXPECT_EQ(bm.FirstBlock(), listed);
    EXPECT_EQ(int{listed->ItemCount}, 7);
    EXPECT_EQ(int{listed->UsedItems}, 0);
    bm.FreeAllBlocks();
    EXPECT_EQ(bm.BlockCount(), 1u); // the stand-alone block is its owner's
    // The flag has to match the one given to AllocBlock, since this block is not on the list.
    bm.FreeBlock(alone, true);
    EXPECT_EQ(bm.BlockCount(), 0u);
}

// ---- navigation, numbering, bookmarks -------------------------------------------------

namespace {

// Each value equals the row's first number, so a later mismatch shows which rows moved or went.
std::unique_ptr<TTestMemData> Numbers(int count) {
    auto d = MakeMem({{"n", dtInt32}});
    for (int i = 1; i <= count; ++i)
        AppendRow(*d, {Variant(i)});
    return d;
}

// Moves the current position and leaves it past the last row.
std::vector<int32_t> RecordNumbers(TTestMemData& d) {
    std::vector<int32_t> out;
    d.SetToBegin();
    for (d.GetNextRecord(nullptr); !d.GetEof(); d.GetNextRecord(nullptr))
        out.push_back(d.GetRecordNo());
    return out;
}

} // namespace

TEST(MemData, AFilterHidesRowsWithoutGapsInTheNumbers) {
    auto d = Numbers(5);
    d->FilterFunc = [&](void* rec) {
        Variant v;
        d->GetFieldAsVariant(d->F(0), rec, v);
        return v.AsInteger() != 2 && v.AsInteger() != 4;
    };
    // Setting FilterFunc does not by itself go over the rows already there; this call applies it
    // to them.
    d->RefreshFilterStates();
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{1, 3, 5}));
    EXPECT_EQ(RecordNumbers(*d), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(d->GetRecordCount(), 3);
    // Numbers count visible rows only: 1, 3 and 5 are numbered 1 to 3, so number 3 holds the value
    // 5.
    d->SetRecordNo(3);
    EXPECT_EQ(FieldValue(*d, 0).AsInteger(), 5);
}

TEST(MemData, InsertNearTheFrontRenumbersOnlyThatSide) {
    auto d = Numbers(1000);
    // The new row goes in before this one, with 1 row in front and 999 behind, so moving the front
    // side is far cheaper.
    d->SetRecordNo(2);
    std::vector<int32_t> before;
    for (PItemHeader i = d->FirstItem(); i != nullptr; i = i->Next)
        before.push_back(int32_t{i->Order});
    TRecBuf rec(*d, false);
    d->PutFieldAsVariant(d->F(0), rec, Variant(0));
    d->InsertRecord(rec);
    int changed = 0;
    size_t k = 0;
    for (PItemHeader i = d->FirstItem(); i != nullptr; i = i->Next) {
        if (i == d->GetCurrentItem())
            continue;
        changed += int32_t{i->Order} != before[k++];
    }
    // Order is therefore not the record number: the first row's Order has changed, yet it is still
    // number 1.
    EXPECT_EQ(changed, 1); // the first row; the new row is the second renumbered item
    EXPECT_EQ(d->GetRecordNo(), 2);
    std::vector<int32_t> numbers = RecordNumbers(*d);
    ASSERT_EQ(numbers.size(), 1001u);
    for (int32_t n = 1; n <= 1001; ++n)
        EXPECT_EQ(numbers[static_cast<size_t>(n - 1)], n);
    EXPECT_EQ(d->GetRecordCount(), 1001);
}

TEST(MemData, DeletingKeepsNumbersAndTheLastDeleteEmptiesTheSet) {
    auto d = Numbers(6);
    d->SetRecordNo(2);
    d->DeleteRecord();
    // After a delete the following row is current, here the one holding 3.
    EXPECT_EQ(FieldValue(*d, 0).AsInteger(), 3);
    // Five rows are left, 1, 3, 4, 5 and 6, so number 5 is the last one, with the value 6.
    d->SetRecordNo(5);
    d->DeleteRecord();
    EXPECT_EQ(IntColumn(*d), (std::vector<int64_t>{1, 3, 4, 5}));
    EXPECT_EQ(RecordNumbers(*d), (std::vector<int32_t>{1, 2, 3, 4}));
    auto one = Numbers(1);
    one->SetRecordNo(1);
    one->DeleteRecord();
    EXPECT_TRUE(one->GetBof() && one->GetEof());
    EXPECT_EQ(one->FirstItem(), nullptr);
    EXPECT_EQ(one->GetRecordNo(), 0);
}

TEST(MemData, NavigationAtTheEdges) {
    auto empty = Numbers(0);
    empty->GetNextRecord(nullptr);
    EXPECT_TRUE(empty->GetEof());
    EXPECT_EQ(empty->GetRecordNo(), 0);
    auto d = Numbers(4);
    d->SetToEnd();
    // SetToEnd stands behind the last row, so one step back reaches row 4.
    d->GetPriorRecord(nullptr);
    EXPECT_FALSE(d->GetEof());
    EXPECT_EQ(d->GetRecordNo(), 4);
    d->SetRecordNo(2);
    // Numbers outside 1 to 4 are ignored and the position stays at 2.
    d->SetRecordNo(0);
    d->SetRecordNo(9);
    EXPECT_EQ(d->GetRecordNo(), 2);
}

TEST(MemData, StaleItemsAreNeverMadeCurrent) {
    auto d = Numbers(30); // two blocks: 25 + 5 rows
    PItemHeader last = d->LastItem();
    PItemHeader first = d->FirstItem();
    d->SetRecordNo(1);
    d->DeleteRecord();
    EXPECT_FALSE(d->GotoItem(first)); // freed back to its block
    // Five deletes from the end take the five rows of the second block, and the last of them
    // releases it.
    for (int i = 0; i < 5; ++i) {
        d->SetRecordNo(d->GetRecordCount());
        d->DeleteRecord();
    }
    EXPECT_FALSE(d->GotoItem(last)); // its whole block is released
    EXPECT_TRUE(d->GotoItem(d->FirstItem()));
    EXPECT_FALSE(d->GotoItem(nullptr));
}

TEST(MemData, BookmarksFollowTheItemAndFallBackToTheNumberAfterAReopen) {
    auto d = Numbers(10);
    d->SetRecordNo(4);
    TRecBookmark mark;
    d->GetBookmark(mark);
    d->SetRecordNo(1);
    d->SetToBookmark(&mark);
    EXPECT_EQ(d->GetCurrentItem(), mark.Item);
    EXPECT_TRUE(d->BookmarkValid(&mark));
    TRecBookmark other;
    d->SetRecordNo(7);
    d->GetBookmark(other);
    // -1 means that the first bookmark, at row 4, lies before the second, at row 7.
    EXPECT_EQ(d->CompareBookmarks(&mark, &other), -1);
    // A new generation: the item is not trusted, the number is.
    d->Close();
    d->Start(d->Columns);
    for (int i = 1; i <= 10; ++i)
        AppendRow(*d, {Variant(i * 10)});
    d->SetToBookmark(&mark);
    EXPECT_EQ(d->GetRecordNo(), 4);
    // The fourth of the new rows holds 40, so the number was followed and not the old item.
    EXPECT_EQ(FieldValue(*d, 0).AsInteger(), 40);
}

TEST(MemData, ClonesShareRowsAndKeepTheirOwnPosition) {
    auto d = Numbers(5);
    auto clone = TData::Create<TTestMemData>();
    clone->SetSourceData(d.get());
    EXPECT_EQ(clone->FirstItem(), d->FirstItem());
    clone->SetRecordNo(5);
    d->SetRecordNo(1);
    d->DeleteRecord();
    EXPECT_EQ(clone->GetRecordCount(), 4);
    // The clone stays on the row with the value 5; deleting row 1 through the source only lowers
    // its number from 5 to 4.
    EXPECT_EQ(clone->GetRecordNo(), 4);
    d->Close(); // closes the clone first
    EXPECT_FALSE(clone->Active());
}
