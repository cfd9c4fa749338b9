/*
 * Implements the base of an in-memory record set: it lays fields out in a flat record buffer,
 * converts values between that layout and the caller's, and manages strings, variants and blobs
 * that a slot merely points to. Storing and fetching whole records is left to derived classes,
 * since the record calls here throw. Opening runs the derived open step and then the filter; field
 * set-up must compute the data layout before the calculated one, which starts where the record
 * ends. Clones share one reference-counted storage holding the fields, the string heap, the clone
 * list and its lock, so they must be closed or detached before that storage is replaced.
 */
#include "dataset/MemData.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "dataset/JmConsts.h"
#include "dataset/MemDataFilter.h"
#include "dataset/MemDataRaw.h"
#include "datatypes/QvCompareUtils.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlUnicode.h"

namespace tessaly {

// Holds the last number handed out. It starts at 1, so the first call of NextRefreshIteration
// returns 2. The relaxed order makes concurrent callers get different numbers but orders no other
// memory between them.
std::atomic<int32_t> RefreshIteration{1};
int32_t NextRefreshIteration() {
    return RefreshIteration.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The three hooks are optional and start empty; the wrappers below test them first, because
// calling an empty std::function throws. They are plain globals without a lock, so set them before
// other threads may use them.
std::function<void()> StartWaitProc;
std::function<void()> StopWaitProc;
std::function<std::string()> TextHookFunc;

void StartWait() {
    if (StartWaitProc)
        StartWaitProc();
}

void StopWait() {
    if (StopWaitProc)
        StopWaitProc();
}

std::string GetHookText() {
    return TextHookFunc ? TextHookFunc() : std::string();
}

namespace {

// Characters of a braced GUID text, the room a dtGuid slot keeps before its zero byte.
constexpr uint16_t GuidTextLength = 38;

uint8_t* Bytes(void* p) {
    return static_cast<uint8_t*>(p);
}
const uint8_t* Bytes(const void* p) {
    return static_cast<const uint8_t*>(p);
}

// For these types the record slot holds a pointer to a string heap buffer instead of the value
// itself, while the length still sits in the record in front of that pointer.
bool IsByRef(uint16_t t) {
    return t == dtStringByRef || t == dtWideStringByRef || t == dtVarBinaryByRef;
}

// Heap buffer bytes of a by-reference value of n units.
int32_t ByRefBufSize(uint16_t t, int32_t n) {
    // Text buffers have room for one closing zero unit and binary ones have none. Five units take
    // 6 bytes as dtStringByRef, 12 as dtWideStringByRef and 5 as dtVarBinaryByRef.
    switch (t) {
    case dtStringByRef:
        return n + 1;
    case dtWideStringByRef:
        return (n + 1) * 2;
    default:
        return n;
    }
}

// Division and remainder both round toward zero, so a negative input gives parts that are zero or
// negative: -1 becomes Date 0 and Time -1. TimeStampToMSecs adds the parts back to the same
// number.
TTimeStamp MSecsToTimeStamp(int64_t msecs) {
    TTimeStamp ts;
    ts.Date = static_cast<int32_t>(msecs / MSecsPerDay);
    ts.Time = static_cast<int32_t>(msecs % MSecsPerDay);
    return ts;
}

int64_t TimeStampToMSecs(const TTimeStamp& ts) {
    return static_cast<int64_t>(ts.Date) * MSecsPerDay + ts.Time;
}

// Frees a raw malloc block when the scope ends, also on an exception. It knows nothing of the
// record inside the block: heap strings and shared objects its slots refer to must be released
// separately.
class TFreeOnExit {
public:
    explicit TFreeOnExit(void* p) : FP(p) {}
    ~TFreeOnExit() { std::free(FP); }
    TFreeOnExit(const TFreeOnExit&) = delete;
    TFreeOnExit& operator=(const TFreeOnExit&) = delete;

private:
    void* FP;
};

// A non-native buffer handed out for a nested or mapped value belongs to the reader.
void FreeIfNotNative(void* p, bool native) {
    if (!native)
        std::free(p);
}

// Units are read and written through memcpy: record values may sit at odd addresses.
template <class C>
int32_t ExpandLineBreaks(const void* source, int32_t sourceLen, void* dest, int32_t destLen) {
    // Turns a lone LF and a CR LF pair alike into CR LF, and copies a lone CR as it is. A zero
    // unit ends the input early. destLen does not count the closing zero, so dest needs destLen +
    // 1 units. "a", LF, "b" with destLen 4 gives a, CR, LF, b and returns 4.
    constexpr intptr_t W = sizeof(C);
    auto in = [source](int32_t i) { return memraw::Read<C>(source, i * W); };
    auto out = [dest](int32_t o, C c) { memraw::Write<C>(dest, o * W, c); };
    int32_t i = 0, o = 0;
    while (i < sourceLen && o < destLen) {
        const C c = in(i);
        if (c == C(0))
            break;
        const bool pair = c == C(13) && i + 1 < sourceLen && in(i + 1) == C(10);
        if (pair || c == C(10)) {
            // A line break is written whole or not at all. With destLen 2 and "a", LF, "b", one
            // unit is used when the break comes, 1 + 2 exceeds 2, and the result is just "a".
            if (o + 2 > destLen)
                break;
            out(o++, C(13));
            out(o++, C(10));
            i += pair ? 2 : 1;
        } else {
            out(o++, c);
            ++i;
        }
    }
    out(o, C(0));
    return o;
}

} // namespace

// Rounds to scale decimals, halves going away from zero. For scale 2 and 1.239 the scaled value is
// 123.9, adding 0.5 and cutting gives 124, and the result is 1.24; -1.239 gives -1.24 through the
// other branch. A scale of zero or less, a zero and a non-finite value come back unchanged.
double RoundDouble(int scale, double value) {
    if (scale <= 0 || value == 0 || !std::isfinite(value))
        return value;
    int exponent;
    std::frexp(value, &exponent);
    // frexp's exponent is one above the IEEE one: the IEEE range -1022..49 is -1021..50.
    if (exponent < -1021 || exponent > 50)
        return value;
    const double f = std::pow(10.0, scale);
    const double v = value * f;
    // A value that is already whole after scaling is returned untouched, so the multiply and
    // divide cannot shift its last bits. This also catches a scale so large that v overflows to
    // infinity, as infinity equals its own truncation.
    if (v == std::trunc(v))
        return value;
    return std::signbit(value) ? std::trunc(v - 0.5) / f : std::trunc(v + 0.5) / f;
}

int32_t CopyExpandLineBreaks(const char* source, int32_t sourceLen, char* dest, int32_t destLen) {
    return ExpandLineBreaks<char>(source, sourceLen, dest, destLen);
}

int32_t CopyExpandLineBreaksWide(const char16_t* source, int32_t sourceLen, char16_t* dest, int32_t destLen) {
    return ExpandLineBreaks<char16_t>(source, sourceLen, dest, destLen);
}

// ---- class functions ----------------------------------------------------------------

bool TDataClassFunctions::IsBlobDataType(uint16_t t) const {
    return t == dtBlob || t == dtMemo || t == dtWideMemo;
}

bool TDataClassFunctions::IsObjectDataType(uint16_t) const {
    return false;
}

bool TDataClassFunctions::IsComplexDataType(uint16_t t) const {
    return IsBlobDataType(t) || IsObjectDataType(t);
}

// Vector slots hold the handle of a shared TQvVector: record copies take a reference
// and freeing a record lets it go.
bool TDataClassFunctions::IsSharedObjectDataType(uint16_t t) const {
    // Complex here means that the slot holds a pointer or a handle, so a plain byte copy of a
    // record duplicates the reference without counting it. Such fields go through the create,
    // copy, add-reference and free routines further down.
    return IsByRef(t) || t == dtVariant || IsComplexDataType(t) || IsVectorDataType(t);
}

bool TDataClassFunctions::HasValueLen(uint16_t t) const {
    // Types listed here carry a 2-byte length at the start of their slot, which moves the data
    // offset 2 bytes past the field offset. The first test relies on the string type codes being
    // consecutive from dtString to dtFixedWideString.
    return (t >= dtString && t <= dtFixedWideString) || t == dtFixedBinary || t == dtVarBinary ||
           t == dtVarBinaryByRef || t == dtGuid;
}

int32_t TDataClassFunctions::GetFieldDataSize(uint16_t t, uint16_t length) const {
    // Codes above the shared type table are record-set extensions; a code the table
    // gives no slot to takes one 8-byte slot, like every pointer-sized value.
    switch (t) {
    case 251:
        return 12;
    case 252:
        return 16;
    default: {
        const int32_t size = GetDataTypeSlotSize(t, length);
        return size < 0 ? 8 : size;
    }
    }
}

std::unique_ptr<TFieldDesc> TDataClassFunctions::NewFieldDesc() const {
    return std::make_unique<TFieldDesc>(this);
}

TRecordSetClass DataClass() {
    // A function-local static is built on first use, safely under concurrent first calls, and then
    // lives on. Descriptors can therefore keep the bare pointer without owning it.
    static const TDataClassFunctions instance;
    return &instance;
}

// ---- TFieldDesc ---------------------------------------------------------------------

TFieldDesc::TFieldDesc(TRecordSetClass recordSetClass) : FRecordSetClass(recordSetClass) {}

TFieldDesc::~TFieldDesc() {
    // A destructor is noexcept by default, so an exception leaving it would end the program.
    // Errors from releasing the object type are therefore swallowed.
    try {
        TSharedObject::Free(FObjectType);
    } catch (...) {
    }
}

void TFieldDesc::SetDataType(uint16_t value) {
    FDataType = value;
    // The type flags are computed once here and cached in the descriptor, so they are as good as
    // the class in use at this moment. Without a class of its own the descriptor falls back to the
    // shared DataClass instance.
    const TRecordSetClass c = FRecordSetClass != nullptr ? FRecordSetClass : DataClass();
    FIsBlob = c->IsBlobDataType(value);
    FIsObject = c->IsObjectDataType(value);
    FIsComplexType = c->IsComplexDataType(value);
    FIsComplex = c->IsSharedObjectDataType(value);
    FHasValueLen = c->HasValueLen(value);
}

void TFieldDesc::Assign(const TFieldDesc& source) {
    FName = source.FName;
    FActualName = source.FActualName;
    FGivenName = source.FGivenName;
    FRenamed = source.FRenamed;
    SetDataType(source.FDataType);
    SetSubDataType(source.FSubDataType);
    FLength = source.FLength;
    FScale = source.FScale;
    FSize = source.FSize;
    FOffset = source.FOffset;
    FDataOffset = source.FDataOffset;
    FRequired = source.FRequired;
    FFieldNo = source.FFieldNo;
    // SetDataType above has already set these flags by this descriptor's own class. They are
    // overwritten with the source's, so that a source made for another record set class keeps its
    // view of the type. The object type and the parent field are not copied by this method.
    FIsBlob = source.FIsBlob;
    FIsObject = source.FIsObject;
    FIsComplexType = source.FIsComplexType;
    FIsComplex = source.FIsComplex;
    FHasValueLen = source.FHasValueLen;
}

void TFieldDesc::SetObjectType(TObjectType* value) {
    // The descriptor holds a counted reference to its object type, which its destructor gives
    // back. Replacing it therefore goes through the helper and not through a plain assignment.
    ReplaceCounted(FObjectType, value);
}

// ---- TFieldDescs --------------------------------------------------------------------

TFieldDesc* TFieldDescs::FindField(const std::string& name) const {
    // The first pass looks at the names of top-level fields alone; the second accepts nested
    // fields by name and any field by its actual name. So a top-level "ID" wins even when a nested
    // "ID" stands earlier in the list. Within a pass the first match in list order is returned,
    // and null items are skipped.
    for (int i = 0; i < Count(); ++i) {
        TFieldDesc* f = GetItem(i);
        if (f != nullptr && !f->HasParent() && CompareTextA(f->Name(), name) == 0)
            return f;
    }
    for (int i = 0; i < Count(); ++i) {
        TFieldDesc* f = GetItem(i);
        if (f == nullptr)
            continue;
        if (f->HasParent() && CompareTextA(f->Name(), name) == 0)
            return f;
        if (CompareTextA(f->ActualName(), name) == 0)
            return f;
    }
    return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(const std::string& name) const {
    TFieldDesc* f = FindField(name);
    if (f == nullptr)
        throw Exception(FormatArgs, JmConsts::SFieldNotFound, name);
    return f;
}

TFieldDesc* TFieldDescs::FindFieldByActualNo(int32_t no) const {
    // Unlike FindField, this loop expects the list to have no null items. The first field with the
    // number wins, and null means that none has it.
    for (int i = 0; i < Count(); ++i)
        if (GetItem(i)->ActualFieldNo() == no)
            return GetItem(i);
    return nullptr;
}

// ---- TData: storage and lifecycle ---------------------------------------------------

TData::~TData() {
    // A derived part is already destroyed when this runs, so a virtual call made from Close
    // reaches TData's version. A derived class that needs its own closing steps must close in its
    // own destructor.
    try {
        Close();
    } catch (...) {
    }
    try {
        // Both links are cut under the storage lock while the storage still exists, because clone
        // and source refer to each other by raw pointers that would dangle once this object is
        // gone.
        DetachFromSource();
        DetachClones();
        // Fields and strings a clone still shares stay for it.
        if (FStorage && FStorage.use_count() == 1)
            ClearFields();
    } catch (...) {
    }
    FreeStorage();
}

void TData::CreateStorage() {
    // Drops this object's share of the former storage and starts with an empty one. Clones that
    // still hold the former storage are unaffected.
    FStorage = NewStorage();
}

void TData::FreeStorage() {
    FStorage.reset();
}

void TData::InitData() {
    // Standing at the beginning and at the end at once is how an empty set looks; the derived open
    // step is expected to change these values once there are records.
    FBof = true;
    FEof = true;
    FRecordCount = 0;
    FRecordNo = 0;
}

void TData::Prepare() {
    InternalPrepare();
    FPrepared = true;
}

void TData::UnPrepare() {
    if (!FPrepared)
        return;
    // The flag is dropped before the work, so a second call after a failure in the steps below
    // returns at once. The fields are cleared ahead of the derived unprepare step.
    FPrepared = false;
    if (FCreateFieldsOnOpen)
        ClearFields();
    InternalUnPrepare();
}

void TData::Open() {
    if (FActive)
        return;
    InitData();
    try {
        InternalOpen(false);
    } catch (...) {
        // The set is not active yet, so Close would skip the closing step; the memory obtained so
        // far is freed directly and the original error goes on to the caller.
        FreeData();
        throw;
    }
    // The flag goes up before the filter is activated. If the filter then fails, Close sees an
    // active set and undoes the finished open step as well.
    FActive = true;
    try {
        ActivateFilter();
    } catch (...) {
        Close();
        throw;
    }
}

void TData::Close() {
    // A data set whose set-up failed before its storage existed (a record set whose
    // command could not be made) has nothing to close or free.
    if (!FStorage) {
        FActive = false;
        return;
    }
    std::exception_ptr error;
    try {
        if (FActive) {
            // Clones go first because they read the storage that the next steps give up or empty.
            CloseClones();
            // A clone does not close the shared data, it merely lets go of it. ReleaseSourceData
            // leaves it with a new, empty storage, so ClearFields further down empties that one
            // and not the source's field list.
            if (FSourceData != nullptr)
                ReleaseSourceData();
            else
                InternalClose();
        }
    } catch (...) {
        // The first error is kept while the rest of the clean-up still runs, and is thrown again
        // at the very end. The set is thus inactive and freed even when closing reports a failure.
        error = std::current_exception();
    }
    FActive = false;
    DeactivateFilter();
    FreeData();
    // Fields made on open go away with the close, except on a prepared set, where they stay until
    // UnPrepare clears them.
    if (FCreateFieldsOnOpen && !FPrepared)
        ClearFields();
    if (error)
        std::rethrow_exception(error);
}

void TData::Reopen() {
    Close();
    Open();
}

void TData::AllocRecBuf(void*& recBuf) const {
    // At least one byte is requested, because malloc(0) may return null, which would be mistaken
    // for lack of memory. The bytes are uninitialised, and the size covers the data part alone:
    // calculated fields lie beyond FRecordSize.
    recBuf = std::malloc(static_cast<size_t>(std::max(FRecordSize, 1)));
    if (recBuf == nullptr)
        throw std::bad_alloc();
}

void TData::FreeRecBuf(void* recBuf) {
    std::free(recBuf);
}

void TData::InitRecord(void* recBuf) {
    // SetNull below reads a blob's handle from its slot in order to clear the blob. Without zeroed
    // slots it would follow whatever bytes malloc left there. When no field is complex, just the
    // null indicators are set and the value bytes stay undefined.
    if (FHasComplexFields)
        std::memset(recBuf, 0, static_cast<size_t>(FRecordSize));
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (IsDataField(f))
            SetNull(f, recBuf, true);
    }
}

// TData has no record store, so this and the seven methods after it throw until a derived class
// replaces them. PostRecord, UpdateComplexFields and AppendBlankRecord are built on top of them.
void TData::GetRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::GetNextRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::GetPriorRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::PutRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::AppendRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::InsertRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::UpdateRecord(void*) {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}
void TData::DeleteRecord() {
    throw EAbstractError(MemDataConsts::SAbstractMethod);
}

void TData::AppendBlankRecord() {
    void* rec = nullptr;
    AllocRecBuf(rec);
    TFreeOnExit freeRec(rec);
    // This marks the data fields null but creates no blob or variant objects: complex slots reach
    // AppendRecord as zero. Only the raw buffer is freed afterwards.
    InitRecord(rec);
    AppendRecord(rec);
}

void TData::SetCachedUpdates(bool value) {
    if (value == FCachedUpdates)
        return;
    // Reaching this line with the mode on means it is being switched off. Pending changes are
    // cancelled while the flag still says cached; they are not applied.
    if (FCachedUpdates)
        CancelUpdates();
    FCachedUpdates = value;
    SetFilterItemTypes({isUnmodified, isUpdated, isAppended});
}

bool TData::HasFieldsOfTypes(const TFieldTypeSet& types) const {
    for (int i = 0; i < FStorage->Fields.Count(); ++i)
        if (types.Has(FStorage->Fields.GetItem(i)->DataType()))
            return true;
    return false;
}

void* TData::GetMappedDataBuf(TFieldDesc*, void* dataBuf, uint16_t&, uint16_t&, bool&, bool&, bool&) {
    // By default a value is handed on as stored, with all its describing arguments unchanged.
    // GetMappedFieldData passes top-level values through here, but returns nested ones without
    // this step.
    return dataBuf;
}

void* TData::GetMappedFieldData(const void* recBuf, TFieldDesc* field, uint16_t& len, uint16_t& dataType,
                                bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer) {
    dataType = field->DataType();
    hasParent = field->HasParent();
    isFixed = field->Fixed();
    if (field->HasParent()) {
        void* value = nullptr;
        GetChildFieldValue(field, recBuf, value, len, isBlank, nativeBuffer);
        return value;
    }
    len = 0;
    nativeBuffer = true;
    isBlank = GetNull(field, recBuf);
    // A null simple or by-reference field has nothing to show. A null blob or variant goes on,
    // since its slot may still hold an object that the reader needs. When nativeBuffer comes back
    // false, the returned buffer is the reader's to free.
    if (isBlank && (!field->IsComplex() || IsByRef(field->DataType())))
        return nullptr;
    void* data = GetFieldData(recBuf, field, len, isBlank, nativeBuffer);
    return GetMappedDataBuf(field, data, len, dataType, hasParent, isFixed, nativeBuffer);
}

// ---- TData: layout and field list ---------------------------------------------------

void TData::InitRecordSize() {
    // Packs the data fields one after another, then adds the indicator bytes and rounds the total
    // up to an even size. With 22 data bytes and 3 indicator bytes the record takes 26. The
    // offsets are computed anew on each call, so buffers laid out before a change of fields no
    // longer fit.
    int32_t offset = 0;
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (!IsDataField(f))
            continue;
        // Inline wide strings start at an even offset: one due at 5 is moved to 6, with its length
        // at 6 and its text at 8. Other types are not aligned, so their values must be read and
        // written through memraw.
        if (f->DataType() == dtWideString && (offset & 1) != 0)
            ++offset;
        // A size that is already set wins over the computed one; the type and length are consulted
        // just for fields without a size.
        if (f->Size() <= 0)
            f->SetSize(GetFieldDataSize(f->DataType(), f->Length()));
        f->SetOffset(offset);
        f->SetDataOffset(f->HasValueLen() ? offset + 2 : offset);
        offset += f->Size();
    }
    FDataSize = offset;
    FRecordSize = FDataSize + GetIndicatorSize();
    FRecordSize += FRecordSize & 1;
}

void TData::InitCalcRecordSize() {
    // Calculated fields start where the data record ends, so InitRecordSize must have run first.
    // They get their own numbers from 1. With a record of 26 bytes and two 8-byte fields, the
    // values lie at 26 and 34, their indicators at 42 and 43, and FCalcRecordSize is 18.
    int32_t offset = FRecordSize;
    int32_t count = 0;
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (f->FieldDescKind() != fdkCalculated)
            continue;
        if (f->DataType() == dtWideString && (offset & 1) != 0)
            ++offset;
        if (f->Size() <= 0)
            f->SetSize(GetFieldDataSize(f->DataType(), f->Length()));
        f->SetActualFieldNo(++count);
        f->SetOffset(offset);
        f->SetDataOffset(f->HasValueLen() ? offset + 2 : offset);
        offset += f->Size();
    }
    FCalcDataSize = offset - FRecordSize;
    FCalcRecordSize = count > 0 ? FCalcDataSize + count : 0;
    FCalcRecordSize += FCalcRecordSize & 1;
}

