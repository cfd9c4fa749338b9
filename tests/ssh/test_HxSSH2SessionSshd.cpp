// Sessions against the system's sshd on 127.0.0.1 with its own configuration, host key,
// banner and authorized keys, and a throwaway account the suite makes (it needs root:
// without it the suite is skipped). Every authentication method logs on: password,
// keyboard-interactive through PAM, public keys of each kind from ssh-keygen.

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>

#include <atomic>

#include "ssh/HxSSH2Channel.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::string Text(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

// One account per test process: runs beside each other on one machine must not
// change each other's password or remove each other's account.
const std::string TestUserName = "tessalyssh" + std::to_string(::getpid());
const char* const TestUser = TestUserName.c_str();

class SshdSession : public ::testing::Test {
protected:
    static inline std::filesystem::path Dir;
    static inline int Port = 0;
    static inline std::unique_ptr<TServerProcess> Server;
    static inline bool Started = false;
    static inline std::string Password;
    static inline std::string SkipReason;

    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            SkipReason = "needs root for the test account";
            return;
        }
        char pattern[] = "/tmp/tessaly-sshd-session-XXXXXX";
        Dir = ::mkdtemp(pattern);
        // The account reads its authorized keys itself.
        ::chmod(Dir.c_str(), 0755);
        const std::string dir = Dir.string();
        if (!Run("ssh-keygen -q -N '' -t ed25519 -f " + dir + "/host"))
            return;
        std::string authorized;
        for (const char* k : {"rsa -b 2048", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "ed25519"}) {
            std::string name = std::string("id_") + k;
            for (char& c : name)
                if (c == ' ')
                    c = '_';
            if (!Run("ssh-keygen -q -N '' -t " + std::string(k) + " -f " + dir + "/" + name))
                return;
            authorized += ReadText(Dir / (name + ".pub"));
        }
        std::ofstream(Dir / "authorized_keys") << authorized;
        ::chmod((Dir / "authorized_keys").c_str(), 0644);
        std::ofstream(Dir / "banner") << "tessaly test banner\n";
        // A password nobody knows beyond this run.
        TBytes random(12);
        TunnelInstance().Random()->Random(random.data(), static_cast<int32_t>(random.size()));
        Password = "Pw";
        for (uint8_t b : random)
            Password += "0123456789abcdefghijklmnopqrstuv"[b & 31];
        if (::getpwnam(TestUser) == nullptr) {
            if (!RunRetrying(std::string("useradd -M -s /bin/sh -d ") + dir + " " + TestUser)) {
                SkipReason = "useradd failed";
                return;
            }
        } else {
            RunRetrying(std::string("usermod -d ") + dir + " -s /bin/sh " + TestUser);
        }
        if (!RunRetrying("echo '" + std::string(TestUser) + ":" + Password + "' | chpasswd")) {
            SkipReason = "chpasswd failed";
            return;
        }
        const std::string settings = "PidFile none\nUsePAM yes\nStrictModes no\nLogLevel DEBUG3\n"
                                     "HostKey " +
                                     dir + "/host\nAuthorizedKeysFile " + dir +
                                     "/authorized_keys\nRekeyLimit 1M\n"
                                     "PasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
                                     "PubkeyAuthentication yes\nBanner " +
                                     dir + "/banner\nAllowUsers " + TestUser +
                                     "\nMaxStartups 100\n"
                                     "AcceptEnv TESSALY_*\nSubsystem sftp internal-sftp\n";
        Server = std::make_unique<TServerProcess>();
        Port = StartSshd(*Server, Dir / "sshd_config", Dir / "sshd.log", settings);
        Started = Port != 0;
    }
    static void TearDownTestSuite() {
        Server.reset();
        if (!Dir.empty()) {
            if (::getpwnam(TestUser) != nullptr)
                RunRetrying(std::string("userdel ") + TestUser + " 2>/dev/null");
            std::error_code ignored;
            std::filesystem::remove_all(Dir, ignored);
        }
    }

    void SetUp() override {
        if (!SkipReason.empty())
            GTEST_SKIP() << SkipReason;
        ASSERT_TRUE(Started) << ReadText(Dir / "sshd.log");
        HostKey = PublicKeyFromFile(Dir / "host.pub");
    }

    TSshConnectionParameters Params(THxSSHAuthentication method) {
        TPinned pinned;
        TSshConnectionParameters p = PinnedParameters(pinned, HostKey.get());
        p.User = TestUser;
        p.SetPassword(Password);
        p.Authentication = method;
        return p;
    }

    std::shared_ptr<THxKey> HostKey;
};

