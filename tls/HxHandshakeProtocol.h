#pragma once
// The version-specific half of a TLS handshake below the message flow: what SSL 3.0,
// TLS 1.0, 1.1 and 1.2 compute differently. A handshake layer owns one protocol object
// at a time and reaches through its virtual operations the transcript hash, the master
// secret, the key block, the Finished verify data and the message bodies that differ
// by version (Certificate, CertificateRequest, CertificateVerify, the ServerKeyExchange
// signature). Key agreement itself (RSA premaster, DHE, ECDHE) is the layer's: the
// protocol object only receives the premaster secret.
//
// The base, THandshakeProtocolService, keeps the handshake transcript (every message
// with its 4-byte header, in order) with a cached hash of it, the master secret and the
// connection end, and implements the message bodies in the form SSL 3.0, TLS 1.0 and
// 1.1 share (signatures over the 36-byte MD5 || SHA-1 digest). TLS 1.2 replaces the
// signatures with signature schemes; TLS 1.3 (a class of its own) overrides the key
// schedule hooks, which do nothing here.
//
// Calling order, driven by the layer: an outgoing message enters the transcript after
// its body was written (AddHandshakeMessage); a received one after it was processed,
// so that VerifyCertificateVerify and VerifyFinished see the transcript without it.
// ComputeMasterSecret runs once the ClientKeyExchange is in the transcript, on both
// ends; CreateCipherSuite follows; ReleaseTranscript ends the handshake.
//
// The client and server randoms and whether the extended master secret was negotiated
// are the layer's; certificates come as arguments of the operations that use them. Alerts go out through the
// layer's SendAlertAndFail; an object made without a layer (tests, fuzzing) raises the same EHxAlertError
// without sending anything.
//
// Secrets (transcript, master secret, derivation temporaries) are overwritten with
// zeros before their memory is given up. No locks: the thread driving the handshake is
// the only user.

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/QvHash.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxConsts.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTlsPRF.h"

namespace tessaly {

class THandshakeLayer;
class THxCertificate;
class TTLSSignatureAlgorithmsExtension;
class THxDistinguishedNameList;
class THxInstance;

class THandshakeProtocolService : public TObject {
    TESSALY_CLASS(THandshakeProtocolService, TObject)
public:
    // `layer` (not owned) may be null: alerts are then raised without being sent, and
    // the session information and options are absent.
    THandshakeProtocolService(THandshakeLayer* layer, THxSSLConnectionEnd end);
    // Wipes the transcript and master secret (ReleaseTranscript).
    ~THandshakeProtocolService() override;
    THandshakeProtocolService(const THandshakeProtocolService&) = delete;
    THandshakeProtocolService& operator=(const THandshakeProtocolService&) = delete;

    THandshakeLayer* Layer() const { return FLayer; }
    THxSSLConnectionEnd ConnectionEnd() const { return FConnectionEnd; }
    // The negotiated suite, from the layer's session information (caNone without a layer).
    THxSSLCipherAlgorithm GetCipherAlgorithm() const;
    // Set only by tests and by a layer-less use; with a layer the session's suite is used.
    void SetCipherAlgorithm(THxSSLCipherAlgorithm value) { FCipherAlgorithm = value; }

    // client_random || server_random, 64 bytes: the layer's Randoms, or without a layer
    // the object's own. SetRandoms writes to where Randoms reads.
    const TBytes& Randoms() const;
    void SetRandoms(const TBytes& value);
    // Whether the extended master secret (RFC 7627) is in use for this handshake: set
    // here (the layer passes its flag on) or on the layer.
    bool ExtendedMasterSecret() const;
    void SetExtendedMasterSecret(bool value) { FExtendedMasterSecret = value; }

    // The instance whose certificates ReadCertificate makes (null: the tunnels' instance).
    const THxInstance* Instance() const { return FInstance; }
    void SetInstance(const THxInstance* value) { FInstance = value; }

