// Extension base, list, factory and the certificate-side extension classes.

#include "pki/HxCertificateExtension.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pki/HxCertificateExtensionCRL.h"
#include "pki/HxCertificateExtensionSCT.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"

namespace tessaly {

namespace {

// This is a plain pointer, so the text builders wrap the literal before it, as in std::string(";
// ") + CRLF; two character pointers cannot be added.
constexpr const char* CRLF = "\r\n";
// This identifier and the authority key one below pick between two templates in Decode by text
// comparison with FOId.Value(). ExtensionFactoryRows spells the same identifiers out again, so a
// change must be made in both places, or the class is made but reads its value with the other
// template.
constexpr const char* OIdBasicConstraintsOld = "2.5.29.10";
constexpr const char* OIdAuthorityKeyId = "2.5.29.35";
constexpr const char* OIdCPS = "1.3.6.1.5.5.7.2.1";
constexpr const char* OIdUserNotice = "1.3.6.1.5.5.7.2.2";

// Marked noreturn because callers carry on as if the check had passed: in the policy decoder the
// line after a failed name test already reads the field that the test guards.
[[noreturn]] void WrongData() {
    throw EHxError(seWrongExtensionData);
}

// The name the OID table gives a dotted identifier, else the identifier.
std::string DisplayName(const std::string& dotted) {
    THxOId oid(dotted);
    return oid.GetDisplayName();
}

// A directory attribute's value as its type shows it; a value that does not read as
// its type (a time that is no time) shows its octets, so the text never fails.
std::string AttributeValueText(const THxASN1Attribute& value) {
    try {
        return value.GetValueAsString();
    } catch (const EHxError&) {
    } catch (const EConvertError&) {
    }
    // Reached only from the two empty handlers above. Other exception types still leave the
    // function.
    return BytesToHex(value.Data());
}

// Builds one table row for class T. Neither lambda captures anything, so both convert to the plain
// function pointers that the row holds. T is bound here at compile time, which is how a lookup by
// text ends in Create<T> without a switch over classes.
template <class T> THxExtensionFactoryRow Row(const char* oid) {
    return THxExtensionFactoryRow{oid, [] { return ClassRef<T>(); },
                                  [](const std::string& id, bool critical,
                                     const TBytes& value) -> std::unique_ptr<THxCertificateExtension> {
                                      return THxCertificateExtension::Create<T>(id, critical, value);
                                  }};
}

// The maker for identifiers without a row. The base Decode does nothing, so an unknown extension
// is kept with its identifier, flag and bytes instead of being rejected, and its text is the
// hexadecimal of the value.
std::unique_ptr<THxCertificateExtension> MakeGeneric(const std::string& oid, bool critical,
                                                     const TBytes& value) {
    return THxCertificateExtension::Create<THxCertificateExtension>(oid, critical, value);
}

} // namespace

namespace detail {

void ParseExtensionValue(THxASN1Compiler& asn, THxASN1Description description, const TBytes& value) {
    if (!asn.Parse(description, value))
        WrongData();
}

std::string ExtensionDateTimeText(TDateTime value) {
    int year, month, day, hour, minute, second, msec;
    try {
        DecodeDateTime(value, year, month, day, hour, minute, second, msec);
    } catch (const EConvertError&) {
        // A timestamp past the calendar's years 1 to 9999 (an SCT's 64-bit
        // milliseconds reach far beyond): shown as its day number.
        return FloatToStr(value);
    }
    char text[32];
    // The test looks at whole seconds only, so a time half a second past midnight prints as a bare
    // date. The longest text for a four-digit year, such as "9999-12-31 23:59:59", has 19
    // characters and fits the buffer with its terminator.
    if (hour == 0 && minute == 0 && second == 0)
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                      second);
    return text;
}

} // namespace detail

// ---- THxCertificateExtension

THxCertificateExtension::THxCertificateExtension(const std::string& oid, bool critical, const TBytes& value)
    : FOId(oid), FCritical(critical), FValue(value) {}

