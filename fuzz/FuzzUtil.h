#pragma once
// Shared by the fuzz targets: the process-wide objects start once, before the first
// input, as module load starts them; a broken invariant aborts, which libFuzzer
// reports with the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mssql/MssqlUnits.h"
#include "runtime/RtlUnits.h"

namespace tessaly::fuzz {

// Registers a library's units (with those of the libraries below it) and starts them,
// once per process.
template <void (*RegisterUnits)()> void StartLibraryUnitsOnce() {
    static const bool started = [] {
        RegisterUnits();
        StartUnits();
        return true;
    }();
    (void)started;
}

inline void StartUnitsOnce() {
    StartLibraryUnitsOnce<RegisterMssqlUnits>();
}

[[noreturn]] inline void Broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool holds, const char* what) {
    if (!holds)
        Broken(what);
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits the input at its first zero byte: the two texts many targets take.
inline void SplitAtZero(std::string_view input, std::string_view& first, std::string_view& second) {
    const size_t zero = input.find('\0');
    first = input.substr(0, zero);
    second = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);
}

} // namespace tessaly::fuzz

#define TESSALY_FUZZ_INIT                                                                                    \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                                     \
        tessaly::fuzz::StartUnitsOnce();                                                                     \
        return 0;                                                                                            \
    }
