// The proxy handshakes against scripted proxies that check every byte they receive.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SocketTestUtil.h"
#include "TricklePeer.h"
#include "transport/QvVioTcp.h"

namespace tessaly {
namespace {

using namespace testutil;

// A client through the scripted proxy at port, asking for host:1433.
std::unique_ptr<TQvVioTcp> ThroughProxy(int port, TQvSocksVersion version, const std::string& host,
                                        const std::string& user = "", const std::string& password = "",
                                        const std::string& userAgent = "") {
    const TProxyOptions proxy = LoopbackProxy(port, version, user, password);
    return TQvVioTcp::Create(&proxy, userAgent, host, 1433, ivIPv4);
}

// Connect's error text, "" on success.
std::string ConnectError(TQvVioTcp& vio) {
    try {
        vio.Connect();
    } catch (const SocketException& e) {
        // Checked on each failure that passes through this helper, so the tests need not repeat
        // it.
        EXPECT_EQ(vio.GetSocket(), InvalidSocketHandle) << "a failed handshake leaves no socket";
        // An exception without a text becomes "<empty>", since an empty result stands for success.
        return e.Message().empty() ? "<empty>" : e.Message();
    }
    return "";
}

std::string ReadAll(TQvVioTcp& vio, int32_t count) {
    std::string s(size_t(count), '\0');
    // The read fills the string before resize cuts it to the count received. A negative count
    // becomes 0, so an error gives an empty string.
    s.resize(size_t(std::max(0, vio.Read(reinterpret_cast<uint8_t*>(s.data()), 0, count))));
    return s;
}

// SOCKS 4 puts the port before the address. The port is big-endian: 0x05 * 256 + 0x99 = 1280 + 153
// = 1433.
const std::string Loopback1433 = Bytes({0x05, 0x99, 127, 0, 0, 1});

TEST(Socks4Connect, SendsNineBytesWithoutAUserAndTakesOnlyTheReply) {
    std::string request;
    TScriptedServer proxy([&](int fd) {
        // Nine bytes: version, command, two for the port, four for the address, and the zero that
        // ends the empty user id.
        request = RecvExact(fd, 9);
        // The reply in two pieces, and the destination's first bytes right behind it.
        SendAll(fd, Bytes({0, 0x5A, 0, 0}));
        // The pause lets the first half arrive alone, so the client has to go on reading after
        // four of the eight reply bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The rest of the reply and the first data leave in one send. A client that read more than
        // the eight bytes would swallow the start of "data".
        SendAll(fd, Bytes({0, 0, 0, 0}) + "data");
    });
    auto vio = ThroughProxy(proxy.Port(), svSocks4, "127.0.0.1");
    EXPECT_EQ(ConnectError(*vio), "");
    // The script fills request on the server's side; it must have ended before the string is read
    // here.
    proxy.Join();
    // The zero is built by count because a "\0" literal converted to a string would be empty.
    EXPECT_EQ(request, Bytes({4, 1}) + Loopback1433 + std::string(1, '\0'));
    EXPECT_EQ(ReadAll(*vio, 4), "data");
}

TEST(Socks4Connect, SendsTheUserIdAndHonoursARefusal) {
    std::string request;
    TScriptedServer proxy([&](int fd) {
        // Eight fixed bytes, five for "alice" and the closing zero make 14.
        request = RecvExact(fd, 14);
        // In SOCKS 4 the second byte holds the verdict: 0x5A grants the request, 0x5B rejects it.
        SendAll(fd, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
    });
    auto vio = ThroughProxy(proxy.Port(), svSocks4, "localhost", "alice");
    EXPECT_EQ(ConnectError(*vio), "Socks access denided");
    proxy.Join();
    EXPECT_EQ(request, Bytes({4, 1}) + Loopback1433 + "alice" + std::string(1, '\0'));
}

// The reply's version byte is 0, or 4 as some servers send; any other (a SOCKS 5
// server's answer) is no grant, even with 0x5A in its second byte.
TEST(Socks4Connect, OnlyASocks4ReplyGrants) {
    const struct {
        int Version;
        const char* Error;
    } cases[] = {{0, ""}, {4, ""}, {5, "The proxy's reply is not a SOCKS 4 reply (version byte 5)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Version);
        TScriptedServer proxy([&](int fd) {
            // The request is read in full before the reply, because closing a socket with unread
            // bytes can reset the connection and lose the reply.
            RecvExact(fd, 9);
            SendAll(fd, Bytes({c.Version, 0x5A, 0, 0, 0, 0, 0, 0}));
        });
        auto vio = ThroughProxy(proxy.Port(), svSocks4, "127.0.0.1");
        EXPECT_EQ(ConnectError(*vio), c.Error);
        proxy.Join();
    }
}

// One scripted conversation, with the fields in the order in which the two sides speak. Empty
// fields switch steps off: without ExpectedLogin the script skips the login, and without
// ConnectReply it hangs up before the connect request.
struct TSocks5Case {
    // Becomes the last part of the test's name, so it must be unique in the suite and consist of
    // letters, digits or underscores.
    const char* Name;
    std::string User;
    std::string Password;
    std::string ExpectedGreeting;
    std::string MethodReply;
    std::string ExpectedLogin; // empty: none expected
    std::string LoginReply;
    // Each piece goes out in a send of its own with a pause behind it, so a reply can be split at
    // a chosen byte.
    std::vector<std::string> ConnectReply; // pieces
    // May hold one "%d" for the proxy's port, which is known only once the server runs.
    std::string Error;                     // "" = success
};

// Version 5, command connect, a reserved zero, address type 1 for IPv4, the address and then the
// port. The order of address and port is the reverse of SOCKS 4.
const std::string Request5 = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x05, 0x99});
const std::string Reply5 = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

class Socks5Connect : public testing::TestWithParam<TSocks5Case> {};

TEST_P(Socks5Connect, FollowsTheProxysAnswers) {
    const TSocks5Case& c = GetParam();
    std::string greeting;
    std::string login;
    std::string request;
    TScriptedServer proxy([&](int fd) {
        // The amount to read comes from the expected greeting. If the client sends something else,
        // the comparison after the join shows it.
        greeting = RecvExact(fd, c.ExpectedGreeting.size());
        SendAll(fd, c.MethodReply);
        if (!c.ExpectedLogin.empty()) {
            login = RecvExact(fd, c.ExpectedLogin.size());
            SendAll(fd, c.LoginReply);
        }
        // For refusals the script stops here and the connection ends, so the client must have its
        // error from the answers it already got.
        if (c.ConnectReply.empty())
            return;
        request = RecvExact(fd, Request5.size());
        for (const std::string& piece : c.ConnectReply) {
            SendAll(fd, piece);
            // The pause keeps the pieces from being joined into one segment on their way.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto vio = ThroughProxy(proxy.Port(), svSocks5, "127.0.0.1", c.User, c.Password);
    // An error naming the proxy has its port as a "%d".
    const bool namesPort = c.Error.find("%d") != std::string::npos;
    EXPECT_EQ(ConnectError(*vio), namesPort ? Format(c.Error, proxy.Port()) : c.Error);
    // The three strings belong to the script until it has ended, so the join has to come before
    // the comparisons.
    proxy.Join();
    EXPECT_EQ(greeting, c.ExpectedGreeting);
    EXPECT_EQ(login, c.ExpectedLogin);
    if (!c.ConnectReply.empty()) {
        EXPECT_EQ(request, Request5);
    }
    // No error text ever shows the password.
    if (!c.Password.empty()) {
        // Looks at the expected text, which the comparison with the real error above has already
        // tied to what the client reported.
        EXPECT_EQ(c.Error.find(c.Password), std::string::npos);
    }
}

// The greeting holds the version, the number of methods and the methods themselves: one method, 0
// for no authentication.
const std::string NoAuth = Bytes({5, 1, 0});
// With a user the client offers two methods, 0 and 2 for user name and password. The proxy may
// pick either, so a login that is not asked for is no error.
const std::string WithAuth = Bytes({5, 2, 0, 2});

// A case without a user: the client offers no authentication, the proxy answers
// `methodReply` and then the pieces of `connectReply`.
TSocks5Case NoAuthCase(const char* name, std::string methodReply, std::vector<std::string> connectReply,
                       std::string error) {
    // User, password and both login fields stay empty, so the script goes straight from the method
    // reply to the connect request.
    return TSocks5Case{
        name, "", "", NoAuth, std::move(methodReply), "", "", std::move(connectReply), std::move(error)};
}

// The length of a reply depends on its address type. IPv4 takes 4 + 4 + 2 = 10 bytes, the name
// "host" 4 + 1 + 4 + 2 = 11 and IPv6 4 + 16 + 2 = 22. A client that took a fixed 10 bytes would
// leave 1 or 12 of them in the stream. In the login, a length byte precedes each text, 3 for "bob"
// and 6 for the password. The refusals by method have no connect reply, since the client must not
// get that far.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Connect,
    testing::Values(
        NoAuthCase("Plain", Bytes({5, 0}), {Reply5}, ""),
        NoAuthCase("SplitSevenThree", Bytes({5, 0}), {Reply5.substr(0, 7), Reply5.substr(7)}, ""),
        NoAuthCase("BoundName", Bytes({5, 0}), {Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80})}, ""),
        // A SOCKS 4 server's grant to a SOCKS 5 request is no grant.
        NoAuthCase("NotASocks5Reply", Bytes({5, 0}), {Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34})},
                   "The proxy's reply is not a SOCKS 5 reply (version byte 0)"),
        NoAuthCase("BoundIPv6", Bytes({5, 0}), {Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Bytes({0, 80})},
                   ""),
        TSocks5Case{"Password",
                    "bob",
                    "s3cret",
                    WithAuth,
                    Bytes({5, 2}),
                    Bytes({1, 3}) + "bob" + Bytes({6}) + "s3cret",
                    Bytes({1, 0}),
                    {Reply5},
                    ""},
        TSocks5Case{"PasswordNotAsked", "bob", "s3cret", WithAuth, Bytes({5, 0}), "", "", {Reply5}, ""},
        TSocks5Case{"PasswordRefused",
                    "bob",
                    "s3cret",
                    WithAuth,
                    Bytes({5, 2}),
                    Bytes({1, 3}) + "bob" + Bytes({6}) + "s3cret",
                    Bytes({1, 1}),
                    {},
                    "Socks access denided"},
        NoAuthCase("NoAcceptableMethod", Bytes({5, 0xFF}), {}, "Socks access denided"),
        NoAuthCase("MethodNotOffered", Bytes({5, 2}), {}, "Socks access denided"),
        NoAuthCase("OtherMethod", Bytes({5, 1}), {}, "Socks access denided"),
        NoAuthCase("WrongVersion", Bytes({4, 0}), {}, "Socks access denided"),
        NoAuthCase("RefusedCode5", Bytes({5, 0}), {Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
                   "Socks access denided [5]"),
        NoAuthCase("UnknownType", Bytes({5, 0}), {Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                   "Unknown Socks address type [0]"),
        // It had the empty text of a read that recorded no error.
        NoAuthCase(
            "ClosedEarly", Bytes({5, 0}), {Reply5.substr(0, 6)},
            "The proxy on host '127.0.0.1' port %d closed the connection without answering the SOCKS 5 "
            "request (is it a SOCKS 5 proxy?)")),
    [](const testing::TestParamInfo<TSocks5Case>& info) { return std::string(info.param.Name); });

// A server that speaks first (an SSH server's identification) can have its first bytes
// arrive in the same segment as the proxy's reply, for each address type of the reply:
// the connect succeeds and those bytes are the first the stream reads.
TEST(Socks5Connect, TheDestinationsFirstBytesInTheReplySegmentStayForTheStream) {
    const std::string banner = "SSH-2.0-peer\r\n";
    // One reply each for an IPv4 address, a name and an IPv6 address, because the client finds the
    // end of the reply differently for each.
    for (const std::string& reply : {Reply5, Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80}),
                                     Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Bytes({0, 80})}) {
        TScriptedServer proxy([&](int fd) {
            RecvExact(fd, 3);
            SendAll(fd, Bytes({5, 0}));
            RecvExact(fd, Request5.size());
            // A single send, so that reply and banner can arrive together. Whatever the client
            // reads beyond the reply must not be lost to the first Read.
            SendAll(fd, reply + banner);
            // Keeps the connection open while the client reads the banner; the client's close ends
            // this wait before its 2 s are over.
            RecvExact(fd, 1, 2000);
        });
        auto vio = ThroughProxy(proxy.Port(), svSocks5, "127.0.0.1", "", "");
        ASSERT_EQ(ConnectError(*vio), "");
        EXPECT_EQ(ReadAll(*vio, int32_t(banner.size())), banner);
        // Closed before the join, as the script is still waiting for a byte or the end of the
        // stream.
        vio->Close();
        proxy.Join();
    }
}

