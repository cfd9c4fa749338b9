// Certificates, revocation lists and chains against python3-cryptography and openssl:
// tests/pki/peers/make_chain_peers.py makes the chains and files and records what
// `openssl verify` says of each chain; CTest runs it as a fixture and passes its folder
// in TESSALY_PKI_CHAIN_PEERS. Nothing openssl refuses may verify here; everything it
// accepts must, except rows that name the rule by which we refuse.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Asn1TestUtil.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxCertificateChain.h"
#include "pki/HxInstance.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlStreams.h"

using namespace tessaly;

namespace {

const char* StatusNames[] = {"csValid",
                             "csOtherError",
                             "csExpired",
                             "csInsecureSignature",
                             "csForbiddenSignature",
                             "csInvalidPolicies",
                             "csUnknownCriticalExtension",
                             "csCRLNotFound",
                             "csCRLIsNotValid",
                             "csCertificateIsRevoked",
                             "csInvalidBasicConstraints",
                             "csInvalidKeyUsage",
                             "csIssuerNotEqualSubject",
                             "csInvalidSubjectName",
                             "csUntrustedRoot",
                             "csInvalidSignature",
                             "csNameConstraintViolation",
                             "csUnusableCertificate",
                             "csNameConstraintsTooComplex"};
static_assert(std::size(StatusNames) == HxCertificateStatusCount);

THxCertificateStatus StatusByName(const std::string& name) {
    for (int i = 0; i < HxCertificateStatusCount; ++i)
        if (name == StatusNames[i])
            return static_cast<THxCertificateStatus>(i);
    ADD_FAILURE() << "unknown status " << name;
    return csValid;
}

std::string SetText(const THxCertificateStatusSet& set) {
    std::string out;
    for (int i = 0; i < HxCertificateStatusCount; ++i)
        if (set.Has(static_cast<THxCertificateStatus>(i)))
            out += std::string(out.empty() ? "" : ",") + StatusNames[i];
    return "[" + out + "]";
}

TDateTime UnixToDateTime(int64_t seconds) {
    return 25569.0 + static_cast<double>(seconds) / 86400.0;
}

class HxCertificatePeers : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TESSALY_PKI_CHAIN_PEERS");
        if (dir == nullptr)
            GTEST_SKIP() << "TESSALY_PKI_CHAIN_PEERS is not set (CTest runs this with the peer fixture)";
        Dir = dir;
    }
    void TearDown() override { SetCertificateClock(TunnelInstance(), nullptr); }

    std::string Path(const std::string& name) const { return Dir + "/" + name; }
    std::shared_ptr<THxCertificate> Load(const std::string& name) const {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->ImportFromFile(Path(name));
        return certificate;
    }
    std::shared_ptr<THxCRL> LoadCRL(const std::string& name) const {
        auto crl = THxCRL::Create(TunnelInstance());
        crl->LoadFromFile(Path(name));
        return crl;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void SetNow(TDateTime now) {
        SetCertificateClock(TunnelInstance(), [now] { return now; });
    }

    std::string Dir;
};

struct TChainCase {
    std::string Name;
    int64_t Time = 0;
    bool OpensslOk = false;
    std::string OpensslText;
    std::vector<std::string> Chain, Roots;
    std::vector<std::pair<std::string, std::string>> CRLs;
    std::vector<std::string> Allow, Expect, Absent, Never;
    std::string Differs;
    bool CheckCRL = false;
    bool Pinned = false;
};

std::vector<TChainCase> LoadCases(const std::string& dir) {
    std::vector<TChainCase> cases;
    std::ifstream in(dir + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "case") {
            TChainCase c;
            int ok = 0;
            s >> c.Name >> c.Time >> ok;
            c.OpensslOk = ok != 0;
            std::getline(s, c.OpensslText);
            cases.push_back(c);
        } else if (cases.empty()) {
            continue;
        } else if (kind == "chain") {
            std::string f;
            s >> f;
            cases.back().Chain.push_back(f);
        } else if (kind == "root") {
            std::string f;
            s >> f;
            cases.back().Roots.push_back(f);
        } else if (kind == "crl") {
            std::string uri, f;
            s >> uri >> f;
            cases.back().CRLs.emplace_back(uri, f);
        } else if (kind == "allow" || kind == "expect" || kind == "absent" || kind == "never") {
            std::string value;
            s >> value;
            TChainCase& c = cases.back();
            (kind == "allow"    ? c.Allow
             : kind == "expect" ? c.Expect
             : kind == "absent" ? c.Absent
                                : c.Never)
                .push_back(value);
        } else if (kind == "check_crl") {
            cases.back().CheckCRL = true;
        } else if (kind == "pinned") {
            cases.back().Pinned = true;
        } else if (kind == "differs") {
            std::getline(s, cases.back().Differs);
        }
    }
    return cases;
}

} // namespace

// The chain as the TLS side builds it: the received certificates, then the anchor
// found by the last one's issuer name in a memory storage of the trusted roots (a
// pinned chain ends at its last certificate, itself in that storage, which is then the
// trust store a list's signer is looked for in); the handler serves the same lists
// openssl was given, and counts what it is asked for.
TEST_F(HxCertificatePeers, ChainsJudgedLikeOpensslVerify) {
    const auto cases = LoadCases(Dir);
    ASSERT_GT(cases.size(), 50u);
    for (const TChainCase& c : cases) {
        SCOPED_TRACE(c.Name + ": openssl" + c.OpensslText);
        std::vector<std::shared_ptr<THxCertificate>> chain;
        for (const std::string& f : c.Chain)
            chain.push_back(Load(f));
        THxMemoryStorage roots(nullptr, TunnelInstance());
        for (const std::string& f : c.Roots)
            roots.ImportCertificates(Path(f), "");
        auto anchor = FindBySubjectName(*roots.GetCertificates(), chain.back()->GetIssuerName());
        if (!c.Pinned && anchor && anchor->GetRawData() != chain.back()->GetRawData())
            chain.push_back(anchor);
        std::map<std::string, std::shared_ptr<THxCRL>> crls;
        for (const auto& [uri, f] : c.CRLs)
            crls[uri] = LoadCRL(f);
        std::map<std::string, int> asked;
        THxObtainCRLEvent handler = [&](TObject*, const THxGeneralNames& names, bool,
                                        std::shared_ptr<THxCRL>& crl) {
            for (int i = 0; i < names.Count(); ++i) {
                ++asked[names.GetName(i)->Value()];
                if (crls.count(names.GetName(i)->Value()) != 0)
                    crl = crls[names.GetName(i)->Value()];
            }
        };
        const THxFindTrustedCertificates trusted = [&](const THxDistinguishedName* subject,
                                                       std::vector<std::shared_ptr<THxCertificate>>& found) {
            const auto list = roots.GetCertificates();
            for (int32_t i = 0; i < list->Count(); ++i)
                if (list->GetCertificate(i)->GetSubjectName()->IsEqual(subject))
                    found.push_back(list->GetCertificate(i));
        };
        SetNow(UnixToDateTime(c.Time));
        THxCertificateStatusSet status;
        const THxObtainCRLEvent used = c.CheckCRL ? handler : THxObtainCRLEvent();
        if (c.Pinned)
            THxCertificateChain::VerifyAnchoredChain(used, chain, status, {}, trusted);
        else
            THxCertificateChain::VerifyChain(used, chain, status);
        SCOPED_TRACE("ours " + SetText(status));
        for (const std::string& e : c.Expect)
            EXPECT_TRUE(status.Has(StatusByName(e))) << e;
        for (const std::string& a : c.Absent)
            EXPECT_FALSE(status.Has(StatusByName(a))) << a;
        for (const std::string& uri : c.Never)
            EXPECT_EQ(asked[uri], 0) << uri;
        if (!c.Differs.empty()) {
            EXPECT_FALSE(c.OpensslOk);
            EXPECT_TRUE(status.Empty()) << c.Differs;
        } else if (!c.OpensslOk) {
            EXPECT_FALSE(status.Empty());
        } else {
            THxCertificateStatusSet rest = status;
            for (const std::string& a : c.Allow)
                rest.Exclude(StatusByName(a));
            EXPECT_TRUE(rest.Empty());
        }
    }
}

