#pragma once
// The record layer and the part of the handshake layer it calls.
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
// THandshakeLayer here is the base the record layer drives: the protocol in use, the
// handshaking flag, the session, alerts (sent and received) and the close_notify
// exchange. The handshakes themselves derive from it.
//
// Locks: WriteLock serialises writers (a message's fragments never interleave with
// another's) and is recursive, since an alert sent while writing re-enters it;
// FlushLock is the controller's while it drains the pipe. Received records are
// processed by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>

#include "crypto/HxHMAC.h"
#include "crypto/QvRNG.h"
#include "crypto/QvSymmetricAlgorithm.h"
#include "runtime/HxPipe.h"
#include "runtime/RtlThreads.h"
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
// Empty records in a row a peer may send before the session ends: more are a way to
// keep the reader busy without progress.
constexpr int32_t MaxEmptyRecords = 32;
constexpr int32_t AeadTagSize = 16;
constexpr const char* SCtrModeNotSupported = "Internal error: a CTR-mode cipher cannot protect TLS records";
} // namespace HxLayersConsts

class TRecordLayer;

class THandshakeLayer : public TObject {
    TESSALY_CLASS(THandshakeLayer, TObject)
public:
    // Starts with the lowest protocol the options allow (the first ClientHello's record
    // version) and with the handshaking flag set.
    THandshakeLayer(TRecordLayer* recordLayer, THxSecurityOptions* options);
    ~THandshakeLayer() override = default;
    THandshakeLayer(const THandshakeLayer&) = delete;
    THandshakeLayer& operator=(const THandshakeLayer&) = delete;

    virtual THxSSLProtocol GetProtocol() const { return FProtocol; }
    void SetProtocol(THxSSLProtocol value) { FProtocol = value; }
    bool Handshaking() const { return FHandshaking; }
    // A change resets (true) or signals (false) the record layer's handshake-done event.
    void SetHandshaking(bool value);
    bool RenegotiationRequested() const { return FRenegotiationRequested; }
    void SetRenegotiationRequested(bool value) { FRenegotiationRequested = value; }
    THxSSLSessionInfo& SessionInfo() { return FSessionInfo; }
    THxHandshakeType LastMessageType() const;
    TRecordLayer* RecordLayer() const { return FRecordLayer; }
    THxSecurityOptions* Options() const { return FOptions; }

    // Sends the two-byte alert (warning for the certificate complaints, user_canceled
    // and no_renegotiation, fatal otherwise), then raises EHxAlertError with `code`.
    [[noreturn]] void SendAlertAndFail(THxAlertDescription description, THxErrorCode code);
    void SendAlert(THxAlertLevel level, THxAlertDescription description);

    // Below: the record layer's calls; each gets the message positioned on the record's
    // plaintext (Fragment from ReadOffset, PlainLength bytes).
    // A received alert: a fatal one raises seFailureAlert (nothing is sent back);
    // close_notify answers with close_notify once and gives ssShuttedDown; other
    // warnings are ignored.
    virtual THxSSLStatus ProcessAlert(TRecordMessage& message);
    // The handshakes override these; the base takes no handshake record.
    virtual THxSSLStatus ProcessChangeCipherSpec(TRecordMessage& message);
    virtual THxSSLStatus ProcessHandshakeRecord(TRecordMessage& message);
    virtual void StartHandshake() {}
    virtual void Renegotiate() {}
    // Sends close_notify at most once per connection.
    virtual void Shutdown();

protected:
    TRecordLayer* FRecordLayer;
    THxSecurityOptions* FOptions;
    THxSSLProtocol FProtocol;
    bool FHandshaking = true;
    bool FRenegotiationRequested = false;
    THxSSLSessionInfo FSessionInfo;
    mutable TCriticalSection FStateLock;
    THxHandshakeType FLastMessageType = htNothing;
};

// Makes the handshake layer of a record layer (the class reference of the design).
using THandshakeLayerClass =
    std::function<std::unique_ptr<THandshakeLayer>(TRecordLayer* recordLayer, THxSecurityOptions* options)>;

template <class T> THandshakeLayerClass HandshakeLayerClass() {
    return [](TRecordLayer* recordLayer, THxSecurityOptions* options) -> std::unique_ptr<THandshakeLayer> {
        return std::make_unique<T>(recordLayer, options);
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
    bool GetHandshaking() const { return FHandshakeLayer->Handshaking(); }
    void SetHandshaking(bool value) { FHandshakeLayer->SetHandshaking(value); }
    void LockWrite() { FWriteLock.Enter(); }
    void UnlockWrite() { FWriteLock.Leave(); }
    void LockFlush() { FFlushLock.Enter(); }
    void UnlockFlush() { FFlushLock.Leave(); }

    THandshakeLayer* HandshakeLayer() const { return FHandshakeLayer.get(); }
    THxPipeReader* PipeReader() const { return FPipe->Reader(); }
    THxPipeWriter* PipeWriter() const { return FPipe->Writer(); }
    TEvent& HandshakeDoneEvent() { return FHandshakeDoneEvent; }
    const TSymmetricAlgorithm* WriteCipher() const { return FWriteCipher.get(); }
    int32_t MaxExpansion() const { return FMaxExpansion; }
    int32_t MaxFragmentLength() const { return FMaxFragmentLength; }
    uint64_t ReadSequence() const { return FReadSequence; }
    uint64_t WriteSequence() const { return FWriteSequence; }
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
    void DecryptRecord(TRecordMessage& message);
    void DecryptAead(TRecordMessage& message, THxSSLProtocol protocol);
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
    uint64_t FReadSequence = 0;
    uint64_t FWriteSequence = 0;
    int32_t FEmptyRecords = 0;
};

} // namespace tessaly
