#pragma once
// Certificate, revocation-list and revocation-entry extensions.
//
// Every extension is an object built from its identifier, critical flag and encoded
// value; the class is picked by the identifier (ExtensionClassFor) and decodes the
// value into typed fields when it is made. Extensions only decode: the value bytes
// stay as read, and the only way to change the fields is to decode again (Assign).
//
//     auto ext = CreateExtension("2.5.29.15", true, value);  // a THxCertKeyUsageExtension
//     THxExtensions list;
//     list.Parse(asn.GetValueByName("Extensions"));          // one object per item
//     auto* bc = list.FindExtension<THxCertBasicConstraintsExtension>();
//
// A value that does not fit its class's structure raises EHxError
// seWrongExtensionData; errors of the ASN.1 reader (bad DER, an INTEGER too long for
// 64 bits: seCannotConvert) pass through. This header holds the base, the list and
// the certificate-side classes; HxCertificateExtensionCRL.h the distribution-point,
// information-access and revocation-list classes, HxCertificateExtensionSCT.h the
// signed certificate timestamps.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxASN1.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "pki/HxX509Names.h"
#include "runtime/HxUtils.h"
#include "runtime/QvFunctions.h"
#include "runtime/RtlSets.h"

namespace tessaly {

// ---- base

class THxCertificateExtension : public THxPersistent {
    TESSALY_CLASS(THxCertificateExtension, THxPersistent)
public:
    // Stores the three values without decoding: objects are made through Create,
    // which decodes before anyone sees the object.
    THxCertificateExtension(const std::string& oid, bool critical, const TBytes& value);

    // The extension of class T, its value decoded; a decoding error leaves no object.
    template <class T>
    static std::unique_ptr<T> Create(const std::string& oid, bool critical, const TBytes& value) {
        auto extension = std::make_unique<T>(oid, critical, value);
        extension->Decode(extension->FValue);
        return extension;
    }

    const THxOId& OId() const { return FOId; }
    bool Critical() const { return FCritical; }
    const TBytes& Value() const { return FValue; }

    // Fills the typed fields from the encoded value; nothing in the base class.
    virtual void Decode(const TBytes& value) { (void)value; }
    // The base class: the value as lower-case hexadecimal.
    virtual std::string GetText() const;

    // A new object of this very class decoded afresh from the same three values (a
    // generic object stays generic whatever its identifier).
    std::unique_ptr<THxPersistent> Clone() const override;
    // Copies identifier, flag and value from any extension, then decodes them with
    // this object's own decoder.
    void Assign(const THxPersistent* source) override;

protected:
    virtual std::unique_ptr<THxCertificateExtension> NewOfClass() const;

    THxOId FOId;
    bool FCritical = false;
    TBytes FValue;
};

// Declares the class-name members, the inherited constructor and the Clone of an
// extension class.
#define TESSALY_EXTENSION_CLASS(Name, Base)                                                                  \
    TESSALY_CLASS(Name, Base)                                                                                \
public:                                                                                                      \
    using Base::Base;                                                                                        \
                                                                                                             \
protected:                                                                                                   \
    std::unique_ptr<THxCertificateExtension> NewOfClass() const override {                                   \
        return THxCertificateExtension::Create<Name>(FOId.Value(), FCritical, FValue);                       \
    }                                                                                                        \
                                                                                                             \
public:

// A class reference of an extension class: equal only for that same class.
using THxCertificateExtensionClass = TClassRef;

using THxExtensionMaker = std::unique_ptr<THxCertificateExtension> (*)(const std::string& oid, bool critical,
                                                                       const TBytes& value);

// The class the factory gives an identifier (exact dotted text; the generic class
// for any identifier it does not list) and the maker of that class.
THxCertificateExtensionClass ExtensionClassFor(const std::string& oid);
THxExtensionMaker ExtensionMakerFor(const std::string& oid);
// An extension of the identifier's class, decoded.
std::unique_ptr<THxCertificateExtension> CreateExtension(const std::string& oid, bool critical,
                                                         const TBytes& value);

// The factory's rows: one identifier and its class each (two identifiers of basic
// constraints and of the authority key identifier share a class).
struct THxExtensionFactoryRow {
    const char* OId;
    THxCertificateExtensionClass (*ClassOf)();
    THxExtensionMaker Make;
};
const std::vector<THxExtensionFactoryRow>& ExtensionFactoryRows();

class THxExtensions : public THxPersistentObjectList {
    TESSALY_CLASS(THxExtensions, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxCertificateExtension>(); }

