// MARS on the TDS 7 protocol: the sessions the protocol opens over its transport, and
// how command contexts take, keep and give back a session for each request.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "runtime/RtlFormat.h"
#include "runtime/RtlThreads.h"
#include "tds/Tds7Protocol.h"
#include "tds/TdsConsts.h"
#include "tds/TdsSMPProtocol.h"

namespace tessaly {

using namespace TdsConsts;

namespace {

bool TravelsOutsideSessions(uint8_t packetType) {
    return packetType == TdsPacketTypes::Login7 || packetType == TdsPacketTypes::Sspi ||
           packetType == TdsPacketTypes::PreLogin;
}

// Whether the first count bytes can begin a TLS record: a content type of TLS 1.0-1.3
// (change_cipher_spec, alert, handshake, application_data), a version 3.x, and a
// length of 1 up to the largest ciphertext a record may carry.
bool TlsRecordPrefixValid(const uint8_t* p, int32_t count) {
    constexpr uint32_t MaxCiphertext = 16384 + 2048;
    if (count >= 1 && (p[0] < 20 || p[0] > 23))
        return false;
    if (count >= 2 && p[1] != 3)
        return false;
    if (count >= 3 && p[2] > 4)
        return false;
    if (count >= 5) {
        const uint32_t length = uint32_t(p[3]) << 8 | p[4];
        return length >= 1 && length <= MaxCiphertext;
    }
    return true;
}

} // namespace

// ---- protocol

int32_t TTDS7Protocol::SMPSessionCount() {
    TLockGuard guard(FSessionLock);
    return int32_t(FSessionInfos.size());
}

TSMPSessionInfoPtr TTDS7Protocol::GetSMPSession(const void* holder) {
    TLockGuard guard(FSessionLock);
    // Nothing goes out on a connection that broke or was closed: a new multiplexer would
    // open its first session on a transport that is gone.
    if (Broken() || Vio() == nullptr)
        throw ETDSProtocolError(SConnectionBroken);
    if (!FSMPProtocol) {
        FSMPProtocol = std::make_unique<TSMPProtocol>(
            [this](const uint8_t* data, int32_t offset, int32_t count) {
                // A control packet sent outside any request's write limit (a FIN at a
                // close or after a time-out, a window update while a reply is read) waits
                // for a server that stops reading no longer than the connection's own
                // deadline, or else its Connection Timeout: the multiplexer's locks are
                // held while it waits. A request's DATA keeps the request's limit.
                const bool control =
                    count == TSMPPacketHeader::Size && data[offset + 1] != TSMPPacketHeader::FlagData;
                if (control && WriteDeadlineLeftMs() < 0) {
                    const int64_t own = DeadlineLeftMs();
                    const int32_t seconds = GetTimeout();
                    const int64_t left = own >= 0 ? own : seconds > 0 ? int64_t(seconds) * 1000 : -1;
                    if (left >= 0) {
                        const TWriteDeadlineScope limit(GetMonotonicTickCount64() + uint64_t(left) + 1);
                        return WriteToVio(data, offset, count);
                    }
                }
                return WriteToVio(data, offset, count);
            },
            [this](uint8_t* data, int32_t offset, int32_t count) {
                if (Vio() == nullptr)
                    return -1;
                const int32_t n = ReadFromVio(data, offset, count);
                if (n >= 1)
                    return n;
                // A receive that only timed out leaves the stream in step; the
                // multiplexer tells that apart from a broken one by where it stopped.
                const int32_t code = Vio()->LastError();
                return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT ? 0 : -1;
            });
        FSMPProtocol->SetMaxPayload(PacketSize());
        FSMPProtocol->SetOnWaitData([this](int32_t timeoutMs) {
            // Records already deciphered wait in the TLS session, where the
            // transport does not see them.
            if (Vio() == nullptr)
                return false;
            if (TlsDataBuffered() || Vio()->BufferedCount() > 0)
                return true;
            // The connection's own deadline (the login's, a close's, a pool's test of
            // the session) bounds a session's wait as it bounds every transport read.
            const int64_t own = DeadlineLeftMs();
            if (own == 0)
                return false;
            if (own > 0 && own < timeoutMs)
                timeoutMs = int32_t(own);
            // As in ReadTransport: a wait that ends well before its time is the
            // transport's end, which the read that follows reports.
            const uint64_t start = GetMonotonicTickCount64();
            return Vio()->WaitForData(timeoutMs) ||
                   GetMonotonicTickCount64() - start + uint64_t(TdsEarlyWakeMarginMs) < uint64_t(timeoutMs);
        });
    }
    for (auto it = FSessionInfos.begin(); it != FSessionInfos.end();) {
        const TSMPSessionInfoPtr& info = *it;
        if (!info->Free.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        // A free session the server ended (its FIN came while nobody used it) takes no
        // request: it is dropped and a new one opened.
        if (!FSMPProtocol->SessionEstablished(info->SessionId)) {
            info->SessionId = TSMPSessionInfo::ClosedSessionId;
            it = FSessionInfos.erase(it);
            continue;
        }
        info->Free.store(false, std::memory_order_release);
        info->Holder = holder;
        return info;
    }
    auto info = std::make_shared<TSMPSessionInfo>();
    try {
        info->SessionId = FSMPProtocol->OpenSession();
    } catch (const ESMPError& e) {
        // A SYN that did not go out leaves the stream out of step; too many sessions
        // leave it as it was.
        if (FSMPProtocol->Failed())
            MarkBroken();
        throw SocketException::CreateWithCode(e.Message(), -1);
    }
    info->Free = false;
    info->Holder = holder;
    FSessionInfos.push_back(info);
    return info;
}

bool TTDS7Protocol::ReclaimSMPSession(TSMPSessionInfo& info, const void* holder) {
    TLockGuard guard(FSessionLock);
    if (info.SessionId < 0 || info.Holder != holder || !info.Free.load(std::memory_order_acquire))
        return false;
    if (FSMPProtocol && !FSMPProtocol->SessionEstablished(info.SessionId))
        return false;
    info.Free.store(false, std::memory_order_release);
    return true;
}

void TTDS7Protocol::ReleaseSMPSession(TSMPSessionInfo& info, const void* holder) {
    int32_t pending = -1;
    {
        TLockGuard guard(FSessionLock);
        if (info.SessionId < 0 || info.Holder != holder)
            return;
        info.Holder = nullptr;
        if (!info.Free.load(std::memory_order_acquire))
            pending = info.SessionId;
    }
    if (pending >= 0)
        CloseSMPSession(pending);
}

void TTDS7Protocol::CloseSMPSession(int32_t sessionId, bool sendFin) {
    TLockGuard guard(FSessionLock);
    for (auto it = FSessionInfos.begin(); it != FSessionInfos.end(); ++it) {
        if ((*it)->SessionId != sessionId)
            continue;
        (*it)->SessionId = TSMPSessionInfo::ClosedSessionId;
        FSessionInfos.erase(it);
        // The server ends the session's request at our FIN; what it had still under
        // way is dropped as it arrives.
        try {
            if (FSMPProtocol && sendFin)
                FSMPProtocol->CloseSession(sessionId);
        } catch (const Exception&) {
        }
        // A FIN that could not be sent (the stream failed) ends the connection, not only
        // the session: the pool must not keep it.
        if (FSMPProtocol && FSMPProtocol->Failed())
            MarkBroken();
        return;
    }
}

void TTDS7Protocol::Disconnect() {
    {
        TLockGuard guard(FSessionLock);
        for (const TSMPSessionInfoPtr& info : FSessionInfos)
            info->SessionId = TSMPSessionInfo::ClosedSessionId;
        FSessionInfos.clear();
        if (FSMPProtocol) {
            if (Vio() != nullptr && !Vio()->Closed())
                FSMPProtocol->CloseAllSessions();
            FSMPProtocol.reset();
        }
    }
    // TLS goes once the transport and its reader have stopped: no receive can be inside
    // the session then. No close_notify is sent.
    try {
        TTDSProtocol::Disconnect();
    } catch (...) {
        StopEncryption();
        throw;
    }
    StopEncryption();
}

void TTDS7Protocol::RaiseSessionError(int32_t sessionID, bool keepOnTimeout) {
    try {
        throw;
    } catch (const ESMPTimeout& e) {
        // A read that ran out between packets leaves the session in step: its request is
        // cancelled on it (an attention), and its holder closes it when that fails. A
        // write that ran out may have sent part of the request: the session goes.
        if (!keepOnTimeout)
            CloseSMPSession(sessionID);
        // The connection's own limit (a connect's, a close's, a pool's test of the
        // session) reads as it does outside MARS; a session's wait under its command's
        // limit keeps the multiplexer's text for the command to tell.
        if (HasDeadline() && DeadlineLeftMs() == 0)
            throw SocketException::CreateWithCode(Format(SDeadlinePassed, DeadlineSeconds()), ETIMEDOUT);
        throw SocketException::CreateWithCode(e.Message(), ETIMEDOUT);
    } catch (const ESMPError& e) {
        // The stream is out of step: nothing more can be read from it safely.
        const int32_t code = Vio() != nullptr ? Vio()->LastError() : 0;
        const std::string message =
            code != 0 ? Vio()->LastErrorMessage() : Format(SMarsSessionFailed, sessionID, e.Message());
        // The multiplexer's stream is the connection's: its failure breaks the
        // connection for every session, and a pool never keeps or hands it out again.
        MarkBroken();
        throw SocketException::CreateWithCode(message, code != 0 ? code : -1);
    }
}

int32_t TTDS7Protocol::WriteSession(int32_t sessionID, const uint8_t* buffer, int32_t offset, int32_t count) {
    if (sessionID < 0 || !FSMPProtocol)
        throw SocketException::CreateWithCode(SMarsSessionClosed, -1);
    try {
        FSMPProtocol->SetReceiveTimeoutMs(GetReceiveTimeout() * 1000);
        FSMPProtocol->Write(sessionID, buffer, offset, count);
        return count;
    } catch (const ESMPError&) {
        RaiseSessionError(sessionID);
    }
}

int32_t TTDS7Protocol::ReadSession(int32_t sessionID, uint8_t* buffer, int32_t offset, int32_t count) {
    if (sessionID < 0 || !FSMPProtocol)
        throw SocketException::CreateWithCode(SMarsSessionClosed, -1);
    int32_t n = 0;
    try {
        FSMPProtocol->SetReceiveTimeoutMs(GetReceiveTimeout() * 1000);
        // The command's own limit, when it ends sooner, ends the wait as the receive
        // time-out does: between packets, the session closed, the others untouched.
        const int64_t left = SessionRequestLeftMs();
        n = left < 0 ? FSMPProtocol->Read(sessionID, buffer, offset, count)
                     : FSMPProtocol->ReadWithin(sessionID, buffer, offset, count, left);
    } catch (const ESMPError&) {
        RaiseSessionError(sessionID, true);
    }
    if (n < 1) {
        CloseSMPSession(sessionID, false);
        throw SocketException::CreateWithCode(SMarsSessionClosed, -1);
    }
    return n;
}

bool TTDS7Protocol::MultiplexedStreamFailed(int32_t limitMs) {
    TLockGuard guard(FSessionLock);
    // No session opened yet: any byte came unasked, as on a connection without MARS.
    if (!FSMPProtocol)
        return TlsDataBuffered() || StreamEndedOrUnasked();
    if (FSMPProtocol->Failed() || Vio() == nullptr)
        return true;
    const TPeek peek = PeekSocket();
    if (peek == psEnded)
        return true;
    const bool buffered = TlsDataBuffered() || TlsRecordCut() || Vio()->BufferedCount() > 0;
    if (peek == psData && !buffered) {
        // Between packets, which is where an idle stream stands, what waits must begin a
        // packet (or, encrypted, a record): bytes that cannot are judged now, not after
        // the wait for the rest of a header that will never be whole.
        uint8_t head[TSMPPacketHeader::Size];
        const int32_t n = PeekSocketBytes(head, int32_t(sizeof head));
        const bool valid = SecuritySession() == ssSSL
                               ? TlsRecordPrefixValid(head, std::min<int32_t>(n, 5))
                               : TSMPPacketHeader::PrefixValid(head, n, FSMPProtocol->MaxPayload());
        if (!valid)
            return true;
    }
    if (peek == psData || buffered) {
        // The FIN of a closed session, an ACK, the rest of an abandoned reply, or bytes
        // no session can take: the multiplexer sorts them out.
        try {
            FSMPProtocol->ReadWaiting(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs),
                                      IdleCheckMaxPackets);
        } catch (const Exception&) {
            return true;
        }
        // A TLS record the bounded read left part-way (a stray byte on an encrypted
        // stream) is one no whole reply will follow in step with.
        if (FSMPProtocol->Failed() || TlsRecordCut())
            return true;
    }
    // A free session's reply was read to its end: what is queued for it came unasked,
    // and a FIN for it means the server ended it while it was idle.
    for (const TSMPSessionInfoPtr& info : FSessionInfos)
        if (info->Free.load(std::memory_order_acquire) &&
            (FSMPProtocol->SessionQueuedBytes(info->SessionId) > 0 ||
             !FSMPProtocol->SessionEstablished(info->SessionId)))
            return true;
    return false;
}

bool TTDS7Protocol::UnaskedDataWaiting(int32_t sessionID) {
    if (sessionID != -1) {
        // A session is taken for a request only once its last reply was read to the end:
        // anything queued for it since came unasked.
        TLockGuard guard(FSessionLock);
        return FSMPProtocol && FSMPProtocol->SessionQueuedBytes(sessionID) > 0;
    }
    // Under TLS the socket's bytes are records that may be no data at all (an alert
    // before the end of the session); the deciphered ones wait in the session.
    if (SecuritySession() == ssSSL)
        return ResponseComplete() && Vio() != nullptr &&
               (PacketCutPending() || TlsDataBuffered() || Vio()->BufferedCount() > 0);
    return TTDSProtocol::UnaskedDataWaiting(sessionID);
}

// ---- command context

int32_t TTDS7CommandContext::SessionID() const {
    return FSMPSession ? FSMPSession->SessionId.load() : -1;
}

void TTDS7CommandContext::SendPacket(uint8_t packetType, uint8_t status) {
    auto* protocol = dynamic_cast<TTDS7Protocol*>(Protocol());
    // A cancel goes on the session whose request it stops, which its reply still holds.
    if (packetType == TdsPacketTypes::Attention && protocol != nullptr && protocol->IsMARS()) {
        if (!FSMPSession || FSMPSession->SessionId < 0)
            throw SocketException::CreateWithCode(SMarsSessionClosed, -1);
        SendThrough(packetType, status, SessionID());
        FSMPSession->Free = false;
        return;
    }
    if (protocol != nullptr && protocol->IsMARS() && !TravelsOutsideSessions(packetType)) {
        // Refused before a session is opened for it.
        RefuseWhenCallSpent(packetType);
        if (!FSMPSession || !protocol->ReclaimSMPSession(*FSMPSession, this)) {
            // The session's opening (and the FIN of one given back) is the request's first
            // write: it waits for a server that stops reading no longer than the request's
            // own writes may, the multiplexer's session lock held meanwhile.
            const int32_t seconds = DeadlineSeconds();
            int64_t left = seconds > 0 ? int64_t(seconds) * 1000 : -1;
            const int64_t own = protocol->DeadlineLeftMs();
            const bool commandLimit = left >= 0 && (own < 0 || left <= own);
            if (!commandLimit)
                left = own;
            const uint64_t deadline = left >= 0 ? GetMonotonicTickCount64() + uint64_t(left) : 0;
            const TWriteDeadlineScope limit(deadline);
            try {
                ReleaseSMPSession();
                FSMPSession = protocol->GetSMPSession(this);
            } catch (const SocketException&) {
                // Past the limit with the stream failed: the request's first bytes were cut.
                if (deadline == 0 || GetMonotonicTickCount64() < deadline || !protocol->Broken())
                    throw;
                if (commandLimit)
                    throw SocketException::CreateWithCode(Format(SRequestNotRead, seconds), ECONNABORTED);
                throw SocketException::CreateWithCode(Format(SDeadlinePassed, protocol->DeadlineSeconds()),
                                                      ETIMEDOUT);
            }
        }
    }
    SendThrough(packetType, status, TravelsOutsideSessions(packetType) ? -1 : SessionID());
    if (FSMPSession)
        FSMPSession->Free = ResponseComplete();
}

void TTDS7CommandContext::ReceivePacket(int32_t& length, bool& last) {
    TTDSCommandContext::ReceivePacket(length, last);
    if (FSMPSession && length == 0 && last)
        FSMPSession->Free = true;
}

void TTDS7CommandContext::ReceiveBuffer(uint8_t* buffer, int32_t count, bool last) {
    TTDSCommandContext::ReceiveBuffer(buffer, count, last);
    // A failed receive leaves the session taken: part of its reply may still come.
    if (FSMPSession && last)
        FSMPSession->Free = true;
}

void TTDS7CommandContext::DrainReply(int32_t timeoutMs) {
    auto* protocol = dynamic_cast<TTDS7Protocol*>(Protocol());
    if (!FSMPSession || protocol == nullptr || !protocol->IsMARS()) {
        SkipReply();
        return;
    }
    uint64_t deadline = UINT64_MAX;
    if (timeoutMs >= 0)
        deadline = GetMonotonicTickCount64() + uint64_t(timeoutMs);
    else if (protocol->GetReceiveTimeout() > 0)
        deadline = GetMonotonicTickCount64() + uint64_t(protocol->GetReceiveTimeout()) * 1000;
    try {
        while (!ResponseComplete()) {
            if (GetMonotonicTickCount64() >= deadline) {
                protocol->CloseSMPSession(FSMPSession->SessionId);
                break;
            }
            ReadStream().DiscardPacket();
        }
    } catch (const SocketException&) {
        // A receive that timed out has closed the session already; anything else
        // broke the connection and is reported.
        if (FSMPSession->SessionId >= 0)
            throw;
    }
    SetResponseComplete(true);
    ReadStream().Reset();
}

void TTDS7CommandContext::ReleaseSMPSession() {
    if (!FSMPSession)
        return;
    TSMPSessionInfoPtr session = std::move(FSMPSession);
    if (auto* protocol = dynamic_cast<TTDS7Protocol*>(Protocol()))
        protocol->ReleaseSMPSession(*session, this);
}

} // namespace tessaly
