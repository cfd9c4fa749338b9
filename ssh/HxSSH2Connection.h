#pragma once
// The client end of one SSH-2 session over a connected transport. Connect runs, on the
// caller's thread, the identification exchange, the first key exchange, the
// "ssh-userauth" service request and the authentication; then the transport receives in
// the background and every packet is dispatched by its message number: to a channel, to
// a key exchange (re-keys begun by either side), to the keep-alive counter or to the
// connection itself.
//
// Sending: every packet is built and written under one lock, so packets of all threads
// leave whole and in sequence-number order. From our KEXINIT of a re-key to our NEWKEYS,
// messages numbered 50 and above (channel data, requests) are held and sent, in order,
// right after the new keys are in place: a server may end a session that sends them in
// the middle of an exchange. SendPayload on a closed session raises seSocketClosed, so a
// channel never counts a dropped message as sent; DISCONNECT, IGNORE and keep-alive
// requests stay silent.
//
// The receive thread never waits for the send lock: a writer may hold it while blocked
// on a peer that stopped reading, and the receive thread must go on reading (other
// channels' data, the window the writer waits for). What it sends (window adjustments,
// replies, key-exchange messages) goes at once when the lock is free; else it is owed,
// and whoever holds the lock sends what is owed, in order, before its own packet and
// again before it lets go.
//
// Threads: the caller's thread, the transport's receive thread (dispatch, re-keys,
// channel messages) and the keep-alive interval thread. One key exchange runs at a time:
// the exchange lock serialises creating the exchanger with every call into it, and a
// re-key is not started while one runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/HxThread.h"
#include "ssh/HxClient.h"
#include "ssh/HxSSH2DataHandler.h"
#include "ssh/HxSSHKeyExchanger.h"
#include "transport/QvVio.h"

namespace tessaly {

class TSsh2Connection;
class TSsh2Channel;

namespace SshConnection {
constexpr uint8_t MsgServiceRequest = 5;
constexpr uint8_t MsgServiceAccept = 6;
constexpr uint8_t MsgExtInfo = 7;
constexpr uint8_t MsgUserAuthRequest = 50;
constexpr uint8_t MsgUserAuthFailure = 51;
constexpr uint8_t MsgUserAuthSuccess = 52;
constexpr uint8_t MsgUserAuthBanner = 53;
constexpr uint8_t MsgUserAuthPkOk = 60;
constexpr uint8_t MsgUserAuthInfoRequest = 60;
constexpr uint8_t MsgUserAuthInfoResponse = 61;
constexpr uint8_t MsgFirstHeld = 50;
constexpr uint8_t MsgGlobalRequest = 80;
constexpr uint8_t MsgRequestSuccess = 81;
constexpr uint8_t MsgRequestFailure = 82;
constexpr uint8_t MsgChannelOpen = 90;
constexpr uint8_t MsgChannelFirst = 91;
constexpr uint8_t MsgChannelLast = 100;
constexpr const char* KeepAliveRequest = "keepalive@openssh.com";
constexpr const char* TimeoutText = "Timeout expired, session has not responded";
constexpr const char* SessionFailedText = "SSH session ended: %s";
constexpr const char* ServerDisconnectedText = "the server disconnected: %s";
constexpr const char* AuthFailedText = "Authentication failed";
constexpr const char* LoginTimedOutText =
    "Connection timeout expired: the SSH server did not complete the login within the time-out of %d s";
// A string field's bytes as text (UTF-8 as it came).
inline std::string WireText(const TBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
// A text of the server's for an exception (and so for logs and terminals): control
// characters (C0, DEL, C1) and bytes that are no UTF-8 become octal escapes ("\033"),
// so a hostile server's escape sequence or line break reaches no screen or log as such.
std::string PrintableText(const std::string& text);
} // namespace SshConnection

// The step of the authentication dialogue: what the next request is.
enum TUserAuthenticationRequest : uint8_t {
    arGetBanner,
    arAuthentication,
    arSignKey,
    arReAuthentication,
    arFinish
};
enum TAuthenticationResult : uint8_t { arSuccess, arFailure, arDisconnected };

// The door a channel's send passes to reach its connection. A send holds it from the
// moment it takes the connection from the channel until it returns; the connection's
// Cleanup shuts it and waits for every send inside before its socket goes. Shared with
// the channels, so a channel that outlives its connection finds the door shut rather
// than a freed connection.
class TSsh2SendGate {
public:
    // False once shut: the connection is going.
    bool Enter();
    void Leave();
    // Refuses new sends and waits for those inside, except this thread's own (a close
    // run from inside one of its channel's sends).
    void ShutAndWait();

private:
    std::mutex FLock;
    std::condition_variable FEmpty;
    int32_t FInside = 0;
    bool FShut = false;
};

// One call through the gate, for as long as it lives; raises "socket closed" when shut.
class TSsh2GatePass {
public:
    explicit TSsh2GatePass(TSsh2SendGate& gate);
    ~TSsh2GatePass() { FGate.Leave(); }
    TSsh2GatePass(const TSsh2GatePass&) = delete;
    TSsh2GatePass& operator=(const TSsh2GatePass&) = delete;

private:
    TSsh2SendGate& FGate;
};

class TCallbackSsh2PacketHandler : public TSsh2DataHandler {
    TESSALY_CLASS(TCallbackSsh2PacketHandler, TSsh2DataHandler)
public:
    explicit TCallbackSsh2PacketHandler(TSsh2Connection* connection) : FConnection(connection) {}
    void OnPacket(TSsh2Packet& packet) override;
    void OnError(const Exception& e) override;
    void OnClose() override;

private:
    TSsh2Connection* FConnection;
};

// A global request waiting for its reply. Replies carry no request id: the server
// answers in order, so each reply goes to the oldest entry. An entry whose requester
// stopped waiting stays in line until its own reply comes, so that a late reply is not
// taken for the next request's.
struct TPortForwardingEvent {
    bool Success = false;
    bool Answered = false;
    TEvent Event{true, false};
};

// A remote forwarding the server granted: the address and port it listens on, and
// where the connections it passes on lead. RemotePort is -1 once cancelled.
struct TForwardedPort {
    int32_t RemotePort = -1;
    std::string BindAddress;
    std::string DestHost;
    int32_t DestPort = 0;
};

using TKeyExchangerFactory = std::function<std::unique_ptr<TKeyExchanger>(TSsh2Connection*, const TBytes&)>;

// A subclass that overrides virtual operations calls Cleanup from its own destructor,
// so that the receive and keep-alive threads have stopped before its part goes.
class TSsh2Connection : public TSshConnection {
    TESSALY_CLASS(TSsh2Connection, TSshConnection)
public:
    explicit TSsh2Connection(const TSshConnectionParameters& parameters);
    ~TSsh2Connection() override;

