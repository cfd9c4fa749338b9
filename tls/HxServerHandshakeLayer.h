#pragma once
// The server end of the TLS handshake: TServerHandshakeLayer.
//
// It waits for the client's hello, chooses version, resumption (by session ticket
// only), suite and compression, sends its flight (ServerHello, Certificate,
// ServerKeyExchange for DHE and ECDHE, CertificateRequest, ServerHelloDone; or, resuming,
// NewSessionTicket, ChangeCipherSpec and Finished), takes the client's key exchange and
// Finished, issues tickets and renegotiates when allowed. Version-specific work goes to
// the protocol service of the version in force.
//
// TLS 1.3: the key-share group is the first of the client's shares in the allowed
// groups (else one HelloRetryRequest for the first allowed group it lists); the flight is
// ServerHello, the compatibility ChangeCipherSpec, EncryptedExtensions, CertificateRequest
// when asked, Certificate and CertificateVerify (not when resuming), Finished; after the
// client's Finished come NewSessionTicketCount tickets. A pre_shared_key resumes when one
// of its identities is a ticket of ours with a right binder and the client allows
// psk_dhe_ke (a key share is always made). A retry drops the ticket: the second hello gets
// a full handshake. KeyUpdates are answered.
//
// What it refuses or mends:
//  - the suite is chosen after the certificate is known: only suites the certificate's
//    key can serve (RSA key: RSA, DHE_RSA, ECDHE_RSA; EC key: ECDHE_ECDSA), never an
//    anonymous one, and no ECDHE suite for a client that lists no curve;
//  - compression is never used: csAllowed acts as csNone, csRequired is refused before
//    anything is sent, unknown method bytes are skipped;
//  - the signalling suites never match: TLS_EMPTY_RENEGOTIATION_INFO_SCSV counts as an
//    empty renegotiation_info, TLS_FALLBACK_SCSV from a client below our highest
//    version gets inappropriate_fallback;
//  - no common version is protocol_version;
//  - the RSA premaster secret is recovered without an oracle: 48 random bytes are drawn
//    first, the blinded private operation runs whatever the ciphertext holds, the block
//    is checked without a branch on its bytes and the result chosen by a mask, so every
//    bad block (type, separator, length, version) looks like a good one with a wrong
//    Finished. The version is compared with the hello's legacy version;
//  - a DHE client value must lie in 2 ... p - 2; the shared secret is the minimal
//    number, leading zero bytes stripped as clients strip them;
//  - tickets are issued and accepted only with the extended master secret;
//  - a ClientHello after a finished handshake is ignored unless renegotiation is
//    allowed, and then needs RFC 5746.
//  - TLS 1.2 DHE and ECDHE suites only when the client's signature_algorithms name a
//    scheme the key signs with; none left is handshake_failure before the ServerHello;
//  - a method list without the null method is illegal_parameter (under TLS 1.3 so is
//    anything but the null method alone); ec_point_formats without uncompressed from a
//    client listing curves is illegal_parameter;
//  - TLS 1.3 only through supported_versions (a legacy version above 3,3 alone is a
//    TLS 1.2 hello); a finite-field key share must lie in 2 ... p - 2 and an x25519
//    secret of zeros is refused, both before the ServerHello, as is a client whose
//    signature_algorithms name nothing the key signs with; a ticket offered before a
//    HelloRetryRequest is not taken (the second hello gets a full handshake, its
//    transcript starting from the first hello's hash);
//  - early data is never taken: records a client sends under its early keys are
//    skipped, up to MaxSkippedEarlyData bytes, until one opens under the handshake keys
//    (or, after a HelloRetryRequest, until the second hello).
// Secrets (DH exponent, premaster and shared values) are wiped once used.

#include <cstdint>
#include <memory>

#include "crypto/QvBigInteger.h"
#include "runtime/QvTypes.h"
#include "tls/HxLayers.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTls13HandshakeProtocol.h"

namespace tessaly {

class THxKey;

namespace HxServerHandshakeLayerConsts {
constexpr int32_t RandomSize = 32;
constexpr int32_t MaxSessionIDLength = 32;
constexpr int32_t PreMasterSize = 48;
// Bytes of the server's DH exponent: twice the strength of the RFC 7919 groups and more.
constexpr int32_t DHExponentSize = 128;
constexpr uint16_t EmptyRenegotiationInfoSCSV = 0x00FF;
constexpr uint16_t FallbackSCSV = 0x5600;
// Bytes of early data skipped for a client whose early data is declined (RFC 8446
// 4.2.10): what a server that took early data would allow in a ticket.
constexpr int32_t MaxSkippedEarlyData = 16384;
constexpr const char* SNoClientSignatureScheme =
    "The client's signature_algorithms name no scheme the server's certificate key can sign with";
constexpr const char* SIllegalClientKeyShare =
    "Illegal key share parameters were received in the ClientHello message";
constexpr const char* SNoUncompressedPointFormat =
    "The client's ec_point_formats leave out the uncompressed format its curves need";
} // namespace HxServerHandshakeLayerConsts

// The premaster secret of an RSA ClientKeyExchange, chosen without a branch on the
// decrypted bytes: `block` (the private operation's output, key-size bytes) when it is
// a PKCS#1 v1.5 type 2 block holding 48 bytes that begin with `major`.`minor`, else
// `fallback` (48 random bytes drawn before). A `valid` of false (a ciphertext of the
// wrong length, or no output) takes the fallback as well.
TBytes SelectRSAPreMaster(const TBytes& block, bool valid, uint8_t major, uint8_t minor,
                          const TBytes& fallback);

class TServerHandshakeLayer : public THandshakeLayer {
    TESSALY_CLASS(TServerHandshakeLayer, THandshakeLayer)
public:
    TServerHandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options);
    ~TServerHandshakeLayer() override;

