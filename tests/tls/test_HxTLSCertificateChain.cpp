// The check of a TLS peer's chain. The peer table runs every chain that
// tests/tls/peers/make_tls_chain_peers.py made through a client handshake layer's
// Certificate processing, the expected host name coming from the server_name extension
// sent; CTest runs the script as a fixture, passes its folder in
// TESSALY_TLS_CHAIN_PEERS and points SSL_CERT_FILE at its system_roots.pem, which the
// instance's system-root store reads. openssl verify is the second opinion: nothing it
// refuses may be accepted here, except in rows that name the option relaxing it or say
// why they differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "TlsTestUtil.h"
#include "crypto/QvRNG.h"
#include "pki/Asn1TestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxCertificateChain.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSCertificateChain.h"
#include "tls/HxTLSExtensions.h"

using namespace tessaly;

namespace {

std::string ErrorName(THxErrorCode code) {
    switch (code) {
#define TESSALY_HX_ERROR(number, enumerator, constant, text)                                                 \
    case enumerator:                                                                                         \
        return #enumerator;
#include "runtime/HxErrorCodes.inc"
#undef TESSALY_HX_ERROR
    default:
        return "?";
    }
}

// A client layer that only processes Certificate messages.
class TCertificateLayer : public THandshakeLayer {
    TESSALY_CLASS(TCertificateLayer, THandshakeLayer)
public:
    using THandshakeLayer::THandshakeLayer;
    void ProcessMessage(THandshakeMessage& message) override { ProcessCertificate(message); }
};

// A Certificate message of the given DER certificates, as a received view.
std::unique_ptr<THandshakeMessage> CertificateMessage(const std::vector<TBytes>& certificates) {
    TBytes list;
    for (const TBytes& der : certificates) {
        list.push_back(static_cast<uint8_t>(der.size() >> 16));
        list.push_back(static_cast<uint8_t>(der.size() >> 8));
        list.push_back(static_cast<uint8_t>(der.size()));
        list.insert(list.end(), der.begin(), der.end());
    }
    const size_t body = list.size() + 3;
    auto bytes = std::make_shared<TBytes>(
        TBytes{11, static_cast<uint8_t>(body >> 16), static_cast<uint8_t>(body >> 8),
               static_cast<uint8_t>(body), static_cast<uint8_t>(list.size() >> 16),
               static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())});
    bytes->insert(bytes->end(), list.begin(), list.end());
    return THandshakeMessage::CreateFromBuffer(bytes, 0);
}

// One client session whose Certificate processing the tests drive.
struct TClient {
    THxSecurityOptions Options;
    TTLSHelloExtensions ClientHello;
    std::unique_ptr<TRecordLayer> Layer;

    TClient() {
        Options.Protocols = {spTls12};
        Options.ClientHelloExtensions = &ClientHello;
        Layer = std::make_unique<TRecordLayer>(&Options, HandshakeLayerClass<TCertificateLayer>(),
                                               THxRandom::Create());
    }
    void SetHost(const std::string& host) {
        if (!host.empty())
            ClientHello.FindOrAdd<TTLSServerNameExtension>()->ServerNames = {host};
    }
    // "-" when the certificates are accepted, else the error code's name; a refusal
    // that sends no alert (an exception out of the check) is marked.
    std::string Process(const std::vector<TBytes>& certificates) {
        try {
            Layer->HandshakeLayer()->ProcessCertificate(*CertificateMessage(certificates));
            return "-";
        } catch (const EHxAlertError& e) {
            return ErrorName(e.ErrorCode());
        } catch (const EHxError& e) {
            return ErrorName(e.ErrorCode()) + " (no alert)";
        }
    }
};

struct TPeerCase {
    std::string Name, Expect, Openssl, Host;
    bool OpensslOk = false, System = false;
    std::vector<std::string> Chain, Trust, Options;
    std::string CA, Differs;
    bool ServerEnd = false;
};

