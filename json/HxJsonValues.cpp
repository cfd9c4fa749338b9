// The value tree: scalars, containers, BSON kinds and the small text routines.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "runtime/HxConsts.h"
#include "runtime/RtlUnicode.h"
#include "json/HxJson.h"

namespace tessaly {

namespace {

// Implements the nodes of a JSON tree, which share one protocol for copying, comparing, naming and
// tearing down. A copy starts as a blank NewInstance that CloneInto fills, while Assign moves
// content only between members both sides already have. Each container owns its members as raw
// pointers, gives them a dotted path built from its own, and hands them over through TakeMembers
// so that FreeJSONTree can delete a tree without recursion. Equality starts from the tag and then
// compares content, not path or size. The routines at the end quote text and convert hex digits.
constexpr const char* CTagNames[JSONTagCount] = {
    "jtNone",   "jtObject",   "jtObjectEnd", "jtPair",      "jtArray",         "jtArrayEnd",  "jtString",
    "jtNumber", "jtBoolean",  "jtNull",      "jtComma",     "jtColon",         "jtObjectId",  "jtInt32",
    "jtInt64",  "jtDateTime", "jtJavaCode",  "jtUndefined", "jtJavaScopeCode", "jtRegex",     "jtTimestamp",
    "jtBinary", "jtDouble",   "jtBytes",     "jtMinKey",    "jtMaxKey",        "jtDBPointer", "jtDecimal128"};

// Lower-case ASCII letters lie 32 above their capitals, so 'a' (97) becomes 'A' (65); any other
// byte, parts of UTF-8 sequences included, comes back as it was.
inline char FoldAscii(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
}

// The same length and the same bytes once ASCII letters are folded; no other byte
// is folded.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// Builds the path of a member: under "a" the segment "b" gives "a.b", and under a root with an
// empty path it gives just "b", with no leading dot.
std::string Child(const std::string& path, const std::string& segment) {
    return path.empty() ? segment : path + "." + segment;
}

// Assign overrides use this to reach the source's own fields. A source of an unrelated class
// raises EInvalidCast, so no override reads fields that are not there.
template <class T> const T& CastSource(const TQvJSONValue& source) {
    const T* cast = dynamic_cast<const T*>(&source);
    if (cast == nullptr)
        throw EInvalidCast(RtlExceptionConsts::SInvalidCast);
    return *cast;
}

// Narrows an owned copy to its class. The owner lets go only once the cast has succeeded, so when
// the exception is thrown the copy is still owned and is freed on the way out.
template <class T> std::unique_ptr<T> CastCopy(TQvJSONValuePtr copy) {
    T* cast = dynamic_cast<T*>(copy.get());
    if (cast == nullptr)
        throw EInvalidCast(RtlExceptionConsts::SInvalidCast);
    copy.release();
    return std::unique_ptr<T>(cast);
}

// An absent member clones to an absent member; otherwise the copy gets the new parent and context
// straight away.
template <class T> std::unique_ptr<T> CloneMember(const T* member, TQvJSONValue* parent, void* context) {
    if (member == nullptr)
        return nullptr;
    return CastCopy<T>(member->Clone(parent, context));
}

// Two absent members are equal, and an absent one never equals a present one. Only after that test
// is it possible to call IsEqual on the first.
bool MembersEqual(const TQvJSONValue* a, const TQvJSONValue* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return a->IsEqual(b);
}

// Copies content into an existing target. It neither creates a missing target nor clears one whose
// source is missing, so the shape of the receiving tree stays as it is.
void AssignMember(TQvJSONValue* target, const TQvJSONValue* source) {
    if (target != nullptr && source != nullptr)
        target->Assign(*source);
}

void PathMember(TQvJSONValue* member, const std::string& path, const char* segment) {
    if (member != nullptr)
        member->SetPath(Child(path, segment));
}

} // namespace

// The tag is the index into CTagNames, so the table has to keep the order of the enumeration: a
// tag inserted in one place must be inserted at the same place in the other. A tag past the end
// gives an empty text.
const char* JSONTagName(TQvJSONTag tag) {
    return static_cast<int>(tag) < JSONTagCount ? CTagNames[tag] : "";
}

void RaiseJSONListIndexError(int32_t index) {
    throw EListError(FormatArgs, HxConsts::SListIndexError, index);
}

// Takes the tree apart with a stack on the heap instead of recursive destructors, so a very deep
// document cannot exhaust the call stack. Null is accepted and does nothing.
void FreeJSONTree(TQvJSONValue* value) {
    if (value == nullptr)
        return;
    std::vector<TQvJSONValue*> stack{value};
    while (!stack.empty()) {
        TQvJSONValue* next = stack.back();
        stack.pop_back();
        // The children must be moved out before the node is deleted. TakeMembers passes their
        // ownership to the stack, and the deleted node no longer refers to them; otherwise they
        // could be freed twice.
        next->TakeMembers(stack);
        delete next;
    }
}

// ---------------------------------------------------------------------------
// TQvJSONValue

TQvJSONValue::TQvJSONValue(TQvJSONTag tag, TQvJSONValue* parent)
    : FTag(tag), FParent(parent), FContext(parent != nullptr ? parent->FContext : nullptr) {}

// The default for kinds with no raw buffer to expose; a kind that has one overrides it, as
// TQvJSONBytes does.
void* TQvJSONValue::GetValuePtr() {
    throw Exception(HxJsonConsts::SCannotAccessValuePtr);
}

// Empties this node but keeps the node itself. Each member goes through FreeJSONTree, so the
// subtrees below are also released without recursion.
void TQvJSONValue::FreeMembers() {
    std::vector<TQvJSONValue*> members;
    TakeMembers(members);
    for (TQvJSONValue* member : members)
        FreeJSONTree(member);
}

// The shared frame for copying each kind: NewInstance picks the class, CloneInto fills it, and the
// context is set last on the finished copy. A new kind overrides the first two steps rather than
// this method.
TQvJSONValuePtr TQvJSONValue::Clone(TQvJSONValue* parent, void* context) const {
    TQvJSONValuePtr copy = NewInstance(parent);
    CloneInto(*copy, context);
    copy->SetContext(context);
    return copy;
}

// Enough for scalars, whose Assign carries the whole content. Kinds with members override it,
// because Assign on a blank copy finds no members to write into and would leave them out.
void TQvJSONValue::CloneInto(TQvJSONValue& copy, void*) const {
    copy.Assign(*this);
}

// Takes the path and size; the overrides call it and then add their own content. SetPath is
// virtual, so on a container this also renames the paths of the members below.
void TQvJSONValue::Assign(const TQvJSONValue& source) {
    SetPath(source.Path());
    FSize = source.FSize;
}

// Accepts null as not equal and otherwise compares only the tags. The overrides call it first, and
// several then rely on the matching tag to make a static_cast of the other value valid.
bool TQvJSONValue::IsEqual(const TQvJSONValue* other) const {
    return other != nullptr && other->FTag == FTag;
}

// ---------------------------------------------------------------------------
// Null and the kinds without content

TQvJSONValuePtr TQvJSONNull::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONNull>(parent);
}
TQvJSONValuePtr TQvJSONUndefined::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONUndefined>(parent);
}
TQvJSONValuePtr TQvJSONMinKey::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONMinKey>(parent);
}
TQvJSONValuePtr TQvJSONMaxKey::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONMaxKey>(parent);
}

