#pragma once
// The JSON and BSON library: a document held as a tree of typed values (text, numbers
// kept as their text, Booleans, null, objects, arrays and the BSON kinds), with the
// writers and readers that move such a tree to and from JSON text and BSON bytes.
//
// Ownership: containers and composite kinds own their members through plain pointers
// so that a tree of any depth can be freed without recursion (see FreeJSONTree). A
// member setter takes the new member and hands the one it replaces back to the
// caller instead of freeing it. Every value carries its dotted path from the root,
// which the containers keep up to date.
//
// A tree read from JSON text (FromText, FromStream) keeps the members of its
// containers in the compact form the reader wrote them in (see HxJsonTape.h): a value
// becomes a node of its class when it is first asked for, through its container, with
// the parent, path, context, size and span it would have had if built at once. A
// change to a container's list first turns all its members into nodes.

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/CLRClasses.h"
#include "runtime/RtlDateTime.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlStreams.h"
#include "json/HxJsonPool.h"

namespace tessaly {

namespace HxJsonConsts {
constexpr const char* SCannotAccessValuePtr = "Cannot access ValuePtr";
constexpr const char* SInvalidValue = "Invalid value";
constexpr const char* SInvalidObjectId = "Invalid ObjectId";
} // namespace HxJsonConsts

// The kinds of values, and for the readers the kinds of tokens.
enum TQvJSONTag : uint8_t {
    jtNone,
    jtObject,
    jtObjectEnd,
    jtPair,
    jtArray,
    jtArrayEnd,
    jtString,
    jtNumber,
    jtBoolean,
    jtNull,
    jtComma,
    jtColon,
    jtObjectId,
    jtInt32,
    jtInt64,
    jtDateTime,
    jtJavaCode,
    jtUndefined,
    jtJavaScopeCode,
    jtRegex,
    jtTimestamp,
    jtBinary,
    jtDouble,
    jtBytes,
    jtMinKey,
    jtMaxKey,
    jtDBPointer,
    jtDecimal128
};
constexpr int JSONTagCount = jtDecimal128 + 1;

// The identifier of a tag as text ("jtObject"); "" for a value outside the enumeration.
const char* JSONTagName(TQvJSONTag tag);

enum TJSONStringType : uint8_t { jsAnsiString, jsWideString };

using TJSONOid = std::array<uint8_t, 12>;

// The BSON binary subtypes; the gap before bsUserDefined is the format's.
enum TJSONBinarySubtype : uint8_t {
    bsGeneric = 0,
    bsFunction = 1,
    bsBinaryOld = 2,
    bsUUIDOld = 3,
    bsUUID = 4,
    bsMD5 = 5,
    bsUserDefined = 128
};

class TQvJSONValue;

// Frees a value with everything under it, level by level through an explicit stack,
// so that a chain of any depth built in code never exhausts the call stack.
void FreeJSONTree(TQvJSONValue* value);

struct TQvJSONValueDeleter {
    void operator()(TQvJSONValue* value) const { FreeJSONTree(value); }
};

// ---------------------------------------------------------------------------
// Values

class TQvJSONValue : public TObject {
    TESSALY_CLASS(TQvJSONValue, TObject)
public:
    ~TQvJSONValue() override = default;
    TQvJSONValue(const TQvJSONValue&) = delete;
    TQvJSONValue& operator=(const TQvJSONValue&) = delete;

    // Nodes live in the node slabs: a parsed tree has one per value, member and name.
    static void* operator new(std::size_t size) { return JSONPoolAllocate(size); }
    static void operator delete(void* block, std::size_t size) noexcept { JSONPoolRelease(block, size); }

    TQvJSONTag Tag() const { return FTag; }
    TQvJSONValue* Parent() const { return FParent; }
    void SetParent(TQvJSONValue* parent) { FParent = parent; }
    int32_t Size() const { return FSize; }
    virtual void SetSize(int32_t value) { FSize = value; }
    const std::string& Path() const { return FPath; }
    virtual void SetPath(const std::string& value) { FPath = value; }
    void* Context() const { return FContext; }
    void SetContext(void* context) { FContext = context; }
    TStream* Stream() const { return FStream; }
    void SetStream(TStream* stream) { FStream = stream; }
    int64_t StartPosition() const { return FStartPosition; }
    void SetStartPosition(int64_t value) { FStartPosition = value; }
    int64_t EndPosition() const { return FEndPosition; }
    void SetEndPosition(int64_t value) { FEndPosition = value; }

    // The value as JSON text (a string's own text, bare, for the string kinds).
    virtual std::string GetAsString() const;
    // The address of the raw value; "Cannot access ValuePtr" for kinds without one.
    virtual void* GetValuePtr();
    // A deep copy under `parent`, carrying `context`.
    std::unique_ptr<TQvJSONValue> Clone(TQvJSONValue* parent, void* context) const;
    // Takes path and size from `source`, then the content where the kind has one. A
    // source of another class raises EInvalidCast after path and size are copied.
    virtual void Assign(const TQvJSONValue& source);
    // Same kind and same content (see each kind); containers compare members in order.
    virtual bool IsEqual(const TQvJSONValue* other) const;

    // Moves the owned members to `out` and forgets them (the tree tear-down).
    virtual void TakeMembers(std::vector<TQvJSONValue*>& out) { (void)out; }

protected:
    TQvJSONValue(TQvJSONTag tag, TQvJSONValue* parent);
    // A new, empty value of the same class under `parent`.
    virtual std::unique_ptr<TQvJSONValue> NewInstance(TQvJSONValue* parent) const = 0;
    // Fills a fresh copy's members (containers, composite kinds); the scalars copy
    // through Assign.
    virtual void CloneInto(TQvJSONValue& copy, void* context) const;
    // Frees what TakeMembers gives, without recursion; for the destructors.
    void FreeMembers();

private:
    // Builds nodes from a read document with their paths moved in.
    friend class TJSONTape;

    // The small fields share one word.
    TQvJSONTag FTag;

protected:
    // The string kinds' TJSONStringType, kept here beside the tag for the same reason.
    uint8_t FStringKind = 0;

private:
    int32_t FSize = 0;
    TQvJSONValue* FParent;
    std::string FPath;
    void* FContext = nullptr;
    TStream* FStream = nullptr;
    int64_t FStartPosition = 0;
    int64_t FEndPosition = 0;
};

using TQvJSONValuePtr = std::unique_ptr<TQvJSONValue>;
static_assert(alignof(TQvJSONValue) <= JSONPoolAlign, "the node slabs align blocks for the nodes");

class TQvJSONNull : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONNull, TQvJSONValue)
public:
    explicit TQvJSONNull(TQvJSONValue* parent) : TQvJSONValue(jtNull, parent) {}
    void* GetValuePtr() override { return nullptr; }

protected:
    TQvJSONNull(TQvJSONTag tag, TQvJSONValue* parent) : TQvJSONValue(tag, parent) {}
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

// Text held as 8-bit (UTF-8) or UTF-16 text. Size is the BSON string length of the
// held form: bytes + 1, or 2 x UTF-16 units + 2.
class TQvJSONString : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONString, TQvJSONValue)
public:
    TJSONStringType StringType() const { return static_cast<TJSONStringType>(FStringKind); }
    std::string GetValue() const;
    void SetValue(const std::string& text);

    virtual std::string GetAsAnsiString() const = 0;
    virtual void SetAsAnsiString(const std::string& value) = 0;
    virtual std::u16string GetAsWideString() const = 0;
    virtual void SetAsWideString(const std::u16string& value) = 0;
    virtual void SetValueLength(int32_t n) { SetSize(n); }

    std::string GetAsString() const override { return GetValue(); }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONString(TQvJSONTag tag, TQvJSONValue* parent, TJSONStringType type) : TQvJSONValue(tag, parent) {
        FStringKind = type;
    }
};

class TQvJSONAnsiString : public TQvJSONString {
    TESSALY_CLASS(TQvJSONAnsiString, TQvJSONString)
public:
    explicit TQvJSONAnsiString(TQvJSONValue* parent, const std::string& value = std::string());
    // Takes the text over instead of copying it.
    TQvJSONAnsiString(TQvJSONValue* parent, std::string&& value);

