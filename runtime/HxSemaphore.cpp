#include "runtime/HxSemaphore.h"

namespace tessaly {

// ---- TSimpleSemaphore

void TSimpleSemaphore::TakeOwnership(uint64_t caller) {
    FOwner = caller;
    ++FRecursion;
    --FCount;
}

bool TSimpleSemaphore::WaitFor(uint32_t timeout) {
    const uint64_t caller = TThread::CurrentThreadID();
    {
        TLockGuard guard(FLock);
        if (FOwner == caller) {
            ++FRecursion;
            return true;
        }
        if (FCount > 0) {
            TakeOwnership(caller);
            return true;
        }
        FEvent.ResetEvent();
    }
    // Every waiter is woken by the manual-reset event; the first to take the lock
    // wins and the others wait again with what is left of their time-out.
    while (timeout > 0) {
        const uint64_t start = GetMonotonicTickCount64();
        // 4294967295 is a number of milliseconds here like any other, not "forever".
        FEvent.WaitFor(timeout == INFINITE ? INFINITE - 1 : timeout);
        {
            TLockGuard guard(FLock);
            if (FCount > 0) {
                TakeOwnership(caller);
                return true;
            }
            FEvent.ResetEvent();
        }
        const uint64_t elapsed = GetMonotonicTickCount64() - start;
        timeout = timeout > elapsed ? static_cast<uint32_t>(timeout - elapsed) : 0;
    }
    return false;
}

void TSimpleSemaphore::Release() {
    TLockGuard guard(FLock);
    if (FOwner == 0 || FOwner != TThread::CurrentThreadID())
        return;
    if (--FRecursion == 0) {
        ++FCount;
        FOwner = 0;
        FEvent.SetEvent();
    }
}

int32_t TSimpleSemaphore::Count() const {
    TLockGuard guard(FLock);
    return FCount;
}

int32_t TSimpleSemaphore::Recursion() const {
    TLockGuard guard(FLock);
    return FRecursion;
}

uint64_t TSimpleSemaphore::Owner() const {
    TLockGuard guard(FLock);
    return FOwner;
}

// ---- THxSemaphore

THxSemaphore::THxSemaphore() = default;

THxSemaphore::~THxSemaphore() {
    FEvent.SetEvent();
}

void THxSemaphore::Enter() {
    TLockGuard guard(FLock);
    if (FCount == 0) {
        FOwner.store(TThread::CurrentThreadID(), std::memory_order_release);
        FEvent.ResetEvent();
    }
    ++FCount;
}

void THxSemaphore::Leave() {
    TLockGuard guard(FLock);
    if (FCount == 0)
        return;
    if (--FCount == 0) {
        FOwner.store(0, std::memory_order_release);
        FEvent.SetEvent();
    }
}

bool THxSemaphore::WaitFor(uint32_t timeoutMs) {
    // No loop: the call returns once the gate has been free, even if another thread
    // has entered it again since.
    const uint64_t owner = FOwner.load(std::memory_order_acquire);
    if (owner == 0 || owner == TThread::CurrentThreadID())
        return true;
    return FEvent.WaitFor(timeoutMs) == wrSignaled;
}

int32_t THxSemaphore::Count() const {
    TLockGuard guard(FLock);
    return FCount;
}

} // namespace tessaly
