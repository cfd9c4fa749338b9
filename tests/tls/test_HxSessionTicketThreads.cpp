// The ticket-key store shared by every connection: one thread rotates the keys on
// every ticket it makes while others look keys up by ticket. A lookup finds the key a
// ticket was made under as long as at most one rotation followed, never half a pair
// (the program runs under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxSessionTicket.h"

using namespace tessaly;

TEST(HxSessionTicketThreads, RotationRacesLookup) {
    constexpr int Rotations = 400;
    THxInstance instance(hiTunnel, HxSharedRandom());
    std::atomic<int64_t> clock{1800000000};
    instance.TicketKeys().SetClock([&] { return clock.load(); });
    THxSecurityOptions options;
    options.SessionTicketLifetime = 604800;
    THxSessionTickets tickets(instance, &options, nullptr);

    // Each ticket made with its key, published for the readers.
    std::vector<TBytes> made(Rotations);
    std::atomic<int> published{0};
    std::atomic<bool> done{false};
    std::atomic<int> refusedFresh{0}, lookups{0};
    std::thread rotator([&] {
        for (int i = 0; i < Rotations; ++i) {
            clock += THxTicketKeyStore::RotationSeconds + 1;
            THxSSLSessionInfo s;
            s.SetCipherAlgorithm(caAES_128_GCM_SHA256);
            s.SetMasterSecret(TBytes(32, static_cast<uint8_t>(i)));
            made[static_cast<size_t>(i)] = tickets.CreateSessionTicket(spTls13, s)->Ticket;
            published.store(i + 1, std::memory_order_release);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                const int n = published.load(std::memory_order_acquire);
                if (n == 0)
                    continue;
                // With no newer ticket published at most one more rotation ran, so
                // the newest ticket's key is current or previous; a key is 16 bytes.
                const TBytes key = instance.TicketKeys().FindTicketKey(made[static_cast<size_t>(n - 1)]);
                const int after = published.load(std::memory_order_acquire);
                if (key.empty() && after == n)
                    ++refusedFresh;
                if (!key.empty() && key.size() != 16)
                    ++refusedFresh;
                ++lookups;
            }
        });
    rotator.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(refusedFresh.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    // The last two tickets still decode, the one before them no longer.
    THxSSLSessionInfo s;
    THxNewSessionTicket last, before, older;
    last.Ticket = made[Rotations - 1];
    before.Ticket = made[Rotations - 2];
    older.Ticket = made[Rotations - 3];
    EXPECT_TRUE(tickets.DecodeSessionTicket(last, s));
    EXPECT_FALSE(tickets.DecodeSessionTicket(older, s));
    EXPECT_EQ(instance.TicketKeys().FindTicketKey(before.Ticket).size(), 16u);
}
