// The stored form of storage items: keys, certificates and revocation lists in their
// PEM forms, users (and old keys) as protected item data.
//
// Protected item data is a four-character tag and the Base64 text of a body: the
// payload, enciphered in place for kind "E", then its SHA-1 digest (of the stored bytes
// for version 1, of the plain bytes for version 2). The cipher's key is the SHA-1 of
// the password with a zero IV and no salt: that is the format, which no other program
// reads; a salted form would need a new version.

#include <algorithm>
#include <cstring>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxKey.h"
#include "pki/HxKeyFileSSH2.h"
#include "pki/HxStorage.h"
#include "pki/HxUser.h"
#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly {

namespace {

constexpr int32_t ItemDigestSize = 20;

// Sets the item's loading flag for one read and clears it on every way out.
class TItemLoadingScope {
public:
    explicit TItemLoadingScope(THxStorageItem* item) : FItem(item) { FItem->SetLoading(true); }
    ~TItemLoadingScope() { FItem->SetLoading(false); }
    TItemLoadingScope(const TItemLoadingScope&) = delete;
    TItemLoadingScope& operator=(const TItemLoadingScope&) = delete;

private:
    THxStorageItem* FItem;
};

// Wipes a buffer that held a payload or key bytes when it goes out of scope.
class TItemWipeScope {
public:
    explicit TItemWipeScope(TBytes& bytes) : FBytes(bytes) {}
    ~TItemWipeScope() { SecureZero(FBytes); }
    TItemWipeScope(const TItemWipeScope&) = delete;
    TItemWipeScope& operator=(const TItemWipeScope&) = delete;

private:
    TBytes& FBytes;
};

[[noreturn]] void RaiseWrongItemData() {
    throw EHxError(seWrongDataFormat);
}

TBytes ReadItemRest(TStream* stream) {
    const int64_t left = stream->Size() - stream->Position();
    TBytes bytes(static_cast<size_t>(std::max<int64_t>(left, 0)));
    if (!bytes.empty())
        stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

TBytes ItemDigest(const TBytes& data, size_t count) {
    return CipherFactory::CreateHash(haSHA1)->ComputeHash(data, 0, static_cast<int32_t>(count));
}

void TransformItemData(THxSymmetricAlgorithm algorithm, const std::string& password, TBytes& data,
                       size_t count, bool encipher) {
    if (count == 0)
        return;
    std::shared_ptr<TSymmetricAlgorithm> cipher = THxStorage::CreateItemCipher(algorithm, password);
    std::shared_ptr<ICryptoTransform> transform =
        encipher ? cipher->CreateEncryptor() : cipher->CreateDecryptor();
    transform->TransformBlock(data, 0, static_cast<int32_t>(count));
}

// The tag's kind and version, or false for bytes that are not one of the eight tags.
bool ParseItemTag(const TBytes& data, bool& enciphered, bool& version1) {
    if (data.size() < 4)
        return false;
    const bool prefix = (data[0] == 'V' && data[1] == 'Q') || (data[0] == 'S' && data[1] == 'B');
    if (!prefix || (data[2] != 'E' && data[2] != 'P') || (data[3] != '1' && data[3] != '2'))
        return false;
    enciphered = data[2] == 'E';
    version1 = data[3] == '1';
    return true;
}

// The payload of protected item data (the tag checked by the caller).
TBytes DecodeProtectedData(const TBytes& data, bool enciphered, bool version1,
                           THxSymmetricAlgorithm algorithm, const std::string& password) {
    TBytes body = TBase64::DecodeRange(data, 4, static_cast<int32_t>(data.size()) - 4);
    TItemWipeScope wipe(body);
    if (body.size() <= static_cast<size_t>(ItemDigestSize) + 4)
        RaiseWrongItemData();
    const size_t n = body.size() - ItemDigestSize;
    auto digestMatches = [&] {
        const TBytes digest = ItemDigest(body, n);
        return ConstantTimeCompare(digest.data(), body.data() + n, ItemDigestSize) == 0;
    };
    if (version1 && !digestMatches())
        RaiseWrongItemData();
    if (enciphered && !password.empty())
        TransformItemData(algorithm, password, body, n, false);
    if (!version1 && !digestMatches())
        RaiseWrongItemData();
    return TBytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
}

// "VQE2" with a password, "VQP2" without: the tag and the Base64 of the payload and
// the digest of its plain bytes.
TBytes EncodeProtectedData(TBytes payload, THxSymmetricAlgorithm algorithm, const std::string& password) {
    TItemWipeScope wipe(payload);
    const TBytes digest = ItemDigest(payload, payload.size());
    const bool enciphered = !password.empty();
    if (enciphered)
        TransformItemData(algorithm, password, payload, payload.size(), true);
    payload.insert(payload.end(), digest.begin(), digest.end());
    const char* tag = enciphered ? HxStorageConsts::STagEnciphered : HxStorageConsts::STagPlain;
    TBytes text(tag, tag + 4);
    const TBytes base64 = TBase64::Encode(payload);
    text.insert(text.end(), base64.begin(), base64.end());
    return text;
}

// Private keys always as encrypted PKCS#8, also under an empty password: the form
// every PKCS#8 reader takes with the storage's password. Public keys in their own
// PEM block.
void WriteStoredKey(THxKey* key, TStream* stream, THxSymmetricAlgorithm algorithm,
                    const std::string& password) {
    if (key->GetIsPrivate())
        key->ExportToStream(stream, false, password, algorithm, kfPKCS8enc, std::string());
    else
        key->ExportToStream(stream, true, std::string(), algorithm, kfPKCS1, std::string());
}

// An old key payload: the marker 1, the private flag, then the SSH public-key blob or
// the SSH2 private-key blob.
void ImportStoredKeyPayload(THxKey* key, TBytes& payload) {
    TItemWipeScope wipe(payload);
    key->SetReady(false);
    TSSHDataReader reader(payload);
    if (reader.ReadByte() != 1)
        RaiseWrongItemData();
    const bool isPrivate = reader.ReadByte() != 0;
    TBytes blob = reader.ReadRest();
    TItemWipeScope wipeBlob(blob);
    if (!isPrivate) {
        key->ImportSSHPublicKeyBlob(blob);
    } else {
        bool ok = false;
        {
            TLockGuard guard(key->ItemLock());
            ok = DecodeSSH2PrivateKeyBlob(*key, blob, std::string());
        }
        if (ok)
            key->Changed();
    }
    if (!key->Ready())
        THxKey::RaiseBrokenKey();
}

} // namespace

std::shared_ptr<TSymmetricAlgorithm> THxStorage::CreateItemCipher(THxSymmetricAlgorithm algorithm,
                                                                  const std::string& password) {
    TBytes secret(password.begin(), password.end());
    TBytes key = ItemDigest(secret, secret.size());
    SecureZero(secret);
    const int32_t keySize = CipherFactory::GetKeySize(algorithm);
    const int32_t blockSize = CipherFactory::GetBlockSize(algorithm);
    key.resize(static_cast<size_t>(std::max(keySize, 0)), 0);
    const TBytes iv(static_cast<size_t>(std::max(blockSize, 0)), 0);
    std::shared_ptr<TSymmetricAlgorithm> cipher;
    try {
        cipher = CipherFactory::CreateCipher(algorithm, key, iv);
    } catch (...) {
        SecureZero(key);
        throw;
    }
    SecureZero(key);
    return cipher;
}

void THxStorage::WriteObjData(TStream* stream, THxStorageItem* item, THxSymmetricAlgorithm algorithm,
                              const std::string& password, bool storeUserPassword) {
    if (item == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (!item->Ready())
        throw EHxError::CreateFmt(ErrorMessages[seObjNotReady], seObjNotReady, item->ClassName());
    if (auto* key = dynamic_cast<THxKey*>(item)) {
        WriteStoredKey(key, stream, algorithm, password);
    } else if (auto* certificate = dynamic_cast<THxCertificate*>(item)) {
        certificate->ExportToStream(stream, cfPEM);
    } else if (auto* crl = dynamic_cast<THxCRL*>(item)) {
        crl->SaveToStream(stream, cfPEM);
    } else if (auto* user = dynamic_cast<THxUser*>(item)) {
        const TBytes text = EncodeProtectedData(user->SaveToBytes(storeUserPassword), algorithm, password);
        item->WriteWrappedLines(stream, text, HxStorageConsts::ItemDataLineLength, false);
    } else {
        throw EHxError(seInvalidInputArgs);
    }
}

void THxStorage::ReadObjData(TBytes&& data, THxStorageItem* item, THxSymmetricAlgorithm algorithm,
                             const std::string& password) {
    auto* crl = dynamic_cast<THxCRL*>(item);
    if (crl == nullptr) {
        TBytesStream stream(std::move(data));
        ReadObjData(&stream, item, algorithm, password);
        return;
    }
    if (data.size() <= 4)
        RaiseWrongItemData();
    if (item->Loading())
        return;
    TItemLoadingScope loading(item);
    crl->LoadFromBytes(std::move(data));
}

void THxStorage::ReadObjData(TStream* stream, THxStorageItem* item, THxSymmetricAlgorithm algorithm,
                             const std::string& password) {
    if (item == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (stream->Size() - stream->Position() <= 4)
        RaiseWrongItemData();
    // A key import that ends here as its last resort comes back to the key reader,
    // whose own last resort then stops at this test.
    if (item->Loading())
        return;
    TItemLoadingScope loading(item);
    if (auto* certificate = dynamic_cast<THxCertificate*>(item)) {
        certificate->ImportFromData(stream);
        return;
    }
    if (auto* crl = dynamic_cast<THxCRL*>(item)) {
        crl->LoadFromStream(stream, password);
        return;
    }
    const int64_t start = stream->Position();
    TBytes data = ReadItemRest(stream);
    TItemWipeScope wipe(data);
    bool enciphered = false;
    bool version1 = false;
    if (!ParseItemTag(data, enciphered, version1)) {
        if (auto* key = dynamic_cast<THxKey*>(item)) {
            // Key text of any format; the key reader's own last resort comes back
            // here and stops at the loading flag, so nothing read ends as a broken key.
            stream->SetPosition(start);
            key->ImportFromStream(stream, password);
            return;
        }
        RaiseWrongItemData();
    }
    TBytes payload = DecodeProtectedData(data, enciphered, version1, algorithm, password);
    TItemWipeScope wipePayload(payload);
    if (auto* key = dynamic_cast<THxKey*>(item)) {
        ImportStoredKeyPayload(key, payload);
    } else if (auto* user = dynamic_cast<THxUser*>(item)) {
        user->LoadFromBytes(payload);
    } else {
        throw EHxError(seInvalidInputArgs);
    }
}

} // namespace tessaly
