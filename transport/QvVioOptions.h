#pragma once
// How a transport reaches its server: the HTTP tunnel, a SOCKS or HTTP CONNECT proxy
// (or the one the environment names), TLS through the TLS I/O handler, an SSH
// tunnel. The connection holds one of each; every transport and I/O handler works on
// its own copy (Assign), and the pool compares them (Equals) to tell interchangeable
// connections apart.
//
// The passwords, the token and the key passwords are copied and compared, never
// written to a log, a message or any text these classes produce.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/RtlClasses.h"
#include "runtime/RtlStrings.h"

namespace tessaly {

enum TIPVersion : uint8_t { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };
// svNoSocks is an HTTP CONNECT proxy.
enum TQvSocksVersion : uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks5 = 2 };
enum TQvProxyType : uint8_t { ptAll, ptHttp, ptHttps, ptFtp, ptSocks };
enum THttpAuthenticationType : uint8_t { atBasic, atBearerToken };

using TProxyTypeArray = std::array<const char*, 5>;
// The scheme names of the proxy types; each names the environment variable
// "<name>_proxy".
inline constexpr TProxyTypeArray ProxyTypeNames = {"all", "http", "https", "ftp", "socks"};

namespace QvVioOptionsConsts {
constexpr const char* SProxyOptions = "ProxyOptions";
constexpr const char* SProxySuffix = "_proxy";
} // namespace QvVioOptionsConsts

// Chooses the environment entry GetSystemProxy takes.
using TOnSelectProxyTypeEvent = std::function<void(TQvProxyType& type)>;

// ---- TProxyOptions

class TProxyOptions : public TPersistent {
    TESSALY_CLASS(TProxyOptions, TPersistent)
public:
    TProxyOptions() = default;

    // Empty: no proxy is configured.
    const std::string& Hostname() const { return FHostname; }
    void SetHostname(const std::string& value) { FHostname = value; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t value) { FPort = value; }
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& value) { FUsername = value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }
    TQvSocksVersion SocksVersion() const { return FSocksVersion; }
    void SetSocksVersion(TQvSocksVersion value) { FSocksVersion = value; }
    // SOCKS 5: resolve the target here and send an address (True), or send the name.
    bool ResolveDNS() const { return FResolveDNS; }
    void SetResolveDNS(bool value) { FResolveDNS = value; }
    // The owner talks to an HTTP proxy itself; the TCP transport then leaves an
    // svNoSocks proxy alone.
    bool IgnoreHttpProxy() const { return FIgnoreHttpProxy; }
    void SetIgnoreHttpProxy(bool value) { FIgnoreHttpProxy = value; }
    // Take the proxy from the environment (GetSystemProxy).
    bool UseSystemSettings() const { return FUseSystemSettings; }
    void SetUseSystemSettings(bool value) { FUseSystemSettings = value; }
    // The result of the last GetSystemProxy on this object; not copied by Assign.
    bool SystemProxyFound() const { return FSystemProxyFound; }
    void SetSystemProxyFound(bool value) { FSystemProxyFound = value; }
    const TOnSelectProxyTypeEvent& OnSelectProxyType() const { return FOnSelectProxyType; }
    void SetOnSelectProxyType(TOnSelectProxyTypeEvent value) { FOnSelectProxyType = std::move(value); }

    // False for null; ResolveDNS, SystemProxyFound and the event are not compared.
    bool Equals(const TProxyOptions* other) const;

    // The proxy the environment names for the type OnSelectProxyType chooses
    // (socks without a handler), falling back to the "all" entry. The host loses a
    // scheme ("http://"), a "user:password@" part, IPv6 brackets and a path; the port
    // is 0 when missing or not a number. True when a host was found, which also
    // becomes SystemProxyFound.
    bool GetSystemProxy(std::string& host, int32_t& port);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    std::string FHostname;
    int32_t FPort = 0;
    std::string FUsername;
    std::string FPassword;
    TQvSocksVersion FSocksVersion = svNoSocks;
    bool FResolveDNS = true;
    bool FIgnoreHttpProxy = false;
    bool FUseSystemSettings = false;
    bool FSystemProxyFound = false;
    TOnSelectProxyTypeEvent FOnSelectProxyType;
};

// Fills `list` with "<scheme>=<value>" for each proxy type, in type order, whose
// "<scheme>_proxy" variable is set: the lower-case name first, the upper-case one
// when the lower-case one is unset or empty.
void GetProxyEnvironmentValue(TStrings& list);

// Splits an environment proxy value into host and port (see GetSystemProxy).
void ParseProxyValue(const std::string& value, std::string& host, int32_t& port);

// ---- THttpOptions

