#pragma once
// CMS messages (RFC 5652): signed data and enveloped data, their parts, and the
// processor component that turns them into one-call operations on bytes, streams and
// files.
//
// Signed data: a signer info names the signer's certificate, the digest and signature
// algorithms and the signed attributes; signing copies it into a THxCMSSignature with
// the content. With signed attributes, verification requires the content-type
// attribute (equal to the encapsulated type) and the message-digest attribute (equal
// to the digest of the content), so a detached signature verifies only when the
// caller hands in the content. The signature is checked over the signed attributes as
// they were received. No certificate chain is checked: callers run VerifyChain on
// the signer's certificate themselves.
//
// Enveloped data: the content is encrypted once under a random key with AES-CBC or
// Triple-DES-CBC; the key is encrypted for each recipient with RSA PKCS#1 v1.5 (key
// transport). A key transport that does not unwrap gives a random key instead of an
// error, so a bad wrap and a bad content fail alike at the padding check. Every byte
// of the padding is checked; a missing IV is refused. Key-agreement, KEK and
// password recipient infos are read and written back but not used to decrypt.
//
// Content held in a caller's stream is never loaded whole: it is digested, copied
// and encrypted in pieces of 64,512 bytes, Base64-encoded on the way for the text
// forms.
//
// Text forms: PEM ("-----BEGIN CMS-----"), an S/MIME entity (MIME headers, then the
// Base64 body) and DER. The readers take Base64 lines of any length; "=" may stand
// only at the end of the body; anything else is "Wrong data format".
//
// Tunnel instance only. Objects are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxASN1.h"
#include "pki/HxAlgorithmIdentifiers.h"
#include "pki/HxX509Names.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxUtils.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

class THxCertificate;
class THxStorage;
class TSymmetricAlgorithm;

namespace HxCMSConsts {
constexpr const char* IdData = "1.2.840.113549.1.7.1";
constexpr const char* IdSignedData = "1.2.840.113549.1.7.2";
constexpr const char* IdEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* IdContentType = "1.2.840.113549.1.9.3";
constexpr const char* IdMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* IdSigningTime = "1.2.840.113549.1.9.5";
constexpr const char* IdSMIMECapabilities = "1.2.840.113549.1.9.15";
constexpr const char* IdRSAPSS = "1.2.840.113549.1.1.10";
constexpr const char* IdECPublicKey = "1.2.840.10045.2.1";
constexpr const char* PEMHeader = "-----BEGIN CMS-----";
constexpr const char* PEMFooter = "-----END CMS-----";
constexpr const char* SInternalErrorInvalidValue = "Internal error in %s.\r\nInvalid %s: %s";
constexpr const char* SRecipientAfterEncoding =
    "Recipients cannot be added once the message has been encoded: call Init to start a new message";
constexpr const char* SMissingIV = "The content-encryption algorithm carries no IV";
constexpr const char* STemporaryNamesAnotherFile = "The temporary file \"%s\" is the %s file";
constexpr const char* SNoEncryptedContent =
    "The message carries no encrypted content to read: detached content and content in the "
    "constructed (BER) form are not supported";
constexpr const char* SContentTypeMismatch =
    "The content-type attribute %s does not name the encapsulated content type %s";
constexpr const char* SMissingSignedAttribute = "The signed attributes lack the %s attribute";
} // namespace HxCMSConsts

enum THxCMSSubjectIdentifierType : uint8_t {
    sitIssuerAndSerialNumber,
    sitSubjectKeyIdentifier,
    sitKeyIdentifier
};
enum THxCMSOriginatorIdentifierOrKeyType : uint8_t {
    oitIssuerAndSerialNumber,
    oitSubjectKeyIdentifier,
    oitPublicKeyInfo
};
enum THxCMSIncludedAttribute : uint8_t {
    ciaContentType,
    ciaMessageDigest,
    ciaSigningTime,
    ciaSMIMEAttribute
};
using THxCMSIncludedAttributes = TEnumSet<THxCMSIncludedAttribute, 8>;
enum THxCMSEncoding : uint8_t { cePEM, ceSMIME, ceDER };
enum THxCMSRecipientInfoType : uint8_t { ritKeyTransport, ritKeyAgreement, ritKEK, ritPassword, ritUnknown };

// The certificates a message carries. Decoded ones belong to the message; a signer's
// certificate is shared with its caller.
using THxCMSCertificates = std::vector<std::shared_ptr<THxCertificate>>;

