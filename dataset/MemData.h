#pragma once
// Field descriptors, record layout and field value access of the record storage.
//
// A record is a flat buffer of RecordSize bytes: the data fields at their offsets
// (string, binary and GUID values behind a 2-byte little-endian length prefix), then
// one null-indicator byte per descriptor (1 = null), rounded up to an even size;
// calculated fields follow in an optional part. Values that do not fit the record
// live outside it: by-reference strings in the StringHeap (the record holds the
// buffer address), BLOBs, variants and structured values as shared objects (the
// record holds their handle).
//
// The type traits (BLOB, object, complex, length prefix) and field sizes are class
// functions of the record-set class; a descriptor caches the answers of the class
// that created it, so a driver's override decides for its own fields.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "dataset/MemDataObjectTypes.h"
#include "dataset/MemDataSharedObject.h"
#include "dataset/MemDataStringHeap.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataTypeMap.h"
#include "runtime/QvDateFunctions.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlSets.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

class TData;
class TFieldDesc;
class TFieldConstraint;

// The type that holds a by-reference type's value itself (dtString for
// dtStringByRef, and so on); any other type unchanged.
uint16_t PlainOfByRef(uint16_t dataType);

// ---- class functions of a record-set class ----------------------------------------

// The class-level operations of a TData class. Each record-set class that changes one
// of them derives from this and hands out one static instance through
// TData::GetClass; a descriptor keeps the instance of the class that created it.
class TDataClassFunctions {
public:
    virtual ~TDataClassFunctions() = default;
    virtual bool IsBlobDataType(uint16_t dataType) const;
    virtual bool IsObjectDataType(uint16_t dataType) const;
    virtual bool IsComplexDataType(uint16_t dataType) const;
    virtual bool IsSharedObjectDataType(uint16_t dataType) const;
    virtual bool HasValueLen(uint16_t dataType) const;
    virtual int32_t GetFieldDataSize(uint16_t dataType, uint16_t length) const;
    // GetFieldDescClass: a new descriptor of the class's descriptor class.
    virtual std::unique_ptr<TFieldDesc> NewFieldDesc() const;
};
using TRecordSetClass = const TDataClassFunctions*;

// The base record-set class's functions.
TRecordSetClass DataClass();

// ---- field descriptors --------------------------------------------------------------

enum TFieldDescKind : uint8_t { fdkData = 0, fdkCached = 1, fdkCalculated = 2, fdkInternalCalc = 3 };

#define TESSALY_FIELD_PROP(Type, Name)                                                                       \
public:                                                                                                      \
    Type Name() const {                                                                                      \
        return F##Name;                                                                                      \
    }                                                                                                        \
    void Set##Name(Type value) {                                                                             \
        F##Name = value;                                                                                     \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    Type F##Name

class TFieldDesc : public TObject {
    TESSALY_CLASS(TFieldDesc, TObject)
public:
    explicit TFieldDesc(TRecordSetClass recordSetClass);
    ~TFieldDesc() override;
    TFieldDesc(const TFieldDesc&) = delete;
    TFieldDesc& operator=(const TFieldDesc&) = delete;

    virtual uint16_t GetLength() const { return FLength; }
    virtual uint16_t GetDataType() const { return FDataType; }
    // Stores the code and the five traits the record-set class gives for it.
    virtual void SetDataType(uint16_t value);
    virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
    // Copies the column description; the traits are copied as Source has them.
    virtual void Assign(const TFieldDesc& source);

    TRecordSetClass RecordSetClass() const { return FRecordSetClass; }
    uint16_t DataType() const { return FDataType; }
    uint16_t SubDataType() const { return FSubDataType; }
    const std::string& Name() const { return FName; }
    void SetName(std::string value) { FName = std::move(value); }
    const std::string& ActualName() const { return FActualName; }
    void SetActualName(std::string value) { FActualName = std::move(value); }
    // The name the result gave the column, before a duplicate or empty name was made
    // unique as Name (an unnamed column's is empty).
    const std::string& GivenName() const { return FRenamed ? FGivenName : FName; }
    bool Renamed() const { return FRenamed; }
    void SetGivenName(std::string value) {
        FGivenName = std::move(value);
        FRenamed = true;
    }
    TObjectType* ObjectType() const { return FObjectType; }
    // Holds one reference; setting the object already held changes no count.
    void SetObjectType(TObjectType* value);
    TFieldDesc* ParentField() const { return FParentField; }
    void SetParentField(TFieldDesc* value) {
        FParentField = value;
        FHasParent = value != nullptr;
    }
    bool HasParent() const { return FHasParent; }
    bool IsBlob() const { return FIsBlob; }
    bool IsObject() const { return FIsObject; }
    bool IsComplexType() const { return FIsComplexType; }
    bool IsComplex() const { return FIsComplex; }
    bool HasValueLen() const { return FHasValueLen; }