    // Empties the list, then one extension per item of the node (items with
    // "ExtnID", "Critical" and "ExtnValue"; an absent node has none). The first
    // extension that fails to decode raises; the ones before it stay in the list.
    void Parse(THxLexemInfo* node);
    // The first item whose class is exactly cls (a descendant does not match); null
    // when none.
    THxCertificateExtension* FindExtensionByClass(const THxCertificateExtensionClass& cls) const;
    template <class T> T* FindExtension() const {
        return static_cast<T*>(FindExtensionByClass(ClassRef<T>()));
    }
    THxCertificateExtension* GetExtension(int index) const {
        return static_cast<THxCertificateExtension*>(Items(index));
    }
    // Null raises seInvalidInputArgs.
    void SetExtension(int index, std::unique_ptr<THxCertificateExtension> value);
};

// Forwarders through which the certificate, revocation-list, PKCS#12 and CMS code fill
// and protect the support objects.
class THxASNUtils {
public:
    THxASNUtils() = delete;
    static void ParseAlgorithmIdentifier(THxASN1AlgorithmIdentifier* algorithm, THxLexemInfo* node);
    static void ParseDistinguishedName(THxDistinguishedName* name, THxLexemInfo* node);
    static void ParsePKCS7Attributes(THxPKCS7Attributes* attributes, THxLexemInfo* node);
    static void ParseExtensions(THxExtensions* extensions, THxLexemInfo* node);
    static void SetOIdOnChanging(THxOId* oid, std::function<void(TObject*)> handler);
    static void SetOIdOnChanged(THxOId* oid, std::function<void(TObject*)> handler);
    static void SetOIdReadOnly(THxOId* oid, bool value);
    static void SetAlgorithmIdentifierReadOnly(THxASN1AlgorithmIdentifier* algorithm, bool value);
};

// ---- key and constraint extensions

// Identifiers "2.5.29.19" and the older "2.5.29.10" (a subject-type bit string).
class THxCertBasicConstraintsExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertBasicConstraintsExtension, THxCertificateExtension)
    bool CA() const { return FCA; }
    bool HasPathLenConstraint() const { return FHasPathLenConstraint; }
    // The INTEGER, a value past the largest 32-bit count held as that count; 0 when
    // absent or negative.
    int32_t PathLenConstraint() const { return FPathLenConstraint; }
    // A negative INTEGER, outside the constraint's range 0..MAX: the extension and its
    // certificate are invalid.
    bool PathLenNegative() const { return FPathLenNegative; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    bool FCA = false;
    bool FHasPathLenConstraint = false;
    bool FPathLenNegative = false;
    int32_t FPathLenConstraint = 0;
};

enum THxKeyUsageFlag : uint8_t {
    kfDigitalSignature,
    kfNonRepudiation,
    kfKeyEncipherment,
    kfDataEncipherment,
    kfKeyAgreement,
    kfKeyCertSign,
    kfCRLSign,
    kfEncipherOnly,
    kfDecipherOnly
};
using THxKeyUsageFlags = TEnumSet<THxKeyUsageFlag, 16>;

