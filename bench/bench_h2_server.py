"""HTTP/2 requests per second under h2load: examples/h2_server.py against an equivalent asyncio
server written on python3-h2, in the same interpreter and the same run, with nghttpd (C) as the
ceiling this machine reaches.

    python bench/bench_h2_server.py [N]     (h2load -n N -c 10 -m 100; N defaults to 200000)

Every server answers GET / with the same 31-byte text, a content-type, a content-length and a
date. Each figure is the best of two h2load runs. Prints the three rates, our ratio to the
python3-h2 server and our share of nghttpd.
"""

import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BODY = b"hello from corvale over HTTP/2\n"

PEER_SERVER = r'''
import asyncio, email.utils, sys
import h2.config, h2.connection, h2.events

BODY = b"hello from corvale over HTTP/2\n"

class Proto(asyncio.Protocol):
    def connection_made(self, transport):
        self.t = transport
        self.c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.c.local_settings.max_concurrent_streams = 256
        self.c.initiate_connection()
        self.t.write(self.c.data_to_send())

    def data_received(self, data):
        try:
            events = self.c.receive_data(data)
        except Exception:
            self.t.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                self.c.send_headers(ev.stream_id, [
                    (":status", "200"), ("content-type", "text/plain"),
                    ("content-length", str(len(BODY))),
                    ("date", email.utils.formatdate(usegmt=True))])
                self.c.send_data(ev.stream_id, BODY, end_stream=True)
            elif isinstance(ev, h2.events.DataReceived):
                self.c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        self.t.write(self.c.data_to_send())

async def main():
    server = await asyncio.get_running_loop().create_server(Proto, "127.0.0.1", 0)
    print("listening on 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_python(args):
    proc = subprocess.Popen([sys.executable, "-P", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        proc.kill()
        raise RuntimeError(f"server did not start: {line!r}")
    return proc, int(line.rsplit(":", 1)[1])


def start_nghttpd(root):
    exe = shutil.which("nghttpd") or shutil.which("nghttpd", path="/usr/sbin")
    if exe is None:
        return None, None
    port = free_port()
    proc = subprocess.Popen([exe, "--no-tls", "-d", root, str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    return None, None


def rate(h2load, port, path, n):
    best = 0.0
    for _ in range(2):
        out = subprocess.run([h2load, "-n", str(n), "-c", "10", "-m", "100",
                              f"http://127.0.0.1:{port}{path}"],
                             capture_output=True, text=True, timeout=600).stdout
        if f"{n} succeeded" not in out:
            raise RuntimeError(out[-2000:])
        best = max(best, float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1)))
    return best


def stop(proc):
    if proc is None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    h2load = shutil.which("h2load")
    if h2load is None:
        print("h2load is not installed (nghttp2-client): skipped")
        return
    ours, ours_port = start_python([str(ROOT / "examples" / "h2_server.py"), "--port", "0",
                                    "--lifetime", "3600"])
    try:
        ours_rate = rate(h2load, ours_port, "/", n)
    finally:
        stop(ours)
    peer, peer_port = start_python(["-c", PEER_SERVER])
    try:
        peer_rate = rate(h2load, peer_port, "/", n)
    finally:
        stop(peer)
    with tempfile.TemporaryDirectory() as root:
        Path(root, "index.html").write_bytes(BODY)
        ng, ng_port = start_nghttpd(root)
        try:
            ng_rate = rate(h2load, ng_port, "/index.html", n) if ng else None
        finally:
            stop(ng)
    print(f"h2load -n {n} -c 10 -m 100, GET / (31-byte body), best of 2")
    print(f"  examples/h2_server.py (H2Streams)  {ours_rate:10.0f} req/s")
    print(f"  asyncio server on python3-h2       {peer_rate:10.0f} req/s")
    print(f"  ratio ours / python3-h2            {ours_rate / peer_rate:10.2f}x")
    if ng_rate:
        print(f"  nghttpd (C, the ceiling)           {ng_rate:10.0f} req/s")
        print(f"  our share of nghttpd               {100 * ours_rate / ng_rate:9.1f} %")


if __name__ == "__main__":
    main()
