#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "TestUtil.h"
#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "runtime/HxEnvUtils.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxSessionTicket.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {
namespace {

// An instance of its own with a clock the test moves.
struct TicketFixture {
    THxInstance Instance{hiTunnel, HxSharedRandom()};
    std::atomic<int64_t> Clock{1800000000};
    THxSecurityOptions Options;
    THxSessionTickets Tickets{Instance, &Options, nullptr};

    TicketFixture() {
        Instance.TicketKeys().SetClock([this] { return Clock.load(); });
    }

    static void Fill(THxSSLSessionInfo& s, size_t idLength = 32, size_t masterLength = 48) {
        s.SetCipherAlgorithm(caECDHE_RSA_AES_128_GCM_SHA256);
        s.SetCompression(csNone);
        s.SetSessionID(TBytes(idLength, 0x5A));
        TBytes master(masterLength);
        for (size_t i = 0; i < master.size(); ++i)
            master[i] = static_cast<uint8_t>(i * 7 + 1);
        s.SetMasterSecret(master);
    }
    std::unique_ptr<THxNewSessionTicket> Make(THxSSLProtocol protocol = spTls12) {
        THxSSLSessionInfo s;
        Fill(s);
        return Tickets.CreateSessionTicket(protocol, s);
    }
    bool Accepts(const TBytes& bytes) {
        THxNewSessionTicket t;
        t.Ticket = bytes;
        THxSSLSessionInfo s;
        return Tickets.DecodeSessionTicket(t, s);
    }
};

TEST(HxSessionTicket, RoundTrip) {
    TicketFixture f;
    THxSSLSessionInfo source;
    TicketFixture::Fill(source);
    source.SetCompression(csRequired);
    auto ticket = f.Tickets.CreateSessionTicket(spTls12, source);
    ASSERT_EQ(ticket->Ticket.size(), 192u);
    EXPECT_EQ(ticket->Lifetime, 600u);
    EXPECT_EQ(ticket->ReceivedTime, 1800000000u);
    EXPECT_EQ(ticket->Nonce, TBytes(8, 0));
    EXPECT_EQ(source.TicketCounter(), 1);
    // The clear part holds the key name and IV only: the session id and secret are sealed.
    const std::string hex = testutil::ToHex(ticket->Ticket.data(), ticket->Ticket.size());
    EXPECT_EQ(hex.find("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"), std::string::npos);

    THxNewSessionTicket received;
    received.Ticket = ticket->Ticket;
    received.Ticket.push_back(0xEE); // bytes past the format are ignored
    THxSSLSessionInfo decoded;
    ASSERT_TRUE(f.Tickets.DecodeSessionTicket(received, decoded));
    EXPECT_EQ(decoded.Protocol(), spTls12);
    EXPECT_EQ(decoded.CipherAlgorithm(), caECDHE_RSA_AES_128_GCM_SHA256);
    EXPECT_EQ(decoded.Compression(), csRequired);
    EXPECT_EQ(decoded.SessionID(), source.SessionID());
    EXPECT_EQ(decoded.MasterSecret(), source.MasterSecret());
    EXPECT_EQ(decoded.TicketNonce(), TBytes(8, 0));
    EXPECT_EQ(received.AgeAdd, ticket->AgeAdd);
    EXPECT_EQ(received.ReceivedTime, ticket->ReceivedTime);
}

// Any changed byte (name, IV, sealed part, MAC) or a short ticket is refused.
TEST(HxSessionTicket, RefusesDamagedTickets) {
    TicketFixture f;
    const TBytes good = f.Make()->Ticket;
    EXPECT_TRUE(f.Accepts(good));
    for (size_t at : {0u, 20u, 40u, 100u, 159u, 160u, 191u}) {
        TBytes bad = good;
        bad[at] ^= 0x01;
        EXPECT_FALSE(f.Accepts(bad)) << at;
    }
    EXPECT_FALSE(f.Accepts(TBytes(good.begin(), good.end() - 1)));
    EXPECT_FALSE(f.Accepts(TBytes()));
    // Another process (another store) knows none of these keys.
    TicketFixture other;
    EXPECT_FALSE(other.Accepts(good));
}

// A ticket survives one rotation of the keys and not two; a clock set back rotates too.
TEST(HxSessionTicket, Rotation) {
    TicketFixture f;
    f.Options.SessionTicketLifetime = 604800;
    const TBytes first = f.Make()->Ticket;
    f.Clock += 86400;
    const TBytes sameKey = f.Make()->Ticket;
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 16, sameKey.begin()));
    f.Clock += 1;
    const TBytes second = f.Make()->Ticket;
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 16, second.begin()));
    EXPECT_TRUE(f.Accepts(first));
    EXPECT_TRUE(f.Accepts(second));
    f.Clock += 86401;
    const TBytes third = f.Make()->Ticket;
    EXPECT_FALSE(f.Accepts(first));
    EXPECT_TRUE(f.Accepts(second));
    EXPECT_TRUE(f.Accepts(third));
    f.Clock -= 10;
    const TBytes afterSetBack = f.Make()->Ticket;
    EXPECT_FALSE(std::equal(third.begin(), third.begin() + 16, afterSetBack.begin()));
}

