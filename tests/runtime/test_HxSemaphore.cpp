// The owner lock with time-out and the busy gate, across real threads. Every wait
// in these tests is bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "runtime/HxSemaphore.h"
#include "runtime/RtlThreads.h"

namespace tessaly {
namespace {

constexpr uint32_t LongWait = 10000;

// Runs `body` on a worker and waits (bounded) for it to end.
template <class F> void OnOtherThread(F body) {
    TAnonymousThread t([&](TAnonymousThread&) { body(); });
    t.Start();
    ASSERT_TRUE(t.WaitFor(LongWait));
}

TEST(TSimpleSemaphore, OwnerReentersAndFreesAfterAsManyReleases) {
    TSimpleSemaphore sem;
    ASSERT_TRUE(sem.WaitFor(0));
    ASSERT_TRUE(sem.WaitFor(0));
    EXPECT_EQ(2, sem.Recursion());
    EXPECT_EQ(0, sem.Count());
    sem.Release();
    bool other = true;
    OnOtherThread([&] { other = sem.WaitFor(0); });
    EXPECT_FALSE(other);
    sem.Release();
    EXPECT_EQ(1, sem.Count());
    EXPECT_EQ(0u, sem.Owner());
    OnOtherThread([&] {
        other = sem.WaitFor(0);
        sem.Release();
    });
    EXPECT_TRUE(other);
}

TEST(TSimpleSemaphore, WaitRunsOutWhileAnotherThreadOwnsTheLock) {
    TSimpleSemaphore sem;
    ASSERT_TRUE(sem.WaitFor(0));
    bool other = true;
    OnOtherThread([&] { other = sem.WaitFor(100); });
    EXPECT_FALSE(other);
    sem.Release();
}

TEST(TSimpleSemaphore, WaiterGetsTheLockWhenTheOwnerReleasesInTime) {
    TSimpleSemaphore sem;
    ASSERT_TRUE(sem.WaitFor(0));
    std::atomic<bool> got{false};
    TEvent waiting(true, false);
    TAnonymousThread t([&](TAnonymousThread&) {
        waiting.SetEvent();
        got = sem.WaitFor(LongWait);
        if (got)
            sem.Release();
    });
    t.Start();
    ASSERT_EQ(wrSignaled, waiting.WaitFor(LongWait));
    sem.Release();
    ASSERT_TRUE(t.WaitFor(LongWait + 5000));
    EXPECT_TRUE(got);
    EXPECT_EQ(1, sem.Count());
}

TEST(TSimpleSemaphore, ReleaseByANonOwnerIsIgnored) {
    TSimpleSemaphore sem;
    OnOtherThread([&] { sem.Release(); });
    EXPECT_EQ(1, sem.Count());
    EXPECT_EQ(0, sem.Recursion());
    ASSERT_TRUE(sem.WaitFor(0));
    OnOtherThread([&] { sem.Release(); });
    EXPECT_EQ(1, sem.Recursion());
    sem.Release();
    // The lock is free again for everybody, not held for good.
    bool other = false;
    OnOtherThread([&] {
        other = sem.WaitFor(0);
        sem.Release();
    });
    EXPECT_TRUE(other);
    EXPECT_EQ(1, sem.Count());
}

TEST(TSimpleSemaphore, ManyThreadsContendWithoutLosingTheCount) {
    TSimpleSemaphore sem;
    int shared = 0;
    std::atomic<int> misses{0};
    auto body = [&](TAnonymousThread&) {
        for (int i = 0; i < 200; ++i) {
            if (!sem.WaitFor(LongWait)) {
                ++misses;
                continue;
            }
            ++shared;
            sem.Release();
        }
    };
    TAnonymousThread a(body), b(body), c(body);
    a.Start();
    b.Start();
    c.Start();
    ASSERT_TRUE(a.WaitFor(60000));
    ASSERT_TRUE(b.WaitFor(60000));
    ASSERT_TRUE(c.WaitFor(60000));
    EXPECT_EQ(0, misses.load());
    EXPECT_EQ(600, shared);
    EXPECT_EQ(1, sem.Count());
}

TEST(THxSemaphore, OwnerPassesAndOtherThreadsWaitUntilTheGateIsFree) {
    IHxSemaphorePtr gate = THxSemaphore::Create();
    EXPECT_TRUE(gate->WaitFor(0));
    gate->Enter();
    EXPECT_TRUE(gate->WaitFor(0));
    bool other = true;
    OnOtherThread([&] { other = gate->WaitFor(50); });
    EXPECT_FALSE(other);

    std::atomic<bool> passed{false};
    TEvent started(true, false);
    TAnonymousThread waiter([&](TAnonymousThread&) {
        started.SetEvent();
        passed = gate->WaitFor(LongWait);
    });
    waiter.Start();
    ASSERT_EQ(wrSignaled, started.WaitFor(LongWait));
    // Any thread may leave the gate, not only the one that entered it.
    OnOtherThread([&] { gate->Leave(); });
    ASSERT_TRUE(waiter.WaitFor(LongWait + 5000));
    EXPECT_TRUE(passed);
}

TEST(THxSemaphore, SecondEnterKeepsTheFirstOwnerAndOneLeaveKeepsItBusy) {
    auto gate = std::make_shared<THxSemaphore>();
    gate->Enter();
    const uint64_t me = TThread::CurrentThreadID();
    bool otherPassed = true;
    OnOtherThread([&] {
        gate->Enter();
        otherPassed = gate->WaitFor(0);
    });
    EXPECT_EQ(me, gate->Owner());
    EXPECT_EQ(2, gate->Count());
    EXPECT_FALSE(otherPassed);
    gate->Leave();
    EXPECT_EQ(me, gate->Owner());
    OnOtherThread([&] { otherPassed = gate->WaitFor(20); });
    EXPECT_FALSE(otherPassed);
    gate->Leave();
    EXPECT_EQ(0u, gate->Owner());
    gate->Leave();
    EXPECT_EQ(0, gate->Count());
    OnOtherThread([&] { otherPassed = gate->WaitFor(0); });
    EXPECT_TRUE(otherPassed);
}

} // namespace
} // namespace tessaly
