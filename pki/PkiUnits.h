#pragma once
// The certificate library's unit list: registers the cryptography library's units,
// then its own in start-up order.

namespace tessaly {

void RegisterPkiUnits();

} // namespace tessaly
