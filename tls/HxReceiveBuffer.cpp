/*
 * Queues received bytes in a chain of equal-sized blocks: a writer appends at the write position
 * of the last block and a reader consumes from the read position of the first. Both copy outside
 * the data lock, which covers only the positions, flags and chain, so the code needs one writer
 * and one reader at a time. Writing signals an event for blocked waiters and calls a data handler,
 * and both can be held back and delivered as one. In the other direction, a writer that paused at
 * a limit is called back once reading has drained enough.
 */
#include "tls/HxReceiveBuffer.h"

#include <algorithm>
#include <cstring>

namespace tessaly {

TReceiveBuffer::TReceiveBuffer(int32_t blockSize) : FBlockSize(blockSize) {
    if (blockSize < 1)
        throw EHxError(seInvalidInputArgs);
    FBlocks.push_back(TakeBlockLocked());
}

TReceiveBuffer::~TReceiveBuffer() = default;

int32_t TReceiveBuffer::BlockCount() const {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(FBlocks.size());
}

int32_t TReceiveBuffer::SpareBlockCount() const {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(FSpare.size());
}

// A full last block is replaced only when more bytes arrive, so the write position may rest at the
// block size between calls. The handler runs once per call, after the last piece, not once per
// block.
void TReceiveBuffer::Write(const void* buffer, int32_t offset, int32_t count) {
    if (count <= 0)
        return;
    const uint8_t* source = static_cast<const uint8_t*>(buffer) + offset;
    bool held = false;
    while (count > 0) {
        uint8_t* block;
        int32_t position;
        {
            TLockGuard guard(FLock);
            if (FWritePos == FBlockSize) {
                FBlocks.push_back(TakeBlockLocked());
                FWritePos = 0;
            }
            block = FBlocks.back().get();
            position = FWritePos;
        }
        const int32_t n = std::min(count, FBlockSize - position);
        // The copy needs no lock: a reader sees nothing past FWritePos, which moves only
        // afterwards, and a block with room left cannot be retired or restarted by Consumed.
        std::memcpy(block + position, source, static_cast<size_t>(n));
        source += n;
        count -= n;
        TLockGuard guard(FLock);
        FWritePos += n;
        held = FHeld;
        if (held)
            FWakePending = true;
        else
            FDataEvent.SetEvent();
    }
    if (!held)
        Notify();
}

// New blocks are uninitialised and spare ones still hold old bytes, so nothing past the write
// position may be read.
TReceiveBuffer::TBlock TReceiveBuffer::TakeBlockLocked() {
    if (FSpare.empty())
        return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(FBlockSize));
    TBlock block = std::move(FSpare.back());
    FSpare.pop_back();
    return block;
}

void TReceiveBuffer::Notify() {
    // Called outside the lock: a handler may take locks of its own that another thread
    // holds while it replaces the handler.
    std::function<void(TObject * Sender)> handler;
    {
        TLockGuard guard(FEventLock);
        handler = FOnDataReceived;
    }
    if (!handler)
        return;
    try {
        handler(this);
    } catch (...) {
        // Remembered so that NotifyEnd does not call a handler that has already failed.
        FHandlerRaised.store(true, std::memory_order_release);
        throw;
    }
}

void TReceiveBuffer::HoldWakeUps() {
    TLockGuard guard(FLock);
    FHeld = true;
}

bool TReceiveBuffer::WakeUpsHeld() const {
    TLockGuard guard(FLock);
    return FHeld;
}

// Returns whether wake-ups were held. However many writes came in meanwhile, they give one signal
// and one handler call, and none if nothing was written.
bool TReceiveBuffer::ReleaseWakeUps() {
    {
        TLockGuard guard(FLock);
        if (!FHeld)
            return false;
        FHeld = false;
        if (!FWakePending)
            return true;
        FWakePending = false;
        FDataEvent.SetEvent();
    }
    Notify();
    return true;
}

// Counts only the contiguous bytes of the first block. With blocks of 10, two in the chain and a
// read position of 4, it gives 6 even though more follows.
int32_t TReceiveBuffer::AvailableLocked(const uint8_t*& block) const {
    block = FBlocks.front().get();
    return (FBlocks.size() == 1 ? FWritePos : FBlockSize) - FReadPos;
}

