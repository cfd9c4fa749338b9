// PKCS#8: PrivateKeyInfo of every key kind, read and written, and EncryptedPrivateKeyInfo
// read with a password.

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxKeyDerivation.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxASN1.h"
#include "pki/HxKey.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlException.h"

namespace tessaly {

namespace {

constexpr const char* kRSA = "1.2.840.113549.1.1.1";
constexpr const char* kDSA = "1.2.840.10040.4.1";
constexpr const char* kEC = "1.2.840.10045.2.1";
constexpr const char* kX25519Key = "1.3.101.110";
constexpr const char* kEd25519Key = "1.3.101.112";
// Keys of algorithms this system has no arithmetic for, refused by name.
constexpr std::pair<const char*, const char*> kUnsupportedKeys[] = {
    {"1.2.840.113549.1.1.10", "RSA-PSS"}, {"1.3.101.113", "Ed448"}, {"1.3.101.111", "X448"}};
constexpr const char* kHmacWithSHA256 = "1.2.840.113549.2.9";
constexpr int32_t kPKCS8Iterations = 10000;

bool ParsePKCS8Structure(THxASN1Compiler& asn, THxASN1Description description, const TBytes& data) {
    try {
        return asn.Parse(description, data);
    } catch (const Exception&) {
        return false;
    }
}

} // namespace

bool THxKey::DecodePKCS8Key(const TBytes& data) {
    THxASN1Compiler asn;
    if (!ParsePKCS8Structure(asn, asn1_PKCS8_KEY_DESC, data))
        return false;
    THxLexemInfo* algorithm = asn.GetRoot()->FindByName("PrivateKeyAlgorithm");
    const std::string oid = algorithm->FindByName("Algorithm")->GetAsOId();
    THxLexemInfo* paramsNode = algorithm->FindByName("Parameters");
    const TBytes params = paramsNode->GetIsNull() ? TBytes() : paramsNode->GetEncodedData();
    TBytes keyData = asn.GetValueByName("PrivateKey")->GetAsBytes();
    // The private key octets leave no copy behind, however the reading ends.
    struct TKeyDataWipe {
        TBytes& Bytes;
        ~TKeyDataWipe() { SecureZero(Bytes); }
    } wipeKeyData{keyData};
    if (oid == kRSA) {
        return DecodePKCS1Key(keyData, aaRSA, false);
    }
    if (oid == kDSA) {
        FAlgorithm = aaDSA;
        THxASN1Compiler pqg, x;
        if (!ParsePKCS8Structure(pqg, asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, params) ||
            !ParsePKCS8Structure(x, asn1_DSA_PRIVATE_KEY_PKCS8_DESC, keyData))
            return false;
        THxDSAData d;
        d.P = std::make_unique<TBigInteger>(
            TBigInteger::CreateFromBytes(pqg.GetValueByName("P")->GetAsBigInteger()));
        d.Q = std::make_unique<TBigInteger>(
            TBigInteger::CreateFromBytes(pqg.GetValueByName("Q")->GetAsBigInteger()));
        d.G = std::make_unique<TBigInteger>(
            TBigInteger::CreateFromBytes(pqg.GetValueByName("G")->GetAsBigInteger()));
        d.X = std::make_unique<TBigInteger>(TBigInteger::CreateFromBytes(x.GetRoot()->GetAsBigInteger()));
        if (d.P->IsZeroOrNegative())
            RaiseBrokenKey();
        FDSA = std::move(d);
        ComputeDSAPublicKey();
        SetReadyFlag(true);
        return true;
    }
    if (oid == kEC)
        return DecodeECPrivateKey(keyData, params);
    if (oid == kX25519Key || oid == kEd25519Key)
        return DecodeX25519PrivateKey(keyData, oid == kEd25519Key);
    for (const auto& [unsupported, name] : kUnsupportedKeys)
        if (oid == unsupported)
            RaiseUnsupportedKeyAlgorithm(name);
    return false;
}

namespace {

// The key inside an EncryptedPrivateKeyInfo's ciphertext under one form of the
// password: false when the bytes do not decode as a key.
bool DecryptPKCS8Content(THxKey& key, const std::string& oid, const TBytes& params, const TBytes& encrypted,
                         const std::string& password, bool emptyAsTerminator, bool& schemeKnown) {
    std::shared_ptr<TSymmetricAlgorithm> cipher =
        THxKeyDerivationProcessor::CreatePBECipher(oid, params, password, emptyAsTerminator);
    schemeKnown = cipher != nullptr;
    if (!cipher)
        return false;
    TBytes plain = encrypted;
    // Whole blocks only: a cut-off last block is no part of the key, and the padding
    // stays behind the structure, whose reader stops at its end.
    const std::shared_ptr<ICryptoTransform> decryptor = cipher->CreateDecryptor();
    const int32_t block = std::max(decryptor->GetBlockSize(), int32_t(1));
    plain.resize(plain.size() - plain.size() % size_t(block));
    if (plain.empty())
        return false;
    decryptor->TransformBlock(plain, 0, int32_t(plain.size()));
    bool read = false;
    try {
        read = key.DecodePKCS8Key(plain);
    } catch (const EHxError& e) {
        SecureZero(plain);
        // A key of an algorithm not read here decrypted fine: that is the answer.
        if (e.ErrorCode() == seUnknownAlgorithm)
            throw;
        // A wrong password gives bytes that may look like a broken key.
        read = false;
    }
    SecureZero(plain);
    return read;
}

} // namespace

bool THxKey::DecodeEncryptedPKCS8Key(const TBytes& data, const std::string& password) {
    THxASN1Compiler asn;
    if (!ParsePKCS8Structure(asn, asn1_PRIVATE_KEY_PKCS8ENC_DESC, data))
        return false;
    THxLexemInfo* algorithm = asn.GetRoot()->FindByName("EncryptionAlgorithm");
    const std::string oid = algorithm->FindByName("Algorithm")->GetAsOId();
    THxLexemInfo* paramsNode = algorithm->FindByName("Parameters");
    const TBytes params = paramsNode->GetIsNull() ? TBytes() : paramsNode->GetEncodedData();
    const TBytes encrypted = asn.GetValueByName("EncryptedData")->GetAsBytes();
    bool schemeKnown = false;
    if (DecryptPKCS8Content(*this, oid, params, encrypted, password, false, schemeKnown))
        return true;
    if (!schemeKnown)
        return false;
    // The two encodings of an empty password differ only under the PKCS #12 schemes.
    if (password.empty() && THxKeyDerivationProcessor::IsPKCS12Scheme(oid) &&
        DecryptPKCS8Content(*this, oid, params, encrypted, password, true, schemeKnown))
        return true;
    FreeData();
    SetReadyFlag(false);
    RaisePassphraseError(password);
}

TBytes THxKey::EncodePKCS8Key() const {
    THxASN1Compiler asn;
    switch (FAlgorithm) {
    case aaRSA: {
        if (!FRSA.D || !asn.Prepare(asn1_RSA_PKCS8_KEY_DESC))
            throw EHxError(seWrongDataFormat);
        asn.GetRoot()->FindByName("Version")->SetAsInteger(0);
        THxLexemInfo* inner = asn.GetRoot()->FindByName("PrivateKey");
        inner->FindByName("Version")->SetAsInteger(0);
        const std::pair<const char*, const std::unique_ptr<TBigInteger>*> fields[] = {
            {"PubMod", &FRSA.N}, {"PubExp", &FRSA.E}, {"D", &FRSA.D},   {"P", &FRSA.P},
            {"Q", &FRSA.Q},      {"DP", &FRSA.DP},    {"DQ", &FRSA.DQ}, {"U", &FRSA.InverseQ}};
        for (const auto& [name, value] : fields)
            inner->FindByName(name)->SetAsBigInteger((*value)->GetBytes());
        return asn.Build();
    }
    case aaDSA:
        if (!FDSA.X || !asn.Prepare(asn1_DSA_PKCS8_KEY_DESC))
            throw EHxError(seWrongDataFormat);
        asn.GetRoot()->FindByName("Version")->SetAsInteger(0);
        asn.GetValueByName("P")->SetAsBigInteger(FDSA.P->GetBytes());
        asn.GetValueByName("Q")->SetAsBigInteger(FDSA.Q->GetBytes());
        asn.GetValueByName("G")->SetAsBigInteger(FDSA.G->GetBytes());
        asn.GetValueByName("X")->SetAsBigInteger(FDSA.X->GetBytes());
        return asn.Build();
    case aaEC: {
        if (!FEC.Cryptography || !FEC.PrivateKey)
            throw EHxError(seWrongDataFormat);
        if (const auto* x25519 = dynamic_cast<const THxECCryptographyX25519*>(FEC.Cryptography.get())) {
            // SEQUENCE { 0, SEQUENCE { OID }, OCTET STRING { OCTET STRING (32) } }, RFC 8410.
            const TBytes seed = static_cast<const T32BytesField&>(*FEC.PrivateKey).GetBytes();
            TBytes der{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30,
                       0x05, 0x06, 0x03, 0x2b, 0x65, uint8_t(x25519->PreHashType == phHash ? 0x70 : 0x6e),
                       0x04, 0x22, 0x04, 0x20};
            der.insert(der.end(), seed.begin(), seed.end());
            return der;
        }
        const auto* d = dynamic_cast<const TBigInteger*>(FEC.PrivateKey.get());
        if (d == nullptr || !asn.Prepare(asn1_EC_PKCS8_KEY_DESC))
            throw EHxError(seWrongDataFormat);
        asn.GetRoot()->FindByName("Version")->SetAsInteger(0);
        asn.GetRoot()
            ->FindByName("PrivateKeyAlgorithm")
            ->FindByName("Parameters")
            ->SetEncodedData(EncodeECParameters());
        THxLexemInfo* inner = asn.GetRoot()->FindByName("PrivateKey");
        inner->FindByName("Version")->SetAsInteger(1);
        inner->FindByName("PrivateKey")->SetAsBytes(FEC.Cryptography->BigIntegerToOctetString(*d));
        inner->FindByName("PublicKey")->SetAsBytes(FEC.Cryptography->EncodePoint(FEC.PublicPoint.get()));
        return asn.Build();
    }
    default:
        throw EHxError(seWrongDataFormat);
    }
}

TBytes THxKey::EncodeEncryptedPKCS8Key(const std::string& password, THxSymmetricAlgorithm cipher) {
    if (cipher != saAES128_cbc && cipher != saAES192_cbc && cipher != saAES256_cbc &&
        cipher != saTripleDES_cbc)
        throw EHxError(seCipherNotSupported);
    TBytes plain;
    {
        TLockGuard guard(ItemLock());
        plain = EncodePKCS8Key();
    }
    const int32_t block = CipherFactory::GetBlockSize(cipher);
    const auto pad = uint8_t(block - int32_t(plain.size() % size_t(block)));
    plain.insert(plain.end(), pad, pad);
    const std::shared_ptr<IHxRandom> random = RandomSource(nullptr);
    TBytes salt(static_cast<size_t>(block)), iv(static_cast<size_t>(block));
    random->Random(salt.data(), block);
    random->Random(iv.data(), block);
    const int32_t keyLength = CipherFactory::GetKeySize(cipher);
    TBytes key;
    THxKeyDerivationProcessor::PBKDF2(key, haSHA2_256, password, salt, keyLength, kPKCS8Iterations);
    std::shared_ptr<TSymmetricAlgorithm> engine = CipherFactory::CreateCipher(cipher, key, iv);
    SecureZero(key);
    engine->CreateEncryptor()->TransformBlock(plain, 0, int32_t(plain.size()));

    THxASN1Compiler asn;
    if (!asn.Prepare(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC))
        throw EHxError(seWrongDataFormat);
    asn.GetValueByName("Salt")->SetAsBytes(salt);
    asn.GetValueByName("Iters")->SetAsInteger(kPKCS8Iterations);
    asn.GetValueByName("KeyLength")->SetAsInteger(keyLength);
    asn.GetValueByName("PrfAlgorithm")->SetAsOId(kHmacWithSHA256);
    asn.GetValueByName("PrfParameters")->SetEncodedData(TBytes{0x05, 0x00});
    asn.GetValueByName("Algo")->SetAsOId(CipherFactory::CipherToOId(cipher));
    asn.GetValueByName("IV")->SetAsBytes(iv);
    asn.GetValueByName("EncryptedData")->SetAsBytes(plain);
    return asn.Build();
}

} // namespace tessaly
