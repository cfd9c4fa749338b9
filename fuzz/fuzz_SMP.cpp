// Fuzz target: the session multiplexer's receiving side under MARS: SMP headers (id,
// flags, session, length, sequence and window) and the payloads they carry, read by a
// caller of one of two open sessions. A broken packet may only raise the
// multiplexer's errors; a length is refused before anything is allocated for it.
//
// Input: byte 0 picks the session the caller reads (bit 0) and the most bytes one
// read asks for (the rest of the byte, plus one); the rest is what the server sends.

#include <cstdint>
#include <cstring>

#include "TdsFuzzUtil.h"
#include "tds/TdsSMPProtocol.h"

using namespace tessaly;

TESSALY_FUZZ_INIT_TDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::StartTdsUnitsOnce();
    if (size < 1)
        return 0;
    const uint8_t* wire = data + 1;
    const size_t wireSize = size - 1;
    size_t at = 0;
    TSMPProtocol smp([](const uint8_t*, int32_t, int32_t count) { return count; },
                     [&](uint8_t* buffer, int32_t offset, int32_t count) -> int32_t {
                         if (at >= wireSize)
                             return -1;
                         const size_t n = std::min(size_t(count), wireSize - at);
                         std::memcpy(buffer + offset, wire + at, n);
                         at += n;
                         return int32_t(n);
                     });
    try {
        const int32_t first = smp.OpenSession();
        const int32_t second = smp.OpenSession();
        const int32_t sid = (data[0] & 1) != 0 ? second : first;
        const int32_t want = (data[0] >> 1) + 1;
        uint8_t buffer[128];
        // Every round takes input or ends: the count only guards the target itself.
        for (int rounds = 0; rounds < 4096 && at < wireSize; ++rounds) {
            const int32_t n = smp.Read(sid, buffer, 0, want);
            fuzz::Check(n >= 0 && n <= want, "read returned more than asked");
            if (n == 0)
                break;
        }
    } catch (const Exception&) {
    }
    return 0;
}
