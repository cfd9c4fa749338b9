#pragma once

#include <initializer_list>
// Storage items, their typed name lists, and the storage component over a back end.
//
// Keys, users, certificates and revocation lists are storage items: named objects that
// live in one of the four lists of a storage, whose back end (memory, a folder of files,
// a wallet, a keychain) reads and writes their data. A list creates an item object when
// its entry is first used and loads it through the back end; an item that sits in a list
// writes itself back after every change of its data or name, never while it is loaded.
//
// Ownership: items and lists are shared. A list holds its items, a storage its lists;
// a caller may keep either beyond the storage's Invalidate, which detaches them: the
// old list is left without storage and empty, the items without list, and both stay
// valid. Detaching an item from its list (SetStorageList(nullptr)) stands for freeing
// the item object: its entry stays, and the next GetItem loads a new object.
//
// Locks, all re-entrant: one per item, per list and per storage, always taken in the
// order list -> item -> storage. No operation takes a list lock while it holds an item
// or the storage lock, and none holds two list locks at once: an item moving between
// lists leaves its copy in the former list after the new list's lock is released.
//
// Item classes: each class names itself by a THxStorageItemClass (StorageItemClassOf),
// and the typed lists take theirs from a registry that the item classes' units fill
// (RegisterStorageItemClass). A class test compares the instance context as well as
// the class, so an item of the other road is refused as of another class.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxInstance.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlClasses.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

class TStream;
class TStrings;
class THxStorage;
class THxStorageList;
class THxStorageItem;
class THxKey;
class THxUser;
class THxCertificate;
class THxCRL;
class THxPKCS12Processor;
class TSymmetricAlgorithm;
class IHxSSHClientInfo;
class TFiler;

namespace HxStorageConsts {
// The message of seObjectNotFound as storages raise it: the class display name and
// the item name.
constexpr const char* SItemNotFound = "%s \"%s\" not found";
constexpr const char* SNoItemClass = "No item class is registered for %s";
constexpr const char* SOnCheckUserPass = "OnCheckUserPass";
constexpr const char* SOnCheckUserKey = "OnCheckUserKey";
constexpr int32_t LineBufferSize = 65536;
// The four tags of protected item data: "VQ" (or "SB", read only), kind "E"
// (enciphered) or "P" (plain), version "1" (digest of the stored bytes) or "2"
// (digest of the plain bytes).
constexpr const char* STagEnciphered = "VQE2";
constexpr const char* STagPlain = "VQP2";
constexpr int32_t ItemDataLineLength = 64;
} // namespace HxStorageConsts

// The class of an item as a value: its name, a factory and the membership test.
struct THxStorageItemClass {
    const char* Name;
    std::shared_ptr<THxStorageItem> (*Create)(const THxInstance& instance);
    bool (*IsInstance)(const THxStorageItem* item);
};

template <class T> const THxStorageItemClass& StorageItemClassOf() {
    static const THxStorageItemClass itemClass{
        T::StaticClassName(),
        [](const THxInstance& instance) -> std::shared_ptr<THxStorageItem> {
            return std::make_shared<T>(instance);
        },
        [](const THxStorageItem* item) { return dynamic_cast<const T*>(item) != nullptr; }};
    return itemClass;
}

enum THxStorageItemKind : uint8_t { ikKey, ikUser, ikCertificate, ikCRL };

// Sets the item class of a kind's lists (nullptr clears it) and returns the former
// one. Item units register at start-up; a list of a kind without class raises.
const THxStorageItemClass* RegisterStorageItemClass(THxStorageItemKind kind,
                                                    const THxStorageItemClass* itemClass);
const THxStorageItemClass* RegisteredStorageItemClass(THxStorageItemKind kind);

class THxStorageItem : public TPersistent, public std::enable_shared_from_this<THxStorageItem> {
    TESSALY_CLASS(THxStorageItem, TPersistent)
public:
    explicit THxStorageItem(const THxInstance& instance);
    // C++ trap: the base destructor cannot reach an overridden FreeData; an item class
    // whose data needs more than its members' destructors frees it in its own.
    ~THxStorageItem() override;
    THxStorageItem(const THxStorageItem&) = delete;
    THxStorageItem& operator=(const THxStorageItem&) = delete;

