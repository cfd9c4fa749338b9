/*
 * Counts the holders of a shared value and destroys it when the last one lets go; it also passes
 * such values through a Variant by bare reference, without making the Variant a holder.
 */
#include "dataset/MemDataSharedObject.h"

#include <string>

#include "dataset/JmConsts.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlException.h"

namespace tessaly {

void TSharedObject::Free(TSharedObject* obj) {
    if (obj == nullptr)
        return;
    const int32_t before = obj->FRefCount.fetch_sub(1, std::memory_order_acq_rel);
    // A release with no holder left takes its decrement back before throwing, so the count does
    // not drift further down.
    if (before < 1) {
        obj->FRefCount.fetch_add(1, std::memory_order_relaxed);
        throw EAssertionFailed(FormatArgs, MemDataSharedObjectConsts::SFreeUnreferenced, obj->ClassName(),
                               before);
    }
    if (before == 1) {
        if (obj->FGCHandle != 0)
            FreeObjectHandle(obj->FGCHandle);
        delete obj;
    }
}

TObjectHandle TSharedObject::GetGCHandle() {
    if (FGCHandle == 0)
        FGCHandle = AllocObjectHandle(this, 0);
    return FGCHandle;
}

void TSharedObject::ToVariant(Variant& v) {
    v.Clear();
    v = Variant::FromObjectRef(this);
}

TSharedObject* TSharedObject::FromVariant(const Variant& v) {
    const TVarType t = v.VType();
    // Empty and null variants rank below varSmallint and mean no object; a type other than an
    // object reference fails the assertion below.
    if (t < varSmallint)
        return nullptr;
    Assert(t == varObjectRef);
    auto* obj = static_cast<TObject*>(v.RawRef());
    if (obj == nullptr)
        return nullptr;
    auto* shared = dynamic_cast<TSharedObject*>(obj);
    if (shared == nullptr)
        throw Exception(JmConsts::SInvalidSharedObject);
    return shared;
}

void TSharedObject::CheckValid() const {
    if (RefCount() == 0)
        throw Exception(JmConsts::SInvalidSharedObject);
}

} // namespace tessaly
