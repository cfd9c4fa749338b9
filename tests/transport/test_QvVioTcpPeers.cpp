// The client handshakes against real proxies (dante, microsocks, tinyproxy, squid),
// each started on 127.0.0.1 on a free port for the test and reaching a local echo
// server. A proxy that is not installed skips its test with the package to install.

#include <gtest/gtest.h>

#include <string>

#include "SocketTestUtil.h"
#include "transport/QvVioTcp.h"

namespace tessaly {
namespace {

using namespace testutil;

// Declares var in the scope where it stands, for use in the rest of the test. GTEST_SKIP returns
// from the enclosing function, so this belongs in the test body itself, and as it expands to two
// statements it must not follow an if without braces.
#define REQUIRE_PROGRAM(var, name, package)                                                                  \
    const std::string var = FindProgram(name);                                                               \
    if (var.empty())                                                                                         \
    GTEST_SKIP() << name << " is not installed (Debian package " << package                                  \
                 << "; scripts/deps.sh installs it)"

// Reaches the echo server through the proxy and checks that bytes come back whole.
void ExpectEchoThrough(int proxyPort, TQvSocksVersion version, const std::string& user = "",
                       const std::string& password = "", bool resolveDNS = true) {
    TLoopServer echo(EchoClient);
    const TProxyOptions proxy = LoopbackProxy(proxyPort, version, user, password, resolveDNS);
    // When the proxy is to resolve, the destination is given as a name, since an address would
    // leave it nothing to resolve.
    auto vio = TQvVioTcp::Create(&proxy, "tessaly-test", resolveDNS ? "127.0.0.1" : "localhost", echo.Port(),
                                 ivIPv4);
    vio->SetConnectionTimeout(10);
    vio->SetReceiveTimeout(10);
    // A failed assertion here returns from this helper only; the calling test goes on with its
    // next proxy call.
    ASSERT_NO_THROW(vio->Connect()) << "version " << int(version) << " user '" << user << "'";
    // 70000 bytes are more than a 16-bit length can express and travel in many segments. The
    // letters repeat every 26 bytes, so a lost or doubled piece shifts what follows: position
    // 69999 must hold 'h', because 69999 % 26 is 7.
    std::string text(70000, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(vio->Write(reinterpret_cast<const uint8_t*>(text.data()), 0, int32_t(text.size())),
              int32_t(text.size()));
    std::string back(text.size(), '\0');
    // A single Read has to collect all 70000 bytes, however the proxy cuts them up.
    EXPECT_EQ(vio->Read(reinterpret_cast<uint8_t*>(back.data()), 0, int32_t(back.size())),
              int32_t(back.size()));
    EXPECT_EQ(back, text);
    vio->Close();
}

// Returns the text of the failed connect, or an empty string if it succeeded, so a proxy that
// wrongly lets the client in shows up as a mismatch in the caller.
std::string ConnectErrorThrough(int proxyPort, TQvSocksVersion version, const std::string& user = "",
                                const std::string& password = "") {
    // A destination that would answer, so a failure can only come from the proxy.
    TLoopServer echo(EchoClient);
    const TProxyOptions proxy = LoopbackProxy(proxyPort, version, user, password);
    auto vio = TQvVioTcp::Create(&proxy, "", "127.0.0.1", echo.Port(), ivIPv4);
    vio->SetReceiveTimeout(10);
    try {
        vio->Connect();
    } catch (const SocketException& e) {
        return e.Message();
    }
    return "";
}

TEST(RealProxy, DanteSocks4AndSocks5) {
    REQUIRE_PROGRAM(danted, "danted", "dante-server");
    // Declared before the process, so it is destroyed after it and the configuration outlives the
    // proxy that uses it.
    TTempDir dir;
    const int port = FreePort();
    // The internal address is the side that clients connect to, the external one the side the
    // proxy connects from. Both are loopback, and both pass rules admit only loopback clients,
    // without any login.
    const std::string conf =
        dir.Write("danted.conf", Format("logoutput: stderr\n"
                                        "internal: 127.0.0.1 port = %d\n"
                                        "external: 127.0.0.1\n"
                                        "clientmethod: none\n"
                                        "socksmethod: none\n"
                                        "user.privileged: root\n"
                                        "user.unprivileged: nobody\n"
                                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n",
                                        port));
    TPeerProcess proxy({danted, "-f", conf, "-N", "1", "-p", dir.Path() + "/danted.pid"});
    // If the port never opens, what the proxy wrote is added to the failure, as a mistake in the
    // configuration shows only there.
    ASSERT_TRUE(WaitForPort(port)) << proxy.ReadAll(100);
    ExpectEchoThrough(port, svSocks4);
    ExpectEchoThrough(port, svSocks5);
    ExpectEchoThrough(port, svSocks5, "", "", false); // the proxy resolves the name
}

TEST(RealProxy, MicrosocksWithAndWithoutPassword) {
    REQUIRE_PROGRAM(microsocks, "microsocks", "microsocks");
    // The login is given on the command line and holds for the whole process, so the open and the
    // guarded case need one process each.
    const int open = FreePort();
    TPeerProcess plain({microsocks, "-i", "127.0.0.1", "-p", std::to_string(open)});
    const int guarded = FreePort();
    TPeerProcess withPassword(
        {microsocks, "-i", "127.0.0.1", "-p", std::to_string(guarded), "-u", "tess", "-P", "s3cret"});
    ASSERT_TRUE(WaitForPort(open));
    ASSERT_TRUE(WaitForPort(guarded));
    ExpectEchoThrough(open, svSocks5);
    ExpectEchoThrough(guarded, svSocks5, "tess", "s3cret");
    // Offering no login and offering a wrong one end in the same text; the message alone does not
    // tell them apart.
    EXPECT_EQ(ConnectErrorThrough(guarded, svSocks5), "Socks access denided");
    EXPECT_EQ(ConnectErrorThrough(guarded, svSocks5, "tess", "wrong"), "Socks access denided");
    // An HTTP CONNECT (what the connection string's proxy keys speak) to a SOCKS proxy:
    // it closes the connection, and the error's text was empty.
    EXPECT_EQ(ConnectErrorThrough(open, svNoSocks),
              Format("The proxy on host '127.0.0.1' port %d closed the connection without answering the HTTP "
                     "CONNECT request (is it an HTTP proxy?)",
                     open));
}

TEST(RealProxy, TinyproxyWithAndWithoutBasicAuthentication) {
    REQUIRE_PROGRAM(tinyproxy, "tinyproxy", "tinyproxy");
    TTempDir dir;
    // Writes a configuration, starts the proxy on it and hands the port back through the
    // reference. The extra text is put at the very end, so it must consist of whole lines.
    const auto start = [&](const char* name, const char* extra, int& port) {
        port = FreePort();
        const std::string conf =
            dir.Write(name, Format("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\n"
                                   "Timeout 30\nMaxClients 16\nAllow 127.0.0.1\n%s",
                                   port, extra));
        // The -d switch keeps tinyproxy in the foreground, so the process started here is the
        // proxy itself and not a parent that exits at once.
        return std::make_unique<TPeerProcess>(std::vector<std::string>{tinyproxy, "-d", "-c", conf});
    };
    int open = 0;
    int guarded = 0;
    auto plain = start("open.conf", "", open);
    auto withAuth = start("auth.conf", "BasicAuth tess s3cret\n", guarded);
    ASSERT_TRUE(WaitForPort(open));
    ASSERT_TRUE(WaitForPort(guarded));
    ExpectEchoThrough(open, svNoSocks);
    ExpectEchoThrough(guarded, svNoSocks, "tess", "s3cret");
    // Only the start is compared, since the reason and the proxy's address follow the status.
    EXPECT_EQ(ConnectErrorThrough(guarded, svNoSocks).rfind("HTTP error: 407", 0), 0u);
}

TEST(RealProxy, SquidWithAndWithoutBasicAuthentication) {
    REQUIRE_PROGRAM(squid, "squid", "squid");
    // The path where Debian installs squid's helper for password files; another system may keep it
    // elsewhere.
    const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
    TTempDir dir;
    // One squid serves both ports, and the localport rule in the configuration tells the guarded
    // one from the open one.
    const int open = FreePort();
    const int guarded = FreePort();
    // "s3cret" in the Apache MD5 form the helper reads.
    const std::string passwords = dir.Write("passwd", "tess:$apr1$bKKFofG6$UeVxHrCVqCXIND3ixxDqB0\n");
    // Squid applies the first http_access line that matches, so their order matters. On the
    // guarded port the login rule comes first and leads to the 407 when no login is sent. With
    // "allow local" above it, every loopback client would get through the guarded port without a
    // password.
    const std::string conf = dir.Write(
        "squid.conf",
        Format("http_port 127.0.0.1:%d\nhttp_port 127.0.0.1:%d\n"
               "auth_param basic program %s %s\n"
               "acl local src 127.0.0.1/32\nacl guarded localport %d\nacl users proxy_auth REQUIRED\n"
               "http_access deny !local\nhttp_access allow guarded users\nhttp_access deny guarded\n"
               "http_access allow local\nhttp_access deny all\n"
               "cache deny all\ncache_mem 8 MB\npid_filename %s/squid.pid\ncache_log %s/cache.log\n"
               "access_log none\ncoredump_dir %s\nshutdown_lifetime 1 seconds\n",
               open, guarded, helper, passwords, guarded, dir.Path(), dir.Path(), dir.Path()));
    // With -N squid does not go into the background, so this object controls the process that
    // listens.
    TPeerProcess proxy({squid, "-N", "-f", conf});
    // Squid gets up to 20 s for its start, more than the other proxies here are given explicitly.
    ASSERT_TRUE(WaitForPort(open, 20000)) << proxy.ReadAll(100);
    ASSERT_TRUE(WaitForPort(guarded, 20000));
    ExpectEchoThrough(open, svNoSocks);
    ExpectEchoThrough(guarded, svNoSocks, "tess", "s3cret");
    EXPECT_EQ(ConnectErrorThrough(guarded, svNoSocks).rfind("HTTP error: 407", 0), 0u);
}

} // namespace
} // namespace tessaly
