#pragma once
// Start-up and shut-down of the process-wide objects (encodings, pools, tables,
// caches). Each unit that owns such objects has an initialisation and a
// finalisation routine; each library lists its units, in dependency order, in one
// Register<Library>Units() function that first registers the libraries below it.
// The module's load calls the top library's function, then StartUnits(); unload
// calls StopUnits(), which finalises in the reverse order. No hidden static
// initialisation order is involved.

namespace tessaly {

using TUnitProc = void (*)();

// Appends a unit; a name registered before is ignored, so registering a lower
// library twice (through two higher ones) is harmless. Must precede StartUnits.
void RegisterUnit(const char* name, TUnitProc initialize, TUnitProc finalize);

// Records the calling thread as the main thread, then initialises every registered
// unit in order. When one fails, those already initialised are finalised in reverse
// order and the exception passes on.
void StartUnits();
// Finalises the started units in reverse order; exceptions from a finalisation are
// swallowed so that every unit gets its turn.
void StopUnits();
bool UnitsStarted();

// The runtime library's own unit list.
void RegisterRuntimeUnits();

} // namespace tessaly
