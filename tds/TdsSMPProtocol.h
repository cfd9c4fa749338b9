#pragma once
// The session multiplexer under MARS: every TDS packet of a MARS connection (after
// the login) travels as the payload of one DATA packet of an SMP session, each session
// with its own sequence numbers and a small sliding window per direction.
//
// The multiplexer works on two callbacks, not on a socket: the protocol object hands
// it its own transport writes and reads, so SMP runs inside whatever protects the
// transport (TLS included) without knowing of it.
//
// Threads: any number of threads may read their own sessions and write at once. One
// of them at a time receives from the transport (a whole SMP packet: header, then
// payload) and hands what arrives to its session: straight into its own read when
// the data is its own, else into that session's queue, waking the others. A thread
// whose data is queued takes it without waiting for the transport.
//
// Locks, taken only in this order: FQueueLock (the queues, the pending direct read and
// who receives), FLock (the session table), FWriteLock (one SMP packet at a time goes
// to the transport, with the header counters it carries). No lock is held while the
// transport is read. FWriteLock is held while the transport is written (a packet goes
// whole or the stream fails): a writer waits for it no longer than its own limit, so a
// server that stops reading holds each writer to its own bound, not to another's.
//
// Every wait for the peer (for data of a session, for the window to open) ends at the
// receive time-out with ESMPTimeout, raised between two SMP packets, so the transport
// stays in step and only that session is lost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/QvTypes.h"
#include "runtime/RtlException.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"

namespace tessaly {

namespace TdsSMPProtocolConsts {
constexpr const char* SSessionEstablished = "Session is established";
constexpr const char* SSessionNotEstablished = "Session is not established";
constexpr const char* SSMIDNotValid = "SMID is not valid";
constexpr const char* SSIDNotValid = "SID is not valid";
constexpr const char* SHighWaterForSendNotValid = "HighWaterForSend is not valid";
constexpr const char* SLengthNotValid = "Length is not valid";
constexpr const char* SSequenceNotValid = "Sequence number is not valid";
constexpr const char* SFlagNotValid = "Flag is not valid";
constexpr const char* SSessionIdNotFound = "Session ID is not found";
constexpr const char* SInvalidDataCallbacks = "Invalid data callback methods";
constexpr const char* SNumberOfOpenSessionsExceeded =
    "The number of open sessions for the connection is exceeded";
constexpr const char* SWriteError = "Write error";
constexpr const char* SReadError = "Read error";
constexpr const char* STimeoutExpired = "Timeout expired";
} // namespace TdsSMPProtocolConsts

TESSALY_DECLARE_EXCEPTION(ESMPError, Exception)
// Nothing arrived for the session within the receive time-out. Raised only between
// two SMP packets: the connection is still in step, the session is not.
TESSALY_DECLARE_EXCEPTION(ESMPTimeout, ESMPError)

// The 16-byte header, little-endian on the wire.
struct TSMPPacketHeader {
    static constexpr int32_t Size = 16;
    static constexpr uint8_t SMIDValue = 0x53;
    static constexpr uint8_t FlagSyn = 0x01;
    static constexpr uint8_t FlagAck = 0x02;
    static constexpr uint8_t FlagFin = 0x04;
    static constexpr uint8_t FlagData = 0x08;

    uint8_t SMID = SMIDValue;
    uint8_t Flags = 0;
    uint16_t SID = 0;
    uint32_t Length = Size;
    uint32_t SeqNum = 0;
    uint32_t Wndw = 0;

    void WriteTo(uint8_t* p) const;
    static TSMPPacketHeader ReadFrom(const uint8_t* p);
    // Whether the first count bytes (count below Size allowed) can begin a header a
    // client takes from its server: SMID 0x53, an ACK, FIN or DATA, and a length that
    // fits the flag and maxPayload.
    static bool PrefixValid(const uint8_t* p, int32_t count, int32_t maxPayload);
};

enum TSMPSessionState : uint8_t { ssEstablished, ssFinReceived, ssFinSent, ssClosed };

// Count bytes from data + offset written; anything but count is a failure.
using TSMOnSendData = std::function<int32_t(const uint8_t* data, int32_t offset, int32_t count)>;
// 1..count bytes read into data + offset; 0 when the receive time-out passed with
// nothing read; below 0 when the connection failed or ended.
using TSMOnReceiveData = std::function<int32_t(uint8_t* data, int32_t offset, int32_t count)>;

// True when the transport has data within timeoutMs (a wait shorter than a receive's).
using TSMOnWaitData = std::function<bool(int32_t timeoutMs)>;

// Payload bytes of a session that nobody has read yet. The SSH channels' data
// handler has a class of the same name, and one program links both: each type keeps
// its own namespace, or the linker would let one's destructor free the other's
// objects.
namespace TdsSMP {
struct TDataPacket {
    TBytes Data;
    int32_t Pos = 0;
};
} // namespace TdsSMP

class TSMPProtocol;

class TSMPSession : public TObject {
    TESSALY_CLASS(TSMPSession, TObject)
public:
    static constexpr uint32_t InitialWindow = 4;