// ---------------------------------------------------------------------------
// Strings

std::string TQvJSONString::GetValue() const {
    return GetAsAnsiString();
}

// The text is UTF-8 whatever the node stores. The node's string type decides whether it is kept as
// 8-bit text or converted to UTF-16.
void TQvJSONString::SetValue(const std::string& text) {
    if (StringType() == jsAnsiString)
        SetAsAnsiString(text);
    else
        SetAsWideString(JSONUtf8ToUtf16(text));
}

void TQvJSONString::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONString& from = CastSource<TQvJSONString>(source);
    // Going through the 8-bit text lets the two sides have different string types. It also
    // replaces the size just taken from the source with one in this node's own units: "abc" from a
    // wide source brings 8, and an 8-bit target ends with 4.
    SetValue(from.GetValue());
}

bool TQvJSONString::IsEqual(const TQvJSONValue* other) const {
    if (!TQvJSONValue::IsEqual(other))
        return false;
    const auto* text = dynamic_cast<const TQvJSONString*>(other);
    if (text == nullptr)
        return false;
    // Two wide strings are compared unit by unit, without a conversion that lone surrogates might
    // not survive. A mixed pair has only the 8-bit form in common and is compared in that.
    if (StringType() == jsWideString && text->StringType() == jsWideString)
        return GetAsWideString() == text->GetAsWideString();
    return GetValue() == text->GetValue();
}

TQvJSONAnsiString::TQvJSONAnsiString(TQvJSONValue* parent, const std::string& value)
    : TQvJSONAnsiString(jtString, parent, value) {}

TQvJSONAnsiString::TQvJSONAnsiString(TQvJSONTag tag, TQvJSONValue* parent, const std::string& value)
    : TQvJSONString(tag, parent, jsAnsiString) {
    SetAsAnsiString(value);
}

TQvJSONAnsiString::TQvJSONAnsiString(TQvJSONValue* parent, std::string&& value)
    : TQvJSONAnsiString(jtString, parent, std::move(value)) {}

TQvJSONAnsiString::TQvJSONAnsiString(TQvJSONTag tag, TQvJSONValue* parent, std::string&& value)
    : TQvJSONString(tag, parent, jsAnsiString), FValue(std::move(value)) {
    // Measured on FValue, since the parameter has already been moved from. The size is the byte
    // count plus one, so "abc" gives 4 and an empty text gives 1.
    SetSize(static_cast<int32_t>(FValue.size()) + 1);
}

void TQvJSONAnsiString::SetAsAnsiString(const std::string& value) {
    FValue = value;
    SetSize(static_cast<int32_t>(FValue.size()) + 1);
}

std::u16string TQvJSONAnsiString::GetAsWideString() const {
    return JSONUtf8ToUtf16(FValue);
}

void TQvJSONAnsiString::SetAsWideString(const std::u16string& value) {
    SetAsAnsiString(Utf16ToUtf8(value));
}

void TQvJSONAnsiString::SetValueLength(int32_t n) {
    SetSize(n);
    // A negative length empties the text instead of turning into a huge unsigned count. When the
    // text grows, the added characters are zero.
    FValue.resize(static_cast<size_t>(n < 0 ? 0 : n));
}

TQvJSONValuePtr TQvJSONAnsiString::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONAnsiString>(parent);
}