std::vector<TPeerCase> LoadCases(const std::string& dir) {
    std::vector<TPeerCase> cases;
    std::ifstream in(dir + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind, value;
        s >> kind;
        if (kind == "case") {
            TPeerCase c;
            int ok = 0;
            s >> c.Name >> ok >> c.Expect;
            c.OpensslOk = ok == 1;
            cases.push_back(c);
            continue;
        }
        if (cases.empty())
            continue;
        TPeerCase& c = cases.back();
        if (kind == "chain")
            while (s >> value)
                c.Chain.push_back(value);
        else if (kind == "trust")
            s >> value, c.Trust.push_back(value);
        else if (kind == "ca")
            s >> c.CA;
        else if (kind == "system")
            c.System = true;
        else if (kind == "host")
            s >> c.Host;
        else if (kind == "end")
            s >> value, c.ServerEnd = value == "server";
        else if (kind == "option")
            s >> value, c.Options.push_back(value);
        else if (kind == "openssl")
            c.Openssl = line.substr(8);
        else if (kind == "differs")
            c.Differs = line.substr(8);
    }
    return cases;
}

std::shared_ptr<THxCertificate> LoadCertificate(const std::string& path) {
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(path);
    return certificate;
}

void SetOption(THxSecurityOptions& options, const std::string& name) {
    if (name == "IgnoreServerCertificateValidity")
        options.IgnoreServerCertificateValidity = true;
    else if (name == "IgnoreServerCertificateConstraints")
        options.IgnoreServerCertificateConstraints = true;
    else if (name == "IgnoreServerCertificateInsecurity")
        options.IgnoreServerCertificateInsecurity = true;
    else if (name == "TrustSelfSignedCertificate")
        options.TrustSelfSignedCertificate = true;
    else if (name == "TrustServerCertificate")
        options.TrustServerCertificate = true;
    else
        ADD_FAILURE() << "unknown option " << name;
}

} // namespace

TEST(HxTLSCertificateChainPeers, ChainTable) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    const std::vector<TPeerCase> cases = LoadCases(dir);
    ASSERT_GE(cases.size(), 50u);
    int systemRows = 0;
    for (const TPeerCase& c : cases) {
        SCOPED_TRACE(c.Name + ": openssl " + c.Openssl);
        TClient client;
        THxMemoryStorage trusted(nullptr, TunnelInstance());
        for (const std::string& f : c.Trust)
            trusted.ImportCertificates(std::string(dir) + "/" + f, "");
        if (!c.Trust.empty())
            client.Options.TrustedStorage = &trusted;
        std::shared_ptr<THxCertificate> ca;
        if (!c.CA.empty()) {
            ca = LoadCertificate(std::string(dir) + "/" + c.CA);
            client.Options.CACertificate = ca.get();
        }
        for (const std::string& option : c.Options)
            SetOption(client.Options, option);
        client.SetHost(c.Host);
        std::vector<TBytes> certificates;
        for (const std::string& f : c.Chain)
            certificates.push_back(LoadCertificate(std::string(dir) + "/" + f)->GetRawData());
        std::string ours;
        if (c.ServerEnd) {
            // A server checks its client's chain: the same check with the other purpose.
            THxCertificateArray received;
            for (const std::string& f : c.Chain)
                received.push_back(LoadCertificate(std::string(dir) + "/" + f));
            client.Options.ConnectionEnd = ceServer;
            const THxCertificateStatus reported = THxTLSCertificateChain::ReportedStatus(
                THxTLSCertificateChain::ValidateChain(received, client.Options, nullptr), client.Options);
            ours = reported == csValid ? "-" : ErrorName(CertificateStatusErrors[reported]);
        } else {
            ours = client.Process(certificates);
        }
        EXPECT_EQ(ours, c.Expect);
        if (!c.OpensslOk && ours == "-") {
            EXPECT_FALSE(c.Options.empty() && c.Differs.empty())
                << "openssl refuses what we accept without a relaxing option";
        }
        systemRows += c.System ? 1 : 0;
        if (ours == "-" && !c.Options.empty() && c.Expect == "-") {
            // The option is what lets it through: the same row without it is refused,
            // unless openssl accepts it too.
            TClient strict;
            strict.Options.TrustedStorage = client.Options.TrustedStorage;
            strict.Options.CACertificate = client.Options.CACertificate;
            strict.SetHost(c.Host);
            if (!c.OpensslOk) {
                EXPECT_NE(strict.Process(certificates), "-");
            }
        }
    }
    EXPECT_GE(systemRows, 2);
}

