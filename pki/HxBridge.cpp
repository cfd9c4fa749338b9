#include "pki/HxBridge.h"

#include "pki/HxCryptoAPIStorage.h"
#include "pki/HxInstance.h"

namespace tessaly {

namespace {

void StartInstance(THxInstance& instance) {
    InitSystemRootStorage(instance);
}

void StopInstance(THxInstance& instance) {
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