TQvJSONWideString::TQvJSONWideString(TQvJSONValue* parent, const std::string& value)
    : TQvJSONString(jtString, parent, jsWideString) {
    // The base already holds jsWideString, so SetValue converts the UTF-8 text and ends in
    // SetAsWideString, which also sets the size.
    SetValue(value);
}

std::string TQvJSONWideString::GetAsAnsiString() const {
    return Utf16ToUtf8(FValue);
}

void TQvJSONWideString::SetAsAnsiString(const std::string& value) {
    SetAsWideString(JSONUtf8ToUtf16(value));
}

void TQvJSONWideString::SetAsWideString(const std::u16string& value) {
    FValue = value;
    // Two bytes for each UTF-16 unit plus two more: "abc" gives 8 and an empty text 2. A character
    // outside the basic plane is a surrogate pair and counts as two units.
    SetSize(2 * static_cast<int32_t>(FValue.size()) + 2);
}

void TQvJSONWideString::SetValueLength(int32_t n) {
    SetSize(n);
    FValue.resize(static_cast<size_t>(n < 0 ? 0 : n));
}

// UTF-16 text goes over unchanged, lone surrogates included; only an 8-bit source
// is converted.
void TQvJSONWideString::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONString& from = CastSource<TQvJSONString>(source);
    if (from.StringType() == jsWideString)
        SetAsWideString(from.GetAsWideString());
    else
        SetValue(from.GetValue());
}

TQvJSONValuePtr TQvJSONWideString::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONWideString>(parent);
}

// The source has to be a number as well; a plain string passes the inherited Assign but fails the
// cast here. The digits are copied as text, so nothing is rounded, and the number type goes with
// them.
void TQvJSONNumber::Assign(const TQvJSONValue& source) {
    TQvJSONString::Assign(source);
    const TQvJSONNumber& from = CastSource<TQvJSONNumber>(source);
    SetAsAnsiString(from.Value());
    FNumberType = from.FNumberType;
}

// Numbers compare by their text and their type, not by value: "1" and "1.0" differ, and so do
// equal digits marked with different number types.
bool TQvJSONNumber::IsEqual(const TQvJSONValue* other) const {
    if (!TQvJSONString::IsEqual(other))
        return false;
    const auto* number = dynamic_cast<const TQvJSONNumber*>(other);
    return number != nullptr && number->FNumberType == FNumberType;
}

TQvJSONValuePtr TQvJSONNumber::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONNumber>(parent);
}

TQvJSONValuePtr TQvJSONDecimal128::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONDecimal128>(parent);
}

// ---------------------------------------------------------------------------
// Boolean

TQvJSONBoolean::TQvJSONBoolean(TQvJSONValue* parent, bool value)
    : TQvJSONValue(jtBoolean, parent), FValue(value) {
    SetSize(1);
}

void TQvJSONBoolean::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONBoolean& from = CastSource<TQvJSONBoolean>(source);
    FValue = from.FValue;
}

bool TQvJSONBoolean::IsEqual(const TQvJSONValue* other) const {
    const auto* b = dynamic_cast<const TQvJSONBoolean*>(other);
    return TQvJSONValue::IsEqual(other) && b != nullptr && b->FValue == FValue;
}

TQvJSONValuePtr TQvJSONBoolean::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONBoolean>(parent);
}

// ---------------------------------------------------------------------------
// Pair

TQvJSONPair::TQvJSONPair(TQvJSONValue* parent, const std::string& name, TJSONStringType stringType)
    : TQvJSONValue(jtPair, parent) {
    // The string type chosen here decides how the name is stored, and with it whether IsEqual
    // compares names as UTF-16 or as 8-bit text.
    if (stringType == jsAnsiString)
        SetName(std::make_unique<TQvJSONAnsiString>(this, name));
    else
        SetName(std::make_unique<TQvJSONWideString>(this, name));
}

// Takes ownership of the new name, which may be null, and returns the old one to the caller.
// Ignoring the result frees the old name.
std::unique_ptr<TQvJSONString, TQvJSONValueDeleter>
TQvJSONPair::SetName(std::unique_ptr<TQvJSONString> name) {
    TQvJSONString* old = FName;
    FName = name.release();
    if (FName != nullptr)
        FName->SetParent(this);
    return std::unique_ptr<TQvJSONString, TQvJSONValueDeleter>(old);
}

// Works as SetName does: the pair owns the new value and becomes its parent, and the old value is
// the caller's to keep or drop. The path is not touched here; AddPair or the object's SetPath
// gives it.
TQvJSONValuePtr TQvJSONPair::SetValue(TQvJSONValuePtr value) {
    TQvJSONValue* old = FValue;
    FValue = value.release();
    if (FValue != nullptr)
        FValue->SetParent(this);
    return TQvJSONValuePtr(old);
}

std::string TQvJSONPair::NameText() const {
    return FName != nullptr ? FName->GetValue() : std::string();
}

// The pointers are cleared once the members are on the list, because the list owns them from then
// on and the pair must not free them again.
void TQvJSONPair::TakeMembers(std::vector<TQvJSONValue*>& out) {
    if (FName != nullptr)
        out.push_back(FName);
    if (FValue != nullptr)
        out.push_back(FValue);
    FName = nullptr;
    FValue = nullptr;
}

