#pragma once
// Process-wide objects (encodings, tables, loggers, registries, caches). Each one is
// owned by a unit: the unit's initialisation builds it and starts it, the unit's
// finalisation stops it (RtlUnits.h runs both in the registered order). In between,
// any thread reads it without a lock.
//
//     TUnitObject<TSuiteTable> GSuites{"The cipher suite table", "TlsSuites"};
//
//     void TlsSuitesInitialize() { GSuites.Start(std::make_unique<TSuiteTable>()); }
//     void TlsSuitesFinalize() { GSuites.Stop(); }
//     TSuiteTable& Suites() { return GSuites.Get(); }
//
// - Get() raises EUnitNotStarted, naming the object and its unit, before start-up and
//   after shut-down; Find() gives nullptr instead, for callers to whom "not started"
//   simply means "nothing to do" (no logger, no registered cloner).
// - Start() publishes the fully built object with release order, so a reader that
//   sees the pointer sees the whole object. Starting twice without a stop raises.
// - GetOrStart(make) builds the object on first use, exactly once, for objects that
//   are valid from any moment on (defaults, caches, an index built on demand).
// - Stop() unpublishes the object and frees it outside the object's lock; Take()
//   unpublishes it and hands it to a shut-down that must finish it off first.
//
// Declare these at namespace scope: the constructor is constexpr, so the object is
// ready before any code runs and no static initialisation order is involved. A class
// that holds one as a member (a cache built on demand) stops it in its destructor.

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/RtlException.h"

namespace tessaly {

namespace RtlUnitObjectConsts {
constexpr const char* SNotStarted = "%s is not available: unit %s has not started";
constexpr const char* SStartedTwice = "%s is already started by unit %s";
} // namespace RtlUnitObjectConsts

TESSALY_DECLARE_EXCEPTION(EUnitNotStarted, Exception)
TESSALY_DECLARE_EXCEPTION(EUnitStartedTwice, Exception)

namespace detail {
[[noreturn]] void RaiseUnitNotStarted(const char* name, const char* unit);
[[noreturn]] void RaiseUnitStartedTwice(const char* name, const char* unit);
} // namespace detail

template <class T> class TUnitObject {
public:
    constexpr TUnitObject(const char* name, const char* unit) : FName(name), FUnit(unit) {}
    // Frees nothing: an object still started at exit belongs to a unit nobody stopped,
    // and freeing it during static destruction could reach objects already destroyed
    // (a registry it unregisters from) or wait for its threads. A static destructor
    // that runs later still finds a live object, and leak checkers see it reachable.
    ~TUnitObject() = default;
    TUnitObject(const TUnitObject&) = delete;
    TUnitObject& operator=(const TUnitObject&) = delete;

    T& Get() const {
        T* object = FObject.load(std::memory_order_acquire);
        if (object == nullptr)
            detail::RaiseUnitNotStarted(FName, FUnit);
        return *object;
    }
    T* Find() const noexcept { return FObject.load(std::memory_order_acquire); }
    bool Started() const noexcept { return Find() != nullptr; }

    T& Start(std::unique_ptr<T> object) {
        std::lock_guard<std::mutex> guard(FLock);
        if (FObject.load(std::memory_order_relaxed) != nullptr)
            detail::RaiseUnitStartedTwice(FName, FUnit);
        T* raw = object.release();
        FObject.store(raw, std::memory_order_release);
        return *raw;
    }

    template <class F> T& GetOrStart(F&& make) {
        if (T* object = Find())
            return *object;
        std::lock_guard<std::mutex> guard(FLock);
        // Another thread may have built it while this one waited for the lock.
        if (T* object = FObject.load(std::memory_order_relaxed))
            return *object;
        std::unique_ptr<T> built = make();
        T* raw = built.release();
        FObject.store(raw, std::memory_order_release);
        return *raw;
    }

    std::unique_ptr<T> Take() {
        std::lock_guard<std::mutex> guard(FLock);
        return std::unique_ptr<T>(FObject.exchange(nullptr, std::memory_order_acq_rel));
    }
    void Stop() { Take(); }

private:
    const char* FName;
    const char* FUnit;
    std::atomic<T*> FObject{nullptr};
    // Orders starts and stops; readers never take it.
    std::mutex FLock;
};

} // namespace tessaly