// Accepted up to the lifetime after creation, by the server's current lifetime, and
// refused one second later or before creation; lifetime 0 is the same second only.
TEST(HxSessionTicket, Lifetime) {
    TicketFixture f;
    const TBytes ticket = f.Make()->Ticket;
    f.Clock += 600;
    EXPECT_TRUE(f.Accepts(ticket));
    f.Clock += 1;
    EXPECT_FALSE(f.Accepts(ticket));
    f.Options.SessionTicketLifetime = 700;
    EXPECT_TRUE(f.Accepts(ticket));
    f.Clock -= 602; // before the creation time
    EXPECT_FALSE(f.Accepts(ticket));

    TicketFixture zero;
    zero.Options.SessionTicketLifetime = 0;
    const TBytes now = zero.Make()->Ticket;
    EXPECT_TRUE(zero.Accepts(now));
    zero.Clock += 1;
    EXPECT_FALSE(zero.Accepts(now));

    // A TLS 1.3 identity's obfuscated age: lifetime in milliseconds at most.
    TicketFixture age;
    auto made = age.Make(spTls13);
    THxNewSessionTicket identity;
    identity.Ticket = made->Ticket;
    THxSSLSessionInfo s;
    identity.Lifetime = made->AgeAdd + 600000;
    EXPECT_TRUE(age.Tickets.DecodeSessionTicket(identity, s));
    identity.Lifetime = made->AgeAdd + 600001;
    EXPECT_FALSE(age.Tickets.DecodeSessionTicket(identity, s));
}

// Ticket times are UTC seconds whatever the local zone.
TEST(HxSessionTicket, UtcTimes) {
    THxInstance instance(hiTunnel, HxSharedRandom());
    THxSessionTickets tickets(instance, nullptr, nullptr);
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9"}) {
        testutil::TZoneScope scope(zone);
        THxSSLSessionInfo s;
        TicketFixture::Fill(s);
        const int64_t before = GetUtcUnixTime();
        auto t = tickets.CreateSessionTicket(spTls12, s);
        EXPECT_GE(int64_t(t->ReceivedTime), before) << zone;
        EXPECT_LE(int64_t(t->ReceivedTime), GetUtcUnixTime()) << zone;
    }
}

// The nonce is the whole counter, 8 bytes big-endian: the 257th ticket of a session
// does not repeat the first one's.
TEST(HxSessionTicket, NonceCounter) {
    TicketFixture f;
    THxSSLSessionInfo s;
    TicketFixture::Fill(s);
    std::set<TBytes> nonces;
    for (int i = 0; i < 257; ++i)
        nonces.insert(f.Tickets.CreateSessionTicket(spTls13, s)->Nonce);
    EXPECT_EQ(nonces.size(), 257u);
    EXPECT_EQ(*nonces.rbegin(), (TBytes{0, 0, 0, 0, 0, 0, 1, 0}));
    s.SetTicketCounter(0x01020304);
    EXPECT_EQ(f.Tickets.CreateSessionTicket(spTls13, s)->Nonce, (TBytes{0, 0, 0, 0, 1, 2, 3, 4}));
}

// Lengths outside the format: a 33-byte session id is not stored; no master secret
// makes the ticket unusable and empties the session's.
TEST(HxSessionTicket, FieldLengths) {
    TicketFixture f;
    THxSSLSessionInfo longId;
    TicketFixture::Fill(longId, 33);
    THxNewSessionTicket t;
    t.Ticket = f.Tickets.CreateSessionTicket(spTls12, longId)->Ticket;
    THxSSLSessionInfo decoded;
    decoded.SetSessionID(TBytes(4, 1));
    EXPECT_TRUE(f.Tickets.DecodeSessionTicket(t, decoded));
    EXPECT_TRUE(decoded.SessionID().empty());

    THxSSLSessionInfo noMaster;
    TicketFixture::Fill(noMaster, 32, 0);
    t.Ticket = f.Tickets.CreateSessionTicket(spTls12, noMaster)->Ticket;
    decoded.SetMasterSecret(TBytes(48, 3));
    EXPECT_FALSE(f.Tickets.DecodeSessionTicket(t, decoded));
    EXPECT_TRUE(decoded.MasterSecret().empty());
}

