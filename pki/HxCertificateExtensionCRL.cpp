// Distribution-point, information-access and revocation-list extensions.

#include "pki/HxCertificateExtensionCRL.h"

#include "runtime/QvStrFunctions.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Turns the revocation-related extensions of certificates and revocation lists from encoded bytes
// into typed fields, and those fields into readable multi-line text. Each Decode resets its
// fields, runs detail::ParseExtensionValue with an ASN.1 description, then picks the parsed nodes
// by name; GetText later reads just the stored fields, so it shows the reset or default state
// until a Decode has succeeded. Distribution points and access descriptions are built as separate
// objects and handed to a list owned by the extension. The parsing of names and reason flags is
// shared between distribution points and the issuing distribution point extension.
constexpr const char* CRLF = "\r\n";

const char* BoolText(bool value) {
    return value ? "True" : "False";
}

} // namespace

// A switch is needed because the enum follows the flag bits, not these codes: casting code 1 would
// give crCACompromise instead of crKeyCompromise, and code 9 maps to crPrivilegeWithdrawn, whose
// enum value is 6.
THxCRLReason ReasonCodeToReason(int64_t code) {
    switch (code) {
    case 1:
        return crKeyCompromise;
    case 2:
        return crCACompromise;
    case 3:
        return crAffiliationChanged;
    case 4:
        return crSuperseded;
    case 5:
        return crCessationOfOperation;
    case 6:
        return crCertificateHold;
    case 8:
        return crRemoveFromCRL;
    case 9:
        return crPrivilegeWithdrawn;
    case 10:
        return crAACompromise;
    default:
        return crUnspecified;
    }
}

// ---- THxCRLDistributionPoint

void THxCRLDistributionPoint::ParseName(THxLexemInfo* node, THxGeneralNames& names) {
    // The name is optional in both structures that use this helper, so an absent node leaves names
    // as the caller passed it. The helper doesn't clear the list itself; callers pass a fresh or
    // cleared one.
    if (node == nullptr || node->GetIsNull())
        return;
    // The node's own name tells which alternative of the choice was encoded. A node with any other
    // name adds nothing.
    if (SameText(node->Name(), "FullName")) {
        names.Parse(node);
    } else if (SameText(node->Name(), "NameRelativeToCRLIssuer")) {
        // A relative name is just a fragment of a distinguished name, so its text is wrapped in a
        // general name with its own kind. That lets callers read both alternatives through one
        // THxGeneralNames.
        THxRelativeDistinguishedName rdn;
        rdn.Parse(node);
        auto name = std::make_unique<THxGeneralName>();
        name->SetKind("Relative Name");
        name->SetValue(rdn.GetText());
        names.Add(std::move(name));
    }
}

// Rebuilds the set from the flag octets. The mask starts at 0x40 for crKeyCompromise (0) and ends
// at 0x01 for crPrivilegeWithdrawn (6), so a first octet of 0x60 gives key compromise and CA
// compromise. This ties the order of the first seven enumerators to the encoding; reordering them
// would break the shift.
void THxCRLDistributionPoint::ParseReasons(THxLexemInfo* node, THxCRLReasons& reasons) {
    // Cleared before the null test, so an absent field yields the empty set rather than leftovers
    // from an earlier parse.
    reasons.Clear();
    if (node == nullptr || node->GetIsNull())
        return;
    const TBytes bits = node->GetAsBytes();
    // Named bit 0 (unused) is the first octet's top bit; key compromise is bit 1.
    if (!bits.empty())
        for (int reason = crKeyCompromise; reason <= crPrivilegeWithdrawn; ++reason)
            if ((bits[0] & (0x40 >> reason)) != 0)
                reasons.Include(static_cast<THxCRLReason>(reason));
    // The ninth flag, bit 8, is the top bit of the second octet. Encodings without that flag may
    // be one octet long, hence the size test before bits[1] is read.
    if (bits.size() >= 2 && (bits[1] & 0x80) != 0)
        reasons.Include(crAACompromise);
}

