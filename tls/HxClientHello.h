#pragma once
// The client's hello: what a ClientHello offers and how it is written, and the facts of
// a received ServerHello before the client handshake layer judges them.
//
// TClientHello holds no state of its own: the client handshake layer owns the flags
// (parameters fixed, retry received), the randoms and the session, and passes what one
// hello needs. The extension list it completes is the options' client hello list, which
// persists across the handshakes of a connection: the GREASE values, groups and key
// share added to it stay there.
//
// What is never offered, whatever the options say: compression (compressed records leak
// their secrets through their sizes), an empty server name, or an address literal as
// a server name.

#include <cstdint>

#include "crypto/QvRNG.h"
#include "runtime/QvTypes.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecurityOptions.h"

namespace tessaly {

class TTLSHelloExtensions;

namespace HxClientHelloConsts {
constexpr int32_t RandomSize = 32;
constexpr int32_t MaxSessionIDLength = 32;
// The server random of a HelloRetryRequest: SHA-256 of the text "HelloRetryRequest".
constexpr uint8_t HelloRetryRequestRandom[RandomSize] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// The last eight bytes of the server random of a server able to speak TLS 1.3 that
// chose TLS 1.2 (ending 01) or a lower version (ending 00).
constexpr uint8_t DowngradeSentinelTls12[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
constexpr uint8_t DowngradeSentinelTls11[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
} // namespace HxClientHelloConsts

// The kinds of key exchange, by the suite's row in the table.
enum TClientKeyExchangeKind : uint8_t { ckeNone, ckeAnonymous, ckeRSA, ckeDHE, ckeECDHE, ckeTls13 };

TClientKeyExchangeKind KeyExchangeKindOf(THxSSLCipherAlgorithm suite);

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]": names that never go into a server-name
// extension.
bool IsAddressLiteral(const std::string& name);

// What one ClientHello carries besides its random and its extensions.
struct TClientHelloOffer {
    THxSSLVersionRec Version;
    TBytes SessionID;
    THxSSLCipherAlgorithmArray Suites;
    TBytes CompressionMethods;
};

// The fixed fields of a received ServerHello, as they stand.
struct TServerHelloFields {
    THxSSLVersionRec Version;
    uint8_t Random[HxClientHelloConsts::RandomSize] = {};
    TBytes SessionID;
    uint16_t SuiteCode = 0;
    uint8_t CompressionMethod = 0;
};

class TClientHello {
public:
    TClientHello() = delete;

    // The suites of the options usable with any offered version, in the options' order;
    // none raises EHxError seInvalidCipherAlgorithm.
    static THxSSLCipherAlgorithmArray OfferedSuites(const THxSecurityOptions& options);
    // Always the null method alone: csRequired raises EHxError
    // seInvalidCompressionAlgorithm, since a compressed session would never be made.
    static TBytes CompressionMethods(THxCompression compression);
    // True when an ECDHE or TLS 1.3 suite is among the offered ones.
    static bool WantsCurves(const THxSecurityOptions& options);

    // For the first ClientHello of a new negotiation: without a curve suite the point
    // formats and groups leave the list; with one, point formats (uncompressed), the
    // groups with a fresh GREASE value and a GREASE extension are found or added, and an
    // empty group list gets the default curves: with TLS 1.3 offered the prime curves and
    // x25519, the finite-field groups and one x25519 key share; without it the binary
    // curves and secp256k1 too, which TLS 1.3 forbids. Groups the application set stay
    // as they are, without a key share.
    static void PrepareGroupExtensions(const THxSecurityOptions& options, TTLSHelloExtensions& own);
    // The TLS 1.3 pre-shared-key offer of `ticket` for a session of `suite`.
    static void AddPreSharedKey(TTLSHelloExtensions& own, THxSSLCipherAlgorithm suite,
                                const THxNewSessionTicket& ticket);
    // Drops empty names and address literals from a server-name extension and the
    // extension itself when no name is left.
    static void CleanServerName(TTLSHelloExtensions& own);

    // The version, suites and methods a hello offers: while the parameters are not fixed
    // everything the options allow (a cookie in the list then raises EHxError
    // seCookiesInInitialClientHello), afterwards exactly the session's version (the one
    // in force), suite and compression. The session id is the session's.
    static TClientHelloOffer MakeOffer(const THxSecurityOptions& options, bool parametersFixed,
                                       const THxSSLSessionInfo& session, THxSSLProtocol current);

    // The TLS 1.3 side of an offer: a fresh negotiation offering TLS 1.3 gets a random
    // 32-byte session id (kept in `session`) and supported_versions with TLS 1.3 (and TLS
    // 1.2 when offered); a fixed TLS 1.3 session lists TLS 1.3 alone. Offers below TLS
    // 1.3 carry neither.
    static void PrepareVersions(const THxSecurityOptions& options, TTLSHelloExtensions& own,
                                bool parametersFixed, THxSSLProtocol current, THxSSLSessionInfo& session,
                                IHxRandom& random);

    // Writes the whole message into `out` (Init, fields, the list's block, header):
    // `random` holds the 32 bytes of the client random.
    static void Write(THandshakeMessage& out, const TClientHelloOffer& offer, const uint8_t* random,
                      TTLSHelloExtensions& own);

    // Reads the fixed fields of a ServerHello body up to its extensions; a session id
    // longer than 32 bytes raises EHxError seInvalidMessage. The message is left at the
    // extension block.
    static TServerHelloFields ReadServerHello(THandshakeMessage& message);

    // Which downgrade sentinel, if any, the server random carries where it must not:
    // with TLS 1.3 offered and a lower version chosen, either; with TLS 1.2 the highest
    // offered and a lower one chosen, the one ending 00.
    static bool IsDowngrade(const uint8_t* serverRandom, const THxSSLProtocols& offered,
                            THxSSLProtocol chosen);
};

} // namespace tessaly
