// The frame layer, sending and receiving over a memory transport: header forms, one
// masking key per frame, frames that arrive in pieces, the receive buffer's growth
// and compaction, fragments out, the close frame's payload, the receive calls'
// counts and waits, control frames and their limits.

#include <gtest/gtest.h>

#include "crypto/QvRNG.h"
#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;

std::string StreamText(TMemoryStream& stream) {
    std::string text(static_cast<size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    if (!text.empty())
        stream.ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
    return text;
}

std::string ErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// Counts the four-byte draws (masking keys) and hands out a fixed pattern.
class TCountingRandom : public IHxRandom {
public:
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        if (count == 4)
            ++Draws;
        auto* p = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < count; ++i)
            p[i] = static_cast<uint8_t>(0xA5 + i + Draws);
    }
    std::atomic<int> Draws{0};
};

TEST(HxWebSocketFrames, HeaderFormsAndMasking) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    struct TRow {
        int32_t Size;
        TBytes Header;
    };
    const TRow rows[] = {
        {125, {0x82, 0xFD}},
        {126, {0x82, 0xFE, 0x00, 0x7E}},
        {65535, {0x82, 0xFE, 0xFF, 0xFF}},
        {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0, 0}},
        {0, {0x82, 0x80}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Size);
        TBytes payload(static_cast<size_t>(row.Size));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 7);
        c.Send(payload, 0, row.Size, mtBinary, true);
        const TBytes wire = vio->TakeWritten();
        ASSERT_EQ(row.Header.size() + 4 + payload.size(), wire.size());
        EXPECT_TRUE(std::equal(row.Header.begin(), row.Header.end(), wire.begin()));
        const auto frames = ParseFrames(wire);
        ASSERT_EQ(1u, frames.size());
        EXPECT_TRUE(frames[0].Masked);
        EXPECT_EQ(payload, frames[0].Payload);
    }
}

TEST(HxWebSocketFrames, OneMaskingKeyPerFrame) {
    auto random = std::make_shared<TCountingRandom>();
    SetWebSocketRandomSourceHook([random] { return std::shared_ptr<IHxRandom>(random); });
    THxWebSocketClient c;
    SetWebSocketRandomSourceHook(nullptr);
    TMemoryVio* vio = OpenOnMemory(c, true);
    c.Options()->SetMaxFragmentSize(1000);
    const TBytes message(2500, 0x41);
    c.Send(message, 0, 2500, mtBinary, true);
    c.SendPong();
    c.SendHeartBeatPing();
    EXPECT_EQ(5, random->Draws.load());
    const auto frames = ParseFrames(vio->TakeWritten());
    ASSERT_EQ(5u, frames.size());
    // 1000 / 1000 / 500: a binary frame, then continuations, the last one final.
    EXPECT_EQ((std::vector<int>{2, 0, 0, 10, 9}),
              (std::vector<int>{frames[0].Opcode, frames[1].Opcode, frames[2].Opcode, frames[3].Opcode,
                                frames[4].Opcode}));
    EXPECT_EQ(1000u, frames[0].Payload.size());
    EXPECT_EQ(1000u, frames[1].Payload.size());
    EXPECT_EQ(500u, frames[2].Payload.size());
    EXPECT_FALSE(frames[1].Fin);
    EXPECT_TRUE(frames[2].Fin);
}

TEST(HxWebSocketFrames, MessageTypeChangeMidMessageIsRefused) {
    THxWebSocketClient c;
    c.Options()->SetReadWriteTimeout(0);
    TMemoryVio* vio = OpenOnMemory(c, true);
    const TBytes part = Bytes("abc");
    c.Send(part, 0, 3, mtText, false);
    EXPECT_EQ("The MessageType argument is not equal to the previous value",
              ErrorText([&] { c.Send(part, 0, 3, mtBinary, true); }));
    // A ping goes out between two fragments; its pong never comes.
    EXPECT_EQ("Timeout expired, server has not responded", ErrorText([&] { c.Ping(TBytes()); }));
    c.Send(part, 0, 3, mtText, true);
    const auto frames = ParseFrames(vio->TakeWritten());
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(1, frames[0].Opcode);
    EXPECT_EQ(9, frames[1].Opcode);
    EXPECT_EQ(0, frames[2].Opcode);
    EXPECT_TRUE(frames[2].Fin);
    EXPECT_EQ("Use the Close method to send the close message",
              ErrorText([&] { c.Send(part, 0, 3, mtClose, true); }));
    const std::vector<std::pair<std::function<void()>, std::string>> bad = {
        {[&] { c.Send(part, -1, 1, mtText, true); }, "Offset"},
        {[&] { c.Send(part, 4, 0, mtText, true); }, "Offset"},
        {[&] { c.Send(part, 1, 3, mtText, true); }, "Count"},
        {[&] { c.Send(nullptr, 2, mtText, true); }, "Data"},
        {[&] { c.Ping(TBytes(126)); }, "Data"},
        {[&] { c.SendPong(TBytes(126)); }, "Data"},
    };
    for (const auto& [call, name] : bad)
        EXPECT_EQ("Invalid input argument: " + name, ErrorText(call));
}

