#pragma once
// The WebSocket client (protocol version 13): a component that opens a "ws:" or
// "wss:" URL through the HTTP client (proxies, authentication, redirects and TLS are
// the HTTP client's), takes over the connection the 101 answer came on, and then
// exchanges masked frames on it: text and binary messages whole or in fragments,
// pings and pongs, both close handshakes and an abrupt abort. A heart-beat pings an
// open link and tears a silent one down; a watchdog reconnects a link that ended
// abnormally. Both run on one interval thread per client.
//
// Threads: application threads (Connect, Send, Receive, Ping, Close, Abort, options,
// destruction); the connection's receive thread (frames in, the close notification);
// the interval thread; the asynchronous event processor's thread for handlers in
// ecAsynchronous mode. Locks, always in this order: ConnectLock, ReleaseLock,
// StateLock, SendLock; ReceiveLock is taken alone, but where the receive path queues
// the server's close frame inside StateLock (no one holding ReceiveLock waits for
// another lock of the client). The receive buffer belongs to the receive path, which
// one lock of its own serialises (the receive thread, and Connect draining the bytes
// the HTTP client read ahead behind the answer).
//
// What is refused on the wire, with the close code the client then sends: a frame
// length with its top bit set, RSV bits (no extension is implemented), a fragmented
// or oversized control frame, a continuation outside a message or a new message
// inside one, a masked frame and an unknown opcode (1002); a text message or close
// reason that is not UTF-8 (1007); a frame or message beyond MaxMessageSize, or a
// message in more than MaxMessageFragments frames (1009);
// anything else that ends the receive path (1011). The client never sends 1005, 1006,
// 1015, 0 or a code below 1000, nor a text message or close reason that is not UTF-8:
// Send and Close raise WebSocketException for those before a byte goes out.
//
// Unread messages on the Receive road, and OnMessage deliveries waiting in asynchronous
// mode, are bounded: see MaxQueuedMessages.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/CLRClasses.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxThread.h"
#include "runtime/QvTypes.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlThreads.h"
#include "tls/HxSSLClient.h"
#include "transport/HxHttpHeaders.h"
#include "transport/HxHttpSettings.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class IHxRandom;
class THash_SHA1;
class THxHttpWebRequest;
class THxHttpWebResponse;
class THxSecureConnection;
class THxWebSocketClient;
class THxWSConnectionIntervalThread;

namespace HxWebSocketClientConsts {
constexpr const char* SChangingOptionClientOpened =
    "Changing an option is not allowed when the client is open";
constexpr const char* SClientOpened = "The operation is not allowed when the client is open";
constexpr const char* SClientClosed = "The operation is not allowed when the client is closed";
constexpr const char* SServerNotUseWebSocket = "WebSocket protocol is not used by the server";
constexpr const char* SHandshakeRefused = "The WebSocket handshake with %s was refused: %d %s";
constexpr const char* SHeaderFieldNotFound = "\"%s\" header field is not found";
constexpr const char* SHeaderFieldIncorrect = "\"%s\" header field is incorrect";
constexpr const char* SExtensionNotSupported =
    "The client implements no WebSocket extension and cannot offer \"%s\"";
constexpr const char* SMaskedFrameFromServer = "The client detects a masked frame from the server";
constexpr const char* SInvalidFrameType = "Protocol error: frame type is invalid";
constexpr const char* SCallingReceiveProhibited =
    "Calling the Receive method is prohibited when the OnMessage event handler is set";
constexpr const char* SNotEnoughData = "No message arrived within the time-out of %d ms";
constexpr const char* SNoMessage = "No message is waiting to be read";
constexpr const char* SMessageCut = "The link ended inside a message: its %d bytes received are dropped";
constexpr const char* SMessagePartlyRead =
    "The message waiting to be read was partly read by Receive: read its rest with Receive";
constexpr const char* SWriteTimeout =
    "Sending to the server did not complete within the time-out of %d s; the connection is aborted";
constexpr const char* STimeoutExpired = "Timeout expired, server has not responded";
constexpr const char* SEmptyRequestUri = "The RequestUri cannot be empty";
constexpr const char* SUseCloseMethod = "Use the Close method to send the close message";
constexpr const char* SPingOnReceiveThread =
    "Ping cannot wait for its pong in a handler the receive thread runs, which reads the pong only "
    "once the handler returns: SendHeartBeatPing sends a ping without waiting";
constexpr const char* SMessageTypeNotEqualPrev =
    "The MessageType argument is not equal to the previous value";
constexpr const char* SInvalidInputArgument = "Invalid input argument: %s";
constexpr const char* SInternalError = "Internal Error";
// The receive path's own refusals.
constexpr const char* SInvalidFrameLength = "Protocol error: frame length is invalid";
constexpr const char* SReservedBitsSet = "Protocol error: reserved bits are set";
constexpr const char* SControlFrameFragmented = "Protocol error: control frame is fragmented";
constexpr const char* SControlFrameTooLong = "Protocol error: control frame payload exceeds 125 bytes";
constexpr const char* SContinuationWithoutMessage = "Protocol error: continuation frame without a message";
constexpr const char* SMessageInsideMessage =
    "Protocol error: a new message starts before the previous one ended";
constexpr const char* SMessageTooBig = "The message exceeds the limit of %d bytes";
constexpr const char* STooManyFragments = "The message exceeds the limit of %d fragments";
constexpr const char* SInvalidUtf8Text = "Invalid UTF-8 in a text message";
constexpr const char* SInvalidUtf8Reason = "Invalid UTF-8 in the close reason";
constexpr const char* SInvalidCloseCode = "Protocol error: close code %d is invalid";
constexpr const char* SCloseBodyTooShort = "Protocol error: close frame body of one byte";
constexpr const char* SOwnerRequired = "HxWebSocketClient: an option object needs its client";
// What Send and Close refuse before a byte goes out.
constexpr const char* SSendTextNotUtf8 = "Invalid UTF-8 in the text message to send at byte %d";
constexpr const char* SSendTextCut = "Invalid UTF-8 in the text message to send: it ends inside a character";
constexpr const char* SSendReasonNotUtf8 = "Invalid UTF-8 in the close reason to send at byte %d";
constexpr const char* SSendReasonCut =
    "Invalid UTF-8 in the close reason to send: it ends inside a character";
constexpr const char* SConnectCancelled =
    "The connect was ended by a Close or Abort while it waited for the server";
} // namespace HxWebSocketClientConsts