std::string THxCertificateExtension::GetText() const {
    return BytesToHex(FValue);
}

// The virtual step behind Clone. TESSALY_EXTENSION_CLASS overrides it in each class that uses the
// macro; an extension class declared without it would inherit an override that makes a base-class
// object, and its clones would lose their typed fields.
std::unique_ptr<THxCertificateExtension> THxCertificateExtension::NewOfClass() const {
    return Create<THxCertificateExtension>(FOId.Value(), FCritical, FValue);
}

std::unique_ptr<THxPersistent> THxCertificateExtension::Clone() const {
    return NewOfClass();
}

void THxCertificateExtension::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxCertificateExtension*>(source);
    // A null source takes this path too, since dynamic_cast of a null pointer gives null.
    // AssignError has to leave by exception, because the code below dereferences other.
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FOId.Assign(&other->FOId);
    FCritical = other->FCritical;
    FValue = other->FValue;
    // Decoding comes last because some decoders read FOId to choose a template. The decoder is
    // that of this object's class, not of the source's, so a key usage object assigned from a
    // basic constraints object tries to read those bytes as key usage.
    Decode(FValue);
}

// ---- factory

const std::vector<THxExtensionFactoryRow>& ExtensionFactoryRows() {
    // Built on the first call and then shared by reference. FindRow returns the first match, so a
    // second row for the same identifier would never be reached. Two identifiers may name one
    // class, as the first two rows do; the object's own OId() then tells which one it was made
    // from.
    static const std::vector<THxExtensionFactoryRow> rows = {
        Row<THxCertBasicConstraintsExtension>("2.5.29.10"),
        Row<THxCertBasicConstraintsExtension>("2.5.29.19"),
        Row<THxCertKeyUsageExtension>("2.5.29.15"),
        Row<THxCertExtendedKeyUsageExtension>("2.5.29.37"),
        Row<THxCertSubjectKeyIdExtension>("2.5.29.14"),
        Row<THxCertAuthorityKeyIdExtension>("2.5.29.35"),
        Row<THxCertAuthorityKeyIdExtension>("2.5.29.1"),
        Row<THxCertSubjectAlternativeNameExtension>("2.5.29.17"),
        Row<THxCertIssuerAlternativeNameExtension>("2.5.29.18"),
        Row<THxCertSubjectDirectoryAttributesExtension>("2.5.29.9"),
        Row<THxCertPoliciesExtension>("2.5.29.32"),
        Row<THxCertPolicyMappingsExtension>("2.5.29.33"),
        Row<THxCertCRLDistributionPointsExtension>("2.5.29.31"),
        Row<THxCertFreshestCRLExtension>("2.5.29.46"),
        Row<THxCertAuthorityInfoAccessExtension>("1.3.6.1.5.5.7.1.1"),
        Row<THxCertSubjectInfoAccessExtension>("1.3.6.1.5.5.7.1.11"),
        Row<THxCRLNumberExtension>("2.5.29.20"),
        Row<THxCRLDeltaIndicatorExtension>("2.5.29.27"),
        Row<THxCRLIssuingDistributionPointExtension>("2.5.29.28"),
        Row<THxCRLReasonCodeExtension>("2.5.29.21"),
        Row<THxCRLInvalidityDateExtension>("2.5.29.24"),
        Row<THxCRLCertificateIssuerExtension>("2.5.29.29"),
        Row<THxCertSignedCertificateTimestampListExtension>("1.3.6.1.4.1.11129.2.4.2"),
        Row<THxCertNameConstraintsExtension>("2.5.29.30"),
    };
    return rows;
}

namespace {
const THxExtensionFactoryRow* FindRow(const std::string& oid) {
    for (const THxExtensionFactoryRow& row : ExtensionFactoryRows())
        if (oid == row.OId)
            return &row;
    return nullptr;
}
} // namespace