TEST(HxWebSocketFrames, CloseFramePayload) {
    struct TRow {
        THxWebSocketCloseStatus Status;
        std::string Reason;
        TBytes Payload;
    };
    std::string longReason;
    for (int i = 0; i < 100; ++i)
        longReason += "\xC3\xA9"; // 200 bytes of two-byte characters
    TBytes cut{0x03, 0xE8};
    cut.insert(cut.end(), longReason.begin(), longReason.begin() + 122);
    const TRow rows[] = {
        {csNormalClosure, "bye", {0x03, 0xE8, 0x62, 0x79, 0x65}},
        {csNormalClosure, longReason, cut},
        {csEmpty, "x", {}},
        {csAbnormalClosure, "x", {}},
        {csTLSHandshakeError, "", {}},
        {csUnknown, "", {}},
        {csPolicyViolation, "", {0x03, 0xF0}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Status));
        THxWebSocketClient c;
        c.Options()->SetReadWriteTimeout(0);
        TMemoryVio* vio = OpenOnMemory(c, true);
        c.Close(row.Status, row.Reason);
        const auto frames = ParseFrames(vio->TakeWritten());
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(8, frames[0].Opcode);
        EXPECT_EQ(row.Payload, frames[0].Payload);
        // No answer came: the link ended abnormally.
        EXPECT_EQ(sAborted, c.State());
        EXPECT_EQ(1006u, c.CloseStatusCode());
        // A second Close finds the connection released and sends nothing.
        c.Close();
        EXPECT_TRUE(vio == nullptr || vio->TakeWritten().empty());
    }
}

TEST(HxWebSocketFrames, SplitFrameIsReadWhenWhole) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    const TBytes frame = ServerFrame(2, TBytes(300, 0x33));
    TBytes data;
    THxWebSocketFrameType type;
    bool final = false;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        vio->Push({frame[i]});
        ASSERT_FALSE(c.ReadFrame(data, type, final)) << i;
        EXPECT_EQ(0, c.ReceiveReadPos());
    }
    vio->Push({frame.back()});
    ASSERT_TRUE(c.ReadFrame(data, type, final));
    EXPECT_EQ(ftBinary, type);
    EXPECT_TRUE(final);
    EXPECT_EQ(TBytes(300, 0x33), data);
}

TEST(HxWebSocketFrames, ReceiveBufferGrowthAndCompaction) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    TBytes data;
    THxWebSocketFrameType type;
    bool final = false;
    vio->Push(ServerFrame(2, TBytes(70000, 1)));
    ASSERT_TRUE(c.ReadFrame(data, type, final));
    EXPECT_EQ(70000u, data.size());
    // Once the frame is out, a buffer grown past its usual size goes back to it.
    EXPECT_EQ(static_cast<int32_t>(THxWebSocketClient::ReceiveBufferKeep), c.ReceiveBufferLength());
    // 3000 parsed bytes in front of 10 unparsed ones are moved out; 1000 are not.
    for (const auto& [parsed, pos] : {std::pair{3000, 0}, std::pair{1000, 1000}}) {
        TBytes bytes = ServerFrame(2, TBytes(static_cast<size_t>(parsed - 4), 2));
        const TBytes next = ServerFrame(2, TBytes(200, 3));
        bytes.insert(bytes.end(), next.begin(), next.begin() + 10);
        vio->Push(bytes);
        ASSERT_TRUE(c.ReadFrame(data, type, final));
        EXPECT_EQ(pos, c.ReceiveReadPos());
        EXPECT_EQ(pos + 10, c.ReceiveCount());
        vio->Push(TBytes(next.begin() + 10, next.end()));
        ASSERT_TRUE(c.ReadFrame(data, type, final));
        EXPECT_EQ(TBytes(200, 3), data);
    }
}

