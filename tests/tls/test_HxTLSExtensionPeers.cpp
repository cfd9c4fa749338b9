// Extension blocks of the RFC 8448 trace and of real clients' first flights (openssl
// s_client and gnutls-cli caught by a loopback listener, tests/tls/peers): every block
// reads, and every kind whose form is canonical is written back byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ExtensionTestUtil.h"
#include "tls/HxCipherSuites.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// The bodies of a block by code, walked here without the list.
std::map<uint16_t, TBytes> Bodies(const TBytes& block) {
    std::map<uint16_t, TBytes> bodies;
    size_t pos = 2;
    while (pos + 4 <= block.size()) {
        const uint16_t code = static_cast<uint16_t>(block[pos] << 8 | block[pos + 1]);
        const size_t n = static_cast<size_t>(block[pos + 2] << 8 | block[pos + 3]);
        bodies[code] = TBytes(block.begin() + static_cast<long>(pos) + 4,
                              block.begin() + static_cast<long>(pos + 4 + n));
        pos += 4 + n;
    }
    return bodies;
}

// A list of two-byte codes with a two-byte length, less the codes `known` does not take.
TBytes KnownCodes(const TBytes& body, bool (*known)(uint16_t)) {
    TBytes out = {0, 0};
    for (size_t i = 2; i + 1 < body.size(); i += 2)
        if (known(static_cast<uint16_t>(body[i] << 8 | body[i + 1]))) {
            out.push_back(body[i]);
            out.push_back(body[i + 1]);
        }
    out[0] = static_cast<uint8_t>((out.size() - 2) >> 8);
    out[1] = static_cast<uint8_t>(out.size() - 2);
    return out;
}

bool KnownScheme(uint16_t code) {
    return TCipherSuites::CodeToSignatureScheme(code) != HxNoSignatureScheme;
}

bool KnownGroup(uint16_t code) {
    for (uint16_t g : NamedGroupCodes)
        if (g == code)
            return true;
    return false;
}

// Each share's value as the peer sent it, by group code (client form).
std::map<uint16_t, TBytes> ShareValues(const TBytes& body) {
    std::map<uint16_t, TBytes> values;
    size_t pos = 2;
    while (pos + 4 <= body.size()) {
        const uint16_t code = static_cast<uint16_t>(body[pos] << 8 | body[pos + 1]);
        const size_t n = static_cast<size_t>(body[pos + 2] << 8 | body[pos + 3]);
        values[code] =
            TBytes(body.begin() + static_cast<long>(pos) + 4, body.begin() + static_cast<long>(pos + 4 + n));
        pos += 4 + n;
    }
    return values;
}

TBytes ShareValue(const TTLSKeyShareExtension& k, int i) {
    const THxKeyShareEntry& e = k.Entry(i);
    if (e.Curve)
        return e.Curve->EncodePoint(e.PeerPoint.get());
    return e.DHPublic->GetBytesPadded(
        FFDHE_PRIME(static_cast<THxFiniteFieldGroupType>(e.Group - kex_ffDHE2048)).BitCount() / 8);
}

// Every extension read at a server from a client's block: written back at the client
// end it gives the client's body, except where this engine's own form differs by
// design (versions: it always adds the TLS 1.3 draft code; signature and group lists:
// codes it does not know are left out; PSK modes: a set, written in order; point formats: it offers
// uncompressed points only; key shares: checked value by value).
void CheckClientBlock(const TBytes& block) {
    TTLSHelloExtensions list;
    DecodeBlock(list, block, ceServer);
    const auto bodies = Bodies(block);
    ASSERT_EQ(static_cast<size_t>(list.Count()), bodies.size());
    for (int i = 0; i < list.Count(); ++i) {
        TTLSHelloExtension* e = list.Items(i);
        const TBytes& body = bodies.at(e->GetTypeCode());
        SCOPED_TRACE(e->ClassName());
        switch (e->GetExtensionType()) {
        case etSupportedVersions:
            EXPECT_TRUE(static_cast<TTLSSupportedVersionsExtension*>(e)->Versions.Has(spTls13) ||
                        static_cast<TTLSSupportedVersionsExtension*>(e)->Versions.Has(spTls12));
            break;
        case etSignatureAlgorithms:
        case etSignatureAlgorithmsCert:
            EXPECT_EQ(EncodeBody(*e, ceClient), KnownCodes(body, KnownScheme));
            break;
        case etSupportedGroups:
            EXPECT_EQ(EncodeBody(*e, ceClient), KnownCodes(body, KnownGroup));
            break;
        case etPskKeyExchangeModes: {
            // A set: the peer's order may differ from ours.
            TBytes sorted = body;
            std::sort(sorted.begin() + 1, sorted.end());
            EXPECT_EQ(EncodeBody(*e, ceClient), sorted);
            break;
        }
        case etEllipticCurvePointFormats:
            EXPECT_TRUE(
                static_cast<TTLSEllipticCurvePointFormatsExtension*>(e)->PointFormats.Has(ecpfUncompressed));
            break;
        case etKeyShare: {
            auto* k = static_cast<TTLSKeyShareExtension*>(e);
            const auto values = ShareValues(body);
            int known = 0;
            for (const auto& [code, value] : values)
                known += KnownGroup(code) ? 1 : 0;
            ASSERT_EQ(k->Count, known);
            for (int s = 0; s < k->Count; ++s)
                EXPECT_EQ(ShareValue(*k, s), values.at(NamedGroupCodes[k->Groups(s)]));
            break;
        }
        default:
            EXPECT_EQ(EncodeBody(*e, ceClient), body);
        }
    }
}

} // namespace