// Every error the client raises itself.
TESSALY_DECLARE_EXCEPTION(WebSocketException, Exception)

enum THxWebSocketState : uint8_t { sConnecting, sOpen, sCloseSent, sCloseReceived, sClosed, sAborted };
enum THxWebSocketMessageType : uint8_t { mtBinary, mtText, mtClose };
enum THxWebSocketControlMessageType : uint8_t { cmtPing, cmtPong };
enum THxWebSocketFrameType : uint8_t { ftContinue, ftText, ftBinary, ftClose, ftPing, ftPong };
enum THxWebSocketCloseStatus : uint8_t {
    csNormalClosure,
    csEndpointUnavailable,
    csProtocolError,
    csUnsupportedData,
    csEmpty,
    csAbnormalClosure,
    csInvalidPayloadData,
    csPolicyViolation,
    csMessageTooBig,
    csMandatoryExtension,
    csInternalServerError,
    csTLSHandshakeError,
    csUnknown
};

// The opcode of each frame type and the code of each close status, in enumeration order.
extern const uint8_t WebSocketFrameOpcodes[6];
extern const uint16_t WebSocketCloseCodes[13];

using THxErrorEvent = std::function<void(TObject* sender, const Exception& e)>;
using THxOnWebSocketMessageEvent = std::function<void(
    TObject* sender, const TBytes& data, THxWebSocketMessageType messageType, bool endOfMessage)>;
using THxOnWebSocketControlMessageEvent =
    std::function<void(TObject* sender, THxWebSocketControlMessageType controlMessageType)>;

// One received data or close frame waiting for Receive.
class THxWebSocketDataFrame : public TObject {
    TESSALY_CLASS(THxWebSocketDataFrame, TObject)
public:
    std::shared_ptr<const TBytes> Data;
    int32_t Offset = 0;
    THxWebSocketMessageType MessageType = mtBinary;
    // False for the rest of a message whose first part Receive has taken already.
    bool StartOfMessage = true;
    // Receive has handed out part of this frame's bytes (the join of a later
    // fragment drops them, so Offset alone cannot tell).
    bool PartlyRead = false;
    bool EndOfMessage = false;
    int32_t Length() const { return Data ? static_cast<int32_t>(Data->size()) : 0; }
    // The continuation frames of a message join the frame still queued for it, so a
    // message costs one buffer however many frames it came in.
    void Append(const TBytes& more);

private:
    std::shared_ptr<TBytes> FJoined;
};

// More frames than this in one message close the link with 1009: empty continuation
// frames add nothing to the size bound, yet each one costs a delivery.
constexpr int32_t MaxMessageFragments = 65536;

// What a queued OnMessage delivery checks before it runs: the destructor clears the
// client under the lock, so a delivery either finishes first or finds nothing to call.
struct THxWebSocketLiveness {
    TCriticalSection Lock;
    THxWebSocketClient* Client = nullptr;
    // The OnMessage deliveries queued and not yet done with (asynchronous mode), and
    // their bytes counted as the Receive road's queue counts them: they bound what a
    // slow handler lets pile up (see MaxQueuedMessages).
    std::atomic<int32_t> PendingCount{0};
    std::atomic<int64_t> PendingBytes{0};
};

// One call of OnMessage waiting to be run.
class THxWebSocketOnMessageAsyncEvent : public THxAsyncEvent {
    TESSALY_CLASS(THxWebSocketOnMessageAsyncEvent, THxAsyncEvent)
public:
    // counted: the delivery is one of the pending ones (asynchronous mode), which it
    // stops being when it is freed, run or not.
    THxWebSocketOnMessageAsyncEvent(std::shared_ptr<THxWebSocketLiveness> liveness,
                                    std::shared_ptr<const TBytes> data, THxWebSocketMessageType messageType,
                                    bool endOfMessage, bool counted);
    ~THxWebSocketOnMessageAsyncEvent() override;

protected:
    void Execute() override;

private:
    std::shared_ptr<THxWebSocketLiveness> FLiveness;
    std::shared_ptr<const TBytes> FData;
    THxWebSocketMessageType FMessageType;
    bool FEndOfMessage;
    bool FCounted;
    bool FRan = false;
};

class THxWebSocketClientOptions : public TPersistent {
    TESSALY_CLASS(THxWebSocketClientOptions, TPersistent)
public:
    static constexpr int32_t DefaultMaxMessageSize = 64 * 1024 * 1024;

