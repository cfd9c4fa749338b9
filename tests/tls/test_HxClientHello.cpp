// The ClientHello as the client writes it: the database road's exact 512 bytes, the
// offers of the other settings, what is never offered, and the downgrade sentinels.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "ClientHandshakeTestUtil.h"
#include "ExtensionTestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/QvRNG.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHello.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// GREASE values are 0x0A0A, 0x1A1A and so on up to 0xFAFA. Both bytes are equal, so testing the
// low nibble of one covers the other: 0x3A3A passes, while 0x3A4A and 0x3B3B do not.
bool IsGrease(uint8_t high, uint8_t low) {
    return high == low && (high & 0x0F) == 0x0A;
}

// The body of the extension `code` in a ClientHello message (empty when it has none).
TBytes ClientHelloExtensionBody(const TBytes& hello, uint16_t code) {
    // Starts at offset 38, the session id's length byte: 4 bytes of handshake header, 2 of version
    // and 32 of random come first. The next three steps each jump over one field by its own length
    // prefix, so the walk works for any session id and suite list.
    size_t at = 4 + 2 + 32;
    at += 1 + hello.at(at);
    at += 2 + (hello.at(at) << 8 | hello.at(at + 1));
    at += 1 + hello.at(at);
    // The first step passes the block's 2-byte total length. In a hello without an extension block
    // this puts `at` beyond the end, so the loop body never runs.
    for (at += 2; at + 4 <= hello.size(); at += 4 + (hello[at + 2] << 8 | hello[at + 3]))
        if ((hello[at] << 8 | hello[at + 1]) == code)
            return TBytes(hello.begin() + static_cast<long>(at) + 4,
                          hello.begin() + static_cast<long>(at) + 4 + (hello[at + 2] << 8 | hello[at + 3]));
    // An extension that is present with an empty body gives this same result, so the helper cannot
    // tell it from a missing one.
    return {};
}

// A first ClientHello as the layer builds it: groups, versions, offer, message.
TBytes FirstHello(THxSecurityOptions& options, THxSSLSessionInfo& session, const uint8_t* random = nullptr) {
    // A reference to the caller's own list, which must be set in the options. The steps below
    // change that list, and the tests inspect it afterwards to see which extensions were added or
    // dropped.
    TTLSHelloExtensions& own = *options.ClientHelloExtensions;
    TClientHello::PrepareGroupExtensions(options, own);
    auto rng = THxRandom::Create();
    TClientHello::PrepareVersions(options, own, false, spSsl3, session, *rng);
    // With `false` the offer comes from the options, not from fixed parameters, and the version
    // passed last does not decide the one written: the road's hello carries 0303 although spSsl3
    // is passed here.
    const TClientHelloOffer offer = TClientHello::MakeOffer(options, false, session, spSsl3);
    // The random field when the caller passes none. Zeros are enough for tests that look at other
    // fields; GREASE values and a TLS 1.3 session id are still drawn anew on every call.
    uint8_t fixed[32] = {};
    THandshakeMessage out;
    TClientHello::Write(out, offer, random != nullptr ? random : fixed, own);
    return out.MessageBytes();
}

TEST(HxClientHello, DatabaseRoadHelloIsTheFixed512Bytes) {
    TRoadOptions road;
    THxSSLSessionInfo session;
    uint8_t random[32];
    // Counts from A0 to BF, so a shifted, shortened or reordered random would show in the expected
    // bytes.
    for (int i = 0; i < 32; ++i)
        random[i] = static_cast<uint8_t>(0xA0 + i);
    const TBytes hello = FirstHello(road.Options, session, random);
    ExpectBytesMatch(hello, "010001FC 0303"
                            "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"
                            "00"
                            "0038 000A 002F 0035 003C 003D 009C 009D 0016 0033 0039 0067 006B 009E 009F"
                            "C012 C013 C014 C027 C028 C02F C030 C008 C009 C00A C023 C024 C02B C02C"
                            "0100"
                            "019B"
                            "???? 0000"
                            "FF01 0001 00"
                            "0017 0000"
                            "000B 0002 0100"
                            "000A 001A 0018 ???? 001D 0018 0017 0019 000E 000D 000C 000B 000A 0009 0016"
                            "000D 0020 001E 0401 0501 0601 0403 0503 0603 0804 0805 0806 0809 080A 080B"
                            "0201 0203 0807"
                            "0015 0142" +
                                std::string(322 * 2, '0'));
    // Comes before the indexing below, which has no bounds check of its own.
    ASSERT_EQ(hello.size(), 512u);
    // The first extension's type: 38 bytes up to the session id, 1 for its zero length, 2 + 56 for
    // the suites, 2 for compression and 2 for the block length make 101.
    EXPECT_TRUE(IsGrease(hello[101], hello[102]));
    // The first entry of supported_groups. The four extensions before it take 4 + 5 + 4 + 6 = 19
    // bytes, so it starts at 120, and its type, length and list length take 6 more.
    EXPECT_TRUE(IsGrease(hello[126], hello[127]));
    // No resumption offered: the session stays without an id.
    EXPECT_TRUE(session.SessionID().empty());
}