class THttpOptions : public TPersistent {
    TESSALY_CLASS(THttpOptions, TPersistent)
public:
    THttpOptions() = default;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    const std::string& Url() const { return FUrl; }
    // The Url as streamed and published: without a password its user information holds.
    std::string UrlWithoutPassword() const;
    void SetUrl(const std::string& value) { FUrl = value; }
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& value) { FUsername = value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }
    const std::string& Token() const { return FToken; }
    void SetToken(const std::string& value) { FToken = value; }
    THttpAuthenticationType AuthenticationType() const { return FAuthenticationType; }
    void SetAuthenticationType(THttpAuthenticationType value) { FAuthenticationType = value; }
    bool TrustServerCertificate() const { return FTrustServerCertificate; }
    void SetTrustServerCertificate(bool value) { FTrustServerCertificate = value; }

    // The proxy options that go with these options; not owned. Raises
    // ArgumentException "ProxyOptions" while none is attached.
    TProxyOptions* GetProxyOptions() const;
    void SetProxyOptions(TProxyOptions* value) { FProxyOptions = value; }
    bool HasProxyOptions() const { return FProxyOptions != nullptr; }

    // False for null; Enabled and the proxy options are not compared.
    bool Equals(const THttpOptions* other) const;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    bool FEnabled = false;
    std::string FUrl;
    std::string FUsername;
    std::string FPassword;
    std::string FToken;
    THttpAuthenticationType FAuthenticationType = atBasic;
    bool FTrustServerCertificate = false;
    TProxyOptions* FProxyOptions = nullptr;
};

// ---- TSSLOptions

class TSSLOptions : public TPersistent {
    TESSALY_CLASS(TSSLOptions, TPersistent)
public:
    TSSLOptions() = default;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    // Files of the CA certificate, the client certificate and its private key.
    const std::string& CA() const { return FCA; }
    void SetCA(const std::string& value) { FCA = value; }
    const std::string& Cert() const { return FCert; }
    void SetCert(const std::string& value) { FCert = value; }
    const std::string& Key() const { return FKey; }
    void SetKey(const std::string& value) { FKey = value; }
    const std::string& KeyPassword() const { return FKeyPassword; }
    void SetKeyPassword(const std::string& value) { FKeyPassword = value; }
    const std::string& Cipher() const { return FCipher; }
    void SetCipher(const std::string& value) { FCipher = value; }
    bool IgnoreServerCertificateValidity() const { return FIgnoreServerCertificateValidity; }
    void SetIgnoreServerCertificateValidity(bool value) { FIgnoreServerCertificateValidity = value; }
    bool IgnoreServerCertificateConstraints() const { return FIgnoreServerCertificateConstraints; }
    void SetIgnoreServerCertificateConstraints(bool value) { FIgnoreServerCertificateConstraints = value; }
    bool IgnoreServerCertificateInsecurity() const { return FIgnoreServerCertificateInsecurity; }
    void SetIgnoreServerCertificateInsecurity(bool value) { FIgnoreServerCertificateInsecurity = value; }
    bool TrustServerCertificate() const { return FTrustServerCertificate; }
    void SetTrustServerCertificate(bool value) { FTrustServerCertificate = value; }
    bool TrustSelfSignedCertificate() const { return FTrustSelfSignedCertificate; }
    void SetTrustSelfSignedCertificate(bool value) { FTrustSelfSignedCertificate = value; }
    // Folder or file of a wallet-file storage that replaces the handler's own.
    const std::string& WalletPath() const { return FWalletPath; }
    void SetWalletPath(const std::string& value) { FWalletPath = value; }
    // Distinguished name the server certificate's subject must match.
    const std::string& ServerCertDN() const { return FServerCertDN; }
    void SetServerCertDN(const std::string& value) { FServerCertDN = value; }
    // Host name sent in the server-name extension.
    const std::string& ServerName() const { return FServerName; }
    void SetServerName(const std::string& value) { FServerName = value; }

    // False for null; all fourteen properties compared.
    bool Equals(const TSSLOptions* other) const;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    bool FEnabled = false;
    std::string FCA;
    std::string FCert;
    std::string FKey;
    std::string FKeyPassword;
    std::string FCipher;
    bool FIgnoreServerCertificateValidity = false;
    bool FIgnoreServerCertificateConstraints = false;
    bool FIgnoreServerCertificateInsecurity = false;
    bool FTrustServerCertificate = false;
    bool FTrustSelfSignedCertificate = false;
    std::string FWalletPath;
    std::string FServerCertDN;
    std::string FServerName;
};

// ---- TSSHOptions

class TSSHOptions : public TPersistent {
    TESSALY_CLASS(TSSHOptions, TPersistent)
public:
    TSSHOptions() = default;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    const std::string& Hostname() const { return FHostname; }
    void SetHostname(const std::string& value) { FHostname = value; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t value) { FPort = value; }
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& value) { FUsername = value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }
    // Name or file of the client key, and its password.
    const std::string& ClientKey() const { return FClientKey; }
    void SetClientKey(const std::string& value) { FClientKey = value; }
    const std::string& ClientKeyPassword() const { return FClientKeyPassword; }
    void SetClientKeyPassword(const std::string& value) { FClientKeyPassword = value; }
    // Name or file of the expected server key.
    const std::string& ServerKey() const { return FServerKey; }
    void SetServerKey(const std::string& value) { FServerKey = value; }
    // Folder of the key storage.
    const std::string& Path() const { return FPath; }
    void SetPath(const std::string& value) { FPath = value; }

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    bool FEnabled = false;
    std::string FHostname;
    int32_t FPort = 0;
    std::string FUsername;
    std::string FPassword;
    std::string FClientKey;
    std::string FClientKeyPassword;
    std::string FServerKey;
    std::string FPath;
};

} // namespace tessaly
