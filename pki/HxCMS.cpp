// CMS identifiers, attributes, content info, signer infos and signatures.

#include "pki/HxCMS.h"
#include "pki/HxCMSInternal.h"

#include <algorithm>
#include <cstring>

#include "crypto/HxAlgorithmSupport.h"
#include "pki/HxASN1.h"
#include "pki/HxCertificate.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlFormat.h"

namespace tessaly {

namespace {

// Parse stores key identifiers in this form. Adding 32 turns an ASCII capital into its small
// letter, 'A' (65) into 'a' (97); digits pass unchanged.
std::string LowerHex(const TBytes& bytes) {
    std::string hex = BytesToHex(bytes);
    for (char& c : hex)
        if (c >= 'A' && c <= 'F')
            c = char(c + 32);
    return hex;
}

// Folds every byte difference into diff instead of stopping at the first, so the time taken does
// not tell where two digests differ. Only unequal lengths return early. Two empty arrays count as
// equal, which is why the callers reject an empty stored digest first.
bool SameBytes(const TBytes& a, const TBytes& b) {
    if (a.size() != b.size())
        return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The alternative a CHOICE node selected (the node itself when none).
THxLexemInfo* SelectedOf(THxLexemInfo* node) {
    // Both identifier Parse methods go by the name of the node returned here, so a node that
    // already is the alternative works as well as a CHOICE around it.
    THxLexemInfo* selected = node->GetSelected();
    return selected != nullptr ? selected : node;
}

// Digest of count bytes of the stream from its position, read in pieces of 64 KiB.
TBytes DigestStream(THxHashAlgorithm algorithm, TStream* stream, int64_t count) {
    // The caller positions the stream, which ends up just after the last byte digested. A count of
    // 150000 is read as 65536, 65536 and 18928 bytes; a count of 0 reads nothing and gives the
    // digest of empty input.
    auto hash = CipherFactory::CreateHash(algorithm);
    hash->Initialize();
    TBytes buffer(static_cast<size_t>(std::min<int64_t>(count, 65536)));
    while (count > 0) {
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, 65536));
        stream->ReadBuffer(buffer.data(), piece);
        hash->Update(buffer.data(), piece);
        count -= piece;
    }
    hash->TransformFinalBlock();
    return hash->HashValue();
}

TBytes DigestBytes(THxHashAlgorithm algorithm, const TBytes& data) {
    return CipherFactory::CreateHash(algorithm)->ComputeHash(data);
}

// The ECDSA signature identifier of a digest.
std::string ECDSAOId(THxHashAlgorithm hash) {
    // Sign takes its identifier from here when the key is an EC key but the signature algorithm
    // set so far is not an ECDSA one.
    switch (hash) {
    case haSHA1:
        return "1.2.840.10045.4.1";
    case haSHA2_224:
        return "1.2.840.10045.4.3.1";
    case haSHA2_384:
        return "1.2.840.10045.4.3.3";
    case haSHA2_512:
        return "1.2.840.10045.4.3.4";
    default:
        return "1.2.840.10045.4.3.2";
    }
}

// The DSA signature identifier of a digest: SHA-1, SHA-224 and SHA-256 have one;
// other digests raise seUnknownSignatureAlgorithm naming the hash.
std::string DSAOId(THxHashAlgorithm hash) {
    // Sign calls this for every DSA key before it touches the attributes, so an unsupported digest
    // stops the signing early.
    switch (hash) {
    case haSHA1:
        return "1.2.840.10040.4.3";
    case haSHA2_224:
        return "2.16.840.1.101.3.4.3.1";
    case haSHA2_256:
        return "2.16.840.1.101.3.4.3.2";
    default:
        throw EHxError::CreateFmt(
            "Unknown signature algorithm: DSA with %s (SHA-1, SHA-224 and SHA-256 only)",
            seUnknownSignatureAlgorithm, CipherFactory::HashAlgorithmToName(hash));
    }
}

// r || s of the key's signer as the DER Dss-Sig-Value CMS carries (read back by
// DSASignatureDerToRaw).
TBytes DSARawToDer(const TBytes& raw) {
    // Both numbers have the same width, so the split is in the middle: 40 bytes give r in bytes 0
    // to 19 and s in bytes 20 to 39. They pass through TBigInteger because DER carries them as
    // INTEGERs, not as blocks of fixed width.
    const size_t half = raw.size() / 2;
    THxASN1Compiler asn;
    asn.Prepare(asn1_EC_SIGN_DESC);
    asn.GetValueByName("R")->SetAsBigInteger(
        TBigInteger::CreateFromBytesRange(raw, 0, int32_t(half)).GetBytes());
    asn.GetValueByName("S")->SetAsBigInteger(
        TBigInteger::CreateFromBytesRange(raw, int32_t(half), int32_t(half)).GetBytes());
    return asn.Build();
}

// Tells Sign whether the identifier already fits an EC key. The plain EC public key identifier
// passes too, since GetSignatureAlgorithmType maps it to saEC_SHA256.
bool IsECDSAType(THxSignatureAlgorithm type) {
    return type == saEC_SHA1 || type == saEC_SHA224 || type == saEC_SHA256 || type == saEC_SHA384 ||
           type == saEC_SHA512;
}

// A key copy with the PSS parameters of one signature: the certificate's key keeps its own.
std::shared_ptr<THxKey> KeyWithPSS(const std::shared_ptr<THxKey>& key, const THxPSSParams& params) {
    // SignHash and VerifyHash take no PSS parameters, so these must sit in the key. Setting them
    // on the certificate's shared key would change every later use of that key.
    auto local = THxKey::Create(key->Instance());
    local->Assign(key.get());
    local->SetPSSParams(params);
    return local;
}

// Writes tag, length and contents. A length below 128 takes one byte; a longer one takes 0x80 plus
// the number of length bytes, then the length with its high byte first. Contents of 5 bytes get
// the length 05, contents of 300 bytes get 82 01 2C.
TBytes DerElement(uint8_t tag, const TBytes& content) {
    TBytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        int octets = 0;
        for (size_t v = n; v != 0; v >>= 8)
            ++octets;
        out.push_back(uint8_t(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i)
            out.push_back(uint8_t(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Picks the form by year and reports it through type: 2049 becomes UTCTime text starting with 49,
// 2050 becomes GeneralizedTime text starting with 2050. Milliseconds are dropped. The Z marks UTC
// and no conversion takes place, so the value passed in must already be UTC.
TBytes TimeText(TDateTime value, THxASN1DataType& type) {
    int y, m, d, h, mi, s, ms;
    DecodeDateTime(value, y, m, d, h, mi, s, ms);
    std::string text;
    if (y >= 1950 && y <= 2049) {
        type = dtUTCTime;
        text = Format("%.2d%.2d%.2d%.2d%.2d%.2dZ", y % 100, m, d, h, mi, s);
    } else {
        type = dtGeneralizedTime;
        text = Format("%.4d%.2d%.2d%.2d%.2d%.2dZ", y, m, d, h, mi, s);
    }
    return TBytes(text.begin(), text.end());
}

} // namespace

// ---------------------------------------------------------------- THxCMSSubjectIdentifier

THxCMSSubjectIdentifier::THxCMSSubjectIdentifier() : FIssuer(std::make_unique<THxDistinguishedName>()) {}

THxCMSSubjectIdentifier::~THxCMSSubjectIdentifier() = default;

void THxCMSSubjectIdentifier::CheckReadOnly() const {
    if (FReadOnly)
        hxcms::Raise(seChangingReadOnlyObject);
}

// Takes issuer, serial number and key identifier together, whichever will be used, so the overload
// with a type only has to switch the type. FDate keeps its value.
void THxCMSSubjectIdentifier::Init(THxCertificate* certificate) {
    CheckReadOnly();
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    FSubjectIdentifierType = sitIssuerAndSerialNumber;
    FIssuer->Assign(certificate->GetIssuerName());
    FSerialNumber = certificate->GetSerialNumber();
    FSubjectKeyIdentifier = certificate->GetSubjectKeyIdentifier();
}

void THxCMSSubjectIdentifier::Init(THxCMSSubjectIdentifierType identifierType, THxCertificate* certificate) {
    Init(certificate);
    // Must follow the call above, which resets the type to issuer and serial number. The key
    // identifier types need a certificate that has such an identifier; an empty one would name
    // nobody.
    FSubjectIdentifierType = identifierType;
    if (identifierType != sitIssuerAndSerialNumber && FSubjectKeyIdentifier.empty())
        hxcms::Raise(seNullSubjectKeyIdentifier);
}

// The source's read-only flag is not taken over: the target keeps its own.
void THxCMSSubjectIdentifier::Assign(const THxCMSSubjectIdentifier* source) {
    CheckReadOnly();
    if (source == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    if (source == this)
        return;
    FSubjectIdentifierType = source->FSubjectIdentifierType;
    FIssuer->Assign(source->FIssuer.get());
    FSerialNumber = source->FSerialNumber;
    FSubjectKeyIdentifier = source->FSubjectKeyIdentifier;
    FDate = source->FDate;
}

bool THxCMSSubjectIdentifier::CheckCertificateMatching(THxCertificate* certificate) const {
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    // A serial number is unique only within one issuer, so both have to agree. The key identifier
    // types compare the hex text alone and ignore issuer, serial number and date.
    switch (FSubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
        return FIssuer->IsEqual(certificate->GetIssuerName()) &&
               FSerialNumber == certificate->GetSerialNumber();
    case sitSubjectKeyIdentifier:
    case sitKeyIdentifier:
        return hxcms::SameTextAscii(FSubjectKeyIdentifier, certificate->GetSubjectKeyIdentifier());
    default:
        throw Exception(Format(HxCMSConsts::SInternalErrorInvalidValue,
                               "THxCMSSubjectIdentifier.CheckCertificateMatching", "FSubjectIdentifierType",
                               IntToStr(int(FSubjectIdentifierType))));
    }
}

// Resets the fields first, so nothing of an earlier alternative survives beside the new one. The
// name of the selected alternative then decides the type; an unknown name raises when the fields
// are already empty.
void THxCMSSubjectIdentifier::Parse(THxLexemInfo* node) {
    FSerialNumber.clear();
    FSubjectKeyIdentifier.clear();
    FDate = 0;
    FIssuer->Clear();
    THxLexemInfo* alternative = SelectedOf(node);
    const std::string& name = alternative->Name();
    if (hxcms::SameTextAscii(name, "IssuerAndSerialNumber")) {
        FSubjectIdentifierType = sitIssuerAndSerialNumber;
        FIssuer->Parse(alternative->GetValueByName("Issuer"));
        FSerialNumber = alternative->GetValueByName("SerialNumber")->GetAsString();
    } else if (hxcms::SameTextAscii(name, "SubjectKeyIdentifier")) {
        FSubjectIdentifierType = sitSubjectKeyIdentifier;
        // Kept as hex text: the bytes 0A FF become 0aff. Encode turns the text back into bytes.
        FSubjectKeyIdentifier = LowerHex(alternative->GetAsBytes());
    } else if (hxcms::SameTextAscii(name, "KeyId")) {
        FSubjectIdentifierType = sitKeyIdentifier;
        FSubjectKeyIdentifier = LowerHex(alternative->GetValueByName("SubjectKeyIdentifier")->GetAsBytes());
        THxLexemInfo* date = alternative->GetValueByName("Date");
        // 0 stands for an absent date, and Encode leaves the field out for it.
        FDate = date->GetIsNull() ? TDateTime(0) : date->GetAsDateTime();
    } else {
        hxcms::Raise(seWrongDataFormat);
    }
}

namespace {

// Serves the signer and the originator identifier alike. The issuer goes in as finished DER, the
// serial number as the text that Parse read.
TBytes EncodeIssuerAndSerial(const THxDistinguishedName& issuer, const std::string& serial) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_ISSUER_AND_SERIAL_NUMBER_DESC);
    asn.GetValueByName("Issuer")->SetEncodedData(issuer.Encode());
    asn.GetValueByName("SerialNumber")->SetAsString(serial);
    return asn.Build();
}

TBytes EncodeSubjectKeyIdentifier(const std::string& hex) {
    THxASN1Compiler asn;
    asn.Prepare(asn1_SUBJECT_KEY_IDENTIFIER_DESC);
    asn.GetRoot()->SetAsBytes(HexToBytesLenient(hex));
    return asn.Build();
}

} // namespace

// Writes only the fields of the current type. The others may still hold values from Init, which
// fills them regardless of the type, and are ignored.
TBytes THxCMSSubjectIdentifier::Encode() const {
    switch (FSubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
        return EncodeIssuerAndSerial(*FIssuer, FSerialNumber);
    case sitSubjectKeyIdentifier:
        return EncodeSubjectKeyIdentifier(FSubjectKeyIdentifier);
    case sitKeyIdentifier: {
        THxASN1Compiler asn;
        asn.Prepare(asn1_RECIPIENT_KEY_IDENTIFIER_DESC);
        asn.GetValueByName("SubjectKeyIdentifier")->SetAsBytes(HexToBytesLenient(FSubjectKeyIdentifier));
        if (FDate != 0)
            asn.GetValueByName("Date")->SetAsDateTime(FDate);
        return asn.Build();
    }
    default:
        hxcms::Raise(seWrongDataFormat);
    }
}

// ---------------------------------------------------------------- THxCMSOriginatorIdentifierOrKey

THxCMSOriginatorIdentifierOrKey::THxCMSOriginatorIdentifierOrKey()
    : FIssuer(std::make_unique<THxDistinguishedName>()),
      FAlgorithm(std::make_unique<THxASN1AlgorithmIdentifier>()) {}

THxCMSOriginatorIdentifierOrKey::~THxCMSOriginatorIdentifierOrKey() = default;

void THxCMSOriginatorIdentifierOrKey::Init(THxCertificate* certificate) {
    Init(oitIssuerAndSerialNumber, certificate);
}

void THxCMSOriginatorIdentifierOrKey::Init(THxCMSOriginatorIdentifierOrKeyType identifierType,
                                           THxCertificate* certificate) {
    // oitPublicKeyInfo is refused because it needs FAlgorithm and FPublicKey, which are not filled
    // here. Both keep their old contents, and Encode does not look at them for the other two
    // types.
    if (certificate == nullptr || identifierType == oitPublicKeyInfo)
        hxcms::Raise(seInvalidInputArgs);
    FIdentifierType = identifierType;
    FIssuer->Assign(certificate->GetIssuerName());
    FSerialNumber = certificate->GetSerialNumber();
    FSubjectKeyIdentifier = certificate->GetSubjectKeyIdentifier();
}

void THxCMSOriginatorIdentifierOrKey::Assign(const THxCMSOriginatorIdentifierOrKey* source) {
    if (source == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    if (source == this)
        return;
    FIdentifierType = source->FIdentifierType;
    FIssuer->Assign(source->FIssuer.get());
    FSerialNumber = source->FSerialNumber;
    FSubjectKeyIdentifier = source->FSubjectKeyIdentifier;
    FAlgorithm->Assign(source->FAlgorithm.get());
    FPublicKey = source->FPublicKey;
}

// Works like the subject identifier's Parse, reset included, but the third alternative is a bare
// public key instead of a key identifier with a date.
void THxCMSOriginatorIdentifierOrKey::Parse(THxLexemInfo* node) {
    FSerialNumber.clear();
    FSubjectKeyIdentifier.clear();
    FAlgorithm->Clear();
    FPublicKey.clear();
    FIssuer->Clear();
    THxLexemInfo* alternative = SelectedOf(node);
    const std::string& name = alternative->Name();
    if (hxcms::SameTextAscii(name, "IssuerAndSerialNumber")) {
        FIdentifierType = oitIssuerAndSerialNumber;
        FIssuer->Parse(alternative->GetValueByName("Issuer"));
        FSerialNumber = alternative->GetValueByName("SerialNumber")->GetAsString();
    } else if (hxcms::SameTextAscii(name, "SubjectKeyIdentifier")) {
        FIdentifierType = oitSubjectKeyIdentifier;
        FSubjectKeyIdentifier = LowerHex(alternative->GetAsBytes());
    } else if (hxcms::SameTextAscii(name, "PublicKey")) {
        FIdentifierType = oitPublicKeyInfo;
        // The children are taken by position, 0 for the algorithm identifier and 1 for the key
        // itself. The cast relies on this alternative being a structure with these two children.
        auto* complex = static_cast<THxComplexLexemInfo*>(alternative);
        FAlgorithm->Parse(complex->Items(0));
        FPublicKey = complex->Items(1)->GetAsBytes();
    } else {
        hxcms::Raise(seWrongDataFormat);
    }
}

TBytes THxCMSOriginatorIdentifierOrKey::Encode() const {
    switch (FIdentifierType) {
    case oitIssuerAndSerialNumber:
        return EncodeIssuerAndSerial(*FIssuer, FSerialNumber);
    case oitSubjectKeyIdentifier:
        return EncodeSubjectKeyIdentifier(FSubjectKeyIdentifier);
    case oitPublicKeyInfo: {
        THxASN1Compiler asn;
        asn.Prepare(asn1_PUBLIC_KEY_DESC);
        auto* root = static_cast<THxComplexLexemInfo*>(asn.GetRoot());
        auto* algorithm = static_cast<THxComplexLexemInfo*>(root->Items(0));
        // Uses the same positions as Parse. Without parameters their node stays untouched, so
        // absent parameters do not turn into a NULL; a NULL that was read is held as 05 00 and is
        // written back as such.
        algorithm->Items(0)->SetAsOId(FAlgorithm->Algorithm().Value());
        if (!FAlgorithm->Parameters().empty())
            algorithm->Items(1)->SetEncodedData(FAlgorithm->Parameters());
        root->Items(1)->SetAsBytes(FPublicKey);
        return asn.Build();
    }
    default:
        hxcms::Raise(seWrongDataFormat);
    }
}

// ---------------------------------------------------------------- THxCMSSMIMEAttributes

void THxCMSSMIMEAttributes::Decode(const TBytes& der) {
    // Empty input is refused before the list is cleared, malformed input is noticed only
    // afterwards. A failed parse therefore leaves the list empty.
    if (der.empty())
        hxcms::Raise(seInvalidInputArgs);
    Clear();
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_SMIME_ATTRIBUTE_DESC, der))
        hxcms::Raise(seWrongDataFormat);
    THxLexemInfo* list = asn.GetValueByName("Attrs");
    for (int32_t i = 0; i < list->GetCount(); ++i) {
        auto* item = static_cast<THxComplexLexemInfo*>(list->GetItem(i));
        // An entry is either the sequence of two children itself or a node that wraps it as its
        // first child; the number of children tells which. Encode makes the same choice.
        auto* sequence = item->ItemCount() == 2 ? item : static_cast<THxComplexLexemInfo*>(item->Items(0));
        THxLexemInfo* value = sequence->Items(1);
        const std::string oid = sequence->Items(0)->GetAsOId();
        // A capability without a parameter is kept as dtAny with no data. Encode takes exactly
        // this pair as absent and writes no value, so decoding and encoding agree.
        if (value->GetIsNull())
            Add(std::make_unique<THxASN1Attribute>(oid, TBytes(), dtAny));
        else
            Add(std::make_unique<THxASN1Attribute>(oid, value->GetAsBytes(), value->GetDataType()));
    }
}

TBytes THxCMSSMIMEAttributes::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_SMIME_ATTRIBUTE_DESC);
    THxLexemInfo* list = asn.GetValueByName("Attrs");
    // The size comes first because the loop then fills the entries through GetItem. An empty list
    // is given its size of 0 explicitly.
    list->SetCount(Count());
    if (Count() == 0)
        list->SetPreDefinedSize(0);
    for (int i = 0; i < Count(); ++i) {
        const THxASN1Attribute* attribute = GetAttribute(i);
        auto* item = static_cast<THxComplexLexemInfo*>(list->GetItem(i));
        auto* sequence = item->ItemCount() == 2 ? item : static_cast<THxComplexLexemInfo*>(item->Items(0));
        sequence->Items(0)->SetAsOId(attribute->OId().Value());
        if (attribute->DataType() != dtAny || !attribute->Data().empty()) {
            sequence->Items(1)->SetDataType(attribute->DataType());
            sequence->Items(1)->SetAsBytes(attribute->Data());
        }
    }
    return asn.Build();
}