// Name constraints bind a chain that reaches its anchor, and no other: the leaf whose
// DNS name is outside the CA's subtrees breaks them under the root and under the CA
// taken as the anchor, while the same two certificates alone, untrusted, are only
// that (a CA nobody vouches for constrains nothing, so its subtrees cost nothing).
TEST_F(HxCertificatePeers, NameConstraintsBindOnlyAnchoredChains) {
    const auto leaf = Load("nc-dns-out.0.pem"), ca = Load("nc-dns-out.1.pem"),
               root = Load("nc-dns-out.root0.pem");
    SetNow(UnixToDateTime(1906545600));
    THxCertificateStatusSet status;
    THxCertificateChain::VerifyChain(nullptr, {leaf, ca, root}, status);
    EXPECT_EQ(status, THxCertificateStatusSet{csNameConstraintViolation}) << SetText(status);
    THxCertificateChain::VerifyAnchoredChain(nullptr, {leaf, ca}, status);
    EXPECT_EQ(status, THxCertificateStatusSet{csNameConstraintViolation}) << SetText(status);
    THxCertificateChain::VerifyChain(nullptr, {leaf, ca}, status);
    EXPECT_EQ(status, THxCertificateStatusSet{csUntrustedRoot}) << SetText(status);
    // A signature that does not verify reaches no anchor either.
    TBytes forged = leaf->GetRawData();
    forged.back() ^= 0x01;
    auto forgedLeaf = THxCertificate::Create(TunnelInstance());
    forgedLeaf->SetRawData(nullptr, nullptr, forged);
    THxCertificateChain::VerifyAnchoredChain(nullptr, {forgedLeaf, ca, root}, status);
    EXPECT_TRUE(status.Has(csInvalidSignature)) << SetText(status);
    EXPECT_FALSE(status.Has(csNameConstraintViolation)) << SetText(status);
}

TEST_F(HxCertificatePeers, FieldsEqualOpensslX509) {
    std::ifstream in(Path("manifest.txt"));
    std::string line;
    std::shared_ptr<THxCertificate> certificate;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.rfind("fields ", 0) == 0) {
            certificate = Load(line.substr(7));
            continue;
        }
        if (!certificate || line.rfind("f ", 0) != 0)
            continue;
        const std::string field = line.substr(2);
        const size_t eq = field.find('=');
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "subject")
            EXPECT_EQ("CN=" + certificate->GetSubject(), value);
        else if (key == "issuer")
            EXPECT_EQ("CN=" + certificate->GetIssuer(), value);
        else if (key == "serial")
            EXPECT_EQ(certificate->GetSerialNumber(), value);
        else if (key == "notBefore" || key == "notAfter")
            EXPECT_EQ(FormatDateTime("mmm d hh:nn:ss yyyy", key == "notBefore" ? certificate->GetNotBefore()
                                                                               : certificate->GetNotAfter()),
                      [&] {
                          std::string v = value.substr(0, value.size() - 4);
                          const size_t dd = v.find("  ");
                          if (dd != std::string::npos)
                              v.erase(dd, 1);
                          return v;
                      }());
        else if (key == "sha1 Fingerprint")
            EXPECT_EQ(UpperCase(certificate->GetFingerprintText(haSHA1)), value);
        else
            continue;
        ++checked;
    }
    EXPECT_EQ(checked, 4 * 6);
}

TEST_F(HxCertificatePeers, PemBlocksAreReadInTurnUnderEveryLabel) {
    const std::string one = Read("good-rsa.0.pem");
    const std::string two = Read("good-p256.0.pem");
    std::string trusted = two;
    for (const char* marker : {"-----BEGIN ", "-----END "}) {
        const size_t at = trusted.find(marker);
        trusted.insert(at + std::string(marker).size(), "TRUSTED ");
    }
    const std::string text = "header text\n" + one + "between\n" + trusted + "tail";
    TBytesStream stream(TBytes(text.begin(), text.end()));
    auto first = THxCertificate::Create(TunnelInstance());
    first->ImportFromData(&stream);
    EXPECT_EQ(first->GetSubject(), "rsa Leaf");
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(text.find("between")) - 1);
    auto second = THxCertificate::Create(TunnelInstance());
    second->ImportFromData(&stream);
    EXPECT_EQ(second->GetSubject(), "p256 Leaf");

    // "CERTIFICATE" wins over a block of another label that comes first.
    std::string x509 = two;
    for (const char* marker : {"-----BEGIN ", "-----END "}) {
        const size_t at = x509.find(marker);
        x509.insert(at + std::string(marker).size(), "X509 ");
    }
    const std::string mixed = x509 + one;
    TBytesStream both(TBytes(mixed.begin(), mixed.end()));
    auto third = THxCertificate::Create(TunnelInstance());
    third->ImportFromData(&both);
    EXPECT_EQ(third->GetSubject(), "rsa Leaf");

    TBytesStream junk(TBytes{0x30, 0x03, 0x02, 0x01, 0x01});
    auto broken = THxCertificate::Create(TunnelInstance());
    try {
        broken->ImportFromData(&junk);
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongCertContext);
    }
    EXPECT_FALSE(broken->Ready());
    const std::string cut = "-----BEGIN CERTIFICATE-----\nMIIB";
    TBytesStream open(TBytes(cut.begin(), cut.end()));
    try {
        broken->ImportFromData(&open);
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seUnexpectedEndStorageContent);
    }
}

TEST_F(HxCertificatePeers, VersionSerialAndNames) {
    auto v1 = Load("v1.pem");
    EXPECT_EQ(v1->GetVersion(), 1);
    EXPECT_EQ(v1->GetExtensions()->Count(), 0);
    EXPECT_EQ(Load("good-rsa.0.pem")->GetVersion(), 3);
    EXPECT_EQ(Load("serial-a1.pem")->GetSerialNumber(), "00A1");
    EXPECT_EQ(Load("nc-subject-email-out.0.pem")->GetSubject(), "Leaf");
    EXPECT_EQ(Load("good-rsa.0.pem")->GetFingerprintText(haSHA1).size(), 59u);
}

