/*
 * Keeps one context object per road, each with its own random source, ticket keys and start-up
 * directory, and hands them out through two accessors. HxInstanceInitialize builds both and
 * HxInstanceFinalize stops them in the opposite order. Ticket keys are made on demand: the first
 * GetTicketKey after construction or Clear draws a pair, and later calls reuse or rotate it. One
 * mutex guards the clock, the pairs and the rotation time.
 */
#include "pki/HxInstance.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crypto/QvBitUtils.h"
#include "crypto/QvRNG.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxEnvUtils.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace {
TUnitObject<THxInstance> GTunnel{"The tunnel instance", "HxInstance"};
TUnitObject<THxInstance> GDatabaseRoad{"The database-road instance", "HxInstance"};
} // namespace

// FRandom is declared before FTicketKeys, so it is already set when the key store copies it;
// swapping the two members would break that.
THxInstance::THxInstance(THxInstanceKind kind, std::shared_ptr<IHxRandom> random)
    : FKind(kind), FRandom(std::move(random)), FTicketKeys(std::make_unique<THxTicketKeyStore>(FRandom)) {
    std::vector<char> buffer(4096);
    // Only a path too long for the buffer earns another try, with 4096, 16384, 65536 and 262144
    // bytes in turn. Any other error leaves the directory empty.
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

// ---- THxTicketKeyStore

THxTicketKeyStore::THxTicketKeyStore(std::shared_ptr<IHxRandom> random) : FRandom(std::move(random)) {}

THxTicketKeyStore::~THxTicketKeyStore() {
    Clear();
}

int64_t THxTicketKeyStore::Now() const {
    std::lock_guard<std::mutex> guard(FTicketKeyLock);
    // The clock runs under a mutex that is not recursive, so a replacement clock must not call
    // back into this store. GetTicketKey reads FClock itself for the same reason.
    return FClock ? FClock() : GetUtcUnixTime();
}

void THxTicketKeyStore::SetClock(TClock clock) {
    std::lock_guard<std::mutex> guard(FTicketKeyLock);
    FClock = std::move(clock);
}

void THxTicketKeyStore::Clear() {
    std::lock_guard<std::mutex> guard(FTicketKeyLock);
    for (TBytes* b : {&FCurrentName, &FCurrentKey, &FPreviousName, &FPreviousKey}) {
        SecureZero(*b);
        b->clear();
    }
    FLastRotation = 0;
}

void THxTicketKeyStore::GetTicketKey(TBytes& name, TBytes& key) {
    SecureZero(key);
    name.clear();
    key.clear();
    std::lock_guard<std::mutex> guard(FTicketKeyLock);
    const int64_t now = FClock ? FClock() : GetUtcUnixTime();
    // Unsigned, so that a clock set back rotates too.
    const uint32_t since = static_cast<uint32_t>(now - FLastRotation);
    // A clock set back 10 seconds gives 4294967286, far above 86400. The empty test forces a first
    // pair whatever the clock says.
    if (since > RotationSeconds || FCurrentKey.empty()) {
        // Both values are drawn before any member changes, so a generator that throws leaves the
        // old pairs whole.
        TBytes newName(16), newKey(16);
        FRandom->Random(newName.data(), 16);
        FRandom->Random(newKey.data(), 16);
        SecureZero(FPreviousKey);
        FPreviousName = std::move(FCurrentName);
        FPreviousKey = std::move(FCurrentKey);
        FCurrentName = std::move(newName);
        FCurrentKey = std::move(newKey);
        FLastRotation = now;
    }
    name = FCurrentName;
    key = FCurrentKey;
}

TBytes THxTicketKeyStore::FindTicketKey(const TBytes& ticket) const {
    std::lock_guard<std::mutex> guard(FTicketKeyLock);
    // Before the first rotation of a real pair the previous name is empty; without the empty test
    // it would match every ticket.
    for (auto [name, key] :
         {std::pair{&FCurrentName, &FCurrentKey}, std::pair{&FPreviousName, &FPreviousKey}})
        if (!name->empty() && ticket.size() >= name->size() &&
            std::equal(name->begin(), name->end(), ticket.begin()))
            return *key;
    return TBytes();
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