    void ExchangeVersions() override;
    TDataPacket& ReadData(int32_t needed) override;
    void Cleanup() override;
    void Connect(TQvVio* vio) override;
    void Disconnect(const std::string& text) override;

    // User authentication, on the connecting thread after the first key exchange (so
    // only once the host key is trusted): "none" first, then the method of the
    // parameters; a refused public-key signature falls back to password or
    // keyboard-interactive. Raises seAuthenticationFailed with the server's last method
    // list when no request succeeds.
    virtual void Authenticate();
    virtual void DoAuthentication();
    // The service request; a "server-sig-algs" extension before the acceptance is kept.
    virtual void RequestUserAuthService();
    void SendAuthRequest();
    TAuthenticationResult ProcessAuthResponse();
    void SendInfoResponse(const std::vector<std::string>& responses);
    TUserAuthenticationRequest AuthStep = arGetBanner;
    std::string AuthFailureMethods;
    std::string PublicKeyAlgorithm;
    std::string ServerSigAlgs;
    // The echo flag of each prompt of the keyboard-interactive round being answered.
    const std::vector<bool>& PromptEchoes() const { return FPromptEchoes; }
    virtual bool AcceptSessionChannel() { return false; }

    // Channels. The opens return at once, before the server answers (WaitForOpen);
    // the caller owns the channel. An empty host raises seWrongHostname.
    // `events` are set before the channel can be reached.
    std::unique_ptr<TSsh2Channel> OpenDirectChannel(const std::string& host, int32_t port,
                                                    const std::string& originatorHost, int32_t originatorPort,
                                                    TSsh2ChannelEvents events = {});
    std::unique_ptr<TSsh2Channel> OpenSessionChannel(TSsh2ChannelEvents events = {});
    // Confirms a channel the server opened (from an establishing handler).
    std::unique_ptr<TSsh2Channel> AcceptChannel(const TChannelRequest& request,
                                                TSsh2ChannelEvents events = {});

