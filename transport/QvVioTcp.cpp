#include "transport/QvVioTcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly {

using namespace QvVioTcpConsts;
using QvVioSocketConsts::SSocketError;
using QvVioSocketConsts::SSocketNotConnected;

std::atomic<bool> TQvVioTcp::Finalized{false};

namespace {

// How often a connect in progress looks at its abort flag.
constexpr int ConnectPollSliceMs = 20;
// How long unloading waits for connectors that were left running.
constexpr uint32_t OrphanWaitMs = 10000;
constexpr int ReadRetries = 5;
constexpr int ReadRetryPauseMs = 10;

// Connectors detached while running: they end on their own soon after (their connect
// polls the abort flag) and are freed here once finished, at the latest at unload.
std::mutex GOrphansLock;
std::vector<TConnectorPtr>* GOrphans = nullptr;

void AdoptOrphan(TConnectorPtr connector) {
    std::vector<TConnectorPtr> finished;
    {
        std::lock_guard<std::mutex> guard(GOrphansLock);
        if (GOrphans == nullptr)
            GOrphans = new std::vector<TConnectorPtr>();
        for (auto it = GOrphans->begin(); it != GOrphans->end();) {
            if ((*it)->Finished()) {
                finished.push_back(std::move(*it));
                it = GOrphans->erase(it);
            } else {
                ++it;
            }
        }
        GOrphans->push_back(std::move(connector));
    }
    // Freed outside the lock: freeing joins the (finished) thread.
}

// A connect that gives up when `aborted` turns true; the socket is blocking again
// afterwards. 0 or the system error number.
int32_t ConnectWithAbort(int fd, const sockaddr* addr, socklen_t length, const std::atomic<bool>& aborted) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int32_t code = 0;
    if (::connect(fd, addr, length) != 0) {
        code = errno;
        if (code == EINPROGRESS || code == EINTR) {
            code = 0;
            for (;;) {
                if (aborted.load(std::memory_order_acquire)) {
                    code = ECANCELED;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int n = ::poll(&p, 1, ConnectPollSliceMs);
                if (n < 0 && errno != EINTR) {
                    code = errno;
                    break;
                }
                if (n > 0) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                        error = errno;
                    code = error;
                    break;
                }
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return code;
}

TSockAddrPtr CopySockAddr(const TAddrInfo& info) {
    auto addr = std::make_unique<sockaddr_storage>();
    std::memcpy(addr.get(), &info.Addr, sizeof(sockaddr_storage));
    return addr;
}

} // namespace

// ---- TConnector

TConnector::TConnector(const std::string& hostname, int32_t port, TQvVioTcp* vio, int64_t socket)
    : TThread(ConnectorStackSize), FVio(vio), FHostname(hostname), FPort(port), FIPVersion(vio->IPVersion()),
      FConnectMode(vio->ConnectMode()), FSocket(socket) {}

TConnector::~TConnector() {
    Terminate();
    WaitFor(INFINITE);
    CloseSocketHandle(FSocket);
}

void TConnector::Execute() {
    TSockAddrPtr addr;
    std::string message;
    int32_t code = 0;
    try {
        TQvVioTcp::ConnectSocket(FHostname, FPort, FIPVersion, FConnectMode, FAborted, FSocket, addr, message,
                                 code);
    } catch (const Exception& e) {
        message = e.Message();
    }
    TLockGuard guard(FLock);
    TQvVioTcp* vio = FVio;
    FVio = nullptr;
    if (vio == nullptr)
        return; // detached: the destructor closes what the attempt made
    if (!FAborted.load(std::memory_order_acquire)) {
        TLockGuard socketGuard(vio->SocketLock());
        vio->FSocket.store(FSocket, std::memory_order_release);
        FSocket = InvalidSocketHandle;
        vio->FRemoteSockAddr = std::move(addr);
        vio->SetLastError(code, message);
    }
    // A transport that stopped waiting (time-out) keeps its own error; the socket
    // stays here and is closed with the connector.
    vio->FConnectEvent.SetEvent();
}

// ---- TQvVioTcp

TQvVioTcp::TQvVioTcp(const TProxyOptions* proxyOptions, const std::string& userAgent,
                     const std::string& hostname, int32_t port, TIPVersion ipVersion)
    : TQvVioSocket(hostname, port, ipVersion), FUserAgent(userAgent) {
    if (proxyOptions != nullptr)
        FProxyOptions.Assign(proxyOptions);
}

TQvVioTcp::~TQvVioTcp() {
    try {
        AbortConnector();
    } catch (...) {
    }
    CloseForDestruction();
}

std::unique_ptr<TQvVioTcp> TQvVioTcp::Create(const TProxyOptions* proxyOptions, const std::string& userAgent,
                                             const std::string& hostname, int32_t port,
                                             TIPVersion ipVersion) {
    return TQvVio::Create<TQvVioTcp>(proxyOptions, userAgent, hostname, port, ipVersion);
}

void TQvVioTcp::Init() {
    TQvVioSocket::Init();
    FConnectMode = cmConnect;
    FPeerSocksVersion = svNoSocks;
}

bool TQvVioTcp::ConnectSocket(const std::string& hostname, int32_t port, TIPVersion ipVersion,
                              TQvConnectMode connectMode, const std::atomic<bool>& aborted, int64_t& socket,
                              TSockAddrPtr& addr, std::string& errorMessage, int32_t& errorCode) {
    const auto isAborted = [&aborted] { return aborted.load(std::memory_order_acquire); };
    const auto fail = [&socket] {
        CloseSocketHandle(socket);
        socket = InvalidSocketHandle;
        return false;
    };
    TAddrInfoPtr info;
    if (GetAddrInfo(hostname, ipVersion, info) != 0 || !info) {
        errorCode = GetSocketErrorCode();
        errorMessage = Format(SUnknownHost, hostname, LastResolverError(), errorCode, errorCode);
        return fail();
    }
    if (isAborted())
        return fail();
    if (socket == InvalidSocketHandle) {
        socket = CreateSocketHandle(info->Family, SOCK_STREAM, IPPROTO_TCP);
        if (socket == InvalidSocketHandle) {
            errorCode = GetSocketErrorCode();
            errorMessage = Format(SCannotCreateSocket, SocketErrorText(errorCode), errorCode, errorCode);
            return false;
        }
        SetSocketKeepAlive(socket, true);
    }
    if (isAborted())
        return fail();
    const uint16_t netPort = htons(static_cast<uint16_t>(port));
    if (info->Family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&info->Addr)->sin6_port = netPort;
    else
        reinterpret_cast<sockaddr_in*>(&info->Addr)->sin_port = netPort;
    const int fd = static_cast<int>(socket);
    if (connectMode == cmBind) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, info->SockAddr(), info->AddrLen) != 0) {
            errorCode = GetSocketErrorCode();
            errorMessage = Format(SCannotBind, hostname, SocketErrorText(errorCode), errorCode, errorCode);
            return fail();
        }
    } else {
        const int32_t code = ConnectWithAbort(fd, info->SockAddr(), info->AddrLen, aborted);
        if (code == ECANCELED && isAborted())
            return fail();
        if (code != 0) {
            errorCode = code;
            errorMessage = Format(SCannotConnect, hostname, SocketErrorText(code), code, code);
            return fail();
        }
    }
    if (isAborted())
        return fail();
    addr = CopySockAddr(*info);
    return true;
}

