// The SSH library's units with process-wide state, in start-up order, after those of
// the transport and TLS libraries it builds on.

#include "ssh/SshUnits.h"

#include "runtime/RtlUnits.h"
#include "ssh/HxSSHUtils.h"
#include "tls/TlsUnits.h"
#include "transport/TransportUnits.h"

namespace tessaly {

void RegisterSshUnits() {
    RegisterTransportUnits();
    RegisterTlsUnits();
    RegisterUnit("HxSSHUtils", &HxSSHUtilsInitialize, &HxSSHUtilsFinalize);
}

} // namespace tessaly