    // ---- transcript
    // The message's four header bytes and body (up to its WritePosition).
    void AddHandshakeMessage(const THandshakeMessage& message);
    // `count` bytes of `buffer` from `offset`; nothing for 0. A range outside the
    // buffer raises EHxError seInvalidInputArgs.
    void AppendToTranscript(const uint8_t* buffer, int32_t offset, int32_t count);
    void AppendToTranscript(const TBytes& buffer, int32_t offset, int32_t count);
    const TBytes& Transcript() const { return FTranscript; }
    int32_t TranscriptLength() const { return FTranscriptLength; }
    // The hash of the whole transcript with the class's hash (CreateHandshakeHash),
    // computed again only when the transcript changed since the last call. Empty while
    // the transcript is empty and nothing was hashed.
    const TBytes& GetTranscriptHash();
    // Wipes the transcript and the master secret; the object stays usable for a new
    // handshake (renegotiation). The cached hash is forgotten with the transcript.
    void ReleaseTranscript();

    // ---- master secret
    const TBytes& MasterSecret() const { return FMasterSecret; }
    // A resumed session's master secret (copied).
    void SetMasterSecret(const TBytes& value);
    // From the premaster secret: with the extended master secret "extended master
    // secret" over the transcript hash (the ClientKeyExchange included), else "master
    // secret" over the randoms. The session information receives a copy when the session
    // can be resumed (it has an id, or a session ticket extension was negotiated).
    void ComputeMasterSecret(const TBytes& preMaster);

    // ---- the virtual operations the layer calls
    // TLS 1.3: replaces the transcript by the message_hash after a HelloRetryRequest.
    virtual void InsertMessageHash() {}
    // The record protection of both directions from MasterSecret and the randoms.
    // `part` (the layer's cipher part) matters only to TLS 1.3. The caller owns the
    // result; nothing of a failed derivation is kept.
    virtual std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherSuiteInfo& info, int32_t part) = 0;
    // TLS 1.3 key-schedule hooks; nothing below it.
    virtual void SaveHelloHash() {}
    virtual void DeriveEarlySecret(const TBytes& /*psk*/) {}
    virtual void DeriveHandshakeSecret(const TBytes& /*sharedSecret*/) {}
    virtual void DeriveApplicationSecrets() {}
    virtual void DeriveResumptionSecret() {}
    virtual void UpdateClientTrafficSecret() {}
    virtual void UpdateServerTrafficSecret() {}
    // Sets MasterSecret from the premaster secret, seed and label (ASCII, unterminated).
    virtual void DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed, const TBytes& label) = 0;

    // Certificate request: types rsa_sign and ecdsa_sign, the signature algorithms
    // (TLS 1.2), the authorities (null: none). Reading returns the authorities, or null
    // when the request names no certificate type this end can answer with.
    virtual void WriteCertificateRequest(THandshakeMessage& message, const THxDistinguishedNameList* names);
    virtual std::unique_ptr<THxDistinguishedNameList> ReadCertificateRequest(THandshakeMessage& message);
    virtual void WriteSignatureAlgorithms(THandshakeMessage& /*message*/) {}
    virtual void ReadSignatureAlgorithms(THandshakeMessage& /*message*/) {}
    // Certificate body: the chain in order (null entries skipped; none or null: empty).
    // Reading appends the certificates, named "0", "1", ... in order of arrival.
    virtual void WriteCertificate(THandshakeMessage& message, const THxCertificateArray* certificates);
    virtual void ReadCertificate(THandshakeMessage& message, THxCertificateArray& certificates);
    // CertificateVerify over the transcript so far, signed with the own certificate's
    // private key; checked with the peer's certificate.
    virtual void WriteCertificateVerify(THandshakeMessage& message, THxCertificate* certificate);
    virtual void VerifyCertificateVerify(THandshakeMessage& message, THxCertificate* certificate);
    // The ServerKeyExchange signature: over the randoms and the body written so far
    // (server), or the body read so far (client, the read position just after the
    // parameters).
    virtual void SignServerKeyExchange(THandshakeMessage& message, THxCertificate* certificate);
    virtual void VerifyServerKeyExchange(THandshakeMessage& message, THxCertificate* certificate);
    // Finished: the own verify data appended; the peer's body checked (a wrong length
    // is decode_error, wrong bytes decrypt_error; compared in constant time).
    virtual void WriteFinished(THandshakeMessage& message) = 0;
    virtual void VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
    // TLS 1.3 PSK binder of a ClientHello; nothing below it.
    virtual void WritePskBinder(THandshakeMessage& /*clientHello*/, const TBytes& /*resumptionSecret*/,
                                const TBytes& /*ticketNonce*/) {}
    // A new hash object for the transcript; the service owns it.
    virtual std::unique_ptr<THashAlgorithm> CreateHandshakeHash() = 0;
    virtual THxSSLProtocol GetProtocol() const = 0;

    // Takes over the source's transcript and master secret (the source keeps neither),
    // its randoms, extended-master-secret flag and instance; the transcript is hashed again with
    // this class's hash on demand.
    void TakeOver(THandshakeProtocolService& source);
    // One line of the key log when the options ask for one (OnKeyLog): `label`, the
    // client random and `secret`. Nothing without a layer or a handler.
    void WriteKeyLog(const char* label, const TBytes& secret) const;
    bool KeyLogWanted() const;

