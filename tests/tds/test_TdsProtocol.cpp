// The packet layer against a socket-pair peer: cutting messages into packets, the
// header checks, versions, the transport choice and the connection's keepalive.

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "runtime/RtlAssert.h"
#include "tds/TdsConsts.h"
#include "tds/TdsTestUtil.h"
#include "transport/QvVioHandler.h"
#include "transport/QvVioHttp.h"
#include "transport/QvVioTcp.h"

namespace tessaly {
namespace {

using namespace testutil;

// The client's protocol object on one end of a socket pair, while the test plays the server on the
// other end and sees the raw bytes.
struct TPeer {
    TPeer() : Protocol(TTestProtocol::New()) {
        Protocol->UseSocket(Pair.Ours, 5000);
        Pair.Ours = -1; // the transport owns it
        // With 8 bytes of header, 504 bytes of body fit into a packet; the sizes in the tests
        // below follow from that.
        Protocol->SetPacketSize(512);
    }
    // Everything the peer received, as packets: header fields and body sizes.
    std::vector<TTDSPacketHeader> Packets(std::string* bodies = nullptr) {
        // Gathers one message: the loop ends after the packet that carries the end-of-message bit,
        // so the next call starts with the next message. The count of 1000 only bounds a sender
        // that never sets the bit.
        std::vector<TTDSPacketHeader> out;
        for (int i = 0; i < 1000; ++i) {
            // A short result means that no further header came. It ends the loop without a
            // failure, so a test can check for an empty list when nothing should have been sent.
            const std::string h = RecvExact(Pair.Theirs, 8, 200);
            if (h.size() < 8)
                break;
            out.push_back(TTDSPacketHeader::ReadFrom(reinterpret_cast<const uint8_t*>(h.data())));
            // Length counts the header as well, so the body is 8 bytes less. The subtraction is
            // unsigned and needs a Length of at least 8.
            const std::string body = RecvExact(Pair.Theirs, out.back().Length - 8u);
            if (bodies != nullptr)
                *bodies += body;
            // A bit test, not an equality, because the last packet may carry other status bits
            // too, as in 0x09.
            if (out.back().Status & TdsStatusEndOfMessage)
                break;
        }
        return out;
    }
    // Status 1 is the end-of-message bit, so by default the packet is a whole message.
    void Send(uint8_t type, const std::string& body, uint8_t status = 1) {
        Pair.Send(WirePacket(type, status, body));
    }

    // Declared before Protocol and therefore constructed before it and destroyed after it,
    // whatever the initializer list says; the constructor body needs both.
    TSocketPair Pair;
    std::unique_ptr<TTestProtocol> Protocol;
};

// The body's pattern repeats every 251 bytes, which does not divide the 504 bytes of a packet: the
// first packet's body starts with 0 and the second's with 504 % 251 = 2. A packet sent twice,
// dropped or cut in the wrong place therefore shows.
std::unique_ptr<TTDSWriteMemoryStream> Message(size_t bodySize) {
    auto s = TTDS7WriteMemoryStream::Create();
    s->Clear();
    // Sets aside the 8 bytes of a packet header ahead of the body. They are not part of bodySize:
    // Message(504) goes out as one packet of 512.
    s->Reserve(8);
    for (size_t i = 0; i < bodySize; ++i)
        s->WriteByte(uint8_t(i % 251));
    return s;
}

// The packets of a message: lengths of each, end-of-message only on the last.
struct TCutCase {
    // Bytes of the message without any header.
    size_t Body;
    // The expected Length fields, headers included. For a body of 1300 they are 512, 512 and 300,
    // together 1324, which is 1300 and three headers of 8.
    std::vector<uint16_t> Lengths;
};

class TCutTest : public testing::TestWithParam<TCutCase> {};

TEST_P(TCutTest, CutsAMessageIntoPacketsOfTheNegotiatedSize) {
    const TCutCase& c = GetParam();
    TPeer peer;
    auto s = Message(c.Body);
    // The status 0x08 passed here must appear on every packet; the writer adds the end bit itself,
    // which makes 0x09 on the last.
    peer.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0x08, *s, -1);
    // Sending a request opens a response: until its reply has been read, the protocol counts as
    // waiting.
    EXPECT_FALSE(peer.Protocol->ResponseComplete());
    std::string bodies;
    const auto packets = peer.Packets(&bodies);
    ASSERT_EQ(packets.size(), c.Lengths.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].Length, c.Lengths[i]) << i;
        EXPECT_EQ(packets[i].Type, TdsPacketTypes::SqlBatch);
        EXPECT_EQ(packets[i].Status, i + 1 == packets.size() ? 0x09 : 0x08) << i;
        // Numbering starts at 1 for a message, not at 0.
        EXPECT_EQ(packets[i].PacketID, uint8_t(i + 1));
        EXPECT_EQ(packets[i].SPID, 0);
        EXPECT_EQ(packets[i].Window, 0);
    }
    // Checked fatally first, so the loop below cannot index past the end of the received bytes.
    ASSERT_EQ(bodies.size(), c.Body);
    for (size_t i = 0; i < c.Body; ++i)
        ASSERT_EQ(uint8_t(bodies[i]), uint8_t(i % 251)) << i;
}

