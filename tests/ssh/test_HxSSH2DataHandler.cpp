// The SSH binary packet layer: padding and lengths, reading in pieces, the errors and
// when they are raised (the encrypt-and-MAC ones only after the MAC), the sequence
// number, every configuration against itself, and the cryptography oracle's frames
// both ways.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "ssh/HxSSH2DataHandler.h"
#include "ssh/SshTestUtil.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Written as cipher/MAC; a name without a slash brings its own authentication, except "none",
// which stands for the state before keys. The list mixes the length enciphered with the packet and
// the length sent in clear, since the two are padded and read differently.
const char* const Configs[] = {
    "none",
    "aes128-ctr/hmac-sha2-256",
    "aes256-ctr/hmac-sha2-512",
    "aes128-ctr/hmac-sha2-256-etm@openssh.com",
    "aes256-ctr/hmac-sha2-512-etm@openssh.com",
    "aes192-cbc/hmac-sha2-256",
    "aes256-cbc/hmac-sha2-512-etm@openssh.com",
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",
    "chacha20-poly1305@openssh.com",
};

// Compared in full wherever a tag or MAC fails, and for the CBC faults too, where the text must
// not reveal that the padding or the length was the cause.
const std::string MacFailure =
    "The computed hash verification does not correspond to the received (MAC or tag mismatch)";

// Two ends of one direction: Sender and Receiver are set up from the same configuration name, one
// for sending and one for receiving, and Buffer plays the wire between them. Both keep running
// cipher state and sequence numbers, so frames have to be read in the order they were sent.
struct TPair {
    TSsh2Packet Sender, Receiver;
    TDataPacket Buffer;
    TPatternRandom Random;
    explicit TPair(const std::string& config) {
        Install(Sender, MakeConfig(config, true));
        Install(Receiver, MakeConfig(config, false));
    }
    // Encodes and appends the frame to the buffer; returns the frame.
    TBytes Send(const TBytes& payload) {
        // WireBytes points into the sender's own storage, so the frame is copied out before a
        // later Encode can overwrite it.
        Sender.Encode(payload, 0, static_cast<int32_t>(payload.size()), Random);
        TBytes wire(Sender.WireBytes(), Sender.WireBytes() + Sender.WireLength());
        Buffer.Append(wire.data(), static_cast<int32_t>(wire.size()));
        return wire;
    }
    // After a successful TryRead the payload lies at the start of Data() and Length() is its size,
    // without the length field, the padding byte and the padding.
    TBytes Payload() const {
        return TBytes(Receiver.Data().begin(), Receiver.Data().begin() + Receiver.Length());
    }
};

// Drops the frame that Send has just appended, so a test can feed a cut or altered copy instead.
// With nothing unread, Compact takes both positions back to the start.
void Clear(TDataPacket& buffer) {
    buffer.SetReadPos(buffer.WritePos());
    buffer.Compact();
}

// Two digits make a byte: "0aff" gives 10 and 255. A single digit left at the end is dropped by
// the halving.
TBytes Unhex(const std::string& hex) {
    TBytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

} // namespace

