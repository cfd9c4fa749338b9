#pragma once
// Access to key, storage and certificate operations for code outside their classes:
// the SSH key exchange and user authentication (SSH blobs), the TLS client handshake
// (an RSA key from its numbers), the trust store (keys as DER, certificate handles).
// Classes of class functions only, never instantiated.

#include <string>

#include "pki/HxCertificate.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/QvTypes.h"

namespace tessaly {

class THxKeyUtils {
public:
    THxKeyUtils() = delete;

    // The key takes the SSH public-key blob (its old data dropped first) and saves itself.
    static void SetSSHBlob(THxKey& key, const TBytes& blob);
    // The SSH public-key blob of a Ready key (loaded when needed).
    static TBytes GetSSHBlob(THxKey& key);
    // The key's data is dropped and it takes the numbers given (a public key needs E and
    // N only); the key owns them from now on.
    static void SetRSAData(THxKey& key, THxRSAData data);
    // The key's data is dropped, then `data` is read: kefDefault as the algorithm's own
    // DER structure, public or private as `publicOnly` says; kefPKCS8 as a plain
    // PrivateKeyInfo; kefOpenSSL as the OpenSSL DER forms of RSA and DSA keys; kefPVK as
    // a key blob (PUBLICKEYBLOB or PRIVATEKEYBLOB). Another format raises
    // seWrongDataFormat; bytes that do not read leave the key without data and raise
    // seBrokenKey.
    static void ImportFromBytes(THxKey& key, const TBytes& data, THxKeyExFormat format,
                                THxAsymmetricAlgorithm algorithm, bool publicOnly);
    // The key's traditional DER: the private structure when it holds its private part,
    // else the public one. A key that is not Ready raises seKeyNotReady.
    static TBytes ExportToBytes(THxKey& key);
    // The key's data is dropped and `data` is read as a key blob of an RSA or DSA key.
    static void ImportPVKData(THxKey& key, const TBytes& data);
};

// The tunnel instance's only: its storages run the SSH user checks.
class THxStorageUtils {
public:
    THxStorageUtils() = delete;

    static void Invalidate(THxStorage& storage);
    // The storage's SSH user checks, which nothing else reaches.
    static void CheckUserPass(THxStorage& storage, IHxSSHClientInfo* clientInfo, const std::string& password,
                              bool& accept);
    static void CheckUserKey(THxStorage& storage, IHxSSHClientInfo* clientInfo, THxKey* key, bool& accept);
};

class THxCertificateUtils {
public:
    THxCertificateUtils() = delete;

    // The certificate's old handle is released through its old event first.
    static void SetHandle(THxCertificate& certificate, void* handle, THxFreeHandleEvent freeHandle);
};

} // namespace tessaly
