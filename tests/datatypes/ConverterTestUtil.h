#pragma once
// Record slots the converter tests hand to converters: a BLOB, a string-heap buffer
// and a Variant object, each in an 8-byte slot and freed with the test, and a
// conversion record filled the way the record set fills it; the constants the
// converter tests share.

#include <cstdint>
#include <string>

#include "dataset/MemDataBlob.h"
#include "dataset/MemDataSharedObject.h"
#include "dataset/MemDataStringHeap.h"
#include "datatypes/QvBufferUtils.h"
#include "datatypes/QvDataConverters.h"

namespace tessaly::testutil {

using DC = TDataConverters;

// Fills a target buffer before a conversion, so the bytes a converter leaves alone show.
constexpr uint8_t CMarker = 0xA5;

// The day number of 2024-03-05 counted from 0001-01-01 as day 1.
constexpr int32_t Day20240305 = 738950;

constexpr const char* CGuid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

// A BLOB in an 8-byte record slot.
struct TBlobSlot {
    explicit TBlobSlot(bool unicode = false) : Blob(new TBlob(unicode)) {
        TDataConverters::WriteValue<TObjectHandle>(Slot, AllocObjectHandle(Blob, 0));
    }
    ~TBlobSlot() { TSharedObject::Free(Blob); }
    TBlobSlot(const TBlobSlot&) = delete;
    TBlobSlot& operator=(const TBlobSlot&) = delete;
    std::string Bytes() const {
        const TBytes bytes = Blob->GetAsBytes();
        return std::string(bytes.begin(), bytes.end());
    }

    TBlob* Blob;
    uint8_t Slot[8];
};

// An 8-byte slot holding the address of a string-heap buffer.
struct TRefSlot {
    explicit TRefSlot(TStringHeap& heap) : Heap(heap) { TDataConverters::WriteValue<void*>(Slot, nullptr); }
    ~TRefSlot() { Heap.DisposeBuf(Buffer()); }
    TRefSlot(const TRefSlot&) = delete;
    TRefSlot& operator=(const TRefSlot&) = delete;
    uint8_t* Buffer() const { return TDataConverters::ReadValue<uint8_t*>(Slot); }

    TStringHeap& Heap;
    uint8_t Slot[8];
};

// A Variant object in an 8-byte record slot.
struct TVariantSlot {
    explicit TVariantSlot(const Variant& value = Variant()) : Object(new TVariantObject()) {
        Object->SetValue(value);
        TDataConverters::WriteValue<TObjectHandle>(Slot, AllocObjectHandle(Object, 0));
    }
    ~TVariantSlot() { TSharedObject::Free(Object); }
    TVariantSlot(const TVariantSlot&) = delete;
    TVariantSlot& operator=(const TVariantSlot&) = delete;
    const Variant& Value() const { return Object->Value(); }

    TVariantObject* Object;
    uint8_t Slot[8];
};

inline TConvertInfo Info(const void* source, int32_t sourceLen, void* dest, int32_t destLen,
                         bool flag = false) {
    TConvertInfo ci;
    ci.Source = source;
    ci.SourceLen = sourceLen;
    ci.Dest = dest;
    ci.DestLen = destLen;
    ci.IgnoreConvertErrors = flag;
    return ci;
}

} // namespace tessaly::testutil
