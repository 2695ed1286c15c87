"""The HTTP/2 examples on loopback against real peers: examples/h2_server.py served to curl,
nghttp and h2load; examples/h2_client.py against nghttpd and against the example server.
Bodies far larger than the windows, many concurrent streams, trailers both ways."""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from live_nginx import peer_env

ROOT = Path(__file__).resolve().parents[2]
SERVER = ROOT / "examples" / "h2_server.py"
CLIENT = ROOT / "examples" / "h2_client.py"
WAIT = 30


def need(tool):
    path = shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/usr/bin")
    if path is None:
        if os.environ.get("CI"):
            raise AssertionError(f"{tool} is missing (tools/deps.sh installs it)")
        pytest.skip(f"{tool} is not installed (tools/deps.sh installs it)")
    return path


@pytest.fixture
def server():
    proc = subprocess.Popen([sys.executable, "-P", str(SERVER), "--port", "0", "--lifetime", "60"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("listening on "), (line, proc.stderr.read() if proc.poll() else "")
    port = int(line.rsplit(":", 1)[1])
    yield f"http://127.0.0.1:{port}"
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, proc.stderr.read()
    assert "Traceback" not in proc.stderr.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def nghttpd(tmp_path):
    exe = need("nghttpd")
    (tmp_path / "big.bin").write_bytes(os.urandom(5 << 20))
    (tmp_path / "index.html").write_bytes(b"hello\n")
    port = free_port()
    proc = subprocess.Popen([exe, "--no-tls", "-d", str(tmp_path), str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env())
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    yield f"http://127.0.0.1:{port}", tmp_path
    proc.terminate()
    proc.wait(WAIT)


def run(*cmd, data=None):
    # The peers are not built for a sanitizer runtime that a sanitized run preloads; the
    # Python subprocesses load the module and keep it.
    env = None if cmd[0] == sys.executable else peer_env()
    r = subprocess.run(cmd, capture_output=True, timeout=WAIT * 2, input=data, env=env)
    assert r.returncode == 0, (cmd, r.stdout[-2000:], r.stderr[-2000:])
    return r.stdout


def client(*args):
    out = run(sys.executable, "-P", str(CLIENT), *args).decode()
    return [line.split() for line in out.splitlines()]


def sha(b):
    return hashlib.sha256(b).hexdigest()


# ---- the example server ------------------------------------------------------------------------


def test_curl_get_post_and_a_large_download(server, tmp_path):
    curl = need("curl")
    assert run(curl, "-sS", "--http2-prior-knowledge", server + "/") == (
        b"hello from corvale over HTTP/2\n")
    body = os.urandom(3 << 20)
    (tmp_path / "body").write_bytes(body)
    out = run(curl, "-sS", "--http2-prior-knowledge", "--data-binary", f"@{tmp_path / 'body'}",
              server + "/echo")
    assert out == b"%d %s\n" % (len(body), sha(body).encode())
    assert len(run(curl, "-sS", "--http2-prior-knowledge", server + "/big?n=6000000")) == 6000000
    out = run(curl, "-sS", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
              "--http2-prior-knowledge", server + "/nope")
    assert out == b"404 2"


def test_nghttp_many_concurrent_streams(server):
    nghttp = need("nghttp")
    out = run(nghttp, "-n", "-s", "-m", "120", server + "/", server + "/big?n=2000000").decode()
    lines = [line for line in out.splitlines() if line.strip().split()[:1] and
             line.split()[0].isdigit()]
    assert len(lines) == 240 and all(" 200 " in line for line in lines)


def test_h2load_100_streams_on_one_connection(server):
    h2load = need("h2load")
    out = run(h2load, "-n", "2000", "-c", "1", "-m", "100", server + "/").decode()
    assert "2000 succeeded, 0 failed, 0 errored" in out


def test_example_client_against_the_example_server(server, tmp_path):
    body = os.urandom(4 << 20)
    (tmp_path / "body").write_bytes(body)
    [row] = client(server + "/echo", "--data", str(tmp_path / "body"), "--trailer", "x-check=42")
    expect = b"%d %s\n" % (len(body), sha(body).encode())
    assert row[3:6] == ["200", "bytes", str(len(expect))]
    assert row[7] == sha(expect) and row[8] == "trailers=x-check=42"
    rows = client(server + "/", server + "/big?n=5000000")
    assert [r[5] for r in rows] == ["31", "5000000"]
    assert rows[1][7] == sha(b"x" * 5000000)
    rows = client(server + "/", "--repeat", "150")
    assert len(rows) == 150 and all(r[3] == "200" for r in rows)


# ---- the example client ------------------------------------------------------------------------


def test_example_client_against_nghttpd(nghttpd):
    url, root = nghttpd
    rows = client(url + "/big.bin", url + "/index.html")
    assert rows[0][3] == "200" and rows[0][7] == sha((root / "big.bin").read_bytes())
    assert rows[1][7] == sha(b"hello\n")
    rows = client(url + "/index.html", "--repeat", "150")
    assert len(rows) == 150 and all(r[3] == "200" for r in rows)


def test_sigint_lets_a_download_in_flight_finish():
    curl = need("curl")
    proc = subprocess.Popen([sys.executable, "-P", str(SERVER), "--port", "0", "--lifetime", "60"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().rsplit(":", 1)[1])
    download = subprocess.Popen([curl, "-sS", "--limit-rate", "20M", "--http2-prior-knowledge",
                                 f"http://127.0.0.1:{port}/big?n=20000000"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=peer_env())
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)  # GOAWAY, the shutdown PING, then the final GOAWAY
    out, err = download.communicate(timeout=WAIT)
    assert download.returncode == 0 and len(out) == 20000000, err
    assert proc.wait(WAIT) == 0
