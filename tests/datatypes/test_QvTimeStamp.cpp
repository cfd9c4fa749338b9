#include <gtest/gtest.h>

#include "datatypes/QvTimeStamp.h"
#include "runtime/QvDateFunctions.h"

namespace tessaly {
namespace {

TEST(QvTimeStamp, FractionsAreMicrosecondsThroughEveryMove) {
    // text -> record -> TDateTime -> record -> text keeps the value.
    struct TCase {
        const char* Text;
        uint32_t Fractions;
        const char* Back;
    };
    const TCase cases[] = {
        {"2024-05-06 07:08:09.250", 250000, "2024-05-06 07:08:09.250"},
        {"2024-05-06 07:08:09.5", 500000, "2024-05-06 07:08:09.500"},
        {"1899-12-29 23:59:59.999", 999000, "1899-12-29 23:59:59.999"},
        {"0001-01-01 00:00:00.001", 1000, "0001-01-01 00:00:00.001"},
        {"9999-12-31 23:59:59.998", 998000, "9999-12-31 23:59:59.998"},
        {"2024-02-29", 0, "2024-02-29"},
    };
    for (const auto& c : cases) {
        TSQLTimeStamp ts;
        ASSERT_TRUE(TryStrToSQLTimeStamp(c.Text, ts)) << c.Text;
        EXPECT_EQ(ts.Fractions, c.Fractions) << c.Text;
        const double dt = SQLTimeStampToDateTime(ts);
        const TSQLTimeStamp back = DateTimeToSQLTimeStamp(dt);
        EXPECT_EQ(CompareSQLTimeStamps(ts, back), 0) << c.Text;
        EXPECT_EQ(SQLTimeStampToStr(back, 3), c.Back) << c.Text;
    }
    TSQLTimeStamp ts;
    ASSERT_TRUE(TryStrToSQLTimeStamp("2024-05-06 07:08:09.123456", ts));
    EXPECT_EQ(ts.Fractions, 123456u);
    EXPECT_EQ(SQLTimeStampToStr(ts, 6), "2024-05-06 07:08:09.123456");
    // Through TDateTime only milliseconds survive, rounded.
    EXPECT_EQ(DateTimeToSQLTimeStamp(SQLTimeStampToDateTime(ts)).Fractions, 123000u);
    double dt;
    ASSERT_TRUE(TryEncodeDateTime(2024, 5, 6, 7, 8, 9, 250, dt));
    EXPECT_EQ(DateTimeToSQLTimeStamp(dt).Fractions, 250000u);
}

TEST(QvTimeStamp, RefusesInvalidRecordsAndTexts) {
    TSQLTimeStamp ts{2024, 13, 1, 0, 0, 0, 0};
    EXPECT_FALSE(IsValidSQLTimeStamp(ts));
    EXPECT_THROW(CheckSQLTimeStamp(ts), EConvertError);
    EXPECT_THROW(SQLTimeStampToDateTime(ts), EConvertError);
    ts = {2024, 1, 1, 0, 0, 0, 1000000};
    EXPECT_FALSE(IsValidSQLTimeStamp(ts));
    EXPECT_TRUE(IsValidSQLTimeStamp(NullSQLTimeStamp));
    EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0.0);
    for (const char* bad :
         {"2024-02-30 00:00:00", "2024-01-01 24:00:00", "2024-01-01 10", "x", "2024-01-01 1:2:3:4"}) {
        TSQLTimeStamp v{1, 1, 1, 1, 1, 1, 1};
        EXPECT_FALSE(TryStrToSQLTimeStamp(bad, v)) << bad;
        EXPECT_TRUE(IsSQLTimeStampBlank(v)) << bad;
    }
    TSQLTimeStamp a{2024, 1, 1, 0, 0, 0, 1}, b{2024, 1, 1, 0, 0, 0, 2};
    EXPECT_EQ(CompareSQLTimeStamps(a, b), -1);
    EXPECT_EQ(CompareSQLTimeStamps(b, a), 1);
}

} // namespace
} // namespace tessaly
