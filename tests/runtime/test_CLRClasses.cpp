// The cancellation token (callbacks outside its lock, aggregated failures, late
// registration) and the general exception classes with their copying rule.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/CLRClasses.h"

namespace tessaly {
namespace {

// A callback target that counts its calls and may raise.
struct TProbe {
    // Empty means Run returns normally; otherwise it is the message of the exception raised.
    std::string FFailWith;
    std::atomic<int> FCalls{0};
    std::atomic<uint64_t> FThread{0};
    // Several probes may share one log, which then shows the order of the calls. The vector has no
    // lock, so it is set only in tests whose callbacks run on a single thread.
    std::vector<std::string>* FLog = nullptr;
    std::string FName;

    // The call is counted and logged before any raise, so a failing probe still shows that it was
    // reached.
    void Run() {
        ++FCalls;
        FThread = TThread::CurrentThreadID();
        if (FLog)
            FLog->push_back(FName);
        if (!FFailWith.empty())
            throw InvalidOperationException(FFailWith);
    }
    // The result points at this object, so the probe must outlive any token that may still call
    // it. Two results from one probe compare equal, while those of different probes do not, which
    // the duplicate and Unregister tests rely on.
    TMethod Method() { return TMethod::Bind<&TProbe::Run>(this); }
};

// ---- exception classes

TEST(CLRExceptions, EachClassKeepsItsNameThroughCloneAndRaise) {
    // Filled through a lambda because unique_ptr cannot be copied out of an initializer list. The
    // order must match names below, since both are read with the same index.
    const std::vector<std::unique_ptr<Exception>> all = [] {
        std::vector<std::unique_ptr<Exception>> v;
        v.push_back(std::make_unique<ArgumentException>("m"));
        v.push_back(std::make_unique<NotSupportedException>("m"));
        v.push_back(std::make_unique<InvalidDataException>("m"));
        v.push_back(std::make_unique<InvalidOperationException>("m"));
        v.push_back(std::make_unique<JSONException>("m"));
        v.push_back(std::make_unique<OperationCanceledException>("m"));
        v.push_back(std::make_unique<AggregateException>("m"));
        return v;
    }();
    const char* names[] = {"ArgumentException",         "NotSupportedException", "InvalidDataException",
                           "InvalidOperationException", "JSONException",         "OperationCanceledException",
                           "AggregateException"};
    for (size_t i = 0; i < all.size(); ++i) {
        const auto copy = all[i]->Clone();
        EXPECT_STREQ(names[i], copy->ClassName());
        EXPECT_EQ("m", copy->Message());
        EXPECT_TRUE(copy->InheritsFromClassName("Exception"));
        try {
            // Raise is called through a base pointer and must throw the object's real class. A
            // plain throw of *copy would slice it to Exception, and the class name would then
            // differ from names[i].
            copy->Raise();
        } catch (const Exception& e) {
            EXPECT_STREQ(names[i], e.ClassName());
        }
    }
    EXPECT_EQ("", ArgumentException().Message());
    EXPECT_EQ("", NotSupportedException().Message());
    // The FormatArgs tag selects the constructor that formats its text; here 5 replaces %d.
    EXPECT_EQ(
        "The reading timed out after 5 milliseconds",
        OperationCanceledException(FormatArgs, "The reading timed out after %d milliseconds", 5).Message());
}

// Builds the inner list by hand since the owning pointers can only be moved.
ExceptionArray Inner(std::initializer_list<const char*> messages) {
    ExceptionArray inner;
    for (const char* m : messages)
        inner.push_back(std::make_unique<Exception>(m));
    return inner;
}

// The cases fit a rule where a line break goes before a message only if the text so far is not
// empty. For "", "b" nothing precedes b, so the result is just "b". For "a", "", "c" the empty
// message still adds its break, which gives two in a row.
TEST(CLRExceptions, AggregateMessageJoinsInnerMessagesWithLineBreaks) {
    struct Case {
        ExceptionArray inner;
        std::string expected;
    };
    Case cases[] = {
        {Inner({"x", "y"}), "x\r\ny"},
        {Inner({"", "b"}), "b"},
        {Inner({"a", "", "c"}), "a\r\n\r\nc"},
        {Inner({}), ""},
        {Inner({"only"}), "only"},
    };
    for (Case& c : cases) {
        // Read before the move on the next line, which hands the inner exceptions over and would
        // leave nothing to count.
        const size_t count = c.inner.size();
        const AggregateException e(std::move(c.inner));
        EXPECT_EQ(c.expected, e.Message());
        EXPECT_EQ(count, e.InnerExceptions().size());
    }
}

TEST(CLRExceptions, AggregateCopiesOwnTheirOwnInnerExceptions) {
    auto original = std::make_unique<AggregateException>(Inner({"p", "q"}));
    const std::unique_ptr<Exception> clone = original->Clone();
    original.reset(); // the clone must not share what the original freed
    // Clone returns the base type, so the cast also proves that the copy is still an
    // AggregateException with its list.
    const auto* aggregate = dynamic_cast<const AggregateException*>(clone.get());
    ASSERT_NE(nullptr, aggregate);
    ASSERT_EQ(2u, aggregate->InnerExceptions().size());
    EXPECT_EQ("q", aggregate->InnerExceptions()[1]->Message());
    try {
        // The thrown object is one more copy, and it too must bring its inner exceptions along.
        aggregate->Raise();
    } catch (const AggregateException& raised) {
        EXPECT_EQ("p", raised.InnerExceptions()[0]->Message());
    }
}

// A derived class that CopyException does not know by name, to show that a match on the base class
// is not enough.
class TArgumentNullException : public ArgumentException {
public:
    using ArgumentException::ArgumentException;
    TESSALY_EXCEPTION(TArgumentNullException, ArgumentException)
};

TEST(CLRExceptions, CopyExceptionMatchesExactClassNamesOnly) {
    EXPECT_EQ(nullptr, CopyException(nullptr));
    struct Case {
        std::unique_ptr<Exception> source;
        const char* expectedClass;
    };
    // The first five classes come back as themselves. The others, among them the subclass of
    // ArgumentException and the aggregate, come back as plain Exception, so a caller can no longer
    // catch them by their own class or reach the inner list. The message is kept in each case; the
    // aggregate's "msg" is the joined text of its single inner exception.
    Case cases[] = {
        {std::make_unique<ArgumentException>("msg"), "ArgumentException"},
        {std::make_unique<InvalidDataException>("msg"), "InvalidDataException"},
        {std::make_unique<InvalidOperationException>("msg"), "InvalidOperationException"},
        {std::make_unique<JSONException>("msg"), "JSONException"},
        {std::make_unique<OperationCanceledException>("msg"), "OperationCanceledException"},
        {std::make_unique<TArgumentNullException>("msg"), "Exception"},
        {std::make_unique<NotSupportedException>("msg"), "Exception"},
        {std::make_unique<EConvertError>("msg"), "Exception"},
        {std::make_unique<AggregateException>(Inner({"msg"})), "Exception"},
    };
    for (const Case& c : cases) {
        const auto copy = CopyException(c.source.get());
        ASSERT_NE(nullptr, copy);
        EXPECT_STREQ(c.expectedClass, copy->ClassName()) << c.source->ClassName();
        EXPECT_EQ("msg", copy->Message());
    }
}

// ---- cancellation token

TEST(CancellationToken, CancelCallsEachCallbackOnceInRegistrationOrder) {
    THxCancellationToken token;
    std::vector<std::string> log;
    TProbe a, b;
    // Both probes write to one log, so the order of the calls can be compared and not just their
    // number.
    a.FLog = b.FLog = &log;
    a.FName = "a";
    b.FName = "b";
    token.Register(a.Method());
    token.Register(b.Method());
    token.Register(a.Method()); // the same object and code: kept once
    EXPECT_FALSE(token.IsCancellationRequested());
    EXPECT_TRUE(token.CanBeCanceled());
    token.Cancel();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), log);
    EXPECT_EQ(ctsCanceled, token.State());
    token.Cancel(); // a second Cancel calls nothing and raises nothing
    EXPECT_EQ(1, a.FCalls.load());
    EXPECT_EQ(1, b.FCalls.load());
}

