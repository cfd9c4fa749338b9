/*
 * Translates between algorithm values and their SSH names, builds the host-key name list a client
 * offers, and fills the algorithm lists with defaults. Text set on an item is trimmed and looked
 * up through CipherFactory, which also supplies the text read back. Copying goes through AssignTo,
 * which handles a destination of the same item type and leaves others to the base class.
 * OfferedNames expands host-key items into signature names, and PreferHostKeyNames reorders a list
 * of that form without adding or dropping names. Order matters throughout, as it expresses
 * preference.
 */
#include "ssh/HxSSHAlgorithms.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "crypto/HxAlgorithmSupport.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// The result points into value and must not outlive it. The cast to unsigned char keeps bytes of
// 128 and above from comparing as negative and being trimmed as blanks.
std::string_view Trimmed(const std::string& value) {
    std::string_view text(value);
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string> SplitNameList(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    // Empty names are skipped. For "a,,b" start goes 0, 2, 3, 5: "a" is taken, nothing lies
    // between the commas, "b" runs to the end, and 5 exceeds the size of 4.
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start)
            names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// Copies the algorithm value alone, which is why the host-key item, with its extra flag, does not
// use it.
template <class TItem> bool AssignSame(TPersistent* dest, const TItem& source) {
    if (auto* item = dynamic_cast<TItem*>(dest)) {
        item->SetAlgorithm(source.Algorithm());
        return true;
    }
    return false;
}

} // namespace

std::string THxSSHCipherItem::GetAsString() const {
    return CipherFactory::CipherToSSHName(FAlgorithm);
}

void THxSSHCipherItem::SetAsString(const std::string& value) {
    FAlgorithm = CipherFactory::SSHNameToCipher(Trimmed(value));
}

void THxSSHCipherItem::AssignTo(TPersistent* dest) const {
    if (!AssignSame(dest, *this))
        THxCollectionItem::AssignTo(dest);
}

std::string THxSSHHMacAlgorithmItem::GetAsString() const {
    return CipherFactory::HMACToSSHName(FAlgorithm);
}

void THxSSHHMacAlgorithmItem::SetAsString(const std::string& value) {
    FAlgorithm = CipherFactory::SSHNameToHMAC(Trimmed(value));
}

void THxSSHHMacAlgorithmItem::AssignTo(TPersistent* dest) const {
    if (!AssignSame(dest, *this))
        THxCollectionItem::AssignTo(dest);
}

std::string THxSSHKeyExchangeAlgorithmItem::GetAsString() const {
    return CipherFactory::KeyExchangeToSSHName(FAlgorithm);
}

void THxSSHKeyExchangeAlgorithmItem::SetAsString(const std::string& value) {
    FAlgorithm = CipherFactory::SSHNameToKeyExchange(Trimmed(value));
}

void THxSSHKeyExchangeAlgorithmItem::AssignTo(TPersistent* dest) const {
    if (!AssignSame(dest, *this))
        THxCollectionItem::AssignTo(dest);
}

std::string THxSSHHostKeyAlgorithmItem::GetAsString() const {
    return CipherFactory::PublicKeyAlgorithmToSSHName(FAlgorithm);
}

void THxSSHHostKeyAlgorithmItem::SetAsString(const std::string& value) {
    const std::string_view name = Trimmed(value);
    FAlgorithm = CipherFactory::SSHNameToPublicKeyAlgorithm(name);
    // Set after the lookup, so a name that raises leaves both fields as they were. Setting
    // "rsa-sha2-256" clears the flag, although the algorithm is RSA as well.
    FSha1Signatures = SameText(name, "ssh-rsa");
}

void THxSSHHostKeyAlgorithmItem::AssignTo(TPersistent* dest) const {
    if (auto* item = dynamic_cast<THxSSHHostKeyAlgorithmItem*>(dest)) {
        item->SetAlgorithm(FAlgorithm);
        item->SetSha1Signatures(FSha1Signatures);
        return;
    }
    THxCollectionItem::AssignTo(dest);
}

