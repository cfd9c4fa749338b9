// The HTTP client's Digest answers with the hashes and random sources the
// certificate library registers: the RFC 7616 examples, the challenge rules, and a
// scripted Python server that checks each answer with hashlib
// (tests/transport/peers/http_send_server.py).

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "crypto/QvHash.h"
#include "transport/HxHttpAuth.h"
#include "transport/HxHttpParser.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// The nonce and the cnonce are hashed into the response, so changing one character of either
// changes both expected values in PublishedExamples. The opaque value is only echoed.
const char* const Nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char* const Opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
const char* const Cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// The fixed Cnonce makes the answer reproducible, since no random bytes are needed. The algorithm
// name goes into the challenge unquoted, so a caller can pass any spelling it wants to test.
THxDigestInput Rfc7616(const std::string& algorithm) {
    THxDigestInput in;
    in.Challenge = "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm +
                   ", nonce=\"" + Nonce + "\", opaque=\"" + Opaque + "\"";
    in.UserName = "Mufasa";
    in.Password = "Circle of Life";
    in.Method = "GET";
    in.Uri = "/dir/index.html";
    in.Cnonce = Cnonce;
    return in;
}

// The first seven characters, "Digest " with its space, are cut off before parsing. An answer
// shorter than that, such as the empty one for a refused challenge, would make substr throw, so
// callers must replace it first. An absent parameter gives an empty string.
std::string Field(const std::string& answer, const char* name) {
    const std::unique_ptr<TStrValueStringList> p(THxHttpParser::ParseParams(answer.substr(7)));
    std::string v;
    p->TryGetValue(name, v);
    return v;
}

