#pragma once
// The TLS library's side of the HTTP client's https on the tunnels' side: the TLS
// options a request carries (THxHttpSSLClientOptions, over THxSSLClientOptions) and the
// TLS client a secure HTTP connection drives (THxHttpSSLClient, over THxSSLClient).
// The unit's start-up registers both factories with the transport library, which
// reaches them only through IHxSSLClientOptions and IHxSSLClient.
//
//     THxHttpWebRequest request("https://example.org/");
//     auto* tls = dynamic_cast<THxSSLClientOptions*>(request.SSLOptions());
//     tls->Protocols = THxSSLProtocols{spTls12, spTls13};
//     auto response = request.GetResponse();

#include <memory>
#include <string>

#include "tls/HxSSLClient.h"
#include "transport/HxHttpSettings.h"

namespace tessaly {

// The options a request's SSLOptions() point to: THxSSLClientOptions themselves, so a
// caller reaches them with a dynamic_cast and assigns other THxSSLClientOptions in.
class THxHttpSSLClientOptions : public THxSSLClientOptions, public IHxSSLClientOptions {
    TESSALY_CLASS(THxHttpSSLClientOptions, THxSSLClientOptions)
public:
    THxHttpSSLClientOptions();
    const THxSSLClientOptions& Options() const { return *this; }
    // The URL's host, set by the HTTP client before each attempt: the name the server
    // must prove unless Options().ServerName names another.
    const std::string& TargetHost() const { return FTargetHost; }

    std::unique_ptr<IHxSSLClientOptions> Clone() const override;
    void CopyFrom(const IHxSSLClientOptions& source) override;
    bool SameSecurity(const IHxSSLClientOptions& other) const override;
    void SetTargetHost(const std::string& host) override { FTargetHost = host; }
    void SetOwnerComponent(TComponent* owner) override { SetOwner(owner); }
    // The storage being freed is let go of (its setter unregisters the owner).
    void ComponentRemoved(TComponent* component) override;
    void SetCertificateChecks(bool ignoreValidity, bool ignoreConstraints, bool trustServer) override;
    void SetDisableCRLValidation(bool value) override { DisableCRLValidation = value; }

private:
    std::string FTargetHost;
};

class THxHttpSSLClient : public IHxSSLClient {
public:
    // The client for the parameters (see IHxSSLClient's factory); over `vio` when given.
    THxHttpSSLClient(const THxSecureConnectionParameters& parameters, std::unique_ptr<TQvVio> vio);
    ~THxHttpSSLClient() override;
    THxSSLClient& Client() const { return *FClient; }

    void SetTimeout(int32_t seconds) override { FClient->SetTimeout(seconds); }
    void SetDisableCloseSocketOnShutdownAlert(bool value) override {
        FClient->SetDisableCloseSocketOnShutdownAlert(value);
    }
    void Connect(THxCancellationToken* token) override { FClient->Connect(token); }
    void Disconnect() override { FClient->Disconnect(); }
    bool GetConnected() override { return FClient->Connected(); }
    void SetIsSecure(bool value) override { FClient->SetIsSecure(value); }
    bool GetIsSecure() override { return FClient->GetIsSecure(); }
    void Renegotiate() override { FClient->Renegotiate(); }
    int32_t ReadBuffer(uint8_t* buffer, int32_t count) override { return FClient->ReadBuffer(buffer, count); }
    int32_t WriteBuffer(const uint8_t* buffer, int32_t count) override {
        return FClient->WriteBuffer(buffer, count);
    }
    bool WaitForData(int32_t timeoutMs) override { return FClient->WaitForData(timeoutMs); }
    const Exception* GetLastError() override { return FClient->GetLastError(); }
    THxSSLSessionInfo* GetSessionInfo() override { return FClient->GetSessionInfo(); }
    void AssignSessionInfo(const THxSSLSessionInfo* sessionInfo) override {
        FClient->AssignSessionInfo(sessionInfo);
    }
    std::shared_ptr<THxSSLSessionInfo> CopySessionInfo() override;
    void CopySessionFrom(IHxSSLClient& source) override;
    void SetOnAsyncReceive(TNotifyEvent event) override { FClient->SetOnAsyncReceive(std::move(event)); }
    TNotifyEvent GetOnClose() const override { return FClient->GetAfterDisconnect(); }
    void SetOnClose(TNotifyEvent event) override { FClient->SetAfterDisconnect(std::move(event)); }
    bool GetSystemProxyUsed() override;
    void SetSocketOption(int32_t level, int32_t option, int32_t value) override {
        FClient->SetSocketOption(level, option, value);
    }
    std::string GetLocalAddress() override { return FClient->GetLocalAddress(); }
    int32_t GetLocalPort() override { return FClient->GetLocalPort(); }
    std::string GetRemoteAddress() override { return FClient->GetRemoteAddress(); }
    int32_t GetRemotePort() override { return FClient->GetRemotePort(); }
    TObject* Component() override { return FClient.get(); }

private:
    std::unique_ptr<THxSSLClient> FClient;
};

void HxHttpSSLClientInitialize();
void HxHttpSSLClientFinalize();

} // namespace tessaly
