#!/usr/bin/env python3
"""A three-certificate RSA-2048 chain (SHA-256) verified by THxCertificateChain
(bench_chain, a Release tree) beside `openssl verify -CAfile root -untrusted inter`.
openssl verify is a process per chain: its time is the processor time of one run
less that of `openssl version` (the start-up both share), the best of the runs.
Ours counts processor time of reading the three certificates and walking the chain.
The ratio is openssl's time over ours: 1 means as fast.

The nc_untrusted rows are a peer's attack on the TLS chain check: a CA of its own making,
issued by nobody anyone trusts, with N excluded iPAddress subtrees over a leaf of M
addresses (tests/pki/peers/raw_certificates.py, name_constraint_flood), checked against
no trust source (bench_chain --received: ValidateChain, reading the PEM files included)
beside `openssl verify -no-CAfile -untrusted CA LEAF`, both refusing it. A chain that
reaches no anchor binds nothing to its constraints, so neither compares a name.

The rdn_untrusted row is a third: a leaf whose issuer name is one RDN of 9,000
attributes under a CA whose subject holds them in reverse order (raw_certificates,
attribute_flood), the most a certificate message of 256 KiB holds; each comparison of
the two names matches the attributes one to one in any order.

    python3 bench/chain_vs_openssl.py [--runs N] [--build DIR]
"""

import argparse
import datetime
import os
import resource
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from openssl_speed import ROOT, build

sys.path.insert(0, os.path.join(ROOT, "tests", "pki", "peers"))
import raw_certificates  # noqa: E402

FLOODS = [(5000, 5000), (10000, 19000)]
RDN_ATTRIBUTES = 9000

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


def child_cpu(cmd, check=True):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    print()
    print(f"{'operation':30} {'ours ms':>9} {'openssl ms':>11}")
    with tempfile.TemporaryDirectory() as folder:
        leaf_key = rsa.generate_private_key(65537, 2048)
        start = min(child_cpu(["openssl", "version"]) for _ in range(5))
        for subtrees, addresses in FLOODS:
            paths = []
            for i, der in enumerate(raw_certificates.name_constraint_flood(leaf_key, subtrees, addresses,
                                                                          "db.example.test")):
                paths.append(os.path.join(folder, "flood%d.pem" % i))
                with open(paths[-1], "wb") as f:
                    f.write(raw_certificates.pem(der))
            out = subprocess.run([exe, "--received"] + paths, check=True, capture_output=True, text=True).stdout
            ours = float(out.split()[1])
            verify = ["openssl", "verify", "-no-CAfile", "-no-CApath", "-untrusted", paths[1], paths[0]]
            theirs = min(child_cpu(verify, check=False) for _ in range(3))
            label = "nc_untrusted_%dx%d" % (subtrees, addresses)
            print(f"{label:30} {ours:9.1f} {max(theirs - start, 0) * 1000:11.1f}")
        paths = []
        for i, der in enumerate(raw_certificates.attribute_flood(leaf_key, RDN_ATTRIBUTES, "db.example.test")):
            paths.append(os.path.join(folder, "rdn%d.pem" % i))
            with open(paths[-1], "wb") as f:
                f.write(raw_certificates.pem(der))
        out = subprocess.run([exe, "--received"] + paths, check=True, capture_output=True, text=True).stdout
        verify = ["openssl", "verify", "-no-CAfile", "-no-CApath", "-untrusted", paths[1], paths[0]]
        theirs = min(child_cpu(verify, check=False) for _ in range(3))
        label = "rdn_untrusted_%d" % RDN_ATTRIBUTES
        print(f"{label:30} {float(out.split()[1]):9.1f} {max(theirs - start, 0) * 1000:11.1f}")


def ours_run(exe, leaf, inter, root, when):
    out = subprocess.run([exe, leaf + ".der", inter + ".der", root + ".der", when], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[1])


if __name__ == "__main__":
    main()
