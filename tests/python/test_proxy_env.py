"""ProxyMatcher.from_env: one table of environments and URLs against the proxy chosen, checked
against our matcher and against two independent peers, the standard library's urllib.request
(its environment reader and proxy_bypass_environment) and curl (run with the same variables
against loopback listeners that only record which of them was used as the proxy).

Each row names, per peer, either SAME (the peer must choose what we choose) or the reason the
rules differ (the peer must then choose differently, so the list of differences stays true).

Where the rules differ, and why:
- Upper or lower case. We prefer the upper-case variable, and an empty upper-case variable
  hides the lower-case one; urllib prefers the lower-case one and skips empty values; curl reads
  only the lower-case http_proxy and prefers the lower-case form of the others.
- CGI (REQUEST_METHOD set). We trust no proxy variable at all, since the web server's
  environment is shaped by the client's request; urllib forgets only the upper-case HTTP_PROXY
  (the "Proxy:" header spelled as a variable), curl knows nothing of CGI.
- Fallback. ALL_PROXY serves http and https for us and for curl; urllib has no fallback (it
  reads all_proxy as the proxy of a scheme named "all").
- Addresses. We and curl compare address entries as addresses and networks (CIDR); urllib
  compares texts, so it has no networks and never matches a bracketed IPv6 host. curl compares
  an IPv6 entry with the host's text, so "::0:1" does not cover [::1] there.
- A "*" entry inside a longer list bypasses every host for us; urllib and curl honour "*" only
  as the whole list.
- Ports. An entry such as "a.test:8080" matches nothing for us; urllib also compares the entry
  with host:port and bypasses.
- Schemes. We answer only for http and https destinations; curl sends every protocol it speaks
  (ftp here) through ALL_PROXY. A proxy value with an unsupported scheme counts as unset for us
  and falls back; urllib uses it as it stands, curl refuses the transfer.
"""

import os
import shutil
import socket
import subprocess
import threading
import urllib.request
from urllib.parse import urlsplit

import pytest

from corvale._corvale import ProxyMatcher

SAME = None
VARS = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
        "NO_PROXY", "no_proxy", "REQUEST_METHOD"]
CASE = "upper or lower case preference"
CGI = "CGI context"
FALLBACK = "no ALL_PROXY fallback"
ADDR = "address and network entries"
STAR = "'*' only as the whole list"
PORT = "entry compared with host:port"
SCHEME = "scheme rules"
V6TEXT = "IPv6 entry compared as text"