TEST(HxTLSExtensionPeers, Rfc8448Trace) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "hello_extensions.vec"));
    int seen = 0;
    for (const auto& b : blocks) {
        if (!b.contains("Block"))
            continue;
        ++seen;
        const std::string& source = b.at("Source");
        SCOPED_TRACE(source);
        const TBytes block = FromHex(b.at("Block"));
        if (b.at("End") == "client") {
            CheckClientBlock(block);
            TTLSHelloExtensions list;
            DecodeBlock(list, block, ceServer);
            EXPECT_EQ(list.Find<TTLSServerNameExtension>()->ServerNames, std::vector<std::string>{"server"});
            EXPECT_EQ(list.Find<TTLSSupportedGroupsExtension>()->Count, 9);
            EXPECT_EQ(list.Find<TTLSSignatureAlgorithmsExtension>()->Count, 11);
            EXPECT_EQ(list.Find<TTLSRecordSizeLimitExtension>()->RecordSizeLimit, 16385);
            EXPECT_TRUE(list.Find<TTLSPskKeyExchangeModesExtension>()->Modes.Has(kemPskWithECDHE));
            EXPECT_TRUE(list.Find<TTLSRenegotiationIndicationExtension>()->ReceivedClientVerifyData.empty());
            continue;
        }
        TTLSHelloExtensions list;
        DecodeBlock(list, block, ceClient,
                    source.find("Encrypted") != std::string::npos ? htEncryptedExtensions : htServerHello);
        if (source.find("Encrypted") != std::string::npos) {
            // The server's form of every kind here is canonical: the whole block comes back.
            EXPECT_EQ(EncodeBlock(list, ceServer, spTls13, htEncryptedExtensions), block);
            EXPECT_TRUE(list.Find<TTLSServerNameExtension>()->ServerNames.empty());
            continue;
        }
        EXPECT_EQ(list.Find<TTLSSupportedVersionsExtension>()->SelectedVersion, spTls13);
        EXPECT_EQ(EncodeBody(*list.Find<TTLSSupportedVersionsExtension>(), ceServer), B({3, 4}));
        auto* share = list.Find<TTLSKeyShareExtension>();
        ASSERT_EQ(share->Count, 1);
        EXPECT_EQ(share->Groups(0), kex_x25519);
        // The trace's shared secret from the client's private key and the server's share.
        const THxKeyShareEntry& e = share->Entry(0);
        auto priv = T32BytesField::CreateFromBytes(
            FromHex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005"));
        auto shared = e.Curve->MultiplyPoint(e.PeerPoint.get(), priv.get());
        EXPECT_EQ(e.Curve->EncodePoint(shared.get()),
                  FromHex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));
    }
    EXPECT_EQ(seen, 3);
}

TEST(HxTLSExtensionPeers, CapturedClientHellos) {
    const auto blocks = ReadVectorFile(VectorFile("tls", "hello_extensions.vec"));
    int seen = 0;
    for (const auto& b : blocks) {
        if (!b.contains("Hello"))
            continue;
        ++seen;
        SCOPED_TRACE(b.at("Source"));
        const TBytes hello = FromHex(b.at("Hello"));
        auto data = std::make_shared<TBytes>(hello);
        auto m = THandshakeMessage::CreateFromBuffer(data, 0);
        ASSERT_EQ(m->MessageType(), htClientHello);
        m->Skip(2 + 32);
        m->Skip(m->ReadUInt8());
        m->Skip(m->ReadUInt16());
        m->Skip(m->ReadUInt8());
        const TBytes block(hello.begin() + m->ReadPosition(), hello.end());
        CheckClientBlock(block);
        TTLSHelloExtensions list;
        list.Decode(*m, ceServer);
        EXPECT_EQ(m->Remaining(), 0);
        for (int code : HexList(b.at("Offered"))) {
            bool found = false;
            for (int i = 0; i < list.Count(); ++i)
                found = found || list.Items(i)->GetTypeCode() == code;
            EXPECT_TRUE(found) << code;
        }
    }
    EXPECT_EQ(seen, 5);
}
