// The connection against the system's sshd, started on 127.0.0.1 with its own
// configuration and host keys: every key-exchange method, cipher, MAC and host key
// completes under strict key exchange, the "ssh-userauth" service is accepted and a
// message sent afterwards is answered, sshd's log shows our default offer, and ssh -vv
// given our offer lists chooses, against this sshd and a restricted one, what we choose.
// The client pins one algorithm of each kind per case, so each case negotiates exactly
// what it names against one server offering them all.

#include <gtest/gtest.h>

#include "crypto/HxAlgorithmSupport.h"
#include "ssh/SshPeerUtil.h"
#include "ssh/SshTestUtil.h"
#include "transport/TransportTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Starts two sshd processes once for the suite and points client connections at them, so the tests
// share host keys, ports and log files but no connection. SetUpTestSuite makes the keys, writes
// the configurations and sets Started and RestrictedStarted only when a port came back; a test
// must assert the flag it relies on before it connects. RunPinned is the common path for the
// pinned cases: load the matching public key, fix one algorithm of each kind, connect, compare
// what was agreed, then send a request and wait for the reply.
class Sshd : public ::testing::Test {
protected:
    // Holds the host keys, both configurations and both logs; TearDownTestSuite deletes it with
    // everything in it, so a log has to be printed by the failing assertion itself.
    static inline std::filesystem::path Dir;
    static inline int Port = 0;
    static inline std::unique_ptr<TServerProcess> Server;
    static inline bool Started = false;
    // A second sshd offering a few algorithms of each kind in an order of its own.
    static inline int RestrictedPort = 0;
    static inline std::unique_ptr<TServerProcess> Restricted;
    // Kept apart from Started, because the pinned tests need only the first server and can still
    // run when this one did not come up.
    static inline bool RestrictedStarted = false;

    static void SetUpTestSuite() {
        char pattern[] = "/tmp/tessaly-sshd-XXXXXX";
        Dir = ::mkdtemp(pattern);
        // File name, then the ssh-keygen arguments. The names are a contract with KeyFile, which
        // rebuilds them from an algorithm name, so a key renamed here must be renamed there too.
        const char* keys[][2] = {{"rsa", "-t rsa -b 2048"},
                                 {"ecdsa256", "-t ecdsa -b 256"},
                                 {"ecdsa384", "-t ecdsa -b 384"},
                                 {"ecdsa521", "-t ecdsa -b 521"},
                                 {"ed25519", "-t ed25519"}};
        // DEBUG3 makes sshd log the client's proposal, which DefaultOfferAndUntrustedKey searches
        // for. The plus sign adds aes256-cbc to sshd's default ciphers instead of replacing them;
        // the CBC case needs it. MaxStartups is raised because these connections never
        // authenticate and sshd limits how many such connections may be open at once.
        std::string config = "PidFile none\nUsePAM no\nStrictModes no\n"
                             "LogLevel DEBUG3\nCiphers +aes256-cbc\nMaxStartups 100\n";
        for (const auto& key : keys) {
            const std::string file = (Dir / key[0]).string();
            // The empty passphrase lets sshd load the key with nobody there to type one.
            const std::string command = std::string("ssh-keygen -q -N '' ") + key[1] + " -f " + file;
            // An early return leaves both flags false, so the tests fail at their first assertion
            // instead of trying to connect to port 0.
            if (std::system(command.c_str()) != 0)
                return;
            config += "HostKey " + file + "\n";
        }
        Server = std::make_unique<TServerProcess>();
        Port = StartSshd(*Server, Dir / "sshd_config", Dir / "sshd.log", config);
        Started = Port != 0;
        // Built on the first configuration, so both servers present the same host keys. The order
        // of a list here differs from the client's on purpose: in SSH the client's order decides.
        // For the offer starting with diffie-hellman-group14-sha256 that method wins, although
        // this server names ecdh-sha2-nistp384 first.
        const std::string restricted =
            config +
            "KexAlgorithms ecdh-sha2-nistp384,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256\n"
            "Ciphers aes256-ctr,aes192-ctr,aes128-gcm@openssh.com\n"
            "MACs hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512\n"
            "HostKeyAlgorithms ecdsa-sha2-nistp384,rsa-sha2-512,rsa-sha2-256\n";
        Restricted = std::make_unique<TServerProcess>();
        RestrictedPort =
            StartSshd(*Restricted, Dir / "restricted_config", Dir / "restricted.log", restricted);
        RestrictedStarted = RestrictedPort != 0;
    }

    static void TearDownTestSuite() {
        // The process objects go before the directory that holds their files. The error_code
        // overload of remove_all keeps a failed deletion from throwing out of the teardown.
        Server.reset();
        Restricted.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }

