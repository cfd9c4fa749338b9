// Platform helpers: method pointers, events and thread tests, hand-overs that never
// wait for the Python thread, the class-membership test, pointer arithmetic, float
// bits and the small-prime factorisation.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <string>

#include "runtime/CLRClasses.h"
#include "runtime/QvFunctions.h"
#include "runtime/QvTypes.h"

namespace tessaly {

// A class that bears the name of one of ours, as the other family's copy does.
namespace otherfamily {
// It shares only its name with the class used elsewhere in these tests; there is no inheritance
// between them, so a test by real type must tell them apart.
class TStrValueStringList : public TPersistent {
    TESSALY_CLASS(TStrValueStringList, TPersistent)
};
} // namespace otherfamily

namespace {

// Each method changes a field of its own, so a test can tell which one was called and how often.
struct TReceiver {
    int FHits = 0;
    int FOtherHits = 0;
    int FSum = 0;
    void Hit() { ++FHits; }
    void Other() { ++FOtherHits; }
    void AddValue(int value) { FSum += value; }
};

int GFreeCalls = 0;
int GProcCalls = 0;
// A plain function serving as the code half of a method pointer. It receives the object half as
// its argument, which therefore must point to an int.
void FreeRoutine(void* data) {
    ++GFreeCalls;
    ++*static_cast<int*>(data);
}

// ---- method pointers

TEST(Methods, SameMethodNeedsTheSameCodeAndTheSameObject) {
    TReceiver a, b;
    const TMethod hitA = TMethod::Bind<&TReceiver::Hit>(&a);
    // Two pointers bound separately are equal when both halves match. A different object or a
    // different method is enough to make them differ, and two null pointers are equal to each
    // other.
    EXPECT_TRUE(SameMethod(hitA, TMethod::Bind<&TReceiver::Hit>(&a)));
    EXPECT_FALSE(SameMethod(hitA, TMethod::Bind<&TReceiver::Hit>(&b)));
    EXPECT_FALSE(SameMethod(hitA, TMethod::Bind<&TReceiver::Other>(&a)));
    EXPECT_FALSE(SameMethod(hitA, TMethod{}));
    EXPECT_TRUE(SameMethod(TMethod{}, TMethod{}));
}

TEST(Methods, BoundMethodsCallTheirObjectWithTheirArguments) {
    TReceiver a;
    const TMethod hit = TMethod::Bind<&TReceiver::Hit>(&a);
    hit();
    hit();
    EXPECT_EQ(2, a.FHits);
    const auto add = TMethodOf<int>::Bind<&TReceiver::AddValue>(&a);
    add(40);
    add(2);
    EXPECT_EQ(42, a.FSum);
    int counter = 0;
    // Built directly from code and data, without Bind: calling it passes the address of counter to
    // FreeRoutine.
    const TMethod free{&FreeRoutine, &counter};
    free();
    EXPECT_EQ(1, counter);
    EXPECT_FALSE(static_cast<bool>(TMethod{}));
}

// ---- events and threads

TEST(PlatformThreads, CreateEventMakesAManualResetEventInTheGivenState) {
    const auto set = CreateEvent(true);
    EXPECT_EQ(wrSignaled, set->WaitFor(0));
    EXPECT_EQ(wrSignaled, set->WaitFor(0)); // manual reset: stays signalled
    const auto clear = CreateEvent(false);
    // Nobody sets this event, so the wait has to run out after its millisecond and report a
    // timeout.
    EXPECT_EQ(wrTimeout, clear->WaitFor(1));
    clear->SetEvent();
    EXPECT_TRUE(clear->IsSet());
}

TEST(PlatformThreads, AnEventMayBeFreedAsSoonAsAWaiterSeesItSignalled) {
    // The waiter polls, so it often sees the flag while SetEvent is still running on
    // the other thread; freeing the event then must not leave SetEvent touching it.
    constexpr int kRounds = 2000;
    std::atomic<TEvent*> current{nullptr};
    std::atomic<bool> stop{false};
    TAnonymousThread setter([&](TAnonymousThread&) {
        // The deadline ends this thread even if stop is never set, so a failing test cannot leave
        // it spinning.
        const uint64_t deadline = GetMonotonicTickCount64() + 20000;
        while (!stop.load() && GetMonotonicTickCount64() < deadline) {
            // Taking the pointer and leaving null in one atomic step ensures that each published
            // event is set once.
            TEvent* e = current.exchange(nullptr);
            if (e != nullptr)
                e->SetEvent();
        }
    });
    setter.Start();
    int signalled = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto event = CreateEvent(false);
        // From here on the setter may touch the event, so the event has to live until its signal
        // is seen.
        current.store(event.get());
        const uint64_t deadline = GetMonotonicTickCount64() + 10000;
        // A wait of zero does not sleep, which makes it likely that the flag is seen while
        // SetEvent is still returning. The deadline keeps a lost signal from hanging the test.
        while (event->WaitFor(0) != wrSignaled && GetMonotonicTickCount64() < deadline) {
        }
        if (event->IsSet())
            ++signalled;
        // After a timeout the pointer may still be published. It is withdrawn before the event is
        // destroyed at the end of this round.
        current.store(nullptr);
    }
    stop = true;
    // The setter gives up after 20 seconds at the latest, so 30 seconds are enough for it to
    // finish.
    ASSERT_TRUE(setter.WaitFor(30000));
    EXPECT_EQ(kRounds, signalled);
}

TEST(PlatformThreads, MainThreadIsTheThreadThatStartedTheUnits) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_TRUE(IsCurrentThread(TThread::CurrentThreadID()));
    // The starting value -1 differs from both answers, so a worker that never ran could not pass
    // as a correct 0.
    std::atomic<int> onWorker{-1};
    std::atomic<uint64_t> workerID{0};
    TAnonymousThread worker([&](TAnonymousThread&) {
        onWorker = IsMainThread() ? 1 : 0;
        workerID = TThread::CurrentThreadID();
    });
    worker.Start();
    ASSERT_TRUE(worker.WaitFor(10000));
    EXPECT_EQ(0, onWorker.load());
    EXPECT_FALSE(IsCurrentThread(workerID.load()));
}

