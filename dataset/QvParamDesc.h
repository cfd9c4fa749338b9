#pragma once
// Parameter descriptors of a command, their list, and the records of where each
// parameter marker stands in a statement's text.
//
// A descriptor holds one Variant (ordinary execution) or one Variant per row (array
// binding). An array-bound descriptor's Value is a reference (0x600C) to an item
// array the descriptor owns; the array never has two owners: a descriptor handed
// another's array reference through SetValue takes a copy of the items.
// Object-typed values (BLOBs, memos) live in TBlob shared objects referenced from
// the Variants; an item that references an object holds one counted reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataBlob.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlCollections.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace QvParamDescConsts {
constexpr const char* SInvalidIndex = "Array index out of range";
constexpr const char* SEncryptionNotSupported = "Data type can't be encrypted: %s";
} // namespace QvParamDescConsts

enum TParamDirection : uint8_t { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };

// Encrypts `length` bytes of the given kind; may change the length, and a length of
// 0 on return leaves the value unencrypted.
using TEncryptionMethod = std::function<Variant(const void* data, uint16_t dataKind, uint32_t& length)>;

using TVariantArray = std::vector<Variant>;

class TParamDesc;
using TParamDescClass = std::unique_ptr<TParamDesc> (*)();

class TParamDesc : public TObject {
    TESSALY_CLASS(TParamDesc, TObject)
public:
    TParamDesc() = default;
    ~TParamDesc() override;
    TParamDesc(const TParamDesc&) = delete;
    TParamDesc& operator=(const TParamDesc&) = delete;
    template <class T> static std::unique_ptr<TParamDesc> New() { return std::make_unique<T>(); }
    static TParamDescClass ClassRef() { return &TParamDesc::New<TParamDesc>; }

    virtual void AllocateItems();
    virtual void FreeItems();
    virtual bool GetItemNull(int32_t index);
    virtual void SetItemNull(int32_t index, bool value);
    virtual TSharedObject* GetItemObject(int32_t index);
    virtual void SetItemObject(int32_t index, TSharedObject* obj);
    virtual Variant GetItemValue(int32_t index);
    virtual void SetItemValue(int32_t index, const Variant& value);
    virtual void Assign(const TParamDesc& source);
    virtual void Clear();
    virtual void SetDataType(uint16_t value);
    virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
    virtual void SetParamType(TParamDirection value) { FParamType = value; }
    virtual void SetArraySize(int32_t value);
    virtual void SetSize(int32_t value);
    virtual Variant GetValue() const { return FValue; }
    virtual void SetValue(const Variant& value);
    // Adopts the array: the descriptor owns it from now on.
    virtual void SetItemArray(std::unique_ptr<TVariantArray> items);
    virtual Variant* GetItemPtr(int32_t index);
    virtual void CreateObjects();
    virtual void FreeObjects();
    virtual bool IsObjectDataType() const;
    virtual TSharedObject* GetObject() const;
    virtual void SetObject(TSharedObject* obj);
    virtual bool GetNull() const { return FIsNull; }
    virtual void SetNull(bool value);
    virtual void SetRequestFlag(bool value) { FRequestFlag = value; }
    virtual bool GetFieldFlag() const { return FFieldFlag; }
    virtual void SetFieldFlag(bool value) { FFieldFlag = value; }

    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    uint16_t GetDataType() const { return FDataType; }
    uint16_t GetSubDataType() const { return FSubDataType; }
    TParamDirection GetParamType() const { return FParamType; }
    int32_t GetArraySize() const { return FArraySize; }
    int32_t GetSize() const { return FSize; }
    int32_t GetScale() const { return FScale; }
    void SetScale(int32_t value) { FScale = value; }
    bool GetRequestFlag() const { return FRequestFlag; }
    bool GetConnectionFlag() const { return FConnectionFlag; }
    void SetConnectionFlag(bool value) { FConnectionFlag = value; }
    void SetEncryptMethod(TEncryptionMethod value) { FEncryptMethod = std::move(value); }
    bool HasEncryptMethod() const { return static_cast<bool>(FEncryptMethod); }
    TSharedObject* ParamObject() const { return FParamObject; }
    TBlob* EncryptedBlob() const { return FEncryptedBlob; }

    Variant EncryptValue(uint16_t dataType, const Variant& value);
    TBlob* EncryptBlob(uint16_t dataType, TBlob* blob);

protected:
    void CheckIndex(int32_t index) const;
    Variant& ValueRef() { return FValue; }

private:
    bool IsArrayBound() const { return FArraySize > 1; }
    void ReleaseItemObject(Variant& item);

    std::string FName;
    uint16_t FDataType = 0;
    uint16_t FSubDataType = 0;
    TParamDirection FParamType = pdUnknown;
    int32_t FSize = 0;
    int32_t FScale = 0;
    Variant FValue;
    bool FIsNull = true;
    bool FRequestFlag = true;
    bool FConnectionFlag = false;
    bool FFieldFlag = false;
    TSharedObject* FParamObject = nullptr;
    int32_t FArraySize = 1;
    TEncryptionMethod FEncryptMethod;
    TBlob* FEncryptedBlob = nullptr;
    std::unique_ptr<TVariantArray> FItems;
};

// Owns its descriptors.
class TParamDescs : public TQvObjectList {
    TESSALY_CLASS(TParamDescs, TQvObjectList)
public:
    TParamDesc* GetItem(int index) const { return static_cast<TParamDesc*>(Items(index)); }
    // The first descriptor whose name equals `name`, ASCII letters compared without
    // case; -1 when none.
    int32_t IndexOfParam(const std::string& name) const;
    TParamDesc* FindParam(const std::string& name) const;
    TParamDesc* ParamByName(const std::string& name) const;
};

// One occurrence of a parameter marker: the marker occupies the characters from
// StartPosition up to, not including, EndPosition (1-based).
class TJmParamInfo : public TCollectionItem {
    TESSALY_CLASS(TJmParamInfo, TCollectionItem)
public:
    using TCollectionItem::TCollectionItem;

    TObject* Field = nullptr;
    bool Old = false;
    std::string ParamName;
    TParamDirection ParamType = pdUnknown;
    TParamDesc* ParamRef = nullptr;
    void* TextBuilder = nullptr;
    int32_t StartPosition = 0;
    int32_t EndPosition = 0;

protected:
    void AssignTo(TPersistent* dest) const override;
};

class TJmParamsInfo : public TCollection {
    TESSALY_CLASS(TJmParamsInfo, TCollection)
public:
    TJmParamsInfo() : TCollection(CollectionItemClass<TJmParamInfo>()) {}
    TJmParamInfo* GetItem(int index) const { return static_cast<TJmParamInfo*>(Items(index)); }
    void SetItem(int index, const TJmParamInfo* value) { GetItem(index)->Assign(value); }
    TJmParamInfo* AddInfo() { return static_cast<TJmParamInfo*>(Add()); }
};

} // namespace tessaly
