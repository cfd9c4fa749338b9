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

#include "TlsFuzzUtil.h"
#include "crypto/QvRNG.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxLayers.h"
#include "tls/HxTLSExtensions.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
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
    fuzz::StartTlsUnitsOnce();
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
    fuzz::AddTls12ClientExtensions(own);
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    TRecordLayer layer(&options, HandshakeLayerClass<TClientHandshakeLayer>(), THxRandom::Create());
    layer.StartHandshake();
    Check(!fuzz::TakeSent(layer).empty());
    TReceiveBuffer application(16384);
    fuzz::DeliverWireInTwo(layer, data, size, application, [&](const TRecordMessage&, int32_t) {
        Check(layer.HandshakeLayer()->ReassemblyLength() <= HxLayersConsts::MaxHandshakeMessageLength + 4);
    });
    CheckSent(fuzz::TakeSent(layer), trust);
    return 0;
}