// Padding sizes: before keys (B = 8), B = 16 with the length enciphered and in clear.
TEST(HxSSH2DataHandler, PaddingAndLength) {
    struct TCase {
        const char* Config;
        int32_t Payload, Padding, PacketLength;
    };
    // Padding is at least 4 and fills up to a multiple of B. With the length enciphered it counts
    // too: 4 + 1 + 11 = 16 is already full, but padding cannot be 0, so 16 is added and the packet
    // length is 1 + 11 + 16 = 28. With the length in clear it is left out: 1 + 15 = 16, again 16
    // more, giving 32. ChaCha20-Poly1305 works with B = 8: 1 + 3 + 4 = 8.
    const TCase cases[] = {
        {"none", 1, 10, 12},
        {"none", 0, 11, 12},
        {"aes128-ctr/hmac-sha2-256", 11, 16, 28},
        {"aes128-ctr/hmac-sha2-256", 12, 15, 28},
        {"aes128-ctr/hmac-sha2-256-etm@openssh.com", 15, 16, 32},
        {"aes128-gcm@openssh.com", 15, 16, 32},
        {"chacha20-poly1305@openssh.com", 3, 4, 8},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Config) + " payload " + std::to_string(c.Payload));
        TSsh2Packet packet;
        Install(packet, MakeConfig(c.Config, true));
        TPatternRandom random;
        const TBytes payload(static_cast<size_t>(c.Payload), 0x41);
        packet.Encode(payload, 0, c.Payload, random);
        EXPECT_EQ(packet.Length(), c.PacketLength);
        // The 8 are four spare bytes in front of the packet and the four of the length field.
        EXPECT_EQ(packet.TotalLength(), 8 + c.PacketLength + packet.GetMacLength());
        if (std::string(c.Config) == "none") {
            // The padding byte follows the spare bytes and the length field, so it sits at index
            // 8. It is readable only without a cipher, hence the condition; the wire form leaves
            // out the four spare bytes.
            EXPECT_EQ(packet.Data()[8], c.Padding);
            EXPECT_EQ(packet.WireLength(), 4 + c.PacketLength);
        }
    }
}

TEST(HxSSH2DataHandler, MacLengths) {
    // The MAC size is that of the hash, 32 or 64 bytes, while the ciphers with a built-in tag add
    // 16 and nothing is added before keys.
    const std::pair<const char*, int32_t> cases[] = {{"none", 0},
                                                     {"aes128-ctr/hmac-sha2-256", 32},
                                                     {"aes256-ctr/hmac-sha2-512-etm@openssh.com", 64},
                                                     {"aes128-gcm@openssh.com", 16},
                                                     {"chacha20-poly1305@openssh.com", 16}};
    for (const auto& [config, length] : cases) {
        TSsh2Packet packet;
        Install(packet, MakeConfig(config, true));
        EXPECT_EQ(packet.GetMacLength(), length) << config;
    }
}

// Every configuration against itself: payloads of random sizes, the stream cut at
// random points, each packet read once complete.
TEST(HxSSH2DataHandler, RoundTripInPieces) {
    // A fixed seed gives the same sizes and cuts on each run, so a failure can be repeated.
    std::mt19937 rng(88);
    for (const char* config : Configs) {
        SCOPED_TRACE(config);
        TPair pair(config);
        std::vector<TBytes> sent;
        TBytes stream;
        for (int i = 0; i < 12; ++i) {
            // At least one byte, since a received packet without payload is refused (see
            // PaddingRefused). The sixth packet may reach 70000 bytes and then arrives over many
            // pieces.
            TBytes payload(1 + rng() % (i == 5 ? 70000 : 600));
            for (auto& b : payload)
                b = static_cast<uint8_t>(rng());
            pair.Sender.Encode(payload, 0, static_cast<int32_t>(payload.size()), pair.Random);
            stream.insert(stream.end(), pair.Sender.WireBytes(),
                          pair.Sender.WireBytes() + pair.Sender.WireLength());
            sent.push_back(payload);
        }
        size_t at = 0, got = 0;
        while (at < stream.size()) {
            // Pieces of 1 to 3000 bytes: one may end inside a length field, another may hold
            // several small packets.
            const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 3000);
            pair.Buffer.Append(stream.data() + at, static_cast<int32_t>(n));
            at += n;
            int32_t needed = 0;
            // Loops until TryRead wants more bytes, because a single piece can complete more than
            // one packet and the rest would otherwise wait for the next piece.
            while (pair.Receiver.TryRead(pair.Buffer, needed)) {
                ASSERT_LT(got, sent.size());
                EXPECT_EQ(pair.Payload(), sent[got]);
                ++got;
            }
            EXPECT_LE(needed, TSsh2Packet::MaxPacketSize);
            pair.Buffer.Compact();
        }
        EXPECT_EQ(got, sent.size());
        // One step per packet and none for the incomplete attempts in between, or the MACs of
        // later packets would not match.
        EXPECT_EQ(pair.Receiver.SequenceNumber(), 12u);
        EXPECT_FALSE(pair.Buffer.HasData());
    }
}