// An empty message still goes out as a bare header of 8 bytes. A body of 504 fills one packet
// exactly and must not be followed by an empty one, and 505 pushes a single byte into a second
// packet of length 9.
INSTANTIATE_TEST_SUITE_P(Messages, TCutTest,
                         testing::Values(TCutCase{0, {8}}, TCutCase{504, {512}}, TCutCase{505, {512, 9}},
                                         TCutCase{1300, {512, 512, 300}}));

TEST(TTDSProtocol, NumbersPacketsModulo256) {
    TPeer peer;
    // Exactly 257 full packets, just enough for the number to wrap and go on to 1.
    auto s = Message(257 * 504);
    // More than 128 KB go out, which the socket's buffers may not take at once. The write may
    // block until somebody reads, so it runs on a thread of its own beside the reading below.
    std::thread writer([&] { peer.Protocol->WritePacket(TdsPacketTypes::Rpc, 0, *s, -1); });
    const auto packets = peer.Packets();
    // Joined before the fatal assertion: that returns from the test, and destroying a thread still
    // joinable would end the program.
    writer.join();
    ASSERT_EQ(packets.size(), 257u);
    // The number is one byte: the packet at index 254 has 255, the next wraps to 0.
    EXPECT_EQ(packets[254].PacketID, 255);
    EXPECT_EQ(packets[255].PacketID, 0);
    EXPECT_EQ(packets[256].PacketID, 1);
}

// A session handed to a new user is reset by the server when the next request's
// first packet carries the reset bit; attention, login and later requests never do.
TEST(TTDSProtocol, ResetBitOnTheFirstPacketOfTheNextRequestOnly) {
    TPeer peer;
    auto big = Message(1300);
    auto small = Message(10);
    // Sends nothing by itself; the request is remembered until a packet can carry it.
    peer.Protocol->RequestSessionReset();
    // The attention goes out with the end bit alone and must leave the pending reset for the
    // request after it.
    peer.Protocol->WritePacket(TdsPacketTypes::Attention, 0, *small, -1);
    EXPECT_EQ(peer.Packets().at(0).Status, 0x01);
    EXPECT_TRUE(peer.Protocol->SessionResetPending());
    // A body of 1300 makes three packets, so the first, the middle and the last can be told apart:
    // 0x08 for the reset, nothing, then 0x01 for the end.
    peer.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, *big, -1);
    const auto packets = peer.Packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].Status, 0x08);
    EXPECT_EQ(packets[1].Status, 0x00);
    EXPECT_EQ(packets[2].Status, 0x01);
    EXPECT_FALSE(peer.Protocol->SessionResetPending());
    // Each type is sent once with no reset pending, which also shows that the earlier one was used
    // up, and once with one. A single packet is both first and last, so it carries 0x01 and 0x08
    // together, 0x09.
    for (const uint8_t type : {TdsPacketTypes::Rpc, TdsPacketTypes::TransactionManager}) {
        peer.Protocol->WritePacket(type, 0, *small, -1);
        EXPECT_EQ(peer.Packets().at(0).Status, 0x01);
        peer.Protocol->RequestSessionReset();
        peer.Protocol->WritePacket(type, 0, *small, -1);
        EXPECT_EQ(peer.Packets().at(0).Status, 0x09);
    }
}

