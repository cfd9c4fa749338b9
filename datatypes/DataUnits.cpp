// The data library's units with process-wide state, in start-up order, after the
// runtime's.

#include "datatypes/DataUnits.h"

#include "crypto/CryptoUnits.h"
#include "dataset/MemDataBoolParser.h"
#include "dataset/QvSQLInfo.h"
#include "datatypes/QvDataTypeMap.h"
#include "datatypes/QvTimeStamp.h"
#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterDataUnits() {
    RegisterRuntimeUnits();
    // The field encryptor draws its IVs and fill bytes from the crypto library's generator.
    RegisterCryptoUnits();
    RegisterUnit("QvDataTypeMap", &DataTypeMapInitialize, &DataTypeMapFinalize);
    RegisterUnit("QvTimeStamp", &QvTimeStampInitialize, &QvTimeStampFinalize);
    RegisterUnit("MemData", &MemDataInitialize, &MemDataFinalize);
    RegisterUnit("QvAccess", &QvAccessInitialize, &QvAccessFinalize);
}

} // namespace tessaly