// The name rules, without certificates.
TEST(HxTLSCertificateChain, MatchHostName) {
    struct TRow {
        const char* Host;
        const char* Name;
        bool Match;
    };
    const TRow rows[] = {
        {"a.b.c", "*.b.c", true},
        {"A.B.C", "*.b.c", true},
        {"a.b.c", "*.B.C", true},
        {"b.c", "*.b.c", false},
        {"x.a.b.c", "*.b.c", false},
        {"a.b.c", "a.*.c", false},
        {"b.c", "*.c", false},
        {"foo.b.c", "f*.b.c", false},
        {"foo.b.c", "*o.b.c", false},
        {"a.b.c", "?.b.c", false},
        {"a.b.c", "[a].b.c", false},
        {"a.b.c", "a.b.c", true},
        {"A.b.C", "a.B.c", true},
        {"a.b.c.", "a.b.c", true},
        {"a.b.c", "a.b.c.", true},
        {"a.b.c", "a.b.d", false},
        {"", "*.b.c", false},
        {"*.b.c", "*.b.c", true},
        {"xn--bcher-kva.example.test", "*.example.test", true},
        {"db.xn--bcher-kva.test", "db.XN--BCHER-KVA.test", true},
        {"\xc3\xa4.b.c", "\xc3\x84.b.c", false},
        // An empty label inside a name (or a leading dot) matches nothing.
        {"a.b.c", "a..b.c", false},
        {"a..b.c", "a.b.c", false},
        {"a.b.c", ".a.b.c", false},
        {"a.b.c.", "a.b.c.", true},
        {"a.b.c..", "a.b.c", false},
        {"x.b.c", "*..b.c", false},
    };
    for (const TRow& row : rows)
        EXPECT_EQ(THxTLSCertificateChain::MatchHostName(row.Host, row.Name), row.Match)
            << row.Host << " against " << row.Name;
}

// The status reported is the highest-numbered one no option relaxes.
TEST(HxTLSCertificateChain, ReportedStatus) {
    THxSecurityOptions options;
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus({}, options), csValid);
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus({csExpired, csUntrustedRoot}, options), csUntrustedRoot);
    options.IgnoreServerCertificateValidity = true;
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus({csExpired, csUntrustedRoot}, options), csUntrustedRoot);
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus({csExpired, csOtherError}, options), csValid);
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus({csInsecureSignature, csInvalidKeyUsage}, options),
              csInvalidKeyUsage);
    options.IgnoreServerCertificateConstraints = true;
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus({csInsecureSignature, csInvalidKeyUsage}, options),
              csInsecureSignature);
    options.IgnoreServerCertificateInsecurity = true;
    EXPECT_EQ(
        THxTLSCertificateChain::ReportedStatus({csInsecureSignature, csInvalidBasicConstraints}, options),
        csValid);
    EXPECT_EQ(CertificateStatusErrors[csUntrustedRoot], seCertNotTrusted);
    EXPECT_EQ(CertificateStatusErrors[csInvalidBasicConstraints], seCertCANotValid);
}