int32_t TData::IndicatorOffset(const TFieldDesc* field) const {
    // Field numbers count from 1, so the first field of either group owns the first indicator byte
    // of its area. A field that has no number yet would give the byte before that area, which
    // belongs to a value.
    if (field->FieldDescKind() == fdkCalculated)
        return FRecordSize + FCalcDataSize + field->ActualFieldNo() - 1;
    return FDataSize + field->FieldNo() - 1;
}

std::unique_ptr<TFieldDesc> TData::CreateFieldDesc() const {
    return GetClass()->NewFieldDesc();
}

void TData::InitFields() {
    InternalInitFields();
}

void TData::InternalInitFields() {
    // The order matters: sizes need the descriptors, and the calculated part needs the final
    // record size. The handler runs last and so sees a complete layout.
    CreateFieldDescs();
    InitRecordSize();
    InitCalcRecordSize();
    if (OnFieldsChanged)
        OnFieldsChanged();
}

void TData::CreateFieldDescs() {
    if (FCreateFieldsOnOpen) {
        // ClearFields would tell the listener about a half-built list, so the handler is taken out
        // for the rebuild and put back on success and failure alike. A moved-from std::function
        // has an unspecified state, hence the explicit null.
        TNotifyProc saved = std::move(OnFieldsChanged);
        OnFieldsChanged = nullptr;
        try {
            ClearFields();
            InternalCreateFieldDescs();
        } catch (...) {
            OnFieldsChanged = std::move(saved);
            throw;
        }
        OnFieldsChanged = std::move(saved);
        // Fields added by this handler are still covered by the renaming and by the two flag
        // checks below, which is why it runs before them.
        if (OnGetCachedFields)
            OnGetCachedFields();
        MakeNamesUnique();
    }
    CheckHasBlobFields();
    CheckHasComplexFields();
}

