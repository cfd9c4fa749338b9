#pragma once
// The SSH-2 binary packet layer: one payload in, one enciphered and authenticated
// packet out, and complete packets cut out of the received byte stream, checked and
// deciphered in place. Each direction has its own TSsh2Packet holding its algorithms
// and its sequence number. Five configurations, as SetCiphers installs them:
//
//   none             no cipher, no MAC
//   encrypt-and-MAC  block or counter cipher over length and body, HMAC of the plaintext
//   encrypt-then-MAC length in clear, cipher over the body, HMAC of the ciphertext
//   AES-GCM          length in clear as additional data, 16-byte tag
//   ChaCha20-Poly1305 the two-key construction: one ChaCha20 for the length, one for
//                    the body and the Poly1305 key, 16-byte tag
//
// Sending frame layout in Data: [0..3] sequence slot (HMAC input only, never sent),
// [4..7] packet_length, [8] padding_length, payload, random padding, trailer.
//
// Encrypt-and-MAC over CBC: a packet whose length or padding is bad must not be told
// apart from one whose MAC is bad, or the deciphered first block leaks through the
// kind and timing of the error. So under encrypt-and-MAC a padding fault is reported
// after the MAC check with the MAC failure's text, and under CBC a bad length makes the
// reader swallow bytes up to the largest packet (or the stream's end) before it fails
// with that same text.

#include <cstdint>
#include <memory>

#include "crypto/HxReaderWriter.h"
#include "crypto/QvCryptoTransformIntf.h"
#include "crypto/QvHashAlgorithm.h"
#include "crypto/QvRNG.h"
#include "runtime/HxUtils.h"
#include "ssh/HxDataHandler.h"

namespace tessaly {

class TSsh2Packet : public TObject {
    TESSALY_CLASS(TSsh2Packet, TObject)
public:
    // The text of a packet whose MAC or tag fails (the error code's own table text is
    // shared with other layers).
    static constexpr const char* MacFailureText =
        "The computed hash verification does not correspond to the received (MAC or tag mismatch)";
    // The largest packet_length taken, and the most bytes a packet may still miss.
    static constexpr int32_t MaxPacketSize = 133120;

    TSsh2Packet();
    ~TSsh2Packet() override;

    // Between packets. A nil payloadCipher makes lengthCipher serve both; otherwise the
    // two-cipher (ChaCha20-Poly1305) construction is in force. The sequence number is
    // not touched.
    void SetCiphers(std::shared_ptr<ICryptoTransform> lengthCipher,
                    std::shared_ptr<ICryptoTransform> payloadCipher, std::shared_ptr<IHashTransform> mac,
                    bool lengthInClear);
    void SetCompression(IHxCompressionPtr compressor);
    // The HMAC's size, 16 for AES-GCM and ChaCha20-Poly1305, else 0.
    int32_t GetMacLength() const;

    // Builds the frame of one packet in Data (see the layout above).
    void Encode(const TBytes& payload, int32_t offset, int32_t count, IHxRandom& random);
    void Encode(const uint8_t* payload, int32_t count, IHxRandom& random);
    // The bytes to send: Data from position 4, TotalLength - 4 bytes.
    const uint8_t* WireBytes() const { return FData.data() + 4; }
    int32_t WireLength() const { return FTotalLength - 4; }

    // Consumes one complete packet from buffer and leaves its payload in Data/Length
    // (true), or says in needed how many more bytes must arrive first (false). A bad
    // packet raises EHxError and is not consumed.
    bool TryRead(TDataPacket& buffer, int32_t& needed);

    // Strict key exchange starts each direction's count again after every key change;
    // nothing else resets it.
    void ResetSequenceNumber() { FSequenceNumber = 0; }
    uint32_t SequenceNumber() const { return FSequenceNumber; }
    void SetSequenceNumber(uint32_t value) { FSequenceNumber = value; }

    // Sending: the frame size with the sequence slot; receiving: unused.
    int32_t TotalLength() const { return FTotalLength; }
    // Sending: packet_length; receiving: the payload length.
    int32_t Length() const { return FLength; }
    // Sending: the frame; receiving: the payload from index 0 (may be longer).
    const TBytes& Data() const { return FData; }
    bool FirstBlockDone() const { return FFirstBlockDone; }
    bool TwoCiphers() const { return FTwoCiphers; }
    bool LengthInClear() const { return FLengthInClear; }
    // True while the bytes after a bad length under CBC are being swallowed.
    bool Discarding() const { return FDiscardLeft > 0; }
    // The stream ended: a discard in progress fails now with the MAC failure's text.
    void EndOfStream();

    // The SSH wire reader over the decoded payload, valid until the next TryRead.
    TSSH2DataReader CreateReader() const { return TSSH2DataReader(FData.data(), FLength); }

private:
    void AppendMac();
    void Decode(TDataPacket& buffer, int32_t p);
    void VerifyMac(TDataPacket& buffer, int32_t p, int32_t len);
    [[noreturn]] void RaiseMacFailure();
    bool CbcEncryptAndMac() const;
    // Starts swallowing the bytes of a packet whose length cannot be trusted.
    bool StartDiscard(TDataPacket& buffer, int32_t& needed);
    bool ContinueDiscard(TDataPacket& buffer, int32_t& needed);

    int32_t FTotalLength = 0;
    int32_t FLength = 0;
    TBytes FData;
    bool FFirstBlockDone = false;
    uint32_t FSequenceNumber = 0;
    bool FTwoCiphers = false;
    uint8_t FNonce[12] = {};
    uint8_t FSavedLength[4] = {};
    std::shared_ptr<ICryptoTransform> FLengthCipher;
    std::shared_ptr<ICryptoTransform> FPayloadCipher;
    std::shared_ptr<IHashTransform> FMac;
    bool FLengthInClear = false;
    IHxCompressionPtr FCompressor;
    int32_t FDiscardLeft = 0;
};

// The SSH wire reader over a decoded payload (the packet's Data, Length bytes), valid
// until the packet's next TryRead.
inline TSSH2DataReader CreateFromPacket(const TSsh2Packet& packet) {
    return packet.CreateReader();
}

// The receiving end of a packet socket: cuts packets out of the received bytes and hands
// each to OnPacket.
class TSsh2DataHandler : public TDataHandler {
    TESSALY_CLASS(TSsh2DataHandler, TDataHandler)
public:
    TSsh2DataHandler();
    ~TSsh2DataHandler() override;

    TSsh2Packet& Packet() { return *FPacket; }
    void SetCiphers(std::shared_ptr<ICryptoTransform> lengthCipher,
                    std::shared_ptr<ICryptoTransform> payloadCipher, std::shared_ptr<IHashTransform> mac,
                    bool lengthInClear);
    void SetCompression(IHxCompressionPtr compressor);

    // One TryRead; on success compacts buffer and returns the packet, else nullptr.
    TSsh2Packet* ReadPacket(TDataPacket& buffer, int32_t& needed);
    // Every complete packet to OnPacket, then one Compact. An EHxError (OnPacket's
    // included) goes to OnError and no further; other exceptions propagate.
    void OnData(TDataPacket& buffer, int32_t& needed) override;
    virtual void OnPacket(TSsh2Packet& packet) = 0;

private:
    std::unique_ptr<TSsh2Packet> FPacket;
};

} // namespace tessaly
