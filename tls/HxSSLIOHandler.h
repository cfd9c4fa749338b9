#pragma once
// The TLS I/O handler: the I/O-handler component whose connections are TLS client
// components. TQvVioHandler (and through it the TDS layer and the database road's
// HTTP client) hands it connect, read, write and wait calls; the handle Connect returns
// is the THxSSLClient it built, connected and switched to TLS.
//
// The client opens its own transport (TCP, through the proxy or the HTTP tunnel the
// options name), or, when InternalIOHandler is set, runs over a TQvVioHandler of that
// handler (TLS inside the SSH tunnel): the client's TLS records go through
// ReadFromInternal and WriteToInternal.
//
//     TSSLIOHandler handler(nullptr);
//     TSSLOptions ssl;
//     ssl.SetCA("/etc/db/ca.pem");
//     TQvVioHandler vio("db1", 1433, &handler, nullptr, nullptr, &ssl, nullptr, ivIPv4);
//     vio.Connect();                      // TLS from the first byte
//
// Certificates: CA and client certificate from the TLS options' files (named
// "cacert<n>" and "cert<n>" in the client's storage), from the handler's Storage and
// names, or from a wallet (WalletPath). The server's certificate is checked by the
// client, its name against ServerName, else the host connected to; TrustServerCertificate
// is the opt-out. A given CA certificate leaves IgnoreServerCertificateInsecurity as the
// user set it: a chain signed with SHA-1 is refused unless asked for. ServerCertDN adds
// a check of the certificate's subject (CheckServerCertificateSubject).
//
// Data: reads and writes of a closed client give 0; a read that times out raises a
// SocketException with the TCP transport's read-error text and EAGAIN, so the layers
// above tell a time-out from the end of the stream as over TCP. A TLS failure while
// reading or writing raises a SocketException with the failure's text.
//
// Threads: Connect may run on several threads at once for the HTTP client (each builds
// its own client); a handle is used by one thread at a time. InternalVio belongs to the
// one connection over InternalIOHandler.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tls/HxSSLClient.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecurityOptions.h"
#include "tls/HxTLSExtensions.h"
#include "transport/QvIOHandler.h"
#include "transport/QvVioHandler.h"

namespace tessaly {

class THxStorage;
class THxCertificate;

namespace HxSSLIOHandlerConsts {
constexpr const char* SProtocolName = "ssl";
constexpr const char* SCACertPrefix = "cacert";
constexpr const char* SCertPrefix = "cert";
} // namespace HxSSLIOHandlerConsts

class TSSLIOHandler : public TQvIOHandler {
    TESSALY_CLASS(TSSLIOHandler, TQvIOHandler)
public:
    // The 33 default suites, TLS 1.0 to 1.2, the default security options,
    // DisableInsertEmptyFragment on.
    explicit TSSLIOHandler(TComponent* owner);
    // Frees InternalVio; Storage and InternalIOHandler are not the handler's.
    ~TSSLIOHandler() override;

    // ---- properties
    THxSSLCipherSuites& CipherSuites() const { return *FCipherSuites; }
    void SetCipherSuites(const THxSSLCipherSuites* value);
    const THxSSLProtocols& Protocols() const { return FProtocols; }
    void SetProtocols(const THxSSLProtocols& value) { FProtocols = value; }
    bool DisableInsertEmptyFragment() const { return FDisableInsertEmptyFragment; }
    void SetDisableInsertEmptyFragment(bool value) { FDisableInsertEmptyFragment = value; }
    // Over HelloExtensions: its switches reach each client through the copied list.
    THxSSLSecurityOptions& SecurityOptions() const { return *FSecurityOptions; }
    void SetSecurityOptions(const THxSSLSecurityOptions& value);
    TTLSHelloExtensions& HelloExtensions() const { return *FHelloExtensions; }
    // Not owned; cleared when it is freed.
    THxStorage* Storage() const { return FStorage; }
    void SetStorage(THxStorage* value);
    const std::string& CertName() const { return FCertName; }
    void SetCertName(const std::string& value) { FCertName = value; }
    const std::string& CACertName() const { return FCACertName; }
    void SetCACertName(const std::string& value) { FCACertName = value; }
    // Not owned; cleared when it is freed. Setting it frees InternalVio.
    TQvIOHandler* InternalIOHandler() const { return FInternalIOHandler; }
    void SetInternalIOHandler(TQvIOHandler* value);
    TQvVioHandler* InternalVio() const { return FInternalVio.get(); }
    // Called with this handler as the sender, after the subject check.
    THxRemoteCertificateValidationEvent OnServerCertificateValidation;

