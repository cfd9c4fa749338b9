// The opening handshake: the answer's checks against the raw server's table, the
// request as it goes out (header order, cookies, a fresh key per attempt), header
// injection refused before a byte is sent, Basic authentication, a redirect, a
// tinyproxy CONNECT tunnel (ws: and wss:), and the handshake with npm ws and python3-websockets.

#include <gtest/gtest.h>

#include <cerrno>

#include "TricklePeer.h"
#include "runtime/RtlFormat.h"
#include "transport/HxHttpHeaders.h"
#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;
using testutil::FreePort;
using testutil::TPeerProcess;
using testutil::TTempDir;
using testutil::TTricklePeer;
using testutil::WaitForPort;

class HxWebSocketHandshake : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GRaw = StartRawServer().release(); }
    static void TearDownTestSuite() {
        delete GRaw;
        GRaw = nullptr;
    }
    static TServer* GRaw;
};
TServer* HxWebSocketHandshake::GRaw = nullptr;

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

// The value of a header in a request head, "" when absent.
std::string HeadValue(const std::string& head, const std::string& name) {
    const std::string key = "\\r\\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\\r\\n", from) - from);
}

// The header names of a logged head, in order.
std::vector<std::string> HeadNames(const std::string& head) {
    std::vector<std::string> names;
    size_t p = head.find("\\r\\n");
    while (p != std::string::npos) {
        const size_t from = p + 4;
        const size_t colon = head.find(':', from);
        const size_t next = head.find("\\r\\n", from);
        if (colon == std::string::npos)
            break;
        names.push_back(head.substr(from, colon - from));
        p = next;
    }
    return names;
}

std::string HeadOf(const std::string& line) {
    const size_t at = line.find("\"head\": \"");
    if (at == std::string::npos)
        return "";
    const size_t from = at + 9;
    return line.substr(from, line.find("\", \"close\"") - from);
}

// Each row is an answer of the raw server and what the client makes of it; the rows
// run one after another on one client, since a failed Connect may be followed by
// another at once.
TEST_F(HxWebSocketHandshake, AnswerChecks) {
    struct TRow {
        const char* Case;
        const char* Error;
    };
    const TRow rows[] = {
        {"status_200", "WebSocket protocol is not used by the server"},
        {"no_upgrade", "\"Upgrade\" header field is not found"},
        {"bad_upgrade", "\"Upgrade\" header field is incorrect"},
        {"no_connection", "\"Connection\" header field is not found"},
        {"connection_keepalive", "\"Connection\" header field is incorrect"},
        {"connection_list", ""},
        {"no_accept", "\"Sec-WebSocket-Accept\" header field is not found"},
        {"wrong_accept", "\"Sec-WebSocket-Accept\" header field is incorrect"},
        // Base64 is case-sensitive: the same letters in other case are another value.
        {"accept_other_case", "\"Sec-WebSocket-Accept\" header field is incorrect"},
        {"extension_not_offered", "\"Sec-WebSocket-Extensions\" header field is incorrect"},
        {"protocol_not_offered", "\"Sec-WebSocket-Protocol\" header field is incorrect"},
        {"protocol_superchat", ""},
        {"dribble", ""},
        // 100 and 103 before the 101 (the first was taken for the answer).
        {"interim", ""},
        // "HTTP/1.1 101" with no blank behind the code (read as code 0 and refused).
        {"no_reason", ""},
        {"open", ""},
    };
    THxWebSocketClient c;
    c.SetEventsCallMode(ecDirectly);
    c.Options()->SetSubProtocols("chat, superchat");
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Case);
        const std::string error = ErrorOf([&] { c.Connect(GRaw->Url(std::string("/case/") + row.Case)); });
        EXPECT_EQ(row.Error, error);
        if (*row.Error) {
            EXPECT_EQ(sAborted, c.State());
            continue;
        }
        if (std::string(row.Case) == "dribble") {
            // The server sends a message and its close right behind the dribbled answer,
            // so the client may be closing or closed when Connect returns (its own
            // read-ahead drain or the receive thread takes them). It opened: Connect took
            // the answer, the message is there, and the close ran as an open socket's
            // does (clean, the server's code) where an unopened one would abort.
            ASSERT_TRUE(WaitUntil([&] { return Inactive(c); }));
            EXPECT_EQ(sClosed, c.State());
            EXPECT_EQ(1000u, c.CloseStatusCode());
            TBytes data;
            THxWebSocketMessageType type = mtBinary;
            c.ReceiveMessage(data, 1000, type);
            EXPECT_EQ(mtText, type);
            EXPECT_EQ(Bytes("hello"), data);
            continue;
        }
        EXPECT_EQ(sOpen, c.State());
        EXPECT_EQ(std::string(row.Case) == "protocol_superchat" ? "superchat" : "", c.SubProtocol());
        c.Close();
        EXPECT_TRUE(Inactive(c));
    }
}

