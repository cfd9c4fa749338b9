/*
 * Keeps named objects in lists that create and load them on demand and pass their saves, renames
 * and deletions on to a storage back end. A request enters at an item or a list, takes that
 * object's lock, goes through the list's forwarders and reaches the back end's virtual operations
 * under the storage lock. Items refer to their list weakly and a list refers to its storage by
 * plain pointer, so both links are cut explicitly when a storage drops its lists. The item class
 * of a list comes from a global registry, which has to be filled before such a list creates or
 * checks items.
 */
#include "pki/HxStorage.h"

#include "runtime/HxBase64.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlTypeInfo.h"

namespace tessaly {

namespace {

// Indexed directly by THxStorageItemKind, so the size has to follow that enumeration. A slot stays
// null until a class is registered for its kind.
std::atomic<const THxStorageItemClass*> GItemClasses[4] = {};

[[noreturn]] void RaiseItemNotFound(const THxStorageItem* item) {
    throw EHxError::CreateFmt(HxStorageConsts::SItemNotFound, seObjectNotFound, item->GetDisplayClassName(),
                              item->Name());
}

// The registry is read at each call and nothing is cached in the list, so a later registration
// also applies to lists that already exist.
const THxStorageItemClass& ItemClassOfKind(THxStorageItemKind kind, const char* listClass) {
    const THxStorageItemClass* itemClass = RegisteredStorageItemClass(kind);
    if (itemClass == nullptr)
        throw EHxError::CreateFmt(HxStorageConsts::SNoItemClass, seInternalError, listClass);
    return *itemClass;
}

// An update bracket of a string list that closes when an error passes.
class TUpdateGuard {
public:
    explicit TUpdateGuard(TStrings* strings) : FStrings(strings) { FStrings->BeginUpdate(); }
    ~TUpdateGuard() { FStrings->EndUpdate(); }
    TUpdateGuard(const TUpdateGuard&) = delete;
    TUpdateGuard& operator=(const TUpdateGuard&) = delete;

private:
    TStrings* FStrings;
};

} // namespace

const THxStorageItemClass* RegisterStorageItemClass(THxStorageItemKind kind,
                                                    const THxStorageItemClass* itemClass) {
    // The exchange hands back the former class in one step, so a caller that replaces a class for
    // a while can put the old one back.
    return GItemClasses[kind].exchange(itemClass, std::memory_order_acq_rel);
}

const THxStorageItemClass* RegisteredStorageItemClass(THxStorageItemKind kind) {
    return GItemClasses[kind].load(std::memory_order_acquire);
}

void RaiseInvalidObjectClass(const char* expected, const char* given) {
    throw EHxError::CreateFmt(ErrorMessages[seInvalidObjectClass], seInvalidObjectClass, expected, given);
}

// ---- THxStorageItem

THxStorageItem::THxStorageItem(const THxInstance& instance) : FInstance(&instance) {}

THxStorageItem::~THxStorageItem() = default;

// The list lock comes before the item lock, as everywhere here. The entry gets an empty name, with
// which SaveToStorage does nothing; the first SetName reaches ChangeItemName, which saves a Ready
// item then.
std::shared_ptr<THxStorageItem> THxStorageItem::Create(const THxStorageItemClass& itemClass,
                                                       const std::shared_ptr<THxStorageList>& list) {
    std::shared_ptr<THxStorageItem> item = itemClass.Create(list->Instance());
    TLockGuard listGuard(list->FLock);
    {
        TLockGuard itemGuard(item->FLock);
        item->FList = list;
    }
    list->FEntries.push_back({std::string(), item});
    return item;
}

std::shared_ptr<THxStorageList> THxStorageItem::StorageList() const {
    TLockGuard guard(FLock);
    return FList.lock();
}

std::string THxStorageItem::Name() const {
    TLockGuard guard(FLock);
    return FName;
}

// An item already in the given list is left alone, since Add would find the item's own name and
// raise a duplicate error. shared_from_this requires that the item is held by a shared pointer.
void THxStorageItem::SetStorageList(const std::shared_ptr<THxStorageList>& value) {
    if (value) {
        if (value != StorageList())
            value->Add(shared_from_this(), true);
        return;
    }
    // DetachItem takes the list lock, so it is called before this item's lock is taken. The reset
    // afterwards clears a reference to a list that no longer exists; if another thread has
    // meanwhile put the item into a different list, the comparison fails and that new link stays.
    std::shared_ptr<THxStorageList> list = StorageList();
    if (list)
        list->DetachItem(this);
    TLockGuard guard(FLock);
    if (FList.lock() == list)
        FList.reset();
}

void THxStorageItem::SetName(const std::string& value) {
    // The list is read under the item lock but called without it (list before item);
    // should the item change lists meanwhile, the rename goes to its new list.
    for (;;) {
        std::shared_ptr<THxStorageList> list;
        {
            TLockGuard guard(FLock);
            // This comparison respects letter case while the list's duplicate check ignores it.
            // Setting "Key" again on "Key" returns here, but "key" goes on to the list, which
            // finds the item's own entry and raises.
            if (value == FName)
                return;
            list = FList.lock();
            if (!list) {
                FName = value;
                return;
            }
        }
        // False means that the item left this list after it was read above, so the loop reads the
        // item's list again.
        if (list->RenameMember(this, value))
            return;
    }
}

// The item lock is held during the load. That keeps the lock order, because
// THxStorageList::LoadItem takes no list lock, just the item lock again and then the storage lock.
void THxStorageItem::SetReady(bool value) {
    TLockGuard guard(FLock);
    if (value == Ready())
        return;
    if (!value) {
        FreeData();
        SetReadyFlag(false);
        return;
    }
    std::shared_ptr<THxStorageList> list = FList.lock();
    if (!list)
        throw EHxError(seStorageNoSet);
    list->LoadItem(this);
    // LoadItem returns quietly when the list has lost its storage, and a back end may return
    // without filling the item. The flag is therefore what tells whether the load worked.
    if (!Ready())
        throw EHxError(seStorageNoSet);
}

// A failed load already raises inside SetReady, with seStorageNoSet or the back end's own error.
// The second test covers data that another thread drops once SetReady has released the lock.
void THxStorageItem::CheckReady() {
    SetReady(true);
    if (!Ready())
        throw EHxError::CreateFmt(ErrorMessages[seObjNotReady], seObjNotReady, ClassName());
}

// The tests run before the data is dropped, so a refused source leaves this item as it was.
// InternalAssign has to set the Ready flag again for its class; otherwise SaveToStorage finds the
// item not Ready and writes nothing.
void THxStorageItem::Assign(const TPersistent* source) {
    const auto* item = dynamic_cast<const THxStorageItem*>(source);
    if (item == nullptr || !ItemClass().IsInstance(item)) {
        TPersistent::Assign(source);
        return;
    }
    if (&item->Instance() != FInstance)
        RaiseInvalidObjectClass(ClassName(), item->ClassName());
    if (item == this)
        return; // dropping the data first would leave nothing to copy
    {
        TLockGuard guard(FLock);
        SetReady(false);
        InternalAssign(item);
    }
    SaveToStorage();
}

// The copy's name is written directly and without its lock, because no other thread can know the
// copy yet. Going through SetName would gain nothing, as the copy has no list.
std::shared_ptr<THxStorageItem> THxStorageItem::Clone() const {
    std::shared_ptr<THxStorageItem> copy = ItemClass().Create(*FInstance);
    copy->FName = Name();
    copy->InternalAssign(this);
    return copy;
}

void THxStorageItem::SaveToStorage() {
    TLockGuard guard(FLock);
    // A load that fills the item through its normal setters would otherwise write the data
    // straight back. An item without a name has nothing to be stored under, so its save waits for
    // ChangeItemName.
    if (FLoading || !Ready() || FName.empty())
        return;
    if (std::shared_ptr<THxStorageList> list = FList.lock())
        list->SaveItem(this);
}

// The base compares no data: two items of the same class and instance count as equal here.
// HasEqualItem relies on a class's override for a real comparison.
bool THxStorageItem::IsEqual(const THxStorageItem* item) const {
    return item != nullptr && ItemClass().IsInstance(item) && &item->Instance() == FInstance;
}

void THxStorageItem::InternalAssign(const THxStorageItem* source) {
    (void)source;
}

void THxStorageItem::FreeData() {}

void THxStorageItem::CheckItemClass(const THxStorageItem* source,
                                    const THxStorageItemClass& itemClass) const {
    if (source == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (!itemClass.IsInstance(source) || &source->Instance() != FInstance)
        RaiseInvalidObjectClass(itemClass.Name, source->ClassName());
}

std::string THxStorageItem::DisplayClassName(const std::string& className) {
    return className.size() > 3 ? className.substr(3) : std::string();
}

// Example with label "A": in "-----BEGIN A-----", line feed, "QQ==", line feed, "-----END A-----"
// the header takes 17 characters and the footer starts at offset 23 with 15 characters. The body
// is trimmed to "QQ==" and endPos is 23 + 15 + 1 = 39. A found block can never give 0, so 0 is
// free to mean that there is no header.
void THxStorageItem::ExtractPEMBody(const std::string& text, const std::string& label, std::string& body,
                                    int32_t& endPos) {
    body.clear();
    const std::string header = "-----BEGIN " + label + "-----";
    const size_t headerAt = text.find(header);
    if (headerAt == std::string::npos) {
        endPos = 0;
        return;
    }
    // The search for the footer starts behind the header, so a footer of an earlier block does not
    // count.
    const size_t start = headerAt + header.size();
    const std::string footer = "-----END " + label + "-----";
    const size_t footerAt = text.find(footer, start);
    if (footerAt == std::string::npos)
        throw EHxError(seUnexpectedEndStorageContent);
    endPos = static_cast<int32_t>(footerAt + footer.size() + 1);

    size_t first = start;
    size_t last = footerAt;
    // The cast matters where char is signed: bytes from 128 up would be negative, pass the test
    // and be trimmed as blanks.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    body.assign(text, first, last - first);
}

// The order of the labels decides, not the order of the blocks in the text: a block of the first
// label wins even if a block of the second stands before it.
void THxStorageItem::DecodePEMBlockOf(TBytes& bytes, std::initializer_list<const char*> labels,
                                      TStream* stream, int64_t start) {
    const std::string text(bytes.begin(), bytes.end());
    std::string body;
    int32_t endPos = 0;
    for (const char* label : labels) {
        ExtractPEMBody(text, label, body, endPos);
        if (endPos != 0)
            break;
    }
    if (endPos == 0)
        return;
    bytes = TBase64::Decode(TBytes(body.begin(), body.end()));
    // endPos counts from 1 and stream positions from 0, hence the subtraction. With start 100 and
    // endPos 39 the stream moves to 138, so a following read can take up the next block.
    stream->SetPosition(start + endPos - 1);
}

// Ten characters ABCDEFGHIJ at length 4 give ABCD, EFGH, IJ. With continuation they give ABC, DEF
// and GHI, each with a backslash, and then J. Empty data writes nothing, not even a line feed.
void THxStorageItem::WriteWrappedLines(TStream* stream, const TBytes& data, int32_t lineLength,
                                       bool continuation) {
    // A line must carry at least one byte of data, or the walk would never end.
    if (lineLength < 1 || (continuation && lineLength < 2))
        throw EHxError::CreateFmt(ErrorMessages[seInvalidInputArg], seInvalidInputArg, "LineLength");
    if (data.empty())
        return;
    // One full line needs lineLength + 1 bytes, the extra one for the line feed; a backslash takes
    // the place of a data byte. A length of 70000 thus raises the size from 65536 to 70001. The
    // buffer stays in the item and is reused by later calls.
    const size_t bufferSize =
        std::max<size_t>(HxStorageConsts::LineBufferSize, static_cast<size_t>(lineLength) + 1);
    if (FLineBuffer.size() < bufferSize)
        FLineBuffer.resize(bufferSize);
    const size_t line = static_cast<size_t>(lineLength);
    size_t used = 0;
    size_t at = 0;
    while (at < data.size()) {
        // Flushes when another full line might not fit. At length 64 a line takes 65 bytes, so the
        // buffer goes out after 1008 lines, or 65520 bytes. With used at 0 the test cannot hold,
        // because the buffer has room for at least one line.
        if (FLineBuffer.size() < line + used + 1) {
            stream->WriteBuffer(FLineBuffer.data(), static_cast<int32_t>(used));
            used = 0;
        }
        const size_t left = data.size() - at;
        size_t take;
        if (left < line)
            take = left;
        else if (!continuation)
            take = line;
        else
            take = line - 1;
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + take), FLineBuffer.begin() + used);
        used += take;
        at += take;
        // With exactly lineLength bytes left, the line is still split and marked, which leaves one
        // byte for the next. A marked line is thus always followed by another.
        if (continuation && left >= line)
            FLineBuffer[used++] = '\\';
        FLineBuffer[used++] = '\n';
    }
    stream->WriteBuffer(FLineBuffer.data(), static_cast<int32_t>(used));
}