bool TQvVioTcp::WaitForConnector(TConnector&, int32_t timeoutMs, std::string& errorText) {
    errorText.clear();
    return FConnectEvent.WaitFor(static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs)) == wrSignaled;
}

void TQvVioTcp::AbortConnector() {
    TConnectorPtr connector;
    {
        TLockGuard guard(FSocketLock);
        connector = std::move(FConnector);
        FConnector.reset();
    }
    if (!connector)
        return;
    bool running = false;
    {
        // Never with SocketLock held: the connector takes its Lock, then SocketLock.
        TLockGuard guard(connector->Lock());
        if (connector->FVio != nullptr) {
            connector->FVio = nullptr;
            connector->FAborted.store(true, std::memory_order_release);
            SetLastErrorMessage(SSocketAborted);
            running = true;
        }
    }
    FConnectEvent.SetEvent();
    if (running && !connector->Finished())
        AdoptOrphan(std::move(connector));
    // A connector that handed its result over is freed here, which joins its thread.
}

void TQvVioTcp::SetAddresses(TSockAddrPtr local, TSockAddrPtr remote) {
    TSockAddrPtr oldLocal;
    TSockAddrPtr oldRemote;
    TLockGuard guard(FSocketLock);
    oldLocal = std::move(FLocalSockAddr);
    oldRemote = std::move(FRemoteSockAddr);
    FLocalSockAddr = std::move(local);
    FRemoteSockAddr = std::move(remote);
}