TEST(CancellationToken, CancelWithoutCallbacksEndsCancelled) {
    THxCancellationToken token;
    EXPECT_NO_THROW(token.Cancel());
    EXPECT_EQ(ctsCanceled, token.State());
    EXPECT_TRUE(token.IsCancellationRequested());
}

TEST(CancellationToken, FailingCallbacksAreAllCalledThenRaisedTogether) {
    THxCancellationToken token;
    // The probe that succeeds stands between two that fail, which shows that the first failure
    // does not stop the round and that a success adds nothing to the aggregate.
    TProbe x, ok, y;
    x.FFailWith = "x";
    y.FFailWith = "y";
    token.Register(x.Method());
    token.Register(ok.Method());
    token.Register(y.Method());
    try {
        token.Cancel();
        FAIL();
    } catch (const AggregateException& e) {
        // The order of the inner exceptions follows the order of registration, and the joined
        // message does too.
        EXPECT_EQ("x\r\ny", e.Message());
        ASSERT_EQ(2u, e.InnerExceptions().size());
        EXPECT_STREQ("InvalidOperationException", e.InnerExceptions()[0]->ClassName());
        EXPECT_EQ("y", e.InnerExceptions()[1]->Message());
    }
    EXPECT_EQ(1, x.FCalls.load());
    EXPECT_EQ(1, ok.FCalls.load());
    EXPECT_EQ(1, y.FCalls.load());
    EXPECT_EQ(ctsCanceled, token.State());
}

