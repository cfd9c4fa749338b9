// Users: the record of versions 1 to 4 with its tagged fields, the key blob of kinds 1
// and 11, the SSH checks, and users in a file storage as protected item data. The
// record has no outside reader: records are built here from their description.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KeyFileTestUtil.h"
#include "KeyTestUtil.h"
#include "TestUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxReaderWriter.h"
#include "pki/HxFileStorage.h"
#include "pki/HxKeyFileSSH2.h"
#include "pki/HxUser.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly {
namespace {

using namespace keytest;
using namespace keyfiletest;
namespace fs = std::filesystem;

// Exercises THxUser from its byte record up to files on disk. TRecord and Tags build records field
// by field, so that old versions and damaged tails can be loaded as well as what SaveToBytes
// writes. TClientInfo stands in for the SSH session and logs which setters a check calls, and in
// what order. The later tests put users into memory and file storages, where a second storage
// object opened on the same folder shows what really reached the disk. This constant is the set a
// user has when its record holds no SSHPERMS tag.
const THxSSHChannelPermissions AllPermissions{cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell,
                                              cpAllowSFTP};

// A fresh directory for one test, removed with its contents at the end. Declare it before the
// storages that use it: locals are destroyed in reverse order, so the folder then outlives them.
struct TFolder {
    fs::path Path;
    TFolder() {
        char tmpl[] = "/tmp/tessaly_user_XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TFolder() {
        // The error_code overload keeps remove_all from throwing on a file system error, which
        // inside a destructor would end the program.
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string operator/(const std::string& name) const { return (Path / name).string(); }
};

// Keeps the nine permission bits; -1 means stat failed and can equal no real mode.
int ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// What the checks fill in, as the SSH side's session record would keep it.
class TClientInfo : public IHxSSHClientInfo {
public:
    explicit TClientInfo(std::string user) : User(std::move(user)) {}
    std::string User;
    // Names the setters in call order. It is not cleared between checks, so several checks on one
    // object add up.
    std::vector<std::string> Calls;
    std::string Domain, HomePath, ExtData;
    bool OSAuthentication = false;
    THxSSHChannelPermissions Permissions;

    std::string GetUserName() const override { return User; }
    void SetDomain(const std::string& value) override {
        Calls.push_back("domain");
        Domain = value;
    }
    void SetOSAuthentication(bool value) override {
        Calls.push_back("os");
        OSAuthentication = value;
    }
    void SetHomePath(const std::string& value) override {
        Calls.push_back("home");
        HomePath = value;
    }
    void SetChannelPermissions(THxSSHChannelPermissions value) override {
        Calls.push_back("permissions");
        Permissions = value;
    }
    void SetExtData(const std::string& value) override {
        Calls.push_back("extdata");
        ExtData = value;
    }
};

// The name matters beyond labelling: LoadFromBytes refuses a record whose name differs from the
// one set here.
std::shared_ptr<THxUser> NewUser(const std::string& name, const THxInstance& instance = TunnelInstance()) {
    auto user = THxUser::Create(instance);
    user->SetName(name);
    return user;
}

// A record from its fields; `tags` is written as it stands after the key part.
struct TRecord {
    uint8_t Version = 4;
    std::string Name = "u";
    bool PublicKey = false, Password = false, OS = false;
    std::string Domain, HomePath, PlainPassword, Hash;
    TBytes KeyBlob;
    // Written on its own, apart from the PublicKey flag, so a record can permit key log-on and
    // still carry no key.
    bool KeyPresent = false;
    TBytes Tags;

