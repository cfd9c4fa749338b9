#include "ssh/HxSSHChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "runtime/HxConsts.h"
#include "runtime/HxThread.h"
#include "runtime/RtlException.h"
#include "ssh/HxSSHFlows.h"

namespace tessaly {

int32_t SshChannelComponent::TimeoutMs(int32_t seconds) {
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms <= 0)
        return 0;
    return ms > MaxWaitMs ? MaxWaitMs : static_cast<int32_t>(ms);
}

std::atomic<int32_t> SshForwarding::MaxFlows{32};
std::atomic<int32_t> SshForwarding::MaxSetUps{64};

namespace {

std::string TrimSpaces(const std::string& s) {
    size_t first = 0;
    size_t last = s.size();
    while (first < last && static_cast<uint8_t>(s[first]) <= 32)
        ++first;
    while (last > first && static_cast<uint8_t>(s[last - 1]) <= 32)
        --last;
    return s.substr(first, last - first);
}

void CheckRange(const TBytes& buffer, int32_t offset, int32_t count) {
    if (buffer.empty() || offset < 0 || count < 0 ||
        static_cast<int64_t>(offset) + count > int64_t(buffer.size()))
        throw EHxError(seInvalidInputArgs);
}

} // namespace

// ---- THxSSHCustomChannel

THxSSHCustomChannel::THxSSHCustomChannel(TComponent* owner)
    : TComponent(owner), FChannelInfo(std::make_unique<THxSSHChannelInfo>()) {
    FChannelInfo->Channel = this;
}

THxSSHCustomChannel::~THxSSHCustomChannel() {
    // Concrete classes disconnect in their own destructors (their InternalDisconnect is
    // gone by now); this one closes whatever channel object is left.
    try {
        THxSSHCustomChannel::InternalDisconnect();
    } catch (...) {
        // Nothing may escape a destructor.
    }
    RemoveAsyncEvent(TMethod::Bind<&THxSSHCustomChannel::DoAsyncReceive>(this));
    FChannel.reset();
    LeaveClient();
}

void THxSSHCustomChannel::LeaveClient() {
    const std::shared_ptr<TSshClientLink> link = FClientLink;
    if (!link)
        return;
    // Under the shared hold: the client is not freed while it is unregistered from.
    std::shared_lock<std::shared_mutex> hold(link->Lock);
    THxSSHClient* client = FClient.exchange(nullptr);
    if (client != nullptr && link->Client == client)
        THxClientUtils::UnregisterChannel(client, this);
}

void THxSSHCustomChannel::SetClient(THxSSHClient* value) {
    if (value == FClient.load())
        return;
    LeaveClient();
    DoSetConnected(false);
    if (value != nullptr)
        THxClientUtils::RegisterChannel(value, this, nullptr);
    FClientLink = value != nullptr ? value->Link() : nullptr;
    FClient = value;
}

void THxSSHCustomChannel::ClientGoing() {
    // Its channel was closed with the session; the data it holds stays readable. The
    // channel object is not touched here: a flow's set-up may be opening it.
    FClient = nullptr;
}

void THxSSHCustomChannel::SessionFailed(const Exception& e) {
    if (!OnAsyncError)
        return;
    try {
        OnAsyncError(this, e);
    } catch (const Exception&) {
        // The session has ended whatever the handler did.
    }
}

void THxSSHCustomChannel::SetTimeout(int32_t value) {
    if (value == FTimeout)
        return;
    FTimeout = value;
    if (FChannel)
        FChannel->Timeout = ChannelTimeoutMs();
}

void THxSSHCustomChannel::SetEventsCallMode(THxEventCallMode value) {
    if (value == FEventsCallMode)
        return;
    CheckInactive();
    FEventsCallMode = value;
}

void THxSSHCustomChannel::SetEnvironment(const std::vector<std::string>& lines) {
    if (lines == FEnvironment)
        return;
    CheckInactive();
    FEnvironment = lines;
}

void THxSSHCustomChannel::CheckInactive() {
    if (GetConnected())
        throw EHxError(seClientOpened);
}

void THxSSHCustomChannel::Loaded() {
    FLoading = false;
    const bool connect = FStreamedConnected;
    FStreamedConnected = false;
    if (connect)
        DoSetConnected(true);
}

void THxSSHCustomChannel::DoSetConnected(bool value) {
    if (FLoading && value) {
        FStreamedConnected = true;
        return;
    }
    if (value && GetConnected())
        return;
    if (value)
        InternalConnect();
    else
        InternalDisconnect();
}

