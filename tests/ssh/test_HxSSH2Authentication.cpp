// The authentication dialogue against scripted server replies: the connection's reads
// come from a queue, its sends are recorded. Each case checks the requests the client
// makes (method, algorithm name, signature) and the outcome.

#include <gtest/gtest.h>

#include <deque>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxECCryptography.h"
#include "pki/HxInstance.h"
#include "pki/HxKeyUtils.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/SshTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::string Text(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

class TScriptedAuth : public TSsh2Connection {
public:
    explicit TScriptedAuth(const TSshConnectionParameters& p) : TSsh2Connection(p) {
        FSessionId = TBytes{1, 2, 3, 4, 5, 6, 7, 8};
    }
    ~TScriptedAuth() override { Cleanup(); }
    TBytes ReceivePayload() override {
        if (Replies.empty())
            throw EHxError(seSocketClosed);
        TBytes next = Replies.front();
        Replies.pop_front();
        return next;
    }
    void SendPayload(const TBytes& data, int32_t offset, int32_t count) override {
        Sent.emplace_back(data.begin() + offset, data.begin() + offset + count);
    }
    std::deque<TBytes> Replies;
    std::vector<TBytes> Sent;
};

TBytes Failure(const std::string& methods) {
    TSSHDataStream s;
    s.WriteByte(51);
    s.WriteString(methods);
    s.WriteBool(false);
    return s.ToBytes();
}

const TBytes Success{52};

TBytes Banner(const std::string& text) {
    TSSHDataStream s;
    s.WriteByte(53);
    s.WriteString(text);
    s.WriteString("");
    return s.ToBytes();
}

TBytes PkOk() {
    TSSHDataStream s;
    s.WriteByte(60);
    s.WriteString("x");
    s.WriteString("y");
    return s.ToBytes();
}

struct TPrompt {
    std::string Text;
    bool Echo;
};

TBytes InfoRequest(const std::vector<TPrompt>& prompts) {
    TSSHDataStream s;
    s.WriteByte(60);
    s.WriteString("name");
    s.WriteString("instruction");
    s.WriteString("");
    s.WriteInt32(static_cast<int64_t>(prompts.size()));
    for (const TPrompt& p : prompts) {
        s.WriteString(p.Text);
        s.WriteBool(p.Echo);
    }
    return s.ToBytes();
}

// A sent USERAUTH_REQUEST read back.
struct TRequest {
    std::string Method;
    bool Signed = false;
    std::string Algorithm;
    TBytes Blob;
    TBytes Signature;
    std::string Password;
};

TRequest ParseRequest(const TBytes& payload) {
    TSSH2DataReader r(payload);
    TRequest q;
    EXPECT_EQ(r.ReadByte(), 50);
    EXPECT_EQ(Text(r.ReadString()), "user");
    EXPECT_EQ(Text(r.ReadString()), "ssh-connection");
    q.Method = Text(r.ReadString());
    if (q.Method == "publickey") {
        q.Signed = r.ReadBool();
        q.Algorithm = Text(r.ReadString());
        q.Blob = r.ReadString();
        if (q.Signed)
            q.Signature = r.ReadString();
    } else if (q.Method == "password") {
        r.ReadBool();
        q.Password = Text(r.ReadString());
    }
    return q;
}

std::vector<std::string> InfoResponses(const TBytes& payload) {
    TSSH2DataReader r(payload);
    EXPECT_EQ(r.ReadByte(), 61);
    std::vector<std::string> out(r.ReadUInt32());
    for (std::string& s : out)
        s = Text(r.ReadString());
    return out;
}

TSshConnectionParameters Params(THxSSHAuthentication method, THxKey* key = nullptr) {
    TSshConnectionParameters p;
    p.User = "user";
    p.SetPassword("secret");
    p.Authentication = method;
    p.ClientKey = key;
    return p;
}

std::shared_ptr<THxKey> RsaKey() {
    static std::shared_ptr<THxKey> key = [] {
        auto k = THxKey::Create(TunnelInstance());
        k->Generate(aaRSA, 1024);
        return k;
    }();
    return key;
}

} // namespace

