#pragma once
// Reference-counted values shared between records, record versions and command
// parameters (BLOBs and their data, variant values, object types).
//
// The count is atomic: the background fetch thread fills a record set's values while
// the owning thread may still release copies of earlier records.

#include <atomic>
#include <cstdint>

#include "datatypes/QvBufferUtils.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlVariant.h"

namespace tessaly {

namespace MemDataSharedObjectConsts {
constexpr const char* SFreeUnreferenced = "%s.Free RefCount = %d";
} // namespace MemDataSharedObjectConsts

class TSharedObject : public TObject {
    TESSALY_CLASS(TSharedObject, TObject)
public:
    // Created with one holder, the creator.
    TSharedObject() { AddRef(); }
    ~TSharedObject() override { FRefCount.store(0, std::memory_order_relaxed); }
    TSharedObject(const TSharedObject&) = delete;
    TSharedObject& operator=(const TSharedObject&) = delete;

    int32_t RefCount() const { return FRefCount.load(std::memory_order_acquire); }
    void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
    // Lets one holder go; the last one destroys the object. Null does nothing.
    static void Free(TSharedObject* obj);
    static void Release(TSharedObject* obj) { Free(obj); }

    TObjectHandle GetGCHandle();
    // The Variant carries the object by reference (0x400D) and is not a holder.
    void ToVariant(Variant& v);
    static TSharedObject* FromVariant(const Variant& v);
    // "Invalid SharedObject" once no holder is left.
    void CheckValid() const;

private:
    std::atomic<int32_t> FRefCount{0};
    TObjectHandle FGCHandle = 0;
};

// The value of one dtVariant field of one record.
class TVariantObject : public TSharedObject {
    TESSALY_CLASS(TVariantObject, TSharedObject)
public:
    TVariantObject() = default;

    Variant& Value() { return FValue; }
    const Variant& Value() const { return FValue; }
    void SetValue(const Variant& value) { FValue = value; }

private:
    Variant FValue;
};

} // namespace tessaly
