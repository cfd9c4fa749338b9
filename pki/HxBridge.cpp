/*
 * Brings up and tears down the stores of the certificate side for both instances; the two public
 * functions run one pair of helpers on each, so both instances are always treated alike.
 */
#include "pki/HxBridge.h"

#include <memory>
#include <string>

#include "pki/HxCRLCache.h"
#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxFileStorage.h"
#include "pki/HxInstance.h"

namespace tessaly {

namespace {

void StartInstance(THxInstance& instance) {
    // The folder is made by the first list saved into it.
    const std::string cachePath = CRLCachePath();
    if (!cachePath.empty()) {
        auto cache = std::make_unique<THxFileStorage>(nullptr, instance);
        cache->SetPath(cachePath);
        instance.CRLCacheStorageObject().Start(std::move(cache));
    }
    InitSystemRootStorage(instance);
}

void StopInstance(THxInstance& instance) {
    // Runs even when an empty cache path skipped Start, so Stop has to accept a storage that never
    // started.
    instance.CRLCacheStorageObject().Stop();
    FreeSystemRootStorage(instance);
}

} // namespace

void HxBridgeInitialize() {
    StartInstance(TunnelInstance());
    StartInstance(DatabaseRoadInstance());
}

void HxBridgeFinalize() {
    StopInstance(DatabaseRoadInstance());
    StopInstance(TunnelInstance());
}

} // namespace tessaly
