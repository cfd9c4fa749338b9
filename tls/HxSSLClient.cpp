/*
 * Runs the client side of a TLS connection: it opens a transport, turns the values set on the
 * client into the options of a handshake, and passes bytes, errors and events between the
 * connection and the client's owner. Connecting checks the named certificates, frees the previous
 * connection and attaches a new one, which stays plain until SetIsSecure(true) builds the options
 * and switches TLS on. Many setters refuse a change while the transport is open, or while it is
 * open and secure, depending on when the value is used. The receive, error and disconnect handlers
 * are shared with the receive thread, so they are copied under FDispatchLock and called outside
 * it. The end of the code registers the classes and their stored properties, and that has to
 * happen before such objects are streamed.
 */
#include "tls/HxSSLClient.h"

#include <chrono>
#include <iterator>

#include "pki/HxCRLCache.h"
#include "pki/HxCertificate.h"
#include "pki/HxInstance.h"
#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "pki/HxX509Names.h"
#include "runtime/HxThread.h"
#include "runtime/HxUtils.h"
#include "runtime/QvFunctions.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlTypeInfo.h"
#include "tls/HxClientHello.h"

namespace tessaly {

using namespace HxSSLClientConsts;

// The order matters twice: AddDefaultCipherSuites adds the suites in this order, and its
// strongOnly form takes the first StrongCipherSuiteCount of them. A new suite therefore has to be
// placed by strength, and both counts adjusted. A count larger than the list would still compile,
// with the tail filled with zero values. The first three entries are the TLS 1.3 suites; the last
// seven use RSA key transport and so give no forward secrecy.
const THxSSLCipherAlgorithm DefaultCipherSuites[DefaultCipherSuiteCount] = {
    caAES_256_GCM_SHA384,
    caAES_128_GCM_SHA256,
    caCHACHA20_POLY1305_SHA256,
    caECDHE_RSA_AES_256_GCM_SHA384,
    caECDHE_RSA_AES_128_GCM_SHA256,
    caECDHE_RSA_CHACHA20_POLY1305_SHA256,
    caECDHE_ECDSA_AES_256_GCM_SHA384,
    caECDHE_ECDSA_AES_128_GCM_SHA256,
    caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
    caDHE_RSA_AES_256_GCM_SHA384,
    caDHE_RSA_AES_128_GCM_SHA256,
    caECDHE_RSA_AES_256_CBC_SHA,
    caECDHE_RSA_AES_128_CBC_SHA,
    caECDHE_RSA_AES_256_CBC_SHA384,
    caECDHE_RSA_AES_128_CBC_SHA256,
    caECDHE_RSA_3DES_168_CBC_SHA,
    caECDHE_ECDSA_AES_256_CBC_SHA,
    caECDHE_ECDSA_AES_128_CBC_SHA,
    caECDHE_ECDSA_AES_256_CBC_SHA384,
    caECDHE_ECDSA_AES_128_CBC_SHA256,
    caECDHE_ECDSA_3DES_168_CBC_SHA,
    caDHE_RSA_AES_256_CBC_SHA,
    caDHE_RSA_AES_128_CBC_SHA,
    caDHE_RSA_AES_256_CBC_SHA256,
    caDHE_RSA_AES_128_CBC_SHA256,
    caDHE_RSA_3DES_168_CBC_SHA,
    caRSA_AES_256_GCM_SHA384,
    caRSA_AES_128_GCM_SHA256,
    caRSA_AES_256_CBC_SHA,
    caRSA_AES_128_CBC_SHA,
    caRSA_AES_256_CBC_SHA256,
    caRSA_AES_128_CBC_SHA256,
    caRSA_3DES_168_CBC_SHA};

// Appends to whatever the list already holds; a caller who wants just the defaults starts from an
// empty list.
void AddDefaultCipherSuites(THxSSLCipherSuites& suites, bool strongOnly) {
    const int32_t count = strongOnly ? StrongCipherSuiteCount : DefaultCipherSuiteCount;
    suites.BeginUpdate();
    try {
        for (int32_t i = 0; i < count; ++i)
            suites.Add()->SetCipherAlgorithm(DefaultCipherSuites[i]);
    } catch (...) {
        // Both ways out close the update, so a failing Add cannot leave the list in its updating
        // state.
        suites.EndUpdate();
        throw;
    }
    suites.EndUpdate();
}

// Compares with a list filled by the same function that fills new objects, so the answer follows
// the table when that changes. DefineCipherSuites uses it to decide whether a list has to be
// stored.
bool IsDefaultCipherSuites(const THxSSLCipherSuites& suites, bool strongOnly) {
    THxSSLCipherSuites defaults;
    AddDefaultCipherSuites(defaults, strongOnly);
    return suites.GetCipherAlgorithms() == defaults.GetCipherAlgorithms();
}

namespace {

// A key that cannot be obtained counts as no private key: an error raised while fetching it
// becomes false, so that callers can pass over the certificate or raise their own error code.
bool HasPrivateKey(THxCertificate& certificate) {
    try {
        const std::shared_ptr<THxKey> key = certificate.GetKey();
        return key && key->GetIsPrivate();
    } catch (const Exception&) {
        return false;
    }
}

// Cuts every character up to and including the space at both ends, so tabs and line ends go too.
// The cast to unsigned char is needed because a byte such as 0xC3 is negative where char is signed
// and would be taken for a blank. For " host\r\n" (7 characters) first becomes 1 and last 5, which
// returns the 4 characters of "host"; a string of blanks alone gives an empty one.
std::string TrimBlanks(const std::string& value) {
    size_t first = 0;
    size_t last = value.size();
    while (first < last && static_cast<unsigned char>(value[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(value[last - 1]) <= ' ')
        --last;
    return value.substr(first, last - first);
}

} // namespace

// ---- THxSSLSecurityOptions

THxSSLSecurityOptions::THxSSLSecurityOptions(THxSSLClient* client)
    : THxSSLSecurityOptions(client != nullptr ? &client->ClientHelloExtensions() : nullptr) {}

// The list is borrowed, not owned, and has to outlive this object. The four calls impose their
// state on a list that already has entries: a session ticket extension present in it, for
// instance, is removed.
THxSSLSecurityOptions::THxSSLSecurityOptions(TTLSHelloExtensions* extensions) : FExtensions(extensions) {
    if (FExtensions == nullptr)
        throw EHxError(seInvalidInputArgs);
    SetUseExtendedMasterSecret(true);
    SetUseSecureSessionResumption(false);
    SetUseSecureRenegotiation(true);
    SetUseSignatureAlgorithmsExtension(true);
}

// The extension switches have no flag of their own: the presence of the extension in the list is
// the state. A change made directly to the list therefore shows in the matching getter at once.
template <class T> bool THxSSLSecurityOptions::Has() const {
    return FExtensions->Find<T>() != nullptr;
}

// Switching on an extension that is already there leaves it alone, which keeps its contents and
// prevents a second one of the same type. Switching off drops the contents with the extension, so
// off and on again gives a newly constructed one.
template <class T> void THxSSLSecurityOptions::Switch(bool value) {
    if (!value)
        FExtensions->Remove<T>();
    else if (!Has<T>())
        FExtensions->Add(new T());
}

bool THxSSLSecurityOptions::UseExtendedMasterSecret() const {
    return Has<TTLSExtendedMasterSecretExtension>();
}

void THxSSLSecurityOptions::SetUseExtendedMasterSecret(bool value) {
    Switch<TTLSExtendedMasterSecretExtension>(value);
}

bool THxSSLSecurityOptions::UseSecureSessionResumption() const {
    return Has<TTLSSessionTicketExtension>();
}

// Switching this off also discards a ticket that AssignSessionInfo stored in the extension;
// switching it on again does not bring the ticket back.
void THxSSLSecurityOptions::SetUseSecureSessionResumption(bool value) {
    Switch<TTLSSessionTicketExtension>(value);
}

bool THxSSLSecurityOptions::UseSecureRenegotiation() const {
    return Has<TTLSRenegotiationIndicationExtension>();
}

void THxSSLSecurityOptions::SetUseSecureRenegotiation(bool value) {
    Switch<TTLSRenegotiationIndicationExtension>(value);
}

bool THxSSLSecurityOptions::UseSignatureAlgorithmsExtension() const {
    return Has<TTLSSignatureAlgorithmsExtension>();
}

// Does not go through Switch, because this extension has to start with the contents CreateDefault
// gives it. release() hands the new object over to the list.
void THxSSLSecurityOptions::SetUseSignatureAlgorithmsExtension(bool value) {
    if (!value)
        FExtensions->Remove<TTLSSignatureAlgorithmsExtension>();
    else if (!Has<TTLSSignatureAlgorithmsExtension>())
        FExtensions->Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
}

// Copies the extension switches through the setters, so the destination changes its own extension
// list and keeps its own link to it. Just the presence of an extension is carried over here, not
// its contents such as a ticket. A destination of another class is left to the base class.
void THxSSLSecurityOptions::AssignTo(TPersistent* dest) const {
    auto* other = dynamic_cast<THxSSLSecurityOptions*>(dest);
    if (other == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (other == this)
        return;
    other->SetUseExtendedMasterSecret(UseExtendedMasterSecret());
    other->SetUseSecureSessionResumption(UseSecureSessionResumption());
    other->SetUseSecureRenegotiation(UseSecureRenegotiation());
    other->SetUseSignatureAlgorithmsExtension(UseSignatureAlgorithmsExtension());
    other->AllowLoadCRLByHttp = AllowLoadCRLByHttp;
    other->DisableCRLValidation = DisableCRLValidation;
    other->IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
    other->IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
    other->IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
    other->TrustSelfSignedCertificate = TrustSelfSignedCertificate;
    other->TrustServerCertificate = TrustServerCertificate;
    other->TrustStorageCertificates = TrustStorageCertificates;
    other->UseClientInitiatedRenegotiation = UseClientInitiatedRenegotiation;
    other->ServerName = ServerName;
    other->OnKeyLog = OnKeyLog;
}

// ---- THxSSLClientOptions

THxSSLClientOptions::THxSSLClientOptions(TComponent* owner)
    : FOwner(owner), FCipherSuites(std::make_unique<THxSSLCipherSuites>(owner)),
      FHelloExtensions(std::make_unique<TTLSHelloExtensions>()) {
    // False takes the whole table, the CBC and RSA key transport suites included; a caller who
    // wants less replaces the list.
    AddDefaultCipherSuites(*FCipherSuites, false);
}

// The storage is not owned, so it is not freed here. The registration is withdrawn, or the storage
// would go on notifying the owner on account of options that no longer exist.
THxSSLClientOptions::~THxSSLClientOptions() {
    if (FStorage != nullptr && FOwner != nullptr)
        FStorage->RemoveFreeNotification(FOwner);
}

void THxSSLClientOptions::SetCipherSuites(const THxSSLCipherSuites* value) {
    if (value != nullptr && value != FCipherSuites.get())
        FCipherSuites->Assign(value);
}

namespace {
// The owner of the options watches the storage they name: the registration follows
// either of them when it changes.
void MoveRegistration(TComponent*& owner, THxStorage*& storage, TComponent* newOwner,
                      THxStorage* newStorage) {
    // owner and storage are references to the members of the options, so the old pair has to be
    // unregistered before either is overwritten. newOwner and newStorage are copies of the
    // pointers, which is why SetOwner can pass FStorage both as the old and as the new storage.
    // Nothing is registered while either of the two is null.
    if (storage != nullptr && owner != nullptr)
        storage->RemoveFreeNotification(owner);
    owner = newOwner;
    storage = newStorage;
    if (storage != nullptr && owner != nullptr)
        storage->FreeNotification(owner);
}
} // namespace

void THxSSLClientOptions::SetOwner(TComponent* owner) {
    if (owner != FOwner)
        MoveRegistration(FOwner, FStorage, owner, FStorage);
}

void THxSSLClientOptions::SetStorage(THxStorage* value) {
    if (value != FStorage)
        MoveRegistration(FOwner, FStorage, FOwner, value);
}

void THxSSLClientOptions::AssignTo(TPersistent* dest) const {
    auto* other = dynamic_cast<THxSSLClientOptions*>(dest);
    if (other == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (other == this)
        return;
    other->SetCipherSuites(FCipherSuites.get());
    other->Protocols = Protocols;
    // Goes through the setter so that the destination's owner, not this object's, is registered
    // with the storage.
    other->SetStorage(FStorage);
    other->ClientCertificateName = ClientCertificateName;
    other->CACertificateName = CACertificateName;
    other->AllowLoadCRLByHttp = AllowLoadCRLByHttp;
    other->DisableCRLValidation = DisableCRLValidation;
    other->IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
    other->IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
    other->IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
    other->TrustSelfSignedCertificate = TrustSelfSignedCertificate;
    other->TrustServerCertificate = TrustServerCertificate;
    other->TrustStorageCertificates = TrustStorageCertificates;
    other->UseClientInitiatedRenegotiation = UseClientInitiatedRenegotiation;
    other->OnServerCertificateValidation = OnServerCertificateValidation;
    other->OnObtainCRL = OnObtainCRL;
    other->ServerName = ServerName;
    other->UseSecureSessionResumption = UseSecureSessionResumption;
    other->DisableInsertEmptyFragment = DisableInsertEmptyFragment;
    other->FHelloExtensions->Assign(*FHelloExtensions);
}

// ---- THxSSLClient

THxSSLClient::THxSSLClient(TComponent* owner)
    : TComponent(owner), FProxyOptions(std::make_unique<TProxyOptions>()),
      FHttpOptions(std::make_unique<THttpOptions>()),
      FClientExtensions(std::make_unique<TTLSHelloExtensions>()),
      FServerExtensions(std::make_unique<TTLSHelloExtensions>()),
      FCipherSuites(std::make_unique<THxSSLCipherSuites>(this)) {
    // The HTTP options refer to the client's own proxy options; SetHttpOptions sets this link
    // again after copying other options in.
    FHttpOptions->SetProxyOptions(FProxyOptions.get());
    AddDefaultCipherSuites(*FCipherSuites, false);
    // An edit made through the list itself meets the same rule as SetCipherSuites: it raises while
    // a secure connection is open. The handler is set after the defaults are in, so filling them
    // does not run it.
    FCipherSuites->OnChanged = [this](TObject*) { CheckNotSecure(); };
    // Comes last because its constructor asks this client for the hello extensions and changes
    // them at once, so that list has to exist.
    FSecurityOptions = std::make_unique<THxSSLSecurityOptions>(this);
}

THxSSLClient::~THxSSLClient() {
    {
        // DataArrived tests the flag and queues under this same lock, so a dispatch is either
        // queued before this point, and removed further down, or not queued at all. Dispatch tests
        // the flag as well and returns without calling the handler.
        std::lock_guard<std::mutex> guard(FDispatchLock);
        FDestroying = true;
    }
    try {
        // Calls InternalDisconnect directly, so BeforeDisconnect does not run, while
        // AfterDisconnect still can through the transport's close report. Each step of the
        // destructor has its own try block: an exception leaving a destructor ends the program,
        // and a failed step must not keep the next from running.
        if (GetConnected())
            InternalDisconnect();
    } catch (...) {
    }
    // A dispatch queued before destruction began never runs; a running one, which may
    // still read the connection, is waited for before the connection goes. Nothing is
    // queued any more: the flag above stops the receive thread's queueing.
    try {
        RemoveAsyncEvent(DispatchMethod());
    } catch (...) {
    }
    // Freeing the connection waits for its receive thread.
    try {
        FreeConnection();
    } catch (...) {
    }
    if (FStorage != nullptr)
        FStorage->RemoveFreeNotification(this);
    FStorage = nullptr;
}

// ---- checks

void THxSSLClient::CheckClosed() const {
    // The stricter of the two checks, for values the transport itself is built from, such as host,
    // port and event mode. A connection object whose transport has ended passes.
    if (FConnection && FConnection->GetConnected())
        throw EHxError(seClientOpened);
}

// For values that matter to the handshake: they may still change on an open connection as long as
// it is plain, that is, between connecting and SetIsSecure(true).
void THxSSLClient::CheckNotSecure() const {
    if (FConnection && FConnection->GetConnected() && FConnection->IsSecure())
        throw EHxError(seClientOpened);
}

bool THxSSLClient::GetConnected() {
    return FConnection && FConnection->GetConnected();
}

bool THxSSLClient::Connected() const {
    // A query: the connection's state accessors are not const.
    return const_cast<THxSSLClient*>(this)->GetConnected();
}

// A secure connection that has ended counts as open while decoded bytes wait: with 300 bytes left
// the answer is false, and once they are read it is true. An ended plain connection counts as
// closed at once, whatever may wait in it.
bool THxSSLClient::IsClosed() {
    if (!FConnection)
        return true;
    if (FConnection->GetConnected())
        return false;
    return !(FConnection->IsSecure() && FConnection->GetAvailable() > 0);
}

// ---- properties

void THxSSLClient::SetBindAddress(const std::string& value) {
    // The comparison comes before the check, so setting the value already in force is accepted on
    // an open connection too. Several setters below follow the same order.
    const std::string trimmed = TrimBlanks(value);
    if (trimmed == FBindAddress)
        return;
    CheckClosed();
    FBindAddress = trimmed;
}

void THxSSLClient::SetHostName(const std::string& value) {
    const std::string trimmed = TrimBlanks(value);
    if (trimmed == FHostName)
        return;
    CheckClosed();
    FHostName = trimmed;
}

void THxSSLClient::SetPort(int32_t value) {
    if (value == FPort)
        return;
    CheckClosed();
    FPort = value;
}

// May be called at any time, and an open connection takes the new value at once. Zero means no
// limit here, but the connection is given MaxTimeoutSeconds for it; Attach makes the same
// translation for a new connection.
void THxSSLClient::SetTimeout(int32_t value) {
    FTimeout = value;
    if (FConnection && FConnection->GetConnected())
        FConnection->SetTimeout(value == 0 ? HxSecureSocketConsts::MaxTimeoutSeconds : value);
}

void THxSSLClient::SetIPVersion(TIPVersion value) {
    if (value == FIPVersion)
        return;
    CheckClosed();
    FIPVersion = value;
}

void THxSSLClient::SetHttpOptions(const THttpOptions& value) {
    CheckClosed();
    if (&value != FHttpOptions.get()) {
        FHttpOptions->Assign(&value);
        // Set again after the copy, so that the HTTP options use this client's proxy options and
        // not those of the object copied from.
        FHttpOptions->SetProxyOptions(FProxyOptions.get());
    }
}

void THxSSLClient::SetProxyOptions(const TProxyOptions& value) {
    CheckClosed();
    if (&value != FProxyOptions.get())
        FProxyOptions->Assign(&value);
}

// The copy also changes FClientExtensions, since the extension switches live there; that is why it
// is refused once the connection is secure.
void THxSSLClient::SetSecurityOptions(const THxSSLSecurityOptions& value) {
    CheckNotSecure();
    FSecurityOptions->Assign(&value);
}

void THxSSLClient::SetCipherSuites(const THxSSLCipherSuites* value) {
    if (value == nullptr || value == FCipherSuites.get())
        return;
    CheckNotSecure();
    FCipherSuites->Assign(value);
}

void THxSSLClient::SetCompression(THxCompression value) {
    if (value == FCompression)
        return;
    CheckNotSecure();
    FCompression = value;
}

void THxSSLClient::SetProtocols(const THxSSLProtocols& value) {
    if (value == FProtocols)
        return;
    CheckNotSecure();
    FProtocols = value;
}

void THxSSLClient::SetDisableInsertEmptyFragment(bool value) {
    if (value == FDisableInsertEmptyFragment)
        return;
    CheckNotSecure();
    FDisableInsertEmptyFragment = value;
}

// Can change while secure: the live connection is told directly, and BuildOptions passes the
// stored value to the next handshake.
void THxSSLClient::SetDisableCloseSocketOnShutdownAlert(bool value) {
    FDisableCloseSocketOnShutdownAlert = value;
    if (FConnection)
        FConnection->Options().DisableCloseSocketOnShutdownAlert = value;
}

// A change of storage ends an open connection. The old storage is unregistered and the pointer
// cleared first, so handlers that run during the disconnect find no storage, and the new one is
// registered only when the disconnect has returned.
void THxSSLClient::SetStorage(THxStorage* value) {
    if (value == FStorage)
        return;
    if (FStorage != nullptr)
        FStorage->RemoveFreeNotification(this);
    FStorage = nullptr;
    InternalSetConnected(false, nullptr);
    FStorage = value;
    if (FStorage != nullptr)
        FStorage->FreeNotification(this);
}

void THxSSLClient::SetCertName(const std::string& value) {
    if (value == FCertName)
        return;
    CheckNotSecure();
    FCertName = value;
}

void THxSSLClient::SetCACertName(const std::string& value) {
    if (value == FCACertName)
        return;
    CheckNotSecure();
    FCACertName = value;
}

// DataArrived and Dispatch read the mode without taking FDispatchLock, possibly on the receive
// thread, so a change is refused while the transport is open.
void THxSSLClient::SetEventsCallMode(THxEventCallMode value) {
    if (value == FEventsCallMode)
        return;
    CheckClosed();
    FEventsCallMode = value;
}

void THxSSLClient::SetUseAsyncReceive(bool value) {
    if (value == FUseAsyncReceive)
        return;
    CheckClosed();
    FUseAsyncReceive = value;
}

void THxSSLClient::SetMinDHEKeyLength(int32_t value) {
    if (value == FMinDHEKeyLength)
        return;
    CheckNotSecure();
    FMinDHEKeyLength = value;
}

// A handler assigned on an open connection in queued mode needs the event processor before the
// first event can be queued. With no open connection this is left to PrepareEventProcessor, which
// runs on connecting.
void THxSSLClient::SetOnAsyncReceive(THxAsyncReceiveEvent value) {
    if (value && FEventsCallMode == ecAsynchronous && GetConnected())
        InitAsyncEventProcessor();
    // Noted before the move below, after which value can no longer be asked.
    const bool assigned = static_cast<bool>(value);
    {
        std::lock_guard<std::mutex> guard(FDispatchLock);
        FOnAsyncReceive = std::move(value);
    }
    // The connection gets a wrapper, not the handler itself. Dispatch looks the handler up when it
    // runs, so an event already queued reaches the handler in force at that time.
    if (FConnection)
        FConnection->SetOnAsyncReceive(
            assigned ? TNotifyEvent([this](TObject* sender) { DataArrived(sender); }) : TNotifyEvent());
}

void THxSSLClient::SetAfterDisconnect(TNotifyEvent handler) {
    std::lock_guard<std::mutex> guard(FDispatchLock);
    AfterDisconnect = std::move(handler);
}

void THxSSLClient::SetOnAsyncError(THxErrorEvent handler) {
    std::lock_guard<std::mutex> guard(FDispatchLock);
    OnAsyncError = std::move(handler);
}

TNotifyEvent THxSSLClient::GetAfterDisconnect() {
    std::lock_guard<std::mutex> guard(FDispatchLock);
    return AfterDisconnect;
}

// Uses the destination's setters, so their checks apply: the destination should be closed, as the
// HTTP and proxy options are refused on an open transport even when they are equal. A different
// storage disconnects the destination on the way. Event handlers, the session and the connection
// are not copied.
void THxSSLClient::AssignTo(TPersistent* dest) const {
    auto* other = dynamic_cast<THxSSLClient*>(dest);
    if (other == nullptr) {
        TComponent::AssignTo(dest);
        return;
    }
    if (other == this)
        return;
    other->SetBindAddress(FBindAddress);
    other->SetHostName(FHostName);
    other->SetPort(FPort);
    other->SetTimeout(FTimeout);
    other->SetIPVersion(FIPVersion);
    other->SetCipherSuites(FCipherSuites.get());
    other->SetCompression(FCompression);
    other->SetProtocols(FProtocols);
    other->SetDisableInsertEmptyFragment(FDisableInsertEmptyFragment);
    other->SetDisableCloseSocketOnShutdownAlert(FDisableCloseSocketOnShutdownAlert);
    other->SetMinDHEKeyLength(FMinDHEKeyLength);
    other->SetEventsCallMode(FEventsCallMode);
    other->SetStorage(FStorage);
    other->SetCertName(FCertName);
    other->SetCACertName(FCACertName);
    other->SetHttpOptions(*FHttpOptions);
    other->SetProxyOptions(*FProxyOptions);
    other->SetSecurityOptions(*FSecurityOptions);
}

// The storage is being freed. The pointer is cleared before the disconnect, so that handlers
// running in it cannot reach the storage, and errors are dropped so that they do not break into
// the storage's destruction.
void THxSSLClient::Notification(TComponent* component, TOperation operation) {
    if (operation == opRemove && component != nullptr && component == FStorage) {
        FStorage = nullptr;
        try {
            InternalSetConnected(false, nullptr);
        } catch (...) {
        }
    }
    TComponent::Notification(component, operation);
}

// ---- connecting

void THxSSLClient::SetConnected(bool value) {
    // Connected is registered as the first property, so while the client is being streamed in, it
    // may be set before the host and port are known. The wish is just remembered, and Loaded acts
    // on it when every property is in place.
    if (Loading()) {
        FStreamedConnected = value;
        return;
    }
    InternalSetConnected(value, nullptr);
}

void THxSSLClient::Loaded() {
    TComponent::Loaded();
    // Cleared before connecting, so a connect that raises does not leave the wish standing.
    const bool connect = FStreamedConnected;
    FStreamedConnected = false;
    if (connect)
        SetConnected(true);
}

// Asking for the state already in force does nothing and calls no handler. AfterConnect runs only
// if InternalConnect returns. AfterDisconnect is not called here: it comes from the close report
// set up in Attach, so a close by the other side reaches it too.
void THxSSLClient::InternalSetConnected(bool value, THxCancellationToken* token) {
    if (value) {
        if (GetConnected())
            return;
        if (BeforeConnect)
            BeforeConnect(this);
        InternalConnect(token);
        if (AfterConnect)
            AfterConnect(this);
        return;
    }
    if (!GetConnected())
        return;
    if (BeforeDisconnect)
        BeforeDisconnect(this);
    InternalDisconnect();
}

// Raises when a name is set without a storage, when CheckReady does, or when the client
// certificate has no private key. A name the storage does not hold passes without error. Callers
// run this before FreeConnection, so a failure here leaves the previous connection, and what can
// still be read from it, in place.
void THxSSLClient::PrepareCertificates() {
    if (!FCACertName.empty()) {
        if (FStorage == nullptr)
            throw EHxError(seStorageNoSet);
        if (auto certificate = FStorage->GetCertificates()->FindCertificate(FCACertName))
            certificate->CheckReady();
    }
    if (!FCertName.empty()) {
        if (FStorage == nullptr)
            throw EHxError(seStorageNoSet);
        if (auto certificate = FStorage->GetCertificates()->FindCertificate(FCertName)) {
            certificate->CheckReady();
            if (!HasPrivateKey(*certificate))
                throw EHxError(seCertificateMustBePrivate);
        }
    }
}

// Done before the transport exists, so that the processor is there for the first event. If no
// handler is assigned yet, SetOnAsyncReceive does this later.
void THxSSLClient::PrepareEventProcessor() {
    bool assigned;
    {
        std::lock_guard<std::mutex> guard(FDispatchLock);
        assigned = static_cast<bool>(FOnAsyncReceive);
    }
    if (FEventsCallMode == ecAsynchronous && assigned)
        InitAsyncEventProcessor();
}

void THxSSLClient::FreeConnection() {
    if (!FConnection)
        return;
    // The receive thread may still be inside a handler of the connection's close (its
    // owner's, which reads this client: its last error, what is left to read). The
    // close ends that thread's waits and joins it (unless it is this thread) while the
    // connection is still the client's; only then is it let go of and freed.
    try {
        FConnection->Close();
    } catch (...) {
    }
    // Taken out of the member first, so code reached from the connection's destructor finds no
    // connection instead of one half destroyed.
    std::unique_ptr<TCustomSecureConnection> connection = std::move(FConnection);
    connection.reset();
}

void THxSSLClient::Attach(std::unique_ptr<TCustomSecureConnection> connection) {
    connection->SetTimeout(FTimeout == 0 ? HxSecureSocketConsts::MaxTimeoutSeconds : FTimeout);
    // The transport reports its close once per connection, on whichever thread closed it.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    // A std::function has to be copyable, and its copies must share one flag, so the atomic is
    // held by a shared_ptr. exchange returns the old value: the first report gets false and goes
    // on, later ones get true and return. Each Attach makes a new flag, so a later connection can
    // report its own close.
    connection->SetOnClose([this, reported](TObject*) {
        if (reported->exchange(true))
            return;
        // A copy, taken under the lock its setter holds: the owner may be replacing it
        // while the receive thread closes.
        if (const TNotifyEvent handler = GetAfterDisconnect())
            handler(this);
    });
    FConnection = std::move(connection);
}

// Everything that can be rejected beforehand (an empty host, a port outside 1 to 65535, a
// certificate) is rejected before FreeConnection gives up the old connection. Only then is the new
// socket created and attached.
void THxSSLClient::InternalConnect(THxCancellationToken* token) {
    if (FHostName.empty())
        throw EHxError(seWrongHostname);
    if (FPort <= 0 || FPort > 65535)
        throw EHxError(seWrongPort);
    PrepareCertificates();
    PrepareEventProcessor();
    FreeConnection();
    std::unique_ptr<TSecureSocket> socket =
        TSecureSocket::Create(FHttpOptions.get(), FProxyOptions.get(), FBindAddress, FHostName, FPort,
                              FIPVersion, FUseAsyncReceive);
    // Attach takes the connection under its base type, so the typed pointer is kept for Connect
    // and the handler. FConnection owns the object, and raw must not be used after FreeConnection.
    TSecureSocket* raw = socket.get();
    Attach(std::move(socket));
    try {
        raw->Connect(token);
        bool assigned;
        {
            std::lock_guard<std::mutex> guard(FDispatchLock);
            assigned = static_cast<bool>(FOnAsyncReceive);
        }
        if (assigned)
            raw->SetOnAsyncReceive([this](TObject* sender) { DataArrived(sender); });
    } catch (...) {
        // A socket that failed to connect is not kept, so GetLastError returns null afterwards;
        // the rethrown exception is what tells the caller.
        FreeConnection();
        throw;
    }
}

void THxSSLClient::InternalDisconnect() {
    if (!FConnection)
        return;
    // A closing alert that cannot go out (a peer that reads nothing, a socket shut
    // beneath it, the caller's write limit passed) ends nothing early: the socket is
    // closed, and its receive thread stopped, all the same.
    if (FConnection->GetConnected()) {
        try {
            FConnection->Shutdown();
        } catch (...) {
            FConnection->Close();
            throw;
        }
    }
    // Also reached when the transport had already ended, to have its receive thread stopped. The
    // connection object itself is kept, which lets GetLastError and the read methods still turn to
    // it.
    FConnection->Close();
}

// ---- TLS

std::string THxSSLClient::ExpectedName() const {
    // ServerName overrides the host connected to, for instance when HostName is an address or a
    // relay but the certificate is issued to a host name.
    return FSecurityOptions->ServerName.empty() ? FHostName : FSecurityOptions->ServerName;
}

void THxSSLClient::PutServerName(const std::string& name) {
    // Exactly the current name: a list of two host names is not allowed, and the one the
    // server answers for must be the one checked.
    if (name.empty() || IsAddressLiteral(name)) {
        // The server_name extension may not carry an address literal (RFC 6066). Removing it,
        // instead of just not adding one, matters when an earlier handshake on this client put a
        // name there.
        FClientExtensions->Remove<TTLSServerNameExtension>();
        return;
    }
    auto* extension = FClientExtensions->FindOrAdd<TTLSServerNameExtension>();
    extension->ServerNames.assign(1, name);
}

// Collects one handshake's options from the client's present state. The result holds raw pointers
// to the client's extension lists, session, CA certificate and storage, so those must stay alive
// for as long as the connection uses them.
std::unique_ptr<THxSecurityOptions> THxSSLClient::BuildOptions() {
    auto options = std::make_unique<THxSecurityOptions>();
    // Fixed once per handshake and kept: the name announced, the name expected and the one
    // ServerCertificateValidation looks at are then the same value.
    FExpectedName = ExpectedName();
    PutServerName(FExpectedName);
    options->ExpectedHostName = FExpectedName;
    options->Protocols = FProtocols;
    options->SetCipherAlgorithms(FCipherSuites->GetCipherAlgorithms());
    options->Compression = FCompression;
    const THxSSLSecurityOptions& security = *FSecurityOptions;
    options->IgnoreServerCertificateConstraints = security.IgnoreServerCertificateConstraints;
    options->IgnoreServerCertificateInsecurity = security.IgnoreServerCertificateInsecurity;
    options->IgnoreServerCertificateValidity = security.IgnoreServerCertificateValidity;
    options->TrustSelfSignedCertificate = security.TrustSelfSignedCertificate;
    options->TrustServerCertificate = security.TrustServerCertificate;
    options->UseClientInitiatedRenegotiation = security.UseClientInitiatedRenegotiation;
    options->OnKeyLog = security.OnKeyLog;
    options->ClientHelloExtensions = FClientExtensions.get();
    options->ServerHelloExtensions = FServerExtensions.get();
    options->DisableInsertEmptyFragment = FDisableInsertEmptyFragment;
    options->DisableCloseSocketOnShutdownAlert = FDisableCloseSocketOnShutdownAlert;
    options->MinDHEKeyLength = FMinDHEKeyLength;
    options->UseAsyncReceive = FUseAsyncReceive;
    options->StartAsyncReceive = FUseAsyncReceive;
    options->Timeout = THxSecurityOptions::SecondsToTimeout(FTimeout);
    // Before TLS 1.3 a session is not offered for resumption when the ticket switch is off.
    // AssignSessionInfo turns that switch on, so this takes effect if the owner turns it off
    // afterwards. TLS 1.3 carries its tickets in another extension and does not depend on the
    // switch.
    if (FSession && FSession->Protocol() != spTls13 && !security.UseSecureSessionResumption())
        FSession->SetResumable(false);
    options->SessionInfo = FSession.get();
    FCACertificate.reset();
    if (FStorage != nullptr) {
        std::shared_ptr<THxCertificateList> certificates = FStorage->GetCertificates();
        // Checked again although connecting did it already, because SetCertName is allowed on an
        // open plain connection. As in PrepareCertificates, a name that is not found does not
        // raise.
        if (!FCertName.empty())
            if (auto certificate = certificates->FindCertificate(FCertName))
                if (!HasPrivateKey(*certificate))
                    throw EHxError(seCertificateMustBePrivate);
        options->OnCertificateRequest = [this](const THxDistinguishedNameList* acceptable,
                                               THxCertificateArray& list) {
            CertificateRequest(acceptable, list);
        };
        // The options get just a raw pointer, so the member holds the certificate for the time of
        // the connection. A name that is not found leaves both null.
        if (!FCACertName.empty())
            FCACertificate = certificates->FindCertificate(FCACertName);
        options->CACertificate = FCACertificate.get();
        if (security.TrustStorageCertificates)
            options->TrustedStorage = FStorage;
    }
    // Set even when the owner has no handler, because the callback also adds the error for a
    // connection without an expected name.
    options->OnRemoteCertificateValidation = [this](TObject* sender, THxCertificate* certificate,
                                                    const THxCertificateArray& list,
                                                    THxCertificateStatusSet& errors) {
        ServerCertificateValidation(sender, certificate, list, errors);
    };
    if (!security.DisableCRLValidation)
        options->OnObtainCRL = [this](TObject* sender, const THxGeneralNames& names, bool update,
                                      std::shared_ptr<THxCRL>& crl) { LoadCRL(sender, names, update, crl); };
    return options;
}

// Asking for the present state does nothing. Switching on hands over newly built options first, so
// changes made to the client since connecting take effect here; an error in BuildOptions leaves
// the connection plain.
void THxSSLClient::SetIsSecure(bool value) {
    if (!FConnection)
        throw EHxError(seClientClosed);
    if (value == FConnection->IsSecure())
        return;
    if (value) {
        std::unique_ptr<THxSecurityOptions> options = BuildOptions();
        FConnection->SetSecurityOptions(*options);
    }
    FConnection->SetIsSecure(value);
}

bool THxSSLClient::GetIsSecure() const {
    return FConnection && FConnection->IsSecure();
}

void THxSSLClient::Renegotiate() {
    if (GetConnected() && FConnection->IsSecure())
        FConnection->Renegotiate();
}

// Chooses the certificate to offer when the server asks for one. A name set in FCertName decides
// alone: if that certificate is missing or has no private key, none is offered and no other is
// looked for. Without a name, the storage is searched by the issuers the server accepts.
void THxSSLClient::CertificateRequest(const THxDistinguishedNameList* acceptable, THxCertificateArray& list) {
    if (FStorage == nullptr)
        return;
    std::shared_ptr<THxCertificateList> certificates = FStorage->GetCertificates();
    if (!FCertName.empty()) {
        std::shared_ptr<THxCertificate> certificate = certificates->FindCertificate(FCertName);
        if (certificate && HasPrivateKey(*certificate))
            list.push_back(certificate);
        return;
    }
    if (acceptable == nullptr)
        return;
    // The server's order of authorities comes first, the storage's order second, and the first
    // match ends the search. With authorities A, B and a storage holding a certificate issued by B
    // followed by one issued by A, the second is chosen. Only the direct issuer is compared, so a
    // certificate issued through an intermediate matches if the server names that intermediate.
    for (int a = 0; a < acceptable->Count(); ++a) {
        const THxDistinguishedName* authority = acceptable->GetName(a);
        if (authority == nullptr)
            continue;
        for (int32_t i = 0; i < certificates->Count(); ++i) {
            std::shared_ptr<THxCertificate> certificate = certificates->GetCertificate(i);
            if (certificate && certificate->GetIssuerName()->IsEqual(authority) &&
                HasPrivateKey(*certificate)) {
                list.push_back(certificate);
                return;
            }
        }
    }
}

void THxSSLClient::ServerCertificateValidation(TObject*, THxCertificate* certificate,
                                               const THxCertificateArray& list,
                                               THxCertificateStatusSet& errors) {
    // Without a name to compare (no ServerName over a transport given by the owner) the
    // certificate proves nothing about whom it was issued to. A lone self-signed
    // certificate under TrustSelfSignedCertificate is the one explicit exception, as in
    // the chain check itself.
    if (FExpectedName.empty()) {
        const bool trustedSelfSigned = FSecurityOptions->TrustSelfSignedCertificate && list.size() == 1 &&
                                       certificate != nullptr && certificate->GetIsSelfSigned();
        if (!trustedSelfSigned)
            errors.Include(csInvalidSubjectName);
    }
    // Runs after the name rule above and gets the set by reference, so the owner sees
    // csInvalidSubjectName as well and can add or remove errors.
    if (OnServerCertificateValidation)
        OnServerCertificateValidation(this, certificate, list, errors);
}

void THxSSLClient::LoadCRL(TObject*, const THxGeneralNames& names, bool update,
                           std::shared_ptr<THxCRL>& crl) {
    // Without a storage there is no instance to take from it, so the shared one is used.
    const THxInstance& instance = FStorage != nullptr ? FStorage->Instance() : TunnelInstance();
    // The lists are fetched inside the handshake's chain check: a download (or a wait
    // for another's) ends with the handshake's time, not 15 s after it started.
    uint64_t deadline = 0;
    // The limit is passed on as a point in time, not as a duration, so time spent waiting for
    // another download counts too. At tick 50000 with 4000 ms left it is 54000. It stays 0 when
    // there is no controller or when the time left is reported as negative.
    if (FConnection && FConnection->Controller() != nullptr) {
        const int64_t left = FConnection->Controller()->RecordLayer().HandshakeTimeLeft();
        if (left >= 0)
            deadline = GetMonotonicTickCount64() + static_cast<uint64_t>(left);
    }
    // A download is kept only once the chain check asking for it finds its signature
    // holds under a key it trusts.
    tessaly::ObtainCRL(instance, this, FStorage, FSecurityOptions->AllowLoadCRLByHttp, FProxyOptions.get(),
                       OnObtainCRL, names, update, crl, deadline, CRLTrustedByCurrentCheck);
}

// ---- data

int32_t THxSSLClient::ReadBuffer(uint8_t* buffer, int32_t count) {
    if (!FConnection)
        return 0;
    // A secure connection that ended keeps its bytes and its failure (an end without
    // close_notify): its own read hands both out once, then 0.
    if (!FConnection->IsSecure() && IsClosed())
        return 0;
    return FConnection->Receive(buffer, 0, count);
}

int32_t THxSSLClient::ReadBuffer(TBytes& buffer, int32_t offset, int32_t count) {
    // Negative values are tested first, since the cast would turn them into huge ones, and the sum
    // is formed in size_t, where two int32_t values cannot overflow it. With a buffer of 10 bytes,
    // offset 6 and count 4 pass, while count 5 gives 11 and raises.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EHxError(seInvalidInputArgs);
    return ReadBuffer(buffer.data() + offset, count);
}

// Repeats ReadBuffer until count bytes are there, the connection has no more, or time runs out, so
// a result below count is normal. For count 10, a read of 4 bytes followed by a socket error
// returns 4; the same error before any byte came is raised.
int32_t THxSSLClient::ReadBufferFully(uint8_t* buffer, int32_t count) {
    const auto start = std::chrono::steady_clock::now();
    // Widened before multiplying, because a time-out of 3000000 seconds gives more milliseconds
    // than an int32_t holds. Zero again means no limit.
    const int64_t limitMs = FTimeout == 0 ? INT64_MAX : static_cast<int64_t>(FTimeout) * 1000;
    int32_t total = 0;
    while (total < count) {
        int32_t n = 0;
        try {
            n = ReadBuffer(buffer + total, count - total);
        } catch (const SocketException&) {
            // A read that timed out after some bytes came: the caller gets those.
            if (total == 0)
                throw;
            break;
        }
        if (n <= 0)
            break;
        total += n;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The clock is looked at after a read that brought bytes, and a read is not cut short by
        // it, so the call can outlast the limit by the time its last read takes.
        if (elapsed.count() > limitMs)
            break;
    }
    return total;
}

int32_t THxSSLClient::ReadBufferFully(TBytes& buffer, int32_t offset, int32_t count) {
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EHxError(seInvalidInputArgs);
    return ReadBufferFully(buffer.data() + offset, count);
}

// Writing without an open transport returns 0 and does not raise, so a caller has to look at the
// result to notice it.
int32_t THxSSLClient::WriteBuffer(const uint8_t* buffer, int32_t count) {
    if (!GetConnected())
        return 0;
    return FConnection->Write(buffer, 0, count);
}

int32_t THxSSLClient::WriteBuffer(const TBytes& buffer, int32_t offset, int32_t count) {
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
        throw EHxError(seInvalidInputArgs);
    return WriteBuffer(buffer.data() + offset, count);
}

bool THxSSLClient::WaitForData(int32_t millisecondsTimeout) {
    // This also covers a missing connection, so the call below has an object to work on. An ended
    // secure connection with bytes left gets past it.
    if (IsClosed())
        return false;
    return FConnection->WaitForData(millisecondsTimeout);
}

int32_t THxSSLClient::BytesAvailable() {
    if (IsClosed())
        return 0;
    return FConnection->GetAvailable();
}

// Null when there is no connection at all, and so nothing is left of an earlier error once the
// next connect has freed the old connection.
const Exception* THxSSLClient::GetLastError() {
    return FConnection ? FConnection->GetError() : nullptr;
}

// ---- sessions

THxSSLSessionInfo* THxSSLClient::GetSessionInfo() {
    return FConnection ? FConnection->GetSessionInfo() : nullptr;
}

// Prepares the next handshake to resume the given session by narrowing the client's offer to what
// that session used: one cipher suite, one protocol version, its compression. The earlier settings
// are overwritten and not restored, so a client reused for an ordinary connection has to set them
// again.
void THxSSLClient::AssignSessionInfo(const THxSSLSessionInfo* sessionInfo) {
    if (sessionInfo == nullptr)
        throw EHxError(seInvalidInputArgs);
    CheckNotSecure();
    if (!FSession)
        FSession = std::make_unique<THxSSLSessionInfo>();
    // The caller may pass the client's own session back, in which case there is nothing to copy.
    if (FSession.get() != sessionInfo)
        FSession->Assign(sessionInfo);
    // Set after the copy, because BuildOptions may have marked a session used before as not
    // resumable.
    FSession->SetResumable(true);
    FCipherSuites->BeginUpdate();
    FCipherSuites->Clear();
    FCipherSuites->Add()->SetCipherAlgorithm(FSession->CipherAlgorithm());
    FCipherSuites->EndUpdate();
    FCompression = FSession->Compression();
    FProtocols = THxSSLProtocols{FSession->Protocol()};
    FDisableInsertEmptyFragment = FSession->DisableInsertEmptyFragment();
    // The TLS 1.3 tickets stay in FSession, which BuildOptions hands to the handshake; the session
    // ticket extension belongs to the earlier versions.
    if (FSession->Protocol() == spTls13)
        return;
    // Has to come before Find: switching on is what puts the extension into the list.
    FSecurityOptions->SetUseSecureSessionResumption(true);
    auto* extension = FClientExtensions->Find<TTLSSessionTicketExtension>();
    if (extension == nullptr)
        throw EHxError(seMissingExtension);
    const THxNewSessionTicketList& tickets = FSession->Tickets();
    // Takes the first ticket. Without one the extension goes out empty, which asks the server for
    // a new ticket (RFC 5077), and resuming then rests on the session ID.
    extension->Ticket = tickets.Count() > 0 ? tickets.Tickets(0)->Ticket : TBytes();
}

// Takes over the session of another client, which must still have its connection, since the
// session is read from there.
void THxSSLClient::AssignSession(THxSSLClient* source) {
    if (source == nullptr)
        throw EHxError(seInvalidInputArgs);
    THxSSLSessionInfo* session = source->GetSessionInfo();
    if (session == nullptr)
        throw EHxError(seSourceConnectionNotSecure);
    // A TLS 1.3 session needs at least one ticket. The server sends these after the handshake, so
    // a source that has just connected may not have one yet and the call raises. For earlier
    // versions either the server's ticket extension or a session ID that is not empty will do.
    const bool resumable = session->Protocol() == spTls13
                               ? session->Tickets().Count() > 0
                               : source->FServerExtensions->Find<TTLSSessionTicketExtension>() != nullptr ||
                                     !session->SessionID().empty();
    if (!resumable)
        throw EHxError(seSourceSessionTicketAbsent);
    AssignSessionInfo(session);
}

void THxSSLClient::AssignClientOptions(const THxSSLClientOptions& options) {
    CheckNotSecure();
    SetCipherSuites(&options.CipherSuites());
    SetProtocols(options.Protocols);
    // A storage that differs from the present one ends an open connection, even though
    // CheckNotSecure let a plain one through.
    SetStorage(options.Storage());
    SetCertName(options.ClientCertificateName);
    SetCACertName(options.CACertificateName);
    THxSSLSecurityOptions& security = *FSecurityOptions;
    security.AllowLoadCRLByHttp = options.AllowLoadCRLByHttp;
    security.DisableCRLValidation = options.DisableCRLValidation;
    security.IgnoreServerCertificateConstraints = options.IgnoreServerCertificateConstraints;
    security.IgnoreServerCertificateInsecurity = options.IgnoreServerCertificateInsecurity;
    security.IgnoreServerCertificateValidity = options.IgnoreServerCertificateValidity;
    security.TrustSelfSignedCertificate = options.TrustSelfSignedCertificate;
    security.TrustServerCertificate = options.TrustServerCertificate;
    security.TrustStorageCertificates = options.TrustStorageCertificates;
    security.UseClientInitiatedRenegotiation = options.UseClientInitiatedRenegotiation;
    security.ServerName = options.ServerName;
    security.SetUseSecureSessionResumption(options.UseSecureSessionResumption);
    SetDisableInsertEmptyFragment(options.DisableInsertEmptyFragment);
    OnServerCertificateValidation = options.OnServerCertificateValidation;
    OnObtainCRL = options.OnObtainCRL;
    const TTLSHelloExtensions& extensions = options.HelloExtensions();
    // Merged class by class: an extension the client has takes over the contents of the one in the
    // options, a missing one is added, and others stay. This comes after the switches, so a
    // session ticket extension in the options is present afterwards even if
    // UseSecureSessionResumption is false.
    for (int i = 0; i < extensions.Count(); ++i) {
        const TTLSHelloExtension* extension = extensions.Items(i);
        if (extension == nullptr)
            continue;
        TTLSHelloExtension* own = FClientExtensions->FindOrAddExtension(extension->GetClass());
        own->Assign(extension);
    }
}

// ---- the transport

void THxSSLClient::SetSocketOption(int32_t level, int32_t option, int32_t value) {
    // dynamic_cast gives null for a null pointer too, so a missing connection and a transport that
    // is not a socket both do nothing here.
    if (auto* socket = dynamic_cast<TSecureSocket*>(FConnection.get()); socket != nullptr && GetConnected())
        socket->SetSocketOption(level, option, value);
}

std::string THxSSLClient::GetLocalAddress() {
    // The address and port getters ask for a socket but not for an open one; an empty string or 0
    // means there is no socket to ask.
    auto* socket = dynamic_cast<TSecureSocket*>(FConnection.get());
    return socket != nullptr ? socket->GetLocalAddress() : std::string();
}

int32_t THxSSLClient::GetLocalPort() {
    auto* socket = dynamic_cast<TSecureSocket*>(FConnection.get());
    return socket != nullptr ? socket->GetLocalPort() : 0;
}

std::string THxSSLClient::GetRemoteAddress() {
    auto* socket = dynamic_cast<TSecureSocket*>(FConnection.get());
    return socket != nullptr ? socket->GetRemoteAddress() : std::string();
}

int32_t THxSSLClient::GetRemotePort() {
    auto* socket = dynamic_cast<TSecureSocket*>(FConnection.get());
    return socket != nullptr ? socket->GetRemotePort() : 0;
}

// ---- arriving data

void THxSSLClient::DataArrived(TObject*) {
    // Called by the connection, possibly on its receive thread; the mode decides where the owner's
    // handler runs. Queued mode returns without waiting for the handler, and direct mode runs it
    // right here on the calling thread.
    switch (FEventsCallMode) {
    case ecAsynchronous: {
        // Held across both the test and the queueing. Otherwise the destructor could set the flag
        // and remove queued events between the two, and the event added afterwards would refer to
        // a client that is gone.
        std::lock_guard<std::mutex> guard(FDispatchLock);
        if (!FDestroying)
            AddAsyncEvent(DispatchMethod());
        break;
    }
    case ecSynchronous:
        // Called without the lock, as Dispatch takes it itself and a std::mutex cannot be locked
        // twice by one thread.
        SynchronizeMethod(DispatchMethod());
        break;
    default:
        Dispatch();
        break;
    }
}

// The common end of the three modes. The handler is copied under the lock and called outside it,
// so it may itself call SetOnAsyncReceive or another setter that takes the lock. An EAbort from
// the handler is dropped without a report to OnAsyncError.
void THxSSLClient::Dispatch() {
    THxAsyncReceiveEvent handler;
    {
        std::lock_guard<std::mutex> guard(FDispatchLock);
        if (FDestroying)
            return;
        handler = FOnAsyncReceive;
    }
    if (!handler)
        return;
    try {
        handler(this);
    } catch (const EAbort&) {
    } catch (...) {
        const std::unique_ptr<Exception> error = CaptureCurrentException();
        THxErrorEvent onError;
        {
            std::lock_guard<std::mutex> guard(FDispatchLock);
            onError = OnAsyncError;
        }
        if (onError) {
            // An exception from the error handler is dropped. Once this inner block is left, the
            // handler's own exception is the current one again, which the bare throw below relies
            // on.
            try {
                onError(this, *error);
            } catch (...) {
            }
        }
        // In direct mode the exception goes on to the connection that called in. In the other two
        // modes it ends here, with OnAsyncError as its report.
        if (FEventsCallMode == ecDirectly)
            throw;
    }
}

// ---- THxSSLClientUtils

void THxSSLClientUtils::InitFromVio(THxSSLClient* client, std::unique_ptr<TQvVio> vio) {
    // Puts the client on a transport the owner has already opened. The order is that of
    // InternalConnect: the certificates are checked before the old connection is given up.
    // BeforeConnect and AfterConnect are not called.
    if (client == nullptr || !vio)
        throw EHxError(seInvalidInputArgs);
    client->PrepareCertificates();
    client->PrepareEventProcessor();
    client->FreeConnection();
    std::unique_ptr<TSecureSocket> socket = TSecureSocket::CreateForVio(vio.get(), true);
    // Let go of only after the socket exists: if creating it raises, the unique_ptr still frees
    // the transport, and from here on it is the socket's.
    vio.release();
    TSecureSocket* raw = socket.get();
    client->Attach(std::move(socket));
    bool assigned;
    {
        std::lock_guard<std::mutex> guard(client->FDispatchLock);
        assigned = static_cast<bool>(client->FOnAsyncReceive);
    }
    if (assigned)
        raw->SetOnAsyncReceive([client](TObject* sender) { client->DataArrived(sender); });
}

// Puts the client on a transport made of two functions of the owner, one to fetch bytes and one to
// send them. Both are required.
void THxSSLClientUtils::InitWithHandlers(THxSSLClient* client, TReceiveDataFromSourceEvent onRead,
                                         TSendDataToTargetEvent onWrite) {
    if (client == nullptr || !onRead || !onWrite)
        throw EHxError(seInvalidInputArgs);
    client->PrepareCertificates();
    client->PrepareEventProcessor();
    client->FreeConnection();
    auto connection = std::make_unique<TSecureConnection>();
    connection->OnReceiveDataFromSource = std::move(onRead);
    connection->OnSendDataToTarget = std::move(onWrite);
    TSecureConnection* raw = connection.get();
    client->Attach(std::move(connection));
    bool assigned;
    {
        std::lock_guard<std::mutex> guard(client->FDispatchLock);
        assigned = static_cast<bool>(client->FOnAsyncReceive);
    }
    if (assigned)
        raw->SetOnAsyncReceive([client](TObject* sender) { client->DataArrived(sender); });
    // Comes last, so that both transport functions, the close report and the receive handler are
    // in place before the connection starts to work.
    raw->Connect(nullptr);
}

namespace {

// The cipher-suite list in its stored form: the suites' names in order, joined by
// commas. The text is taken whole or not at all: an unknown name raises and leaves
// the list as it was.
void DefineCipherSuites(TFiler& filer, THxSSLCipherSuites& suites,
                        std::function<void(const THxSSLCipherSuites&)> set) {
    // The last argument says whether there is anything to store: a list equal to the full default
    // is left out, so such an object follows the table when that changes. Reading fills a
    // temporary list first and passes it on through set, which lets each class apply its own
    // setter.
    filer.DefineProperty(
        "CipherSuites",
        [set = std::move(set)](const std::string& text) {
            THxSSLCipherSuites read;
            StringToCollection(&read, text);
            set(read);
        },
        [&suites] { return ListToString(&suites); }, !IsDefaultCipherSuites(suites, false));
}

// The names have to stand in the order of the enumeration's values, since a set is compared as one
// bit per member.
const TTypeInfo* ProtocolsTypeInfo() {
    return SetTypeInfo("THxSSLProtocols",
                       EnumTypeInfo("THxSSLProtocol", {"spSsl3", "spTls1", "spTls11", "spTls12", "spTls13"}));
}

// The default protocol set as the filer compares it: bit n for member n.
int64_t DefaultProtocolBits() {
    // By the order of the names above, spTls11 is member 2 and spTls12 member 3, which gives 4 + 8
    // = 12. The value has to agree with what a new object starts with, because the filer takes it
    // for the default.
    return detail::EnumSetBits(THxSSLProtocols{spTls11, spTls12});
}

// The certificate-check switches both option classes publish, in the order they stream.
template <class TOptions> void RegisterCertificateCheckFields(TClassBuilder<TOptions>& b) {
    // The template needs both classes to have fields of these same names and types; a switch added
    // to one of them has to be added to the other or registered apart. This one is given a default
    // of 1, the rest are given none.
    b.Field("AllowLoadCRLByHttp", &TOptions::AllowLoadCRLByHttp).Default = 1;
    b.Field("DisableCRLValidation", &TOptions::DisableCRLValidation);
    b.Field("IgnoreServerCertificateConstraints", &TOptions::IgnoreServerCertificateConstraints);
    b.Field("IgnoreServerCertificateInsecurity", &TOptions::IgnoreServerCertificateInsecurity);
    b.Field("IgnoreServerCertificateValidity", &TOptions::IgnoreServerCertificateValidity);
    b.Field("TrustSelfSignedCertificate", &TOptions::TrustSelfSignedCertificate);
    b.Field("TrustServerCertificate", &TOptions::TrustServerCertificate);
    b.Field("TrustStorageCertificates", &TOptions::TrustStorageCertificates);
    b.Field("UseClientInitiatedRenegotiation", &TOptions::UseClientInitiatedRenegotiation);
}

void RegisterSecurityOptions() {
    using TOptions = THxSSLSecurityOptions;
    RegisterClass<TOptions, TPersistent>([](TClassBuilder<TOptions>& b) {
        RegisterCertificateCheckFields(b);
        b.Property("UseExtendedMasterSecret", &TOptions::UseExtendedMasterSecret,
                   &TOptions::SetUseExtendedMasterSecret)
            .Default = 1;
        // Has no default of 1, unlike its three neighbours, in line with the constructor, which
        // switches the other extensions on and this one off.
        b.Property("UseSecureSessionResumption", &TOptions::UseSecureSessionResumption,
                   &TOptions::SetUseSecureSessionResumption);
        b.Property("UseSecureRenegotiation", &TOptions::UseSecureRenegotiation,
                   &TOptions::SetUseSecureRenegotiation)
            .Default = 1;
        b.Property("UseSignatureAlgorithmsExtension", &TOptions::UseSignatureAlgorithmsExtension,
                   &TOptions::SetUseSignatureAlgorithmsExtension)
            .Default = 1;
    });
}

void RegisterClientOptions() {
    using TOptions = THxSSLClientOptions;
    RegisterClass<TOptions, TPersistent>([](TClassBuilder<TOptions>& b) {
        b.Field("Protocols", &TOptions::Protocols, ProtocolsTypeInfo()).Default = DefaultProtocolBits();
        b.Field("ClientCertificateName", &TOptions::ClientCertificateName);
        b.Field("CACertificateName", &TOptions::CACertificateName);
        RegisterCertificateCheckFields(b);
        // The cipher suites are a list object and not a plain value, so they are stored as text by
        // a reader and a writer of their own, and reading ends in SetCipherSuites.
        b.DefineProperties([](TObject* instance, TFiler& filer) {
            auto* self = static_cast<TOptions*>(instance);
            DefineCipherSuites(filer, self->CipherSuites(),
                               [self](const THxSSLCipherSuites& v) { self->SetCipherSuites(&v); });
        });
    });
}

} // namespace

// Has to run before objects of these classes are streamed. The security options are registered
// before the client, whose SecurityOptions entry refers to their type information.
void HxSSLClientInitialize() {
    RegisterSecurityOptions();
    RegisterClientOptions();
    RegisterClass<THxSSLClient, TComponent>(
        [](TClassBuilder<THxSSLClient>& b) {
            // Stands first in the stream, ahead of the host and port it depends on; SetConnected
            // holds the value back until Loaded.
            b.Property("Connected", &THxSSLClient::Connected, &THxSSLClient::SetConnected);
            b.Property("BindAddress", &THxSSLClient::BindAddress, &THxSSLClient::SetBindAddress);
            b.Property("HostName", &THxSSLClient::HostName, &THxSSLClient::SetHostName);
            b.Property("Port", &THxSSLClient::Port, &THxSSLClient::SetPort);
            b.Property("Timeout", &THxSSLClient::Timeout, &THxSSLClient::SetTimeout).Default =
                HxSSLClientConsts::DefaultTimeout;
            b.Property("IPVersion", &THxSSLClient::IPVersion, &THxSSLClient::SetIPVersion,
                       EnumTypeInfo("TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"}));
            // The three nested objects are registered without a setter: streaming fills the ones
            // the client already owns, so the links between them set in the constructor stay.
            b.Object("HttpOptions", &THxSSLClient::HttpOptions, ClassTypeInfoOf<THttpOptions>());
            b.Object("ProxyOptions", &THxSSLClient::ProxyOptions, ClassTypeInfoOf<TProxyOptions>());
            b.Object("SecurityOptions", &THxSSLClient::SecurityOptions,
                     ClassTypeInfoOf<THxSSLSecurityOptions>());
            b.Property("Compression", &THxSSLClient::Compression, &THxSSLClient::SetCompression,
                       EnumTypeInfo("THxCompression", {"csNone", "csAllowed", "csRequired"}));
            b.Property("Protocols", &THxSSLClient::Protocols, &THxSSLClient::SetProtocols,
                       ProtocolsTypeInfo())
                .Default = DefaultProtocolBits();
            b.Property("DisableInsertEmptyFragment", &THxSSLClient::DisableInsertEmptyFragment,
                       &THxSSLClient::SetDisableInsertEmptyFragment);
            b.Property("DisableCloseSocketOnShutdownAlert", &THxSSLClient::DisableCloseSocketOnShutdownAlert,
                       &THxSSLClient::SetDisableCloseSocketOnShutdownAlert);
            b.Property("CertName", &THxSSLClient::CertName, &THxSSLClient::SetCertName);
            b.Property("CACertName", &THxSSLClient::CACertName, &THxSSLClient::SetCACertName);
            // As with the protocols, the names follow the order of the enumeration's values.
            b.Property("EventsCallMode", &THxSSLClient::EventsCallMode, &THxSSLClient::SetEventsCallMode,
                       EnumTypeInfo("THxEventCallMode", {"ecAsynchronous", "ecSynchronous", "ecDirectly"}));
            // Uses the same stored form as THxSSLClientOptions, so a list written by one class can
            // be read by the other.
            b.DefineProperties([](TObject* instance, TFiler& filer) {
                auto* self = static_cast<THxSSLClient*>(instance);
                DefineCipherSuites(filer, self->CipherSuites(),
                                   [self](const THxSSLCipherSuites& v) { self->SetCipherSuites(&v); });
            });
        },
        []() -> TObject* { return new THxSSLClient(nullptr); });
}

void HxSSLClientFinalize() {}

} // namespace tessaly
