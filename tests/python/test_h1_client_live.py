"""examples/h1_client.py (H1Codec and H1ClientState driven by asyncio) against real servers on
loopback: nginx, configured here in a temporary directory; small socket servers built on h11 for
what nginx cannot show (trailers of an upload, bytes sent on an idle connection); and
examples/h1_server.py. Every response the client read is parsed again by h11 from the same
bytes."""

import asyncio
import hashlib
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import h11
import pytest

from corvale._corvale import HeaderMap, H1UnexpectedMessageError
from live_nginx import needs_nginx, running_nginx
from live_procs import load_example

ROOT = Path(__file__).resolve().parents[2]


client_mod = load_example("h1_client")

def arun(coro, timeout=30):
    """Runs a test coroutine on a new event loop, bounded in time."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


def h11_reads(method, raw, closed):
    """What h11 makes of the bytes of one response: (status, headers, body, trailers)."""
    peer = h11.Connection(h11.CLIENT)
    peer.send(h11.Request(method=method, target="/", headers=[("host", "x")]))
    peer.send(h11.EndOfMessage())
    peer.receive_data(raw)
    if closed:
        peer.receive_data(b"")
    status, headers, body, trailers = None, None, b"", []
    while True:
        ev = peer.next_event()
        if isinstance(ev, h11.Response):
            status, headers = ev.status_code, [(n.decode(), v) for n, v in ev.headers]
        elif isinstance(ev, h11.Data):
            body += bytes(ev.data)
        elif isinstance(ev, h11.EndOfMessage):
            trailers = [(n.decode(), v) for n, v in ev.headers]
            return status, headers, body, trailers
        else:
            raise AssertionError(f"h11 stopped at {ev!r}")


def check_with_h11(method, resp):
    status, headers, body, trailers = h11_reads(method, resp.raw, closed=resp.connection.closed)
    assert status == resp.status
    assert headers == list(resp.headers.items())
    assert body == resp.body
    assert trailers == (list(resp.trailers.items()) if resp.trailers is not None else [])


# ---- nginx -------------------------------------------------------------------------------------

SERVER = """
        root {dir}/www;
        location = /plain { return 200 "hello"; }
        location = /close { keepalive_timeout 0; return 200 "bye"; }
        location = /idle { keepalive_timeout 1s; return 200 "idle"; }
        # Server-side includes drop the length: the body goes out chunked, with a trailer.
        location /ssi/ { ssi on; ssi_types text/plain; add_trailer x-checksum "c0ffee"; }
        location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 16m; }
"""
HTTP = """
    default_type text/plain;
    keepalive_timeout 30s;
