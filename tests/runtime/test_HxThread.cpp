// Interval timers and the asynchronous event processor on real threads. Every wait
// is bounded, so a fault shows as a failure, not as a hung test program.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/HxIntervalWait.h"
#include "runtime/HxThread.h"

namespace tessaly {
namespace {

constexpr uint32_t Bound = 10000;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Captures what background threads report instead of writing it to stderr.
class TShownExceptions {
public:
    TShownExceptions() {
        SetShowExceptionHandler([this](const Exception& e) {
            std::lock_guard<std::mutex> guard(FLock);
            FShown.push_back(std::string(e.ClassName()) + ": " + e.Message());
        });
    }
    ~TShownExceptions() { SetShowExceptionHandler(nullptr); }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> guard(FLock);
        return FShown;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FShown;
};

// ---- interval timer

class TTicker : public TObject {
    TESSALY_CLASS(TTicker, TObject)
public:
    void Tick(TObject* sender) {
        Sender = sender;
        if (++Calls >= 1)
            Called.SetEvent();
        if (Raise)
            throw Exception("tick failed");
        if (BlockFor > 0) {
            Inside.SetEvent();
            SleepMs(BlockFor);
            Returned = true;
        }
    }
    THxNotifyEvent Handler() { return THxNotifyEvent::Bind<&TTicker::Tick>(this); }

    std::atomic<int> Calls{0};
    std::atomic<TObject*> Sender{nullptr};
    TEvent Called{true, false};
    TEvent Inside{true, false};
    std::atomic<bool> Raise{false};
    int BlockFor = 0;
    std::atomic<bool> Returned{false};
};

// Stands in for the timer's waits: a pause between calls ends only when the test lets
// it run out (or the timer is woken), and the test can wait until the thread has
// reached its next pause or its idle wait. So the order of events is fixed whatever
// the load, with no sleeps.
class TScriptedWait {
public:
    THxIntervalWaitFunction Function() {
        return [this](TEvent& event, uint32_t timeoutMs) { return Wait(event, timeoutMs); };
    }
    // Ends the pause the thread is in (or its next one) as run out.
    void RunOut() { FRunOut.SetEvent(); }
    // Until the thread has begun `count` pauses, or `count` idle waits; bounded.
    bool PausesReach(int count) { return Reach(FPauses, count); }
    bool IdleWaitsReach(int count) { return Reach(FIdleWaits, count); }
    int Pauses() { return Count(FPauses); }
    int IdleWaits() { return Count(FIdleWaits); }
    uint32_t LastPauseMs() {
        std::lock_guard<std::mutex> guard(FLock);
        return FLastPauseMs;
    }

private:
    TWaitResult Wait(TEvent& event, uint32_t timeoutMs) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            ++(timeoutMs == INFINITE ? FIdleWaits : FPauses);
            if (timeoutMs != INFINITE)
                FLastPauseMs = timeoutMs;
        }
        FChanged.notify_all();
        if (timeoutMs == INFINITE)
            return event.WaitFor(INFINITE);
        // Bounded, so that a test that fails never leaves the thread here for good.
        const uint64_t until = GetMonotonicTickCount64() + Bound;
        while (GetMonotonicTickCount64() < until) {
            if (FRunOut.WaitFor(5) == wrSignaled)
                return wrTimeout;
            if (event.WaitFor(0) == wrSignaled)
                return wrSignaled;
        }
        return wrSignaled;
    }
    bool Reach(int& counter, int count) {
        std::unique_lock<std::mutex> guard(FLock);
        return FChanged.wait_for(guard, std::chrono::milliseconds(Bound), [&] { return counter >= count; });
    }
    int Count(int& counter) {
        std::lock_guard<std::mutex> guard(FLock);
        return counter;
    }

    TEvent FRunOut{false, false};
    std::mutex FLock;
    std::condition_variable FChanged;
    int FPauses = 0;
    int FIdleWaits = 0;
    uint32_t FLastPauseMs = 0;
};

TEST(THxIntervalProcessor, NewTimerIsEnabledWithOneSecondButIdleUntilItHasAHandler) {
    TTicker ticker;
    THxIntervalProcessor timer;
    EXPECT_TRUE(timer.GetEnabled());
    EXPECT_EQ(1000u, timer.GetInterval());
    EXPECT_FALSE(timer.GetOnTimer());
    timer.SetOnTimer(ticker.Handler());
    ASSERT_EQ(wrSignaled, ticker.Called.WaitFor(Bound));
    EXPECT_EQ(timer.Thread(), ticker.Sender.load());
}

