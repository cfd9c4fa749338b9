#pragma once
// The SSH client component: the settings of one session (server, user, keys from a key
// storage, algorithm lists, transport options), the transport it builds and the SSH
// connection it owns while connected. It relays the connection's questions to its
// events, keeps the channels attached to it and serves the connections the server
// forwards back for remote forwarding.
//
//     THxSSHClient client(nullptr);
//     client.SetHostName("db-gateway");
//     client.SetUser("me");
//     client.SetPassword(secret);
//     client.SetKeyStorage(&storage);          // holds the expected server key
//     client.Connect();
//
// Threads: the application's thread sets properties, connects and disconnects under the
// component's re-entrant lock; the connection's receive thread raises AfterDisconnect
// when the session ends and takes the server's opens of forwarded connections
// (EstablishPortForwarding); those connect locally, are answered and run as flows on
// threads of their own. The lock comes before the channel list's
// lock. The current connection is also published lock-free (CurrentConnection), so
// that the receive thread never waits for the lock that a disconnect holds while it
// waits for that thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki/HxKey.h"
#include "pki/HxStorage.h"
#include "runtime/RtlComponents.h"
#include "runtime/RtlThreads.h"
#include "ssh/HxSSH2Connection.h"
#include "ssh/HxSSHAlgorithms.h"
#include "ssh/HxSSHConnectionParameter.h"
#include "ssh/HxSSHUtils.h"
#include "transport/QvVio.h"
#include "transport/QvVioOptions.h"

namespace tessaly {

class THxSSHClient;
class THxSSHChannel;
class TListRWFlows;

using THxConnectChangeEvent = std::function<void(TObject* Sender, bool Connecting)>;

// The less common settings of a session. They cannot change while the owner is
// connected, except the two socket buffer sizes, which go to the running socket.
class THxSSHClientOptions : public TPersistent {
    TESSALY_CLASS(THxSSHClientOptions, TPersistent)
public:
    explicit THxSSHClientOptions(THxSSHClient* owner);

    const std::string& RekeyLimit() const { return FRekeyLimit; }
    // Stored trimmed, upper case and cut after the unit letter ("2 gb " -> "2 G"); an
    // unreadable number raises EConvertError and keeps the old value.
    void SetRekeyLimit(const std::string& value);
    int32_t ServerAliveCountMax() const { return FServerAliveCountMax; }
    void SetServerAliveCountMax(int32_t value);
    int32_t ServerAliveInterval() const { return FServerAliveInterval; }
    void SetServerAliveInterval(int32_t value);
    const std::string& BindAddress() const { return FBindAddress; }
    void SetBindAddress(const std::string& value);
    bool TCPKeepAlive() const { return FTCPKeepAlive; }
    void SetTCPKeepAlive(bool value);
    TIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value);
    const std::string& ClientVersion() const { return FClientVersion; }
    void SetClientVersion(const std::string& value);
    // Only written by component streaming when it is not the default line.
    bool ClientVersionStored() const;
    int32_t MsgIgnoreRate() const { return FMsgIgnoreRate; }
    // Stored as |value| mod 101.
    void SetMsgIgnoreRate(int32_t value);
    int32_t SocketReceiveBufferSize() const { return FSocketReceiveBufferSize; }
    void SetSocketReceiveBufferSize(int32_t value);
    int32_t SocketSendBufferSize() const { return FSocketSendBufferSize; }
    void SetSocketSendBufferSize(int32_t value);

protected:
    void AssignTo(TPersistent* dest) const override;

private:
    void ApplyBufferSize(int32_t option, int32_t value);

    THxSSHClient* FOwner;
    std::string FRekeyLimit;
    int32_t FServerAliveCountMax = 3;
    int32_t FServerAliveInterval = 0;
    std::string FBindAddress;
    bool FTCPKeepAlive = true;
    TIPVersion FIPVersion = ivIPv4;
    std::string FClientVersion;
    int32_t FMsgIgnoreRate = 0;
    int32_t FSocketReceiveBufferSize = 32768;
    int32_t FSocketSendBufferSize = 32768;
};

// What a channel holds of its client beyond the client's own life: a thread other than
// the channel's owner (a listener, a flow's set-up) uses the client only under a shared
// hold of Lock while Client is set; the client's destructor clears Client under the
// exclusive hold, so it waits for those uses and none begins after.
struct TSshClientLink {
    std::shared_mutex Lock;
    THxSSHClient* Client = nullptr;
};

class THxSSHClient : public TComponent {
    TESSALY_CLASS(THxSSHClient, TComponent)
public:
    explicit THxSSHClient(TComponent* owner);
    ~THxSSHClient() override;

    bool Connected() { return GetConnected(); }
    void SetConnected(bool value) { DoSetConnected(value); }
    void Connect() { SetConnected(true); }
    void Disconnect() { SetConnected(false); }

    // Component streaming: Connected set to True while loading connects at Loaded.
    void BeginLoading() { FLoading = true; }
    void Loaded() override;

