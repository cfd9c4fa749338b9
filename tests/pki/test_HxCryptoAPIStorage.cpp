// The trust store: the status-code layer, the bundle reader, the store over a bundle
// or folder and each instance's system-root store. Peers: the distribution's CA
// bundle as openssl lists it, and certificates made by openssl at test time.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KeyFileTestUtil.h"
#include "TestUtil.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxInstance.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {
namespace {

using namespace keyfiletest;
namespace fs = std::filesystem;

constexpr const char* DebianBundle = "/etc/ssl/certs/ca-certificates.crt";

// A self-signed P-256 root and a leaf it signed, made by openssl in `dir`.
struct TPeerChain {
    std::string RootPem, LeafPem, OtherPem;
    explicit TPeerChain(const TScratchDir& dir) {
        const std::string d = dir.Path.string();
        ShellStdout("cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
                    " -subj '/O=Tessaly Tests/CN=Trust Test Root' -keyout root.key -out root.pem"
                    " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -subj '/CN=leaf.example' -keyout leaf.key -out leaf.csr"
                    " && openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 10"
                    " -out leaf.pem"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
                    " -subj '/OU=Only Unit' -keyout other.key -out other.pem");
        RootPem = ReadText(dir / "root.pem");
        LeafPem = ReadText(dir / "leaf.pem");
        OtherPem = ReadText(dir / "other.pem");
    }
};

std::string PemOf(THxCertificate& certificate) {
    TMemoryStream stream;
    certificate.ExportToStream(&stream, cfPEM);
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Sets an environment variable for one scope and restores it.
struct TEnvVar {
    std::string Name;
    bool Had;
    std::string Old;
    TEnvVar(const char* name, const char* value) : Name(name) {
        const char* old = getenv(name);
        Had = old != nullptr;
        if (Had)
            Old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~TEnvVar() {
        if (Had)
            setenv(Name.c_str(), Old.c_str(), 1);
        else
            unsetenv(Name.c_str());
    }
};

// ---------------------------------------------------------------- status codes

TEST(HxCryptoAPIStorage, StatusCodesRaiseCSPErrorWithTheirTexts) {
    EXPECT_NO_THROW(CheckOSStatus(0));
    const struct {
        int32_t Status;
        std::string Text;
    } cases[] = {
        {-25300, "The specified item could not be found in the certificate store."},
        {-25299, "The specified item already exists in the certificate store."},
        {-12345, "-12345"},
    };
    for (const auto& c : cases) {
        try {
            CheckOSStatus(c.Status);
            ADD_FAILURE() << c.Status;
        } catch (const EHxError& e) {
            EXPECT_EQ(e.ErrorCode(), seCSPError);
            EXPECT_EQ(e.Message(), c.Text);
        }
    }
}

TEST(HxCryptoAPIStorage, IsLinkedReportsTheOperationsOffered) {
    EXPECT_TRUE(IsLinked(toStatusText));
    EXPECT_TRUE(IsLinked(toListCertificates));
    EXPECT_TRUE(IsLinked(toAddCertificate));
    for (auto op : {toCertificateName, toListKeys, toImportKey, toExportKey, toKeyOfCertificate}) {
        EXPECT_FALSE(IsLinked(op));
        EXPECT_EQ(ErrorOf([&] { CheckLinked(op); }), "Function is not linked");
    }
}

// ---------------------------------------------------------------- the bundle reader

TEST(HxCryptoAPIStorage, ReaderTakesCertificateBlocksAndSkipsTheRest) {
    TScratchDir dir;
    TPeerChain chain(dir);
    const std::string key = ReadText(dir / "root.key");
    const std::string text = "# comment\n" + chain.RootPem + key + "between\n" + chain.LeafPem;
    auto certificates = ReadPEMCertificates(TunnelInstance(), text);
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0]->Name(), "Trust Test Root");
    EXPECT_EQ(certificates[1]->Name(), "leaf.example");
    EXPECT_TRUE(certificates[0]->Ready());
    EXPECT_EQ(PemOf(*certificates[0]), chain.RootPem);

    // openssl's trusted form: the certificate, then its trust settings.
    ShellStdout("cd " + dir.Path.string() +
                " && openssl x509 -in root.pem -addtrust serverAuth -out trusted.pem");
    const std::string trusted = ReadText(dir / "trusted.pem");
    ASSERT_NE(trusted.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
    certificates = ReadPEMCertificates(TunnelInstance(), trusted);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(PemOf(*certificates[0]), chain.RootPem);

    EXPECT_EQ(ErrorOf([&] { ReadPEMCertificates(TunnelInstance(), chain.RootPem.substr(0, 200)); }),
              "Unexpected end of storage item content");
    EXPECT_EQ(ErrorOf([&] {
                  ReadPEMCertificates(TunnelInstance(),
                                      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
              }),
              "Wrong certificate context");
}

// Our listing of the distribution's bundle against openssl's: the same count, the
// same certificates in the same order, and each name one of openssl's subject values.
TEST(HxCryptoAPIStorage, DebianBundleListsAsOpensslPrintsIt) {
    if (!fs::exists(DebianBundle))
        GTEST_SKIP() << "ca-certificates is not installed";
    const std::string printed = ShellStdout(std::string("openssl crl2pkcs7 -nocrl -certfile ") +
                                            DebianBundle + " | openssl pkcs7 -print_certs");
    std::vector<std::string> subjects, pems;
    std::istringstream in(printed);
    std::string line, pem;
    for (bool inPem = false; std::getline(in, line);) {
        if (line.rfind("subject=", 0) == 0) {
            // openssl writes bytes above 127 as \XX.
            std::string decoded;
            for (size_t i = 8; i < line.size(); ++i)
                if (line[i] == '\\' && i + 2 < line.size() && isxdigit(line[i + 1]) &&
                    isxdigit(line[i + 2])) {
                    decoded.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    decoded.push_back(line[i]);
                }
            subjects.push_back(decoded + ",");
        }
        if (line == "-----BEGIN CERTIFICATE-----")
            inPem = true;
        if (inPem)
            pem += line + "\n";
        if (line == "-----END CERTIFICATE-----") {
            pems.push_back(pem);
            pem.clear();
            inPem = false;
        }
    }
    ASSERT_GT(pems.size(), 50u);
    ASSERT_EQ(subjects.size(), pems.size());

    THxCryptoAPIStorage store(nullptr, TunnelInstance());
    store.SetKeychainPath(DebianBundle);
    auto list = store.GetCertificates();
    ASSERT_EQ(list->Count(), static_cast<int32_t>(pems.size()));
    for (int32_t i = 0; i < list->Count(); ++i) {
        auto certificate = list->GetCertificate(i);
        ASSERT_TRUE(certificate->Ready());
        EXPECT_EQ(PemOf(*certificate), pems[static_cast<size_t>(i)]) << i;
        EXPECT_NE(subjects[static_cast<size_t>(i)].find("= " + certificate->Name() + ","), std::string::npos)
            << subjects[static_cast<size_t>(i)] << " / " << certificate->Name();
        EXPECT_EQ(certificate->GetHandle(), nullptr);
    }
}

// ---------------------------------------------------------------- the store

TEST(HxCryptoAPIStorage, FindBySubjectNameFindsAGeneratedRootInABundle) {
    TScratchDir dir;
    TPeerChain chain(dir);
    std::string bundle = chain.OtherPem;
    if (fs::exists(DebianBundle))
        bundle += ReadText(DebianBundle);
    WriteText(dir / "bundle.pem", bundle + chain.RootPem);

    THxCryptoAPIStorage store(nullptr, DatabaseRoadInstance());
    store.SetKeychainPath(dir / "bundle.pem");
    auto leaf = ReadPEMCertificates(DatabaseRoadInstance(), chain.LeafPem).at(0);
    auto found = FindBySubjectName(*store.GetCertificates(), leaf->GetIssuerName());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name(), "Trust Test Root");
    // A subject without common name is named by its unit.
    EXPECT_EQ(store.GetCertificates()->GetCertificate(0)->Name(), "Only Unit");

    EXPECT_EQ(store.VerifyByKeychainIssuer(leaf.get()), csValid);
    auto other = ReadPEMCertificates(DatabaseRoadInstance(), chain.OtherPem).at(0);
    EXPECT_EQ(store.VerifyByKeychainIssuer(other.get()), csValid); // its own issuer
    THxCryptoAPIStorage empty(nullptr, DatabaseRoadInstance());
    WriteText(dir / "other.pem", chain.OtherPem);
    empty.SetKeychainPath(dir / "other.pem");
    EXPECT_EQ(empty.VerifyByKeychainIssuer(leaf.get()), csUntrustedRoot);
    EXPECT_EQ(ErrorOf([&] { empty.VerifyByKeychainIssuer(nullptr); }), "Invalid input arguments");
}

TEST(HxCryptoAPIStorage, UsersCRLsKeysDeleteAndRenameAreRefused) {
    TScratchDir dir;
    TPeerChain chain(dir);
    WriteText(dir / "bundle.pem", chain.RootPem);
    THxCryptoAPIStorage store(nullptr, TunnelInstance());
    store.SetKeychainPath(dir / "bundle.pem");

    EXPECT_EQ(ErrorOf([&] { store.GetUsers(); }), "THxCryptoAPIStorage does not support the Users list");
    EXPECT_EQ(ErrorOf([&] { store.GetCRLs(); }), "THxCryptoAPIStorage does not support the CRLs list");
    EXPECT_EQ(store.GetKeys()->Count(), 0);
    auto key = THxKey::Create(TunnelInstance());
    key->GenerateEC(secp256r1);
    key->SetName("k");
    EXPECT_EQ(ErrorOf([&] { store.GetKeys()->Add(key); }), "Function is not linked");

    auto list = store.GetCertificates();
    auto root = list->GetCertificate(0);
    EXPECT_EQ(ErrorOf([&] { list->Remove(root); }), "Method must be overridden in the inherited class");
    EXPECT_EQ(ErrorOf([&] { root->SetName("renamed"); }), "Method must be overridden in the inherited class");
    EXPECT_EQ(list->Count(), 1);
    EXPECT_EQ(ReadText(dir / "bundle.pem"), chain.RootPem);
}

TEST(HxCryptoAPIStorage, AddedCertificatesAreAppendedAsPEM) {
    TScratchDir dir;
    TPeerChain chain(dir);
    // No line feed at the end: the appended block must still start on its own line.
    WriteText(dir / "bundle.pem", chain.RootPem.substr(0, chain.RootPem.size() - 1));
    THxCryptoAPIStorage store(nullptr, TunnelInstance());
    store.SetKeychainPath(dir / "bundle.pem");
    auto leaf = ReadPEMCertificates(TunnelInstance(), chain.LeafPem).at(0);
    store.GetCertificates()->Add(leaf);
    EXPECT_EQ(ReadText(dir / "bundle.pem"), chain.RootPem + chain.LeafPem);

    THxCryptoAPIStorage again(nullptr, TunnelInstance());
    again.SetKeychainPath(dir / "bundle.pem");
    EXPECT_EQ(again.GetCertificates()->Count(), 2);
    auto copy = ReadPEMCertificates(TunnelInstance(), chain.LeafPem).at(0);
    copy->SetName("copy");
    EXPECT_EQ(ErrorOf([&] { again.GetCertificates()->Add(copy); }),
              "The specified item already exists in the certificate store.");

    again.SetReadOnly(true);
    auto other = ReadPEMCertificates(TunnelInstance(), chain.OtherPem).at(0);
    EXPECT_EQ(ErrorOf([&] { again.GetCertificates()->Add(other); }), "Cannot change read-only storage");
    EXPECT_EQ(ReadText(dir / "bundle.pem"), chain.RootPem + chain.LeafPem);
}

TEST(HxCryptoAPIStorage, FolderListsEachCertificateOnceAndTakesNewOnesAsFiles) {
    TScratchDir dir;
    TPeerChain chain(dir);
    fs::create_directory(dir / "certs");
    WriteText(dir / "certs/a.pem", chain.RootPem + chain.LeafPem);
    WriteText(dir / "certs/b.crt", chain.LeafPem);
    WriteText(dir / "certs/c.txt", chain.OtherPem);
    fs::create_symlink(dir / "certs/a.pem", dir / "certs/link.pem");
    THxCryptoAPIStorage store(nullptr, TunnelInstance());
    store.SetKeychainPath(dir / "certs");
    auto list = store.GetCertificates();
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->GetCertificate(0)->Name(), "Trust Test Root");
    EXPECT_EQ(list->GetCertificate(1)->Name(), "leaf.example");

    auto other = ReadPEMCertificates(TunnelInstance(), chain.OtherPem).at(0);
    list->Add(other);
    store.Invalidate();
    EXPECT_EQ(store.GetCertificates()->Count(), 3);
}

TEST(HxCryptoAPIStorage, MissingStoreFailsOnFirstReadNamingThePath) {
    THxCryptoAPIStorage store(nullptr, TunnelInstance());
    store.SetKeychainPath("/nonexistent/bundle.pem");
    try {
        store.GetCertificates();
        ADD_FAILURE();
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seCSPError);
        EXPECT_EQ(e.Message(), "No certificate bundle or folder at \"/nonexistent/bundle.pem\"");
    }
}