// Has the plain function shape that a TMethod holds, so it can be registered without a probe; the
// data pointer is ignored.
void ThrowForeign(void*) {
    throw std::runtime_error("foreign");
}

TEST(CancellationToken, AnExceptionOutsideTheHierarchyLeavesCancelAtOnce) {
    THxCancellationToken token;
    TProbe later;
    int dummy = 0;
    token.Register(TMethod{&ThrowForeign, &dummy});
    token.Register(later.Method());
    // std::runtime_error is not derived from Exception, so Cancel does not collect it. It passes
    // straight through to the caller, the later callback is not reached and the state stays at
    // ctsNotifying instead of moving on to ctsCanceled.
    EXPECT_THROW(token.Cancel(), std::runtime_error);
    EXPECT_EQ(0, later.FCalls.load());
    EXPECT_EQ(ctsNotifying, token.State());
}

TEST(CancellationToken, RegisterAfterCancelRunsTheCallbackBeforeReturningOnTheCaller) {
    THxCancellationToken token;
    token.Cancel();
    TProbe probe;
    token.Register(probe.Method());
    EXPECT_EQ(1, probe.FCalls.load());
    // Register itself makes the call, so the callback has finished, on the registering thread, by
    // the time Register returns.
    EXPECT_EQ(TThread::CurrentThreadID(), probe.FThread.load());

    TProbe failing;
    failing.FFailWith = "late";
    try {
        // A late failure reaches the caller of Register as its own class. It is not wrapped in an
        // AggregateException as it would be by Cancel, so callers that register late need a
        // different handler.
        token.Register(failing.Method());
        FAIL();
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ("late", e.Message());
    }
    EXPECT_EQ(ctsCanceled, token.State());
}

TEST(CancellationToken, NullCallbacksAreIgnored) {
    THxCancellationToken token;
    // An empty TMethod has nothing to call, and it must be skipped both when it would be stored
    // and, in the last line of this test, when it would be run at once.
    token.Register(TMethod{});
    token.Unregister(TMethod{});
    EXPECT_NO_THROW(token.Cancel());
    EXPECT_NO_THROW(token.Register(TMethod{}));
}

TEST(CancellationToken, UnregisterRemovesTheFirstEqualCallbackOnly) {
    THxCancellationToken token;
    std::vector<std::string> log;
    TProbe a, b, c, never;
    for (auto* p : {&a, &b, &c})
        p->FLog = &log;
    a.FName = "a";
    b.FName = "b";
    c.FName = "c";
    token.Register(a.Method());
    token.Register(b.Method());
    token.Register(c.Method());
    // This probe has the same code as the registered ones but is another object, so it equals none
    // of them.
    token.Unregister(never.Method()); // never registered: no change
    token.Unregister(b.Method());
    token.Cancel();
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), log);
    EXPECT_EQ(0, b.FCalls.load());
}

// Callbacks that use the token while it is cancelling.
struct TReentrant {
    // Set by the aggregate initialization in the test, which lists the token first and the late
    // probe second; changing the order of these fields breaks it.
    THxCancellationToken* FToken = nullptr;
    TProbe* FLate = nullptr;
    bool FSawRequested = false;
    bool FThrowIfRaised = false;
    // Runs inside Cancel and calls back into the same token. If Cancel held a non-recursive lock
    // during its callbacks, the first of these calls that takes the lock would never return.
    void Run() {
        FSawRequested = FToken->IsCancellationRequested();
        try {
            FToken->ThrowIfCancellationRequested();
        } catch (const OperationCanceledException& e) {
            // Stays false if nothing was raised, so the test can tell a missing exception from the
            // right one.
            FThrowIfRaised = e.Message() == "Operation canceled";
        }
        FToken->Register(FLate->Method()); // runs at once: cancellation has started
        FToken->Cancel();                  // nested Cancel does nothing
    }
};