// Echoes what one client sends until it closes; every wait bounded.
class TEchoServer {
public:
    TEchoServer() {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 1);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TEchoServer() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }
    int Port = 0;
    std::atomic<int64_t> Echoed{0};

private:
    void Serve() {
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            return;
        const int fd = ::accept(FListen, nullptr, nullptr);
        std::vector<char> buffer(65536);
        while (!FStop) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const ssize_t w = ::send(fd, buffer.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                off += w;
            }
            Echoed += n;
        }
        ::close(fd);
    }
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

uint8_t PatternByte(int64_t i) {
    return static_cast<uint8_t>((i * 131) ^ (i >> 11));
}

// Reads exactly n bytes from the channel, each wait bounded.
std::string ReadExactly(TSsh2Channel& channel, int32_t n, int32_t timeoutMs = 20000) {
    if (!channel.WaitForData(n, timeoutMs))
        return "";
    TBytes buffer(static_cast<size_t>(n));
    channel.ReadData(buffer, 0, n);
    return Text(buffer);
}

std::shared_ptr<THxKey> ClientKey(const std::filesystem::path& file) {
    auto key = THxKey::Create(TunnelInstance());
    key->ImportFromFile(file.string(), "");
    return key;
}

} // namespace

TEST_F(SshdSession, PasswordAndBanner) {
    TSshConnectionParameters p = Params(atPassword);
    std::vector<std::string> banners;
    p.OnBanner = [&](TObject*, const std::string& text) { banners.push_back(text); };
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio)) << ReadText(Dir / "sshd.log");
    EXPECT_EQ(banners, (std::vector<std::string>{"tessaly test banner\n"}));
    EXPECT_TRUE(connection.Connected());
    EXPECT_EQ(connection.AuthFailureMethods, "publickey,password,keyboard-interactive");
    // sshd names the signature algorithms it takes.
    EXPECT_NE(connection.ServerSigAlgs.find("rsa-sha2-256"), std::string::npos);
}

TEST_F(SshdSession, WrongPasswordFails) {
    // PAM delays each failure by seconds: one method here, the others in the unit tests.
    for (THxSSHAuthentication method : {atPassword}) {
        TSshConnectionParameters p = Params(method);
        p.SetPassword("not the password");
        TFdVio vio(ConnectLoopback(Port));
        TSsh2Connection connection(p);
        PinCiphers(connection, TPinned());
        ExpectHxError([&] { connection.Connect(&vio); }, seAuthenticationFailed,
                      "Authentication failed; the server accepts: publickey,password,keyboard-interactive");
    }
}

TEST_F(SshdSession, KeyboardInteractiveThroughPam) {
    TSshConnectionParameters p = Params(atKeyboardInteractive);
    std::vector<std::string> prompts;
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio)) << ReadText(Dir / "sshd.log");
    // With a handler: it sees PAM's prompt, not echoed, and answers it.
    TSshConnectionParameters q = Params(atKeyboardInteractive);
    q.OnAuthenticationPrompt = [&](TObject* sender, const std::string&, const std::string&,
                                   const std::vector<std::string>& asked,
                                   std::vector<std::string>& responses) {
        for (size_t i = 0; i < asked.size(); ++i) {
            prompts.push_back(asked[i]);
            EXPECT_FALSE(static_cast<TSsh2Connection*>(sender)->PromptEchoes()[i]);
            responses[i] = Password;
        }
    };
    TFdVio vio2(ConnectLoopback(Port));
    TSsh2Connection second(q);
    PinCiphers(second, TPinned());
    ASSERT_NO_THROW(second.Connect(&vio2));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("assword"), std::string::npos) << prompts[0];
}

