// The TDS packet layer and the packet side of the command context.

#include "tds/TdsProtocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "runtime/QvStrFunctions.h"
#include "runtime/RtlAssert.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlFormatSettings.h"
#include "runtime/RtlStrings.h"
#include "ssh/HxSSHIOHandler.h"
#include "tds/TdsConsts.h"
#include "tds/TdsSSLIOHandler.h"
#include "transport/QvVioHandler.h"
#include "transport/QvVioHttp.h"
#include "transport/QvVioTcp.h"

namespace tessaly {

using namespace TdsConsts;

// ---- header and versions

void TTDSPacketHeader::WriteTo(uint8_t* p) const {
    p[0] = Type;
    p[1] = Status;
    p[2] = static_cast<uint8_t>(Length >> 8);
    p[3] = static_cast<uint8_t>(Length);
    p[4] = static_cast<uint8_t>(SPID >> 8);
    p[5] = static_cast<uint8_t>(SPID);
    p[6] = PacketID;
    p[7] = Window;
}

TTDSPacketHeader TTDSPacketHeader::ReadFrom(const uint8_t* p) {
    TTDSPacketHeader h;
    h.Type = p[0];
    h.Status = p[1];
    h.Length = static_cast<uint16_t>((p[2] << 8) | p[3]);
    h.SPID = static_cast<uint16_t>((p[4] << 8) | p[5]);
    h.PacketID = p[6];
    h.Window = p[7];
    return h;
}

namespace {

struct TVersionRow {
    uint16_t Code;
    uint32_t Version;
};

constexpr TVersionRow kVersions[] = {
    {0x0500, TdsVersions::Tds50}, {0x0700, TdsVersions::Tds70},  {0x0701, TdsVersions::Tds71},
    {0x0702, TdsVersions::Tds72}, {0x0703, TdsVersions::Tds73A}, {0x0703, TdsVersions::Tds73B},
    {0x0704, TdsVersions::Tds74},
};

} // namespace

uint32_t TdsVersionOfCode(uint16_t code) {
    for (const TVersionRow& row : kVersions)
        if (row.Code == code)
            return row.Version;
    throw Exception(FormatArgs, SUnknownProtocolVersion, code);
}

uint16_t TdsCodeOfVersion(uint32_t version) {
    for (const TVersionRow& row : kVersions)
        if (row.Version == version)
            return row.Code;
    throw Exception(FormatArgs, SUnknownProtocolVersion, version);
}

// ---- TTDSProtocol

TTDSProtocol::TTDSProtocol() : FReader(std::make_unique<TTDSReader>()) {}

TTDSProtocol::~TTDSProtocol() {
    try {
        TTDSProtocol::Disconnect();
    } catch (...) {
    }
    FReader.reset();
}

void TTDSProtocol::SetOptions(THttpOptions* http, TProxyOptions* proxy, TSSLOptions* ssl, TSSHOptions* ssh) {
    FHttpOptions = http;
    FProxyOptions = proxy;
    FSSLOptions = ssl;
    FSSHOptions = ssh;
}

void TTDSProtocol::SetRouting(const std::string& server, uint32_t port) {
    FRoutingRequested = true;
    FRoutingServer = server;
    FRoutingPort = port;
}

void TTDSProtocol::CreateVio(const std::string& host, int32_t port) {
    const bool ssl = FSSLOptions != nullptr && FSSLOptions->Enabled();
    const bool ssh = FSSHOptions != nullptr && FSSHOptions->Enabled();
    const bool http = FHttpOptions != nullptr && FHttpOptions->Enabled();
    // The TLS options win over the HTTP tunnel; with the SSH options on too, TLS runs
    // inside the tunnel.
    StopTransport();
    FSSLIOHandler.reset();
    FVioHost = host;
    FVioPort = port;
    if (ssh && !FSSHIOHandler)
        FSSHIOHandler = std::make_unique<TSSHIOHandler>(nullptr);
    if (ssl) {
        // The whole stream in TLS: the handler's client opens its own connection (through
        // the proxy or the HTTP tunnel the options name), or runs over a channel of the
        // SSH handler, which takes the HTTP and proxy options to reach the SSH server.
        // Either way the server's certificate is checked against the host unless the TLS
        // options say otherwise. The SSH handler stays this protocol's to free.
        FSSLIOHandler = CreateTdsSSLIOHandler(ssh ? FSSHIOHandler.get() : nullptr);
        FVio = std::make_unique<TQvVioHandler>(host, port, FSSLIOHandler.get(), FHttpOptions, FProxyOptions,
                                               FSSLOptions, FSSHOptions, FIPVersion);
        return;
    }
    if (ssh) {
        // The tunnel's own client takes the HTTP and proxy options: they lead to the
        // SSH server, and the channel leads on to host and port.
        FVio = TQvVio::Create<TQvVioHandler>(host, port, FSSHIOHandler.get(), FHttpOptions, FProxyOptions,
                                             FSSLOptions, FSSHOptions, FIPVersion);
        return;
    }
    if (http) {
        // The script does the TCP connect; the proxy options reach it through the
        // HTTP client, which runs TLS to an https script through the TLS handler.
        const std::string url(TrimText(FHttpOptions->Url()));
        if (url.size() >= 6 && SameText(url.substr(0, 6), "https:"))
            FSSLIOHandler = CreateTdsSSLIOHandler();
        FVio = TQvVio::Create<TQvVioHttp>(FSSLIOHandler.get(), FHttpOptions, FProxyOptions, host, port,
                                          FIPVersion);
        return;
    }
    FVio = TQvVioTcp::Create(FProxyOptions, std::string(), host, port, FIPVersion);
}

void TTDSProtocol::Connect(const TTDSConnectionSettings& settings, bool, TTDSOnSocketError onSocketError,
                           TTDSOnServerError onServerError, TTDSOnServerInfo onServerInfo) {
    FSettings = settings;
    FBroken.store(false, std::memory_order_release);
    FProcParams.Clear();
    FProcParams.SetCurrentDatabase("");
    FTakenBack.clear();
    FTakenBackPos = 0;
    FResumeBody = false;
    FRoutingRequested = false;
    FRoutingServer.clear();
    FRoutingPort = 0;
    if (!onSocketError || !onServerError)
        throw EAssertionFailed(SNoSocketErrorHandler);
    FOnSocketError = std::move(onSocketError);
    FOnServerError = std::move(onServerError);
    FOnServerInfo = std::move(onServerInfo);
    if (!FVio)
        throw EAssertionFailed(SNoTransport);
    // The transport's connect is a step of the login: it takes what is left of the
    // login's deadline (a routed login's of the first one's), to the millisecond.
    FVio->SetConnectDeadline(FDeadlineMs.load(std::memory_order_acquire));
    FVio->Connect();
    FAwaitingFirstPacket = true;
    ApplyKeepAlive();
}

void TTDSProtocol::ApplyKeepAlive() {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    if (tcp == nullptr || tcp->GetSocket() == InvalidSocketHandle)
        return;
    tcp->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1);
    tcp->SetSocketOption(IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveIdleSeconds);
    tcp->SetSocketOption(IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveIntervalSeconds);
    tcp->SetSocketOption(IPPROTO_TCP, TCP_KEEPCNT, KeepAliveProbes);
}

