#!/usr/bin/env python3
"""python3-paramiko's Packetizer over a socket pair with the packet layer's test
program: paramiko sends packets that the program reads, then reads the packets the
program sends back, in each protection paramiko speaks.

Usage: ssh_packet_paramiko.py TESTS_SSH

Keys as in ssh_packet_oracle.py: Fill(n, 11) for cipher keys, Fill(16, 22) for IVs,
Fill(n, 33) for MAC keys, the same in both directions; payloads Fill(length, seed) with
the lengths and seeds of PEER_LENGTHS below (the C++ side has the same table).
"""
import hashlib
import os
import socket
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from paramiko.message import Message
from paramiko.packet import Packetizer

PEER_LENGTHS = [1, 11, 12, 15, 16, 100, 1000, 32000, 70000]

# name: (mode, key bytes, hash, etm)
CONFIGS = {
    "none": (None, 0, None, False),
    "aes128-ctr/hmac-sha2-256": ("ctr", 16, hashlib.sha256, False),
    "aes256-ctr/hmac-sha2-512-etm@openssh.com": ("ctr", 32, hashlib.sha512, True),
    "aes192-cbc/hmac-sha2-256": ("cbc", 24, hashlib.sha256, False),
}


def fill(n, seed):
    return bytes((seed + i * 131 + (i >> 8) * 7) & 0xFF for i in range(n))


def run(exe, name):
    mode, key_len, hash_fn, etm = CONFIGS[name]
    ours, theirs = socket.socketpair()
    ours.settimeout(60)
    packetizer = Packetizer(ours)
    if mode:
        key, iv = fill(key_len, 11), fill(16, 22)
        mac_size = hash_fn().digest_size
        mac_key = fill(mac_size, 33)
        mode_of = (lambda: modes.CTR(iv)) if mode == "ctr" else (lambda: modes.CBC(iv))
        packetizer.set_outbound_cipher(Cipher(algorithms.AES(key), mode_of()).encryptor(), 16, hash_fn,
                                       mac_size, mac_key, sdctr=mode == "ctr", etm=etm)
        packetizer.set_inbound_cipher(Cipher(algorithms.AES(key), mode_of()).decryptor(), 16, hash_fn,
                                      mac_size, mac_key, etm=etm)
    env = dict(os.environ, TESSALY_SSH_PEER_FD=str(theirs.fileno()), TESSALY_SSH_PEER_CONFIG=name)
    proc = subprocess.Popen([exe, "--gtest_brief=1", "--gtest_filter=HxSSH2DataHandlerPeer.*"], env=env,
                            pass_fds=[theirs.fileno()])
    theirs.close()
    try:
        for i, length in enumerate(PEER_LENGTHS):
            packetizer.send_message(Message(fill(length, (i * 37 + length) & 0xFF)))
        for i, length in enumerate(PEER_LENGTHS):
            seed = (i * 37 + length + 1) & 0xFF
            cmd, message = packetizer.read_message()
            got = bytes([cmd]) + message.get_remainder()
            if got != fill(length, seed):
                raise SystemExit("%s: packet %d read by paramiko differs" % (name, i))
        if proc.wait(timeout=120) != 0:
            raise SystemExit("%s: the test program failed" % name)
    finally:
        if proc.poll() is None:
            proc.kill()
        ours.close()
    print("paramiko: %s ok" % name)


def main():
    for name in CONFIGS:
        run(sys.argv[1], name)


if __name__ == "__main__":
    main()
