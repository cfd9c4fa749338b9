#pragma once
// SQL Server in the data-type mapping framework: the server's column types,
// numbered from the provider base 300, in the process-wide database-type list; the
// mapping rules of SQL Server connections and commands; and the one SQL Server
// converter manager, which says to which field types a column of each server type
// may be mapped and in which type its value is read first, and converts XML like
// UTF-16 large text.

#include <cstdint>
#include <string>

#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataTypeMap.h"

namespace tessaly {

constexpr uint16_t MSProvider = 300;

// SQL Server database-type codes.
constexpr uint16_t msBit = 301;
constexpr uint16_t msTinyint = 302;
constexpr uint16_t msSmallint = 303;
constexpr uint16_t msInt = 304;
constexpr uint16_t msBigint = 305;
constexpr uint16_t msDecimal = 306;
constexpr uint16_t msSmallmoney = 307;
constexpr uint16_t msMoney = 308;
constexpr uint16_t msFloat = 309;
constexpr uint16_t msReal = 310;
constexpr uint16_t msDatetime = 311;
constexpr uint16_t msSmalldatetime = 312;
constexpr uint16_t msDate = 313;
constexpr uint16_t msTime = 314;
constexpr uint16_t msDatetime2 = 315;
constexpr uint16_t msDatetimeoffset = 316;
constexpr uint16_t msChar = 317;
constexpr uint16_t msVarchar = 318;
constexpr uint16_t msText = 319;
constexpr uint16_t msNChar = 320;
constexpr uint16_t msNVarchar = 321;
constexpr uint16_t msNText = 322;
constexpr uint16_t msBinary = 323;
constexpr uint16_t msVarbinary = 324;
constexpr uint16_t msImage = 325;
constexpr uint16_t msTimestamp = 326;
constexpr uint16_t msUniqueIdentifier = 327;
constexpr uint16_t msSqlVariant = 328;
constexpr uint16_t msXml = 329;

class TMSConverterManager : public TConverterManager {
    TESSALY_CLASS(TMSConverterManager, TConverterManager)
public:
    // The default on-demand table (the base's), then the SQL Server fetch converters
    // and the XML pairs.
    TMSConverterManager();

    std::string GetDateFormat() const override;
    std::string GetTimeFormat() const override;
    std::string GetDateTimeFormat() const override;
    uint16_t GetDBProvider() const override;

    // The SQL Server database type of an OLE DB column description (type indicator,
    // column flags, precision); 0 when there is none.
    static uint16_t GetDBType(uint16_t oleDbType, uint32_t flags, int32_t precision);

private:
    void AddFetchConverters();
    void AddXmlConverters();
};

class TMSMapRules : public TQvMapRules {
    TESSALY_CLASS(TMSMapRules, TQvMapRules)
public:
    TMSMapRules() = default;
    // The process-wide SQL Server converter manager.
    TConverterManager* GetConverterManager() const override;
};

// The process-wide manager, created by the unit's initialisation.
TMSConverterManager* MSConverterManager();

// Registers the SQL Server database types in DBTypeInfos (which the data-type unit
// creates first), then creates the manager.
void MSDataTypeMapInitialize();
void MSDataTypeMapFinalize();

} // namespace tessaly
