/*
 * Keeps the value of a statement parameter, either as a single Variant or as an array of Variants,
 * and manages the objects those values refer to. For an array, FItems owns the elements and FValue
 * only points at them, so the two change together. Array items count their own references, while a
 * single value relies on FParamObject, FEncryptedBlob or the caller to keep its object alive.
 * Changing the type, size or array size first frees what was stored under the old settings. If an
 * encryption method is set, SetValue, SetItemValue and a single SetObject pass values through it.
 * The lists at the end find parameters by name.
 */
#include "dataset/QvParamDesc.h"

#include <cstring>

#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlException.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

namespace {

// Empty and Null are different Variant states, but both count as a null parameter.
bool IsNoValue(const Variant& v) {
    return v.IsEmpty() || v.IsNull();
}

bool IsObjectRef(const Variant& v) {
    return v.VType() == varObjectRef;
}

// The counted reference an item holds on the object it references.
void AddRefItem(const Variant& item) {
    // An item can be an object reference that holds no object, hence the pointer test before
    // AddRef.
    if (TSharedObject* obj = IsObjectRef(item) ? TSharedObject::FromVariant(item) : nullptr)
        obj->AddRef();
}

[[noreturn]] void RaiseNotEncryptable(uint16_t dataType) {
    throw Exception(FormatArgs, QvParamDescConsts::SEncryptionNotSupported, IntToStr(dataType));
}

} // namespace

// FreeItems calls FreeObjects again, which finds nothing left: the parameter object is already
// nulled and the items no longer hold references.
TParamDesc::~TParamDesc() {
    FreeObjects();
    TSharedObject::Release(FEncryptedBlob);
    FEncryptedBlob = nullptr;
    FreeItems();
}

// Index 0 is accepted whatever the array size, because a single value is addressed as item 0. With
// FArraySize 3, the indexes 0 to 2 pass and 3 raises.
void TParamDesc::CheckIndex(int32_t index) const {
    if (index < 0 || (index > 0 && index >= FArraySize))
        throw ERangeError(QvParamDescConsts::SInvalidIndex);
}

Variant* TParamDesc::GetItemPtr(int32_t index) {
    CheckIndex(index);
    // Without an item array the index falls back to FValue, so callers can treat a single value
    // and an array alike.
    if (IsArrayBound() && FItems)
        return &(*FItems)[static_cast<size_t>(index)];
    return &FValue;
}

// Gives back the item's counted reference and overwrites the item with Null, so the same reference
// cannot be released twice.
void TParamDesc::ReleaseItemObject(Variant& item) {
    if (IsObjectRef(item))
        TSharedObject::Release(TSharedObject::FromVariant(item));
    item = Variant::Null();
}

void TParamDesc::AllocateItems() {
    if (!IsArrayBound())
        return;
    FItems = std::make_unique<TVariantArray>(static_cast<size_t>(FArraySize));
    // FValue refers to the array without owning it; it must be reset before FItems goes away.
    FValue = Variant::FromRef(varArray | varVariant, FItems.get());
}

void TParamDesc::FreeItems() {
    // FreeObjects depends on FDataType and the array state, so callers run this before they change
    // either of them.
    FreeObjects();
    // Drops the reference to the array before the array is destroyed, so FValue never points at
    // freed memory.
    if (FValue.VType() == varVariantArrayRef)
        FValue = Variant();
    if (FItems) {
        // Items of any type may hold counted object references (SetItemObject).
        for (Variant& item : *FItems)
            if (IsObjectRef(item))
                ReleaseItemObject(item);
        FItems.reset();
    }
}

void TParamDesc::SetArraySize(int32_t value) {
    if (value == FArraySize)
        return;
    // Items are freed under the old size and allocated under the new one, so existing values are
    // not carried over when the size changes.
    FreeItems();
    FArraySize = value;
    AllocateItems();
}

void TParamDesc::SetSize(int32_t value) {
    if (value == FSize)
        return;
    // For an array a new size also discards the items and allocates fresh ones; a single value
    // stays as it is.
    if (IsArrayBound())
        FreeItems();
    FSize = value;
    if (IsArrayBound())
        AllocateItems();
}

void TParamDesc::SetDataType(uint16_t value) {
    if (value == FDataType)
        return;
    // This must precede the assignment of FDataType: FreeObjects does nothing for a type that is
    // not an object type, so a change from dtBlob to dtString would otherwise leave the objects
    // unreleased.
    FreeObjects();
    if (IsArrayBound())
        FreeItems();
    FDataType = value;
    if (IsArrayBound())
        AllocateItems();
}

