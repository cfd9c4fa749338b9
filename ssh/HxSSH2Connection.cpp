#include "ssh/HxSSH2Connection.h"

#include <cerrno>
#include <cstdio>

#include "crypto/HxReaderWriter.h"
#include "pki/HxInstance.h"
#include "runtime/RtlFormat.h"
#include "runtime/RtlUnicode.h"
#include "ssh/HxSSH2Channel.h"

namespace tessaly {

namespace {

// How long a failed session keeps its socket open for a writer mid-packet to send the
// DISCONNECT it owes; a writer blocked on a peer that stopped reading is cut off after.
constexpr uint32_t FailureNoticeWaitMs = 1000;

// The gates this thread is inside, with how deep: a thread may be inside two
// connections' gates (a flow's send into one whose handler frees another).
struct TGateDepth {
    const TSsh2SendGate* Gate;
    int32_t Depth;
};
thread_local std::vector<TGateDepth> tlInsideGates;

int32_t& InsideDepth(const TSsh2SendGate* gate) {
    for (TGateDepth& g : tlInsideGates)
        if (g.Gate == gate)
            return g.Depth;
    tlInsideGates.push_back({gate, 0});
    return tlInsideGates.back().Depth;
}

void LeftGate(const TSsh2SendGate* gate) {
    for (size_t i = 0; i < tlInsideGates.size(); ++i)
        if (tlInsideGates[i].Gate == gate) {
            if (--tlInsideGates[i].Depth <= 0)
                tlInsideGates.erase(tlInsideGates.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

int32_t OwnDepth(const TSsh2SendGate* gate) {
    for (const TGateDepth& g : tlInsideGates)
        if (g.Gate == gate)
            return g.Depth;
    return 0;
}

std::shared_ptr<ICryptoTransform> Encryptor(const std::shared_ptr<TSymmetricAlgorithm>& cipher) {
    return cipher ? cipher->CreateEncryptor() : nullptr;
}

std::shared_ptr<ICryptoTransform> Decryptor(const std::shared_ptr<TSymmetricAlgorithm>& cipher) {
    return cipher ? cipher->CreateDecryptor() : nullptr;
}

[[noreturn]] void RaiseStrict(const char* what) {
    throw EHxError::CreateFmt("%s (%s)", seUnexpectedPacket, ErrorMessages[seUnexpectedPacket], what);
}

} // namespace

std::string SshConnection::PrintableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += text[i++];
            continue;
        }
        size_t subpart = 0;
        size_t length = b >= 0x80 ? Utf8SequenceLength(reinterpret_cast<const uint8_t*>(text.data()) + i,
                                                       text.size() - i, subpart)
                                  : 0;
        // U+0080 to U+009F (C2 80 to C2 9F) are the 8-bit controls, CSI among them.
        if (length == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F)
            length = 0;
        if (length > 0) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // One byte at a time: the C1 control's second byte is escaped on the next turn.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(b));
        out += escape;
        ++i;
    }
    return out;
}

// ---- TCallbackSsh2PacketHandler

void TCallbackSsh2PacketHandler::OnPacket(TSsh2Packet& packet) {
    FConnection->HandlePacket(packet);
}

void TCallbackSsh2PacketHandler::OnError(const Exception& e) {
    FConnection->FailSession(e);
}

void TCallbackSsh2PacketHandler::OnClose() {
    // A packet cut off by the end of the stream still fails as a bad packet.
    try {
        Packet().EndOfStream();
    } catch (const EHxError& e) {
        OnError(e);
    }
    try {
        FConnection->CloseSession();
    } catch (const Exception&) {
        // Closing goes on whatever a channel did.
    }
    if (FConnection->Connected() && FConnection->Parameters().OnDisconnect)
        FConnection->Parameters().OnDisconnect(FConnection);
}

TSsh2GatePass::TSsh2GatePass(TSsh2SendGate& gate) : FGate(gate) {
    if (!gate.Enter())
        throw EHxError(seSocketClosed);
}

// ---- TSsh2Connection

TSsh2Connection::TSsh2Connection(const TSshConnectionParameters& parameters)
    : TSshConnection(parameters), FOutPacket(std::make_unique<TSsh2Packet>()),
      FPacketHandler(std::make_unique<TCallbackSsh2PacketHandler>(this)) {
    KeyExchangerClass = [](TSsh2Connection* connection, const TBytes& sessionId) {
        return std::make_unique<TKeyExchanger>(connection, sessionId);
    };
    if (FParameters->ConnectionInfo == nullptr) {
        FOwnInfo = std::make_unique<THxSSHConnectionInfo>();
        FParameters->ConnectionInfo = FOwnInfo.get();
    }
    if (!FParameters->Random)
        FParameters->Random = TunnelInstance().Random();
}

// ---- TSsh2SendGate

bool TSsh2SendGate::Enter() {
    const std::lock_guard<std::mutex> guard(FLock);
    if (FShut)
        return false;
    ++FInside;
    ++InsideDepth(this);
    return true;
}

void TSsh2SendGate::Leave() {
    const std::lock_guard<std::mutex> guard(FLock);
    LeftGate(this);
    --FInside;
    FEmpty.notify_all();
}

void TSsh2SendGate::ShutAndWait() {
    std::unique_lock<std::mutex> guard(FLock);
    FShut = true;
    const int32_t own = OwnDepth(this);
    FEmpty.wait(guard, [&] { return FInside <= own; });
}

// ---- TSsh2Connection

TSsh2Connection::~TSsh2Connection() {
    TSsh2Connection::Cleanup();
}

void TSsh2Connection::Cleanup() {
    if (FCleanedUp)
        return;
    // The timer's thread is stopped first (and waited for): a tick must not meet a
    // socket that is going. The timer object itself goes last, once no thread reads it.
    if (FKeepAliveTimer) {
        FKeepAliveTimer->Thread()->Terminate();
        FKeepAliveTimer->Thread()->WaitFor(INFINITE);
    }
    if (FSocket) {
        try {
            FSocket->Close();
        } catch (const Exception&) {
        }
        // Also when the receive thread closed the socket itself: closing the transport
        // from here waits for that thread, so it never meets a freed socket.
        try {
            if (FVio != nullptr)
                FVio->Close();
        } catch (const Exception&) {
        }
    }
    // The channels leave before the socket goes, and the sends other threads' channels
    // began end first (the closed socket fails them at once); none begins after.
    SetNotConnected(true);
    CloseChannels();
    {
        // No answer comes now: a request waiting for one (inside the gate) ends at once.
        std::deque<std::shared_ptr<TPortForwardingEvent>> pending;
        {
            TLockGuard guard(FForwardLock);
            pending.swap(FPendingRequests);
        }
        for (const auto& request : pending)
            request->Event.SetEvent();
    }
    FSendGate->ShutAndWait();
    {
        TLockGuard guard(FKexLock);
        FKeyExchanger.reset();
    }
    {
        // Steps owed to a socket that is gone.
        TLockGuard guard(FOwedLock);
        FOwed.clear();
    }
    FSocket.reset();
    TSshConnection::Cleanup();
    FKeepAliveTimer.reset();
}

std::unique_ptr<TKeyExchanger> TSsh2Connection::MakeExchanger() {
    return KeyExchangerClass(this, FSessionId);
}

void TSsh2Connection::ExchangeVersions() {
    TSshConnectionParameters& p = *FParameters;
    if (p.ClientVersion.empty())
        p.ClientVersion = TSshUtils::SSHClientVersionString(false);
    SendVersion(p.ClientVersion);
    std::string line;
    try {
        ReceiveVersion(line);
    } catch (...) {
        THxSSHConnectionInfoUtils::SetServerVersion(ConnectionInfo(), line);
        throw;
    }
    THxSSHConnectionInfoUtils::SetServerVersion(ConnectionInfo(), line);
    p.ServerVersion = line;
}

TDataPacket& TSsh2Connection::ReadData(int32_t needed) {
    if (!FSocket)
        throw EHxError(seSocketClosed);
    if (FLoginBounded) {
        // Each read waits only what is left of the whole opening's time (the socket holds
        // the deadline for every read of a count): a server that stalls, or trickles,
        // cannot stretch the login past it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              FLoginDeadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            RaiseLoginTimedOut();
        FVio->SetTimeout(static_cast<int32_t>((left + 999) / 1000));
    }
    try {
        return FSocket->Read(needed);
    } catch (const SocketException& e) {
        if (FLoginBounded && (e.ErrorCode() == EAGAIN || e.ErrorCode() == ETIMEDOUT))
            RaiseLoginTimedOut();
        throw EHxError::CreateFmt("%s", seSocketClosed, e.Message());
    }
}

void TSsh2Connection::RaiseLoginTimedOut() {
    throw EHxError::CreateFmt(SshConnection::LoginTimedOutText, seConnectionTimeout,
                              FParameters->LoginTimeout);
}

void TSsh2Connection::Connect(TQvVio* vio) {
    FVio = vio;
    FSocket = std::make_unique<TPlainSocket>(vio, FPacketHandler.get());
    const int32_t readTimeout = vio->GetTimeout();
    FLoginBounded = FParameters->LoginTimeout > 0 ||
                    FParameters->LoginDeadline != std::chrono::steady_clock::time_point{};
    if (FLoginBounded) {
        FLoginDeadline =
            FParameters->LoginDeadline != std::chrono::steady_clock::time_point{}
                ? FParameters->LoginDeadline
                : std::chrono::steady_clock::now() + std::chrono::seconds(FParameters->LoginTimeout);
        FSocket->SetReadDeadline(FLoginDeadline);
    }
    try {
        ExchangeVersions();
        {
            std::unique_ptr<TKeyExchanger> exchanger = MakeExchanger();
            exchanger->ExchangeKeys();
        }
        FFirstExchangeDone = true;
        RequestUserAuthService();
        Authenticate();
        if (FLoginBounded) {
            FLoginBounded = false;
            FSocket->ClearReadDeadline();
            vio->SetTimeout(readTimeout);
        }
        SetNotConnected(false);
        FConnected = true;
        // Made before the receive thread runs, which reads it when the session closes.
        if (FParameters->ServerAliveInterval > 0 && !FKeepAliveTimer)
            FKeepAliveTimer = std::make_unique<THxIntervalProcessor>(this);
        FSocket->BeginReceive();
        if (FParameters->AfterConnect)
            FParameters->AfterConnect(this);
    } catch (...) {
        FLoginBounded = false;
        try {
            FSocket->Close();
        } catch (const Exception&) {
        }
        FSocket.reset();
        throw;
    }
    if (FParameters->ServerAliveInterval > 0) {
        FKeepAliveTimer->SetInterval(static_cast<uint32_t>(FParameters->ServerAliveInterval) * 1000u);
        FKeepAliveTimer->SetOnTimer(THxNotifyEvent::Bind<&TSsh2Connection::KeepAliveTick>(this));
        FKeepAliveTimer->SetEnabled(true);
    }
}

TSsh2Packet& TSsh2Connection::ReceivePacket() {
    for (;;) {
        int32_t needed = 0;
        TSsh2Packet* packet = nullptr;
        do {
            TDataPacket& buffer = ReadData(needed);
            packet = FPacketHandler->ReadPacket(buffer, needed);
        } while (packet == nullptr && needed > 0);
        if (packet == nullptr)
            throw EHxError(seNoPacketReceived);
        if (!FFirstExchangeDone && packet->SequenceNumber() == 0)
            RaiseStrict("incoming sequence number wrapped during the first key exchange");
        TSSH2DataReader r = packet->CreateReader();
        const uint8_t code = r.ReadByte();
        if (code == SshKex::MsgIgnore || code == SshKex::MsgDebug) {
            if (FStrictKex && !FFirstExchangeDone)
                RaiseStrict("strict key exchange: IGNORE or DEBUG before the first NEWKEYS");
            continue;
        }
        if (code == SshKex::MsgDisconnect) {
            r.ReadUInt32();
            const std::string description =
                SshConnection::PrintableText(SshConnection::WireText(r.ReadString()));
            throw EHxError::CreateFmt(ErrorMessages[seConnectionClosedWithMessage],
                                      seConnectionClosedWithMessage, description);
        }
        return *packet;
    }
}

TBytes TSsh2Connection::ReceivePayload() {
    TSsh2Packet& packet = ReceivePacket();
    return TBytes(packet.Data().begin(), packet.Data().begin() + packet.Length());
}

namespace {

// The connection whose received packets this thread is dispatching, if any.
thread_local const TSsh2Connection* tlReceiving = nullptr;

struct TReceivingScope {
    explicit TReceivingScope(const TSsh2Connection* connection) : Saved(tlReceiving) {
        tlReceiving = connection;
    }
    ~TReceivingScope() { tlReceiving = Saved; }
    TReceivingScope(const TReceivingScope&) = delete;
    TReceivingScope& operator=(const TReceivingScope&) = delete;
    const TSsh2Connection* Saved;
};

// The connection whose sends on this thread may be owed (SendOrOwePayload), if any.
thread_local const TSsh2Connection* tlOwing = nullptr;

} // namespace

bool TSsh2Connection::OnReceiveThread() const {
    return tlReceiving == this;
}

void TSsh2Connection::WriteLocked(const uint8_t* payload, int32_t count) {
    if (!FSocket || FSocket->GetClosed())
        return;
    if (FHolding && payload[0] >= SshConnection::MsgFirstHeld) {
        FHeld.emplace_back(payload, payload + count);
        FHeldBytes += count;
        return;
    }
    FOutPacket->Encode(payload, count, *FParameters->Random);
    FSocket->Write(FOutPacket->WireBytes(), 0, FOutPacket->WireLength());
    if (!FFirstExchangeDone && FOutPacket->SequenceNumber() == 0)
        RaiseStrict("outgoing sequence number wrapped during the first key exchange");
}

void TSsh2Connection::RunOwedLocked() {
    for (;;) {
        std::function<void()> step;
        {
            TLockGuard guard(FOwedLock);
            if (FOwed.empty())
                return;
            step = std::move(FOwed.front());
            FOwed.pop_front();
        }
        try {
            step();
        } catch (const Exception&) {
        }
    }
}

void TSsh2Connection::LeaveSendLock() {
    for (;;) {
        RunOwedLocked();
        FSendLock.Leave();
        {
            TLockGuard guard(FOwedLock);
            if (FOwed.empty())
                return;
        }
        // Owed after the run above, by a receive thread whose try failed: sent here,
        // unless another thread holds the lock now (it sends them then).
        if (!FSendLock.TryEnter())
            return;
    }
}

void TSsh2Connection::RunSendStep(std::function<void()> step, bool mayOwe) {
    if (mayOwe || OnReceiveThread()) {
        if (!FSendLock.TryEnter()) {
            {
                TLockGuard guard(FOwedLock);
                FOwed.push_back(std::move(step));
            }
            // The holder may have let go between the try and the push.
            if (FSendLock.TryEnter())
                LeaveSendLock();
            return;
        }
    } else {
        FSendLock.Enter();
    }
    try {
        // What the receive thread owes goes first: its own messages keep their order.
        RunOwedLocked();
        step();
    } catch (...) {
        LeaveSendLock();
        throw;
    }
    LeaveSendLock();
}

void TSsh2Connection::SendPacket(const TBytes& data, int32_t offset, int32_t count) {
    if (!FSocket || FSocket->GetClosed())
        return;
    if (offset < 0 || count < 1 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(data.size()))
        throw EHxError(seInvalidInputArgs);
    if (OnReceiveThread() || tlOwing == this) {
        // May be owed, so it keeps a copy of its own.
        RunSendStep(
            [this, payload = TBytes(data.begin() + offset, data.begin() + offset + count)] {
                WriteLocked(payload.data(), static_cast<int32_t>(payload.size()));
            },
            true);
    } else {
        FSendLock.Enter();
        try {
            RunOwedLocked();
            WriteLocked(data.data() + offset, count);
        } catch (...) {
            LeaveSendLock();
            throw;
        }
        LeaveSendLock();
    }
    CountSentBytes(count);
}

void TSsh2Connection::SendPayload(const TBytes& data, int32_t offset, int32_t count) {
    if (!FSocket || FSocket->GetClosed() || (FConnected && NotConnected()))
        throw EHxError(seSocketClosed);
    SendPacket(data, offset, count);
    const int32_t rate = FParameters->MsgIgnoreRate;
    if (rate > 0 && FKeysActive) {
        uint8_t r = 0;
        FParameters->Random->Random(&r, 1);
        if (r % 101 <= rate)
            SendIgnoreData(data, offset, count);
    }
}

void TSsh2Connection::SendOrOwePayload(const TBytes& data, int32_t offset, int32_t count) {
    struct TOwing {
        const TSsh2Connection* Saved = tlOwing;
        explicit TOwing(const TSsh2Connection* c) { tlOwing = c; }
        ~TOwing() { tlOwing = Saved; }
    } owing(this);
    SendPayload(data, offset, count);
}

void TSsh2Connection::SendIgnore(const std::string& text) {
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgIgnore);
    s.WriteString(text);
    SendPacket(s.Data(), 0, s.Count());
}

