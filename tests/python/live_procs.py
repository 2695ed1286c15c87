"""Server processes for the live HTTP/2 tests and the HTTP/2 benchmark: the example server (or
any script that prints "listening on HOST:PORT" and stops on SIGINT) and Debian's nghttpd, each
on an ephemeral loopback port; and what the examples need of H2Streams, so that both skip while
the module lacks it."""

import importlib.util
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from live_nginx import free_port, peer_env, wait_listening

ROOT = Path(__file__).resolve().parents[2]

WAIT = 10.0  # upper bound for a server to start, stop or write a log line

NGHTTPD = shutil.which("nghttpd") or ("/usr/sbin/nghttpd" if os.path.exists("/usr/sbin/nghttpd")
                                      else None)

# The H2Streams methods that examples/h2_driver.py, h2_server.py and h2_client.py call.
H2_DRIVER_API = (
    "begin", "receive", "recv_settings", "recv_ping", "recv_go_away", "recv_headers",
    "recv_data", "recv_window_update", "recv_reset", "accepted", "maybe_goaway_reply",
    "take_pending", "credit_written", "has_pending", "stop_pump", "store_task_handles",
    "take_read_handle", "take_pump_handle", "fail", "conn_error", "is_closed", "is_failed",
    "send_goaway", "begin_graceful_shutdown", "try_claim_slot", "open_stream",
    "send_response_head", "send_data", "send_trailers", "next_capacity_wake", "writer_start",
    "writer_end", "release_writers", "release_capacity", "release_data_frame", "reset_stream",
    "reset_on_error", "aclose_body",
)


def missing_h2_api():
    """What the HTTP/2 examples need and the module does not have yet (empty when complete)."""
    import corvale._corvale as cv

    streams = getattr(cv, "H2Streams", None)
    if streams is None:
        return ["H2Streams"]
    return [f"H2Streams.{name}" for name in H2_DRIVER_API if not hasattr(streams, name)]


def load_example(name):
    """examples/NAME.py as a module, loaded once (the examples are scripts, not a package)."""
    full = f"corvale_examples.{name}"
    if full in sys.modules:
        return sys.modules[full]
    spec = importlib.util.spec_from_file_location(full, ROOT / "examples" / f"{name}.py")
    mod = importlib.util.module_from_spec(spec)
    sys.modules[full] = mod
    spec.loader.exec_module(mod)
    return mod


class LiveProcess:
    """A server started from `argv` that prints "listening on HOST:PORT" on its first line of
    standard output; its standard error is kept line by line as its log."""

    def __init__(self, argv, what="the server"):
        self.what = what
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.log = []
        self.log_lock = threading.Condition()
        first = queue.Queue()
        threading.Thread(target=lambda: first.put(self.proc.stdout.readline()),
                         daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()
        try:
            line = first.get(timeout=WAIT)
        except queue.Empty:
            line = ""
        if not line.startswith("listening on "):
            self.kill()
            raise AssertionError(f"{what} did not start: {line!r} {self.log}")
        self.port = int(line.rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def _read_log(self):
        for line in self.proc.stderr:
            with self.log_lock:
                self.log.append(line.rstrip("\n"))
                self.log_lock.notify_all()

    def wait_log(self, fragment, timeout=WAIT):
        """The first log line holding `fragment`, waiting for it up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.log_lock:
            while True:
                for line in self.log:
                    if fragment in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line with {fragment!r} in {self.log}")
                self.log_lock.wait(left)

    def stop(self):
        """SIGINT; the exit status once the process has ended."""
        return stop_process(self.proc, self.what)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def stop_process(proc, what="the server"):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"{what} did not stop on SIGINT")


def start_nghttpd(htdocs, *options):
    """nghttpd serving `htdocs` in cleartext on a free loopback port: (process, port)."""
    for _ in range(3):  # the free port may be taken before nghttpd binds it
        port = free_port()
        proc = subprocess.Popen([NGHTTPD, "--no-tls", "-d", str(htdocs), *options, str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=peer_env())
        if wait_listening(proc, port, WAIT):
            return proc, port
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise AssertionError("nghttpd did not start")
