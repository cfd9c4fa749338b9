#include "mssql/QvThread.h"

#include <algorithm>
#include <vector>

#include "runtime/RtlAssert.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

using namespace QvThreadConsts;

namespace {

std::atomic<bool> GAsyncEventDispatch{false};

struct TQvThreadUnit {
    std::mutex PendingLock;
    std::vector<TQvThreadWrapper*> Pending;
    std::mutex DeferredLock;
    std::vector<TQvThreadWrapper*> Deferred;
    std::mutex ProcessorLock;
    std::unique_ptr<TQvThreadWrapper> Processor;
};

TUnitObject<TQvThreadUnit> GUnit{"The asynchronous command processor's lists", "QvThread"};

constexpr uint32_t SendPollMs = 20;
constexpr uint32_t FinalizeWaitMs = 10000;

bool OnMainThread() {
    return TThread::CurrentThreadID() == MainThreadID();
}

void RemovePending(TQvThreadWrapper* wrapper) {
    if (TQvThreadUnit* unit = GUnit.Find()) {
        std::lock_guard<std::mutex> guard(unit->PendingLock);
        unit->Pending.erase(std::remove(unit->Pending.begin(), unit->Pending.end(), wrapper),
                            unit->Pending.end());
    }
}

} // namespace

bool AsyncEventDispatch() {
    return GAsyncEventDispatch.load(std::memory_order_acquire);
}

void SetAsyncEventDispatch(bool value) {
    GAsyncEventDispatch.store(value, std::memory_order_release);
}