// A header announcing a large payload costs nothing before the payload comes: the
// buffer grows with the bytes that arrive. Before, the header alone allocated the
// whole announced size (up to MaxMessageSize, 64 MiB).
TEST(HxWebSocketFrames, AnnouncedLengthAllocatesNothingAhead) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    const int32_t announced = c.Options()->MaxMessageSize();
    TBytes header{0x82, 127, 0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        header.push_back(static_cast<uint8_t>(announced >> shift));
    header.insert(header.end(), 100, 0x55);
    vio->Push(header);
    TBytes data;
    THxWebSocketFrameType type;
    bool final = false;
    ASSERT_FALSE(c.ReadFrame(data, type, final));
    EXPECT_LE(c.ReceiveBufferLength(), 4096);
    // 300 KiB more: the buffer holds what came, within twice its size.
    vio->Push(TBytes(300 * 1024, 0x55));
    ASSERT_FALSE(c.ReadFrame(data, type, final));
    EXPECT_LE(c.ReceiveBufferLength(), 2 * c.ReceiveCount());
    c.Abort();
}

// Half a frame left behind by a link that ended is gone when the next one opens.
TEST(HxWebSocketFrames, NextLinkStartsWithAnEmptyReceiveBuffer) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    const TBytes frame = ServerFrame(2, TBytes(300, 7));
    vio->Push(TBytes(frame.begin(), frame.begin() + 20));
    c.DoAsyncReceive();
    EXPECT_EQ(20, c.ReceiveCount());
    c.Abort();
    EXPECT_EQ(sAborted, c.State());
    TMemoryVio* next = OpenOnMemory(c, true);
    EXPECT_EQ(0, c.ReceiveCount());
    next->Push(ServerFrame(2, Bytes("fresh")));
    TBytes data;
    THxWebSocketFrameType type;
    bool final = false;
    ASSERT_TRUE(c.ReadFrame(data, type, final));
    EXPECT_EQ(Bytes("fresh"), data);
}

TEST(HxWebSocketFrames, ReceiveCounts) {
    THxWebSocketClient c;
    c.Options()->SetReadWriteTimeout(0);
    TMemoryVio* vio = OpenOnMemory(c, true);
    TBytes out(100);
    THxWebSocketMessageType type = mtBinary;
    bool eom = true;
    vio->Push(ServerFrame(1, TBytes(10, 'a'), false));
    vio->Push(ServerFrame(0, TBytes(20, 'b'), false));
    c.DoAsyncReceive();
    EXPECT_EQ(0, c.Receive(out, 0, 0, type, eom));
    EXPECT_EQ(mtText, type);
    EXPECT_EQ(30, c.Receive(out, 0, 100, type, eom));
    EXPECT_FALSE(eom);
    vio->Push(ServerFrame(0, TBytes(5, 'c')));
    c.DoAsyncReceive();
    EXPECT_EQ(5, c.Receive(out, 0, 100, type, eom));
    EXPECT_TRUE(eom);

    vio->Push(ServerFrame(1, TBytes(10, 'a'), false));
    vio->Push(ServerFrame(0, TBytes(20, 'b'), false));
    vio->Push(ServerFrame(0, TBytes(5, 'c')));
    c.DoAsyncReceive();
    EXPECT_EQ(35, c.Receive(out, 0, 100, type, eom));
    EXPECT_TRUE(eom);

    vio->Push(ServerFrame(2, TBytes(10, 'x')));
    c.DoAsyncReceive();
    std::vector<int> sizes;
    do
        sizes.push_back(c.Receive(out, 0, 4, type, eom));
    while (!eom);
    EXPECT_EQ((std::vector<int>{4, 4, 2}), sizes);

    // Two messages never join.
    vio->Push(ServerFrame(2, TBytes(5, '1')));
    vio->Push(ServerFrame(2, TBytes(5, '2')));
    c.DoAsyncReceive();
    EXPECT_EQ(5, c.Receive(out, 0, 100, type, eom));
    EXPECT_EQ('1', out[0]);
    EXPECT_EQ(5, c.Receive(out, 0, 100, type, eom));
    EXPECT_EQ('2', out[0]);
    EXPECT_EQ("Invalid input argument: Count", ErrorText([&] { c.Receive(out, 90, 11, type, eom); }));
    EXPECT_EQ("Invalid input argument: Offset", ErrorText([&] { c.Receive(out, 101, 0, type, eom); }));
}

