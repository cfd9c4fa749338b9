#include "tls/HxSSLIOHandler.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "pki/HxX509Names.h"
#include "pki/SsoStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlStrings.h"
#include "tls/HxSecureSocket.h"
#include "transport/QvVioSocket.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

namespace {

bool SslIoTimeoutCode(int32_t code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT ||
           code == HxSecureControllerConsts::ReadTimeoutErrorCode;
}

// A read that waited out its time-out, in the TCP transport's words and code, so the
// layers above treat it as they treat a TCP read time-out.
SocketException SslIoReadTimeout() {
    return SocketException(Format(QvVioTcpConsts::SErrorOnDataReading, SocketErrorText(EAGAIN),
                                  int32_t(EAGAIN), int32_t(EAGAIN)),
                           EAGAIN);
}

// The session ended: the peer closed, with or without close_notify. The stream is at
// its end, which a read reports as 0, as a TCP read does.
bool SslIoSessionEnded(const EHxError& e) {
    return e.ErrorCode() == seConnectionClosed;
}

// Trims the blanks and control characters (codes up to 32) at both ends.
std::string SslIoTrim(const std::string& text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 32)
        ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.substr(start, end - start);
}

// `text` cut at each `separator`, each part trimmed, sorted without regard to letter
// case (ties in byte order, so equal lists sort alike).
std::vector<std::string> SslIoSubjectLines(const std::string& text, char separator, bool stateAlias) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        std::string line =
            SslIoTrim(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (stateAlias) {
            const size_t st = line.find("ST=");
            if (st != std::string::npos)
                line.replace(st, 3, "S=");
        }
        lines.push_back(std::move(line));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        const std::string la = LowerCase(a);
        const std::string lb = LowerCase(b);
        return la != lb ? la < lb : a < b;
    });
    return lines;
}

} // namespace

// ---- construction

TSSLIOHandler::TSSLIOHandler(TComponent* owner)
    : TQvIOHandler(owner), FHelloExtensions(std::make_unique<TTLSHelloExtensions>()),
      FCipherSuites(std::make_unique<THxSSLCipherSuites>()) {
    AddDefaultCipherSuites(*FCipherSuites, false);
    FSecurityOptions = std::make_unique<THxSSLSecurityOptions>(FHelloExtensions.get());
}

TSSLIOHandler::~TSSLIOHandler() {
    FreeInternalVio();
}

void TSSLIOHandler::SetCipherSuites(const THxSSLCipherSuites* value) {
    if (value != nullptr && value != FCipherSuites.get())
        FCipherSuites->Assign(value);
}

void TSSLIOHandler::SetSecurityOptions(const THxSSLSecurityOptions& value) {
    FSecurityOptions->Assign(&value);
}

void TSSLIOHandler::SetStorage(THxStorage* value) {
    if (value == FStorage)
        return;
    if (FStorage != nullptr)
        FStorage->RemoveFreeNotification(this);
    FStorage = value;
    if (FStorage != nullptr)
        FStorage->FreeNotification(this);
}

void TSSLIOHandler::SetInternalIOHandler(TQvIOHandler* value) {
    if (value == FInternalIOHandler)
        return;
    if (FInternalIOHandler != nullptr)
        FInternalIOHandler->RemoveFreeNotification(this);
    FreeInternalVio();
    FInternalIOHandler = value;
    if (FInternalIOHandler != nullptr)
        FInternalIOHandler->FreeNotification(this);
}

void TSSLIOHandler::Notification(TComponent* component, TOperation operation) {
    if (operation == opRemove && component != nullptr) {
        if (component == FStorage)
            FStorage = nullptr;
        if (component == FInternalIOHandler)
            SetInternalIOHandler(nullptr);
    }
    TQvIOHandler::Notification(component, operation);
}

void TSSLIOHandler::FreeInternalVio() {
    // The transport's destructor closes the internal handler's connection.
    std::unique_ptr<TQvVioHandler> vio = std::move(FInternalVio);
    vio.reset();
}

THxSSLClient* TSSLIOHandler::CurrentClient() const {
    std::lock_guard<std::mutex> guard(FCurrentLock);
    return FCurrentClient;
}

bool TSSLIOHandler::IsSecure() const {
    std::lock_guard<std::mutex> guard(FCurrentLock);
    return FCurrentClient != nullptr && FCurrentClient->GetIsSecure();
}

