// Fuzz target: the SSH binary packet reader over received bytes, in each protection
// with fixed keys. Whatever the bytes, nothing behind the written bytes is read (they
// are poisoned while the reader runs), Needed never asks for more than the largest
// packet, and a payload that decodes encodes and decodes again to itself.
//
// Input: byte 0 picks the configuration (modulo 10), byte 1 where the bytes are cut in
// two deliveries; the rest is the wire. Keys and the first sequence number are those
// of the packet tests' oracle, so its frames are seeds that decode.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"
#include "ssh/HxSSH2DataHandler.h"
#include "ssh/SshUnits.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define TESSALY_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TESSALY_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef TESSALY_POISON
#define TESSALY_POISON(p, n) ((void)(p), (void)(n))
#define TESSALY_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

using namespace tessaly;

namespace {

constexpr uint32_t FirstSequence = 0xFFFFFFFDu;

void Check(bool ok) {
    if (!ok)
        std::abort();
}

TBytes Fill(size_t n, int seed) {
    TBytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8) * 7);
    return out;
}

struct TConfigRow {
    const char* Cipher;
    const char* Mac;
};

const TConfigRow Rows[] = {
    {nullptr, nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes192-cbc", "hmac-sha2-256"},
    {"aes256-cbc", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-gcm@openssh.com", nullptr},
    {"aes256-gcm@openssh.com", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
};

void Install(TSsh2Packet& packet, const TConfigRow& row, bool encrypt) {
    if (row.Cipher == nullptr)
        return;
    auto direction = [encrypt](const std::shared_ptr<TSymmetricAlgorithm>& cipher) {
        return encrypt ? cipher->CreateEncryptor() : cipher->CreateDecryptor();
    };
    const std::string name = row.Cipher;
    if (name == "chacha20-poly1305@openssh.com") {
        const TBytes key = Fill(64, 44);
        auto make = [&](long from) {
            auto cipher = TCipher_Chacha20Poly1305::Create();
            cipher->SetMode(cmCTR);
            cipher->SetKey(TBytes(key.begin() + from, key.begin() + from + 32));
            cipher->SetPlainPoly1305(true);
            return direction(cipher);
        };
        packet.SetCiphers(make(32), make(0), nullptr, true);
        return;
    }
    const bool gcm = name.find("gcm") != std::string::npos;
    const auto keyBytes = static_cast<size_t>(std::stoi(name.substr(3, 3)) / 8);
    auto cipher = direction(CipherFactory::CreateCipher(CipherFactory::SSHNameToCipher(name),
                                                        Fill(keyBytes, 11), Fill(gcm ? 12 : 16, 22)));
    std::shared_ptr<IHashTransform> mac;
    bool lengthInClear = gcm;
    if (row.Mac != nullptr) {
        const THxHMACAlgorithm algorithm = CipherFactory::SSHNameToHMAC(row.Mac);
        mac = CipherFactory::CreateHMAC(algorithm,
                                        Fill(static_cast<size_t>(CipherFactory::GetHMACSize(algorithm)), 33));
        lengthInClear = std::string(row.Mac).find("-etm") != std::string::npos;
    }
    packet.SetCiphers(cipher, nullptr, mac, lengthInClear);
}

void Empty(TDataPacket& buffer) {
    buffer.SetReadPos(buffer.WritePos());
    buffer.Compact();
}

// Every packet the buffer holds, with the bytes behind WritePos poisoned meanwhile;
// false once the reader refused the bytes.
bool ReadAll(TSsh2Packet& receiver, TDataPacket& buffer, const TConfigRow& row) {
    for (int rounds = 0; rounds < 4096; ++rounds) {
        TBytes& data = buffer.Data();
        uint8_t* tail = data.data() + buffer.WritePos();
        const size_t tailSize = data.size() - static_cast<size_t>(buffer.WritePos());
        TESSALY_POISON(tail, tailSize);
        int32_t needed = 0;
        bool ok = false;
        try {
            ok = receiver.TryRead(buffer, needed);
        } catch (const Exception&) {
            TESSALY_UNPOISON(tail, tailSize);
            return false;
        }
        TESSALY_UNPOISON(tail, tailSize);
        Check(needed <= TSsh2Packet::MaxPacketSize);
        if (!ok)
            return true;
        Check(receiver.Length() >= 1);
        // The payload again through a fresh pair of the same configuration.
        const TBytes payload(receiver.Data().begin(), receiver.Data().begin() + receiver.Length());
        TSsh2Packet sender, again;
        Install(sender, row, true);
        Install(again, row, false);
        static const auto random = THxRandom::Create();
        sender.Encode(payload, 0, static_cast<int32_t>(payload.size()), *random);
        // One buffer for every input: a fresh one costs more than the whole check.
        static TDataPacket copy;
        Empty(copy);
        copy.Append(sender.WireBytes(), sender.WireLength());
        int32_t more = 0;
        Check(again.TryRead(copy, more));
        Check(TBytes(again.Data().begin(), again.Data().begin() + again.Length()) == payload);
        Check(!copy.HasData());
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterSshUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size < 2)
        return 0;
    const TConfigRow& row = Rows[data[0] % 10];
    const size_t wire = size - 2;
    const size_t cut = wire == 0 ? 0 : data[1] % (wire + 1);
    TSsh2Packet receiver;
    Install(receiver, row, false);
    receiver.SetSequenceNumber(FirstSequence);
    static TDataPacket buffer;
    Empty(buffer);
    buffer.Append(data + 2, static_cast<int32_t>(cut));
    if (!ReadAll(receiver, buffer, row))
        return 0;
    buffer.Append(data + 2 + cut, static_cast<int32_t>(wire - cut));
    ReadAll(receiver, buffer, row);
    return 0;
}
