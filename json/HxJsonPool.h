#pragma once
// Blocks for the value tree's nodes, carved from 64 KiB slabs instead of one heap block
// each: a parsed document has a node per value, member and name, and the heap's
// per-block cost was most of the time spent reading one.
//
// A slab goes back to the heap once every block in it is released and the thread that
// carved it has moved on to another slab (or ended). Blocks are never reused inside a
// slab, so a few nodes kept from a freed tree keep their slabs until they are released
// too. A block may be released on any thread.

#include <cstddef>

namespace tessaly {

// A block of `size` bytes (aligned to JSONPoolAlign), from the calling thread's slab; sizes
// above JSONPoolLargest come from the heap.
void* JSONPoolAllocate(std::size_t size);
// Releases a block JSONPoolAllocate gave for the same `size`.
void JSONPoolRelease(void* block, std::size_t size) noexcept;

constexpr std::size_t JSONPoolLargest = 1024;
// The alignment of every block: enough for the nodes, whose widest fields are 8 bytes.
constexpr std::size_t JSONPoolAlign = 8;

// Slabs carved and not yet given back, over all threads (for the tests).
std::size_t JSONPoolSlabCount();

} // namespace tessaly
