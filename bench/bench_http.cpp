// The HTTP client against a local server: one large GET read to the end, and many
// small GETs over one pooled connection. Prints "name ns" lines: the best wall time of
// three rounds of each.
//
//     bench_http BIG_URL SMALL_URL COUNT

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/RtlUnits.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"
#include "transport/TransportUnits.h"

using namespace tessaly;

namespace {

int64_t Fetch(const std::string& url, const char* group, TBytes& buffer) {
    TQvHttpWebRequest r(url);
    r.SetConnectionGroupName(group);
    auto response = r.GetResponse();
    int64_t total = 0;
    for (;;) {
        const int32_t n = response->Read(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
        if (n <= 0)
            return total;
        total += n;
    }
}

double BestNs(int rounds, const std::function<void()>& op) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op();
        best = std::min(
            best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_http BIG_URL SMALL_URL COUNT\n");
        return 2;
    }
    RegisterTransportUnits();
    StartUnits();
    const std::string big = argv[1], small = argv[2];
    const int count = std::atoi(argv[3]);
    TBytes buffer(1 << 20);
    int64_t bytes = 0;
    const double bigNs = BestNs(3, [&] { bytes = Fetch(big, "big", buffer); });
    const double smallNs = BestNs(3, [&] {
        for (int i = 0; i < count; ++i)
            Fetch(small, "small", buffer);
    });
    std::printf("big_bytes %lld\nbig %.0f\nsmall %.0f\n", static_cast<long long>(bytes), bigNs, smallNs);
    THxConnectionPoolManager::Clear();
    StopUnits();
    return 0;
}
