#pragma once
// The TDS packet layer: one protocol object per database connection. It creates the
// transport, serialises requests (Lock), cuts a message built in a write buffer into
// packets of the negotiated size, reads and checks packet headers and bodies, and
// keeps the negotiated version, packet size and server code page.
//
// Writing never copies: each packet's header goes into the 8 bytes in front of its
// piece of the message body, inside the write buffer, and header and body are sent
// together; a buffer that has been sent cannot be sent again unchanged.
//
// Reading: ReadPacket takes one 8-byte header and checks it before any body byte is
// read; ReceiveBuffer then reads that packet's body. Whoever receives holds the
// background reader's lock for the whole packet, so the caller's thread and the
// reader thread never receive at once. ResponseComplete is shared by both threads.
//
// A command context owns one request at a time: its write buffer, its read buffer,
// and the packet operations the read buffer calls. The token stream and the request
// writers build on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/MemData.h"
#include "dataset/MemDataBlob.h"
#include "dataset/MemDataStringHeap.h"
#include "dataset/QvParamDesc.h"
#include "datatypes/QvTimeStamp.h"
#include "runtime/CLREncoding.h"
#include "runtime/QvSQLParser.h"
#include "runtime/RtlBcd.h"
#include "runtime/RtlByteCursor.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"
#include "tds/Tds7Net.h"
#include "tds/TdsLocale.h"
#include "tds/TdsNet.h"
#include "tds/TdsNumeric.h"
#include "tds/TdsProcParamCache.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class TQvIOHandler;

// ---- packets

// The 8-byte header in front of every packet (Length big-endian on the wire).
struct TTDSPacketHeader {
    static constexpr int32_t Size = 8;
    uint8_t Type = 0;
    uint8_t Status = 0;
    uint16_t Length = 0;
    uint16_t SPID = 0;
    uint8_t PacketID = 0;
    uint8_t Window = 0;

    void WriteTo(uint8_t* p) const;
    static TTDSPacketHeader ReadFrom(const uint8_t* p);
};

namespace TdsPacketTypes {
constexpr uint8_t SqlBatch = 0x01;
constexpr uint8_t Rpc = 0x03;
constexpr uint8_t Reply = 0x04;
constexpr uint8_t Attention = 0x06;
constexpr uint8_t TransactionManager = 0x0E;
constexpr uint8_t Login7 = 0x10;
constexpr uint8_t Sspi = 0x11;
constexpr uint8_t PreLogin = 0x12;
} // namespace TdsPacketTypes

// Packet status bits.
constexpr uint8_t TdsStatusEndOfMessage = 0x01;
constexpr uint8_t TdsStatusResetConnection = 0x08;

// A transport's wait for data that ends this much or more before its limit without
// data is the transport's end or failure (a broken SSH session wakes its waiters at
// once), not the limit: the read that follows reports it.
constexpr int64_t TdsEarlyWakeMarginMs = 50;

// ---- versions

namespace TdsVersions {
constexpr uint32_t Tds50 = 0x05000000;
constexpr uint32_t Tds70 = 0x70000000;
constexpr uint32_t Tds71 = 0x71000001;
constexpr uint32_t Tds72 = 0x72090002;
constexpr uint32_t Tds73A = 0x730A0003;
constexpr uint32_t Tds73B = 0x730B0003;
constexpr uint32_t Tds74 = 0x74000004;
} // namespace TdsVersions

// The version value of a 16-bit code (major byte, minor byte); "Unknown protocol
// version %X" for any other code.
uint32_t TdsVersionOfCode(uint16_t code);
// The 16-bit code of a version value (both 7.3 values give 0x0703).
uint16_t TdsCodeOfVersion(uint32_t version);

// ---- login settings (filled by the connector before each login)

struct TTDSConnectionSettings {
    std::string UserName;
    std::string Password;
    std::string ApplicationName;
    std::string InstanceName;
    std::string ServerName;
    std::string Language;
    std::string Database;
    bool IntegratedSecurity = false;
    std::string Domain;
    int32_t Port = 0;
    bool TrustServerCertificate = false;
    bool TrustSelfSignedCertificate = false;
    // The name the server's certificate must carry; empty: the server's own name.
    std::string HostNameInCertificate;
    // A PEM or DER file of certificates trusted beside the system roots.
    std::string ServerCertificate;
    // TLS 1.0 and 1.1 (and 3DES) besides TLS 1.2, for servers too old for it.
    bool AllowLegacyTls = false;
    bool MultipleActiveResultSets = false;
    bool ReadOnlyIntent = false;
    std::string Charset;
};

// ---- events

// One server message (ERROR or INFO token).
struct TTDSServerErrorContext {
    int32_t Number = 0;
    int32_t LineNumber = 0;
    uint8_t State = 0;
    uint8_t Class = 0;
    std::string MsgText;
    std::string ServerName;
    std::string ProcName;
    // The calls of the request the reply had ended before this message came.
    int32_t Call = 0;
};
using TTDSServerErrorContextArray = std::vector<TTDSServerErrorContext>;

using TTDSOnSocketError = std::function<void(int32_t errorCode, const std::string& msg, TObject* component)>;
using TTDSOnServerError = std::function<void(const TTDSServerErrorContextArray& errors, TObject* component)>;
using TTDSOnServerInfo = std::function<void(const TTDSServerErrorContext& info, TObject* component)>;
using TTDSOnProtocolEvent = std::function<void(const std::vector<Variant>& data)>;

// ---- the protocol

class TTDSProtocol : public TObject {
    TESSALY_CLASS(TTDSProtocol, TObject)
public:
    static constexpr int32_t MinPacketSize = 512;
    static constexpr int32_t MaxPacketSize = 32767;
    // TCP keepalive of the database connection: a peer that went away ends any wait,
    // even one without a receive time-out (command time-out 0).
    static constexpr int32_t KeepAliveIdleSeconds = 30;
    static constexpr int32_t KeepAliveIntervalSeconds = 1;
    static constexpr int32_t KeepAliveProbes = 10;