void TTDSProtocol::StopTransport() {
    // A background pass blocked in a receive ends once the connection is shut down,
    // and must end before the transport goes.
    if (FVio && FReader && FReader->Busy())
        FVio->Shutdown();
    if (FReader)
        FReader->StopReading();
    // A broken connection's server is not waited for: a TLS closing alert goes only if
    // it fits at once.
    const TWriteDeadlineScope limit(Broken() ? GetMonotonicTickCount64() : 0);
    FVio.reset();
}

void TTDSProtocol::AbandonReading(TTDSReadMemoryStream* stream) {
    if (!FReader->ReadsInto(stream)) {
        FReader->StopReading(stream);
        return;
    }
    // Shut down, not closed, while the pass may still be inside a receive: the
    // descriptor must stay the transport's until no thread can use it.
    if (FVio)
        FVio->Shutdown();
    FReader->StopReading(stream);
    if (FVio)
        FVio->Close();
}

void TTDSProtocol::MarkBroken() {
    FBroken.store(true, std::memory_order_release);
    SetResponseComplete(true);
    if (FVio) {
        try {
            FVio->Shutdown();
        } catch (...) {
        }
    }
}

void TTDSProtocol::Disconnect() {
    FProcParams.Clear();
    try {
        // Nothing goes to a server whose replies are out of step.
        if (Broken())
            TTDSProtocol::UnprepareDeferred();
        else
            UnprepareDeferred();
    } catch (...) {
        StopTransport();
        throw;
    }
    StopTransport();
}

void TTDSProtocol::UnprepareDeferred() {
    FDeferredUnprepares.clear();
}

int32_t TTDSProtocol::GetTimeout() {
    return FVio ? FVio->GetTimeout() : 0;
}

