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

#include "crypto/QvRNG.h"
#include "runtime/RtlUnits.h"
#include "tls/HxClientHandshakeLayer.h"
#include "tls/HxTLSExtensions.h"
#include "tls/TlsUnits.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

TBytes TakeSent(TRecordLayer& layer) {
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

void CheckRecords(const TBytes& sent) {
    size_t at = 0;
    while (at < sent.size()) {
        Check(sent.size() - at >= 5);
        Check(sent[at] >= 20 && sent[at] <= 23 && sent[at + 1] == 3);
        at += 5 + (size_t(sent[at + 3]) << 8 | sent[at + 4]);
    }
    Check(at == sent.size());
}

THxSSLCipherAlgorithmArray AllSuitesBelowTls13() {
    THxSSLCipherAlgorithmArray suites;
    for (int s = caAnon_RC4_128_MD5; s < caAES_128_GCM_SHA256; ++s)
        suites.push_back(static_cast<THxSSLCipherAlgorithm>(s));
    return suites;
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
    THxSecurityOptions options;
    TTLSHelloExtensions own;
    TTLSHelloExtensions received;
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    own.Add(new TTLSRenegotiationIndicationExtension());
    own.Add(new TTLSExtendedMasterSecretExtension());
    options.ClientHelloExtensions = &own;
    options.ServerHelloExtensions = &received;
    // The chain check has its own target: here a certificate's key is all that counts.
    options.TrustServerCertificate = true;
    options.SetCipherAlgorithms(AllSuitesBelowTls13());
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
    const TBytes hello = TakeSent(layer);
    CheckRecords(hello);
    Check(hello.size() > 5 && hello[0] == 22 && hello[5] == 1);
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
        }
    } catch (const Exception&) {
        // A refused flight ends the handshake with an alert or an error.
    }
    CheckRecords(TakeSent(layer));
    return 0;
}
