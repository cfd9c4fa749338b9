// Fuzz target: the DER decoder over outside bytes with every template. It may not
// crash, read outside its input, recurse without bound or raise anything but
// EHxError (malformed data, a value that cannot be read). What it decodes builds
// back: DER input comes back byte for byte, other input as DER that decodes and
// builds to itself.
//
// Input: byte 0 picks the template (modulo 80), the rest is decoded.

#include <cstdint>
#include <cstdlib>

#include "pki/HxASN1.h"
#include "pki/PkiUnits.h"
#include "runtime/RtlUnits.h"

using namespace tessaly;

namespace {

// True when the bytes are one DER element with nothing after it: definite lengths in
// the shortest form, and constructed contents that are DER elements themselves.
bool IsDerElement(const uint8_t* p, size_t n, size_t& used, int depth) {
    if (n < 2 || depth > 80 || (p[0] & 0x1F) == 0x1F)
        return false;
    size_t length = p[1], header = 2;
    if (p[1] == 0x80)
        return false;
    if (p[1] > 0x80) {
        const size_t count = p[1] - 0x80;
        if (count > 4 || n < 2 + count || p[2] == 0)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | p[2 + i];
        if (length < 0x80 || (count > 1 && length < (size_t(1) << (8 * (count - 1)))))
            return false;
        header += count;
    }
    if (length > n - header)
        return false;
    used = header + length;
    // BOOLEAN must be 00 or FF.
    if (p[0] == 0x01 && (length != 1 || (p[header] != 0 && p[header] != 0xFF)))
        return false;
    if ((p[0] & 0x20) != 0) {
        size_t at = header;
        while (at < used) {
            size_t inner = 0;
            if (!IsDerElement(p + at, used - at, inner, depth + 1))
                return false;
            at += inner;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    static const bool started = [] {
        RegisterPkiUnits();
        StartUnits();
        return true;
    }();
    (void)started;
    const auto description = static_cast<THxASN1Description>(data[0] % ASN1DescriptionCount);
    const TBytes input(data + 1, data + size);
    THxASN1Compiler asn;
    TBytes built;
    try {
        if (!asn.Parse(description, input))
            return 0;
        built = asn.Build();
    } catch (const EHxError&) {
        return 0;
    }
    THxASN1Compiler again;
    if (!again.Parse(description, built) || again.Build() != built)
        std::abort();
    // Input that is exactly the element the template took comes back unchanged when
    // it is DER; fields the template does not describe may be dropped, so only a
    // build as long as the input is compared.
    size_t used = 0;
    if (IsDerElement(input.data(), input.size(), used, 0) && used == input.size() &&
        built.size() == input.size() && built != input)
        std::abort();
    return 0;
}
