#pragma once
// The start-up and shut-down of each instance's process-wide objects of the key and
// certificate side, in this order: the revocation-list cache under HOME (none
// without HOME), the system-root store of trusted certificates. Shut-down frees them
// in reverse. The tunnel instance starts first and stops last. The random generator
// and the StartupDirectory are the instance's own from HxInstance on.

namespace tessaly {

void HxBridgeInitialize();
void HxBridgeFinalize();

} // namespace tessaly