TEST(THxIntervalProcessor, ShorterIntervalRestartsTheWaitAtOnce) {
    TTicker ticker;
    THxIntervalProcessor timer;
    timer.SetInterval(600000);
    timer.SetOnTimer(ticker.Handler());
    SleepMs(50);
    timer.SetInterval(100);
    ASSERT_EQ(wrSignaled, ticker.Called.WaitFor(Bound));
}

TEST(THxIntervalProcessor, SettingUnchangedValuesDoesNotRestartTheInterval) {
    TTicker ticker;
    THxIntervalProcessor timer;
    timer.SetInterval(200);
    timer.SetOnTimer(ticker.Handler());
    // A restart on every unchanged write would keep the timer from ever firing.
    const uint64_t until = GetMonotonicTickCount64() + Bound;
    while (ticker.Calls == 0 && GetMonotonicTickCount64() < until) {
        timer.SetInterval(200);
        timer.SetEnabled(true);
        timer.SetOnTimer(ticker.Handler());
        SleepMs(20);
    }
    EXPECT_GT(ticker.Calls.load(), 0);
}

TEST(THxIntervalProcessor, SameRoutineOnAnotherObjectIsIgnored) {
    TTicker first, second;
    THxIntervalProcessor timer;
    timer.SetEnabled(false);
    timer.SetOnTimer(first.Handler());
    timer.SetOnTimer(second.Handler());
    EXPECT_EQ(&first, timer.GetOnTimer().Data);
}

TEST(THxIntervalProcessor, DisablingDuringAWaitSkipsTheCallAndEnablingStartsAFullInterval) {
    TTicker ticker;
    TScriptedWait wait;
    THxIntervalProcessor timer;
    SetIntervalWaitFunction(timer.Thread(), wait.Function());
    timer.SetInterval(300);
    timer.SetOnTimer(ticker.Handler());
    ASSERT_TRUE(wait.PausesReach(1));
    const int idle = wait.IdleWaits();
    timer.SetEnabled(false);
    wait.RunOut(); // the pause ends while the timer is disabled: no call
    ASSERT_TRUE(wait.IdleWaitsReach(idle + 1));
    EXPECT_EQ(0, ticker.Calls.load());
    timer.SetEnabled(true);
    ASSERT_TRUE(wait.PausesReach(2));
    EXPECT_EQ(300u, wait.LastPauseMs()); // a full interval
    EXPECT_EQ(0, ticker.Calls.load());
    wait.RunOut();
    ASSERT_EQ(wrSignaled, ticker.Called.WaitFor(Bound));
    EXPECT_EQ(1, ticker.Calls.load());
}

TEST(THxIntervalProcessor, ZeroIntervalLetsThePendingWaitEndWithOneLastCall) {
    TTicker ticker;
    TScriptedWait wait;
    THxIntervalProcessor timer;
    SetIntervalWaitFunction(timer.Thread(), wait.Function());
    timer.SetInterval(400);
    timer.SetOnTimer(ticker.Handler());
    ASSERT_TRUE(wait.PausesReach(1));
    const int idle = wait.IdleWaits();
    timer.SetInterval(0);
    wait.RunOut();
    ASSERT_EQ(wrSignaled, ticker.Called.WaitFor(Bound));
    // After the call the thread goes idle instead of starting another pause.
    ASSERT_TRUE(wait.IdleWaitsReach(idle + 1));
    EXPECT_EQ(1, wait.Pauses());
    EXPECT_EQ(1, ticker.Calls.load());
}

TEST(THxIntervalProcessor, InactiveFromTheStartNeverCalls) {
    TTicker a, b;
    THxIntervalProcessor zero, disabled, noHandler;
    zero.SetInterval(0);
    zero.SetOnTimer(a.Handler());
    disabled.SetEnabled(false);
    disabled.SetInterval(10);
    disabled.SetOnTimer(b.Handler());
    noHandler.SetInterval(10);
    SleepMs(300);
    EXPECT_EQ(0, a.Calls.load());
    EXPECT_EQ(0, b.Calls.load());
}