void TSsh2Connection::SendIgnoreData(const TBytes& data, int32_t offset, int32_t count) {
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgIgnore);
    s.WriteAsStringPart(data, offset, count);
    SendPacket(s.Data(), 0, s.Count());
}

void TSsh2Connection::CountSentBytes(int64_t n) {
    const int64_t limit = FParameters->RekeyLimit;
    const int64_t total = FSentSinceRekey += n;
    if (limit > 0 && total >= limit) {
        FSentSinceRekey = 0;
        Rekey();
    }
}

void TSsh2Connection::HoldHighMessages() {
    RunSendStep([this] { FHolding = true; });
}

void TSsh2Connection::SendNewKeys(const TBytes& sessionId, const TSshDirectionKeys& keys) {
    RunSendStep([this, sessionId, keys] {
        if (!FSocket || FSocket->GetClosed())
            throw EHxError(seSocketClosed);
        const uint8_t newKeys = SshKex::MsgNewKeys;
        FOutPacket->Encode(&newKeys, 1, *FParameters->Random);
        FSocket->Write(FOutPacket->WireBytes(), 0, FOutPacket->WireLength());
        FSessionId = sessionId;
        FOutPacket->SetCiphers(Encryptor(keys.LengthCipher), Encryptor(keys.PayloadCipher), keys.Mac,
                               keys.LengthInClear);
        FOutPacket->SetCompression(keys.Compressor);
        if (FStrictKex)
            FOutPacket->ResetSequenceNumber();
        FKeysActive = true;
        FHolding = false;
        // The held messages leave first, in order, under the new keys.
        while (!FHeld.empty()) {
            const TBytes& payload = FHeld.front();
            FOutPacket->Encode(payload, 0, static_cast<int32_t>(payload.size()), *FParameters->Random);
            FSocket->Write(FOutPacket->WireBytes(), 0, FOutPacket->WireLength());
            FHeld.pop_front();
        }
        FHeldBytes = 0;
    });
}

