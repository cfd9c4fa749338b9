// The session of TLS inside TDS over the database road's instance of the TLS engine.
//
// The offer is what SQL Servers of every age accept: SSL 3.0 to TLS 1.2 and the 28
// suites below, without a server_name extension, so the ClientHello keeps its 512
// bytes. The certificate is still checked against a name (ExpectedHostName).

#include "tds/TdsTlsSession.h"

#include "pki/HxInstance.h"
#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxSecureController.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTLSExtensions.h"

namespace tessaly {

namespace TdsTlsSessionConsts {
constexpr const char* SServerCertificateFile = "The server certificate file \"%s\" cannot be used: %s";
constexpr const char* SServerCertificateEmpty = "it holds no certificate";
} // namespace TdsTlsSessionConsts

using namespace TdsTlsSessionConsts;

namespace {

// RSA key transport first, as the servers this road meets expect, then DHE and
// ECDHE. No anonymous, RC4, DES or ChaCha20 suite, nor TLS 1.3.
constexpr THxSSLCipherAlgorithm DatabaseRoadSuites[] = {caRSA_3DES_168_CBC_SHA,
                                                        caRSA_AES_128_CBC_SHA,
                                                        caRSA_AES_256_CBC_SHA,
                                                        caRSA_AES_128_CBC_SHA256,
                                                        caRSA_AES_256_CBC_SHA256,
                                                        caRSA_AES_128_GCM_SHA256,
                                                        caRSA_AES_256_GCM_SHA384,
                                                        caDHE_RSA_3DES_168_CBC_SHA,
                                                        caDHE_RSA_AES_128_CBC_SHA,
                                                        caDHE_RSA_AES_256_CBC_SHA,
                                                        caDHE_RSA_AES_128_CBC_SHA256,
                                                        caDHE_RSA_AES_256_CBC_SHA256,
                                                        caDHE_RSA_AES_128_GCM_SHA256,
                                                        caDHE_RSA_AES_256_GCM_SHA384,
                                                        caECDHE_RSA_3DES_168_CBC_SHA,
                                                        caECDHE_RSA_AES_128_CBC_SHA,
                                                        caECDHE_RSA_AES_256_CBC_SHA,
                                                        caECDHE_RSA_AES_128_CBC_SHA256,
                                                        caECDHE_RSA_AES_256_CBC_SHA384,
                                                        caECDHE_RSA_AES_128_GCM_SHA256,
                                                        caECDHE_RSA_AES_256_GCM_SHA384,
                                                        caECDHE_ECDSA_3DES_168_CBC_SHA,
                                                        caECDHE_ECDSA_AES_128_CBC_SHA,
                                                        caECDHE_ECDSA_AES_256_CBC_SHA,
                                                        caECDHE_ECDSA_AES_128_CBC_SHA256,
                                                        caECDHE_ECDSA_AES_256_CBC_SHA384,
                                                        caECDHE_ECDSA_AES_128_GCM_SHA256,
                                                        caECDHE_ECDSA_AES_256_GCM_SHA384};

} // namespace

// Freed in reverse order: the controller before what its options refer to.
struct TTdsTlsSession::TParts {
    THxSecurityOptions Options;
    TTLSHelloExtensions ClientHello;
    TTLSHelloExtensions ServerHello;
    std::unique_ptr<THxMemoryStorage> Trusted;
    std::unique_ptr<TSecureController> Controller;
};

TTdsTlsSession::TTdsTlsSession(const TTdsTlsSettings& settings, TWrite write, TRead read, TClose close,
                               TNeedCheck needCheck)
    : FParts(std::make_unique<TParts>()) {
    THxSecurityOptions& options = FParts->Options;
    options.Protocols = THxSSLProtocols{spSsl3, spTls1, spTls11, spTls12};
    options.SetCipherAlgorithms(
        THxSSLCipherAlgorithmArray(std::begin(DatabaseRoadSuites), std::end(DatabaseRoadSuites)));
    options.Compression = csNone;
    options.DisableInsertEmptyFragment = true;
    options.DisableCloseOnDestroy = true;
    options.OnNeedVerifyCertificate = [needCheck = std::move(needCheck)](bool& check) {
        check = !needCheck || needCheck();
    };
    options.Timeout = THxSecurityOptions::SecondsToTimeout(settings.TimeoutSeconds);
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
    controller.OnReceiveData = std::move(read);
    controller.OnClose = [close = std::move(close)](TObject*) {
        if (close)
            close();
    };
}

TTdsTlsSession::~TTdsTlsSession() = default;

void TTdsTlsSession::Connect() {
    FParts->Controller->Connect();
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