TEST_F(SshdSession, EveryPublicKey) {
    struct {
        const char* File;
        const char* Algorithm;
    } cases[] = {{"id_rsa_-b_2048", "rsa-sha2-256"},
                 {"id_ecdsa_-b_256", "ecdsa-sha2-nistp256"},
                 {"id_ecdsa_-b_384", "ecdsa-sha2-nistp384"},
                 {"id_ecdsa_-b_521", "ecdsa-sha2-nistp521"},
                 {"id_ed25519", "ssh-ed25519"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        auto key = ClientKey(Dir / c.File);
        TSshConnectionParameters p = Params(atPublicKey);
        p.ClientKey = key.get();
        p.SetPassword("");
        TFdVio vio(ConnectLoopback(Port));
        TSsh2Connection connection(p);
        PinCiphers(connection, TPinned());
        ASSERT_NO_THROW(connection.Connect(&vio)) << ReadText(Dir / "sshd.log");
        EXPECT_EQ(connection.PublicKeyAlgorithm, c.Algorithm);
    }
}

// A key sshd does not know: the query is refused and nothing falls back.
TEST_F(SshdSession, UnknownKeyFails) {
    ASSERT_TRUE(Run("ssh-keygen -q -N '' -t ed25519 -f " + (Dir / "stranger").string()));
    auto key = ClientKey(Dir / "stranger");
    TSshConnectionParameters p = Params(atPublicKey);
    p.ClientKey = key.get();
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ExpectHxError([&] { connection.Connect(&vio); }, seAuthenticationFailed,
                  "Authentication failed; the server accepts: publickey,password,keyboard-interactive");
}

// A host key that is not trusted ends the connection before any authentication
// request: sshd's log names the user of every request it receives.
TEST_F(SshdSession, RefusedHostKeySendsNoAuthentication) {
    ASSERT_TRUE(Run("ssh-keygen -q -N '' -t ed25519 -f " + (Dir / "otherhost").string()));
    auto other = PublicKeyFromFile(Dir / "otherhost.pub");
    TSshConnectionParameters p = Params(atPassword);
    p.User = "tessalyrefused";
    p.ServerKey = other.get();
    {
        TFdVio vio(ConnectLoopback(Port));
        TSsh2Connection connection(p);
        PinCiphers(connection, TPinned());
        ExpectHxError([&] { connection.Connect(&vio); }, seHostKeyNotVerifed);
    }
    // The same user with the right key shows up in the log, so the check can see it.
    p.ServerKey = HostKey.get();
    p.User = "tessalyaccepted";
    {
        TFdVio vio(ConnectLoopback(Port));
        TSsh2Connection connection(p);
        PinCiphers(connection, TPinned());
        ExpectHxError([&] { connection.Connect(&vio); }, seAuthenticationFailed);
    }
    EXPECT_TRUE(WaitFor(
        [&] { return ReadText(Dir / "sshd.log").find("user tessalyaccepted") != std::string::npos; }, 5000));
    EXPECT_EQ(ReadText(Dir / "sshd.log").find("tessalyrefused"), std::string::npos);
}

// A direct-tcpip channel through sshd to a loopback echo server carries 16 MiB each way
// intact while both sides re-key (sshd's RekeyLimit is 1M, ours 4 MiB); 64 MiB each way
// with TESSALY_SSH_LONG=1 (kept out of CI for its time).
TEST_F(SshdSession, DirectChannelThroughRekeys) {
    TEchoServer echo;
    TSshConnectionParameters p = Params(atPassword);
    p.RekeyLimit = 4 << 20;
    std::vector<std::string> errors;
    std::mutex errorLock;
    p.OnError = [&](TObject*, const Exception& e) {
        std::lock_guard<std::mutex> guard(errorLock);
        errors.push_back(e.Message());
    };
    TFdVio vio(ConnectLoopback(Port));
    TRecordingSsh2Connection connection(p);
    connection.Authenticating = true;
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio)) << ReadText(Dir / "sshd.log");
    auto channel = connection.OpenDirectChannel("127.0.0.1", echo.Port, "localhost", 4000);
    channel->Timeout = 20000;
    ASSERT_TRUE(channel->WaitForOpen(20000));
    ASSERT_TRUE(channel->Opened) << channel->OpenError;

    const char* longRun = std::getenv("TESSALY_SSH_LONG");
    const int64_t Total = (longRun != nullptr && std::string(longRun) == "1") ? (64 << 20) : (16 << 20);
    constexpr int32_t Chunk = 200000;
    std::atomic<int64_t> written{0};
    std::thread writer([&] {
        TBytes buffer(Chunk);
        for (int64_t at = 0; at < Total;) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(Chunk, Total - at));
            for (int32_t i = 0; i < n; ++i)
                buffer[static_cast<size_t>(i)] = PatternByte(at + i);
            const int32_t sent = channel->WriteData(buffer, 0, n);
            at += sent;
            written = at;
            if (sent != n)
                return;
        }
    });
    int64_t read = 0;
    int64_t mismatch = -1;
    TBytes buffer(Chunk);
    while (read < Total) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(Chunk, Total - read));
        if (!channel->WaitForData(1, 20000))
            break;
        const int32_t n = channel->ReadData(buffer, 0, std::min(want, channel->GetDataLength()));
        for (int32_t i = 0; i < n && mismatch < 0; ++i)
            if (buffer[static_cast<size_t>(i)] != PatternByte(read + i))
                mismatch = read + i;
        read += n;
    }
    writer.join();
    EXPECT_EQ(written.load(), Total);
    EXPECT_EQ(read, Total);
    EXPECT_EQ(mismatch, -1);
    // Key exchanges happened during the transfer (KEXINIT dispatched after connecting).
    EXPECT_TRUE(connection.Saw(20));
    channel->Close();
    std::lock_guard<std::mutex> guard(errorLock);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(SshdSession, ExecOutputAndExitStatus) {
    TSshConnectionParameters p = Params(atPassword);
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio));
    auto channel = connection.OpenSessionChannel();
    channel->Timeout = 20000;
    ASSERT_TRUE(channel->WaitForOpen(20000));
    ASSERT_TRUE(channel->Opened) << channel->OpenError;
    channel->SendExec("echo hi; exit 3");
    EXPECT_EQ(ReadExactly(*channel, 3), "hi\n") << ReadText(Dir / "sshd.log");
    EXPECT_TRUE(WaitFor([&] { return channel->GetClosed(); }, 20000));
    // sshd may send the exit status after the end of the output, where our side of the
    // channel is already closed: the status comes before the server's own close.
    EXPECT_TRUE(WaitFor([&] { return channel->ExitStatus == 3; }, 20000)) << channel->ExitStatus;
}

