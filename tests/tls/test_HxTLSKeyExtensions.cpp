// The key-exchange, signature and version kinds, the key share with its key material,
// and the session, resumption and renegotiation kinds.

#include <gtest/gtest.h>

#include "ExtensionTestUtil.h"
#include "pki/HxKey.h"

using namespace tessaly;
using namespace tessaly::testutil;

// Runs the kinds that carry algorithm lists, key shares, tickets and verify data through the
// encode and decode helpers, in the client's and the server's form. A key share holds entries by
// index: local keys are there once a value has been written and are kept for later writes, while a
// decode fills in the peer's points or public numbers instead. Renegotiation state lives in the
// connection's own object, whose Check is given the extension just received. Pointers from
// DecodeOne belong to the list they were read into and must not outlive its contents.
TEST(HxTLSKeyExtensions, SignatureAlgorithms) {
    auto d = TTLSSignatureAlgorithmsExtension::CreateDefault();
    // 0x1E is 30 bytes, 15 schemes. The order is the sender's preference, so it is compared as it
    // stands.
    EXPECT_EQ(EncodeBody(*d, ceClient), FromHex("001e040105010601040305030603080408050806080908"
                                                "0a080b020102030807"));
    TTLSSignatureAlgorithmsExtension e;
    e.Add(haSHA2_384, aaEC);
    e.Add(haSHA2_256, aaRSA);
    // Ed25519 fixes its own hash, so it is asked for as haNone with aaEC.
    e.Add(haNone, aaEC);
    EXPECT_EQ(e.Items(0), ssECDSA_SECP384r1_SHA384);
    EXPECT_EQ(e.Items(1), ssRSA_PKCS1_SHA256);
    EXPECT_EQ(e.Items(2), ssEd25519);
    ExpectHxError([&] { e.Add(haMD5, aaRSA); }, seInvalidSignatureSchemeAlgorithm);
    ExpectHxError([&] { e.Add(ssEd25519); }, seDuplicateKExNamedGroup);
    EXPECT_THROW(e.Items(3), Exception);
    TTLSHelloExtensions list;
    // A repeat is kept once, unknown codes skipped; a scheme after any number of
    // repeats is still listed, in its place.
    auto* read = DecodeOne<TTLSSignatureAlgorithmsExtension>(list, FromHex("000608070807fefe"), ceServer);
    ASSERT_EQ(read->Count, 1);
    EXPECT_EQ(read->Items(0), ssEd25519);
    // 38 bytes are 19 codes: 0x0401 seventeen times, 0x0804, then 0x0401 again. If repeats took up
    // room in the list, 0x0804 could be lost.
    TBytes many = {0, 38};
    for (int i = 0; i < 17; ++i) {
        many.push_back(0x04);
        many.push_back(0x01);
    }
    many.push_back(0x08);
    many.push_back(0x04);
    many.push_back(0x04);
    many.push_back(0x01);
    auto* repeats = DecodeOne<TTLSSignatureAlgorithmsCertExtension>(list, many, ceServer);
    ASSERT_EQ(repeats->Count, 2);
    EXPECT_EQ(repeats->Items(0), ssRSA_PKCS1_SHA256);
    EXPECT_EQ(repeats->Items(1), ssRSA_PSS_RSAE_SHA256);
    EXPECT_EQ(TLSSignatureAndHashAlgorithms[ssRSA_PSS_RSAE_SHA256].KeyPaddingMode, THxPaddingMode::pmPKCS1);
}

