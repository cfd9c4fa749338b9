// The HTTP tunnel transport. The script protocol's edge cases run against a scripted
// web server of the test's own that answers every request from a table and records
// what it got; the byte stream runs through the tunnel script peer
// (tests/servers/tunnelscript) to an echo server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <regex>
#include <set>
#include <thread>

#include "TricklePeer.h"
#include "transport/HxHttpHeaders.h"
#include "transport/QvVioHttp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string Reply(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string ChunkedReply(const std::vector<std::string>& chunks) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (const std::string& c : chunks)
        out += Format("%x\r\n", static_cast<int32_t>(c.size())) + c + "\r\n";
    return out + "0\r\n\r\n";
}

// A web server playing the script: every request is recorded (method, target, body
// size) and answered by action from queues the test fills; an empty queue gives the
// default answer. The connect request is held until the client drops it.
class TFakeScript {
public:
    struct TRequest {
        std::string Method, Target, Action;
        size_t BodySize;
    };
    // "" holds the request until the client closes its connection; "drop" closes at once;
    // "stream" answers a chunked body that never ends.
    std::map<char, std::deque<std::string>> Replies;
    std::map<char, std::string> Defaults = {{'c', ""},           {'t', Reply("OK:4021\r\n60\r\n")},
                                            {'r', Reply("OK:")}, {'w', Reply("OK:")},
                                            {'s', Reply("NO:")}, {'l', Reply("OK:")},
                                            {'x', Reply("OK:")}};
    // Milliseconds an "s" or empty "r" answer waits, as a script's long poll.
    int PollMs = 50;

    TFakeScript() : FServer([this](int fd) { Serve(fd); }) {}