    // Builds the protocol, then its virtual Init (descendants add their own parts).
    template <class T, class... Args> static std::unique_ptr<T> Create(Args&&... args) {
        std::unique_ptr<T> protocol(new T(std::forward<Args>(args)...));
        static_cast<TTDSProtocol*>(protocol.get())->Init();
        return protocol;
    }
    // Ends background reading (shutting down a connection a pass still reads from), then
    // disconnects. A descendant disconnects its own parts in its own destructor.
    ~TTDSProtocol() override;
    TTDSProtocol(const TTDSProtocol&) = delete;
    TTDSProtocol& operator=(const TTDSProtocol&) = delete;

    // ---- transport
    // Creates the transport for the options set before: TLS through its I/O handler,
    // an SSH tunnel (whose own client goes through the HTTP tunnel or the proxy when
    // those are configured), the HTTP tunnel, or TCP (through the proxy when one is
    // configured). With both the TLS and the SSH options on, TLS runs inside the tunnel.
    virtual void CreateVio(const std::string& host, int32_t port);
    // Copies the settings, stores the events (the socket- and server-error handlers
    // are required), opens the transport and switches its keepalive on.
    virtual void Connect(const TTDSConnectionSettings& settings, bool encrypt,
                         TTDSOnSocketError onSocketError, TTDSOnServerError onServerError,
                         TTDSOnServerInfo onServerInfo);
    // Releases deferred statement handles, then frees the transport.
    virtual void Disconnect();
    virtual bool SupportsAttention() = 0;

    void Lock() { FLock.Enter(); }
    void Unlock() { FLock.Leave(); }
    TCriticalSection& LockObject() { return FLock; }

    int32_t GetTimeout();
    void SetTimeout(int32_t seconds);
    int32_t GetReceiveTimeout();
    void SetReceiveTimeout(int32_t seconds);
    // One limit for a whole exchange (the login with the session's set-up, a command):
    // every receive from the transport waits at most until it, whatever each packet's
    // own time-out allows, so a server that keeps sending a little at a time cannot
    // hold the caller past it. 0 seconds: none. The receive that finds it passed fails
    // with ETIMEDOUT.
    void SetDeadline(int32_t seconds);
    // The same limit at a monotonic tick (milliseconds) fixed before, for an exchange that
    // has what is left of a longer one (0: none); seconds is the bound it names.
    void SetDeadlineAt(uint64_t tickMs, int32_t seconds);
    void ClearDeadline() { FDeadlineMs.store(0, std::memory_order_release); }
    bool HasDeadline() const { return FDeadlineMs.load(std::memory_order_acquire) != 0; }
    // Milliseconds left before the nearer of the deadline and the limit of the command
    // whose reply this thread receives (at least 0); -1 without either.
    int64_t DeadlineLeftMs() const;
    // The seconds the nearer of the two was set for (for messages).
    int32_t DeadlineSeconds() const;
    // Milliseconds left of the limit of the command whose reply this thread receives
    // through a MARS session (at least 0); -1 without one.
    static int64_t SessionRequestLeftMs();

    // A read buffer that goes away while the background reader still receives its
    // reply: the rest of that reply can no longer be taken off the connection, so the
    // connection is shut down (which also ends the pass at once) and then closed.
    void AbandonReading(TTDSReadMemoryStream* stream);