bool THxSSHCustomChannel::ClientConnected() {
    // Asked by a listener's thread too: the client is not freed while asked.
    const std::shared_ptr<TSshClientLink> link = FClientLink;
    if (link) {
        std::shared_lock<std::shared_mutex> hold(link->Lock);
        THxSSHClient* client = FClient.load();
        if (client != nullptr)
            return link->Client == client && client->Connected();
    }
    return FConnection != nullptr && !FConnection->GetClosed();
}

int32_t THxSSHCustomChannel::InCount() {
    CheckCanRead();
    return FChannel ? FChannel->GetDataLength() : 0;
}

int32_t THxSSHCustomChannel::OutCount() {
    CheckCanWrite();
    return 0;
}

int32_t THxSSHCustomChannel::ExitStatus() {
    return FChannel ? FChannel->ExitStatus : 0;
}

int32_t THxSSHCustomChannel::ReceiveWindow() {
    return FChannel ? FChannel->GetLocalWindow() : 0;
}

THxSSHCustomChannel::TConnectionPass::~TConnectionPass() {
    if (Gate)
        Gate->Leave();
}

THxSSHCustomChannel::TConnectionPass THxSSHCustomChannel::CurrentConnection() {
    TConnectionPass pass;
    // An accepted channel belongs to the connection whose server opened it.
    if (FHasChannelRequest && FConnection != nullptr) {
        pass.Connection = FConnection;
        return pass;
    }
    if (THxSSHClient* client = FClient.load()) {
        pass.Connection = THxClientUtils::EnterConnection(client, pass.Gate);
        return pass;
    }
    pass.Connection = FConnection;
    return pass;
}

void THxSSHCustomChannel::InternalConnect() {
    if (OnConnect)
        OnConnect(this);
    if (THxSSHClient* client = FClient.load()) {
        // A channel the server opened is accepted on the connection that carries it;
        // connecting the client from the receive thread could wait on a disconnect
        // that waits for that thread.
        if (!(FHasChannelRequest && FConnection != nullptr) && !FOnOpenSessionOnly)
            client->Connect();
    } else if (FConnection == nullptr) {
        throw EHxError(seClientNotDefined);
    }
}