TEST(TTDSProtocol, RefusesAPacketSizeOutsideTheRangeBeforeSending) {
    TPeer peer;
    auto s = Message(10);
    // One below the smallest and one above the largest size allowed.
    for (const uint16_t size : {uint16_t(511), uint16_t(32768)}) {
        peer.Protocol->SetPacketSize(size);
        try {
            peer.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, *s, -1);
            FAIL() << size;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(),
                      "Packet size " + std::to_string(size) + " is outside the range 512 to 32767");
        }
    }
    // The check has to come before the first byte: a packet already sent could not be taken back.
    EXPECT_TRUE(peer.Packets().empty());
}

// A received header and what ReadPacket makes of it.
struct THeaderCase {
    const char* Name;
    // The size the client believes was negotiated, which may itself be out of range.
    uint16_t PacketSize;
    uint32_t Version;
    uint8_t Status;
    // The value written into the header. It may be below 8, which no real packet could have.
    uint16_t Length;
    bool Accepted;
};

class THeaderTest : public testing::TestWithParam<THeaderCase> {};

TEST_P(THeaderTest, ChecksTheHeaderBeforeUsingTheBody) {
    const THeaderCase& c = GetParam();
    TPeer peer;
    peer.Protocol->SetPacketSize(c.PacketSize);
    peer.Protocol->SetTdsVersion(c.Version);
    // For a Length of 7 the body is empty; without the condition, 7 - 8 would turn into a huge
    // string size.
    std::string raw =
        WirePacket(TdsPacketTypes::Reply, c.Status, std::string(c.Length > 8 ? c.Length - 8 : 0, 'b'));
    // Overwrites the length, high byte first, with the case's own value: 600 becomes 0x02 and
    // 0x58. It matters for the Length of 7, as a packet with an empty body is 8 bytes long.
    raw[2] = char(c.Length >> 8);
    raw[3] = char(c.Length);
    peer.Pair.Send(raw);
    // As if a request were waiting for its reply; otherwise the checks for a completed response
    // could pass without ReadPacket doing anything.
    peer.Protocol->SetResponseComplete(false);
    uint8_t type = 0;
    int32_t length = -1;
    bool last = false;
    if (!c.Accepted) {
        try {
            peer.Protocol->ReadPacket(type, length, last, -1);
            FAIL() << c.Name;
        } catch (const ETDSProtocolError& e) {
            EXPECT_EQ(e.Message(), TdsConsts::SPacketSizeExceeds) << c.Name;
        }
        // A refused header also ends the response, so a caller does not go on waiting for the rest
        // of it.
        EXPECT_TRUE(peer.Protocol->ResponseComplete()) << c.Name;
        // The body was left alone.
        if (c.Length > 8) {
            uint8_t b = 0;
            // The next byte on the wire is the first of the body, which shows that just the 8
            // header bytes were consumed.
            EXPECT_EQ(peer.Protocol->ReceiveBytes(&b, 0, 1, -1), 1);
            EXPECT_EQ(b, 'b');
        }
        return;
    }
    peer.Protocol->ReadPacket(type, length, last, -1);
    EXPECT_EQ(type, TdsPacketTypes::Reply);
    EXPECT_EQ(length, c.Length - 8);
    // One bit alone decides, so a status of 0x09 is a last packet as well.
    EXPECT_EQ(last, (c.Status & 1) != 0);
    // A last packet without a body completes the response at once.
    EXPECT_EQ(peer.Protocol->ResponseComplete(), last && length == 0) << c.Name;
    // The extra byte gives data() real storage to point to when the body is empty.
    TBytes body(size_t(length) + 1);
    peer.Protocol->ReceiveBuffer(body.data(), length, last, -1);
    // Taking the whole body completes the response if the packet was the last; after any other
    // packet more is expected.
    EXPECT_EQ(peer.Protocol->ResponseComplete(), last);
}

