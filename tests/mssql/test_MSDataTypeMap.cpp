// The SQL Server database types in the process-wide database-type list.

#include <gtest/gtest.h>

#include "datatypes/QvDataTypeMap.h"
#include "mssql/MSDataTypeMap.h"

namespace tessaly {
namespace {

TEST(MSDataTypeMap, RegistersTwentyNineTypesAndNumericIsDecimal) {
    int count = 0;
    for (int i = 0; i < DBTypeInfos()->Count(); ++i)
        if (DBTypeInfos()->Items(i)->GetDBProvider() == MSProvider)
            ++count;
    EXPECT_EQ(count, 29);
    EXPECT_EQ(DBTypeInfos()->FindTypeInfo(306)->Name(), "Decimal");
    EXPECT_EQ(DBTypeInfos()->FindTypeInfo(329)->Name(), "Xml");
    EXPECT_EQ(DBTypeInfos()->FindTypeInfoByName("Numeric", MSProvider), nullptr);
}

} // namespace
} // namespace tessaly
