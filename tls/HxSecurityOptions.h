#pragma once
// The options of one TLS session: which versions and suites to offer, which end this
// is, how to check the peer's certificate, which hello extensions to send and where the
// received ones go, the time-out, the session to resume, the server's ticket and
// renegotiation settings, and the callbacks through which the layers ask their owner
// for certificates, revocation lists and ticket keys.
//
// A plain record: the layers read the fields directly while the handshake runs, and
// only the handshake writes three of them (SessionTicketLifetime, ExpectedHostName,
// OrderCertificateChain). No lock guards it: the owner fills it before the session and
// leaves it alone while a session uses it.
//
// Ownership: the options own their cipher array and host name only. The certificate,
// storage, name list, extension lists and session are references, copied as references
// by Assign: whoever sets them keeps and frees them, and must keep them alive as long as
// any session created over these options (or a copy of them) runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/HxCertificateStatus.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/RtlClasses.h"
#include "tls/HxSSLTypes.h"

namespace tessaly {

class THxCertificate;
class THxCRL;
class THxStorage;
class THxDistinguishedNameList;
class THxGeneralNames;
class TTLSHelloExtensions;

using THxCertificateArray = std::vector<std::shared_ptr<THxCertificate>>;

// Asked for the local certificate: at a client end with the server's acceptable
// authorities, at a server end with none; the handler puts the certificate (with its
// private key) into `CertList`.
using THxOnCertificateRequest =
    std::function<void(const THxDistinguishedNameList* Acceptable, THxCertificateArray& CertList)>;
// Asked before the peer's chain is checked; false skips the check.
using THxOnNeedVerifyCertificate = std::function<void(bool& NeedVerify)>;
// Gives a revocation list for a distribution point (null when there is none); Update
// asks for a newer one. The same type as the certificate library's, which the chain
// check is handed, so that both headers can be used together.
using THxObtainCRLEvent = std::function<void(TObject* Sender, const THxGeneralNames& DistributionPointName,
                                             bool Update, std::shared_ptr<THxCRL>& CRL)>;
// Called at the end of every check of the peer's chain with the status set found so far,
// which the handler may change.
using THxRemoteCertificateValidationEvent =
    std::function<void(TObject* Sender, THxCertificate* RemoteCertificate,
                       const THxCertificateArray& CertificateList, THxCertificateStatusSet& Errors)>;
using THxCreateNewSessionTicketEvent = std::function<void(TObject* Sender, THxSSLSessionInfo* SessionInfo,
                                                          THxNewSessionTicket* NewSessionTicket)>;
using THxDecodeTicketEvent = std::function<void(TObject* Sender, THxNewSessionTicket* NewSessionTicket,
                                                THxSSLSessionInfo* NewSessionInfo, bool& IsValid)>;
// Given one line of the session's key log, in the NSS key-log format that protocol
// analysers read, without the line end: "CLIENT_RANDOM <client random> <master secret>"
// below TLS 1.3; under TLS 1.3 CLIENT_HANDSHAKE_TRAFFIC_SECRET,
// SERVER_HANDSHAKE_TRAFFIC_SECRET, CLIENT_TRAFFIC_SECRET_0, SERVER_TRAFFIC_SECRET_0 and
// EXPORTER_SECRET, each with the client random; bytes in lower-case hexadecimal.
// SENSITIVE: every line is a key that decrypts the session. The engine never logs keys
// on its own (no default, no environment variable); set this only to debug or test a
// session, and keep what it writes as secret as the session.
using THxKeyLogEvent = std::function<void(const std::string& Line)>;

namespace HxSecurityOptionsConsts {
constexpr int32_t DefaultMinDHEKeyLength = 1024;
constexpr int32_t DefaultSessionTicketLifetime = 600;
// Seven days: the longest ticket lifetime TLS allows.
constexpr int32_t MaxSessionTicketLifetime = 604800;
constexpr int32_t MinRecordSizeLimit = 64;
constexpr int32_t MaxRecordSizeLimit = 16385;
} // namespace HxSecurityOptionsConsts

class THxSecurityOptions : public TPersistent {
    TESSALY_CLASS(THxSecurityOptions, TPersistent)
public:
    THxSecurityOptions();

    // A copy of `value`: later changes to the caller's array do not reach the options.
    void SetCipherAlgorithms(const THxSSLCipherAlgorithmArray& value) { CipherAlgorithms = value; }
    // Milliseconds of a time-out in seconds, computed in 64 bits and capped at INT32_MAX
    // instead of wrapping; 0 and below mean no limit.
    static int32_t SecondsToTimeout(int64_t seconds);
    // What a session needs before its first step: a protocol (else
    // seNormalConnectionIsNotSupported), a suite (else seInvalidCipherAlgorithm) and, at a
    // server end, a certificate handler (else seServerCertificateNotSpecified).
    void CheckCanStart() const;
    // The lifetime as a handshake uses it: at most seven days.
    void CapSessionTicketLifetime();