// A packet of 600 bytes exceeds the size of 512 in four cases. It is accepted under 7.2, refused
// from 7.3 on when it is not the last, and accepted under 7.4 when it is.
INSTANTIATE_TEST_SUITE_P(
    Headers, THeaderTest,
    testing::Values(
        THeaderCase{"length 7", 4096, TdsVersions::Tds74, 1, 7, false},
        THeaderCase{"packet size 511", 511, TdsVersions::Tds74, 1, 100, false},
        THeaderCase{"packet size 32768", 32768, TdsVersions::Tds74, 1, 100, false},
        THeaderCase{"last, no body", 512, TdsVersions::Tds74, 1, 8, true},
        THeaderCase{"not last, longer than the size, 7.2", 512, TdsVersions::Tds72, 0, 600, true},
        THeaderCase{"not last, longer than the size, 7.3", 512, TdsVersions::Tds73B, 0, 600, false},
        THeaderCase{"not last, longer than the size, 7.4", 512, TdsVersions::Tds74, 0, 600, false},
        THeaderCase{"last, longer than the size, 7.4", 512, TdsVersions::Tds74, 1, 600, true},
        THeaderCase{"status bits besides the end", 512, TdsVersions::Tds74, 0x09, 20, true}),
    [](const testing::TestParamInfo<THeaderCase>& info) { return "case" + std::to_string(info.index); });

TEST(TTDSProtocol, AReplyPacketOfAnotherTypeBreaksTheConnection) {
    TPeer peer;
    // A well-formed packet, so that its type is the one thing wrong with it.
    peer.Send(TdsPacketTypes::PreLogin, "xy");
    peer.Protocol->SetResponseComplete(false);
    uint8_t type = 0;
    int32_t length = -1;
    bool last = false;
    try {
        peer.Protocol->ReadPacket(type, length, last, -1);
        FAIL() << "a PRELOGIN packet read as a reply";
    } catch (const ETDSProtocolError& e) {
        // Both types are written in hexadecimal: 04 is the reply's.
        EXPECT_EQ(e.Message(), "A reply packet of type 12 where 04 was expected");
    }
    // The state outlasts the exception: the write below is refused because of it, not because of
    // anything new on the wire.
    EXPECT_TRUE(peer.Protocol->Broken());
    // Nothing more goes out on a connection whose replies are out of step.
    auto message = Message(4);
    try {
        peer.Protocol->WritePacket(TdsPacketTypes::SqlBatch, 0, *message, -1);
        FAIL() << "a request went out on a broken connection";
    } catch (const ETDSProtocolError& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SConnectionBroken);
    }
    // An empty result means the peer received nothing of the refused request.
    EXPECT_EQ(RecvExact(peer.Pair.Theirs, 1, 100), "");
}

TEST(TTDSProtocol, APeerThatClosesGivesTheGracefulCloseWithCodeMinusOne) {
    TPeer peer;
    // The length is given because the bytes contain a zero, at which a plain C string would end
    // after two.
    peer.Pair.Send(std::string("\x04\x01\x00", 3)); // half a header
    // The stream ends after three of the eight header bytes, so the close is met in the middle of
    // a read.
    peer.Pair.CloseTheirs();
    peer.Protocol->SetResponseComplete(false);
    uint8_t type;
    int32_t length;
    bool last;
    try {
        peer.Protocol->ReadPacket(type, length, last, -1);
        FAIL() << "no error";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(), TdsConsts::SConnectionGracefullyClosed);
        EXPECT_EQ(e.ErrorCode(), -1);
    }
    EXPECT_TRUE(peer.Protocol->ResponseComplete());
}