// ---- THxStorageList

THxStorageList::THxStorageList(const THxInstance& instance, THxStorage* storage)
    : FInstance(&instance), FStorage(storage) {}

THxStorageList::~THxStorageList() = default;

int32_t THxStorageList::Count() const {
    TLockGuard guard(FLock);
    return static_cast<int32_t>(FEntries.size());
}

// The list lock is held through creation and load, so two threads asking for the same entry get
// one object. An object already in the entry is returned as it is, even if it is not Ready;
// CheckReady tries the load again.
std::shared_ptr<THxStorageItem> THxStorageList::GetItem(int32_t index) {
    TLockGuard guard(FLock);
    if (index < 0 || index >= static_cast<int32_t>(FEntries.size()))
        throw EListError(FormatArgs, HxConsts::SListIndexError, index);
    TEntry& entry = FEntries[static_cast<size_t>(index)];
    if (entry.Item) {
        TLockGuard itemGuard(entry.Item->FLock);
        // An object a back end supplied with the names gets its list here.
        if (entry.Item->FList.expired())
            entry.Item->FList = weak_from_this();
        return entry.Item;
    }
    std::shared_ptr<THxStorageItem> item = GetItemClass().Create(*FInstance);
    {
        // The back end is handed just the item, so list and name have to be set before the load.
        TLockGuard itemGuard(item->FLock);
        item->FList = weak_from_this();
        item->FName = entry.Name;
    }
    // A failed load leaves the object in the entry, not Ready.
    entry.Item = item;
    LoadItem(item.get());
    return item;
}