    TESSALY_FIELD_PROP(bool, Included) = true;
    TESSALY_FIELD_PROP(TFieldConstraint*, Constraint) = nullptr;
    TESSALY_FIELD_PROP(uint16_t, Length) = 0;
    TESSALY_FIELD_PROP(uint16_t, Scale) = 0;
    TESSALY_FIELD_PROP(uint16_t, FieldNo) = 0;
    TESSALY_FIELD_PROP(int32_t, ActualFieldNo) = -1;
    TESSALY_FIELD_PROP(int32_t, Size) = 0;
    TESSALY_FIELD_PROP(int32_t, Offset) = 0;
    TESSALY_FIELD_PROP(int32_t, DataOffset) = 0;
    TESSALY_FIELD_PROP(bool, Required) = false;
    TESSALY_FIELD_PROP(bool, ReadOnly) = false;
    TESSALY_FIELD_PROP(bool, Hidden) = false;
    TESSALY_FIELD_PROP(bool, Fixed) = false;
    TESSALY_FIELD_PROP(bool, IsKey) = false;
    TESSALY_FIELD_PROP(bool, DuplicateName) = false;
    TESSALY_FIELD_PROP(TFieldDescKind, FieldDescKind) = fdkData;
    TESSALY_FIELD_PROP(bool, IsAutoIncrement) = false;

private:
    TRecordSetClass FRecordSetClass;
    uint16_t FDataType = dtUnknown;
    uint16_t FSubDataType = 0;
    TObjectType* FObjectType = nullptr;
    TFieldDesc* FParentField = nullptr;
    std::string FName;
    std::string FActualName;
    std::string FGivenName;
    bool FRenamed = false;
    bool FHasParent = false;
    bool FIsBlob = false;
    bool FIsObject = false;
    bool FIsComplexType = false;
    bool FIsComplex = false;
    bool FHasValueLen = false;
};

#undef TESSALY_FIELD_PROP

// The ordered field list of a record set; owns its descriptors.
class TFieldDescs : public TQvObjectList {
    TESSALY_CLASS(TFieldDescs, TQvObjectList)
public:
    TFieldDescs() = default;
    ~TFieldDescs() override { Clear(); }

    TFieldDesc* GetItem(int index) const { return static_cast<TFieldDesc*>(Items(index)); }
    TFieldDesc* operator[](int index) const { return GetItem(index); }
    // Top-level names first, then nested names and source column names; letter case
    // is ignored.
    TFieldDesc* FindField(const std::string& name) const;
    // "Field %s not found" when FindField fails.
    TFieldDesc* FieldByName(const std::string& name) const;
    TFieldDesc* FindFieldByActualNo(int32_t no) const;
};

// ---- record bookmarks and dates ----------------------------------------------------

struct TRecBookmark {
    int32_t RefreshIteration = 0;
    void* Item = nullptr;
    int32_t Order = -1;
};
using PRecBookmark = TRecBookmark*;

enum TDateFormat : uint8_t { dfMSecs, dfDateTime, dfTime, dfDate };

// Cached-update state of a stored record and the outcome of applying it.
enum TItemStatus : uint8_t { isUnmodified, isUpdated, isAppended, isDeleted };
using TItemTypes = TEnumSet<TItemStatus, 4>;
enum TUpdateRecKind : uint8_t { ukUpdate = 0, ukInsert = 1, ukDelete = 2 };
using TUpdateRecKinds = TEnumSet<TUpdateRecKind, 3>;
enum TUpdateRecAction : uint8_t { urFail, urAbort, urSkip, urRetry, urApplied, urNone, urSuspended };
using TOnApplyRecord = std::function<void(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem)>;

// Options of a value comparison.
enum TCompareOption : uint8_t {
    coCaseInsensitive,
    coPartialKey,
    coPartialCompare,
    coOrdinalCompare,
    coInvertNullOrder
};
using TCompareOptions = TEnumSet<TCompareOption, 8>;

