#pragma once
// The TLS client component: a byte stream to a host and port (TCP, directly or through
// a SOCKS or HTTP CONNECT proxy) that its owner switches to TLS, reads, writes and
// renegotiates, with the server's certificate checked and a session kept for
// resumption. It carries no TLS logic itself: each switch to TLS builds the session's
// THxSecurityOptions from the component's properties and hands them to a secure
// connection (tls/HxSecureSocket.h).
//
//     THxSSLClient client(nullptr);
//     client.SetHostName("example.org");
//     client.SetPort(443);
//     client.SetConnected(true);     // plain
//     client.SetIsSecure(true);      // the handshake runs now
//     client.WriteBuffer(data, n);
//
// Opening is plain on purpose: a protocol that speaks in the clear first (STARTTLS)
// switches when it is ready; a caller that wants TLS from the first byte sets both.
//
// The server's certificate is checked by default, and so is its name: the expected
// name is SecurityOptions.ServerName, else HostName (an IP literal matches only an
// iPAddress entry of the certificate). The server-name extension carries exactly that
// name when it is a DNS name, never an address. A client without either (one built
// over InitFromVio or InitWithHandlers whose owner set no ServerName) finds
// csInvalidSubjectName. The opt-outs are explicit: TrustServerCertificate, or an
// OnServerCertificateValidation handler that clears the statuses.
//
// Revocation: unless DisableCRLValidation, the check is given a loader over the
// process-wide list cache and HTTP download. Lists are fetched only for a chain that
// already passes without them: the URLs come from the server's certificates.
//
// Threads: the owner calls the component from one thread at a time. The connection's
// receive thread reports arriving data, dispatched by EventsCallMode; whichever thread
// closes the transport calls AfterDisconnect once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pki/HxCertificateStatus.h"
#include "runtime/CLRClasses.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlException.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecureSocket.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class THxStorage;
class THxSSLClient;

namespace HxSSLClientConsts {
constexpr int32_t DefaultTimeout = 30;
constexpr int32_t DefaultCipherSuiteCount = 33;
// The TLS 1.3 suites and the forward-secret AEAD suites lead the list.
constexpr int32_t StrongCipherSuiteCount = 11;
} // namespace HxSSLClientConsts

// In order of preference: forward-secret AEAD, then CBC, RSA key transport and 3DES
// last. No RC4, DES or anonymous suite.
extern const THxSSLCipherAlgorithm DefaultCipherSuites[HxSSLClientConsts::DefaultCipherSuiteCount];
// Appends the default list (the first eleven with strongOnly); does not clear.
void AddDefaultCipherSuites(THxSSLCipherSuites& suites, bool strongOnly);
// Same count, same suites, same order.
bool IsDefaultCipherSuites(const THxSSLCipherSuites& suites, bool strongOnly);

using THxAsyncReceiveEvent = TNotifyEvent;
using THxErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;

// The component's certificate-check and extension switches. The last four hold no
// value of their own: each tells whether its extension is in the client's hello list,
// and setting it adds or removes the extension.
class THxSSLSecurityOptions : public TPersistent {
    TESSALY_CLASS(THxSSLSecurityOptions, TPersistent)
public:
    // Over the client's hello-extension list; a null client or list raises EHxError
    // seInvalidInputArgs. Writes the defaults: extended master secret, no session
    // ticket, renegotiation indication, signature algorithms (in that order).
    explicit THxSSLSecurityOptions(THxSSLClient* client);
    explicit THxSSLSecurityOptions(TTLSHelloExtensions* extensions);

    bool AllowLoadCRLByHttp = true;
    bool DisableCRLValidation = false;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool IgnoreServerCertificateValidity = false;
    bool TrustSelfSignedCertificate = false;
    bool TrustServerCertificate = false;
    // The client's Storage becomes the trusted storage of the certificate check.
    bool TrustStorageCertificates = false;
    bool UseClientInitiatedRenegotiation = false;
    // The name the server must prove and the server-name extension carries; empty: the
    // client's HostName.
    std::string ServerName;
    // Unassigned (the default): no key log. SENSITIVE: given the session's keys (see
    // THxKeyLogEvent); for debugging and tests only.
    THxKeyLogEvent OnKeyLog;