THxCertificateExtensionClass ExtensionClassFor(const std::string& oid) {
    const THxExtensionFactoryRow* row = FindRow(oid);
    return row != nullptr ? row->ClassOf() : ClassRef<THxCertificateExtension>();
}

// Gives a callable maker for every identifier, falling back to MakeGeneric, which is why
// CreateExtension can call the result without testing it.
THxExtensionMaker ExtensionMakerFor(const std::string& oid) {
    const THxExtensionFactoryRow* row = FindRow(oid);
    return row != nullptr ? row->Make : &MakeGeneric;
}

std::unique_ptr<THxCertificateExtension> CreateExtension(const std::string& oid, bool critical,
                                                         const TBytes& value) {
    return ExtensionMakerFor(oid)(oid, critical, value);
}

// ---- THxExtensions

void THxExtensions::Parse(THxLexemInfo* node) {
    // Emptying comes before the test for an absent node, so parsing a certificate without
    // extensions also removes what an earlier parse left in the list.
    Clear();
    if (node == nullptr || node->GetIsNull())
        return;
    for (int32_t i = 0; i < node->GetCount(); ++i) {
        THxLexemInfo* item = node->GetItem(i);
        const std::string oid = item->GetValueByName("ExtnID")->GetAsOId();
        const bool critical = item->GetValueByName("Critical")->GetAsBoolean();
        const TBytes value = item->GetValueByName("ExtnValue")->GetAsBytes();
        // Items are added in the order of the node with no test for repeats. If an identifier
        // occurs twice, both objects are in the list and FindExtensionByClass returns the earlier
        // one.
        Add(CreateExtension(oid, critical, value));
    }
}

THxCertificateExtension* THxExtensions::FindExtensionByClass(const THxCertificateExtensionClass& cls) const {
    for (int i = 0; i < Count(); ++i) {
        THxCertificateExtension* item = GetExtension(i);
        // The match is on the class name, so it is exact. Looking for
        // THxCertAlternativeNameExtension in a parsed list gives null even when a subject
        // alternative name is there, because the factory makes only its subclasses. The same
        // exactness is what lets FindExtension<T> use a static_cast on the result.
        if (std::strcmp(item->ClassName(), cls.Name) == 0)
            return item;
    }
    return nullptr;
}

void THxExtensions::SetExtension(int index, std::unique_ptr<THxCertificateExtension> value) {
    if (value == nullptr)
        throw EHxError(seInvalidInputArgs);
    SetItems(index, std::move(value));
}

// ---- THxASNUtils

void THxASNUtils::ParseAlgorithmIdentifier(THxASN1AlgorithmIdentifier* algorithm, THxLexemInfo* node) {
    algorithm->Parse(node);
}

void THxASNUtils::ParseDistinguishedName(THxDistinguishedName* name, THxLexemInfo* node) {
    name->Parse(node);
}

void THxASNUtils::ParsePKCS7Attributes(THxPKCS7Attributes* attributes, THxLexemInfo* node) {
    attributes->Parse(node);
}

void THxASNUtils::ParseExtensions(THxExtensions* extensions, THxLexemInfo* node) {
    extensions->Parse(node);
}

void THxASNUtils::SetOIdOnChanging(THxOId* oid, std::function<void(TObject*)> handler) {
    oid->OnChanging = std::move(handler);
}

void THxASNUtils::SetOIdOnChanged(THxOId* oid, std::function<void(TObject*)> handler) {
    oid->OnChanged = std::move(handler);
}

void THxASNUtils::SetOIdReadOnly(THxOId* oid, bool value) {
    oid->SetReadOnly(value);
}

void THxASNUtils::SetAlgorithmIdentifierReadOnly(THxASN1AlgorithmIdentifier* algorithm, bool value) {
    algorithm->SetReadOnly(value);
}

// ---- basic constraints