// How a sort column compares text.
enum TSortType : uint8_t { stCaseSensitive, stCaseInsensitive, stBinary };

// One column of a sort order text; the descriptor is the data's, not owned.
class TSortColumn : public TObject {
    TESSALY_CLASS(TSortColumn, TObject)
public:
    TFieldDesc* FieldDesc = nullptr;
    bool DescendingOrder = false;
    TSortType SortType = stCaseSensitive;
};

using TFilterFunc = std::function<bool(void* recBuf)>;
// Fills the calculated part of Buffer; Source is the record it extends (nil: Buffer
// itself holds the record).
using TOnGetCachedBuffer = std::function<void(void* buffer, void* source)>;

// The parsed filter expression (the filter language builds it).
class TExpressionNode;
class TFilter;
class TConstraint;
enum TExpressionType : uint8_t;

// A bit set over data-type codes below 256.
class TFieldTypeSet {
public:
    TFieldTypeSet() = default;
    TFieldTypeSet(std::initializer_list<uint16_t> codes) {
        for (uint16_t c : codes)
            Include(c);
    }
    void Include(uint16_t code) {
        if (code < 256)
            FBits[code / 64] |= uint64_t(1) << (code % 64);
    }
    bool Has(uint16_t code) const { return code < 256 && (FBits[code / 64] >> (code % 64) & 1) != 0; }

private:
    uint64_t FBits[4] = {0, 0, 0, 0};
};

// The generation counter of stored rows, shared by every record set of the process;
// incremented by a record set (and read back) whenever it reinitialises its rows, also
// from a background fetch thread.
extern std::atomic<int32_t> RefreshIteration;
int32_t NextRefreshIteration();

// Hooks the connection pool calls around a blocking connect; nil by default.
extern std::function<void()> StartWaitProc;
extern std::function<void()> StopWaitProc;
extern std::function<std::string()> TextHookFunc;
void StartWait();
void StopWait();
std::string GetHookText();

// Rounds half away from zero at `scale` decimals; a value whose scaled form has no
// fraction, zero, a subnormal, or one of 2^50 and above is returned as it is.
double RoundDouble(int scale, double value);

// Copy text converting each lone line feed into a carriage return + line feed pair;
// existing pairs stay. Writes at most destLen units and then a zero unit (the buffer
// holds destLen + 1 units); a pair that does not fit whole is left out. Returns the
// units written before the zero. A zero unit in the source ends the copy.
int32_t CopyExpandLineBreaks(const char* source, int32_t sourceLen, char* dest, int32_t destLen);
int32_t CopyExpandLineBreaksWide(const char16_t* source, int32_t sourceLen, char16_t* dest, int32_t destLen);

// ---- record-set data ----------------------------------------------------------------

// What a record set shares with its clones: the field list, the string heap, the
// clones attached to it and the lock that guards that list. Every sharer holds it by
// shared_ptr, so a clone that outlives its source keeps fields and strings alive, and
// handing the storage over is a pointer exchange.
struct TDataStorage {
    virtual ~TDataStorage() = default;
    TFieldDescs Fields;
    TStringHeap StringHeap;
    // The sharers attached as clones; each one's SourceData() names whose clone it is.
    std::vector<TData*> Clones;
    TCriticalSection Lock;
};

namespace MemDataConsts {
constexpr const char* SAbstractMethod = "Abstract method called";
constexpr const char* SInvalidVType = "Invalid VType";
constexpr const char* SInvalidDataSize = "Invalid data size";
constexpr const char* SInvalidValueType =
    "Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: %d";
constexpr const char* SValueOutOfRange = "Value %s is out of range for a field of type %s";
constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
constexpr const char* SInvalidBoolean = "'%s' is not a valid boolean value";
constexpr const char* SNoFieldObject = "Object for field %s (%d) = nil";
} // namespace MemDataConsts

class TData : public TObject {
    TESSALY_CLASS(TData, TObject)
public:
    using TNotifyProc = std::function<void()>;

    // Builds through Init so that a descendant's CreateStorage takes part.
    template <class T, class... Args> static std::unique_ptr<T> Create(Args&&... args) {
        std::unique_ptr<T> data(new T(std::forward<Args>(args)...));
        // Through the base: a descendant may keep its override protected.
        static_cast<TData*>(data.get())->Init();
        return data;
    }
    // A descendant that overrides InternalClose or FreeData closes in its own
    // destructor: by the time this one runs, only the base's operations are reached.
    ~TData() override;
    TData(const TData&) = delete;
    TData& operator=(const TData&) = delete;