TEST(Socks5Connect, SendsANameOnlyWhenNotResolvingHere) {
    for (const bool resolve : {true, false}) {
        std::string request;
        TScriptedServer proxy([&](int fd) {
            RecvExact(fd, 3);
            SendAll(fd, Bytes({5, 0}));
            // With the address the request has 10 bytes. With the name it has 4 + 1 + 9 + 2 = 16:
            // header, length byte, "localhost" and port.
            request = RecvExact(fd, resolve ? 10 : 16);
            SendAll(fd, Reply5);
        });
        const TProxyOptions options = LoopbackProxy(proxy.Port(), svSocks5, "", "", resolve);
        auto vio = TQvVioTcp::Create(&options, "", "localhost", 1433, ivIPv4);
        EXPECT_EQ(ConnectError(*vio), "");
        proxy.Join();
        // Address type 3 announces a name, and the 9 after it is the length of "localhost". Only
        // this form leaves the lookup to the proxy.
        EXPECT_EQ(request, resolve ? Request5 : Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0x05, 0x99}));
    }
}

TEST(Socks5Connect, RefusesValuesLongerThanALengthByte) {
    // 256 is the shortest length that no longer fits into one byte; cut down to a byte it would be
    // sent as 0.
    const std::string longText(256, 'u');
    struct Case {
        std::string User, Password, Host;
        bool Resolve;
        const char* Error;
    };
    for (const Case& c :
         {Case{longText, "p", "127.0.0.1", true, "The Socks user name is longer than 255 bytes"},
          Case{"u", longText, "127.0.0.1", true, "The Socks password is longer than 255 bytes"},
          Case{"", "", longText, false, "The Socks host name is longer than 255 bytes"}}) {
        bool contacted = false;
        TScriptedServer proxy([&](int fd) {
            // The script copes with a client that gives up before its greeting and with one that
            // gives up later. Without a greeting it ends after 2 s at the latest; with one it
            // accepts without a login, so that the check of the host name can be reached.
            const std::string greeting = RecvExact(fd, 3, 2000);
            contacted = !greeting.empty();
            if (contacted)
                SendAll(fd, Bytes({5, 0}));
        });
        const TProxyOptions options = LoopbackProxy(proxy.Port(), svSocks5, c.User, c.Password, c.Resolve);
        auto vio = TQvVioTcp::Create(&options, "", c.Host, 1433, ivIPv4);
        EXPECT_EQ(ConnectError(*vio), c.Error);
        proxy.Join();
    }
}

