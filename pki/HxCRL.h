#pragma once
// THxCRL: one X.509 certificate revocation list as a storage item. Loading reads where
// each part of the list lies in one pass that builds nothing, whatever the form (DER
// or BER's indefinite lengths), and decodes only the version, algorithms, dates and
// signature value; the issuer name, the extensions and the serial-number index appear
// on first use under the item lock. VerifyCRL checks the signature before it reads the
// issuer name, so a list its issuer did not sign costs little more than its bytes.
//
// A list may hold millions of entries, so the index is read straight from the DER,
// one small row per entry (where its serial lies in the list's bytes, its reason, the
// certificate issuer in whose scope it stands), sorted by serial as an integer (a
// serial written with redundant leading octets is the number it writes): never a decoded
// tree or an object per entry. An indirect list's certificate-issuer entry extension
// applies to its entry and the ones after it, and the entries before the first are of
// the list's own issuer; the answer never depends on which getter ran first.
// GetRevokedCertificates makes entry objects only for a caller who asks for them. A
// list or entry carrying a critical extension of a kind not understood here must not
// be used; HasUnknownCriticalExtension tells.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxCertificate.h"
#include "pki/HxCertificateExtensionCRL.h"

namespace tessaly {

class TProxyOptions;

class THxRevokedCertificate : public THxPersistent {
    TESSALY_CLASS(THxRevokedCertificate, THxPersistent)
public:
    THxRevokedCertificate() = default;
    const std::string& SerialNumber() const { return FSerialNumber; }
    TDateTime RevocationDate() const { return FRevocationDate; }
    // Decodes the pending bytes on first read (seWrongDataFormat when they do not
    // decode, raised again at every later read without decoding them again).
    THxExtensions* GetCrlEntryExtensions();

    void SetSerialNumber(const std::string& value) { FSerialNumber = value; }
    void SetRevocationDate(TDateTime value) { FRevocationDate = value; }
    void SetPendingExtensions(const TBytes& der) { FPendingExtensions = der; }

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    std::string FSerialNumber;
    TDateTime FRevocationDate = 0;
    THxExtensions FExtensions;
    TBytes FPendingExtensions;
    // Why the pending bytes did not decode, raised again at every later read.
    std::unique_ptr<Exception> FPendingFailure;
};

class THxRevokedCertificates : public THxPersistentObjectList {
    TESSALY_CLASS(THxRevokedCertificates, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxRevokedCertificate>(); }
    THxRevokedCertificate* GetRevokedCertificate(int index) const {
        return static_cast<THxRevokedCertificate*>(Items(index));
    }
    void SetRevokedCertificate(int index, std::unique_ptr<THxRevokedCertificate> item) {
        SetItems(index, std::move(item));
    }
};

class THxCRL : public THxStorageItem {
    TESSALY_CLASS(THxCRL, THxStorageItem)
public:
    explicit THxCRL(const THxInstance& instance);
    ~THxCRL() override;
    static std::shared_ptr<THxCRL> Create(const THxInstance& instance) {
        return std::make_shared<THxCRL>(instance);
    }
    const THxStorageItemClass& ItemClass() const override;

    void SetRawData(const TBytes& der);
    void SetRawData(TBytes&& der);
    const TBytes& GetRawData() const { return FRawData; }
    // PEM "X509 CRL" or "CRL", else DER, from the stream's position; after a block
    // the stream stands just behind its END line. The password is not used.
    void LoadFromStream(TStream* stream, const std::string& password = std::string());
    void LoadFromFile(const std::string& fileName, const std::string& password = std::string());
    // A list's whole bytes, PEM or DER; DER ones are kept as given, not copied (a list
    // downloaded to the size cap costs its bytes once).
    void LoadFromBytes(TBytes bytes);
    void SaveToStream(TStream* stream, THxCertificateEncoding encoding);
    void SaveToFile(const std::string& fileName, THxCertificateEncoding encoding);
    // A new list in no list, downloaded from an http or https URL (through the proxy
    // when one is given) with the instance's HTTP client and named by GetItemNameByUrl
    // (HxCRLCache.cpp). Transport errors, HttpException for a status of 400 or more,
    // and seWrongCRLContext for a body that is no list reach the caller.
    static std::shared_ptr<THxCRL> LoadFromUrl(const THxInstance& instance, const std::string& url,
                                               const TProxyOptions* proxyOptions);