    bool UseExtendedMasterSecret() const;
    void SetUseExtendedMasterSecret(bool value);
    bool UseSecureSessionResumption() const;
    void SetUseSecureSessionResumption(bool value);
    bool UseSecureRenegotiation() const;
    void SetUseSecureRenegotiation(bool value);
    bool UseSignatureAlgorithmsExtension() const;
    void SetUseSignatureAlgorithmsExtension(bool value);

    TTLSHelloExtensions* Extensions() const { return FExtensions; }

protected:
    // To another THxSSLSecurityOptions: the four switches through their setters, then
    // the nine flags and the server name.
    void AssignTo(TPersistent* dest) const override;

private:
    template <class T> bool Has() const;
    template <class T> void Switch(bool value);

    TTLSHelloExtensions* FExtensions;
};

// The TLS options of the HTTP and WebSocket clients, taken over by a client through
// AssignClientOptions.
class THxSSLClientOptions : public TPersistent {
    TESSALY_CLASS(THxSSLClientOptions, TPersistent)
public:
    explicit THxSSLClientOptions(TComponent* owner);
    ~THxSSLClientOptions() override;
    THxSSLClientOptions(const THxSSLClientOptions&) = delete;
    THxSSLClientOptions& operator=(const THxSSLClientOptions&) = delete;

    TComponent* Owner() const { return FOwner; }
    // Moves the free-notification registration at the storage to the new owner.
    void SetOwner(TComponent* owner);
    THxSSLCipherSuites& CipherSuites() const { return *FCipherSuites; }
    // Copies the items of a different collection.
    void SetCipherSuites(const THxSSLCipherSuites* value);
    THxStorage* Storage() const { return FStorage; }
    // Moves the owner's free-notification registration from the old storage to the new.
    void SetStorage(THxStorage* value);
    TTLSHelloExtensions& HelloExtensions() const { return *FHelloExtensions; }

    THxSSLProtocols Protocols{spTls11, spTls12};
    std::string ClientCertificateName;
    std::string CACertificateName;
    bool AllowLoadCRLByHttp = true;
    bool DisableCRLValidation = false;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool IgnoreServerCertificateValidity = false;
    bool TrustSelfSignedCertificate = false;
    bool TrustServerCertificate = false;
    bool TrustStorageCertificates = false;
    bool UseClientInitiatedRenegotiation = false;
    THxRemoteCertificateValidationEvent OnServerCertificateValidation;
    THxObtainCRLEvent OnObtainCRL;
    std::string ServerName;
    bool UseSecureSessionResumption = false;
    bool DisableInsertEmptyFragment = false;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    TComponent* FOwner;
    std::unique_ptr<THxSSLCipherSuites> FCipherSuites;
    std::unique_ptr<TTLSHelloExtensions> FHelloExtensions;
    THxStorage* FStorage = nullptr;
};

class THxSSLClient : public TComponent {
    TESSALY_CLASS(THxSSLClient, TComponent)
public:
    explicit THxSSLClient(TComponent* owner);
    // Disconnects (errors ignored), drops its queued dispatches, frees the connection
    // once its receive thread has left (a close handler that thread runs may still read
    // the client).
    ~THxSSLClient() override;

    // ---- state
    // True while a connection exists and is open.
    bool Connected() const;
    // True: BeforeConnect, a plain connection, AfterConnect. False: BeforeDisconnect and
    // the connection closed (AfterDisconnect comes from the close handler). While a
    // component stream is read the value is only recorded: Loaded connects once the
    // host, port and the rest are in.
    void SetConnected(bool value);
    void Connect() { InternalSetConnected(true, nullptr); }
    // Cancelling the token during the connect closes the transport and raises
    // OperationCanceledException.
    void Connect(THxCancellationToken* token) { InternalSetConnected(true, token); }
    void Disconnect() { InternalSetConnected(false, nullptr); }
    // TLS on (the handshake runs now and raises what fails) or off (no close_notify is
    // sent: later bytes go to the transport as they are). Without a connection object:
    // EHxError seClientClosed.
    void SetIsSecure(bool value);
    bool GetIsSecure() const;
    bool IsSecure() const { return GetIsSecure(); }
    // Connected and secure: a new handshake below TLS 1.3, a KeyUpdate in TLS 1.3.
    void Renegotiate();

