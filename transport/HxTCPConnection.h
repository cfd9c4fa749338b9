#pragma once
// A small, stable surface over one TCP transport for the secure side: the SSH
// client's connection information reads the addresses, ports and error of the TCP
// connection under an SSH connection through it. It either makes and owns its
// transport or wraps a given one without owning it; in both cases its close event
// fires (with the connection as sender) when the transport closes, and a wrapped
// transport's previous close handler still runs after it.
//
// Every operation forwards to the transport and raises or reports exactly as the
// transport does. No lock of its own; the close event runs on the thread that closes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/RtlObject.h"
#include "runtime/RtlStrings.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

class IHxTCPConnection {
public:
    // Names the interface type; nothing else depends on the value.
    static constexpr const char* IID = "{6F3A51C2-8E0B-4D47-9B1C-2A5D7E93C0B4}";

    virtual ~IHxTCPConnection() = default;

    virtual void Bind() = 0;
    virtual void Connect() = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() = 0;
    virtual int32_t ReadNoWait(uint8_t* buffer, int32_t count) = 0;
    virtual int32_t Write(const uint8_t* buffer, int32_t count) = 0;
    virtual bool WaitForData(int32_t timeoutMs) = 0;
    virtual std::string GetLocalAddress() = 0;
    virtual int32_t GetLocalPort() = 0;
    virtual std::string GetRemoteAddress() = 0;
    virtual int32_t GetRemotePort() = 0;
    virtual std::string GetLastError() = 0;
    virtual int32_t GetLastErrorCode() = 0;
    virtual const sockaddr_storage* GetLocalSockAddr() = 0;
    virtual const sockaddr_storage* GetRemoteSockAddr() = 0;
    virtual std::string GetBindAddress() = 0;
    virtual void SetBindAddress(const std::string& value) = 0;
    virtual std::string GetHostname() = 0;
    virtual void SetHostname(const std::string& value) = 0;
    virtual int32_t GetPort() = 0;
    virtual void SetPort(int32_t value) = 0;
    virtual TIPVersion GetIPVersion() = 0;
    virtual void SetIPVersion(TIPVersion value) = 0;
    // Time-outs in seconds.
    virtual int32_t GetConnectionTimeout() = 0;
    virtual void SetConnectionTimeout(int32_t value) = 0;
    virtual int32_t GetSendTimeout() = 0;
    virtual void SetSendTimeout(int32_t value) = 0;
    virtual int32_t GetReceiveTimeout() = 0;
    virtual void SetReceiveTimeout(int32_t value) = 0;
    virtual bool GetConnected() = 0;
    virtual TQvVioTcp* GetVio() = 0;
    virtual TNotifyEvent GetOnClose() = 0;
    virtual void SetOnClose(TNotifyEvent value) = 0;
};

using IHxTCPConnectionPtr = std::shared_ptr<IHxTCPConnection>;

class THxTCPConnection : public TObject, public IHxTCPConnection {
    TESSALY_CLASS(THxTCPConnection, TObject)
public:
    // Makes and owns a new transport.
    THxTCPConnection();
    // Wraps vio, owning it when ownsVio; a null vio raises EHxError
    // seInvalidInputArgs. The transport's close handler becomes this connection's,
    // which calls the previous one after its own.
    THxTCPConnection(TQvVioTcp* vio, bool ownsVio);
    // Frees an owned transport (its close fires the close event once more). A wrapped
    // transport gets its previous close handler back, and a close handler of this
    // connection that somebody kept reaches only that previous handler from now on.
    ~THxTCPConnection() override;
    THxTCPConnection(const THxTCPConnection&) = delete;
    THxTCPConnection& operator=(const THxTCPConnection&) = delete;

    void Bind() override { FVio->Bind(); }
    void Connect() override { FVio->Connect(); }
    void Close() override { FVio->Close(); }
    bool IsClosed() override { return !FVio->GetConnected(); }
    int32_t ReadNoWait(uint8_t* buffer, int32_t count) override { return FVio->ReadNoWait(buffer, 0, count); }
    int32_t Write(const uint8_t* buffer, int32_t count) override { return FVio->Write(buffer, 0, count); }
    // The byte-array forms; offset and count are checked against the array.
    int32_t ReadNoWait(TBytes& buffer, int32_t offset, int32_t count);
    int32_t Write(const TBytes& buffer, int32_t offset, int32_t count);
    bool WaitForData(int32_t timeoutMs) override { return FVio->WaitForData(timeoutMs); }
    std::string GetLocalAddress() override { return FVio->GetLocalAddress(); }
    int32_t GetLocalPort() override { return FVio->GetLocalPort(); }
    std::string GetRemoteAddress() override { return FVio->GetRemoteAddress(); }
    int32_t GetRemotePort() override { return FVio->GetRemotePort(); }
    std::string GetLastError() override { return FVio->LastErrorMessage(); }
    int32_t GetLastErrorCode() override { return FVio->LastError(); }
    const sockaddr_storage* GetLocalSockAddr() override { return FVio->GetLocalSockAddr(); }
    const sockaddr_storage* GetRemoteSockAddr() override { return FVio->GetRemoteSockAddr(); }
    std::string GetBindAddress() override { return FVio->BindAddress(); }
    void SetBindAddress(const std::string& value) override { FVio->SetBindAddress(value); }
    std::string GetHostname() override { return FVio->Hostname(); }
    void SetHostname(const std::string& value) override { FVio->SetHostname(value); }
    int32_t GetPort() override { return FVio->Port(); }
    void SetPort(int32_t value) override { FVio->SetPort(value); }
    TIPVersion GetIPVersion() override { return FVio->IPVersion(); }
    void SetIPVersion(TIPVersion value) override { FVio->SetIPVersion(value); }
    int32_t GetConnectionTimeout() override { return FVio->GetConnectionTimeout(); }
    void SetConnectionTimeout(int32_t value) override { FVio->SetConnectionTimeout(value); }
    int32_t GetSendTimeout() override { return FVio->GetSendTimeout(); }
    void SetSendTimeout(int32_t value) override { FVio->SetSendTimeout(value); }
    int32_t GetReceiveTimeout() override { return FVio->GetReceiveTimeout(); }
    void SetReceiveTimeout(int32_t value) override { FVio->SetReceiveTimeout(value); }
    bool GetConnected() override { return FVio->GetConnected(); }
    TQvVioTcp* GetVio() override { return FVio; }
    TNotifyEvent GetOnClose() override;
    void SetOnClose(TNotifyEvent value) override;

    bool OwnsVio() const { return FOwnedVio != nullptr; }

    // What the transport's close handler reaches: the connection while it lives, and
    // the handler it replaced. Shared with every copy of the handler.
    struct TCloseLink {
        std::mutex Lock;
        THxTCPConnection* Connection = nullptr;
        TNotifyEvent OnClose;
        TNotifyEvent PrevOnClose;
    };

private:
    void Attach();

    std::shared_ptr<TCloseLink> FLink;
    std::unique_ptr<TQvVioTcp> FOwnedVio;
    TQvVioTcp* FVio = nullptr;
};

} // namespace tessaly
