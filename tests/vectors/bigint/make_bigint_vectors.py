#!/usr/bin/python3
"""Writes bigint.vec, the oracle table of the big-integer operations.

Every expected value comes from Python's int, which shares no code with the C++
class. The rules where the class differs from Python's operators are written here
once, in the oracle functions: division truncates toward zero, the residue is in
[0, |b|), the bitwise operations take non-negative operands, and the text reader
trims characters 0-32, takes an optional "-" and digits of either case, nothing else.

Each block: Op, the inputs, then either the result (R, with Len, the number of
32-bit words of its canonical form) or Err, the message the call must raise.
Numbers are signed hex: an optional "-" and the big-endian magnitude bytes.

Big integers II appends its modular cases by importing this module's helpers.

Run:  /usr/bin/python3 tests/vectors/bigint/make_bigint_vectors.py
"""

import os
import random

MASK32 = 0xFFFFFFFF
DIGITS = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'

ERR_ARGS = 'Invalid input arguments'
ERR_UNDERFLOW = 'Value negative underflow'
ERR_RADIX = 'Radix must be in following range: [2..36]'
ERR_NO_INVERSE = 'The BigInteger value has no inverse'
ERR_DIV_ZERO = 'Division by zero'


def hexs(x):
    """Signed hex: "-" and the minimal big-endian bytes of |x| (zero is one byte)."""
    m = abs(x)
    h = m.to_bytes(max(1, (m.bit_length() + 7) // 8), 'big').hex()
    return ('-' if x < 0 else '') + h


def canon_len(x):
    """Words of the canonical form: a non-negative value drops zero top words; a
    negative one is the shortest two's complement whose top word is not zero."""
    if x >= 0:
        return max(1, (x.bit_length() + 31) // 32)
    n = 1
    while not (x >= -(1 << (32 * n)) and (x >> (32 * (n - 1))) & MASK32 != 0):
        n += 1
    return n


def words_of(x):
    return [(x >> (32 * i)) & MASK32 for i in range(canon_len(x))]


def div_trunc(a, b):
    q = abs(a) // abs(b)
    return -q if (a < 0) != (b < 0) else q


def mod_nonneg(a, b):
    return a % abs(b)


def to_radix(x, radix):
    if x == 0:
        return '0'
    m, out = abs(x), []
    while m:
        m, d = divmod(m, radix)
        out.append(DIGITS[d])
    return ('-' if x < 0 else '') + ''.join(reversed(out))


def read_text(text, radix):
    """The reader's rule, as an oracle: (value, None) or (None, message)."""
    s = bytes(text)
    lo, hi = 0, len(s)
    while lo < hi and s[lo] <= 32:
        lo += 1
    while hi > lo and s[hi - 1] <= 32:
        hi -= 1
    if lo == hi:
        return None, ERR_ARGS
    neg = s[lo:lo + 1] == b'-'
    body = s[lo + 1 if neg else lo:hi].upper().lstrip(b'0')
    value = 0
    for c in body:
        ch = chr(c)
        d = DIGITS.index(ch) if ch in DIGITS else 9999999
        if radix < 1 or d >= radix:
            return None, ERR_ARGS
        value = value * radix + d
    if neg:
        if value == 0:
            return None, ERR_UNDERFLOW
        value = -value
    return value, None


class Writer:
    def __init__(self):
        self.blocks = []
        self.counts = {}

    def add(self, op, **fields):
        lines = ['Op = ' + op]
        for k, v in fields.items():
            lines.append('%s = %s' % (k, v))
        self.blocks.append('\n'.join(lines))
        self.counts[op] = self.counts.get(op, 0) + 1

    def result(self, op, value, **inputs):
        self.add(op, **inputs, R=hexs(value), Len=canon_len(value))

    def error(self, op, message, **inputs):
        self.add(op, **inputs, Err=message)

    def save(self, path):
        with open(path, 'w') as f:
            f.write('# Oracle for the big-integer operations; written by make_bigint_vectors.py.\n')
            f.write('# Counts: ' + ', '.join('%s %d' % kv for kv in sorted(self.counts.items())) + '\n\n')
            f.write('\n\n'.join(self.blocks) + '\n')


def edge_values():
    """0, +-1, +-2^(32k) +- 1, and values whose top word is 0x80000000 or 0xFFFFFFFF."""
    vals = {0, 1, -1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF}
    for k in (1, 2, 3, 5):
        p = 1 << (32 * k)
        vals.update({p, p - 1, p + 1})
        vals.update({0x80000000 << (32 * (k - 1)), 0xFFFFFFFF << (32 * (k - 1))})
    vals.update({-v for v in list(vals)})
    return sorted(vals)


def rand_words(rng, n):
    """n words with the patterns carries trip over."""
    style = rng.randrange(3)
    x = 0
    for i in range(n):
        r = rng.randrange(6) if style else 0
        w = (rng.getrandbits(32), rng.getrandbits(32), 0, MASK32, 0x80000000, 1)[r]
        x |= w << (32 * i)
    top = rng.choice((rng.getrandbits(32) | 1, MASK32, 0x80000000, 1))
    return x & ~(MASK32 << (32 * (n - 1))) | (top << (32 * (n - 1)))


def rand_size(rng):
    r = rng.random()
    if r < 0.6:
        return rng.randint(1, 8)
    if r < 0.9:
        return rng.randint(9, 32)
    return rng.randint(33, 80)


def rand_int(rng, signed=True):
    x = rand_words(rng, rand_size(rng))
    return -x if signed and rng.random() < 0.5 else x


def rand_pair(rng, signed=True):
    return rand_int(rng, signed), rand_int(rng, signed)


def arithmetic(w, rng):
    edges = edge_values()
    pairs = [(a, b) for a in edges for b in edges if rng.random() < 0.25]
    pairs += [rand_pair(rng) for _ in range(120)]
    for a, b in pairs:
        w.result('add', a + b, A=hexs(a), B=hexs(b))
        w.result('sub', a - b, A=hexs(a), B=hexs(b))
        w.add('cmp', A=hexs(a), B=hexs(b), R=(a > b) - (a < b))
    for a, b in pairs[::5]:
        w.result('max', max(a, b), A=hexs(a), B=hexs(b))
        w.result('min', min(a, b), A=hexs(a), B=hexs(b))
    for a, b in pairs[::2] + [rand_pair(rng) for _ in range(40)]:
        w.result('mul', a * b, A=hexs(a), B=hexs(b))
    # Products past the Karatsuba threshold, balanced and not.
    for an, bn in ((60, 60), (100, 100), (130, 47), (256, 256), (300, 101), (49, 48)):
        a, b = rand_words(rng, an), rand_words(rng, bn)
        if rng.random() < 0.5:
            a = -a
        w.result('mul', a * b, A=hexs(a), B=hexs(b))
    for n in (1, 3, 24, 48, 64, 65, 100, 200):
        a = rand_words(rng, n)
        w.result('sqr', a * a, A=hexs(a))
    for a in edges + [rand_int(rng) for _ in range(80)]:
        w.result('neg', -a, A=hexs(a))
        w.result('abs', abs(a), A=hexs(a))
        w.add('words', A=hexs(a), R=' '.join('%08x' % x for x in words_of(a)))
        # ToInt64: the low 64 bits of the two's complement, as a signed number.
        w.add('int64', A=hexs(a), R=((a & (1 << 64) - 1) ^ (1 << 63)) - (1 << 63))


def division(w, rng):
    edges = edge_values()
    cases = [(a, b) for a in edges for b in edges if b != 0 and rng.random() < 0.25]
    for _ in range(140):
        bn = rand_size(rng)
        b = rand_words(rng, bn)
        shape = rng.randrange(3)
        if shape == 0:
            a = rand_words(rng, bn + rng.randint(0, 40))
        else:
            # Near a multiple: remainders at 0, 1 and b - 1.
            q = rand_words(rng, rng.randint(1, 40))
            a = q * b + (0, 1, b - 1)[rng.randrange(3)]
        cases.append((-a if rng.random() < 0.3 else a, -b if rng.random() < 0.3 else b))
    # The trial quotient of B and the add-back, at 32- and 64-bit digit boundaries.
    cases += [
        ((1 << 96) - 1, (1 << 64) - 1),
        ((1 << 95) + (1 << 64) - (1 << 33), (1 << 63) + (1 << 32) - 1),
        (0x7FFF800000000000, 0x800000000001),
        (0x7FFFFFFFFFFFFFFF_8000000000000000_0000000000000000_0000000000000000,
         0x8000000000000000_0000000000000000_0000000000000001),
        ((1 << 4096) - 1, (1 << 2048) - 1),
    ]
    for a, b in cases:
        w.result('div', div_trunc(a, b), A=hexs(a), B=hexs(b))
        w.result('mod', mod_nonneg(a, b), A=hexs(a), B=hexs(b))
        if a >= 0 and b > 0:
            q, r = divmod(a, b)
            w.add('divmod', A=hexs(a), B=hexs(b), Q=hexs(q), R=hexs(r), Len=canon_len(r))
    for a in (0, 1, -1, 5, (1 << 64)):
        w.error('div', ERR_DIV_ZERO, A=hexs(a), B=hexs(0))
        w.error('mod', ERR_DIV_ZERO, A=hexs(a), B=hexs(0))


def inverse(w, rng):
    cases = [(3, 7), (5, 13), (1, 1000), (4, 6), (5, 10), (0, 7), (2, 4), (6, 9), (-3, 7), (3, -7)]
    for _ in range(120):
        m = rand_words(rng, rand_size(rng)) | (1 if rng.random() < 0.7 else 0)
        if m < 2:
            m = 2
        a = rng.randrange(m) if rng.random() < 0.7 else rand_int(rng)
        cases.append((a, m))
    for a, m in cases:
        if a == 1:
            w.result('modinv', 1, A=hexs(a), B=hexs(m))
            continue
        try:
            w.result('modinv', pow(a, -1, abs(m)), A=hexs(a), B=hexs(m))
        except ValueError:
            w.error('modinv', ERR_NO_INVERSE, A=hexs(a), B=hexs(m))


def bits(w, rng):
    values = edge_values() + [rand_int(rng) for _ in range(120)]
    for a in values:
        k = rng.choice((0, 1, 31, 32, 33, 63, 64, 65, 100, 255, rng.randint(0, 3000), -5))
        w.result('shl', a << max(k, 0), A=hexs(a), B=k)
        w.result('shr', a >> max(k, 0), A=hexs(a), B=k)
        w.result('shr1', a >> 1, A=hexs(a))
        i = rng.randint(0, 32 * canon_len(a) + 40)
        used = i < 32 * canon_len(a)
        w.add('testbit', A=hexs(a), B=i, R=int(used and (a >> i) & 1))
        w.result('setbit', a | (1 << i), A=hexs(a), B=i)
        if a >= 0:
            w.add('bitcount', A=hexs(a), R=a.bit_length())
        else:
            w.error('bitcount', ERR_UNDERFLOW, A=hexs(a))
    for _ in range(150):
        a, b = abs(rand_int(rng)), abs(rand_int(rng))
        w.result('or', a | b, A=hexs(a), B=hexs(b))
        w.result('and', a & b, A=hexs(a), B=hexs(b))
        w.result('xor', a ^ b, A=hexs(a), B=hexs(b))


def text(w, rng):
    values = edge_values() + [rand_int(rng) for _ in range(150)]
    for a in values:
        radix = rng.choice((2, 8, 10, 16, 36, rng.randint(2, 36)))
        w.add('str', A=hexs(a), Radix=radix, R=to_radix(a, radix))
    for a in values:
        radix = rng.choice((2, 10, 16, 36, rng.randint(2, 36)))
        digits = to_radix(abs(a), radix)
        digits = ''.join(c.lower() if rng.random() < 0.3 else c for c in digits)
        digits = '0' * rng.choice((0, 0, 1, 5)) + digits
        blank = lambda: bytes(rng.choice((9, 10, 13, 32, 0, 1)) for _ in range(rng.choice((0, 0, 1, 3))))
        raw = blank() + (b'-' if a < 0 else b'') + digits.encode() + blank()
        if rng.random() < 0.25:
            # Spoil it: a digit too large, a sign, or a blank inside.
            pos = rng.randint(0, len(raw))
            bad = rng.choice((b'+', b' ', b'-', DIGITS[radix - 1].encode() if radix < 36 else b'_',
                              DIGITS[radix].encode() if radix < 36 else b'~', b'\xc3'))
            raw = raw[:pos] + bad + raw[pos:]
        value, err = read_text(raw, radix)
        if err:
            w.error('parse', err, Text=raw.hex(), Radix=radix)
        else:
            w.result('parse', value, Text=raw.hex(), Radix=radix)
    for raw, radix in ((b'-0', 10), (b'-', 10), (b' ', 10), (b'', 16), (b'+5', 10), (b'12', 2),
                       (b'1g', 16), (b'00', 0), (b'7', 100), (b'-000', 2)):
        value, err = read_text(raw, radix)
        if err:
            w.error('parse', err, Text=raw.hex(), Radix=radix)
        else:
            w.result('parse', value, Text=raw.hex(), Radix=radix)
    for radix in (1, 37, 0, -1):
        w.error('str', ERR_RADIX, A=hexs(255), Radix=radix)


def byte_forms(w, rng):
    values = edge_values() + [rand_int(rng) for _ in range(100)]
    for a in values:
        if a < 0:
            w.error('bytes', ERR_UNDERFLOW, A=hexs(a), Pad=-1)
            w.error('bytesle', ERR_UNDERFLOW, A=hexs(a))
            continue
        c = max(1, (a.bit_length() + 7) // 8)
        w.add('bytes', A=hexs(a), Pad=-1, R=a.to_bytes(c, 'big').hex())
        w.add('bytesle', A=hexs(a), R=a.to_bytes(c, 'little').hex())
        pad = c + rng.choice((0, 1, 7))
        if a == 0:
            pad = rng.choice((1, 4))
        w.add('bytes', A=hexs(a), Pad=pad, R=a.to_bytes(pad, 'big').hex())
        if a.bit_length() > 8:
            w.error('bytes', ERR_ARGS, A=hexs(a), Pad=(a.bit_length() + 7) // 8 - 1)
    for pad in (0, -2):
        w.error('bytes', ERR_ARGS, A=hexs(5), Pad=pad)
    for _ in range(80):
        n = rng.randint(0, 40)
        data = bytes(rng.getrandbits(8) for _ in range(n)) + b'\0' * rng.choice((0, 0, 1, 3))
        off = rng.randint(0, len(data))
        count = rng.randint(0, len(data) - off)
        if rng.random() < 0.1:
            count = len(data) - off + 1
        if off + count > len(data):
            w.error('le2be', ERR_ARGS, Data=data.hex(), Offset=off, Count=count)
            w.error('frombytes', ERR_ARGS, Data=data.hex(), Offset=off, Count=count)
            continue
        part = data[off:off + count]
        v = int.from_bytes(part, 'little')
        out = b'' if count == 0 else v.to_bytes(max(1, (v.bit_length() + 7) // 8), 'big')
        w.add('le2be', Data=data.hex(), Offset=off, Count=count, R=out.hex())
        w.result('frombytes', int.from_bytes(part, 'big'), Data=data.hex(), Offset=off, Count=count)


def main():
    rng = random.Random(43)
    w = Writer()
    arithmetic(w, rng)
    division(w, rng)
    inverse(w, rng)
    bits(w, rng)
    text(w, rng)
    byte_forms(w, rng)
    w.save(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bigint.vec'))


if __name__ == '__main__':
    main()
