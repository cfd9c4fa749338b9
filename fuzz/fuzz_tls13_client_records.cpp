// Fuzz target: the client handshake layer against a TLS 1.3 server played here, whose
// flight after the ServerHello is really encrypted. The client sends its real
// ClientHello; the harness answers with a ServerHello (fixed random, a fixed x25519
// share), derives the server's traffic keys from the transcript with the engine's key
// schedule, and seals the fuzzed plaintext records (EncryptedExtensions, Certificate,
// CertificateVerify, Finished, then NewSessionTicket, KeyUpdate, CertificateRequest or
// anything else) under them, so that the bytes reach the client's TLS 1.3 message
// readers past the record decryption. On request the harness writes a Certificate of
// its own, signs a CertificateVerify over the transcript and computes the server's
// Finished, after which it seals with the application keys (and follows a KeyUpdate it
// sends). Whatever the bytes, only exceptions of the library's own kinds leave, and
// what the client sends is whole records of the four TLS content types.
//
// The random source is a fixed stream, restarted for every input: the client's random
// and key share are the same on every run (its random's first four bytes are the time).
//
// Input: byte 0: bits 0-1 the suite (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305,
// AES-128-GCM), bit 2 a compatibility change_cipher_spec after the ServerHello, bit 3
// every record delivered on its own (else the whole wire at once). Then operations, each
// a byte `op`:
//   op & 3 == 0: a record: a content type byte, a 16-bit length and that many plaintext
//                bytes (cut to what is left), op >> 4 bytes of zero padding; bit 2 sends
//                it in the clear with that type, bit 3 spoils its tag
//   op & 3 == 1: the harness's Certificate
//   op & 3 == 2: the harness's CertificateVerify
//   op & 3 == 3: the harness's Finished; the application keys from here on

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TlsFuzzUtil.h"
#include "crypto/HxCurve25519.h"
#include "crypto/QvRNG.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxTLSExtensions.h"
#include "tls/HxTls13HandshakeProtocol.h"

using namespace tessaly;

