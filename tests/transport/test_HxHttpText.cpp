// URL and list helpers, form encoding, HTTP dates, the version parser and the
// connection parameters that key the pool.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "runtime/QvDateFunctions.h"
#include "runtime/RtlDateTime.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpSettings.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

struct TUrlParts {
    std::string Protocol, User, Password, Host, Port, Path, Document, Params, Query, Fragment;
};

TUrlParts Parse(const std::string& url) {
    TUrlParts p;
    THxHttpParser::ParseURL(url, p.Protocol, p.User, p.Password, p.Host, p.Port, p.Path, p.Document, p.Params,
                            p.Query, p.Fragment);
    return p;
}

// RFC 3986 escapes decoded; a bad escape and a control character (escaped or not)
// refused, which one said.
TEST(HxHttpParser, UserInformationEscapes) {
    struct TCase {
        const char* Part;
        bool Ok;
        const char* Decoded;
        bool BadEscape;
    };
    const TCase cases[] = {
        {"s3cr%40t", true, "s3cr@t", false},
        {"a%3Ab%3ac", true, "a:b:c", false},
        {"100%25", true, "100%", false},
        {"%C3%A9t%C3%A9", true, "\xC3\xA9t\xC3\xA9", false},
        {"plain+text", true, "plain+text", false},
        {"", true, "", false},
        {"50%", false, "", true},
        {"%4", false, "", true},
        {"%G1", false, "", true},
        {"x%0D%0AHost: evil", false, "", false},
        {"%00", false, "", false},
        {"%7f", false, "", false},
        {"tab\there", false, "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Part);
        std::string decoded;
        bool badEscape = !c.BadEscape;
        EXPECT_EQ(THxHttpParser::DecodeUserInfo(c.Part, decoded, badEscape), c.Ok);
        EXPECT_EQ(badEscape, c.BadEscape);
        if (c.Ok)
            EXPECT_EQ(decoded, c.Decoded);
    }
}

// What is stored or shown keeps the user and drops the whole password, a raw "@" in it
// too, and nothing after the authority.
TEST(HxHttpParser, UrlWithoutPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://me:s3cr%40t@host/t.php", "http://me@host/t.php"},
        {"http://me:p@ss:w@rd@host:81/t.php", "http://me@host:81/t.php"},
        {"http://me:pw@host/a@b:c", "http://me@host/a@b:c"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"http://me@host/", "http://me@host/"},
        {"https://host", "https://host"},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(THxHttpParser::UrlWithoutPassword(url), shown) << url;
}

TEST(HxHttpParser, ParseUrlTable) {
    struct TCase {
        const char* Url;
        TUrlParts Want;
    };
    const TCase cases[] = {
        {"http://u:p@server:8080/dir/page.php;x=1?a=b#top",
         {"http:", "u", "p", "server", ":8080", "/dir/", "page.php", ";x=1", "?a=b", "#top"}},
        {"//server/a/b", {"", "", "", "server", "", "/a/b", "", "", "", ""}},
        {"server", {"", "", "", "server", "", "/", "", "", "", ""}},
        {"server:81", {"", "", "", "server", ":81", "/", "", "", "", ""}},
        {"/only/path.txt", {"", "", "", "", "", "/only/", "path.txt", "", "", ""}},
        {"http://server/a.b/c", {"http:", "", "", "server", "", "/a.b/", "c", "", "", ""}},
        {"http://server?x=/y", {"http:", "", "", "server", "", "/", "", "", "?x=/y", ""}},
        // The user information ends at the last "@": a raw one in a password is the
        // password's, never a piece of the host.
        {"http://a@b@server/", {"http:", "a@b", "", "server", "", "/", "", "", "", ""}},
        {"http://me:p@ss:w@rd@server:81/x@y",
         {"http:", "me", "p@ss:w@rd", "server", ":81", "/x@y", "", "", "", ""}},
        // A bracketed literal: host without brackets, the port after them.
        {"http://[::1]:8080/", {"http:", "", "", "::1", ":8080", "/", "", "", "", ""}},
        {"http://[fe80::1]/x", {"http:", "", "", "fe80::1", "", "/x", "", "", "", ""}},
        // "#" before "?": both in the fragment.
        {"http://h/p#f?q", {"http:", "", "", "h", "", "/p", "", "", "", "#f?q"}},
        {"http:/word", {"http:", "", "", "", "", "/word", "", "", "", ""}},
        {"word:word", {"", "", "", "word", ":word", "/", "", "", "", ""}},
        {"HTTPS://H/a b/c.txt", {"HTTPS:", "", "", "H", "", "/a b/", "c.txt", "", "", ""}},
    };
    for (const TCase& c : cases) {
        const TUrlParts p = Parse(c.Url);
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(p.Protocol, c.Want.Protocol);
        EXPECT_EQ(p.User, c.Want.User);
        EXPECT_EQ(p.Password, c.Want.Password);
        EXPECT_EQ(p.Host, c.Want.Host);
        EXPECT_EQ(p.Port, c.Want.Port);
        EXPECT_EQ(p.Path, c.Want.Path);
        EXPECT_EQ(p.Document, c.Want.Document);
        EXPECT_EQ(p.Params, c.Want.Params);
        EXPECT_EQ(p.Query, c.Want.Query);
        EXPECT_EQ(p.Fragment, c.Want.Fragment);
    }
}

TEST(HxHttpParser, ListHelpers) {
    struct TCase {
        const char *List, *Item, *NewItem, *Want;
    };
    const TCase cases[] = {
        {"", "close", "close", "close"},
        {"keep-alive", "keep-alive", "", ""},
        {"Upgrade, keep-alive", "keep-alive", "", "Upgrade"},
        {"keep-alive, Upgrade", "keep-alive", "", " Upgrade"},
        {"a, b, c", "b", "X", "a, X, c"},
        {"Upgrade, close", "close", "close", "Upgrade, close"},
        {"Upgrade", "close", "close", "Upgrade, close"},
        {"Upgrade", "close", "", "Upgrade"},
        {"KEEP-ALIVE,x", "keep-alive", "close", "close,x"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(THxHttpParser::SetListItem(c.List, c.Item, c.NewItem), c.Want) << c.List << " / " << c.Item;

    std::vector<std::string> items;
    THxHttpParser::SplitList(items, " a ; b;", ';');
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
    THxHttpParser::SplitList(items, ";a", ';');
    EXPECT_EQ(items, (std::vector<std::string>{"", "a"}));
    THxHttpParser::SplitList(items, "", ';');
    EXPECT_TRUE(items.empty());

    EXPECT_TRUE(THxHttpParser::ContainsItem("chunked", "gzip,  Chunked "));
    EXPECT_FALSE(THxHttpParser::ContainsItem("chunked", "gzip, chunkedx"));
    EXPECT_FALSE(THxHttpParser::ContainsItem("chunked", ""));

    EXPECT_EQ(THxHttpParser::GetToken("abc", ',', 2), "");
    EXPECT_EQ(THxHttpParser::GetToken("a,b,c", ',', 2), "b");
    EXPECT_EQ(THxHttpParser::GetToken("a,b,c", ',', 3), "c");
    EXPECT_EQ(THxHttpParser::GetTokenCount("", ','), 0);
    EXPECT_EQ(THxHttpParser::GetTokenCount("a,,", ','), 3);

    std::string name, value;
    THxHttpParser::SplitHeaderLine("Content-Type :  text/plain ", name, value);
    EXPECT_EQ(name, "Content-Type ");
    EXPECT_EQ(value, "text/plain");
    THxHttpParser::SplitHeaderLine("NoColon", name, value);
    EXPECT_EQ(name, "NoColon");
    EXPECT_EQ(value, "");
}

std::vector<std::pair<std::string, std::string>> Params(const std::string& s) {
    std::unique_ptr<TStrValueStringList> list(THxHttpParser::ParseParams(s));
    std::vector<std::pair<std::string, std::string>> out;
    for (int32_t i = 0; i < list->GetCount(); ++i)
        out.emplace_back(list->GetKey(i), list->GetValue(i));
    return out;
}

TEST(HxHttpParser, ParseParams) {
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Params(R"(realm="r@h", nonce="abc", qop="auth,auth-int", algorithm=MD5)"),
              (P{{"realm", "r@h"}, {"nonce", "abc"}, {"qop", "auth,auth-int"}, {"algorithm", "MD5"}}));
    EXPECT_EQ(Params(R"({ "a": "b", "c": 1 })"), (P{{"a", "b"}, {"c", "1"}}));
    EXPECT_EQ(Params(",,a=1"), (P{{"a", "1"}}));
    EXPECT_EQ(Params("a =1"), (P{{"a ", "1"}}));
    // An unclosed quote drops its item and every one after it.
    EXPECT_EQ(Params(R"(x=1, y="open, z=2)"), (P{{"x", "1"}}));
    EXPECT_EQ(Params("{a=1"), (P{{"{a", "1"}}));
    EXPECT_EQ(Params(" \t"), P{});
    EXPECT_EQ(Params("k"), (P{{"k", ""}}));
}

TEST(HxHttpParser, UrlEncode) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b", "a+b"},         {"x&y=z", "x%26y%3Dz"}, {"*-._", "*-._"}, {"~", "%7E"},
        {"\xC3\xA9", "%C3%A9"}, {"?", "%3F"},           {"", ""},         {"a/b\r\n", "a%2Fb%0D%0A"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(UrlEncode(in), want) << in;
}

TEST(HxHttpParser, CutBeforeAndHttpDates) {
    std::string t = "a::b::c";
    EXPECT_EQ(CutBefore(t, "::"), "a");
    EXPECT_EQ(t, "b::c");
    t = "abc";
    EXPECT_EQ(CutBefore(t, "::"), "abc");
    EXPECT_EQ(t, "");

    const TDateTime want = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", " 6 Nov 1994 8:49:37 AM", "Nov 6 1994 08.49.37"})
        EXPECT_DOUBLE_EQ(HttpDateToDateTime(text), want) << text;
    EXPECT_DOUBLE_EQ(HttpDateToDateTime("Sun, 06 Nov 2094 08:49:37 PM"),
                     EncodeDateTime(2094, 11, 6, 20, 49, 37, 0));
    for (const char* bad : {"", "yesterday", "32 Nov 1994 08:49:37", "06 Nov 1994 25:00:00", "06 Xyz 1994"})
        EXPECT_EQ(HttpDateToDateTime(bad), 0) << bad;
    EXPECT_DOUBLE_EQ(HttpDateToDateTime(DateTimeToHttpStr(want)), want);
}

// urllib.parse reads the same URLs into the same parts, and encodes forms alike,
// except where the table below says the two differ on purpose.
TEST(HxHttpParser, UrllibOracle) {
    const std::vector<std::string> urls = {
        "http://u:p@server:8080/dir/page.php;x=1?a=b#top",
        "https://example.org/",
        "http://h/a/b/c?q=1&r=2",
        "http://h:1/x#frag",
        "ws://user@h.example/chat",
        "http://h/a%20b/?x=%41",
        "http://[::1]:8080/p",
        "http://h/~user/",
        "a b&c=d",
        "\xC3\xA9t\xC3\xA9",
    };
    const auto dir = std::filesystem::temp_directory_path() / ("hxhttp_oracle_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "in.txt", std::ios::binary);
        for (const auto& u : urls)
            f << u << "\n";
    }
    const auto script = std::filesystem::path(__FILE__).parent_path() / "peers" / "url_oracle.py";
    const testutil::TPeerRun run =
        testutil::RunPeer({"/usr/bin/python3", script.string(), (dir / "in.txt").string()}, 120000, false);
    ASSERT_EQ(run.Status, 0) << run.Output;
    const std::string& out = run.Output;
    std::filesystem::remove_all(dir);

    std::vector<std::vector<std::string>> rows;
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t e = out.find('\n', pos);
        std::vector<std::string> row;
        std::string line = out.substr(pos, e - pos);
        size_t s = 0;
        for (;;) {
            const size_t t = line.find('\t', s);
            row.push_back(line.substr(s, t == std::string::npos ? std::string::npos : t - s));
            if (t == std::string::npos)
                break;
            s = t + 1;
        }
        rows.push_back(row);
        pos = e == std::string::npos ? out.size() : e + 1;
    }
    ASSERT_EQ(rows.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), 9u);
        const TUrlParts p = Parse(urls[i]);
        SCOPED_TRACE(urls[i]);
        // Known differences: urllib leaves "~" alone, we encode it; the path we
        // split into path and document; a form text is no URL for urlsplit.
        std::string plus = r[8];
        for (size_t k = 0; (k = plus.find('~', k)) != std::string::npos;)
            plus.replace(k, 1, "%7E");
        EXPECT_EQ(UrlEncode(urls[i]), plus);
        if (r[0].empty())
            continue;
        EXPECT_EQ(p.Protocol, r[0] + ":");
        EXPECT_EQ(p.User, r[1]);
        EXPECT_EQ(p.Password, r[2]);
        EXPECT_EQ(p.Host, r[3]);
        EXPECT_EQ(p.Port, r[4].empty() ? "" : ":" + r[4]);
        EXPECT_EQ(p.Path + p.Document + p.Params, r[5].empty() ? "/" : r[5]);
        EXPECT_EQ(p.Query, r[6].empty() ? "" : "?" + r[6]);
        EXPECT_EQ(p.Fragment, r[7].empty() ? "" : "#" + r[7]);
    }
}