void TData::ClearFields() {
    FStorage->Fields.Clear();
    if (OnFieldsChanged)
        OnFieldsChanged();
}

namespace {

bool IsAsciiText(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

std::string AsciiUpper(std::string_view s) {
    std::string key(s);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return key;
}

// The names a field list answers to (FindField's view), kept in a hash set so that
// each candidate name is looked up at once: names of ASCII text by their upper-case
// form; the others, which fold by wider rules, are compared one by one.
class TTakenNames {
public:
    explicit TTakenNames(const TFieldDescs& fields) {
        for (int i = 0; i < fields.Count(); ++i)
            if (const TFieldDesc* f = fields.GetItem(i)) {
                Add(f->Name());
                Add(f->ActualName());
            }
    }
    void Add(const std::string& name) {
        // Names are added but not removed. A field's former name therefore stays taken after a
        // rename, and no later candidate can reuse it.
        if (IsAsciiText(name))
            FAscii.insert(AsciiUpper(name));
        else
            FOther.push_back(name);
    }
    bool Taken(const std::string& name, const TFieldDescs& fields) const {
        // A name outside ASCII may match by wider case rules than the hash set knows, so the live
        // field list is searched instead. It reflects renames as soon as SetName has run.
        if (!IsAsciiText(name))
            return fields.FindField(name) != nullptr;
        if (FAscii.count(AsciiUpper(name)) != 0)
            return true;
        return std::any_of(FOther.begin(), FOther.end(),
                           [&](const std::string& other) { return CompareTextA(other, name) == 0; });
    }

private:
    std::unordered_set<std::string> FAscii;
    std::vector<std::string> FOther;
};

} // namespace

void TData::MakeNamesUnique() {
    std::vector<TFieldDesc*> sorted;
    for (int i = 0; i < FStorage->Fields.Count(); ++i)
        if (!FStorage->Fields.GetItem(i)->HasParent())
            sorted.push_back(FStorage->Fields.GetItem(i));
    // Sorting brings equal names side by side, which the neighbour comparison below depends on.
    // Equal names are ordered by field number, so the field with the lowest number keeps the plain
    // name.
    std::stable_sort(sorted.begin(), sorted.end(), [](const TFieldDesc* a, const TFieldDesc* b) {
        const int c = CompareTextA(a->Name(), b->Name());
        return c != 0 ? c < 0 : a->FieldNo() < b->FieldNo();
    });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (CompareTextA(sorted[i - 1]->Name(), sorted[i]->Name()) == 0) {
            sorted[i - 1]->SetDuplicateName(true);
            sorted[i]->SetDuplicateName(true);
        }
    // Each group of equal names counts from its own start, also right after a group of
    // unnamed columns, so the first of a group keeps its name.
    int32_t n = 0;
    std::string groupName;
    TTakenNames taken(FStorage->Fields);
    for (TFieldDesc* d : sorted) {
        if (!d->DuplicateName() && !d->Name().empty()) {
            n = 0;
            continue;
        }
        // The group is recognised by its remembered name and not by the previous field, because
        // that one may already have been renamed.
        if (n > 0 && CompareTextA(groupName, d->Name()) != 0)
            n = 0;
        if (n == 0)
            groupName = d->Name();
        // The first of a named group is skipped at n = 0. Three columns "A" become "A", "A_1" and
        // "A_2"; if "A_1" already exists elsewhere, they become "A", "A_2" and "A_3". Unnamed
        // columns all get a name, starting with "_0".
        if (n != 0 || d->Name().empty()) {
            std::string candidate = d->Name() + "_" + std::to_string(n);
            while (taken.Taken(candidate, FStorage->Fields))
                candidate = d->Name() + "_" + std::to_string(++n);
            // The name without its suffix is saved as the given name, unless the field was already
            // marked as renamed, in which case the earlier given name stands.
            if (!d->Renamed())
                d->SetGivenName(d->Name());
            d->SetName(candidate);
            taken.Add(candidate);
        }
        ++n;
    }
}

void TData::GetArrayElementName(std::string& name, TObjectType*, int32_t index) {
    name = "[" + std::to_string(index) + "]";
}

void TData::CreateObjectFields(TObjectType* objectType, TFieldDesc* parent) {
    // Array types are expanded into element fields, at most 100 of them, or a single one when
    // FExpandArraysAsOne is set. Objects and tables get one field per attribute. An array of size
    // 0 yields no element fields.
    constexpr int32_t MaxArrayElements = 100;
    const uint16_t typeCode = objectType->DataType();
    const bool isArray = !(typeCode == dtObject || typeCode == dtTable);
    int32_t count = 1;
    if (isArray && !FExpandArraysAsOne)
        count = std::min(objectType->Size(), MaxArrayElements);
    for (int32_t a = 0; a < objectType->GetAttributeCount(); ++a) {
        TAttribute* attr = objectType->GetAttributes(a);
        for (int32_t j = 0; j < count; ++j) {
            std::unique_ptr<TFieldDesc> d = CreateFieldDesc();
            d->SetParentField(parent);
            std::string name;
            std::string actual;
            if (!isArray) {
                name = attr->Name();
                actual = parent != nullptr ? parent->ActualName() + "." + name : name;
            } else {
                GetArrayElementName(name, objectType, j);
                // Array elements are appended without a dot and attributes with one: element 2 of
                // "PHONES" is "PHONES[2]", attribute "CITY" of "ADDR" is "ADDR.CITY".
                // GetChildFieldPath joins its names by the same rule.
                actual = parent != nullptr ? parent->ActualName() + name : name;
            }
            d->SetName(name);
            d->SetActualName(actual);
            d->SetDataType(attr->DataType());
            d->SetSize(attr->Size());
            d->SetLength(attr->Length());
            d->SetFixed(attr->Fixed());
            d->SetFieldNo(static_cast<uint16_t>(FStorage->Fields.Count() + 1));
            d->SetObjectType(attr->ObjectType());
            if (parent != nullptr)
                d->SetReadOnly(parent->ReadOnly());
            // The list takes over the descriptor, and the raw pointer remains for the recursion.
            // Children are added straight after their parent, so the field numbers follow a
            // depth-first walk.
            TFieldDesc* added = d.get();
            FStorage->Fields.Add(d.release());
            if ((added->DataType() == dtObject || added->DataType() == dtArray) &&
                added->ObjectType() != nullptr)
                CreateObjectFields(added->ObjectType(), added);
        }
    }
}

TFieldDesc* TData::GetChildFieldPath(TFieldDesc* field, std::string& path) const {
    path.clear();
    TFieldDesc* d = field;
    // Climbs from the field to its top-level ancestor and collects the path inside that ancestor's
    // value. For CITY in ADDR in the top-level CUST the path is "ADDR.CITY" and CUST is returned,
    // its own name left out. The field must have a parent; for a top-level field the result would
    // be null, which the callers do not test.
    do {
        if (path.empty())
            path = d->Name();
        else if (d->DataType() == dtArray)
            path = d->Name() + path;
        else
            path = d->Name() + "." + path;
        d = d->ParentField();
    } while (d != nullptr && d->HasParent());
    return d;
}

bool TData::CheckHasBlobFields() {
    // This flag and the one for complex fields let record operations skip their loops over the
    // fields. They are snapshots, so changing the field list or a type calls for running both
    // checks again.
    FHasBlobFields = false;
    for (int i = 0; i < FStorage->Fields.Count() && !FHasBlobFields; ++i)
        FHasBlobFields = FStorage->Fields.GetItem(i)->IsBlob();
    return FHasBlobFields;
}

bool TData::CheckHasComplexFields() {
    FHasComplexFields = false;
    for (int i = 0; i < FStorage->Fields.Count() && !FHasComplexFields; ++i)
        FHasComplexFields = FStorage->Fields.GetItem(i)->IsComplex();
    return FHasComplexFields;
}

// ---- TData: null indicators and field values ----------------------------------------

bool TData::GetNull(TFieldDesc* field, const void* recBuf) {
    const bool isNull =
        field->HasParent() ? GetChildFieldIsNull(field, recBuf) : Bytes(recBuf)[IndicatorOffset(field)] == 1;
    if (!isNull)
        return false;
    // For a blob the indicator has no final say: content may have been written to the blob object
    // itself while the indicator still reads null.
    return IsBlobFieldNull(field, recBuf);
}

bool TData::IsBlobFieldNull(TFieldDesc* field, const void* recBuf) {
    if (!field->IsBlob())
        return true;
    TSharedObject* obj = nullptr;
    if (field->HasParent()) {
        void* value = nullptr;
        uint16_t len = 0;
        bool blank = true, native = true;
        GetChildFieldValue(field, recBuf, value, len, blank, native);
        if (value != nullptr) {
            // The handle is read before its buffer may be freed. The object lives outside that
            // buffer, so it can still be asked for its size afterwards.
            obj = GetObjectFromBuf(value);
            FreeIfNotNative(value, native);
        }
    } else {
        obj = GetObjectFromBuf(Bytes(recBuf) + field->DataOffset());
    }
    auto* blob = dynamic_cast<TBlob*>(obj);
    if (blob != nullptr && blob->GetSize() != 0) {
        // Asking whether a field is null can thus write to the record: a blob with content has its
        // indicator corrected. The buffer must really be writable, although it arrives as const.
        // For a nested field this call changes nothing.
        SetNull(field, const_cast<void*>(recBuf), false);
        return false;
    }
    return true;
}

void TData::SetNull(TFieldDesc* field, void* recBuf, bool value) {
    if (field->HasParent()) {
        // A nested value is only ever cleared through its structured value; marking one
        // not null leaves its value alone.
        if (value)
            PutChildFieldValue(field, recBuf, nullptr, 0);
        return;
    }
    Bytes(recBuf)[IndicatorOffset(field)] = value ? 1 : 0;
    // The blob is emptied along with the indicator; otherwise its remaining content would make the
    // next GetNull turn the field back to not null. Other types keep their old value bytes, so
    // test the indicator before reading them.
    if (value && field->IsBlob()) {
        if (auto* blob = dynamic_cast<TBlob*>(GetObjectFromBuf(Bytes(recBuf) + field->DataOffset())))
            blob->Clear();
    }
}

void TData::GetField(TFieldDesc* field, const void* recBuf, void* dest, uint16_t& len, bool needConvert,
                     bool& isBlank) {
    len = 0;
    isBlank = GetNull(field, recBuf);
    // A caller that wants nothing but the null state passes no destination and still gets isBlank.
    if (dest == nullptr)
        return;
    const uint16_t t = field->DataType();
    // A null blob goes on and delivers its handle, which GetBlobFromRecord relies on to reach the
    // object of an empty field. Null by-reference strings and variants end here with dest
    // untouched.
    if (isBlank && (!field->IsComplex() || IsByRef(t) || t == dtVariant))
        return;
    if (!field->HasParent()) {
        if (field->HasValueLen())
            len = memraw::Read<uint16_t>(recBuf, field->Offset());
        GetDataFromBuf(field, Bytes(recBuf) + field->DataOffset(), len, dest, needConvert);
    } else {
        void* value = nullptr;
        bool native = true;
        GetChildFieldValue(field, recBuf, value, len, isBlank, native);
        if (value != nullptr) {
            // A buffer made for this read has to be freed on the error path too, as the conversion
            // may throw.
            try {
                GetDataFromBuf(field, value, len, dest, needConvert);
            } catch (...) {
                FreeIfNotNative(value, native);
                throw;
            }
            FreeIfNotNative(value, native);
        }
    }
    if (isBlank || len == 0)
        return;
    // Fixed-length and variable-length text have separate trim settings. Trimming acts on the copy
    // in dest and lowers the reported length; the record keeps its trailing blanks.
    const bool trim = field->Fixed() ? FTrimFixedChar : FTrimVarChar;
    switch (field->GetDataType()) {
    case dtString:
    case dtStringByRef:
        if (trim)
            len = static_cast<uint16_t>(TrimRightBuffer(static_cast<char*>(dest), len));
        break;
    case dtWideString:
    case dtWideStringByRef:
        if (trim)
            len = static_cast<uint16_t>(TrimRightBufferW(static_cast<char16_t*>(dest), len));
        break;
    case dtFixedBinary:
        // The copy is padded with zero bytes up to the declared length: 3 bytes in a field of 8
        // get bytes 3 to 7 cleared. The caller's buffer must have the full declared length. An
        // empty value has left above and is not padded.
        if (len < field->GetLength())
            std::memset(Bytes(dest) + len, 0, static_cast<size_t>(field->GetLength() - len));
        break;
    default:
        break;
    }
}

void TData::GetDataFromBuf(TFieldDesc* field, const void* source, uint16_t& len, void* dest, bool) {
    // The form in dest is not always the stored one: dtUInt32 widens to 64 bits, dtSingle to
    // double, and dates change their unit. Text needs room for a closing zero unit, and dtVariant
    // expects an already constructed Variant, as it is assigned to.
    const uint16_t t = field->DataType();
    switch (t) {
    case dtString:
    case dtStringByRef: {
        const void* text = t == dtStringByRef ? memraw::ReadPtr(source) : source;
        if (text == nullptr) {
            len = 0;
            Bytes(dest)[0] = 0;
        } else if (NeedConvertEOL()) {
            // Expansion is capped at the declared length, so added CR units can push out the end
            // of the text. With a length of 5, "ab", LF, "cd" gives a, b, CR, LF, c.
            len = static_cast<uint16_t>(CopyExpandLineBreaks(static_cast<const char*>(text), len,
                                                             static_cast<char*>(dest), field->Length()));
        } else {
            std::memcpy(dest, text, len);
            Bytes(dest)[len] = 0;
        }
        break;
    }
    case dtWideString:
    case dtWideStringByRef: {
        const void* text = t == dtWideStringByRef ? memraw::ReadPtr(source) : source;
        if (text == nullptr) {
            len = 0;
            memraw::Write<char16_t>(dest, 0, 0);
        } else if (NeedConvertEOL()) {
            len = static_cast<uint16_t>(ExpandLineBreaks<char16_t>(text, len, dest, field->Length()));
        } else {
            std::memcpy(dest, text, static_cast<size_t>(len) * 2);
            memraw::Write<char16_t>(dest, static_cast<intptr_t>(len) * 2, 0);
        }
        break;
    }
    case dtUInt32:
        memraw::Write<uint64_t>(dest, 0, memraw::Read<uint32_t>(source));
        break;
    case dtSingle:
        memraw::Write<double>(dest, 0, static_cast<double>(memraw::Read<float>(source)));
        break;
    case dtDecimalBCD:
        std::memcpy(dest, source, 34);
        break;
    case dtDate:
        GetDateFromBuf(source, dest, field->HasParent(), dfDate);
        break;
    case dtTime:
        GetDateFromBuf(source, dest, field->HasParent(), dfTime);
        break;
    case dtDateTime:
        GetDateFromBuf(source, dest, field->HasParent(), dfMSecs);
        break;
    case dtFixedBinary:
        std::memcpy(dest, source, len);
        break;
    case dtVarBinary:
    case dtVarBinaryByRef: {
        const void* bytes = t == dtVarBinaryByRef ? memraw::ReadPtr(source) : source;
        if (bytes == nullptr)
            len = 0;
        // Variable binary values travel with their own 2-byte count in front, so dest needs len +
        // 2 bytes. PutDataToBuf and PutField expect the same form coming in.
        memraw::Write<uint16_t>(dest, 0, len);
        if (len > 0)
            std::memcpy(Bytes(dest) + 2, bytes, len);
        break;
    }
    case dtVariant: {
        auto* obj = dynamic_cast<TVariantObject*>(GetObjectFromBuf(source));
        *static_cast<Variant*>(dest) = obj != nullptr ? obj->Value() : Variant();
        break;
    }
    case dtGuid:
        std::memcpy(dest, source, len);
        Bytes(dest)[len] = 0;
        break;
    default:
        // For a blob the 8 bytes copied are the object's handle, not its content. The other types
        // left here are copied by slot size.
        std::memcpy(dest, source, field->IsBlob() ? 8 : static_cast<size_t>(field->Size()));
        break;
    }
}

void TData::PutField(TFieldDesc* field, void* recBuf, const void* source, uint16_t len, bool flag,
                     bool noRound) {
    // A constraint that reads only its own field vets the new value before it lands.
    if (TFieldConstraint* constraint = field->Constraint();
        constraint != nullptr && !constraint->UsesOtherFields)
        CheckFieldConstraint(field, recBuf, const_cast<void*>(source), len, constraint);
    if (source != nullptr) {
        // The value -1 stands for a type without a length check and passes any limit. Variable
        // binaries are measured by the count in front of their bytes, so len plays no part for
        // them. The check comes before any write: 12 units for a length of 10 throw and leave the
        // record as it was.
        int32_t given = -1;
        switch (field->DataType()) {
        case dtString:
        case dtStringByRef:
        case dtWideString:
        case dtWideStringByRef:
        case dtFixedBinary:
        case dtGuid:
            given = len;
            break;
        case dtVarBinary:
        case dtVarBinaryByRef:
            given = memraw::Read<uint16_t>(source);
            break;
        default:
            break;
        }
        // A GUID is limited by its slot as well as by its declaration: 40 characters are refused
        // even when the declared length is 50.
        const int32_t allowed = field->DataType() == dtGuid
                                    ? std::min<int32_t>(field->Length(), GuidTextLength)
                                    : field->Length();
        if (given > allowed)
            throw Exception(FormatArgs, JmConsts::SValueTooLong, field->Name(), given, allowed);
    }
    if (source == nullptr) {
        SetNull(field, recBuf, true);
        SetChanged(field, recBuf, true);
        return;
    }
    // The structured value keeps its own null state, so the indicator and the change mark of the
    // record are not touched on this path.
    if (field->HasParent()) {
        PutChildFieldValue(field, recBuf, source, len);
        return;
    }
    void* lenPtr = field->HasValueLen() ? Bytes(recBuf) + field->Offset() : nullptr;
    PutDataToBuf(field, Bytes(recBuf) + field->DataOffset(), lenPtr, source, len, flag, noRound);
    bool isNull = false;
    // The length just stored tells whether the text is empty. An empty string counts as null when
    // FEmptyStringAsNull is set; an empty binary or GUID does not. The range test relies on the
    // codes from dtString to dtWideStringByRef being consecutive.
    if (lenPtr != nullptr) {
        const uint16_t t = field->DataType();
        isNull = t >= dtString && t <= dtWideStringByRef && memraw::Read<uint16_t>(lenPtr) == 0 &&
                 FEmptyStringAsNull;
    }
    SetNull(field, recBuf, isNull);
    SetChanged(field, recBuf, true);
}

void TData::PutDataToBuf(TFieldDesc* field, void* dest, void* lenPtr, const void* source, uint16_t len, bool,
                         bool noRound) {
    const uint16_t t = field->DataType();
    // PutField has already refused values that are too long. A direct call gets the text cut at
    // the declared length, so that it cannot run out of its slot.
    const uint16_t n = std::min(len, field->Length());
    auto setLen = [lenPtr](uint16_t value) {
        if (lenPtr != nullptr)
            memraw::Write<uint16_t>(lenPtr, 0, value);
    };
    switch (t) {
    case dtString:
        std::memcpy(dest, source, n);
        Bytes(dest)[n] = 0;
        setLen(n);
        break;
    case dtStringByRef:
        // The old buffer is given back first, so the slot must hold null or a string heap pointer,
        // never leftover bytes. The source must not lie in that old buffer.
        FStorage->StringHeap.DisposeBuf(memraw::ReadPtr(dest));
        // Clearing the slot before the allocation matters when the allocation throws: the record
        // would otherwise keep a pointer to a buffer it has already given back.
        memraw::WritePtr(dest, 0, nullptr);
        memraw::WritePtr(dest, 0, FStorage->StringHeap.AllocStr(static_cast<const char*>(source), n));
        setLen(n);
        break;
    case dtWideString:
        std::memcpy(dest, source, static_cast<size_t>(n) * 2);
        memraw::Write<char16_t>(dest, static_cast<intptr_t>(n) * 2, 0);
        setLen(n);
        break;
    case dtWideStringByRef: {
        FStorage->StringHeap.DisposeBuf(memraw::ReadPtr(dest));
        memraw::WritePtr(dest, 0, nullptr);
        auto* buf = static_cast<uint8_t*>(FStorage->StringHeap.NewBuf((n + 1) * 2));
        std::memcpy(buf, source, static_cast<size_t>(n) * 2);
        memraw::Write<char16_t>(buf, static_cast<intptr_t>(n) * 2, 0);
        memraw::WritePtr(dest, 0, buf);
        setLen(n);
        break;
    }
    case dtSingle:
        memraw::Write<float>(dest, 0, static_cast<float>(memraw::Read<double>(source)));
        break;
    case dtDouble: {
        const double v = memraw::Read<double>(source);
        // Doubles are rounded to the field's scale on the way in; noRound stores the caller's
        // value bit for bit, as does a scale of zero or less.
        memraw::Write<double>(dest, 0, noRound ? v : RoundDouble(field->Scale(), v));
        break;
    }
    case dtDate:
        PutDateToBuf(dest, source, field->HasParent(), dfDate);
        break;
    case dtTime:
        PutDateToBuf(dest, source, field->HasParent(), dfTime);
        break;
    case dtDateTime:
        PutDateToBuf(dest, source, field->HasParent(), dfMSecs);
        break;
    case dtFixedBinary:
        std::memcpy(dest, source, n);
        setLen(n);
        break;
    case dtVarBinary:
    case dtVarBinaryByRef: {
        uint16_t count = 0;
        if (source != nullptr)
            count = std::min(memraw::Read<uint16_t>(source), field->Length());
        void* target = dest;
        if (t == dtVarBinaryByRef) {
            FStorage->StringHeap.DisposeBuf(memraw::ReadPtr(dest));
            memraw::WritePtr(dest, 0, nullptr);
            target = FStorage->StringHeap.NewBuf(count);
            memraw::WritePtr(dest, 0, target);
        }
        if (count > 0)
            std::memcpy(target, Bytes(source) + 2, count);
        setLen(count);
        break;
    }
    case dtVariant: {
        // The value goes into the object already in the slot, which CreateComplexFields must have
        // made. A zeroed slot fails the assertion.
        auto* obj = dynamic_cast<TVariantObject*>(GetObjectFromBuf(dest));
        Assert(obj != nullptr);
        obj->SetValue(*static_cast<const Variant*>(source));
        break;
    }
    case dtGuid: {
        // The slot is sized for the braced text, not for the declared length: a longer
        // declaration must not let the text run into the next field.
        const uint16_t stored = std::min(n, GuidTextLength);
        std::memcpy(dest, source, stored);
        Bytes(dest)[stored] = 0;
        setLen(stored);
        break;
    }
    default:
        std::memcpy(dest, source, field->IsBlob() ? 8 : static_cast<size_t>(field->Size()));
        break;
    }
}

void TData::GetDateFromBuf(const void* source, void* dest, bool, TDateFormat format) {
    // Dates, times and timestamps are all kept in the record as a double date-time. The caller
    // gets a 4-byte day number, a 4-byte count of milliseconds within the day, or an 8-byte double
    // of milliseconds, so dest differs in size by format.
    const double value = memraw::Read<double>(source);
    switch (format) {
    case dfMSecs:
        memraw::Write<double>(dest, 0, static_cast<double>(TimeStampToMSecs(DateTimeToTimeStamp(value))));
        break;
    case dfTime:
        memraw::Write<int32_t>(dest, 0, DateTimeToTimeStamp(value).Time);
        break;
    case dfDate:
        memraw::Write<int32_t>(dest, 0, DateTimeToTimeStamp(value).Date);
        break;
    default:
        memraw::Write<double>(dest, 0, value);
        break;
    }
}

void TData::PutDateToBuf(void* dest, const void* source, bool, TDateFormat format) {
    double result = 0.0;
    switch (format) {
    case dfMSecs: {
        const double msecs = memraw::Read<double>(source);
        // The limit keeps the cast to int64_t defined, which it is not for NaN or huge values, and
        // stays below 2^53, where doubles still hold whole numbers exactly. At 9.0e15 milliseconds
        // the day number is about 104 million and fits its 32 bits.
        if (!std::isfinite(msecs) || std::fabs(msecs) > 9.0e15)
            throw EConvertError(FormatArgs, QvBufferUtilsConsts::SInvalidTimestamp, 0, 0);
        result = ConvertTimeStampToDateTime(MSecsToTimeStamp(static_cast<int64_t>(msecs)));
        break;
    }
    case dfTime:
        // TTimeStamp takes the time first and the date second. DateDelta is the day on which a
        // date-time is zero, so the result has no day part and is purely a time of day.
        result = ConvertTimeStampToDateTime(TTimeStamp{memraw::Read<int32_t>(source), DateDelta});
        break;
    case dfDate:
        result = ConvertTimeStampToDateTime(TTimeStamp{0, memraw::Read<int32_t>(source)});
        break;
    case dfDateTime:
        result = memraw::Read<double>(source);
        break;
    }
    memraw::Write<double>(dest, 0, result);
}

void TData::GetChildFieldValue(TFieldDesc* field, const void* recBuf, void*& valuePtr, uint16_t& len,
                               bool& isBlank, bool& nativeBuffer) {
    std::string path;
    TFieldDesc* root = GetChildFieldPath(field, path);
    auto* obj = dynamic_cast<TDBObject*>(GetObjectFromBuf(Bytes(recBuf) + root->DataOffset()));
    // A record without a structured value reads as blank, with a null pointer that nobody has to
    // free. Otherwise the object itself decides whether the returned buffer belongs to the reader.
    if (obj == nullptr) {
        isBlank = true;
        nativeBuffer = true;
        valuePtr = nullptr;
        len = 0;
        return;
    }
    obj->GetAttributeValue(path, valuePtr, len, isBlank, nativeBuffer);
}

bool TData::GetChildFieldIsNull(TFieldDesc* field, const void* recBuf) {
    std::string path;
    TFieldDesc* root = GetChildFieldPath(field, path);
    auto* obj = dynamic_cast<TDBObject*>(GetObjectFromBuf(Bytes(recBuf) + root->DataOffset()));
    return obj == nullptr || obj->GetAttrIsNull(path);
}

void TData::PutChildFieldValue(TFieldDesc* field, void* recBuf, const void* source, uint16_t len) {
    std::string path;
    TFieldDesc* root = GetChildFieldPath(field, path);
    // The attribute is set inside the object that the record refers to, not in the record bytes.
    // With no object in the slot nothing is stored.
    if (auto* obj = dynamic_cast<TDBObject*>(GetObjectFromBuf(Bytes(recBuf) + root->DataOffset())))
        obj->SetAttributeValue(path, source, len);
}

void* TData::GetFieldData(const void* recBuf, TFieldDesc* field, uint16_t& len, bool& isBlank,
                          bool& nativeBuffer) {
    if (field->ParentField() != nullptr) {
        void* value = nullptr;
        GetChildFieldValue(field, recBuf, value, len, isBlank, nativeBuffer);
        return value;
    }
    isBlank = GetNull(field, recBuf);
    // The result points into the record itself and is valid for blank fields too. For
    // by-reference, variant and blob types it is the address of the pointer or handle, and it
    // stops being valid with the record buffer.
    len = field->HasValueLen() ? memraw::Read<uint16_t>(recBuf, field->Offset()) : 0;
    nativeBuffer = true;
    return const_cast<uint8_t*>(Bytes(recBuf)) + field->DataOffset();
}

void* TData::GetFieldDataPtr(void* recBuf, TFieldDesc* field, void*& lenPtr) const {
    lenPtr = field->HasValueLen() ? Bytes(recBuf) + field->Offset() : nullptr;
    return Bytes(recBuf) + field->DataOffset();
}

bool TData::FieldTypesMatch(TFieldDesc* field1, TFieldDesc* field2) const {
    // Blobs never match, not even with the same type, because their slots hold handles. Fixed
    // binaries must also agree in length.
    if (field1->DataType() != field2->DataType() || field1->IsBlob())
        return false;
    return field1->DataType() != dtFixedBinary || field1->Length() == field2->Length();
}

// ---- TData: out-of-record values ----------------------------------------------------

TSharedObject* TData::GetObjectFromBuf(const void* valuePtr) {
    return static_cast<TSharedObject*>(HandleToObject(memraw::Read<TObjectHandle>(valuePtr)));
}

void TData::PutObjectToBuf(void* valuePtr, TSharedObject* obj) {
    // A zero handle stands for no object. The former handle is overwritten without being released,
    // so an object still in the slot must be freed first.
    memraw::Write<TObjectHandle>(valuePtr, 0, obj != nullptr ? obj->GetGCHandle() : 0);
}

void TData::CreateComplexField(void* recBuf, TFieldDesc* field) {
    // Sets up an empty value without looking at what the slot held. Blobs get rollback enabled
    // from the start, so that a later Cancel has a state to return to. Types not named here, such
    // as vectors, leave their slot as it was.
    void* value = Bytes(recBuf) + field->DataOffset();
    const uint16_t t = field->DataType();
    if (IsByRef(t)) {
        memraw::WritePtr(value, 0, nullptr);
    } else if (t == dtBlob || t == dtMemo || t == dtWideMemo) {
        auto* blob = new TCompressedBlob(false);
        if (t == dtWideMemo)
            blob->SetIsUnicode(true);
        blob->EnableRollback();
        SetBlob(field, recBuf, blob);
    } else if (t == dtVariant) {
        PutObjectToBuf(value, new TVariantObject());
    }
}

void TData::FreeComplexField(void* recBuf, TFieldDesc* field) {
    void* value = Bytes(recBuf) + field->DataOffset();
    const uint16_t t = field->DataType();
    if (IsByRef(t)) {
        // An empty heap has no live buffers, so a pointer still in the record must not be
        // followed.
        if (FStorage->StringHeap.Empty())
            return;
        void* buf = memraw::ReadPtr(value);
        if (buf == nullptr)
            return;
        // The mark in the buffer is read before DisposeBuf, after which the buffer may be gone.
        // MarkUsed means a single holder; with more holders the slot keeps its pointer although
        // this record's reference is spent, so it must not be freed a second time.
        const bool last = TStringHeap::BufMark(buf) == TStringHeap::MarkUsed;
        FStorage->StringHeap.DisposeBuf(buf);
        if (last)
            memraw::WritePtr(value, 0, nullptr);
    } else if ((t >= dtBlob && t <= dtVariant) || IsVectorDataType(t)) {
        TSharedObject* obj = GetObjectFromBuf(value);
        if (obj == nullptr)
            return;
        // The count is read before Free for the same reason: at 1 the object ends with this call,
        // and the slot is then reset to no object.
        const bool last = obj->RefCount() == 1;
        TSharedObject::Free(obj);
        if (last)
            PutObjectToBuf(value, nullptr);
    }
}

void TData::CopyComplexField(const void* source, void* dest, TFieldDesc* field) {
    const uint16_t t = field->DataType();
    if (IsByRef(t)) {
        // By-reference values are copied into a buffer of their own, closing zero included: 3 wide
        // units take 8 bytes. The pointer in dest is overwritten and not disposed, so dest must
        // come fresh from CreateComplexFields. Blobs and vectors are not handled here.
        const uint16_t n = memraw::Read<uint16_t>(source, field->Offset());
        const void* from = memraw::ReadPtr(source, field->DataOffset());
        void* copy = nullptr;
        if (from != nullptr) {
            const int32_t size = ByRefBufSize(t, n);
            copy = FStorage->StringHeap.NewBuf(size);
            CopyBuffer(from, copy, static_cast<size_t>(size));
            memraw::Write<uint16_t>(dest, field->Offset(), n);
        } else {
            memraw::Write<uint16_t>(dest, field->Offset(), 0);
        }
        memraw::WritePtr(dest, field->DataOffset(), copy);
    } else if (t == dtVariant) {
        auto* from = dynamic_cast<TVariantObject*>(GetObjectFromBuf(Bytes(source) + field->DataOffset()));
        auto* to = dynamic_cast<TVariantObject*>(GetObjectFromBuf(Bytes(dest) + field->DataOffset()));
        Assert(from != nullptr && to != nullptr);
        to->SetValue(from->Value());
    }
}

void TData::CreateComplexFields(void* recBuf, bool withBlob) {
    // A clone works on values owned by its source, so it neither creates nor frees any; the same
    // test guards the freeing and add-reference loops.
    if (!FHasComplexFields || HasSourceData())
        return;
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (f->IsComplex() && IsDataField(f) && (withBlob || !f->IsBlob()))
            CreateComplexField(recBuf, f);
    }
}

