// The client's key exchange below TLS 1.3: server parameters read and refused, and the
// ClientKeyExchange with its premaster secret for DHE, ECDHE and RSA (the RSA block
// opened by openssl pkeyutl).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "ClientHandshakeTestUtil.h"
#include "ExtensionTestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/ModpGroupPrimes.h"
#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Adds nothing to THandshakeLayer, so the key exchange can be tested on a real layer without
// running a client's or server's handshake.
class TProbeLayer : public THandshakeLayer {
    TESSALY_CLASS(TProbeLayer, THandshakeLayer)
public:
    using THandshakeLayer::THandshakeLayer;
};

// A client key exchange on a real record layer, without a peer. ServerKeyExchange bodies go in
// through Read, ClientKeyExchange bodies come out of Write, and Alert shows what the record layer
// would have sent. The order of the members matters: Records is built on Road.Options, and
// Exchange on the handshake layer of Records, so they must be created in this order and destroyed
// in reverse.
struct TFixture {
    TRoadOptions Road;
    std::shared_ptr<THxRandom> Random = THxRandom::Create();
    std::unique_ptr<TRecordLayer> Records;
    std::unique_ptr<TClientKeyExchange> Exchange;

    TFixture() {
        Records = std::make_unique<TRecordLayer>(&Road.Options, HandshakeLayerClass<TProbeLayer>(), Random);
        Exchange = std::make_unique<TClientKeyExchange>(*Records->HandshakeLayer(), nullptr, Random);
    }
    void Read(const TBytes& body, THxSSLCipherAlgorithm suite) {
        auto m = MessageView(htServerKeyExchange, body);
        Exchange->ReadServerParameters(*m, suite, Road.Options, &Road.Own);
        // The bodies built here carry no signature, so the parameters have to use up the message
        // to its last byte.
        EXPECT_EQ(m->Remaining(), 0);
    }
    // The ClientKeyExchange body and the premaster secret.
    TBytes Write(THxSSLCipherAlgorithm suite, TBytes& body, THxKey* serverKey = nullptr,
                 THxSSLProtocol current = spTls12) {
        THandshakeMessage out;
        out.Init(htClientKeyExchange);
        // The offered versions and the current one are separate arguments because the RSA exchange
        // uses both: the offer sets the version inside the premaster secret, the current version
        // the framing of the block.
        TBytes premaster =
            Exchange->WriteClientKeyExchange(out, suite, Road.Options.Protocols, current, serverKey);
        // Cuts out the message body: it starts behind the handshake header and ends at the write
        // position, not at the end of the buffer.
        body.assign(out.Data().begin() + out.BodyOffset(), out.Data().begin() + out.WritePosition());
        return premaster;
    }
    // The alert sent, as its two bytes.
    TBytes Alert() {
        // A record header has 5 bytes, so the alert's level and description are bytes 5 and 6: 15
        // 03 03 00 02 02 2F gives 02 2F. With fewer than 7 bytes there was no alert, and the
        // result is empty.
        const TBytes sent = Drain(*Records);
        return sent.size() >= 7 ? TBytes(sent.begin() + 5, sent.begin() + 7) : TBytes();
    }
};