TEST(HxVersion, ParseAndText) {
    struct TCase {
        const char* Text;
        int32_t Major, Minor, Build, Revision;
        const char* Back;
    };
    const TCase cases[] = {
        {"1.1", 1, 1, -1, -1, "1.1"},
        {"1.0.2", 1, 0, 2, -1, "1.0.2"},
        {"10.20.30.40", 10, 20, 30, 40, "10.20.30.40"},
        {"1.", 1, 0, -1, -1, "1.0"},
        {"..", 0, 0, 0, -1, "0.0.0"},
        {"007.1", 7, 1, -1, -1, "7.1"},
        {".5", 0, 5, -1, -1, "0.5"},
        {"134217727.0", 134217727, 0, -1, -1, "134217727.0"},
    };
    for (const TCase& c : cases) {
        THxVersion v;
        v.Parse(c.Text);
        EXPECT_EQ(v.Major(), c.Major) << c.Text;
        EXPECT_EQ(v.Minor(), c.Minor) << c.Text;
        EXPECT_EQ(v.Build(), c.Build) << c.Text;
        EXPECT_EQ(v.Revision(), c.Revision) << c.Text;
        EXPECT_EQ(v.ToText(), c.Back);
    }
    for (const char* bad : {"2", "", "1.1 ", "1.2.3.4.5", "134217728.0", "1.-1", "a.b"}) {
        THxVersion v;
        try {
            v.Parse(bad);
            ADD_FAILURE() << bad;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Invalid version format");
        }
    }
    // Parts stored before the failure keep their new values.
    THxVersion v(1, 1);
    EXPECT_THROW(v.Parse("3.x"), EConvertError);
    EXPECT_EQ(v.Major(), 3);
    EXPECT_EQ(v.Minor(), 1);
}

