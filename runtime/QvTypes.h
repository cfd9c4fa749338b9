#pragma once
// The small shared vocabulary of the libraries: byte and integer arrays, pointer and
// callback types, the base error of the data-access side, the variant-array error
// family, a list that owns its objects and two keyed lists (integer and string
// values) with ASCII case-insensitive keys.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvTypesConsts {
constexpr const char* SDuplicateString = "String \"%s\" is already in the list";
constexpr const char* SVarArrayBounds = "Variant array bounds error";
constexpr const char* SVarArrayLocked = "Variant array locked";
constexpr const char* SUnexpectedSafeArrayError = "Unexpected variant or safe array error: %.8x";
} // namespace QvTypesConsts

// ---- arrays and pointers

using TBytes = std::vector<uint8_t>;
using TVariantArray = std::vector<Variant>;
using PVariantArray = TVariantArray*;
using TIntArr = std::vector<int32_t>;
using TWordArr = std::vector<uint16_t>;
using TLongWordArr = std::vector<uint32_t>;

// Indexed views of raw memory as 32- or 64-bit words. The fixed length only sizes
// the declared type; the pointer forms are what code indexes through.
using TCardinalConstArray = std::array<uint32_t, 1044>;
using TCardinalArray = uint32_t*;
using TUInt64ConstArray = std::array<uint64_t, 1044>;
using TUInt64Array = uint64_t*;

using PIntPtr = intptr_t*;
using PUInt64 = uint64_t*;
using PCardinal = uint32_t*;
using PFormatSettings = TFormatSettings*;

// ---- enumerations

enum TMachineType : uint8_t {
    mtUnknown,
    mtAM33,
    mtAMD64,
    mtARM,
    mtEBC,
    mtI386,
    mtIA64,
    mtM32R,
    mtMIPS16,
    mtMIPSFPU,
    mtMIPSFPU16,
    mtPOWERPC,
    mtPOWERPCFP,
    mtR4000,
    mtSH3,
    mtSH3DSP,
    mtSH4,
    mtSH5,
    mtTHUMB,
    mtWCEMIPSV2
};

enum TCacheMetadata : uint8_t { cmFalse = 0, cmHour = 1, cmDay = 2, cmMonth = 3, cmTrue = 4 };

// ---- asynchronous results and progress

// The result of an asynchronous operation, shared between the operation and whoever
// waits for it (reference counting is the shared_ptr's).
class IHxAsyncResult {
public:
    virtual ~IHxAsyncResult() = default;
    // The state object the caller gave when the operation began.
    virtual TObject* AsyncState() const = 0;
    // Signalled once the operation is complete.
    virtual TEvent* AsyncWaitHandle() = 0;
    virtual bool IsCompleted() const = 0;
};
using IHxAsyncResultPtr = std::shared_ptr<IHxAsyncResult>;

using AsyncCallback = std::function<void(const IHxAsyncResultPtr& result)>;
// A handler may set cancel to stop the operation.
using THxOnProgressEvent = std::function<void(TObject* sender, int64_t total, int64_t current, bool& cancel)>;

// ---- errors

// The base error of the data-access side; the Python layer maps ErrorCode onto the
// error_code attribute of the exception it raises.
class EQvError : public Exception {
public:
    EQvError(int32_t errorCode, std::string msg) : Exception(std::move(msg)), FErrorCode(errorCode) {}
    template <class... Args>
    EQvError(int32_t errorCode, FormatTag tag, std::string_view fmt, const Args&... args)
        : Exception(tag, fmt, args...), FErrorCode(errorCode) {}
    TESSALY_EXCEPTION(EQvError, Exception)

    int32_t ErrorCode() const { return FErrorCode; }
    void SetErrorCode(int32_t value) { FErrorCode = value; }

private:
    int32_t FErrorCode;
};

// Failures of variant arrays; ErrorCode is the HRESULT of the failed operation.
class ESafeArrayError : public Exception {
public:
    // An empty message is replaced by one that shows the code in eight hex digits.
    explicit ESafeArrayError(int32_t errorCode, std::string msg = std::string());
    TESSALY_EXCEPTION(ESafeArrayError, Exception)

    int32_t ErrorCode() const { return FErrorCode; }

private:
    int32_t FErrorCode;
};

class ESafeArrayCreateError : public ESafeArrayError {
public:
    using ESafeArrayError::ESafeArrayError;
    TESSALY_EXCEPTION(ESafeArrayCreateError, ESafeArrayError)
};

class ESafeArrayBoundsError : public ESafeArrayError {
public:
    using ESafeArrayError::ESafeArrayError;
    TESSALY_EXCEPTION(ESafeArrayBoundsError, ESafeArrayError)
};

class ESafeArrayLockedError : public ESafeArrayError {
public:
    using ESafeArrayError::ESafeArrayError;
    TESSALY_EXCEPTION(ESafeArrayLockedError, ESafeArrayError)
};

constexpr int32_t VAR_BADINDEX = static_cast<int32_t>(0x8002000Bu);
constexpr int32_t VAR_ARRAYISLOCKED = static_cast<int32_t>(0x8002000Du);

// Raises the variant-array error that matches an HRESULT: bounds (VAR_BADINDEX),
// locked (VAR_ARRAYISLOCKED), otherwise the plain family root.
[[noreturn]] void SafeArrayError(int32_t errorCode);

// ---- object list

