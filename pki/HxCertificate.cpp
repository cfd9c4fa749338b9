/*
 * Holds an X.509 certificate as its DER bytes plus a parse tree over them, and answers questions
 * about it from that pair. SetRawData is the way in for imported and assigned certificates: it
 * stores the bytes, builds the tree and then marks the item ready. Names, extensions, signature
 * algorithm and public key are decoded from the tree on first request, cached under the item lock
 * and dropped together by FreeData. The key is shared with callers, so KeyChanged polices what
 * they do to it. A storage can import a run of certificates from one file, and the per-instance
 * clock here supplies the current time in UTC.
 */
#include "pki/HxCertificate.h"

#include <algorithm>
#include <mutex>

#include "crypto/HxAlgorithmSupport.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace {

// Guards both clock slots below: slot 0 serves hiTunnel instances, slot 1 all others.
std::mutex CertificateClockLock;
std::function<TDateTime()> CertificateClocks[2];

// Reads from the current position to the end and leaves the stream there, so a caller that needs
// the old position must restore it. A position at or past the end gives an empty array.
TBytes CertificateReadRest(TStream* stream) {
    const int64_t left = stream->Size() - stream->Position();
    TBytes bytes(static_cast<size_t>(std::max<int64_t>(left, 0)));
    if (!bytes.empty())
        stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

} // namespace

TDateTime CertificateNowUTC(const THxInstance& instance) {
    std::function<TDateTime()> clock;
    {
        // The clock is copied under the lock but called after its release, so a clock that itself
        // calls SetCertificateClock does not deadlock.
        std::lock_guard<std::mutex> guard(CertificateClockLock);
        clock = CertificateClocks[instance.Kind() == hiTunnel ? 0 : 1];
    }
    return clock ? clock() : NowUTC();
}

// Passing an empty function removes the override, and CertificateNowUTC falls back to NowUTC.
void SetCertificateClock(const THxInstance& instance, std::function<TDateTime()> clock) {
    std::lock_guard<std::mutex> guard(CertificateClockLock);
    CertificateClocks[instance.Kind() == hiTunnel ? 0 : 1] = std::move(clock);
}

// ---- the public key of a SubjectPublicKeyInfo

void CertificateImportPublicKey(THxKey& key, const std::string& algorithmOId, const TBytes& parameters,
                                const TBytes& publicKey) {
    // RSA is accepted under rsaEncryption and also under the bare PKCS #1 arc above it. RSA takes
    // no notice of the parameters, while DSA and EC need them for the domain values or the curve.
    if (algorithmOId == "1.2.840.113549.1.1.1" || algorithmOId == "1.2.840.113549.1.1") {
        if (!key.DecodePKCS1Key(publicKey, aaRSA, true))
            THxKey::RaiseBrokenKey();
    } else if (algorithmOId == "1.2.840.10040.4.1") {
        key.DecodeCertificateDSAKey(publicKey, parameters);
    } else if (algorithmOId == "1.2.840.10045.2.1") {
        key.DecodeCertificateECKey(publicKey, parameters);
    } else if (algorithmOId == "1.3.101.110" || algorithmOId == "1.3.101.112") {
        // The two OIds are X25519 (110) and Ed25519 (112); the flag is true for Ed25519.
        key.DecodeCertificateX25519Key(publicKey, algorithmOId == "1.3.101.112");
    } else {
        throw EHxError(seInvalidPublicKeyAlgorithm);
    }
}

// ---- THxCertificate

THxCertificate::THxCertificate(const THxInstance& instance) : THxStorageItem(instance) {}

THxCertificate::~THxCertificate() {
    FreeData();
}

const THxStorageItemClass& THxCertificate::ItemClass() const {
    return StorageItemClassOf<THxCertificate>();
}

// Releases the handle held so far through the callback that came with it, then takes over the new
// pair. SetHandle(nullptr, nullptr) is thus a plain release. SetRawData and FreeData call this
// while they hold the item lock, so it relies on that lock being re-entrant.
void THxCertificate::SetHandle(void* handle, THxFreeHandleEvent onFree) {
    TLockGuard guard(ItemLock());
    if (FHandle != nullptr && FOnFreeHandle)
        FOnFreeHandle(FHandle);
    FHandle = handle;
    FOnFreeHandle = std::move(onFree);
}

