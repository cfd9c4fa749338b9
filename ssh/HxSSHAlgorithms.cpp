#include "ssh/HxSSHAlgorithms.h"

#include <string_view>

#include "crypto/HxAlgorithmSupport.h"

namespace tessaly {

namespace {

std::string_view Trimmed(const std::string& value) {
    std::string_view text(value);
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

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
    FAlgorithm = CipherFactory::SSHNameToPublicKeyAlgorithm(Trimmed(value));
}

void THxSSHHostKeyAlgorithmItem::AssignTo(TPersistent* dest) const {
    if (!AssignSame(dest, *this))
        THxCollectionItem::AssignTo(dest);
}

std::string THxSSHHostKeyAlgorithms::OfferedNames() const {
    std::string names;
    for (int i = 0; i < Count(); ++i) {
        if (!names.empty())
            names += ',';
        names += CipherFactory::GetSSHHostKeyAlgorithms(Items(i)->Algorithm());
    }
    return names;
}

void SetDefaultCiphers(THxSSHCiphers& list) {
    list.BeginUpdate();
    list.Clear();
    for (THxSymmetricAlgorithm a :
         {saAES256_ctr, saAES192_ctr, saAES128_ctr, saAES256_gcm, saAES128_gcm, saChacha20Poly1305})
        list.Add()->SetAlgorithm(a);
    list.EndUpdate();
}

void SetDefaultHMacAlgorithms(THxSSHHMacAlgorithms& list) {
    list.BeginUpdate();
    list.Clear();
    for (THxHMACAlgorithm a : {hmacSHA2_256, hmacSHA2_512})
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
    for (THxAsymmetricAlgorithm a : {aaRSA, aaEC})
        list.Add()->SetAlgorithm(a);
    list.EndUpdate();
}

} // namespace tessaly
