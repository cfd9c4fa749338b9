// The HTTP client against a local server: one large GET read to the end, and many
// small GETs over one pooled connection; the same over https when two more URLs are
// given (the server's certificate is trusted as it is: the benchmark measures the
// transfer, not the check). Prints "name ns" lines: the best wall time of three rounds
// of each.
//
//     bench_http BIG_URL SMALL_URL COUNT [HTTPS_BIG_URL HTTPS_SMALL_URL]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>

#include "runtime/RtlUnits.h"
#include "tls/HxHttpSSLClient.h"
#include "tls/TlsUnits.h"
#include "transport/HxHttpPool.h"
#include "transport/HxHttpRequest.h"
#include "transport/HxHttpResponse.h"

using namespace tessaly;

namespace {

template <class TRequest> int64_t Fetch(const std::string& url, const char* group, TBytes& buffer) {
    TRequest r(url);
    r.SetConnectionGroupName(group);
    if constexpr (std::is_same_v<TRequest, THxHttpWebRequest>) {
        auto* tls = dynamic_cast<THxSSLClientOptions*>(r.SSLOptions());
        tls->TrustServerCertificate = true;
        tls->Protocols = THxSSLProtocols{spTls12, spTls13};
    }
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
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: bench_http BIG_URL SMALL_URL COUNT [HTTPS_BIG_URL HTTPS_SMALL_URL]\n");
        return 2;
    }
    RegisterTlsUnits();
    StartUnits();
    const std::string big = argv[1], small = argv[2];
    const int count = std::atoi(argv[3]);
    TBytes buffer(1 << 20);
    int64_t bytes = 0;
    const double bigNs = BestNs(3, [&] { bytes = Fetch<TQvHttpWebRequest>(big, "big", buffer); });
    const double smallNs = BestNs(3, [&] {
        for (int i = 0; i < count; ++i)
            Fetch<TQvHttpWebRequest>(small, "small", buffer);
    });
    std::printf("big_bytes %lld\nbig %.0f\nsmall %.0f\n", static_cast<long long>(bytes), bigNs, smallNs);
    if (argc == 6) {
        const std::string tlsBig = argv[4], tlsSmall = argv[5];
        const double tlsBigNs =
            BestNs(3, [&] { bytes = Fetch<THxHttpWebRequest>(tlsBig, "tls_big", buffer); });
        const double tlsSmallNs = BestNs(3, [&] {
            for (int i = 0; i < count; ++i)
                Fetch<THxHttpWebRequest>(tlsSmall, "tls_small", buffer);
        });
        std::printf("tls_big_bytes %lld\ntls_big %.0f\ntls_small %.0f\n", static_cast<long long>(bytes),
                    tlsBigNs, tlsSmallNs);
    }
    THxConnectionPoolManager::Clear();
    StopUnits();
    return 0;
}
