// The session multiplexer under MARS.

#include "tds/TdsSMPProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "transport/QvVio.h"

namespace tessaly {

using namespace TdsSMPProtocolConsts;

namespace {

uint32_t ReadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

// ---- header

void TSMPPacketHeader::WriteTo(uint8_t* p) const {
    p[0] = SMID;
    p[1] = Flags;
    p[2] = uint8_t(SID);
    p[3] = uint8_t(SID >> 8);
    WriteLE32(p + 4, Length);
    WriteLE32(p + 8, SeqNum);
    WriteLE32(p + 12, Wndw);
}

TSMPPacketHeader TSMPPacketHeader::ReadFrom(const uint8_t* p) {
    TSMPPacketHeader h;
    h.SMID = p[0];
    h.Flags = p[1];
    h.SID = uint16_t(p[2] | p[3] << 8);
    h.Length = ReadLE32(p + 4);
    h.SeqNum = ReadLE32(p + 8);
    h.Wndw = ReadLE32(p + 12);
    return h;
}

bool TSMPPacketHeader::PrefixValid(const uint8_t* p, int32_t count, int32_t maxPayload) {
    if (count >= 1 && p[0] != SMIDValue)
        return false;
    if (count >= 2 && p[1] != FlagAck && p[1] != FlagFin && p[1] != FlagData)
        return false;
    if (count >= 8) {
        const uint32_t length = ReadLE32(p + 4);
        if (p[1] != FlagData)
            return length == uint32_t(Size);
        return length >= uint32_t(Size) && length - uint32_t(Size) <= uint32_t(std::max(maxPayload, 0));
    }
    return true;
}

// ---- session

void TSMPSession::BuildHeader(uint8_t* header, uint8_t flags, int32_t length) {
    TSMPPacketHeader h;
    if (flags == TSMPPacketHeader::FlagData)
        FSeqNumForSend.fetch_add(1, std::memory_order_acq_rel);
    h.Flags = flags;
    h.SID = FSID;
    h.Length = uint32_t(length) + TSMPPacketHeader::Size;
    h.SeqNum = SeqNumForSend();
    h.Wndw = HighWaterForRecv();
    h.WriteTo(header);
    // Every packet announces the window, so an ACK is owed only for growth since.
    FLastHighWaterForRecv.store(h.Wndw, std::memory_order_release);
}

void TSMPSession::SendControl(uint8_t flags) {
    uint8_t header[TSMPPacketHeader::Size];
    // Within the writer's own limit when it has one (a request's, a reply's read), else
    // the receive time-out.
    auto deadline = FOwner->Deadline();
    if (const int64_t left = WriteDeadlineLeftMs(); left >= 0)
        deadline = TSMPProtocol::TClock::now() + std::chrono::milliseconds(left);
    const auto guard = FOwner->LockWrite(deadline);
    BuildHeader(header, flags, 0);
    FOwner->WritePacket(header, TSMPPacketHeader::Size);
}

void TSMPSession::Open() {
    if (State() != ssClosed)
        throw ESMPError(SSessionEstablished);
    SendControl(TSMPPacketHeader::FlagSyn);
    FState.store(ssEstablished, std::memory_order_release);
}

void TSMPSession::Close() {
    const TSMPSessionState state = State();
    if (state == ssFinSent || state == ssClosed)
        throw ESMPError(SSessionNotEstablished);
    SendControl(TSMPPacketHeader::FlagFin);
    FState.store(state == ssFinReceived ? ssClosed : ssFinSent, std::memory_order_release);
    FSendBuffer.clear();
    FSendBuffer.shrink_to_fit();
}

void TSMPSession::SendAck() {
    if (State() == ssEstablished && HighWaterForRecv() - LastHighWaterForRecv() >= 2)
        SendControl(TSMPPacketHeader::FlagAck);
}

void TSMPSession::Consumed() {
    FHighWaterForRecv.fetch_add(1, std::memory_order_acq_rel);
    SendAck();
}

void TSMPSession::Write(const uint8_t* data, int32_t offset, int32_t count) {
    if (State() != ssEstablished)
        throw ESMPError(SSessionNotEstablished);
    if (count <= 0)
        return;
    // The peer takes only SEQNUMs up to the window it announced: wait for its ACK.
    const uint32_t seqNum = SeqNumForSend() + 1;
    // The waits for the window and for the write lock: within the writer's own limit when
    // it has one, as a control packet's, else the receive time-out. That time-out is the
    // transport's, set by whichever command began last: another thread's shorter one
    // would end this request part-way before its own limit.
    auto deadline = FOwner->Deadline();
    if (const int64_t left = WriteDeadlineLeftMs(); left >= 0)
        deadline = TSMPProtocol::TClock::now() + std::chrono::milliseconds(left);
    if (HighWaterForSend() < seqNum) {
        TSMPProtocol::TQueueGuard guard(FOwner->FQueueLock);
        while (HighWaterForSend() < seqNum) {
            FOwner->ReceiveOrWait(
                guard, deadline, [&] { return HighWaterForSend() >= seqNum || State() != ssEstablished; },
                nullptr, nullptr, 0);
            if (State() != ssEstablished)
                throw ESMPError(SSessionNotEstablished);
        }
    }
    const size_t total = size_t(count) + TSMPPacketHeader::Size;
    if (FSendBuffer.size() < total)
        FSendBuffer.resize(total);
    std::memcpy(FSendBuffer.data() + TSMPPacketHeader::Size, data + offset, size_t(count));
    const auto guard = FOwner->LockWrite(deadline);
    BuildHeader(FSendBuffer.data(), TSMPPacketHeader::FlagData, count);
    FOwner->WritePacket(FSendBuffer.data(), int32_t(total));
}

int64_t TSMPSession::QueuedBytes() {
    const std::lock_guard<std::mutex> guard(FOwner->FQueueLock);
    int64_t n = 0;
    for (const TdsSMP::TDataPacket& p : FReceivedPackets)
        n += int64_t(p.Data.size()) - p.Pos;
    return n;
}

int32_t TSMPSession::TakeQueued(uint8_t* data, int32_t offset, int32_t count) {
    if (FReceivedPackets.empty() || count <= 0)
        return 0;
    TdsSMP::TDataPacket& packet = FReceivedPackets.front();
    const int32_t left = int32_t(packet.Data.size()) - packet.Pos;
    const int32_t n = std::min(left, count);
    std::memcpy(data + offset, packet.Data.data() + packet.Pos, size_t(n));
    packet.Pos += n;
    if (packet.Pos == int32_t(packet.Data.size()))
        FReceivedPackets.pop_front();
    return n;
}

void TSMPSession::CheckPacket(const TSMPPacketHeader& header) {
    const TSMPSessionState state = State();
    if (state == ssFinReceived || state == ssClosed)
        throw ESMPError(SSessionNotEstablished);
    if (header.SMID != TSMPPacketHeader::SMIDValue)
        throw ESMPError(SSMIDNotValid);
    if (header.SID != FSID)
        throw ESMPError(SSIDNotValid);
    // The peer's window never shrinks.
    if (header.Wndw < HighWaterForSend())
        throw ESMPError(SHighWaterForSendNotValid);
    FHighWaterForSend.store(header.Wndw, std::memory_order_release);
    switch (header.Flags) {
    case TSMPPacketHeader::FlagAck:
        if (header.Length != TSMPPacketHeader::Size)
            throw ESMPError(SLengthNotValid);
        if (header.SeqNum != FSeqNumForRecv)
            throw ESMPError(SSequenceNotValid);
        return;
    case TSMPPacketHeader::FlagFin:
        if (header.Length != TSMPPacketHeader::Size)
            throw ESMPError(SLengthNotValid);
        if (header.SeqNum != FSeqNumForRecv)
            throw ESMPError(SSequenceNotValid);
        if (state == ssFinSent) {
            FState.store(ssClosed, std::memory_order_release);
        } else {
            FState.store(ssFinReceived, std::memory_order_release);
            Close();
        }
        return;
    case TSMPPacketHeader::FlagData: {
        if (header.Length < uint32_t(TSMPPacketHeader::Size) ||
            header.Length - uint32_t(TSMPPacketHeader::Size) > uint32_t(FOwner->MaxPayload()))
            throw ESMPError(SLengthNotValid);
        if (header.SeqNum != FSeqNumForRecv + 1 || header.SeqNum > HighWaterForRecv())
            throw ESMPError(SSequenceNotValid);
        ++FSeqNumForRecv;
        int64_t payload = int64_t(header.Length) - TSMPPacketHeader::Size;
        // Nobody will read a session this side has closed.
        if (state == ssFinSent) {
            FOwner->DiscardData(int32_t(payload));
            return;
        }
        if (FReadCount > 0) {
            const int32_t direct = int32_t(std::min<int64_t>(payload, FReadCount));
            FOwner->ReadData(FReadDest, direct, false);
            FReadDone = direct;
            payload -= direct;
        }
        if (payload > 0) {
            TdsSMP::TDataPacket packet;
            packet.Data.resize(size_t(payload));
            FOwner->ReadData(packet.Data.data(), int32_t(payload), false);
            const std::lock_guard<std::mutex> guard(FOwner->FQueueLock);
            FReceivedPackets.push_back(std::move(packet));
        }
        return;
    }
    default:
        // SYN included: only this side opens sessions.
        throw ESMPError(SFlagNotValid);
    }
}

// ---- multiplexer

TSMPProtocol::TSMPProtocol(TSMOnSendData onSendData, TSMOnReceiveData onReceiveData)
    : FOnSendData(std::move(onSendData)), FOnReceiveData(std::move(onReceiveData)) {
    if (!FOnSendData || !FOnReceiveData)
        throw ESMPError(SInvalidDataCallbacks);
}

TSMPProtocol::~TSMPProtocol() = default;

TSMPProtocol::TClock::time_point TSMPProtocol::Deadline() const {
    const int32_t ms = ReceiveTimeoutMs();
    return ms > 0 ? TClock::now() + std::chrono::milliseconds(ms) : TClock::time_point::max();
}

template <class Done>
int32_t TSMPProtocol::ReceiveOrWait(TQueueGuard& guard, TClock::time_point deadline, Done done,
                                    TSMPSession* session, uint8_t* direct, int32_t count) {
    while (FReceiving) {
        if (done())
            return 0;
        if (deadline == TClock::time_point::max())
            FQueueChanged.wait(guard);
        else if (FQueueChanged.wait_until(guard, deadline) == std::cv_status::timeout && !done())
            throw ESMPTimeout(STimeoutExpired);
    }
    if (done())
        return 0;
    FReceiving = true;
    if (session != nullptr) {
        session->FReadDest = direct;
        session->FReadCount = count;
        session->FReadDone = 0;
    }
    const auto finish = [&] {
        FReceiving = false;
        int32_t delivered = 0;
        if (session != nullptr) {
            delivered = session->FReadDone;
            session->FReadDest = nullptr;
            session->FReadCount = 0;
        }
        FQueueChanged.notify_all();
        return delivered;
    };
    guard.unlock();
    try {
        ReadPacketUntil(deadline);
    } catch (...) {
        guard.lock();
        finish();
        throw;
    }
    guard.lock();
    return finish();
}

int32_t TSMPProtocol::OpenSession() {
    TLockGuard guard(FLock);
    if (FSessions.size() >= size_t(MaxSessions))
        throw ESMPError(SNumberOfOpenSessionsExceeded);
    // The list is sorted by id: the first position whose id is above it is the
    // smallest id not in use.
    size_t sid = 0;
    while (sid < FSessions.size() && FSessions[sid]->SID() == sid)
        ++sid;
    auto session = std::make_unique<TSMPSession>(this, uint16_t(sid));
    session->Open();
    FSessions.insert(FSessions.begin() + long(sid), std::move(session));
    return int32_t(sid);
}

TSMPSession* TSMPProtocol::FindSession(int32_t sid) {
    TLockGuard guard(FLock);
    for (const auto& session : FSessions)
        if (session->SID() == sid)
            return session.get();
    throw ESMPError(SSessionIdNotFound);
}

bool TSMPProtocol::SessionEstablished(int32_t sid) {
    TLockGuard table(FLock);
    for (const auto& session : FSessions)
        if (session->SID() == sid)
            return session->State() == ssEstablished;
    return false;
}

int64_t TSMPProtocol::SessionQueuedBytes(int32_t sid) {
    // The queue's lock, then the table's: the order every thread takes them in.
    const TQueueGuard queue(FQueueLock);
    TLockGuard table(FLock);
    for (const auto& session : FSessions) {
        if (session->SID() != sid)
            continue;
        int64_t n = 0;
        for (const TdsSMP::TDataPacket& p : session->FReceivedPackets)
            n += int64_t(p.Data.size()) - p.Pos;
        return n;
    }
    return 0;
}

int32_t TSMPProtocol::SessionCount() {
    TLockGuard guard(FLock);
    return int32_t(FSessions.size());
}

void TSMPProtocol::Write(int32_t sid, const uint8_t* data, int32_t offset, int32_t count) {
    FindSession(sid)->Write(data, offset, count);
}

int32_t TSMPProtocol::Read(int32_t sid, uint8_t* data, int32_t offset, int32_t count) {
    return ReadUntil(sid, data, offset, count, Deadline());
}

int32_t TSMPProtocol::ReadWithin(int32_t sid, uint8_t* data, int32_t offset, int32_t count, int64_t limitMs) {
    // By the reader's own limit alone: the receive time-out is the transport's, set by
    // whichever command began last, and another thread's shorter one would end this
    // reply's wait before its time (its text naming the other's seconds).
    return ReadUntil(sid, data, offset, count,
                     TClock::now() + std::chrono::milliseconds(std::max<int64_t>(limitMs, 0)));
}

int32_t TSMPProtocol::ReadUntil(int32_t sid, uint8_t* data, int32_t offset, int32_t count,
                                TClock::time_point deadline) {
    TQueueGuard guard(FQueueLock);
    for (;;) {
        TSMPSession* session = FindSession(sid);
        int32_t n = session->TakeQueued(data, offset, count);
        const bool queued = n > 0;
        if (n == 0) {
            if (session->State() != ssEstablished) {
                guard.unlock();
                RemoveIfClosed(session);
                return 0;
            }
            n = ReceiveOrWait(
                guard, deadline,
                [session] { return !session->FReceivedPackets.empty() || session->State() != ssEstablished; },
                session, data + offset, count);
        }
        if (n > 0) {
            // A packet that began before the deadline and ended after it ends the wait as
            // one that never came; its bytes go back to the front of the session's queue,
            // so that the cancel read on the session finds the reply in step.
            if (!queued && TClock::now() > deadline) {
                TdsSMP::TDataPacket late;
                late.Data.assign(data + offset, data + offset + n);
                session->FReceivedPackets.push_front(std::move(late));
                throw ESMPTimeout(STimeoutExpired);
            }
            guard.unlock();
            // The window update this read may owe waits (for the write lock another
            // session's stalled write holds, and for the transport) within what is left
            // of the read's own bound, when the writer has none of its own.
            std::optional<TWriteDeadlineScope> update;
            if (deadline != TClock::time_point::max() && WriteDeadlineLeftMs() < 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
                update.emplace(GetMonotonicTickCount64() + uint64_t(std::max<int64_t>(left.count(), 0)));
            }
            session->Consumed();
            return n;
        }
        // Another session's packet or an ACK came, or this session's data was queued by
        // another thread: look again.
    }
}

void TSMPProtocol::RemoveIfClosed(TSMPSession* session) {
    if (session->State() != ssClosed)
        return;
    TLockGuard guard(FLock);
    FSessions.erase(std::remove_if(FSessions.begin(), FSessions.end(),
                                   [session](const auto& s) { return s.get() == session; }),
                    FSessions.end());
}

void TSMPProtocol::CloseSession(int32_t sid) {
    TSMPSession* session = FindSession(sid);
    session->FAbandoned.store(true, std::memory_order_release);
    {
        const TQueueGuard guard(FQueueLock);
        session->FReceivedPackets.clear();
    }
    session->Close();
    RemoveIfClosed(session);
}

void TSMPProtocol::CloseAllSessions() noexcept {
    TLockGuard guard(FLock);
    try {
        for (const auto& session : FSessions)
            session->Close();
    } catch (...) {
    }
    FSessions.clear();
}

void TSMPProtocol::ReadPacket() {
    TQueueGuard guard(FQueueLock);
    bool once = false;
    // Whoever receives meanwhile has handed out a packet too.
    ReceiveOrWait(
        guard, Deadline(), [&] { return std::exchange(once, true); }, nullptr, nullptr, 0);
}

void TSMPProtocol::ReadPacketUntil(TClock::time_point deadline) {
    // Checked between packets only: a wait that ends here leaves the stream in step.
    const auto now = TClock::now();
    if (now >= deadline)
        throw ESMPTimeout(STimeoutExpired);
    if (FOnWaitData && deadline != TClock::time_point::max()) {
        // Rounded up: a wait that ended a fraction of a millisecond before the deadline
        // would read, to a caller checking the clock, as a failure with time still left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (!FOnWaitData(int32_t(std::max<int64_t>(1, std::min<int64_t>(left, INT32_MAX)))))
            throw ESMPTimeout(STimeoutExpired);
    }
    try {
        uint8_t raw[TSMPPacketHeader::Size];
        ReadData(raw, TSMPPacketHeader::Size, true);
        const TSMPPacketHeader header = TSMPPacketHeader::ReadFrom(raw);
        TSMPSession* session = FindSession(header.SID);
        session->CheckPacket(header);
        if (session->FAbandoned)
            RemoveIfClosed(session);
    } catch (const ESMPTimeout&) {
        throw;
    } catch (const ESMPError&) {
        // Past a packet's first byte, or a packet no session can take: the stream is out
        // of step for every session, not only for the one that read it.
        FFailed.store(true, std::memory_order_release);
        throw;
    }
}

void TSMPProtocol::ReadWaiting(TClock::time_point deadline, int32_t maxPackets) {
    TQueueGuard guard(FQueueLock);
    // A thread that receives meets what waits itself.
    if (FReceiving || !FOnWaitData)
        return;
    for (int32_t i = 0; i < maxPackets && TClock::now() < deadline; ++i) {
        guard.unlock();
        const bool waiting = FOnWaitData(1);
        guard.lock();
        if (!waiting)
            return;
        bool once = false;
        try {
            ReceiveOrWait(
                guard, deadline, [&] { return std::exchange(once, true); }, nullptr, nullptr, 0);
        } catch (const ESMPTimeout&) {
            return;
        }
    }
}

TSMPProtocol::TWriteTurn TSMPProtocol::LockWrite(TClock::time_point deadline) {
    uint32_t waitMs = INFINITE;
    if (deadline != TClock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
        waitMs = uint32_t(std::clamp<int64_t>(left, 0, int64_t(INFINITE) - 1));
    }
    if (FWriteLock.WaitFor(waitMs) != wrSignaled) {
        // Nothing of the packet went out, but the transport took nothing for as long as
        // the writer may wait: the server does not read the connection, which goes as
        // one whose own write ran out does.
        FFailed.store(true, std::memory_order_release);
        throw ESMPTimeout(STimeoutExpired);
    }
    return TWriteTurn(&FWriteLock);
}

void TSMPProtocol::WritePacket(const uint8_t* buffer, int32_t count) {
    if (FOnSendData(buffer, 0, count) != count) {
        // Part of a packet may have gone: the peer's stream is out of step.
        FFailed.store(true, std::memory_order_release);
        throw ESMPError(SWriteError);
    }
}

void TSMPProtocol::ReadData(uint8_t* buffer, int32_t count, bool atPacketStart) {
    int32_t offset = 0;
    while (offset < count) {
        const int32_t n = FOnReceiveData(buffer, offset, count - offset);
        if (n == 0 && offset == 0 && atPacketStart)
            throw ESMPTimeout(STimeoutExpired);
        if (n < 1)
            throw ESMPError(SReadError);
        offset += n;
    }
}

void TSMPProtocol::DiscardData(int32_t count) {
    uint8_t scratch[4096];
    while (count > 0) {
        const int32_t n = std::min<int32_t>(count, int32_t(sizeof scratch));
        ReadData(scratch, n, false);
        count -= n;
    }
}

} // namespace tessaly
