#pragma once
// Settings of the HTTP client and of its pooled connections: the protocol version,
// credentials, the proxy of a request, and the parameters that build one connection
// and key the pool it lives in. One implementation serves both instances; they
// differ only in their TLS options (the database road's TSSLOptions and I/O handler,
// the tunnels' TLS client options reached through IHxSSLClientOptions) and keep
// their state in their own objects.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/RtlClasses.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class Exception;
class THxCancellationToken;
class THxSSLSessionInfo;
class TComponent;
class TQvIOHandler;
class TQvVio;

namespace HxHttpSettingsConsts {
constexpr const char* SInvalidVersionFormat = "Invalid version format";
} // namespace HxHttpSettingsConsts

class THxVersion : public TPersistent {
    TESSALY_CLASS(THxVersion, TPersistent)
public:
    THxVersion() = default;
    THxVersion(int32_t major, int32_t minor, int32_t build = -1, int32_t revision = -1)
        : FMajor(major), FMinor(minor), FBuild(build), FRevision(revision) {}

    int32_t Major() const { return FMajor; }
    void SetMajor(int32_t v) { FMajor = v; }
    int32_t Minor() const { return FMinor; }
    void SetMinor(int32_t v) { FMinor = v; }
    // Negative: absent.
    int32_t Build() const { return FBuild; }
    void SetBuild(int32_t v) { FBuild = v; }
    int32_t Revision() const { return FRevision; }
    void SetRevision(int32_t v) { FRevision = v; }

    bool IsEqual(const THxVersion& other) const;
    // "1.1", "1.0.2", "10.20.30.40".
    std::string ToText() const;
    // Digits and dots only, two to four parts, each at most 134217727; otherwise
    // EConvertError "Invalid version format". Parts met before the failure stay set.
    void Parse(const std::string& text);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    int32_t FMajor = 0;
    int32_t FMinor = 0;
    int32_t FBuild = -1;
    int32_t FRevision = -1;
};

enum THxWebAuthenticationType : uint8_t { watBasic = 0, watDigest = 1, watBearerToken = 2, watOther = 3 };

class THxNetworkCredential : public TPersistent {
    TESSALY_CLASS(THxNetworkCredential, TPersistent)
public:
    THxNetworkCredential() = default;

    THxWebAuthenticationType AuthenticationType() const { return FAuthenticationType; }
    void SetAuthenticationType(THxWebAuthenticationType v) { FAuthenticationType = v; }
    const std::string& Domain() const { return FDomain; }
    void SetDomain(const std::string& v) { FDomain = v; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& v) { FPassword = v; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& v) { FUserName = v; }
    const std::string& Token() const { return FToken; }
    void SetToken(const std::string& v) { FToken = v; }

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxWebAuthenticationType FAuthenticationType = watBasic;
    std::string FDomain;
    std::string FPassword;
    std::string FUserName;
    std::string FToken;
};

class THxWebProxy : public TPersistent {
    TESSALY_CLASS(THxWebProxy, TPersistent)
public:
    THxWebProxy() = default;

    // Empty: no explicit proxy.
    const std::string& Address() const { return FAddress; }
    void SetAddress(const std::string& v) { FAddress = v; }
    // Owned; the setter copies the values in.
    THxNetworkCredential* Credentials() const { return FCredentials.get(); }
    void SetCredentials(const THxNetworkCredential* v) { FCredentials->Assign(v); }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t v) { FPort = v; }
    // svNoSocks: an HTTP proxy.
    TQvSocksVersion SocksVersion() const { return FSocksVersion; }
    void SetSocksVersion(TQvSocksVersion v) { FSocksVersion = v; }
    bool UseSystemSettings() const { return FUseSystemSettings; }
    void SetUseSystemSettings(bool v) { FUseSystemSettings = v; }
    // Whether the last connect took its proxy from the environment; never copied.
    bool SystemProxyUsed() const { return FSystemProxyUsed; }
    void SetSystemProxyUsed(bool v) { FSystemProxyUsed = v; }

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    std::string FAddress;
    std::unique_ptr<THxNetworkCredential> FCredentials = std::make_unique<THxNetworkCredential>();
    int32_t FPort = 8080;
    TQvSocksVersion FSocksVersion = svNoSocks;
    bool FUseSystemSettings = false;
    bool FSystemProxyUsed = false;
};

