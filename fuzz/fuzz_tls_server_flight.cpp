// Fuzz target: the client handshake layer after its real ClientHello, fed what a server
// sends (plaintext records: ServerHello, Certificate, ServerKeyExchange,
// CertificateRequest, ServerHelloDone, tickets, change_cipher_spec, alerts, anything
// else). Whatever the bytes, only exceptions of the library's own kinds leave, and what
// the client sends is whole records of the four TLS content types, the first of them
// its ClientHello.
//
// Input: byte 0 picks the offer (bits 0-1: the database road's SSL 3.0 to TLS 1.2,
// TLS 1.0 to 1.2 with every suite, TLS 1.2 alone, TLS 1.2 and 1.3); byte 1 where the
// bytes are cut in two deliveries; the rest is the wire.

#include <cstdint>
#include <cstdlib>

#include "TlsFuzzUtil.h"
#include "crypto/QvRNG.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxTLSExtensions.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000)
        return 0;
    fuzz::StartTlsUnitsOnce();
    THxSecurityOptions options;
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    fuzz::AddTls12ClientExtensions(own);
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    // The chain check has its own target: here a certificate's key is all that counts.
    options.TrustServerCertificate = true;
    options.SetCipherAlgorithms(fuzz::SuitesBelowTls13());
    switch (data[0] & 3) {
    case 0:
        options.Protocols = {spSsl3, spTls1, spTls11, spTls12};
        options.DisableInsertEmptyFragment = true;
        break;
    case 1:
        options.Protocols = {spTls1, spTls11, spTls12};
        break;
    case 2:
        options.Protocols = {spTls12};
        break;
    default:
        options.Protocols = {spTls12, spTls13};
        options.CipherAlgorithms.push_back(caAES_128_GCM_SHA256);
        break;
    }
    TRecordLayer layer(&options, HandshakeLayerClass<TClientHandshakeLayer>(), THxRandom::Create());
    layer.StartHandshake();
    const TBytes hello = fuzz::TakeSent(layer);
    fuzz::CheckWholeRecords(hello);
    fuzz::Check(hello.size() > 5 && hello[0] == 22 && hello[5] == 1, "the first record is no ClientHello");
    TReceiveBuffer application(16384);
    fuzz::DeliverWireInTwo(layer, data, size, application);
    fuzz::CheckWholeRecords(fuzz::TakeSent(layer));
    return 0;
}
