#!/usr/bin/env python3
"""An independent reader and writer of encrypted field values, built from the
documented layout alone (dataset/QvEncryption.h) on other libraries' ciphers and
digests: Blowfish, CAST-128 and RC4 from pycryptodome, AES and 3DES from
cryptography, the digests from hashlib. Values the C++ encryptor writes must decode
here, and values written here must decrypt there (test FieldEncryptionPeer.FromFile
of the dataset test program does the C++ side).

    field_encryption_peer.py PATH_OF_tests_dataset     (CTest passes the path)
    field_encryption_peer.py --seeds DIR               (fuzz/seeds/field_decrypt)

The second form writes the seeds of fuzz/fuzz_field_decrypt.cpp: real encrypted
values of every algorithm, header mode and type behind the target's prefix bytes.
"""

import hashlib
import os
import random
import subprocess
import sys
import tempfile
import warnings

try:
    from Cryptodome.Cipher import ARC4, CAST, Blowfish
except ImportError:  # the upstream package name
    from Crypto.Cipher import ARC4, CAST, Blowfish

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TAG = bytes.fromhex("545156454E430100A73C5E912DF068B4")
CHECK_WORD = 0x5A17C3E9

# Algorithm codes: block (the engine block), key length taken from the key material.
BLOCK = {0: 8, 1: 8, 2: 16, 3: 16, 4: 16, 5: 8, 6: 32}
KEY_LENGTH = {0: 24, 1: 32, 2: 16, 3: 24, 4: 32, 5: 16, 6: 32}
DIGESTS = [hashlib.sha1, hashlib.md5, hashlib.sha256, hashlib.sha512]
TAG_AND_HASH, TAG_ONLY, NO_HEADER = 0, 1, 2
DT_STRING, DT_WIDE_STRING, DT_FIXED_BINARY, DT_BLOB, DT_MEMO, DT_WIDE_MEMO = 1, 3, 27, 31, 32, 33


def key_material(password):
    data = password.encode("utf-16-le")
    return b"".join(d(data).digest() for d in DIGESTS)


class BlockEngine:
    """E(x, t): the cipher's forward transform of one block, of which the first t
    bytes are used (a CBC tail); D(x): the inverse of a whole block. RC4 is a key
    stream read in order, as the C++ engine reads it in 32-byte blocks."""

    def __init__(self, alg, key):
        self.alg = alg
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if alg == 0:
                c = Cipher(algorithms.TripleDES(key), modes.ECB())
            elif alg in (2, 3, 4):
                c = Cipher(algorithms.AES(key), modes.ECB())
            else:
                c = None
        if c is not None:
            self._enc, self._dec = c.encryptor(), c.decryptor()
            self.E = lambda x, t=None: self._enc.update(x)
            self.D = lambda x: self._dec.update(x)
        elif alg == 1:
            b = Blowfish.new(key, Blowfish.MODE_ECB)
            self.E = lambda x, t=None: b.encrypt(x)
            self.D = b.decrypt
        elif alg == 5:
            b = CAST.new(key, CAST.MODE_ECB)
            self.E = lambda x, t=None: b.encrypt(x)
            self.D = b.decrypt
        else:
            rc4 = ARC4.new(key)
            stream = lambda n: rc4.encrypt(bytes(n))
            self.E = lambda x, t=None: xor(x[: t or 32], stream(t or 32)) + x[t or 32 :]
            self.D = lambda x: xor(x, stream(32))


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cbc(engine, data, iv, block, decrypt):
    fb, out = iv, bytearray()
    whole = len(data) // block * block
    for i in range(0, whole, block):
        chunk = data[i : i + block]
        if decrypt:
            out += xor(engine.D(chunk), fb)
            fb = chunk
        else:
            fb = engine.E(xor(chunk, fb), block)
            out += fb
    tail = data[whole:]
    if tail:
        # The tail is XORed with the enciphered feedback register in both directions.
        out += xor(tail, engine.E(fb, len(tail))[: len(tail)])
    return bytes(out)


def engine_for(alg, key):
    return BlockEngine(alg, key)


