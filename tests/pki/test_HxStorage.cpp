#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Asn1TestUtil.h"
#include "KeyFileTestUtil.h"
#include "StorageTestItems.h"
#include "crypto/QvRNG.h"
#include "runtime/CLRClasses.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using namespace asn1test;
using namespace keyfiletest;
using storage_test::TItemClassScope;
using storage_test::TMapStorage;
using TKey = storage_test::THxKey;
using TCert = storage_test::THxCertificate;

std::shared_ptr<TKey> ReadyKey(const std::string& name, const std::string& data,
                               const THxInstance& instance = TunnelInstance()) {
    auto key = std::make_shared<TKey>(instance);
    key->SetName(name);
    key->Import(data);
    return key;
}

std::vector<std::string> Names(const THxStorageList& list) {
    TStringList names;
    list.GetItemNames(&names);
    std::vector<std::string> result;
    for (int32_t i = 0; i < names.Count(); ++i)
        result.push_back(names[i]);
    return result;
}

class StorageTest : public ::testing::Test {
protected:
    TItemClassScope FClasses;
};

TEST_F(StorageTest, KeyMadeInAListIsWrittenOnlyOnceNamed) {
    TMapStorage storage(nullptr, TunnelInstance());
    auto keys = storage.GetKeys();
    auto key = THxStorageItem::Create<TKey>(keys);
    key->Import("secret");
    EXPECT_TRUE(storage.Log.empty());
    EXPECT_EQ(keys->Count(), 1);
    key->SetName("k1");
    EXPECT_EQ(storage.Log, std::vector<std::string>{"save k1"});
    EXPECT_EQ(Names(*keys), std::vector<std::string>{"k1"});
    EXPECT_EQ(storage.Stored["THxKey/k1"], "secret");
    // A later change of data is written at once, a rename moves the stored object.
    key->Import("other");
    key->SetName("k2");
    EXPECT_EQ(storage.Log, (std::vector<std::string>{"save k1", "save k1", "rename k1 k2 loaded"}));
    EXPECT_EQ(storage.Stored["THxKey/k2"], "other");
    // An item that dropped its data is renamed in the back end unloaded, and loads
    // again under its new name.
    key->SetReady(false);
    key->SetName("k3");
    EXPECT_EQ(storage.Log.back(), "rename k2 k3 unloaded");
    EXPECT_EQ(Names(*keys), std::vector<std::string>{"k3"});
    key->CheckReady();
    EXPECT_EQ(key->Data(), "other");
}

TEST_F(StorageTest, NamesAreUniqueWithoutRegardToLetterCase) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto keys = storage.GetKeys();
    auto k1 = ReadyKey("K1", "a");
    keys->Add(k1);
    EXPECT_EQ(CodeOf([&] { keys->Add(ReadyKey("k1", "b")); }), seDuplicateObjName);
    EXPECT_EQ(ErrorOf([&] { keys->Add(ReadyKey("k1", "b")); }), "Object name is duplicated");
    EXPECT_EQ(keys->Count(), 1);
    // A rename that only changes letter case finds the item itself.
    EXPECT_EQ(ErrorOf([&] { k1->SetName("k1"); }), "Object name is duplicated");
    EXPECT_EQ(k1->Name(), "K1");
    EXPECT_EQ(ErrorOf([&] { keys->Add(ReadyKey("", "c")); }), "Object name missing");
    keys->Add(ReadyKey("k1", "b"), false);
    EXPECT_EQ(Names(*keys), (std::vector<std::string>{"K1", "k1"}));
}

TEST_F(StorageTest, AddingAFreeStandingItemThatIsNotReadyFails) {
    TMapStorage storage(nullptr, TunnelInstance());
    auto key = std::make_shared<TKey>(TunnelInstance());
    key->SetName("k1");
    EXPECT_EQ(CodeOf([&] { storage.GetKeys()->Add(key); }), seStorageNoSet);
    EXPECT_EQ(ErrorOf([&] { key->CheckReady(); }), "Storage is no set");
    EXPECT_TRUE(storage.Log.empty());
    EXPECT_EQ(storage.GetKeys()->Count(), 0);
}

