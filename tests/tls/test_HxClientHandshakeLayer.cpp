// The client handshake layer against scripted server flights: what real servers will not
// send (downgrade sentinels, an unoffered suite or curve, compression, extensions never
// offered, a missing ServerKeyExchange, a ticket without the extension, renegotiation
// without RFC 5746) and the alert, or its absence, that each gets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "ClientHandshakeTestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/QvRNG.h"
#include "tls/HxClientHandshakeLayer.h"
#include "transport/SocketTestUtil.h"

namespace tessaly {
namespace {

using namespace testutil;

// Builds a ServerHello message from hex fields, each with a default, so a test changes only what
// it is about. Nothing is checked here: a test may write a version, a suite or an extension block
// length that no server should send.
struct TServerHello {
    std::string Version = "0303";
    std::string RandomTail = "3333333333333333"; // the last 8 bytes of the random
    uint16_t Suite = 0x002F;
    uint8_t Compression = 0;
    // The block starts with its own two-byte length, which Bytes() neither computes nor corrects.
    // Here 0005 covers type FF01, length 0001 and one byte 00. A test that adds an extension must
    // raise the length itself, or leave it wrong on purpose.
    std::string Extensions = "0005FF01000100"; // renegotiation_info, empty
    size_t SessionIdLength = 0;

    TBytes Bytes() const {
        TBytes body = FromHex(Version);
        // 24 filler bytes and the 8 of RandomTail make the 32-byte random. The tail is separate
        // because a downgrade sentinel sits in those last 8 bytes.
        body.insert(body.end(), 24, 0x22);
        const TBytes tail = FromHex(RandomTail);
        body.insert(body.end(), tail.begin(), tail.end());
        // The length byte and the id come from the same count, so even 33, one over the limit,
        // gives a message whose fields still line up and only the limit is broken.
        body.push_back(static_cast<uint8_t>(SessionIdLength));
        body.insert(body.end(), SessionIdLength, 0x55);
        body.push_back(static_cast<uint8_t>(Suite >> 8));
        body.push_back(static_cast<uint8_t>(Suite));
        body.push_back(Compression);
        const TBytes extensions = FromHex(Extensions);
        body.insert(body.end(), extensions.begin(), extensions.end());
        return Message(2, body);
    }
};

// A client after its ClientHello, fed records as a server would send them.
struct TScriptedClient {
    // Records is given the address of Road.Options, so Road is declared first: members are
    // destroyed in reverse order, and the options outlive the record layer.
    TRoadOptions Road;
    std::unique_ptr<TRecordLayer> Records;
    TRecordMessage Incoming;
    TReceiveBuffer Application{16384};
    TBytes Hello;
    TBytes LastSent;