void TData::FreeComplexFields(void* recBuf, bool withBlob) {
    if (!FHasComplexFields || HasSourceData())
        return;
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (f->IsComplex() && IsDataField(f) && (withBlob || !f->IsBlob()))
            FreeComplexField(recBuf, f);
    }
}

void TData::CopyComplexFields(const void* source, void* dest, bool withBlob) {
    if (!FHasComplexFields)
        return;
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (f->IsComplex() && IsDataField(f) && (withBlob || !f->IsBlob()))
            CopyComplexField(source, dest, f);
    }
}

void TData::AddRefComplexFields(void* recBuf, bool withBlob) {
    if (!FHasComplexFields || HasSourceData())
        return;
    for (int i = 0; i < FStorage->Fields.Count(); ++i) {
        TFieldDesc* f = FStorage->Fields.GetItem(i);
        if (!f->IsComplex() || !IsDataField(f))
            continue;
        void* value = Bytes(recBuf) + f->DataOffset();
        // Here withBlob does not filter the fields: an existing blob gets its reference either
        // way. The flag decides whether an object slot found empty receives a new object.
        if (IsByRef(f->DataType())) {
            FStorage->StringHeap.AddRefStr(memraw::ReadPtr(value));
        } else if (TSharedObject* obj = GetObjectFromBuf(value)) {
            obj->AddRef();
        } else if (withBlob) {
            CreateComplexField(recBuf, f);
        }
    }
}