// An empty list: the chain check raises without an alert; the client's Certificate
// processing sends decode_error; a server's asks the validation event.
TEST(HxTLSCertificateChain, EmptyLists) {
    THxSecurityOptions options;
    THxCertificateArray none;
    testutil::ExpectHxError([&] { THxTLSCertificateChain::ValidateChain(none, options, nullptr); },
                            seCertificateNotExists);
    TClient client;
    EXPECT_EQ(client.Process({}), "sePeerCertificateNotReceived");

    THxSecurityOptions serverOptions;
    serverOptions.Protocols = {spTls12};
    serverOptions.ConnectionEnd = ceServer;
    TRecordLayer server(&serverOptions, HandshakeLayerClass<TCertificateLayer>(), THxRandom::Create());
    server.HandshakeLayer()->ProcessCertificate(*CertificateMessage({}));
    int calls = 0;
    serverOptions.OnRemoteCertificateValidation = [&](TObject* sender, THxCertificate* leaf,
                                                      const THxCertificateArray& list,
                                                      THxCertificateStatusSet& s) {
        ++calls;
        EXPECT_EQ(sender, server.HandshakeLayer());
        EXPECT_EQ(leaf, nullptr);
        EXPECT_TRUE(list.empty());
        s.Include(csOtherError);
    };
    testutil::ExpectHxError([&] { server.HandshakeLayer()->ProcessCertificate(*CertificateMessage({})); },
                            seCertificateNotValid);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.HandshakeLayer()->PeerCertificate(), nullptr);
}

// The owner's say: the validation event sees the leaf and the working chain and may
// change the status; OnNeedVerifyCertificate and TrustServerCertificate skip the check
// and the event; without a server_name the owner's expected name is kept.
TEST(HxTLSCertificateChainPeers, OwnerDecides) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    std::vector<TPeerCase> cases = LoadCases(dir);
    auto row = std::find_if(cases.begin(), cases.end(),
                            [](const TPeerCase& c) { return c.Name == "root_sent_by_peer"; });
    ASSERT_NE(row, cases.end());
    std::vector<TBytes> certificates;
    for (const std::string& f : row->Chain)
        certificates.push_back(LoadCertificate(std::string(dir) + "/" + f)->GetRawData());
    THxMemoryStorage trusted(nullptr, TunnelInstance());
    trusted.ImportCertificates(std::string(dir) + "/" + row->Trust.at(0), "");

    TClient client;
    client.Options.TrustedStorage = &trusted;
    int calls = 0;
    client.Options.OnRemoteCertificateValidation = [&](TObject* sender, THxCertificate* leaf,
                                                       const THxCertificateArray& chain,
                                                       THxCertificateStatusSet& status) {
        ++calls;
        EXPECT_EQ(sender, nullptr);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(chain[0].get(), leaf);
        // Leaf, intermediate, and the root from the trusted storage, not the peer's copy.
        EXPECT_EQ(chain[2]->GetCertificateList(), trusted.GetCertificates());
        EXPECT_TRUE(status.Empty());
        status.Include(csCertificateIsRevoked);
    };
    client.Options.ExpectedHostName = "db.example.test";
    EXPECT_EQ(client.Process(certificates), "seCertificateIsRevoked");
    EXPECT_EQ(calls, 1);
    // The received list was put in issuing order: the leaf stays the peer certificate.
    EXPECT_EQ(client.Layer->HandshakeLayer()->PeerCertificate()->GetRawData(), certificates[0]);
    EXPECT_EQ(client.Layer->HandshakeLayer()->SessionInfo().RemoteCertificate(),
              client.Layer->HandshakeLayer()->PeerCertificate());

    client.Options.ExpectedHostName = "elsewhere.example.test";
    client.Options.OnRemoteCertificateValidation = nullptr;
    EXPECT_EQ(client.Process(certificates), "seInvalidSubjectName");
    client.SetHost("db.example.test");
    EXPECT_EQ(client.Process(certificates), "-");
    EXPECT_EQ(client.Options.ExpectedHostName, "db.example.test");

    client.Options.TrustedStorage = nullptr;
    EXPECT_EQ(client.Process(certificates), "seCertNotTrusted");
    client.Options.OnNeedVerifyCertificate = [](bool& verify) { verify = false; };
    EXPECT_EQ(client.Process(certificates), "-");
    client.Options.OnNeedVerifyCertificate = nullptr;
    client.Options.TrustServerCertificate = true;
    client.Options.OnRemoteCertificateValidation = [&](TObject*, THxCertificate*, const THxCertificateArray&,
                                                       THxCertificateStatusSet&) { ++calls; };
    EXPECT_EQ(client.Process(certificates), "-");
    EXPECT_EQ(calls, 1);
}