TEST(HxTLSKeyExtensions, SupportedGroupsAndPointFormats) {
    TTLSSupportedGroupsExtension g;
    g.Add(x25519);
    g.Add(kex_secp256r1);
    g.GreaseType = gt1A1A;
    // GREASE is written ahead of the real groups and is not one of them: 0x1A1A, then 0x001D and
    // 0x0017 in the order they were added.
    EXPECT_EQ(EncodeBody(g, ceClient), FromHex("00061a1a001d0017"));
    g.GreaseType = gt2A2A;
    EXPECT_EQ(EncodeBody(g, ceServer), FromHex("00062a2a001d0017"));
    // Add takes a curve or a group, and x25519 above became the same entry as kex_x25519.
    ExpectHxError([&] { g.Add(kex_x25519); }, seDuplicateKExNamedGroup);
    g.Add(ffDHE3072);
    EXPECT_EQ(g.Items(2), kex_ffDHE3072);
    g.Clear();
    EXPECT_EQ(g.GreaseType, gtNone);
    TTLSHelloExtensions list;
    auto* read = DecodeOne<TTLSSupportedGroupsExtension>(list, FromHex("00042a2a0017"), ceServer);
    ASSERT_EQ(read->Count, 1);
    EXPECT_EQ(read->Items(0), kex_secp256r1);
    // Repeats, as many as there are groups, keep no later group out.
    TBytes repeated = {0, static_cast<uint8_t>(2 * HxKExNamedGroupCount + 4)};
    for (int i = 0; i < HxKExNamedGroupCount; ++i) {
        repeated.push_back(0x00);
        repeated.push_back(0x17);
    }
    repeated.push_back(0x00);
    repeated.push_back(0x1d);
    repeated.push_back(0x00);
    repeated.push_back(0x17);
    read = DecodeOne<TTLSSupportedGroupsExtension>(list, repeated, ceServer);
    ASSERT_EQ(read->Count, 2);
    EXPECT_EQ(read->Items(0), kex_secp256r1);
    EXPECT_EQ(read->Items(1), kex_x25519);

    TTLSEllipticCurvePointFormatsExtension f;
    f.PointFormats = {ecpfAnsiX962CompressedPrime};
    // Just the uncompressed format is written, though the set holds only the compressed one. The
    // write also puts uncompressed into the set, as the Has check below shows.
    EXPECT_EQ(EncodeBody(f, ceClient), B({1, 0}));
    f.PointFormats.Clear();
    EXPECT_EQ(EncodeBody(f, ceClient), B({1, 0}));
    EXPECT_TRUE(f.PointFormats.Has(ecpfUncompressed));
    // Format 1 is compressed prime; 7 is no known format and is passed over without an error.
    auto* formats = DecodeOne<TTLSEllipticCurvePointFormatsExtension>(list, B({3, 0, 1, 7}), ceClient);
    EXPECT_TRUE(formats->PointFormats.Has(ecpfAnsiX962CompressedPrime));
    EXPECT_FALSE(formats->PointFormats.Has(ecpfAnsiX962CompressedChar2));
}

TEST(HxTLSKeyExtensions, SupportedVersions) {
    TTLSSupportedVersionsExtension v;
    v.Versions = {spTls12, spTls13};
    EXPECT_EQ(EncodeBody(v, ceClient), FromHex("0603047f1c0303"));
    v.Versions = {spTls11, spTls12};
    EXPECT_EQ(EncodeBody(v, ceClient), FromHex("020303"));
    v.Versions.Clear();
    EXPECT_EQ(EncodeBody(v, ceClient), B({0}));
    // The server form is a bare version without a length and does not come from Versions, which is
    // empty here.
    EXPECT_EQ(EncodeBody(v, ceServer), B({3, 4}));
    TTLSHelloExtensions list;
    EXPECT_EQ(DecodeOne<TTLSSupportedVersionsExtension>(list, B({0x7F, 0x1C}), ceClient)->SelectedVersion,
              spTls13);
    ExpectHxError(
        [&] {
            // A server does not choose TLS 1.2 through this extension, so 0x0303 is refused.
            DecodeOne<TTLSSupportedVersionsExtension>(list, B({3, 3}), ceClient);
        },
        seWrongExtensionData);
    auto* read = DecodeOne<TTLSSupportedVersionsExtension>(list, FromHex("0603047f1c0303"), ceServer);
    EXPECT_TRUE(read->Versions.Has(spTls13));
    EXPECT_TRUE(read->Versions.Has(spTls12));
    // 0x0304 and 0x7F1C both count as TLS 1.3, so three codes make two versions.
    EXPECT_EQ(read->Versions.Count(), 2u);
}