    const std::string& Value() const { return FValue; }
    std::string GetAsAnsiString() const override { return FValue; }
    void SetAsAnsiString(const std::string& value) override;
    std::u16string GetAsWideString() const override;
    void SetAsWideString(const std::u16string& value) override;
    void SetValueLength(int32_t n) override;
    void* GetValuePtr() override { return FValue.empty() ? nullptr : FValue.data(); }

protected:
    TQvJSONAnsiString(TQvJSONTag tag, TQvJSONValue* parent, const std::string& value);
    TQvJSONAnsiString(TQvJSONTag tag, TQvJSONValue* parent, std::string&& value);
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;

private:
    std::string FValue;
};

class TQvJSONWideString : public TQvJSONString {
    TESSALY_CLASS(TQvJSONWideString, TQvJSONString)
public:
    explicit TQvJSONWideString(TQvJSONValue* parent, const std::string& value = std::string());

    const std::u16string& Value() const { return FValue; }
    std::string GetAsAnsiString() const override;
    void SetAsAnsiString(const std::string& value) override;
    std::u16string GetAsWideString() const override { return FValue; }
    // Stores the UTF-16 text as given. Only where it passes through 8-bit text
    // (GetValue, GetAsAnsiString) does a lone surrogate become U+FFFD.
    void SetAsWideString(const std::u16string& value) override;
    void SetValueLength(int32_t n) override;
    void* GetValuePtr() override { return FValue.empty() ? nullptr : FValue.data(); }
    void Assign(const TQvJSONValue& source) override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;

private:
    std::u16string FValue;
};

// A number kept as its text; NumberType is its BSON kind (jtInt32, jtInt64 or jtDouble).
class TQvJSONNumber : public TQvJSONAnsiString {
    TESSALY_CLASS(TQvJSONNumber, TQvJSONAnsiString)
public:
    explicit TQvJSONNumber(TQvJSONValue* parent) : TQvJSONAnsiString(jtNumber, parent, "0") {}
    TQvJSONNumber(TQvJSONValue* parent, const std::string& value, TQvJSONTag numberType)
        : TQvJSONAnsiString(jtNumber, parent, value), FNumberType(numberType) {}
    TQvJSONNumber(TQvJSONValue* parent, std::string&& value, TQvJSONTag numberType)
        : TQvJSONAnsiString(jtNumber, parent, std::move(value)), FNumberType(numberType) {}

    TQvJSONTag NumberType() const { return FNumberType; }
    void SetNumberType(TQvJSONTag value) { FNumberType = value; }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;

private:
    TQvJSONTag FNumberType = jtInt32;
};

// A BSON Decimal128 kept as its text; the 16-byte form exists only in BSON.
class TQvJSONDecimal128 : public TQvJSONAnsiString {
    TESSALY_CLASS(TQvJSONDecimal128, TQvJSONAnsiString)
public:
    explicit TQvJSONDecimal128(TQvJSONValue* parent, const std::string& value = "0")
        : TQvJSONAnsiString(jtDecimal128, parent, value) {}

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

class TQvJSONBoolean : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONBoolean, TQvJSONValue)
public:
    explicit TQvJSONBoolean(TQvJSONValue* parent, bool value = false);

    bool Value() const { return FValue; }
    void SetValue(bool value) { FValue = value; }
    void* GetValuePtr() override { return &FValue; }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;

private:
    bool FValue;
};

// ---------------------------------------------------------------------------
// Containers

class TJSONTape;
class TQvJSONPair;

// What the owned lists share: their entries, held as nodes, or (in a container read
// from JSON text) still in the reader's compact form, which the read document's tape
// keeps; then FTape is set, and the first read of an entry builds the nodes of all
// the list's entries at once (each container below stays compact until it is read in
// turn). Reading a list, on any number of threads at once, never changes what it
// holds; a change first makes it a list of nodes (MakeNodes).
class TJSONMemberList {
public:
    TJSONMemberList(const TJSONMemberList&) = delete;
    TJSONMemberList& operator=(const TJSONMemberList&) = delete;

    int32_t Count() const { return HasNodes() ? static_cast<int32_t>(FItems.size()) : TapeCount(); }
    // The tape of a list whose entries are all still compact, or null.
    TJSONTape* CompactTape() const { return HasNodes() ? nullptr : FTape; }
    // The entries that are nodes with their indexes, in order, without building any:
    // none of a compact list.
    std::vector<std::pair<int32_t, TQvJSONValue*>> Nodes() const;

protected:
    TJSONMemberList(TQvJSONValue* owner, bool pairs) : FOwner(owner), FPairs(pairs) {}
    ~TJSONMemberList();
    // The entry at `index` (checked by the caller) as a node.
    TQvJSONValue* Member(int32_t index) const {
        return HasNodes() ? FItems[static_cast<size_t>(index)] : TapeMember(index);
    }
    int32_t IndexOfMember(const TQvJSONValue* item) const;
    // Makes a list from the tape a list of nodes, each with the path it has now,
    // before a change.
    void MakeNodes();
    // Moves every owned node out (the compact entries own the nodes among them too)
    // and leaves the list empty.
    void TakeMembers(std::vector<TQvJSONValue*>& out);

    // The nodes; in a list from the tape, written once (under the tape's lock) before
    // FBuilt is set and never changed while it is set.
    mutable std::vector<TQvJSONValue*> FItems;

private:
    friend class TJSONTape;
    bool HasNodes() const { return FTape == nullptr || FBuilt.load(std::memory_order_acquire); }
    int32_t TapeCount() const;
    TQvJSONValue* TapeMember(int32_t index) const;

    TQvJSONValue* FOwner;
    bool FPairs;
    mutable std::atomic<bool> FBuilt{false};
    TJSONTape* FTape = nullptr;
    // The container's first entry in the tape.
    size_t FOpen = 0;
};

// A list that owns its entries (freed by Clear and the destructor, in index order).
template <class T> class TQvJSONOwnedList : public TJSONMemberList {
public:
    explicit TQvJSONOwnedList(TQvJSONValue* owner) : TJSONMemberList(owner, std::is_same_v<T, TQvJSONPair>) {}
    ~TQvJSONOwnedList() { Clear(); }

    // EListError for an index outside 0 .. Count - 1.
    T* Items(int32_t index) const {
        CheckIndex(index);
        return static_cast<T*>(Member(index));
    }
    T* operator[](int32_t index) const { return Items(index); }
    // Puts `item` at `index` and hands back the entry it replaces, unfreed; neither
    // value's parent or path changes.
    std::unique_ptr<T, TQvJSONValueDeleter> SetItem(int32_t index,
                                                    std::unique_ptr<T, TQvJSONValueDeleter> item) {
        CheckIndex(index);
        MakeNodes();
        T* old = static_cast<T*>(FItems[static_cast<size_t>(index)]);
        FItems[static_cast<size_t>(index)] = item.release();
        return std::unique_ptr<T, TQvJSONValueDeleter>(old);
    }
    void Clear() {
        std::vector<TQvJSONValue*> items;
        TakeMembers(items);
        for (TQvJSONValue* item : items)
            FreeJSONTree(item);
    }
    int32_t IndexOf(const TQvJSONValue* item) const { return IndexOfMember(item); }
    void Add(T* item) {
        MakeNodes();
        FItems.push_back(item);
    }
    void Reserve(int32_t count) {
        MakeNodes();
        FItems.reserve(static_cast<size_t>(count < 0 ? 0 : count));
    }
    // Removes entry `index` without freeing it.
    T* Extract(int32_t index) {
        CheckIndex(index);
        MakeNodes();
        T* item = static_cast<T*>(FItems[static_cast<size_t>(index)]);
        FItems.erase(FItems.begin() + index);
        return item;
    }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T* const*;
        using reference = T*;
        const_iterator(const TQvJSONOwnedList* list, int32_t index) : FList(list), FIndex(index) {}
        T* operator*() const { return static_cast<T*>(FList->Member(FIndex)); }
        const_iterator& operator++() {
            ++FIndex;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++FIndex;
            return was;
        }
        bool operator==(const const_iterator& other) const { return FIndex == other.FIndex; }
        bool operator!=(const const_iterator& other) const { return FIndex != other.FIndex; }

    private:
        const TQvJSONOwnedList* FList;
        int32_t FIndex;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, Count()); }
    // Moves the entries out, for the tree tear-down.
    void TakeAll(std::vector<TQvJSONValue*>& out) { TakeMembers(out); }

private:
    void CheckIndex(int32_t index) const;
};

void RaiseJSONListIndexError(int32_t index);

template <class T> void TQvJSONOwnedList<T>::CheckIndex(int32_t index) const {
    if (index < 0 || index >= Count())
        RaiseJSONListIndexError(index);
}

