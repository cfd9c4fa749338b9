// The JSON library's units with process-wide state, in start-up order, after those
// of the runtime it builds on.

#include "json/JsonUnits.h"

#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterJsonUnits() {
    RegisterRuntimeUnits();
}

} // namespace tessaly