    // ---- data (a closed client reads 0 and writes 0; bytes decrypted before the peer
    // closed can still be read)
    // What is ready now, at most count bytes.
    int32_t ReadBuffer(uint8_t* buffer, int32_t count);
    int32_t ReadBuffer(TBytes& buffer, int32_t offset, int32_t count);
    // Until count bytes, a read of 0, or more than Timeout since the start.
    int32_t ReadBufferFully(uint8_t* buffer, int32_t count);
    int32_t ReadBufferFully(TBytes& buffer, int32_t offset, int32_t count);
    int32_t WriteBuffer(const uint8_t* buffer, int32_t count);
    int32_t WriteBuffer(const TBytes& buffer, int32_t offset, int32_t count);
    bool WaitForData(int32_t millisecondsTimeout);
    // TLS on: decrypted bytes ready; off: 1 when the transport has data; closed: 0.
    int32_t BytesAvailable();

    // ---- sessions
    // The session of the open connection; null before TLS was started on it.
    THxSSLSessionInfo* GetSessionInfo();
    // The next handshake repeats this session: its suite, compression and protocol
    // only, and below TLS 1.3 its ticket in a session-ticket extension. Null raises
    // EHxError seInvalidInputArgs.
    void AssignSessionInfo(const THxSSLSessionInfo* sessionInfo);
    // AssignSessionInfo with the source's negotiated session; a source without one
    // raises seSourceConnectionNotSecure, one that cannot be resumed
    // seSourceSessionTicketAbsent.
    void AssignSession(THxSSLClient* source);
    // Refused while secure.
    void AssignClientOptions(const THxSSLClientOptions& options);
    // The connection's copy of its last failure, or null.
    const Exception* GetLastError();

    // ---- the TCP transport (nothing, or empty and 0, without one)
    void SetSocketOption(int32_t level, int32_t option, int32_t value);
    std::string GetLocalAddress();
    int32_t GetLocalPort();
    std::string GetRemoteAddress();
    int32_t GetRemotePort();