void TQvJSONPair::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONPair& from = CastSource<TQvJSONPair>(source);
    // The name is copied along with the value. A value whose class does not fit this pair's value
    // makes the nested Assign throw EInvalidCast.
    AssignMember(FName, from.FName);
    AssignMember(FValue, from.FValue);
}

// Names compare exactly: as UTF-16 when this pair's name is wide, else as 8-bit text.
bool TQvJSONPair::IsEqual(const TQvJSONValue* other) const {
    if (!TQvJSONValue::IsEqual(other))
        return false;
    const auto* pair = dynamic_cast<const TQvJSONPair*>(other);
    // Once a name present on one side only is ruled out, testing this pair's FName is enough to
    // know that both can be read below.
    if (pair == nullptr || (FName == nullptr) != (pair->FName == nullptr))
        return false;
    if (FName != nullptr) {
        if (FName->StringType() == jsWideString) {
            if (FName->GetAsWideString() != pair->FName->GetAsWideString())
                return false;
        } else if (FName->GetAsAnsiString() != pair->FName->GetAsAnsiString()) {
            return false;
        }
    }
    return MembersEqual(FValue, pair->FValue);
}

TQvJSONValuePtr TQvJSONPair::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONPair>(parent);
}

void TQvJSONPair::CloneInto(TQvJSONValue& copy, void* context) const {
    auto& pair = static_cast<TQvJSONPair&>(copy);
    // The clones get the new pair as parent. Any name the blank pair was built with comes back
    // from SetName and is freed with the ignored result.
    pair.SetName(CloneMember<TQvJSONString>(FName, &pair, context));
    pair.SetValue(FValue != nullptr ? FValue->Clone(&pair, context) : nullptr);
    pair.SetPath(Path());
    pair.TQvJSONValue::SetSize(Size());
}

// ---------------------------------------------------------------------------
// Object

TQvJSONPair* TQvJSONObject::AddPair(TQvJSONPairPtr pair) {
    TQvJSONPair* added = pair.get();
    if (added == nullptr)
        throw JSONException(HxJsonConsts::SInvalidValue);
    added->SetParent(this);
    // The path goes to the value, not to the pair: in an object at "a", a pair named "b" gives its
    // value the path "a.b". A value that is a container passes the change on to its own members.
    if (added->Value() != nullptr)
        added->Value()->SetPath(Child(Path(), added->NameText()));
    FPairs.Add(pair.release());
    return added;
}

// A linear search that ignores ASCII case and returns the first match, so "ID" finds a pair named
// "Id". Null means there is none.
TQvJSONPair* TQvJSONObject::FindPair(const std::string& name) const {
    for (TQvJSONPair* pair : FPairs)
        if (SameName(pair->NameText(), name))
            return pair;
    return nullptr;
}

// Looks for this very pair, not for one with the same name; a pair the object does not hold is
// ignored. Extract takes it off the list before the whole subtree is freed, after which pointers
// into it are invalid.
void TQvJSONObject::RemovePair(TQvJSONPair* pair) {
    const int32_t index = FPairs.IndexOf(pair);
    if (index >= 0)
        FreeJSONTree(FPairs.Extract(index));
}

namespace {

// Compares the complete dotted path, so "a.b" matches only that place, again without regard to
// ASCII case.
bool PathMatches(const TQvJSONValue* value, const std::string& name) {
    return value != nullptr && SameName(value->Path(), name);
}

// Depth first; a pair is tested before anything inside its value. The members of
// the BSON kinds belong to no pair and are found by path only.
TQvJSONValue* Search(const TQvJSONValue* value, const std::string& name) {
    if (value == nullptr)
        return nullptr;
    switch (value->Tag()) {
    case jtObject:
        for (TQvJSONPair* pair : static_cast<const TQvJSONObject*>(value)->Pairs())
            if (TQvJSONValue* found = Search(pair, name))
                return found;
        return nullptr;
    case jtPair: {
        const auto* pair = static_cast<const TQvJSONPair*>(value);
        // Either the full path or the bare name is enough. A pair that matches but has no value
        // returns null, which the object's loop takes as not found, and the search goes on with
        // the next pair.
        if (PathMatches(pair->Value(), name) || SameName(pair->NameText(), name))
            return pair->Value();
        // Going down before trying the next pair means a nested match can win. In
        // {"a":{"b":1},"b":2}, searching "b" enters the value of "a" first and returns 1, not 2.
        return Search(pair->Value(), name);
    }
    case jtArray:
        for (TQvJSONValue* element : static_cast<const TQvJSONArray*>(value)->Elements()) {
            if (element == nullptr)
                continue;
            // Elements have no name, so only the path can match, such as "a.0" for the first
            // element of the array at "a".
            if (PathMatches(element, name))
                return element;
            if (TQvJSONValue* found = Search(element, name))
                return found;
        }
        return nullptr;
    case jtJavaCode: {
        TQvJSONValue* code = static_cast<const TQvJSONJavaCode*>(value)->Code();
        return PathMatches(code, name) ? code : nullptr;
    }
    case jtJavaScopeCode: {
        const auto* scoped = static_cast<const TQvJSONJavaScopeCode*>(value);
        if (PathMatches(scoped->Code(), name))
            return scoped->Code();
        if (PathMatches(scoped->Scope(), name))
            return scoped->Scope();
        // The scope is an ordinary object, so its pairs can also be found by bare name; the code
        // text has nothing below it to search.
        return Search(scoped->Scope(), name);
    }
    case jtRegex: {
        const auto* regex = static_cast<const TQvJSONRegex*>(value);
        if (PathMatches(regex->Pattern(), name))
            return regex->Pattern();
        return PathMatches(regex->Options(), name) ? regex->Options() : nullptr;
    }
    case jtTimestamp: {
        const auto* ts = static_cast<const TQvJSONTimestamp*>(value);
        if (PathMatches(ts->Time(), name))
            return ts->Time();
        return PathMatches(ts->Increment(), name) ? ts->Increment() : nullptr;
    }
    case jtDBPointer: {
        const auto* ptr = static_cast<const TQvJSONDBPointer*>(value);
        if (PathMatches(ptr->Ref(), name))
            return ptr->Ref();
        return PathMatches(ptr->GetId(), name) ? ptr->GetId() : nullptr;
    }
    case jtBinary: {
        const auto* bin = static_cast<const TQvJSONBinary*>(value);
        if (PathMatches(bin->Data(), name))
            return bin->Data();
        return PathMatches(bin->Subtype(), name) ? bin->Subtype() : nullptr;
    }
    // The remaining kinds hold no members to search. Their own path has already been tested by the
    // container that led here.
    default:
        return nullptr;
    }
}

} // namespace

