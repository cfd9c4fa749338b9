#!/usr/bin/env python3
"""Writes records.vec: protected TLS records made by python3-cryptography (ciphers and
AEADs) and hmac/hashlib (MACs), independently of our record layer, for fixed keys,
IVs and sequence numbers.

Each block is one cipher state and a run of records written under it, starting at
sequence number 0:
  Kind      cipher and MAC (rc4-md5, rc4-sha1, 3des-sha1, aes128-sha1, aes256-sha384,
            aes128-sha256, aes128-gcm, aes256-gcm, chacha20-poly1305)
  Version   the record version (0300 SSL 3.0, with its own MAC and random padding;
            0301 TLS 1.0, 0302 TLS 1.1, 0303 TLS 1.2; TLS 1.3
            records carry 0303 and say Tls13 = 1)
  Key, MacKey, IV
            the cipher key, the MAC key, and the IV: the first CBC IV of TLS 1.0 (the
            chain then runs on from record to record), the 4-byte AES-GCM salt, or
            the 12-byte nonce IV of ChaCha20-Poly1305 and TLS 1.3
  Random    what the writer draws from its generator, in order: each record's explicit
            CBC IV (TLS 1.1 and 1.2), SSL 3.0 padding bytes, or the AES-GCM explicit
            nonce's 8-byte start
  Types     each record's content type (hex); under TLS 1.3 the inner type
  Plain     each record's plaintext (hex, comma list)
  Padding   TLS 1.3 only: zero bytes of padding after the inner type (our writer adds
            none, so a record with padding is only opened, never sealed)
  Records   the records as they go on the wire, one hex string

Run: /usr/bin/python3 tests/vectors/tls/make_records.py
"""

import hashlib
import hmac
import os
import struct
import warnings

warnings.filterwarnings("ignore")

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305  # noqa: E402

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4, TripleDES
except ImportError:  # older python3-cryptography
    ARC4, TripleDES = algorithms.ARC4, algorithms.TripleDES

HERE = os.path.dirname(os.path.abspath(__file__))


def det(label, n):
    """Fixed bytes for a label, so the file is the same at every run."""
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(b"%s/%d" % (label.encode(), counter)).digest()
        counter += 1
    return out[:n]


def header(ctype, version, length):
    return bytes([ctype]) + version + struct.pack(">H", length)


def mac_then_encrypt(kind, version, plains, types):
    cipher_name, hash_name = kind.split("-")
    hashes = {"md5": hashlib.md5, "sha1": hashlib.sha1, "sha256": hashlib.sha256, "sha384": hashlib.sha384}
    digest = hashes[hash_name]
    key_len = {"rc4": 16, "3des": 24, "aes128": 16, "aes256": 32}[cipher_name]
    key, mac_key = det(kind + "key", key_len), det(kind + "mac", digest().digest_size)
    block = {"rc4": 0, "3des": 8, "aes128": 16, "aes256": 16}[cipher_name]
    iv = det(kind + "iv", block) if block else b""
    explicit = version in (b"\x03\x02", b"\x03\x03")
    random = b""
    out = b""
    if cipher_name == "rc4":
        stream = Cipher(ARC4(key), mode=None).encryptor()
    chain = iv
    ssl3 = version == b"\x03\x00"
    for seq, (plain, ctype) in enumerate(zip(plains, types)):
        if ssl3:
            pad_len = 48 if hash_name == "md5" else 40
            data = struct.pack(">Q", seq) + bytes([ctype]) + struct.pack(">H", len(plain)) + plain
            inner = digest(mac_key + b"\x36" * pad_len + data).digest()
            mac = digest(mac_key + b"\x5c" * pad_len + inner).digest()
        else:
            mac = hmac.new(mac_key, struct.pack(">Q", seq) + header(ctype, version, len(plain)) + plain,
                           digest).digest()
        if cipher_name == "rc4":
            body = stream.update(plain + mac)
        else:
            pad = (block - (len(plain) + len(mac) + 1) % block) % block
            if ssl3:
                # SSL 3.0 padding bytes are random; the writer draws them.
                filler = det(kind + "pad%d" % seq, pad)
                random += filler
                data = plain + mac + filler + bytes([pad])
            else:
                data = plain + mac + bytes([pad]) * (pad + 1)
            algorithm = TripleDES(key) if cipher_name == "3des" else algorithms.AES(key)
            if explicit:
                record_iv = det(kind + "explicit%d" % seq, block)
                random += record_iv
                body = record_iv + Cipher(algorithm, modes.CBC(record_iv)).encryptor().update(data)
            else:
                body = Cipher(algorithm, modes.CBC(chain)).encryptor().update(data)
                chain = body[-block:]
        out += header(ctype, version, len(body)) + body
    return {"Key": key, "MacKey": mac_key, "IV": iv, "Random": random, "Records": out}