bool TQvVioTcp::TryConnect() {
    TQvVio::TryConnect();
    AbortConnector();
    SetAddresses(nullptr, nullptr);
    FAborted.store(false, std::memory_order_release);
    ClearLastError();
    if (FHostname.empty())
        FHostname = "localhost";

    if (FProxyOptions.SocksVersion() == svNoSocks && FProxyOptions.IgnoreHttpProxy()) {
        // An owner that makes its own CONNECT points this transport at its proxy.
        if (!FProxyOptions.Hostname().empty())
            FTargetIsProxy = FProxyOptions.Hostname() == FHostname && FProxyOptions.Port() == FPort;
        FProxyOptions.SetHostname(std::string());
    }
    std::string host;
    int32_t port = 0;
    bool viaProxy = FConnectMode == cmConnect && FTargetIsProxy;
    if (FConnectMode == cmBind) {
        host = FBindAddress;
        port = FBindPort;
    } else if (FProxyOptions.UseSystemSettings() && FProxyOptions.GetSystemProxy(host, port)) {
        viaProxy = true;
    } else {
        if (!FProxyOptions.Hostname().empty()) {
            host = FProxyOptions.Hostname();
            port = FProxyOptions.Port();
            viaProxy = true;
        } else {
            host = FHostname;
            port = FPort;
        }
    }

    // A socket bound before goes to the attempt, which closes it when it fails: the
    // field is cleared first so that it is never closed twice.
    int64_t handle;
    {
        TLockGuard guard(FSocketLock);
        handle = FSocket.exchange(InvalidSocketHandle, std::memory_order_acq_rel);
    }
    bool result = false;
    // The connection time-out or the connect deadline, whichever ends first; the texts
    // name the time-out's seconds.
    int64_t waitMs = FConnectionTimeout > 0 ? static_cast<int64_t>(FConnectionTimeout) * 1000 : -1;
    const int64_t deadlineLeftMs = FConnectMode == cmConnect ? ConnectDeadlineLeftMs() : -1;
    if (deadlineLeftMs >= 0 && (waitMs < 0 || deadlineLeftMs < waitMs))
        waitMs = deadlineLeftMs;
    // Ended by the deadline, the connect is a wait of the caller's whole that ran out:
    // it fails as a time-out (ETIMEDOUT), as that whole's reads do.
    const int32_t timedOutCode = deadlineLeftMs >= 0 && waitMs == deadlineLeftMs ? ETIMEDOUT : 0;
    const int32_t boundSeconds =
        FConnectionTimeout > 0 || deadlineLeftMs < 0
            ? FConnectionTimeout
            : static_cast<int32_t>(std::min<int64_t>((deadlineLeftMs + 999) / 1000, INT32_MAX));
    if (waitMs < 0) {
        TSockAddrPtr addr;
        std::string message;
        int32_t code = 0;
        result = ConnectSocket(host, port, FIPVersion, FConnectMode, FAborted, handle, addr, message, code);
        SetLastError(code, message);
        if (result) {
            TLockGuard guard(FSocketLock);
            // Closed by another thread while the attempt ran: the new socket goes too.
            if (FAborted.load(std::memory_order_acquire)) {
                CloseSocketHandle(handle);
                result = false;
            } else {
                FSocket.store(handle, std::memory_order_release);
                FRemoteSockAddr = std::move(addr);
            }
        }
    } else if (waitMs == 0) {
        // The deadline passed before the attempt: none is made.
        if (handle != InvalidSocketHandle)
            CloseSocketHandle(handle);
        SetLastError(timedOutCode, Format(SConnectionTimeout, host, port, boundSeconds));
    } else {
        FConnectEvent.ResetEvent();
        auto connector = std::make_shared<TConnector>(host, port, this, handle);
        {
            TLockGuard guard(FSocketLock);
            FConnector = connector;
        }
        connector->Start();
        std::string text;
        if (!WaitForConnector(*connector, waitMs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(waitMs),
                              text)) {
            {
                TLockGuard guard(connector->Lock());
                connector->FAborted.store(true, std::memory_order_release);
            }
            FAborted.store(true, std::memory_order_release);
            SetLastError(text.empty() ? timedOutCode : 0,
                         text.empty() ? Format(SConnectionTimeout, host, port, boundSeconds) : text);
        } else {
            result = LastErrorMessage().empty() && GetSocket() != InvalidSocketHandle;
        }
    }
    if (!result) {
        CloseSocket();
        // The transport's text names the host it tried alone: a refused proxy would
        // read as the server refusing, or (to an owner that names its own server, as
        // the SSH client does) as that server's port.
        if (viaProxy) {
            const int32_t code = LastError();
            const std::string message = LastErrorMessage();
            if (code != 0 && message == Format(SCannotConnect, host, SocketErrorText(code), code, code))
                SetLastError(code,
                             Format(SCannotConnectProxy, host, port, SocketErrorText(code), code, code));
            else if (message == Format(SConnectionTimeout, host, port, boundSeconds))
                SetLastError(code, Format(SProxyConnectionTimeout, host, port, boundSeconds));
        }
        return false;
    }
    try {
        ApplySocketSettings(FConnectMode == cmConnect);
    } catch (...) {
        CloseSocket();
        throw;
    }
    return true;
}

