/*
 * Resolves dotted and indexed attribute paths against object types, and manages the counted
 * references that attributes and objects hold on their types. GetAttributeChain walks a path one
 * step at a time, moving from each attribute to its object type, and records the steps as a doubly
 * linked chain. Deleting any link deletes the whole chain, so exactly one link may have an owner.
 * The other lookups build on that walk and differ in what they return and whether a failure
 * raises.
 */
#include "dataset/MemDataObjectTypes.h"

#include "dataset/JmConsts.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Object, array, table and reference codes: the attributes a dotted path may pass.
bool IsStructuredType(uint16_t dataType) {
    return dataType >= 35 && dataType <= 38;
}

// Expects name in upper case already and converts only the attribute's side. A null type, as after
// an attribute without an object type, simply finds nothing.
TAttribute* FindByUpperName(const TObjectType* type, const std::string& name) {
    if (type == nullptr)
        return nullptr;
    for (int32_t i = 0; i < type->GetAttributeCount(); ++i) {
        TAttribute* attribute = type->GetAttributes(i);
        if (UpperCase(attribute->Name()) == name)
            return attribute;
    }
    return nullptr;
}

} // namespace

// Pass the current last link as prev, since its forward link is overwritten. A negative index
// marks a plain attribute, zero or more an element.
TAttributeChain::TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index)
    : FAttribute(attribute), FIndex(index), FPrev(prev) {
    if (prev != nullptr)
        prev->FNext = this;
}

// Deletes every other link in both directions, whichever link the owner holds.
TAttributeChain::~TAttributeChain() {
    // Unlink each neighbour before deleting it, so its own destructor sees only the
    // links further out; iterative, so a long path needs no deep recursion.
    TAttributeChain* link = FPrev;
    FPrev = nullptr;
    while (link != nullptr) {
        TAttributeChain* before = link->FPrev;
        link->FPrev = nullptr;
        link->FNext = nullptr;
        delete link;
        link = before;
    }
    link = FNext;
    FNext = nullptr;
    while (link != nullptr) {
        TAttributeChain* after = link->FNext;
        link->FPrev = nullptr;
        link->FNext = nullptr;
        delete link;
        link = after;
    }
}

TAttributeChain* TAttributeChain::First() {
    TAttributeChain* link = this;
    while (link->FPrev != nullptr)
        link = link->FPrev;
    return link;
}

TAttributeChain* TAttributeChain::Last() {
    TAttributeChain* link = this;
    while (link->FNext != nullptr)
        link = link->FNext;
    return link;
}

// Writes the path from this link onward, so the full path needs a call on First(). Indexed links
// print only their number, with no dot before it: ITEMS[2].NAME.
std::string TAttributeChain::AsString() const {
    std::string result;
    for (const TAttributeChain* link = this; link != nullptr; link = link->FNext) {
        if (link->FIndex >= 0) {
            result += '[';
            result += std::to_string(link->FIndex);
            result += ']';
        } else {
            if (!result.empty())
                result += '.';
            result += link->FAttribute->Name();
        }
    }
    return result;
}

// Returns the last link, or null if any step fails. "Items[2].Name" resolves as ITEMS, then
// ELEMENT with index 2 in the type of ITEMS, then NAME in the element's type.
std::unique_ptr<TAttributeChain> TObjectType::GetAttributeChain(const std::string& path) const {
    std::string rest = UpperCase(path);
    const TObjectType* type = this;
    std::unique_ptr<TAttributeChain> last;
    for (;;) {
        size_t start = 0;
        while (start < rest.size() && static_cast<unsigned char>(rest[start]) <= ' ')
            ++start;
        rest.erase(0, start);
        // Both positions are taken before this step cuts the text, and the checks at the end of
        // the loop rely on these earlier values.
        const size_t dot = rest.find('.');
        const size_t bracket = rest.find('[');
        std::string name;
        int32_t index = -1;
        if (bracket == 0) {
            const size_t close = rest.find(']');
            if (close == std::string::npos || !TryStrToInt(rest.substr(1, close - 1), index))
                return nullptr;
            // An index is looked up as an attribute called ELEMENT of the collection's type.
            name = "ELEMENT";
            rest.erase(0, close + 1);
            if (!rest.empty() && rest[0] == '.')
                rest.erase(0, 1);
        } else if (dot == std::string::npos || (bracket != std::string::npos && bracket <= dot)) {
            if (bracket == std::string::npos) {
                name = rest;
                rest.clear();
            } else {
                name = rest.substr(0, bracket);
                rest.erase(0, bracket);
            }
        } else {
            name = rest.substr(0, dot);
            rest.erase(0, dot + 1);
        }
        TAttribute* attribute = FindByUpperName(type, name);
        if (attribute == nullptr)
            return nullptr;
        // The old link must be released first: if reset deleted it, its destructor would also
        // delete the new link joined to it.
        TAttributeChain* prev = last.release();
        last.reset(new TAttributeChain(attribute, prev, index));
        if (dot != std::string::npos && !IsStructuredType(attribute->DataType()))
            return nullptr;
        type = attribute->ObjectType();
        // The path ends when this step began without a dot and no bracket part remains. For "A[1]"
        // the first step leaves "[1]", so the loop runs once more.
        if (dot == std::string::npos && (bracket == std::string::npos || rest.empty()))
            return last;
    }
}

// The chain is freed on return, but the attribute belongs to its type and stays valid.
TAttribute* TObjectType::FindAttribute(const std::string& path) const {
    std::unique_ptr<TAttributeChain> chain = GetAttributeChain(path);
    return chain ? chain->Attribute() : nullptr;
}

TAttribute* TObjectType::AttributeByName(const std::string& path) const {
    TAttribute* attribute = FindAttribute(path);
    if (attribute == nullptr)
        throw Exception(FormatArgs, JmConsts::SAttributeNotFount, path);
    return attribute;
}

std::unique_ptr<TAttributeChain> TObjectType::AttributeChainByName(const std::string& path) const {
    std::unique_ptr<TAttributeChain> last = GetAttributeChain(path);
    if (!last)
        throw Exception(FormatArgs, JmConsts::SAttributeNotFount, path);
    // Ownership passes from the last link to the first without deleting anything, so callers can
    // follow the path from its start.
    TAttributeChain* first = last.release()->First();
    return std::unique_ptr<TAttributeChain>(first);
}

void ReplaceCounted(TObjectType*& slot, TObjectType* value) {
    if (slot == value)
        return;
    // The new value is counted before the old one is given up, so it survives even if the old
    // object held the last other reference to it. Setting the same value leaves the count alone.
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

// Takes ownership; the returned pointer stays valid as more attributes are added, because the
// vector moves only the unique_ptrs.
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

// Default for objects without attribute storage: each attribute reads as blank, and the caller's
// type argument is left untouched. GetAttrIsNull agrees with this, and SetAttributeValue ignores
// what it is given.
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