class TQvJSONPair;
class TQvJSONObject;
class TQvJSONArray;
using TQvJSONPairPtr = std::unique_ptr<TQvJSONPair, TQvJSONValueDeleter>;
using TQvJSONPairs = TQvJSONOwnedList<TQvJSONPair>;
using TQvJSONElements = TQvJSONOwnedList<TQvJSONValue>;

// One member of an object: a name and a value, both owned.
class TQvJSONPair : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONPair, TQvJSONValue)
public:
    explicit TQvJSONPair(TQvJSONValue* parent) : TQvJSONValue(jtPair, parent) {}
    TQvJSONPair(TQvJSONValue* parent, const std::string& name, TJSONStringType stringType);
    ~TQvJSONPair() override { FreeMembers(); }

    TQvJSONString* Name() const { return FName; }
    TQvJSONValue* Value() const { return FValue; }
    // Both take the new member (the pair becomes its parent) and hand back the member
    // they replace, which the pair no longer owns and does not free.
    std::unique_ptr<TQvJSONString, TQvJSONValueDeleter> SetName(std::unique_ptr<TQvJSONString> name);
    TQvJSONValuePtr SetValue(TQvJSONValuePtr value);
    // The name as 8-bit text ("" without a name).
    std::string NameText() const;

    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;
    void TakeMembers(std::vector<TQvJSONValue*>& out) override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;

private:
    TQvJSONString* FName = nullptr;
    TQvJSONValue* FValue = nullptr;
};

class TQvJSONObject : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONObject, TQvJSONValue)
public:
    explicit TQvJSONObject(TQvJSONValue* parent) : TQvJSONValue(jtObject, parent), FPairs(this) {}
    ~TQvJSONObject() override { FreeMembers(); }

    TQvJSONPairs& Pairs() { return FPairs; }
    const TQvJSONPairs& Pairs() const { return FPairs; }
    // Takes the pair, appends it (names need not be unique) and paths its value.
    TQvJSONPair* AddPair(TQvJSONPairPtr pair);
    // The first pair whose name matches (ASCII letters in either case), or null.
    TQvJSONPair* FindPair(const std::string& name) const;
    // Removes and frees the pair; a pair not in the object is left alone.
    void RemovePair(TQvJSONPair* pair);
    // Depth first: the first value whose path, or whose member name, matches `name`.
    TQvJSONValue* FindValue(const std::string& name) const;

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;
    void TakeMembers(std::vector<TQvJSONValue*>& out) override { FPairs.TakeAll(out); }

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;

private:
    TQvJSONPairs FPairs;
};

class TQvJSONArray : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONArray, TQvJSONValue)
public:
    explicit TQvJSONArray(TQvJSONValue* parent) : TQvJSONValue(jtArray, parent), FElements(this) {}
    ~TQvJSONArray() override { FreeMembers(); }

    TQvJSONElements& Elements() { return FElements; }
    const TQvJSONElements& Elements() const { return FElements; }
    // Takes the value, appends it and returns its index; null raises "Invalid value".
    int32_t AddElement(TQvJSONValuePtr value);
    // Removes and frees the value and renumbers the elements behind it.
    void RemoveElement(TQvJSONValue* value);

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;
    void TakeMembers(std::vector<TQvJSONValue*>& out) override { FElements.TakeAll(out); }

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;

private:
    TQvJSONElements FElements;
};

// ---------------------------------------------------------------------------
// BSON kinds

class TQvJSONObjectId : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONObjectId, TQvJSONValue)
public:
    explicit TQvJSONObjectId(TQvJSONValue* parent) : TQvJSONValue(jtObjectId, parent) { FOid.fill(0); }
    const TJSONOid& GetOid() const { return FOid; }
    TJSONOid& Oid() { return FOid; }
    void SetOid(const TJSONOid& oid);
    void* GetValuePtr() override { return FOid.data(); }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;

private:
    TJSONOid FOid;
};

// The simple kinds that hold one plain value (32- and 64-bit integers, date-times,
// doubles); writing Value leaves Size alone.
template <class V, TQvJSONTag TagV, int32_t InitialSize> class TQvJSONScalar : public TQvJSONValue {
public:
    V Value() const { return FValue; }
    void SetValue(V value) { FValue = value; }
    void* GetValuePtr() override { return &FValue; }

protected:
    explicit TQvJSONScalar(TQvJSONValue* parent) : TQvJSONValue(TagV, parent) {
        TQvJSONValue::SetSize(InitialSize);
    }
    V FValue{};
};

class TQvJSONInt32 : public TQvJSONScalar<int32_t, jtInt32, 4> {
    TESSALY_CLASS(TQvJSONInt32, TQvJSONValue)
public:
    explicit TQvJSONInt32(TQvJSONValue* parent, int32_t value = 0) : TQvJSONScalar(parent) { FValue = value; }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

class TQvJSONInt64 : public TQvJSONScalar<int64_t, jtInt64, 8> {
    TESSALY_CLASS(TQvJSONInt64, TQvJSONValue)
public:
    explicit TQvJSONInt64(TQvJSONValue* parent, int64_t value = 0) : TQvJSONScalar(parent) { FValue = value; }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

class TQvJSONDateTime : public TQvJSONScalar<TDateTime, jtDateTime, 8> {
    TESSALY_CLASS(TQvJSONDateTime, TQvJSONValue)
public:
    explicit TQvJSONDateTime(TQvJSONValue* parent, TDateTime value = 0) : TQvJSONScalar(parent) {
        FValue = value;
    }
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

class TQvJSONDouble : public TQvJSONScalar<double, jtDouble, 0> {
    TESSALY_CLASS(TQvJSONDouble, TQvJSONValue)
public:
    explicit TQvJSONDouble(TQvJSONValue* parent, double value = 0) : TQvJSONScalar(parent) { FValue = value; }
    void Assign(const TQvJSONValue& source) override;
    // Bit for bit, so a NaN equals the same NaN and 0.0 differs from -0.0.
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

// A byte array that copies share until one of them is resized (SetSize copies a
// shared array first). Writing through GetValuePtr before that changes every holder.
class TQvJSONBytes : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONBytes, TQvJSONValue)
public:
    explicit TQvJSONBytes(TQvJSONValue* parent);

    const TBytes& GetValue() const { return *FValue; }
    const std::shared_ptr<TBytes>& SharedValue() const { return FValue; }
    void SetValue(std::shared_ptr<TBytes> value);
    void SetValue(TBytes value) { SetValue(std::make_shared<TBytes>(std::move(value))); }
    // Resizes the array to n bytes (new bytes zero); a negative n raises ERangeError.
    void SetSize(int32_t n) override;
    void* GetValuePtr() override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;

private:
    std::shared_ptr<TBytes> FValue;
};

class TQvJSONUndefined : public TQvJSONNull {
    TESSALY_CLASS(TQvJSONUndefined, TQvJSONNull)
public:
    explicit TQvJSONUndefined(TQvJSONValue* parent) : TQvJSONNull(jtUndefined, parent) { SetSize(4); }

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

class TQvJSONMinKey : public TQvJSONNull {
    TESSALY_CLASS(TQvJSONMinKey, TQvJSONNull)
public:
    explicit TQvJSONMinKey(TQvJSONValue* parent) : TQvJSONNull(jtMinKey, parent) { SetSize(1); }

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

class TQvJSONMaxKey : public TQvJSONNull {
    TESSALY_CLASS(TQvJSONMaxKey, TQvJSONNull)
public:
    explicit TQvJSONMaxKey(TQvJSONValue* parent) : TQvJSONNull(jtMaxKey, parent) { SetSize(1); }

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
};

using TQvJSONStringPtr = std::unique_ptr<TQvJSONString, TQvJSONValueDeleter>;
using TQvJSONInt32Ptr = std::unique_ptr<TQvJSONInt32, TQvJSONValueDeleter>;

// The composite kinds own their members; each member has a fixed path segment below
// the value, re-set on every SetPath. Every member setter takes the new member (the
// value becomes its parent) and hands back the one it replaces, unfreed.
class TQvJSONJavaCode : public TQvJSONValue {
    TESSALY_CLASS(TQvJSONJavaCode, TQvJSONValue)
public:
    explicit TQvJSONJavaCode(TQvJSONValue* parent) : TQvJSONValue(jtJavaCode, parent) {}
    ~TQvJSONJavaCode() override { FreeMembers(); }

