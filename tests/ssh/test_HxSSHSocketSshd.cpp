// The packet socket's bounds against sshd behind the shared slow peer
// (tests/servers/trickle_peer.py as a relay): a server that sends one byte at a time,
// each well inside a read's time-out, holds neither the login past its time-out nor a
// packet past the read time-out, and a close does not wait for the packet trickling in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "TricklePeer.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "ssh/HxSSHChannel.h"
#include "ssh/HxSSHClient.h"
#include "ssh/SshTestUtil.h"
#include "ssh/SshdPeer.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// What a loaded two-core machine may add to a bound.
constexpr double LoadMargin = 3.0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

class SshdTrickle : public ::testing::Test {
protected:
    static inline TSshdServer Server;
    static inline std::string SkipReason;

    static void SetUpTestSuite() { SkipReason = Server.Start("tessalysshtr"); }
    static void TearDownTestSuite() { Server.Stop(); }

    void SetUp() override {
        if (!SkipReason.empty())
            GTEST_SKIP() << SkipReason;
    }

    // A relay to sshd whose bytes toward the client go one per `gap` seconds, from the
    // start, after `trickleAfter` has passed, or (down "pass") once switched.
    static std::unique_ptr<TTricklePeer> Relay(const std::vector<std::string>& options) {
        std::vector<std::string> all = {"--to", "127.0.0.1:" + std::to_string(Server.Port)};
        all.insert(all.end(), options.begin(), options.end());
        return std::make_unique<TTricklePeer>(all);
    }

    void Configure(THxSSHClient& client, int port, int timeout) {
        client.SetHostName("127.0.0.1");
        client.SetPort(port);
        client.SetUser(Server.User);
        client.SetPassword(Server.Password);
        client.SetAuthentication(atPassword);
        client.SetKeyStorage(&Storage);
        client.SetTimeout(timeout);
        client.OnServerKeyValidate = [](TObject*, THxKey*, bool& accept) { accept = true; };
    }

    THxMemoryStorage Storage{nullptr, TunnelInstance()};
};

} // namespace

// A server whose KEXINIT (or, from the first byte, its version line) comes one byte per
// 0.5 s fails the connect at the login's time-out: the reads of a line or a packet share
// the one deadline. With a fresh time-out per read the KEXINIT alone took minutes.
TEST_F(SshdTrickle, ATrickledLoginEndsTheConnectAtTheLoginTimeout) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"the KEXINIT trickled", {"--trickle-after", "\\r\\n", "--gap", "0.5"}},
        {"the version line trickled", {"--gap", "0.5"}},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const auto relay = Relay(options);
        ASSERT_TRUE(relay->Started());
        THxSSHClient client(nullptr);
        Configure(client, relay->Port(), 4);
        const auto start = std::chrono::steady_clock::now();
        ExpectHxError([&] { client.Connect(); }, seConnectionTimeout,
                      "Connection timeout expired: the SSH server did not complete the login within the "
                      "time-out of 4 s");
        const double elapsed = SecondsSince(start);
        EXPECT_GE(elapsed, 3.9);
        EXPECT_LT(elapsed, 4 + LoadMargin);
    }
}

// After the login every byte toward the client goes one per 0.3 s, so the answer to a
// channel's open comes in pieces. An open whose wait is shorter than the read time-out
// ends at its wait, saying the server left it unanswered; with a longer wait, the packet
// that has not come whole within the read time-out ends the session, and the open says
// so. Either way the disconnect after it does not wait for the rest of the packet that
// is still trickling in.
TEST_F(SshdTrickle, AnOpenAnsweredByATrickleEndsWithinItsBound) {
    struct TCase {
        int ClientTimeout;
        int ChannelTimeout;
        const char* Text;
    };
    const TCase cases[] = {
        {6, 2,
         "Connection timeout expired: the SSH server left the channel's open unanswered within the time-out "
         "of "
         "2 s"},
        {2, 10,
         "SSH session ended: Connection timeout expired: the SSH server did not complete a packet within the "
         "read time-out of 2 s"},
    };
    TLoopbackListener destination;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const auto relay = Relay({"--down", "pass", "--gap", "0.3"});
        ASSERT_TRUE(relay->Started());
        THxSSHClient client(nullptr);
        Configure(client, relay->Port(), c.ClientTimeout);
        ASSERT_NO_THROW(client.Connect()) << Server.Log();
        ASSERT_TRUE(relay->Control("down trickle"));
        THxSSHChannel channel(nullptr);
        channel.SetClient(&client);
        channel.SetDirect(true);
        channel.SetDestHost("127.0.0.1");
        channel.SetDestPort(destination.Port());
        channel.SetTimeout(c.ChannelTimeout);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorText([&] { channel.Connect(); }), c.Text);
        EXPECT_LT(SecondsSince(start), 2 + LoadMargin);
        start = std::chrono::steady_clock::now();
        client.Disconnect();
        EXPECT_LT(SecondsSince(start), LoadMargin);
    }
}
