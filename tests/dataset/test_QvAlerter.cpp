// The alerter base: property 5 accepted, every other id refused with the internal
// error, GetProp refused until a subclass answers, listening left abstract.

#include <gtest/gtest.h>

#include "dataset/QvAccess.h"
#include "dataset/QvAlerter.h"

namespace tessaly {
namespace {

TEST(QvAlerter, PropertyFiveIsAcceptedAndOthersAreInternalErrors) {
    TQvAlerter alerter;
    EXPECT_TRUE(alerter.SetProp(5, Variant(int32_t(1))));
    EXPECT_FALSE(alerter.GetStateFlag());
    try {
        alerter.SetProp(4, Variant(int32_t(1)));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Internal error in TQvAlerter.SetProp.\r\nInvalid Prop: 4");
    }
}

TEST(QvAlerter, GetPropMustBeOverridden) {
    TQvAlerter alerter;
    Variant value;
    try {
        alerter.GetProp(5, value);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The TQvAlerter.GetProp function must be overriden");
    }
}

TEST(QvAlerter, StartsEmptyAndListeningIsAbstract) {
    TQvAlerter alerter;
    EXPECT_EQ(alerter.EventNames().GetCount(), 0);
    EXPECT_EQ(alerter.Connection(), nullptr);
    EXPECT_EQ(alerter.Transaction(), nullptr);
    EXPECT_THROW(alerter.SendEvent("E", "M"), EAbstractError);
    EXPECT_THROW(alerter.Start(), EAbstractError);
    EXPECT_THROW(alerter.Stop(), EAbstractError);
}

} // namespace
} // namespace tessaly