// One CONNECT exchange. An empty ExpectedRequest means that the client must refuse by itself and
// send nothing, and an empty Error means success, for which Reply has to end in "data".
struct THttpCase {
    const char* Name;
    std::string Host, User, Password, UserAgent;
    std::string ExpectedRequest;
    std::string Reply;
    std::string Error;
};

class HttpProxyConnect : public testing::TestWithParam<THttpCase> {};

TEST_P(HttpProxyConnect, SpeaksConnect) {
    const THttpCase& c = GetParam();
    std::string request;
    TScriptedServer proxy([&](int fd) {
        // Reads up to the blank line that ends the head. It comes back empty if the client hangs
        // up without a request, and then no reply is sent.
        request = RecvHead(fd, 2000);
        if (!request.empty())
            SendAll(fd, c.Reply);
    });
    const TProxyOptions options = LoopbackProxy(proxy.Port(), svNoSocks, c.User, c.Password);
    auto vio = TQvVioTcp::Create(&options, c.UserAgent, c.Host, 1433, ivIPv4);
    // "{proxy}" in the expected text stands for the proxy's address.
    std::string error = c.Error;
    // The port is known only at run time, so the table holds a marker of 7 characters that is
    // replaced here.
    if (const size_t at = error.find("{proxy}"); at != std::string::npos)
        error.replace(at, 7, "127.0.0.1:" + std::to_string(proxy.Port()));
    EXPECT_EQ(ConnectError(*vio), error);
    proxy.Join();
    EXPECT_EQ(request, c.ExpectedRequest);
    // After a success the first bytes behind the blank line must still be there for the caller;
    // reading the head must not take them along.
    if (c.Error.empty()) {
        EXPECT_EQ(ReadAll(*vio, 4), "data") << "the bytes after the head stay in the stream";
    }
    if (!c.Password.empty()) {
        EXPECT_EQ(c.Error.find(c.Password), std::string::npos);
    }
    vio->Close();
}

