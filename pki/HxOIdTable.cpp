// The object-identifier name table and its two look-ups.

#include "pki/HxOIdTable.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/RtlStrings.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

const TOID_DESC OIdTable[] = {
#define TESSALY_OID_ROW(oid, name) {oid, name},
#include "pki/HxOIdTable.inc"
#undef TESSALY_OID_ROW
};
const size_t OIdTableCount = sizeof(OIdTable) / sizeof(OIdTable[0]);

namespace {

int CompareTextNoCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<unsigned char>(y - 32);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The rows sorted by identifier, both copies of a doubled identifier kept.
using TOIdList = std::vector<const TOID_DESC*>;

TUnitObject<TOIdList> OIdList{"The object identifier list", "HxOIdTable"};

} // namespace

std::string OIdToName(std::string_view oid) {
    const TOIdList& list = OIdList.Get();
    auto it = std::lower_bound(list.begin(), list.end(), oid, [](const TOID_DESC* row, std::string_view key) {
        return CompareTextNoCase(row->OId, key) < 0;
    });
    if (it != list.end() && CompareTextNoCase((*it)->OId, oid) == 0)
        return (*it)->Name;
    return std::string();
}

std::string NameToOId(std::string_view name) {
    for (size_t i = 0; i < OIdTableCount; ++i)
        if (CompareTextNoCase(OIdTable[i].Name, name) == 0)
            return OIdTable[i].OId;
    return std::string();
}

void HxOIdTableInitialize() {
    auto list = std::make_unique<TOIdList>();
    list->reserve(OIdTableCount);
    for (size_t i = 0; i < OIdTableCount; ++i)
        list->push_back(&OIdTable[i]);
    std::stable_sort(list->begin(), list->end(), [](const TOID_DESC* a, const TOID_DESC* b) {
        return CompareTextNoCase(a->OId, b->OId) < 0;
    });
    OIdList.Start(std::move(list));
}

void HxOIdTableFinalize() {
    OIdList.Stop();
}

} // namespace tessaly