// Our client asks sshd to listen; a local client connects there, and the connection it
// passes on reaches our handler, which accepts it and answers. After the cancel, sshd no
// longer listens.
TEST_F(SshdSession, RemoteForwardingWorksAndCancels) {
    TSshConnectionParameters p = Params(atPassword);
    std::mutex lock;
    std::vector<std::unique_ptr<TSsh2Channel>> accepted;
    TSsh2Connection* self = nullptr;
    p.OnEstablishPortForwarding = [&](const TChannelRequest& request) {
        auto channel = self->AcceptChannel(request);
        channel->Timeout = 20000;
        std::lock_guard<std::mutex> guard(lock);
        accepted.push_back(std::move(channel));
    };
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    self = &connection;
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio));
    const int forwarded = FreePort();
    ASSERT_TRUE(connection.RequestRemotePortForwarding("127.0.0.1", forwarded, "127.0.0.1", 1433, 20000))
        << ReadText(Dir / "sshd.log");
    const int client = ConnectLoopback(forwarded);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return !accepted.empty();
    }));
    TSsh2Channel* channel = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        channel = accepted[0].get();
    }
    EXPECT_EQ(ReadExactly(*channel, 4), "ping");
    EXPECT_EQ(channel->WriteData(TBytes{'p', 'o', 'n', 'g'}, 0, 4), 4);
    char reply[4] = {};
    pollfd q{client, POLLIN, 0};
    ASSERT_GT(::poll(&q, 1, 20000), 0);
    EXPECT_EQ(::recv(client, reply, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    ::close(client);

    connection.CancelRemotePortForwarding("127.0.0.1", forwarded);
    EXPECT_EQ(connection.ForwardedPorts().at(0).RemotePort, -1);
    EXPECT_TRUE(WaitFor([&] {
        const int fd = ConnectLoopback(forwarded);
        if (fd >= 0)
            ::close(fd);
        return fd < 0;
    }));
}

// Dropbear with the same account: password and public key log on, and a direct-tcpip
// channel carries 1 MiB each way to the echo server.
TEST_F(SshdSession, DropbearPasswordKeyAndDirectChannel) {
    const std::string dir = Dir.string();
    ASSERT_TRUE(Run("mkdir -p " + dir + "/.ssh && chmod 755 " + dir + "/.ssh && cp " + dir +
                    "/authorized_keys " + dir + "/.ssh/authorized_keys && chmod 644 " + dir +
                    "/.ssh/authorized_keys"));
    ASSERT_TRUE(Run("dropbearkey -t ed25519 -f " + dir + "/dbhost >/dev/null 2>&1 && dropbearkey -y -f " +
                    dir + "/dbhost | grep '^ssh-' > " + dir + "/dbhost.pub"));
    const int port = FreePort();
    TServerProcess dropbear;
    ASSERT_TRUE(dropbear.Start({"/usr/sbin/dropbear", "-F", "-E", "-P", dir + "/dbpid", "-r", dir + "/dbhost",
                                "-p", "127.0.0.1:" + std::to_string(port)},
                               Dir / "dropbear.log", port));
    auto hostKey = PublicKeyFromFile(Dir / "dbhost.pub");
    auto clientKey = ClientKey(Dir / "id_ed25519");
    for (THxSSHAuthentication method : {atPublicKey, atPassword}) {
        TSshConnectionParameters p = Params(method);
        p.ServerKey = hostKey.get();
        p.ClientKey = clientKey.get();
        TFdVio vio(ConnectLoopback(port));
        TSsh2Connection connection(p);
        PinCiphers(connection, TPinned());
        ASSERT_NO_THROW(connection.Connect(&vio)) << ReadText(Dir / "dropbear.log");
        if (method == atPublicKey)
            continue;
        TEchoServer echo;
        auto channel = connection.OpenDirectChannel("127.0.0.1", echo.Port, "localhost", 4000);
        channel->Timeout = 20000;
        ASSERT_TRUE(channel->WaitForOpen(20000));
        ASSERT_TRUE(channel->Opened) << channel->OpenError;
        constexpr int32_t Total = 1 << 20;
        TBytes out(Total);
        for (int32_t i = 0; i < Total; ++i)
            out[static_cast<size_t>(i)] = PatternByte(i);
        std::thread writer([&] { EXPECT_EQ(channel->WriteData(out, 0, Total), Total); });
        TBytes in(Total);
        int32_t read = 0;
        while (read < Total && channel->WaitForData(1, 20000))
            read += channel->ReadData(in, read, std::min(Total - read, channel->GetDataLength()));
        writer.join();
        EXPECT_EQ(read, Total);
        EXPECT_TRUE(in == out);
        channel->Close();
    }
}

namespace {

// Everything the channel carries until the server closes it (each wait bounded).
std::string ReadUntilClosed(TSsh2Channel& channel) {
    std::string out;
    TBytes buffer(4096);
    for (int i = 0; i < 1000; ++i) {
        channel.WaitForData(1, 200);
        const int32_t n = channel.ReadData(buffer, 0, std::min<int32_t>(4096, channel.GetDataLength()));
        out.append(buffer.begin(), buffer.begin() + n);
        if (n == 0 && channel.GetClosed() && channel.GetDataLength() == 0)
            break;
    }
    return out;
}

} // namespace

// "env" requests reach the command for the names sshd's AcceptEnv lets in, and only
// those; a "pty-req" gives the command a terminal of the size asked for.
TEST_F(SshdSession, EnvAndPtyRequests) {
    TSshConnectionParameters p = Params(atPassword);
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio));
    {
        auto channel = connection.OpenSessionChannel();
        ASSERT_TRUE(channel->WaitForOpen(20000));
        channel->SendEnv("TESSALY_VALUE", "a b=c");
        channel->SendEnv("OTHER_VALUE", "refused");
        channel->SendExec("printf '%s|%s' \"$TESSALY_VALUE\" \"$OTHER_VALUE\"");
        EXPECT_EQ(ReadUntilClosed(*channel), "a b=c|");
    }
    {
        auto channel = connection.OpenSessionChannel();
        ASSERT_TRUE(channel->WaitForOpen(20000));
        THxTerminalInfo info;
        info.Cols = 100;
        info.Rows = 30;
        channel->SendPtyRequest(info);
        channel->SendExec("stty size; tty");
        const std::string out = ReadUntilClosed(*channel);
        // (sshd's own debug lines may come first on the terminal: it logs to stderr)
        EXPECT_NE(out.find("30 100\r\n/dev/pts/"), std::string::npos) << out;
    }
}

