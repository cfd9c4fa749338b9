#include "transport/QvVioUdp.h"

#include <netinet/in.h>

#include <cstring>

#include "runtime/HxConsts.h"
#include "runtime/RtlAssert.h"

namespace tessaly {

using namespace QvVioUdpConsts;

TQvVioUdp::~TQvVioUdp() {
    CloseForDestruction();
}

TAddrInfo* TQvVioUdp::ResolveAddress(bool useLocal) {
    TAddrInfoPtr& slot = useLocal ? FLocalAddrInfo : FHostAddrInfo;
    if (slot)
        return slot.get();
    TAddrInfoPtr info;
    if (GetAddrInfo(useLocal ? std::string("localhost") : FHostname, FIPVersion, info) != 0 || !info) {
        const int32_t code = GetSocketErrorCode();
        SetLastError(code, Format(SUnknownHost, FHostname, code, code));
        return nullptr;
    }
    slot = std::move(info);
    return slot.get();
}

void TQvVioUdp::CreateSocket() {
    Assert(GetSocket() == InvalidSocketHandle, SSocketAlreadyCreated);
    ClearLastError();
    const TAddrInfo* record = ResolveAddress(FHostname.empty());
    const int32_t family = record != nullptr ? record->Family : FIPVersion == ivIPv6 ? AF_INET6 : AF_INET;
    const int64_t handle = CreateSocketHandle(family, SOCK_DGRAM, 0);
    if (handle == InvalidSocketHandle) {
        const int32_t code = GetSocketErrorCode();
        std::string message = Format(SCannotCreateSocket, SocketErrorText(code), code, code);
        SetLastError(code, message);
        throw SocketException(std::move(message));
    }
    FSocket.store(handle, std::memory_order_release);
    FAborted.store(false, std::memory_order_release);
    if (FBroadcast)
        SetSocketBroadcast(handle, true);
}

int32_t TQvVioUdp::ReceiveFrom(uint8_t* buffer, int32_t offset, int32_t count) {
    ClearLastError();
    const int64_t handle = GetSocket();
    if (handle == InvalidSocketHandle)
        throw SocketException(QvVioSocketConsts::SSocketNotConnected);
    int32_t waitCode = 0;
    const int64_t waitMs = static_cast<int64_t>(FReceiveTimeout) * 1000;
    const int32_t timeoutMs = waitMs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(waitMs);
    const bool ready = WaitForSocketData(handle, timeoutMs, waitCode);
    SetLastError(waitCode);
    if (!ready)
        return 0;
    std::memset(&FFromAddr, 0, sizeof FFromAddr);
    socklen_t length = sizeof FFromAddr;
    const ssize_t n =
        ::recvfrom(static_cast<int>(handle), buffer + offset, static_cast<size_t>(count < 0 ? 0 : count), 0,
                   reinterpret_cast<sockaddr*>(&FFromAddr), &length);
    if (n < 0) {
        const int32_t code = GetSocketErrorCode();
        SetLastError(code, Format(SErrorOnDataReading, SocketErrorText(code), code, code));
        return -1;
    }
    // A datagram longer than count is cut by the system; count bytes were stored.
    return static_cast<int32_t>(n > count ? count : n);
}

int32_t TQvVioUdp::ReadWithTimeout(uint8_t* buffer, int32_t offset, int32_t count, bool& fromHost) {
    fromHost = false;
    const int32_t n = ReceiveFrom(buffer, offset, count);
    if (n <= 0 || FHostname.empty())
        return n;
    const std::string lastMessage = LastErrorMessage();
    const int32_t lastCode = LastError();
    const TAddrInfo* host = ResolveAddress(false);
    SetLastError(lastCode, lastMessage);
    if (host == nullptr || FFromAddr.ss_family != host->Addr.ss_family)
        return n;
    if (host->Family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&FFromAddr);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&host->Addr);
        fromHost = std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&FFromAddr);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&host->Addr);
        fromHost = a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    return n;
}

uint16_t TQvVioUdp::FromPort() const {
    if (FFromAddr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&FFromAddr)->sin6_port);
    if (FFromAddr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&FFromAddr)->sin_port);
    return 0;
}

void TQvVioUdp::Connect() {
    throw SocketException(SConnectionlessSocket);
}

int32_t TQvVioUdp::ReadNoWait(uint8_t*, int32_t, int32_t) {
    throw Exception(FormatArgs, HxConsts::SFunctionMustBeOverriden, SReadNoWait);
}

int32_t TQvVioUdp::WriteNoWait(const uint8_t*, int32_t, int32_t) {
    throw Exception(FormatArgs, HxConsts::SFunctionMustBeOverriden, SWriteNoWait);
}

int32_t TQvVioUdp::Read(uint8_t* buffer, int32_t offset, int32_t count) {
    return ReceiveFrom(buffer, offset, count);
}

int32_t TQvVioUdp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
    ClearLastError();
    TAddrInfo* record = ResolveAddress(FBroadcast);
    if (record == nullptr)
        return -1;
    sockaddr_storage target = record->Addr;
    if (record->Family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&target);
        if (FBroadcast)
            std::memset(&a6->sin6_addr, 0xFF, sizeof a6->sin6_addr);
        a6->sin6_port = htons(static_cast<uint16_t>(FPort));
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&target);
        if (FBroadcast)
            a4->sin_addr.s_addr = INADDR_BROADCAST;
        a4->sin_port = htons(static_cast<uint16_t>(FPort));
    }
    const ssize_t n =
        ::sendto(static_cast<int>(GetSocket()), buffer + offset, static_cast<size_t>(count < 0 ? 0 : count),
                 MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), record->AddrLen);
    if (n < 0) {
        const int32_t code = GetSocketErrorCode();
        SetLastError(code, Format(SErrorOnDataWriting, SocketErrorText(code), code, code));
        return -1;
    }
    return static_cast<int32_t>(n);
}

void TQvVioUdp::DoClose() {
    FLocalAddrInfo.reset();
    FHostAddrInfo.reset();
    TQvVioSocket::DoClose();
}

} // namespace tessaly
