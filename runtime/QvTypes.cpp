#include "runtime/QvTypes.h"

#include <algorithm>

namespace tessaly {

namespace {
constexpr const char* SListIndexError = "List index out of bounds (%d)";

inline uint8_t FoldAscii(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 0x20) : c;
}

// The one Find both keyed lists share; Items is a vector of unique_ptr to records
// with a Key member.
template <class TItems> bool FindKey(const TItems& items, bool sorted, std::string_view key, int32_t& index) {
    if (!sorted) {
        index = -1;
        for (size_t i = 0; i < items.size(); ++i) {
            if (CompareKeys(items[i]->Key, key) == 0) {
                index = static_cast<int32_t>(i);
                return true;
            }
        }
        return false;
    }
    bool found = false;
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(items.size()) - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = CompareKeys(items[static_cast<size_t>(mid)]->Key, key);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

template <class TItems> void SortByKey(TItems& items) {
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return CompareKeys(a->Key, b->Key) < 0; });
}

[[noreturn]] void ListIndexError(int32_t index) {
    throw EListError(FormatArgs, SListIndexError, index);
}

} // namespace

int CompareKeys(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t ca = FoldAscii(static_cast<uint8_t>(a[i]));
        const uint8_t cb = FoldAscii(static_cast<uint8_t>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- errors

ESafeArrayError::ESafeArrayError(int32_t errorCode, std::string msg)
    : Exception(msg.empty()
                    ? Format(QvTypesConsts::SUnexpectedSafeArrayError, static_cast<uint32_t>(errorCode))
                    : std::move(msg)),
      FErrorCode(errorCode) {}

void SafeArrayError(int32_t errorCode) {
    switch (errorCode) {
    case VAR_BADINDEX:
        throw ESafeArrayBoundsError(errorCode, QvTypesConsts::SVarArrayBounds);
    case VAR_ARRAYISLOCKED:
        throw ESafeArrayLockedError(errorCode, QvTypesConsts::SVarArrayLocked);
    default:
        throw ESafeArrayError(errorCode);
    }
}

// ---- TQvObjectList

TQvObjectList::~TQvObjectList() {
    // TList's destructor cannot reach this Notify; free the objects here.
    Clear();
}

void TQvObjectList::Notify(void* item, TListNotification action) {
    if (action == lnDeleted)
        delete static_cast<TObject*>(item);
    TList::Notify(item, action);
}

// ---- TIntValueStringList

TIntValueStringList::~TIntValueStringList() {
    // Changed is virtual, but a descendant is already gone here: only this class's runs.
    Clear();
}

void TIntValueStringList::CheckIndex(int32_t index) const {
    if (index < 0 || index >= GetCount())
        ListIndexError(index);
}

const std::string& TIntValueStringList::GetKey(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)]->Key;
}

int32_t TIntValueStringList::GetValue(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)]->Value;
}

void TIntValueStringList::SetValue(int32_t index, int32_t value) {
    CheckIndex(index);
    FItems[static_cast<size_t>(index)]->Value = value;
}

PIntValueItem TIntValueStringList::Items(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)].get();
}

bool TIntValueStringList::Find(std::string_view key, int32_t& index) const {
    return FindKey(FItems, FSorted, key, index);
}

int32_t TIntValueStringList::IndexOf(std::string_view key) const {
    int32_t index;
    return Find(key, index) ? index : -1;
}

bool TIntValueStringList::TryGetValue(std::string_view key, int32_t& value) const {
    int32_t index;
    if (Find(key, index)) {
        value = FItems[static_cast<size_t>(index)]->Value;
        return true;
    }
    value = 0;
    return false;
}

int32_t TIntValueStringList::Add(const std::string& key, int32_t value) {
    int32_t index = GetCount();
    if (FSorted && Find(key, index))
        throw Exception(FormatArgs, QvTypesConsts::SDuplicateString, key);
    Insert(index, key, value);
    return index;
}

void TIntValueStringList::Insert(int32_t index, const std::string& key, int32_t value) {
    if (index < 0 || index > GetCount())
        ListIndexError(index);
    auto item = std::make_unique<TIntValueItem>();
    item->Key = key;
    item->Value = value;
    FItems.insert(FItems.begin() + index, std::move(item));
    Changed();
}

void TIntValueStringList::Delete(int32_t index) {
    CheckIndex(index);
    FItems.erase(FItems.begin() + index);
    Changed();
}

void TIntValueStringList::Clear() {
    FItems.clear();
    Changed();
}

void TIntValueStringList::Sort() {
    SortByKey(FItems);
    FSorted = true;
    Changed();
}

void TIntValueStringList::Assign(const TIntValueStringList& source) {
    if (&source == this)
        return;
    Clear();
    for (const auto& item : source.FItems)
        Add(item->Key, item->Value);
}

