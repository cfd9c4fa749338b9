/*
 * Keeps a table from timer to substitute wait function and sends a timer's wait through its entry
 * or, failing that, straight to the event.
 */
#include "runtime/HxIntervalWait.h"

#include <atomic>
#include <map>
#include <mutex>

namespace tessaly {

namespace {

std::mutex GIntervalWaitLock;
std::map<const THxIntervalThread*, THxIntervalWaitFunction> GIntervalWaits;
// Lets the timers of a process without wait functions skip the lock.
std::atomic<size_t> GIntervalWaitCount{0};

} // namespace

void SetIntervalWaitFunction(const THxIntervalThread* timer, THxIntervalWaitFunction wait) {
    std::lock_guard<std::mutex> guard(GIntervalWaitLock);
    if (wait)
        GIntervalWaits[timer] = std::move(wait);
    else
        GIntervalWaits.erase(timer);
    // Taken from the map under the lock, so replacing an entry does not count twice.
    GIntervalWaitCount.store(GIntervalWaits.size(), std::memory_order_release);
}

TWaitResult IntervalWait(const THxIntervalThread* timer, TEvent& event, uint32_t timeoutMs) {
    THxIntervalWaitFunction wait;
    if (GIntervalWaitCount.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> guard(GIntervalWaitLock);
        const auto found = GIntervalWaits.find(timer);
        if (found != GIntervalWaits.end())
            wait = found->second;
    }
    // Runs on a copy with the lock released, as a wait may block for the whole timeout.
    return wait ? wait(event, timeoutMs) : event.WaitFor(timeoutMs);
}

} // namespace tessaly
