/*
 * Drives the TLS record layer from both ends and checks the exact bytes, alerts, error codes and
 * sequence numbers that come out. A TSession owns one TRecordLayer: Feed appends raw bytes to
 * Message, Process runs the layer over them, application data lands in Received, and handshake and
 * ChangeCipherSpec payloads land in TScriptedLayer. What the layer sends is fetched with Drain. A
 * new session counts as handshaking, so tests that exchange application data call
 * SetHandshaking(false) first. Ciphers and MACs come from a vector file through TRecordCase or are
 * built by hand with fixed keys.
 */
#include "tls/HxLayers.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "TestUtil.h"
#include "TlsTestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvCipherDES.h"
#include "crypto/QvCipherRC4.h"
#include "tls/HxSsl3RecordMac.h"

using namespace tessaly;
using tessaly::testutil::FromHex;

namespace {

// Hands out the bytes a test queued, in order; an unexpected draw fails the test.
class TQueuedRandom : public IHxRandom {
public:
    void Push(const TBytes& b) { FBytes.insert(FBytes.end(), b.begin(), b.end()); }
    // Seeds are ignored, so the bytes drawn depend on the queue alone.
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    // The size check comes before the first pop, so a draw that is too large throws and leaves the
    // queue untouched instead of handing out part of it.
    void Random(void* buffer, int32_t count) override {
        if (static_cast<size_t>(count) > FBytes.size())
            throw Exception("queued random source is empty");
        for (int32_t i = 0; i < count; ++i) {
            static_cast<uint8_t*>(buffer)[i] = FBytes.front();
            FBytes.pop_front();
        }
    }

private:
    std::deque<uint8_t> FBytes;
};

// Stands in for the handshakes: keeps the handshake records it is given.
class TScriptedLayer : public THandshakeLayer {
    TESSALY_CLASS(TScriptedLayer, THandshakeLayer)
public:
    using THandshakeLayer::THandshakeLayer;
    // The plaintext is the window of PlainLength bytes at ReadOffset in the fragment. It is copied
    // out, so assertions made later do not depend on the record buffer.
    THxSSLStatus ProcessHandshakeRecord(TRecordMessage& m) override {
        Handshake.push_back(
            TBytes(m.Fragment->begin() + m.ReadOffset, m.Fragment->begin() + m.ReadOffset + m.PlainLength));
        return ssOK;
    }
    // Only counts the request and starts no handshake; KeyUsageLimits reads the count.
    void Renegotiate() override { ++Renegotiations; }
    THxSSLStatus ProcessChangeCipherSpec(TRecordMessage& m) override {
        ChangeCipherSpecs.push_back(
            TBytes(m.Fragment->begin() + m.ReadOffset, m.Fragment->begin() + m.ReadOffset + m.PlainLength));
        return ssOK;
    }
    std::vector<TBytes> ChangeCipherSpecs;
    std::vector<TBytes> Handshake;
    int Renegotiations = 0;
};

using testutil::Drain;

struct TSession {
    // The layer is given a pointer to Options. Members are destroyed in reverse order, so
    // declaring Options before Layer keeps it alive for the layer's whole life.
    THxSecurityOptions Options;
    // Shared with the layer, so a test can still queue bytes after the session has been built.
    std::shared_ptr<TQueuedRandom> Random = std::make_shared<TQueuedRandom>();
    std::unique_ptr<TRecordLayer> Layer;
    TReceiveBuffer Received{16384};
    TRecordMessage Message;

    // Enables one protocol before the layer is built, then sets the same one on the handshake
    // layer, which stands for the result of a negotiation that never runs here.
    explicit TSession(THxSSLProtocol protocol) {
        Options.Protocols = {protocol};
        Layer = std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<TScriptedLayer>(), Random);
        Layer->HandshakeLayer()->SetProtocol(protocol);
    }
    // The downcast holds because the constructor names TScriptedLayer as the handshake class.
    TScriptedLayer& Scripted() { return static_cast<TScriptedLayer&>(*Layer->HandshakeLayer()); }
    // Appends at WriteOffset, so several calls can build one record piece by piece. Space is
    // ensured before the copy because the copy itself does not grow the buffer.
    void Feed(const TBytes& bytes) {
        Message.EnsureSpace(static_cast<int32_t>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), Message.Data->begin() + Message.WriteOffset);
        Message.WriteOffset += static_cast<int32_t>(bytes.size());
    }
    // On ssMessageIncomplete, missing tells how many bytes the current header or body still lacks.
    // With 2 header bytes fed it is 3; with a full header announcing 100 bytes and 40 of them fed
    // it is 60.
    THxSSLStatus Process(int32_t& missing) { return Layer->ProcessReceived(Message, Received, missing); }
    TBytes ReceivedBytes() {
        TBytes out(static_cast<size_t>(Received.DataLength()));
        Received.Read(out.data(), 0, static_cast<int32_t>(out.size()));
        return out;
    }
};

