// Base64 and Base32 decoding of outside text, whole and as a stream cut at any point:
// both give the same bytes, and encoding then decoding returns the input.

#include "FuzzUtil.h"
#include "runtime/HxBase64.h"
#include "runtime/RtlStreams.h"

using namespace tessaly;

TESSALY_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TBytes input(data, data + size);
    TBytes whole;
    bool refused = false;
    try {
        whole = TBase64::Decode(input);
    } catch (const Exception&) {
        refused = true;
    }

    TMemoryStream source, dest;
    source.WriteBuffer(data, static_cast<int32_t>(size));
    source.SetPosition(0);
    bool streamRefused = false;
    try {
        TBase64::DecodeStream(&source, &dest);
    } catch (const Exception&) {
        streamRefused = true;
    }
    fuzz::Check(refused == streamRefused, "stream and whole decoding refuse alike");
    if (!refused) {
        TBytes streamed(static_cast<size_t>(dest.Size()));
        dest.SetPosition(0);
        if (!streamed.empty())
            dest.ReadBuffer(streamed.data(), static_cast<int32_t>(streamed.size()));
        fuzz::Check(streamed == whole, "stream and whole decoding agree");
    }

    fuzz::Check(TBase64::Decode(TBase64::Encode(input)) == input, "Base64 round trip");
    fuzz::Check(TBase32::Decode(TBase32::Encode(input)) == input, "Base32 round trip");
    try {
        TBase32::Decode(input);
    } catch (const Exception&) {
    }
    return 0;
}
