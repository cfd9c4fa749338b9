#pragma once
// The pluggable I/O-handler component through which a connection carries its bytes
// over something other than a plain socket (an SSH tunnel, TLS). A handler opens a
// connection with Connect and hands back a handle object that stands for it; every
// further operation takes the handle and uses nothing of the component's own state.
// TQvVioHandler turns each transport operation into the handler's operation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/RtlComponents.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class TQvIOHandler : public TComponent {
    TESSALY_CLASS(TQvIOHandler, TComponent)
public:
    explicit TQvIOHandler(TComponent* owner);

    virtual void SetIsSecure(TObject* handle, bool value);
    virtual bool GetIsSecure(TObject* handle);
    virtual void Renegotiate(TObject* handle);
    // "ssl", "ssh"; empty in the base.
    virtual std::string GetProtocolName();
    // A new handle for a connection to hostname:port built with the given options
    // (any may be null); the caller owns it. Raises on failure.
    virtual std::unique_ptr<TObject> Connect(const std::string& hostname, int32_t port,
                                             const THttpOptions* httpOptions,
                                             const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                                             const TSSHOptions* sshOptions, TIPVersion ipVersion) = 0;
    // Ends the handle's connection without freeing the handle. A second Disconnect of
    // the same handle must do no harm: the transport closes once more when destroyed.
    virtual void Disconnect(TObject* handle);
    virtual void NotifyHandle(TObject* handle);
    // Waits at most the handle's time-out for at least one byte; 0 when none came.
    virtual int32_t ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count);
    virtual int32_t Read(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count);
    // Writes all bytes and returns their number.
    virtual int32_t Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count);
    // timeoutMs -1 waits without limit.
    virtual bool WaitForData(TObject* handle, int32_t timeoutMs);
    // Whether the handle still carries a connection as far as the handler knows (a TLS
    // session whose socket the peer closed does not, though no byte waits on it); the
    // base knows nothing against it.
    virtual bool GetConnected(TObject*) { return true; }
    virtual int32_t GetTimeout(TObject* handle);
    virtual void SetTimeout(TObject* handle, int32_t value);
    // Wakes a reader waiting on the handle from another thread, so that the handle can
    // be disconnected once it has left; the base does nothing.
    virtual void Shutdown(TObject* handle);

    // The users of the handler (not owned; nothing reads the list).
    void RegisterClient(TObject* client);
    // Removes the first occurrence, if any.
    void UnregisterClient(TObject* client);
    const std::vector<TObject*>& Clients() const { return FClients; }

    // Whether a TLS read waits on the TLS receive buffer; set by the HTTP client.
    bool WaitForTLSData() const { return FWaitForTLSData; }
    void SetWaitForTLSData(bool value) { FWaitForTLSData = value; }
    // The handler's own lock, for its connect and disconnect.
    TCriticalSection& Lock() { return FLock; }
    // Seconds the next Connect may take as a whole (the transport's time-out, which the
    // handle only gets once connected); 0: the handler's own default.
    int32_t ConnectTimeout() const { return FConnectTimeout.load(); }
    void SetConnectTimeout(int32_t seconds) { FConnectTimeout.store(seconds); }
    // The end of the next Connect when it comes before ConnectTimeout from its start
    // (monotonic milliseconds; 0: none): the transport's connect deadline.
    uint64_t ConnectDeadline() const { return FConnectDeadline.load(); }
    void SetConnectDeadline(uint64_t monotonicMs) { FConnectDeadline.store(monotonicMs); }

private:
    std::atomic<int32_t> FConnectTimeout{0};
    std::atomic<uint64_t> FConnectDeadline{0};
    std::vector<TObject*> FClients;
    bool FWaitForTLSData = true;
    TCriticalSection FLock;
};

// Access to a handler's client list for the layers that only know the component.
class TQvIOHandlerUtils {
public:
    static void RegisterClient(TQvIOHandler* handler, TObject* client);
    static void UnregisterClient(TQvIOHandler* handler, TObject* client);
};

} // namespace tessaly
