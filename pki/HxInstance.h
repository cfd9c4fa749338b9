#pragma once
// The secure side serves two roads in one process: the tunnels (SSH, the TLS I/O
// handler, HTTPS, WebSocket) and the database road (TLS inside TDS). One set of
// classes serves both; each road has an instance context holding its own mutable
// process-wide objects, so neither road sees the other's random state, caches or
// storages. Every storage, list and item records the context it was made for, and the
// class tests refuse an object of the other context as a class of its own.
//
// Immutable tables (templates, object identifier names, curves) are shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/QvTypes.h"

#include "runtime/RtlUnitObject.h"

namespace tessaly {

class IHxRandom;
class THxCryptoAPIStorage;
class THxFileStorage;

namespace HxInstanceConsts {
constexpr const char* STunnelName = "tunnel";
constexpr const char* SDatabaseRoadName = "database road";
constexpr const char* STunnelOnly = "%s is not available on the %s instance";
} // namespace HxInstanceConsts

enum THxInstanceKind : uint8_t { hiTunnel, hiDatabaseRoad };

// The keys a TLS server protects its session tickets with: a current name and key
// (16 random bytes each) for new tickets and the pair before the last rotation, so a
// ticket outlives one rotation and no more. The pair rotates when a ticket is made
// more than 24 hours after the last rotation (or with the clock set back). Nothing is
// kept across processes. Every read and write of the pairs holds TicketKeyLock, so a
// lookup never sees half a rotation; secrets are wiped when replaced or freed.
class THxTicketKeyStore {
public:
    using TClock = std::function<int64_t()>;
    static constexpr int64_t RotationSeconds = 86400;

    explicit THxTicketKeyStore(std::shared_ptr<IHxRandom> random);
    ~THxTicketKeyStore();
    THxTicketKeyStore(const THxTicketKeyStore&) = delete;
    THxTicketKeyStore& operator=(const THxTicketKeyStore&) = delete;

    // The current name and key, rotating first when due.
    void GetTicketKey(TBytes& name, TBytes& key);
    // The key whose name begins `ticket` (current, then previous); empty for none.
    TBytes FindTicketKey(const TBytes& ticket) const;
    // Seconds since 1970 UTC by the store's clock (GetUtcUnixTime unless replaced).
    int64_t Now() const;
    // Tests replace the clock; an empty function restores the system's.
    void SetClock(TClock clock);
    // Forgets both pairs and the rotation time.
    void Clear();

private:
    mutable std::mutex FTicketKeyLock;
    std::shared_ptr<IHxRandom> FRandom;
    TClock FClock;
    TBytes FCurrentName, FCurrentKey, FPreviousName, FPreviousKey;
    int64_t FLastRotation = 0;
};

class THxInstance {
public:
    THxInstance(THxInstanceKind kind, std::shared_ptr<IHxRandom> random);
    THxInstance(const THxInstance&) = delete;
    THxInstance& operator=(const THxInstance&) = delete;

    THxInstanceKind Kind() const { return FKind; }
    const char* Name() const;
    // The road's own random generator, held from start-up to shut-down.
    const std::shared_ptr<IHxRandom>& Random() const { return FRandom; }
    // SSH user checks and their events, the storage utilities, the wallet storage and
    // CMS content in PKCS#12 belong to the tunnel instance only.
    bool HasTunnelFeatures() const { return FKind == hiTunnel; }
    // Raises NotSupportedException naming `feature` on the database-road instance.
    void CheckTunnelFeature(const char* feature) const;
    // The working directory when the instance was made (empty when it could not be
    // read); file storage paths that begin with "." resolve against it.
    const std::string& StartupDirectory() const { return FStartupDirectory; }

    // The read-only store of the system's trusted root certificates (the CA bundle,
    // HxCryptoAPIStorage.h), made by the start-up of unit HxBridge. The TLS certificate
    // check looks trust anchors up in its certificate list:
    //     FindBySubjectName(*instance.SystemRootStorage().GetCertificates(), issuerName)
    // Raises EUnitNotStarted before start-up and after shut-down.
    THxCryptoAPIStorage& SystemRootStorage() const { return FSystemRootStorage.Get(); }
    // For InitSystemRootStorage and FreeSystemRootStorage.
    TUnitObject<THxCryptoAPIStorage>& SystemRootStorageObject() { return FSystemRootStorage; }
    // The process-wide revocation-list cache (HxCRLCache.h); nullptr without HOME and
    // outside start-up and shut-down.
    THxFileStorage* CRLCacheStorage() const { return FCRLCacheStorage.Find(); }
    TUnitObject<THxFileStorage>& CRLCacheStorageObject() { return FCRLCacheStorage; }
    // The session-ticket keys of this road's TLS servers.
    THxTicketKeyStore& TicketKeys() { return *FTicketKeys; }

private:
    THxInstanceKind FKind;
    std::shared_ptr<IHxRandom> FRandom;
    TUnitObject<THxCryptoAPIStorage> FSystemRootStorage{"The system-root storage", "HxBridge"};
    TUnitObject<THxFileStorage> FCRLCacheStorage{"The revocation-list cache", "HxBridge"};
    std::string FStartupDirectory;
    std::unique_ptr<THxTicketKeyStore> FTicketKeys;
};

// Raise EUnitNotStarted before the unit HxInstance has started and after it stopped.
THxInstance& TunnelInstance();
THxInstance& DatabaseRoadInstance();

void HxInstanceInitialize();
void HxInstanceFinalize();

} // namespace tessaly
