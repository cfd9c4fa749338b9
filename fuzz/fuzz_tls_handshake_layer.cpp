// Fuzz target: the client handshake layer after its ClientHello, fed plaintext records
// (handshake, change_cipher_spec, alert and any other type) through the record layer.
// Messages are reassembled across records and dispatched to the client, which takes
// the server's messages in their order (certificates through the real reading and
// chain check). Whatever the bytes, only exceptions of the library's own kinds leave,
// the records written after the ClientHello are well formed, and while the peer's
// chain is checked (no trusted root is configured) they are alerts alone; no more than
// one message is kept pending.
//
// Input: byte 0 picks the offer (bits 0-1: TLS 1.0 to 1.2, TLS 1.2 alone, SSL 3.0 to
// TLS 1.2, TLS 1.2 with RSA key exchange first) and in bit 2 TrustServerCertificate,
// which lets the client answer a server flight; byte 1 where the bytes are cut in two
// deliveries; the rest is the wire.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

TBytes Drain(TRecordLayer& layer) {
    THxReadResult result;
    TBytes sent;
    if (!layer.PipeReader()->TryRead(result) || !result.Buffer)
        return sent;
    THxSequencePosition position = result.Buffer->GetStart();
    THxMemoryRef memory;
    while (result.Buffer->TryGet(position, memory))
        sent.insert(sent.end(), memory.Data(), memory.Data() + memory.Count);
    layer.PipeReader()->AdvanceTo(result.Buffer->GetEnd());
    return sent;
}

// Every record written is whole; without trust in the server's certificate only alerts
// (two bytes while no keys are installed) are.
void CheckSent(const TBytes& sent, bool answers) {
    size_t at = 0;
    while (at < sent.size()) {
        Check(sent.size() - at >= 5);
        const uint8_t type = sent[at];
        const size_t length = size_t(sent[at + 3]) << 8 | sent[at + 4];
        Check(type == 21 || (answers && (type == 20 || type == 22)));
        if (!answers)
            Check(length == 2);
        at += 5 + length;
    }
    Check(at == sent.size());
}

const THxSSLCipherAlgorithm Suites[] = {caRSA_AES_128_GCM_SHA256,       caRSA_AES_128_CBC_SHA,
                                        caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_ECDSA_AES_128_GCM_SHA256,
                                        caDHE_RSA_AES_128_GCM_SHA256,   caECDHE_RSA_CHACHA20_POLY1305_SHA256,
                                        caECDHE_RSA_AES_256_CBC_SHA384};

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
    static const THxSSLProtocols offers[] = {
        THxSSLProtocols{spTls1, spTls11, spTls12}, THxSSLProtocols{spTls12},
        THxSSLProtocols{spSsl3, spTls1, spTls11, spTls12}, THxSSLProtocols{spTls12}};
    THxSecurityOptions options;
    options.Protocols = offers[data[0] & 3];
    THxSSLCipherAlgorithmArray suites(std::begin(Suites), std::end(Suites));
    if ((data[0] & 3) != 3)
        std::rotate(suites.begin(), suites.begin() + 2, suites.end());
    options.SetCipherAlgorithms(suites);
    const bool trust = (data[0] & 4) != 0;
    options.TrustServerCertificate = trust;
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    own.Add(new TTLSRenegotiationIndicationExtension());
    own.Add(new TTLSExtendedMasterSecretExtension());
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    TRecordLayer layer(&options, HandshakeLayerClass<TClientHandshakeLayer>(), THxRandom::Create());
    layer.StartHandshake();
    Check(!Drain(layer).empty());
    TReceiveBuffer application(16384);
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
            layer.ProcessReceived(message, application, missing);
            Check(layer.HandshakeLayer()->ReassemblyLength() <=
                  HxLayersConsts::MaxHandshakeMessageLength + 4);
        }
    } catch (const Exception&) {
        // A refused record ends the session with an alert or an error.
    }
    CheckSent(Drain(layer), trust);
    return 0;
}