    // ---- properties ("refused while open / secure": EHxError seClientOpened, nothing
    // changed)
    const std::string& BindAddress() const { return FBindAddress; }
    void SetBindAddress(const std::string& value);
    const std::string& HostName() const { return FHostName; }
    void SetHostName(const std::string& value);
    int32_t Port() const { return FPort; }
    void SetPort(int32_t value);
    // Seconds; 0 means no limit.
    int32_t Timeout() const { return FTimeout; }
    void SetTimeout(int32_t value);
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value);
    THttpOptions& HttpOptions() const { return *FHttpOptions; }
    void SetHttpOptions(const THttpOptions& value);
    TProxyOptions& ProxyOptions() const { return *FProxyOptions; }
    void SetProxyOptions(const TProxyOptions& value);
    THxSSLSecurityOptions& SecurityOptions() const { return *FSecurityOptions; }
    void SetSecurityOptions(const THxSSLSecurityOptions& value);
    // Edits of the list itself (adding, inserting, deleting, clearing, assigning,
    // moving an item) are refused with seClientOpened while the connection is secure,
    // and undone; one inside BeginUpdate/EndUpdate is refused only at EndUpdate, after
    // it ran. The running session keeps the list it started with.
    THxSSLCipherSuites& CipherSuites() const { return *FCipherSuites; }
    void SetCipherSuites(const THxSSLCipherSuites* value);
    THxCompression Compression() const { return FCompression; }
    void SetCompression(THxCompression value);
    const THxSSLProtocols& Protocols() const { return FProtocols; }
    void SetProtocols(const THxSSLProtocols& value);
    bool DisableInsertEmptyFragment() const { return FDisableInsertEmptyFragment; }
    void SetDisableInsertEmptyFragment(bool value);
    bool DisableCloseSocketOnShutdownAlert() const { return FDisableCloseSocketOnShutdownAlert; }
    void SetDisableCloseSocketOnShutdownAlert(bool value);
    THxStorage* Storage() const { return FStorage; }
    // A different storage disconnects the client first.
    void SetStorage(THxStorage* value);
    // The client certificate's name in Storage; refused while secure.
    const std::string& CertName() const { return FCertName; }
    void SetCertName(const std::string& value);
    // The root certificate's name in Storage; refused while secure.
    const std::string& CACertName() const { return FCACertName; }
    void SetCACertName(const std::string& value);
    // Where OnAsyncReceive runs. ecAsynchronous: queued on the process-wide event
    // processor. ecDirectly: on the receive thread; an exception that OnAsyncError has
    // seen goes on to that thread. ecSynchronous: "the main thread", which in this
    // process (a Python host runs no message loop) means the receive thread at once;
    // unlike ecDirectly its exceptions end after OnAsyncError. Refused while open.
    THxEventCallMode EventsCallMode() const { return FEventsCallMode; }
    void SetEventsCallMode(THxEventCallMode value);
    bool UseAsyncReceive() const { return FUseAsyncReceive; }
    void SetUseAsyncReceive(bool value);
    int32_t MinDHEKeyLength() const { return FMinDHEKeyLength; }
    void SetMinDHEKeyLength(int32_t value);
    const THxAsyncReceiveEvent& OnAsyncReceive() const { return FOnAsyncReceive; }
    // On an open connection the new handler takes effect at once; empty stops it.
    void SetOnAsyncReceive(THxAsyncReceiveEvent value);

    TNotifyEvent BeforeConnect;
    TNotifyEvent AfterConnect;
    TNotifyEvent BeforeDisconnect;
    // Called by whichever thread closes the transport, the receive thread included:
    // assigned directly only while no connection is open. An owner that replaces it
    // on an open connection uses SetAfterDisconnect, which hands it over under the lock
    // the close takes it with.
    TNotifyEvent AfterDisconnect;
    void SetAfterDisconnect(TNotifyEvent handler);
    TNotifyEvent GetAfterDisconnect();
    // Has the last word on the server's certificate: statuses left in the set fail it.
    THxRemoteCertificateValidationEvent OnServerCertificateValidation;
    THxObtainCRLEvent OnObtainCRL;
    // Called where OnAsyncReceive runs (the receive thread in ecDirectly mode): as
    // AfterDisconnect, assigned directly only while no connection is open, else through
    // SetOnAsyncError.
    THxErrorEvent OnAsyncError;
    void SetOnAsyncError(THxErrorEvent handler);

    // The connection object (null before the first connect); for the units that build
    // on the component.
    TCustomSecureConnection* Connection() const { return FConnection.get(); }
    TTLSHelloExtensions& ClientHelloExtensions() const { return *FClientExtensions; }
    TTLSHelloExtensions& ServerHelloExtensions() const { return *FServerExtensions; }

protected:
    // To another client, through its setters: the host settings, time-out, suites,
    // versions, the TLS switches, call mode, storage and certificate names, then the
    // HTTP, proxy and security options. Events, UseAsyncReceive, the stored session and
    // the connection are not copied.
    void AssignTo(TPersistent* dest) const override;
    // A Connected value of True read from a component stream connects now; the
    // recorded value is cleared whatever happens, and a failure raises to the reader.
    void Loaded() override;
    void Notification(TComponent* component, TOperation operation) override;
    virtual bool GetConnected();
    virtual void InternalSetConnected(bool value, THxCancellationToken* token);
    virtual void InternalConnect(THxCancellationToken* token);
    virtual void InternalDisconnect();