TEST(HxClientHello, GreaseValuesAreDrawnAnewForEachNegotiation) {
    // 16 values: twenty fresh negotiations that all draw the same one would be a
    // generator that does not draw (chance 16^-19).
    std::set<int> seen;
    for (int i = 0; i < 20; ++i) {
        // Options and session are rebuilt in each round, since a GREASE value already stored in a
        // kept extension list could make the rounds depend on each other.
        TRoadOptions road;
        THxSSLSessionInfo session;
        const TBytes hello = FirstHello(road.Options, session);
        // The high byte of the GREASE group at offset 126. One byte identifies the value because
        // both bytes are equal.
        seen.insert(hello[126]);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(HxClientHello, OfferWithTls13HasRandomSessionIdVersionsGroupsAndShare) {
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    THxSecurityOptions options;
    options.Protocols = THxSSLProtocols{spTls12, spTls13};
    options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256});
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    THxSSLSessionInfo session;
    const TBytes hello = FirstHello(options, session);
    // The version field stays at 3.3 (TLS 1.2) although TLS 1.3 is offered; TLS 1.3 is announced
    // only through supported_versions, checked further down.
    EXPECT_EQ(hello[4], 3);
    EXPECT_EQ(hello[5], 3);
    // Offset 38 holds the session id's length. Unlike the road's hello, an offer with TLS 1.3
    // fills in an id of 32 bytes even though nothing is being resumed.
    EXPECT_EQ(hello[38], 32);
    // The id on the wire, bytes 39 to 70, must also be the one kept in the session, so that both
    // sides of a later comparison agree.
    EXPECT_EQ(session.SessionID(), TBytes(hello.begin() + 39, hello.begin() + 71));

    auto* groups = own.Find<TTLSSupportedGroupsExtension>();
    ASSERT_NE(groups, nullptr);
    // Nothing TLS 1.3 forbids (the binary curves, secp256k1), though TLS 1.2 is offered too.
    const THxKExNamedGroupType expected[] = {kex_x25519,    kex_secp384r1, kex_secp256r1,
                                             kex_secp521r1, kex_ffDHE2048, kex_ffDHE3072,
                                             kex_ffDHE4096, kex_ffDHE6144, kex_ffDHE8192};
    // Count covers the real groups only; the GREASE value is held apart in GreaseType and is
    // written in front of them.
    ASSERT_EQ(groups->Count, 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(groups->Items(i), expected[i]) << i;
    auto* shares = own.Find<TTLSKeyShareExtension>();
    ASSERT_NE(shares, nullptr);
    ASSERT_EQ(shares->Count, 1);
    // The single share is for the first group in the list above.
    EXPECT_EQ(shares->Groups(0), kex_x25519);
    // A key share may only name groups that supported_groups lists, so both extensions must carry
    // the same GREASE value.
    EXPECT_EQ(shares->GreaseType, groups->GreaseType);
    auto* versions = own.Find<TTLSSupportedVersionsExtension>();
    ASSERT_NE(versions, nullptr);
    EXPECT_TRUE(versions->Versions == (THxSSLProtocols{spTls12, spTls13}));
    // The last two extensions before the padding are the key share and the versions.
    EXPECT_EQ(own.Items(own.Count() - 3)->GetExtensionType(), etKeyShare);
    // Count() - 1 is the padding, which puts the versions at Count() - 2 and the key share just
    // before them.
    EXPECT_EQ(own.Items(own.Count() - 2)->GetExtensionType(), etSupportedVersions);
    EXPECT_EQ(hello.size(), 512u);
}

TEST(HxClientHello, Tls13AloneListsOnlyTls13AndItsGroups) {
    TTLSHelloExtensions own;
    THxSecurityOptions options;
    options.Protocols = THxSSLProtocols{spTls13};
    options.SetCipherAlgorithms({caAES_128_GCM_SHA256});
    options.ClientHelloExtensions = &own;
    THxSSLSessionInfo session;
    const TBytes hello = FirstHello(options, session);
    EXPECT_TRUE(own.Find<TTLSSupportedVersionsExtension>()->Versions == THxSSLProtocols{spTls13});
    // The supported_groups body on the wire: the GREASE value, then the groups TLS 1.3
    // allows, none of the binary curves (0x0009 ... 0x000E) or secp256k1 (0x0016).
    const TBytes groups = ClientHelloExtensionBody(hello, 0x000A);
    // 2 bytes of list length, then ten entries of 2 bytes: the GREASE value and nine groups. The
    // list length itself is therefore 20, or 0x0014.
    ASSERT_EQ(groups.size(), 22u);
    EXPECT_TRUE(IsGrease(groups[2], groups[3]));
    ExpectBytesMatch(groups, "0014 ???? 001D 0018 0017 0019 0100 0101 0102 0103 0104");
}

TEST(HxClientHello, WithoutCurveSuitesPointFormatsAndGroupsLeaveTheList) {
    TTLSHelloExtensions own;
    // Both curve extensions are put in by hand, so the test shows that they are removed, not
    // merely never added.
    own.Add(new TTLSEllipticCurvePointFormatsExtension());
    auto* groups = new TTLSSupportedGroupsExtension();
    groups->Add(kex_secp256r1);
    own.Add(groups);
    THxSecurityOptions options;
    options.Protocols = THxSSLProtocols{spTls12};
    // The ECDHE RC4 suite is not offered with TLS 1.2, so it asks for no curves.
    options.SetCipherAlgorithms({caRSA_AES_128_GCM_SHA256, caECDHE_RSA_RC4_128_SHA});
    options.ClientHelloExtensions = &own;
    THxSSLSessionInfo session;
    const TBytes hello = FirstHello(options, session);
    EXPECT_EQ(own.Find<TTLSEllipticCurvePointFormatsExtension>(), nullptr);
    EXPECT_EQ(own.Find<TTLSSupportedGroupsExtension>(), nullptr);
    EXPECT_EQ(own.Find<TTLSGreaseExtension>(), nullptr);
    // An empty list writes no block at all (and so no padding): the hello ends with the
    // compression methods.
    EXPECT_EQ(own.Count(), 0);
    // The last six bytes are the suite list's length (2), its single suite 009C, one compression
    // method and the null method 0. The RC4 suite is missing from the list.
    ExpectBytesMatch(TBytes(hello.end() - 6, hello.end()), "0002 009C 0100");
}

TEST(HxClientHello, SuiteOutsideTheOfferedVersionsIsLeftOutAndDoesNotAskForCurves) {
    TTLSHelloExtensions own;
    THxSecurityOptions options;
    options.Protocols = THxSSLProtocols{spTls1, spTls11, spTls12};
    options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caRSA_AES_128_CBC_SHA});
    options.ClientHelloExtensions = &own;
    THxSSLSessionInfo session;
    const TBytes hello = FirstHello(options, session);
    // Bytes 38 to 42: an empty session id, 2 bytes of suites, and 002F alone. The TLS 1.3 suite
    // was dropped without failing the offer, because a usable one remained.
    ExpectBytesMatch(TBytes(hello.begin() + 38, hello.begin() + 43), "00 0002 002F");
    EXPECT_EQ(own.Find<TTLSSupportedGroupsExtension>(), nullptr);
    EXPECT_EQ(own.Find<TTLSSupportedVersionsExtension>(), nullptr);
}

