// Fuzz target: the TLS 1.3 bodies a client reads after its ServerHello (EncryptedExtensions,
// CertificateRequest, Certificate, CertificateVerify, Finished, then NewSessionTicket and
// KeyUpdate), through the protocol object of a handshake whose transcript starts with a
// real ClientHello of ours and whose handshake secrets are derived. Whatever the bytes,
// only exceptions of the library's own kinds leave, a message is accepted only whole,
// and what is stored stays within its wire limits.
//
// Input: byte 0 picks the suite (bits 0-1); the rest is a run of handshake messages,
// each a type byte and a 24-bit length, read in order until one is refused.

#include <cstdint>
#include <cstdlib>

#include "TlsFuzzUtil.h"
#include "crypto/QvRNG.h"
#include "pki/HxX509Names.h"
#include "tls/HxClientHello.h"
#include "tls/HxTLSExtensions.h"
#include "tls/HxTls13HandshakeProtocol.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// Our ClientHello offering TLS 1.3 with an x25519 share, as the first message.
TBytes FirstHello(TTLSHelloExtensions& own) {
    THxSecurityOptions options;
    options.Protocols = {spTls12, spTls13};
    options.SetCipherAlgorithms({caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256});
    options.ClientHelloExtensions = &own;
    own.Add(TTLSSignatureAlgorithmsExtension::CreateDefault().release());
    own.Add(new TTLSServerNameExtension());
    own.Add(new TTLSApplicationLayerProtocolNegotiationExtension());
    own.Add(new TTLSPostHandshakeAuthExtension());
    TClientHello::PrepareGroupExtensions(options, own);
    THxSSLSessionInfo session;
    TClientHello::PrepareVersions(options, own, false, spTls12, session, *HxSharedRandom());
    const TClientHelloOffer offer = TClientHello::MakeOffer(options, false, session, spTls12);
    const TBytes random(32, 0x5C);
    THandshakeMessage out;
    TClientHello::Write(out, offer, random.data(), own);
    return TBytes(out.Data().begin(), out.Data().begin() + out.WritePosition());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000)
        return 0;
    fuzz::StartTlsUnitsOnce();
    // Made once: the key share's generation would dominate every input.
    static TTLSHelloExtensions own;
    static const TBytes hello = FirstHello(own);
    TTls13HandshakeProtocol protocol(nullptr, ceClient);
    protocol.SetCipherAlgorithm(fuzz::PickTls13Suite(data[0]));
    protocol.AppendToTranscript(hello, 0, static_cast<int32_t>(hello.size()));
    protocol.SaveHelloHash();
    protocol.DeriveEarlySecret({});
    const TBytes serverHello = {2, 0, 0, 4, 3, 3, 0, 0};
    protocol.AppendToTranscript(serverHello, 0, static_cast<int32_t>(serverHello.size()));
    protocol.DeriveHandshakeSecret(TBytes(32, 0x17));

    TTLSHelloExtensions received;
    THxCertificateArray certificates;
    THxSSLSessionInfo session;
    size_t at = 1;
    try {
        while (size - at >= 4) {
            const size_t length = size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
            if (length > size - at - 4)
                break;
            auto bytes = std::make_shared<TBytes>(data + at, data + at + 4 + length);
            std::unique_ptr<THandshakeMessage> message = THandshakeMessage::CreateFromBuffer(bytes, 0);
            const int tickets = session.Tickets().Count();
            switch (message->MessageType()) {
            case htEncryptedExtensions:
                protocol.ReadEncryptedExtensions(*message, own, received);
                break;
            case htCertificateRequest:
                Check(protocol.ReadCertificateRequest(*message) != nullptr);
                break;
            case htCertificate:
                certificates.clear();
                protocol.ReadCertificate(*message, certificates);
                break;
            case htCertificateVerify:
                protocol.VerifyCertificateVerify(*message,
                                                 certificates.empty() ? nullptr : certificates[0].get());
                break;
            case htFinished:
                protocol.VerifyFinished(bytes->data(), 4, static_cast<int32_t>(length));
                protocol.DeriveApplicationSecrets();
                break;
            case htNewSessionTicket:
                protocol.ReadNewSessionTicket(*message, session);
                Check(session.Tickets().Count() == tickets + 1);
                Check(session.Tickets().Tickets(tickets)->Nonce.size() <= 255);
                Check(!session.Tickets().Tickets(tickets)->Ticket.empty());
                break;
            case htKeyUpdate:
                protocol.ReadKeyUpdate(*message);
                break;
            default:
                at = size;
                continue;
            }
            if (message->MessageType() != htKeyUpdate)
                protocol.AppendToTranscript(*bytes, 0, static_cast<int32_t>(bytes->size()));
            at += 4 + length;
        }
    } catch (const Exception&) {
        // A refused message ends the flight with an alert or an error.
    }
    return 0;
}
