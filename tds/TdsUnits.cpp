// The TDS client's units with process-wide state, in start-up order, after those of
// the libraries it builds on.

#include "tds/TdsUnits.h"

#include "crypto/CryptoUnits.h"
#include "mssql/MssqlUnits.h"
#include "runtime/RtlUnits.h"
#include "ssh/SshUnits.h"
#include "tds/Tds7MetaData.h"
#include "tds/Tds7Net.h"
#include "tds/Tds7Transaction.h"
#include "tds/TdsConnector.h"
#include "tds/TdsLocale.h"
#include "tls/TlsUnits.h"
#include "transport/TransportUnits.h"

namespace tessaly {

void RegisterDataUnits();

void RegisterTdsUnits() {
    RegisterTransportUnits();
    RegisterDataUnits();
    RegisterMssqlUnits();
    RegisterCryptoUnits();
    // TLS inside TDS: the database-road instance, its system roots and the TLS tables.
    RegisterTlsUnits();
    // SSH tunnels: the SSH library's tables.
    RegisterSshUnits();
    RegisterUnit("Tds7Net", &Tds7NetInitialize, &Tds7NetFinalize);
    RegisterUnit("TdsLocale", &TdsLocaleInitialize, &TdsLocaleFinalize);
    RegisterUnit("TdsConnector", &TdsConnectorInitialize, &TdsConnectorFinalize);
    RegisterUnit("Tds7Transaction", &Tds7TransactionInitialize, &Tds7TransactionFinalize);
    RegisterUnit("Tds7MetaData", &Tds7MetaDataInitialize, &Tds7MetaDataFinalize);
}

} // namespace tessaly
