#pragma once
// The asynchronous command processor: one piece of work on a worker thread of its
// own, with its outcome brought back to the owner: a notification when the work has
// ended, a copy of any exception it raised, and events the work posts or sends.
//
// Handlers are delivered directly (on the thread that raises the occasion, mostly the
// worker) unless the process-wide switch AsyncEventDispatch is on; then they are
// queued and a 10 ms dispatcher timer delivers them. Nothing in the driver turns the
// switch on, and no handler ever waits on the Python thread.
//
// Every wait the owner makes is bounded: Start waits StartTimeoutMs for the worker to
// begin, Stop waits its argument for the worker to end, a worker blocked in SendEvent
// gives up when the wrapper stops or after SendTimeoutMs. The work must watch
// Terminated(): a work that ignores it cannot be freed, only abandoned to a later
// attempt (Release keeps it and reports the time-out).
//
// The exception copy stays with the wrapper until OnTerminate has run, so the end
// handler can tell a failed run from a successful one.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/HxThread.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace QvThreadConsts {
constexpr const char* SAsyncProcessorMainThread = "Async processor must be started from the main thread only";
constexpr const char* SPendingExceptionNotNil = "PendingException must be nil";
constexpr const char* STimeoutExpired = "Timeout expired";
} // namespace QvThreadConsts

enum TQvThreadState : uint8_t { tsSuspended = 0, tsExecuting = 1, tsTerminating = 2, tsFinished = 3 };

// Sender is the wrapper.
using TQvThreadEvent = std::function<void(TObject* sender, intptr_t event)>;
using TQvThreadExceptionEvent = std::function<void(TObject* sender, Exception& e, bool& fail)>;
using TQvThreadTerminateEvent = std::function<void(TObject* sender)>;

class TQvThreadWrapper;

// The worker: created running, it waits for the wrapper's Start before anything.
class TQvThread : public TThread {
    TESSALY_CLASS(TQvThread, TThread)
public:
    static constexpr size_t StackSize = 4 * 1024 * 1024;

    explicit TQvThread(TQvThreadWrapper* owner);
    // Wakes a worker never started (it skips the work) and waits for the end.
    ~TQvThread() override;

    TEvent& StartedSignal() { return FStartedSignal; }
    TEvent& ResumeSignal() { return FResumeSignal; }

protected:
    void Execute() override;
    void TerminatedSet() override { FResumeSignal.SetEvent(); }

private:
    TQvThreadWrapper* FOwner;
    TEvent FStartedSignal{true, false};
    TEvent FResumeSignal{true, false};
};

class TQvThreadWrapper : public TObject {
    TESSALY_CLASS(TQvThreadWrapper, TObject)
public:
    static constexpr uint32_t DefaultStartTimeoutMs = 10000;
    static constexpr uint32_t DefaultSendTimeoutMs = 60000;
    static constexpr uint32_t DispatchIntervalMs = 10;

    // With AsyncEventDispatch on, the dispatcher timer starts at once on the main
    // thread or when startTimerHere is set; otherwise the wrapper waits in
    // PendingWrappers for another wrapper's dispatcher pass to start it.
    explicit TQvThreadWrapper(bool startTimerHere);
    // Stops the worker and waits for it without a bound: call Stop (bounded) first
    // wherever the wait must be bounded. Never call from the worker or from inside a
    // dispatcher pass of this wrapper; Release handles those.
    ~TQvThreadWrapper() override;
    TQvThreadWrapper(const TQvThreadWrapper&) = delete;
    TQvThreadWrapper& operator=(const TQvThreadWrapper&) = delete;

    // Lets the worker run the work and waits (StartTimeoutMs) until it has begun.
    // A second call does nothing.
    void Start();
    bool Terminated() const;
    void Terminate();
    bool InWorkerThread() const;
    TQvThreadState State() const { return FState.load(std::memory_order_acquire); }

    // Called by the work.
    void PostEvent(intptr_t event);
    void SendEvent(intptr_t event);

