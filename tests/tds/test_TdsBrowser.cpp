// Named-instance lookups through the SQL Server Browser: the reply's records, the
// test server's responder, replies from another port, and a silent Browser.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "runtime/RtlThreads.h"
#include "tds/TdsBrowser.h"
#include "tds/TdsTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

TBytes Reply(const std::string& text) {
    TBytes b = {0x05, uint8_t(text.size()), uint8_t(text.size() >> 8)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

TEST(TdsBrowser, InstancePortFromTheReply) {
    const std::string two =
        "ServerName;HOST;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;51000;;"
        "ServerName;HOST;InstanceName;DEV;IsClustered;No;Version;15.0.2000.5;tcp;1500;;";
    struct TCase {
        std::string Text;
        std::string Instance;
        int32_t Port;
        bool HasRecords;
    };
    const TCase cases[] = {
        {two, "dev", 1500, true}, // instance names compare without regard to case
        {two, "SQLEXPRESS", 51000, true},
        {two, "OTHER", 0, true},
        // Named pipes in fields 8 and 9, TCP after them: the record is not used.
        {"ServerName;H;InstanceName;DEV;IsClustered;No;Version;15.0;np;\\\\H\\pipe\\sql;tcp;1500;;", "DEV", 0,
         true},
        {"ServerName;H;InstanceName;DEV;IsClustered;No;Version;15.0;tcp", "DEV", 0, true}, // 9 fields
        {"no records here", "DEV", 0, false},
    };
    for (const TCase& c : cases) {
        const TBytes reply = Reply(c.Text);
        bool hasRecords = false;
        EXPECT_EQ(FindInstancePort(reply.data(), int32_t(reply.size()), c.Instance, hasRecords), c.Port)
            << c.Text;
        EXPECT_EQ(hasRecords, c.HasRecords) << c.Text;
    }
    // Not a number, or a number no TCP port can be (it would wrap: 99999 became 34463).
    for (const char* port : {"15x0", "99999", "0", "-1", "65536"}) {
        const TBytes bad = Reply(
            std::string("ServerName;H;InstanceName;DEV;IsClustered;No;Version;15.0;tcp;") + port + ";;");
        bool hasRecords = false;
        EXPECT_THROW(FindInstancePort(bad.data(), int32_t(bad.size()), "DEV", hasRecords), EConvertError)
            << port;
    }
}

TEST(TdsBrowser, LocalNamesMeanLocalhost) {
    EXPECT_EQ(BrowserHost("(LOCAL)"), "localhost");
    EXPECT_EQ(BrowserHost("."), "localhost");
    EXPECT_EQ(BrowserHost("db1"), "db1");
}

TEST(TdsBrowser, ResolvesThroughTheTestServersResponder) {
    int32_t browserPort = 0;
    {
        TUdpSocket probe;
        browserPort = probe.Port;
    }
    TTdsTestServer server({"--browser-port", std::to_string(browserPort), "--instance", "Dev"});
    ASSERT_GT(server.Port(), 0);
    TBrowserLookup lookup;
    lookup.Server = "127.0.0.1";
    lookup.Instance = "dev";
    lookup.BrowserPort = browserPort;
    lookup.TimeLimitMs = 15000;
    EXPECT_EQ(ResolveServer(lookup), server.Port());
    lookup.Instance = "other"; // listed instances without it: the lookup ends at once
    EXPECT_EQ(ResolveServer(lookup), 0);
}

TEST(TdsBrowser, RepliesFromAnotherPortAreIgnored) {
    TUdpSocket browser, intruder;
    std::atomic<int> requests{0};
    std::thread responder([&] {
        sockaddr_in client{};
        for (int i = 0; i < 2 && browser.Receive(client, 5000); ++i) {
            ++requests;
            // The first answer comes from the same address but another port.
            const TBytes reply = Reply(Format(
                "ServerName;H;InstanceName;DEV;IsClustered;No;Version;1;tcp;%d;;", i == 0 ? 666 : 1500));
            (i == 0 ? intruder : browser).SendTo(client, reply);
        }
    });
    TBrowserLookup lookup;
    lookup.Server = "127.0.0.1";
    lookup.Instance = "DEV";
    lookup.BrowserPort = browser.Port;
    EXPECT_EQ(ResolveServer(lookup), 1500);
    responder.join();
    EXPECT_EQ(requests.load(), 2); // the request was sent again
}

TEST(TdsBrowser, SilentBrowserGivesNoPortWithinOneRound) {
    TUdpSocket silent;
    TBrowserLookup lookup;
    lookup.Server = "127.0.0.1";
    lookup.Instance = "DEV";
    lookup.BrowserPort = silent.Port;
    lookup.TimeLimitMs = 15000;
    const uint64_t start = GetMonotonicTickCount64();
    EXPECT_EQ(ResolveServer(lookup), 0);
    const uint64_t elapsed = GetMonotonicTickCount64() - start;
    // One round of about a second, never less; well below the 15-second limit whatever
    // the load, so a lookup that goes on asking still fails.
    EXPECT_GE(elapsed, 900u);
    EXPECT_LT(elapsed, 10000u);
}

} // namespace
} // namespace tessaly
