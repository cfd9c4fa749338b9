// Wildcard masks from outside: a mask compiles or is refused with an error, matching
// takes polynomial time (the run's time-out catches a blow-up), and the one-call form
// answers as the compiled mask does.

#include "FuzzUtil.h"
#include "runtime/HxMask.h"
#include "runtime/RtlException.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view mask, name;
    fuzz::SplitAtZero(fuzz::AsText(data, size), mask, name);
    try {
        const THxMask compiled(mask);
        const bool matches = compiled.Matches(name);
        fuzz::Check(MatchesMask(name, mask) == matches, "MatchesMask agrees with THxMask");
        if (mask.find_first_of("*?[") == std::string_view::npos && mask.size() == name.size() && mask == name)
            fuzz::Check(matches, "a mask without wildcards matches itself");
    } catch (const Exception&) {
    }
    return 0;
}
