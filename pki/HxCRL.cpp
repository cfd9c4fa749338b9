#include "pki/HxCRL.h"

#include <algorithm>
#include <cstring>

#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace {

template <class T> bool CRLIs(const THxCertificateExtension* extension) {
    return std::strcmp(extension->ClassName(), T::StaticClassName()) == 0;
}

TBytes CRLReadRest(TStream* stream) {
    const int64_t left = stream->Size() - stream->Position();
    TBytes bytes(static_cast<size_t>(std::max<int64_t>(left, 0)));
    if (!bytes.empty())
        stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

bool CRLParse(THxASN1Compiler& tree, THxASN1Description description, const TBytes& der) {
    if (der.empty())
        return false;
    try {
        return tree.Parse(description, der);
    } catch (const EHxError&) {
        return false;
    }
}

// Entry extensions the lookup acts on; any other critical one makes the list unusable.
bool CRLEntryExtensionKnown(const THxCertificateExtension* extension) {
    return CRLIs<THxCRLReasonCodeExtension>(extension) || CRLIs<THxCRLInvalidityDateExtension>(extension) ||
           CRLIs<THxCRLCertificateIssuerExtension>(extension);
}

bool CRLExtensionKnown(const THxCertificateExtension* extension) {
    return CRLIs<THxCRLNumberExtension>(extension) || CRLIs<THxCRLDeltaIndicatorExtension>(extension) ||
           CRLIs<THxCRLIssuingDistributionPointExtension>(extension) ||
           CRLIs<THxCertAuthorityKeyIdExtension>(extension) ||
           CRLIs<THxCertIssuerAlternativeNameExtension>(extension) ||
           CRLIs<THxCertFreshestCRLExtension>(extension);
}

bool CRLNamesEqual(const THxGeneralNames& a, const THxGeneralNames& b) {
    if (a.Count() != b.Count())
        return false;
    for (int i = 0; i < a.Count(); ++i)
        if (!a.GetName(i)->IsEqual(b.GetName(i)))
            return false;
    return true;
}

} // namespace

// ---- THxRevokedCertificate

THxExtensions* THxRevokedCertificate::GetCrlEntryExtensions() {
    if (!FPendingExtensions.empty()) {
        THxASN1Compiler asn;
        if (!CRLParse(asn, asn1_EXTENSIONS_DESC, FPendingExtensions))
            throw EHxError(seWrongDataFormat);
        FExtensions.Parse(asn.GetRoot());
        FPendingExtensions.clear();
    }
    return &FExtensions;
}

std::unique_ptr<THxPersistent> THxRevokedCertificate::Clone() const {
    auto copy = std::make_unique<THxRevokedCertificate>();
    copy->Assign(this);
    return copy;
}

void THxRevokedCertificate::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxRevokedCertificate*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FSerialNumber = other->FSerialNumber;
    FRevocationDate = other->FRevocationDate;
    FExtensions.Assign(&other->FExtensions);
    FPendingExtensions = other->FPendingExtensions;
}

// ---- THxCRL

THxCRL::THxCRL(const THxInstance& instance) : THxStorageItem(instance) {}

THxCRL::~THxCRL() {
    FreeData();
}

const THxStorageItemClass& THxCRL::ItemClass() const {
    return StorageItemClassOf<THxCRL>();
}

void THxCRL::FreeData() {
    TLockGuard guard(ItemLock());
    FSignatureAlgorithm.reset();
    FIssuerName.reset();
    FExtensions.reset();
    FRevokedCertificates.reset();
    FIndex.reset();
    FIssuerScopes.clear();
    FTree.reset();
}

void THxCRL::SetRawData(const TBytes& der) {
    TLockGuard guard(ItemLock());
    SetReady(false);
    FRawData = der;
    FPartialParse = true;
    auto tree = std::make_unique<THxASN1Compiler>();
    if (!CRLParse(*tree, asn1_PARTIAL_CERTIFICATE_LIST_DESC, der))
        throw EHxError(seWrongCRLContext);
    auto algorithm = std::make_unique<THxSignatureAlgorithmIdentifier>();
    auto issuer = std::make_unique<THxDistinguishedName>();
    THxASNUtils::ParseAlgorithmIdentifier(algorithm.get(), tree->GetValueByName("SignatureAlgorithm"));
    THxASNUtils::ParseDistinguishedName(issuer.get(), tree->GetValueByName("Issuer"));
    FTree = std::move(tree);
    FSignatureAlgorithm = std::move(algorithm);
    FIssuerName = std::move(issuer);
    SetReadyFlag(true);
}

