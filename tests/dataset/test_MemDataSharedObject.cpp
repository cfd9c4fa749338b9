/*
 * Checks how shared objects live and die by their reference count: a new object has one reference,
 * AddRef adds one, Free and Release drop one, and the last drop destroys it. The object also
 * travels through a Variant without changing the count, and through a handle that leads back to
 * it. The last test runs the same counting from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dataset/MemDataSharedObject.h"
#include "runtime/RtlAssert.h"

using namespace tessaly;

namespace {

// Counts destructions so a test can see exactly when the last holder let go.
class TCountedObject : public TSharedObject {
    TESSALY_CLASS(TCountedObject, TSharedObject)
public:
    explicit TCountedObject(int& destroyed) : FDestroyed(destroyed) {}
    ~TCountedObject() override { ++FDestroyed; }

private:
    // Refers to the test's own counter, which has to outlive the object because the destructor
    // writes to it.
    int& FDestroyed;
};

} // namespace

TEST(SharedObject, LastHolderDestroysAndEarlierOnesOnlyLetGo) {
    int destroyed = 0;
    auto* obj = new TCountedObject(destroyed);
    EXPECT_EQ(obj->RefCount(), 1);
    obj->AddRef();
    TSharedObject::Free(obj);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(obj->RefCount(), 1);
    TSharedObject::Release(obj);
    EXPECT_EQ(destroyed, 1);
    TSharedObject::Free(nullptr);
}

TEST(SharedObject, VariantRoundTripKeepsTheCount) {
    auto* obj = new TVariantObject();
    Variant v;
    obj->ToVariant(v);
    EXPECT_EQ(VarType(v), 0x400D);
    EXPECT_EQ(TSharedObject::FromVariant(v), obj);
    EXPECT_EQ(obj->RefCount(), 1);
    // An empty Variant, a Null one and an empty object reference all mean "no object" and give
    // nullptr, without an error.
    EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
    EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
    EXPECT_EQ(TSharedObject::FromVariant(Variant::FromObjectRef(nullptr)), nullptr);
    TSharedObject::Free(obj);
}

TEST(SharedObject, ForeignObjectInVariantIsRefused) {
    TObject foreign;
    try {
        // Two kinds of refusal: an object of another class raises a plain Exception, while a
        // Variant holding no object at all, such as the integer below, fails an assertion.
        TSharedObject::FromVariant(Variant::FromObjectRef(&foreign));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "Invalid SharedObject");
    }
    EXPECT_THROW(TSharedObject::FromVariant(Variant(int32_t(5))), EAssertionFailed);
}

TEST(SharedObject, HandleIsStableAndTurnsBackIntoTheObject) {
    auto* obj = new TVariantObject();
    const TObjectHandle h = obj->GetGCHandle();
    EXPECT_EQ(obj->GetGCHandle(), h);
    EXPECT_EQ(HandleToObject(h), obj);
    EXPECT_EQ(HandleToObject(0), nullptr);
    TSharedObject::Free(obj);
}

TEST(SharedObject, CountsStayExactUnderConcurrentHolders) {
    int destroyed = 0;
    auto* obj = new TCountedObject(destroyed);
    constexpr int Threads = 4, Rounds = 20000;
    std::vector<std::thread> threads;
    // The creator's reference is held throughout, so the count never reaches zero while the
    // threads run. A lost update in these 80000 pairs would leave a count other than 1 or destroy
    // the object early.
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([obj] {
            for (int i = 0; i < Rounds; ++i) {
                obj->AddRef();
                TSharedObject::Free(obj);
            }
        });
    // The threads must be finished before the count and the plain int are read.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(obj->RefCount(), 1);
    EXPECT_EQ(destroyed, 0);
    TSharedObject::Free(obj);
    EXPECT_EQ(destroyed, 1);
}