void THxSSHCustomChannel::OpenChannel(const std::string& host, int32_t port) {
    std::optional<TConnectionPass> pass(CurrentConnection());
    TSsh2Connection* connection = pass->Connection;
    if (connection == nullptr)
        throw EHxError(seConnectionNotDefined);
    THxSSHCustomChannel::InternalDisconnect();
    FChannel.reset();
    THxSSHChannelInfo& info = *FChannelInfo;
    THxSSHClient* client = FClient.load();
    info.ConnectionInfo = client != nullptr ? &client->ClientInfo() : FConnectionInfo;
    info.DestHost = host;
    info.DestPort = port;
    info.RemoteForwarding = FHasChannelRequest && FChannelRequest.ChannelType == ctForwardedRemoteToLocal;
    info.Session =
        (FHasChannelRequest && FChannelRequest.ChannelType == ctSession) || (host.empty() && port == -1);
    info.Confirmed = false;
    bool direct = false;
    if (FBeforeChannelConnect)
        FBeforeChannelConnect(this, &info, direct);
    info.Flag = direct;
    if (FEventsCallMode == ecAsynchronous)
        InitAsyncEventProcessor();
    // Set before the channel can be reached: its first data, or the close of a session
    // that fails meanwhile, may come on the receive thread before the open returns.
    TSsh2ChannelEvents events;
    events.OnDataReceived = [this](TObject*) { DataArrived(); };
    events.OnClose = [this](TSsh2Channel*) { ChannelClosed(); };
    if (!FHasChannelRequest) {
        if (host.empty() && port == -1)
            FChannel = connection->OpenSessionChannel(std::move(events));
        else
            FChannel = connection->OpenDirectChannel(host, port, "localhost", 4000, std::move(events));
    } else {
        FChannel = connection->AcceptChannel(FChannelRequest, std::move(events));
    }
    // Not held over the wait for the server's answer: a disconnect waits for no open.
    pass.reset();
    TSsh2Channel* channel = FChannel.get();
    const int32_t timeoutMs = ChannelTimeoutMs();
    channel->Timeout = timeoutMs;
    const int32_t openMs = FOpenTimeoutMs >= 0 ? std::min(FOpenTimeoutMs, timeoutMs) : timeoutMs;
    if (!channel->WaitForOpen(openMs))
        throw EHxError::CreateFmt(SshChannelComponent::SOpenUnanswered, seConnectionTimeout, FTimeout);
    if (!channel->Opened) {
        // The session's end wakes the wait too: a failed session's error is the reason.
        channel->RaiseFailure();
        throw EHxError::CreateFmt("%s", seOpenChannelError,
                                  channel->OpenError.empty()
                                      ? std::string(SshChannelComponent::SOpenEndedBySession)
                                      : channel->OpenError);
    }
    info.Confirmed = true;
    for (const std::string& line : FEnvironment) {
        const size_t eq = line.find('=');
        const std::string name = TrimSpaces(eq == std::string::npos ? line : line.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : TrimSpaces(line.substr(eq + 1));
        if (!name.empty())
            channel->SendEnv(name, value);
    }
}

void THxSSHCustomChannel::InternalDisconnect() {
    if (!FChannel)
        return;
    bool release = true;
    try {
        FChannel->Close();
    } catch (const SocketException&) {
        release = false;
    } catch (const EHxError& e) {
        // The session under the channel is already gone.
        if (e.ErrorCode() != seSocketClosed)
            throw;
    }
    if (release)
        FChannel->Detach();
}

void THxSSHCustomChannel::ChannelClosed() {
    if (OnDisconnect)
        OnDisconnect(this);
    if (FAfterChannelDisconnect)
        FAfterChannelDisconnect(this, FChannelInfo.get());
}

void THxSSHCustomChannel::DataArrived() {
    if (!OnAsyncReceive)
        return;
    if (FEventsCallMode == ecAsynchronous)
        AddAsyncEvent(TMethod::Bind<&THxSSHCustomChannel::DoAsyncReceive>(this));
    else
        DoAsyncReceive();
}

void THxSSHCustomChannel::DoAsyncReceive() {
    if (!OnAsyncReceive)
        return;
    try {
        OnAsyncReceive(this);
    } catch (const EAbort&) {
        // An abort is a quiet way out of the handler.
    } catch (const Exception& e) {
        if (OnAsyncError)
            OnAsyncError(this, e);
    }
}

void THxSSHCustomChannel::DoError(const Exception& e) {
    if (FOnChannelError)
        FOnChannelError(this, FChannelInfo.get(), e);
}

int32_t THxSSHCustomChannel::TakeBytes(TBytes& buffer, int32_t offset, int32_t count) {
    if (FChannel->GetDataLength() <= 0) {
        // A failed session ends its channels with its error: the reader gets that error,
        // not what would read as a clean end of the stream.
        FChannel->RaiseFailure();
        return 0;
    }
    const int32_t n = FChannel->ReadData(buffer, offset, count);
    if (n > 0 && FAfterReadData)
        FAfterReadData(this, FChannelInfo.get(), &buffer, offset, n);
    return n;
}

int32_t THxSSHCustomChannel::Read(TBytes& buffer, int32_t offset, int32_t count) {
    CheckCanRead();
    CheckRange(buffer, offset, count);
    if (!FChannel || count == 0)
        return 0;
    FChannel->WaitForData(count, ChannelTimeoutMs());
    return TakeBytes(buffer, offset, count);
}

int32_t THxSSHCustomChannel::Read(uint8_t* buffer, int32_t count) {
    if (buffer == nullptr)
        throw EHxError(seInvalidInputArgs);
    TBytes scratch(static_cast<size_t>(std::max(count, 1)));
    const int32_t n = Read(scratch, 0, count);
    std::memcpy(buffer, scratch.data(), static_cast<size_t>(n));
    return n;
}

int32_t THxSSHCustomChannel::ReadNoWait(TBytes& buffer, int32_t offset, int32_t count) {
    CheckCanRead();
    CheckRange(buffer, offset, count);
    if (!FChannel || count == 0)
        return 0;
    FChannel->WaitForData(1, ChannelTimeoutMs());
    return TakeBytes(buffer, offset, count);
}

int32_t THxSSHCustomChannel::ReadNoWait(uint8_t* buffer, int32_t count) {
    if (buffer == nullptr)
        throw EHxError(seInvalidInputArgs);
    TBytes scratch(static_cast<size_t>(std::max(count, 1)));
    const int32_t n = ReadNoWait(scratch, 0, count);
    std::memcpy(buffer, scratch.data(), static_cast<size_t>(n));
    return n;
}

int32_t THxSSHCustomChannel::Read(TStream* stream) {
    CheckCanRead();
    if (stream == nullptr)
        throw EHxError(seInvalidInputArgs);
    if (!FChannel)
        return 0;
    FChannel->WaitForData(1, ChannelTimeoutMs());
    if (FChannel->GetDataLength() <= 0) {
        FChannel->RaiseFailure();
        return 0;
    }
    const int32_t n = FChannel->ReadToStream(*stream);
    if (n > 0 && FAfterReadData)
        FAfterReadData(this, FChannelInfo.get(), nullptr, stream->Position() - n, n);
    return n;
}

int32_t THxSSHCustomChannel::ReadAvailable(TBytes& buffer) {
    CheckCanRead();
    if (!FChannel || buffer.empty())
        return 0;
    FChannel->WaitForData(1, SshChannelComponent::MaxWaitMs);
    return TakeBytes(buffer, 0, static_cast<int32_t>(buffer.size()));
}

int32_t THxSSHCustomChannel::Skip(int32_t count) {
    CheckCanRead();
    if (!FChannel || count <= 0)
        return 0;
    FChannel->WaitForData(1, ChannelTimeoutMs());
    const int32_t n = std::min(count, FChannel->GetDataLength());
    if (n <= 0)
        return 0;
    TBytes scratch(static_cast<size_t>(n));
    return FChannel->ReadData(scratch, 0, n);
}

std::string THxSSHCustomChannel::ReadString() {
    const int32_t waiting = InCount();
    if (waiting <= 0)
        return std::string();
    TBytes bytes(static_cast<size_t>(waiting));
    const int32_t n = Read(bytes, 0, waiting);
    return BytesToText(bytes, n);
}

int32_t THxSSHCustomChannel::Write(const TBytes& buffer, int32_t offset, int32_t count) {
    CheckCanWrite();
    CheckRange(buffer, offset, count);
    if (!FChannel || !GetConnected() || FChannel->GetClosed()) {
        if (FChannel)
            FChannel->RaiseFailure();
        return 0;
    }
    if (FBeforeWriteData)
        FBeforeWriteData(this, FChannelInfo.get(), &buffer, offset, count);
    const int32_t written = FChannel->WriteData(buffer, offset, count);
    // A write the session's failure cut short raises it, as a write after it does.
    if (written < count)
        FChannel->RaiseFailure();
    return written;
}

int32_t THxSSHCustomChannel::Write(const uint8_t* buffer, int32_t count) {
    if (buffer == nullptr || count < 0)
        throw EHxError(seInvalidInputArgs);
    const TBytes bytes(buffer, buffer + count);
    return Write(bytes, 0, count);
}

void THxSSHCustomChannel::WriteString(const std::string& text) {
    const TBytes bytes = TextToBytes(text);
    const int32_t count = static_cast<int32_t>(bytes.size());
    if (Write(bytes, 0, count) < count)
        throw EHxError(seCannotSendData);
}

TBytes THxSSHCustomChannel::TextToBytes(const std::string& text) const {
    // Texts are UTF-8 in this library: both modes give their bytes.
    return TBytes(text.begin(), text.end());
}

std::string THxSSHCustomChannel::BytesToText(const TBytes& bytes, int32_t count) const {
    return std::string(bytes.begin(),
                       bytes.begin() + std::max(0, std::min<int32_t>(count, int32_t(bytes.size()))));
}

int32_t THxSSHCustomChannel::SequentialRead(void* buffer, uint32_t size, uint32_t* read) {
    try {
        const int32_t n = Read(static_cast<uint8_t*>(buffer), static_cast<int32_t>(size));
        if (read != nullptr)
            *read = static_cast<uint32_t>(n);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t THxSSHCustomChannel::SequentialWrite(const void* buffer, uint32_t size, uint32_t* written) {
    try {
        const int32_t n = Write(static_cast<const uint8_t*>(buffer), static_cast<int32_t>(size));
        if (written != nullptr)
            *written = static_cast<uint32_t>(n);
        return 0;
    } catch (...) {
        return 1;
    }
}

void THxSSHCustomChannel::AssignTo(TPersistent* dest) const {
    auto* d = dynamic_cast<THxSSHCustomChannel*>(dest);
    if (d == nullptr) {
        TComponent::AssignTo(dest);
        return;
    }
    d->SetClient(FClient.load());
    d->SetTimeout(FTimeout);
    d->SetEventsCallMode(FEventsCallMode);
    d->UseUnicode = UseUnicode;
    d->SetEnvironment(FEnvironment);
}

bool THxSSHChannelUtils::WaitForData(THxSSHCustomChannel* channel, int32_t size, int32_t timeoutMs) {
    return channel->FChannel && channel->FChannel->WaitForData(size, timeoutMs);
}

void THxSSHChannelUtils::CheckClosed(THxSSHCustomChannel* channel) {
    if (channel->FChannel && channel->FChannel->GetClosed() && channel->FChannel->GetDataLength() == 0)
        channel->InternalDisconnect();
}

// ---- THxSSHChannel

THxSSHChannel::THxSSHChannel(TComponent* owner)
    : THxSSHCustomChannel(owner), FRWFlows(std::make_unique<TListRWFlows>()) {}

THxSSHChannel::~THxSSHChannel() {
    try {
        InternalDisconnect();
    } catch (...) {
        // Nothing may escape a destructor.
    }
    // Before this part goes: a client freed meanwhile lets go of this channel through
    // it, and waits for nothing this channel's threads do.
    LeaveClient();
    FListenThread.reset();
    FRWFlows->StopAll();
}

#define TESSALY_SSH_CHANNEL_SETTER(Name, Type, Field)                                                        \
    void THxSSHChannel::Set##Name(Type value) {                                                              \
        if (value == Field)                                                                                  \
            return;                                                                                          \
        CheckInactive();                                                                                     \
        Field = value;                                                                                       \
    }
TESSALY_SSH_CHANNEL_SETTER(SourcePort, int32_t, FSourcePort)
TESSALY_SSH_CHANNEL_SETTER(DestHost, const std::string&, FDestHost)
TESSALY_SSH_CHANNEL_SETTER(DestPort, int32_t, FDestPort)
TESSALY_SSH_CHANNEL_SETTER(GatewayPorts, bool, FGatewayPorts)
TESSALY_SSH_CHANNEL_SETTER(Remote, bool, FRemote)
TESSALY_SSH_CHANNEL_SETTER(Direct, bool, FDirect)
TESSALY_SSH_CHANNEL_SETTER(Dynamic, bool, FDynamic)
TESSALY_SSH_CHANNEL_SETTER(IPVersion, TIPVersion, FIPVersion)
#undef TESSALY_SSH_CHANNEL_SETTER

void THxSSHChannel::CheckCanRead() {
    if (!FDirect)
        throw EHxError(seNotDirectChannel);
}

void THxSSHChannel::CheckCanWrite() {
    if (!FDirect)
        throw EHxError(seNotDirectChannel);
}

THxSSHStream& THxSSHChannel::Stream() {
    if (!FDirect)
        throw EHxError(seNotDirectChannel);
    if (!FStream)
        FStream = std::make_unique<THxSSHStream>(this);
    return *FStream;
}

int32_t THxSSHChannel::ListenPort() {
    return FListenThread ? FListenPort.load() : -1;
}

std::string THxSSHChannel::RemoteBindAddress() const {
    // Loopback unless GatewayPorts: the server's port is not opened to its network
    // unless asked for.
    if (FIPVersion == ivIPv6)
        return FGatewayPorts ? "::" : "::1";
    return FGatewayPorts ? "0.0.0.0" : "127.0.0.1";
}

void THxSSHChannel::InternalConnect() {
    THxSSHCustomChannel::InternalConnect();
    if (FDirect && FRemote)
        throw EHxError(seRemoteAndDirectSet);
    if (FDirect && FDynamic)
        throw EHxError(seDynamicAndDirectSet);
    if (FRemote && FDynamic)
        throw EHxError(seRemoteAndDynamicSet);
    if (FDirect)
        OpenChannel(FDestHost, FDestPort);
    else if (FRemote)
        StartRemoteForwarding();
    else
        StartListening();
}

void THxSSHChannel::StartRemoteForwarding() {
    // Held over the request's wait, which the connection's close ends at once.
    const TConnectionPass pass = CurrentConnection();
    TSsh2Connection* connection = pass.Connection;
    if (connection == nullptr)
        throw EHxError(seConnectionNotDefined);
    FRemoteBind = RemoteBindAddress();
    if (!connection->RequestRemotePortForwarding(FRemoteBind, FSourcePort, FDestHost, FDestPort,
                                                 ChannelTimeoutMs()))
        throw EHxError(seCannotListenPF);
    FRemoteForwarded = true;
}

void THxSSHChannel::StartListening() {
    const std::string host = !FGatewayPorts ? std::string() : (FIPVersion == ivIPv6 ? "::" : "0.0.0.0");
    FListenThread.reset();
    THxTCPServerThreadEvents events;
    events.OnStop = [this](TObject*) { FRWFlows->StopAll(); };
    events.OnAfterAccept = [this](TObject* sender, std::unique_ptr<TQvVioTcp> vio) {
        AcceptConnection(std::move(vio), static_cast<THxTCPServerThread*>(sender));
    };
    events.OnCheckIfStopListen = [this](TObject*, bool& needStop) { needStop = !ClientConnected(); };
    events.OnError = [this](TObject*, const Exception& e) { DoError(e); };
    // A backlog that holds a burst of clients (a browser opens many at once) and those
    // queued while the set-ups are full: with a few only, the kernel dropped the rest's
    // connects, which came back seconds later.
    FListenThread = std::make_unique<THxTCPServerThread>(events, host, FSourcePort, FIPVersion, FTimeout,
                                                         true, SshForwarding::ListenBacklog, 0);
    // Read once here: the listener's address is cached on first use, not under a lock.
    FListenPort = FListenThread->Vio()->GetLocalPort();
    FListenThread->StartAccepting();
    // Seen running, or already ended (the client went away at once): either ends the wait.
    for (int i = 0; i < 1000 && !GetConnected() && !FListenThread->Stopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void THxSSHChannel::AcceptConnection(std::unique_ptr<TQvVioTcp> vio, THxTCPServerThread* listener) {
    FRWFlows->RemoveFinished();
    const std::string peer = vio->GetRemoteAddress() + ":" + std::to_string(vio->GetRemotePort());
    try {
        if (OnSocketConnect)
            OnSocketConnect(this, peer);
        // Clients still saying what they want do not count as flows, so a crowd of idle
        // ones shuts no one out; when as many set-ups as allowed are under way, this
        // client (and those queued behind it) waits for one to end, which each does
        // within its own bound: the request within the time-out, the channel's open
        // within it again.
        if (FDynamic && FRWFlows->FlowCount() < SshForwarding::MaxFlows.load()) {
            const int64_t bound =
                std::min<int64_t>(static_cast<int64_t>(ChannelTimeoutMs()) * 2 + 1000, INT32_MAX);
            FRWFlows->WaitForSetUpBelow(
                SshForwarding::MaxSetUps.load(), static_cast<int32_t>(bound), [this, listener] {
                    return (listener != nullptr && listener->Terminated()) || !ClientConnected();
                });
        }
        if (FRWFlows->FlowCount() >= SshForwarding::MaxFlows.load() ||
            FRWFlows->SetUpCount() >= SshForwarding::MaxSetUps.load() || !ClientConnected() ||
            (listener != nullptr && listener->Terminated())) {
            vio->Close();
            vio.reset();
            if (OnSocketDisconnect)
                OnSocketDisconnect(this, peer);
            return;
        }
    } catch (...) {
        if (vio)
            ReportSocketGone(peer);
        throw;
    }
    // The client's request is read, and the channel opened, on the connection's own
    // thread: a client slow to ask, or a server slow to open, holds only that
    // connection, never the listener and the clients after it.
    FRWFlows->AddSetUp(
        std::move(vio),
        [this](TQvVioTcp& socket, TFlowSetUpThread& setUp) { return SetUpFlow(socket, setUp); },
        [this, peer](const Exception& e) {
            ReportSocketGone(peer);
            DoError(e);
        });
}

void THxSSHChannel::ReportSocketGone(const std::string& peer) {
    if (!OnSocketDisconnect)
        return;
    try {
        OnSocketDisconnect(this, peer);
    } catch (const Exception&) {
        // The first failure is the one reported.
    }
}

std::unique_ptr<THxSSHChannel> THxSSHChannel::SetUpFlow(TQvVioTcp& vio, TFlowSetUpThread& setUp) {
    std::string host = FDestHost;
    int32_t port = FDestPort;
    if (FDynamic) {
        // The whole request within the channel's time-out: a client that never sends it
        // is closed then.
        vio.SetTimeout(FTimeout);
        vio.ReadSocksRequest(host, port);
    }
    // A flow's place before the channel opens: when every place is taken, a SOCKS
    // client is refused in its own protocol.
    if (!setUp.TakeFlowSlot(SshForwarding::MaxFlows.load())) {
        if (FDynamic)
            vio.WriteSocksFailure();
        throw EHxError::CreateFmt(SshForwarding::SFlowsFull, seCannotListenPF,
                                  SshForwarding::MaxFlows.load());
    }
    std::unique_ptr<THxSSHChannel> child;
    {
        // The client is used on this thread until the channel is open: a client freed
        // meanwhile waits for that (its session is gone by then, so the open ends at
        // once), and one freed before is no client any more.
        const std::shared_ptr<TSshClientLink> link = FClientLink;
        std::shared_lock<std::shared_mutex> hold;
        if (link)
            hold = std::shared_lock<std::shared_mutex>(link->Lock);
        THxSSHClient* client = FClient.load();
        if (client != nullptr && (!link || link->Client != client))
            throw EHxError(seClientNotDefined);
        child = client != nullptr ? client->CreateChannel() : std::make_unique<THxSSHChannel>(nullptr);
        child->SetDirect(true);
        child->SetDestHost(host);
        child->SetDestPort(port);
        child->SetIPVersion(FIPVersion);
        child->SetTimeout(FTimeout);
        child->SetClient(client);
        THxSSHChannelUtils::SetOpenSessionOnly(child.get());
        THxSSHChannelUtils::SetConnection(child.get(), FConnection);
        THxSSHChannelUtils::SetConnectionInfo(child.get(), FConnectionInfo);
        THxSSHChannelUtils::SetOnChannelError(
            child.get(), [this](TObject*, THxSSHChannelInfo*, const Exception& e) { DoError(e); });
        try {
            child->Connect();
        } catch (...) {
            // The server refused the channel (or never answered): the SOCKS client is
            // told so before its connection closes.
            if (FDynamic)
                vio.WriteSocksFailure();
            throw;
        }
    }
    child->OnSocketDisconnect = [this](TObject* sender, const std::string& address) {
        DoSocketDisconnect(sender, address);
    };
    if (FDynamic)
        vio.WriteSocksReply(host, port);
    return child;
}

void THxSSHChannel::ClientGoing() {
    if (FDirect) {
        THxSSHCustomChannel::ClientGoing();
        return;
    }
    // The session is gone: nothing to cancel on the server, and the forwarding has
    // ended. A listener is told to end but not waited for: it may be stopping the flow
    // whose thread frees the client; its end is told when its owner disconnects it.
    if (FRemoteForwarded.exchange(false)) {
        try {
            ChannelClosed();
        } catch (const Exception&) {
        }
    }
    if (FListenThread) {
        FListenThread->Terminate();
        if (FListenThread->Vio() != nullptr) {
            try {
                FListenThread->Vio()->Close();
            } catch (const Exception&) {
            }
        }
    }
    FClient = nullptr;
}

void THxSSHChannel::SessionFailed(const Exception& e) {
    if (FDirect) {
        THxSSHCustomChannel::SessionFailed(e);
        return;
    }
    // A forward ends with its session: the server has no port for it any more, and a
    // listener's flows have no session to open channels on.
    FRemoteForwarded = false;
    try {
        DoError(e);
    } catch (const Exception&) {
        // The session has ended whatever the handler did.
    }
}

void THxSSHChannel::DoError(const Exception& e) {
    if (FOnChannelError)
        FOnChannelError(this, FChannelInfo.get(), e);
    else if (OnError)
        OnError(this, e);
}

void THxSSHChannel::DoSocketDisconnect(TObject* sender, const std::string& sockAddr) {
    (void)sender;
    if (OnSocketDisconnect)
        OnSocketDisconnect(this, sockAddr);
}

void THxSSHChannel::InternalDisconnect() {
    if (FDirect) {
        THxSSHCustomChannel::InternalDisconnect();
        return;
    }
    if (FRemote) {
        if (!FRemoteForwarded.exchange(false))
            return;
        const TConnectionPass pass = CurrentConnection();
        if (TSsh2Connection* connection = pass.Connection; connection != nullptr && !connection->GetClosed())
            connection->CancelRemotePortForwarding(FRemoteBind, FSourcePort);
        ChannelClosed();
        return;
    }
    if (!FListenThread)
        return;
    FListenThread->Terminate();
    if (FListenThread->Vio() != nullptr)
        FListenThread->Vio()->Close();
    FListenThread.reset();
    ChannelClosed();
}

bool THxSSHChannel::GetConnected() {
    if (FDirect) {
        if (!FChannel || FChannel->GetClosed())
            return false;
        if (!FChannel->Opened && !FChannel->WaitForOpen(ChannelTimeoutMs()))
            return false;
        return FChannel->Opened && !FChannel->GetClosed();
    }
    if (FRemote)
        return FRemoteForwarded && ClientConnected();
    return FListenThread && FListenThread->Started() && !FListenThread->Finished() &&
           !FListenThread->Stopped();
}

void THxSSHChannel::AssignTo(TPersistent* dest) const {
    if (auto* d = dynamic_cast<THxSSHChannel*>(dest)) {
        d->FSourcePort = FSourcePort;
        d->FDestHost = FDestHost;
        d->FDestPort = FDestPort;
        d->FRemote = FRemote;
        d->FDirect = FDirect;
        d->FDynamic = FDynamic;
        d->FGatewayPorts = FGatewayPorts;
        d->FIPVersion = FIPVersion;
    }
    THxSSHCustomChannel::AssignTo(dest);
}

// ---- THxSSHShell

THxSSHShell::THxSSHShell(TComponent* owner) : THxSSHCustomChannel(owner) {}

void THxSSHShell::SetTerminalInfo(const THxTerminalInfo& value) {
    if (&value == &FTerminalInfo)
        return;
    FTerminalInfo.Assign(&value);
    if (GetConnected())
        SendTerminalInfo();
}

void THxSSHShell::SendTerminalInfo() {
    if (!FTerminalInfo.TerminalType.empty() && FChannel)
        FChannel->SendPtyRequest(FTerminalInfo);
}

void THxSSHShell::SendWindowChange() {
    if (GetConnected())
        FChannel->SendWindowChange(FTerminalInfo);
}

void THxSSHShell::InternalConnect() {
    THxSSHCustomChannel::InternalConnect();
    OpenChannel(std::string(), -1);
    SendTerminalInfo();
    if (!FExecuting)
        FChannel->SendShell();
}

bool THxSSHShell::GetConnected() {
    return FChannel && !FChannel->GetClosed();
}

std::string THxSSHShell::ExecuteCommand(const std::string& command) {
    DoSetConnected(false);
    FExecuting = true;
    try {
        InternalConnect();
    } catch (...) {
        FExecuting = false;
        throw;
    }
    FExecuting = false;
    FChannel->SendExec(command);
    if (NonBlocking)
        return std::string();
    // Ends when the server closes the channel (the command ended or the session went).
    std::string output;
    TBytes buffer(1024);
    while (!FChannel->GetClosed() || FChannel->GetDataLength() > 0) {
        FChannel->WaitForData(1, SshChannelComponent::MaxWaitMs);
        const int32_t n = ReadAvailable(buffer);
        output += BytesToText(buffer, n);
    }
    return output;
}

// ---- THxSSHSubSystem

void THxSSHSubSystem::SetSubsystem(const std::string& value) {
    if (value == FSubsystem)
        return;
    CheckInactive();
    FSubsystem = value;
}

void THxSSHSubSystem::InternalConnect() {
    THxSSHCustomChannel::InternalConnect();
    OpenChannel(std::string(), -1);
    FChannel->SendSubsystem(FSubsystem);
}

bool THxSSHSubSystem::GetConnected() {
    return FChannel && !FChannel->GetClosed();
}

// ---- THxSSHStream

THxSSHStream::THxSSHStream(THxSSHChannel* channel) : FChannel(channel) {
    if (channel == nullptr || !channel->Direct())
        throw EHxError(seNotDirectChannel);
}

int32_t THxSSHStream::Read(void* buffer, int32_t count) {
    return FChannel->Read(static_cast<uint8_t*>(buffer), count);
}

int32_t THxSSHStream::Write(const void* buffer, int32_t count) {
    return FChannel->Write(static_cast<const uint8_t*>(buffer), count);
}

int64_t THxSSHStream::Seek(int64_t offset, TSeekOrigin origin) {
    (void)offset;
    (void)origin;
    throw Exception("Seek not implemented");
}

int64_t THxSSHStream::GetSize() {
    return Seek(int64_t(0), soEnd);
}

void THxSSHStream::SetSizeImpl(int64_t newSize) {
    (void)newSize;
    throw Exception("SetSize not implemented");
}

} // namespace tessaly