namespace {

// One row of the peer table checked by ValidateChain itself: the received list, the
// row's trusted storage, and what the validation event saw.
struct TRowCheck {
    THxCertificateArray Received;
    THxMemoryStorage Trusted{nullptr, TunnelInstance()};
    THxSecurityOptions Options;
    size_t ChainSeen = 0;

    TRowCheck(const std::string& dir, const std::string& row) {
        std::vector<TPeerCase> cases = LoadCases(dir);
        auto found =
            std::find_if(cases.begin(), cases.end(), [&](const TPeerCase& c) { return c.Name == row; });
        if (found == cases.end()) {
            ADD_FAILURE() << "no row " << row;
            return;
        }
        for (const std::string& f : found->Chain)
            Received.push_back(LoadCertificate(dir + "/" + f));
        for (const std::string& f : found->Trust)
            Trusted.ImportCertificates(dir + "/" + f, "");
        Options.TrustedStorage = &Trusted;
        Options.ExpectedHostName = found->Host;
        Options.OnRemoteCertificateValidation =
            [this](TObject*, THxCertificate*, const THxCertificateArray& chain, THxCertificateStatusSet&) {
                ChainSeen = chain.size();
            };
    }
    THxCertificateStatusSet Validate() {
        return THxTLSCertificateChain::ValidateChain(Received, Options, nullptr);
    }
};

} // namespace

// When no chain reaches an anchor, the walk by names that says what is wrong covers
// no more than the builder's bounds, and it never makes the chain trusted: 20
// intermediates under a trusted root stay untrusted.
TEST(HxTLSCertificateChainPeers, NamedWalkStaysWithinTheBuildersBounds) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    for (const char* row : {"twenty_intermediates", "twenty_intermediates_untrusted"}) {
        SCOPED_TRACE(row);
        TRowCheck check(dir, row);
        ASSERT_EQ(check.Received.size(), 21u);
        const THxCertificateStatusSet status = check.Validate();
        EXPECT_TRUE(status.Has(csUntrustedRoot));
        EXPECT_GE(check.ChainSeen, 2u);
        EXPECT_LE(check.ChainSeen, THxCertificateChain::MaxChainLength);
    }
}

// An address host is held to the iPAddress subtrees as a name is to the DNS subtrees:
// an address inside an excluded range fails the host check, besides the leaf's name
// failing the CA's constraints.
TEST(HxTLSCertificateChainPeers, AddressHostHeldToAddressConstraints) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    TRowCheck check(dir, "nc_ip_excluded_validity_ignored");
    ASSERT_EQ(check.Options.ExpectedHostName, "10.9.1.1");
    const THxCertificateStatusSet status = check.Validate();
    EXPECT_TRUE(status.Has(csInvalidSubjectName));
    EXPECT_TRUE(status.Has(csNameConstraintViolation));
    EXPECT_FALSE(status.Has(csUntrustedRoot));
}

namespace {

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The processor time of the row's check, the least of `runs`.
double CheckSeconds(TRowCheck& check, int runs, THxCertificateStatusSet& status) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double start = ThreadCpuSeconds();
        status = check.Validate();
        best = std::min(best, ThreadCpuSeconds() - start);
    }
    return best;
}

} // namespace

