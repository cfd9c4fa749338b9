"""What the benchmarks that set ours beside `openssl speed` share: building the Release
bench tree, reading our programs' "name ns" lines, running `openssl speed -mr` and
naming its rows, and keeping the best of several rounds.

OpenSSL's machine-readable rows become ns per operation under these names:
rsa2048_sign, rsa2048_verify (+F2); ecdsa_p256_sign, ecdsa_p256_verify (+F4, by curve
bits); ecdh_p256, ecdh_x25519 (+F5; 253 bits is X25519); ed25519_sign, ed25519_verify
(+F6); ffdh2048_derive (+F8). An `-evp` run gives evp_bytes_per_s (bytes per second
on the last block size asked). Both sides count processor time (`openssl speed` does
unless told -elapsed), so other load on the machine slows neither.
"""

import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = 3


def build(build_dir, *targets):
    """Configures and builds `targets` in a Release bench tree; returns its bench folder."""
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTESSALY_BENCH=ON", "-DTESSALY_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", *targets, "-j", "4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench")


def run(args, core=None):
    pin = ["taskset", "-c", str(core)] if core is not None else []
    return subprocess.run(pin + list(args), check=True, capture_output=True, text=True, timeout=600).stdout


def ours(args, core=None):
    """Our program's output lines "name ns" as {name: ns}."""
    rows = {}
    for line in run(args, core).splitlines():
        name, ns = line.split()
        rows[name] = float(ns)
    return rows


def openssl(algorithms, seconds, core=None):
    """ns per operation of `openssl speed -mr` for public-key `algorithms`."""
    out = run(["openssl", "speed", "-seconds", str(max(1, round(seconds))), "-mr", *algorithms], core)
    rows = {}
    for line in out.splitlines():
        f = line.split(":")
        if f[0] == "+F2":
            rows[f"rsa{f[2]}_sign"] = 1e9 / float(f[3])
            rows[f"rsa{f[2]}_verify"] = 1e9 / float(f[4])
        elif f[0] == "+F4":
            rows[f"ecdsa_p{f[2]}_sign"] = 1e9 / float(f[3])
            rows[f"ecdsa_p{f[2]}_verify"] = 1e9 / float(f[4])
        elif f[0] == "+F5":
            rows["ecdh_x25519" if f[2] == "253" else f"ecdh_p{f[2]}"] = 1e9 / float(f[3])
        elif f[0] == "+F6":
            rows[f"{f[3].lower()}_sign"] = 1e9 / float(f[4])
            rows[f"{f[3].lower()}_verify"] = 1e9 / float(f[5])
        elif f[0] == "+F8":
            rows[f"ffdh{f[2]}_derive"] = 1e9 / float(f[3])
    return rows


def openssl_evp(cipher, block_bytes, seconds, core=None):
    """Bytes per second of `openssl speed -evp cipher` on `block_bytes`-byte messages."""
    out = run(["openssl", "speed", "-evp", cipher, "-bytes", str(block_bytes), "-seconds",
               str(max(1, round(seconds))), "-mr"], core)
    rows = {}
    for line in out.splitlines():
        if line.startswith("+F:"):
            rows["evp_bytes_per_s"] = float(line.split(":")[3])
    return rows


def best_of(measure_ours, measure_theirs, rounds=ROUNDS, larger_is_better=()):
    """Measures both sides in turns, `rounds` times, keeping each row's best figure (the
    least time, or the most for the names in `larger_is_better`)."""
    best_ours, best_theirs = {}, {}
    for _ in range(rounds):
        for best, rows in ((best_ours, measure_ours()), (best_theirs, measure_theirs())):
            for name, value in rows.items():
                keep = max if name in larger_is_better else min
                best[name] = keep(value, best.get(name, value))
    return best_ours, best_theirs


def print_ratios(best_ours, best_theirs, pairs, width=18):
    """One line per (our name, OpenSSL's name) pair both sides measured: times in us and
    OpenSSL's time over ours (1 means as fast, 0.5 half OpenSSL's speed)."""
    print(f"{'operation':{width}} {'ours us':>9} {'openssl us':>11} {'ratio':>6}")
    for mine, theirs in pairs:
        if mine in best_ours and theirs in best_theirs:
            o, t = best_ours[mine], best_theirs[theirs]
            print(f"{mine:{width}} {o / 1000:9.1f} {t / 1000:11.1f} {t / o:6.2f}")