TEST(HxClientHello, ApplicationGroupsAreSentAsTheyStandWithoutKeyShare) {
    TTLSHelloExtensions own;
    auto* groups = new TTLSSupportedGroupsExtension();
    groups->Add(kex_secp256r1);
    groups->Add(kex_x25519);
    own.Add(groups);
    THxSecurityOptions options;
    options.Protocols = THxSSLProtocols{spTls12, spTls13};
    options.SetCipherAlgorithms({caECDHE_ECDSA_AES_128_GCM_SHA256});
    options.ClientHelloExtensions = &own;
    THxSSLSessionInfo session;
    const TBytes hello = FirstHello(options, session);
    // Still two groups, with P-256 ahead of x25519, which is not the default order. Reading them
    // through `groups` relies on the application's own object staying in the list.
    ASSERT_EQ(groups->Count, 2);
    EXPECT_EQ(groups->Items(0), kex_secp256r1);
    EXPECT_EQ(groups->Items(1), kex_x25519);
    // GREASE is still added next to the application's groups; it does not count as changing them.
    EXPECT_NE(groups->GreaseType, gtNone);
    EXPECT_EQ(own.Find<TTLSKeyShareExtension>(), nullptr);
}

TEST(HxClientHello, OfferFailuresComeBeforeAnythingIsWritten) {
    struct TCase {
        const char* Name;
        THxSSLProtocols Protocols;
        THxSSLCipherAlgorithmArray Suites;
        THxCompression Compression;
        bool Cookie;
        THxErrorCode Code;
    };
    const TCase cases[] = {
        {"TLS 1.3 suite with TLS 1.2 only",
         {spTls12},
         {caAES_256_GCM_SHA384},
         csNone,
         false,
         seInvalidCipherAlgorithm},
        {"GCM suite with TLS 1.0 only",
         {spTls1},
         {caRSA_AES_128_GCM_SHA256},
         csNone,
         false,
         seInvalidCipherAlgorithm},
        {"no suite", {spTls12}, {}, csNone, false, seInvalidCipherAlgorithm},
        {"compression required",
         {spTls12},
         {caRSA_AES_128_CBC_SHA},
         csRequired,
         false,
         seInvalidCompressionAlgorithm},
        {"cookie in a first hello",
         {spTls12},
         {caRSA_AES_128_CBC_SHA},
         csNone,
         true,
         seCookiesInInitialClientHello},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTLSHelloExtensions own;
        // A cookie is only valid in the second hello, where it returns what a HelloRetryRequest
        // carried.
        if (c.Cookie)
            own.Add(new TTLSCookieExtension());
        THxSecurityOptions options;
        options.Protocols = c.Protocols;
        options.SetCipherAlgorithms(c.Suites);
        options.Compression = c.Compression;
        options.ClientHelloExtensions = &own;
        THxSSLSessionInfo session;
        // Calls MakeOffer alone, the step before Write, so a refusal here means no message has
        // been started.
        ExpectHxError([&] { TClientHello::MakeOffer(options, false, session, spTls12); }, c.Code);
    }
}

