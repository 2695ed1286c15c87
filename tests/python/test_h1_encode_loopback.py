"""Heads and bodies encoded here, read by real HTTP/1.1 implementations on loopback: curl as the
client of a server that answers with H1Codec responses, and nginx as a reverse proxy that must
accept H1Codec requests (and the H1Codec responses of the backend behind it)."""

import shutil
import socket
import subprocess
import threading

import h11
import pytest

from corvale._corvale import H1Codec, HeaderMap
from live_nginx import needs_nginx, peer_env, running_nginx


def recv_request(sock, peer):
    """The next request read by h11 on `peer`: (Request, body) or None at the end of input."""
    req, body = None, b""
    while True:
        ev = peer.next_event()
        if ev is h11.NEED_DATA:
            data = sock.recv(65536)
            peer.receive_data(data)
            if not data and req is None:
                return None
            continue
        if isinstance(ev, h11.Request):
            req = ev
        elif isinstance(ev, h11.Data):
            body += bytes(ev.data)
        elif isinstance(ev, h11.EndOfMessage):
            return req, body
        elif isinstance(ev, h11.ConnectionClosed):
            return None


class Responder:
    """A loopback server: h11 reads each request, H1Codec encodes the answer that `routes` gives
    for its target: (status, headers, kwargs, chunks, trailers)."""

    def __init__(self, routes, **codec_config):
        self.routes = routes
        self.config = codec_config
        self.connections = 0
        self.requests = []
        self.errors = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        codec = H1Codec(**self.config)
        leftover = b""
        try:
            with conn:
                while True:
                    # h11 only reads here; a fresh reader per request takes the bytes that the
                    # previous one read past its request.
                    peer = h11.Connection(h11.SERVER)
                    if leftover:
                        peer.receive_data(leftover)
                    got = recv_request(conn, peer)
                    if got is None:
                        return
                    req, body = got
                    self.requests.append((req, body))
                    status, headers, kwargs, chunks, trailers = self.routes[req.target.decode()]
                    codec.reset()
                    # The request was read by h11: the codec learns its method the way a client
                    # codec records it, which is what frames a response to HEAD or CONNECT.
                    codec.serialize_request(req.method.decode(), "/")
                    http10 = req.http_version == b"1.0"
                    wire = codec.serialize_response(status, HeaderMap(headers), http10=http10, **kwargs)
                    for c in chunks:
                        wire += codec.serialize_data(c)
                    wire += codec.serialize_trailers(HeaderMap(trailers)) if trailers else codec.serialize_end()
                    conn.sendall(wire)
                    if codec.response_is_last or codec.response_close_delimited:
                        return
                    leftover = bytes(peer.trailing_data[0])
        except Exception as e:  # reported by the test
            self.errors.append(e)

    def close(self):
        self.sock.close()


needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")

BIG = bytes(range(256)) * 400

ROUTES = {
    "/length": (200, [("content-type", "application/octet-stream")], {"content_length": len(BIG)},
                [BIG[:1000], BIG[1000:]], None),
    "/chunked": (200, [("trailer", "x-checksum")], {"chunked": True},
                 [b"a" * 26, BIG, b"z"], [("x-checksum", "99"), ("x-undeclared", "1")]),
    "/head": (200, [("etag", '"e"')], {"content_length": 10}, [b"0123456789"], None),
    "/empty": (204, [], {}, [], None),
    "/gone": (410, [("x-why", "gone")], {"keep_alive": False, "content_length": 3}, [b"bye"], None),
    "/stream": (200, [], {"chunked": True}, [b"first ", b"second"], None),
}


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30,
                          env=peer_env())


@needs_curl
@pytest.mark.parametrize("title", [False, True])
def test_curl_reads_responses_on_one_connection(tmp_path, title):
    srv = Responder(ROUTES, title_case_headers=title)
    try:
        base = f"http://127.0.0.1:{srv.port}"
        out = [tmp_path / f"o{i}" for i in range(3)]
        hdr = tmp_path / "headers"
        r = curl("-D", str(hdr), f"{base}/length", "-o", str(out[0]), f"{base}/chunked",
                 "-o", str(out[1]), f"{base}/empty", "-o", str(out[2]))
        assert r.returncode == 0, r.stderr
        assert out[0].read_bytes() == BIG
        assert out[1].read_bytes() == b"a" * 26 + BIG + b"z"
        assert out[2].read_bytes() == b""
        headers = hdr.read_bytes().lower()
        # curl hands the trailer section to its header output after the chunked body.
        assert b"x-checksum: 99\r\n" in headers and b"x-undeclared" not in headers
        assert srv.connections == 1 and len(srv.requests) == 3
        assert not srv.errors
    finally:
        srv.close()


