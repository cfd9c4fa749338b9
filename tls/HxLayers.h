#pragma once
// The record layer and the handshake layer both ends share.
//
// TRecordLayer frames everything a TLS session sends and receives as records: it
// splits outgoing messages into fragments, protects each in place in memory taken from
// an outgoing pipe (the secure controller drains the pipe into the transport), and cuts
// the received bytes buffered in a TRecordMessage into records, removes their
// protection, checks their lengths and hands them to the handshake layer or, for
// application data, to a receive buffer. Protection covers every cipher state the
// handshakes make: stream cipher with MAC, CBC with MAC (implicit and explicit IVs),
// AES-GCM and ChaCha20-Poly1305 below TLS 1.3, and the TLS 1.3 inner plaintext.
//
// THandshakeLayer is the base of the client and server handshake layers (see below).
//
// Locks: WriteLock serialises writers (a message's fragments never interleave with
// another's) and is recursive, since an alert sent while writing re-enters it;
// FlushLock is the controller's while it drains the pipe. Received records are
// processed by one thread at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "crypto/HxHMAC.h"
#include "crypto/QvRNG.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/HxPipe.h"
#include "runtime/RtlThreads.h"
#include "tls/HxCipherSuites.h"
#include "tls/HxHandshakeProtocol.h"
#include "tls/HxReceiveBuffer.h"
#include "tls/HxSSLMessages.h"
#include "tls/HxSSLTypes.h"
#include "tls/HxSecurityOptions.h"

namespace tessaly {

namespace HxLayersConsts {
constexpr int32_t MaxFragmentLength = 16384;
constexpr int32_t InitialMaxExpansion = 2048;
// Records under one key before a new one is asked for (AEAD limits of TLS 1.3, key
// usage below it), and the records a peer still gets to switch after being asked.
constexpr uint64_t KeyUsageLimit = 1ull << 24;
constexpr uint64_t KeyUpdateGrace = 20;
// Records without content (empty records, warning alerts) a peer may send in a row
// before the session ends: more are a way to keep the reader busy without progress.
constexpr int32_t MaxEmptyRecords = 32;
// KeyUpdates a TLS 1.3 peer may send in a row with no application data between them:
// more only keep this end deriving keys.
constexpr int32_t MaxKeyUpdatesInRow = 32;
constexpr int32_t AeadTagSize = 16;
constexpr const char* SCtrModeNotSupported = "Internal error: a CTR-mode cipher cannot protect TLS records";
} // namespace HxLayersConsts

class TRecordLayer;

// Which keys ApplyKeys installs: this end's sending keys, its receiving keys, or both.
enum TCipherPart : uint8_t { cpLocal, cpRemote, cpBoth };

namespace HxLayersConsts {
// The longest handshake message buffered: a certificate chain of a few dozen
// certificates fits; a peer that announces more is refused before anything is kept.
constexpr int32_t MaxHandshakeMessageLength = 256 * 1024;
constexpr int32_t InitialReassemblySize = 32768;
constexpr int32_t RandomsSize = 64;
// The shortest RSA key a peer's leaf may have.
constexpr int32_t MinPeerRSABits = 1024;
constexpr const char* SHandshakeTimedOut =
    "The TLS handshake did not end within its time-out of %d milliseconds";
} // namespace HxLayersConsts

// The handshake layer both ends share. The record layer hands it every handshake,
// change_cipher_spec and alert record; it reassembles handshake messages across
// records, dispatches them in order to the derived layer (ProcessMessage, then the
// transcript, then AfterMessage), changes keys, sends the messages both ends send alike,
// checks the peer's certificates, and runs alerts, the close_notify exchange,
// renegotiation and KeyUpdate.
//
// Hooks for the derived (client and server) layers, all virtual:
// - InitHandshake: resets the per-handshake flags; called once the layer is made (by
//   HandshakeLayerClass) and by the derived layers when a new handshake starts;
// - ClearHandshakeState: wipes the randoms and drops the pending keys;
// - StartHandshake: the client's first flight (never called on a server);
// - RestartHandshake: a new handshake on an established connection (client: a new
//   ClientHello; server: a HelloRequest);
// - ProcessMessage: one received message, checked against LastMessageType (still the
//   previous message's type) before it enters the transcript; the base refuses every
//   message with unexpected_message;
// - AfterMessage: what follows a processed message once it is in the transcript
//   (replies, key changes, completion);
// - CreateProtocolService: the protocol service of a version, taking over `from`'s
//   transcript when given; the base makes those of SSL 3.0 to TLS 1.2 and none for
//   TLS 1.3, whose layers override it.
// ProcessHandshakeRecord, ProcessChangeCipherSpec and Renegotiate are virtual too, so
// that tests can stand in for a whole handshake.
class THandshakeLayer : public TObject {
    TESSALY_CLASS(THandshakeLayer, TObject)
public:
    // Starts with the protocol service of the lowest protocol the options allow (the
    // first ClientHello's record version), with the handshaking flag set; caps the
    // options' ticket lifetime at seven days and copies a resumable session to resume.
    // A null record layer or options raise seInvalidInputArgs.
    THandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options);
    ~THandshakeLayer() override;
    THandshakeLayer(const THandshakeLayer&) = delete;
    THandshakeLayer& operator=(const THandshakeLayer&) = delete;