// The search starts with the object's pairs, so the object itself is never the result, even when
// its own path is the one asked for. Null means nothing matched.
TQvJSONValue* TQvJSONObject::FindValue(const std::string& name) const {
    return Search(this, name);
}

void TQvJSONObject::SetPath(const std::string& value) {
    // An unchanged path leaves the members' paths as they are and ends the walk here, which keeps
    // adding an already named subtree cheap.
    if (value == Path())
        return;
    TQvJSONValue::SetPath(value);
    // Members not yet built take the container's path when they are.
    for (const auto& [index, node] : FPairs.Nodes()) {
        auto* pair = static_cast<TQvJSONPair*>(node);
        if (pair->Value() != nullptr)
            pair->Value()->SetPath(Child(value, pair->NameText()));
    }
}

// Member-wise: each own pair takes the first pair of the source with its name; the
// set and order of members never change.
void TQvJSONObject::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONObject& from = CastSource<TQvJSONObject>(source);
    for (TQvJSONPair* pair : FPairs)
        if (const TQvJSONPair* match = from.FindPair(pair->NameText()))
            pair->Assign(*match);
}

// The order of members counts: {"a":1,"b":2} and {"b":2,"a":1} are not equal. Comparing the counts
// first keeps the index valid in both lists.
bool TQvJSONObject::IsEqual(const TQvJSONValue* other) const {
    if (!TQvJSONValue::IsEqual(other))
        return false;
    const auto& pairs = static_cast<const TQvJSONObject*>(other)->FPairs;
    if (pairs.Count() != FPairs.Count())
        return false;
    for (int32_t i = 0; i < FPairs.Count(); ++i)
        if (!FPairs[i]->IsEqual(pairs[i]))
            return false;
    return true;
}

TQvJSONValuePtr TQvJSONObject::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONObject>(parent);
}

void TQvJSONObject::CloneInto(TQvJSONValue& copy, void* context) const {
    auto& object = static_cast<TQvJSONObject&>(copy);
    // The path goes on first: each member's copy then already carries the path its
    // place gives it, and adding it re-paths nothing (deep trees stay linear).
    object.SetPath(Path());
    for (const TQvJSONPair* pair : FPairs)
        object.AddPair(TQvJSONPairPtr(CastCopy<TQvJSONPair>(pair->Clone(&object, context)).release()));
    // The recorded size is carried over as it stands and not worked out again from the copied
    // members.
    object.TQvJSONValue::SetSize(Size());
}

// ---------------------------------------------------------------------------
// Array

int32_t TQvJSONArray::AddElement(TQvJSONValuePtr value) {
    if (value == nullptr)
        throw JSONException(HxJsonConsts::SInvalidValue);
    // Read before the element is added, so the count is the index it will get: the third element
    // of the array at "a" is named "a.2".
    const int32_t index = FElements.Count();
    value->SetPath(Child(Path(), std::to_string(index)));
    FElements.Add(value.release());
    return index;
}

void TQvJSONArray::RemoveElement(TQvJSONValue* value) {
    const int32_t index = FElements.IndexOf(value);
    if (index < 0)
        return;
    FreeJSONTree(FElements.Extract(index));
    // The elements behind the removed one have moved down by one and need new paths. Removing
    // index 1 of four renames the former 2 and 3 to 1 and 2; those in front keep theirs.
    for (int32_t j = index; j < FElements.Count(); ++j)
        if (TQvJSONValue* element = FElements[j])
            element->SetPath(Child(Path(), std::to_string(j)));
}

void TQvJSONArray::SetPath(const std::string& value) {
    if (value == Path())
        return;
    TQvJSONValue::SetPath(value);
    // Elements not yet built take the container's path when they are.
    for (const auto& [index, element] : FElements.Nodes())
        element->SetPath(Child(value, std::to_string(index)));
}

void TQvJSONArray::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONArray& from = CastSource<TQvJSONArray>(source);
    // Only the positions both arrays have are written, and the length never changes: [1,2,3]
    // assigned from [9,8] becomes [9,8,3].
    const int32_t count = std::min(FElements.Count(), from.FElements.Count());
    for (int32_t i = 0; i < count; ++i)
        AssignMember(FElements[i], from.FElements[i]);
}

