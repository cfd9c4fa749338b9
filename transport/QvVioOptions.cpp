#include "transport/QvVioOptions.h"

#include <cctype>
#include <cstdlib>

#include "runtime/CLRClasses.h"
#include "runtime/RtlFormatSettings.h"
#include "transport/HxHttpParser.h"

namespace tessaly {

using namespace QvVioOptionsConsts;

// ---- the system proxy

namespace {

std::string EnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::string(value) : std::string();
}

std::string UpperAscii(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Options of the two transport families copy into each other, so the test is the
// exact class name rather than the class itself.
template <class T> T* ExactTarget(const T& source, TPersistent* dest) {
    if (dest == nullptr || std::string_view(dest->ClassName()) != source.ClassName())
        return nullptr;
    return dynamic_cast<T*>(dest);
}

// Copies every field when dest is of source's exact class name.
template <class T> bool CopyToExact(const T& source, TPersistent* dest) {
    T* target = ExactTarget(source, dest);
    if (target != nullptr)
        *target = source;
    return target != nullptr;
}

} // namespace

void GetProxyEnvironmentValue(TStrings& list) {
    list.Clear();
    for (const char* scheme : ProxyTypeNames) {
        const std::string name = std::string(scheme) + SProxySuffix;
        std::string value = EnvironmentValue(name);
        if (value.empty())
            value = EnvironmentValue(UpperAscii(name));
        if (!value.empty())
            list.Add(std::string(scheme) + "=" + value);
    }
}

void ParseProxyValue(const std::string& value, std::string& host, int32_t& port) {
    host.clear();
    port = 0;
    // The scheme, a path and a "user:password@" part say nothing about where to
    // connect: only the authority's host and port remain.
    size_t start = value.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = value.find('/', start);
    if (end == std::string::npos)
        end = value.size();
    std::string authority = value.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            host = authority;
            return;
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            hasPort = true;
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (hasPort && !TryStrToInt(portText, port))
        port = 0;
}

bool TProxyOptions::GetSystemProxy(std::string& host, int32_t& port) {
    host.clear();
    port = 0;
    TQvProxyType type = ptSocks;
    if (FOnSelectProxyType)
        FOnSelectProxyType(type);
    const size_t typeIndex = type < ProxyTypeNames.size() ? type : ptAll;

    TStringList list;
    GetProxyEnvironmentValue(list);
    int32_t index = list.IndexOfName(ProxyTypeNames[typeIndex]);
    if (index < 0)
        index = list.IndexOfName(ProxyTypeNames[ptAll]);
    if (index >= 0)
        ParseProxyValue(list.ValueFromIndex(index), host, port);
    FSystemProxyFound = !host.empty();
    return FSystemProxyFound;
}

// ---- TProxyOptions

void TProxyOptions::AssignTo(TPersistent* dest) const {
    auto* target = ExactTarget(*this, dest);
    if (target == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    target->FHostname = FHostname;
    target->FPort = FPort;
    target->FUsername = FUsername;
    target->FPassword = FPassword;
    target->FSocksVersion = FSocksVersion;
    target->FResolveDNS = FResolveDNS;
    target->FIgnoreHttpProxy = FIgnoreHttpProxy;
    target->FUseSystemSettings = FUseSystemSettings;
    target->FOnSelectProxyType = FOnSelectProxyType;
}

bool TProxyOptions::Equals(const TProxyOptions* other) const {
    return other != nullptr && FHostname == other->FHostname && FPort == other->FPort &&
           FUsername == other->FUsername && FPassword == other->FPassword &&
           FSocksVersion == other->FSocksVersion && FIgnoreHttpProxy == other->FIgnoreHttpProxy &&
           FUseSystemSettings == other->FUseSystemSettings;
}

// ---- THttpOptions

std::string THttpOptions::UrlWithoutPassword() const {
    return THxHttpParser::UrlWithoutPassword(FUrl);
}

TProxyOptions* THttpOptions::GetProxyOptions() const {
    if (FProxyOptions == nullptr)
        throw ArgumentException(SProxyOptions);
    return FProxyOptions;
}

void THttpOptions::AssignTo(TPersistent* dest) const {
    // Descendants qualify as destinations, by name.
    auto* target = ::tessaly::InheritsFromClassName(dest, StaticClassName())
                       ? dynamic_cast<THttpOptions*>(dest)
                       : nullptr;
    if (target == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    target->FEnabled = FEnabled;
    target->FUrl = FUrl;
    target->FUsername = FUsername;
    target->FPassword = FPassword;
    target->FToken = FToken;
    target->FAuthenticationType = FAuthenticationType;
    target->FTrustServerCertificate = FTrustServerCertificate;
    if (FProxyOptions != nullptr && target->FProxyOptions != nullptr &&
        FProxyOptions != target->FProxyOptions)
        target->FProxyOptions->Assign(FProxyOptions);
}

bool THttpOptions::Equals(const THttpOptions* other) const {
    return other != nullptr && FUrl == other->FUrl && FUsername == other->FUsername &&
           FPassword == other->FPassword && FToken == other->FToken &&
           FAuthenticationType == other->FAuthenticationType &&
           FTrustServerCertificate == other->FTrustServerCertificate;
}

// ---- TSSLOptions

void TSSLOptions::AssignTo(TPersistent* dest) const {
    if (!CopyToExact(*this, dest))
        TPersistent::AssignTo(dest);
}

bool TSSLOptions::Equals(const TSSLOptions* other) const {
    return other != nullptr && FEnabled == other->FEnabled && FCA == other->FCA && FCert == other->FCert &&
           FKey == other->FKey && FKeyPassword == other->FKeyPassword && FCipher == other->FCipher &&
           FIgnoreServerCertificateValidity == other->FIgnoreServerCertificateValidity &&
           FIgnoreServerCertificateConstraints == other->FIgnoreServerCertificateConstraints &&
           FIgnoreServerCertificateInsecurity == other->FIgnoreServerCertificateInsecurity &&
           FTrustServerCertificate == other->FTrustServerCertificate &&
           FTrustSelfSignedCertificate == other->FTrustSelfSignedCertificate &&
           FWalletPath == other->FWalletPath && FServerCertDN == other->FServerCertDN &&
           FServerName == other->FServerName;
}

// ---- TSSHOptions

void TSSHOptions::AssignTo(TPersistent* dest) const {
    if (!CopyToExact(*this, dest))
        TPersistent::AssignTo(dest);
}

} // namespace tessaly