void TQvVioTcp::ApplySocketSettings(bool connected) {
    const int64_t handle = GetSocket();
    if (connected)
        SetSocketNoDelay(handle);
    if (FSendTimeout != 0)
        SetSocketSendTimeout(handle, FSendTimeout);
    SetSocketReceiveTimeout(handle, FReceiveTimeout.load());
    if (FSendBufferSize != DefaultBufferSize)
        SetSocketSendBufferSize(handle, FSendBufferSize);
    if (FReceiveBufferSize != DefaultBufferSize)
        SetSocketReceiveBufferSize(handle, FReceiveBufferSize);
}

void TQvVioTcp::RaiseLastError() {
    throw SocketException(LastErrorMessage(), LastError());
}

void TQvVioTcp::Connect() {
    FConnectMode = cmConnect;
    // The proxy's handshake is part of the connect: the connection time-out bounds the
    // two as a whole, so a proxy answering a byte just inside each read's time-out
    // cannot hold it.
    const int32_t connectSeconds = GetConnectionTimeout();
    const uint64_t start = GetMonotonicTickCount64();
    if (!TryConnect()) {
        const std::string message = LastErrorMessage();
        if (message.empty())
            throw SocketException(SUnknownSocketError);
        RaiseLastError();
    }
    if (!FProxyOptions.Hostname().empty() || FProxyOptions.SystemProxyFound()) {
        const TProxyDeadlineScope deadline(this, start, connectSeconds, ConnectDeadline());
        try {
            switch (FProxyOptions.SocksVersion()) {
            case svSocks4:
                Socks4Connect();
                break;
            case svSocks5:
                Socks5Connect();
                break;
            default:
                // An owner that tunnels itself (the HTTP client) makes the CONNECT;
                // a second one here would nest a tunnel inside its own.
                if (!FProxyOptions.IgnoreHttpProxy())
                    HttpProxyConnect();
                break;
            }
        } catch (...) {
            CloseSocket();
            throw;
        }
    }
}

void TQvVioTcp::Close() {
    AbortConnector();
    TQvVio::Close();
}

void TQvVioTcp::CloseSocket() {
    TQvVioSocket::CloseSocket();
    SetAddresses(nullptr, nullptr);
}

int32_t TQvVioTcp::Receive(uint8_t* buffer, int32_t count, int32_t flags) {
    // Held for the whole read: a Close from another thread cannot close the
    // descriptor under it.
    const TSocketUse use(*this);
    const int64_t handle = use.Handle();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    ClearLastError();
    int32_t code = 0;
    for (int attempt = 0; attempt <= ReadRetries; ++attempt) {
        const int32_t n = Recv(handle, buffer, count, flags);
        if (n >= 0)
            return n;
        code = GetSocketErrorCode();
        // Closed meanwhile: the number may already name another file.
        if ((code != EINTR && code != EAGAIN && code != EWOULDBLOCK) || GetSocket() != handle)
            break;
        // With a receive time-out set, "would block" means the time-out expired: asking
        // again would stretch every bounded wait to several times its limit.
        if (code != EINTR && GetReceiveTimeout() > 0)
            break;
        if (attempt < ReadRetries)
            std::this_thread::sleep_for(std::chrono::milliseconds(ReadRetryPauseMs));
    }
    if (!Finalized.load(std::memory_order_acquire))
        SetLastError(code, Format(SErrorOnDataReading, SocketErrorText(code), code, code));
    return 0;
}

