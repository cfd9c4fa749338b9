// The HTTP client's send loop against a scripted Python server that also acts as a
// CONNECT proxy and logs every request it sees (peers/http_send_server.py), and
// against tinyproxy and squid as real proxies. The pauses between retries go through a hook
// that records them, except where a test waits for real to show Abort ends one.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "TricklePeer.h"
#include "transport/HxHttpConnection.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVioTcp.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

class TSendServer {
public:
    TSendServer() {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "peers" / "http_send_server.py";
        FProcess =
            std::make_unique<TPeerProcess>(std::vector<std::string>{"/usr/bin/python3", script.string()});
        Port = std::atoi(FProcess->ReadLine().c_str());
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    int Port = 0;

private:
    std::unique_ptr<TPeerProcess> FProcess;
};

TSendServer* GServer = nullptr;
std::vector<uint32_t> GWaits;

std::string Text(THxHttpWebResponse& r) {
    return r.ReadAsString();
}

// The requests the server saw since the last call, one JSON line each.
std::string TakeLog() {
    TQvHttpWebRequest r(GServer->Url("/__log"));
    return Text(*r.GetResponse());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The log line of the first request whose method and path start as given.
std::string Entry(const std::string& log, const std::string& method, const std::string& path) {
    const std::string key = "{\"method\": \"" + method + "\", \"path\": \"" + path;
    const size_t p = log.find(key);
    if (p == std::string::npos)
        return std::string();
    return log.substr(p, log.find('\n', p) - p);
}

// Runs the call and hands back the HttpException it must raise.
HttpException ExpectHttpError(const std::function<void()>& call) {
    try {
        call();
    } catch (const HttpException& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpException";
    return HttpException("none");
}

class HxHttpSend : public testing::Test {
protected:
    static void SetUpTestSuite() { GServer = new TSendServer(); }
    static void TearDownTestSuite() {
        THxConnectionPoolManager::Clear();
        delete GServer;
        GServer = nullptr;
    }
    void SetUp() override {
        ASSERT_GT(GServer->Port, 0);
        GWaits.clear();
        THxHttpWebRequestBase::SetRetryWaitHook([](uint32_t ms) { GWaits.push_back(ms); });
        TakeLog();
    }
    void TearDown() override { THxHttpWebRequestBase::SetRetryWaitHook(nullptr); }
};

TEST_F(HxHttpSend, ReturnsTheResponseAndKeepsTheRequestExecuted) {
    TQvHttpWebRequest r(GServer->Url("/echo?x=1"));
    auto response = r.GetResponse();
    EXPECT_EQ(response->NumericStatusCode(), 200);
    EXPECT_NE(Text(*response).find("\"path\": \"/echo?x=1\""), std::string::npos);
    EXPECT_EQ(response->ResponseUri(), GServer->Url("/echo?x=1"));
    ASSERT_NE(r.CurrentConnection(), nullptr);
    EXPECT_THROW(r.SetAccept("x"), HttpException);
    EXPECT_THROW(r.GetResponse(), HttpException);
    r.Disconnect();
    EXPECT_EQ(r.CurrentConnection(), nullptr);
    EXPECT_EQ(r.GetResponse()->NumericStatusCode(), 200);
}

// Interim replies (100 Continue, 103 Early Hints, any 1xx but 101) are read and dropped:
// the final reply after them is the answer. They were taken for it, and the request
// then failed at its read time-out. 101 stays the answer, with the connection (the
// WebSocket client takes it over). The interim replies are bounded: at most 16 of them,
// and all within the head's one read time-out (endless 103s a little inside each
// read's time-out end there).
TEST_F(HxHttpSend, InterimRepliesAreSkippedWithinTheirBounds) {
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n"
                                "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                                "HTTP/1.1 102 Processing\r\n\r\n";
    {
        TScriptedServer server([&](int fd) {
            RecvHead(fd);
            SendAll(fd, interim + final);
        });
        TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
        r.SetReadWriteTimeout(5);
        auto response = r.GetResponse();
        EXPECT_EQ(response->NumericStatusCode(), 200);
        EXPECT_EQ(response->Headers()->GetValueByKey("Link"), "");
        EXPECT_EQ(Text(*response), "final");
    }
    {
        TQvHttpWebRequest r(GServer->Url("/plain?status=101"));
        auto response = r.GetResponse();
        EXPECT_EQ(response->NumericStatusCode(), 101);
        EXPECT_NE(response->SecureConnection(), nullptr);
        EXPECT_EQ(response->SecureConnection(), r.CurrentConnection());
    }
    {
        std::string many;
        for (int i = 0; i < 17; ++i)
            many += "HTTP/1.1 103 Early Hints\r\n\r\n";
        TScriptedServer server([&](int fd) {
            RecvHead(fd);
            SendAll(fd, many + final);
        });
        TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
        r.SetReadWriteTimeout(5);
        EXPECT_EQ(ExpectHttpError([&] { r.GetResponse(); }).Message(),
                  "Protocol error: more than 16 interim (1xx) replies came before the final one");
    }
    {
        // One 103 every 0.3 s: each read's wait is short, the head's whole is not.
        std::atomic<bool> done{false};
        TScriptedServer server([&](int fd) {
            RecvHead(fd);
            for (int i = 0; i < 15 && !done.load(); ++i) {
                SendAll(fd, "HTTP/1.1 103 Early Hints\r\n\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
        r.SetReadWriteTimeout(1);
        const auto start = std::chrono::steady_clock::now();
        try {
            r.GetResponse();
            ADD_FAILURE() << "no time-out";
        } catch (const SocketException& e) {
            EXPECT_EQ(e.ErrorCode(), ETIMEDOUT) << e.Message();
        }
        done = true;
        // The margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    }
}

// A body the server cuts short by closing, or stalls past the read time-out, fails
// the read: never a shorter body taken for the whole. A stall costs one time-out, the
// response's end included (which used to wait for the rest of the body again).
TEST_F(HxHttpSend, ABodyCutShortOrStalledFails) {
    struct TCase {
        const char* Path;
        std::string Error;
        bool TimeOut;
    };
    const TCase cases[] = {
        {"/cut?len=100&send=9", "The connection closed after 9 of the body's 100 bytes", false},
        {"/cut?send=9&chunked=1", "The connection closed before the end of the chunked body, after 9 bytes",
         false},
        {"/cut?len=100000&send=1000&hold=4000",
         "Time-out: no more of the body came within 1 s, after 1000 bytes", true},
        // Stalled where the next chunk's size line belongs.
        {"/cut?send=1000&chunked=1&hold=4000",
         Format("Time-out: the chunk size line of the body from http://127.0.0.1:%d/cut did not come within "
                "1 s, "
                "after 1000 bytes",
                GServer->Port),
         true},
    };
    for (const TCase& c : cases) {
        TQvHttpWebRequest r(GServer->Url(c.Path));
        r.SetReadWriteTimeout(1);
        auto response = r.GetResponse();
        const auto start = std::chrono::steady_clock::now();
        try {
            response->ReadAsString();
            ADD_FAILURE() << c.Path;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
            EXPECT_EQ(dynamic_cast<const SocketException*>(&e) != nullptr, c.TimeOut) << c.Path;
        }
        response.reset();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // A second wait would take the whole past 2 s; the margin below is for a
        // loaded machine.
        EXPECT_LT(ms, 1900) << c.Path;
        if (c.TimeOut) {
            EXPECT_GE(ms, 900) << c.Path;
        }
    }
}

// A response dropped unread reads at most a bounded rest of its body, within the read
// time-out: a body that never ends (slow or fast, chunked or with a length) ends the
// drop at once and its connection is closed, never pooled: the next request of its
// group gets a new one. The drop lasted as long as the server sent before.
TEST_F(HxHttpSend, ADroppedEndlessBodyEndsWithinTheReadTimeout) {
    for (const char* path :
         {"/stream?ms=6000&gap=300", "/stream?ms=6000&gap=0", "/stream?ms=6000&gap=0&len=1"}) {
        SCOPED_TRACE(path);
        TQvHttpWebRequest r(GServer->Url(path));
        r.SetConnectionGroupName("stream");
        r.SetReadWriteTimeout(1);
        auto response = r.GetResponse();
        EXPECT_EQ(response->NumericStatusCode(), 200);
        const auto start = std::chrono::steady_clock::now();
        response.reset();
        // One read time-out at most; the margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
        TQvHttpWebRequest next(GServer->Url("/echo"));
        next.SetConnectionGroupName("stream");
        next.SetReadWriteTimeout(5);
        EXPECT_EQ(next.GetResponse()->NumericStatusCode(), 200);
    }
}

TEST_F(HxHttpSend, RedirectsAreFollowedFiftyTimes) {
    {
        TQvHttpWebRequest r(GServer->Url("/chain/50"));
        auto response = r.GetResponse();
        EXPECT_EQ(Text(*response), "end of chain");
        // A path alone keeps the scheme, host and port text.
        EXPECT_EQ(r.Address(), GServer->Url("/chain/0"));
        EXPECT_EQ(response->ResponseUri(), r.Address());
        EXPECT_EQ(r.RequestUri(), GServer->Url("/chain/50"));
    }
    TQvHttpWebRequest r(GServer->Url("/chain/51"));
    const HttpException e = ExpectHttpError([&] { r.GetResponse(); });
    EXPECT_EQ(e.NumericStatusCode(), 302);
    EXPECT_EQ(r.LastStatusCode(), 302);
    EXPECT_EQ(r.CurrentConnection(), nullptr);
    EXPECT_EQ(Count(TakeLog(), "\"method\": \"GET\""), 102u);

    // A Location equal to the address fails at once.
    TQvHttpWebRequest loop(GServer->Url("/r?loc=self"));
    EXPECT_EQ(ExpectHttpError([&] { loop.GetResponse(); }).NumericStatusCode(), 302);
    EXPECT_EQ(Count(TakeLog(), "\"method\": \"GET\""), 1u);
}

// A redirect never sends a body the server may have acted on again: 303 turns any
// method into a GET without body, 301 and 302 a POST; 307 and 308 keep both.
TEST_F(HxHttpSend, RedirectsAfterABodyFollowTheirStatus) {
    struct TCase {
        THxRequestMethod Method;
        int Status;
        bool Chunked;
        const char* Next; // the method of the second request
        bool Body;        // whether it carries the body again
    };
    const TCase cases[] = {
        {rmPOST, 303, false, "GET", false}, {rmPOST, 303, true, "GET", false},
        {rmPUT, 303, false, "GET", false},  {rmPOST, 301, false, "GET", false},
        {rmPOST, 302, false, "GET", false}, {rmPUT, 302, false, "PUT", true},
        {rmPOST, 307, false, "POST", true}, {rmPOST, 308, false, "POST", true},
    };
    for (const TCase& c : cases) {
        const std::string status = std::to_string(c.Status);
        SCOPED_TRACE(status + (c.Chunked ? " chunked" : ""));
        TQvHttpWebRequest r(GServer->Url("/r?status=" + status + "&loc=/echo"));
        r.SetMethod(c.Method);
        r.SetContentType("text/plain");
        TMemoryStream body;
        body.WriteBuffer("hello", 5);
        body.SetPosition(0);
        if (c.Chunked) {
            r.SetSendChunked(true);
            r.SetRequestStream(&body);
        } else {
            r.WriteBuffer(TBytes{'h', 'e', 'l', 'l', 'o'});
            r.SetContentLength(5);
        }
        const std::string echo = Text(*r.GetResponse());
        // The caller learns that the reply is not the answer to its body.
        EXPECT_EQ(r.BodyDropped(), !c.Body) << status;
        EXPECT_NE(echo.find(std::string("\"method\": \"") + c.Next + "\""), std::string::npos)
            << status << echo;
        EXPECT_EQ(echo.find("\"body\": \"hello\"") != std::string::npos, c.Body) << status << echo;
        EXPECT_EQ(echo.find("Content-Type") != std::string::npos, c.Body) << echo;
        if (!c.Body) {
            EXPECT_EQ(echo.find("Content-Length"), std::string::npos) << echo;
            EXPECT_EQ(echo.find("Transfer-Encoding"), std::string::npos) << echo;
        }
    }
}

// A Location is a reference resolved against the URL it answered: a relative path, dot
// segments, a query alone and a network path. Only "/path" was: "echo" and "../x" were
// taken for a host of that name. A scheme the client does not speak is refused, not
// asked for over HTTP at port 80, and a next request that fails before its reply says
// why, not the redirect's "Found".
TEST_F(HxHttpSend, ALocationIsResolvedAgainstTheUrlItAnswered) {
    const std::string port = std::to_string(GServer->Port);
    const std::string origin = "http://127.0.0.1:" + port;
    const struct {
        const char* From;
        std::string Location;
        std::string Reached;
    } cases[] = {
        {"/r", "echo", origin + "/echo"},
        {"/a/b/r", "../../echo", origin + "/echo"},
        {"/a/b/r", "./../x/../../echo?q=1", origin + "/echo?q=1"},
        {"/a/b/r", "/c/./../echo", origin + "/echo"},
        {"/a/b/r", "//localhost:" + port + "/echo", "http://localhost:" + port + "/echo"},
    };
    // A control character of the Location is shown as "?" (it went into the text).
    TQvHttpWebRequest control(origin + "/r?status=302&loc=/x%1B[2Jy");
    control.SetMaximumAutomaticRedirections(0);
    EXPECT_EQ(ExpectHttpError([&] { control.GetResponse(); }).Message(),
              "Redirect not followed: " + origin + "/r answered 302 Found with the Location " + origin +
                  "/x?[2Jy");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Location);
        std::string escaped;
        for (char ch : c.Location)
            escaped += ch == '?' ? std::string("%3F") : ch == '=' ? std::string("%3D") : std::string(1, ch);
        TQvHttpWebRequest r(origin + c.From + "?status=302&loc=" + escaped);
        const std::string echo = Text(*r.GetResponse());
        EXPECT_EQ(r.Address(), c.Reached);
        EXPECT_NE(echo.find("\"path\": \"/echo"), std::string::npos) << echo;
        // A caller that follows none is shown where it pointed.
        TQvHttpWebRequest none(origin + c.From + "?status=302&loc=" + escaped);
        none.SetMaximumAutomaticRedirections(0);
        EXPECT_EQ(ExpectHttpError([&] { none.GetResponse(); }).Message(),
                  "Redirect not followed: " + origin + c.From + " answered 302 Found with the Location " +
                      c.Reached.substr(0, c.Reached.find('?')));
    }
    TQvHttpWebRequest ftp(origin + "/r?status=302&loc=ftp://127.0.0.1/x");
    const HttpException refused = ExpectHttpError([&] { ftp.GetResponse(); });
    EXPECT_EQ(refused.Message(), "The redirect from " + origin +
                                     "/r to a \"ftp:\" URL is refused: the client speaks http, https, ws and "
                                     "wss only");
    EXPECT_EQ(refused.NumericStatusCode(), 302);
    TQvHttpWebRequest escape(origin + "/r?status=302&loc=http://u:a%25zz@127.0.0.1:" + port + "/echo");
    EXPECT_EQ(ExpectHttpError([&] { escape.GetResponse(); }).Message(),
              Format(HxHttpConsts::SUserInfoBadEscape, "password"));
}

// A redirect or a login that ends the send names the URL (never its password or
// query), the status and what was tried.
TEST_F(HxHttpSend, RefusalsNameTheUrlTheStatusAndWhatWasTried) {
    const std::string base = GServer->Url("");
    struct TCase {
        std::string Path;
        std::function<void(TQvHttpWebRequest&)> Set;
        std::string Want;
    };
    const auto none = [](TQvHttpWebRequest&) {};
    const TCase cases[] = {
        {"/r?status=302&loc=self", none,
         "Redirect loop: " + base + "/r answered 302 Found with a Location to itself"},
        {"/plain?status=301", none,
         base + "/plain answered 301 Moved Permanently without a Location to follow"},
        {"/r?status=301&loc=/echo%3Ftoken%3Dsecret", [](auto& r) { r.SetMaximumAutomaticRedirections(0); },
         "Redirect not followed: " + base + "/r answered 301 Moved Permanently with the Location " + base +
             "/echo"},
        {"/r?status=308&loc=http://u:secret@localhost:1/next?q=1",
         [](auto& r) { r.SetMaximumAutomaticRedirections(0); },
         "Redirect not followed: " + base +
             "/r answered 308 Permanent Redirect with the Location http://localhost:1/next"},
        {"/chain/5", [](auto& r) { r.SetMaximumAutomaticRedirections(2); },
         "Too many redirects: " + base + "/chain/3 answered 302 Found after the 2 redirects allowed from " +
             base + "/chain/5 were followed"},
        {"/err?status=401", none,
         "Authentication failed: " + base +
             "/err answered 401 Unauthorized to a request without credentials"},
        {"/err?status=401",
         [](auto& r) {
             r.Credentials()->SetUserName("u");
             r.Credentials()->SetPassword("secret");
         },
         "Authentication failed: " + base +
             "/err answered 401 Unauthorized to Basic credentials of user \"u\""},
        {"/err?status=401",
         [](auto& r) {
             r.Credentials()->SetAuthenticationType(watBearerToken);
             r.Credentials()->SetToken("secret");
         },
         "Authentication failed: " + base + "/err answered 401 Unauthorized to a Bearer token"},
        {"/digest?alg=MD5",
         [](auto& r) {
             r.Credentials()->SetUserName("Mufasa");
             r.Credentials()->SetPassword("secret");
         },
         // Without the hash services of the crypto library no Digest answer is made.
         "Authentication failed: " + base +
             "/digest answered 401 Unauthorized to Basic credentials of user \"Mufasa\"; it asks for Digest"},
    };
    for (const TCase& c : cases) {
        TQvHttpWebRequest r(GServer->Url(c.Path));
        c.Set(r);
        const HttpException e = ExpectHttpError([&] { r.GetResponse(); });
        EXPECT_EQ(e.Message(), c.Want);
        EXPECT_EQ(std::string(e.Message()).find("secret"), std::string::npos);
        // The reason phrase alone stays the request's status text.
        EXPECT_EQ(r.LastStatusText().find(base), std::string::npos) << r.LastStatusText();
    }
}

// A user information escape that is no escape, or one that stands for a control
// character (a CR LF would start a header line of its own), fails the request before
// anything is sent; the text names the part, never its value.
TEST_F(HxHttpSend, ABadOrControlEscapeInTheUserInformationIsRefused) {
    const struct {
        const char* Info;
        const char* Part;
        bool BadEscape;
    } cases[] = {
        {"u:s3cr%4", "password", true},
        {"u:s3cr%0D%0AX-Evil:%201", "password", false},
        {"u%0AX-Evil:s3cr", "user name", false},
    };
    TakeLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Info);
        TQvHttpWebRequest r("http://" + std::string(c.Info) + "@127.0.0.1:" + std::to_string(GServer->Port) +
                            "/echo");
        std::string message;
        try {
            r.GetResponse();
        } catch (const HttpException& e) {
            message = e.Message();
        }
        EXPECT_EQ(message,
                  Format(c.BadEscape ? HxHttpConsts::SUserInfoBadEscape : HxHttpConsts::SUserInfoControlChar,
                         c.Part));
        EXPECT_EQ(message.find("s3cr"), std::string::npos);
    }
    EXPECT_EQ(TakeLog(), "");
}

// What goes with the request for one origin never reaches another one: the URL's
// user information, Basic and Bearer credentials, an Authorization header of the
// caller's and cookies (the request's and those the redirect set).
TEST_F(HxHttpSend, ACrossOriginRedirectDropsCredentialsAndCookies) {
    const std::string port = std::to_string(GServer->Port);
    struct TCase {
        const char* Name;
        std::function<void(TQvHttpWebRequest&)> Set;
        const char* Sent; // what the first server gets, and the second only on the same origin
    };
    const TCase cases[] = {
        {"user information", [](TQvHttpWebRequest&) {}, "\"Authorization\", \"Basic dTpwdw==\""},
        {"bearer",
         [](TQvHttpWebRequest& r) {
             THxNetworkCredential c;
             c.SetAuthenticationType(watBearerToken);
             c.SetToken("tok");
             r.SetCredentials(&c);
         },
         "\"Authorization\", \"Bearer tok\""},
        {"header", [](TQvHttpWebRequest& r) { r.Headers()->Add("Authorization", "Custom secret"); },
         "\"Authorization\", \"Custom secret\""},
        {"cookie",
         [](TQvHttpWebRequest& r) {
             TStringList cookies;
             cookies.Add("a=1");
             r.SetCookies(&cookies);
         },
         "\"Cookie\", \"a=1\""},
        {"set cookie", [](TQvHttpWebRequest&) {}, "\"Cookie\", \"s=2\""},
        // Lines of the caller's own: a Cookie line (a WebSocket's request headers may
        // hold one) and a Proxy-Authorization line, which inside a tunnel reaches the
        // server; both went on to the other origin.
        {"cookie header",
         [](TQvHttpWebRequest& r) {
             r.Headers()->OnCheckHeader = [](const std::string&, const std::string&) {};
             r.Headers()->Add("Cookie", "c=3");
         },
         "\"Cookie\", \"c=3\""},
        {"proxy header",
         [](TQvHttpWebRequest& r) { r.Headers()->Add("Proxy-Authorization", "Basic c2VjcmV0"); },
         "\"Proxy-Authorization\", \"Basic c2VjcmV0\""},
    };
    for (const TCase& c : cases) {
        for (const bool cross : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (cross ? " cross" : " same"));
            const std::string target = cross ? "http://localhost:" + port + "/echo" : std::string("/echo");
            std::string url = "http://" +
                              std::string(std::string(c.Name) == "user information" ? "u:pw@" : "") +
                              "127.0.0.1:" + port + "/r?status=307&loc=" + target;
            if (std::string(c.Name) == "set cookie")
                url += "&cookie=s=2";
            TakeLog();
            TQvHttpWebRequest r(url);
            c.Set(r);
            auto response = r.GetResponse();
            const std::string echo = Text(*response);
            EXPECT_NE(echo.find("\"path\": \"/echo\""), std::string::npos);
            const bool first = std::string(c.Name) != "set cookie";
            if (first) {
                EXPECT_NE(Entry(TakeLog(), "GET", "/r").find(c.Sent), std::string::npos);
            }
            EXPECT_EQ(echo.find(c.Sent) != std::string::npos, !cross) << echo;
            if (cross) {
                EXPECT_EQ(echo.find("Authorization"), std::string::npos) << echo;
                EXPECT_EQ(echo.find("Cookie"), std::string::npos) << echo;
            }
        }
    }
}

// A TLS stand-in: the handler opens a plain socket and only records when the client
// switches to TLS, so the https paths of the send loop run against the plain server.
class TFd : public TObject {
    TESSALY_CLASS(TFd, TObject)
public:
    ~TFd() override {
        if (Fd >= 0)
            ::close(Fd);
    }
    int Fd = -1;
    int32_t Timeout = 10;
};

class TPlainSecureHandler : public TQvIOHandler {
public:
    TPlainSecureHandler() : TQvIOHandler(nullptr) {}
    std::unique_ptr<TObject> Connect(const std::string& host, int32_t port, const THttpOptions*,
                                     const TProxyOptions*, const TSSLOptions* ssl, const TSSHOptions*,
                                     TIPVersion) override {
        auto h = std::make_unique<TFd>();
        h->Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (host != "127.0.0.1" || ::connect(h->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw SocketException("connect failed");
        ServerName = ssl ? ssl->ServerName() : "";
        Events.push_back("connect " + std::to_string(port));
        return h;
    }
    void SetIsSecure(TObject*, bool value) override {
        Secure = value;
        Events.push_back("tls");
    }
    bool GetIsSecure(TObject*) override { return Secure; }
    void Disconnect(TObject* h) override { ::shutdown(static_cast<TFd*>(h)->Fd, SHUT_RDWR); }
    int32_t ReadNoWait(TObject* h, uint8_t* buffer, int32_t offset, int32_t count) override {
        auto* f = static_cast<TFd*>(h);
        if (!PollFd(f->Fd, POLLIN, f->Timeout * 1000))
            return 0;
        const ssize_t n = ::recv(f->Fd, buffer + offset, static_cast<size_t>(count), 0);
        return n > 0 ? static_cast<int32_t>(n) : 0;
    }
    int32_t Write(TObject* h, const uint8_t* buffer, int32_t offset, int32_t count) override {
        const std::string data(reinterpret_cast<const char*>(buffer + offset), static_cast<size_t>(count));
        Events.push_back(data.substr(0, data.find(' ')));
        SendAll(static_cast<TFd*>(h)->Fd, data);
        return count;
    }
    bool WaitForData(TObject* h, int32_t timeoutMs) override {
        return PollFd(static_cast<TFd*>(h)->Fd, POLLIN, timeoutMs);
    }
    int32_t GetTimeout(TObject* h) override { return static_cast<TFd*>(h)->Timeout; }
    void SetTimeout(TObject* h, int32_t value) override { static_cast<TFd*>(h)->Timeout = value; }
    bool Secure = false;
    std::string ServerName;
    std::vector<std::string> Events;
};

TEST_F(HxHttpSend, HttpsToHttpAndUseProxyRedirectsAreRefused) {
    TPlainSecureHandler handler;
    const std::string base = "https://127.0.0.1:" + std::to_string(GServer->Port);
    {
        // Same scheme: followed, TLS switched on before each request.
        TQvHttpWebRequest r(base + "/r?loc=/echo");
        r.SetIOHandler(&handler);
        auto response = r.GetResponse();
        EXPECT_EQ(response->NumericStatusCode(), 200);
        EXPECT_EQ(r.Address(), base + "/echo");
        EXPECT_EQ(handler.ServerName, "127.0.0.1");
        const std::vector<std::string> want = {"connect " + std::to_string(GServer->Port), "tls", "GET",
                                               "connect " + std::to_string(GServer->Port), "tls", "GET"};
        EXPECT_EQ(handler.Events, want);
    }
    TQvHttpWebRequest down(base + "/r?loc=" + GServer->Url("/echo"));
    down.SetIOHandler(&handler);
    const HttpException e = ExpectHttpError([&] { down.GetResponse(); });
    EXPECT_EQ(e.NumericStatusCode(), 302);
    EXPECT_NE(e.Message().find("https:"), std::string::npos) << e.Message();

    TQvHttpWebRequest proxy(GServer->Url("/r?status=305&loc=http://127.0.0.1:1/"));
    EXPECT_EQ(ExpectHttpError([&] { proxy.GetResponse(); }).NumericStatusCode(), 305);
    EXPECT_EQ(proxy.Proxy()->Address(), "");
    EXPECT_EQ(Count(TakeLog(), "\"path\": \"/echo\""), 1u);
}

TEST_F(HxHttpSend, RetriesWaitLongerEachTimeAndStopAfterTen) {
    struct TCase {
        const char* Path;
        THxRequestMethod Method;
        int32_t Status; // 0: the last attempt succeeds
        std::vector<uint32_t> Waits;
        size_t Attempts;
    };
    const std::vector<uint32_t> ten = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
    const TCase cases[] = {
        {"/seq/a?codes=502,502,200", rmGET, 0, {1000, 2000}, 3},
        {"/seq/b?codes=502", rmGET, 502, ten, 11},
        {"/seq/c?codes=504,504,504,200", rmGET, 0, {1000, 2000, 3000}, 4},
        {"/seq/d?codes=503,200&after=2", rmGET, 0, {2000}, 2},
        // Retry-After longer than the read time-out (15 s): no wait at all.
        {"/seq/e?codes=503,200&after=20", rmGET, 503, {}, 1},
        {"/seq/f?codes=503,200", rmGET, 503, {}, 1},
        // A request with a body that went out is not made twice, except PUT.
        {"/seq/g?codes=503,200&after=1", rmPOST, 503, {}, 1},
        {"/seq/h?codes=502,200", rmPATCH, 502, {}, 1},
        {"/seq/i?codes=502,200", rmPUT, 0, {1000}, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        GWaits.clear();
        TQvHttpWebRequest r(GServer->Url(c.Path));
        r.SetMethod(c.Method);
        if (c.Method != rmGET) {
            r.WriteBuffer(TBytes{'b', 'o', 'd', 'y'});
            r.SetContentLength(4);
        }
        if (c.Status == 0) {
            EXPECT_EQ(r.GetResponse()->NumericStatusCode(), 200);
        } else {
            EXPECT_EQ(ExpectHttpError([&] { r.GetResponse(); }).NumericStatusCode(), c.Status);
        }
        EXPECT_EQ(GWaits, c.Waits);
        EXPECT_EQ(Count(TakeLog(), "\"method\": \"" + std::string(RequestMethodName(c.Method))), c.Attempts);
    }
}

TEST_F(HxHttpSend, AbortAndTheTokenEndAPauseBetweenRetries) {
    THxHttpWebRequestBase::SetRetryWaitHook(nullptr);
    for (const bool useToken : {false, true}) {
        // A minute's pause (within the read time-out, so it is taken): only the cancel
        // ends it before the second request would answer 200.
        const std::string path = useToken ? "/seq/wt" : "/seq/wa";
        TQvHttpWebRequest r(GServer->Url(path + "?codes=503,200&after=60"));
        r.SetReadWriteTimeout(120);
        THxCancellationToken token;
        const auto start = std::chrono::steady_clock::now();
        std::thread canceller([&] {
            // Once the server has the first request (its 503 is then on the way), and a
            // little later, so that the cancel meets the pause rather than the reply.
            for (int i = 0; i < 600 && TakeLog().find(path) == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (useToken) {
                token.Cancel();
            } else {
                r.Abort();
            }
        });
        // Cancelled after a 503: the status is known, so the error names it.
        EXPECT_THROW(r.GetResponse(&token), HttpException);
        canceller.join();
        // Far below the pause, however slow the machine: only a cancel that did not
        // wake the pause comes near it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    }
}

TEST_F(HxHttpSend, AbortEndsTheSend) {
    TQvHttpWebRequest before(GServer->Url("/echo"));
    before.Abort();
    try {
        before.GetResponse();
        FAIL();
    } catch (const OperationCanceledException& e) {
        EXPECT_EQ(e.Message(), "Operation canceled");
    }
    EXPECT_EQ(TakeLog(), "");

    // The reply would come after a minute: only the abort ends the send before it.
    TQvHttpWebRequest slow(GServer->Url("/slow?ms=60000"));
    const auto start = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow.Abort();
    });
    EXPECT_THROW(slow.GetResponse(), OperationCanceledException);
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_EQ(slow.CurrentConnection(), nullptr);
}

// An abort closes a pooled connection under a waiting request (without telling the
// pool); the failed send must still hand the loan back, or the pool's reference and
// slot stay with a connection nobody holds (a leak at exit).
TEST_F(HxHttpSend, AnAbortedPooledSendHandsItsConnectionBack) {
    TQvHttpWebRequest slow(GServer->Url("/slow?ms=60000"));
    slow.SetConnectionGroupName("aborted");
    std::atomic<THxSecureConnection*> lent{nullptr};
    slow.OnConnected = [&](TObject*) {
        auto* c = static_cast<THxSecureConnection*>(slow.CurrentConnection());
        if (c != nullptr && lent.load() == nullptr) {
            c->AddRef();
            lent.store(c);
        }
    };
    std::thread aborter([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lent.load() == nullptr && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        slow.Abort();
    });
    EXPECT_THROW(slow.GetResponse(), OperationCanceledException);
    aborter.join();
    THxSecureConnection* c = lent.load();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->Pooled());
    EXPECT_EQ(c->RefCount(), 1);
    TQvWebHandler::Release(c);
}

TEST_F(HxHttpSend, ABrokenPooledConnectionIsReplacedUnlessABodyWentOut) {
    for (const THxRequestMethod method : {rmGET, rmPOST}) {
        SCOPED_TRACE(RequestMethodName(method));
        const std::string group = std::string("broken-") + RequestMethodName(method);
        {
            TQvHttpWebRequest r(GServer->Url("/drop?hold=300"));
            r.SetConnectionGroupName(group);
            EXPECT_EQ(Text(*r.GetResponse()), "dropped next");
        }
        // The pool lends the connection the server is about to close: it looks open,
        // and the request sent on it is never read.
        GWaits.clear();
        TQvHttpWebRequest next(GServer->Url("/echo"));
        next.SetConnectionGroupName(group);
        next.SetMethod(method);
        if (method == rmPOST) {
            next.WriteBuffer(TBytes{'x'});
            next.SetContentLength(1);
            EXPECT_THROW(next.GetResponse(), SocketException);
            EXPECT_TRUE(GWaits.empty());
            EXPECT_EQ(next.CurrentConnection(), nullptr);
        } else {
            // Sent again at once on a new connection: nothing of it reached the server.
            EXPECT_EQ(next.GetResponse()->NumericStatusCode(), 200);
            EXPECT_TRUE(GWaits.empty());
            EXPECT_EQ(Count(TakeLog(), "\"path\": \"/echo\""), 1u);
        }
    }
}

// A connection that ends before any byte of the reply was a reused idle one that the
// server may have closed while it waited: the request goes once more, at once, on a
// new connection, and only once. On a new connection the failure is the answer.
TEST_F(HxHttpSend, OnlyAReusedConnectionThatEndsBeforeTheReplyIsTriedAgainOnce) {
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "reused" : "new");
        const std::string group = reused ? "closing-reused" : "closing-new";
        if (reused) {
            TQvHttpWebRequest warm(GServer->Url("/echo"));
            warm.SetConnectionGroupName(group);
            Text(*warm.GetResponse());
        }
        TakeLog();
        GWaits.clear();
        TQvHttpWebRequest r(GServer->Url("/close"));
        r.SetConnectionGroupName(group);
        EXPECT_THROW(r.GetResponse(), SocketException);
        EXPECT_TRUE(GWaits.empty());
        EXPECT_EQ(Count(TakeLog(), "\"path\": \"/close\""), reused ? 2u : 1u);
    }
}

// A server that reads the request and never answers gets it once, pooled or not, on a
// new connection or a reused one: the read time-out raises at once, on one line with
// the URL (without its query) and the limit.
TEST_F(HxHttpSend, ASilentServerTimesOutAtOnceNamingTheUrlAndTheLimit) {
    const struct {
        const char* Group;
        bool Reused;
    } cases[] = {{"", false}, {"silent-new", false}, {"silent-reused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Group);
        if (c.Reused) {
            TQvHttpWebRequest warm(GServer->Url("/echo"));
            warm.SetConnectionGroupName(c.Group);
            Text(*warm.GetResponse());
        }
        TakeLog();
        GWaits.clear();
        TQvHttpWebRequest r(GServer->Url("/slow?ms=30000"));
        r.SetConnectionGroupName(c.Group);
        r.SetReadWriteTimeout(1);
        const auto start = std::chrono::steady_clock::now();
        try {
            r.GetResponse();
            ADD_FAILURE() << "no time-out";
        } catch (const SocketException& e) {
            EXPECT_EQ(e.Message(), "Time-out: no reply from " + GServer->Url("/slow") +
                                       " within the read time-out of 1 s");
            EXPECT_EQ(e.ErrorCode(), ETIMEDOUT);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(GWaits.empty());
        EXPECT_EQ(Count(TakeLog(), "\"path\": \"/slow"), 1u);
    }
}

// A refused connect reads as one line, the socket's code at its end.
TEST_F(HxHttpSend, ARefusedConnectIsOneLine) {
    const int port = FreePort();
    TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(port) + "/");
    try {
        r.GetResponse();
        ADD_FAILURE() << "connected";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot connect to server on host '127.0.0.1': Connection refused (errno 111)");
        EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    }
}

TEST_F(HxHttpSend, ErrorBodiesAndAllowedStatuses) {
    TQvHttpWebRequest small(GServer->Url("/err?status=404&size=10"));
    HttpException e = ExpectHttpError([&] { small.GetResponse(); });
    EXPECT_EQ(e.NumericStatusCode(), 404);
    EXPECT_EQ(e.ServerMessage(), "eeeeeeeeee");
    EXPECT_EQ(small.LastStatusCode(), 404);
    EXPECT_EQ(small.LastStatusText(), "Not Found");
    EXPECT_EQ(small.CurrentConnection(), nullptr);

    // Only the first MiB of a long error body is kept.
    TQvHttpWebRequest big(GServer->Url("/err?status=500&size=3000000"));
    e = ExpectHttpError([&] { big.GetResponse(); });
    EXPECT_EQ(e.NumericStatusCode(), 500);
    EXPECT_EQ(e.ServerMessage().size(), 1u << 20);

    TQvHttpWebRequest allowed(GServer->Url("/err?status=404&size=5"));
    THxHttpStatusCodes codes;
    codes.Include(scNotFound);
    allowed.SetAllowedStatusCodes(codes);
    auto response = allowed.GetResponse();
    EXPECT_EQ(response->NumericStatusCode(), 404);
    EXPECT_EQ(allowed.LastStatusCode(), 404);
    EXPECT_EQ(response->BytesRead(), 0);
    EXPECT_EQ(Text(*response), "eeeee");
    EXPECT_NE(allowed.CurrentConnection(), nullptr);

    // A 401 without a challenge this client answers goes to the event, which may end it.
    TQvHttpWebRequest unauthorized(GServer->Url("/err?status=401"));
    int calls = 0;
    unauthorized.OnAuthenticationNeeded = [&](TObject*) {
        if (++calls == 3)
            throw Exception("enough");
    };
    EXPECT_THROW(unauthorized.GetResponse(), HttpException);
    EXPECT_EQ(calls, 3);
}

// An idle pooled connection the server closed meanwhile is not lent: the next request
// gets a new one at once, without a failure or a retry, a POST too.
TEST_F(HxHttpSend, AnIdleConnectionTheServerClosedIsNotLent) {
    for (const THxRequestMethod method : {rmGET, rmPOST}) {
        SCOPED_TRACE(RequestMethodName(method));
        const std::string group = std::string("closed-") + RequestMethodName(method);
        {
            TQvHttpWebRequest r(GServer->Url("/drop"));
            r.SetConnectionGroupName(group);
            EXPECT_EQ(Text(*r.GetResponse()), "dropped next");
        }
        // Waits, within a bound, until the server has sent its close (loopback hands it
        // over at once), which it logs after the send.
        for (int i = 0; i < 1000 && Count(TakeLog(), "\"closed\"") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        GWaits.clear();
        TQvHttpWebRequest next(GServer->Url("/echo"));
        next.SetConnectionGroupName(group);
        next.SetMethod(method);
        if (method == rmPOST) {
            next.WriteBuffer(TBytes{'x'});
            next.SetContentLength(1);
        }
        EXPECT_EQ(next.GetResponse()->NumericStatusCode(), 200);
        EXPECT_TRUE(GWaits.empty());
    }
}

// The connection back in its pool belongs to the next request that takes it.
TEST_F(HxHttpSend, DisconnectAfterAPooledSendLeavesTheConnectionToItsNextUser) {
    TQvHttpWebRequest first(GServer->Url("/echo"));
    first.SetConnectionGroupName("lent");
    first.GetResponse().reset();
    TQvHttpWebRequest second(GServer->Url("/echo"));
    second.SetConnectionGroupName("lent");
    auto response = second.GetResponse();
    ASSERT_EQ(first.CurrentConnection(), second.CurrentConnection());
    first.Disconnect();
    EXPECT_TRUE(static_cast<THxSecureConnection*>(second.CurrentConnection())->IsValid());
    EXPECT_NE(Text(*response).find("/echo"), std::string::npos);
    second.Disconnect();
}

void SetProxy(THxHttpWebRequestBase& r, int port, const std::string& user, const std::string& password) {
    THxWebProxy p;
    p.SetAddress("127.0.0.1");
    p.SetPort(port);
    p.Credentials()->SetUserName(user);
    p.Credentials()->SetPassword(password);
    r.SetProxy(&p);
}

void SetProxyLogin(const std::string& login) {
    TQvHttpWebRequest r(GServer->Url("/__proxyauth"));
    r.SetMethod(rmPOST);
    r.WriteBuffer(TBytes(login.begin(), login.end()));
    r.SetContentLength(static_cast<int64_t>(login.size()));
    r.GetResponse();
}

// The proxy's lines go on the CONNECT only, the caller's on the request inside.
TEST_F(HxHttpSend, TheClientTunnelsThroughAnHttpProxyWithItsLoginOnTheConnectOnly) {
    SetProxyLogin("pu:pp");
    TakeLog();
    TQvHttpWebRequest r("http://me:secret@127.0.0.1:" + std::to_string(GServer->Port) + "/echo");
    SetProxy(r, GServer->Port, "pu", "pp");
    EXPECT_EQ(r.GetResponse()->NumericStatusCode(), 200);
    const std::string log = TakeLog();
    const std::string connect = Entry(log, "CONNECT", "127.0.0.1:" + std::to_string(GServer->Port));
    const std::string get = Entry(log, "GET", "/echo");
    ASSERT_FALSE(connect.empty()) << log;
    ASSERT_FALSE(get.empty()) << log;
    EXPECT_NE(connect.find("\"Proxy-Authorization\", \"Basic cHU6cHA=\""), std::string::npos);
    EXPECT_NE(connect.find("\"Proxy-Connection\""), std::string::npos);
    EXPECT_EQ(connect.find("\"Authorization\""), std::string::npos);
    EXPECT_NE(get.find("\"Authorization\", \"Basic bWU6c2VjcmV0\""), std::string::npos);
    for (const char* name : {"Proxy-Authorization", "Proxy-Connection", "\"Port\""})
        EXPECT_EQ(get.find(name), std::string::npos) << name;

    // https inside the tunnel: TLS starts after the CONNECT.
    TPlainSecureHandler handler;
    TQvHttpWebRequest secure("https://127.0.0.1:" + std::to_string(GServer->Port) + "/echo");
    secure.SetIOHandler(&handler);
    SetProxy(secure, GServer->Port, "pu", "pp");
    EXPECT_EQ(secure.GetResponse()->NumericStatusCode(), 200);
    const std::vector<std::string> want = {"connect " + std::to_string(GServer->Port), "CONNECT", "tls",
                                           "GET"};
    EXPECT_EQ(handler.Events, want);

    TQvHttpWebRequest wrong(GServer->Url("/echo"));
    SetProxy(wrong, GServer->Port, "pu", "nope");
    const HttpException refused = ExpectHttpError([&] { wrong.GetResponse(); });
    EXPECT_EQ(refused.NumericStatusCode(), 407);
    EXPECT_EQ(refused.Message(),
              "Proxy authentication failed: the proxy 127.0.0.1:" + std::to_string(GServer->Port) +
                  " answered 407 Proxy Authentication Required to CONNECT 127.0.0.1:" +
                  std::to_string(GServer->Port) + " with Basic credentials of user \"pu\"" +
                  "; it asks for Basic");
    SetProxyLogin("");
}

// A proxy that refuses the CONNECT with a status other than 407 is named with its
// status, as the database road names it; its reason's control characters are shown as
// "?". Its bare reason ("Forbidden") used to read as the server's.
TEST_F(HxHttpSend, AProxyRefusingTheConnectIsNamed) {
    TScriptedServer proxy([](int fd) {
        RecvHead(fd);
        SendAll(fd, "HTTP/1.1 403 No\x1b[2J way\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    TQvHttpWebRequest r(GServer->Url("/echo"));
    SetProxy(r, proxy.Port(), "pu", "pp");
    const HttpException refused = ExpectHttpError([&] { r.GetResponse(); });
    EXPECT_EQ(refused.NumericStatusCode(), 403);
    EXPECT_EQ(refused.Message(),
              "HTTP error: 403 No?[2J way from the HTTP proxy 127.0.0.1:" + std::to_string(proxy.Port()));
    // A status the client may ask again for (502) and a redirect (never followed for a
    // CONNECT) name the proxy too: they read "Bad Gateway" and followed the Location.
    // Only a 200 opens the tunnel: another 2xx or a 101 was handed back as the reply to
    // the request, which never went out (a tunnel write took its "OK:" for delivered).
    for (const char* status :
         {"502 Bad Gateway", "301 Moved Permanently", "201 Created", "101 Switching Protocols"}) {
        TScriptedServer other([status](int fd) {
            RecvHead(fd);
            SendAll(fd, std::string("HTTP/1.1 ") + status +
                            "\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 3\r\nConnection: "
                            "close\r\n\r\nOK:");
        });
        TQvHttpWebRequest again(GServer->Url("/echo"));
        SetProxy(again, other.Port(), "", "");
        again.SetMaximumAutomaticReconnections(0);
        EXPECT_EQ(ExpectHttpError([&] { again.GetResponse(); }).Message(),
                  std::string("HTTP error: ") + status +
                      " from the HTTP proxy 127.0.0.1:" + std::to_string(other.Port()));
    }
}

// A proxy may send interim replies before its answer to the CONNECT too.
TEST_F(HxHttpSend, InterimRepliesBeforeTheProxysAnswerAreSkipped) {
    TScriptedServer proxy([](int fd) {
        RecvHead(fd);
        SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n");
        // The tunnel's far end answers itself.
        RecvHead(fd);
        SendAll(fd, "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin");
    });
    TQvHttpWebRequest r(GServer->Url("/echo"));
    SetProxy(r, proxy.Port(), "", "");
    r.SetReadWriteTimeout(5);
    auto response = r.GetResponse();
    EXPECT_EQ(response->NumericStatusCode(), 200);
    EXPECT_EQ(Text(*response), "in");
}

// A proxy from the environment: the transport only reaches it, the client makes the
// one CONNECT.
TEST_F(HxHttpSend, ASystemProxyGetsOneConnect) {
    std::string saved[2];
    const char* names[2] = {"http_proxy", "no_proxy"};
    for (int i = 0; i < 2; ++i)
        if (const char* v = std::getenv(names[i]))
            saved[i] = v;
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(GServer->Port)).c_str(), 1);
    ::unsetenv("no_proxy");
    TQvHttpWebRequest r(GServer->Url("/echo"));
    THxWebProxy p;
    p.SetUseSystemSettings(true);
    r.SetProxy(&p);
    const int32_t status = r.GetResponse()->NumericStatusCode();
    const bool used = r.Proxy()->SystemProxyUsed();
    for (int i = 0; i < 2; ++i) {
        if (saved[i].empty())
            ::unsetenv(names[i]);
        else
            ::setenv(names[i], saved[i].c_str(), 1);
    }
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(used);
    const std::string log = TakeLog();
    EXPECT_EQ(Count(log, "\"method\": \"CONNECT\""), 1u) << log;
    EXPECT_EQ(Count(log, "\"path\": \"/echo\""), 1u) << log;
}

// Pooled tunnels through one proxy to two servers: each request reaches its own.
TEST_F(HxHttpSend, PooledTunnelsAreKeptApartByOrigin) {
    const std::string port = std::to_string(GServer->Port);
    for (const char* host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
        TQvHttpWebRequest r(std::string("http://") + host + ":" + port + "/echo");
        r.SetConnectionGroupName("tunnels");
        SetProxy(r, GServer->Port, "", "");
        auto response = r.GetResponse();
        EXPECT_NE(Text(*response).find(std::string("\"Host\", \"") + host), std::string::npos) << host;
    }
    EXPECT_EQ(Count(TakeLog(), "\"method\": \"CONNECT\""), 2u);
}

// http and https requests go through the proxy's CONNECT; the origin sees none of
// the proxy's lines; a wrong login ends in the proxy's refusal (tinyproxy answers
// it with 401, squid with 407).
TEST_F(HxHttpSend, TinyproxyAndSquidCarryHttpAndHttpsRequests) {
    for (const auto& [name, refusal] : {std::pair{"tinyproxy", 401}, std::pair{"squid", 407}}) {
        SCOPED_TRACE(name);
        TLoginProxyPeer proxy(name);
        if (proxy.Binary.empty()) {
            std::fprintf(stderr, "%s is not installed (scripts/deps.sh installs it)\n", name);
            continue;
        }
        ASSERT_TRUE(proxy.Ready);
        TQvHttpWebRequest r(GServer->Url("/echo"));
        SetProxy(r, proxy.Port, "pu", "pp");
        auto response = r.GetResponse();
        const std::string echo = Text(*response);
        EXPECT_NE(echo.find("\"path\": \"/echo\""), std::string::npos);
        EXPECT_EQ(echo.find("Proxy-"), std::string::npos) << echo;

        TPlainSecureHandler handler;
        TQvHttpWebRequest secure("https://127.0.0.1:" + std::to_string(GServer->Port) + "/echo");
        secure.SetIOHandler(&handler);
        SetProxy(secure, proxy.Port, "pu", "pp");
        EXPECT_EQ(secure.GetResponse()->NumericStatusCode(), 200);
        const std::vector<std::string> want = {"connect " + std::to_string(proxy.Port), "CONNECT", "tls",
                                               "GET"};
        EXPECT_EQ(handler.Events, want);

        TQvHttpWebRequest wrong(GServer->Url("/echo"));
        SetProxy(wrong, proxy.Port, "pu", "bad");
        EXPECT_EQ(ExpectHttpError([&] { wrong.GetResponse(); }).NumericStatusCode(), refusal);
    }
}

// A reply's head comes within the read time-out as a whole: a server sending its status
// line, or a header line, a byte just inside each read's time-out fails the request
// within it (the head of 70 bytes took a minute).
TEST(HxHttpTrickle, ATrickledHeadFailsWithinTheReadTimeout) {
    const char* const head =
        "HTTP/1.1 200 OK\\r\\nX-Filler: abcdefghijklmnopqrstuvwxyz\\r\\nContent-Length: 0\\r\\n\\r\\n";
    for (const char* atOnce : {"0", "20"}) {
        TTricklePeer server(
            {"--wait-for", "\\r\\n\\r\\n", "--send", head, "--at-once", atOnce, "--gap", "0.8"});
        ASSERT_TRUE(server.Started());
        TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x?token=secret");
        r.SetReadWriteTimeout(1);
        const auto start = std::chrono::steady_clock::now();
        try {
            r.GetResponse();
            ADD_FAILURE() << atOnce;
        } catch (const SocketException& e) {
            EXPECT_EQ(e.Message(),
                      Format("Time-out: the reply from http://127.0.0.1:%d/x did not complete its "
                             "head within the read time-out of 1 s",
                             server.Port()));
            EXPECT_EQ(e.ErrorCode(), ETIMEDOUT);
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_GE(ms, 900) << atOnce;
        // The margin is for a loaded machine.
        EXPECT_LT(ms, 3500) << atOnce;
    }
}

// A chunk size line comes within the read time-out as a whole, for the caller's read and
// for the drop of a response left unread (a size line that grows a digit at a time held
// either for half a minute and more).
TEST(HxHttpTrickle, ATrickledChunkSizeLineEndsTheReadAndTheDropWithinTheReadTimeout) {
    TTricklePeer server({"--wait-for", "\\r\\n\\r\\n", "--send",
                         "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
                         "0000000000000000000000000000000000000001\\r\\nx\\r\\n0\\r\\n\\r\\n",
                         "--trickle-after", "chunked\\r\\n\\r\\n", "--gap", "0.8"});
    ASSERT_TRUE(server.Started());
    for (const bool drop : {false, true}) {
        TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
        r.SetReadWriteTimeout(1);
        auto response = r.GetResponse();
        const auto start = std::chrono::steady_clock::now();
        if (!drop) {
            try {
                response->ReadAsString();
                ADD_FAILURE();
            } catch (const SocketException& e) {
                EXPECT_EQ(
                    e.Message(),
                    Format(
                        "Time-out: the chunk size line of the body from http://127.0.0.1:%d/x did not come "
                        "within 1 s, after 0 bytes",
                        server.Port()));
            }
        }
        response.reset();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_LT(ms, 3500) << drop;
    }
}

// A trailer sent a byte just inside each read's time-out ends the read within it, the
// text naming the trailer and the URL; a body trickled under a deadline the caller set
// ends at that deadline, the text naming the bound set, not what was left of it when
// the last read began.
TEST(HxHttpTrickle, ATrickledTrailerOrBodyNamesThePartAndTheBound) {
    {
        TTricklePeer server(
            {"--wait-for", "\\r\\n\\r\\n", "--send",
             "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1\\r\\nx\\r\\n0\\r\\n"
             "X-Trailer: abcdefghijklmnopqrstuvwxyz\\r\\n\\r\\n",
             "--trickle-after", "x\\r\\n0\\r\\n", "--gap", "0.8"});
        ASSERT_TRUE(server.Started());
        TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/t?token=secret");
        r.SetReadWriteTimeout(1);
        auto response = r.GetResponse();
        try {
            response->ReadAsString();
            ADD_FAILURE();
        } catch (const SocketException& e) {
            EXPECT_EQ(
                e.Message(),
                Format("Time-out: the trailer of the body from http://127.0.0.1:%d/t did not come within 1 s",
                       server.Port()));
        }
    }
    TTricklePeer server({"--wait-for", "\\r\\n\\r\\n", "--send",
                         "HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\nbody" + std::string(96, '.'),
                         "--trickle-after", "body", "--gap", "0.3"});
    ASSERT_TRUE(server.Started());
    TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
    r.SetReadWriteTimeout(2);
    const auto start = std::chrono::steady_clock::now();
    r.SetDeadline(GetMonotonicTickCount64() + 4000);
    auto response = r.GetResponse();
    std::string message;
    try {
        response->ReadAsString();
    } catch (const SocketException& e) {
        message = e.Message();
    }
    EXPECT_EQ(message.rfind("Time-out: the body did not come within 4 s, after ", 0), 0u) << message;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_GE(ms, 3900);
    // The margin is for a loaded machine.
    EXPECT_LT(ms, 6500);
}

// The error body GetResponse keeps for its exception comes within the read time-out as
// a whole: what came by then is the text (a body of 1,000 bytes sent a byte at a time
// held GetResponse for 800 s).
TEST(HxHttpTrickle, ATrickledErrorBodyEndsGetResponseWithinTheReadTimeout) {
    TTricklePeer server(
        {"--wait-for", "\\r\\n\\r\\n", "--send",
         "HTTP/1.1 500 Oops\\r\\nContent-Length: 1000\\r\\n\\r\\nbroken" + std::string(994, '.'),
         "--trickle-after", "broken", "--gap", "0.8"});
    ASSERT_TRUE(server.Started());
    TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(server.Port()) + "/x");
    r.SetReadWriteTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    try {
        r.GetResponse();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.NumericStatusCode(), 500);
        EXPECT_EQ(e.ServerMessage().rfind("broken", 0), 0u) << e.ServerMessage();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_GE(ms, 900);
    // The margin is for a loaded machine.
    EXPECT_LT(ms, 3500);
}

// The exchange's deadline bounds the upload too: a server that takes a big body a byte
// at a time (each byte well inside the socket's send time-out) stops the request at the
// deadline, not once the whole body crept through.
TEST(HxHttpTrickle, AnUploadTheServerBarelyReadsEndsAtTheDeadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        if (!PollFd(fd, POLLIN, 10000))
            return;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // One byte every 100 ms, for at most 60 s.
        for (int i = 0; i < 600 && !done.load(); ++i) {
            char c;
            if (::recv(client, &c, 1, MSG_DONTWAIT) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(client);
    });
    TQvHttpWebRequest r("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/up");
    r.SetMethod(rmPOST);
    r.SetReadWriteTimeout(5);
    r.WriteBuffer(TBytes(32u << 20, 'u'));
    r.SetContentLength(32 << 20);
    const auto start = std::chrono::steady_clock::now();
    r.SetDeadline(GetMonotonicTickCount64() + 2000);
    try {
        r.GetResponse();
        ADD_FAILURE() << "the upload went through";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.ErrorCode(), ETIMEDOUT) << e.Message();
        EXPECT_EQ(e.Message(),
                  Format("Time-out: the server at http://127.0.0.1:%d/up did not take the request "
                         "within 2 s",
                         int(ntohs(a.sin_port))));
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    done = true;
    reader.join();
    ::close(fd);
    EXPECT_LT(ms, 3000);
}

} // namespace
} // namespace tessaly
