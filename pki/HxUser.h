#pragma once
// THxUser: one account an SSH server accepts, as a storage item: the allowed ways of
// authenticating, the password and its hash, the user's key, the SSH channel kinds the
// user may open, a home path, a domain and free extra data. A storage keeps it as its
// record (SaveToBytes) inside protected item data.
//
// The record, in SSH wire encoding: version byte (written 4), name, three Booleans
// (public key, password, operating-system log-on), domain (version 2 on), home path
// (3 on), password (empty unless the storage keeps passwords), hash (2 on), key
// present and the key blob, then tagged fields: "SSHPERMS" with the permission bits,
// "EXTDATA" with the extra data.
//
// Secrets: the plain password reaches a record only when the storage asks for it
// (StoreUserPassword, off by default); the hash serves the checks. Both are wiped when they change and
// when the user goes. Password checks compare digests in constant time, and a user
// with neither password nor hash accepts no password.
//
// Locks: the item lock guards the fields; the key has its own.

#include <memory>
#include <string>

#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlSets.h"

namespace tessaly {

namespace HxUserConsts {
constexpr uint8_t RecordVersion = 4;
constexpr const char* STagPermissions = "SSHPERMS";
constexpr const char* STagExtData = "EXTDATA";
constexpr uint8_t KeyBlobKind = 1;
constexpr uint8_t KeyBlobKindPKCS8 = 11;
constexpr const char* SCheckUserPass = "CheckUserPass";
constexpr const char* SCheckUserKey = "CheckUserKey";
} // namespace HxUserConsts

enum THxUserAuthentication : uint8_t { uaPublicKey, uaPassword, uaOSAuthentication };
using THxUserAuthentications = TEnumSet<THxUserAuthentication>;

// The permission set as the record's bits (1, 2, 4, 8 in the enumeration's order) and
// back; other bits are ignored.
int32_t ChannelPermissionBits(THxSSHChannelPermissions permissions);
THxSSHChannelPermissions ChannelPermissionsOf(int32_t bits);

class THxUser : public THxStorageItem, public IHxKeyDependent {
    TESSALY_CLASS(THxUser, THxStorageItem)
public:
    explicit THxUser(const THxInstance& instance);
    ~THxUser() override;
    static std::shared_ptr<THxUser> Create(const THxInstance& instance) {
        return std::make_shared<THxUser>(instance);
    }
    const THxStorageItemClass& ItemClass() const override;

    // ---- fields; each setter does nothing for an equal value, else stores it and saves
    std::string Domain() const;
    std::string HomePath() const;
    std::string ExtData() const;
    THxSSHChannelPermissions SSHChannelPermissions() const;
    THxUserAuthentications Authentications() const;
    std::string Password() const;
    // 40 lower-case hexadecimal digits of the SHA-1 of the password; empty without one.
    std::string HashPassword() const;
    // The user's key: present exactly while uaPublicKey is allowed.
    std::shared_ptr<THxKey> Key() const;
    void SetDomain(const std::string& value);
    void SetHomePath(const std::string& value);
    void SetExtData(const std::string& value);
    void SetSSHChannelPermissions(THxSSHChannelPermissions value);
    // Makes or drops the key as uaPublicKey comes or goes.
    void SetAuthentications(THxUserAuthentications value);
    // Wipes the former password and hash and computes the new hash.
    void SetPassword(const std::string& value);
    // The user's key takes a copy of `value`; "Public key authentication is not
    // permitted for this user" without uaPublicKey.
    void SetKey(const THxKey* value);

    // Renames, then the user is Ready and saved again, so that its record carries the
    // new name.
    void SetName(const std::string& value) override;
    // The data of another user, then its name (renaming this one when it differs).
    void Assign(const TPersistent* source) override;
    // Same class and the same Name, letter case included.
    bool IsEqual(const THxStorageItem* item) const override;

    // ---- the record and the key blob. The plain password goes into the record only
    // when asked (a storage whose StoreUserPassword is set); the hash always does.
    TBytes SaveToBytes(bool includePassword = false) const;
    // Reads a record of version 1 to 4 whose name is this user's; what an older
    // version lacks gets its default, and a record without a key blob leaves the key
    // without material. Errors leave the user not Ready.
    void LoadFromBytes(const TBytes& data);
    // Kind 11 (private EC key: PKCS#8) or 1 (private RSA or DSA key: the SSH2 private
    // blob; any public key: the SSH public-key blob), the private flag, the key bytes.
    TBytes GetKeyData() const;
    void SetKeyData(const TBytes& data);

    // ---- the SSH checks (tunnel instance only). Both fill the client info first and
    // always set `accepted`.
    void CheckUserPass(IHxSSHClientInfo* clientInfo, const std::string& password, bool& accepted);
    void CheckUserKey(IHxSSHClientInfo* clientInfo, THxKey* key, bool& accepted);

    // IHxKeyDependent: a change of the key saves the user.
    void KeyChanged(THxKey& key) override;
    bool IsCertificate() const override { return false; }

protected:
    void InternalAssign(const THxStorageItem* source) override;

private:
    void UpdateKey();
    void StorePassword(const std::string& value);

    std::string FDomain;
    std::string FHomePath;
    std::string FExtData;
    THxSSHChannelPermissions FSSHChannelPermissions{cpAllowLocalForwarding, cpAllowRemoteForwarding,
                                                    cpAllowShell, cpAllowSFTP};
    THxUserAuthentications FAuthentications;
    std::string FPassword;
    std::string FHashPassword;
    std::shared_ptr<THxKey> FKey;
};

// The unit: registers THxUser as the item class of the user lists.
void HxUserInitialize();
void HxUserFinalize();

} // namespace tessaly