bool TQvJSONArray::IsEqual(const TQvJSONValue* other) const {
    if (!TQvJSONValue::IsEqual(other))
        return false;
    const auto& elements = static_cast<const TQvJSONArray*>(other)->FElements;
    if (elements.Count() != FElements.Count())
        return false;
    // An element may be null, so the comparison goes through MembersEqual instead of calling
    // IsEqual on it directly.
    for (int32_t i = 0; i < FElements.Count(); ++i)
        if (!MembersEqual(FElements[i], elements[i]))
            return false;
    return true;
}

TQvJSONValuePtr TQvJSONArray::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONArray>(parent);
}

void TQvJSONArray::CloneInto(TQvJSONValue& copy, void* context) const {
    auto& array = static_cast<TQvJSONArray&>(copy);
    // Set before the elements are added, because AddElement derives each element's path from the
    // array's.
    array.SetPath(Path());
    for (const TQvJSONValue* element : FElements)
        if (element != nullptr)
            array.AddElement(element->Clone(&array, context));
    array.TQvJSONValue::SetSize(Size());
}

// ---------------------------------------------------------------------------
// Simple BSON kinds

void TQvJSONObjectId::SetOid(const TJSONOid& oid) {
    FOid = oid;
    SetSize(12);
}

void TQvJSONObjectId::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONObjectId& from = CastSource<TQvJSONObjectId>(source);
    FOid = from.FOid;
}

bool TQvJSONObjectId::IsEqual(const TQvJSONValue* other) const {
    const auto* id = dynamic_cast<const TQvJSONObjectId*>(other);
    return TQvJSONValue::IsEqual(other) && id != nullptr && id->FOid == FOid;
}

TQvJSONValuePtr TQvJSONObjectId::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONObjectId>(parent);
}

// Assign and NewInstance for kinds that keep a single FValue. IsEqual is written out for each
// class, since the integers compare by value and the other two by their bytes.
#define TESSALY_JSON_SCALAR(Class)                                                                           \
    void Class::Assign(const TQvJSONValue& source) {                                                         \
        TQvJSONValue::Assign(source);                                                                        \
        const Class& from = CastSource<Class>(source);                                                       \
        FValue = from.FValue;                                                                                \
    }                                                                                                        \
    TQvJSONValuePtr Class::NewInstance(TQvJSONValue* parent) const {                                         \
        return std::make_unique<Class>(parent);                                                              \
    }

TESSALY_JSON_SCALAR(TQvJSONInt32)
TESSALY_JSON_SCALAR(TQvJSONInt64)
TESSALY_JSON_SCALAR(TQvJSONDateTime)
TESSALY_JSON_SCALAR(TQvJSONDouble)
#undef TESSALY_JSON_SCALAR

bool TQvJSONInt32::IsEqual(const TQvJSONValue* other) const {
    const auto* v = dynamic_cast<const TQvJSONInt32*>(other);
    return TQvJSONValue::IsEqual(other) && v != nullptr && v->FValue == FValue;
}

bool TQvJSONInt64::IsEqual(const TQvJSONValue* other) const {
    const auto* v = dynamic_cast<const TQvJSONInt64*>(other);
    return TQvJSONValue::IsEqual(other) && v != nullptr && v->FValue == FValue;
}

bool TQvJSONDateTime::IsEqual(const TQvJSONValue* other) const {
    const auto* v = dynamic_cast<const TQvJSONDateTime*>(other);
    // Compares the stored bytes and not the numbers, as TQvJSONDouble does.
    return TQvJSONValue::IsEqual(other) && v != nullptr &&
           std::memcmp(&v->FValue, &FValue, sizeof FValue) == 0;
}

// Bytes are compared so that a NaN equals a copy of itself, which == would deny; in return 0.0 and
// -0.0 count as different.
bool TQvJSONDouble::IsEqual(const TQvJSONValue* other) const {
    const auto* v = dynamic_cast<const TQvJSONDouble*>(other);
    return TQvJSONValue::IsEqual(other) && v != nullptr &&
           std::memcmp(&v->FValue, &FValue, sizeof FValue) == 0;
}

TQvJSONBytes::TQvJSONBytes(TQvJSONValue* parent)
    : TQvJSONValue(jtBytes, parent), FValue(std::make_shared<TBytes>()) {}

// Shares the caller's array instead of copying it. Null is replaced by an empty array, so FValue
// always points to one and the other methods read it without a test.
void TQvJSONBytes::SetValue(std::shared_ptr<TBytes> value) {
    FValue = value != nullptr ? std::move(value) : std::make_shared<TBytes>();
    TQvJSONValue::SetSize(static_cast<int32_t>(FValue->size()));
}

void TQvJSONBytes::SetSize(int32_t n) {
    // Checked before the conversion to size_t, where a negative count would become an enormous
    // one.
    if (n < 0)
        throw ERangeError(FormatArgs, "Range check error: byte count %d", n);
    // A shared array is copied first, so the other holder keeps its bytes and length.
    if (FValue.use_count() > 1)
        FValue = std::make_shared<TBytes>(*FValue);
    FValue->resize(static_cast<size_t>(n));
    TQvJSONValue::SetSize(n);
}

// Gives null, not a pointer to nothing, when the size or the array is empty. The pointer holds
// only until the array is resized or replaced.
void* TQvJSONBytes::GetValuePtr() {
    return Size() <= 0 || FValue->empty() ? nullptr : FValue->data();
}