TEST(HxTLSKeyExtensions, KeyShareClientForms) {
    TTLSKeyShareExtension k;
    k.Add(x25519);
    k.GreaseType = gt3A3A;
    const TBytes body = EncodeBody(k, ceClient);
    // 2 for the list length, 5 for the GREASE share (group, length, one byte), 4 for the entry's
    // header and 32 for the x25519 value: 43. The list length 0x29 is the 41 bytes after itself.
    ASSERT_EQ(body.size(), 43u);
    EXPECT_EQ(TBytes(body.begin(), body.begin() + 11), FromHex("00293a3a000100001d0020"));
    const THxECData& ec = k.Keys(0)->ECData();
    EXPECT_EQ(TBytes(body.begin() + 11, body.end()), ec.Cryptography->EncodePoint(ec.PublicPoint.get()));
    // The same shares every time the hello is written.
    EXPECT_EQ(EncodeBody(k, ceClient), body);
    k.GreaseType = gtNone;
    const TBytes plain = EncodeBody(k, ceClient);
    EXPECT_EQ(TBytes(plain.begin(), plain.begin() + 6), FromHex("0024001d0020"));
    ExpectHxError([&] { k.Add(kex_x25519); }, seDuplicateKExNamedGroup);
    EXPECT_EQ(k.Count, 1);
    EXPECT_THROW(k.Keys(1), Exception);
}

TEST(HxTLSKeyExtensions, KeyShareServerReadsClientSharesAndSkipsGrease) {
    TTLSKeyShareExtension client;
    client.Add(kex_x25519);
    client.Add(kex_secp256r1);
    client.Add(ffDHE2048);
    client.GreaseType = gtBABA;
    TTLSHelloExtensions list;
    auto* read = DecodeOne<TTLSKeyShareExtension>(list, EncodeBody(client, ceClient), ceServer);
    ASSERT_EQ(read->Count, 3);
    for (int i = 0; i < 2; ++i) {
        const THxECData& ec = client.Keys(i)->ECData();
        EXPECT_EQ(read->Groups(i), client.Groups(i));
        EXPECT_TRUE(read->PeerPoints(i)->IsEqual(ec.PublicPoint.get())) << i;
    }
    EXPECT_TRUE(read->DHPublics(2)->IsEqual(*client.DHPublics(2)));
    // The local value is 2 ^ x mod p, x of 1,024 bits at most.
    EXPECT_TRUE(
        client.DHPublics(2)->IsEqual(FFDHE_G().ModPow(*client.DHPrivates(2), FFDHE_PRIME(ffDHE2048))));
    EXPECT_LE(client.DHPrivates(2)->BitCount(), 1024);
    // A copy keeps the groups only and makes its own keys when written.
    TTLSKeyShareExtension copy;
    copy.Assign(&client);
    EXPECT_EQ(copy.Count, 3);
    // The private keys are not copied. The write below makes new ones, so the sizes agree while
    // the bytes differ; equal sizes also need the GREASE share to be written by both.
    EXPECT_EQ(copy.Keys(0), nullptr);
    EXPECT_EQ(EncodeBody(copy, ceClient).size(), EncodeBody(client, ceClient).size());
    EXPECT_NE(copy.Keys(0), nullptr);
    EXPECT_NE(EncodeBody(copy, ceClient), EncodeBody(client, ceClient));
}

TEST(HxTLSKeyExtensions, KeyShareServerAndRetryForms) {
    TTLSKeyShareExtension server;
    server.Add(kex_secp384r1);
    const TBytes body = EncodeBody(server, ceServer);
    // The server form has no list length: group 2 bytes, value length 2, and 97 for an
    // uncompressed P-384 point, which is 1 + 2 * 48.
    ASSERT_EQ(body.size(), 4u + 97);
    EXPECT_EQ(TBytes(body.begin(), body.begin() + 5), FromHex("0018006104"));
    server.HelloRetryRequest = true;
    // A retry request names the wanted group and carries no value, so 2 bytes are all.
    EXPECT_EQ(EncodeBody(server, ceServer), FromHex("0018"));
    TTLSHelloExtensions list;
    auto* retry = DecodeOne<TTLSKeyShareExtension>(list, FromHex("0017"), ceClient);
    ASSERT_EQ(retry->Count, 1);
    EXPECT_EQ(retry->Groups(0), kex_secp256r1);
    // Read back, such a body gives an entry with neither a peer point nor a local key, so a caller
    // must test for null.
    EXPECT_EQ(retry->PeerPoints(0), nullptr);
    EXPECT_EQ(retry->Keys(0), nullptr);
    server.HelloRetryRequest = false;
    auto* chosen = DecodeOne<TTLSKeyShareExtension>(list, body, ceClient);
    EXPECT_TRUE(chosen->PeerPoints(0)->IsEqual(server.Keys(0)->ECData().PublicPoint.get()));
    EXPECT_EQ(DecodeOne<TTLSKeyShareExtension>(list, TBytes(), ceClient)->Count, 0);
}

