#pragma once
// The TLS library's unit list: registers the certificate library's units, then its own
// in start-up order.

namespace tessaly {

void RegisterTlsUnits();

} // namespace tessaly