// ---- TStrValueStringList

TStrValueStringList::~TStrValueStringList() {
    // Freeing a list signals nothing.
    FUpdateCount = 1;
    Clear();
}

void TStrValueStringList::CheckIndex(int32_t index) const {
    if (index < 0 || index >= GetCount())
        ListIndexError(index);
}

const std::string& TStrValueStringList::GetKey(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)]->Key;
}

const std::string& TStrValueStringList::GetValue(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)]->Value;
}

void TStrValueStringList::SetValue(int32_t index, const std::string& value) {
    CheckIndex(index);
    FItems[static_cast<size_t>(index)]->Value = value;
    Changed();
}

PStrValueItem TStrValueStringList::Items(int32_t index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)].get();
}

std::string TStrValueStringList::GetValueByKey(std::string_view key) const {
    int32_t index;
    return Find(key, index) ? FItems[static_cast<size_t>(index)]->Value : std::string();
}

void TStrValueStringList::SetValueByKey(const std::string& key, const std::string& value) {
    int32_t index;
    if (Find(key, index)) {
        FItems[static_cast<size_t>(index)]->Value = value;
        Changed();
        return;
    }
    // A sorted list gets the key at its place: appended at the end, it would hide
    // keys from every later binary search.
    Insert(FSorted ? index : GetCount(), key, value);
}

bool TStrValueStringList::Find(std::string_view key, int32_t& index) const {
    return FindKey(FItems, FSorted, key, index);
}

int32_t TStrValueStringList::IndexOf(std::string_view key) const {
    int32_t index;
    return Find(key, index) ? index : -1;
}

bool TStrValueStringList::TryGetValue(std::string_view key, std::string& value) const {
    int32_t index;
    if (Find(key, index)) {
        value = FItems[static_cast<size_t>(index)]->Value;
        return true;
    }
    value.clear();
    return false;
}

int32_t TStrValueStringList::Add(const std::string& key, const std::string& value) {
    int32_t index = GetCount();
    if (FSorted && Find(key, index))
        throw Exception(FormatArgs, QvTypesConsts::SDuplicateString, key);
    Insert(index, key, value);
    return index;
}

void TStrValueStringList::Insert(int32_t index, const std::string& key, const std::string& value) {
    if (index < 0 || index > GetCount())
        ListIndexError(index);
    BeforeInsert(key, value);
    auto item = std::make_unique<TStrValueItem>();
    item->Key = key;
    item->Value = value;
    FItems.insert(FItems.begin() + index, std::move(item));
    Changed();
}

void TStrValueStringList::Delete(int32_t index) {
    CheckIndex(index);
    FItems.erase(FItems.begin() + index);
    Changed();
}

void TStrValueStringList::Remove(std::string_view key) {
    int32_t index;
    if (Find(key, index))
        Delete(index);
}

void TStrValueStringList::Clear() {
    FItems.clear();
    Changed();
}

void TStrValueStringList::Sort() {
    SortByKey(FItems);
    FSorted = true;
}

void TStrValueStringList::EndUpdate() {
    // An unmatched EndUpdate must not drive the count below zero and silence every
    // later change.
    if (FUpdateCount > 0)
        --FUpdateCount;
    Changed();
}

void TStrValueStringList::Changed() {
    if (FUpdateCount == 0)
        DoChange();
}

void TStrValueStringList::DoChange() {
    if (OnChange)
        OnChange(this);
}

void TStrValueStringList::AddStrings(const TStrings* source) {
    BeginUpdate();
    try {
        if (source != nullptr)
            for (int32_t i = 0; i < source->GetCount(); ++i)
                Add(source->Names(i), source->ValueFromIndex(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrValueStringList::AddStrings(const TStrValueStringList* source) {
    BeginUpdate();
    try {
        // A copy first: adding a list to itself must not read what it appends.
        if (source != nullptr) {
            std::vector<std::pair<std::string, std::string>> pairs;
            pairs.reserve(source->FItems.size());
            for (const auto& item : source->FItems)
                pairs.emplace_back(item->Key, item->Value);
            for (const auto& [key, value] : pairs)
                Add(key, value);
        }
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrValueStringList::AssignTo(TPersistent* dest) const {
    // The class exists once in the module, so the cast is the class test.
    auto* target = dynamic_cast<TStrValueStringList*>(dest);
    if (target == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (target == this)
        return;
    target->BeginUpdate();
    try {
        target->Clear();
        for (const auto& item : FItems)
            target->Add(item->Key, item->Value);
    } catch (...) {
        target->EndUpdate();
        throw;
    }
    target->EndUpdate();
}

} // namespace tessaly