// With zlib in both directions, payloads large and small, compressible or not, come back
// whole; the compressed stream runs on from packet to packet.
TEST(HxSSH2DataHandler, CompressedRoundTrip) {
    // The two packets get a compression object each. The streams depend on what went before, so
    // skipping or repeating a packet would break those that follow.
    TPair pair("aes128-ctr/hmac-sha2-256");
    pair.Sender.SetCompression(THxZCompression::Create());
    pair.Receiver.SetCompression(THxZCompression::Create());
    std::mt19937 rng(5);
    int32_t needed = 0;
    for (size_t size : {1u, 100u, 60000u, 5u, 120000u}) {
        TBytes payload(size, 0);
        // Large payloads get a random byte at every 97th place and zeros elsewhere, so they
        // compress well; small ones are random throughout and may grow.
        for (size_t i = 0; i < size; i += (size > 1000 ? 97 : 1))
            payload[i] = static_cast<uint8_t>(rng());
        pair.Send(payload);
        ASSERT_TRUE(pair.Receiver.TryRead(pair.Buffer, needed)) << size;
        EXPECT_EQ(pair.Payload(), payload) << size;
        // The reader made from the packet must start at the first decompressed byte, not at the
        // padding byte or the compressed data.
        EXPECT_EQ(CreateFromPacket(pair.Receiver).ReadByte(), payload[0]);
        pair.Buffer.Compact();
    }
}

TEST(HxSSH2DataHandler, NeededCounts) {
    TPair pair("none");
    int32_t needed = -1;
    EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
    EXPECT_EQ(needed, 0);
    // One payload byte makes a 16-byte frame: length field 4, padding byte 1, payload 1, padding
    // 10.
    const TBytes frame = pair.Send(TBytes{5});
    Clear(pair.Buffer);
    pair.Buffer.Append(frame.data(), 3);
    EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
    // With three bytes only the length field can be asked for, so one is missing; once it is
    // complete the whole packet is counted, 16 - 5 = 11.
    EXPECT_EQ(needed, 1);
    pair.Buffer.Append(frame.data() + 3, 2);
    EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
    EXPECT_EQ(needed, 11);
    pair.Buffer.Append(frame.data() + 5, 11);
    EXPECT_TRUE(pair.Receiver.TryRead(pair.Buffer, needed));
    EXPECT_EQ(pair.Payload(), TBytes{5});
}

// TryRead twice on one incomplete packet deciphers its first block once.
TEST(HxSSH2DataHandler, FirstBlockDecipheredOnce) {
    for (const char* config :
         {"aes128-ctr/hmac-sha2-256", "aes192-cbc/hmac-sha2-256", "chacha20-poly1305@openssh.com"}) {
        SCOPED_TRACE(config);
        TPair pair(config);
        const TBytes frame = pair.Send(TBytes(100, 7));
        Clear(pair.Buffer);
        // Twenty bytes are enough for the first cipher block, or for ChaCha20-Poly1305's length,
        // but not for the packet.
        pair.Buffer.Append(frame.data(), 20);
        int32_t needed = 0;
        EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
        EXPECT_TRUE(pair.Receiver.FirstBlockDone());
        const int32_t first = needed;
        // A second pass over the same bytes would advance the counter or the CBC chain and turn
        // the length into garbage, so an unchanged count and the later correct payload show that
        // the state was kept.
        EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
        EXPECT_EQ(needed, first);
        pair.Buffer.Append(frame.data() + 20, static_cast<int32_t>(frame.size()) - 20);
        ASSERT_TRUE(pair.Receiver.TryRead(pair.Buffer, needed));
        EXPECT_EQ(pair.Payload(), TBytes(100, 7));
    }
}