    // ---- state
    virtual THxSSLProtocol GetProtocol() const;
    // Replaces the protocol service by that of `value` without the negotiation checks
    // (a test or a peer-less run that fixes the version).
    void SetProtocol(THxSSLProtocol value);
    // Frees the old service and records the new one's protocol in the session.
    void SetProtocolService(std::unique_ptr<THandshakeProtocolService> service);
    // The version taken from the peer's hello: must be allowed, and once the parameters
    // are fixed must be the current one (protocol_version otherwise); a new version gets
    // its own service, which takes the transcript over.
    void SetProtocolVersion(THxSSLProtocol protocol);
    THandshakeProtocolService* Protocol() const { return FProtocolService.get(); }
    bool Handshaking() const { return FHandshaking; }
    // A change resets (true) or signals (false) the record layer's handshake-done event.
    void SetHandshaking(bool value);
    bool RenegotiationRequested() const { return FRenegotiationRequested; }
    void SetRenegotiationRequested(bool value) { FRenegotiationRequested = value; }
    bool KeyUpdateRequested() const { return FKeyUpdateRequested; }
    bool ParametersFixed() const { return FParametersFixed; }
    void SetParametersFixed(bool value) { FParametersFixed = value; }
    bool OwnFinishedSent() const { return FOwnFinishedSent; }
    void SetOwnFinishedSent(bool value) { FOwnFinishedSent = value; }
    bool Abbreviated() const { return FAbbreviated; }
    void SetAbbreviated(bool value) { FAbbreviated = value; }
    bool ExtendedMasterSecret() const { return FExtendedMasterSecret; }
    // Also tells the protocol service, whose master secret depends on it.
    void SetExtendedMasterSecret(bool value);
    bool ChangeCipherSpecSent() const { return FChangeCipherSpecSent; }
    THxSSLSessionInfo& SessionInfo() { return FSessionInfo; }
    THxHandshakeType LastMessageType() const;
    void SetLastMessageType(THxHandshakeType value);
    TRecordLayer* RecordLayer() const { return FRecordLayer; }
    THxSecurityOptions* Options() const { return FOptions; }
    IHxRandom* Random() const { return FRandom.get(); }
    // Client random in bytes 0 .. 31, server random in 32 .. 63. The protocol service
    // keeps a copy of its own (THandshakeProtocolService::SetRandoms), which the
    // derived layer hands it once both randoms are known.
    TBytes& Randoms() { return FRandoms; }
    // This end's chain to send, leaf first (filled by the derived layers).
    THxCertificateArray& LocalCertificates() { return FLocalCertificates; }
    THxCertificate* GetLocalCertificate() const;
    // The peer's leaf from its Certificate message (null before one).
    THxCertificate* PeerCertificate() const { return FPeerCertificate.get(); }
    const std::shared_ptr<THxCertificate>& SharedPeerCertificate() const { return FPeerCertificate; }
    int32_t ReassemblyLength() const { return FReassemblyLength; }
    // TLS 1.3 and the client offered post-handshake authentication.
    bool PostHandshakeAuthOffered() const;
    // The last host name of the client hello's server_name extension ("" without one).
    std::string GetServerName() const;
    // The local clock's Unix time, 4 bytes most significant first, into output[0 .. 3]
    // (grown to 4 bytes when shorter): the first bytes of a hello random.
    static void GetTimeBytes(TBytes& output);