TEST(HxSSH2Authentication, NoneAcceptedEndsAtOnce) {
    TScriptedAuth c(Params(atPassword));
    c.Replies = {Success};
    c.DoAuthentication();
    ASSERT_EQ(c.Sent.size(), 1u);
    EXPECT_EQ(ParseRequest(c.Sent[0]).Method, "none");
}

TEST(HxSSH2Authentication, PasswordTwoRequestsAndFailureText) {
    TScriptedAuth ok(Params(atPassword));
    ok.Replies = {Failure("password"), Success};
    ok.DoAuthentication();
    ASSERT_EQ(ok.Sent.size(), 2u);
    EXPECT_EQ(ParseRequest(ok.Sent[1]).Password, "secret");

    TScriptedAuth bad(Params(atPassword));
    bad.Replies = {Failure("publickey,password"), Failure("publickey,%s%d")};
    ExpectHxError([&] { bad.DoAuthentication(); }, seAuthenticationFailed,
                  "Authentication failed; the server accepts: publickey,%s%d");
    EXPECT_EQ(bad.Sent.size(), 2u);
}

// The server names no signature algorithms and takes the key only as rsa-sha2-512.
TEST(HxSSH2Authentication, RsaRotationWithoutServerSigAlgs) {
    auto key = RsaKey();
    TScriptedAuth c(Params(atPublicKey, key.get()));
    c.Replies = {Failure("publickey"), Failure("publickey"), Failure("publickey"), PkOk(), Success};
    c.DoAuthentication();
    ASSERT_EQ(c.Sent.size(), 5u);
    const char* names[] = {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"};
    for (int i = 0; i < 3; ++i) {
        const TRequest q = ParseRequest(c.Sent[static_cast<size_t>(i) + 1]);
        EXPECT_FALSE(q.Signed);
        EXPECT_EQ(q.Algorithm, names[i]);
        EXPECT_EQ(q.Blob, THxKeyUtils::GetSSHBlob(*key));
    }
    const TRequest q = ParseRequest(c.Sent[4]);
    EXPECT_TRUE(q.Signed);
    EXPECT_EQ(q.Algorithm, "rsa-sha2-512");
    // The signature verifies over the session id and the request, under SHA-512.
    TSSH2DataReader sig(q.Signature);
    EXPECT_EQ(Text(sig.ReadString()), "rsa-sha2-512");
    const TBytes bytes = sig.ReadString();
    TSSHDataStream data;
    data.WriteAsString(c.SessionId());
    data.WriteByte(50);
    data.WriteString("user");
    data.WriteString("ssh-connection");
    data.WriteString("publickey");
    data.WriteBool(true);
    data.WriteString("rsa-sha2-512");
    data.WriteAsString(q.Blob);
    EXPECT_TRUE(key->VerifyData(data.ToBytes(), bytes, haSHA2_512, THxPaddingMode::pmPKCS1));
    EXPECT_FALSE(key->VerifyData(data.ToBytes(), bytes, haSHA2_256, THxPaddingMode::pmPKCS1));
}

TEST(HxSSH2Authentication, ServerSigAlgsPicksSha256First) {
    auto key = RsaKey();
    TScriptedAuth c(Params(atPublicKey, key.get()));
    TSSHDataStream ext;
    ext.WriteByte(7);
    ext.WriteInt32(2);
    ext.WriteString("server-sig-algs");
    ext.WriteString("rsa-sha2-512,rsa-sha2-256");
    ext.WriteString("other");
    ext.WriteString("x");
    TSSHDataStream accept;
    accept.WriteByte(6);
    accept.WriteString("ssh-userauth");
    c.Replies = {ext.ToBytes(), accept.ToBytes(), Failure("publickey"), Failure("publickey"),
                 Failure("publickey")};
    c.RequestUserAuthService();
    EXPECT_EQ(c.ServerSigAlgs, "rsa-sha2-512,rsa-sha2-256");
    ExpectHxError([&] { c.DoAuthentication(); }, seAuthenticationFailed);
    ASSERT_EQ(c.Sent.size(), 4u);
    EXPECT_EQ(ParseRequest(c.Sent[2]).Algorithm, "rsa-sha2-256");
    EXPECT_EQ(ParseRequest(c.Sent[3]).Algorithm, "rsa-sha2-512");
}

TEST(HxSSH2Authentication, ServiceAcceptChecks) {
    TSSHDataStream other;
    other.WriteByte(6);
    other.WriteString("ssh-connection");
    TScriptedAuth c(Params(atPassword));
    c.Replies = {other.ToBytes()};
    ExpectHxError([&] { c.RequestUserAuthService(); }, seInvalidMessage);
    TScriptedAuth d(Params(atPassword));
    d.Replies = {Success};
    ExpectHxError([&] { d.RequestUserAuthService(); }, seUnexpectedPacketType);
}

TEST(HxSSH2Authentication, EcdsaRefusedQueryEndsAfterOne) {
    auto key = THxKey::Create(TunnelInstance());
    key->GenerateEC(secp256r1);
    TScriptedAuth c(Params(atPublicKey, key.get()));
    c.Replies = {Failure("publickey"), Failure("publickey,password")};
    ExpectHxError([&] { c.DoAuthentication(); }, seAuthenticationFailed,
                  "Authentication failed; the server accepts: publickey,password");
    ASSERT_EQ(c.Sent.size(), 2u);
    EXPECT_EQ(ParseRequest(c.Sent[1]).Algorithm, "ecdsa-sha2-nistp256");
}

TEST(HxSSH2Authentication, EcdsaSignedRequestVerifies) {
    auto key = THxKey::Create(TunnelInstance());
    key->GenerateEC(secp384r1);
    TScriptedAuth c(Params(atPublicKey, key.get()));
    c.Replies = {Failure("publickey"), PkOk(), Success};
    c.DoAuthentication();
    ASSERT_EQ(c.Sent.size(), 3u);
    const TRequest q = ParseRequest(c.Sent[2]);
    EXPECT_EQ(q.Algorithm, "ecdsa-sha2-nistp384");
    TSSH2DataReader sig(q.Signature);
    EXPECT_EQ(Text(sig.ReadString()), "ecdsa-sha2-nistp384");
    const TBytes bytes = sig.ReadString();
    TSSHDataStream data;
    data.WriteAsString(c.SessionId());
    data.WriteByte(50);
    data.WriteString("user");
    data.WriteString("ssh-connection");
    data.WriteString("publickey");
    data.WriteBool(true);
    data.WriteString("ecdsa-sha2-nistp384");
    data.WriteAsString(q.Blob);
    auto verifier = THxKey::Create(TunnelInstance());
    verifier->ImportSSHPublicKeyBlob(q.Blob);
    verifier->ECData().Cryptography->UseSSHSignatureFormat = true;
    EXPECT_TRUE(verifier->VerifyData(data.ToBytes(), bytes, haSHA2_384, THxPaddingMode::pmPKCS1));
}

TEST(HxSSH2Authentication, SignedRefusalFallsBack) {
    struct {
        std::string Methods;
        std::string Next;
    } cases[] = {{"keyboard-interactive", "keyboard-interactive"},
                 {"KEYBOARD-Interactive", "keyboard-interactive"},
                 {"publickey,keyboard-interactive", "password"}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Methods);
        auto key = RsaKey();
        TScriptedAuth c(Params(atPublicKey, key.get()));
        c.ServerSigAlgs = "rsa-sha2-256";
        c.Replies = {Failure("publickey"), PkOk(), Failure(t.Methods), Success};
        c.DoAuthentication();
        ASSERT_EQ(c.Sent.size(), 4u);
        EXPECT_TRUE(ParseRequest(c.Sent[2]).Signed);
        EXPECT_EQ(ParseRequest(c.Sent[3]).Method, t.Next);
    }
}