// The tunnels' TLS client options as the HTTP client sees them. The TLS library
// implements it and registers a factory when its units start; the transport library
// never includes the TLS one.
class IHxSSLClientOptions {
public:
    virtual ~IHxSSLClientOptions() = default;
    virtual std::unique_ptr<IHxSSLClientOptions> Clone() const = 0;
    // Copies every option of source (an object of the same implementation).
    virtual void CopyFrom(const IHxSSLClientOptions& source) = 0;
    // True when a connection opened with these options may serve a request with the
    // other's: the same trust and ignore flags, CA and client certificate names and
    // certificate storage.
    virtual bool SameSecurity(const IHxSSLClientOptions& other) const = 0;
    // The host name the TLS client names to the server and checks its certificate
    // against; the HTTP client sets it to the URL's host before each attempt.
    virtual void SetTargetHost(const std::string& host) { (void)host; }
    // The component that holds these options (a request): the certificate storage they
    // name tells it when it is freed. Null: nobody is told.
    virtual void SetOwnerComponent(TComponent* owner) { (void)owner; }
    // `component` is being freed: a reference to it (the certificate storage) goes.
    virtual void ComponentRemoved(TComponent* component) { (void)component; }
    // The certificate checks the HTTP tunnel's "trust server certificate" setting
    // switches off: the validity dates, the constraints, and the chain.
    virtual void SetCertificateChecks(bool ignoreValidity, bool ignoreConstraints, bool trustServer) {
        (void)ignoreValidity;
        (void)ignoreConstraints;
        (void)trustServer;
    }
    // True: the server's certificate is checked without revocation lists, so the
    // check asks for none (the download of a revocation list itself, which must not
    // fetch lists to check its own server).
    virtual void SetDisableCRLValidation(bool value) { (void)value; }
};

using THxSSLClientOptionsFactory = std::function<std::unique_ptr<IHxSSLClientOptions>()>;
// Registered by the TLS library at start-up; an empty function unregisters.
void RegisterHxSSLClientOptionsFactory(THxSSLClientOptionsFactory factory);
// New options from the registered factory; null when none is registered.
std::unique_ptr<IHxSSLClientOptions> CreateHxSSLClientOptions();

// What both instances' connection parameters share; the TLS part is the instance's.
class THxSecureConnectionParametersBase : public TPersistent {
    TESSALY_CLASS(THxSecureConnectionParametersBase, TPersistent)
public:
    TProxyOptions* ProxyOptions() const { return FProxyOptions.get(); }
    int32_t MinPoolSize = 0;
    int32_t MaxPoolSize = 100;
    // Milliseconds; 0: no limit.
    int32_t ConnectionLifetime = 0;
    std::string ConnectionGroupName;
    std::string UserAgent;
    std::string BindAddress;
    std::string Hostname;
    int32_t Port = 0;
    TIPVersion IPVersion = ivIPv4;
    // Seconds.
    int32_t Timeout = 0;
    bool IsSecure = false;
    bool WaitForTLSData = true;

    // The pool key: sizing, group, bind address, host, port, family, the TLS wait
    // flag, the proxy (its password byte for byte), the user agent, IsSecure and the
    // certificate checks of the TLS options. Not the time-out.
    bool Equals(const THxSecureConnectionParametersBase* other) const;

protected:
    THxSecureConnectionParametersBase() = default;
    void AssignTo(TPersistent* dest) const override;
    virtual bool SameTls(const THxSecureConnectionParametersBase& other) const = 0;
    virtual void AssignTlsTo(THxSecureConnectionParametersBase& dest) const = 0;

private:
    std::unique_ptr<TProxyOptions> FProxyOptions = std::make_unique<TProxyOptions>();
};

// The database road's parameters: TSSLOptions and the I/O handler carrying TLS.
class TQvSecureConnectionParameters : public THxSecureConnectionParametersBase {
    TESSALY_CLASS(TQvSecureConnectionParameters, THxSecureConnectionParametersBase)
public:
    TQvSecureConnectionParameters() = default;
    TSSLOptions* SSLOptions() const { return FSSLOptions.get(); }
    // Not owned.
    TQvIOHandler* IOHandler = nullptr;

protected:
    bool SameTls(const THxSecureConnectionParametersBase& other) const override;
    void AssignTlsTo(THxSecureConnectionParametersBase& dest) const override;

private:
    std::unique_ptr<TSSLOptions> FSSLOptions = std::make_unique<TSSLOptions>();
};

// The tunnels' parameters: TLS client options from the registered factory (null
// when the TLS library has not registered one).
class THxSecureConnectionParameters : public THxSecureConnectionParametersBase {
    TESSALY_CLASS(THxSecureConnectionParameters, THxSecureConnectionParametersBase)
public:
    THxSecureConnectionParameters() : FSSLOptions(CreateHxSSLClientOptions()) {}
    IHxSSLClientOptions* SSLOptions() const { return FSSLOptions.get(); }

protected:
    bool SameTls(const THxSecureConnectionParametersBase& other) const override;
    void AssignTlsTo(THxSecureConnectionParametersBase& dest) const override;

private:
    std::unique_ptr<IHxSSLClientOptions> FSSLOptions;
};

