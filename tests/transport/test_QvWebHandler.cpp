/*
 * Checks the buffering, line reading and reference counting of TQvWebHandler by replacing its
 * primitives InternalRead, InternalWrite and RaiseLastError. The scripted subclass records the
 * count of each primitive call, so a test can tell how the base class split or gathered the data
 * as well as which bytes arrived. The last two tests run the same public calls over real
 * descriptors, where the peer decides how the data is cut. Handlers live on the heap and are given
 * up through Release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "TransportTestUtil.h"
#include "runtime/RtlAssert.h"
#include "transport/QvWebHandler.h"

namespace tessaly {
namespace {

// Scripted primitives: each InternalRead hands out (part of) the next chunk.
class TFakeWebHandler : public TQvWebHandler {
public:
    explicit TFakeWebHandler(std::atomic<int>* freed = nullptr) : FFreed(freed) {}

    bool GetConnected() override { return Connected; }
    std::vector<int32_t> WriteCalls;
    std::vector<int32_t> ReadCalls; // the counts asked
    TBytes Written;
    std::deque<std::string> Chunks;
    bool Connected = true;

protected:
    // Being protected, it keeps tests from deleting a handler directly or placing one on the
    // stack. The counter lets a test see the destruction without touching the freed object.
    ~TFakeWebHandler() override {
        if (FFreed)
            ++*FFreed;
    }
    int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) override {
        WriteCalls.push_back(count);
        Written.insert(Written.end(), buffer + offset, buffer + offset + count);
        return count;
    }
    void RaiseLastError() override { throw SocketException("closed by peer", 10054); }
    int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override {
        ReadCalls.push_back(count);
        // An exhausted script reads as 0 bytes. While Connected is true, ReadLine answers that by
        // calling RaiseLastError.
        if (Chunks.empty())
            return 0;
        std::string& c = Chunks.front();
        // A read never joins two chunks, so chunk borders are read borders. A chunk longer than
        // count is handed out over several reads.
        const int32_t n = std::min<int32_t>(count, static_cast<int32_t>(c.size()));
        std::memcpy(buffer + offset, c.data(), static_cast<size_t>(n));
        c.erase(0, static_cast<size_t>(n));
        if (c.empty())
            Chunks.pop_front();
        return n;
    }

private:
    std::atomic<int>* FFreed;
};

// Releases the test's reference at the end of a scope.
struct THold {
    TFakeWebHandler* H = new TFakeWebHandler();
    ~THold() { TQvWebHandler::Release(H); }
    TFakeWebHandler* operator->() const { return H; }
};

TEST(WebHandlerRefs, ReleaseFreesWithTheLastReference) {
    TQvWebHandler::Release(nullptr);
    std::atomic<int> freed{0};
    auto* h = new TFakeWebHandler(&freed);
    // A new handler already carries one reference, so this makes two and the first Release below
    // must leave it alive.
    h->AddRef();
    TQvWebHandler::Release(h);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(h->RefCount(), 1);
    TQvWebHandler::Release(h);
    EXPECT_EQ(freed, 1);
}

TEST(WebHandlerRefs, ReferencesHeldAndDroppedOnManyThreads) {
    std::atomic<int> freed{0};
    auto* h = new TFakeWebHandler(&freed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h] {
            // Each thread pairs its calls on top of the creator's reference, so the count cannot
            // reach zero here. A lost update would show as a wrong RefCount or an early free.
            for (int i = 0; i < 20000; ++i) {
                h->AddRef();
                TQvWebHandler::Release(h);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(h->RefCount(), 1);
    TQvWebHandler::Release(h);
    EXPECT_EQ(freed, 1);
}

TEST(WebHandlerWrite, BufferedWritesGatherAndBypass) {
    struct {
        std::vector<int32_t> Writes;
        std::vector<int32_t> Calls;
        int32_t Kept;
    } const cases[] = {
        {{100}, {}, 100},
        {{20000}, {20000}, 0},
        {{10000, 10000}, {16384}, 3616},
        {{10000, 30000}, {16384, 23616}, 0},
        {{16384}, {16384}, 0},
    };
    // The buffer holds 16384 bytes. With 10000 kept, a write of 10000 adds 6384 to fill it, sends
    // 16384 and keeps 3616. A write of 30000 also fills it with 6384, then the remaining 23616 go
    // out in one call without being gathered.
    for (const auto& c : cases) {
        THold h;
        h->StartWriteBuffering();
        TBytes sent;
        for (int32_t n : c.Writes) {
            const TBytes data = testutil::Pattern(static_cast<size_t>(n), static_cast<uint32_t>(sent.size()));
            EXPECT_EQ(h->Write(data), n);
            sent.insert(sent.end(), data.begin(), data.end());
        }
        // Calls and SendCount must be checked before StopWriteBuffering, which sends the kept
        // bytes and so adds a call.
        EXPECT_EQ(h->WriteCalls, c.Calls);
        EXPECT_EQ(h->SendCount(), c.Kept);
        h->StopWriteBuffering();
        EXPECT_EQ(h->Written, sent); // nothing lost, nothing reordered
    }
}

TEST(WebHandlerWrite, UnbufferedAndLines) {
    THold h;
    h->StopWriteBuffering();
    EXPECT_TRUE(h->WriteCalls.empty());
    h->WriteLine("");
    h->WriteLine("GET / HTTP/1.1");
    h->WriteLine("\xd0\x96", Encoding::Unicode()); // U+0416 in UTF-16LE
    // The length is explicit because the UTF-16LE line holds zero bytes: 2 for the empty line, 16
    // for the request line and 6 for the last one, whose line end is encoded too.
    EXPECT_EQ(std::string(h->Written.begin(), h->Written.end()),
              std::string("\r\nGET / HTTP/1.1\r\n\x16\x04\r\0\n\0", 24));
    EXPECT_EQ(h->WriteCalls.size(), 3u);
}

TEST(WebHandlerRead, LinesEndOnlyAtCarriageReturnLineFeed) {
    THold h;
    h->Chunks = {std::string("a\nb\r\nabc\r\ndef\r\n")};
    std::string line;
    h->ReadLine(line);
    EXPECT_EQ(line, "a\nb");
    h->ReadLine(line);
    EXPECT_EQ(line, "abc");
    h->ReadLine(line);
    EXPECT_EQ(line, "def");
    // One read brought all 15 bytes and the later lines came from the buffer, whose end returns to
    // 0 once everything is consumed.
    EXPECT_EQ(h->ReadCalls.size(), 1u);
    EXPECT_EQ(h->ReceiveEnd(), 0);
}

TEST(WebHandlerRead, LineEndSplitAcrossReadsAndEmptyLines) {
    THold h;
    // Both line ends are cut between carriage return and line feed, so the search must carry on
    // across a refill. The second chunk ends the first line and starts the end of the empty one.
    h->Chunks = {"x\r", "\n\r", "\nlone\rcr\r\n"};
    std::string line;
    h->ReadLine(line);
    EXPECT_EQ(line, "x");
    h->ReadLine(line);
    EXPECT_EQ(line, "");
    h->ReadLine(line);
    EXPECT_EQ(line, "lone\rcr");
}

TEST(WebHandlerRead, NotConnectedReturnsAtOnceAndEndRaises) {
    THold h;
    h->Chunks = {"abc\r\n"};
    // The whole line is buffered before the connection drops, so the empty result below shows that
    // ReadLine checks the connection before it looks at the buffer. The bytes stay there for the
    // later call.
    h->FillReceiveBuffer(5, -1);
    h->Connected = false;
    std::string line = "stale";
    h->ReadLine(line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(h->ReceiveEnd(), 5);
    h->Connected = true;
    h->ReadLine(line);
    EXPECT_EQ(line, "abc");
    EXPECT_THROW(h->ReadLine(line), SocketException); // the connection delivers nothing
}

TEST(WebHandlerRead, CancelledTokenIsNoticedAfterARead) {
    THold h;
    h->Chunks = {"no line end yet"};
    THxCancellationToken token;
    token.Cancel();
    std::string line;
    EXPECT_THROW(h->ReadLine(line, &token), OperationCanceledException);
    EXPECT_EQ(h->ReceiveEnd(), 15); // the bytes of that read stay buffered
}

TEST(WebHandlerRead, TooLongLineIsRefused) {
    THold h;
    for (int i = 0; i < 100; ++i)
        h->Chunks.push_back(std::string(32768, 'a'));
    std::string line;
    try {
        h->ReadLine(line);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Read string is too large to process");
    }
    // All 100 chunks of 32768 bytes were taken in before the refusal; one more read would have
    // found the script empty.
    EXPECT_EQ(h->ReceiveEnd(), 3276800);
}

TEST(WebHandlerRead, SmallReadsRefillLargeReadsGoDirect) {
    THold h;
    h->Chunks = {"abcd", std::string(40000, 'z')};
    h->FillReceiveBuffer(1, -1);
    uint8_t out[5000];
    EXPECT_EQ(h->Read(out, 0, 10), 10); // 4 buffered, then one refill
    EXPECT_EQ(h->ReadCalls.back(), 32768);
    // Drops what the refill left over, so that the second half again starts with exactly 4
    // buffered bytes.
    h->ResetReceiveBuffer();
    h->Chunks = {"wxyz", std::string(40000, 'z')};
    h->FillReceiveBuffer(1, -1);
    EXPECT_EQ(h->Read(out, 0, 4096), 4096);
    // The 4 buffered bytes are copied first and only the missing 4096 - 4 are asked for, instead
    // of a 32768 byte refill.
    EXPECT_EQ(h->ReadCalls.back(), 4092);
    EXPECT_EQ(std::string(out, out + 5), "wxyzz");
}

TEST(WebHandlerRead, NullBufferSkipsAndStreamsReceive) {
    THold h;
    h->Chunks = {"0123456789"};
    EXPECT_EQ(h->Read(nullptr, 0, 4), 4);
    TMemoryStream stream;
    // Asking for 100 returns the 6 bytes that are left after the skip; the count is an upper
    // limit.
    EXPECT_EQ(h->ReadToStream(&stream, 100), 6);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(std::string(static_cast<const char*>(stream.Memory()), 6), "456789");
}

TEST(WebHandlerRead, FillReceiveBufferReadsOnlyWhenNeeded) {
    THold h;
    h->Chunks = {"abc", "def"};
    EXPECT_EQ(h->FillReceiveBuffer(2, -1), 3);
    EXPECT_EQ(h->FillReceiveBuffer(2, -1), 3);
    EXPECT_EQ(h->ReadCalls.size(), 1u);
    EXPECT_EQ(h->FillReceiveBuffer(5, 0), 6); // WaitForData is true: bytes are buffered
    // With the script used up, a minimum beyond the buffer's length neither raises nor enlarges
    // it; the result is still the total held.
    EXPECT_EQ(h->FillReceiveBuffer(100000, -1), 6);
    EXPECT_EQ(h->ReceiveBufferLength(), 65536);
}

// ---- over a real connection

class TVioWebHandler : public TQvWebHandler {
public:
    explicit TVioWebHandler(int fd) : Vio(fd) {}
    bool GetConnected() override { return Vio.GetConnected(); }
    testutil::TFdVio Vio;

protected:
    int32_t InternalWrite(const uint8_t* buffer, int32_t offset, int32_t count) override {
        return Vio.Write(buffer, offset, count);
    }
    void RaiseLastError() override {
        // The transport may have no error text, so a fixed word keeps the exception's message from
        // being empty.
        throw SocketException(Vio.LastErrorMessage().empty() ? "closed" : Vio.LastErrorMessage(),
                              Vio.LastError());
    }
    int32_t InternalRead(uint8_t* buffer, int32_t offset, int32_t count) override {
        return Vio.ReadNoWait(buffer, offset, count);
    }
};

TEST(WebHandlerRealSocket, HeadAndBodyFromAPeerSplittingEveryFewBytes) {
    const std::string body(5000, 'b');
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nX: a\nb\r\n\r\n" + body;
    testutil::TPythonPeer peer(testutil::TPythonPeer::Hex(response), {1, 3, 2, 700}, 1);
    const int fd = peer.Connect();
    ASSERT_GE(fd, 0);
    auto* h = new TVioWebHandler(fd);
    std::vector<std::string> lines;
    // Any non-empty start value enters the loop. The empty line that closes the head ends it and
    // is recorded as well.
    std::string line = "x";
    while (!line.empty()) {
        h->ReadLine(line);
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 5000", "X: a\nb", ""}));
    std::string got;
    uint8_t buf[4096];
    // Reading the head may have buffered part of the body, which Read has to deliver first. Read
    // may return less than asked, hence the loop, and the request is capped at what is missing:
    // after 4096 bytes, at most 904.
    while (got.size() < body.size()) {
        const int32_t n =
            h->Read(buf, 0, static_cast<int32_t>(std::min<size_t>(4096, body.size() - got.size())));
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, body);
    TQvWebHandler::Release(h);
}

TEST(WebHandlerRealSocket, BufferedWritesArriveWhole) {
    testutil::TSocketPair pair;
    auto* h = new TVioWebHandler(pair.Ours);
    h->StartWriteBuffering();
    h->WriteLine("POST /t HTTP/1.1");
    const TBytes data = testutil::Pattern(50000, 5);
    h->Write(data);
    // Sends what is still gathered, so it has to come before the Release that closes the
    // descriptor.
    h->StopWriteBuffering();
    TQvWebHandler::Release(h); // closes our end
    std::string received;
    char buf[8192];
    // The loop ends when recv returns 0, which needs our end closed first. Nothing here reads
    // until all 50018 bytes are written, so a larger payload would also need room in the socket
    // buffers.
    for (ssize_t n; (n = ::recv(pair.Theirs, buf, sizeof buf, 0)) > 0;)
        received.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(received, "POST /t HTTP/1.1\r\n" + std::string(data.begin(), data.end()));
}

} // namespace
} // namespace tessaly
