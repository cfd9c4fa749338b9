#pragma once
// The processor features that pick the hardware paths of the hashes and ciphers.
//
// CPUID is read once, when the unit starts; the environment variable
// TESSALY_CPU_FEATURES can then narrow the record, never widen it: "none" leaves only
// the portable code, a comma-separated list of names (for example "sha,aesni,avx2") keeps
// just those, and an unset or empty variable or "all" keeps what the processor has.
// A name the list does not know fails the start-up with a message naming it.
//
// An object reads the record when it is created and keeps the path it chose; the
// tests narrow the record between objects to run every vector on every path.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/RtlSets.h"

namespace tessaly {

// cfSHA: the SHA-1 and SHA-256 instructions (with the SSSE3 and SSE4.1 shuffles and
// blends their code uses); cfAESNI: the AES round instructions; cfPCLMULQDQ:
// carry-less multiplication, for GHASH; cfSSE2, cfAVX2 and cfAVX512: the 128-, 256- and
// 512-bit integer vector instructions, for ChaCha20 (AVX2 only where the system saves the
// 256-bit registers, AVX-512 Foundation only where it saves the 512-bit registers and
// the mask registers and the processor has AVX2 too); cfAVX512IFMA: the 52-bit
// multiply-add instructions, for Poly1305 (only with cfAVX512's conditions met);
// cfADX: MULX with ADCX and ADOX (BMI2 and ADX both), for the big-integer kernels.
enum TCpuFeature : uint8_t { cfSHA, cfAESNI, cfPCLMULQDQ, cfSSE2, cfAVX2, cfAVX512, cfAVX512IFMA, cfADX };

using TCpuFeatures = TEnumSet<TCpuFeature>;

namespace QvCpuFeaturesConsts {
constexpr const char* SUnknownCpuFeature = "Unknown processor feature \"%s\" in TESSALY_CPU_FEATURES";
constexpr const char* SEnvironmentName = "TESSALY_CPU_FEATURES";
} // namespace QvCpuFeaturesConsts

// The names the environment variable takes, one per feature, in enumeration order.
const char* CpuFeatureName(TCpuFeature feature);

// What the processor reports, before any narrowing.
TCpuFeatures DetectCpuFeatures();

// detected narrowed by a TESSALY_CPU_FEATURES text; raises Exception with
// SUnknownCpuFeature for a name it does not know.
TCpuFeatures NarrowCpuFeatures(TCpuFeatures detected, std::string_view list);

// The record in force: every hardware path consults it when an object is made.
// Before start-up it raises EUnitNotStarted.
TCpuFeatures CpuFeatures();
// The record in force, or no feature at all before start-up: for kernels that may run
// in a program that never started the unit, which then takes the portable code.
TCpuFeatures CpuFeaturesIfStarted();
inline bool HasCpuFeature(TCpuFeature feature) {
    return CpuFeatures().Has(feature);
}

// Replaces the record in force with `features` narrowed to what the processor has,
// and returns the record it replaced. For tests and benchmarks that run one input on
// every path; objects made before keep their path.
TCpuFeatures SetCpuFeatures(TCpuFeatures features);

// Reads CPUID and the environment variable into the record.
void QvCpuFeaturesInitialize();
void QvCpuFeaturesFinalize();

} // namespace tessaly