// A short but complete answer of 16 bytes, 12 for the status line and 4 for the two line ends. It
// has no reason phrase, so the client must not depend on one.
const std::string Ok16 = "HTTP/1.0 200\r\n\r\n";

// The request says HTTP/1.0 without credentials and HTTP/1.1 with them, and a user agent of blanks
// adds no header. An IPv6 host stands in brackets, since its colons would otherwise run into the
// port. Control characters from the proxy appear as "?" in the error, so they cannot act on a
// terminal. The head in "TooLarge" never ends, so the client has to stop by size. Line breaks in
// the client's own values are refused before anything is sent, because they would add header lines
// to the request.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpProxyConnect,
    testing::Values(
        THttpCase{"Plain", "db.example", "", "", "", "CONNECT db.example:1433 HTTP/1.0\r\n\r\n",
                  Ok16 + "data", ""},
        THttpCase{"Credentials", "db.example", "Aladdin", "open sesame", "  ",
                  "CONNECT db.example:1433 HTTP/1.1\r\nProxy-Authorization: Basic "
                  "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n",
                  "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\ndata", ""},
        THttpCase{"UserAgent", "db.example", "", "", "tessaly/1.3",
                  "CONNECT db.example:1433 HTTP/1.0\r\nUser-Agent: tessaly/1.3\r\n\r\n", Ok16 + "data", ""},
        THttpCase{"IPv6Bracketed", "::1", "", "", "", "CONNECT [::1]:1433 HTTP/1.0\r\n\r\n", Ok16 + "data",
                  ""},
        THttpCase{
            "Refused407", "db.example", "u", "hunter2", "",
            "CONNECT db.example:1433 HTTP/1.1\r\nProxy-Authorization: Basic dTpodW50ZXIy\r\n\r\n",
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nVia: "
            "proxy\r\n\r\n",
            "HTTP error: 407 Proxy Authentication Required from the HTTP proxy {proxy}; it asks for Basic"},
        // A proxy that takes Digest only is not answered (the login is Basic): the text
        // names what it asks for, every challenge line of it.
        THttpCase{"Refused407Digest", "db.example", "u", "hunter2", "",
                  "CONNECT db.example:1433 HTTP/1.1\r\nProxy-Authorization: Basic dTpodW50ZXIy\r\n\r\n",
                  "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\", "
                  "qop=\"auth, auth-int\", nonce=\"n\"\r\nproxy-authenticate: Negotiate\r\n\r\n",
                  "HTTP error: 407 Proxy Authentication Required from the HTTP proxy {proxy}; it asks for "
                  "Digest, Negotiate"},
        // Interim replies before the answer are dropped (the first was taken for it).
        THttpCase{"InterimReplies", "db.example", "", "", "", "CONNECT db.example:1433 HTTP/1.0\r\n\r\n",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + Ok16 +
                      "data",
                  ""},
        THttpCase{"TooManyInterimReplies", "db.example", "", "", "",
                  "CONNECT db.example:1433 HTTP/1.0\r\n\r\n",
                  [] {
                      std::string many;
                      // 17 interim replies are one more than the limit of 16. A good answer
                      // follows them, so only the count can make this connect fail.
                      for (int i = 0; i < 17; ++i)
                          many += "HTTP/1.1 103 Early Hints\r\n\r\n";
                      return many + Ok16;
                  }(),
                  "The HTTP proxy {proxy} sent more than 16 interim (1xx) replies before its answer to the "
                  "CONNECT request"},
        THttpCase{"RefusedWithControlCharacters", "db.example", "", "", "",
                  "CONNECT db.example:1433 HTTP/1.0\r\n\r\n", "HTTP/1.0 403 No\x1b[2J way\r\n\r\n",
                  "HTTP error: 403 No?[2J way from the HTTP proxy {proxy}"},
        THttpCase{"OtherVersion", "db.example", "", "", "", "CONNECT db.example:1433 HTTP/1.0\r\n\r\n",
                  "HTTP/2.0 200 OK\r\n\r\n", "Unknown HTTP version: HTTP/2.0 "},
        THttpCase{"TooLarge", "db.example", "", "", "", "CONNECT db.example:1433 HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nX: " + std::string(1100, 'a'), "HTTP response is too large"},
        THttpCase{"LineBreakInHost", "db\r\nX: y", "", "", "", "", "",
                  "A line break in the host name cannot be sent to the HTTP proxy"},
        THttpCase{"LineBreakInAgent", "db", "", "", "a\nb", "", "",
                  "A line break in the user agent cannot be sent to the HTTP proxy"},
        THttpCase{"LineBreakInPassword", "db", "u", "p\r\n", "", "", "",
                  "A line break in the credentials cannot be sent to the HTTP proxy"}),
    [](const testing::TestParamInfo<THttpCase>& info) { return std::string(info.param.Name); });

