#pragma once
// The byte transport over one TCP connection: the database road's (one per database
// connection) and the secure side's (TLS, SSH, the HTTP client's connections).
//
// Connecting resolves the host, connects directly or to the proxy the options or the
// environment name, and then runs the proxy's handshake (SOCKS 4, SOCKS 5 or HTTP
// CONNECT) for the real destination. With a connection time-out the attempt runs on a
// TConnector thread while the caller waits on an event; the attempt itself is a
// non-blocking connect that checks its abort flag every few milliseconds, so an
// abandoned connector ends soon after it is told to, and unloading waits for it.
//
// The same class is also a bound socket, a listener and an accepted connection, and
// an accepted connection can answer as the server end of SOCKS (dynamic forwarding).
// A listener whose bind address is empty binds the loopback address: the SOCKS end
// asks clients for no credentials, so it must not face the network unless asked to.
//
//     auto tcp = TQvVioTcp::Create(&proxy, "", "db.example", 1433, ivIPv4);
//     tcp->SetConnectionTimeout(15);
//     tcp->Connect();                         // SocketException on failure
//
// Reads and writes move data on the owner's thread; Close may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/RtlByteBuilder.h"
#include "runtime/RtlThreads.h"
#include "transport/QvVioOptions.h"
#include "transport/QvVioSocket.h"

namespace tessaly {

namespace QvVioTcpConsts {
constexpr const char* SUnknownSocketError = "Unknown socket error";
constexpr const char* SUnknownHost =
    "Unknown host '%s': the name did not resolve (%s).\r\nSocket Error Code: %d($%X)";
constexpr const char* SCannotCreateSocket =
    "Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SSocketAborted = "Socket was aborted";
constexpr const char* SCannotBind = "Cannot bind to address '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SCannotConnect =
    "Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SConnectionTimeout =
    "Cannot connect to server on host '%s' port %d: Connection timed out after %d seconds";
constexpr const char* SErrorOnListening =
    "Error on listening for incoming connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SErrorOnAccepting =
    "Error on accepting of incoming connection attempt:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SErrorOnRetrievingOptions =
    "Error on retrieving socket options:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SErrorOnDataReading =
    "Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SErrorOnDataWriting =
    "Error on data writing to the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SInvalidDataWriting = "Error on data writing to the connection: Invalid socket";
constexpr const char* SSocketErrWithErr = "Socket error.\r\nSocket Error Code = %d($%X)";
// proxy handshakes
constexpr const char* SSocksAccessDenided = "Socks access denided";
constexpr const char* SUnknownSocksAddressType = "Unknown Socks address type";
constexpr const char* SNotSocksReply = "The proxy's reply is not a SOCKS %d reply (version byte %d)";
constexpr const char* SHttpResponseTooLarge = "HTTP response is too large";
constexpr const char* SUnknownHttpVersion = "Unknown HTTP version: ";
constexpr const char* SHttpError = "HTTP error: ";
constexpr const char* SHttpProxyRefused = "HTTP error: %s from the HTTP proxy %s";
constexpr const char* SHttpProxyAsksFor = "; it asks for %s";
constexpr const char* SHttpProxyTooManyInterim =
    "The HTTP proxy %s sent more than %d interim (1xx) replies before its answer to the CONNECT request";
// The interim replies (1xx) dropped before a proxy's answer to the CONNECT, at most.
constexpr int32_t MaxProxyInterimReplies = 16;
constexpr const char* SSocksValueTooLong = "The Socks %s is longer than 255 bytes";
constexpr const char* SHttpProxyLineBreak = "A line break in the %s cannot be sent to the HTTP proxy";
constexpr const char* SCannotConnectProxy =
    "Cannot connect to the proxy on host '%s' port %d:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* SProxyConnectionTimeout =
    "Cannot connect to the proxy on host '%s' port %d: Connection timed out after %d seconds";
constexpr const char* SProxyClosed =
    "The proxy on host '%s' port %d closed the connection without answering the %s request (is it %s proxy?)";
constexpr const char* SProxyFailed = "The proxy on host '%s' port %d did not answer the %s request: %s";
constexpr const char* SProxyTimedOut = "The proxy on host '%s' port %d did not complete its answer to the %s "
                                       "request within the connection time-out of %d s";
// SOCKS server end
constexpr const char* SUnknownSocksVersion = "Unknown Socks version";
constexpr const char* SUnsupportedCommandType = "Unsupported Socks command type";
constexpr const char* SUnsupportedAuthType = "Unsupported Socks auth type";
constexpr const char* SSocksRequestTooLarge = "Socks request is too large";
constexpr const char* SSocksRequestTimedOut = "The Socks client did not complete its request within %d s";
} // namespace QvVioTcpConsts

enum TQvConnectMode : uint8_t { cmBind = 0, cmConnect = 1 };

class TQvVioTcp;

// One connect (or bind) attempt on its own thread. It hands its socket, address and
// error over to the transport that is waiting, or, once detached, closes what it made.
class TConnector : public TThread {
    TESSALY_CLASS(TConnector, TThread)
public:
    static constexpr size_t ConnectorStackSize = 4194304;