    // An owner is required (an assertion).
    explicit THxWebSocketClientOptions(THxWebSocketClient* owner);
    ~THxWebSocketClientOptions() override;

    THxWebSocketClient* Owner() const { return FOwner; }
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion v);
    // Seconds; may change at any time. Negative: the client's waits and writes have no
    // limit. Each write (a Send, a ping, a pong, the close frame) ends within it as a
    // whole, at least within one second (0 makes the waits return at once).
    int32_t ReadWriteTimeout() const { return FReadWriteTimeout; }
    void SetReadWriteTimeout(int32_t v);
    // -1, or ReadWriteTimeout x 1000 capped at 2147483647.
    int32_t ReadWriteTimeoutMs() const { return FReadWriteTimeoutMs; }
    THxNetworkCredential* Credentials() const { return FCredentials.get(); }
    void SetCredentials(const THxNetworkCredential* v);
    const std::string& Origin() const { return FOrigin; }
    void SetOrigin(const std::string& v);
    const std::string& SubProtocols() const { return FSubProtocols; }
    void SetSubProtocols(const std::string& v);
    // Offered as given. No extension is implemented: when a server accepts one, its
    // frames (RSV bits set) end the link with a protocol error.
    const std::string& Extensions() const { return FExtensions; }
    void SetExtensions(const std::string& v);
    const std::string& Cookies() const { return FCookies; }
    void SetCookies(const std::string& v);
    const std::string& UserAgent() const { return FUserAgent; }
    void SetUserAgent(const std::string& v);
    THxWebHeaderCollection* RequestHeaders() const { return FRequestHeaders.get(); }
    void SetRequestHeaders(const THxWebHeaderCollection* v);
    // May change at any time; 0 sends every message in one frame.
    uint32_t MaxFragmentSize() const { return FMaxFragmentSize; }
    void SetMaxFragmentSize(uint32_t v) { FMaxFragmentSize = v; }
    // The largest frame and message accepted from the server, 1 to 2^31 - 1 bytes.
    int32_t MaxMessageSize() const { return FMaxMessageSize; }
    void SetMaxMessageSize(int32_t v);

    // The stored form of RequestHeaders: "name=value" lines.
    std::string RequestHeadersText() const { return FRequestHeaders->GetNameValueText(); }
    void SetRequestHeadersText(const std::string& text) { FRequestHeaders->SetNameValueText(text); }

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    void CheckInactive() const;
    void SetText(std::string& field, const std::string& v);

    THxWebSocketClient* FOwner;
    TIPVersion FIPVersion = ivIPv4;
    int32_t FReadWriteTimeout = 30;
    int32_t FReadWriteTimeoutMs = 30000;
    std::unique_ptr<THxNetworkCredential> FCredentials;
    std::string FOrigin, FSubProtocols, FExtensions, FCookies, FUserAgent;
    std::unique_ptr<THxWebHeaderCollection> FRequestHeaders;
    std::atomic<uint32_t> FMaxFragmentSize{0};
    int32_t FMaxMessageSize = DefaultMaxMessageSize;
};

class THxHeartBeatOptions : public TPersistent {
    TESSALY_CLASS(THxHeartBeatOptions, TPersistent)
public:
    explicit THxHeartBeatOptions(THxWebSocketClient* owner);
    THxWebSocketClient* Owner() const { return FOwner; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool v);
    // Wake-ups of the interval thread (one a second) between pings.
    int32_t Interval() const { return FInterval; }
    void SetInterval(int32_t v);
    // Seconds without a pong before the link is torn down.
    int32_t Timeout() const { return FTimeout; }
    void SetTimeout(int32_t v);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxWebSocketClient* FOwner;
    bool FEnabled = false;
    int32_t FInterval = 15;
    int32_t FTimeout = 120;
};

class THxWatchDogOptions : public TPersistent {
    TESSALY_CLASS(THxWatchDogOptions, TPersistent)
public:
    explicit THxWatchDogOptions(THxWebSocketClient* owner);
    THxWebSocketClient* Owner() const { return FOwner; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool v);
    // Reconnection attempts after a lost link; 0 or less: no limit.
    int32_t Attempts() const { return FAttempts; }
    void SetAttempts(int32_t v);
    // Seconds before each attempt; negative: a random first delay that grows.
    int32_t Interval() const { return FInterval; }
    void SetInterval(int32_t v);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    THxWebSocketClient* FOwner;
    bool FEnabled = false;
    int32_t FAttempts = 0;
    int32_t FInterval = -1;
};

// Ends a write that outlives its deadline. A send blocked on a server that reads
// nothing returns only when the socket is shut down under it, so the watch does that
// from its own thread and then closes the connection (the close notification then
// records the link as aborted, 1006). One per client, started by its first bounded
// write; the writer arms it around each write it makes under SendLock.
class THxWSWriteWatch : public TThread {
    TESSALY_CLASS(THxWSWriteWatch, TThread)
public:
    // onFire runs on the watch's thread before it shuts the socket.
    explicit THxWSWriteWatch(std::function<void()> onFire);
    ~THxWSWriteWatch() override;
    // The connection stays alive while armed: the writer holds SendLock, under which
    // the client never lets its connection go. deadlineMs: on the monotonic clock.
    void Arm(THxSecureConnection* connection, int64_t deadlineMs);
    // True when the watch ended the write that was armed.
    bool Disarm();
    // Waits at most timeoutMs until a close the watch started has finished.
    void WaitIdle(uint32_t timeoutMs);
    // Shuts the socket under the connection (the TLS client's too) and closes it.
    static void AbortConnection(THxSecureConnection* connection);

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    std::function<void()> FOnFire;
    std::mutex FLock;
    std::condition_variable FCond;
    THxSecureConnection* FConnection = nullptr;
    int64_t FDeadline = 0;
    bool FFired = false;
    bool FClosing = false;
    // Set while the thread waits with nothing armed: only then does Arm wake it (a
    // flood of pongs would otherwise wake it once per pong).
    bool FIdle = false;
};