// Names come out in enum order whatever order they were included in: a set of crSuperseded and
// crKeyCompromise gives "Key Compromise, Superseded". An empty set gives an empty string, which
// callers use to leave out the reasons line.
std::string THxCRLDistributionPoint::ReasonsToText(THxCRLReasons reasons) {
    std::string text;
    // The upper bound is inclusive and must stay the last enumerator, matching the name table,
    // whose size is asserted as crUnspecified + 1.
    for (int reason = crKeyCompromise; reason <= crUnspecified; ++reason)
        if (reasons.Has(static_cast<THxCRLReason>(reason))) {
            if (!text.empty())
                text += ", ";
            text += HxCertificateExtensionConsts::CRLReasonNames[reason];
        }
    return text;
}

void THxCRLDistributionPoint::Parse(THxLexemInfo* node) {
    // Fields are filled in a local object and copied over at the end, so an exception while
    // parsing leaves this object unchanged, and no names from an earlier parse survive.
    THxCRLDistributionPoint parsed;
    ParseName(node->GetValueByName("DistributionPoint"), parsed.FDistributionPoint);
    ParseReasons(node->GetValueByName("Reasons"), parsed.FReasons);
    parsed.FCRLIssuer.Parse(node->GetValueByName("CRLIssuer"));
    Assign(&parsed);
}

// Delegates to Assign, so a new field has to be added there to be cloned too.
std::unique_ptr<THxPersistent> THxCRLDistributionPoint::Clone() const {
    auto copy = std::make_unique<THxCRLDistributionPoint>();
    copy->Assign(this);
    return copy;
}

void THxCRLDistributionPoint::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxCRLDistributionPoint*>(source);
    // The cast gives null for a null source as well as for one of another type. AssignError must
    // not return here, since other is dereferenced below.
    if (other == nullptr)
        AssignError(source);
    // Self-assignment stops here, before the member lists would be assigned from themselves.
    if (other == this)
        return;
    FDistributionPoint.Assign(&other->FDistributionPoint);
    FReasons = other->FReasons;
    FCRLIssuer.Assign(&other->FCRLIssuer);
}

// ---- distribution points and freshest CRL

void THxCertCRLDistributionPointsExtension::Decode(const TBytes& value) {
    // Emptied first, so a repeated Decode replaces the earlier points instead of appending to
    // them.
    FDistributionPoints.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, value);
    THxLexemInfo* points = asn.GetValueByName("CRLDistributionPoints");
    for (int32_t i = 0; i < points->GetCount(); ++i) {
        auto point = std::make_unique<THxCRLDistributionPoint>();
        point->Parse(points->GetItem(i));
        // Ownership passes to the list only after the point has parsed; if Parse throws, the
        // unique_ptr frees the unfinished point.
        FDistributionPoints.Add(std::move(point));
    }
}

// Numbers the points from 1 and separates them with "; " and a line break, as in "[1]CRL
// Distribution Point ", then its details, then "[2]CRL Distribution Point ". Name, reasons and
// issuer appear only when their text isn't empty.
std::string THxCertCRLDistributionPointsExtension::GetText() const {
    std::string text;
    for (int i = 0; i < FDistributionPoints.Count(); ++i) {
        const THxCRLDistributionPoint* point = FDistributionPoints.GetPoint(i);
        if (i > 0)
            text += std::string("; ") + CRLF;
        text += "[" + IntToStr(i + 1) + "]CRL Distribution Point " + CRLF;
        std::string part = point->DistributionPoint().GetText();
        if (!part.empty())
            text += std::string("Distribution Point Name: ") + CRLF + part;
        part = THxCRLDistributionPoint::ReasonsToText(point->Reasons());
        if (!part.empty())
            text += std::string("; ") + CRLF + "CRL Reasons=" + part;
        part = point->CRLIssuer().GetText();
        if (!part.empty())
            text += std::string("; ") + CRLF + "CRL Issuer: " + CRLF + part;
    }
    return text;
}

// ---- information access