// ---------------------------------------------------------------- identifiers

class THxCMSSubjectIdentifier : public TObject {
    TESSALY_CLASS(THxCMSSubjectIdentifier, TObject)
public:
    THxCMSSubjectIdentifier();
    ~THxCMSSubjectIdentifier() override;

    void SetReadOnly(bool value) { FReadOnly = value; }
    void CheckReadOnly() const;
    void Init(THxCertificate* certificate);
    void Init(THxCMSSubjectIdentifierType identifierType, THxCertificate* certificate);
    void Assign(const THxCMSSubjectIdentifier* source);
    bool CheckCertificateMatching(THxCertificate* certificate) const;
    void Parse(THxLexemInfo* node);
    TBytes Encode() const;

    THxCMSSubjectIdentifierType FSubjectIdentifierType = sitIssuerAndSerialNumber;
    std::unique_ptr<THxDistinguishedName> FIssuer;
    std::string FSerialNumber;
    std::string FSubjectKeyIdentifier;
    TDateTime FDate = 0;
    bool FReadOnly = false;
};

class THxCMSOriginatorIdentifierOrKey : public TObject {
    TESSALY_CLASS(THxCMSOriginatorIdentifierOrKey, TObject)
public:
    THxCMSOriginatorIdentifierOrKey();
    ~THxCMSOriginatorIdentifierOrKey() override;

    void Init(THxCertificate* certificate);
    void Init(THxCMSOriginatorIdentifierOrKeyType identifierType, THxCertificate* certificate);
    void Assign(const THxCMSOriginatorIdentifierOrKey* source);
    void Parse(THxLexemInfo* node);
    TBytes Encode() const;

    THxCMSOriginatorIdentifierOrKeyType FIdentifierType = oitIssuerAndSerialNumber;
    std::unique_ptr<THxDistinguishedName> FIssuer;
    std::string FSerialNumber;
    std::string FSubjectKeyIdentifier;
    std::unique_ptr<THxASN1AlgorithmIdentifier> FAlgorithm;
    TBytes FPublicKey;
};

// ---------------------------------------------------------------- attributes, content

class THxCMSSignedAttributes : public THxPKCS7Attributes {
    TESSALY_CLASS(THxCMSSignedAttributes, THxPKCS7Attributes)
public:
    THxASN1Description GetDescription() const override { return asn1_SIGNED_ATTRS_DESC; }
    // An empty list encodes to no bytes: the optional field is then left out.
    TBytes Encode() const { return Count() == 0 ? TBytes() : THxPKCS7Attributes::Encode(); }
};

class THxCMSUnsignedAttributes : public THxPKCS7Attributes {
    TESSALY_CLASS(THxCMSUnsignedAttributes, THxPKCS7Attributes)
public:
    THxASN1Description GetDescription() const override { return asn1_UNSIGNED_ATTRS_DESC; }
    // An empty list encodes to no bytes: the optional field is then left out.
    TBytes Encode() const { return Count() == 0 ? TBytes() : THxPKCS7Attributes::Encode(); }
};

// SMIMECapabilities: one capability identifier with optional parameters per item.
class THxCMSSMIMEAttributes : public THxASN1Attributes {
    TESSALY_CLASS(THxCMSSMIMEAttributes, THxASN1Attributes)
public:
    THxCMSSMIMEAttributes() = default;
    explicit THxCMSSMIMEAttributes(const TBytes& der) { Decode(der); }
    void Decode(const TBytes& der);
    TBytes Encode() const;
};

// A content type with the content bytes or a range of a caller's stream.
class THxCMSContentInfo : public TObject {
    TESSALY_CLASS(THxCMSContentInfo, TObject)
public:
    THxCMSContentInfo();

    void SetReadOnly(bool value);
    void CheckReadOnly() const;
    void Clear();
    void SetContent(const THxOId& contentType, const TBytes& content);
    void SetContentStream(const THxOId& contentType, TStream* stream);
    void SetData(const TBytes& content);
    void SetDataStream(TStream* stream);
    void Assign(const THxCMSContentInfo* source);
    // The content, read from the stream range when there is one.
    TBytes GetContent() const;
    // A stream range with at least one byte.
    bool HasStream() const { return FContentStream.Stream() != nullptr && FContentStream.Size() >= 1; }
    // The content's length, from the stream range or the bytes.
    int64_t GetContentSize() const;