    TSMPSession(TSMPProtocol* owner, uint16_t sid) : FOwner(owner), FSID(sid) {}

    // Sends SYN; the peer does not answer it, so the session counts as established.
    void Open();
    // Sends FIN: ssFinSent, or ssClosed when the peer's FIN came first.
    void Close();
    // An ACK when the window grew by two or more since it was last announced.
    void SendAck();
    // One DATA packet (count > 0), after waiting for the peer's window to admit it.
    void Write(const uint8_t* data, int32_t offset, int32_t count);
    // Checks a received header and takes the packet's payload (by the receiving
    // thread).
    void CheckPacket(const TSMPPacketHeader& header);

    uint16_t SID() const { return FSID; }
    TSMPSessionState State() const { return FState.load(std::memory_order_acquire); }
    uint32_t SeqNumForSend() const { return FSeqNumForSend.load(std::memory_order_acquire); }
    uint32_t HighWaterForSend() const { return FHighWaterForSend.load(std::memory_order_acquire); }
    uint32_t SeqNumForRecv() const { return FSeqNumForRecv; }
    uint32_t HighWaterForRecv() const { return FHighWaterForRecv.load(std::memory_order_acquire); }
    uint32_t LastHighWaterForRecv() const { return FLastHighWaterForRecv.load(std::memory_order_acquire); }
    // Received bytes queued for a later read.
    int64_t QueuedBytes();

private:
    friend class TSMPProtocol;
    // Under the write lock: the counters of a header and the bytes it goes out with.
    void BuildHeader(uint8_t* header, uint8_t flags, int32_t length);
    void SendControl(uint8_t flags);
    // From the queue into data + offset (under the queue lock); 0 when it is empty.
    int32_t TakeQueued(uint8_t* data, int32_t offset, int32_t count);
    // One read delivered data: the window grows by one and the peer may hear of it.
    void Consumed();

    TSMPProtocol* FOwner;
    std::atomic<uint32_t> FSeqNumForSend{0};
    std::atomic<uint32_t> FHighWaterForSend{InitialWindow};
    uint32_t FSeqNumForRecv = 0;
    std::atomic<uint32_t> FHighWaterForRecv{InitialWindow};
    std::atomic<uint32_t> FLastHighWaterForRecv{InitialWindow};
    std::atomic<TSMPSessionState> FState{ssClosed};
    uint16_t FSID;
    // Closed by this side with no reader left: removed once the peer's FIN arrives.
    std::atomic<bool> FAbandoned{false};
    TBytes FSendBuffer;
    std::deque<TdsSMP::TDataPacket> FReceivedPackets;
    // The read in progress of the receiving thread, if it is this session's: a DATA
    // payload goes straight there.
    uint8_t* FReadDest = nullptr;
    int32_t FReadCount = 0;
    int32_t FReadDone = 0;
};

class TSMPProtocol : public TObject {
    TESSALY_CLASS(TSMPProtocol, TObject)
public:
    static constexpr int32_t MaxSessions = 65535;

    TSMPProtocol(TSMOnSendData onSendData, TSMOnReceiveData onReceiveData);
    // Frees the sessions without sending anything.
    ~TSMPProtocol() override;
    TSMPProtocol(const TSMPProtocol&) = delete;
    TSMPProtocol& operator=(const TSMPProtocol&) = delete;

    // The smallest free id, opened with SYN.
    int32_t OpenSession();
    void Write(int32_t sid, const uint8_t* data, int32_t offset, int32_t count);
    // 1..count bytes of the session; 0 once the session stopped being established.
    int32_t Read(int32_t sid, uint8_t* data, int32_t offset, int32_t count);
    // The same, waiting at most limitMs (at least 0) when that ends before the receive
    // time-out does.
    int32_t ReadWithin(int32_t sid, uint8_t* data, int32_t offset, int32_t count, int64_t limitMs);
    // FIN on the session. It is removed at once when the peer had closed it already,
    // else when the peer's FIN arrives; data the peer still sends for it is dropped.
    void CloseSession(int32_t sid);
    // FIN on every session (the first failure ends the round and is swallowed), then
    // every session removed.
    void CloseAllSessions() noexcept;
    TSMPSession* FindSession(int32_t sid);
    int32_t SessionCount();
    // Received bytes of the session queued for a later read; 0 for a session no longer
    // in the table. Safe against the receiving thread removing the session meanwhile.
    int64_t SessionQueuedBytes(int32_t sid);
    // The session is in the table and neither side has ended it (no FIN sent or
    // received): a request can still go out on it.
    bool SessionEstablished(int32_t sid);