    // The class of this object (StorageItemClassOf<ItsClass>()).
    virtual const THxStorageItemClass& ItemClass() const = 0;

    // A new item of `itemClass` in `list`, entered at once under an empty name without
    // any check or save: it is written once it is named.
    static std::shared_ptr<THxStorageItem> Create(const THxStorageItemClass& itemClass,
                                                  const std::shared_ptr<THxStorageList>& list);
    template <class T> static std::shared_ptr<T> Create(const std::shared_ptr<THxStorageList>& list) {
        return std::static_pointer_cast<T>(Create(StorageItemClassOf<T>(), list));
    }

    const THxInstance& Instance() const { return *FInstance; }
    std::shared_ptr<THxStorageList> StorageList() const;
    // nullptr detaches the item (its entry stays, without object); a list adds it there
    // with the duplicate check, leaving an equal copy in the former list.
    virtual void SetStorageList(const std::shared_ptr<THxStorageList>& value);
    std::string Name() const;
    // Through the list when the item has one: duplicate check, rename or first save.
    virtual void SetName(const std::string& value);

    bool Ready() const { return FReady.load(std::memory_order_acquire); }
    // False drops the data; True loads it through the list ("Storage is no set" when
    // there is none or the back end did not fill the item).
    void SetReady(bool value);
    // Loads when needed; raises "%s is not ready" with the class name when it fails.
    void CheckReady();

    // Same class and instance: drop the data, copy the source's, save. Another item of
    // the same class but the other instance raises seInvalidObjectClass; anything else
    // the platform's assignment error.
    void Assign(const TPersistent* source) override;
    // A new item without list, with this name and a copy of the data.
    std::shared_ptr<THxStorageItem> Clone() const;
    // Writes the item when it is Ready, named, in a list and not being loaded.
    virtual void SaveToStorage();
    virtual bool IsEqual(const THxStorageItem* item) const;

    // The class name without its first three letters: "Key", "User", "Certificate".
    std::string GetDisplayClassName() const { return DisplayClassName(ClassName()); }
    static std::string DisplayClassName(const std::string& className);

    // Cuts the body of the PEM block `label` out of `text`. No header: empty body and
    // endPos 0; a header without footer raises "Unexpected end of storage item content".
    // endPos counts from 1 and points just after the footer; the body is trimmed of
    // control characters and blanks at both ends.
    static void ExtractPEMBody(const std::string& text, const std::string& label, std::string& body,
                               int32_t& endPos);
    // Replaces `bytes` (read at `start` of `stream`) by the decoded body of the first of
    // `labels` whose PEM block `bytes` holds, and moves the stream to just after that
    // block's footer; `bytes` stays as read when it holds none of them.
    static void DecodePEMBlockOf(TBytes& bytes, std::initializer_list<const char*> labels, TStream* stream,
                                 int64_t start);
    // Writes `data` in lines of `lineLength` characters, each followed by a line feed;
    // with `continuation` a line that is not the last carries lineLength - 1 characters
    // and a backslash. A length that leaves no room for a character raises.
    void WriteWrappedLines(TStream* stream, const TBytes& data, int32_t lineLength, bool continuation);

    // The item lock, for the item classes' data changes.
    TCriticalSection& ItemLock() const { return FLock; }
    bool Loading() const { return FLoading; }
    void SetLoading(bool value) { FLoading = value; }

protected:
    // Copies the data of another item of the same class; the base copies nothing.
    virtual void InternalAssign(const THxStorageItem* source);
    virtual void FreeData();
    // The item classes' import, generation and copy routines set Ready themselves.
    void SetReadyFlag(bool value) { FReady.store(value, std::memory_order_release); }
    // Raises seInvalidObjectClass unless `source` is of `itemClass` and this instance.
    void CheckItemClass(const THxStorageItem* source, const THxStorageItemClass& itemClass) const;

private:
    friend class THxStorageList;