    THxOId FContentType;
    TBytes FContent;
    THxStreamInfo FContentStream;
    // Content was given or read, empty content included: a detached message has none.
    bool FContentPresent = false;
    bool FReadOnly = false;

private:
    void SetStreamRange(TStream* stream);
};

// ---------------------------------------------------------------- signer info, signature

class THxCMSSignerInfo : public THxPersistent {
    TESSALY_CLASS(THxCMSSignerInfo, THxPersistent)
public:
    THxCMSSignerInfo();
    THxCMSSignerInfo(THxCMSSubjectIdentifierType identifierType, THxCertificate* certificate);
    explicit THxCMSSignerInfo(THxCertificate* certificate);
    ~THxCMSSignerInfo() override;

    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;
    virtual void SetReadOnly(bool value);
    void CheckReadOnly() const;
    int32_t GetVersion() const;

    void SetCertificate(THxCertificate* certificate);
    void SetDigestAlgorithm(const THxASN1AlgorithmIdentifier* algorithm);
    void SetHashAlgorithm(THxHashAlgorithm algorithm);
    void SetSid(const THxCMSSubjectIdentifier* sid);
    void SetSignatureAlgorithm(const THxASN1AlgorithmIdentifier* algorithm);
    void SetSignatureAlgorithmType(THxSignatureAlgorithm algorithm);
    THxHashAlgorithm GetHashAlgorithm() const;
    THxSignatureAlgorithm GetSignatureAlgorithmType() const;

    void SetIncludedAttributes(THxCMSIncludedAttributes value);
    THxCMSIncludedAttributes GetIncludedAttributes() const { return FIncludedAttributes; }
    THxPKCS7Attribute* FindSignedAttribute(const std::string& oid) const;
    std::string GetContentType() const;
    void SetContentType(const std::string& oid);
    TBytes GetMessageDigest() const;
    void SetMessageDigest(const TBytes& digest);
    // UTC; 0 when absent. Written as UTCTime for 1950 to 2049, else GeneralizedTime.
    TDateTime GetSigningTime() const;
    void SetSigningTime(TDateTime value);

    TBytes ComputeDigest(const TBytes& content) const;
    // count < 1: the whole stream from position 0.
    TBytes ComputeDigest(TStream* stream, int64_t count) const;
    void VerifyDigest(const TBytes& content) const;
    void VerifyDigest(TStream* stream, int64_t count) const;

    std::unique_ptr<THxASN1AlgorithmIdentifier> FDigestAlgorithm;
    std::unique_ptr<THxCMSSubjectIdentifier> FSid;
    std::unique_ptr<THxCMSSignedAttributes> FSignedAttributes;
    std::unique_ptr<THxCMSUnsignedAttributes> FUnsignedAttributes;
    std::unique_ptr<THxASN1AlgorithmIdentifier> FSignatureAlgorithm;
    THxCertificate* FCertificate = nullptr;
    const THxCMSCertificates* FCertificates = nullptr;
    THxCMSIncludedAttributes FIncludedAttributes;
    std::unique_ptr<THxCMSSMIMEAttributes> FSMIMEAttributes;
    bool FReadOnly = false;
};

class THxCMSSignature : public THxCMSSignerInfo {
    TESSALY_CLASS(THxCMSSignature, THxCMSSignerInfo)
public:
    THxCMSSignature();
    std::unique_ptr<THxPersistent> Clone() const override;

    // Content only: the digest of the content; else the digest of the signed
    // attributes (as received, re-tagged as a SET) when there are any.
    TBytes ComputeHash(bool contentOnly) const;
    void GetSignatureParams(THxHashAlgorithm& hashAlgorithm, THxPaddingMode& paddingMode,
                            THxPSSParams& pssParams) const;
    void UpdateIncludedAttributes();
    void Sign();
    // eContentType: the message's encapsulated content type, which a content-type
    // attribute must name.
    void Verify(const std::string& eContentType = HxCMSConsts::IdData);
    void Parse(THxLexemInfo* node);
    TBytes Encode() const;
    bool HasContent() const;

    TBytes FContent;
    THxStreamInfo FContentStream;
    // As THxCMSContentInfo's: empty content is content.
    bool FContentPresent = false;
    TBytes FSignature;
    // The signed attributes as read, [0]-tagged: what the signature covers.
    TBytes FEncodedSignedAttributes;
    // The encapsulated content type the content-type attribute names.
    std::string FEContentType = HxCMSConsts::IdData;
};

