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

#include "runtime/CLREncoding.h"
#include "runtime/RtlObject.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlVariant.h"
#include "tds/TdsNet.h"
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
    bool MultipleActiveResultSets = false;
    bool ReadOnlyIntent = false;
    std::string Charset;
};

// ---- events

struct TTDSServerErrorContext; // one server message (ERROR or INFO token)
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
    // Creates the transport for the options set before: TCP (through the proxy when
    // one is configured). The TLS, SSH and HTTP-tunnel transports are not part of this
    // build; asking for one raises an error that names it.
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

    // A read buffer that goes away while the background reader still receives its
    // reply: the rest of that reply can no longer be taken off the connection, so the
    // connection is shut down (which also ends the pass at once) and then closed.
    void AbandonReading(TTDSReadMemoryStream* stream);

    // ---- packets
    // Sends bytes 8..Size of the buffer as one message of packets. SessionID -1: not
    // in a MARS session.
    void WritePacket(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream, int32_t sessionID);
    // Receives and checks one packet header; the body is left for ReceiveBuffer.
    void ReadPacket(uint8_t& packetType, int32_t& dataLength, bool& isLast, int32_t sessionID);
    // Exactly count body bytes, then ResponseComplete := isLast.
    void ReceiveBuffer(uint8_t* buffer, int32_t count, bool isLast, int32_t sessionID);
    // One receive of 1..count bytes at buffer + offset.
    int32_t ReceiveBytes(uint8_t* buffer, int32_t offset, int32_t count, int32_t sessionID);
    virtual int32_t ReadFromVio(uint8_t* buffer, int32_t offset, int32_t count);
    virtual int32_t WriteToVio(const uint8_t* buffer, int32_t offset, int32_t count);

    // ---- state
    bool IsMARS() const { return FSettings.MultipleActiveResultSets; }
    bool IsReady() const { return IsMARS() || ResponseComplete(); }
    bool ResponseComplete() const { return FResponseComplete.load(std::memory_order_acquire); }
    void SetResponseComplete(bool value) { FResponseComplete.store(value, std::memory_order_release); }
    bool PendingResults() const { return FPendingResults; }
    void SetPendingResults(bool value) { FPendingResults = value; }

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

    void AddDeferredUnprepare(int32_t handle) { FDeferredUnprepares.push_back(handle); }
    bool HasDeferredUnprepares() const { return !FDeferredUnprepares.empty(); }
    const std::vector<int32_t>& DeferredUnprepares() const { return FDeferredUnprepares; }
    // Releases the statement handles whose release had to wait for an idle connection
    // (the TDS 7 protocol sends them); the list is emptied, also after a failure.
    virtual void UnprepareDeferred();

    // ---- parts and options
    TTDSReader& Reader() { return *FReader; }
    TQvVio* Vio() const { return FVio.get(); }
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
    const TTDSOnServerInfo& OnServerInfo() const { return FOnServerInfo; }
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
    // The error a failed send or receive leaves: the transport's, or the graceful
    // close (code -1) when the transport names none.
    [[noreturn]] void RaiseTransportError();

    TTDSConnectionSettings FSettings;
    uint32_t FTdsVersion = TdsVersions::Tds74;

private:
    void ApplyKeepAlive();
    // Ends background reading (shutting down the connection under a pass that still
    // reads) and frees the transport.
    void StopTransport();
    void ReceiveExact(uint8_t* buffer, int32_t count, int32_t sessionID);

    TCriticalSection FLock;
    std::unique_ptr<TTDSReader> FReader;
    std::unique_ptr<TQvVio> FVio;
    THttpOptions* FHttpOptions = nullptr;
    TSSLOptions* FSSLOptions = nullptr;
    TSSHOptions* FSSHOptions = nullptr;
    TProxyOptions* FProxyOptions = nullptr;
    TIPVersion FIPVersion = ivIPv4;
    std::atomic<bool> FResponseComplete{true};
    bool FPendingResults = false;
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

// ---- command context (packet side)

// One request at a time: the write buffer the request is built in, the read buffer
// its reply arrives in, and the packet operations the read buffer calls, on the
// caller's thread or on the background reader's.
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
    TObject* Component() const { return FComponent; }
    void SetComponent(TObject* value) { FComponent = value; }
    TTDSWriteMemoryStream& WriteStream() { return *FWriteStream; }
    TTDSReadMemoryStream& ReadStream() { return *FReadStream; }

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

protected:
    explicit TTDSCommandContext(TTDSProtocol* protocol) : FProtocol(protocol) {}
    virtual void Init();
    // Ends background reading into this context's read buffer (see the protocol's
    // AbandonReading).
    void AbandonReading();

    std::atomic<bool> FResponseComplete{true};
    uint8_t FPacketType = 0;
    std::atomic<uint8_t> FReceivedPacketType{0};

private:
    TTDSProtocol* FProtocol;
    TObject* FComponent = nullptr;
    std::unique_ptr<TTDSWriteMemoryStream> FWriteStream;
    std::unique_ptr<TTDSReadMemoryStream> FReadStream;
};

} // namespace tessaly
