/*
 * Checks the base transport TQvVio: buffered reads, writes that try again, closing, timeouts and
 * the last error, then SocketException and the one-line error text. Many tests use TScriptedVio,
 * which plays back prepared chunks and write steps and records the calls it gets, so exact
 * offsets, counts and order can be compared. The base's Read and Write do their work through
 * ReadNoWait and WriteNoWait, the raw calls that a transport supplies. The last two tests repeat
 * reading and writing over real sockets, where the system decides how the bytes are split.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "TransportTestUtil.h"
#include "runtime/HxExceptionCloning.h"
#include "transport/QvVio.h"

namespace tessaly {
namespace {

using testutil::TScriptedVio;

TEST(VioRead, SmallReadFillsTheBufferOnceAndServesTheRest) {
    TScriptedVio vio;
    vio.Connect();
    vio.Chunks.push_back(testutil::Pattern(100));
    uint8_t out[100] = {};
    // Reading 8 bytes asks the transport for 32768 into the internal buffer and gets 100. The next
    // 92 come out of that buffer without a second call.
    EXPECT_EQ(vio.Read(out, 0, 8), 8);
    ASSERT_EQ(vio.Reads.size(), 1u);
    EXPECT_EQ(vio.Reads[0].Offset, 0);
    EXPECT_EQ(vio.Reads[0].Count, 32768);
    EXPECT_EQ(vio.Read(out, 8, 92), 92);
    EXPECT_EQ(vio.Reads.size(), 1u);
    EXPECT_EQ(TBytes(out, out + 100), testutil::Pattern(100));
}

TEST(VioRead, LargeReadTakesTheBufferedBytesThenReadsDirectly) {
    TScriptedVio vio;
    vio.Connect();
    vio.Chunks.push_back(testutil::Pattern(108));
    vio.Chunks.push_back(TBytes(3996, 7));
    std::vector<uint8_t> out(4200);
    EXPECT_EQ(vio.Read(out.data(), 0, 8), 8);
    // Of the first 108 bytes, 8 were handed out and 100 are buffered. Those go to out[10] through
    // out[109]; the remaining 4096 - 100 = 3996 are read straight into the caller's memory at
    // offset 110.
    EXPECT_EQ(vio.Read(out.data(), 10, 4096), 4096);
    ASSERT_EQ(vio.Reads.size(), 2u);
    EXPECT_EQ(vio.Reads[1].Offset, 110);
    EXPECT_EQ(vio.Reads[1].Count, 3996);
}

TEST(VioRead, ZeroCountReadsNothing) {
    TScriptedVio vio;
    vio.Connect();
    uint8_t b = 0;
    EXPECT_EQ(vio.Read(&b, 0, 0), 0);
    EXPECT_TRUE(vio.Reads.empty());
}

TEST(VioRead, EndOfStreamAndFailureReturnShort) {
    TScriptedVio ended;
    ended.Connect();
    ended.Chunks.push_back(TBytes(3000, 1));
    std::vector<uint8_t> out(5000);
    // Running out of chunks plays the end of the stream, while an empty chunk plays a failure.
    // Both give a short count, so LastError is what tells them apart: 0 here, 104 below.
    EXPECT_EQ(ended.Read(out.data(), 0, 5000), 3000);
    EXPECT_EQ(ended.LastError(), 0);

    TScriptedVio failed;
    failed.Connect();
    failed.Chunks.push_back(TBytes(4, 1));
    failed.Chunks.push_back(TBytes()); // the fill fails
    EXPECT_EQ(failed.Read(out.data(), 0, 2), 2);
    EXPECT_EQ(failed.Read(out.data(), 0, 10), 2);
    EXPECT_EQ(failed.LastError(), 104);
    EXPECT_EQ(failed.Reads.size(), 2u); // no read after the failed fill
}

// A transport around an accepted socket never runs TryConnect.
TEST(VioRead, BufferIsSizedWithoutTryConnect) {
    TScriptedVio vio;
    vio.Chunks.push_back(testutil::Pattern(50));
    uint8_t out[50];
    // Connect was not called, so this first read has to set up the buffer itself.
    EXPECT_EQ(vio.Read(out, 0, 10), 10);
    EXPECT_EQ(vio.Reads[0].Count, 32768);
    EXPECT_EQ(vio.Read(out, 10, 40), 40);
    EXPECT_EQ(TBytes(out, out + 50), testutil::Pattern(50));
}

TEST(VioWrite, ThreeEmptyTriesEndTheWriteAfterTwoPauses) {
    TScriptedVio vio;
    // Each step is a byte count and an error code. The write sends 5, pauses after an empty try,
    // then sends 3, which starts the count of empty tries afresh. Of the last three empty tries,
    // the first two are followed by a pause and the third ends the write: 5 + 3 = 8 bytes.
    vio.WriteSteps = {{5, 0}, {0, 0}, {3, 0}, {0, 0}, {0, 0}, {0, 0}};
    const TBytes data(20, 9);
    EXPECT_EQ(vio.Write(data.data(), 0, 20), 8);
    EXPECT_EQ(vio.Pauses, 3); // one after the first empty try, two in the final run
    EXPECT_EQ(vio.Writes[2].Offset, 5);
    EXPECT_EQ(vio.Writes[2].Count, 15);
}

TEST(VioWrite, FailureEndsTheWriteAtOnce) {
    TScriptedVio vio;
    // A zero count with an error code is final, unlike an empty try without one, so the write
    // returns the 4 bytes already sent and does not pause.
    vio.WriteSteps = {{4, 0}, {0, 32}};
    const TBytes data(10, 1);
    EXPECT_EQ(vio.Write(data.data(), 0, 10), 4);
    EXPECT_EQ(vio.Pauses, 0);
    EXPECT_EQ(vio.LastError(), 32);
    EXPECT_EQ(vio.LastErrorMessage(), "Broken pipe");
}

TEST(VioClose, ClosesOnceAndFiresOnCloseLast) {
    TScriptedVio vio;
    vio.Connect();
    int fired = 0;
    vio.SetOnClose([&](TObject* sender) {
        EXPECT_EQ(sender, &vio);
        vio.Log.push_back("OnClose");
        ++fired;
    });
    EXPECT_TRUE(vio.GetConnected());
    vio.Close();
    // The second call finds the transport closed and does nothing, so neither the log nor the
    // handler count grows.
    vio.Close();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(vio.Log, (std::vector<std::string>{"Shutdown", "DoClose", "OnClose"}));
    EXPECT_FALSE(vio.GetConnected());
    vio.Connect(); // a closed transport connects again
    EXPECT_TRUE(vio.GetConnected());
}

TEST(VioClose, FailuresAndRaisingHandlersDoNotStopClosing) {
    TScriptedVio vio;
    // Two steps fail here, the shutdown and later the handler. Closing still runs through to its
    // end, and the exception that leaves Close is the first one.
    vio.ShutdownFails = true;
    bool fired = false;
    vio.SetOnClose([&](TObject*) {
        fired = true;
        throw Exception("handler");
    });
    try {
        vio.Close();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "shutdown failed");
    }
    EXPECT_TRUE(fired);
    EXPECT_TRUE(vio.Closed());
    EXPECT_EQ(vio.Log, (std::vector<std::string>{"Shutdown", "DoClose"}));
}

// The handler runs outside the lock: a handler that waits for a thread which closes
// the transport and sets OnClose would otherwise deadlock.
TEST(VioClose, HandlerMayWaitForAnotherThreadThatUsesTheTransport) {
    TScriptedVio vio;
    std::atomic<bool> helperDone{false};
    vio.SetOnClose([&](TObject*) {
        std::thread helper([&] {
            vio.Close();
            // This replaces the handler while the old one is still running, so Close must run a
            // handler taken out of the member and must not clear the member afterwards.
            vio.SetOnClose([](TObject*) {});
            helperDone = true;
        });
        testutil::WaitUntil([&] { return helperDone.load(); }, 5000);
        if (helper.joinable())
            helper.join();
    });
    vio.Close();
    EXPECT_TRUE(helperDone);
    EXPECT_TRUE(vio.OnClose()); // the helper's handler stays for a later connection
}

TEST(VioBase, WaitForDataMustBeOverridden) {
    class TBare : public TQvVio {
    public:
        void Connect() override {}
        int32_t ReadNoWait(uint8_t*, int32_t, int32_t) override { return 0; }
        int32_t WriteNoWait(const uint8_t*, int32_t, int32_t) override { return 0; }
    } bare;
    try {
        bare.WaitForData(0);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "The TQvVio.WaitForData function must be overriden");
    }
    EXPECT_THROW(bare.DataAvailable(), Exception);
    EXPECT_TRUE(bare.GetConnected()); // never connected, but not closed either
    EXPECT_EQ(bare.GetTimeout(), 0);
}

TEST(VioBase, CreateRunsTheMostDerivedInit) {
    class TInitVio : public TScriptedVio {
    public:
        explicit TInitVio(int32_t timeout) : FTimeout(timeout) {}

    protected:
        void Init() override { SetReceiveTimeout(FTimeout); }

    private:
        int32_t FTimeout;
    };
    // Create has to call Init after construction. A virtual call from the base constructor would
    // not reach the override in TInitVio, and FTimeout would not be set yet.
    EXPECT_EQ(TQvVio::Create<TInitVio>(30)->GetReceiveTimeout(), 30);
}

TEST(VioBase, TimeoutSetsReceiveAndConnectionTimeouts) {
    TScriptedVio vio;
    vio.SendTimeout = 4;
    vio.SetTimeout(15);
    EXPECT_EQ(vio.ReceiveTimeout, 15);
    EXPECT_EQ(vio.ConnectionTimeout, 15);
    EXPECT_EQ(vio.SendTimeout, 4);
    vio.ReceiveTimeout = 9;
    // GetTimeout reports the receive timeout, so a value set there directly is what comes back,
    // not the earlier 15.
    EXPECT_EQ(vio.GetTimeout(), 9);
}

TEST(VioBase, LastErrorPairIsConsistentAcrossThreads) {
    TScriptedVio vio;
    const std::vector<std::string> texts = {"first failure text that is long enough to live on the heap",
                                            "second failure text that is long enough to live on the heap"};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            // Two writers keep replacing the text while the main thread reads it. The reader must
            // get one of the two texts whole, or an empty one before the first write; a mixture
            // would match neither.
            for (int i = 0; i < 20000 && !stop; ++i)
                vio.SetLastError(t + 1, texts[static_cast<size_t>(t)]);
        });
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        const std::string m = vio.LastErrorMessage();
        EXPECT_TRUE(m.empty() || m == texts[0] || m == texts[1]);
        seen.insert(m);
    }
    stop = true;
    for (auto& w : writers)
        w.join();
}

TEST(SocketExceptionTest, ConstructorsAndCloning) {
    const SocketException plain = SocketException::Create("plain");
    EXPECT_EQ(plain.ErrorCode(), 0);
    const SocketException coded = SocketException::CreateWithCode("coded", -1);
    EXPECT_EQ(coded.ErrorCode(), -1);
    const SocketException fmt = SocketException::CreateFmt(111, "Socket Error Code: %d($%X)", 111, 111);
    // The second number is the same code in hexadecimal: 111 = 6 * 16 + 15, so 6F.
    EXPECT_EQ(fmt.Message(), "Socket Error Code: 111($6F)");
    EXPECT_EQ(fmt.ErrorCode(), 111);

    const auto clone = CloneException(&fmt);
    // The clone must keep the real class and not just the base part, or the error code would be
    // lost.
    ASSERT_TRUE(clone);
    EXPECT_STREQ(clone->ClassName(), "SocketException");
    const auto* copy = dynamic_cast<const SocketException*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ErrorCode(), 111);
    EXPECT_EQ(copy->Message(), fmt.Message());
}

TEST(OneLineErrorText, JoinsLinesWithOneBlankOrASemicolon) {
    // A line ending in a colon is joined to the next by one blank, other lines by a semicolon and
    // a blank. So 'value:' runs on into 'Port=x', and 'Port=x' is followed by '; '. A socket error
    // line turns into '(errno 111)', and the full stop before it goes. Blanks inside a single line
    // are kept.
    const std::pair<const char*, const char*> cases[] = {
        // An indented line follows its joiner with no blanks of its own.
        {"Invalid connection parameter or value:\r\n  Port=x\r\n'x' is not a valid integer value",
         "Invalid connection parameter or value: Port=x; 'x' is not a valid integer value"},
        {"Internal error\r\nConnection parameter: Port", "Internal error; Connection parameter: Port"},
        {"with message: \r\n\t done", "with message: done"},
        {"Cannot connect to server on host 'h':\r\nConnection refused.\r\nSocket Error Code: 111($6F)",
         "Cannot connect to server on host 'h': Connection refused (errno 111)"},
        {"one line  kept as it is", "one line  kept as it is"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(OneLineErrorText(text), expected) << text;
}

// ---- on real sockets

TEST(VioRealSocket, ExactReadsOverAPeerThatSplitsAndDelaysItsSends) {
    const size_t total = 70000;
    testutil::TPythonPeer peer(testutil::TPythonPeer::PatternSpec(total, 7), {1, 7, 3000, 2, 40000, 13}, 1);
    const int fd = peer.Connect();
    ASSERT_GE(fd, 0);
    testutil::TFdVio vio(fd);
    vio.Connect();
    std::vector<uint8_t> got(total);
    // One round of these sizes is 38297 bytes. In the second round 23411 bytes are left after six
    // reads, so the 30000 is cut to that and the loop ends at exactly 70000.
    const int32_t sizes[] = {8, 4096, 92, 1, 2047, 2048, 30000, 5};
    size_t pos = 0;
    for (int i = 0; pos < total; ++i) {
        const int32_t want = std::min<int32_t>(sizes[i % 8], static_cast<int32_t>(total - pos));
        // Read must fill the whole count however the peer cuts its sends. A short read stops the
        // test here, since it would shift the positions that follow.
        ASSERT_EQ(vio.Read(got.data(), static_cast<int32_t>(pos), want), want) << vio.LastErrorMessage();
        pos += static_cast<size_t>(want);
    }
    EXPECT_EQ(got, testutil::Pattern(total, 7));
    uint8_t extra;
    EXPECT_EQ(vio.Read(&extra, 0, 1), 0); // the peer closed
    EXPECT_EQ(vio.LastError(), 0);
}

TEST(VioRealSocket, WriteDeliversEverythingThroughASocketpair) {
    testutil::TSocketPair pair;
    testutil::TFdVio vio(pair.Ours);
    const TBytes data = testutil::Pattern(300000, 3);
    TBytes received;
    // The reader has to run during the write: a socket holds a limited amount, so a large write
    // needs someone taking bytes at the other end.
    std::thread reader([&] {
        uint8_t buf[4096];
        while (received.size() < data.size()) {
            const ssize_t n = ::recv(pair.Theirs, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received.insert(received.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(vio.Write(data.data(), 0, static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    // The reader thread fills received until it ends, so the comparison has to wait for this join.
    reader.join();
    EXPECT_EQ(received, data);
}

} // namespace
} // namespace tessaly
