// The connection against a paramiko server, which has no strict key exchange: a re-key
// the server begins (an IGNORE after it, then a message of ours under the new keys),
// one that shows another host key (the session ends), and one the client begins.

#include <gtest/gtest.h>

#include <atomic>

#include "ssh/HxSSH2Channel.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

struct TParamiko {
    TScriptPeer Peer;
    std::atomic<int> Validations{0};
    std::mutex ErrorLock;
    std::vector<std::string> Errors;
    std::unique_ptr<TFdVio> Vio;
    std::unique_ptr<TRecordingSsh2Connection> Connection;

    explicit TParamiko(const std::string& scenario) : Peer(scenario, "ssh_paramiko_server.py") {
        TPinned pinned;
        pinned.HostKey = "ecdsa-sha2-nistp256";
        pinned.Kex = "curve25519-sha256@libssh.org";
        TSshConnectionParameters p = PinnedParameters(pinned, nullptr);
        p.OnServerKeyValidate = [this](TObject*, THxKey*, bool& accept) {
            ++Validations;
            accept = true;
        };
        p.OnError = [this](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> guard(ErrorLock);
            Errors.push_back(e.Message());
        };
        Vio = std::make_unique<TFdVio>(Peer.Connect());
        Connection = std::make_unique<TRecordingSsh2Connection>(p);
        PinCiphers(*Connection, pinned);
    }
    ~TParamiko() {
        Connection.reset();
        Vio.reset();
    }
    std::string FirstError() {
        std::lock_guard<std::mutex> guard(ErrorLock);
        return Errors.empty() ? std::string() : Errors.front();
    }
};

} // namespace

TEST(HxSSH2ConnectionParamiko, ServerRekey) {
    TParamiko s("server-rekey");
    ASSERT_NO_THROW(s.Connection->Connect(s.Vio.get()));
    EXPECT_FALSE(s.Connection->StrictKex());
    const TBytes sessionId = s.Connection->SessionId();
    s.Connection->SendPayload(NoneAuthRequest("nobody"));
    EXPECT_TRUE(WaitFor([&] { return s.Connection->Saw(21) && !s.Connection->IsKeyExchanging(); }));
    s.Connection->SendPayload(NoneAuthRequest("nobody"));
    EXPECT_EQ(s.Peer.Result(), "ok active=True");
    EXPECT_TRUE(s.Connection->Saw(20));
    EXPECT_EQ(s.Connection->SessionId(), sessionId);
    EXPECT_EQ(s.Validations, 1);
    EXPECT_EQ(s.FirstError(), "");
}

TEST(HxSSH2ConnectionParamiko, ServerRekeyWithAnotherHostKey) {
    TParamiko s("server-rekey-other");
    ASSERT_NO_THROW(s.Connection->Connect(s.Vio.get()));
    s.Connection->SendPayload(NoneAuthRequest("nobody"));
    EXPECT_TRUE(WaitFor([&] { return s.Connection->NotConnected(); }));
    EXPECT_EQ(s.FirstError(), "Host key not verified");
    EXPECT_EQ(s.Validations, 1);
    EXPECT_NE(s.Peer.Result().find("re-key failed"), std::string::npos) << s.Peer.Result();
}

TEST(HxSSH2ConnectionParamiko, ClientRekey) {
    TParamiko s("client-rekey");
    ASSERT_NO_THROW(s.Connection->Connect(s.Vio.get()));
    s.Connection->SendPayload(NoneAuthRequest("nobody"));
    EXPECT_TRUE(WaitFor([&] { return s.Connection->Saw(51); }));
    s.Connection->Rekey();
    s.Connection->SendPayload(NoneAuthRequest("nobody"));
    EXPECT_EQ(s.Peer.Result(), "ok active=True");
    EXPECT_TRUE(WaitFor([&] { return !s.Connection->IsKeyExchanging(); }));
    EXPECT_EQ(s.FirstError(), "");
}

// Keyboard-interactive in three rounds: an echoed and a hidden prompt (the handler sees
// both echo flags), a round without prompts (answered with none) and one more. Once
// logged on, the server's "forwarded-tcpip" open for a port never forwarded is refused
// as prohibited (1) and an unknown channel type as such (3).
TEST(HxSSH2ConnectionParamiko, KeyboardRoundsAndRefusedOpens) {
    TParamiko s("kbd-opens");
    TSshConnectionParameters& p = s.Connection->Parameters();
    p.Authentication = atKeyboardInteractive;
    p.User = "someone";
    p.SetPassword("s3cret");
    std::vector<std::string> names;
    std::vector<std::vector<bool>> echoes;
    p.OnAuthenticationPrompt = [&](TObject* sender, const std::string& name, const std::string&,
                                   const std::vector<std::string>& prompts,
                                   std::vector<std::string>& responses) {
        names.push_back(name);
        echoes.push_back(static_cast<TSsh2Connection*>(sender)->PromptEchoes());
        for (size_t i = 0; i < prompts.size(); ++i)
            responses[i] = prompts[i] == "Token: " ? "token-1" : "s3cret";
    };
    s.Connection->Authenticating = true;
    ASSERT_NO_THROW(s.Connection->Connect(s.Vio.get()));
    EXPECT_EQ(s.Peer.Result(), "ok forwarded=1 unknown=3");
    EXPECT_EQ(names, (std::vector<std::string>{"round one", "round two", "round three"}));
    EXPECT_EQ(echoes, (std::vector<std::vector<bool>>{{true, false}, {}, {false}}));
    EXPECT_EQ(s.FirstError(), "");
}