P1 = "http://{p1}"
# (env, url, chosen proxy or None, urllib, curl). {p1} {p2} {p3} stand for the proxies' loopback
# addresses, {d} for a destination port where nothing listens.
TABLE = [
    ({"http_proxy": P1}, "http://a.test:{d}/", "p1", SAME, SAME),
    ({"http_proxy": "{p1}"}, "http://a.test:{d}/", "p1", SAME, SAME),
    ({"http_proxy": P1}, "HTTP://a.test:{d}/", "p1", SAME, SAME),
    ({"HTTP_PROXY": P1}, "http://a.test:{d}/", "p1", SAME, CASE),
    ({"HTTP_PROXY": P1, "http_proxy": "http://{p2}"}, "http://a.test:{d}/", "p1", CASE, CASE),
    ({"HTTP_PROXY": "", "http_proxy": "http://{p2}", "ALL_PROXY": "http://{p3}"},
     "http://a.test:{d}/", "p3", CASE, CASE),
    ({"HTTP_PROXY": "", "http_proxy": "http://{p2}"}, "http://a.test:{d}/", None, CASE, CASE),
    ({"https_proxy": P1}, "https://a.test:{d}/", "p1", SAME, SAME),
    ({"HTTPS_PROXY": P1}, "https://a.test:{d}/", "p1", SAME, SAME),
    ({"HTTPS_PROXY": P1, "https_proxy": "http://{p2}"}, "https://a.test:{d}/", "p1", CASE, CASE),
    ({"https_proxy": P1}, "http://a.test:{d}/", None, SAME, SAME),
    ({"ALL_PROXY": "http://{p3}"}, "http://a.test:{d}/", "p3", FALLBACK, SAME),
    ({"all_proxy": "{p3}", "https_proxy": P1}, "http://a.test:{d}/", "p3", FALLBACK, SAME),
    ({"all_proxy": "{p3}", "https_proxy": P1}, "https://a.test:{d}/", "p1", SAME, SAME),
    # names
    ({"http_proxy": P1, "no_proxy": "a.test"}, "http://a.test:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "a.test"}, "http://sub.A.TEST:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "A.Test"}, "http://a.test:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "a.test"}, "http://nota.test:{d}/", "p1", SAME, SAME),
    ({"http_proxy": P1, "no_proxy": ".a.test"}, "http://a.test:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": ".a.test"}, "http://x.a.test:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "test"}, "http://a.test:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": " x.test , , a.test "}, "http://a.test:{d}/", None, SAME,
     SAME),
    ({"http_proxy": P1, "no_proxy": "*.a.test"}, "http://sub.a.test:{d}/", "p1", SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "a.test:{d}"}, "http://a.test:{d}/", "p1", PORT, SAME),
    ({"http_proxy": P1, "NO_PROXY": "a.test", "no_proxy": "b.test"}, "http://b.test:{d}/",
     "p1", CASE, CASE),
    ({"http_proxy": P1, "NO_PROXY": "", "no_proxy": "a.test"}, "http://a.test:{d}/", "p1", CASE,
     CASE),
    # "*"
    ({"http_proxy": P1, "no_proxy": "*"}, "http://a.test:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "*"}, "http://127.0.0.1:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "*"}, "http://[::1]:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "x.test,*"}, "http://a.test:{d}/", None, STAR, STAR),
    # addresses
    ({"http_proxy": P1, "no_proxy": "127.0.0.1"}, "http://127.0.0.1:{d}/", None, SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "127.0.0.0/8"}, "http://127.1.2.3:{d}/", None, ADDR, SAME),
    ({"http_proxy": P1, "no_proxy": "127.0.0.0/24"}, "http://127.0.1.3:{d}/", "p1", SAME, SAME),
    ({"http_proxy": P1, "no_proxy": "127.0.0.7/24"}, "http://127.0.0.200:{d}/", None, ADDR,
     SAME),
    ({"http_proxy": P1, "no_proxy": "::1"}, "http://[::1]:{d}/", None, ADDR, SAME),
    ({"http_proxy": P1, "no_proxy": "::0:1"}, "http://[::1]:{d}/", None, ADDR, V6TEXT),
    ({"http_proxy": P1, "no_proxy": "127.0.0.1"}, "http://[::ffff:127.0.0.1]:{d}/", "p1", SAME,
     SAME),
    ({"http_proxy": P1, "no_proxy": "localhost"}, "http://127.0.0.1:{d}/", "p1", SAME, SAME),
    # CGI
    ({"REQUEST_METHOD": "GET", "HTTP_PROXY": P1}, "http://a.test:{d}/", None, SAME, SAME),
    ({"REQUEST_METHOD": "GET", "http_proxy": P1}, "http://a.test:{d}/", None, CGI, CGI),
    ({"REQUEST_METHOD": "", "HTTPS_PROXY": P1}, "https://a.test:{d}/", None, CGI, CGI),
    # schemes
    ({"all_proxy": "http://{p3}"}, "ftp://a.test:{d}/", None, SAME, SCHEME),
    ({"http_proxy": "ftp://{p1}", "ALL_PROXY": "http://{p3}"}, "http://a.test:{d}/", "p3",
     SCHEME, SCHEME),
]
NAMES = ("p1", "p2", "p3")


def fill(text, addrs, d):
    return text.format(d=d, **addrs)


def row_id(row):
    env, url, *_ = row
    return " ".join(f"{k}={v}" for k, v in env.items()) + " " + url


def name_of(value, addrs):
    """The proxy a chosen value or URI points at, by its address."""
    if value is None:
        return None
    for n in NAMES:
        if addrs[n] in value:
            return n
    raise AssertionError(f"unknown proxy {value!r}")


class Recorder:
    """Loopback listeners that record each connection they get, then close it at once."""

    def __init__(self):
        self.socks = {}
        self.hits = []
        self.lock = threading.Lock()
        self.threads = []
        for n in NAMES:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(16)
            self.socks[n] = s
            t = threading.Thread(target=self._serve, args=(n, s), daemon=True)
            t.start()
            self.threads.append(t)

    def addrs(self):
        return {n: "127.0.0.1:%d" % s.getsockname()[1] for n, s in self.socks.items()}

    def _serve(self, name, s):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            with self.lock:
                self.hits.append(name)
            c.close()

    def take(self):
        with self.lock:
            hits, self.hits = self.hits, []
        return hits

    def close(self):
        for s in self.socks.values():
            s.shutdown(socket.SHUT_RDWR)
            s.close()
        for t in self.threads:
            t.join(5)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Addresses for the rows that need no listener: nothing connects to them.
FIXED = {"p1": "127.0.0.1:9", "p2": "127.0.0.1:11", "p3": "127.0.0.1:13"}


@pytest.fixture
def env(monkeypatch):
    """Sets exactly the given variables among the proxy ones."""

    def apply(values):
        # urllib reads every *_proxy variable, so none from the outside may stay.
        for k in set(VARS) | {k for k in os.environ if k.lower().endswith("_proxy")}:
            monkeypatch.delenv(k, raising=False)
        for k, v in values.items():
            monkeypatch.setenv(k, v)

    return apply


