#pragma once
// Structured column types (objects, arrays, tables): a type with its attributes,
// paths into nested attributes ("ADDRESS.LINES[2].CITY"), and the base of a
// structured value held by a record. The SQL Server driver creates no such types;
// the classes serve driver layers that do.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemDataSharedObject.h"
#include "runtime/RtlException.h"

namespace tessaly {

class TAttribute;
class TObjectType;

// One step of an attribute path: a named attribute (Index -1) or an element of an
// array or table (Index >= 0, attribute ELEMENT). The links of one path own each
// other: destroying any link destroys the whole chain, in both directions.
class TAttributeChain : public TObject {
    TESSALY_CLASS(TAttributeChain, TObject)
public:
    // Becomes the Next of prev, which must be the last link of its chain.
    TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index);
    ~TAttributeChain() override;
    TAttributeChain(const TAttributeChain&) = delete;
    TAttributeChain& operator=(const TAttributeChain&) = delete;

    TAttribute* Attribute() const { return FAttribute; }
    int32_t Index() const { return FIndex; }
    TAttributeChain* Prev() const { return FPrev; }
    TAttributeChain* Next() const { return FNext; }
    TAttributeChain* First();
    TAttributeChain* Last();
    // The path from this link to the end of the chain.
    std::string AsString() const;

private:
    TAttribute* FAttribute;
    int32_t FIndex;
    TAttributeChain* FPrev;
    TAttributeChain* FNext = nullptr;
};

class TAttribute : public TObject {
    TESSALY_CLASS(TAttribute, TObject)
public:
    TAttribute() = default;
    ~TAttribute() override;
    TAttribute(const TAttribute&) = delete;
    TAttribute& operator=(const TAttribute&) = delete;

    virtual std::string GetName() const { return FName; }
    const std::string& Name() const { return FName; }
    void SetName(std::string value) { FName = std::move(value); }
    uint16_t DataType() const { return FDataType; }
    void SetDataType(uint16_t value) { FDataType = value; }
    uint16_t Length() const { return FLength; }
    void SetLength(uint16_t value) { FLength = value; }
    int32_t Size() const { return FSize; }
    void SetSize(int32_t value) { FSize = value; }
    bool Fixed() const { return FFixed; }
    void SetFixed(bool value) { FFixed = value; }
    TObjectType* ObjectType() const { return FObjectType; }
    // Counted: the old type is released, the new one gets a reference.
    void SetObjectType(TObjectType* value);

private:
    std::string FName;
    uint16_t FDataType = 0;
    uint16_t FLength = 0;
    int32_t FSize = 0;
    TObjectType* FObjectType = nullptr;
    bool FFixed = false;
};

class TObjectType : public TSharedObject {
    TESSALY_CLASS(TObjectType, TSharedObject)
public:
    TObjectType() = default;

    const std::string& Name() const { return FName; }
    void SetName(std::string value) { FName = std::move(value); }
    uint16_t DataType() const { return FDataType; }
    void SetDataType(uint16_t value) { FDataType = value; }
    int32_t Size() const { return FSize; }
    void SetSize(int32_t value) { FSize = value; }

    int32_t GetAttributeCount() const { return static_cast<int32_t>(FAttributes.size()); }
    TAttribute* GetAttributes(int32_t index) const {
        return FAttributes.at(static_cast<size_t>(index)).get();
    }
    // Takes ownership.
    TAttribute* AddAttribute(std::unique_ptr<TAttribute> attribute);
    void ClearAttributes() { FAttributes.clear(); }

    // The last link of a new chain for the path, or null when the path does not
    // resolve. Names match without regard to case; "[n]" steps into ELEMENT.
    std::unique_ptr<TAttributeChain> GetAttributeChain(const std::string& path) const;
    virtual TAttribute* FindAttribute(const std::string& path) const;
    // As FindAttribute, and "Attribute %s not found" when the path does not resolve.
    TAttribute* AttributeByName(const std::string& path) const;
    // The first link of the path's chain; same error. The caller owns the chain.
    std::unique_ptr<TAttributeChain> AttributeChainByName(const std::string& path) const;

private:
    std::string FName;
    uint16_t FDataType = 0;
    int32_t FSize = 0;
    std::vector<std::unique_ptr<TAttribute>> FAttributes;
};

// A structured value; the base stores nothing and reports every attribute as null.
class TDBObject : public TSharedObject {
    TESSALY_CLASS(TDBObject, TSharedObject)
public:
    TDBObject() = default;
    ~TDBObject() override;

    TObjectType* ObjectType() const { return FObjectType; }
    virtual void SetObjectType(TObjectType* value);
    virtual void GetAttributeValue(const std::string& path, void*& value, uint16_t& len, bool& isBlank,
                                   bool& nativeBuffer);
    virtual void SetAttributeValue(const std::string& path, const void* value, uint16_t len);
    virtual bool GetAttrIsNull(const std::string& path);

private:
    TObjectType* FObjectType = nullptr;
};

// Points a counted slot at another type: the new one gets a reference before the old
// one loses its own, so replacing a type with itself never frees it.
void ReplaceCounted(TObjectType*& slot, TObjectType* value);

} // namespace tessaly