// ---------------------------------------------------------------- THxCMSContentInfo

THxCMSContentInfo::THxCMSContentInfo() : FContentType(HxCMSConsts::IdData) {}

// FContentType has a flag of its own, so both are switched together; unlocking only one of them
// would still leave the other locked.
void THxCMSContentInfo::SetReadOnly(bool value) {
    FReadOnly = value;
    FContentType.SetReadOnly(value);
}

void THxCMSContentInfo::CheckReadOnly() const {
    if (FReadOnly)
        hxcms::Raise(seChangingReadOnlyObject);
}

// Returns to the state of a new object: the data type, no bytes and no stream. FContentPresent
// turns false, which means absent content, as opposed to empty content.
void THxCMSContentInfo::Clear() {
    CheckReadOnly();
    FContentType.SetValue(HxCMSConsts::IdData);
    FContent.clear();
    FContentStream.Init(nullptr, 0, 0);
    FContentPresent = false;
}

// The range runs from the current position to the end: a stream of 1000 bytes standing at 200
// gives position 200 and size 800. The bytes are read only later, so the stream must live, with
// its data unchanged, until then.
void THxCMSContentInfo::SetStreamRange(TStream* stream) {
    const int64_t position = stream->Position();
    FContent.clear();
    FContentStream.Init(stream, position, stream->Size() - position);
    FContentPresent = true;
}