void THxStorageList::SetItem(int32_t index, const THxStorageItem* value) {
    // Checked first, so that an unsuitable value is refused before the entry's object is created
    // or loaded.
    CheckItemClass(value);
    GetItem(index)->Assign(value);
}

void THxStorageList::CheckItemClass(const THxStorageItem* item) const {
    if (item == nullptr)
        throw EHxError(seInvalidInputArgs);
    const THxStorageItemClass& itemClass = GetItemClass();
    if (!itemClass.IsInstance(item) || &item->Instance() != FInstance)
        RaiseInvalidObjectClass(itemClass.Name, item->ClassName());
}

// The item is made Ready through its former list, if it has one, and saved before the entry is
// added, so an error in either step leaves this list's entries as they were. An item that is
// neither Ready nor in a list raises seStorageNoSet.
void THxStorageList::Add(const std::shared_ptr<THxStorageItem>& item, bool checkDuplicate) {
    CheckItemClass(item.get());
    std::shared_ptr<THxStorageList> former;
    {
        TLockGuard guard(FLock);
        const std::string name = item->Name();
        CheckItemName(name, checkDuplicate);
        item->SetReady(true);
        SaveItem(item.get());
        {
            TLockGuard itemGuard(item->FLock);
            former = item->FList.lock();
            item->FList = weak_from_this();
        }
        // Reached for an item of this same list when the duplicate check is off or does not match.
        // The old entry gets a copy, so that one object does not stand in two entries.
        if (former.get() == this)
            ReplaceWithClone(item.get());
        FEntries.push_back({name, item});
    }
    // The former list keeps an equal item under the same entry; its lock is taken
    // only now, so that no two list locks are ever held together.
    if (former && former.get() != this)
        former->ReplaceWithClone(item.get());
}

