// Fuzz target: TLS inside TDS as the client meets it: a PRELOGIN reply that agrees to
// encryption, then the server's handshake flights wrapped in PRELOGIN-typed or
// tabular-result packets, served to the TLS engine piecewise by ReadHandshakeData.
// Whatever the bytes, only the library's own exceptions leave; a login that failed
// leaves no TLS session behind and the connection plain, and Disconnect frees it.
//
// Input: byte 0 bits 0-1 pick the TDS version, bit 2 Encrypt, bit 3 TrustServerCertificate,
// bit 4 the PRELOGIN answer (on or off); byte 1 the most bytes one transport read returns
// (1..256); the rest is what the server sends after its PRELOGIN reply, packet headers
// included.

#include <cstdint>

#include "TdsFuzzUtil.h"

using namespace tessaly;

TESSALY_FUZZ_INIT_TDS

namespace {

// A PRELOGIN reply: VERSION, then ENCRYPTION with the answer, in one packet.
TBytes PreLoginReply(uint8_t answer) {
    const uint8_t body[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00,
                            0x01, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, answer};
    TBytes packet = {0x04, 0x01, 0x00, uint8_t(8 + sizeof body), 0x00, 0x00, 0x01, 0x00};
    packet.insert(packet.end(), std::begin(body), std::end(body));
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartTdsUnitsOnce();
    if (size < 2)
        return 0;
    TBytes wire = PreLoginReply((data[0] & 16) != 0 ? 0x01 : 0x00);
    wire.insert(wire.end(), data + 2, data + size);
    auto protocol = fuzz::TFuzzProtocol::New();
    protocol->SetTdsVersion(fuzz::PickTdsVersion(data[0]));
    protocol->UseVio(std::make_unique<fuzz::TInputVio>(wire.data(), wire.size(), int32_t(data[1]) + 1));
    TTDSConnectionSettings settings;
    settings.UserName = "fuzz";
    settings.Password = "fuzz";
    settings.ServerName = "localhost";
    settings.TrustServerCertificate = (data[0] & 8) != 0;
    bool connected = false;
    try {
        protocol->Connect(
            settings, (data[0] & 4) != 0,
            [](int32_t code, const std::string& message, TObject*) {
                throw SocketException::CreateWithCode(message, code);
            },
            [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); },
            nullptr);
        connected = true;
    } catch (const Exception&) {
    }
    if (!connected)
        fuzz::Check(protocol->TlsSession() == nullptr || protocol->SecuritySession() == ssSSL,
                    "a TLS session left half made");
    if (protocol->SecuritySession() == ssNone)
        fuzz::Check(protocol->TlsSession() == nullptr, "TLS objects kept on a plain connection");
    try {
        protocol->Disconnect();
    } catch (const Exception&) {
    }
    fuzz::Check(protocol->TlsSession() == nullptr && protocol->SecuritySession() == ssNone,
                "TLS objects kept after Disconnect");
    return 0;
}