// Writes a two-byte big-endian length and then the value, so 128 bytes start with 00 80. The value
// may have at most 65,535 bytes; a longer one would lose the upper bits of its length.
void AppendVector16(TBytes& out, const TBytes& value) {
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The order prime, generator, public value is the one of the ServerKeyExchange message. No
// signature follows, as Read expects.
TBytes DHBody(const TBigInteger& p, const TBigInteger& g, const TBigInteger& ys) {
    TBytes body;
    AppendVector16(body, p.GetBytes());
    AppendVector16(body, g.GetBytes());
    AppendVector16(body, ys.GetBytes());
    return body;
}

TEST(HxClientHandshakeKeyExchange, DHESecretHasThePrimesLengthAndMatchesTheServers) {
    struct TCase {
        const TBigInteger* Prime;
        size_t Length;
    };
    const TCase cases[] = {{&DHPrime1024(), 128}, {&DHPrime2048(), 256}};
    for (const TCase& c : cases) {
        TFixture f;
        const TBigInteger& p = *c.Prime;
        const TBigInteger g = TBigInteger::CreateFromInt64(2);
        TBytes secret(32);
        f.Random->Random(secret.data(), 32);
        const TBigInteger s = TBigInteger::CreateFromBytes(secret);
        // The test plays the server: it keeps the random 256-bit s and sends g^s mod p. The
        // parameters are read once and serve all the writes below.
        f.Read(DHBody(p, g, g.ModPow(s, p)), caDHE_RSA_AES_128_GCM_SHA256);
        // Many exchanges: a secret with a leading zero byte comes once in 256 draws,
        // and must never reach the premaster secret.
        for (int i = 0; i < 40; ++i) {
            TBytes body;
            const TBytes premaster = f.Write(caDHE_RSA_AES_128_GCM_SHA256, body);
            ASSERT_EQ(premaster.size(), c.Length);
            // TLS below 1.3 strips leading zero bytes from a Diffie-Hellman secret. With a first
            // byte other than zero, the stripped and the padded form are the same. Forty draws
            // meet a short secret in about one run of seven (1 - (255/256)^40 = 0.145), so
            // ShortSecretMovesToTheNextExponent forces that case.
            ASSERT_NE(premaster[0], 0);
            ASSERT_EQ(body.size(), c.Length + 2);
            ASSERT_EQ((body[0] << 8 | body[1]), static_cast<int>(c.Length));
            const TBigInteger yc = TBigInteger::CreateFromBytesRange(body, 2, static_cast<int32_t>(c.Length));
            // The server's side of the exchange: the client's value raised to s must give the same
            // secret, compared at the full length of the prime.
            ASSERT_EQ(yc.ModPow(s, p).GetBytesPadded(static_cast<int32_t>(c.Length)), premaster);
        }
    }
}

TEST(HxClientHandshakeKeyExchange, DHParametersOutsideTheirRangeAreRefused) {
    const TBigInteger& p = DHPrime1024();
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    // The powers of p - 1 are just 1 and p - 1, so the range for the generator and the server's
    // value ends at p - 2.
    const TBigInteger pMinus1 = p.SubtractInt64(1);
    // A value well inside the range, so that the cases using it are refused for their prime or
    // their generator.
    const TBigInteger good = two.ModPow(TBigInteger::CreateFromInt64(12345), p);
    // 127 bytes: a 1016-bit odd number; 128 bytes of 1,023 bits.
    const TBigInteger short1016 = p.ShiftRight(8).Or(one);
    // Setting the lowest bit keeps both numbers odd, so their length is the reason for the refusal
    // and not their parity.
    const TBigInteger short1023 = p.ShiftRight(1).Or(one);
    struct TCase {
        const char* Name;
        TBytes Body;
        const char* Alert; // fatal illegal_parameter (2F) or insufficient_security (47)
        THxErrorCode Code;
    };
    // The length of the prime is judged first: 0, 1 and 2 end with insufficient_security although
    // they would fail other checks as well. Parity and range come into play with a prime of full
    // length, and give illegal_parameter.
    const TCase cases[] = {
        {"1016-bit prime", DHBody(short1016, two, good), "0247", seErrorDiffieHellmanKeyLength},
        {"1023-bit prime in 128 octets", DHBody(short1023, two, good), "0247", seErrorDiffieHellmanKeyLength},
        {"prime 1", DHBody(one, one, one), "0247", seErrorDiffieHellmanKeyLength},
        {"prime 0", DHBody(TBigInteger::CreateFromInt64(0), two, two), "0247", seErrorDiffieHellmanKeyLength},
        {"prime 2", DHBody(two, one, one), "0247", seErrorDiffieHellmanKeyLength},
        {"an even prime of full length", DHBody(p.AddInt64(1), two, good), "022F",
         seIllegalKeyShareParameters},
        {"generator 0", DHBody(p, TBigInteger::CreateFromInt64(0), good), "022F",
         seIllegalKeyShareParameters},
        {"generator 1", DHBody(p, one, good), "022F", seIllegalKeyShareParameters},
        {"generator p - 1", DHBody(p, pMinus1, good), "022F", seIllegalKeyShareParameters},
        {"server value p - 1", DHBody(p, two, pMinus1), "022F", seIllegalKeyShareParameters},
        {"server value p", DHBody(p, two, p), "022F", seIllegalKeyShareParameters},
        {"server value p + 1", DHBody(p, two, p.AddInt64(1)), "022F", seIllegalKeyShareParameters},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFixture f;
        ExpectHxError([&] { f.Read(c.Body, caDHE_RSA_AES_128_CBC_SHA); }, c.Code);
        EXPECT_EQ(f.Alert(), FromHex(c.Alert));
        // A refused group must leave no prime behind, or a later ClientKeyExchange could be made
        // with it.
        EXPECT_EQ(f.Exchange->DHPrime(), nullptr);
    }
    // Server values 0 and 1 come with a full-length field of leading zeros.
    for (int value : {0, 1}) {
        TFixture f;
        TBytes body;
        AppendVector16(body, p.GetBytes());
        AppendVector16(body, two.GetBytes());
        // Padding to 128 bytes gives the field the prime's length, so the value itself is what
        // gets refused.
        AppendVector16(body, TBigInteger::CreateFromInt64(value).GetBytesPadded(128));
        ExpectHxError([&] { f.Read(body, caAnon_AES_128_CBC_SHA); }, seIllegalKeyShareParameters);
    }
    // A server value is any element of the group: one of 127 octets (1,016 bits, one
    // exchange in 256 of a proper 1,024-bit group) or of three is taken, and so is a
    // prime of exactly the minimum.
    for (const TBigInteger& ys : {two.ModPow(TBigInteger::CreateFromInt64(12345), p).ShiftRight(8),
                                  TBigInteger::CreateFromInt64(0x12345)}) {
        SCOPED_TRACE(ys.BitCount());
        TFixture f;
        f.Read(DHBody(p, two, ys), caDHE_RSA_AES_128_CBC_SHA);
        ASSERT_NE(f.Exchange->DHPrime(), nullptr);
        // 1024 bits is the minimum of the default options, and the bound itself is still accepted.
        EXPECT_EQ(f.Exchange->DHPrime()->BitCount(), 1024);
        EXPECT_TRUE(f.Alert().empty());
    }
    // The minimum is the options': 2048 bits refuses the 1024-bit group.
    TFixture strict;
    strict.Road.Options.MinDHEKeyLength = 2048;
    ExpectHxError([&] { strict.Read(DHBody(p, two, good), caDHE_RSA_AES_128_CBC_SHA); },
                  seErrorDiffieHellmanKeyLength);
    EXPECT_EQ(strict.Alert(), FromHex("0247"));
}

// The server's prime is sized on its bytes before any arithmetic: above 10,000 bits the
// group is refused with illegal_parameter and a text naming its size, whatever the
// field's length (leading zero bytes count for nothing).
TEST(HxClientHandshakeKeyExchange, DHPrimeAboveTheBoundIsRefusedOnItsSize) {
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    const auto oddOfBits = [](int32_t bits) {
        // Gives an odd number of exactly the wanted size: for 10,000 bits it is 2^9999 + 1. The
        // accepted rows show that it need not be a prime.
        return TBigInteger::CreateFromInt64(1).ShiftLeft(bits - 1).AddInt64(1);
    };
    const auto body = [&](int32_t bits, int32_t fieldLength) {
        const TBigInteger p = oddOfBits(bits);
        TBytes b;
        // 10,000 bits fill 1,250 bytes. In a field of 65,535 bytes, the most a two-byte length can
        // state, 64,285 zero bytes come before them.
        AppendVector16(b, p.GetBytesPadded(fieldLength));
        AppendVector16(b, two.GetBytes());
        // Half of the prime lies inside the range for a server value, so the size of the prime is
        // the one thing left to refuse.
        AppendVector16(b, p.ShiftRight(1).GetBytes());
        return b;
    };
    struct TCase {
        int32_t Bits;
        int32_t FieldLength;
        const char* Text; // "" when taken
    };
    // The rows sit on both sides of the bound: 10,000 is the last size taken and 10,001 the first
    // refused. 524,280 is 65,535 * 8, the largest prime that the field can hold.
    const TCase cases[] = {
        {10000, 1250, ""},
        {10000, 65535, ""},
        {10001, 1251,
         "The server's Diffie-Hellman group has a prime of 10001 bits, more than the 10000 bits this client "
         "takes"},
        {524280, 65535,
         "The server's Diffie-Hellman group has a prime of 524280 bits, more than the 10000 bits this client "
         "takes"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Bits);
        TFixture f;
        const TBytes b = body(c.Bits, c.FieldLength);
        if (*c.Text == 0) {
            f.Read(b, caDHE_RSA_AES_128_GCM_SHA256);
            ASSERT_NE(f.Exchange->DHPrime(), nullptr);
            EXPECT_EQ(f.Exchange->DHPrime()->BitCount(), c.Bits);
            EXPECT_EQ(f.Alert(), TBytes());
            continue;
        }
        try {
            f.Read(b, caDHE_RSA_AES_128_GCM_SHA256);
            ADD_FAILURE() << "taken";
        } catch (const EHxAlertError& e) {
            EXPECT_EQ(e.ErrorCode(), seIllegalKeyShareParameters);
            EXPECT_EQ(e.Message(), c.Text);
        }
        EXPECT_EQ(f.Alert(), FromHex("022F"));
        EXPECT_EQ(f.Exchange->DHPrime(), nullptr);
    }
}

// The kernel's generator, counting the draws made through it.
class TCountingRandom : public IHxRandom {
public:
    std::shared_ptr<THxRandom> Source = THxRandom::Create();
    // Counts calls, however many bytes each one asks for.
    int Draws = 0;
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        ++Draws;
        Source->RandomRange(buffer, offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        ++Draws;
        Source->Random(buffer, count);
    }
};

// p = a * b with b = 1 (mod a), and the server value b: b is its own square modulo p, so
// the secret is b whatever the exponent, shorter than p. The client tries further
// exponents by stepping the first (a multiplication each, where a draw would cost a
// modular power) and refuses the group with illegal_parameter; a group of a prime never
// gives 64 short secrets in a row.
TEST(HxClientHandshakeKeyExchange, GroupWhoseSecretsAreAlwaysShortIsRefusedForOneModularPower) {
    TCountingRandom bytes;
    TBytes t(250);
    bytes.Source->Random(t.data(), static_cast<int32_t>(t.size()));
    // The top bit gives t its full 2,000 bits. With the lowest bit cleared, a * t is even, so b =
    // a * t + 1 is odd, and so is p = a * b, which gets it past the parity check.
    t.front() |= 0x80;
    t.back() &= 0xFE; // b odd
    const TBigInteger a = TBigInteger::CreateFromInt64(65537);
    const TBigInteger b = a.Multiply(TBigInteger::CreateFromBytes(t)).AddInt64(1);
    const TBigInteger p = a.Multiply(b);
    // Checks the construction before it is used. b is 1 modulo a and 0 modulo b, and so is each of
    // its powers, so b^12345 is b again modulo a * b.
    ASSERT_EQ(b.ModPow(TBigInteger::CreateFromInt64(12345), p).CompareTo(b), 0);
    // b has about 2,016 bits and p about 2,032, that is 252 against 254 bytes, so each secret
    // falls short of the prime's length.
    ASSERT_LT((b.BitCount() + 7) / 8, (p.BitCount() + 7) / 8);
    TFixture f;
    auto random = std::make_shared<TCountingRandom>();
    // Replaces the fixture's exchange by one whose draws are counted. This has to come before
    // Read, because the exchange holds the server's parameters.
    f.Exchange = std::make_unique<TClientKeyExchange>(*f.Records->HandshakeLayer(), nullptr, random);
    f.Read(DHBody(p, TBigInteger::CreateFromInt64(2), b), caDHE_RSA_AES_128_GCM_SHA256);
    TBytes body;
    try {
        f.Write(caDHE_RSA_AES_128_GCM_SHA256, body);
        ADD_FAILURE() << "the group was taken";
    } catch (const EHxAlertError& e) {
        EXPECT_EQ(e.ErrorCode(), seIllegalKeyShareParameters);
        EXPECT_EQ(e.Message(),
                  Format("The server's Diffie-Hellman group of %d bits gave a secret shorter than "
                         "its prime for 64 exponents in a row, as no group of a prime does",
                         p.BitCount()));
    }
    // Drawing each of the 64 exponents afresh would show as 64 here. One draw means that the
    // others were made by stepping from the first.
    EXPECT_EQ(random->Draws, 1);
    EXPECT_EQ(f.Alert(), FromHex("022F"));
    EXPECT_TRUE(body.empty());
}

// Hands out the bytes it was given as the next draw.
class TScriptedRandom : public IHxRandom {
public:
    // Must hold at least as many bytes as a draw asks for. The bytes are not used up: a second
    // draw gets the same ones.
    TBytes Next;
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        std::copy_n(Next.begin(), count, buffer.begin() + offset);
    }
    void Random(void* buffer, int32_t count) override { std::memcpy(buffer, Next.data(), count); }
};