TEST(HxHttpDigest, PublishedExamples) {
    // Without the registered hashes there is nothing to compute with, so the test stops here
    // instead of reporting a wrong response.
    ASSERT_TRUE(HxDigestServicesRegistered());
    // The header is compared as one text, which fixes the order of the parameters and their
    // quoting: algorithm, qop and nc stand bare, the others in quotes. The count nc is 00000001
    // because the nonce is used for the first time.
    EXPECT_EQ(
        ComputeDigestAuthorization(Rfc7616("MD5")),
        std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
                    "nonce=\"") +
            Nonce + "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"" + Cnonce +
            "\", response=\"8ca523f5e9506fed4657c9700eebdbec\", opaque=\"" + Opaque + "\"");
    EXPECT_EQ(Field(ComputeDigestAuthorization(Rfc7616("SHA-256")), "response"),
              "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

// The cnonce comes from the instance's random source, fresh for every answer, or
// from the request's own source when it has one.
TEST(HxHttpDigest, TheCnonceIsDrawnForEveryAnswer) {
    THxDigestInput in = Rfc7616("SHA-256");
    // An empty Cnonce is what makes the function draw one; the value set by Rfc7616 would be used
    // as it is.
    in.Cnonce.clear();
    for (const bool tunnels : {false, true}) {
        in.Tunnels = tunnels;
        const std::string a = Field(ComputeDigestAuthorization(in), "cnonce");
        const std::string b = Field(ComputeDigestAuthorization(in), "cnonce");
        // The drawn bytes are not sent themselves: their SHA-256 is, which gives 32 bytes or 64
        // hexadecimal digits.
        EXPECT_EQ(a.size(), 64u);
        EXPECT_NE(a, b);
    }
    // A source that fills the buffer with one constant turns the cnonce into a known value. It
    // takes the place of the instance's source, although Tunnels is still true from the last pass
    // of the loop.
    in.Random = [](uint8_t* buffer, int32_t count) {
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = 0xab;
    };
    // sha256 of "abab...ab" (16 bytes as 32 hexadecimal digits)
    EXPECT_EQ(Field(ComputeDigestAuthorization(in), "cnonce"),
              Field(ComputeDigestAuthorization(in), "cnonce"));
    // The known value also fixes the steps in between: 16 bytes are drawn, written as lower-case
    // hexadecimal text, and that text is hashed, not the raw bytes.
    EXPECT_EQ(Field(ComputeDigestAuthorization(in), "cnonce"),
              "d2f9fa9d99bb30b2b67fc6b0ea2694f345c0961596e0fd82561010b4f7570c2d");
}

TEST(HxHttpDigest, WhichChallengesAreAnswered) {
    struct TCase {
        const char* Challenge;
        // Counted in hexadecimal digits: 32 for the 128 bits of MD5, 64 for the 256 bits of
        // SHA-256 and SHA-512-256.
        size_t Length; // of the response; 0: not answered
    };
    // The first row shows that the scheme name may have any case and that a missing algorithm
    // means MD5. The order inside qop matters: "auth,auth-int" is answered, "auth-int, auth" is
    // not, and neither is a challenge without qop.
    const TCase cases[] = {
        {"DIGEST realm=\"r\", qop=auth, nonce=\"n\"", 32},
        {"Digest realm=\"r\", qop=\"auth,auth-int\", algorithm=sha-256, nonce=\"n\"", 64},
        {"Digest realm=\"r\", qop=auth, algorithm=SHA-512-256, nonce=\"n\"", 64},
        {"Basic realm=\"r\"", 0},
        {"Digest", 0},
        {"Digest realm=\"r\", nonce=\"n\"", 0},
        {"Digest realm=\"r\", qop=\"auth-int, auth\", nonce=\"n\"", 0},
        {"Digest realm=\"r\", qop=auth, algorithm=MD5-sess, nonce=\"n\"", 0},
        {"Digest realm=\"r\", qop=auth, algorithm=SHA-512-256-sess, nonce=\"n\"", 0},
        // A line break in a value from the server is refused.
        {"Digest realm=\"a\r\nX-Injected: 1\", qop=auth, nonce=\"n\"", 0},
        {"Digest realm=\"r\", qop=auth, nonce=\"n\nx\"", 0},
    };
    for (const TCase& c : cases) {
        // Cnonce stays empty here, so each answer differs from run to run; that is why only the
        // length of the response is compared.
        THxDigestInput in;
        in.Challenge = c.Challenge;
        in.UserName = "u";
        in.Password = "p";
        in.Method = "GET";
        in.Uri = "/";
        const std::string answer = ComputeDigestAuthorization(in);
        // A refused challenge gives an empty answer, on which Field would throw. The bare "Digest
        // " put in its place has no parameters, so the length comes out as 0.
        EXPECT_EQ(Field(answer.empty() ? "Digest " : answer, "response").size(), c.Length) << c.Challenge;
        if (!answer.empty()) {
            // No opaque in the challenge: an empty one closes the answer.
            EXPECT_EQ(answer.substr(answer.size() - 11), ", opaque=\"\"") << answer;
        }
    }
    // Nor from the user.
    THxDigestInput in = Rfc7616("MD5");
    // Copied into the header, the line break would end it and "X: 1" would become a header of its
    // own. The whole answer is withheld; the name is not trimmed or escaped.
    in.UserName = "Mufasa\r\nX: 1";
    EXPECT_EQ(ComputeDigestAuthorization(in), "");
}

TEST(HxHttpDigest, QuotedValuesAreEscapedAndTheUserCanBeHashed) {
    THxDigestInput in = Rfc7616("MD5");
    // Without the C++ escapes the realm's value is a"b\c and the opaque value is x", y="z. A
    // parser that stopped at the first quote would cut the opaque value short and find a parameter
    // y.
    in.Challenge = "Digest realm=\"a\\\"b\\\\c\", qop=auth, nonce=\"n\\\"\", opaque=\"x\\\", y=\\\"z\"";
    in.UserName = "us\"er";
    const std::string answer = ComputeDigestAuthorization(in);
    // The realm is unescaped when the challenge is read and escaped again when the answer is
    // written; the user name goes through the same escaping.
    EXPECT_NE(answer.find("username=\"us\\\"er\", realm=\"a\\\"b\\\\c\""), std::string::npos) << answer;
    EXPECT_EQ(Field(answer, "realm"), "a\"b\\c");
    EXPECT_EQ(Field(answer, "nonce"), "n\"");
    EXPECT_EQ(Field(answer, "opaque"), "x\", y=\"z");
    // No y may turn up, which shows that the escaped quotes did not end the opaque value.
    EXPECT_EQ(Field(answer, "y"), "");

    in = Rfc7616("SHA-256");
    // The upper-case TRUE is deliberate: the flag is recognised in any case, while the answer
    // writes it in lower case.
    in.Challenge += ", userhash=TRUE";
    const std::string hashed = ComputeDigestAuthorization(in);
    // sha256("Mufasa:http-auth@example.org")
    EXPECT_EQ(Field(hashed, "username"), "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6");
    EXPECT_EQ(hashed.substr(hashed.size() - 15), ", userhash=true");
}

// Runs the Python server for as long as the object lives and takes the port number from the first
// line the script prints.
class TSendServer {
public:
    TSendServer() {
        const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "transport" /
                            "peers" / "http_send_server.py";
        FProcess =
            std::make_unique<TPeerProcess>(std::vector<std::string>{"/usr/bin/python3", script.string()});
        // Text that is not a number gives 0, which the test catches with its check that Port is
        // above 0.
        Port = std::atoi(FProcess->ReadLine().c_str());
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    int Port = 0;

private:
    std::unique_ptr<TPeerProcess> FProcess;
};

TEST(HxHttpDigest, AScriptedServerAcceptsTheAnswers) {
    TSendServer server;
    ASSERT_GT(server.Port, 0);
    // The query tells the server which challenge to send. Five queries with two request classes
    // make ten exchanges.
    for (const char* query : {"alg=MD5", "alg=SHA-256", "alg=SHA-512-256", "alg=SHA-256&userhash=1",
                              "alg=SHA-512-256&userhash=1"}) {
        for (const bool tunnels : {false, true}) {
            SCOPED_TRACE(std::string(query) + (tunnels ? " tunnels" : " road"));
            // Both request classes are used through their common base, so the same steps and
            // expectations apply to either.
            std::unique_ptr<THxHttpWebRequestBase> r;
            if (tunnels)
                r = std::make_unique<THxHttpWebRequest>(server.Url(std::string("/digest?") + query));
            else
                r = std::make_unique<TQvHttpWebRequest>(server.Url(std::string("/digest?") + query));
            THxNetworkCredential c;
            c.SetUserName("Mufasa");
            c.SetPassword("Circle of Life");
            r->SetCredentials(&c);
            auto response = r->GetResponse();
            EXPECT_EQ(response->NumericStatusCode(), 200);
            EXPECT_EQ(response->ReadAsString(), "welcome");
            // The test sets only a name and a password, so the type found here was filled in
            // during the exchange.
            EXPECT_EQ(r->Credentials()->AuthenticationType(), watDigest);
        }
    }

    // One Digest answer per send: a wrong password ends in 401, or in the event.
    TQvHttpWebRequest wrong(server.Url("/digest?alg=SHA-256"));
    THxNetworkCredential c;
    c.SetUserName("Mufasa");
    c.SetPassword("wrong");
    wrong.SetCredentials(&c);
    try {
        wrong.GetResponse();
        // Reached only if GetResponse returns, which would mean that the wrong password was
        // accepted.
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(e.NumericStatusCode(), 401);
        EXPECT_EQ(e.ServerMessage(), "who are you");
        // The URL in the message has lost its query, and the user is named but the password is
        // not.
        EXPECT_EQ(e.Message(),
                  "Authentication failed: " + server.Url("/digest") +
                      " answered 401 Unauthorized to a Digest answer for user \"Mufasa\"; it asks "
                      "for Digest");
    }
    // A second 401 goes to the event, which may end the exchange.
    TQvHttpWebRequest rescued(server.Url("/digest?alg=MD5"));
    rescued.SetCredentials(&c);
    int calls = 0;
    // The first call returns without changing the credentials and the exchange goes on; the second
    // throws to end it. The caller then sees an HttpException, not the plain Exception thrown in
    // the handler.
    rescued.OnAuthenticationNeeded = [&](TObject*) {
        if (++calls == 2)
            throw Exception("give up");
    };
    EXPECT_THROW(rescued.GetResponse(), HttpException);
    EXPECT_EQ(calls, 2);
    // Empties the shared pool, so that no connection to this server is left for a later test.
    THxConnectionPoolManager::Clear();
}

// Writes the high half of each byte first, in lower case: 0x5c becomes "5c". The result has 32 or
// 64 digits.
std::string Md5OrSha256Hex(bool sha256, const std::string& text) {
    const TBytes in(text.begin(), text.end());
    const TBytes d =
        sha256 ? THash_SHA2_256::Create()->ComputeHash(in) : THash_MD5::Create()->ComputeHash(in);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : d) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// lighttpd's mod_auth with an htdigest file, one folder per algorithm; curl --digest
// against the same server shows the set-up is sound.
TEST(HxHttpDigest, LighttpdAcceptsTheAnswers) {
    const std::string binary = FindProgram("lighttpd");
    if (binary.empty())
        GTEST_SKIP() << "lighttpd is not installed (scripts/deps.sh installs it)";
    TTempDir dir;
    const std::string d = dir.Path();
    for (const char* folder : {"md5", "sha256"}) {
        std::filesystem::create_directories(d + "/www/" + folder);
        std::ofstream(d + "/www/" + folder + "/a.txt") << folder << " ok";
    }
    const std::string who = "Mufasa:tessaly:";
    // An htdigest line is user, realm and the hash of "user:realm:password". The same user and
    // realm appear twice, once for each algorithm.
    dir.Write("digest.users", who + Md5OrSha256Hex(false, "Mufasa:tessaly:Circle of Life") + "\n" + who +
                                  Md5OrSha256Hex(true, "Mufasa:tessaly:Circle of Life") + "\n");
    const int port = FreePort();
    std::string conf = "server.port = " + std::to_string(port) + "\nserver.bind = \"127.0.0.1\"\n" +
                       "server.document-root = \"" + d + "/www\"\nserver.errorlog = \"" + d +
                       "/error.log\"\n" +
                       "server.modules = (\"mod_auth\", \"mod_authn_file\")\nauth.backend = \"htdigest\"\n" +
                       "auth.backend.htdigest.userfile = \"" + d + "/digest.users\"\n";
    // The realm must be the one hashed into the user file, or no password would match.
    for (const auto& [folder, algorithm] : {std::pair{"md5", "MD5"}, std::pair{"sha256", "SHA-256"}})
        conf += std::string("$HTTP[\"url\"] =~ \"^/") + folder +
                "/\" { auth.require = ( \"\" => ( \"method\" => \"digest\", \"realm\" => \"tessaly\", " +
                "\"require\" => \"valid-user\", \"algorithm\" => \"" + algorithm + "\" ) ) }\n";
    const std::string path = dir.Write("lighttpd.conf", conf);
    // The option -D keeps lighttpd in the foreground, so the process held here is the server
    // itself.
    TPeerProcess server({binary, "-D", "-f", path});
    ASSERT_TRUE(WaitForPort(port, 20000));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string curl = FindProgram("curl");
    for (const char* folder : {"md5", "sha256"}) {
        SCOPED_TRACE(folder);
        const std::string url = base + "/" + folder + "/a.txt";
        // curl is optional: without it only this cross-check is dropped.
        if (!curl.empty()) {
            TPeerProcess check({curl, "-s", "--digest", "-u", "Mufasa:Circle of Life", url});
            EXPECT_EQ(check.ReadAll(), std::string(folder) + " ok");
        }
        TQvHttpWebRequest r(url);
        THxNetworkCredential c;
        c.SetUserName("Mufasa");
        c.SetPassword("Circle of Life");
        r.SetCredentials(&c);
        auto response = r.GetResponse();
        EXPECT_EQ(response->NumericStatusCode(), 200);
        EXPECT_EQ(response->ReadAsString(), std::string(folder) + " ok");

        TQvHttpWebRequest wrong(url);
        // The credential object is reused, which is fine here because the first request already
        // has its response.
        c.SetPassword("Circle of Death");
        wrong.SetCredentials(&c);
        try {
            wrong.GetResponse();
            ADD_FAILURE();
        } catch (const HttpException& e) {
            EXPECT_EQ(e.NumericStatusCode(), 401);
        }
    }
}

} // namespace
} // namespace tessaly
