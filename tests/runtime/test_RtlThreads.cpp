// Events and threads: waits with time-outs, termination, fatal exceptions.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/RtlException.h"
#include "runtime/RtlThreads.h"

namespace tessaly {
namespace {

TEST(TEvent, ManualStaysSetAutoReleasesOneWaiter) {
    TEvent manual(true, false);
    EXPECT_EQ(wrTimeout, manual.WaitFor(1));
    manual.SetEvent();
    EXPECT_EQ(wrSignaled, manual.WaitFor(0));
    // The second wait succeeds as well, because a manual event stays set until ResetEvent.
    EXPECT_EQ(wrSignaled, manual.WaitFor(0));
    manual.ResetEvent();
    EXPECT_EQ(wrTimeout, manual.WaitFor(0));

    TEvent autoReset(false, true);
    EXPECT_EQ(wrSignaled, autoReset.WaitFor(0));
    // The successful wait before this one used up the signal, so the same call now times out.
    EXPECT_EQ(wrTimeout, autoReset.WaitFor(0));
}

TEST(TThread, RunsTerminatesAndReportsItsFatalException) {
    TEvent started(true, false);
    // Atomic because the worker increments it while the test thread reads it.
    std::atomic<int> loops{0};
    TAnonymousThread worker([&](TAnonymousThread& self) {
        started.SetEvent();
        // The upper bound ends the loop even if the termination request is never noticed.
        while (!self.Terminated() && loops < 100000) {
            ++loops;
            std::this_thread::yield();
        }
    });
    worker.Start();
    // Makes sure that the body is running before Terminate is called, so the test covers stopping
    // a live thread.
    ASSERT_EQ(wrSignaled, started.WaitFor(5000));
    EXPECT_FALSE(worker.Finished() && loops >= 100000);
    worker.Terminate();
    ASSERT_TRUE(worker.WaitFor(5000));
    EXPECT_EQ(nullptr, worker.FatalException());

    TAnonymousThread failing([](TAnonymousThread&) { throw EListError("from worker"); });
    std::atomic<bool> terminateRan{false};
    failing.OnTerminate = [&](TThread*) { terminateRan = true; };
    failing.Start();
    ASSERT_TRUE(failing.WaitFor(5000));
    // An exception that leaves the body does not end the process: the thread keeps it, and it can
    // be read once the wait has succeeded.
    ASSERT_NE(nullptr, failing.FatalException());
    EXPECT_STREQ("EListError", failing.FatalException()->ClassName());
    // The handler runs for a failed body too, and has finished by the time WaitFor reports the
    // end.
    EXPECT_TRUE(terminateRan);
    // Raise throws the kept exception under its own class, not as a general base.
    EXPECT_THROW(failing.FatalException()->Raise(), EListError);
}

TEST(TThread, WaitForTimesOutOnABusyThread) {
    TEvent release(true, false);
    TAnonymousThread worker([&](TAnonymousThread&) { release.WaitFor(10000); });
    worker.Start();
    // A timed-out wait leaves the thread running, so the later wait on the same object can still
    // succeed.
    EXPECT_FALSE(worker.WaitFor(20));
    release.SetEvent();
    EXPECT_TRUE(worker.WaitFor(5000));
}

TEST(TThread, SynchronizeRunsOnTheCallingThread) {
    uint64_t ranOn = 0;
    TAnonymousThread worker([&](TAnonymousThread& self) {
        TThread::Synchronize(&self, [&] { ranOn = TThread::CurrentThreadID(); });
    });
    worker.Start();
    ASSERT_TRUE(worker.WaitFor(5000));
    // The closure ran on the worker itself and was not handed to the main thread. ranOn is read
    // after the wait, when the worker has finished writing it.
    EXPECT_EQ(worker.ThreadID(), ranOn);
    EXPECT_NE(MainThreadID(), ranOn);
    EXPECT_EQ(MainThreadID(), TThread::CurrentThreadID());
}

} // namespace
} // namespace tessaly