class THxCMSSignatures : public THxPersistentObjectList {
    TESSALY_CLASS(THxCMSSignatures, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxCMSSignature>(); }
    THxCMSSignature* GetSignature(int index) const { return static_cast<THxCMSSignature*>(Items(index)); }
    void SetSignature(int index, std::unique_ptr<THxCMSSignature> item) { SetItems(index, std::move(item)); }
};

// ---------------------------------------------------------------- data, signed data

class THxCMSData : public TObject {
    TESSALY_CLASS(THxCMSData, TObject)
public:
    THxCMSData();
    ~THxCMSData() override;

    void ClearCertificates() { FCertificates.clear(); }
    // PEM: the begin line and LF. S/MIME: the MIME headers and the empty line.
    void GetPEMHeader(TBytes& header) const;
    void GetPEMFooter(TBytes& footer) const;
    void WritePEMHeader(TStream* stream) const;
    void WritePEMFooter(TStream* stream) const;
    void EncodeData(TBytes& dest, const TBytes& data, int32_t offset, int32_t count) const;
    void WriteEncoded(const TBytes& data, int32_t offset, int32_t count, TStream* stream, bool last,
                      int32_t& rest);
    static void DecodeData(TBytes& dest, const TBytes& src, THxCMSEncoding& encoding);
    static void DecodeData(TBytes& dest, const TBytes& src);
    // PEM and S/MIME: the DER goes to dest. DER: src goes back to where it started and
    // nothing is written.
    static void DecodeStream(TStream* src, TStream* dest, THxCMSEncoding& encoding);

    TBytes FEncodeBuffer;
    THxCMSEncoding FEncoding = ceDER;
    THxCMSCertificates FCertificates;
    // The smime-type parameter of the S/MIME header.
    std::string FSMIMEType = "signed-data";
};

class THxCMSSignedData : public THxCMSData {
    TESSALY_CLASS(THxCMSSignedData, THxCMSData)
public:
    THxCMSSignedData();
    ~THxCMSSignedData() override;

    void SetContentReadOnly(bool value) { FContentInfo->SetReadOnly(value); }
    void SetContentInfo(const THxCMSContentInfo* contentInfo);
    void SetContent(const TBytes& data);
    void SetContentStream(TStream* stream);
    // No content (as a detached message read back): the content type stays.
    void ClearContent();
    // The content of a detached signature, after decoding: the signatures stay.
    void SetDetachedContent(const TBytes& data);
    void SetDetachedContentStream(TStream* stream);
    THxCMSSignature* FindSignature(THxCertificate* certificate) const;
    void Sign(const THxCMSSignerInfo* signerInfo);
    void Verify(THxCertificate* certificate);
    void Decode(const TBytes& data);
    void DecodeStream(TStream* stream);
    void Encode(TBytes& data, bool includeContent);
    void EncodeToStream(TStream* stream, bool includeContent);

    std::unique_ptr<THxCMSContentInfo> FContentInfo;
    std::vector<std::string> FDigestAlgorithms;
    std::unique_ptr<THxCMSSignatures> FSignatures;

private:
    void Parse(THxASN1Compiler& compiler, bool fromStream);
    void WriteContentStream(TStream* stream, const TBytes& head, int32_t headOffset, int32_t headCount,
                            TBytes& tail);
    void GiveContent(THxCMSSignature* signature) const;
};

// ---------------------------------------------------------------- recipients

class THxCMSRecipient : public TObject {
    TESSALY_CLASS(THxCMSRecipient, TObject)
public:
    THxCMSRecipient() = default;
    THxCMSRecipient(THxCMSSubjectIdentifierType identifierType, THxCertificate* certificate)
        : FCertificate(certificate), FIdentifierType(identifierType) {}
    explicit THxCMSRecipient(THxCertificate* certificate) : FCertificate(certificate) {}
    void SetCertificate(THxCMSSubjectIdentifierType identifierType, THxCertificate* certificate);
    void SetCertificate(THxCertificate* certificate) {
        SetCertificate(sitIssuerAndSerialNumber, certificate);
    }

    THxCertificate* FCertificate = nullptr;
    THxCMSSubjectIdentifierType FIdentifierType = sitIssuerAndSerialNumber;
};