TEST_F(StorageTest, DetachedItemIsLoadedAgainFromTheBackEnd) {
    TMapStorage files(nullptr, TunnelInstance());
    files.GetKeys()->Add(ReadyKey("k1", "bytes"));
    auto first = files.GetKeys()->GetItem(0);
    first->SetStorageList(nullptr);
    EXPECT_EQ(first->StorageList(), nullptr);
    EXPECT_TRUE(first->Ready());
    auto again = std::static_pointer_cast<TKey>(files.GetKeys()->GetItem(0));
    EXPECT_NE(again, first);
    EXPECT_EQ(again->Name(), "k1");
    EXPECT_EQ(again->Data(), "bytes");

    // A memory storage holds no copy: the entry stays, its load fails and the
    // object stays in the entry, not Ready.
    THxMemoryStorage memory(nullptr, TunnelInstance());
    memory.GetKeys()->Add(ReadyKey("k1", "bytes"));
    memory.GetKeys()->GetItem(0)->SetStorageList(nullptr);
    EXPECT_EQ(CodeOf([&] { memory.GetKeys()->GetItem(0); }), seObjectNotFound);
    EXPECT_EQ(ErrorOf([&] { memory.GetKeys()->GetItem(0)->CheckReady(); }), "Key \"k1\" not found");
    EXPECT_EQ(memory.GetKeys()->Count(), 1);
}

TEST_F(StorageTest, RemoveHandsTheObjectBack) {
    TMapStorage storage(nullptr, TunnelInstance());
    auto key = ReadyKey("k1", "a");
    storage.GetKeys()->Add(key);
    storage.GetKeys()->Remove(key);
    EXPECT_EQ(key->StorageList(), nullptr);
    EXPECT_EQ(key->Data(), "a");
    EXPECT_EQ(storage.GetKeys()->Count(), 0);
    EXPECT_TRUE(storage.Stored.empty());
    EXPECT_EQ(storage.Log.back(), "delete k1");
}

TEST_F(StorageTest, MovingBetweenStoragesKeepsAnEqualItemInTheFirst) {
    TMapStorage a(nullptr, TunnelInstance());
    TMapStorage b(nullptr, TunnelInstance());
    auto cert = std::make_shared<TCert>(TunnelInstance());
    cert->SetName("c1");
    cert->Import("der");
    a.GetCertificates()->Add(cert);
    b.GetCertificates()->Add(cert);
    EXPECT_EQ(cert->StorageList(), b.GetCertificates());
    auto left = a.GetCertificates()->GetItem(0);
    EXPECT_NE(left, cert);
    EXPECT_TRUE(left->IsEqual(cert.get()));
    EXPECT_EQ(left->Name(), "c1");
    EXPECT_EQ(left->StorageList(), a.GetCertificates());
    EXPECT_EQ(b.Stored["THxCertificate/c1"], "der");
    EXPECT_TRUE(a.GetCertificates()->HasEqualItem(cert.get()));
    // SetStorageList moves the same way.
    auto key = ReadyKey("k", "x");
    a.GetKeys()->Add(key);
    key->SetStorageList(b.GetKeys());
    EXPECT_EQ(b.GetKeys()->FindItem("K"), key);
    EXPECT_NE(a.GetKeys()->FindItem("k"), key);
}

TEST_F(StorageTest, ReadOnlyStorageRefusesEveryWriteAndKeepsItsEntries) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto keys = storage.GetKeys();
    auto k1 = ReadyKey("k1", "a");
    keys->Add(k1);
    keys->Add(ReadyKey("k2", "b"));
    storage.SetReadOnly(true);
    // A memory storage keeps its items across a change of ReadOnly.
    EXPECT_EQ(storage.GetKeys(), keys);
    const std::string refused = "Cannot change read-only storage";
    EXPECT_EQ(ErrorOf([&] { keys->Clear(); }), refused);
    EXPECT_EQ(ErrorOf([&] { keys->Add(ReadyKey("k3", "c")); }), refused);
    EXPECT_EQ(ErrorOf([&] { keys->Remove(k1); }), refused);
    EXPECT_EQ(ErrorOf([&] { k1->SetName("k9"); }), refused);
    EXPECT_EQ(ErrorOf([&] { k1->Import("z"); }), refused);
    EXPECT_EQ(ErrorOf([&] { storage.DeleteStorage(); }), refused);
    EXPECT_EQ(ErrorOf([&] { keys->CheckChangeAllowed(); }), refused);
    EXPECT_EQ(Names(*keys), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(k1->StorageList(), keys);
    EXPECT_EQ(k1->Name(), "k1");
    EXPECT_EQ(keys->FindItem("K2")->Name(), "k2");
}