    std::string Url(const std::string& path = "/tunnel.php") const {
        return "http://127.0.0.1:" + std::to_string(FServer.Port()) + path;
    }
    void Queue(char action, const std::string& reply) {
        std::lock_guard<std::mutex> guard(FLock);
        Replies[action].push_back(reply);
    }
    void SetDefault(char action, const std::string& reply) {
        std::lock_guard<std::mutex> guard(FLock);
        Defaults[action] = reply;
    }
    std::vector<TRequest> Requests() {
        std::lock_guard<std::mutex> guard(FLock);
        return FRequests;
    }
    std::vector<TRequest> Requests(char action) {
        std::vector<TRequest> out;
        for (const TRequest& r : Requests())
            if (r.Action == std::string(1, action))
                out.push_back(r);
        return out;
    }
    // The requests of one action once there are at least `count` of them (10 s at
    // most). The connect request is held open on a thread of its own beside the
    // transfers: a connect can succeed before that thread has read the request's head,
    // which a loaded machine once showed.
    std::vector<TRequest> RequestsOnceThere(char action, size_t count) {
        const auto start = Clock::now();
        std::vector<TRequest> out = Requests(action);
        while (out.size() < count && MsSince(start) < 10000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            out = Requests(action);
        }
        return out;
    }
    void ClearRequests() {
        std::lock_guard<std::mutex> guard(FLock);
        FRequests.clear();
    }

private:
    void Serve(int fd) {
        const std::string head = RecvHead(fd);
        if (head.empty())
            return;
        TRequest request;
        const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        request.Method = head.substr(0, sp1);
        request.Target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // No std::regex here: its locale use on several threads is a race to ThreadSanitizer.
        for (const char* key : {"?a=", "&a="})
            if (const size_t at = request.Target.find(key); at != std::string::npos && request.Action.empty())
                request.Action = request.Target.substr(at + 3, 1);
        std::string lower = head;
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t length = 0;
        if (const size_t at = lower.find("content-length:"); at != std::string::npos)
            length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
        request.BodySize = RecvExact(fd, length, 10000).size();
        std::string reply;
        {
            std::lock_guard<std::mutex> guard(FLock);
            FRequests.push_back(request);
            const char a = request.Action.empty() ? '?' : request.Action[0];
            auto& queue = Replies[a];
            if (!queue.empty()) {
                reply = queue.front();
                queue.pop_front();
            } else {
                reply = Defaults[a];
            }
        }
        if (reply.empty()) {
            char c;
            const auto start = Clock::now();
            while (MsSince(start) < 20000 &&
                   (!PollFd(fd, POLLIN, 100) || ::recv(fd, &c, 1, MSG_DONTWAIT) > 0)) {
            }
            return;
        }
        if (reply == "drop")
            return;
        if (reply == "stream") {
            // A chunked body that goes on until the client closes (20 s at most).
            SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            const std::string chunk = "12\r\nstreamed \x1b[2Jbytes\r\n";
            const auto start = Clock::now();
            while (MsSince(start) < 20000 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        if ((request.Action == "s" && reply.find("NO:") != std::string::npos) ||
            (request.Action == "r" && reply.size() > 3 && reply.compare(reply.size() - 4, 4, "\nOK:") == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
        SendAll(fd, reply);
    }

    std::mutex FLock;
    std::vector<TRequest> FRequests;
    // Last: its threads stop before the rest goes.
    TLoopServer FServer;
};

std::unique_ptr<TQvVioHttp> NewTunnel(const std::string& url, const std::string& host = "db1",
                                      int32_t port = 1433, const THttpOptions* options = nullptr) {
    THttpOptions http;
    if (options != nullptr)
        http.Assign(options);
    http.SetUrl(url);
    auto vio = TQvVio::Create<TQvVioHttp>(nullptr, &http, nullptr, host, port, ivIPv4);
    vio->SetConnectionTimeout(5);
    vio->SetReceiveTimeout(5);
    return vio;
}

TEST(TQvVioHttp, ScriptUrlGainsASlashUnlessItNamesAScript) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/dir", "http://h/dir/"},
        {"http://h/dir/", "http://h/dir/"},
        {"http://h/tunnel.php", "http://h/tunnel.php"},
        {"http://h/tunnel.PHP", "http://h/tunnel.PHP/"},
        {" \t http://h/tunnel.php\r\n", "http://h/tunnel.php"},
    };
    for (const auto& [url, want] : cases)
        EXPECT_EQ(NewTunnel(url)->ScriptUrl(), want) << url;
}

TEST(TQvVioHttp, HostAndIdArePercentEncodedInTheQuery) {
    auto vio = NewTunnel("http://h/t.php", "db&x=1 2", 1433);
    vio->SetConnectionId("5_77");
    EXPECT_EQ(vio->ConnectUrl(), "http://h/t.php?a=c&s=db%26x%3D1+2&p=1433&id=5_77");
    EXPECT_EQ(vio->TransferUrl(), "http://h/t.php?a=t&s=db%26x%3D1+2&p=1433&id=5_77");
}

TEST(TQvVioHttp, TransportsMadeTogetherGetDifferentIds) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string id = NewTunnel("http://h/")->ConnectionId();
        EXPECT_TRUE(std::regex_match(id, std::regex("(0|[1-9][0-9]{0,5})_(0|[1-9][0-9]{0,5})"))) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(TQvVioHttp, ConnectThenReadAddressTheTunnelByItsNumber) {
    TFakeScript script;
    script.Queue('r', Reply("OK:abc"));
    auto vio = NewTunnel(script.Url("/tunnel.php"));
    vio->SetConnectionId("5_77");
    vio->Connect();
    EXPECT_TRUE(vio->GetConnected());
    EXPECT_EQ(vio->TunnelPort(), 4021);
    EXPECT_EQ(vio->PingInterval(), 55000); // idle limit 60 less the receive time-out 5
    uint8_t buf[16];
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    const auto c = script.RequestsOnceThere('c', 1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].Target, "/tunnel.php?a=c&s=db1&p=1433&id=5_77&port=0");
    EXPECT_EQ(script.Requests('t').at(0).Target, "/tunnel.php?a=t&s=db1&p=1433&id=5_77&port=0");
    EXPECT_EQ(script.Requests('r').at(0).Target, "/tunnel.php?a=r&port=4021");
    EXPECT_EQ(script.Requests('r').at(0).Method, "GET");
    // SetIPVersion is refused while open.
    EXPECT_THROW(vio->SetIPVersion(ivIPv6), SocketException);
    vio->Close();
    vio->Close();
    const auto x = script.Requests('x');
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].Target, "/tunnel.php?a=x&port=4021");
    EXPECT_FALSE(vio->GetConnected());
    vio->SetIPVersion(ivIPv6);
    EXPECT_EQ(vio->IPVersion(), ivIPv6);
}

TEST(TQvVioHttp, KeepAlivePeriodFollowsTheIdleLimit) {
    struct TCase {
        int32_t ReceiveTimeout;
        const char* Lines;
        int32_t Period;
    };
    const TCase cases[] = {{30, "4021\r\n60\r\n", 30000},
                           {30, "4021\r\n120\r\n", 90000},
                           {0, "4021\n10\n", 3000},
                           {0, "4021\n1\n", 1000}};
    TFakeScript script;
    for (const TCase& c : cases) {
        script.Queue('t', Reply(std::string("OK:") + c.Lines));
        auto vio = NewTunnel(script.Url());
        vio->SetReceiveTimeout(c.ReceiveTimeout);
        vio->Connect();
        EXPECT_EQ(vio->PingInterval(), c.Period) << c.Lines;
        EXPECT_EQ(vio->TunnelPort(), 4021);
    }
}

TEST(TQvVioHttp, BadTransferRepliesAreRetriedWithinTheAttempt) {
    TFakeScript script;
    script.Queue('t', Reply("OK:4021\n"));
    script.Queue('t', Reply("OK:abc\n60\n"));
    script.Queue('t', Reply("ER:not yet"));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    EXPECT_EQ(script.Requests('t').size(), 4u);
    EXPECT_EQ(script.RequestsOnceThere('c', 1).size(), 1u);
    EXPECT_TRUE(vio->GetConnected());
}

