// The SSH algorithm lists: item and list texts, the curve25519 method's two names, the
// host-key forms, failures that keep the items made before them, and every name the
// default lists offer checked against `ssh -Q`.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "ssh/HxSSHAlgorithms.h"
#include "ssh/SshTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// The set drops order and repeats, so it serves only for membership checks. A comma at the end
// adds no empty name, which the text built by the ssh query below relies on, and empty text gives
// an empty set.
std::set<std::string> Split(const std::string& text) {
    std::set<std::string> names;
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ','))
        names.insert(name);
    return names;
}

} // namespace

// Eight items give nine names because the curve25519 item writes two, its plain name and the
// "@libssh.org" one.
TEST(HxSSHAlgorithms, DefaultKeyExchangeListGivesNineNames) {
    THxSSHKeyExchangeAlgorithms list;
    SetDefaultKeyExchangeAlgorithms(list);
    EXPECT_EQ(list.Count(), 8);
    EXPECT_EQ(list.GetAsString(),
              "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,"
              "ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
              "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256");
    int changes = 0;
    list.OnChanged = [&](TObject*) { ++changes; };
    // Setting the text the list already gives must leave it alone. Parsed afresh, the same text
    // would make nine items, as the spaced text below shows.
    list.SetAsString(list.GetAsString());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(list.Count(), 8);
    std::string spaced = list.GetAsString();
    // The blank goes in after the first comma, so the text differs from the list's own and is
    // really parsed. Each of the nine names then gets its own item, and both curve25519 names lead
    // to the same algorithm.
    spaced.insert(spaced.find(',') + 1, " ");
    list.SetAsString(spaced);
    // Replacing the whole list is reported once, not once for each item made.
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(list.Count(), 9);
    EXPECT_EQ(list.Items(0)->Algorithm(), keCurve25519Sha256);
    EXPECT_EQ(list.Items(1)->Algorithm(), keCurve25519Sha256);
    // The item's two-name text is no single name.
    ExpectHxError([&] { list.Items(2)->SetAsString(list.Items(0)->GetAsString()); },
                  seInvalidKeyExchangeAlgorithm, "Invalid key exchange algorithm");
    EXPECT_EQ(list.Items(2)->Algorithm(), keECDHSha2Nistp521);
}

TEST(HxSSHAlgorithms, ItemTexts) {
    THxSSHCiphers ciphers;
    THxSSHCipherItem* cipher = ciphers.Add();
    EXPECT_EQ(cipher->Algorithm(), saAES256_ctr);
    // Outer blanks and letter case do not matter in a cipher name.
    cipher->SetAsString(" AES128-CTR\t");
    EXPECT_EQ(cipher->Algorithm(), saAES128_ctr);
    ExpectHxError([&] { cipher->SetAsString(""); }, seInvalidCipherAlgorithm, "Invalid cipher algorithm");
    EXPECT_EQ(cipher->Algorithm(), saAES128_ctr);

    THxSSHHostKeyAlgorithms hostKeys;
    THxSSHHostKeyAlgorithmItem* hostKey = hostKeys.Add();
    EXPECT_EQ(hostKey->Algorithm(), aaDSA);
    // Several names share one algorithm value, so reading an item back need not give the name that
    // was set: "rsa-sha2-512" comes back as "ssh-rsa".
    hostKey->SetAsString("rsa-sha2-512");
    EXPECT_EQ(hostKey->Algorithm(), aaRSA);
    EXPECT_EQ(hostKey->GetAsString(), "ssh-rsa");
    for (const char* name : {"ecdsa-sha2-nistp256", "ECDSAwhatever", "ssh-ed25519"}) {
        // Reset in each round, so that a name that is ignored cannot pass on the value left by the
        // one before.
        hostKey->SetAlgorithm(aaDSA);
        hostKey->SetAsString(name);
        EXPECT_EQ(hostKey->Algorithm(), aaEC) << name;
    }
    // The last name set was "ssh-ed25519". Ed25519 and the ECDSA curves share aaEC, whose item
    // text is "ecdsa".
    EXPECT_EQ(hostKey->GetAsString(), "ecdsa");
    ExpectHxError([&] { hostKey->SetAsString("ssh-foo"); }, seInvalidPublicKeyAlgorithm);

    THxSSHHMacAlgorithms macs;
    ExpectHxError([&] { macs.Add()->SetAsString("umac-64@openssh.com"); }, seInvalidHashAlgorithm);

    THxSSHCiphers copy;
    copy.Assign(&ciphers);
    EXPECT_EQ(copy.Items(0)->Algorithm(), saAES128_ctr);
}