    virtual TRecordSetClass GetClass() const { return DataClass(); }

    // -- class functions, answered by GetClass()
    bool IsBlobDataType(uint16_t t) const { return GetClass()->IsBlobDataType(t); }
    bool IsComplexDataType(uint16_t t) const { return GetClass()->IsComplexDataType(t); }
    bool IsSharedObjectDataType(uint16_t t) const { return GetClass()->IsSharedObjectDataType(t); }
    bool HasValueLen(uint16_t t) const { return GetClass()->HasValueLen(t); }
    int32_t GetFieldDataSize(uint16_t t, uint16_t length) const {
        return GetClass()->GetFieldDataSize(t, length);
    }

    // -- lifecycle
    void Open();
    void Close();
    virtual void Prepare();
    virtual void UnPrepare();
    virtual void Reopen();
    virtual bool IsFullReopen() { return true; }

    // -- fields
    std::unique_ptr<TFieldDesc> CreateFieldDesc() const;
    virtual void InitFields();
    virtual void ClearFields();
    void CreateObjectFields(TObjectType* objectType, TFieldDesc* parent);
    TFieldDesc* GetChildFieldPath(TFieldDesc* field, std::string& path) const;
    TFieldDesc* FindField(const std::string& name) const { return FStorage->Fields.FindField(name); }
    TFieldDesc* FieldByName(const std::string& name) const { return FStorage->Fields.FieldByName(name); }
    TFieldDescs& Fields() const { return FStorage->Fields; }
    bool CheckHasBlobFields();
    bool CheckHasComplexFields();

    // -- record buffers
    void AllocRecBuf(void*& recBuf) const;
    static void FreeRecBuf(void* recBuf);
    virtual void InitRecord(void* recBuf);

    // -- field values
    virtual bool GetNull(TFieldDesc* field, const void* recBuf);
    virtual void SetNull(TFieldDesc* field, void* recBuf, bool value);
    virtual void GetField(TFieldDesc* field, const void* recBuf, void* dest, uint16_t& len, bool needConvert,
                          bool& isBlank);
    virtual void GetDataFromBuf(TFieldDesc* field, const void* source, uint16_t& len, void* dest,
                                bool needConvert);
    // Refuses (before writing anything) a string, binary or GUID value longer than the
    // field: a caller's value is stored whole or not at all.
    virtual void PutField(TFieldDesc* field, void* recBuf, const void* source, uint16_t len,
                          bool flag = false, bool noRound = false);
    // The in-record copy: a value longer than the field is cut to its Length.
    virtual void PutDataToBuf(TFieldDesc* field, void* dest, void* lenPtr, const void* source, uint16_t len,
                              bool flag = false, bool noRound = false);
    virtual bool GetChanged(TFieldDesc*, const void*) { return false; }
    virtual void SetChanged(TFieldDesc*, void*, bool) {}
    virtual bool NeedConvertEOL() const { return false; }
    virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
    virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
    virtual void GetChildFieldValue(TFieldDesc* field, const void* recBuf, void*& valuePtr, uint16_t& len,
                                    bool& isBlank, bool& nativeBuffer);
    virtual bool GetChildFieldIsNull(TFieldDesc* field, const void* recBuf);
    // The value as a Variant (Null for a null field).
    virtual void GetFieldAsVariant(TFieldDesc* field, const void* recBuf, Variant& value,
                                   bool useRollback = false);
    void PutChildFieldValue(TFieldDesc* field, void* recBuf, const void* source, uint16_t len);
    void* GetFieldData(const void* recBuf, TFieldDesc* field, uint16_t& len, bool& isBlank,
                       bool& nativeBuffer);
    void* GetFieldDataPtr(void* recBuf, TFieldDesc* field, void*& lenPtr) const;
    bool FieldTypesMatch(TFieldDesc* field1, TFieldDesc* field2) const;
    bool IsBlobFieldNull(TFieldDesc* field, const void* recBuf);

