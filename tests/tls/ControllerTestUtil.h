#pragma once
// A secure controller over scripted handshakes and in-memory transports, for the
// controller's tests: the client's handshake sends one handshake record (01) and ends
// when the peer's handshake record FF arrives; records travel without keys.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "RecordLayerTestUtil.h"
#include "crypto/QvRNG.h"
#include "tls/HxSecureController.h"

namespace tessaly::testutil {

class TScriptedHandshake : public THandshakeLayer {
    TESSALY_CLASS(TScriptedHandshake, THandshakeLayer)
public:
    using THandshakeLayer::THandshakeLayer;
    void StartHandshake() override {
        const uint8_t hello[] = {1, 0, 0, 0};
        RecordLayer()->SendMessage(hello, 4, ctHandshake);
    }
    void Renegotiate() override {
        SetHandshaking(true);
        StartHandshake();
    }
    THxSSLStatus ProcessHandshakeRecord(TRecordMessage& m) override {
        if (m.PlainLength >= 1 && (*m.Fragment)[static_cast<size_t>(m.ReadOffset)] == 0xFF)
            SetHandshaking(false);
        return ssOK;
    }
};

// The two ends of an in-memory transport: what the controller sent, and what the peer
// has for it, served in reads of at most the size asked (and at most MaxRead).
struct TTransport {
    std::mutex Lock;
    TBytes Sent;
    std::deque<uint8_t> Incoming;
    std::vector<int32_t> ReadSizes;
    int32_t MaxRead = 1 << 30;
    int Closes = 0;

    void Attach(TSecureController& c) {
        c.OnSendData = [this](const uint8_t* data, int32_t offset, int32_t count) {
            std::lock_guard<std::mutex> guard(Lock);
            Sent.insert(Sent.end(), data + offset, data + offset + count);
        };
        c.OnReceiveData = [this](uint8_t* data, int32_t offset, int32_t count) {
            std::lock_guard<std::mutex> guard(Lock);
            ReadSizes.push_back(count);
            const int32_t n = std::min({count, MaxRead, static_cast<int32_t>(Incoming.size())});
            for (int32_t i = 0; i < n; ++i) {
                data[offset + i] = Incoming.front();
                Incoming.pop_front();
            }
            return n;
        };
        c.OnClose = [this](TObject*) { ++Closes; };
    }
    void Push(const TBytes& bytes) {
        std::lock_guard<std::mutex> guard(Lock);
        Incoming.insert(Incoming.end(), bytes.begin(), bytes.end());
    }
    TBytes TakeSent() {
        std::lock_guard<std::mutex> guard(Lock);
        TBytes out;
        out.swap(Sent);
        return out;
    }
};

inline void ClientOptions(THxSecurityOptions& o) {
    o.Protocols = {spTls12};
    o.SetCipherAlgorithms({caECDHE_RSA_AES_128_GCM_SHA256});
    o.Timeout = 60000;
}

inline std::unique_ptr<TSecureController> MakeController(THxSecurityOptions& o) {
    return std::make_unique<TSecureController>(&o, HandshakeLayerClass<TScriptedHandshake>(),
                                               THxRandom::Create());
}

} // namespace tessaly::testutil