TEST(HxTLSKeyExtensions, KeyShareRefusesBadShares) {
    TTLSKeyShareExtension p256;
    p256.Add(kex_secp256r1);
    TBytes point = p256.KeyExchangeValue(0);
    ASSERT_EQ(point.size(), 65u);
    TBytes offCurve = point;
    // Byte 64 is the last of y. Changing its low bit keeps the length and the 0x04 prefix but
    // takes the point off the curve, so the refusal has to come from the curve equation.
    offCurve[64] ^= 1;
    const TBytes compressed(point.begin(), point.begin() + 33);
    const TBigInteger& p = FFDHE_PRIME(ffDHE2048);
    auto ff = [](const TBytes& value) {
        const size_t n = value.size();
        TBytes b = {static_cast<uint8_t>((n + 4) >> 8), static_cast<uint8_t>(n + 4), 1, 0,
                    static_cast<uint8_t>(n >> 8),       static_cast<uint8_t>(n)};
        b.insert(b.end(), value.begin(), value.end());
        return b;
    };
    auto p256Share = [](TBytes value) {
        TBytes b = {
            static_cast<uint8_t>((value.size() + 4) >> 8), static_cast<uint8_t>(value.size() + 4), 0, 0x17,
            static_cast<uint8_t>(value.size() >> 8),       static_cast<uint8_t>(value.size())};
        b.insert(b.end(), value.begin(), value.end());
        return b;
    };
    TTLSHelloExtensions list;
    EXPECT_NE(DecodeOne<TTLSKeyShareExtension>(list, p256Share(point), ceServer), nullptr);
    for (const TBytes& bad : {compressed, offCurve, B({0})})
        ExpectHxError([&] { DecodeOne<TTLSKeyShareExtension>(list, p256Share(bad), ceServer); },
                      seWrongECPointFormat);
    // A valid public number lies strictly between 1 and p - 1. The values 1, p - 1 and p are
    // refused, and so is one of 255 bytes, as the number must be padded to the size of p. The
    // outermost accepted values are 2 and p - 2.
    const TBytes one = TBigInteger::CreateFromInt64(1).GetBytesPadded(256);
    const TBytes two = TBigInteger::CreateFromInt64(2).GetBytesPadded(256);
    for (const TBytes& bad :
         {TBytes(255, 1), one, p.SubtractInt64(1).GetBytesPadded(256), p.GetBytesPadded(256)})
        ExpectHxError([&] { DecodeOne<TTLSKeyShareExtension>(list, ff(bad), ceServer); },
                      seWrongExtensionData);
    EXPECT_NE(DecodeOne<TTLSKeyShareExtension>(list, ff(two), ceServer), nullptr);
    EXPECT_NE(DecodeOne<TTLSKeyShareExtension>(list, ff(p.SubtractInt64(2).GetBytesPadded(256)), ceServer),
              nullptr);
    // A share that runs past the list.
    ExpectHxError([&] { DecodeOne<TTLSKeyShareExtension>(list, FromHex("0006001d0020aabb"), ceServer); },
                  seWrongExtensionData);
    // A client takes exactly one share of a known group.
    TTLSKeyShareExtension two_shares;
    two_shares.Add(kex_x25519);
    two_shares.Add(kex_secp256r1);
    TBytes both = EncodeBody(two_shares, ceClient);
    // Without the list length this reads as a server's form with a second entry after the first.
    both.erase(both.begin(), both.begin() + 2);
    ExpectHxError([&] { DecodeOne<TTLSKeyShareExtension>(list, both, ceClient); },
                  seInvalidEllipticCurveName);
    ExpectHxError(
        [&] {
            // Skipping an unknown group is for the server's reader; a server's answer in group
            // 0x7A7A is an error at the client.
            DecodeOne<TTLSKeyShareExtension>(list,
                                             FromHex("7a7a0001"
                                                     "00"),
                                             ceClient);
        },
        seInvalidEllipticCurveName);
    TBytes twice = p256Share(point);
    twice.insert(twice.end(), twice.begin() + 2, twice.end());
    twice[1] = static_cast<uint8_t>(twice.size() - 2);
    ExpectHxError([&] { DecodeOne<TTLSKeyShareExtension>(list, twice, ceServer); }, seDuplicateKExNamedGroup);
}

