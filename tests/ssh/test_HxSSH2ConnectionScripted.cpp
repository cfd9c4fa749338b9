// The connection against a scripted server (ssh_kex_peer.py, python3-cryptography):
// banner lines and IGNORE/DEBUG around a plain exchange, the strict-mode rules, a
// guessed first packet, group-exchange groups out of bounds, DISCONNECT during
// authentication, re-keys begun by either side (messages held meanwhile, the host key
// held to the first one), and keep-alive against a silent server.

#include <gtest/gtest.h>

#include <atomic>

#include "ssh/HxSSH2Channel.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

struct TScripted {
    TScriptPeer Peer;
    TSshConnectionParameters Params;
    std::atomic<int> Validations{0};
    std::mutex ErrorLock;
    std::vector<std::string> Errors;
    std::unique_ptr<TFdVio> Vio;
    std::unique_ptr<TRecordingSsh2Connection> Connection;
    std::function<void(TRecordingSsh2Connection&)> Prepare;

    explicit TScripted(const std::string& scenario, const std::string& kex = "curve25519-sha256")
        : Peer(scenario) {
        TPinned pinned;
        pinned.Kex = kex;
        Params = PinnedParameters(pinned, nullptr);
        Params.OnServerKeyValidate = [this](TObject*, THxKey*, bool& accept) {
            ++Validations;
            accept = true;
        };
        Params.OnError = [this](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> guard(ErrorLock);
            Errors.push_back(e.Message());
        };
    }
    // The connection is made here so that a test can change the parameters first.
    void Connect() {
        Vio = std::make_unique<TFdVio>(Peer.Connect());
        TPinned pinned;
        pinned.Kex = Params.KeyExchangeAlgorithms;
        Connection = std::make_unique<TRecordingSsh2Connection>(Params);
        PinCiphers(*Connection, pinned);
        if (Prepare)
            Prepare(*Connection);
        Connection->Connect(Vio.get());
    }
    // Sends SSH_MSG_USERAUTH_REQUEST and waits for the peer's 51 answers.
    bool Exchange(size_t answers) {
        Connection->SendPayload(NoneAuthRequest("nobody"));
        return WaitFor([&] {
            std::lock_guard<std::mutex> guard(Connection->Mutex);
            size_t n = 0;
            for (uint8_t c : Connection->Codes)
                n += c == 51;
            return n >= answers;
        });
    }
    std::string FirstError() {
        std::lock_guard<std::mutex> guard(ErrorLock);
        return Errors.empty() ? std::string() : Errors.front();
    }
    ~TScripted() {
        Connection.reset();
        Vio.reset();
    }
};

void ExpectConnectFails(TScripted& s, THxErrorCode code, const std::string& fragment) {
    try {
        s.Connect();
        ADD_FAILURE() << "connected, expected " << fragment;
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
        EXPECT_NE(e.Message().find(fragment), std::string::npos) << e.Message();
    }
}

} // namespace

// Without strict mode IGNORE and DEBUG are skipped before, during and after the
// exchange, and banner lines (one of them "SSH") before the identification line; data
// for an unknown channel is dropped and the session goes on.
TEST(HxSSH2ConnectionScripted, PlainExchangeSkipsIgnoreAndDebug) {
    TScripted s("plain");
    ASSERT_NO_THROW(s.Connect());
    EXPECT_FALSE(s.Connection->StrictKex());
    EXPECT_EQ(s.Connection->Parameters().ServerVersion, "SSH-2.0-ScriptedPeer");
    EXPECT_EQ(s.Validations, 1);
    EXPECT_TRUE(s.Exchange(1));
    s.Connection->Disconnect("done");
    // 82: the refusal of the server's global request.
    EXPECT_EQ(s.Peer.Result(), "disconnect: done 1:1,50:1,82:1");
    // A second Disconnect does nothing.
    s.Connection->Disconnect("again");
}

// Also with VerifyIncomingMac off: the MAC stays installed (without it every packet
// after the first would be misread).
// An incoming sequence number that wraps before the first NEWKEYS ends the connection
// (here two IGNOREs before the server's KEXINIT, counted from 2^32 - 2).
TEST(HxSSH2ConnectionScripted, SequenceWrapInFirstExchange) {
    TScripted s("plain");
    s.Prepare = [](TRecordingSsh2Connection& c) {
        c.PacketHandler().Packet().SetSequenceNumber(0xFFFFFFFEu);
    };
    ExpectConnectFails(s, seUnexpectedPacket, "wrapped during the first key exchange");
}

TEST(HxSSH2ConnectionScripted, StrictExchangeRestartsSequenceNumbers) {
    TScripted s("strict");
    s.Params.VerifyIncomingMac = false;
    ASSERT_NO_THROW(s.Connect());
    EXPECT_TRUE(s.Connection->StrictKex());
    EXPECT_TRUE(s.Exchange(1));
}