TEST(HxWebProxy, AssignCopiesIntoOwnCredentials) {
    THxWebProxy a, b;
    a.SetAddress("p");
    a.Credentials()->SetUserName("u");
    a.SetSystemProxyUsed(true);
    THxNetworkCredential* own = b.Credentials();
    b.Assign(&a);
    EXPECT_EQ(b.Credentials(), own);
    EXPECT_EQ(own->UserName(), "u");
    EXPECT_EQ(b.Address(), "p");
    EXPECT_FALSE(b.SystemProxyUsed());
    THxVersion v;
    EXPECT_THROW(b.Assign(&v), Exception);
}

TEST(HxSecureConnectionParameters, PoolKey) {
    using P = TQvSecureConnectionParameters;
    auto base = [](P& p) {
        p.Hostname = "Server";
        p.Port = 443;
        p.IsSecure = true;
        p.ProxyOptions()->SetHostname("proxy");
        p.ProxyOptions()->SetPassword("Secret");
    };
    struct TCase {
        const char* What;
        std::function<void(P&)> Change;
        bool Equal;
    };
    int handlerA = 0, handlerB = 0;
    const TCase cases[] = {
        {"time-out", [](P& p) { p.Timeout = 99; }, true},
        {"ResolveDNS", [](P& p) { p.ProxyOptions()->SetResolveDNS(false); }, true},
        {"host case", [](P& p) { p.Hostname = "SERVER"; }, true},
        {"cipher", [](P& p) { p.SSLOptions()->SetCipher("x"); }, true},
        {"group", [](P& p) { p.ConnectionGroupName = "g"; }, false},
        {"user agent", [](P& p) { p.UserAgent = "ua"; }, false},
        {"IsSecure", [](P& p) { p.IsSecure = false; }, false},
        {"WaitForTLSData", [](P& p) { p.WaitForTLSData = false; }, false},
        {"proxy password case", [](P& p) { p.ProxyOptions()->SetPassword("secret"); }, false},
        {"TrustServerCertificate", [](P& p) { p.SSLOptions()->SetTrustServerCertificate(true); }, false},
        {"ignore validity", [](P& p) { p.SSLOptions()->SetIgnoreServerCertificateValidity(true); }, false},
        {"CA", [](P& p) { p.SSLOptions()->SetCA("ca.pem"); }, false},
        {"client certificate", [](P& p) { p.SSLOptions()->SetCert("me.pem"); }, false},
        {"storage", [](P& p) { p.SSLOptions()->SetWalletPath("/w"); }, false},
        {"I/O handler", [&](P& p) { p.IOHandler = reinterpret_cast<TQvIOHandler*>(&handlerB); }, false},
    };
    for (const TCase& c : cases) {
        P a, b;
        base(a);
        base(b);
        a.IOHandler = b.IOHandler = reinterpret_cast<TQvIOHandler*>(&handlerA);
        c.Change(b);
        EXPECT_EQ(a.Equals(&b), c.Equal) << c.What;
        P copy;
        copy.Assign(&b);
        EXPECT_TRUE(copy.Equals(&b)) << c.What;
    }
    P a;
    EXPECT_FALSE(a.Equals(nullptr));
}

