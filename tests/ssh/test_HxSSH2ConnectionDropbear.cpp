// The connection against Dropbear, started on 127.0.0.1 with its own host keys: each
// method, cipher, MAC and host key Dropbear offers completes (this Dropbear predates
// strict key exchange, so it runs without), "ssh-userauth" is
// accepted, and a re-key begun by the client keeps messages flowing (Dropbear ends a
// session that sends other messages in the middle of an exchange).

#include <gtest/gtest.h>

#include "crypto/HxAlgorithmSupport.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

class Dropbear : public ::testing::Test {
protected:
    static inline std::filesystem::path Dir;
    static inline int Port = 0;
    static inline std::unique_ptr<TServerProcess> Server;
    static inline bool Started = false;

    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tessaly-dropbear-XXXXXX";
        Dir = ::mkdtemp(pattern);
        std::vector<std::string> argv = {"/usr/sbin/dropbear",  "-F", "-E", "-s", "-P",
                                         (Dir / "pid").string()};
        for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
            const std::string file = (Dir / type).string();
            const std::string command = std::string("dropbearkey -t ") + type + " -f " + file +
                                        " >/dev/null 2>&1 && " + "dropbearkey -y -f " + file +
                                        " | grep -E '^(ssh|ecdsa)-' > " + file + ".pub";
            if (std::system(command.c_str()) != 0)
                return;
            argv.push_back("-r");
            argv.push_back(file);
        }
        argv.push_back("-p");
        argv.emplace_back();
        Server = std::make_unique<TServerProcess>();
        // A free port another process takes first ends Dropbear: another port is tried.
        // Dropbear says "Not backgrounding" only once it listens.
        for (int attempt = 0; attempt < 5 && !Started; ++attempt) {
            Port = FreePort();
            argv.back() = "127.0.0.1:" + std::to_string(Port);
            Started = Server->Start(argv, Dir / "dropbear.log", Port, "Not backgrounding");
            if (!Started)
                Server->Stop();
        }
    }

    static void TearDownTestSuite() {
        Server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }

    void RunPinned(const TPinned& pinned, const std::string& keyFile) {
        ASSERT_TRUE(Started) << ReadText(Dir / "dropbear.log");
        SCOPED_TRACE(pinned.Kex + " " + pinned.HostKey + " " + pinned.Cipher + " " + pinned.Mac);
        std::shared_ptr<THxKey> key = PublicKeyFromFile(Dir / (keyFile + ".pub"));
        TSshConnectionParameters p = PinnedParameters(pinned, key.get());
        std::vector<std::string> errors;
        std::mutex errorLock;
        p.OnError = [&](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> guard(errorLock);
            errors.push_back(e.Message());
        };
        TFdVio vio(ConnectLoopback(Port));
        TRecordingSsh2Connection connection(p);
        PinCiphers(connection, pinned);
        ASSERT_NO_THROW(connection.Connect(&vio));
        EXPECT_EQ(connection.ConnectionInfo().HostKeyAlgorithmName, pinned.HostKey);
        EXPECT_EQ(connection.ConnectionInfo().CipherServer, CipherFactory::SSHNameToCipher(pinned.Cipher));
        const TBytes sessionId = connection.SessionId();
        connection.Rekey();
        // Sent while the re-key runs: held until our NEWKEYS.
        connection.SendPayload(NoneAuthRequest("nobody"));
        EXPECT_TRUE(WaitFor([&] { return connection.Saw(51) && !connection.IsKeyExchanging(); }));
        EXPECT_TRUE(connection.Saw(21));
        EXPECT_EQ(connection.SessionId(), sessionId);
        connection.SendPayload(NoneAuthRequest("nobody"));
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> guard(connection.Mutex);
            return std::count(connection.Codes.begin(), connection.Codes.end(), 51) >= 2;
        }));
        std::lock_guard<std::mutex> guard(errorLock);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
};

} // namespace

TEST_F(Dropbear, Methods) {
    for (const char* kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                            "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"}) {
        TPinned pinned;
        pinned.Kex = kex;
        RunPinned(pinned, "ed25519");
    }
}

TEST_F(Dropbear, CiphersAndMacs) {
    // What Debian's Dropbear offers: no AES-GCM and no hmac-sha2-512.
    const char* cases[][2] = {{"aes128-ctr", "hmac-sha2-256"},
                              {"aes256-ctr", "hmac-sha2-256"},
                              {"chacha20-poly1305@openssh.com", "hmac-sha2-256"}};
    for (const auto& c : cases) {
        TPinned pinned;
        pinned.Cipher = c[0];
        pinned.Mac = c[1];
        RunPinned(pinned, "ed25519");
    }
}

TEST_F(Dropbear, HostKeys) {
    const char* cases[][2] = {{"rsa-sha2-256", "rsa"}, {"ssh-ed25519", "ed25519"}};
    for (const auto& c : cases) {
        TPinned pinned;
        pinned.HostKey = c[0];
        RunPinned(pinned, c[1]);
    }
    // Dropbear's ECDSA key is of the curve it picks; the name follows from the file.
    const std::string line = ReadText(Dir / "ecdsa.pub");
    TPinned pinned;
    pinned.HostKey = line.substr(0, line.find(' '));
    RunPinned(pinned, "ecdsa");
}