TEST(HxTLSKeyExtensions, RenegotiationIndication) {
    TTLSRenegotiationIndicationExtension client;
    EXPECT_EQ(EncodeBody(client, ceClient), B({0}));
    TTLSHelloExtensions list;
    auto* answer = DecodeOne<TTLSRenegotiationIndicationExtension>(list, B({0}), ceClient);
    // An empty answer to an empty offer marks the connection as able to renegotiate; the checks
    // further down rely on this flag.
    client.Check(*answer);
    EXPECT_TRUE(client.SecureRenegotiation);

    const TBytes cv(12, 0xC1), sv(12, 0x5E);
    TBytes both = {24};
    both.insert(both.end(), cv.begin(), cv.end());
    both.insert(both.end(), sv.begin(), sv.end());
    TTLSRenegotiationIndicationExtension fresh;
    fresh.ConnectionEnd = ceClient;
    answer = DecodeOne<TTLSRenegotiationIndicationExtension>(list, both, ceClient);
    // This object is not renegotiating, so an answer that carries verify data is refused as
    // malformed, not as a mismatch.
    ExpectHxError([&] { fresh.Check(*answer); }, seInvalidMessage);

    client.SetClientVerifyData(cv, 0, 12);
    client.SetServerVerifyData(sv, 0, 12);
    client.SetRenegotiating();
    TBytes clientForm = {12};
    clientForm.insert(clientForm.end(), cv.begin(), cv.end());
    EXPECT_EQ(EncodeBody(client, ceClient), clientForm);
    TTLSRenegotiationIndicationExtension server;
    server.SetRenegotiating();
    server.SetClientVerifyData(cv, 0, 12);
    server.SetServerVerifyData(sv, 0, 12);
    EXPECT_EQ(EncodeBody(server, ceServer), both);
    client.ConnectionEnd = ceClient;
    client.Check(*DecodeOne<TTLSRenegotiationIndicationExtension>(list, both, ceClient));
    TBytes wrong = both;
    // Byte 0 is the length, 1 to 12 the client's half, 13 to 24 the server's. Index 24 spoils the
    // server's half, index 3 further down the client's, so both halves have to be compared.
    wrong[24] ^= 1;
    ExpectHxError(
        [&] { client.Check(*DecodeOne<TTLSRenegotiationIndicationExtension>(list, wrong, ceClient)); },
        seInvalidRenegotiationInfo);
    wrong = both;
    wrong[3] ^= 1;
    ExpectHxError(
        [&] { client.Check(*DecodeOne<TTLSRenegotiationIndicationExtension>(list, wrong, ceClient)); },
        seInvalidRenegotiationInfo);
    // The server reads the client's half and compares only that.
    server.ConnectionEnd = ceServer;
    server.SecureRenegotiation = true;
    server.Check(*DecodeOne<TTLSRenegotiationIndicationExtension>(list, clientForm, ceServer));
    // Renegotiating without SecureRenegotiation is denied. Its server data was not set either, yet
    // the error is the denial and not a mismatch.
    TTLSRenegotiationIndicationExtension insecure;
    insecure.SetRenegotiating();
    insecure.SetClientVerifyData(cv, 0, 12);
    insecure.ConnectionEnd = ceClient;
    ExpectHxError(
        [&] { insecure.Check(*DecodeOne<TTLSRenegotiationIndicationExtension>(list, both, ceClient)); },
        seRenegotiationDenied);
}