TEST(HxSSH2Authentication, PublicKeyWithoutKey) {
    TScriptedAuth c(Params(atPublicKey));
    c.Replies = {Failure("publickey")};
    ExpectHxError([&] { c.DoAuthentication(); }, sePrivateKeyNotFound);
}

// Without a prompt handler, only a lone prompt whose answer is not echoed gets the
// password; an echoed one ("User name:") gets nothing.
TEST(HxSSH2Authentication, KeyboardInteractiveWithoutHandler) {
    struct {
        std::vector<TPrompt> Prompts;
        std::vector<std::string> Expected;
    } cases[] = {
        {{{"Password: ", false}}, {"secret"}},
        {{{"User name: ", true}}, {""}},
        {{{"a", false}, {"b", false}}, {"", ""}},
        {{}, {}},
    };
    for (const auto& t : cases) {
        TScriptedAuth c(Params(atKeyboardInteractive));
        c.Replies = {Failure("keyboard-interactive"), InfoRequest(t.Prompts), Success};
        c.DoAuthentication();
        ASSERT_EQ(c.Sent.size(), 3u);
        EXPECT_EQ(ParseRequest(c.Sent[1]).Method, "keyboard-interactive");
        EXPECT_EQ(InfoResponses(c.Sent[2]), t.Expected);
    }
}

