#include "pki/HxUser.h"

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/HxReaderWriter.h"
#include "crypto/QvBitUtils.h"
#include "pki/HxKeyFileSSH2.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

constexpr THxSSHChannelPermission UserPermissionOrder[] = {cpAllowLocalForwarding, cpAllowRemoteForwarding,
                                                           cpAllowShell, cpAllowSFTP};

void WipeUserText(std::string& text) {
    SecureZero(text.data(), text.size());
    text.clear();
}

std::string UserText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The lower-case hexadecimal SHA-1 of the password's bytes.
std::string UserPasswordHash(const std::string& password) {
    if (password.empty())
        return std::string();
    TBytes bytes(password.begin(), password.end());
    TBytes digest = CipherFactory::CreateHash(haSHA1)->ComputeHash(bytes);
    SecureZero(bytes);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    SecureZero(digest);
    return hex;
}

// Equal texts, in a time that tells nothing of where they differ or how long they are.
bool SameSecret(const std::string& a, const std::string& b) {
    TBytes ab(a.begin(), a.end());
    TBytes bb(b.begin(), b.end());
    TBytes da = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(ab);
    TBytes db = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(bb);
    const bool same = ConstantTimeCompare(da.data(), db.data(), static_cast<int32_t>(da.size())) == 0;
    SecureZero(ab);
    SecureZero(bb);
    SecureZero(da);
    SecureZero(db);
    return same;
}

[[noreturn]] void RaiseWrongUserRecord() {
    throw EHxError(seWrongDataFormat);
}

} // namespace

int32_t ChannelPermissionBits(THxSSHChannelPermissions permissions) {
    int32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        if (permissions.Has(UserPermissionOrder[i]))
            bits |= 1 << i;
    return bits;
}

THxSSHChannelPermissions ChannelPermissionsOf(int32_t bits) {
    THxSSHChannelPermissions permissions;
    for (int i = 0; i < 4; ++i)
        if ((bits & (1 << i)) != 0)
            permissions.Include(UserPermissionOrder[i]);
    return permissions;
}

THxUser::THxUser(const THxInstance& instance) : THxStorageItem(instance) {}

THxUser::~THxUser() {
    FKey.reset();
    WipeUserText(FPassword);
    WipeUserText(FHashPassword);
}

const THxStorageItemClass& THxUser::ItemClass() const {
    return StorageItemClassOf<THxUser>();
}

std::string THxUser::Domain() const {
    TLockGuard guard(ItemLock());
    return FDomain;
}
std::string THxUser::HomePath() const {
    TLockGuard guard(ItemLock());
    return FHomePath;
}
std::string THxUser::ExtData() const {
    TLockGuard guard(ItemLock());
    return FExtData;
}
THxSSHChannelPermissions THxUser::SSHChannelPermissions() const {
    TLockGuard guard(ItemLock());
    return FSSHChannelPermissions;
}
THxUserAuthentications THxUser::Authentications() const {
    TLockGuard guard(ItemLock());
    return FAuthentications;
}
std::string THxUser::Password() const {
    TLockGuard guard(ItemLock());
    return FPassword;
}
std::string THxUser::HashPassword() const {
    TLockGuard guard(ItemLock());
    return FHashPassword;
}
std::shared_ptr<THxKey> THxUser::Key() const {
    TLockGuard guard(ItemLock());
    return FKey;
}

void THxUser::SetDomain(const std::string& value) {
    {
        TLockGuard guard(ItemLock());
        if (value == FDomain)
            return;
        FDomain = value;
    }
    SaveToStorage();
}

void THxUser::SetHomePath(const std::string& value) {
    {
        TLockGuard guard(ItemLock());
        if (value == FHomePath)
            return;
        FHomePath = value;
    }
    SaveToStorage();
}

void THxUser::SetExtData(const std::string& value) {
    {
        TLockGuard guard(ItemLock());
        if (value == FExtData)
            return;
        FExtData = value;
    }
    SaveToStorage();
}

void THxUser::SetSSHChannelPermissions(THxSSHChannelPermissions value) {
    {
        TLockGuard guard(ItemLock());
        if (value == FSSHChannelPermissions)
            return;
        FSSHChannelPermissions = value;
    }
    SaveToStorage();
}