// Empty content still counts as present. The stream range has to be dropped because GetContent
// prefers a stream to FContent.
void THxCMSContentInfo::SetContent(const THxOId& contentType, const TBytes& content) {
    CheckReadOnly();
    FContentType.Assign(&contentType);
    FContent = content;
    FContentStream.Init(nullptr, 0, 0);
    FContentPresent = true;
}

void THxCMSContentInfo::SetContentStream(const THxOId& contentType, TStream* stream) {
    CheckReadOnly();
    // Tested before the first assignment, so a nil stream leaves type and content as they were.
    // SetDataStream keeps the same order.
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    FContentType.Assign(&contentType);
    SetStreamRange(stream);
}

void THxCMSContentInfo::SetData(const TBytes& content) {
    SetContent(THxOId(HxCMSConsts::IdData), content);
}

void THxCMSContentInfo::SetDataStream(TStream* stream) {
    CheckReadOnly();
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    FContentType.SetValue(HxCMSConsts::IdData);
    SetStreamRange(stream);
}

void THxCMSContentInfo::Assign(const THxCMSContentInfo* source) {
    CheckReadOnly();
    if (source == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    if (source == this)
        return;
    FContentType.Assign(&source->FContentType);
    FContent = source->FContent;
    // The bytes of a stream are not copied: both objects refer to the same stream and range
    // afterwards, and a read through either one moves the position they share.
    FContentStream.Init(source->FContentStream.Stream(), source->FContentStream.Position(),
                        source->FContentStream.Size());
    FContentPresent = source->FContentPresent;
}

TBytes THxCMSContentInfo::GetContent() const {
    if (FContentStream.Stream() == nullptr)
        return FContent;
    TBytes out(static_cast<size_t>(FContentStream.Size()));
    // Set on each call because an earlier read or another user may have moved the stream. The old
    // position is not put back.
    FContentStream.Stream()->SetPosition(FContentStream.Position());
    if (!out.empty())
        FContentStream.Stream()->ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
    return out;
}

int64_t THxCMSContentInfo::GetContentSize() const {
    return FContentStream.Stream() != nullptr ? FContentStream.Size() : int64_t(FContent.size());
}

// ---------------------------------------------------------------- THxCMSSignerInfo

THxCMSSignerInfo::THxCMSSignerInfo()
    : FDigestAlgorithm(std::make_unique<THxASN1AlgorithmIdentifier>()),
      FSid(std::make_unique<THxCMSSubjectIdentifier>()),
      FSignedAttributes(std::make_unique<THxCMSSignedAttributes>()),
      FUnsignedAttributes(std::make_unique<THxCMSUnsignedAttributes>()),
      FSignatureAlgorithm(std::make_unique<THxASN1AlgorithmIdentifier>()),
      FSMIMEAttributes(std::make_unique<THxCMSSMIMEAttributes>()) {
    // A new signer info starts with SHA-256 as digest and the plain RSA identifier. That
    // identifier names no hash, so the digest algorithm decides which hash is signed.
    FDigestAlgorithm->SetAlgorithm(THxOId(CipherFactory::HashAlgorithmToOId(haSHA2_256)));
    FSignatureAlgorithm->SetRSAEncryption();
    // At this point the flags are only wishes, since FSignedAttributes is still empty.
    // UpdateIncludedAttributes creates the attributes when Sign runs.
    FIncludedAttributes.Include(ciaContentType).Include(ciaMessageDigest).Include(ciaSigningTime);
}

THxCMSSignerInfo::THxCMSSignerInfo(THxCMSSubjectIdentifierType identifierType, THxCertificate* certificate)
    : THxCMSSignerInfo() {
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    // The certificate is not owned: nothing here frees it, and it must outlive this object. The
    // same holds for copies, as Assign copies only the pointer.
    FCertificate = certificate;
    FSid->Init(identifierType, certificate);
}

THxCMSSignerInfo::THxCMSSignerInfo(THxCertificate* certificate)
    : THxCMSSignerInfo(sitIssuerAndSerialNumber, certificate) {}

THxCMSSignerInfo::~THxCMSSignerInfo() = default;

std::unique_ptr<THxPersistent> THxCMSSignerInfo::Clone() const {
    auto copy = std::make_unique<THxCMSSignerInfo>();
    copy->Assign(this);
    return copy;
}

// The cast gives null for nil as well as for an object of another class, so both end in
// AssignError. Self-assignment returns before the read-only check and so succeeds on a locked
// object. FReadOnly itself is not copied.
void THxCMSSignerInfo::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxCMSSignerInfo*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    CheckReadOnly();
    FDigestAlgorithm->Assign(other->FDigestAlgorithm.get());
    FSid->Assign(other->FSid.get());
    FSignedAttributes->Assign(other->FSignedAttributes.get());
    FUnsignedAttributes->Assign(other->FUnsignedAttributes.get());
    FSignatureAlgorithm->Assign(other->FSignatureAlgorithm.get());
    FCertificate = other->FCertificate;
    FIncludedAttributes = other->FIncludedAttributes;
    FSMIMEAttributes->Assign(other->FSMIMEAttributes.get());
}