THxSSLClient* TSSLIOHandler::ClientOf(TObject* handle) {
    auto* client = dynamic_cast<THxSSLClient*>(handle);
    if (client == nullptr)
        throw EInvalidCast(RtlExceptionConsts::SInvalidCast);
    return client;
}

std::string TSSLIOHandler::GetProtocolName() {
    return HxSSLIOHandlerConsts::SProtocolName;
}

// ---- connect

std::unique_ptr<THxSSLClient> TSSLIOHandler::CreateClient(const std::string& hostname, int32_t port,
                                                          const THttpOptions* httpOptions,
                                                          const TProxyOptions* proxyOptions,
                                                          const TSSLOptions* sslOptions,
                                                          TIPVersion ipVersion) {
    auto client = std::make_unique<THxSSLClient>(nullptr);
    if (httpOptions != nullptr)
        client->SetHttpOptions(*httpOptions);
    if (proxyOptions != nullptr)
        client->SetProxyOptions(*proxyOptions);
    client->SetHostName(hostname);
    client->SetPort(port);
    client->SetCipherSuites(FCipherSuites.get());
    client->SetProtocols(FProtocols);
    client->SetEventsCallMode(ecDirectly);
    // The connection's time-out bounds the handshake that runs inside Connect, as it
    // bounds the rest of the connect (the client's own default is 30 s).
    if (ConnectTimeout() > 0)
        client->SetTimeout(ConnectTimeout());
    client->SetDisableInsertEmptyFragment(FDisableInsertEmptyFragment);
    client->ClientHelloExtensions().Assign(*FHelloExtensions);

    const TSSLOptions empty{};
    const TSSLOptions& ssl = sslOptions != nullptr ? *sslOptions : empty;
    THxSSLSecurityOptions& security = client->SecurityOptions();
    security.IgnoreServerCertificateValidity = ssl.IgnoreServerCertificateValidity();
    security.IgnoreServerCertificateConstraints = ssl.IgnoreServerCertificateConstraints();
    security.IgnoreServerCertificateInsecurity = ssl.IgnoreServerCertificateInsecurity();
    security.TrustServerCertificate = ssl.TrustServerCertificate();
    security.TrustSelfSignedCertificate = ssl.TrustSelfSignedCertificate();
    // Empty: the client checks the certificate against the host it connects to.
    security.ServerName = ssl.ServerName();

    if (!ssl.WalletPath().empty()) {
        // Owned by the client, which frees it with itself.
        auto* wallet = new TSsoFileStorage(client.get());
        try {
            wallet->SetLocation(ssl.WalletPath());
        } catch (...) {
            delete wallet;
            throw;
        }
        client->SetStorage(wallet);
    } else if (FStorage == nullptr) {
        client->SetStorage(new THxMemoryStorage(client.get(), TunnelInstance()));
    } else {
        client->SetStorage(FStorage);
        client->SetCACertName(FCACertName);
        client->SetCertName(FCertName);
    }

    // A wallet is read only when a file's certificate joins it.
    THxStorage* storage = client->Storage();
    if (client->CACertName().empty() && !ssl.CA().empty()) {
        std::shared_ptr<THxCertificateList> certificates = storage->GetCertificates();
        auto certificate = THxCertificate::Create(storage->Instance());
        certificate->ImportFromFile(ssl.CA());
        // The count includes the new item.
        certificate->SetName(HxSSLIOHandlerConsts::SCACertPrefix + std::to_string(certificates->Count() + 1));
        certificates->Add(certificate);
        client->SetCACertName(certificate->Name());
    }
    if (client->CertName().empty() && !ssl.Cert().empty()) {
        std::shared_ptr<THxCertificateList> certificates = storage->GetCertificates();
        auto certificate = THxCertificate::Create(storage->Instance());
        certificate->ImportFromFile(ssl.Cert());
        if (!ssl.Key().empty())
            certificate->GetKey()->ImportFromFile(ssl.Key(), ssl.KeyPassword());
        certificate->SetName(HxSSLIOHandlerConsts::SCertPrefix + std::to_string(certificates->Count() + 1));
        certificates->Add(certificate);
        client->SetCertName(certificate->Name());
    }
    // A CA certificate of the user's does not switch IgnoreServerCertificateInsecurity
    // on: a chain signed with SHA-1 passes only when the user asked for that.

    client->SetIPVersion(ipVersion);
    const std::string expectedSubject = ssl.ServerCertDN();
    // Runs on the handshake's thread (the client calls its events directly).
    client->OnServerCertificateValidation = [this, expectedSubject](TObject*, THxCertificate* certificate,
                                                                    const THxCertificateArray& list,
                                                                    THxCertificateStatusSet& errors) {
        CheckServerCertificateSubject(expectedSubject, certificate, list, errors);
        if (OnServerCertificateValidation)
            OnServerCertificateValidation(this, certificate, list, errors);
    };
    return client;
}

