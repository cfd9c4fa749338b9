// The runtime library's units with process-wide state, in start-up order.
// A unit adds its line here: RegisterUnit("<Unit>", &<Unit>Initialize, &<Unit>Finalize).

#include "runtime/CLREncoding.h"
#include "runtime/HxExceptionCloning.h"
#include "runtime/HxLogger.h"
#include "runtime/HxPipeMemory.h"
#include "runtime/HxThread.h"
#include "runtime/QvFunctions.h"
#include "runtime/QvParser.h"
#include "runtime/QvSQLParser.h"
#include "runtime/RtlTypeInfo.h"
#include "runtime/RtlUnits.h"
#include "runtime/RtlVarBcd.h"

namespace tessaly {

void RegisterRuntimeUnits() {
    RegisterUnit("RtlTypeInfo", &RtlTypeInfoInitialize, &RtlTypeInfoFinalize);
    RegisterUnit("QvFunctions", &QvFunctionsInitialize, &QvFunctionsFinalize);
    RegisterUnit("RtlVarBcd", &RtlVarBcdInitialize, &RtlVarBcdFinalize);
    RegisterUnit("HxExceptionCloning", &HxExceptionCloningInitialize, &HxExceptionCloningFinalize);
    RegisterUnit("CLREncoding", &CLREncodingInitialize, &CLREncodingFinalize);
    RegisterUnit("QvParser", &QvParserInitialize, &QvParserFinalize);
    RegisterUnit("HxParser", &HxParserInitialize, &HxParserFinalize);
    RegisterUnit("QvSQLParser", &QvSQLParserInitialize, &QvSQLParserFinalize);
    RegisterUnit("HxThread", &HxThreadInitialize, &HxThreadFinalize);
    RegisterUnit("HxLogger", &HxLoggerInitialize, &HxLoggerFinalize);
    RegisterUnit("HxPipe", &HxPipeInitialize, &HxPipeFinalize);
}

} // namespace tessaly