"""

PAGE = b"".join(b"line %06d of a page served in chunks\n" % i for i in range(6000))


@pytest.fixture
def nginx(tmp_path):
    (tmp_path / "www" / "ssi").mkdir(parents=True)
    (tmp_path / "www" / "dav").mkdir()
    (tmp_path / "www" / "ssi" / "page.txt").write_bytes(PAGE)
    with running_nginx(tmp_path, SERVER, HTTP) as port:
        yield f"http://127.0.0.1:{port}", tmp_path


@needs_nginx
def test_requests_share_one_kept_alive_connection(nginx):
    base, _ = nginx

    async def main():
        client = client_mod.Client(record=True)
        try:
            got = [await client.request("GET", f"{base}/plain") for _ in range(4)]
            got.append(await client.request("HEAD", f"{base}/plain"))
            got.append(await client.request("GET", f"{base}/plain?q=1"))
            return client.connections_opened, got
        finally:
            await client.aclose()

    opened, got = arun(main())
    assert opened == 1
    conn = got[0].connection
    for resp, method in zip(got, ["GET"] * 4 + ["HEAD", "GET"]):
        assert resp.connection is conn and resp.reused and resp.status == 200
        assert resp.body == (b"" if method == "HEAD" else b"hello")
        assert resp.headers.get("content-length") == b"5"
        check_with_h11(method, resp)
    # Between requests the idle watcher was reading: its read became each next response's
    # first read.
    assert conn.handoffs == len(got) - 1
    assert conn.closed and not conn.busy and conn.error is None


@needs_nginx
def test_chunked_response_with_trailers(nginx):
    base, _ = nginx

    async def main():
        client = client_mod.Client(record=True)
        try:
            first = await client.request("GET", f"{base}/ssi/page.txt")
            second = await client.request("GET", f"{base}/plain")
            return first, second
        finally:
            await client.aclose()

    resp, after = arun(main())
    assert resp.status == 200 and resp.body == PAGE
    assert resp.headers.get("transfer-encoding") == b"chunked"
    assert resp.headers.get("content-length") is None
    assert list(resp.trailers.items()) == [("x-checksum", b"c0ffee")]
    assert resp.raw.count(b"\r\n") > 4  # several chunks, not one
    check_with_h11("GET", resp)
    # The chunked body ended exactly at its last chunk: the connection is reused.
    assert resp.reused and after.connection is resp.connection and after.body == b"hello"


@needs_nginx
@pytest.mark.parametrize("asynchronous", [False, True])
def test_chunked_upload_is_stored_by_nginx(nginx, asynchronous):
    base, root = nginx
    parts = [b"a" * 10, PAGE[:70000], b"", b"z"]

    def chunks():
        yield from parts

    async def achunks():
        for p in parts:
            await asyncio.sleep(0)
            yield p

    async def main():
        client = client_mod.Client(record=True)
        try:
            put = await client.request("PUT", f"{base}/dav/up.bin",
                                       body=achunks() if asynchronous else chunks(),
                                       trailers=HeaderMap([("x-sum", "1")]))
            get = await client.request("GET", f"{base}/dav/up.bin")
            return put, get
        finally:
            await client.aclose()

    put, get = arun(main())
    assert put.status == 201 and put.reused
    assert (root / "www" / "dav" / "up.bin").read_bytes() == b"".join(parts)
    assert get.status == 200 and get.body == b"".join(parts) and get.connection is put.connection
    assert put.connection.writer_finished
    check_with_h11("PUT", put)
    check_with_h11("GET", get)


@needs_nginx
def test_response_with_connection_close(nginx):
    base, _ = nginx

    async def main():
        client = client_mod.Client(record=True)
        try:
            kept = await client.request("GET", f"{base}/plain")
            closing = await client.request("GET", f"{base}/close")
            state = (closing.connection.closed, closing.connection.transport_ref())
            fresh = await client.request("GET", f"{base}/plain")
            return kept, closing, state, fresh, client.connections_opened
        finally:
            await client.aclose()

    kept, closing, (closed, transport), fresh, opened = arun(main())
    assert closing.connection is kept.connection
    assert closing.headers.get("connection") == b"close" and closing.body == b"bye"
    # finish_exchange closed the connection in the same step and handed out its transport.
    assert not closing.reused and closed and transport is None
    assert fresh.connection is not kept.connection and fresh.reused and opened == 2
    check_with_h11("GET", closing)


@needs_nginx
def test_idle_connection_closed_by_nginx_is_seen_by_the_watcher(nginx):
    base, _ = nginx

    async def main():
        client = client_mod.Client(record=True)
        try:
            first = await client.request("GET", f"{base}/idle")
            conn = first.connection
            assert first.reused and conn.has_watcher and not conn.closed
            # nginx closes the idle connection after its 1 s keep-alive timeout; the watcher's
            # read ends and its verdict closes the connection, with no request in flight.
            deadline = time.monotonic() + 10
            while not conn.closed and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            seen = (conn.closed, conn.error, conn.transport_ref(), conn.busy)
            again = await client.request("GET", f"{base}/plain")
            return first, seen, again, client.connections_opened
        finally:
            await client.aclose()

    first, (closed, error, transport, busy), again, opened = arun(main())
    assert closed and error is None and transport is None and not busy
    assert again.connection is not first.connection and again.body == b"hello" and opened == 2
    check_with_h11("GET", first)


# ---- h11 servers -------------------------------------------------------------------------------


class H11Server:
    """A loopback server thread on h11: for each request, `answer(request, body, trailers)`
    gives (status, headers, body) and h11 writes the response."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []
        self.errors = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(20)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        conn.settimeout(20)
        peer = h11.Connection(h11.SERVER)
        req, body = None, b""
        try:
            with conn:
                while True:
                    ev = peer.next_event()
                    if ev is h11.NEED_DATA:
                        peer.receive_data(conn.recv(65536))
                    elif isinstance(ev, h11.Request):
                        req, body = ev, b""
                    elif isinstance(ev, h11.Data):
                        body += bytes(ev.data)
                    elif isinstance(ev, h11.EndOfMessage):
                        trailers = [(n.decode(), v) for n, v in ev.headers]
                        self.seen.append((req, body, trailers))
                        status, headers, out = self.answer(req, body, trailers)
                        wire = peer.send(h11.Response(status_code=status, headers=headers))
                        wire += peer.send(h11.Data(data=out)) + peer.send(h11.EndOfMessage())
                        conn.sendall(wire)
                        peer.start_next_cycle()
                    elif isinstance(ev, h11.ConnectionClosed):
                        return
        except Exception as e:  # reported by the test
            self.errors.append(e)

    def close(self):
        self.sock.close()