    const THxInstance* FInstance;
    mutable TCriticalSection FLock;
    std::weak_ptr<THxStorageList> FList;
    std::string FName;
    std::atomic<bool> FReady{false};
    bool FLoading = false;
    TBytes FLineBuffer;
};

// Raises seInvalidObjectClass with the expected and the given class names.
[[noreturn]] void RaiseInvalidObjectClass(const char* expected, const char* given);

class THxStorageList : public TObject, public std::enable_shared_from_this<THxStorageList> {
    TESSALY_CLASS(THxStorageList, TObject)
public:
    // Lists live in shared pointers (items refer back to them); the storage makes its
    // own, a list without back end is made with std::make_shared and a null storage.
    THxStorageList(const THxInstance& instance, THxStorage* storage);
    ~THxStorageList() override;
    THxStorageList(const THxStorageList&) = delete;
    THxStorageList& operator=(const THxStorageList&) = delete;

    virtual const THxStorageItemClass& GetItemClass() const = 0;
    // The default file extension of the items.
    virtual std::string GetItemExt() const = 0;

    const THxInstance& Instance() const { return *FInstance; }
    THxStorage* Storage() const { return FStorage.load(std::memory_order_acquire); }

    int32_t Count() const;
    // Creates and loads the entry's object on its first use. A bad index raises EListError.
    std::shared_ptr<THxStorageItem> GetItem(int32_t index);
    // The entry's item takes a copy of `value`'s data and saves itself under its name.
    void SetItem(int32_t index, const THxStorageItem* value);
    // Checks class, name (and duplicates), makes the item Ready, saves it and enters it.
    void Add(const std::shared_ptr<THxStorageItem>& item, bool checkDuplicate = true);
    void CheckItemName(const std::string& name, bool checkDuplicate);
    // Letter case ignored; nullptr when absent.
    std::shared_ptr<THxStorageItem> FindItem(const std::string& name);
    // Raises '%s "%s" not found' when absent.
    std::shared_ptr<THxStorageItem> ItemByName(const std::string& name);
    void GetItemNames(TStrings* strings) const;
    int32_t IndexOf(const THxStorageItem* item) const;
    // Deletes the item from the back end and the list; the caller keeps the object,
    // which has no list afterwards.
    void Remove(const std::shared_ptr<THxStorageItem>& item);
    // Removes every item from the back end, last entry first.
    void Clear();
    // Lists the back end's names again (a memory storage's list has none).
    void Reload();
    bool HasEqualItem(const THxStorageItem* item);
    // Drops every entry and detaches its object; the back end is not touched.
    void FreeItemObjects();
    // Renames through the back end; a new name equal to another entry's, letter case
    // aside (the item's own included), raises "Object name is duplicated".
    void ChangeItemName(THxStorageItem* item, const std::string& newName);
    virtual void CheckChangeAllowed();

    // Forwarders to the storage under the item's lock; nothing without storage or item.
    void SaveItem(THxStorageItem* item);
    void LoadItem(THxStorageItem* item);
    void DeleteItem(THxStorageItem* item);
    void RenameUnloadedItem(THxStorageItem* item, const std::string& newName);
    void RenameLoadedItem(THxStorageItem* item, const std::string& newName);

private:
    friend class THxStorage;
    friend class THxStorageItem;

    struct TEntry {
        std::string Name;
        std::shared_ptr<THxStorageItem> Item;
    };

    void CheckItemClass(const THxStorageItem* item) const;
    int32_t FindEntry(const std::string& name) const;
    bool OwnsItem(const THxStorageItem* item) const;
    bool RenameMember(THxStorageItem* item, const std::string& newName);
    void ReplaceWithClone(const THxStorageItem* item);
    void DetachItem(THxStorageItem* item);
    // The storage's Invalidate: no storage, no entries, every object detached.
    void Detach();

