// Fuzz target: the record layer over received bytes. Records are cut out of the input,
// unprotected under no keys or under one of the cipher states with fixed keys, and
// dispatched; whatever the bytes, nothing is read outside the buffer, the loop ends,
// and the counts stay consistent.
//
// Input: byte 0 picks the cipher state (modulo 8) and, in bit 3, whether a handshake is
// under way; byte 1 where the bytes are cut in two deliveries; the rest is the wire.

#include <cstdint>
#include <cstdlib>

#include "TlsFuzzUtil.h"
#include "crypto/HxAlgorithmSupport.h"
#include "crypto/QvCipher.h"
#include "crypto/QvCipherChacha20.h"
#include "crypto/QvCipherRC4.h"
#include "tls/HxLayers.h"

using namespace tessaly;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::shared_ptr<TSymmetricAlgorithm> Keyed(std::shared_ptr<TSymmetricAlgorithm> cipher, int32_t keySize,
                                           TCipherMode mode) {
    cipher->SetKey(TBytes(static_cast<size_t>(keySize), 0x42));
    cipher->SetMode(mode);
    return cipher;
}

std::unique_ptr<TKeyedHashAlgorithm> Mac(THxHashAlgorithm hash) {
    return THMAC::Create(CipherFactory::GetHashClass(hash), TBytes(20, 0x24));
}

// The cipher states: none; RC4 with HMAC-SHA1 (TLS 1.0); AES-CBC with HMAC-SHA1 (TLS
// 1.0, implicit IV) and HMAC-SHA256 (TLS 1.2, explicit IV); AES-GCM and
// ChaCha20-Poly1305 of TLS 1.2; AES-GCM and ChaCha20-Poly1305 of TLS 1.3.
THxSSLProtocol Install(TRecordLayer& layer, int kind) {
    switch (kind) {
    case 1:
        layer.SetReadCipher(Keyed(TCipher_RC4::Create(), 16, cmECB), {}, Mac(haSHA1));
        return spTls1;
    case 2:
        layer.SetReadCipher(Keyed(TCipher_Rijndael::Create(), 16, cmCBC), {}, Mac(haSHA1));
        return spTls1;
    case 3:
        layer.SetReadCipher(Keyed(TCipher_Rijndael::Create(), 32, cmCBC), {}, Mac(haSHA2_256));
        return spTls12;
    case 4:
        layer.SetReadCipher(Keyed(TCipher_Rijndael::Create(), 16, cmGCM), TBytes(4, 1), nullptr);
        return spTls12;
    case 5:
        layer.SetReadCipher(Keyed(TCipher_Chacha20Poly1305::Create(), 32, cmGCM), TBytes(12, 1), nullptr);
        return spTls12;
    case 6:
        layer.SetReadCipher(Keyed(TCipher_Rijndael::Create(), 16, cmGCM), TBytes(12, 1), nullptr);
        return spTls13;
    case 7:
        layer.SetReadCipher(Keyed(TCipher_Chacha20Poly1305::Create(), 32, cmGCM), TBytes(12, 1), nullptr);
        return spTls13;
    default:
        return spTls12;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000)
        return 0;
    fuzz::StartTlsUnitsOnce();
    THxSecurityOptions options;
    options.Protocols = {spTls1, spTls12, spTls13};
    TRecordLayer layer(&options, HandshakeLayerClass<THandshakeLayer>(), THxRandom::Create());
    const int kind = data[0] % 8;
    const THxSSLProtocol protocol = Install(layer, kind);
    layer.HandshakeLayer()->SetProtocol(protocol);
    layer.SetHandshaking((data[0] & 8) != 0);
    TReceiveBuffer received(16384);
    fuzz::DeliverWireInTwo(layer, data, size, received, [](const TRecordMessage& message, int32_t missing) {
        Check(missing >= 0 && message.ReadOffset <= message.WriteOffset);
        Check(missing == 0 || message.Unconsumed() + missing >= TRecordMessage::HeaderSize);
    });
    Check(received.DataLength() <= static_cast<int32_t>(size - 2));
    return 0;
}