// A lone "-" marks an empty part, so "-,6869" gives an empty string and "6869". The marker is
// needed because getline yields nothing for an empty text or after a trailing comma.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        parts.push_back(part == "-" ? std::string() : part);
    return parts;
}

// Types, Padding and Plain run in parallel, with one entry per record, while Records holds all the
// sealed records back to back.
struct TRecordCase {
    std::string Kind;
    THxSSLProtocol Protocol;
    TBytes Key, MacKey, IV, Random, Records;
    std::vector<int> Types, Padding;
    std::vector<TBytes> Plain;
};

std::vector<TRecordCase> RecordCases() {
    std::vector<TRecordCase> cases;
    for (const auto& b : testutil::ReadVectorFile(testutil::VectorFile("tls", "records.vec"))) {
        TRecordCase c;
        c.Kind = b.at("Kind");
        // The low byte of the hexadecimal version is the minor number, so 0303 gives 3, and the
        // cast relies on the enum using those numbers. TLS 1.3 needs its own flag because its
        // records carry the version number of TLS 1.2.
        const int minor = std::stoi(b.at("Version"), nullptr, 16) & 0xFF;
        c.Protocol = b.at("Tls13") == "1" ? spTls13 : static_cast<THxSSLProtocol>(minor);
        c.Key = FromHex(b.at("Key"));
        c.MacKey = FromHex(b.at("MacKey"));
        c.IV = FromHex(b.at("IV"));
        c.Random = FromHex(b.at("Random"));
        c.Records = FromHex(b.at("Records"));
        c.Types = testutil::HexList(b.at("Types"));
        // Each padding entry must be a decimal number: a "-" becomes an empty string, on which
        // stoi throws.
        for (const std::string& p : Split(b.at("Padding")))
            c.Padding.push_back(std::stoi(p));
        for (const std::string& p : Split(b.at("Plain")))
            c.Plain.push_back(FromHex(p));
        cases.push_back(c);
    }
    return cases;
}

// The cipher and MAC of a case, keyed as a handshake would hand them over.
std::shared_ptr<TSymmetricAlgorithm> MakeCipher(const TRecordCase& c) {
    std::shared_ptr<TSymmetricAlgorithm> cipher;
    // The cipher is the text before the first dash, "aes128" in "aes128-sha1". Names other than
    // the three tested below fall through to Rijndael, whose key size follows from the key.
    const std::string name = c.Kind.substr(0, c.Kind.find('-'));
    if (name == "rc4")
        cipher = TCipher_RC4::Create();
    else if (name == "3des")
        cipher = TCipher_3DES::Create();
    else if (name == "chacha20")
        cipher = TCipher_Chacha20Poly1305::Create();
    else
        cipher = TCipher_Rijndael::Create();
    cipher->SetKey(c.Key);
    const bool aead = c.Kind.find("gcm") != std::string::npos || name == "chacha20";
    // cmGCM selects authenticated encryption for ChaCha20-Poly1305 as well as for AES-GCM. RC4 is
    // a stream cipher without chaining and gets cmECB.
    cipher->SetMode(aead ? cmGCM : name == "rc4" ? cmECB : cmCBC);
    // AEAD ciphers get no IV here, because the record layer forms a nonce for each record from the
    // IV passed to SetReadCipher or SetWriteCipher.
    if (!aead && !c.IV.empty())
        cipher->SetIV(c.IV);
    return cipher;
}

// Returns null for cases without a MAC key, which is how the record layer is given an AEAD cipher.
// Otherwise the text after the first dash picks the hash, and names other than md5, sha1 and
// sha256 end up as SHA-384.
std::unique_ptr<TKeyedHashAlgorithm> MakeMac(const TRecordCase& c) {
    if (c.MacKey.empty())
        return nullptr;
    const std::string hash = c.Kind.substr(c.Kind.find('-') + 1);
    const THxHashAlgorithm algorithm = hash == "md5"      ? haMD5
                                       : hash == "sha1"   ? haSHA1
                                       : hash == "sha256" ? haSHA2_256
                                                          : haSHA2_384;
    // SSL 3.0 uses its own keyed hash, which differs from the HMAC of the TLS versions.
    if (c.Protocol == spSsl3)
        return TSsl3RecordMAC::Create(algorithm, c.MacKey);
    return THMAC::Create(CipherFactory::GetHashClass(algorithm), c.MacKey);
}

// Joins the parts whose type matches, in record order. With types 22, 23, 23 and type 23 it joins
// the second and third part. The types list must be at least as long as the parts list.
TBytes Concat(const std::vector<TBytes>& parts, const std::vector<int>& types, int type) {
    TBytes out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (types[i] == type)
            out.insert(out.end(), parts[i].begin(), parts[i].end());
    }
    return out;
}

