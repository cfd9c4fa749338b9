// Fuzz target: the handshake layer of a client that has sent its ClientHello, fed
// plaintext records (handshake, change_cipher_spec, alert and any other type) through
// the record layer. Messages are reassembled and dispatched to a client that takes the
// server's messages in their order (Certificate through the real certificate reading
// and chain check, KeyUpdate through the layer's own handling); whatever the bytes,
// only exceptions of the library's own kinds leave, everything the layer sends is an
// alert record or a KeyUpdate answer, and no more than one message is kept pending.
//
// Input: byte 0 picks the version (bits 0-1: TLS 1.2, TLS 1.0, TLS 1.3, TLS 1.2
// resuming); byte 1 where the bytes are cut in two deliveries; the rest is the wire.

#include <cstdint>
#include <cstdlib>

#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"
#include "tls/HxHandshakeProtocol.h"
#include "tls/HxLayers.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// A TLS 1.3 stand-in for the protocol service: TLS 1.2 key material, no secrets to move.
class TFuzzTls13Protocol : public TTls12HandshakeProtocol {
public:
    using TTls12HandshakeProtocol::TTls12HandshakeProtocol;
    THxSSLProtocol GetProtocol() const override { return spTls13; }
};

// A client after its ClientHello: each server message is taken in the order a full or
// resumed handshake sends it, anything else is unexpected_message.
class TFuzzClient : public THandshakeLayer {
    TESSALY_CLASS(TFuzzClient, THandshakeLayer)
public:
    using THandshakeLayer::THandshakeLayer;

    void ProcessMessage(THandshakeMessage& message) override {
        const THxHandshakeType last = LastMessageType();
        const THxHandshakeType type = message.MessageType();
        bool expected = false;
        switch (type) {
        case htHelloRequest:
            expected = !Handshaking();
            break;
        case htServerHello:
            expected = last == htClientHello;
            break;
        case htCertificate:
            expected = last == htServerHello || last == htEncryptedExtensions;
            if (expected)
                ProcessCertificate(message);
            break;
        case htServerKeyExchange:
        case htCertificateRequest:
            expected = last == htCertificate || last == htServerKeyExchange;
            break;
        case htServerHelloDone:
            expected = last == htCertificate || last == htServerKeyExchange || last == htCertificateRequest;
            break;
        case htNewSessionTicket:
            expected = last == htServerHelloDone || last == htServerHello || last == htFinished;
            break;
        case htFinished:
            expected = last == htChangeCipherSpec;
            break;
        case htKeyUpdate:
            expected = GetProtocol() == spTls13 && last != htClientHello;
            if (expected)
                ProcessKeyUpdate(message);
            break;
        default:
            break;
        }
        if (!expected)
            SendAlertAndFail(adUnexpectedMessage, seUnexpectedPacketType);
    }

    void AfterMessage(THxHandshakeType type) override {
        if (type == htKeyUpdate && KeyUpdateRequested())
            SendKeyUpdate(kurUpdateNotRequested);
    }

protected:
    std::unique_ptr<THandshakeProtocolService>
    CreateProtocolService(THxSSLProtocol protocol, THandshakeProtocolService* from) override {
        if (protocol == spTls13)
            return std::make_unique<TFuzzTls13Protocol>(this, ceClient);
        return THandshakeLayer::CreateProtocolService(protocol, from);
    }
};

// Every record the layer wrote: alerts of two bytes, and KeyUpdate answers (handshake
// records) only under TLS 1.3.
void CheckSent(TRecordLayer& layer, bool tls13) {
    THxReadResult result;
    if (!layer.PipeReader()->TryRead(result) || !result.Buffer)
        return;
    TBytes sent;
    THxSequencePosition position = result.Buffer->GetStart();
    THxMemoryRef memory;
    while (result.Buffer->TryGet(position, memory))
        sent.insert(sent.end(), memory.Data(), memory.Data() + memory.Count);
    layer.PipeReader()->AdvanceTo(result.Buffer->GetEnd());
    size_t at = 0;
    bool keyed = false;
    while (at < sent.size()) {
        Check(sent.size() - at >= 5);
        const uint8_t type = sent[at];
        const size_t length = size_t(sent[at + 3]) << 8 | sent[at + 4];
        Check(type == 21 || (type == 22 && tls13) || (keyed && type == 23));
        // Once the KeyUpdate answer installed keys, later records are protected.
        if (type == 21 && !keyed)
            Check(length == 2);
        if (type == 22)
            keyed = true;
        at += 5 + length;
    }
    Check(at == sent.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000)
        return 0;
    static const bool started = [] {
        RegisterTlsUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    static const THxSSLProtocol protocols[] = {spTls12, spTls1, spTls13, spTls12};
    const THxSSLProtocol protocol = protocols[data[0] & 3];
    THxSecurityOptions options;
    options.Protocols = {protocol};
    TRecordLayer layer(&options, HandshakeLayerClass<TFuzzClient>(), THxRandom::Create());
    THandshakeLayer& client = *layer.HandshakeLayer();
    client.SetProtocol(protocol);
    client.SessionInfo().SetCipherAlgorithm(caECDHE_RSA_AES_128_GCM_SHA256);
    client.SetAbbreviated((data[0] & 3) == 3);
    client.SetLastMessageType(htClientHello);
    TReceiveBuffer received(16384);
    TRecordMessage message;
    const int32_t wire = static_cast<int32_t>(size - 2);
    const int32_t cut = wire == 0 ? 0 : data[1] % (wire + 1);
    int32_t delivered = 0;
    try {
        for (int32_t end : {cut, wire}) {
            const int32_t n = end - delivered;
            message.EnsureSpace(n);
            std::copy(data + 2 + delivered, data + 2 + end, message.Data->begin() + message.WriteOffset);
            message.WriteOffset += n;
            delivered = end;
            int32_t missing = 0;
            layer.ProcessReceived(message, received, missing);
            Check(client.ReassemblyLength() <= HxLayersConsts::MaxHandshakeMessageLength + 4);
        }
    } catch (const Exception&) {
        // A refused record ends the session with an alert or an error.
    }
    CheckSent(layer, protocol == spTls13);
    return 0;
}