TEST(PlatformThreads, HandOversRunOnTheCallingWorkerWhileTheMainThreadWaitsForIt) {
    // The main (Python) thread serves no queue and here waits for the worker: a
    // hand-over that queued to it would never run.
    TReceiver receiver;
    std::atomic<uint64_t> ranOn{0};
    std::atomic<bool> returned{false};
    TAnonymousThread worker([&](TAnonymousThread& self) {
        // The three forms, a bound method, a callable and a call naming the thread, must each
        // finish before the next line runs.
        SynchronizeMethod(TMethod::Bind<&TReceiver::Hit>(&receiver));
        SynchronizeMethod([&] { ranOn = TThread::CurrentThreadID(); });
        SynchronizeThreadMethod(&self, TMethod::Bind<&TReceiver::Other>(&receiver));
        returned = true;
    });
    worker.Start();
    // The limited wait turns a hand-over that got stuck into a failed assertion instead of a hang.
    ASSERT_TRUE(worker.WaitFor(10000));
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(1, receiver.FHits);
    EXPECT_EQ(1, receiver.FOtherHits);
    // The recorded ID is the worker's own, so the call was made directly and not passed to another
    // thread.
    EXPECT_EQ(worker.ThreadID(), ranOn.load());
}

TEST(PlatformThreads, HandOversFromTheMainThreadRunAtOnce) {
    // The counters are global and FreeRoutine is used by another test too, so they are reset
    // before counting.
    GFreeCalls = 0;
    GProcCalls = 0;
    int counter = 0;
    SynchronizeMethod(TMethod{&FreeRoutine, &counter});
    SynchronizeMethod(TMethod{}); // a null method is no call
    SynchronizeProc([] { ++GProcCalls; });
    EXPECT_EQ(1, counter);
    EXPECT_EQ(1, GFreeCalls);
    EXPECT_EQ(1, GProcCalls);
}

TEST(PlatformThreads, ExceptionsOfAHandedOverMethodReachTheCaller) {
    // The call runs on the caller's stack, so an exception leaves through SynchronizeMethod
    // unchanged in type.
    EXPECT_THROW(SynchronizeMethod([] { throw InvalidOperationException("no"); }), InvalidOperationException);
}

// ---- class membership

TEST(ClassMembership, TheModuleTestsClassesByNameSoSameNamedClassesPass) {
    const otherfamily::TStrValueStringList foreign;
    const TStrValueStringList own;
    // IsClassFunc goes through the routine chosen for the module, by default the comparison by
    // name, so the unrelated class with the same name passes. IsClass goes by the real type and
    // refuses it below.
    EXPECT_TRUE(IsClassFunc<TStrValueStringList>(&foreign));
    EXPECT_TRUE(IsClassFunc<TStrValueStringList>(&own));
    // A base class matches as well, while an object of another class and a null pointer do not.
    EXPECT_TRUE(IsClassFunc<TPersistent>(&own));
    EXPECT_FALSE(IsClassFunc<TStringList>(&own));
    EXPECT_FALSE(IsClassFunc<TObject>(nullptr));
    EXPECT_FALSE(IsClass(&foreign, ClassRef<TStrValueStringList>()));
    EXPECT_TRUE(IsClass(&own, ClassRef<TPersistent>()));
    EXPECT_TRUE(IsClassByName(&foreign, ClassRef<TStrValueStringList>()));
    EXPECT_EQ(static_cast<TIsClassFunc>(&IsClassByName), GetIsClassFunc());
}

