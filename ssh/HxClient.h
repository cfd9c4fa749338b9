#pragma once
// The two bases of the SSH client: a connection (one session over a packet socket, its
// channel table and the identification-line exchange) and a channel of it (open result,
// closed state and the receive buffer its reader takes data from).
//
// Channel lookup: the receive thread finds a channel with FindChannel, which marks the
// channel guard busy until ReleaseChannel. A channel being detached on another thread
// waits until the guard is free again, so it never goes while a message is being
// delivered to it; the receive thread itself may detach a channel during a delivery.
// CloseChannels does not mark the guard itself: its detaching waits only for deliveries
// of other threads, and a close running on the receive thread never waits on itself.
// It takes each channel off the table and marks that channel's own closing gate busy
// under the connection's lock, so one closer handles a channel, and an owner detaching
// it meanwhile (its destructor) waits until that closer is done with it.
// The connection's lock is never held while a channel's own lock is taken:
// AdjustChannelWindows works on a copy of the table, so it cannot deadlock with Detach.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/HxReaderWriter.h"
#include "runtime/HxAlgorithms.h"
#include "runtime/HxConsts.h"
#include "runtime/HxSemaphore.h"
#include "runtime/RtlThreads.h"
#include "ssh/HxDataHandler.h"
#include "ssh/HxSSHConnectionParameter.h"
#include "ssh/HxSSHSocket.h"
#include "tls/HxReceiveBuffer.h"

namespace tessaly {

class TSshChannel;
class TSsh2Channel;
class TStream;

// The handlers a channel's opener wants, set before the channel is on its connection's
// table: the receive thread (data, the server's CLOSE) and a failing session (its close)
// may call them from the moment it is there.
struct TSsh2ChannelEvents {
    std::function<void(TObject* Sender)> OnDataReceived;
    std::function<void(TSsh2Channel* Sender)> OnClose;
};

namespace SshVersion {
// The most bytes and lines a server may send before its identification line.
constexpr int32_t MaxPreambleBytes = 65536;
constexpr int32_t MaxPreambleLines = 1024;
} // namespace SshVersion

class TSshConnection : public TObject {
    TESSALY_CLASS(TSshConnection, TObject)
public:
    // The connection keeps its own copy of the parameters.
    explicit TSshConnection(const TSshConnectionParameters& parameters);
    ~TSshConnection() override;
    TSshConnection(const TSshConnection&) = delete;
    TSshConnection& operator=(const TSshConnection&) = delete;

    virtual void ExchangeVersions() = 0;
    virtual TDataPacket& ReadData(int32_t needed) = 0;
    virtual void Cleanup();
    virtual void Connect(TQvVio* vio) = 0;
    virtual void Disconnect(const std::string& reason) = 0;

    bool GetClosed();
    // 0 and nothing registered while not connected; else 1, 2, 3, ... never reused.
    int32_t AddChannel(TSshChannel* channel);
    // The channel with this local number (the guard marked busy), or nil.
    TSshChannel* FindChannel(int32_t id);
    void ReleaseChannel();
    void RemoveChannel(TSshChannel* channel, IHxSemaphorePtr& guard);
    void CloseChannels();
    void AdjustChannelWindows();
    int32_t ChannelCount();

    void SendVersion(const std::string& version);
    // The server's identification line without its line end; banner lines before it
    // are skipped, up to the preamble limits above.
    void ReceiveVersion(std::string& line);
    // False for a line that is no identification line; raises for a bad one.
    static bool CheckServerVersion(std::string& line);

    TSshConnectionParameters& Parameters() { return *FParameters; }
    TPlainSocket* Socket() const { return FSocket.get(); }
    // The error that ended the session (a packet that failed its checks, a broken
    // receive path), empty while none did; its code is kept with it.
    std::string Failure();
    THxErrorCode FailureCode();
    const TBytes& SessionId() const { return FSessionId; }
    bool NotConnected();

protected:
    void SetNotConnected(bool value);