// The nested identifiers have their own flags and are switched along, so locking and unlocking
// must go through this method and not through the FReadOnly field alone.
void THxCMSSignerInfo::SetReadOnly(bool value) {
    FReadOnly = value;
    FDigestAlgorithm->SetReadOnly(value);
    FSid->SetReadOnly(value);
    FSignatureAlgorithm->SetReadOnly(value);
}

void THxCMSSignerInfo::CheckReadOnly() const {
    if (FReadOnly)
        hxcms::Raise(seChangingReadOnlyObject);
}

int32_t THxCMSSignerInfo::GetVersion() const {
    // CMS ties the version to the form of the signer identifier: 1 for issuer and serial number, 3
    // for a subject key identifier. The key identifier with a date is no form for signers and
    // raises, which stops Encode as well.
    switch (FSid->FSubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
        return 1;
    case sitSubjectKeyIdentifier:
        return 3;
    default:
        hxcms::Raise(seInvalidIdentifierType);
    }
}

// Nil drops the certificate but leaves FSid alone. A certificate resets FSid to issuer and serial
// number, so another identifier type has to be set after this call.
void THxCMSSignerInfo::SetCertificate(THxCertificate* certificate) {
    CheckReadOnly();
    FCertificate = certificate;
    if (certificate != nullptr)
        FSid->Init(certificate);
}