TEST(THxIntervalProcessor, RaisingHandlerStopsTheTimerForGood) {
    TShownExceptions shown;
    TTicker ticker;
    ticker.Raise = true;
    auto timer = std::make_unique<THxIntervalProcessor>();
    timer->SetInterval(20);
    timer->SetOnTimer(ticker.Handler());
    ASSERT_EQ(wrSignaled, ticker.Called.WaitFor(Bound));
    ASSERT_TRUE(timer->Thread()->WaitFor(Bound));
    timer->SetInterval(10);
    timer->SetEnabled(false);
    timer->SetEnabled(true);
    SleepMs(200);
    EXPECT_EQ(1, ticker.Calls.load());
    timer.reset();
    ASSERT_EQ(1u, shown.Get().size());
    EXPECT_EQ("Exception: tick failed", shown.Get()[0]);
}

TEST(THxIntervalProcessor, DestroyingWaitsForARunningHandlerAndCallsItNoMore) {
    TTicker ticker;
    ticker.BlockFor = 300;
    auto timer = std::make_unique<THxIntervalProcessor>();
    timer->SetInterval(10);
    timer->SetOnTimer(ticker.Handler());
    ASSERT_EQ(wrSignaled, ticker.Inside.WaitFor(Bound));
    timer.reset();
    EXPECT_TRUE(ticker.Returned.load());
    const int calls = ticker.Calls;
    SleepMs(100);
    EXPECT_EQ(calls, ticker.Calls.load());
}

// ---- asynchronous event processor

// A method target that logs its id when run.
class TProbe : public TObject {
    TESSALY_CLASS(TProbe, TObject)
public:
    TProbe(int id, std::vector<int>* log, std::mutex* lock) : Id(id), Log(log), Lock(lock) {}
    void Run() {
        std::lock_guard<std::mutex> guard(*Lock);
        Log->push_back(Id);
    }
    TMethod Method() { return TMethod::Bind<&TProbe::Run>(this); }
    int Id;
    std::vector<int>* Log;
    std::mutex* Lock;
};

// Holds the handler thread inside a method until released, so that the queue can be
// filled and inspected while nothing is taken from it.
class TGate : public TObject {
    TESSALY_CLASS(TGate, TObject)
public:
    // Like any component, withdraws its method before it goes: that also waits until
    // a run of it has left the object.
    ~TGate() override {
        Open();
        RemoveAsyncEvent(Method());
    }
    void Hold() {
        Entered.SetEvent();
        Released.WaitFor(Bound);
    }
    TMethod Method() { return TMethod::Bind<&TGate::Hold>(this); }
    void Close() {
        InitAsyncEventProcessor();
        AddAsyncEvent(Method());
        ASSERT_EQ(wrSignaled, Entered.WaitFor(Bound));
    }
    void Open() { Released.SetEvent(); }
    TEvent Entered{true, false};
    TEvent Released{true, false};
};

// Queued last: signals once everything before it has run.
class TFlag : public TObject {
    TESSALY_CLASS(TFlag, TObject)
public:
    ~TFlag() override { RemoveAsyncEvent(Method()); }
    void Set() { Done.SetEvent(); }
    TMethod Method() { return TMethod::Bind<&TFlag::Set>(this); }
    bool WaitAfterQueue() {
        AddAsyncEvent(Method());
        return Done.WaitFor(Bound) == wrSignaled;
    }
    TEvent Done{true, false};
};

TEST(HxAsyncEvents, AddBeforeTheProcessorIsStartedRaises) {
    FreeAsyncEventProcessor();
    std::vector<int> log;
    std::mutex lock;
    TProbe p(1, &log, &lock);
    RemoveAsyncEvent(p.Method());
    try {
        AddAsyncEvent(p.Method());
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ("Async event processor must be started", e.Message());
    }
    InitAsyncEventProcessor();
    InitAsyncEventProcessor();
    ASSERT_NE(nullptr, AsyncEventProcessor());
}

TEST(HxAsyncEvents, InitFromManyThreadsCreatesOneProcessor) {
    FreeAsyncEventProcessor();
    std::vector<std::unique_ptr<TAnonymousThread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(
            std::make_unique<TAnonymousThread>([](TAnonymousThread&) { InitAsyncEventProcessor(); }));
        threads.back()->Start();
    }
    for (auto& t : threads)
        ASSERT_TRUE(t->WaitFor(Bound));
    ASSERT_NE(nullptr, AsyncEventProcessor());
}

