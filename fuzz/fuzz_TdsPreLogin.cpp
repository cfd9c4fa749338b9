// Fuzz target: a connection's login as the server answers it: the PRELOGIN reply
// (options, their offsets and lengths, the encryption answer, MARS), then the login
// reply (LOGINACK, ENVCHANGE of packet size, database, collation, routing, messages).
// A broken answer may only raise the module's errors, never reads outside what
// arrived, and never leaves a packet size outside what a login accepts.
//
// Input: byte 0 picks the TDS version, byte 1 the most bytes one transport read
// returns (1..256); the rest is what the server sends, packet headers included.

#include <cstdint>

#include "TdsFuzzUtil.h"

using namespace tessaly;

TESSALY_FUZZ_INIT_TDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartTdsUnitsOnce();
    if (size < 2)
        return 0;
    auto protocol = fuzz::TFuzzProtocol::New();
    protocol->SetTdsVersion(fuzz::PickTdsVersion(data[0]));
    protocol->UseVio(std::make_unique<fuzz::TInputVio>(data + 2, size - 2, int32_t(data[1]) + 1));
    TTDSConnectionSettings settings;
    settings.UserName = "fuzz";
    settings.Password = "fuzz";
    settings.ServerName = "127.0.0.1";
    settings.MultipleActiveResultSets = (data[0] & 4) != 0;
    try {
        protocol->Connect(
            settings, false,
            [](int32_t code, const std::string& message, TObject*) {
                throw SocketException::CreateWithCode(message, code);
            },
            [](const TTDSServerErrorContextArray& errors, TObject*) { CreateServerError(errors)->Raise(); },
            nullptr);
    } catch (const Exception&) {
    }
    const int32_t packetSize = protocol->PacketSize();
    fuzz::Check(packetSize >= 512 && packetSize <= 32767, "packet size outside 512..32767");
    return 0;
}
