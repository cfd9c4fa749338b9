#include "runtime/HxThread.h"

#include "runtime/HxIntervalWait.h"
#include "runtime/RtlUnitObject.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace tessaly {

// ---- exception display

namespace {

std::mutex GShowExceptionLock;
TShowExceptionHandler GShowExceptionHandler;

} // namespace

void SetShowExceptionHandler(TShowExceptionHandler handler) {
    std::lock_guard<std::mutex> guard(GShowExceptionLock);
    GShowExceptionHandler = std::move(handler);
}

void ShowException(const Exception& E) {
    TShowExceptionHandler handler;
    {
        std::lock_guard<std::mutex> guard(GShowExceptionLock);
        handler = GShowExceptionHandler;
    }
    if (handler) {
        handler(E);
        return;
    }
    std::fprintf(stderr, "tessaly: %s: %s\n", E.ClassName(), E.Message().c_str());
}

namespace {

// Runs the report outside any caller's path: a failing handler must not take the
// background thread down with it.
void ShowCurrentException() {
    try {
        throw;
    } catch (const EAbort&) {
    } catch (const Exception& e) {
        try {
            ShowException(e);
        } catch (...) {
        }
    }
}

} // namespace

// ---- interval timer

THxIntervalThread::THxIntervalThread(TObject* owner)
    : TThread(HxThreadStackSize), FEvent(CreateEvent(false)) {
    (void)owner;
    Start();
}

THxIntervalThread::~THxIntervalThread() {
    FEnabled.store(false, std::memory_order_release);
    Terminate();
    if (Started() && ThreadID() != TThread::CurrentThreadID())
        WaitFor(INFINITE);
    SetIntervalWaitFunction(this, nullptr);
}

THxNotifyEvent THxIntervalThread::GetOnTimer() const {
    std::lock_guard<std::mutex> guard(FOnTimerLock);
    return FOnTimer;
}

bool THxIntervalThread::Active() const {
    return GetInterval() != 0 && GetEnabled() && GetOnTimer();
}

void THxIntervalThread::Wake() {
    if (Active())
        FEvent->SetEvent();
}

void THxIntervalThread::SetEnabled(bool value) {
    if (FEnabled.exchange(value, std::memory_order_acq_rel) != value)
        Wake();
}

void THxIntervalThread::SetInterval(uint32_t value) {
    if (FInterval.exchange(value, std::memory_order_acq_rel) != value)
        Wake();
}

void THxIntervalThread::SetOnTimer(const THxNotifyEvent& value) {
    {
        std::lock_guard<std::mutex> guard(FOnTimerLock);
        if (FOnTimer.Code == value.Code)
            return;
        FOnTimer = value;
    }
    Wake();
}

void THxIntervalThread::Execute() {
    // A setter that ran before this thread did woke nobody: the state is read fresh
    // below, so that wake must not cut the first interval short.
    FEvent->ResetEvent();
    try {
        while (!Terminated()) {
            if (!Active()) {
                // Woken by a setter that makes the timer active, or by Terminate.
                IntervalWait(this, *FEvent, INFINITE);
            } else if (IntervalWait(this, *FEvent, GetInterval()) == wrTimeout) {
                // A change that made the timer inactive did not wake us: the enabled
                // flag and the handler are tested again, the interval is not.
                const THxNotifyEvent handler = GetOnTimer();
                if (GetEnabled() && handler && !Terminated())
                    handler(this);
            }
            FEvent->ResetEvent();
        }
    } catch (const Exception& e) {
        // A handler that raised stops the timer for good.
        if (!e.InheritsFromClassName(EAbort::StaticClassName()))
            ShowException(e);
    }
}

THxIntervalProcessor::THxIntervalProcessor(TObject* owner)
    : FThread(std::make_unique<THxIntervalThread>(owner)) {}

THxIntervalProcessor::~THxIntervalProcessor() = default;

// ---- event handler thread

THxEventHandlerThread::THxEventHandlerThread(THxAsyncEventProcessor* processor)
    : TThread(HxThreadStackSize), FProcessor(processor) {
    Start();
}

THxEventHandlerThread::~THxEventHandlerThread() {
    Terminate();
    if (Started() && ThreadID() != TThread::CurrentThreadID())
        WaitFor(INFINITE);
}

void THxEventHandlerThread::TerminatedSet() {
    FProcessor->FQueueEvent->SetEvent();
}

void THxEventHandlerThread::Execute() {
    while (!Terminated()) {
        // The queue event stays set while methods wait, so each pass runs one method
        // and the thread sleeps only once a pass has found the queue empty.
        FProcessor->FQueueEvent->WaitFor(INFINITE);
        if (Terminated())
            break;
        try {
            FProcessor->ProcessEvent(true);
        } catch (...) {
        }
    }
}

