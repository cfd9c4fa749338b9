#!/usr/bin/env python3
"""SSH binary packets built by python3-cryptography in the layouts OpenSSH puts on the
wire (sequence number in the MAC input, the ChaCha20 nonce and the GCM invocation
counter), for the packet layer's tests: they decode each frame, encode its payload
again with the same padding and compare the bytes.

Usage: ssh_packet_oracle.py OUTPUT

Each line: config first_sequence_number, then per packet "payload_length:seed:frame_hex".
Payload bytes are Fill(length, seed), padding bytes Fill(padding, seed + 1), keys
Fill(n, 11), IVs Fill(n, 22), MAC keys Fill(n, 33), ChaCha20's 64 key bytes Fill(64, 44).
"""
import hashlib
import hmac
import random
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.poly1305 import Poly1305

MAX_PACKET = 133120

# name: (kind, key bytes, mac hash or None)
CONFIGS = {
    "none": ("none", 0, None),
    "aes128-ctr/hmac-sha2-256": ("ctr", 16, hashlib.sha256),
    "aes256-ctr/hmac-sha2-512": ("ctr", 32, hashlib.sha512),
    "aes128-ctr/hmac-sha2-256-etm@openssh.com": ("ctr-etm", 16, hashlib.sha256),
    "aes256-ctr/hmac-sha2-512-etm@openssh.com": ("ctr-etm", 32, hashlib.sha512),
    "aes192-cbc/hmac-sha2-256": ("cbc", 24, hashlib.sha256),
    "aes256-cbc/hmac-sha2-512-etm@openssh.com": ("cbc-etm", 32, hashlib.sha512),
    "aes128-gcm@openssh.com": ("gcm", 16, None),
    "aes256-gcm@openssh.com": ("gcm", 32, None),
    "chacha20-poly1305@openssh.com": ("chacha", 64, None),
}


def fill(n, seed):
    return bytes((seed + i * 131 + (i >> 8) * 7) & 0xFF for i in range(n))


def padding_length(count, block, length_in_clear):
    covered = (1 if length_in_clear else 5) + count
    p = (block - covered % block) % block
    return p + block if p < 4 else p


def stream(name, first_seq, lengths):
    kind, key_len, hash_fn = CONFIGS[name]
    key, iv = fill(key_len, 44 if kind == "chacha" else 11), fill(16, 22)
    mac_key = fill(hash_fn().digest_size, 33) if hash_fn else b""
    etm = kind.endswith("etm") or kind in ("gcm", "chacha")
    block = 8 if kind in ("none", "chacha") else 16
    cipher = None
    if kind.startswith("ctr"):
        cipher = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    elif kind.startswith("cbc"):
        cipher = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    gcm_nonce = bytearray(fill(12, 22))
    out = []
    seq = first_seq
    for i, count in enumerate(lengths):
        seed = (i * 37 + count) & 0xFF
        payload = fill(count, seed)
        pad = padding_length(count, block, etm)
        body = bytes([pad]) + payload + fill(pad, seed + 1)
        length = struct.pack(">I", len(body))
        seq_bytes = struct.pack(">I", seq)
        if kind == "none":
            frame = length + body
        elif kind in ("ctr", "cbc"):
            plain = length + body
            frame = cipher.update(plain) + hmac.new(mac_key, seq_bytes + plain, hash_fn).digest()
        elif kind in ("ctr-etm", "cbc-etm"):
            enc = cipher.update(body)
            frame = length + enc + hmac.new(mac_key, seq_bytes + length + enc, hash_fn).digest()
        elif kind == "gcm":
            frame = length + AESGCM(key).encrypt(bytes(gcm_nonce), body, length)
            counter = int.from_bytes(gcm_nonce[4:], "big") + 1
            gcm_nonce[4:] = (counter % (1 << 64)).to_bytes(8, "big")
        else:
            main_key, header_key = key[:32], key[32:]
            nonce = struct.pack(">Q", seq)

            def chacha(k, counter, data):
                full = struct.pack("<Q", counter) + nonce
                return Cipher(algorithms.ChaCha20(k, full), None).encryptor().update(data)

            enc_len = chacha(header_key, 0, length)
            poly_key = chacha(main_key, 0, bytes(32))
            enc = chacha(main_key, 1, body)
            frame = enc_len + enc + Poly1305.generate_tag(poly_key, enc_len + enc)
        out.append("%d:%d:%s" % (count, seed, frame.hex()))
        seq = (seq + 1) & 0xFFFFFFFF
    return "%s %d %s" % (name, first_seq, " ".join(out))


def main():
    rng = random.Random(20261214)
    lines = []
    for name in CONFIGS:
        # The payload that fills the largest packet, the padding edges, random sizes.
        lengths = [1, 11, 12, 15, 16, MAX_PACKET - 20] + [rng.randint(1, 40000) for _ in range(4)]
        lengths += [rng.randint(1, 300) for _ in range(6)]
        # Across the sequence number's wrap.
        lines.append(stream(name, 0xFFFFFFFD, lengths))
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
