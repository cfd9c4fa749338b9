// Shared main of the C++ test programs: registers the units of the library under
// test (and, through it, of the libraries below), starts them, runs the tests and
// stops the units, as module load and unload do.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/RtlUnits.h"

#ifndef TESSALY_REGISTER_UNITS
#define TESSALY_REGISTER_UNITS RegisterRuntimeUnits
#endif

namespace tessaly {
void TESSALY_REGISTER_UNITS();
}

namespace {

// The programs run brief (failures only), and CTest shows a program whose tests
// skipped as just "Passed": every skip is printed with its reason, one line each, so
// the run's log (and scripts/test.sh's summary of it) shows what was left out and why.
class TSkipReporter : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override {
        const testing::TestResult* result = info.result();
        if (result == nullptr || !result->Skipped())
            return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr && *part.message() != '\0') {
                reason = part.message();
                break;
            }
        }
        for (char& c : reason)
            if (c == '\n' || c == '\r')
                c = ' ';
        std::printf("[  SKIPPED ] %s.%s: %s\n", info.test_suite_name(), info.name(),
                    reason.empty() ? "(no reason given)" : reason.c_str());
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    // The Python peers and test servers the tests start (hundreds of starts in a run)
    // import the same modules each time; where the environment forbids writing their
    // bytecode, every start compiled them again, half its processor time.
    ::unsetenv("PYTHONDONTWRITEBYTECODE");
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new TSkipReporter);
    tessaly::TESSALY_REGISTER_UNITS();
    tessaly::StartUnits();
    const int rc = RUN_ALL_TESTS();
    tessaly::StopUnits();
    return rc;
}