    // Remote forwarding: asks the server to listen on bindAddress:bindPort and pass the
    // connections to destHost:destPort here; true when granted within timeoutMs.
    bool RequestRemotePortForwarding(const std::string& bindAddress, int32_t bindPort,
                                     const std::string& destHost, int32_t destPort, int32_t timeoutMs);
    void CancelRemotePortForwarding(const std::string& bindAddress, int32_t bindPort);
    // The destination of a granted, uncancelled forwarding whose port and bind address
    // are those of a "forwarded-tcpip" open.
    virtual bool FindForwardedPort(bool isForwarded, const std::string& host, int32_t port,
                                   std::string& destHost, int32_t& destPort);
    std::vector<TForwardedPort> ForwardedPorts();
    void SendGlobalForwardRequest(const std::string& address, int32_t port);
    void SendGlobalCancelForwardRequest(const std::string& address, int32_t port);
    // The server's channel opens and global requests (receive thread).
    void ProcessChannelOpen(TSSH2DataReader& r);
    void ProcessGlobalRequest(TSSH2DataReader& r);
    void SendChannelOpenFailure(int32_t remoteId, int32_t reason);
    void SendGlobalRequestReply(bool wantReply, uint8_t code);
    bool CheckForwarding(const std::string& host, int32_t port);
    bool CheckCancelForwarding(const std::string& host, int32_t port);
    void RequestSucceeded(uint8_t code);
    void RequestFailed(uint8_t code) { RequestSucceeded(code); }

    // One message payload, message number first.
    virtual void SendPayload(const TBytes& data, int32_t offset, int32_t count);
    const std::shared_ptr<TSsh2SendGate>& SendGate() const { return FSendGate; }
    void SendPayload(const TBytes& data) { SendPayload(data, 0, static_cast<int32_t>(data.size())); }
    virtual void SendPacket(const TBytes& data, int32_t offset, int32_t count);
    // A message that may wait for another sender (a window adjustment): owed, as the
    // receive thread's are, when another thread holds the send step, and sent first by
    // that thread's next send; from any thread, which never waits for the socket here.
    void SendOrOwePayload(const TBytes& data, int32_t offset, int32_t count);
    // The next packet, read synchronously (before background receiving starts); IGNORE
    // and DEBUG skipped (not in a strict first exchange), DISCONNECT raised.
    virtual TSsh2Packet& ReceivePacket();
    virtual TBytes ReceivePayload();

    // Key activation. SendNewKeys writes our NEWKEYS and switches the outgoing direction
    // under the send lock, so no other packet can fall between the two, then sends the
    // held messages.
    virtual void SendNewKeys(const TBytes& sessionId, const TSshDirectionKeys& keys);
    virtual void SetIncomingKeys(const TSshDirectionKeys& keys);
    // Our KEXINIT is out: hold messages 50 and above until our NEWKEYS.
    void HoldHighMessages();
    // The bytes of the messages held until our NEWKEYS (0 when none are held).
    int64_t HeldBytes() const { return FHeldBytes.load(); }
    // True on the thread that takes the server's packets (which ends a key exchange).
    bool ReceivingHere() const { return OnReceiveThread(); }

    bool IsKeyExchanging();
    void Rekey();
    void SendIgnore(const std::string& text);
    void SendIgnoreData(const TBytes& data, int32_t offset, int32_t count);
    void ResetKeepAliveCounter() { FMissedKeepAlives = 0; }
    void KeepAliveTick(TObject* sender);

    // Background receiving.
    void HandlePacket(TSsh2Packet& packet);
    virtual void DispatchPacket(TSsh2Packet& packet);
    void CloseSession();
    // A received packet that failed its checks (MAC or tag, length, padding) or a
    // broken receive path ends the session at once: nothing after such a packet can be
    // trusted, and waiting on would leave every reader hanging. The error is kept
    // (Failure), told to OnError, sent to the server as DISCONNECT when the send path is
    // free, every channel is closed with it (its readers wake and raise it), and the
    // socket closes. Only the first error counts.
    void FailSession(const Exception& e);
    // A write the transport refused for good ends the session as FailSession does:
    // the transport closed under it, or the failure is the transport's own and no
    // socket error (EIO: an HTTP tunnel's script refused the write). True when the
    // session has a failure to tell. Any other failure (a time-out, a socket error)
    // stays the writer's short write.
    bool FailOnRefusedWrite(const SocketException& e);
    [[noreturn]] void RaiseLoginTimedOut();