// The "sftp" subsystem starts and answers SSH_FXP_INIT (version 3) with SSH_FXP_VERSION.
TEST_F(SshdSession, SftpSubsystemAnswersInit) {
    TSshConnectionParameters p = Params(atPassword);
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ASSERT_NO_THROW(connection.Connect(&vio));
    auto channel = connection.OpenSessionChannel();
    channel->Timeout = 20000;
    ASSERT_TRUE(channel->WaitForOpen(20000));
    channel->SendSubsystem("sftp");
    const TBytes init{0, 0, 0, 5, 1, 0, 0, 0, 3};
    ASSERT_EQ(channel->WriteData(init, 0, static_cast<int32_t>(init.size())), 9);
    const std::string length = ReadExactly(*channel, 4);
    ASSERT_EQ(length.size(), 4u);
    const uint32_t n = (uint32_t(uint8_t(length[0])) << 24) | (uint32_t(uint8_t(length[1])) << 16) |
                       (uint32_t(uint8_t(length[2])) << 8) | uint8_t(length[3]);
    ASSERT_GE(n, 5u);
    ASSERT_LT(n, 65536u);
    const std::string body = ReadExactly(*channel, static_cast<int32_t>(n));
    ASSERT_EQ(body.size(), n);
    EXPECT_EQ(uint8_t(body[0]), 2); // SSH_FXP_VERSION
    EXPECT_EQ(body.substr(1, 4), std::string("\0\0\0\3", 4));
    channel->Close();
}

