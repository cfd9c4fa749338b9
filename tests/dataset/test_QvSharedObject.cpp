// The null flag of shared values and the contract a value type fills in.

#include <gtest/gtest.h>

#include <string>

#include "dataset/QvSharedObject.h"
#include "runtime/RtlException.h"

namespace tessaly {
namespace {

// A value type as one derives from the base: text value plus the base's flag.
class TTextValue : public TQvSharedObject {
public:
    void GetAsString(std::string& text) const override { text = FText; }
    void SetAsString(const std::string& text) override {
        FText = text;
        TQvSharedObject::SetAsString(text);
    }
    void Assign(const TQvSharedObject& source) override {
        TQvSharedObject::Assign(source);
        if (auto* text = dynamic_cast<const TTextValue*>(&source))
            FText = text->FText;
    }

private:
    std::string FText;
};

TEST(QvSharedObject, NullFlagFollowsSetAsStringAndAssign) {
    TQvSharedObject* value = new TQvSharedObject();
    TQvSharedObject* null = new TQvSharedObject();
    EXPECT_TRUE(value->GetIsNull());
    EXPECT_EQ(value->RefCount(), 1);
    value->SetAsString("anything");
    EXPECT_FALSE(value->GetIsNull());
    value->Assign(*null);
    EXPECT_TRUE(value->GetIsNull());
    value->SetIsNull(false);
    EXPECT_FALSE(value->GetIsNull());
    TSharedObject::Free(null);
    TSharedObject::Free(value);
}

TEST(QvSharedObject, GetAsStringIsAbstractInTheBase) {
    TQvSharedObject* value = new TQvSharedObject();
    std::string text;
    try {
        value->GetAsString(text);
        ADD_FAILURE() << "no exception";
    } catch (const EAbstractError& e) {
        EXPECT_STREQ(e.what(), "Abstract method called");
    }
    TSharedObject::Free(value);
}

TEST(QvSharedObject, DerivedValueCopiesValueAndFlag) {
    TTextValue* source = new TTextValue();
    TTextValue* target = new TTextValue();
    source->SetAsString("abc");
    target->Assign(*source);
    std::string text;
    target->GetAsString(text);
    EXPECT_EQ(text, "abc");
    EXPECT_FALSE(target->GetIsNull());
    TSharedObject::Free(source);
    TSharedObject::Free(target);
}

} // namespace
} // namespace tessaly
