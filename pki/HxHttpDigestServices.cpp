#include "pki/HxHttpDigestServices.h"

#include <memory>

#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "transport/HxHttpAuth.h"

namespace tessaly {

void HxHttpDigestServicesInitialize() {
    THxDigestServices services;
    services.Hash = [](THxDigestHash hash, const std::string& data) {
        std::unique_ptr<THashAlgorithm> h;
        switch (hash) {
        case dhSHA256:
            h = THash_SHA2_256::Create();
            break;
        case dhSHA512_256:
            h = THash_SHA2_512_256::Create();
            break;
        default:
            h = THash_MD5::Create();
            break;
        }
        return h->ComputeHash(TBytes(data.begin(), data.end()));
    };
    services.Random = [](bool tunnels, uint8_t* buffer, int32_t count) {
        const THxInstance& instance = tunnels ? TunnelInstance() : DatabaseRoadInstance();
        instance.Random()->Random(buffer, count);
    };
    RegisterHxDigestServices(std::move(services));
}

void HxHttpDigestServicesFinalize() {
    RegisterHxDigestServices(THxDigestServices());
}

} // namespace tessaly
