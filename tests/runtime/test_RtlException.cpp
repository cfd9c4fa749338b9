// The exception root: cloning of the dynamic class, ancestry by name, capture.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/RtlClasses.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

class EBaseTest : public Exception {
public:
    using Exception::Exception;
    TESSALY_EXCEPTION(EBaseTest, Exception)
};

// Adds a field to the base so that the clone test can tell a full copy from one cut down to the
// base part.
class EDerivedTest : public EBaseTest {
public:
    EDerivedTest(std::string msg, int code) : EBaseTest(std::move(msg)), Code(code) {}
    TESSALY_EXCEPTION(EDerivedTest, EBaseTest)
    int Code;
};

TEST(Exception, CloneKeepsDynamicClassMessageAndFields) {
    const EDerivedTest original("boom", 17);
    const Exception& asBase = original;
    // Copying through the base reference with a copy constructor would slice off Code. Clone has
    // to go through the dynamic class.
    std::unique_ptr<Exception> copy = asBase.Clone();
    EXPECT_STREQ("EDerivedTest", copy->ClassName());
    EXPECT_EQ("boom", copy->Message());
    ASSERT_NE(nullptr, dynamic_cast<EDerivedTest*>(copy.get()));
    EXPECT_EQ(17, dynamic_cast<EDerivedTest*>(copy.get())->Code);
    // Raise throws the dynamic type too, so a handler for EDerivedTest catches it even though the
    // pointer is to Exception.
    EXPECT_THROW(copy->Raise(), EDerivedTest);
}

TEST(Exception, ClassNameTestsWalkTheAncestors) {
    const EDerivedTest e("m", 1);
    EXPECT_TRUE(InheritsFromClassName(&e, "EDerivedTest"));
    EXPECT_TRUE(InheritsFromClassName(&e, "EBaseTest"));
    EXPECT_TRUE(InheritsFromClassName(&e, "Exception"));
    EXPECT_TRUE(InheritsFromClassName(&e, "TObject"));
    // Names are compared with case, and a null object below answers false instead of failing.
    EXPECT_FALSE(InheritsFromClassName(&e, "ebasetest"));
    EXPECT_FALSE(InheritsFromClassName(nullptr, "TObject"));
    EXPECT_TRUE(IsClassByName<EBaseTest>(&e));
    EXPECT_FALSE(IsClassByName<EListError>(&e));
}

TEST(Exception, CaptureTurnsForeignExceptionsIntoPlainOnes) {
    std::unique_ptr<Exception> captured;
    try {
        throw std::runtime_error("std failure");
    } catch (...) {
        // The call belongs inside the handler, because only there is an exception current. The
        // result is owned and outlives the handler.
        captured = CaptureCurrentException();
    }
    EXPECT_STREQ("Exception", captured->ClassName());
    EXPECT_EQ("std failure", captured->Message());
}

} // namespace
} // namespace tessaly