void TData::PostRecord(void* recBuf) {
    void* old = nullptr;
    AllocRecBuf(old);
    TFreeOnExit freeOld(old);
    FInPostRecord = true;
    try {
        // The old record is fetched before the update replaces it, since afterwards nothing else
        // would lead to its strings and variants.
        GetRecord(old);
        UpdateRecord(recBuf);
        // Commit makes the edited blob content final. Blobs are left out of the freeing below,
        // because the posted record goes on using the same objects.
        if (FHasBlobFields)
            for (int i = 0; i < FStorage->Fields.Count(); ++i) {
                TFieldDesc* f = FStorage->Fields.GetItem(i);
                if (f->IsBlob() && IsDataField(f))
                    if (auto* blob = dynamic_cast<TBlob*>(GetObjectFromBuf(Bytes(recBuf) + f->DataOffset())))
                        blob->Commit();
            }
        // Freed last, so that an error in the update leaves the values of the stored record alive.
        FreeComplexFields(old, false);
    } catch (...) {
        FInPostRecord = false;
        throw;
    }
    FInPostRecord = false;
}

void TData::CancelRecord(void* recBuf) {
    // Blobs go back to their content before the edit and stay in place. Strings and variants of
    // the edit buffer are copies of its own and are freed.
    if (FHasBlobFields)
        for (int i = 0; i < FStorage->Fields.Count(); ++i) {
            TFieldDesc* f = FStorage->Fields.GetItem(i);
            if (f->IsBlob() && IsDataField(f))
                if (auto* blob = dynamic_cast<TBlob*>(GetObjectFromBuf(Bytes(recBuf) + f->DataOffset())))
                    blob->Cancel();
        }
    FreeComplexFields(recBuf, false);
}

