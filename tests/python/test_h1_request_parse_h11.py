"""The request parser against h11, an independent HTTP/1.1 implementation, as an oracle.

Where both accept a head they must agree on the method, the target, the header fields, the body
framing, keep-alive (HTTP/1.1) and Expect: 100-continue; clearly malformed heads must be refused
by both. The generated heads stay inside what both parsers are meant to accept: h11 requires Host
on HTTP/1.1, supports no transfer coding but chunked, does not keep HTTP/1.0 connections, and
refuses empty lines before the request line (which RFC 9112 section 2.2 asks a server to skip).
"""

import random

import h11
import pytest
from h11._connection import _body_framing, _keep_alive

from corvale._corvale import H1Codec, H1ParseError


def h11_parse(data):
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    try:
        ev = conn.next_event()
    except h11.RemoteProtocolError:
        return None
    assert isinstance(ev, h11.Request), ev
    return conn, ev


def ours(data):
    c = H1Codec()
    try:
        return c.receive_request_head(data)
    except H1ParseError:
        return None


def grouped(pairs):
    """Header values by name, in order: the shape both parsers preserve."""
    out = {}
    for name, value in pairs:
        out.setdefault(name if isinstance(name, str) else name.decode(), []).append(value)
    return out


def framing_of(head):
    if head.body_kind == "chunked":
        return ("chunked", ())
    return ("content-length", (head.content_length,))


def assert_agree(data):
    theirs = h11_parse(data)
    mine = ours(data)
    assert theirs is not None, data
    assert mine is not None, data
    conn, ev = theirs
    assert mine.method == ev.method.decode()
    assert mine.target == ev.target.decode()
    assert grouped(mine.headers.items()) == grouped(list(ev.headers))
    assert framing_of(mine) == _body_framing(b"", ev)
    if ev.http_version == b"1.1":
        assert mine.keep_alive == _keep_alive(ev)
        assert mine.expect_continue == conn.they_are_waiting_for_100_continue
    assert mine.http10 == (ev.http_version == b"1.0")


NAMES = ["Accept", "User-Agent", "X-Trace-Id", "cookie", "Accept-Language", "x-a", "X_B", "If-None-Match",
         "Cache-Control", "Referer", "Dnt", "x!#$%&'*+-.^_`|~"]
VALUES = ["*/*", "text/html, application/xhtml+xml;q=0.9", "Mozilla/5.0 (X11; Linux x86_64)", "a=1; b=2",
          "\"etag\"", "no-cache", "", "v a l u e", "https://example.com/?q=1#f", "~!@#$%^&*()[]{}<>"]
TARGETS = ["/", "/index.html", "/a/b/c?x=1&y=2", "/search?q=a+b%20c", "/%7Euser/", "/;p=1", "*"]
METHODS = ["GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "TRACE", "PURGE", "QUERY"]


def generated_request(rng):
    lines = [f"Host: {rng.choice(['example.com', 'h:8080', '[::1]'])}"]
    for _ in range(rng.randrange(12)):
        lines.append(f"{rng.choice(NAMES)}:{rng.choice(['', ' ', '  ', chr(9)])}{rng.choice(VALUES)}"
                     f"{rng.choice(['', ' ', chr(9)])}")
    framing = rng.randrange(4)
    if framing == 1:
        n = str(rng.randrange(100000))
        lines += [f"Content-Length: {n}"] * rng.randrange(1, 3)
    elif framing == 2:
        lines.append("Transfer-Encoding: chunked")  # h11 lower-cases the coding it keeps
    if rng.randrange(3) == 0:
        lines.append(f"Connection: {rng.choice(['close', 'keep-alive', 'Upgrade', 'foo, Close', 'x'])}")
    if rng.randrange(4) == 0:
        lines.append(f"Expect: {rng.choice(['100-continue', '100-Continue'])}")
    rng.shuffle(lines)
    target = rng.choice(TARGETS)
    method = "OPTIONS" if target == "*" else rng.choice(METHODS)
    eol = rng.choice(["\r\n", "\n"])
    head = eol.join([f"{method} {target} HTTP/1.1", *lines]) + eol + eol
    return head.encode()


def test_generated_requests_agree_with_h11():
    rng = random.Random(20240611)
    for _ in range(1500):
        assert_agree(generated_request(rng))


AGREE = [
    b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET http://example.com/x?y HTTP/1.1\r\nHost: example.com\r\n\r\n",
    b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
    b"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
    b"POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTE: trailers\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nX: \x80\xff obs-text\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nX: tab\tinside\r\n\r\n",
    b"GET / HTTP/1.0\r\n\r\n",
    b"GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
]


@pytest.mark.parametrize("data", AGREE)
def test_selected_requests_agree_with_h11(data):
    assert_agree(data)


MALFORMED = [
    b"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET / HTTP/1.1 \r\nHost: a\r\n\r\n",
    b"GET / HTTP/1.1\r\nBad Name: x\r\nHost: a\r\n\r\n",
    b"GET / HTTP/1.1\r\nNoColon\r\nHost: a\r\n\r\n",
    b"GET / HTTP/1.1\r\n: empty name\r\nHost: a\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n",
    b"G(T / HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET / FTP/1.1\r\nHost: a\r\n\r\n",
    b"GET / HTTP/11\r\nHost: a\r\n\r\n",
    b"GET /\r\nHost: a\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -5\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
]


@pytest.mark.parametrize("data", MALFORMED)
def test_malformed_requests_are_refused_by_both(data):
    assert h11_parse(data) is None
    assert ours(data) is None
