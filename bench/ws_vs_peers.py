#!/usr/bin/python3
"""WebSocket echo against one npm ws echo server on 127.0.0.1: round trips per second
of 100-byte binary messages (send, wait for the echo) and megabytes per second of
1 MiB messages sent and read back whole, ours (bench_ws, a Release build with
-DTESSALY_BENCH=ON) beside the npm ws client and the python3-websockets client, over
"ws:" and then over "wss:" (a test certificate made with openssl; the clients skip
its check, which costs nothing after the handshake). Each figure is the best of three
rounds over one connection. Ratios are ours / peer (above 1 means we are faster).
Never part of the test run.

Run:  /usr/bin/python3 bench/ws_vs_peers.py [build/release/bench/bench_ws] [ROUNDS] [LARGE_COUNT]
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "websocket", "ws_echo_node.js")
CERTS = os.path.join(HERE, "..", "tests", "websocket", "ws_tls_certs.py")
WS = os.path.join(HERE, "..", "tests", "servers", "node_modules", "ws")
SMALL = 100
LARGE = 1 << 20

NODE_CLIENT = r"""
const WebSocket = require(process.argv[1]);
const [url, rounds, small, count, large] = process.argv.slice(2);
const ws = new WebSocket(url, { maxPayload: 256 * 1024 * 1024, rejectUnauthorized: false });
const wait = () => new Promise((resolve) => ws.once('message', resolve));
async function best(n, msg) {
    let bestS = 1e30;
    for (let r = 0; r < 3; r++) {
        const t = process.hrtime.bigint();
        for (let i = 0; i < n; i++) {
            const p = wait();
            ws.send(msg);
            const got = await p;
            if (got.length !== msg.length) process.exit(1);
        }
        bestS = Math.min(bestS, Number(process.hrtime.bigint() - t) / 1e9);
    }
    return bestS;
}
ws.on('open', async () => {
    const s = await best(Number(rounds), Buffer.alloc(Number(small), 97));
    const l = await best(Number(count), Buffer.alloc(Number(large), 98));
    console.log(`roundtrips_per_s ${(Number(rounds) / s).toFixed(0)}`);
    console.log(`mb_per_s ${(Number(large) * Number(count) / l / 1e6).toFixed(1)}`);
    ws.close(1000);
});
"""

PYTHON_CLIENT = r"""
import asyncio, ssl, sys, time
import websockets

async def main(url, rounds, small, count, large):
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, max_size=None, ping_interval=None, compression=None,
                                  ssl=context) as ws:
        async def best(n, msg):
            b = 1e30
            for _ in range(3):
                t = time.perf_counter()
                for _ in range(n):
                    await ws.send(msg)
                    got = await ws.recv()
                    if len(got) != len(msg):
                        sys.exit(1)
                b = min(b, time.perf_counter() - t)
            return b
        s = await best(rounds, b"a" * small)
        l = await best(count, b"b" * large)
        print("roundtrips_per_s %.0f" % (rounds / s))
        print("mb_per_s %.1f" % (large * count / l / 1e6))

asyncio.run(main(sys.argv[1], *map(int, sys.argv[2:6])))
"""


def figures(argv):
    out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=600).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if line.strip())}


def run(program, rounds, count, scheme, server_args):
    server = subprocess.Popen(["node", SERVER] + server_args, stdout=subprocess.PIPE, text=True)
    try:
        url = "%s://127.0.0.1:%s/" % (scheme, server.stdout.readline().strip())
        args = [url, rounds, str(SMALL), count, str(LARGE)]
        ours = figures([program] + args + (["--trust"] if scheme == "wss" else []))
        peers = [("npm ws", figures(["node", "-e", NODE_CLIENT, WS] + args)),
                 ("python3-websockets", figures(["/usr/bin/python3", "-c", PYTHON_CLIENT] + args))]
    finally:
        server.terminate()
        server.wait(10)
    print("%s: echo on the npm ws server, %s round trips of %d bytes, %s messages of %d bytes" %
          (scheme, rounds, SMALL, count, LARGE))
    print("  %-30s %14s %10s" % ("client", "round trips/s", "MB/s"))
    print("  %-30s %14.0f %10.1f" % ("ours", ours["roundtrips_per_s"], ours["mb_per_s"]))
    for name, f in peers:
        print("  %-30s %14.0f %10.1f" % (name, f["roundtrips_per_s"], f["mb_per_s"]))
    for name, f in peers:
        print("  %-30s %14.2f %10.2f" % ("ratio ours / " + name, ours["roundtrips_per_s"] / f["roundtrips_per_s"],
                                         ours["mb_per_s"] / f["mb_per_s"]))


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "release", "bench", "bench_ws")
    rounds = sys.argv[2] if len(sys.argv) > 2 else "5000"
    count = sys.argv[3] if len(sys.argv) > 3 else "50"
    run(program, rounds, count, "ws", [])
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["/usr/bin/python3", CERTS, d], check=True, capture_output=True, timeout=120)
        run(program, rounds, count, "wss", ["--tls", os.path.join(d, "server.crt"), os.path.join(d, "server.key")])
    return 0


if __name__ == "__main__":
    sys.exit(main())