namespace {

// A certificate of its own making (Ed25519 key and signature of fixed octets) named
// "test" by itself, whose distribution points extension holds `points`.
TBytes CertificateWithPoints(const TBytes& points, uint8_t serial) {
    using namespace asn1test;
    const TBytes name = H("30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 74 65 73 74");
    const TBytes ed25519 = H("30 05 06 03 2B 65 70");
    const TBytes extension = DerTlv(0x30, Cat({H("06 03 55 1D 1F"), DerTlv(0x04, DerTlv(0x30, points))}));
    const TBytes validity =
        H("30 1E 17 0D 32 30 30 31 30 31 30 30 30 30 30 30 5A 17 0D 34 30 30 31 30 31 30 30 30 30 30 30 5A");
    const TBytes tbs =
        DerTlv(0x30, Cat({H("A0 03 02 01 02"), TBytes{0x02, 0x01, serial}, ed25519, name, validity, name,
                          Cat({H("30 2A 30 05 06 03 2B 65 70 03 21 00"), TBytes(32, serial)}),
                          DerTlv(0xA3, DerTlv(0x30, extension))}));
    return DerTlv(0x30, Cat({tbs, ed25519, Cat({H("03 41 00"), TBytes(64, 0x22)})}));
}

THxCertificateArray FreshCertificates(const std::vector<TBytes>& ders) {
    THxCertificateArray out;
    for (const TBytes& der : ders) {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->SetRawData(nullptr, nullptr, der);
        out.push_back(certificate);
    }
    return out;
}

} // namespace

// A peer's chain of certificates, each with 10,000 empty distribution points (past
// the decode's node budget, refused): checking it costs about what decoding each once
// costs, since the refusal is kept with the certificate. It was decoded at every look,
// and one such message of 244 KB cost the TLS server 1.5 s of processor time, 30 to 50
// times an honest one. The bound is generous, for a sanitizer build on a loaded machine.
TEST(HxTLSCertificateChain, ARefusedExtensionIsDecodedOncePerCertificate) {
    TBytes empty;
    for (int i = 0; i < 10000; ++i)
        empty.insert(empty.end(), {0x30, 0x00});
    std::vector<TBytes> ders;
    for (uint8_t i = 1; i <= 4; ++i)
        ders.push_back(CertificateWithPoints(empty, i));
    THxCertificateArray fresh = FreshCertificates(ders);
    double start = ThreadCpuSeconds();
    for (const auto& certificate : fresh)
        EXPECT_THROW(certificate->GetExtensions(), EHxError);
    const double decodeOnce = ThreadCpuSeconds() - start;
    fresh = FreshCertificates(ders);
    THxSecurityOptions options;
    const int64_t decodes = ASN1DecodeCount(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC);
    start = ThreadCpuSeconds();
    const THxCertificateStatusSet status = THxTLSCertificateChain::ValidateChain(fresh, options, nullptr);
    const double check = ThreadCpuSeconds() - start;
    EXPECT_FALSE(status.Has(csValid));
    EXPECT_LE(ASN1DecodeCount(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC) - decodes,
              static_cast<int64_t>(ders.size()));
    EXPECT_LT(check, 2 * decodeOnce + 0.05) << "decoding each once " << decodeOnce << " s";
}

// A peer's CA of its own making (issued by nobody anyone trusts) with 2,500 excluded
// iPAddress subtrees over a leaf of 2,500 addresses costs what the same chain costs
// with the addresses in a name extension of the CA instead: a chain that reaches no
// anchor binds nothing to its constraints, so not one of the 6,250,000 comparisons is
// made (they cost seconds of CPU before).
TEST(HxTLSCertificateChainPeers, UntrustedNameConstraintsCostNoComparisons) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    TRowCheck flood(dir, "nc_untrusted_thousands");
    TRowCheck control(dir, "nc_untrusted_control");
    ASSERT_EQ(flood.Received.size(), 2u);
    ASSERT_NE(flood.Received[1]->GetExtensions()->FindExtension<THxCertNameConstraintsExtension>(), nullptr);
    THxCertificateStatusSet floodStatus, controlStatus;
    const double controlSeconds = CheckSeconds(control, 3, controlStatus);
    const double floodSeconds = CheckSeconds(flood, 2, floodStatus);
    EXPECT_TRUE(floodStatus.Has(csUntrustedRoot));
    EXPECT_FALSE(floodStatus.Has(csNameConstraintViolation));
    EXPECT_TRUE(controlStatus.Has(csUntrustedRoot));
    // Reading the constraints themselves is the difference (the control's extension is
    // never read): milliseconds, where the comparisons took seconds.
    EXPECT_LT(floodSeconds, 20 * controlSeconds + 0.05) << "control " << controlSeconds << " s";
}

