#pragma once
// The SSH library's unit list: registers the transport and TLS libraries' units, then
// its own in start-up order.

namespace tessaly {

void RegisterSshUnits();

} // namespace tessaly