void TData::UpdateComplexFields(void* recBuf) {
    void* temp = nullptr;
    AllocRecBuf(temp);
    TFreeOnExit freeTemp(temp);
    CheckFetched(recBuf, false);
    GetRecord(temp);
    // The copy writes into the variant objects it finds in temp, so temp first gets new ones;
    // otherwise it would change whatever objects GetRecord brought along. By-reference slots are
    // reset to null for the same copy.
    CreateComplexFields(temp, false);
    CopyComplexFields(recBuf, temp, false);
    PutRecord(temp);
}

// ---- TData: BLOB fields -------------------------------------------------------------

void TData::CheckBlobField(const TFieldDesc* field) const {
    if (!field->IsBlob())
        throw Exception(JmConsts::SNeedBlobType);
}

TSharedObject* TData::GetBlobFromRecord(TFieldDesc* field, const void* recBuf) {
    // GetField copies the 8-byte handle into this variable, also for a null field. If it copies
    // nothing, the handle stays zero, meaning no object.
    TObjectHandle handle = 0;
    uint16_t len = 0;
    bool blank = false;
    GetField(field, recBuf, &handle, len, false, blank);
    return static_cast<TSharedObject*>(HandleToObject(handle));
}

TBlob* TData::GetBlob(TFieldDesc* field, const void* recBuf) {
    CheckBlobField(field);
    TSharedObject* obj = GetBlobFromRecord(field, recBuf);
    // Two failures are kept apart: a slot without an object, reported with the field's number
    // counted from 0, and an object that is not a blob.
    if (obj == nullptr)
        throw EAssertionFailed(FormatArgs, MemDataConsts::SNoFieldObject, field->Name(),
                               field->FieldNo() - 1);
    auto* blob = dynamic_cast<TBlob*>(obj);
    if (blob == nullptr)
        throw EConvertError(RtlVariantConsts::SInvalidVarCast);
    return blob;
}

