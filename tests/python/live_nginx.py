"""Runs nginx for a test: configured in the test's temporary directory, in the foreground, on an
ephemeral loopback port, and stopped when the test ends. Also the environment every independent
peer (nginx, curl) runs in."""

import contextlib
import os
import shutil
import socket
import subprocess
import time

import pytest

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)

# Without nginx the tests are skipped, except in CI, where a missing nginx is a failure.
needs_nginx = pytest.mark.skipif(NGINX is None and not os.environ.get("CI"),
                                 reason="nginx is not installed")

CONF = """
daemon off;
master_process off;
{user}
worker_processes 1;
error_log {dir}/error.log info;
pid {dir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
{http}
    server {{
        listen 127.0.0.1:{port};
{server}
    }}
}}
"""


def peer_env():
    """os.environ without the sanitizer runtime that a sanitized run (make sanitize, make tsan)
    preloads into the interpreter: the peers are not built for it. Python subprocesses that load
    the module keep the plain environment."""
    env = dict(os.environ)
    runtime = env.pop("CORVALE_SANITIZER_PRELOAD", None)
    if runtime and "LD_PRELOAD" in env:
        rest = [p for p in env["LD_PRELOAD"].replace(":", " ").split() if p != runtime]
        if rest:
            env["LD_PRELOAD"] = " ".join(rest)
        else:
            del env["LD_PRELOAD"]
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(proc, port, timeout):
    """True once `port` on loopback accepts a connection while `proc` still runs; False when
    the process ends or `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


@contextlib.contextmanager
def running_nginx(tmp_path, server, http=""):
    """Yields the port of an nginx whose single server block holds `server` (and whose http
    block also holds `http`); `{dir}` in either stands for `tmp_path`."""
    if NGINX is None:
        pytest.fail("nginx is not installed (tools/deps.sh installs nginx-light)")
    user = "user root;" if os.geteuid() == 0 else ""
    err = ""
    for _ in range(3):  # the free port may be taken before nginx binds it
        port = free_port()
        conf = tmp_path / "nginx.conf"
        conf.write_text(CONF.format(dir=tmp_path, port=port, user=user,
                                    http=http.replace("{dir}", str(tmp_path)),
                                    server=server.replace("{dir}", str(tmp_path))))
        proc = subprocess.Popen([NGINX, "-p", str(tmp_path), "-c", str(conf)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=peer_env())
        if wait_listening(proc, port, 10):
            break
        proc.kill()
        err = proc.communicate(timeout=10)[1].decode(errors="replace")
    else:
        pytest.fail(f"nginx did not start: {err}")
    try:
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