@needs_curl
def test_curl_head_close_and_http10(tmp_path):
    srv = Responder(ROUTES)
    try:
        base = f"http://127.0.0.1:{srv.port}"
        r = curl("-I", f"{base}/head")
        assert r.returncode == 0, r.stderr
        assert b"content-length: 10\r\n" in r.stdout.lower() and r.stdout.endswith(b"\r\n\r\n")
        r = curl("-i", f"{base}/gone")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(b"HTTP/1.1 410 Gone\r\n") and r.stdout.endswith(b"\r\n\r\nbye")
        assert b"connection: close\r\n" in r.stdout
        # An HTTP/1.0 client: the unsized body ends when the server closes.
        r = curl("-0", "-i", f"{base}/stream")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(b"HTTP/1.0 200 OK\r\n") and r.stdout.endswith(b"first second")
        assert b"transfer-encoding" not in r.stdout.lower()
        assert not srv.errors
    finally:
        srv.close()


# ---- nginx as a reverse proxy ----------------------------------------------------------------


PROXY = """
        location / {
            proxy_pass http://127.0.0.1:%d;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }
"""


@pytest.fixture
def nginx(tmp_path):
    backend_routes = {}
    backend = Responder(backend_routes)
    try:
        with running_nginx(tmp_path, PROXY % backend.port) as port:
            yield port, backend, backend_routes
    finally:
        backend.close()


def h11_read_response(sock, method):
    peer = h11.Connection(h11.CLIENT)
    peer.send(h11.Request(method=method, target="/", headers=[("host", "x")]))
    peer.send(h11.EndOfMessage())
    resp, body = None, b""
    while True:
        ev = peer.next_event()
        if ev is h11.NEED_DATA:
            peer.receive_data(sock.recv(65536))
            continue
        if isinstance(ev, h11.Response):
            resp = ev
        elif isinstance(ev, h11.Data):
            body += bytes(ev.data)
        elif isinstance(ev, h11.EndOfMessage):
            return resp, body


NGINX_CASES = [
    # (method, target, headers, kwargs, chunks, trailers, backend answer)
    ("POST", "/chunked", [("host", "x"), ("trailer", "x-t")], {"chunked": True},
     [b"a" * 26, BIG, b"!"], [("x-t", "1")],
     (200, [("x-served", "1")], {"chunked": True}, [b"chunked ", b"answer"], None)),
    ("PUT", "/length", [("host", "x")], {"content_length": 5}, [b"he", b"llo"], None,
     (201, [], {"content_length": 4}, [b"made"], None)),
    ("POST", "/declared", [("host", "x"), ("content-length", "3")], {}, [b"abc"], None,
     (200, [], {}, [], None)),
    ("PATCH", "/bogus-length", [("host", "x"), ("content-length", "1, 2")], {"chunked": True},
     [b"xyz"], None, (200, [], {"content_length": 2}, [b"ok"], None)),
    ("GET", "http://x/absolute?q=1", [("host", "x")], {}, [], None,
     (200, [], {"content_length": 3}, [b"abs"], None)),
    ("HEAD", "/head", [("host", "x")], {}, [], None,
     (200, [], {"content_length": 7}, [b"ignored"], None)),
]


@needs_nginx
def test_nginx_accepts_requests_on_one_connection(nginx):
    port, backend, routes = nginx
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        c = H1Codec()
        for method, target, headers, kwargs, chunks, trailers, answer in NGINX_CASES:
            path = target.split("://x", 1)[-1].split("?")[0]
            routes[path + ("?q=1" if "?" in target else "")] = answer
            wire = c.serialize_request(method, target, HeaderMap(headers), **kwargs)
            for chunk in chunks:
                wire += c.serialize_data(chunk)
            wire += c.serialize_trailers(HeaderMap(trailers)) if trailers else c.serialize_end()
            sock.sendall(wire)
            resp, body = h11_read_response(sock, method)
            assert resp.status_code == answer[0], (target, resp)
            expect = b"" if method == "HEAD" else b"".join(answer[3])
            assert body == expect, target
            req, got = backend.requests[-1]
            assert req.method == method.encode()
            assert got == b"".join(chunks), target
    assert len(backend.requests) == len(NGINX_CASES)
    assert not backend.errors
