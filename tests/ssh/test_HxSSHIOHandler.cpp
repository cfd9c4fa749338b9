// The SSH I/O handler. Without a server: the storage item names and the key-file
// retries. Against a paramiko server: keyboard-interactive never answers an echoed
// prompt with the password. Against sshd (root only, with a throwaway account) and a
// loopback echo server behind it: bytes through the handle, no weak algorithm offered,
// the time-out rules, a pinned or stored key of each host-key type, the host key trusted on first use (stored
// and logged), a changed key refused, the pinned server key, no private key in the storage folder, the
// transport reporting a read time-out as the TCP transport does, and reads and writes on two threads with a
// waiting reader woken from a third (also in the thread checker's program).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pki/HxFileStorage.h"
#include "pki/HxStorage.h"
#include "runtime/HxLogger.h"
#include "runtime/RtlException.h"
#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHIOHandler.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "ssh/SshdServer.h"
#include "tls/HxSSLIOHandler.h"
#include "transport/QvVioHandler.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::string SshIOErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

TEST(SshIOHandler, ItemNamesOfKeyFilesAndHosts) {
    const struct {
        const char* File;
        const char* Name;
    } cases[] = {
        {"/home/u/.ssh/id_rsa.pem", "id_rsa861690563F1B"},
        {"keys\\id", "id861690563F1B"},
        {"/keys/.hidden", ".hidden861690563F1B"},
        {"a.b.c", "a.b861690563F1B"},
        {"dir.d/plain", "plain861690563F1B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TSSHIOHandler::ClientKeyItemName(c.File), c.Name) << c.File;
    EXPECT_EQ(TSSHIOHandler::ServerKeyItemName(""), "localhost861690563F1B");
    EXPECT_EQ(TSSHIOHandler::ServerKeyItemName("db.example"), "db.example861690563F1B");
    TSSHIOHandler handler(nullptr);
    EXPECT_EQ(handler.GetProtocolName(), "ssh");
    THxSSHChannel notMine(nullptr);
    EXPECT_THROW(handler.GetTimeout(&handler), EInvalidCast);
    EXPECT_EQ(handler.GetTimeout(&notMine), 30);
}

TEST(SshIOHandler, AKeyFileThatAppearsLateIsStillRead) {
    char pattern[] = "/tmp/tessaly-sshioh-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    ASSERT_EQ(std::system(("ssh-keygen -q -N '' -t ed25519 -f " + (dir / "made").string()).c_str()), 0);
    const std::filesystem::path late = dir / "late";
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        std::filesystem::copy_file(dir / "made", late);
    });
    auto key = THxKey::Create(TunnelInstance());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(
        TSSHIOHandler::ImportKeyFromFile(key.get(), SSHIOHandlerConsts::KeyFileAttempts, late.string(), ""));
    writer.join();
    EXPECT_TRUE(key->GetIsPrivate());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Two attempts at a file that never comes: one pause, then the import's error.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(TSSHIOHandler::ImportKeyFromFile(key.get(), 2, (dir / "never").string(), ""), Exception);
    EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(450));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(SshIOHandler, AWrongOrMissingKeyPassphraseFailsAtOnce) {
    char pattern[] = "/tmp/tessaly-sshioh-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const std::string file = (dir / "locked").string();
    // One bcrypt round: the derivation stays quick, so the time is the retries'.
    ASSERT_EQ(std::system(("ssh-keygen -q -a 1 -N 'right pass' -t ed25519 -f " + file).c_str()), 0);
    auto key = THxKey::Create(TunnelInstance());
    for (const char* passphrase : {"wrong pass", ""}) {
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        try {
            TSSHIOHandler::ImportKeyFromFile(key.get(), SSHIOHandlerConsts::KeyFileAttempts, file,
                                             passphrase);
        } catch (const Exception& e) {
            message = e.Message();
        }
        // Retried, the attempts would pause (attempts - 1) times 500 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(SSHIOHandlerConsts::KeyFileRetryMs *
                                            (SSHIOHandlerConsts::KeyFileAttempts - 1)))
            << passphrase;
        EXPECT_NE(message.find("assphrase"), std::string::npos) << message;
    }
    EXPECT_NO_THROW(TSSHIOHandler::ImportKeyFromFile(key.get(), 1, file, "right pass"));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Keyboard-interactive against a paramiko server that allows nothing else: the password