// The check asks its clock as it goes: before each signature and every few thousand
// name comparisons (a trusted chain just under the comparisons' cap: about half a
// million of them, a match ending each name's search). Once the clock says the time
// is up the check ends there, untrusted, without the validation event.
TEST(HxTLSCertificateChainPeers, CheckAsksItsClockAndEndsWhenTimeIsUp) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    TRowCheck check(dir, "nc_cap_within");
    int events = 0;
    check.Options.OnRemoteCertificateValidation = [&](TObject*, THxCertificate*, const THxCertificateArray&,
                                                      THxCertificateStatusSet&) { ++events; };
    int looks = 0;
    const THxChainTimeUp never = [&] { return ++looks < 0; };
    THxCertificateStatusSet status =
        THxTLSCertificateChain::ValidateChain(check.Received, check.Options, nullptr, never);
    EXPECT_EQ(THxTLSCertificateChain::ReportedStatus(status, check.Options), csValid);
    EXPECT_EQ(events, 1);
    EXPECT_GE(looks, 100);
    for (const int after : {0, 1, 3, 20}) {
        SCOPED_TRACE(after);
        looks = 0;
        events = 0;
        const THxChainTimeUp up = [&] { return ++looks > after; };
        status = THxTLSCertificateChain::ValidateChain(check.Received, check.Options, nullptr, up);
        EXPECT_TRUE(status.Has(csUntrustedRoot));
        EXPECT_EQ(events, 0);
        EXPECT_LE(looks, after + 5);
    }
}

// A handshake whose time is up by the peer's Certificate does not start checking it:
// it ends with its time-out, the validation event unasked.
TEST(HxTLSCertificateChainPeers, HandshakeChecksNoChainPastItsTime) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    TRowCheck row(dir, "nc_cap_within");
    TClient client;
    client.Options.TrustedStorage = row.Options.TrustedStorage;
    int events = 0;
    client.Options.OnRemoteCertificateValidation = [&](TObject*, THxCertificate*, const THxCertificateArray&,
                                                       THxCertificateStatusSet&) { ++events; };
    std::vector<TBytes> certificates;
    for (const auto& certificate : row.Received)
        certificates.push_back(certificate->GetRawData());
    EXPECT_EQ(client.Process(certificates), "-");
    EXPECT_EQ(events, 1);
    client.Layer->SetHandshakeDeadline(std::chrono::steady_clock::now(), 1000);
    EXPECT_EQ(client.Process(certificates), "seConnectionTimeout (no alert)");
    EXPECT_EQ(events, 1);
}

// The peer's chain of 57 certificates named like the leaf's issuer, each with a
// 16,384-bit RSA modulus and a 16,384-bit public exponent (random signatures): no
// arithmetic runs on a key past the sizes any signer uses, so the check costs
// milliseconds where it cost minutes (about 3 s of CPU per certificate in a release
// build). The bound is generous, for a sanitizer build on a loaded machine.
TEST(HxTLSCertificateChainPeers, OversizedIssuerKeysCostNoArithmetic) {
    const char* dir = std::getenv("TESSALY_TLS_CHAIN_PEERS");
    if (dir == nullptr)
        GTEST_SKIP() << "TESSALY_TLS_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
    TRowCheck check(dir, "oversized_issuer_keys_57");
    ASSERT_EQ(check.Received.size(), 58u);
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const THxCertificateStatusSet status = check.Validate();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_TRUE(status.Has(csUnusableCertificate));
    EXPECT_LT(seconds, 5.0);
}