// Does nothing when the item has no entry here, which can happen if the former list was changed or
// emptied before its lock was taken.
void THxStorageList::ReplaceWithClone(const THxStorageItem* item) {
    TLockGuard guard(FLock);
    const int32_t index = IndexOf(item);
    if (index < 0)
        return;
    std::shared_ptr<THxStorageItem> copy = item->Clone();
    {
        TLockGuard copyGuard(copy->FLock);
        copy->FList = weak_from_this();
    }
    FEntries[static_cast<size_t>(index)].Item = std::move(copy);
}

// A list without storage accepts empty names, but a memory storage counts as a storage and
// requires one. The duplicate check goes through FindItem and so loads the entry it finds.
void THxStorageList::CheckItemName(const std::string& name, bool checkDuplicate) {
    if (name.empty() && Storage() != nullptr)
        throw EHxError(seObjNameMissing);
    if (checkDuplicate && FindItem(name))
        throw EHxError(seDuplicateObjName);
}

// Takes no lock itself: the caller must hold FLock and keep it for as long as it uses the index,
// as FindItem does.
int32_t THxStorageList::FindEntry(const std::string& name) const {
    for (size_t i = 0; i < FEntries.size(); ++i)
        if (SameText(FEntries[i].Name, name))
            return static_cast<int32_t>(i);
    return -1;
}