void THxCertBasicConstraintsExtension::Decode(const TBytes& value) {
    // Decode can run again on the same object through Assign, so every field goes back to its
    // default first. Without this a new value that has no length would keep the constraint of the
    // old one. The other decoders clear their fields for the same reason.
    FCA = false;
    FHasPathLenConstraint = false;
    FPathLenNegative = false;
    FPathLenConstraint = 0;
    THxASN1Compiler asn;
    if (FOId.Value() == OIdBasicConstraintsOld) {
        detail::ParseExtensionValue(asn, asn1_BASIC_CONSTRAINTS_EXTENSION_DESC, value);
        const TBytes subjectType = asn.GetValueByName("SubjectType")->GetAsBytes();
        // In the older form the first bit of the subject type marks a CA and the other bits are
        // not looked at: a first octet of 0x80 or 0xC0 gives true, 0x40 gives false. An empty bit
        // string gives false as well.
        FCA = !subjectType.empty() && (subjectType[0] & 0x80) != 0;
    } else {
        detail::ParseExtensionValue(asn, asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC, value);
        FCA = asn.GetValueByName("CA")->GetAsBoolean();
    }
    THxLexemInfo* len = asn.GetValueByName("Len");
    if (!len->GetIsNull()) {
        FHasPathLenConstraint = true;
        // From the content octets, so that no length converts with an error: a length
        // past the largest 32-bit count limits nothing a chain can reach and becomes
        // that count; a negative one (the sign bit set) is invalid, not a large count.
        const TBytes octets = len->GetAsBytes();
        // Only the first content octet carries the sign. 80 is negative, while 00 80 is the
        // positive number 128, its leading zero octet being there just to keep the sign bit clear.
        if (!octets.empty() && (octets[0] & 0x80) != 0) {
            FPathLenNegative = true;
        } else {
            uint64_t count = 0;
            for (uint8_t octet : octets) {
                count = (count << 8) | octet;
                // Tested after each octet, so a long INTEGER stops the loop before the 64-bit
                // count can overflow. The octets 01 00 00 00 00 reach 0x100000000 on the fifth
                // step and become 2147483647; 00 80 ends normally at 128.
                if (count > INT32_MAX) {
                    count = INT32_MAX;
                    break;
                }
            }
            FPathLenConstraint = static_cast<int32_t>(count);
        }
    }
}

std::string THxCertBasicConstraintsExtension::GetText() const {
    // The order of the tests matters: FPathLenConstraint is 0 in the absent and the negative case
    // too, so both must be ruled out before the number is shown. "Path Length Constraint=0"
    // therefore stands for a real limit of zero.
    return std::string("Subject Type=") + (FCA ? "CA" : "End Entity") + "; Path Length Constraint=" +
           (!FHasPathLenConstraint ? std::string("None")
            : FPathLenNegative     ? std::string("Negative")
                                   : IntToStr(FPathLenConstraint));
}

// ---- key usage

void THxCertKeyUsageExtension::Decode(const TBytes& value) {
    FKeyUsage.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_KEY_USAGE_EXTENSION_DESC, value);
    const TBytes bits = asn.GetValueByName("Data")->GetAsBytes();
    // Flag n is bit n counted from the top of the first octet, so the enum order is the bit order.
    // An octet of 0x06 has 0x80 >> 5 and 0x80 >> 6 set, which gives kfKeyCertSign and kfCRLSign.
    // An empty bit string leaves the set empty.
    if (!bits.empty())
        for (int flag = kfDigitalSignature; flag <= kfEncipherOnly; ++flag)
            if ((bits[0] & (0x80 >> flag)) != 0)
                FKeyUsage.Include(static_cast<THxKeyUsageFlag>(flag));
    // The ninth flag does not fit the loop above, since 0x80 >> 8 is zero; it is the top bit of a
    // second octet, which may be absent.
    if (bits.size() >= 2 && (bits[1] & 0x80) != 0)
        FKeyUsage.Include(kfDecipherOnly);
}

