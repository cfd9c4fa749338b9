// The WebSocket client against an echo server: round trips of small messages (send,
// then wait for the echo), and large messages sent and read back whole. Prints
// "name value" lines: round trips per second and megabytes per second (both ways
// counted once: the bytes of the messages sent), the best of three rounds.
//
//     bench_ws URL ROUNDS SMALL_SIZE LARGE_COUNT LARGE_SIZE [--trust]
//
// A "wss:" URL is checked against the system's trusted roots unless --trust is given.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/RtlUnits.h"
#include "websocket/HxWebSocketClient.h"
#include "websocket/WebSocketUnits.h"

using namespace tessaly;

namespace {

double BestSeconds(int rounds, const std::function<void()>& op) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void Echo(THxWebSocketClient& client, const TBytes& message, TBytes& answer) {
    client.Send(message, 0, static_cast<int32_t>(message.size()), mtBinary, true);
    THxWebSocketMessageType type;
    client.ReceiveMessage(answer, 30000, type);
    if (answer.size() != message.size()) {
        std::fprintf(stderr, "echo of %zu bytes came back with %zu\n", message.size(), answer.size());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_ws URL ROUNDS SMALL_SIZE LARGE_COUNT LARGE_SIZE [--trust]\n");
        return 2;
    }
    RegisterWebSocketUnits();
    StartUnits();
    const std::string url = argv[1];
    const int rounds = std::atoi(argv[2]);
    const TBytes small(static_cast<size_t>(std::atoi(argv[3])), 'a');
    const int largeCount = std::atoi(argv[4]);
    const TBytes large(static_cast<size_t>(std::atoi(argv[5])), 'b');
    const bool trust = argc > 6 && std::strcmp(argv[6], "--trust") == 0;
    {
        THxWebSocketClient client(url);
        client.Options()->SetMaxMessageSize(
            std::max<int32_t>(static_cast<int32_t>(large.size()) * 2, 1 << 20));
        client.SSLOptions()->TrustServerCertificate = trust;
        client.Connect();
        TBytes answer;
        const double smallSeconds = BestSeconds(3, [&] {
            for (int i = 0; i < rounds; ++i)
                Echo(client, small, answer);
        });
        const double largeSeconds = BestSeconds(3, [&] {
            for (int i = 0; i < largeCount; ++i)
                Echo(client, large, answer);
        });
        client.Close(csNormalClosure, "");
        std::printf("roundtrips_per_s %.0f\nmb_per_s %.1f\n", rounds / smallSeconds,
                    static_cast<double>(large.size()) * largeCount / largeSeconds / 1e6);
    }
    StopUnits();
    return 0;
}
