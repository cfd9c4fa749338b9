#!/usr/bin/python3
"""Writes modular.vec, the oracle table of the modular and binary-field operations.

Expected values come from Python's int (pow, math.gcd) and from a carry-less
multiply/reduce written here on Python ints, sharing no code with the C++ class.

Integer blocks: Op (modpow, modmul, barrett, gcd), A, B, M, then R and Len, or Err.
modp blocks: Bits and R, the
Diffie-Hellman group primes computed from their definition. Polynomial blocks: Op (polymul, polysqr, polymod, polyinv, polydiv), F (the field
polynomial), A, B, then R or Err. Numbers are signed hex as in bigint.vec.

Run:  /usr/bin/python3 tests/vectors/bigint/make_modular_vectors.py
"""

import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_bigint_vectors import ERR_ARGS, ERR_DIV_ZERO, Writer, hexs  # noqa: E402

ERR_EXPONENT = 'Only positive exponent is allowed'

# The field polynomials of the named binary curves, as exponent lists.
FIELDS = {
    163: (163, 7, 6, 3, 0),
    233: (233, 74, 0),
    239: (239, 158, 0),
    283: (283, 12, 7, 5, 0),
    409: (409, 87, 0),
    571: (571, 10, 5, 2, 0),
}


def poly_of(exponents):
    return sum(1 << e for e in exponents)


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def pmod(a, f):
    m = f.bit_length() - 1
    while a.bit_length() - 1 >= m:
        a ^= f << (a.bit_length() - 1 - m)
    return a


def pinv(a, f):
    """a^-1 mod f by the extended Euclidean algorithm over GF(2)[x]."""
    r0, r1, s0, s1 = f, pmod(a, f), 0, 1
    while r1:
        shift = r0.bit_length() - r1.bit_length()
        if shift < 0:
            r0, r1, s0, s1 = r1, r0, s1, s0
            continue
        r0 ^= r1 << shift
        s0 ^= s1 << shift
        if r0.bit_length() < r1.bit_length():
            r0, r1, s0, s1 = r1, r0, s1, s0
    if r0 != 1:
        return None
    return pmod(s0, f)


def rand_bits(rng, bits):
    """A value of at most `bits` bits, often with runs of ones or zeros."""
    style = rng.randrange(4)
    if style == 0:
        return (1 << bits) - 1
    x = rng.getrandbits(bits)
    if style == 1:
        x |= (1 << bits) - 1 ^ ((1 << rng.randint(0, bits)) - 1)
    return x


class ModularWriter(Writer):
    def save(self, path):
        with open(path, 'w') as f:
            f.write('# Oracle for the modular and binary-field operations; written by make_modular_vectors.py.\n')
            f.write('# Counts: ' + ', '.join('%s %d' % kv for kv in sorted(self.counts.items())) + '\n\n')
            f.write('\n\n'.join(self.blocks) + '\n')


def modulus_of(rng, bits, odd):
    m = rng.getrandbits(bits) | (1 << (bits - 1))
    return m | 1 if odd else m & ~1 if m & ~1 else 2


def modpow(w, rng):
    w.result('modpow', 445, A=hexs(4), B=hexs(13), M=hexs(497))
    for a, e, m in ((5, 0, 1), (0, 0, 7), (0, 5, 7), (7, 0, 13), (3, 5, -7), (12345, 1, 1),
                    (2, 64, 1 << 64), (3, 200, 1 << 128), (2, 10, (1 << 64) + 1)):
        w.result('modpow', pow(a, e, abs(m)), A=hexs(a), B=hexs(e), M=hexs(m))
    w.error('modpow', ERR_EXPONENT, A=hexs(3), B=hexs(-1), M=hexs(7))
    w.error('modpow', ERR_EXPONENT, A=hexs(-3), B=hexs(2), M=hexs(7))
    w.error('modpow', ERR_DIV_ZERO, A=hexs(3), B=hexs(2), M=hexs(0))
    sizes = [2, 7, 31, 32, 33, 63, 64, 65, 127, 128, 129, 160, 255, 256, 511, 512, 513, 767, 768, 1023, 1024,
             1536, 2048, 3072, 4096]
    for bits in sizes:
        for odd in (True, False):
            m = modulus_of(rng, bits, odd)
            ebits = rng.choice((1, 2, 11, 12, 47, 48, 159, 160, 511, 512, bits))
            exps = [0, 1, (1 << ebits) - 1, rng.getrandbits(ebits) | (1 << (ebits - 1))]
            if bits > 1024:
                exps = exps[2:] if odd else exps[3:]
            for e in exps:
                a = rng.choice((rng.getrandbits(bits), rng.getrandbits(bits + 70), m - 1, m, 0, 1))
                w.result('modpow', pow(a, e, m), A=hexs(a), B=hexs(e), M=hexs(-m if rng.random() < 0.1 else m))
    # Moduli that are powers of two (the Barrett constant reaches a whole word more)
    # and all-ones moduli.
    for k in (1, 2, 5, 16):
        for m in (1 << (64 * k), (1 << (64 * k)) - 1, (1 << (64 * k - 1)) + 1):
            a, e = rng.getrandbits(64 * k + 5), rng.getrandbits(100)
            w.result('modpow', pow(a, e, m), A=hexs(a), B=hexs(e), M=hexs(m))