// Strict mode: the server's KEXINIT must come first, and nothing else may come before
// the first NEWKEYS.
TEST(HxSSH2ConnectionScripted, StrictModeViolations) {
    {
        TScripted s("strict-ignore-first");
        ExpectConnectFails(s, seUnexpectedPacket, "KEXINIT was not the first packet");
    }
    {
        TScripted s("strict-ignore-mid");
        ExpectConnectFails(s, seUnexpectedPacket, "IGNORE or DEBUG before the first NEWKEYS");
    }
}

// A server that agreed on rsa-sha2-256 may sign with rsa-sha2-512 when we offered it
// (it then counts as the agreed name); not when we did not.
TEST(HxSSH2ConnectionScripted, SignatureOfAnotherRsaName) {
    {
        TScripted s("rsa-other-signature");
        s.Params.HostKeyAlgorithms = "rsa-sha2-256,rsa-sha2-512";
        ASSERT_NO_THROW(s.Connect());
        EXPECT_EQ(s.Connection->ConnectionInfo().HostKeyAlgorithmName, "rsa-sha2-512");
    }
    {
        TScripted s("rsa-other-signature");
        s.Params.HostKeyAlgorithms = "rsa-sha2-256";
        ExpectConnectFails(s, seVerifyHostKeyFailed,
                           "The negotiation of host key algorithm is failed (rsa-sha2-256 <-> rsa-sha2-512)");
    }
}

TEST(HxSSH2ConnectionScripted, GuessedFirstPacketRefused) {
    TScripted s("follows");
    ExpectConnectFails(s, seInvalidMessage, "Protocol error: message is invalid");
}

TEST(HxSSH2ConnectionScripted, GroupExchangeOutOfBounds) {
    for (const char* bits : {"512", "9000"}) {
        TScripted s(std::string("gex:") + bits, "diffie-hellman-group-exchange-sha256");
        ExpectConnectFails(s, seInvalidMessage, std::string("prime of ") + bits + " bits");
    }
}

TEST(HxSSH2ConnectionScripted, DisconnectDuringAuthentication) {
    TScripted s("disconnect-auth");
    ExpectConnectFails(s, seConnectionClosedWithMessage,
                       "Connection was closed by the other side with message: \r\nbye now");
}

// The server's words reach the exception (and so logs and terminals) without control
// characters: they become octal escapes, as OpenSSH shows them; UTF-8 text stays.
TEST(HxSSH2ConnectionScripted, ADisconnectTextLosesItsControlCharacters) {
    TScripted s("disconnect-auth:hostile");
    ExpectConnectFails(s, seConnectionClosedWithMessage,
                       "Connection was closed by the other side with message: \r\n"
                       "bye\\033[2J now\\015\\012forged \\302\\23331m \\377 \xe2\x82\xac");
}

// A DISCONNECT once the session runs is its failure, with the server's reason (its
// control characters escaped): the session's readers and a channel whose open is
// pending get that text, not a plain end of the stream.
TEST(HxSSH2ConnectionScripted, ADisconnectAfterTheLoginKeepsItsReason) {
    const struct {
        const char* Scenario;
        bool ChannelOpen;
        const char* Reason;
    } cases[] = {
        {"disconnect-later", false, "going down for maintenance"},
        {"disconnect-later:hostile", false, "going down\\033[2J\\015\\012now"},
        {"disconnect-later", true, "going down for maintenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Scenario) + (c.ChannelOpen ? " (open pending)" : ""));
        TScripted s(c.Scenario);
        ASSERT_NO_THROW(s.Connect());
        const std::string text = std::string("SSH session ended: the server disconnected: ") + c.Reason;
        if (c.ChannelOpen) {
            std::unique_ptr<TSsh2Channel> channel =
                s.Connection->OpenDirectChannel("db", 1433, "localhost", 4000);
            EXPECT_TRUE(channel->WaitForOpen(10000));
            EXPECT_FALSE(channel->Opened);
            ExpectHxError([&] { channel->RaiseFailure(); }, seConnectionClosedWithMessage, text);
            channel.reset();
        } else {
            s.Connection->SendPayload(NoneAuthRequest("nobody"));
        }
        EXPECT_TRUE(WaitFor([&] { return s.Connection->NotConnected(); }));
        EXPECT_EQ(s.Connection->Failure(), text);
        EXPECT_EQ(s.Connection->FailureCode(), seConnectionClosedWithMessage);
        EXPECT_EQ(s.Peer.Result(), c.ChannelOpen ? "disconnected at 90" : "disconnected at 50");
    }
}

// A re-key the server begins with the same host key keeps the session (and asks
// nobody again); one with another host key ends it with "Host key not verified".
TEST(HxSSH2ConnectionScripted, ServerRekeyHoldsHostKey) {
    {
        TScripted s("rekey-server:same");
        ASSERT_NO_THROW(s.Connect());
        const TBytes sessionId = s.Connection->SessionId();
        // The peer's re-key follows our first message.
        s.Connection->SendPayload(NoneAuthRequest("nobody"));
        EXPECT_TRUE(WaitFor([&] { return s.Connection->Saw(21) && !s.Connection->IsKeyExchanging(); }));
        EXPECT_TRUE(s.Exchange(1));
        EXPECT_EQ(s.Validations, 1);
        EXPECT_EQ(s.Connection->SessionId(), sessionId);
        EXPECT_EQ(s.FirstError(), "");
    }
    {
        TScripted s("rekey-server:other");
        ASSERT_NO_THROW(s.Connect());
        s.Connection->SendPayload(NoneAuthRequest("nobody"));
        EXPECT_TRUE(WaitFor([&] { return s.Connection->NotConnected(); }));
        EXPECT_EQ(s.FirstError(), "Host key not verified");
        EXPECT_EQ(s.Validations, 1);
        EXPECT_EQ(s.Peer.Result(), "disconnect: Host key not verified");
        // Nothing is sent on the ended session.
        ExpectHxError([&] { s.Connection->SendPayload(NoneAuthRequest("nobody")); }, seSocketClosed);
    }
}

// Messages 50 and above sent between our KEXINIT and our NEWKEYS leave after the
// NEWKEYS, in order; the peer checks that none came in between.
TEST(HxSSH2ConnectionScripted, ClientRekeyHoldsChannelMessages) {
    TScripted s("rekey-client");
    ASSERT_NO_THROW(s.Connect());
    s.Connection->Rekey();
    for (int i = 0; i < 3; ++i)
        s.Connection->SendPayload(NoneAuthRequest("nobody"));
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(s.Connection->Mutex);
        size_t n = 0;
        for (uint8_t c : s.Connection->Codes)
            n += c == 51;
        return n >= 3;
    }));
    EXPECT_FALSE(s.Connection->IsKeyExchanging());
    s.Connection->Disconnect("bye");
    EXPECT_EQ(s.Peer.Result(), "disconnect: bye answered 3");
}

