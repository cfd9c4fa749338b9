/*
 * Seals a TLS session's state into a fixed 192-byte ticket and later rebuilds the session from
 * one. On the way out, the key is fetched, the fields are laid out at fixed offsets, the middle
 * part is encrypted in place and the MAC is added last; on the way back, the MAC is checked before
 * anything is decrypted. Application events can replace the key lookup or the whole format, but
 * the age checks at the end of decoding still apply. The session object carries state between the
 * steps: its ticket counter feeds the nonce, and its master secret must be set before a ticket is
 * made from it.
 */
#include "tls/HxSessionTicket.h"

#include <cstring>

#include "crypto/HxHMAC.h"
#include "crypto/QvBitUtils.h"
#include "crypto/QvCipher.h"
#include "crypto/QvHash.h"
#include "crypto/QvRNG.h"
#include "pki/HxInstance.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

using namespace HxSessionTicketConsts;

namespace {

constexpr int32_t SealedOffset = 32;
constexpr int32_t SealedSize = MacOffset - SealedOffset; // 128: eight AES blocks

void PutLE32(TBytes& b, int32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Inverse of PutLE32: it starts at the highest byte, so 78 56 34 12 gives 0x12345678.
uint32_t GetLE32(const TBytes& b, int32_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b[static_cast<size_t>(at + i)];
    return v;
}

// The IV is read from bytes 16 to 31 of the ticket itself, so one helper serves both directions.
// When sealing, those bytes must be filled before this is called.
std::shared_ptr<TCipher_Rijndael> TicketCipher(const TBytes& key, const TBytes& ticket) {
    std::shared_ptr<TCipher_Rijndael> cipher = TCipher_Rijndael::Create();
    cipher->SetMode(cmCBC);
    cipher->SetKey(key);
    cipher->SetIVRange(ticket.data(), KeyNameSize, 16);
    return cipher;
}

// Covers bytes 0 to 159: key name, IV and the sealed part as ciphertext. It therefore has to run
// after encryption when sealing and before decryption when opening.
TBytes TicketMac(const TBytes& key, const TBytes& ticket) {
    return THMAC::Create(THash_SHA2_256::ClassRef(), key)->ComputeHash(ticket, 0, MacOffset);
}

} // namespace

THxSessionTickets::THxSessionTickets(THxInstance& instance, const THxSecurityOptions* options,
                                     TObject* sender)
    : FInstance(instance), FOptions(options), FSender(sender) {}

int64_t THxSessionTickets::Now() const {
    return FInstance.TicketKeys().Now();
}

int32_t THxSessionTickets::Lifetime() const {
    return FOptions != nullptr ? FOptions->SessionTicketLifetime
                               : HxSecurityOptionsConsts::DefaultSessionTicketLifetime;
}

void THxSessionTickets::GetTicketKey(TBytes& name, TBytes& key) const {
    if (FOptions != nullptr && FOptions->OnGetTicketNameAndPassword) {
        // Wiped before clear(), which only resets the size and would leave the old key bytes in
        // memory.
        SecureZero(key);
        name.clear();
        key.clear();
        FOptions->OnGetTicketNameAndPassword(FSender, name, key);
        return;
    }
    FInstance.TicketKeys().GetTicketKey(name, key);
}

TBytes THxSessionTickets::FindTicketKey(const TBytes& ticket) const {
    if (FOptions != nullptr && FOptions->OnGetPasswordByTicketName) {
        TBytes key;
        // The event is given the whole ticket, not just the name. A key left empty makes
        // DecodeSessionTicket return false.
        FOptions->OnGetPasswordByTicketName(FSender, ticket, key);
        return key;
    }
    return FInstance.TicketKeys().FindTicketKey(ticket);
}

std::unique_ptr<THxNewSessionTicket>
THxSessionTickets::CreateSessionTicket(THxSSLProtocol protocol, THxSSLSessionInfo& session) const {
    auto ticket = std::make_unique<THxNewSessionTicket>();
    ticket->ReceivedTime = static_cast<uint32_t>(Now());
    ticket->Lifetime = static_cast<uint32_t>(Lifetime());
    IHxRandom& random = *FInstance.Random();
    random.Random(&ticket->AgeAdd, 4);
    // The whole counter: a nonce repeated within a session would repeat the ticket's
    // pre-shared key.
    const uint32_t counter = static_cast<uint32_t>(session.TicketCounter());
    // The counter fills the last four bytes, high byte first: 258 gives 00 00 00 00 00 00 01 02.
    ticket->Nonce.assign(8, 0);
    for (int i = 0; i < 4; ++i)
        ticket->Nonce[static_cast<size_t>(7 - i)] = static_cast<uint8_t>(counter >> (8 * i));
    // Advanced before the event below, so a ticket built by the application uses up a number as
    // well.
    session.SetTicketCounter(static_cast<int32_t>(counter + 1));
    if (FOptions != nullptr && FOptions->OnCreateNewSessionTicket) {
        FOptions->OnCreateNewSessionTicket(FSender, &session, ticket.get());
        return ticket;
    }
    TBytes name, key;
    GetTicketKey(name, key);
    TBytes t(static_cast<size_t>(TicketSize), 0);
    try {
        // Exactly 16 bytes are copied next, so a shorter name would be read past its end. An event
        // that sets no name ends here too.
        if (name.size() != static_cast<size_t>(KeyNameSize))
            throw EHxError(seInternalError);
        std::memcpy(t.data(), name.data(), static_cast<size_t>(KeyNameSize));
        random.RandomRange(t, 16, 16);
        PutLE32(t, 32, ticket->ReceivedTime);
        PutLE32(t, 36, ticket->AgeAdd);
        std::memcpy(t.data() + 40, ticket->Nonce.data(), 8);
        t[48] = static_cast<uint8_t>(protocol);
        TCipherSuites::WriteCipherSuiteCode(session.CipherAlgorithm(), t, 49);
        t[51] = session.Compression() == csRequired ? 1 : 0;
        const TBytes& id = session.SessionID();
        t[52] = static_cast<uint8_t>(id.size());
        if (!id.empty() && id.size() <= 32)
            std::memcpy(t.data() + 53, id.data(), id.size());
        const TBytes& master = session.MasterSecret();
        t[85] = static_cast<uint8_t>(master.size());
        if (!master.empty() && master.size() <= 48)
            std::memcpy(t.data() + 86, master.data(), master.size());
        // Fills bytes 134 to 159, the rest of the sealed part, since the master secret field ends
        // at 86 + 48 = 134.
        random.RandomRange(t, 134, 26);
        TicketCipher(key, t)->EncryptData(t.data() + SealedOffset, SealedSize);
        const TBytes mac = TicketMac(key, t);
        std::memcpy(t.data() + MacOffset, mac.data(), 32);
    } catch (...) {
        // Until the encryption has run, the buffer holds the master secret in the clear, so it is
        // wiped along with the key before the exception goes on.
        SecureZero(t);
        SecureZero(key);
        throw;
    }
    SecureZero(key);
    ticket->Ticket = std::move(t);
    return ticket;
}

// A false result can leave the session partly filled, so callers should use it only after true.
bool THxSessionTickets::DecodeSessionTicket(THxNewSessionTicket& ticket, THxSSLSessionInfo& session) const {
    if (FOptions != nullptr && FOptions->OnDecodeTicket) {
        bool valid = false;
        FOptions->OnDecodeTicket(FSender, &ticket, &session, valid);
        if (!valid)
            return false;
    } else {
        // Everything below reads at fixed offsets within 192 bytes, so a shorter ticket is turned
        // away first.
        if (ticket.Ticket.size() < static_cast<size_t>(TicketSize))
            return false;
        TBytes key = FindTicketKey(ticket.Ticket);
        if (key.empty())
            return false;
        // Decryption works in place on this copy, leaving the caller's ticket bytes sealed.
        TBytes t(ticket.Ticket.begin(), ticket.Ticket.begin() + TicketSize);
        bool usable = false;
        try {
            const TBytes mac = TicketMac(key, t);
            if (mac.size() == 32 && ConstantTimeCompare(mac.data(), t.data() + MacOffset, 32) == 0) {
                TicketCipher(key, t)->DecryptData(t.data() + SealedOffset, SealedSize);
                usable = true;
            }
        } catch (...) {
            SecureZero(key);
            SecureZero(t);
            throw;
        }
        SecureZero(key);
        if (!usable)
            return false;
        ticket.ReceivedTime = GetLE32(t, 32);
        ticket.AgeAdd = GetLE32(t, 36);
        session.SetTicketNonce(TBytes(t.begin() + 40, t.begin() + 48));
        const uint8_t protocol = t[48];
        const THxSSLCipherAlgorithm suite =
            TCipherSuites::CodeToCipherSuite(static_cast<uint16_t>(t[49] << 8 | t[50]));
        // The protocol byte is range-checked before it is cast to the enum, and an unknown suite
        // code makes the ticket unusable.
        bool ok = protocol <= spTls13 && suite != caNone;
        if (ok) {
            session.SetProtocol(static_cast<THxSSLProtocol>(protocol));
            session.SetCipherAlgorithm(suite);
            session.SetCompression(t[51] == 1 ? csRequired : csNone);
            const uint8_t idLength = t[52];
            session.SetSessionID(idLength >= 1 && idLength <= 32
                                     ? TBytes(t.begin() + 53, t.begin() + 53 + idLength)
                                     : TBytes());
            const uint8_t masterLength = t[85];
            if (masterLength >= 1 && masterLength <= 48) {
                session.SetMasterSecret(TBytes(t.begin() + 86, t.begin() + 86 + masterLength));
            } else {
                session.SetMasterSecret(TBytes());
                // Without a master secret there is nothing to resume from, whereas a missing
                // session id is accepted.
                ok = false;
            }
        }
        // The decrypted copy is wiped before either outcome returns.
        SecureZero(t);
        if (!ok)
            return false;
    }
    const int64_t lifetime = Lifetime();
    if (ticket.Lifetime != 0) {
        // The unsigned subtraction undoes an addition modulo 2^32: with an age add of 0xFFFFFF00,
        // an age of 1000 ms arrives as 744, and 744 - 0xFFFFFF00 wraps back to 1000. The limit is
        // computed in 64 bits, so lifetime * 1000 does not overflow.
        const int32_t age = static_cast<int32_t>(ticket.Lifetime - ticket.AgeAdd);
        if (age > lifetime * 1000)
            return false;
    }
    const int64_t elapsed = Now() - static_cast<int64_t>(ticket.ReceivedTime);
    // Both ends count as valid: with a lifetime of 7200, 7200 seconds pass and 7201 do not. A
    // creation time ahead of the clock is refused.
    return elapsed >= 0 && elapsed <= lifetime;
}

void THxSessionTickets::WriteNewSessionTicket(THandshakeMessage& message, THxSSLProtocol protocol,
                                              const TBytes& masterSecret, THxSSLSessionInfo& session) const {
    // Must come first, because CreateSessionTicket copies the master secret out of the session.
    session.SetMasterSecret(masterSecret);
    std::unique_ptr<THxNewSessionTicket> ticket = CreateSessionTicket(protocol, session);
    message.WriteUInt32(ticket->Lifetime);
    CheckVectorLength(ticket->Ticket, 2);
    message.WriteVector16(ticket->Ticket);
}

void THxSessionTickets::ReadNewSessionTicket(THandshakeMessage& message, const TBytes& masterSecret,
                                             THxSSLSessionInfo& session) const {
    auto owned = std::make_unique<THxNewSessionTicket>();
    // Ownership moves to the session on the next line; this pointer is kept to fill in the ticket
    // afterwards.
    THxNewSessionTicket* ticket = owned.get();
    session.AddTicket(std::move(owned));
    ticket->Lifetime = message.ReadUInt32();
    ticket->Ticket = message.ReadBytes(message.ReadUInt16());
    // The message carries no creation time, so the local clock at arrival is recorded.
    ticket->ReceivedTime = static_cast<uint32_t>(Now());
    session.SetMasterSecret(masterSecret);
}

int32_t THxSessionTickets::SelectResumptionTicket(const TTLSHelloExtensions& extensions,
                                                  THxSSLSessionInfo& session, TBytes& masterSecret) const {
    const auto* extension = extensions.Find<TTLSSessionTicketExtension>();
    // An empty extension brings no ticket to check, so it is treated like an absent one.
    if (extension == nullptr || extension->Ticket.empty())
        return -1;
    THxNewSessionTicket ticket;
    ticket.Ticket = extension->Ticket;
    if (!DecodeSessionTicket(ticket, session))
        return -1;
    // The caller's previous secret is wiped before the assignment replaces it; on the -1 paths it
    // stays untouched.
    SecureZero(masterSecret);
    masterSecret = session.MasterSecret();
    return 0;
}

} // namespace tessaly