// A server that sends data past the window the client granted, on each channel kind it
// serves, while nobody reads: the data is refused and the session ends with a text that
// says so, the channel holding no more than the four windows it may hold back and the
// one more it granted (taken whole, the flood filled memory without bound).
TEST(HxSSH2ConnectionParamiko, DataPastTheWindowEndsTheSession) {
    constexpr int32_t window = 65536;
    for (const std::string kind : {"direct", "session", "forwarded"}) {
        SCOPED_TRACE(kind);
        TParamiko s("flood-" + kind);
        TSshConnectionParameters& p = s.Connection->Parameters();
        p.Authentication = atPassword;
        p.User = "someone";
        p.SetPassword("s3cret");
        p.WindowSize = window;
        std::mutex lock;
        std::unique_ptr<TSsh2Channel> forwarded;
        p.OnEstablishPortForwarding = [&](const TChannelRequest& request) {
            std::lock_guard<std::mutex> guard(lock);
            forwarded = s.Connection->AcceptChannel(request);
        };
        s.Connection->Authenticating = true;
        ASSERT_NO_THROW(s.Connection->Connect(s.Vio.get()));
        std::unique_ptr<TSsh2Channel> channel;
        if (kind == "direct")
            channel = s.Connection->OpenDirectChannel("db", 1433, "127.0.0.1", 4000);
        else if (kind == "session")
            channel = s.Connection->OpenSessionChannel();
        else
            ASSERT_TRUE(s.Connection->RequestRemotePortForwarding("127.0.0.1", 40000, "db", 1433, 20000));
        TSsh2Channel* c = channel.get();
        if (c != nullptr) {
            ASSERT_TRUE(c->WaitForOpen(20000));
            ASSERT_TRUE(c->Opened) << c->OpenError;
        } else {
            ASSERT_TRUE(WaitFor([&] {
                std::lock_guard<std::mutex> guard(lock);
                return forwarded != nullptr;
            }));
            c = forwarded.get();
        }
        EXPECT_TRUE(WaitFor([&] { return s.Connection->NotConnected(); }));
        const std::string result = s.Peer.Result();
        EXPECT_EQ(result.rfind("sent=", 0), 0u) << result;
        EXPECT_NE(result.find("active=False"), std::string::npos) << result;
        EXPECT_LE(c->GetDataLength(), 5 * window);
        EXPECT_TRUE(c->GetClosed());
        EXPECT_NE(c->Failure().find("past the window"), std::string::npos) << c->Failure();
        EXPECT_NE(s.FirstError().find("past the window"), std::string::npos) << s.FirstError();
        // Its reader raises the text once the held bytes are taken.
        TBytes buffer(static_cast<size_t>(window));
        while (c->GetDataLength() > 0)
            c->ReadData(buffer, 0, window);
        try {
            c->RaiseFailure();
            ADD_FAILURE() << "no failure raised";
        } catch (const EHxError& e) {
            EXPECT_NE(std::string(e.Message()).find("past the window"), std::string::npos) << e.Message();
        }
        channel.reset();
        std::lock_guard<std::mutex> guard(lock);
        forwarded.reset();
    }
}

namespace {

// A paramiko server that takes the password, and the client's "direct-tcpip" channel to
// it, open.
struct TOpenedParamiko : TParamiko {
    std::unique_ptr<TSsh2Channel> Channel;
    TOpenedParamiko(const std::string& scenario, int32_t window) : TParamiko(scenario) {
        TSshConnectionParameters& p = Connection->Parameters();
        p.Authentication = atPassword;
        p.User = "someone";
        p.SetPassword("s3cret");
        p.WindowSize = window;
        Connection->Authenticating = true;
        Connection->Connect(Vio.get());
        Channel = Connection->OpenDirectChannel("db", 1433, "127.0.0.1", 4000);
        if (!Channel->WaitForOpen(20000) || !Channel->Opened)
            throw std::runtime_error("channel not opened: " + Channel->OpenError);
    }
    ~TOpenedParamiko() { Channel.reset(); }
};

} // namespace

