#pragma once
// The named elliptic curves: one constant row per THxECName with the field size in
// bytes, the domain parameters as hexadecimal text (most significant digit first, no
// prefix; small values short, "0" or "7"), the object identifier and the SSH name.
// Users parse the numbers as radix-16 big integers, so their form does not matter.
//
// Prime curves follow y^2 = x^3 + ax + b over GF(p); binary curves y^2 + xy = x^3 +
// ax^2 + b over GF(2^m), P being the reduction polynomial (bit i the coefficient of
// x^i). The x25519 row holds RFC 7748's prime and Montgomery coefficient 486662 with
// RFC 8032's base point and group order: one row serves X25519 key agreement and
// Ed25519 keys. CryptographyClass names the curve class the key code constructs for the
// row (crypto/HxECCryptography.h).
//
// SSHName is RFC 5656's name where it gives one ("nistp256", "nistt571"), else the
// OID text itself; "ssh-ed25519" for x25519. Read-only: any thread, no lock.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "runtime/HxAlgorithms.h"

namespace tessaly {

struct THxECCryptographyClass;
extern const THxECCryptographyClass ECCryptographyX25519Class;
extern const THxECCryptographyClass ECCryptographyFpClass;
extern const THxECCryptographyClass ECCryptographyF2mClass;

struct THxECParameters {
    THxECName Name;
    const THxECCryptographyClass* CryptographyClass;
    int32_t Size; // bytes of a field element: the field's bit length, rounded up
    const char* P;
    const char* A;
    const char* B;
    const char* Gx;
    const char* Gy;
    const char* N; // the prime order of the base point
    const char* OId;
    const char* SSHName;
};

constexpr int32_t EllipticCurveCount = sect571k1 + 1;

// The rows come from the published domain parameters (scripts/make_curve_table.py
// writes them and checks each base point on its curve first).
#define TESSALY_EC_CURVE(name, cls, size, p, a, b, gx, gy, n, oid, ssh)                                      \
    {name, &cls, size, p, a, b, gx, gy, n, oid, ssh},
inline constexpr THxECParameters EllipticCurvesParameters[] = {
#include "crypto/HxNamedCurves.inc"
};
#undef TESSALY_EC_CURVE

namespace detail {
constexpr bool CurveRowsInOrder() {
    for (int32_t i = 0; i < EllipticCurveCount; ++i)
        if (EllipticCurvesParameters[i].Name != i)
            return false;
    return true;
}
} // namespace detail
static_assert(std::size(EllipticCurvesParameters) == EllipticCurveCount && detail::CurveRowsInOrder());

// The row of a curve; a value outside the enumeration raises seUnknownEllipticCurveId.
const THxECParameters& CurveParameters(THxECName name);

std::string ECNameToOID(THxECName name);
std::string ECNameToSSHName(THxECName name);
// Rows compared in order, ASCII case-insensitively; no match raises EHxError
// seUnknownEllipticCurveId "Unknown Elliptic Curve identifier".
THxECName OIDToECName(std::string_view oid);
THxECName SSHNameToECName(std::string_view name);

} // namespace tessaly