void TSsh2Connection::SetIncomingKeys(const TSshDirectionKeys& keys) {
    // The MAC is always checked, whatever the parameters say.
    FPacketHandler->SetCiphers(Decryptor(keys.LengthCipher), Decryptor(keys.PayloadCipher), keys.Mac,
                               keys.LengthInClear);
    FPacketHandler->SetCompression(keys.Compressor);
    if (FStrictKex)
        FPacketHandler->Packet().ResetSequenceNumber();
}

bool TSsh2Connection::IsKeyExchanging() {
    TLockGuard guard(FKexLock);
    return FKeyExchanger != nullptr;
}

void TSsh2Connection::Rekey() {
    TLockGuard guard(FKexLock);
    // One exchange at a time: a limit reached again by the exchange's own messages
    // does not start another.
    if (FKeyExchanger || NotConnected())
        return;
    FKeyExchanger = MakeExchanger();
    try {
        FKeyExchanger->StartKeyExchange();
    } catch (...) {
        FKeyExchanger.reset();
        throw;
    }
}

void TSsh2Connection::KeepAliveTick(TObject*) {
    const int32_t missed = ++FMissedKeepAlives;
    if (missed > FParameters->ServerAliveCountMax) {
        Disconnect(SshConnection::TimeoutText);
        FMissedKeepAlives = 0;
        return;
    }
    TSSHDataStream s;
    s.WriteByte(SshConnection::MsgGlobalRequest);
    s.WriteString(SshConnection::KeepAliveRequest);
    s.WriteBool(true);
    // Its reply takes a place in the line of global-request replies.
    TLockGuard order(FGlobalRequestLock);
    {
        TLockGuard guard(FForwardLock);
        FPendingRequests.push_back(std::make_shared<TPortForwardingEvent>());
    }
    SendPacket(s.Data(), 0, s.Count());
}