TEST(TQvVioHttp, WithoutAConnectionTimeoutAnAttemptLastsUntilATransferSucceeds) {
    TFakeScript script;
    for (int i = 0; i < 5; ++i)
        script.Queue('t', Reply("ER:not yet"));
    auto vio = NewTunnel(script.Url());
    vio->SetConnectionTimeout(0);
    vio->Connect();
    EXPECT_EQ(script.Requests('t').size(), 6u);
    EXPECT_EQ(script.RequestsOnceThere('c', 1).size(), 1u);
}

// Without a Connection Timeout a script that never answers held the connect for its
// three attempts of the connect request's read time-out, and the failure named the
// transfer requests' "read time-out of 1 s". It names the bound that ended it: here
// three attempts of the 2 s the connect request waits (30 s by default, 90 s in all).
TEST(TQvVioHttp, WithoutAConnectionTimeoutASilentScriptIsNamedWithTheConnectRequestsBound) {
    TFakeScript script;
    script.SetDefault('t', "");
    auto vio = NewTunnel(script.Url());
    vio->SetConnectionTimeout(0);
    vio->SetReceiveTimeout(2);
    const auto start = Clock::now();
    try {
        vio->Connect();
        FAIL() << "connected";
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), ("Cannot establish HTTP connection: Time-out: the script " + script.Url() +
                                " opened no tunnel within 6 s (3 attempts, each ended by the connect "
                                "request's read time-out of 2 s)")
                                   .c_str());
    }
    EXPECT_GE(MsSince(start), 5900);
    EXPECT_LT(MsSince(start), 15000);
    EXPECT_EQ(script.RequestsOnceThere('c', 3).size(), 3u);
    EXPECT_FALSE(vio->GetConnected());
}

TEST(TQvVioHttp, ReplyFlagsAndTheirTexts) {
    struct TCase {
        std::string Body;
        std::string Error;
    };
    const TCase cases[] = {
        {"ER:", "HTTP script reported error"},
        {"ER:the server is gone", "the server is gone"},
        {"XY:zzz", "HTTP script unknown error: XY:zzz"},
        {"OK", "Invalid script response. Failed to read success flag"},
    };
    TFakeScript script;
    for (const TCase& c : cases) {
        script.Queue('r', Reply(c.Body));
        auto vio = NewTunnel(script.Url());
        vio->Connect();
        uint8_t buf[8];
        EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
        EXPECT_EQ(vio->LastErrorMessage(), c.Error);
        EXPECT_NE(vio->LastError(), 0);
        EXPECT_FALSE(vio->GetConnected()) << c.Body; // a failed check closes the tunnel
    }
    // A two-byte wait-for-data reply raises but leaves the tunnel open.
    script.Queue('s', Reply("OK"));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    try {
        vio->WaitForData(1000);
        FAIL();
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), "Invalid script response. Failed to read success flag");
    }
    EXPECT_TRUE(vio->GetConnected());
}

// The tunnel follows no redirect: a write answered 301 or 302 went on as a GET without
// its body, the script answered "OK:" and the write counted as delivered. Now every
// request answered with a redirect fails at once, naming the script's URL, the status
// and where it pointed (no query), on the write, the read and the wait alike, and
// nothing is sent to the Location.
TEST(TQvVioHttp, ARedirectFailsTheRequestAtOnceNamingTheLocation) {
    const auto moved = [](const char* status) {
        return "HTTP/1.1 " + std::string(status) +
               "\r\nLocation: /moved.php?a=w&port=4021\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    for (const char* status :
         {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect"}) {
        SCOPED_TRACE(status);
        TFakeScript script;
        const std::string text = "Redirect not followed: " + script.Url() + " answered " + status +
                                 " with the Location " + script.Url("/moved.php");
        script.Queue('w', moved(status));
        script.Queue('r', moved(status));
        script.Queue('s', moved(status));
        auto vio = NewTunnel(script.Url());
        vio->Connect();
        const uint8_t data[] = {1, 2, 3};
        const auto start = Clock::now();
        EXPECT_EQ(vio->WriteNoWait(data, 0, 3), 0);
        EXPECT_EQ(vio->LastErrorMessage(), text);
        uint8_t buf[8];
        EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
        EXPECT_EQ(vio->LastErrorMessage(), text);
        // A wait answered with a redirect ends (it asked again for ever).
        try {
            vio->WaitForData(-1);
            ADD_FAILURE() << "no failure";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.Message(), text);
        }
        EXPECT_LT(MsSince(start), 3000);
        for (const TFakeScript::TRequest& r : script.Requests())
            EXPECT_EQ(r.Target.find("/moved.php"), std::string::npos) << r.Method << " " << r.Target;
        EXPECT_EQ(script.Requests('w').size(), 1u);
        EXPECT_EQ(script.Requests('w')[0].Method, "POST");
    }
}