bool TParamDesc::GetItemNull(int32_t index) {
    if (!IsArrayBound())
        return GetNull();
    const Variant& item = *GetItemPtr(index);
    // For an object item the null state is asked of the blob itself. A reference without an object
    // is null, and an object that is not a TBlob is not.
    if (IsObjectDataType() && IsObjectRef(item)) {
        TSharedObject* obj = TSharedObject::FromVariant(item);
        if (obj == nullptr)
            return true;
        auto* blob = dynamic_cast<TBlob*>(obj);
        return blob != nullptr && blob->IsNull();
    }
    return IsNoValue(item);
}

void TParamDesc::SetItemNull(int32_t index, bool value) {
    // Only true has an effect; an item stops being null when a value or object is stored in it.
    if (!value)
        return;
    if (!IsArrayBound()) {
        SetNull(true);
        return;
    }
    if (IsObjectDataType()) {
        // The blob is cleared in place, so the item keeps its object and its reference.
        if (auto* blob = dynamic_cast<TBlob*>(GetItemObject(index)))
            blob->Clear();
    } else {
        SetItemValue(index, Variant());
    }
}

TSharedObject* TParamDesc::GetItemObject(int32_t index) {
    return TSharedObject::FromVariant(*GetItemPtr(index));
}

void TParamDesc::SetItemObject(int32_t index, TSharedObject* obj) {
    CheckIndex(index);
    if (!IsArrayBound()) {
        // The single Value counts no reference of its own (the object belongs to
        // ParamObject or to the caller), so it takes the object as SetObject does.
        SetObject(obj);
        return;
    }
    Variant& item = *GetItemPtr(index);
    TSharedObject* current = TSharedObject::FromVariant(item);
    // Storing the same object again returns early. Without this test the release below could
    // destroy the very object about to be stored.
    if (current == obj)
        return;
    TSharedObject::Release(current);
    if (obj != nullptr) {
        item = Variant::FromObjectRef(obj);
        // The item counts a reference of its own, so the caller keeps its own reference and still
        // has to release it, as CreateObjects does.
        obj->AddRef();
    } else {
        item = Variant::Null();
    }
}

Variant TParamDesc::GetItemValue(int32_t index) {
    return *GetItemPtr(index);
}

void TParamDesc::SetItemValue(int32_t index, const Variant& value) {
    CheckIndex(index);
    Variant& item = *GetItemPtr(index);
    // An array item's counted reference has to be given back before the item is overwritten, since
    // nothing else would release it.
    if (IsArrayBound() && IsObjectRef(item))
        ReleaseItemObject(item);
    item = Variant();
    item = FEncryptMethod ? EncryptValue(FDataType, value) : value;
    // FIsNull describes a single value; array items are asked one by one through GetItemNull.
    if (!IsArrayBound())
        FIsNull = IsNoValue(value);
}

void TParamDesc::SetValue(const Variant& value) {
    if (value.VType() == varVariantArrayRef) {
        auto* source = static_cast<TVariantArray*>(value.RawRef());
        // The array is already this descriptor's own, as when its value is read and written back.
        // Going on would copy the items and free the originals for nothing.
        if (source == FItems.get())
            return;
        // Another descriptor's array stays with it: this one adopts a copy, each
        // object reference counted once more for the copy.
        auto copy = std::make_unique<TVariantArray>(source != nullptr ? *source : TVariantArray());
        // The references are counted before SetItemArray frees the old items, so an object held by
        // both arrays survives the exchange.
        for (const Variant& item : *copy)
            AddRefItem(item);
        SetItemArray(std::move(copy));
        return;
    }
    Variant stored = FEncryptMethod ? EncryptValue(FDataType, value) : value;
    FValue = std::move(stored);
    FIsNull = IsNoValue(FValue);
}

void TParamDesc::SetItemArray(std::unique_ptr<TVariantArray> items) {
    // Passing null changes nothing; it does not clear the array.
    if (items == nullptr || items.get() == FItems.get())
        return;
    FreeItems();
    FItems = std::move(items);
    FValue = Variant::FromRef(varArray | varVariant, FItems.get());
    // The array size follows the adopted items: a vector of 5 Variants sets FArraySize to 5.
    FArraySize = static_cast<int32_t>(FItems->size());
    FIsNull = false;
}

bool TParamDesc::IsObjectDataType() const {
    return FDataType == dtBlob || FDataType == dtMemo || FDataType == dtWideMemo || FDataType == dtObject;
}