TEST(TTDSProtocol, TranslatesVersionCodes) {
    auto p = TTestProtocol::New();
    EXPECT_EQ(p->TdsVersion(), TdsVersions::Tds74);
    // The short code holds the major number in its high byte and the minor in its low one; the
    // other overload takes the two separately.
    p->SetProtocolVersion(0x0702);
    EXPECT_EQ(p->TdsVersion(), 0x72090002u);
    p->SetProtocolVersion(7, 1);
    EXPECT_EQ(p->TdsVersion(), 0x71000001u);
    // This version and the 730A one below both give 0x0703, so translating back and forth does not
    // preserve which of the two was set.
    p->SetTdsVersion(0x730B0003);
    EXPECT_EQ(p->GetProtocolVersion(), 0x0703);
    p->SetTdsVersion(0x730A0003);
    EXPECT_EQ(p->GetProtocolVersion(), 0x0703);
    try {
        p->SetProtocolVersion(0x0600);
        FAIL();
    } catch (const Exception& e) {
        // The code is printed in hexadecimal without its leading zero: 0x0600 becomes 600.
        EXPECT_EQ(e.Message(), "Unknown protocol version 600");
    }
    // An unknown version is accepted when it is set; the refusal comes when it has to be
    // translated.
    p->SetTdsVersion(0x12345678);
    EXPECT_THROW(p->GetProtocolVersion(), Exception);
}

TEST(TTDSProtocol, CodePageBelowOneMeans1252) {
    auto p = TTestProtocol::New();
    p->SetCodePage(0);
    // The page set is kept as it is. The substitute applies just where the encoding is looked up.
    EXPECT_EQ(p->GetCodePage(), 0);
    EXPECT_EQ(p->GetEncoding(), Encoding::GetEncoding(1252));
    p->SetCodePage(1251);
    EXPECT_EQ(p->GetEncoding(), Encoding::GetEncoding(1251));
}

// Which transport the options choose.
struct TTransportCase {
    bool Ssl, Ssh, Http;
    // null: TLS through the TLS handler when Ssl, else the SSH tunnel when Ssh, else the
    // HTTP tunnel when Http, else TCP
    const char* Error;
    // One case replaces this with a leading blank and an upper-case scheme, which must choose the
    // HTTP tunnel just the same.
    const char* Url = "http://127.0.0.1:8080/tunnel.php";
};

class TTransportTest : public testing::TestWithParam<TTransportCase> {};

TEST_P(TTransportTest, ChoosesTheTransportByTheOptions) {
    const TTransportCase& c = GetParam();
    TSSLOptions ssl;
    TSSHOptions ssh;
    THttpOptions http;
    TProxyOptions proxy;
    ssl.SetEnabled(c.Ssl);
    ssh.SetEnabled(c.Ssh);
    http.SetEnabled(c.Http);
    http.SetUrl(c.Url);
    auto p = TTestProtocol::New();
    // The four option objects are handed over by pointer; being declared before p, they outlive
    // it.
    p->SetOptions(&http, &proxy, &ssl, &ssh);
    if (c.Error == nullptr) {
        // The test starts no listener, so the transport must be chosen and built without
        // connecting.
        p->CreateVio("127.0.0.1", 1433);
        if (c.Ssl) {
            auto* vio = dynamic_cast<TQvVioHandler*>(p->Vio());
            ASSERT_NE(vio, nullptr);
            EXPECT_EQ(vio->IOHandler()->GetProtocolName(), "ssl");
            // The transport uses the very handler the protocol exposes, not a second one of the
            // same kind.
            EXPECT_EQ(vio->IOHandler(), p->SSLIOHandler());
            EXPECT_TRUE(vio->SSLOptions().Enabled());
            // With SSH on too, TLS runs inside the tunnel: the TLS handler's transport
            // takes the SSH options to the SSH handler the protocol keeps.
            EXPECT_EQ(vio->SSHOptions().Enabled(), c.Ssh);
            if (c.Ssh) {
                ASSERT_NE(p->SSHIOHandler(), nullptr);
                EXPECT_EQ(p->SSHIOHandler()->GetProtocolName(), "ssh");
            } else {
                EXPECT_EQ(p->SSHIOHandler(), nullptr);
            }
        } else if (c.Ssh) {
            // The HTTP options then lead to the SSH server.
            auto* vio = dynamic_cast<TQvVioHandler*>(p->Vio());
            ASSERT_NE(vio, nullptr);
            EXPECT_EQ(vio->IOHandler()->GetProtocolName(), "ssh");
            EXPECT_EQ(vio->Hostname(), "127.0.0.1");
            // SSH wins over HTTP here, but the HTTP options are not lost: the SSH transport
            // carries them.
            EXPECT_EQ(vio->HttpOptions().Enabled(), c.Http);
        } else if (c.Http) {
            EXPECT_NE(dynamic_cast<TQvVioHttp*>(p->Vio()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<TQvVioTcp*>(p->Vio()), nullptr);
        }
        return;
    }
    try {
        p->CreateVio("127.0.0.1", 1433);
        FAIL() << c.Error;
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), c.Error);
    }
    EXPECT_EQ(p->Vio(), nullptr);
}