// Runs f, which must throw EHxAlertError, then inspects the first record the layer sent. Output
// from earlier sends must be drained beforehand, or it would be taken for the alert. The callers
// have no write cipher installed, so the alert can be read in the clear.
void ExpectAlert(TSession& s, THxAlertDescription alert, THxErrorCode code, const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no alert";
    } catch (const EHxAlertError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
        const TBytes sent = Drain(*s.Layer);
        // An alert record is a 5-byte header, the level at offset 5 and the description at offset
        // 6, hence at least 7 bytes. A failed ASSERT leaves only this helper, not the calling
        // test.
        ASSERT_GE(sent.size(), 7u);
        EXPECT_EQ(sent[0], 21);
        EXPECT_EQ(sent[6], THxLayersHelper::AlertDescriptionToCode(alert));
    }
}

} // namespace

// Records of every cipher state written by an independent implementation open to their
// plaintexts, and ours seal the same plaintexts to the same bytes.
TEST(HxLayers, PeerRecordsOpenAndSeal) {
    const auto cases = RecordCases();
    // Pins the number of vectors, so a file that is cut short or only partly parsed cannot pass
    // unnoticed.
    ASSERT_EQ(cases.size(), 18u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Kind + " protocol " + std::to_string(int(c.Protocol)));
        TSession reader(c.Protocol);
        reader.Scripted().SetHandshaking(false);
        // Reader and writer each get a cipher and MAC of their own, since chaining and key stream
        // state advance with every record.
        reader.Layer->SetReadCipher(MakeCipher(c), c.IV, MakeMac(c));
        reader.Feed(c.Records);
        // Starts at -1, so the check for 0 below also proves that Process set it.
        int32_t missing = -1;
        try {
            reader.Process(missing);
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message();
            continue;
        }
        EXPECT_EQ(missing, 0);
        // The read sequence starts at 0 and grows by one for each record opened, whatever its
        // content type.
        EXPECT_EQ(reader.Layer->ReadSequence(), c.Plain.size());
        EXPECT_EQ(reader.ReceivedBytes(), Concat(c.Plain, c.Types, 23));
        EXPECT_EQ(reader.Scripted().Handshake.size(),
                  static_cast<size_t>(std::count(c.Types.begin(), c.Types.end(), 22)));

        TSession writer(c.Protocol);
        // These are the random bytes the peer used. Drawing the same ones is what makes the sealed
        // output comparable byte for byte.
        writer.Random->Push(c.Random);
        writer.Scripted().SetHandshaking(false);
        writer.Layer->SetWriteCipher(MakeCipher(c), c.IV, MakeMac(c));
        TBytes sealed;
        size_t sealable = 0;
        // Stops at the first record the peer padded, because the layer is sent no padding to
        // reproduce. Later records cannot be compared either, as their position and sequence
        // depend on the ones before, so only the leading run is sealed.
        for (size_t i = 0; i < c.Plain.size() && c.Padding[i] == 0; ++i, ++sealable) {
            writer.Layer->SendMessage(c.Plain[i].data(), static_cast<int32_t>(c.Plain[i].size()),
                                      THxLayersHelper::CodeToContentType(static_cast<uint8_t>(c.Types[i])));
            const TBytes record = Drain(*writer.Layer);
            sealed.insert(sealed.end(), record.begin(), record.end());
        }
        // At least two records must be compared, so that state carried from one to the next, such
        // as the sequence number, is covered too.
        ASSERT_GT(sealable, 1u);
        EXPECT_EQ(testutil::ToHex(sealed.data(), sealed.size()),
                  testutil::ToHex(c.Records.data(), sealed.size()));
    }
}

// CBC bodies are as short as the padding allows: 5 bytes under TLS 1.2 with HMAC-SHA1
// make 16 IV bytes and 32 encrypted ones (padding 6); 11 bytes under TLS 1.0 fill 32
// bytes exactly (padding 0, no IV).
TEST(HxLayers, CbcBodiesUseTheShortestPadding) {
    int checked = 0;
    for (const auto& c : RecordCases()) {
        if (c.Kind != "aes128-sha1" || (c.Protocol != spTls12 && c.Protocol != spTls1))
            continue;
        // Offset of the second record: the 5-byte header plus the big-endian length of the first.
        // With a first length of 48 it is 53, and the second length is then read at 56 and 57.
        const size_t second = 5 + static_cast<size_t>(c.Records[3] << 8 | c.Records[4]);
        const int32_t first = c.Records[3] << 8 | c.Records[4];
        const int32_t next = c.Records[second + 3] << 8 | c.Records[second + 4];
        // HMAC-SHA1 adds 20 bytes and the padding length takes one: 5 + 20 + 6 + 1 = 32 plus the
        // 16-byte IV gives 48, and 11 + 20 + 0 + 1 = 32 needs no further block.
        if (c.Protocol == spTls12) {
            EXPECT_EQ(first, 48);
        } else {
            EXPECT_EQ(next, 32);
        }
        ++checked;
    }
    // Exactly one TLS 1.2 and one TLS 1.0 case must have been found; otherwise the loop could pass
    // without checking anything.
    EXPECT_EQ(checked, 2);
}