    // Terminates, releases a worker waiting in SendEvent and waits up to timeoutMs
    // for the worker to end; false when it has not.
    bool Stop(uint32_t timeoutMs);
    // Waits up to timeoutMs for the worker; then runs one last dispatcher pass so that
    // nothing queued is lost. False on time-out.
    bool WaitForFinish(uint32_t timeoutMs);

    // Frees the wrapper the owner holds, with a bounded wait. From the wrapper's own
    // worker or dispatcher pass, it is handed to a list freed later from another
    // thread. False (the owner keeps it) when the worker did not end in time.
    template <class W> static bool Release(std::unique_ptr<W>& wrapper, uint32_t timeoutMs) {
        if (!wrapper)
            return true;
        if (!ReleaseOrDefer(wrapper.get(), timeoutMs))
            return false;
        if (wrapper->FDeferred)
            wrapper.release();
        else
            wrapper.reset();
        SweepDeferred();
        return true;
    }
    // Frees the handed-over wrappers whose worker and dispatcher have ended.
    static void SweepDeferred(uint32_t waitMs = 0);

    // The exception copy of the work, from the moment it raised until its delivery
    // (OnTerminate included) is over; null otherwise.
    Exception* PendingException() const { return FPendingException.get(); }

    TQvThreadEvent OnPostEvent;
    TQvThreadEvent OnSendEvent;
    TQvThreadExceptionEvent OnException;
    TQvThreadTerminateEvent OnTerminate;

    uint32_t StartTimeoutMs = DefaultStartTimeoutMs;
    uint32_t SendTimeoutMs = DefaultSendTimeoutMs;

    // Used by StartAsyncProcessor.
    void SetRunning();
    void StartTimer();

protected:
    // The work; runs on the worker.
    virtual void DoRun() {}
    // The owner's copy of an exception the work raised: the base class with its message.
    virtual std::unique_ptr<Exception> CloneException(const Exception& e);

private:
    friend class TQvThread;

    static bool ReleaseOrDefer(TQvThreadWrapper* wrapper, uint32_t timeoutMs);
    bool InDispatchThread() const;
    void RunWork(bool run);
    void HandleException(const Exception& e);
    void ProcessException();
    void DoFinished();
    void DeliverTerminate();
    void ProcessEvents();
    void TimerTick(TObject* sender);
    void Guarded(const std::function<void()>& handler) noexcept;
    void DeliverPost(intptr_t event);

    std::unique_ptr<THxIntervalProcessor> FTimer;
    std::unique_ptr<TQvThread> FThread;
    TCriticalSection FLock;
    std::mutex FEventsLock;
    std::deque<intptr_t> FEvents;
    std::unique_ptr<Exception> FPendingException;
    std::atomic<TQvThreadState> FState{tsSuspended};
    std::atomic<bool> FInDispatch{false};
    std::atomic<uint64_t> FDispatchThreadID{0};
    std::atomic<bool> FDestroying{false};
    bool FDeferred = false;
    std::atomic<bool> FExceptionDelivered{false};
    std::atomic<bool> FTerminateDelivered{false};
    std::atomic<bool> FHasSentEvent{false};
    intptr_t FSentEvent = 0;
    uint64_t FSendSerial = 0;
    std::unique_ptr<Exception> FSendException;
    TEvent FSentSignal{true, false};
    const bool FDispatched;
};

// Process-wide delivery switch; False after start-up.
bool AsyncEventDispatch();
void SetAsyncEventDispatch(bool value);
// Wrappers whose dispatcher timer is still to be started.
size_t PendingWrapperCount();
// Creates the process-wide processor whose dispatcher passes start the pending
// wrappers' timers. Needs AsyncEventDispatch on and, unless allowOtherThread, the
// main thread.
void StartAsyncProcessor(bool allowOtherThread);

void QvThreadInitialize();
void QvThreadFinalize();

} // namespace tessaly