void THxCertificate::SetRawData(void* handle, THxFreeHandleEvent onFree, const TBytes& der) {
    TLockGuard guard(ItemLock());
    SetReady(false);
    SetHandle(handle, std::move(onFree));
    FRawData = der;
    auto tree = std::make_unique<THxASN1Compiler>();
    bool parsed = false;
    if (!der.empty()) {
        // A parser error and an empty input end in the same seWrongCertContext; exceptions other
        // than EHxError pass through unchanged.
        try {
            parsed = tree->Parse(asn1_CERTIFICATE_DESC, der);
        } catch (const EHxError&) {
            parsed = false;
        }
    }
    if (!parsed)
        throw EHxError(seWrongCertContext);
    FTree = std::move(tree);
    // Raised last, once bytes and tree are both in place, because the getters pass CheckReady and
    // then use FTree without a null test.
    SetReadyFlag(true);
}

// Drops what was derived from the bytes, but leaves FRawData itself. Pointers handed out earlier
// by GetIssuerName, GetSubjectName, GetSignatureAlgorithm and GetExtensions dangle after this.
void THxCertificate::FreeData() {
    TLockGuard guard(ItemLock());
    SetHandle(nullptr, nullptr);
    FCRLDistributionPoints = nullptr;
    // Callers may still hold the shared key, so it can outlive this object; without the removal it
    // would keep a dead dependent.
    if (FKey)
        FKey->RemoveDependent(this);
    FKey.reset();
    FReferenceKey.reset();
    FSignatureAlgorithm.reset();
    FExtensions.reset();
    FExtensionsFailure.reset();
    FSubjectName.reset();
    FIssuerName.reset();
    FTree.reset();
    FSelfSigned = -1;
}

// Copies the DER and parses it anew. The source's handle is not taken over, so one handle is never
// released by two certificates. A source without bytes fails in SetRawData.
void THxCertificate::InternalAssign(const THxStorageItem* source) {
    const auto* other = dynamic_cast<const THxCertificate*>(source);
    if (other == nullptr)
        RaiseInvalidObjectClass("THxCertificate", source->ClassName());
    SetRawData(nullptr, nullptr, other->FRawData);
    SetReadyFlag(other->Ready());
}

// Equal means the same DER and the same answer to whether a private key is present: a certificate
// with its private key differs from a copy without it. The casts are needed because GetKey may
// decode and cache.
bool THxCertificate::IsEqual(const THxStorageItem* item) const {
    auto* other = const_cast<THxCertificate*>(dynamic_cast<const THxCertificate*>(item));
    if (other == nullptr)
        return false;
    auto* self = const_cast<THxCertificate*>(this);
    self->CheckReady();
    other->CheckReady();
    if (FRawData != other->FRawData)
        return false;
    return self->GetKey()->GetIsPrivate() == other->GetKey()->GetIsPrivate();
}

// FTree is null until SetRawData succeeds, so callers must have passed CheckReady first.
THxLexemInfo* THxCertificate::Field(const std::string& name) const {
    return FTree->GetValueByName(name);
}