TEST(ClassMembership, AnotherChoiceCanBeSetAndRestored) {
    const otherfamily::TStrValueStringList foreign;
    // The choice is global to the process, so this test has to put the default back before it
    // ends.
    SetIsClassFunc(&IsClass);
    EXPECT_FALSE(IsClassFunc<TStrValueStringList>(&foreign));
    // Setting null does not disable the test; it returns to the comparison by name.
    SetIsClassFunc(nullptr);
    EXPECT_TRUE(IsClassFunc<TStrValueStringList>(&foreign));
    // Start-up keeps a choice made before it.
    SetIsClassFunc(&IsClass);
    // Initialization fills in the default only where no choice was made, so IsClass survives it.
    // After the choice is cleared, the same call ends with IsClassByName.
    QvFunctionsInitialize();
    EXPECT_EQ(static_cast<TIsClassFunc>(&IsClass), GetIsClassFunc());
    SetIsClassFunc(nullptr);
    QvFunctionsInitialize();
    EXPECT_EQ(static_cast<TIsClassFunc>(&IsClassByName), GetIsClassFunc());
}

// ---- pointers

const void* Addr(uintptr_t v) {
    // These pointers are made from plain numbers for arithmetic only and must not be dereferenced.
    return reinterpret_cast<const void*>(v);
}

TEST(Pointers, SubtractKeepsTheLowThirtyTwoBits) {
    const uintptr_t base = 0x10000000u;
    // The true distance is 0x100000008. Only the low 32 bits are kept, leaving 8.
    EXPECT_EQ(8, PtrSubtract(Addr(base + 0x100000008ull), Addr(base)));
    EXPECT_EQ(-8, PtrSubtract(Addr(base), Addr(base + 8)));
}

TEST(Pointers, CompareTreatsAddressesAsUnsigned) {
    // With the top bit set this address would be negative as a signed number and compare below
    // 0x10; as unsigned it is the higher one.
    const void* high = Addr(0x8000000000000000ull);
    const void* low = Addr(0x10);
    EXPECT_EQ(1, PtrCompare(high, low));
    EXPECT_EQ(-1, PtrCompare(low, high));
    EXPECT_EQ(0, PtrCompare(low, low));
    // Offsets are added before comparing: 0x10 + 8 and 0x20 - 8 are both 0x18. In the next case
    // 0x30 is compared with 0x20.
    EXPECT_EQ(0, PtrCompare(low, int32_t(8), Addr(0x20), int32_t(-8)));
    EXPECT_EQ(1, PtrCompare(low, int64_t(0x20), Addr(0x20), int64_t(0)));
}

TEST(Pointers, OffsetIsSignExtended) {
    uint8_t buffer[16] = {};
    // The offset -2 must keep its sign when widened to 64 bits; filled with zeros it would point
    // almost 4 GiB ahead.
    EXPECT_EQ(buffer + 10, PtrOffset(buffer + 12, -2));
    EXPECT_EQ(static_cast<const void*>(buffer + 3), PtrOffset(static_cast<const void*>(buffer), 3));
}

// ---- bits

TEST(BitConverter, ReinterpretsSingleBits) {
    EXPECT_EQ(0x3F800000, QvBitConverter::SingleToInt32Bits(1.0f));
    // The pattern has its top bit set and exceeds the int32_t range as a literal, hence the cast
    // from unsigned.
    EXPECT_EQ(static_cast<int32_t>(0xC0000000u), QvBitConverter::SingleToInt32Bits(-2.0f));
    const float nan = QvBitConverter::Int32BitsToSingle(0x7FC00000);
    // A NaN is unequal even to itself, so it is checked with isnan and then by its bits, which
    // must survive the way back.
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_EQ(0x7FC00000, QvBitConverter::SingleToInt32Bits(nan));
    EXPECT_EQ(1.5f, QvBitConverter::Int32BitsToSingle(0x3FC00000));
}

TEST(BitConverter, DoublesAreLittleEndianBytesAndReadBackUnaligned) {
    // 1.0 has the bit pattern 0x3FF0000000000000, so with the lowest byte first F0 and 3F come
    // last.
    EXPECT_EQ((TBytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), QvBitConverter::GetBytes(1.0));
    // 11 bytes are 3 of padding plus the 8 of a double. The value starts at an unaligned offset,
    // and 3 is the last offset that fits; from 4 only 7 bytes remain.
    TBytes buffer(11, 0xAA);
    const TBytes pi = QvBitConverter::GetBytes(3.141592653589793);
    std::copy(pi.begin(), pi.end(), buffer.begin() + 3);
    EXPECT_EQ(3.141592653589793, QvBitConverter::ToDouble(buffer.data() + 3));
    EXPECT_EQ(3.141592653589793, QvBitConverter::ToDouble(buffer, 3));
    EXPECT_THROW(QvBitConverter::ToDouble(buffer, 4), ArgumentException);
    EXPECT_THROW(QvBitConverter::ToDouble(buffer, -1), ArgumentException);
    EXPECT_THROW(QvBitConverter::ToDouble(TBytes(7)), ArgumentException);
}