TEST_F(StorageTest, ReadOnlyChangeOfABackEndStorageReadsTheNamesAgain) {
    TMapStorage storage(nullptr, TunnelInstance());
    storage.GetKeys()->Add(ReadyKey("k1", "a"));
    auto keys = storage.GetKeys();
    storage.SetReadOnly(false);
    EXPECT_EQ(storage.GetKeys(), keys);
    const int calls = storage.NameCalls;
    storage.SetReadOnly(true);
    auto reread = storage.GetKeys();
    EXPECT_NE(reread, keys);
    EXPECT_EQ(storage.NameCalls, calls + 1);
    EXPECT_EQ(Names(*reread), std::vector<std::string>{"k1"});
    EXPECT_EQ(std::static_pointer_cast<TKey>(reread->GetItem(0))->Data(), "a");
}

TEST_F(StorageTest, InvalidateLeavesHeldListsAndItemsValid) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto keys = storage.GetKeys();
    EXPECT_EQ(storage.GetKeys(), keys);
    auto key = ReadyKey("k1", "a");
    keys->Add(key);
    storage.Invalidate();
    auto fresh = storage.GetKeys();
    EXPECT_NE(fresh, keys);
    EXPECT_EQ(fresh->Count(), 0);
    // The old list and its item outlive the storage's lists, detached.
    EXPECT_EQ(keys->Storage(), nullptr);
    EXPECT_EQ(keys->Count(), 0);
    EXPECT_EQ(key->StorageList(), nullptr);
    EXPECT_EQ(key->Data(), "a");
    key->SetName("k2");
    fresh->Add(key);
    EXPECT_EQ(fresh->FindItem("k2"), key);
}

TEST_F(StorageTest, ListsAndItemsOutliveTheirStorage) {
    std::shared_ptr<THxKeyList> keys;
    std::shared_ptr<TKey> key = ReadyKey("k1", "a");
    {
        TComponent owner(nullptr);
        auto* storage = new TMapStorage(&owner, TunnelInstance());
        keys = storage->GetKeys();
        keys->Add(key);
    }
    EXPECT_EQ(keys->Storage(), nullptr);
    EXPECT_EQ(keys->Count(), 0);
    EXPECT_EQ(key->StorageList(), nullptr);
    key->Import("b");
    EXPECT_EQ(key->Data(), "b");
}

TEST_F(StorageTest, DeleteStorageEmptiesAMemoryStorage) {
    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto key = ReadyKey("k1", "a");
    storage.GetKeys()->Add(key);
    auto cert = std::make_shared<TCert>(TunnelInstance());
    cert->SetName("c1");
    cert->Import("der");
    storage.GetCertificates()->Add(cert);
    storage.DeleteStorage();
    EXPECT_EQ(storage.GetKeys()->Count(), 0);
    EXPECT_EQ(storage.GetCertificates()->Count(), 0);
    EXPECT_EQ(key->StorageList(), nullptr);

    TMapStorage files(nullptr, TunnelInstance());
    files.GetKeys()->Add(ReadyKey("k1", "a"));
    files.DeleteStorage();
    EXPECT_TRUE(files.Stored.empty());
}

TEST_F(StorageTest, LookupsAndIndexes) {
    TMapStorage storage(nullptr, TunnelInstance());
    auto certs = storage.GetCertificates();
    EXPECT_EQ(certs->FindItem("x"), nullptr);
    EXPECT_EQ(ErrorOf([&] { certs->ItemByName("x"); }), "Certificate \"x\" not found");
    EXPECT_THROW(certs->GetItem(0), EListError);
    EXPECT_THROW(certs->GetItem(-1), EListError);
    EXPECT_EQ(CodeOf([&] { certs->ChangeItemName(nullptr, "a"); }), seInvalidInputArgs);
    THxMemoryStorage memory(nullptr, TunnelInstance());
    EXPECT_EQ(memory.GetKeys()->GetItemExt(), "key");
    EXPECT_EQ(memory.GetUsers()->GetItemExt(), "usr");
    EXPECT_EQ(memory.GetCertificates()->GetItemExt(), "crt");
    EXPECT_EQ(memory.GetCRLs()->GetItemExt(), "crl");
    // The user list's class is the one its unit registered; none raises.
    EXPECT_STREQ(memory.GetUsers()->GetItemClass().Name, "THxUser");
    const THxStorageItemClass* users = RegisterStorageItemClass(ikUser, nullptr);
    EXPECT_EQ(CodeOf([&] { storage.GetUsers(); }), seInternalError);
    RegisterStorageItemClass(ikUser, users);
    // Only the hash of a user's password is kept unless the caller asks for more.
    EXPECT_FALSE(memory.StoreUserPassword());
    EXPECT_FALSE(memory.ReadOnly());
}