void THxInfoAccess::Parse(THxLexemInfo* node) {
    // Same parse-then-assign pattern as the distribution point: both fields change together or, if
    // parsing throws, not at all.
    THxInfoAccess parsed;
    parsed.FAccessMethod.SetValue(node->GetValueByName("AccessMethod")->GetAsOId());
    parsed.FAccessLocation.Parse(node->GetValueByName("AccessLocation"));
    Assign(&parsed);
}

std::unique_ptr<THxPersistent> THxInfoAccess::Clone() const {
    auto copy = std::make_unique<THxInfoAccess>();
    copy->Assign(this);
    return copy;
}

void THxInfoAccess::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxInfoAccess*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FAccessMethod.Assign(&other->FAccessMethod);
    FAccessLocation.Assign(&other->FAccessLocation);
}

namespace {

// Shared decoder for the authority and subject extensions, which differ in the description and in
// the name of the outer element. The field argument must match the name that the description gives
// to that element. The list is emptied first, so it holds the result of the latest call only.
void DecodeAccess(const TBytes& value, THxASN1Description description, const char* field,
                  THxInfoAccessList& list) {
    list.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, description, value);
    THxLexemInfo* items = asn.GetValueByName(field);
    for (int32_t i = 0; i < items->GetCount(); ++i) {
        auto access = std::make_unique<THxInfoAccess>();
        access->Parse(items->GetItem(i));
        list.Add(std::move(access));
    }
}

// The heading carries the closing bracket of the item number: "[", "1" and "]Authority Info Access
// " join to "[1]Authority Info Access ". Callers must therefore pass a heading that starts with
// "]". An empty list gives an empty string.
std::string AccessText(const THxInfoAccessList& list, const char* heading) {
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        const THxInfoAccess* access = list.GetInfoAccess(i);
        if (i > 0)
            text += std::string("; ") + CRLF;
        text += "[" + IntToStr(i + 1) + heading + CRLF +
                "Access Method=" + access->AccessMethod().GetDisplayName() + " (" +
                access->AccessMethod().Value() + "); " + CRLF +
                "Alternative Name: " + access->AccessLocation().GetText();
    }
    return text;
}

} // namespace

void THxCertAuthorityInfoAccessExtension::Decode(const TBytes& value) {
    DecodeAccess(value, asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC, "AuthorityInfoAccess",
                 FAccessDescriptions);
}

std::string THxCertAuthorityInfoAccessExtension::GetText() const {
    return AccessText(FAccessDescriptions, "]Authority Info Access ");
}

void THxCertSubjectInfoAccessExtension::Decode(const TBytes& value) {
    DecodeAccess(value, asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC, "SubjectInfoAccess", FAccessDescriptions);
}

std::string THxCertSubjectInfoAccessExtension::GetText() const {
    return AccessText(FAccessDescriptions, "]Subject Info Access ");
}

// ---- revocation lists and entries

void THxCRLNumberExtension::Decode(const TBytes& value) {
    FCRLNumber.clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CRL_NUMBER_EXTENSION_DESC, value);
    FCRLNumber = asn.GetValueByName("CRLNumber")->GetAsString();
}

std::string THxCRLNumberExtension::GetText() const {
    return "CRL Number: " + FCRLNumber;
}

void THxCRLDeltaIndicatorExtension::Decode(const TBytes& value) {
    FBaseCRLNumber.clear();
    THxASN1Compiler asn;
    // The base number is decoded with the CRL number description and read under its field name,
    // "CRLNumber"; only the member that receives it differs.
    detail::ParseExtensionValue(asn, asn1_CRL_NUMBER_EXTENSION_DESC, value);
    FBaseCRLNumber = asn.GetValueByName("CRLNumber")->GetAsString();
}

std::string THxCRLDeltaIndicatorExtension::GetText() const {
    return "Base CRL Number: " + FBaseCRLNumber;
}