TEST(HxTLSKeyExtensions, PreSharedKeyOffer) {
    TTLSPreSharedKeyExtension psk;
    THxNewSessionTicket t;
    t.Ticket = TBytes(96, 0x77);
    t.ReceivedTime = 1000000;
    t.AgeAdd = 5;
    t.Lifetime = 600;
    psk.AddTicket(t);
    psk.CurrentTime = 1000010;
    const TBytes body = EncodeBody(psk, ceClient);
    // Layout: list length 2, ticket length 2, ticket 96, age 4, binder list length 2, binder
    // length 1, binder 32, in all 139. The age is therefore at 100 to 103 and the binder length at
    // 106.
    ASSERT_EQ(body.size(), 139u);
    // The times are in seconds and the wire wants milliseconds plus AgeAdd: 10 * 1000 + 5, which
    // is 0x2715.
    EXPECT_EQ(TBytes(body.begin() + 100, body.begin() + 104), FromHex("00002715")); // 10,005
    EXPECT_EQ(body[106], 32);
    // Zeros hold the binder's place. The real value covers the hello up to the binders, so it can
    // be computed only after the write.
    EXPECT_EQ(TBytes(body.end() - 32, body.end()), TBytes(32, 0));
    // A ticket of age 10 is still good with a lifetime of 10 and expired with 9.
    psk.GetTicket(0)->Lifetime = 10;
    EXPECT_NO_THROW(EncodeBody(psk, ceClient));
    psk.GetTicket(0)->Lifetime = 9;
    ExpectHxError([&] { EncodeBody(psk, ceClient); }, seSesionTicketTimeExpired);
    // A clock now behind the ticket's stamp gives age 0: the obfuscated age is AgeAdd.
    psk.CurrentTime = 999999;
    const TBytes behind = EncodeBody(psk, ceClient);
    EXPECT_EQ(TBytes(behind.begin() + 100, behind.begin() + 104), FromHex("00000005"));
    psk.CurrentTime = 1000010;
    psk.SelectedIdentity = 1;
    EXPECT_EQ(EncodeBody(psk, ceServer), B({0, 1}));

    TTLSHelloExtensions list;
    EXPECT_EQ(DecodeOne<TTLSPreSharedKeyExtension>(list, B({0, 0}), ceClient)->SelectedIdentity, 0);
    // Two identities and one binder: the first ticket gets it.
    auto* offer = DecodeOne<TTLSPreSharedKeyExtension>(list,
                                                       FromHex("000e"
                                                               "0001aa00000001"
                                                               "0001bb00000002"
                                                               "0003"
                                                               "02cdef"),
                                                       ceServer);
    ASSERT_EQ(offer->Count(), 2);
    EXPECT_STREQ(offer->GetTicket(0)->ClassName(), "THxNewSessionTicketExt");
    EXPECT_EQ(offer->GetTicket(1)->Ticket, B({0xBB}));
    EXPECT_EQ(offer->GetTicket(1)->Lifetime, 2u);
    EXPECT_EQ(offer->GetTicket(0)->Binder, B({0xCD, 0xEF}));
    EXPECT_TRUE(offer->GetTicket(1)->Binder.empty());
    TBytes identity;
    offer->GetIdentity(identity, 0);
    EXPECT_EQ(identity, B({0xAA}));
    // Copies are independent.
    TTLSPreSharedKeyExtension copy;
    copy.Assign(offer);
    // Frees offer and its tickets, so only the copy may be used from here.
    list.Clear();
    EXPECT_EQ(copy.GetTicket(0)->Binder, B({0xCD, 0xEF}));
    copy.Clear();
    EXPECT_EQ(copy.Count(), 0);
}