    // Receives one SMP packet and hands it to its session.
    void ReadPacket();
    // While nobody receives: hands out the packets already waiting on the transport, at
    // most maxPackets, stopping between two packets at the deadline or once nothing more
    // waits. A failure of the stream is raised (and Failed); a wait that ends between two
    // packets is none.
    void ReadWaiting(std::chrono::steady_clock::time_point deadline, int32_t maxPackets);
    // The stream failed under the multiplexer (its end, a reset, a read or write error,
    // a packet it cannot take): nothing more can be sent or read through it.
    bool Failed() const { return FFailed.load(std::memory_order_acquire); }
    void WritePacket(const uint8_t* buffer, int32_t count);

    // The bound of every wait for the peer, in milliseconds; 0 waits as long as the
    // transport's own time-out lets each receive wait.
    int32_t ReceiveTimeoutMs() const { return FReceiveTimeoutMs.load(std::memory_order_acquire); }
    // Lets a wait end at its deadline even while the transport would wait longer.
    void SetOnWaitData(TSMOnWaitData handler) { FOnWaitData = std::move(handler); }
    void SetReceiveTimeoutMs(int32_t value) { FReceiveTimeoutMs.store(value, std::memory_order_release); }
    // The most payload bytes one DATA packet may carry: one TDS packet of the size the
    // login negotiated. A longer one is refused before anything is read or allocated.
    int32_t MaxPayload() const { return FMaxPayload.load(std::memory_order_acquire); }
    void SetMaxPayload(int32_t value) { FMaxPayload.store(value, std::memory_order_release); }

private:
    friend class TSMPSession;
    using TClock = std::chrono::steady_clock;
    using TQueueGuard = std::unique_lock<std::mutex>;

    TClock::time_point Deadline() const;
    // A turn on the transport: the write lock, given back when the turn goes.
    class TWriteTurn {
    public:
        explicit TWriteTurn(TEvent* lock) : FLock(lock) {}
        TWriteTurn(TWriteTurn&& other) noexcept : FLock(other.FLock) { other.FLock = nullptr; }
        TWriteTurn(const TWriteTurn&) = delete;
        TWriteTurn& operator=(const TWriteTurn&) = delete;
        ~TWriteTurn() {
            if (FLock != nullptr)
                FLock->SetEvent();
        }

    private:
        TEvent* FLock;
    };
    // The write lock, waited for until the deadline at most (after it ESMPTimeout, and
    // the stream Failed).
    TWriteTurn LockWrite(TClock::time_point deadline);
    int32_t ReadUntil(int32_t sid, uint8_t* data, int32_t offset, int32_t count, TClock::time_point deadline);
    // Waits until `done` holds (checked under the queue lock) or this thread may
    // receive; then receives one packet, with `direct` as the read a payload of
    // `session` may go straight into. Answers the bytes delivered there.
    template <class Done>
    int32_t ReceiveOrWait(TQueueGuard& guard, TClock::time_point deadline, Done done, TSMPSession* session,
                          uint8_t* direct, int32_t count);
    // One packet within the deadline (by the receiving thread, no lock held).
    void ReadPacketUntil(TClock::time_point deadline);
    // Count bytes; atPacketStart lets a receive that timed out before the first byte
    // be a time-out instead of a broken connection.
    void ReadData(uint8_t* buffer, int32_t count, bool atPacketStart);
    void DiscardData(int32_t count);
    void RemoveIfClosed(TSMPSession* session);

    std::vector<std::unique_ptr<TSMPSession>> FSessions;
    std::mutex FQueueLock;
    std::condition_variable FQueueChanged;
    bool FReceiving = false;
    TCriticalSection FLock;
    // Taken by a wait for the event (bounded), given back by setting it.
    TEvent FWriteLock{false, true};
    TSMOnSendData FOnSendData;
    TSMOnReceiveData FOnReceiveData;
    TSMOnWaitData FOnWaitData;
    std::atomic<int32_t> FReceiveTimeoutMs{0};
    std::atomic<int32_t> FMaxPayload{32767};
    std::atomic<bool> FFailed{false};
};

} // namespace tessaly