// A component stream holds the path when there is one, and reads it back as written; a
// path read into a store already listed lists the new store next.
TEST(HxCryptoAPIStorage, AComponentStreamHoldsTheKeychainPath) {
    TScratchDir dir;
    TPeerChain chain(dir);
    WriteText(dir / "root.bundle", chain.RootPem);
    WriteText(dir / "two.bundle", chain.RootPem + chain.LeafPem);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {(dir / "root.bundle"), "KeychainPath=" + (dir / "root.bundle") + "\r\n"},
        {" spaced /x.pem", "KeychainPath= spaced /x.pem\r\n"},
    };
    for (const auto& [path, stream] : cases) {
        SCOPED_TRACE(path);
        THxCryptoAPIStorage written(nullptr, TunnelInstance());
        written.SetKeychainPath(path);
        EXPECT_EQ(WriteObjectProperties(&written), stream);
        std::unique_ptr<TObject> made = FindClassInfo("THxCryptoAPIStorage")->Create();
        auto* read = dynamic_cast<THxCryptoAPIStorage*>(made.get());
        ASSERT_NE(read, nullptr);
        ReadObjectProperties(read, stream);
        EXPECT_EQ(read->KeychainPath(), path);
        EXPECT_EQ(&read->Instance(), &TunnelInstance());
    }
    THxCryptoAPIStorage written(nullptr, TunnelInstance());
    written.SetName("roots");
    written.SetReadOnly(true);
    written.SetKeychainPath((dir / "two.bundle"));
    EXPECT_EQ(WriteObjectProperties(&written),
              "Name=roots\r\nReadOnly=True\r\nKeychainPath=" + (dir / "two.bundle") + "\r\n");

    THxCryptoAPIStorage store(nullptr, TunnelInstance());
    store.SetKeychainPath((dir / "root.bundle"));
    ASSERT_EQ(store.GetCertificates()->Count(), 1);
    ReadObjectProperties(&store, "KeychainPath=" + (dir / "two.bundle") + "\r\n");
    EXPECT_EQ(store.GetCertificates()->Count(), 2);
}