def test_chunked_upload_with_trailers_read_by_h11():
    def answer(req, body, trailers):
        return 200, [("content-length", str(len(body)))], body[::-1]

    srv = H11Server(answer)
    parts = [b"one ", b"two ", b"three"]

    async def main():
        client = client_mod.Client(record=True)
        try:
            url = f"http://127.0.0.1:{srv.port}/up"
            up = await client.request("POST", url, body=iter(parts),
                                      trailers=HeaderMap([("x-checksum", "7"), ("x-n", "3")]))
            sized = await client.request("POST", url, body=b"sized")
            return up, sized
        finally:
            await client.aclose()

    try:
        up, sized = arun(main())
    finally:
        srv.close()
    assert not srv.errors
    (req, body, trailers), (req2, body2, trailers2) = srv.seen
    assert dict(req.headers)[b"transfer-encoding"] == b"chunked"
    assert dict(req.headers)[b"trailer"] == b"x-checksum, x-n"
    assert body == b"one two three" and trailers == [("x-checksum", b"7"), ("x-n", b"3")]
    assert up.body == b"eerht owt eno" and up.reused
    assert dict(req2.headers)[b"content-length"] == b"5" and body2 == b"sized"
    assert trailers2 == [] and sized.body == b"dezis" and sized.connection is up.connection
    check_with_h11("POST", up)
    check_with_h11("POST", sized)


def test_bytes_on_an_idle_connection_fail_it():
    # A raw server: it answers, waits until the client is idle, then writes bytes nobody asked
    # for and keeps the connection open.
    pushed = threading.Event()
    with socket.create_server(("127.0.0.1", 0)) as srv:
        srv.settimeout(20)
        port = srv.getsockname()[1]

        def serve():
            conn, _ = srv.accept()
            with conn:
                conn.settimeout(20)
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
                time.sleep(0.2)
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
                pushed.set()
                conn.recv(1)  # until the client closes

        th = threading.Thread(target=serve, daemon=True)
        th.start()

        async def main():
            client = client_mod.Client(record=True)
            try:
                first = await client.request("GET", f"http://127.0.0.1:{port}/")
                conn = first.connection
                deadline = time.monotonic() + 10
                while not conn.is_dead() and time.monotonic() < deadline:
                    await asyncio.sleep(0.02)
                return first, conn.error, conn.closed, conn.transport_ref()
            finally:
                await client.aclose()

        first, error, closed, transport = arun(main())
        th.join(10)
    assert first.reused and first.body == b"ok" and pushed.is_set()
    # The watcher's verdict made the driver fail the connection with the unexpected-message
    # error; failing closed it and handed out its transport.
    assert isinstance(error, H1UnexpectedMessageError) and closed and transport is None
    check_with_h11("GET", first)


# ---- the example server ------------------------------------------------------------------------


