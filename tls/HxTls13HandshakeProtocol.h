#pragma once
// The TLS 1.3 protocol object: the key schedule (early, handshake and master secrets,
// the traffic secrets of both directions, the resumption master secret and KeyUpdate's
// next secrets), the AEAD keys and IVs of the record layer, the transcript rewrite after
// a HelloRetryRequest, Finished, and the pre-shared-key binder of a resumed ClientHello.
//
// Everything runs over the suite's hash: SHA-384 for the SHA-384 suite, SHA-256
// otherwise. The engine has no early data, exporters or external pre-shared keys: a
// pre-shared key always comes from a ticket ("res binder"), and the key exchange is
// always (EC)DHE.
//
// The layer drives the order (see HxHandshakeProtocol.h): SaveHelloHash and the keyless
// DeriveEarlySecret before the first ServerHello enters the transcript (InsertMessageHash
// after a HelloRetryRequest), DeriveHandshakeSecret after the ServerHello,
// DeriveApplicationSecrets after the server's Finished, DeriveResumptionSecret after the
// client's. Early, handshake and master secrets, finished keys and replaced traffic
// secrets are overwritten before they are released; the rest when the object goes.

#include <vector>

#include "tls/HxHandshakeProtocol.h"

namespace tessaly {

class TTLSHelloExtensions;
class TTLSPreSharedKeyExtension;

namespace HxTls13HandshakeProtocolConsts {
// Bytes of the random request context of a CertificateRequest after the handshake.
constexpr int32_t RequestContextSize = 16;
} // namespace HxTls13HandshakeProtocolConsts

class TTls13HandshakeProtocol : public THandshakeProtocolService {
    TESSALY_CLASS(TTls13HandshakeProtocol, THandshakeProtocolService)
public:
    using THandshakeProtocolService::THandshakeProtocolService;
    ~TTls13HandshakeProtocol() override;