    TQvJSONString* Code() const { return FCode; }
    TQvJSONStringPtr SetCode(std::unique_ptr<TQvJSONString> code);

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;
    void TakeMembers(std::vector<TQvJSONValue*>& out) override;

protected:
    TQvJSONJavaCode(TQvJSONTag tag, TQvJSONValue* parent) : TQvJSONValue(tag, parent) {}
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;

private:
    TQvJSONString* FCode = nullptr;
};

class TQvJSONJavaScopeCode : public TQvJSONJavaCode {
    TESSALY_CLASS(TQvJSONJavaScopeCode, TQvJSONJavaCode)
public:
    explicit TQvJSONJavaScopeCode(TQvJSONValue* parent) : TQvJSONJavaCode(jtJavaScopeCode, parent) {}
    ~TQvJSONJavaScopeCode() override { FreeMembers(); }

    TQvJSONObject* Scope() const { return FScope; }
    std::unique_ptr<TQvJSONObject, TQvJSONValueDeleter> SetScope(std::unique_ptr<TQvJSONObject> scope);

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;
    void TakeMembers(std::vector<TQvJSONValue*>& out) override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;

private:
    TQvJSONObject* FScope = nullptr;
};

// The shape shared by the kinds with two members (regular expression, timestamp,
// binary data, DB pointer).
template <class A, class B> class TQvJSONTwoMembers : public TQvJSONValue {
public:
    ~TQvJSONTwoMembers() override { FreeMembers(); }
    void TakeMembers(std::vector<TQvJSONValue*>& out) override {
        if (FFirst != nullptr)
            out.push_back(FFirst);
        if (FSecond != nullptr)
            out.push_back(FSecond);
        FFirst = nullptr;
        FSecond = nullptr;
    }

protected:
    TQvJSONTwoMembers(TQvJSONTag tag, TQvJSONValue* parent) : TQvJSONValue(tag, parent) {}
    std::unique_ptr<A, TQvJSONValueDeleter> SwapFirst(std::unique_ptr<A> value) {
        A* old = FFirst;
        FFirst = value.release();
        if (FFirst != nullptr)
            FFirst->SetParent(this);
        return std::unique_ptr<A, TQvJSONValueDeleter>(old);
    }
    std::unique_ptr<B, TQvJSONValueDeleter> SwapSecond(std::unique_ptr<B> value) {
        B* old = FSecond;
        FSecond = value.release();
        if (FSecond != nullptr)
            FSecond->SetParent(this);
        return std::unique_ptr<B, TQvJSONValueDeleter>(old);
    }
    // Paths the members with their segments, in the given order.
    void PathMembers(const std::string& path, const char* firstSegment, const char* secondSegment,
                     bool secondFirst);
    void AssignMembers(const TQvJSONTwoMembers& source);
    bool MembersEqual(const TQvJSONTwoMembers& other) const;
    void CloneMembers(TQvJSONTwoMembers& copy, void* context) const;

    A* FFirst = nullptr;
    B* FSecond = nullptr;
};

class TQvJSONRegex : public TQvJSONTwoMembers<TQvJSONString, TQvJSONString> {
    TESSALY_CLASS(TQvJSONRegex, TQvJSONValue)
public:
    explicit TQvJSONRegex(TQvJSONValue* parent) : TQvJSONTwoMembers(jtRegex, parent) {}
    TQvJSONString* Pattern() const { return FFirst; }
    TQvJSONString* Options() const { return FSecond; }
    TQvJSONStringPtr SetPattern(std::unique_ptr<TQvJSONString> value) { return SwapFirst(std::move(value)); }
    TQvJSONStringPtr SetOptions(std::unique_ptr<TQvJSONString> value) { return SwapSecond(std::move(value)); }

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;
};

class TQvJSONTimestamp : public TQvJSONTwoMembers<TQvJSONInt32, TQvJSONInt32> {
    TESSALY_CLASS(TQvJSONTimestamp, TQvJSONValue)
public:
    explicit TQvJSONTimestamp(TQvJSONValue* parent) : TQvJSONTwoMembers(jtTimestamp, parent) {}
    TQvJSONInt32* Time() const { return FFirst; }
    TQvJSONInt32* Increment() const { return FSecond; }
    TQvJSONInt32Ptr SetTime(std::unique_ptr<TQvJSONInt32> value) { return SwapFirst(std::move(value)); }
    TQvJSONInt32Ptr SetIncrement(std::unique_ptr<TQvJSONInt32> value) { return SwapSecond(std::move(value)); }

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;
};

class TQvJSONBinary : public TQvJSONTwoMembers<TQvJSONInt32, TQvJSONBytes> {
    TESSALY_CLASS(TQvJSONBinary, TQvJSONValue)
public:
    explicit TQvJSONBinary(TQvJSONValue* parent) : TQvJSONTwoMembers(jtBinary, parent) {}
    TQvJSONInt32* Subtype() const { return FFirst; }
    TQvJSONBytes* Data() const { return FSecond; }
    TQvJSONInt32Ptr SetSubtype(std::unique_ptr<TQvJSONInt32> value) { return SwapFirst(std::move(value)); }
    std::unique_ptr<TQvJSONBytes, TQvJSONValueDeleter> SetData(std::unique_ptr<TQvJSONBytes> value) {
        return SwapSecond(std::move(value));
    }

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;
};

class TQvJSONDBPointer : public TQvJSONTwoMembers<TQvJSONString, TQvJSONObjectId> {
    TESSALY_CLASS(TQvJSONDBPointer, TQvJSONValue)
public:
    explicit TQvJSONDBPointer(TQvJSONValue* parent) : TQvJSONTwoMembers(jtDBPointer, parent) {}
    TQvJSONString* Ref() const { return FFirst; }
    TQvJSONObjectId* GetId() const { return FSecond; }
    TQvJSONStringPtr SetRef(std::unique_ptr<TQvJSONString> value) { return SwapFirst(std::move(value)); }
    std::unique_ptr<TQvJSONObjectId, TQvJSONValueDeleter> SetId(std::unique_ptr<TQvJSONObjectId> value) {
        return SwapSecond(std::move(value));
    }

    void SetPath(const std::string& value) override;
    void Assign(const TQvJSONValue& source) override;
    bool IsEqual(const TQvJSONValue* other) const override;

protected:
    TQvJSONValuePtr NewInstance(TQvJSONValue* parent) const override;
    void CloneInto(TQvJSONValue& copy, void* context) const override;
};

// ---------------------------------------------------------------------------
// Writers

namespace HxJsonWriterConsts {
constexpr const char* SAbstractWrite = "Abstract Error: %s";
constexpr const char* SNoStream = "QvJson: the writer has no stream";
constexpr const char* STooDeep = "JSON nesting is deeper than %d levels";
constexpr const char* SNotANumber = "Invalid JSON number: %s";
} // namespace HxJsonWriterConsts

// The JSON number grammar; allowPlus also takes the leading "+" the text reader reads.
bool IsJSONNumberText(std::string_view text, bool allowPlus);
// The text with each maximal subpart of an ill-formed UTF-8 sequence (an overlong
// form, a surrogate, a cut sequence, a stray byte) replaced by one U+FFFD: the
// Unicode recommendation, which Python's decode('utf-8', 'replace') follows.
std::string JSONValidUtf8(const std::string& text);
// UTF-8 to UTF-16 with the same repair, so a string reads the same whether the tree
// holds it as 8-bit or as UTF-16 text.
std::u16string JSONUtf8ToUtf16(std::string_view text);
// The backslash escapes of a string's text (n bytes, quotes removed) decoded into
// `result`, as the text reader decodes string values.
void JSONUnescape(std::string& result, const char* text, size_t n);

// How deep objects and arrays may nest in what the library reads and writes.
constexpr int32_t DefaultJSONMaxDepth = 512;
// The deepest a caller may raise that limit to. The readers and writers recurse once a
// level, and a limit past this would let text deep enough outgrow a worker thread's
// 4 MiB stack and end the process, where the limit is there to refuse such text with
// an error (an optimised build spends a few hundred bytes of stack a level).
constexpr int32_t MaxJSONMaxDepth = 4096;
// `value` when it lies within 1 to MaxJSONMaxDepth; else JSONException
// "The JSON nesting limit N is outside 1 to 4096".
int32_t CheckedJSONMaxDepth(int32_t value);

// The nesting depth of a tree (objects, arrays and code scopes count one level each),
// measured without recursion; the walk stops once it passes `limit`.
int32_t JSONTreeDepth(const TQvJSONValue* value, int32_t limit);
// Raises JSONException "JSON nesting is deeper than %d levels" above `maxDepth`.
void CheckJSONTreeDepth(const TQvJSONValue* value, int32_t maxDepth);

class TQvJSONTimestamp;

// One operation per token or value kind; the caller orders the tokens, the writer
// decides their bytes.
class TCustomJSONWriter : public TObject {
    TESSALY_CLASS(TCustomJSONWriter, TObject)
public:
    ~TCustomJSONWriter() override = default;