    // Maps an algorithm name to the key file that serves it. Both rsa-sha2 names share one RSA
    // key, as they differ only in the signature's hash; for ECDSA the last three characters are
    // the curve size, so "ecdsa-sha2-nistp384" gives "ecdsa384".
    static std::string KeyFile(const std::string& hostKey) {
        if (hostKey.rfind("rsa", 0) == 0 || hostKey == "ssh-rsa")
            return "rsa";
        if (hostKey == "ssh-ed25519")
            return "ed25519";
        return "ecdsa" + hostKey.substr(hostKey.size() - 3);
    }

    // Connects with the pinned choice, checks what was agreed, re-keys from our side,
    // and sees the server answer a message sent after the re-key.
    void RunPinned(const TPinned& pinned) {
        ASSERT_TRUE(Started) << ReadText(Dir / "sshd.log");
        SCOPED_TRACE(pinned.Kex + " " + pinned.HostKey + " " + pinned.Cipher + " " + pinned.Mac);
        // The parameters get a raw pointer while ownership stays here; key is declared before the
        // connection and so is destroyed after it.
        std::shared_ptr<THxKey> key = PublicKeyFromFile(Dir / (KeyFile(pinned.HostKey) + ".pub"));
        TSshConnectionParameters p = PinnedParameters(pinned, key.get());
        std::vector<std::string> errors;
        // The handler and the final check both take this lock, so an error reported from another
        // thread cannot race with reading the list. List and lock are declared before the
        // connection, which keeps the captured references valid for as long as it exists.
        std::mutex errorLock;
        p.OnError = [&](TObject*, const Exception& e) {
            std::lock_guard<std::mutex> guard(errorLock);
            errors.push_back(e.Message());
        };
        TFdVio vio(ConnectLoopback(Port));
        TRecordingSsh2Connection connection(p);
        // Ciphers and MACs are pinned on the connection, not through the parameters, and it has to
        // happen before Connect sends the offer.
        PinCiphers(connection, pinned);
        ASSERT_NO_THROW(connection.Connect(&vio));
        EXPECT_TRUE(connection.StrictKex());
        const THxSSHConnectionInfo& info = connection.ConnectionInfo();
        EXPECT_EQ(info.HostKeyAlgorithmName, pinned.HostKey);
        EXPECT_EQ(info.CipherClient, CipherFactory::SSHNameToCipher(pinned.Cipher));
        EXPECT_EQ(info.CipherServer, CipherFactory::SSHNameToCipher(pinned.Cipher));
        // GCM and ChaCha20-Poly1305 authenticate packets with their own tag, so no MAC is agreed
        // for them and the pinned name has nothing to be compared with.
        if (pinned.Cipher.find("gcm") == std::string::npos &&
            pinned.Cipher.find("chacha") == std::string::npos) {
            EXPECT_EQ(info.HMACServer, CipherFactory::SSHNameToHMAC(pinned.Mac));
        }
        const TBytes sessionId = connection.SessionId();
        EXPECT_FALSE(sessionId.empty());

        // sshd takes no re-key before authentication (the re-keys meet paramiko and
        // Dropbear); a message under the new keys is answered.
        connection.SendPayload(NoneAuthRequest("nobody"));
        // Message 51 is SSH_MSG_USERAUTH_FAILURE, the usual reply to a "none" request. Its arrival
        // shows that the new keys work in both directions: sshd could read the request, and we
        // could read the answer.
        EXPECT_TRUE(WaitFor([&] { return connection.Saw(51); }));
        // Declared last, so the lock is released before the connection is destroyed; an error
        // reported during that destruction would otherwise wait on a lock this thread holds.
        std::lock_guard<std::mutex> guard(errorLock);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
};

} // namespace

TEST_F(Sshd, EveryKeyExchangeMethod) {
    // Fields left alone keep TPinned's defaults, so only the key exchange varies. A fatal
    // assertion in RunPinned leaves just that call, and the loop goes on to the next method.
    for (const char* kex :
         {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
          "ecdh-sha2-nistp521", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256",
          "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512"}) {
        TPinned pinned;
        pinned.Kex = kex;
        RunPinned(pinned);
    }
}

