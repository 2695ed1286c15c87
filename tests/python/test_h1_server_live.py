"""examples/h1_server.py, a real asyncio server driving H1Codec and H1ServerState, served on
loopback to Debian's curl and to raw sockets. Every test starts its own server on an ephemeral
port; the server is told to stop by itself after a minute in any case, and each test stops it
with SIGINT and checks that it shut down cleanly."""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from live_nginx import peer_env
from live_procs import LiveProcess

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "h1_server.py"
CURL = shutil.which("curl")

if CURL is None and not os.environ.get("CI"):
    pytest.skip("curl is not installed (tools/deps.sh installs it)", allow_module_level=True)

WAIT = 10.0  # upper bound for anything a test waits for


class LiveServer(LiveProcess):
    def __init__(self, *args):
        super().__init__([sys.executable, "-P", str(EXAMPLE), "--port", "0", "--lifetime", "60",
                          *args], "the example server")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        s.settimeout(WAIT)
        return s


@pytest.fixture
def start():
    servers = []

    def start(*args):
        servers.append(LiveServer(*args))
        return servers[-1]

    yield start
    for s in servers:
        assert s.stop() == 0, s.log
        s.wait_log("stopped")


def curl(*args):
    r = subprocess.run([CURL, "-sS", "--max-time", str(WAIT), *args], capture_output=True,
                       timeout=WAIT + 5, env=peer_env())
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout, r.stderr.decode(errors="replace")


def echo_of(data):
    return b"%d %s\n" % (len(data), hashlib.sha256(data).hexdigest().encode())


def recv_until(sock, marker):
    data = b""
    while marker not in data:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data


def recv_all(sock):
    data = b""
    while piece := sock.recv(65536):
        data += piece
    return data


# ---- curl ------------------------------------------------------------------------------------

def test_keep_alive_reuses_one_connection(start):
    srv = start()
    out, err = curl("-v", srv.url + "/", srv.url + "/chunked", srv.url + "/")
    assert out == b"hello from corvale\nchunk one\nchunk two\nchunk three\nhello from corvale\n"
    assert err.count("Re-using existing connection") == 2
    assert "< transfer-encoding: chunked" in err
    srv.wait_log("conn 1: closed after 3 request(s)")
    assert not any("conn 2" in line for line in srv.log)


def test_chunked_upload(start, tmp_path):
    srv = start()
    data = os.urandom(1 << 20)
    (tmp_path / "up").write_bytes(data)
    out, err = curl("-v", "-H", "Transfer-Encoding: chunked", "--data-binary",
                    f"@{tmp_path / 'up'}", srv.url + "/echo")
    assert "> Transfer-Encoding: chunked" in err
    assert out == echo_of(data)


def test_expect_100_continue(start, tmp_path):
    srv = start()
    data = os.urandom(200_000)
    (tmp_path / "up").write_bytes(data)
    out, err = curl("-v", "-H", "Expect: 100-continue", "--expect100-timeout", str(WAIT),
                    "--data-binary", f"@{tmp_path / 'up'}", srv.url + "/echo")
    assert "< HTTP/1.1 100 Continue" in err
    assert out == echo_of(data)


def test_requests_larger_than_one_read(start, tmp_path):
    srv = start()
    body = os.urandom(5 << 20)
    (tmp_path / "body").write_bytes(body)
    # A head of 150 kB spans several reads of the server's 64 kB.
    (tmp_path / "headers").write_text("X-Big: " + "b" * 150_000 + "\n")
    out, _ = curl("-H", f"@{tmp_path / 'headers'}", "--data-binary", f"@{tmp_path / 'body'}",
                  srv.url + "/echo", "--next", "-H", f"@{tmp_path / 'headers'}", srv.url + "/")
    assert out == echo_of(body) + b"hello from corvale\n"


def test_unread_body_is_drained_and_the_connection_kept(start):
    srv = start()
    out, err = curl("-v", "--data-binary", "x" * 5000, srv.url + "/nowhere", "--next", "-v",
                    srv.url + "/")
    assert out == b"not found\nhello from corvale\n"
    assert "Re-using existing connection" in err
    srv.wait_log("conn 1: closed after 2 request(s)")


# ---- raw sockets -----------------------------------------------------------------------------

def test_client_hangs_up_mid_request(start):
    srv = start()
    with srv.connect() as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
    srv.wait_log("client went away mid-request")
    with srv.connect() as s:
        s.sendall(b"GET / HTT")
    srv.wait_log("conn 2: closed after 0 request(s)")
    # The server goes on serving.
    assert curl(srv.url + "/")[0] == b"hello from corvale\n"


def test_client_hangs_up_during_the_response(start):
    srv = start()
    with srv.connect() as s:
        s.sendall(b"GET /stream?n=500 HTTP/1.1\r\nHost: a\r\n\r\n")
        assert b"tick 0" in recv_until(s, b"tick 0")
    # The watcher's read sees the end of input while the response is still being written.
    srv.wait_log("client went away during the response")
    assert curl(srv.url + "/")[0] == b"hello from corvale\n"


def test_slow_client_hits_the_head_read_timeout(start):
    srv = start("--head-timeout", "0.5")
    with srv.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")  # and never the end of the head
        assert recv_all(s) == b""  # closed by the server
    srv.wait_log("conn 1: head read timed out")
    # An idle keep-alive connection gets the same deadline for its next head; here the head
    # read is the watcher's read.
    with srv.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        reply = recv_all(s)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"hello from corvale\n")
    srv.wait_log("conn 2: head read timed out")


