// The platform layer under every unit: formatting, exception classes and cloning,
// lists, threads, events and the unit start-up order.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {
namespace {

struct FormatCase {
    std::string expected;
    std::string actual;
};

TEST(Format, RendersTypedArgumentsAsTheMessageTablesWriteThem) {
    // Precision means different things by type: %.3d pads 7 to 007, while %.3s cuts abcdef to abc.
    // %u shows the 32-bit pattern of -1, and UTF-16 text is written as UTF-8, so U+00E9 becomes
    // the bytes C3 A9.
    const std::vector<FormatCase> cases = {
        {"Field x not found", Format("Field %s not found", "x")},
        {"a 42 b", Format("a %d b", 42)},
        {"-7", Format("%d", -7)},
        {"ff FF", Format("%x %X", 255, 255)},
        {"ffffffff", Format("%x", -1)},
        {"ffffffffffffffff", Format("%x", int64_t(-1))},
        {"0000002a", Format("%.8x", 42)},
        {"007", Format("%.3d", 7)},
        {"[   ab]", Format("[%5s]", "ab")},
        {"[ab   ]", Format("[%-5s]", "ab")},
        {"abc", Format("%.3s", "abcdef")},
        {"b a b", Format("%1:s %0:s %s", "a", "b")},
        {"100%", Format("%d%%", 100)},
        {"3.14", Format("%.2f", 3.14159)},
        {"1,234.50", Format("%n", 1234.5)},
        {"[  9]", Format("[%*d]", 3, 9)},
        {"4294967295", Format("%u", -1)},
        {"caf\xC3\xA9", Format("%s", std::u16string(u"caf\u00E9"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, MismatchedOrMissingArgumentsRaiseInsteadOfReadingGarbage) {
    // Type mismatches raise in both directions; a number is not turned into text for %s.
    EXPECT_THROW(Format("%d", "text"), EConvertError);
    EXPECT_THROW(Format("%s", 5), EConvertError);
    EXPECT_THROW(Format("%s %s", "one"), EConvertError);
    EXPECT_THROW(Format("%", 1), EConvertError);
    EXPECT_THROW(Format("%q", 1), EConvertError);
    try {
        Format("%d", "x");
        // Reached only if Format returns normally, which would otherwise let the test pass without
        // checking the message.
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ("Format '%d' invalid or incompatible with argument", e.Message());
    }
}

TEST(Format, OutsideTextAsArgumentIsNeverInterpreted) {
    EXPECT_EQ("%s%d%n", Format("%s", "%s%d%n"));
}

class EBaseTest : public Exception {
public:
    using Exception::Exception;
    TESSALY_EXCEPTION(EBaseTest, Exception)
};

// The constructor passes the message up and keeps Code, a field that the base class knows nothing
// of.
class EDerivedTest : public EBaseTest {
public:
    EDerivedTest(std::string msg, int code) : EBaseTest(std::move(msg)), Code(code) {}
    TESSALY_EXCEPTION(EDerivedTest, EBaseTest)
    int Code;
};

TEST(Exception, CloneKeepsDynamicClassMessageAndFields) {
    const EDerivedTest original("boom", 17);
    const Exception& asBase = original;
    // The static type here is Exception, so the class name, the cast and Code below show that the
    // whole object was copied.
    std::unique_ptr<Exception> copy = asBase.Clone();
    EXPECT_STREQ("EDerivedTest", copy->ClassName());
    EXPECT_EQ("boom", copy->Message());
    ASSERT_NE(nullptr, dynamic_cast<EDerivedTest*>(copy.get()));
    EXPECT_EQ(17, dynamic_cast<EDerivedTest*>(copy.get())->Code);
    EXPECT_THROW(copy->Raise(), EDerivedTest);
}

TEST(Exception, ClassNameTestsWalkTheAncestors) {
    const EDerivedTest e("m", 1);
    EXPECT_TRUE(InheritsFromClassName(&e, "EDerivedTest"));
    EXPECT_TRUE(InheritsFromClassName(&e, "EBaseTest"));
    EXPECT_TRUE(InheritsFromClassName(&e, "Exception"));
    EXPECT_TRUE(InheritsFromClassName(&e, "TObject"));
    EXPECT_FALSE(InheritsFromClassName(&e, "ebasetest"));
    EXPECT_FALSE(InheritsFromClassName(nullptr, "TObject"));
    // The template takes the name from the class given, and ancestors count, so an EDerivedTest
    // matches EBaseTest.
    EXPECT_TRUE(IsClassByName<EBaseTest>(&e));
    EXPECT_FALSE(IsClassByName<EListError>(&e));
}

TEST(Exception, CaptureTurnsForeignExceptionsIntoPlainOnes) {
    std::unique_ptr<Exception> captured;
    try {
        throw std::runtime_error("std failure");
    } catch (...) {
        captured = CaptureCurrentException();
    }
    EXPECT_STREQ("Exception", captured->ClassName());
    EXPECT_EQ("std failure", captured->Message());
}

// Records each notice in order. The destructor calls Clear itself because, once the base
// destructor runs, a virtual call no longer reaches this Notify, and Log is gone.
class TRecordingList : public TList {
public:
    ~TRecordingList() override { Clear(); }
    std::vector<std::pair<intptr_t, TListNotification>> Log;

protected:
    void Notify(void* item, TListNotification action) override {
        Log.emplace_back(reinterpret_cast<intptr_t>(item), action);
    }
};

// Makes a recognisable pointer out of a number. Such pointers are only stored and compared, never
// dereferenced.
void* P(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

TEST(TList, NotifiesNonNullItemsAndClearsLastToFirst) {
    TRecordingList list;
    list.Add(P(1));
    list.Add(nullptr);
    list.Add(P(2));
    list.Add(P(3));
    // Extract hands the item back and reports lnExtracted, so a list that frees its items on
    // lnDeleted can tell the two apart.
    EXPECT_EQ(P(2), list.Extract(P(2)));
    list.Clear();
    // The null item leaves no entry when added or cleared. After 2 is extracted, Clear goes from
    // the end and reports 3 before 1.
    const std::vector<std::pair<intptr_t, TListNotification>> expected = {
        {1, lnAdded}, {2, lnAdded}, {3, lnAdded}, {2, lnExtracted}, {3, lnDeleted}, {1, lnDeleted}};
    EXPECT_EQ(expected, list.Log);
}

TEST(TList, IndexErrorsNameTheIndex) {
    TList list;
    list.Add(P(1));
    try {
        list.Delete(1);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_EQ("List index out of bounds (1)", e.Message());
    }
    // Insert accepts an index equal to the count, here 1, which appends. Index 2 would leave a
    // hole and raises.
    EXPECT_THROW(list.Insert(2, P(2)), EListError);
    EXPECT_NO_THROW(list.Insert(1, P(2)));
    // Moving item 0 to index 1 turns 1, 2 into 2, 1.
    list.Move(0, 1);
    EXPECT_EQ(P(2), list[0]);
}

class TSettings : public TPersistent {
    TESSALY_CLASS(TSettings, TPersistent)
public:
    int Value = 0;

protected:
    // The source does the copying into dest. An unfamiliar destination goes to the base method,
    // which raises the error naming both classes.
    void AssignTo(TPersistent* dest) const override {
        if (auto* d = dynamic_cast<TSettings*>(dest))
            d->Value = Value;
        else
            TPersistent::AssignTo(dest);
    }
};

// Has no assignment code of its own, so assigning a TSettings to it ends in the base error.
class TOther : public TPersistent {
    TESSALY_CLASS(TOther, TPersistent)
};

TEST(TPersistent, AssignCopiesWithinTheFamilyAndRaisesOtherwise) {
    TSettings a, b;
    a.Value = 5;
    // The call is made on the target, but the copying is done by a.AssignTo with b as its
    // destination.
    b.Assign(&a);
    EXPECT_EQ(5, b.Value);
    TOther other;
    try {
        other.Assign(&a);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ("Cannot assign a TSettings to a TOther", e.Message());
    }
    try {
        b.Assign(nullptr);
        FAIL();
    } catch (const EConvertError& e) {
        // A null source has no class name, so the message says nil in its place.
        EXPECT_EQ("Cannot assign a nil to a TSettings", e.Message());
    }
}

TEST(TEvent, ManualStaysSetAutoReleasesOneWaiter) {
    // The first argument selects manual reset and the second the initial state.
    TEvent manual(true, false);
    EXPECT_EQ(wrTimeout, manual.WaitFor(1));
    manual.SetEvent();
    EXPECT_EQ(wrSignaled, manual.WaitFor(0));
    // The second wait succeeds too, because a manual event is not consumed by a waiter.
    EXPECT_EQ(wrSignaled, manual.WaitFor(0));
    manual.ResetEvent();
    EXPECT_EQ(wrTimeout, manual.WaitFor(0));

    TEvent autoReset(false, true);
    EXPECT_EQ(wrSignaled, autoReset.WaitFor(0));
    // The wait before this one consumed the signal, so the event is already reset.
    EXPECT_EQ(wrTimeout, autoReset.WaitFor(0));
}

TEST(TThread, RunsTerminatesAndReportsItsFatalException) {
    TEvent started(true, false);
    std::atomic<int> loops{0};
    TAnonymousThread worker([&](TAnonymousThread& self) {
        started.SetEvent();
        // The cap on loops ends the thread even if the terminate request never arrives. The
        // counter is atomic because the test thread reads it as well.
        while (!self.Terminated() && loops < 100000) {
            ++loops;
            std::this_thread::yield();
        }
    });
    worker.Start();
    // Makes sure the body is running before Terminate is called, so the test covers stopping a
    // live loop.
    ASSERT_EQ(wrSignaled, started.WaitFor(5000));
    EXPECT_FALSE(worker.Finished() && loops >= 100000);
    worker.Terminate();
    ASSERT_TRUE(worker.WaitFor(5000));
    EXPECT_EQ(nullptr, worker.FatalException());

    // An exception leaving the body must not end the process. It is kept in the thread object for
    // the code that waits.
    TAnonymousThread failing([](TAnonymousThread&) { throw EListError("from worker"); });
    std::atomic<bool> terminateRan{false};
    // Set before Start, since the thread could finish before a later assignment took effect.
    failing.OnTerminate = [&](TThread*) { terminateRan = true; };
    failing.Start();
    ASSERT_TRUE(failing.WaitFor(5000));
    ASSERT_NE(nullptr, failing.FatalException());
    EXPECT_STREQ("EListError", failing.FatalException()->ClassName());
    EXPECT_TRUE(terminateRan);
    EXPECT_THROW(failing.FatalException()->Raise(), EListError);
}

TEST(TThread, WaitForTimesOutOnABusyThread) {
    TEvent release(true, false);
    // The wait has a limit, so the worker ends by itself even if the event is never set.
    TAnonymousThread worker([&](TAnonymousThread&) { release.WaitFor(10000); });
    worker.Start();
    // A wait that times out leaves the thread running and can be repeated, as it is after the
    // release.
    EXPECT_FALSE(worker.WaitFor(20));
    release.SetEvent();
    EXPECT_TRUE(worker.WaitFor(5000));
}

TEST(TThread, SynchronizeRunsOnTheCallingThread) {
    uint64_t ranOn = 0;
    TAnonymousThread worker([&](TAnonymousThread& self) {
        // The callback runs on the worker that calls Synchronize and is not handed to the main
        // thread. The test thread may read ranOn without a lock because it waits for the worker
        // first.
        TThread::Synchronize(&self, [&] { ranOn = TThread::CurrentThreadID(); });
    });
    worker.Start();
    ASSERT_TRUE(worker.WaitFor(5000));
    EXPECT_EQ(worker.ThreadID(), ranOn);
    EXPECT_NE(MainThreadID(), ranOn);
    EXPECT_EQ(MainThreadID(), TThread::CurrentThreadID());
}

TEST(TThreadList, GuardsConcurrentAdds) {
    TThreadList list;
    list.Duplicates = dupAccept;
    std::vector<std::unique_ptr<TAnonymousThread>> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, as the loop changes it while earlier threads are still running.
        threads.push_back(std::make_unique<TAnonymousThread>([&list, t](TAnonymousThread&) {
            for (int i = 1; i <= 500; ++i)
                list.Add(P(t * 1000 + i));
        }));
        threads.back()->Start();
    }
    for (auto& th : threads)
        ASSERT_TRUE(th->WaitFor(10000));
    // LockList returns the inner list with the lock held, so UnlockList has to follow. Thread t
    // adds t * 1000 + 1 to t * 1000 + 500; the ranges don't overlap, and 4 * 500 gives 2000.
    EXPECT_EQ(2000, list.LockList()->Count());
    list.UnlockList();
}

TEST(Unicode, TranscodesAndReplacesMalformedInput) {
    // U+1F600 takes four bytes in UTF-8 and a surrogate pair in UTF-16, so both directions have to
    // handle more than single units.
    EXPECT_EQ(u"a\u00E9\U0001F600", Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_EQ("a\xC3\xA9\xF0\x9F\x98\x80", Utf16ToUtf8(u"a\u00E9\U0001F600"));
    // C3 needs a continuation byte and x is not one. Only the lead byte is replaced, and x is
    // kept.
    EXPECT_EQ(u"\uFFFDx", Utf8ToUtf16("\xC3x"));
    // C0 80 is an overlong form of zero. The pair yields a single replacement character and no
    // embedded zero.
    EXPECT_EQ(u"\uFFFD", Utf8ToUtf16("\xC0\x80"));
    // A high surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ("\xEF\xBF\xBD", Utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
}

} // namespace
} // namespace tessaly