std::shared_ptr<THxStorageItem> THxStorageList::FindItem(const std::string& name) {
    TLockGuard guard(FLock);
    const int32_t index = FindEntry(name);
    return index < 0 ? nullptr : GetItem(index);
}

std::shared_ptr<THxStorageItem> THxStorageList::ItemByName(const std::string& name) {
    std::shared_ptr<THxStorageItem> item = FindItem(name);
    if (!item)
        throw EHxError::CreateFmt(HxStorageConsts::SItemNotFound, seObjectNotFound,
                                  THxStorageItem::DisplayClassName(GetItemClass().Name), name);
    return item;
}

void THxStorageList::GetItemNames(TStrings* strings) const {
    TLockGuard guard(FLock);
    TUpdateGuard update(strings);
    strings->Clear();
    for (const TEntry& entry : FEntries)
        strings->Add(entry.Name);
}

// Compares object pointers, so an entry whose object has not been created is not found by its
// item's name. Null would match just such an entry, so callers must pass a real object.
int32_t THxStorageList::IndexOf(const THxStorageItem* item) const {
    TLockGuard guard(FLock);
    for (size_t i = 0; i < FEntries.size(); ++i)
        if (FEntries[i].Item.get() == item)
            return static_cast<int32_t>(i);
    return -1;
}

// Asks the item's own back reference and not the entries; ChangeItemName therefore still handles
// an owned item without an entry.
bool THxStorageList::OwnsItem(const THxStorageItem* item) const {
    TLockGuard guard(item->FLock);
    return item->FList.lock().get() == this;
}

void THxStorageList::Remove(const std::shared_ptr<THxStorageItem>& item) {
    if (!item)
        return;
    bool detached = false;
    {
        TLockGuard guard(FLock);
        const int32_t index = IndexOf(item.get());
        if (index >= 0) {
            // The back end deletes first: if it refuses, for instance because the storage is
            // read-only, the error leaves the entry in place.
            DeleteItem(item.get());
            FEntries.erase(FEntries.begin() + index);
        }
        TLockGuard itemGuard(item->FLock);
        if (item->FList.lock().get() == this || item->FList.expired()) {
            item->FList.reset();
            detached = true;
        }
    }
    // An item of another list leaves that one, outside this list's lock.
    if (!detached)
        item->SetStorageList(nullptr);
}

// Remove works on objects, so an entry without one is created and loaded before it is deleted. An
// error stops the loop and leaves the entries not yet removed.
void THxStorageList::Clear() {
    TLockGuard guard(FLock);
    while (!FEntries.empty()) {
        std::shared_ptr<THxStorageItem> item = GetItem(static_cast<int32_t>(FEntries.size()) - 1);
        Remove(item);
    }
}