void THxCMSSignerInfo::SetDigestAlgorithm(const THxASN1AlgorithmIdentifier* algorithm) {
    CheckReadOnly();
    FDigestAlgorithm->Assign(algorithm);
}

// Changes the identifier only; a message-digest attribute already in the list is not computed
// again.
void THxCMSSignerInfo::SetHashAlgorithm(THxHashAlgorithm algorithm) {
    CheckReadOnly();
    FDigestAlgorithm->SetAlgorithm(THxOId(CipherFactory::HashAlgorithmToOId(algorithm)));
}

void THxCMSSignerInfo::SetSid(const THxCMSSubjectIdentifier* sid) {
    CheckReadOnly();
    FSid->Assign(sid);
}

void THxCMSSignerInfo::SetSignatureAlgorithm(const THxASN1AlgorithmIdentifier* algorithm) {
    CheckReadOnly();
    FSignatureAlgorithm->Assign(algorithm);
}

void THxCMSSignerInfo::SetSignatureAlgorithmType(THxSignatureAlgorithm algorithm) {
    CheckReadOnly();
    FSignatureAlgorithm->SetAlgorithm(THxOId(CipherFactory::SignatureAlgorithmToOId(algorithm)));
}

THxHashAlgorithm THxCMSSignerInfo::GetHashAlgorithm() const {
    // The lookup answers haNone for an identifier it does not know. Raising here means that the
    // digest methods never have to deal with haNone.
    const THxHashAlgorithm hash = CipherFactory::OIdToHashAlgorithm(FDigestAlgorithm->Algorithm().Value());
    if (hash == haNone)
        hxcms::Raise(seUnknownHashAlgorithm);
    return hash;
}

THxSignatureAlgorithm THxCMSSignerInfo::GetSignatureAlgorithmType() const {
    // Some signers name the key's algorithm for ECDSA.
    if (FSignatureAlgorithm->Algorithm().Value() == HxCMSConsts::IdECPublicKey)
        return saEC_SHA256;
    const THxSignatureAlgorithm type =
        CipherFactory::OIdToSignatureAlgorithm(FSignatureAlgorithm->Algorithm().Value());
    if (type == saUnknown)
        hxcms::Raise(seUnknownSignatureAlgorithm);
    return type;
}

// Brings the attributes in line with the flags. A cleared flag removes its attribute; a newly set
// one creates content-type as plain data or signing-time as now; a flag set before and after
// changes nothing. A new message-digest flag creates nothing yet, as the content is not known
// here: UpdateIncludedAttributes computes the digest at signing.
void THxCMSSignerInfo::SetIncludedAttributes(THxCMSIncludedAttributes value) {
    if (value == FIncludedAttributes)
        return;
    // Saved because the member is overwritten next, while the tests below need to know which flags
    // are new.
    const THxCMSIncludedAttributes old = FIncludedAttributes;
    FIncludedAttributes = value;
    if (!value.Has(ciaContentType))
        SetContentType("");
    else if (!old.Has(ciaContentType))
        SetContentType(HxCMSConsts::IdData);
    if (!value.Has(ciaMessageDigest))
        SetMessageDigest(TBytes());
    if (!value.Has(ciaSigningTime))
        SetSigningTime(0);
    else if (!old.Has(ciaSigningTime))
        SetSigningTime(NowUTC());
    FIncludedAttributes = value;
}

// Returns the first attribute with this dotted identifier, or null. The object stays in the list,
// so the setters can change it in place.
THxPKCS7Attribute* THxCMSSignerInfo::FindSignedAttribute(const std::string& oid) const {
    for (int i = 0; i < FSignedAttributes->Count(); ++i)
        if (FSignedAttributes->GetAttribute(i)->AttrType().Value() == oid)
            return FSignedAttributes->GetAttribute(i);
    return nullptr;
}

namespace {

// Replaces the values of the attribute (appended when absent) by one value; removes
// it when the value is empty.
void PutAttribute(THxCMSSignedAttributes& list, THxPKCS7Attribute* found, const char* oid, bool remove,
                  const TBytes& data, THxASN1DataType type) {
    if (remove) {
        if (found != nullptr)
            list.Remove(found);
        return;
    }
    if (found == nullptr) {
        auto attribute = std::make_unique<THxPKCS7Attribute>();
        attribute->SetAttrType(THxOId(oid));
        // The raw pointer must be taken before the move, which leaves attribute null; the value is
        // added through it once the list holds the object.
        found = attribute.get();
        list.Add(std::move(attribute));
    } else {
        found->Clear();
    }
    found->AddValue(data, type);
}

} // namespace

// Empty text stands for three cases: no such attribute, an attribute without values, and a value
// that is not an object identifier. Verify reports each of them as a missing content-type.
std::string THxCMSSignerInfo::GetContentType() const {
    THxPKCS7Attribute* attribute = FindSignedAttribute(HxCMSConsts::IdContentType);
    if (attribute == nullptr || attribute->GetCount() == 0)
        return std::string();
    const THxASN1Attribute* value = attribute->GetValue(0);
    if (value->DataType() != dtObjectIdentifier || value->Data().empty())
        return std::string();
    return DecodeOId(value->Data().data(), value->Data().size());
}

// Empty text removes the attribute, other text replaces its value. The flag follows the value, so
// callers that work towards a wanted set of flags save that set beforehand. EncodeOId is not
// called for empty text.
void THxCMSSignerInfo::SetContentType(const std::string& oid) {
    if (oid.empty())
        FIncludedAttributes.Exclude(ciaContentType);
    else
        FIncludedAttributes.Include(ciaContentType);
    PutAttribute(*FSignedAttributes, FindSignedAttribute(HxCMSConsts::IdContentType),
                 HxCMSConsts::IdContentType, oid.empty(), oid.empty() ? TBytes() : EncodeOId(oid),
                 dtObjectIdentifier);
}

TBytes THxCMSSignerInfo::GetMessageDigest() const {
    THxPKCS7Attribute* attribute = FindSignedAttribute(HxCMSConsts::IdMessageDigest);
    if (attribute == nullptr || attribute->GetCount() == 0)
        return TBytes();
    return attribute->GetValue(0)->Data();
}

// Follows the pattern of SetContentType: an empty digest removes the attribute and clears its
// flag.
void THxCMSSignerInfo::SetMessageDigest(const TBytes& digest) {
    if (digest.empty())
        FIncludedAttributes.Exclude(ciaMessageDigest);
    else
        FIncludedAttributes.Include(ciaMessageDigest);
    PutAttribute(*FSignedAttributes, FindSignedAttribute(HxCMSConsts::IdMessageDigest),
                 HxCMSConsts::IdMessageDigest, digest.empty(), digest, dtOctetString);
}

