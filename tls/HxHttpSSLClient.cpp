/*
 * Connects the HTTP client's TLS interfaces to THxSSLClient and its options. Options travel as
 * IHxSSLClientOptions, so the methods that receive them cast back to the concrete class and must
 * cope with a failed cast. A new client takes the connection parameters first, then the TLS
 * options, and last the transport it may be given. Once it has a session, that can be detached
 * with CopySessionInfo or handed straight to another client with CopySessionFrom.
 * HxHttpSSLClientInitialize has to run before the transport library can create either class.
 */
#include "tls/HxHttpSSLClient.h"

#include "pki/HxStorage.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlTypeInfo.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

// ---- THxHttpSSLClientOptions

THxHttpSSLClientOptions::THxHttpSSLClientOptions() : THxSSLClientOptions(nullptr) {}

std::unique_ptr<IHxSSLClientOptions> THxHttpSSLClientOptions::Clone() const {
    auto copy = std::make_unique<THxHttpSSLClientOptions>();
    copy->CopyFrom(*this);
    return copy;
}

// Options of another class, or this same object, leave everything unchanged and raise no error.
void THxHttpSSLClientOptions::CopyFrom(const IHxSSLClientOptions& source) {
    const auto* other = dynamic_cast<const THxHttpSSLClientOptions*>(&source);
    if (other == nullptr || other == this)
        return;
    // The base class cannot reach FTargetHost, so it is copied separately; otherwise Clone would
    // lose the host.
    Assign(static_cast<const THxSSLClientOptions*>(other));
    FTargetHost = other->FTargetHost;
}

// FTargetHost is not compared, so true says nothing about the host. Storages match by pointer: two
// separate ones with equal contents count as different. A new option that affects trust has to be
// added here too.
bool THxHttpSSLClientOptions::SameSecurity(const IHxSSLClientOptions& other) const {
    const auto* o = dynamic_cast<const THxHttpSSLClientOptions*>(&other);
    if (o == nullptr)
        return false;
    const THxSSLClientOptions& a = *this;
    const THxSSLClientOptions& b = *o;
    return a.TrustServerCertificate == b.TrustServerCertificate &&
           a.TrustSelfSignedCertificate == b.TrustSelfSignedCertificate &&
           a.TrustStorageCertificates == b.TrustStorageCertificates &&
           a.IgnoreServerCertificateValidity == b.IgnoreServerCertificateValidity &&
           a.IgnoreServerCertificateConstraints == b.IgnoreServerCertificateConstraints &&
           a.IgnoreServerCertificateInsecurity == b.IgnoreServerCertificateInsecurity &&
           a.DisableCRLValidation == b.DisableCRLValidation && a.CACertificateName == b.CACertificateName &&
           a.ClientCertificateName == b.ClientCertificateName && a.Storage() == b.Storage() &&
           a.ServerName == b.ServerName && a.Protocols == b.Protocols;
}

void THxHttpSSLClientOptions::ComponentRemoved(TComponent* component) {
    // Without the null test, a null argument would match options that have no storage.
    if (component != nullptr && static_cast<TComponent*>(Storage()) == component)
        SetStorage(nullptr);
}

void THxHttpSSLClientOptions::SetCertificateChecks(bool ignoreValidity, bool ignoreConstraints,
                                                   bool trustServer) {
    IgnoreServerCertificateValidity = ignoreValidity;
    IgnoreServerCertificateConstraints = ignoreConstraints;
    TrustServerCertificate = trustServer;
}

// ---- THxHttpSSLClient