void TSsh2Connection::HandlePacket(TSsh2Packet& packet) {
    const TReceivingScope receiving(this);
    const bool connected = !NotConnected();
    try {
        DispatchPacket(packet);
    } catch (const Exception& e) {
        if (connected && FParameters->OnError)
            FParameters->OnError(this, e);
    }
}

void TSsh2Connection::DispatchPacket(TSsh2Packet& packet) {
    TSSH2DataReader r = packet.CreateReader();
    const uint8_t code = r.ReadByte();
    if (code == SshKex::MsgDisconnect) {
        r.ReadUInt32();
        std::string reason;
        try {
            reason = SshConnection::PrintableText(SshConnection::WireText(r.ReadString()));
        } catch (const Exception&) {
            // A DISCONNECT cut short still ends the session; its reason is what came.
        }
        {
            // The server's reason is the session's failure: the channels' readers and a
            // pending open raise it instead of a plain end of the stream.
            TLockGuard guard(FLock);
            if (FFailure.empty() && !FNotConnected) {
                FFailure = Format(SshConnection::SessionFailedText,
                                  Format(SshConnection::ServerDisconnectedText, reason));
                FFailureCode = seConnectionClosedWithMessage;
            }
        }
        CloseSession();
        return;
    }
    if (code == SshConnection::MsgChannelOpen) {
        ProcessChannelOpen(r);
        return;
    }
    if (code == SshConnection::MsgGlobalRequest) {
        ProcessGlobalRequest(r);
        return;
    }
    if (code >= SshConnection::MsgChannelFirst && code <= SshConnection::MsgChannelLast) {
        const int32_t id = static_cast<int32_t>(r.ReadUInt32());
        TSshChannel* channel = FindChannel(id);
        try {
            if (channel != nullptr)
                channel->ProcessMessage(code, r);
        } catch (const ESshChannelViolation& e) {
            // Data the channel could not take whole: every reader learns why the
            // session ended, and the server that broke flow control is told.
            ReleaseChannel();
            FailSession(e);
            return;
        } catch (...) {
            ReleaseChannel();
            throw;
        }
        ReleaseChannel();
        return;
    }
    if (code == SshKex::MsgIgnore)
        return;
    // Only key-exchange messages go to a running exchange: a keep-alive reply or a
    // DEBUG that crosses the server's KEXINIT must not end it.
    if (code >= SshKex::MsgKexInit && code < SshConnection::MsgFirstHeld) {
        bool finished = false;
        {
            TLockGuard guard(FKexLock);
            const bool serverStarted = !FKeyExchanger;
            if (serverStarted && code != SshKex::MsgKexInit)
                throw EHxError(seUnexpectedPacketType);
            try {
                if (serverStarted)
                    FKeyExchanger = MakeExchanger();
                FKeyExchanger->ProcessPacket(packet);
            } catch (const Exception& e) {
                // A failed re-key ends the session: the keys in force must not go on
                // after a host key or a message that did not check out.
                FKeyExchanger.reset();
                const std::string message = e.Message();
                if (FParameters->OnError)
                    FParameters->OnError(this, e);
                Disconnect(message);
                return;
            }
            if (FKeyExchanger->Status() == sFINISHED) {
                FKeyExchanger.reset();
                finished = true;
            }
        }
        if (finished)
            AdjustChannelWindows();
        return;
    }
    if (code == SshConnection::MsgRequestSuccess || code == SshConnection::MsgRequestFailure)
        RequestSucceeded(code);
}

