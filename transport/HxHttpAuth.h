#pragma once
// The HTTP client's Digest answer (RFC 7616: MD5, SHA-256 and SHA-512/256 with
// qop "auth", the user name hashed when the server asks). The hashes and the random
// source belong to the cryptography library, which this library does not include:
// the certificate library registers them when its units start. Until then no
// Digest challenge is answered.

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/QvTypes.h"

namespace tessaly {

enum THxDigestHash : uint8_t { dhMD5, dhSHA256, dhSHA512_256 };

struct THxDigestServices {
    // The digest of the bytes with the chosen hash.
    std::function<TBytes(THxDigestHash hash, const std::string& data)> Hash;
    // count random bytes at buffer from the instance's source: the tunnels' when
    // tunnels is set, the database road's otherwise.
    std::function<void(bool tunnels, uint8_t* buffer, int32_t count)> Random;
};

// An empty Hash unregisters.
void RegisterHxDigestServices(THxDigestServices services);
bool HxDigestServicesRegistered();
// count bytes from the registered instance's random source; false (nothing written)
// while none is registered.
bool HxInstanceRandom(bool tunnels, uint8_t* buffer, int32_t count);

// What one Digest answer is made of; the header value of a challenge and the
// request's data, or "" when the challenge is not one this client answers (another
// scheme, no parameters, a first qop other than auth, another algorithm, or a line
// break in any value from the server or the user).
struct THxDigestInput {
    std::string Challenge;
    std::string UserName, Password;
    std::string Method; // as in the request line
    std::string Uri;    // the request target
    bool Tunnels = false;
    // Replaces the instance's random source (tests fix the cnonce with it).
    std::function<void(uint8_t* buffer, int32_t count)> Random;
    // Taken as the cnonce instead of one made from random bytes (published examples).
    std::string Cnonce;
};
std::string ComputeDigestAuthorization(const THxDigestInput& input);

// An RFC 7616 quoted-string: the text in double quotes, "\" and '"' escaped.
std::string DigestQuoted(const std::string& value);

} // namespace tessaly