TDateTime THxCMSSignerInfo::GetSigningTime() const {
    THxPKCS7Attribute* attribute = FindSignedAttribute(HxCMSConsts::IdSigningTime);
    if (attribute == nullptr || attribute->GetCount() == 0)
        return 0;
    const THxASN1Attribute* value = attribute->GetValue(0);
    // The attribute holds the bare text and its type. Passing both to the ASN.1 reader lets it
    // parse UTCTime and GeneralizedTime alike, the two forms TimeText writes. A result of 0 means
    // that no signing time is there.
    THxLexemData data;
    data.DataType = value->DataType();
    data.Data = value->Data();
    return THxASN1Reader::ReadAsDateTime(nullptr, data);
}

void THxCMSSignerInfo::SetSigningTime(TDateTime value) {
    if (value == 0)
        FIncludedAttributes.Exclude(ciaSigningTime);
    else
        FIncludedAttributes.Include(ciaSigningTime);
    // TimeText changes type, so it has to run before PutAttribute receives it. For 0 the attribute
    // is removed and the type plays no part.
    THxASN1DataType type = dtUTCTime;
    const TBytes text = value == 0 ? TBytes() : TimeText(value, type);
    PutAttribute(*FSignedAttributes, FindSignedAttribute(HxCMSConsts::IdSigningTime),
                 HxCMSConsts::IdSigningTime, value == 0, text, type);
}

TBytes THxCMSSignerInfo::ComputeDigest(const TBytes& content) const {
    return DigestBytes(GetHashAlgorithm(), content);
}

// A count below 1 means the whole stream from its start; a positive count begins at the current
// position. For a stream of 500 bytes standing at 100, a count of 0 digests all 500 bytes and a
// count of 50 digests bytes 100 to 149.
TBytes THxCMSSignerInfo::ComputeDigest(TStream* stream, int64_t count) const {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    // Resolved before the stream is moved, so an unknown digest identifier raises with the
    // position untouched.
    const THxHashAlgorithm hash = GetHashAlgorithm();
    if (count < 1) {
        stream->SetPosition(0);
        count = stream->Size();
    }
    return DigestStream(hash, stream, count);
}

// Compares the content with the message-digest attribute and does not look at the signature, which
// is the part of Verify. A missing attribute and a differing digest raise different codes.
void THxCMSSignerInfo::VerifyDigest(const TBytes& content) const {
    const TBytes stored = GetMessageDigest();
    if (stored.empty())
        hxcms::Raise(seMessageDigestNotExists);
    if (!SameBytes(stored, ComputeDigest(content)))
        hxcms::Raise(seInvalidMessageDigest);
}

// The count is read as in ComputeDigest, so a value below 1 checks the whole stream.
void THxCMSSignerInfo::VerifyDigest(TStream* stream, int64_t count) const {
    const TBytes stored = GetMessageDigest();
    if (stored.empty())
        hxcms::Raise(seMessageDigestNotExists);
    if (!SameBytes(stored, ComputeDigest(stream, count)))
        hxcms::Raise(seInvalidMessageDigest);
}

// ---------------------------------------------------------------- THxCMSSignature

THxCMSSignature::THxCMSSignature() {
    // A signature is locked from the start. Parse and Clone lift the lock for their own writing
    // and set it again before they return.
    SetReadOnly(true);
}

std::unique_ptr<THxPersistent> THxCMSSignature::Clone() const {
    auto copy = std::make_unique<THxCMSSignature>();
    // The copy is born locked, and Assign would raise on it. The lock is put back on both ways
    // out. The qualified call runs the signer info's Assign directly, so it copies the fields that
    // class handles.
    copy->SetReadOnly(false);
    try {
        copy->THxCMSSignerInfo::Assign(this);
    } catch (...) {
        copy->SetReadOnly(true);
        throw;
    }
    copy->SetReadOnly(true);
    return copy;
}

// The flag alone is enough, even for content of zero bytes. Without it, a stream range of at least
// one byte or a filled FContent also counts as content.
bool THxCMSSignature::HasContent() const {
    return FContentPresent || (FContentStream.Stream() != nullptr && FContentStream.Size() >= 1) ||
           !FContent.empty();
}

// With contentOnly the result is the digest of the content, the value of the message-digest
// attribute. Without it the result is the hash the signature is made over: that of the signed
// attributes when there are some, else that of the content.
TBytes THxCMSSignature::ComputeHash(bool contentOnly) const {
    const THxHashAlgorithm hash = GetHashAlgorithm();
    if (!contentOnly && FSignedAttributes->Count() > 0) {
        // Bytes received by Parse win over a fresh encoding, because the signer hashed exactly
        // those and another order or length form would change the hash. In a signer info they
        // stand under the tag [0], so A0 1E is hashed as 31 1E with the same contents. The tag is
        // changed in a copy, and the stored bytes stay as received.
        TBytes encoded =
            FEncodedSignedAttributes.empty() ? FSignedAttributes->Encode() : FEncodedSignedAttributes;
        if (encoded.empty())
            hxcms::Raise(seContentDataNotFound);
        // The signature covers the attributes under the universal SET tag.
        encoded[0] = 0x31;
        return DigestBytes(hash, encoded);
    }
    // A stream with data goes before FContent. It is moved back to the start of the range each
    // time, because an earlier hash left it at the end.
    if (FContentStream.Stream() != nullptr && FContentStream.Size() >= 1) {
        FContentStream.Stream()->SetPosition(FContentStream.Position());
        return DigestStream(hash, FContentStream.Stream(), FContentStream.Size());
    }
    // Empty content is valid when FContentPresent is set and gives the digest of zero bytes.
    // Without the flag nothing was supplied, as with a detached signature whose content has not
    // been set.
    if (FContent.empty() && !FContentPresent)
        hxcms::Raise(seContentDataNotFound);
    return DigestBytes(hash, FContent);
}

// Sign and Verify both take hash and padding from here, so the two sides read the same identifier
// in the same way.
void THxCMSSignature::GetSignatureParams(THxHashAlgorithm& hashAlgorithm, THxPaddingMode& paddingMode,
                                         THxPSSParams& pssParams) const {
    const THxSignatureAlgorithm type = GetSignatureAlgorithmType();
    if (type == saRSA_PSS_Encryption) {
        const TBytes& params = FSignatureAlgorithm->Parameters();
        // Up to two bytes leave room only for nothing or a NULL (05 00). The defaults then apply:
        // SHA-1 and a salt of 20 bytes.
        if (params.size() > 2)
            pssParams.Decode(params);
        else
            pssParams.SetDefaults();
        hashAlgorithm = pssParams.HashAlgorithm;
        paddingMode = THxPaddingMode::pmPSS;
    } else {
        hashAlgorithm = CipherFactory::SignatureAlgorithmToHashAlgorithm(type);
        paddingMode = THxPaddingMode::pmPKCS1;
    }
    // The plain RSA identifier names no hash; the digest algorithm of the signer info supplies it.
    if (hashAlgorithm == haNone)
        hashAlgorithm = GetHashAlgorithm();
}

