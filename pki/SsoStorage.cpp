#include "pki/SsoStorage.h"

#include <string>

#include "crypto/QvBitUtils.h"
#include "pki/HxCRL.h"
#include "pki/HxCertificate.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxPKCS12.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {

namespace {

bool IsDelimiter(char c) {
    return c == '/' || c == '\\';
}

std::string Trimmed(const std::string& value) {
    size_t first = 0, last = value.size();
    while (first < last && uint8_t(value[first]) <= 32)
        ++first;
    while (last > first && uint8_t(value[last - 1]) <= 32)
        --last;
    return value.substr(first, last - first);
}

int KindIndex(const THxStorageItemClass& itemClass) {
    if (&itemClass == &StorageItemClassOf<THxKey>())
        return ikKey;
    if (&itemClass == &StorageItemClassOf<THxCertificate>())
        return ikCertificate;
    if (&itemClass == &StorageItemClassOf<THxCRL>())
        return ikCRL;
    return ikUser;
}

} // namespace

// ---------------------------------------------------------------- TSsoStorage

TSsoStorage::TSsoStorage(TComponent* owner) : THxStorage(owner, TunnelInstance()) {}

TSsoStorage::~TSsoStorage() = default;

bool TSsoStorage::WalletHeld() const {
    TLockGuard guard(StorageLock());
    return FWallet != nullptr;
}

void TSsoStorage::DropWallet() {
    TLockGuard guard(StorageLock());
    FWallet.reset();
    for (THxStorageNames& names : FPending)
        names.clear();
}

void TSsoStorage::Invalidate() {
    DropWallet();
    THxStorage::Invalidate();
}

void TSsoStorage::Clear() {
    GetKeys()->Clear();
    GetUsers()->Clear();
    GetCertificates()->Clear();
    GetCRLs()->Clear();
    DropWallet();
}

void TSsoStorage::LockedDeleteStorage() {
    Clear();
}

void TSsoStorage::InternalDeleteStorage() {}

// Every item enters its list complete, and nothing goes back to the file.
void TSsoStorage::LoadObj(THxStorageItem* item) {
    (void)item;
}
void TSsoStorage::SaveObj(THxStorageItem* item) {
    (void)item;
}
void TSsoStorage::DeleteObj(THxStorageItem* item) {
    (void)item;
}
void TSsoStorage::RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) {
    (void)item;
    (void)newName;
    (void)mustExist;
}

void TSsoStorage::GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) {
    if (!FWallet) {
        LoadWallet();
        DistributeWallet();
    }
    THxStorageNames& pending = FPending[size_t(KindIndex(itemClass))];
    names = std::move(pending);
    pending.clear();
}

void TSsoStorage::DistributeWallet() {
    struct TKind {
        THxPKCS12Bags* Bags;
        THxStorageItemKind Kind;
        const char* Ext;
    };
    const TKind kinds[] = {
        {&FWallet->FKeys, ikKey, HxFileStorageConsts::SDefaultKeyExt},
        {&FWallet->FCertificates, ikCertificate, HxFileStorageConsts::SDefaultCertificateExt},
        {&FWallet->FCRLs, ikCRL, HxFileStorageConsts::SDefaultCRLExt}};
    for (const TKind& kind : kinds) {
        THxStorageNames& names = FPending[size_t(kind.Kind)];
        names.clear();
        // As an import into empty lists: an item equal to one taken stays out, and
        // names are unique within the kind, letter case ignored.
        for (const auto& bag : *kind.Bags) {
            if (!bag->FItem)
                continue;
            bool equal = false;
            for (const THxStorageName& name : names)
                equal = equal || name.Item->IsEqual(bag->FItem.get());
            if (equal)
                continue;
            const std::string name =
                PKCS12ItemName(bag->FFriendlyName, kind.Ext, [&names](const std::string& candidate) {
                    for (const THxStorageName& taken : names)
                        if (SameText(taken.Name, candidate))
                            return true;
                    return false;
                });
            bag->FItem->SetName(name);
            names.push_back({name, std::move(bag->FItem)});
            bag->FItem.reset();
        }
    }
}

// ---------------------------------------------------------------- TSsoFileStorage

TSsoFileStorage::TSsoFileStorage(TComponent* owner) : TSsoStorage(owner) {}

TSsoFileStorage::~TSsoFileStorage() = default;

void TSsoFileStorage::ChangeLocation(const std::string& path, const std::string& fileName) {
    if (path == FPath && fileName == FFileName)
        return;
    {
        TLockGuard guard(StorageLock());
        FPath = path;
        FFileName = fileName;
    }
    // The wallet held came from the former file: the next use reads the new one.
    Invalidate();
}

void TSsoFileStorage::SetPath(const std::string& value) {
    if (value != FPath)
        ChangeLocation(Trimmed(value), FFileName);
}

void TSsoFileStorage::SetFileName(const std::string& value) {
    if (value != FFileName)
        ChangeLocation(FPath, Trimmed(value));
}

void TSsoFileStorage::DefineStreamedProperties(TFiler& filer) {
    TSsoStorage::DefineStreamedProperties(filer);
    filer.DefineProperty(
        "Path", [this](const std::string& text) { ChangeLocation(text, FFileName); },
        [this] { return FPath; }, FPath != SsoStorageConsts::SDefaultPath);
    filer.DefineProperty(
        "FileName", [this](const std::string& text) { ChangeLocation(FPath, text); },
        [this] { return FFileName; }, FFileName != SsoStorageConsts::SDefaultFileName);
}

void TSsoFileStorage::SetLocation(const std::string& value) {
    size_t start = value.size();
    while (start > 0 && !IsDelimiter(value[start - 1]))
        --start;
    const std::string name = value.substr(start);
    const size_t dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
    if (name.empty() || !hasExt)
        ChangeLocation(value, SsoStorageConsts::SDefaultFileName);
    else
        ChangeLocation(value.substr(0, start), name);
}

std::string TSsoFileStorage::GetWalletFolder() const {
    const std::string& startup = Instance().StartupDirectory();
    if (FPath.empty() || FPath[0] != '.' || startup.empty())
        return FPath;
    return IsDelimiter(startup.back()) ? startup + FPath : startup + "/" + FPath;
}

void TSsoFileStorage::LoadWallet() {
    std::string folder = GetWalletFolder();
    if (!folder.empty() && !IsDelimiter(folder.back()))
        folder += '/';
    TFileStream stream(folder + FFileName, fmOpenRead | fmShareDenyWrite);
    std::string password;
    THxPKCS12Processor::ReadSSOPassword(password, &stream);
    FWallet = std::make_unique<THxPKCS12Processor>(Instance());
    try {
        FWallet->ImportFromStream(&stream, password);
    } catch (...) {
        FWallet.reset();
        SecureZero(password.data(), password.size());
        throw;
    }
    SecureZero(password.data(), password.size());
}

void TSsoFileStorage::AssignTo(TPersistent* dest) const {
    auto* storage = dynamic_cast<TSsoFileStorage*>(dest);
    if (storage == nullptr) {
        TSsoStorage::AssignTo(dest);
        return;
    }
    storage->SetPath(FPath);
    storage->SetFileName(FFileName);
}

void SsoStorageInitialize() {
    RegisterClass<TSsoStorage, THxStorage>();
    RegisterClass<TSsoFileStorage, TSsoStorage>(nullptr,
                                                []() -> TObject* { return new TSsoFileStorage(nullptr); });
}

void SsoStorageFinalize() {}

} // namespace tessaly