void THxUser::SetAuthentications(THxUserAuthentications value) {
    {
        TLockGuard guard(ItemLock());
        if (value == FAuthentications)
            return;
        FAuthentications = value;
        UpdateKey();
    }
    SaveToStorage();
}

void THxUser::StorePassword(const std::string& value) {
    WipeUserText(FPassword);
    WipeUserText(FHashPassword);
    FPassword = value;
    FHashPassword = UserPasswordHash(value);
}

void THxUser::SetPassword(const std::string& value) {
    {
        TLockGuard guard(ItemLock());
        if (value == FPassword)
            return;
        StorePassword(value);
    }
    SaveToStorage();
}

void THxUser::SetKey(const THxKey* value) {
    std::shared_ptr<THxKey> key = Key();
    if (value == key.get())
        return;
    if (!key)
        throw EHxError(seKeyAuthNotSupported);
    key->Assign(value);
    SaveToStorage();
}

void THxUser::UpdateKey() {
    TLockGuard guard(ItemLock());
    const bool wanted = FAuthentications.Has(uaPublicKey);
    if (wanted && !FKey) {
        FKey = THxKey::Create(Instance());
        if (std::shared_ptr<THxStorageItem> self = weak_from_this().lock())
            FKey->AddDependent(self);
    } else if (!wanted && FKey) {
        FKey->RemoveDependent(this);
        FKey.reset();
    }
}

void THxUser::KeyChanged(THxKey& key) {
    (void)key;
    SaveToStorage();
}

void THxUser::SetName(const std::string& value) {
    if (value == Name())
        return;
    // A stored user is read before it is renamed: its record, which carries the name,
    // is written again under the new one and must not lose its fields.
    if (!Name().empty() && StorageList() && !Ready())
        CheckReady();
    THxStorageItem::SetName(value);
    SetReadyFlag(true);
    SaveToStorage();
}

void THxUser::InternalAssign(const THxStorageItem* source) {
    CheckItemClass(source, StorageItemClassOf<THxUser>());
    const auto* user = static_cast<const THxUser*>(source);
    if (user == this)
        return;
    std::shared_ptr<THxKey> sourceKey;
    bool ready = false;
    {
        TLockGuard guard(ItemLock());
        TLockGuard sourceGuard(user->ItemLock());
        FAuthentications = user->FAuthentications;
        FDomain = user->FDomain;
        FHomePath = user->FHomePath;
        FSSHChannelPermissions = user->FSSHChannelPermissions;
        FExtData = user->FExtData;
        WipeUserText(FPassword);
        WipeUserText(FHashPassword);
        FPassword = user->FPassword;
        FHashPassword = user->FHashPassword;
        sourceKey = user->FKey;
        ready = user->Ready();
        UpdateKey();
    }
    if (std::shared_ptr<THxKey> key = Key()) {
        if (sourceKey)
            key->Assign(sourceKey.get());
        else
            key->SetReady(false);
    }
    SetReadyFlag(ready);
}

void THxUser::Assign(const TPersistent* source) {
    THxStorageItem::Assign(source);
    const auto* user = dynamic_cast<const THxUser*>(source);
    if (user == nullptr || user == this)
        return;
    const std::string name = user->Name();
    if (!name.empty())
        SetName(name);
}

bool THxUser::IsEqual(const THxStorageItem* item) const {
    return THxStorageItem::IsEqual(item) && item->Name() == Name();
}

TBytes THxUser::SaveToBytes(bool includePassword) const {
    TLockGuard guard(ItemLock());
    TSSHDataStream out;
    out.WriteByte(HxUserConsts::RecordVersion);
    out.WriteString(Name());
    out.WriteBool(FAuthentications.Has(uaPublicKey));
    out.WriteBool(FAuthentications.Has(uaPassword));
    out.WriteBool(FAuthentications.Has(uaOSAuthentication));
    out.WriteString(FDomain);
    out.WriteString(FHomePath);
    out.WriteString(includePassword ? FPassword : std::string());
    out.WriteString(FHashPassword);
    const bool keyPresent = FAuthentications.Has(uaPublicKey) && FKey && FKey->Ready();
    out.WriteBool(keyPresent);
    if (keyPresent) {
        TBytes blob = GetKeyData();
        out.WriteAsString(blob);
        SecureZero(blob);
    }
    out.WriteString(HxUserConsts::STagPermissions);
    out.WriteInt32(ChannelPermissionBits(FSSHChannelPermissions));
    out.WriteString(HxUserConsts::STagExtData);
    out.WriteString(FExtData);
    TBytes record = out.ToBytes();
    // The stream's buffer held the password and the private key.
    TBytes& buffer = const_cast<TBytes&>(out.Data());
    SecureZero(buffer);
    return record;
}