std::string THxCertKeyUsageExtension::GetText() const {
    std::string text;
    for (int flag = kfDigitalSignature; flag <= kfDecipherOnly; ++flag)
        if (FKeyUsage.Has(static_cast<THxKeyUsageFlag>(flag))) {
            if (!text.empty())
                text += ", ";
            // The enum value is the index into the names. The static_assert in the header checks
            // only that the counts agree, so a reordering of the enum must be repeated in the name
            // table by hand.
            text += HxCertificateExtensionConsts::KeyUsageNames[flag];
        }
    return text;
}

// ---- extended key usage

void THxCertExtendedKeyUsageExtension::Decode(const TBytes& value) {
    FUsages.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, value);
    THxLexemInfo* usages = asn.GetValueByName("Usage");
    for (int32_t i = 0; i < usages->GetCount(); ++i)
        FUsages.Add(std::make_unique<THxOId>(usages->GetItem(i)->GetValueByName("ID")->GetAsOId()));
}

std::string THxCertExtendedKeyUsageExtension::GetText() const {
    std::string text;
    for (int i = 0; i < FUsages.Count(); ++i) {
        if (i > 0)
            text += ", ";
        // The dotted identifier follows the name in brackets, so usages that share a display name
        // can still be told apart. An identifier without a name shows up twice, as in "1.2.3
        // (1.2.3)".
        text += FUsages.GetOId(i)->GetDisplayName() + " (" + FUsages.GetOId(i)->Value() + ")";
    }
    return text;
}

// ---- subject key identifier

void THxCertSubjectKeyIdExtension::Decode(const TBytes& value) {
    FKeyIdentifier.clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_SUBJECT_KEY_ID_EXTENSION_DESC, value);
    FKeyIdentifier = BytesToHex(asn.GetValueByName("Data")->GetAsBytes());
}

// ---- authority key identifier

void THxCertAuthorityKeyIdExtension::Decode(const TBytes& value) {
    FCertIssuer.Clear();
    FKeyIdentifier.clear();
    FCertSerialNumber.clear();
    THxASN1Compiler asn;
    // Decides both the template and how the issuer is read further down; the two choices must stay
    // together, because the older template yields a list of directory names and the current one a
    // list of general names.
    const bool current = FOId.Value() == OIdAuthorityKeyId;
    detail::ParseExtensionValue(
        asn, current ? asn1_AUTHORITY_KEY_ID_EXTENSION_DESC : asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2, value);
    FKeyIdentifier = BytesToHex(asn.GetValueByName("KeyID")->GetAsBytes());
    THxLexemInfo* serial = asn.GetValueByName("SerialNumber");
    // The serial keeps the upper-case hexadecimal of GetAsString, whereas BytesToHex gives the key
    // identifier in lower case. Code that compares either one with other text must use the
    // matching case.
    if (!serial->GetIsNull())
        FCertSerialNumber = serial->GetAsString();
    THxLexemInfo* issuer = asn.GetValueByName("Issuer");
    if (current) {
        FCertIssuer.Parse(issuer);
    } else if (!issuer->GetIsNull()) {
        for (int32_t i = 0; i < issuer->GetCount(); ++i) {
            THxDistinguishedName name;
            name.Parse(issuer->GetItem(i)->GetValueByName("DirectoryName"));
            auto general = std::make_unique<THxGeneralName>();
            general->SetDirectoryName(name);
            // No kind is set on the general name here, so the text of the directory name is stored
            // as its value as well.
            general->SetValue(name.GetText());
            FCertIssuer.Add(std::move(general));
        }
    }
}

std::string THxCertAuthorityKeyIdExtension::GetText() const {
    // The key identifier label is written even when there is none, so a value with just a serial
    // number of 05 reads "KeyID=; ", a line break and "Certificate SerialNumber=05".
    std::string text = "KeyID=" + FKeyIdentifier;
    if (FCertIssuer.Count() > 0)
        text += std::string("; ") + CRLF + "Certificate Issuer: " + CRLF + FCertIssuer.GetText();
    if (!FCertSerialNumber.empty())
        text += std::string("; ") + CRLF + "Certificate SerialNumber=" + FCertSerialNumber;
    return text;
}