TEST_F(HxCertificatePeers, KeysOfCertificates) {
    auto pss = Load("pss-key-cert.pem");
    try {
        pss->GetKey();
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidPublicKeyAlgorithm);
    }
    EXPECT_EQ(Load("good-p384.0.pem")->GetKey()->GetECName(), secp384r1);
    EXPECT_EQ(Load("good-dsa.0.pem")->GetKey()->GetAlgorithm(), aaDSA);

    // The matching private key is taken; another key is refused and the old one kept.
    auto certificate = Load("rsa-leaf.pem");
    auto key = certificate->GetKey();
    std::ifstream in(Path("rsa-leaf-key.txt"));
    std::string n, e, d, p, q;
    in >> n >> e >> d >> p >> q;
    auto number = [](const std::string& hex) {
        return std::make_unique<TBigInteger>(TBigInteger::CreateFromString(hex, 16));
    };
    auto other = THxKey::Create(TunnelInstance());
    other->Generate(aaRSA, 1024);
    THxRSAData foreign;
    foreign.N = number(other->RSAData().N->ToStringRadix(16));
    foreign.E = number(other->RSAData().E->ToStringRadix(16));
    foreign.D = number(other->RSAData().D->ToStringRadix(16));
    foreign.P = number(other->RSAData().P->ToStringRadix(16));
    foreign.Q = number(other->RSAData().Q->ToStringRadix(16));
    foreign.InverseQ = number(other->RSAData().InverseQ->ToStringRadix(16));
    try {
        key->SetRSAKey(std::move(foreign));
        ADD_FAILURE() << "no error";
    } catch (const EHxError& error) {
        EXPECT_EQ(error.ErrorCode(), seCertKeyCannotBeChanged);
    }
    EXPECT_FALSE(key->GetIsPrivate());
    EXPECT_EQ(key->GetBitCount(), 2048);
    THxRSAData own;
    own.N = number(n);
    own.E = number(e);
    own.D = number(d);
    own.P = number(p);
    own.Q = number(q);
    own.InverseQ = std::make_unique<TBigInteger>(own.Q->ModInverse(*own.P));
    key->SetRSAKey(std::move(own));
    EXPECT_TRUE(key->GetIsPrivate());
    const TBytes data{1, 2, 3};
    const TBytes signature = certificate->SignData(data, haSHA2_256, THxPaddingMode::pmPKCS1);
    EXPECT_TRUE(Load("rsa-leaf.pem")->VerifyData(data, signature, haSHA2_256, THxPaddingMode::pmPKCS1));
}

TEST_F(HxCertificatePeers, PemExportWrapsAt64) {
    for (const auto& [file, lines, last] : std::vector<std::tuple<std::string, size_t, size_t>>{
             {"size1000.pem", 21, 56}, {"size960.pem", 20, 64}}) {
        auto certificate = Load(file);
        TBytesStream out;
        certificate->ExportToStream(&out, cfPEM);
        const std::string text(out.Bytes().begin(), out.Bytes().begin() + out.Size());
        EXPECT_EQ(text, Read(file));
        std::vector<std::string> rows;
        std::istringstream s(text);
        for (std::string row; std::getline(s, row);)
            rows.push_back(row);
        ASSERT_EQ(rows.size(), lines + 2) << file;
        EXPECT_EQ(rows[lines].size(), last);
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
    auto unloaded = THxCertificate::Create(TunnelInstance());
    TBytesStream out;
    try {
        unloaded->ExportToStream(&out, cfPEM);
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seCertificateNotReady);
    }
}

TEST_F(HxCertificatePeers, ImportCertificatesNamesThemAfterTheFile) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    storage.ImportCertificates(Path("ca.pem"), "");
    auto list = storage.GetCertificates();
    ASSERT_EQ(list->Count(), 3);
    EXPECT_EQ(list->GetCertificate(0)->Name(), "ca_0");
    EXPECT_EQ(list->GetCertificate(2)->Name(), "ca_2");
    EXPECT_EQ(list->GetCertificate(1)->GetSubject(), "Date Root");
}

// A signature's PSS parameters stay with the check: the issuer's key keeps its own.
TEST_F(HxCertificatePeers, VerifyingLeavesTheIssuerKeyAlone) {
    auto leaf = Load("good-pss.0.pem");
    auto inter = Load("good-pss.1.pem");
    const int32_t salt = inter->GetKey()->PSSParams().SaltLength;
    EXPECT_TRUE(leaf->VerifySignature(inter.get()));
    EXPECT_EQ(inter->GetKey()->PSSParams().SaltLength, salt);
}

// A certificate whose distribution points (20,000 empty ones) pass the decode's node
// budget: the refusal is kept with the certificate like a decoded list, so chain
// building and verification decode the extension once, not at every look (5 times a
// certificate before, which made a peer's certificate message cost seconds of
// processor time).
TEST(HxCertificate, ARefusedExtensionIsDecodedOnceAndKeptWithTheCertificate) {
    using namespace asn1test;
    const TBytes name = H("30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 74 65 73 74");
    const TBytes ed25519 = H("30 05 06 03 2B 65 70");
    TBytes points;
    for (int i = 0; i < 20000; ++i)
        points.insert(points.end(), {0x30, 0x00});
    const TBytes extension = DerTlv(0x30, Cat({H("06 03 55 1D 1F"), DerTlv(0x04, DerTlv(0x30, points))}));
    const TBytes tbs =
        DerTlv(0x30, Cat({H("A0 03 02 01 02 02 01 01"), ed25519, name,
                          H("30 1E 17 0D 32 30 30 31 30 31 30 30 30 30 30 30 5A 17 0D 34 30 30 31 30 31 30 "
                            "30 30 30 30 30 5A"),
                          name, Cat({H("30 2A 30 05 06 03 2B 65 70 03 21 00"), TBytes(32, 0x11)}),
                          DerTlv(0xA3, DerTlv(0x30, extension))}));
    const TBytes der = DerTlv(0x30, Cat({tbs, ed25519, Cat({H("03 41 00"), TBytes(64, 0x22)})}));
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->SetRawData(nullptr, nullptr, der);
    const int64_t before = ASN1DecodeCount(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC);
    for (int look = 0; look < 3; ++look) {
        EXPECT_EQ(CodeOf([&] { certificate->GetExtensions(); }), seWrongDataFormat) << look;
        THxCertificateStatusSet status;
        THxCertificateChain::VerifyChain(nullptr, {certificate}, status);
        EXPECT_FALSE(status.Has(csValid)) << SetText(status);
    }
    EXPECT_EQ(ASN1DecodeCount(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC) - before, 1);
    // Freed data and new bytes are decoded afresh.
    certificate->SetRawData(nullptr, nullptr, der);
    EXPECT_EQ(CodeOf([&] { certificate->GetExtensions(); }), seWrongDataFormat);
    EXPECT_EQ(ASN1DecodeCount(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC) - before, 2);
}

