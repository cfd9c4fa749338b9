#pragma once
// The SSH library's unit list: registers the TLS library's units, then its own in
// start-up order.

namespace tessaly {

void RegisterSshUnits();

} // namespace tessaly
