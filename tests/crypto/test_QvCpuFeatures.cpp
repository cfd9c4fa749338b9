/*
 * Checks that the processor features in force can be narrowed, by a text list or by a setter, but
 * not widened beyond what was detected. NarrowCpuFeatures is tested on its arguments alone, while
 * the last two tests change a shared record. They save it first and restore it at the end, so that
 * later tests run with the same features.
 */
#include <gtest/gtest.h>

#include "crypto/QvCpuFeatures.h"
#include "runtime/RtlException.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {
namespace {

const TCpuFeatures All{cfSHA, cfAESNI, cfPCLMULQDQ, cfSSE2, cfAVX2, cfAVX512, cfAVX512IFMA, cfADX};

TEST(QvCpuFeatures, EnvironmentListNarrowsNeverWidens) {
    EXPECT_EQ(NarrowCpuFeatures(All, ""), All);
    EXPECT_EQ(NarrowCpuFeatures(All, "all"), All);
    EXPECT_TRUE(NarrowCpuFeatures(All, "none").Empty());
    EXPECT_TRUE(NarrowCpuFeatures(All, " NONE ").Empty());
    EXPECT_EQ(NarrowCpuFeatures(All, "sha,aesni"), (TCpuFeatures{cfSHA, cfAESNI}));
    EXPECT_EQ(NarrowCpuFeatures(All, " pclmulqdq , "), TCpuFeatures{cfPCLMULQDQ});
    EXPECT_EQ(NarrowCpuFeatures(All, "SSE2,avx2"), (TCpuFeatures{cfSSE2, cfAVX2}));
    EXPECT_EQ(NarrowCpuFeatures(All, "avx512"), TCpuFeatures{cfAVX512});
    EXPECT_EQ(NarrowCpuFeatures(All, "avx512,AVX512IFMA,adx"), (TCpuFeatures{cfAVX512, cfAVX512IFMA, cfADX}));
    // A known name that the given set lacks is dropped silently; only unknown names throw.
    EXPECT_EQ(NarrowCpuFeatures(TCpuFeatures{cfAESNI}, "sha,aesni"), TCpuFeatures{cfAESNI});
}

TEST(QvCpuFeatures, UnknownNameIsRefusedByName) {
    try {
        NarrowCpuFeatures(All, "sha,avx9");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unknown processor feature \"avx9\" in TESSALY_CPU_FEATURES");
    }
}

TEST(QvCpuFeatures, RecordInForceStaysWithinTheProcessor) {
    const TCpuFeatures detected = DetectCpuFeatures();
    // The setter returns the record it replaces and cuts the request down to the detected
    // features.
    const TCpuFeatures saved = SetCpuFeatures(All);
    EXPECT_EQ(CpuFeatures(), detected);
    SetCpuFeatures(TCpuFeatures());
    EXPECT_FALSE(HasCpuFeature(cfSHA));
    SetCpuFeatures(saved);
    EXPECT_EQ(CpuFeatures(), saved);
}

TEST(QvCpuFeatures, RecordIsUnavailableOutsideStartUp) {
    const TCpuFeatures saved = CpuFeatures();
    QvCpuFeaturesFinalize();
    EXPECT_THROW(CpuFeatures(), EUnitNotStarted);
    QvCpuFeaturesInitialize();
    // Initializing need not bring back a set narrowed earlier, so the saved one is put in again.
    SetCpuFeatures(saved);
    EXPECT_EQ(CpuFeatures(), saved);
}

} // namespace
} // namespace tessaly