    // ---- per handshake
    virtual void InitHandshake();
    virtual void ClearHandshakeState();
    // Wipes the protocol service's transcript and master secret.
    void ReleaseTranscript();

    // ---- failure
    // Sends the two-byte alert, then raises EHxAlertError with `code`. Certificate
    // complaints, user_canceled and no_renegotiation go out as warnings below TLS 1.3;
    // under TLS 1.3 only close_notify and user_canceled may be warnings.
    [[noreturn]] void SendAlertAndFail(THxAlertDescription description, THxErrorCode code);
    // The same for a failure already raised: its text (with what it names) is kept.
    [[noreturn]] void SendAlertAndFail(THxAlertDescription description, const EHxError& cause);
    void SendAlert(THxAlertLevel level, THxAlertDescription description);

    // ---- the record layer's calls; each gets the message positioned on the record's
    // plaintext (Fragment from ReadOffset, PlainLength bytes).
    // Reassembles and dispatches handshake messages; ssOK.
    virtual THxSSLStatus ProcessHandshakeRecord(TRecordMessage& message);
    // The peer's ChangeCipherSpec installs its pending read keys (below TLS 1.3) or is
    // the ignored compatibility record (TLS 1.3); ssMessageIncomplete.
    virtual THxSSLStatus ProcessChangeCipherSpec(TRecordMessage& message);
    // A received alert: a fatal one raises seFailureAlert (nothing is sent back);
    // close_notify answers with close_notify once and gives ssShuttedDown; other
    // warnings are ignored.
    virtual THxSSLStatus ProcessAlert(TRecordMessage& message);
    virtual void StartHandshake() {}
    virtual void RestartHandshake() {}
    // Below TLS 1.3 a new handshake, in TLS 1.3 a KeyUpdate asking for the peer's;
    // nothing while a handshake runs or an earlier request is unanswered.
    virtual void Renegotiate();
    // Sends close_notify at most once per connection.
    virtual void Shutdown();

    // ---- messages both ends send; each goes through the record layer.
    void SendCertificate(const THxCertificateArray* certificates);
    void SendCertificateVerify(THxCertificate* certificate);
    // Keeps the verify data for secure renegotiation, adds the message to the
    // transcript, sends it; clears ChangeCipherSpecSent for a later renegotiation.
    void SendFinished();
    // One record per handshake; below TLS 1.3 this end's pending write keys follow it.
    void SendChangeCipherSpec();
    // Not added to the transcript; in TLS 1.3 this end's sending keys move on after it.
    void SendKeyUpdate(THxKeyUpdateRequest request);
    // Installs keys from the protocol service for the session's suite.
    void ApplyKeys(TCipherPart part);

    // ---- received messages, called by the derived layers' ProcessMessage.
    // The peer's Certificate: the leaf is kept as PeerCertificate, its key checked (DSA
    // and RSA under 1024 bits refused whatever the options), and unless the owner or
    // TrustServerCertificate says otherwise the chain is checked; its most serious
    // unrelaxed status is a bad_certificate alert. An empty list is decode_error at a
    // client; at a server the validation event decides.
    void ProcessCertificate(THandshakeMessage& message);
    void ProcessCertificateVerify(THandshakeMessage& message);
    // More than MaxKeyUpdatesInRow KeyUpdates since the last application data end the
    // session with unexpected_message.
    void ProcessKeyUpdate(THandshakeMessage& message);
    // Application data arrived: the count of KeyUpdates in a row starts again.
    void ApplicationDataReceived() { FKeyUpdatesInRow = 0; }

protected:
    virtual void ProcessMessage(THandshakeMessage& message);
    virtual void AfterMessage(THxHandshakeType type) { (void)type; }
    virtual std::unique_ptr<THandshakeProtocolService> CreateProtocolService(THxSSLProtocol protocol,
                                                                             THandshakeProtocolService* from);
    THandshakeMessage& OutMessage() { return FOutMessage; }
    // The status set of the peer's chain. At a client the name to check is the last
    // name of the server_name extension sent, else the one the owner set; an empty
    // list is handshake_failure.
    THxCertificateStatusSet VerifyCertificateChain(THxCertificateArray& certificates);