def test_pipelined_requests_are_answered_in_order(start):
    srv = start()
    with srv.connect() as s:
        s.sendall(b"GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        reply = recv_all(s)
    assert reply.count(b"HTTP/1.1 ") == 3
    first, second, third = (reply.index(x) for x in (b"chunk one", b"hello from", b"not found"))
    assert first < second < third
    assert b"connection: close" in reply[second:]
    srv.wait_log("conn 1: closed after 3 request(s)")


def test_malformed_head_gets_the_automatic_status(start):
    srv = start()
    with srv.connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n")
        reply = recv_all(s)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b"connection: close" in reply
    srv.wait_log("bad request head: header_token")


# ---- requests the server refuses ---------------------------------------------------------------

def refused_reply(srv, data, status):
    """Sends `data`, reads until the server closes, and checks the refusal it answered with."""
    with srv.connect() as s:
        s.sendall(data)
        reply = recv_all(s)
    assert b"HTTP/1.1 %d " % status in reply, reply
    assert b"connection: close\r\n" in reply
    return reply


HOST_CASES = [
    # (request head, answered with)
    (b"GET / HTTP/1.1\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhost: b\r\n\r\n", 400),
    (b"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
    (b"GET / HTTP/1.0\r\n\r\n", 200),
    (b"GET / HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n", 200),
    (b"GET / HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n", 200),
]


def test_host_field_rules(start):
    srv = start()
    for head, status in HOST_CASES:
        with srv.connect() as s:
            s.sendall(head)
            reply = recv_all(s)
        # recv_all returned: the server closed the connection in every case.
        version = b"1.0" if head.startswith(b"GET / HTTP/1.0") else b"1.1"
        assert reply.startswith(b"HTTP/%s %d " % (version, status)), (head, reply)
        if status == 400:
            assert reply.endswith(b"Host field\n"), reply
            assert version == b"1.0" or b"connection: close\r\n" in reply, reply
    srv.wait_log("refused with 400: no Host field")
    srv.wait_log("refused with 400: more than one Host field")
    srv.wait_log("refused with 400: invalid Host field")


def test_body_over_the_limit_is_answered_413(start, tmp_path):
    srv = start("--max-body", "1000")
    # A declared length over the limit is refused before any 100 Continue, whatever follows.
    reply = refused_reply(srv, b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n"
                               b"Expect: 100-continue\r\n\r\n", 413)
    assert b"100 Continue" not in reply
    refused_reply(srv, b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n"
                       + b"x" * 5000, 413)
    # A chunked body is refused once it has grown past the limit.
    chunk = b"200\r\n" + b"y" * 512 + b"\r\n"
    refused_reply(srv, b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                       + chunk * 3, 413)
    srv.wait_log("refused with 413: declared body of 5000 bytes")
    srv.wait_log("refused with 413: body over 1000 bytes")
    # curl still sending a large body reads the answer: the close does not reset it.
    (tmp_path / "up").write_bytes(os.urandom(4 << 20))
    out, _ = curl("-w", "%{http_code}", "--data-binary", f"@{tmp_path / 'up'}", srv.url + "/echo")
    assert out.endswith(b"413")
    # A body within the limit is still read.
    assert curl("--data-binary", "z" * 1000, srv.url + "/echo")[0] == echo_of(b"z" * 1000)
    assert not any("error" in line for line in srv.log), srv.log


def test_stalled_body_hits_the_body_read_timeout(start):
    srv = start("--body-timeout", "0.5")
    t0 = time.monotonic()
    reply = refused_reply(srv, b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nx",
                          408)
    assert time.monotonic() - t0 < WAIT
    # Asked for 100 Continue and then sent nothing.
    reply = refused_reply(srv, b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n"
                               b"Expect: 100-continue\r\n\r\n", 408)
    assert reply.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 408 ")
    srv.wait_log("refused with 408: body read timed out")
    # A body that keeps coming, each piece within the deadline, is read.
    with srv.connect() as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n"
                  b"Connection: close\r\n\r\n")
        for piece in (b"ab", b"cd", b"ef"):
            time.sleep(0.2)
            s.sendall(piece)
        assert recv_all(s).endswith(echo_of(b"abcdef"))


def test_graceful_shutdown_on_sigint(start):
    srv = start()
    idle = srv.connect()
    idle.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    assert recv_until(idle, b"hello from corvale\n").endswith(b"hello from corvale\n")
    streaming = subprocess.Popen(
        [CURL, "-sS", "--max-time", str(WAIT), srv.url + "/stream?n=40"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=peer_env())
    try:
        srv.wait_log("GET /stream")
        assert srv.stop() == 0
        out, err = streaming.communicate(timeout=WAIT)
    finally:
        if streaming.poll() is None:
            streaming.kill()
            streaming.wait()
    # The response in flight completed; the idle connection was closed.
    assert streaming.returncode == 0, err
    assert out == b"".join(b"tick %d\n" % i for i in range(40))
    assert idle.recv(100) == b""
    idle.close()
    srv.wait_log("shutting down (2 open connection(s))")
    srv.wait_log("stopped")