// A memory storage's lists return at once, since reading them again would lose their items. For
// others the entries go before the names are fetched, so an error from the back end leaves the
// list empty.
void THxStorageList::Reload() {
    THxStorage* storage = Storage();
    if (storage == nullptr || !storage->ListsFromBackEnd())
        return;
    FreeItemObjects();
    THxStorageNames names;
    storage->ListItemNames(GetItemClass(), names);
    TLockGuard guard(FLock);
    for (THxStorageName& name : names)
        FEntries.push_back({std::move(name.Name), std::move(name.Item)});
}

bool THxStorageList::HasEqualItem(const THxStorageItem* item) {
    TLockGuard guard(FLock);
    for (size_t i = 0; i < FEntries.size(); ++i)
        if (GetItem(static_cast<int32_t>(i))->IsEqual(item))
            return true;
    return false;
}

void THxStorageList::FreeItemObjects() {
    TLockGuard guard(FLock);
    while (!FEntries.empty()) {
        // Declared outside the guard's block because this may be the last reference: the lock
        // belongs to the item and must be released before the item is destroyed.
        std::shared_ptr<THxStorageItem> item = std::move(FEntries.back().Item);
        FEntries.pop_back();
        if (item) {
            TLockGuard itemGuard(item->FLock);
            // An item that has moved to another list in the meantime keeps its new link.
            if (item->FList.lock().get() == this)
                item->FList.reset();
        }
    }
}

void THxStorageList::Detach() {
    TLockGuard guard(FLock);
    // The pointer does not keep the storage alive, so it is cleared here; later saves and loads
    // through a list that a caller still holds then do nothing.
    FStorage.store(nullptr, std::memory_order_release);
    FreeItemObjects();
}

void THxStorageList::DetachItem(THxStorageItem* item) {
    std::shared_ptr<THxStorageItem> keep; // released after the locks below
    TLockGuard guard(FLock);
    TLockGuard itemGuard(item->FLock);
    // The item may have changed lists between the read in SetStorageList and the locks taken here,
    // in which case this list leaves it alone.
    if (item->FList.lock().get() != this)
        return;
    const int32_t index = IndexOf(item);
    if (index >= 0)
        keep = std::move(FEntries[static_cast<size_t>(index)].Item);
    item->FList.reset();
}

// A Ready item without an entry or with an empty name is saved for the first time, so FName is set
// before the save. An item with a stored name is renamed instead, and the back end needs the old
// name from the item, so FName changes only after that call. An item that is not Ready is never
// written, just entered or renamed.
void THxStorageList::ChangeItemName(THxStorageItem* item, const std::string& newName) {
    if (item == nullptr)
        throw EHxError(seInvalidInputArgs);
    TLockGuard guard(FLock);
    CheckItemName(newName, true);
    TLockGuard itemGuard(item->FLock);
    const int32_t index = IndexOf(item);
    const bool ready = item->Ready();
    if (index < 0) {
        if (ready) {
            item->FName = newName;
            SaveItem(item);
        }
        FEntries.push_back({newName, item->shared_from_this()});
    } else {
        if (item->FName.empty()) {
            // Nothing was stored under the empty name: this is the item's first save.
            if (ready) {
                item->FName = newName;
                SaveItem(item);
            }
        } else if (ready) {
            RenameLoadedItem(item, newName);
        } else {
            RenameUnloadedItem(item, newName);
        }
        FEntries[static_cast<size_t>(index)].Name = newName;
    }
    item->FName = newName;
}

bool THxStorageList::RenameMember(THxStorageItem* item, const std::string& newName) {
    TLockGuard guard(FLock);
    if (!OwnsItem(item))
        return false;
    ChangeItemName(item, newName);
    return true;
}

void THxStorageList::CheckChangeAllowed() {
    if (THxStorage* storage = Storage())
        storage->CheckChangeAllowed();
}

// The item lock is taken here and the storage lock inside the storage's own operation, which keeps
// the order item before storage. Callers that already hold the item lock simply enter it again.
void THxStorageList::SaveItem(THxStorageItem* item) {
    THxStorage* storage = Storage();
    if (storage == nullptr || item == nullptr)
        return;
    TLockGuard guard(item->FLock);
    storage->SaveItem(item);
}

void THxStorageList::LoadItem(THxStorageItem* item) {
    THxStorage* storage = Storage();
    if (storage == nullptr || item == nullptr)
        return;
    TLockGuard guard(item->FLock);
    storage->LoadItem(item);
}

