#include "transport/QvVioSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/RtlFormat.h"

namespace tessaly {

using namespace QvVioSocketConsts;

// ---- socket helpers

int32_t GetSocketErrorCode() {
    return errno;
}

std::string SocketErrorText(int32_t code) {
    char buffer[256] = {};
    // The GNU variant returns the text, which may or may not be in the buffer.
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

namespace {

// One decimal part of a dotted address: digits only, 0 to 255.
bool ParseAddressPart(const char* begin, const char* end, uint8_t& out) {
    if (begin == end || end - begin > 3)
        return false;
    unsigned value = 0;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 255)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

} // namespace

uint32_t InetAddr(const char* text) {
    if (text == nullptr)
        return InetAddrNone;
    uint8_t bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        const char* end = p;
        while (*end != '\0' && *end != '.')
            ++end;
        if ((i < 3) != (*end == '.'))
            return InetAddrNone;
        if (!ParseAddressPart(p, end, bytes[i]))
            return InetAddrNone;
        p = *end == '.' ? end + 1 : end;
    }
    uint32_t result;
    std::memcpy(&result, bytes, 4);
    return result;
}

std::string InAddrToStr(uint32_t address) {
    uint8_t b[4];
    std::memcpy(b, &address, 4);
    return Format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

bool IsIPv6Literal(const std::string& text) {
    bool colon = false;
    for (const char c : text) {
        if (c == ':')
            colon = true;
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%' ||
                   c == '/'))
            return false;
    }
    return colon;
}

std::string GetLocalHostName() {
    utsname name{};
    if (::uname(&name) != 0)
        return std::string();
    return name.nodename;
}

namespace {

// The resolver's code of this thread's last lookup that found nothing (0: none).
thread_local int GLastResolverError = 0;

TAddrInfoPtr NewAddrInfo(const TAddrInfo& hints, int32_t family) {
    auto info = std::make_unique<TAddrInfo>();
    info->SocketType = hints.SocketType;
    info->Protocol = hints.Protocol;
    info->Family = family;
    info->AddrLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    info->Addr.ss_family = static_cast<sa_family_t>(family);
    return info;
}

// The first address the system resolver gives for the family, copied whole (an
// IPv6 scope included).
bool LookupFirst(const char* host, int32_t family, sockaddr_storage& out) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        GLastResolverError = rc;
        return false;
    }
    bool found = false;
    for (addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
        if (a->ai_family == family && a->ai_addrlen <= sizeof out) {
            std::memset(&out, 0, sizeof out);
            std::memcpy(&out, a->ai_addr, a->ai_addrlen);
            found = true;
        }
    }
    ::freeaddrinfo(list);
    return found;
}

} // namespace

int32_t ResolveHostAddress(const char* host, const char*, const TAddrInfo& hints, TAddrInfoPtr& result) {
    const char* name = host != nullptr ? host : "";
    GLastResolverError = 0;
    if (hints.Family != AF_INET) {
        TAddrInfoPtr info = NewAddrInfo(hints, AF_INET6);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&info->Addr);
        bool ok = ::inet_pton(AF_INET6, name, &a6->sin6_addr) == 1;
        if (!ok && *name != '\0') {
            sockaddr_storage found{};
            ok = LookupFirst(name, AF_INET6, found);
            if (ok) {
                const auto* f6 = reinterpret_cast<const sockaddr_in6*>(&found);
                a6->sin6_addr = f6->sin6_addr;
                a6->sin6_scope_id = f6->sin6_scope_id;
            }
        }
        if (ok) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = 0;
            result = std::move(info);
            return 0;
        }
    }
    if (hints.Family != AF_INET6) {
        uint32_t address = InetAddr(name);
        if (address == InetAddrNone) {
            sockaddr_storage found{};
            if (*name == '\0' || !LookupFirst(name, AF_INET, found))
                return -1;
            address = reinterpret_cast<const sockaddr_in*>(&found)->sin_addr.s_addr;
        }
        TAddrInfoPtr info = NewAddrInfo(hints, AF_INET);
        auto* a4 = reinterpret_cast<sockaddr_in*>(&info->Addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = address;
        result = std::move(info);
        return 0;
    }
    return -1;
}

std::string LastResolverError() {
    if (GLastResolverError == 0)
        return "no address";
    return ::gai_strerror(GLastResolverError);
}

int32_t GetAddrInfo(const std::string& host, TIPVersion ipVersion, TAddrInfoPtr& result) {
    TAddrInfo hints;
    hints.Family = ipVersion == ivIPv4 ? AF_INET : ipVersion == ivIPv6 ? AF_INET6 : AF_UNSPEC;
    hints.SocketType = SOCK_STREAM;
    hints.Protocol = IPPROTO_TCP;
    return ResolveHostAddress(host.c_str(), nullptr, hints, result);
}