namespace HxCertificateExtensionConsts {
constexpr const char* KeyUsageNames[] = {"Digital Signature", "Non-Repudiation", "Key Encipherment",
                                         "Data Encipherment", "Key Agreement",   "Certificate Signing",
                                         "CRL Signing",       "Encipher Only",   "Decipher Only"};
static_assert(std::size(KeyUsageNames) == kfDecipherOnly + 1, "one name per key-usage flag");
} // namespace HxCertificateExtensionConsts

class THxCertKeyUsageExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertKeyUsageExtension, THxCertificateExtension)
    THxKeyUsageFlags KeyUsage() const { return FKeyUsage; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxKeyUsageFlags FKeyUsage;
};

class THxCertExtendedKeyUsageExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertExtendedKeyUsageExtension, THxCertificateExtension)
    const THxOIds& Usages() const { return FUsages; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxOIds FUsages;
};

class THxCertSubjectKeyIdExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertSubjectKeyIdExtension, THxCertificateExtension)
    // Lower-case hexadecimal.
    const std::string& KeyIdentifier() const { return FKeyIdentifier; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override { return FKeyIdentifier; }

private:
    std::string FKeyIdentifier;
};

// Identifiers "2.5.29.35" and the older "2.5.29.1", whose issuer is a list of bare
// directory names (general names of no kind whose value is the name's text).
class THxCertAuthorityKeyIdExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertAuthorityKeyIdExtension, THxCertificateExtension)
    // Lower-case hexadecimal; empty when absent.
    const std::string& KeyIdentifier() const { return FKeyIdentifier; }
    // The serial number's content octets in upper-case hexadecimal, leading zero
    // octets kept; empty when absent.
    const std::string& CertSerialNumber() const { return FCertSerialNumber; }
    const THxGeneralNames& CertIssuer() const { return FCertIssuer; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    std::string FKeyIdentifier;
    std::string FCertSerialNumber;
    THxGeneralNames FCertIssuer;
};

// ---- policies

struct THxQualifier {
    std::string QualifierId;
    std::string CPSuri;
    std::string Organization;
    std::string ExplicitText;
};

class THxPolicy : public THxPersistent {
    TESSALY_CLASS(THxPolicy, THxPersistent)
public:
    std::string PolicyIdentifier;
    std::vector<THxQualifier> Qualifiers;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;
};

class THxPolicyList : public THxPersistentObjectList {
    TESSALY_CLASS(THxPolicyList, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxPolicy>(); }
    THxPolicy* GetPolicy(int index) const { return static_cast<THxPolicy*>(Items(index)); }
    // Null raises seInvalidInputArgs.
    void SetPolicy(int index, std::unique_ptr<THxPolicy> value) { SetItems(index, std::move(value)); }
};

class THxCertPoliciesExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertPoliciesExtension, THxCertificateExtension)
    const THxPolicyList& Policies() const { return FPolicies; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxPolicyList FPolicies;
};

class THxPolicyMapping : public THxPersistent {
    TESSALY_CLASS(THxPolicyMapping, THxPersistent)
public:
    THxPolicyMapping() = default;
    THxPolicyMapping(const std::string& issuerDomainPolicy, const std::string& subjectDomainPolicy)
        : FIssuerDomainPolicy(issuerDomainPolicy), FSubjectDomainPolicy(subjectDomainPolicy) {}
    const THxOId& IssuerDomainPolicy() const { return FIssuerDomainPolicy; }
    const THxOId& SubjectDomainPolicy() const { return FSubjectDomainPolicy; }

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxOId FIssuerDomainPolicy;
    THxOId FSubjectDomainPolicy;
};

class THxPolicyMappingList : public THxPersistentObjectList {
    TESSALY_CLASS(THxPolicyMappingList, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxPolicyMapping>(); }
    THxPolicyMapping* GetMapping(int index) const { return static_cast<THxPolicyMapping*>(Items(index)); }
    void SetMapping(int index, std::unique_ptr<THxPolicyMapping> value) { SetItems(index, std::move(value)); }
};

class THxCertPolicyMappingsExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertPolicyMappingsExtension, THxCertificateExtension)
    const THxPolicyMappingList& PolicyMappings() const { return FPolicyMappings; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxPolicyMappingList FPolicyMappings;
};

// ---- names

// The common part of the subject and issuer alternative names; the factory makes
// only the two subclasses.
class THxCertAlternativeNameExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertAlternativeNameExtension, THxCertificateExtension)
    const THxGeneralNames& GeneralNames() const { return FGeneralNames; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override { return FGeneralNames.GetText(); }

private:
    THxGeneralNames FGeneralNames;
};

class THxCertSubjectAlternativeNameExtension : public THxCertAlternativeNameExtension {
    TESSALY_EXTENSION_CLASS(THxCertSubjectAlternativeNameExtension, THxCertAlternativeNameExtension)
};

class THxCertIssuerAlternativeNameExtension : public THxCertAlternativeNameExtension {
    TESSALY_EXTENSION_CLASS(THxCertIssuerAlternativeNameExtension, THxCertAlternativeNameExtension)
};

class THxCertSubjectDirectoryAttributesExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertSubjectDirectoryAttributesExtension, THxCertificateExtension)
    const THxPKCS7Attributes& Attributes() const { return FAttributes; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxPKCS7Attributes FAttributes;
};

// One subtree of a name constraint: a base name of any kind (an IP address base
// holds address and mask, "c0 a8 00 00 ff ff 00 00"), the minimum distance (0 when
// absent) and the maximum, when there is one.
class THxGeneralSubtree : public THxPersistent {
    TESSALY_CLASS(THxGeneralSubtree, THxPersistent)
public:
    const THxGeneralName& Base() const { return FBase; }
    int64_t Minimum() const { return FMinimum; }
    bool HasMaximum() const { return FHasMaximum; }
    int64_t Maximum() const { return FMaximum; }
    // A GeneralSubtree node (children "Base", "Minimum", "Maximum").
    void Parse(THxLexemInfo* node);
    std::string GetText() const;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;

private:
    THxGeneralName FBase;
    int64_t FMinimum = 0;
    bool FHasMaximum = false;
    int64_t FMaximum = 0;
};

class THxGeneralSubtrees : public THxPersistentObjectList {
    TESSALY_CLASS(THxGeneralSubtrees, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxGeneralSubtree>(); }
    THxGeneralSubtree* GetSubtree(int index) const { return static_cast<THxGeneralSubtree*>(Items(index)); }
    void SetSubtree(int index, std::unique_ptr<THxGeneralSubtree> value) {
        SetItems(index, std::move(value));
    }
};

// Identifier "2.5.29.30": the permitted and excluded subtrees a CA puts on the names
// of the certificates below it.
class THxCertNameConstraintsExtension : public THxCertificateExtension {
    TESSALY_EXTENSION_CLASS(THxCertNameConstraintsExtension, THxCertificateExtension)
    const THxGeneralSubtrees& PermittedSubtrees() const { return FPermittedSubtrees; }
    const THxGeneralSubtrees& ExcludedSubtrees() const { return FExcludedSubtrees; }
    void Decode(const TBytes& value) override;
    std::string GetText() const override;

private:
    THxGeneralSubtrees FPermittedSubtrees;
    THxGeneralSubtrees FExcludedSubtrees;
};

// ---- shared by the decoders of every family

namespace detail {
// Parses the value with the template; a mismatch raises seWrongExtensionData.
void ParseExtensionValue(THxASN1Compiler& asn, THxASN1Description description, const TBytes& value);
// A date-time as "yyyy-mm-dd", followed by " hh:mm:ss" unless the time of day is
// 00:00:00 (milliseconds are not shown).
std::string ExtensionDateTimeText(TDateTime value);
} // namespace detail

void HxCertificateExtensionInitialize();
void HxCertificateExtensionFinalize();

} // namespace tessaly