// Cuts an element, header included, out of the original bytes. With offset 4, header size 4 and
// content size 500 the result is the 504 bytes from 4 to 507.
TBytes THxCertificate::ElementBytes(THxLexemInfo* node) const {
    const auto first = static_cast<size_t>(node->GetOffset());
    const auto count = static_cast<size_t>(node->GetHeaderSize() + node->GetSize());
    // Comparing count with what remains after first, rather than adding the two, keeps the test
    // free of overflow.
    if (first > FRawData.size() || count > FRawData.size() - first)
        throw EHxError(seWrongCertContext);
    return TBytes(FRawData.begin() + static_cast<std::ptrdiff_t>(first),
                  FRawData.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// The issuer's signature covers these exact bytes, so they are copied from the input and not
// encoded again.
TBytes THxCertificate::GetTBSBytes() {
    CheckReady();
    TLockGuard guard(ItemLock());
    return ElementBytes(Field("TBSCertificate"));
}

TBytes THxCertificate::GetOuterSignatureAlgorithmBytes() {
    CheckReady();
    TLockGuard guard(ItemLock());
    return ElementBytes(Field("SignatureAlgorithm"));
}

// This identifier lies inside the signed part, whereas the outer one does not; X.509 requires the
// two to agree.
TBytes THxCertificate::GetInnerSignatureAlgorithmBytes() {
    CheckReady();
    TLockGuard guard(ItemLock());
    return ElementBytes(Field("Signature"));
}

void THxCertificate::ImportFromData(TStream* stream) {
    const int64_t start = stream->Position();
    TBytes bytes = CertificateReadRest(stream);
    DecodePEMBlockOf(bytes, {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}, stream, start);
    SetRawData(nullptr, nullptr, bytes);
    // Reached only when the bytes parsed, so a broken certificate throws before anything is
    // stored.
    SaveToStorage();
}

void THxCertificate::ImportFromFile(const std::string& fileName) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    ImportFromData(&stream);
}

void THxCertificate::ExportToStream(TStream* stream, THxCertificateEncoding encoding) {
    if (!Ready())
        throw EHxError(seCertificateNotReady);
    // Any encoding other than cfPEM gets the bare DER.
    if (encoding != cfPEM) {
        stream->WriteBuffer(FRawData.data(), static_cast<int32_t>(FRawData.size()));
        return;
    }
    static const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    static const std::string end = "-----END CERTIFICATE-----\n";
    stream->WriteBuffer(begin.data(), static_cast<int32_t>(begin.size()));
    // Each full line of 64 characters carries 48 bytes: 100 bytes of DER become 136 characters, on
    // lines of 64, 64 and 8.
    WriteWrappedLines(stream, TBase64::Encode(FRawData), 64, false);
    stream->WriteBuffer(end.data(), static_cast<int32_t>(end.size()));
}

void THxCertificate::ExportToFile(const std::string& fileName, THxCertificateEncoding encoding) {
    TFileStream stream(fileName, fmCreate);
    ExportToStream(&stream, encoding);
}

// Hashes the whole DER, signature included, so the result matches fingerprints shown by other
// tools for the same algorithm.
TBytes THxCertificate::GetFingerprint(THxHashAlgorithm hash) {
    CheckReady();
    return CipherFactory::CreateHash(hash)->ComputeHash(FRawData);
}

std::string THxCertificate::GetFingerprintText(THxHashAlgorithm hash) {
    const TBytes digest = GetFingerprint(hash);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i > 0)
            text += ':';
        // High digit first: the bytes 0A FF give "0a:ff".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// Decoded into a local object and cached only on success, so a failed parse leaves no half-filled
// name behind and the next call tries again. The certificate keeps ownership of the result.
THxDistinguishedName* THxCertificate::GetIssuerName() {
    CheckReady();
    TLockGuard guard(ItemLock());
    if (!FIssuerName) {
        auto name = std::make_unique<THxDistinguishedName>();
        THxASNUtils::ParseDistinguishedName(name.get(), Field("Issuer"));
        FIssuerName = std::move(name);
    }
    return FIssuerName.get();
}

THxDistinguishedName* THxCertificate::GetSubjectName() {
    CheckReady();
    TLockGuard guard(ItemLock());
    if (!FSubjectName) {
        auto name = std::make_unique<THxDistinguishedName>();
        THxASNUtils::ParseDistinguishedName(name.get(), Field("Subject"));
        FSubjectName = std::move(name);
    }
    return FSubjectName.get();
}

std::string THxCertificate::GetIssuer() {
    return GetNameText(GetIssuerName());
}

std::string THxCertificate::GetSubject() {
    return GetNameText(GetSubjectName());
}

TDateTime THxCertificate::GetNotBefore() {
    CheckReady();
    return Field("NotBefore")->GetAsDateTime();
}

TDateTime THxCertificate::GetNotAfter() {
    CheckReady();
    return Field("NotAfter")->GetAsDateTime();
}

std::string THxCertificate::GetSerialNumber() {
    CheckReady();
    return Field("SerialNumber")->GetAsString();
}

THxSignatureAlgorithmIdentifier* THxCertificate::GetSignatureAlgorithm() {
    CheckReady();
    TLockGuard guard(ItemLock());
    if (!FSignatureAlgorithm) {
        auto algorithm = std::make_unique<THxSignatureAlgorithmIdentifier>();
        THxASNUtils::ParseAlgorithmIdentifier(algorithm.get(), Field("Signature"));
        FSignatureAlgorithm = std::move(algorithm);
    }
    return FSignatureAlgorithm.get();
}

TBytes THxCertificate::GetSignature() {
    CheckReady();
    return Field("SignatureValue")->GetAsBytes();
}

int32_t THxCertificate::GetVersion() {
    CheckReady();
    THxLexemInfo* version = Field("Version");
    // The encoded number is one less than the version, and version 1 is the default that DER
    // leaves out: an absent field gives 1, an encoded 2 gives 3.
    return version->GetIsNull() ? 1 : static_cast<int32_t>(version->GetAsInteger() + 1);
}

THxExtensions* THxCertificate::GetExtensions() {
    CheckReady();
    TLockGuard guard(ItemLock());
    // A refusal is kept like a decoded list: the same bytes fail the same way, and a
    // peer's certificate that costs a decode its whole node budget costs it once, not
    // at every look of chain building and verification.
    if (FExtensionsFailure)
        FExtensionsFailure->Raise();
    if (!FExtensions) {
        auto extensions = std::make_unique<THxExtensions>();
        THxLexemInfo* node = Field("Extensions");
        try {
            // A certificate without extensions gets an empty list, not null, so callers can search
            // the result directly.
            if (!node->GetIsNull())
                THxASNUtils::ParseExtensions(extensions.get(), node);
        } catch (const Exception&) {
            FExtensionsFailure = CaptureCurrentException();
            throw;
        }
        FExtensions = std::move(extensions);
    }
    return FExtensions.get();
}

// Empty when the certificate has no such extension; a decoding failure of the extensions still
// throws.
std::string THxCertificate::GetSubjectKeyIdentifier() {
    const auto* extension = GetExtensions()->FindExtension<THxCertSubjectKeyIdExtension>();
    return extension == nullptr ? std::string() : extension->KeyIdentifier();
}

void THxCertificate::LoadKey(THxKey& key) {
    THxLexemInfo* info = Field("SubjectPublicKeyInfo");
    THxLexemInfo* algorithm = info->GetValueByName("Algorithm");
    const std::string oid = algorithm->GetValueByName("Algorithm")->GetAsOId();
    THxLexemInfo* params = algorithm->GetValueByName("Parameters");
    // Parameters go on in their encoded form, tag and length included; absent ones become an empty
    // array.
    CertificateImportPublicKey(key, oid, params->GetIsNull() ? TBytes() : params->GetEncodedData(),
                               info->GetValueByName("SubjectPublicKey")->GetAsBytes());
}

std::shared_ptr<THxKey> THxCertificate::GetKey() {
    CheckReady();
    TLockGuard guard(ItemLock());
    // A caller holding the shared key may have cleared it. Such a key is let go and a new one is
    // decoded from the certificate.
    if (FKey && !FKey->Ready()) {
        FKey->RemoveDependent(this);
        FKey.reset();
        FReferenceKey.reset();
    }
    if (!FKey) {
        FKey = THxKey::Create(Instance());
        FReferenceKey = THxKey::Create(Instance());
        // While this is set, KeyChanged ignores notices, so loading the key is not mistaken for a
        // caller's change.
        FInKeyChanged = true;
        try {
            LoadKey(*FKey);
            FReferenceKey->Assign(FKey.get());
        } catch (...) {
            FInKeyChanged = false;
            throw;
        }
        FInKeyChanged = false;
        // shared_from_this needs a certificate owned by a shared_ptr, so GetKey cannot serve one
        // built on the stack.
        FKey->AddDependent(shared_from_this());
    }
    return FKey;
}

// Lets a caller add the matching private key to the shared key and refuses other changes. If a
// different key is loaded, or the new one is only public, the old content is put back from
// FReferenceKey and seCertKeyCannotBeChanged is thrown.
void THxCertificate::KeyChanged(THxKey& key) {
    // Restoring the key below announces a change as well; that one is ours.
    if (FInKeyChanged || !FKey || &key != FKey.get())
        return;
    FInKeyChanged = true;
    try {
        if (!key.GetIsPrivate() || !key.IsEqual(FReferenceKey.get()))
            throw EHxError(seCertKeyCannotBeChanged);
        // The first accepted private key becomes the reference, so a later refused change restores
        // the private part too.
        if (!FReferenceKey->GetIsPrivate())
            FReferenceKey->Assign(&key);
    } catch (...) {
        // A failure to restore is swallowed so that the rethrow below still reports the original
        // refusal.
        try {
            key.Assign(FReferenceKey.get());
        } catch (...) {
        }
        FInKeyChanged = false;
        throw;
    }
    FInKeyChanged = false;
}

TBytes THxCertificate::SignData(const TBytes& data, THxHashAlgorithm hash, THxPaddingMode padding) {
    // The shared_ptr returned by GetKey keeps the key alive for the whole call, even if the
    // certificate drops it meanwhile.
    return GetKey()->SignData(data, hash, padding);
}

TBytes THxCertificate::SignHash(const TBytes& hash, THxHashAlgorithm hashAlgorithm, THxPaddingMode padding) {
    return GetKey()->SignHash(hash, hashAlgorithm, padding);
}

bool THxCertificate::VerifyData(const TBytes& data, const TBytes& signature, THxHashAlgorithm hash,
                                THxPaddingMode padding) {
    return GetKey()->VerifyData(data, signature, hash, padding);
}

bool THxCertificate::VerifyHash(const TBytes& hash, const TBytes& signature, THxHashAlgorithm hashAlgorithm,
                                THxPaddingMode padding) {
    return GetKey()->VerifyHash(hash, signature, hashAlgorithm, padding);
}

TBytes THxCertificate::Encrypt(const TBytes& data, THxPaddingMode padding) {
    return GetKey()->Encrypt(data, padding);
}

TBytes THxCertificate::Decrypt(const TBytes& data, THxPaddingMode padding) {
    return GetKey()->Decrypt(data, padding);
}

void THxCertificate::GetSignatureParams(const THxSignatureAlgorithmIdentifier* algorithm,
                                        THxHashAlgorithm& hash, THxPaddingMode& padding) {
    padding = algorithm->PaddingMode();
    // The PSS OId is the same for every hash, so the hash must come from the PSS parameters; other
    // algorithms name it in their own OId.
    hash =
        padding == THxPaddingMode::pmPSS ? algorithm->PSSParams().HashAlgorithm : algorithm->HashAlgorithm();
}

// Picks one readable value: common name, then organizational unit, organization and e-mail
// address. The preference is the outer loop, so "O=Org, CN=host" gives "host" although O comes
// first. With none of these present the first attribute is used, and an empty name gives an empty
// string.
std::string THxCertificate::GetNameText(const THxDistinguishedName* name) {
    if (name == nullptr || name->GetCount() == 0)
        return std::string();
    for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
        for (int i = 0; i < name->GetCount(); ++i) {
            const THxRelativeDistinguishedName* rdn = name->GetRDN(i);
            for (int j = 0; j < rdn->GetCount(); ++j)
                if (rdn->GetAttribute(j)->OId().Value() == oid)
                    return rdn->GetValue(j);
        }
    }
    return name->GetAttrCount() > 0 ? name->GetValue(0) : std::string();
}

