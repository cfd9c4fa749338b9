// Unit start-up order: start in registration order, stop in reverse, and a failing
// start-up rolls back the units that had started.

#include <gtest/gtest.h>

#include <string>

#include "runtime/RtlException.h"
#include "runtime/RtlUnits.h"

namespace tessaly {
namespace {

// The registry is process-wide and already started by the test main, so the
// ordering rules are checked in a child process with a fresh registry.
std::string* GTrace;
bool GFailThird;

void Init1() {
    *GTrace += "i1 ";
}
void Init2() {
    *GTrace += "i2 ";
}
void Init3() {
    if (GFailThird)
        throw Exception("third failed");
    *GTrace += "i3 ";
}
void Fin1() {
    *GTrace += "f1 ";
}
void Fin2() {
    *GTrace += "f2 ";
}
void Fin3() {
    *GTrace += "f3 ";
}

TEST(UnitRegistry, StartsInOrderStopsInReverseAndRollsBackAFailedStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string trace;
            GTrace = &trace;
            StopUnits();
            RegisterUnit("U1", &Init1, &Fin1);
            RegisterUnit("U2", &Init2, &Fin2);
            RegisterUnit("U1", &Init1, &Fin1); // duplicate name: ignored
            RegisterUnit("U3", &Init3, &Fin3);
            GFailThird = true;
            bool raised = false;
            try {
                StartUnits();
            } catch (const Exception&) {
                raised = true;
            }
            // The test main's own units come first; only ours write the trace.
            if (!raised || trace != "i1 i2 f2 f1 " || UnitsStarted())
                std::_Exit(1);
            trace.clear();
            GFailThird = false;
            StartUnits();
            StopUnits();
            std::_Exit(trace == "i1 i2 i3 f3 f2 f1 " ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tessaly
