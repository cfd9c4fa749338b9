#pragma once
// The channel components over an SSH client component (or over a connection handed in
// from outside): the base with its blocking reads and writes, the port-forwarding
// channel in its four modes, the shell, the subsystem channel and the stream view of a
// direct channel.
//
//     THxSSHChannel tunnel(nullptr);
//     tunnel.SetClient(&client);
//     tunnel.SetDirect(true);
//     tunnel.SetDestHost("127.0.0.1");
//     tunnel.SetDestPort(1433);
//     tunnel.Connect();                        // opens a "direct-tcpip" channel
//     tunnel.Write(bytes, 0, n);
//
// Threads: the caller's thread connects, reads and writes (one reader and one writer
// may work at once); the connection's receive thread delivers data and closes, and so
// runs OnDisconnect after a close by the server and the data-arrival event. The data
// event runs on the receive thread in ecDirectly and ecSynchronous (this host has no
// main-thread loop to hand it to) and on the asynchronous event processor's thread in
// ecAsynchronous. Local and dynamic forwarding accept on a listening thread and copy
// each connection on two transfer threads (HxSSHFlows.h).
//
// Dynamic forwarding is a SOCKS server without authentication: it listens on the
// loopback address only, unless GatewayPorts is set, which opens it to every host that
// can reach this one, as a proxy into the SSH server's network.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/HxAlgorithms.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlStreams.h"
#include "ssh/HxSSH2Channel.h"
#include "ssh/HxSSHClient.h"
#include "transport/HxTCPServerThread.h"

namespace tessaly {

class TListRWFlows;
class THxSSHStream;
class TFlowSetUpThread;

using THxAsyncReceiveEvent = TNotifyEvent;
using THxData = std::function<void(TObject* Sender, THxSSHChannelInfo* ChannelInfo, const TBytes* Buffer,
                                   int64_t Offset, int32_t Count)>;
using THxChannelError =
    std::function<void(TObject* Sender, THxSSHChannelInfo* ChannelInfo, const Exception& E)>;
using THxBeforeChannelConnect =
    std::function<void(TObject* Sender, THxSSHChannelInfo* ChannelInfo, bool& Direct)>;
using THxAfterChannelDisconnect = std::function<void(TObject* Sender, THxSSHChannelInfo* ChannelInfo)>;
// The peer's address as "host:port".
using THxSocketEvent = std::function<void(TObject* Sender, const std::string& SockAddr)>;

namespace SshChannelComponent {
// A channel time-out in milliseconds: seconds × 1000, at most the largest 32-bit value.
int32_t TimeoutMs(int32_t seconds);
constexpr int32_t MaxWaitMs = 2147483647;
constexpr const char* SOpenEndedBySession =
    "Open Channel Error: the SSH session ended before the server answered the channel's open";
constexpr const char* SOpenUnanswered = "Connection timeout expired: the SSH server left the channel's open "
                                        "unanswered within the time-out of %d s";
} // namespace SshChannelComponent

class THxSSHCustomChannel : public TComponent {
    TESSALY_CLASS(THxSSHCustomChannel, TComponent)
public:
    explicit THxSSHCustomChannel(TComponent* owner);
    ~THxSSHCustomChannel() override;

    THxSSHClient* Client() const { return FClient.load(); }
    void SetClient(THxSSHClient* value);
    // The client is being freed (its session is gone already): this channel lets go of
    // it without waiting for any thread of its own (the caller may be one of them).
    virtual void ClientGoing();
    // The client's session failed (a packet refused, data past a window): told on the
    // receive thread to OnAsyncError; a forwarding channel tells OnError and is no
    // longer connected.
    virtual void SessionFailed(const Exception& e);
    int32_t Timeout() const { return FTimeout; }
    void SetTimeout(int32_t value);
    // A shorter wait for the open's answer, in milliseconds (-1: the time-out): an open
    // that is part of a bounded connect gets what is left of it.
    void SetOpenTimeoutMs(int32_t value) { FOpenTimeoutMs = value; }
    THxEventCallMode EventsCallMode() const { return FEventsCallMode; }
    void SetEventsCallMode(THxEventCallMode value);
    const std::vector<std::string>& Environment() const { return FEnvironment; }
    void SetEnvironment(const std::vector<std::string>& lines);
    bool UseUnicode = false;