    TRecordLayer* FRecordLayer;
    THxSecurityOptions* FOptions;
    std::shared_ptr<IHxRandom> FRandom;
    std::unique_ptr<THandshakeProtocolService> FProtocolService;
    // The version while no protocol service exists.
    THxSSLProtocol FProtocol;
    std::unique_ptr<TCipherSuite> FPendingCipherSuite;
    mutable TCriticalSection FStateLock;
    TSharedBytes FReassemblyBuffer;
    int32_t FReassemblyLength = 0;
    bool FChangeCipherSpecSent = false;
    // The TLS 1.3 compatibility record comes once per connection from a peer.
    bool FPeerCompatibilityRecordSeen = false;
    // Read by the handshake's thread while a close from another thread (an abort of the
    // request the handshake serves) ends it.
    std::atomic<bool> FHandshaking{true};
    THandshakeMessage FOutMessage;
    THxHandshakeType FLastMessageType = htNothing;
    TBytes FRandoms;
    THxSSLSessionInfo FSessionInfo;
    THxCertificateArray FLocalCertificates;
    std::shared_ptr<THxCertificate> FPeerCertificate;
    bool FParametersFixed = false;
    bool FOwnFinishedSent = false;
    bool FAbbreviated = false;
    bool FExtendedMasterSecret = false;
    bool FKeyUpdateRequested = false;
    // Read by the owner's thread while the reader answers (a KeyUpdate's reply clears it).
    std::atomic<bool> FRenegotiationRequested{false};
    int32_t FKeyUpdatesInRow = 0;

private:
    // One complete message whose header is at data[position]; `last` when it ends its
    // record, the only place a message after which the receiving keys change may end.
    void Dispatch(const TSharedBytes& data, int32_t position, bool last);
    void MakePendingCipherSuite();
    // The protocol service; its absence is an internal error.
    THandshakeProtocolService& RequireProtocol() const;
};

// Makes the handshake layer of a record layer (the class reference of the design).
using THandshakeLayerClass =
    std::function<std::unique_ptr<THandshakeLayer>(TRecordLayer* recordLayer, THxSecurityOptions* options)>;

template <class T> THandshakeLayerClass HandshakeLayerClass() {
    return [](TRecordLayer* recordLayer, THxSecurityOptions* options) -> std::unique_ptr<THandshakeLayer> {
        auto layer = std::make_unique<T>(recordLayer, options);
        layer->InitHandshake();
        return layer;
    };
}

class TRecordLayer : public TObject {
    TESSALY_CLASS(TRecordLayer, TObject)
public:
    // The options must outlive the layer; `random` is the instance's generator (explicit
    // IVs, nonces, SSL 3.0 padding).
    TRecordLayer(THxSecurityOptions* options, THandshakeLayerClass handshakeLayerClass,
                 std::shared_ptr<IHxRandom> random);
    ~TRecordLayer() override;
    TRecordLayer(const TRecordLayer&) = delete;
    TRecordLayer& operator=(const TRecordLayer&) = delete;

    // Drops all key material and makes a new handshake layer (a reconnect).
    void Reset();

    // Sends `count` bytes as records of one content type, 16384 bytes at most each; a
    // count of 0 sends one empty record.
    void SendMessage(const uint8_t* data, int32_t count, THxContentType contentType);
    void SendHandshakeMessage(const THandshakeMessage& message);

    // Handles every whole record buffered in `message` (application data goes to
    // `receiveBuffer`), compacts it, and sets `missing` to the bytes that complete the
    // next record (0 when none are needed to make progress).
    THxSSLStatus ProcessReceived(TRecordMessage& message, TReceiveBuffer& receiveBuffer, int32_t& missing);