// Removes the attributes that are not wanted and creates the missing ones just before signing. An
// attribute already there keeps its value, so a signing time set by the caller is signed as it
// stands.
void THxCMSSignature::UpdateIncludedAttributes() {
    const THxCMSIncludedAttributes included = FIncludedAttributes;
    if (!included.Has(ciaContentType))
        SetContentType("");
    else if (FindSignedAttribute(HxCMSConsts::IdContentType) == nullptr)
        SetContentType(FEContentType);
    // The digest needs the contentOnly form: content-type may be in the list by now, and
    // ComputeHash would otherwise hash the attributes instead of the content.
    if (!included.Has(ciaMessageDigest))
        SetMessageDigest(TBytes());
    else if (FindSignedAttribute(HxCMSConsts::IdMessageDigest) == nullptr)
        SetMessageDigest(ComputeHash(true));
    if (!included.Has(ciaSigningTime))
        SetSigningTime(0);
    else if (FindSignedAttribute(HxCMSConsts::IdSigningTime) == nullptr)
        SetSigningTime(NowUTC());
    // The setters change the flags as they go; an empty FEContentType, for one, would clear
    // ciaContentType. The caller's choice is put back.
    FIncludedAttributes = included;
}

// The order carries the result: first the final signature identifier, then the attributes, then
// the hash over them, then the signature. The certificate must be set, and the content too
// wherever it has to be hashed.
void THxCMSSignature::Sign() {
    if (FCertificate == nullptr)
        hxcms::Raise(seCertificateNotExists);
    std::shared_ptr<THxKey> key = FCertificate->GetKey();
    // EC keys are exempt because they are short by nature, with 256 bits a common size. For other
    // keys 1024 bits pass and 1023 raise.
    if (key->GetAlgorithm() != aaEC && key->GetBitCount() < 1024)
        hxcms::Raise(seSmallCertificateKeyLength);
    if (key->GetAlgorithm() == aaEC && !IsECDSAType(GetSignatureAlgorithmType())) {
        // An ECDSA signature under an RSA identifier would be unreadable.
        FSignatureAlgorithm->SetAlgorithm(THxOId(ECDSAOId(GetHashAlgorithm())));
        // Parameters left from the replaced algorithm would not fit; ECDSA identifiers with a
        // digest carry none.
        FSignatureAlgorithm->SetParameters(TBytes());
    }
    const bool dsa = key->GetAlgorithm() == aaDSA;
    if (dsa) {
        // The identifier names the digest, so a verifier hashes as the signer did.
        FSignatureAlgorithm->SetAlgorithm(THxOId(DSAOId(GetHashAlgorithm())));
        FSignatureAlgorithm->SetParameters(TBytes());
    }
    UpdateIncludedAttributes();
    // Attribute bytes kept from Parse would otherwise be hashed and encoded in place of the
    // attributes just updated.
    FEncodedSignedAttributes.clear();
    THxHashAlgorithm hashAlgorithm = haNone;
    THxPaddingMode padding = THxPaddingMode::pmPKCS1;
    THxPSSParams pss;
    // Only missing or NULL parameters are filled in; others are used as they stand. They are
    // written into the identifier because a verifier learns the hash and the salt length from
    // there.
    if (GetSignatureAlgorithmType() == saRSA_PSS_Encryption &&
        FSignatureAlgorithm->Parameters().size() <= 2) {
        // PSS over the signer's digest: MGF1 with the same hash, salt as long as the digest.
        pss.HashAlgorithm = GetHashAlgorithm();
        pss.MaskGenAlgorithm = HxAlgorithmIdentifiersConsts::MGF1;
        pss.MaskGenHashAlgorithm = pss.HashAlgorithm;
        pss.SaltLength = CipherFactory::GetHashSize(pss.HashAlgorithm);
        // 0 leaves the trailer field out of the encoding, which means its default.
        pss.TrailerField = 0;
        pss.HashParameters.clear();
        pss.MaskGenHashParameters.clear();
        FSignatureAlgorithm->SetParameters(pss.Encode());
    }
    // Reads back what the identifier says by now, so the signature is made with the values Verify
    // will derive from it.
    GetSignatureParams(hashAlgorithm, padding, pss);
    const TBytes hash = ComputeHash(false);
    if (padding == THxPaddingMode::pmPSS)
        FSignature = KeyWithPSS(key, pss)->SignHash(hash, hashAlgorithm, padding);
    else
        FSignature = FCertificate->SignHash(hash, hashAlgorithm, padding);
    if (dsa)
        FSignature = DSARawToDer(FSignature);
}

// With signed attributes the proof has two links: the attributes must name eContentType and hold
// the digest of the content, and the signature must cover the attributes. Without them the
// signature covers the content directly and eContentType is not compared. Success returns
// silently, failure raises. Whether the certificate itself is valid is not judged here.
void THxCMSSignature::Verify(const std::string& eContentType) {
    if (FCertificate == nullptr)
        hxcms::Raise(seCertificateNotExists);
    if (FSignature.empty())
        hxcms::Raise(seSignatureNotFound);
    if (FSignedAttributes->Count() > 0) {
        // The signature covers the attributes only: they must bind the content.
        const std::string contentType = GetContentType();
        if (contentType.empty())
            throw EHxError::CreateFmt(HxCMSConsts::SMissingSignedAttribute, seInvalidSignature,
                                      "content-type");
        if (contentType != eContentType)
            throw EHxError::CreateFmt(HxCMSConsts::SContentTypeMismatch, seInvalidSignature, contentType,
                                      eContentType);
        // This comparison ties the content to the signature. Without it changed content would go
        // unnoticed, because the hash checked below covers only the attributes.
        const TBytes stored = GetMessageDigest();
        if (stored.empty())
            hxcms::Raise(seMessageDigestNotExists);
        if (!HasContent())
            hxcms::Raise(seContentDataNotFound);
        if (!SameBytes(stored, ComputeHash(true)))
            hxcms::Raise(seInvalidMessageDigest);
    }
    THxHashAlgorithm hashAlgorithm = haNone;
    THxPaddingMode padding = THxPaddingMode::pmPKCS1;
    THxPSSParams pss;
    GetSignatureParams(hashAlgorithm, padding, pss);
    const TBytes hash = ComputeHash(false);
    std::shared_ptr<THxKey> key = FCertificate->GetKey();
    if (key->GetAlgorithm() == aaDSA) {
        // CMS carries r and s as DER, while the key verifies them joined as raw bytes. An empty
        // result means the conversion failed and counts as an invalid signature.
        const TBytes raw = DSASignatureDerToRaw(FSignature, *key, false);
        if (raw.empty() || !key->VerifyHash(hash, raw, hashAlgorithm, padding))
            hxcms::Raise(seInvalidSignature);
        return;
    }
    // The PSS parameters belong to this signature's identifier, not to the certificate's key, so a
    // local key copy carries them.
    const bool valid = padding == THxPaddingMode::pmPSS
                           ? KeyWithPSS(key, pss)->VerifyHash(hash, FSignature, hashAlgorithm, padding)
                           : FCertificate->VerifyHash(hash, FSignature, hashAlgorithm, padding);
    if (!valid)
        hxcms::Raise(seInvalidSignature);
}

