// The TLS library's units with process-wide state, in start-up order, after those of
// the certificate library it builds on.

#include "tls/TlsUnits.h"

#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"
#include "tls/HxHttpSSLClient.h"
#include "tls/HxSSLClient.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

void RegisterTlsUnits() {
    RegisterPkiUnits();
    RegisterUnit("HxSSLTypes", &HxSSLTypesInitialize, &HxSSLTypesFinalize);
    RegisterUnit("HxSSLClient", &HxSSLClientInitialize, &HxSSLClientFinalize);
    RegisterUnit("HxHttpSSLClient", &HxHttpSSLClientInitialize, &HxHttpSSLClientFinalize);
}

} // namespace tessaly