    // New protection state of one direction; the layer takes the cipher and MAC over.
    // The AEAD IV is the nonce's implicit part (4 to 12 bytes). A session that recorded
    // DEFLATE compression is refused: compression is never used.
    void SetWriteCipher(std::shared_ptr<TSymmetricAlgorithm> cipher, const TBytes& iv,
                        std::unique_ptr<TKeyedHashAlgorithm> mac);
    void SetReadCipher(std::shared_ptr<TSymmetricAlgorithm> cipher, const TBytes& iv,
                       std::unique_ptr<TKeyedHashAlgorithm> mac);

    // Adds 1 to bytes 4 .. end of `nonce` as one big-endian number; the carry never
    // reaches bytes 0 .. 3.
    static void IncrementNonce(TBytes& nonce);
    static TBytes SequenceToBytes(uint64_t sequence);

    void StartHandshake();
    void Renegotiate();
    void Shutdown();
    // The time by which the running handshake must end (the owner's time-out of
    // `timeoutMs`), or none after ClearHandshakeDeadline. Besides every read of the
    // transport, the handshake checks it before each of its expensive steps (each
    // received message, each modular power of the key exchange): whatever a peer makes
    // it compute, a handshake outlives its time-out by one step at most.
    void SetHandshakeDeadline(std::chrono::steady_clock::time_point deadline, int32_t timeoutMs);
    // A deadline `timeoutMs` from now, unless one is set already or `timeoutMs` is 0 (no
    // limit): a handshake that starts on its own (the background reader's, a
    // renegotiation) is bounded from its start. The end of the handshake clears it.
    void StartHandshakeDeadline(int32_t timeoutMs);
    void ClearHandshakeDeadline() { FHandshakeDeadlineSet.store(false, std::memory_order_relaxed); }
    // Milliseconds left before the deadline (0 once it passed); -1 when none is set.
    int64_t HandshakeTimeLeft() const;
    // Raises the handshake's time-out (seConnectionTimeout) once the deadline passed.
    void CheckHandshakeDeadline() const;
    // Whether a deadline is set and has passed.
    bool HandshakeDeadlinePassed() const;
    bool GetHandshaking() const { return FHandshakeLayer->Handshaking(); }
    void SetHandshaking(bool value) { FHandshakeLayer->SetHandshaking(value); }
    void LockWrite() { FWriteLock.Enter(); }
    void UnlockWrite() { FWriteLock.Leave(); }
    void LockFlush() { FFlushLock.Enter(); }
    void UnlockFlush() { FFlushLock.Leave(); }

