/*
 * Drives the secure controller over a scripted transport instead of a socket. Push queues bytes
 * for the controller to read, while Sent, ReadSizes and Closes record what it wrote, how much it
 * asked for and how often it closed. A test fills the options, makes the controller, attaches the
 * transport and then connects; pushing Done beforehand lets the handshake finish. The controller
 * goes on using the caller's options object, so changes made after its creation count and the
 * object must outlive it.
 */
#include "tls/HxSecureController.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ControllerTestUtil.h"
#include "TlsTestUtil.h"
#include "transport/QvVio.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Content type 22 is handshake, and the body is a ClientHello header: type 1 with a three-byte
// length of 0.
const TBytes ClientHello = Record(22, {1, 0, 0, 0});
// The record that ends the handshake in these tests. With its 5-byte header and a single body byte
// it is 6 bytes long.
const TBytes Done = Record(22, {0xFF});

} // namespace

// Each step repairs the previous fault and exposes the next, which pins the order of the checks:
// handlers, protocols, cipher suites, then the server's certificate. A refused Connect leaves the
// controller usable, as the same one connects at the end.
TEST(HxSecureController, StartChecks) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    c->OnReceiveData = nullptr;
    ExpectHxError([&] { c->Connect(); }, seInvalidInputArgs);
    EXPECT_TRUE(t.TakeSent().empty());
    // Attaching again puts back the receive handler removed above.
    t.Attach(*c);
    o.Protocols = {};
    ExpectHxError([&] { c->Connect(); }, seNormalConnectionIsNotSupported);
    o.Protocols = {spTls12};
    o.CipherAlgorithms.clear();
    ExpectHxError([&] { c->Connect(); }, seInvalidCipherAlgorithm);
    o.SetCipherAlgorithms({caRSA_AES_128_CBC_SHA});
    o.ConnectionEnd = ceServer;
    ExpectHxError([&] { c->Connect(); }, seServerCertificateNotSpecified);
    EXPECT_TRUE(t.TakeSent().empty());
    EXPECT_TRUE(t.ReadSizes.empty());

    // A server that reads in the background does not touch the transport in Connect.
    o.OnCertificateRequest = [](const THxDistinguishedNameList*, THxCertificateArray&) {};
    // A handler is enough to pass the certificate check, even one that supplies nothing.
    o.StartAsyncReceive = true;
    c->Connect();
    EXPECT_TRUE(t.ReadSizes.empty());
    EXPECT_TRUE(t.TakeSent().empty());
}

// A server whose handshake the background reader runs gets the handshake's time-out
// as a whole from Connect, as one that handshakes in Connect does: the peer's chain
// check and each message are bounded by it. The handshake's end clears it, and one
// begun later (a renegotiation) gets its own from its start. No time-out, no bound.
TEST(HxSecureController, BackgroundServerHandshakeHasItsTimeOut) {
    THxSecurityOptions o;
    ClientOptions(o);
    o.ConnectionEnd = ceServer;
    o.OnCertificateRequest = [](const THxDistinguishedNameList*, THxCertificateArray&) {};
    o.StartAsyncReceive = true;
    o.Timeout = 60000;
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    c->Connect();
    TRecordLayer& records = c->RecordLayer();
    // The clock already runs when Connect returns, so the time left lies above 0 and at most at
    // the full 60000 ms. -1 is the answer when there is no bound.
    EXPECT_GT(records.HandshakeTimeLeft(), 0);
    EXPECT_LE(records.HandshakeTimeLeft(), 60000);
    records.SetHandshaking(false);
    EXPECT_EQ(records.HandshakeTimeLeft(), -1);
    records.SetHandshaking(true);
    EXPECT_GT(records.HandshakeTimeLeft(), 0);
    records.SetHandshaking(false);

    // A time-out of 0 means unlimited, so -1 is expected even while a handshake is under way.
    o.Timeout = 0;
    auto unbounded = MakeController(o);
    t.Attach(*unbounded);
    unbounded->Connect();
    EXPECT_EQ(unbounded->RecordLayer().HandshakeTimeLeft(), -1);
    unbounded->RecordLayer().SetHandshaking(false);
    unbounded->RecordLayer().SetHandshaking(true);
    EXPECT_EQ(unbounded->RecordLayer().HandshakeTimeLeft(), -1);
}

