// The asynchronous command processor: the worker's life, the exception copy handed
// to the owner, events posted and sent, both ways of delivery, and the bounded waits.
// Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mssql/QvThread.h"
#include "runtime/RtlThreads.h"

namespace tessaly {
namespace {

// Polls until the condition holds, at most timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 5000) {
    // The condition is tested before the clock, so one that already holds returns at once whatever
    // the bound. It runs on the calling thread, so whatever it reads from a worker must be atomic
    // or locked.
    const uint64_t start = GetMonotonicTickCount64();
    while (!condition()) {
        if (GetMonotonicTickCount64() - start > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a closure as the worker's work. The closure receives the wrapper as an argument, so it can
// post and send events without capturing the variable the wrapper is still being assigned to.
class TWorkWrapper : public TQvThreadWrapper {
public:
    using TWork = std::function<void(TWorkWrapper&)>;
    explicit TWorkWrapper(TWork work, bool startTimerHere = false, std::atomic<int>* destroyed = nullptr)
        : TQvThreadWrapper(startTimerHere), FWork(std::move(work)), FDestroyed(destroyed) {}
    ~TWorkWrapper() override {
        // Stopping has to happen in this destructor: once its body ends, FWork is destroyed and
        // DoRun no longer resolves to this class, so a worker still running would call into a dead
        // closure. The wait has no bound, so a work that ignores the stop holds the destroying
        // thread.
        Stop(INFINITE);
        if (FDestroyed != nullptr)
            ++*FDestroyed;
    }

protected:
    void DoRun() override {
        if (FWork)
            FWork(*this);
    }

private:
    TWork FWork;
    // Not owned; null means nobody counts. The counter must outlive the wrapper, because it is
    // raised from the destructor, after Stop has returned.
    std::atomic<int>* FDestroyed;
};

// Switches dispatched delivery on for one test.
class TDispatchSwitch {
public:
    explicit TDispatchSwitch(bool on) { SetAsyncEventDispatch(on); }
    // Goes back to off, not to the earlier setting, so switches must not be nested. The tests
    // declare it ahead of their wrappers, so that it is destroyed last and a wrapper ends under
    // the same delivery it ran with.
    ~TDispatchSwitch() { SetAsyncEventDispatch(false); }
};

// What the handlers saw; they may run on the worker or the dispatcher.
struct TSeen {
    // Guards the four lists while handlers may still run. The tests read them without it once
    // WaitForFinish has returned true. The handlers capture this object's address, so it is
    // declared before the wrapper and outlives it.
    std::mutex Lock;
    std::vector<std::string> Exceptions;
    std::vector<std::string> TerminateCopies; // "" when the copy was null
    std::vector<intptr_t> Posted;
    std::vector<intptr_t> Sent;

    void Attach(TQvThreadWrapper& wrapper) {
        wrapper.OnException = [this](TObject*, Exception& e, bool& fail) {
            std::lock_guard<std::mutex> guard(Lock);
            Exceptions.push_back(std::string(e.ClassName()) + ":" + e.Message());
            // Clearing the flag does not discard the error: the tests below still find the copy in
            // OnTerminate.
            fail = false;
        };
        wrapper.OnTerminate = [this](TObject* sender) {
            // The copy has to be read inside the handler, since PendingException is null again
            // after the worker has finished. Its message is stored as a string for that reason.
            Exception* copy = static_cast<TQvThreadWrapper*>(sender)->PendingException();
            std::lock_guard<std::mutex> guard(Lock);
            TerminateCopies.push_back(copy != nullptr ? copy->Message() : "");
        };
        wrapper.OnPostEvent = [this](TObject*, intptr_t event) {
            std::lock_guard<std::mutex> guard(Lock);
            Posted.push_back(event);
        };
        wrapper.OnSendEvent = [this](TObject*, intptr_t event) {
            std::lock_guard<std::mutex> guard(Lock);
            Sent.push_back(event);
        };
    }
};

// The parameter goes to TDispatchSwitch, so each TEST_P runs twice, under names such as
// Delivery/QvThread.AbortLeavesNoCopyAndNoExceptionCall/Direct and the same ending in /Dispatched.
class QvThread : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Delivery, QvThread, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Dispatched" : "Direct";
                         });

TEST_P(QvThread, WrapperNeverStartedIsDestroyedWithoutRunningTheWork) {
    TDispatchSwitch dispatch(GetParam());
    std::atomic<bool> ran{false};
    TSeen seen;
    {
        // The inner scope makes the destructor, with its unbounded Stop, run before the checks. A
        // Stop that waited for a worker never started would hang here.
        TWorkWrapper wrapper([&](TWorkWrapper&) { ran = true; });
        seen.Attach(wrapper);
        EXPECT_EQ(wrapper.State(), tsSuspended);
        EXPECT_FALSE(wrapper.Terminated());
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(seen.TerminateCopies.empty());
}

TEST_P(QvThread, SecondStartChangesNothingAndTheWorkRunsOnce) {
    TDispatchSwitch dispatch(GetParam());
    std::atomic<int> runs{0};
    TSeen seen;
    TWorkWrapper wrapper([&](TWorkWrapper& self) {
        ++runs;
        EXPECT_TRUE(self.InWorkerThread());
    });
    seen.Attach(wrapper);
    wrapper.Start();
    // The first worker may be waiting, running or already done by now; the expected single run
    // holds in each case.
    wrapper.Start();
    EXPECT_FALSE(wrapper.InWorkerThread());
    ASSERT_TRUE(wrapper.WaitForFinish(5000));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(wrapper.State(), tsFinished);
    EXPECT_TRUE(wrapper.Terminated());
    EXPECT_EQ(seen.TerminateCopies, std::vector<std::string>{""});
}

TEST_P(QvThread, WorkThatRaisesReachesOnTerminateWithItsCopy) {
    TDispatchSwitch dispatch(GetParam());
    struct Case {
        std::function<void()> Raise;
        std::string Seen;
    };
    // The class is not kept: an EConvertError arrives as a plain Exception with its message. A
    // standard exception gives its what() text, and a thrown value of another type, here 42, gets
    // a fixed text.
    const Case cases[] = {
        {[] { throw EConvertError("bad value"); }, "Exception:bad value"},
        {[] { throw std::runtime_error("from the library"); }, "Exception:from the library"},
        {[] { throw 42; }, "Exception:Unknown exception"},
    };
    for (const Case& c : cases) {
        TSeen seen;
        TWorkWrapper wrapper([&](TWorkWrapper&) { c.Raise(); });
        seen.Attach(wrapper);
        wrapper.Start();
        ASSERT_TRUE(wrapper.WaitForFinish(5000));
        EXPECT_EQ(seen.Exceptions, std::vector<std::string>{c.Seen});
        // Cuts the class name off: in "Exception:bad value" the colon is at index 9, so the text
        // from index 10, "bad value", is what the copy must hold.
        const std::string message = c.Seen.substr(c.Seen.find(':') + 1);
        EXPECT_EQ(seen.TerminateCopies, std::vector<std::string>{message});
        EXPECT_EQ(wrapper.PendingException(), nullptr);
    }
}

TEST_P(QvThread, AbortLeavesNoCopyAndNoExceptionCall) {
    TDispatchSwitch dispatch(GetParam());
    TSeen seen;
    TWorkWrapper wrapper([](TWorkWrapper&) { throw EAbort("silent"); });
    seen.Attach(wrapper);
    wrapper.Start();
    ASSERT_TRUE(wrapper.WaitForFinish(5000));
    EXPECT_TRUE(seen.Exceptions.empty());
    // OnTerminate is still called once after an EAbort, with a null copy, just as after a work
    // that ended normally.
    EXPECT_EQ(seen.TerminateCopies, std::vector<std::string>{""});
}

TEST_P(QvThread, EventsArriveInOrderAndASendWaitsForItsDelivery) {
    TDispatchSwitch dispatch(GetParam());
    TSeen seen;
    std::vector<size_t> sentBeforeReturn;
    TWorkWrapper wrapper([&](TWorkWrapper& self) {
        for (intptr_t i = 1; i <= 5; ++i)
            self.PostEvent(i);
        // The count of sent events is sampled right after this returns. A send that came back
        // before its handler had run could leave 0 there; the test wants 1 in both ways of
        // delivery.
        self.SendEvent(7);
        {
            std::lock_guard<std::mutex> guard(seen.Lock);
            sentBeforeReturn.push_back(seen.Sent.size());
        }
        self.PostEvent(8);
    });
    seen.Attach(wrapper);
    wrapper.Start();
    ASSERT_TRUE(wrapper.WaitForFinish(5000));
    // Event 8 is posted as the last act of the work, so finding it here shows that WaitForFinish
    // also covers events still queued when the work ends.
    EXPECT_EQ(seen.Posted, (std::vector<intptr_t>{1, 2, 3, 4, 5, 8}));
    EXPECT_EQ(seen.Sent, std::vector<intptr_t>{7});
    EXPECT_EQ(sentBeforeReturn, std::vector<size_t>{1});
    EXPECT_EQ(seen.TerminateCopies.size(), 1u);
}

TEST_P(QvThread, AnExceptionOfTheSendHandlerReachesTheWork) {
    TDispatchSwitch dispatch(GetParam());
    std::string caught;
    std::atomic<int> posted{0};
    TWorkWrapper wrapper([&](TWorkWrapper& self) {
        try {
            // The handler's exception surfaces at this call, even when the handler ran on the
            // dispatcher. Once caught it is spent: the work goes on to post event 2, and "handler
            // refused" does not show up among the reported messages.
            self.SendEvent(1);
        } catch (const Exception& e) {
            caught = e.Message();
        }
        self.PostEvent(2);
    });
    wrapper.OnSendEvent = [](TObject*, intptr_t) { throw Exception("handler refused"); };
    // A post handler's exception is reported, never passed on.
    wrapper.OnPostEvent = [&](TObject*, intptr_t) {
        ++posted;
        throw Exception("post handler failed");
    };
    std::mutex shownLock;
    std::vector<std::string> shown;
    SetShowExceptionHandler([&](const Exception& e) {
        std::lock_guard<std::mutex> guard(shownLock);
        shown.push_back(e.Message());
    });
    wrapper.Start();
    // The result is kept and asserted only after the global handler has been removed. A failing
    // ASSERT leaves the test at once, and the handler would then still refer to the destroyed lock
    // and list.
    const bool finished = wrapper.WaitForFinish(5000);
    SetShowExceptionHandler(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(caught, "handler refused");
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(shown, std::vector<std::string>{"post handler failed"});
}

TEST(QvThreadDispatched, DestroyingARunningWrapperReleasesAWorkerBlockedInSendEvent) {
    TDispatchSwitch dispatch(true);
    std::atomic<bool> inHandler{false};
    std::atomic<bool> sendReturned{false};
    auto wrapper = std::make_unique<TWorkWrapper>([&](TWorkWrapper& self) {
        self.SendEvent(1);
        sendReturned = true;
    });
    // The handler holds the delivery until the wrapper stops (bounded in any case).
    wrapper->OnSendEvent = [&](TObject* sender, intptr_t) {
        inHandler = true;
        WaitUntil([&] { return static_cast<TQvThreadWrapper*>(sender)->Terminated(); }, 30000);
    };
    wrapper->Start();
    // Destroying before the handler has begun would not test a blocked send. From here on the
    // worker is inside SendEvent, as the handler returns only when the wrapper is told to stop.
    ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
    EXPECT_FALSE(sendReturned);
    const uint64_t start = GetMonotonicTickCount64();
    wrapper.reset();
    // Far below the handler's own bound, whatever the load: only a destroy that leaves
    // the handler waiting reaches it.
    EXPECT_LT(GetMonotonicTickCount64() - start, 10000u);
    // No catch surrounds the send, so this also shows that SendEvent returned normally instead of
    // raising, and that the destructor waited until the work had moved past it.
    EXPECT_TRUE(sendReturned);
}

TEST(QvThreadDispatched, ASendNobodyDeliversTimesOut) {
    TDispatchSwitch dispatch(true);
    std::atomic<bool> release{false};
    std::string caught;
    TWorkWrapper wrapper([&](TWorkWrapper& self) {
        try {
            self.SendEvent(1);
        } catch (const Exception& e) {
            caught = e.Message();
        }
        release = true;
    });
    wrapper.SendTimeoutMs = 50;
    // The handler waits for a flag that the work sets only after its send has come back, so the
    // delivery cannot end first: the send gives up after 50 ms, the handler after 5000. Had the
    // send returned normally, the caught text would stay empty.
    wrapper.OnSendEvent = [&](TObject*, intptr_t) { WaitUntil([&] { return release.load(); }, 5000); };
    wrapper.Start();
    ASSERT_TRUE(wrapper.WaitForFinish(5000));
    EXPECT_EQ(caught, "Timeout expired");
}

TEST(QvThreadDispatched, AWrapperMadeOffTheMainThreadWaitsForAnotherWrappersPass) {
    TDispatchSwitch dispatch(true);
    std::unique_ptr<TWorkWrapper> pending;
    std::atomic<bool> ran{false};
    TAnonymousThread maker([&](TAnonymousThread&) {
        pending = std::make_unique<TWorkWrapper>([&](TWorkWrapper&) { ran = true; });
    });
    maker.Start();
    ASSERT_TRUE(maker.WaitFor(5000));
    // The count is global, so the exact 1 relies on earlier tests having left no pending wrapper.
    // It falls to 0 when a wrapper made on the main thread has run, and the waiting one can then
    // be started as usual.
    EXPECT_EQ(PendingWrapperCount(), 1u);
    TWorkWrapper other([](TWorkWrapper&) {});
    other.Start();
    ASSERT_TRUE(other.WaitForFinish(5000));
    EXPECT_EQ(PendingWrapperCount(), 0u);
    pending->Start();
    ASSERT_TRUE(pending->WaitForFinish(5000));
    EXPECT_TRUE(ran);
}

TEST(QvThreadProcessor, StartsOnlyWithDispatchOnAndOnTheMainThread) {
    const auto expectRefused = [](bool allowOtherThread) {
        try {
            StartAsyncProcessor(allowOtherThread);
            ADD_FAILURE() << "started";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Async processor must be started from the main thread only");
        }
    };
    {
        TDispatchSwitch dispatch(false);
        // With dispatch off, permission to start from another thread does not help; the refusal
        // carries the same message as the one for a wrong thread.
        expectRefused(true);
    }
    TDispatchSwitch dispatch(true);
    TAnonymousThread other([&](TAnonymousThread&) { expectRefused(false); });
    other.Start();
    ASSERT_TRUE(other.WaitFor(5000));
    EXPECT_NO_THROW(StartAsyncProcessor(false));
    // Starting a processor that already runs is accepted without an error.
    EXPECT_NO_THROW(StartAsyncProcessor(false));
}

TEST(QvThreadRelease, FreeingFromTheWorkersOwnEndHandlerIsLeftToAnotherThread) {
    std::atomic<int> destroyed{0};
    std::unique_ptr<TWorkWrapper> holder;
    std::atomic<bool> released{false};
    holder = std::make_unique<TWorkWrapper>([](TWorkWrapper&) {}, false, &destroyed);
    // Dispatch is off, so this runs on the worker itself, which cannot wait for its own end.
    // Release still empties the holder and reports true, leaving the destruction to a later
    // SweepDeferred on another thread.
    holder->OnTerminate = [&](TObject*) { released = TQvThreadWrapper::Release(holder, 1000); };
    holder->Start();
    // The worker writes the holder, so it may be read here only after the atomic flag, stored when
    // Release has returned, is seen as true.
    ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
    EXPECT_EQ(holder, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        // Repeated, because the worker may still be on its way out of the handler during the first
        // sweeps.
        TQvThreadWrapper::SweepDeferred(10);
        return destroyed.load() == 1;
    }));
}

TEST(QvThreadRelease, AWorkThatIgnoresTheStopKeepsItsWrapperAndReportsTheTimeOut) {
    std::atomic<bool> finish{false}, running{false};
    auto wrapper = std::make_unique<TWorkWrapper>([&](TWorkWrapper&) {
        running = true;
        WaitUntil([&] { return finish.load(); }, 5000);
    });
    wrapper->Start();
    // Only a work that is under way can ignore the stop: on a loaded machine the worker
    // may not have reached it yet when Start returns.
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }, 5000));
    // A failed Release leaves the wrapper with its owner, but the stop request stands, hence
    // tsTerminating. Once the work is let go, a second Release on the same pointer succeeds and
    // empties it.
    EXPECT_FALSE(TQvThreadWrapper::Release(wrapper, 20));
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->State(), tsTerminating);
    finish = true;
    EXPECT_TRUE(TQvThreadWrapper::Release(wrapper, 5000));
    EXPECT_EQ(wrapper, nullptr);
}

} // namespace
} // namespace tessaly