void THxUser::LoadFromBytes(const TBytes& data) {
    TLockGuard guard(ItemLock());
    SetReadyFlag(false);
    TSSHDataReader reader(data);
    const uint8_t version = reader.ReadByte();
    if (version < 1 || version > HxUserConsts::RecordVersion)
        RaiseWrongUserRecord();
    if (UserText(reader.ReadString()) != Name())
        RaiseWrongUserRecord();
    THxUserAuthentications authentications;
    if (reader.ReadBool())
        authentications.Include(uaPublicKey);
    if (reader.ReadBool())
        authentications.Include(uaPassword);
    if (reader.ReadBool())
        authentications.Include(uaOSAuthentication);
    FAuthentications = authentications;
    UpdateKey();
    // What an older record lacks gets its default, not what this object held before.
    FDomain = version >= 2 ? UserText(reader.ReadString()) : std::string();
    FHomePath = version >= 3 ? UserText(reader.ReadString()) : std::string();
    TBytes password = reader.ReadString();
    StorePassword(UserText(password));
    SecureZero(password);
    if (version >= 2) {
        WipeUserText(FHashPassword);
        FHashPassword = UserText(reader.ReadString());
    }
    if (reader.ReadBool()) {
        TBytes blob = reader.ReadString();
        if (FKey) {
            try {
                SetKeyData(blob);
            } catch (...) {
                SecureZero(blob);
                throw;
            }
        }
        SecureZero(blob);
    } else if (FKey) {
        FKey->SetReady(false);
    }
    FExtData.clear();
    FSSHChannelPermissions = ChannelPermissionsOf(15);
    // Tagged fields: an error inside one is passed over; bytes that do not even hold a
    // tag end the record, so the walk always advances.
    while (reader.GetRest() > 0) {
        std::string tag;
        try {
            tag = UserText(reader.ReadString());
        } catch (const Exception&) {
            break;
        }
        if (SameText(tag, HxUserConsts::STagPermissions)) {
            FSSHChannelPermissions = THxSSHChannelPermissions();
            try {
                FSSHChannelPermissions = ChannelPermissionsOf(reader.ReadInt32());
            } catch (const Exception&) {
            }
        } else if (SameText(tag, HxUserConsts::STagExtData)) {
            try {
                FExtData = UserText(reader.ReadString());
            } catch (const Exception&) {
            }
        }
    }
    SetReadyFlag(true);
}

TBytes THxUser::GetKeyData() const {
    std::shared_ptr<THxKey> key = Key();
    if (!key || !key->Ready())
        throw EHxError(seKeyNotReady);
    TLockGuard guard(key->ItemLock());
    const bool isPrivate = key->GetIsPrivate();
    const uint8_t kind =
        isPrivate && key->GetAlgorithm() == aaEC ? HxUserConsts::KeyBlobKindPKCS8 : HxUserConsts::KeyBlobKind;
    TBytes bytes;
    if (!isPrivate)
        bytes = key->EncodeSSHPublicKeyBlob();
    else if (kind == HxUserConsts::KeyBlobKindPKCS8)
        bytes = key->EncodePKCS8Key();
    else
        bytes = EncodeSSH2PrivateKeyBlob(*key, std::string());
    TBytes blob{kind, static_cast<uint8_t>(isPrivate ? 1 : 0)};
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    SecureZero(bytes);
    return blob;
}