int32_t TQvVioTcp::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
    return Receive(buffer + offset, count, 0);
}

int32_t TQvVioTcp::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
    const TSocketUse use(*this);
    const int64_t handle = use.Handle();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    ClearLastError();
    int32_t code = 0;
    if (WriteDeadlineLeftMs() < 0) {
        const int32_t n = Send(handle, buffer + offset, count, 0);
        if (n >= 0)
            return n;
        code = GetSocketErrorCode();
    } else {
        // Under the caller's write limit the socket's own blocking send could wait for
        // ever on a peer that reads nothing: each send takes only what fits now, after a
        // wait for room that ends at the limit.
        // Past the limit what fits at once still goes (a closing alert, say); nothing
        // is waited for.
        for (bool first = true;; first = false) {
            const int64_t left = WriteDeadlineLeftMs();
            if (left == 0 && !first) {
                SetLastError(ETIMEDOUT, QvVioConsts::SWriteDeadlinePassed);
                return 0;
            }
            if (left > 0) {
                pollfd p{static_cast<int>(handle), POLLOUT, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
                if (ready < 0 && errno != EINTR) {
                    code = errno;
                    break;
                }
                if (ready <= 0)
                    continue;
            }
            const int32_t n = Send(handle, buffer + offset, count, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            code = GetSocketErrorCode();
            if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR)
                break;
        }
    }
    if (!Finalized.load(std::memory_order_acquire))
        SetLastError(code, Format(SErrorOnDataWriting, SocketErrorText(code), code, code));
    return 0;
}

int32_t TQvVioTcp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    if (GetSocket() == InvalidSocketHandle) {
        SetLastError(0, SInvalidDataWriting);
        return 0;
    }
    return TQvVio::Write(buffer, offset, count);
}

