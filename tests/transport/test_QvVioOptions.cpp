#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "TestUtil.h"
#include "runtime/CLRClasses.h"
#include "runtime/RtlException.h"
#include "transport/QvVioOptions.h"

namespace tessaly {
namespace {

// Clears every proxy variable for the test and puts the process environment back.
class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* scheme : ProxyTypeNames) {
            std::string lower = std::string(scheme) + "_proxy";
            std::string upper = lower;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            Save(lower);
            Save(upper);
        }
        Save("REQUEST_METHOD");
    }
    void TearDown() override {
        for (const auto& [name, value] : FSaved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    static void Set(const std::map<std::string, std::string>& env) {
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    void Save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        FSaved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> FSaved;
};

struct TProxyLookup {
    bool Found;
    std::string Host;
    int32_t Port;
    bool SystemProxyFound;
};

TProxyLookup Lookup(std::optional<TQvProxyType> selected = std::nullopt) {
    TProxyOptions options;
    if (selected)
        options.SetOnSelectProxyType([t = *selected](TQvProxyType& type) { type = t; });
    TProxyLookup r{};
    r.Found = options.GetSystemProxy(r.Host, r.Port);
    r.SystemProxyFound = options.SystemProxyFound();
    return r;
}

TEST_F(ProxyEnvironment, NoVariableGivesNothing) {
    const TProxyLookup r = Lookup();
    EXPECT_FALSE(r.Found);
    EXPECT_EQ(r.Host, "");
    EXPECT_EQ(r.Port, 0);
    EXPECT_FALSE(r.SystemProxyFound);
}

TEST_F(ProxyEnvironment, AllProxyServesEveryType) {
    Set({{"ALL_PROXY", "allhost:1080"}});
    for (TQvProxyType t : {ptAll, ptHttp, ptHttps, ptFtp, ptSocks}) {
        const TProxyLookup r = Lookup(t);
        EXPECT_TRUE(r.Found) << ProxyTypeNames[t];
        EXPECT_EQ(r.Host, "allhost");
        EXPECT_EQ(r.Port, 1080);
    }
}

TEST_F(ProxyEnvironment, SocksWinsWithoutHandler) {
    Set({{"socks_proxy", "sockshost:1080"}, {"https_proxy", "httpshost:3128"}});
    EXPECT_EQ(Lookup().Host, "sockshost");
    EXPECT_EQ(Lookup(ptHttps).Host, "httpshost");
}

TEST_F(ProxyEnvironment, HandlerTypeFallsBackToAll) {
    Set({{"http_proxy", "h:1"}, {"all_proxy", "a:2"}});
    const TProxyLookup r = Lookup(ptHttps);
    EXPECT_EQ(r.Host, "a");
    EXPECT_EQ(r.Port, 2);
}

TEST_F(ProxyEnvironment, LowerCaseMasksUpperCaseUnlessEmpty) {
    Set({{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}});
    EXPECT_EQ(Lookup(ptHttps).Host, "lower");
    Set({{"https_proxy", ""}});
    EXPECT_EQ(Lookup(ptHttps).Host, "upper");
}

TEST_F(ProxyEnvironment, EnvironmentListIsInTypeOrder) {
    Set({{"SOCKS_PROXY", "s"}, {"http_proxy", "h"}, {"ALL_PROXY", "a"}});
    TStringList list;
    list.Add("stale");
    GetProxyEnvironmentValue(list);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0], "all=a");
    EXPECT_EQ(list[1], "http=h");
    EXPECT_EQ(list[2], "socks=s");
}

TEST(ProxyValue, HostAndPort) {
    struct {
        const char* Value;
        const char* Host;
        int32_t Port;
    } const cases[] = {
        {"host:3128", "host", 3128},
        {"host", "host", 0},
        {"host:abc", "host", 0},
        {"host:", "host", 0},
        {"http://h:3128", "h", 3128},
        {"http://h:3128/", "h", 3128},
        {"socks5://user:pass@h:1080", "h", 1080},
        {"user:pa:ss@h", "h", 0},
        {"[::1]:1080", "::1", 1080},
        {"http://[fe80::1]", "fe80::1", 0},
        {"[::1", "[::1", 0},
        {":8080", "", 8080},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        std::string host = "x";
        int32_t port = -7;
        ParseProxyValue(c.Value, host, port);
        EXPECT_EQ(host, c.Host) << c.Value;
        EXPECT_EQ(port, c.Port) << c.Value;
    }
}

// The same variables read by Python's urllib (make_proxy_vectors.py).
TEST_F(ProxyEnvironment, MatchesPythonProxyReading) {
    const auto blocks = testutil::ReadVectorFile(testutil::VectorFile("transport", "system_proxy.vec"));
    ASSERT_GE(blocks.size(), 70u);
    for (const auto& b : blocks) {
        TearDown();
        SetUp();
        const std::string& env = b.at("Env");
        size_t pos = 0;
        while (pos < env.size()) {
            size_t end = env.find(" ; ", pos);
            if (end == std::string::npos)
                end = env.size();
            const std::string pair = env.substr(pos, end - pos);
            const size_t eq = pair.find('=');
            setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1);
            pos = end + 3;
        }
        TQvProxyType type = ptAll;
        for (size_t i = 0; i < ProxyTypeNames.size(); ++i)
            if (b.at("Type") == ProxyTypeNames[i])
                type = static_cast<TQvProxyType>(i);
        const TProxyLookup r = Lookup(type);
        EXPECT_EQ(r.Host, b.at("Host")) << env << " / " << b.at("Type");
        EXPECT_EQ(r.Port, std::stoi(b.at("Port"))) << env << " / " << b.at("Type");
        EXPECT_EQ(r.Found, !b.at("Host").empty());
    }
}