// Lengths 0 and 133121 of a complete packet name the length; an incomplete packet
// missing more than 133120 bytes names the missing count.
TEST(HxSSH2DataHandler, PacketSizeRefused) {
    for (uint32_t len : {0u, 133121u}) {
        TPair pair("none");
        // Filled with 4, so the padding byte of the long packet is acceptable and the length is
        // the only thing wrong with it.
        TBytes frame(4 + len, 4);
        frame[0] = static_cast<uint8_t>(len >> 24);
        frame[1] = static_cast<uint8_t>(len >> 16);
        frame[2] = static_cast<uint8_t>(len >> 8);
        frame[3] = static_cast<uint8_t>(len);
        pair.Buffer.Append(frame.data(), static_cast<int32_t>(frame.size()));
        int32_t needed = 0;
        ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); }, seInvalidPacketSize,
                      "Packet size " + std::to_string(len) + " is invalid");
        // Nothing was consumed: the read position is still at the start of the buffer.
        EXPECT_EQ(pair.Buffer.ReadPos(), 4);
    }
    TPair pair("none");
    // The length is 0x00100000 = 1048576; with its own four bytes the packet needs 1048580, five
    // are here, and the missing 1048575 is what the message names.
    const uint8_t head[] = {0x00, 0x10, 0x00, 0x00, 0x04};
    pair.Buffer.Append(head, 5);
    int32_t needed = 0;
    ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); }, seInvalidPacketSize,
                  "Packet size 1048575 is invalid");
}

// Padding 3, and a padding that leaves no payload byte, before keys.
TEST(HxSSH2DataHandler, PaddingRefused) {
    // Both have length 12. Padding 3 is below the minimum of 4; padding 11 leaves 12 - 1 - 11 = 0
    // bytes of payload.
    for (const TBytes& frame : {TBytes{0, 0, 0, 12, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                TBytes{0, 0, 0, 12, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}) {
        TPair pair("none");
        pair.Buffer.Append(frame.data(), static_cast<int32_t>(frame.size()));
        int32_t needed = 0;
        ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); }, seInvalidPaddingSize);
        // A refused packet does not count.
        EXPECT_EQ(pair.Receiver.SequenceNumber(), 0u);
    }
}

// A flipped bit in the body or the trailer under encrypt-then-MAC and ChaCha20-Poly1305
// (and AES-GCM) fails before anything is deciphered: the body is still as it came.
TEST(HxSSH2DataHandler, FlippedBitCaughtBeforeDeciphering) {
    for (const char* config :
         {"aes128-ctr/hmac-sha2-256-etm@openssh.com", "aes256-cbc/hmac-sha2-512-etm@openssh.com",
          "chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"}) {
        // Bytes 10 and 40 lie in the body; 0 stands for the last byte of the frame, which belongs
        // to the MAC or tag and whose place depends on the configuration.
        for (size_t flip : {10u, 40u, 0u}) {
            SCOPED_TRACE(std::string(config) + " byte " + std::to_string(flip));
            TPair pair(config);
            TBytes frame = pair.Send(TBytes(50, 9));
            flip = flip == 0 ? frame.size() - 1 : flip;
            Clear(pair.Buffer);
            frame[flip] ^= 0x20;
            pair.Buffer.Append(frame.data(), static_cast<int32_t>(frame.size()));
            int32_t needed = 0;
            ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); },
                          seHashVerificationNotCorrespond, MacFailure);
            const TBytes& data = pair.Buffer.Data();
            // The buffer keeps four bytes in front, so frame byte 4, the first after the length
            // field, is at buffer index 8. The comparison runs through the trailer. GCM is left
            // out of it, and for it only the error and the sequence number are checked.
            if (std::string(config).find("gcm") == std::string::npos) {
                EXPECT_TRUE(std::equal(frame.begin() + 4, frame.end(), data.begin() + 8));
            }
            EXPECT_EQ(pair.Receiver.SequenceNumber(), 0u);
        }
    }
}

