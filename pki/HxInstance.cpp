#include "pki/HxInstance.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "crypto/QvRNG.h"
#include "runtime/CLRClasses.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {
TUnitObject<THxInstance> GTunnel{"The tunnel instance", "HxInstance"};
TUnitObject<THxInstance> GDatabaseRoad{"The database-road instance", "HxInstance"};
} // namespace

THxInstance::THxInstance(THxInstanceKind kind, std::shared_ptr<IHxRandom> random)
    : FKind(kind), FRandom(std::move(random)) {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            FStartupDirectory = buffer.data();
            break;
        }
        if (errno != ERANGE)
            break;
        buffer.resize(buffer.size() * 4);
    }
}

const char* THxInstance::Name() const {
    return FKind == hiTunnel ? HxInstanceConsts::STunnelName : HxInstanceConsts::SDatabaseRoadName;
}

void THxInstance::CheckTunnelFeature(const char* feature) const {
    if (!HasTunnelFeatures())
        throw NotSupportedException(FormatArgs, HxInstanceConsts::STunnelOnly, feature, Name());
}

THxInstance& TunnelInstance() {
    return GTunnel.Get();
}
THxInstance& DatabaseRoadInstance() {
    return GDatabaseRoad.Get();
}

void HxInstanceInitialize() {
    GTunnel.Start(std::make_unique<THxInstance>(hiTunnel, HxSharedRandom()));
    GDatabaseRoad.Start(std::make_unique<THxInstance>(hiDatabaseRoad, SharedRandom()));
}

void HxInstanceFinalize() {
    GDatabaseRoad.Stop();
    GTunnel.Stop();
}

} // namespace tessaly
