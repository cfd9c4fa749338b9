#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "TransportTestUtil.h"
#include "runtime/CLRClasses.h"
#include "transport/QvVio.h"

namespace tessaly {
namespace {

using testutil::TFdVio;
using testutil::TSocketPair;
using testutil::WaitUntil;

void ExpectVioError(const std::function<void()>& call) {
    try {
        call();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Input/Output error");
    }
}

TEST(AsyncRead, SecondBeginReadAndEndReadWithoutReadAreRefused) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    vio.Connect();
    TBytes buffer(16);
    ExpectVioError([&] { vio.EndRead(nullptr); });
    EXPECT_EQ(vio.BeginRead(
                  buffer, 0, 16, [](const IHxAsyncResultPtr&) {}, nullptr),
              nullptr);
    ExpectVioError([&] {
        vio.BeginRead(
            buffer, 0, 16, [](const IHxAsyncResultPtr&) {}, nullptr);
    });
    vio.Close();
}

TEST(AsyncRead, RangeOutsideTheBufferIsRefused) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    TBytes buffer(16);
    EXPECT_THROW(vio.BeginRead(buffer, 17, 0, nullptr, nullptr), ArgumentException);
    EXPECT_THROW(vio.BeginRead(buffer, 8, 9, nullptr, nullptr), ArgumentException);
    EXPECT_EQ(vio.AsyncThread(), nullptr);
}

// The TLS socket layer's pattern: each callback completes its read and starts the
// next, until the peer closes.
TEST(AsyncRead, ChainedReadsDeliverEverythingAndEndWhenThePeerCloses) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    vio.Connect();
    std::atomic<bool> closed{false};
    vio.SetOnClose([&](TObject*) { closed = true; });
    TBytes buffer(64);
    std::string received; // written by the receive thread only
    std::atomic<size_t> receivedCount{0};
    std::atomic<int> zeroReads{0};
    std::function<void(const IHxAsyncResultPtr&)> onData = [&](const IHxAsyncResultPtr& r) {
        const int32_t n = vio.EndRead(r);
        if (n == 0) {
            ++zeroReads;
            return;
        }
        received.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
        receivedCount += static_cast<size_t>(n);
        vio.BeginRead(buffer, 0, 64, onData, nullptr);
    };
    vio.BeginRead(buffer, 0, 64, onData, nullptr);
    const std::string text(1000, 'x');
    pair.Send(text.substr(0, 300));
    pair.Send(text.substr(300));
    ASSERT_TRUE(WaitUntil([&] { return receivedCount.load() == 1000; }));
    pair.CloseTheirs();
    ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
    EXPECT_EQ(zeroReads, 1);
    EXPECT_TRUE(vio.WaitAsyncThreadStopped(5000));
    EXPECT_EQ(received, text);
    EXPECT_TRUE(vio.Closed());
}

TEST(AsyncRead, EndReadOnATransportNoLongerConnectedReadsNothing) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    vio.Connect();
    TBytes buffer(8);
    std::atomic<int> result{-1};
    vio.BeginRead(
        buffer, 0, 8,
        [&](const IHxAsyncResultPtr& r) {
            vio.DoClose(); // the descriptor is gone: GetConnected turns false
            result = vio.EndRead(r);
        },
        nullptr);
    pair.Send("abc");
    ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(vio.WaitAsyncThreadStopped(5000));
}

TEST(BackgroundReceive, OneThreadArmedOnceAndCalledAgainForUnreadData) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    vio.Connect();
    std::mutex m;
    std::string got;
    std::atomic<int> calls{0};
    vio.SetOnAsyncReceive([&](TObject*) {
        ++calls;
        uint8_t b;
        if (vio.ReadNoWait(&b, 0, 1) == 1) { // one byte per call: the rest stays unread
            std::lock_guard<std::mutex> g(m);
            got += static_cast<char>(b);
        }
    });
    vio.SetAsyncReceive(true);
    const TAsyncThreadPtr first = vio.AsyncThread();
    vio.SetAsyncReceive(true);
    EXPECT_EQ(vio.AsyncThread(), first);
    TBytes buffer(4);
    ExpectVioError([&] { vio.BeginRead(buffer, 0, 4, nullptr, nullptr); });
    pair.Send("hello");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return got == "hello";
    }));
    EXPECT_GE(calls.load(), 5);
    vio.SetAsyncReceive(false);
    EXPECT_FALSE(first->HasCallback());
    vio.Close();
    EXPECT_EQ(vio.AsyncThread(), nullptr);
}

