// Checks of one certificate against its issuer and its revocation lists.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

template <class T> bool CertIs(const THxCertificateExtension* extension) {
    return std::strcmp(extension->ClassName(), T::StaticClassName()) == 0;
}

constexpr const char* AnyPolicy = "2.5.29.32.0";
// EdDSA signs the message itself: no separate hash, and none is missing.
constexpr const char* Ed25519Signature = "1.3.101.112";

} // namespace

TBytes DSASignatureDerToRaw(const TBytes& der, const THxKey& key, bool derOnly) {
    THxASN1Compiler asn;
    TBytes values[2];
    try {
        if (der.empty() || !asn.Parse(asn1_EC_SIGN_DESC, der))
            return TBytes();
        values[0] = asn.GetValueByName("R")->GetAsBigInteger();
        values[1] = asn.GetValueByName("S")->GetAsBigInteger();
        // DER only: the same two numbers written again give the same bytes.
        if (derOnly && asn.Build() != der)
            return TBytes();
    } catch (const EHxError&) {
        return TBytes();
    }
    const size_t width = static_cast<size_t>((key.DSAData().Q->BitCount() + 7) / 8);
    TBytes raw;
    for (TBytes& value : values) {
        while (!value.empty() && value.front() == 0)
            value.erase(value.begin());
        if (value.empty() || value.size() > width)
            return TBytes();
        raw.insert(raw.end(), width - value.size(), 0);
        raw.insert(raw.end(), value.begin(), value.end());
    }
    return raw;
}

TBytes SignedDigest(const THxSignatureAlgorithmIdentifier* algorithm, const TBytes& data, size_t offset,
                    size_t count) {
    if (offset > data.size() || count > data.size() - offset || count > size_t(INT32_MAX))
        throw EHxError(seInvalidInputArgs);
    THxHashAlgorithm hash = haNone;
    THxPaddingMode padding = THxPaddingMode::pmPKCS1;
    THxCertificate::GetSignatureParams(algorithm, hash, padding);
    // EdDSA signs the message itself.
    if (hash == haNone)
        return TBytes(data.begin() + static_cast<ptrdiff_t>(offset),
                      data.begin() + static_cast<ptrdiff_t>(offset + count));
    // A hash that cannot be made verifies nothing: no digest.
    try {
        return CipherFactory::CreateHash(hash)->ComputeHash(data, static_cast<int32_t>(offset),
                                                            static_cast<int32_t>(count));
    } catch (const Exception&) {
        return TBytes();
    }
}

bool VerifySignedDigest(THxCertificate* issuer, const THxSignatureAlgorithmIdentifier* algorithm,
                        const TBytes& digest, const TBytes& signature) {
    THxHashAlgorithm hash = haNone;
    THxPaddingMode padding = THxPaddingMode::pmPKCS1;
    THxCertificate::GetSignatureParams(algorithm, hash, padding);
    if (digest.empty())
        return false;
    // An issuer whose key is of another kind than the signature (an EC CA named as the
    // issuer of an RSA-signed certificate) did not sign it: the key refuses the
    // algorithm, which is a signature that does not verify, not a failed check. So is
    // an issuer key that cannot be read (a kind or curve we do not know).
    try {
        const std::shared_ptr<THxKey> issuerKey = issuer->GetKey();
        // A copy: the PSS parameters of one signature must not stay with the issuer's key.
        auto key = THxKey::Create(issuerKey->Instance());
        key->Assign(issuerKey.get());
        key->SetPSSParams(algorithm->PSSParams());
        if (key->GetAlgorithm() == aaDSA) {
            const TBytes raw = DSASignatureDerToRaw(signature, *key, true);
            if (raw.empty())
                return false;
            return key->VerifyHash(digest, raw, hash, padding);
        }
        return key->VerifyHash(digest, signature, hash, padding);
    } catch (const Exception&) {
        return false;
    }
}

bool VerifySignedBytes(THxCertificate* issuer, const THxSignatureAlgorithmIdentifier* algorithm,
                       const TBytes& tbs, const TBytes& signature) {
    return VerifySignedDigest(issuer, algorithm, SignedDigest(algorithm, tbs, 0, tbs.size()), signature);
}