std::unique_ptr<TObject> TSSLIOHandler::Connect(const std::string& hostname, int32_t port,
                                                const THttpOptions* httpOptions,
                                                const TProxyOptions* proxyOptions,
                                                const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                                                TIPVersion ipVersion) {
    if (FInternalIOHandler != nullptr) {
        FreeInternalVio();
        auto vio = std::make_unique<TQvVioHandler>(hostname, port, FInternalIOHandler, httpOptions,
                                                   proxyOptions, sslOptions, sshOptions, ipVersion);
        // The connection's time-out bounds the inner connect too (an SSH login under
        // TLS would otherwise wait the inner handler's own default).
        if (ConnectTimeout() > 0)
            vio->SetTimeout(ConnectTimeout());
        // A failed connect frees this transport only: the internal handler belongs to
        // whoever set it, who frees it.
        vio->Connect();
        FInternalVio = std::move(vio);
    }
    std::unique_ptr<THxSSLClient> client;
    try {
        client = CreateClient(hostname, port, httpOptions, proxyOptions, sslOptions, ipVersion);
        if (FInternalVio) {
            // No socket to read in the background: the session reads the internal
            // transport itself, one record at a time.
            client->SetUseAsyncReceive(false);
            THxSSLClientUtils::InitWithHandlers(
                client.get(),
                [this](uint8_t* data, int32_t offset, int32_t count) {
                    return ReadFromInternal(data, offset, count);
                },
                [this](const uint8_t* data, int32_t offset, int32_t count) {
                    WriteToInternal(data, offset, count);
                });
            client->SetIsSecure(true);
        } else {
            client->Connect();
            // A caller that makes its own CONNECT through an HTTP proxy (the HTTP client)
            // has the transport reach only the proxy, and starts TLS itself once the
            // proxy has opened the way to the server.
            const bool callerTunnels = proxyOptions != nullptr && proxyOptions->IgnoreHttpProxy() &&
                                       !proxyOptions->Hostname().empty() &&
                                       proxyOptions->SocksVersion() == svNoSocks;
            if (!callerTunnels)
                client->SetIsSecure(true);
        }
    } catch (...) {
        client.reset();
        FreeInternalVio();
        throw;
    }
    {
        std::lock_guard<std::mutex> guard(FCurrentLock);
        FCurrentClient = client.get();
    }
    return client;
}

void TSSLIOHandler::Disconnect(TObject* handle) {
    THxSSLClient* client = ClientOf(handle);
    {
        std::lock_guard<std::mutex> guard(FCurrentLock);
        if (FCurrentClient == client)
            FCurrentClient = nullptr;
    }
    try {
        client->SetConnected(false);
    } catch (...) {
        FreeInternalVio();
        throw;
    }
    FreeInternalVio();
}

// ---- the internal stream

int32_t TSSLIOHandler::ReadFromInternal(uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FInternalVio)
        return 0;
    const int32_t n = FInternalVio->ReadNoWait(buffer, offset, count);
    if (n > 0)
        return n;
    // A time-out keeps the session: the bytes of a record read so far stay, the next
    // read goes on. Only the end of the internal stream ends it.
    const int32_t code = FInternalVio->LastError();
    if (SslIoTimeoutCode(code))
        throw SslIoReadTimeout();
    if (code != 0)
        throw SocketException(FInternalVio->LastErrorMessage(), code);
    return 0;
}

void TSSLIOHandler::WriteToInternal(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (!FInternalVio)
        return;
    const int32_t n = FInternalVio->Write(buffer, offset, count);
    if (n == count)
        return;
    const std::string message = FInternalVio->LastErrorMessage();
    throw SocketException(message.empty() ? std::string(QvVioConsts::SVioError) : message,
                          FInternalVio->LastError() != 0 ? FInternalVio->LastError() : EIO);
}

// ---- data

namespace {

// The failure of a read or write as the transports report theirs: a time-out with the
// TCP transport's words, any other failure as a SocketException with its own text.
[[noreturn]] void SslIoRaiseTransportFailure(bool reading) {
    try {
        throw;
    } catch (const SocketException& e) {
        if (reading && SslIoTimeoutCode(e.ErrorCode()))
            throw SslIoReadTimeout();
        throw SocketException(e.Message(), e.ErrorCode() != 0 ? e.ErrorCode() : EIO);
    } catch (const EInvalidCast&) {
        throw;
    } catch (const Exception& e) {
        throw SocketException(e.Message(), EIO);
    }
}

} // namespace