TEST(HxClientHello, CompressionAllowedStillOffersOnlyTheNullMethod) {
    TRoadOptions road;
    road.Options.Compression = csAllowed;
    THxSSLSessionInfo session;
    const TClientHelloOffer offer = TClientHello::MakeOffer(road.Options, false, session, spTls12);
    // Exactly one method with the value 0, which is not the same as an empty list.
    EXPECT_EQ(offer.CompressionMethods, TBytes{0});
}

TEST(HxClientHello, FixedParametersOfferTheSessionsVersionSuiteAndId) {
    TRoadOptions road;
    THxSSLSessionInfo session;
    session.SetCipherAlgorithm(caECDHE_RSA_AES_256_CBC_SHA);
    session.SetSessionID(TBytes(32, 0x5A));
    // `true` selects the fixed parameters: the version comes from the last argument (TLS 1.0,
    // written 3.1), while the suite and id come from the session. The road's 28 suites are
    // ignored.
    const TClientHelloOffer offer = TClientHello::MakeOffer(road.Options, true, session, spTls1);
    EXPECT_EQ(offer.Version.Major, 3);
    EXPECT_EQ(offer.Version.Minor, 1);
    ASSERT_EQ(offer.Suites.size(), 1u);
    EXPECT_EQ(offer.Suites[0], caECDHE_RSA_AES_256_CBC_SHA);
    EXPECT_EQ(offer.SessionID, TBytes(32, 0x5A));
    EXPECT_EQ(offer.CompressionMethods, TBytes{0});
}

