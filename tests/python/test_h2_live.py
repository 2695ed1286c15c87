"""examples/h2_client.py and examples/h2_server.py (asyncio drivers of H2Streams) against real
HTTP/2 peers on loopback, all h2c with prior knowledge: the client against Debian's nghttpd and
against the example server; the server against curl and Debian's nghttp. Bodies are several
MiB, far beyond the 64 KiB stream and 1 MiB connection windows, so that every one of them runs
on window updates; one connection carries well over 100 streams at once; trailers go both ways.

Skipped while the module lacks what the examples call on H2Streams (live_procs.H2_DRIVER_API)."""

import asyncio
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from live_nginx import peer_env
from live_procs import (NGHTTPD, WAIT, LiveProcess, load_example, missing_h2_api, start_nghttpd,
                        stop_process)

ROOT = Path(__file__).resolve().parents[2]
MISSING = missing_h2_api()
if MISSING:
    pytest.skip("the module lacks " + ", ".join(MISSING), allow_module_level=True)

CURL, NGHTTP, H2LOAD = shutil.which("curl"), shutil.which("nghttp"), shutil.which("h2load")


def needs(tool, name, package):
    # A missing peer skips, except in CI, where it is a failure.
    return pytest.mark.skipif(tool is None and not os.environ.get("CI"),
                              reason=f"{name} is not installed ({package}, tools/deps.sh)")


client_mod = load_example("h2_client")
HeaderMap = client_mod.HeaderMap

BIG = 5 << 20  # far larger than every window
PATTERN = bytes(range(256)) * 256