TEST(BitConverter, ByteSwap32ReversesTheBytes) {
    EXPECT_EQ(0x78563412u, ByteSwap32(0x12345678u));
    EXPECT_EQ(0u, ByteSwap32(0u));
}

// ---- factorisation

TEST(SmallPrimeDivisor, BuildsTheLargestProductOfSmallPrimesUpToTheLimit) {
    struct Case {
        int32_t n, limit, expected;
    };
    // 100 with limit 30 gives 5 * 5 = 25, and another factor of 2 would reach 50. 13 contains none
    // of 2, 3, 5 and 7 and gives 1 whatever the limit. Zero, one and negative numbers give 1 too.
    // 1 << 30 is the largest power of two in an int32_t, so that case checks the top of the range.
    const Case cases[] = {
        {100, 30, 25},
        {96, 12, 12},
        {77, 10, 7},
        {13, 100, 1},
        {96, 1, 1},
        {0, 10, 1},
        {1, 10, 1},
        {-8, 10, 1},
        {2, 2, 2},
        {210, 1000, 210},
        {1 << 30, INT32_MAX, 1 << 30},
        {1 << 30, 64, 64},
        {45, 10, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, GetSmallPrimeDivisor(c.n, c.limit)) << c.n << ", " << c.limit;
}

// ---- variant arrays

TEST(SafeArrays, CheckRaisesOnlyForFailureCodes) {
    EXPECT_NO_THROW(SafeArrayCheck(0));
    // Like 0, a positive code counts as success; failures are the negative ones. A bad index has
    // its own exception class, and the bare 0x80000000 falls back to the general one.
    EXPECT_NO_THROW(SafeArrayCheck(1));
    EXPECT_THROW(SafeArrayCheck(VAR_BADINDEX), ESafeArrayBoundsError);
    EXPECT_THROW(SafeArrayCheck(static_cast<int32_t>(0x80000000u)), ESafeArrayError);
}

TEST(SafeArrays, CreateVariantArrayTakesOneLowHighPairPerDimension) {
    Variant v;
    // The pairs read as 0..2 for the first dimension and 1..4 for the second, so the array has 3
    // by 4 elements. Dimensions are numbered from 1 in the bound queries.
    CreateVariantArray(v, TIntArr{0, 2, 1, 4}, varInteger);
    EXPECT_EQ(static_cast<TVarType>(varArray | varInteger), v.VType());
    ASSERT_EQ(2, VarArrayDimCount(v));
    EXPECT_EQ(0, VarArrayLowBound(v, 1));
    EXPECT_EQ(2, VarArrayHighBound(v, 1));
    EXPECT_EQ(1, VarArrayLowBound(v, 2));
    EXPECT_EQ(4, VarArrayHighBound(v, 2));
    Variant bad;
    // A single number has no partner for the high bound. In the next case the high bound 3 lies
    // two below the low bound 5. Both are refused.
    EXPECT_THROW(CreateVariantArray(bad, TIntArr{0}, varVariant), EVariantError);
    EXPECT_THROW(CreateVariantArray(bad, TIntArr{5, 3}, varVariant), EVariantError);
}

// ---- module and process

TEST(ModuleAndProcess, OwnerNameComesFromTheUserDatabase) {
    std::string name;
    GetProcessOwnerName(name);
    // The test repeats the lookup itself, as the name depends on the machine. A user without an
    // entry, as can happen in containers, is expected under the numeric ID.
    const passwd* entry = getpwuid(getuid());
    if (entry != nullptr)
        EXPECT_EQ(entry->pw_name, name);
    else
        EXPECT_EQ(std::to_string(getuid()), name);
}

TEST(ModuleAndProcess, ModuleFileIsAnExistingPathInsideItsDirectory) {
    const std::string file = GetModuleFileName();
    const std::string dir = GetModuleFilePath();
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(dir.empty());
    // The directory keeps its trailing slash, so a file name can be appended directly.
    EXPECT_EQ('/', dir.back());
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // directory is a prefix of the file path.
    EXPECT_EQ(0u, file.rfind(dir, 0));
    EXPECT_EQ(0, access(file.c_str(), F_OK));
}

} // namespace
} // namespace tessaly