// A proxy that answers every CONNECT with `status` and closes.
std::unique_ptr<TTricklePeer> RefusingProxy(const std::string& status) {
    return std::make_unique<TTricklePeer>(std::vector<std::string>{
        "--wait-for", "\\r\\n\\r\\n", "--send", "HTTP/1.1 " + status + "\\r\\nContent-Length: 0\\r\\n\\r\\n",
        "--down", "pass", "--then", "close"});
}

// Connect ends within ReadWriteTimeout as a whole, every retry and redirect included, and
// a refusal names its status and its URL. A server answering 502 every time held Connect
// 55 s at ReadWriteTimeout 3 (ten retries, 1 s to 10 s apart); a proxy's 502 or 504 to the
// CONNECT, its refusal of the tunnel, was asked again as long; 50 redirects each 0.7 s
// late took 35 s at ReadWriteTimeout 2; a refusal read "Refused" alone.
TEST_F(HxWebSocketHandshake, ConnectEndsWithinItsTimeOutAsAWhole) {
    const std::unique_ptr<TTricklePeer> proxy502 = RefusingProxy("502 Bad Gateway");
    const std::unique_ptr<TTricklePeer> proxy504 = RefusingProxy("504 Gateway Timeout");
    ASSERT_TRUE(proxy502->Started() && proxy504->Started());
    const std::string base = "ws://127.0.0.1:" + std::to_string(GRaw->Port);
    struct TRow {
        std::string Path;
        int ProxyPort;
        int32_t Timeout;
        std::string Error;
        int32_t Code;
    };
    const TRow rows[] = {
        {"/case/status_502", 0, 3,
         "The WebSocket handshake with " + base + "/case/status_502 was refused: 502 Bad Gateway", 502},
        {"/case/refused", 0, 3,
         "The WebSocket handshake with " + base + "/case/refused was refused: 403 Refused", 403},
        {"/case/open", proxy502->Port(), 3,
         Format("HTTP error: 502 Bad Gateway from the HTTP proxy 127.0.0.1:%d", proxy502->Port()), 502},
        {"/case/open", proxy504->Port(), 3,
         Format("HTTP error: 504 Gateway Timeout from the HTTP proxy 127.0.0.1:%d", proxy504->Port()), 504},
        {"/case/slow_redirect", 0, 2,
         "Time-out: no reply from " + base + "/case/slow_redirect within the read time-out of 2 s",
         ETIMEDOUT},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Path + " proxy " + std::to_string(row.ProxyPort));
        THxWebSocketClient c(base + row.Path);
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetReadWriteTimeout(row.Timeout);
        if (row.ProxyPort != 0) {
            c.Proxy()->SetAddress("127.0.0.1");
            c.Proxy()->SetPort(row.ProxyPort);
        }
        const TFailure f = ConnectFailure(c);
        EXPECT_EQ(row.Error, f.Message);
        EXPECT_EQ(row.Code, f.Code);
        // The margin is for a loaded machine; a proxy's refusal is final at once.
        EXPECT_LT(f.Ms, row.ProxyPort != 0 ? 1500 : row.Timeout * 1000 + 1500);
        EXPECT_EQ(sAborted, c.State());
    }
}