// Gives object parameters a blob where none exists yet; dtWideMemo gets a Unicode one. Objects
// already set are kept, so calling it again adds nothing.
void TParamDesc::CreateObjects() {
    if (!IsObjectDataType())
        return;
    if (IsArrayBound()) {
        for (int32_t i = 0; i < FArraySize; ++i) {
            if (GetItemObject(i) != nullptr)
                continue;
            auto* blob = new TBlob(FDataType == dtWideMemo);
            SetItemObject(i, blob);
            // A new blob starts with the creator's reference and SetItemObject adds the item's.
            // Releasing the first leaves the item as sole holder.
            TSharedObject::Release(blob);
        }
    } else if (FParamObject == nullptr) {
        FParamObject = new TBlob(FDataType == dtWideMemo);
        SetObject(FParamObject);
    }
}

void TParamDesc::FreeObjects() {
    if (!IsObjectDataType())
        return;
    if (IsArrayBound()) {
        if (FItems)
            for (Variant& item : *FItems)
                ReleaseItemObject(item);
    } else if (FParamObject != nullptr) {
        // FValue is reset only if it refers to this very object; a caller's object set through
        // SetObject stays. The cast makes both sides pointers to the same base before they are
        // compared.
        if (IsObjectRef(FValue) && FValue.RawRef() == static_cast<TObject*>(FParamObject))
            FValue = Variant::Null();
        TSharedObject::Release(FParamObject);
        FParamObject = nullptr;
    }
}

TSharedObject* TParamDesc::GetObject() const {
    return IsObjectRef(FValue) ? TSharedObject::FromVariant(FValue) : nullptr;
}

void TParamDesc::SetObject(TSharedObject* obj) {
    TSharedObject* target = obj;
    // With encryption on, FValue refers to the encrypted copy held in FEncryptedBlob, not to the
    // caller's object. Only blobs can be encrypted, so other objects raise.
    if (FEncryptMethod && obj != nullptr) {
        auto* blob = dynamic_cast<TBlob*>(obj);
        if (blob == nullptr)
            RaiseNotEncryptable(FDataType);
        target = EncryptBlob(FDataType, blob);
    }
    FValue = Variant::FromObjectRef(target);
}

void TParamDesc::SetNull(bool value) {
    FIsNull = value;
    // A plain single value is dropped either way: true leaves Null, false leaves an empty Variant.
    // Object references and arrays keep their value, and only the flag changes.
    if (!IsObjectRef(FValue) && FArraySize == 1)
        FValue = value ? Variant::Null() : Variant();
}

void TParamDesc::Clear() {
    // An array goes back to a single value, which frees the items and their references.
    if (IsArrayBound())
        SetArraySize(1);
    if (auto* blob = dynamic_cast<TBlob*>(FParamObject))
        blob->Clear();
}

// Copies the description and the null flag only. The value, the items, the array size and the
// objects of this descriptor are not touched.
void TParamDesc::Assign(const TParamDesc& source) {
    FName = source.FName;
    FDataType = source.FDataType;
    FSubDataType = source.FSubDataType;
    FParamType = source.FParamType;
    FSize = source.FSize;
    FIsNull = source.FIsNull;
    FRequestFlag = source.FRequestFlag;
    FConnectionFlag = source.FConnectionFlag;
    FFieldFlag = source.FFieldFlag;
}

Variant TParamDesc::EncryptValue(uint16_t dataType, const Variant& value) {
    if (IsNoValue(value))
        return value;
    std::string ansi;
    std::u16string wide;
    const void* data = nullptr;
    uint32_t length = 0;
    uint16_t kind = 0;
    static const char zero = '\0';
    switch (dataType) {
    case dtString:
    case dtStringByRef: {
        kind = dtString;
        ansi = value.AnsiPtr() != nullptr ? *value.AnsiPtr() : value.AsString();
        // The text ends at its first NUL, as a C string would: "ab\0cd" is passed on as "ab" with
        // length 2.
        ansi = ansi.substr(0, std::strlen(ansi.c_str()));
        data = ansi.empty() ? (value.AnsiPtr() != nullptr ? nullptr : &zero) : ansi.data();
        length = static_cast<uint32_t>(ansi.size());
        break;
    }
    case dtWideString:
    case dtWideStringByRef: {
        kind = dtWideString;
        wide = value.WidePtr() != nullptr ? *value.WidePtr() : value.AsWideString();
        wide = wide.substr(0, wide.find(u'\0'));
        data = wide.empty() ? (value.WidePtr() != nullptr ? nullptr : static_cast<const void*>(&zero))
                            : static_cast<const void*>(wide.data());
        // The length is in bytes, not characters: three UTF-16 units give 6.
        length = static_cast<uint32_t>(wide.size() * 2);
        break;
    }
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef:
        kind = dtFixedBinary;
        // A byte array is passed as it is. Other values go through their text form, which unlike
        // dtString is not cut at a NUL.
        if (value.VType() == varByteArray) {
            const TVarArray* array = value.ArrayPtr();
            length = static_cast<uint32_t>(array->Bound(0).ElementCount);
            data = length == 0 ? nullptr : array->Data();
            break;
        }
        ansi = value.AsString();
        data = ansi.empty() ? &zero : ansi.data();
        length = static_cast<uint32_t>(ansi.size());
        break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
        kind = dtFixedBinary;
        ansi = value.AsString();
        data = ansi.empty() ? &zero : ansi.data();
        length = static_cast<uint32_t>(ansi.size());
        break;
    default:
        RaiseNotEncryptable(dataType);
    }
    Variant result = FEncryptMethod(data, kind, length);
    // With length 0 the original value is returned, so an empty text stays as it was.
    return length == 0 ? value : result;
}

