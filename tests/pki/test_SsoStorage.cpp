// The wallet storage over wallet files made by tests/pki/peers/pkcs12_peer.py: an
// openssl PFX behind a DES-form auto-login header enciphered with python3-pycryptodome.
// When the file is read, what the lists hold, that changes never reach the file, and
// which file a change of location reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "PKCS12TestUtil.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxPKCS12.h"
#include "pki/SsoStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly::sso_storage_test {
namespace {

using namespace keyfiletest;
using namespace pkcs12test;
namespace fs = std::filesystem;

std::vector<std::string> ListNames(THxStorageList& list) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.Count(); ++i)
        names.push_back(list.GetItem(i)->Name());
    return names;
}

using TNames = std::vector<std::string>;

// A folder of its own holding a copy of a peer wallet as cwallet.sso.
struct TWalletFolder {
    TScratchDir Dir;
    explicit TWalletFolder(const std::string& wallet = "cwallet.sso") {
        fs::copy_file(PeerFile(wallet), Dir / "cwallet.sso");
    }
    std::string Path() const { return Dir.Path.string(); }
    std::string File() const { return Dir / "cwallet.sso"; }
};

TEST(SsoStorage, ReadsTheWalletWhenAListIsFirstUsed) {
    TWalletFolder folder;
    TSsoFileStorage storage(nullptr);
    EXPECT_EQ(storage.Path(), ".");
    EXPECT_EQ(storage.FileName(), "cwallet.sso");
    storage.SetPath(folder.Path());
    EXPECT_FALSE(storage.WalletHeld());
    // The users' list reads the wallet, which holds no users.
    EXPECT_EQ(storage.GetUsers()->Count(), 0);
    EXPECT_TRUE(storage.WalletHeld());
    EXPECT_EQ(ListNames(*storage.GetKeys()), TNames({"key0"}));
    EXPECT_EQ(ListNames(*storage.GetCertificates()), TNames({"crt0"}));
    auto certificate = storage.GetCertificates()->GetCertificate(0);
    EXPECT_TRUE(certificate->GetKey()->GetIsPrivate());
    EXPECT_TRUE(certificate->GetKey()->IsEqual(storage.GetKeys()->GetKey(0).get()));

    // Nothing is read before a list is used: a missing file fails then, with the
    // file-open error.
    TSsoFileStorage missing(nullptr);
    missing.SetPath(folder.Path() + "/nowhere");
    EXPECT_THROW(missing.GetKeys(), EFOpenError);
    EXPECT_FALSE(missing.WalletHeld());
    EXPECT_THROW(missing.Clear(), EFOpenError);
}

TEST(SsoStorage, RelativePathsResolveAgainstTheStartupFolder) {
    const std::string startup = TunnelInstance().StartupDirectory();
    ASSERT_FALSE(startup.empty());
    char tmpl[] = "sso_XXXXXX";
    std::string name;
    {
        const std::string pattern = startup + "/" + tmpl;
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        name = fs::path(buffer.data()).filename().string();
    }
    const fs::path made = fs::path(startup) / name;
    fs::copy_file(PeerFile("cwallet.sso"), made / "cwallet.sso");
    TSsoFileStorage storage(nullptr);
    storage.SetPath("./" + name);
    EXPECT_EQ(storage.GetWalletFolder(), startup + "/./" + name);
    EXPECT_EQ(storage.GetKeys()->Count(), 1);
    std::error_code ec;
    fs::remove_all(made, ec);
}

TEST(SsoStorage, SetLocation) {
    struct TCase {
        const char* Value;
        const char* Path;
        const char* FileName;
    };
    for (const TCase& c :
         {TCase{"/etc/wallets/site", "/etc/wallets/site", "cwallet.sso"},
          TCase{"/etc/wallets/", "/etc/wallets/", "cwallet.sso"},
          TCase{"/etc/wallets/my.sso", "/etc/wallets/", "my.sso"}, TCase{"my.sso", "", "my.sso"},
          TCase{"/etc/.hidden", "/etc/.hidden", "cwallet.sso"},
          TCase{"/etc/wallets.", "/etc/wallets.", "cwallet.sso"}, TCase{"", "", "cwallet.sso"}}) {
        TSsoFileStorage storage(nullptr);
        storage.SetLocation(c.Value);
        EXPECT_EQ(storage.Path(), c.Path) << c.Value;
        EXPECT_EQ(storage.FileName(), c.FileName) << c.Value;
    }
    // The setters trim; SetLocation does not.
    TSsoFileStorage storage(nullptr);
    storage.SetPath("  /w \t");
    storage.SetFileName(" x.sso ");
    EXPECT_EQ(storage.Path(), "/w");
    EXPECT_EQ(storage.FileName(), "x.sso");
    // A location names the file read.
    TWalletFolder folder;
    storage.SetLocation(folder.File());
    EXPECT_EQ(storage.GetKeys()->Count(), 1);
    // Assignment copies the location.
    TSsoFileStorage copy(nullptr);
    copy.Assign(&storage);
    EXPECT_EQ(copy.Path(), storage.Path());
    EXPECT_EQ(copy.FileName(), "cwallet.sso");
}

