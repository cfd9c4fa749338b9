#pragma once
// THxCertificate: one X.509 certificate as a storage item. The DER bytes are kept as
// loaded and decoded once into the certificate template's tree; every property is
// read out of that tree, the objects among them (names, extensions, signature
// algorithm, key) on first use under the item lock. The verification of a
// certificate against its issuer, revocation and name constraints live in
// HxCertificateVerify.cpp; the chain walk in HxCertificateChain.h.
//
// "Now" for every validity check is the UTC time of the instance's certificate clock
// (SetCertificateClock), the system clock unless a test set one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxASN1.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "pki/HxCertificateExtension.h"
#include "pki/HxCertificateExtensionCRL.h"
#include "pki/HxCertificateStatus.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "pki/HxX509Names.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlException.h"

namespace tessaly {

class TStream;
class THxCRL;
class THxCertificate;

enum THxCertificateEncoding : uint8_t { cfCER, cfPEM };

// Called with a platform handle when the certificate lets go of it.
using THxFreeHandleEvent = std::function<void(void* handle)>;

// Asks for the revocation list of one distribution point: Update False for any list
// known for it, True for a fresh one because the one given is out of date. The list
// stays with the handler's side; nullptr when none is available. It may raise.
using THxObtainCRLEvent = std::function<void(TObject* sender, const THxGeneralNames& distributionPointName,
                                             bool update, std::shared_ptr<THxCRL>& crl)>;

// Adds to `found` the certificates a check trusts (its trust anchors, the chain it has
// verified) whose subject is `subject`. Asked for the signer of a revocation list where
// the chain does not give the certificate's issuer: a trust anchor that is not
// self-signed, a pinned certificate issued by a CA.
using THxFindTrustedCertificates = std::function<void(const THxDistinguishedName* subject,
                                                      std::vector<std::shared_ptr<THxCertificate>>& found)>;

// Whether the list's signature holds under a certificate that the revocation check now
// asking for a list on this thread trusts as its signer; false on a thread that is not
// inside such a request. A handler that keeps what it fetches (the list cache) asks
// this first: nothing of a list is kept before its signature holds.
bool CRLTrustedByCurrentCheck(THxCRL& crl);

// The current UTC time of the instance: its clock when one is set, else the system's.
TDateTime CertificateNowUTC(const THxInstance& instance);
// Sets (or with an empty function clears) the instance's certificate clock.
void SetCertificateClock(const THxInstance& instance, std::function<TDateTime()> clock);

class THxCertificate : public THxStorageItem, public IHxKeyDependent {
    TESSALY_CLASS(THxCertificate, THxStorageItem)
public:
    explicit THxCertificate(const THxInstance& instance);
    ~THxCertificate() override;
    static std::shared_ptr<THxCertificate> Create(const THxInstance& instance) {
        return std::make_shared<THxCertificate>(instance);
    }
    const THxStorageItemClass& ItemClass() const override;

    // ---- raw data
    // Empty or undecodable bytes raise seWrongCertContext and leave the item not
    // Ready (the handle and bytes are kept and released later).
    void SetRawData(void* handle, THxFreeHandleEvent onFree, const TBytes& der);
    const TBytes& GetRawData() const { return FRawData; }
    void* GetHandle() const { return FHandle; }
    void SetHandle(void* handle, THxFreeHandleEvent onFree);

    // PEM ("CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE") or DER from the
    // stream's position; after a PEM block the stream stands just behind its END line.
    void ImportFromData(TStream* stream);
    void ImportFromFile(const std::string& fileName);
    void ExportToStream(TStream* stream, THxCertificateEncoding encoding);
    void ExportToFile(const std::string& fileName, THxCertificateEncoding encoding);

    TBytes GetFingerprint(THxHashAlgorithm hash);
    // Lower-case hex pairs joined by ":".
    std::string GetFingerprintText(THxHashAlgorithm hash);

    // ---- properties (each makes the item Ready first)
    THxDistinguishedName* GetIssuerName();
    THxDistinguishedName* GetSubjectName();
    std::string GetIssuer();
    std::string GetSubject();
    TDateTime GetNotBefore();
    TDateTime GetNotAfter();
    // Upper-case hexadecimal of the INTEGER's content octets, a leading 00 kept.
    std::string GetSerialNumber();
    THxSignatureAlgorithmIdentifier* GetSignatureAlgorithm();
    TBytes GetSignature();
    int32_t GetVersion();
    THxExtensions* GetExtensions();
    std::string GetSubjectKeyIdentifier();
    // The subject public key; the same object until the data is freed.
    std::shared_ptr<THxKey> GetKey();

