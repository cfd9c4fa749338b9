#pragma once
// DER built by hand for the ASN.1, name and extension tests: hex with blanks, elements
// with a definite length, concatenation, and the error code of a call that should fail.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "TestUtil.h"
#include "runtime/HxConsts.h"
#include "runtime/RtlStreams.h"

namespace tessaly::asn1test {

// The error code a call raised; seSuccess when it did not fail.
inline THxErrorCode CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EHxError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

// Hex digits, blanks ignored.
inline TBytes H(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    return testutil::FromHex(digits);
}

inline TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One element: a short length below 0x80, else the two-byte long form.
inline TBytes Tlv(uint8_t tag, const TBytes& contents) {
    TBytes out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(contents.size() >> 8));
        out.push_back(static_cast<uint8_t>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// One element with its definite length in the shortest form, of any size.
inline TBytes DerTlv(uint8_t tag, const TBytes& content) {
    TBytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        int octets = 0;
        for (size_t v = n; v != 0; v >>= 8)
            ++octets;
        out.push_back(static_cast<uint8_t>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

} // namespace tessaly::asn1test