    // ---- packets
    // Sends bytes 8..Size of the buffer as one message of packets. SessionID -1: not
    // in a MARS session. The writes end by the nearer of the deadline and limitSeconds
    // from now (the command's time-out; 0: none), on every road down to the socket. A
    // message cut there part-way cannot be finished nor cancelled: the connection is
    // marked broken (its transport shut down) and a SocketException says so, with
    // SRequestNotRead and ECONNABORTED for the command's limit, SDeadlinePassed and
    // ETIMEDOUT for the deadline. One of which nothing went out raises SDeadlinePassed
    // and ETIMEDOUT, a wait that ran out, and leaves the connection as it was.
    void WritePacket(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream, int32_t sessionID,
                     int32_t limitSeconds = 0);
    // Asks the server to put the session back to its state after login with the next
    // request (a pooled session handed to its next user): the first packet of the next
    // batch, call or transaction request carries the reset bit.
    // What is left of the command time-out of the call the connection serves (ms; -1:
    // none). Every wait of the call for the server counts against it, as its wait for
    // another thread's call did before it: the writes of its requests and the receives of
    // their replies, whichever thread receives them, while the client's own work between
    // them does not. Each request waits no longer than what is left, as well as no
    // longer than its own limit; the cancel of a request that ran out is no request of
    // the call, and its acknowledgement keeps its own limit.
    void SetCallBudget(int64_t ms) { FCallBudgetMs.store(ms, std::memory_order_release); }
    int64_t CallBudget() const { return FCallBudgetMs.load(std::memory_order_acquire); }
    void SpendCallBudget(int64_t ms);
    // Whether a statement that may begin a transaction its server does not announce went
    // to the server since the session's levels were last known to be none.
    bool LevelsInDoubt() const { return FLevelsInDoubt.load(std::memory_order_acquire); }
    void SetLevelsInDoubt(bool value) { FLevelsInDoubt.store(value, std::memory_order_release); }
    // The transactions the server announced it began: one begun while a call ran tells
    // that the call's transaction ended and another took its place, which a count of
    // the levels cannot tell.
    uint64_t TransactionBegins() const { return FTransactionBegins.load(std::memory_order_acquire); }
    void CountTransactionBegin() { FTransactionBegins.fetch_add(1, std::memory_order_acq_rel); }
    // The transaction ends the server announced, counted as the begins are.
    uint64_t TransactionEnds() const { return FTransactionEnds.load(std::memory_order_acquire); }
    void CountTransactionEnd() { FTransactionEnds.fetch_add(1, std::memory_order_acq_rel); }
    // Whether the server announces the end a COMMIT or ROLLBACK statement makes, as learnt
    // from a batch of the driver's own that ended a level it knew open: until one has run,
    // not known (and taken as not).
    enum TStatementEnds : uint8_t { seUnknown, seAnnounced, seSilent };
    TStatementEnds StatementEnds() const { return FStatementEnds.load(std::memory_order_acquire); }
    void SetStatementEnds(TStatementEnds value) { FStatementEnds.store(value, std::memory_order_release); }
    // The kinds of statement end (COMMIT, ROLLBACK) the driver's own batches have shown
    // announced: a server may announce one kind and not the other, and is known to
    // announce such ends only once both were shown.
    enum : uint8_t { skCommit = 1, skRollback = 2, skBoth = 3 };
    uint8_t StatementEndsShown() const { return FStatementEndsShown.load(std::memory_order_acquire); }
    void SetStatementEndsShown(uint8_t kinds) { FStatementEndsShown.store(kinds, std::memory_order_release); }
    void RequestSessionReset() {
        FProcParams.SessionReset();
        FResetPending.store(true, std::memory_order_release);
    }
    bool SessionResetPending() const { return FResetPending.load(std::memory_order_acquire); }
    // Receives and checks one packet header; the body is left for ReceiveBuffer.
    void ReadPacket(uint8_t& packetType, int32_t& dataLength, bool& isLast, int32_t sessionID);
    // Exactly count body bytes, then ResponseComplete := isLast.
    void ReceiveBuffer(uint8_t* buffer, int32_t count, bool isLast, int32_t sessionID);
    // One receive of 1..count bytes at buffer + offset.
    int32_t ReceiveBytes(uint8_t* buffer, int32_t offset, int32_t count, int32_t sessionID);
    virtual int32_t ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count);
    // The transport's Read, bounded by the deadline when one is set: then it returns
    // what has arrived (at least one byte) instead of waiting for all of count, and 0
    // with the transport's LastError ETIMEDOUT once the deadline has passed.
    int32_t ReadTransport(uint8_t* buffer, int32_t offset, int32_t count);
    virtual int32_t WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count);
    // Bytes of the server wait to be read while no reply is due: looked at before a
    // request goes out (sessionID as for the packets; -1 is the transport itself). Only
    // what can be seen without a wait or a request of its own: the transport's read-ahead
    // and a plain socket; a closed connection is no data.
    virtual bool UnaskedDataWaiting(int32_t sessionID);

    // ---- state
    bool IsMARS() const { return FSettings.MultipleActiveResultSets; }
    bool IsReady() const { return IsMARS() || ResponseComplete(); }
    bool ResponseComplete() const { return FResponseComplete.load(std::memory_order_acquire); }
    void SetResponseComplete(bool value) { FResponseComplete.store(value, std::memory_order_release); }
    // A reply broke the protocol: what follows on the wire is out of step with what
    // this side expects. The transport is shut down at once (a pass of the background
    // reader ends), nothing more is sent, and every later request raises "connection
    // is broken" until the connection is closed.
    void MarkBroken();
    bool Broken() const { return FBroken.load(std::memory_order_acquire); }
    // The connection can carry no further request: a reply broke it, a reply was left
    // unread, or, seen on a plain socket without a wait while no reply is due, the
    // server ended it, reset it or sent what no request asked for. Asked of a session
    // no request is using (a pool's, or one being closed).
    bool Unusable();
    // The longest an idle MARS connection's check reads what waits on its stream.
    static constexpr int32_t IdleCheckLimitMs = 1000;
    // While a TLS handshake runs inside PRELOGIN, the server's flights come in
    // PRELOGIN-typed packets as well as in tabular results.
    void SetAcceptPreLoginPackets(bool value) { FAcceptPreLoginPackets = value; }

    uint16_t PacketSize() const { return FPacketSize; }
    void SetPacketSize(uint16_t value) { FPacketSize = value; }
    uint32_t TdsVersion() const { return FTdsVersion; }
    void SetTdsVersion(uint32_t value) { FTdsVersion = value; }
    void SetProtocolVersion(uint16_t code) { FTdsVersion = TdsVersionOfCode(code); }
    void SetProtocolVersion(uint8_t major, uint8_t minor) {
        SetProtocolVersion(uint16_t(major << 8 | minor));
    }
    uint16_t GetProtocolVersion() const { return TdsCodeOfVersion(FTdsVersion); }

    // The server's code page; below 1 means 1252.
    void SetCodePage(int32_t codePage);
    int32_t GetCodePage() const { return FCodePage; }
    Encoding* GetEncoding() const { return FEncoding; }

    // The parameters of the procedures this session called (emptied by Connect and
    // Disconnect: a new login is a new session).
    TTDSProcParamCache& ProcParams() { return FProcParams; }

    void AddDeferredUnprepare(int32_t handle) { FDeferredUnprepares.push_back(handle); }
    bool HasDeferredUnprepares() const { return !FDeferredUnprepares.empty(); }
    const std::vector<int32_t>& DeferredUnprepares() const { return FDeferredUnprepares; }
    // Releases the statement handles whose release had to wait for an idle connection
    // (the TDS 7 protocol sends them); the list is emptied, also after a failure.
    virtual void UnprepareDeferred();

    // ---- reply tokens the protocol itself handles (login and session state); the
    // cursor holds the whole token body. Without a handler the token is passed over.
    virtual void ProcessLoginAck(TByteCursor& token) { (void)token; }
    virtual void ProcessEnvChange(TByteCursor& token) { (void)token; }
    virtual void ProcessSSPI(TByteCursor& token) { (void)token; }
    // Until the login is acknowledged a DONE's row count may be 4 or 8 bytes.
    bool LoginAcknowledged() const { return FLoginAcknowledged; }
    void SetLoginAcknowledged(bool value) { FLoginAcknowledged = value; }
    // GUIDs in text form are written with braces.
    bool GuidWithBraces() const { return FGuidWithBraces; }
    void SetGuidWithBraces(bool value) { FGuidWithBraces = value; }

    // ---- parts and options
    TTDSReader& Reader() { return *FReader; }
    TQvVio* Vio() const { return FVio.get(); }
    // The I/O handlers CreateVio made (null when none): the TLS one, and the SSH one
    // that it runs over when both sets of options are on.
    TQvIOHandler* SSLIOHandler() const { return FSSLIOHandler.get(); }
    TQvIOHandler* SSHIOHandler() const { return FSSHIOHandler.get(); }
    const TTDSConnectionSettings& Settings() const { return FSettings; }
    void SetOptions(THttpOptions* http, TProxyOptions* proxy, TSSLOptions* ssl, TSSHOptions* ssh);
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value) { FIPVersion = value; }

    const std::string& RoutingServer() const { return FRoutingServer; }
    uint32_t RoutingPort() const { return FRoutingPort; }
    bool RoutingRequested() const { return FRoutingRequested; }
    void SetRouting(const std::string& server, uint32_t port);

    const TTDSOnSocketError& OnSocketError() const { return FOnSocketError; }
    void SetOnSocketError(TTDSOnSocketError handler) { FOnSocketError = std::move(handler); }
    const TTDSOnServerError& OnServerError() const { return FOnServerError; }
    void SetOnServerError(TTDSOnServerError handler) { FOnServerError = std::move(handler); }
    const TTDSOnServerInfo& OnServerInfo() const { return FOnServerInfo; }
    void SetOnServerInfo(TTDSOnServerInfo handler) { FOnServerInfo = std::move(handler); }
    TTDSOnProtocolEvent OnCollationChanged;
    TTDSOnProtocolEvent OnDatabaseChanged;
    TTDSOnProtocolEvent OnLanguageChanged;
    TTDSOnProtocolEvent OnCharsetChanged;
    TTDSOnProtocolEvent OnPacketSizeChanged;
    TTDSOnProtocolEvent OnLoginAck;

