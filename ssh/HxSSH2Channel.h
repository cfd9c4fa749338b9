#pragma once
// One channel of an SSH-2 connection: a byte stream each way under flow control. Data
// leaves in messages no larger than the server's maximum packet and within the window
// the server gave; what arrives goes into the receive buffer, and window is given back
// a whole WindowSize at a time once 16,384 bytes or fewer remain (never during a key
// re-exchange: the connection gives it back when the exchange ends). Channel requests
// go both ways: the nine this side sends, and the server's, answered by the table in
// ProcessChannelRequest.
//
// Threads: the owner writes (one writer at a time) and closes; the receive thread
// delivers messages, answers requests and gives window back. No message of this channel
// follows its CLOSE: the CLOSE, data, EOF and window adjustments leave under SendLock,
// which a writer holds across its send, and each checks the closed state under it.
// The receive thread never waits for SendLock (a writer may be blocked on a peer that
// stopped reading, and the receive thread must go on reading): when a writer holds it,
// the CLOSE or window adjustment the receive thread owes is left pending and the
// holder sends it before it lets go. Both windows are counted under WindowLock, held
// only to read or change them. Lock order: ReceiveLock, then SendLock (only tried by the
// receive thread; a data event of the owner's may write), then the channel's lock, then
// the connection's send lock; WindowLock is taken last. WriteData holds no lock while
// it waits for window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/HxReaderWriter.h"
#include "ssh/HxClient.h"
#include "ssh/HxSSHUtils.h"

namespace tessaly {

class TSsh2Connection;
class TSsh2SendGate;

namespace SshChannel {
constexpr uint8_t MsgChannelOpen = 90;
constexpr uint8_t MsgOpenConfirmation = 91;
constexpr uint8_t MsgOpenFailure = 92;
constexpr uint8_t MsgWindowAdjust = 93;
constexpr uint8_t MsgData = 94;
constexpr uint8_t MsgExtendedData = 95;
constexpr uint8_t MsgEof = 96;
constexpr uint8_t MsgClose = 97;
constexpr uint8_t MsgRequest = 98;
constexpr uint8_t MsgSuccess = 99;
constexpr uint8_t MsgFailure = 100;
// The reasons of an open-failure reply.
constexpr int32_t ReasonProhibited = 1;
constexpr int32_t ReasonConnectFailed = 2;
constexpr int32_t ReasonUnknownType = 3;
constexpr int32_t ReasonResourceShortage = 4;
// Window is given back when this little or less remains.
constexpr int64_t WindowLowMark = 16384;
// Window is given back only while fewer received bytes than this many windows wait
// unread: a reader that stops (a forwarded client that takes nothing) holds what the
// server may send at that plus one window, where it grew without bound.
constexpr int64_t UnreadWindows = 4;
// A writer waits while the messages a key exchange holds back reach this many bytes:
// held, they are memory, and a server that never ends the exchange (but granted a
// window of up to 4 GiB) had every write taken into it at once.
constexpr int64_t HeldLimit = int64_t(1) << 20;
constexpr const char* SimpleRequest = "simple@putty.projects.tartarus.org";
} // namespace SshChannel

// A channel message the channel cannot take as sent (data past the window it granted,
// larger than the packets it announced, or malformed): the server broke the channel
// protocol, and the connection ends the whole session with this text, since a stream
// with a hole in it or a server that ignores flow control cannot be trusted to go on.
class ESshChannelViolation : public EHxError {
    TESSALY_EXCEPTION(ESshChannelViolation, EHxError)
public:
    using EHxError::EHxError;
    template <class... Args>
    static ESshChannelViolation CreateFmt(std::string_view format, THxErrorCode code, const Args&... args) {
        return ESshChannelViolation(Format(format, args...), code);
    }

protected:
    ESshChannelViolation(std::string message, THxErrorCode code) : EHxError(std::move(message), code) {}
};

class TSsh2Channel : public TSshChannel {
    TESSALY_CLASS(TSsh2Channel, TSshChannel)
public:
    TSsh2Channel(TSsh2Connection* connection, THxChannelType channelType, int32_t remoteId,
                 uint32_t remoteWindow, uint32_t remoteMaxPacket);
    ~TSsh2Channel() override;

    // Count bytes from buffer[offset]; waits for window at most Timeout ms each time
    // (seTimeoutSession), and no later than the calling thread's write limit. Returns
    // what went out: less than count when the channel closes meanwhile, the transport
    // fails or that limit passes.
    int32_t WriteData(const TBytes& buffer, int32_t offset, int32_t count) override;
    // Sends CHANNEL_CLOSE once (when open), marks the channel closed and wakes readers
    // and writers.
    void Close() override;
    void AdjustWindow() override;
    void KeysRenewed() override;
    void NotifyClosed() override;
    void ProcessMessage(uint8_t code, TSSH2DataReader& reader) override;