size_t PendingWrapperCount() {
    TQvThreadUnit* unit = GUnit.Find();
    if (unit == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(unit->PendingLock);
    return unit->Pending.size();
}

// ---------------------------------------------------------------------------
// TQvThread

TQvThread::TQvThread(TQvThreadWrapper* owner) : TThread(StackSize), FOwner(owner) {
    Start();
}

TQvThread::~TQvThread() {
    // The signals are members: the thread must be gone before they are.
    Terminate();
    WaitFor(INFINITE);
}

void TQvThread::Execute() {
    // Start or destruction sets the signal; nothing else can keep the worker here.
    FResumeSignal.WaitFor(INFINITE);
    FStartedSignal.SetEvent();
    // The wrapper's pointer to this thread may be going away already (destruction
    // of a wrapper never started): the flag is read here, not through it.
    FOwner->RunWork(!Terminated());
}

// ---------------------------------------------------------------------------
// TQvThreadWrapper

TQvThreadWrapper::TQvThreadWrapper(bool startTimerHere) : FDispatched(AsyncEventDispatch()) {
    FThread = std::make_unique<TQvThread>(this);
    if (!FDispatched)
        return;
    TQvThreadUnit* unit = GUnit.Find();
    if (startTimerHere || OnMainThread() || unit == nullptr) {
        StartTimer();
    } else {
        std::lock_guard<std::mutex> guard(unit->PendingLock);
        unit->Pending.push_back(this);
    }
}

TQvThreadWrapper::~TQvThreadWrapper() {
    RemovePending(this);
    FDestroying.store(true, std::memory_order_release);
    const TQvThreadState state = State();
    if (state == tsExecuting) {
        Terminate();
        FSentSignal.SetEvent();
    }
    if (state != tsSuspended)
        WaitForFinish(INFINITE);
    std::unique_ptr<THxIntervalProcessor> timer;
    {
        TLockGuard guard(FLock);
        timer = std::move(FTimer);
    }
    timer.reset();
    // A worker never started wakes here, sees its terminated flag and skips the work.
    FThread.reset();
}

void TQvThreadWrapper::Start() {
    {
        TLockGuard guard(FLock);
        if (State() != tsSuspended)
            return;
        FState.store(tsExecuting, std::memory_order_release);
        FThread->ResumeSignal().SetEvent();
    }
    if (FDispatched)
        StartTimer();
    if (FThread->StartedSignal().WaitFor(StartTimeoutMs) != wrSignaled)
        throw Exception(STimeoutExpired);
}

void TQvThreadWrapper::SetRunning() {
    TLockGuard guard(FLock);
    FState.store(tsExecuting, std::memory_order_release);
    FThread->ResumeSignal().SetEvent();
}

bool TQvThreadWrapper::Terminated() const {
    const TQvThreadState state = State();
    return state == tsTerminating || state == tsFinished;
}

void TQvThreadWrapper::Terminate() {
    TLockGuard guard(FLock);
    if (State() == tsExecuting) {
        FState.store(tsTerminating, std::memory_order_release);
        FThread->Terminate();
    }
}

bool TQvThreadWrapper::InWorkerThread() const {
    return FThread && FThread->ThreadID() == TThread::CurrentThreadID();
}

bool TQvThreadWrapper::InDispatchThread() const {
    return FInDispatch.load(std::memory_order_acquire) &&
           FDispatchThreadID.load(std::memory_order_acquire) == TThread::CurrentThreadID();
}

void TQvThreadWrapper::Guarded(const std::function<void()>& handler) noexcept {
    // A handler's exception has nobody to go to: it is shown, and delivery goes on.
    try {
        try {
            handler();
        } catch (const Exception& e) {
            ShowException(e);
        } catch (const std::exception& e) {
            ShowException(Exception(e.what()));
        } catch (...) {
            ShowException(Exception("Unknown exception"));
        }
    } catch (...) {
    }
}

void TQvThreadWrapper::DeliverPost(intptr_t event) {
    if (OnPostEvent)
        Guarded([&] { OnPostEvent(this, event); });
}

std::unique_ptr<Exception> TQvThreadWrapper::CloneException(const Exception& e) {
    return std::make_unique<Exception>(e.Message());
}

void TQvThreadWrapper::RunWork(bool run) {
    // The worker keeps every exception of the work: the owner gets a copy, an abort
    // ends the work silently, and nothing reaches the thread's own exit.
    try {
        if (run)
            DoRun();
    } catch (const EAbort&) {
    } catch (const Exception& e) {
        HandleException(e);
    } catch (const std::exception& e) {
        HandleException(Exception(e.what()));
    } catch (...) {
        HandleException(Exception("Unknown exception"));
    }
    DoFinished();
}

void TQvThreadWrapper::HandleException(const Exception& e) {
    try {
        {
            TLockGuard guard(FLock);
            if (FPendingException)
                throw EAssertionFailed(SPendingExceptionNotNil);
            FPendingException = CloneException(e);
        }
        if (!FDispatched)
            ProcessException();
    } catch (const Exception& failure) {
        Guarded([&] { ShowException(failure); });
    } catch (...) {
        Guarded([] { ShowException(Exception("Unknown exception")); });
    }
}

void TQvThreadWrapper::ProcessException() {
    // Handlers run without the lock: an owner stopping the wrapper meanwhile must not
    // wait for them.
    FExceptionDelivered.store(true, std::memory_order_release);
    bool fail = true;
    if (OnException)
        Guarded([&] { OnException(this, *FPendingException, fail); });
    if (fail && OnMainThread())
        ShowException(*FPendingException);
    if (State() == tsFinished)
        DeliverTerminate();
}

void TQvThreadWrapper::DeliverTerminate() {
    if (FTerminateDelivered.exchange(true, std::memory_order_acq_rel))
        return;
    if (OnTerminate)
        Guarded([&] { OnTerminate(this); });
    // The end handler has seen the copy; nothing needs it any longer.
    FPendingException.reset();
}

void TQvThreadWrapper::DoFinished() {
    bool ran;
    {
        TLockGuard guard(FLock);
        ran = State() != tsSuspended;
        FState.store(tsFinished, std::memory_order_release);
    }
    if (!ran) {
        FTerminateDelivered.store(true, std::memory_order_release);
        return;
    }
    if (!FDispatched)
        DeliverTerminate();
}

void TQvThreadWrapper::PostEvent(intptr_t event) {
    if (!FDispatched) {
        DeliverPost(event);
        return;
    }
    std::lock_guard<std::mutex> guard(FEventsLock);
    FEvents.push_back(event);
}

void TQvThreadWrapper::SendEvent(intptr_t event) {
    if (Terminated())
        return;
    if (!FDispatched) {
        if (OnSendEvent)
            OnSendEvent(this, event);
        return;
    }
    {
        TLockGuard guard(FLock);
        FSentEvent = event;
        ++FSendSerial;
        FSendException.reset();
        FHasSentEvent.store(true, std::memory_order_release);
    }
    // The dispatcher delivers the event and sets the signal; a stop releases the
    // worker too, and so does the send time-out.
    const uint64_t start = GetMonotonicTickCount64();
    bool timedOut = false;
    while (FSentSignal.WaitFor(SendPollMs) != wrSignaled) {
        if (Terminated() || FDestroying.load(std::memory_order_acquire))
            break;
        if (GetMonotonicTickCount64() - start >= SendTimeoutMs) {
            timedOut = true;
            break;
        }
    }
    std::unique_ptr<Exception> failure;
    {
        TLockGuard guard(FLock);
        FSentSignal.ResetEvent();
        FHasSentEvent.store(false, std::memory_order_release);
        failure = std::move(FSendException);
    }
    if (timedOut)
        throw Exception(STimeoutExpired);
    if (failure)
        failure->Raise();
}

bool TQvThreadWrapper::Stop(uint32_t timeoutMs) {
    if (InWorkerThread()) {
        Terminate();
        return false;
    }
    if (State() == tsSuspended)
        return true;
    Terminate();
    FSentSignal.SetEvent();
    return WaitForFinish(timeoutMs);
}

bool TQvThreadWrapper::WaitForFinish(uint32_t timeoutMs) {
    const TQvThreadState state = State();
    if (state == tsExecuting || state == tsTerminating || state == tsFinished) {
        if (!FThread->WaitFor(timeoutMs))
            return false;
    }
    if (!FDispatched)
        return true;
    // Stop the timer (waiting for a pass under way), then one last pass here so that
    // nothing queued is lost and the end handler runs once.
    std::unique_ptr<THxIntervalProcessor> timer;
    {
        TLockGuard guard(FLock);
        timer = std::move(FTimer);
    }
    timer.reset();
    ProcessEvents();
    return true;
}

void TQvThreadWrapper::StartTimer() {
    TLockGuard guard(FLock);
    if (FDestroying.load(std::memory_order_acquire))
        return;
    if (!FTimer) {
        FTimer = std::make_unique<THxIntervalProcessor>();
        FTimer->SetEnabled(false);
        FTimer->SetInterval(DispatchIntervalMs);
        FTimer->SetOnTimer(THxNotifyEvent::Bind<&TQvThreadWrapper::TimerTick>(this));
    }
    FTimer->SetEnabled(true);
}

void TQvThreadWrapper::TimerTick(TObject*) {
    ProcessEvents();
}

void TQvThreadWrapper::ProcessEvents() {
    bool expected = false;
    if (!FInDispatch.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return;
    FDispatchThreadID.store(TThread::CurrentThreadID(), std::memory_order_release);
    {
        TLockGuard guard(FLock);
        if (FTimer)
            FTimer->SetEnabled(false);
    }
    if (TQvThreadUnit* unit = GUnit.Find()) {
        // Under the list's lock: a wrapper being destroyed leaves the list first, so
        // none is reached after that.
        std::lock_guard<std::mutex> guard(unit->PendingLock);
        for (TQvThreadWrapper* wrapper : unit->Pending)
            wrapper->StartTimer();
        unit->Pending.clear();
    }
    intptr_t sent = 0;
    uint64_t serial = 0;
    {
        TLockGuard guard(FLock);
        if (FHasSentEvent.load(std::memory_order_acquire)) {
            sent = FSentEvent;
            serial = FSendSerial;
        }
    }
    if (serial != 0) {
        // An exception of the handler goes to the sending work, as with direct
        // delivery; the worker is released either way.
        std::unique_ptr<Exception> failure;
        try {
            if (OnSendEvent)
                OnSendEvent(this, sent);
        } catch (const Exception& e) {
            failure = e.Clone();
        } catch (...) {
            failure = std::make_unique<Exception>("Unknown exception");
        }
        TLockGuard guard(FLock);
        // A worker that gave up meanwhile is not signalled for a later send. The send
        // is done with here: a pass that comes before the released worker has run again
        // (a loaded machine, the next tick) must not deliver it a second time.
        if (FHasSentEvent.load(std::memory_order_acquire) && FSendSerial == serial) {
            FSendException = std::move(failure);
            FHasSentEvent.store(false, std::memory_order_release);
            FSentSignal.SetEvent();
        }
    }
    std::deque<intptr_t> events;
    {
        std::lock_guard<std::mutex> guard(FEventsLock);
        events.swap(FEvents);
    }
    for (const intptr_t event : events)
        DeliverPost(event);
    bool pending;
    {
        TLockGuard guard(FLock);
        pending = FPendingException && !FExceptionDelivered.load(std::memory_order_acquire);
    }
    if (pending)
        ProcessException();
    else if (State() == tsFinished)
        DeliverTerminate();
    {
        TLockGuard guard(FLock);
        FDispatchThreadID.store(0, std::memory_order_release);
        FInDispatch.store(false, std::memory_order_release);
        if (FTimer && State() != tsSuspended && !FTerminateDelivered.load(std::memory_order_acquire))
            FTimer->SetEnabled(true);
    }
}

bool TQvThreadWrapper::ReleaseOrDefer(TQvThreadWrapper* wrapper, uint32_t timeoutMs) {
    wrapper->FDeferred = false;
    if (wrapper->InWorkerThread() || wrapper->InDispatchThread()) {
        // Its own thread cannot wait for itself: stop it and leave the freeing to
        // another thread.
        wrapper->Terminate();
        wrapper->FSentSignal.SetEvent();
        TQvThreadUnit* unit = GUnit.Find();
        if (unit == nullptr)
            return false;
        std::lock_guard<std::mutex> guard(unit->DeferredLock);
        unit->Deferred.push_back(wrapper);
        wrapper->FDeferred = true;
        return true;
    }
    return wrapper->Stop(timeoutMs);
}

void TQvThreadWrapper::SweepDeferred(uint32_t waitMs) {
    TQvThreadUnit* unit = GUnit.Find();
    if (unit == nullptr)
        return;
    std::vector<TQvThreadWrapper*> ready;
    {
        std::lock_guard<std::mutex> guard(unit->DeferredLock);
        auto keep = unit->Deferred.begin();
        for (TQvThreadWrapper* wrapper : unit->Deferred) {
            const bool own = wrapper->InWorkerThread() || wrapper->InDispatchThread();
            if (!own && wrapper->FThread->WaitFor(waitMs))
                ready.push_back(wrapper);
            else
                *keep++ = wrapper;
        }
        unit->Deferred.erase(keep, unit->Deferred.end());
    }
    for (TQvThreadWrapper* wrapper : ready)
        delete wrapper;
}

// ---------------------------------------------------------------------------
// Process-wide processor

void StartAsyncProcessor(bool allowOtherThread) {
    if (!AsyncEventDispatch() || (!allowOtherThread && !OnMainThread()))
        throw Exception(SAsyncProcessorMainThread);
    TQvThreadUnit& unit = GUnit.Get();
    std::lock_guard<std::mutex> guard(unit.ProcessorLock);
    if (unit.Processor)
        return;
    unit.Processor = std::make_unique<TQvThreadWrapper>(true);
    unit.Processor->SetRunning();
}

void QvThreadInitialize() {
    GUnit.Start(std::make_unique<TQvThreadUnit>());
    SetAsyncEventDispatch(false);
}

void QvThreadFinalize() {
    TQvThreadUnit* unit = GUnit.Find();
    if (unit == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(unit->ProcessorLock);
        TQvThreadWrapper::Release(unit->Processor, FinalizeWaitMs);
    }
    TQvThreadWrapper::SweepDeferred(FinalizeWaitMs);
    // Wrappers whose work never ended stay allocated: freeing them would pull the
    // wrapper from under a running worker.
    std::unique_ptr<TQvThreadUnit> taken = GUnit.Take();
    if (!taken->Deferred.empty())
        taken.release();
}

} // namespace tessaly