protected:
    TTDSProtocol();
    virtual void Init() {}
    // Replaces the transport (tests give a prepared one); the old one is freed.
    void SetVio(std::unique_ptr<TQvVio> vio) { FVio = std::move(vio); }
    // The bytes of a MARS session (a session id other than -1); a protocol without
    // session multiplexing has none.
    virtual int32_t WriteSession(int32_t sessionID, const uint8_t* buffer, int32_t offset, int32_t count);
    virtual int32_t ReadSession(int32_t sessionID, uint8_t* buffer, int32_t offset, int32_t count);
    // Unusable's look at an idle MARS connection, its transport reads bounded by the
    // calling thread's limit: true when the multiplexer's stream failed.
    virtual bool MultiplexedStreamFailed(int32_t limitMs);
    // Outside MARS with no reply due: the transport's read-ahead holds bytes, or the
    // plain socket ended, was reset or holds bytes.
    bool StreamEndedOrUnasked();
    enum TPeek : uint8_t { psNothing, psData, psEnded };
    // The plain socket, looked at without a wait (psNothing on other transports).
    TPeek PeekSocket();
    // Up to count bytes waiting on the plain socket, copied without taking them and
    // without a wait: how many (0 on other transports or when none wait).
    int32_t PeekSocketBytes(uint8_t* buffer, int32_t count);
    // A packet a wait cut part-way is still on the wire, its rest unread.
    bool PacketCutPending() const { return FResumeBody || FTakenBackPos < FTakenBack.size(); }
    // The error a failed send or receive leaves: the transport's, or the graceful
    // close (code -1) when the transport names none. A failure of the connection's own
    // stream (sessionID -1) other than a wait that timed out breaks the protocol.
    [[noreturn]] void RaiseTransportError(int32_t sessionID);

    TTDSConnectionSettings FSettings;
    uint32_t FTdsVersion = TdsVersions::Tds74;

private:
    void ApplyKeepAlive();
    // Ends background reading (shutting down the connection under a pass that still
    // reads) and frees the transport.
    void StopTransport();
    void ReceiveExact(uint8_t* buffer, int32_t count, int32_t sessionID);
    // ReceiveExact on the connection's own stream, where a wait that runs out part-way
    // gives the bytes it took back: the next receive starts with them, and the packet
    // is taken up where it stopped (a cancel then reads the rest of the reply in step).
    void ReceiveResumable(uint8_t* buffer, int32_t count, int32_t sessionID);
    // After a reply's last packet: the socket acknowledges what it received at once
    // (plain TCP outside MARS; nothing elsewhere).
    void AcknowledgeReplyEnd(int32_t sessionID);

    TCriticalSection FLock;
    std::unique_ptr<TTDSReader> FReader;
    // The SSH tunnel's handler, kept across connects. Declared before the TLS handler,
    // which runs over it when both are on, and before the transport.
    std::unique_ptr<TQvIOHandler> FSSHIOHandler;
    // The TLS I/O handler of a transport wrapped in TLS (inside the SSH tunnel when that
    // is on too) or of an https tunnel script; declared before the transport, which uses
    // it until it is freed.
    std::unique_ptr<TQvIOHandler> FSSLIOHandler;
    std::unique_ptr<TQvVio> FVio;
    THttpOptions* FHttpOptions = nullptr;
    TSSLOptions* FSSLOptions = nullptr;
    TSSHOptions* FSSHOptions = nullptr;
    TProxyOptions* FProxyOptions = nullptr;
    TIPVersion FIPVersion = ivIPv4;
    std::atomic<bool> FResponseComplete{true};
    std::atomic<bool> FResetPending{false};
    std::atomic<bool> FLevelsInDoubt{false};
    std::atomic<uint64_t> FTransactionBegins{0};
    std::atomic<uint64_t> FTransactionEnds{0};
    std::atomic<TStatementEnds> FStatementEnds{seUnknown};
    std::atomic<uint8_t> FStatementEndsShown{0};
    std::atomic<int64_t> FCallBudgetMs{-1};
    TTDSProcParamCache FProcParams;
    std::atomic<bool> FBroken{false};
    // Monotonic milliseconds; 0: no deadline. Read by the background reader's passes.
    std::atomic<uint64_t> FDeadlineMs{0};
    int32_t FDeadlineSeconds = 0;
    bool FAcceptPreLoginPackets = false;
    // No packet has come since the transport opened: a first packet of the wrong type
    // means the peer speaks another protocol, which the caller is told in those words.
    bool FAwaitingFirstPacket = false;
    // A packet a wait cut part-way on the connection's own stream: the bytes taken back
    // (read before the transport's), and the body still due of the packet whose header
    // was read, handed over by the next ReadPacket instead of a new header.
    TBytes FTakenBack;
    size_t FTakenBackPos = 0;
    int32_t FBodyLeft = 0;
    bool FBodyLast = false;
    uint8_t FBodyType = 0;
    bool FResumeBody = false;
    std::string FVioHost;
    int32_t FVioPort = 0;
    bool FLoginAcknowledged = false;
    bool FGuidWithBraces = false;
    uint16_t FPacketSize = 4096;
    int32_t FCodePage = 0;
    Encoding* FEncoding = nullptr;
    bool FRoutingRequested = false;
    std::string FRoutingServer;
    uint32_t FRoutingPort = 0;
    std::vector<int32_t> FDeferredUnprepares;
    TTDSOnSocketError FOnSocketError;
    TTDSOnServerError FOnServerError;
    TTDSOnServerInfo FOnServerInfo;
};