void THxCRL::InternalAssign(const THxStorageItem* source) {
    const auto* other = dynamic_cast<const THxCRL*>(source);
    if (other == nullptr)
        RaiseInvalidObjectClass("THxCRL", source->ClassName());
    SetRawData(other->FRawData);
    SetReadyFlag(other->Ready());
}

bool THxCRL::IsEqual(const THxStorageItem* item) const {
    auto* other = const_cast<THxCRL*>(dynamic_cast<const THxCRL*>(item));
    if (other == nullptr)
        return false;
    const_cast<THxCRL*>(this)->CheckReady();
    other->CheckReady();
    return FRawData == other->FRawData;
}

void THxCRL::LoadFromStream(TStream* stream, const std::string& password) {
    (void)password;
    const int64_t start = stream->Position();
    TBytes bytes = CRLReadRest(stream);
    const std::string text(bytes.begin(), bytes.end());
    std::string body;
    int32_t endPos = 0;
    for (const char* label : {"X509 CRL", "CRL"}) {
        ExtractPEMBody(text, label, body, endPos);
        if (endPos != 0)
            break;
    }
    if (endPos != 0) {
        bytes = TBase64::Decode(TBytes(body.begin(), body.end()));
        stream->SetPosition(start + endPos - 1);
    }
    SetRawData(bytes);
    SaveToStorage();
}

void THxCRL::LoadFromFile(const std::string& fileName, const std::string& password) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&stream, password);
}

void THxCRL::SaveToStream(TStream* stream, THxCertificateEncoding encoding) {
    if (!Ready())
        throw EHxError(seCRLNotReady);
    if (encoding != cfPEM) {
        stream->WriteBuffer(FRawData.data(), static_cast<int32_t>(FRawData.size()));
        return;
    }
    static const std::string begin = "-----BEGIN X509 CRL-----\n";
    static const std::string end = "-----END X509 CRL-----\n";
    stream->WriteBuffer(begin.data(), static_cast<int32_t>(begin.size()));
    WriteWrappedLines(stream, TBase64::Encode(FRawData), 64, false);
    stream->WriteBuffer(end.data(), static_cast<int32_t>(end.size()));
}

void THxCRL::SaveToFile(const std::string& fileName, THxCertificateEncoding encoding) {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(&stream, encoding);
}

int32_t THxCRL::GetVersion() {
    CheckReady();
    THxLexemInfo* version = FTree->GetValueByName("Version");
    return version->GetIsNull() ? 1 : static_cast<int32_t>(version->GetAsInteger() + 1);
}

THxSignatureAlgorithmIdentifier* THxCRL::GetSignatureAlgorithm() {
    CheckReady();
    return FSignatureAlgorithm.get();
}

TBytes THxCRL::GetSignature() {
    CheckReady();
    return FTree->GetValueByName("SignatureValue")->GetAsBytes();
}

THxDistinguishedName* THxCRL::GetIssuerName() {
    CheckReady();
    return FIssuerName.get();
}

std::string THxCRL::GetIssuer() {
    return THxCertificate::GetNameText(GetIssuerName());
}

TDateTime THxCRL::GetThisUpdate() {
    CheckReady();
    return FTree->GetValueByName("ThisUpdate")->GetAsDateTime();
}

TDateTime THxCRL::GetNextUpdate() {
    CheckReady();
    THxLexemInfo* next = FTree->GetValueByName("NextUpdate");
    return next->GetIsNull() ? TDateTime(0) : next->GetAsDateTime();
}

THxExtensions* THxCRL::GetExtensions() {
    CheckReady();
    TLockGuard guard(ItemLock());
    if (!FExtensions) {
        auto extensions = std::make_unique<THxExtensions>();
        THxLexemInfo* node = FTree->GetValueByName("CrlExtensions");
        if (!node->GetIsNull())
            THxASNUtils::ParseExtensions(extensions.get(), node);
        FExtensions = std::move(extensions);
    }
    return FExtensions.get();
}