// An exponent whose secret is a byte short moves on to the next exponents (one
// multiplication each) until the secret has the prime's full length: the client's value
// and the premaster secret belong to the exponent it stopped at, as the server computes.
TEST(HxClientHandshakeKeyExchange, ShortSecretMovesToTheNextExponent) {
    const TBigInteger& p = DHPrime1024();
    const TBigInteger g = TBigInteger::CreateFromInt64(2);
    // A fixed server secret will do, since the search below varies the client's exponent.
    const TBigInteger s = TBigInteger::CreateFromInt64(0x5DEECE66DLL);
    const TBigInteger ys = g.ModPow(s, p);
    // An exponent of 64 bytes (the client's size for this prime) whose secret is short,
    // found by stepping from a random one.
    auto random = std::make_shared<TScriptedRandom>();
    random->Next.resize(64);
    THxRandom::Create()->Random(random->Next.data(), 64);
    // Keeps the exponent at its full 64 bytes and leaves room above for the steps. The check after
    // the search confirms that no carry has reached this byte.
    random->Next[0] = 0x40;
    TBigInteger x = TBigInteger::CreateFromBytes(random->Next);
    TBigInteger z = ys.ModPow(x, p);
    // A secret of more than 1,016 bits needs all 128 bytes, so the search goes on until one fits
    // in 127. Adding 1 to x multiplies ys^x by ys once more, which spares a modular power for each
    // try. About one secret in 256 is short, so 20,000 tries are ample.
    for (int i = 0; i < 20000 && z.BitCount() > 1016; ++i) {
        z = z.Multiply(ys).Modulo(p);
        x = x.AddInt64(1);
    }
    ASSERT_LE(z.BitCount(), 1016);
    // The client's draw will now be exactly the exponent found to give a short secret.
    random->Next = x.GetBytesPadded(64);
    ASSERT_EQ(random->Next[0], 0x40);
    TFixture f;
    f.Exchange = std::make_unique<TClientKeyExchange>(*f.Records->HandshakeLayer(), nullptr, random);
    f.Read(DHBody(p, g, ys), caDHE_RSA_AES_128_GCM_SHA256);
    TBytes body;
    const TBytes premaster = f.Write(caDHE_RSA_AES_128_GCM_SHA256, body);
    ASSERT_EQ(premaster.size(), 128u);
    EXPECT_NE(premaster[0], 0);
    // The two bytes in front of the client's value are its length.
    const TBigInteger yc = TBigInteger::CreateFromBytesRange(body, 2, 128);
    EXPECT_EQ(yc.ModPow(s, p).GetBytesPadded(128), premaster);
    // The exponent used is a later one than the short secret's.
    bool found = false;
    // Looks for the client's value among g^(x+1), g^(x+2) and so on. g^x itself is not compared,
    // so a client that stayed with the short secret's exponent would not be found.
    TBigInteger later = g.ModPow(x, p);
    for (int step = 1; step <= HxClientHandshakeLayerConsts::MaxDHExponents && !found; ++step) {
        later = later.Multiply(g).Modulo(p);
        found = later.CompareTo(yc) == 0;
    }
    EXPECT_TRUE(found);
}

