#pragma once
// The start-up and shut-down of each instance's process-wide objects of the key and
// certificate side: the system-root store of trusted certificates. The tunnel
// instance's are made first and freed last.

namespace tessaly {

void HxBridgeInitialize();
void HxBridgeFinalize();

} // namespace tessaly