bool THxCertificate::VerifySignature(THxCertificate* issuer) {
    if (issuer == nullptr)
        throw EHxError(seInvalidInputArgs);
    // The algorithm outside the signed part must be the one inside it.
    if (GetOuterSignatureAlgorithmBytes() != GetInnerSignatureAlgorithmBytes())
        return false;
    return VerifySignedBytes(issuer, GetSignatureAlgorithm(), GetTBSBytes(), GetSignature());
}

bool THxCertificate::GetIsSelfSigned() {
    CheckReady();
    if (FSelfSigned == -1) {
        int32_t state = 0;
        try {
            if (GetIssuerName()->IsEqual(GetSubjectName()) && VerifySignature(this))
                state = 1;
        } catch (...) {
            state = 0;
        }
        FSelfSigned = state;
    }
    return FSelfSigned == 1;
}

bool THxCertificate::PoliciesAllowed(const THxCertPoliciesExtension* certificatePolicies,
                                     const THxCertPoliciesExtension* issuerPolicies) {
    if (certificatePolicies == nullptr || issuerPolicies == nullptr)
        return false;
    const THxPolicyList& theirs = issuerPolicies->Policies();
    std::set<std::string> allowed;
    for (int i = 0; i < theirs.Count(); ++i) {
        if (theirs.GetPolicy(i)->PolicyIdentifier == AnyPolicy)
            return true;
        allowed.insert(theirs.GetPolicy(i)->PolicyIdentifier);
    }
    const THxPolicyList& mine = certificatePolicies->Policies();
    for (int i = 0; i < mine.Count(); ++i)
        if (allowed.count(mine.GetPolicy(i)->PolicyIdentifier) == 0)
            return false;
    return true;
}

THxCertCRLDistributionPointsExtension* THxCertificate::FindCRLDistributionPoints() {
    THxExtensions* extensions = GetExtensions();
    TLockGuard guard(ItemLock());
    if (FCRLDistributionPoints == nullptr)
        FCRLDistributionPoints = extensions->FindExtension<THxCertCRLDistributionPointsExtension>();
    return FCRLDistributionPoints;
}

