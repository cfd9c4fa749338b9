#pragma once
// SQL Server in the data-type mapping framework: the server's column types,
// numbered from the provider base 300, in the process-wide database-type list.

#include <cstdint>

namespace tessaly {

constexpr uint16_t MSProvider = 300;

// Registers the SQL Server database types in DBTypeInfos (which the data-type unit
// creates first).
void MSDataTypeMapInitialize();
void MSDataTypeMapFinalize();

} // namespace tessaly
