#include "transport/HxHttpSettings.h"

#include <mutex>

#include "runtime/RtlException.h"
#include "runtime/RtlStrings.h"
#include "runtime/RtlTypeInfo.h"
#include "transport/QvVio.h"

namespace tessaly {

// ---- THxVersion

bool THxVersion::IsEqual(const THxVersion& other) const {
    return FMajor == other.FMajor && FMinor == other.FMinor && FBuild == other.FBuild &&
           FRevision == other.FRevision;
}

std::string THxVersion::ToText() const {
    std::string s = std::to_string(FMajor) + "." + std::to_string(FMinor);
    if (FBuild >= 0)
        s += "." + std::to_string(FBuild);
    if (FRevision >= 0)
        s += "." + std::to_string(FRevision);
    return s;
}

void THxVersion::Parse(const std::string& text) {
    int32_t part = 0, v = 0;
    for (char c : text) {
        if (c == '.') {
            if (part == 0)
                FMajor = v;
            else if (part == 1)
                FMinor = v;
            else if (part == 2)
                FBuild = v;
            if (++part > 3)
                throw EConvertError(HxHttpSettingsConsts::SInvalidVersionFormat);
            v = 0;
        } else if (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > 134217727)
                throw EConvertError(HxHttpSettingsConsts::SInvalidVersionFormat);
        } else
            throw EConvertError(HxHttpSettingsConsts::SInvalidVersionFormat);
    }
    switch (part) {
    case 0:
        throw EConvertError(HxHttpSettingsConsts::SInvalidVersionFormat);
    case 1:
        FMinor = v;
        FBuild = -1;
        FRevision = -1;
        break;
    case 2:
        FBuild = v;
        FRevision = -1;
        break;
    default:
        FRevision = v;
    }
}

void THxVersion::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxVersion*>(dest);
    if (!d)
        return TPersistent::AssignTo(dest);
    d->FMajor = FMajor;
    d->FMinor = FMinor;
    d->FBuild = FBuild;
    d->FRevision = FRevision;
}

// ---- THxNetworkCredential

void THxNetworkCredential::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxNetworkCredential*>(dest);
    if (!d)
        return TPersistent::AssignTo(dest);
    d->FAuthenticationType = FAuthenticationType;
    d->FDomain = FDomain;
    d->FPassword = FPassword;
    d->FUserName = FUserName;
    d->FToken = FToken;
}

// ---- THxWebProxy

void THxWebProxy::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxWebProxy*>(dest);
    if (!d)
        return TPersistent::AssignTo(dest);
    d->FAddress = FAddress;
    d->FPort = FPort;
    d->FSocksVersion = FSocksVersion;
    d->FCredentials->Assign(FCredentials.get());
    d->FUseSystemSettings = FUseSystemSettings;
}

// ---- TLS options factory

namespace {
std::mutex FactoryLock;
THxSSLClientOptionsFactory& Factory() {
    static THxSSLClientOptionsFactory f;
    return f;
}
} // namespace

void RegisterHxSSLClientOptionsFactory(THxSSLClientOptionsFactory factory) {
    std::lock_guard<std::mutex> guard(FactoryLock);
    Factory() = std::move(factory);
}

std::unique_ptr<IHxSSLClientOptions> CreateHxSSLClientOptions() {
    std::lock_guard<std::mutex> guard(FactoryLock);
    return Factory() ? Factory()() : nullptr;
}

namespace {
std::mutex ClientFactoryLock;
THxSSLClientFactory& ClientFactory() {
    static THxSSLClientFactory f;
    return f;
}
} // namespace

void RegisterHxSSLClientFactory(THxSSLClientFactory factory) {
    std::lock_guard<std::mutex> guard(ClientFactoryLock);
    ClientFactory() = std::move(factory);
}

std::unique_ptr<IHxSSLClient> CreateHxSSLClient(const THxSecureConnectionParameters& parameters,
                                                std::unique_ptr<TQvVio> vio) {
    THxSSLClientFactory factory;
    {
        std::lock_guard<std::mutex> guard(ClientFactoryLock);
        factory = ClientFactory();
    }
    return factory ? factory(parameters, std::move(vio)) : nullptr;
}

// ---- connection parameters

bool SameTlsSecurity(const TSSLOptions& a, const TSSLOptions& b) {
    return a.TrustServerCertificate() == b.TrustServerCertificate() &&
           a.TrustSelfSignedCertificate() == b.TrustSelfSignedCertificate() &&
           a.IgnoreServerCertificateValidity() == b.IgnoreServerCertificateValidity() &&
           a.IgnoreServerCertificateConstraints() == b.IgnoreServerCertificateConstraints() &&
           a.IgnoreServerCertificateInsecurity() == b.IgnoreServerCertificateInsecurity() &&
           a.CA() == b.CA() && a.Cert() == b.Cert() && a.Key() == b.Key() &&
           a.WalletPath() == b.WalletPath() && a.ServerCertDN() == b.ServerCertDN();
}

bool THxSecureConnectionParametersBase::Equals(const THxSecureConnectionParametersBase* other) const {
    if (!other)
        return false;
    const TProxyOptions& p = *FProxyOptions;
    const TProxyOptions& q = *other->FProxyOptions;
    return MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
           ConnectionLifetime == other->ConnectionLifetime &&
           SameText(ConnectionGroupName, other->ConnectionGroupName) &&
           SameText(BindAddress, other->BindAddress) && SameText(Hostname, other->Hostname) &&
           Port == other->Port && IPVersion == other->IPVersion && WaitForTLSData == other->WaitForTLSData &&
           SameText(p.Hostname(), q.Hostname()) && p.Port() == q.Port() &&
           SameText(p.Username(), q.Username()) && p.Password() == q.Password() &&
           p.SocksVersion() == q.SocksVersion() && p.UseSystemSettings() == q.UseSystemSettings() &&
           SameText(UserAgent, other->UserAgent) && IsSecure == other->IsSecure && SameTls(*other);
}