def aead12(kind, plains, types):
    """AES-GCM (explicit 8-byte nonce) and ChaCha20-Poly1305 (sequence-XOR nonce) of TLS 1.2."""
    version = b"\x03\x03"
    if kind == "chacha20-poly1305":
        key, iv = det(kind + "key", 32), det(kind + "iv", 12)
        aead, random = ChaCha20Poly1305(key), b""
    else:
        size = 16 if kind == "aes128-gcm" else 32
        key, iv = det(kind + "key", size), det(kind + "iv", 4)
        aead = AESGCM(key)
        # An explicit start near a carry: the counter must step bytes 4 to 11 only.
        random = b"\x00\x00\x00\x00\x00\x00\x00\xff"
        explicit_start = int.from_bytes(random, "big")
    out = b""
    for seq, (plain, ctype) in enumerate(zip(plains, types)):
        aad = struct.pack(">Q", seq) + header(ctype, version, len(plain))
        if kind == "chacha20-poly1305":
            nonce = iv[:4] + bytes(a ^ b for a, b in zip(iv[4:], struct.pack(">Q", seq)))
            body = aead.encrypt(nonce, plain, aad)
        else:
            explicit = struct.pack(">Q", explicit_start + seq)
            body = explicit + aead.encrypt(iv + explicit, plain, aad)
        out += header(ctype, version, len(body)) + body
    return {"Key": key, "MacKey": b"", "IV": iv, "Random": random, "Records": out}


def aead13(kind, plains, types, paddings):
    key_size = {"aes128-gcm": 16, "aes256-gcm": 32, "chacha20-poly1305": 32}[kind]
    key, iv = det(kind + "13key", key_size), det(kind + "13iv", 12)
    aead = ChaCha20Poly1305(key) if kind == "chacha20-poly1305" else AESGCM(key)
    out = b""
    for seq, (plain, ctype, padding) in enumerate(zip(plains, types, paddings)):
        inner = plain + bytes([ctype]) + bytes(padding)
        nonce = iv[:4] + bytes(a ^ b for a, b in zip(iv[4:], struct.pack(">Q", seq)))
        length = len(inner) + 16
        aad = header(23, b"\x03\x03", length)
        out += aad + aead.encrypt(nonce, inner, aad)
    return {"Key": key, "MacKey": b"", "IV": iv, "Random": b"", "Records": out}


def block(kind, version, tls13, plains, types, made, paddings=None):
    lines = ["Kind = %s" % kind, "Version = %s" % version.hex(), "Tls13 = %d" % tls13]
    for name in ("Key", "MacKey", "IV", "Random"):
        lines.append("%s = %s" % (name, made[name].hex()))
    lines.append("Types = %s" % ",".join("%02X" % t for t in types))
    lines.append("Plain = %s" % ",".join(p.hex() if p else "-" for p in plains))
    lines.append("Padding = %s" % ",".join(str(p) for p in (paddings or [0] * len(plains))))
    lines.append("Records = %s" % made["Records"].hex())
    return "\n".join(lines) + "\n"


def main():
    # Record 0 of 5 bytes (TLS 1.2 AES-CBC-SHA1: padding 6, a 48-byte body), record 1
    # of 11 bytes (TLS 1.0 AES-CBC-SHA1: 11 + 20 + 1 = 32, padding 0), then longer ones.
    plains = [det("p0", 5), det("p1", 11), b"", det("p3", 300)]
    types = [23, 23, 23, 23]
    blocks = []
    states = [("rc4-sha1", b"\x03\x00"), ("3des-sha1", b"\x03\x00"), ("rc4-md5", b"\x03\x00"),
              ("aes128-sha1", b"\x03\x00"), ("rc4-md5", b"\x03\x01"), ("rc4-sha1", b"\x03\x01"),
              ("3des-sha1", b"\x03\x01"), ("aes128-sha1", b"\x03\x01"), ("3des-sha1", b"\x03\x02"),
              ("aes128-sha1", b"\x03\x03"), ("aes128-sha256", b"\x03\x03"), ("aes256-sha384", b"\x03\x03")]
    for kind, version in states:
        blocks.append(block(kind, version, 0, plains, types, mac_then_encrypt(kind, version, plains, types)))
    for kind in ("aes128-gcm", "aes256-gcm", "chacha20-poly1305"):
        blocks.append(block(kind, b"\x03\x03", 0, plains, types, aead12(kind, plains, types)))
    # TLS 1.3: an empty application-data record (17-byte body), a handshake record,
    # then records with zero padding behind the inner type.
    plains13 = [b"", det("h1", 40), det("a2", 9), det("a3", 1)]
    types13 = [23, 22, 23, 23]
    paddings = [0, 0, 7, 30]
    for kind in ("aes128-gcm", "aes256-gcm", "chacha20-poly1305"):
        blocks.append(block(kind, b"\x03\x03", 1, plains13, types13, aead13(kind, plains13, types13, paddings),
                            paddings))
    with open(os.path.join(HERE, "records.vec"), "w") as f:
        f.write("# Generated by make_records.py; do not edit.\n")
        f.write("# Protected records of every cipher state, written by python3-cryptography and hmac.\n\n")
        f.write("\n".join(blocks))


if __name__ == "__main__":
    main()