// ---------------------------------------------------------------- the system bundle

TEST(HxCryptoAPIStorage, EnvironmentChoosesTheSystemBundle) {
    TScratchDir dir;
    TPeerChain chain(dir);
    WriteText(dir / "mine.pem", chain.RootPem);
    {
        TEnvVar file("SSL_CERT_FILE", (dir / "mine.pem").c_str());
        TEnvVar folder("SSL_CERT_DIR", "/elsewhere");
        EXPECT_EQ(DefaultTrustStorePath(), dir / "mine.pem");
        THxCryptoAPIStorage store(nullptr, TunnelInstance());
        EXPECT_EQ(store.GetCertificates()->Count(), 1);
        EXPECT_EQ(store.KeychainPath(), dir / "mine.pem");
    }
    {
        TEnvVar file("SSL_CERT_FILE", nullptr);
        TEnvVar folder("SSL_CERT_DIR", (dir.Path.string() + ":/other").c_str());
        EXPECT_EQ(DefaultTrustStorePath(), dir.Path.string());
    }
    {
        TEnvVar file("SSL_CERT_FILE", nullptr);
        TEnvVar folder("SSL_CERT_DIR", nullptr);
        if (fs::exists(DebianBundle)) {
            EXPECT_EQ(DefaultTrustStorePath(), DebianBundle);
        }
    }
}