// ---- processor

THxAsyncEventProcessor::THxAsyncEventProcessor() : FQueueEvent(CreateEvent(false)) {
    FThread = std::make_unique<THxEventHandlerThread>(this);
}

THxAsyncEventProcessor::~THxAsyncEventProcessor() {
    FThread.reset();
}

int32_t THxAsyncEventProcessor::Count() const {
    TLockGuard guard(FLock);
    return FCount;
}

size_t THxAsyncEventProcessor::QueueLength() const {
    TLockGuard guard(FLock);
    return FCapacity;
}

void THxAsyncEventProcessor::Add(const TMethod& method) {
    if (!method)
        return;
    TLockGuard guard(FLock);
    if (!FQueued.emplace(method, FHeadSerial + FQueue.size()).second)
        return;
    FQueue.push_back(method);
    ++FCount;
    if (static_cast<size_t>(FCount) > FCapacity)
        FCapacity *= 2;
    FQueueEvent->SetEvent();
}

void THxAsyncEventProcessor::Remove(const TMethod& method) {
    std::vector<uint64_t> waitFor;
    {
        TLockGuard guard(FLock);
        const auto queued = FQueued.find(method);
        if (queued != FQueued.end()) {
            FQueue[static_cast<size_t>(queued->second - FHeadSerial)] = TMethod();
            FQueued.erase(queued);
            --FCount;
        }
        const uint64_t self = TThread::CurrentThreadID();
        for (TRun& run : FRuns) {
            if (!run.Method || !SameMethod(run.Method, method))
                continue;
            // Taken from the queue but not started: cancel the run instead of waiting.
            if (run.ThreadId == 0)
                run.Method = TMethod();
            // The method removes itself while it runs: it must not wait for itself.
            else if (run.ThreadId != self)
                waitFor.push_back(run.Serial);
        }
    }
    if (waitFor.empty())
        return;
    // Waiting with the queue lock released, so that the running method may queue or
    // remove methods of this processor without deadlocking against us.
    std::unique_lock<std::mutex> done(FDoneMutex);
    const auto finished = [this, &waitFor] {
        return std::none_of(waitFor.begin(), waitFor.end(),
                            [this](uint64_t serial) { return Running(serial); });
    };
    const uint32_t timeout = RemoveTimeout();
    if (timeout == INFINITE) {
        FDoneEvent.wait(done, finished);
    } else if (!FDoneEvent.wait_for(done, std::chrono::milliseconds(timeout), finished)) {
        throw Exception(HxThreadConsts::STimeoutExpired);
    }
}

bool THxAsyncEventProcessor::Running(uint64_t serial) const {
    TLockGuard guard(FLock);
    return std::any_of(FRuns.begin(), FRuns.end(),
                       [serial](const TRun& run) { return run.Serial == serial; });
}

void THxAsyncEventProcessor::ExecuteRun(uint64_t serial) {
    TMethod method;
    {
        TLockGuard guard(FLock);
        const auto run =
            std::find_if(FRuns.begin(), FRuns.end(), [serial](const TRun& r) { return r.Serial == serial; });
        if (run == FRuns.end() || !run->Method)
            return;
        method = run->Method;
        run->ThreadId = TThread::CurrentThreadID();
    }
    method();
}

void THxAsyncEventProcessor::FinishRun(uint64_t serial) {
    {
        TLockGuard guard(FLock);
        FRuns.erase(std::remove_if(FRuns.begin(), FRuns.end(),
                                   [serial](const TRun& r) { return r.Serial == serial; }),
                    FRuns.end());
    }
    // Taken after the change, so a waiter that found the run still going is already
    // waiting when this wakes it.
    { std::lock_guard<std::mutex> done(FDoneMutex); }
    FDoneEvent.notify_all();
}

void THxAsyncEventProcessor::ProcessEvent(bool synchronized) {
    uint64_t serial;
    {
        TLockGuard guard(FLock);
        if (FCount < 1) {
            FQueue.clear();
            FQueueEvent->ResetEvent();
            return;
        }
        // Entries of removed methods ahead of the first live one go first.
        while (!FQueue.front()) {
            FQueue.pop_front();
            ++FHeadSerial;
        }
        serial = ++FRunSerial;
        const TMethod method = FQueue.front();
        FQueue.pop_front();
        ++FHeadSerial;
        FQueued.erase(method);
        FRuns.push_back(TRun{method, serial, 0});
        --FCount;
    }
    try {
        if (synchronized) {
            FSynchronizing.store(true, std::memory_order_relaxed);
            SynchronizeMethod([this, serial] { ExecuteRun(serial); });
        } else {
            ExecuteRun(serial);
        }
    } catch (const Exception&) {
        ShowCurrentException();
    } catch (...) {
        FinishRun(serial);
        throw;
    }
    FinishRun(serial);
}

