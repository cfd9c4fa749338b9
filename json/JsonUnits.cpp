// The JSON library's units with process-wide state, in start-up order, after those
// of the runtime it builds on.

#include "json/JsonUnits.h"

#include "runtime/RtlUnits.h"
#include "json/HxJsonSerializator.h"
#include "json/HxSignalRMessages.h"
#include "json/HxSignalRProtocol.h"

namespace tessaly {

void RegisterJsonUnits() {
    RegisterRuntimeUnits();
    RegisterUnit("HxJsonSerializator", &HxJsonSerializatorInitialize, &HxJsonSerializatorFinalize);
    RegisterUnit("HxSignalRMessages", &HxSignalRMessagesInitialize, &HxSignalRMessagesFinalize);
    RegisterUnit("HxSignalRProtocol", &HxSignalRProtocolInitialize, &HxSignalRProtocolFinalize);
}

} // namespace tessaly
