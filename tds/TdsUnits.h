#pragma once
// The TDS client's unit list (see runtime/RtlUnits.h).

namespace tessaly {

// Registers the units of the libraries below, then those of this library, in
// start-up order.
void RegisterTdsUnits();

} // namespace tessaly