TEST(HxSessionTicket, Events) {
    TicketFixture f;
    // The application's ticket bytes; the store is not asked for a key.
    f.Options.OnCreateNewSessionTicket = [](TObject*, THxSSLSessionInfo*, THxNewSessionTicket* t) {
        t->Ticket = TBytes{1, 2, 3};
    };
    EXPECT_EQ(f.Make()->Ticket, (TBytes{1, 2, 3}));
    f.Options.OnCreateNewSessionTicket = nullptr;
    // The application's key: a name of another length than 16 is an internal error.
    f.Options.OnGetTicketNameAndPassword = [](TObject*, TBytes& name, TBytes& key) {
        name = TBytes(15, 1);
        key = TBytes(32, 2);
    };
    try {
        f.Make();
        ADD_FAILURE() << "a 15-byte key name was accepted";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInternalError);
    }
    f.Options.OnGetTicketNameAndPassword = [](TObject*, TBytes& name, TBytes& key) {
        name = TBytes(16, 1);
        key = TBytes(32, 2);
    };
    const TBytes own = f.Make()->Ticket;
    EXPECT_FALSE(f.Accepts(own)); // the store does not know the application's key
    f.Options.OnGetPasswordByTicketName = [](TObject*, const TBytes& ticket, TBytes& key) {
        if (ticket[0] == 1)
            key = TBytes(32, 2);
    };
    EXPECT_TRUE(f.Accepts(own));
    // An application decoder's yes still meets the lifetime check.
    f.Options.OnDecodeTicket = [](TObject*, THxNewSessionTicket*, THxSSLSessionInfo*, bool& valid) {
        valid = true;
    };
    THxNewSessionTicket t;
    THxSSLSessionInfo s;
    t.ReceivedTime = static_cast<uint32_t>(f.Clock.load());
    EXPECT_TRUE(f.Tickets.DecodeSessionTicket(t, s));
    t.ReceivedTime -= 601;
    EXPECT_FALSE(f.Tickets.DecodeSessionTicket(t, s));
}

// The body below TLS 1.3 written by a server, read by a client and brought back in a
// session_ticket extension.
TEST(HxSessionTicket, NewSessionTicketBelowTls13) {
    TicketFixture f;
    THxSSLSessionInfo server;
    TicketFixture::Fill(server);
    const TBytes master(48, 0x42);
    THandshakeMessage m;
    m.Init(htNewSessionTicket);
    f.Tickets.WriteNewSessionTicket(m, spTls12, master, server);
    m.WriteHeader();
    EXPECT_EQ(m.BodyLength(), 4 + 2 + 192);
    EXPECT_EQ(server.MasterSecret(), master);

    auto data = std::make_shared<TBytes>(m.MessageBytes());
    auto view = THandshakeMessage::CreateFromBuffer(data, 0);
    THxSSLSessionInfo client;
    f.Tickets.ReadNewSessionTicket(*view, master, client);
    ASSERT_EQ(client.Tickets().Count(), 1);
    EXPECT_EQ(client.Tickets().Tickets(0)->Lifetime, 600u);
    EXPECT_EQ(client.MasterSecret(), master);

    TTLSHelloExtensions hello;
    auto* ext = hello.FindOrAdd<TTLSSessionTicketExtension>();
    TBytes selected;
    THxSSLSessionInfo resumed;
    EXPECT_EQ(f.Tickets.SelectResumptionTicket(hello, resumed, selected), -1); // no data
    ext->Ticket = client.Tickets().Tickets(0)->Ticket;
    EXPECT_EQ(f.Tickets.SelectResumptionTicket(hello, resumed, selected), 0);
    EXPECT_EQ(selected, master);
    ext->Ticket[170] ^= 1;
    EXPECT_EQ(f.Tickets.SelectResumptionTicket(hello, resumed, selected), -1);

    // A body cut short: the ticket stays in the list, the read fails.
    auto cut = std::make_shared<TBytes>(m.MessageBytes());
    cut->resize(cut->size() - 10);
    (*cut)[3] = static_cast<uint8_t>((*cut)[3] - 10);
    auto shortView = THandshakeMessage::CreateFromBuffer(cut, 0);
    THxSSLSessionInfo other;
    try {
        f.Tickets.ReadNewSessionTicket(*shortView, master, other);
        ADD_FAILURE() << "a short body was read";
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidMessage);
    }
    EXPECT_EQ(other.Tickets().Count(), 1);
}

} // namespace
} // namespace tessaly
