#pragma once
// Timing shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

namespace tessaly::bench {

// ns per call of `op`: the fastest of seven runs of at least 30 ms each, so that other
// load on the machine shows as little as possible.
inline double TimeIt(const std::function<void()>& op) {
    using Clock = std::chrono::steady_clock;
    op();
    double best = 0;
    for (int trial = 0; trial < 7; ++trial) {
        long calls = 0;
        long batch = 1;
        const auto start = Clock::now();
        auto now = start;
        while (calls < 3 || now - start < std::chrono::milliseconds(30)) {
            for (long i = 0; i < batch; ++i)
                op();
            calls += batch;
            batch *= 2;
            now = Clock::now();
        }
        const double ns =
            std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
        if (trial == 0 || ns < best)
            best = ns;
    }
    return best;
}

// ns per call of `op` in processor time: the best of three runs of `count` calls, for
// the rows set beside `openssl speed`, which counts processor time too.
inline double BestCpuNs(int count, const std::function<void()>& op) {
    auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double start = cpuSeconds();
        for (int i = 0; i < count; ++i)
            op();
        best = std::min(best, (cpuSeconds() - start) * 1e9 / count);
    }
    return best;
}

} // namespace tessaly::bench