// Each modular power is a step of the handshake: none starts once its time is up, and
// the time-out is the handshake's own.
TEST(HxClientHandshakeKeyExchange, NoModularPowerStartsOnceTheHandshakesTimeIsUp) {
    const TBigInteger& p = DHPrime2048();
    const TBigInteger g = TBigInteger::CreateFromInt64(2);
    TFixture f;
    f.Read(DHBody(p, g, g.ModPow(TBigInteger::CreateFromInt64(0x123456789), p)),
           caDHE_RSA_AES_128_GCM_SHA256);
    // A deadline one millisecond in the past makes the time run out before the first power,
    // without any waiting. The 5000 is the time-out that the error text states.
    f.Records->SetHandshakeDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1), 5000);
    TBytes body;
    try {
        f.Write(caDHE_RSA_AES_128_GCM_SHA256, body);
        ADD_FAILURE() << "the exchange ran after the deadline";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seConnectionTimeout);
        EXPECT_EQ(e.Message(), "The TLS handshake did not end within its time-out of 5000 milliseconds");
    }
    EXPECT_TRUE(body.empty());
    // With a new deadline the same exchange succeeds, so the time-out has left the server's
    // parameters in place. 256 is the byte length of the 2048-bit prime.
    f.Records->SetHandshakeDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(5), 300000);
    EXPECT_EQ(f.Write(caDHE_RSA_AES_128_GCM_SHA256, body).size(), 256u);
}