    // -- field values as variants
    virtual void GetDataAsVariant(const void* dataBuf, uint16_t dataLen, uint16_t dataType,
                                  uint16_t subDataType, bool hasParent, bool isFixed, Variant& value,
                                  bool useRollback);
    virtual void GetMappedFieldAsVariant(TFieldDesc* field, const void* recBuf, Variant& value,
                                         bool useRollback = false, bool valueInBuffer = false);
    virtual void GetFieldDataAsVariant(TFieldDesc* field, void* dataBuf, uint16_t dataLen, Variant& value,
                                       bool useRollback = false, bool valueInBuffer = false);
    virtual void PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value,
                                   bool noRounding = false);
    // Every check and conversion runs before a byte of the field changes: a refused
    // value leaves the stored one as it was.
    virtual void PutDataAsVariant(void* dataBuf, void* dataLenPtr, uint16_t dataType, uint16_t len,
                                  uint16_t scale, bool hasParent, const Variant& value, bool noRounding);
    // Null for a null BLOB, else a byte array of its bytes.
    static void BlobToVariant(TBlob* blob, Variant& value, bool useRollback = false);

    // -- comparison (only the sign of a result is meaningful)
    virtual int32_t InternalCompareFieldValue(const void* value, int32_t valueLen, uint16_t valueType,
                                              const void* fieldData, int32_t fieldDataLen, uint16_t fieldType,
                                              bool hasParent, bool isFixed, TCompareOptions options);
    int32_t CompareNonNullFieldValue(const void* value, uint16_t valueLen, uint16_t valueType,
                                     TFieldDesc* field, const void* recBuf, TCompareOptions options,
                                     bool mapped);
    int32_t CompareFields(const void* recBuf1, const void* recBuf2, TFieldDesc* field,
                          TCompareOptions options, bool mapped = false);
    int32_t CompareFieldValue(const void* valuePtr, uint16_t len, bool isBlank, uint16_t dataType,
                              const void* recBuf, TFieldDesc* field, TCompareOptions options,
                              bool mapped = false);
    int32_t CompareAnsiPtr(const char* s1, const char* s2, TCompareOptions options) const;
    int32_t CompareAnsi(std::string_view s1, std::string_view s2, TCompareOptions options) const;
    int32_t CompareWide(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) const;
    int32_t CompareWidePrefix(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) const;
    int32_t CompareStrings(std::string_view s1, std::string_view s2, TCompareOptions options) const;
    int32_t CompareWideStrings(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) const;
    int32_t CompareBinary(const void* s1, int32_t len1, const void* s2, int32_t len2,
                          TCompareOptions options) const;
    static int32_t CompareBcd(const TBcd& value, const TBcd& fieldValue);
    int32_t CompareVariantValues(const Variant& value, const Variant& fieldValue,
                                 TCompareOptions options) const;
    virtual TCompareOptions GetSortOptions(const TSortColumn* sortColumn) const;

    static void GetDateFromBuf(const void* source, void* dest, bool hasParent, TDateFormat format);
    static void PutDateToBuf(void* dest, const void* source, bool hasParent, TDateFormat format);

    // -- out-of-record values
    virtual void CreateComplexField(void* recBuf, TFieldDesc* field);
    virtual void FreeComplexField(void* recBuf, TFieldDesc* field);
    virtual void CopyComplexField(const void* source, void* dest, TFieldDesc* field);
    virtual void AddRefComplexFields(void* recBuf, bool withBlob);
    virtual void AddRefComplexField(void*, TFieldDesc*) {}
    virtual void CopyComplexFieldEx(const void*, void*, TFieldDesc*, bool) {}
    void CreateComplexFields(void* recBuf, bool withBlob);
    void FreeComplexFields(void* recBuf, bool withBlob);
    void CopyComplexFields(const void* source, void* dest, bool withBlob);
    virtual void PostRecord(void* recBuf);
    virtual void CancelRecord(void* recBuf);
    virtual void UpdateComplexFields(void* recBuf);
    static TSharedObject* GetObjectFromBuf(const void* valuePtr);
    static void PutObjectToBuf(void* valuePtr, TSharedObject* obj);

    // -- BLOB fields
    TSharedObject* GetBlobFromRecord(TFieldDesc* field, const void* recBuf);
    TBlob* GetBlob(TFieldDesc* field, const void* recBuf);
    // The record takes over the caller's reference.
    void SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob);
    int32_t ReadBlob(TFieldDesc* field, const void* recBuf, uint32_t position, uint32_t count, void* dest,
                     bool useRollback = false, bool asWide = false);
    void WriteBlob(TFieldDesc* field, void* recBuf, uint32_t position, uint32_t count, const void* source,
                   bool fromWide = false);
    int32_t TruncateBlob(TFieldDesc* field, void* recBuf, uint32_t size, bool asWide = false);
    int32_t GetBlobSize(TFieldDesc* field, const void* recBuf, bool useRollback = false, bool asWide = false);
    void SetBlobSize(TFieldDesc* field, void* recBuf, uint32_t newSize, bool useRollback = false,
                     bool asWide = false);
    int32_t ReadBlobData(TBlob* blob, uint32_t position, uint32_t count, void* dest, bool useRollback,
                         bool asWide);
    void WriteBlobData(TBlob* blob, uint32_t position, uint32_t count, const void* source, bool fromWide);
    int32_t TruncateBlobData(TBlob* blob, uint32_t size, bool asWide);
    int32_t GetBlobSizeData(TBlob* blob, bool useRollback, bool asWide);
    void SetBlobSizeData(TBlob* blob, uint32_t newSize, bool useRollback, bool asWide);

    // Null stored value pointer (and its length) of a field, for reading; the base
    // hands out the record's own bytes. An override may return a converted copy, set
    // nativeBuffer false, and the reader frees it with std::free.
    virtual void* GetMappedDataBuf(TFieldDesc* field, void* dataBuf, uint16_t& len, uint16_t& dataType,
                                   bool& hasParent, bool& isFixed, bool& nativeBuffer);
    void* GetMappedFieldData(const void* recBuf, TFieldDesc* field, uint16_t& len, uint16_t& dataType,
                             bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer);
    bool HasFieldsOfTypes(const TFieldTypeSet& types) const;

    // -- records (the in-memory record set provides them)
    virtual void GetRecord(void* recBuf);
    virtual void GetNextRecord(void* recBuf);
    virtual void GetPriorRecord(void* recBuf);
    virtual void PutRecord(void* recBuf);
    virtual void AppendRecord(void* recBuf);
    virtual void InsertRecord(void* recBuf);
    virtual void UpdateRecord(void* recBuf);
    virtual void DeleteRecord();
    virtual void CheckFetched(void*, bool) {}
    void AppendBlankRecord();

    // -- writes to the database and cached updates (the driver and in-memory layers
    //    override them; the base fires the events)
    virtual void InternalAppend(void*) { Fire(OnAppend); }
    virtual void InternalDelete() { Fire(OnDelete); }
    virtual void InternalUpdate(void*) { Fire(OnUpdate); }
    virtual void DoAfterRevertRecord() { Fire(OnAfterRevertRecord); }
    virtual void DoAfterApplyUpdates() { Fire(OnAfterApplyUpdates); }
    virtual void DoBeforeCancelUpdates() { Fire(OnBeforeCancelUpdates); }
    void DoUpdatesApplied() { Fire(OnUpdatesApplied); }
    virtual void DoApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem) {
        if (OnApplyRecord)
            OnApplyRecord(kind, action, lastItem);
    }
    virtual bool GetUpdatesPending() { return false; }
    virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
    virtual TUpdateRecAction GetUpdateResult() { return urNone; }
    virtual bool HasPendingModifications() { return false; }
    virtual void SetCacheRecBufs(void*, void*) {}
    virtual void ApplyUpdates(TUpdateRecKinds) {}
    virtual void CommitUpdates() {}
    virtual void CancelUpdates() {}
    virtual void RestoreUpdates() {}
    virtual void RevertRecord() {}
    virtual void GetOldRecord(void*) {}
    virtual void RefreshFilterStates() {}
    // True when records must pass a test before they are shown.
    bool IsFilterNeeded() const {
        return FCachedUpdates || FilterFunc || FilterFunc2 || GetFilterRoot() != nullptr;
    }
    // The root of the parsed filter expression; nil without one.
    virtual TExpressionNode* GetFilterRoot() const;
    // True when the filter expression reads a calculated field.
    virtual bool FilterUsesCalcFields() const;
    // Evaluates the filter expression on FilterRecBuf: false hides the record.
    virtual bool FilterAccepts();
    // The local filter: stored while closed and parsed by the next Open, parsed at
    // once while open. A clone uses its source's filter and cannot change it.
    void SetFilterText(const std::string& text);
    std::string FilterText() const;
    TFilter* Filter() const { return FFilter.get(); }

    // -- evaluation of parsed conditions on FilterRecBuf
    Variant Eval(TExpressionNode* node);
    // With the calculated-field flag, and the field being written with its new value
    // (read in place of the record's for every reference to that field).
    Variant Eval(TExpressionNode* node, bool& usesCalc, TFieldDesc* field = nullptr, void* value = nullptr,
                 uint16_t len = 0);
    // Raises the constraint's violation when its expression is false for the record
    // with the new value.
    void CheckFieldConstraint(TFieldDesc* field, void* recBuf, void* value, uint16_t len,
                              TFieldConstraint* constraint);
    // The first constraint whose expression is false for the record raises.
    void CheckRecordConstraints(void* recBuf, const std::vector<TConstraint*>& constraints);
    void* GetFilterRecBuf() const { return FFilterRecBuf; }
    void SetFilterRecBuf(void* value) { FFilterRecBuf = value; }
    bool FilterCacheDisabled() const { return FFilterCacheDisabled; }
    void SetFilterCacheDisabled(bool value) { FFilterCacheDisabled = value; }
    bool InCacheProcessing() const { return FInCacheProcessing; }
    virtual void SetCurrentRecBuf(void*) {}
    virtual void SetFilterItemTypes(TItemTypes value) { FFilterItemTypes = value; }
    TItemTypes FilterItemTypes() const { return FFilterItemTypes; }
    bool CachedUpdates() const { return FCachedUpdates; }
    // Leaving cached mode undoes the cached changes first; deleted records are hidden.
    void SetCachedUpdates(bool value);
    bool LocalUpdate() const { return FLocalUpdate; }
    void SetLocalUpdate(bool value) { FLocalUpdate = value; }
    virtual bool IsTableParamData() const { return false; }
    virtual bool GetCommandFlag() const { return false; }

    // -- navigation and bookmarks
    virtual bool GetEof() const { return FEof; }
    virtual bool GetBof() const { return FBof; }
    virtual int32_t GetRecordCount() const { return FRecordCount; }
    virtual int32_t GetRecordNo() const { return -1; }
    virtual void SetRecordNo(int32_t) {}
    virtual void SetToBegin() {
        FBof = true;
        FEof = false;
    }
    virtual void SetToEnd() {
        FEof = true;
        FBof = false;
    }
    virtual void GetBookmark(TRecBookmark& bookmark) { bookmark.Order = GetRecordNo(); }
    virtual void SetToBookmark(const TRecBookmark* bookmark);
    virtual bool BookmarkValid(const TRecBookmark* bookmark) const;
    virtual int32_t CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) const;

    // -- sharing storage
    virtual void SetSourceData(TData* source);
    virtual void ReleaseSourceData();
    bool HasSourceData() const { return FSourceData != nullptr; }
    void AddClone(TData* data);
    void RemoveClone(TData* data);
    int32_t CloneCount() const;
    void SyncClones();
    void NotifyClones();
    // The clones' lock entered, or nullptr without clones; the caller leaves it.
    TCriticalSection* LockClones();
    // The clone keeps this data's storage as its own; this data starts empty.
    void HandOverStorage(TData* clone);
    virtual void SyncWithSource();
    virtual void SourceChanged() { SyncWithSource(); }

    // -- state
    bool Active() const { return FActive; }
    bool Prepared() const { return FPrepared; }
    int32_t DataSize() const { return FDataSize; }
    int32_t RecordSize() const { return FRecordSize; }
    int32_t CalcDataSize() const { return FCalcDataSize; }
    int32_t CalcRecordSize() const { return FCalcRecordSize; }
    bool HasBlobFields() const { return FHasBlobFields; }
    bool HasComplexFields() const { return FHasComplexFields; }
    TStringHeap& StringHeap() const { return FStorage->StringHeap; }
    TData* SourceData() const { return FSourceData; }
    bool InPostRecord() const { return FInPostRecord; }
    bool TrimFixedChar() const { return FTrimFixedChar; }
    bool TrimVarChar() const { return FTrimVarChar; }
    bool EmptyStringAsNull() const { return FEmptyStringAsNull; }
    void SetEmptyStringAsNull(bool value) { FEmptyStringAsNull = value; }
    bool CreateFieldsOnOpen() const { return FCreateFieldsOnOpen; }
    void SetCreateFieldsOnOpen(bool value) { FCreateFieldsOnOpen = value; }
    bool ExpandArraysAsOne() const { return FExpandArraysAsOne; }
    void SetExpandArraysAsOne(bool value) { FExpandArraysAsOne = value; }

    TNotifyProc OnFieldsChanged;
    TNotifyProc OnGetCachedFields;
    TNotifyProc OnSourceClose;
    TNotifyProc OnAppend;
    TNotifyProc OnDelete;
    TNotifyProc OnUpdate;
    TNotifyProc OnAfterRevertRecord;
    TNotifyProc OnAfterApplyUpdates;
    TNotifyProc OnBeforeCancelUpdates;
    TNotifyProc OnUpdatesApplied;
    TOnApplyRecord OnApplyRecord;
    TFilterFunc FilterFunc;
    TFilterFunc FilterFunc2;
    TFilterFunc FilterFunc3;
    TOnGetCachedBuffer OnGetCachedBuffer;