// ---- copying and comparing

TProxyOptions SampleProxy() {
    TProxyOptions p;
    p.SetHostname("proxy");
    p.SetPort(3128);
    p.SetUsername("u");
    p.SetPassword("p");
    p.SetSocksVersion(svSocks5);
    p.SetResolveDNS(false);
    p.SetIgnoreHttpProxy(true);
    p.SetUseSystemSettings(true);
    p.SetOnSelectProxyType([](TQvProxyType& t) { t = ptFtp; });
    return p;
}

class TProxyOptionsSubclass : public TProxyOptions {
    TESSALY_CLASS(TProxyOptionsSubclass, TProxyOptions)
};
class THttpOptionsSubclass : public THttpOptions {
    TESSALY_CLASS(THttpOptionsSubclass, THttpOptions)
};

TEST(ProxyOptions, DefaultsAndAssign) {
    TProxyOptions fresh;
    EXPECT_TRUE(fresh.ResolveDNS());
    EXPECT_EQ(fresh.SocksVersion(), svNoSocks);
    EXPECT_EQ(fresh.Port(), 0);

    const TProxyOptions source = SampleProxy();
    TProxyOptions dest;
    dest.SetSystemProxyFound(true);
    dest.Assign(&source);
    EXPECT_TRUE(dest.Equals(&source));
    EXPECT_FALSE(dest.ResolveDNS());
    EXPECT_TRUE(dest.IgnoreHttpProxy());
    EXPECT_TRUE(dest.SystemProxyFound()); // never copied
    ASSERT_TRUE(dest.OnSelectProxyType());
    TQvProxyType t = ptAll;
    dest.OnSelectProxyType()(t);
    EXPECT_EQ(t, ptFtp);
}

TEST(ProxyOptions, CopiesOnlyToItsExactClassName) {
    const TProxyOptions source = SampleProxy();
    TProxyOptionsSubclass sub;
    EXPECT_THROW(sub.Assign(&source), EConvertError);
    EXPECT_EQ(sub.Hostname(), "");
}

TEST(ProxyOptions, EqualsIgnoresResolveDNSAndFound) {
    TProxyOptions a = SampleProxy();
    TProxyOptions b = SampleProxy();
    b.SetResolveDNS(!a.ResolveDNS());
    b.SetSystemProxyFound(true);
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(nullptr));
    b.SetPassword("other");
    EXPECT_FALSE(a.Equals(&b));
}

TEST(HttpOptions, ProxyOptionsMustBeAttached) {
    THttpOptions h;
    try {
        h.GetProxyOptions();
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_EQ(e.Message(), "ProxyOptions");
    }
    TProxyOptions p;
    h.SetProxyOptions(&p);
    EXPECT_EQ(h.GetProxyOptions(), &p);
}

TEST(HttpOptions, AssignToSubclassAndAttachedProxies) {
    TProxyOptions sourceProxy = SampleProxy();
    THttpOptions source;
    source.SetEnabled(true);
    source.SetUrl("https://tunnel/x.php");
    source.SetPassword("pw");
    source.SetToken("tok");
    source.SetAuthenticationType(atBearerToken);
    source.SetProxyOptions(&sourceProxy);

    THttpOptionsSubclass unattached;
    unattached.Assign(&source);
    EXPECT_TRUE(unattached.Equals(&source));
    EXPECT_TRUE(unattached.Enabled());
    EXPECT_FALSE(unattached.HasProxyOptions()); // the reference itself is never copied

    TProxyOptions destProxy;
    THttpOptions attached;
    attached.SetProxyOptions(&destProxy);
    attached.Assign(&source);
    EXPECT_EQ(attached.GetProxyOptions(), &destProxy);
    EXPECT_TRUE(destProxy.Equals(&sourceProxy));

    attached.SetEnabled(false);
    EXPECT_TRUE(attached.Equals(&source)); // Enabled is not compared
}

TEST(SSLOptions, AssignAndEqualsCoverEveryField) {
    TSSLOptions a;
    a.SetEnabled(true);
    a.SetCA("ca.pem");
    a.SetCert("c.pem");
    a.SetKey("k.pem");
    a.SetKeyPassword("kp");
    a.SetCipher("x");
    a.SetIgnoreServerCertificateValidity(true);
    a.SetIgnoreServerCertificateConstraints(true);
    a.SetIgnoreServerCertificateInsecurity(true);
    a.SetTrustServerCertificate(true);
    a.SetTrustSelfSignedCertificate(true);
    a.SetWalletPath("w");
    a.SetServerCertDN("CN=x");
    a.SetServerName("srv");
    TSSLOptions b;
    EXPECT_FALSE(b.Equals(&a));
    b.Assign(&a);
    EXPECT_TRUE(b.Equals(&a));
    b.SetServerName("other");
    EXPECT_FALSE(b.Equals(&a));
}

TEST(SSHOptions, AssignCopiesEveryField) {
    TSSHOptions a;
    a.SetEnabled(true);
    a.SetHostname("ssh");
    a.SetPort(22);
    a.SetUsername("u");
    a.SetPassword("p");
    a.SetClientKey("ck");
    a.SetClientKeyPassword("ckp");
    a.SetServerKey("sk");
    a.SetPath("/keys");
    TSSHOptions b;
    b.Assign(&a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.Port(), 22);
    EXPECT_EQ(b.ClientKeyPassword(), "ckp");
    EXPECT_EQ(b.Path(), "/keys");
    TProxyOptions wrong;
    EXPECT_THROW(wrong.Assign(&a), EConvertError);
}

} // namespace
} // namespace tessaly