    // Takes over `socket` (-1, or a socket the transport bound before). Not started.
    TConnector(const std::string& hostname, int32_t port, TQvVioTcp* vio, int64_t socket);
    ~TConnector() override;

    // The waiting transport; null once the result is handed over or the transport
    // stopped waiting. Guarded by Lock.
    TQvVioTcp* Vio() const { return FVio; }
    TCriticalSection& Lock() { return FLock; }
    bool Aborted() const { return FAborted.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    friend class TQvVioTcp;
    TQvVioTcp* FVio;
    TCriticalSection FLock;
    std::atomic<bool> FAborted{false};
    std::string FHostname;
    int32_t FPort;
    TIPVersion FIPVersion;
    TQvConnectMode FConnectMode;
    int64_t FSocket;
};

using TConnectorPtr = std::shared_ptr<TConnector>;

class TQvVioTcp : public TQvVioSocket {
    TESSALY_CLASS(TQvVioTcp, TQvVioSocket)
public:
    // Every lock order: a connector's Lock before the transport's SocketLock.
    TQvVioTcp() = default;
    TQvVioTcp(const TProxyOptions* proxyOptions, const std::string& userAgent, const std::string& hostname,
              int32_t port, TIPVersion ipVersion);
    ~TQvVioTcp() override;

    // A client transport; the proxy options (may be null) are copied.
    static std::unique_ptr<TQvVioTcp> Create(const TProxyOptions* proxyOptions, const std::string& userAgent,
                                             const std::string& hostname, int32_t port, TIPVersion ipVersion);

    // One attempt to connect (or to bind, in cmBind); false with LastError and
    // LastErrorMessage set, and no socket left, on failure. New sockets get
    // TCP_NODELAY (connects only), the receive time-out always, and the send
    // time-out and buffer sizes that differ from the defaults.
    bool TryConnect() override;
    // TryConnect, raising SocketException on failure, then the proxy handshake.
    void Connect() override;
    // Releases a pending connector, then closes once.
    void Close() override;
    // The handle closed, then both addresses freed.
    void CloseSocket() override;
    // One receive; 0 at the end of the stream or after an error (see LastError).
    int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
    // One send; 0 after an error.
    int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
    // Without a socket: 0 and the "Invalid socket" text, no exception.
    int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
    bool DataAvailable() override;

    // Opens, and connects or binds, one socket; used on the calling thread and by
    // TConnector. A socket handed in is used for the attempt and closed when it fails.
    static bool ConnectSocket(const std::string& hostname, int32_t port, TIPVersion ipVersion,
                              TQvConnectMode connectMode, const std::atomic<bool>& aborted, int64_t& socket,
                              TSockAddrPtr& addr, std::string& errorMessage, int32_t& errorCode);
    // Waits for the connector to hand its result over: true when it did within
    // timeoutMs. A descendant may wait otherwise and name its own error text.
    virtual bool WaitForConnector(TConnector& connector, int32_t timeoutMs, std::string& errorText);
    // Stops waiting for a running connector (it then ends on its own) or frees a
    // finished one.
    void AbortConnector();