    void SendEof();
    void SendChannelPacket(TSSHDataStream& stream);
    void ProcessOpenReply(uint8_t code, TSSH2DataReader& reader);
    int32_t GetLocalWindow();
    uint32_t GetRemoteWindow();
    void SetOnDataReceived(std::function<void(TObject* Sender)> handler);
    // Under the lock NotifyClosed runs under (the detach).
    void SetOnClose(std::function<void(TSsh2Channel* Sender)> handler);
    void SetEvents(TSsh2ChannelEvents events);

    // Requests to the server; none waits for a reply.
    void SendEnv(const std::string& name, const std::string& value);
    void SendPtyRequest(const THxTerminalInfo& info);
    void SendWindowChange(const THxTerminalInfo& info);
    void SendShell();
    void SendExec(const std::string& command);
    void SendSubsystem(const std::string& name);
    void SendBreak(uint32_t milliseconds);
    void SendExitStatus(int32_t status);
    void SendKeepAlive();
    // Raises when the server's request of this type is not allowed here.
    void CheckRequestAllowed(const std::string& requestType, bool& closeAfter);

    THxTerminalInfo TerminalInfo;
    int32_t ExitStatus = 0;
    std::function<void(TSsh2Channel* Sender)> OnClose;
    std::function<void(int32_t& Status)> OnGetExitStatus;
    int64_t LocalWindowIncrement() const { return FLocalWindowIncrement; }
    uint32_t RemoteMaxPacket() const { return FRemoteMaxPacket; }

    // Set by the connection when the channel opens or is accepted.
    void SetRemote(int32_t remoteId, uint32_t remoteWindow, uint32_t remoteMaxPacket);

private:
    // The CLOSE and window adjustment owed, sent under SendLock: waiting for it, or
    // (wait false) only when it is free, the holder then running them before it leaves.
    void RunPending(bool wait);
    void SendPendingLocked(bool& closeNow);
    // Sends whatever the closed state, without the channel's lock held during the send;
    // detachedToo: also over the connection a detached channel belonged to; mayOwe:
    // owed when another thread is sending (TSsh2Connection::SendOrOwePayload).
    void SendNow(TSSHDataStream& stream, bool detachedToo = false, bool mayOwe = false);
    void ProcessChannelRequest(TSSH2DataReader& reader);
    // CHANNEL_DATA and CHANNEL_EXTENDED_DATA: both count against the window; only the
    // first reaches the reader.
    void ProcessData(TSSH2DataReader& reader, bool extended);
    void ReportExitStatus();
    void SendRequest(const std::string& type, bool wantReply,
                     const std::function<void(TSSHDataStream&)>& fields);
    TSsh2Connection* Connection2();
    // The unread bytes at which window is held back: UnreadWindows windows, or more
    // than a reader waits for.
    int32_t UnreadCap() const;
    // Waits (as for window) while the connection holds HeldLimit bytes or more for a key
    // exchange; false when the writer's own limit ended the wait.
    bool WaitForHeldMessages();
    // Waits for the event within the session's time-out and the writer's own limit:
    // false when the writer's limit ended it, seTimeoutSession when the session's did.
    bool WaitWithinWriteBounds(TEvent& event);

    TSsh2Connection* FSsh2Connection;
    // The connection's: a send reaches FSsh2Connection only through it.
    std::shared_ptr<TSsh2SendGate> FSendGate;
    int64_t FLocalWindowIncrement;
    int64_t FLocalWindow;
    uint32_t FRemoteWindow;
    uint32_t FRemoteMaxPacket;
    // The largest data message we announced.
    int32_t FLocalMaxPacket;
    TSSH2DataStream FDataStream{1024};
    TSSH2DataStream FAdjustStream{32};
    TBytes FReceiveScratch;
    TEvent FWindowEvent{true, false};
    // Set when a key exchange ends or the channel closes: a writer waiting for the held
    // messages to leave goes on.
    TEvent FHeldEvent{true, false};
    TCriticalSection FSendLock;
    TCriticalSection FWindowLock;
    TCriticalSection FReceiveLock;
    // Under the channel's lock: a CLOSE owed (the channel counts as closed already) and
    // a window adjustment owed.
    bool FClosePending = false;
    bool FAdjustPending = false;
};

} // namespace tessaly