TEST(BackgroundReceive, SwitchingOffCancelsAPendingRead) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    vio.Connect();
    TBytes buffer(4);
    vio.BeginRead(
        buffer, 0, 4, [](const IHxAsyncResultPtr&) {}, nullptr);
    vio.SetAsyncReceive(false);
    EXPECT_FALSE(vio.AsyncThread()->HasCallback());
    EXPECT_NO_THROW(vio.BeginRead(
        buffer, 0, 4, [](const IHxAsyncResultPtr&) {}, nullptr));
}

TEST(BackgroundReceive, RaisingHandlerEndsReceivingAndClosesTheTransport) {
    TSocketPair pair;
    TFdVio vio(pair.Ours);
    vio.Connect();
    std::atomic<bool> closed{false};
    vio.SetOnClose([&](TObject*) { closed = true; });
    vio.SetOnAsyncReceive([](TObject*) { throw Exception("handler failed"); });
    vio.SetAsyncReceive(true);
    pair.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
    EXPECT_TRUE(vio.Closed());
    EXPECT_TRUE(vio.WaitAsyncThreadStopped(5000));
    EXPECT_NE(vio.AsyncThread(), nullptr); // closed on the thread itself: freed later
    vio.Close();
    EXPECT_EQ(vio.AsyncThread(), nullptr);
}

TEST(BackgroundReceive, CloseFromAnotherThreadEndsAndFreesTheWaitingThread) {
    TSocketPair pair;
    auto vio = std::make_unique<TFdVio>(pair.Ours);
    vio->Connect();
    std::atomic<int> closes{0};
    vio->SetOnClose([&](TObject*) { ++closes; });
    vio->SetOnAsyncReceive([](TObject*) {});
    vio->SetAsyncReceive(true);
    const std::weak_ptr<TAsyncThread> watch = vio->AsyncThread();
    ASSERT_TRUE(WaitUntil([&] { return !vio->AsyncStopped().IsSet() && watch.lock()->ThreadID() != 0; }));
    std::thread closer([&] { vio->Close(); });
    closer.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(vio->AsyncThread(), nullptr);
    EXPECT_TRUE(vio->WaitAsyncThreadStopped(0));
    EXPECT_EQ(closes, 1);
    vio.reset(); // destroying after the close fires nothing more
    EXPECT_EQ(closes, 1);
}

TEST(BackgroundReceive, DestroyingAnOpenTransportStopsItsThread) {
    TSocketPair pair;
    std::weak_ptr<TAsyncThread> watch;
    {
        TFdVio vio(pair.Ours);
        vio.Connect();
        vio.SetOnAsyncReceive([](TObject*) {});
        vio.SetAsyncReceive(true);
        watch = vio.AsyncThread();
    }
    EXPECT_TRUE(watch.expired());
}

// Chained asynchronous reads of a TCP peer that splits and delays its sends.
TEST(AsyncRead, RealTcpPeerSplittingItsSends) {
    const size_t total = 50000;
    testutil::TPythonPeer peer(testutil::TPythonPeer::PatternSpec(total, 11), {1, 999, 7, 20000}, 1);
    const int fd = peer.Connect();
    ASSERT_GE(fd, 0);
    TFdVio vio(fd);
    vio.Connect();
    TBytes buffer(4096);
    TBytes received;
    std::atomic<bool> ended{false};
    std::function<void(const IHxAsyncResultPtr&)> onData = [&](const IHxAsyncResultPtr& r) {
        const int32_t n = vio.EndRead(r);
        if (n == 0) {
            ended = true;
            return;
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        vio.BeginRead(buffer, 0, 4096, onData, nullptr);
    };
    vio.BeginRead(buffer, 0, 4096, onData, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 10000));
    EXPECT_TRUE(vio.WaitAsyncThreadStopped(5000));
    EXPECT_EQ(received, testutil::Pattern(total, 11));
}

} // namespace
} // namespace tessaly
