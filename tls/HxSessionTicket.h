#pragma once
// Session tickets of a TLS server: the engine's own 192-byte format, sealed under the
// instance's ticket keys (or keys and formats an application supplies through the
// security options' four ticket events), checked when a client brings one back, and
// the NewSessionTicket body below TLS 1.3 with the server's check of a session_ticket
// extension.
//
// The format: key name (16), IV (16), then under AES-CBC with the ticket key: creation
// time (4, little-endian UTC seconds), age add (4), the ticket nonce (8), protocol (1),
// suite code (2, big-endian), compression (1), session id length and 32 bytes, master
// secret length and 48 bytes, 26 random bytes; then HMAC-SHA-256 under the same key
// over everything before it. The nonce is the session's ticket counter as 8 big-endian
// bytes, so no two tickets of a session share one. The MAC is compared in constant time.
// A ticket that does not check out is no error: the caller goes on with a full handshake.
//
// Ages and lifetimes run on UTC seconds (the key store's clock), so a change of the
// local zone or daylight-saving time moves no ticket's age.

#include <cstdint>
#include <memory>

#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

class THxInstance;
class THxSecurityOptions;
class TTLSHelloExtensions;

namespace HxSessionTicketConsts {
constexpr int32_t TicketSize = 192;
constexpr int32_t KeyNameSize = 16;
constexpr int32_t MacOffset = 160;
} // namespace HxSessionTicketConsts

// The ticket operations of one connection's protocol object: `sender` is the Sender of
// the options' events; options may be null (no events, default lifetime).
class THxSessionTickets {
public:
    THxSessionTickets(THxInstance& instance, const THxSecurityOptions* options, TObject* sender);

    // Name and key for a new ticket: the options' event when assigned, else the
    // instance's store.
    void GetTicketKey(TBytes& name, TBytes& key) const;
    // The key of a received ticket: the options' event when assigned, else the store's
    // key whose name begins the ticket; empty for none.
    TBytes FindTicketKey(const TBytes& ticket) const;
    // A new ticket of the session for a connection of `protocol`; advances the session's
    // ticket counter. A key name of another length than 16 raises seInternalError.
    std::unique_ptr<THxNewSessionTicket> CreateSessionTicket(THxSSLProtocol protocol,
                                                             THxSSLSessionInfo& session) const;
    // Whether the ticket is usable; fills the session from it. A Lifetime of the ticket
    // object other than 0 is the obfuscated age (milliseconds) of a TLS 1.3 identity.
    bool DecodeSessionTicket(THxNewSessionTicket& ticket, THxSSLSessionInfo& session) const;

    // The NewSessionTicket body below TLS 1.3: lifetime and ticket under the master
    // secret (copied into the session).
    void WriteNewSessionTicket(THandshakeMessage& message, THxSSLProtocol protocol,
                               const TBytes& masterSecret, THxSSLSessionInfo& session) const;
    // The client's reading: the ticket joins the session's list first, and the session
    // takes the master secret. Reads past the body raise seInvalidMessage.
    void ReadNewSessionTicket(THandshakeMessage& message, const TBytes& masterSecret,
                              THxSSLSessionInfo& session) const;
    // The server's check of a session_ticket extension below TLS 1.3: 0 with the
    // session's master secret in `masterSecret` when its ticket is usable, else -1.
    int32_t SelectResumptionTicket(const TTLSHelloExtensions& extensions, THxSSLSessionInfo& session,
                                   TBytes& masterSecret) const;

    int64_t Now() const;
    int32_t Lifetime() const;

private:
    THxInstance& FInstance;
    const THxSecurityOptions* FOptions;
    TObject* FSender;
};

} // namespace tessaly
