#pragma once
// Socket helpers and the base of the transports that own one socket (TCP, UDP).
//
// The helpers are plain routines over the platform's socket calls: host resolution
// into one address record, socket creation with SIGPIPE kept away, option setters
// that raise nothing, and a readiness wait. Waits use poll, so descriptors above 1023
// work; every send carries MSG_NOSIGNAL, so a write to a peer that has gone fails
// with EPIPE instead of ending the process.
//
// TQvVioSocket keeps the endpoint, the time-outs (whole seconds) and buffer sizes,
// and the handle. The endpoint cannot change while a socket is open. Closing runs
// under SocketLock and clears the handle field before the descriptor is closed, so
// no thread sees a number that may already belong to another file. A thread that
// waits, reads or writes on the socket holds it through a TSocketUse: a close from
// another thread meanwhile shuts the socket down (which wakes the call) and leaves the
// descriptor to the last such call to end, so no call ever runs on a number the system
// may already have given to another file.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/RtlThreads.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

namespace QvVioSocketConsts {
constexpr const char* SSocketError = "Socket error";
constexpr const char* SSocketNotConnected = "Socket not connected";
constexpr const char* SErrorOnDataWaiting =
    "Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SCannotChangeHost = "Cannot change host for the active connection";
constexpr const char* SCannotChangePort = "Cannot change port for the active connection";
constexpr const char* SCannotChangeTcpVersion = "Cannot change TCP/IP version for the active connection";
} // namespace QvVioSocketConsts

// ---- socket helpers

// The value InetAddr gives for text that is not a dotted IPv4 address.
constexpr uint32_t InetAddrNone = 0xFFFFFFFFu;
constexpr int64_t InvalidSocketHandle = -1;

// One resolved address. The port of Addr is 0 until the caller writes it.
struct TAddrInfo {
    int32_t Flags = 0;
    int32_t Family = 0;
    int32_t SocketType = 0;
    int32_t Protocol = 0;
    socklen_t AddrLen = 0;
    sockaddr_storage Addr{};

    sockaddr* SockAddr() { return reinterpret_cast<sockaddr*>(&Addr); }
    const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&Addr); }
};
using TAddrInfoPtr = std::unique_ptr<TAddrInfo>;

// A socket address owned by a transport (its family tells IPv4 from IPv6).
using TSockAddrPtr = std::unique_ptr<sockaddr_storage>;

// The calling thread's last system error number.
int32_t GetSocketErrorCode();
// The system's text for an error number.
std::string SocketErrorText(int32_t code);

// The address of dotted IPv4 text in network order (first number in the lowest
// byte), or InetAddrNone. Exactly four decimal parts of 0 to 255 each; "255.255.255.255"
// gives InetAddrNone too, and callers then resolve it as a name.
uint32_t InetAddr(const char* text);
// Dotted decimal text of an address in network order.
std::string InAddrToStr(uint32_t address);
// True when the text can only be an IPv6 literal: letters, digits, "%", "/" and at
// least one ":" (an embedded IPv4 tail has a "." and does not count).
bool IsIPv6Literal(const std::string& text);
// The machine's node name; empty when the system cannot tell.
std::string GetLocalHostName();

// Resolves host into one record: unless hints ask for AF_INET, the IPv6 address
// (literal, else the first the resolver gives); unless they ask for AF_INET6, the IPv4
// one. AF_UNSPEC therefore prefers IPv6. 0 on success, -1 when nothing was found
// (result untouched). The service is not used.
int32_t ResolveHostAddress(const char* host, const char* service, const TAddrInfo& hints,
                           TAddrInfoPtr& result);
// Resolves host for a stream socket of the IP version (ivIPBoth: IPv6 first).
int32_t GetAddrInfo(const std::string& host, TIPVersion ipVersion, TAddrInfoPtr& result);
// Why the last resolution of this thread that found nothing failed, in the system
// resolver's words ("Name or service not known"; "no address" when it gave none).
std::string LastResolverError();

// Option setters; none raises, a handle of -1 is left alone by the first four.
// The send time-out and send buffer size are applied only when above 0, while a
// receive time-out of 0 switches the system's receive time-out off.
void SetSocketSendTimeout(int64_t handle, int32_t seconds);
void SetSocketReceiveTimeout(int64_t handle, int32_t seconds);
void SetSocketSendBufferSize(int64_t handle, int32_t bytes);
void SetSocketReceiveBufferSize(int64_t handle, int32_t bytes);
int32_t SetSocketNoDelay(int64_t handle);
int32_t SetSocketKeepAlive(int64_t handle, bool on);
int32_t SetSocketBroadcast(int64_t handle, bool on);

int32_t GetSockOpt(int64_t handle, int32_t level, int32_t option, void* value, socklen_t* length);
int32_t SetSockOpt(int64_t handle, int32_t level, int32_t option, const void* value, socklen_t length);
// recv and send; send never raises SIGPIPE.
int32_t Recv(int64_t handle, void* buffer, int32_t length, int32_t flags);
int32_t Send(int64_t handle, const void* buffer, int32_t length, int32_t flags);