// A reply the HTTP client hands back without raising is the script's only when it is a
// success: a redirect of a code it does not know (309 to 399), a 101 nobody asked for
// and a status line without a code carried a body "OK:" from a front, which counted the
// write as delivered (the statement then waited for a reply that could not come).
TEST(TQvVioHttp, AReplyThatIsNoSuccessIsNoAcknowledgement) {
    const struct {
        const char* Status;
        const char* Shown;
    } cases[] = {{"399 Moved Elsewhere", "399 Moved Elsewhere"},
                 {"101 Switching Protocols", "101 Switching Protocols"},
                 {"abc Junk", "a status line without a status code"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        TFakeScript script;
        const std::string text = "Invalid script response: " + script.Url() + " answered " + c.Shown;
        for (char a : std::string("wrs"))
            script.Queue(a, Reply("OK:", c.Status));
        auto vio = NewTunnel(script.Url());
        vio->Connect();
        const uint8_t data[] = {1, 2, 3};
        const auto start = Clock::now();
        EXPECT_EQ(vio->WriteNoWait(data, 0, 3), 0);
        EXPECT_EQ(vio->LastErrorMessage(), text);
        vio = NewTunnel(script.Url());
        vio->Connect();
        uint8_t buf[8];
        EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
        EXPECT_EQ(vio->LastErrorMessage(), text);
        try {
            vio = NewTunnel(script.Url());
            vio->Connect();
            vio->WaitForData(2000);
            ADD_FAILURE() << "no failure";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.Message(), text);
        }
        EXPECT_LT(MsSince(start), 2000);
    }
}

// The connect request alone refused (a front redirecting or refusing the first request
// only): no tunnel can come up, yet the transfer request waited for it until the
// Connection Timeout. The refusal ends the attempt at once, and is its text.
TEST(TQvVioHttp, AConnectRequestRefusedEndsTheConnectAtOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: /moved.php\r\nContent-Length: 0\r\n\r\n",
         "Redirect not followed: {url} answered 301 Moved Permanently with the Location {moved}"},
        {Reply("no", "404 Not Found"), "HTTP error: 404 Not Found from the tunnel script {url}"},
    };
    for (const auto& [reply, want] : cases) {
        SCOPED_TRACE(want);
        TFakeScript script;
        script.SetDefault('c', reply);
        // The script holds a transfer request until the tunnel of its id is up.
        script.SetDefault('t', "");
        std::string text = "Cannot establish HTTP connection: " + want;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{url}", script.Url()},
                                         {"{moved}", script.Url("/moved.php")}})
            if (const size_t at = text.find(key); at != std::string::npos)
                text.replace(at, key.size(), value);
        auto vio = NewTunnel(script.Url());
        vio->SetConnectionTimeout(10);
        const auto start = Clock::now();
        try {
            vio->Connect();
            ADD_FAILURE() << "connected";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.Message(), text);
        }
        // The margin is for a loaded machine.
        EXPECT_LT(MsSince(start), 3000);
    }
}

TEST(TQvVioHttp, ALongReadReplyIsKeptForTheNextReads) {
    TFakeScript script;
    script.Queue('r', Reply("OK:" + std::string(25, 'd')));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    uint8_t buf[10];
    EXPECT_EQ(vio->ReadNoWait(buf, 0, 10), 10);
    EXPECT_TRUE(vio->WaitForData(0));
    EXPECT_EQ(vio->ReadNoWait(buf, 0, 10), 10);
    EXPECT_EQ(vio->ReadNoWait(buf, 0, 10), 5);
    EXPECT_EQ(script.Requests('r').size(), 1u);
    EXPECT_FALSE(vio->WaitForData(0));
}

TEST(TQvVioHttp, AChunkedReadReplyKeepsItsLaterChunks) {
    TFakeScript script;
    script.Queue('r', ChunkedReply({"OK:abcde", std::string(20, 'x'), "yz"}));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    std::string got;
    uint8_t buf[100];
    for (int i = 0; i < 4 && got.size() < 27; ++i) {
        const int32_t n = vio->ReadNoWait(buf, 0, sizeof buf);
        ASSERT_GT(n, 0) << vio->LastErrorMessage();
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "abcde" + std::string(20, 'x') + "yz");
    EXPECT_EQ(script.Requests('r').size(), 1u);
}

// A read reply cut short (a proxy or the script dropped it) must not hand its first
// bytes over as all the server sent: the read fails, and the TDS reader with it.
TEST(TQvVioHttp, AReadReplyCutShortFailsTheRead) {
    const std::string cut[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nOK:abc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\nOK:abc\r\n",
    };
    for (const std::string& reply : cut) {
        TFakeScript script;
        script.Queue('r', reply);
        auto vio = NewTunnel(script.Url());
        vio->Connect();
        std::string got;
        uint8_t buf[16];
        int32_t n = 0;
        for (int i = 0; i < 3 && (n = vio->ReadNoWait(buf, 0, sizeof buf)) > 0; ++i)
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << reply;
        EXPECT_NE(vio->LastError(), 0) << reply;
        EXPECT_NE(vio->LastErrorMessage().find("The connection closed"), std::string::npos)
            << vio->LastErrorMessage();
        EXPECT_EQ(script.Requests('r').size(), 1u) << reply;
    }
}