// Returns true when this read ends a writer's pause; the caller must then call ResumeWriter, which
// cannot happen here under the lock.
bool TReceiveBuffer::Consumed(int32_t count) {
    TLockGuard guard(FLock);
    FReadPos += count;
    bool resume = false;
    // Resuming at half the limit keeps the writer from toggling on every read: paused at 1000
    // bytes, it resumes at 500 or fewer.
    if (FWriterPaused && DataLengthLocked() <= FPauseLimit / 2) {
        FWriterPaused = false;
        resume = true;
    }
    if (FReadPos < FBlockSize)
        return resume;
    if (FBlocks.size() > 1) {
        // Keeps drained blocks up to SpareBytes in total, but at least one even if a single block
        // is larger. Otherwise pop_front frees the block.
        if (static_cast<int64_t>(FSpare.size() + 1) * FBlockSize <= SpareBytes || FSpare.empty())
            FSpare.push_back(std::move(FBlocks.front()));
        FBlocks.pop_front();
    } else {
        // The lone block was written and read to its end: fill it again from its start.
        FWritePos = 0;
    }
    FReadPos = 0;
    return resume;
}

// Length check and flag share one lock, so a reader draining at the same moment either prevents
// the pause or sees it and ends it.
bool TReceiveBuffer::PauseWriter(int32_t limit) {
    TLockGuard guard(FLock);
    if (FPausesRefused || DataLengthLocked() < limit)
        return false;
    FWriterPaused = true;
    FPauseLimit = limit;
    return true;
}

// Returns whether a pause was in force and leaves the resume handler uncalled. With forGood, later
// PauseWriter calls are refused.
bool TReceiveBuffer::EndWriterPause(bool forGood) {
    TLockGuard guard(FLock);
    const bool paused = FWriterPaused;
    FWriterPaused = false;
    FPausesRefused = forGood;
    return paused;
}

bool TReceiveBuffer::WriterPaused() const {
    TLockGuard guard(FLock);
    return FWriterPaused;
}

void TReceiveBuffer::SetOnWriterResume(std::function<void()> handler) {
    TLockGuard guard(FEventLock);
    FOnWriterResume = std::move(handler);
}

void TReceiveBuffer::ResumeWriter() {
    std::function<void()> handler;
    {
        TLockGuard guard(FEventLock);
        handler = FOnWriterResume;
    }
    if (handler)
        handler();
}

// Never waits: returns the bytes taken, possibly fewer than asked. A null buffer discards them
// instead of copying.
int32_t TReceiveBuffer::Read(void* buffer, int32_t offset, int32_t count) {
    uint8_t* dest = buffer != nullptr ? static_cast<uint8_t*>(buffer) + offset : nullptr;
    int32_t remaining = count;
    bool resume = false;
    while (remaining > 0) {
        const uint8_t* block;
        int32_t available;
        {
            TLockGuard guard(FLock);
            available = AvailableLocked(block);
            block += FReadPos;
        }
        const int32_t n = std::min(remaining, available);
        if (n < 1)
            break;
        if (dest != nullptr) {
            std::memcpy(dest, block, static_cast<size_t>(n));
            dest += n;
        }
        resume = Consumed(n) || resume;
        remaining -= n;
    }
    if (resume)
        ResumeWriter();
    return count > 0 ? count - remaining : 0;
}

int32_t TReceiveBuffer::ReadToStream(TStream& stream) {
    int32_t total = 0;
    for (;;) {
        const uint8_t* block;
        int32_t available;
        {
            TLockGuard guard(FLock);
            available = AvailableLocked(block);
            block += FReadPos;
        }
        if (available < 1)
            break;
        // Consumed only after the stream took the bytes, so if the stream raises, this block's
        // data stays unread.
        stream.WriteBuffer(block, available);
        if (Consumed(available))
            ResumeWriter();
        total += available;
    }
    return total;
}

