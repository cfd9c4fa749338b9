#pragma once
// Where an interval timer's thread waits: normally on the timer's own event. A test may
// put a wait function of its own in the way for one timer, and so drive the timer's
// time itself instead of the clock: the order of events then no longer depends on how
// fast a loaded machine runs the thread.

#include <cstdint>
#include <functional>

#include "runtime/RtlThreads.h"

namespace tessaly {

class THxIntervalThread;

using THxIntervalWaitFunction = std::function<TWaitResult(TEvent& event, uint32_t timeoutMs)>;

// Sets the wait function of one timer thread (an empty one removes it). Set it before
// the timer becomes active; the thread removes it when it goes.
void SetIntervalWaitFunction(const THxIntervalThread* timer, THxIntervalWaitFunction wait);

// The timer's wait (INFINITE while it is inactive): through its wait function when it
// has one, else on the event.
TWaitResult IntervalWait(const THxIntervalThread* timer, TEvent& event, uint32_t timeoutMs);

} // namespace tessaly