void TQvJSONBytes::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONBytes& from = CastSource<TQvJSONBytes>(source);
    SetValue(from.FValue);
    // The base version is called on purpose: this class's own SetSize would see that the array is
    // now shared and make a separate copy of it. Only the recorded size is to be taken from the
    // source here.
    TQvJSONValue::SetSize(from.Size());
}

bool TQvJSONBytes::IsEqual(const TQvJSONValue* other) const {
    const auto* v = dynamic_cast<const TQvJSONBytes*>(other);
    // Compares the bytes themselves, so two nodes with separate arrays of the same content are
    // equal.
    return TQvJSONValue::IsEqual(other) && v != nullptr && *v->FValue == *FValue;
}

TQvJSONValuePtr TQvJSONBytes::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONBytes>(parent);
}

// ---------------------------------------------------------------------------
// Composite BSON kinds

TQvJSONStringPtr TQvJSONJavaCode::SetCode(std::unique_ptr<TQvJSONString> code) {
    TQvJSONString* old = FCode;
    FCode = code.release();
    if (FCode != nullptr)
        FCode->SetParent(this);
    return TQvJSONStringPtr(old);
}

// The code text is named below this node: at "a" it becomes "a.code". A missing member is passed
// over.
void TQvJSONJavaCode::SetPath(const std::string& value) {
    TQvJSONValue::SetPath(value);
    PathMember(FCode, value, "code");
}

void TQvJSONJavaCode::Assign(const TQvJSONValue& source) {
    TQvJSONValue::Assign(source);
    const TQvJSONJavaCode& from = CastSource<TQvJSONJavaCode>(source);
    AssignMember(FCode, from.FCode);
}

bool TQvJSONJavaCode::IsEqual(const TQvJSONValue* other) const {
    return TQvJSONValue::IsEqual(other) &&
           MembersEqual(FCode, static_cast<const TQvJSONJavaCode*>(other)->FCode);
}

void TQvJSONJavaCode::TakeMembers(std::vector<TQvJSONValue*>& out) {
    if (FCode != nullptr)
        out.push_back(FCode);
    FCode = nullptr;
}

TQvJSONValuePtr TQvJSONJavaCode::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONJavaCode>(parent);
}

void TQvJSONJavaCode::CloneInto(TQvJSONValue& copy, void* context) const {
    auto& code = static_cast<TQvJSONJavaCode&>(copy);
    code.SetCode(CloneMember<TQvJSONString>(FCode, &code, context));
    // Comes after SetCode so that the member just put in place gets its path too.
    code.SetPath(Path());
    code.TQvJSONValue::SetSize(Size());
}

std::unique_ptr<TQvJSONObject, TQvJSONValueDeleter>
TQvJSONJavaScopeCode::SetScope(std::unique_ptr<TQvJSONObject> scope) {
    TQvJSONObject* old = FScope;
    FScope = scope.release();
    if (FScope != nullptr)
        FScope->SetParent(this);
    return std::unique_ptr<TQvJSONObject, TQvJSONValueDeleter>(old);
}

void TQvJSONJavaScopeCode::SetPath(const std::string& value) {
    TQvJSONJavaCode::SetPath(value);
    PathMember(FScope, value, "scope");
}

void TQvJSONJavaScopeCode::Assign(const TQvJSONValue& source) {
    // The inherited part copies path, size and code; only the scope is left to do here, and only
    // if both sides have one.
    TQvJSONJavaCode::Assign(source);
    const TQvJSONJavaScopeCode& from = CastSource<TQvJSONJavaScopeCode>(source);
    AssignMember(FScope, from.FScope);
}

bool TQvJSONJavaScopeCode::IsEqual(const TQvJSONValue* other) const {
    return TQvJSONJavaCode::IsEqual(other) &&
           MembersEqual(FScope, static_cast<const TQvJSONJavaScopeCode*>(other)->FScope);
}

// Has to end in the inherited version, which hands over the code text; without that call the code
// would not reach the list.
void TQvJSONJavaScopeCode::TakeMembers(std::vector<TQvJSONValue*>& out) {
    if (FScope != nullptr)
        out.push_back(FScope);
    FScope = nullptr;
    TQvJSONJavaCode::TakeMembers(out);
}

TQvJSONValuePtr TQvJSONJavaScopeCode::NewInstance(TQvJSONValue* parent) const {
    return std::make_unique<TQvJSONJavaScopeCode>(parent);
}

void TQvJSONJavaScopeCode::CloneInto(TQvJSONValue& copy, void* context) const {
    auto& code = static_cast<TQvJSONJavaScopeCode&>(copy);
    // The scope goes in first because the inherited CloneInto ends by calling the virtual SetPath
    // on the copy, and that call then names the scope as well as the code.
    code.SetScope(CloneMember<TQvJSONObject>(FScope, &code, context));
    TQvJSONJavaCode::CloneInto(copy, context);
}

// The flag changes only which member is named first; each keeps its own segment either way.
template <class A, class B>
void TQvJSONTwoMembers<A, B>::PathMembers(const std::string& path, const char* firstSegment,
                                          const char* secondSegment, bool secondFirst) {
    TQvJSONValue::SetPath(path);
    if (secondFirst) {
        PathMember(FSecond, path, secondSegment);
        PathMember(FFirst, path, firstSegment);
    } else {
        PathMember(FFirst, path, firstSegment);
        PathMember(FSecond, path, secondSegment);
    }
}