    THandshakeLayer* HandshakeLayer() const { return FHandshakeLayer.get(); }
    const std::shared_ptr<IHxRandom>& RandomSource() const { return FRandom; }
    THxPipeReader* PipeReader() const { return FPipe->Reader(); }
    THxPipeWriter* PipeWriter() const { return FPipe->Writer(); }
    TEvent& HandshakeDoneEvent() { return FHandshakeDoneEvent; }
    const TSymmetricAlgorithm* WriteCipher() const { return FWriteCipher.get(); }
    int32_t MaxExpansion() const { return FMaxExpansion; }
    int32_t MaxFragmentLength() const { return FMaxFragmentLength; }
    int32_t MaxSendFragmentLength() const { return FMaxSendFragmentLength; }
    // A negotiated max_fragment_length: the largest plaintext sent and accepted (at most
    // 16384; values below 64 are refused with seInvalidInputArgs).
    void SetMaxFragmentLength(int32_t value);
    // The peer's record_size_limit: the largest plaintext sent, whatever is accepted.
    void SetMaxSendFragmentLength(int32_t value);
    uint64_t ReadSequence() const { return FReadSequence; }
    // Counts the receiving keys installed: a change tells the handshake layer that the
    // bytes after the message just read would be under keys the sender no longer used.
    uint32_t ReadKeyEpoch() const { return FReadKeyEpoch; }
    uint64_t WriteSequence() const { return FWriteSequence; }
    // A TLS 1.3 server that declined the client's early data skips application-data
    // records it cannot open (all of them before it has keys), up to `limit` bytes of
    // their content in all, until one opens; 0 stops skipping.
    void SkipEarlyData(int32_t limit) {
        FEarlyDataSkipLimit = limit;
        FEarlyDataSkipped = 0;
    }
    bool SkippingEarlyData() const { return FEarlyDataSkipLimit > 0; }
    // For tests of the limits: where the counters stand.
    void SetSequencesForTest(uint64_t read, uint64_t write) {
        FReadSequence = read;
        FWriteSequence = write;
    }

private:
    void WriteRecord(const uint8_t* data, int32_t count);
    // Protects the fragment at block + 5 (count bytes); returns the body length.
    int32_t ProtectRecord(uint8_t* block, int32_t count, int32_t capacity);
    // The explicit part written in front of the ciphertext (0 bytes when none).
    int32_t PrepareWriteNonce(uint8_t* explicitPart);
    void CheckNextRecord(TRecordMessage& message, int32_t& missing);
    // False when `earlyData` (a record a TLS 1.3 server may skip) does not open: the
    // caller skips it. Every other failure is an alert.
    bool DecryptRecord(TRecordMessage& message, bool earlyData);
    bool DecryptAead(TRecordMessage& message, THxSSLProtocol protocol, bool trial);
    bool DecryptCbc(TRecordMessage& message, THxSSLProtocol protocol, int32_t& explicitLength);
    void CheckReadMac(TRecordMessage& message, THxSSLProtocol protocol, int32_t explicitLength, bool& bad,
                      int32_t balanceLength);
    void SetAeadNonce(TSymmetricAlgorithm& cipher, const TBytes& iv, uint64_t sequence) const;
    void CheckCipherMode(const TSymmetricAlgorithm& cipher) const;
    void CheckCompression();
    void FreeKeys();

    THxSecurityOptions* FOptions;
    std::shared_ptr<IHxRandom> FRandom;
    THandshakeLayerClass FHandshakeLayerClass;
    TCriticalSection FWriteLock;
    TCriticalSection FFlushLock;
    std::unique_ptr<THxPipe> FPipe;
    TRecordMessageInfo FRecordInfo;
    TEvent FHandshakeDoneEvent{true, false};
    std::unique_ptr<THandshakeLayer> FHandshakeLayer;

    std::shared_ptr<TSymmetricAlgorithm> FWriteCipher;
    std::shared_ptr<TSymmetricAlgorithm> FReadCipher;
    std::unique_ptr<TKeyedHashAlgorithm> FWriteMAC;
    std::unique_ptr<TKeyedHashAlgorithm> FReadMAC;
    TBytes FWriteIV;
    TBytes FReadIV;
    TBytes FReceivedMAC;
    int32_t FMaxExpansion = HxLayersConsts::InitialMaxExpansion;
    int32_t FMaxFragmentLength = HxLayersConsts::MaxFragmentLength;
    int32_t FMaxSendFragmentLength = HxLayersConsts::MaxFragmentLength;
    uint64_t FReadSequence = 0;
    uint32_t FReadKeyEpoch = 0;
    uint64_t FWriteSequence = 0;
    int32_t FEmptyRecords = 0;
    int32_t FEarlyDataSkipLimit = 0;
    int32_t FEarlyDataSkipped = 0;
    std::atomic<bool> FHandshakeDeadlineSet{false};
    std::atomic<std::chrono::steady_clock::time_point> FHandshakeDeadline{};
    std::atomic<int32_t> FHandshakeTimeoutMs{0};
};

// The record layer's write lock for a scope: the handshake is serialised with every
// other sender while its records are processed.
class TWriteLockGuard {
public:
    explicit TWriteLockGuard(TRecordLayer* layer) : FLayer(layer) { FLayer->LockWrite(); }
    ~TWriteLockGuard() { FLayer->UnlockWrite(); }
    TWriteLockGuard(const TWriteLockGuard&) = delete;
    TWriteLockGuard& operator=(const TWriteLockGuard&) = delete;

private:
    TRecordLayer* FLayer;
};

} // namespace tessaly
