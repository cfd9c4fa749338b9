// The transport library's units with process-wide state, in start-up order, after
// those of the runtime.

#include "transport/TransportUnits.h"

#include "runtime/RtlUnits.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpSettings.h"
#include "transport/QvVio.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

void RegisterTransportUnits() {
    RegisterRuntimeUnits();
    RegisterUnit("QvVio", &QvVioInitialize, &QvVioFinalize);
    RegisterUnit("QvVioTcp", &QvVioTcpInitialize, &QvVioTcpFinalize);
    RegisterUnit("HxHttp", &HxHttpInitialize, &HxHttpFinalize);
    RegisterUnit("HxHttpSettings", &HxHttpSettingsInitialize, &HxHttpSettingsFinalize);
    RegisterUnit("HxHttpRequest", &HxHttpRequestInitialize, &HxHttpRequestFinalize);
    RegisterUnit("HxHttpPool", &HxHttpPoolInitialize, &HxHttpPoolFinalize);
}

} // namespace tessaly
