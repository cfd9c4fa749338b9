// The WebSocket library's units with process-wide state, in start-up order, after those
// of the TLS library it builds on.

#include "websocket/WebSocketUnits.h"

#include "runtime/RtlUnits.h"
#include "tls/TlsUnits.h"
#include "websocket/HxWebSocketClient.h"

namespace tessaly {

void RegisterWebSocketUnits() {
    RegisterTlsUnits();
    RegisterUnit("HxWebSocketClient", &HxWebSocketClientInitialize, &HxWebSocketClientFinalize);
}

} // namespace tessaly
