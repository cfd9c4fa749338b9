#!/usr/bin/env python3
"""Writes the hash, HMAC and combined-hash vectors read by tests/crypto.

Oracles: Python's hashlib and hmac, python3-pycryptodome for MD2 and MD4 (this
OpenSSL has no MD4), and `openssl dgst` as a second opinion on the SHA family, MD5
and BLAKE2b. Published examples (RFC 1319/1320/1321, FIPS 180-4 (SHA-512/256 included), RFC 7693, RFC 2202,
RFC 4231, the FIPS 198-1 examples) are written with their inputs as published; the
digests that the documents print are checked here against the oracles, so a wrong
table entry stops the generator instead of reaching a test.

Messages of the random cases are not stored: both sides make them from (Seed, Len)
with the generator in message() below, which tests/crypto/CryptoTestUtil.h repeats.

Run from anywhere: python3 tests/vectors/hash/make_vectors.py
"""

import hashlib
import hmac
import os
import random
import struct
import subprocess
import tempfile

from Cryptodome.Hash import MD2, MD4

HERE = os.path.dirname(os.path.abspath(__file__))
HMAC_DIR = os.path.join(os.path.dirname(HERE), "hmac")


def message(seed, length):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    out = bytearray(length)
    for i in range(length):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def digest(alg, data, key=b"", size=64):
    if alg == "MD2":
        return MD2.new(data).digest()
    if alg == "MD4":
        return MD4.new(data).digest()
    if alg == "BLAKE2b":
        return hashlib.blake2b(data, key=key, digest_size=size).digest()
    if alg == "MD5SHA1":
        return hashlib.md5(data).digest() + hashlib.sha1(data).digest()
    return hashlib.new(PY_NAMES[alg], data).digest()


PY_NAMES = {"MD5": "md5", "SHA1": "sha1", "SHA2_224": "sha224", "SHA2_256": "sha256",
            "SHA2_384": "sha384", "SHA2_512": "sha512", "SHA2_512_256": "sha512_256"}
OPENSSL_NAMES = {"MD5": "md5", "SHA1": "sha1", "SHA2_224": "sha224", "SHA2_256": "sha256",
                 "SHA2_384": "sha384", "SHA2_512": "sha512", "BLAKE2b": "blake2b512",
                 "SHA2_512_256": "sha512-256"}
HASHES = ["MD2", "MD4", "MD5", "SHA1", "SHA2_224", "SHA2_256", "SHA2_384", "SHA2_512", "BLAKE2b"]


def openssl_dgst(alg, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["openssl", "dgst", "-" + OPENSSL_NAMES[alg], "-r", f.name],
                             check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.split()[0])


ALNUM = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
DIGITS = b"1234567890" * 8
RFC13XX_MESSAGES = [b"", b"a", b"abc", b"message digest", b"abcdefghijklmnopqrstuvwxyz", ALNUM, DIGITS]
FIPS_448 = b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
FIPS_896 = (b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
            b"ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")

