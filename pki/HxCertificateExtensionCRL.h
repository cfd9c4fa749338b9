#pragma once
// Extensions about revocation: CRL distribution points and freshest CRL (where the
// lists are), authority and subject information access (where the issuer's and
// subject's services are; nothing is fetched), and the extensions of revocation
// lists and their entries (number, delta indicator, issuing distribution point,
// reason code, invalidity date, certificate issuer).

#include <cstdint>
#include <memory>
#include <string>

#include "pki/HxCertificateExtension.h"

namespace tessaly {

// Ordered as the reason-flag bits of a distribution point (key compromise is bit 1),
// not as the reason codes of an entry: ReasonCodeToReason maps those.
enum THxCRLReason : uint8_t {
    crKeyCompromise,
    crCACompromise,
    crAffiliationChanged,
    crSuperseded,
    crCessationOfOperation,
    crCertificateHold,
    crPrivilegeWithdrawn,
    crAACompromise,
    crRemoveFromCRL,
    crUnspecified
};
using THxCRLReasons = TEnumSet<THxCRLReason, 16>;

namespace HxCertificateExtensionConsts {
constexpr const char* CRLReasonNames[] = {
    "Key Compromise",         "CA Compromise",    "Affiliation Changed", "Superseded",
    "Cessation Of Operation", "Certificate Hold", "Privilege Withdrawn", "AA Compromise",
    "Remove From CRL",        "Unspecified"};
static_assert(std::size(CRLReasonNames) == crUnspecified + 1, "one name per revocation reason");
} // namespace HxCertificateExtensionConsts

// The reason of an entry's reason code: codes 0, 7 and any code outside 0..10 are
// crUnspecified.
THxCRLReason ReasonCodeToReason(int64_t code);

class THxCRLDistributionPoint : public THxPersistent {
    TESSALY_CLASS(THxCRLDistributionPoint, THxPersistent)
public:
    // The full name, or one general name of kind "Relative Name" for a name relative
    // to the CRL issuer; empty when the point has no name.
    const THxGeneralNames& DistributionPoint() const { return FDistributionPoint; }
    // Empty: all reasons.
    THxCRLReasons Reasons() const { return FReasons; }
    const THxGeneralNames& CRLIssuer() const { return FCRLIssuer; }

    // A DistributionPointName CHOICE node (null: nothing added).
    static void ParseName(THxLexemInfo* node, THxGeneralNames& names);
    // A ReasonFlags BIT STRING node; null gives the empty set.
    static void ParseReasons(THxLexemInfo* node, THxCRLReasons& reasons);
    static std::string ReasonsToText(THxCRLReasons reasons);
    // One DistributionPoint node.
    void Parse(THxLexemInfo* node);

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxGeneralNames FDistributionPoint;
    THxCRLReasons FReasons;
    THxGeneralNames FCRLIssuer;
};

class THxCRLDistributionPointList : public THxPersistentObjectList {
    TESSALY_CLASS(THxCRLDistributionPointList, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxCRLDistributionPoint>(); }
    THxCRLDistributionPoint* GetPoint(int index) const {
        return static_cast<THxCRLDistributionPoint*>(Items(index));
    }
    void SetPoint(int index, std::unique_ptr<THxCRLDistributionPoint> value) {
        SetItems(index, std::move(value));
    }
};

class THxCertCRLDistributionPointsExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertCRLDistributionPointsExtension, THxCertificateExtension)
    const THxCRLDistributionPointList& DistributionPoints() const { return FDistributionPoints; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxCRLDistributionPointList FDistributionPoints;
};

// The same structure, naming where the delta lists are.
class THxCertFreshestCRLExtension : public THxCertCRLDistributionPointsExtension {
    TESSALY_EXTENSION_CLASS(THxCertFreshestCRLExtension, THxCertCRLDistributionPointsExtension)
};

// ---- information access

class THxInfoAccess : public THxPersistent {
    TESSALY_CLASS(THxInfoAccess, THxPersistent)
public:
    const THxOId& AccessMethod() const { return FAccessMethod; }
    const THxGeneralName& AccessLocation() const { return FAccessLocation; }
    // One AccessDescription node.
    void Parse(THxLexemInfo* node);

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxOId FAccessMethod;
    THxGeneralName FAccessLocation;
};

class THxInfoAccessList : public THxPersistentObjectList {
    TESSALY_CLASS(THxInfoAccessList, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxInfoAccess>(); }
    THxInfoAccess* GetInfoAccess(int index) const { return static_cast<THxInfoAccess*>(Items(index)); }
    void SetInfoAccess(int index, std::unique_ptr<THxInfoAccess> value) { SetItems(index, std::move(value)); }
};

class THxCertAuthorityInfoAccessExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertAuthorityInfoAccessExtension, THxCertificateExtension)
    const THxInfoAccessList& AccessDescriptions() const { return FAccessDescriptions; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxInfoAccessList FAccessDescriptions;
};

class THxCertSubjectInfoAccessExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertSubjectInfoAccessExtension, THxCertificateExtension)
    const THxInfoAccessList& AccessDescriptions() const { return FAccessDescriptions; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxInfoAccessList FAccessDescriptions;
};

// ---- revocation lists and entries

class THxCRLNumberExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCRLNumberExtension, THxCertificateExtension)
    // The INTEGER's content octets in upper-case hexadecimal (300 is "012C").
    const std::string& CRLNumber() const { return FCRLNumber; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    std::string FCRLNumber;
};

class THxCRLDeltaIndicatorExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCRLDeltaIndicatorExtension, THxCertificateExtension)
    const std::string& BaseCRLNumber() const { return FBaseCRLNumber; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    std::string FBaseCRLNumber;
};

class THxCRLIssuingDistributionPointExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCRLIssuingDistributionPointExtension, THxCertificateExtension)
    const THxGeneralNames& DistributionPoint() const { return FDistributionPoint; }
    THxCRLReasons OnlySomeReasons() const { return FOnlySomeReasons; }
    bool IndirectCRL() const { return FIndirectCRL; }
    bool OnlyContainsUserCerts() const { return FOnlyContainsUserCerts; }
    bool OnlyContainsCACerts() const { return FOnlyContainsCACerts; }
    bool OnlyContainsAttributeCerts() const { return FOnlyContainsAttributeCerts; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxGeneralNames FDistributionPoint;
    THxCRLReasons FOnlySomeReasons;
    bool FIndirectCRL = false;
    bool FOnlyContainsUserCerts = false;
    bool FOnlyContainsCACerts = false;
    bool FOnlyContainsAttributeCerts = false;
};

class THxCRLReasonCodeExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCRLReasonCodeExtension, THxCertificateExtension)
    THxCRLReason Reason() const { return FReason; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxCRLReason FReason = crUnspecified;
};

class THxCRLInvalidityDateExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCRLInvalidityDateExtension, THxCertificateExtension)
    // The UTC date and time as written.
    TDateTime InvalidityDate() const { return FInvalidityDate; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    TDateTime FInvalidityDate = 0;
};

class THxCRLCertificateIssuerExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCRLCertificateIssuerExtension, THxCertificateExtension)
    const THxGeneralNames& CertificateIssuer() const { return FCertificateIssuer; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxGeneralNames FCertificateIssuer;
};

} // namespace tessaly