// Heart-beat pings and the watchdog's reconnections of one client.
class THxWSConnectionIntervalThread : public TThread {
    TESSALY_CLASS(THxWSConnectionIntervalThread, TThread)
public:
    // The length of the thread's "second": its step, and the unit of the heart-beat
    // time-out and of the watchdog's delays. Tests shorten it; 1000 otherwise.
    static std::atomic<uint32_t> SecondMs;
    // Told each delay the watchdog waits before an attempt (tests follow the delays
    // without timing them); empty: none.
    static std::function<void(uint32_t delayMs)> DelayHook;

    // Starts at once.
    explicit THxWSConnectionIntervalThread(THxWebSocketClient* client);
    ~THxWSConnectionIntervalThread() override;

    // Also true for a thread terminated before it ran, which never runs Execute: a
    // connect must not keep such a thread as the link's running one.
    bool IsFinished() const { return FFinished.load(std::memory_order_acquire) || Finished(); }
    void Wake() { FWakeEvent.SetEvent(); }

    // A heart-beat ping is pending unless a pong came after it; a ping sent just
    // before the counter wrapped and a pong after the wrap count as answered.
    static bool PingPending(uint32_t pingSentTick, uint32_t pongReceivedTick);

protected:
    void Execute() override;
    void TerminatedSet() override { FWakeEvent.SetEvent(); }

private:
    void Loop();
    THxWebSocketClient* FClient;
    std::atomic<bool> FFinished{false};
    TEvent FWakeEvent{true, false};
};

class THxWebSocketClient : public TComponent {
    TESSALY_CLASS(THxWebSocketClient, TComponent)
public:
    static constexpr int32_t MaxControlPayload = 125;
    // The receive buffer grows with the bytes of a frame as they come, and goes back to
    // this size once no frame is left in it.
    static constexpr size_t ReceiveBufferKeep = 65536;
    // The most recent control-message notifications kept for OnControlMessage.
    static constexpr size_t MaxPendingControlMessages = 1024;
    // The longest close reason the client sends (a control frame carries 125 bytes).
    static constexpr size_t MaxCloseReason = 123;

    // Raises Exception "Internal Error" without the shared random source.
    explicit THxWebSocketClient(TComponent* owner = nullptr);
    explicit THxWebSocketClient(const std::string& requestUri);
    ~THxWebSocketClient() override;

    // ---- published properties
    const std::string& RequestUri() const { return FRequestUri; }
    void SetRequestUri(const std::string& v);
    THxWebSocketClientOptions* Options() const { return FOptions.get(); }
    void SetOptions(const THxWebSocketClientOptions* v);
    THxWebProxy* Proxy() const { return FProxy.get(); }
    void SetProxy(const THxWebProxy* v);
    // The TLS settings of "wss:" URLs. The server's certificate and name are checked
    // unless these options say otherwise. A storage set here is dropped when it is
    // freed (the client hears of it through Notification).
    THxSSLClientOptions* SSLOptions() const { return FSSLOptions.get(); }
    void SetSSLOptions(const THxSSLClientOptions* v);
    THxHeartBeatOptions* HeartBeatOptions() const { return FHeartBeatOptions.get(); }
    void SetHeartBeatOptions(const THxHeartBeatOptions* v);
    THxWatchDogOptions* WatchDogOptions() const { return FWatchDogOptions.get(); }
    void SetWatchDogOptions(const THxWatchDogOptions* v);
    THxEventCallMode EventsCallMode() const { return FEventsCallMode; }
    void SetEventsCallMode(THxEventCallMode v);

    TNotifyEvent BeforeConnect;
    // Tests only: called on Connect's thread right before it reads what came with the
    // server's answer, to let the receive thread run first. Empty: none.
    std::function<void()> BeforeDrainHook;
    TNotifyEvent AfterConnect;
    TNotifyEvent AfterDisconnect;
    THxErrorEvent OnAsyncError;
    TNotifyEvent OnConnectFail;
    THxOnWebSocketMessageEvent OnMessage;
    THxOnWebSocketControlMessageEvent OnControlMessage;

    // ---- run-time values
    THxWebSocketState State() const { return FState.load(std::memory_order_acquire); }
    uint32_t CloseStatusCode() const;
    std::string CloseStatusDescription() const;
    THxWebSocketCloseStatus GetCloseStatus() const { return CodeToCloseStatus(CloseStatusCode()); }
    const std::string& SubProtocol() const { return FSubProtocol; }
    const std::string& NegotiatedExtensions() const { return FNegotiatedExtensions; }
    THxWebHeaderCollection* ResponseHeaders() const { return FResponseHeaders.get(); }
    // Copies under StateLock: the watchdog's reconnections draw new ones.
    std::string SecWebSocketKey() const;
    std::string ExpectedAccept() const;
    bool GetIsSecure();
    THxWSConnectionIntervalThread* IntervalThread() const { return FIntervalThread.get(); }