# (algorithm, message, repeat, digest as published)
PUBLISHED = [
    ("MD2", m, 1, d) for m, d in zip(RFC13XX_MESSAGES, [
        "8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1",
        "da853b0d3f88d99b30283a69e6ded6bb", "ab4f496bfb2a530b219ff33031fe06b0",
        "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
        "d5976f79d83d3a0dc9806c3c66f3efd8"])
] + [
    ("MD4", m, 1, d) for m, d in zip(RFC13XX_MESSAGES, [
        "31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24",
        "a448017aaf21d8525fc10ae87aa6729d", "d9130a8164549fe818874806e1c7014b",
        "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
        "e33b4ddc9c38f2199c3e7b164fcc0536"])
] + [
    ("MD5", m, 1, d) for m, d in zip(RFC13XX_MESSAGES, [
        "d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
        "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
        "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
        "57edf4a22be3c955ac49da2e2107b67a"])
] + [
    ("SHA1", b"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"),
    ("SHA1", FIPS_448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"),
    ("SHA1", b"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"),
    ("SHA2_224", b"abc", 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"),
    ("SHA2_224", FIPS_448, 1, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"),
    ("SHA2_224", b"a", 1000000, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"),
    ("SHA2_256", b"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    ("SHA2_256", FIPS_448, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"),
    ("SHA2_256", b"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
    ("SHA2_384", b"abc", 1, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                            "8086072ba1e7cc2358baeca134c825a7"),
    ("SHA2_384", FIPS_896, 1, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
                              "fcc7c71a557e2db966c3e9fa91746039"),
    ("SHA2_384", b"a", 1000000, "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b"
                                "07b8b3dc38ecc4ebae97ddd87f3d8985"),
    ("SHA2_512", b"abc", 1, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
    ("SHA2_512", FIPS_896, 1, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                              "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"),
    ("SHA2_512", b"a", 1000000, "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                                "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"),
    ("BLAKE2b", b"abc", 1, "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                           "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"),
    ("SHA2_512_256", b"abc", 1, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"),
    ("SHA2_512_256", FIPS_896, 1, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"),
]
for alg in ["SHA1", "SHA2_224", "SHA2_256", "SHA2_384", "SHA2_512", "BLAKE2b", "SHA2_512_256"]:
    PUBLISHED.append((alg, b"", 1, None))


# ---- straight-line reference compressions, used only for the length-field cases:
# they take a byte count already absorbed (of blocks that left the state at its
# initial value), which no library call can.

def rotl32(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def rotr32(x, n):
    return ((x >> n) | (x << (32 - n))) & 0xFFFFFFFF


def rotr64(x, n):
    return ((x >> n) | (x << (64 - n))) & 0xFFFFFFFFFFFFFFFF


MD5_S = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4
MD5_K = [int(abs(__import__("math").sin(i + 1)) * 2 ** 32) & 0xFFFFFFFF for i in range(64)]


def md5_block(h, block):
    x = struct.unpack("<16I", block)
    a, b, c, d = h
    for i in range(64):
        if i < 16:
            f, g = (b & c) | (~b & d), i
        elif i < 32:
            f, g = (d & b) | (~d & c), (5 * i + 1) % 16
        elif i < 48:
            f, g = b ^ c ^ d, (3 * i + 5) % 16
        else:
            f, g = c ^ (b | (~d & 0xFFFFFFFF)), (7 * i) % 16
        f = (f + a + MD5_K[i] + x[g]) & 0xFFFFFFFF
        a, d, c = d, c, b
        b = (b + rotl32(f, MD5_S[i])) & 0xFFFFFFFF
    return [(p + q) & 0xFFFFFFFF for p, q in zip(h, [a, b, c, d])]


def sha1_block(h, block):
    w = list(struct.unpack(">16I", block))
    for i in range(16, 80):
        w.append(rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1))
    a, b, c, d, e = h
    for i in range(80):
        if i < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif i < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif i < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        t = (rotl32(a, 5) + (f & 0xFFFFFFFF) + e + k + w[i]) & 0xFFFFFFFF
        a, b, c, d, e = t, a, rotl32(b, 30), c, d
    return [(p + q) & 0xFFFFFFFF for p, q in zip(h, [a, b, c, d, e])]


def first_primes(n):
    out, k = [], 2
    while len(out) < n:
        if all(k % p for p in out):
            out.append(k)
        k += 1
    return out


def frac_root(p, power, bits):
    # floor(frac(p ** (1/power)) * 2**bits) by integer arithmetic.
    lo, hi = 0, 1 << (bits + 8)
    target = p << (bits * power)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid ** power <= target:
            lo = mid
        else:
            hi = mid - 1
    return lo & ((1 << bits) - 1)


SHA256_K = [frac_root(p, 3, 32) for p in first_primes(64)]
SHA512_K = [frac_root(p, 3, 64) for p in first_primes(80)]


def sha256_block(h, block):
    w = list(struct.unpack(">16I", block))
    for i in range(16, 64):
        s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3)
        s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10)
        w.append((w[i - 16] + s0 + w[i - 7] + s1) & 0xFFFFFFFF)
    a, b, c, d, e, f, g, hh = h
    for i in range(64):
        t1 = (hh + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g))
              + SHA256_K[i] + w[i]) & 0xFFFFFFFF
        t2 = ((rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) & 0xFFFFFFFF
        a, b, c, d, e, f, g, hh = (t1 + t2) & 0xFFFFFFFF, a, b, c, (d + t1) & 0xFFFFFFFF, e, f, g
    return [(p + q) & 0xFFFFFFFF for p, q in zip(h, [a, b, c, d, e, f, g, hh])]


def sha512_block(h, block):
    m = 0xFFFFFFFFFFFFFFFF
    w = list(struct.unpack(">16Q", block))
    for i in range(16, 80):
        s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7)
        s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6)
        w.append((w[i - 16] + s0 + w[i - 7] + s1) & m)
    a, b, c, d, e, f, g, hh = h
    for i in range(80):
        t1 = (hh + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g))
              + SHA512_K[i] + w[i]) & m
        t2 = ((rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c))) & m
        a, b, c, d, e, f, g, hh = (t1 + t2) & m, a, b, c, (d + t1) & m, e, f, g
    return [(p + q) & m for p, q in zip(h, [a, b, c, d, e, f, g, hh])]


REFERENCE = {
    # name: (block function, initial value, block size, length field bytes, big-endian)
    "MD5": (md5_block, [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476], 64, 8, False),
    "SHA1": (sha1_block, [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0], 64, 8, True),
    "SHA2_256": (sha256_block, [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19], 64, 8, True),
    "SHA2_512": (sha512_block, [0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179], 128, 16, True),
}


def reference_digest(alg, preset, data):
    """The digest of `preset` bytes already absorbed (leaving the initial state) and
    then `data`, with the standard's padding and full-width length field."""
    block_fn, h, size, field, big = REFERENCE[alg]
    total_bits = (preset + len(data)) * 8
    pad = b"\x80" + b"\x00" * ((size - field - 1 - len(data)) % size)
    length = (total_bits % (1 << (8 * field))).to_bytes(field, "big" if big else "little")
    buf = data + pad + length
    for i in range(0, len(buf), size):
        h = block_fn(h, buf[i:i + size])
    word = 8 if alg == "SHA2_512" else 4
    fmt = (">" if big else "<") + ("Q" if word == 8 else "I")
    return b"".join(struct.pack(fmt, v) for v in h)


def check_reference():
    rng = random.Random(5)
    for alg in REFERENCE:
        for n in [0, 55, 56, 111, 112, 200]:
            data = bytes(rng.randrange(256) for _ in range(n))
            assert reference_digest(alg, 0, data) == digest(alg, data), alg


# ---- writers

def block(lines):
    return "\n".join(f"{k} = {v}" if v != "" else f"{k} =" for k, v in lines) + "\n"


def write(path, header, blocks):
    with open(path, "w") as f:
        f.write(header)
        for b in blocks:
            f.write("\n" + b)


def published_blocks():
    out = []
    for alg, msg, repeat, published in PUBLISHED:
        got = digest(alg, msg * repeat)
        if published is not None:
            assert got.hex() == published, (alg, msg[:20])
        if alg in OPENSSL_NAMES and repeat == 1:
            assert openssl_dgst(alg, msg) == got, alg
        out.append(block([("Alg", alg), ("Msg", msg.hex()), ("Repeat", str(repeat)), ("Digest", got.hex())]))
    return out


def random_blocks():
    rng = random.Random(40)
    lengths = [0, 1, 3, 15, 16, 17, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 255, 256, 257,
               1000, 4100] + [rng.randrange(0, 4101) for _ in range(12)]
    out = []
    seed = 1
    for alg in HASHES + ["MD5SHA1", "SHA2_512_256"]:
        for n in lengths:
            data = message(seed, n)
            d = digest(alg, data)
            if alg in OPENSSL_NAMES and n in (0, 129, 4100):
                assert openssl_dgst(alg, data) == d, alg
            out.append(block([("Alg", alg), ("Seed", str(seed)), ("Len", str(n)), ("Digest", d.hex())]))
            seed += 1
    return out


def blake2b_blocks():
    rng = random.Random(7693)
    out = []
    seed = 5000
    key_lengths = [0, 1, 32, 64] + [rng.randrange(1, 65) for _ in range(4)]
    for n in [0, 127, 128, 129, 256]:
        for size in [1, 20, 32, 64]:
            for klen in key_lengths:
                data = message(seed, n)
                key = message(seed + 100000, klen)
                d = digest("BLAKE2b", data, key, size)
                out.append(block([("Seed", str(seed)), ("Len", str(n)), ("Key", key.hex()),
                                  ("DigestSize", str(size)), ("Digest", d.hex())]))
                seed += 1
    return out


def length_field_blocks():
    check_reference()
    out = []
    cases = [("MD5", 1 << 32), ("MD5", (1 << 35) + 64), ("SHA1", 1 << 32), ("SHA2_256", 1 << 32),
             ("SHA2_256", (1 << 36) + 640), ("SHA2_512", 1 << 32), ("SHA2_512", 1 << 61),
             ("SHA2_512", (1 << 62) + 128)]
    for i, (alg, preset) in enumerate(cases):
        for n in [3, 60, 130]:
            data = message(9000 + i * 10 + n, n)
            d = reference_digest(alg, preset, data)
            out.append(block([("Alg", alg), ("Preset", str(preset)), ("Seed", str(9000 + i * 10 + n)),
                              ("Len", str(n)), ("Digest", d.hex())]))
    return out


HMAC_ALGS = ["MD5", "SHA1", "SHA2_224", "SHA2_256", "SHA2_384", "SHA2_512", "MD2"]


def mac(alg, key, msg):
    # hmac takes the pads' size from the hash object's block_size: 16 bytes for MD2.
    if alg == "MD2":
        return hmac.new(key, msg, MD2).digest()
    return hmac.new(key, msg, PY_NAMES[alg]).digest()


def hmac_published_blocks():
    out = []

    def add(source, alg, key, msg, truncate=None):
        tag = mac(alg, key, msg)
        if truncate:
            tag = tag[:truncate]
        out.append(block([("Source", source), ("Alg", alg), ("Key", key.hex()), ("Msg", msg.hex()),
                          ("Tag", tag.hex())]))
        return tag

    # RFC 2202: MD5 keys are 16 bytes where SHA-1's are 20.
    for alg, klen in [("MD5", 16), ("SHA1", 20)]:
        src = "RFC 2202"
        add(src, alg, b"\x0b" * klen, b"Hi There")
        add(src, alg, b"Jefe", b"what do ya want for nothing?")
        add(src, alg, b"\xaa" * klen, b"\xdd" * 50)
        add(src, alg, bytes(range(1, 26)), b"\xcd" * 50)
        add(src, alg, b"\x0c" * klen, b"Test With Truncation", 12)
        add(src, alg, b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First")
        add(src, alg, b"\xaa" * 80,
            b"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")
    # MD2 keeps its own 16-byte block: the RFC 2202 inputs give keys shorter than,
    # equal to and longer than it.
    for key, msg in [(b"\x0b" * 16, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
                     (bytes(range(1, 26)), b"\xcd" * 50), (b"\xaa" * 80, b"\xdd" * 50)]:
        add("RFC 2104 over MD2", "MD2", key, msg)
    for alg in ["SHA2_224", "SHA2_256", "SHA2_384", "SHA2_512"]:
        src = "RFC 4231"
        add(src, alg, b"\x0b" * 20, b"Hi There")
        add(src, alg, b"Jefe", b"what do ya want for nothing?")
        add(src, alg, b"\xaa" * 20, b"\xdd" * 50)
        add(src, alg, bytes(range(1, 26)), b"\xcd" * 50)
        add(src, alg, b"\x0c" * 20, b"Test With Truncation", 16)
        add(src, alg, b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First")
        add(src, alg, b"\xaa" * 131,
            b"This is a test using a larger than block-size key and a larger than block-size data. "
            b"The key needs to be hashed before being used by the HMAC algorithm.")
    # The FIPS 198-1 examples: key equal to, shorter than and longer than the block.
    for alg, block_size, short, long_ in [("SHA1", 64, 20, 100), ("SHA2_224", 64, 28, 100),
                                          ("SHA2_256", 64, 32, 100), ("SHA2_384", 128, 48, 200),
                                          ("SHA2_512", 128, 64, 200)]:
        src = "FIPS 198-1"
        add(src, alg, bytes(range(block_size)), b"Sample message for keylen=blocklen")
        add(src, alg, bytes(range(short)), b"Sample message for keylen<blocklen")
        add(src, alg, bytes(range(long_)), b"Sample message for keylen=blocklen")
        add(src, alg, bytes(range(49)), b"Sample message for keylen<blocklen, with truncated tag",
            {"SHA1": 12, "SHA2_224": 14, "SHA2_256": 16, "SHA2_384": 24, "SHA2_512": 32}[alg])

    # Spot checks against the documents' printed values.
    printed = {
        ("MD5", b"Jefe"): "750c783e6ab0b503eaa86e310a5db738",
        ("SHA1", b"Jefe"): "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
        ("SHA2_256", b"Jefe"): "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
    }
    for (alg, key), want in printed.items():
        assert mac(alg, key, b"what do ya want for nothing?").hex() == want
    assert mac("SHA2_256", b"\x0b" * 20, b"Hi There").hex() == \
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"
    return out


def hmac_random_blocks():
    out = []
    seed = 20000
    for alg in HMAC_ALGS:
        for klen in [0, 1, 20, 63, 64, 65, 100, 127, 128, 129, 200]:
            for n in [0, 1, 64, 200, 1500]:
                key = message(seed + 7, klen)
                data = message(seed, n)
                out.append(block([("Alg", alg), ("Key", key.hex()), ("Seed", str(seed)), ("Len", str(n)),
                                  ("Tag", mac(alg, key, data).hex())]))
                seed += 1
    return out


def wycheproof_blocks(root):
    import json
    out = []
    for name, alg in [("hmac_sha1_test.json", "SHA1"), ("hmac_sha256_test.json", "SHA2_256"),
                      ("hmac_sha384_test.json", "SHA2_384"), ("hmac_sha512_test.json", "SHA2_512")]:
        with open(os.path.join(root, name)) as f:
            data = json.load(f)
        for group in data["testGroups"]:
            for t in group["tests"]:
                key, msg, tag = bytes.fromhex(t["key"]), bytes.fromhex(t["msg"]), bytes.fromhex(t["tag"])
                ok = mac(alg, key, msg)[:len(tag)] == tag
                assert ok == (t["result"] == "valid"), (name, t["tcId"])
                out.append(block([("Case", f"{name} {t['tcId']}"), ("Alg", alg), ("Key", t["key"]),
                                  ("Msg", t["msg"]), ("Tag", t["tag"]), ("Result", t["result"])]))
    return out


def ssl3_blocks():
    """The SSL 3.0 Finished hash by the formula of RFC 6101, section 5.6.9."""
    out = []
    for i, (n, sender) in enumerate([(0, b"CLNT"), (300, b"CLNT"), (1000, b"SRVR"), (77, b"")]):
        secret = message(31000 + i, 48)
        data = message(32000 + i, n) + sender

        def half(h, pad_len):
            inner = h(data + secret + b"\x36" * pad_len).digest()
            return h(secret + b"\x5c" * pad_len + inner).digest()

        d = half(hashlib.md5, 48) + half(hashlib.sha1, 40)
        out.append(block([("Secret", secret.hex()), ("Seed", str(32000 + i)), ("Len", str(n)),
                          ("Sender", sender.hex()), ("Digest", d.hex())]))
    return out


def main():
    header = "# Generated by make_vectors.py; do not edit.\n"
    write(os.path.join(HERE, "published.vec"), header + "# RFC 1319/1320/1321, FIPS 180-4, RFC 7693.\n",
          published_blocks())
    write(os.path.join(HERE, "random.vec"), header + "# Messages from (Seed, Len); oracles hashlib, "
          "pycryptodome (MD2, MD4), openssl dgst.\n", random_blocks())
    write(os.path.join(HERE, "blake2b.vec"), header + "# Keyed and shortened BLAKE2b; oracle hashlib.\n",
          blake2b_blocks())
    write(os.path.join(HERE, "length_field.vec"), header + "# Digests after Preset bytes absorbed "
          "(state unchanged), by the straight-line reference above.\n", length_field_blocks())
    write(os.path.join(HERE, "ssl3.vec"), header + "# SSL 3.0 Finished hash by the RFC 6101 formula.\n",
          ssl3_blocks())
    os.makedirs(HMAC_DIR, exist_ok=True)
    write(os.path.join(HMAC_DIR, "published.vec"), header + "# RFC 2202, RFC 4231, FIPS 198-1 examples.\n",
          hmac_published_blocks())
    write(os.path.join(HMAC_DIR, "random.vec"), header + "# Messages from (Seed, Len); oracle hmac.\n",
          hmac_random_blocks())
    # The Wycheproof JSON files are not kept in the tree; WYCHEPROOF_DIR names the
    # folder that holds them when the converted file is to be written again.
    wycheproof = os.environ.get("WYCHEPROOF_DIR", "")
    if wycheproof and os.path.isdir(wycheproof):
        write(os.path.join(HMAC_DIR, "wycheproof.vec"),
              header + "# Project Wycheproof HMAC vectors (Apache License 2.0, see LICENSE.wycheproof).\n"
              "# Tag may be truncated; Result invalid means the computed tag must differ.\n",
              wycheproof_blocks(wycheproof))


if __name__ == "__main__":
    main()