// With OnMessage set, frames go to it and the receive calls are refused even with
// frames queued; after Abort nothing can be sent.
TEST(HxWebSocketFrames, ReceiveRefusedWithAHandlerAndSendRefusedAfterAbort) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    vio->Push(ServerFrame(2, TBytes(5, 'q')));
    c.DoAsyncReceive();
    ASSERT_EQ(1u, c.ReceivedFrameCount());
    c.OnMessage = [](TObject*, const TBytes&, THxWebSocketMessageType, bool) {};
    TBytes out(10);
    THxWebSocketMessageType type;
    bool eom = false;
    const std::string prohibited =
        "Calling the Receive method is prohibited when the OnMessage event handler is set";
    EXPECT_EQ(prohibited, ErrorText([&] { c.Receive(out, 0, 10, type, eom); }));
    EXPECT_EQ(prohibited, ErrorText([&] { c.ReceiveMessage(out, 10, type); }));
    c.Abort();
    EXPECT_EQ(sAborted, c.State());
    EXPECT_EQ("The operation is not allowed when the client is closed", ErrorText([&] { c.Send("late"); }));
}

// The byte-array ReceiveMessage waits for the message's last fragment.
TEST(HxWebSocketFrames, ReceiveMessageWaitsForTheRestOfTheMessage) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    vio->Push(ServerFrame(2, TBytes(3, 'a'), false));
    c.DoAsyncReceive();
    TBytes data;
    THxWebSocketMessageType type = mtText;
    EXPECT_EQ("No message arrived within the time-out of 50 ms",
              ErrorText([&] { c.ReceiveMessage(data, 50, type); }));

    std::thread reader([&] { c.ReceiveMessage(data, 10000, type); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vio->Push(ServerFrame(0, TBytes(4, 'b')));
    c.DoAsyncReceive();
    reader.join();
    EXPECT_EQ(Bytes("aaabbbb"), data);
    EXPECT_EQ(mtBinary, type);
    EXPECT_EQ(0u, c.ReceivedFrameCount());
    // The stream form names its time-out alike, and takes nothing: the stream stays
    // empty and the fragment queued until the message is whole.
    vio->Push(ServerFrame(2, TBytes(2, 'c'), false));
    c.DoAsyncReceive();
    TMemoryStream stream;
    EXPECT_EQ("No message arrived within the time-out of 40 ms",
              ErrorText([&] { c.ReceiveMessage(&stream, 40, type); }));
    EXPECT_EQ(0, stream.Size());
    EXPECT_EQ(1u, c.ReceivedFrameCount());
    vio->Push(ServerFrame(0, TBytes(1, 'd')));
    c.DoAsyncReceive();
    c.ReceiveMessage(&stream, 40, type);
    EXPECT_EQ("ccd", StreamText(stream));
}

// One binary message of 42 one-byte fragments sent 100 ms apart, read with the stream
// form under a 1,500 ms time-out: each call that times out leaves the caller's stream
// empty and the message queued, and a later call returns all 42 bytes. Before, each
// time-out kept the fragments it had taken (15 bytes each time), and the third call
// returned the last 12 bytes as a whole message.
TEST(HxWebSocketFrames, StreamReceiveThatTimesOutLeavesTheMessageWhole) {
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, false);
    TBytes message;
    for (int i = 0; i < 42; ++i)
        message.push_back(static_cast<uint8_t>('A' + i));
    std::thread server([&] {
        for (size_t i = 0; i < message.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            vio->Push(ServerFrame(i == 0 ? 2 : 0, {message[i]}, i + 1 == message.size()));
        }
    });
    int timeOuts = 0;
    TBytes got;
    THxWebSocketMessageType type = mtText;
    for (int call = 0; call < 8 && got.empty(); ++call) {
        TMemoryStream stream;
        const std::string error = ErrorText([&] { c.ReceiveMessage(&stream, 1500, type); });
        if (error.empty()) {
            const std::string text = StreamText(stream);
            got.assign(text.begin(), text.end());
            continue;
        }
        EXPECT_EQ("No message arrived within the time-out of 1500 ms", error);
        EXPECT_EQ(0, stream.Size());
        ++timeOuts;
    }
    server.join();
    EXPECT_GE(timeOuts, 2);
    EXPECT_EQ(message, got);
    EXPECT_EQ(mtBinary, type);
    EXPECT_EQ(0u, c.ReceivedFrameCount());
}