// RekeyLimit: the client re-keys on its own once the limit is reached, one exchange at
// a time although the exchange's own messages pass the limit again.
TEST(HxSSH2ConnectionScripted, RekeyLimitStartsClientRekeys) {
    TScripted s("rekey-client:count");
    s.Params.RekeyLimit = 150;
    ASSERT_NO_THROW(s.Connect());
    for (int i = 0; i < 6; ++i) {
        s.Connection->SendPayload(NoneAuthRequest("nobody"));
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> guard(s.Connection->Mutex);
            return std::count(s.Connection->Codes.begin(), s.Connection->Codes.end(), 51) > i;
        }));
    }
    EXPECT_TRUE(WaitFor([&] { return !s.Connection->IsKeyExchanging(); }));
    s.Connection->Disconnect("bye");
    const std::string result = s.Peer.Result();
    EXPECT_EQ(result.rfind("disconnect: bye answered 6 rekeys ", 0), 0u) << result;
    EXPECT_NE(result, "disconnect: bye answered 6 rekeys 0");
    EXPECT_EQ(s.FirstError(), "");
}

// MsgIgnoreRate 100: an IGNORE after every message once the first keys are active (none
// during the first exchange, which the peer's strict mode would refuse); 0: none.
TEST(HxSSH2ConnectionScripted, IgnoreRate) {
    for (int rate : {100, 0}) {
        TScripted s("count");
        s.Params.MsgIgnoreRate = rate;
        ASSERT_NO_THROW(s.Connect());
        EXPECT_TRUE(s.Exchange(1));
        s.Connection->SendPayload(NoneAuthRequest("nobody"));
        EXPECT_TRUE(s.Exchange(3));
        s.Connection->Disconnect("bye");
        EXPECT_EQ(s.Peer.Result(), rate == 100 ? "disconnect: bye 1:1,2:4,50:3" : "disconnect: bye 1:1,50:3");
    }
}

// Keep-alive against a silent server: one request, then DISCONNECT with the time-out
// text when the second tick finds it unanswered (ServerAliveCountMax 1).
TEST(HxSSH2ConnectionScripted, KeepAliveDisconnectsSilentServer) {
    TScripted s("silent");
    s.Params.ServerAliveInterval = 1;
    s.Params.ServerAliveCountMax = 1;
    std::atomic<bool> disconnected{false};
    s.Params.OnDisconnect = [&](TObject*) { disconnected = true; };
    ASSERT_NO_THROW(s.Connect());
    EXPECT_EQ(s.Peer.Result(),
              "requests keepalive@openssh.com disconnect: Timeout expired, session has not responded");
    EXPECT_TRUE(WaitFor([&] { return s.Connection->NotConnected() && disconnected; }));
}

// ServerAliveCountMax 0: the first tick already disconnects.
TEST(HxSSH2ConnectionScripted, KeepAliveCountZero) {
    TScripted s("silent");
    s.Params.ServerAliveInterval = 1;
    s.Params.ServerAliveCountMax = 0;
    ASSERT_NO_THROW(s.Connect());
    EXPECT_EQ(s.Peer.Result(), "requests  disconnect: Timeout expired, session has not responded");
}