// A server that keeps to the window until the unread data fills what the channel may
// hold, then sends one byte more, as data or as stderr: that byte is refused and the
// session ends saying so, and every byte sent within the window is still there to read.
TEST(HxSSH2ConnectionParamiko, OneBytePastAHeldWindowEndsTheSession) {
    constexpr int32_t window = 65536;
    for (const std::string kind : {"data", "stderr"}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<TOpenedParamiko> s;
        ASSERT_NO_THROW(s = std::make_unique<TOpenedParamiko>("edge-" + kind, window));
        EXPECT_TRUE(WaitFor([&] { return s->Connection->NotConnected(); }));
        const std::string result = s->Peer.Result();
        ASSERT_EQ(result.rfind("sent=", 0), 0u) << result;
        EXPECT_NE(result.find("hung_up=True"), std::string::npos) << result;
        const int32_t sent = std::stoi(result.substr(5));
        EXPECT_GE(sent, 4 * window);
        EXPECT_LE(sent, 5 * window);
        EXPECT_NE(s->Channel->Failure().find("sent 1 bytes of data"), std::string::npos)
            << s->Channel->Failure();
        EXPECT_NE(s->Channel->Failure().find("(0 left)"), std::string::npos) << s->Channel->Failure();
        TBytes buffer(static_cast<size_t>(window));
        int64_t read = 0;
        bool whole = true;
        for (int i = 0; i < 1000 && s->Channel->GetDataLength() > 0; ++i) {
            const int32_t n = s->Channel->ReadData(buffer, 0, window);
            for (int32_t k = 0; k < n; ++k)
                whole = whole && buffer[static_cast<size_t>(k)] == 0x5a;
            read += n;
        }
        EXPECT_EQ(read, sent);
        EXPECT_TRUE(whole);
    }
}

// Data for a channel that was never opened is dropped; the session and the channel
// that was go on.
TEST(HxSSH2ConnectionParamiko, DataForAnUnknownChannelIsDropped) {
    std::unique_ptr<TOpenedParamiko> s;
    ASSERT_NO_THROW(s = std::make_unique<TOpenedParamiko>("stray-data", 65536));
    ASSERT_TRUE(s->Channel->WaitForData(2, 20000));
    TBytes buffer(16);
    ASSERT_EQ(s->Channel->ReadData(buffer, 0, 16), 2);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "ok");
    EXPECT_FALSE(s->Connection->NotConnected());
    s->Channel->Close();
    s->Connection.reset();
    EXPECT_EQ(s->Peer.Result(), "active=False");
}

// A window adjustment that takes the client's send window past 2^32 - 1 ends the
// session naming it: wrapped, the window read 0 and every write waited out its
// time-out against a server that had granted all it could.
TEST(HxSSH2ConnectionParamiko, WindowAdjustPastTheLimitEndsTheSession) {
    std::unique_ptr<TOpenedParamiko> s;
    ASSERT_NO_THROW(s = std::make_unique<TOpenedParamiko>("adjust-overflow", 65536));
    EXPECT_TRUE(WaitFor([&] { return s->Connection->NotConnected(); }, 5000));
    EXPECT_EQ(s->Peer.Result(), "hung_up=True");
    EXPECT_NE(s->Channel->Failure().find("window adjustment"), std::string::npos) << s->Channel->Failure();
    EXPECT_NE(s->FirstError().find("2^32"), std::string::npos) << s->FirstError();
}

// A server that grants a window of 1 GiB, then starts a key exchange and never ends it:
// the messages the exchange holds back are memory, so a writer waits once a megabyte is
// held, its time-out per wait, where every write was taken into memory at once (256 MiB
// in 0.4 s).
TEST(HxSSH2ConnectionParamiko, AReKeyThatNeverEndsHoldsBackOnlyAMegabyte) {
    std::unique_ptr<TOpenedParamiko> s;
    ASSERT_NO_THROW(s = std::make_unique<TOpenedParamiko>("rekey-stall", 65536));
    ASSERT_TRUE(WaitFor([&] { return s->Connection->IsKeyExchanging(); }));
    s->Channel->Timeout = 1000;
    TBytes data(size_t(1) << 20, 0x41);
    int64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    THxErrorCode code = seSuccess;
    try {
        for (int i = 0; i < 256; ++i) {
            const int32_t n = s->Channel->WriteData(data, 0, static_cast<int32_t>(data.size()));
            total += n;
            if (n < static_cast<int32_t>(data.size()))
                break;
        }
    } catch (const EHxError& e) {
        code = e.ErrorCode();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(code, seTimeoutSession);
    EXPECT_LE(total, SshChannel::HeldLimit + 32768);
    EXPECT_LE(s->Connection->HeldBytes(), SshChannel::HeldLimit + 32768);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 10000);
    s->Channel->Close();
    s->Connection.reset();
    EXPECT_EQ(s->Peer.Result(), "hung_up=True");
}