// Encrypt-and-MAC over CBC: a bad padding gives the MAC failure's text, and a bad
// length does so only after the bytes a largest packet could hold are swallowed (or
// the stream ends); neither is told apart from a forged MAC.
TEST(HxSSH2DataHandler, CbcEncryptAndMacFaultsLookLikeMacFailures) {
    // A good MAC over a bad padding: the sender's padding field made 3.
    {
        TSshConfig send = MakeConfig("aes192-cbc/hmac-sha2-256", true);
        TSshConfig receive = MakeConfig("aes192-cbc/hmac-sha2-256", false);
        TSsh2Packet plain, receiver;
        Install(receiver, receive);
        TPatternRandom random;
        // 4 + 1 + 19 = 24, and with B = 8 the padding is 8, so the frame built without keys is 32
        // bytes and fits the 16-byte CBC blocks.
        plain.Encode(TBytes(19, 1), 0, 19, random); // 32 bytes: whole CBC blocks
        TBytes body(plain.Data().begin() + 4, plain.Data().begin() + 4 + plain.Length() + 4);
        // Index 4 is the padding byte, right after the length field. It is changed before the MAC
        // is computed, so the MAC is correct and only the padding can be refused.
        body[4] = 3;
        // The MAC covers the sequence number, here 0 as four bytes, followed by the plaintext
        // packet; it has to be taken before the body is enciphered in place.
        TBytes mac(4, 0);
        mac.insert(mac.end(), body.begin(), body.end());
        const TBytes tag = send.Mac->ComputeHash(mac);
        send.LengthCipher->TransformBlock(body, 0, static_cast<int32_t>(body.size()));
        body.insert(body.end(), tag.begin(), tag.end());
        TDataPacket buffer;
        buffer.Append(body.data(), static_cast<int32_t>(body.size()));
        int32_t needed = 0;
        ExpectHxError([&] { receiver.TryRead(buffer, needed); }, seHashVerificationNotCorrespond, MacFailure);
    }
    // A bad length: the first block passes without an error, the rest is swallowed.
    for (bool endOfStream : {false, true}) {
        TPair pair("aes192-cbc/hmac-sha2-256");
        TBytes frame = pair.Send(TBytes(40, 1));
        // Under CBC a changed ciphertext bit garbles its whole block when deciphered, and the
        // length with it.
        frame[2] ^= 0x40;
        Clear(pair.Buffer);
        pair.Buffer.Append(frame.data(), 16);
        int32_t needed = 0;
        EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
        EXPECT_TRUE(pair.Receiver.Discarding());
        // The 16 bytes of the first block already count towards the largest packet. The error
        // waits for the rest, so its timing does not tell the peer that the length was wrong.
        EXPECT_EQ(needed, TSsh2Packet::MaxPacketSize - 16);
        const TBytes noise(60000, 0x5A);
        pair.Buffer.Append(noise.data(), static_cast<int32_t>(noise.size()));
        EXPECT_FALSE(pair.Receiver.TryRead(pair.Buffer, needed));
        // Swallowed bytes come off the count no matter what they contain.
        EXPECT_EQ(needed, TSsh2Packet::MaxPacketSize - 16 - 60000);
        pair.Buffer.Compact();
        if (endOfStream) {
            // The peer closing early must end in the same error, or a cut stream would show that
            // more bytes were being waited for.
            ExpectHxError([&] { pair.Receiver.EndOfStream(); }, seHashVerificationNotCorrespond, MacFailure);
            continue;
        }
        // Ten bytes more than asked for: exactly the missing count is swallowed, and the ten stay
        // unread.
        const TBytes rest(static_cast<size_t>(needed) + 10, 0x5A);
        pair.Buffer.Append(rest.data(), static_cast<int32_t>(rest.size()));
        ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); }, seHashVerificationNotCorrespond,
                      MacFailure);
        EXPECT_EQ(pair.Buffer.Unread(), 10);
    }
    // Over a counter cipher a bad length is refused at once, as before keys.
    TPair ctr("aes128-ctr/hmac-sha2-256");
    TBytes frame = ctr.Send(TBytes(40, 1));
    // In counter mode a flipped ciphertext bit flips the same plaintext bit. The length was 60 (1
    // + 40 + 19 padding) and becomes 60 + 0x400000 = 4194364, which is out of range.
    frame[1] ^= 0x40;
    Clear(ctr.Buffer);
    ctr.Buffer.Append(frame.data(), static_cast<int32_t>(frame.size()));
    int32_t needed = 0;
    ExpectHxError([&] { ctr.Receiver.TryRead(ctr.Buffer, needed); }, seInvalidPacketSize);
}