// A stream that refuses its write: the message stays queued, whole, for the next call.
TEST(HxWebSocketFrames, StreamThatFailsLeavesTheMessageQueued) {
    class TFullStream : public TMemoryStream {
    public:
        int32_t Write(const void*, int32_t) override { return 0; }
    };
    THxWebSocketClient c;
    TMemoryVio* vio = OpenOnMemory(c, true);
    vio->Push(ServerFrame(1, Bytes("abc"), false));
    vio->Push(ServerFrame(0, Bytes("def")));
    c.DoAsyncReceive();
    THxWebSocketMessageType type = mtBinary;
    TFullStream full;
    EXPECT_NE("", ErrorText([&] { c.ReceiveMessage(&full, 40, type); }));
    EXPECT_EQ(1u, c.ReceivedFrameCount());
    TMemoryStream stream;
    c.ReceiveMessage(&stream, 40, type);
    EXPECT_EQ("abcdef", StreamText(stream));
    EXPECT_EQ(mtText, type);
}

// A message Receive has begun to hand out is never returned whole by ReceiveMessage:
// the call refuses it, takes nothing and writes nothing, and Receive reads the rest.
// Cases: part of a whole queued message; the first fragment taken whole and the rest
// arriving after; part of a fragment that a later one then joins. Before, the rest came
// back as a whole message.
TEST(HxWebSocketFrames, MessagePartlyReadIsNeverReturnedWhole) {
    enum TStep { sPartOfWhole, sFirstFragmentThenRest, sPartThenJoin };
    const std::string partly =
        "The message waiting to be read was partly read by Receive: read its rest with Receive";
    for (const TStep step : {sPartOfWhole, sFirstFragmentThenRest, sPartThenJoin}) {
        for (const bool streamForm : {false, true}) {
            SCOPED_TRACE(std::to_string(step) + (streamForm ? " stream" : " bytes"));
            THxWebSocketClient c;
            TMemoryVio* vio = OpenOnMemory(c, true);
            TBytes out(100);
            THxWebSocketMessageType type = mtBinary;
            bool eom = true;
            if (step == sPartOfWhole) {
                vio->Push(ServerFrame(1, Bytes("abcdef")));
                c.DoAsyncReceive();
                ASSERT_EQ(2, c.Receive(out, 0, 2, type, eom));
            } else {
                vio->Push(ServerFrame(1, Bytes("abc"), false));
                c.DoAsyncReceive();
                ASSERT_EQ(step == sPartThenJoin ? 2 : 3,
                          c.Receive(out, 0, step == sPartThenJoin ? 2 : 3, type, eom));
                vio->Push(ServerFrame(0, Bytes("def")));
                c.DoAsyncReceive();
            }
            EXPECT_FALSE(eom);
            TMemoryStream stream;
            TBytes data{9};
            EXPECT_EQ(partly, ErrorText([&] {
                          if (streamForm)
                              c.ReceiveMessage(&stream, 40, type);
                          else
                              c.ReceiveMessage(data, 40, type);
                      }));
            EXPECT_EQ(0, stream.Size());
            const int32_t n = c.Receive(out, 0, 100, type, eom);
            EXPECT_EQ(step == sFirstFragmentThenRest ? "def" : "cdef",
                      std::string(out.begin(), out.begin() + n));
            EXPECT_TRUE(eom);
            EXPECT_EQ(mtText, type);
            // The next message is whole again.
            vio->Push(ServerFrame(2, Bytes("gh")));
            c.DoAsyncReceive();
            c.ReceiveMessage(data, 40, type);
            EXPECT_EQ(Bytes("gh"), data);
            c.Abort();
        }
    }
}

