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

#include "tls/HxHandshakeProtocol.h"

namespace tessaly {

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
    // with it, then HMAC(binder finished key, hash of buffer[offset, offset + count)).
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
};

} // namespace tessaly