// ---- reply records

// What the metadata reader settles for each column: how its values are framed on the
// wire, so that the row loop reads every value without consulting the type again.
enum TTDSValueForm : uint8_t {
    vfFixed,      // the column's Length bytes, never NULL
    vfByteLength, // 1-byte length; 0 and 0xFF are NULL
    vfWordLength, // 2-byte length; 0xFFFF is NULL
    vfLongLength, // 4-byte length; -1 is NULL
    vfPLP,        // 8-byte total, then chunks
    vfTextPtr     // text pointer and timestamp, then a 4-byte length
};

struct TUDTMetaData {
    std::string DbName;
    std::string SchemaName;
    std::string TypeName;
    std::string AssemblyQualifiedName;
};

struct TXMLMetaData {
    std::string DbName;
    std::string OwningSchema;
    std::string XmlSchemaCollection;
};

// One result column or output parameter.
struct TTDSFieldInfo {
    std::string Name;
    std::string BaseColumnName;
    uint32_t Length = 0;
    uint16_t Precision = 0;
    uint16_t Scale = 0;
    uint16_t FieldNo = 0;
    uint8_t TableNumber = 0;
    uint16_t ActualFieldNo = 0;
    std::string TableName;
    TFieldDescKind FieldDescKind = fdkData;
    uint8_t TdsType = 0;
    uint32_t UserType = 0;
    const TTdsTypeDatails* TypeDetails = nullptr;
    uint32_t Flags = 0;
    bool IsHidden = false;
    bool IsKey = false;
    bool IsExpression = false;
    bool IsTimestamp = false;
    bool IsOrdered = false;
    TUDTMetaData UDTMetaData;
    TXMLMetaData XMLMetaData;
    TTDSCollation Collation;
    TTDSValueForm ValueForm = vfFixed;
};
using TTDSFieldInfos = std::vector<TTDSFieldInfo>;

// One received value: the bytes after the length prefix. Data keeps its capacity from
// row to row, so reading a row allocates only when a value outgrows it.
struct TTDSCellValue {
    bool IsNull = false;
    bool IsPLP = false;
    TBytes Data;
};
using TTDSCellValues = std::vector<TTDSCellValue>;

enum TStoreBlobType : uint8_t { sbAnsi, sbWide, sbImage };

#pragma pack(push, 1)
struct TDS_UNIQUE {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
#pragma pack(pop)

// ---- parameters as the request writers and the output-value readers see them

enum TTdsParamType : uint8_t { ptQuery, ptDefinition, ptValue };

struct TTDSParamRef;
using TTDSOnParamSetNull = std::function<void(int32_t idx, int32_t itemIdx, bool value)>;
using TTDSOnParamSetValue = std::function<void(int32_t idx, int32_t itemIdx, const Variant& value)>;
using TTDSOnParamGetValue = std::function<Variant*(int32_t idx, int32_t itemIdx)>;
using TTDSOnParamGetObject = std::function<TSharedObject*(int32_t idx, int32_t itemIdx)>;
using TTDSOnParamIsObject = std::function<bool(int32_t idx, int32_t itemIdx)>;
using TTDSOnParamSetExtValue = std::function<void(int32_t idx, TTDSWriteMemoryStream& ws)>;

struct TTDSParamRef {
    std::string Name;
    int32_t Idx = 0;
    int32_t ItemIdx = 0;
    TParamDirection Direction = pdUnknown;
    int32_t Size = 0;
    int32_t Scale = 0;
    bool HasValue = false;
    bool Omitted = false;
    // A later marker of a name an earlier reference of the same row already carries
    // (`SELECT :a, :a`): one variable on the server, so it takes that reference's name
    // in the text and is neither declared nor sent again. -1: a parameter of its own.
    int32_t SameAs = -1;
    uint8_t TdsType = 0;
    uint32_t UserType = 0;
    uint8_t Status = 0;
    TTdsParamType ParamType = ptValue;
    TTDSOnParamSetExtValue OnSetExtValue;
};
using TTDSParamRefs = std::vector<TTDSParamRef>;

// UTF-16LE code units of `count` bytes (an odd last byte is left out).
std::u16string DecodeUtf16LE(const uint8_t* bytes, size_t count);
// A B_VARCHAR (lpUInt8) or US_VARCHAR (lpUInt16LE) of a token body: a count of UTF-16
// code units, then the units; answered as UTF-8.
std::string ReadTokenText(TByteCursor& token, TLengthPrefix prefix, const char* field);

// ---- command context

// One request at a time: the write buffer the request is built in, the read buffer
// its reply arrives in, the packet operations the read buffer calls (on the caller's
// thread or on the background reader's), and the token loop that reads the reply to
// each stop: a row, the end of a described result, or the end of the reply.
class TTDSCommandContext : public TObject {
    TESSALY_CLASS(TTDSCommandContext, TObject)
public:
    template <class T, class... Args> static std::unique_ptr<T> Create(Args&&... args) {
        std::unique_ptr<T> context(new T(std::forward<Args>(args)...));
        static_cast<TTDSCommandContext*>(context.get())->Init();
        return context;
    }
    // The read buffer goes first: it stops background reading into itself. A
    // descendant that overrides ReceivePacket or ReceiveBuffer calls AbandonReading()
    // first in its own destructor: a pass still running must not reach a half-destroyed
    // object.
    ~TTDSCommandContext() override;
    TTDSCommandContext(const TTDSCommandContext&) = delete;
    TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;