// A message the link ends inside, by the server's close frame or by the end of the
// connection, read by each receive form: ReceiveMessage drops it with an error that
// says so and reads the close message next; Receive hands out its part without
// EndOfMessage and stops there. Before, the part and the close frame's payload came
// back joined as one close message, and the stream form wrote the part and returned it
// with no error.
TEST(HxWebSocketFrames, MessageTheLinkEndsInsideIsNeverPassedOffAsWhole) {
    enum TForm { fBytes, fStream, fReceive };
    const std::string cut = "The link ended inside a message: its 3 bytes received are dropped";
    for (const bool byClose : {true, false}) {
        for (const TForm form : {fBytes, fStream, fReceive}) {
            SCOPED_TRACE(std::to_string(form) + (byClose ? " close frame" : " end of the connection"));
            THxWebSocketClient c;
            TMemoryVio* vio = OpenOnMemory(c, true);
            vio->Push(ServerFrame(2, Bytes("abc"), false));
            if (byClose)
                vio->Push(ServerFrame(8, {0x03, 0xE8}));
            else
                vio->EndInput();
            c.DoAsyncReceive();
            ASSERT_TRUE(WaitUntil([&] { return byClose ? c.State() == sClosed : c.State() == sAborted; }));
            THxWebSocketMessageType type = mtText;
            // What each call gave: its bytes and type, or its error.
            const auto next = [&]() -> std::string {
                TBytes data;
                TMemoryStream stream;
                bool eom = false;
                std::string error = ErrorText([&] {
                    if (form == fBytes) {
                        c.ReceiveMessage(data, 40, type);
                    } else if (form == fStream) {
                        c.ReceiveMessage(&stream, 40, type);
                        const std::string text = StreamText(stream);
                        data.assign(text.begin(), text.end());
                    } else {
                        data.resize(100);
                        data.resize(static_cast<size_t>(c.Receive(data, 0, 100, type, eom)));
                    }
                });
                if (!error.empty())
                    return stream.Size() == 0 ? error : error + " (stream written)";
                std::string shown = type == mtClose ? "close " : "data ";
                for (uint8_t b : data)
                    shown += b < 0x20 || b > 0x7E ? '.' : static_cast<char>(b);
                return form == fReceive ? shown + (eom ? " end" : " part") : shown;
            };
            std::vector<std::string> calls{next(), next()};
            std::vector<std::string> expected;
            if (form == fReceive)
                expected = {"data abc part", byClose ? "close .. end" : "No message is waiting to be read"};
            else
                expected = {cut, byClose ? "close .." : "No message is waiting to be read"};
            EXPECT_EQ(expected, calls);
            EXPECT_EQ(0u, c.ReceivedFrameCount());
        }
    }
}

// A link that ends without a close from the server has status 1006 and no reason:
// not the reason of the client's own close frame, whether the server left it
// unanswered or its write failed. Before, the reason read "bye".
TEST(HxWebSocketFrames, LinkWithoutTheServersCloseHasNoReason) {
    for (const bool writeFails : {false, true}) {
        SCOPED_TRACE(writeFails ? "the close frame's write fails" : "the close is not answered");
        THxWebSocketClient c;
        c.Options()->SetReadWriteTimeout(0);
        TMemoryVio* vio = OpenOnMemory(c, true);
        if (writeFails)
            vio->Shutdown();
        ErrorText([&] { c.Close(csNormalClosure, "bye"); });
        ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
        EXPECT_EQ(sAborted, c.State());
        EXPECT_EQ(1006u, c.CloseStatusCode());
        EXPECT_EQ("", c.CloseStatusDescription());
    }
}

// The server's close message is queued before the state moves: a reader that sees
// the state leave sOpen finds the message. Before, the state moved first, and a reader
// that came in between got "No message is waiting to be read" (6 clients in 3,840
// under load; a reader spinning on the state met it in about one round in five).
TEST(HxWebSocketFrames, CloseMessageIsQueuedBeforeTheStateMoves) {
    int missed = 0;
    for (int round = 0; round < 200; ++round) {
        THxWebSocketClient c;
        TMemoryVio* vio = OpenOnMemory(c, true);
        vio->Push(ServerFrame(8, {0x0F, 0xA0, 'a', 'p', 'p'}));
        std::string error;
        THxWebSocketMessageType type = mtText;
        std::atomic<bool> spinning{false};
        std::thread reader([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            spinning = true;
            while (c.State() == sOpen && std::chrono::steady_clock::now() < end) {
            }
            TBytes data;
            error = ErrorText([&] { c.ReceiveMessage(data, 5000, type); });
        });
        ASSERT_TRUE(WaitUntil([&] { return spinning.load(); }));
        c.DoAsyncReceive();
        reader.join();
        if (!error.empty()) {
            EXPECT_EQ("No message is waiting to be read", error);
            ++missed;
            continue;
        }
        EXPECT_EQ(mtClose, type);
        EXPECT_EQ(4000u, c.CloseStatusCode());
        EXPECT_EQ("app", c.CloseStatusDescription());
        EXPECT_EQ(sClosed, c.State());
    }
    EXPECT_EQ(0, missed);
}

