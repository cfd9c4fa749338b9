#!/usr/bin/env python3
"""Writes fuzz/seeds/tls13_client_records/ from the openssl s_server TLS 1.3 flights kept
in fuzz/seeds/tls_encrypted_flight/ (a suite byte, then the server's handshake messages
after its ServerHello as s_server sent them: EncryptedExtensions, Certificate,
CertificateVerify, Finished, NewSessionTicket, KeyUpdate).

Per flight, in the target's operation format (see fuzz/fuzz_tls13_client_records.cpp):
  raw_*        every message of s_server's in a record of its own (its signature and
               Finished do not fit our transcript: the client stops there);
  coalesced_*  the handshake messages in one record, padded, each record alone;
  ours_*       s_server's EncryptedExtensions, then the harness's Certificate,
               CertificateVerify and Finished, then s_server's NewSessionTicket and
               KeyUpdate and application data under the application keys;
and a post-handshake CertificateRequest, a requested KeyUpdate, and a few records the
client must refuse (a plaintext handshake record after the keys, a spoiled tag, an
alert).

Run: /usr/bin/python3 tests/tls/peers/make_tls13_record_seeds.py"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
SOURCE = os.path.join(ROOT, "fuzz", "seeds", "tls_encrypted_flight")
OUT = os.path.join(ROOT, "fuzz", "seeds", "tls13_client_records")

HANDSHAKE, APPLICATION, ALERT = 22, 23, 21
CERTIFICATE, CERTIFICATE_VERIFY, FINISHED = 1, 2, 3


def messages(flight):
    out, at = [], 1
    while at + 4 <= len(flight):
        n = int.from_bytes(flight[at + 1:at + 4], "big")
        out.append(flight[at:at + 4 + n])
        at += 4 + n
    return out


def record(content_type, plaintext, padding=0, clear=False, spoil=False):
    op = (padding << 4) | (4 if clear else 0) | (8 if spoil else 0)
    return bytes([op, content_type]) + struct.pack(">H", len(plaintext)) + plaintext


def handshake(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def post_handshake_request():
    schemes = struct.pack(">HH", 0x0403, 0x0804)
    extension = struct.pack(">HH", 13, len(schemes) + 2) + struct.pack(">H", len(schemes)) + schemes
    return handshake(13, bytes([16]) + bytes(range(16)) + struct.pack(">H", len(extension)) + extension)


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    seeds = {}
    for name in sorted(os.listdir(SOURCE)):
        flight = open(os.path.join(SOURCE, name), "rb").read()
        suite = flight[0] & 3
        parts = messages(flight)
        by_type = {m[0]: m for m in parts}
        seeds["raw_" + name] = bytes([suite]) + b"".join(record(HANDSHAKE, m) for m in parts)
        seeds["coalesced_" + name] = bytes([suite | 8]) + record(HANDSHAKE, b"".join(parts), padding=7)
        if 8 not in by_type or 11 not in by_type:
            continue
        ours = bytes([suite | 4]) + record(HANDSHAKE, by_type[8]) + bytes([CERTIFICATE, CERTIFICATE_VERIFY, FINISHED])
        for kind in (4, 24):
            if kind in by_type:
                ours += record(HANDSHAKE, by_type[kind])
        ours += record(APPLICATION, b"GET / HTTP/1.1\r\n\r\n")
        seeds["ours_" + name] = ours
    ee = messages(open(os.path.join(SOURCE, "tls_aes_128_gcm_sha256_x25519"), "rb").read())[0]
    done = record(HANDSHAKE, ee) + bytes([CERTIFICATE, CERTIFICATE_VERIFY, FINISHED])
    seeds["post_handshake_request"] = b"\x00" + done + record(HANDSHAKE, post_handshake_request())
    seeds["key_update_requested"] = (b"\x08" + done + record(HANDSHAKE, handshake(24, b"\x01")) +
                                     record(APPLICATION, b"after the update"))
    seeds["plaintext_after_keys"] = b"\x00" + record(HANDSHAKE, ee, clear=True)
    seeds["spoiled_tag"] = b"\x01" + record(HANDSHAKE, ee, spoil=True)
    seeds["alert_in_flight"] = b"\x02" + record(HANDSHAKE, ee) + record(ALERT, b"\x02\x28")
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), os.path.normpath(OUT)))


if __name__ == "__main__":
    main()