TEST(HxSSH2Authentication, KeyboardInteractiveHandlerRounds) {
    TSshConnectionParameters p = Params(atKeyboardInteractive);
    std::vector<std::string> seen;
    p.OnAuthenticationPrompt = [&](TObject* sender, const std::string& name, const std::string& instruction,
                                   const std::vector<std::string>& prompts,
                                   std::vector<std::string>& responses) {
        EXPECT_EQ(name, "name");
        EXPECT_EQ(instruction, "instruction");
        auto* connection = dynamic_cast<TSsh2Connection*>(sender);
        ASSERT_NE(connection, nullptr);
        for (size_t i = 0; i < prompts.size(); ++i) {
            seen.push_back(prompts[i] + (connection->PromptEchoes()[i] ? "+" : "-"));
            responses[i] = "r" + std::to_string(seen.size());
        }
    };
    TScriptedAuth c(p);
    c.Replies = {Failure("keyboard-interactive"), Banner("b"), InfoRequest({{"one", true}, {"two", false}}),
                 InfoRequest({{"three", false}}), Success};
    c.DoAuthentication();
    EXPECT_EQ(seen, (std::vector<std::string>{"one+", "two-", "three-"}));
    ASSERT_EQ(c.Sent.size(), 4u);
    EXPECT_EQ(InfoResponses(c.Sent[2]), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(InfoResponses(c.Sent[3]), (std::vector<std::string>{"r3"}));
}

// A prompt count the message cannot carry is refused before anything is sized by it.
TEST(HxSSH2Authentication, PromptCountBoundByMessage) {
    for (uint32_t count : {0x7fffffffu, 0xffffffffu, 3u}) {
        TSSHDataStream s;
        s.WriteByte(60);
        s.WriteString("");
        s.WriteString("");
        s.WriteString("");
        s.WriteInt32(count);
        s.WriteString("p1");
        s.WriteBool(false);
        s.WriteString("p2");
        s.WriteBool(false);
        TScriptedAuth c(Params(atKeyboardInteractive));
        c.Replies = {Failure("keyboard-interactive"), s.ToBytes()};
        ExpectHxError([&] { c.DoAuthentication(); }, seUnexpectedEOP);
        EXPECT_EQ(c.Sent.size(), 2u);
    }
}

TEST(HxSSH2Authentication, BannersInOrderAndUnexpectedReplies) {
    TSshConnectionParameters p = Params(atPassword);
    std::vector<std::string> banners;
    p.OnBanner = [&](TObject*, const std::string& text) { banners.push_back(text); };
    TScriptedAuth c(p);
    c.Replies = {Banner("first"), Failure("password"), Banner("second"), Success};
    c.DoAuthentication();
    EXPECT_EQ(banners, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(c.Sent.size(), 2u);

    // EXT_INFO during the dialogue, or 60 to a password request.
    const TBytes ext{7, 0, 0, 0, 0};
    for (const TBytes& reply : {ext, PkOk()}) {
        TScriptedAuth d(Params(atPassword));
        d.Replies = {Failure("password"), reply};
        ExpectHxError([&] { d.DoAuthentication(); }, seUnexpectedPacketType);
    }
}