class THxCMSRecipientInfo : public THxPersistent {
    TESSALY_CLASS(THxCMSRecipientInfo, THxPersistent)
public:
    THxCMSRecipientInfo();
    ~THxCMSRecipientInfo() override;
    std::unique_ptr<THxPersistent> Clone() const override;
    void Assign(const THxPersistent* source) override;
    virtual int32_t GetVersion() const;
    // node: an element of RecipientInfos (its child "RecipientInfo" is the CHOICE).
    virtual void Parse(THxLexemInfo* node);
    virtual void Encode(TBytes& data) const;
    // A new object of the kind the alternative names; seInvalidRecipientInfo otherwise.
    static std::unique_ptr<THxCMSRecipientInfo> CreateForAlternative(const std::string& name);

    THxCMSRecipientInfoType FRecipientInfoType = ritUnknown;
    std::unique_ptr<THxASN1AlgorithmIdentifier> FKeyEncryptionAlgorithm;
    TBytes FEncryptedKey;

protected:
    virtual std::unique_ptr<THxCMSRecipientInfo> NewOfKind() const;
    virtual const char* AlternativeName() const { return ""; }
    virtual THxASN1Description Description() const { return asn1_KEY_TRANS_RECIPIENT_INFO_DESC; }
    virtual void ParseOwn(THxLexemInfo* alternative) { (void)alternative; }
    virtual void EncodeOwn(THxASN1Compiler& compiler) const { (void)compiler; }
    virtual void AssignOwn(const THxCMSRecipientInfo* source) { (void)source; }
};

class THxCMSKeyTransRecipientInfo : public THxCMSRecipientInfo {
    TESSALY_CLASS(THxCMSKeyTransRecipientInfo, THxCMSRecipientInfo)
public:
    THxCMSKeyTransRecipientInfo();
    int32_t GetVersion() const override;
    void Init(const THxCMSRecipient* recipient, const TBytes& encryptedKey);
    void Init(const THxCMSRecipient* recipient) { Init(recipient, TBytes()); }

    std::unique_ptr<THxCMSSubjectIdentifier> FRecipientIdentifier;

protected:
    std::unique_ptr<THxCMSRecipientInfo> NewOfKind() const override;
    const char* AlternativeName() const override { return "ktri"; }
    THxASN1Description Description() const override { return asn1_KEY_TRANS_RECIPIENT_INFO_DESC; }
    void ParseOwn(THxLexemInfo* alternative) override;
    void EncodeOwn(THxASN1Compiler& compiler) const override;
    void AssignOwn(const THxCMSRecipientInfo* source) override;
};

class THxCMSKeyAgreeRecipientInfo : public THxCMSRecipientInfo {
    TESSALY_CLASS(THxCMSKeyAgreeRecipientInfo, THxCMSRecipientInfo)
public:
    THxCMSKeyAgreeRecipientInfo();
    int32_t GetVersion() const override { return 3; }

    std::unique_ptr<THxCMSSubjectIdentifier> FRecipientIdentifier;
    std::unique_ptr<THxCMSOriginatorIdentifierOrKey> FOriginator;
    TBytes FUkm;
    bool FHasUkm = false;

protected:
    std::unique_ptr<THxCMSRecipientInfo> NewOfKind() const override;
    const char* AlternativeName() const override { return "kari"; }
    THxASN1Description Description() const override { return asn1_KEY_AGREE_RECIPIENT_INFO_DESC; }
    void ParseOwn(THxLexemInfo* alternative) override;
    void EncodeOwn(THxASN1Compiler& compiler) const override;
    void AssignOwn(const THxCMSRecipientInfo* source) override;
};

class THxCMSKEKRecipientInfo : public THxCMSRecipientInfo {
    TESSALY_CLASS(THxCMSKEKRecipientInfo, THxCMSRecipientInfo)
public:
    THxCMSKEKRecipientInfo();
    int32_t GetVersion() const override { return 4; }

    TBytes FKeyIdentifier;
    TDateTime FDate = 0;

protected:
    std::unique_ptr<THxCMSRecipientInfo> NewOfKind() const override;
    const char* AlternativeName() const override { return "kekri"; }
    THxASN1Description Description() const override { return asn1_KEK_RECIPIENT_INFO_DESC; }
    void ParseOwn(THxLexemInfo* alternative) override;
    void EncodeOwn(THxASN1Compiler& compiler) const override;
    void AssignOwn(const THxCMSRecipientInfo* source) override;
};