void TTDSProtocol::SetTimeout(int32_t seconds) {
    if (FVio)
        FVio->SetTimeout(seconds);
}

int32_t TTDSProtocol::GetReceiveTimeout() {
    return FVio ? FVio->GetReceiveTimeout() : 0;
}

void TTDSProtocol::SetReceiveTimeout(int32_t seconds) {
    if (FVio)
        FVio->SetReceiveTimeout(seconds);
}

void TTDSProtocol::SetCodePage(int32_t codePage) {
    FCodePage = codePage;
    FEncoding = Encoding::GetEncoding(static_cast<uint32_t>(codePage < 1 ? 1252 : codePage));
}

// ---- packets

namespace {

// A wait that ran out, which a cancel may still mend; every other failure of a stream
// (its end, a reset, a broken pipe) leaves nothing to send a request through.
bool IsWaitFailure(int32_t code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EINTR;
}

} // namespace

void TTDSProtocol::RaiseTransportError(int32_t sessionID) {
    const int32_t code = FVio ? FVio->LastError() : 0;
    // Made before the mark, whose shutdown may leave a transport error of its own.
    SocketException error = code == 0 ? SocketException::CreateWithCode(SConnectionGracefullyClosed, -1)
                                      : SocketException::CreateWithCode(FVio->LastErrorMessage(), code);
    // A MARS session's stream is the multiplexer's; its end is not the connection's.
    // Marked, a session the server ended is never kept for another request (a pool
    // would hand it out again, every use failing anew).
    if (sessionID == -1 && !IsWaitFailure(code))
        MarkBroken();
    throw error;
}

void TTDSProtocol::SpendCallBudget(int64_t ms) {
    int64_t left = FCallBudgetMs.load(std::memory_order_acquire);
    while (left >= 0 && ms > 0 &&
           !FCallBudgetMs.compare_exchange_weak(left, std::max<int64_t>(left - ms, 0),
                                                std::memory_order_acq_rel))
        ;
}

void TTDSProtocol::WritePacket(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                               int32_t sessionID, int32_t limitSeconds) {
    if (Broken())
        throw ETDSProtocolError(SConnectionBroken);
    if (FPacketSize < MinPacketSize || FPacketSize > MaxPacketSize)
        throw Exception(FormatArgs, SPacketSizeOutOfRange, FPacketSize);
    if (!FVio)
        throw EAssertionFailed(SNoTransport);
    Assert(stream.Size() >= TTDSPacketHeader::Size, "The message has no room for its packet header");
    uint8_t* buffer = stream.GetBuffer().data();
    int64_t remaining = stream.Size() - TTDSPacketHeader::Size;
    int64_t offset = 0;
    const int32_t maxData = FPacketSize - TTDSPacketHeader::Size;
    uint8_t number = 1;
    const bool request = packetType == TdsPacketTypes::SqlBatch || packetType == TdsPacketTypes::Rpc ||
                         packetType == TdsPacketTypes::TransactionManager;
    uint8_t reset = request && FResetPending.exchange(false) ? TdsStatusResetConnection : 0;
    // An attention goes out while another thread may read the reply it cuts short: its
    // acknowledgement is due from before the send, or a mark set after it could overwrite
    // the reader's mark of the acknowledgement read already. A request's reply is read
    // after the send, on the sending thread.
    const bool attention = packetType == TdsPacketTypes::Attention;
    if (attention)
        SetResponseComplete(false);
    // A server that stops reading holds the writes no longer than it may hold the reply.
    const uint64_t start = GetMonotonicTickCount64();
    const uint64_t own = FDeadlineMs.load(std::memory_order_acquire);
    uint64_t limit = limitSeconds > 0 ? start + uint64_t(limitSeconds) * 1000 : 0;
    // A request of a call has what is left of the call's deadline.
    if (const int64_t left = CallBudget(); limit != 0 && request && left >= 0)
        limit = std::min(limit, start + uint64_t(std::max<int64_t>(left, 1)));
    const bool commandLimit = limit != 0 && (own == 0 || limit <= own);
    const uint64_t deadline = commandLimit ? limit : own;
    const TWriteDeadlineScope writeLimit(deadline);
    // Past the limit, a message cut part-way (or whose transport failed inside, as TLS
    // does, its records counted) leaves the stream out of step for good. One of which
    // nothing went out leaves it as it was (a tunnel's request is whole or not sent):
    // that is a wait that ran out, as a reply's is, and may still be cancelled.
    const auto raiseIfLate = [&](bool cut) {
        if (deadline == 0 || GetMonotonicTickCount64() < deadline)
            return;
        const int32_t seconds = commandLimit ? limitSeconds : FDeadlineSeconds;
        if (!cut)
            throw SocketException::CreateWithCode(Format(SDeadlinePassed, seconds), ETIMEDOUT);
        MarkBroken();
        if (commandLimit)
            throw SocketException::CreateWithCode(Format(SRequestNotRead, seconds), ECONNABORTED);
        throw SocketException::CreateWithCode(Format(SDeadlinePassed, seconds), ETIMEDOUT);
    };
    // At least once: an empty message is one header with the end-of-message bit.
    do {
        TTDSPacketHeader header;
        header.Type = packetType;
        header.PacketID = number;
        int32_t dataLen;
        if (remaining > maxData) {
            dataLen = maxData;
            header.Length = FPacketSize;
            header.Status = status;
        } else {
            dataLen = static_cast<int32_t>(remaining);
            header.Length = static_cast<uint16_t>(dataLen + TTDSPacketHeader::Size);
            header.Status = static_cast<uint8_t>(status | TdsStatusEndOfMessage);
        }
        header.Status = static_cast<uint8_t>(header.Status | reset);
        reset = 0;
        // Over the last 8 bytes of the previous packet's body, already sent.
        header.WriteTo(buffer + offset);
        const int32_t total = dataLen + TTDSPacketHeader::Size;
        int32_t written = 0;
        try {
            written = sessionID == -1 ? WriteToVio(buffer, static_cast<int32_t>(offset), total)
                                      : WriteSession(sessionID, buffer, static_cast<int32_t>(offset), total);
        } catch (const Exception&) {
            raiseIfLate(true);
            // Not late, past the first packet: a wait of the transport's own ran out (a
            // session's for the server's window) with the message cut part-way.
            if (offset > 0)
                MarkBroken();
            throw;
        }
        if (written != total) {
            const bool cut = offset > 0 || written > 0;
            raiseIfLate(cut);
            // Cut part-way by anything else (a wait of the transport's own that ran
            // out): the stream is as far out of step, and no later request may follow.
            if (cut)
                MarkBroken();
            RaiseTransportError(sessionID);
        }
        number = static_cast<uint8_t>(number + 1);
        offset += dataLen;
        remaining -= dataLen;
    } while (remaining > 0);
    if (!attention)
        SetResponseComplete(false);
}