    // Strict key exchange and host-key trust, kept across re-keys.
    bool StrictKex() const { return FStrictKex; }
    void SetStrictKex(bool value) { FStrictKex = value; }
    bool FirstExchangeDone() const { return FFirstExchangeDone; }
    const TBytes& TrustedHostKey() const { return FTrustedHostKey; }
    void SetTrustedHostKey(const TBytes& blob) { FTrustedHostKey = blob; }
    // Incoming packets counted since the transport opened (the first exchange checks
    // that the server's KEXINIT came first).
    uint32_t IncomingSequenceNumber() { return FPacketHandler->Packet().SequenceNumber(); }

    bool ExtInfo = true;
    bool KeysActive() const { return FKeysActive; }
    bool Connected() const { return FConnected; }
    int32_t MissedKeepAlives() const { return FMissedKeepAlives; }
    int64_t SentSinceRekey() const { return FSentSinceRekey; }
    TKeyExchanger* KeyExchanger() const { return FKeyExchanger.get(); }
    TSsh2Packet& OutPacket() { return *FOutPacket; }
    TCallbackSsh2PacketHandler& PacketHandler() { return *FPacketHandler; }
    THxSSHConnectionInfo& ConnectionInfo() { return *FParameters->ConnectionInfo; }
    TKeyExchangerFactory KeyExchangerClass;

protected:
    void AnswerPrompts(TSSH2DataReader& r);
    void RotatePublicKeyAlgorithm();
    TBytes ClientKeyBlob();
    void CountSentBytes(int64_t n);
    std::unique_ptr<TKeyExchanger> MakeExchanger();
    // Outside the send lock: the held messages, in order.
    void FlushHeld();
    // One step of the send path (encode and write, key switch, hold) under the send
    // lock; owed instead when the receive thread (or `mayOwe`) finds the lock taken.
    void RunSendStep(std::function<void()> step, bool mayOwe = false);
    void WriteLocked(const uint8_t* payload, int32_t count);
    // Under the send lock: the steps owed by the receive thread, oldest first; a failing
    // step is the receive thread's concern, not the holder's (the stream is broken then
    // and the holder's own write fails as well).
    void RunOwedLocked();
    // Leaves the send lock, then takes it again when a step was owed meanwhile.
    void LeaveSendLock();
    bool OnReceiveThread() const;

    std::atomic<bool> FKeysActive{false};
    std::unique_ptr<TKeyExchanger> FKeyExchanger;
    TCriticalSection FKexLock;
    std::atomic<int64_t> FSentSinceRekey{0};
    std::atomic<int32_t> FMissedKeepAlives{0};
    TCriticalSection FSendLock;
    std::shared_ptr<TSsh2SendGate> FSendGate = std::make_shared<TSsh2SendGate>();
    TCriticalSection FOwedLock;
    std::deque<std::function<void()>> FOwed;
    std::unique_ptr<THxIntervalProcessor> FKeepAliveTimer;
    std::atomic<bool> FConnected{false};
    std::unique_ptr<TSsh2Packet> FOutPacket;
    std::unique_ptr<TCallbackSsh2PacketHandler> FPacketHandler;
    std::unique_ptr<THxSSHConnectionInfo> FOwnInfo;
    TQvVio* FVio = nullptr;
    // While Connect runs with a login time-out: when the opening must be done.
    std::chrono::steady_clock::time_point FLoginDeadline;
    bool FLoginBounded = false;
    bool FStrictKex = false;
    bool FFirstExchangeDone = false;
    TBytes FTrustedHostKey;
    bool FHolding = false;
    std::deque<TBytes> FHeld;
    std::atomic<int64_t> FHeldBytes{0};
    std::vector<bool> FPromptEchoes;
    // Global requests wanting a reply, oldest first, and the granted forwardings.
    void SendGlobalRequest(const std::string& name, const std::string& address, int32_t port,
                           std::shared_ptr<TPortForwardingEvent> event);
    // FGlobalRequestLock keeps the line and the wire in one order (held across a
    // send); FForwardLock guards the line and the forwardings only, so the receive
    // thread taking a reply never waits for a sender.
    TCriticalSection FGlobalRequestLock;
    TCriticalSection FForwardLock;
    std::deque<std::shared_ptr<TPortForwardingEvent>> FPendingRequests;
    std::vector<TForwardedPort> FForwardedPorts;
};

} // namespace tessaly