    // ---- the protocol object's operations
    // The transcript becomes message_hash(HelloHash): the first ClientHello's hash.
    void InsertMessageHash() override;
    // AEAD keys and 12-byte IVs of the directions `part` names (cpLocal, cpRemote,
    // cpBoth) from the current traffic secrets; a suite that is not AEAD raises
    // seInvalidInputArgs.
    std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherSuiteInfo& info, int32_t part) override;
    void SaveHelloHash() override;
    // psk empty: HashLen zero bytes, and the binder keys keep their values.
    void DeriveEarlySecret(const TBytes& psk) override;
    void DeriveHandshakeSecret(const TBytes& sharedSecret) override;
    void DeriveApplicationSecrets() override;
    // Once the master secret is gone (a second call after post-handshake
    // authentication) the resumption master secret stays as it is.
    void DeriveResumptionSecret() override;
    void UpdateClientTrafficSecret() override;
    void UpdateServerTrafficSecret() override;
    // Below TLS 1.3 only.
    void DeriveMasterSecret(const TBytes&, const TBytes&, const TBytes&) override {}
    // HMAC(finished key, transcript hash) of this end; the handshake traffic secret of
    // this end is forgotten afterwards, so a later Finished (post-handshake
    // authentication) is keyed from the application traffic secret.
    void WriteFinished(THandshakeMessage& message) override;
    // The peer's: a length other than HashLen is decode_error, other bytes
    // decrypt_error; compared in constant time.
    void VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) override;
    // Fills the binder of a complete ClientHello whose last extension is a
    // pre_shared_key with one identity and one HashLen-byte binder (placeholder), and
    // runs DeriveEarlySecret with the ticket's key. A message too short for that raises
    // seInvalidInputArgs.
    void WritePskBinder(THandshakeMessage& clientHello, const TBytes& resumptionSecret,
                        const TBytes& ticketNonce) override;
    std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
    THxSSLProtocol GetProtocol() const override { return spTls13; }

    // ---- message bodies
    // CertificateRequest: during the handshake an empty context, afterwards
    // (post-handshake authentication) 16 random bytes kept as SentRequestContext; one
    // signature_algorithms extension with the schemes this end accepts. The authorities
    // are not sent.
    void WriteCertificateRequest(THandshakeMessage& message, const THxDistinguishedNameList* names) override;
    // Keeps the context (echoed in the Certificate answer) and the schemes of the
    // request's signature_algorithms, which the CertificateVerify must use. Returns an
    // empty list of authorities.
    std::unique_ptr<THxDistinguishedNameList> ReadCertificateRequest(THandshakeMessage& message) override;
    // Certificate: the request context received (empty unless answering a request with
    // one), then each certificate with an empty extension block.
    void WriteCertificate(THandshakeMessage& message, const THxCertificateArray* certificates) override;
    // The context must be the one this end sent (empty during the handshake); the
    // per-certificate extensions are skipped. Anything malformed is decode_error.
    void ReadCertificate(THandshakeMessage& message, THxCertificateArray& certificates) override;
    // CertificateVerify over 64 spaces, the context string of this end, a zero byte and
    // the transcript hash. The scheme fits the key (RSA-PSS by the certificate's own
    // padding, ECDSA by the key's curve, Ed25519): the first such scheme of the peer's
    // list (a client: the CertificateRequest's, a server: the ClientHello's
    // signature_algorithms), else without a list the key's own one. A list naming none
    // that fits is unsupported_certificate.
    void WriteCertificateVerify(THandshakeMessage& message, THxCertificate* certificate) override;
    // An unknown scheme or one of another key kind is decrypt_error, a SHA-1 one
    // insufficient_security, an empty signature decode_error, a wrong one decrypt_error.
    void VerifyCertificateVerify(THandshakeMessage& message, THxCertificate* certificate) override;

    // The scheme WriteCertificateVerify signs with for `certificate`.
    THxSSLSignatureScheme CertificateVerifyScheme(THxCertificate& certificate) const;
    // The same choice without failing: false when no scheme fits (a server's check before
    // its ServerHello).
    bool FindCertificateVerifyScheme(THxCertificate& certificate, THxSSLSignatureScheme& scheme) const;
    // The schemes of the peer's CertificateRequest, in its order (a client).
    const std::vector<THxSSLSignatureScheme>& PeerSignatureSchemes() const { return FPeerSignatureSchemes; }
    bool PeerSignatureSchemesReceived() const { return FPeerSignatureSchemesReceived; }

    // EncryptedExtensions: the extension block of `extensions` as a server writes it.
    void WriteEncryptedExtensions(THandshakeMessage& message, TTLSHelloExtensions& extensions);
    // The server's extensions into `received` (added to what the ServerHello left), each
    // checked against the client's offer `own`: one not offered, early_data, or one that
    // belongs in a ServerHello or is never sent by a server is unsupported_extension; a
    // malformed block is decode_error.
    void ReadEncryptedExtensions(THandshakeMessage& message, const TTLSHelloExtensions& own,
                                 TTLSHelloExtensions& received);

    // NewSessionTicket (server): a new ticket of `session`, which takes the resumption
    // master secret; lifetime, age add, nonce, ticket, no extensions.
    void WriteNewSessionTicket(THandshakeMessage& message, THxSSLSessionInfo& session);
    // NewSessionTicket (client): the ticket joins the session's list (stamped with the
    // UTC time of arrival), and the session takes the resumption master secret. Any
    // lifetime is stored; the client offers a ticket only while it is younger.
    void ReadNewSessionTicket(THandshakeMessage& message, THxSSLSessionInfo& session);
    // KeyUpdate body: 0 update_not_requested, 1 update_requested; anything else is
    // illegal_parameter, another length decode_error.
    static void WriteKeyUpdate(THandshakeMessage& message, THxKeyUpdateRequest request);
    THxKeyUpdateRequest ReadKeyUpdate(THandshakeMessage& message) const;

    // The server's choice among the identities of a ClientHello's pre_shared_key (its
    // last extension, the message read to its end): the first whose ticket decodes and
    // whose binder is right, compared in constant time. `session` takes the accepted
    // ticket's suite, resumption master secret and nonce and Secret is the early
    // secret's; -1 when none is accepted (session and suite as they were, Secret empty).
    int32_t SelectResumptionTicket(const THandshakeMessage& clientHello, const TTLSPreSharedKeyExtension& psk,
                                   THxSSLSessionInfo& session);

    // ---- the schedule's pieces
    TBytes HkdfExtract(const TBytes& salt, const TBytes& ikm) const;
    TBytes HkdfExpand(const TBytes& prk, const TBytes& info, int32_t length) const;
    // HKDF-Expand-Label with "tls13 " before the label; a context over 255 bytes ends
    // the handshake with decode_error.
    TBytes HkdfExpandLabel(const TBytes& secret, const char* label, const TBytes& context,
                           int32_t length) const;
    // The HkdfLabel structure itself (length, "tls13 " label, context).
    TBytes HkdfLabel(const char* label, const TBytes& context, int32_t length) const;
    TBytes DeriveSecret(const TBytes& secret, const char* label, const TBytes& hash) const;
    const TBytes& GetEmptyHash();
    int32_t GetHashSize() const;
    THashAlgorithmClass GetHashClass() const;
    // The psk of a ticket (resumption master secret, ticket nonce), DeriveEarlySecret
    // with it, then HMAC(binder finished key, hash of the transcript so far followed by
    // buffer[offset, offset + count)): a hello after a HelloRetryRequest binds the
    // message_hash and the retry request too.
    TBytes ComputePskBinder(const TBytes& buffer, int32_t offset, int32_t count, const TBytes& resumption,
                            const TBytes& nonce);
    // A ticket's pre-shared key: HKDF-Expand-Label(resumption, "resumption", nonce).
    TBytes TicketPsk(const TBytes& resumption, const TBytes& nonce) const;

    // ---- the schedule's state (read by the layers and tests)
    const TBytes& HelloHash() const { return FHelloHash; }
    const TBytes& Secret() const { return FSecret; }
    const TBytes& BinderKey() const { return FBinderKey; }
    const TBytes& BinderFinishedKey() const { return FBinderFinishedKey; }
    const TBytes& ClientTrafficSecret() const { return FClientTrafficSecret; }
    const TBytes& ServerTrafficSecret() const { return FServerTrafficSecret; }
    const TBytes& ClientHandshakeTrafficSecret() const { return FClientHandshakeTrafficSecret; }
    const TBytes& ServerHandshakeTrafficSecret() const { return FServerHandshakeTrafficSecret; }
    const TBytes& ClientApplicationTrafficSecret() const { return FClientApplicationTrafficSecret; }
    const TBytes& ServerApplicationTrafficSecret() const { return FServerApplicationTrafficSecret; }
    const TBytes& ResumptionMasterSecret() const { return FResumptionMasterSecret; }
    const TBytes& SentRequestContext() const { return FSentRequestContext; }
    const TBytes& ReceivedRequestContext() const { return FReceivedRequestContext; }
    // Forgets a secret derived from a pre-shared key whose binder did not match.
    void ClearSecret();

protected:
    TBytes FSentRequestContext;
    TBytes FReceivedRequestContext;

private:
    // 64 spaces, the context string of `end`, 0, the transcript hash.
    TBytes CertificateVerifyContent(THxSSLConnectionEnd end);
    // The instance tickets are sealed under.
    THxInstance& TicketInstance() const;
    // The verify data of `end` over the current transcript hash.
    TBytes FinishedData(THxSSLConnectionEnd end);
    void UpdateTrafficSecret(TBytes& application, TBytes& current);

    TBytes FEmptyHash;
    TBytes FHelloHash;
    TBytes FSecret;
    TBytes FBinderKey;
    TBytes FBinderFinishedKey;
    TBytes FClientTrafficSecret;
    TBytes FServerTrafficSecret;
    TBytes FClientHandshakeTrafficSecret;
    TBytes FServerHandshakeTrafficSecret;
    TBytes FClientApplicationTrafficSecret;
    TBytes FServerApplicationTrafficSecret;
    TBytes FResumptionMasterSecret;
    std::vector<THxSSLSignatureScheme> FPeerSignatureSchemes;
    bool FPeerSignatureSchemesReceived = false;
};

} // namespace tessaly