TEST(TQvVioHttp, AnEmptyReadReplyWaitsForData) {
    TFakeScript script;
    script.Queue('r', Reply("OK:"));
    script.Queue('s', Reply("NO:"));
    script.Queue('s', Reply("OK:"));
    script.Queue('r', Reply("OK:late"));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    uint8_t buf[16];
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 4) << vio->LastErrorMessage();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "late");
    EXPECT_EQ(script.Requests('r').size(), 2u);
    EXPECT_EQ(script.Requests('s').size(), 2u);
}

TEST(TQvVioHttp, ReadWithoutDataEndsAtTheReceiveTimeoutWithATimeoutError) {
    TFakeScript script;
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    vio->SetReceiveTimeout(1);
    uint8_t buf[16];
    const auto start = Clock::now();
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
    EXPECT_GE(MsSince(start), 900);
    // The upper bounds only catch a wait that ignores its time-out, however loaded
    // the machine.
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(vio->LastError(), EAGAIN);
    EXPECT_NE(vio->LastErrorMessage().find("Error on data reading from the connection"), std::string::npos);
    EXPECT_TRUE(vio->GetConnected());
}

// A read bounded by the caller's limit: bytes that are there cost one read request (no
// wait-for-data request before it); none within the limit end the read at the limit,
// long before the receive time-out (5 s), marked as the limit's without an error of the
// transport's.
TEST(TQvVioHttp, AReadWithinALimitCostsOneRequestAndEndsAtTheLimit) {
    TFakeScript script;
    script.Queue('r', Reply("OK:abc"));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    uint8_t buf[16];
    bool timedOut = true;
    EXPECT_EQ(vio->ReadWithin(buf, 0, sizeof buf, 3000, timedOut), 1) << vio->LastErrorMessage();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(vio->ReadWithin(buf, 1, sizeof buf - 1, 3000, timedOut), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_EQ(script.Requests('r').size(), 1u);
    EXPECT_TRUE(script.Requests('s').empty());
    const auto start = Clock::now();
    EXPECT_EQ(vio->ReadWithin(buf, 0, sizeof buf, 300, timedOut), 0);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(vio->LastError(), 0) << vio->LastErrorMessage();
    EXPECT_GE(MsSince(start), 250);
    // The upper bound only catches a wait that runs on to the receive time-out.
    EXPECT_LT(MsSince(start), 4500);
    EXPECT_TRUE(vio->GetConnected());
}

TEST(TQvVioHttp, WaitForDataHonoursItsTimeoutAndPausesAfterFailedSends) {
    TFakeScript script;
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    EXPECT_FALSE(vio->WaitForData(0));
    EXPECT_TRUE(script.Requests('s').empty());
    auto start = Clock::now();
    EXPECT_FALSE(vio->WaitForData(300));
    EXPECT_LT(MsSince(start), 10000);
    // A script that drops every wait request: a few tries a second, not a storm.
    script.SetDefault('s', "drop");
    script.ClearRequests();
    start = Clock::now();
    EXPECT_FALSE(vio->WaitForData(1000));
    EXPECT_GE(MsSince(start), 900);
    EXPECT_LE(script.Requests('s').size(), 8u);
    EXPECT_GE(script.Requests('s').size(), 2u);
    // Acknowledged: true.
    script.SetDefault('s', Reply("OK:"));
    EXPECT_TRUE(vio->WaitForData(1000));
}

TEST(TQvVioHttp, WritesGoAsPostsOfAtMostTwoMebibytes) {
    TFakeScript script;
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    std::vector<uint8_t> data(5000000, 0x5A);
    EXPECT_EQ(vio->WriteNoWait(data.data(), 0, static_cast<int32_t>(data.size())), 5000000);
    auto w = script.Requests('w');
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].Method, "POST");
    EXPECT_EQ(w[0].Target, "/tunnel.php?a=w&port=4021");
    EXPECT_EQ(w[0].BodySize, 2097152u);
    EXPECT_EQ(w[1].BodySize, 2097152u);
    EXPECT_EQ(w[2].BodySize, 805696u);

    script.ClearRequests();
    script.Queue('w', Reply("OK:"));
    script.Queue('w', Reply("ER:disk full"));
    EXPECT_EQ(vio->WriteNoWait(data.data(), 0, static_cast<int32_t>(data.size())), 2097152);
    EXPECT_EQ(vio->LastErrorMessage(), "disk full");
    EXPECT_EQ(script.Requests('w').size(), 2u);
}

TEST(TQvVioHttp, AWriteAnsweredWithAGatewayErrorIsNotSentAgain) {
    TFakeScript script;
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    script.SetDefault('w', Reply("bad gateway", "502 Bad Gateway"));
    const uint8_t packet[8] = {0x12, 1, 0, 8, 0, 0, 1, 0};
    EXPECT_EQ(vio->Write(packet, 0, 8), 0);
    EXPECT_NE(vio->LastError(), 0);
    EXPECT_EQ(script.Requests('w').size(), 1u);
}