// FCertificates has to be set before the call; otherwise FCertificate stays null and Verify raises
// seCertificateNotExists. When a step raises, the fields read so far stay changed, but the lock is
// restored.
void THxCMSSignature::Parse(THxLexemInfo* node) {
    SetReadOnly(false);
    try {
        FCertificate = nullptr;
        FIncludedAttributes = THxCMSIncludedAttributes();
        FSMIMEAttributes->Clear();
        FEncodedSignedAttributes.clear();
        FSid->Parse(node->GetValueByName("Sid"));
        FDigestAlgorithm->Parse(node->GetValueByName("DigestAlgorithm"));
        FSignatureAlgorithm->Parse(node->GetValueByName("SignatureAlgorithm"));
        THxLexemInfo* signedAttrs = node->GetValueByName("SignedAttrs");
        FSignedAttributes->Clear();
        if (!signedAttrs->GetIsNull()) {
            FSignedAttributes->Parse(signedAttrs);
            // Kept byte for byte, for the hash and for Encode. Without signed attributes it stays
            // empty, as cleared above.
            FEncodedSignedAttributes = signedAttrs->GetEncodedData();
        }
        THxLexemInfo* unsignedAttrs = node->GetValueByName("UnsignedAttrs");
        FUnsignedAttributes->Clear();
        if (!unsignedAttrs->GetIsNull())
            FUnsignedAttributes->Parse(unsignedAttrs);
        FSignature = node->GetValueByName("Signature")->GetAsBytes();
        // Rebuilds the flags from what was received. An attribute without values is passed over,
        // and an unknown type sets no flag.
        for (int i = 0; i < FSignedAttributes->Count(); ++i) {
            THxPKCS7Attribute* attribute = FSignedAttributes->GetAttribute(i);
            if (attribute->GetCount() == 0)
                continue;
            const std::string& type = attribute->AttrType().Value();
            if (type == HxCMSConsts::IdContentType)
                FIncludedAttributes.Include(ciaContentType);
            else if (type == HxCMSConsts::IdMessageDigest)
                FIncludedAttributes.Include(ciaMessageDigest);
            else if (type == HxCMSConsts::IdSigningTime)
                FIncludedAttributes.Include(ciaSigningTime);
            else if (type == HxCMSConsts::IdSMIMECapabilities) {
                // Set as soon as the attribute is there, even when its value turns out to be
                // unreadable below.
                FIncludedAttributes.Include(ciaSMIMEAttribute);
                try {
                    // The value is a SEQUENCE OF capabilities, held as its element or
                    // as its contents.
                    const THxASN1Attribute* value = attribute->GetValue(0);
                    const TBytes& held =
                        value->EncodedValue().empty() ? value->Data() : value->EncodedValue();
                    try {
                        FSMIMEAttributes->Decode(held);
                    } catch (const EHxError&) {
                        // The bytes did not parse as a whole element, so they are taken as bare
                        // contents and get a SEQUENCE header: 5 bytes become 30 05 and the same 5
                        // bytes. Decode clears the list before it fills it, so nothing of the
                        // first try remains. A second failure goes to the outer handler.
                        FSMIMEAttributes->Decode(DerElement(0x30, held));
                    }
                } catch (const EHxError&) {
                    // Capabilities are advisory; a value we cannot read is left out.
                    FSMIMEAttributes->Clear();
                }
            }
        }
        if (FCertificates != nullptr) {
            for (const auto& certificate : *FCertificates) {
                bool match;
                // The identifier type decides what is compared, as in CheckCertificateMatching.
                // The cheap comparison of serial numbers runs before the one of issuers.
                if (FSid->FSubjectIdentifierType == sitSubjectKeyIdentifier)
                    match = hxcms::SameTextAscii(certificate->GetSubjectKeyIdentifier(),
                                                 FSid->FSubjectKeyIdentifier);
                else
                    match = certificate->GetSerialNumber() == FSid->FSerialNumber &&
                            FSid->FIssuer->IsEqual(certificate->GetIssuerName());
                if (match) {
                    // The first match ends the search. The pointer still belongs to the list,
                    // which must outlive its use here. No match is not an error at this point.
                    FCertificate = certificate.get();
                    break;
                }
            }
        }
    } catch (...) {
        SetReadOnly(true);
        throw;
    }
    SetReadOnly(true);
}

// The signer identifier and the signature algorithm must be forms that GetVersion and
// GetSignatureAlgorithmType accept; otherwise these raise and nothing is returned.
TBytes THxCMSSignature::Encode() const {
    THxASN1Compiler asn;
    asn.Prepare(asn1_SIGNER_INFO_DESC);
    asn.GetValueByName("Version")->SetAsInteger(GetVersion());
    asn.GetValueByName("Sid")->SetEncodedData(FSid->Encode());
    auto* root = static_cast<THxComplexLexemInfo*>(asn.GetRoot());
    // Child 0 is the identifier and child 1 its parameters; empty parameters leave the field out.
    auto writeAlgorithm = [](THxLexemInfo* node, const std::string& oid, const TBytes& params) {
        auto* sequence = static_cast<THxComplexLexemInfo*>(node);
        sequence->Items(0)->SetAsOId(oid);
        if (!params.empty())
            sequence->Items(1)->SetEncodedData(params);
    };
    // Position 2 comes after version and signer identifier. The signature algorithm stands at 4,
    // because the optional signed attributes keep place 3 even when absent.
    writeAlgorithm(root->Items(2), FDigestAlgorithm->Algorithm().Value(), FDigestAlgorithm->Parameters());
    // Received bytes go out unchanged, so a parsed signature still matches its attributes. Sign
    // clears them, and the list is encoded anew.
    const TBytes signedAttrs = !FEncodedSignedAttributes.empty() ? FEncodedSignedAttributes
                               : FSignedAttributes->Count() > 0  ? FSignedAttributes->Encode()
                                                                 : TBytes();
    if (!signedAttrs.empty())
        asn.GetValueByName("SignedAttrs")->SetEncodedData(signedAttrs);
    TBytes params;
    const THxSignatureAlgorithm type = GetSignatureAlgorithmType();
    // For PSS the identifier's own parameters come first, then those of the certificate's key.
    // Without a certificate a NULL is written, which GetSignatureParams reads as the defaults.
    if (type == saRSA_PSS_Encryption) {
        if (!FSignatureAlgorithm->Parameters().empty())
            params = FSignatureAlgorithm->Parameters();
        else if (FCertificate == nullptr)
            params = TBytes{0x05, 0x00};
        else
            params = FCertificate->GetKey()->PSSParams().Encode();
    } else if (type == saRSA_Encryption) {
        // The plain RSA identifier goes out with an explicit NULL. For the remaining algorithms
        // params stays empty, so they are written without parameters.
        params = TBytes{0x05, 0x00};
    }
    writeAlgorithm(root->Items(4), FSignatureAlgorithm->Algorithm().Value(), params);
    asn.GetValueByName("Signature")->SetAsBytes(FSignature);
    if (FUnsignedAttributes->Count() > 0)
        asn.GetValueByName("UnsignedAttrs")->SetEncodedData(FUnsignedAttributes->Encode());
    return asn.Build();
}

} // namespace tessaly