    int32_t GetVersion();
    THxSignatureAlgorithmIdentifier* GetSignatureAlgorithm();
    TBytes GetSignature();
    // Decoded on first use: seWrongCRLContext when the issuer is no name.
    THxDistinguishedName* GetIssuerName();
    std::string GetIssuer();
    TDateTime GetThisUpdate();
    // 0 when absent.
    TDateTime GetNextUpdate();
    // Decoded on first use: seWrongCRLContext when they do not decode.
    THxExtensions* GetExtensions();
    THxRevokedCertificates* GetRevokedCertificates();

    // Whether the certificate is listed in the scope of its issuer, and the reason
    // of its entry (crUnspecified without a reason code).
    bool IsRevoked(THxCertificate* certificate, THxCRLReason& reason);
    bool IsValidForCertificate(THxCertificate* certificate, const THxCRLDistributionPoint* point);
    bool HasSameScope(THxCRL* other);
    // Over the signed part's own octets, in whatever form it came; the algorithm outside
    // it must be the one inside, octet for octet. The verdict is kept for the issuer (by
    // its certificate's bytes), so the cache that keeps a download and the check that
    // reads it check the signature of a large list once.
    bool VerifySignature(THxCertificate* issuer);
    // csInvalidKeyUsage, then the signature: csInvalidSignature ends the check (the
    // list's issuer name is not read), else csIssuerNotEqualSubject when the names differ.
    void VerifyCRL(THxCertificate* issuer, THxCertificateStatusSet& status);
    // A critical extension of the list or of an entry that this unit does not act on.
    bool HasUnknownCriticalExtension();

    bool IsEqual(const THxStorageItem* item) const override;

    std::shared_ptr<THxCRLList> GetCRLList() const {
        return std::static_pointer_cast<THxCRLList>(StorageList());
    }
    void SetCRLList(const std::shared_ptr<THxCRLList>& list) { SetStorageList(list); }

protected:
    void InternalAssign(const THxStorageItem* source) override;
    void FreeData() override;

private:
    // One entry as the lookups need it. Rows are sorted by serial, and among equal
    // serials by position (SerialOffset grows along the list), so the first match is
    // the list's first.
    struct TIndexEntry {
        // The serial's content octets in FRawData, in their minimal form.
        uint32_t SerialOffset = 0;
        uint32_t SerialSize = 0;
        // Index into FIssuerScopes; -1: the list's own issuer.
        int32_t Scope = -1;
        THxCRLReason Reason = crUnspecified;
    };
    void ParseRawData();
    void BuildIndex();
    bool EntryInScope(const TIndexEntry& entry, THxCertificate* certificate);

    // Where a part of the list lies in FRawData (End 0: absent).
    struct TSpan {
        size_t Start = 0;
        size_t Contents = 0;
        size_t ContentSize = 0;
        size_t End = 0;
    };

    TBytes FRawData;
    TSpan FSignedPart;
    TSpan FInnerAlgorithm;
    TSpan FOuterAlgorithm;
    TSpan FIssuer;
    TSpan FEntries;
    TSpan FListExtensions;
    // A tree of the list's small fields only (version, algorithms, dates, signature
    // value), decoded from a copy of them.
    std::unique_ptr<THxASN1Compiler> FTree;
    std::unique_ptr<THxSignatureAlgorithmIdentifier> FSignatureAlgorithm;
    std::unique_ptr<THxDistinguishedName> FIssuerName;
    std::unique_ptr<THxExtensions> FExtensions;
    std::unique_ptr<Exception> FExtensionsFailure;
    std::unique_ptr<THxRevokedCertificates> FRevokedCertificates;
    bool FIndexed = false;
    bool FEntryUnknownCritical = false;
    std::vector<TIndexEntry> FIndex;
    // The value of each certificate-issuer entry extension, decoded only when a
    // serial in its scope matches (a hostile list may give every entry its own).
    std::vector<TBytes> FIssuerScopes;
    struct TSignatureVerdict {
        TBytes Signer;
        bool Holds = false;
    };
    static constexpr size_t MaxSignatureVerdicts = 4;
    std::vector<TSignatureVerdict> FSignatureVerdicts;
};

void HxCRLInitialize();
void HxCRLFinalize();

} // namespace tessaly
