/*
 * Finds out which processor extensions can be used and keeps the answer as one process-wide bit
 * mask. At startup the detected set is narrowed by an environment variable and stored in GRecord,
 * which the readers then load atomically. SetCpuFeatures can replace the mask later, but never
 * with a feature that detection does not report.
 */
#include "crypto/QvCpuFeatures.h"

#include <atomic>
#include <cstdlib>

#include "runtime/RtlException.h"
#include "runtime/RtlUnitObject.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tessaly {

namespace {

// The conversions to and from the mask and the name lookup go through this list, so a feature left
// out of it would be lost without notice.
constexpr TCpuFeature AllFeatures[] = {cfSHA,  cfAESNI,  cfPCLMULQDQ,  cfSSE2,
                                       cfAVX2, cfAVX512, cfAVX512IFMA, cfADX};
// Indexed by the feature's own value, so the order must follow the enumeration. Names must be
// lower case, because SameName folds only its first argument.
constexpr const char* FeatureNames[] = {"sha",  "aesni",  "pclmulqdq",  "sse2",
                                        "avx2", "avx512", "avx512ifma", "adx"};

// The record as a bit mask, so that a test narrowing it on one thread and a hash
// created on another never see a torn value.
struct TCpuFeatureRecord {
    std::atomic<uint32_t> Mask{0};
};

TUnitObject<TCpuFeatureRecord> GRecord{"The processor-feature record", "QvCpuFeatures"};

// The feature's value is its bit number, so values must stay below 32.
uint32_t ToMask(TCpuFeatures features) {
    uint32_t mask = 0;
    for (const TCpuFeature f : AllFeatures) {
        if (features.Has(f))
            mask |= 1u << f;
    }
    return mask;
}

TCpuFeatures FromMask(uint32_t mask) {
    TCpuFeatures features;
    for (const TCpuFeature f : AllFeatures) {
        if ((mask & (1u << f)) != 0)
            features.Include(f);
    }
    return features;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

#if defined(__x86_64__) || defined(__i386__)
// XGETBV 0, read only once OSXSAVE says the instruction exists.
uint64_t ReadXcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

} // namespace

const char* CpuFeatureName(TCpuFeature feature) {
    return FeatureNames[feature];
}

TCpuFeatures DetectCpuFeatures() {
    TCpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return features;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if ((ecx & bit_AES) != 0)
        features.Include(cfAESNI);
    if ((ecx & bit_PCLMUL) != 0)
        features.Include(cfPCLMULQDQ);
    if ((edx & bit_SSE2) != 0)
        features.Include(cfSSE2);
    // The 256-bit registers are usable only when the system saves them on a switch.
    const bool xsave = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0;
    // Zero makes both tests below fail, so without OSXSAVE and AVX no wide-register feature is
    // reported.
    const uint64_t xcr0 = xsave ? ReadXcr0() : 0;
    // Bits 1 and 2 stand for SSE and AVX state; the wider test adds bits 5 to 7. A value of 0x07
    // therefore allows AVX2 but not AVX-512.
    const bool ymmSaved = (xcr0 & 0x06) == 0x06;
    // SSE and AVX state, the mask registers, and both halves of the 512-bit registers.
    const bool zmmSaved = (xcr0 & 0xE6) == 0xE6;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        // Overwrites all four registers, so everything needed from leaf 1 has been taken out by
        // now.
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        // SHA is reported only together with SSSE3 and SSE4.1, so a caller testing for it need not
        // test those two. ADX likewise implies BMI2, and AVX-512 implies AVX2.
        if ((ebx & bit_SHA) != 0 && ssse3 && sse41)
            features.Include(cfSHA);
        if ((ebx & bit_AVX2) != 0 && ymmSaved)
            features.Include(cfAVX2);
        const bool avx512 = (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX2) != 0 && zmmSaved;
        if (avx512)
            features.Include(cfAVX512);
        if (avx512 && (ebx & bit_AVX512IFMA) != 0)
            features.Include(cfAVX512IFMA);
        if ((ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0)
            features.Include(cfADX);
    }
#endif
    return features;
}

// "all" and "none" count only when they are the whole list; among other names they are unknown and
// throw. "SSE2, ,aesni" selects two features, as case, blanks and empty items are ignored.
TCpuFeatures NarrowCpuFeatures(TCpuFeatures detected, std::string_view list) {
    list = Trim(list);
    if (list.empty() || SameName(list, "all"))
        return detected;
    if (SameName(list, "none"))
        return TCpuFeatures();
    TCpuFeatures wanted;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = Trim(list.substr(0, comma));
        // Without a comma the name was the whole remainder, so the list is emptied to end the
        // loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name.empty())
            continue;
        bool known = false;
        for (const TCpuFeature f : AllFeatures) {
            if (SameName(name, FeatureNames[f])) {
                wanted.Include(f);
                known = true;
            }
        }
        if (!known)
            throw Exception(FormatArgs, QvCpuFeaturesConsts::SUnknownCpuFeature, std::string(name));
    }
    // A known name the processor lacks is dropped silently; only unknown names are errors.
    return detected & wanted;
}

TCpuFeatures CpuFeatures() {
    return FromMask(GRecord.Get().Mask.load(std::memory_order_acquire));
}

// Unlike CpuFeatures, gives an empty set when the record is not started, instead of asking for it.
TCpuFeatures CpuFeaturesIfStarted() {
    if (!GRecord.Started())
        return TCpuFeatures();
    return FromMask(GRecord.Get().Mask.load(std::memory_order_acquire));
}

// Returns the set that was in force, so a caller can put it back later. The bound is fresh
// detection, not the environment's list, so features left out there can be turned on here.
TCpuFeatures SetCpuFeatures(TCpuFeatures features) {
    const uint32_t narrowed = ToMask(features & DetectCpuFeatures());
    return FromMask(GRecord.Get().Mask.exchange(narrowed, std::memory_order_acq_rel));
}

void QvCpuFeaturesInitialize() {
    const char* env = std::getenv(QvCpuFeaturesConsts::SEnvironmentName);
    // An unset variable counts as an empty list and keeps everything detected. An unknown name
    // throws here, before the record is started.
    const TCpuFeatures features = NarrowCpuFeatures(DetectCpuFeatures(), env != nullptr ? env : "");
    auto record = std::make_unique<TCpuFeatureRecord>();
    record->Mask.store(ToMask(features), std::memory_order_relaxed);
    GRecord.Start(std::move(record));
}

void QvCpuFeaturesFinalize() {
    GRecord.Stop();
}

} // namespace tessaly