void THxCertificate::VerifyCertificate(const THxObtainCRLEvent& onObtainCRL, THxCertificate* issuer,
                                       THxCertificateStatusSet& status,
                                       const THxFindTrustedCertificates& trusted) {
    // Each step reads fields that decode on first use; one that does not decode makes
    // the certificate unusable and the other steps still run.
    CertificateCheckGuarded(status, [&] {
        const TDateTime now = CertificateNowUTC(Instance());
        if (now < GetNotBefore() || now > GetNotAfter())
            status.Include(csExpired);
    });

    // One extension named twice makes the certificate ambiguous: which of the two
    // binds is anybody's guess, so the certificate cannot be used at all.
    CertificateCheckGuarded(status, [&] {
        THxExtensions* extensions = GetExtensions();
        std::set<std::string> seen;
        for (int i = 0; i < extensions->Count(); ++i)
            if (!seen.insert(extensions->GetExtension(i)->OId().Value()).second)
                status.Include(csUnusableCertificate);
    });

    if (issuer == nullptr) {
        if (GetIsSelfSigned()) {
            status.Exclude(csUntrustedRoot);
            return;
        }
    } else {
        CertificateCheckGuarded(status, [&] {
            if (!GetIssuerName()->IsEqual(issuer->GetSubjectName()))
                status.Include(csIssuerNotEqualSubject);
        });
        CertificateCheckGuarded(status, [&] {
            const auto* own = GetExtensions()->FindExtension<THxCertPoliciesExtension>();
            const THxCertPoliciesExtension* pending = own != nullptr && own->Critical() ? own : nullptr;
            bool basicConstraints = false;
            THxExtensions* theirs = issuer->GetExtensions();
            for (int i = 0; i < theirs->Count(); ++i) {
                THxCertificateExtension* extension = theirs->GetExtension(i);
                if (const auto* bc = dynamic_cast<THxCertBasicConstraintsExtension*>(extension)) {
                    basicConstraints = true;
                    if (!bc->CA())
                        status.Include(csInvalidBasicConstraints);
                } else if (const auto* usage = dynamic_cast<THxCertKeyUsageExtension*>(extension)) {
                    if (!usage->KeyUsage().Has(kfKeyCertSign))
                        status.Include(csInvalidKeyUsage);
                } else if (const auto* policies = dynamic_cast<THxCertPoliciesExtension*>(extension)) {
                    if (pending != nullptr && !PoliciesAllowed(pending, policies))
                        status.Include(csInvalidPolicies);
                    pending = nullptr;
                }
            }
            if (!basicConstraints)
                status.Include(csInvalidBasicConstraints);
            if (pending != nullptr && !issuer->GetIsSelfSigned() &&
                !issuer->GetIssuerName()->IsEqual(issuer->GetSubjectName()))
                status.Include(csInvalidPolicies);
        });
        // A signature of an algorithm we do not know is one that does not verify.
        bool verified = false;
        try {
            verified = VerifySignature(issuer);
        } catch (const Exception&) {
            verified = false;
        }
        if (!verified)
            status.Include(csInvalidSignature);
    }

    // Strength: the hash of the certificate's signature decides, whatever the kind of
    // its own key. A collision in a weak hash lets a rogue certificate of any key kind
    // carry a signature made over another one.
    // An algorithm we do not know has no strength to weigh: its signature did not
    // verify (above), or it is the anchor's own.
    try {
        THxHashAlgorithm hash = haNone;
        THxPaddingMode padding = THxPaddingMode::pmPKCS1;
        const THxSignatureAlgorithmIdentifier* algorithm = GetSignatureAlgorithm();
        GetSignatureParams(algorithm, hash, padding);
        const std::string& oid = algorithm->Algorithm().Value();
        if (hash == haSHA1)
            status.Include(csInsecureSignature);
        else if ((hash == haNone && oid != Ed25519Signature) || hash == haMD5 || hash == haMD4 ||
                 hash == haMD2)
            status.Include(csForbiddenSignature);
    } catch (const Exception&) {
    }

    // A distribution point that does not decode is the certificate's fault; a list the
    // handler gave that does not is the list's.
    if (onObtainCRL && CertificateCheckGuarded(status, [&] { FindCRLDistributionPoints(); }))
        CertificateCheckGuarded(
            status, [&] { CheckRevocation(onObtainCRL, issuer, status, trusted); }, csCRLIsNotValid);

    CertificateCheckGuarded(status, [&] { CheckCriticalExtensions(status); });
}

void THxCertificate::CheckCriticalExtensions(THxCertificateStatusSet& status) {
    THxExtensions* extensions = GetExtensions();
    for (int i = 0; i < extensions->Count(); ++i) {
        THxCertificateExtension* extension = extensions->GetExtension(i);
        if (!extension->Critical())
            continue;
        if (CertIs<THxCertBasicConstraintsExtension>(extension) ||
            CertIs<THxCertKeyUsageExtension>(extension) ||
            CertIs<THxCertExtendedKeyUsageExtension>(extension) ||
            CertIs<THxCertSubjectAlternativeNameExtension>(extension) ||
            CertIs<THxCertPoliciesExtension>(extension) ||
            CertIs<THxCertCRLDistributionPointsExtension>(extension))
            continue;
        // Name constraints are applied by the chain walk for the forms it checks; an
        // otherName subtree binds only certificates that carry an otherName, which the
        // walk refuses under it.
        if (CertIs<THxCertNameConstraintsExtension>(extension)) {
            const auto* nc = static_cast<THxCertNameConstraintsExtension*>(extension);
            bool checked = true;
            for (const THxGeneralSubtrees* trees : {&nc->PermittedSubtrees(), &nc->ExcludedSubtrees()})
                for (int t = 0; t < trees->Count(); ++t) {
                    const std::string& kind = trees->GetSubtree(t)->Base().Kind();
                    if (!SameText(kind, "DNSName") && !SameText(kind, "Rfc822Name") &&
                        !SameText(kind, "IPAddress") && !SameText(kind, "URL") &&
                        !SameText(kind, "DirectoryName") && !SameText(kind, "OtherName"))
                        checked = false;
                }
            if (checked)
                continue;
        }
        status.Include(csUnknownCriticalExtension);
    }
}