    void InitHandshake() override;
    void ClearHandshakeState() override;
    // Sends a HelloRequest on an established connection (nothing while a handshake runs).
    void RestartHandshake() override;

    bool HelloRetrySent() const { return FHelloRetrySent; }
    THxSSLProtocol ClientVersion() const { return FClientVersion; }
    THxSSLSessionInfo* ResumedSession() const { return FResumedSession.get(); }
    const TBigInteger* DHPrime() const { return FDHPrime.get(); }
    THxKey* ECDHKey() const { return FECDHKey.get(); }
    // For tests: a fixed DH exponent instead of a drawn one.
    void SetDHPrivateForTest(const TBigInteger& value) {
        FDHPrivateForTest = std::make_unique<TBigInteger>(value);
    }

protected:
    void ProcessMessage(THandshakeMessage& message) override;
    void AfterMessage(THxHandshakeType type) override;
    std::unique_ptr<THandshakeProtocolService>
    CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) override;

private:
    bool MayArrive(THxHandshakeType type) const;
    void ProcessClientHello(THandshakeMessage& message);
    void ReadClientExtensions(THandshakeMessage& message);
    void FindResumableSession(const THandshakeMessage& clientHello);
    void SelectCipherSuite();
    void SelectCompression();
    // Fills LocalCertificates through the options' certificate event.
    void LoadLocalCertificates();
    bool KeyServes(THxSSLCipherAlgorithm suite) const;
    // A TLS 1.2 DHE or ECDHE suite needs a ServerKeyExchange signature under a scheme the
    // client lists; other suites and versions need none.
    bool SignatureSchemeServes(THxSSLCipherAlgorithm suite) const;
    // The first curve of the client's supported_groups this end computes on (x25519
    // stands for none found: callers check CurveOffered first).
    bool CurveOffered() const;

    void SendServerFlight();
    // ---- TLS 1.3
    TTls13HandshakeProtocol& Tls13() const;
    // Sets up the TLS 1.3 answer (supported_versions, none of the older extensions) and
    // checks the extensions a TLS 1.3 hello must carry.
    void PrepareTls13Answer();
    void SendTls13Flight();
    // The group of the server's share; sets HelloRetrySent when a retry is needed.
    void SelectKeyShareGroup();
    // Before the ServerHello: the CertificateVerify scheme exists (handshake_failure when
    // the client lists none that fits) and the client's share gives a secret
    // (illegal_parameter for a value of no use, an x25519 point of small order among them).
    void CheckTls13SignatureScheme();
    void ComputeTls13SharedSecret();
    void DeriveServerHandshakeKeys();
    void SendEncryptedExtensions();
    void SendServerHello();
    void SendServerKeyExchange();
    void SendCertificateRequest();
    void SendServerHelloDone();
    void SendNewSessionTicket();
    void ProcessClientKeyExchange(THandshakeMessage& message);
    void ProcessDHClientKeyExchange(THandshakeMessage& message);
    void ProcessECDHClientKeyExchange(THandshakeMessage& message);
    void ProcessRSAClientKeyExchange(THandshakeMessage& message);
    void AfterClientKeyExchange();
    void ProcessClientFinished(THandshakeMessage& message);
    void AfterClientFinished();
    THandshakeProtocolService& Service() const;
    void WipeKeyExchange();

    bool FHelloRetrySent = false;
    TBytes FPreMasterSecret;
    // The TLS 1.3 (EC)DHE secret, made before the ServerHello and used after it.
    TBytes FTls13SharedSecret;
    int32_t FCompressionMethodCount = 0;
    THxSSLProtocol FClientVersion = spSsl3;
    // The version bytes of the hello itself, which an RSA premaster secret repeats.
    uint8_t FLegacyMajor = 3;
    uint8_t FLegacyMinor = 0;
    std::unique_ptr<TBigInteger> FDHPrime;
    std::unique_ptr<TBigInteger> FDHGenerator;
    std::unique_ptr<TBigInteger> FDHPrivate;
    std::unique_ptr<TBigInteger> FDHPrivateForTest;
    std::shared_ptr<THxKey> FECDHKey;
    std::unique_ptr<THxSSLSessionInfo> FResumedSession;
    bool FSignatureAlgorithmsReceived = false;
    bool FSupportedGroupsReceived = false;
    bool FKeyShareReceived = false;
    // The hello offered method 0 / TLS_EMPTY_RENEGOTIATION_INFO_SCSV / TLS_FALLBACK_SCSV.
    bool FNullCompressionOffered = false;
    bool FRenegotiationSCSV = false;
    bool FFallbackSCSV = false;
    // The last ClientHello came after a finished handshake and was ignored.
    bool FHelloIgnored = false;
    THxSSLCipherAlgorithmArray FClientSuites;
    TBytes FClientSessionID;
};

} // namespace tessaly
