#!/usr/bin/python3
"""Hub records of a three-argument invocation (an integer, a string and a double)
written and read per second, ours beside the npm hub client's JsonHubProtocol
(writeMessage, parseMessages). Ours runs in bench_hub (a Release build with
-DTESSALY_BENCH=ON); ours reads with argument binding, the peer with JSON.parse and
its checks. Ratios are ours / peer (above 1 means we are faster).

Run:  /usr/bin/python3 bench/hub_vs_peer.py [build/release/bench/bench_hub] [COUNT]
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DIST = os.path.join(HERE, "..", "tests", "servers", "node_modules", "@microsoft", "signalr", "dist", "cjs")

PEER = r"""
const path = require("path");
const dist = process.argv[1];
const n = Number(process.argv[2]);
const { JsonHubProtocol } = require(path.join(dist, "JsonHubProtocol.js"));
const { NullLogger } = require(path.join(dist, "Loggers.js"));
const p = new JsonHubProtocol();
const m = { type: 1, invocationId: "1", target: "Send", arguments: [42, "hello world", 3.5] };
let record = "";
let t = process.hrtime.bigint();
for (let i = 0; i < n; i++) record = p.writeMessage(m);
const write = n / (Number(process.hrtime.bigint() - t) / 1e9);
t = process.hrtime.bigint();
for (let i = 0; i < n; i++) {
    if (p.parseMessages(record, NullLogger.instance)[0].arguments.length !== 3) process.exit(1);
}
const read = n / (Number(process.hrtime.bigint() - t) / 1e9);
console.log(`${write.toFixed(0)} ${read.toFixed(0)} ${Buffer.byteLength(record)}`);
"""


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "release", "bench", "bench_hub")
    count = sys.argv[2] if len(sys.argv) > 2 else "200000"
    ours = subprocess.run([program, count], capture_output=True, text=True, check=True, timeout=600).stdout.split()
    peer = subprocess.run(["node", "-e", PEER, DIST, count], capture_output=True, text=True, check=True,
                          timeout=600).stdout.split()
    print("three-argument invocation, %s records of %s bytes (peer %s)" % (count, ours[2], peer[2]))
    print("%-6s %14s %14s %8s" % ("", "ours/s", "peer/s", "ratio"))
    for i, name in enumerate(["write", "read"]):
        o, p = float(ours[i]), float(peer[i])
        print("%-6s %14.0f %14.0f %8.2f" % (name, o, p, o / p))
    return 0


if __name__ == "__main__":
    sys.exit(main())