    std::vector<TSshChannel*> FChannels;
    int32_t FLastChannelId = 0;
    IHxSemaphorePtr FChannelGuard;
    TCriticalSection FLock;
    bool FNotConnected = true;
    std::string FFailure;
    THxErrorCode FFailureCode = seSuccess;
    TBytes FSessionId;
    std::unique_ptr<TPlainSocket> FSocket;
    std::unique_ptr<TSshConnectionParameters> FParameters;
    bool FCleanedUp = false;
};

enum THxChannelType : uint8_t { ctForwardedLocalToRemote, ctForwardedRemoteToLocal, ctSession };

// A channel the server asked to open, as handed to the handlers that accept it.
struct TChannelRequest {
    THxChannelType ChannelType = ctForwardedRemoteToLocal;
    // Where a forwarded connection leads on this side; empty and 0 for a session.
    std::string Host;
    int32_t Port = 0;
    int32_t RemoteId = 0;
    uint32_t RemoteWindow = 0;
    uint32_t RemoteMaxPacket = 0;
};

class TSshChannel : public TObject {
    TESSALY_CLASS(TSshChannel, TObject)
public:
    TSshChannel(TSshConnection* connection, THxChannelType channelType);
    ~TSshChannel() override;
    TSshChannel(const TSshChannel&) = delete;
    TSshChannel& operator=(const TSshChannel&) = delete;

    virtual int32_t WriteData(const TBytes& buffer, int32_t offset, int32_t count) = 0;
    virtual void Close() = 0;
    virtual void AdjustWindow() = 0;
    // A key exchange has ended: what it held back has left.
    virtual void KeysRenewed() {}
    virtual void NotifyClosed() = 0;
    // One channel message from the receive thread (number and the reader behind the
    // recipient channel); the channel protocol overrides it.
    virtual void ProcessMessage(uint8_t code, TSSH2DataReader& reader) {
        (void)code;
        (void)reader;
    }

    // Puts the fully made channel on its connection's table, numbered (0 and not put
    // there while the connection is not connected). From then on the receive thread and
    // a failing session reach it: its handlers are set before.
    void Register();
    // Leaves the connection once; waits until no other thread delivers to it.
    void Detach();
    void SetEOF();
    void SetOpened();
    void SetOpenFailed(const std::string& message);
    bool GetClosed();
    bool WaitForOpen(int32_t timeoutMs);
    int32_t GetDataLength();
    int32_t ReadData(TBytes& buffer, int32_t offset, int32_t count);
    int32_t ReadToStream(TStream& stream);
    // A reader waiting for more than the bytes held back (see TSsh2Channel) gives the
    // window back first.
    bool WaitForData(int32_t count, int32_t timeoutMs);
    // The session's error when a failed session closed the channel, else empty; a
    // reader that finds no more data raises it (RaiseFailure) rather than read an end.
    std::string Failure();
    void SetFailure(THxErrorCode code, const std::string& text);
    void RaiseFailure();

    int32_t Timeout = 0;
    bool Eof = false; // no more data will arrive
    bool Opened = false;
    std::string OpenError;
    THxChannelType ChannelType;
    int32_t LocalId = 0;
    int32_t RemoteId = 0;
    TSshConnection* Connection() const { return FConnection; }
    TReceiveBuffer& ReceiveBuffer() { return *FReceiveBuffer; }

protected:
    bool FClosed = false;
    std::string FFailure;
    THxErrorCode FFailureCode = seSuccess;
    TSshConnection* FConnection;
    TCriticalSection FLock;
    TEvent FOpenEvent{true, false};
    std::unique_ptr<TReceiveBuffer> FReceiveBuffer;
    // The bytes a reader waits for in WaitForData (0: none waits).
    std::atomic<int32_t> FWantedBytes{0};

private:
    friend class TSshConnection;
    // Busy while CloseChannels works on this channel; shared so that the closer's
    // Leave never touches a channel freed the moment its waiter wakes.
    IHxSemaphorePtr FClosing;
};

} // namespace tessaly