std::string THxSSHHostKeyAlgorithms::OfferedNames() const {
    std::string names;
    for (int i = 0; i < Count(); ++i) {
        const THxSSHHostKeyAlgorithmItem* item = Items(i);
        for (const std::string& name :
             SplitNameList(CipherFactory::GetSSHHostKeyAlgorithms(item->Algorithm()))) {
            // Drops just this one name; the item's other names are still offered.
            if (item->Algorithm() == aaRSA && !item->Sha1Signatures() && SameText(name, "ssh-rsa"))
                continue;
            if (!names.empty())
                names += ',';
            names += name;
        }
    }
    return names;
}

std::string PreferHostKeyNames(const std::string& offered, const std::string& keyType) {
    if (keyType.empty())
        return offered;
    // An RSA key's type is "ssh-rsa" whichever hash signs, so all three RSA signature names can
    // verify it. Other key types match only their own name.
    const bool rsa = SameText(keyType, "ssh-rsa");
    std::string first;
    std::string rest;
    for (const std::string& name : SplitNameList(offered)) {
        const bool verifies = rsa ? SameText(name, "ssh-rsa") || SameText(name, "rsa-sha2-256") ||
                                        SameText(name, "rsa-sha2-512")
                                  : SameText(name, keyType);
        // For "rsa-sha2-512,ssh-ed25519" and key type "ssh-ed25519", first gets the second name
        // and rest the first, giving "ssh-ed25519,rsa-sha2-512".
        std::string& to = verifies ? first : rest;
        if (!to.empty())
            to += ',';
        to += name;
    }
    // With one part empty the other is returned alone, which avoids a stray comma.
    if (first.empty() || rest.empty())
        return first.empty() ? rest : first;
    return first + ',' + rest;
}

void SetDefaultCiphers(THxSSHCiphers& list) {
    list.BeginUpdate();
    // Add appends, so the old items must go first or the defaults would rank behind them.
    list.Clear();
    // Listed from most to least preferred: the counter modes rank ahead of GCM and
    // ChaCha20-Poly1305.
    for (THxSymmetricAlgorithm a :
         {saAES256_ctr, saAES192_ctr, saAES128_ctr, saAES256_gcm, saAES128_gcm, saChacha20Poly1305})
        list.Add()->SetAlgorithm(a);
    list.EndUpdate();
}

void SetDefaultHMacAlgorithms(THxSSHHMacAlgorithms& list) {
    list.BeginUpdate();
    list.Clear();
    // The encrypt-then-MAC twins too: a server hardened to those alone is common.
    for (THxHMACAlgorithm a : {hmacSHA2_256, hmacSHA2_512, hmacSHA2_256_etm, hmacSHA2_512_etm})
        list.Add()->SetAlgorithm(a);
    list.EndUpdate();
}

void SetDefaultKeyExchangeAlgorithms(THxSSHKeyExchangeAlgorithms& list) {
    list.BeginUpdate();
    list.Clear();
    for (THxKeyExchangeAlgorithm a :
         {keCurve25519Sha256, keECDHSha2Nistp521, keECDHSha2Nistp384, keECDHSha2Nistp256, keDHExchSha256,
          keDHGroup16Sha512, keDHGroup18Sha512, keDHGroup14Sha256})
        list.Add()->SetAlgorithm(a);
    list.EndUpdate();
}

void SetDefaultHostKeyAlgorithms(THxSSHHostKeyAlgorithms& list) {
    list.BeginUpdate();
    list.Clear();
    // The RSA item is set by value, not by name, so its SHA-1 flag stays false and "ssh-rsa" is
    // not offered by default.
    for (THxAsymmetricAlgorithm a : {aaRSA, aaEC})
        list.Add()->SetAlgorithm(a);
    list.EndUpdate();
}

} // namespace tessaly
