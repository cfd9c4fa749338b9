#pragma once
// The client end of the TLS handshake: TClientHandshakeLayer, and the key exchange
// below TLS 1.3 it runs through TClientKeyExchange.
//
// TClientHandshakeLayer sends the ClientHello (TClientHello builds it), accepts the
// server's messages only in the order the version in force allows, checks the
// ServerHello (version, downgrade sentinels, suite, compression, every extension against
// the offer), reads the server's key exchange and certificate request, sends the
// client's flight (Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec,
// Finished), checks the server's Finished, takes session tickets below TLS 1.3 and
// renegotiates only with a server that proved RFC 5746 support. The version-specific
// work (transcript, master secret, signatures, Finished data) belongs to the protocol
// service of the version in force.
//
// TLS 1.3: the key share (x25519, the NIST curves, FFDHE) and its secret, one
// HelloRetryRequest (a single group not yet shared, the cookie, the same random and
// session id, no ticket), EncryptedExtensions against the offer, the server's
// certificate and signature, the client's certificate when asked, Finished, and after
// the handshake NewSessionTicket, KeyUpdate both ways and post-handshake
// authentication (when offered). A stored TLS 1.3 session is resumed with its first
// ticket while it is younger than its lifetime; the server must select that one
// identity. Tickets a connection receives replace those of the session it resumed
// (they are bound to its resumption secret); a few of the newest are kept.
//
// TClientKeyExchange reads the server's Diffie-Hellman or elliptic-curve parameters
// from a ServerKeyExchange and makes the ClientKeyExchange body with its premaster
// secret: finite-field DHE (and anonymous DH), ECDHE on the named curves and x25519,
// and RSA key transport to the key of the server's certificate (a ServerKeyExchange is
// never taken for an RSA suite). What it refuses, it refuses before any secret is made:
//  - DH parameters shorter than the options' minimum, a prime longer than
//    MaxDHEKeyLength bits (illegal_parameter, before any arithmetic), or a generator or
//    server value outside 2 ... p - 2 (1 and p - 1 would make the secret guessable);
//  - a group whose secret is shorter than its prime for each of MaxDHExponents
//    exponents (illegal_parameter);
//  - a curve the client did not offer, a point not on its curve, an x25519 result of
//    zeros;
//  - a ClientKeyExchange for a DHE or ECDHE suite whose parameters never came.
// Secrets (the DH exponent, the shared values, the premaster secret) are wiped once used.

#include <cstdint>
#include <memory>

#include "crypto/HxECCryptography.h"
#include "crypto/QvBigInteger.h"
#include "crypto/QvRNG.h"
#include "runtime/QvTypes.h"
#include "tls/HxClientHello.h"
#include "tls/HxLayers.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTls13HandshakeProtocol.h"

namespace tessaly {

class THxInstance;
class THxKey;
class TTLSHelloExtensions;

namespace HxClientHandshakeLayerConsts {
// The DH exponents tried for a secret of the prime's full length, which servers that
// strip its leading zero bytes and servers that keep them read alike. A group of a prime
// gives a short secret about once in 256 tries; each try after the first steps the
// exponent by one at the cost of a modular multiplication, so a group made to give only
// short secrets is refused for the price of one modular power.
constexpr int32_t MaxDHExponents = 64;
// The largest DH prime taken from a server, in bits: a modular power costs about the
// square of the prime's length, and a ServerKeyExchange can carry a prime of 524,280
// bits (minutes of CPU a handshake).
constexpr int32_t MaxDHEKeyLength = 10000;
// The newest TLS 1.3 tickets kept of a connection; older ones are dropped.
constexpr int32_t MaxStoredTickets = 8;
constexpr const char* SIllegalDHParameters =
    "Illegal Diffie-Hellman parameters were received in the ServerKeyExchange message";
constexpr const char* SDHGroupTooLarge =
    "The server's Diffie-Hellman group has a prime of %d bits, more than the %d bits this client takes";
constexpr const char* SDHSecretsShort =
    "The server's Diffie-Hellman group of %d bits gave a secret shorter than its prime for %d exponents "
    "in a row, as no group of a prime does";
} // namespace HxClientHandshakeLayerConsts

// The x coordinate (left-padded to the field) or x25519 result of `own`'s private key
// times `peer`; an all-zero x25519 result or the point at infinity raises
// seIllegalKeyShareParameters.
TBytes EcdhSecret(const THxKey& own, const THxCustomECPoint& peer);

// The key-exchange state of one handshake below TLS 1.3. Failures that the peer should
// hear about go through `layer`'s SendAlertAndFail; the others raise EHxError.
class TClientKeyExchange {
public:
    // `instance` makes the ephemeral EC keys (null: the database road's); `random` draws
    // the DH exponent and the RSA premaster secret. Both outlive this object.
    TClientKeyExchange(THandshakeLayer& layer, const THxInstance* instance,
                       std::shared_ptr<IHxRandom> random);
    ~TClientKeyExchange();
    TClientKeyExchange(const TClientKeyExchange&) = delete;
    TClientKeyExchange& operator=(const TClientKeyExchange&) = delete;

    // Reads the parameters of a DHE, anonymous or ECDHE ServerKeyExchange for `suite`;
    // the message is left at the signature (if any). `own` is the client's hello list,
    // whose supported groups name the curves the server may choose.
    void ReadServerParameters(THandshakeMessage& message, THxSSLCipherAlgorithm suite,
                              const THxSecurityOptions& options, const TTLSHelloExtensions* own);