TEST(TQvVioHttp, AScriptAnswering404FailsAfterThreeConnectRequests) {
    TFakeScript script;
    for (char a : std::string("ct"))
        script.SetDefault(a, Reply("no such script", "404 Not Found"));
    auto vio = NewTunnel(script.Url());
    const auto start = Clock::now();
    try {
        vio->Connect();
        FAIL();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot establish HTTP connection: HTTP error: 404 Not Found from the tunnel script " +
                      script.Url());
    }
    EXPECT_LT(MsSince(start), 15000);
    EXPECT_EQ(vio->LastErrorMessage(),
              "Cannot establish HTTP connection: HTTP error: 404 Not Found from the tunnel script " +
                  script.Url());
    EXPECT_EQ(script.Requests('c').size(), 3u);
    EXPECT_FALSE(vio->GetConnected());
}

TEST(TQvVioHttp, GatewayErrorsAreNotRepeatedByTheHttpClient) {
    TFakeScript script;
    for (char a : std::string("ct"))
        script.SetDefault(a, Reply("down", "502 Bad Gateway"));
    auto vio = NewTunnel(script.Url());
    const auto start = Clock::now();
    EXPECT_THROW(vio->Connect(), HttpException);
    // The status and the URL, not the reason phrase alone.
    EXPECT_EQ(vio->LastErrorMessage(),
              "Cannot establish HTTP connection: HTTP error: 502 Bad Gateway from the tunnel script " +
                  script.Url());
    EXPECT_LT(MsSince(start), 15000); // repeated, the requests would wait 55 s each
    EXPECT_EQ(script.Requests('c').size(), 3u);

    script.SetDefault('c', "");
    script.SetDefault('t', Reply("OK:4021\n60\n"));
    vio->Connect();
    script.SetDefault('r', Reply("busy", "503 Service Unavailable"));
    uint8_t buf[8];
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
    EXPECT_EQ(vio->LastErrorMessage(),
              "HTTP error: 503 Service Unavailable from the tunnel script " + script.Url());
    EXPECT_EQ(script.Requests('r').size(), 1u);
}

// The attempts share the one connection time-out: a transfer that never succeeds ends
// the connect at that time-out (three attempts of it each before), its reply the text.
TEST(TQvVioHttp, AttemptsEndAtTheConnectionTimeout) {
    TFakeScript script;
    script.SetDefault('t', Reply("ER:not yet"));
    auto vio = NewTunnel(script.Url());
    vio->SetConnectionTimeout(1);
    const auto start = Clock::now();
    try {
        vio->Connect();
        FAIL();
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), "Cannot establish HTTP connection: not yet");
    }
    EXPECT_GE(MsSince(start), 900);
    EXPECT_LT(MsSince(start), 2500);
    EXPECT_EQ(script.RequestsOnceThere('c', 1).size(), 1u);
}

// A script URL that answers every request with a body that never ends (a streaming
// endpoint): the connect ends at its time-out, every attempt included, and says what
// answered. Before, each attempt drained the streams as long as they went on.
TEST(TQvVioHttp, AnEndlessReplyEndsTheConnectAtTheConnectionTimeout) {
    TFakeScript script;
    for (char a : std::string("ct"))
        script.SetDefault(a, "stream");
    auto vio = NewTunnel(script.Url());
    vio->SetConnectionTimeout(1);
    const auto start = Clock::now();
    try {
        vio->Connect();
        FAIL();
    } catch (const HttpException& e) {
        // The flag and a sample of what followed, its control characters shown as "?".
        EXPECT_STREQ(e.what(), "Cannot establish HTTP connection: HTTP script unknown error: "
                               "streamed ?[2Jbytesstreamed ?[2Jbytesstreamed ?[2Jbytesstreamed ?[2J");
    }
    EXPECT_LT(MsSince(start), 2500);
    EXPECT_FALSE(vio->GetConnected());
}

// The tunnel's set-up ends within the connection time-out as a whole, whatever part of
// the script's replies comes a byte just inside each read's time-out: the status line,
// a chunk size line that grows a digit at a time, or a delimited body (each held the
// connect for a minute or more).
TEST(TQvVioHttp, ATrickledReplyEndsTheConnectWithinTheConnectionTimeout) {
    struct TCase {
        const char* Reply;
        const char* AtOnce;
        const char* Says; // what follows "Time-out: " (a start of it)
    };
    const TCase cases[] = {
        {"HTTP/1.1 200 OK\\r\\nContent-Length: 16\\r\\n\\r\\nOK:4021\\r\\n60\\r\\n", "0", "the reply from "},
        {"HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n0000000000000000000000000000010\\r\\n"
         "OK:4021\\r\\n60\\r\\n\\r\\n0\\r\\n\\r\\n",
         "47", ""},
        // The bound named is the connection time-out, not what was left of it when the
        // last read began.
        {"HTTP/1.1 200 OK\\r\\nContent-Length: 64\\r\\n\\r\\nOK:4021\\r\\n60\\r\\n", "41",
         "the body did not come within 2 s, after "},
    };
    for (const TCase& c : cases) {
        TTricklePeer script(
            {"--wait-for", "\\r\\n\\r\\n", "--send", c.Reply, "--at-once", c.AtOnce, "--gap", "0.8"});
        ASSERT_TRUE(script.Started());
        auto vio = NewTunnel("http://127.0.0.1:" + std::to_string(script.Port()) + "/tunnel.php");
        vio->SetConnectionTimeout(2);
        vio->SetReceiveTimeout(1);
        const auto start = Clock::now();
        try {
            vio->Connect();
            ADD_FAILURE() << c.Reply;
        } catch (const HttpException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          std::string("Cannot establish HTTP connection: Time-out: ") + c.Says, 0),
                      0u)
                << e.what();
        }
        EXPECT_GE(MsSince(start), 1900) << c.Reply;
        // The margin is for a loaded machine; the trickled replies take 10 s and more.
        EXPECT_LT(MsSince(start), 4500) << c.Reply;
        EXPECT_FALSE(vio->GetConnected());
    }
}