TEST(HxTLSKeyExtensions, ModesEarlyDataCookieAndEmptyKinds) {
    TTLSPskKeyExchangeModesExtension m;
    EXPECT_EQ(EncodeBody(m, ceClient), B({2, 0, 1}));
    m.Modes = {kemPskWithECDHE};
    EXPECT_EQ(EncodeBody(m, ceClient), B({1, 1}));
    m.Modes = {kemPskOnly};
    EXPECT_EQ(EncodeBody(m, ceClient), B({1, 0}));
    m.Modes.Clear();
    // The mode list may not be empty on the wire, so an empty set is written as PSK only.
    EXPECT_EQ(EncodeBody(m, ceClient), B({1, 0}));
    TTLSHelloExtensions list;
    // Mode 9 is unknown and the second 1 is a repeat; both are tolerated.
    auto* modes = DecodeOne<TTLSPskKeyExchangeModesExtension>(list, B({3, 1, 9, 1}), ceServer);
    EXPECT_TRUE(modes->Modes.Has(kemPskWithECDHE));
    EXPECT_FALSE(modes->Modes.Has(kemPskOnly));

    EXPECT_EQ(DecodeOne<TTLSEarlyDataExtension>(list, B({0, 0, 0x40, 0}), ceClient)->MaxEarlyDataSize,
              16384u);
    EXPECT_EQ(DecodeOne<TTLSEarlyDataExtension>(list, TBytes(), ceClient)->MaxEarlyDataSize, 0u);
    for (const TBytes& bad : {B({0, 0, 0x40}), B({0, 0})})
        ExpectHxError([&] { DecodeOne<TTLSEarlyDataExtension>(list, bad, ceClient); }, seWrongExtensionData);
    TTLSEarlyDataExtension early;
    EXPECT_EQ(EncodeBody(early, ceClient), TBytes());
    early.MaxEarlyDataSize = 16384;
    EXPECT_EQ(EncodeBody(early, ceServer), B({0, 0, 0x40, 0}));

    TTLSCookieExtension c;
    c.Cookie = B({1, 2, 3, 4, 5});
    EXPECT_EQ(EncodeBody(c, ceClient), B({0, 5, 1, 2, 3, 4, 5}));
    EXPECT_EQ(DecodeOne<TTLSCookieExtension>(list, B({0, 5, 1, 2, 3, 4, 5}), ceClient)->Cookie, c.Cookie);
    c.Cookie = TBytes(65536, 1);
    ExpectHxError([&] { EncodeBody(c, ceClient); }, seInvalidInputArgs);

    TTLSSessionTicketExtension st;
    EXPECT_EQ(EncodeBody(st, ceClient), TBytes());
    EXPECT_EQ(DecodeOne<TTLSSessionTicketExtension>(list, B({9, 8}), ceClient)->Ticket, B({9, 8}));
    // A body where none belongs is a malformed extension (decode_error at the peer).
    ExpectHxError([&] { DecodeOne<TTLSExtendedMasterSecretExtension>(list, B({0}), ceClient); },
                  seInvalidMessage);
    EXPECT_NE(DecodeOne<TTLSExtendedMasterSecretExtension>(list, TBytes(), ceClient), nullptr);
    ExpectHxError([&] { DecodeOne<TTLSPostHandshakeAuthExtension>(list, B({0}), ceServer); },
                  seWrongExtensionData);
}

TEST(HxTLSKeyExtensions, TicketWithExtensionsCopiesDeep) {
    THxNewSessionTicketExt t;
    t.Ticket = B({1});
    t.Lifetime = 7;
    auto* early = new TTLSEarlyDataExtension;
    early->MaxEarlyDataSize = 100;
    t.Extensions.Add(early);
    // NewInstance returns an object of the ticket's own class through a base pointer. A plain
    // THxNewSessionTicket would lose the extensions in the Assign.
    std::unique_ptr<THxNewSessionTicket> copy = t.NewInstance();
    copy->Assign(&t);
    auto* c = dynamic_cast<THxNewSessionTicketExt*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Lifetime, 7u);
    ASSERT_EQ(c->Extensions.Count(), 1);
    // Each ticket owns its extensions, so one object held in both lists would be deleted twice.
    EXPECT_NE(c->Extensions.Items(0), early);
    EXPECT_EQ(c->Extensions.Find<TTLSEarlyDataExtension>()->MaxEarlyDataSize, 100u);
}