    // Offered (client) or accepted (server) suites, in order of preference.
    THxSSLCipherAlgorithmArray CipherAlgorithms;
    THxCompression Compression = csNone;
    THxSSLProtocols Protocols;
    THxSSLConnectionEnd ConnectionEnd = ceClient;
    THxOnCertificateRequest OnCertificateRequest;
    THxRemoteCertificateValidationEvent OnRemoteCertificateValidation;
    // Unassigned: no revocation check.
    THxObtainCRLEvent OnObtainCRL;
    // Unassigned: the chain is checked.
    THxOnNeedVerifyCertificate OnNeedVerifyCertificate;
    // The root the peer's chain is verified against, when set. Not owned.
    THxCertificate* CACertificate = nullptr;
    // Where roots are looked up after the system's when CACertificate is unset. Not owned.
    THxStorage* TrustedStorage = nullptr;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool IgnoreServerCertificateValidity = false;
    // A lone self-signed certificate is accepted, and without a name check: anyone can
    // write any name into one, so this is an explicit opt-out like
    // TrustServerCertificate. (One pinned in the trust sources needs no option and has
    // its name checked.)
    bool TrustSelfSignedCertificate = false;
    // The peer's chain is accepted unchecked: no validation event either.
    bool TrustServerCertificate = false;
    // Set by the client handshake before the chain check: the name the certificate must carry.
    std::string ExpectedHostName;
    // Set by the client handshake before the chain check: order the chain by issuer.
    bool OrderCertificateChain = false;
    bool DisableInsertEmptyFragment = false;
    bool DisableCloseSocketOnShutdownAlert = false;
    // True: freeing the session controller neither closes the session nor calls its
    // close callback.
    bool DisableCloseOnDestroy = false;
    // True: application data is read from the pipe that background reception fills.
    bool UseAsyncReceive = false;
    // True: background reception starts with the session, and a server end does not
    // start its handshake on its own.
    bool StartAsyncReceive = false;
    // Bits; a DHE ServerKeyExchange whose prime has fewer is refused (the server's
    // public value is held to its range, 2 ... p - 2, not to a length).
    int32_t MinDHEKeyLength = HxSecurityOptionsConsts::DefaultMinDHEKeyLength;
    // Below TLS 1.3: a client end renegotiates by itself past 2^24 records under one key.
    bool UseClientInitiatedRenegotiation = false;
    // Milliseconds; the longest wait for data from the peer.
    int32_t Timeout = 0;
    THxExtendedMasterSecretMode ExtendedMasterSecretMode = emsmAllow;
    // Client: what the ClientHello carries (required); server: what the client sent. Not owned.
    TTLSHelloExtensions* ClientHelloExtensions = nullptr;
    // Client: what the ServerHello and EncryptedExtensions carried; server: what it sends.
    // Not owned.
    TTLSHelloExtensions* ServerHelloExtensions = nullptr;
    // The session to resume and where the negotiated one is recorded. Not owned.
    THxSSLSessionInfo* SessionInfo = nullptr;
    // Server: a ClientHello on an established connection (below TLS 1.3) renegotiates.
    bool AllowRenegotiation = false;
    // Server: above 0, answered to a client's record-size-limit extension (64 to 16,385).
    int32_t RecordSizeLimit = 0;
    // Server: the authorities a TLS 1.2 CertificateRequest names (null: none). Not owned.
    THxDistinguishedNameList* CertificateAuthorities = nullptr;
    // Server: ask for the client's certificate. A client may answer with none: that
    // passes unless OnRemoteCertificateValidation objects (its status set non-empty).
    bool RequestClientCertificate = false;
    // Seconds: the lifetime of issued tickets and the oldest ticket accepted.
    int32_t SessionTicketLifetime = HxSecurityOptionsConsts::DefaultSessionTicketLifetime;
    int32_t NewSessionTicketCount = 0;
    // Server, TLS 1.3: the groups accepted for key exchange.
    THxKExNamedGroupTypes KExNamedGroups;
    THxAfterClientHelloMessageEvent AfterClientHelloMessage;
    THxCreateNewSessionTicketEvent OnCreateNewSessionTicket;
    THxDecodeTicketEvent OnDecodeTicket;
    THxGetTicketNameAndPasswordEvent OnGetTicketNameAndPassword;
    THxGetPasswordByTicketNameEvent OnGetPasswordByTicketName;
    // Unassigned (the default): no key log. See THxKeyLogEvent: the lines are secrets.
    THxKeyLogEvent OnKeyLog;

protected:
    void AssignTo(TPersistent* dest) const override;
};

} // namespace tessaly
