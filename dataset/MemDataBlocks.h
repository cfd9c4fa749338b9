#pragma once
// Record blocks and items of the in-memory record set.
//
// Every stored row is an item: a packed 44-byte header followed by the row's record
// data (RecordSize bytes). Items are carved out of blocks, each a packed 20-byte
// header followed by ItemCount slots back to back: slot k starts 20 + k x (44 +
// RecordSize) bytes into the block. Readers outside the record set (the Python row
// builder) take a row's bytes 44 bytes past its item, so both layouts are fixed.
//
// The manager hands out free items last in, first out, adds a block of 25 slots when
// none is free, and releases a block as soon as none of its slots is in use. It also
// keeps the address range of every block it made (stand-alone ones too), so that a
// remembered item can be checked without reading memory that went back to the
// allocator.

#include <cstdint>
#include <map>

#include "dataset/MemData.h"

namespace tessaly {

enum TItemFilterState : uint8_t { fsNotChecked, fsNotOmitted, fsOmitted };

struct TBlockHeader;
struct TItemHeader;
using PBlockHeader = TBlockHeader*;
using PItemHeader = TItemHeader*;

#pragma pack(push, 1)
struct TBlockHeader {
    uint16_t ItemCount;
    uint16_t UsedItems;
    PBlockHeader Prev;
    PBlockHeader Next;
};

struct TItemHeader {
    PBlockHeader Block;
    PItemHeader Prev;
    PItemHeader Next;
    PItemHeader Rollback;
    TItemStatus Status;
    TUpdateRecAction UpdateResult;
    int32_t Order;
    int32_t OriginalOrder;
    uint8_t Flag;
    TItemFilterState FilterResult;
};
#pragma pack(pop)
static_assert(sizeof(TBlockHeader) == 20, "a block header takes 20 bytes");
static_assert(sizeof(TItemHeader) == 44, "an item header takes 44 bytes");

namespace MemDataBlocksConsts {
constexpr const char* SCannotAllocateBlock = "Memory can't be allocated for %s rows, size of %s each";
constexpr const char* SItemNotFree = "Item is not free";
constexpr const char* SItemNotInUse = "Item is not in use";
} // namespace MemDataBlocksConsts

// Marks of a slot.
constexpr uint8_t ItemFree = 221;  // 0xDD
constexpr uint8_t ItemInUse = 238; // 0xEE

class TBlockManager {
public:
    TBlockManager() = default;
    ~TBlockManager();
    TBlockManager(const TBlockManager&) = delete;
    TBlockManager& operator=(const TBlockManager&) = delete;

    int32_t RecordSize() const { return FRecordSize; }
    void SetRecordSize(int32_t value) { FRecordSize = value; }
    PItemHeader FirstFree() const { return FFirstFree; }
    void SetFirstFree(PItemHeader value) { FFirstFree = value; }
    PBlockHeader FirstBlock() const { return FFirstBlock; }
    uint16_t DefaultItemCount() const { return FDefaultItemCount; }

    // The slots are left as they are; the caller fills them. A block above
    // 0x7FFFFFFF bytes is refused before anything is taken.
    void AllocBlock(PBlockHeader& block, uint16_t itemCount, bool standAlone = false);
    void ReAllocBlock(PBlockHeader& block, uint16_t itemCount);
    void FreeBlock(PBlockHeader block, bool standAlone = false);
    void FreeAllBlocks();
    void AddFreeBlock();
    void AllocItem(PItemHeader& item);
    PItemHeader AllocItem() {
        PItemHeader item = nullptr;
        AllocItem(item);
        return item;
    }
    // Releases the item's block when it was the block's last item in use (a
    // stand-alone block stays for its owner, with no slot on the free list).
    void FreeItem(PItemHeader item);

    void PutRecord(PItemHeader item, const void* recBuf) const;
    void GetRecord(PItemHeader item, void* recBuf) const;
    void CopyRecord(PItemHeader source, PItemHeader dest) const;
    static void* GetRecordPtr(PItemHeader item) {
        return reinterpret_cast<uint8_t*>(item) + sizeof(TItemHeader);
    }
    // Slot k of a block.
    PItemHeader Slot(PBlockHeader block, int k) const {
        return reinterpret_cast<PItemHeader>(reinterpret_cast<uint8_t*>(block) + sizeof(TBlockHeader) +
                                             static_cast<intptr_t>(k) * SlotSize());
    }

    // Takes every free slot of the block off the free list, before the block is
    // freed or its slots are written again.
    void RemoveBlockFromFreeList(PBlockHeader block);
    // Puts a slot the caller stopped using on the front of the free list.
    void PushFreeSlot(PItemHeader item);

    // True when the address is the start of a slot of a block this manager holds and
    // that slot is in use; reads nothing that is not live.
    bool IsItemInUse(const void* item) const;
    // The number of blocks held, stand-alone ones included.
    size_t BlockCount() const { return FBlocks.size(); }

private:
    struct TBlockRange {
        uintptr_t End;
        intptr_t SlotSize;
        bool StandAlone;
    };
    intptr_t SlotSize() const { return static_cast<intptr_t>(sizeof(TItemHeader)) + FRecordSize; }
    PBlockHeader NewBlock(uint16_t itemCount, bool standAlone);
    void ReleaseBlockMemory(PBlockHeader block);
    void UnlinkBlock(PBlockHeader block);
    void RemoveFromFreeList(PItemHeader item);
    const TBlockRange* FindBlock(PBlockHeader block) const;

    int32_t FRecordSize = 0;
    PItemHeader FFirstFree = nullptr;
    PBlockHeader FFirstBlock = nullptr;
    uint16_t FDefaultItemCount = 25;
    // Start address -> range of every block made and not yet freed.
    std::map<uintptr_t, TBlockRange> FBlocks;
};

} // namespace tessaly