int32_t TSSLIOHandler::ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) {
    THxSSLClient* client = ClientOf(handle);
    try {
        return client->ReadBuffer(buffer + offset, count);
    } catch (const EHxError& e) {
        if (SslIoSessionEnded(e))
            return 0;
        SslIoRaiseTransportFailure(true);
    } catch (...) {
        SslIoRaiseTransportFailure(true);
    }
}

int32_t TSSLIOHandler::Read(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) {
    THxSSLClient* client = ClientOf(handle);
    try {
        return client->ReadBufferFully(buffer + offset, count);
    } catch (const EHxError& e) {
        if (SslIoSessionEnded(e))
            return 0;
        SslIoRaiseTransportFailure(true);
    } catch (...) {
        SslIoRaiseTransportFailure(true);
    }
}

int32_t TSSLIOHandler::Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count) {
    THxSSLClient* client = ClientOf(handle);
    try {
        return client->WriteBuffer(buffer + offset, count);
    } catch (...) {
        SslIoRaiseTransportFailure(false);
    }
}

bool TSSLIOHandler::WaitForData(TObject* handle, int32_t timeoutMs) {
    THxSSLClient* client = ClientOf(handle);
    // -1 waits without limit, as on every transport (the TLS client would only poll).
    if (timeoutMs < 0)
        timeoutMs = INT32_MAX;
    // Over the internal stream nothing reads in the background: records still on the
    // way are waited for on the internal transport.
    if (FInternalVio && dynamic_cast<TSecureSocket*>(client->Connection()) == nullptr &&
        client->Connected()) {
        if (client->BytesAvailable() > 0)
            return true;
        return FInternalVio->WaitForData(timeoutMs);
    }
    return client->WaitForData(timeoutMs);
}

bool TSSLIOHandler::GetConnected(TObject* handle) {
    // Bytes the session decrypted before its transport ended are still to be read.
    THxSSLClient* client = ClientOf(handle);
    return client->Connected() || client->BytesAvailable() > 0;
}

int32_t TSSLIOHandler::GetTimeout(TObject* handle) {
    return ClientOf(handle)->Timeout();
}

void TSSLIOHandler::SetTimeout(TObject* handle, int32_t value) {
    THxSSLClient* client = ClientOf(handle);
    client->SetTimeout(value);
    // Reads of the internal stream wait on its own transport's time-out.
    if (FInternalVio && dynamic_cast<TSecureSocket*>(client->Connection()) == nullptr)
        FInternalVio->SetTimeout(value);
}

void TSSLIOHandler::Shutdown(TObject* handle) {
    THxSSLClient* client = ClientOf(handle);
    // The reader waits on the transport's bytes, not on the session: ending the session
    // from here would race the reader over the session's state, while a shut-down
    // transport gives the reader the end of the stream on its own thread.
    if (auto* socket = dynamic_cast<TSecureSocket*>(client->Connection())) {
        if (TQvVio* vio = socket->Vio())
            vio->Shutdown();
        return;
    }
    if (FInternalVio)
        FInternalVio->Shutdown();
}

void TSSLIOHandler::SetIsSecure(TObject* handle, bool value) {
    ClientOf(handle)->SetIsSecure(value);
}

bool TSSLIOHandler::GetIsSecure(TObject* handle) {
    return ClientOf(handle)->GetIsSecure();
}

void TSSLIOHandler::Renegotiate(TObject* handle) {
    ClientOf(handle)->Renegotiate();
}

// ---- the server certificate's subject

void TSSLIOHandler::CheckServerCertificateSubject(const std::string& expected, THxCertificate* certificate,
                                                  const THxCertificateArray& list,
                                                  THxCertificateStatusSet& errors) {
    if (expected.empty())
        return;
    if (certificate == nullptr) {
        errors.Include(csInvalidSubjectName);
        return;
    }
    if (list.empty()) {
        errors.Include(csUnknownCriticalExtension);
        return;
    }
    const std::vector<std::string> actual =
        SslIoSubjectLines(certificate->GetSubjectName()->GetText(), ';', false);
    const std::vector<std::string> wanted = SslIoSubjectLines(expected, ',', true);
    if (actual != wanted)
        errors.Include(csInvalidSubjectName);
}

} // namespace tessaly
