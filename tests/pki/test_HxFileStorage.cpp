// The file storage and the stored form of items: where files lie, their modes, atomic
// saves and password changes, listing, and the protected item data. Key files are read
// by the openssl command and python3-cryptography (tests/pki/peers/storage_peer.py),
// and their files by the storage.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxFileStorage.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFileSSH2.h"
#include "pki/HxUser.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {
namespace {

using namespace testutil;
using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

struct TFolder {
    fs::path Path;
    TFolder() {
        char tmpl[] = "/tmp/tessaly_store_XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TFolder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string operator/(const std::string& name) const { return (Path / name).string(); }
    std::string Text() const { return Path.string(); }
};

std::string Peer(const std::string& args) {
    static const std::string script = VectorFile("../pki/peers", "storage_peer.py").string();
    std::string out = Shell("/usr/bin/python3 " + script + " " + args);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

int ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

std::shared_ptr<THxKey> KeyFromPKCS8Hex(const std::string& hex) {
    auto key = NewKey();
    const TBytes der = FromHex(hex);
    EXPECT_TRUE(key->DecodePKCS8Key(der)) << hex;
    return key;
}

std::shared_ptr<THxKey> EdKey(uint8_t fill) {
    return Ed25519Key(TBytes(32, fill));
}

std::unique_ptr<THxFileStorage> NewStorage(const std::string& path, const std::string& password = "",
                                           const THxInstance& instance = TunnelInstance()) {
    auto storage = std::make_unique<THxFileStorage>(nullptr, instance);
    storage->SetPath(path);
    storage->SetPassword(password);
    return storage;
}

void AddKey(THxStorage& storage, const std::shared_ptr<THxKey>& key, const std::string& name) {
    key->SetName(name);
    storage.GetKeys()->Add(key);
}

// Temporary files a save or a password change may leave behind.
std::vector<std::string> Leftovers(const TFolder& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder.Path)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".key.") != std::string::npos || name.rfind("_tmp", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// Protected item data built here from its description: tag, Base64 of the payload
// (enciphered for "E") and the SHA-1 of the plain (version 2) or stored (version 1)
// payload.
std::string Protected(const std::string& tag, TBytes payload, const std::string& password = "") {
    const TBytes plainDigest = CipherFactory::CreateHash(haSHA1)->ComputeHash(payload);
    if (tag[2] == 'E' && !password.empty())
        THxStorage::CreateItemCipher(saTripleDES_cbc, password)
            ->CreateEncryptor()
            ->TransformBlock(payload, 0, int32_t(payload.size()));
    const TBytes digest =
        tag[3] == '1' ? CipherFactory::CreateHash(haSHA1)->ComputeHash(payload) : plainDigest;
    payload.insert(payload.end(), digest.begin(), digest.end());
    const TBytes text = TBase64::Encode(payload);
    return tag + std::string(text.begin(), text.end());
}

void ReadInto(THxStorageItem* item, const std::string& data, const std::string& password = "") {
    TBytesStream stream(TBytes(data.begin(), data.end()));
    THxStorage::ReadObjData(&stream, item, saTripleDES_cbc, password);
}

// A disk that fails: the n-th file written (counting from 1) gets half of its bytes,
// then the write fails.
class TFailingStorage : public THxFileStorage {
    TESSALY_CLASS(TFailingStorage, THxFileStorage)
public:
    using THxFileStorage::THxFileStorage;
    int FailAt = 0;
    int Writes = 0;
    std::vector<std::string> Files;

protected:
    void WriteFileData(int fd, const TBytes& data, const std::string& fileName) override {
        Files.push_back(fs::path(fileName).filename().string());
        if (++Writes != FailAt) {
            THxFileStorage::WriteFileData(fd, data, fileName);
            return;
        }
        THxFileStorage::WriteFileData(fd, TBytes(data.begin(), data.begin() + long(data.size() / 2)),
                                      fileName);
        throw EWriteError("injected write failure");
    }
};

// ---------------------------------------------------------------- where files lie

TEST(HxFileStorage, DefaultsAndPaths) {
    THxFileStorage storage(nullptr, TunnelInstance());
    EXPECT_EQ(storage.Path(), ".");
    EXPECT_EQ(storage.Algorithm(), saTripleDES_cbc);
    EXPECT_EQ(storage.Password(), "");
    EXPECT_EQ(storage.KeyExt() + storage.UserExt() + storage.CertificateExt() + storage.CRLExt(),
              "keyusrcrtcrl");
    EXPECT_FALSE(storage.StoreUserPassword());

    const std::string startup = TunnelInstance().StartupDirectory();
    ASSERT_FALSE(startup.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(startup, cwd); // recorded when the instance was made, before any test

    auto key = EdKey(1);
    key->SetName("k1");
    EXPECT_EQ(storage.GetItemFileName(key.get()), startup + "/./k1.key");
    storage.SetPath(" ./keys\t");
    EXPECT_EQ(storage.Path(), "./keys");
    EXPECT_EQ(storage.GetFullPath(), startup + "/./keys");
    storage.SetPath("");
    EXPECT_EQ(storage.GetFullPath(), startup); // not the root of the file system
    storage.SetPath("keys");
    EXPECT_EQ(storage.GetItemFileName(key.get()), "keys/k1.key");

    storage.SetKeyExt(" pem ");
    EXPECT_EQ(storage.KeyExt(), "pem");
    EXPECT_EQ(ErrorOf([&] { storage.SetKeyExt(" \t"); }), "Empty file extension is not supported");
    EXPECT_EQ(storage.KeyExt(), "pem");
    EXPECT_EQ(THxFileStorage::CheckExt("\x01usr\n"), "usr");
    EXPECT_EQ(StorageItemClasses[0], ikKey);
    EXPECT_EQ(StorageItemClasses[3], ikCRL);
}

TEST(HxFileStorage, AComponentStreamHoldsTheChangedSettingsButNeverThePassword) {
    struct TCase {
        const char* Label;
        std::function<void(THxFileStorage&)> Change;
        std::string Stream;
    };
    const std::vector<TCase> cases = {
        {"defaults", [](THxFileStorage&) {}, ""},
        {"folder and one extension",
         [](THxFileStorage& s) {
             s.SetPath("/var/keys");
             s.SetCRLExt("rev");
         },
         "Path=/var/keys\r\nCRLExt=rev\r\n"},
        {"every streamed setting",
         [](THxFileStorage& s) {
             s.SetName("keys");
             s.SetTag(3);
             s.SetReadOnly(true);
             s.SetStoreUserPassword(true);
             s.SetAlgorithm(saAES256_cbc);
             s.SetPath("");
             s.SetKeyExt("pem");
             s.SetUserExt("user");
             s.SetCertificateExt("cer");
             s.SetCRLExt("crl2");
         },
         "Name=keys\r\nTag=3\r\nReadOnly=True\r\nStoreUserPassword=True\r\nAlgorithm=saAES256_cbc\r\n"
         "Path=\r\nKeyExt=pem\r\nUserExt=user\r\nCertificateExt=cer\r\nCRLExt=crl2\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        THxFileStorage written(nullptr, TunnelInstance());
        written.SetPassword("s3cret-pass");
        c.Change(written);
        const std::string text = WriteObjectProperties(&written);
        EXPECT_EQ(text, c.Stream);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);

        // Read back into a component the class registry makes.
        std::unique_ptr<TObject> made = FindClassInfo("THxFileStorage")->Create();
        auto* read = dynamic_cast<THxFileStorage*>(made.get());
        ASSERT_NE(read, nullptr);
        ReadObjectProperties(read, text);
        EXPECT_EQ(WriteObjectProperties(read), text);
        EXPECT_EQ(read->Name(), written.Name());
        EXPECT_EQ(read->Tag(), written.Tag());
        EXPECT_EQ(read->ReadOnly(), written.ReadOnly());
        EXPECT_EQ(read->StoreUserPassword(), written.StoreUserPassword());
        EXPECT_EQ(read->Algorithm(), written.Algorithm());
        EXPECT_EQ(read->Path(), written.Path());
        EXPECT_EQ(read->KeyExt() + read->UserExt() + read->CertificateExt() + read->CRLExt(),
                  written.KeyExt() + written.UserExt() + written.CertificateExt() + written.CRLExt());
        EXPECT_EQ(read->Password(), "");
    }
}

TEST(HxFileStorage, AStreamedFolderReadIntoAUsedStorageListsTheNewFolder) {
    TFolder a, b;
    auto storage = NewStorage(a.Text());
    AddKey(*storage, EdKey(1), "k1");
    ASSERT_EQ(storage->GetKeys()->Count(), 1);
    // Read as written, untrimmed; the lists of the former folder go.
    ReadObjectProperties(storage.get(), "Path=" + b.Text() + "\r\nKeyExt= pem\r\n");
    EXPECT_EQ(storage->KeyExt(), " pem");
    EXPECT_EQ(storage->GetKeys()->Count(), 0);
    AddKey(*storage, EdKey(2), "k2");
    EXPECT_TRUE(fs::exists(b / "k2.pem"));
}

TEST(HxFileStorage, UnsafeNamesAreRefusedNamingThem) {
    TFolder folder;
    auto storage = NewStorage(folder / "store");
    for (const std::string& name :
         std::vector<std::string>{"../x", "a/b", "a\\b", ".", "..", std::string("a\0b", 3)}) {
        auto key = EdKey(2);
        key->SetName(name);
        const std::string shown = name.find('\0') != std::string::npos ? "a\\0b" : name;
        EXPECT_EQ(ErrorOf([&] { storage->GetKeys()->Add(key); }),
                  "Invalid input argument: item name \"" + shown + "\"");
    }
    EXPECT_EQ(storage->GetKeys()->Count(), 0);
    EXPECT_FALSE(fs::exists(folder / "x.key"));
    auto key = EdKey(2);
    key->SetName("ok");
    storage->GetKeys()->Add(key);
    EXPECT_EQ(ErrorOf([&] { key->SetName("../ok2"); }), "Invalid input argument: item name \"../ok2\"");
    EXPECT_EQ(key->Name(), "ok");
}

TEST(HxFileStorage, ModesAreOwnerOnlyWhateverTheUmask) {
    TFolder folder;
    const std::string path = folder / "a/b/c";
    auto storage = NewStorage(path, "pw");
    const mode_t old = umask(0);
    AddKey(*storage, EdKey(3), "k");
    umask(old);
    EXPECT_EQ(ModeOf(path + "/k.key"), 0600);
    EXPECT_EQ(ModeOf(path), 0700);
    EXPECT_EQ(ModeOf(folder / "a/b"), 0700);
    EXPECT_EQ(ModeOf(folder / "a"), 0700);
    // A folder that was there keeps its mode.
    EXPECT_EQ(ModeOf(folder.Text()), 0700);
    fs::permissions(folder.Path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto flat = NewStorage(folder.Text());
    AddKey(*flat, EdKey(4), "k2");
    EXPECT_EQ(ModeOf(folder.Text()), 0750);
    EXPECT_EQ(ModeOf(folder / "k2.key"), 0600);
}

TEST(HxFileStorage, ListingMatchesTheMaskWithLetterCase) {
    TFolder folder;
    for (const char* name : {"a.key", "b.KEY", "c.key.bak", ".key", "e.f.key"})
        WriteText(folder / name, "x");
    fs::create_directory(folder / "d.key");
    auto storage = NewStorage(folder.Text());
    TStringList names;
    storage->GetKeys()->GetKeyNames(&names);
    EXPECT_EQ(names.Text(), "a\r\ne.f\r\n");
    storage->SetKeyExt("KEY");
    storage->GetKeys()->GetKeyNames(&names);
    EXPECT_EQ(names.Text(), "b\r\n");
    EXPECT_EQ(NewStorage(folder / "missing")->GetKeys()->Count(), 0);
}

TEST(HxFileStorage, LoadRenameAndDelete) {
    TFolder folder;
    auto storage = NewStorage(folder.Text());
    WriteText(folder / "empty.key", "");
    auto keys = storage->GetKeys();
    EXPECT_EQ(ErrorOf([&] { keys->KeyByName("empty")->CheckReady(); }), "Key \"empty\" not found");

    AddKey(*storage, EdKey(5), "one");
    AddKey(*storage, EdKey(6), "two");
    const std::string two = ReadText(folder / "two.key");
    auto one = keys->KeyByName("one");
    EXPECT_EQ(ErrorOf([&] { one->SetName("two"); }), "Object name is duplicated");
    one->SetName("three");
    EXPECT_FALSE(fs::exists(folder / "one.key"));
    EXPECT_TRUE(fs::exists(folder / "three.key"));
    // A file that appeared under the new name meanwhile is not overwritten.
    WriteText(folder / "four.key", "other");
    EXPECT_EQ(ErrorOf([&] { one->SetName("four"); }), "An object named four already exists");
    EXPECT_EQ(ReadText(folder / "four.key"), "other");
    EXPECT_EQ(ReadText(folder / "two.key"), two);

    keys->Remove(one);
    EXPECT_FALSE(fs::exists(folder / "three.key"));
    fs::remove(folder / "two.key");
    keys->Remove(keys->KeyByName("two")); // its file is gone already: no error
}

TEST(HxFileStorage, DeleteStorageRemovesOnlyItemFiles) {
    TFolder folder;
    auto storage = NewStorage(folder / "s");
    AddKey(*storage, EdKey(7), "k");
    WriteText(folder / "s/notes.txt", "keep");
    storage->DeleteStorage();
    EXPECT_FALSE(fs::exists(folder / "s/k.key"));
    EXPECT_EQ(ReadText(folder / "s/notes.txt"), "keep");
    EXPECT_EQ(storage->GetKeys()->Count(), 0);
    fs::remove(folder / "s/notes.txt");
    AddKey(*storage, EdKey(7), "k");
    storage->DeleteStorage();
    EXPECT_FALSE(fs::exists(folder / "s"));
}

TEST(HxFileStorage, AssignToCopiesTheSettingsButNotStoreUserPassword) {
    THxFileStorage source(nullptr, TunnelInstance());
    source.SetPath("/tmp/x");
    source.SetPassword("pw");
    source.SetAlgorithm(saAES256_cbc);
    source.SetReadOnly(true);
    source.SetStoreUserPassword(true);
    source.SetCRLExt("rl");
    THxFileStorage dest(nullptr, TunnelInstance());
    dest.Assign(&source);
    EXPECT_EQ(dest.Path(), "/tmp/x");
    EXPECT_EQ(dest.Password(), "pw");
    EXPECT_EQ(dest.Algorithm(), saAES256_cbc);
    EXPECT_TRUE(dest.ReadOnly());
    EXPECT_FALSE(dest.StoreUserPassword());
    EXPECT_EQ(dest.CRLExt(), "rl");
    THxMemoryStorage memory(nullptr, TunnelInstance());
    EXPECT_THROW(memory.Assign(&source), EConvertError);
}

// ---------------------------------------------------------------- crash safety

TEST(HxFileStorage, AFailedSaveLeavesTheFormerFileWhole) {
    TFolder folder;
    TFailingStorage storage(nullptr, TunnelInstance());
    storage.SetPath(folder.Text());
    storage.SetPassword("pw");
    auto key = EdKey(8);
    AddKey(storage, key, "k");
    const std::string before = ReadText(folder / "k.key");
    storage.FailAt = storage.Writes + 1;
    EXPECT_EQ(ErrorOf([&] { key->Assign(EdKey(9).get()); }), "injected write failure");
    EXPECT_EQ(ReadText(folder / "k.key"), before);
    EXPECT_TRUE(Leftovers(folder).empty());
    auto reread = NewStorage(folder.Text(), "pw")->GetKeys()->KeyByName("k");
    EXPECT_TRUE(reread->IsEqual(EdKey(8).get()));
}

TEST(HxFileStorage, ChangePasswordIsAllOrNothing) {
    TFolder folder;
    TFailingStorage storage(nullptr, TunnelInstance());
    storage.SetPath(folder.Text());
    storage.SetPassword("old");
    for (int i = 0; i < 5; ++i)
        AddKey(storage, EdKey(uint8_t(20 + i)), "k" + std::to_string(i));
    const std::string certificate = "not read by a password change";
    WriteText(folder / "c.crt", certificate);
    WriteText(folder / "_tmp.obj", "a");
    WriteText(folder / "_tmp1.obj", "b");

    storage.FailAt = storage.Writes + 3;
    storage.Files.clear();
    EXPECT_EQ(ErrorOf([&] { storage.ChangePassword("new"); }), "injected write failure");
    EXPECT_EQ(storage.Password(), "old");
    ASSERT_EQ(storage.Files.size(), 3u);
    EXPECT_EQ(storage.Files[0], "_tmp2.obj");
    EXPECT_EQ(storage.Files[2], "_tmp4.obj");
    for (int i = 0; i < 5; ++i) {
        auto key = NewStorage(folder.Text(), "old")->GetKeys()->KeyByName("k" + std::to_string(i));
        EXPECT_TRUE(key->IsEqual(EdKey(uint8_t(20 + i)).get())) << i;
    }
    EXPECT_EQ(Leftovers(folder), (std::vector<std::string>{"_tmp.obj", "_tmp1.obj"}));

    storage.FailAt = 0;
    storage.ChangePassword("new");
    EXPECT_EQ(storage.Password(), "new");
    for (int i = 0; i < 5; ++i) {
        auto key = NewStorage(folder.Text(), "new")->GetKeys()->KeyByName("k" + std::to_string(i));
        EXPECT_TRUE(key->IsEqual(EdKey(uint8_t(20 + i)).get())) << i;
        EXPECT_EQ(ModeOf(folder / ("k" + std::to_string(i) + ".key")), 0600);
    }
    // The old password no longer opens the keys, and the error says so.
    EXPECT_EQ(ErrorOf([&] { NewStorage(folder.Text(), "old")->GetKeys()->KeyByName("k0"); }),
              HxKeyConsts::SWrongPassphrase);
    EXPECT_EQ(ReadText(folder / "c.crt"), certificate);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.Path))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"_tmp.obj", "_tmp1.obj", "c.crt", "k0.key", "k1.key", "k2.key",
                                           "k3.key", "k4.key"}));