TEST_F(HxCertificatePeers, ChainEdges) {
    SetNow(UnixToDateTime(1906545600));
    THxCertificateStatusSet status;
    THxCertificateChain::VerifyChain(nullptr, {}, status);
    EXPECT_EQ(SetText(status), "[csUntrustedRoot]");
    THxCertificateChain::VerifyChain(nullptr, {Load("good-rsa-1.0.pem")}, status);
    EXPECT_EQ(SetText(status), "[]");
    THxCertificateChain::VerifyChain(nullptr, {Load("good-rsa.0.pem")}, status);
    EXPECT_TRUE(status.Has(csUntrustedRoot));
    // A handler that gives nothing: csCRLNotFound; one that raises for every point too.
    auto leaf = Load("crl-clean.0.pem");
    auto root = Load("crl-clean.root0.pem");
    THxCertificateChain::VerifyChain([](TObject*, const THxGeneralNames&, bool, std::shared_ptr<THxCRL>&) {},
                                     {leaf, root}, status);
    EXPECT_EQ(SetText(status), "[csCRLNotFound]");
    THxCertificateChain::VerifyChain([](TObject*, const THxGeneralNames&, bool,
                                        std::shared_ptr<THxCRL>&) { throw EHxError(seInternalError); },
                                     {leaf, root}, status);
    EXPECT_EQ(SetText(status), "[csCRLNotFound]");
}

// Both lookups give the same answer and reason, whichever ran first, and an entry in
// another issuer's scope is never a hit. The long lists hold thousands of serials of
// every length, the leaf's among ones sharing its octets; in the indirect one the
// leaf's serial stands first in another issuer's scope. One list object loaded with
// each list in turn answers as a fresh one: nothing read from the bytes before stays.
TEST_F(HxCertificatePeers, RevocationLookupKeepsReasonsAndScopes) {
    auto leaf = Load("crl-clean.0.pem");
    auto reused = THxCRL::Create(TunnelInstance());
    for (const auto& [file, revoked, reason] : std::vector<std::tuple<std::string, bool, THxCRLReason>>{
             {"crl-revoked-key_compromise.crl0.pem", true, crKeyCompromise},
             {"crl-revoked-certificate_hold.crl0.pem", true, crCertificateHold},
             {"crl-revoked-noreason.crl0.pem", true, crUnspecified},
             {"crl-certificate-issuer-other.crl0.pem", false, crUnspecified},
             {"crl-certificate-issuer-own.crl0.pem", true, crUnspecified},
             {"crl-many-revoked.crl0.pem", true, crSuperseded},
             {"crl-many-issuers-own.crl0.pem", true, crSuperseded},
             {"crl-other-serial.crl0.pem", false, crUnspecified},
             {"delta-remove.crl1.pem", false, crRemoveFromCRL}}) {
        SCOPED_TRACE(file);
        auto crl = LoadCRL(file);
        THxCRLReason before = crUnspecified, after = crUnspecified;
        const bool fast = crl->IsRevoked(leaf.get(), before);
        crl->GetRevokedCertificates();
        const bool slow = crl->IsRevoked(leaf.get(), after);
        EXPECT_EQ(fast, slow);
        EXPECT_EQ(before, after);
        reused->SetRawData(crl->GetRawData());
        THxCRLReason again = crUnspecified;
        EXPECT_EQ(reused->IsRevoked(leaf.get(), again), fast);
        EXPECT_EQ(again, before);
        EXPECT_EQ(reused->GetRevokedCertificates()->Count(), crl->GetRevokedCertificates()->Count());
        if (file.rfind("delta", 0) == 0)
            continue; // the delta lists another serial
        EXPECT_EQ(fast, revoked);
        EXPECT_EQ(before, reason);
    }
    auto delta = LoadCRL("delta-remove.crl1.pem");
    auto dleaf = Load("delta-remove.0.pem");
    THxCRLReason reason = crUnspecified;
    EXPECT_TRUE(delta->IsRevoked(dleaf.get(), reason));
    EXPECT_EQ(reason, crRemoveFromCRL);
}

TEST_F(HxCertificatePeers, RevocationListItems) {
    auto crl = LoadCRL("crl-revoked-key_compromise.crl0.pem");
    EXPECT_EQ(crl->GetVersion(), 2);
    EXPECT_EQ(crl->GetIssuer(), "CRL Root");
    ASSERT_EQ(crl->GetRevokedCertificates()->Count(), 1);
    EXPECT_EQ(crl->GetRevokedCertificates()->GetRevokedCertificate(0)->SerialNumber(), "5001");
    EXPECT_EQ(crl->GetNextUpdate() - crl->GetThisUpdate(), 8.0);
    TBytesStream out;
    crl->SaveToStream(&out, cfPEM);
    out.SetPosition(0);
    auto again = THxCRL::Create(TunnelInstance());
    again->LoadFromStream(&out);
    EXPECT_TRUE(again->IsEqual(crl.get()));
    auto root = Load("crl-clean.root0.pem");
    THxCertificateStatusSet status;
    crl->VerifyCRL(root.get(), status);
    EXPECT_TRUE(status.Empty());
    LoadCRL("crl-wrong-key.crl0.pem")->VerifyCRL(root.get(), status);
    EXPECT_EQ(SetText(status), "[csInvalidSignature]");
    // A list its CA did not sign says nothing of the leaf it names: its signature is
    // checked before its entries are read.
    SetNow(UnixToDateTime(1906545600));
    auto forged = LoadCRL("crl-wrong-key-revoked.crl0.pem");
    THxCertificateStatusSet chainStatus;
    THxCertificateChain::VerifyChain(
        [&](TObject*, const THxGeneralNames&, bool, std::shared_ptr<THxCRL>& list) { list = forged; },
        {Load("crl-wrong-key-revoked.0.pem"), Load("crl-wrong-key-revoked.root0.pem")}, chainStatus);
    EXPECT_EQ(SetText(chainStatus), "[csInvalidSignature]");
    // A list whose signature does not hold (a copy swapped in on the way, kept by a
    // cache until the next update it writes) is asked for once more, fresh: the CA's own
    // copy then answers.
    auto own = LoadCRL("crl-revoked-key_compromise.crl0.pem");
    std::vector<bool> asked;
    chainStatus = THxCertificateStatusSet();
    THxCertificateChain::VerifyChain(
        [&](TObject*, const THxGeneralNames&, bool update, std::shared_ptr<THxCRL>& list) {
            asked.push_back(update);
            list = update ? own : forged;
        },
        {Load("crl-wrong-key-revoked.0.pem"), Load("crl-wrong-key-revoked.root0.pem")}, chainStatus);
    EXPECT_EQ(SetText(chainStatus), "[csCertificateIsRevoked]");
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    // So is a delta list: the CA's own delta then revokes what its complete list does not.
    auto base = LoadCRL("delta-revokes.crl0.pem");
    auto delta = LoadCRL("delta-revokes.crl1.pem");
    asked.clear();
    chainStatus = THxCertificateStatusSet();
    THxCertificateChain::VerifyChain(
        [&](TObject*, const THxGeneralNames& names, bool update, std::shared_ptr<THxCRL>& list) {
            if (names.GetName(0)->Value() != "http://crl.test/delta.crl") {
                list = base;
                return;
            }
            asked.push_back(update);
            list = update ? delta : forged;
        },
        {Load("delta-revokes.0.pem"), Load("delta-revokes.root0.pem")}, chainStatus);
    EXPECT_EQ(SetText(chainStatus), "[csCertificateIsRevoked]");
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    TBytesStream junk(TBytes{1, 2, 3});
    try {
        again->LoadFromStream(&junk);
        ADD_FAILURE() << "no error";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seWrongCRLContext);
    }
}