int32_t TReceiveBuffer::DataLengthLocked() const {
    // With blocks of 10, three in the chain, a write position of 3 and a read position of 4: 3 +
    // 20 - 4 = 19.
    return FWritePos + FBlockSize * static_cast<int32_t>(FBlocks.size() - 1) - FReadPos;
}

int32_t TReceiveBuffer::DataLength() const {
    TLockGuard guard(FLock);
    return DataLengthLocked();
}

// Buffered data is checked before the closed flag, so what arrived before Close still satisfies a
// wait. A time-out of 0 only polls. A signal may bring fewer bytes than asked, so the loop checks
// again and waits for just the remaining time.
bool TReceiveBuffer::WaitForData(int32_t count, uint32_t timeoutMs, THxErrorCode& errorCode) {
    errorCode = seConnectionTimeout;
    const uint64_t start = GetMonotonicTickCount64();
    for (;;) {
        uint32_t wait;
        {
            TLockGuard guard(FLock);
            if (DataLengthLocked() >= count) {
                errorCode = seSuccess;
                return true;
            }
            if (FClosed) {
                errorCode = seSocketClosed;
                return false;
            }
            const uint64_t elapsed = GetMonotonicTickCount64() - start;
            if (timeoutMs == 0 || elapsed >= timeoutMs)
                return false;
            wait = static_cast<uint32_t>(timeoutMs - elapsed);
            // Reset under the lock that Write and Close signal under: no signal is lost
            // between this check and the wait.
            FDataEvent.ResetEvent();
        }
        if (FDataEvent.WaitFor(wait) != wrSignaled)
            return false;
    }
}

bool TReceiveBuffer::WaitForData(int32_t count, uint32_t timeoutMs) {
    THxErrorCode ignored;
    return WaitForData(count, timeoutMs, ignored);
}

uint8_t TReceiveBuffer::ByteAt(int32_t index) const {
    TLockGuard guard(FLock);
    if (index < 0 || index >= DataLengthLocked())
        throw EHxError(seNotEnoughData);
    // Index 0 is the next unread byte. With blocks of 10 and a read position of 4, index 8 is
    // position 12: byte 2 of the second block.
    const int64_t position = static_cast<int64_t>(FReadPos) + index;
    return FBlocks[static_cast<size_t>(position / FBlockSize)][static_cast<size_t>(position % FBlockSize)];
}

// Searches block by block without consuming. The result counts from the next unread byte, like
// ByteAt's index, and is -1 when nothing matches.
int32_t TReceiveBuffer::IndexOf(uint8_t value, int32_t startIndex) const {
    TLockGuard guard(FLock);
    const int32_t length = DataLengthLocked();
    for (int32_t index = std::max(startIndex, 0); index < length;) {
        const int64_t position = static_cast<int64_t>(FReadPos) + index;
        const size_t blockIndex = static_cast<size_t>(position / FBlockSize);
        const int32_t from = static_cast<int32_t>(position % FBlockSize);
        const int32_t end = blockIndex + 1 == FBlocks.size() ? FWritePos : FBlockSize;
        const uint8_t* block = FBlocks[blockIndex].get();
        const void* hit = std::memchr(block + from, value, static_cast<size_t>(end - from));
        if (hit != nullptr)
            return index + static_cast<int32_t>(static_cast<const uint8_t*>(hit) - (block + from));
        index += end - from;
    }
    return -1;
}

// Wakes waiters but does not call the data handler; NotifyEnd does that separately.
void TReceiveBuffer::Close() {
    TLockGuard guard(FLock);
    FClosed = true;
    FDataEvent.SetEvent();
}

void TReceiveBuffer::NotifyEnd() {
    if (!FHandlerRaised.load(std::memory_order_acquire))
        Notify();
}

bool TReceiveBuffer::Closed() const {
    TLockGuard guard(FLock);
    return FClosed;
}

// Notify calls a copy of the handler, so the old one may still be running, or about to run, after
// this returns.
void TReceiveBuffer::SetOnDataReceived(std::function<void(TObject* Sender)> handler) {
    TLockGuard guard(FEventLock);
    FOnDataReceived = std::move(handler);
}

} // namespace tessaly