    TTDSProtocol* Protocol() const { return FProtocol; }
    // Letting go of a protocol first ends the background reader's work on this
    // context's stream: a reply left unfinished is never read into a context that no
    // longer owns it.
    virtual void SetProtocol(TTDSProtocol* protocol);
    TObject* Component() const { return FComponent; }
    void SetComponent(TObject* value) { FComponent = value; }
    TTDSWriteMemoryStream& WriteStream() { return *FWriteStream; }
    TTDSReadMemoryStream& ReadStream() { return *FReadStream; }
    TCriticalSection& Lock() { return FLock; }

    bool ResponseComplete() const { return FResponseComplete.load(std::memory_order_acquire); }
    void SetResponseComplete(bool value) { FResponseComplete.store(value, std::memory_order_release); }
    uint8_t PacketType() const { return FPacketType; }
    uint8_t ReceivedPacketType() const { return FReceivedPacketType.load(std::memory_order_acquire); }

    // The class of the write buffer (a class function of the context's class).
    virtual TTDSWriteMemoryStreamClass GetWriteStreamClass() const { return &TTDSWriteMemoryStream::Create; }
    // The session id passed to the protocol; -1 outside MARS.
    virtual int32_t SessionID() const { return -1; }
    // One packet header: the body length and the end-of-message flag. Any failure
    // marks the response complete and passes on.
    virtual void ReceivePacket(int32_t& length, bool& last);
    // Exactly count body bytes of the current packet.
    virtual void ReceiveBuffer(uint8_t* buffer, int32_t count, bool last);
    // One limit for the time the reply of each request sent from now on may keep its
    // receives waiting, all of them together (a command's time-out: rows that keep
    // coming slowly are stopped at it too, while time the caller spends between fetches
    // does not count); 0 seconds: none.
    void SetDeadline(int32_t seconds);
    int32_t DeadlineSeconds() const { return FDeadlineSeconds.load(std::memory_order_relaxed); }

    // ---- packet exchange
    virtual uint8_t GetAttentionStatus() { return 0; }
    // Sends the message in the write buffer. A socket failure goes to the protocol's
    // socket-error event (which normally raises); other failures pass unchanged.
    virtual void SendPacket(uint8_t packetType, uint8_t status);
    // Cancels the running request: one attention packet while a response is pending
    // outside MARS, nothing otherwise (an outstanding attention is not repeated).
    void SendAttention();
    void NextResult();
    // The whole response is received before the loop runs.
    void ReadReply();
    // The first packet here, the rest by the background reader; returns at the first
    // row or once the whole response has been processed.
    void BeginReadReply();
    void ResumeResult();
    void ProcessToEnd();
    void SkipReply();
    void UnprepareDeferredIfReady();

    // ---- token loop
    // Runs ProcessToken to the next stop; server errors collected meanwhile go to the
    // protocol's server-error event at the end. A protocol fault breaks the connection.
    void ProcessTokens();
    // The number the guards' ended-transaction error comes with (a RAISERROR of a text).
    static constexpr int32_t LevelCheckErrorNumber = 50000;
    static bool IsLevelCheckError(const TTDSServerErrorContext& message);
    void KeepOneLevelCheckError();
    // Of the sets' own errors, those of the first call that failed.
    void KeepFirstFailingCall();
    // The dispatcher; the base knows no token format (abstract).
    virtual void ProcessToken(bool& stop);
    void ResetResultState();
    void ResetState();
    void ClearServerErrors() { FServerErrors.clear(); }
    // One ERROR or INFO token body, held whole by the cursor.
    void ReadMessage(TByteCursor& token);

    // ---- rows
    // The body of the current row token into cells (one per field).
    void ReadRow(TTDSCellValues& cells, bool skip);
    virtual void ReadCellValue(const TTDSFieldInfo& info, TTDSCellValue& cell, bool skip);
    // The row the loop stopped at, then the loop to its next stop; false after the end
    // of the result.
    bool FetchRow(TTDSCellValues& values, bool skip);

    // ---- conversions
    static int64_t MoneyToCurrency(const uint8_t* buf, int32_t size);
    static double MoneyToDouble(const uint8_t* buf, int32_t size);
    static DB_NUMERIC MoneyToNumeric(const uint8_t* buf, int32_t size);
    static DB_NUMERIC BytesToNumeric(int32_t precision, int32_t scale, const uint8_t* buf, int32_t len);
    static double NumericToDouble(int32_t precision, int32_t scale, const uint8_t* buf, int32_t len);
    static TBcd NumericToBcd(int32_t precision, int32_t scale, const uint8_t* buf, int32_t len);
    static int64_t NumericToCurrency(int32_t precision, int32_t scale, const uint8_t* buf, int32_t len);
    // SMALLDATETIME, DATETIME and DATETIMN.
    static TDateTime BytesToDateTime(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len);
    static void BytesToSQLTimeStamp(uint8_t tdsType, int32_t scale, const uint8_t* buf, int32_t len,
                                    TSQLTimeStamp& timeStamp);
    virtual Encoding* GetEncoding(const TTDSCollation& collation);
    virtual Encoding* GetClientEncoding();
    virtual Variant BytesToStringVariant(const TTDSFieldInfo& info, const uint8_t* buf, int32_t len);
    virtual bool GetPadFixedChars() { return false; }
    // A sql_variant cell (the base knows none and answers an empty Variant).
    virtual Variant ReadColumnValue(TTDSCellValue& cell);
    // Character bytes as an 8-bit string (UTF-8 for UTF-16 columns, re-encoded from the
    // column's code page when TranslateChars is set) or as UTF-16, in a string-heap buffer
    // with a terminating zero; len becomes bytes or characters. Fixed has no effect:
    // fixed-length values are never padded.
    void* StoreAnsiValue(const TTDSFieldInfo& info, const uint8_t* buf, int32_t& len, int32_t maxLen,
                         bool trim, bool fixed, TStringHeap& heap);
    void* StoreWideValue(const TTDSFieldInfo& info, const uint8_t* buf, int32_t& len, int32_t maxLen,
                         bool trim, bool fixed, TStringHeap& heap);
    static int32_t ClipLength(int32_t& len, int32_t maxLen, bool trim, bool fixed);
    // Received bytes into a BLOB from position 0, text converted to what the BLOB holds.
    void WriteBlobValue(const TBytes& bytes, TBlob* blob, const TTDSCollation& collation,
                        TStoreBlobType kind);