// One flipped bit in the MAC, the padding, the tag or a header byte gives
// bad_record_mac and seCorruptMessage; nothing of the record reaches the application.
TEST(HxLayers, FlippedBitsGiveBadRecordMac) {
    for (const auto& c : RecordCases()) {
        const int32_t firstLength = c.Records[3] << 8 | c.Records[4];
        // Index of the first record's last byte. A length of 48 gives 52, so the flips under TLS
        // 1.2 with AES-CBC are at 52, 51, 2 and 36.
        const int32_t last = 5 + firstLength - 1;
        // The last body byte is padding (CBC), MAC (stream) or tag (AEAD); byte 2 is the
        // version, which the MAC and the additional data cover; the second-to-last
        // ciphertext block's last byte turns into the padding-length byte of CBC.
        std::vector<int32_t> flips = {last, last - 1};
        // SSL 3.0's MAC does not cover the version.
        if (c.Protocol != spSsl3)
            flips.push_back(2);
        if (c.Kind.find("gcm") == std::string::npos && c.Kind.find("chacha") == std::string::npos &&
            c.Kind.find("rc4") == std::string::npos)
            flips.push_back(last - (c.Kind.find("3des") != std::string::npos ? 8 : 16));
        for (int32_t at : flips) {
            SCOPED_TRACE(c.Kind + " byte " + std::to_string(at));
            TSession s(c.Protocol);
            s.Scripted().SetHandshaking(false);
            s.Layer->SetReadCipher(MakeCipher(c), c.IV, MakeMac(c));
            TBytes records = c.Records;
            records[static_cast<size_t>(at)] ^= 0x01;
            s.Feed(records);
            int32_t missing = 0;
            ExpectAlert(s, adBadRecordMac, seCorruptMessage, [&] { s.Process(missing); });
            // The records behind the altered one are intact, so an empty buffer also shows that
            // processing stopped there.
            EXPECT_EQ(s.Received.DataLength(), 0);
        }
    }
}

TEST(HxLayers, FragmentsAndLimits) {
    TSession s(spTls12);
    s.Scripted().SetHandshaking(false);
    const TBytes big(16385, 0x41);
    s.Layer->SendMessage(big.data(), 16385, ctApplicationData);
    TBytes out = Drain(*s.Layer);
    // One byte over the fragment limit makes two plain records: 5 + 16384 and 5 + 1 bytes. The
    // second header therefore starts at 16389.
    ASSERT_EQ(out.size(), 16384u + 5 + 1 + 5);
    EXPECT_EQ(TBytes(out.begin(), out.begin() + 5), TBytes({23, 3, 3, 0x40, 0x00}));
    EXPECT_EQ(TBytes(out.begin() + 16389, out.begin() + 16394), TBytes({23, 3, 3, 0, 1}));
    // A null pointer is allowed with a count of 0 and still produces a record, made of the header
    // alone.
    s.Layer->SendMessage(nullptr, 0, ctApplicationData);
    EXPECT_EQ(Drain(*s.Layer), TBytes({23, 3, 3, 0, 0}));

    // Plain records: 18432 passes the header check, 18433 not; a plaintext above 16384
    // is refused once the record is in.
    TSession r(spTls12);
    r.Scripted().SetHandshaking(false);
    // 0x4801 is 18433. Only the header is fed, so the refusal cannot depend on the body.
    r.Feed({23, 3, 3, 0x48, 0x01});
    int32_t missing = 0;
    ExpectAlert(r, adRecordOverflow, seInvalidMessageLength, [&] { r.Process(missing); });
    TSession q(spTls12);
    q.Scripted().SetHandshaking(false);
    // 0x4001 is 16385, which is within the header limit of 18432. The layer therefore asks for the
    // body and applies the plaintext limit only when it has arrived.
    q.Feed({23, 3, 3, 0x40, 0x01});
    EXPECT_EQ(q.Process(missing), ssMessageIncomplete);
    EXPECT_EQ(missing, 16385);
    q.Feed(TBytes(16385, 1));
    ExpectAlert(q, adRecordOverflow, seInvalidMessageLength, [&] { q.Process(missing); });

    TSession p(spTls12);
    p.Scripted().SetHandshaking(false);
    p.Feed({23, 3});
    EXPECT_EQ(p.Process(missing), ssMessageIncomplete);
    EXPECT_EQ(missing, 3);
    p.Feed({1, 0, 100});
    p.Feed(TBytes(40, 7));
    EXPECT_EQ(p.Process(missing), ssMessageIncomplete);
    EXPECT_EQ(missing, 60);
}