// Returns the first match in list order, or null. Several certificates may share a subject, as
// after a renewal, so a match by name does not prove it is the one that signed.
std::shared_ptr<THxCertificate> FindBySubjectName(THxCertificateList& list,
                                                  const THxDistinguishedName* name) {
    if (name == nullptr)
        throw EHxError(seInvalidInputArgs);
    const int32_t count = list.Count();
    for (int32_t i = 0; i < count; ++i) {
        auto certificate = list.GetCertificate(i);
        if (certificate && certificate->GetSubjectName()->IsEqual(name))
            return certificate;
    }
    return nullptr;
}

// ---- the storage's certificate import

void THxStorage::ImportCertificates(const std::string& fileName, const std::string& namePrefix) {
    std::string prefix = namePrefix;
    if (prefix.empty()) {
        // "/etc/ca.bundle.pem" gives the prefix "ca.bundle_": the folder goes first, then only the
        // last extension, and the items become "ca.bundle_0", "ca.bundle_1" and so on.
        std::string base = fileName.substr(
            fileName.find_last_of("/\\") == std::string::npos ? 0 : fileName.find_last_of("/\\") + 1);
        const size_t dot = base.find_last_of('.');
        if (dot != std::string::npos)
            base.erase(dot);
        prefix = base + "_";
    }
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    ImportCertificatesFromStream(&stream, prefix);
}