void THxUser::SetKeyData(const TBytes& data) {
    std::shared_ptr<THxKey> key = Key();
    if (!key)
        throw EHxError(seKeyAuthNotSupported);
    key->SetReady(false);
    TSSHDataReader reader(data);
    const uint8_t kind = reader.ReadByte();
    if (kind != HxUserConsts::KeyBlobKind && kind != HxUserConsts::KeyBlobKindPKCS8)
        RaiseWrongUserRecord();
    const bool isPrivate = reader.ReadBool();
    TBytes bytes = reader.ReadRest();
    try {
        if (!isPrivate) {
            key->ImportSSHPublicKeyBlob(bytes);
        } else {
            bool decoded = false;
            {
                TLockGuard guard(key->ItemLock());
                decoded = kind == HxUserConsts::KeyBlobKindPKCS8
                              ? key->DecodePKCS8Key(bytes)
                              : DecodeSSH2PrivateKeyBlob(*key, bytes, std::string());
                if (!decoded)
                    key->SetReady(false);
            }
            if (decoded)
                key->Changed();
        }
    } catch (...) {
        SecureZero(bytes);
        throw;
    }
    SecureZero(bytes);
    if (!key->Ready())
        THxKey::RaiseBrokenKey();
}

void THxUser::CheckUserPass(IHxSSHClientInfo* clientInfo, const std::string& password, bool& accepted) {
    Instance().CheckTunnelFeature(HxUserConsts::SCheckUserPass);
    if (clientInfo == nullptr)
        throw EHxError(seInvalidInputArgs);
    TLockGuard guard(ItemLock());
    clientInfo->SetDomain(FDomain);
    clientInfo->SetOSAuthentication(FAuthentications.Has(uaOSAuthentication));
    clientInfo->SetHomePath(FHomePath);
    clientInfo->SetChannelPermissions(FSSHChannelPermissions);
    clientInfo->SetExtData(FExtData);
    accepted = false;
    if (!FAuthentications.Has(uaPassword))
        return;
    if (!FPassword.empty()) {
        accepted = SameSecret(password, FPassword);
        return;
    }
    // A user with neither password nor hash has no password that could be right.
    if (FHashPassword.empty())
        return;
    std::string hash = UserPasswordHash(password);
    accepted = SameSecret(hash, FHashPassword);
    WipeUserText(hash);
}

void THxUser::CheckUserKey(IHxSSHClientInfo* clientInfo, THxKey* key, bool& accepted) {
    Instance().CheckTunnelFeature(HxUserConsts::SCheckUserKey);
    if (clientInfo == nullptr || key == nullptr)
        throw EHxError(seInvalidInputArgs);
    std::shared_ptr<THxKey> own;
    {
        TLockGuard guard(ItemLock());
        clientInfo->SetHomePath(FHomePath);
        clientInfo->SetChannelPermissions(FSSHChannelPermissions);
        clientInfo->SetExtData(FExtData);
        own = FAuthentications.Has(uaPublicKey) ? FKey : nullptr;
    }
    accepted = own && own->IsEqual(key);
}

// ---- the storage's user checks

void THxStorage::CheckUserPass(IHxSSHClientInfo* clientInfo, const std::string& password, bool& accept) {
    Instance().CheckTunnelFeature(HxUserConsts::SCheckUserPass);
    if (clientInfo == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (accept) {
        // The list lock comes before the storage lock: the user is looked up first.
        std::shared_ptr<THxStorageItem> item = GetUsers()->FindItem(clientInfo->GetUserName());
        if (auto* user = dynamic_cast<THxUser*>(item.get()))
            user->CheckUserPass(clientInfo, password, accept);
        else
            accept = false;
    }
    if (THxCheckUserPass event = OnCheckUserPass())
        event(this, clientInfo, password, accept);
}

void THxStorage::CheckUserKey(IHxSSHClientInfo* clientInfo, THxKey* key, bool& accept) {
    Instance().CheckTunnelFeature(HxUserConsts::SCheckUserKey);
    if (clientInfo == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (accept) {
        std::shared_ptr<THxStorageItem> item = GetUsers()->FindItem(clientInfo->GetUserName());
        if (auto* user = dynamic_cast<THxUser*>(item.get()))
            user->CheckUserKey(clientInfo, key, accept);
        else
            accept = false;
    }
    if (THxCheckUserKey event = OnCheckUserKey())
        event(this, clientInfo, key, accept);
}

void HxUserInitialize() {
    RegisterStorageItemClass(ikUser, &StorageItemClassOf<THxUser>());
}

void HxUserFinalize() {
    RegisterStorageItemClass(ikUser, nullptr);
}

} // namespace tessaly