template <class A, class B> void TQvJSONTwoMembers<A, B>::AssignMembers(const TQvJSONTwoMembers& source) {
    AssignMember(FFirst, source.FFirst);
    AssignMember(FSecond, source.FSecond);
}

template <class A, class B> bool TQvJSONTwoMembers<A, B>::MembersEqual(const TQvJSONTwoMembers& other) const {
    // The qualification is needed, since inside the class the member function of the same name
    // hides the free one.
    return tessaly::MembersEqual(FFirst, other.FFirst) && tessaly::MembersEqual(FSecond, other.FSecond);
}

template <class A, class B>
void TQvJSONTwoMembers<A, B>::CloneMembers(TQvJSONTwoMembers& copy, void* context) const {
    copy.SwapFirst(CloneMember<A>(FFirst, &copy, context));
    copy.SwapSecond(CloneMember<B>(FSecond, &copy, context));
    // Called after both members are in place, so the class's own SetPath names them with its
    // segments.
    copy.SetPath(Path());
    copy.TQvJSONValue::SetSize(Size());
}

// Writes the overrides for a class with two members, which differ only in their path segments and
// naming order. In IsEqual the tag test must stay on the left, as it is what allows the
// static_cast on the right.
#define TESSALY_JSON_TWO_MEMBERS(Class, First, Second, SecondFirst)                                          \
    void Class::SetPath(const std::string& value) {                                                          \
        PathMembers(value, First, Second, SecondFirst);                                                      \
    }                                                                                                        \
    void Class::Assign(const TQvJSONValue& source) {                                                         \
        TQvJSONValue::Assign(source);                                                                        \
        AssignMembers(CastSource<Class>(source));                                                            \
    }                                                                                                        \
    bool Class::IsEqual(const TQvJSONValue* other) const {                                                   \
        return TQvJSONValue::IsEqual(other) && MembersEqual(*static_cast<const Class*>(other));              \
    }                                                                                                        \
    TQvJSONValuePtr Class::NewInstance(TQvJSONValue* parent) const {                                         \
        return std::make_unique<Class>(parent);                                                              \
    }                                                                                                        \
    void Class::CloneInto(TQvJSONValue& copy, void* context) const {                                         \
        CloneMembers(static_cast<Class&>(copy), context);                                                    \
    }

TESSALY_JSON_TWO_MEMBERS(TQvJSONRegex, "regex", "options", false)
TESSALY_JSON_TWO_MEMBERS(TQvJSONTimestamp, "t", "i", false)
TESSALY_JSON_TWO_MEMBERS(TQvJSONBinary, "type", "binary", true)
TESSALY_JSON_TWO_MEMBERS(TQvJSONDBPointer, "ref", "id", false)
#undef TESSALY_JSON_TWO_MEMBERS

// ---------------------------------------------------------------------------
// Text routines

bool IsQuoted(const std::string& s) {
    // The length test keeps a single quote character from counting as both the opening and the
    // closing quote.
    return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

// Text already in quotes is returned unchanged, so quoting twice adds nothing. Quotes inside the
// text are not escaped.
std::string QuoteString(const std::string& s) {
    return IsQuoted(s) ? s : "\"" + s + "\"";
}

// Removes one pair of quotes at most, and text without a quote at both ends is returned as it is.
// A text of just two quotes becomes empty.
std::string UnquoteString(const std::string& s) {
    return IsQuoted(s) ? s.substr(1, s.size() - 2) : s;
}

// Writes two capital digits a byte, the high half first: 0x1F becomes "1F". A count of zero or
// less gives an empty text without reading the bytes.
std::string BytesToHex(const uint8_t* bytes, int32_t count) {
    static constexpr char CDigits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(static_cast<size_t>(count > 0 ? count : 0) * 2);
    for (int32_t i = 0; i < count; ++i) {
        result += CDigits[bytes[i] >> 4];
        result += CDigits[bytes[i] & 0x0F];
    }
    return result;
}

namespace {

// The search resumes where the text was cut, so neighbouring occurrences are all removed. The text
// to remove must not be empty: it would be found again at the same place forever.
void RemoveAll(std::string& s, const std::string& what) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at))
        s.erase(at, what.size());
}

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

} // namespace

// Accepts the bare digits or the extended form {"$oid": "..."} by dropping spaces, punctuation and
// the key wherever they stand. Other characters stay in and fail one of the two checks below.
TJSONOid HexToObjectId(const std::string& s) {
    std::string digits = s;
    for (const char* what : {" ", "\"", ":", "{", "}", "$oid"})
        RemoveAll(digits, what);
    // Two digits for each of twelve bytes. Checking the length first keeps the reads in range: for
    // the last byte, k = 11, they are digits 22 and 23.
    if (digits.size() != 24)
        throw JSONException(HxJsonConsts::SInvalidObjectId);
    TJSONOid oid;
    for (size_t k = 0; k < oid.size(); ++k) {
        const int high = HexDigit(digits[2 * k]);
        const int low = HexDigit(digits[2 * k + 1]);
        if (high < 0 || low < 0)
            throw JSONException(HxJsonConsts::SInvalidObjectId);
        // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
        oid[k] = static_cast<uint8_t>(high * 16 + low);
    }
    return oid;
}

} // namespace tessaly