    // The lists are the component's own: while connected, their setters refuse a
    // different list, and an edit through these references (Add, Insert, Delete, Clear,
    // Assign, SetAsString, moving an item) is refused with seClientOpened and undone. An
    // item's own algorithm is not watched: the running session keeps its copies and such
    // a change applies from the next connect.
    THxSSHCiphers& CiphersClient() { return *FCiphersClient; }
    void SetCiphersClient(const THxSSHCiphers& value);
    THxSSHCiphers& CiphersServer() { return *FCiphersServer; }
    void SetCiphersServer(const THxSSHCiphers& value);
    THxSSHHMacAlgorithms& HMACAlgorithms() { return *FHMACAlgorithms; }
    void SetHMACAlgorithms(const THxSSHHMacAlgorithms& value);
    THxSSHKeyExchangeAlgorithms& KeyExchangeAlgorithms() { return *FKeyExchangeAlgorithms; }
    void SetKeyExchangeAlgorithms(const THxSSHKeyExchangeAlgorithms& value);
    THxSSHHostKeyAlgorithms& HostKeyAlgorithms() { return *FHostKeyAlgorithms; }
    void SetHostKeyAlgorithms(const THxSSHHostKeyAlgorithms& value);
    // Whether a list differs from its default (streaming writes only those).
    bool CiphersClientStored() const;
    bool CiphersServerStored() const;
    bool HMACAlgorithmsStored() const;
    bool KeyExchangeAlgorithmsStored() const;
    bool HostKeyAlgorithmsStored() const;

    // The session always offers "none": these are kept for what a caller reads back.
    THxCompression CompressionClient() const { return FCompressionClient; }
    void SetCompressionClient(THxCompression value);
    THxCompression CompressionServer() const { return FCompressionServer; }
    void SetCompressionServer(THxCompression value);
    THxSSHAuthentication Authentication() const { return FAuthentication; }
    void SetAuthentication(THxSSHAuthentication value);
    const std::string& HostName() const { return FHostName; }
    void SetHostName(const std::string& value);
    int32_t Port() const { return FPort; }
    void SetPort(int32_t value);
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& value);
    // Kept exactly as given: outer blanks belong to a password. Wiped when replaced.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value);
    int32_t Timeout() const { return FTimeout; }
    void SetTimeout(int32_t value);
    // The end of the next connects (a default value: none, each connect is bounded by
    // Timeout from its start). A caller whose one connect takes more than one login,
    // such as another method tried after a refused one, holds them all to the first's
    // time-out; Timeout still names the time-out in the errors.
    std::chrono::steady_clock::time_point ConnectDeadline() const { return FConnectDeadline; }
    void SetConnectDeadline(std::chrono::steady_clock::time_point value) { FConnectDeadline = value; }
    // The methods the server named as able to go on when it refused the last login, as
    // it sent them ("password,keyboard-interactive"); empty when it named none.
    const std::string& RefusedLoginMethods() const { return FRefusedLoginMethods; }
    THxSSHClientOptions& Options() { return *FOptions; }
    void SetOptions(const THxSSHClientOptions& value);
    THttpOptions& HttpOptions() { return *FHttpOptions; }
    void SetHttpOptions(const THttpOptions& value);
    TProxyOptions& ProxyOptions() { return *FProxyOptions; }
    void SetProxyOptions(const TProxyOptions& value);
    THxStorage* KeyStorage() const { return FKeyStorage; }
    // A different storage disconnects first.
    void SetKeyStorage(THxStorage* value);
    const std::string& PrivateKeyName() const { return FPrivateKeyName; }
    void SetPrivateKeyName(const std::string& value);
    const std::string& HostKeyName() const { return FHostKeyName; }
    void SetHostKeyName(const std::string& value);
    // The type of a host key known from elsewhere (a key kept for the host outside the
    // key storage), offered first like the key HostKeyName names; empty: none.
    const std::string& PreferredHostKeyType() const { return FPreferredHostKeyType; }
    void SetPreferredHostKeyType(const std::string& value) { FPreferredHostKeyType = value; }
    // A public key blob's type name ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"),
    // empty when the key has none.
    static std::string HostKeyType(THxKey* key);

    TNotifyEvent AfterConnect;
    TNotifyEvent AfterDisconnect;
    TNotifyEvent BeforeConnect;
    TNotifyEvent BeforeDisconnect;
    THxBannerEvent OnBanner;
    THxServerKeyValidationEvent OnServerKeyValidate;
    THxAuthenticationPromptEvent OnAuthenticationPrompt;
    // While OnAuthenticationPrompt runs: the echo flag of each of its prompts (a prompt
    // whose answer the server would show is no password prompt); empty otherwise.
    const std::vector<bool>& PromptEchoes() const { return FPromptEchoes; }

    // Changes the user's password through the server's "passwd" in a shell. Control
    // characters in either password are refused: the text is typed into a shell.
    bool ChangePassword(const std::string& newPassword);
    std::string ServerVersion();
    int32_t ChannelCount();
    THxSSHClientInfo& ClientInfo() { return *FClientInfo; }
    // Raises seClientOpened while connected.
    void CheckInactive();
    // The transport of the open session, or nil.
    TQvVio* Vio() { return FVio.get(); }
    TListRWFlows& ForwardingFlows() { return *FForwardingFlows; }
    const std::shared_ptr<TSshClientLink>& Link() const { return FLink; }

    virtual bool GetConnected();
    virtual void DoSetConnected(bool value);
    virtual void CreateVio();
    virtual void InternalConnect();
    // How the connection reaches the SSH server, for a text: " through the proxy ...", "".
    std::string ConnectWay() const;
    virtual void InternalDisconnect();
    virtual std::unique_ptr<THxSSHChannel> CreateForwardingChannel(const TChannelRequest& request);
    virtual void EstablishPortForwarding(const TChannelRequest& request);
    virtual std::unique_ptr<THxSSHChannel> CreateChannel();