// With a read cipher installed the header limit shrinks from 18432 to 16384 + 1024 = 17408 under
// TLS 1.2 and 16384 + 256 = 16640 under TLS 1.3. Only headers are fed, so an accepted length
// reports the whole body as missing.
TEST(HxLayers, HeaderLimitsFollowTheReadState) {
    struct {
        THxSSLProtocol Protocol;
        int32_t Limit;
    } cases[] = {{spTls12, 17408}, {spTls13, 16640}};
    for (const auto& c : cases) {
        for (int32_t length : {c.Limit, c.Limit + 1}) {
            TSession s(c.Protocol);
            s.Scripted().SetHandshaking(false);
            auto aes = TCipher_Rijndael::Create();
            aes->SetKey(TBytes(16, 1));
            aes->SetMode(cmGCM);
            // TLS 1.3 takes a full 12-byte IV. TLS 1.2 GCM takes a 4-byte salt, and the other 8
            // nonce bytes travel in each record.
            s.Layer->SetReadCipher(aes, TBytes(c.Protocol == spTls13 ? 12 : 4, 2), nullptr);
            s.Feed({23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
            int32_t missing = 0;
            if (length > c.Limit) {
                ExpectAlert(s, adRecordOverflow, seInvalidMessageLength, [&] { s.Process(missing); });
            } else {
                EXPECT_EQ(s.Process(missing), ssMessageIncomplete);
                EXPECT_EQ(missing, length);
            }
        }
    }
}

// The TLS 1.3 inner plaintext as a peer seals it, padding included: content type and
// zeros count towards the 2^14 + 1 limit, and a record that opens but holds no type, or
// a protected ChangeCipherSpec, is out of place (unexpected_message), not forged.
TEST(HxLayers, Tls13InnerPlaintextLimitAndType) {
    struct {
        const char* Name;
        int32_t Content;
        uint8_t Type;
        int32_t Padding;
        THxAlertDescription Alert; // adCloseNotify: taken
    } cases[] = {
        {"content, type and padding at the limit", 100, 23, 16385 - 101, adCloseNotify},
        {"one zero more than the limit", 100, 23, 16386 - 101, adRecordOverflow},
        {"only zeros", 0, 0, 40, adUnexpectedMessage},
        {"a protected ChangeCipherSpec", 1, 20, 0, adUnexpectedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSession s(spTls13);
        s.Scripted().SetHandshaking(false);
        const auto make = [] {
            auto aes = TCipher_Rijndael::Create();
            aes->SetKey(TBytes(16, 6));
            aes->SetMode(cmGCM);
            return aes;
        };
        s.Layer->SetReadCipher(make(), TBytes(12, 8), nullptr);
        TBytes inner(static_cast<size_t>(c.Content), 0x61);
        // Type 0 stands for no type byte at all, so the "only zeros" case seals 40 zero bytes and
        // nothing else.
        if (c.Type != 0)
            inner.push_back(c.Type);
        inner.resize(inner.size() + static_cast<size_t>(c.Padding), 0);
        // The 16-byte tag counts towards the header length. Even the oversized case gives 16386 +
        // 16 = 16402, below the header limit of 16640, so it is the inner limit that refuses it.
        const int32_t length = static_cast<int32_t>(inner.size()) + 16;
        // The header doubles as the additional data, so it must hold the final length, tag
        // included, before sealing starts.
        TBytes record = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        auto seal = make();
        seal->SetIVRange(TBytes(12, 8).data(), 0, 12); // sequence 0: the IV is the nonce
        seal->SetAdditionalData(record);
        // Encrypts inner in place. The tag is complete only after this call, so it is fetched next
        // and appended behind the ciphertext.
        seal->EncryptData(inner.data(), static_cast<int32_t>(inner.size()));
        const TBytes tag = seal->GetTag();
        record.insert(record.end(), inner.begin(), inner.end());
        record.insert(record.end(), tag.begin(), tag.end());
        s.Feed(record);
        int32_t missing = 0;
        if (c.Alert == adCloseNotify) {
            EXPECT_EQ(s.Process(missing), ssOK);
            EXPECT_EQ(s.ReceivedBytes(), TBytes(static_cast<size_t>(c.Content), 0x61));
        } else {
            ExpectAlert(s, c.Alert, c.Alert == adRecordOverflow ? seInvalidMessageLength : seCorruptMessage,
                        [&] { s.Process(missing); });
        }
    }
}

TEST(HxLayers, DispatchAndCloseNotify) {
    TSession s(spTls12);
    s.Scripted().SetHandshaking(false);
    // Application data, a warning alert, a handshake record, close_notify, then a record
    // that stays unprocessed.
    s.Feed({23, 3, 3, 0,  2, 'h', 'i', 21, 3, 3, 0,  2, 1, 90, 22, 3,  3,
            0,  1, 9, 21, 3, 3,   0,   2,  1, 0, 23, 3, 3, 0,  1,  'x'});
    int32_t missing = 0;
    EXPECT_EQ(s.Process(missing), ssShuttedDown);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(s.ReceivedBytes(), TBytes({'h', 'i'}));
    EXPECT_EQ(s.Scripted().Handshake, std::vector<TBytes>{TBytes{9}});
    EXPECT_EQ(s.Message.Unconsumed(), 6);
    EXPECT_EQ(Drain(*s.Layer), TBytes({21, 3, 3, 0, 2, 1, 0})) << "close_notify answered once";
    // The answer to the peer's close_notify already closed this side, so Shutdown must not send a
    // second one.
    s.Layer->Shutdown();
    EXPECT_TRUE(Drain(*s.Layer).empty());

    TSession f(spTls12);
    f.Scripted().SetHandshaking(false);
    // Level 2 is fatal. A fatal alert from the peer surfaces as an error carrying its code, and no
    // alert is sent in return.
    f.Feed({21, 3, 3, 0, 2, 2, 40});
    try {
        f.Process(missing);
        ADD_FAILURE();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seFailureAlert);
        EXPECT_EQ(e.Message(), "The other side has sent a failure alert: [40]");
    }
    EXPECT_TRUE(Drain(*f.Layer).empty());

    for (uint8_t type : {24, 99}) {
        TSession u(spTls12);
        u.Scripted().SetHandshaking(false);
        u.Feed({type, 3, 3, 0, 1, 0});
        ExpectAlert(u, adUnexpectedMessage, seUnknownMessageType, [&] { u.Process(missing); });
    }
    // Without SetHandshaking(false) the session is still handshaking, and application data is
    // refused in that state.
    TSession h(spTls12);
    h.Feed({23, 3, 3, 0, 1, 0});
    ExpectAlert(h, adUnexpectedMessage, seErrorHandshakeProcedure, [&] { h.Process(missing); });
}

// A header announcing no bytes is consumed (application data) or refused (the other
// types); a stream of them ends the session instead of spinning.
TEST(HxLayers, EmptyRecords) {
    int32_t missing = 0;
    TSession s(spTls12);
    s.Scripted().SetHandshaking(false);
    TBytes empties;
    // 32 empty records in a row are tolerated and the data behind them is still delivered, while
    // the 33 fed further down are not.
    for (int i = 0; i < 32; ++i)
        empties.insert(empties.end(), {23, 3, 3, 0, 0});
    empties.insert(empties.end(), {23, 3, 3, 0, 1, 'z'});
    s.Feed(empties);
    EXPECT_EQ(s.Process(missing), ssOK);
    EXPECT_EQ(s.ReceivedBytes(), TBytes{'z'});
    EXPECT_EQ(s.Message.Unconsumed(), 0);
    // Feeding zeros reserves the space and advances WriteOffset; the loop then writes the 33
    // headers over them. It writes from the start of Data, which relies on the fully consumed
    // buffer being filled again from offset 0.
    s.Feed(TBytes(5 * 33, 0));
    for (size_t i = 0; i < 33; ++i)
        std::copy_n(TBytes({23, 3, 3, 0, 0}).begin(), 5, s.Message.Data->begin() + static_cast<long>(5 * i));
    ExpectAlert(s, adUnexpectedMessage, seInvalidMessage, [&] { s.Process(missing); });
    for (uint8_t type : {20, 21, 22}) {
        TSession e(spTls12);
        e.Scripted().SetHandshaking(false);
        e.Feed({type, 3, 3, 0, 0});
        ExpectAlert(e, adDecodeError, seInvalidMessage, [&] { e.Process(missing); });
    }
}

TEST(HxLayers, AeadRecordSizes) {
    TSession s(spTls13);
    s.Scripted().SetHandshaking(false);
    auto aes = TCipher_Rijndael::Create();
    aes->SetKey(TBytes(16, 3));
    aes->SetMode(cmGCM);
    s.Layer->SetWriteCipher(aes, TBytes(12, 4), nullptr);
    s.Layer->SendMessage(nullptr, 0, ctApplicationData);
    TBytes out = Drain(*s.Layer);
    // 17 bytes are the inner content type and the 16-byte tag around empty content.
    EXPECT_EQ(TBytes(out.begin(), out.begin() + 5), TBytes({23, 3, 3, 0, 17}));
    // A handshake message over two records: both go out as application data.
    const TBytes hs(16385, 5);
    s.Layer->SendMessage(hs.data(), 16385, ctHandshake);
    out = Drain(*s.Layer);
    // Each fragment grows by 17 bytes, so the second header starts at 5 + 16384 + 17 = 16406.
    ASSERT_EQ(out.size(), 5u + 16384 + 17 + 5 + 1 + 17);
    EXPECT_EQ(out[0], 23);
    EXPECT_EQ(out[16406], 23);

    // TLS 1.2 AES-GCM: 23 bytes are too short, 24 carry an empty fragment; explicit
    // nonces count up by one.
    TSession g(spTls12);
    // These 8 bytes become the first explicit nonce. Ending in FF, they make the next record carry
    // into the neighbouring byte.
    g.Random->Push(FromHex("00000000000000FF"));
    g.Scripted().SetHandshaking(false);
    auto gcm = TCipher_Rijndael::Create();
    gcm->SetKey(TBytes(16, 3));
    gcm->SetMode(cmGCM);
    g.Layer->SetWriteCipher(gcm, TBytes(4, 4), nullptr);
    g.Layer->SendMessage(nullptr, 0, ctApplicationData);
    g.Layer->SendMessage(nullptr, 0, ctApplicationData);
    out = Drain(*g.Layer);
    // Each record is 5 header bytes, 8 nonce bytes and 16 tag bytes, 29 in all. The second one
    // starts at 29, so its nonce is at 34.
    ASSERT_EQ(out.size(), 58u);
    EXPECT_EQ(TBytes(out.begin() + 3, out.begin() + 13), FromHex("001800000000000000FF"));
    EXPECT_EQ(TBytes(out.begin() + 34, out.begin() + 42), FromHex("0000000000000100"));
    TSession r(spTls12);
    r.Scripted().SetHandshaking(false);
    auto gcmRead = TCipher_Rijndael::Create();
    gcmRead->SetKey(TBytes(16, 3));
    gcmRead->SetMode(cmGCM);
    r.Layer->SetReadCipher(gcmRead, TBytes(4, 4), nullptr);
    r.Feed(TBytes(out.begin(), out.begin() + 29));
    int32_t missing = 0;
    EXPECT_EQ(r.Process(missing), ssOK);
    EXPECT_EQ(r.Received.DataLength(), 0);
    r.Feed({23, 3, 3, 0, 23});
    r.Feed(TBytes(23, 0));
    // A body too short for nonce and tag gives the same alert as a failed tag; only the local
    // error code tells the two apart.
    ExpectAlert(r, adBadRecordMac, seInvalidMessageLength, [&] { r.Process(missing); });
}

// One session serves all the refusals. None of them installs a write cipher, so ExpectAlert can go
// on reading the alerts in the clear.
TEST(HxLayers, KeyInstallationChecks) {
    TSession s(spTls12);
    testutil::ExpectHxError([&] { s.Layer->SetWriteCipher(nullptr, {}, nullptr); }, seInvalidInputArgs);
    auto gcm = TCipher_Rijndael::Create();
    gcm->SetKey(TBytes(16, 3));
    gcm->SetMode(cmGCM);
    // TLS 1.2 GCM needs a 4-byte salt, so 3 bytes are refused with an alert to the peer.
    ExpectAlert(s, adDecodeError, seInvalidInputArgs,
                [&] { s.Layer->SetReadCipher(gcm, TBytes(3), nullptr); });
    auto ctr = TCipher_Rijndael::Create();
    ctr->SetKey(TBytes(16, 3));
    ctr->SetMode(cmCTR);
    testutil::ExpectHxError([&] { s.Layer->SetWriteCipher(ctr, {}, nullptr); }, seInternalError);
    // A session that recorded DEFLATE never gets keys: compression is not run.
    s.Scripted().SessionInfo().SetCompression(csRequired);
    auto cbc = TCipher_Rijndael::Create();
    cbc->SetKey(TBytes(16, 3));
    ExpectAlert(s, adHandshakeFailure, seInvalidCompressionAlgorithm,
                [&] { s.Layer->SetWriteCipher(cbc, {}, nullptr); });
}

TEST(HxLayers, KeyUsageLimits) {
    for (THxSSLProtocol protocol : {spTls12, spTls13}) {
        TSession s(protocol);
        s.Scripted().SetHandshaking(false);
        // The second argument is the write sequence. No cipher is installed, so the counter alone
        // triggers the request for new keys.
        s.Layer->SetSequencesForTest(0, HxLayersConsts::KeyUsageLimit + 1);
        s.Layer->SendMessage(nullptr, 0, ctApplicationData);
        // A client asks for new keys by itself under TLS 1.3 only (unless told to).
        EXPECT_EQ(s.Scripted().Renegotiations, protocol == spTls13 ? 1 : 0);
    }
    TSession s(spTls12);
    s.Scripted().SetHandshaking(false);
    auto aes = TCipher_Rijndael::Create();
    aes->SetKey(TBytes(16, 3));
    aes->SetMode(cmGCM);
    s.Random->Push(TBytes(8));
    s.Layer->SetWriteCipher(aes, TBytes(4), nullptr);
    // Set after the keys, since new keys begin a new sequence. At the largest value the next step
    // would wrap to 0 and repeat sequence numbers under the same key, so the send must fail.
    s.Layer->SetSequencesForTest(0, UINT64_MAX);
    testutil::ExpectHxError([&] { s.Layer->SendMessage(nullptr, 0, ctApplicationData); },
                            seErrorHandshakeProcedure);
    EXPECT_TRUE(Drain(*s.Layer).empty()) << "nothing goes out under a spent sequence";
}

// The TLS 1.3 compatibility change_cipher_spec travels in the clear during the
// handshake, both ways, although handshake keys are installed.
TEST(HxLayers, Tls13ChangeCipherSpecIsPlainDuringTheHandshake) {
    TSession s(spTls13);
    for (bool write : {true, false}) {
        auto aes = TCipher_Rijndael::Create();
        aes->SetKey(TBytes(16, 3));
        aes->SetMode(cmGCM);
        if (write)
            s.Layer->SetWriteCipher(aes, TBytes(12, 4), nullptr);
        else
            s.Layer->SetReadCipher(aes, TBytes(12, 4), nullptr);
    }
    const uint8_t one = 1;
    s.Layer->SendMessage(&one, 1, ctChangeCipherSpec);
    EXPECT_EQ(Drain(*s.Layer), TBytes({20, 3, 3, 0, 1, 1}));
    // A protected record would have advanced the counter, so 0 on either side shows that the
    // ciphers were bypassed.
    EXPECT_EQ(s.Layer->WriteSequence(), 0u);
    s.Feed({20, 3, 3, 0, 1, 1});
    int32_t missing = 0;
    s.Process(missing);
    EXPECT_EQ(s.Scripted().ChangeCipherSpecs, std::vector<TBytes>{TBytes{1}});
    EXPECT_EQ(s.Layer->ReadSequence(), 0u);
}

// Records go nowhere once the pipe's reader has completed: the send raises, and no
// alert is written into that pipe either.
TEST(HxLayers, CompletedPipeRaisesWithoutWriting) {
    TSession s(spTls12);
    s.Scripted().SetHandshaking(false);
    // Completing the reader stands for a transport that has stopped taking output.
    s.Layer->PipeReader()->Complete();
    const uint8_t data[] = {1, 2};
    testutil::ExpectHxError([&] { s.Layer->SendMessage(data, 2, ctApplicationData); },
                            seErrorHandshakeProcedure);
}

// user_canceled goes out at warning level 1 and the other three at fatal level 2. SendAlertAndFail
// throws after either level, so the record is drained once the exception has been caught.
TEST(HxLayers, AlertLevels) {
    struct {
        THxAlertDescription Alert;
        TBytes Bytes;
    } cases[] = {{adBadCertificate, {2, 42}},
                 {adHandshakeFailure, {2, 40}},
                 {adUserCanceled, {1, 90}},
                 {adDecodeError, {2, 50}}};
    for (const auto& c : cases) {
        TSession s(spTls12);
        try {
            s.Scripted().SendAlertAndFail(c.Alert, seInvalidMessage);
            ADD_FAILURE();
        } catch (const EHxAlertError& e) {
            EXPECT_EQ(e.ErrorCode(), seInvalidMessage);
        }
        TBytes expected{21, 3, 3, 0, 2};
        expected.insert(expected.end(), c.Bytes.begin(), c.Bytes.end());
        EXPECT_EQ(Drain(*s.Layer), expected);
    }
}

// Only the last 8 bytes count, in big-endian order. When they overflow they wrap to zero without
// carrying into the first four, which hold the fixed salt.
TEST(HxLayers, NonceHelpers) {
    TBytes nonce = FromHex("AABBCCDD00000000000000FF");
    TRecordLayer::IncrementNonce(nonce);
    EXPECT_EQ(nonce, FromHex("AABBCCDD0000000000000100"));
    nonce = FromHex("AABBCCDDFFFFFFFFFFFFFFFF");
    TRecordLayer::IncrementNonce(nonce);
    EXPECT_EQ(nonce, FromHex("AABBCCDD0000000000000000"));
    EXPECT_EQ(TRecordLayer::SequenceToBytes(0x0102030405060708ull), FromHex("0102030405060708"));
}

TEST(HxLayers, FirstRecordCarriesTheLowestEnabledVersion) {
    struct {
        THxSSLProtocols Protocols;
        uint8_t Minor;
    } cases[] = {{{spSsl3, spTls12}, 0}, {{spTls1, spTls13}, 1}, {{spTls11}, 2}, {{spTls12, spTls13}, 3}};
    for (const auto& c : cases) {
        THxSecurityOptions options;
        options.Protocols = c.Protocols;
        // Built directly, because TSession enables a single protocol and sets it, whereas here no
        // version may be chosen yet. With TLS 1.0 and 1.3 enabled the header's minor byte is 1.
        TRecordLayer layer(&options, HandshakeLayerClass<TScriptedLayer>(),
                           std::make_shared<TQueuedRandom>());
        layer.SendMessage(TBytes{1}.data(), 1, ctHandshake);
        const TBytes out = Drain(layer);
        EXPECT_EQ(out[2], c.Minor);
    }
}