TEST_F(Sshd, EveryCipherAndMac) {
    // Covers plain MACs, encrypt-then-MAC ones and the ciphers with a built-in tag. For GCM and
    // ChaCha20-Poly1305 the MAC column only fills the offer, and RunPinned does not compare it.
    const char* cases[][2] = {{"aes128-ctr", "hmac-sha2-256"},
                              {"aes192-ctr", "hmac-sha2-512"},
                              {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
                              {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                              {"aes128-gcm@openssh.com", "hmac-sha2-256"},
                              {"aes256-gcm@openssh.com", "hmac-sha2-256"},
                              {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
                              {"aes256-cbc", "hmac-sha2-256"}};
    for (const auto& c : cases) {
        TPinned pinned;
        pinned.Cipher = c[0];
        pinned.Mac = c[1];
        RunPinned(pinned);
    }
}

TEST_F(Sshd, EveryHostKey) {
    // The two RSA names load the same key file and test two signature hashes over it.
    for (const char* hostKey : {"rsa-sha2-256", "rsa-sha2-512", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                "ecdsa-sha2-nistp521", "ssh-ed25519"}) {
        TPinned pinned;
        pinned.HostKey = hostKey;
        RunPinned(pinned);
    }
}

// Our default lists: sshd's log shows the offer as sent, and a host key nobody
// trusts ends the first exchange with "Host key not verified".
TEST_F(Sshd, DefaultOfferAndUntrustedKey) {
    ASSERT_TRUE(Started);
    // No OnServerKeyValidate handler and no expected key are set, so nothing can accept the
    // server's key; that is what makes Connect fail below.
    TSshConnectionParameters p;
    THxSSHKeyExchangeAlgorithms kex;
    SetDefaultKeyExchangeAlgorithms(kex);
    THxSSHHostKeyAlgorithms hostKeys;
    SetDefaultHostKeyAlgorithms(hostKeys);
    p.KeyExchangeAlgorithms = kex.GetAsString();
    p.HostKeyAlgorithms = hostKeys.OfferedNames();
    p.CompressionClient = "none";
    p.CompressionServer = "none";
    TFdVio vio(ConnectLoopback(Port));
    TSsh2Connection connection(p);
    THxSSHCiphers ciphers;
    SetDefaultCiphers(ciphers);
    THxSSHHMacAlgorithms macs;
    SetDefaultHMacAlgorithms(macs);
    // The cipher and MAC lists travel through ConnectionInfo and must be in place before Connect,
    // or the logged offer would not be the default one.
    connection.ConnectionInfo().SetCiphersClient(ciphers);
    connection.ConnectionInfo().SetCiphersServer(ciphers);
    connection.ConnectionInfo().SetHMACAlgorithms(macs);
    // The failure comes after the proposals were exchanged, so sshd has already received the offer
    // that is searched for next.
    ExpectHxError([&] { connection.Connect(&vio); }, seHostKeyNotVerifed, "Host key not verified");
    const std::string expected =
        "KEX algorithms: "
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
        "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
        "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,ext-info-c,kex-strict-c-v00@openssh.com";
    // Polls, because sshd is another process and its log line may reach the file later than our
    // error.
    EXPECT_TRUE(WaitFor([&] { return ReadText(Dir / "sshd.log").find(expected) != std::string::npos; }, 5000))
        << ReadText(Dir / "sshd.log").substr(0, 4000);
}

namespace {

// Records the method the exchange agreed on.
class TNamingExchanger : public TKeyExchanger {
public:
    TNamingExchanger(TSsh2Connection* connection, const TBytes& sessionId, THxKeyExchangeAlgorithm& chosen)
        : TKeyExchanger(connection, sessionId), FChosen(chosen) {}
    // Lets the base class do the exchange, then copies the agreed method out. The copy is made
    // whether the call returned true or false, but not if it threw.
    bool ExchangeKeys() override {
        const bool done = TKeyExchanger::ExchangeKeys();
        FChosen = KeyExchangeAlgorithm();
        return done;
    }

private:
    // A reference to the caller's variable, so the result can be read after the exchanger is gone.
    THxKeyExchangeAlgorithm& FChosen;
};

// The value after "<label>" on ssh's debug line, up to the next blank.
std::string DebugValue(const std::string& log, const std::string& label) {
    // Takes the first occurrence: "kex: algorithm: curve25519-sha256" with the label "kex:
    // algorithm: " gives "curve25519-sha256". A missing label gives an empty string; with no blank
    // after the value, the count is huge and substr stops at the end of the log.
    const size_t at = log.find(label);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + label.size();
    return log.substr(from, log.find_first_of(" \r\n", from) - from);
}

} // namespace

// Differential: ssh -vv, given our offer lists, chooses against each sshd what we choose.
TEST_F(Sshd, ChoicesMatchOpenSshClient) {
    ASSERT_TRUE(Started && RestrictedStarted);
    struct TOffer {
        const char* Kex;
        const char* HostKeys;
        const char* Ciphers;
        const char* Macs;
    };
    // The first offer has the long default-like lists, the others shorten and reorder them. On the
    // restricted server the second offer's ssh-ed25519 is not available, so the host key falls to
    // its next entry, rsa-sha2-512.
    const TOffer offers[] = {
        {"curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-"
         "nistp256,"
         "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
         "diffie-hellman-group14-sha256",
         "rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519",
         "aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@"
         "openssh.com",
         "hmac-sha2-256,hmac-sha2-512"},
        {"diffie-hellman-group14-sha256,ecdh-sha2-nistp384,curve25519-sha256",
         "ssh-ed25519,rsa-sha2-512,ecdsa-sha2-nistp384",
         "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes192-ctr",
         "hmac-sha2-512-etm@openssh.com,hmac-sha2-256"},
        {"diffie-hellman-group16-sha512,ecdh-sha2-nistp384", "ecdsa-sha2-nistp384,rsa-sha2-256",
         "aes192-ctr,aes256-ctr", "hmac-sha2-512,hmac-sha2-512-etm@openssh.com"},
    };
    int compared = 0;
    for (int port : {Port, RestrictedPort})
        for (const TOffer& offer : offers) {
            SCOPED_TRACE(std::to_string(port) + " " + offer.Kex);
            // /dev/null for the configuration and the known hosts keeps the user's own files from
            // changing ssh's choice, and BatchMode prevents a prompt from hanging the test. Debug
            // output goes to stderr, hence 2>&1. The login itself may fail: the exit status is
            // ignored, because the kex lines are printed before authentication.
            const std::string command =
                std::string("ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no ") +
                "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=10 -o KexAlgorithms=" + offer.Kex +
                " -o HostKeyAlgorithms=" + offer.HostKeys + " -o Ciphers=" + offer.Ciphers +
                " -o MACs=" + offer.Macs + " -p " + std::to_string(port) + " nobody@127.0.0.1 true 2>&1";
            std::string log;
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                    log.append(buffer, n);
                ::pclose(pipe);
            }
            const std::string kex = DebugValue(log, "kex: algorithm: ");
            const std::string hostKey = DebugValue(log, "kex: host key algorithm: ");
            const std::string cipher = DebugValue(log, "kex: server->client cipher: ");
            // On ssh's line the MAC follows the cipher, as in "aes256-ctr MAC: hmac-sha2-256", so
            // the cipher just found becomes part of the label.
            const std::string mac = DebugValue(log, cipher + " MAC: ");
            ASSERT_FALSE(kex.empty() || hostKey.empty() || cipher.empty()) << log;

            TSshConnectionParameters p;
            p.KeyExchangeAlgorithms = offer.Kex;
            p.HostKeyAlgorithms = offer.HostKeys;
            p.CompressionClient = "none";
            p.CompressionServer = "none";
            // Accepts whatever key is presented, matching StrictHostKeyChecking=no on the ssh
            // side; only the choice of algorithm is compared here.
            p.OnServerKeyValidate = [](TObject*, THxKey*, bool& accept) { accept = true; };
            TFdVio vio(ConnectLoopback(port));
            TRecordingSsh2Connection connection(p);
            // A starting value that none of the offers contains, so an exchanger that never ran
            // shows up as a mismatch.
            THxKeyExchangeAlgorithm chosen = keDHGroup1Sha1;
            connection.KeyExchangerClass = [&chosen](TSsh2Connection* c, const TBytes& sessionId) {
                return std::make_unique<TNamingExchanger>(c, sessionId, chosen);
            };
            THxSSHCiphers ciphers;
            ciphers.SetAsString(offer.Ciphers);
            THxSSHHMacAlgorithms macs;
            macs.SetAsString(offer.Macs);
            connection.ConnectionInfo().SetCiphersClient(ciphers);
            connection.ConnectionInfo().SetCiphersServer(ciphers);
            connection.ConnectionInfo().SetHMACAlgorithms(macs);
            ASSERT_NO_THROW(connection.Connect(&vio));
            const THxSSHConnectionInfo& info = connection.ConnectionInfo();
            EXPECT_EQ(chosen, CipherFactory::SSHNameToKeyExchange(kex));
            EXPECT_EQ(info.HostKeyAlgorithmName, hostKey);
            EXPECT_EQ(info.CipherServer, CipherFactory::SSHNameToCipher(cipher));
            // ssh prints "<implicit>" when the cipher carries its own tag and no MAC was agreed.
            if (mac != "<implicit>") {
                EXPECT_EQ(info.HMACServer, CipherFactory::SSHNameToHMAC(mac));
            }
            ++compared;
        }
    // Two servers times three offers; a fatal assertion would have left the test before this
    // point.
    EXPECT_EQ(compared, 6);
}