void TSsh2Connection::CloseSession() {
    {
        TLockGuard guard(FLock);
        if (FNotConnected)
            return;
    }
    if (FKeepAliveTimer)
        FKeepAliveTimer->SetEnabled(false);
    CloseChannels();
    SetNotConnected(true);
}

bool TSsh2Connection::FailOnRefusedWrite(const SocketException& e) {
    if (!FSocket || (!FSocket->GetClosed() && e.ErrorCode() != EIO))
        return false;
    FailSession(e);
    return !Failure().empty();
}

void TSsh2Connection::FailSession(const Exception& e) {
    const auto* hx = dynamic_cast<const EHxError*>(&e);
    const THxErrorCode code = hx != nullptr ? hx->ErrorCode() : seSocketClosed;
    bool wasOpen = false;
    {
        TLockGuard guard(FLock);
        if (!FFailure.empty())
            return;
        FFailure = Format(SshConnection::SessionFailedText, e.Message());
        FFailureCode = code;
        wasOpen = !FNotConnected;
        // No channel sends its CLOSE now: the channels are closed below without a word.
        FNotConnected = true;
    }
    if (FParameters->OnError) {
        try {
            FParameters->OnError(this, e);
        } catch (const Exception&) {
            // The session ends whatever the handler did.
        }
    }
    // Set once our DISCONNECT went out (or failed to), when a writer had to send it.
    std::shared_ptr<TEvent> told;
    if (wasOpen && FSocket && !FSocket->GetClosed()) {
        // Reason 5 (MAC error) or 2 (protocol error).
        TSSHDataStream s;
        s.WriteByte(SshKex::MsgDisconnect);
        s.WriteInt32(code == seHashVerificationNotCorrespond ? 5 : 2);
        s.WriteString(e.Message());
        s.WriteString("");
        told = std::make_shared<TEvent>(true, false);
        auto step = [this, told, payload = TBytes(s.Data().begin(), s.Data().begin() + s.Count())] {
            try {
                WriteLocked(payload.data(), static_cast<int32_t>(payload.size()));
            } catch (const Exception&) {
                // The transport may be gone already; the close below is what counts.
            }
            told->SetEvent();
        };
        if (FSendLock.TryEnter()) {
            step();
            FSendLock.Leave();
        } else {
            // A writer is mid-packet: never wait for the lock here (the writer may be
            // blocked on a peer that stopped reading), but owe the DISCONNECT so that
            // the writer sends it right after its packet, unless the socket is closed
            // before (the bounded wait below).
            {
                TLockGuard guard(FOwedLock);
                FOwed.push_back(std::move(step));
            }
            if (FSendLock.TryEnter())
                LeaveSendLock();
        }
    }
    if (FKeepAliveTimer)
        FKeepAliveTimer->SetEnabled(false);
    try {
        CloseChannels();
    } catch (const Exception&) {
    }
    // The readers know already; the socket stays open a moment for an owed DISCONNECT.
    if (told)
        told->WaitFor(FailureNoticeWaitMs);
    if (FSocket) {
        try {
            FSocket->Close();
        } catch (const Exception&) {
        }
    }
}

void TSsh2Connection::Disconnect(const std::string& text) {
    if (NotConnected())
        return;
    CloseSession();
    TSSHDataStream s;
    s.WriteByte(SshKex::MsgDisconnect);
    s.WriteInt32(0);
    s.WriteString(text);
    s.WriteString("");
    SendPacket(s.Data(), 0, s.Count());
    if (FSocket)
        FSocket->Close();
}

} // namespace tessaly