// A handshake answer whose head fails after its status line (it stops coming, the server
// closes, or it grows past the cap) fails as that: it failed with the bare reason of the
// status line ("Switching Protocols", or an interim reply's "Early Hints"), the time-out's
// text and ETIMEDOUT lost.
TEST_F(HxWebSocketHandshake, AHeadThatFailsAfterItsStatusLineIsNamedByItsFailure) {
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\n";
    struct TRow {
        const char* Name;
        std::vector<std::string> Script;
        std::string Error; // %d: the server's port
        int32_t Code;
        // The cap's row waits long enough for the head to outgrow the cap on a busy
        // machine: at 1 s the sender sometimes fell short and the row read the time-out.
        int32_t TimeoutS = 1;
    };
    const std::string timedOut = "Time-out: the reply from ws://127.0.0.1:%d/ did not complete its head "
                                 "within the read time-out of 1 s";
    const std::string overTheCap =
        "Protocol error: the head of the reply from ws://127.0.0.1:%d/ exceeds the "
        "limit of 3276800 bytes (interim replies included)";
    const TRow rows[] = {
        {"timed out", {"--send", upgrade, "--then", "hold"}, timedOut, ETIMEDOUT},
        {"timed out after interim replies",
         {"--send", "HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 103 Early Hints\\r\\nLink: </a>\\r\\n",
          "--then", "hold"},
         timedOut,
         ETIMEDOUT},
        {"cut",
         {"--send", upgrade, "--then", "close"},
         "Error on data reading from the connection: the peer closed it",
         0},
        {"over the cap",
         {"--send", upgrade, "--endless", "X-Filler: abcdefghijklmnopqrstuvwxyz0123456789\\r\\n"},
         overTheCap,
         0,
         30},
        // Interim heads count in the cap of the head they come before.
        {"interim heads over the cap",
         {"--send", "HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 103 Early Hints\\r\\n", "--endless",
          "Link: </abcdefghijklmnopqrstuvwxyz0123456789>; rel=preload\\r\\n"},
         overTheCap,
         0,
         30},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> options{"--wait-for", "\\r\\n\\r\\n", "--down", "pass"};
        options.insert(options.end(), row.Script.begin(), row.Script.end());
        TTricklePeer server(options);
        ASSERT_TRUE(server.Started());
        THxWebSocketClient c("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
        c.SetEventsCallMode(ecDirectly);
        c.Options()->SetReadWriteTimeout(row.TimeoutS);
        const TFailure f = ConnectFailure(c);
        EXPECT_EQ(row.Error.find("%d") == std::string::npos ? row.Error : Format(row.Error, server.Port()),
                  f.Message);
        EXPECT_EQ(row.Code, f.Code);
        EXPECT_LT(f.Ms, row.TimeoutS * 1000 + 2000);
    }
}

// The request's header block in order, with the cookies split at ";" and the
// extra headers as given; every attempt sends a key of its own.
TEST_F(HxWebSocketHandshake, RequestHeadersInOrder) {
    THxWebSocketClient c;
    c.SetEventsCallMode(ecDirectly);
    THxWebSocketClientOptions& o = *c.Options();
    o.SetCookies("a=1; b=2");
    o.RequestHeaders()->Add("X-One", "1");
    o.RequestHeaders()->Add("Host", "duplicate.example");
    o.SetOrigin("http://origin.example");
    o.SetSubProtocols("chat, superchat");
    o.SetUserAgent("tessaly-test");
    std::vector<std::string> keys;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string path = "/case/open?order=" + std::to_string(attempt);
        c.Connect(GRaw->Url(path));
        keys.push_back(c.SecWebSocketKey());
        c.Close();
        const std::string head = HeadOf(GRaw->LineWith("GET " + path + " "));
        ASSERT_FALSE(head.empty());
        EXPECT_EQ(0u, head.find("GET " + path + " HTTP/1.1\\r\\n")) << head;
        EXPECT_EQ((std::vector<std::string>{"Host", "Upgrade", "Connection", "Cookie", "X-One", "Host",
                                            "Origin", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol",
                                            "Sec-WebSocket-Version", "User-Agent"}),
                  HeadNames(head));
        EXPECT_EQ("a=1;b=2", HeadValue(head, "Cookie"));
        EXPECT_EQ("Upgrade, keep-alive", HeadValue(head, "Connection"));
        EXPECT_EQ("chat, superchat", HeadValue(head, "Sec-WebSocket-Protocol"));
        EXPECT_EQ("13", HeadValue(head, "Sec-WebSocket-Version"));
        EXPECT_EQ(c.SecWebSocketKey(), HeadValue(head, "Sec-WebSocket-Key"));
    }
    EXPECT_NE(keys[0], keys[1]);
}

// A line break in an option would add a header of the caller's to the request: the
// request writer refuses it before a byte goes out, naming the header.
TEST_F(HxWebSocketHandshake, HeaderInjectionIsRefused) {
    struct TRow {
        const char* Header;
        std::function<void(THxWebSocketClientOptions&)> Set;
    };
    const TRow rows[] = {
        {"Origin", [](THxWebSocketClientOptions& o) { o.SetOrigin("http://o\r\nX-Evil: 1"); }},
        {"Sec-WebSocket-Protocol",
         [](THxWebSocketClientOptions& o) { o.SetSubProtocols("chat\r\nX-Evil: 1"); }},
        {"Cookie", [](THxWebSocketClientOptions& o) { o.SetCookies("a=1\nX-Evil: 1"); }},
        {"X-Nul",
         [](THxWebSocketClientOptions& o) { o.RequestHeaders()->Add("X-Nul", std::string("a\0b", 3)); }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Header);
        THxWebSocketClient c(GRaw->Url("/case/open"));
        row.Set(*c.Options());
        bool http = false;
        std::string message;
        try {
            c.Connect();
        } catch (const HttpException& e) {
            http = true;
            message = e.Message();
        }
        EXPECT_TRUE(http);
        EXPECT_EQ(std::string("The '") + row.Header + "' header holds a line break or a NUL character",
                  message);
        EXPECT_EQ(sAborted, c.State());
    }
}

