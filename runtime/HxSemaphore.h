#pragma once
// Two small synchronisation objects.
//
// TSimpleSemaphore: a lock with an owner thread, re-entry by that owner and a
// waiting time-out; WaitFor tells whether the lock was taken in time.
//
// THxSemaphore (through IHxSemaphore): a "busy" gate. Threads mark a shared resource
// busy with Enter and free it with Leave; a thread other than the one that made it
// busy blocks in WaitFor until the resource is free.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

class TSimpleSemaphore : public TObject {
    TESSALY_CLASS(TSimpleSemaphore, TObject)
public:
    TSimpleSemaphore() = default;
    ~TSimpleSemaphore() override = default;
    TSimpleSemaphore(const TSimpleSemaphore&) = delete;
    TSimpleSemaphore& operator=(const TSimpleSemaphore&) = delete;

    // Takes the lock, or enters it again when the caller owns it. A time-out of 0 is
    // one attempt without waiting. False when the time-out ran out first.
    bool WaitFor(uint32_t timeout);
    // Gives back one level of ownership. Only the owner can: a Release from any other
    // thread is ignored, so that it cannot drive the counts below zero and leave the
    // lock held for good by whoever takes it next.
    void Release();

    int32_t Count() const;
    int32_t Recursion() const;
    uint64_t Owner() const;

private:
    void TakeOwnership(uint64_t caller);

    mutable TCriticalSection FLock;
    TEvent FEvent{true, false};
    int32_t FCount = 1;
    int32_t FRecursion = 0;
    uint64_t FOwner = 0;
};

class IHxSemaphore {
public:
    virtual ~IHxSemaphore() = default;
    // Marks the resource busy one more time; the first Enter names the owner.
    virtual void Enter() = 0;
    // Undoes one Enter; ignored on a free gate.
    virtual void Leave() = 0;
    // Returns at once for the owner and while the gate is free; otherwise waits until
    // the gate is free or the time-out runs out. True when the gate was found free or
    // became free (or the caller owns it), false on time-out.
    virtual bool WaitFor(uint32_t timeoutMs = INFINITE) = 0;
};

using IHxSemaphorePtr = std::shared_ptr<IHxSemaphore>;

class THxSemaphore : public TObject, public IHxSemaphore {
    TESSALY_CLASS(THxSemaphore, TObject)
public:
    THxSemaphore();
    // Sets the event first, so that nobody is left waiting on a gate that is gone.
    ~THxSemaphore() override;
    THxSemaphore(const THxSemaphore&) = delete;
    THxSemaphore& operator=(const THxSemaphore&) = delete;

    static IHxSemaphorePtr Create() { return std::make_shared<THxSemaphore>(); }

    void Enter() override;
    void Leave() override;
    bool WaitFor(uint32_t timeoutMs = INFINITE) override;

    int32_t Count() const;
    uint64_t Owner() const { return FOwner.load(std::memory_order_acquire); }

private:
    TEvent FEvent{true, true};
    mutable TCriticalSection FLock;
    int32_t FCount = 0;
    // Read by WaitFor without the lock.
    std::atomic<uint64_t> FOwner{0};
};

} // namespace tessaly