def arun(coro, timeout=60):
    """Runs a test coroutine on a new event loop, bounded in time."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


def pattern(n):
    return (PATTERN * (n // len(PATTERN) + 1))[:n]


async def chunked(data, size=100_000, delay=0.0):
    for i in range(0, len(data), size):
        if delay:
            await asyncio.sleep(delay)
        yield data[i:i + size]


@pytest.fixture
def example_server():
    servers = []

    def start(*args):
        servers.append(LiveProcess([sys.executable, "-P", str(ROOT / "examples" / "h2_server.py"),
                                    "--port", "0", "--lifetime", "120", *args],
                                   "examples/h2_server.py"))
        return servers[-1]

    yield start
    for s in servers:
        assert s.stop() == 0, s.log
        s.wait_log("stopped")
        assert not any("Traceback" in line for line in s.log), s.log


@pytest.fixture
def nghttpd(tmp_path):
    """nghttpd serving tmp_path/www (index.html, a 5 MiB file), echoing uploads and adding a
    trailer to every response with a body; yields its port."""
    if NGHTTPD is None:
        pytest.fail("nghttpd is not installed (tools/deps.sh installs nghttp2-server)")
    www = tmp_path / "www"
    www.mkdir()
    (www / "index.html").write_bytes(b"hello from nghttpd\n")
    (www / "big").write_bytes(pattern(BIG))
    proc, port = start_nghttpd(www, "--echo-upload", "--trailer", "x-from: nghttpd",
                               "--max-concurrent-streams", "100")
    try:
        yield port
    finally:
        stop_process(proc, "nghttpd")


async def one_connection(port, work):
    """Runs `work(conn)` on one example-client connection and closes it."""
    conn = await client_mod.connect("127.0.0.1", port)
    try:
        return await work(conn)
    finally:
        await conn.aclose()


# ---- the example client against nghttpd -----------------------------------------------------

@needs(NGHTTPD, "nghttpd", "nghttp2-server")
def test_client_large_bodies_and_trailers_with_nghttpd(nghttpd):
    upload = os.urandom(BIG)

    async def work(conn):
        get = await conn.request("GET", "/big")
        # nghttpd echoes the upload; the request ends with trailers instead of END_STREAM on
        # its last DATA frame.
        post = await conn.request("POST", "/echo", HeaderMap({"content-type": "x/y"}),
                                  chunked(upload), HeaderMap({"x-upload-sha256":
                                                              hashlib.sha256(upload).hexdigest()}))
        return get, post

    get, post = arun(one_connection(nghttpd, work))
    assert get.status == 200 and get.body == pattern(BIG)
    assert get.headers["content-length"] == str(BIG).encode()
    assert list(get.trailers.items()) == [("x-from", b"nghttpd")]
    assert post.status == 200 and post.body == upload
    assert post.trailers["x-from"] == b"nghttpd"


@needs(NGHTTPD, "nghttpd", "nghttp2-server")
def test_client_many_streams_with_nghttpd(nghttpd):
    # 250 requests at once on one connection whose server allows 100 streams: the slots are
    # the limit, and the waiting requests take the ones the finished streams free.
    async def work(conn):
        return await asyncio.gather(*(conn.request("GET", "/") for _ in range(250))), conn

    responses, conn = arun(one_connection(nghttpd, work))
    assert {r.status for r in responses} == {200}
    assert {r.body for r in responses} == {b"hello from nghttpd\n"}
    assert sorted(r.stream_id for r in responses) == list(range(1, 500, 2))
    assert conn.peer_max_concurrent_streams == 100


# ---- the example client against the example server --------------------------------------------

def test_client_and_server_large_bodies_both_ways(example_server):
    srv = example_server()
    upload = os.urandom(BIG + 12345)

    async def work(conn):
        echo = await conn.request("POST", "/echo", None, chunked(upload),
                                  HeaderMap([("x-t", "1"), ("x-t", "2"), ("x-other", "yes")]))
        big = await conn.request("GET", f"/bytes?n={BIG}")
        plain = await conn.request("POST", "/echo", None, upload[:1000])
        # Answered without being read: the server ends the upload with RST_STREAM(NO_ERROR)
        # and the response stands; the connection goes on.
        early = await conn.request("POST", "/nowhere", None, chunked(upload))
        after = await conn.request("GET", "/")
        return echo, big, plain, early, after

    echo, big, plain, early, after = arun(one_connection(srv.port, work))
    assert (early.status, early.body, after.status) == (404, b"not found\n", 200)
    assert echo.status == 200 and echo.body == upload
    assert echo.trailers["x-body-length"] == str(len(upload)).encode()
    assert echo.trailers["x-body-sha256"] == hashlib.sha256(upload).hexdigest().encode()
    assert echo.trailers.get_all("x-echo-x-t") == [b"1", b"2"]
    assert echo.trailers["x-echo-x-other"] == b"yes"
    assert big.status == 200 and big.body == pattern(BIG) and big.trailers is None
    assert plain.body == upload[:1000] and plain.trailers["x-body-length"] == b"1000"
    srv.wait_log("conn 1: stream 5 POST /echo -> 200")


def test_client_and_server_many_concurrent_streams(example_server):
    srv = example_server("--max-streams", "150")
    bodies = [os.urandom(70_000 + i) for i in range(20)]

    async def work(conn):
        gets = [conn.request("GET", "/") for _ in range(200)]
        posts = [conn.request("POST", "/echo", None, b) for b in bodies]
        trailers = [conn.request("GET", "/trailers") for _ in range(10)]
        return await asyncio.gather(*gets, *posts, *trailers), conn

    responses, conn = arun(one_connection(srv.port, work))
    gets, posts, trailers = responses[:200], responses[200:220], responses[220:]
    assert {(r.status, r.body) for r in gets} == {(200, b"hello from corvale\n")}
    assert [r.body for r in posts] == bodies
    assert {(r.body, tuple(r.trailers.items())) for r in trailers} == {
        (b"trailers follow\n", (("x-checksum", b"abc"), ("x-served-by", b"corvale")))}
    assert len({r.stream_id for r in responses}) == 230
    assert conn.peer_max_concurrent_streams == 150
    srv.wait_log("conn 1: closed after 230 request(s)")
    assert not any("conn 2" in line for line in srv.log)


# (server options, client settings): stream windows smaller than the connection's share, then
# a connection window smaller than one stream's, so that senders wait for connection capacity
# and are admitted one at a time in both directions.
WINDOW_SHAPES = {
    "stream-bound": ((), {}),
    "connection-bound": (("--stream-window", "1048576", "--connection-window", "65535"),
                         {"initial_window_size": 1 << 20, "connection_window": 65535}),
}


@pytest.mark.parametrize("shape", WINDOW_SHAPES)
def test_client_and_server_large_bodies_at_once(example_server, shape):
    # Sixteen large bodies share one connection in both directions: the senders take turns,
    # and every byte still arrives where it belongs.
    server_options, client_settings = WINDOW_SHAPES[shape]
    srv = example_server(*server_options)
    uploads = [os.urandom((1 << 20) + i * 4099) for i in range(8)]

    async def work():
        conn = await client_mod.connect("127.0.0.1", srv.port, **client_settings)
        try:
            posts = [conn.request("POST", "/echo", None, chunked(u, 50_000)) for u in uploads]
            gets = [conn.request("GET", f"/bytes?n={(2 << 20) + i}") for i in range(8)]
            return await asyncio.gather(*posts, *gets)
        finally:
            await conn.aclose()

    responses = arun(work())
    assert [r.body for r in responses[:8]] == uploads
    assert [r.body for r in responses[8:]] == [pattern((2 << 20) + i) for i in range(8)]


def test_client_command_line(example_server, tmp_path):
    srv = example_server()
    (tmp_path / "up").write_bytes(b"x" * 300_000)
    r = subprocess.run([sys.executable, "-P", str(ROOT / "examples" / "h2_client.py"),
                        "--repeat", "3", "--data", str(tmp_path / "up"), srv.url + "/sha256"],
                       capture_output=True, text=True, timeout=WAIT * 3)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count(": 200, 72 bytes on stream") == 3
    assert "3 of 3 request(s)" in r.stdout


def test_client_command_line_closes_gracefully_on_sigint(example_server):
    # Four streams at a time: on SIGINT the four in flight finish whole, the rest are not sent.
    srv = example_server("--max-streams", "4")
    client = subprocess.Popen([sys.executable, "-P", str(ROOT / "examples" / "h2_client.py"),
                               "--repeat", "40", f"{srv.url}/bytes?n=20000000"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        srv.wait_log("-> 200")
        client.send_signal(signal.SIGINT)
        out, err = client.communicate(timeout=WAIT * 3)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    done = out.count(": 200, 20000000 bytes on stream")
    assert client.returncode == 1 and "interrupted" in err and "Traceback" not in err, err
    assert 4 <= done < 40 and out.count("failed: ConnectionClosedError('client closing')") \
        == 40 - done, out
    assert f"{done} of 40 request(s)" in out


def test_graceful_shutdown_completes_the_request_in_flight(example_server):
    srv = example_server()
    upload = os.urandom(600_000)

    async def work(conn):
        slow = asyncio.ensure_future(
            conn.request("POST", "/sha256", None, chunked(upload, 100_000, delay=0.2)))
        await asyncio.sleep(0.3)
        srv.proc.send_signal(signal.SIGINT)  # while the upload is still going
        resp = await slow
        # The server's final GOAWAY names the last stream it took: the connection is over.
        await asyncio.wait_for(conn.done.wait(), WAIT)
        return resp, conn.goaway_info()

    resp, goaway = arun(one_connection(srv.port, work))
    assert resp.status == 200
    assert resp.body == b"%d %s\n" % (len(upload), hashlib.sha256(upload).hexdigest().encode())
    assert goaway is not None and goaway[:2] == (1, 0)
    assert srv.proc.wait(timeout=WAIT) == 0  # it exits by itself once the stream is done
    srv.wait_log("shutting down (1 open connection(s))")
    srv.wait_log("conn 1: stream 1 POST /sha256 -> 200")


@needs(CURL, "curl", "curl")
def test_graceful_shutdown_lets_a_download_in_flight_finish(example_server):
    srv = example_server()
    download = subprocess.Popen([CURL, "-sS", "--limit-rate", "20M", "--http2-prior-knowledge",
                                 "--max-time", str(WAIT * 3), f"{srv.url}/bytes?n=20000000"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=peer_env())
    try:
        srv.wait_log("conn 1: open")
        time.sleep(0.3)
        srv.proc.send_signal(signal.SIGINT)  # GOAWAY and the PING, then the final GOAWAY
        out, err = download.communicate(timeout=WAIT * 3)
    finally:
        if download.poll() is None:
            download.kill()
            download.wait()
    assert download.returncode == 0, err
    assert out == pattern(20_000_000)
    assert srv.proc.wait(timeout=WAIT) == 0


# ---- the example server against curl and nghttp -----------------------------------------------

def run_tool(*argv):
    """Runs a peer (curl, nghttp, h2load) to its end; its standard output and error."""
    r = subprocess.run(argv, capture_output=True, timeout=WAIT * 4, env=peer_env())
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout, r.stderr.decode(errors="replace")


@needs(CURL, "curl", "curl")
def test_server_with_curl(example_server, tmp_path):
    srv = example_server()
    upload = os.urandom(BIG)
    (tmp_path / "up").write_bytes(upload)
    curl = (CURL, "-sS", "--http2-prior-knowledge", "--max-time", str(WAIT * 3))
    # One URL per run: curl 7.88 fails a second request on a prior-knowledge connection with
    # "Error in the HTTP2 framing layer", against nghttpd as well.
    out, err = run_tool(*curl, "-v", srv.url + "/")
    assert out == b"hello from corvale\n" and "< HTTP/2 200" in err
    out, err = run_tool(*curl, "-v", srv.url + "/trailers")
    assert out == b"trailers follow\n" and "< HTTP/2 200" in err
    out, _ = run_tool(*curl, "--data-binary", f"@{tmp_path / 'up'}", srv.url + "/sha256")
    assert out == b"%d %s\n" % (BIG, hashlib.sha256(upload).hexdigest().encode())
    out, _ = run_tool(*curl, "--data-binary", f"@{tmp_path / 'up'}", srv.url + "/echo")
    assert out == upload
    out, _ = run_tool(*curl, f"{srv.url}/bytes?n={BIG}")
    assert out == pattern(BIG)
    out, err = run_tool(*curl, "-v", srv.url + "/nowhere")
    assert out == b"not found\n" and "< HTTP/2 404" in err


@needs(NGHTTP, "nghttp", "nghttp2-client")
def test_server_with_nghttp(example_server, tmp_path):
    srv = example_server()
    upload = os.urandom(BIG)
    (tmp_path / "up").write_bytes(upload)
    # An upload ending with a trailer; the echo comes back with its own trailers.
    out, _ = run_tool(NGHTTP, "-v", "-d", str(tmp_path / "up"), "--trailer", "x-up: 42",
                      srv.url + "/echo")
    text = out.decode("latin-1")
    assert f"x-body-sha256: {hashlib.sha256(upload).hexdigest()}" in text
    assert "x-echo-x-up: 42" in text
    assert re.search(r"recv \(stream_id=\d+\) :status: 200", text)
    # 160 streams at once on one connection, half of them 2 MB downloads sharing its window.
    out, _ = run_tool(NGHTTP, "-n", "-s", "-m", "80", srv.url + "/", srv.url + "/bytes?n=2000000")
    rows = re.findall(r"^\s*\d+\s+\+\S+\s+\+\S+\s+\S+\s+(\d{3})\s+(\S+)\s+(\S+)$",
                      out.decode(), re.M)
    # nghttp shows 2000000 bytes as 1M (sizes in whole MiB).
    assert sorted(rows) == [("200", "19", "/")] * 80 + [("200", "1M", "/bytes?n=2000000")] * 80
    out, _ = run_tool(NGHTTP, "-v", srv.url + "/trailers")
    assert re.search(r"recv \(stream_id=\d+\) x-checksum: abc", out.decode())
    assert not any("error" in line for line in srv.log), srv.log


@needs(H2LOAD, "h2load", "nghttp2-client")
def test_server_under_h2load(example_server):
    srv = example_server("--quiet")
    out, _ = run_tool(H2LOAD, "-c", "4", "-m", "100", "-n", "20000", srv.url + "/",
                      srv.url + "/trailers")
    text = out.decode()
    assert "20000 total, 20000 started, 20000 done, 20000 succeeded, 0 failed" in text, text
    assert "status codes: 20000 2xx" in text, text