TEST(ProxyConnect, ErrorsOfTheTcpStageNameTheProxy) {
    // It read "Cannot connect to server on host '127.0.0.1'", as if the server refused.
    const int port = FreePort();
    // Nothing listens on this port, so the connect to the proxy itself is refused and no handshake
    // begins.
    const TProxyOptions options = LoopbackProxy(port, svSocks5);
    auto vio = TQvVioTcp::Create(&options, "", "db.example", 1433, ivIPv4);
    EXPECT_EQ(
        ConnectError(*vio).rfind(Format("Cannot connect to the proxy on host '127.0.0.1' port %d:", port), 0),
        0u);
}

// A proxy of another kind closes the connection on a request it cannot read: the error
// named nothing (its text was empty); it names the proxy and the request.
TEST(ProxyConnect, AProxyThatClosesIsNamedWithTheRequest) {
    struct TCase {
        TQvSocksVersion Version;
        size_t RequestSize; // read whole, so that the close is no reset
        std::string Tail;
    };
    const TCase cases[] = {
        {svNoSocks, 35, "HTTP CONNECT request (is it an HTTP proxy?)"},
        {svSocks4, 9, "SOCKS 4 request (is it a SOCKS 4 proxy?)"},
        {svSocks5, 3, "SOCKS 5 request (is it a SOCKS 5 proxy?)"},
    };
    for (const auto& [version, size, tail] : cases) {
        // The size is captured under a new name, because a structured binding cannot be captured
        // directly by a lambda before C++20.
        TScriptedServer proxy([&, n = size](int fd) { RecvExact(fd, n); });
        auto vio = ThroughProxy(proxy.Port(), version, "127.0.0.1");
        EXPECT_EQ(ConnectError(*vio),
                  Format("The proxy on host '127.0.0.1' port %d closed the connection without answering the ",
                         proxy.Port()) +
                      tail)
            << int(version);
        // The script refers to variables of this round, so it is waited for before the loop goes
        // on.
        proxy.Join();
    }
}

