/*
 * Passes calls on to keys, storages and certificates, adding little logic of its own. The key
 * functions hand blobs, RSA data and encoded keys to the key, which does the parsing and checking.
 * The storage functions first ask the storage's instance to check the tunnel feature and only then
 * act on the storage.
 */
#include "pki/HxKeyUtils.h"

#include "runtime/HxConsts.h"

namespace tessaly {

namespace {
constexpr const char* SStorageUtils = "THxStorageUtils";
} // namespace

void THxKeyUtils::SetSSHBlob(THxKey& key, const TBytes& blob) {
    key.ImportSSHPublicKeyBlob(blob);
}

TBytes THxKeyUtils::GetSSHBlob(THxKey& key) {
    return key.ExportSSHPublicKeyBlob();
}

void THxKeyUtils::SetRSAData(THxKey& key, THxRSAData data) {
    // The record arrives by value and is moved on, so the key receives its numbers without another
    // copy.
    key.SetRSAKey(std::move(data));
}

void THxKeyUtils::ImportFromBytes(THxKey& key, const TBytes& data, THxKeyExFormat format,
                                  THxAsymmetricAlgorithm algorithm, bool publicOnly) {
    key.ImportFromData(data, format, algorithm, publicOnly);
}

TBytes THxKeyUtils::ExportToBytes(THxKey& key) {
    return key.ExportToData();
}

void THxKeyUtils::ImportPVKData(THxKey& key, const TBytes& data) {
    key.ImportFromMSBlob(data);
}

void THxStorageUtils::Invalidate(THxStorage& storage) {
    // Must stay first: if the check throws, the storage has not been touched.
    storage.Instance().CheckTunnelFeature(SStorageUtils);
    storage.Invalidate();
}

void THxStorageUtils::CheckUserPass(THxStorage& storage, IHxSSHClientInfo* clientInfo,
                                    const std::string& password, bool& accept) {
    storage.Instance().CheckTunnelFeature(SStorageUtils);
    storage.CheckUserPass(clientInfo, password, accept);
}

void THxStorageUtils::CheckUserKey(THxStorage& storage, IHxSSHClientInfo* clientInfo, THxKey* key,
                                   bool& accept) {
    storage.Instance().CheckTunnelFeature(SStorageUtils);
    storage.CheckUserKey(clientInfo, key, accept);
}

void THxCertificateUtils::SetHandle(THxCertificate& certificate, void* handle,
                                    THxFreeHandleEvent freeHandle) {
    // The release callback travels with the handle, moved into the certificate's own method.
    certificate.SetHandle(handle, std::move(freeHandle));
}

} // namespace tessaly
