/*
 * Turns SSH-2 payloads into wire packets and back, for plain, encrypt-and-MAC, encrypt-then-MAC,
 * AES-GCM and ChaCha20-Poly1305 packets, with optional compression. Encode builds a packet in
 * FData behind four spare bytes that take the sequence number for the MAC. TryRead works on a
 * receive buffer that may hold part of a packet or several: it deciphers the length, reports how
 * many bytes are missing, and hands a complete packet to Decode, which leaves the bare payload at
 * the start of FData. The sequence number, cipher state and FFirstBlockDone carry over between
 * calls, so packets must pass through in stream order. TSsh2DataHandler drives this for received
 * data, by single reads or by callbacks.
 */
#include "ssh/HxSSH2DataHandler.h"

#include <algorithm>
#include <cstring>

#include "crypto/QvBitUtils.h"

namespace tessaly {

namespace {

// Big-endian, the byte order of SSH integers: 28 becomes 00 00 00 1C.
void PutUInt32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

uint32_t GetUInt32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

[[noreturn]] void RaisePacketSize(int64_t value) {
    throw EHxError::CreateFmt(ErrorMessages[seInvalidPacketSize], seInvalidPacketSize, value);
}

} // namespace

TSsh2Packet::TSsh2Packet() = default;

TSsh2Packet::~TSsh2Packet() {
    // The buffer holds payloads in the clear, and these may carry passwords.
    SecureZero(FData);
}

// A null payloadCipher means one cipher for both length and body; two ciphers select the
// ChaCha20-Poly1305 layout. lengthInClear then has to be set as well, although the length is
// encrypted: it selects padding and tag order that leave the length field out of the block
// alignment. The sequence number is left alone, so it runs on across a key change.
void TSsh2Packet::SetCiphers(std::shared_ptr<ICryptoTransform> lengthCipher,
                             std::shared_ptr<ICryptoTransform> payloadCipher,
                             std::shared_ptr<IHashTransform> mac, bool lengthInClear) {
    FTwoCiphers = payloadCipher != nullptr;
    // Copies lengthCipher when there is one cipher, so this must come before the move in the next
    // line.
    FPayloadCipher = FTwoCiphers ? std::move(payloadCipher) : lengthCipher;
    FLengthCipher = std::move(lengthCipher);
    FMac = std::move(mac);
    FLengthInClear = lengthInClear;
}

void TSsh2Packet::SetCompression(IHxCompressionPtr compressor) {
    FCompressor = std::move(compressor);
}

// An explicit MAC decides the size; without one, Poly1305 and GCM each add a 16-byte tag, and a
// plain packet adds nothing.
int32_t TSsh2Packet::GetMacLength() const {
    if (FMac)
        return FMac->GetHashSize();
    if (FTwoCiphers || (FPayloadCipher && FPayloadCipher->GetMode() == cmGCM))
        return 16;
    return 0;
}

// The one layout in which a CBC-deciphered length must be acted on before any MAC has vouched for
// it; TryRead treats a bad length differently here.
bool TSsh2Packet::CbcEncryptAndMac() const {
    return FMac && !FLengthInClear && FLengthCipher && FLengthCipher->GetMode() == cmCBC;
}

void TSsh2Packet::Encode(const TBytes& payload, int32_t offset, int32_t count, IHxRandom& random) {
    // The sum is formed in 64 bits, so a large offset and count cannot wrap past the check.
    if (offset < 0 || count < 0 ||
        static_cast<int64_t>(offset) + count > static_cast<int64_t>(payload.size()))
        throw EHxError(seInvalidInputArgs);
    Encode(payload.data() + offset, count, random);
}

// Leaves the finished packet in FData from offset 4: length, padding size, payload, padding, then
// the MAC or tag. Each call replaces the previous packet and uses up one sequence number.
void TSsh2Packet::Encode(const uint8_t* payload, int32_t count, IHxRandom& random) {
    TBytes work;
    if (FCompressor) {
        // Room for data that grows when compressed, rounded up to 256: a count of 1000 gives 1367
        // / 256 = 5 blocks, or 1280 bytes.
        const int32_t room = (count + count / 10 + 12 + 255) / 256 * 256;
        work.resize(static_cast<size_t>(room));
        int32_t produced = room;
        FCompressor->Compress(TBytes(payload, payload + count), 0, count, work, 0, produced, true);
        payload = work.data();
        count = produced;
    }
    if (count < 0)
        throw EHxError(seInvalidInputArgs);
    // The ChaCha20 key stream comes in 64-byte blocks, but its packets align to 8 bytes
    // as the peers' do; every other cipher aligns to its block.
    const int32_t block = FTwoCiphers || !FLengthCipher ? 8 : std::max(FLengthCipher->GetBlockSize(), 8);
    // 4 + 1 + payload + padding (1 + payload + padding with the length in clear) is a
    // multiple of the block, with at least 4 bytes of padding.
    const int32_t covered = (FLengthInClear ? 1 : 5) + count;
    // With a 16-byte block, an encrypted length and a 10-byte payload, covered is 15 and the
    // padding 1, raised to 17: 4 + 1 + 10 + 17 = 32. With the length in clear, covered is 11 and
    // the padding 5, so 16 bytes are aligned.
    int32_t padding = (block - covered % block) % block;
    if (padding < 4)
        padding += block;
    if (static_cast<int64_t>(count) + padding + 1 > MaxPacketSize)
        RaisePacketSize(static_cast<int64_t>(count) + padding + 1);
    FLength = count + padding + 1;
    const int32_t macLength = GetMacLength();
    // The 8 stands for the sequence number slot and the length field. Only the former stays off
    // the wire.
    FTotalLength = macLength + FLength + 8;
    if (FData.size() < static_cast<size_t>(FTotalLength))
        FData.resize(static_cast<size_t>(FTotalLength));
    uint8_t* d = FData.data();
    PutUInt32(d + 4, static_cast<uint32_t>(FLength));
    d[8] = static_cast<uint8_t>(padding);
    if (count > 0)
        std::memmove(d + 9, payload, static_cast<size_t>(count));
    random.Random(d + 9 + count, padding);
    if (!FLengthInClear) {
        // Encrypt-and-MAC: the MAC covers the plaintext, so it has to be computed before the
        // cipher overwrites it, and is itself left unencrypted.
        AppendMac();
        if (FLengthCipher)
            FLengthCipher->TransformBlock(d, 4, FLength + 4);
    } else {
        if (FPayloadCipher) {
            if (FTwoCiphers) {
                // The sequence number ends the 12-byte nonce, so each packet gets its own key
                // stream.
                PutUInt32(FNonce + 8, FSequenceNumber);
                FLengthCipher->SetIVRange(FNonce, 0, 12);
                FLengthCipher->TransformBlock(d, 4, 4);
                FPayloadCipher->SetIVRange(FNonce, 0, 12);
                // Block 0 of the key stream is kept for the Poly1305 key, so the body starts at
                // block 1.
                FPayloadCipher->IncrementCounter();
                FPayloadCipher->TransformBlock(d, 8, FLength);
            } else if (FPayloadCipher->GetMode() == cmGCM) {
                // The length stays readable but is authenticated as additional data; the nonce
                // counter then moves on once per packet, in step with the peer.
                FPayloadCipher->SetAdditionalDataRange(d, 4, 4);
                FPayloadCipher->TransformBlock(d, 8, FLength);
                FPayloadCipher->IncrementNonceCounter();
            } else {
                FPayloadCipher->TransformBlock(d, 8, FLength);
            }
        }
        // These layouts authenticate the ciphertext, so the tag comes after the encryption.
        AppendMac();
    }
    ++FSequenceNumber;
}

// Encode calls this before enciphering for encrypt-and-MAC and after it for the other layouts; the
// bytes covered are whatever FData holds at that moment.
void TSsh2Packet::AppendMac() {
    uint8_t* d = FData.data();
    const int32_t at = 8 + FLength;
    if (FMac) {
        PutUInt32(d, FSequenceNumber);
        const TBytes hash = FMac->ComputeHash(FData, 0, FLength + 8);
        std::memcpy(d + at, hash.data(), hash.size());
    } else if (FTwoCiphers) {
        // The Poly1305 key is key-stream block 0 of this packet's nonce.
        TBytes tag;
        FPayloadCipher->SetIVRange(FNonce, 0, 12);
        FPayloadCipher->ComputeMac(tag, d, 4, FLength + 4);
        std::memcpy(d + at, tag.data(), 16);
    } else if (FPayloadCipher && FPayloadCipher->GetMode() == cmGCM) {
        const TBytes tag = FPayloadCipher->GetTag();
        std::memcpy(d + at, tag.data(), 16);
    }
}

// Returns true with one packet decoded and consumed. On false, needed is the number of further
// bytes to wait for, or 0 if the buffer was empty. After true it may be negative, when bytes of
// the next packet are already buffered.
bool TSsh2Packet::TryRead(TDataPacket& buffer, int32_t& needed) {
    needed = 0;
    if (FDiscardLeft > 0)
        return ContinueDiscard(buffer, needed);
    const int32_t r = buffer.ReadPos();
    const int32_t w = buffer.WritePos();
    if (r == w)
        return false;
    uint8_t* d = buffer.Data().data();
    if ((!FLengthInClear || FTwoCiphers) && !FFirstBlockDone) {
        // A block cipher must decipher a whole block to reveal the length, while ChaCha20 and
        // plain packets need just the 4 length bytes.
        const int32_t unit = !FLengthCipher || FTwoCiphers ? 4 : FLengthCipher->GetBlockSize();
        needed = unit - (w - r);
        if (needed > 0)
            return false;
        if (FTwoCiphers) {
            PutUInt32(FNonce + 8, FSequenceNumber);
            FLengthCipher->SetIVRange(FNonce, 0, 12);
            // Poly1305 covers the encrypted length, which the next line overwrites; VerifyMac puts
            // these bytes back.
            std::memcpy(FSavedLength, d + r, 4);
            FLengthCipher->TransformBlock(d, r, 4);
        } else if (FLengthCipher) {
            FLengthCipher->TransformBlock(d, r, unit);
        }
        // The block was deciphered in place. Without this flag, a call repeated after more data
        // arrived would decipher it twice and push the cipher state out of step.
        FFirstBlockDone = true;
    } else if (FLengthInClear && !FTwoCiphers) {
        needed = 4 - (w - r);
        if (needed > 0)
            return false;
    }
    const uint32_t len = GetUInt32(d + r);
    if (CbcEncryptAndMac()) {
        const uint32_t block = static_cast<uint32_t>(FLengthCipher->GetBlockSize());
        if (len < 1 || len > static_cast<uint32_t>(MaxPacketSize) || (len + 4) % block != 0)
            return StartDiscard(buffer, needed);
    }
    // With a length of 28, a 32-byte MAC and 40 bytes buffered, 28 + 4 + 32 - 40 = 24 are missing.
    // 64-bit arithmetic keeps a huge length from wrapping.
    const int64_t missing = static_cast<int64_t>(len) + 4 + GetMacLength() - (w - r);
    if (missing > MaxPacketSize)
        RaisePacketSize(missing);
    needed = static_cast<int32_t>(missing);
    if (needed > 0)
        return false;
    Decode(buffer, r);
    buffer.SetReadPos(r + static_cast<int32_t>(len) + 4 + GetMacLength());
    FFirstBlockDone = false;
    return true;
}

// Swallows input instead of failing at once, so that a bad CBC length shows only as a MAC failure
// after a fixed number of bytes, not as an error of its own.
bool TSsh2Packet::StartDiscard(TDataPacket& buffer, int32_t& needed) {
    // Counted from the packet's first byte: as much as the largest packet could hold.
    FDiscardLeft = MaxPacketSize;
    FFirstBlockDone = false;
    return ContinueDiscard(buffer, needed);
}

// May run over many calls: TryRead comes straight here while FDiscardLeft is above 0, and no
// packet is decoded again in this state.
bool TSsh2Packet::ContinueDiscard(TDataPacket& buffer, int32_t& needed) {
    const int32_t take = std::min(buffer.Unread(), FDiscardLeft);
    buffer.SetReadPos(buffer.ReadPos() + take);
    FDiscardLeft -= take;
    if (FDiscardLeft == 0)
        RaiseMacFailure();
    needed = FDiscardLeft;
    return false;
}

// A stream that ends during a discard gets the same MAC failure as one that delivered all the
// bytes.
void TSsh2Packet::EndOfStream() {
    if (FDiscardLeft > 0) {
        FDiscardLeft = 0;
        RaiseMacFailure();
    }
}

void TSsh2Packet::RaiseMacFailure() {
    throw EHxError::CreateFmt("%s", seHashVerificationNotCorrespond, MacFailureText);
}

// Expects the whole packet at p with its length already readable, and deciphers it in place.
// Ciphertext MACs are checked before deciphering, plaintext MACs after it, and GCM checks its tag
// while deciphering.
void TSsh2Packet::Decode(TDataPacket& buffer, int32_t p) {
    uint8_t* d = buffer.Data().data();
    const uint32_t len = GetUInt32(d + p);
    // TryRead limits the missing bytes, not the length itself, so 0 and oversized values are
    // refused here.
    if (len < 1 || len > static_cast<uint32_t>(MaxPacketSize))
        RaisePacketSize(len);
    const int32_t n = static_cast<int32_t>(len);
    if (FLengthInClear)
        VerifyMac(buffer, p, n);
    if (FPayloadCipher) {
        if (!FLengthInClear) {
            const int32_t block = FPayloadCipher->GetBlockSize();
            // TryRead has already deciphered the first block. For a length of 28 and a 16-byte
            // block, the 16 bytes from p + 16 remain; a packet of exactly one block has none.
            if (block < n + 4)
                FPayloadCipher->TransformBlock(d, p + block, n + 4 - block);
        } else if (FPayloadCipher->GetMode() == cmGCM) {
            FPayloadCipher->SetAdditionalDataRange(d, p, 4);
            FPayloadCipher->SetExpectedTag(d, p + n + 4, 16);
            try {
                FPayloadCipher->TransformBlock(d, p + 4, n);
            } catch (const EHxError&) {
                throw;
            } catch (const Exception&) {
                // The cipher's own text says nothing of SSH: a forged packet reads as
                // one whose MAC failed, whatever the mode.
                RaiseMacFailure();
            }
            FPayloadCipher->IncrementNonceCounter();
        } else if (FTwoCiphers) {
            FPayloadCipher->SetIVRange(FNonce, 0, 12);
            FPayloadCipher->IncrementCounter();
            FPayloadCipher->TransformBlock(d, p + 4, n);
        } else {
            FPayloadCipher->TransformBlock(d, p + 4, n);
        }
    }
    // Encrypt-and-MAC: the MAC is checked before anything of the deciphered packet is
    // judged, so a bad padding and a bad MAC cannot be told apart.
    if (!FLengthInClear)
        VerifyMac(buffer, p, n);
    const int32_t padding = d[p + 4];
    // A length of 28 with 17 bytes of padding leaves a payload of 10. An empty payload is refused,
    // since it would lack even a message number.
    const int32_t payloadLength = n - 1 - padding;
    if (padding < 4 || payloadLength < 1) {
        if (FMac && !FLengthInClear)
            RaiseMacFailure();
        throw EHxError(seInvalidPaddingSize);
    }
    if (!FCompressor) {
        if (FData.size() < static_cast<size_t>(payloadLength))
            FData.resize(static_cast<size_t>(payloadLength));
        std::memcpy(FData.data(), d + p + 5, static_cast<size_t>(payloadLength));
        FLength = payloadLength;
    } else {
        if (FData.size() < static_cast<size_t>(payloadLength) * 4)
            FData.resize(static_cast<size_t>(payloadLength) * 4);
        int32_t inOffset = p + 5;
        int32_t inCount = payloadLength;
        int32_t outOffset = 0;
        for (;;) {
            // Each round appends behind the output so far; when the decompressor is not done,
            // FData grows and it is called again.
            int32_t produced = static_cast<int32_t>(FData.size()) - outOffset;
            const bool done =
                FCompressor->Decompress(buffer.Data(), inOffset, inCount, FData, outOffset, produced);
            outOffset += produced;
            if (done)
                break;
            // Bounded: a stream that would grow past what any packet may carry is refused.
            if (outOffset > 64 * MaxPacketSize)
                RaisePacketSize(outOffset);
            FData.resize(FData.size() + static_cast<size_t>(std::max(inCount, 1)) * 4);
        }
        FLength = outOffset;
    }
    ++FSequenceNumber;
}

// The MAC input starts with the sequence number, written into the 4 bytes before the packet, so
// the buffer must have that room ahead of p. For GCM nothing happens here.
void TSsh2Packet::VerifyMac(TDataPacket& buffer, int32_t p, int32_t len) {
    uint8_t* d = buffer.Data().data();
    if (FMac) {
        PutUInt32(d + p - 4, FSequenceNumber);
        const TBytes hash = FMac->ComputeHash(buffer.Data(), p - 4, len + 8);
        if (ConstantTimeCompare(hash.data(), d + p + len + 4, static_cast<int32_t>(hash.size())) != 0)
            RaiseMacFailure();
    } else if (FTwoCiphers) {
        TBytes tag;
        FPayloadCipher->SetIVRange(FNonce, 0, 12);
        // From here on the buffer holds the encrypted length again, so callers work with the copy
        // they read earlier.
        std::memcpy(d + p, FSavedLength, 4);
        FPayloadCipher->ComputeMac(tag, d, p, len + 4);
        if (ConstantTimeCompare(tag.data(), d + p + len + 4, 16) != 0)
            RaiseMacFailure();
    }
}

// ---- TSsh2DataHandler

TSsh2DataHandler::TSsh2DataHandler() : FPacket(std::make_unique<TSsh2Packet>()) {}

TSsh2DataHandler::~TSsh2DataHandler() = default;

void TSsh2DataHandler::SetCiphers(std::shared_ptr<ICryptoTransform> lengthCipher,
                                  std::shared_ptr<ICryptoTransform> payloadCipher,
                                  std::shared_ptr<IHashTransform> mac, bool lengthInClear) {
    FPacket->SetCiphers(std::move(lengthCipher), std::move(payloadCipher), std::move(mac), lengthInClear);
}

void TSsh2DataHandler::SetCompression(IHxCompressionPtr compressor) {
    FPacket->SetCompression(std::move(compressor));
}

// Null means needed more bytes are required; errors go to the caller, not to OnError. The returned
// packet belongs to the handler and is overwritten by the next read.
TSsh2Packet* TSsh2DataHandler::ReadPacket(TDataPacket& buffer, int32_t& needed) {
    if (!FPacket->TryRead(buffer, needed))
        return nullptr;
    buffer.Compact();
    return FPacket.get();
}

void TSsh2DataHandler::OnData(TDataPacket& buffer, int32_t& needed) {
    needed = 0;
    try {
        // Packets are deciphered one at a time, so keys set from within OnPacket already apply to
        // the next packet in the buffer. The handler must finish with the payload before it
        // returns, as the next round reuses the same packet object. An EHxError thrown by OnPacket
        // also ends in OnError.
        while (FPacket->TryRead(buffer, needed))
            OnPacket(*FPacket);
        buffer.Compact();
    } catch (const EHxError& e) {
        // The packet that failed stays unread: nothing more is asked for, and the
        // handler's OnError decides the session's fate.
        needed = 0;
        OnError(e);
    }
}

} // namespace tessaly
