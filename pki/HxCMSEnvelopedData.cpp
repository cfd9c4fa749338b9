// CMS recipient infos and enveloped data.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <typeinfo>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvRNG.h"
#include "pki/HxCMS.h"
#include "pki/HxCMSInternal.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"

namespace tessaly {

namespace {

// Builds, encodes, parses and decrypts CMS enveloped data: content encrypted under one symmetric
// key, which is wrapped separately for each recipient. To write, call Init, then AddRecipient,
// whose first call makes the key and IV, then Encode or EncodeToStream, which wipes the key
// afterwards. To read, Decode or DecodeStream fills the object through Parse, then Decrypt or
// DecryptToStream finds the recipient info of a certificate and unwraps the key. The recipient
// info classes share a base that handles the common fields and leaves the rest to ParseOwn,
// EncodeOwn and AssignOwn. Encryption and decryption work with key transport infos only.
constexpr int32_t DecryptPiece = 65536;

// Overwrites before clearing, because clear() only resets the size and would leave the old key
// bytes in the vector's memory.
void Wipe(TBytes& bytes) {
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    bytes.clear();
}

// The selected alternative of the "RecipientInfo" CHOICE of an element of RecipientInfos.
THxLexemInfo* RecipientAlternative(THxLexemInfo* node) {
    // The node may be the CHOICE itself or an element that holds it, and both forms lead to the
    // same alternative. THxCMSEnvelopedData::Parse uses this to pick the class and
    // THxCMSRecipientInfo::Parse uses it again on the same element, so the two agree on the name.
    THxLexemInfo* alternative =
        node->Name() == "RecipientInfo" ? node->GetSelected() : node->GetValueByName("RecipientInfo");
    if (alternative == nullptr)
        hxcms::Raise(seInvalidRecipientInfo);
    return alternative;
}

// Parameters are held as ready encoded bytes and go in unchanged. Empty parameters leave the field
// unset instead of writing zero bytes as an encoding.
void WriteAlgorithm(THxLexemInfo* node, const THxASN1AlgorithmIdentifier& algorithm) {
    node->GetValueByName("Algorithm")->SetAsOId(algorithm.Algorithm().Value());
    if (!algorithm.Parameters().empty())
        node->GetValueByName("Parameters")->SetEncodedData(algorithm.Parameters());
}

// An IV in the parameters: 04, n, then n bytes.
bool ParametersIV(const TBytes& params, TBytes& iv) {
    // The size test comes first so that params[1] exists and size() - 2 can't wrap. For 04 08 and
    // 8 bytes the size is 10, and 8 > 8 is false, so the IV is taken; with 7 bytes, 8 > 7 refuses
    // it. Bytes after the n counted ones are ignored, and n is not compared with the cipher block
    // here: both callers do that.
    if (params.size() < 3 || params[0] != 0x04 || params[1] > params.size() - 2)
        return false;
    iv.assign(params.begin() + 2, params.begin() + 2 + params[1]);
    return true;
}

// The ContentInfo of authenticated enveloped data (an AEAD content cipher, as
// openssl cms -encrypt writes with a GCM cipher): refused by name, not as a format
// fault.
constexpr uint8_t kAuthEnvelopedDataOId[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                             0x0D, 0x01, 0x09, 0x10, 0x01, 0x17};
constexpr const char* SAuthEnvelopedData =
    "Not supported: authenticated enveloped data (AuthEnvelopedData, an AEAD content cipher)";
constexpr const char* SOAEPKeyTransport =
    "The recipient info type is not supported: RSA-OAEP key transport (RSA PKCS #1 v1.5 only)";
// Compared with the key encryption algorithm in CreateDecryptor, which refuses it with the message
// above before any unwrapping is tried.
constexpr const char* IdRSAESOAEP = "1.2.840.113549.1.1.7";

// Looks only at the outer SEQUENCE header and the OID behind it, and returns quietly on anything
// else, so that the real parser reports other faults.
void RefuseAuthEnvelopedData(const uint8_t* head, size_t size) {
    if (size < 2 || head[0] != 0x30)
        return;
    // Length of the SEQUENCE header. In the long form the low seven bits of the second byte count
    // the length bytes that follow: 30 82 xx xx gives 2 + 2 = 4. The short form and the indefinite
    // form 30 80 both give 2.
    const size_t skip = (head[1] & 0x80) != 0 ? size_t(2 + (head[1] & 0x7F)) : 2;
    // The size test guards the comparison, which reads 13 bytes from head + skip; with skip 4 at
    // least 17 bytes are needed.
    if (size >= skip + sizeof kAuthEnvelopedDataOId &&
        std::equal(std::begin(kAuthEnvelopedDataOId), std::end(kAuthEnvelopedDataOId), head + skip))
        throw EHxError::CreateFmt(SAuthEnvelopedData, seNotEnvelopedData);
}

// Raises when the instance has no random source, so callers get a usable reference and no key or
// IV is made without one.
IHxRandom& RandomSource() {
    const auto& random = TunnelInstance().Random();
    if (!random)
        throw Exception("Internal Error");
    return *random;
}

// Lifts the read-only flags of the algorithm and the content for one operation.
class TEnvelopeWriter {
public:
    TEnvelopeWriter(THxASN1AlgorithmIdentifier& algorithm, THxCMSContentInfo& content)
        : FAlgorithm(algorithm), FContent(content) {
        FAlgorithm.SetReadOnly(false);
        FContent.SetReadOnly(false);
    }
    // Runs on exceptions too, so a failed Init or Parse still leaves both objects read-only. The
    // references must outlive the writer.
    ~TEnvelopeWriter() {
        FAlgorithm.SetReadOnly(true);
        FContent.SetReadOnly(true);
    }
    TEnvelopeWriter(const TEnvelopeWriter&) = delete;
    TEnvelopeWriter& operator=(const TEnvelopeWriter&) = delete;

private:
    THxASN1AlgorithmIdentifier& FAlgorithm;
    THxCMSContentInfo& FContent;
};

// The number of padding bytes at the end of the last block; every one of them is
// checked, and a value of 0 or above the block size is corrupt.
int32_t CheckPadding(const uint8_t* data, int32_t length, int32_t blockSize) {
    // The loop below reads back a whole block from the end, so shorter data has to be refused
    // first.
    if (length < blockSize)
        hxcms::Raise(seIPCorruptData);
    const uint8_t p = data[length - 1];
    // Faults are gathered in one flag and raised once after the loop, so the position of a wrong
    // byte changes neither the error nor the number of rounds. With a block of 8 and an end of 05
    // 03 03 03, p is 3 and three bytes are compared; with 03 07 03, the byte at i = 1 sets the
    // flag.
    uint8_t bad = uint8_t(p == 0) | uint8_t(p > blockSize);
    for (int32_t i = 0; i < blockSize; ++i) {
        // Only the last p bytes must equal p; the loop runs over the whole block.
        const uint8_t inPad = uint8_t(i < p);
        bad |= uint8_t(inPad & uint8_t(data[length - 1 - i] != p));
    }
    if (bad != 0)
        hxcms::Raise(seIPCorruptData);
    return p;
}

// Encrypted content is at least one block (the padding): none, or none that was read,
// is no content to decrypt as empty.
void RequireEncryptedContent(const THxCMSContentInfo& content) {
    if (!content.FContentPresent)
        throw EHxError::CreateFmt(HxCMSConsts::SNoEncryptedContent, seWrongDataFormat);
}

} // namespace

// ---------------------------------------------------------------- THxCMSRecipient

void THxCMSRecipient::SetCertificate(THxCMSSubjectIdentifierType identifierType,
                                     THxCertificate* certificate) {
    // Refused here so that a certificate set through this method is not null; AddRecipientInfo
    // still checks, since a recipient may never have had one set.
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    FCertificate = certificate;
    FIdentifierType = identifierType;
}

// ---------------------------------------------------------------- THxCMSRecipientInfo

THxCMSRecipientInfo::THxCMSRecipientInfo()
    : FKeyEncryptionAlgorithm(std::make_unique<THxASN1AlgorithmIdentifier>()) {}

THxCMSRecipientInfo::~THxCMSRecipientInfo() = default;

// Clone makes the new object through this virtual, so a derived class has to override it to be
// copied as its own kind. Without that, the copy would be a plain base object and lose the derived
// fields.
std::unique_ptr<THxCMSRecipientInfo> THxCMSRecipientInfo::NewOfKind() const {
    return std::make_unique<THxCMSRecipientInfo>();
}

std::unique_ptr<THxPersistent> THxCMSRecipientInfo::Clone() const {
    auto copy = NewOfKind();
    copy->Assign(this);
    return copy;
}

// Copies the common fields from any recipient info, and the derived ones only between objects of
// the same class.
void THxCMSRecipientInfo::Assign(const THxPersistent* source) {
    const auto* other = dynamic_cast<const THxCMSRecipientInfo*>(source);
    if (other == nullptr)
        AssignError(source);
    if (other == this)
        return;
    FRecipientInfoType = other->FRecipientInfoType;
    FKeyEncryptionAlgorithm->Assign(other->FKeyEncryptionAlgorithm.get());
    FEncryptedKey = other->FEncryptedKey;
    // The exact type is compared because each AssignOwn uses static_cast on the source; calling it
    // for another kind would read fields that are not there.
    if (typeid(*other) == typeid(*this))
        AssignOwn(other);
}

// The base kind has no syntax version. Encode calls this virtual, so an object that doesn't
// override it can't be encoded.
int32_t THxCMSRecipientInfo::GetVersion() const {
    hxcms::Raise(seInvalidRecipientInfo);
}

void THxCMSRecipientInfo::Parse(THxLexemInfo* node) {
    THxLexemInfo* alternative = RecipientAlternative(node);
    // The object must already be of the kind found in the node: CreateForAlternative picks the
    // class by the same name, and a mismatch is refused before any field changes.
    if (!hxcms::SameTextAscii(alternative->Name(), AlternativeName()))
        hxcms::Raise(seInvalidRecipientInfo);
    FKeyEncryptionAlgorithm->Parse(alternative->GetValueByName("KeyEncryptionAlgorithm"));
    ParseOwn(alternative);
}

// Fills the template that Description() supplies, with the shared fields first and the derived
// ones through EncodeOwn. The output is assigned last, so if a step throws, the caller's bytes
// stay as they were.
void THxCMSRecipientInfo::Encode(TBytes& data) const {
    THxASN1Compiler asn;
    asn.Prepare(Description());
    asn.GetValueByName("Version")->SetAsInteger(GetVersion());
    WriteAlgorithm(asn.GetValueByName("KeyEncryptionAlgorithm"), *FKeyEncryptionAlgorithm);
    EncodeOwn(asn);
    data = asn.Build();
}

// Maps the name of the CHOICE alternative to a class. Any other name raises, so one recipient of
// an unknown kind makes the whole message fail to parse.
std::unique_ptr<THxCMSRecipientInfo> THxCMSRecipientInfo::CreateForAlternative(const std::string& name) {
    if (hxcms::SameTextAscii(name, "ktri"))
        return std::make_unique<THxCMSKeyTransRecipientInfo>();
    if (hxcms::SameTextAscii(name, "kari"))
        return std::make_unique<THxCMSKeyAgreeRecipientInfo>();
    if (hxcms::SameTextAscii(name, "kekri"))
        return std::make_unique<THxCMSKEKRecipientInfo>();
    if (hxcms::SameTextAscii(name, "pwri"))
        return std::make_unique<THxCMSPasswordRecipientInfo>();
    hxcms::Raise(seInvalidRecipientInfo);
}

// ---- key transport

THxCMSKeyTransRecipientInfo::THxCMSKeyTransRecipientInfo()
    : FRecipientIdentifier(std::make_unique<THxCMSSubjectIdentifier>()) {
    FRecipientInfoType = ritKeyTransport;
}

std::unique_ptr<THxCMSRecipientInfo> THxCMSKeyTransRecipientInfo::NewOfKind() const {
    return std::make_unique<THxCMSKeyTransRecipientInfo>();
}

// The version follows from how the recipient is named: 0 for issuer and serial number, 2 for a
// subject key identifier. EncodeToStream uses a value other than 0 to raise the version of the
// whole message.
int32_t THxCMSKeyTransRecipientInfo::GetVersion() const {
    switch (FRecipientIdentifier->FSubjectIdentifierType) {
    case sitIssuerAndSerialNumber:
        return 0;
    case sitSubjectKeyIdentifier:
        return 2;
    default:
        hxcms::Raise(seInvalidIdentifierType);
    }
}

// Names the recipient and sets plain RSA encryption as the wrapping algorithm. AddRecipientInfo
// calls it without a key and stores the wrapped key afterwards.
void THxCMSKeyTransRecipientInfo::Init(const THxCMSRecipient* recipient, const TBytes& encryptedKey) {
    if (recipient == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    FRecipientIdentifier->Init(recipient->FIdentifierType, recipient->FCertificate);
    FKeyEncryptionAlgorithm->SetRSAEncryption();
    FEncryptedKey = encryptedKey;
}

void THxCMSKeyTransRecipientInfo::ParseOwn(THxLexemInfo* alternative) {
    FRecipientIdentifier->Parse(alternative->GetValueByName("RecipientIdentifier"));
    FEncryptedKey = alternative->GetValueByName("EncryptedKey")->GetAsBytes();
}

void THxCMSKeyTransRecipientInfo::EncodeOwn(THxASN1Compiler& asn) const {
    asn.GetValueByName("RecipientIdentifier")->SetEncodedData(FRecipientIdentifier->Encode());
    asn.GetValueByName("EncryptedKey")->SetAsBytes(FEncryptedKey);
}

void THxCMSKeyTransRecipientInfo::AssignOwn(const THxCMSRecipientInfo* source) {
    FRecipientIdentifier->Assign(
        static_cast<const THxCMSKeyTransRecipientInfo*>(source)->FRecipientIdentifier.get());
}

// ---- key agreement

THxCMSKeyAgreeRecipientInfo::THxCMSKeyAgreeRecipientInfo()
    : FRecipientIdentifier(std::make_unique<THxCMSSubjectIdentifier>()),
      FOriginator(std::make_unique<THxCMSOriginatorIdentifierOrKey>()) {
    FRecipientInfoType = ritKeyAgreement;
}

std::unique_ptr<THxCMSRecipientInfo> THxCMSKeyAgreeRecipientInfo::NewOfKind() const {
    return std::make_unique<THxCMSKeyAgreeRecipientInfo>();
}

void THxCMSKeyAgreeRecipientInfo::ParseOwn(THxLexemInfo* alternative) {
    FOriginator->Parse(alternative->GetValueByName("Originator"));
    THxLexemInfo* ukm = alternative->GetValueByName("Ukm");
    // Presence is kept apart from the value, so that an absent field and a present but empty one
    // are each written back as they were read.
    FHasUkm = !ukm->GetIsNull();
    FUkm = FHasUkm ? ukm->GetAsBytes() : TBytes();
    THxLexemInfo* keys = alternative->GetValueByName("RecipientEncryptedKeys");
    // The object has room for one recipient key, so a longer list is refused instead of being cut
    // to its first entry. An empty list is accepted and leaves the identifier and the key
    // unchanged.
    if (keys->GetCount() > 1)
        hxcms::Raise(seWrongDataFormat);
    if (keys->GetCount() == 1) {
        THxLexemInfo* key = keys->GetItem(0);
        FRecipientIdentifier->Parse(key->GetValueByName("Rid"));
        FEncryptedKey = key->GetValueByName("EncryptedKey")->GetAsBytes();
    }
}

void THxCMSKeyAgreeRecipientInfo::EncodeOwn(THxASN1Compiler& asn) const {
    asn.GetValueByName("Originator")->SetEncodedData(FOriginator->Encode());
    if (FHasUkm)
        asn.GetValueByName("Ukm")->SetAsBytes(FUkm);
    THxLexemInfo* keys = asn.GetValueByName("RecipientEncryptedKeys");
    // Writes a list of exactly one entry, even when the parsed list was empty.
    keys->SetCount(1);
    THxLexemInfo* key = keys->GetItem(0);
    key->GetValueByName("Rid")->SetEncodedData(FRecipientIdentifier->Encode());
    key->GetValueByName("EncryptedKey")->SetAsBytes(FEncryptedKey);
}

void THxCMSKeyAgreeRecipientInfo::AssignOwn(const THxCMSRecipientInfo* source) {
    const auto* other = static_cast<const THxCMSKeyAgreeRecipientInfo*>(source);
    FRecipientIdentifier->Assign(other->FRecipientIdentifier.get());
    FOriginator->Assign(other->FOriginator.get());
    FUkm = other->FUkm;
    FHasUkm = other->FHasUkm;
}

// ---- KEK

THxCMSKEKRecipientInfo::THxCMSKEKRecipientInfo() {
    FRecipientInfoType = ritKEK;
}

std::unique_ptr<THxCMSRecipientInfo> THxCMSKEKRecipientInfo::NewOfKind() const {
    return std::make_unique<THxCMSKEKRecipientInfo>();
}

void THxCMSKEKRecipientInfo::ParseOwn(THxLexemInfo* alternative) {
    THxLexemInfo* identifier = alternative->GetValueByName("KEKIdentifier");
    FKeyIdentifier = identifier->GetValueByName("KeyIdentifier")->GetAsBytes();
    THxLexemInfo* date = identifier->GetValueByName("Date");
    // A date of 0 stands for an absent field. EncodeOwn tests for the same value and then leaves
    // the field out.
    FDate = date->GetIsNull() ? TDateTime(0) : date->GetAsDateTime();
    FEncryptedKey = alternative->GetValueByName("EncryptedKey")->GetAsBytes();
}

void THxCMSKEKRecipientInfo::EncodeOwn(THxASN1Compiler& asn) const {
    THxLexemInfo* identifier = asn.GetValueByName("KEKIdentifier");
    identifier->GetValueByName("KeyIdentifier")->SetAsBytes(FKeyIdentifier);
    if (FDate != 0)
        identifier->GetValueByName("Date")->SetAsDateTime(FDate);
    asn.GetValueByName("EncryptedKey")->SetAsBytes(FEncryptedKey);
}

void THxCMSKEKRecipientInfo::AssignOwn(const THxCMSRecipientInfo* source) {
    const auto* other = static_cast<const THxCMSKEKRecipientInfo*>(source);
    FKeyIdentifier = other->FKeyIdentifier;
    FDate = other->FDate;
}

// ---- password

THxCMSPasswordRecipientInfo::THxCMSPasswordRecipientInfo()
    : FKeyDerivationAlgorithm(std::make_unique<THxASN1AlgorithmIdentifier>()) {
    FRecipientInfoType = ritPassword;
}

std::unique_ptr<THxCMSRecipientInfo> THxCMSPasswordRecipientInfo::NewOfKind() const {
    return std::make_unique<THxCMSPasswordRecipientInfo>();
}

void THxCMSPasswordRecipientInfo::ParseOwn(THxLexemInfo* alternative) {
    THxLexemInfo* derivation = alternative->GetValueByName("KeyDerivationAlgorithm");
    // The derivation algorithm is optional. The flag decides whether EncodeOwn writes it, and
    // clearing the object in the other branch keeps an earlier algorithm from lingering behind a
    // false flag.
    FHasKeyDerivationAlgorithm = !derivation->GetIsNull();
    if (FHasKeyDerivationAlgorithm)
        FKeyDerivationAlgorithm->Parse(derivation);
    else
        FKeyDerivationAlgorithm->Clear();
    FEncryptedKey = alternative->GetValueByName("EncryptedKey")->GetAsBytes();
}

void THxCMSPasswordRecipientInfo::EncodeOwn(THxASN1Compiler& asn) const {
    if (FHasKeyDerivationAlgorithm)
        WriteAlgorithm(asn.GetValueByName("KeyDerivationAlgorithm"), *FKeyDerivationAlgorithm);
    asn.GetValueByName("EncryptedKey")->SetAsBytes(FEncryptedKey);
}

void THxCMSPasswordRecipientInfo::AssignOwn(const THxCMSRecipientInfo* source) {
    const auto* other = static_cast<const THxCMSPasswordRecipientInfo*>(source);
    FKeyDerivationAlgorithm->Assign(other->FKeyDerivationAlgorithm.get());
    FHasKeyDerivationAlgorithm = other->FHasKeyDerivationAlgorithm;
}

// ---------------------------------------------------------------- THxCMSEnvelopedData

THxCMSEnvelopedData::THxCMSEnvelopedData()
    : FContentEncryptionAlgorithm(std::make_unique<THxASN1AlgorithmIdentifier>()),
      FContentInfo(std::make_unique<THxCMSContentInfo>()),
      FRecipientInfos(std::make_unique<THxCMSRecipientInfos>()),
      FUnprotectedAttributes(std::make_unique<THxCMSUnsignedAttributes>()) {
    FSMIMEType = "enveloped-data";
    // Triple DES in CBC mode is the cipher until Init or a decoded message sets another. It is set
    // before the read-only flags go on.
    FContentEncryptionAlgorithm->SetAlgorithm(THxOId(CipherFactory::CipherToOId(saTripleDES_cbc)));
    SetReadOnly(true);
}

THxCMSEnvelopedData::~THxCMSEnvelopedData() {
    ClearKey();
}

// Covers the algorithm and the content together. Both stay locked between operations; code here
// that changes them lifts the flags first and puts them back.
void THxCMSEnvelopedData::SetReadOnly(bool value) {
    FContentEncryptionAlgorithm->SetReadOnly(value);
    FContentInfo->SetReadOnly(value);
}

// Called from the destructor, from Clear, before parsing and after encoding, so the key doesn't
// outlive the message it belongs to. An empty key also tells AddRecipient to make a new one and
// EncodeToStream to refuse.
void THxCMSEnvelopedData::ClearKey() {
    Wipe(FContentEncryptionKey);
    Wipe(FContentEncryptionIV);
}

// Resets the key, the algorithm, the recipients and the encoded mark, but neither the certificates
// nor the unprotected attributes. It writes to the algorithm, so the Init methods create the
// writer first.
void THxCMSEnvelopedData::Clear() {
    ClearKey();
    FContentEncryptionAlgorithm->Clear();
    FRecipientInfos->Clear();
    FEncoded = false;
}

void THxCMSEnvelopedData::Init(const THxCMSContentInfo* contentInfo,
                               const THxASN1AlgorithmIdentifier* algorithm) {
    if (contentInfo == nullptr || algorithm == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    TEnvelopeWriter writer(*FContentEncryptionAlgorithm, *FContentInfo);
    Clear();
    FContentInfo->Assign(contentInfo);
    // Takes over the parameters as well, so an IV supplied in them can be kept by AddRecipient.
    // The other Init overloads set only the algorithm identifier.
    FContentEncryptionAlgorithm->Assign(algorithm);
}

void THxCMSEnvelopedData::Init(const THxCMSContentInfo* contentInfo, THxSymmetricAlgorithm algorithm) {
    if (contentInfo == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    // Looked up before anything is cleared, so that if the lookup throws, the object keeps its
    // earlier state.
    const std::string oid = CipherFactory::CipherToOId(algorithm);
    TEnvelopeWriter writer(*FContentEncryptionAlgorithm, *FContentInfo);
    Clear();
    FContentInfo->Assign(contentInfo);
    FContentEncryptionAlgorithm->SetAlgorithm(THxOId(oid));
}

void THxCMSEnvelopedData::Init(const TBytes& data, THxSymmetricAlgorithm algorithm) {
    const std::string oid = CipherFactory::CipherToOId(algorithm);
    TEnvelopeWriter writer(*FContentEncryptionAlgorithm, *FContentInfo);
    Clear();
    FContentInfo->SetData(data);
    FContentEncryptionAlgorithm->SetAlgorithm(THxOId(oid));
}

void THxCMSEnvelopedData::Init(TStream* stream, THxSymmetricAlgorithm algorithm) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    const std::string oid = CipherFactory::CipherToOId(algorithm);
    TEnvelopeWriter writer(*FContentEncryptionAlgorithm, *FContentInfo);
    Clear();
    FContentInfo->SetDataStream(stream);
    FContentEncryptionAlgorithm->SetAlgorithm(THxOId(oid));
}

THxSymmetricAlgorithm THxCMSEnvelopedData::GetEncryptionAlgorithm() const {
    return CipherFactory::OIdToCipher(FContentEncryptionAlgorithm->Algorithm().Value());
}

// The first recipient causes the content key and the IV to be made; later ones get the same key
// wrapped for their own certificate. The random source is fetched before anything changes.
void THxCMSEnvelopedData::AddRecipient(const THxCMSRecipient* recipient) {
    IHxRandom& random = RandomSource();
    if (FContentEncryptionKey.empty()) {
        if (FEncoded)
            // The recipients added before hold a key that the encoding wiped: a new
            // key would lock them out of the message.
            throw EHxError::CreateFmt(HxCMSConsts::SRecipientAfterEncoding, seDataNotEncrypted);
        const THxSymmetricAlgorithm algorithm = GetEncryptionAlgorithm();
        FContentEncryptionKey.resize(size_t(CipherFactory::GetKeySize(algorithm)));
        random.RandomRange(FContentEncryptionKey, 0, int32_t(FContentEncryptionKey.size()));
        TBytes iv;
        // An IV already in the parameters is used if its length equals the cipher block. Otherwise
        // a new one is drawn and the parameters are replaced, because the reader takes the IV from
        // there.
        if (ParametersIV(FContentEncryptionAlgorithm->Parameters(), iv) &&
            int32_t(iv.size()) == CipherFactory::GetBlockSize(algorithm)) {
            FContentEncryptionIV = iv;
        } else {
            FContentEncryptionIV.resize(size_t(CipherFactory::GetBlockSize(algorithm)));
            random.RandomRange(FContentEncryptionIV, 0, int32_t(FContentEncryptionIV.size()));
            // Builds the same form that ParametersIV reads: for a block of 16 that is 04 10 and
            // the 16 bytes, 18 in all. One length byte is enough because the IV is one cipher
            // block.
            TBytes params{0x04, uint8_t(FContentEncryptionIV.size())};
            params.insert(params.end(), FContentEncryptionIV.begin(), FContentEncryptionIV.end());
            // Only the algorithm is unlocked here, and the catch block locks it again if the
            // parameters can't be set.
            FContentEncryptionAlgorithm->SetReadOnly(false);
            try {
                FContentEncryptionAlgorithm->SetParameters(params);
            } catch (...) {
                FContentEncryptionAlgorithm->SetReadOnly(true);
                throw;
            }
            FContentEncryptionAlgorithm->SetReadOnly(true);
        }
    }
    AddRecipientInfo(recipient);
}

void THxCMSEnvelopedData::AddRecipientInfo(const THxCMSRecipient* recipient) {
    if (recipient == nullptr || recipient->FCertificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    THxCertificate* certificate = recipient->FCertificate;
    std::shared_ptr<THxKey> key = certificate->GetKey();
    // The minimum of 1024 bits applies to keys other than EC, whose usual sizes, such as 256 bits,
    // are far below it.
    if (key->GetAlgorithm() != aaEC && key->GetBitCount() < 1024)
        hxcms::Raise(seSmallCertificateKeyLength);
    THxCMSKeyTransRecipientInfo* info = nullptr;
    for (int i = 0; i < FRecipientInfos->Count(); ++i) {
        auto* candidate = dynamic_cast<THxCMSKeyTransRecipientInfo*>(FRecipientInfos->GetRecipientInfo(i));
        // Looks for an entry of the same identifier type for this certificate. If it already holds
        // a wrapped key, adding the recipient again does nothing; if its key is empty, the entry
        // is reused. The same certificate under the other identifier type gets an entry of its
        // own.
        if (candidate != nullptr &&
            candidate->FRecipientIdentifier->FSubjectIdentifierType == recipient->FIdentifierType &&
            candidate->FRecipientIdentifier->CheckCertificateMatching(certificate)) {
            if (!candidate->FEncryptedKey.empty())
                return;
            info = candidate;
            break;
        }
    }
    if (info == nullptr) {
        auto created = std::make_unique<THxCMSKeyTransRecipientInfo>();
        created->Init(recipient);
        // Taken before the move: the list then owns the object, which stays at the same address,
        // so the pointer can still be used to store the key.
        info = created.get();
        FRecipientInfos->Add(std::move(created));
    }
    info->FEncryptedKey = certificate->Encrypt(FContentEncryptionKey, THxPaddingMode::pmPKCS2);
}

// Size after padding, which always adds 1 to block bytes. With a block of 16, 15 bytes give 16, 16
// bytes give 32 and none give 16. It has to match what WriteEncryptedContent produces, since the
// length is written ahead of the content.
int64_t THxCMSEnvelopedData::GetEncryptedSize() const {
    const int64_t length = FContentInfo->GetContentSize();
    const int64_t block = CipherFactory::GetBlockSize(GetEncryptionAlgorithm());
    return block * (length / block + 1);
}

// The caller's bytes are replaced only after the whole message was written, so a failure leaves
// them alone.
void THxCMSEnvelopedData::Encode(TBytes& data) {
    TBytesStream stream;
    EncodeToStream(&stream);
    data = stream.BytesCopy();
}

// Builds everything around the encrypted content first, with only the size of the content
// declared, then writes the part in front, the content as it is encrypted, and the part behind.
// Large content therefore needn't fit in memory. The key is wiped at the end, so a second call
// without a new Init and AddRecipient raises.
void THxCMSEnvelopedData::EncodeToStream(TStream* stream) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    if (FContentEncryptionKey.empty())
        hxcms::Raise(seDataNotEncrypted);
    FSMIMEType = "enveloped-data";
    THxASN1Compiler asn;
    asn.Prepare(asn1_ENVELOPED_DATA_DESC);
    asn.GetValueByName("ContentType")->SetAsOId(HxCMSConsts::IdEnvelopedData);
    int32_t version = 0;
    if (!FCertificates.empty()) {
        THxLexemInfo* list = asn.GetValueByName("OriginatorInfo")->GetValueByName("Certificates");
        list->SetCount(int32_t(FCertificates.size()));
        for (size_t i = 0; i < FCertificates.size(); ++i)
            list->GetItem(int32_t(i))->SetEncodedData(FCertificates[i]->GetRawData());
    }
    THxLexemInfo* infos = asn.GetValueByName("RecipientInfos");
    infos->SetCount(FRecipientInfos->Count());
    for (int i = 0; i < FRecipientInfos->Count(); ++i) {
        THxCMSRecipientInfo* info = FRecipientInfos->GetRecipientInfo(i);
        TBytes der;
        info->Encode(der);
        infos->GetItem(i)->SetEncodedData(der);
        // A password or unknown recipient sets 3, which a later recipient can't lower, since 2 is
        // only set over 0. A key transport info with a subject key identifier followed by a
        // password one gives 2 and then 3.
        if (info->FRecipientInfoType == ritPassword || info->FRecipientInfoType == ritUnknown)
            version = 3;
        else if (info->GetVersion() != 0 && version == 0)
            version = 2;
    }
    THxLexemInfo* encrypted = asn.GetValueByName("EncryptedContentInfo");
    encrypted->GetValueByName("ContentType")->SetAsOId(FContentInfo->FContentType.Value());
    THxLexemInfo* content = encrypted->GetValueByName("EncryptedContent");
    // Reserves the length without supplying the bytes, so the enclosing lengths in the built
    // header are right before anything is encrypted.
    content->SetPreDefinedSize(GetEncryptedSize());
    WriteAlgorithm(encrypted->GetValueByName("ContentEncryptionAlgorithm"), *FContentEncryptionAlgorithm);
    if (FUnprotectedAttributes->Count() > 0)
        asn.GetValueByName("UnprotectedAttributes")->SetEncodedData(FUnprotectedAttributes->Encode());
    // Certificates or unprotected attributes raise a version of 0 to 2; a 2 or 3 from the
    // recipients stays.
    if (version == 0 && (!FCertificates.empty() || FUnprotectedAttributes->Count() > 0))
        version = 2;
    asn.GetValueByName("Version")->SetAsInteger(version);
    TBytes der = asn.Build();
    WritePEMHeader(stream);
    const int32_t offset = int32_t(content->GetOffset());
    int32_t rest = 0;
    // On return, rest counts the bytes at the end that were not yet written. They go in front of
    // the content: with an offset of 100 and a rest of 4, bytes 96 to 99 are passed on as the
    // head.
    WriteEncoded(der, 0, offset, stream, false, rest);
    TBytes tail;
    WriteEncryptedContent(stream, der, offset - rest, rest, tail);
    // The tail is the unwritten end of the encrypted content. It is copied over header bytes that
    // were already handled, directly before the part that follows the content, so that both go out
    // in one run. With an offset of 100 and a tail of 10, writing resumes at 90. A tail longer
    // than the header would have no room.
    if (int32_t(tail.size()) > offset)
        hxcms::Raise(seInternalError);
    const int32_t start = offset - int32_t(tail.size());
    std::copy(tail.begin(), tail.end(), der.begin() + start);
    WriteEncoded(der, start, int32_t(der.size()) - start, stream, true, rest);
    WritePEMFooter(stream);
    ClearKey();
    // Set only after everything was written. With the key now gone, AddRecipient refuses further
    // recipients until Init or Parse resets the mark.
    FEncoded = true;
}

// Encrypts the content and writes it behind headCount carried bytes, which are already final and
// must not be encrypted. What can't be written yet comes back in tail.
void THxCMSEnvelopedData::WriteEncryptedContent(TStream* stream, const TBytes& head, int32_t headOffset,
                                                int32_t headCount, TBytes& tail) {
    // The buffer for stream content has 48 spare bytes for the head, so a longer one would overrun
    // it.
    if (stream == nullptr || headCount > 48)
        hxcms::Raise(seInvalidInputArgs);
    const THxSymmetricAlgorithm algorithm = GetEncryptionAlgorithm();
    auto cipher = CipherFactory::CreateCipher(algorithm, FContentEncryptionKey, FContentEncryptionIV);
    const int32_t block = CipherFactory::GetBlockSize(algorithm);
    int32_t rest = 0;
    if (!FContentInfo->HasStream()) {
        const int32_t length = int32_t(FContentInfo->FContent.size());
        const int32_t pad = block - length % block;
        // The buffer starts out filled with the padding value, so copying the head and the content
        // in leaves the padding in place. For 20 bytes and a block of 16, pad is 12 and 32 bytes
        // are encrypted.
        TBytes buffer(size_t(headCount + length + pad), uint8_t(pad));
        std::copy(head.begin() + headOffset, head.begin() + headOffset + headCount, buffer.begin());
        std::copy(FContentInfo->FContent.begin(), FContentInfo->FContent.end(), buffer.begin() + headCount);
        cipher->EncryptMemory(buffer.data() + headCount, buffer.data() + headCount, length + pad);
        WriteEncoded(buffer, 0, int32_t(buffer.size()), stream, false, rest);
        tail.assign(buffer.end() - rest, buffer.end());
        std::fill(buffer.begin(), buffer.end(), uint8_t(0));
        return;
    }
    TBytes buffer(hxcms::ContentPiece + 48);
    std::copy(head.begin() + headOffset, head.begin() + headOffset + headCount, buffer.begin());
    TStream* source = FContentInfo->FContentStream.Stream();
    source->SetPosition(FContentInfo->FContentStream.Position());
    int64_t remaining = FContentInfo->FContentStream.Size();
    // Full pieces are encrypted without padding, so ContentPiece has to be a multiple of the
    // cipher block. The same cipher object is used throughout, which carries the chaining from
    // piece to piece.
    while (remaining >= hxcms::ContentPiece) {
        source->ReadBuffer(buffer.data() + headCount, hxcms::ContentPiece);
        cipher->EncryptMemory(buffer.data() + headCount, buffer.data() + headCount, hxcms::ContentPiece);
        WriteEncoded(buffer, 0, hxcms::ContentPiece, stream, false, rest);
        // The buffer holds headCount bytes more than were written. Those last encrypted bytes move
        // to the front and become the head of the next round, so the amount carried stays the
        // same.
        std::copy(buffer.begin() + hxcms::ContentPiece, buffer.begin() + hxcms::ContentPiece + headCount,
                  buffer.begin());
        remaining -= hxcms::ContentPiece;
    }
    const int32_t last = int32_t(remaining);
    // When the stream ends exactly on a block, or is empty, this is a full block of padding and
    // nothing is read. Padding is therefore never missing.
    const int32_t pad = block - last % block;
    if (last > 0)
        source->ReadBuffer(buffer.data() + headCount, last);
    std::fill(buffer.begin() + headCount + last, buffer.begin() + headCount + last + pad, uint8_t(pad));
    cipher->EncryptMemory(buffer.data() + headCount, buffer.data() + headCount, last + pad);
    const int32_t count = headCount + last + pad;
    WriteEncoded(buffer, 0, count, stream, false, rest);
    tail.assign(buffer.begin() + (count - rest), buffer.begin() + count);
    std::fill(buffer.begin(), buffer.end(), uint8_t(0));
}

void THxCMSEnvelopedData::Decode(const TBytes& data) {
    if (data.empty())
        hxcms::Raise(seInvalidInputArgs);
    RefuseAuthEnvelopedData(data.data(), data.size());
    THxASN1Compiler asn;
    if (!asn.Parse(asn1_ENVELOPED_DATA_DESC, data))
        hxcms::Raise(seWrongDataFormat);
    Parse(asn, false);
}

// Peeks at the first bytes and puts the position back, so the parser sees the message from its
// start. The 24 bytes hold the 13 bytes of the OID behind a SEQUENCE header of up to 11.
void THxCMSEnvelopedData::DecodeStream(TStream* stream) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    {
        uint8_t head[24] = {};
        const int64_t at = stream->Position();
        const int32_t got = stream->Read(head, int32_t(sizeof head));
        stream->SetPosition(at);
        RefuseAuthEnvelopedData(head, size_t(std::max(got, 0)));
    }
    THxASN1Compiler asn;
    if (!asn.Compile(asn1_ENVELOPED_DATA_DESC, stream))
        hxcms::Raise(seWrongDataFormat);
    Parse(asn, true);
}

// Drops all of the earlier message before the first check, so a failed parse can't leave old
// recipients, certificates or content mixed with new ones.
void THxCMSEnvelopedData::Parse(THxASN1Compiler& asn, bool fromStream) {
    TEnvelopeWriter writer(*FContentEncryptionAlgorithm, *FContentInfo);
    ClearKey();
    ClearCertificates();
    FContentEncryptionAlgorithm->Clear();
    FContentInfo->Clear();
    FRecipientInfos->Clear();
    FUnprotectedAttributes->Clear();
    FEncoded = false;
    if (asn.GetValueByName("ContentType")->GetAsOId() != HxCMSConsts::IdEnvelopedData)
        hxcms::Raise(seNotEnvelopedData);
    THxLexemInfo* originator = asn.GetValueByName("OriginatorInfo");
    if (!originator->GetIsNull()) {
        THxLexemInfo* list = originator->GetValueByName("Certificates");
        // The list itself is optional within the originator info, so its null test is part of the
        // loop condition.
        for (int32_t i = 0; !list->GetIsNull() && i < list->GetCount(); ++i) {
            THxLexemInfo* item = list->GetItem(i);
            THxLexemInfo* selected = item->GetSelected();
            // The selection may be missing or be the item itself; the alternative is then looked
            // up by name. Only a plain certificate is accepted, and other certificate formats
            // raise.
            if (selected == nullptr || selected == item)
                selected = item->GetValueByName("CertificateDesc");
            if (selected == nullptr || selected->Name() != "Certificate")
                hxcms::Raise(seUnknownCertFormat);
            auto certificate = THxCertificate::Create(TunnelInstance());
            certificate->SetRawData(nullptr, nullptr, selected->GetEncodedData());
            FCertificates.push_back(certificate);
        }
    }
    THxLexemInfo* infos = asn.GetValueByName("RecipientInfos");
    for (int32_t i = 0; i < infos->GetCount(); ++i) {
        THxLexemInfo* element = infos->GetItem(i);
        auto info = THxCMSRecipientInfo::CreateForAlternative(RecipientAlternative(element)->Name());
        // The list takes ownership before the element is parsed, so the object is reached through
        // this plain pointer afterwards.
        THxCMSRecipientInfo* added = info.get();
        FRecipientInfos->Add(std::move(info));
        added->Parse(element);
    }
    THxLexemInfo* encrypted = asn.GetValueByName("EncryptedContentInfo");
    FContentEncryptionAlgorithm->Parse(encrypted->GetValueByName("ContentEncryptionAlgorithm"));
    FContentInfo->FContentType.SetValue(encrypted->GetValueByName("ContentType")->GetAsOId());
    THxLexemInfo* content = encrypted->GetValueByName("EncryptedContent");
    // A constructed [0] does not match the primitive field, which is then absent.
    FContentInfo->FContentPresent = !content->GetIsNull();
    if (!content->GetIsNull()) {
        // Constructed content comes in separate segments with headers between them, so it can't be
        // read as one range of the stream. It is collected into memory, while primitive content
        // from a stream is only referenced; that stream must then stay alive and unchanged until
        // decryption.
        bool constructed = content->Lexem().IsIndefinite;
        if (fromStream && !constructed) {
            const THxStreamInfoRec info = content->GetStreamInfo();
            uint8_t tag = 0;
            info.Stream->SetPosition(content->GetOffset());
            info.Stream->ReadBuffer(&tag, 1);
            // Bit 0x20 of a BER tag marks the constructed form, which can also occur with a
            // definite length, so the test for an indefinite length alone is not enough.
            constructed = (tag & 0x20) != 0;
            if (!constructed)
                FContentInfo->FContentStream.AssignRecord(info);
        }
        if (!fromStream || constructed)
            FContentInfo->FContent = content->GetAsBytes();
    }
    THxLexemInfo* attributes = asn.GetValueByName("UnprotectedAttributes");
    if (!attributes->GetIsNull())
        FUnprotectedAttributes->Parse(attributes);
}

// Returns the first key transport info that matches the certificate; other kinds fail the cast and
// are skipped. It raises when there is no match, so the result is never null, and it remains owned
// by the list.
THxCMSRecipientInfo* THxCMSEnvelopedData::FindRecipientInfo(THxCertificate* certificate) const {
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    for (int i = 0; i < FRecipientInfos->Count(); ++i) {
        auto* info = dynamic_cast<THxCMSKeyTransRecipientInfo*>(FRecipientInfos->GetRecipientInfo(i));
        if (info != nullptr && info->FRecipientIdentifier->CheckCertificateMatching(certificate))
            return info;
    }
    hxcms::Raise(seRecipientInfoNotFound);
}

std::shared_ptr<TSymmetricAlgorithm> THxCMSEnvelopedData::CreateDecryptor(THxCertificate* certificate) {
    if (certificate == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    THxCMSRecipientInfo* info = FindRecipientInfo(certificate);
    if (info->FKeyEncryptionAlgorithm->Algorithm().Value() == IdRSAESOAEP)
        throw EHxError::CreateFmt(SOAEPKeyTransport, seRecipientInfoNotSupported);
    const THxSymmetricAlgorithm algorithm = GetEncryptionAlgorithm();
    TBytes iv;
    // The IV is not secret and comes from the message. It has to be exactly one cipher block, and
    // this is checked before the private key is used.
    if (!ParametersIV(FContentEncryptionAlgorithm->Parameters(), iv) ||
        int32_t(iv.size()) != CipherFactory::GetBlockSize(algorithm))
        throw EHxError::CreateFmt(HxCMSConsts::SMissingIV, seWrongDataFormat);
    const size_t keySize = size_t(CipherFactory::GetKeySize(algorithm));
    // A key that does not unwrap is replaced by a random one, so that a bad wrap fails
    // where a bad content does, at the padding, with the same error.
    TBytes random(keySize);
    // Drawn before the unwrap is tried, whether or not it will be needed, so this step is the same
    // for good and bad wraps.
    RandomSource().RandomRange(random, 0, int32_t(keySize));
    TBytes key;
    bool unwrapped = false;
    try {
        key = certificate->Decrypt(info->FEncryptedKey, THxPaddingMode::pmPKCS2);
        // A result of the wrong length counts as failed too: where the cipher needs 32 bytes, an
        // unwrapped key of 16 is replaced by the random one.
        unwrapped = key.size() == keySize;
    } catch (const EHxError& e) {
        // Only the two codes for a failed unwrap are absorbed. Other errors concern something else
        // than the wrapped bytes and go on to the caller.
        if (e.ErrorCode() != seIPCorruptData && e.ErrorCode() != seErrorEncryptingData)
            throw;
    }
    // After the swap, random holds whatever the unwrap returned, so both buffers are wiped below
    // on either way out.
    if (!unwrapped)
        key.swap(random);
    std::shared_ptr<TSymmetricAlgorithm> cipher;
    try {
        cipher = CipherFactory::CreateCipher(algorithm, key, iv);
    } catch (...) {
        Wipe(key);
        Wipe(random);
        throw;
    }
    Wipe(key);
    Wipe(random);
    return cipher;
}

// Reads the encrypted content into the caller's buffer and decrypts it there. If the content is
// absent or the certificate matches no recipient, the buffer is not touched.
void THxCMSEnvelopedData::Decrypt(TBytes& data, THxCertificate* certificate) {
    RequireEncryptedContent(*FContentInfo);
    auto cipher = CreateDecryptor(certificate);
    const int32_t block = CipherFactory::GetBlockSize(GetEncryptionAlgorithm());
    if (FContentInfo->FContentStream.Stream() != nullptr) {
        data.resize(size_t(FContentInfo->FContentStream.Size()));
        FContentInfo->FContentStream.Stream()->SetPosition(FContentInfo->FContentStream.Position());
        if (!data.empty())
            FContentInfo->FContentStream.Stream()->ReadBuffer(data.data(), int32_t(data.size()));
    } else {
        data = FContentInfo->FContent;
    }
    const int32_t length = int32_t(data.size());
    // Padding makes the encrypted content at least one block and a whole number of blocks, so any
    // other length is corrupt and is refused before the cipher runs.
    if (length == 0 || length % block != 0)
        hxcms::Raise(seIPCorruptData);
    cipher->DecryptMemory(data.data(), data.data(), length);
    try {
        // Cuts the padding off: 24 bytes that end in 03 03 03 become 21. If the check fails, the
        // decrypted bytes are wiped, so the caller gets no partial result.
        data.resize(size_t(length - CheckPadding(data.data(), length, block)));
    } catch (...) {
        Wipe(data);
        throw;
    }
}

// Writes the plain text at the current position of the stream and ends the stream there. Pieces
// are written before the padding at the end can be checked, so the output may be used only after
// the method has returned.
void THxCMSEnvelopedData::DecryptToStream(THxCertificate* certificate, TStream* stream) {
    if (stream == nullptr)
        hxcms::Raise(seInvalidInputArgs);
    RequireEncryptedContent(*FContentInfo);
    auto cipher = CreateDecryptor(certificate);
    const int32_t block = CipherFactory::GetBlockSize(GetEncryptionAlgorithm());
    // The catch block cuts the stream back to this point. The checks above run outside the try, so
    // their failures leave the stream as it was.
    const int64_t start = stream->Position();
    try {
        if (FContentInfo->FContentStream.Stream() == nullptr) {
            TBytes buffer = FContentInfo->FContent;
            const int32_t length = int32_t(buffer.size());
            if (length == 0 || length % block != 0)
                hxcms::Raise(seIPCorruptData);
            cipher->DecryptMemory(buffer.data(), buffer.data(), length);
            const int32_t pad = CheckPadding(buffer.data(), length, block);
            if (length > pad)
                stream->WriteBuffer(buffer.data(), length - pad);
            std::fill(buffer.begin(), buffer.end(), uint8_t(0));
        } else {
            TStream* source = FContentInfo->FContentStream.Stream();
            const bool same = source == stream;
            int64_t remaining = FContentInfo->FContentStream.Size();
            if (remaining == 0 || remaining % block != 0)
                hxcms::Raise(seIPCorruptData);
            int64_t readPosition = FContentInfo->FContentStream.Position();
            int64_t writePosition = start;
            TBytes buffer(size_t(std::min<int64_t>(remaining, DecryptPiece)));
            int32_t piece = 0;
            while (remaining > 0) {
                // DecryptPiece is a multiple of the usual block sizes of 8 and 16, so each piece
                // ends on a block. The last piece then holds at least one block and all of the
                // padding.
                piece = int32_t(std::min<int64_t>(remaining, DecryptPiece));
                // Sought in every round, because source and output may be the same stream, and the
                // write then moves the shared position.
                source->SetPosition(readPosition);
                source->ReadBuffer(buffer.data(), piece);
                readPosition += piece;
                cipher->DecryptMemory(buffer.data(), buffer.data(), piece);
                // The write position never passes the read position, so the content may
                // replace the message in the same stream.
                stream->SetPosition(writePosition);
                stream->WriteBuffer(buffer.data(), piece);
                writePosition += piece;
                remaining -= piece;
                if (!same)
                    source->SetPosition(readPosition);
            }
            if (piece > 0) {
                // The buffer still holds the last piece, whose padding was already written; the
                // end is moved back over it. For 65552 bytes the pieces are 65536 and 16, and a
                // padding of 5 puts the end at start + 65547.
                const int32_t pad = CheckPadding(buffer.data(), piece, block);
                writePosition -= pad;
            }
            std::fill(buffer.begin(), buffer.end(), uint8_t(0));
            stream->SetPosition(writePosition);
        }
        // Removes the padding and whatever else lies behind the plain text, such as the rest of
        // the message when it was decrypted in place.
        stream->SetSize(stream->Position());
    } catch (...) {
        // No unchecked plain text stays behind.
        stream->SetSize(start);
        stream->SetPosition(start);
        throw;
    }
}

} // namespace tessaly