void THxAsyncEventProcessor::ProcessAll() {
    {
        TLockGuard guard(FLock);
        if (FInProcessAll)
            return;
        FInProcessAll = true;
    }
    struct TReset {
        THxAsyncEventProcessor* P;
        ~TReset() {
            TLockGuard guard(P->FLock);
            P->FInProcessAll = false;
        }
    } reset{this};
    while (Count() > 0)
        ProcessEvent(false);
}

// ---- process-wide state

namespace {

// Started on first use, once the unit has started.
TUnitObject<THxAsyncEventProcessor> GAsyncEventProcessor{"The asynchronous event processor", "HxThread"};
// The THxAsyncEvent objects queued and not yet run. A set: each event enters and
// leaves it once, at a cost that does not grow with the events waiting.
class TAsyncEventSet {
public:
    void Add(THxAsyncEvent* event) {
        std::lock_guard<std::mutex> guard(FLock);
        FEvents.insert(event);
    }
    void Remove(THxAsyncEvent* event) {
        std::lock_guard<std::mutex> guard(FLock);
        FEvents.erase(event);
    }
    std::vector<THxAsyncEvent*> Take() {
        std::lock_guard<std::mutex> guard(FLock);
        std::vector<THxAsyncEvent*> all(FEvents.begin(), FEvents.end());
        FEvents.clear();
        return all;
    }

private:
    std::mutex FLock;
    std::unordered_set<THxAsyncEvent*> FEvents;
};

// Present while the unit runs.
TUnitObject<TAsyncEventSet> GAsyncEventList{"The asynchronous event list", "HxThread"};

} // namespace

THxAsyncEventProcessor* AsyncEventProcessor() {
    return GAsyncEventProcessor.Find();
}

void InitAsyncEventProcessor() {
    GAsyncEventList.Get(); // the unit must have started
    GAsyncEventProcessor.GetOrStart([] { return std::make_unique<THxAsyncEventProcessor>(); });
}

void AddAsyncEvent(const TMethod& method) {
    THxAsyncEventProcessor* processor = AsyncEventProcessor();
    if (processor == nullptr)
        throw Exception(HxThreadConsts::SAsyncEventProcessorNotStarted);
    processor->Add(method);
}

void RemoveAsyncEvent(const TMethod& method) {
    if (THxAsyncEventProcessor* processor = AsyncEventProcessor())
        processor->Remove(method);
}

void FreeAsyncEventProcessor() {
    GAsyncEventProcessor.Stop();
}

// ---- asynchronous event objects

namespace {

void ListAsyncEvent(THxAsyncEvent* event, bool add) {
    if (TAsyncEventSet* list = GAsyncEventList.Find()) {
        if (add)
            list->Add(event);
        else
            list->Remove(event);
    }
}

} // namespace

THxAsyncEvent::~THxAsyncEvent() {
    if (FCallMode == ecAsynchronous) {
        ListAsyncEvent(this, false);
        try {
            RemoveAsyncEvent(AsyncMethod());
        } catch (...) {
            // A run of this event on another thread that does not end in time: there
            // is nothing better to do in a destructor than to go on.
        }
    }
}

void THxAsyncEvent::Notify(std::unique_ptr<THxAsyncEvent> event, THxEventCallMode mode) {
    if (!event)
        return;
    event->FCallMode = mode;
    switch (mode) {
    case ecAsynchronous: {
        ListAsyncEvent(event.get(), true);
        // On failure the unique_ptr frees the event, and its destructor unlists it.
        AddAsyncEvent(event->AsyncMethod());
        event.release();
        break;
    }
    case ecSynchronous:
        SynchronizeMethod([&event] { event->Execute(); });
        break;
    case ecDirectly:
    default:
        event->Execute();
        break;
    }
}

void THxAsyncEvent::RunAsync() {
    // Freed also when Execute raises; the exception goes on to the processor, which
    // reports it. The destructor's RemoveAsyncEvent finds this run as its own and
    // does not wait for it.
    std::unique_ptr<THxAsyncEvent> self(this);
    Execute();
}

// ---- unit

void HxThreadInitialize() {
    GAsyncEventList.Start(std::make_unique<TAsyncEventSet>());
}

void HxThreadFinalize() {
    // The handler thread stops first, so nothing runs while the leftovers go.
    FreeAsyncEventProcessor();
    if (std::unique_ptr<TAsyncEventSet> list = GAsyncEventList.Take()) {
        // Events queued and never run would leak: free them now that no thread can
        // reach them (their destructors find no processor and no list).
        const std::vector<THxAsyncEvent*> leftovers = list->Take();
        for (THxAsyncEvent* e : leftovers)
            delete e;
    }
}

} // namespace tessaly
