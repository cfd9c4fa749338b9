#pragma once
// Interval timers and the process-wide asynchronous event processor.
//
// An interval timer calls one handler again and again on a thread of its own, with a
// fixed pause between the end of one call and the start of the next, while enabled.
//
// The asynchronous event processor runs queued methods later, one at a time, first
// in first out, on one handler thread. A caller can withdraw a queued method; withdrawing
// the method that is running waits (bounded) until it has finished, so that a component
// can free itself safely.
//
// Hand-overs "to the main thread" run on the handler thread itself: the main thread of
// this host is the Python thread, which serves no queue and may be the very thread that
// waits on a worker, so handing work to it could hang both.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/HxAlgorithms.h"
#include "runtime/QvFunctions.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace HxThreadConsts {
constexpr const char* SAsyncEventProcessorNotStarted = "Async event processor must be started";
constexpr const char* STimeoutExpired = "Timeout expired";
} // namespace HxThreadConsts

// Stack of the timer and handler threads.
constexpr size_t HxThreadStackSize = 4 * 1024 * 1024;

// ---- exception display

// Where exceptions go that a background thread cannot hand to anybody (a timer
// handler or a queued method that raised). The default writes one line to stderr;
// an installed handler replaces it, an empty one restores the default.
using TShowExceptionHandler = std::function<void(const Exception& E)>;
void SetShowExceptionHandler(TShowExceptionHandler handler);
void ShowException(const Exception& E);

// ---- interval timer

// A notification method: a routine bound to an object, called with the sender.
using THxNotifyEvent = TMethodOf<TObject*>;

class THxIntervalThread : public TThread {
    TESSALY_CLASS(THxIntervalThread, TThread)
public:
    // Starts at once: enabled, interval 1000 ms, no handler (so not yet active).
    explicit THxIntervalThread(TObject* owner = nullptr);
    // Stops the loop and waits for a running handler call to return. Must not run on
    // the timer thread itself (from inside the handler).
    ~THxIntervalThread() override;

    bool GetEnabled() const { return FEnabled.load(std::memory_order_acquire); }
    uint32_t GetInterval() const { return FInterval.load(std::memory_order_acquire); }
    THxNotifyEvent GetOnTimer() const;
    // Each setter stores a changed value and wakes the thread; an unchanged value
    // does nothing, so it does not restart the interval.
    void SetEnabled(bool value);
    void SetInterval(uint32_t value);
    // Stores the handler when its routine differs from the current one; the same
    // routine bound to another object is ignored.
    void SetOnTimer(const THxNotifyEvent& value);
    // Signals the thread when the timer is active.
    void Wake();

protected:
    void Execute() override;
    void TerminatedSet() override { FEvent->SetEvent(); }

private:
    bool Active() const;

    std::unique_ptr<TEvent> FEvent;
    std::atomic<uint32_t> FInterval{1000};
    mutable std::mutex FOnTimerLock; // code and object are read and written together
    THxNotifyEvent FOnTimer;
    std::atomic<bool> FEnabled{true};
};

class THxIntervalProcessor : public TObject {
    TESSALY_CLASS(THxIntervalProcessor, TObject)
public:
    explicit THxIntervalProcessor(TObject* owner = nullptr);
    ~THxIntervalProcessor() override;
    THxIntervalProcessor(const THxIntervalProcessor&) = delete;
    THxIntervalProcessor& operator=(const THxIntervalProcessor&) = delete;

    bool GetEnabled() const { return FThread->GetEnabled(); }
    uint32_t GetInterval() const { return FThread->GetInterval(); }
    THxNotifyEvent GetOnTimer() const { return FThread->GetOnTimer(); }
    void SetEnabled(bool value) { FThread->SetEnabled(value); }
    void SetInterval(uint32_t value) { FThread->SetInterval(value); }
    void SetOnTimer(const THxNotifyEvent& value) { FThread->SetOnTimer(value); }

    THxIntervalThread* Thread() const { return FThread.get(); }

private:
    std::unique_ptr<THxIntervalThread> FThread;
};

// ---- asynchronous event processor

class THxAsyncEventProcessor;

class THxEventHandlerThread : public TThread {
    TESSALY_CLASS(THxEventHandlerThread, TThread)
public:
    // Starts at once.
    explicit THxEventHandlerThread(THxAsyncEventProcessor* processor);
    ~THxEventHandlerThread() override;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    THxAsyncEventProcessor* FProcessor;
};

class THxAsyncEventProcessor : public TObject {
    TESSALY_CLASS(THxAsyncEventProcessor, TObject)
public:
    static constexpr size_t InitialQueueLength = 32;
    // How long Remove waits for the running method to finish before it raises
    // "Timeout expired".
    static constexpr uint32_t DefaultRemoveTimeout = 60000;

    THxAsyncEventProcessor();
    // Stops the handler thread; methods still queued never run.
    ~THxAsyncEventProcessor() override;
    THxAsyncEventProcessor(const THxAsyncEventProcessor&) = delete;
    THxAsyncEventProcessor& operator=(const THxAsyncEventProcessor&) = delete;

