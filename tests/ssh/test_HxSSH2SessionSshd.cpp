// Sessions against the system's sshd on 127.0.0.1 with its own configuration, host key,
// banner and authorized keys, and a throwaway account the suite makes (it needs root:
// without it the suite is skipped). Every authentication method logs on: password,
// keyboard-interactive through PAM, public keys of each kind from ssh-keygen.

#include <gtest/gtest.h>

#include <pwd.h>

#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

constexpr const char* TestUser = "tessalyssh";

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
            if (!Run(std::string("useradd -M -s /bin/sh -d ") + dir + " " + TestUser)) {
                SkipReason = "useradd failed";
                return;
            }
        } else {
            Run(std::string("usermod -d ") + dir + " -s /bin/sh " + TestUser);
        }
        if (!Run("echo '" + std::string(TestUser) + ":" + Password + "' | chpasswd")) {
            SkipReason = "chpasswd failed";
            return;
        }
        Port = FreePort();
        const std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(Port) +
                                   "\nPidFile none\nUsePAM yes\nStrictModes no\nLogLevel DEBUG3\n"
                                   "HostKey " +
                                   dir + "/host\nAuthorizedKeysFile " + dir +
                                   "/authorized_keys\n"
                                   "PasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
                                   "PubkeyAuthentication yes\nBanner " +
                                   dir + "/banner\nAllowUsers " + TestUser + "\nMaxStartups 100\n";
        std::ofstream(Dir / "sshd_config") << config;
        ::mkdir("/run/sshd", 0755);
        Server = std::make_unique<TServerProcess>();
        Started = Server->Start({"/usr/sbin/sshd", "-D", "-e", "-f", (Dir / "sshd_config").string()},
                                Dir / "sshd.log", Port);
    }

    static void TearDownTestSuite() {
        Server.reset();
        if (!Dir.empty()) {
            if (::getpwnam(TestUser) != nullptr)
                Run(std::string("userdel ") + TestUser + " 2>/dev/null");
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
                      "Authentication failed \r\npublickey,password,keyboard-interactive");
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
                  "Authentication failed \r\npublickey,password,keyboard-interactive");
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