namespace {

// A second sshd over the suite's configuration with options of its own.
struct TExtraSshd {
    TServerProcess Process;
    int Port = FreePort();
    bool Started = false;
    TExtraSshd(const std::filesystem::path& dir, const std::vector<std::string>& options) {
        std::vector<std::string> argv{"/usr/sbin/sshd",
                                      "-D",
                                      "-e",
                                      "-f",
                                      (dir / "sshd_config").string(),
                                      "-o",
                                      "Port=" + std::to_string(Port)};
        for (const std::string& o : options) {
            argv.push_back("-o");
            argv.push_back(o);
        }
        Started = Process.Start(argv, dir / ("sshd" + std::to_string(Port) + ".log"), Port);
    }
};

} // namespace

// Without "server-sig-algs" an RSA key tries "ssh-rsa" (SHA-1) first: sshd's default
// refuses it and the key goes on as "rsa-sha2-256"; an sshd that takes ssh-rsa again
// accepts it as such.
TEST_F(SshdSession, SshRsaRefusedThenAcceptedWhenEnabled) {
    auto key = ClientKey(Dir / "id_rsa_-b_2048");
    TExtraSshd enabled(Dir, {"PubkeyAcceptedAlgorithms=+ssh-rsa"});
    ASSERT_TRUE(enabled.Started);
    for (int port : {Port, enabled.Port}) {
        SCOPED_TRACE(port);
        TSshConnectionParameters p = Params(atPublicKey);
        p.ClientKey = key.get();
        TFdVio vio(ConnectLoopback(port));
        TSsh2Connection connection(p);
        connection.ExtInfo = false;
        PinCiphers(connection, TPinned());
        ASSERT_NO_THROW(connection.Connect(&vio)) << ReadText(Dir / "sshd.log");
        EXPECT_EQ(connection.ServerSigAlgs, "");
        EXPECT_EQ(connection.PublicKeyAlgorithm, port == Port ? "rsa-sha2-256" : "ssh-rsa");
    }
}

// sshd ends the session with a DISCONNECT in the middle of the authentication (its
// MaxAuthTries reached): the connect fails with the server's own text.
TEST_F(SshdSession, DisconnectDuringAuthentication) {
    ASSERT_TRUE(Run("test -f " + (Dir / "stranger").string() + " || ssh-keygen -q -N '' -t ed25519 -f " +
                    (Dir / "stranger").string()));
    auto key = ClientKey(Dir / "stranger");
    TExtraSshd strict(Dir, {"MaxAuthTries=1"});
    ASSERT_TRUE(strict.Started);
    TSshConnectionParameters p = Params(atPublicKey);
    p.ClientKey = key.get();
    TFdVio vio(ConnectLoopback(strict.Port));
    TSsh2Connection connection(p);
    PinCiphers(connection, TPinned());
    ExpectHxError(
        [&] { connection.Connect(&vio); }, seConnectionClosedWithMessage,
        "Connection was closed by the other side with message: \r\nToo many authentication failures");
    EXPECT_FALSE(connection.Connected());
}
