#pragma once
// The SSH client's algorithm lists, in order of preference: ciphers (one list per
// direction), MACs, key-exchange methods and host-key algorithms. Each item names one
// algorithm; its text is the algorithm's SSH name as the algorithm factory spells it
// (the curve25519 method's text is both of its names, joined by ","; a host-key item's
// text is its key type). A list's text is its items' texts joined by ","; setting a list
// from text rebuilds it and stops at the first unknown name, keeping the items made
// before it and the one added for it. Duplicates are kept. A list tells OnChanged of
// every change, and a hook that raises undoes the change (the SSH client refuses its
// lists' edits so while connected).

#include <string>

#include "runtime/HxAlgorithms.h"
#include "runtime/HxUtils.h"

namespace tessaly {

class THxSSHCipherItem : public THxCollectionItem {
    TESSALY_CLASS(THxSSHCipherItem, THxCollectionItem)
public:
    using THxCollectionItem::THxCollectionItem;
    THxSymmetricAlgorithm Algorithm() const { return FAlgorithm; }
    void SetAlgorithm(THxSymmetricAlgorithm value) { FAlgorithm = value; }
    std::string GetAsString() const override;
    // Trimmed of characters below 33; an unknown name raises seInvalidCipherAlgorithm
    // and leaves the item unchanged.
    void SetAsString(const std::string& value) override;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxSymmetricAlgorithm FAlgorithm = saAES256_ctr;
};

class THxSSHHMacAlgorithmItem : public THxCollectionItem {
    TESSALY_CLASS(THxSSHHMacAlgorithmItem, THxCollectionItem)
public:
    using THxCollectionItem::THxCollectionItem;
    THxHMACAlgorithm Algorithm() const { return FAlgorithm; }
    void SetAlgorithm(THxHMACAlgorithm value) { FAlgorithm = value; }
    std::string GetAsString() const override;
    // An unknown name raises seInvalidHashAlgorithm.
    void SetAsString(const std::string& value) override;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxHMACAlgorithm FAlgorithm = hmacSHA2_256;
};

class THxSSHKeyExchangeAlgorithmItem : public THxCollectionItem {
    TESSALY_CLASS(THxSSHKeyExchangeAlgorithmItem, THxCollectionItem)
public:
    using THxCollectionItem::THxCollectionItem;
    THxKeyExchangeAlgorithm Algorithm() const { return FAlgorithm; }
    void SetAlgorithm(THxKeyExchangeAlgorithm value) { FAlgorithm = value; }
    std::string GetAsString() const override;
    // An unknown name raises seInvalidKeyExchangeAlgorithm.
    void SetAsString(const std::string& value) override;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxKeyExchangeAlgorithm FAlgorithm = keCurve25519Sha256;
};

class THxSSHHostKeyAlgorithmItem : public THxCollectionItem {
    TESSALY_CLASS(THxSSHHostKeyAlgorithmItem, THxCollectionItem)
public:
    using THxCollectionItem::THxCollectionItem;
    THxAsymmetricAlgorithm Algorithm() const { return FAlgorithm; }
    void SetAlgorithm(THxAsymmetricAlgorithm value) { FAlgorithm = value; }
    // The key type: "ssh-dss", "ssh-rsa" or "ecdsa".
    std::string GetAsString() const override;
    // Also "rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519" and any "ecdsa..." name; an
    // unknown name raises seInvalidPublicKeyAlgorithm.
    void SetAsString(const std::string& value) override;
    // RSA signatures over SHA-1 ("ssh-rsa") are offered only for an item set from that
    // very name: the SHA-2 names serve every server of this decade, and a SHA-1
    // signature is forgeable enough not to be accepted unasked.
    bool Sha1Signatures() const { return FSha1Signatures; }
    void SetSha1Signatures(bool value) { FSha1Signatures = value; }

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxAsymmetricAlgorithm FAlgorithm = aaDSA;
    bool FSha1Signatures = false;
};

template <class TItem> class THxSSHAlgorithmList : public THxCollection {
public:
    explicit THxSSHAlgorithmList(TPersistent* owner = nullptr)
        : THxCollection(owner, CollectionItemClass<TItem>()) {}
    TItem* Items(int index) const { return static_cast<TItem*>(THxCollection::Items(index)); }
    TItem* Add() { return static_cast<TItem*>(THxCollection::Add()); }
    std::string GetAsString() const { return ListToString(this); }
    // Built aside and copied in as one change, which a change hook can refuse whole:
    // the list then keeps its items. An unknown name still copies in what was built.
    void SetAsString(const std::string& text) {
        if (text == GetAsString())
            return;
        THxSSHAlgorithmList built;
        try {
            StringToCollection(&built, text);
        } catch (...) {
            Assign(&built);
            throw;
        }
        Assign(&built);
    }
};

class THxSSHCiphers : public THxSSHAlgorithmList<THxSSHCipherItem> {
    TESSALY_CLASS(THxSSHCiphers, THxCollection)
public:
    using THxSSHAlgorithmList::THxSSHAlgorithmList;
};

class THxSSHHMacAlgorithms : public THxSSHAlgorithmList<THxSSHHMacAlgorithmItem> {
    TESSALY_CLASS(THxSSHHMacAlgorithms, THxCollection)
public:
    using THxSSHAlgorithmList::THxSSHAlgorithmList;
};

class THxSSHKeyExchangeAlgorithms : public THxSSHAlgorithmList<THxSSHKeyExchangeAlgorithmItem> {
    TESSALY_CLASS(THxSSHKeyExchangeAlgorithms, THxCollection)
public:
    using THxSSHAlgorithmList::THxSSHAlgorithmList;
};

class THxSSHHostKeyAlgorithms : public THxSSHAlgorithmList<THxSSHHostKeyAlgorithmItem> {
    TESSALY_CLASS(THxSSHHostKeyAlgorithms, THxCollection)
public:
    using THxSSHAlgorithmList::THxSSHAlgorithmList;
    // The signature-algorithm names offered for the items, in item order ("ssh-rsa"
    // only for an item that asks for it, see Sha1Signatures).
    std::string OfferedNames() const;
};

// The offered host-key names with those that verify a key of type `keyType` (a public
// key blob's type: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"...) moved to the
// front, in their order: a server with several host keys then signs with the one this
// side already knows. Unchanged for an empty or unoffered type.
std::string PreferHostKeyNames(const std::string& offered, const std::string& keyType);

// The SSH client's default contents of each list.
void SetDefaultCiphers(THxSSHCiphers& list);
void SetDefaultHMacAlgorithms(THxSSHHMacAlgorithms& list);
void SetDefaultKeyExchangeAlgorithms(THxSSHKeyExchangeAlgorithms& list);
void SetDefaultHostKeyAlgorithms(THxSSHHostKeyAlgorithms& list);

} // namespace tessaly