    const THxInstance* FInstance;
    std::atomic<THxStorage*> FStorage;
    mutable TCriticalSection FLock;
    std::vector<TEntry> FEntries;
};

class THxKeyList;
class THxUserList;
class THxCertificateList;
class THxCRLList;

// One typed list per kind. The typed operations are templates over the item class so
// that they compile where the item class is complete.
#define TESSALY_HX_TYPED_LIST(ListClass, Item, Kind, Ext, Get, Set, Check, Find, ByName, Names)              \
    class ListClass : public THxStorageList {                                                                \
        TESSALY_CLASS(ListClass, THxStorageList)                                                             \
    public:                                                                                                  \
        using THxStorageList::THxStorageList;                                                                \
        const THxStorageItemClass& GetItemClass() const override;                                            \
        std::string GetItemExt() const override { return Ext; }                                              \
        template <class T = Item> std::shared_ptr<T> Get(int32_t index) {                                    \
            return std::static_pointer_cast<T>(GetItem(index));                                              \
        }                                                                                                    \
        template <class T = Item> void Set(int32_t index, const T* value) { SetItem(index, value); }         \
        void Check(const std::string& name) { CheckItemName(name, true); }                                   \
        template <class T = Item> std::shared_ptr<T> Find(const std::string& name) {                         \
            return std::static_pointer_cast<T>(FindItem(name));                                              \
        }                                                                                                    \
        template <class T = Item> std::shared_ptr<T> ByName(const std::string& name) {                       \
            return std::static_pointer_cast<T>(ItemByName(name));                                            \
        }                                                                                                    \
        void Names(TStrings* strings) const { GetItemNames(strings); }                                       \
    };

TESSALY_HX_TYPED_LIST(THxKeyList, THxKey, ikKey, "key", GetKey, SetKey, CheckKeyName, FindKey, KeyByName,
                      GetKeyNames)
TESSALY_HX_TYPED_LIST(THxUserList, THxUser, ikUser, "usr", GetUser, SetUser, CheckUserName, FindUser,
                      UserByName, GetUserNames)
TESSALY_HX_TYPED_LIST(THxCertificateList, THxCertificate, ikCertificate, "crt", GetCertificate,
                      SetCertificate, CheckCertificateName, FindCertificate, CertificateByName,
                      GetCertificateNames)
TESSALY_HX_TYPED_LIST(THxCRLList, THxCRL, ikCRL, "crl", GetCRL, SetCRL, CheckCRLName, FindCRL, CRLByName,
                      GetCRLNames)

#undef TESSALY_HX_TYPED_LIST

// A name a back end lists, with the Ready item object it may supply (no list) or nullptr.
struct THxStorageName {
    std::string Name;
    std::shared_ptr<THxStorageItem> Item;
};
using THxStorageNames = std::vector<THxStorageName>;

// What the SSH user checks read from and fill into the session record of one SSH
// client on the server side. The SSH library implements it over its connection record:
// Domain is the record's first user text, HomePath its second.
class IHxSSHClientInfo {
public:
    virtual ~IHxSSHClientInfo() = default;
    // The user name the client logs on with.
    virtual std::string GetUserName() const = 0;
    virtual void SetDomain(const std::string& value) = 0;
    virtual void SetOSAuthentication(bool value) = 0;
    virtual void SetHomePath(const std::string& value) = 0;
    virtual void SetChannelPermissions(THxSSHChannelPermissions value) = 0;
    virtual void SetExtData(const std::string& value) = 0;
};

// The SSH user checks' events (tunnel instance only).
using THxCheckUserPass = std::function<void(TObject* sender, IHxSSHClientInfo* clientInfo,
                                            const std::string& password, bool& accept)>;
using THxCheckUserKey =
    std::function<void(TObject* sender, IHxSSHClientInfo* clientInfo, THxKey* key, bool& accept)>;

class THxStorage : public TComponent {
    TESSALY_CLASS(THxStorage, TComponent)
public:
    THxStorage(TComponent* owner, const THxInstance& instance);
    ~THxStorage() override;