// A new socket closed on exec, or -1.
int64_t CreateSocketHandle(int32_t domain, int32_t type, int32_t protocol);
void ShutdownSocketHandle(int64_t handle, int32_t how);
// Shuts both directions down first, so that a thread waiting on the socket wakes,
// then closes the descriptor.
void CloseSocketHandle(int64_t handle);
// Waits until the socket can be read: true when readable (also at end of stream),
// false with errorCode 0 when the time passed, false with the system error number
// when the wait failed. Negative waits without limit, 0 only polls.
bool WaitForSocketData(int64_t handle, int32_t timeoutMs, int32_t& errorCode);

// ---- TQvVioSocket

class TQvVioSocket : public TQvVio {
    TESSALY_CLASS(TQvVioSocket, TQvVio)
public:
    static constexpr int32_t DefaultReceiveTimeout = 30;
    static constexpr int32_t DefaultBufferSize = 8192;

    ~TQvVioSocket() override;

    int32_t GetConnectionTimeout() override { return FConnectionTimeout; }
    void SetConnectionTimeout(int32_t value) override { FConnectionTimeout = value; }
    int32_t GetSendTimeout() override { return FSendTimeout; }
    // Store a changed value and apply it to the open socket.
    void SetSendTimeout(int32_t value) override;
    int32_t GetReceiveTimeout() override { return FReceiveTimeout.load(std::memory_order_relaxed); }
    void SetReceiveTimeout(int32_t value) override;

    bool GetConnected() override { return GetSocket() != InvalidSocketHandle; }
    // Shuts both directions down, which wakes a receive thread waiting in poll; the
    // descriptor stays open until DoClose.
    void Shutdown() override;
    void DoClose() override { CloseSocket(); }
    bool WaitForData(int32_t timeoutMs) override;

    // Under SocketLock: Aborted set (stopping a connect in progress), the handle
    // field cleared, then the descriptor closed; while a TSocketUse holds it, only
    // shut down, and closed when the last use ends.
    virtual void CloseSocket();
    virtual int64_t GetSocket() { return FSocket.load(std::memory_order_acquire); }

    const std::string& BindAddress() const { return FBindAddress; }
    int32_t BindPort() const { return FBindPort; }
    const std::string& Hostname() const { return FHostname; }
    int32_t Port() const { return FPort; }
    TIPVersion IPVersion() const { return FIPVersion; }
    // The endpoint setters raise SocketException while a socket is open.
    void SetBindAddress(const std::string& value);
    void SetBindPort(int32_t value);
    void SetHostname(const std::string& value);
    void SetPort(int32_t value);
    void SetIPVersion(TIPVersion value);

    int32_t SendBufferSize() const { return FSendBufferSize; }
    int32_t ReceiveBufferSize() const { return FReceiveBufferSize; }
    void SetSendBufferSize(int32_t value);
    void SetReceiveBufferSize(int32_t value);

    bool Aborted() const { return FAborted.load(std::memory_order_acquire); }
    TCriticalSection& SocketLock() { return FSocketLock; }

    // The open socket held for one system call (or a few) on the calling thread:
    // Handle() stays a valid descriptor of this socket until the use ends, even when
    // another thread closes the transport meanwhile. InvalidSocketHandle when no socket
    // is open.
    class TSocketUse {
    public:
        explicit TSocketUse(TQvVioSocket& owner);
        ~TSocketUse();
        TSocketUse(const TSocketUse&) = delete;
        TSocketUse& operator=(const TSocketUse&) = delete;
        int64_t Handle() const { return FHandle; }

    private:
        TQvVioSocket& FOwner;
        int64_t FHandle;
    };

protected:
    TQvVioSocket() = default;
    TQvVioSocket(const std::string& hostname, int32_t port, TIPVersion ipVersion)
        : FHostname(hostname), FPort(port), FIPVersion(ipVersion) {}
    // The defaults; the endpoint stays as the constructor set it.
    void Init() override;
    // Raises the refusal of an endpoint change while connected.
    void CheckNotConnected(const char* message);

    std::string FBindAddress;
    int32_t FBindPort = 0;
    std::string FHostname;
    int32_t FPort = 0;
    int32_t FConnectionTimeout = 0;
    int32_t FSendTimeout = 0;
    // Set by each command as it begins, read by MARS sessions' threads meanwhile.
    std::atomic<int32_t> FReceiveTimeout{DefaultReceiveTimeout};
    int32_t FSendBufferSize = DefaultBufferSize;
    int32_t FReceiveBufferSize = DefaultBufferSize;
    TIPVersion FIPVersion = ivIPv4;
    TCriticalSection FSocketLock;
    std::atomic<int64_t> FSocket{InvalidSocketHandle};
    std::atomic<bool> FAborted{false};

private:
    // Closes the descriptors whose closing waited for the uses in progress.
    static void CloseDeferred(std::vector<int64_t>& handles);

    // Guards the two fields below and the change of FSocket by CloseSocket.
    std::mutex FUseLock;
    int32_t FSocketUsers = 0;
    std::vector<int64_t> FDeferredCloses;
};

} // namespace tessaly