// A list its CA signed that says nothing of the point (another partition's, a delta in a
// complete list's place, a complete list at a delta's point, a delta older than its
// complete list: any of them a plain-http path can have a cache keep) is asked for once
// more, fresh, as one refused on its signature is: the CA's own then answers. When the
// fresh copy is no better, or none comes, the first is judged as it is; nothing is asked
// for a third time.
TEST_F(HxCertificatePeers, ASignedListOfNoUseAtItsPointIsAskedForOnceMore) {
    SetNow(UnixToDateTime(1906545600));
    const std::string complete = "http://crl.test/root.crl";
    const struct {
        const char* Name;
        const char* Leaf;
        const char* Base;  // the complete list (null: the first copy below is the complete one)
        const char* First; // the copy the handler has, at the point asked about
        const char* Fresh; // the fresh one (null: none comes)
        std::string Expected;
    } cases[] = {
        {"another partition's list", "crl-revoked-key_compromise.0.pem", nullptr,
         "crl-idp-other-point.crl0.pem", "crl-revoked-key_compromise.crl0.pem", "[csCertificateIsRevoked]"},
        {"a delta in the complete list's place", "crl-revoked-key_compromise.0.pem", nullptr,
         "crl-delta-as-complete.crl0.pem", "crl-revoked-key_compromise.crl0.pem", "[csCertificateIsRevoked]"},
        {"no better fresh copy", "crl-revoked-key_compromise.0.pem", nullptr, "crl-idp-other-point.crl0.pem",
         "crl-idp-other-point.crl0.pem", "[csCRLIsNotValid]"},
        {"no fresh copy", "crl-revoked-key_compromise.0.pem", nullptr, "crl-idp-other-point.crl0.pem",
         nullptr, "[csCRLIsNotValid]"},
        {"a complete list at the delta's point", "delta-revokes.0.pem", "delta-revokes.crl0.pem",
         "delta-revokes.crl0.pem", "delta-revokes.crl1.pem", "[csCertificateIsRevoked]"},
        {"an old delta", "delta-revokes.0.pem", "delta-revokes.crl0.pem", "delta-stale-9.crl1.pem",
         "delta-revokes.crl1.pem", "[csCertificateIsRevoked]"},
        {"an old delta and no fresh one", "delta-revokes.0.pem", "delta-revokes.crl0.pem",
         "delta-stale-9.crl1.pem", nullptr, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::shared_ptr<THxCRL> base = c.Base ? LoadCRL(c.Base) : nullptr;
        std::shared_ptr<THxCRL> first = LoadCRL(c.First);
        std::shared_ptr<THxCRL> fresh = c.Fresh ? LoadCRL(c.Fresh) : nullptr;
        std::vector<bool> asked;
        THxCertificateStatusSet status;
        THxCertificateChain::VerifyChain(
            [&](TObject*, const THxGeneralNames& names, bool update, std::shared_ptr<THxCRL>& list) {
                if (base && names.GetName(0)->Value() == complete) {
                    list = base;
                    return;
                }
                asked.push_back(update);
                list = update ? fresh : first;
            },
            {Load(c.Leaf), Load("crl-clean.root0.pem")}, status);
        EXPECT_EQ(SetText(status), c.Expected);
        EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    }
}

// A list in BER (the list, its signed part, entry list, entries and extensions in the
// indefinite-length form) is read as its DER twin: signed by its CA it revokes what it
// lists; signed by another key it is refused on its signature, whatever it lists.
TEST_F(HxCertificatePeers, RevocationListsInTheIndefiniteForm) {
    SetNow(UnixToDateTime(1906545600));
    auto root = Load("crl-clean.root0.pem");
    auto leaf = Load("crl-clean.0.pem");
    auto signedByCA = LoadCRL("crl-ber-revoked.der");
    EXPECT_EQ(signedByCA->GetIssuer(), "CRL Root");
    EXPECT_NE(signedByCA->GetExtensions()->FindExtension<THxCRLNumberExtension>(), nullptr);
    THxCertificateStatusSet status;
    signedByCA->VerifyCRL(root.get(), status);
    EXPECT_EQ(SetText(status), "[]");
    THxCRLReason reason = crUnspecified;
    EXPECT_TRUE(signedByCA->IsRevoked(leaf.get(), reason));
    EXPECT_EQ(reason, crKeyCompromise);
    EXPECT_EQ(signedByCA->GetRevokedCertificates()->Count(), 2);
    for (const auto& [file, expected] : std::vector<std::pair<std::string, std::string>>{
             {"crl-ber-revoked.der", "[csCertificateIsRevoked]"},
             {"crl-ber-wrong-key.der", "[csInvalidSignature]"}}) {
        SCOPED_TRACE(file);
        auto list = LoadCRL(file);
        THxCertificateStatusSet chainStatus;
        THxCertificateChain::VerifyChain(
            [&](TObject*, const THxGeneralNames&, bool, std::shared_ptr<THxCRL>& crl) { crl = list; },
            {leaf, root}, chainStatus);
        EXPECT_EQ(SetText(chainStatus), expected);
    }
}

// Lists written here octet by octet (their signatures are not checked): the entries
// are read straight from the list's bytes, in the forms the decoder of the list takes
// (long and indefinite lengths too), and an entry in any other form makes the list no
// list. The leaf's serial is 50 01.
TEST_F(HxCertificatePeers, RevocationEntriesOfEveryForm) {
    using namespace asn1test;
    auto leaf = Load("crl-clean.0.pem");
    const TBytes algorithm = Tlv(0x30, Cat({Tlv(0x06, H("2a864886f70d01010b")), H("0500")}));
    const TBytes issuer =
        Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, H("550403")), Tlv(0x0C, H("43524C"))}))));
    const TBytes when = Tlv(0x17, H("3331303130313030303030305A")); // 310101000000Z
    const auto list = [&](const TBytes& entries) {
        const TBytes tbs = Tlv(0x30, Cat({H("020101"), algorithm, issuer, when, entries}));
        return Tlv(0x30, Cat({tbs, algorithm, Tlv(0x03, H("0000"))}));
    };
    const auto entry = [&](const char* serial, const TBytes& rest = {}) {
        return Tlv(0x30, Cat({Tlv(0x02, H(serial)), when, rest}));
    };
    // keyCompromise as an entry's extensions; certificateHold beside an invalidity date
    // and with its criticality written out.
    const TBytes keyCompromise = Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, H("551d15")), Tlv(0x04, H("0a0101"))})));
    const TBytes invalidSince = Tlv(0x18, H("32303330303130313030303030305A")); // 20300101000000Z
    const TBytes hold =
        Tlv(0x30, Cat({Tlv(0x30, Cat({Tlv(0x06, H("551d18")), Tlv(0x04, invalidSince)})),
                       Tlv(0x30, Cat({Tlv(0x06, H("551d15")), H("010100"), Tlv(0x04, H("0a0106"))}))}));
    const TBytes unknownCode = Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, H("551d15")), Tlv(0x04, H("0a01FF"))})));
    TBytes many;
    for (int i = 0; i < 600; ++i)
        many = Cat({many, entry(i % 3 == 0 ? "50" : i % 3 == 1 ? "500100" : "015001")});
    struct TCase {
        const char* Name;
        TBytes List;
        THxErrorCode Error;
        bool Revoked;
        THxCRLReason Reason;
        bool UnknownCritical;
    };
    const TCase cases[] = {
        {"one entry", list(Tlv(0x30, entry("5001"))), seSuccess, true, crUnspecified, false},
        {"an entry's extensions of tens of thousands of octets",
         list(Tlv(0x30, entry("5001", Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, H("551d1d")),
                                                               Tlv(0x04, Tlv(0x30, TBytes(20000, 0)))})))))),
         seWrongCRLContext, false, crUnspecified, false},
        {"no entries", list({}), seSuccess, false, crUnspecified, false},
        {"an empty entry list", list(Tlv(0x30, {})), seSuccess, false, crUnspecified, false},
        {"a reason", list(Tlv(0x30, Cat({entry("0777"), entry("5001", keyCompromise)}))), seSuccess, true,
         crKeyCompromise, false},
        {"a reason beside another extension", list(Tlv(0x30, Cat({entry("5001", hold), entry("5002")}))),
         seSuccess, true, crCertificateHold, false},
        {"a reason code past the known ones",
         list(Tlv(0x30, entry("5001",
                              Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, H("551d15")), Tlv(0x04, H("0a01FF"))})))))),
         seSuccess, true, crUnspecified, false},
        {"among serials sharing its octets", list(Tlv(0x30, Cat({many, entry("5001"), many}))), seSuccess,
         true, crUnspecified, false},
        {"only serials sharing its octets", list(Tlv(0x30, Cat({many, entry("500101")}))), seSuccess, false,
         crUnspecified, false},
        // A serial is a number: one written with a redundant leading octet is the same.
        {"its serial written with a leading zero octet", list(Tlv(0x30, Cat({many, entry("005001")}))),
         seSuccess, true, crUnspecified, false},
        {"its serial written with two leading zero octets", list(Tlv(0x30, entry("00005001"))), seSuccess,
         true, crUnspecified, false},
        {"a negative serial of the same octets", list(Tlv(0x30, entry("FF5001"))), seSuccess, false,
         crUnspecified, false},
        {"indefinite lengths",
         list(Cat({H("3080"), H("3080"), Tlv(0x02, H("5001")), when, H("0000"), H("0000")})), seSuccess, true,
         crUnspecified, false},
        {"extensions that do not decode", list(Tlv(0x30, entry("5001", Tlv(0x30, H("0101FF"))))), seSuccess,
         true, crUnspecified, true},
        {"a fourth field", list(Tlv(0x30, entry("5001", Cat({keyCompromise, H("0500")})))), seWrongCRLContext,
         false, crUnspecified, false},
        {"a serial of another type", list(Tlv(0x30, Tlv(0x30, Cat({Tlv(0x04, H("5001")), when})))),
         seWrongCRLContext, false, crUnspecified, false},
        {"an empty serial", list(Tlv(0x30, Tlv(0x30, Cat({H("0200"), when})))), seWrongCRLContext, false,
         crUnspecified, false},
        {"no date", list(Tlv(0x30, Tlv(0x30, Tlv(0x02, H("5001"))))), seWrongCRLContext, false, crUnspecified,
         false},
        {"an entry of another type", list(Tlv(0x30, Tlv(0x31, Cat({Tlv(0x02, H("5001")), when})))),
         seWrongCRLContext, false, crUnspecified, false},
        {"a list of another type", list(Tlv(0x31, entry("5001"))), seWrongCRLContext, false, crUnspecified,
         false},
        {"an octet after the entries", list(Tlv(0x30, Cat({entry("5001"), H("00")}))), seWrongCRLContext,
         false, crUnspecified, false},
        {"an entry length past its list", list(Tlv(0x30, Cat({H("3020"), Tlv(0x02, H("5001")), when}))),
         seWrongCRLContext, false, crUnspecified, false},
        {"a primitive indefinite serial", list(Tlv(0x30, Tlv(0x30, Cat({H("0280 5001 0000"), when})))),
         seWrongCRLContext, false, crUnspecified, false},
        {"a date that does not convert",
         list(Tlv(0x30, Tlv(0x30, Cat({Tlv(0x02, H("5001")), Tlv(0x17, H("31"))})))), seCannotConvert, false,
         crUnspecified, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto crl = THxCRL::Create(TunnelInstance());
        crl->SetRawData(c.List);
        THxCRLReason reason = crUnspecified;
        bool revoked = false;
        EXPECT_EQ(CodeOf([&] { revoked = crl->IsRevoked(leaf.get(), reason); }), c.Error);
        EXPECT_EQ(CodeOf([&] { crl->GetRevokedCertificates(); }), c.Error);
        if (c.Error != seSuccess)
            continue;
        EXPECT_EQ(revoked, c.Revoked);
        EXPECT_EQ(reason, c.Reason);
        EXPECT_EQ(crl->HasUnknownCriticalExtension(), c.UnknownCritical);
        // The entry objects hold what the index holds.
        THxRevokedCertificates* entries = crl->GetRevokedCertificates();
        bool listed = false;
        for (int i = 0; i < entries->Count(); ++i) {
            EXPECT_EQ(entries->GetRevokedCertificate(i)->RevocationDate(),
                      EncodeDateTime(2031, 1, 1, 0, 0, 0, 0));
            // The entry's serial as written; the look-up reads it as a number.
            std::string serial = entries->GetRevokedCertificate(i)->SerialNumber();
            while (serial.size() > 2 && serial.compare(0, 2, "00") == 0 && serial[2] < '8')
                serial.erase(0, 2);
            listed = listed || serial == "5001";
        }
        EXPECT_EQ(listed, c.Revoked);
    }
}