    // ---- through the key
    TBytes SignData(const TBytes& data, THxHashAlgorithm hash, THxPaddingMode padding);
    TBytes SignHash(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding);
    bool VerifyData(const TBytes& data, const TBytes& signature, THxHashAlgorithm hash,
                    THxPaddingMode padding);
    bool VerifyHash(const TBytes& hash, const TBytes& signature, THxHashAlgorithm hashAlgorithm,
                    THxPaddingMode padding);
    TBytes Encrypt(const TBytes& data, THxPaddingMode padding);
    TBytes Decrypt(const TBytes& data, THxPaddingMode padding);

    // The hash and padding a signature of this algorithm is checked with.
    static void GetSignatureParams(const THxSignatureAlgorithmIdentifier* algorithm, THxHashAlgorithm& hash,
                                   THxPaddingMode& padding);
    // CN, else OU, else O, else e-mail, else the first attribute; empty for no RDN.
    static std::string GetNameText(const THxDistinguishedName* name);

    bool IsEqual(const THxStorageItem* item) const override;

    // ---- key dependent
    void KeyChanged(THxKey& key) override;
    bool IsCertificate() const override { return true; }

    std::shared_ptr<THxCertificateList> GetCertificateList() const {
        return std::static_pointer_cast<THxCertificateList>(StorageList());
    }
    void SetCertificateList(const std::shared_ptr<THxCertificateList>& list) { SetStorageList(list); }

    // ---- verification (HxCertificateVerify.cpp)
    // Checks the signature with the issuer's key; the issuer's key is not changed.
    bool VerifySignature(THxCertificate* issuer);
    bool GetIsSelfSigned();
    // Adds what it finds to status; a self-signed end without issuer removes
    // csUntrustedRoot. The rules that bind a certificate to every CA above it (path
    // lengths, name constraints) are the chain walk's. Raises nothing for what the
    // certificates hold: a field of this certificate or the issuer that does not decode
    // adds csUnusableCertificate, a revocation list that does not csCRLIsNotValid.
    // Revocation: see CheckRevocation; `trusted` is asked only without an issuer.
    void VerifyCertificate(const THxObtainCRLEvent& onObtainCRL, THxCertificate* issuer,
                           THxCertificateStatusSet& status, const THxFindTrustedCertificates& trusted = {});
    // Adds csUnknownCriticalExtension for a critical extension none of the checks acts
    // on (part of VerifyCertificate; a caller applies it to a trust anchor of its own
    // choosing, whose self-signed end VerifyCertificate does not check).
    void CheckCriticalExtensions(THxCertificateStatusSet& status);
    static bool PoliciesAllowed(const THxCertPoliciesExtension* certificatePolicies,
                                const THxCertPoliciesExtension* issuerPolicies);
    THxCertCRLDistributionPointsExtension* FindCRLDistributionPoints();
    // The lists of the distribution points, each believed only once its signature holds
    // under its signer: `issuer`, or without one the certificates `trusted` gives for
    // the point's CRL issuer, or for the certificate's issuer name whose key signed the
    // certificate (or that are the certificate itself), at most MaxCRLSignerCandidates
    // of them. A point with no such signer has no list (it is not asked for); a list
    // whose signature holds under none of them is asked for once more, fresh, then
    // refused with csInvalidSignature; neither is read any further (entries,
    // extensions, the delta points it names). A signed list that says nothing of the
    // point (another partition's, a delta) is asked for once more too. No list for any
    // point, or reasons that no believed list answers for (its scope's onlySomeReasons,
    // the point's reasons): csCRLNotFound.
    void CheckRevocation(const THxObtainCRLEvent& onObtainCRL, THxCertificate* issuer,
                         THxCertificateStatusSet& status, const THxFindTrustedCertificates& trusted = {});
    // The delta list of a complete list that `signer` signed: believed only when its
    // signature holds under the same signer (none: the delta counts as not found), and
    // used only when its number is past the complete list's.
    void CheckDeltaCRL(const THxObtainCRLEvent& onObtainCRL, const THxGeneralNames& names,
                       const std::shared_ptr<THxCRL>& completeCRL, THxCertificate* signer,
                       THxCertificateStatusSet& status);
    static constexpr size_t MaxCRLSignerCandidates = 4;
    // The reason the last revocation check found (a THxCRLReason), 255 for none.
    uint8_t RevocationReason() const { return FRevocationReason; }