void THxCRLIssuingDistributionPointExtension::Decode(const TBytes& value) {
    // ParseName only adds to the list, so names from an earlier Decode would remain if this clear
    // were dropped and the new value had no distribution point.
    FDistributionPoint.Clear();
    FOnlySomeReasons.Clear();
    FIndirectCRL = FOnlyContainsUserCerts = FOnlyContainsCACerts = FOnlyContainsAttributeCerts = false;
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC, value);
    THxCRLDistributionPoint::ParseName(asn.GetValueByName("DistributionPoint"), FDistributionPoint);
    THxCRLDistributionPoint::ParseReasons(asn.GetValueByName("OnlySomeReasons"), FOnlySomeReasons);
    FIndirectCRL = asn.GetValueByName("IndirectCRL")->GetAsBoolean();
    FOnlyContainsUserCerts = asn.GetValueByName("OnlyContainsUserCerts")->GetAsBoolean();
    FOnlyContainsCACerts = asn.GetValueByName("OnlyContainsCACerts")->GetAsBoolean();
    FOnlyContainsAttributeCerts = asn.GetValueByName("OnlyContainsAttributeCerts")->GetAsBoolean();
}

// Writes the four flags every time, but the names and the reasons only when present. Each entry
// after the names ends with the separator except the last, so a new entry placed at the end must
// move that separator.
std::string THxCRLIssuingDistributionPointExtension::GetText() const {
    const std::string end = std::string("; ") + CRLF;
    std::string text = std::string("Issuing CRL Distribution Point ") + CRLF;
    const std::string names = FDistributionPoint.GetText();
    if (!names.empty())
        text += std::string("Distribution Point Name: ") + CRLF + names + CRLF;
    text += std::string("Only Contains User Certs=") + BoolText(FOnlyContainsUserCerts) + end;
    text += std::string("Only Contains CA Certs=") + BoolText(FOnlyContainsCACerts) + end;
    const std::string reasons = THxCRLDistributionPoint::ReasonsToText(FOnlySomeReasons);
    if (!reasons.empty())
        text += "Only Some Reasons=" + reasons + end;
    text += std::string("Indirect CRL=") + BoolText(FIndirectCRL) + end;
    text += std::string("Only Contains Attribute Certs=") + BoolText(FOnlyContainsAttributeCerts);
    return text;
}

void THxCRLReasonCodeExtension::Decode(const TBytes& value) {
    // An exception during parsing leaves crUnspecified rather than the reason of an earlier value.
    FReason = crUnspecified;
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CRL_REASON_EXTENSION_DESC, value);
    FReason = ReasonCodeToReason(asn.GetValueByName("CRLReason")->GetAsInteger());
}

std::string THxCRLReasonCodeExtension::GetText() const {
    // FReason can index the table directly because it holds only the initial crUnspecified or a
    // result of ReasonCodeToReason, all of which have a name. Code 6 reads "CRL Reason:
    // Certificate Hold".
    return std::string("CRL Reason: ") + HxCertificateExtensionConsts::CRLReasonNames[FReason];
}

void THxCRLInvalidityDateExtension::Decode(const TBytes& value) {
    // Zero is the state before decoding and after a parse that throws, so it doesn't by itself
    // show that a date was read.
    FInvalidityDate = 0;
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC, value);
    FInvalidityDate = asn.GetValueByName("InvalidityDate")->GetAsDateTime();
}

std::string THxCRLInvalidityDateExtension::GetText() const {
    return "Invalidity Date: " + detail::ExtensionDateTimeText(FInvalidityDate);
}

void THxCRLCertificateIssuerExtension::Decode(const TBytes& value) {
    FCertificateIssuer.Clear();
    THxASN1Compiler asn;
    detail::ParseExtensionValue(asn, asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC, value);
    // The whole element is a list of general names, so it goes to the names parser directly,
    // without the choice handling that ParseName does for distribution points.
    FCertificateIssuer.Parse(asn.GetValueByName("CertificateIssuer"));
}

std::string THxCRLCertificateIssuerExtension::GetText() const {
    return std::string("Certificate Issuer: ") + CRLF + FCertificateIssuer.GetText();
}

} // namespace tessaly