// A read whose reply comes a byte just inside each read's time-out ends within the
// receive time-out as a whole (a reply head of 60 bytes took a minute), as a socket's
// read would: a time-out, the tunnel still open. A reply whose body trickles hands out
// what came by then, and the rest follows with the next reads, nothing lost.
TEST(TQvVioHttp, ATrickledReadReplyEndsTheReadWithinTheReceiveTimeout) {
    TFakeScript script;
    const std::string data(24, 'd');
    script.Queue('r', Reply("OK:lost"));
    script.Queue('r', Reply("OK:" + data));
    const std::string scriptPort = script.Url().substr(17, script.Url().find('/', 17) - 17);
    TTricklePeer relay({"--to", "127.0.0.1:" + scriptPort, "--down", "pass", "--gap", "0.8"});
    ASSERT_TRUE(relay.Started());
    auto vio = NewTunnel("http://127.0.0.1:" + std::to_string(relay.Port()) + "/tunnel.php");
    vio->Connect();
    vio->SetReceiveTimeout(1);
    ASSERT_TRUE(relay.Control("down trickle"));
    uint8_t buf[64];
    auto start = Clock::now();
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
    EXPECT_EQ(vio->LastError(), EAGAIN) << vio->LastErrorMessage();
    EXPECT_GE(MsSince(start), 900);
    // The margin is for a loaded machine.
    EXPECT_LT(MsSince(start), 3500);
    EXPECT_TRUE(vio->GetConnected());

    // The next reply's head and first byte at once, then a byte every 0.3 s.
    TTricklePeer slowBody({"--to", "127.0.0.1:" + scriptPort, "--trickle-after", "OK:d", "--gap", "0.3"});
    ASSERT_TRUE(slowBody.Started());
    auto tunnel = NewTunnel("http://127.0.0.1:" + std::to_string(slowBody.Port()) + "/tunnel.php");
    tunnel->Connect();
    tunnel->SetReceiveTimeout(1);
    std::string got;
    int32_t reads = 0;
    for (; reads < 60 && got.size() < data.size(); ++reads) {
        start = Clock::now();
        const int32_t n = tunnel->ReadNoWait(buf, 0, sizeof buf);
        // The whole body takes 7 s: one read waiting for all of it fails this.
        EXPECT_LT(MsSince(start), 3000);
        if (n > 0)
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        else
            EXPECT_EQ(tunnel->LastError(), EAGAIN) << tunnel->LastErrorMessage();
    }
    EXPECT_EQ(got, data);
    EXPECT_GT(reads, 2);
}