protected:
    // The suite's row (the negotiated suite).
    const TCipherSuiteInfo& SuiteInfo() const;
    // Forgets the cached transcript hash: the transcript was restarted.
    void ForgetTranscriptHash();
    // The layer's SendAlertAndFail, or the same exception without a layer.
    [[noreturn]] void Fail(THxAlertDescription description, THxErrorCode code) const;
    // The options and session information of the layer (null without one).
    THxSecurityOptions* Options() const;
    THxSSLSessionInfo* SessionInfo() const;

    TBytes FMasterSecret;

private:
    THandshakeLayer* FLayer;
    THxSSLConnectionEnd FConnectionEnd;
    THxSSLCipherAlgorithm FCipherAlgorithm = caNone;
    const THxInstance* FInstance = nullptr;
    TBytes FRandoms;
    bool FExtendedMasterSecret = false;
    TBytes FTranscript;
    int32_t FTranscriptLength = 0;
    int32_t FHashedLength = 0;
    TBytes FTranscriptHash;
    std::unique_ptr<THashAlgorithm> FHandshakeHash;
};

// TLS 1.0 to 1.2: the PRF key block, master secret and 12-byte Finished.
class TTlsCustomHandshakeProtocol : public THandshakeProtocolService {
    TESSALY_CLASS(TTlsCustomHandshakeProtocol, THandshakeProtocolService)
public:
    using THandshakeProtocolService::THandshakeProtocolService;

    std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherSuiteInfo& info, int32_t part) override;
    void DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed, const TBytes& label) override;
    void WriteFinished(THandshakeMessage& message) override;
    void VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) override;
    // The PRF of the version.
    virtual TPseudoRandomDeriveBytesClass GetPRFClass() const = 0;

private:
    TBytes VerifyData(THxSSLConnectionEnd end);
};

// TLS 1.0: transcript hash MD5 || SHA-1, the MD5 xor SHA-1 PRF.
class TTls10HandshakeProtocol : public TTlsCustomHandshakeProtocol {
    TESSALY_CLASS(TTls10HandshakeProtocol, TTlsCustomHandshakeProtocol)
public:
    using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;
    std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
    THxSSLProtocol GetProtocol() const override { return spTls1; }
    TPseudoRandomDeriveBytesClass GetPRFClass() const override { return &TPseudoRandomDeriveBytes1::Create; }
};

// TLS 1.1 computes as TLS 1.0; the version tells the record layer to use explicit IVs.
class TTls11HandshakeProtocol : public TTlsCustomHandshakeProtocol {
    TESSALY_CLASS(TTls11HandshakeProtocol, TTlsCustomHandshakeProtocol)
public:
    using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;
    std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
    THxSSLProtocol GetProtocol() const override { return spTls11; }
    TPseudoRandomDeriveBytesClass GetPRFClass() const override { return &TPseudoRandomDeriveBytes1::Create; }
};