// Builds curve type 3 (named curve), the two-byte group code, a one-byte length and the point: for
// secp256r1 this is 03 00 17 41 and 65 bytes. The point must stay under 256 bytes to fit that
// length.
TBytes ECBody(uint16_t code, const TBytes& point) {
    TBytes body{3, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                static_cast<uint8_t>(point.size())};
    body.insert(body.end(), point.begin(), point.end());
    return body;
}

TEST(HxClientHandshakeKeyExchange, ECDHESecretMatchesTheServersOnEachCurve) {
    for (THxECName curve : {x25519, secp256r1, secp384r1, secp521r1}) {
        SCOPED_TRACE(static_cast<int>(curve));
        TFixture f;
        // The client has to have offered the curve in its own extensions, or Read refuses the
        // server's parameters, as ECParametersRefused shows.
        auto* groups = new TTLSSupportedGroupsExtension();
        groups->Add(curve);
        f.Road.Own.Add(groups);
        auto server = THxKey::Create(DatabaseRoadInstance());
        server->GenerateEC(curve, f.Random);
        const THxECData& ec = server->ECData();
        f.Read(ECBody(NamedGroupCodes[curve], ec.Cryptography->EncodePoint(ec.PublicPoint.get())),
               caECDHE_RSA_AES_128_GCM_SHA256);
        TBytes body;
        const TBytes premaster = f.Write(caECDHE_RSA_AES_128_GCM_SHA256, body);
        // An EC point has a single length byte in front, where the Diffie-Hellman value has two.
        ASSERT_EQ(body[0] + 1u, body.size());
        auto clientPoint = ec.Cryptography->DecodePoint(body, 1, body[0]);
        auto shared = ec.Cryptography->MultiplyPoint(clientPoint.get(), ec.PrivateKey.get());
        // For x25519 the secret is the 32 bytes of the result as they stand. For the other curves
        // it is the x coordinate alone, padded to the size of the field, so leading zeros stay: 66
        // bytes for secp521r1 whatever the value.
        TBytes expected;
        if (auto* u = dynamic_cast<THxECPointX25519*>(shared.get()))
            expected.assign(u->Data, u->Data + 32);
        else
            expected = dynamic_cast<THxECPointBI*>(shared.get())->X->GetBytesPadded(ec.Cryptography->Size);
        EXPECT_EQ(premaster, expected);
        EXPECT_EQ(static_cast<int32_t>(premaster.size()), curve == x25519 ? 32 : ec.Cryptography->Size);
    }
}