void TData::SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob) {
    CheckBlobField(field);
    // Stores the handle and nothing more: the blob that was there is not freed, and the null
    // indicator keeps its value.
    PutObjectToBuf(Bytes(recBuf) + field->DataOffset(), blob);
}

namespace {

// Shows a blob's rollback copy for the duration of a read.
class TRollbackView {
public:
    TRollbackView(TBlob* blob, bool on) : FBlob(on ? blob : nullptr) {
        if (FBlob != nullptr)
            FBlob->SetUseRollback(true);
    }
    ~TRollbackView() {
        // Leaves the blob showing its current content and does not restore an earlier setting, so
        // two views on the same blob must not be nested.
        if (FBlob != nullptr)
            FBlob->SetUseRollback(false);
    }
    TRollbackView(const TRollbackView&) = delete;
    TRollbackView& operator=(const TRollbackView&) = delete;

private:
    TBlob* FBlob;
};

std::u16string LeBytesToWide(const uint8_t* p, size_t count) {
    // An odd last byte is dropped: 5 bytes give 2 units. The bytes are copied as they are, so the
    // host must be little-endian like the data.
    std::u16string w(count / 2, u'\0');
    std::memcpy(w.data(), p, w.size() * 2);
    return w;
}

} // namespace

int32_t TData::ReadBlobData(TBlob* blob, uint32_t position, uint32_t count, void* dest, bool useRollback,
                            bool asWide) {
    TRollbackView view(blob, useRollback);
    // When the blob's text form is the one the caller wants, position and count go straight
    // through. Otherwise both are in the caller's form and are translated, and a count of 0 means
    // everything from the position on, for which dest must be large enough.
    if (blob->IsUnicode() == asWide)
        return static_cast<int32_t>(blob->Read(position, count, dest));
    if (blob->IsUnicode()) {
        const uint32_t start = blob->TranslatePositionToUni(position);
        const uint32_t size = blob->GetSize();
        // Sizes are unsigned, so a start beyond the end must be caught before subtracting; it
        // would wrap to a huge byte count.
        const uint32_t bytes =
            count == 0 ? (size > start ? size - start : 0) : blob->TranslatePositionToUni(count);
        TBytes temp(bytes);
        const uint32_t got = bytes > 0 ? blob->Read(start, bytes, temp.data()) : 0;
        const std::string text = Utf16ToUtf8(LeBytesToWide(temp.data(), got));
        // Count characters may take more than Count UTF-8 bytes; the caller's buffer
        // holds Count, so the text is cut there, at a character boundary.
        size_t n = text.size();
        // The bytes after the cut show whether it splits a character: "aé" is 61 C3 A9, and with a
        // count of 2 the next byte A9 is a continuation byte, so the cut moves back to 1 and just
        // "a" is returned.
        if (count != 0 && n > count) {
            n = count;
            while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
                --n;
        }
        std::memcpy(dest, text.data(), n);
        return static_cast<int32_t>(n);
    }
    const uint32_t start = blob->TranslatePositionToAnsi(position);
    const uint32_t size = blob->GetSize();
    const uint32_t bytes =
        count == 0 ? (size > start ? size - start : 0) : blob->TranslatePositionToAnsi(count);
    TBytes temp(bytes);
    const uint32_t got = bytes > 0 ? blob->Read(start, bytes, temp.data()) : 0;
    const std::u16string text =
        Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(temp.data()), got));
    std::memcpy(dest, text.data(), text.size() * 2);
    return static_cast<int32_t>(text.size() * 2);
}

void TData::WriteBlobData(TBlob* blob, uint32_t position, uint32_t count, const void* source, bool fromWide) {
    // Must come before the write, so that the content as it was can still be brought back by
    // Cancel.
    blob->EnableRollback();
    if (blob->IsUnicode() == fromWide) {
        blob->Write(position, count, source);
        return;
    }
    if (blob->IsUnicode()) {
        const std::u16string text = Utf8ToUtf16(std::string_view(static_cast<const char*>(source), count));
        // The position is translated, while the length is that of the converted text, which can
        // differ from count: 5 ASCII bytes become 10 bytes of UTF-16.
        blob->Write(blob->TranslatePositionToUni(position), static_cast<uint32_t>(text.size() * 2),
                    text.data());
    } else {
        const std::string text = Utf16ToUtf8(LeBytesToWide(static_cast<const uint8_t*>(source), count));
        blob->Write(blob->TranslatePositionToAnsi(position), static_cast<uint32_t>(text.size()), text.data());
    }
}

int32_t TData::TruncateBlobData(TBlob* blob, uint32_t size, bool asWide) {
    blob->EnableRollback();
    // The size arrives in the caller's form and is returned in the blob's own form, so for mixed
    // forms the result differs from the argument. TruncateBlob relies on zero being zero in both.
    if (blob->IsUnicode() != asWide)
        size = asWide ? blob->TranslatePositionToAnsi(size) : blob->TranslatePositionToUni(size);
    blob->Truncate(size);
    return static_cast<int32_t>(size);
}

int32_t TData::GetBlobSizeData(TBlob* blob, bool useRollback, bool asWide) {
    TRollbackView view(blob, useRollback);
    if (blob->IsUnicode() == asWide)
        return static_cast<int32_t>(blob->GetSize());
    return static_cast<int32_t>(blob->IsUnicode() ? blob->GetSizeAnsi() : blob->GetSizeUni());
}