TEST(HxSecureController, ClientHandshakeReadsAfterItsFirstFlight) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    bool helloFirst = false;
    // Copied before the handler is replaced, so that the wrapper can still reach the transport's
    // own read.
    auto read = c->OnReceiveData;
    c->OnReceiveData = [&](uint8_t* data, int32_t offset, int32_t count) {
        // True just before the first read, as the transport logs a size when it is read. The look
        // at Sent must therefore come before the call to read.
        if (t.ReadSizes.empty())
            helloFirst = t.Sent == ClientHello;
        return read(data, offset, count);
    };
    // The peer's flight: an ignored handshake record, then the last one split over reads.
    TBytes flight = Record(22, {2});
    const TBytes done = Done;
    flight.insert(flight.end(), done.begin(), done.begin() + 3);
    t.Push(flight);
    // Limits the first read to 6 + 3 = 9 bytes: the ignored record and the first 3 bytes of the
    // last one. Of that record's 5-byte header 2 bytes are then missing, and after them its 1-byte
    // body, which gives the reads of 2 and 1.
    t.MaxRead = static_cast<int32_t>(flight.size());
    t.Push(TBytes(done.begin() + 3, done.end()));
    c->Connect();
    EXPECT_TRUE(helloFirst);
    EXPECT_FALSE(c->RecordLayer().GetHandshaking());
    // One read of 36864 for the flight, then exactly the missing bytes of the split
    // record: the rest of its header, then its body.
    EXPECT_EQ(t.ReadSizes, (std::vector<int32_t>{36864, 2, 1}));
}

TEST(HxSecureController, TransportEndDuringHandshakeIsConnectionClosed) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    // Nothing was pushed, so the first read already meets the end of the transport. The
    // ClientHello has gone out by then.
    ExpectHxError([&] { c->Connect(); }, seConnectionClosed);
    EXPECT_EQ(t.TakeSent(), ClientHello);
}

TEST(HxSecureController, ReceiveAndCloseNotify) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Done);
    c->Connect();
    // Discards the ClientHello so that the later check sees nothing but the answer to the alert.
    t.TakeSent();
    TBytes stream = Record(23, {'a', 'b', 'c'});
    // An alert record: level 1 is warning, description 0 is close_notify.
    const TBytes close = Record(21, {1, 0});
    stream.insert(stream.end(), close.begin(), close.end());
    t.Push(stream);
    uint8_t buffer[8];
    // Takes 2 of the 3 bytes and leaves 'c' buffered for the next call. The alert is acted on once
    // the data has been handed out, and then the result is 0.
    EXPECT_EQ(c->Receive(buffer, 0, 2), 2);
    const size_t reads = t.ReadSizes.size();
    EXPECT_EQ(c->Receive(buffer, 2, 8 - 2), 1) << "buffered data comes without a read";
    EXPECT_EQ(t.ReadSizes.size(), reads);
    EXPECT_EQ(TBytes(buffer, buffer + 3), TBytes({'a', 'b', 'c'}));
    EXPECT_EQ(c->Receive(buffer, 0, 8), 0);
    EXPECT_TRUE(c->Closed());
    EXPECT_EQ(t.Closes, 1);
    EXPECT_EQ(t.TakeSent(), close) << "close_notify answered";
    ExpectHxError([&] { c->Send(buffer, 0, 1); }, seConnectionClosed);
    ExpectHxError([&] { c->Receive(buffer, 0, 1); }, seConnectionClosed);
    ExpectHxError([&] { c->Renegotiate(); }, seInvalidOperation);
    c->Disconnect();
    EXPECT_EQ(t.Closes, 2) << "once more by Disconnect on a closed session";
}

TEST(HxSecureController, TransportEndWithoutCloseNotifyIsAnError) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Done);
    c->Connect();
    t.Push(Record(23, {'x'}));
    uint8_t buffer[4];
    EXPECT_EQ(c->Receive(buffer, 0, 4), 1);
    // The byte that arrived is still delivered first. After it, a bare end raises instead of
    // returning 0, so a cut stream cannot pass for a complete one.
    ExpectHxError([&] { c->Receive(buffer, 0, 4); }, seConnectionClosed);
}

