#!/usr/bin/env python3
"""Builds the seed corpus of every fuzz target.

    make_corpus.py OUT_DIR

OUT_DIR/<target>/ receives the target's committed seeds (fuzz/seeds/<target>/, the
target being fuzz_<target>.cpp) and the seeds derived from the test vectors under
tests/vectors/: the texts of the decimal and number vectors for the decimal reader,
the byte strings of the code-page vectors (behind their code page) for the decoders.
"""

import json
import os
import re
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "tests", "vectors")
# A few hundred seeds per target keep the replay in CI to seconds.
MAX_DERIVED = 400


def read_vectors(area, name):
    """The blocks of a vector file as dicts ("Key = value" lines, blank-line separated)."""
    path = os.path.join(VECTORS, area, name)
    blocks, current = [], {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                if current:
                    blocks.append(current)
                current = {}
                continue
            if line.startswith("#"):
                continue
            key, sep, value = line.partition(" =")
            if sep:
                current[key] = value[1:] if value.startswith(" ") else value
    if current:
        blocks.append(current)
    return blocks


def bcd_seeds():
    seen = []
    for block in read_vectors("bcd", "bcd.vec"):
        if block.get("Op") == "parse" and "Input" in block:
            seen.append(bytes.fromhex(block["Input"]))
    for block in read_vectors("convert", "text_to_number.vec"):
        if "Text" in block:
            seen.append(block["Text"].encode("utf-8"))
    return seen


def encoding_seeds():
    seeds = []
    for block in read_vectors("encoding", "codepages.vec"):
        page = struct.pack("<I", int(block["CodePage"]))
        seeds.append(page + bytes.fromhex(block.get("Bytes", "")))
        seeds.append(struct.pack("<I", 65001) + bytes.fromhex(block.get("Text", "")))
    return seeds


# Rows of the named-curve table (THxECName order) of the curves the vectors use.
EC_ROWS = {"secp256r1": 8, "secp256k1": 9, "secp384r1": 10, "secp521r1": 11, "sect283k1": 21, "sect283r1": 20,
           "sect409k1": 23, "sect409r1": 22, "sect571k1": 25, "sect571r1": 24}
# The curves of fuzz_ec_verify.cpp, in its order.
EC_VERIFY_CURVES = ["secp256r1", "secp256k1", "secp384r1", "secp521r1"]


def ec_decode_seeds():
    """The Wycheproof ECDH public points, behind their curve's row."""
    return [bytes([EC_ROWS[b["Curve"]]]) + bytes.fromhex(b["Public"])
            for b in read_vectors("ec", "wycheproof_ecdh.vec")][::7]


def ec_verify_seeds():
    """Wycheproof ECDSA cases in DER form: curve, form and hash length, key, hash, signature."""
    seeds = []
    for b in read_vectors("ec", "wycheproof_ecdsa.vec")[::5]:
        digest = bytes.fromhex(b["Hash"])
        curve, key, der = EC_VERIFY_CURVES.index(b["Curve"]), bytes.fromhex(b["Key"]), bytes.fromhex(b["Sig"])
        seeds.append(bytes([curve, len(digest) << 1]) + key + digest + der)
        if b["Result"] == "valid":
            seeds.append(bytes([curve, len(digest) << 1 | 1]) + key + digest + der_to_ssh(der))
    return seeds


def der_to_ssh(der):
    """A valid DER signature as two SSH mpints."""
    out, i = b"", 2 if der[1] < 0x80 else 3
    for _ in range(2):
        length = der[i + 1]
        value = der[i + 2:i + 2 + length]
        out += struct.pack(">I", len(value)) + value
        i += 2 + length
    return out


def json_text_seeds():
    """The files of the public JSON parsing suite."""
    folder = os.path.join(VECTORS, "json")
    seeds = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json") and os.path.getsize(os.path.join(folder, name)) <= 4096:
            with open(os.path.join(folder, name), "rb") as f:
                seeds.append(f.read())
    return seeds


def asn1_seeds():
    """The DER vectors (Wycheproof keys, hand-made structures) behind their template's number."""
    inc = open(os.path.join(HERE, "..", "pki", "HxASN1Templates.inc")).read()
    numbers = {name: i for i, name in enumerate(re.findall(r"TESSALY_ASN1_TEMPLATE\((\w+),", inc))}
    blocks = read_vectors("asn1", "handmade.vec") + read_vectors("asn1", "keys.vec")[::3]
    seeds = [bytes([numbers[b["Template"]]]) + bytes.fromhex(b["Der"]) for b in blocks]

    def tlv(tag, content):
        n = len(content)
        head = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
            (n.bit_length() + 7) // 8, "big")
        return bytes([tag]) + head + content

    # Lists of many small elements, up to the target's 8 KiB: the node budget of a
    # decode (empty distribution points pass it near 4,000) and lists read in full.
    point = tlv(0x30, tlv(0xA0, tlv(0xA0, tlv(0x86, b"http://a.example/c.crl"))))
    lists = [("asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC", b"\x30\x00", 4090),
             ("asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC", point, 200),
             ("asn1_ALTERNATIVE_NAME_EXTENSION_DESC", b"\x82\x00", 4090),
             ("asn1_ALTERNATIVE_NAME_EXTENSION_DESC", tlv(0x82, b"a.example"), 500)]
    for name, element, count in lists:
        seeds.append(bytes([numbers[name]]) + tlv(0x30, element * count))
    return seeds


def bson_cases():
    """The BSON corpus files, read as JSON."""
    folder = os.path.join(VECTORS, "bson")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                yield name, json.load(f)


def bson_reader_seeds():
    """Every document of the BSON corpus, valid and invalid."""
    seeds = []
    for _, data in bson_cases():
        for case in data.get("valid", []):
            for key in ("canonical_bson", "degenerate_bson"):
                if key in case:
                    seeds.append(bytes.fromhex(case[key]))
        for case in data.get("decodeErrors", []):
            seeds.append(bytes.fromhex(case["bson"]))
    return seeds


def bson_decimal128_seeds():
    """The 16 bytes and the strings of the Decimal128 cases of the BSON corpus."""
    seeds = []
    for name, data in bson_cases():
        if not name.startswith("decimal128-"):
            continue
        for case in data.get("valid", []):
            seeds.append(bytes.fromhex(case["canonical_bson"])[7:23])
            seeds.append(json.loads(case["canonical_extjson"])["d"]["$numberDecimal"].encode())
        for case in data.get("parseErrors", []):
            seeds.append(case["string"].encode("utf-8"))
    return seeds


def hostile_replies():
    """The token streams of the hostile replies the reply tests replay."""
    return [bytes.fromhex(b.get("Reply", "").replace(" ", "")) for b in read_vectors("tds", "hostile_replies.vec")]


def tds_packets(body, size=4096, packet_type=4):
    """A message as the wire carries it: packets of at most size bytes, the last with EOM."""
    chunk = size - 8
    pieces = [body[i:i + chunk] for i in range(0, len(body), chunk)] or [b""]
    out = b""
    for number, piece in enumerate(pieces, 1):
        status = 1 if number == len(pieces) else 0
        out += struct.pack(">BBHHBB", packet_type, status, len(piece) + 8, 0, number & 0xFF, 0) + piece
    return out


def tds_tokens_seeds():
    """Byte 0 the version (7.4), byte 1 the packet body size less one, byte 2 the cut flag."""
    seeds = []
    for reply in hostile_replies():
        seeds += [bytes([3, 255, 0]) + reply, bytes([3, 6, 0]) + reply, bytes([3, 255, 1]) + reply]
    return seeds


def tds_packets_seeds():
    """Byte 0 the version, bytes 1-2 the packet size, byte 3 the read size less one, then packets."""
    seeds = []
    for reply in hostile_replies():
        seeds.append(bytes([3, 0x10, 0x00, 255]) + tds_packets(reply))
        seeds.append(bytes([3, 0x02, 0x00, 6]) + tds_packets(reply, 512))
    # A reply packet of another type, and a header whose length passes the packet size.
    done = bytes.fromhex("FD0000C1000000000000000000")
    seeds.append(bytes([3, 0x10, 0x00, 255]) + tds_packets(done, packet_type=0x12))
    seeds.append(bytes([3, 0x02, 0x00, 255]) + bytes.fromhex("0400FFFF00000100") + done)
    # The reply cut into several messages, each with EOM (the reader must take the first
    # as the whole reply), and a reply that never ends: its packets without EOM, then
    # more such packets up to the end of the input.
    endless = b"".join(struct.pack(">BBHHBB", 4, 0, 4096, 0, i & 0xFF, 0) + bytes(4088) for i in range(2, 10))
    for reply in hostile_replies():
        wire = tds_packets(reply)
        for cut in (1, 7, 300):
            seeds.append(bytes([3, 0x10, 0x00, 255]) + split_messages(wire, cut))
        seeds.append(bytes([3, 0x10, 0x00, 255]) + split_messages(wire, 0) + endless)
    return seeds


def b_varchar(text):
    return bytes([len(text)]) + text.encode("utf-16-le")


def prelogin_reply(encryption=2, mars=0):
    options = [(0, bytes.fromhex("0F0007D00000")), (1, bytes([encryption])), (2, b"\0"), (4, bytes([mars]))]
    table, data, offset = b"", b"", 5 * len(options) + 1
    for token, value in options:
        table += struct.pack(">BHH", token, offset + len(data), len(value))
        data += value
    return table + b"\xff" + data


def login_reply(packet_size="8000"):
    ack = bytes([1]) + bytes.fromhex("74000004") + b_varchar("S") + bytes.fromhex("0F0007D0")
    env = bytes([4]) + b_varchar(packet_size) + b_varchar("4096")
    return (b"\xad" + struct.pack("<H", len(ack)) + ack + b"\xe3" + struct.pack("<H", len(env)) + env +
            bytes.fromhex("FD0000000000000000000000"))


def tds_prelogin_seeds():
    """Byte 0 the version (7.4, MARS asked with bit 2), byte 1 the read size less one, then the wire."""
    seeds = []
    for size in ("8000", "70000", "65536", "0", "abc"):
        wire = tds_packets(prelogin_reply()) + tds_packets(login_reply(size))
        seeds += [bytes([3, 255]) + wire, bytes([7, 2]) + wire]
    seeds.append(bytes([3, 255]) + tds_packets(prelogin_reply(encryption=0)))
    seeds.append(bytes([3, 255]) + tds_packets(prelogin_reply(), packet_type=0x12))
    seeds.append(bytes([3, 255]) + tds_packets(prelogin_reply()) + tds_packets(b""))
    # Messages that never end: a PRELOGIN reply, and a login reply, of packets without EOM
    # up to the end of the input (past the PRELOGIN reply's bound for the first).
    endless = lambda n, size=4088: b"".join(  # noqa: E731
        struct.pack(">BBHHBB", 4, 0, size + 8, 0, i & 0xFF, 0) + bytes(size) for i in range(1, n + 1))
    seeds.append(bytes([3, 255]) + endless(17))
    seeds.append(bytes([3, 255]) + endless(64, 0))
    seeds.append(bytes([3, 255]) + tds_packets(prelogin_reply()) + endless(8))
    return seeds


def split_messages(wire, cut):
    """The packets of `wire` re-cut into messages of at most `cut` body bytes, each with EOM
    (cut 0: the same bodies in packets that never carry EOM)."""
    out, at = b"", 0
    while at + 8 <= len(wire):
        ptype, length = wire[at], struct.unpack(">H", wire[at + 2:at + 4])[0]
        body = wire[at + 8:at + max(length, 8)]
        at += max(length, 8)
        pieces = [body[i:i + cut] for i in range(0, len(body), cut)] if cut else [body]
        for piece in pieces:
            out += struct.pack(">BBHHBB", ptype, 1 if cut else 0, len(piece) + 8, 0, 1, 0) + piece
    return out


def tls_tds_prelogin_seeds():
    """The committed handshakes with each flight cut into several PRELOGIN messages, and with
    no message ever ending."""
    committed = os.path.join(HERE, "seeds", "tls_tds_prelogin")
    seeds = []
    for name in sorted(os.listdir(committed)):
        with open(os.path.join(committed, name), "rb") as f:
            seed = f.read()
        for cut in (1, 7, 300, 0):
            seeds.append(seed[:2] + split_messages(seed[2:], cut))
    return seeds


def smp_packet(flags, sid, seq, window, payload=b"", length=None):
    length = 16 + len(payload) if length is None else length
    return struct.pack("<BBHIII", 0x53, flags, sid, length, seq, window) + payload


def smp_seeds():
    """Byte 0 the session read (bit 0) and the read size; then SMP packets from the server."""
    data = tds_packets(bytes.fromhex("FD0000C1000000000000000000"))
    seeds = [
        bytes([0x20]) + smp_packet(8, 0, 1, 4, data) + smp_packet(2, 0, 1, 5),
        bytes([0x21]) + smp_packet(8, 1, 1, 4, data) + smp_packet(8, 0, 1, 4, data),
        bytes([0x20]) + smp_packet(4, 0, 0, 4),
        # DATA lengths no packet has: 4 GiB less one, and 2^31 and above (read as negative).
        bytes([0x20]) + smp_packet(8, 0, 1, 4, data, length=0xFFFFFFFF),
        bytes([0x20]) + smp_packet(8, 0, 1, 4, data, length=0x80000010),
        bytes([0x20]) + smp_packet(8, 0, 1, 4, data, length=16 + 40000),
    ]
    return seeds


def tls_extensions_seeds():
    """The extension blocks of the RFC 8448 trace and of the captured ClientHellos, each
    read at the other end and as each message that carries extensions."""
    blocks = []
    for b in read_vectors("tls", "hello_extensions.vec"):
        if "Block" in b:
            blocks.append((bytes.fromhex(b["Block"]), b["End"] == "client"))
        else:
            hello = bytes.fromhex(b["Hello"])
            pos = 4 + 2 + 32
            pos += 1 + hello[pos]
            pos += 2 + int.from_bytes(hello[pos:pos + 2], "big")
            pos += 1 + hello[pos]
            blocks.append((hello[pos:], True))
    seeds = []
    for block, from_client in blocks:
        for message in range(4):
            seeds.append(bytes([message << 1 | (1 if from_client else 0)]) + block)
    return seeds


def tls_handshake_layer_seeds():
    """The scripted records of the handshake-layer tests, whole and cut after the first
    record, under each offer; and server flights (RSA and ECDHE key exchange) around a
    committed certificate, trusted and not."""
    seeds = []
    for b in read_vectors("tls", "handshake_layer.vec"):
        records = [bytes.fromhex(r) for r in b["Records"].split(",") if r]
        wire = b"".join(records)
        for mode in (0, 1, 4):
            seeds.append(bytes([mode, 0]) + wire)
            seeds.append(bytes([mode, len(records[0]) % 256]) + wire)
    with open(os.path.join(HERE, "seeds", "x509_certificate", "good-rsa.0.der"), "rb") as f:
        der = f.read()

    def message(kind, body):
        return bytes([kind]) + struct.pack(">I", len(body))[1:] + body

    def record(content, payload):
        return bytes([content, 3, 3]) + struct.pack(">H", len(payload)) + payload

    extensions = bytes.fromhex("ff01000100" "00170000")
    certificate = message(11, struct.pack(">I", len(der) + 3)[1:] + struct.pack(">I", len(der))[1:] + der)
    for suite, middle in ((0x009C, b""), (0xC02F, message(12, bytes.fromhex("03001d20") + bytes(32) +
                                                               bytes.fromhex("04010100") + bytes(256)))):
        hello = message(2, b"\x03\x03" + bytes(range(32)) + b"\x00" + struct.pack(">H", suite) + b"\x00" +
                        struct.pack(">H", len(extensions)) + extensions)
        flight = hello + certificate + middle + message(14, b"")
        finish = record(20, b"\x01") + record(22, message(20, bytes(12)))
        for mode in (3, 7):
            seeds.append(bytes([mode, 0]) + record(22, flight) + finish)
            seeds.append(bytes([mode, 0]) + record(22, flight[:100]) + record(22, flight[100:]) + finish)
    return seeds


def der_element(data, pos):
    """(tag, content start, end) of the DER element at pos."""
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, pos, pos + length


def subject_name(certificate):
    """The DER of a certificate's subject Name."""
    _, tbs, _ = der_element(certificate, 0)
    _, pos, _ = der_element(certificate, tbs)
    if certificate[pos] == 0xA0:
        pos = der_element(certificate, pos)[2]
    for _ in range(4):  # serial, signature algorithm, issuer, validity
        pos = der_element(certificate, pos)[2]
    return certificate[pos:der_element(certificate, pos)[2]]


def tls_certificate_messages_seeds():
    """Certificate bodies of the openssl sessions and of the signature test keys, and
    CertificateRequest bodies naming those keys' subjects, under every version."""
    def vector(prefix_bytes, data):
        return len(data).to_bytes(prefix_bytes, "big") + data

    certificates = [bytes.fromhex(b["Certificate"]) for b in read_vectors("tls", "signature_keys.vec")]
    bodies = []
    for b in read_vectors("tls", "keylog.vec")[:1]:
        messages = bytes.fromhex(b["ToClientKeyExchange"])
        pos = 0
        while pos + 4 <= len(messages):
            length = int.from_bytes(messages[pos + 1:pos + 4], "big")
            if messages[pos] == 11:
                bodies.append(messages[pos + 4:pos + 4 + length])
            pos += 4 + length
    chain = b"".join(vector(3, c) for c in certificates)
    bodies += [vector(3, chain), vector(3, vector(3, certificates[0])), b"\0\0\0"]
    names = b"".join(vector(2, subject_name(c)) for c in certificates)
    schemes = bytes.fromhex("0401050106010403050306030804080508060809080a080b0807")
    requests = [bytes([2, 1, 64]) + vector(2, names), bytes([1, 2]) + vector(2, names[:40]),
                bytes([2, 1, 64]) + vector(2, schemes) + vector(2, names), bytes([1, 1, 0, 0])]
    seeds = []
    for version in range(4):
        seeds += [bytes([version << 1]) + body for body in bodies]
        seeds += [bytes([version << 1 | 1]) + body for body in requests]
    return seeds


DERIVED = {"BcdText": bcd_seeds, "Encodings": encoding_seeds, "ec_decode": ec_decode_seeds,
           "ec_verify": ec_verify_seeds, "json_text": json_text_seeds, "json_objects": json_text_seeds, "asn1_parse": asn1_seeds,
           "bson_reader": bson_reader_seeds, "bson_decimal128": bson_decimal128_seeds,
           "TdsTokens": tds_tokens_seeds, "TdsPackets": tds_packets_seeds, "TdsPreLogin": tds_prelogin_seeds,
           "tls_tds_prelogin": tls_tds_prelogin_seeds,
           "SMP": smp_seeds, "tls_extensions": tls_extensions_seeds,
           "tls_handshake_layer": tls_handshake_layer_seeds,
           "tls_certificate_messages": tls_certificate_messages_seeds}


def main():
    out = sys.argv[1]
    targets = sorted(
        name[len("fuzz_"):-len(".cpp")]
        for name in os.listdir(HERE)
        if name.startswith("fuzz_") and name.endswith(".cpp")
    )
    for target in targets:
        dest = os.path.join(out, target)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        committed = os.path.join(HERE, "seeds", target)
        if os.path.isdir(committed):
            for name in sorted(os.listdir(committed)):
                shutil.copyfile(os.path.join(committed, name), os.path.join(dest, name))
        derived = DERIVED.get(target, lambda: [])()
        # Duplicates add nothing; keep the first of each.
        unique = list(dict.fromkeys(derived))[:MAX_DERIVED]
        for i, seed in enumerate(unique):
            with open(os.path.join(dest, "vector_%04d" % i), "wb") as f:
                f.write(seed)
        if not os.listdir(dest):
            # libFuzzer replays nothing from an empty corpus; one empty input at least.
            open(os.path.join(dest, "empty"), "wb").close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