int32_t TTDSProtocol::ReceiveBytes(uint8_t* buffer, int32_t offset, int32_t count, int32_t sessionID) {
    if (!FVio)
        throw SocketException::CreateWithCode(SConnectionGracefullyClosed, -1);
    if (sessionID == -1 && FTakenBackPos < FTakenBack.size()) {
        const int32_t n = int32_t(std::min<size_t>(size_t(count), FTakenBack.size() - FTakenBackPos));
        std::memcpy(buffer + offset, FTakenBack.data() + FTakenBackPos, size_t(n));
        FTakenBackPos += size_t(n);
        if (FTakenBackPos == FTakenBack.size()) {
            FTakenBack.clear();
            FTakenBackPos = 0;
        }
        return n;
    }
    const int32_t n =
        sessionID == -1 ? ReadFromVio(buffer, offset, count) : ReadSession(sessionID, buffer, offset, count);
    if (n < 1)
        RaiseTransportError(sessionID);
    return n;
}

void TTDSProtocol::ReceiveExact(uint8_t* buffer, int32_t count, int32_t sessionID) {
    int32_t offset = 0;
    while (count > 0) {
        const int32_t n = ReceiveBytes(buffer, offset, count, sessionID);
        offset += n;
        count -= n;
    }
}

void TTDSProtocol::ReceiveResumable(uint8_t* buffer, int32_t count, int32_t sessionID) {
    int32_t offset = 0;
    try {
        while (count > offset)
            offset += ReceiveBytes(buffer, offset, count - offset, sessionID);
    } catch (const SocketException& e) {
        // Only a wait that ran out leaves the stream to take up again; a MARS session
        // that timed out is closed with its packet.
        if (sessionID == -1 && offset > 0 && IsWaitFailure(e.ErrorCode()) && !Broken()) {
            // Whatever was taken back before was read first: these bytes are all of it.
            FTakenBack.assign(buffer, buffer + offset);
            FTakenBackPos = 0;
        }
        throw;
    }
}