    // Queues the method unless it is queued already (the running one does not count,
    // so a method can queue itself again). A method without code is ignored.
    void Add(const TMethod& method);
    // Takes the method out of the queue; when it is the one running on another thread,
    // waits until it has returned. Never waits for a run of the calling thread itself,
    // and cancels a run that has been taken from the queue but not yet started.
    void Remove(const TMethod& method);
    // Takes the oldest method and runs it on the calling thread (a "synchronised" run
    // is handed to the main thread, which here means the calling thread as well).
    void ProcessEvent(bool synchronized);
    // Runs every queued method on the calling thread; not re-entrant.
    void ProcessAll();

    int32_t Count() const;
    size_t QueueLength() const;
    uint32_t RemoveTimeout() const { return FRemoveTimeout.load(std::memory_order_relaxed); }
    void SetRemoveTimeout(uint32_t ms) { FRemoveTimeout.store(ms, std::memory_order_relaxed); }

private:
    friend class THxEventHandlerThread;

    // A method taken from the queue and not yet finished. The handler thread and a
    // ProcessAll on another thread may each have one at the same time, so every run
    // is its own entry: a finish ends only its own run, and Remove waits for the very
    // run of its method, not for whichever ran last.
    struct TRun {
        TMethod Method;        // emptied when Remove cancels the run before it starts
        uint64_t Serial = 0;   // names the run while it waits and runs
        uint64_t ThreadId = 0; // the thread that runs it, once started
    };

    void ExecuteRun(uint64_t serial);
    void FinishRun(uint64_t serial);
    bool Running(uint64_t serial) const;

    bool FInProcessAll = false;
    mutable TCriticalSection FLock;
    // Signalled after every finish, for Remove's waits (the runs themselves are
    // guarded by FLock, taken inside this mutex by a waiter and never the other way).
    std::mutex FDoneMutex;
    std::condition_variable FDoneEvent;
    uint64_t FRunSerial = 0;
    std::vector<TRun> FRuns;
    std::unique_ptr<TEvent> FQueueEvent;
    // The queue in order; a removed method leaves an empty entry behind, skipped when
    // it reaches the front. FQueued finds a method's entry (its serial less FHeadSerial
    // is its place), so adding, removing and taking cost the same however many wait:
    // a flood of events (a message per delivery) costs no scan per event.
    struct TMethodHash {
        size_t operator()(const TMethod& m) const {
            return std::hash<const void*>()(reinterpret_cast<const void*>(m.Code)) * 31u ^
                   std::hash<const void*>()(m.Data);
        }
    };
    std::deque<TMethod> FQueue;
    std::unordered_map<TMethod, uint64_t, TMethodHash> FQueued;
    uint64_t FHeadSerial = 0;
    // The length QueueLength reports: it starts at InitialQueueLength and doubles
    // whenever the methods waiting fill it.
    size_t FCapacity = InitialQueueLength;
    int32_t FCount = 0;
    std::atomic<bool> FSynchronizing{false};
    std::atomic<uint32_t> FRemoveTimeout{DefaultRemoveTimeout};
    // Created last, destroyed first: the thread uses everything above.
    std::unique_ptr<THxEventHandlerThread> FThread;
};

// Creates the process-wide processor if there is none yet; safe from any thread.
void InitAsyncEventProcessor();
// Raises "Async event processor must be started" when there is no processor.
void AddAsyncEvent(const TMethod& method);
// Does nothing when there is no processor.
void RemoveAsyncEvent(const TMethod& method);
void FreeAsyncEventProcessor();
// The processor, or nullptr before InitAsyncEventProcessor.
THxAsyncEventProcessor* AsyncEventProcessor();

// An event object that carries its own data and runs once, in one of the call modes,
// then is freed.
class THxAsyncEvent : public TObject {
    TESSALY_CLASS(THxAsyncEvent, TObject)
public:
    THxAsyncEvent() = default;
    // A queued run of a destroyed event is dropped.
    ~THxAsyncEvent() override;
    THxAsyncEvent(const THxAsyncEvent&) = delete;
    THxAsyncEvent& operator=(const THxAsyncEvent&) = delete;

    // Fires the event; it belongs to the machinery from here on. ecDirectly and
    // ecSynchronous run Execute before returning and free the event also when Execute
    // raises (the exception goes on to the caller). ecAsynchronous queues it (the
    // processor must have been started) and frees it after its run; when it cannot be
    // queued, the event is freed and the error raised.
    static void Notify(std::unique_ptr<THxAsyncEvent> event, THxEventCallMode mode);

    THxEventCallMode CallMode() const { return FCallMode; }

protected:
    virtual void Execute() = 0;

private:
    // The queued method of an asynchronous event: runs it, then frees it.
    void RunAsync();
    TMethod AsyncMethod() { return TMethod::Bind<&THxAsyncEvent::RunAsync>(this); }

    THxEventCallMode FCallMode = ecAsynchronous;
};

void HxThreadInitialize();
void HxThreadFinalize();

} // namespace tessaly