def encrypt(alg, digest, header, key, plain, rng):
    block = BLOCK[alg]
    if header == NO_HEADER:
        return cbc(engine_for(alg, key), plain, bytes(block), block, False)
    h = DIGESTS[digest]().digest_size if header == TAG_AND_HASH else 0
    n = len(plain)
    total = block * ((n + 8 + h) // block + 1)
    rand = bytes(rng.getrandbits(8) for _ in range(8))
    fill = bytes(rng.getrandbits(8) for _ in range(total - h - n - 8))
    body = CHECK_WORD.to_bytes(4, "little") + n.to_bytes(4, "little") + plain + fill
    iv = rand + bytes(block - 8)
    out = TAG + rand + cbc(engine_for(alg, key), body, iv, block, False)
    if h:
        out += DIGESTS[digest](plain).digest()
    assert len(out) == 24 + total
    return out


def decrypt(alg, digest, header, key, value):
    block = BLOCK[alg]
    if header == NO_HEADER:
        return cbc(engine_for(alg, key), value, bytes(block), block, True)
    h = DIGESTS[digest]().digest_size if header == TAG_AND_HASH else 0
    assert value[:16] == TAG, "no tag"
    assert len(value) >= h + 32 and (len(value) - 24) % block == 0, "size"
    body = cbc(engine_for(alg, key), value[24 : len(value) - h], value[16:24] + bytes(block - 8), block, True)
    assert int.from_bytes(body[:4], "little") == CHECK_WORD, "check word"
    n = int.from_bytes(body[4:8], "little")
    assert n <= len(body) - 8, "length"
    assert 1 <= len(body) - 8 - n <= block, "fill"
    plain = body[8 : 8 + n]
    if h:
        assert value[-h:] == DIGESTS[digest](plain).digest(), "digest"
    return plain


def stored_bytes(type_, raw):
    """What a column holds for the encrypted bytes: hexadecimal text for text types."""
    text = raw.hex().upper()
    if type_ in (DT_STRING, DT_MEMO):
        return text.encode("ascii")
    if type_ in (DT_WIDE_STRING, DT_WIDE_MEMO):
        return text.encode("utf-16-le")
    return raw


def raw_bytes(type_, stored):
    if type_ in (DT_STRING, DT_MEMO):
        return bytes.fromhex(stored.decode("ascii"))
    if type_ in (DT_WIDE_STRING, DT_WIDE_MEMO):
        return bytes.fromhex(stored.decode("utf-16-le"))
    return stored


def cases(rng):
    out = []
    for i in range(420):
        alg = i % 7
        header = (i // 7) % 3
        digest = rng.randrange(4)
        type_ = rng.choice([DT_STRING, DT_WIDE_STRING, DT_FIXED_BINARY, DT_BLOB, DT_MEMO, DT_WIDE_MEMO])
        n = rng.choice([0, 1, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, rng.randrange(300)])
        if header == NO_HEADER and n == 0:
            n = 1
        # Text columns end at a zero, so their plaintext holds none.
        plain = bytes(rng.randrange(1, 256) for _ in range(n))
        password = "".join(rng.choice("abcäöß€xyz0") for _ in range(rng.randrange(1, 12)))
        explicit = rng.random() < 0.3
        key = key_material(password)[: KEY_LENGTH[alg]] if not explicit else bytes(
            rng.getrandbits(8) for _ in range(KEY_LENGTH[alg])
        )
        direction = "E" if i % 2 == 0 else "D"
        out.append((direction, alg, digest, header, key if explicit else b"", password, type_, plain, key))
    return out


FUZZ_TYPES = [DT_STRING, DT_WIDE_STRING, DT_FIXED_BINARY, DT_BLOB, DT_MEMO, DT_WIDE_MEMO]


def write_seeds(directory):
    rng = random.Random(7)
    os.makedirs(directory, exist_ok=True)
    material = key_material("fuzz-password")
    for alg in range(7):
        for header in range(3):
            type_index = (alg + header) % 6
            type_ = FUZZ_TYPES[type_index]
            digest = (alg * 3 + header) % 4
            plain = bytes(rng.randrange(1, 256) for _ in range(rng.choice([0, 5, 13, 40]) or (header == 2)))
            raw = encrypt(alg, digest, header, material[: KEY_LENGTH[alg]], plain, rng)
            cuts = [rng.randrange(1, 30) for _ in range(3)] if type_ == DT_BLOB else []
            prefix = bytes([alg, header, type_index, digest, alg % 3, len(cuts)] + cuts)
            name = "alg%d_header%d_type%d" % (alg, header, type_)
            with open(os.path.join(directory, name), "wb") as f:
                f.write(prefix + stored_bytes(type_, raw))


def main():
    if sys.argv[1] == "--seeds":
        write_seeds(sys.argv[2])
        return
    binary = sys.argv[1]
    rng = random.Random(20261214)
    todo = cases(rng)
    records, expected = [], []
    for direction, alg, digest, header, explicit, password, type_, plain, key in todo:
        if direction == "E":
            value = plain.hex()
            cuts = ""
        else:
            raw = encrypt(alg, digest, header, key, plain, rng)
            stored = stored_bytes(type_, raw)
            value = stored.hex()
            sizes, total = [], 0
            while total < len(stored):
                sizes.append(rng.randrange(0, 40))
                total += sizes[-1]
            cuts = ",".join(map(str, sizes)) if type_ == DT_BLOB else ""
        fields = [direction, alg, digest, header, explicit.hex(), password, type_, value, cuts]
        records.append("\0".join(str(f) for f in fields) + "\0")
        expected.append((direction, alg, digest, header, key, type_, plain))
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write("".join(records).encode("utf-8"))
        run = subprocess.run(
            [binary, "--gtest_filter=FieldEncryptionPeer.FromFile", "--gtest_brief=1"],
            env=dict(os.environ, TESSALY_FIELDENC_IN=src, TESSALY_FIELDENC_OUT=dst),
            capture_output=True,
            timeout=300,
        )
        if run.returncode != 0:
            sys.exit(run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace"))
        with open(dst, "rb") as f:
            answers = f.read().split(b"\0")
    if answers[-1] != b"" or len(answers) - 1 != len(expected):
        sys.exit("expected %d answers, got %d" % (len(expected), len(answers) - 1))
    faults = []
    for i, ((direction, alg, digest, header, key, type_, plain), answer) in enumerate(zip(expected, answers)):
        answer = answer.decode("ascii")
        what = "case %d %s alg=%d digest=%d header=%d type=%d n=%d" % (
            i, direction, alg, digest, header, type_, len(plain))
        try:
            if direction == "E":
                got = decrypt(alg, digest, header, key, raw_bytes(type_, bytes.fromhex(answer)))
            else:
                code, _, hexed = answer.partition(":")
                assert code == "0", "result %s" % code
                got = bytes.fromhex(hexed)
            if got != plain:
                faults.append("%s: plaintext differs" % what)
        except (AssertionError, ValueError) as e:
            faults.append("%s: %s" % (what, e))
    if faults:
        sys.exit("\n".join(faults[:40]))
    print("%d values agree both ways" % len(expected))


if __name__ == "__main__":
    main()
