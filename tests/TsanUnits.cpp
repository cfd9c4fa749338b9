// The unit list of the ThreadSanitizer program, whose tests come from several
// libraries: every library's list, each registering the runtime's once.

#include "crypto/CryptoUnits.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"
#include "ssh/SshUnits.h"
#include "tds/TdsUnits.h"
#include "tls/TlsUnits.h"
#include "websocket/WebSocketUnits.h"

namespace tessaly {

void RegisterDataUnits();

void RegisterTsanUnits() {
    RegisterDataUnits();
    RegisterCryptoUnits();
    RegisterPkiUnits();
    RegisterTlsUnits();
    RegisterTdsUnits();
    RegisterSshUnits();
    RegisterWebSocketUnits();
}

} // namespace tessaly