// A stand-in for the TLS library's client options.
class TTestTlsOptions : public IHxSSLClientOptions {
public:
    bool Trust = false;
    std::string Cipher;
    std::unique_ptr<IHxSSLClientOptions> Clone() const override {
        return std::make_unique<TTestTlsOptions>(*this);
    }
    void CopyFrom(const IHxSSLClientOptions& source) override {
        *this = static_cast<const TTestTlsOptions&>(source);
    }
    bool SameSecurity(const IHxSSLClientOptions& other) const override {
        return Trust == static_cast<const TTestTlsOptions&>(other).Trust;
    }
};

TEST(HxSecureConnectionParameters, TunnelKeyUsesRegisteredTlsOptions) {
    {
        THxSecureConnectionParameters a, b;
        EXPECT_EQ(a.SSLOptions(), nullptr);
        EXPECT_TRUE(a.Equals(&b));
    }
    RegisterHxSSLClientOptionsFactory([] { return std::make_unique<TTestTlsOptions>(); });
    THxSecureConnectionParameters a, b, c;
    RegisterHxSSLClientOptionsFactory(nullptr);
    static_cast<TTestTlsOptions*>(b.SSLOptions())->Cipher = "x";
    EXPECT_TRUE(a.Equals(&b));
    static_cast<TTestTlsOptions*>(b.SSLOptions())->Trust = true;
    EXPECT_FALSE(a.Equals(&b));
    c.Assign(&b);
    EXPECT_TRUE(c.Equals(&b));
    EXPECT_NE(c.SSLOptions(), b.SSLOptions());
}

} // namespace
} // namespace tessaly