TEST(HxClientHandshakeKeyExchange, ECParametersRefused) {
    auto p256 = THxKey::Create(DatabaseRoadInstance());
    p256->GenerateEC(secp256r1);
    const TBytes point = p256->ECData().Cryptography->EncodePoint(p256->ECData().PublicPoint.get());
    TBytes offCurve = point;
    // Flipping the lowest bit of y leaves the length and the leading form byte as they were, so
    // the curve equation is what fails.
    offCurve.back() ^= 1;
    TBytes body1 = ECBody(0x0017, point);
    // Type 1 announces a curve spelled out by its parameters instead of a named one.
    body1[0] = 1;
    struct TCase {
        const char* Name;
        TBytes Body;
        bool Alert;
        THxErrorCode Code;
    };
    // The Alert flag tells which refusals send illegal_parameter themselves: the curve that was
    // not offered and the point off the curve. The other three just throw. The 64-byte point is
    // the 65-byte one without its leading form byte.
    const TCase cases[] = {
        {"explicit prime curve", body1, false, seECurveDomainTypeNotSupported},
        {"finite-field group code", ECBody(0x0100, point), false, seInvalidEllipticCurveName},
        {"curve not offered", ECBody(0x0018, point), true, seVerifyKeyExAlgFailed},
        {"64-byte point", ECBody(0x0017, TBytes(point.begin() + 1, point.end())), false, seInvalidMessage},
        {"point off the curve", ECBody(0x0017, offCurve), true, seWrongECPointFormat},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFixture f;
        auto* groups = new TTLSSupportedGroupsExtension();
        groups->Add(secp256r1);
        f.Road.Own.Add(groups);
        ExpectHxError([&] { f.Read(c.Body, caECDHE_ECDSA_AES_128_CBC_SHA); }, c.Code);
        EXPECT_EQ(f.Alert(), c.Alert ? FromHex("022F") : TBytes());
        // A refused point must not be kept, or a secret could be computed from it later.
        EXPECT_EQ(f.Exchange->ServerECPoint(), nullptr);
    }
}