    // ---- connecting
    void Connect(THxCancellationToken* token = nullptr);
    void Connect(const std::string& requestUri, THxCancellationToken* token = nullptr);
    void GenerateSecWebSocketKey();
    // The accept value a server must answer to a key.
    std::string ComputeAccept(const std::string& key);
    void DoCheckRequestHeader(const std::string& name, const std::string& value);
    // Steps the handshake ends with, for a connection already upgraded (the client
    // holds one reference of its own from here): hooks the receive and close
    // handlers, opens the client and reads what arrived with the answer. Connect
    // uses it; tests and the fuzz target drive the client over a memory transport.
    void TakeOver(THxSecureConnection* connection);

    // ---- sending
    void Send(const TBytes& buffer, int32_t offset, int32_t count, THxWebSocketMessageType messageType,
              bool endOfMessage);
    void Send(const uint8_t* data, int32_t count, THxWebSocketMessageType messageType, bool endOfMessage);
    void Send(const std::string& text);
    void Ping();
    void Ping(const TBytes& data);
    void SendPong();
    void SendPong(const TBytes& data);
    void SendHeartBeatPing();
    void Close();
    void Close(THxWebSocketCloseStatus status, const std::string& description);
    void Abort();

    // ---- receiving
    // While the link can still deliver (sOpen, and sCloseSent until the server's close
    // frame), each call waits at most its time-out for a message. Receive hands out
    // what is queued of one message, never past its end, and stops at the end of a
    // message the link cut short (EndOfMessage false, the next call starts on the
    // message behind it). ReceiveMessage takes one whole message or nothing: a call
    // that times out leaves the message queued and the caller's stream unwritten, a
    // stream whose write fails leaves the message queued (the stream keeps what it took
    // before failing), and a message the link ended inside (a close frame, or the end
    // of the connection, before its last fragment) is dropped with SMessageCut, so the
    // next call reads what follows it. A message Receive has begun to hand out is
    // refused with SMessagePartlyRead (nothing taken): only Receive reads its rest.
    int32_t Receive(TBytes& buffer, int32_t offset, int32_t count, THxWebSocketMessageType& messageType,
                    bool& endOfMessage);
    int32_t Receive(uint8_t* data, int32_t count, THxWebSocketMessageType& messageType, bool& endOfMessage);
    void ReceiveMessage(TStream* stream, THxWebSocketMessageType& messageType);
    void ReceiveMessage(TStream* stream, int32_t timeoutMs, THxWebSocketMessageType& messageType);
    void ReceiveMessage(TBytes& data, THxWebSocketMessageType& messageType);
    void ReceiveMessage(TBytes& data, int32_t timeoutMs, THxWebSocketMessageType& messageType);

    // The published properties of the client and its option objects.
    static void RegisterProperties();

    // ---- guards and lookups
    void CheckInactive() const;
    void CheckOpened() const;
    static THxWebSocketFrameType OpcodeToFrameType(uint8_t opcode);
    static THxWebSocketCloseStatus CodeToCloseStatus(uint32_t code);
    // Codes a close frame from the server may carry.
    static bool ValidReceivedCloseCode(uint32_t code);

    // ---- the frame layer and the receive path (run by the receive thread; public
    // so that tests and the fuzz target can drive them over a memory transport)
    void WriteFrame(const uint8_t* data, int32_t count, THxWebSocketFrameType frameType, bool final);
    const TBytes& SendBuffer() const { return FSendBuffer; }
    int32_t SendBufferCount() const { return FSendBufferCount; }
    // True with a whole frame; false (nothing consumed) while bytes are missing.
    bool ReadFrame(TBytes& data, THxWebSocketFrameType& frameType, bool& final);
    bool EnsureReceived(int32_t count);
    void CompactReceiveBuffer();
    bool HasReceivedData();
    // Bytes that came ahead of the receive thread's notice: the connection's
    // read-ahead, or records the TLS client has decrypted.
    bool BufferedAhead();
    int32_t ReceiveReadPos() const { return FReceiveReadPos; }
    int32_t ReceiveCount() const { return FReceiveCount; }
    int32_t ReceiveBufferLength() const { return static_cast<int32_t>(FReceiveBuffer.size()); }
    // Reads and dispatches every whole frame buffered or ready; stops while the
    // Receive road's queue is full (below), leaving the rest in the connection.
    void DoAsyncReceive();
    // The receive loop on the caller's thread, unless a delivery is running it.
    void DrainReceived();
    size_t PendingControlMessageCount();
    size_t ReceivedFrameCount();