    THxAsyncReceiveEvent OnAsyncReceive;
    THxErrorEvent OnAsyncError;
    TNotifyEvent OnConnect;
    TNotifyEvent OnDisconnect;

    bool Connected() { return GetConnected(); }
    void SetConnected(bool value) { DoSetConnected(value); }
    void Connect() { DoSetConnected(true); }
    void Disconnect() { DoSetConnected(false); }
    void BeginLoading() { FLoading = true; }
    void Loaded() override;

    bool ClientConnected();
    int32_t InCount();
    int32_t OutCount();
    int32_t ExitStatus();
    int32_t ReceiveWindow();

    // Reads; each returns the bytes delivered (0 on a time-out or at the end).
    int32_t Read(TBytes& buffer, int32_t offset, int32_t count);
    int32_t Read(uint8_t* buffer, int32_t count);
    int32_t ReadNoWait(TBytes& buffer, int32_t offset, int32_t count);
    int32_t ReadNoWait(uint8_t* buffer, int32_t count);
    int32_t Read(TStream* stream);
    int32_t ReadAvailable(TBytes& buffer);
    int32_t Skip(int32_t count);
    std::string ReadString();
    // Writes; each returns the bytes sent (0 when the channel is not open).
    int32_t Write(const TBytes& buffer, int32_t offset, int32_t count);
    int32_t Write(const uint8_t* buffer, int32_t count);
    void WriteString(const std::string& text);
    // The sequential-stream interface: 0 (S_OK), or 1 (S_FALSE) when the call raised.
    int32_t SequentialRead(void* buffer, uint32_t size, uint32_t* read);
    int32_t SequentialWrite(const void* buffer, uint32_t size, uint32_t* written);

    TBytes TextToBytes(const std::string& text) const;
    std::string BytesToText(const TBytes& bytes, int32_t count) const;

    virtual void CheckCanRead() {}
    virtual void CheckCanWrite() {}
    virtual void InternalConnect();
    virtual void InternalDisconnect();
    virtual bool GetConnected() { return false; }
    virtual void DoSetConnected(bool value);
    // Errors of forwarding flows: OnChannelError, else (in the forwarding channel) OnError.
    virtual void DoError(const Exception& e);
    virtual void DoSocketDisconnect(TObject* sender, const std::string& sockAddr) {
        (void)sender;
        (void)sockAddr;
    }

protected:
    friend class THxSSHChannelUtils;
    void AssignTo(TPersistent* dest) const override;
    void CheckInactive();
    void OpenChannel(const std::string& host, int32_t port);
    // The connection a call works on, held through its send gate for as long as the
    // pass lives: a client that frees its session meanwhile waits for the call.
    struct TConnectionPass {
        TSsh2Connection* Connection = nullptr;
        std::shared_ptr<TSsh2SendGate> Gate;
        TConnectionPass() = default;
        TConnectionPass(const TConnectionPass&) = delete;
        TConnectionPass& operator=(const TConnectionPass&) = delete;
        TConnectionPass(TConnectionPass&& other) noexcept
            : Connection(other.Connection), Gate(std::move(other.Gate)) {}
        ~TConnectionPass();
    };
    TConnectionPass CurrentConnection();
    int32_t ChannelTimeoutMs() const { return SshChannelComponent::TimeoutMs(FTimeout); }
    void DataArrived();
    void ChannelClosed();
    void DoAsyncReceive();
    int32_t TakeBytes(TBytes& buffer, int32_t offset, int32_t count);

    // Leaves the client's channel list for good (waiting while the client's destructor
    // lets this channel go on another thread); the channel has no client after.
    void LeaveClient();