// Imports certificates one after another until the stream ends. A broken one throws out of the
// loop, and those added before it stay in the list.
void THxStorage::ImportCertificatesFromStream(TStream* stream, const std::string& namePrefix) {
    auto list = GetCertificates();
    for (int32_t counter = 0; stream->Position() < stream->Size(); ++counter) {
        // What follows the last PEM block (its line feed, a trailing blank line) is no
        // certificate of its own.
        const int64_t at = stream->Position();
        const TBytes rest = CertificateReadRest(stream);
        // The look ahead consumed the stream, so it is set back for the import.
        stream->SetPosition(at);
        if (std::all_of(rest.begin(), rest.end(), [](uint8_t c) { return c <= 32; }))
            break;
        auto certificate = THxCertificate::Create(Instance());
        // Named before the import, because ImportFromData already calls SaveToStorage.
        certificate->SetName(namePrefix + std::to_string(counter));
        // The loop relies on this leaving the stream just behind the block it decoded, where the
        // next pass starts.
        certificate->ImportFromData(stream);
        list->Add(certificate);
    }
}

void HxCertificateInitialize() {
    RegisterStorageItemClass(ikCertificate, &StorageItemClassOf<THxCertificate>());
}

void HxCertificateFinalize() {
    // Unregisters only its own class, so a different one registered for ikCertificate since then
    // stays.
    if (RegisteredStorageItemClass(ikCertificate) == &StorageItemClassOf<THxCertificate>())
        RegisterStorageItemClass(ikCertificate, nullptr);
}

} // namespace tessaly