    // Fields appear by version: domain and hash from 2, home path from 3. Strings carry a
    // four-byte length, so a version 1 record for "u" with password "pw" takes 1 + 5 + 3 + 6 + 1 =
    // 16 bytes before the tags.
    TBytes Bytes() const {
        TSSHDataStream out;
        out.WriteByte(Version);
        out.WriteString(Name);
        out.WriteBool(PublicKey);
        out.WriteBool(Password);
        out.WriteBool(OS);
        if (Version >= 2)
            out.WriteString(Domain);
        if (Version >= 3)
            out.WriteString(HomePath);
        out.WriteString(PlainPassword);
        if (Version >= 2)
            out.WriteString(Hash);
        out.WriteBool(KeyPresent);
        if (KeyPresent)
            out.WriteAsString(KeyBlob);
        out.WriteBufPart(Tags.data(), int32_t(Tags.size()));
        return out.ToBytes();
    }
};

// Builds the tail of a record as tag and value pairs, with an optional string tag last.
TBytes Tags(std::initializer_list<std::pair<std::string, int64_t>> ints, const std::string& extTag = "",
            const std::string& ext = "") {
    TSSHDataStream out;
    for (const auto& [tag, value] : ints) {
        out.WriteString(tag);
        // A negative value writes the tag with no integer after it, as the unknown-tag case needs.
        if (value >= 0)
            out.WriteInt32(value);
    }
    if (!extTag.empty()) {
        out.WriteString(extTag);
        out.WriteString(ext);
    }
    return out.ToBytes();
}

// The form HashPassword() has when the user computes it from a password: SHA-1 over the bytes of
// the text, in hex.
std::string Sha1Hex(const std::string& text) {
    const TBytes d = CipherFactory::CreateHash(haSHA1)->ComputeHash(TBytes(text.begin(), text.end()));
    return testutil::ToHex(d.data(), d.size());
}

// ---------------------------------------------------------------- the record

TEST(HxUser, RecordVersionsOneToFour) {
    TRecord v1;
    v1.Version = 1;
    v1.Password = true;
    v1.PlainPassword = "pw";
    auto user = NewUser("u");
    // Set before loading so that a field the record lacks would show up if the load left it alone.
    user->SetDomain("stale");
    user->LoadFromBytes(v1.Bytes());
    EXPECT_TRUE(user->Ready());
    EXPECT_EQ(user->Domain(), ""); // an older record has no domain: not the object's former one
    EXPECT_EQ(user->HomePath(), "");
    // Version 1 has no hash field, so the hash is computed from the stored password "pw".
    EXPECT_EQ(user->HashPassword(), Sha1Hex("pw"));
    EXPECT_EQ(user->SSHChannelPermissions(), AllPermissions);
    EXPECT_EQ(user->ExtData(), "");
    EXPECT_EQ(user->Authentications(), THxUserAuthentications{uaPassword});

    TRecord v2 = v1;
    v2.Version = 2;
    v2.Domain = "dom";
    // Deliberately not the hash of "pw", which v2 still carries from v1, so the two sources can be
    // told apart.
    v2.Hash = "00ff";
    v2.Tags = Tags({{"SSHPERMS", 1}}); // read in any version
    user->LoadFromBytes(v2.Bytes());
    EXPECT_EQ(user->Domain(), "dom");
    EXPECT_EQ(user->HashPassword(), "00ff"); // the stored hash replaces the computed one
    EXPECT_EQ(user->SSHChannelPermissions(), THxSSHChannelPermissions{cpAllowLocalForwarding});

    TRecord v3 = v2;
    v3.Version = 3;
    v3.HomePath = "/home/u";
    // The same user object had only local forwarding after the previous load. Without the tag it
    // must return to all permissions, not keep the earlier set.
    v3.Tags.clear();
    user->LoadFromBytes(v3.Bytes());
    EXPECT_EQ(user->HomePath(), "/home/u");
    EXPECT_EQ(user->SSHChannelPermissions(), AllPermissions);

    auto written = NewUser("u");
    written->SetAuthentications({uaPassword, uaOSAuthentication});
    written->SetDomain("d");
    written->SetHomePath("h");
    written->SetExtData("x");
    written->SetPassword("p");
    written->SetSSHChannelPermissions({cpAllowShell});
    const TBytes record = written->SaveToBytes();
    EXPECT_EQ(record[0], 4);
    auto read = NewUser("u");
    read->LoadFromBytes(record);
    // Saving the loaded user gives identical bytes, so no field of this record is lost or changed
    // on the way.
    EXPECT_EQ(read->SaveToBytes(), record);
    EXPECT_EQ(read->SSHChannelPermissions(), THxSSHChannelPermissions{cpAllowShell});
    EXPECT_EQ(read->ExtData(), "x");

    // The values just outside the accepted range of 1 to 4.
    for (uint8_t bad : {0, 5}) {
        TRecord r;
        r.Version = bad;
        EXPECT_EQ(ErrorOf([&] { NewUser("u")->LoadFromBytes(r.Bytes()); }), "Wrong data format");
    }
    // The name in the record is compared with its letter case, unlike the user lookup in a
    // storage.
    EXPECT_EQ(ErrorOf([&] { NewUser("U")->LoadFromBytes(record); }), "Wrong data format");
    // Twelve bytes end inside the domain's length: version 1, name 5 and flags 3 make 9, which
    // leaves three of the four length bytes.
    const TBytes cut(record.begin(), record.begin() + 12);
    auto shortUser = NewUser("u");
    EXPECT_EQ(ErrorOf([&] { shortUser->LoadFromBytes(cut); }), "Unexpected end of data packet");
    // A load that fails part way must not leave the user Ready.
    EXPECT_FALSE(shortUser->Ready());
}

TEST(HxUser, TaggedFields) {
    // Two defaults meet in these cases. With no SSHPERMS tag the user has all permissions; once
    // the tag is there, its integer decides, and a cut integer gives none. The bits are 1 local
    // forwarding, 2 remote forwarding, 4 shell and 8 SFTP, so 15 is all four, while 16 sets none
    // of them.
    struct TCase {
        const char* Name;
        TBytes Tags;
        THxSSHChannelPermissions Expected;
        std::string ExtData;
    } cases[] = {
        {"0 is none", Tags({{"SSHPERMS", 0}}), {}, ""},
        {"15 is all", Tags({{"SSHPERMS", 15}}), AllPermissions, ""},
        {"16 is none", Tags({{"SSHPERMS", 16}}), {}, ""},
        {"lower case", Tags({{"sshperms", 4}}, "extdata", "e"), {cpAllowShell}, "e"},
        // An unknown tag is taken alone: the string after it is the next tag.
        {"unknown tag", Tags({{"OTHER", -1}, {"SSHPERMS", 8}}), {cpAllowSFTP}, ""},
        // A permission tag whose integer is cut leaves the empty set.
        {"cut integer", TBytes{0, 0, 0, 8, 'S', 'S', 'H', 'P', 'E', 'R', 'M', 'S', 0, 1}, {}, ""},
        // Bytes that hold no tag end the record.
        {"stalled", TBytes{0, 0, 0}, AllPermissions, ""},
        {"length past the end", TBytes{0, 0, 0, 9, 'E', 'X'}, AllPermissions, ""},
        {"extdata then junk", Tags({}, "EXTDATA", "kept"), AllPermissions, "kept"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRecord r;
        r.Tags = c.Tags;
        // Two bytes are too few for the length of another tag, so reading stops there and the
        // value already read stays. They are added here because Tags writes only whole fields.
        if (std::string(c.Name) == "extdata then junk")
            r.Tags.insert(r.Tags.end(), {0xff, 0xff});
        auto user = NewUser("u");
        user->LoadFromBytes(r.Bytes());
        // Damage in the tagged tail does not fail the load, unlike damage in the fixed fields
        // before it.
        EXPECT_TRUE(user->Ready());
        EXPECT_EQ(user->SSHChannelPermissions(), c.Expected);
        EXPECT_EQ(user->ExtData(), c.ExtData);
    }
    // The opposite direction, from a set to the number stored under SSHPERMS.
    EXPECT_EQ(ChannelPermissionBits(AllPermissions), 15);
    EXPECT_EQ(ChannelPermissionBits({cpAllowRemoteForwarding}), 2);
}

// ---------------------------------------------------------------- the key blob

TEST(HxUser, KeyBlobKinds) {
    auto rsa = SharedRSA1024();
    auto ed = Ed25519Key(TBytes(32, 7));
    auto p256 = NewKey();
    p256->GenerateEC(secp256r1);
    // Built from the modulus and exponent alone, so it is an RSA key without a private half.
    auto publicOnly = RSAPublicKey(rsa->RSAData().N->ToStringRadix(16), rsa->RSAData().E->ToStringRadix(16));
    struct TCase {
        std::shared_ptr<THxKey> Key;
        uint8_t Kind;
        bool Private;
        TBytes Bytes;
    } cases[] = {
        {rsa, 1, true, EncodeSSH2PrivateKeyBlob(*rsa, "")},
        {ed, 11, true, ed->EncodePKCS8Key()},
        {p256, 11, true, p256->EncodePKCS8Key()},
        {publicOnly, 1, false, publicOnly->ExportSSHPublicKeyBlob()},
    };
    // The blob is a kind byte, a private flag and the encoded key. RSA uses kind 1, Ed25519 and
    // P-256 use kind 11 with PKCS #8. Each key is then taken through a whole user record and
    // compared again.
    for (auto& c : cases) {
        auto user = NewUser("u");
        user->SetAuthentications({uaPublicKey});
        user->SetKey(c.Key.get());
        const TBytes blob = user->GetKeyData();
        // Asserted, since the next lines index the two header bytes.
        ASSERT_GE(blob.size(), 2u);
        EXPECT_EQ(blob[0], c.Kind);
        EXPECT_EQ(blob[1], c.Private ? 1 : 0);
        EXPECT_EQ(TBytes(blob.begin() + 2, blob.end()), c.Bytes);
        auto again = NewUser("u");
        again->LoadFromBytes(user->SaveToBytes());
        ASSERT_TRUE(again->Key());
        EXPECT_EQ(again->Key()->GetIsPrivate(), c.Private);
        EXPECT_TRUE(again->Key()->IsEqual(c.Key.get()));
    }
    // A public key is read from its SSH blob whatever the kind.
    TBytes kind11{11, 0};
    // Follows the header 11, 0: the kind would mean PKCS #8 for a private key, but the flag 0
    // selects the SSH public form.
    const TBytes sshBlob = ed->ExportSSHPublicKeyBlob();
    kind11.insert(kind11.end(), sshBlob.begin(), sshBlob.end());
    auto user = NewUser("u");
    user->SetAuthentications({uaPublicKey});
    user->SetKeyData(kind11);
    EXPECT_FALSE(user->Key()->GetIsPrivate());
    // Kind 2 is not known, so the bytes after the header do not matter.
    EXPECT_EQ(ErrorOf([&] { user->SetKeyData(TBytes{2, 0, 1, 2}); }), "Wrong data format");
    // Here the header is valid, kind 1 and private, but eight zero bytes hold no key, which gives
    // a different error.
    EXPECT_EQ(ErrorOf([&] { user->SetKeyData(TBytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}); }), "Key is broken");
    // SetAuthentications with uaPublicKey has to come before SetKey.
    EXPECT_EQ(ErrorOf([&] { NewUser("u")->SetKey(ed.get()); }),
              "Public key authentication is not permitted for this user");
    auto empty = NewUser("u");
    empty->SetAuthentications({uaPublicKey});
    EXPECT_EQ(ErrorOf([&] { empty->GetKeyData(); }), "Key is not ready");
    EXPECT_EQ(empty->SaveToBytes()[6], 1); // after the version and the name "u": uaPublicKey
    // No key material: field 10 is False; dropping uaPublicKey drops the key.
    auto reread = NewUser("u");
    reread->LoadFromBytes(empty->SaveToBytes());
    // Key() is still an object here because the record permits key log-on; it only holds no
    // material. Without uaPublicKey, Key() itself is null, as the last line shows.
    EXPECT_FALSE(reread->Key()->Ready());
    empty->SetAuthentications({});
    EXPECT_FALSE(empty->Key());
}

// ---------------------------------------------------------------- checks

TEST(HxUser, PasswordChecks) {
    struct TCase {
        const char* Name;
        THxUserAuthentications Auth;
        std::string Password, Hash, Given;
        bool Accepted;
    } cases[] = {
        {"right password", {uaPassword}, "pw", "", "pw", true},
        {"wrong password", {uaPassword}, "pw", "", "pW", false},
        {"empty given", {uaPassword}, "pw", "", "", false},
        {"hash only", {uaPassword}, "", Sha1Hex("pw"), "pw", true},
        {"hash only, wrong", {uaPassword}, "", Sha1Hex("pw"), "px", false},
        // Neither password nor hash: no password is right, the empty one included.
        {"nothing stored", {uaPassword}, "", "", "", false},
        {"nothing stored, some", {uaPassword}, "", "", "x", false},
        {"no password log-on", {uaPublicKey, uaOSAuthentication}, "pw", "", "pw", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRecord r;
        r.Password = c.Auth.Has(uaPassword);
        r.PublicKey = c.Auth.Has(uaPublicKey);
        r.OS = c.Auth.Has(uaOSAuthentication);
        r.PlainPassword = c.Password;
        // An explicit hash wins; otherwise it is derived from the password, and it stays empty
        // when there is neither. The "right password" case thus stores the hash of "pw" next to
        // "pw".
        r.Hash = c.Hash.empty() ? (c.Password.empty() ? "" : Sha1Hex(c.Password)) : c.Hash;
        r.Domain = "dom";
        r.HomePath = "/h";
        r.Tags = Tags({{"SSHPERMS", 2}}, "EXTDATA", "x");
        auto user = NewUser("u");
        user->LoadFromBytes(r.Bytes());
        TClientInfo info("u");
        // Starts as the opposite of the expected answer, so a check that left the flag untouched
        // would fail.
        bool accepted = !c.Accepted;
        user->CheckUserPass(&info, c.Given, accepted);
        EXPECT_EQ(accepted, c.Accepted);
        // The session data is filled in on refusal too, in this order.
        EXPECT_EQ(info.Calls, (std::vector<std::string>{"domain", "os", "home", "permissions", "extdata"}));
        EXPECT_EQ(info.Domain, "dom");
        EXPECT_EQ(info.OSAuthentication, c.Auth.Has(uaOSAuthentication));
        EXPECT_EQ(info.HomePath, "/h");
        EXPECT_EQ(info.Permissions, THxSSHChannelPermissions{cpAllowRemoteForwarding});
        EXPECT_EQ(info.ExtData, "x");
    }
}

TEST(HxUser, KeyChecksAndTheStorageChecks) {
    auto ed = Ed25519Key(TBytes(32, 9));
    auto other = Ed25519Key(TBytes(32, 10));
    // A client offers only the public half of its key, so the check has to match it against the
    // private key stored for alice.
    auto publicEd = NewKey();
    publicEd->ImportSSHPublicKeyBlob(ed->ExportSSHPublicKeyBlob());

    THxMemoryStorage storage(nullptr, TunnelInstance());
    auto alice = NewUser("alice");
    alice->SetAuthentications({uaPublicKey, uaPassword});
    alice->SetKey(ed.get());
    alice->SetPassword("pw");
    alice->SetHomePath("/home/alice");
    storage.GetUsers()->Add(alice);

    TClientInfo info("ALICE"); // the user name's letter case does not matter
    bool accept = true;
    storage.CheckUserKey(&info, publicEd.get(), accept);
    EXPECT_TRUE(accept);
    // A key check passes on neither the domain nor the OS flag; the password check sets all five.
    EXPECT_EQ(info.Calls, (std::vector<std::string>{"home", "permissions", "extdata"}));
    EXPECT_EQ(info.HomePath, "/home/alice");
    // accept is still true from the call before, so the refusal must clear it.
    storage.CheckUserKey(&info, other.get(), accept);
    EXPECT_FALSE(accept);
    // Set again because a check entered with false does not look the user up and leaves the answer
    // to the event.
    accept = true;
    storage.CheckUserPass(&info, "pw", accept);
    EXPECT_TRUE(accept);

    TClientInfo bob("bob");
    accept = true;
    storage.CheckUserPass(&bob, "pw", accept);
    EXPECT_FALSE(accept);
    // A name the storage does not know is refused without touching the session data.
    EXPECT_TRUE(bob.Calls.empty());
    // The event has the last word: with it, bob is accepted although the storage has no such user.
    storage.SetOnCheckUserPass([](TObject*, IHxSSHClientInfo* client, const std::string&, bool& a) {
        a = client->GetUserName() == "bob";
    });
    accept = true;
    storage.CheckUserPass(&bob, "x", accept);
    EXPECT_TRUE(accept);
    // Accept false on entry: the event alone decides.
    storage.SetOnCheckUserKey([](TObject*, IHxSSHClientInfo*, THxKey*, bool& a) { EXPECT_FALSE(a); });
    accept = false;
    storage.CheckUserKey(&info, publicEd.get(), accept);
    EXPECT_FALSE(accept);
    // Alice's two key checks made three calls each, the refused one included, and her password
    // check five. The check entered with accept false added none.
    EXPECT_EQ(info.Calls.size(), 3u + 3u + 5u);

    // A user without public-key log-on refuses every key, yet fills the info.
    auto carol = NewUser("carol");
    TClientInfo carolInfo("carol");
    accept = true;
    carol->CheckUserKey(&carolInfo, publicEd.get(), accept);
    EXPECT_FALSE(accept);
    EXPECT_EQ(carolInfo.Calls.size(), 3u);

    // With this instance both the storage and a single user refuse the check by throwing, not by
    // clearing the flag.
    THxMemoryStorage road(nullptr, DatabaseRoadInstance());
    EXPECT_THROW(road.CheckUserPass(&info, "pw", accept), NotSupportedException);
    EXPECT_THROW(NewUser("u", DatabaseRoadInstance())->CheckUserPass(&info, "pw", accept),
                 NotSupportedException);
}

// ---------------------------------------------------------------- users in a file storage

TEST(HxUser, StoredAsProtectedItemData) {
    TFolder folder;
    THxFileStorage storage(nullptr, TunnelInstance());
    storage.SetPath(folder.Path.string());
    auto plain = NewUser("plain");
    plain->SetAuthentications({uaPassword});
    plain->SetPassword("secret");
    plain->SetExtData(std::string(100, 'e'));
    storage.GetUsers()->Add(plain);
    const std::string plainText = ReadText(folder / "plain.usr");
    // Without a storage password the file starts with "VQP2"; once one is set, new users are
    // written with "VQE2".
    EXPECT_EQ(plainText.rfind("VQP2", 0), 0u);

    storage.SetPassword("pw");
    auto sealed = NewUser("sealed");
    sealed->SetAuthentications({uaPassword, uaPublicKey});
    sealed->SetKey(SharedRSA1024().get());
    sealed->SetPassword("secret");
    storage.GetUsers()->Add(sealed);
    const std::string text = ReadText(folder / "sealed.usr");
    EXPECT_EQ(text.rfind("VQE2", 0), 0u);
    // Lines of 64 characters, each ended by one line feed, the tag on the first.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without a line feed fails here.
        ASSERT_NE(end, std::string::npos);
        // Only the last line may be shorter than 64 characters.
        if (end + 1 < text.size())
            EXPECT_EQ(end - start, 64u);
        else
            EXPECT_LE(end - start, 64u);
        start = end + 1;
    }
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(ModeOf(folder / "sealed.usr"), 0600);

    // Opens the folder with a new storage object, so what it returns was read from the files and
    // not from items the first storage still holds.
    auto reopen = [&](const std::string& password) {
        auto s = std::make_unique<THxFileStorage>(nullptr, TunnelInstance());
        s->SetPath(folder.Path.string());
        s->SetPassword(password);
        return s;
    };
    // The same password reads it back; a "VQP2" user reads under any password.
    auto back = reopen("pw");
    auto read = back->GetUsers()->UserByName("sealed");
    EXPECT_TRUE(read->Key()->IsEqual(SharedRSA1024().get()));
    EXPECT_TRUE(read->Key()->GetIsPrivate());
    // Only the hash was stored, and it serves the check.
    EXPECT_EQ(read->Password(), "");
    EXPECT_EQ(read->HashPassword(), Sha1Hex("secret"));
    TClientInfo info("sealed");
    bool accepted = false;
    read->CheckUserPass(&info, "secret", accepted);
    EXPECT_TRUE(accepted);
    // accepted is true from the line above, so the wrong letter case must turn it to false.
    read->CheckUserPass(&info, "secreT", accepted);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(back->GetUsers()->UserByName("plain")->ExtData(), std::string(100, 'e'));
    for (const std::string wrong : {"", "other"})
        EXPECT_EQ(ErrorOf([&] { reopen(wrong)->GetUsers()->UserByName("sealed"); }), "Wrong data format")
            << wrong;
    std::string damaged = text;
    // Position 30 lies behind the four-character tag. Swapping in A or B keeps the text valid
    // Base64, so it is the content that is found damaged, with the same error as a wrong password.
    damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
    WriteText(folder / "sealed.usr", damaged);
    EXPECT_EQ(ErrorOf([&] { reopen("pw")->GetUsers()->UserByName("sealed"); }), "Wrong data format");
    // The intact file is needed again by the rename below.
    WriteText(folder / "sealed.usr", text);

    // A storage asked to keep passwords writes the password itself.
    storage.SetStoreUserPassword(true);
    auto kept = NewUser("kept");
    kept->SetAuthentications({uaPassword});
    kept->SetPassword("secret");
    storage.GetUsers()->Add(kept);
    EXPECT_EQ(reopen("pw")->GetUsers()->UserByName("kept")->Password(), "secret");

    // A rename writes the record again under the new name, so that it reads.
    storage.Invalidate();
    // After Invalidate the user is fetched anew, so the rename starts from what was stored.
    auto user = storage.GetUsers()->UserByName("sealed");
    // Renaming the file alone would not do: the record holds the name too, and a load refuses one
    // that differs.
    user->SetName("renamed");
    EXPECT_FALSE(fs::exists(folder / "sealed.usr"));
    EXPECT_TRUE(reopen("pw")->GetUsers()->UserByName("renamed")->Key()->IsEqual(SharedRSA1024().get()));
    // A copy with the same name stays Ready and is stored.
    auto copy = NewUser("renamed");
    copy->SetAuthentications({uaOSAuthentication});
    // Assign on a user that belongs to the storage also writes its file, with no second Add. The
    // copy has no uaPublicKey, so the key goes as well.
    user->Assign(copy.get());
    EXPECT_TRUE(user->Ready());
    EXPECT_FALSE(user->Key());
    EXPECT_EQ(reopen("pw")->GetUsers()->UserByName("renamed")->Authentications(),
              THxUserAuthentications{uaOSAuthentication});
}

TEST(HxUser, ChangePasswordGivesEveryUserOnlyItsOwnFields) {
    TFolder folder;
    THxFileStorage storage(nullptr, TunnelInstance());
    storage.SetPath(folder.Path.string());
    auto full = NewUser("a");
    full->SetAuthentications({uaPublicKey});
    full->SetKey(Ed25519Key(TBytes(32, 3)).get());
    full->SetDomain("domain of a");
    full->SetHomePath("/home/a");
    storage.GetUsers()->Add(full);
    // "b" is an old record without domain, home path or key, read after "a".
    TRecord old;
    old.Version = 1;
    old.Name = "b";
    old.PublicKey = true;
    // Builds a "VQP2" file by hand: the record, its SHA-1 digest, then Base64 over both. Here 14
    // record bytes and 20 digest bytes make 34, which encode to 48 characters after the tag.
    TBytes payload = old.Bytes();
    const TBytes digest = CipherFactory::CreateHash(haSHA1)->ComputeHash(payload);
    payload.insert(payload.end(), digest.begin(), digest.end());
    const TBytes b64 = TBase64::Encode(payload);
    WriteText(folder / "b.usr", "VQP2" + std::string(b64.begin(), b64.end()));

    // Both users are rewritten under the new password. Values from "a" must not slip into "b",
    // whose record lacks those fields.
    storage.ChangePassword("new");
    THxFileStorage again(nullptr, TunnelInstance());
    again.SetPath(folder.Path.string());
    again.SetPassword("new");
    auto b = again.GetUsers()->UserByName("b");
    EXPECT_EQ(b->Domain(), "");
    EXPECT_EQ(b->HomePath(), "");
    // Key log-on is permitted for "b", so the key object exists, but it must stay empty and not
    // hold the key of "a".
    EXPECT_FALSE(b->Key()->Ready());
    EXPECT_EQ(again.GetUsers()->UserByName("a")->Domain(), "domain of a");
    // The file made by hand as "VQP2" now has the sealed form, which shows that ChangePassword
    // also converts users stored without a password.
    EXPECT_EQ(ReadText(folder / "b.usr").rfind("VQE2", 0), 0u);
}

} // namespace
} // namespace tessaly
