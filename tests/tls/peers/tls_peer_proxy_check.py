#!/usr/bin/env python3
"""Runs tls_peer connect through real proxies to openssl s_server -rev on 127.0.0.1:
microsocks and danted (SOCKS 5) and tinyproxy (HTTP CONNECT), each that is installed.
The server's certificate names localhost and is checked against our own CA; the
reply must come back reversed. A proxy that is not installed is reported and
skipped; none at all is a failure.

Usage: tls_peer_proxy_check.py PATH_TO_TLS_PEER"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from childio import ChildOutput, Silent  # noqa: E402
from freeport import free_port  # noqa: E402

PEER = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_port(port, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_server(tmp, port):
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert",
                               os.path.join(tmp, "localhost.crt"), "-key", os.path.join(tmp, "localhost.key"),
                               "-rev", "-naccept", "1"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        ChildOutput(server.stdout, "openssl s_server").until(b"ACCEPT", 30)
    except Silent as e:
        server.kill()
        server.wait(10)
        raise RuntimeError("s_server did not start: %s" % e) from None
    return server


def proxies(tmp):
    """(name, command, url kind, proxy port) for each installed proxy."""
    found = []
    if shutil.which("microsocks"):
        p = free_port()
        found.append(("microsocks", [shutil.which("microsocks"), "-i", "127.0.0.1", "-p", str(p)], "socks5", p))
    danted = shutil.which("danted") or (os.path.exists("/usr/sbin/danted") and "/usr/sbin/danted")
    if danted:
        p = free_port()
        conf = os.path.join(tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                    "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                    "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n" % p)
        found.append(("danted", [danted, "-f", conf, "-N", "1", "-p", os.path.join(tmp, "danted.pid")],
                      "socks5", p))
    if shutil.which("tinyproxy"):
        p = free_port()
        conf = os.path.join(tmp, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\n"
                    "Allow 127.0.0.1\n" % p)
        found.append(("tinyproxy", [shutil.which("tinyproxy"), "-d", "-c", conf], "http", p))
    return found


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "ssl_client_peers.py"), tmp, "1", "1"], check=True,
                       stdout=subprocess.DEVNULL)
        found = proxies(tmp)
        if not found:
            print("FAIL no proxy installed (microsocks, dante-server, tinyproxy; scripts/deps.sh)")
            return 1
        # Each proxy once; the reading mode alternates (background reading through danted).
        for name, command, kind, proxy_port in found:
            for extra in ([["--async"]] if name == "danted" else [[]]):
                label = " ".join([name] + extra)
                port = free_port()
                server = start_server(tmp, port)
                proxy = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                try:
                    if not wait_port(proxy_port):
                        raise RuntimeError("the proxy did not start")
                    out = subprocess.run([PEER, "connect", "localhost", str(port), "--ca",
                                          os.path.join(tmp, "ca.crt"), "--proxy",
                                          "%s://127.0.0.1:%d" % (kind, proxy_port)] + extra,
                                         input=b"through the proxy\n", stdout=subprocess.PIPE, timeout=60)
                    text = out.stdout.decode(errors="replace")
                    ok = out.returncode == 0 and text.startswith("tls 1.2 ") and "yxorp eht hguorht" in text
                except Exception as e:  # noqa: BLE001 - reported as the case's failure
                    ok, text = False, str(e)
                finally:
                    proxy.terminate()
                    server.kill()
                    for p in (proxy, server):
                        try:
                            p.wait(10)
                        except subprocess.TimeoutExpired:
                            p.kill()
                print("%s %s" % ("ok  " if ok else "FAIL", label))
                if not ok:
                    print(text)
                    failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