// A bad MAC under encrypt-and-MAC is found after the body was deciphered.
TEST(HxSSH2DataHandler, EncryptAndMacChecksAfterDeciphering) {
    TPair pair("aes128-ctr/hmac-sha2-256");
    TBytes frame = pair.Send(TBytes(50, 9));
    frame.back() ^= 1;
    Clear(pair.Buffer);
    pair.Buffer.Append(frame.data(), static_cast<int32_t>(frame.size()));
    int32_t needed = 0;
    ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); }, seHashVerificationNotCorrespond,
                  MacFailure);
    // Buffer index 4 + 10 is frame byte 10, the sixth payload byte, and it reads 9 in the clear:
    // deciphering happens in place and came before the MAC check.
    EXPECT_EQ(pair.Buffer.Data()[4 + 10], 9);
}

// The sequence number wraps, and each direction's can start again (strict key
// exchange) without touching the other's or the keys.
TEST(HxSSH2DataHandler, SequenceNumberWrapsAndResets) {
    TPair pair("aes128-ctr/hmac-sha2-256-etm@openssh.com");
    // Both ends start at the largest value; the first packet uses it and the second uses 0, which
    // leaves 1. The MAC covers this number, so an end that did not wrap would fail to verify.
    pair.Sender.SetSequenceNumber(0xFFFFFFFFu);
    pair.Receiver.SetSequenceNumber(0xFFFFFFFFu);
    int32_t needed = 0;
    for (int i = 0; i < 2; ++i) {
        pair.Send(TBytes{static_cast<uint8_t>(i + 1)});
        ASSERT_TRUE(pair.Receiver.TryRead(pair.Buffer, needed));
    }
    EXPECT_EQ(pair.Sender.SequenceNumber(), 1u);
    pair.Sender.ResetSequenceNumber();
    EXPECT_EQ(pair.Sender.SequenceNumber(), 0u);
    EXPECT_EQ(pair.Receiver.SequenceNumber(), 1u);
    pair.Send(TBytes{3});
    // The sender numbered this packet 0 while the receiver expects 1, so the MAC differs although
    // the keys agree.
    ExpectHxError([&] { pair.Receiver.TryRead(pair.Buffer, needed); }, seHashVerificationNotCorrespond);
    pair.Receiver.ResetSequenceNumber();
    // The same frame is read again: encrypt-then-MAC failed before deciphering, so bytes, read
    // position and cipher state are untouched, and only the number had to change.
    ASSERT_TRUE(pair.Receiver.TryRead(pair.Buffer, needed));
    EXPECT_EQ(pair.Payload(), TBytes{3});
}

