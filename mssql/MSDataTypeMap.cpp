#include "mssql/MSDataTypeMap.h"

#include "datatypes/QvDataTypeMap.h"

namespace tessaly {

namespace {

struct TMSDBType {
    uint16_t Code;
    const char* Name;
    bool HasLength;
    bool HasScale;
};

// "Numeric" is a second name of 306; the list keeps the first entry of a code, so
// 306 always reads as "Decimal".
constexpr TMSDBType MSDBTypes[] = {
    {301, "Bit", false, false},
    {302, "Tinyint", false, false},
    {303, "Smallint", false, false},
    {304, "Int", false, false},
    {305, "Bigint", false, false},
    {306, "Decimal", true, true},
    {306, "Numeric", true, true},
    {307, "Smallmoney", false, false},
    {308, "Money", false, false},
    {309, "Float", false, false},
    {310, "Real", false, false},
    {311, "Datetime", false, false},
    {312, "Smalldatetime", false, false},
    {313, "Date", false, false},
    {314, "Time", false, false},
    {315, "Datetime2", false, false},
    {316, "Datetimeoffset", false, false},
    {317, "Char", true, false},
    {318, "Varchar", true, false},
    {319, "Text", false, false},
    {320, "NChar", true, false},
    {321, "NVarchar", true, false},
    {322, "NText", false, false},
    {323, "Binary", true, false},
    {324, "Varbinary", true, false},
    {325, "Image", false, false},
    {326, "Timestamp", false, false},
    {327, "UniqueIdentifier", false, false},
    {328, "SqlVariant", false, false},
    {329, "Xml", false, false},
};

} // namespace

void MSDataTypeMapInitialize() {
    TDBTypeInfos* infos = DBTypeInfos();
    for (const TMSDBType& type : MSDBTypes)
        infos->Add(type.Code, type.Name, type.HasLength, type.HasScale);
}

// The entries stay in the list, which the data-type unit frees.
void MSDataTypeMapFinalize() {}

} // namespace tessaly
