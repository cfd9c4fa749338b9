#!/usr/bin/env python3
"""A three-certificate RSA-2048 chain (SHA-256) verified by THxCertificateChain
(bench_chain, a Release tree) beside `openssl verify -CAfile root -untrusted inter`.
openssl verify is a process per chain: its time is the processor time of one run
less that of `openssl version` (the start-up both share), the best of the runs.
Ours counts processor time of reading the three certificates and walking the chain.
The ratio is openssl's time over ours: 1 means as fast.

    python3 bench/chain_vs_openssl.py [--runs N] [--build DIR]
"""

import argparse
import datetime
import os
import resource
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from openssl_speed import ROOT, build

T = datetime.datetime(2030, 6, 1, 12, 0, 0)


def make_chain(folder):
    keys = [rsa.generate_private_key(65537, 2048) for _ in range(3)]
    names = [x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]) for cn in ("Leaf", "Inter", "Root")]
    files = []
    for i in range(3):
        issuer = min(i + 1, 2)
        b = (x509.CertificateBuilder().subject_name(names[i]).issuer_name(names[issuer])
             .public_key(keys[i].public_key()).serial_number(100 + i)
             .not_valid_before(T - datetime.timedelta(days=30)).not_valid_after(T + datetime.timedelta(days=30)))
        if i > 0:
            b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        c = b.sign(keys[issuer], hashes.SHA256())
        for enc, ext in ((serialization.Encoding.DER, "der"), (serialization.Encoding.PEM, "pem")):
            with open(os.path.join(folder, "%d.%s" % (i, ext)), "wb") as f:
                f.write(c.public_bytes(enc))
        files.append(os.path.join(folder, "%d" % i))
    return files


def child_cpu(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    exe = os.path.join(build(args.build, "bench_chain"), "bench_chain")
    with tempfile.TemporaryDirectory() as folder:
        leaf, inter, root = make_chain(folder)
        when = str(int(T.replace(tzinfo=datetime.timezone.utc).timestamp()))
        mine = min(ours_run(exe, leaf, inter, root, when) for _ in range(3))
        verify = ["openssl", "verify", "-attime", when, "-CAfile", root + ".pem", "-untrusted", inter + ".pem",
                  leaf + ".pem"]
        theirs = min(child_cpu(verify) for _ in range(args.runs))
        start = min(child_cpu(["openssl", "version"]) for _ in range(args.runs))
        theirs_ns = max(theirs - start, 1e-9) * 1e9
    print(f"{'operation':14} {'ours us':>9} {'openssl us':>11} {'ratio':>6}")
    print(f"{'chain_verify':14} {mine / 1000:9.1f} {theirs_ns / 1000:11.1f} {theirs_ns / mine:6.2f}")


def ours_run(exe, leaf, inter, root, when):
    out = subprocess.run([exe, leaf + ".der", inter + ".der", root + ".der", when], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[1])


if __name__ == "__main__":
    main()