void TData::SetBlobSizeData(TBlob* blob, uint32_t newSize, bool useRollback, bool asWide) {
    TRollbackView view(blob, useRollback);
    if (blob->IsUnicode() == asWide) {
        blob->SetSize(newSize);
    } else if (blob->IsUnicode()) {
        const uint32_t ansiSize = blob->GetSizeAnsi();
        // Growth is estimated at two bytes per added UTF-8 byte, since the new part has no text to
        // measure. A wide "abc" holds 6 bytes or 3 in UTF-8; asking for 5 sets it to 6 + 2 * 2 =
        // 10. Shrinking finds the exact position in the existing text.
        if (ansiSize < newSize)
            blob->SetSize(blob->GetSize() + (newSize - ansiSize) * 2);
        else
            blob->SetSize(blob->TranslatePositionToUni(newSize));
    } else {
        const uint32_t uniSize = blob->GetSizeUni();
        if (uniSize < newSize)
            blob->SetSize(blob->GetSize() + (newSize - uniSize) / 2);
        else
            blob->SetSize(blob->TranslatePositionToAnsi(newSize));
    }
}

int32_t TData::ReadBlob(TFieldDesc* field, const void* recBuf, uint32_t position, uint32_t count, void* dest,
                        bool useRollback, bool asWide) {
    return ReadBlobData(GetBlob(field, recBuf), position, count, dest, useRollback, asWide);
}

void TData::WriteBlob(TFieldDesc* field, void* recBuf, uint32_t position, uint32_t count, const void* source,
                      bool fromWide) {
    WriteBlobData(GetBlob(field, recBuf), position, count, source, fromWide);
    // Runs after the write, so a write that throws leaves the null state as it was.
    SetNull(field, recBuf, false);
}

int32_t TData::TruncateBlob(TFieldDesc* field, void* recBuf, uint32_t size, bool asWide) {
    const int32_t result = TruncateBlobData(GetBlob(field, recBuf), size, asWide);
    // A blob cut to nothing becomes null. SetBlobSize with 0 behaves differently: it leaves an
    // empty field that is not null.
    if (result == 0)
        SetNull(field, recBuf, true);
    return result;
}

int32_t TData::GetBlobSize(TFieldDesc* field, const void* recBuf, bool useRollback, bool asWide) {
    CheckBlobField(field);
    if (GetNull(field, recBuf))
        return 0;
    return GetBlobSizeData(GetBlob(field, recBuf), useRollback, asWide);
}

void TData::SetBlobSize(TFieldDesc* field, void* recBuf, uint32_t newSize, bool useRollback, bool asWide) {
    CheckBlobField(field);
    SetNull(field, recBuf, false);
    SetBlobSizeData(GetBlob(field, recBuf), newSize, useRollback, asWide);
}

// ---- TData: bookmarks and clones ----------------------------------------------------

void TData::SetToBookmark(const TRecBookmark* bookmark) {
    // An Order of -1 marks a bookmark that points nowhere; it and a null bookmark leave the
    // position unchanged without an error.
    if (bookmark != nullptr && bookmark->Order != -1)
        SetRecordNo(bookmark->Order);
}

bool TData::BookmarkValid(const TRecBookmark* bookmark) const {
    return bookmark != nullptr && bookmark->Order != -1;
}

int32_t TData::CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) const {
    // A missing bookmark sorts after any real one, and two missing ones are equal. Real ones are
    // ordered by record number.
    if (b1 == nullptr && b2 == nullptr)
        return 0;
    if (b1 == nullptr)
        return 1;
    if (b2 == nullptr)
        return -1;
    return b1->Order < b2->Order ? -1 : (b1->Order > b2->Order ? 1 : 0);
}

void TData::SetSourceData(TData* source) {
    // The close happens even when the source turns out to be null or this object itself; in that
    // case nothing else changes.
    Close();
    if (source == nullptr || source == this)
        return;
    DetachFromSource();
    // Our own storage goes with its last holder; from here on the source's is ours.
    FStorage = source->FStorage;
    // Sizes, flags and position live in TData and not in the shared storage, so they are copied by
    // hand. Later changes in the source do not follow by themselves: SyncWithSource refreshes the
    // end flags and the record count, not the layout.
    FPrepared = source->FPrepared;
    FHasBlobFields = source->FHasBlobFields;
    FHasComplexFields = source->FHasComplexFields;
    FDataSize = source->FDataSize;
    FRecordSize = source->FRecordSize;
    FCalcDataSize = source->FCalcDataSize;
    FCalcRecordSize = source->FCalcRecordSize;
    FRecordNo = source->FRecordNo;
    FRecordCount = source->FRecordCount;
    FBof = source->FBof;
    FEof = source->FEof;
    FFilter = source->FFilter;
    // The back pointer and the entry in the clone list change under one lock, so other threads do
    // not see one without the other. AddClone takes the same lock again, which its recursion
    // allows.
    TLockGuard guard(FStorage->Lock);
    FSourceData = source;
    source->AddClone(this);
}

void TData::ReleaseSourceData() {
    if (FSourceData == nullptr)
        return;
    FFilter.reset();
    // The clone list lives in the shared storage, so the entry must be removed before
    // CreateStorage swaps the storage; afterwards the old list would be out of reach. The filter
    // is dropped first, as it was taken over from the source.
    DetachFromSource();
    CreateStorage();
}

void TData::DetachFromSource() {
    if (!FStorage)
        return;
    TLockGuard guard(FStorage->Lock);
    if (FSourceData == nullptr)
        return;
    std::vector<TData*>& clones = FStorage->Clones;
    clones.erase(std::remove(clones.begin(), clones.end(), this), clones.end());
    FSourceData = nullptr;
}

void TData::DetachClones() {
    if (!FStorage)
        return;
    TLockGuard guard(FStorage->Lock);
    std::vector<TData*>& clones = FStorage->Clones;
    // The list is shared by all data on this storage, including clones of clones, so just the
    // entries whose source is this object are cut loose. They keep their share of the storage.
    const auto detached = std::remove_if(clones.begin(), clones.end(), [this](TData* clone) {
        if (clone->FSourceData != this)
            return false;
        clone->FSourceData = nullptr;
        return true;
    });
    clones.erase(detached, clones.end());
}

void TData::AddClone(TData* data) {
    TLockGuard guard(FStorage->Lock);
    FStorage->Clones.push_back(data);
}

void TData::RemoveClone(TData* data) {
    TLockGuard guard(FStorage->Lock);
    std::vector<TData*>& clones = FStorage->Clones;
    // Removes the list entry alone; the clone's own pointer to its source is not reset here.
    clones.erase(std::remove(clones.begin(), clones.end(), data), clones.end());
}

std::vector<TData*> TData::ClonesOfThis() const {
    // Takes no lock itself: its callers hold the storage lock. The result is a copy, so a loop
    // over it is not upset when clones drop out of the shared list.
    std::vector<TData*> result;
    for (TData* clone : FStorage->Clones)
        if (clone->FSourceData == this)
            result.push_back(clone);
    return result;
}

int32_t TData::CloneCount() const {
    TLockGuard guard(FStorage->Lock);
    return static_cast<int32_t>(ClonesOfThis().size());
}

void TData::SyncWithSource() {
    if (FSourceData != nullptr) {
        // The record number is left out on purpose of independence: a clone keeps its own
        // position. The call at the end passes the new state on to the clones of this clone.
        FBof = FSourceData->FBof;
        FEof = FSourceData->FEof;
        FRecordCount = FSourceData->FRecordCount;
    }
    SyncClones();
}

// The lock is held while the clones run, so none of them is freed meanwhile; it is
// recursive, so a clone reaching its own clones takes it again.
void TData::SyncClones() {
    TLockGuard guard(FStorage->Lock);
    for (TData* c : ClonesOfThis())
        c->SyncWithSource();
}

void TData::NotifyClones() {
    TLockGuard guard(FStorage->Lock);
    for (TData* c : ClonesOfThis())
        c->SourceChanged();
}

TCriticalSection* TData::LockClones() {
    // On a non-null return the lock is still held and the caller must release it; null means there
    // are no clones and the lock is already free.
    FStorage->Lock.Enter();
    if (ClonesOfThis().empty()) {
        FStorage->Lock.Leave();
        return nullptr;
    }
    return &FStorage->Lock;
}

void TData::HandOverStorage(TData* clone) {
    // The storage goes to the heir; clones made earlier keep sharing it with the heir
    // and stop being clones of this data, which starts empty.
    DetachClones();
    // Linking makes the heir share the storage and copy the sizes and position, and detaching then
    // removes the link but not the share. CreateStorage has to come last, or the heir would be
    // given the new, empty storage.
    clone->SetSourceData(this);
    clone->DetachFromSource();
    CreateStorage();
}

void TData::CloseClones() {
    TCriticalSection* lock = LockClones();
    if (lock == nullptr)
        return;
    // LockClones has already entered the lock, so the guard adopts it and just sees to its
    // release, also when a clone throws.
    TLockGuard guard(*lock, std::adopt_lock);
    const std::vector<TData*> clones = ClonesOfThis();
    // Clones are closed newest first. A clone with an OnSourceClose handler is not closed here:
    // the handler takes the place of Close and has to deal with the loss of the source itself.
    for (auto it = clones.rbegin(); it != clones.rend(); ++it) {
        if ((*it)->OnSourceClose)
            (*it)->OnSourceClose();
        else
            (*it)->Close();
    }
}

} // namespace tessaly