    virtual void Clear() = 0;
    virtual void WriteTag(const TQvJSONValue* value) { (void)value; }
    virtual void WriteIndex(int32_t index) { (void)index; }
    virtual void WriteObjectBegin(int32_t size) = 0;
    virtual void WriteObjectEnd() = 0;
    virtual void WriteArrayBegin(int32_t size) = 0;
    virtual void WriteArrayEnd() = 0;
    virtual void WriteJavaScopeCodeBegin(int32_t size) = 0;
    virtual void WriteJavaCodeBegin() = 0;
    virtual void WriteJavaCodeEnd() = 0;
    virtual void WriteScopeBegin() = 0;
    virtual void WriteScopeEnd() = 0;
    virtual void WriteRegexBegin() = 0;
    virtual void WriteRegexPatternEnd() = 0;
    virtual void WriteRegexOptionsBegin() = 0;
    virtual void WriteRegexEnd() = 0;
    virtual void WriteDBPointerBegin() = 0;
    virtual void WriteDBPointerIdBegin() = 0;
    virtual void WriteObjectIdValue(const TJSONOid& oid) = 0;
    virtual void WriteDBPointerEnd() = 0;
    virtual void WriteValueSeparator() = 0;
    virtual void WriteNameSeparator() = 0;
    virtual void WriteQuote() = 0;
    virtual void WriteNumber(const std::string& text, TQvJSONTag kind) = 0;
    virtual void WriteAnsiString(const std::string& value, bool withLength, bool escape) = 0;
    virtual void WriteWideString(const std::u16string& value, bool withLength, bool escape) = 0;
    virtual void WriteBoolean(bool value) = 0;
    virtual void WriteNull() = 0;
    virtual void WriteObjectId(const TJSONOid& oid) = 0;
    virtual void WriteInt32(int32_t value) = 0;
    virtual void WriteInt64(int64_t value, bool extended) = 0;
    virtual void WriteDateTime(TDateTime value) = 0;
    virtual void WriteUndefined() = 0;
    virtual void WriteRegex(const std::string& pattern, const std::string& options) = 0;
    virtual void WriteTimestamp(const TQvJSONTimestamp& value) = 0;
    virtual void WriteBinary(const TBytes& data, uint8_t subtype) = 0;
    virtual void WriteDouble(double value) = 0;
    virtual void WriteMinKey() = 0;
    virtual void WriteMaxKey() = 0;
    virtual void WriteDecimal128(const std::string& text) = 0;

    void WriteString(const std::string& value, bool withLength, bool escape) {
        WriteAnsiString(value, withLength, escape);
    }
};

// A writer with a target stream, its own or the caller's.
class TJSONStreamWriter : public TCustomJSONWriter {
    TESSALY_CLASS(TJSONStreamWriter, TCustomJSONWriter)
public:
    ~TJSONStreamWriter() override;

    TStream* Stream() const { return FStream; }
    bool OwnsStream() const { return FOwnsStream; }
    // Takes the caller's stream (not owned); an owned stream held before is freed.
    void SetStream(TStream* stream);
    // Empties the stream; raises EAssertionFailed without one.
    void Clear() override;

protected:
    TJSONStreamWriter() = default;
    explicit TJSONStreamWriter(TStream* stream) : FStream(stream) {}
    void SetOwnedStream(TStream* stream) {
        FStream = stream;
        FOwnsStream = true;
    }
    void WriteRaw(const void* data, size_t count);

private:
    TStream* FStream = nullptr;
    bool FOwnsStream = false;
};

// Compact JSON text with the extended-JSON objects of the BSON kinds.
class TJSONTextWriter : public TJSONStreamWriter {
    TESSALY_CLASS(TJSONTextWriter, TJSONStreamWriter)
public:
    // Writes into a memory stream of its own.
    TJSONTextWriter();
    // Writes into the caller's stream, which stays the caller's.
    explicit TJSONTextWriter(TStream* stream) : TJSONStreamWriter(stream) {}

    TQvJSONTag LastTag() const { return FLastTag; }

    void Clear() override;
    void WriteObjectBegin(int32_t size) override;
    void WriteObjectEnd() override;
    void WriteArrayBegin(int32_t size) override;
    void WriteArrayEnd() override;
    void WriteJavaScopeCodeBegin(int32_t size) override { (void)size; }
    void WriteJavaCodeBegin() override;
    void WriteJavaCodeEnd() override;
    void WriteScopeBegin() override;
    void WriteScopeEnd() override { FLastTag = jtJavaScopeCode; }
    void WriteRegexBegin() override;
    void WriteRegexPatternEnd() override { FLastTag = jtRegex; }
    void WriteRegexOptionsBegin() override;
    void WriteRegexEnd() override;
    void WriteDBPointerBegin() override;
    void WriteDBPointerIdBegin() override;
    void WriteObjectIdValue(const TJSONOid& oid) override;
    void WriteDBPointerEnd() override;
    void WriteValueSeparator() override;
    void WriteNameSeparator() override;
    void WriteQuote() override;
    void WriteNumber(const std::string& text, TQvJSONTag kind) override;
    void WriteAnsiString(const std::string& value, bool withLength, bool escape) override;
    void WriteWideString(const std::u16string& value, bool withLength, bool escape) override;
    void WriteBoolean(bool value) override;
    void WriteNull() override;
    void WriteObjectId(const TJSONOid& oid) override;
    void WriteInt32(int32_t value) override;
    void WriteInt64(int64_t value, bool extended) override;
    void WriteDateTime(TDateTime value) override;
    void WriteUndefined() override;
    void WriteRegex(const std::string& pattern, const std::string& options) override;
    void WriteTimestamp(const TQvJSONTimestamp& value) override;
    void WriteBinary(const TBytes& data, uint8_t subtype) override;
    void WriteDouble(double value) override;
    void WriteMinKey() override;
    void WriteMaxKey() override;
    void WriteDecimal128(const std::string& text) override;
    virtual void WriteText(const std::string& text, bool escape);

    void WriteBytes(const uint8_t* data, size_t count, bool escape);
    void WriteQuotedText(const std::string& text, bool escape);
    void WriteWideText(const std::u16string& text);
    TBytes GetAsBytes();
    std::string GetAsString();

    // The text size of each value below `value`, stored in its Size; values with a
    // path are listed in `list` (children before their container) when one is given.
    using TSizeList = std::vector<std::pair<std::string, TQvJSONValue*>>;
    static int32_t CalcSize(TQvJSONValue* value, TSizeList* list = nullptr,
                            int32_t maxDepth = DefaultJSONMaxDepth);

private:
    void WriteChar(char ch);
    void WriteKey(const char* key);
    void StepBackComma();
    TQvJSONTag FLastTag = jtNone;
};

// The shortest text that reads back to the same double ("1", "0.5", "1E20"); NaN and
// the infinities, which JSON cannot hold, are "null".
std::string JSONDoubleToText(double value);
// "YYYY-MM-DD hh:nn:ss.zzz"; raises EConvertError outside years 1..9999.
std::string JSONDateTimeToText(TDateTime value);
// The forms "YYYY-MM-DD" and "YYYY-MM-DD hh:nn[:ss[.z..]]" (a "T" may stand for the blank).
bool JSONTextToDateTime(const std::string& text, TDateTime& value);

// Walks a value tree through a writer: JSON text or BSON.
class TJSONSerializer : public TObject {
    TESSALY_CLASS(TJSONSerializer, TObject)
public:
    TJSONSerializer() = default;
    ~TJSONSerializer() override;

    int32_t MaxDepth() const { return FMaxDepth; }
    void SetMaxDepth(int32_t value) { FMaxDepth = CheckedJSONMaxDepth(value); }
    TCustomJSONWriter* Writer() const { return FWriter.get(); }

