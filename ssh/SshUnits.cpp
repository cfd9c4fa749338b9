// The SSH library's units with process-wide state, in start-up order, after those of
// the transport and TLS libraries it builds on. None of its own has any yet.

#include "ssh/SshUnits.h"

#include "tls/TlsUnits.h"
#include "transport/TransportUnits.h"

namespace tessaly {

void RegisterSshUnits() {
    RegisterTransportUnits();
    RegisterTlsUnits();
}

} // namespace tessaly
