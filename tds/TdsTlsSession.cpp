// The session of TLS inside TDS over the database road's instance of the TLS engine.
//
// The offer is TLS 1.2, the highest version TLS inside PRELOGIN carries (a TLS 1.3
// server sends tickets after its handshake, which a login-only session would read as
// TDS), with forward-secret AEAD suites first, and no server_name extension, so the
// ClientHello keeps its 512 bytes. The certificate is still checked against a name
// (ExpectedHostName). TLS 1.0, 1.1 and the 3DES suites stay for old servers behind
// AllowLegacyTls; SSL 3.0 is never offered.

#include "tds/TdsTlsSession.h"

#include <algorithm>
#include <cerrno>

#include "pki/HxCertificateStatus.h"
#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "tds/TdsConsts.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxSecureController.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvVio.h"

namespace tessaly {

namespace TdsTlsSessionConsts {
constexpr const char* SServerCertificateFile = "The server certificate file \"%s\" cannot be used: %s";
constexpr const char* SServerCertificateEmpty = "it holds no certificate";
constexpr const char* SServerChoseVersion = "%s: this client offered %s, the server chose %s%s";
constexpr const char* SServerRefusedOffer =
    "%s: this client offered %s, the server refused it with the alert %s%s";
constexpr const char* SLegacyHint = " (a server that speaks only TLS 1.0 or 1.1 needs AllowLegacyTLS=True)";
constexpr const char* SServerEndedHandshake =
    "%s: the server ended the connection during the TLS handshake without an answer, as a server does "
    "that has no cipher suite (or TLS version) in common with this client, which offered %s%s";
constexpr const char* SServerRequiresEncryption =
    "The server requires encryption, and its certificate did not pass the check against the trusted "
    "roots: %s%s";
constexpr const char* STrustHint =
    ". Add ServerCertificate=<file of the CA certificate that issued it> to "
    "trust that CA, or TrustServerCertificate=True to encrypt without the check";
constexpr const char* SNameHint = ". Add HostNameInCertificate=<the name the certificate carries>, or "
                                  "TrustServerCertificate=True to encrypt without the check";
} // namespace TdsTlsSessionConsts

using namespace TdsTlsSessionConsts;

namespace {

// Forward-secret AEAD first, then forward-secret CBC, then RSA key transport for
// servers without ECDHE or DHE. No anonymous, RC4, DES, 3DES or ChaCha20 suite.
constexpr THxSSLCipherAlgorithm DatabaseRoadSuites[] = {
    caECDHE_ECDSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_ECDSA_AES_256_GCM_SHA384,
    caECDHE_RSA_AES_256_GCM_SHA384,   caDHE_RSA_AES_128_GCM_SHA256,   caDHE_RSA_AES_256_GCM_SHA384,
    caECDHE_ECDSA_AES_128_CBC_SHA256, caECDHE_RSA_AES_128_CBC_SHA256, caECDHE_ECDSA_AES_256_CBC_SHA384,
    caECDHE_RSA_AES_256_CBC_SHA384,   caECDHE_ECDSA_AES_128_CBC_SHA,  caECDHE_RSA_AES_128_CBC_SHA,
    caECDHE_ECDSA_AES_256_CBC_SHA,    caECDHE_RSA_AES_256_CBC_SHA,    caDHE_RSA_AES_128_CBC_SHA256,
    caDHE_RSA_AES_256_CBC_SHA256,     caDHE_RSA_AES_128_CBC_SHA,      caDHE_RSA_AES_256_CBC_SHA,
    caRSA_AES_128_GCM_SHA256,         caRSA_AES_256_GCM_SHA384,       caRSA_AES_128_CBC_SHA256,
    caRSA_AES_256_CBC_SHA256,         caRSA_AES_128_CBC_SHA,          caRSA_AES_256_CBC_SHA};

// What an old server may have and nothing else: offered last, and only on request.
constexpr THxSSLCipherAlgorithm LegacySuites[] = {caECDHE_ECDSA_3DES_168_CBC_SHA,
                                                  caECDHE_RSA_3DES_168_CBC_SHA, caDHE_RSA_3DES_168_CBC_SHA,
                                                  caRSA_3DES_168_CBC_SHA};

// Record and handshake bytes of the server's first answer.
constexpr uint8_t RecordAlert = 21;
constexpr uint8_t RecordHandshake = 22;
constexpr uint8_t HandshakeServerHello = 2;
// Record header (5), then an alert's level and description, or a handshake header (4)
// and the ServerHello's version.
constexpr size_t FirstAnswerSize = 11;

std::string VersionName(uint8_t major, uint8_t minor) {
    if (major == 3 && minor == 0)
        return "SSL 3.0";
    if (major == 3 && minor >= 1 && minor <= 4)
        return "TLS 1." + std::to_string(minor - 1);
    return Format("the unknown version %d.%d", int32_t(major), int32_t(minor));
}

std::string AlertName(uint8_t code) {
    static constexpr struct {
        uint8_t Code;
        const char* Name;
    } names[] = {{10, "unexpected_message"},     {20, "bad_record_mac"},        {40, "handshake_failure"},
                 {42, "bad_certificate"},        {47, "illegal_parameter"},     {50, "decode_error"},
                 {70, "protocol_version"},       {71, "insufficient_security"}, {80, "internal_error"},
                 {86, "inappropriate_fallback"}, {109, "missing_extension"},    {112, "unrecognized_name"}};
    for (const auto& n : names)
        if (n.Code == code)
            return Format("%s (%d)", n.Name, int32_t(code));
    return Format("%d", int32_t(code));
}

bool IsCertificateFault(THxErrorCode code) {
    const THxErrorCode* begin = std::begin(CertificateStatusErrorCodes);
    const THxErrorCode* end = std::end(CertificateStatusErrorCodes);
    return code != seSuccess && std::find(begin, end, code) != end;
}

} // namespace

// Freed in reverse order: the controller before what its options refer to.
struct TTdsTlsSession::TParts {
    TTdsTlsSettings Settings;
    // The first bytes the server sent: what it chose, or the alert it refused with.
    uint8_t FirstAnswer[FirstAnswerSize] = {};
    size_t FirstAnswerCount = 0;
    THxSecurityOptions Options;
    TTLSHelloExtensions ClientHello;
    TTLSHelloExtensions ServerHello;
    std::unique_ptr<THxMemoryStorage> Trusted;
    std::unique_ptr<TSecureController> Controller;
};

TTdsTlsSession::TTdsTlsSession(const TTdsTlsSettings& settings, TWrite write, TRead read, TClose close,
                               TNeedCheck needCheck)
    : FParts(std::make_unique<TParts>()) {
    FParts->Settings = settings;
    THxSecurityOptions& options = FParts->Options;
    THxSSLCipherAlgorithmArray suites(std::begin(DatabaseRoadSuites), std::end(DatabaseRoadSuites));
    if (settings.AllowLegacyTls) {
        options.Protocols = THxSSLProtocols{spTls1, spTls11, spTls12};
        suites.insert(suites.end(), std::begin(LegacySuites), std::end(LegacySuites));
    } else {
        options.Protocols = THxSSLProtocols{spTls12};
    }
    options.SetCipherAlgorithms(suites);
    options.Compression = csNone;
    options.DisableInsertEmptyFragment = true;
    options.DisableCloseOnDestroy = true;
    options.OnNeedVerifyCertificate = [needCheck = std::move(needCheck)](bool& check) {
        check = !needCheck || needCheck();
    };
    options.Timeout = settings.TimeoutMs > 0 ? settings.TimeoutMs : THxSecurityOptions::SecondsToTimeout(0);
    options.TrustSelfSignedCertificate = settings.TrustSelfSignedCertificate;
    // Without a server_name extension the handshake leaves this as it is.
    options.ExpectedHostName = settings.ExpectedHostName;
    if (!settings.ServerCertificate.empty()) {
        const std::string& path = settings.ServerCertificate;
        FParts->Trusted = std::make_unique<THxMemoryStorage>(nullptr, DatabaseRoadInstance());
        try {
            FParts->Trusted->ImportCertificates(path, "");
        } catch (const Exception& e) {
            throw Exception(FormatArgs, SServerCertificateFile, path, e.Message());
        }
        if (FParts->Trusted->GetCertificates()->Count() == 0)
            throw Exception(FormatArgs, SServerCertificateFile, path, std::string(SServerCertificateEmpty));
        options.TrustedStorage = FParts->Trusted.get();
    }
    FParts->ClientHello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    FParts->ClientHello.Add(new TTLSRenegotiationIndicationExtension());
    FParts->ClientHello.Add(new TTLSExtendedMasterSecretExtension());
    options.ClientHelloExtensions = &FParts->ClientHello;
    options.ServerHelloExtensions = &FParts->ServerHello;
    FParts->Controller = std::make_unique<TSecureController>(
        &options, HandshakeLayerClass<TClientHandshakeLayer>(), DatabaseRoadInstance().Random());
    TSecureController& controller = *FParts->Controller;
    controller.OnSendData = std::move(write);
    controller.OnReceiveData = [parts = FParts.get(), read = std::move(read)](uint8_t* data, int32_t offset,
                                                                              int32_t count) {
        const int32_t n = read(data, offset, count);
        if (n > 0 && parts->FirstAnswerCount < FirstAnswerSize) {
            const size_t take = std::min(FirstAnswerSize - parts->FirstAnswerCount, size_t(n));
            std::copy_n(data + offset, take, parts->FirstAnswer + parts->FirstAnswerCount);
            parts->FirstAnswerCount += take;
        }
        return n;
    };
    controller.OnClose = [close = std::move(close)](TObject*) {
        if (close)
            close();
    };
}

TTdsTlsSession::~TTdsTlsSession() = default;

void TTdsTlsSession::Connect() {
    try {
        FParts->Controller->Connect();
    } catch (const EHxError& e) {
        const std::string told = Explained(e);
        if (told.empty())
            throw;
        throw EHxError::CreateFmt("%s", e.ErrorCode(), told);
    } catch (const Exception& e) {
        // The end of the connection before any TLS answer: a server that finds nothing
        // in common with the ClientHello may just hang up, and the bare close says
        // nothing of why. The failure keeps its class (the protocol's socket-error
        // handler chose it).
        if (FParts->FirstAnswerCount > 0 || e.Message() != TdsConsts::SConnectionGracefullyClosed)
            throw;
        const TTdsTlsSettings& s = FParts->Settings;
        std::unique_ptr<Exception> told = e.Clone();
        told->SetMessage(Format(SServerEndedHandshake, e.Message(),
                                s.AllowLegacyTls ? "TLS 1.0 to 1.2" : "TLS 1.2",
                                s.AllowLegacyTls ? "" : SLegacyHint));
        told->Raise();
    }
}

bool TTdsTlsSession::RanOutOfTime(const Exception& e) {
    if (const auto* tls = dynamic_cast<const EHxError*>(&e))
        return tls->ErrorCode() == seConnectionTimeout || tls->ErrorCode() == seTimeoutSession;
    if (const auto* socket = dynamic_cast<const SocketException*>(&e)) {
        const int32_t code = socket->ErrorCode();
        return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT ||
               code == HxSecureControllerConsts::ReadTimeoutErrorCode;
    }
    return false;
}

std::string TTdsTlsSession::Explained(const EHxError& e) const {
    const TParts& p = *FParts;
    const TTdsTlsSettings& s = p.Settings;
    if (IsCertificateFault(e.ErrorCode())) {
        if (!s.ServerRequiresEncryption)
            return "";
        const char* hint = "";
        if (e.ErrorCode() == seInvalidSubjectName)
            hint = SNameHint;
        else if (s.ServerCertificate.empty())
            hint = STrustHint;
        return Format(SServerRequiresEncryption, e.Message(), hint);
    }
    const std::string offered = s.AllowLegacyTls ? "TLS 1.0 to 1.2" : "TLS 1.2";
    const uint8_t* first = p.FirstAnswer;
    if (e.ErrorCode() == seFailureAlert && p.FirstAnswerCount >= 7 && first[0] == RecordAlert) {
        const bool versions = first[6] == 70 || first[6] == 40;
        return Format(SServerRefusedOffer, e.Message(), offered, AlertName(first[6]),
                      versions && !s.AllowLegacyTls ? SLegacyHint : "");
    }
    if (e.ErrorCode() == seNotAgreeOnProtocol && p.FirstAnswerCount >= FirstAnswerSize &&
        first[0] == RecordHandshake && first[5] == HandshakeServerHello) {
        const bool old = first[9] == 3 && (first[10] == 1 || first[10] == 2);
        return Format(SServerChoseVersion, e.Message(), offered, VersionName(first[9], first[10]),
                      old && !s.AllowLegacyTls ? SLegacyHint : "");
    }
    return "";
}

int32_t TTdsTlsSession::Send(const uint8_t* buffer, int32_t offset, int32_t count) {
    return FParts->Controller->Send(buffer, offset, count);
}

int32_t TTdsTlsSession::Receive(uint8_t* buffer, int32_t offset, int32_t count, TTdsTlsReceiveStatus& status,
                                std::string& message) {
    status = trsData;
    TSecureController& controller = *FParts->Controller;
    try {
        return controller.Receive(buffer, offset, count);
    } catch (const EHxError& e) {
        // Nothing came from the transport (a time-out, the peer gone), or the session
        // ended cleanly before: the transport's own error says what happened.
        if (e.ErrorCode() == seConnectionClosed && !controller.GetLastError()) {
            status = trsTransport;
            return 0;
        }
        message = e.Message();
    } catch (const Exception& e) {
        message = e.Message();
    }
    status = trsFailed;
    return 0;
}

bool TTdsTlsSession::DataBuffered() const {
    return FParts->Controller->GetDataAvailable() > 0;
}

bool TTdsTlsSession::RecordCut() const {
    return FParts->Controller->RecordPartlyRead();
}

std::string TTdsTlsSession::ProtocolName() const {
    switch (FParts->Controller->RecordLayer().HandshakeLayer()->GetProtocol()) {
    case spSsl3:
        return "SSLv3";
    case spTls1:
        return "TLSv1";
    case spTls11:
        return "TLSv1.1";
    case spTls12:
        return "TLSv1.2";
    default:
        return "TLSv1.3";
    }
}

std::string TTdsTlsSession::CipherSuiteName() const {
    return TCipherSuites::CipherSuiteToName(FParts->Controller->GetSessionInfo().CipherAlgorithm());
}

} // namespace tessaly