bool TQvVioTcp::DataAvailable() {
    if (GetSocket() == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    return WaitForData(0);
}

// ---- addresses and options

socklen_t TQvVioTcp::SockAddrLength(const sockaddr_storage* addr) {
    return addr != nullptr && addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

const sockaddr_storage* TQvVioTcp::GetLocalSockAddr() {
    if (!FLocalSockAddr && FRemoteSockAddr) {
        auto local = std::make_unique<sockaddr_storage>();
        socklen_t length = SockAddrLength(FRemoteSockAddr.get());
        if (::getsockname(static_cast<int>(GetSocket()), reinterpret_cast<sockaddr*>(local.get()), &length) !=
            0) {
            const int32_t code = GetSocketErrorCode();
            throw SocketException(Format(SSocketErrWithErr, code, code), code);
        }
        FLocalSockAddr = std::move(local);
    }
    if (!FLocalSockAddr)
        throw SocketException(SSocketNotConnected);
    return FLocalSockAddr.get();
}

const sockaddr_storage* TQvVioTcp::GetRemoteSockAddr() {
    if (!FRemoteSockAddr)
        throw SocketException(SSocketNotConnected);
    return FRemoteSockAddr.get();
}

std::string TQvVioTcp::SockAddrToStr(const sockaddr_storage* addr) {
    if (addr != nullptr && addr->ss_family == AF_INET6) {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
        std::string text;
        for (int i = 0; i < 8; ++i) {
            if (i > 0)
                text += ':';
            text += Format("%.4X", (b[2 * i] << 8) | b[2 * i + 1]);
        }
        return text;
    }
    if (addr != nullptr && addr->ss_family == AF_INET)
        return InAddrToStr(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    throw SocketException(SUnknownSocketError);
}

int32_t TQvVioTcp::SockAddrToPort(const sockaddr_storage* addr) {
    if (addr != nullptr && addr->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    if (addr != nullptr && addr->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    throw SocketException(SUnknownSocketError);
}

int32_t TQvVioTcp::GetSocketOption(int32_t level, int32_t option) {
    const int64_t handle = GetSocket();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    int32_t value = 0;
    socklen_t length = sizeof value;
    if (GetSockOpt(handle, level, option, &value, &length) != 0) {
        const int32_t code = GetSocketErrorCode();
        std::string message = Format(SErrorOnRetrievingOptions, SocketErrorText(code), code, code);
        SetLastError(code, message);
        throw SocketException(std::move(message), code);
    }
    return value;
}

void TQvVioTcp::SetSocketOption(int32_t level, int32_t option, int32_t value) {
    const int64_t handle = GetSocket();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    SetSockOpt(handle, level, option, &value, sizeof value);
}

void TQvVioTcp::ShutdownSocket(int32_t how) {
    ShutdownSocketHandle(GetSocket(), how);
}

// ---- listening side

bool TQvVioTcp::TryBind() {
    if (GetSocket() != InvalidSocketHandle)
        throw SocketException(SSocketError);
    // The SOCKS end answers any client without credentials: unless all interfaces
    // are asked for by name, a listener faces this machine only.
    if (FBindAddress.empty())
        FBindAddress = FIPVersion == ivIPv4 ? "127.0.0.1" : "::1";
    FConnectMode = cmBind;
    bool result = false;
    try {
        result = TryConnect();
    } catch (...) {
        FConnectMode = cmConnect;
        throw;
    }
    FConnectMode = cmConnect;
    return result;
}

void TQvVioTcp::Bind() {
    if (TryBind())
        return;
    if (LastErrorMessage().empty())
        throw SocketException(SUnknownSocketError);
    RaiseLastError();
}

void TQvVioTcp::Listen(int32_t backlog) {
    const int64_t handle = GetSocket();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    linger value{1, 5};
    ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_LINGER, &value, sizeof value);
    if (::listen(static_cast<int>(handle), backlog) != 0) {
        const int32_t code = GetSocketErrorCode();
        std::string message = Format(SErrorOnListening, SocketErrorText(code), code, code);
        SetLastError(code, message);
        CloseSocket();
        throw SocketException(std::move(message), code);
    }
}

void TQvVioTcp::Accept(int64_t& newSocket, TSockAddrPtr& addr) {
    const TSocketUse use(*this);
    const int64_t handle = use.Handle();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    auto peer = std::make_unique<sockaddr_storage>();
    socklen_t length = SockAddrLength(FRemoteSockAddr.get());
    int fd;
    do {
        fd = ::accept4(static_cast<int>(handle), reinterpret_cast<sockaddr*>(peer.get()), &length,
                       SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int32_t code = GetSocketErrorCode();
        std::string message = Format(SErrorOnAccepting, SocketErrorText(code), code, code);
        SetLastError(code, message);
        throw SocketException(std::move(message), code);
    }
    newSocket = fd;
    addr = std::move(peer);
}

std::unique_ptr<TQvVioTcp> TQvVioTcp::CreateForSocket(int64_t newSocket, TSockAddrPtr addr) {
    std::unique_ptr<TQvVioTcp> vio = TQvVio::Create<TQvVioTcp>();
    vio->FSocket.store(newSocket, std::memory_order_release);
    vio->FIPVersion = FIPVersion;
    vio->FRemoteSockAddr = std::move(addr);
    vio->ApplySocketSettings(true);
    vio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, GetSocketOption(SOL_SOCKET, SO_KEEPALIVE));
    return vio;
}

// ---- unit

void QvVioTcpInitialize() {
    TQvVioTcp::Finalized.store(false, std::memory_order_release);
}

void QvVioTcpFinalize() {
    TQvVioTcp::Finalized.store(true, std::memory_order_release);
    std::vector<TConnectorPtr> orphans;
    {
        std::lock_guard<std::mutex> guard(GOrphansLock);
        if (GOrphans != nullptr)
            orphans.swap(*GOrphans);
    }
    const uint64_t deadline = GetMonotonicTickCount64() + OrphanWaitMs;
    for (TConnectorPtr& connector : orphans) {
        const uint64_t now = GetMonotonicTickCount64();
        connector->WaitFor(now >= deadline ? 0 : static_cast<uint32_t>(deadline - now));
        // One stuck in the system resolver past the bound cannot be freed while it
        // runs; it is left to the process.
        if (!connector->Finished())
            new TConnectorPtr(std::move(connector));
    }
}

} // namespace tessaly
