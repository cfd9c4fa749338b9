/*
 * Checks how records hold reference-counted vectors and how such fields compare with each other
 * and with text. A field's bytes hold a handle to a shared vector; PutObjectToBuf writes it
 * without adding a reference, so the creator's reference passes to the record. AddRefComplexFields
 * and FreeComplexFields adjust the counts for a record copy. Vectors placed in a TSlot stay with
 * the test, which frees them itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "MemDataTestUtil.h"
#include "datatypes/QvVector.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "no error";
}

// The caller owns the one reference a new vector starts with, and has to hand it to a record or
// release it with Free.
TQvVector* NewVector(uint16_t type, const std::string& text) {
    auto* v = new TQvVector(type, 0);
    v->SetAsString(text);
    return v;
}

class TFieldVector : public TQvVector {
    TESSALY_CLASS(TFieldVector, TQvVector)
public:
    using TQvVector::TQvVector;
};

// A record slot holding a vector's handle.
struct TSlot {
    // The slot has no destructor and adds no reference, so the vector has to stay alive for as
    // long as the slot is used.
    TObjectHandle Handle = 0;
    explicit TSlot(TSharedObject* v) { TData::PutObjectToBuf(&Handle, v); }
};

} // namespace

TEST(VectorFields, RecordsHoldAndLetGoOfTheirVector) {
    for (uint16_t type = dtVectorFloat16; type <= dtSparseVectorUInt8; ++type) {
        if (type == dtSparseVector)
            continue;
        auto d = MakeMem({{"v", type}});
        EXPECT_TRUE(d->F(0)->IsComplex()) << type;
        EXPECT_EQ(d->F(0)->Size(), 8);
    }
    auto d = MakeMem({{"id", dtInt32}, {"v", dtVectorFloat32}});
    TQvVector* vector = NewVector(dtVectorFloat32, "[1,2]");
    vector->AddRef(); // the test's own, to watch the record's
    {
        TRecBuf rec(*d, false);
        TData::PutObjectToBuf(static_cast<uint8_t*>(rec.Get()) + d->F(1)->DataOffset(), vector);
        // PutObjectToBuf gets just an address, so the null flag has to be cleared separately.
        d->SetNull(d->F(1), rec, false);
        d->AppendRecord(rec); // the record now holds the creator's reference
    }
    EXPECT_EQ(vector->RefCount(), 2);
    {
        TRecBuf copy(*d, false);
        d->GetRecord(copy);
        // The copied bytes repeat the handle, and this call adds the reference that makes the copy
        // an owner. FreeComplexFields takes it back, from 3 to 2.
        d->AddRefComplexFields(copy, true);
        EXPECT_EQ(vector->RefCount(), 3);
        EXPECT_EQ(d->GetObjectFromBuf(static_cast<uint8_t*>(copy.Get()) + d->F(1)->DataOffset()), vector);
        d->FreeComplexFields(copy, true);
    }
    EXPECT_EQ(vector->RefCount(), 2);
    d.reset();
    EXPECT_EQ(vector->RefCount(), 1);
    TSharedObject::Free(vector);
}

TEST(VectorFields, VectorValuesCompareByTheirVectors) {
    auto d = MakeMem({{"v", dtVectorFloat32}});
    TQvVector* a = NewVector(dtVectorFloat32, "[1,2]");
    TQvVector* b = NewVector(dtVectorFloat32, "[1,2,0]");
    TQvVector* c = NewVector(dtVectorFloat32, "[1,2]");
    auto* field = new TFieldVector(dtVectorFloat32, 2);
    auto* ints = NewVector(dtVectorInt8, "[1,2]");
    TSlot sa(a), sb(b), sc(c), sf(field), si(ints);
    auto cmp = [&](const TSlot& x, const TSlot& y) {
        return d->InternalCompareFieldValue(&x.Handle, 0, dtVectorFloat32, &y.Handle, 0, dtVectorFloat32,
                                            false, false, {});
    };
    // The shorter vector ranks first even though the extra value of the longer one is zero.
    EXPECT_EQ(cmp(sa, sb), -1);
    EXPECT_EQ(cmp(sb, sa), 1);
    EXPECT_EQ(cmp(sa, sc), 0);
    // Operand order matters: a TFieldVector is accepted as the second operand against a TQvVector,
    // but as the first it refuses a plain TQvVector. Different element types are refused too,
    // although both objects are TQvVector.
    EXPECT_EQ(cmp(sa, sf), 1);
    EXPECT_EQ(ErrorOf([&] { cmp(sf, sa); }), "Exception: Invalid compare type");
    EXPECT_EQ(ErrorOf([&] { cmp(sa, si); }), "Exception: Invalid compare type");
    // A slot without a vector holds no values.
    const TSlot none(nullptr);
    EXPECT_EQ(cmp(none, sa), -1);
    EXPECT_EQ(cmp(none, none), 0);
    for (TSharedObject* v : std::initializer_list<TSharedObject*>{a, b, c, field, ints})
        TSharedObject::Free(v);
}

TEST(VectorFields, RecordsOrderByTheirVectorFields) {
    auto d = MakeMem({{"v", dtVectorInt8}});
    TRecBuf r1(*d, false), r2(*d, false);
    auto put = [&](TRecBuf& rec, const char* text) {
        TData::PutObjectToBuf(static_cast<uint8_t*>(rec.Get()) + d->F(0)->DataOffset(),
                              NewVector(dtVectorInt8, text));
        d->SetNull(d->F(0), rec, false);
    };
    // With signed elements -2 ranks below 3; as an unsigned byte it would be 254 and the order
    // would flip.
    put(r1, "[1,-2]");
    put(r2, "[1,3]");
    EXPECT_EQ(d->CompareFields(r1, r2, d->F(0), {}), -1);
    EXPECT_EQ(d->CompareFields(r2, r1, d->F(0), {}), 1);
    EXPECT_EQ(d->CompareFields(r1, r1, d->F(0), {}), 0);
    d->SetNull(d->F(0), r2, true);
    EXPECT_EQ(d->CompareFields(r1, r2, d->F(0), {}), 1);
    d->FreeComplexFields(r1, true);
    d->FreeComplexFields(r2, true);
}

TEST(VectorFields, TextAgainstAVectorField) {
    auto d = MakeMem({{"v", dtVectorFloat32}});
    TQvVector* v = NewVector(dtSparseVectorFloat32, "[2:1.5]/4");
    const TSlot slot(v);
    auto wide = [&](const std::u16string& text, TCompareOptions options = {}) {
        return d->InternalCompareFieldValue(text.c_str(), static_cast<int32_t>(text.size()), dtWideString,
                                            &slot.Handle, 0, dtSparseVectorFloat32, false, false, options);
    };
    // UTF-16 text orders against the vector's text, ignoring case, up to a zero.
    EXPECT_EQ(wide(u"[2:1.5]/4"), 0);
    // The explicit length 14 (9 units, the zero, 4 more) keeps the zero and the tail in the
    // string, which would otherwise end at the zero.
    EXPECT_EQ(wide(std::u16string(u"[2:1.5]/4\0tail", 14)), 0);
    EXPECT_LT(wide(u"[1:1.5]/4"), 0);
    EXPECT_GT(wide(u"[3"), 0);
    EXPECT_EQ(wide(u"[2:1", TCompareOptions{coPartialKey}), 0);
    v->SetAsString("[1:0]/1");
    v->SetAsSingle(1, INFINITY);
    EXPECT_EQ(wide(u"[1:INF]/1"), 0);
    // 8-bit text has no rule for a vector field.
    const std::string ansi = "[1:inf]/1";
    // The same text in UTF-16 matched above apart from case, so the failure comes from the 8-bit
    // type and not from the content.
    EXPECT_EQ(ErrorOf([&] {
                  d->InternalCompareFieldValue(ansi.c_str(), static_cast<int32_t>(ansi.size()), dtString,
                                               &slot.Handle, 0, dtSparseVectorFloat32, false, false, {});
              }),
              "EConvertError: Cannot convert type");
    TSharedObject::Free(v);
}
