// The runtime library's units with process-wide state, in start-up order.
// A unit adds its line here: RegisterUnit("<Unit>", &<Unit>Initialize, &<Unit>Finalize).

#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterRuntimeUnits() {
}

} // namespace tessaly