private:
    friend class THxSSLClientUtils;

    void CheckClosed() const;
    void CheckNotSecure() const;
    // No connection object, or one that is not connected and holds no decrypted bytes.
    bool IsClosed();
    void PrepareCertificates();
    void PrepareEventProcessor();
    // Gives a new connection the time-out, the close handler and the data handler.
    void Attach(std::unique_ptr<TCustomSecureConnection> connection);
    // Closes the connection (which joins its receive thread, unless called on it), then
    // lets go of it and frees it.
    void FreeConnection();
    std::unique_ptr<THxSecurityOptions> BuildOptions();
    void PutServerName(const std::string& name);
    std::string ExpectedName() const;
    void CertificateRequest(const THxDistinguishedNameList* acceptable, THxCertificateArray& list);
    void ServerCertificateValidation(TObject* sender, THxCertificate* certificate,
                                     const THxCertificateArray& list, THxCertificateStatusSet& errors);
    void LoadCRL(TObject* sender, const THxGeneralNames& names, bool update, std::shared_ptr<THxCRL>& crl);
    void DataArrived(TObject* sender);
    void Dispatch();
    TMethod DispatchMethod() { return TMethod::Bind<&THxSSLClient::Dispatch>(this); }

    std::string FBindAddress;
    std::string FHostName;
    int32_t FPort = 0;
    int32_t FTimeout = HxSSLClientConsts::DefaultTimeout;
    TIPVersion FIPVersion = ivIPv4;
    std::unique_ptr<TProxyOptions> FProxyOptions;
    std::unique_ptr<THttpOptions> FHttpOptions;
    std::unique_ptr<TTLSHelloExtensions> FClientExtensions;
    std::unique_ptr<TTLSHelloExtensions> FServerExtensions;
    std::unique_ptr<THxSSLCipherSuites> FCipherSuites;
    std::unique_ptr<THxSSLSecurityOptions> FSecurityOptions;
    THxCompression FCompression = csNone;
    THxSSLProtocols FProtocols{spTls11, spTls12};
    bool FDisableInsertEmptyFragment = false;
    bool FDisableCloseSocketOnShutdownAlert = false;
    THxStorage* FStorage = nullptr;
    std::string FCertName;
    std::string FCACertName;
    THxEventCallMode FEventsCallMode = ecAsynchronous;
    bool FUseAsyncReceive = true;
    int32_t FMinDHEKeyLength = HxSecurityOptionsConsts::DefaultMinDHEKeyLength;
    THxAsyncReceiveEvent FOnAsyncReceive;

    std::unique_ptr<TCustomSecureConnection> FConnection;
    std::unique_ptr<THxSSLSessionInfo> FSession;
    // Of the current TLS session: the name its certificate must carry, the root it is
    // checked against.
    std::string FExpectedName;
    std::shared_ptr<THxCertificate> FCACertificate;
    // Connected as read from a component stream, applied by Loaded.
    bool FStreamedConnected = false;
    // Set under FDispatchLock when destruction begins: no dispatch is queued after it.
    std::mutex FDispatchLock;
    bool FDestroying = false;
};

class THxSSLClientUtils {
public:
    THxSSLClientUtils() = delete;
    // The client's connection becomes a socket over `vio`, which the caller has
    // connected and the socket now owns. TLS stays off. Null raises seInvalidInputArgs.
    static void InitFromVio(THxSSLClient* client, std::unique_ptr<TQvVio> vio);
    // The client's connection exchanges its bytes through the two callbacks and is open
    // at once. TLS stays off.
    static void InitWithHandlers(THxSSLClient* client, TReceiveDataFromSourceEvent onRead,
                                 TSendDataToTargetEvent onWrite);
};

// Registers the client's published settings for component streaming ("name=value"
// lines, each only when it differs from its default): Connected, the host settings,
// time-out, address family, the HTTP, proxy and security options as nested lines
// ("SecurityOptions.TrustStorageCertificates=True"), compression, Protocols, the two
// TLS switches, the certificate names, the event call mode, and CipherSuites (the
// suites' names in order, written only when the list is not the default one). Also
// THxSSLSecurityOptions and THxSSLClientOptions (protocols, certificate names, the
// flags and CipherSuites as the client's).
//
// Not streamed: the events and Storage, which refer to other components and methods
// and have no meaning in a name=value stream (whoever reads a client sets them again);
// SecurityOptions.ServerName, UseAsyncReceive and MinDHEKeyLength, which are public
// but not published; and no password, token or private key: the HTTP options' and the
// proxy options' Password and Token are left out, and the certificates stay in the
// storage that CertName and CACertName name.
void HxSSLClientInitialize();
void HxSSLClientFinalize();

} // namespace tessaly