    // The client of the last successful Connect, until its Disconnect. The transports
    // disconnect a handle before they free it.
    THxSSLClient* CurrentClient() const;
    bool IsSecure() const;

    // ---- the I/O handler
    std::string GetProtocolName() override;
    std::unique_ptr<TObject> Connect(const std::string& hostname, int32_t port,
                                     const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                     const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                                     TIPVersion ipVersion) override;
    void Disconnect(TObject* handle) override;
    void SetIsSecure(TObject* handle, bool value) override;
    bool GetIsSecure(TObject* handle) override;
    void Renegotiate(TObject* handle) override;
    int32_t ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Read(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) override;
    int32_t Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count) override;
    bool WaitForData(TObject* handle, int32_t timeoutMs) override;
    // The client's session: false once its transport ended and nothing it decrypted is
    // left to read, which WaitForData does not tell (a closed client has no data to
    // wait for).
    bool GetConnected(TObject* handle) override;
    int32_t GetTimeout(TObject* handle) override;
    // Passed unchanged (0: no limit); over an internal handler its transport gets it too.
    void SetTimeout(TObject* handle, int32_t value) override;
    // Wakes a reader waiting on the handle from another thread: shuts down the client's
    // own transport, or the transport over the internal handler (which passes it to that
    // handler). No close_notify is sent; the handle stays until Disconnect.
    void Shutdown(TObject* handle) override;

    // The client Connect would connect to hostname:port with these options, not yet
    // connected: suites, versions, hello extensions, security options and certificates
    // in place. Raises what an import or the wallet location raises.
    std::unique_ptr<THxSSLClient> CreateClient(const std::string& hostname, int32_t port,
                                               const THttpOptions* httpOptions,
                                               const TProxyOptions* proxyOptions,
                                               const TSSLOptions* sslOptions, TIPVersion ipVersion);

    // Adds csInvalidSubjectName unless the subject of `certificate` has exactly the
    // attributes of `expected` ("CN=db1, O=Example Org, ST=Nord": "," separated, ST or
    // S for the state, in any order; values compare case-sensitively). Empty `expected`
    // adds nothing.
    static void CheckServerCertificateSubject(const std::string& expected, THxCertificate* certificate,
                                              const THxCertificateArray& list,
                                              THxCertificateStatusSet& errors);

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    // The handle as a client; anything else raises EInvalidCast.
    static THxSSLClient* ClientOf(TObject* handle);
    int32_t ReadFromInternal(uint8_t* buffer, int32_t offset, int32_t count);
    void WriteToInternal(const uint8_t* buffer, int32_t offset, int32_t count);
    void FreeInternalVio();

    std::unique_ptr<TTLSHelloExtensions> FHelloExtensions;
    std::unique_ptr<THxSSLCipherSuites> FCipherSuites;
    std::unique_ptr<THxSSLSecurityOptions> FSecurityOptions;
    THxSSLProtocols FProtocols{spTls1, spTls11, spTls12};
    bool FDisableInsertEmptyFragment = true;
    THxStorage* FStorage = nullptr;
    std::string FCertName;
    std::string FCACertName;
    TQvIOHandler* FInternalIOHandler = nullptr;
    std::unique_ptr<TQvVioHandler> FInternalVio;
    mutable std::mutex FCurrentLock;
    THxSSLClient* FCurrentClient = nullptr;
};

} // namespace tessaly