    // Written by the owner's thread and by the client's destructor (ClientGoing).
    std::atomic<THxSSHClient*> FClient{nullptr};
    // Held beyond the client's life: see TSshClientLink.
    std::shared_ptr<TSshClientLink> FClientLink;
    TSsh2Connection* FConnection = nullptr;
    THxSSHConnectionInfo* FConnectionInfo = nullptr;
    int32_t FTimeout = 30;
    int32_t FOpenTimeoutMs = -1;
    THxEventCallMode FEventsCallMode = ecAsynchronous;
    std::vector<std::string> FEnvironment;
    TChannelRequest FChannelRequest;
    bool FHasChannelRequest = false;
    std::unique_ptr<THxSSHChannelInfo> FChannelInfo;
    THxData FAfterReadData;
    THxData FBeforeWriteData;
    THxChannelError FOnChannelError;
    THxBeforeChannelConnect FBeforeChannelConnect;
    THxAfterChannelDisconnect FAfterChannelDisconnect;
    bool FLoading = false;
    bool FStreamedConnected = false;
    // A forward's flow channel: opened on the client's session as it is, it never logs
    // the client in again (a client disconnected while a local client arrived did).
    bool FOnOpenSessionOnly = false;
    std::unique_ptr<TSsh2Channel> FChannel;
};

class THxSSHChannelUtils {
public:
    THxSSHChannelUtils() = delete;
    static void SetConnection(THxSSHCustomChannel* channel, TSsh2Connection* connection) {
        channel->FConnection = connection;
    }
    static void SetConnectionInfo(THxSSHCustomChannel* channel, THxSSHConnectionInfo* info) {
        channel->FConnectionInfo = info;
    }
    static void SetChannelRequest(THxSSHCustomChannel* channel, const TChannelRequest& request) {
        channel->FChannelRequest = request;
        channel->FHasChannelRequest = true;
    }
    static void SetAfterReadData(THxSSHCustomChannel* channel, THxData value) {
        channel->FAfterReadData = std::move(value);
    }
    static void SetBeforeWriteData(THxSSHCustomChannel* channel, THxData value) {
        channel->FBeforeWriteData = std::move(value);
    }
    static void SetOnChannelError(THxSSHCustomChannel* channel, THxChannelError value) {
        channel->FOnChannelError = std::move(value);
    }
    static void SetBeforeChannelConnect(THxSSHCustomChannel* channel, THxBeforeChannelConnect value) {
        channel->FBeforeChannelConnect = std::move(value);
    }
    static void SetOpenSessionOnly(THxSSHCustomChannel* channel) { channel->FOnOpenSessionOnly = true; }
    static void SetAfterChannelDisconnect(THxSSHCustomChannel* channel, THxAfterChannelDisconnect value) {
        channel->FAfterChannelDisconnect = std::move(value);
    }
    static bool WaitForData(THxSSHCustomChannel* channel, int32_t size, int32_t timeoutMs);
    // Releases a channel that has ended and holds no more data.
    static void CheckClosed(THxSSHCustomChannel* channel);
    static TSsh2Channel* GetChannel(THxSSHCustomChannel* channel) { return channel->FChannel.get(); }
    static THxSSHChannelInfo* GetChannelInfo(THxSSHCustomChannel* channel) {
        return channel->FChannelInfo.get();
    }
};

namespace SshForwarding {
// The most forwarding flows one listening channel serves at a time (a client beyond is
// closed at once, or refused in its SOCKS version once it has asked), and the most the
// remote forwards of one client serve together (an open beyond is refused).
extern std::atomic<int32_t> MaxFlows;
// The most clients of one dynamic (SOCKS) listener whose request is still being read
// or whose channel is opening; a client beyond waits to be taken until one ends.
extern std::atomic<int32_t> MaxSetUps;
constexpr const char* SFlowsFull = "The forwarding listener serves %d connections at most";
// The same bound on the connections the server forwards to the client (remote forwards).
constexpr const char* SRemoteFlowsFull = "The remote forwards serve %d connections at most";
// The listen backlog of a forwarding listener.
constexpr int32_t ListenBacklog = 128;
} // namespace SshForwarding

class THxSSHChannel : public THxSSHCustomChannel {
    TESSALY_CLASS(THxSSHChannel, THxSSHCustomChannel)
public:
    explicit THxSSHChannel(TComponent* owner);
    ~THxSSHChannel() override;

    int32_t SourcePort() const { return FSourcePort; }
    void SetSourcePort(int32_t value);
    const std::string& DestHost() const { return FDestHost; }
    void SetDestHost(const std::string& value);
    int32_t DestPort() const { return FDestPort; }
    void SetDestPort(int32_t value);
    // Local and dynamic modes listen on every address (not only loopback), and remote
    // mode asks the server to; a dynamic listener then serves anyone who reaches it.
    bool GatewayPorts() const { return FGatewayPorts; }
    void SetGatewayPorts(bool value);
    bool Remote() const { return FRemote; }
    void SetRemote(bool value);
    bool Direct() const { return FDirect; }
    void SetDirect(bool value);
    bool Dynamic() const { return FDynamic; }
    void SetDynamic(bool value);
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value);

