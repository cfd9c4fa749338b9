// Shared main of the C++ test programs: registers the units of the library under
// test (and, through it, of the libraries below), starts them, runs the tests and
// stops the units, as module load and unload do.

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/RtlUnits.h"

#ifndef TESSALY_REGISTER_UNITS
#define TESSALY_REGISTER_UNITS RegisterRuntimeUnits
#endif

namespace tessaly {
void TESSALY_REGISTER_UNITS();
}

int main(int argc, char** argv) {
    // The Python peers and test servers the tests start (hundreds of starts in a run)
    // import the same modules each time; where the environment forbids writing their
    // bytecode, every start compiled them again, half its processor time.
    ::unsetenv("PYTHONDONTWRITEBYTECODE");
    testing::InitGoogleTest(&argc, argv);
    tessaly::TESSALY_REGISTER_UNITS();
    tessaly::StartUnits();
    const int rc = RUN_ALL_TESTS();
    tessaly::StopUnits();
    return rc;
}