// The tunnels' TLS client as a secure connection drives it: a stream of its own to
// the parameters' host and port (directly, through SOCKS, or to an HTTP proxy the
// HTTP client tunnels through itself), opened plain and switched to TLS when its
// owner is ready. The TLS library implements it over its client component and
// registers a factory; the session type is the TLS library's and only pointed to here.
class IHxSSLClient {
public:
    virtual ~IHxSSLClient() = default;
    virtual void SetTimeout(int32_t seconds) = 0;
    virtual void SetDisableCloseSocketOnShutdownAlert(bool value) = 0;
    // Opens the plain stream; a cancelled token closes it and the connect fails.
    virtual void Connect(THxCancellationToken* token) = 0;
    virtual void Disconnect() = 0;
    virtual bool GetConnected() = 0;
    // On: the handshake runs now and raises what fails.
    virtual void SetIsSecure(bool value) = 0;
    virtual bool GetIsSecure() = 0;
    virtual void Renegotiate() = 0;
    // What is ready now (decrypted once secure), at most count bytes; 0 when closed.
    virtual int32_t ReadBuffer(uint8_t* buffer, int32_t count) = 0;
    virtual int32_t WriteBuffer(const uint8_t* buffer, int32_t count) = 0;
    virtual bool WaitForData(int32_t timeoutMs) = 0;
    // The failure that ended the connection, or null.
    virtual const Exception* GetLastError() = 0;
    // The negotiated session; null before TLS was started.
    virtual THxSSLSessionInfo* GetSessionInfo() = 0;
    // The next handshake offers to resume the session.
    virtual void AssignSessionInfo(const THxSSLSessionInfo* sessionInfo) = 0;
    // A copy of the negotiated session for the caller to keep; null without one.
    virtual std::shared_ptr<THxSSLSessionInfo> CopySessionInfo() = 0;
    // Takes the source's session when the source can be resumed: a TLS 1.3 session
    // with a ticket, an older one with a session id or the ticket extension.
    virtual void CopySessionFrom(IHxSSLClient& source) = 0;
    // Called on the receive thread whenever data can be read; empty stops it.
    virtual void SetOnAsyncReceive(TNotifyEvent event) = 0;
    // Called once when the connection closes.
    virtual TNotifyEvent GetOnClose() const = 0;
    virtual void SetOnClose(TNotifyEvent event) = 0;
    // Whether the last connect took its proxy from the environment.
    virtual bool GetSystemProxyUsed() = 0;
    virtual void SetSocketOption(int32_t level, int32_t option, int32_t value) = 0;
    virtual std::string GetLocalAddress() = 0;
    virtual int32_t GetLocalPort() = 0;
    virtual std::string GetRemoteAddress() = 0;
    virtual int32_t GetRemotePort() = 0;
    // The TLS library's client object, for callers that link that library.
    virtual TObject* Component() = 0;
};

// Builds a TLS client from the tunnels' parameters: host, port, family, bind address,
// proxy, time-out and the TLS options. With `vio` (connected, owned from here on) the
// client carries TLS over it instead of connecting by itself.
using THxSSLClientFactory = std::function<std::unique_ptr<IHxSSLClient>(
    const THxSecureConnectionParameters& parameters, std::unique_ptr<TQvVio> vio)>;
// Registered by the TLS library at start-up; an empty function unregisters.
void RegisterHxSSLClientFactory(THxSSLClientFactory factory);
// A client from the registered factory; null when none is registered (`vio` is then
// freed).
std::unique_ptr<IHxSSLClient> CreateHxSSLClient(const THxSecureConnectionParameters& parameters,
                                                std::unique_ptr<TQvVio> vio);

// The certificate checks of database-road TLS options: what decides whether one
// connection may serve a request made with other options.
bool SameTlsSecurity(const TSSLOptions& a, const TSSLOptions& b);

// Registers the settings objects for component streaming, as nested "Owner.Name=value"
// lines of the component that holds them: THxNetworkCredential (AuthenticationType,
// Domain, UserName), THxWebProxy (Address, Credentials, Port, SocksVersion,
// UseSystemSettings), TProxyOptions (Hostname, Port, Username, SocksVersion,
// ResolveDNS, UseSystemSettings) and THttpOptions (Enabled, Url, Username,
// AuthenticationType, TrustServerCertificate). Passwords and tokens are never
// streamed: they are not published to the filer at all, and a URL is published
// without the password of its user information.
void HxHttpSettingsInitialize();
void HxHttpSettingsFinalize();

} // namespace tessaly
