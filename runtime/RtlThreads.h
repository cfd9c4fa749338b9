#pragma once
// Threads, events and locks of the platform layer.
//
// Every wait takes a time-out in milliseconds. INFINITE exists for the few places
// that wait on something guaranteed to finish (a thread whose Execute observes
// Terminated); nothing waits on the Python thread without a bound.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"

#if defined(__SANITIZE_THREAD__)
#define TESSALY_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSALY_TSAN_ANNOTATIONS 1
#endif
#endif
#ifndef TESSALY_TSAN_ANNOTATIONS
#define TESSALY_TSAN_ANNOTATIONS 0
#endif
#if TESSALY_TSAN_ANNOTATIONS
extern "C" void __tsan_mutex_destroy(void* addr, unsigned flags);
#endif

namespace tessaly {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Milliseconds from a monotonic clock: time-outs never jump with the wall clock.
uint64_t GetMonotonicTickCount64();

inline void ForgetLockInRaceDetector(void* lock) {
#if TESSALY_TSAN_ANNOTATIONS
    __tsan_mutex_destroy(lock, 0);
#else
    (void)lock;
#endif
}

// Recursive mutex. Also satisfies the standard Lockable requirements, so
// std::lock_guard<TCriticalSection> and std::unique_lock work with it.
class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;
    // The standard library ends a recursive mutex without telling ThreadSanitizer,
    // which then takes a later lock at the same address (an object in the next test's
    // stack frame) for the old one and reports lock orders that never happened.
    ~TCriticalSection() { ForgetLockInRaceDetector(FMutex.native_handle()); }
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    bool TryEnter() { return FMutex.try_lock(); }
    void Acquire() { Enter(); }
    void Release() { Leave(); }
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex FMutex;
};

using TLockGuard = std::lock_guard<TCriticalSection>;

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// Manual-reset events stay signalled until ResetEvent; auto-reset events release one
// waiter and clear themselves.
class TEvent {
public:
    explicit TEvent(bool manualReset = true, bool initialState = false)
        : FManualReset(manualReset), FSignaled(initialState) {}
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    TWaitResult WaitFor(uint32_t timeoutMs);
    bool IsSet() const;

private:
    const bool FManualReset;
    bool FSignaled;
    mutable std::mutex FMutex;
    std::condition_variable FCond;
};

// A thread over pthreads. Derive, override Execute (which must return once
// Terminated() turns true), then Start. The object outlives its thread: the
// destructor terminates and joins it. An exception escaping Execute is kept as
// FatalException, to be re-raised on the waiting thread.
class TThread : public TObject {
    TESSALY_CLASS(TThread, TObject)
public:
    explicit TThread(size_t stackSize = 0);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    bool Started() const { return FStarted; }
    bool Finished() const { return FFinishedEvent.IsSet(); }
    // Waits up to timeoutMs for Execute to return; true when it has.
    bool WaitFor(uint32_t timeoutMs);
    uint64_t ThreadID() const { return FThreadID.load(std::memory_order_acquire); }
    const Exception* FatalException() const { return FFatal.get(); }
    void SetStackSize(size_t bytes) { FStackSize = bytes; }
    size_t StackSize() const { return FStackSize; }

    // Runs on the thread itself, after Execute, also when Execute raised.
    std::function<void(TThread*)> OnTerminate;

    static uint64_t CurrentThreadID();
    // Hand-over "to the main thread": in this host the main thread (the Python thread)
    // runs no queue, and may itself be waiting on the worker, so the method runs at
    // once on the calling thread. Callers rely only on it having run when this returns.
    static void Synchronize(TThread* thread, const std::function<void()>& method);

protected:
    virtual void Execute() = 0;
    // Called by Terminate after the flag is set, to wake an Execute that waits.
    virtual void TerminatedSet() {}

private:
    static void* ThreadProc(void* self);
    void Join();

    size_t FStackSize;
    std::atomic<bool> FTerminated{false};
    bool FStarted = false;
    bool FJoined = false;
    pthread_t FHandle{};
    std::atomic<uint64_t> FThreadID{0};
    TEvent FFinishedEvent{true, false};
    std::unique_ptr<Exception> FFatal;
    std::mutex FJoinMutex;
};

// A thread whose work is a callable: for short-lived workers and tests.
class TAnonymousThread : public TThread {
    TESSALY_CLASS(TAnonymousThread, TThread)
public:
    explicit TAnonymousThread(std::function<void(TAnonymousThread&)> body, size_t stackSize = 0)
        : TThread(stackSize), FBody(std::move(body)) {}
    ~TAnonymousThread() override;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TAnonymousThread&)> FBody;
};

// The id of the thread that started the units (the thread that loaded the module).
uint64_t MainThreadID();
void SetMainThreadID(uint64_t id);

} // namespace tessaly