TEST(TQvVioHttp, KeepAliveFiresWhenIdleAndItsFailureReachesTheNextRead) {
    TFakeScript script;
    script.SetDefault('t', Reply("OK:4021\n1\n")); // a one-second period
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    ASSERT_EQ(vio->PingInterval(), 1000);
    // Reads keep the tunnel busy: no keep-alive while they come.
    uint8_t buf[8];
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        script.Queue('r', Reply("OK:x"));
        EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 1);
    }
    const auto start = Clock::now();
    EXPECT_TRUE(script.Requests('l').empty());
    while (script.Requests('l').empty() && MsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(script.Requests('l').size(), 1u);
    EXPECT_GE(MsSince(start), 850);
    EXPECT_EQ(script.Requests('l')[0].Target, "/tunnel.php?a=l&port=4021");

    // A keep-alive that cannot be sent: the next read returns 0 with its message and
    // sends nothing; the read after it works again.
    script.SetDefault('l', "drop");
    const size_t before = script.Requests('l').size();
    while (script.Requests('l').size() == before && MsSince(start) < 8000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The timer thread sends the next keep-alive only once it has kept the dropped one's
    // failure: that one is answered, and the failure waits for the next read.
    script.SetDefault('l', Reply("OK:"));
    while (script.Requests('l').size() < before + 2 && MsSince(start) < 12000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(script.Requests('l').size(), before + 2);
    const size_t reads = script.Requests('r').size();
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
    EXPECT_FALSE(vio->LastErrorMessage().empty());
    EXPECT_EQ(script.Requests('r').size(), reads);
    script.Queue('r', Reply("OK:x"));
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 1);
}

TEST(TQvVioHttp, AKeepAliveReplyThatFailsItsCheckClosesOnTheTimerThread) {
    TFakeScript script;
    script.SetDefault('t', Reply("OK:4021\n1\n"));
    script.SetDefault('l', Reply("ER:gone"));
    auto vio = NewTunnel(script.Url());
    vio->Connect();
    const auto start = Clock::now();
    while (script.Requests('x').empty() && MsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(vio->GetConnected());
    EXPECT_EQ(script.Requests('x').size(), 1u);
    uint8_t buf[8];
    EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
    // Connecting again frees the stopped timer and starts a new one.
    script.SetDefault('l', Reply("OK:"));
    vio->Connect();
    EXPECT_TRUE(vio->GetConnected());
}

// ---- through the tunnel script peer

class TTunnelScriptPeer {
public:
    explicit TTunnelScriptPeer(const std::vector<std::string>& args = {}) {
        const auto servers = std::filesystem::path(__FILE__).parent_path().parent_path() / "servers";
        std::vector<std::string> argv = {"/usr/bin/python3", "-m", "tunnelscript", "--port", "0",
                                         "--poll",           "0.3"};
        argv.insert(argv.end(), args.begin(), args.end());
        FProcess =
            std::make_unique<TPeerProcess>(argv, std::vector<std::string>{"PYTHONPATH=" + servers.string()});
        const std::string line = FProcess->ReadLine();
        const size_t colon = line.rfind(':');
        Port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/tunnel.php"; }
    int Port = 0;

private:
    std::unique_ptr<TPeerProcess> FProcess;
};

void EchoRoundTrip(TQvVioHttp& vio, size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_EQ(vio.Write(data.data(), 0, static_cast<int32_t>(size)), static_cast<int32_t>(size))
        << vio.LastErrorMessage();
    std::vector<uint8_t> back(size);
    ASSERT_EQ(vio.Read(back.data(), 0, static_cast<int32_t>(size)), static_cast<int32_t>(size))
        << vio.LastErrorMessage();
    EXPECT_TRUE(back == data);
}

TEST(TQvVioHttpPeer, BytesRoundTripThroughTheScript) {
    TLoopServer echo(EchoClient);
    for (bool chunked : {false, true}) {
        TTunnelScriptPeer peer(chunked ? std::vector<std::string>{"--chunked", "--chunk-size", "3000"}
                                       : std::vector<std::string>{});
        ASSERT_GT(peer.Port, 0);
        auto vio = NewTunnel(peer.Url(), "127.0.0.1", echo.Port());
        vio->Connect();
        EchoRoundTrip(*vio, 10);
        EchoRoundTrip(*vio, 300000);
        vio->Close();
    }
}

TEST(TQvVioHttpPeer, WrongBasicCredentialsFailTheConnect) {
    TLoopServer echo(EchoClient);
    TTunnelScriptPeer peer({"--basic", "user:secret"});
    THttpOptions options;
    options.SetUsername("user");
    options.SetPassword("wrong");
    auto vio = NewTunnel(peer.Url(), "127.0.0.1", echo.Port(), &options);
    EXPECT_THROW(vio->Connect(), HttpException);
    // The text names the script's URL (not its query), the status and the login tried,
    // never the password.
    EXPECT_EQ(vio->LastErrorMessage(),
              "Cannot establish HTTP connection: Authentication failed: " + peer.Url() +
                  " answered 401 Unauthorized to Basic credentials of user \"user\"; it "
                  "asks for Basic");
    options.SetPassword("secret");
    auto good = NewTunnel(peer.Url(), "127.0.0.1", echo.Port(), &options);
    good->Connect();
    EchoRoundTrip(*good, 100);
}

// A close from another thread ends the request in flight at once: the thread blocked in
// it (an SSH session's receive thread, a writer) is not waited for, nor does the close
// wait out its receive time-out. A read or write the script held waited that long.
TEST(TQvVioHttp, ACloseEndsTheRequestInFlightAtOnce) {
    for (const char action : std::string("rws")) {
        SCOPED_TRACE(std::string(1, action));
        TFakeScript script;
        auto vio = NewTunnel(script.Url());
        vio->SetReceiveTimeout(20);
        vio->Connect();
        script.SetDefault(action, "");
        std::atomic<bool> done{false};
        std::thread user([&] {
            uint8_t buf[8] = {0x12, 1, 0, 8, 0, 0, 1, 0};
            if (action == 'r')
                vio->ReadNoWait(buf, 0, sizeof buf);
            else if (action == 'w')
                vio->Write(buf, 0, sizeof buf);
            else
                vio->WaitForData(-1);
            done = true;
        });
        EXPECT_EQ(script.RequestsOnceThere(action, 1).size(), 1u);
        const auto start = Clock::now();
        vio->Close();
        // The close request's own second is the most it may take; the margin is for a
        // loaded machine.
        EXPECT_LT(MsSince(start), 2000);
        user.join();
        EXPECT_TRUE(done);
        EXPECT_LT(MsSince(start), 2500);
    }
}

} // namespace
} // namespace tessaly