void THxCRL::BuildEntries() {
    if (FRevokedCertificates)
        return;
    if (FPartialParse) {
        auto tree = std::make_unique<THxASN1Compiler>();
        if (!CRLParse(*tree, asn1_CERTIFICATE_LIST_DESC, FRawData))
            throw EHxError(seWrongCRLContext);
        FTree = std::move(tree);
        // The extension objects were read from the old tree but hold their own bytes.
        FPartialParse = false;
    }
    auto entries = std::make_unique<THxRevokedCertificates>();
    THxLexemInfo* list = FTree->GetValueByName("RevokedCertificates");
    if (!list->GetIsNull()) {
        for (int32_t i = 0; i < list->GetCount(); ++i) {
            THxLexemInfo* item = list->GetItem(i);
            auto entry = std::make_unique<THxRevokedCertificate>();
            entry->SetSerialNumber(item->GetValueByName("UserCertificate")->GetAsString());
            entry->SetRevocationDate(item->GetValueByName("RevocationDate")->GetAsDateTime());
            THxLexemInfo* extensions = item->GetValueByName("CrlEntryExtensions");
            if (!extensions->GetIsNull())
                entry->SetPendingExtensions(extensions->GetEncodedData());
            entries->Add(std::move(entry));
        }
    }
    FRevokedCertificates = std::move(entries);
}

THxRevokedCertificates* THxCRL::GetRevokedCertificates() {
    CheckReady();
    TLockGuard guard(ItemLock());
    BuildEntries();
    return FRevokedCertificates.get();
}

void THxCRL::BuildIndex() {
    if (FIndex)
        return;
    BuildEntries();
    auto index = std::make_unique<std::vector<TIndexEntry>>();
    std::vector<std::unique_ptr<THxGeneralNames>> scopes;
    int32_t scope = -1;
    for (int i = 0; i < FRevokedCertificates->Count(); ++i) {
        // A private copy: the caller's entry objects keep their own decoding state.
        THxRevokedCertificate entry;
        entry.Assign(FRevokedCertificates->GetRevokedCertificate(i));
        TIndexEntry row;
        row.Serial = entry.SerialNumber();
        THxExtensions* extensions = nullptr;
        try {
            extensions = entry.GetCrlEntryExtensions();
        } catch (const EHxError&) {
            row.UnknownCritical = true;
        }
        if (extensions != nullptr) {
            for (int j = 0; j < extensions->Count(); ++j) {
                THxCertificateExtension* extension = extensions->GetExtension(j);
                if (const auto* issuer = dynamic_cast<THxCRLCertificateIssuerExtension*>(extension)) {
                    auto names = std::make_unique<THxGeneralNames>();
                    names->Assign(&issuer->CertificateIssuer());
                    scopes.push_back(std::move(names));
                    scope = static_cast<int32_t>(scopes.size()) - 1;
                } else if (const auto* code = dynamic_cast<THxCRLReasonCodeExtension*>(extension)) {
                    row.Reason = code->Reason();
                }
                if (extension->Critical() && !CRLEntryExtensionKnown(extension))
                    row.UnknownCritical = true;
            }
        }
        row.Scope = scope;
        index->push_back(row);
    }
    FIssuerScopes = std::move(scopes);
    FIndex = std::move(index);
}

bool THxCRL::EntryInScope(const TIndexEntry& entry, THxCertificate* certificate) {
    if (entry.Scope < 0)
        return true;
    return FIssuerScopes[static_cast<size_t>(entry.Scope)]->HasName(certificate->GetIssuerName());
}