// TLS 1.2: SHA-384 for SHA-384 suites, SHA-256 otherwise (PRF and transcript), and
// signature schemes in CertificateRequest, CertificateVerify and ServerKeyExchange.
//
// Signatures (HxTlsSignature.h): a scheme fits a key by its kind (RSA, ECDSA, Ed25519).
// - CertificateRequest (server) lists AcceptedSignatureSchemes; the client keeps the
//   schemes it can name of the server's list, in the server's order.
// - CertificateVerify (client) is signed with the first of those that fits its key and
//   its certificate's own signature padding, SHA-1 schemes included; the server accepts
//   only AcceptedSignatureSchemes.
// - ServerKeyExchange (server) is signed with the first scheme of the client's
//   signature_algorithms that fits the key and does not hash with SHA-1; a client that
//   sent none gets SHA-1 with the key's kind (Ed25519 for such a key); a list with no
//   such scheme is handshake_failure (the server layer skips the suites that would need
//   one first). The client accepts any scheme of the key's kind, SHA-1 ones included.
class TTls12HandshakeProtocol : public TTlsCustomHandshakeProtocol {
    TESSALY_CLASS(TTls12HandshakeProtocol, TTlsCustomHandshakeProtocol)
public:
    using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;
    void WriteSignatureAlgorithms(THandshakeMessage& message) override;
    // A list of length 0 leaves PeerSignatureSchemes as it was; codes of no scheme are
    // dropped.
    void ReadSignatureAlgorithms(THandshakeMessage& message) override;
    void WriteCertificateVerify(THandshakeMessage& message, THxCertificate* certificate) override;
    void VerifyCertificateVerify(THandshakeMessage& message, THxCertificate* certificate) override;
    void SignServerKeyExchange(THandshakeMessage& message, THxCertificate* certificate) override;
    void VerifyServerKeyExchange(THandshakeMessage& message, THxCertificate* certificate) override;
    std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
    THxSSLProtocol GetProtocol() const override { return spTls12; }
    TPseudoRandomDeriveBytesClass GetPRFClass() const override { return &TPseudoRandomDeriveBytes12::Create; }

    // The schemes of the peer's CertificateRequest, in its order.
    const std::vector<THxSSLSignatureScheme>& PeerSignatureSchemes() const { return FPeerSignatureSchemes; }
    // The scheme this end's ServerKeyExchange is signed with for `certificate`'s key.
    THxSSLSignatureScheme ServerKeyExchangeScheme(THxCertificate& certificate) const;

private:
    std::vector<THxSSLSignatureScheme> FPeerSignatureSchemes;
};

// The scheme a TLS 1.2 ServerKeyExchange is signed with for `certificate`'s key, as
// above, under the client's signature_algorithms `offered` (null when it sent none);
// false when the list names no scheme that fits.
bool FindServerKeyExchangeScheme(const TTLSSignatureAlgorithmsExtension* offered, THxCertificate& certificate,
                                 THxSSLSignatureScheme& scheme);

// SSL 3.0: its own derivation, record MAC and 36-byte Finished ("CLNT", "SRVR").
class TSsl3HandshakeProtocol : public THandshakeProtocolService {
    TESSALY_CLASS(TSsl3HandshakeProtocol, THandshakeProtocolService)
public:
    using THandshakeProtocolService::THandshakeProtocolService;

    // A suite whose MAC is neither MD5 nor SHA-1 cannot run here and fails.
    std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherSuiteInfo& info, int32_t part) override;
    // The label plays no part; a seed other than the 64 randoms (such as a session hash)
    // raises seInvalidInputArgs.
    void DeriveMasterSecret(const TBytes& preMaster, const TBytes& seed, const TBytes& label) override;
    void WriteFinished(THandshakeMessage& message) override;
    void VerifyFinished(const uint8_t* buffer, int32_t offset, int32_t count) override;
    // The SSL 3.0 form of MD5 || SHA-1, keyed with a master secret when finished.
    std::unique_ptr<THashAlgorithm> CreateHandshakeHash() override;
    THxSSLProtocol GetProtocol() const override { return spSsl3; }

private:
    TBytes VerifyData(THxSSLConnectionEnd end) const;
};

// The protocol object of a version: SSL 3.0 to TLS 1.3 (any other raises EHxError
// seInvalidInputArgs).
std::unique_ptr<THandshakeProtocolService>
CreateHandshakeProtocol(THxSSLProtocol protocol, THandshakeLayer* layer, THxSSLConnectionEnd end);
// The object of another version taking over `source`'s transcript and master secret,
// with its layer; a null source raises seInvalidInputArgs.
std::unique_ptr<THandshakeProtocolService> CreateHandshakeProtocolFrom(THxSSLProtocol protocol,
                                                                       THandshakeProtocolService* source,
                                                                       THxSSLConnectionEnd end);

} // namespace tessaly