TEST(HxSSH2DataHandler, DataPacketCompact) {
    TDataPacket buffer;
    EXPECT_EQ(buffer.Data().size(), static_cast<size_t>(TDataPacket::InitialSize));
    TBytes bytes(3100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    buffer.Append(bytes.data(), 3100);
    // Data starts at index 4, so 3100 bytes end at 3104 and 104 are unread at 3000. They move to
    // the front, and the first of them is byte 3000 - 4 = 2996 of the input.
    buffer.SetReadPos(3000);
    buffer.Compact();
    EXPECT_EQ(buffer.ReadPos(), 4);
    EXPECT_EQ(buffer.WritePos(), 4 + 104);
    EXPECT_EQ(buffer.Data()[4], static_cast<uint8_t>(2996));
    buffer.SetReadPos(50);
    buffer.Compact(); // 58 unread at 50: nothing moves
    EXPECT_EQ(buffer.ReadPos(), 50);
    // With nothing unread there is nothing to copy, and both positions simply return to 4.
    buffer.SetReadPos(buffer.WritePos());
    buffer.Compact();
    EXPECT_EQ(buffer.ReadPos(), 4);
    EXPECT_EQ(buffer.WritePos(), 4);
    // Index 4 is the lowest read position; the four bytes before it stay reserved.
    EXPECT_THROW(buffer.SetReadPos(3), EHxError);
}

namespace {

// Collects what OnData hands out. The payload is copied inside OnPacket because the handler reuses
// one packet object for the next read.
class TRecordingHandler : public TSsh2DataHandler {
public:
    std::vector<TBytes> Packets;
    std::vector<std::string> Errors;
    bool FailOnPacket = false;
    void OnPacket(TSsh2Packet& packet) override {
        Packets.emplace_back(packet.Data().begin(), packet.Data().begin() + packet.Length());
        // Thrown after the packet was recorded, to show how OnData treats a failure that comes
        // from the callback and not from reading.
        if (FailOnPacket)
            throw EHxError(seInvalidMessage);
    }
    void OnError(const Exception& e) override { Errors.push_back(e.Message()); }
    void OnClose() override {}
};

} // namespace

// OnData hands every complete packet on and compacts once; an EHxError (OnPacket's
// too) goes to OnError, not further.
TEST(HxSSH2DataHandler, HandlerOnData) {
    TPair pair("chacha20-poly1305@openssh.com");
    TRecordingHandler handler;
    Install(handler.Packet(), MakeConfig("chacha20-poly1305@openssh.com", false));
    pair.Send(TBytes{1});
    pair.Send(TBytes{2, 2});
    const TBytes third = pair.Send(TBytes(300, 3));
    // Hides the last 100 bytes of the third frame: two packets are complete, and the handler must
    // ask for exactly those 100. They are appended again from the copy that Send returned.
    pair.Buffer.SetWritePos(pair.Buffer.WritePos() - 100);
    int32_t needed = 0;
    handler.OnData(pair.Buffer, needed);
    EXPECT_EQ(handler.Packets.size(), 2u);
    EXPECT_EQ(needed, 100);
    pair.Buffer.Append(third.data() + third.size() - 100, 100);
    handler.OnData(pair.Buffer, needed);
    ASSERT_EQ(handler.Packets.size(), 3u);
    EXPECT_EQ(handler.Packets[2], TBytes(300, 3));
    EXPECT_FALSE(pair.Buffer.HasData());
    EXPECT_EQ(pair.Buffer.ReadPos(), 4);
    handler.FailOnPacket = true;
    pair.Send(TBytes{4});
    handler.OnData(pair.Buffer, needed);
    EXPECT_EQ(handler.Errors.size(), 1u);
    // The packet survives the failed callback, so its payload can still be read afterwards.
    TSSH2DataReader reader = handler.Packet().CreateReader();
    EXPECT_EQ(reader.ReadByte(), 4);
}

// The cryptography oracle's frames (tests/ssh/ssh_packet_oracle.py, run by CTest):
// each decodes here to its payload, and each payload encodes here, with the oracle's
// padding bytes, to the oracle's frame byte for byte.
TEST(HxSSH2DataHandlerOracle, FramesBothWays) {
    const char* path = std::getenv("TESSALY_SSH_FRAMES");
    if (path == nullptr)
        GTEST_SKIP() << "TESSALY_SSH_FRAMES is not set (the oracle's CTest entry sets it)";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    int configs = 0;
    // One line per configuration: its name, the first sequence number, then the packets. They
    // share one TPair, because cipher state and numbers run on from packet to packet.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string config;
        uint32_t firstSequence = 0;
        words >> config >> firstSequence;
        SCOPED_TRACE(config);
        TPair pair(config);
        pair.Sender.SetSequenceNumber(firstSequence);
        pair.Receiver.SetSequenceNumber(firstSequence);
        std::string item;
        int packets = 0;
        while (words >> item) {
            // An item is count:seed:frame, so "11:5:" and the hex digits mean 11 payload bytes
            // filled from seed 5. The padding comes from seed + 1, which has to be set before
            // Encode for the frames to be equal.
            const size_t a = item.find(':'), b = item.find(':', a + 1);
            const size_t count = std::stoul(item.substr(0, a));
            const int seed = std::stoi(item.substr(a + 1, b - a - 1));
            const TBytes frame = Unhex(item.substr(b + 1));
            const TBytes payload = Fill(count, seed);
            pair.Random.Seed = seed + 1;
            pair.Sender.Encode(payload, 0, static_cast<int32_t>(count), pair.Random);
            ASSERT_EQ(TBytes(pair.Sender.WireBytes(), pair.Sender.WireBytes() + pair.Sender.WireLength()),
                      frame)
                << "packet " << packets;
            pair.Buffer.Append(frame.data(), static_cast<int32_t>(frame.size()));
            int32_t needed = 0;
            ASSERT_TRUE(pair.Receiver.TryRead(pair.Buffer, needed)) << "packet " << packets;
            ASSERT_EQ(pair.Payload(), payload) << "packet " << packets;
            pair.Buffer.Compact();
            ++packets;
        }
        // Guards against a frames file that is cut short or empty, which would otherwise pass
        // without testing anything; the count of configurations below does the same for whole
        // lines.
        EXPECT_GE(packets, 16);
        ++configs;
    }
    EXPECT_EQ(configs, 10);
}