// The rest of a list in every form the reader takes, written octet by octet: the
// indefinite form anywhere but in the algorithms (which a tree would be decoded from
// before the signature holds), the fields in their order and nothing else. The issuer
// name and the extensions are read when first asked for.
TEST_F(HxCertificatePeers, RevocationListHeadersOfEveryForm) {
    using namespace asn1test;
    const auto ber = [](uint8_t tag, const TBytes& contents) {
        return Cat({TBytes{tag, 0x80}, contents, H("0000")});
    };
    const TBytes algorithm = Tlv(0x30, Cat({Tlv(0x06, H("2a864886f70d01010b")), H("0500")}));
    const TBytes issuer =
        Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, H("550403")), Tlv(0x0C, H("43524C"))}))));
    const TBytes when = Tlv(0x17, H("3331303130313030303030305A")); // 310101000000Z
    const TBytes entries = ber(0x30, ber(0x30, Cat({Tlv(0x02, H("5001")), when})));
    const TBytes number = Tlv(0x30, Cat({Tlv(0x06, H("551d14")), Tlv(0x04, H("020101"))}));
    const TBytes extensions = Tlv(0xA0, Tlv(0x30, number));
    const TBytes signature = Tlv(0x03, H("0000"));
    const auto list = [&](const TBytes& fields, const TBytes& outer = {}, const TBytes& value = {}) {
        return Tlv(0x30, Cat({Tlv(0x30, fields), outer.empty() ? algorithm : outer,
                              value.empty() ? signature : value}));
    };
    const TBytes fields = Cat({H("020101"), algorithm, issuer, when, when, entries, extensions});
    // The fields read before the signature are copied and decoded at load: none may be
    // written to the size of the list. A signature of a 16,384-bit key, the largest
    // verified, is 2,048 octets.
    TBytes nulls;
    for (int i = 0; i < 5000; ++i)
        nulls = Cat({nulls, H("0500")});
    const TBytes bulkyAlgorithm = Tlv(0x30, Cat({Tlv(0x06, H("2a864886f70d01010b")), Tlv(0x30, nulls)}));
    const TBytes largestSignature = Tlv(0x03, Cat({H("00"), TBytes(2048, 0x5A)}));
    struct TCase {
        const char* Name;
        TBytes List;
        THxErrorCode Load;
        THxErrorCode Issuer;
    };
    const TCase cases[] = {
        {"DER but the entries", list(fields), seSuccess, seSuccess},
        {"all of it indefinite",
         ber(0x30, Cat({ber(0x30, Cat({H("020101"), algorithm, issuer, when, entries,
                                       ber(0xA0, ber(0x30, ber(0x30, Cat({Tlv(0x06, H("551d14")),
                                                                          Tlv(0x04, H("020101"))}))))})),
                        algorithm, signature})),
         seSuccess, seSuccess},
        {"an issuer that is no name", list(Cat({algorithm, Tlv(0x30, H("020101")), when})), seSuccess,
         seWrongCRLContext},
        {"its algorithm in the indefinite form",
         list(fields, ber(0x30, Cat({Tlv(0x06, H("2a864886f70d01010b")), H("0500")}))), seWrongCRLContext,
         seSuccess},
        {"algorithm parameters in the indefinite form",
         list(Cat({algorithm, issuer, when}),
              Tlv(0x30, Cat({Tlv(0x06, H("2a864886f70d01010b")), ber(0x30, Tlv(0x30, {}))}))),
         seWrongCRLContext, seSuccess},
        {"no issuer", list(Cat({algorithm, when})), seWrongCRLContext, seSuccess},
        {"the extensions before the entries", list(Cat({algorithm, issuer, when, extensions, entries})),
         seWrongCRLContext, seSuccess},
        {"an element after the extensions", list(Cat({fields, H("0500")})), seWrongCRLContext, seSuccess},
        {"two elements in the extensions' tag",
         list(Cat({algorithm, issuer, when, Tlv(0xA0, Cat({Tlv(0x30, number), H("0500")}))})),
         seWrongCRLContext, seSuccess},
        {"no signature value", Tlv(0x30, Cat({Tlv(0x30, fields), algorithm})), seWrongCRLContext, seSuccess},
        {"a signature value longer than any key's",
         list(fields, {}, Tlv(0x03, Cat({H("00"), TBytes(8192, 0x5A)}))), seWrongCRLContext, seSuccess},
        {"algorithm parameters of thousands of elements",
         list(Cat({H("020101"), bulkyAlgorithm, issuer, when}), bulkyAlgorithm), seWrongCRLContext,
         seSuccess},
        {"a version of thousands of octets",
         list(Cat({Tlv(0x02, TBytes(9000, 0x01)), algorithm, issuer, when})), seWrongCRLContext, seSuccess},
        {"a date of thousands of octets",
         list(Cat({H("020101"), algorithm, issuer, Tlv(0x18, TBytes(9000, '3'))})), seWrongCRLContext,
         seSuccess},
        // Extensions are decoded at hundreds of octets of tree an octet: none may be
        // written to the size of the list.
        {"extensions of tens of thousands of octets",
         list(Cat(
             {H("020101"), algorithm, issuer, when,
              Tlv(0xA0, Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, H("551d1c")), Tlv(0x04, TBytes(20000, 0))}))))})),
         seWrongCRLContext, seSuccess},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto crl = THxCRL::Create(TunnelInstance());
        EXPECT_EQ(CodeOf([&] { crl->SetRawData(c.List); }), c.Load);
        if (c.Load != seSuccess)
            continue;
        EXPECT_EQ(CodeOf([&] { crl->GetIssuerName(); }), c.Issuer);
        if (c.Issuer == seSuccess)
            EXPECT_EQ(crl->GetIssuer(), "CRL");
        EXPECT_EQ(crl->GetThisUpdate(), EncodeDateTime(2031, 1, 1, 0, 0, 0, 0));
        EXPECT_EQ(crl->GetSignature(), H("00"));
    }
    auto largest = THxCRL::Create(TunnelInstance());
    largest->SetRawData(list(fields, {}, largestSignature));
    EXPECT_EQ(largest->GetSignature(), TBytes(2048, 0x5A));
    // The extensions and the entries of the lists that have them.
    auto full = THxCRL::Create(TunnelInstance());
    full->SetRawData(cases[1].List);
    ASSERT_NE(full->GetExtensions()->FindExtension<THxCRLNumberExtension>(), nullptr);
    EXPECT_EQ(full->GetVersion(), 2);
    EXPECT_EQ(full->GetNextUpdate(), 0.0);
    ASSERT_EQ(full->GetRevokedCertificates()->Count(), 1);
    EXPECT_EQ(full->GetRevokedCertificates()->GetRevokedCertificate(0)->SerialNumber(), "5001");
}