class ExampleServer:
    """examples/h1_server.py in its own process on an ephemeral port; it stops by itself after
    a minute in any case."""

    def __init__(self, log_path, *args):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.stopping = False
        self.proc = subprocess.Popen(
            [sys.executable, "-P", str(ROOT / "examples" / "h1_server.py"), "--port", "0",
             "--lifetime", "60", *args],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        first = []
        reader = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(15)
        if not first or not first[0].startswith("listening on 127.0.0.1:"):
            self.stop()
            pytest.fail(f"the example server did not start: {first} {self.log_text()}")
        self.url = f"http://127.0.0.1:{int(first[0].rsplit(':', 1)[1])}"

    def log_text(self):
        return Path(self.log_path).read_text()

    def request_stop(self):
        """Asks for a graceful shutdown, once: a second signal could meet the process after
        its handlers are gone."""
        if not self.stopping and self.proc.poll() is None:
            self.stopping = True
            self.proc.send_signal(signal.SIGTERM)

    def stop(self):
        """Stops the server (gracefully) and returns its exit status."""
        self.request_stop()
        try:
            rc = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait(timeout=15)
        self.log.close()
        return rc


@pytest.fixture
def example_server(tmp_path):
    started = []

    def start(*args):
        srv = ExampleServer(tmp_path / f"server{len(started)}.log", *args)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        srv.stop()


def test_example_server_keeps_one_connection_for_every_kind_of_body(example_server):
    srv = example_server()
    upload = [b"x" * 1000, b"", PAGE[:50000], b"end"]
    sha = hashlib.sha256(b"".join(upload)).hexdigest().encode()

    async def main():
        client = client_mod.Client(record=True)
        try:
            got = [
                ("GET", await client.request("GET", f"{srv.url}/")),
                ("GET", await client.request("GET", f"{srv.url}/chunked")),
                ("POST", await client.request("POST", f"{srv.url}/echo", body=b"sized body")),
                ("PUT", await client.request("PUT", f"{srv.url}/echo", body=iter(upload),
                                             trailers=HeaderMap([("x-sum", sha.decode())]))),
                ("HEAD", await client.request("HEAD", f"{srv.url}/")),
                # Not read by the application: the server drains the body and keeps going.
                ("POST", await client.request("POST", f"{srv.url}/nowhere", body=b"unread")),
                ("GET", await client.request("GET", f"{srv.url}/")),
            ]
            return got, client.connections_opened
        finally:
            await client.aclose()

    got, opened = arun(main())
    assert opened == 1
    conn = got[0][1].connection
    for method, resp in got:
        assert resp.connection is conn and resp.reused, (method, resp)
        check_with_h11(method, resp)
    assert [r.status for _, r in got] == [200, 200, 200, 200, 200, 404, 200]
    assert got[0][1].body == b"hello from corvale\n" and got[4][1].body == b""
    assert got[1][1].body == b"chunk one\nchunk two\nchunk three\n"
    assert got[1][1].headers.get("transfer-encoding") == b"chunked"
    assert got[2][1].body == b"10 %s\n" % hashlib.sha256(b"sized body").hexdigest().encode()
    assert got[3][1].body == b"%d %s\n" % (len(b"".join(upload)), sha)
    assert conn.handoffs == len(got) - 1
    assert "request 7 GET /" in srv.log_text()
    assert srv.stop() == 0


def test_example_server_closing_idle_connections(example_server):
    # The server's head-read watchdog closes a connection that sends no next request in time;
    # its graceful shutdown closes idle connections at once. Both reach the client's watcher.
    srv = example_server("--head-timeout", "0.5")

    async def wait_closed(conn):
        deadline = time.monotonic() + 10
        while not conn.closed and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        return conn.closed, conn.error, conn.transport_ref()

    async def main():
        client = client_mod.Client(record=True)
        try:
            first = await client.request("GET", f"{srv.url}/")
            timed_out = await wait_closed(first.connection)
            second = await client.request("GET", f"{srv.url}/")
            srv.request_stop()
            shut = await wait_closed(second.connection)
            return first, timed_out, second, shut, client.connections_opened
        finally:
            await client.aclose()

    first, timed_out, second, shut, opened = arun(main())
    assert first.reused and second.reused and opened == 2
    assert second.connection is not first.connection
    assert timed_out == (True, None, None) and shut == (True, None, None)
    assert srv.stop() == 0
    assert "head read timed out" in srv.log_text()