    // ---- output values
    // The first reference whose name equals `name` (letters a to z compared without
    // case); -1 when there is none.
    int32_t FindParamIndex(const std::string& name) const;
    // The return status handed to a leading result parameter.
    void ProcessReturnStatus();
    virtual void StoreParamValue(const TTDSOnParamSetNull& onSetNull, const TTDSOnParamSetValue& onSetValue,
                                 const TTDSOnParamGetObject& onGetObject, const TTDSParamRef& paramRef,
                                 const TTDSFieldInfo& info, const TTDSCellValue& cell);
    void ReadParamBlob(const TTDSParamRef& paramRef, const TTDSFieldInfo& info, const TTDSCellValue& cell);

    // ---- state
    const TTDSServerErrorContextArray& ServerErrors() const { return FServerErrors; }
    TTDSFieldInfos& FieldInfos() { return FFieldInfos; }
    const std::vector<std::string>& TableNames() const { return FTableNames; }
    TTDSCellValues& CellValues() { return FCellValues; }
    TTDSParamRefs& ParamRefs() { return FParamRefs; }
    const TTdsTypeToDetailsArray* TypeTable() const { return FTypeTable; }
    bool TranslateChars() const { return FTranslateChars; }
    void SetTranslateChars(bool value) { FTranslateChars = value; }
    uint8_t Token() const { return FToken; }
    uint16_t DoneStatus() const { return FDoneStatus; }
    int64_t RowsAffected() const { return FRowsAffected; }
    void SetRowsAffected(int64_t value) {
        FRowsAffected = value;
        FRowsCounted = false;
    }
    // The rows affected are the server's DONE counts, which are unsigned: a negative
    // RowsAffected is then a count above 2^63 - 1, not an unknown one.
    bool RowsCounted() const { return FRowsCounted; }
    int32_t ReturnStatus() const { return FReturnStatus; }
    bool ResultSetSeen() const { return FResultSetSeen; }
    bool RowToken() const { return FRowToken; }
    bool RowsSeen() const { return FRowsSeen; }
    bool RowsSinceDone() const { return FRowsSinceDone; }
    // A result with columns has ended and the reply has not been moved on to the next.
    bool ResultEnded() const { return FResultEnded; }
    bool AttentionSent() const { return FAttentionSent; }
    // The request's reply ended (its last DONE, no error in it) without an attention's
    // acknowledgement: the server did the request, even when the reply came past the
    // time-out, between the cancel and its acknowledgement.
    bool RequestAnswered() const { return FRequestAnswered; }
    bool EndOfResult() const { return FEndOfResult; }
    void SetEndOfResult(bool value) { FEndOfResult = value; }
    bool MoreResults() const { return FMoreResults; }
    // Outside MARS: the reply's last DONE announced a further result of the same
    // statement batch, which a close reads away one result at a time. Each context
    // keeps its own, so that two sessions of one MARS connection read on two threads
    // never share it, and one command's reply never speaks for another's.
    bool PendingResults() const { return FPendingResults; }
    bool NonBlocking() const { return FNonBlocking; }
    void SetNonBlocking(bool value) { FNonBlocking = value; }
    bool RecordSetCommand() const { return FRecordSetCommand; }
    void SetRecordSetCommand(bool value) { FRecordSetCommand = value; }
    bool MultipleConnections() const { return FMultipleConnections; }
    void SetMultipleConnections(bool value) { FMultipleConnections = value; }
    bool ResultParamPassed() const { return FResultParamPassed; }
    // The counts of a reply of several remote procedure calls (one per parameter set)
    // add up: each call counts as a lone one would, its last count standing, and the
    // calls' counts are summed at each call's DONEPROC.
    void SetSumRowCounts(bool value) { FSumRowCounts = value; }
    // An execution of `sets` parameter sets, each of `refsPerSet` references of the
    // parameter list, goes out as one sp_executesql per set in one request; 0 sets: the
    // lone statement. `guarded`: they run in a transaction of `level` levels, a set
    // after the first runs only while the session holds that many, and the server
    // raises the ended-transaction error for a set that found fewer and after the last
    // set when it left fewer.
    void SetRpcSets(int32_t sets, int32_t refsPerSet, bool guarded = false, int64_t level = 1) {
        FRpcSets = sets;
        FRpcRefsPerSet = refsPerSet;
        FRpcGuarded = guarded;
        FRpcLevel = level;
    }
    void SetResultParamPassed(bool value) { FResultParamPassed = value; }

    // ---- request text (TdsRequestText.cpp)
    // The lexer class the request texts are read with (the SQL Server lexer unless
    // the command sets another).
    TSQLParserClass ParserClass() const;
    void SetParserClass(TSQLParserClass value) { FParserClass = value; }
    const std::string& CommandText() const { return FCommandText; }
    void SetCommandText(const std::string& value) { FCommandText = value; }
    // The text trimmed; "{...}" loses its braces, and a call escape inside becomes EXEC
    // ("{? = call p(?)}" is "EXEC ? = p ? ").
    std::string ConvertCallEscape(const std::string& text);
    // Every "?" marker outside literals, quoted names and comments becomes "@" and the
    // name of its parameter (P<n> for an unnamed or bracketed one, <name>_<n> for a
    // name taken by an earlier marker of another parameter, the earlier one's name for
    // a repeat); the names of ParamRefs follow.
    virtual std::string ReplaceParamMarkers(const std::string& text);
    // Marks each reference whose name (letters compared without case) an earlier one
    // of the same parameter row has as a repeat of that one (SameAs): a statement's
    // text names one variable however many markers carry it.
    void MarkRepeatedNames();
    // Clears those marks: a call by name passes every argument in its place.
    void ClearRepeatedNames();
    // " TOP 0 " after every SELECT.
    std::string AddTopZero(const std::string& text);
    bool ContainsLexemCode(const std::string& text, const std::vector<int32_t>& codes);
    // Words compared without regard to case.
    bool ContainsLexem(const std::string& text, const std::vector<std::string>& words);