void THxSecureConnectionParametersBase::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxSecureConnectionParametersBase*>(dest);
    if (!d || std::string_view(d->ClassName()) != ClassName())
        return TPersistent::AssignTo(dest);
    d->MinPoolSize = MinPoolSize;
    d->MaxPoolSize = MaxPoolSize;
    d->ConnectionLifetime = ConnectionLifetime;
    d->ConnectionGroupName = ConnectionGroupName;
    d->UserAgent = UserAgent;
    d->BindAddress = BindAddress;
    d->Hostname = Hostname;
    d->Port = Port;
    d->IPVersion = IPVersion;
    d->Timeout = Timeout;
    d->IsSecure = IsSecure;
    d->WaitForTLSData = WaitForTLSData;
    d->FProxyOptions->Assign(FProxyOptions.get());
    AssignTlsTo(*d);
}

bool TQvSecureConnectionParameters::SameTls(const THxSecureConnectionParametersBase& other) const {
    const auto* o = dynamic_cast<const TQvSecureConnectionParameters*>(&other);
    return o && IOHandler == o->IOHandler && SameTlsSecurity(*FSSLOptions, *o->FSSLOptions);
}

void TQvSecureConnectionParameters::AssignTlsTo(THxSecureConnectionParametersBase& dest) const {
    auto& d = static_cast<TQvSecureConnectionParameters&>(dest);
    d.FSSLOptions->Assign(FSSLOptions.get());
    d.IOHandler = IOHandler;
}

bool THxSecureConnectionParameters::SameTls(const THxSecureConnectionParametersBase& other) const {
    const auto* o = dynamic_cast<const THxSecureConnectionParameters*>(&other);
    if (!o)
        return false;
    if (!FSSLOptions || !o->FSSLOptions)
        return !FSSLOptions && !o->FSSLOptions;
    return FSSLOptions->SameSecurity(*o->FSSLOptions);
}

void THxSecureConnectionParameters::AssignTlsTo(THxSecureConnectionParametersBase& dest) const {
    auto& d = static_cast<THxSecureConnectionParameters&>(dest);
    if (!FSSLOptions)
        d.FSSLOptions.reset();
    else if (d.FSSLOptions)
        d.FSSLOptions->CopyFrom(*FSSLOptions);
    else
        d.FSSLOptions = FSSLOptions->Clone();
}

// ---- streaming

void HxHttpSettingsInitialize() {
    const TTypeInfo* socksVersion = EnumTypeInfo("TQvSocksVersion", {"svNoSocks", "svSocks4", "svSocks5"});
    RegisterClass<THxNetworkCredential, TPersistent>(
        [](TClassBuilder<THxNetworkCredential>& b) {
            using T = THxNetworkCredential;
            b.Property("AuthenticationType", &T::AuthenticationType, &T::SetAuthenticationType,
                       EnumTypeInfo("THxWebAuthenticationType",
                                    {"watBasic", "watDigest", "watBearerToken", "watOther"}));
            b.Property("Domain", &T::Domain, &T::SetDomain);
            b.Property("UserName", &T::UserName, &T::SetUserName);
        },
        DefaultFactory<THxNetworkCredential>());
    RegisterClass<THxWebProxy, TPersistent>(
        [socksVersion](TClassBuilder<THxWebProxy>& b) {
            using T = THxWebProxy;
            b.Property("Address", &T::Address, &T::SetAddress);
            b.Object("Credentials", &T::Credentials, ClassTypeInfoOf<THxNetworkCredential>());
            b.Property("Port", &T::Port, &T::SetPort).Default = 8080;
            b.Property("SocksVersion", &T::SocksVersion, &T::SetSocksVersion, socksVersion);
            b.Property("UseSystemSettings", &T::UseSystemSettings, &T::SetUseSystemSettings);
        },
        DefaultFactory<THxWebProxy>());
    RegisterClass<TProxyOptions, TPersistent>(
        [socksVersion](TClassBuilder<TProxyOptions>& b) {
            using T = TProxyOptions;
            b.Property("Hostname", &T::Hostname, &T::SetHostname);
            b.Property("Port", &T::Port, &T::SetPort);
            b.Property("Username", &T::Username, &T::SetUsername);
            b.Property("SocksVersion", &T::SocksVersion, &T::SetSocksVersion, socksVersion);
            b.Property("ResolveDNS", &T::ResolveDNS, &T::SetResolveDNS).Default = 1;
            b.Property("UseSystemSettings", &T::UseSystemSettings, &T::SetUseSystemSettings);
        },
        DefaultFactory<TProxyOptions>());
    RegisterClass<THttpOptions, TPersistent>(
        [](TClassBuilder<THttpOptions>& b) {
            using T = THttpOptions;
            b.Property("Enabled", &T::Enabled, &T::SetEnabled);
            b.Property("Url", &T::UrlWithoutPassword, &T::SetUrl);
            b.Property("Username", &T::Username, &T::SetUsername);
            b.Property("AuthenticationType", &T::AuthenticationType, &T::SetAuthenticationType,
                       EnumTypeInfo("THttpAuthenticationType", {"atBasic", "atBearerToken"}));
            b.Property("TrustServerCertificate", &T::TrustServerCertificate, &T::SetTrustServerCertificate);
        },
        DefaultFactory<THttpOptions>());
}

void HxHttpSettingsFinalize() {}

} // namespace tessaly
