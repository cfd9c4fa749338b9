#pragma once
// The transport whose bytes travel through an I/O-handler component (an SSH tunnel,
// TLS). It does no networking of its own: it keeps the endpoint and its own copies of
// the four option objects, asks the handler for a connection handle and turns every
// transport operation into the handler's operation on that handle.
//
// Close only disconnects the handle: the transport never counts as closed, fires no
// OnClose and reports itself connected from creation on. Used by one thread at a
// time, its owner's.

#include <cstdint>
#include <memory>
#include <string>

#include "transport/QvIOHandler.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class TQvVioHandler : public TQvVio {
    TESSALY_CLASS(TQvVioHandler, TQvVio)
public:
    // The handler is not owned and must be given; each non-null options argument is
    // copied into the transport's own object.
    TQvVioHandler(const std::string& hostname, int32_t port, TQvIOHandler* ioHandler,
                  const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                  const TSSLOptions* sslOptions, const TSSHOptions* sshOptions, TIPVersion ipVersion);
    // Disconnects (errors swallowed), then frees the handle and the options.
    ~TQvVioHandler() override;

    // The handler's time-out of the handle; without a handle the stored one, which
    // each new handle receives when it is above 0.
    int32_t GetTimeout() override;
    void SetTimeout(int32_t value) override;
    int32_t GetReceiveTimeout() override { return GetTimeout(); }
    void SetReceiveTimeout(int32_t value) override { SetTimeout(value); }

    // Frees a handle left from an earlier connect (without a Disconnect) and asks the
    // handler for a new one.
    void Connect() override;
    // Disconnects the handle, which stays in place; a receive thread is told to end.
    void Close() override;
    // Wakes a reader on the handle; the handle stays until Close or destruction.
    void Shutdown() override;
    // A SocketException of the handler (a read time-out, a failed session) is kept in
    // LastError and LastErrorMessage, as the socket transports keep theirs, and the
    // operation returns 0.
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
    // The handler has no separate non-waiting write: both go to its Write.
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Read(uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
    bool WaitForData(int32_t timeoutMs) override;
    // Not closed, and a handle's connection not known ended by the handler.
    bool GetConnected() override;
    // No asynchronous reads: both raise "Input/Output error".
    IHxAsyncResultPtr BeginRead(TBytes& buffer, int32_t offset, int32_t count, AsyncCallback callback,
                                TObject* state) override;
    int32_t EndRead(const IHxAsyncResultPtr& result) override;

    void Renegotiate();
    bool GetIsSecure();
    void SetIsSecure(bool value);
    void NotifyHandle();

    TQvIOHandler* IOHandler() const { return FIOHandler; }
    TObject* Handle() const { return FHandle.get(); }
    const std::string& Hostname() const { return FHostname; }
    int32_t Port() const { return FPort; }
    TIPVersion IPVersion() const { return FIPVersion; }
    THttpOptions& HttpOptions() { return FHttpOptions; }
    TProxyOptions& ProxyOptions() { return FProxyOptions; }
    TSSLOptions& SSLOptions() { return FSSLOptions; }
    TSSHOptions& SSHOptions() { return FSSHOptions; }

private:
    void KeepHandlerFailure(const SocketException& e);

    TQvIOHandler* FIOHandler;
    std::unique_ptr<TObject> FHandle;
    std::string FHostname;
    int32_t FPort;
    int32_t FStoredTimeout = 0;
    TIPVersion FIPVersion;
    THttpOptions FHttpOptions;
    TProxyOptions FProxyOptions;
    TSSLOptions FSSLOptions;
    TSSHOptions FSSHOptions;
};

} // namespace tessaly
