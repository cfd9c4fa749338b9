// The fuzz program's entry points: it runs one of the targets linked into it, the one
// named by TESSALY_FUZZ_TARGET or else by the name the program is started under
// (fuzz_<name>, a link to it). Each target's own entry points are renamed at compile
// time (fuzz/CMakeLists.txt); a target without an initialiser leaves its weak
// declaration here unresolved, so it is skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TESSALY_FUZZ_TARGET(name)                                                                            \
    extern "C" int TessalyFuzzRun_##name(const uint8_t*, size_t);                                            \
    extern "C" __attribute__((weak)) int TessalyFuzzInit_##name(int*, char***);
#include "FuzzTargets.inc"
#undef TESSALY_FUZZ_TARGET

namespace {

struct TFuzzTarget {
    const char* Name;
    int (*Run)(const uint8_t*, size_t);
    int (*Init)(int*, char***);
};

#define TESSALY_FUZZ_TARGET(name) {#name, TessalyFuzzRun_##name, TessalyFuzzInit_##name},
const TFuzzTarget kTargets[] = {
#include "FuzzTargets.inc"
};
#undef TESSALY_FUZZ_TARGET

const TFuzzTarget* gTarget = nullptr;

// The target's name: TESSALY_FUZZ_TARGET, or the program's file name after "fuzz_".
const char* ChosenName(const char* program) {
    if (const char* named = std::getenv("TESSALY_FUZZ_TARGET"); named != nullptr && *named != '\0') {
        return named;
    }
    const char* base = program != nullptr ? std::strrchr(program, '/') : nullptr;
    base = base != nullptr ? base + 1 : program;
    if (base != nullptr && std::strncmp(base, "fuzz_", 5) == 0) {
        return base + 5;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* name = ChosenName(argc != nullptr && *argc > 0 ? (*argv)[0] : nullptr);
    for (const TFuzzTarget& target : kTargets) {
        if (name != nullptr && std::strcmp(name, target.Name) == 0) {
            gTarget = &target;
        }
    }
    if (gTarget == nullptr) {
        std::fprintf(stderr,
                     "tessaly_fuzz: no fuzz target \"%s\"; run it as fuzz_<target> or set "
                     "TESSALY_FUZZ_TARGET to one of:\n",
                     name != nullptr ? name : "");
        for (const TFuzzTarget& target : kTargets) {
            std::fprintf(stderr, "  %s\n", target.Name);
        }
        std::exit(2);
    }
    return gTarget->Init != nullptr ? gTarget->Init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return gTarget->Run(data, size);
}