// An out-of-date list is asked for again with Update set; a handler that has no fresh
// one leaves the point without a list, and a list still past its next update is no
// answer either.
TEST_F(HxCertificatePeers, StaleListsAreRefreshedOrRefused) {
    SetNow(UnixToDateTime(1906545600));
    auto leaf = Load("crl-stale.0.pem");
    auto root = Load("crl-stale.root0.pem");
    auto stale = LoadCRL("crl-stale.crl0.pem");
    auto fresh = LoadCRL("crl-clean.crl0.pem");
    for (const auto& [refreshed, expected] : std::vector<std::pair<std::shared_ptr<THxCRL>, std::string>>{
             {nullptr, "[csCRLNotFound]"}, {fresh, "[]"}, {stale, "[csCRLIsNotValid]"}}) {
        std::vector<bool> asked;
        THxCertificateStatusSet status;
        THxCertificateChain::VerifyChain(
            [&, refreshed = refreshed](TObject* sender, const THxGeneralNames&, bool update,
                                       std::shared_ptr<THxCRL>& crl) {
                EXPECT_EQ(sender, leaf.get());
                asked.push_back(update);
                crl = update ? refreshed : stale;
            },
            {leaf, root}, status);
        EXPECT_EQ(SetText(status), expected);
        EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    }
}