void THxStorageList::DeleteItem(THxStorageItem* item) {
    THxStorage* storage = Storage();
    if (storage == nullptr || item == nullptr)
        return;
    TLockGuard guard(item->FLock);
    storage->DeleteItem(item);
}

void THxStorageList::RenameUnloadedItem(THxStorageItem* item, const std::string& newName) {
    THxStorage* storage = Storage();
    if (storage == nullptr || item == nullptr)
        return;
    TLockGuard guard(item->FLock);
    // The false and the true in RenameLoadedItem are the back end's mustExist argument: a loaded
    // item is renamed with it set, an unloaded one without.
    storage->RenameItem(item, newName, false);
}

void THxStorageList::RenameLoadedItem(THxStorageItem* item, const std::string& newName) {
    THxStorage* storage = Storage();
    if (storage == nullptr || item == nullptr)
        return;
    TLockGuard guard(item->FLock);
    storage->RenameItem(item, newName, true);
}

const THxStorageItemClass& THxKeyList::GetItemClass() const {
    return ItemClassOfKind(ikKey, "THxKeyList");
}
const THxStorageItemClass& THxUserList::GetItemClass() const {
    return ItemClassOfKind(ikUser, "THxUserList");
}
const THxStorageItemClass& THxCertificateList::GetItemClass() const {
    return ItemClassOfKind(ikCertificate, "THxCertificateList");
}
const THxStorageItemClass& THxCRLList::GetItemClass() const {
    return ItemClassOfKind(ikCRL, "THxCRLList");
}

// ---- THxStorage

THxStorage::THxStorage(TComponent* owner, const THxInstance& instance)
    : TComponent(owner), FInstance(&instance) {}

// Cuts the lists' plain pointers to this storage before it goes. The derived back end is already
// destroyed at this point, and detaching the lists calls none of its operations.
THxStorage::~THxStorage() {
    THxStorage::Invalidate();
}

// If listing the names raises, the field is still empty and the next request builds the list anew.
// ListItemNames enters the storage lock a second time, which the re-entrant lock allows.
template <class L> std::shared_ptr<L> THxStorage::GetList(std::shared_ptr<L>& field) {
    TLockGuard guard(FLock);
    if (field)
        return field;
    auto list = std::make_shared<L>(*FInstance, this);
    // Filled before it is published: nobody else can reach its lock yet, and the
    // storage never takes a list lock while it holds its own.
    if (ListsFromBackEnd()) {
        THxStorageNames names;
        ListItemNames(list->GetItemClass(), names);
        for (THxStorageName& name : names)
            list->FEntries.push_back({std::move(name.Name), std::move(name.Item)});
    }
    field = list;
    return list;
}

std::shared_ptr<THxKeyList> THxStorage::GetKeys() {
    return GetList(FKeys);
}
std::shared_ptr<THxUserList> THxStorage::GetUsers() {
    return GetList(FUsers);
}
std::shared_ptr<THxCertificateList> THxStorage::GetCertificates() {
    return GetList(FCertificates);
}
std::shared_ptr<THxCRLList> THxStorage::GetCRLs() {
    return GetList(FCRLs);
}

// The lists are taken out under the lock, so a request arriving during the detaching builds a new
// list and does not get an old one.
void THxStorage::Invalidate() {
    std::shared_ptr<THxStorageList> lists[4];
    {
        TLockGuard guard(FLock);
        lists[0] = std::move(FKeys);
        lists[1] = std::move(FUsers);
        lists[2] = std::move(FCertificates);
        lists[3] = std::move(FCRLs);
        FKeys.reset();
        FUsers.reset();
        FCertificates.reset();
        FCRLs.reset();
    }
    // Outside the storage lock: a list lock never comes after it.
    for (std::shared_ptr<THxStorageList>& list : lists)
        if (list)
            list->Detach();
}

void THxStorage::SetReadOnly(bool value) {
    // The exchange makes setting the present value harmless: the lists are dropped just when the
    // value really changes.
    if (FReadOnly.exchange(value, std::memory_order_acq_rel) != value)
        ReadOnlyChanged();
}