    storage.SetReadOnly(true);
    EXPECT_EQ(ErrorOf([&] { storage.ChangePassword("new"); }), "Cannot change read-only storage");
}

// ---------------------------------------------------------------- peers

TEST(HxFileStorage, KeyFilesReadByOpensslAndPythonAndBack) {
    TFolder folder;
    for (const std::string kind : {"rsa", "dsa", "p256", "ed25519"}) {
        for (const std::string password : {"s3cret", ""}) {
            SCOPED_TRACE(kind + " password \"" + password + "\"");
            // The peer's key, read by the storage from the peer's file...
            const std::string peerFile = folder / (kind + "_peer.key");
            const std::string der =
                Peer("key " + kind + " " + (password.empty() ? "-" : password) + " " + peerFile);
            auto expected = KeyFromPKCS8Hex(der);
            auto storage = NewStorage(folder.Text(), password);
            auto peerKey = storage->GetKeys()->KeyByName(kind + "_peer");
            ASSERT_TRUE(peerKey->IsEqual(expected.get()));
            // ... and written by the storage, read by both peers.
            auto key = KeyFromPKCS8Hex(der);
            AddKey(*storage, key, kind);
            const std::string file = folder / (kind + ".key");
            EXPECT_EQ(ReadText(file).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
            EXPECT_TRUE(KeyFromPKCS8Hex(Peer("read " + file + " " + (password.empty() ? "-" : password)))
                            ->IsEqual(expected.get()));
            int status = 0;
            // openssl writes its plain PKCS#8 as PEM (its DER output of RSA is PKCS#1).
            const std::string plain =
                Shell("openssl pkey -in " + file + " -passin pass:" + password, &status);
            ASSERT_EQ(status, 0) << plain;
            std::string body;
            int32_t endPos = 0;
            THxStorageItem::ExtractPEMBody(plain, "PRIVATE KEY", body, endPos);
            auto fromOpenssl = NewKey();
            ASSERT_TRUE(fromOpenssl->DecodePKCS8Key(TBase64::Decode(TBytes(body.begin(), body.end()))));
            EXPECT_TRUE(fromOpenssl->IsEqual(expected.get()));
            // Another instance reads the file too.
            auto road = NewStorage(folder.Text(), password, DatabaseRoadInstance());
            auto roadKey = std::make_shared<THxKey>(DatabaseRoadInstance());
            ASSERT_TRUE(roadKey->DecodePKCS8Key(FromHex(der)));
            EXPECT_TRUE(road->GetKeys()->KeyByName(kind)->IsEqual(roadKey.get()));
            fs::remove(file);
            fs::remove(peerFile);
        }
    }
}

TEST(HxFileStorage, PublicKeysCertificatesAndCRLsArePEM) {
    TFolder folder;
    auto storage = NewStorage(folder.Text(), "pw");
    auto rsa = RSAPublicKey(SharedRSA1024()->RSAData().N->ToStringRadix(16),
                            SharedRSA1024()->RSAData().E->ToStringRadix(16));
    AddKey(*storage, rsa, "rsa");
    auto ec = NewKey();
    ec->GenerateEC(secp256r1);
    auto ecPublic = NewKey();
    ASSERT_TRUE(ecPublic->DecodePKCS1Key(ec->EncodePKCS1Key(true), aaEC, true));
    AddKey(*storage, ecPublic, "ec");
    EXPECT_EQ(ReadText(folder / "rsa.key").rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(ReadText(folder / "ec.key").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    for (const char* name : {"rsa", "ec"}) {
        auto again = NewStorage(folder.Text())->GetKeys()->KeyByName(name);
        EXPECT_FALSE(again->GetIsPrivate());
        EXPECT_TRUE(again->IsEqual(std::string(name) == "rsa" ? rsa.get() : ecPublic.get()));
        EXPECT_EQ(Peer(std::string("pub ") + (folder / name) + ".key").size() % 2, 0u);
    }
    int status = 0;
    Shell("openssl pkey -pubin -in " + (folder / "ec.key") + " -noout", &status);
    EXPECT_EQ(status, 0);
    Shell("openssl rsa -RSAPublicKey_in -in " + (folder / "rsa.key") + " -noout", &status);
    EXPECT_EQ(status, 0);

    ASSERT_EQ(Peer("certcrl " + (folder / "peer.pem") + " " + (folder / "peer.rl")), "OK");
    auto certificate = THxCertificate::Create(TunnelInstance());
    certificate->ImportFromFile(folder / "peer.pem");
    certificate->SetName("ca");
    storage->GetCertificates()->Add(certificate);
    auto crl = THxCRL::Create(TunnelInstance());
    crl->LoadFromFile(folder / "peer.rl");
    crl->SetName("ca");
    storage->GetCRLs()->Add(crl);
    // Byte for byte what python3-cryptography wrote, and openssl reads them.
    EXPECT_EQ(ReadText(folder / "ca.crt"), ReadText(folder / "peer.pem"));
    EXPECT_EQ(ReadText(folder / "ca.crl"), ReadText(folder / "peer.rl"));
    EXPECT_NE(
        Shell("openssl x509 -in " + (folder / "ca.crt") + " -noout -subject", &status).find("storage test"),
        std::string::npos);
    EXPECT_EQ(status, 0);
    Shell("openssl crl -in " + (folder / "ca.crl") + " -noout", &status);
    EXPECT_EQ(status, 0);
    auto again = NewStorage(folder.Text());
    EXPECT_EQ(again->GetCertificates()->CertificateByName("ca")->GetRawData(), certificate->GetRawData());
    EXPECT_EQ(again->GetCRLs()->CRLByName("ca")->GetRawData(), crl->GetRawData());
}

// ---------------------------------------------------------------- protected item data

TEST(HxStorageData, ShortStreamsAreTheWrongFormatForEveryClass) {
    auto user = THxUser::Create(TunnelInstance());
    user->SetName("u");
    std::vector<std::shared_ptr<THxStorageItem>> items{NewKey(), THxCertificate::Create(TunnelInstance()),
                                                       THxCRL::Create(TunnelInstance()), user};
    for (auto& item : items)
        EXPECT_EQ(ErrorOf([&] { ReadInto(item.get(), "VQP2"); }), "Wrong data format") << item->ClassName();
}

TEST(HxStorageData, OldKeyPayloads) {
    auto source = EdKey(40);
    TBytes payload{1, 0};
    const TBytes blob = source->ExportSSHPublicKeyBlob();
    payload.insert(payload.end(), blob.begin(), blob.end());
    for (const std::string tag : {"VQP2", "VQP1", "SBP2", "SBE1", "VQE2"}) {
        SCOPED_TRACE(tag);
        auto key = NewKey();
        ReadInto(key.get(), Protected(tag, payload, "pw"), "pw");
        EXPECT_FALSE(key->GetIsPrivate());
        EXPECT_TRUE(key->IsEqual(source.get()));
        EXPECT_FALSE(key->Loading());
    }
    // A private RSA key as its SSH2 blob.
    auto rsa = SharedRSA1024();
    TBytes privatePayload{1, 1};
    const TBytes ietf = EncodeSSH2PrivateKeyBlob(*rsa, "");
    privatePayload.insert(privatePayload.end(), ietf.begin(), ietf.end());
    auto key = NewKey();
    ReadInto(key.get(), Protected("VQE2", privatePayload, "pw"), "pw");
    EXPECT_TRUE(key->GetIsPrivate());
    EXPECT_TRUE(key->IsEqual(rsa.get()));

    TBytes marker2 = payload;
    marker2[0] = 2;
    EXPECT_EQ(ErrorOf([&] { ReadInto(NewKey().get(), Protected("VQP2", marker2)); }), "Wrong data format");
    // Version 2 catches a wrong password and an enciphered payload read without one.
    EXPECT_EQ(ErrorOf([&] { ReadInto(NewKey().get(), Protected("VQE2", payload, "pw"), "other"); }),
              "Wrong data format");
    EXPECT_EQ(ErrorOf([&] { ReadInto(NewKey().get(), Protected("VQE2", payload, "pw")); }),
              "Wrong data format");
    // A body of 24 bytes (4 payload bytes and the digest) is refused; one more is read.
    EXPECT_EQ(ErrorOf([&] {
                  ReadInto(NewKey().get(), Protected("VQP2", TBytes{1, 0, 0, 0}));
              }),
              "Wrong data format");
    EXPECT_EQ(ErrorOf([&] {
                  ReadInto(NewKey().get(), Protected("VQP2", TBytes{1, 0, 0, 0, 0}));
              }),
              "Unexpected end of data packet");
    std::string damaged = Protected("VQP2", payload);
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(ErrorOf([&] { ReadInto(NewKey().get(), damaged); }), "Wrong data format");
}

TEST(HxStorageData, TextThatIsNoKeyIsABrokenKey) {
    auto key = NewKey();
    EXPECT_EQ(ErrorOf([&] { ReadInto(key.get(), "hello, world"); }), "Key is broken");
    EXPECT_FALSE(key->Ready());
    EXPECT_FALSE(key->Loading());
    // An item already loading returns at once: a key reader's last resort ends here.
    key->SetLoading(true);
    ReadInto(key.get(), "hello, world");
    key->SetLoading(false);
    EXPECT_FALSE(key->Ready());
    EXPECT_EQ(ErrorOf([&] { ReadInto(THxCertificate::Create(TunnelInstance()).get(), "VQZ2hello"); }),
              "Wrong certificate context");
}

TEST(HxStorageData, TheItemCipherIsTheDigestOfThePassword) {
    // 3DES: the SHA-1 of the password and four zero bytes, a zero IV.
    TBytes key = CipherFactory::CreateHash(haSHA1)->ComputeHash(TBytes{'p', 'w'});
    key.resize(24, 0);
    TBytes data(19, 0x5a);
    TBytes expected = data;
    CipherFactory::CreateCipher(saTripleDES_cbc, key, TBytes(8, 0))
        ->CreateEncryptor()
        ->TransformBlock(expected, 0, int32_t(expected.size()));
    THxStorage::CreateItemCipher(saTripleDES_cbc, "pw")->CreateEncryptor()->TransformBlock(data, 0, 19);
    EXPECT_EQ(data, expected);
    EXPECT_NE(data, TBytes(19, 0x5a));
    THxStorage::CreateItemCipher(saTripleDES_cbc, "pw")->CreateDecryptor()->TransformBlock(data, 0, 19);
    EXPECT_EQ(data, TBytes(19, 0x5a));
}

TEST(HxStorageData, WritingAnItemThatIsNotReady) {
    TBytesStream stream;
    auto key = NewKey();
    EXPECT_EQ(ErrorOf([&] { THxStorage::WriteObjData(&stream, key.get(), saTripleDES_cbc, ""); }),
              "THxKey is not ready");
    EXPECT_EQ(stream.Size(), 0);
}

} // namespace
} // namespace tessaly