TEST_F(HxCertificatePeers, RevocationListsEqualOpensslCrlText) {
    std::ifstream in(Path("manifest.txt"));
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("crltext ", 0) == 0)
            lists.push_back({line.substr(8), {}});
        else if (line.rfind("t ", 0) == 0 && !lists.empty())
            lists.back().second.push_back(line.substr(2));
    }
    ASSERT_EQ(lists.size(), 3u);
    auto date = [](TDateTime value) {
        std::string text = FormatDateTime("mmm d hh:nn:ss yyyy", value);
        if (text[5] == ' ')
            text.insert(4, " ");
        return text + " GMT";
    };
    for (const auto& [file, lines] : lists) {
        SCOPED_TRACE(file);
        auto crl = LoadCRL(file);
        std::vector<std::string> serials, reasons;
        std::string signature;
        bool inSignature = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (l.rfind("Version ", 0) == 0)
                EXPECT_EQ(l.substr(8, 1), std::to_string(crl->GetVersion()));
            else if (l.rfind("Issuer: CN = ", 0) == 0)
                EXPECT_EQ(l.substr(13), crl->GetIssuer());
            else if (l.rfind("Last Update: ", 0) == 0)
                EXPECT_EQ(l.substr(13), date(crl->GetThisUpdate()));
            else if (l.rfind("Next Update: ", 0) == 0)
                EXPECT_EQ(l.substr(13), date(crl->GetNextUpdate()));
            else if (l.rfind("Serial Number: ", 0) == 0)
                serials.push_back(l.substr(15));
            else if (l == "X509v3 CRL Reason Code:" && i + 1 < lines.size())
                reasons.push_back(lines[i + 1]);
            else if (l == "Signature Value:")
                inSignature = true;
            else if (inSignature)
                signature += l;
        }
        THxRevokedCertificates* entries = crl->GetRevokedCertificates();
        ASSERT_EQ(static_cast<size_t>(entries->Count()), serials.size());
        std::vector<std::string> ourReasons;
        for (int i = 0; i < entries->Count(); ++i) {
            THxRevokedCertificate* entry = entries->GetRevokedCertificate(i);
            EXPECT_TRUE(SameText(entry->SerialNumber(), serials[static_cast<size_t>(i)]));
            if (auto* code = entry->GetCrlEntryExtensions()->FindExtension<THxCRLReasonCodeExtension>())
                ourReasons.push_back(HxCertificateExtensionConsts::CRLReasonNames[code->Reason()]);
        }
        EXPECT_EQ(ourReasons, reasons);
        std::string ours;
        for (uint8_t b : crl->GetSignature())
            ours += (ours.empty() ? "" : ":") + LowerCase(Format("%.2x", b));
        EXPECT_EQ(ours, signature);
    }
}

TEST_F(HxCertificatePeers, ScopeOfListsAndDeltas) {
    SetNow(UnixToDateTime(1906545600));
    auto two = Load("crl-second-point.0.pem");
    auto root = Load("crl-second-point.root0.pem");
    const THxCRLDistributionPointList& points = two->FindCRLDistributionPoints()->DistributionPoints();
    auto second = LoadCRL("crl-second-point.crl0.pem");
    EXPECT_TRUE(second->IsValidForCertificate(two.get(), points.GetPoint(1)));
    EXPECT_FALSE(LoadCRL("crl-attribute-only.pem")->IsValidForCertificate(two.get(), points.GetPoint(1)));

    // The first point's handler raises; the second point's list is enough.
    THxCertificateStatusSet status;
    THxCertificateChain::VerifyChain(
        [&](TObject*, const THxGeneralNames& names, bool, std::shared_ptr<THxCRL>& crl) {
            if (names.GetName(0)->Value() != "http://crl.test/second.crl")
                throw EHxError(seInternalError);
            crl = second;
        },
        {two, root}, status);
    EXPECT_EQ(SetText(status), "[]");

    // A delta without a next update is always out of date.
    auto base = LoadCRL("base-10.pem");
    auto delta = LoadCRL("delta-no-next.pem");
    std::vector<bool> asked;
    status = THxCertificateStatusSet();
    two->CheckDeltaCRL(
        [&](TObject*, const THxGeneralNames&, bool update, std::shared_ptr<THxCRL>& crl) {
            asked.push_back(update);
            crl = delta;
        },
        points.GetPoint(1)->DistributionPoint(), base, root.get(), status);
    EXPECT_EQ(SetText(status), "[csCRLIsNotValid]");
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

// The hash of a certificate's signature decides its strength whatever its own key:
// an EC certificate signed with ECDSA-SHA1 is insecure like an RSA one.
TEST_F(HxCertificatePeers, StrengthAndCriticalExtensions) {
    SetNow(UnixToDateTime(1906545600));
    auto root = Load("ec-root.pem");
    for (const auto& [file, expected] : std::vector<std::pair<std::string, std::string>>{
             {"ec-sha1.pem", "[csInsecureSignature]"},
             {"critical-aki.pem", "[csUnknownCriticalExtension]"},
             {"critical-eku-san.pem", "[]"}}) {
        THxCertificateStatusSet status;
        Load(file)->VerifyCertificate(nullptr, root.get(), status);
        EXPECT_EQ(SetText(status), expected) << file;
    }
}

// The platform handle goes back through its event exactly once: when it is replaced
// and when the certificate is freed.
TEST_F(HxCertificatePeers, PlatformHandleIsReleasedOnce) {
    std::vector<intptr_t> released;
    auto onFree = [&](void* handle) { released.push_back(reinterpret_cast<intptr_t>(handle)); };
    const std::string pem = Read("good-rsa.0.pem");
    TBytesStream in(TBytes(pem.begin(), pem.end()));
    auto source = THxCertificate::Create(TunnelInstance());
    source->ImportFromData(&in);
    {
        auto certificate = THxCertificate::Create(TunnelInstance());
        certificate->SetRawData(reinterpret_cast<void*>(1), onFree, source->GetRawData());
        certificate->SetHandle(reinterpret_cast<void*>(2), onFree);
        EXPECT_EQ(released, (std::vector<intptr_t>{1}));
        certificate->SetRawData(nullptr, nullptr, source->GetRawData());
        EXPECT_EQ(released, (std::vector<intptr_t>{1, 2}));
        certificate->SetHandle(reinterpret_cast<void*>(3), onFree);
        try {
            certificate->SetRawData(reinterpret_cast<void*>(4), onFree, TBytes{1, 2, 3});
            ADD_FAILURE() << "no error";
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seWrongCertContext);
        }
        EXPECT_FALSE(certificate->Ready());
    }
    EXPECT_EQ(released, (std::vector<intptr_t>{1, 2, 3, 4}));
}

// A list's PEM block under either label is read up to its END line; what follows
// stays unread. Bytes without a block are DER.
TEST_F(HxCertificatePeers, RevocationListPemLabels) {
    const std::string pem = Read("crl-clean.crl0.pem");
    std::string plain = pem;
    for (const char* marker : {"-----BEGIN X509 ", "-----END X509 "}) {
        const size_t at = plain.find(marker);
        plain.erase(at + std::string(marker).size() - 5, 5);
    }
    for (const std::string& block : {pem, plain}) {
        const std::string text = "before\n" + block + "after";
        TBytesStream stream(TBytes(text.begin(), text.end()));
        auto crl = THxCRL::Create(TunnelInstance());
        crl->LoadFromStream(&stream);
        EXPECT_EQ(crl->GetIssuer(), "CRL Root");
        EXPECT_EQ(stream.Position(), static_cast<int64_t>(text.size() - std::string("\nafter").size()));
    }
    auto crl = LoadCRL("crl-clean.crl0.pem");
    TBytesStream der;
    crl->SaveToStream(&der, cfCER);
    der.SetPosition(0);
    auto again = THxCRL::Create(TunnelInstance());
    again->LoadFromStream(&der);
    EXPECT_TRUE(again->IsEqual(crl.get()));
    EXPECT_EQ(LoadCRL("delta-no-next.pem")->GetNextUpdate(), 0.0);
}