protected:
    // The storage a new data object (or one that let go of its source) starts with; a
    // descendant that shares more with its clones makes a larger record.
    virtual std::shared_ptr<TDataStorage> NewStorage() const { return std::make_shared<TDataStorage>(); }
    TDataStorage& Storage() const { return *FStorage; }
    void ClearInPostRecord() { FInPostRecord = false; }
    TData() = default;
    // Second construction step: virtual calls reach the descendant here.
    virtual void Init() { CreateStorage(); }

    virtual void InternalPrepare() {}
    virtual void InternalUnPrepare() {}
    virtual void InternalOpen(bool) {}
    virtual void InternalClose() {}
    virtual void InitData();
    virtual void FreeData() { InitData(); }
    virtual void CreateStorage();
    virtual void FreeStorage();
    virtual void InitRecordSize();
    // For a descendant that lays out areas of its own after the indicators.
    void SetRecordSize(int32_t value) { FRecordSize = value; }
    virtual void InternalCreateFieldDescs() {}
    virtual void GetArrayElementName(std::string& name, TObjectType* objectType, int32_t index);
    virtual void InternalInitFields();
    virtual void CreateFieldDescs();
    virtual int32_t GetIndicatorItemSize() const { return 1; }
    virtual int32_t GetIndicatorSize() const { return FStorage->Fields.Count() * GetIndicatorItemSize(); }

    bool FActive = false;
    bool FPrepared = false;
    bool FInCacheProcessing = false;
    void* FNewCacheRecBuf = nullptr;
    void* FOldCacheRecBuf = nullptr;
    void* FFilterRecBuf = nullptr;
    // Shared with the clones of this data, which never change it.
    std::shared_ptr<TFilter> FFilter;
    bool FBof = true;
    bool FEof = true;
    int32_t FRecordCount = 0;
    int32_t FRecordNo = 0;

