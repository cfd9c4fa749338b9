// The two instances' process-wide objects and what sets the database road apart:
// each instance starts its own cache and root store and frees them at shut-down, keeps
// the working folder it started in, refuses the other instance's items, reads the
// files the other writes, and lacks the tunnel-only features.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "KeyFileTestUtil.h"
#include "TestUtil.h"
#include "pki/HxBridge.h"
#include "pki/HxCRL.h"
#include "pki/HxCRLCache.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"

namespace tessaly {
namespace {

using namespace keyfiletest;
namespace fs = std::filesystem;

// Shuts the process-wide objects down and starts them again. The order matters: first the live
// state, then the state after HxBridgeFinalize, then a restart. Tests that run later in the same
// process need the caches and root stores back.
TEST(HxBridge, EachInstanceHasItsOwnObjectsUntilShutDown) {
    // Without a cache path the instances hold no cache object, so the non-null checks below could
    // not pass.
    if (CRLCachePath().empty())
        GTEST_SKIP() << "HOME is not set: the instances keep no revocation-list cache";
    THxInstance* instances[] = {&TunnelInstance(), &DatabaseRoadInstance()};
    for (THxInstance* instance : instances) {
        // An ASSERT, because the next lines dereference the pointer.
        ASSERT_NE(instance->CRLCacheStorage(), nullptr);
        EXPECT_EQ(instance->CRLCacheStorage()->Path(), CRLCachePath());
        EXPECT_EQ(&instance->CRLCacheStorage()->Instance(), instance);
        EXPECT_EQ(&instance->SystemRootStorage().Instance(), instance);
    }
    // Both caches work on the same path, yet they are two objects. The same goes for the root
    // stores and the random generators, so one instance does not lean on the other's state.
    EXPECT_NE(TunnelInstance().CRLCacheStorage(), DatabaseRoadInstance().CRLCacheStorage());
    EXPECT_NE(&TunnelInstance().SystemRootStorage(), &DatabaseRoadInstance().SystemRootStorage());
    EXPECT_NE(TunnelInstance().Random(), DatabaseRoadInstance().Random());

    // The instances themselves stay reachable after this, so the pointers taken above are used
    // again. What goes is the objects they hold.
    HxBridgeFinalize();
    for (THxInstance* instance : instances) {
        // The two accessors report a stopped instance differently: the cache is returned as a
        // pointer and becomes null, while the root store accessor throws.
        EXPECT_EQ(instance->CRLCacheStorage(), nullptr);
        EXPECT_THROW(instance->SystemRootStorage(), EUnitNotStarted);
    }
    HxBridgeInitialize();
    for (THxInstance* instance : instances) {
        EXPECT_NE(instance->CRLCacheStorage(), nullptr);
        EXPECT_NO_THROW(instance->SystemRootStorage());
    }
}

// A Path beginning with "." resolves against the folder the instance started in, not
// the current one.
TEST(HxBridge, RelativePathsResolveAgainstTheStartupDirectory) {
    TScratchDir dir;
    const fs::path before = fs::current_path();
    // Moves the process away from its starting folder. If the two folders were the same, resolving
    // against the wrong one would go unnoticed.
    fs::current_path(dir.Path);
    for (THxInstance* instance : {&TunnelInstance(), &DatabaseRoadInstance()}) {
        // Holds as long as earlier tests put the current folder back, since `before` is read when
        // this test begins, not when the process does.
        EXPECT_EQ(instance->StartupDirectory(), before.string());
        THxFileStorage storage(nullptr, *instance);
        storage.SetPath("./keys");
        // Both sides are normalised as text, so "/w/./keys" and "/w/keys" compare equal and the
        // folder need not exist.
        EXPECT_EQ(fs::path(storage.GetFullPath()).lexically_normal(), (before / "keys").lexically_normal());
    }
    // The current folder belongs to the whole process; left changed, it would alter relative paths
    // in later tests.
    fs::current_path(before);
}

// Both objects are of class THxKey and differ in their instance alone, which is why the message
// names the same class twice.
TEST(HxBridge, AnItemOfTheOtherInstanceIsRefused) {
    auto tunnel = THxKey::Create(TunnelInstance());
    auto road = THxKey::Create(DatabaseRoadInstance());
    // The source holds a real key, so the refusal cannot be put down to an empty one.
    road->GenerateEC(secp256r1);
    EXPECT_EQ(ErrorOf([&] { tunnel->Assign(road.get()); }),
              "Invalid object class: THxKey expected instead of THxKey");
    // A refused Assign leaves the target as it was, without a key.
    EXPECT_FALSE(tunnel->Ready());
    THxFileStorage storage(nullptr, TunnelInstance());
    TScratchDir dir;
    storage.SetPath(dir.Path.string());
    road->SetName("k");
    EXPECT_EQ(ErrorOf([&] { storage.GetKeys()->Add(road); }),
              "Invalid object class: THxKey expected instead of THxKey");
}

// Keys, certificates and revocation lists written by the database road's file storage
// read back in the tunnel's with the same content.
TEST(HxBridge, FilesWrittenByOneInstanceReadInTheOther) {
    TScratchDir dir;
    const std::string d = dir.Path.string();
    // Builds a self-signed CA and an empty revocation list from it. The steps are joined with &&
    // so that a failure in one gives a non-zero status, and the ASSERT stops the test before it
    // reads files that were not made. openssl ca needs the empty index and the starting list
    // number to exist beforehand.
    ASSERT_EQ(system(("(cd " + d +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
                      " -subj '/CN=Bridge CA' -keyout ca.key -out ca.pem"
                      " && printf '' > index.txt && printf '01\\n' > crlnumber"
                      " && printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\n"
                      "default_md=sha256\\ndefault_crl_days=7\\n' > ca.cnf"
                      " && openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl"
                      ") >/dev/null 2>&1")
                         .c_str()),
              0);
    THxFileStorage road(nullptr, DatabaseRoadInstance());
    // A subfolder apart from the openssl files, so what is read back below comes from the
    // storage's own writing and not from ca.pem or ca.crl.
    road.SetPath(d + "/store");
    auto key = THxKey::Create(DatabaseRoadInstance());
    key->GenerateEC(secp384r1);
    key->SetName("key");
    road.GetKeys()->Add(key);
    auto certificate = THxCertificate::Create(DatabaseRoadInstance());
    certificate->ImportFromFile(d + "/ca.pem");
    certificate->SetName("ca");
    road.GetCertificates()->Add(certificate);
    auto crl = THxCRL::Create(DatabaseRoadInstance());
    crl->LoadFromFile(d + "/ca.crl");
    crl->SetName("list");
    road.GetCRLs()->Add(crl);

    THxFileStorage tunnel(nullptr, TunnelInstance());
    tunnel.SetPath(d + "/store");
    // Items are looked up by the name given with SetName before Add; the second storage shares
    // nothing with the first but the folder.
    auto readKey = tunnel.GetKeys()->KeyByName("key");
    // An item belongs to the instance of the storage that read it, not to the one that wrote it.
    EXPECT_EQ(&readKey->Instance(), &TunnelInstance());
    EXPECT_TRUE(readKey->GetIsPrivate());
    EXPECT_EQ(readKey->ExportToData(), key->ExportToData());
    EXPECT_EQ(tunnel.GetCertificates()->CertificateByName("ca")->GetRawData(), certificate->GetRawData());
    EXPECT_EQ(tunnel.GetCRLs()->CRLByName("list")->GetRawData(), crl->GetRawData());
}

// The database road's storages publish ReadOnly and StoreUserPassword only: the SSH
// user checks' events are refused there, and the file storage's settings are the same.
TEST(HxBridge, PublishedSettingsOfEachStorageClass) {
    // The value is taken from the tunnel instance instead of being written out here, so the loop
    // checks that the instances agree, whatever the default is.
    const bool storeUserPassword = THxFileStorage(nullptr, TunnelInstance()).StoreUserPassword();
    for (THxInstance* instance : {&TunnelInstance(), &DatabaseRoadInstance()}) {
        THxFileStorage storage(nullptr, *instance);
        EXPECT_FALSE(storage.ReadOnly());
        EXPECT_EQ(storage.StoreUserPassword(), storeUserPassword);
        EXPECT_EQ(storage.Algorithm(), saTripleDES_cbc);
        EXPECT_EQ(storage.Password(), "");
        EXPECT_EQ(storage.Path(), ".");
        EXPECT_EQ(storage.KeyExt(), "key");
        EXPECT_EQ(storage.UserExt(), "usr");
        EXPECT_EQ(storage.CertificateExt(), "crt");
        EXPECT_EQ(storage.CRLExt(), "crl");
        THxCryptoAPIStorage store(nullptr, *instance);
        EXPECT_FALSE(store.ReadOnly());
        EXPECT_EQ(store.KeychainPath(), "");
        // ErrorOf gives "no error" when nothing is thrown, so one string comparison covers both
        // the refusing and the accepting instance. The handler is registered but never called
        // here.
        const std::string refusal = ErrorOf([&] {
            storage.SetOnCheckUserPass([](TObject*, IHxSSHClientInfo*, const std::string&, bool&) {});
        });
        EXPECT_EQ(refusal, instance->Kind() == hiDatabaseRoad
                               ? "OnCheckUserPass is not available on the database road instance"
                               : "no error");
    }
}

} // namespace
} // namespace tessaly