namespace {

// Waits up to 60 s for the descriptor; false on a time-out or an error.
bool WaitFd(int fd, short events) {
    // A hang-up can also make poll return 1, so callers still check what read or write returned.
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 60000) == 1;
}

} // namespace

// python3-paramiko's Packetizer at the other end of a socket pair (run by
// tests/ssh/ssh_packet_paramiko.py): its packets read here, ours read there.
TEST(HxSSH2DataHandlerPeer, Paramiko) {
    const char* fdText = std::getenv("TESSALY_SSH_PEER_FD");
    const char* config = std::getenv("TESSALY_SSH_PEER_CONFIG");
    if (fdText == nullptr || config == nullptr)
        GTEST_SKIP() << "run by ssh_packet_paramiko.py";
    // The descriptor is opened by the script and inherited by this process; the number arrives as
    // text.
    const int fd = std::atoi(fdText);
    // Both ends go through these sizes in this order. 11 and 12 lie on either side of a full
    // 16-byte block when the length is enciphered, 15 and 16 when it is in clear; 70000 does not
    // fit one read of 16384.
    const int32_t lengths[] = {1, 11, 12, 15, 16, 100, 1000, 32000, 70000};
    TPair pair(config);
    size_t got = 0;
    uint8_t chunk[16384];
    while (got < std::size(lengths)) {
        ASSERT_TRUE(WaitFd(fd, POLLIN)) << "paramiko sent nothing in time";
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        pair.Buffer.Append(chunk, static_cast<int32_t>(n));
        int32_t needed = 0;
        while (pair.Receiver.TryRead(pair.Buffer, needed)) {
            ASSERT_LT(got, std::size(lengths));
            const int32_t length = lengths[got];
            EXPECT_EQ(pair.Payload(),
                      Fill(static_cast<size_t>(length), static_cast<int>((got * 37 + length) & 0xFF)))
                << "packet " << got;
            ++got;
        }
        pair.Buffer.Compact();
    }
    for (size_t i = 0; i < std::size(lengths); ++i) {
        const TBytes payload =
            Fill(static_cast<size_t>(lengths[i]), static_cast<int>((i * 37 + lengths[i] + 1) & 0xFF));
        pair.Sender.Encode(payload, 0, static_cast<int32_t>(payload.size()), pair.Random);
        const uint8_t* p = pair.Sender.WireBytes();
        // A socket may take only part of a large frame, so the loop waits and writes on from where
        // it stopped; a lost or repeated byte would break this packet and those after it.
        for (int32_t left = pair.Sender.WireLength(); left > 0;) {
            ASSERT_TRUE(WaitFd(fd, POLLOUT));
            const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
            ASSERT_GT(n, 0);
            p += n;
            left -= static_cast<int32_t>(n);
        }
    }
    ::close(fd);
}
