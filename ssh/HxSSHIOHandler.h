#pragma once
// The I/O handler that carries a database byte stream through an SSH server: Connect
// builds a fresh SSH client, connects it and opens one "direct-tcpip" channel to the
// database server's host and port; that channel is the handle the I/O-handler
// transport (TQvVioHandler) reads and writes through.
//
// Keys. Host keys live in a file storage (the folder "SSH Storage Path", by default the
// current one) under the SSH host name followed by a fixed suffix. The first key a host
// presents through a folder is stored and logged (host, key type and SHA-256
// fingerprint); later connections accept only that key. "SSH Server Key" names the key
// file of the expected host key instead, and only that key is accepted. When the
// default folder cannot be written, the storage falls back to memory, which trusts no
// key that "SSH Server Key" does not give. The client's private key is read into memory
// only: the folder never holds it. The type of the pinned or stored key is offered first,
// so that a server with several host keys signs with that one. The client's algorithm
// lists go out as they are (no CBC cipher, DSA host key or SHA-1 signature), and the
// transport's time-out (ConnectTimeout) bounds the whole SSH login.
//
// Authentication: by the client key when one is given, else by password, and after a
// refused password once more by keyboard-interactive, which answers only a prompt whose
// echo is off with the password.
//
// Threads: Connect and Disconnect run on the connection's thread; a handle's reads and
// writes follow the channel's rules (one reader and one writer at once), and Shutdown
// may come from any thread. The handler keeps no state of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/QvIOHandler.h"

namespace tessaly {

// Only pointers here: the database road includes this header, and the certificate
// library's names must stay out of its units.
class THxKey;
class THxStorage;
class THxSSHClient;

namespace SSHIOHandlerConsts {
constexpr const char* SProtocolName = "ssh";
// Appended to a host name or key-file name to form a storage item name.
constexpr const char* SKeyNameSuffix = "861690563F1B";
constexpr const char* SServerKeyNameWithoutHost = "localhost861690563F1B";
constexpr int32_t KeyFileAttempts = 10;
constexpr int32_t KeyFileRetryMs = 500;
// A time-out of this many seconds (or milliseconds for a wait) stands for no limit.
constexpr int32_t NoLimitTimeout = 2147483647;
// What a close may spend on the messages that end the channel and the session.
constexpr uint32_t CloseSendLimitMs = 1000;
constexpr const char* SHostKeyStored = "SSH host %s: first use, host key %s stored in %s";
constexpr const char* SHostKeyNotPinned =
    "Host key not verified: SSH host %s presented %s; the host keys are kept in memory and no server key "
    "file names it";
constexpr const char* SHostKeyChanged =
    "Host key not verified: SSH host %s presented %s, which differs from the key stored for it (%s)";
constexpr const char* SHostKeyNotThePinned =
    "Host key not verified: SSH host %s presented %s, not the key of the server key file (%s)";
constexpr const char* SBadSSHHostName = "The SSH host name \"%s\" cannot name a host key in the key storage";
} // namespace SSHIOHandlerConsts

class TSSHIOHandler : public TQvIOHandler {
    TESSALY_CLASS(TSSHIOHandler, TQvIOHandler)
public:
    explicit TSSHIOHandler(TComponent* owner);

    std::string GetProtocolName() override;
    // The handle is a THxSSHChannel (direct mode) whose client this handler owns until
    // Disconnect; the caller owns the channel. A failure frees both and passes on.
    std::unique_ptr<TObject> Connect(const std::string& hostname, int32_t port,
                                     const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                     const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                                     TIPVersion ipVersion) override;
    // Ends the channel and frees its client (and the key storages); the channel stays.
    void Disconnect(TObject* handle) override;
    // A time-out with nothing read raises SocketException (EAGAIN, the TCP transport's
    // text); the end of the channel reads 0; a session that failed (a packet whose MAC
    // did not check out) raises its error as SocketException (ECONNABORTED), here and in
    // Read and Write.
    int32_t ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Read(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count) override;
    // -1 waits without limit.
    bool WaitForData(TObject* handle, int32_t timeoutMs) override;
    // Seconds; 0 when the channel waits without limit (as a transport says it).
    int32_t GetTimeout(TObject* handle) override;
    // 0 means no limit.
    void SetTimeout(TObject* handle, int32_t value) override;
    // Whether the channel has ended (closed by either side, or never opened).
    bool ReadEnded(TObject* handle);
    // Closes the channel, which wakes its readers; the client stays until Disconnect.
    void Shutdown(TObject* handle) override;

    // The storage item name of a key file: its name without folder (cut after the last
    // "/" or "\") and without extension (cut at the last ".", unless that is the first
    // character), followed by the suffix.
    static std::string ClientKeyItemName(const std::string& fileName);
    // The host name followed by the suffix; "localhost" stands for an empty one.
    static std::string ServerKeyItemName(const std::string& hostName);
    // Imports the file into the key, trying `attempts` times 500 ms apart (a key file may
    // still be on its way); the last attempt's error passes on. A wrong or missing
    // passphrase passes on at once.
    static void ImportKeyFromFile(THxKey* key, int32_t attempts, const std::string& fileName,
                                  const std::string& password);
    // The host key of the client's HostName checked against `hostKeys`: a stored key
    // must be equal; an unknown host's key is stored and logged on first use when
    // `trustOnFirstUse`, else refused. A server key file given (HostKeyName set) leaves
    // Accept False: the client has compared with that key already.
    static void DoServerKeyValidate(THxSSHClient* client, THxStorage* hostKeys, bool trustOnFirstUse,
                                    THxKey* newServerKey, bool& accept);
    // Answers the first prompt with the client's password when the server does not echo
    // it; nothing else is filled.
    static void DoAuthenticationPrompt(THxSSHClient* client, const std::vector<std::string>& prompts,
                                       std::vector<std::string>& responses);
    // "<key type> SHA256:<unpadded Base64 of the SHA-256 of the public key blob>".
    static std::string KeyDescription(THxKey* key);

protected:
    // Fills the client's key storage (memory) with the client key and the given server
    // key, and `hostKeys` with the server key file's key; sets PrivateKeyName and
    // HostKeyName.
    virtual void LoadKeys(THxSSHClient* client, THxStorage* sessionKeys, THxStorage* hostKeys,
                          const TSSHOptions& options);
};

} // namespace tessaly