    // The JSON text of `value` ("" for null). Trees deeper than MaxDepth are refused
    // before anything is written.
    void ToText(const TQvJSONValue* value, std::string& text);
    std::string ToText(const TQvJSONValue* value) {
        std::string text;
        ToText(value, text);
        return text;
    }
    // The BSON of `value` into `stream`, which is emptied first and stays empty when
    // the tree cannot be written.
    void ToBinary(TQvJSONValue* value, TStream* stream);
    // The JSON text of `value` appended to the caller's stream, through a writer made
    // for the call, so a later ToText never touches that stream.
    void ToStream(const TQvJSONValue* value, TStream* stream);

    void WriteValue(const TQvJSONValue* value);

private:
    void WriteStringValue(const TQvJSONString* s, bool withLength, bool escape);
    void WriteObject(const TQvJSONObject* value);
    void WriteArray(const TQvJSONArray* value);
    TCustomJSONWriter* FCurrent = nullptr;
    // Writing JSON text: the compact members of a tree read from text are written
    // from where they are, without building their nodes.
    bool FCompactOut = false;
    std::unique_ptr<TCustomJSONWriter> FWriter;
    int32_t FMaxDepth = DefaultJSONMaxDepth;
};

// ---------------------------------------------------------------------------
// Readers

namespace HxJsonReaderConsts {
constexpr const char* SAbstractRead = "Abstract Error: %s";
constexpr const char* SInvalidObject = "Invalid Object";
constexpr const char* SInvalidArray = "Invalid Array";
constexpr const char* SInvalidNumber = "Invalid Number";
constexpr const char* SInvalidBoolean = "Invalid Boolean";
constexpr const char* SInvalidUndefined = "Invalid Undefined";
constexpr const char* SInvalidInteger = "Invalid Integer";
constexpr const char* SInvalidInt64 = "Invalid Int64";
constexpr const char* SInvalidDateTime = "Invalid DateTime";
constexpr const char* SInvalidTimeStamp = "Invalid TimeStamp";
constexpr const char* SInvalidKey = "Invalid Key";
constexpr const char* SInvalidDBPointer = "Invalid DBPointer";
constexpr const char* SInvalidRegex = "Invalid Regex";
constexpr const char* SInvalidJavaScript = "Invalid JavaScript";
constexpr const char* SInvalidBinary = "Invalid Binary";
constexpr const char* SInvalidDouble = "Invalid Double";
constexpr const char* SInvalidDecimal128 = "Invalid Decimal128";
constexpr const char* SNoValueAt = "Invalid JSON: no value at offset %s";
constexpr const char* SStrictAt = "Invalid JSON at offset %s: %s";
constexpr const char* SStrictNameNotString = "a member name that is not a string";
// What strict reading names where a token cannot stand (TJSONTextReader::RaiseStrictTag).
constexpr const char* SStrictTextEnds = "the end of the text";
constexpr const char* SStrictStringOpen = "a string left open";
constexpr const char* SStrictNotJsonString = "a string that is not JSON";
constexpr const char* SStrictBracket = "a bracket out of place";
constexpr const char* SStrictColon = "a colon out of place";
constexpr const char* SStrictComma = "a comma out of place";
constexpr const char* SStrictCharacter = "a character that is not JSON";
constexpr const char* SStrictMissingColon = "a missing colon";
constexpr const char* SStrictControl = "a control character outside a string";
constexpr const char* SStrictNumber = "a number that is not JSON";
// Text in a wider encoding without its byte order mark, told by where its zero bytes
// fall in the first characters (all of them ASCII in any JSON text).
constexpr const char* SWideText16 = "UTF-16 text";
constexpr const char* SWideText32 = "UTF-32 text";
} // namespace HxJsonReaderConsts

// A set of tags, bit n for the tag of value n.
struct TJSONTagSet {
    uint32_t Bits = 0;
    TJSONTagSet() = default;
    TJSONTagSet(std::initializer_list<TQvJSONTag> tags) {
        for (TQvJSONTag tag : tags)
            Bits |= uint32_t(1) << tag;
    }
    bool Has(TQvJSONTag tag) const { return (Bits >> tag) & 1u; }
};

// One operation per token or value kind: the caller asks for a tag and then calls
// the read that fits it. The operations a reader leaves out raise EAbstractError.
class TCustomJSONReader : public TObject {
    TESSALY_CLASS(TCustomJSONReader, TObject)
public:
    ~TCustomJSONReader() override = default;

    TQvJSONTag Tag() const { return FTag; }
    TJSONTagSet ArrayEndTags() const { return FArrayEndTags; }
    TJSONTagSet InvalidArrayTags() const { return FInvalidArrayTags; }

    virtual void BeginRead() { Abstract("BeginRead"); }
    virtual void EndRead() { Abstract("EndRead"); }
    virtual TQvJSONTag ReadTag() { Abstract("ReadTag"); }
    virtual TQvJSONTag ReadValueTag(TQvJSONTag elementTag) {
        (void)elementTag;
        Abstract("ReadValueTag");
    }
    virtual int32_t ReadObjectSize() { Abstract("ReadObjectSize"); }
    virtual int32_t ReadArraySize() { Abstract("ReadArraySize"); }
    virtual void SkipElementName(std::string& name) {
        (void)name;
        Abstract("SkipElementName");
    }
    virtual void ReadAnsiString(std::string& value, bool isName, bool unescape, int32_t& size);
    virtual void ReadWideString(std::u16string& value, bool isName, bool unescape, int32_t& size);
    virtual bool ReadValueSeparator() { Abstract("ReadValueSeparator"); }
    virtual bool ReadElementSeparator() { Abstract("ReadElementSeparator"); }
    virtual void ReadNumber(std::string& text, TQvJSONTag& kind);
    virtual bool ReadBoolean() { Abstract("ReadBoolean"); }
    virtual TJSONOid ReadObjectId() { Abstract("ReadObjectId"); }
    virtual void ReadUndefined() { Abstract("ReadUndefined"); }
    virtual int32_t ReadInt32() { Abstract("ReadInt32"); }
    virtual int64_t ReadInt64() { Abstract("ReadInt64"); }
    virtual TDateTime ReadDateTime() { Abstract("ReadDateTime"); }
    virtual int32_t ReadTimestampTime() { Abstract("ReadTimestampTime"); }
    virtual int32_t ReadTimestampIncrement() { Abstract("ReadTimestampIncrement"); }
    virtual void ReadMinMaxKey() { Abstract("ReadMinMaxKey"); }
    virtual TJSONOid ReadDBPointerId() { Abstract("ReadDBPointerId"); }
    virtual void ReadRegexOptionsKey() { Abstract("ReadRegexOptionsKey"); }
    virtual void ReadRegexEnd() { Abstract("ReadRegexEnd"); }
    virtual void ReadJavaScopeCodeSize() { Abstract("ReadJavaScopeCodeSize"); }
    virtual void ReadJavaCode(std::string& code, bool& hasScope, int32_t& size);
    virtual void ReadJavaScopeEnd() { Abstract("ReadJavaScopeEnd"); }
    virtual int32_t ReadBinary(TBytes& data, int32_t& subtype);
    virtual double ReadDouble() { Abstract("ReadDouble"); }
    virtual void ReadDecimal128(std::string& text);
    int64_t GetTagPosition() const { return FTagPosition; }
    virtual int64_t GetPosition() { Abstract("GetPosition"); }

    // Raises JSONException `message` unless `condition`.
    static void Check(bool condition, const char* message);
    void ReadString(std::string& value, bool isName, bool unescape, int32_t& size) {
        ReadAnsiString(value, isName, unescape, size);
    }
    void ReadString(std::string& value) {
        int32_t size = 0;
        ReadAnsiString(value, false, false, size);
    }

protected:
    TCustomJSONReader() = default;
    [[noreturn]] static void Abstract(const char* operation);

    TQvJSONTag FTag = jtNone;
    int64_t FTagPosition = 0;
    TJSONTagSet FArrayEndTags;
    TJSONTagSet FInvalidArrayTags;
};

class TJSONStreamReader : public TCustomJSONReader {
    TESSALY_CLASS(TJSONStreamReader, TCustomJSONReader)
public:
    ~TJSONStreamReader() override;

    TStream* Stream() const { return FStream; }
    int64_t StartPosition() const { return FStartPosition; }
    bool OwnsStream() const { return FOwnsStream; }
    int64_t Size() const { return FSize; }
    // Reads the caller's stream (not owned) from its position, `size` bytes (-1: to
    // its end); an owned stream held before is freed.
    void SetStream(TStream* stream, int64_t size = -1);

protected:
    TJSONStreamReader() = default;
    void TakeOwnedStream(TStream* stream);