void TTDSProtocol::AcknowledgeReplyEnd(int32_t sessionID) {
    // A server whose stack holds a small write back until its last one is acknowledged
    // (Nagle) would otherwise send what it wrote after a reply's end only once the next
    // request carried the delayed acknowledgement: a stale reply would then come after
    // that request and be taken for its reply. Acknowledged at once, it is on its way
    // before the next request goes out, where UnaskedDataWaiting finds it. Sessions of a
    // multiplexed connection tell their replies apart themselves.
#ifdef TCP_QUICKACK
    if (sessionID != -1 || IsMARS())
        return;
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    if (tcp == nullptr || tcp->GetSocket() == InvalidSocketHandle)
        return;
    // A failure costs only the earlier notice: nothing to report.
    const int on = 1;
    (void)::setsockopt(int(tcp->GetSocket()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)sessionID;
#endif
}

void TTDSProtocol::ReadPacket(uint8_t& packetType, int32_t& dataLength, bool& isLast, int32_t sessionID) {
    if (sessionID == -1 && FResumeBody) {
        // The rest of the body a wait cut: its header was read already.
        FResumeBody = false;
        packetType = FBodyType;
        dataLength = FBodyLeft;
        isLast = FBodyLast;
        return;
    }
    try {
        uint8_t raw[TTDSPacketHeader::Size];
        ReceiveResumable(raw, TTDSPacketHeader::Size, sessionID);
        const TTDSPacketHeader header = TTDSPacketHeader::ReadFrom(raw);
        packetType = header.Type;
        isLast = (header.Status & TdsStatusEndOfMessage) != 0;
        const bool firstPacket = FAwaitingFirstPacket;
        FAwaitingFirstPacket = false;
        // Every answer of a server is a tabular result, the PRELOGIN answer included.
        if (header.Type != TdsPacketTypes::Reply &&
            !(FAcceptPreLoginPackets && header.Type == TdsPacketTypes::PreLogin)) {
            if (firstPacket)
                throw ETDSProtocolError(
                    FormatArgs, SNotSqlServer, FVioHost.c_str(), FVioPort,
                    UpperCase(BytesToHex(TBytes(raw, raw + TTDSPacketHeader::Size))).c_str());
            throw ETDSProtocolError(FormatArgs, SReplyPacketType, int32_t(header.Type),
                                    int32_t(TdsPacketTypes::Reply));
        }
        // Checked before any byte of the body is read.
        if (header.Length < TTDSPacketHeader::Size || FPacketSize < MinPacketSize ||
            FPacketSize > MaxPacketSize)
            throw ETDSProtocolError(SPacketSizeExceeds);
        if (FTdsVersion > TdsVersions::Tds72 && !isLast && header.Length > FPacketSize)
            throw ETDSProtocolError(SPacketSizeExceeds);
        dataLength = header.Length - TTDSPacketHeader::Size;
        FBodyType = header.Type;
        FBodyLeft = dataLength;
        FBodyLast = isLast;
        if (dataLength == 0) {
            if (isLast)
                AcknowledgeReplyEnd(sessionID);
            SetResponseComplete(isLast);
        }
    } catch (const ETDSProtocolError&) {
        SetResponseComplete(true);
        MarkBroken();
        throw;
    } catch (...) {
        SetResponseComplete(true);
        throw;
    }
}

void TTDSProtocol::ReceiveBuffer(uint8_t* buffer, int32_t count, bool isLast, int32_t sessionID) {
    try {
        try {
            ReceiveResumable(buffer, count, sessionID);
        } catch (const SocketException& e) {
            // The header is read: the next ReadPacket hands over the body still due.
            if (sessionID == -1 && IsWaitFailure(e.ErrorCode()) && !Broken())
                FResumeBody = true;
            throw;
        }
        if (sessionID == -1)
            FBodyLeft -= count;
        if (isLast)
            AcknowledgeReplyEnd(sessionID);
        SetResponseComplete(isLast);
    } catch (...) {
        SetResponseComplete(true);
        throw;
    }
}

int32_t TTDSProtocol::WriteSession(int32_t sessionID, const uint8_t*, int32_t, int32_t) {
    throw Exception(FormatArgs, SNoSessionChannel, sessionID);
}

int32_t TTDSProtocol::ReadSession(int32_t sessionID, uint8_t*, int32_t, int32_t) {
    throw Exception(FormatArgs, SNoSessionChannel, sessionID);
}

int32_t TTDSProtocol::ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count) {
    return ReadTransport(buffer, offset, count);
}