protected:
    void AssignTo(TPersistent* dest) const override;
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class THxClientUtils;
    void NotifyChannels(bool connecting);
    // On the receive thread: every registered channel hears of the session's failure.
    void NotifySessionFailed(const Exception& e);
    void FreeSession();
    std::string ConnectHost() const;

    TCriticalSection FListLock;
    std::vector<TObject*> FRegisteredChannels;
    std::vector<THxConnectChangeEvent> FChannelEvents;
    // While the destructor lets a channel go (under FListLock): that channel's own
    // unregistering (its destructor on another thread) waits until it is done.
    TObject* FDetaching = nullptr;
    std::thread::id FDetachingThread;
    // The destructor has begun: no channel registers and no session opens any more.
    std::atomic<bool> FGoing{false};
    std::shared_ptr<TSshClientLink> FLink = std::make_shared<TSshClientLink>();
    bool FLoading = false;
    bool FStreamedConnected = false;
    std::unique_ptr<THxSSHCiphers> FCiphersClient;
    std::unique_ptr<THxSSHCiphers> FCiphersServer;
    std::unique_ptr<THxSSHHMacAlgorithms> FHMACAlgorithms;
    THxCompression FCompressionClient = csAllowed;
    THxCompression FCompressionServer = csAllowed;
    std::unique_ptr<THxSSHKeyExchangeAlgorithms> FKeyExchangeAlgorithms;
    std::unique_ptr<THxSSHHostKeyAlgorithms> FHostKeyAlgorithms;
    THxSSHAuthentication FAuthentication = atPassword;
    std::string FHostName;
    int32_t FPort = 22;
    std::string FUser;
    std::string FPassword;
    int32_t FTimeout = 30;
    std::chrono::steady_clock::time_point FConnectDeadline{};
    std::string FRefusedLoginMethods;
    // The end of the connect being made (a default value: none); every attempt of it,
    // a retry too, ends there.
    std::chrono::steady_clock::time_point FAttemptDeadline{};
    std::unique_ptr<THxSSHClientInfo> FClientInfo;
    std::unique_ptr<THxSSHClientOptions> FOptions;
    std::unique_ptr<THttpOptions> FHttpOptions;
    std::unique_ptr<TProxyOptions> FProxyOptions;
    bool FServerKeyAccepted = false;
    std::shared_ptr<THxKey> FAcceptedServerKey;
    std::string FPrivateKeyName;
    std::string FHostKeyName;
    std::string FPreferredHostKeyType;
    THxStorage* FKeyStorage = nullptr;
    TCriticalSection FLock;
    std::unique_ptr<TQvVio> FVio;
    std::unique_ptr<TSsh2Connection> FConnection;
    std::atomic<TSsh2Connection*> FCurrentConnection{nullptr};
    // Shared while a caller takes the connection and enters its gate, exclusive while
    // the session is unpublished: no caller holds a connection that is past its gate.
    std::shared_mutex FConnectionHold;
    // The keys the open connection's parameters point at.
    std::shared_ptr<THxKey> FSessionServerKey;
    std::shared_ptr<THxKey> FSessionClientKey;
    std::unique_ptr<TListRWFlows> FForwardingFlows;
    std::vector<bool> FPromptEchoes;
};

class THxClientUtils {
public:
    THxClientUtils() = delete;
    static void RegisterChannel(THxSSHClient* client, TObject* channel, THxConnectChangeEvent event);
    // Waits while the client's destructor is letting this channel go.
    static void UnregisterChannel(THxSSHClient* client, TObject* channel);
    // The client's open connection or nil; safe from any thread.
    static TSsh2Connection* GetConnection(THxSSHClient* client);
    // The same, entered through its send gate (kept in `gate`, left by the caller):
    // the session is not freed before the caller leaves it. Nil when there is none or
    // it is going.
    static TSsh2Connection* EnterConnection(THxSSHClient* client, std::shared_ptr<TSsh2SendGate>& gate);
};

} // namespace tessaly