TEST_F(StorageTest, SetItemCopiesIntoTheEntrysItemAndSavesIt) {
    TMapStorage storage(nullptr, TunnelInstance());
    storage.GetKeys()->Add(ReadyKey("k1", "a"));
    auto source = ReadyKey("other", "b");
    storage.GetKeys()->SetItem(0, source.get());
    EXPECT_EQ(storage.Stored["THxKey/k1"], "b");
    EXPECT_EQ(ErrorOf([&] {
                  auto cert = std::make_shared<TCert>(TunnelInstance());
                  storage.GetKeys()->SetItem(0, cert.get());
              }),
              "Invalid object class: THxKey expected instead of THxCertificate");
    auto key = std::static_pointer_cast<TKey>(storage.GetKeys()->GetItem(0));
    key->Assign(key.get());
    EXPECT_EQ(key->Data(), "b");
}

TEST_F(StorageTest, AnItemOfTheOtherInstanceIsRefused) {
    THxMemoryStorage tunnel(nullptr, TunnelInstance());
    auto roadKey = ReadyKey("k1", "a", DatabaseRoadInstance());
    const std::string refused = "Invalid object class: THxKey expected instead of THxKey";
    EXPECT_EQ(ErrorOf([&] { tunnel.GetKeys()->Add(roadKey); }), refused);
    auto tunnelKey = ReadyKey("k2", "b");
    EXPECT_EQ(ErrorOf([&] { tunnelKey->Assign(roadKey.get()); }), refused);
    EXPECT_EQ(tunnelKey->Data(), "b");
    EXPECT_FALSE(tunnelKey->IsEqual(roadKey.get()));
    EXPECT_EQ(tunnel.GetKeys()->Count(), 0);
    // Another class altogether keeps the platform's assignment error.
    auto cert = std::make_shared<TCert>(TunnelInstance());
    EXPECT_EQ(ErrorOf([&] { tunnelKey->Assign(cert.get()); }), "Cannot assign a THxCertificate to a THxKey");
}

TEST(HxInstance, EachInstanceHasItsOwnGeneratorAndFeatures) {
    EXPECT_EQ(TunnelInstance().Random(), HxSharedRandom());
    EXPECT_EQ(DatabaseRoadInstance().Random(), SharedRandom());
    EXPECT_NE(TunnelInstance().Random(), DatabaseRoadInstance().Random());
    EXPECT_STREQ(TunnelInstance().Name(), "tunnel");
    EXPECT_STREQ(DatabaseRoadInstance().Name(), "database road");

    THxMemoryStorage tunnel(nullptr, TunnelInstance());
    tunnel.SetOnCheckUserPass([](TObject*, IHxSSHClientInfo*, const std::string&, bool&) {});
    EXPECT_TRUE(static_cast<bool>(tunnel.OnCheckUserPass()));
    THxMemoryStorage road(nullptr, DatabaseRoadInstance());
    EXPECT_EQ(ErrorOf([&] {
                  road.SetOnCheckUserPass([](TObject*, IHxSSHClientInfo*, const std::string&, bool&) {});
              }),
              "OnCheckUserPass is not available on the database road instance");
    EXPECT_THROW(road.SetOnCheckUserKey([](TObject*, IHxSSHClientInfo*, THxKey*, bool&) {}),
                 NotSupportedException);
    EXPECT_FALSE(static_cast<bool>(road.OnCheckUserPass()));
}