// An owner that speaks CONNECT itself (the HTTP client) points the transport at its
// proxy: a refusal there named "server" too.
TEST(ProxyConnect, AnOwnersOwnHttpProxyIsNamedAsTheProxy) {
    const int port = FreePort();
    TProxyOptions options = LoopbackProxy(port, svNoSocks);
    // The transport then leaves the CONNECT to its owner and goes directly to the host and port it
    // was given, which here are those of the proxy.
    options.SetIgnoreHttpProxy(true);
    auto vio = TQvVioTcp::Create(&options, "", "127.0.0.1", port, ivIPv4);
    const std::string expected = Format("Cannot connect to the proxy on host '127.0.0.1' port %d:", port);
    EXPECT_EQ(ConnectError(*vio).rfind(expected, 0), 0u);
    // The same transport is used again, so the wording must not depend on state that the first
    // failure used up.
    EXPECT_EQ(ConnectError(*vio).rfind(expected, 0), 0u) << "a second attempt too";
}

TEST(ProxyConnect, AnIgnoredHttpProxyIsSkippedButSocksIsNot) {
    TLoopServer echo(EchoClient);
    TProxyOptions options = LoopbackProxy(FreePort(), svNoSocks); // nothing listens: used, it would fail
    options.SetIgnoreHttpProxy(true);
    auto direct = TQvVioTcp::Create(&options, "", "127.0.0.1", echo.Port(), ivIPv4);
    EXPECT_EQ(ConnectError(*direct), "");
    direct->Close();
    // The ignore flag is still set, but it concerns HTTP proxies only. The connect now goes to the
    // dead proxy port and has to fail, although the echo server could be reached directly.
    options.SetSocksVersion(svSocks5);
    auto socks = TQvVioTcp::Create(&options, "", "127.0.0.1", echo.Port(), ivIPv4);
    EXPECT_NE(ConnectError(*socks), "");
}