// The eight combinations of the three switches, then HTTP alone once more with the differently
// written address.
INSTANTIATE_TEST_SUITE_P(
    Options, TTransportTest,
    testing::Values(TTransportCase{false, false, false, nullptr}, TTransportCase{true, true, true, nullptr},
                    TTransportCase{true, true, false, nullptr}, TTransportCase{true, false, true, nullptr},
                    TTransportCase{true, false, false, nullptr}, TTransportCase{false, true, true, nullptr},
                    TTransportCase{false, true, false, nullptr}, TTransportCase{false, false, true, nullptr},
                    TTransportCase{false, false, true, nullptr, " HTTPS://127.0.0.1/tunnel.php"}));

TEST(TTDSProtocol, ConnectsOverTcpWithKeepaliveOn) {
    TLoopbackListener listener;
    auto p = TTestProtocol::New();
    p->CreateVio("127.0.0.1", listener.Port());
    p->SetTimeout(5);
    // Handlers that do nothing, but they have to be there: Connect with a null socket handler
    // fails its assertion, as the first call shows.
    const auto onSocket = [](int32_t, const std::string&, TObject*) {};
    const auto onServer = [](const TTDSServerErrorContextArray&, TObject*) {};
    EXPECT_THROW(p->Connect(TTDSConnectionSettings(), false, nullptr, onServer, nullptr), EAssertionFailed);
    TTDSConnectionSettings settings;
    settings.MultipleActiveResultSets = true;
    p->Connect(settings, false, onSocket, onServer, nullptr);
    EXPECT_TRUE(p->IsMARS());
    // Accepting after Connect has returned works because the system completes the TCP handshake
    // for a listening socket by itself.
    const int client = listener.Accept();
    ASSERT_GE(client, 0);
    auto* tcp = dynamic_cast<TQvVioTcp*>(p->Vio());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Read back from the socket, so the test sees what the system took. Switching keepalive on
    // alone would leave the system's own idle time, two hours by default on Linux.
    EXPECT_EQ(tcp->GetSocketOption(IPPROTO_TCP, TCP_KEEPIDLE), TTDSProtocol::KeepAliveIdleSeconds);
    EXPECT_EQ(tcp->GetSocketOption(IPPROTO_TCP, TCP_KEEPCNT), TTDSProtocol::KeepAliveProbes);
    p->Disconnect();
    // Disconnecting drops the transport, not just its socket.
    EXPECT_EQ(p->Vio(), nullptr);
    ::close(client);
}

TEST(TTDSProtocol, DisconnectEmptiesTheDeferredReleases) {
    auto p = TTestProtocol::New();
    // Prepared handles belong to the server session that made them, so a list left over after a
    // disconnect would name handles the next session does not have.
    p->AddDeferredUnprepare(7);
    p->AddDeferredUnprepare(9);
    EXPECT_EQ(p->DeferredUnprepares(), (std::vector<int32_t>{7, 9}));
    p->Disconnect();
    EXPECT_FALSE(p->HasDeferredUnprepares());
}

} // namespace
} // namespace tessaly