void TTDSProtocol::SetDeadline(int32_t seconds) {
    // One millisecond over: the tick drops the fraction of the current one.
    SetDeadlineAt(seconds > 0 ? GetMonotonicTickCount64() + uint64_t(seconds) * 1000 + 1 : 0, seconds);
}

void TTDSProtocol::SetDeadlineAt(uint64_t tickMs, int32_t seconds) {
    FDeadlineSeconds = seconds;
    FDeadlineMs.store(tickMs, std::memory_order_release);
}

namespace {

// The limit of the command whose reply the calling thread is receiving, set by its
// context for the time of each receive (receives of one connection never overlap:
// they hold its reader's lock). A reply that comes through a MARS session is bounded
// where the session is read, not at the transport, whose bytes the multiplexer takes
// for every session at once.
struct TRequestLimit {
    uint64_t DeadlineMs = 0; // monotonic; 0: none
    int32_t Seconds = 0;
    bool InSession = false;
    // Where a multiplexed packet begun by the deadline must be whole; 0: the deadline
    // and Seconds more.
    uint64_t InPacketEndMs = 0;
};
thread_local TRequestLimit RequestLimit;

} // namespace

int32_t TTDSProtocol::DeadlineSeconds() const {
    const uint64_t own = FDeadlineMs.load(std::memory_order_acquire);
    const uint64_t request = RequestLimit.InSession ? 0 : RequestLimit.DeadlineMs;
    return request != 0 && (own == 0 || request < own) ? RequestLimit.Seconds : FDeadlineSeconds;
}

int64_t TTDSProtocol::DeadlineLeftMs() const {
    uint64_t deadline = FDeadlineMs.load(std::memory_order_acquire);
    const uint64_t request = RequestLimit.InSession ? 0 : RequestLimit.DeadlineMs;
    if (request != 0 && (deadline == 0 || request < deadline))
        deadline = request;
    if (deadline == 0)
        return -1;
    const uint64_t now = GetMonotonicTickCount64();
    return now >= deadline ? 0 : int64_t(deadline - now);
}

int64_t TTDSProtocol::SessionRequestLeftMs() {
    if (!RequestLimit.InSession || RequestLimit.DeadlineMs == 0)
        return -1;
    const uint64_t now = GetMonotonicTickCount64();
    return now >= RequestLimit.DeadlineMs ? 0 : int64_t(RequestLimit.DeadlineMs - now);
}

int32_t TTDSProtocol::ReadTransport(uint8_t* buffer, int32_t offset, int32_t count) {
    TQvVio* vio = FVio.get();
    if (vio == nullptr)
        return 0;
    // The multiplexer checks a session's limit between its packets; a packet begun when
    // the limit passes gets the limit once more for its rest (the stream is lost if it
    // stops inside one), as a cancel's acknowledgement does outside MARS.
    const uint64_t inPacketEnd =
        !RequestLimit.InSession || RequestLimit.DeadlineMs == 0 ? 0
        : RequestLimit.InPacketEndMs != 0
            ? std::max(RequestLimit.InPacketEndMs, RequestLimit.DeadlineMs)
            : RequestLimit.DeadlineMs + uint64_t(std::max(RequestLimit.Seconds, 1)) * 1000;
    const auto leftMs = [&] {
        const int64_t own = DeadlineLeftMs();
        if (inPacketEnd == 0)
            return own;
        const uint64_t now = GetMonotonicTickCount64();
        const int64_t inPacket = now >= inPacketEnd ? 0 : int64_t(inPacketEnd - now);
        return own < 0 ? inPacket : std::min(own, inPacket);
    };
    const int64_t left = leftMs();
    if (left < 0 || count <= 0)
        return vio->Read(buffer, offset, count);
    // Bytes already read ahead are taken at once; otherwise the wait for the next ones
    // ends at the deadline, and a single byte asked for makes the transport hand over
    // what has arrived (its read-ahead keeps the rest) rather than wait for all.
    const int32_t buffered = vio->BufferedCount();
    if (buffered > 0)
        return vio->Read(buffer, offset, std::min(count, buffered));
    const int32_t timeoutMs = int32_t(std::min<int64_t>(left, INT32_MAX));
    bool timedOut = true;
    int32_t n = 0;
    if (auto* tunnel = dynamic_cast<TQvVioHttpBase*>(vio)) {
        // A wait-for-data request before each read would double the tunnel's requests.
        if (timeoutMs > 0)
            n = tunnel->ReadWithin(buffer, offset, count, timeoutMs, timedOut);
    } else if (timeoutMs > 0) {
        // A wait that ends well before the deadline is the transport's end: the read
        // that follows returns at once and leaves its error.
        if (vio->WaitForData(timeoutMs) || leftMs() > TdsEarlyWakeMarginMs) {
            timedOut = false;
            n = vio->Read(buffer, offset, 1);
        }
    }
    if (n == 0 && timedOut && vio->LastError() == 0)
        vio->SetLastError(ETIMEDOUT, Format(SDeadlinePassed, DeadlineSeconds()));
    return n;
}

