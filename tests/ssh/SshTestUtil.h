#pragma once
// Helpers of the SSH library's tests: the packet configurations with fixed keys, a
// padding source that repeats what the cryptography oracle wrote, and error checks.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvRNG.h"
#include "runtime/HxConsts.h"
#include "ssh/HxSSH2DataHandler.h"

namespace tessaly::testutil {

template <class F> void ExpectHxError(F&& f, THxErrorCode code, const std::string& text = "") {
    try {
        f();
        ADD_FAILURE() << "no error, expected code " << int(code);
    } catch (const EHxError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.Message();
        if (!text.empty()) {
            EXPECT_EQ(e.Message(), text);
        }
    }
}

// The oracle's byte pattern (ssh_packet_oracle.py's fill).
inline TBytes Fill(size_t n, int seed) {
    TBytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 8) * 7);
    return out;
}

// Padding as the oracle made it: Fill(count, seed).
class TPatternRandom : public IHxRandom {
public:
    int Seed = 0;
    void SeedBytes(const TBytes&) override {}
    void RandomRange(TBytes& buffer, int32_t offset, int32_t count) override {
        Random(buffer.data() + offset, count);
    }
    void Random(void* buffer, int32_t count) override {
        if (count <= 0)
            return;
        const TBytes bytes = Fill(static_cast<size_t>(count), Seed);
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
};

struct TSshConfig {
    std::shared_ptr<ICryptoTransform> LengthCipher, PayloadCipher;
    std::shared_ptr<IHashTransform> Mac;
    bool LengthInClear = false;
};

// One direction of a configuration named as the oracle names it, keyed as the oracle
// keys it; encrypt picks the direction.
inline TSshConfig MakeConfig(const std::string& name, bool encrypt) {
    TSshConfig c;
    auto direction = [encrypt](const std::shared_ptr<TSymmetricAlgorithm>& cipher) {
        return encrypt ? cipher->CreateEncryptor() : cipher->CreateDecryptor();
    };
    if (name == "none")
        return c;
    if (name == "chacha20-poly1305@openssh.com") {
        const TBytes key = Fill(64, 44);
        auto make = [&](size_t from) {
            auto cipher = TCipher_Chacha20Poly1305::Create();
            cipher->SetMode(cmCTR);
            cipher->SetKey(
                TBytes(key.begin() + static_cast<long>(from), key.begin() + static_cast<long>(from) + 32));
            cipher->SetPlainPoly1305(true);
            return std::shared_ptr<TSymmetricAlgorithm>(cipher);
        };
        c.LengthCipher = direction(make(32));
        c.PayloadCipher = direction(make(0));
        c.LengthInClear = true;
        return c;
    }
    const std::string cipherName = name.substr(0, name.find('/'));
    const THxSymmetricAlgorithm algorithm = CipherFactory::SSHNameToCipher(cipherName);
    const bool gcm = cipherName.find("gcm") != std::string::npos;
    int32_t keyBytes = std::stoi(cipherName.substr(3, 3)) / 8;
    c.LengthCipher = direction(CipherFactory::CreateCipher(algorithm, Fill(static_cast<size_t>(keyBytes), 11),
                                                           Fill(gcm ? 12 : 16, 22)));
    c.LengthInClear = gcm;
    if (!gcm) {
        const std::string macName = name.substr(name.find('/') + 1);
        const THxHMACAlgorithm mac = CipherFactory::SSHNameToHMAC(macName);
        const int32_t size = CipherFactory::GetHMACSize(mac);
        c.Mac = CipherFactory::CreateHMAC(mac, Fill(static_cast<size_t>(size), 33));
        c.LengthInClear = macName.find("-etm") != std::string::npos;
    }
    return c;
}

inline void Install(TSsh2Packet& packet, const TSshConfig& c) {
    packet.SetCiphers(c.LengthCipher, c.PayloadCipher, c.Mac, c.LengthInClear);
}

} // namespace tessaly::testutil