namespace {

// A throw-away P-256 test certificate and its key. It protects nothing.
constexpr const char* Tls13FuzzCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCARugAwIBAgIUZZLQuJYRq0UyG9HcaAcorAbyAOswCgYIKoZIzj0EAwIw\n"
    "DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTUxMDIyMzRaGA8yMTI2MTEyMTEwMjIz\n"
    "NFowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMgo\n"
    "9hKqjd8B4erGP5wTyTdQAuaGxUSq22fa/8Rt55Lc8txpemUVuqmO2QehVhTTsLAm\n"
    "tp6J9uf4Q3/i+lbkG1+jUzBRMB0GA1UdDgQWBBQT4U6JhJurOcdMIA05geA/LmBG\n"
    "cTAfBgNVHSMEGDAWgBQT4U6JhJurOcdMIA05geA/LmBGcTAPBgNVHRMBAf8EBTAD\n"
    "AQH/MAoGCCqGSM49BAMCA0kAMEYCIQDyHuHsbxTKNGAoGufyo8plgJ+eLB37bIYS\n"
    "ieCcz3pwdQIhAMl2LzlLaIL3IHAKAccxyUJAQWKCHrNOgetQgLxluQpJ\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* Tls13FuzzKey = "-----BEGIN PRIVATE KEY-----\n"
                                     "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgVoR+AfzLGCUnZVyV\n"
                                     "KGr73g7Tmd+WakgrnTkFl3ghpKGhRANCAATIKPYSqo3fAeHqxj+cE8k3UALmhsVE\n"
                                     "qttn2v/EbeeS3PLcaXplFbqpjtkHoVYU07CwJraeifbn+EN/4vpW5Btf\n"
                                     "-----END PRIVATE KEY-----\n";

// The server's fixed x25519 private key and random.
constexpr uint8_t ServerSharePrivate[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                            0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                            0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
constexpr uint8_t ServerRandomByte = 0x5A;

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// The fixed random stream (splitmix64), restarted per input.
uint64_t Tls13FuzzRandomState = 0;

ssize_t Tls13FuzzGetRandom(void* buffer, size_t count, unsigned int) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < count; ++i) {
        uint64_t z = (Tls13FuzzRandomState += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return static_cast<ssize_t>(count);
}

// The client's ClientHello: its session id and x25519 share. The hello was made by the
// engine a moment ago, so a malformed one is a fault.
struct TTls13FuzzHello {
    TBytes Message;
    TBytes SessionID;
    TBytes Share;
};

TTls13FuzzHello Tls13FuzzReadHello(const TBytes& sent) {
    TTls13FuzzHello hello;
    Check(sent.size() > 5 && sent[0] == 22);
    const size_t length = size_t(sent[3]) << 8 | sent[4];
    Check(sent.size() == 5 + length && length > 4 && sent[5] == 1);
    hello.Message.assign(sent.begin() + 5, sent.end());
    const TBytes& m = hello.Message;
    size_t at = 4 + 2 + 32;
    hello.SessionID.assign(m.begin() + at + 1, m.begin() + at + 1 + m[at]);
    at += 1 + m[at];
    at += 2 + (size_t(m[at]) << 8 | m[at + 1]);
    at += 1 + m[at];
    const size_t end = at + 2 + (size_t(m[at]) << 8 | m[at + 1]);
    Check(end == m.size());
    for (at += 2; at + 4 <= end;) {
        const unsigned type = unsigned(m[at]) << 8 | m[at + 1];
        const size_t size = size_t(m[at + 2]) << 8 | m[at + 3];
        at += 4;
        if (type == 0x0033) {
            for (size_t e = at + 2; e + 4 <= at + size;) {
                const unsigned group = unsigned(m[e]) << 8 | m[e + 1];
                const size_t n = size_t(m[e + 2]) << 8 | m[e + 3];
                if (group == 0x001D && n == 32)
                    hello.Share.assign(m.begin() + e + 4, m.begin() + e + 4 + 32);
                e += 4 + n;
            }
        }
        at += size;
    }
    Check(hello.Share.size() == 32);
    return hello;
}

// The server's side of the record protection: the current write key, sequence number.
class TTls13FuzzSealer {
public:
    TTls13FuzzSealer(TTls13HandshakeProtocol& protocol, THxSSLCipherAlgorithm suite)
        : FProtocol(protocol), FSuite(suite) {}

    void Rekey() {
        FKeys = FProtocol.CreateCipherSuite(TCipherSuites::Info(FSuite), cpLocal);
        FSequence = 0;
    }

    // A TLSCiphertext carrying `plaintext` of inner type `type`, padded with zeros.
    TBytes Seal(uint8_t type, const uint8_t* plaintext, size_t count, int padding, bool spoil) {
        TBytes inner(plaintext, plaintext + count);
        inner.push_back(type);
        inner.insert(inner.end(), static_cast<size_t>(padding), 0);
        const size_t sealed = inner.size() + HxLayersConsts::AeadTagSize;
        TBytes record = {23, 3, 3, static_cast<uint8_t>(sealed >> 8), static_cast<uint8_t>(sealed)};
        uint8_t nonce[12];
        std::memcpy(nonce, FKeys->LocalIV.data(), 12);
        for (int i = 0; i < 8; ++i)
            nonce[11 - i] ^= static_cast<uint8_t>(FSequence >> (8 * i));
        ++FSequence;
        TSymmetricAlgorithm& cipher = *FKeys->LocalCipher;
        cipher.SetIVRange(nonce, 0, 12);
        cipher.SetAdditionalData(record);
        cipher.EncryptData(inner.data(), static_cast<int32_t>(inner.size()));
        const TBytes tag = cipher.GetTag();
        record.insert(record.end(), inner.begin(), inner.end());
        record.insert(record.end(), tag.begin(), tag.end());
        if (spoil)
            record.back() ^= 1;
        return record;
    }

private:
    TTls13HandshakeProtocol& FProtocol;
    THxSSLCipherAlgorithm FSuite;
    std::unique_ptr<TCipherSuite> FKeys;
    uint64_t FSequence = 0;
};

TBytes Tls13FuzzPlainRecord(uint8_t type, const uint8_t* body, size_t count) {
    TBytes record = {type, 3, 3, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    record.insert(record.end(), body, body + count);
    return record;
}

void Tls13FuzzOffer(THxSecurityOptions& options, TTLSHelloExtensions& own) {
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    auto* name = new TTLSServerNameExtension();
    name->ServerNames = {"fuzz"};
    own.Add(name);
    auto* alpn = new TTLSApplicationLayerProtocolNegotiationExtension();
    alpn->ProtocolNames = {"h2", "http/1.1"};
    own.Add(alpn);
    own.Add(new TTLSPostHandshakeAuthExtension());
    own.Add(new TTLSRecordSizeLimitExtension());
    auto* fragment = new TTLSMaxFragmentLengthExtension();
    fragment->MaxFragmentLength = mfl_2_12;
    own.Add(fragment);
    options.ClientHelloExtensions = &own;
    options.Protocols = {spTls12, spTls13};
    options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256,
                                 caECDHE_RSA_AES_128_GCM_SHA256});
    // The chain check has its own target: here the certificate's key is what counts.
    options.TrustServerCertificate = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    static const std::shared_ptr<THxCertificate> certificate = [] {
        SetGetRandomCall(Tls13FuzzGetRandom);
        fuzz::StartTlsUnitsOnce();
        return fuzz::LoadTestCertificate(Tls13FuzzCertificate, Tls13FuzzKey);
    }();
    static TBytes serverShare;
    static TBytes clientShareSeen;
    static TBytes sharedSecret;
    if (serverShare.empty()) {
        static const uint8_t basePoint[32] = {9};
        serverShare.resize(32);
        X25519ScalarMult(serverShare.data(), ServerSharePrivate, basePoint);
    }
    Tls13FuzzRandomState = 0x7E55A1ULL;
    const THxSSLCipherAlgorithm suite = fuzz::PickTls13Suite(data[0]);

    THxSecurityOptions options;
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    Tls13FuzzOffer(options, own);
    options.ServerHelloExtensions = &received;
    TRecordLayer layer(&options, HandshakeLayerClass<TClientHandshakeLayer>(), THxRandom::Create());
    layer.StartHandshake();
    const TBytes sent = fuzz::TakeSent(layer);
    fuzz::CheckWholeRecords(sent);
    const TTls13FuzzHello hello = Tls13FuzzReadHello(sent);
    // The client's share is the same on every input; its secret is computed once.
    if (hello.Share != clientShareSeen) {
        sharedSecret.assign(32, 0);
        X25519ScalarMult(sharedSecret.data(), ServerSharePrivate, hello.Share.data());
        clientShareSeen = hello.Share;
    }

    // ServerHello: TLS 1.3 by supported_versions, the suite, our x25519 share.
    TBytes body = {3, 3};
    body.insert(body.end(), 32, ServerRandomByte);
    body.push_back(static_cast<uint8_t>(hello.SessionID.size()));
    body.insert(body.end(), hello.SessionID.begin(), hello.SessionID.end());
    body.insert(body.end(), {0, 0, 0, 0, 46});
    TCipherSuites::WriteCipherSuiteCode(suite, body, static_cast<int32_t>(body.size()) - 5);
    body.insert(body.end(),
                {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20});
    body.insert(body.end(), serverShare.begin(), serverShare.end());
    TBytes serverHello = {2, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    serverHello.insert(serverHello.end(), body.begin(), body.end());

    TTls13HandshakeProtocol server(nullptr, ceServer);
    server.SetCipherAlgorithm(suite);
    server.AppendToTranscript(hello.Message, 0, static_cast<int32_t>(hello.Message.size()));
    server.SaveHelloHash();
    server.DeriveEarlySecret({});
    server.AppendToTranscript(serverHello, 0, static_cast<int32_t>(serverHello.size()));
    server.DeriveHandshakeSecret(sharedSecret);
    TTls13FuzzSealer sealer(server, suite);
    sealer.Rekey();

    std::vector<TBytes> records;
    records.push_back(Tls13FuzzPlainRecord(22, serverHello.data(), serverHello.size()));
    if ((data[0] & 4) != 0) {
        const uint8_t ccs = 1;
        records.push_back(Tls13FuzzPlainRecord(20, &ccs, 1));
    }
    bool applicationKeys = false;
    THandshakeMessage out;
    auto sealMessage = [&](THandshakeMessage& message) {
        message.WriteHeader();
        server.AddHandshakeMessage(message);
        records.push_back(
            sealer.Seal(22, message.Data().data(), static_cast<size_t>(message.WritePosition()), 0, false));
    };
    size_t at = 1;
    try {
        while (at < size && records.size() < 64) {
            const uint8_t op = data[at++];
            switch (op & 3) {
            case 0: {
                if (size - at < 3) {
                    at = size;
                    break;
                }
                const uint8_t type = data[at];
                const size_t length = std::min(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
                const uint8_t* plaintext = data + at + 3;
                at += 3 + length;
                if ((op & 4) != 0) {
                    records.push_back(Tls13FuzzPlainRecord(type, plaintext, length));
                    break;
                }
                records.push_back(sealer.Seal(type, plaintext, length, op >> 4, (op & 8) != 0));
                if (type != 22)
                    break;
                if (!applicationKeys) {
                    server.AppendToTranscript(plaintext, 0, static_cast<int32_t>(length));
                } else if (length == 5 && plaintext[0] == 24 && plaintext[3] == 1 && plaintext[4] <= 1) {
                    // A KeyUpdate: the client reads on under the next secret.
                    server.UpdateServerTrafficSecret();
                    sealer.Rekey();
                }
                break;
            }
            case 1: {
                out.Init(htCertificate);
                const THxCertificateArray chain = {certificate};
                server.WriteCertificate(out, &chain);
                sealMessage(out);
                break;
            }
            case 2:
                out.Init(htCertificateVerify);
                server.WriteCertificateVerify(out, certificate.get());
                sealMessage(out);
                break;
            default:
                if (applicationKeys)
                    break;
                out.Init(htFinished);
                server.WriteFinished(out);
                sealMessage(out);
                server.DeriveApplicationSecrets();
                sealer.Rekey();
                applicationKeys = true;
                break;
            }
        }
    } catch (const Exception&) {
        // The harness's own writers refuse nothing they made; a fault shows here.
        std::abort();
    }

    TReceiveBuffer application(16384);
    TRecordMessage message;
    auto deliver = [&](const uint8_t* bytes, size_t count) {
        message.EnsureSpace(static_cast<int32_t>(count));
        std::copy(bytes, bytes + count, message.Data->begin() + message.WriteOffset);
        message.WriteOffset += static_cast<int32_t>(count);
        int32_t missing = 0;
        layer.ProcessReceived(message, application, missing);
    };
    try {
        if ((data[0] & 8) != 0) {
            for (const TBytes& record : records)
                deliver(record.data(), record.size());
        } else {
            TBytes wire;
            for (const TBytes& record : records)
                wire.insert(wire.end(), record.begin(), record.end());
            deliver(wire.data(), wire.size());
        }
    } catch (const Exception&) {
        // A refused record or message ends the handshake with an alert or an error.
    }
    fuzz::CheckWholeRecords(fuzz::TakeSent(layer));
    return 0;
}