TBlob* TParamDesc::EncryptBlob(uint16_t dataType, TBlob* blob) {
    if (blob == nullptr)
        return nullptr;
    // The descriptor keeps one encrypted blob at a time, so the previous one is released here.
    // SetObject then points FValue at the new one.
    TSharedObject::Release(FEncryptedBlob);
    FEncryptedBlob = nullptr;
    FEncryptedBlob = new TBlob(blob->IsUnicode());
    if (dataType != dtBlob && dataType != dtMemo && dataType != dtWideMemo)
        RaiseNotEncryptable(dataType);
    const uint32_t size = blob->GetSize();
    std::vector<uint8_t> bytes(size);
    if (size > 0)
        blob->Read(0, size, bytes.data());
    // For memo types the blob's own Unicode flag picks the kind, not the declared type: a dtMemo
    // parameter with a Unicode blob is passed as dtWideMemo.
    const uint16_t kind = dataType == dtBlob ? dtBlob : (blob->IsUnicode() ? dtWideMemo : dtMemo);
    uint32_t length = size;
    const Variant result = FEncryptMethod(size == 0 ? nullptr : bytes.data(), kind, length);
    if (length > 0) {
        FEncryptedBlob->Clear();
        // The method may answer with a byte array or with text; both are written as raw bytes from
        // offset 0.
        if (result.VType() == varByteArray) {
            const TVarArray* array = result.ArrayPtr();
            const auto count = static_cast<uint32_t>(array->Bound(0).ElementCount);
            if (count > 0)
                FEncryptedBlob->Write(0, count, array->Data());
        } else {
            const std::string text = result.AsString();
            if (!text.empty())
                FEncryptedBlob->Write(0, static_cast<uint32_t>(text.size()), text.data());
        }
    }
    return FEncryptedBlob;
}

// ---------------------------------------------------------------------------
// TParamDescs

int32_t TParamDescs::IndexOfParam(const std::string& name) const {
    // The first match in list order wins, and empty slots are skipped. No match gives -1, which
    // FindParam turns into a null pointer.
    for (int i = 0; i < Count(); ++i) {
        const TParamDesc* param = GetItem(i);
        if (param != nullptr && SameText(param->GetName(), name))
            return i;
    }
    return -1;
}

TParamDesc* TParamDescs::FindParam(const std::string& name) const {
    const int32_t i = IndexOfParam(name);
    return i < 0 ? nullptr : GetItem(i);
}

TParamDesc* TParamDescs::ParamByName(const std::string& name) const {
    TParamDesc* param = FindParam(name);
    // For callers that require the parameter to exist; FindParam is the variant to use when a
    // missing name is an ordinary case.
    Assert(param != nullptr, "ParamByName");
    return param;
}

// ---------------------------------------------------------------------------
// TJmParamInfo

void TJmParamInfo::AssignTo(TPersistent* dest) const {
    auto* target = dynamic_cast<TJmParamInfo*>(dest);
    // Another class of target is left to the base class, since only a TJmParamInfo has the fields
    // copied below.
    if (target == nullptr) {
        TCollectionItem::AssignTo(dest);
        return;
    }
    target->Field = Field;
    target->Old = Old;
    target->ParamName = ParamName;
    target->ParamType = ParamType;
    target->ParamRef = ParamRef;
    target->TextBuilder = TextBuilder;
    target->StartPosition = StartPosition;
    target->EndPosition = EndPosition;
}

} // namespace tessaly