TEST(CancellationToken, CallbacksRunOutsideTheLockAndMayUseTheToken) {
    THxCancellationToken token;
    TProbe late;
    TReentrant reentrant{&token, &late};
    token.Register(TMethod::Bind<&TReentrant::Run>(&reentrant));
    token.Cancel();
    EXPECT_TRUE(reentrant.FSawRequested);
    EXPECT_TRUE(reentrant.FThrowIfRaised);
    // The late probe was registered in the middle of the round and must run once: at once in
    // Register, and not again from the list that Cancel is working through.
    EXPECT_EQ(1, late.FCalls.load());
    EXPECT_EQ(ctsCanceled, token.State());
}

TEST(CancellationToken, ResetReturnsToTheInitialStateAndStoresCallbacksAgain) {
    THxCancellationToken token;
    TProbe dropped;
    token.Cancel();
    token.Reset();
    EXPECT_FALSE(token.IsCancellationRequested());
    EXPECT_NO_THROW(token.ThrowIfCancellationRequested());
    TProbe probe;
    token.Register(probe.Method());
    // Zero shows that Register stored the callback. Had Reset left the token cancelled, Register
    // would have run it here.
    EXPECT_EQ(0, probe.FCalls.load());
    token.Cancel();
    EXPECT_EQ(1, probe.FCalls.load());

    // Reset before Cancel drops registered callbacks.
    THxCancellationToken other;
    // This token was never cancelled, so the callback is still in its list when Reset empties it.
    other.Register(dropped.Method());
    other.Reset();
    other.Cancel();
    EXPECT_EQ(0, dropped.FCalls.load());
}

TEST(CancellationToken, ThrowIfCancellationRequestedRaisesOperationCanceled) {
    THxCancellationToken token;
    token.Cancel();
    try {
        token.ThrowIfCancellationRequested();
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_EQ("Operation canceled", e.Message());
    }
}

TEST(CancellationToken, WaitReturnsOnTimeOutAndRaisesWhenCancelled) {
    THxCancellationToken token;
    // Running out of time is an ordinary return, not an error, so callers can use this as a sleep
    // that a cancel cuts short.
    EXPECT_NO_THROW(token.WaitForCancellation(5));
    token.Cancel();
    EXPECT_THROW(token.WaitForCancellation(5), OperationCanceledException);
}

TEST(CancellationToken, AWaitIsEndedByACancelFromAnotherThread) {
    THxCancellationToken token;
    TEvent waiting(true, false);
    std::atomic<bool> raised{false};
    TAnonymousThread waiter([&](TAnonymousThread&) {
        // Signalled just before the wait, so Cancel may come before the wait has begun or while it
        // is under way. Both must end in the exception.
        waiting.SetEvent();
        try {
            // The long limit tells a real wake-up from a time-out: if the cancel were missed, the
            // call would return normally and raised would stay false.
            token.WaitForCancellation(30000);
        } catch (const OperationCanceledException&) {
            raised = true;
        }
    });
    waiter.Start();
    ASSERT_EQ(wrSignaled, waiting.WaitFor(10000));
    token.Cancel();
    // The thread uses token, waiting and raised by reference, so it has to end before raised is
    // read and before these locals go away.
    ASSERT_TRUE(waiter.WaitFor(30000));
    EXPECT_TRUE(raised.load());
}

TEST(CancellationToken, EveryCallbackRegisteredAroundAConcurrentCancelRunsExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    THxCancellationToken token;
    // Sized once and never grown: a probe holds atomics and cannot be moved, and the registered
    // methods keep pointers to the elements.
    std::vector<TProbe> probes(kThreads * kPerThread);
    // Holds the threads back until all are started, so that their registrations and the Cancel
    // below overlap. One SetEvent has to release all four.
    TEvent go(true, false);
    std::vector<std::unique_ptr<TAnonymousThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<TAnonymousThread>([&, t](TAnonymousThread&) {
            go.WaitFor(10000);
            // Each thread has its own range of probes, for example t = 2 and i = 7 give index 107,
            // so no probe is registered twice.
            for (int i = 0; i < kPerThread; ++i)
                token.Register(probes[static_cast<size_t>(t * kPerThread + i)].Method());
        }));
        threads.back()->Start();
    }
    go.SetEvent();
    // A callback stored in time is run by this call, while one that arrives later is run by its
    // own Register. A count of 1 for each probe shows that none falls between the two ways and
    // none takes both.
    token.Cancel();
    // Late callbacks run on these threads, so the counts are final only after all of them have
    // ended.
    for (auto& thread : threads)
        ASSERT_TRUE(thread->WaitFor(30000));
    for (const TProbe& probe : probes)
        EXPECT_EQ(1, probe.FCalls.load());
}

} // namespace
} // namespace tessaly