namespace {

// The next-update time has passed; a list without one is always out of date.
bool CRLOutOfDate(THxCRL& crl, TDateTime now) {
    return crl.GetNextUpdate() < now;
}

// Written and passed: a list without a next-update time may still be used.
bool CRLExpired(THxCRL& crl, TDateTime now) {
    const TDateTime next = crl.GetNextUpdate();
    return next != 0 && next < now;
}

// A CRL number as text of hexadecimal digits compared as a number.
int CompareCRLNumbers(std::string a, std::string b) {
    auto trim = [](std::string& s) {
        size_t i = 0;
        while (i + 1 < s.size() && s[i] == '0')
            ++i;
        s.erase(0, i);
        s = UpperCase(s);
    };
    trim(a);
    trim(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Every reason a distribution point or a list's scope can name.
THxCRLReasons AllCRLReasons() {
    THxCRLReasons all;
    for (int reason = crKeyCompromise; reason <= crAACompromise; ++reason)
        all.Include(static_cast<THxCRLReason>(reason));
    return all;
}

// The reasons a believed list answers for at a point: those of its own scope (its
// issuing distribution point's onlySomeReasons) that the point asks it for (its
// reasons); each absent is every reason.
THxCRLReasons CoveredReasons(THxCRL& crl, const THxCRLDistributionPoint& point) {
    THxCRLReasons reasons = AllCRLReasons();
    if (const auto* idp = crl.GetExtensions()->FindExtension<THxCRLIssuingDistributionPointExtension>())
        if (!idp->OnlySomeReasons().Empty())
            reasons = reasons & idp->OnlySomeReasons();
    if (!point.Reasons().Empty())
        reasons = reasons & point.Reasons();
    return reasons;
}

using TSigners = std::vector<std::shared_ptr<THxCertificate>>;

// The signers the revocation check asking for a list on this thread trusts for it:
// the list cache keeps a download only when its signature holds under one of them.
thread_local const TSigners* CurrentSigners = nullptr;

struct TSignersScope {
    const TSigners* Saved;
    explicit TSignersScope(const TSigners& signers) : Saved(CurrentSigners) { CurrentSigners = &signers; }
    ~TSignersScope() { CurrentSigners = Saved; }
    TSignersScope(const TSignersScope&) = delete;
    TSignersScope& operator=(const TSignersScope&) = delete;
};

bool ObtainCRL(const THxObtainCRLEvent& handler, TObject* sender, const THxGeneralNames& names, bool update,
               const TSigners& signers, std::shared_ptr<THxCRL>& crl) {
    crl.reset();
    const TSignersScope scope(signers);
    try {
        handler(sender, names, update, crl);
    } catch (...) {
        crl.reset();
        return false;
    }
    return crl != nullptr;
}

bool SignatureHolds(THxCRL& crl, THxCertificate& signer) {
    try {
        return crl.VerifySignature(&signer);
    } catch (const Exception&) {
        return false;
    }
}

// Whether `candidate`, named as the certificate's issuer, is the issuer that signed it,
// or the certificate itself (named as its own issuer, its key trusted as the anchor's).
bool IssuedBy(THxCertificate& certificate, THxCertificate& candidate) {
    if (&candidate == &certificate || candidate.GetRawData() == certificate.GetRawData())
        return true;
    try {
        return certificate.VerifySignature(&candidate);
    } catch (const Exception&) {
        return false;
    }
}

// The certificates that may have signed a list of `certificate` at `point`: the issuer
// the chain gives; without one, the trusted certificates named as the point's CRL
// issuer, or named as the certificate's issuer and whose key signed it (a trusted CA of
// the same name and another key did not issue it, and speaks for none of its
// revocations). Only these names are looked for, never the list's own: nothing of a
// list is read before its signature holds, and a list of nobody the check trusts is
// not asked for at all.
TSigners CRLSigners(THxCertificate& certificate, THxCertificate* issuer, const THxCRLDistributionPoint& point,
                    const THxFindTrustedCertificates& trusted) {
    TSigners signers;
    if (issuer != nullptr) {
        signers.push_back(std::shared_ptr<THxCertificate>(issuer, [](THxCertificate*) {}));
        return signers;
    }
    if (!trusted)
        return signers;
    std::vector<const THxDistinguishedName*> names{certificate.GetIssuerName()};
    for (int i = 0; i < point.CRLIssuer().Count(); ++i)
        if (SameText(point.CRLIssuer().GetName(i)->Kind(), "DirectoryName"))
            names.push_back(&point.CRLIssuer().GetName(i)->DirectoryName());
    for (size_t n = 0; n < names.size(); ++n) {
        TSigners found;
        trusted(names[n], found);
        for (const auto& candidate : found) {
            if (!candidate || signers.size() >= THxCertificate::MaxCRLSignerCandidates)
                continue;
            if (n == 0 && !IssuedBy(certificate, *candidate))
                continue;
            const bool known = std::any_of(signers.begin(), signers.end(), [&](const auto& s) {
                return s.get() == candidate.get() || s->GetRawData() == candidate->GetRawData();
            });
            if (!known)
                signers.push_back(candidate);
        }
    }
    return signers;
}

// The first signer under which the list's signature holds, with the list's status under
// it in `listStatus`; nullptr, with csInvalidSignature, when it holds under none. A
// signer outside its validity dates adds csExpired, as it would as the chain's anchor:
// a trusted CA whose certificate ran out vouches for no list (a chain's issuer has
// that status from its own check already).
THxCertificate* SignerOf(THxCRL& crl, const TSigners& signers, THxCertificateStatusSet& listStatus) {
    for (const auto& signer : signers) {
        THxCertificateStatusSet status;
        crl.VerifyCRL(signer.get(), status);
        if (!status.Has(csInvalidSignature)) {
            CertificateCheckGuarded(status, [&] {
                const TDateTime now = CertificateNowUTC(signer->Instance());
                if (now < signer->GetNotBefore() || now > signer->GetNotAfter())
                    status.Include(csExpired);
            });
            listStatus = status;
            return signer.get();
        }
    }
    listStatus = THxCertificateStatusSet{csInvalidSignature};
    return nullptr;
}

// Checks the list's signature against its signers. A list whose signature does not hold
// is asked for once more, fresh, unless it is fresh already: a copy anybody on a
// plain-http path swapped for the CA's stays in the cache until the next update it
// writes itself, and would refuse every certificate of the point long after that
// path is clean again. So is a list whose signature holds but that says nothing of the
// point (`usable` false: another partition's list, a delta in a complete list's place
// or the other way round, a delta older than its complete list), which that path can
// put in the cache as well. The first copy is let go before the second is fetched, so
// that two lists at the download cap are never held at once; when no other copy comes
// a signed first copy is judged as it is, if anyone still holds it. The status is the
// one of the list in `crl`; nullptr when no signer holds, or (status without
// csInvalidSignature, `crl` empty) when the signed first copy is gone and no other came.
THxCertificate* VerifyListOrRefresh(const THxObtainCRLEvent& handler, TObject* sender,
                                    const THxGeneralNames& names, bool fresh, const TSigners& signers,
                                    std::shared_ptr<THxCRL>& crl, THxCertificateStatusSet& listStatus,
                                    const std::function<bool(THxCRL&)>& usable) {
    THxCertificate* signer = SignerOf(*crl, signers, listStatus);
    if (fresh)
        return signer;
    if (signer != nullptr) {
        bool holds = false;
        try {
            holds = usable(*crl);
        } catch (const Exception&) {
            // Extensions that do not decode: the check that reads them says so.
            holds = false;
        }
        if (holds)
            return signer;
    }
    THxCertificate* const firstSigner = signer;
    const THxCertificateStatusSet firstStatus = listStatus;
    const std::weak_ptr<THxCRL> first = crl;
    crl.reset();
    std::shared_ptr<THxCRL> again;
    // The handler's side may still hold the same copy: it is no fresh one.
    if (!ObtainCRL(handler, sender, names, true, signers, again) || again == first.lock()) {
        if (firstSigner == nullptr)
            return nullptr;
        crl = first.lock();
        listStatus = firstStatus;
        return crl ? firstSigner : nullptr;
    }
    crl = std::move(again);
    return SignerOf(*crl, signers, listStatus);
}

// What a delta whose signature holds says beside its complete list: something, nothing
// (it is no newer than the list), or that it is no delta of the list.
enum class TDeltaUse { Apply, Nothing, NotValid };

TDeltaUse DeltaUse(THxCRL& completeCRL, THxCRL& delta, TDateTime now) {
    if (CRLOutOfDate(delta, now) || !completeCRL.HasSameScope(&delta))
        return TDeltaUse::NotValid;
    // A delta builds on a complete list at least as new as its base.
    const auto* indicator = delta.GetExtensions()->FindExtension<THxCRLDeltaIndicatorExtension>();
    const auto* number = completeCRL.GetExtensions()->FindExtension<THxCRLNumberExtension>();
    const auto* own = delta.GetExtensions()->FindExtension<THxCRLNumberExtension>();
    if (indicator == nullptr || number == nullptr || own == nullptr ||
        CompareCRLNumbers(indicator->BaseCRLNumber(), number->CRLNumber()) > 0)
        return TDeltaUse::NotValid;
    // A delta no newer than the complete list says nothing the list does not: an old
    // one replayed on a plain-http path must not take a certificate held again since
    // off the list (its removeFromCRL entry).
    if (CompareCRLNumbers(own->CRLNumber(), number->CRLNumber()) <= 0)
        return TDeltaUse::Nothing;
    if (delta.HasUnknownCriticalExtension())
        return TDeltaUse::NotValid;
    return TDeltaUse::Apply;
}

} // namespace

bool CRLTrustedByCurrentCheck(THxCRL& crl) {
    if (CurrentSigners == nullptr)
        return false;
    for (const auto& signer : *CurrentSigners)
        if (SignatureHolds(crl, *signer))
            return true;
    return false;
}

void THxCertificate::CheckRevocation(const THxObtainCRLEvent& onObtainCRL, THxCertificate* issuer,
                                     THxCertificateStatusSet& status,
                                     const THxFindTrustedCertificates& trusted) {
    if (!onObtainCRL)
        throw EHxError(seInvalidInputArgs);
    const THxCertCRLDistributionPointsExtension* points = FindCRLDistributionPoints();
    if (points == nullptr)
        return;
    const auto* freshest = GetExtensions()->FindExtension<THxCertFreshestCRLExtension>();
    const TDateTime now = CertificateNowUTC(Instance());
    FRevocationReason = 255;
    bool obtained = false;
    bool believed = false;
    THxCRLReasons covered;
    const THxCRLDistributionPointList& list = points->DistributionPoints();
    for (int i = 0; i < list.Count(); ++i) {
        FRevocationReason = 255;
        const THxCRLDistributionPoint* point = list.GetPoint(i);
        if (point->DistributionPoint().Count() == 0)
            continue;
        // A point whose list nobody the check trusts could sign has no list: it is not
        // even asked for, as when it is missing.
        const TSigners signers = CRLSigners(*this, issuer, *point, trusted);
        if (signers.empty())
            continue;
        std::shared_ptr<THxCRL> crl;
        if (!ObtainCRL(onObtainCRL, this, point->DistributionPoint(), false, signers, crl))
            continue;
        const bool fresh = CRLOutOfDate(*crl, now);
        if (fresh && !ObtainCRL(onObtainCRL, this, point->DistributionPoint(), true, signers, crl))
            continue;
        obtained = true;
        // A list past its next update, a delta, one with a critical extension it cannot
        // act on or one of another scope says nothing reliable about the certificate.
        const auto usable = [&](THxCRL& candidate) {
            return !CRLExpired(candidate, now) && !candidate.HasUnknownCriticalExtension() &&
                   candidate.GetExtensions()->FindExtension<THxCRLDeltaIndicatorExtension>() == nullptr &&
                   candidate.IsValidForCertificate(this, point);
        };
        // The signature before the entries: a list its CA did not sign says nothing,
        // and nothing of it (millions of entries from anyone on a plain-http path, the
        // delta points it names) is read.
        THxCertificateStatusSet listStatus;
        THxCertificate* signer = VerifyListOrRefresh(onObtainCRL, this, point->DistributionPoint(), fresh,
                                                     signers, crl, listStatus, usable);
        status |= listStatus;
        if (signer == nullptr) {
            // Its signed copy, of no use at the point, is gone and no other came.
            if (!listStatus.Has(csInvalidSignature))
                status.Include(csCRLIsNotValid);
            continue;
        }
        if (CRLExpired(*crl, now) || crl->HasUnknownCriticalExtension() ||
            crl->GetExtensions()->FindExtension<THxCRLDeltaIndicatorExtension>() != nullptr) {
            status.Include(csCRLIsNotValid);
            continue;
        }
        if (!crl->IsValidForCertificate(this, point)) {
            status.Include(csCRLIsNotValid);
        } else {
            covered |= CoveredReasons(*crl, *point);
            believed = true;
        }
        if (freshest != nullptr && freshest->DistributionPoints().Count() > i) {
            const THxCRLDistributionPoint* delta = freshest->DistributionPoints().GetPoint(i);
            if (delta->DistributionPoint().Count() == 0) {
                status.Include(csCRLIsNotValid);
                continue;
            }
            CheckDeltaCRL(onObtainCRL, delta->DistributionPoint(), crl, signer, status);
        }
        if (const auto* own = crl->GetExtensions()->FindExtension<THxCertFreshestCRLExtension>()) {
            for (int d = 0; d < own->DistributionPoints().Count(); ++d) {
                const THxCRLDistributionPoint* delta = own->DistributionPoints().GetPoint(d);
                if (delta->DistributionPoint().Count() == 0)
                    status.Include(csCRLIsNotValid);
                else
                    CheckDeltaCRL(onObtainCRL, delta->DistributionPoint(), crl, signer, status);
            }
        }
        THxCRLReason reason = crUnspecified;
        if (crl->IsRevoked(this, reason) && FRevocationReason != crRemoveFromCRL)
            FRevocationReason = reason;
        if (FRevocationReason != 255 && FRevocationReason != crRemoveFromCRL) {
            status.Include(csCertificateIsRevoked);
            return;
        }
    }
    // A list says nothing of the reasons outside its scope: the certificate may stand
    // revoked for one of them on a list nobody found.
    if (list.Count() > 0 && (!obtained || (believed && covered != AllCRLReasons())))
        status.Include(csCRLNotFound);
}

void THxCertificate::CheckDeltaCRL(const THxObtainCRLEvent& onObtainCRL, const THxGeneralNames& names,
                                   const std::shared_ptr<THxCRL>& completeCRL, THxCertificate* signer,
                                   THxCertificateStatusSet& status) {
    if (!completeCRL || !onObtainCRL)
        throw EHxError(seInvalidInputArgs);
    // A delta is its complete list's signer's or nobody's: without a signer it is not
    // asked for.
    if (signer == nullptr) {
        status.Include(csCRLNotFound);
        return;
    }
    const TSigners signers{std::shared_ptr<THxCertificate>(signer, [](THxCertificate*) {})};
    const TDateTime now = CertificateNowUTC(Instance());
    std::shared_ptr<THxCRL> delta;
    if (!ObtainCRL(onObtainCRL, this, names, false, signers, delta))
        return;
    const bool fresh = CRLOutOfDate(*delta, now);
    if (fresh && !ObtainCRL(onObtainCRL, this, names, true, signers, delta)) {
        status.Include(csCRLNotFound);
        return;
    }
    // As for the complete list: the signature before anything else of it is read (its
    // scope is its issuer name and extensions).
    THxCertificateStatusSet listStatus;
    const THxCertificate* held = VerifyListOrRefresh(
        onObtainCRL, this, names, fresh, signers, delta, listStatus,
        [&](THxCRL& candidate) { return DeltaUse(*completeCRL, candidate, now) == TDeltaUse::Apply; });
    status |= listStatus;
    // No signer, or its signed copy is gone and no other came: no delta, as when it is
    // missing.
    if (held == nullptr)
        return;
    const TDeltaUse use = DeltaUse(*completeCRL, *delta, now);
    if (use == TDeltaUse::NotValid)
        status.Include(csCRLIsNotValid);
    if (use != TDeltaUse::Apply)
        return;
    THxCRLReason reason = crUnspecified;
    if (delta->IsRevoked(this, reason) && FRevocationReason != crRemoveFromCRL)
        FRevocationReason = reason;
}

} // namespace tessaly