bool THxCRL::IsRevoked(THxCertificate* certificate, THxCRLReason& reason) {
    if (certificate == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    const std::string serial = certificate->GetSerialNumber();
    reason = crUnspecified;
    TLockGuard guard(ItemLock());
    BuildIndex();
    for (const TIndexEntry& entry : *FIndex) {
        if (SameText(entry.Serial, serial) && EntryInScope(entry, certificate)) {
            reason = entry.Reason;
            return true;
        }
    }
    return false;
}

bool THxCRL::HasUnknownCriticalExtension() {
    THxExtensions* extensions = GetExtensions();
    for (int i = 0; i < extensions->Count(); ++i)
        if (extensions->GetExtension(i)->Critical() && !CRLExtensionKnown(extensions->GetExtension(i)))
            return true;
    TLockGuard guard(ItemLock());
    BuildIndex();
    return std::any_of(FIndex->begin(), FIndex->end(),
                       [](const TIndexEntry& e) { return e.UnknownCritical; });
}

bool THxCRL::IsValidForCertificate(THxCertificate* certificate, const THxCRLDistributionPoint* point) {
    if (certificate == nullptr || point == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxExtensions* extensions = GetExtensions();
    const auto* idp = extensions->FindExtension<THxCRLIssuingDistributionPointExtension>();
    if (idp == nullptr)
        return certificate->GetIssuerName()->IsEqual(GetIssuerName());
    if (idp->IndirectCRL() && point->CRLIssuer().Count() > 0) {
        if (!point->CRLIssuer().GetName(0)->IsDirectoryNameEqual(GetIssuerName()))
            return false;
    } else if (!certificate->GetIssuerName()->IsEqual(GetIssuerName())) {
        return false;
    }
    const auto* constraints = certificate->GetExtensions()->FindExtension<THxCertBasicConstraintsExtension>();
    const bool isCA = constraints != nullptr && constraints->CA();
    if (idp->OnlyContainsUserCerts() && isCA)
        return false;
    if (idp->OnlyContainsCACerts() && !isCA)
        return false;
    if (idp->OnlyContainsAttributeCerts())
        return false;
    const THxGeneralNames& names = idp->DistributionPoint();
    if (names.Count() == 0)
        return true;
    const THxCertCRLDistributionPointsExtension* points = certificate->FindCRLDistributionPoints();
    if (points == nullptr)
        return false;
    for (int p = 0; p < points->DistributionPoints().Count(); ++p) {
        const THxCRLDistributionPoint* candidate = points->DistributionPoints().GetPoint(p);
        const THxGeneralNames& theirs = candidate->DistributionPoint().Count() > 0
                                            ? candidate->DistributionPoint()
                                            : candidate->CRLIssuer();
        for (int i = 0; i < names.Count(); ++i)
            for (int j = 0; j < theirs.Count(); ++j)
                if (SameText(names.GetName(i)->Value(), theirs.GetName(j)->Value()))
                    return true;
    }
    return false;
}

bool THxCRL::HasSameScope(THxCRL* other) {
    if (other == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxExtensions* mine = GetExtensions();
    THxExtensions* theirs = other->GetExtensions();
    if (!GetIssuerName()->IsEqual(other->GetIssuerName()))
        return false;
    const auto* a = mine->FindExtension<THxCRLIssuingDistributionPointExtension>();
    const auto* b = theirs->FindExtension<THxCRLIssuingDistributionPointExtension>();
    if ((a == nullptr) != (b == nullptr))
        return false;
    if (a != nullptr &&
        (!CRLNamesEqual(a->DistributionPoint(), b->DistributionPoint()) ||
         a->OnlySomeReasons() != b->OnlySomeReasons() ||
         a->OnlyContainsUserCerts() != b->OnlyContainsUserCerts() ||
         a->OnlyContainsCACerts() != b->OnlyContainsCACerts() || a->IndirectCRL() != b->IndirectCRL() ||
         a->OnlyContainsAttributeCerts() != b->OnlyContainsAttributeCerts()))
        return false;
    const auto* ka = mine->FindExtension<THxCertAuthorityKeyIdExtension>();
    const auto* kb = theirs->FindExtension<THxCertAuthorityKeyIdExtension>();
    if (ka != nullptr || kb != nullptr) {
        if (ka == nullptr || kb == nullptr)
            return false;
        if (!SameText(ka->KeyIdentifier(), kb->KeyIdentifier()) ||
            !SameText(ka->CertSerialNumber(), kb->CertSerialNumber()) ||
            !ka->CertIssuer().IsEqual(&kb->CertIssuer()))
            return false;
    }
    return true;
}

bool THxCRL::VerifySignature(THxCertificate* issuer) {
    if (issuer == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    TBytes tbs;
    TBytes signature;
    {
        TLockGuard guard(ItemLock());
        THxLexemInfo* node = FTree->GetValueByName("TBSCertList");
        tbs = node->GetEncodedData();
        signature = FTree->GetValueByName("SignatureValue")->GetAsBytes();
        // The list's own algorithm must be the one its signed part names.
        if (node->GetValueByName("Signature")->GetEncodedData() !=
            FTree->GetValueByName("SignatureAlgorithm")->GetEncodedData())
            return false;
    }
    return VerifySignedBytes(issuer, FSignatureAlgorithm.get(), tbs, signature);
}

void THxCRL::VerifyCRL(THxCertificate* issuer, THxCertificateStatusSet& status) {
    if (issuer == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckReady();
    if (!GetIssuerName()->IsEqual(issuer->GetSubjectName()))
        status.Include(csIssuerNotEqualSubject);
    const auto* usage = issuer->GetExtensions()->FindExtension<THxCertKeyUsageExtension>();
    if (usage != nullptr && !usage->KeyUsage().Has(kfCRLSign))
        status.Include(csInvalidKeyUsage);
    if (!VerifySignature(issuer))
        status.Include(csInvalidSignature);
}

void HxCRLInitialize() {
    RegisterStorageItemClass(ikCRL, &StorageItemClassOf<THxCRL>());
}

void HxCRLFinalize() {
    if (RegisteredStorageItemClass(ikCRL) == &StorageItemClassOf<THxCRL>())
        RegisterStorageItemClass(ikCRL, nullptr);
}

} // namespace tessaly
