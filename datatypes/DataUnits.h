#pragma once
// The data library's unit list (see runtime/RtlUnits.h).

namespace tessaly {

// Registers the units of the libraries below, then those of this library, in
// start-up order.
void RegisterDataUnits();

} // namespace tessaly