def modmul(w, rng):
    w.result('modmul', 2, A=hexs(5), B=hexs(6), M=hexs(7))
    for _ in range(120):
        bits = rng.choice((3, 64, 65, 128, 192, 255, 521, 1024, 2048, 4096, rng.randint(2, 4096)))
        m = modulus_of(rng, bits, rng.random() < 0.5)
        if rng.random() < 0.2:
            m = (1 << bits) - 1
        a, b = rand_bits(rng, bits) % m, rand_bits(rng, bits) % m
        w.result('modmul', a * b % m, A=hexs(a), B=hexs(b), M=hexs(m))


def barrett(w, rng):
    for _ in range(120):
        bits = rng.choice((2, 64, 65, 128, 129, 256, 1000, 2048, rng.randint(2, 2048)))
        m = modulus_of(rng, bits, rng.random() < 0.5)
        limbs = (bits + 63) // 64
        top = 128 * limbs
        r = rng.random()
        if r < 0.2:
            x = (1 << top) - 1
        elif r < 0.4:
            # Just below a multiple of m: Barrett's estimate falls short most often here.
            x = (((1 << top) - 1) // m) * m - rng.randint(1, 3)
        elif r < 0.5:
            x = rng.getrandbits(top + rng.randint(1, 130))
        elif r < 0.55:
            x = -rng.getrandbits(top)
        else:
            x = rng.getrandbits(rng.randint(1, top))
        w.result('barrett', x % m, A=hexs(x), M=hexs(m))
    w.result('barrett', 5, A=hexs(5), M=hexs(7))


def gcd(w, rng):
    for a, b in ((-12, 18), (0, 0), (5, 0), (0, -5), (1, 1 << 200), (1 << 300, 1 << 200)):
        w.result('gcd', math.gcd(a, b), A=hexs(a), B=hexs(b))
    for _ in range(80):
        g = rng.getrandbits(rng.randint(1, 600)) | 1
        a = g * rng.getrandbits(rng.randint(0, 900)) << rng.randint(0, 70)
        b = g * rng.getrandbits(rng.randint(0, 900)) << rng.randint(0, 70)
        if rng.random() < 0.3:
            a = -a
        w.result('gcd', math.gcd(a, b), A=hexs(a), B=hexs(b))


def polys(w, rng):
    for m, exps in FIELDS.items():
        f = poly_of(exps)
        fh = hexs(f)
        w.result('polymod', pmod(1 << m, f), F=fh, A=hexs(1 << m))
        w.result('polymod', 0, F=fh, A=fh)
        w.result('polyinv', 1, F=fh, A=hexs(1))
        w.error('polyinv', ERR_ARGS, F=fh, A=hexs(0))
        w.error('polyinv', ERR_ARGS, F=fh, A=fh)
        for _ in range(14):
            a = rand_bits(rng, m)
            b = rand_bits(rng, m) or 1
            w.result('polymul', pmod(clmul(a, b), f), F=fh, A=hexs(a), B=hexs(b))
            w.result('polysqr', pmod(clmul(a, a), f), F=fh, A=hexs(a))
            big = rng.getrandbits(rng.randint(1, 3 * m))
            w.result('polymod', pmod(big, f), F=fh, A=hexs(big))
            if a:
                w.result('polyinv', pinv(a, f), F=fh, A=hexs(a))
                w.result('polydiv', pmod(clmul(b, pinv(a, f)), f), F=fh, A=hexs(b), B=hexs(a))
        # Operands past the field (unreduced inputs are reduced by the product).
        a, b = rng.getrandbits(m + 40), rng.getrandbits(2 * m)
        w.result('polymul', pmod(clmul(a, b), f), F=fh, A=hexs(a), B=hexs(b))
    # A reducible pentanomial: x^2 + x + 1 divides it, so has no inverse modulo it.
    f = poly_of((8, 6, 3, 1, 0))
    assert pmod(f, 7) == 0
    w.error('polyinv', ERR_ARGS, F=hexs(f), A=hexs(7))
    w.result('polymul', pmod(clmul(0xF1, 0x3B), f), F=hexs(f), A=hexs(0xF1), B=hexs(0x3B))


def pi_fixed(bits):
    """floor(pi 2^bits) by Machin's formula, with 64 guard bits."""
    one = 1 << (bits + 64)

    def arctan_inv(x):
        total, term, k, sign = 0, one // x, 1, 1
        while term:
            total += sign * term // k
            term //= x * x
            k += 2
            sign = -sign
        return total

    return (16 * arctan_inv(5) - 4 * arctan_inv(239)) >> 64


# The published MODP primes: 2^n - 2^(n-64) - 1 + 2^64 (floor(2^(n-130) pi) + c).
MODP_OFFSETS = {1024: 129093, 1536: 741804, 2048: 124476, 3072: 1690314, 4096: 240904,
                6144: 929484, 8192: 4743158}


def modp(w):
    for n, c in MODP_OFFSETS.items():
        p = (1 << n) - (1 << (n - 64)) - 1 + (1 << 64) * (pi_fixed(n - 130) + c)
        w.add('modp', Bits=n, R=hexs(p))


def main():
    rng = random.Random(44)
    w = ModularWriter()
    modpow(w, rng)
    modmul(w, rng)
    barrett(w, rng)
    gcd(w, rng)
    polys(w, rng)
    modp(w)
    w.save(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'modular.vec'))


if __name__ == '__main__':
    main()