// ---- policies

std::unique_ptr<THxPersistent> THxPolicy::Clone() const {
    auto copy = std::make_unique<THxPolicy>();
    copy->Assign(this);
    return copy;
}

void THxPolicy::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxPolicy*>(source);
    if (other == nullptr)
        AssignError(source);
    PolicyIdentifier = other->PolicyIdentifier;
    Qualifiers = other->Qualifiers;
}

void THxCertPoliciesExtension::Decode(const TBytes& value) {
    FPolicies.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CERTIFICATE_POLICIES_EXTENSION_DESC, value);
    THxLexemInfo* policies = asn.GetValueByName("Policies");
    for (int32_t i = 0; i < policies->GetCount(); ++i) {
        THxLexemInfo* item = policies->GetItem(i);
        auto policy = std::make_unique<THxPolicy>();
        policy->PolicyIdentifier = item->GetValueByName("Identifier")->GetAsOId();
        THxLexemInfo* qualifiers = item->GetValueByName("Qualifiers");
        // The qualifiers are optional; an absent node counts as zero, and the policy is then added
        // with an empty qualifier list.
        const int32_t count = qualifiers->GetIsNull() ? 0 : qualifiers->GetCount();
        for (int32_t j = 0; j < count; ++j) {
            THxLexemInfo* q = qualifiers->GetItem(j);
            THxQualifier qualifier;
            qualifier.QualifierId = q->GetValueByName("QualifierId")->GetAsOId();
            THxLexemInfo* selected = q->GetValueByName("Qualifier");
            if (qualifier.QualifierId == OIdCPS) {
                // The node is named after the alternative actually present in the value, and the
                // qualifier identifier says which one is expected. Both must agree: a CPS
                // identifier followed by a user notice raises instead of having the notice read as
                // a URI.
                if (selected->Name() != "CPSuri")
                    WrongData();
                qualifier.CPSuri = selected->GetAsString();
            } else if (qualifier.QualifierId == OIdUserNotice) {
                // A user notice carried as the IA5String alternative has no fields
                // to look for.
                if (selected->Name() != "UserNotice")
                    WrongData();
                qualifier.Organization = selected->GetValueByName("Organization")->GetAsString();
                qualifier.ExplicitText = selected->GetValueByName("ExplicitText")->GetAsString();
            } else {
                // A qualifier of any other kind fails the decoding of the whole extension; it is
                // not skipped. Supporting a further kind needs a branch here and one in GetText.
                WrongData();
            }
            policy->Qualifiers.push_back(std::move(qualifier));
        }
        FPolicies.Add(std::move(policy));
    }
}

std::string THxCertPoliciesExtension::GetText() const {
    std::string text;
    for (int p = 0; p < FPolicies.Count(); ++p) {
        const THxPolicy* policy = FPolicies.GetPolicy(p);
        if (p > 0)
            text += std::string("; ") + CRLF;
        text += "[" + IntToStr(p + 1) + "]Certificate Policy: " + CRLF +
                "Policy Identifier=" + DisplayName(policy->PolicyIdentifier);
        for (size_t q = 0; q < policy->Qualifiers.size(); ++q) {
            const THxQualifier& qualifier = policy->Qualifiers[q];
            // Both numbers count from one: the policy, then the qualifier within it. The first
            // qualifier of the second policy has p = 1 and q = 0 and is headed "[2,1]Policy
            // Qualifier Info: ".
            text += std::string("; ") + CRLF + "[" + IntToStr(p + 1) + "," +
                    IntToStr(static_cast<int64_t>(q) + 1) + "]Policy Qualifier Info: " + CRLF +
                    "Policy Qualifier Id=" + DisplayName(qualifier.QualifierId) + "; Qualifier: ";
            if (qualifier.QualifierId == OIdCPS) {
                text += qualifier.CPSuri;
            } else if (qualifier.QualifierId == OIdUserNotice) {
                if (!qualifier.Organization.empty())
                    text += "Organization=" + qualifier.Organization + "; ";
                text += "Explicit Text=" + qualifier.ExplicitText;
            }
        }
    }
    return text;
}