TEST(HxWebSocketFrames, PingIsAnsweredAfterTheNotification) {
    THxWebSocketClient c;
    c.SetEventsCallMode(ecDirectly);
    TMemoryVio* vio = nullptr;
    size_t writtenInHandler = 99;
    c.OnControlMessage = [&](TObject*, THxWebSocketControlMessageType t) {
        if (t == cmtPing)
            writtenInHandler = vio->TakeWritten().size();
    };
    vio = OpenOnMemory(c, true);
    vio->Push(ServerFrame(9, {1, 2, 3, 4}));
    c.DoAsyncReceive();
    EXPECT_EQ(0u, writtenInHandler);
    const auto frames = ParseFrames(vio->TakeWritten());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(10, frames[0].Opcode);
    EXPECT_EQ((TBytes{1, 2, 3, 4}), frames[0].Payload);
}

// Without a handler the notifications are kept, the most recent 1024; every ping
// still gets its one pong.
TEST(HxWebSocketFrames, PendingControlMessagesAreBounded) {
    THxWebSocketClient c;
    c.SetEventsCallMode(ecDirectly);
    TMemoryVio* vio = OpenOnMemory(c, true);
    TBytes pings;
    for (int i = 0; i < 3000; ++i) {
        const TBytes f = ServerFrame(9, {});
        pings.insert(pings.end(), f.begin(), f.end());
    }
    vio->Push(pings);
    c.DoAsyncReceive();
    EXPECT_EQ(1024u, c.PendingControlMessageCount());
    EXPECT_EQ(3000u, ParseFrames(vio->TakeWritten()).size());
}

} // namespace
} // namespace tessaly

namespace tessaly {
namespace {

using namespace wstest;

// The close frame the client puts on the wire for each fault and each close frame it
// receives: the server's code echoed when valid, an empty body for none, and the
// cause's own code for everything it refuses.
TEST(HxWebSocketFrames, CloseCodeOnTheWire) {
    struct TRow {
        const char* Name;
        TBytes In;
        int Code; // -1: an empty body
    };
    TBytes masked = ServerFrame(1, Bytes("hi"));
    masked[1] |= 0x80;
    masked.insert(masked.begin() + 2, {0, 0, 0, 0});
    TBytes rsv = ServerFrame(1, Bytes("hi"));
    rsv[0] |= 0x40;
    const TBytes tooBig{0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0};
    const TRow rows[] = {
        {"masked", masked, 1002},
        {"rsv", rsv, 1002},
        {"opcode 3", ServerFrame(3, {}), 1002},
        {"bad utf-8", ServerFrame(1, {0xFF}), 1007},
        {"too big", tooBig, 1009},
        {"close 4000", ServerFrame(8, {0x0F, 0xA0}), 4000},
        {"close empty", ServerFrame(8, {}), -1},
        {"close 1005", ServerFrame(8, {0x03, 0xED}), 1002},
        {"close bad reason", ServerFrame(8, {0x03, 0xE8, 0xFF}), 1007},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        THxWebSocketClient c;
        c.Options()->SetMaxMessageSize(1 << 20);
        TMemoryVio* vio = OpenOnMemory(c, true);
        vio->Push(row.In);
        c.DoAsyncReceive();
        const auto frames = ParseFrames(vio->TakeWritten());
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(8, frames[0].Opcode);
        if (row.Code < 0) {
            EXPECT_TRUE(frames[0].Payload.empty());
        } else {
            ASSERT_GE(frames[0].Payload.size(), 2u);
            EXPECT_EQ(row.Code, frames[0].Payload[0] * 256 + frames[0].Payload[1]);
        }
        EXPECT_TRUE(Inactive(c));
    }
}

} // namespace
} // namespace tessaly