    // Appends the ClientKeyExchange body of `suite` to `out` and returns the premaster
    // secret (the caller wipes it). RSA encrypts to `serverKey`, the public key of the
    // server's certificate, with the highest offered version first; SSL 3.0 writes the
    // block without a length.
    TBytes WriteClientKeyExchange(THandshakeMessage& out, THxSSLCipherAlgorithm suite,
                                  const THxSSLProtocols& offered, THxSSLProtocol current, THxKey* serverKey);

    // Frees and wipes everything (the end of a handshake).
    void Clear();

    // What the ServerKeyExchange left: the DH group and the server's value, or the
    // client's key pair on the server's curve and the server's point.
    const TBigInteger* DHPrime() const { return FDHPrime.get(); }
    const TBigInteger* DHGenerator() const { return FDHGenerator.get(); }
    const TBigInteger* DHServerPublic() const { return FDHServerPublic.get(); }
    THxKey* ECDHKey() const { return FECDHKey.get(); }
    const THxCustomECPoint* ServerECPoint() const { return FServerECPoint.get(); }

private:
    void ReadDHParameters(THandshakeMessage& message, const THxSecurityOptions& options);
    void ReadECParameters(THandshakeMessage& message, const TTLSHelloExtensions* own);
    TBytes WriteDH(THandshakeMessage& out);
    TBytes WriteECDH(THandshakeMessage& out);
    TBytes WriteRSA(THandshakeMessage& out, const THxSSLProtocols& offered, THxSSLProtocol current,
                    THxKey* serverKey);
    [[noreturn]] void IllegalDHParameters();

    THandshakeLayer& FLayer;
    const THxInstance* FInstance;
    std::shared_ptr<IHxRandom> FRandom;
    std::unique_ptr<TBigInteger> FDHPrime;
    std::unique_ptr<TBigInteger> FDHGenerator;
    std::unique_ptr<TBigInteger> FDHServerPublic;
    std::shared_ptr<THxKey> FECDHKey;
    std::unique_ptr<THxCustomECPoint> FServerECPoint;
};

// The client handshake layer; the record layer makes it from HandshakeLayerClass.
class TClientHandshakeLayer : public THandshakeLayer {
    TESSALY_CLASS(TClientHandshakeLayer, THandshakeLayer)
public:
    TClientHandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options);
    ~TClientHandshakeLayer() override;

    // Builds, records and sends one ClientHello; failures of the offer (no suite left,
    // compression required, a cookie in a first hello, no hello list) come before
    // anything is sent.
    void StartHandshake() override;
    // A new ClientHello on an established connection (nothing while one runs), with the
    // session's version, suite and compression.
    void RestartHandshake() override;
    // Also frees the key-exchange state.
    void ClearHandshakeState() override;

    bool HelloRetryReceived() const { return FHelloRetryReceived; }
    bool CertificateRequested() const { return FCertificateRequested; }
    TClientKeyExchange& KeyExchange() { return FKeyExchange; }

    // Also ends a renegotiation the server refused with a no_renegotiation warning.
    THxSSLStatus ProcessAlert(TRecordMessage& message) override;

protected:
    void ProcessMessage(THandshakeMessage& message) override;
    void AfterMessage(THxHandshakeType type) override;
    std::unique_ptr<THandshakeProtocolService>
    CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) override;

private:
    // Whether `type` may arrive now (the order table of the version in force).
    bool MayArrive(THxHandshakeType type);
    void ProcessHelloRequest(THandshakeMessage& message);
    void ProcessServerHello(THandshakeMessage& message);
    // The received extensions against the offer; the version they select.
    THxSSLProtocol CheckServerExtensions(THxSSLProtocol offered, bool& renegotiationReceived);
    void ProcessServerKeyExchange(THandshakeMessage& message);
    void ProcessCertificateRequest(THandshakeMessage& message);
    void ProcessServerHelloDone(THandshakeMessage& message);
    void SendClientFlight();
    void SendClientKeyExchange();
    void ProcessServerFinished(THandshakeMessage& message);
    void AfterServerFinished();
    void ProcessNewSessionTicket(THandshakeMessage& message);
    THandshakeProtocolService& Service() const;
    // ---- TLS 1.3
    TTls13HandshakeProtocol& Tls13() const;
    // The ServerHello's TLS 1.3 checks and the early secret; `sessionID` is the echoed id.
    void ProcessTls13ServerHello(const TBytes& sessionID, bool renegotiationReceived);
    void ApplyHelloRetryRequest();
    void ComputeSharedSecret();
    void ProcessEncryptedExtensions(THandshakeMessage& message);
    // Certificate and CertificateVerify when asked, then Finished.
    void SendClientFinished();
    void AnswerCertificateRequest();
    void CompleteTls13Handshake();

    bool FHelloRetryReceived = false;
    // A HelloRetryRequest came in this handshake.
    bool FRetried = false;
    // The ClientHello of this handshake offered a ticket.
    bool FPskOffered = false;
    // The suites the last ClientHello offered: a ServerHello may name only one of them.
    THxSSLCipherAlgorithmArray FOfferedSuites;
    bool FCertificateRequested = false;
    TClientKeyExchange FKeyExchange;
};

} // namespace tessaly