    // TLS 1.3 and SSL 3.0 are left out by default; a test that needs either passes its own set.
    explicit TScriptedClient(THxSSLProtocols protocols = THxSSLProtocols{spTls1, spTls11, spTls12}) {
        Road.Options.Protocols = protocols;
        // The certificate used by the flights here is self-signed, and the tests expect the
        // handshake to get past it to the message they are about.
        Road.Options.TrustServerCertificate = true;
        // caAES_128_GCM_SHA256 is the TLS 1.3 suite 1301. It is enabled for every client here,
        // even one that offers TLS 1.2 at most, and that lets a case tell a suite enabled in the
        // options from one really offered in the hello.
        THxSSLCipherAlgorithmArray suites = RoadSuites();
        suites.push_back(caAnon_AES_128_CBC_SHA);
        suites.push_back(caAES_128_GCM_SHA256);
        Road.Options.SetCipherAlgorithms(suites);
    }
    // Kept apart from the constructor so that a test can still change Road.Options, such as
    // setting a session to resume, before the hello is built. Records is null until this runs, so
    // Layer() and the feeding methods need it first.
    void Start() {
        Records = std::make_unique<TRecordLayer>(&Road.Options, HandshakeLayerClass<TClientHandshakeLayer>(),
                                                 THxRandom::Create());
        Records->StartHandshake();
        // Draining here keeps the ClientHello record for tests that echo or compare parts of it,
        // and leaves only the client's later output for FeedMessages to collect.
        Hello = Drain(*Records);
    }
    // The downcast holds because Start() hands the record layer TClientHandshakeLayer as its
    // handshake layer class.
    TClientHandshakeLayer& Layer() { return static_cast<TClientHandshakeLayer&>(*Records->HandshakeLayer()); }
    // Appends the bytes at the write offset and lets the record layer process them, as if they had
    // just come from a socket. Errors come out as exceptions. The tests pass whole records, so the
    // count in `missing` is not looked at.
    void Feed(const TBytes& record) {
        // Room is made before the copy, since std::copy writes straight into the buffer and does
        // not grow it.
        Incoming.EnsureSpace(static_cast<int32_t>(record.size()));
        std::copy(record.begin(), record.end(), Incoming.Data->begin() + Incoming.WriteOffset);
        Incoming.WriteOffset += static_cast<int32_t>(record.size());
        int32_t missing = 0;
        Records->ProcessReceived(Incoming, Application, missing);
    }
    // Feeds handshake messages in one record; returns the error's code (seSuccess when
    // none) and leaves in `alert` the two alert bytes sent (empty when none).
    THxErrorCode FeedMessages(const TBytes& messages, TBytes& alert, std::string* text = nullptr) {
        // The error is caught rather than passed on, because the alert is read from the output
        // after the failure. `text` is written only when something was thrown, so a caller's
        // string keeps its old value on success.
        THxErrorCode code = seSuccess;
        try {
            Feed(Record(22, messages));
        } catch (const EHxError& e) {
            code = e.ErrorCode();
            if (text != nullptr)
                *text = e.Message();
        }
        const TBytes sent = Drain(*Records);
        LastSent = sent;
        alert.clear();
        // Walks the output record by record: a 5-byte header with the type at 0 and the length at
        // 3 and 4, then the body. For 15 03 03 00 02 02 2F, the type is 21, the alert becomes 02
        // 2F and the next offset is 7. If there are several alerts, the last one stays. The two
        // bytes are readable only while the client sends in the clear; once its cipher is on they
        // would be ciphertext.
        for (size_t i = 0; i + 5 <= sent.size(); i += 5 + (sent[i + 3] << 8 | sent[i + 4]))
            if (sent[i] == 21)
                alert.assign(sent.begin() + static_cast<long>(i) + 5,
                             sent.begin() + static_cast<long>(i) + 7);
        return code;
    }
};

// Each case gives a fresh client one ServerHello and checks the error code, the alert bytes and,
// where given, the text. A refusal ends the handshake, so a client cannot be shared between cases.
TEST(HxClientHandshakeLayer, ServerHelloRefusals) {
    struct TCase {
        const char* Name;
        THxSSLProtocols Protocols;
        TServerHello Hello;
        THxErrorCode Code;
        // Level, then description: 02 is fatal, 2F illegal_parameter, 6E unsupported_extension, 46
        // protocol_version, 28 handshake_failure and 32 decode_error.
        const char* Alert; // "" for none
        const char* Text;  // "" for the code's own
    };
    const THxSSLProtocols upTo12{spTls1, spTls11, spTls12};
    const THxSSLProtocols upTo13{spTls1, spTls11, spTls12, spTls13};
    const THxSSLProtocols road{spSsl3, spTls1, spTls11, spTls12};
    // The arguments are copied into the strings of the struct. One case depends on this, as it
    // passes the c_str() of a temporary that is gone once the table is built.
    auto hello = [](const char* version, const char* tail, uint16_t suite, uint8_t compression,
                    const char* extensions) {
        TServerHello h;
        h.Version = version;
        h.RandomTail = tail;
        h.Suite = suite;
        h.Compression = compression;
        h.Extensions = extensions;
        return h;
    };
    const char* reneg = "0005FF01000100";
    // Extension blocks are counted by hand. 000E is 14: 5 bytes of renegotiation_info and 9 of
    // ALPN. 001D is 29: a 4-byte header and 0x19 = 25 bytes, made of the length 0x18 and 24 bytes
    // of data. The GREASE case under TLS 1.3 also fails to echo the session id, yet expects
    // unsupported_extension, so the extension check must come before the session id check. Unknown
    // type 1234 appears as decimal 4660 in its text.
    const TCase cases[] = {
        {"TLS 1.2 with the TLS 1.2 sentinel, TLS 1.3 offered", upTo13,
         hello("0303", "444F574E47524401", 0x002F, 0, reneg), seIllegalRandomParameter, "022F", ""},
        {"TLS 1.2 with the TLS 1.1 sentinel, TLS 1.3 offered", upTo13,
         hello("0303", "444F574E47524400", 0x002F, 0, reneg), seIllegalRandomParameter, "022F", ""},
        {"TLS 1.1 with the TLS 1.1 sentinel, TLS 1.2 offered", upTo12,
         hello("0302", "444F574E47524400", 0x002F, 0, reneg), seIllegalRandomParameter, "022F", ""},
        {"suite never offered", upTo12, hello("0303", "3333333333333333", 0x0005, 0, reneg),
         seVerifyEncAlgFailed, "022F", ""},
        {"unknown suite code", upTo12, hello("0303", "3333333333333333", 0x1234, 0, reneg),
         seVerifyEncAlgFailed, "022F", ""},
        // Suites the version chosen does not allow, and one allowed by the options but
        // never offered (a TLS 1.3 suite in a hello of TLS 1.2 at most): illegal_parameter.
        {"GCM suite with TLS 1.0", upTo12, hello("0301", "3333333333333333", 0x009C, 0, reneg),
         seInvalidCipherAlgorithm, "022F", "Invalid cipher algorithm"},
        {"SHA-256 CBC suite with TLS 1.1", upTo12, hello("0302", "3333333333333333", 0x003C, 0, reneg),
         seInvalidCipherAlgorithm, "022F", "Invalid cipher algorithm"},
        {"SHA-384 CBC suite with TLS 1.0", upTo12, hello("0301", "3333333333333333", 0xC028, 0, reneg),
         seInvalidCipherAlgorithm, "022F", "Invalid cipher algorithm"},
        {"TLS 1.3 suite never offered", upTo12, hello("0303", "3333333333333333", 0x1301, 0, reneg),
         seVerifyEncAlgFailed, "022F", ""},
        // An extension the hello did not ask for: unsupported_extension (RFC 5246 7.4.1.4,
        // RFC 8446 4.2), GREASE and a known one alike, under either version.
        {"GREASE extension in a ServerHello", upTo12,
         hello("0303", "3333333333333333", 0x002F, 0, "0009FF010001001A1A0000"), seUnsupportedExtension,
         "026E", "Unsupported extension: TTLSGreaseExtension"},
        {"GREASE extension in a TLS 1.3 ServerHello", upTo13,
         hello("0303", "3333333333333333", 0x1301, 0, "000A002B000203041A1A0000"), seUnsupportedExtension,
         "026E", "Unsupported extension: TTLSGreaseExtension"},
        {"ALPN never offered", upTo12,
         hello("0303", "3333333333333333", 0x002F, 0, "000EFF01000100001000050003026832"),
         seUnsupportedExtension, "026E", ""},
        {"DEFLATE chosen", upTo12, hello("0303", "3333333333333333", 0x002F, 1, reneg),
         seVerifyCompressAlgFailed, "022F", ""},
        {"compression method 2", upTo12, hello("0303", "3333333333333333", 0x002F, 2, reneg),
         seInvalidCompressionAlgorithm, "", ""},
        {"major version 2", upTo12, hello("0203", "3333333333333333", 0x002F, 0, reneg), seNotAgreeOnProtocol,
         "0246", ""},
        {"SSL 3.0 not offered", upTo12, hello("0300", "3333333333333333", 0x002F, 0, reneg),
         seNotAgreeOnProtocol, "0246", ""},
        {"SSL 3.0 with a SHA-256 suite", road, hello("0300", "3333333333333333", 0x003C, 0, reneg),
         seInvalidCipherAlgorithm, "022F", ""},
        {"SSL 3.0 with extended master secret", road,
         hello("0300", "3333333333333333", 0x002F, 0, "0009FF0100010000170000"), seWrongExtensionData, "022F",
         ""},
        {"session ticket never offered", upTo12, hello("0303", "3333333333333333", 0x002F, 0, "000400230000"),
         seUnsupportedExtension, "026E", "Unsupported extension: TTLSSessionTicketExtension"},
        {"signature algorithms in a ServerHello", upTo12,
         hello("0303", "3333333333333333", 0x002F, 0, "0008000D000400020401"), seUnsupportedExtension, "026E",
         "Unsupported extension: TTLSSignatureAlgorithmsExtension"},
        {"extension of no known kind", upTo12, hello("0303", "3333333333333333", 0x002F, 0, "000412340000"),
         seUnknownExtensionClass, "026E", "Unknown extension class type: 4660"},
        {"supported versions with legacy version TLS 1.0", upTo13,
         hello("0301", "3333333333333333", 0x002F, 0, "0006002B00020304"), seUnsupportedExtension, "026E",
         "Unsupported extension: 43"},
        {"supported versions with legacy version TLS 1.1", upTo13,
         hello("0302", "3333333333333333", 0x002F, 0, "0006002B00020304"), seUnsupportedExtension, "026E",
         "Unsupported extension: 43"},
        {"TLS 1.3 not echoing the session id", upTo13,
         hello("0303", "3333333333333333", 0x1301, 0, "0006002B00020304"), seIllegalSessionIDParameter,
         "022F", ""},
        {"supported versions choosing TLS 1.2", upTo13,
         hello("0303", "3333333333333333", 0x002F, 0, "0006002B00020303"), seWrongExtensionData, "022F", ""},
        {"renegotiation data on a first handshake", upTo12,
         hello("0303", "3333333333333333", 0x002F, 0, ("001DFF01001918" + std::string(48, 'A')).c_str()),
         seInvalidMessage, "0228", ""},
        {"extension block longer than the message", upTo12,
         hello("0303", "3333333333333333", 0x002F, 0, "0009FF01000100"), seInvalidMessage, "0232", ""},
        {"bytes after the extension block", upTo12,
         hello("0303", "3333333333333333", 0x002F, 0, "0005FF0100010000"), seInvalidMessage, "0232", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedClient client(c.Protocols);
        client.Start();
        TBytes alert;
        std::string text;
        EXPECT_EQ(client.FeedMessages(c.Hello.Bytes(), alert, &text), c.Code) << text;
        // An empty Alert turns into an empty byte vector, so this also proves that no alert went
        // out in the case that expects none.
        EXPECT_EQ(alert, FromHex(c.Alert));
        if (*c.Text != 0) {
            EXPECT_EQ(text, c.Text);
        }
    }
    // A session id longer than 32 bytes: illegal_parameter, whichever version.
    for (const THxSSLProtocols& protocols : {upTo12, upTo13}) {
        TScriptedClient client(protocols);
        client.Start();
        TServerHello hello;
        // Suite, version and extensions stay at values that other tests see accepted, so the id
        // length is the only reason left to refuse.
        hello.SessionIdLength = 33;
        TBytes alert;
        EXPECT_EQ(client.FeedMessages(hello.Bytes(), alert), seIllegalSessionIDParameter);
        EXPECT_EQ(alert, FromHex("022F"));
    }
}

// The counterpart of the refusals: a sentinel counts only if the client offered something higher
// than the server chose. A check that looked at the sentinel alone would break handshakes with
// servers that are merely newer than the client's settings.
TEST(HxClientHandshakeLayer, ServerHelloAccepted) {
    struct TCase {
        const char* Name;
        THxSSLProtocols Protocols;
        const char* Version;
        const char* Tail;
        THxSSLProtocol Protocol;
    };
    const TCase cases[] = {
        {"TLS 1.2 sentinel without a TLS 1.3 offer",
         {spTls1, spTls11, spTls12},
         "0303",
         "444F574E47524401",
         spTls12},
        {"TLS 1.1 sentinel with TLS 1.1 the highest offer",
         {spTls1, spTls11},
         "0301",
         "444F574E47524400",
         spTls1},
        {"plain TLS 1.0", {spTls1, spTls11, spTls12}, "0301", "3333333333333333", spTls1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedClient client(c.Protocols);
        client.Start();
        TServerHello hello;
        hello.Version = c.Version;
        hello.RandomTail = c.Tail;
        // 000F is 15: 5 bytes of renegotiation_info, 4 of an empty extended_master_secret (0017)
        // and 6 of ec_point_formats (000B) listing the uncompressed format. The second one is what
        // makes ExtendedMasterSecret() true below.
        hello.Extensions = "000FFF0100010000170000000B00020100";
        TBytes alert;
        EXPECT_EQ(client.FeedMessages(hello.Bytes(), alert), seSuccess);
        EXPECT_TRUE(alert.empty());
        EXPECT_EQ(client.Layer().GetProtocol(), c.Protocol);
        EXPECT_TRUE(client.Layer().ParametersFixed());
        EXPECT_TRUE(client.Layer().ExtendedMasterSecret());
        EXPECT_EQ(client.Layer().SessionInfo().CipherAlgorithm(), caRSA_AES_128_CBC_SHA);
        // A ServerHelloDone before the Certificate is out of order.
        EXPECT_EQ(client.FeedMessages(Message(14, {}), alert), seUnexpectedPacketType);
        EXPECT_EQ(alert, FromHex("020A"));
    }
}

// A certificate made by openssl for the flights that need one.
const TBytes& CertificateDer() {
    // Made once per process, on first use, since generating an RSA key is slow. The result is
    // empty both when openssl is not found and when it exits with an error, and the tests that
    // need a certificate skip themselves on an empty one.
    static const TBytes der = [] {
        TBytes out;
        const std::string openssl = FindProgram("openssl");
        if (openssl.empty())
            return out;
        TTempDir dir;
        TPeerProcess req({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          dir.Path() + "/k.pem", "-out", dir.Path() + "/c.der", "-outform", "DER", "-subj",
                          "/CN=localhost", "-days", "2"});
        if (req.Wait(60000) != 0)
            return out;
        // Read before the lambda returns, because the temporary directory lives only as long as
        // `dir`.
        std::ifstream in(dir.Path() + "/c.der", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return out;
    }();
    return der;
}

// Wraps the certificate in the form used up to TLS 1.2: a three-byte list length, then a
// three-byte length for the one entry. A certificate of 784 bytes gives 00 03 10 for the entry and
// 00 03 13, three more, for the list. TLS 1.3 has further fields, so this does not fit its
// flights.
TBytes CertificateMessage() {
    const TBytes& der = CertificateDer();
    TBytes list{static_cast<uint8_t>(der.size() >> 16), static_cast<uint8_t>(der.size() >> 8),
                static_cast<uint8_t>(der.size())};
    list.insert(list.end(), der.begin(), der.end());
    TBytes body{static_cast<uint8_t>(list.size() >> 16), static_cast<uint8_t>(list.size() >> 8),
                static_cast<uint8_t>(list.size())};
    body.insert(body.end(), list.begin(), list.end());
    return Message(11, body);
}

// Joins messages in the order given, so that a whole server flight can go to FeedMessages as a
// single record.
TBytes Concat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(HxClientHandshakeLayer, KeyExchangeSuiteWithoutServerKeyExchangeMakesNoSecret) {
    if (CertificateDer().empty())
        GTEST_SKIP() << "openssl not installed";
    // C013 is an ECDHE suite and 0033 a DHE one. In both, the server's public value arrives only
    // in its ServerKeyExchange, so at ServerHelloDone there is nothing to agree a secret with. The
    // client has to stop there instead of going on with an empty secret.
    for (uint16_t suite : {uint16_t{0xC013}, uint16_t{0x0033}}) {
        TScriptedClient client;
        client.Start();
        TServerHello hello;
        hello.Suite = suite;
        TBytes alert;
        EXPECT_EQ(client.FeedMessages(Concat({hello.Bytes(), CertificateMessage(), Message(14, {})}), alert),
                  seInternalError);
        EXPECT_EQ(alert, FromHex("0250"));
    }
}

// No received message is handled once the handshake's time is up: each may start
// costly work (a chain to validate, a signature, the key exchange).
TEST(HxClientHandshakeLayer, NoMessageIsHandledOnceTheHandshakesTimeIsUp) {
    TScriptedClient client;
    client.Start();
    // The deadline is already one millisecond in the past when the hello arrives. The 2000 does
    // not set it; it is the time-out that the error text reports.
    client.Records->SetHandshakeDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1),
                                         2000);
    TBytes alert;
    std::string text;
    EXPECT_EQ(client.FeedMessages(TServerHello().Bytes(), alert, &text), seConnectionTimeout);
    EXPECT_EQ(text, "The TLS handshake did not end within its time-out of 2000 milliseconds");
    // The error alone could also come after the work was done. The unchanged message type and
    // suite show that the hello, which is acceptable in itself, was never taken in.
    EXPECT_NE(client.Layer().LastMessageType(), htServerHello);
    EXPECT_EQ(client.Layer().SessionInfo().CipherAlgorithm(), caNone);
}

// A message that does not decode, whichever it is, ends the handshake with decode_error.
TEST(HxClientHandshakeLayer, MessagesThatDoNotDecodeAreDecodeErrors) {
    if (CertificateDer().empty())
        GTEST_SKIP() << "openssl not installed";
    TServerHello ecdhe;
    // A ServerKeyExchange has a place in the flight only with an ephemeral suite, so the default
    // RSA suite would fail on message order before any decoding. In the cut message, 3 announces a
    // named curve, whose id takes two bytes, and only one follows.
    ecdhe.Suite = 0xC013;
    const struct {
        const char* Name;
        TBytes Messages;
    } cases[] = {
        {"a ServerHelloDone with a body",
         Concat({TServerHello().Bytes(), CertificateMessage(), Message(14, {0})})},
        {"a ServerKeyExchange cut inside its curve",
         Concat({ecdhe.Bytes(), CertificateMessage(), Message(12, {3, 0})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedClient client;
        client.Start();
        TBytes alert;
        EXPECT_EQ(client.FeedMessages(c.Messages, alert), seInvalidMessage);
        EXPECT_EQ(alert, FromHex("0232"));
    }
}

TEST(HxClientHandshakeLayer, TicketWithoutTheExtensionIsDenied) {
    if (CertificateDer().empty())
        GTEST_SKIP() << "openssl not installed";
    TScriptedClient client;
    client.Start();
    TBytes alert;
    // RSA: the client's flight goes out after ServerHelloDone, and the server's
    // NewSessionTicket still comes in the clear.
    EXPECT_EQ(
        client.FeedMessages(Concat({TServerHello().Bytes(), CertificateMessage(), Message(14, {})}), alert),
        seSuccess);
    // Confirms that the flight above got as far as the client's Finished, the point at which a
    // NewSessionTicket may arrive. From here the client's own records are encrypted, so the test
    // checks the error code and not the alert bytes.
    EXPECT_TRUE(client.Layer().OwnFinishedSent());
    // A well-formed ticket: lifetime 0E10, which is 3600 seconds, then length 0004 and four bytes.
    // The refusal is therefore about the missing session_ticket extension in the ServerHello and
    // not about the content.
    EXPECT_EQ(client.FeedMessages(Message(4, FromHex("00000E10000401020304")), alert), seSessionTicketDenied);
}

TEST(HxClientHandshakeLayer, RenegotiationNeedsTheServersProof) {
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        TScriptedClient client;
        client.Start();
        // A connection whose handshake ended: the last message was the server's Finished.
        auto* renegotiation = client.Road.Own.Find<TTLSRenegotiationIndicationExtension>();
        // The end of a handshake is set up by hand instead of being played through. The flag
        // stands for whether the server supported RFC 5746, and the two 12-byte values are the
        // Finished data of each side, filled differently so that the hello shows which one was
        // sent.
        renegotiation->SecureRenegotiation = secure;
        renegotiation->SetClientVerifyData(TBytes(12, 0xC1), 0, 12);
        renegotiation->SetServerVerifyData(TBytes(12, 0x5E), 0, 12);
        client.Layer().SetLastMessageType(htFinished);
        client.Layer().SetParametersFixed(true);
        client.Layer().SessionInfo().SetCipherAlgorithm(caRSA_AES_128_CBC_SHA);
        // Without this the HelloRequest would count as arriving during a handshake and be refused
        // as unexpected, whatever the flag says.
        client.Layer().SetHandshaking(false);
        TBytes alert;
        if (!secure) {
            EXPECT_EQ(client.FeedMessages(Message(0, {}), alert), seRenegotiationDenied);
            continue;
        }
        ASSERT_EQ(client.FeedMessages(Message(0, {}), alert), seSuccess);
        EXPECT_TRUE(alert.empty());
        // The new hello: the session's suite alone and the client's verify data.
        const std::string sent = ToHex(client.LastSent.data(), client.LastSent.size());
        // Type 16 is a handshake record, in the clear because no cipher was ever switched on.
        // Next, 0002002f0100 reads as two bytes of suites, 002F, then one compression method,
        // null. In ff01000d0c, the 13 bytes of data are the length 12 and the client's 12 bytes;
        // the server's value is not part of a client's hello.
        EXPECT_EQ(sent.substr(0, 2), "16");
        EXPECT_NE(sent.find("0002002f0100"), std::string::npos) << sent;
        EXPECT_NE(sent.find(std::string("ff01000d0cc1c1c1c1c1c1c1c1c1c1c1c1")), std::string::npos) << sent;
        EXPECT_EQ(client.Layer().LastMessageType(), htClientHello);
    }
}

// The same HelloRequest as in the renegotiation test, but right after Start(), with the
// ClientHello still unanswered.
TEST(HxClientHandshakeLayer, HelloRequestDuringAHandshakeIsUnexpected) {
    TScriptedClient client;
    client.Start();
    TBytes alert;
    EXPECT_EQ(client.FeedMessages(Message(0, {}), alert), seUnexpectedPacketType);
    EXPECT_EQ(alert, FromHex("020A"));
}

// A TLS 1.3 ServerHello (or HelloRetryRequest) echoing the client's session id, with
// supported_versions choosing TLS 1.3 before `extensions` (hex, without the block length).
TBytes Tls13Hello(const TScriptedClient& client, bool retry, const std::string& extensions,
                  const std::string& suite = "1301") {
    // The legacy version stays 0303 even for TLS 1.3; the real choice is in supported_versions.
    TBytes body = FromHex("0303");
    // A retry is an ordinary ServerHello message that is told apart only by this fixed random.
    if (retry) {
        body.insert(body.end(), HxClientHelloConsts::HelloRetryRequestRandom,
                    HxClientHelloConsts::HelloRetryRequestRandom + 32);
    } else {
        body.insert(body.end(), 32, 0x44);
    }
    // The id length is at 43 in the client's record: 5 bytes of record header, 4 of message
    // header, 2 of version and 32 of random. The copy takes that byte and the id after it. With no
    // hello captured, at() throws instead of reading past the end.
    const size_t idLength = client.Hello.at(43);
    body.insert(body.end(), client.Hello.begin() + 43,
                client.Hello.begin() + 44 + static_cast<long>(idLength));
    // Suite and compression are the first 3 bytes of `rest`, and all after them is the extension
    // block. The block length is appended first, then the 3 bytes are put in front of it. For
    // 00330002001D, `rest` has 15 bytes, so the body goes on with 13 01 00, then 00 0C, then 12
    // bytes of extensions.
    const TBytes rest = FromHex(suite + "00" + "002B00020304" + extensions);
    body.push_back(static_cast<uint8_t>((rest.size() - 3) >> 8));
    body.push_back(static_cast<uint8_t>(rest.size() - 3));
    body.insert(body.end() - 2, rest.begin(), rest.begin() + 3);
    body.insert(body.end(), rest.begin() + 3, rest.end());
    return Message(2, body);
}

// What a TLS 1.3 ServerHello or HelloRetryRequest may not do: retry for a group the
// client already sent a share for or never listed, retry twice, give an all-zero x25519
// share or a share of a group the client did not send, select an identity the client
// did not offer.
TEST(HxClientHandshakeLayer, Tls13ServerHelloRefusals) {
    const THxSSLProtocols upTo13{spTls12, spTls13};
    const std::string x25519Zero = "00330024001D0020" + std::string(64, '0');
    // A real point on P-256, so the refusal is for the group, for which the client sent no share,
    // and not for a bad key. 0045 is 69: group, key length 0041 and 65 bytes of uncompressed
    // point.
    const std::string p256Generator = "003300450017004104"
                                      "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                                      "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
    struct TCase {
        const char* Name;
        bool Retry;
        std::string Extensions;
        THxErrorCode Code;
        const char* Alert;
    } cases[] = {
        {"retry for x25519, already shared", true, "00330002001D", seVerifyKeyExAlgFailed, "022F"},
        {"retry for secp224r1, never listed", true, "003300020015", seVerifyKeyExAlgFailed, "022F"},
        {"all-zero x25519 share", false, x25519Zero, seIllegalKeyShareParameters, "022F"},
        {"share of a group not sent", false, p256Generator, seIllegalKeyShareParameters, "022F"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedClient client(upTo13);
        client.Start();
        TBytes alert;
        EXPECT_EQ(client.FeedMessages(Tls13Hello(client, c.Retry, c.Extensions), alert), c.Code);
        EXPECT_EQ(alert, FromHex(c.Alert));
    }

    // A retry for P-256 brings a second hello with the same random and session id, one
    // P-256 share and the cookie; a second retry is unexpected.
    TScriptedClient twice(upTo13);
    twice.Start();
    TBytes alert;
    ASSERT_EQ(twice.FeedMessages(Tls13Hello(twice, true,
                                            "003300020017"
                                            "002C00060004C0FFEE00"),
                                 alert),
              seSuccess);
    // A reference to LastSent, which the next FeedMessages overwrites, so every check on the
    // second hello has to come before the second retry is fed.
    const TBytes& second = twice.LastSent;
    ASSERT_GT(second.size(), 6u + 44);
    // The first 6 bytes are a change_cipher_spec record, sent ahead of the second hello for
    // middlebox compatibility. The offsets below skip it.
    EXPECT_EQ(TBytes(second.begin(), second.begin() + 6), FromHex("140303000101"));
    // From offset 11 of the hello record come the random (32), the id length (1) and the id (32),
    // ending at 76. They must match the first hello byte for byte.
    EXPECT_EQ(TBytes(second.begin() + 6 + 11, second.begin() + 6 + 44 + 32),
              TBytes(twice.Hello.begin() + 11, twice.Hello.begin() + 44 + 32));
    const std::string secondHex = ToHex(second.data(), second.size());
    EXPECT_NE(secondHex.find("002c00060004c0ffee00"), std::string::npos);
    // One share only: the list length 0045 is 69, used up by group 0017, key length 0041 and its
    // 65 bytes.
    EXPECT_NE(secondHex.find("00330047004500170041"), std::string::npos);
    EXPECT_EQ(twice.FeedMessages(Tls13Hello(twice, true, "003300020018"), alert), seUnexpectedPacketType);
    EXPECT_EQ(alert, FromHex("020A"));

    // A TLS 1.3 ServerHello naming an offered TLS 1.2 suite: illegal_parameter.
    TScriptedClient older(upTo13);
    older.Start();
    // The share is also for a group the client did not send, which alone would give
    // seIllegalKeyShareParameters. The code expected here shows that the suite is checked first.
    EXPECT_EQ(older.FeedMessages(Tls13Hello(older, false, p256Generator, "002F"), alert),
              seInvalidCipherAlgorithm);
    EXPECT_EQ(alert, FromHex("022F"));
}

// A stored TLS 1.3 session is offered with its ticket (pre_shared_key last, TLS 1.3
// alone in supported_versions); the server may select only that identity.
TEST(HxClientHandshakeLayer, Tls13TicketOfferAndSelectedIdentity) {
    THxSSLSessionInfo stored;
    stored.SetProtocol(spTls13);
    stored.SetCipherAlgorithm(caAES_128_GCM_SHA256);
    stored.SetMasterSecret(TBytes(32, 0x61));
    stored.SetSessionID(TBytes(32, 0x62));
    auto ticket = std::make_unique<THxNewSessionTicket>();
    // Received now and valid for 3600 seconds, so the ticket has not expired when the client
    // decides whether to offer it.
    ticket->ReceivedTime = static_cast<uint32_t>(std::time(nullptr));
    ticket->Lifetime = 3600;
    ticket->Nonce = TBytes(8, 1);
    ticket->Ticket = TBytes(16, 0x63);
    stored.AddTicket(std::move(ticket));
    stored.SetResumable(true);
    for (const char* selected : {"0001", "0000"}) {
        SCOPED_TRACE(selected);
        TScriptedClient client(THxSSLProtocols{spTls12, spTls13});
        // Only the address is stored, so `stored` is declared outside the loop and outlives both
        // clients. It must be set before Start(), which builds the hello.
        client.Road.Options.SessionInfo = &stored;
        client.Start();
        // The check below counts back from the end, two hex digits per byte. The extension takes 4
        // + 2 + 2 + 16 + 4 + 2 + 1 + 32 = 63 bytes; without its 4-byte header that is 59, or 003b.
        // The binder is 32 bytes because the stored suite uses SHA-256.
        const std::string hello = ToHex(client.Hello.data(), client.Hello.size());
        // pre_shared_key closes the hello: a 16-byte identity, its age, one 32-byte binder.
        EXPECT_EQ(hello.substr(hello.size() - 2 * (4 + 2 + 2 + 16 + 4 + 2 + 1 + 32), 4 * 2), "0029003b");
        // The list is 4 bytes long and holds 0304 and 7f1c. There is no 0303 in it, although TLS
        // 1.2 is enabled for this client.
        EXPECT_NE(hello.find("002b00050403047f1c"), std::string::npos);
        TBytes alert;
        // The server's share is 32 bytes of 99, not all zero, so only the selected identity
        // differs between the two runs.
        const THxErrorCode code = client.FeedMessages(
            Tls13Hello(client, false, "00330024001D0020" + std::string(64, '9') + "00290002" + selected),
            alert);
        // The index counts from 0 and one identity was offered, so 0001 points past the end while
        // 0000 resumes the session, which Abbreviated() then reports.
        if (std::string(selected) == "0001") {
            EXPECT_EQ(code, seWrongExtensionData);
            EXPECT_EQ(alert, FromHex("022F"));
        } else {
            EXPECT_EQ(code, seSuccess);
            EXPECT_TRUE(client.Layer().Abbreviated());
        }
    }
}

} // namespace
} // namespace tessaly
