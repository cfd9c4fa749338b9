#include "dataset/MemDataObjectTypes.h"

namespace tessaly {

void ReplaceCounted(TObjectType*& slot, TObjectType* value) {
    if (slot == value)
        return;
    if (value != nullptr)
        value->AddRef();
    TObjectType* old = slot;
    slot = value;
    TSharedObject::Free(old);
}

TAttribute::~TAttribute() {
    try {
        TSharedObject::Free(FObjectType);
    } catch (...) {
    }
}

void TAttribute::SetObjectType(TObjectType* value) {
    ReplaceCounted(FObjectType, value);
}

TAttribute* TObjectType::AddAttribute(std::unique_ptr<TAttribute> attribute) {
    FAttributes.push_back(std::move(attribute));
    return FAttributes.back().get();
}

TDBObject::~TDBObject() {
    try {
        TSharedObject::Free(FObjectType);
    } catch (...) {
    }
}

void TDBObject::SetObjectType(TObjectType* value) {
    ReplaceCounted(FObjectType, value);
}

void TDBObject::GetAttributeValue(const std::string&, void*& value, uint16_t&, bool& isBlank,
                                  bool& nativeBuffer) {
    value = nullptr;
    isBlank = true;
    nativeBuffer = true;
}

void TDBObject::SetAttributeValue(const std::string&, const void*, uint16_t) {}

bool TDBObject::GetAttrIsNull(const std::string&) {
    return true;
}

} // namespace tessaly
