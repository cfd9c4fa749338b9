/*
 * Hands out fixed-size record slots from malloc'ed blocks. Each block is recorded in FBlocks by
 * address; blocks that are not stand-alone also form a chain from FFirstBlock. Free slots of
 * different blocks share one doubly linked list headed by FFirstFree, which AllocItem pops, adding
 * a block when it is empty, and FreeItem pushes to. UsedItems counts a block's slots in use, and
 * when the last one is freed a chained block is released at once. A slot pointer is therefore
 * valid only until its block goes.
 */
#include "dataset/MemDataBlocks.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/RtlAssert.h"

namespace tessaly {

TBlockManager::~TBlockManager() {
    FreeAllBlocks();
    // Stand-alone blocks belong to their owners, who free them; any left over go here.
    for (auto& entry : FBlocks)
        std::free(reinterpret_cast<void*>(entry.first));
    FBlocks.clear();
}

PBlockHeader TBlockManager::NewBlock(uint16_t itemCount, bool standAlone) {
    // The sum is done in 64 bits so that it can't wrap before the limit test: 65535 items of 40000
    // bytes already need over 2.6 billion bytes, more than the 0x7FFFFFFF allowed.
    const int64_t size =
        static_cast<int64_t>(sizeof(TBlockHeader)) +
        static_cast<int64_t>(itemCount) * (static_cast<int64_t>(sizeof(TItemHeader)) + FRecordSize);
    if (size > 0x7FFFFFFF)
        throw Exception(FormatArgs, MemDataBlocksConsts::SCannotAllocateBlock, std::to_string(itemCount),
                        std::to_string(FRecordSize));
    void* memory = std::malloc(static_cast<size_t>(size));
    if (memory == nullptr)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(memory);
    try {
        // The range keeps the slot size in force at allocation, which IsItemInUse later uses to
        // tell slot starts from other addresses. If the insertion throws, the memory has no other
        // owner and is freed here.
        FBlocks.emplace(start, TBlockRange{start + static_cast<uintptr_t>(size), SlotSize(), standAlone});
    } catch (...) {
        std::free(memory);
        throw;
    }
    auto* block = static_cast<PBlockHeader>(memory);
    block->ItemCount = itemCount;
    block->UsedItems = 0;
    block->Prev = nullptr;
    block->Next = nullptr;
    return block;
}

void TBlockManager::ReleaseBlockMemory(PBlockHeader block) {
    FBlocks.erase(reinterpret_cast<uintptr_t>(block));
    std::free(block);
}

const TBlockManager::TBlockRange* TBlockManager::FindBlock(PBlockHeader block) const {
    const auto it = FBlocks.find(reinterpret_cast<uintptr_t>(block));
    return it == FBlocks.end() ? nullptr : &it->second;
}

// A stand-alone block stays out of the chain, so FreeAllBlocks doesn't reach it. The caller's
// pointer is set last and keeps its value if the allocation throws.
void TBlockManager::AllocBlock(PBlockHeader& block, uint16_t itemCount, bool standAlone) {
    PBlockHeader made = NewBlock(itemCount, standAlone);
    if (!standAlone) {
        made->Next = FFirstBlock;
        if (FFirstBlock != nullptr)
            FFirstBlock->Prev = made;
        FFirstBlock = made;
    }
    block = made;
}

// Swaps in a new block at the same place in the chain. Records are not carried over and UsedItems
// restarts at 0, so no slot of the old block may still be in use or on the free list.
void TBlockManager::ReAllocBlock(PBlockHeader& block, uint16_t itemCount) {
    const TBlockRange* old = FindBlock(block);
    PBlockHeader made = NewBlock(itemCount, old != nullptr && old->StandAlone);
    made->Prev = block->Prev;
    made->Next = block->Next;
    if (made->Prev != nullptr && made->Prev->Next == block)
        made->Prev->Next = made;
    if (made->Next != nullptr && made->Next->Prev == block)
        made->Next->Prev = made;
    if (FFirstBlock == block)
        FFirstBlock = made;
    ReleaseBlockMemory(block);
    block = made;
}

void TBlockManager::UnlinkBlock(PBlockHeader block) {
    if (FFirstBlock == block) {
        FFirstBlock = block->Next;
        if (FFirstBlock != nullptr)
            FFirstBlock->Prev = nullptr;
    } else {
        if (block->Prev != nullptr)
            block->Prev->Next = block->Next;
        if (block->Next != nullptr)
            block->Next->Prev = block->Prev;
    }
}

void TBlockManager::FreeBlock(PBlockHeader block, bool standAlone) {
    if (!standAlone)
        UnlinkBlock(block);
    ReleaseBlockMemory(block);
}

void TBlockManager::FreeAllBlocks() {
    while (FFirstBlock != nullptr)
        FreeBlock(FFirstBlock, false);
    // The list's links lie inside the slots just released, so the head is dropped without walking
    // them.
    FFirstFree = nullptr;
}

void TBlockManager::AddFreeBlock() {
    PBlockHeader block = nullptr;
    AllocBlock(block, FDefaultItemCount, false);
    // Pushing in index order reverses the slots: a block of three is handed out as 2, 1, 0.
    for (int k = 0; k < block->ItemCount; ++k) {
        PItemHeader slot = Slot(block, k);
        slot->Block = block;
        PushFreeSlot(slot);
    }
    block->UsedItems = 0;
}

void TBlockManager::AllocItem(PItemHeader& item) {
    if (FFirstFree == nullptr)
        AddFreeBlock();
    PItemHeader head = FFirstFree;
    Assert(head->Flag == ItemFree, MemDataBlocksConsts::SItemNotFree);
    head->Flag = ItemInUse;
    // The popped slot keeps its old Next, so the links of a slot in use mean nothing.
    FFirstFree = head->Next;
    if (FFirstFree != nullptr)
        FFirstFree->Prev = nullptr;
    ++head->Block->UsedItems;
    item = head;
}

void TBlockManager::RemoveFromFreeList(PItemHeader item) {
    if (FFirstFree == item) {
        FFirstFree = item->Next;
        if (FFirstFree != nullptr)
            FFirstFree->Prev = nullptr;
    } else {
        if (item->Prev != nullptr)
            item->Prev->Next = item->Next;
        if (item->Next != nullptr)
            item->Next->Prev = item->Prev;
    }
}

void TBlockManager::RemoveBlockFromFreeList(PBlockHeader block) {
    for (int k = 0; k < block->ItemCount; ++k) {
        PItemHeader slot = Slot(block, k);
        if (slot->Flag == ItemFree) {
            RemoveFromFreeList(slot);
            slot->Flag = 0;
        }
    }
}

void TBlockManager::PushFreeSlot(PItemHeader item) {
    item->Flag = ItemFree;
    item->Prev = nullptr;
    item->Next = FFirstFree;
    if (FFirstFree != nullptr)
        FFirstFree->Prev = item;
    FFirstFree = item;
}

void TBlockManager::FreeItem(PItemHeader item) {
    Assert(item->Flag == ItemInUse, MemDataBlocksConsts::SItemNotInUse);
    PBlockHeader block = item->Block;
    // This is the block's last used slot. The other slots are all checked before anything is
    // unlinked, so a wrong count stops here with the list intact.
    if (block->UsedItems == 1) {
        for (int k = 0; k < block->ItemCount; ++k) {
            PItemHeader slot = Slot(block, k);
            Assert(slot == item || slot->Flag == ItemFree, MemDataBlocksConsts::SItemNotFree);
        }
        item->Flag = ItemFree;
        for (int k = 0; k < block->ItemCount; ++k) {
            PItemHeader slot = Slot(block, k);
            // The item itself is not on the list, and unlinking it through its stale links would
            // corrupt its former neighbours.
            if (slot != item)
                RemoveFromFreeList(slot);
        }
        const TBlockRange* range = FindBlock(block);
        if (range != nullptr && range->StandAlone) {
            // The owner of a stand-alone block frees it; none of its slots stays on
            // the free list, where they would outlive it.
            block->UsedItems = 0;
            item->Prev = item->Next = nullptr;
            return;
        }
        FreeBlock(block, false);
        return;
    }
    item->Flag = ItemFree;
    item->Prev = nullptr;
    item->Next = FFirstFree;
    if (FFirstFree != nullptr)
        FFirstFree->Prev = item;
    FFirstFree = item;
    --block->UsedItems;
}

void TBlockManager::PutRecord(PItemHeader item, const void* recBuf) const {
    std::memcpy(GetRecordPtr(item), recBuf, static_cast<size_t>(FRecordSize));
}

void TBlockManager::GetRecord(PItemHeader item, void* recBuf) const {
    std::memcpy(recBuf, GetRecordPtr(item), static_cast<size_t>(FRecordSize));
}

void TBlockManager::CopyRecord(PItemHeader source, PItemHeader dest) const {
    // Unlike memcpy, memmove allows source and dest to be the same item.
    std::memmove(GetRecordPtr(dest), GetRecordPtr(source), static_cast<size_t>(FRecordSize));
}

// Tests an arbitrary pointer, reading its Flag only once the address is known to be a slot start
// inside a live block.
bool TBlockManager::IsItemInUse(const void* item) const {
    if (item == nullptr || FBlocks.empty())
        return false;
    const auto address = reinterpret_cast<uintptr_t>(item);
    // Finds the first block starting after the address, then steps back to the one that could hold
    // it: with blocks at 1000 and 5000, address 1200 leads to 5000 and back to 1000.
    auto it = FBlocks.upper_bound(address);
    if (it == FBlocks.begin())
        return false;
    --it;
    const uintptr_t first = it->first + sizeof(TBlockHeader);
    const TBlockRange& range = it->second;
    if (address < first || address + sizeof(TItemHeader) > range.End)
        return false;
    if ((address - first) % static_cast<uintptr_t>(range.SlotSize) != 0)
        return false;
    return static_cast<const TItemHeader*>(item)->Flag == ItemInUse;
}

} // namespace tessaly
