#!/usr/bin/env python3
"""Peak memory and processor time of reading one large signed revocation list:
bench_crl_memory (a Release tree: load, signature check, critical-extension check, one
look-up) beside `openssl crl -CAfile ISSUER -noout` (parse and signature check). The
list is written here: DER by hand, its signed part signed with an RSA-2048 key, so a
million entries take seconds. Peaks are getrusage's ru_maxrss; ours is shown less the
floor of a child that only starts the units, and whole.

    python3 bench/crl_memory_vs_openssl.py [--entries N] [--reasons] [--ber] [--foreign]
                                           [--build DIR]

--reasons gives every entry a reason code, as most published lists do (36 octets an
entry instead of 22). --ber writes the signed part and the entry list in the
indefinite-length form (BER). --foreign signs the list with another key than the
issuer's, as anyone on a plain-http path to a distribution point could: the list is
refused on its signature, and the figure is what that costs (openssl is not run then).
"""

import argparse
import datetime
import os
import resource
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

from openssl_speed import ROOT, build

T = datetime.datetime(2030, 6, 1, 12, 0, 0)
FIRST_SERIAL = 0x100000
ISSUER_SERIAL = FIRST_SERIAL + 5


def der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + body


def der_int(value):
    return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def utc(when):
    return der(0x17, when.strftime("%y%m%d%H%M%SZ").encode())


def ber(tag, body):
    return bytes([tag, 0x80]) + body + b"\x00\x00"


def write_list(folder, entries, reasons, indefinite=False, foreign=False):
    key = rsa.generate_private_key(65537, 2048)
    signer = rsa.generate_private_key(65537, 2048) if foreign else key
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Bench CRL Issuer")])
    issuer = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
              .serial_number(ISSUER_SERIAL).not_valid_before(T - datetime.timedelta(days=300))
              .not_valid_after(T + datetime.timedelta(days=300))
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
              .sign(key, hashes.SHA256()))
    sha256_rsa = der(0x30, der(0x06, bytes.fromhex("2a864886f70d01010b")) + b"\x05\x00")
    revoked_at = utc(T - datetime.timedelta(days=10))
    # keyCompromise, as an entry extension sequence.
    reason = der(0x30, der(0x30, der(0x06, bytes.fromhex("551d15")) + der(0x04, der(0x0A, b"\x01"))))
    tail = revoked_at + (reason if reasons else b"")
    body = b"".join(der(0x30, der_int(FIRST_SERIAL + i) + tail) for i in range(entries))
    number = der(0xA0, der(0x30, der(0x30, der(0x06, bytes.fromhex("551d14")) + der(0x04, der_int(1)))))
    wrap = ber if indefinite else der
    tbs = wrap(0x30, der_int(1) + sha256_rsa + name.public_bytes() + utc(T - datetime.timedelta(days=1))
               + utc(T + datetime.timedelta(days=6)) + wrap(0x30, body) + number)
    signature = signer.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    crl = der(0x30, tbs + sha256_rsa + der(0x03, b"\x00" + signature))
    paths = {n: os.path.join(folder, n) for n in ("list.der", "issuer.der", "issuer.pem")}
    with open(paths["list.der"], "wb") as f:
        f.write(crl)
    for enc, n in ((serialization.Encoding.DER, "issuer.der"), (serialization.Encoding.PEM, "issuer.pem")):
        with open(paths[n], "wb") as f:
            f.write(issuer.public_bytes(enc))
    return paths, len(crl)


def child_peak_and_cpu(cmd):
    """Runs cmd in a child of its own; its ru_maxrss (KiB) and processor seconds."""
    pid = os.fork()
    if pid == 0:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
            os.dup2(null.fileno(), 2)
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    return usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--reasons", action="store_true")
    parser.add_argument("--ber", action="store_true")
    parser.add_argument("--foreign", action="store_true")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_crl_memory"), "bench_crl_memory")
    with tempfile.TemporaryDirectory() as folder:
        paths, size = write_list(folder, args.entries, args.reasons, args.ber, args.foreign)
        out = subprocess.run([exe, paths["list.der"], paths["issuer.der"]], check=True, capture_output=True,
                             text=True, timeout=600).stdout
        ours = dict(line.split() for line in out.splitlines())
        if ours["crl_refused"] != ("1" if args.foreign else "0"):
            raise SystemExit("the list's signature was judged wrongly")
        if not args.foreign:
            theirs_kib, theirs_cpu = child_peak_and_cpu(
                ["openssl", "crl", "-inform", "DER", "-in", paths["list.der"], "-CAfile", paths["issuer.pem"],
                 "-noout"])
    floor = int(ours["crl_floor_kib"])
    peak = int(ours["crl_peak_kib"])
    form = "BER" if args.ber else "DER"
    if args.foreign:
        print(f"list: {args.entries} entries, {form}, {size / 1e6:.1f} MB, signed by another key: refused")
    else:
        print(f"list: {args.entries} entries, {form}, {size / 1e6:.1f} MB; "
              f"issuer listed: {ours['crl_revoked'] == '1'}")
    print(f"{'reader':10} {'peak MiB':>9} {'less floor':>11} {'x list':>7} {'cpu s':>7}")
    print(f"{'ours':10} {peak / 1024:9.1f} {(peak - floor) / 1024:11.1f} {(peak - floor) * 1024 / size:7.1f} "
          f"{float(ours['crl_cpu_s']):7.2f}")
    if not args.foreign:
        print(f"{'openssl':10} {theirs_kib / 1024:9.1f} {'':11} {theirs_kib * 1024 / size:7.1f} "
              f"{theirs_cpu:7.2f}")


if __name__ == "__main__":
    main()