int32_t TTDSProtocol::WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count) {
    return FVio->Write(buffer, offset, count);
}

bool TTDSProtocol::UnaskedDataWaiting(int32_t sessionID) {
    TQvVio* vio = FVio.get();
    // A reply still due is no stray data; sessions are the multiplexer's to look at.
    if (vio == nullptr || sessionID != -1 || !ResponseComplete())
        return false;
    if (PacketCutPending() || vio->BufferedCount() > 0)
        return true;
    // A tunnel's transport would ask its server; the plain socket is peeked at without a
    // wait. An end of the stream (0) is found by the read that meets it, as before.
    auto* tcp = dynamic_cast<TQvVioTcp*>(vio);
    if (tcp == nullptr || tcp->GetSocket() == InvalidSocketHandle)
        return false;
    uint8_t byte = 0;
    return ::recv(int(tcp->GetSocket()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool TTDSProtocol::Unusable() {
    if (Broken() || !FVio || !IsReady())
        return true;
    if (IsMARS()) {
        // The multiplexer reads the stream only while a session waits for its data: an
        // idle connection's end, reset or stray bytes are found here, by handing out
        // what waits, each transport read bounded by the check's own short limit.
        const TRequestLimit saved = RequestLimit;
        RequestLimit = {GetMonotonicTickCount64() + uint64_t(IdleCheckLimitMs), 1, false};
        bool failed;
        try {
            failed = MultiplexedStreamFailed(IdleCheckLimitMs);
        } catch (...) {
            failed = true;
        }
        RequestLimit = saved;
        if (failed)
            MarkBroken();
        return failed;
    }
    return StreamEndedOrUnasked();
}

bool TTDSProtocol::MultiplexedStreamFailed(int32_t) {
    return StreamEndedOrUnasked();
}

bool TTDSProtocol::StreamEndedOrUnasked() {
    // Ready outside MARS means no reply is due: a byte waiting is one no request asked
    // for, and a readable socket that holds none has met its end. One peek answers both.
    // A packet a wait cut and nobody read on is a reply left on the wire.
    if (PacketCutPending() || FVio->BufferedCount() > 0)
        return true;
    return PeekSocket() != psNothing;
}

TTDSProtocol::TPeek TTDSProtocol::PeekSocket() {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    if (tcp == nullptr || tcp->GetSocket() == InvalidSocketHandle)
        return psNothing;
    uint8_t byte = 0;
    const ssize_t n = ::recv(int(tcp->GetSocket()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return psData;
    return n == 0 || !IsWaitFailure(errno) ? psEnded : psNothing;
}

int32_t TTDSProtocol::PeekSocketBytes(uint8_t* buffer, int32_t count) {
    auto* tcp = dynamic_cast<TQvVioTcp*>(FVio.get());
    if (tcp == nullptr || tcp->GetSocket() == InvalidSocketHandle || count <= 0)
        return 0;
    const ssize_t n = ::recv(int(tcp->GetSocket()), buffer, size_t(count), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? int32_t(n) : 0;
}

// ---- TTDSCommandContext

void TTDSCommandContext::Init() {
    FWriteStream = GetWriteStreamClass()();
    FReadStream = std::make_unique<TTDSReadMemoryStream>(this);
}

TTDSCommandContext::~TTDSCommandContext() {
    try {
        AbandonReading();
    } catch (...) {
    }
    FReadStream.reset();
}

void TTDSCommandContext::SetProtocol(TTDSProtocol* protocol) {
    if (FProtocol != nullptr && FProtocol != protocol && FReadStream) {
        // A reply left unfinished stays on the wire, where the next request would read
        // it as its own.
        if (!ResponseComplete() && !FProtocol->IsMARS())
            FProtocol->MarkBroken();
        FProtocol->AbandonReading(FReadStream.get());
    }
    FProtocol = protocol;
}

void TTDSCommandContext::AbandonReading() {
    if (FProtocol != nullptr && FReadStream)
        FProtocol->AbandonReading(FReadStream.get());
}

void TTDSCommandContext::SetDeadline(int32_t seconds) {
    FDeadlineSeconds.store(seconds, std::memory_order_relaxed);
    FWaitLeftMs.store(seconds > 0 ? int64_t(seconds) * 1000 : -1, std::memory_order_release);
}

namespace {

// The context's waiting left stands for the thread's request limit while one of its
// receives runs, and what the receive took is counted off it afterwards.
class TRequestLimitScope {
public:
    TRequestLimitScope(TTDSProtocol* protocol, int32_t sessionID, std::atomic<int64_t>& waitLeftMs,
                       int32_t seconds, std::atomic<int64_t>& overrunMs, uint64_t secondWaitEndMs)
        : FProtocol(protocol), FLeft(waitLeftMs), FOverrun(overrunMs), FSaved(RequestLimit) {
        FBudget = FLeft.load(std::memory_order_acquire);
        if (FBudget < 0)
            return;
        FStart = GetMonotonicTickCount64();
        // Never 0, which means no limit: a spent budget is a deadline already passed. The
        // tick drops the start's fraction of a millisecond: one more keeps the wait from
        // ending before the budget.
        FLimit = std::max<uint64_t>(FStart + uint64_t(FBudget) + (FBudget > 0 ? 1 : 0), 1);
        RequestLimit = {FLimit, seconds, sessionID != -1, secondWaitEndMs};
    }
    ~TRequestLimitScope() {
        RequestLimit = FSaved;
        if (FBudget < 0)
            return;
        const uint64_t now = GetMonotonicTickCount64();
        // What a receive took past its limit (the rest of a multiplexed packet) is the
        // second wait's: the cancel that follows has only what is left of it.
        if (now > FLimit)
            FOverrun.fetch_add(int64_t(now - FLimit), std::memory_order_acq_rel);
        const int64_t spent = int64_t(now - FStart);
        FLeft.store(std::max<int64_t>(FBudget - spent, 0), std::memory_order_release);
        // What the receive waited is the call's too.
        if (FProtocol != nullptr)
            FProtocol->SpendCallBudget(spent);
    }
    TRequestLimitScope(const TRequestLimitScope&) = delete;
    TRequestLimitScope& operator=(const TRequestLimitScope&) = delete;

private:
    TTDSProtocol* FProtocol;
    std::atomic<int64_t>& FLeft;
    std::atomic<int64_t>& FOverrun;
    TRequestLimit FSaved;
    int64_t FBudget = -1;
    uint64_t FStart = 0;
    uint64_t FLimit = 0;
};

} // namespace

void TTDSCommandContext::ReceivePacket(int32_t& length, bool& last) {
    if (FProtocol == nullptr) {
        SetResponseComplete(true);
        throw ETDSProtocolError(SReplyWithoutConnection);
    }
    const TRequestLimitScope limit(FProtocol, SessionID(), FWaitLeftMs,
                                   FDeadlineSeconds.load(std::memory_order_relaxed), FOverrunMs,
                                   FSecondWaitEndMs.load(std::memory_order_acquire));
    try {
        // After an attention the rest of the reply is read only for its acknowledgement,
        // within the wait the cancel has: a server that keeps sending rows (it ignored the
        // attention) never lets a read wait, and would hold the reader for every row of
        // its result. Past that wait a packet is not taken, as a read that ran out.
        const uint64_t cancelEnd = FSecondWaitEndMs.load(std::memory_order_acquire);
        if (cancelEnd != 0 && FAttentionSent && GetMonotonicTickCount64() >= cancelEnd)
            throw SocketException::CreateWithCode(
                Format(SDeadlinePassed, FDeadlineSeconds.load(std::memory_order_relaxed)), ETIMEDOUT);
        uint8_t type = 0;
        FProtocol->ReadPacket(type, length, last, SessionID());
        FReceivedPacketType.store(type, std::memory_order_release);
    } catch (...) {
        SetResponseComplete(true);
        throw;
    }
}

void TTDSCommandContext::ReceiveBuffer(uint8_t* buffer, int32_t count, bool last) {
    const TRequestLimitScope limit(FProtocol, SessionID(), FWaitLeftMs,
                                   FDeadlineSeconds.load(std::memory_order_relaxed), FOverrunMs,
                                   FSecondWaitEndMs.load(std::memory_order_acquire));
    try {
        FProtocol->ReceiveBuffer(buffer, count, last, SessionID());
    } catch (...) {
        SetResponseComplete(true);
        throw;
    }
}

} // namespace tessaly