THxHttpSSLClient::THxHttpSSLClient(const THxSecureConnectionParameters& parameters,
                                   std::unique_ptr<TQvVio> vio)
    : FClient(std::make_unique<THxSSLClient>(nullptr)) {
    THxSSLClient& c = *FClient;
    c.SetHostName(parameters.Hostname);
    c.SetPort(parameters.Port);
    c.SetIPVersion(parameters.IPVersion);
    // Data events come on the receiving thread; the HTTP client reads on its own.
    c.SetEventsCallMode(ecDirectly);
    // WaitForTLSData: reads take what the background reader decrypted, waiting up to
    // the time-out; without it the reading thread takes the records off the socket.
    c.SetUseAsyncReceive(parameters.WaitForTLSData);
    // ProxyOptions() is dereferenced unchecked, so the parameters must carry an object even when
    // no proxy is wanted.
    c.SetProxyOptions(*parameters.ProxyOptions());
    c.SetBindAddress(parameters.BindAddress);
    // Null options, or options of another class, fail the cast and the client keeps its own
    // defaults.
    if (const auto* options = dynamic_cast<const THxHttpSSLClientOptions*>(parameters.SSLOptions())) {
        c.AssignClientOptions(options->Options());
        // Through an HTTP proxy the client connects to the proxy: the name to check is
        // still the URL's host.
        if (c.SecurityOptions().ServerName.empty())
            c.SecurityOptions().ServerName = options->TargetHost();
    }
    // Comes last, so the transport is attached to a client that is already configured, and the
    // client takes it over.
    if (vio)
        THxSSLClientUtils::InitFromVio(&c, std::move(vio));
}

THxHttpSSLClient::~THxHttpSSLClient() = default;

// Returns null when there is no session. Unlike GetSessionInfo, which exposes the client's own
// object, this gives the caller a separate one.
std::shared_ptr<THxSSLSessionInfo> THxHttpSSLClient::CopySessionInfo() {
    const THxSSLSessionInfo* session = FClient->GetSessionInfo();
    if (session == nullptr)
        return nullptr;
    auto copy = std::make_shared<THxSSLSessionInfo>();
    copy->Assign(session);
    // The certificate belongs to the connection and goes with it.
    copy->SetRemoteCertificate(nullptr);
    return copy;
}

// A source of another class throws, while a missing or unresumable session just returns and leaves
// this client's session as it was.
void THxHttpSSLClient::CopySessionFrom(IHxSSLClient& source) {
    auto* other = dynamic_cast<THxHttpSSLClient*>(&source);
    if (other == nullptr)
        throw EHxError(seSourceConnectionNotSecure);
    THxSSLSessionInfo* session = other->FClient->GetSessionInfo();
    if (session == nullptr)
        return;
    bool resumable;
    // TLS 1.3 resumes by ticket only, so a session ID proves nothing there. With 0 tickets and a
    // 32-byte ID, a TLS 1.2 session is passed on and a TLS 1.3 one is not.
    if (session->Protocol() == spTls13)
        resumable = session->Tickets().Count() > 0;
    else
        resumable = session->Tickets().Count() > 0 || !session->SessionID().empty() ||
                    other->FClient->ServerHelloExtensions().Find<TTLSSessionTicketExtension>() != nullptr;
    if (resumable)
        FClient->AssignSessionInfo(session);
}

// Each cast yields null if the step before it did, so having no connection, or one over another
// kind of transport, reads as false.
bool THxHttpSSLClient::GetSystemProxyUsed() {
    auto* socket = dynamic_cast<TSecureSocket*>(FClient->Connection());
    auto* tcp = socket != nullptr ? dynamic_cast<TQvVioTcp*>(socket->Vio()) : nullptr;
    return tcp != nullptr && tcp->ProxyOptions().SystemProxyFound();
}

// ---- registration

void HxHttpSSLClientInitialize() {
    // A request's options stream as the THxSSLClientOptions they are.
    RegisterClass<THxHttpSSLClientOptions, THxSSLClientOptions>();
    // The THxHttpSSLClient constructor recognises only this options class, so the two factories
    // belong together.
    RegisterHxSSLClientOptionsFactory([] { return std::make_unique<THxHttpSSLClientOptions>(); });
    RegisterHxSSLClientFactory(
        [](const THxSecureConnectionParameters& parameters, std::unique_ptr<TQvVio> vio) {
            return std::make_unique<THxHttpSSLClient>(parameters, std::move(vio));
        });
}

// Undoes the factories in reverse order; the RegisterClass entry stays.
void HxHttpSSLClientFinalize() {
    RegisterHxSSLClientFactory(nullptr);
    RegisterHxSSLClientOptionsFactory(nullptr);
}

} // namespace tessaly
