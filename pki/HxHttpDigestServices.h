#pragma once
// Gives the HTTP client's Digest answers (transport library) the hashes and each
// instance's random source (cryptography library, which the transport library does
// not include). A unit: registered after the instances start, removed before they
// stop.

namespace tessaly {

void HxHttpDigestServicesInitialize();
void HxHttpDigestServicesFinalize();

} // namespace tessaly