TEST(HxClientHello, ServerNameKeepsHostNamesOnly) {
    struct TCase {
        std::vector<std::string> Names;
        std::vector<std::string> Sent; // empty: no extension
    };
    // Empty names and address literals, bracketed or not, are dropped. The last row starts like an
    // IPv4 address but is a host name, so a test of the leading digits alone would fail it.
    const TCase cases[] = {
        {{""}, {}},
        {{"127.0.0.1"}, {}},
        {{"::1"}, {}},
        {{"[2001:db8::1]"}, {}},
        {{"db.example.test"}, {"db.example.test"}},
        {{"", "10.0.0.1", "db.example.test"}, {"db.example.test"}},
        {{"1.2.3.4.example.test"}, {"1.2.3.4.example.test"}},
    };
    for (const TCase& c : cases) {
        TTLSHelloExtensions own;
        auto* sni = new TTLSServerNameExtension();
        sni->ServerNames = c.Names;
        own.Add(sni);
        TClientHello::CleanServerName(own);
        // Looked up again because the extension leaves the list when no name remains; `sni` is not
        // used after the cleaning.
        auto* left = own.Find<TTLSServerNameExtension>();
        if (c.Sent.empty()) {
            EXPECT_EQ(left, nullptr) << c.Names.back();
        } else {
            ASSERT_NE(left, nullptr);
            EXPECT_EQ(left->ServerNames, c.Sent);
        }
    }
}

TEST(HxClientHello, DowngradeSentinels) {
    struct TCase {
        THxSSLProtocols Offered;
        THxSSLProtocol Chosen;
        int Sentinel; // 12, 11 or 0 for none
        bool Refused;
    };
    const THxSSLProtocols upTo13{spTls1, spTls11, spTls12, spTls13};
    const THxSSLProtocols upTo12{spTls1, spTls11, spTls12};
    // With TLS 1.3 offered, either sentinel refuses a TLS 1.2 answer. Without it only the TLS 1.1
    // sentinel counts, and only if TLS 1.2 was offered and something lower was chosen: {upTo12,
    // spTls11, 11} is refused, {upTo12, spTls12, 11} is not.
    const TCase cases[] = {
        {upTo13, spTls12, 12, true}, {upTo13, spTls12, 11, true},  {upTo13, spTls11, 11, true},
        {upTo13, spTls12, 0, false}, {upTo12, spTls12, 12, false}, {upTo12, spTls11, 11, true},
        {upTo12, spTls1, 12, false}, {upTo12, spTls12, 11, false}, {{spTls1, spTls11}, spTls1, 11, false},
    };
    for (const TCase& c : cases) {
        uint8_t random[32];
        // Filler that matches no sentinel, which leaves the rows with 0 as ordinary randoms. A
        // sentinel takes the last 8 of the 32 bytes, hence the offset 24.
        std::memset(random, 0x33, sizeof random);
        if (c.Sentinel == 12)
            std::memcpy(random + 24, HxClientHelloConsts::DowngradeSentinelTls12, 8);
        else if (c.Sentinel == 11)
            std::memcpy(random + 24, HxClientHelloConsts::DowngradeSentinelTls11, 8);
        EXPECT_EQ(TClientHello::IsDowngrade(random, c.Offered, c.Chosen), c.Refused)
            << c.Offered.Has(spTls13) << " " << int(c.Chosen) << " " << c.Sentinel;
    }
}