class THxCMSPasswordRecipientInfo : public THxCMSRecipientInfo {
    TESSALY_CLASS(THxCMSPasswordRecipientInfo, THxCMSRecipientInfo)
public:
    THxCMSPasswordRecipientInfo();
    int32_t GetVersion() const override { return 0; }

    std::unique_ptr<THxASN1AlgorithmIdentifier> FKeyDerivationAlgorithm;
    bool FHasKeyDerivationAlgorithm = false;

protected:
    std::unique_ptr<THxCMSRecipientInfo> NewOfKind() const override;
    const char* AlternativeName() const override { return "pwri"; }
    THxASN1Description Description() const override { return asn1_PASSWORD_RECIPIENT_INFO_DESC; }
    void ParseOwn(THxLexemInfo* alternative) override;
    void EncodeOwn(THxASN1Compiler& compiler) const override;
    void AssignOwn(const THxCMSRecipientInfo* source) override;
};

class THxCMSRecipientInfos : public THxPersistentObjectList {
    TESSALY_CLASS(THxCMSRecipientInfos, THxPersistentObjectList)
public:
    TClassRef GetItemClassType() const override { return ClassRef<THxCMSRecipientInfo>(); }
    THxCMSRecipientInfo* GetRecipientInfo(int index) const {
        return static_cast<THxCMSRecipientInfo*>(Items(index));
    }
    void SetRecipientInfo(int index, std::unique_ptr<THxCMSRecipientInfo> item) {
        SetItems(index, std::move(item));
    }
};

// ---------------------------------------------------------------- enveloped data

class THxCMSEnvelopedData : public THxCMSData {
    TESSALY_CLASS(THxCMSEnvelopedData, THxCMSData)
public:
    THxCMSEnvelopedData();
    ~THxCMSEnvelopedData() override;

    void Init(const THxCMSContentInfo* contentInfo, const THxASN1AlgorithmIdentifier* algorithm);
    void Init(const THxCMSContentInfo* contentInfo, THxSymmetricAlgorithm algorithm);
    void Init(const TBytes& data, THxSymmetricAlgorithm algorithm);
    void Init(TStream* stream, THxSymmetricAlgorithm algorithm);
    void AddRecipient(const THxCMSRecipient* recipient);
    THxSymmetricAlgorithm GetEncryptionAlgorithm() const;

    void EncodeToStream(TStream* stream);
    void Encode(TBytes& data);
    void Decode(const TBytes& data);
    void DecodeStream(TStream* stream);

    THxCMSRecipientInfo* FindRecipientInfo(THxCertificate* certificate) const;
    void Decrypt(TBytes& data, THxCertificate* certificate);
    // Writes the plain content from the stream's position and cuts the stream after
    // it; on failure the stream is cut back to where it stood.
    void DecryptToStream(THxCertificate* certificate, TStream* stream);

    std::unique_ptr<THxASN1AlgorithmIdentifier> FContentEncryptionAlgorithm;
    std::unique_ptr<THxCMSContentInfo> FContentInfo;
    std::unique_ptr<THxCMSRecipientInfos> FRecipientInfos;
    std::unique_ptr<THxCMSUnsignedAttributes> FUnprotectedAttributes;
    TBytes FContentEncryptionKey;
    TBytes FContentEncryptionIV;

private:
    void SetReadOnly(bool value);
    void ClearKey();
    void Clear();
    void AddRecipientInfo(const THxCMSRecipient* recipient);
    int64_t GetEncryptedSize() const;
    void WriteEncryptedContent(TStream* stream, const TBytes& head, int32_t headOffset, int32_t headCount,
                               TBytes& tail);
    std::shared_ptr<TSymmetricAlgorithm> CreateDecryptor(THxCertificate* certificate);
    void Parse(THxASN1Compiler& compiler, bool fromStream);
    // Recipients were given a key that an encoding has since wiped.
    bool FEncoded = false;
};

// ---------------------------------------------------------------- processor

class THxCMSProcessor : public TComponent {
    TESSALY_CLASS(THxCMSProcessor, TComponent)
public:
    explicit THxCMSProcessor(TComponent* owner);
    ~THxCMSProcessor() override;