TEST(HxClientHandshakeKeyExchange, X25519ZeroSecretIsRefused) {
    // u = 0 and u = 1 are of small order: every scalar gives the zero result.
    for (uint8_t u : {0, 1}) {
        TFixture f;
        auto* groups = new TTLSSupportedGroupsExtension();
        groups->Add(x25519);
        f.Road.Own.Add(groups);
        TBytes point(32, 0);
        point[0] = u;
        // Both points have the right length, so Read takes them. The refusal comes in Write, where
        // the multiplication shows the zero result.
        f.Read(ECBody(0x001D, point), caECDHE_RSA_AES_256_GCM_SHA384);
        TBytes body;
        ExpectHxError([&] { f.Write(caECDHE_RSA_AES_256_GCM_SHA384, body); }, seIllegalKeyShareParameters);
    }
}

TEST(HxClientHandshakeKeyExchange, NoServerParametersMeansNoSecret) {
    for (THxSSLCipherAlgorithm suite :
         {caDHE_RSA_AES_128_CBC_SHA, caAnon_AES_128_CBC_SHA, caECDHE_RSA_AES_128_CBC_SHA}) {
        TFixture f;
        TBytes body;
        ExpectHxError([&] { f.Write(suite, body); }, seInternalError);
        // Hex 50 is internal_error. For these suites ReadServerParameters has to come before
        // WriteClientKeyExchange, since the secret is made from what it stored.
        EXPECT_EQ(f.Alert(), FromHex("0250"));
    }
    // And an RSA or TLS 1.3 suite takes no ServerKeyExchange at all.
    for (THxSSLCipherAlgorithm suite : {caRSA_AES_128_CBC_SHA, caAES_128_GCM_SHA256}) {
        TFixture f;
        ExpectHxError(
            [&] {
                // The group itself would be accepted, so the suite is the reason for the refusal.
                f.Read(DHBody(DHPrime1024(), TBigInteger::CreateFromInt64(2), DHPrime1024().ShiftRight(1)),
                       suite);
            },
            seErrorServerKeyExchangeNonExportable);
    }
}