TEST(HxClientHello, ServerHelloFieldsAndOverlongSessionId) {
    TBytes body = FromHex("0303");
    body.insert(body.end(), 32, 0x11);
    body.push_back(32);
    body.insert(body.end(), 32, 0x22);
    const TBytes tail = FromHex("C02F00");
    body.insert(body.end(), tail.begin(), tail.end());
    auto m = MessageView(htServerHello, body);
    const TServerHelloFields f = TClientHello::ReadServerHello(*m);
    EXPECT_EQ(f.Version.Minor, 3);
    EXPECT_EQ(f.Random[31], 0x11);
    EXPECT_EQ(f.SessionID, TBytes(32, 0x22));
    EXPECT_EQ(f.SuiteCode, 0xC02F);
    EXPECT_EQ(f.CompressionMethod, 0);
    // Nothing is left over, so the reader consumed each field at its exact width.
    EXPECT_EQ(m->Remaining(), 0);

    // Offset 34 is the id's length, after 2 bytes of version and 32 of random. One id byte is
    // inserted as well, so the message stays consistent and the length of 33 is refused for
    // exceeding 32, not for running out of data.
    body[34] = 33;
    body.insert(body.begin() + 35, 0x22);
    auto overlong = MessageView(htServerHello, body);
    ExpectHxError([&] { TClientHello::ReadServerHello(*overlong); }, seInvalidMessage);
}

// A real server reads the road's hello: openssl s_server -trace decodes every field and
// extension in our order, and answers with its ServerHello.
TEST(HxClientHello, OpensslTraceDecodesTheRoadHello) {
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        GTEST_SKIP() << "openssl not installed";
    TTempDir dir;
    const std::string key = dir.Path() + "/key.pem";
    const std::string cert = dir.Path() + "/cert.pem";
    {
        TPeerProcess req({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                          cert, "-subj", "/CN=localhost", "-days", "1"});
        ASSERT_EQ(req.Wait(60000), 0) << req.ReadAll();
    }
    const int port = FreePort();
    // `-naccept 1` makes the server exit after one connection, which the wait near the end depends
    // on; `-trace` prints the decoded messages that are compared there.
    TPeerProcess server({openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                         "-key", key, "-trace", "-naccept", "1", "-www"});
    std::string line;
    // Connecting before the server prints ACCEPT could be refused, and the connect below is tried
    // only once.
    for (int i = 0; i < 5 && line.find("ACCEPT") == std::string::npos; ++i)
        line = server.ReadLine();
    ASSERT_NE(line.find("ACCEPT"), std::string::npos) << line;

    TRoadOptions road;
    THxSSLSessionInfo session;
    uint8_t random[32];
    THxRandom::Create()->Random(random, 32);
    const TBytes hello = FirstHello(road.Options, session, random);
    // The record header is built by hand: type 0x16 for handshake, record version 3.1, and the
    // length, here 512 written as 02 00. The record version is lower than the 3.3 inside the
    // hello.
    TBytes record{0x16, 3, 1, static_cast<uint8_t>(hello.size() >> 8), static_cast<uint8_t>(hello.size())};
    record.insert(record.end(), hello.begin(), hello.end());

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SendAll(fd, std::string(record.begin(), record.end()));
    // Six bytes are the 5-byte record header and the first byte of the message in it, enough to
    // tell a ServerHello from an alert.
    const std::string answer = RecvExact(fd, 6, 10000);
    ::close(fd);
    ASSERT_EQ(answer.size(), 6u);
    EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x16); // a handshake record
    EXPECT_EQ(static_cast<uint8_t>(answer[5]), 2);    // beginning with a ServerHello
    // The closed socket ends the only connection the server accepts, so it exits and its whole
    // trace can be read.
    server.Wait(10000);
    const std::string trace = server.ReadAll(2000);

    // The numbers repeat those of the fixed hello: 508 bytes of message, 56 of suites, 411 of
    // extensions, 322 of padding. The GREASE entries are left out because their values change with
    // each run.
    const char* expected[] = {"ClientHello, Length=508",
                              "client_version=0x303 (TLS 1.2)",
                              "session_id (len=0)",
                              "cipher_suites (len=56)",
                              "compression_methods (len=1)",
                              "extensions, length = 411",
                              "extension_type=renegotiate(65281), length=1",
                              "extension_type=extended_master_secret(23), length=0",
                              "extension_type=ec_point_formats(11), length=2",
                              "extension_type=supported_groups(10), length=26",
                              "extension_type=signature_algorithms(13), length=32",
                              "extension_type=padding(21), length=322",
                              "ServerHello"};
    size_t at = 0;
    for (const char* text : expected) {
        // Each search starts where the previous text was found, so a field that is present but out
        // of order fails just like a missing one.
        const size_t found = trace.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n"
                                            << trace.substr(0, 4000);
        at = found;
    }
}

} // namespace
} // namespace tessaly