TEST(HxStorageItem, ExtractPEMBody) {
    std::string body = "x";
    int32_t endPos = -1;
    THxStorageItem::ExtractPEMBody("no block here", "CERTIFICATE", body, endPos);
    EXPECT_EQ(body, "");
    EXPECT_EQ(endPos, 0);

    const std::string text =
        "lead\r\n-----BEGIN X509 CRL-----\r\n QUJD\r\nREVG \r\n-----END X509 CRL-----\nrest";
    THxStorageItem::ExtractPEMBody(text, "X509 CRL", body, endPos);
    EXPECT_EQ(body, "QUJD\r\nREVG");
    EXPECT_EQ(text.substr(static_cast<size_t>(endPos) - 1), "\nrest");

    // The footer must follow the header; a lone header, a footer only before it and
    // an empty label's near miss all end without a body.
    for (const char* broken :
         {"-----BEGIN CERTIFICATE-----QUJD", "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----",
          "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE----"}) {
        EXPECT_EQ(ErrorOf([&] { THxStorageItem::ExtractPEMBody(broken, "CERTIFICATE", body, endPos); }),
                  "Unexpected end of storage item content")
            << broken;
        EXPECT_EQ(body, "");
    }
    THxStorageItem::ExtractPEMBody("-----BEGIN A----------END A-----", "A", body, endPos);
    EXPECT_EQ(body, "");
    EXPECT_EQ(endPos, 33);
    // Bytes above 127 are not blanks.
    THxStorageItem::ExtractPEMBody("-----BEGIN A-----\xC3\xA9\n-----END A-----", "A", body, endPos);
    EXPECT_EQ(body, "\xC3\xA9");
}

TEST(HxStorageItem, WriteWrappedLines) {
    struct TCase {
        size_t Size;
        int32_t Line;
        bool Continuation;
        std::vector<size_t> Lines; // characters per line, backslash included
        bool Backslashes;
        size_t Total; // bytes written
    };
    const TCase cases[] = {
        {130, 64, false, {64, 64, 2}, false, 133},
        {130, 64, true, {64, 64, 4}, true, 135},
        {64, 64, true, {64, 1}, true, 67},
        {64, 64, false, {64}, false, 65},
        {1, 1, false, {1}, false, 2},
        {0, 64, true, {}, false, 0},
    };
    for (const TCase& c : cases) {
        TBytes data(c.Size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>('A' + i % 26);
        TMemoryStream stream;
        TKey item(TunnelInstance());
        item.WriteWrappedLines(&stream, data, c.Line, c.Continuation);
        std::string out(static_cast<size_t>(stream.Size()), '\0');
        stream.SetPosition(0);
        if (!out.empty())
            stream.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
        std::string expected;
        size_t at = 0;
        for (size_t n = 0; n < c.Lines.size(); ++n) {
            const bool cut = c.Backslashes && n + 1 < c.Lines.size();
            const size_t take = cut ? c.Lines[n] - 1 : c.Lines[n];
            expected.append(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            expected += cut ? "\\\n" : "\n";
        }
        EXPECT_EQ(at, c.Size) << c.Size << "/" << c.Line;
        EXPECT_EQ(out.size(), c.Total) << c.Size << "/" << c.Line;
        EXPECT_EQ(out, expected) << c.Size << "/" << c.Line;
    }
}

TEST(HxStorageItem, WriteWrappedLinesBeyondOneBufferAndBadLengths) {
    TBytes data(200003, 'z');
    TMemoryStream stream;
    TKey item(TunnelInstance());
    item.WriteWrappedLines(&stream, data, 70, false);
    const size_t lines = (data.size() + 69) / 70;
    ASSERT_EQ(static_cast<size_t>(stream.Size()), data.size() + lines);
    std::string out(static_cast<size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    stream.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], (i % 71 == 70 || i + 1 == out.size()) ? '\n' : 'z') << i;
    // A line longer than the buffer still fits.
    TMemoryStream wide;
    item.WriteWrappedLines(&wide, data, 100000, true);
    EXPECT_EQ(wide.Size(), static_cast<int64_t>(data.size() + 3 + 2));
    for (auto [line, continuation] : {std::pair{0, false}, std::pair{-5, false}, std::pair{1, true}})
        EXPECT_EQ(CodeOf([&, line = line, continuation = continuation] {
                      item.WriteWrappedLines(&stream, data, line, continuation);
                  }),
                  seInvalidInputArg);
}

} // namespace
} // namespace tessaly