TEST(HxSecureController, WaitingReceiveTimesOut) {
    THxSecurityOptions o;
    ClientOptions(o);
    // Receive now waits for the buffer to be filled by somebody else instead of reading the
    // transport itself, so the time-out applies to that wait.
    o.UseAsyncReceive = true;
    o.Timeout = 100;
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Done);
    c->Connect();
    uint8_t buffer[4];
    try {
        c->Receive(buffer, 0, 4);
        ADD_FAILURE();
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), "The reading timed out after 100 milliseconds");
        EXPECT_EQ(e.ErrorCode(), 503);
    }
    EXPECT_FALSE(c->Closed());
    const uint8_t data[] = {7, 8};
    // Stands in for the background reader. A time-out leaves the session open, so data that comes
    // later is still received.
    c->ReceiveBuffer().Write(data, 0, 2);
    EXPECT_EQ(c->Receive(buffer, 0, 4), 2);
}

TEST(HxSecureController, FlushFailureIsRaisedOnceThenClosed) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Done);
    c->Connect();
    // Replaced after Connect, so the handshake still goes through. The handler's exception must
    // reach the sender with its own type and text; later sends get the general closed error.
    c->OnSendData = [](const uint8_t*, int32_t, int32_t) { throw std::runtime_error("wire cut"); };
    const uint8_t data[] = {1};
    try {
        c->Send(data, 0, 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "wire cut");
    }
    EXPECT_TRUE(c->Closed());
    ExpectHxError([&] { c->Send(data, 0, 1); }, seConnectionClosed);
}

// A session that another thread's read closed with a failure (the peer cut the
// connection before close_notify): a send is told of it once, and the failure stays
// kept for the reader, who must not see a clean end.
TEST(HxSecureController, SendLeavesTheReadersFailureForTheReader) {
    THxSecurityOptions o;
    ClientOptions(o);
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Done);
    c->Connect();
    // Plays the part of the reading thread, which closes the session and keeps the reason.
    c->CloseWithError(std::make_exception_ptr(std::runtime_error("cut before close_notify")));
    const uint8_t data[] = {1};
    try {
        c->Send(data, 0, 1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cut before close_notify");
    }
    ExpectHxError([&] { c->Send(data, 0, 1); }, seConnectionClosed);
    EXPECT_TRUE(c->GetLastError() != nullptr);
}

TEST(HxSecureController, SendWaitsForAHandshakeUpToTheTimeout) {
    THxSecurityOptions o;
    ClientOptions(o);
    o.Timeout = 50;
    TTransport t;
    auto c = MakeController(o);
    t.Attach(*c);
    t.Push(Done);
    c->Connect();
    // Starts a handshake that no peer will finish. Send then waits the 50 ms and gives up, while a
    // second renegotiation and a shutdown are refused as long as it is pending.
    c->Renegotiate();
    const uint8_t data[] = {1};
    ExpectHxError([&] { c->Send(data, 0, 1); }, seTimeoutSession);
    ExpectHxError([&] { c->Renegotiate(); }, seInvalidOperation);
    ExpectHxError([&] { c->Shutdown(); }, seInvalidOperation);
}

TEST(HxSecureController, DisconnectAndDestroyCallTheCloseHandler) {
    THxSecurityOptions o;
    ClientOptions(o);
    {
        // Declared before the controller, so it is destroyed after it and is still there when the
        // close handler runs.
        TTransport t;
        auto c = MakeController(o);
        t.Attach(*c);
        c->Disconnect();
        EXPECT_EQ(t.Closes, 2) << "once in the close step, once by Disconnect";
        c.reset();
        EXPECT_EQ(t.Closes, 2);
    }
    {
        TTransport t;
        auto c = MakeController(o);
        t.Attach(*c);
        // Destroying a controller that was never disconnected makes the same two calls as
        // Disconnect. In the block above Disconnect had already made them, so destruction added
        // none.
        c.reset();
        EXPECT_EQ(t.Closes, 2);
    }
    {
        // Set in the last block because the options are shared by the three. With it, destruction
        // leaves the transport open and closing it falls to the caller.
        o.DisableCloseOnDestroy = true;
        TTransport t;
        auto c = MakeController(o);
        t.Attach(*c);
        c.reset();
        EXPECT_EQ(t.Closes, 0);
    }
}
