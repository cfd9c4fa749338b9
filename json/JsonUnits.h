#pragma once
// The JSON library's unit list: registers the runtime's units, then its own in
// start-up order.

namespace tessaly {

void RegisterJsonUnits();

} // namespace tessaly
