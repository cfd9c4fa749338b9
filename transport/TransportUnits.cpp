// The transport library's units with process-wide state, in start-up order, after
// those of the runtime.

#include "transport/TransportUnits.h"

#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterTransportUnits() {
    RegisterRuntimeUnits();
}

} // namespace tessaly