    // ---- the Receive road's bound
    // Without an OnMessage handler, messages wait for Receive and ReceiveMessage in a
    // queue of at most MaxQueuedMessages messages and MaxQueuedBytes bytes (with an
    // OnMessage handler in asynchronous mode, the deliveries waiting for it are bounded
    // alike, a fragment counted as a message), each
    // message counted with QueuedMessageOverhead bytes beside its data (what the queue
    // itself spends on a message). While the queue is full the receive thread reads
    // nothing more from the connection, so TCP holds the server back, as a slow
    // OnMessage handler does. A message still arriving is completed first (a reader
    // waits for its end), so the queue holds at most MaxQueuedBytes plus one message
    // of up to MaxMessageSize. Frames that came in with the handshake's answer (what
    // the HTTP client read ahead, and over TLS the records decrypted meanwhile) keep
    // to the bound too: what Connect's drain leaves for want of room is read by the
    // Receive call or the delivery that makes room (no readiness of the socket would
    // tell of those bytes). Held back, the client also reads no ping and no pong: a
    // heart-beat ends a link left unread longer than its time-out. Once the client has
    // sent its close frame it reads on to find the server's, and data frames that find
    // the queue full then are dropped.
    static constexpr int32_t MaxQueuedMessages = 4096;
    static constexpr int64_t MaxQueuedBytes = int64_t{16} * 1024 * 1024;
    static constexpr int64_t QueuedMessageOverhead = 128;
    // What the queue holds, counted as above, and the most it held since Connect.
    int64_t ReceiveQueueBytes() const { return FQueuedBytes.load(std::memory_order_acquire); }
    int64_t ReceiveQueuePeakBytes() const { return FQueuedPeakBytes.load(std::memory_order_acquire); }
    int32_t ReceiveQueuePeakCount() const { return FQueuedPeakCount.load(std::memory_order_acquire); }
    // True while the receive thread waits for room in the queue.
    bool ReceiveHeldBack() const { return FHeldBack.load(std::memory_order_acquire); }
    // The OnMessage deliveries waiting (asynchronous mode), and their bytes counted as
    // above.
    int32_t PendingDeliveryCount() const { return FLiveness->PendingCount.load(std::memory_order_acquire); }
    int64_t PendingDeliveryBytes() const { return FLiveness->PendingBytes.load(std::memory_order_acquire); }

protected:
    void AssignTo(TPersistent* dest) const override;
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class THxWSConnectionIntervalThread;
    friend class THxWebSocketOnMessageAsyncEvent;
    friend class THxWebSocketClientOptions;

    void Init();
    std::shared_ptr<IHxRandom> RandomSource() const;
    // A Close or Abort while a Connect waits for the server (no link yet): the link reads
    // aborted (1006) at once, and the Connect's request is aborted, which ends its waits.
    // False when no Connect is under way.
    bool CancelConnect();
    void FreeConnection();
    // Drops the retired links' last references (never on a thread inside a delivery).
    void FreeRetired();
    void ResetConnectionValues();
    void CheckAnswer(THxHttpWebResponse& response);
    void InternalSend(const uint8_t* data, int32_t count, THxWebSocketFrameType frameType, bool endOfMessage);
    // InternalSend for a caller that holds no lock of the client: when the write ran
    // out of time it returns once the link is recorded as aborted.
    void SendUnlocked(const uint8_t* data, int32_t count, THxWebSocketFrameType frameType, bool endOfMessage);
    void WriteSendBuffer();
    [[noreturn]] void RaiseWriteTimeout();
    void AfterWriteTimeout();
    // Sends a close frame when the state allows it and moves the state. wireCode 0
    // sends an empty body; CloseStatusCode records the status's own code.
    void SendCloseMessage(THxWebSocketCloseStatus status, const std::string& description, uint16_t wireCode);
    void SendCloseMessage(THxWebSocketCloseStatus status, const std::string& description);
    // Records the server's status and moves the state; beforeStateMoves runs in
    // between, under StateLock.
    void ProcessCloseMessage(const TBytes& payload, const std::function<void()>& beforeStateMoves);
    void DoConnectionClosed(TObject* sender);
    // Tells OnAsyncError of the failure that closed the TLS session under a live link.
    void ReportTlsFailure(THxSecureConnection* connection);
    void DoAfterDisconnect();
    void SetAllEvents();
    void ProcessFrame(std::shared_ptr<const TBytes> payload, THxWebSocketFrameType frameType, bool final);
    void ProcessDataMessage(std::shared_ptr<const TBytes> payload, THxWebSocketFrameType frameType,
                            bool final);
    void ProcessControlMessage(const TBytes& payload, THxWebSocketFrameType frameType);
    void CallOnControlMessage();
    void DoAsyncError(const Exception& e);
    void CallOnAsyncError();
    void DoConnectFail();
    void CallOnConnectFail();
    [[noreturn]] void Refuse(uint16_t closeCode, const std::string& message);
    void AbortOnError(const Exception* e);
    // Closes the connection (its holders let go of it later); fromDelivery: called
    // by the delivery of the connection's own data.
    void ReleaseConnection(bool fromDelivery);
    // The receive thread's notification: gives way while Connect drains.
    void ReceiveNotification();
    // Reads what came ahead of any notification (the answer's read-ahead, records
    // decrypted by the TLS layer) when a drain left it for want of room or a
    // notification found the receive path busy; on the thread of whoever made room.
    // Then, unless Connect's drain calls it (which tells it once ConnectLock is left),
    // the transport's close held back meanwhile.
    void ReadHeldAhead(bool tellClose = true);
    // The connection's close handler. The close is held back until what came ahead of
    // it has been read: while Connect takes the connection over (a TLS client's reader
    // may meet the end before any of the link's handlers was set), and whenever the
    // reader that met the end is not the receive loop (over TLS the records it
    // decrypted before the end may wait unread).
    void TransportClosed(TObject* sender);
    // Tells the link of a close held back: once nothing that came ahead of it waits
    // unread and the handover is over, or at once when the client has let go of the
    // connection itself (released).
    void TellHeldClose(bool released);
    // Connect's and TakeOver's end of the handover: a close held meanwhile is told.
    void EndHandover();
    // Connect's and TakeOver's handover of the connection's two handlers. Each runs as
    // a pass of the connection's generation: FreeConnection ends the generation, so no
    // handler of an old connection enters the client after it, and waits (bounded) for
    // the passes still inside, but those of its own thread (a handler's reconnection).
    void HookConnection(THxSecureConnection* connection);
    bool EnterPass(uint64_t generation);
    void LeavePass();
    void EndPasses();
    // Who runs the receive loop: the receive thread (waits while the queue is full),
    // DoAsyncReceive (stops then), Connect's drain of what came with the answer (reads
    // only what came ahead, full queue or not, and stops once none is left).
    enum class TReceiveRoad : uint8_t { Thread, Poll, Drain };
    void ReceiveLoop(TReceiveRoad road);
    bool QueueFull() const;
    void WaitForQueueRoom();
    void WakeHeldReceive();
    // Under ReceiveLock: the queue's counts after a change of `bytes` and `messages`.
    void CountQueued(int64_t bytes, int32_t messages);
    void Arrived();
    bool WaitForArrival(uint64_t seen, int64_t deadline);
    // True while frames may still come: the link is open, or only the client's own
    // close frame has gone out.
    bool MayReceive() const;
    // The checks and the first wait of the ReceiveMessage forms; returns with
    // ReceiveLock held (by `lock`) and the index of the last frame of the whole message
    // at the head of the queue, and its size in `total`. Consumes nothing when it
    // raises, but a message the link cut short, which it drops.
    size_t TakeWholeMessage(std::unique_lock<TCriticalSection>& lock, int32_t timeoutMs, int64_t& total);
    // Under ReceiveLock: takes the first `count` frames off the queue.
    void DropQueued(size_t count);
    // The close message is handed out once the state has moved past it.
    void AfterCloseMessage(THxWebSocketMessageType messageType);
    int32_t WaitMs() const;
    void QueueFrame(std::unique_ptr<THxWebSocketDataFrame> frame, bool continuation);