namespace {

void SetTimeValue(int64_t handle, int32_t option, int32_t seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    ::setsockopt(static_cast<int>(handle), SOL_SOCKET, option, &tv, sizeof tv);
}

int32_t SetIntOption(int64_t handle, int32_t level, int32_t option, int32_t value) {
    return ::setsockopt(static_cast<int>(handle), level, option, &value, sizeof value);
}

} // namespace

void SetSocketSendTimeout(int64_t handle, int32_t seconds) {
    if (handle != InvalidSocketHandle && seconds > 0)
        SetTimeValue(handle, SO_SNDTIMEO, seconds);
}

void SetSocketReceiveTimeout(int64_t handle, int32_t seconds) {
    if (handle != InvalidSocketHandle)
        SetTimeValue(handle, SO_RCVTIMEO, seconds < 0 ? 0 : seconds);
}

void SetSocketSendBufferSize(int64_t handle, int32_t bytes) {
    if (handle != InvalidSocketHandle && bytes > 0)
        SetIntOption(handle, SOL_SOCKET, SO_SNDBUF, bytes);
}

void SetSocketReceiveBufferSize(int64_t handle, int32_t bytes) {
    if (handle != InvalidSocketHandle)
        SetIntOption(handle, SOL_SOCKET, SO_RCVBUF, bytes);
}

int32_t SetSocketNoDelay(int64_t handle) {
    return SetIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
}