// The proxy's handshake is part of the connect: a proxy that answers a byte just inside
// each read's time-out ends the connect within the connection time-out as a whole
// (an HTTP CONNECT answer of 39 bytes took some 31 s here, the SOCKS 5 replies 10 s).
TEST(ProxyConnect, ATrickledAnswerEndsWithinTheConnectionTimeout) {
    struct TCase {
        TQvSocksVersion Version;
        // The backslashes are doubled in this table so that the peer gets the escapes as plain
        // characters in its arguments. Real zero bytes, which the SOCKS 5 texts would need, would
        // end a C string early.
        const char* WaitFor;
        const char* Answer;
        const char* Request;
    };
    // The SOCKS 5 answer is the two-byte method reply and the ten-byte connect reply in one run.
    // At one byte every 0.8 s its 12 bytes take about 9 s, far longer than the 2 s allowed.
    const TCase cases[] = {
        {svNoSocks, "\\r\\n\\r\\n", "HTTP/1.1 200 Connection established\\r\\n\\r\\n", "HTTP CONNECT"},
        {svSocks5, "\\x05\\x01\\x00", "\\x05\\x00\\x05\\x00\\x00\\x01\\x7f\\x00\\x00\\x01\\x05\\x99",
         "SOCKS 5"},
    };
    for (const TCase& c : cases) {
        // The gap of 0.8 s stays below the receive time-out of 1 s set below, so no single read
        // runs out of time. Only a limit over the whole connect can end it.
        TTricklePeer proxy({"--wait-for", c.WaitFor, "--send", c.Answer, "--gap", "0.8"});
        ASSERT_TRUE(proxy.Started());
        auto vio = ThroughProxy(proxy.Port(), c.Version, "127.0.0.1");
        vio->SetConnectionTimeout(2);
        vio->SetReceiveTimeout(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            ConnectError(*vio),
            Format("The proxy on host '127.0.0.1' port %d did not complete its answer to the %s request "
                   "within the connection time-out of 2 s",
                   proxy.Port(), c.Request));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Ending much before 2 s would mean that something other than the connection time-out
        // stopped the connect.
        EXPECT_GE(ms, 1900) << c.Request;
        // The whole answer would take 8 s and more; the margin is for a loaded machine.
        EXPECT_LT(ms, 4500) << c.Request;
    }
}

} // namespace
} // namespace tessaly