// The RSA block as openssl opens it with the certificate's private key.
TEST(HxClientHandshakeKeyExchange, RSAPremasterCarriesTheHighestOfferedVersion) {
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        GTEST_SKIP() << "openssl not installed";
    TTempDir dir;
    const std::string key = dir.Path() + "/key.pem";
    const std::string cert = dir.Path() + "/cert.pem";
    {
        // The -nodes option leaves the key file without a passphrase, so the later openssl calls
        // can read it unattended.
        TPeerProcess req({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                          cert, "-subj", "/CN=localhost", "-days", "1"});
        ASSERT_EQ(req.Wait(60000), 0) << req.ReadAll();
    }
    const std::string der = dir.Path() + "/public.der";
    {
        // Writes the bare PKCS#1 public key, the form that DecodePKCS1Key reads below. The
        // client's side thus gets no private part, and the block has to be opened by openssl.
        TPeerProcess rsa({openssl, "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", der});
        ASSERT_EQ(rsa.Wait(30000), 0) << rsa.ReadAll();
    }
    std::ifstream derFile(der, std::ios::binary);
    const TBytes publicDer((std::istreambuf_iterator<char>(derFile)), std::istreambuf_iterator<char>());
    auto serverKey = THxKey::Create(DatabaseRoadInstance());
    ASSERT_TRUE(serverKey->DecodePKCS1Key(publicDer, aaRSA, true));
    struct TCase {
        THxSSLProtocols Offered;
        THxSSLProtocol Current;
        const char* Version;
        bool Prefixed;
    };
    // The version is the highest one offered, not the one in use: an offer of up to TLS 1.2 with
    // TLS 1.0 current still gives 0303. TLS 1.3 in the offer does not raise it above 0303. SSL 3.0
    // sends the block without the two length bytes that TLS puts in front.
    const TCase cases[] = {
        {{spTls1, spTls11, spTls12}, spTls1, "0303", true},
        {{spTls1, spTls12, spTls13}, spTls12, "0303", true},
        {{spSsl3, spTls1, spTls11}, spTls11, "0302", true},
        {{spSsl3}, spSsl3, "0300", false},
    };
    for (const TCase& c : cases) {
        TFixture f;
        f.Road.Options.Protocols = c.Offered;
        TBytes body;
        const TBytes premaster = f.Write(caRSA_AES_128_CBC_SHA, body, serverKey.get(), c.Current);
        // Two bytes of version and 46 random ones.
        ASSERT_EQ(premaster.size(), 48u);
        EXPECT_EQ(TBytes(premaster.begin(), premaster.begin() + 2), FromHex(c.Version));
        TBytes block = body;
        if (c.Prefixed) {
            // A 2048-bit key makes a block of 256 bytes, and the length in front adds two. openssl
            // wants the bare block, so the prefix is cut off.
            ASSERT_EQ(body.size(), 258u);
            EXPECT_EQ(body[0] << 8 | body[1], 256);
            block.erase(block.begin(), block.begin() + 2);
        } else {
            ASSERT_EQ(body.size(), 256u);
        }
        const std::string in = dir.Path() + "/block.bin";
        const std::string out = dir.Path() + "/premaster.bin";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl opens it.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        TPeerProcess decrypt({openssl, "pkeyutl", "-decrypt", "-inkey", key, "-in", in, "-out", out,
                              "-pkeyopt", "rsa_padding_mode:pkcs1"});
        ASSERT_EQ(decrypt.Wait(30000), 0) << decrypt.ReadAll();
        std::ifstream opened(out, std::ios::binary);
        const TBytes plain((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
        // The bytes that openssl recovers must be the ones the client goes on to derive its keys
        // from.
        EXPECT_EQ(plain, premaster);
    }
    // An RSA suite needs the server's key to encrypt to, so a missing one is refused. The DHE and
    // ECDHE tests above pass none.
    TFixture f;
    TBytes body;
    ExpectHxError([&] { f.Write(caRSA_AES_128_CBC_SHA, body, nullptr); }, seServerCertificateNotReceived);
}

} // namespace
} // namespace tessaly
