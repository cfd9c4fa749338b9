#!/usr/bin/env python3
"""Writes keylog.vec: real TLS 1.0, 1.1 and 1.2 sessions with RSA key exchange between
`openssl s_server` and `openssl s_client -msg -keylogfile`, on 127.0.0.1, with and
without the extended master secret (turned off through an OPENSSL_CONF that clears
the option on both ends), no session tickets.

Per session: the version, the suite, whether the extended master secret was used (the
extension in both hellos), the pre-master secret decrypted from the logged
ClientKeyExchange with the server's key (python3-cryptography), client_random ||
server_random, the handshake messages as the -msg transcript shows them up to the
ClientKeyExchange, up to the client's Finished and up to the server's, both Finished
verify data, and the master secret from the key log. The test derives the master
secret and both Finished values from these with our objects.

Run: /usr/bin/python3 tests/vectors/tls/make_keylog_vectors.py   (captures are not redone
by CTest; the server key is made for the run and thrown away)
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.serialization import load_pem_private_key

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "harness"))
from freeport import free_port  # noqa: E402
OUT = os.path.join(HERE, "keylog.vec")

ROWS = [("tls1", "TLSv1", "AES128-SHA"), ("tls1_1", "TLSv1.1", "AES128-SHA"),
        ("tls1_2", "TLSv1.2", "AES128-SHA"), ("tls1_2", "TLSv1.2", "AES128-SHA256"),
        ("tls1_2", "TLSv1.2", "AES256-GCM-SHA384")]

NO_EMS_CONF = """openssl_conf = c
[c]
ssl_conf = s
[s]
system_default = d
[d]
Options = -ExtendedMasterSecret
CipherString = ALL:@SECLEVEL=0
MinProtocol = TLSv1
"""
EMS_CONF = NO_EMS_CONF.replace("Options = -ExtendedMasterSecret\n", "")


def messages(msg_text):
    """The handshake messages of a -msg log in wire order, as bytes."""
    out, current = [], None
    for line in msg_text.splitlines():
        if line.startswith((">>> ", "<<< ")):
            current = bytearray() if ", Handshake [" in line else None
            if current is not None:
                out.append(current)
        elif current is not None and re.fullmatch(r"\s+([0-9a-f]{2} ?)+", line):
            current.extend(bytes.fromhex(line.replace(" ", "")))
    return [bytes(m) for m in out]


def session(tmp, version, suite, ems):
    conf = os.path.join(tmp, "ems.cnf" if ems else "noems.cnf")
    with open(conf, "w") as f:
        f.write(EMS_CONF if ems else NO_EMS_CONF)
    env = dict(os.environ, OPENSSL_CONF=conf)
    port = free_port()
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-key", key, "-cert", cert,
                               "-naccept", "1", "-no_ticket", "-cipher", "ALL:@SECLEVEL=0"],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe above used the one accept; start the real server afresh.
        server.wait(timeout=10)
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-key", key, "-cert",
                                   cert, "-naccept", "1", "-no_ticket", "-cipher", "ALL:@SECLEVEL=0"],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        log = os.path.join(tmp, "keys.log")
        if os.path.exists(log):
            os.remove(log)
        client = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-" + version,
                                 "-cipher", suite + ":@SECLEVEL=0", "-msg", "-keylogfile", log, "-no_ticket"],
                                env=env, input="", capture_output=True, text=True, timeout=30)
    finally:
        server.kill()
        server.wait(timeout=10)
    msgs = messages(client.stdout)
    types = [m[0] for m in msgs]
    assert types == [1, 2, 11, 14, 16, 20, 20], (version, suite, types)
    with open(log) as f:
        master = [ln.split()[2] for ln in f if ln.startswith("CLIENT_RANDOM")][0]
    randoms = msgs[0][6:38] + msgs[1][6:38]
    with open(key, "rb") as f:
        pkey = load_pem_private_key(f.read(), None)
    cke = msgs[4][4:]
    pre = pkey.decrypt(cke[2:2 + int.from_bytes(cke[:2], "big")], padding.PKCS1v15())
    assert len(pre) == 48

    def has_ems(hello):
        return b"\x00\x17\x00\x00" in hello  # extension type 23, empty
    assert has_ems(msgs[0]) == ems and has_ems(msgs[1]) == ems, (version, suite, ems)
    return {"Version": version, "Suite": suite, "ExtendedMasterSecret": "yes" if ems else "no",
            "PreMaster": pre.hex(), "Randoms": randoms.hex(),
            "ToClientKeyExchange": b"".join(msgs[:5]).hex(), "ClientFinished": msgs[5][4:].hex(),
            "ServerFinished": msgs[6][4:].hex(), "MasterSecret": master}


def main():
    blocks = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(tmp, "key.pem"), "-out", os.path.join(tmp, "cert.pem"), "-days", "30",
                        "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
        for ems in (True, False):
            for version, name, suite in ROWS:
                blocks.append(session(tmp, version, suite, ems))
    lines = ["# Generated by make_keylog_vectors.py; do not edit.",
             "# openssl s_server / s_client -msg -keylogfile sessions, RSA key exchange. The transcript",
             "# up to the client's Finished is ToClientKeyExchange; the client's Finished message is",
             "# 14 00 00 0c followed by ClientFinished.", ""]
    for b in blocks:
        lines += [f"{k} = {v}" for k, v in b.items()] + [""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
