"""HTTP/2 requests per second served over loopback: examples/h2_server.py against an equivalent
asyncio server on python3-h2 (bench/peers/h2py_server.py), both on this interpreter, with
Debian's nghttpd (one worker, a C server) as the ceiling.

h2load puts the same load on each: h2c with prior knowledge, 10 connections, 100 streams in
flight on each, GET / answered with a 19-byte text. The two Python servers take turns, round
after round, so that a change in the machine's load strikes both alike; each figure is the best
round. Printed: requests per second of each, the ratio of ours to python3-h2 (the target is at
least 5) and our share of nghttpd's.

    BENCH_H2_REQUESTS=200000 BENCH_H2_ROUNDS=3 python bench/bench_h2_server.py

Skips with a message while the module has no H2Streams to drive, or h2load is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from live_procs import (  # noqa: E402
    NGHTTPD, LiveProcess, missing_h2_api, start_nghttpd, stop_process)

OURS = ROOT / "examples" / "h2_server.py"
PEER = ROOT / "bench" / "peers" / "h2py_server.py"
BODY = b"hello from corvale\n"

REQUESTS = int(os.environ.get("BENCH_H2_REQUESTS", "100000"))
ROUNDS = int(os.environ.get("BENCH_H2_ROUNDS", "3"))
CONNECTIONS, STREAMS = 10, 100
RUN_TIMEOUT = 300.0  # one h2load run, at the slowest server


def h2load(binary, port, n):
    """Requests per second of one run; every request must have succeeded with a 2xx."""
    r = subprocess.run([binary, "-c", str(CONNECTIONS), "-m", str(STREAMS), "-n", str(n),
                        f"http://127.0.0.1:{port}/"],
                       capture_output=True, text=True, timeout=RUN_TIMEOUT)
    out = r.stdout
    rps = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    codes = re.search(r"status codes: (\d+) 2xx", out)
    if r.returncode != 0 or not (rps and done and codes) or int(done.group(1)) != n \
            or int(codes.group(1)) != n:
        raise RuntimeError(f"h2load run failed (exit {r.returncode}):\n{out}{r.stderr}")
    return float(rps.group(1))


def served(argv, what, binary, n):
    server = LiveProcess(argv, what)
    try:
        return h2load(binary, server.port, n)
    finally:
        server.stop()


def main():
    missing = missing_h2_api()
    if missing:
        print("skipped: the module lacks " + ", ".join(missing)
              + " (examples/h2_server.py needs them)")
        return 0
    binary = shutil.which("h2load")
    if binary is None:
        print("skipped: h2load is not installed (tools/deps.sh installs nghttp2-client)")
        return 0
    py = sys.executable
    ours_argv = [py, "-P", str(OURS), "--port", "0", "--quiet", "--lifetime", "900"]
    peer_argv = [py, "-P", str(PEER), "--port", "0", "--lifetime", "900"]
    print(f"h2load -c {CONNECTIONS} -m {STREAMS} -n {REQUESTS}, GET / ({len(BODY)} bytes), "
          f"best of {ROUNDS} rounds, Python {sys.version.split()[0]} (GIL enabled: "
          f"{sys._is_gil_enabled()})")
    ours, peer = [], []
    for i in range(ROUNDS):
        ours.append(served(ours_argv, "examples/h2_server.py", binary, REQUESTS))
        peer.append(served(peer_argv, "the python3-h2 server", binary, REQUESTS))
        print(f"  round {i + 1}: corvale {ours[-1]:10.0f} req/s   python3-h2 {peer[-1]:10.0f} "
              f"req/s", flush=True)
    best_ours, best_peer = max(ours), max(peer)
    print(f"examples/h2_server.py      {best_ours:10.0f} req/s")
    print(f"python3-h2 asyncio server  {best_peer:10.0f} req/s")
    print(f"ratio corvale / h2         {best_ours / best_peer:10.2f}x (target >= 5x)")
    if NGHTTPD is None:
        print("nghttpd is not installed (tools/deps.sh installs nghttp2-server): no ceiling")
        return 0
    with tempfile.TemporaryDirectory() as htdocs:
        (Path(htdocs) / "index.html").write_bytes(BODY)
        proc, port = start_nghttpd(htdocs)
        try:
            ceiling = max(h2load(binary, port, REQUESTS) for _ in range(ROUNDS))
        finally:
            stop_process(proc, "nghttpd")
    print(f"nghttpd (1 worker, C)      {ceiling:10.0f} req/s")
    print(f"corvale share of nghttpd   {100 * best_ours / ceiling:10.1f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
