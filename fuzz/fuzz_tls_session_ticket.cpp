// Fuzz target: session tickets a client brings back, decoded under a fixed key. Byte 0
// picks the form: even, the rest is the ticket as received (its MAC must hold for
// anything to be read); odd, the rest is the sealed part's plaintext (128 bytes, cut
// or zero-padded) which the target seals and MACs under the key first, so that the
// field checks behind the MAC are reached. Decoding fails only by returning false;
// an accepted ticket gives a session within the format's limits, and a ticket made
// again from that session decodes to the same fields.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TlsFuzzUtil.h"
#include "crypto/HxHMAC.h"
#include "crypto/QvCipher.h"
#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxSessionTicket.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

const TBytes Key(32, 0x4B);
constexpr int64_t FixedNow = 1800000000;

TBytes Seal(const uint8_t* data, size_t size) {
    TBytes t(192, 0);
    std::memset(t.data(), 0x11, 16);      // key name
    std::memset(t.data() + 16, 0x22, 16); // IV
    std::memcpy(t.data() + 32, data, std::min<size_t>(size, 128));
    auto cipher = TCipher_Rijndael::Create();
    cipher->SetMode(cmCBC);
    cipher->SetKey(Key);
    cipher->SetIVRange(t.data(), 16, 16);
    cipher->EncryptData(t.data() + 32, 128);
    const TBytes mac = THMAC::Create(THash_SHA2_256::ClassRef(), Key)->ComputeHash(t, 0, 160);
    std::memcpy(t.data() + 160, mac.data(), 32);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    fuzz::StartTlsUnitsOnce();
    static THxInstance instance(hiTunnel, HxSharedRandom());
    static const bool clockSet = [] {
        instance.TicketKeys().SetClock([] { return FixedNow; });
        return true;
    }();
    (void)clockSet;
    THxSecurityOptions options;
    options.SessionTicketLifetime = HxSecurityOptionsConsts::MaxSessionTicketLifetime;
    options.OnGetPasswordByTicketName = [](TObject*, const TBytes& ticket, TBytes& key) {
        if (ticket.size() >= 16 && ticket[0] == 0x11)
            key = Key;
    };
    options.OnGetTicketNameAndPassword = [](TObject*, TBytes& name, TBytes& key) {
        name.assign(16, 0x11);
        key = Key;
    };
    THxSessionTickets tickets(instance, &options, nullptr);

    THxNewSessionTicket ticket;
    ticket.Ticket = (data[0] & 1) ? Seal(data + 1, size - 1) : TBytes(data + 1, data + size);
    THxSSLSessionInfo session;
    bool accepted = false;
    try {
        accepted = tickets.DecodeSessionTicket(ticket, session);
    } catch (...) {
        std::abort();
    }
    if (!accepted)
        return 0;
    Check(session.Protocol() <= spTls13 && session.CipherAlgorithm() != caNone);
    Check(session.SessionID().size() <= 32);
    Check(!session.MasterSecret().empty() && session.MasterSecret().size() <= 48);
    Check(ticket.ReceivedTime <= FixedNow && FixedNow - ticket.ReceivedTime <= options.SessionTicketLifetime);

    auto again = tickets.CreateSessionTicket(session.Protocol(), session);
    Check(again->Ticket.size() == 192);
    // Brought back as a client sends it: the bytes alone (a lifetime there would be
    // read as a TLS 1.3 identity's obfuscated age).
    THxNewSessionTicket back;
    back.Ticket = again->Ticket;
    THxSSLSessionInfo decoded;
    Check(tickets.DecodeSessionTicket(back, decoded));
    Check(decoded.Protocol() == session.Protocol() &&
          decoded.CipherAlgorithm() == session.CipherAlgorithm() &&
          decoded.Compression() == session.Compression() && decoded.SessionID() == session.SessionID() &&
          decoded.MasterSecret() == session.MasterSecret());
    return 0;
}