void THxStorage::ReadOnlyChanged() {
    Invalidate();
}

void THxStorage::DefineStreamedProperties(TFiler&) {}

void HxStorageInitialize() {
    RegisterClass<THxStorage, TComponent>([](TClassBuilder<THxStorage>& b) {
        b.Property("ReadOnly", &THxStorage::ReadOnly, &THxStorage::SetReadOnly);
        b.Property("StoreUserPassword", &THxStorage::StoreUserPassword, &THxStorage::SetStoreUserPassword);
        // Every back end streams its own through the one virtual operation.
        b.DefineProperties([](TObject* instance, TFiler& filer) {
            static_cast<THxStorage*>(instance)->DefineStreamedProperties(filer);
        });
    });
}

void HxStorageFinalize() {}

void THxStorage::SetOnCheckUserPass(THxCheckUserPass value) {
    // The check comes before the assignment, so a refusal leaves the former handler in place.
    FInstance->CheckTunnelFeature(HxStorageConsts::SOnCheckUserPass);
    FOnCheckUserPass = std::move(value);
}

void THxStorage::SetOnCheckUserKey(THxCheckUserKey value) {
    FInstance->CheckTunnelFeature(HxStorageConsts::SOnCheckUserKey);
    FOnCheckUserKey = std::move(value);
}

void THxStorage::CheckReadOnly() const {
    if (ReadOnly())
        throw EHxError(seChangingReadOnlyStorage);
}

void THxStorage::CheckChangeAllowed() {
    CheckReadOnly();
}

void THxStorage::LoadItem(THxStorageItem* item) {
    TLockGuard guard(FLock);
    LoadObj(item);
}

void THxStorage::SaveItem(THxStorageItem* item) {
    CheckReadOnly();
    TLockGuard guard(FLock);
    SaveObj(item);
}

void THxStorage::DeleteItem(THxStorageItem* item) {
    CheckReadOnly();
    TLockGuard guard(FLock);
    DeleteObj(item);
}

void THxStorage::RenameItem(THxStorageItem* item, const std::string& newName, bool mustExist) {
    CheckReadOnly();
    TLockGuard guard(FLock);
    RenameObj(item, newName, mustExist);
}

void THxStorage::ListItemNames(const THxStorageItemClass& itemClass, THxStorageNames& names) {
    TLockGuard guard(FLock);
    // Back ends can simply append in GetNames, and one that adds nothing yields an empty list.
    names.clear();
    GetNames(itemClass, names);
}

void THxStorage::DeleteStorage() {
    CheckReadOnly();
    LockedDeleteStorage();
}

void THxStorage::LockedDeleteStorage() {
    TLockGuard guard(FLock);
    InternalDeleteStorage();
}

// ---- THxMemoryStorage

void THxMemoryStorage::LoadObj(THxStorageItem* item) {
    RaiseItemNotFound(item);
}
// Nothing to write, yet a read-only memory storage still refuses new items, because
// THxStorage::SaveItem checks that before it gets here. Deletion and renaming work the same way.
void THxMemoryStorage::SaveObj(THxStorageItem* item) {
    (void)item;
}
void THxMemoryStorage::DeleteObj(THxStorageItem* item) {
    (void)item;
}

void THxMemoryStorage::RenameObj(THxStorageItem* item, const std::string& newName, bool mustExist) {
    (void)item;
    (void)newName;
    (void)mustExist;
}

void THxMemoryStorage::GetNames(const THxStorageItemClass& itemClass, THxStorageNames& names) {
    (void)itemClass;
    (void)names;
}

void THxMemoryStorage::InternalDeleteStorage() {
    // Each getter takes the storage lock briefly and releases it before Clear takes the list's
    // lock. A list not requested before is created empty here.
    GetKeys()->Clear();
    GetUsers()->Clear();
    GetCertificates()->Clear();
    GetCRLs()->Clear();
}

void THxMemoryStorage::LockedDeleteStorage() {
    InternalDeleteStorage();
}

// The lists are the only copy of a memory storage's items: a change of ReadOnly keeps them.
void THxMemoryStorage::ReadOnlyChanged() {}

} // namespace tessaly