TEST(HxAsyncEvents, MethodsRunOnceEachInTheOrderQueued) {
    std::vector<int> log;
    std::mutex lock;
    TProbe a(1, &log, &lock), b(2, &log, &lock), c(3, &log, &lock), a2(1, &log, &lock);
    TGate gate;
    gate.Close();
    AddAsyncEvent(a.Method());
    AddAsyncEvent(b.Method());
    AddAsyncEvent(a.Method());
    AddAsyncEvent(TMethod());
    AddAsyncEvent(c.Method());
    // The same routine on another object is another entry.
    AddAsyncEvent(a2.Method());
    EXPECT_EQ(4, AsyncEventProcessor()->Count());
    gate.Open();
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 1}), log);
}

TEST(HxAsyncEvents, ThirtyThirdEntryDoublesTheQueueAndAllRunInOrder) {
    std::vector<int> log;
    std::mutex lock;
    std::vector<std::unique_ptr<TProbe>> probes;
    for (int i = 0; i < 40; ++i)
        probes.push_back(std::make_unique<TProbe>(i, &log, &lock));
    TGate gate;
    gate.Close();
    THxAsyncEventProcessor* processor = AsyncEventProcessor();
    EXPECT_EQ(32u, processor->QueueLength());
    for (int i = 0; i < 32; ++i)
        AddAsyncEvent(probes[static_cast<size_t>(i)]->Method());
    EXPECT_EQ(32u, processor->QueueLength());
    AddAsyncEvent(probes[32]->Method());
    EXPECT_EQ(64u, processor->QueueLength());
    gate.Open();
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    ASSERT_EQ(33u, log.size());
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(i, log[static_cast<size_t>(i)]);
}

TEST(HxAsyncEvents, RemovedQueuedMethodNeverRuns) {
    std::vector<int> log;
    std::mutex lock;
    TProbe a(1, &log, &lock), b(2, &log, &lock), c(3, &log, &lock);
    TGate gate;
    gate.Close();
    AddAsyncEvent(a.Method());
    AddAsyncEvent(b.Method());
    AddAsyncEvent(c.Method());
    RemoveAsyncEvent(b.Method());
    EXPECT_EQ(2, AsyncEventProcessor()->Count());
    gate.Open();
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    RemoveAsyncEvent(a.Method()); // finished: nothing to do
    EXPECT_EQ((std::vector<int>{1, 3}), log);
}

// A method that blocks until told to go on, optionally queueing and removing other
// methods of the processor while it runs.
class TWorker : public TObject {
    TESSALY_CLASS(TWorker, TObject)
public:
    void Run() {
        Inside.SetEvent();
        Go.WaitFor(Bound);
        if (Other != nullptr) {
            AddAsyncEvent(*Other);
            RemoveAsyncEvent(*Other);
            AddAsyncEvent(*Other);
        }
        if (RemoveSelf)
            RemoveAsyncEvent(Method());
        Finished = true;
    }
    TMethod Method() { return TMethod::Bind<&TWorker::Run>(this); }
    TEvent Inside{true, false};
    TEvent Go{true, false};
    const TMethod* Other = nullptr;
    bool RemoveSelf = false;
    std::atomic<bool> Finished{false};
};

TEST(HxAsyncEvents, RemovingTheRunningMethodWaitsUntilItReturns) {
    InitAsyncEventProcessor();
    TWorker worker;
    AddAsyncEvent(worker.Method());
    ASSERT_EQ(wrSignaled, worker.Inside.WaitFor(Bound));
    TAnonymousThread releaser([&](TAnonymousThread&) {
        SleepMs(100);
        worker.Go.SetEvent();
    });
    releaser.Start();
    RemoveAsyncEvent(worker.Method());
    EXPECT_TRUE(worker.Finished.load());
    ASSERT_TRUE(releaser.WaitFor(Bound));
}