    THxStorage* Storage() const { return FStorage; }
    void SetStorage(THxStorage* value);
    const std::string& CertificateName() const { return FCertificateName; }
    void SetCertificateName(const std::string& value);
    THxCertificate* Certificate() const { return FCertificate; }
    void SetCertificate(THxCertificate* value);
    THxHashAlgorithm DigestAlgorithm() const { return FDigestAlgorithm; }
    void SetDigestAlgorithm(THxHashAlgorithm value);
    THxSymmetricAlgorithm EncryptionAlgorithm() const { return FEncryptionAlgorithm; }
    void SetEncryptionAlgorithm(THxSymmetricAlgorithm value);
    // Copies the storage link, certificate, name and algorithms to another processor.
    void AssignTo(TPersistent* dest) const override;

    static void EncodeData(TBytes& result, const TBytes& data, THxCMSEncoding encoding);
    static void EncodeStream(TStream* source, TStream* dest, THxCMSEncoding encoding);
    static void DecodeData(TBytes& result, const TBytes& data);
    static void DecodeStream(TStream* source, TStream* dest);

    void Encrypt(TBytes& result, const TBytes& data, THxCMSEncoding encoding);
    void EncryptStream(TStream* source, TStream* dest, THxCMSEncoding encoding);
    void EncryptFile(const std::string& sourceFileName, const std::string& destFileName,
                     THxCMSEncoding encoding);
    void Decrypt(TBytes& result, const TBytes& data);
    void DecryptStream(TStream* source, TStream* dest);
    // The plain content reaches destFileName only when the whole message decrypted.
    void DecryptFile(const std::string& sourceFileName, const std::string& destFileName);
    void Sign(TBytes& result, const TBytes& data, bool includeContent, THxCMSEncoding encoding);
    void SignStream(TStream* source, TStream* dest, bool includeContent, THxCMSEncoding encoding);
    void SignFile(const std::string& sourceFileName, const std::string& destFileName, bool includeContent,
                  THxCMSEncoding encoding);
    // Verifies the signature of the resolved certificate. A detached signature needs
    // its content: the overloads with content pass it. No certificate chain is
    // checked (see VerifyChain).
    void Verify(const TBytes& data);
    void Verify(const TBytes& data, const TBytes& content);
    void VerifyStream(TStream* source, TStream* tempStream);
    void VerifyStream(TStream* source, TStream* tempStream, TStream* content);
    void VerifyFile(const std::string& sourceFileName, const std::string& tempFileName);
    void VerifyFile(const std::string& sourceFileName, const std::string& tempFileName,
                    const std::string& contentFileName);
    void SignAndEncrypt(TBytes& result, const TBytes& data, THxCMSEncoding encoding);
    void SignAndEncryptStream(TStream* source, TStream* dest, TStream* tempStream, THxCMSEncoding encoding);
    void SignAndEncryptFile(const std::string& sourceFileName, const std::string& destFileName,
                            const std::string& tempFileName, THxCMSEncoding encoding);
    void DecryptAndVerify(TBytes& result, const TBytes& data);
    void DecryptAndVerifyStream(TStream* source, TStream* dest, TStream* tempStream);
    // The intermediate signed data never stays on disk: tempFileName, when given, is
    // removed at the end.
    void DecryptAndVerifyFile(const std::string& sourceFileName, const std::string& destFileName,
                              const std::string& tempFileName);

    THxCMSEnvelopedData& EnvelopedData() { return *FEnvelopedData; }
    THxCMSSignedData& SignedData() { return *FSignedData; }
    THxCMSSignerInfo& SignerInfo() { return *FSignerInfo; }

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    THxCertificate* ResolveCertificate();

    THxStorage* FStorage = nullptr;
    std::string FCertificateName;
    THxCertificate* FCertificate = nullptr;
    THxHashAlgorithm FDigestAlgorithm = haSHA2_256;
    THxSymmetricAlgorithm FEncryptionAlgorithm = saAES192_cbc;
    std::unique_ptr<THxOId> FContentTypeOId;
    std::unique_ptr<THxCMSEnvelopedData> FEnvelopedData;
    std::unique_ptr<THxCMSRecipient> FRecipient;
    std::unique_ptr<THxCMSSignedData> FSignedData;
    std::unique_ptr<THxCMSSignerInfo> FSignerInfo;
    // Keeps a certificate found in the storage for the running call.
    std::shared_ptr<THxCertificate> FResolved;
};

} // namespace tessaly