std::unique_ptr<THxPersistent> THxPolicyMapping::Clone() const {
    auto copy = std::make_unique<THxPolicyMapping>();
    copy->Assign(this);
    return copy;
}

void THxPolicyMapping::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxPolicyMapping*>(source);
    if (other == nullptr)
        AssignError(source);
    FIssuerDomainPolicy.Assign(&other->FIssuerDomainPolicy);
    FSubjectDomainPolicy.Assign(&other->FSubjectDomainPolicy);
}

void THxCertPolicyMappingsExtension::Decode(const TBytes& value) {
    FPolicyMappings.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_POLICY_MAPPINGS_EXTENSION_DESC, value);
    THxLexemInfo* mappings = asn.GetValueByName("PolicyMappings");
    for (int32_t i = 0; i < mappings->GetCount(); ++i) {
        THxLexemInfo* item = mappings->GetItem(i);
        FPolicyMappings.Add(
            std::make_unique<THxPolicyMapping>(item->GetValueByName("IssuerDomainPolicy")->GetAsOId(),
                                               item->GetValueByName("SubjectDomainPolicy")->GetAsOId()));
    }
}

std::string THxCertPolicyMappingsExtension::GetText() const {
    std::string text;
    for (int i = 0; i < FPolicyMappings.Count(); ++i) {
        const THxPolicyMapping* mapping = FPolicyMappings.GetMapping(i);
        if (i > 0)
            text += std::string("; ") + CRLF;
        text += "Issuer Domain Policy=" + mapping->IssuerDomainPolicy().GetDisplayName() +
                ", Subject Domain Policy=" + mapping->SubjectDomainPolicy().GetDisplayName();
    }
    return text;
}

// ---- names

void THxCertAlternativeNameExtension::Decode(const TBytes& value) {
    FGeneralNames.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_ALTERNATIVE_NAME_EXTENSION_DESC, value);
    FGeneralNames.Parse(asn.GetValueByName("GeneralNames"));
}

void THxCertSubjectDirectoryAttributesExtension::Decode(const TBytes& value) {
    FAttributes.Clear();
    THxASN1Compiler asn;
    // The extension is a SEQUENCE OF Attribute; the attribute-list template reads a
    // SET OF, which differs only in the outer identifier octet, so a SEQUENCE is read
    // as that SET (a SET stays accepted).
    TBytes asSet = value;
    // Only the local copy is changed, so Value() still returns the SEQUENCE as it was read. Both
    // identifiers are one octet long, so the length and content that follow need no adjustment: 30
    // 0B becomes 31 0B.
    if (!asSet.empty() && asSet[0] == 0x30)
        asSet[0] = 0x31;
    detail::ParseExtensionValue(asn, asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC, asSet);
    THxLexemInfo* attributes = asn.GetValueByName("Attributes");
    for (int32_t i = 0; i < attributes->GetCount(); ++i) {
        auto attribute = std::make_unique<THxPKCS7Attribute>();
        attribute->Parse(attributes->GetItem(i));
        FAttributes.Add(std::move(attribute));
    }
}

std::string THxCertSubjectDirectoryAttributesExtension::GetText() const {
    std::string text;
    for (int i = 0; i < FAttributes.Count(); ++i) {
        const THxPKCS7Attribute* attribute = FAttributes.GetAttribute(i);
        if (i > 0)
            text += std::string("; ") + CRLF;
        text += attribute->AttrType().GetDisplayName() + ": ";
        for (int j = 0; j < attribute->GetCount(); ++j) {
            if (j > 0)
                text += ", ";
            text += AttributeValueText(*attribute->GetValue(j));
        }
    }
    return text;
}