    THxErrorEvent OnError;
    THxSocketEvent OnSocketConnect;
    THxSocketEvent OnSocketDisconnect;

    // The stream view of a direct channel, made once and owned here.
    THxSSHStream& Stream();
    // The bound listening port, -1 without a listening thread.
    int32_t ListenPort();
    // The address asked of the server in remote mode.
    std::string RemoteBindAddress() const;
    TListRWFlows& Flows() { return *FRWFlows; }

    void CheckCanRead() override;
    void CheckCanWrite() override;
    void InternalConnect() override;
    void InternalDisconnect() override;
    bool GetConnected() override;
    void DoError(const Exception& e) override;
    void DoSocketDisconnect(TObject* sender, const std::string& sockAddr) override;

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    void StartRemoteForwarding();
    void StartListening();
    // On the listener's thread: the client is closed at once when the flows are at
    // their cap; a dynamic listener with as many set-ups under way as allowed waits for
    // one to end first (at most one set-up's bound).
    void AcceptConnection(std::unique_ptr<TQvVioTcp> vio, THxTCPServerThread* listener);
    void ClientGoing() override;
    void SessionFailed(const Exception& e) override;
    // On the connection's own thread: the SOCKS request (dynamic forwarding), a flow's
    // place, the channel opened, the SOCKS reply; returns the channel connected.
    std::unique_ptr<THxSSHChannel> SetUpFlow(TQvVioTcp& vio, TFlowSetUpThread& setUp);
    // A client's connection ends before its flow ran; an event that fails says less
    // than the failure that ended it.
    void ReportSocketGone(const std::string& peer);

    std::unique_ptr<THxSSHStream> FStream;
    int32_t FSourcePort = 0;
    std::string FDestHost;
    int32_t FDestPort = 0;
    bool FGatewayPorts = false;
    bool FRemote = false;
    bool FDirect = false;
    bool FDynamic = false;
    std::atomic<bool> FRemoteForwarded{false};
    std::string FRemoteBind;
    TIPVersion FIPVersion = ivIPv4;
    std::unique_ptr<TListRWFlows> FRWFlows;
    std::unique_ptr<THxTCPServerThread> FListenThread;
    std::atomic<int32_t> FListenPort{-1};
};

class THxSSHShell : public THxSSHCustomChannel {
    TESSALY_CLASS(THxSSHShell, THxSSHCustomChannel)
public:
    explicit THxSSHShell(TComponent* owner);

    bool NonBlocking = false;
    THxTerminalInfo& TerminalInfo() { return FTerminalInfo; }
    // Copies the description; while connected the pty request goes out again.
    void SetTerminalInfo(const THxTerminalInfo& value);
    // Runs one command on a fresh session channel and, unless NonBlocking, returns its
    // whole output once the server closes the channel.
    std::string ExecuteCommand(const std::string& command);
    void SendWindowChange();

    void InternalConnect() override;
    bool GetConnected() override;

private:
    void SendTerminalInfo();
    bool FExecuting = false;
    THxTerminalInfo FTerminalInfo;
};

class THxSSHSubSystem : public THxSSHCustomChannel {
    TESSALY_CLASS(THxSSHSubSystem, THxSSHCustomChannel)
public:
    using THxSSHCustomChannel::THxSSHCustomChannel;
    const std::string& Subsystem() const { return FSubsystem; }
    void SetSubsystem(const std::string& value);

    void InternalConnect() override;
    bool GetConnected() override;

private:
    std::string FSubsystem;
};

// A stream over a direct channel; it cannot seek and has no size.
class THxSSHStream : public TStream {
    TESSALY_CLASS(THxSSHStream, TStream)
public:
    // Raises seNotDirectChannel for nil or a channel not in direct mode.
    explicit THxSSHStream(THxSSHChannel* channel);
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    using TStream::Read;
    using TStream::Seek;
    using TStream::Write;

protected:
    int64_t GetSize() override;
    void SetSizeImpl(int64_t newSize) override;

private:
    THxSSHChannel* FChannel;
};

} // namespace tessaly