    // ---- addresses and options
    // The addresses stay owned by the transport; "Socket not connected" when none.
    const sockaddr_storage* GetLocalSockAddr();
    const sockaddr_storage* GetRemoteSockAddr();
    std::string GetLocalAddress() { return SockAddrToStr(GetLocalSockAddr()); }
    std::string GetRemoteAddress() { return SockAddrToStr(GetRemoteSockAddr()); }
    int32_t GetLocalPort() { return SockAddrToPort(GetLocalSockAddr()); }
    int32_t GetRemotePort() { return SockAddrToPort(GetRemoteSockAddr()); }
    // IPv6 as eight groups of four upper-case hex digits, IPv4 dotted.
    static std::string SockAddrToStr(const sockaddr_storage* addr);
    static int32_t SockAddrToPort(const sockaddr_storage* addr);
    static socklen_t SockAddrLength(const sockaddr_storage* addr);
    int32_t GetSocketOption(int32_t level, int32_t option);
    void SetSocketOption(int32_t level, int32_t option, int32_t value);
    void ShutdownSocket(int32_t how);

    // ---- listening side
    // Binds to BindAddress and BindPort; an empty BindAddress becomes the loopback
    // address of the IP version ("0.0.0.0" and "::" bind every interface).
    bool TryBind();
    void Bind();
    void Listen(int32_t backlog);
    // Blocks until a client arrives (wait with WaitForData first); the caller owns
    // the handle and the address.
    void Accept(int64_t& newSocket, TSockAddrPtr& addr);
    // A new transport around an accepted handle; it owns the handle and the address.
    std::unique_ptr<TQvVioTcp> CreateForSocket(int64_t newSocket, TSockAddrPtr addr);

    // ---- proxy handshakes (client side)
    void Socks4Connect();
    void Socks5Connect();
    void HttpProxyConnect();
    // Appends the SOCKS 5 form of host and port: type 1 for a dotted IPv4 address,
    // type 3 and the name when ResolveDNS is off, else the resolved address.
    void WriteSocksAddress(TByteBuilder& buffer, const std::string& host, int32_t port);
    // The reply head without its closing empty line, read without taking any byte
    // that follows it.
    void ReadHttpProxyResponse(std::string& response);
    // A refusal reads as one line: the status line and the proxy (host:port) that sent
    // it; a 407 adds the schemes its challenges ask for ("; it asks for Digest").
    static void CheckHttpProxyResponse(const std::string& response, const std::string& proxy);

    // ---- SOCKS server end (on an accepted connection)
    // Reads a SOCKS 4 (4a) or SOCKS 5 connect request, answering the SOCKS 5 greeting
    // with "no authentication" (0xFF, none acceptable, to a greeting that does not
    // offer it). Reads stop at the request's end: what the client sends after it stays
    // for the next read. The request as a whole comes within the receive time-out (a
    // client sending it a byte at a time cannot hold the caller longer). A request
    // refused raises after its reply is sent: SOCKS 4 91 for a command other than
    // CONNECT; SOCKS 5 07 for a command other than CONNECT (BIND, UDP ASSOCIATE) and 08
    // for an unknown address type.
    void ReadSocksRequest(std::string& host, int32_t& port);
    void WriteSocksReply(const std::string& host, int32_t port);
    // The refusal of the request read (SOCKS 4: rejected; SOCKS 5: general failure), so
    // that the client learns the connection failed rather than seeing it closed; a
    // client already gone is no error.
    void WriteSocksFailure() noexcept;

    const std::string& UserAgent() const { return FUserAgent; }
    TProxyOptions& ProxyOptions() { return FProxyOptions; }
    TQvConnectMode ConnectMode() const { return FConnectMode; }
    TQvSocksVersion PeerSocksVersion() const { return FPeerSocksVersion; }