// attempt is refused, and the second connection's first round, whose one prompt the
// server echoes, is answered empty; the password goes only into the next round's hidden
// prompt. The server then logs the client on and refuses the channel.
TEST(SshIOHandler, AnEchoedPromptNeverGetsThePassword) {
    TScriptPeer peer("kbd-echo", "ssh_paramiko_server.py");
    ASSERT_GT(peer.Port(), 0);
    char pattern[] = "/tmp/tessaly-sshioh-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    TSSHOptions options;
    options.SetEnabled(true);
    options.SetHostname("127.0.0.1");
    options.SetPort(peer.Port());
    options.SetUsername("someone");
    options.SetPassword("s3cret-pw");
    options.SetPath(dir.string());
    TSSHIOHandler handler(nullptr);
    EXPECT_THROW(handler.Connect("127.0.0.1", 1, nullptr, nullptr, nullptr, &options, ivIPv4), Exception);
    EXPECT_EQ(peer.Result(), "[] [[''], ['s3cret-pw']] logged on");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A password refused late is offered again through keyboard-interactive on a second
// connection, whose server never answers the prompt's reply or trickles every byte: the
// second login ends where the first had to, within the one Connection Timeout.
TEST(SshIOHandler, AKeyboardInteractiveRetryEndsWithinTheFirstTimeOut) {
    for (const char* scenario : {"kbd-late", "kbd-late-trickle"}) {
        TScriptPeer peer(scenario, "ssh_paramiko_server.py");
        ASSERT_GT(peer.Port(), 0);
        char pattern[] = "/tmp/tessaly-sshioh-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(pattern);
        TSSHOptions options;
        options.SetEnabled(true);
        options.SetHostname("127.0.0.1");
        options.SetPort(peer.Port());
        options.SetUsername("someone");
        options.SetPassword("s3cret-pw");
        options.SetPath(dir.string());
        TSSHIOHandler handler(nullptr);
        handler.SetConnectTimeout(4);
        const auto start = std::chrono::steady_clock::now();
        const std::string message = SshIOErrorText(
            [&] { handler.Connect("127.0.0.1", 1, nullptr, nullptr, nullptr, &options, ivIPv4); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(5000)) << scenario;
        EXPECT_GE(took, std::chrono::milliseconds(3900)) << scenario;
        EXPECT_EQ(message, Format(SshConnection::LoginTimedOutText, 4)) << scenario;
        const std::string result = peer.Result();
        EXPECT_EQ(result.rfind("connections=2 ", 0), 0u) << scenario << ": " << result;
        if (std::string(scenario) == "kbd-late")
            EXPECT_NE(result.find("[['s3cret-pw']]"), std::string::npos) << result;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// A server whose refusal of the password names no keyboard-interactive is not asked by
// it on a second connection: that login would fail the same way, one more failure in
// the server's records.
TEST(SshIOHandler, NoKeyboardInteractiveRetryWhereTheServerOffersNone) {
    TScriptPeer peer("password-only", "ssh_paramiko_server.py");
    ASSERT_GT(peer.Port(), 0);
    char pattern[] = "/tmp/tessaly-sshioh-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    TSSHOptions options;
    options.SetEnabled(true);
    options.SetHostname("127.0.0.1");
    options.SetPort(peer.Port());
    options.SetUsername("someone");
    options.SetPassword("s3cret-pw");
    options.SetPath(dir.string());
    TSSHIOHandler handler(nullptr);
    handler.SetConnectTimeout(10);
    const std::string message =
        SshIOErrorText([&] { handler.Connect("127.0.0.1", 1, nullptr, nullptr, nullptr, &options, ivIPv4); });
    EXPECT_NE(message.find("the server accepts: password"), std::string::npos) << message;
    EXPECT_EQ(peer.Result(), "connections=1");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

class SshIOHandlerSshd : public ::testing::Test {
protected:
    static inline TSshdServer Server;
    static inline std::string SkipReason;
    static inline std::unique_ptr<TMultiEchoServer> Echo;

    static void SetUpTestSuite() {
        SkipReason = Server.Start("tessalysshio");
        Echo = std::make_unique<TMultiEchoServer>();
    }
    static void TearDownTestSuite() {
        Echo.reset();
        Server.Stop();
    }

    void SetUp() override {
        if (!SkipReason.empty())
            GTEST_SKIP() << SkipReason;
        char pattern[] = "/tmp/tessaly-sshioh-XXXXXX";
        Folder = ::mkdtemp(pattern);
        Options.SetEnabled(true);
        Options.SetHostname("127.0.0.1");
        Options.SetPort(Server.Port);
        Options.SetUsername(Server.User);
        Options.SetClientKey((Server.Dir / "id_ed25519").string());
        Options.SetPath(Folder.string());
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

    std::unique_ptr<TObject> Open() {
        return Handler.Connect("127.0.0.1", Echo->Port, nullptr, nullptr, nullptr, &Options, ivIPv4);
    }

    std::filesystem::path HostKeyFile() const { return Folder / "127.0.0.1861690563F1B.key"; }

    std::filesystem::path Folder;
    TSSHOptions Options;
    TSSHIOHandler Handler{nullptr};
};

TEST_F(SshIOHandlerSshd, BytesCrossAndNoWeakAlgorithmIsOffered) {
    std::vector<std::string> logged;
    DefaultLogger()->OnLogMessage1 = [&](TObject*, const std::string& m) { logged.push_back(m); };
    std::unique_ptr<TObject> handle;
    ASSERT_NO_THROW(handle = Open()) << Server.Log();
    DefaultLogger()->OnLogMessage1 = nullptr;
    auto* channel = dynamic_cast<THxSSHChannel*>(handle.get());
    ASSERT_NE(channel, nullptr);
    THxSSHClient* client = channel->Client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Authentication(), atPublicKey);
    EXPECT_EQ(client->PrivateKeyName(), "id_ed25519861690563F1B");
    // The client's own lists: no CBC cipher, no DSA host key, no SHA-1 signature.
    THxSSHClient defaults(nullptr);
    EXPECT_EQ(client->CiphersClient().GetAsString(), defaults.CiphersClient().GetAsString());
    EXPECT_EQ(client->CiphersServer().GetAsString(), defaults.CiphersServer().GetAsString());
    EXPECT_EQ(client->HostKeyAlgorithms().OfferedNames(), defaults.HostKeyAlgorithms().OfferedNames());
    EXPECT_EQ(client->CiphersClient().GetAsString().find("cbc"), std::string::npos);
    EXPECT_EQ(client->HostKeyAlgorithms().OfferedNames().find("ssh-dss"), std::string::npos);
    EXPECT_EQ((',' + client->HostKeyAlgorithms().OfferedNames() + ',').find(",ssh-rsa,"), std::string::npos);

    // First use: the host key is in the folder, the private key is not, and the log
    // names the host and the fingerprint ssh-keygen gives.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"127.0.0.1861690563F1B.key"});
    EXPECT_EQ(ReadText(HostKeyFile()).find("PRIVATE"), std::string::npos);
    // Nothing known yet: the first of the offer the server holds, its RSA key.
    const std::string print =
        TSSHIOHandler::KeyDescription(PublicKeyFromFile(Server.Dir / "host_rsa.pub").get());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("127.0.0.1"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(print), std::string::npos) << logged[0];
    EXPECT_EQ(print.rfind("ssh-rsa SHA256:", 0), 0u) << print;

    TBytes out(100000);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 31);
    EXPECT_EQ(Handler.Write(handle.get(), out.data(), 0, int32_t(out.size())), int32_t(out.size()));
    TBytes in(out.size());
    int32_t got = 0;
    for (int i = 0; i < 1000 && got < int32_t(in.size()); ++i) {
        const int32_t n = Handler.ReadNoWait(handle.get(), in.data(), got, int32_t(in.size()) - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(in, out);

    // 0 is no limit: the channel's largest time-out, read back as 0 like a transport's.
    Handler.SetTimeout(handle.get(), 0);
    EXPECT_EQ(channel->Timeout(), SSHIOHandlerConsts::NoLimitTimeout);
    EXPECT_EQ(Handler.GetTimeout(handle.get()), 0);
    Handler.SetTimeout(handle.get(), 7);
    EXPECT_EQ(Handler.GetTimeout(handle.get()), 7);
    // -1 waits without limit: bytes already there end it at once.
    uint8_t one = 42;
    Handler.Write(handle.get(), &one, 0, 1);
    EXPECT_TRUE(Handler.WaitForData(handle.get(), -1));
    EXPECT_EQ(Handler.Read(handle.get(), &one, 0, 1), 1);
    EXPECT_FALSE(Handler.ReadEnded(handle.get()));

    Handler.Disconnect(handle.get());
    EXPECT_EQ(channel->Client(), nullptr);
    EXPECT_FALSE(channel->Connected());
    EXPECT_TRUE(Handler.ReadEnded(handle.get()));
    Handler.Disconnect(handle.get());

    // The next connection takes the stored key and logs nothing.
    DefaultLogger()->OnLogMessage1 = [&](TObject*, const std::string& m) { logged.push_back(m); };
    std::unique_ptr<TObject> second;
    EXPECT_NO_THROW(second = Open());
    DefaultLogger()->OnLogMessage1 = nullptr;
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(SshIOHandlerSshd, AnotherKeyUnderTheStoredNameIsRefused) {
    // A different Ed25519 public key stored under the host's item name.
    THxFileStorage storage(nullptr, TunnelInstance());
    storage.SetPath(Folder.string());
    ASSERT_EQ(std::system(("ssh-keygen -q -N '' -t ed25519 -f " + (Folder / "other").string()).c_str()), 0);
    auto other = PublicKeyFromFile(Folder / "other.pub");
    other->SetName("127.0.0.1861690563F1B");
    storage.GetKeys()->Add(other);
    const std::string before = ReadText(HostKeyFile());
    try {
        Open();
        FAIL() << "connected";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seHostKeyNotVerifed);
        EXPECT_NE(e.Message().find("differs from the key stored"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(ReadText(HostKeyFile()), before);
}

TEST_F(SshIOHandlerSshd, TheServerKeyFilePinsTheHostKey) {
    Options.SetServerKey((Server.Dir / "host.pub").string());
    std::unique_ptr<TObject> handle;
    ASSERT_NO_THROW(handle = Open()) << Server.Log();
    EXPECT_EQ(dynamic_cast<THxSSHChannel*>(handle.get())->Client()->HostKeyName(), "127.0.0.1861690563F1B");
    handle.reset();
    // The client's own key is no host key of this server.
    Options.SetServerKey((Server.Dir / "id_ed25519.pub").string());
    std::filesystem::remove(HostKeyFile());
    try {
        Open();
        FAIL() << "connected";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seHostKeyNotVerifed);
    }
}

// sshd holds an RSA, an ECDSA and an Ed25519 host key: a key file of any of the three
// pins the connection (its type is offered first), the key the folder then keeps for
// the host is asked for again without the file, and a refusal names the key presented
// and the key expected.
TEST_F(SshIOHandlerSshd, APinnedOrStoredKeyOfEachTypeIsTheOneAsked) {
    for (const char* file : {"host_rsa.pub", "host_ecdsa.pub", "host.pub"}) {
        SCOPED_TRACE(file);
        std::filesystem::remove(HostKeyFile());
        Options.SetServerKey((Server.Dir / file).string());
        std::unique_ptr<TObject> handle;
        ASSERT_NO_THROW(handle = Open()) << Server.Log();
        handle.reset();
        // Trusted on its own now: the folder's key is asked for first.
        Options.SetServerKey("");
        ASSERT_NO_THROW(handle = Open()) << Server.Log();
    }
    Options.SetServerKey((Server.Dir / "id_ed25519.pub").string());
    std::filesystem::remove(HostKeyFile());
    const std::string text = SshIOErrorText([&] { Open(); });
    const std::string presented =
        TSSHIOHandler::KeyDescription(PublicKeyFromFile(Server.Dir / "host.pub").get());
    const std::string pinned =
        TSSHIOHandler::KeyDescription(PublicKeyFromFile(Server.Dir / "id_ed25519.pub").get());
    EXPECT_NE(text.find("presented " + presented + ", not the key of the server key file (" + pinned + ")"),
              std::string::npos)
        << text;
    // A key stored for the host that the server does not hold: both named too.
    Options.SetServerKey("");
    const std::string changed = SshIOErrorText([&] { Open(); });
    EXPECT_NE(changed.find("differs from the key stored for it (" + pinned + ")"), std::string::npos)
        << changed;
}

// The transport's time-out (the connection's) bounds the whole SSH login: a server that
// says nothing, one that stops after its identification line and one that stops in the
// middle of the key exchange each fail the connect after about 2 s, saying time-out.
// The upper bound leaves room for a loaded machine (a sanitizer build beside other test
// programs on two cores once took 5.9 s) and stays far below the client's own 30 s,
// which is what an ignored connection time-out would give.
TEST_F(SshIOHandlerSshd, TheConnectionTimeOutBoundsTheLogin) {
    for (auto stall :
         {TStallingRelay::stSilent, TStallingRelay::stAfterIdentification, TStallingRelay::stAfterKexInit}) {
        SCOPED_TRACE(int(stall));
        TStallingRelay relay(Server.Port, stall);
        Options.SetPort(relay.Port);
        TQvVioHandler vio("127.0.0.1", Echo->Port, &Handler, nullptr, nullptr, nullptr, &Options, ivIPv4);
        vio.SetTimeout(2);
        const auto start = std::chrono::steady_clock::now();
        const std::string text = SshIOErrorText([&] { vio.Connect(); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1500));
        EXPECT_LT(took, std::chrono::milliseconds(10000));
        EXPECT_NE(text.find("time-out of 2 s"), std::string::npos) << text;
        EXPECT_EQ(text.find("Resource temporarily unavailable"), std::string::npos) << text;
    }
}

// TLS inside the tunnel: the TLS handler hands the connection's time-out to the SSH
// handler under it, so a silent SSH server ends the connect within it too.
TEST_F(SshIOHandlerSshd, TheConnectionTimeOutBoundsTheLoginUnderTls) {
    TStallingRelay relay(Server.Port, TStallingRelay::stSilent);
    Options.SetPort(relay.Port);
    TSSLIOHandler tls(nullptr);
    tls.SetInternalIOHandler(&Handler);
    TQvVioHandler vio("127.0.0.1", Echo->Port, &tls, nullptr, nullptr, nullptr, &Options, ivIPv4);
    vio.SetTimeout(2);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = SshIOErrorText([&] { vio.Connect(); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(10000));
    EXPECT_NE(text.find("time-out of 2 s"), std::string::npos) << text;
}

TEST_F(SshIOHandlerSshd, AHostNameTheStorageRefusesFailsTheConnectNamingIt) {
    for (const char* host : {"a/b", "..", "a\\b"}) {
        Options.SetHostname(host);
        EXPECT_NE(SshIOErrorText([&] { Open(); }).find(std::string("\"") + host + "\""), std::string::npos)
            << host;
    }
    EXPECT_TRUE(std::filesystem::is_empty(Folder));
}

TEST_F(SshIOHandlerSshd, AReadTimeOutIsReportedAsOverTcp) {
    TQvVioHandler vio("127.0.0.1", Echo->Port, &Handler, nullptr, nullptr, nullptr, &Options, ivIPv4);
    vio.SetTimeout(1);
    ASSERT_NO_THROW(vio.Connect()) << Server.Log();
    EXPECT_EQ(vio.GetTimeout(), 1);
    uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vio.Read(buffer, 0, 16), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(vio.LastError(), EAGAIN);
    EXPECT_NE(vio.LastErrorMessage().find("reading"), std::string::npos) << vio.LastErrorMessage();
    // A shutdown from another thread ends a waiting reader; the stream then counts as ended.
    vio.ClearLastError();
    vio.SetTimeout(60);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        vio.Shutdown();
    });
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_EQ(vio.ReadNoWait(buffer, 0, 16), 0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(10));
    EXPECT_EQ(vio.LastError(), 0);
}

// One thread writes while another reads the echo; then a reader waiting on the channel
// is woken by a shutdown, and by a disconnect, from another thread.
TEST_F(SshIOHandlerSshd, TwoThreadsReadAndWriteAndAWaitingReaderIsWoken) {
    std::unique_ptr<TObject> handle;
    ASSERT_NO_THROW(handle = Open()) << Server.Log();
    Handler.SetTimeout(handle.get(), 30);
    TBytes out(1 << 20);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
    constexpr int32_t Piece = 16384;
    std::thread writer([&] {
        for (size_t off = 0; off < out.size(); off += Piece)
            Handler.Write(handle.get(), out.data(), int32_t(off), Piece);
    });
    TBytes in(out.size());
    size_t got = 0;
    while (got < in.size()) {
        const int32_t n = Handler.Read(handle.get(), in.data(), int32_t(got), int32_t(in.size() - got));
        if (n <= 0)
            break;
        got += size_t(n);
    }
    writer.join();
    ASSERT_EQ(got, in.size());
    EXPECT_EQ(in, out);

    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "Disconnect" : "Shutdown");
        std::unique_ptr<TObject> waiting;
        ASSERT_NO_THROW(waiting = Open()) << Server.Log();
        Handler.SetTimeout(waiting.get(), 60);
        std::atomic<int32_t> result{-2};
        const auto start = std::chrono::steady_clock::now();
        std::thread reader([&] {
            uint8_t buffer[16];
            try {
                result = Handler.Read(waiting.get(), buffer, 0, 16);
            } catch (const Exception&) {
                result = -1;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (disconnect)
            Handler.Disconnect(waiting.get());
        else
            Handler.Shutdown(waiting.get());
        reader.join();
        // Far below the channel's 60 s: only a reader nobody woke would take that long.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(Handler.ReadEnded(waiting.get()));
        Handler.Disconnect(waiting.get());
    }
}

} // namespace