TEST(HxSSHAlgorithms, ListTexts) {
    THxSSHCiphers list;
    // The empty part between the two commas makes no item.
    list.SetAsString("aes128-ctr,,aes256-cbc");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetAsString(), "aes128-ctr,aes256-cbc");
    list.SetAsString("");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetAsString(), "");
    // The failure keeps what was made before the bad name, and the item added for it.
    ExpectHxError([&] { list.SetAsString("aes128-ctr,bogus,aes256-ctr"); }, seInvalidCipherAlgorithm,
                  "Invalid cipher algorithm");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(0)->Algorithm(), saAES128_ctr);
    // This is the value a new cipher item starts with, left in place when "bogus" was refused. It
    // does not come from the third name, which was never reached: that would have made a third
    // item.
    EXPECT_EQ(list.Items(1)->Algorithm(), saAES256_ctr);
    // Duplicates stay.
    list.SetAsString("aes128-ctr,aes128-ctr");
    EXPECT_EQ(list.Count(), 2);
}

TEST(HxSSHAlgorithms, Defaults) {
    THxSSHCiphers ciphers;
    SetDefaultCiphers(ciphers);
    // The order is checked too, because in SSH the client's order is its preference: the first of
    // its ciphers that the server also has is used.
    EXPECT_EQ(ciphers.GetAsString(), "aes256-ctr,aes192-ctr,aes128-ctr,aes256-gcm@openssh.com,"
                                     "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com");
    THxSSHHMacAlgorithms macs;
    SetDefaultHMacAlgorithms(macs);
    EXPECT_EQ(macs.GetAsString(),
              "hmac-sha2-256,hmac-sha2-512,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com");
    THxSSHHostKeyAlgorithms hostKeys;
    SetDefaultHostKeyAlgorithms(hostKeys);
    // The two items stand for six offered names: RSA gives its two SHA-2 signatures, and "ecdsa"
    // gives three curves and Ed25519.
    EXPECT_EQ(hostKeys.GetAsString(), "ssh-rsa,ecdsa");
    // No SHA-1 signature unasked.
    EXPECT_EQ(hostKeys.OfferedNames(), "rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                                       "ecdsa-sha2-nistp256,ssh-ed25519");
}

// "ssh-rsa" by name (and only so) offers RSA with SHA-1 too; a copy keeps the choice.
// The known key's names go first, in their order; other names keep theirs.
TEST(HxSSHAlgorithms, Sha1OnlyByNameAndTheKnownKeyFirst) {
    THxSSHHostKeyAlgorithms hostKeys;
    hostKeys.SetAsString("rsa-sha2-512,ssh-rsa,ssh-dss");
    // Traced by item: "rsa-sha2-512" gives both SHA-2 names, "ssh-rsa" gives the same two and
    // itself, and "ssh-dss" gives one. Repeated names are not merged.
    EXPECT_EQ(hostKeys.OfferedNames(), "rsa-sha2-256,rsa-sha2-512,rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-dss");
    THxSSHHostKeyAlgorithms copy;
    copy.Assign(&hostKeys);
    // The offered names are compared because the item texts could not show a lost choice: an RSA
    // item reads "ssh-rsa" with or without SHA-1.
    EXPECT_EQ(copy.OfferedNames(), hostKeys.OfferedNames());
    hostKeys.Clear();
    // Choosing RSA by value does not count as naming "ssh-rsa", so SHA-1 stays out.
    hostKeys.Add()->SetAlgorithm(aaRSA);
    EXPECT_EQ(hostKeys.OfferedNames(), "rsa-sha2-256,rsa-sha2-512");

    const std::string offered = "rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                                "ecdsa-sha2-nistp256,ssh-ed25519";
    EXPECT_EQ(
        PreferHostKeyNames(offered, "ssh-ed25519"),
        "ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256");
    // Only the known key's own curve moves forward; the other two ECDSA names keep their places.
    EXPECT_EQ(
        PreferHostKeyNames(offered, "ecdsa-sha2-nistp256"),
        "ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ssh-ed25519");
    // An RSA key can sign under any of the RSA names, and those offered already stand first.
    // "ssh-rsa" itself is not added, since it was not offered.
    EXPECT_EQ(PreferHostKeyNames(offered, "ssh-rsa"), offered);
    EXPECT_EQ(PreferHostKeyNames("ssh-ed25519,ssh-rsa,rsa-sha2-512", "ssh-rsa"),
              "ssh-rsa,rsa-sha2-512,ssh-ed25519");
    EXPECT_EQ(PreferHostKeyNames(offered, ""), offered);
    EXPECT_EQ(PreferHostKeyNames(offered, "ssh-dss"), offered);
}

// Every name the default lists offer, and the AES-CBC and encrypt-then-MAC names one
// may add, is a name the OpenSSH client prints.
TEST(HxSSHAlgorithms, NamesAreOpenSshNames) {
    // Returns the names with a comma after each, or empty text when the pipe cannot be opened or
    // the command prints nothing.
    auto query = [](const char* what) {
        std::string out;
        const std::string command = std::string("ssh -Q ") + what + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return out;
        char line[256];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::string name(line);
            // A line end left on a name would keep it from matching.
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                name.pop_back();
            out += name + ",";
        }
        ::pclose(pipe);
        return out;
    };
    const std::set<std::string> ciphers = Split(query("cipher")), macs = Split(query("mac")),
                                kex = Split(query("kex")), sigs = Split(query("key-sig"));
    if (ciphers.empty())
        GTEST_SKIP() << "no ssh client (openssh-client)";
    THxSSHCiphers c;
    SetDefaultCiphers(c);
    // The option -Q prints what the client supports, not just what it offers by default, so older
    // names can be checked as well.
    c.Add()->SetAlgorithm(saAES128_cbc);
    c.Add()->SetAlgorithm(saAES192_cbc);
    c.Add()->SetAlgorithm(saAES256_cbc);
    THxSSHHMacAlgorithms m;
    SetDefaultHMacAlgorithms(m);
    // The defaults already hold both encrypt-then-MAC names; Split merges the repeats.
    m.Add()->SetAlgorithm(hmacSHA2_256_etm);
    m.Add()->SetAlgorithm(hmacSHA2_512_etm);
    m.Add()->SetAlgorithm(hmacSHA1);
    THxSSHKeyExchangeAlgorithms k;
    SetDefaultKeyExchangeAlgorithms(k);
    k.Add()->SetAlgorithm(keDHGroup14Sha1);
    k.Add()->SetAlgorithm(keDHGroup1Sha1);
    k.Add()->SetAlgorithm(keDHExchSha1);
    THxSSHHostKeyAlgorithms h;
    SetDefaultHostKeyAlgorithms(h);
    h.Add()->SetAlgorithm(aaDSA);
    // Host keys are compared by their offered names, since the item text "ecdsa" is not a
    // signature algorithm's name.
    const std::pair<std::string, const std::set<std::string>*> lists[] = {{c.GetAsString(), &ciphers},
                                                                          {m.GetAsString(), &macs},
                                                                          {k.GetAsString(), &kex},
                                                                          {h.OfferedNames(), &sigs}};
    for (const auto& [text, known] : lists)
        for (const std::string& name : Split(text))
            EXPECT_TRUE(known->count(name)) << name;
}
