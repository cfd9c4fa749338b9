#pragma once
// Curve25519 and edwards25519: the X25519 function of RFC 7748 and pure Ed25519 of
// RFC 8032 (no prehash, no context). The X25519 curve object, and through it the TLS
// key share, the SSH curve25519 key exchange and the ssh-ed25519 keys, call these four
// routines; field, point and scalar types stay inside the unit.
//
// Secrets are handled in constant time: the X25519 ladder runs all 255 steps with
// masked swaps, the fixed-base multiplication reads every entry of a table row for
// each digit, scalar arithmetic modulo the group order is straight-line. Verification
// works on public data and uses variable-time windows. Seeds, secret scalars and
// nonces are wiped before a routine returns.
//
// Fixed-size arguments point at exactly 32 bytes. All routines are re-entrant.

#include <cstdint>

#include "runtime/QvTypes.h"

namespace tessaly {

// Q = X25519(N, P). Bit 255 of P is ignored and a u-coordinate from p to 2^255 - 1 is
// taken modulo p. A P of small order gives 32 zero bytes: this is the RFC function,
// and the curve object, which key exchanges call, refuses that result.
void X25519ScalarMult(uint8_t* Q, const uint8_t* N, const uint8_t* P);

// The encoded public point A of a 32-byte seed.
void Ed25519PublicKey(const uint8_t* Seed, uint8_t* PublicKey);

// R || S (64 bytes). PublicKey must be the seed's own key: signing under another key
// would leak the private scalar from two signatures, so a mismatch raises EHxError
// seInvalidInputArgs.
TBytes Ed25519Sign(const TBytes& Message, const uint8_t* Seed, const uint8_t* PublicKey);

// RFC 8032's verification, strict where it is strict: false for a signature of
// another length than 64 bytes, S not below the group order, a public key whose y is
// not below p, that encodes x = 0 with the sign bit set, or that is not on the curve,
// and for a mismatch of R. Raises nothing for bad input. The check is cofactorless
// ([S]B = R + [k]A, unmultiplied by 8) and a public key of small order is accepted, as
// other common implementations do: such a key verifies signatures it did not make, so
// a caller that needs a signature bound to its key must refuse small-order keys itself.
bool Ed25519Verify(const TBytes& Message, const TBytes& Signature, const uint8_t* PublicKey);

// The base-point tables (32 rows of 8 multiples, and 8 odd multiples for verifying)
// are built once, at the first use; the unit's finalisation frees them.
void HxCurve25519Finalize();

} // namespace tessaly