private:
    static void Fire(const TNotifyProc& event) {
        if (event)
            event();
    }
    void InitCalcRecordSize();
    struct TEvalContext;
    Variant ReadEvalField(TFieldDesc* field, TEvalContext& context);
    Variant EvalNode(TExpressionNode* node, TEvalContext& context);
    Variant EvalOperator(TExpressionNode* node, TEvalContext& context);
    bool EvalMatch(TExpressionType type, const Variant& left, const Variant& right, bool negateMatch,
                   bool leftIsBoolean);
    void ActivateFilter();
    void DeactivateFilter();
    void MakeNamesUnique();
    void CloseClones();
    void DetachFromSource();
    // The clones of this data, read under the storage's lock (which the caller holds).
    std::vector<TData*> ClonesOfThis() const;
    // Every clone of this data lets go of it and keeps the storage it shares.
    void DetachClones();
    int32_t IndicatorOffset(const TFieldDesc* field) const;
    void CheckBlobField(const TFieldDesc* field) const;
    bool IsDataField(const TFieldDesc* field) const {
        return !field->HasParent() && field->FieldDescKind() != fdkCalculated;
    }

    bool FCreateFieldsOnOpen = true;
    bool FCachedUpdates = false;
    bool FLocalUpdate = false;
    TItemTypes FFilterItemTypes;
    bool FTrimFixedChar = false;
    bool FTrimVarChar = false;
    bool FEmptyStringAsNull = false;
    bool FInPostRecord = false;
    bool FFilterCacheDisabled = false;
    bool FHasBlobFields = false;
    bool FHasComplexFields = false;
    bool FExpandArraysAsOne = false;
    int32_t FDataSize = 0;
    int32_t FRecordSize = 0;
    int32_t FCalcDataSize = 0;
    int32_t FCalcRecordSize = 0;
    std::shared_ptr<TDataStorage> FStorage;
    // Written under the storage's lock: the source's destructor clears it.
    TData* FSourceData = nullptr;
};

} // namespace tessaly
