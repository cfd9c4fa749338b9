// The cryptography library's units with process-wide state, in start-up order, after
// those of the runtime it builds on.

#include "crypto/CryptoUnits.h"

#include "crypto/HxCurve25519.h"
#include "crypto/HxP256.h"
#include "crypto/ModpGroupPrimes.h"
#include "crypto/QvCpuFeatures.h"
#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"

namespace tessaly {

void RegisterCryptoUnits() {
    RegisterRuntimeUnits();
    RegisterUnit("QvCpuFeatures", &QvCpuFeaturesInitialize, &QvCpuFeaturesFinalize);
    RegisterUnit("QvRNG", &QvRNGInitialize, &QvRNGFinalize);
    RegisterUnit("ModpGroupPrimes", &InitDHPrimes, &ModpGroupPrimesFinalize);
    // Its tables are built at the first use; the unit only frees them.
    RegisterUnit("HxCurve25519", nullptr, &HxCurve25519Finalize);
    RegisterUnit("HxP256", nullptr, &HxP256Finalize);
}

} // namespace tessaly
