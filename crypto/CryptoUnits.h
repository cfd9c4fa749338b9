#pragma once
// The cryptography library's unit list: registers the runtime's units, then its own
// in start-up order.

namespace tessaly {

void RegisterCryptoUnits();

} // namespace tessaly