int32_t SetSocketKeepAlive(int64_t handle, bool on) {
    return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

int32_t SetSocketBroadcast(int64_t handle, bool on) {
    return SetIntOption(handle, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

int32_t GetSockOpt(int64_t handle, int32_t level, int32_t option, void* value, socklen_t* length) {
    return ::getsockopt(static_cast<int>(handle), level, option, value, length);
}

int32_t SetSockOpt(int64_t handle, int32_t level, int32_t option, const void* value, socklen_t length) {
    return ::setsockopt(static_cast<int>(handle), level, option, value, length);
}

int32_t Recv(int64_t handle, void* buffer, int32_t length, int32_t flags) {
    if (length < 0)
        length = 0;
    return static_cast<int32_t>(::recv(static_cast<int>(handle), buffer, static_cast<size_t>(length), flags));
}

int32_t Send(int64_t handle, const void* buffer, int32_t length, int32_t flags) {
    if (length < 0)
        length = 0;
    return static_cast<int32_t>(
        ::send(static_cast<int>(handle), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int64_t CreateSocketHandle(int32_t domain, int32_t type, int32_t protocol) {
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? InvalidSocketHandle : fd;
}

void ShutdownSocketHandle(int64_t handle, int32_t how) {
    if (handle != InvalidSocketHandle)
        ::shutdown(static_cast<int>(handle), how);
}

void CloseSocketHandle(int64_t handle) {
    if (handle == InvalidSocketHandle)
        return;
    ::shutdown(static_cast<int>(handle), SHUT_RDWR);
    ::close(static_cast<int>(handle));
}

bool WaitForSocketData(int64_t handle, int32_t timeoutMs, int32_t& errorCode) {
    errorCode = 0;
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    if (handle < 0) {
        errorCode = EBADF;
        return false;
    }
    const uint64_t deadline =
        timeoutMs < 0 ? 0 : GetMonotonicTickCount64() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = GetMonotonicTickCount64();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int n = ::poll(&p, 1, wait);
        if (n > 0) {
            if (p.revents & POLLNVAL) {
                errorCode = EBADF;
                return false;
            }
            // Readable also covers an ended stream and a pending error: the read that
            // follows reports them.
            return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        if (n == 0)
            return false;
        // A signal is no failure of the wait; go on for what remains of the time.
        if (errno != EINTR) {
            errorCode = errno;
            return false;
        }
    }
}

// ---- TQvVioSocket

TQvVioSocket::~TQvVioSocket() {
    CloseForDestruction();
    // No use can outlive the object: what waited for one is closed now.
    std::vector<int64_t> deferred;
    {
        std::lock_guard<std::mutex> guard(FUseLock);
        deferred.swap(FDeferredCloses);
    }
    CloseDeferred(deferred);
}

TQvVioSocket::TSocketUse::TSocketUse(TQvVioSocket& owner) : FOwner(owner) {
    std::lock_guard<std::mutex> guard(owner.FUseLock);
    FHandle = owner.FSocket.load(std::memory_order_acquire);
    if (FHandle != InvalidSocketHandle)
        ++owner.FSocketUsers;
}

TQvVioSocket::TSocketUse::~TSocketUse() {
    if (FHandle == InvalidSocketHandle)
        return;
    std::vector<int64_t> deferred;
    {
        std::lock_guard<std::mutex> guard(FOwner.FUseLock);
        if (--FOwner.FSocketUsers == 0)
            deferred.swap(FOwner.FDeferredCloses);
    }
    CloseDeferred(deferred);
}

void TQvVioSocket::CloseDeferred(std::vector<int64_t>& handles) {
    for (const int64_t handle : handles)
        ::close(static_cast<int>(handle));
    handles.clear();
}

void TQvVioSocket::Init() {
    FSocket.store(InvalidSocketHandle, std::memory_order_release);
    FBindAddress.clear();
    FBindPort = 0;
    FConnectionTimeout = 0;
    FReceiveTimeout = DefaultReceiveTimeout;
    FSendTimeout = 0;
    FSendBufferSize = DefaultBufferSize;
    FReceiveBufferSize = DefaultBufferSize;
    FAborted.store(false, std::memory_order_release);
}

void TQvVioSocket::SetSendTimeout(int32_t value) {
    if (value == FSendTimeout)
        return;
    FSendTimeout = value;
    SetSocketSendTimeout(GetSocket(), value);
}

void TQvVioSocket::SetReceiveTimeout(int32_t value) {
    if (FReceiveTimeout.exchange(value) == value)
        return;
    SetSocketReceiveTimeout(GetSocket(), value);
}

void TQvVioSocket::SetSendBufferSize(int32_t value) {
    if (value == FSendBufferSize)
        return;
    FSendBufferSize = value;
    SetSocketSendBufferSize(GetSocket(), value);
}

void TQvVioSocket::SetReceiveBufferSize(int32_t value) {
    if (value == FReceiveBufferSize)
        return;
    FReceiveBufferSize = value;
    SetSocketReceiveBufferSize(GetSocket(), value);
}

void TQvVioSocket::CheckNotConnected(const char* message) {
    if (!GetConnected())
        return;
    SetLastError(0, message);
    throw SocketException(message);
}

void TQvVioSocket::SetBindAddress(const std::string& value) {
    CheckNotConnected(SCannotChangeHost);
    FBindAddress = value;
}

void TQvVioSocket::SetBindPort(int32_t value) {
    CheckNotConnected(SCannotChangePort);
    FBindPort = value;
}

void TQvVioSocket::SetHostname(const std::string& value) {
    CheckNotConnected(SCannotChangeHost);
    FHostname = value;
}

void TQvVioSocket::SetPort(int32_t value) {
    CheckNotConnected(SCannotChangePort);
    FPort = value;
}

void TQvVioSocket::SetIPVersion(TIPVersion value) {
    CheckNotConnected(SCannotChangeTcpVersion);
    FIPVersion = value;
}

void TQvVioSocket::Shutdown() {
    ShutdownSocketHandle(GetSocket(), SHUT_RDWR);
}

void TQvVioSocket::CloseSocket() {
    TLockGuard guard(FSocketLock);
    FAborted.store(true, std::memory_order_release);
    int64_t handle;
    {
        std::lock_guard<std::mutex> uses(FUseLock);
        handle = FSocket.exchange(InvalidSocketHandle, std::memory_order_acq_rel);
        if (handle != InvalidSocketHandle && FSocketUsers > 0) {
            // Another thread is inside a call on it: the shutdown ends that call, and
            // the last use to end closes the descriptor.
            ShutdownSocketHandle(handle, SHUT_RDWR);
            FDeferredCloses.push_back(handle);
            return;
        }
    }
    CloseSocketHandle(handle);
}

bool TQvVioSocket::WaitForData(int32_t timeoutMs) {
    const TSocketUse use(*this);
    const int64_t handle = use.Handle();
    if (handle == InvalidSocketHandle)
        throw SocketException(SSocketNotConnected);
    SetLastErrorMessage(std::string());
    int32_t code = 0;
    const bool ready = WaitForSocketData(handle, timeoutMs, code);
    SetLastError(code);
    if (code == 0)
        return ready;
    // Closed by another thread during the wait: no failure of the connection.
    if (GetSocket() == InvalidSocketHandle)
        return false;
    std::string message = Format(SErrorOnDataWaiting, SocketErrorText(code), code, code);
    SetLastErrorMessage(message);
    throw SocketException(std::move(message), code);
}

} // namespace tessaly
