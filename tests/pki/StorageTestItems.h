#pragma once
// Small item classes standing in for keys and certificates in the storage tests (their
// names give the messages' display names "Key" and "Certificate"), a back end that
// keeps item bytes by name and logs its calls, and the registration of the two
// classes for the key and certificate lists for one test.

#include <map>
#include <string>
#include <vector>

#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStrings.h"

namespace tessaly::storage_test {

template <class Self> class TDataItem : public THxStorageItem {
public:
    using THxStorageItem::THxStorageItem;
    const THxStorageItemClass& ItemClass() const override { return StorageItemClassOf<Self>(); }

    // Stands for a key import: sets the data, becomes Ready and saves itself.
    void Import(const std::string& data) {
        {
            TLockGuard guard(ItemLock());
            FData = data;
            SetReadyFlag(true);
        }
        SaveToStorage();
    }
    std::string Data() const {
        TLockGuard guard(ItemLock());
        return FData;
    }
    bool IsEqual(const THxStorageItem* item) const override {
        return THxStorageItem::IsEqual(item) && static_cast<const Self*>(item)->Data() == Data();
    }

protected:
    void InternalAssign(const THxStorageItem* source) override {
        CheckItemClass(source, StorageItemClassOf<Self>());
        const auto* other = static_cast<const Self*>(source);
        const std::string data = other->Data();
        const bool ready = other->Ready();
        TLockGuard guard(ItemLock());
        FData = data;
        SetReadyFlag(ready);
    }
    void FreeData() override {
        TLockGuard guard(ItemLock());
        FData.clear();
    }

private:
    std::string FData;
};

class THxKey : public TDataItem<THxKey> {
    TESSALY_CLASS(THxKey, THxStorageItem)
public:
    using TDataItem::TDataItem;
};

class THxCertificate : public TDataItem<THxCertificate> {
    TESSALY_CLASS(THxCertificate, THxStorageItem)
public:
    using TDataItem::TDataItem;
};

// Registers the two classes for the key and certificate lists while it lives.
class TItemClassScope {
public:
    TItemClassScope()
        : FKey(RegisterStorageItemClass(ikKey, &StorageItemClassOf<THxKey>())),
          FCertificate(RegisterStorageItemClass(ikCertificate, &StorageItemClassOf<THxCertificate>())) {}
    ~TItemClassScope() {
        RegisterStorageItemClass(ikKey, FKey);
        RegisterStorageItemClass(ikCertificate, FCertificate);
    }
    TItemClassScope(const TItemClassScope&) = delete;
    TItemClassScope& operator=(const TItemClassScope&) = delete;

private:
    const THxStorageItemClass* FKey;
    const THxStorageItemClass* FCertificate;
};

// Keeps each item's bytes under its class and lower-cased name, as a folder of files
// would, and logs every call that changes the store.
class TMapStorage : public THxStorage {
    TESSALY_CLASS(TMapStorage, THxStorage)
public:
    using THxStorage::THxStorage;
    std::vector<std::string> Log;
    std::map<std::string, std::string> Stored;
    int NameCalls = 0;

protected:
    static std::string Key(const THxStorageItem* item, const std::string& name) {
        return std::string(item->ClassName()) + "/" + LowerCase(name);
    }
    void LoadObj(THxStorageItem* item) override {
        auto found = Stored.find(Key(item, item->Name()));
        if (found == Stored.end())
            throw EHxError::CreateFmt(HxStorageConsts::SItemNotFound, seObjectNotFound,
                                      item->GetDisplayClassName(), item->Name());
        item->SetLoading(true);
        if (auto* key = dynamic_cast<THxKey*>(item))
            key->Import(found->second);
        else
            static_cast<THxCertificate*>(item)->Import(found->second);
        item->SetLoading(false);
    }
    void SaveObj(THxStorageItem* item) override {
        Log.push_back("save " + item->Name());
        if (auto* key = dynamic_cast<THxKey*>(item))
            Stored[Key(item, item->Name())] = key->Data();
        else
            Stored[Key(item, item->Name())] = static_cast<THxCertificate*>(item)->Data();
    }
    void DeleteObj(THxStorageItem* item) override {
        Log.push_back("delete " + item->Name());
        Stored.erase(Key(item, item->Name()));
    }
    void RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) override {
        Log.push_back("rename " + item->Name() + " " + newName + (mustExist ? " loaded" : " unloaded"));
        auto found = Stored.find(Key(item, item->Name()));
        if (found == Stored.end())
            return;
        const std::string data = found->second;
        Stored.erase(found);
        Stored[Key(item, newName)] = data;
    }
    void GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) override {
        ++NameCalls;
        const std::string prefix = std::string(itemClass.Name) + "/";
        for (const auto& [key, data] : Stored)
            if (key.compare(0, prefix.size(), prefix) == 0)
                names.push_back({key.substr(prefix.size()), nullptr});
    }
    void InternalDeleteStorage() override {
        Log.push_back("delete storage");
        Stored.clear();
    }
};

} // namespace tessaly::storage_test