TEST(SsoStorage, ChangesStayInMemory) {
    TWalletFolder folder;
    const std::string before = ReadText(folder.File());
    TSsoFileStorage storage(nullptr);
    storage.SetPath(folder.Path());
    auto key = THxKey::Create(TunnelInstance());
    key->GenerateEC(secp256r1);
    key->SetName("added");
    storage.GetKeys()->Add(key);
    EXPECT_NE(storage.GetKeys()->FindKey("added"), nullptr);
    storage.GetKeys()->GetKey(0)->SetName("renamed");
    storage.GetCertificates()->Remove(storage.GetCertificates()->GetCertificate(0));
    EXPECT_EQ(storage.GetCertificates()->Count(), 0);
    EXPECT_EQ(ReadText(folder.File()), before);
    EXPECT_EQ(fs::directory_iterator(folder.Dir.Path) == fs::directory_iterator(), false);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Dir.Path), fs::directory_iterator()), 1);
    // Clear empties the lists and lets the wallet go; the lists stay empty.
    storage.Clear();
    EXPECT_FALSE(storage.WalletHeld());
    EXPECT_EQ(storage.GetKeys()->Count(), 0);
    // A new read brings the deleted certificate back.
    storage.Invalidate();
    EXPECT_EQ(storage.GetCertificates()->Count(), 1);
    EXPECT_EQ(ListNames(*storage.GetKeys()), TNames({"key0"}));
}

TEST(SsoStorage, APathChangeWhileHeldReadsTheNewWallet) {
    TWalletFolder first;
    TWalletFolder second("second/cwallet.sso");
    TSsoFileStorage storage(nullptr);
    storage.SetPath(first.Path());
    auto rsa = storage.GetKeys()->GetKey(0);
    EXPECT_EQ(rsa->GetAlgorithm(), aaRSA);
    storage.SetPath(second.Path());
    ASSERT_EQ(storage.GetKeys()->Count(), 1);
    EXPECT_EQ(storage.GetKeys()->GetKey(0)->GetAlgorithm(), aaEC);
    // The same through the file name, and through ReadOnly.
    fs::copy_file(first.File(), second.Dir / "other.sso");
    storage.SetFileName("other.sso");
    ASSERT_EQ(storage.GetKeys()->Count(), 1);
    EXPECT_EQ(storage.GetKeys()->GetKey(0)->GetAlgorithm(), aaRSA);
    storage.SetReadOnly(true);
    EXPECT_EQ(storage.GetCertificates()->Count(), 1);
    EXPECT_EQ(FailureOf([&] {
                  storage.GetCertificates()->Remove(storage.GetCertificates()->GetCertificate(0));
              }).Code,
              seChangingReadOnlyStorage);
}

TEST(SsoStorage, AComponentStreamHoldsAChangedLocation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/etc/wallets", "Path=/etc/wallets\r\n"},
        {"/etc/wallets/ewallet.p12", "Path=/etc/wallets/\r\nFileName=ewallet.p12\r\n"},
        {"other.sso", "Path=\r\nFileName=other.sso\r\n"},
    };
    for (const auto& [location, stream] : cases) {
        SCOPED_TRACE(location);
        TSsoFileStorage written(nullptr);
        if (!location.empty())
            written.SetLocation(location);
        EXPECT_EQ(WriteObjectProperties(&written), stream);
        std::unique_ptr<TObject> made = FindClassInfo("TSsoFileStorage")->Create();
        auto* read = dynamic_cast<TSsoFileStorage*>(made.get());
        ASSERT_NE(read, nullptr);
        ReadObjectProperties(read, stream);
        EXPECT_EQ(read->Path(), written.Path());
        EXPECT_EQ(read->FileName(), written.FileName());
    }
    // A location read into a storage holding a wallet reads the new file next.
    TWalletFolder first;
    TWalletFolder second("second/cwallet.sso");
    TSsoFileStorage storage(nullptr);
    storage.SetPath(first.Path());
    EXPECT_EQ(storage.GetKeys()->GetKey(0)->GetAlgorithm(), aaRSA);
    ReadObjectProperties(&storage, "Path=" + second.Path() + "\r\n");
    EXPECT_EQ(storage.GetKeys()->GetKey(0)->GetAlgorithm(), aaEC);
}

TEST(SsoStorage, ABrokenWalletIsNotHeld) {
    TScratchDir dir;
    fs::copy_file(PeerFile("v9.sso"), dir / "cwallet.sso");
    TSsoFileStorage storage(nullptr);
    storage.SetPath(dir.Path.string());
    EXPECT_EQ(FailureOf([&] { storage.GetKeys(); }).Code, sePKCS12DataBroken);
    EXPECT_FALSE(storage.WalletHeld());
    // Mended on disk, the next use reads it.
    fs::copy_file(PeerFile("cwallet.sso"), dir / "cwallet.sso", fs::copy_options::overwrite_existing);
    EXPECT_EQ(storage.GetKeys()->Count(), 1);
}

} // namespace
} // namespace tessaly::sso_storage_test