    // The complete DER of "TBSCertificate" as it stands in the certificate.
    TBytes GetTBSBytes();
    // The DER of the outer "SignatureAlgorithm" and of the inner "Signature".
    TBytes GetOuterSignatureAlgorithmBytes();
    TBytes GetInnerSignatureAlgorithmBytes();

protected:
    void InternalAssign(const THxStorageItem* source) override;
    void FreeData() override;

private:
    THxLexemInfo* Field(const std::string& name) const;
    TBytes ElementBytes(THxLexemInfo* node) const;
    void LoadKey(THxKey& key);

    std::unique_ptr<THxASN1Compiler> FTree;
    TBytes FRawData;
    void* FHandle = nullptr;
    std::unique_ptr<THxDistinguishedName> FIssuerName;
    std::unique_ptr<THxDistinguishedName> FSubjectName;
    std::unique_ptr<THxExtensions> FExtensions;
    // Why the extensions did not decode, raised again at every later look.
    std::unique_ptr<Exception> FExtensionsFailure;
    THxCertCRLDistributionPointsExtension* FCRLDistributionPoints = nullptr;
    std::shared_ptr<THxKey> FKey;
    std::shared_ptr<THxKey> FReferenceKey;
    std::unique_ptr<THxSignatureAlgorithmIdentifier> FSignatureAlgorithm;
    std::atomic<uint8_t> FRevocationReason{255};
    THxFreeHandleEvent FOnFreeHandle;
    std::atomic<int32_t> FSelfSigned{-1};
    bool FInKeyChanged = false;
};

// The first certificate of the list whose subject name equals `name`; nullptr when
// none. Each item visited is loaded when needed.
std::shared_ptr<THxCertificate> FindBySubjectName(THxCertificateList& list, const THxDistinguishedName* name);

// Reads a SubjectPublicKeyInfo's algorithm OID, parameters DER and key bits into
// `key` (RSA, DSA, EC, X25519, Ed25519 public keys); any other algorithm raises
// seInvalidPublicKeyAlgorithm. The key's own DER readers decode the values.
void CertificateImportPublicKey(THxKey& key, const std::string& algorithmOId, const TBytes& parameters,
                                const TBytes& publicKey);

// Verifies `signature` over `tbs` with a copy of the issuer's key set to the
// algorithm's PSS parameters (the issuer's own key is left as it is). A DSA signature
// comes as DER and is checked as r || s; DER that does not read is no signature.
bool VerifySignedBytes(THxCertificate* issuer, const THxSignatureAlgorithmIdentifier* algorithm,
                       const TBytes& tbs, const TBytes& signature);
// The same in two steps, for signed parts too large to copy: the digest of `count`
// bytes of `data` from `offset` under the algorithm's hash (for EdDSA, which signs the
// message itself, a copy of them; none when the hash cannot be made), then the check
// of the signature over that digest (false without one).
TBytes SignedDigest(const THxSignatureAlgorithmIdentifier* algorithm, const TBytes& data, size_t offset,
                    size_t count);
bool VerifySignedDigest(THxCertificate* issuer, const THxSignatureAlgorithmIdentifier* algorithm,
                        const TBytes& digest, const TBytes& signature);

// A DSA signature's Dss-Sig-Value as r || s, each as wide as the key's Q; no bytes
// when it is not two such integers (nor DER, with `derOnly`, where one signed value
// must have one encoding).
TBytes DSASignatureDerToRaw(const TBytes& der, const THxKey& key, bool derOnly);

// Runs one check of certificates whose fields decode on first use: a field that does
// not decode (an extension's value, a date, a name, an object identifier) adds `fault`
// to the status instead of raising out of validation. True when the check ran through.
template <class F>
bool CertificateCheckGuarded(THxCertificateStatusSet& status, F&& check,
                             THxCertificateStatus fault = csUnusableCertificate) {
    try {
        check();
        return true;
    } catch (const Exception&) {
        status.Include(fault);
        return false;
    }
}

void HxCertificateInitialize();
void HxCertificateFinalize();

} // namespace tessaly