    // Set by the unit's finalisation: failed reads and writes then leave no text.
    static std::atomic<bool> Finalized;

protected:
    void Init() override;

private:
    friend class TConnector;
    // The new socket's options, forced whatever the stored values' history.
    void ApplySocketSettings(bool connected);
    // Reads exactly count bytes with ReadNoWait; raises the transport's error when
    // the stream ends or fails first.
    void ReadExact(uint8_t* buffer, int32_t count);
    // One ReadNoWait of a proxy handshake, which waits only what is left of the
    // connect's deadline; raises the proxy's time-out once that has passed.
    int32_t ReadProxyBytes(uint8_t* buffer, int32_t offset, int32_t count);
    int32_t Receive(uint8_t* buffer, int32_t count, int32_t flags);
    // Writes all bytes; raises the transport's error when that fails.
    void WriteAll(const std::vector<uint8_t>& bytes);
    [[noreturn]] void RaiseLastError();
    // A read or write of a proxy handshake that failed, or a proxy that closed the
    // connection (no error recorded then): the error names the proxy and the request.
    [[noreturn]] void RaiseProxyError();
    // The proxy a connect goes through: the options' host, else the system's.
    void ProxyAddress(std::string& host, int32_t& port);
    void SetAddresses(TSockAddrPtr local, TSockAddrPtr remote);

    std::string FUserAgent;
    TProxyOptions FProxyOptions;
    TConnectorPtr FConnector;
    TEvent FConnectEvent{true, false};
    TSockAddrPtr FLocalSockAddr;
    TSockAddrPtr FRemoteSockAddr;
    TQvConnectMode FConnectMode = cmConnect;
    TQvSocksVersion FPeerSocksVersion = svNoSocks;
    // The proxy handshake under way ("SOCKS 5", "HTTP CONNECT"), nullptr outside one.
    const char* FProxyHandshake = nullptr;
    // The end of the connect the handshake is part of (monotonic milliseconds; 0: each
    // read waits only the receive time-out), and the connection time-out it came from.
    uint64_t FProxyDeadline = 0;
    int32_t FProxyDeadlineSeconds = 0;
    // Holds the handshake's deadline for one scope (none when seconds is 0) and clears
    // it when the scope ends, also by an exception.
    struct TProxyDeadlineScope {
        TQvVioTcp* Vio;
        // capMs (monotonic, 0: none) ends the handshake sooner when it comes first: a
        // connect deadline (see SetConnectDeadline).
        TProxyDeadlineScope(TQvVioTcp* vio, uint64_t startMs, int32_t seconds, uint64_t capMs = 0)
            : Vio(vio) {
            if (seconds > 0) {
                vio->FProxyDeadline = startMs + static_cast<uint64_t>(seconds) * 1000u;
                vio->FProxyDeadlineSeconds = seconds;
            }
            if (capMs != 0 && (vio->FProxyDeadline == 0 || capMs < vio->FProxyDeadline)) {
                vio->FProxyDeadline = capMs;
                if (seconds <= 0)
                    vio->FProxyDeadlineSeconds =
                        static_cast<int32_t>(capMs > startMs ? (capMs - startMs + 999) / 1000 : 1);
            }
        }
        ~TProxyDeadlineScope() {
            Vio->FProxyDeadline = 0;
            Vio->FProxyDeadlineSeconds = 0;
        }
        TProxyDeadlineScope(const TProxyDeadlineScope&) = delete;
        TProxyDeadlineScope& operator=(const TProxyDeadlineScope&) = delete;
    };
    // The host is an HTTP proxy that the owner speaks CONNECT to itself: a failed
    // connect names it as the proxy.
    bool FTargetIsProxy = false;
};

void QvVioTcpInitialize();
// Waits (bounded) for connectors that were left running.
void QvVioTcpFinalize();

} // namespace tessaly