TEST(HxCryptoAPIStorage, EachInstanceHasItsOwnReadOnlySystemRootStore) {
    THxCryptoAPIStorage& tunnel = TunnelInstance().SystemRootStorage();
    THxCryptoAPIStorage& road = DatabaseRoadInstance().SystemRootStorage();
    EXPECT_NE(&tunnel, &road);
    EXPECT_TRUE(tunnel.ReadOnly());
    EXPECT_TRUE(road.ReadOnly());
    EXPECT_EQ(&tunnel.Instance(), &TunnelInstance());
    EXPECT_EQ(&road.Instance(), &DatabaseRoadInstance());
    if (fs::exists(DebianBundle) && getenv("SSL_CERT_FILE") == nullptr && getenv("SSL_CERT_DIR") == nullptr) {
        EXPECT_GT(road.GetCertificates()->Count(), 50);
        EXPECT_EQ(road.KeychainPath(), DebianBundle);
    }

    // A store made without any bundle on the system lists nothing; start-up reads no file.
    THxInstance bare(hiTunnel, nullptr);
    InitSystemRootStorage(bare);
    EXPECT_EQ(bare.SystemRootStorage().KeychainPath(), "");
    FreeSystemRootStorage(bare);
    EXPECT_THROW(bare.SystemRootStorage(), EUnitNotStarted);
}

} // namespace
} // namespace tessaly
