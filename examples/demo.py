"""A tour of corvale._corvale: what a driver does with it, one capability at a time."""
import asyncio
import contextlib
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import corvale._corvale as cv


def section(title):
    print(f"\n== {title}")


def header_map():
    section("HeaderMap: an ordered multi-map of header fields")
    h = cv.HeaderMap({"Content-Type": "text/html"})
    h.add("Set-Cookie", "a=1")
    h.add("Vary", "Accept")
    h.add("set-cookie", "b=2")
    print("map          ", h)
    print("get_all      ", h.get_all("SET-COOKIE"))
    print("len / names  ", len(h), h.keys())
    del h["content-type"]
    print("after delete ", h.keys(), "(the last name moved into the gap)")
    try:
        h.add("bad name", "x")
    except ValueError as e:
        print("refused      ", e)


def vocabulary():
    section("Dialling facts, the Date clock and HTTP/2 error codes")
    for url in ("https://example.test/x", "http://[::1]:8443/", "http://user:pw@h:81/", "h:8080"):
        print(f"uri_parts({url!r:28}) ->", cv.uri_parts(url))
    print("http_date()   ", cv.http_date())
    print("H2Reason(8)   ", cv.H2Reason(8), "== 8:", cv.H2Reason(8) == 8)


def body_decoding():
    section("H1BodyDecoder: a chunked body with trailers, fed in two reads")
    d = cv.H1BodyDecoder("chunked")
    d.feed(b"5\r\nhello\r\n6;ext=1\r\n wor")
    d.feed(b"ld\r\n0\r\nX-Checksum: abc\r\n\r\nNEXT REQUEST")
    pieces = []
    while (piece := d.decode()) is not None:
        pieces.append(piece)
    trailers, leftover = d.finish()
    print("pieces       ", pieces)
    print("trailers     ", trailers)
    print("past the body", leftover, "bytes")
    bad = cv.H1BodyDecoder("chunked")
    bad.feed(b"zz\r\n")
    try:
        bad.decode()
    except cv.H1BodyError as e:
        print("refused      ", e.args)


@contextlib.contextmanager
def example_server_process(name="h1_server.py"):
    """Runs an example server on an ephemeral loopback port; yields its address and, once
    stopped with SIGINT, leaves its log in the returned list."""
    script = Path(__file__).with_name(name)
    server = subprocess.Popen(
        [sys.executable, "-P", str(script), "--port", "0", "--lifetime", "30"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = []
    try:
        listening = server.stdout.readline().strip()
        print("server       ", listening)
        yield (listening.rsplit(" ", 1)[1] if listening.startswith("listening on ") else None), log
    finally:
        server.send_signal(signal.SIGINT)
        try:
            _, err = server.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            _, err = server.communicate()
        log.extend(err.splitlines())


def example_server():
    section("H1ServerState: examples/h1_server.py answers curl over loopback")
    curl = shutil.which("curl")
    if curl is None:
        print("curl is not installed: skipped")
        return
    with example_server_process() as (address, log):
        if address is None:
            return
        r = subprocess.run([curl, "-sv", "--max-time", "10", f"http://{address}/chunked"],
                           capture_output=True, text=True, timeout=20)
        for line in r.stderr.splitlines():
            if line[:2] in ("> ", "< ") and line.strip() not in (">", "<"):
                print("curl         ", line)
        for line in r.stdout.splitlines():
            print("body         ", line)
    for line in log:
        print("server log   ", line)


def example_client():
    section("H1ClientState: examples/h1_client.py talks to the example server, one connection")
    sys.path.insert(0, str(Path(__file__).parent))
    import h1_client

    async def run(address):
        client = h1_client.Client()
        try:
            for method, path, body in (("GET", "/", None), ("GET", "/chunked", None),
                                       ("POST", "/echo", iter([b"sent ", b"in ", b"chunks"]))):
                r = await asyncio.wait_for(
                    client.request(method, f"http://{address}{path}", body=body), 10)
                kind = r.headers.get("transfer-encoding") or b"length"
                print(f"{method:4} {path:9} -> {r.status}, {len(r.body):3} bytes "
                      f"({kind.decode()}), connection {'kept' if r.reused else 'closed'}: "
                      f"{r.body[:40]!r}")
        finally:
            await client.aclose()
        print("connections  ", client.connections_opened)

    with example_server_process() as (address, log):
        if address is not None:
            asyncio.run(run(address))


def example_h2():
    section("H2Streams: examples/h2_server.py and examples/h2_client.py, HTTP/2 over loopback")
    client = Path(__file__).with_name("h2_client.py")
    with example_server_process("h2_server.py") as (address, log):
        if address is None:
            return
        base = f"http://{address}"
        r = subprocess.run([sys.executable, "-P", str(client), base + "/", base + "/big?n=3000000"],
                           capture_output=True, text=True, timeout=30)
        for line in r.stdout.splitlines():
            print("h2 client    ", line)
        curl = shutil.which("curl")
        if curl is not None:
            r = subprocess.run([curl, "-sS", "--http2-prior-knowledge", base + "/"],
                               capture_output=True, text=True, timeout=20)
            print("curl         ", r.stdout.strip())


def main():
    print(f"corvale {cv.__version__} on Python {sys.version.split()[0]}, "
          f"GIL enabled: {sys._is_gil_enabled()}")
    header_map()
    vocabulary()
    body_decoding()
    example_server()
    example_client()
    example_h2()


if __name__ == "__main__":
    main()