    std::shared_ptr<IHxRandom> FRandom;
    THxSecureConnection* FConnection = nullptr;
    // Links let go on their own receive thread (a handler there reconnected): their
    // last reference is dropped later, on another thread (FreeRetired), since the
    // thread that runs inside a connection cannot free it.
    std::vector<THxSecureConnection*> FRetired;
    std::mutex FRetiredLock;
    std::string FRequestUri;
    std::string FSecWebSocketKey;
    std::string FExpectedAccept;
    std::string FSubProtocol;
    std::string FNegotiatedExtensions;
    uint32_t FCloseStatusCode = 0;
    std::string FCloseStatusDescription;
    std::atomic<THxWebSocketState> FState{sClosed};
    bool FLastSendFinal = true;
    THxWebSocketFrameType FSendMessageType = ftContinue;
    // The UTF-8 check of the text message being sent, carried across its sends.
    uint8_t FSendUtf8Need = 0;
    uint8_t FSendUtf8Low = 0x80;
    uint8_t FSendUtf8High = 0xBF;
    THxWebSocketMessageType FReceiveMessageType = mtBinary;
    THxEventCallMode FEventsCallMode = ecAsynchronous;
    bool FMaskFrames = true;
    TBytes FSendBuffer;
    int32_t FSendBufferCount = 0;
    TBytes FReceiveBuffer;
    int32_t FReceiveReadPos = 0;
    int32_t FReceiveCount = 0;
    // The incoming message: open (a data frame without FIN came), its bytes so far,
    // and the UTF-8 check of a text message carried across its frames.
    bool FReceivingMessage = false;
    int64_t FReceivedMessageSize = 0;
    int32_t FReceivedFragments = 0;
    uint8_t FUtf8Need = 0;
    uint8_t FUtf8Low = 0x80;
    uint8_t FUtf8High = 0xBF;
    // The close code the receive path's own failure sends.
    uint16_t FRefuseCode = 0;
    // The receive path ended the link: the connection is released once its lock is
    // left (releasing joins the receive thread, which may be waiting for that lock).
    // Atomic: Connect's drain and the receive thread both take it once they have left
    // the lock, and only one of them may release.
    std::atomic<bool> FReleasePending{false};
    bool FPeerEnded = false;
    std::deque<std::unique_ptr<THxWebSocketDataFrame>> FReceivedFrames;
    // The queue's counts (changed under ReceiveLock, read by the receive path without
    // it), whether its last message is still arriving, and the receive path's drop of
    // a message that found the queue full while closing.
    std::atomic<int64_t> FQueuedBytes{0};
    std::atomic<int32_t> FQueuedCount{0};
    std::atomic<bool> FQueueTailOpen{false};
    std::atomic<int64_t> FQueuedPeakBytes{0};
    std::atomic<int32_t> FQueuedPeakCount{0};
    std::atomic<bool> FHeldBack{false};
    bool FDroppingMessage = false;
    // A reader dropped an unfinished message whose later fragments may still come:
    // they are dropped too, up to its last (under ReceiveLock).
    bool FDroppingCutMessage = false;
    // Set while Connect's drain reads: EnsureReceived then takes only what came ahead
    // (BufferedAhead), never the socket's bytes.
    bool FBufferedOnly = false;
    // Bytes came ahead that no notification will tell of: a drain stopped at a full
    // queue, or a notification met the receive path busy (see ReadHeldAhead).
    std::atomic<bool> FAheadHeld{false};
    // The client has begun to let go of the connection itself (Close, a release):
    // the TLS session's failures from then on are not the link's.
    std::atomic<bool> FReleasingOwn{false};
    // The close held back while a connection is taken over, or while what came ahead
    // of it waits unread (see TransportClosed): closes are held, one came, and the
    // handover is still going on.
    std::mutex FCloseHoldLock;
    bool FHoldClose = false;
    bool FCloseHeld = false;
    bool FHandingOver = false;
    // Releases of the connection under way (ReleaseConnection): a close they cause is
    // told once they are over, never inside them.
    int32_t FReleaseHolds = 0;
    // The client failed the link (a frame that breaks the protocol, a message over a
    // bound): nothing more of the server's is read, its close frame included (under
    // FReadLock).
    bool FLinkFailed = false;
    std::mutex FRoomLock;
    std::condition_variable FRoomCond;
    TCriticalSection FReceiveLock;
    TEvent FDataReceivedEvent{true, false};
    // Counts frames queued (and wake-ups of SetAllEvents), for readers that wait for
    // the rest of a message while earlier frames keep DataReceivedEvent set.
    std::mutex FArrivalLock;
    std::condition_variable FArrivalCond;
    uint64_t FArrivals = 0;
    std::deque<THxWebSocketControlMessageType> FPendingControlMessages;
    std::atomic<uint32_t> FPingSentTick{0};
    std::atomic<uint32_t> FPongReceivedTick{0};
    TEvent FPongEvent{true, false};
    std::atomic<bool> FInternalAbort{false};
    TEvent FClosedEvent{true, false};
    mutable TCriticalSection FStateLock;
    TCriticalSection FSendLock;
    TCriticalSection FConnectLock;
    // A Connect between its set-up and its take-over of the connection, which it waits
    // for without ConnectLock (a Close or Abort of another thread must not wait for the
    // server with it), and whether a Close or Abort ended it meanwhile (under ConnectLock).
    bool FConnectInFlight = false;
    bool FConnectCancelled = false;
    // The request of that Connect, kept alive under this lock (taken alone) while a
    // Close or Abort aborts it.
    std::mutex FConnectingLock;
    THxHttpWebRequest* FConnectingRequest = nullptr;
    // The handler passes of the connection's readers (see HookConnection); the lock is
    // taken alone.
    std::mutex FPassLock;
    std::condition_variable FPassCond;
    uint64_t FPassGeneration = 0;
    int32_t FPasses = 0;
    // Serialises the receive path: the receive thread and Connect's drain.
    std::mutex FReadLock;
    // Held by a delivery of the connection's data while it closes the connection, and
    // by FreeConnection before it lets go: the connection outlives that close.
    TCriticalSection FReleaseLock;
    std::unique_ptr<THash_SHA1> FSha1;
    std::unique_ptr<THxWebHeaderCollection> FResponseHeaders;
    std::unique_ptr<THxWebSocketClientOptions> FOptions;
    std::unique_ptr<THxWebProxy> FProxy;
    std::unique_ptr<THxSSLClientOptions> FSSLOptions;
    std::unique_ptr<THxHeartBeatOptions> FHeartBeatOptions;
    std::unique_ptr<THxWatchDogOptions> FWatchDogOptions;
    std::unique_ptr<THxWSConnectionIntervalThread> FIntervalThread;
    std::unique_ptr<Exception> FPendingAsyncError;
    std::shared_ptr<THxWebSocketLiveness> FLiveness;
    std::atomic<bool> FDestroying{false};
    // The deadline of the send in progress (under SendLock; -1: none) and the watch
    // that holds it.
    int64_t FSendDeadline = -1;
    std::unique_ptr<THxWSWriteWatch> FWriteWatch;
    // Set by the watch when it ends a write; the thread whose write it was reports
    // the time-out, and no other thread reports what the shut socket did to it.
    std::atomic<bool> FWriteTimedOut{false};
    std::atomic<uint64_t> FWriteTimeoutThread{0};
    // The thread running the receive loop, whose direct deliveries (ecDirectly) run on
    // it: a Close of theirs cannot wait there for the server's answer, which only that
    // loop reads once the handler has returned.
    std::atomic<uint64_t> FReceiveLoopThread{0};
    // How long a caller waits for the close the watch started (it joins the receive
    // thread, which the shut socket releases at once).
    static constexpr uint32_t WriteWatchCloseMs = 5000;
    static constexpr int32_t MinWriteTimeoutMs = 1000;
    // The close frame received: frames behind it are not read (under FReadLock).
    bool FCloseFrameReceived = false;
    // Ends the link when the answer to a Close of a handler the receive loop runs has
    // not come by that Close's deadline (armed under SendLock while the client's
    // connection is the one it watches: FreeConnection disarms it first). Its own lock
    // is taken last of all: the link's end disarms it from any thread.
    std::mutex FCloseWatchLock;
    std::unique_ptr<THxWSWriteWatch> FCloseWatch;
    void DisarmCloseWatch();
};

class THxWebSocketClientUtils {
public:
    THxWebSocketClientUtils() = delete;
    // The client an option object belongs to; null for any other object.
    static THxWebSocketClient* GetOwnerClient(const TObject* obj);
};

// A process-wide replacement of the client's random source for tests; a null result
// stands for a missing source. An empty function restores the shared source.
void SetWebSocketRandomSourceHook(std::function<std::shared_ptr<IHxRandom>()> hook);

// The unit: the cloner of WebSocketException and the published properties.
void HxWebSocketClientInitialize();
void HxWebSocketClientFinalize();

} // namespace tessaly