// ---- name constraints

void THxGeneralSubtree::Parse(THxLexemInfo* node) {
    // Reads into a fresh object and copies it over at the end. An error while reading a child then
    // leaves this subtree as it was, and fields absent from the node take the defaults of a new
    // object, not values from an earlier parse.
    THxGeneralSubtree parsed;
    parsed.FBase.Parse(node->GetValueByName("Base"));
    THxLexemInfo* minimum = node->GetValueByName("Minimum");
    if (!minimum->GetIsNull())
        parsed.FMinimum = minimum->GetAsInteger();
    THxLexemInfo* maximum = node->GetValueByName("Maximum");
    if (!maximum->GetIsNull()) {
        parsed.FHasMaximum = true;
        parsed.FMaximum = maximum->GetAsInteger();
    }
    Assign(&parsed);
}

std::string THxGeneralSubtree::GetText() const {
    std::string text = FBase.GetText();
    // A minimum of 0 is the default and is left out, so an explicit 0 reads like an absent one. A
    // maximum of 0 is shown, because its presence is kept in a separate flag; FMaximum means
    // nothing while that flag is false.
    if (FMinimum != 0)
        text += "; Minimum=" + IntToStr(FMinimum);
    if (FHasMaximum)
        text += "; Maximum=" + IntToStr(FMaximum);
    return text;
}

std::unique_ptr<THxPersistent> THxGeneralSubtree::Clone() const {
    auto copy = std::make_unique<THxGeneralSubtree>();
    copy->Assign(this);
    return copy;
}

void THxGeneralSubtree::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxGeneralSubtree*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FBase.Assign(&other->FBase);
    FMinimum = other->FMinimum;
    FHasMaximum = other->FHasMaximum;
    FMaximum = other->FMaximum;
}

namespace {
// Appends to the list without clearing it, so the caller must empty it first, as Decode does
// below. An absent node adds nothing.
void ParseSubtrees(THxLexemInfo* node, THxGeneralSubtrees& subtrees) {
    if (node->GetIsNull())
        return;
    for (int32_t i = 0; i < node->GetCount(); ++i) {
        auto subtree = std::make_unique<THxGeneralSubtree>();
        subtree->Parse(node->GetItem(i));
        subtrees.Add(std::move(subtree));
    }
}

std::string SubtreesText(const char* heading, const THxGeneralSubtrees& subtrees) {
    std::string text = std::string(heading) + CRLF;
    for (int i = 0; i < subtrees.Count(); ++i) {
        if (i > 0)
            text += std::string("; ") + CRLF;
        text += subtrees.GetSubtree(i)->GetText();
    }
    return text;
}
} // namespace

void THxCertNameConstraintsExtension::Decode(const TBytes& value) {
    FPermittedSubtrees.Clear();
    FExcludedSubtrees.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_NAME_CONSTRAINTS_EXTENSION_DESC, value);
    ParseSubtrees(asn.GetValueByName("PermittedSubtrees"), FPermittedSubtrees);
    ParseSubtrees(asn.GetValueByName("ExcludedSubtrees"), FExcludedSubtrees);
}

std::string THxCertNameConstraintsExtension::GetText() const {
    std::string text;
    if (FPermittedSubtrees.Count() > 0)
        text += SubtreesText("Permitted: ", FPermittedSubtrees);
    if (FExcludedSubtrees.Count() > 0) {
        // The separator is needed only when permitted subtrees were written before. With excluded
        // subtrees alone the text starts directly with "Excluded: ", and with neither it is empty.
        if (!text.empty())
            text += std::string("; ") + CRLF;
        text += SubtreesText("Excluded: ", FExcludedSubtrees);
    }
    return text;
}

// ---- unit

// The unit's tables are constant data: nothing to set up or release.
void HxCertificateExtensionInitialize() {}
void HxCertificateExtensionFinalize() {}

} // namespace tessaly
