// The SSH library's units with process-wide state, in start-up order, after those of
// the TLS library it builds on. None of its own has any yet.

#include "ssh/SshUnits.h"

#include "tls/TlsUnits.h"

namespace tessaly {

void RegisterSshUnits() {
    RegisterTlsUnits();
}

} // namespace tessaly