    // ---- requests; the TDS 7 context writes them
    virtual void WriteExecute(bool describeOnly);
    virtual void WriteStoredProcCall(const std::string& procName);
    virtual void WritePrepare(int32_t procID, int32_t& handle);
    // An empty record with the four fields given.
    static void InitParamRef(TTDSParamRef& ref, TTdsParamType paramType, uint8_t tdsType, uint32_t userType,
                             uint8_t status);

    TTDSOnParamSetNull OnParamSetNull;
    TTDSOnParamSetValue OnParamSetValue;
    TTDSOnParamGetValue OnParamGetValue;
    TTDSOnParamGetObject OnParamGetObject;
    TTDSOnParamIsObject OnParamIsObject;

protected:
    explicit TTDSCommandContext(TTDSProtocol* protocol) : FProtocol(protocol) {}
    virtual void Init();
    // Ends background reading into this context's read buffer (see the protocol's
    // AbandonReading).
    void AbandonReading();
    // Refuses a request (never an attention) of a call whose command time-out is spent:
    // ETDSCallTimeSpent, with the statement's time-out text, before anything goes out.
    void RefuseWhenCallSpent(uint8_t packetType) const;
    // The session a send goes through; -1 outside MARS.
    void SendThrough(uint8_t packetType, uint8_t status, int32_t sessionID);
    // The DONE-class bookkeeping shared by DONE, DONEPROC and DONEINPROC.
    virtual bool IsSelectDone(uint16_t status, uint16_t curCmd) {
        (void)status;
        (void)curCmd;
        return FResultSetSeen;
    }
    void ProcessDoneStatus(uint16_t status, uint16_t curCmd, int64_t rowCount);
    // A length-prefixed token read whole (at most 65535 bytes) for a checked cursor:
    // a handler can never read past its token.
    TByteCursor ReadTokenBody(uint16_t length);

    std::atomic<bool> FResponseComplete{true};
    uint8_t FPacketType = 0;
    std::atomic<uint8_t> FReceivedPacketType{0};
    // A reply was asked for and none of its tokens has been read yet.
    bool FAwaitingFirstToken = false;
    void ReadTokens();
    void BreakConnection();

    TTDSServerErrorContextArray FServerErrors;
    // An error message arrived since the request was sent: a DONE's error bit after it
    // is told by that message.
    bool FErrorInReply = false;
    TTDSCellValues FCellValues;
    const TTdsTypeToDetailsArray* FTypeTable = nullptr;
    bool FTranslateChars = false;
    uint16_t FDoneStatus = 0;
    uint8_t FToken = 0;
    int64_t FRowsAffected = 0;
    bool FRowsCounted = false;
    bool FResultSetSeen = false;
    bool FRowToken = false;
    bool FRowsSeen = false;
    bool FRowsSinceDone = false;
    // Columns were described since the last DONE; a DONE after them ends a result the
    // caller reads (FResultEnded, until NextResult moves on).
    bool FColumnsSinceDone = false;
    bool FResultEnded = false;
    // Set by a cancel on another thread while the token loop reads.
    std::atomic<bool> FAttentionSent{false};
    bool FRequestAnswered = false;
    bool FEndOfResult = false;
    bool FMoreResults = false;
    bool FPendingResults = false;
    int32_t FReturnStatus = 0;
    bool FNonBlocking = false;
    bool FRecordSetCommand = false;
    bool FResultParamPassed = false;
    bool FSumRowCounts = false;
    // The count of the call being read, under FSumRowCounts.
    int64_t FCallRows = 0;
    bool FCallCounted = false;
    int32_t FRpcSets = 0;
    int32_t FRpcRefsPerSet = 0;
    bool FRpcGuarded = false;
    int64_t FRpcLevel = 1;
    // The request carries the guards' checks: the error they raise is told once, and
    // not at all beside the error of the set just before (the cause of the end).
    bool FLevelChecks = false;
    // The calls of the request whose DONEPROC has come.
    int32_t FCallsEnded = 0;
    // Output values of the current reply so far: below TDS 7.2 an unnamed one has no
    // ordinal but its place among them.
    int32_t FReturnValuesSeen = 0;
    bool FMultipleConnections = false;
    TTDSFieldInfos FFieldInfos;
    std::vector<std::string> FTableNames;
    TTDSParamRefs FParamRefs;
    TSQLParserClass FParserClass;
    std::string FCommandText;
    TBytes FTokenBuffer;
    TBytes FNullBitmap;

private:
    // Milliseconds of waiting left (-1: no limit) and the seconds they came from.
    std::atomic<int64_t> FWaitLeftMs{-1};
    std::atomic<int32_t> FDeadlineSeconds{0};
    // How long the request's receives ran past their limit (the rest of a multiplexed
    // packet cut there), and the end of the one second wait that follows the limit (0:
    // none yet): that rest, the cancel and its acknowledgement share it, each getting
    // what is left.
    std::atomic<int64_t> FOverrunMs{0};
    std::atomic<uint64_t> FSecondWaitEndMs{0};
    TTDSProtocol* FProtocol;
    TObject* FComponent = nullptr;
    TCriticalSection FLock;
    std::unique_ptr<TTDSWriteMemoryStream> FWriteStream;
    std::unique_ptr<TTDSReadMemoryStream> FReadStream;
};

} // namespace tessaly
