// The opening handshake: the answer's checks against the raw server's table, the
// request as it goes out (header order, cookies, a fresh key per attempt), header
// injection refused before a byte is sent, Basic authentication, a redirect, a
// tinyproxy CONNECT tunnel (ws: and wss:), and the handshake with npm ws and python3-websockets.

#include <gtest/gtest.h>

#include "transport/HxHttpHeaders.h"
#include "websocket/WebSocketTestUtil.h"

namespace tessaly {
namespace {

using namespace wstest;
using testutil::FreePort;
using testutil::TPeerProcess;
using testutil::TTempDir;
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
    for (const auto& [name, argv] : peers) {
        SCOPED_TRACE(name);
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
}

} // namespace
} // namespace tessaly