    const THxInstance& Instance() const { return *FInstance; }

    // Each list is built on its first request and kept until Invalidate.
    virtual std::shared_ptr<THxKeyList> GetKeys();
    virtual std::shared_ptr<THxUserList> GetUsers();
    virtual std::shared_ptr<THxCertificateList> GetCertificates();
    virtual std::shared_ptr<THxCRLList> GetCRLs();
    // Drops the four lists; holders of a list or item keep valid, detached objects.
    virtual void Invalidate();

    // Adds every certificate of a file or stream (PEM blocks one after the other, or
    // one DER certificate) as NamePrefix0, NamePrefix1, ...; an empty prefix on a file
    // is the file's name without folder and extension followed by "_". The ones added
    // before an error stay. Built in the certificate unit.
    void ImportCertificates(const std::string& fileName, const std::string& namePrefix);
    void ImportCertificatesFromStream(TStream* stream, const std::string& namePrefix);

    // Adds the keys, certificates and revocation lists of a PKCS #12 file (HxPKCS12.cpp)
    // under their friendly names, trimmed of blanks and control characters, or as
    // key0, crt0, crl0; a name taken in the list becomes the next free key1, key2, ...
    // An item equal to one of its list is not added again; secrets are not taken. A
    // name the back end refuses fails the import with that name; the items added
    // before an error stay.
    void ImportFromPKCS12(const std::string& fileName, const std::string& password);
    void ImportFromPKCS12Stream(TStream* stream, const std::string& password);
    // Takes the items out of the processor's bags.
    void ImportFromPKCS12Processor(THxPKCS12Processor* processor);

    bool ReadOnly() const { return FReadOnly.load(std::memory_order_acquire); }
    void SetReadOnly(bool value);
    bool StoreUserPassword() const { return FStoreUserPassword; }
    void SetStoreUserPassword(bool value) { FStoreUserPassword = value; }
    const THxCheckUserPass& OnCheckUserPass() const { return FOnCheckUserPass; }
    const THxCheckUserKey& OnCheckUserKey() const { return FOnCheckUserKey; }
    // Refused with NotSupportedException on the database-road instance.
    void SetOnCheckUserPass(THxCheckUserPass value);
    void SetOnCheckUserKey(THxCheckUserKey value);
    // The SSH user checks (HxUser.cpp; tunnel instance only). With `accept` set on
    // entry, the user of the client's name (letter case ignored) decides, and no such
    // user refuses; then the event, when assigned, may change the outcome either way.
    // No storage lock is held meanwhile: the user list's lock comes before it.
    void CheckUserPass(IHxSSHClientInfo* clientInfo, const std::string& password, bool& accept);
    void CheckUserKey(IHxSSHClientInfo* clientInfo, THxKey* key, bool& accept);

    // Raises "Cannot change read-only storage".
    void CheckReadOnly() const;
    virtual void CheckChangeAllowed();

    // The locked operations through which lists reach the back end. The writes check
    // ReadOnly first, before the lock and the back end.
    void LoadItem(THxStorageItem* item);
    void SaveItem(THxStorageItem* item);
    void DeleteItem(THxStorageItem* item);
    void RenameItem(THxStorageItem* item, const std::string& newName, bool mustExist);
    void ListItemNames(const THxStorageItemClass& itemClass, THxStorageNames& names);
    void DeleteStorage();
    // Whether the lists are filled from the back end's names when they are built.
    virtual bool ListsFromBackEnd() const { return true; }

    // Component streaming: the text properties a back end stores beside its published
    // ones, each written only when it differs from its default. None here.
    virtual void DefineStreamedProperties(TFiler& filer);