TEST_F(HxWebSocketHandshake, BasicCredentialsAndRedirect) {
    THxWebSocketClient c(GRaw->Url("/case/basic_auth"));
    c.SetEventsCallMode(ecDirectly);
    int status = 0;
    try {
        c.Connect();
    } catch (const HttpException& e) {
        status = e.NumericStatusCode();
    }
    EXPECT_EQ(401, status);
    c.Options()->Credentials()->SetUserName("user");
    c.Options()->Credentials()->SetPassword("secret");
    c.Connect();
    EXPECT_EQ(sOpen, c.State());
    c.Close();

    // A relative Location ("open") is resolved beside the path it answered: it was
    // taken for a host named "open".
    for (const char* path : {"/case/redirect", "/case/redirect_relative"}) {
        SCOPED_TRACE(path);
        THxWebSocketClient r(GRaw->Url(path));
        r.SetEventsCallMode(ecDirectly);
        r.Connect();
        EXPECT_EQ(sOpen, r.State());
        r.Send("through");
        THxWebSocketMessageType type;
        TBytes data;
        r.ReceiveMessage(data, 10000, type);
        EXPECT_EQ(Bytes("through"), data);
        r.Close();
        EXPECT_EQ(sClosed, r.State());
    }
}

TEST_F(HxWebSocketHandshake, ThroughTinyproxy) {
    TTempDir dir;
    const int port = FreePort();
    const std::string conf =
        dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                        "LogLevel Error\nLogFile \"" +
                                        dir.Path() + "/tinyproxy.log\"\n");
    TPeerProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(WaitForPort(port, 30000));
    THxWebSocketClient c(GRaw->Url("/case/open"));
    c.SetEventsCallMode(ecDirectly);
    c.Proxy()->SetAddress("127.0.0.1");
    c.Proxy()->SetPort(port);
    c.Connect();
    EXPECT_EQ(sOpen, c.State());
    c.Send("via proxy");
    THxWebSocketMessageType type;
    TBytes data;
    c.ReceiveMessage(data, 10000, type);
    EXPECT_EQ(Bytes("via proxy"), data);
    c.Close();
    EXPECT_EQ(sClosed, c.State());

    // "wss:" through the tunnel: TLS runs end to end, the certificate checked for the
    // URL's host, not the proxy's.
    ASSERT_TRUE(WssCertificates().Ready);
    if (const std::string why = NpmWsMissing(); !why.empty())
        GTEST_SKIP() << "the wss: part: " << why;
    std::vector<std::string> argv{"/usr/bin/node", (SourceDir() / "ws_echo_node.js").string()};
    for (const std::string& arg : WssCertificates().ServerArgs())
        argv.push_back(arg);
    TServer server(argv);
    ASSERT_GT(server.Port, 0);
    const std::unique_ptr<THxMemoryStorage> ca = MakeCaStorage();
    THxWebSocketClient s("wss://localhost:" + std::to_string(server.Port) + "/");
    s.SetEventsCallMode(ecDirectly);
    TrustStorage(s, ca.get());
    s.Proxy()->SetAddress("127.0.0.1");
    s.Proxy()->SetPort(port);
    s.Connect();
    EXPECT_TRUE(s.GetIsSecure());
    s.Send("via proxy over TLS");
    s.ReceiveMessage(data, 10000, type);
    EXPECT_EQ(Bytes("via proxy over TLS"), data);
    s.Close();
    EXPECT_EQ(sClosed, s.State());
    EXPECT_EQ("CLOSE 1000 ", server.LineWith("CLOSE"));
}

// The handshake with the two libraries' servers, with sub-protocols and without.
TEST_F(HxWebSocketHandshake, PeerServers) {
    const auto dir = SourceDir();
    const std::vector<std::pair<const char*, std::vector<std::string>>> peers = {
        {"python3-websockets", {"/usr/bin/python3", (dir / "ws_echo_python.py").string()}},
        {"npm ws", {"/usr/bin/node", (dir / "ws_echo_node.js").string()}},
    };
    std::string skipped;
    for (const auto& [name, argv] : peers) {
        SCOPED_TRACE(name);
        if (std::string(name) == "npm ws" && !NpmWsMissing().empty()) {
            skipped = NpmWsMissing();
            continue;
        }
        TServer server(argv);
        ASSERT_GT(server.Port, 0);
        for (const char* protocols : {"", "chat, superchat"}) {
            THxWebSocketClient c(server.Url("/"));
            c.SetEventsCallMode(ecDirectly);
            c.Options()->SetSubProtocols(protocols);
            c.Connect();
            EXPECT_EQ(sOpen, c.State());
            EXPECT_EQ(*protocols ? "superchat" : "", c.SubProtocol());
            EXPECT_EQ(c.ExpectedAccept(), c.ResponseHeaders()->GetValueByKey("Sec-WebSocket-Accept"));
            c.Close();
            EXPECT_EQ(sClosed, c.State());
            EXPECT_EQ("CLOSE 1000 ", server.LineWith("CLOSE"));
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

} // namespace
} // namespace tessaly