TEST(HxAsyncEvents, RunningMethodMayQueueAndRemoveWhileAnotherThreadWaitsForIt) {
    InitAsyncEventProcessor();
    std::vector<int> log;
    std::mutex lock;
    TProbe other(7, &log, &lock);
    const TMethod otherMethod = other.Method();
    TWorker worker;
    worker.Other = &otherMethod;
    worker.RemoveSelf = true;
    AddAsyncEvent(worker.Method());
    ASSERT_EQ(wrSignaled, worker.Inside.WaitFor(Bound));
    std::atomic<bool> removed{false};
    TAnonymousThread remover([&](TAnonymousThread&) {
        RemoveAsyncEvent(worker.Method());
        removed = true;
    });
    remover.Start();
    SleepMs(100); // let the remover start waiting
    worker.Go.SetEvent();
    ASSERT_TRUE(remover.WaitFor(Bound));
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(nullptr, remover.FatalException());
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    EXPECT_EQ((std::vector<int>{7}), log);
}

TEST(HxAsyncEvents, RemoveGivesUpWithTimeoutExpiredWhenTheRunDoesNotEnd) {
    InitAsyncEventProcessor();
    THxAsyncEventProcessor* processor = AsyncEventProcessor();
    processor->SetRemoveTimeout(100);
    TWorker worker;
    AddAsyncEvent(worker.Method());
    ASSERT_EQ(wrSignaled, worker.Inside.WaitFor(Bound));
    try {
        RemoveAsyncEvent(worker.Method());
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ("Timeout expired", e.Message());
    }
    processor->SetRemoveTimeout(THxAsyncEventProcessor::DefaultRemoveTimeout);
    worker.Go.SetEvent();
    RemoveAsyncEvent(worker.Method());
    EXPECT_TRUE(worker.Finished.load());
}

class TThrower : public TObject {
    TESSALY_CLASS(TThrower, TObject)
public:
    void Abort() { throw EAbort("quiet"); }
    void Fail() { throw EListError("loud"); }
    void Alien() { throw 42; }
};

TEST(HxAsyncEvents, RaisingMethodIsReportedAndTheQueueGoesOn) {
    TShownExceptions shown;
    std::vector<int> log;
    std::mutex lock;
    TProbe after(5, &log, &lock);
    TThrower thrower;
    TGate gate;
    gate.Close();
    AddAsyncEvent(TMethod::Bind<&TThrower::Abort>(&thrower));
    AddAsyncEvent(TMethod::Bind<&TThrower::Fail>(&thrower));
    AddAsyncEvent(TMethod::Bind<&TThrower::Alien>(&thrower));
    AddAsyncEvent(after.Method());
    gate.Open();
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    EXPECT_EQ((std::vector<int>{5}), log);
    EXPECT_EQ((std::vector<std::string>{"EListError: loud"}), shown.Get());
}

TEST(HxAsyncEvents, ProcessAllRunsTheQueueOnTheCallingThread) {
    FreeAsyncEventProcessor();
    THxAsyncEventProcessor processor;
    std::vector<int> log;
    std::mutex lock;
    TProbe a(1, &log, &lock), b(2, &log, &lock);
    TGate gate;
    processor.Add(gate.Method());
    ASSERT_EQ(wrSignaled, gate.Entered.WaitFor(Bound));
    processor.Add(a.Method());
    processor.Add(b.Method());
    processor.ProcessAll();
    EXPECT_EQ((std::vector<int>{1, 2}), log);
    EXPECT_EQ(0, processor.Count());
    // Removing the held method waits for its run on the handler thread: the runs this
    // thread made in between must not hide it (they once took its place, and the
    // gate went out of scope while its method still ran).
    TEvent removed{true, false};
    std::thread remover([&] {
        processor.Remove(gate.Method());
        removed.SetEvent();
    });
    EXPECT_EQ(wrTimeout, removed.WaitFor(100));
    gate.Open();
    remover.join();
    EXPECT_TRUE(removed.IsSet());
}

// ---- event objects

std::atomic<int> GEventsAlive{0};

class TTestEvent : public THxAsyncEvent {
    TESSALY_CLASS(TTestEvent, THxAsyncEvent)
public:
    TTestEvent(std::vector<int>* log, std::mutex* lock, int id, bool raise = false)
        : FLog(log), FLock(lock), FId(id), FRaise(raise) {
        ++GEventsAlive;
    }
    ~TTestEvent() override { --GEventsAlive; }

protected:
    void Execute() override {
        {
            std::lock_guard<std::mutex> guard(*FLock);
            FLog->push_back(FId);
        }
        if (FRaise)
            throw EListError("event failed");
    }

private:
    std::vector<int>* FLog;
    std::mutex* FLock;
    int FId;
    bool FRaise;
};

