#pragma once
// The database road's TLS session: the security options, hello extensions, trusted
// certificates and secure controller of one encrypted TDS connection, behind an
// interface free of the TLS library's types (whose enumerations share names with the
// data library's, so the two sets of headers never meet in one source file).
//
// The owner moves the bytes: Write and Read are the controller's transport (the
// owner sends them in PRELOGIN packets while the handshake runs, raw afterwards),
// Close reports that the session closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessaly {

class EHxError;
class Exception;

struct TTdsTlsSettings {
    // The handshake's whole time in milliseconds, its reads and its own work (the
    // certificate check, the key exchange) together; 0: none.
    int32_t TimeoutMs = 0;
    bool TrustSelfSignedCertificate = false;
    // The name the server's certificate must carry.
    std::string ExpectedHostName;
    // A PEM or DER file of certificates trusted beside the system roots; empty: none.
    std::string ServerCertificate;
    // TLS 1.0 and 1.1 and the 3DES suites besides TLS 1.2, for servers too old for it.
    bool AllowLegacyTls = false;
    // The server answered PRELOGIN with "required": a refused certificate says so.
    bool ServerRequiresEncryption = false;
};

// What a Receive that returned nothing means.
enum TTdsTlsReceiveStatus : uint8_t {
    trsData,      // bytes (or 0 for an empty request)
    trsTransport, // the transport gave nothing, or TLS ended cleanly: its LastError tells
    trsFailed     // the TLS session failed; the message says why
};

class TTdsTlsSession {
public:
    using TWrite = std::function<void(const uint8_t* data, int32_t offset, int32_t count)>;
    using TRead = std::function<int32_t(uint8_t* data, int32_t offset, int32_t count)>;
    using TClose = std::function<void()>;
    using TNeedCheck = std::function<bool()>;

    // Builds the options for TLS 1.2 with forward-secret AEAD suites first (TLS 1.0 to
    // 1.2 and the 3DES suites too with AllowLegacyTls); an unreadable ServerCertificate
    // file raises naming the path.
    TTdsTlsSession(const TTdsTlsSettings& settings, TWrite write, TRead read, TClose close,
                   TNeedCheck needCheck);
    // No close_notify: freeing never calls Close.
    ~TTdsTlsSession();
    TTdsTlsSession(const TTdsTlsSession&) = delete;
    TTdsTlsSession& operator=(const TTdsTlsSession&) = delete;

    // The whole client handshake. The engine's error passes on (same code), told more
    // plainly where the server refused the offer or its certificate failed the check:
    // the versions each side offered, the alert the server sent, the key to add.
    void Connect();
    // The failure is the handshake running out of time: the engine's own time-out, or a
    // read of the transport that ended by it.
    static bool RanOutOfTime(const Exception& e);
    int32_t Send(const uint8_t* buffer, int32_t offset, int32_t count);
    int32_t Receive(uint8_t* buffer, int32_t offset, int32_t count, TTdsTlsReceiveStatus& status,
                    std::string& message);
    // Deciphered bytes waiting in the session.
    bool DataBuffered() const;
    // A record begun and not yet whole (a bounded wait ended inside it).
    bool RecordCut() const;
    // "TLSv1.2" style, and the suite's name; for tests and diagnostics.
    std::string ProtocolName() const;
    std::string CipherSuiteName() const;

private:
    // The plainer text of a failed handshake; empty to keep the engine's own.
    std::string Explained(const EHxError& e) const;

    struct TParts;
    std::unique_ptr<TParts> FParts;
};

} // namespace tessaly
