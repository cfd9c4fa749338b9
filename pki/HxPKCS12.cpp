// The PKCS #12 reader, the wallet header and the storage import.

#include "pki/HxPKCS12.h"

#include <algorithm>
#include <limits>
#include <string>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxHMAC.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxASN1.h"
#include "pki/HxCMS.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/QvStrFunctions.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

using namespace HxPKCS12Consts;

namespace {

constexpr int32_t kMaxNesting = 32;

[[noreturn]] void RaiseWrongFormat() {
    throw EHxError(seWrongPKCS12Context);
}

[[noreturn]] void RaiseBroken() {
    throw EHxError(sePKCS12DataBroken);
}

// Decodes `data`; a mismatch and DER the reader refuses are both a wrong format.
void ParseOrRaise(THxASN1Compiler& asn, THxASN1Description description, const TBytes& data) {
    bool parsed = false;
    try {
        parsed = asn.Parse(description, data);
    } catch (const EHxError&) {
        parsed = false;
    }
    if (!parsed)
        RaiseWrongFormat();
}

// The element inside an explicit [0] wrapper: the node's encoding with the wrapper's
// header taken off when it is still there.
TBytes InnerElement(THxLexemInfo* node) {
    TBytes der = node->GetEncodedData();
    if (der.size() < 2 || der[0] != 0xA0)
        return der;
    size_t header = 2;
    if ((der[1] & 0x80) != 0)
        header += der[1] & 0x7F;
    if (header > der.size())
        RaiseWrongFormat();
    return TBytes(der.begin() + ptrdiff_t(header), der.end());
}

// The selected alternative of a CHOICE root, and below an OCTET STRING wrapper the
// named structure it holds.
THxLexemInfo* ChoiceValue(THxASN1Compiler& asn, const char* name) {
    THxLexemInfo* selected = asn.GetRoot()->GetSelected();
    if (selected == nullptr)
        RaiseWrongFormat();
    if (selected->Name() == name)
        return selected;
    return selected->FindByName(name);
}

bool IsNode(THxLexemInfo* node) {
    return node != nullptr && !node->GetIsNull();
}

std::string TrimName(const std::string& name) {
    size_t first = 0, last = name.size();
    while (first < last && uint8_t(name[first]) <= 32)
        ++first;
    while (last > first && uint8_t(name[last - 1]) <= 32)
        --last;
    return name.substr(first, last - first);
}

// Whole blocks of `data` deciphered in place; the padding stays behind the structure,
// whose reader stops at its end.
void DecryptInPlace(TSymmetricAlgorithm& cipher, TBytes& data) {
    const std::shared_ptr<ICryptoTransform> decryptor = cipher.CreateDecryptor();
    const int32_t block = std::max(decryptor->GetBlockSize(), int32_t(1));
    data.resize(data.size() - data.size() % size_t(block));
    if (!data.empty())
        decryptor->TransformBlock(data, 0, int32_t(data.size()));
}

// The text of a friendly name: a BMPString as the format asks, or a UTF-8 or other
// 8-bit string some writers put there.
std::string AttributeText(THxLexemInfo* value) {
    const TBytes der = value->GetEncodedData();
    if (der.size() < 2)
        RaiseWrongFormat();
    const size_t header = (der[1] & 0x80) != 0 ? size_t(2 + (der[1] & 0x7F)) : 2;
    if (header > der.size())
        RaiseWrongFormat();
    const TBytes content(der.begin() + ptrdiff_t(header), der.end());
    if (der[0] != 0x1E)
        return std::string(content.begin(), content.end());
    std::u16string wide;
    for (size_t i = 0; i + 1 < content.size(); i += 2)
        wide.push_back(char16_t((content[i] << 8) | content[i + 1]));
    return Utf16ToUtf8(wide);
}

struct TBytesWipe {
    TBytes& Bytes;
    ~TBytesWipe() { SecureZero(Bytes); }
};

bool MacVerifies(THxHashAlgorithm hash, const std::string& password, const TBytes& salt, int32_t iterations,
                 const TBytes& data, const TBytes& digest, bool emptyAsTerminator) {
    TBytes macKey;
    TBytesWipe keyWipe{macKey};
    THxKeyDerivationProcessor::PKCS12KDF(macKey, hash, password, salt, kpMacKey, iterations,
                                         CipherFactory::GetHashSize(hash), emptyAsTerminator);
    const TBytes computed = THMAC::Create(CipherFactory::GetHashClass(hash), macKey)->ComputeHash(data);
    return computed.size() == digest.size() &&
           ConstantTimeCompare(computed.data(), digest.data(), int32_t(computed.size())) == 0;
}

bool ParsesAs(THxASN1Description description, const TBytes& data) {
    THxASN1Compiler asn;
    try {
        return asn.Parse(description, data);
    } catch (const EHxError&) {
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------- bag

THxPKCS12Bag::~THxPKCS12Bag() {
    SecureZero(FSecretValue);
}

// ---------------------------------------------------------------- processor

THxPKCS12Processor::THxPKCS12Processor(const THxInstance& instance) : FInstance(&instance) {}

THxPKCS12Processor::~THxPKCS12Processor() {
    Clear();
}

void THxPKCS12Processor::Clear() {
    for (THxPKCS12Bags* list : {&FKeys, &FCertificates, &FCRLs, &FSecrets})
        while (!list->empty())
            list->pop_back();
}

void THxPKCS12Processor::ImportFromFile(const std::string& fileName, const std::string& password) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    ImportFromStream(&stream, password);
}

void THxPKCS12Processor::ImportFromStream(TStream* stream, const std::string& password) {
    if (stream == nullptr)
        throw EHxError(seInvalidInputArgs);
    Clear();
    if (stream->Position() == stream->Size())
        stream->SetPosition(0);
    const int64_t count = stream->Size() - stream->Position();
    if (count <= 0 || count > std::numeric_limits<int32_t>::max())
        RaiseWrongFormat();
    TBytes data(size_t(count), 0);
    // A file without encryption holds plain keys.
    TBytesWipe dataWipe{data};
    stream->ReadBuffer(data.data(), int32_t(count));

    THxASN1Compiler pfx;
    ParseOrRaise(pfx, asn1_PFX_DESC, data);
    THxLexemInfo* root = pfx.GetRoot();
    if (root->FindByName("Version")->GetAsBytes() != TBytes{3})
        RaiseWrongFormat();
    THxLexemInfo* authSafe = root->FindByName("AuthSafe");
    const std::string contentType = authSafe->FindByName("ContentType")->GetAsOId();

    TBytes authSafeBytes;
    if (contentType == IdData) {
        authSafeBytes = InnerElement(authSafe->FindByName("Content"));
    } else if (contentType == IdSignedData && FInstance->HasTunnelFeatures()) {
        if (FCertificateSign == nullptr)
            throw EHxError(seCertificateSignNotSet);
        THxCMSSignedData signedData;
        signedData.Decode(authSafe->GetEncodedData());
        signedData.Verify(FCertificateSign);
        authSafeBytes = signedData.FContentInfo->GetContent();
    } else {
        RaiseWrongFormat();
    }

    // The MAC parameters are read before the safe is decoded and checked before any
    // content is opened, so a wrong password is told apart from a broken file.
    THxLexemInfo* macData = root->FindByName("MacData");
    const bool hasMac = IsNode(macData);
    std::string macOId;
    TBytes macDigest, macSalt;
    int64_t macIterations = 1;
    if (hasMac) {
        macOId = macData->FindByName("DigestAlgorithm")->FindByName("Algorithm")->GetAsOId();
        macDigest = macData->FindByName("Digest")->GetAsBytes();
        macSalt = macData->FindByName("MacSalt")->GetAsBytes();
        THxLexemInfo* iters = macData->FindByName("Iters");
        if (IsNode(iters)) {
            const TBytes raw = iters->GetAsBytes();
            // Counts beyond 63 bits are refused by the ceiling like any other large one.
            macIterations = raw.size() > 8 ? std::numeric_limits<int64_t>::max() : iters->GetAsInteger();
        }
    }

    THxASN1Compiler safes;
    ParseOrRaise(safes, asn1_AUTH_SAFE_DESC_EX, authSafeBytes);
    THxLexemInfo* authSafes = ChoiceValue(safes, "AuthSafes");

    if (hasMac) {
        const THxHashAlgorithm hash = CipherFactory::OIdToHashAlgorithm(macOId);
        if (hash == haNone)
            throw EHxError(seUnknownHashAlgorithm);
        THxKdfCostLimits::Check(SMacIterations, std::max<int64_t>(macIterations, 1),
                                THxKdfCostLimits::MaxIterations);
        const int32_t iterations = int32_t(std::max<int64_t>(macIterations, 1));
        const TBytes& signedBytes = authSafes->GetEncodedData();
        // An empty password has two encodings in the wild (no bytes, or the BMP
        // terminator openssl writes); either may be the file's.
        bool verified = MacVerifies(hash, password, macSalt, iterations, signedBytes, macDigest, false);
        if (!verified && password.empty())
            verified = MacVerifies(hash, password, macSalt, iterations, signedBytes, macDigest, true);
        if (!verified)
            THxKey::RaisePassphraseError(password);
    }

    for (int32_t i = 0; i < authSafes->GetCount(); ++i) {
        THxLexemInfo* info = authSafes->GetItem(i);
        ReadContent(info->FindByName("ContentType")->GetAsOId(), InnerElement(info->FindByName("Content")),
                    info->GetEncodedData(), password);
    }
    PairKeys();
}

void THxPKCS12Processor::ReadContent(const std::string& contentType, const TBytes& content,
                                     const TBytes& element, const std::string& password) {
    TBytes safeContents;
    TBytesWipe wipe{safeContents};
    if (contentType == IdData) {
        safeContents = content;
    } else if (contentType == IdEncryptedData) {
        THxASN1Compiler encrypted;
        ParseOrRaise(encrypted, asn1_ENCRYPTED_DATA_DESC, content);
        THxLexemInfo* algorithm = encrypted.GetRoot()->FindByName("ContentEncryptionAlgorithm");
        const std::string oid = algorithm->FindByName("Algorithm")->GetAsOId();
        THxLexemInfo* params = algorithm->FindByName("Parameters");
        const TBytes parameters = IsNode(params) ? params->GetEncodedData() : TBytes();
        THxLexemInfo* body = encrypted.GetRoot()->FindByName("EncryptedContent");
        const TBytes ciphertext = IsNode(body) ? body->GetAsBytes() : TBytes();
        // Under a PKCS #12 scheme an empty password is tried in its second encoding
        // too; contents that decode under neither were enciphered with another one.
        const bool twoForms = password.empty() && THxKeyDerivationProcessor::IsPKCS12Scheme(oid);
        for (const bool terminator : {false, true}) {
            if (terminator && !twoForms)
                break;
            const std::shared_ptr<TSymmetricAlgorithm> cipher =
                THxKeyDerivationProcessor::CreatePBECipher(oid, parameters, password, terminator);
            if (!cipher)
                RaiseWrongFormat();
            SecureZero(safeContents);
            safeContents = ciphertext;
            DecryptInPlace(*cipher, safeContents);
            if (ParsesAs(asn1_SAFE_CONTENTS_DESC_EX, safeContents))
                break;
            if (terminator || !twoForms)
                THxKey::RaisePassphraseError(password);
        }
    } else if (contentType == IdEnvelopedData && FInstance->HasTunnelFeatures()) {
        if (FCertificateEnc == nullptr)
            throw EHxError(seCertificateEncNotSet);
        THxCMSEnvelopedData enveloped;
        enveloped.Decode(element);
        enveloped.Decrypt(safeContents, FCertificateEnc);
    } else {
        RaiseWrongFormat();
    }
    ParseSafeContents(safeContents, password);
}

void THxPKCS12Processor::ParseSafeContents(const TBytes& data, const std::string& password) {
    if (FDepth >= kMaxNesting)
        RaiseWrongFormat();
    struct TDepth {
        int32_t& Depth;
        explicit TDepth(int32_t& depth) : Depth(depth) { ++Depth; }
        ~TDepth() { --Depth; }
    } depth(FDepth);

    THxASN1Compiler asn;
    ParseOrRaise(asn, asn1_SAFE_CONTENTS_DESC_EX, data);
    THxLexemInfo* bags = ChoiceValue(asn, "SafeBags");
    for (int32_t i = 0; i < bags->GetCount(); ++i) {
        THxLexemInfo* node = bags->GetItem(i);
        const std::string bagId = node->FindByName("BagID")->GetAsOId();
        TBytes value = InnerElement(node->FindByName("BagValue"));
        TBytesWipe valueWipe{value};
        auto bag = std::make_unique<THxPKCS12Bag>();
        THxLexemInfo* attributes = node->FindByName("BagAttributes");
        for (int32_t a = 0; IsNode(attributes) && a < attributes->GetCount(); ++a) {
            THxLexemInfo* attribute = attributes->GetItem(a);
            THxLexemInfo* values = attribute->FindByName("AttrValues");
            if (!IsNode(values) || values->GetCount() < 1)
                continue;
            const std::string attrId = attribute->FindByName("AttrId")->GetAsOId();
            if (attrId == IdFriendlyName)
                bag->FFriendlyName = AttributeText(values->GetItem(0));
            else if (attrId == IdLocalKeyId)
                bag->FLocalKeyId = values->GetItem(0)->GetAsBytes();
        }

        if (bagId == IdKeyBag || bagId == IdShroudedKeyBag) {
            auto key = THxKey::Create(*FInstance);
            const bool read = bagId == IdKeyBag ? key->DecodePKCS8Key(value)
                                                : key->DecodeEncryptedPKCS8Key(value, password);
            if (!read || !key->Ready())
                THxKey::RaiseBrokenKey();
            bag->FItem = key;
            FKeys.push_back(std::move(bag));
        } else if (bagId == IdCertBag || bagId == IdCRLBag || bagId == IdSecretBag) {
            THxASN1Compiler bagValue;
            ParseOrRaise(bagValue, asn1_SAFE_BAG_VALUE_DESC, value);
            const std::string typeId = bagValue.GetRoot()->FindByName("TypeID")->GetAsOId();
            TBytes inner = bagValue.GetRoot()->GetValueByName("Value")->GetAsBytes();
            if (bagId == IdSecretBag) {
                bag->FSecretTypeId = typeId;
                bag->FSecretValue = std::move(inner);
                FSecrets.push_back(std::move(bag));
            } else if (bagId == IdCertBag) {
                if (typeId == IdSdsiCertificate)
                    inner = TBase64::Decode(inner);
                else if (typeId != IdX509Certificate)
                    RaiseWrongFormat();
                auto certificate = THxCertificate::Create(*FInstance);
                certificate->SetRawData(nullptr, nullptr, inner);
                bag->FItem = certificate;
                FCertificates.push_back(std::move(bag));
            } else {
                if (typeId != IdX509CRL)
                    RaiseWrongFormat();
                auto crl = THxCRL::Create(*FInstance);
                crl->SetRawData(inner);
                bag->FItem = crl;
                FCRLs.push_back(std::move(bag));
            }
        } else if (bagId == IdSafeContentsBag) {
            ParseSafeContents(value, password);
        }
        // Bags of other types are skipped.
    }
}

void THxPKCS12Processor::PairKeys() {
    for (const auto& certificateBag : FCertificates) {
        auto* certificate = dynamic_cast<THxCertificate*>(certificateBag->FItem.get());
        if (certificate == nullptr)
            continue;
        const std::shared_ptr<THxKey> publicKey = certificate->GetKey();
        // Among the keys of the certificate's id, the first that is its key: files whose
        // bags carry no ids at all would otherwise hand one key to every certificate
        // and fail the whole read on the first that is not its own.
        for (const auto& keyBag : FKeys) {
            if (keyBag->FItem && keyBag->FLocalKeyId == certificateBag->FLocalKeyId &&
                publicKey->IsEqual(keyBag->FItem.get())) {
                publicKey->Assign(keyBag->FItem.get());
                break;
            }
        }
    }
}

// ---------------------------------------------------------------- wallet header

void THxPKCS12Processor::ReadSSOPassword(std::string& password, TStream* stream) {
    if (stream == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (stream->Size() - stream->Position() < WalletMinimumSize)
        RaiseBroken();
    uint8_t header[WalletHeaderSize];
    stream->ReadBuffer(header, WalletHeaderSize);
    if (!std::equal(WalletMagic, WalletMagic + 3, header) ||
        !std::equal(WalletFixed, WalletFixed + 7, header + 4))
        RaiseBroken();
    if (header[3] != '6' && header[3] != '7' && header[3] != '8')
        RaiseBroken();
    const bool aes = std::equal(WalletSchemeAES, WalletSchemeAES + 2, header + 11);
    const bool des = std::equal(WalletSchemeDES, WalletSchemeDES + 2, header + 11);
    if (aes)
        throw EHxError::CreateFmt(SUnsupportedWalletScheme, sePKCS12DataBroken,
                                  ErrorMessages[sePKCS12DataBroken], SWalletSchemeAES);
    if (!des)
        RaiseBroken();

    std::string text(WalletDESBodySize, '\0');
    stream->ReadBuffer(text.data(), WalletDESBodySize);
    TBytes key = HexToBytesLenient(std::string_view(text).substr(0, 16));
    TBytes secret = HexToBytesLenient(std::string_view(text).substr(16));
    TBytesWipe keyWipe{key}, secretWipe{secret};
    SecureZero(text.data(), text.size());
    if (key.size() != 8 || secret.size() != 24)
        RaiseBroken();
    // The header carries no IV: a zero IV, the natural choice for a single message.
    auto cipher = CipherFactory::CreateCipherEx(sa_DES, cmCBC);
    cipher->SetKey(key);
    cipher->SetIV(TBytes(8, 0));
    DecryptInPlace(*cipher, secret);
    const uint8_t n = secret.back();
    if (n > 8)
        RaiseBroken();
    for (size_t i = secret.size() - n; i < secret.size(); ++i)
        if (secret[i] != n)
            RaiseBroken();
    if (stream->Position() >= stream->Size())
        RaiseBroken();
    password.assign(secret.begin(), secret.end() - n);
}

// ---------------------------------------------------------------- storage import

std::string PKCS12ItemName(const std::string& friendlyName, const std::string& ext,
                           const std::function<bool(const std::string&)>& taken) {
    // Trimmed before the free name is sought, so that a name of blanks counts as none
    // and a trimmed name is not a duplicate.
    std::string name = TrimName(friendlyName);
    if (name.empty())
        name = ext + "0";
    for (int32_t n = 1; taken(name); ++n)
        name = ext + std::to_string(n);
    return name;
}

namespace {

void AddBagItems(THxStorageList& list, THxPKCS12Bags& bags) {
    for (const auto& bag : bags) {
        if (!bag->FItem || list.HasEqualItem(bag->FItem.get()))
            continue;
        bag->FItem->SetName(
            PKCS12ItemName(bag->FFriendlyName, list.GetItemExt(),
                           [&list](const std::string& name) { return list.FindItem(name) != nullptr; }));
        list.Add(bag->FItem, true);
        bag->FItem.reset();
    }
}

} // namespace

void THxStorage::ImportFromPKCS12(const std::string& fileName, const std::string& password) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    ImportFromPKCS12Stream(&stream, password);
}

void THxStorage::ImportFromPKCS12Stream(TStream* stream, const std::string& password) {
    THxPKCS12Processor processor(Instance());
    processor.ImportFromStream(stream, password);
    ImportFromPKCS12Processor(&processor);
}

void THxStorage::ImportFromPKCS12Processor(THxPKCS12Processor* processor) {
    if (processor == nullptr)
        throw EHxError(seInvalidInputArgs);
    AddBagItems(*GetKeys(), processor->FKeys);
    AddBagItems(*GetCertificates(), processor->FCertificates);
    AddBagItems(*GetCRLs(), processor->FCRLs);
}

} // namespace tessaly