    TStream* FStream = nullptr;
    int64_t FStartPosition = 0;
    bool FOwnsStream = true;
    int64_t FSize = -1;
};

class TJSONParser;
class TJSONTapeBuilder;

// JSON text through the lexer, with the extended-JSON objects of the BSON kinds.
class TJSONTextReader : public TJSONStreamReader {
    TESSALY_CLASS(TJSONTextReader, TJSONStreamReader)
public:
    TJSONTextReader();
    ~TJSONTextReader() override;

    int32_t Code() const { return FCode; }
    const std::string& Lexem() const { return FLexem; }
    // Where the last lexeme read began.
    int64_t LexemOffset();

    void SetBytes(const TBytes& data);
    void SetText(const std::string& text);

    void BeginRead() override;
    void EndRead() override;
    TQvJSONTag ReadTag() override;
    TQvJSONTag ReadValueTag(TQvJSONTag) override { return ReadTag(); }
    int32_t ReadObjectSize() override { return 0; }
    int32_t ReadArraySize() override { return 0; }
    void SkipElementName(std::string& name) override { name.clear(); }
    void ReadAnsiString(std::string& value, bool isName, bool unescape, int32_t& size) override;
    void ReadWideString(std::u16string& value, bool isName, bool unescape, int32_t& size) override;
    bool ReadValueSeparator() override;
    bool ReadElementSeparator() override;
    // The number's text and jtInt32, or jtDouble when it has a point or an exponent;
    // a text outside the JSON number grammar (a leading "+" allowed) raises
    // "Invalid Number".
    void ReadNumber(std::string& text, TQvJSONTag& kind) override;
    bool ReadBoolean() override;
    TJSONOid ReadObjectId() override;
    void ReadUndefined() override;
    int32_t ReadInt32() override;
    int64_t ReadInt64() override;
    TDateTime ReadDateTime() override;
    int32_t ReadTimestampTime() override;
    int32_t ReadTimestampIncrement() override;
    void ReadMinMaxKey() override;
    TJSONOid ReadDBPointerId() override;
    void ReadRegexOptionsKey() override;
    void ReadRegexEnd() override;
    void ReadJavaScopeCodeSize() override {}
    void ReadJavaCode(std::string& code, bool& hasScope, int32_t& size) override;
    void ReadJavaScopeEnd() override;
    int32_t ReadBinary(TBytes& data, int32_t& subtype) override;
    double ReadDouble() override;
    void ReadDecimal128(std::string& text) override;
    int64_t GetPosition() override;

    virtual void ReadLexemValue(std::string& value, bool unescape);
    virtual void NextLexem();
    // Reads past the value that starts here; the "," or closing bracket after it
    // stays for the next read.
    void SkipValue();
    void StepBack();
    // Decodes the backslash escapes of a string's text; "\uXXXX" becomes UTF-8, a
    // surrogate pair one character, a lone surrogate U+FFFD.
    static void Unescape(std::string& result, const std::string& text);

    // Strict reading takes RFC 8259 JSON only: a bare word other than true, false and
    // null (in those letters), a number outside the JSON grammar (a leading "+"
    // among them), a string with a raw control character, an escape JSON does not
    // define or bytes that are not UTF-8, a member name (ReadAnsiString or
    // ReadWideString with isName) that is not a string, a control character outside
    // a string and a leading byte order mark (BeginRead) raise "Invalid JSON at offset
    // %s: %s". Not strict, one leading byte order mark is passed over.
    bool Strict() const { return FStrict; }
    void SetStrict(bool value) { FStrict = value; }
    [[noreturn]] void RaiseStrict(const char* what);
    [[noreturn]] void RaiseStrictAt(int64_t offset, const char* what);
    // Refuses the token the last ReadTag classified where it stands, saying what it is
    // (the end of the text, a string left open, a stray bracket, colon or comma, a
    // character that is not JSON).
    [[noreturn]] void RaiseStrictTag();
    // Where the lexeme began that the last ReadTag classified.
    int64_t TagLexemOffset() const { return FTagLexemOffset; }

private:
    bool NextIsClosingBrace();
    bool NextIsString(std::string& text);
    bool NextIsKey(const char* key);
    uint32_t ReadUnsigned32(const char* message);
    void CheckStrictName(bool isName);

    std::unique_ptr<TJSONParser> FParser;
    int32_t FCode = 0;
    std::string FLexem;
    int64_t FLexemOffset = 0;
    int64_t FTagLexemOffset = 0;
    bool FStrict = false;
};

// Builds value trees from a reader's tags: JSON text, extended JSON or BSON.
class TJSONDeserializer : public TObject {
    TESSALY_CLASS(TJSONDeserializer, TObject)
public:
    TJSONDeserializer() = default;
    ~TJSONDeserializer() override;

    int32_t MaxDepth() const { return FMaxDepth; }
    // Deeper input raises JSONException "JSON nesting is deeper than %d levels".
    void SetMaxDepth(int32_t value) { FMaxDepth = CheckedJSONMaxDepth(value); }
    TCustomJSONReader* Reader() const { return FReader; }
    // Strict: FromText and FromStream take RFC 8259 JSON only (see TJSONTextReader::
    // SetStrict), with exactly one comma between members and elements and nothing but
    // blanks after the value. Off by default: the reader's wider forms stay readable.
    bool Strict() const { return FStrict; }
    void SetStrict(bool value) { FStrict = value; }

    // The root of a new tree, or null when the input holds no value. No partial tree
    // survives an error.
    TQvJSONValuePtr FromText(const std::string& text, void* context = nullptr,
                             TJSONStringType stringType = jsAnsiString);
    TQvJSONValuePtr FromStream(TStream* stream, void* context = nullptr,
                               TJSONStringType stringType = jsAnsiString);
    TQvJSONValuePtr FromBinaryStream(TStream* stream, void* context = nullptr,
                                     TJSONStringType stringType = jsAnsiString);
    // One value from the caller's reader, which is left just behind it.
    TQvJSONValuePtr FromReader(TCustomJSONReader* reader, void* context = nullptr,
                               TJSONStringType stringType = jsAnsiString);

protected:
    virtual TQvJSONPairPtr ParsePair(TQvJSONObject* object, TQvJSONTag tag);
    virtual TQvJSONValuePtr ParseRegex(TQvJSONValue* parent);

    TQvJSONValuePtr ParseValue(TQvJSONValue* parent, TQvJSONTag tag);
    TQvJSONValuePtr ParseObject(TQvJSONValue* parent);
    TQvJSONValuePtr ParseArray(TQvJSONValue* parent);
    std::unique_ptr<TQvJSONString> ParseString(TQvJSONValue* parent, bool isName, bool unescape);

private:
    template <class R> void UseOwnReader();
    void FreeReader();
    TQvJSONValuePtr DoDeserialize();
    template <class F> void WalkMembers(F&& member);
    template <class F> void WalkElements(F&& element);
    TQvJSONTag ReadMemberValueTag(TQvJSONTag nameTag);
    // Every kind of value but objects and arrays (ParseValue's other cases).
    TQvJSONValuePtr ParseScalar(TQvJSONValue* parent, TQvJSONTag tag);
    TQvJSONValuePtr ParseExtendedStrict(TQvJSONValue* parent, TQvJSONTag tag);
    // The tree in the compact form (see HxJsonTape.h).
    TQvJSONValuePtr ReadCompact(TQvJSONTag tag);
    void TapeValue(TQvJSONTag tag);
    void TapeObject();
    void TapeArray();
    void TapeName();
    void TapeScalar(TQvJSONTag tag);
    std::unique_ptr<TQvJSONString> CreateStringValue(TQvJSONValue* parent);
    void Enter();
    void Separator(const char* message);
    void SetSpanStart(TQvJSONValue* value);
    void SetSpanEnd(TQvJSONValue* value);

