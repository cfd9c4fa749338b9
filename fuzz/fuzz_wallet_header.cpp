// Fuzz target: the auto-login header of a wallet file. It may raise the library's
// exceptions, never crash, hang or leak; a password it returns is at most 24 bytes
// and leaves the stream just behind the 77-byte header with bytes to follow.
//
// Input: the wallet file's bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pki/HxInstance.h"
#include "pki/HxPKCS12.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlException.h"
#include "runtime/RtlStreams.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    if (size > 4096)
        return 0;
    TBytesStream stream(TBytes(data, data + size));
    std::string password;
    try {
        THxPKCS12Processor::ReadSSOPassword(password, &stream);
    } catch (const Exception&) {
        return 0;
    }
    if (password.size() > 24 || stream.Position() != 77 || stream.Position() >= stream.Size())
        std::abort();
    return 0;
}
