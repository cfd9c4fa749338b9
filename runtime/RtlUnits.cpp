#include "runtime/RtlUnits.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/RtlException.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnitObject.h"

namespace tessaly {

namespace RtlUnitsConsts {
constexpr const char* SUnitAfterStartUp = "Unit %s registered after start-up";
} // namespace RtlUnitsConsts

namespace {

struct TUnitEntry {
    const char* Name;
    TUnitProc Initialize;
    TUnitProc Finalize;
};

struct TUnitRegistry {
    std::recursive_mutex Lock; // a unit's start-up may ask UnitsStarted()
    std::vector<TUnitEntry> Units;
    size_t Started = 0; // how many of Units are initialised
    bool Running = false;
};

// Built on first use: units register themselves before anything is started.
TUnitObject<TUnitRegistry> GRegistry{"The unit list", "RtlUnits"};

TUnitRegistry& Registry() {
    return GRegistry.GetOrStart([] { return std::make_unique<TUnitRegistry>(); });
}

// Finalises the started units in reverse order; a unit that fails to stop must not
// keep the ones before it running.
void FinalizeStarted(TUnitRegistry& r) {
    while (r.Started > 0) {
        --r.Started;
        try {
            if (r.Units[r.Started].Finalize)
                r.Units[r.Started].Finalize();
        } catch (...) {
        }
    }
}

} // namespace

void RegisterUnit(const char* name, TUnitProc initialize, TUnitProc finalize) {
    TUnitRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> lock(r.Lock);
    if (r.Running)
        throw Exception(FormatArgs, RtlUnitsConsts::SUnitAfterStartUp, std::string(name));
    for (const TUnitEntry& u : r.Units)
        if (std::strcmp(u.Name, name) == 0)
            return;
    r.Units.push_back({name, initialize, finalize});
}

void StartUnits() {
    TUnitRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> lock(r.Lock);
    if (r.Running)
        return;
    SetMainThreadID(TThread::CurrentThreadID());
    r.Running = true;
    try {
        for (; r.Started < r.Units.size(); ++r.Started)
            if (r.Units[r.Started].Initialize)
                r.Units[r.Started].Initialize();
    } catch (...) {
        FinalizeStarted(r);
        r.Running = false;
        throw;
    }
}

void StopUnits() {
    TUnitRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> lock(r.Lock);
    FinalizeStarted(r);
    r.Running = false;
}

bool UnitsStarted() {
    TUnitRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> lock(r.Lock);
    return r.Running;
}

} // namespace tessaly