TEST(THxAsyncEvent, DirectAndSynchronousEventsRunBeforeNotifyReturnsAndAreFreed) {
    std::vector<int> log;
    std::mutex lock;
    const int alive = GEventsAlive;
    THxAsyncEvent::Notify(std::make_unique<TTestEvent>(&log, &lock, 1), ecDirectly);
    THxAsyncEvent::Notify(std::make_unique<TTestEvent>(&log, &lock, 2), ecSynchronous);
    EXPECT_EQ((std::vector<int>{1, 2}), log);
    EXPECT_EQ(alive, GEventsAlive.load());
    for (THxEventCallMode mode : {ecDirectly, ecSynchronous}) {
        EXPECT_THROW(THxAsyncEvent::Notify(std::make_unique<TTestEvent>(&log, &lock, 3, true), mode),
                     EListError);
        EXPECT_EQ(alive, GEventsAlive.load());
    }
}

TEST(THxAsyncEvent, AsynchronousEventRunsLaterAndIsFreedAlsoWhenItRaises) {
    TShownExceptions shown;
    InitAsyncEventProcessor();
    std::vector<int> log;
    std::mutex lock;
    const int alive = GEventsAlive;
    TGate gate;
    gate.Close();
    THxAsyncEvent::Notify(std::make_unique<TTestEvent>(&log, &lock, 1), ecAsynchronous);
    THxAsyncEvent::Notify(std::make_unique<TTestEvent>(&log, &lock, 2, true), ecAsynchronous);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(alive + 2, GEventsAlive.load());
    gate.Open();
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    EXPECT_EQ((std::vector<int>{1, 2}), log);
    EXPECT_EQ(alive, GEventsAlive.load());
    EXPECT_EQ(1u, shown.Get().size());
}

TEST(THxAsyncEvent, EventDestroyedBeforeItsTurnNeverRuns) {
    InitAsyncEventProcessor();
    std::vector<int> log;
    std::mutex lock;
    TGate gate;
    gate.Close();
    auto event = std::make_unique<TTestEvent>(&log, &lock, 9);
    TTestEvent* raw = event.get();
    THxAsyncEvent::Notify(std::move(event), ecAsynchronous);
    delete raw;
    EXPECT_EQ(0, AsyncEventProcessor()->Count());
    gate.Open();
    TFlag flag;
    ASSERT_TRUE(flag.WaitAfterQueue());
    EXPECT_TRUE(log.empty());
}

TEST(THxAsyncEvent, AsynchronousNotifyBeforeStartRaisesAndFreesTheEvent) {
    FreeAsyncEventProcessor();
    std::vector<int> log;
    std::mutex lock;
    const int alive = GEventsAlive;
    EXPECT_THROW(THxAsyncEvent::Notify(std::make_unique<TTestEvent>(&log, &lock, 1), ecAsynchronous),
                 Exception);
    EXPECT_EQ(alive, GEventsAlive.load());
    InitAsyncEventProcessor();
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

// Counts its runs and whether one is under way.
class TBusy : public TObject {
    TESSALY_CLASS(TBusy, TObject)
public:
    void Run() {
        Inside = true;
        for (int i = 0; i < 200; ++i)
            Spin.fetch_add(1, std::memory_order_relaxed);
        ++Runs;
        Inside = false;
    }
    TMethod Method() { return TMethod::Bind<&TBusy::Run>(this); }
    std::atomic<bool> Inside{false};
    std::atomic<int> Runs{0};
    std::atomic<int> Spin{0};
};

} // namespace

TEST(HxAsyncEvents, RemoveFromManyThreadsNeverReturnsWhileItsMethodRuns) {
    InitAsyncEventProcessor();
    std::atomic<int> caughtRunning{0};
    std::vector<std::unique_ptr<TAnonymousThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<TAnonymousThread>([&caughtRunning](TAnonymousThread&) {
            TBusy busy;
            for (int i = 0; i < 300; ++i) {
                AddAsyncEvent(busy.Method());
                if (i % 2 == 0)
                    std::this_thread::yield();
                RemoveAsyncEvent(busy.Method());
                if (busy.Inside)
                    ++caughtRunning;
            }
        }));
        threads.back()->Start();
    }
    for (auto& t : threads)
        ASSERT_TRUE(t->WaitFor(60000));
    EXPECT_EQ(0, caughtRunning.load());
}

} // namespace tessaly