// A TList that owns its objects: an object is freed when it leaves the list by
// Delete, Remove, Clear, SetCount, overwriting through SetItems, or the list's own
// destruction; Extract hands it back alive. Clear frees from the last item to the
// first.
//
// Items must go in through the TObject* members below, never through TList's void*
// ones: a class with more than one base (every exception) has its TObject part at an
// offset, and only the TObject* conversion finds it.
class TQvObjectList : public TList {
    TESSALY_CLASS(TQvObjectList, TList)
public:
    TQvObjectList() = default;
    ~TQvObjectList() override;

    TObject* Items(int index) const { return static_cast<TObject*>(TList::Items(index)); }
    TObject* operator[](int index) const { return Items(index); }
    void SetItems(int index, TObject* item) { TList::SetItems(index, item); }
    int Add(TObject* item) { return TList::Add(item); }
    void Insert(int index, TObject* item) { TList::Insert(index, item); }
    int Remove(TObject* item) { return TList::Remove(item); }
    TObject* Extract(TObject* item) { return static_cast<TObject*>(TList::Extract(item)); }
    int IndexOf(const TObject* item) const { return TList::IndexOf(const_cast<TObject*>(item)); }
    TObject* First() const { return Items(0); }
    TObject* Last() const { return Items(Count() - 1); }

protected:
    void Notify(void* item, TListNotification action) override;
};

// ---- keyed lists

struct TIntValueItem {
    std::string Key;
    int32_t Value = 0;
};
using PIntValueItem = TIntValueItem*;

struct TStrValueItem {
    std::string Key;
    std::string Value;
};
using PStrValueItem = TStrValueItem*;

// ASCII case-insensitive key order: bytes compared unsigned after folding a-z onto
// A-Z only; a prefix sorts first. UTF-8 letters outside ASCII compare by their bytes.
int CompareKeys(std::string_view a, std::string_view b);

// Keys with integer values. Unsorted, Add appends without a duplicate test and Find
// scans; once Sort has run the list stays sorted for good: Add inserts at the
// key's place and rejects a duplicate, Find is a binary search.
class TIntValueStringList : public TObject {
    TESSALY_CLASS(TIntValueStringList, TObject)
public:
    TIntValueStringList() = default;
    ~TIntValueStringList() override;
    TIntValueStringList(const TIntValueStringList&) = delete;
    TIntValueStringList& operator=(const TIntValueStringList&) = delete;

    int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
    const std::string& GetKey(int32_t index) const;
    int32_t GetValue(int32_t index) const;
    // Replaces a value in place; not a change of the list.
    void SetValue(int32_t index, int32_t value);
    PIntValueItem Items(int32_t index) const;
    bool Sorted() const { return FSorted; }

    // Unsorted: the first equal key, or false with -1. Sorted: a binary search whose
    // index is the match, or the position at which the key would keep the order.
    bool Find(std::string_view key, int32_t& index) const;
    int32_t IndexOf(std::string_view key) const;
    bool TryGetValue(std::string_view key, int32_t& value) const;
    int32_t Add(const std::string& key, int32_t value);
    void Insert(int32_t index, const std::string& key, int32_t value);
    void Delete(int32_t index);
    void Clear();
    void Sort();
    void Assign(const TIntValueStringList& source);

protected:
    // Called after every insertion, deletion, clearing and sorting.
    virtual void Changed() {}

private:
    void CheckIndex(int32_t index) const;
    std::vector<std::unique_ptr<TIntValueItem>> FItems;
    bool FSorted = false;
};

// Keys with string values, with change notification (OnChange, bracketed by
// BeginUpdate/EndUpdate) and Assign between string-value lists.
class TStrValueStringList : public TPersistent {
    TESSALY_CLASS(TStrValueStringList, TPersistent)
public:
    TStrValueStringList() = default;
    ~TStrValueStringList() override;
    TStrValueStringList(const TStrValueStringList&) = delete;
    TStrValueStringList& operator=(const TStrValueStringList&) = delete;

    int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
    const std::string& GetKey(int32_t index) const;
    const std::string& GetValue(int32_t index) const;
    void SetValue(int32_t index, const std::string& value);
    PStrValueItem Items(int32_t index) const;
    bool Sorted() const { return FSorted; }
    int32_t UpdateCount() const { return FUpdateCount; }

    virtual std::string GetValueByKey(std::string_view key) const;
    // Replaces the value of a present key; a missing key is inserted where Find
    // places it (the end of an unsorted list, the key's place in a sorted one).
    virtual void SetValueByKey(const std::string& key, const std::string& value);

    bool Find(std::string_view key, int32_t& index) const;
    int32_t IndexOf(std::string_view key) const;
    bool TryGetValue(std::string_view key, std::string& value) const;
    int32_t Add(const std::string& key, const std::string& value);
    void Insert(int32_t index, const std::string& key, const std::string& value);
    void Delete(int32_t index);
    void Remove(std::string_view key);
    void Clear();
    // Sorts by key for good; signals no change.
    void Sort();

    void BeginUpdate() { ++FUpdateCount; }
    // The outermost EndUpdate signals one change, whether or not anything changed.
    void EndUpdate();

    // Adds each line of a string list as (name, value), split at the first "=";
    // a line without "=" gives an empty key and an empty value. No clearing first.
    void AddStrings(const TStrings* source);
    void AddStrings(const TStrValueStringList* source);

    TNotifyEvent OnChange;

protected:
    void AssignTo(TPersistent* dest) const override;
    virtual void BeforeInsert(const std::string& key, const std::string& value) {
        (void)key;
        (void)value;
    }
    virtual void DoChange();
    void Changed();

private:
    void CheckIndex(int32_t index) const;
    std::vector<std::unique_ptr<TStrValueItem>> FItems;
    bool FSorted = false;
    int32_t FUpdateCount = 0;
};

} // namespace tessaly