def ours(values, url, env):
    env(values)
    i = ProxyMatcher.from_env().intercept(url)
    return i


@pytest.mark.parametrize("row", TABLE, ids=row_id)
def test_from_env_table(row, env):
    values, url, want, _, _ = row
    i = ours({k: fill(v, FIXED, 1) for k, v in values.items()}, fill(url, FIXED, 1), env)
    if want is None:
        assert i is None
    else:
        assert i is not None and i.uri == f"http://{FIXED[want]}/"
        assert i.basic_auth() is None and i.raw_auth() is None


def urllib_choice(url):
    proxies = urllib.request.getproxies_environment()
    parts = urlsplit(url)
    proxy = proxies.get(parts.scheme)
    if proxy is None:
        return None
    if urllib.request.proxy_bypass_environment(parts.netloc.rpartition("@")[2], proxies):
        return None
    return proxy


@pytest.mark.parametrize("row", TABLE, ids=row_id)
def test_from_env_table_against_urllib(row, env):
    values, url, want, differs, _ = row
    env({k: fill(v, FIXED, 1) for k, v in values.items()})
    theirs = name_of(urllib_choice(fill(url, FIXED, 1)), FIXED)
    if differs is SAME:
        assert theirs == want
    else:
        assert theirs != want, f"urllib now agrees ({differs})"


@pytest.fixture(scope="module")
def recorder():
    r = Recorder()
    yield r
    r.close()


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
@pytest.mark.parametrize("row", TABLE, ids=row_id)
def test_from_env_table_against_curl(row, recorder, tmp_path):
    values, url, want, _, differs = row
    addrs = recorder.addrs()
    d = closed_port()
    url = fill(url, addrs, d)
    child_env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path)}
    child_env.update({k: fill(v, addrs, d) for k, v in values.items()})
    cmd = ["curl", "-q", "-s", "-o", os.devnull, "--max-time", "5"]
    host = urlsplit(url).hostname
    if not host.replace(".", "").isdigit() and ":" not in host:
        # A name resolves to loopback, so a direct attempt stays on this machine.
        cmd += ["--resolve", f"{host}:{d}:127.0.0.1"]
    recorder.take()
    subprocess.run(cmd + [url], env=child_env, timeout=30, check=False)
    hits = recorder.take()
    assert len(hits) <= 1
    theirs = hits[0] if hits else None
    if differs is SAME:
        assert theirs == want
    else:
        assert theirs != want, f"curl now agrees ({differs})"


# ---- what the table cannot show ------------------------------------------------------------


def test_cgi_context_is_any_request_method(env, monkeypatch):
    env({"HTTP_PROXY": "http://p:1", "https_proxy": "http://p:2", "ALL_PROXY": "http://p:3"})
    assert ProxyMatcher.from_env().intercept("http://h/") is not None
    monkeypatch.setitem(os.environb, b"REQUEST_METHOD", b"\xff")
    m = ProxyMatcher.from_env()
    assert m.intercept("http://h/") is None and m.intercept("https://h/") is None


def test_a_value_that_is_not_utf8_counts_as_absent(env, monkeypatch):
    env({"http_proxy": "http://lower:1", "no_proxy": "a.test"})
    monkeypatch.setitem(os.environb, b"HTTP_PROXY", b"http://\xff:2")
    monkeypatch.setitem(os.environb, b"NO_PROXY", b"\xff")
    m = ProxyMatcher.from_env()
    assert m.intercept("http://b.test/").uri == "http://lower:1/"
    assert m.intercept("http://a.test/") is None


def test_later_changes_to_the_environment_need_a_new_matcher(env, monkeypatch):
    env({"HTTPS_PROXY": "http://before:1"})
    m = ProxyMatcher.from_env()
    monkeypatch.setenv("HTTPS_PROXY", "http://after:1")
    assert m.intercept("https://h/").uri == "http://before:1/"
    assert ProxyMatcher.from_env().intercept("https://h/").uri == "http://after:1/"


def test_from_env_while_another_thread_changes_the_environment(env):
    env({"HTTP_PROXY": "http://p:1", "NO_PROXY": "x"})
    stop = threading.Event()
    seen = set()

    def flip():
        i = 0
        while not stop.is_set():
            os.environ["NO_PROXY"] = "h" if i % 2 else "x"
            os.environ[f"CORVALE_FILLER_{i % 64}"] = "v" * (i % 100)
            i += 1

    def read():
        for _ in range(300):
            i = ProxyMatcher.from_env().intercept("http://h/")
            seen.add(None if i is None else i.uri)

    t = threading.Thread(target=flip)
    t.start()
    readers = [threading.Thread(target=read) for _ in range(4)]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    stop.set()
    t.join()
    for k in list(os.environ):
        if k.startswith("CORVALE_FILLER_"):
            del os.environ[k]
    assert seen <= {None, "http://p:1/"}