    // ---- the stored form of items (HxStorageData.cpp), for back ends that keep bytes.
    // Keys go out as PEM: a private key always as an encrypted PKCS#8 block under
    // `password` (empty included) and `algorithm`, a public key as its PKCS#1 (EC:
    // SubjectPublicKeyInfo) block; certificates and revocation lists as PEM; users as
    // protected item data: "VQE2" enciphered under `password`, "VQP2" without one, the
    // Base64 text in lines of 64 with a line feed after each. Raises "%s is not ready"
    // for an item that is not Ready.
    // A user's plain password goes into its record only with `storeUserPassword`.
    static void WriteObjData(TStream* stream, THxStorageItem* item, THxSymmetricAlgorithm algorithm,
                             const std::string& password, bool storeUserPassword = false);
    // Fills `item` from the stream's position to its end: what WriteObjData writes, any
    // key text the key reader knows, and protected item data with the tag "VQ" or "SB"
    // (for keys too). Four bytes or fewer, a digest that does not match (a wrong
    // password among them) or a body of 24 bytes or fewer: "Wrong data format". The
    // item's loading flag is set meanwhile, so nothing is saved back; an item that is
    // loading already returns at once.
    static void ReadObjData(TStream* stream, THxStorageItem* item, THxSymmetricAlgorithm algorithm,
                            const std::string& password);
    // The same from a whole stored file's bytes; a revocation list takes them as they
    // are (a list at the download cap is never copied on its way in).
    static void ReadObjData(TBytes&& data, THxStorageItem* item, THxSymmetricAlgorithm algorithm,
                            const std::string& password);
    // The cipher of protected item data: the key is the SHA-1 of the password's UTF-8
    // bytes cut or padded with zeros to the algorithm's key size, the IV zeros.
    static std::shared_ptr<TSymmetricAlgorithm> CreateItemCipher(THxSymmetricAlgorithm algorithm,
                                                                 const std::string& password);

protected:
    // The back-end contract; each runs under the storage lock.
    virtual void LoadObj(THxStorageItem* item) = 0;
    virtual void SaveObj(THxStorageItem* item) = 0;
    virtual void DeleteObj(THxStorageItem* item) = 0;
    virtual void RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) = 0;
    virtual void GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) = 0;
    virtual void InternalDeleteStorage() = 0;
    // DeleteStorage after the read-only check: InternalDeleteStorage under the lock.
    virtual void LockedDeleteStorage();
    // A change of ReadOnly: Invalidate, so that the lists are read again.
    virtual void ReadOnlyChanged();
    TCriticalSection& StorageLock() const { return FLock; }

private:
    template <class L> std::shared_ptr<L> GetList(std::shared_ptr<L>& field);

    const THxInstance* FInstance;
    mutable TCriticalSection FLock;
    std::shared_ptr<THxKeyList> FKeys;
    std::shared_ptr<THxUserList> FUsers;
    std::shared_ptr<THxCertificateList> FCertificates;
    std::shared_ptr<THxCRLList> FCRLs;
    THxCheckUserPass FOnCheckUserPass;
    THxCheckUserKey FOnCheckUserKey;
    std::atomic<bool> FReadOnly{false};
    // A storage keeps only the hash of a user's password unless this is set.
    bool FStoreUserPassword = false;
};

// Keeps nothing outside its lists: adding an item keeps the object, loading an entry
// whose object is gone raises '%s "%s" not found'. A change of ReadOnly keeps the items.
class THxMemoryStorage : public THxStorage {
    TESSALY_CLASS(THxMemoryStorage, THxStorage)
public:
    using THxStorage::THxStorage;

protected:
    void LoadObj(THxStorageItem* item) override;
    void SaveObj(THxStorageItem* item) override;
    void DeleteObj(THxStorageItem* item) override;
    void RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) override;
    void GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) override;
    void InternalDeleteStorage() override;
    // Clears the lists without the storage lock: their items are the store, and the
    // list lock comes before the storage lock.
    void LockedDeleteStorage() override;
    void ReadOnlyChanged() override;

public:
    bool ListsFromBackEnd() const override { return false; }
};

// Registers the storage component's published properties (ReadOnly,
// StoreUserPassword) and its streamed ones; the password-holding back ends never
// publish a password.
void HxStorageInitialize();
void HxStorageFinalize();

} // namespace tessaly