    void* FContext = nullptr;
    TCustomJSONReader* FReader = nullptr;
    bool FOwnsReader = false;
    TJSONStringType FStringType = jsAnsiString;
    int32_t FMaxDepth = DefaultJSONMaxDepth;
    int32_t FDepth = 0;
    std::string FNextPath;
    bool FStrict = false;
    // The text reader when strict rules apply to this walk, else null.
    TJSONTextReader* FStrictReader = nullptr;
    // The compact road's tape, and the context of the values it is at.
    TJSONTapeBuilder* FTape = nullptr;
    void* FTapeContext = nullptr;
    [[noreturn]] void RaiseStrict(const char* what);
};

// ---------------------------------------------------------------------------
// Decimal128

// An IEEE 754-2008 decimal128 in its binary integer decimal encoding.
struct TBinaryDecimal128 {
    uint64_t Low = 0;
    uint64_t High = 0;
    bool operator==(const TBinaryDecimal128&) const = default;
};

// Four 32-bit parts, most significant first; two 64-bit halves.
using TUInt128Parts = std::array<uint32_t, 4>;
struct TUInt128 {
    uint64_t High = 0;
    uint64_t Low = 0;
};

void UInt128DivideBy1E9(const TUInt128Parts& value, TUInt128Parts& quotient, uint32_t& remainder);
void Multiply64x64(uint64_t left, uint64_t right, TUInt128& product);
// The text form ("1.5", "1E-7", "1.0E+6112", "-Infinity", "NaN"); never fails.
std::string Decimal128ToString(const TBinaryDecimal128& value);
// A whole number text, or inf, infinity, nan in any case with an optional sign.
// Exact: a value that would need rounding is refused. On failure false and NaN.
bool StringToDecimal128(const std::string& s, TBinaryDecimal128& value);

// ---------------------------------------------------------------------------
// BSON

namespace HxJsonBsonConsts {
constexpr const char* SInvalidBson = "Invalid BSON %s";
constexpr const char* SInvalidBsonAt = "Invalid BSON %s at \"%s\": %s";
} // namespace HxJsonBsonConsts

enum TJSONBinaryType : uint8_t {
    btDocumentEnd = 0,
    btDouble = 1,
    btString = 2,
    btObject = 3,
    btArray = 4,
    btBinary = 5,
    btUndefined = 6,
    btObjectId = 7,
    btBoolean = 8,
    btDateTime = 9,
    btNull = 10,
    btRegex = 11,
    btDBPointer = 12,
    btJavaCode = 13,
    btSymbol = 14,
    btJavaScopeCode = 15,
    btInt32 = 16,
    btTimeStamp = 17,
    btInt64 = 18,
    btDecimal128 = 19,
    btMaxKey = 127,
    btMinKey = 255
};

// Unix milliseconds and date-times: exact both ways or "Invalid DateTime".
int64_t JSONDateTimeToUnixMs(TDateTime value);
TDateTime JSONUnixMsToDateTime(int64_t ms);

// BSON through the writer interface. Frames take the sizes CalcSize stores, so the
// writer only ever appends.
class TJSONBinaryWriter : public TJSONStreamWriter {
    TESSALY_CLASS(TJSONBinaryWriter, TJSONStreamWriter)
public:
    TJSONBinaryWriter() = default;
    explicit TJSONBinaryWriter(TStream* stream) : TJSONStreamWriter(stream) {}

    void WriteTag(const TQvJSONValue* value) override;
    void WriteIndex(int32_t index) override;
    void WriteObjectBegin(int32_t size) override { InternalWriteInt32(size); }
    void WriteObjectEnd() override { InternalWriteByte(0); }
    void WriteArrayBegin(int32_t size) override { InternalWriteInt32(size); }
    void WriteArrayEnd() override { InternalWriteByte(0); }
    void WriteJavaScopeCodeBegin(int32_t size) override { InternalWriteInt32(size); }
    void WriteJavaCodeBegin() override {}
    void WriteJavaCodeEnd() override {}
    void WriteScopeBegin() override {}
    void WriteScopeEnd() override {}
    void WriteRegexBegin() override {}
    void WriteRegexPatternEnd() override {}
    void WriteRegexOptionsBegin() override {}
    void WriteRegexEnd() override {}
    void WriteDBPointerBegin() override {}
    void WriteDBPointerIdBegin() override {}
    void WriteObjectIdValue(const TJSONOid& oid) override { WriteRaw(oid.data(), oid.size()); }
    void WriteDBPointerEnd() override {}
    void WriteValueSeparator() override {}
    void WriteNameSeparator() override {}
    void WriteQuote() override {}
    void WriteNumber(const std::string& text, TQvJSONTag kind) override;
    void WriteAnsiString(const std::string& value, bool withLength, bool escape) override;
    void WriteWideString(const std::u16string& value, bool withLength, bool escape) override;
    void WriteBoolean(bool value) override { InternalWriteByte(value ? 1 : 0); }
    void WriteNull() override {}
    void WriteObjectId(const TJSONOid& oid) override { WriteObjectIdValue(oid); }
    void WriteInt32(int32_t value) override { InternalWriteInt32(value); }
    void WriteInt64(int64_t value, bool) override { InternalWriteInt64(value); }
    void WriteDateTime(TDateTime value) override;
    void WriteUndefined() override {}
    void WriteRegex(const std::string& pattern, const std::string& options) override;
    void WriteTimestamp(const TQvJSONTimestamp& value) override;
    void WriteBinary(const TBytes& data, uint8_t subtype) override;
    void WriteDouble(double value) override;
    void WriteMinKey() override {}
    void WriteMaxKey() override {}
    void WriteDecimal128(const std::string& text) override;

    void InternalWriteByte(uint8_t value) { WriteRaw(&value, 1); }
    void InternalWriteBytes(const TBytes& bytes) { WriteRaw(bytes.data(), bytes.size()); }
    void InternalWriteInt32(int32_t value);
    void InternalWriteInt64(int64_t value);

    // Sizes the tree (objects, arrays, code with scope store theirs) and checks what
    // cannot be written: a number beyond 64 bits or not a number, a Decimal128 text
    // that does not convert, a date-time outside the millisecond range, a name or
    // pattern holding a zero byte, nesting past maxDepth. Raises JSONException naming
    // the value's path; nothing is written then.
    static int32_t CalcSize(TQvJSONValue* value, int32_t maxDepth = DefaultJSONMaxDepth);
};

// BSON through the reader interface: one document from the stream's position, read
// whole and checked as it is walked; the bytes after it stay in the stream.
class TJSONBinaryReader : public TJSONStreamReader {
    TESSALY_CLASS(TJSONBinaryReader, TJSONStreamReader)
public:
    TJSONBinaryReader();
    ~TJSONBinaryReader() override;

    void BeginRead() override;
    void EndRead() override {}
    TQvJSONTag ReadTag() override;
    TQvJSONTag ReadValueTag(TQvJSONTag elementTag) override { return elementTag; }
    int32_t ReadObjectSize() override;
    int32_t ReadArraySize() override { return ReadObjectSize(); }
    void SkipElementName(std::string& name) override;
    void ReadAnsiString(std::string& value, bool isName, bool unescape, int32_t& size) override;
    void ReadWideString(std::u16string& value, bool isName, bool unescape, int32_t& size) override;
    bool ReadValueSeparator() override { return true; }
    bool ReadElementSeparator() override { return true; }
    bool ReadBoolean() override;
    TJSONOid ReadObjectId() override;
    void ReadUndefined() override {}
    int32_t ReadInt32() override;
    int64_t ReadInt64() override;
    TDateTime ReadDateTime() override;
    int32_t ReadTimestampTime() override;
    int32_t ReadTimestampIncrement() override;
    void ReadMinMaxKey() override {}
    TJSONOid ReadDBPointerId() override { return ReadObjectId(); }
    void ReadRegexOptionsKey() override {}
    void ReadRegexEnd() override {}
    void ReadJavaScopeCodeSize() override;
    void ReadJavaCode(std::string& code, bool& hasScope, int32_t& size) override;
    int32_t ReadBinary(TBytes& data, int32_t& subtype) override;
    double ReadDouble() override;
    void ReadDecimal128(std::string& text) override;
    int64_t GetPosition() override;

private:
    struct TFrame;
    TFrame& Top();
    std::string ReadRawText(bool isName);
    void LoadDocument();

    bool FStarted = false;
    int64_t FBase = 0;
    TBytes FData;
    std::vector<TFrame> FFrames;
};

// ---------------------------------------------------------------------------
// Text routines

// At least two characters, the first and the last a double quote.
bool IsQuoted(const std::string& s);
std::string QuoteString(const std::string& s);
std::string UnquoteString(const std::string& s);
// Two upper-case hexadecimal digits per byte.
std::string BytesToHex(const uint8_t* bytes, int32_t count);
// The 24 hexadecimal digits of an ObjectId, bare or inside {"$oid": "..."}; blanks,
// quotes, ":", "{", "}" and "$oid" are removed first. Anything else raises
// JSONException "Invalid ObjectId".
TJSONOid HexToObjectId(const std::string& s);

} // namespace tessaly
