"""The response parser against h11, an independent HTTP/1.1 implementation, as an oracle.

h11 plays the client: it is told the request method first, and its informational responses are
skipped the way our parser skips them. Where both accept a response they must agree on the
status, the header fields, the body framing and keep-alive; clearly malformed responses must be
refused by both. The generated responses stay inside what both accept: h11 supports no transfer
coding but chunked and does not keep HTTP/1.0 connections.
"""

import random

import h11
import pytest
from h11._connection import _body_framing, _keep_alive

from corvale._corvale import H1Codec, H1ParseError


def h11_parse(data, method="GET"):
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11.Request(method=method, target="/", headers=[("Host", "example.com")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    try:
        while True:
            ev = conn.next_event()
            if not isinstance(ev, h11.InformationalResponse):
                break
    except h11.RemoteProtocolError:
        return None
    assert isinstance(ev, h11.Response), ev
    return ev


def ours(data, method="GET"):
    c = H1Codec()
    c.serialize_request(method, "http://example.com/")
    try:
        return c.receive_head(data)
    except H1ParseError:
        return None


def grouped(pairs):
    out = {}
    for name, value in pairs:
        out.setdefault(name if isinstance(name, str) else name.decode(), []).append(value)
    return out


FRAMING = {"empty": "content-length", "length": "content-length", "chunked": "chunked",
           "close": "http/1.0"}


def assert_agree(data, method="GET"):
    ev = h11_parse(data, method)
    mine = ours(data, method)
    assert ev is not None, data
    assert mine is not None, data
    assert mine.status == ev.status_code
    assert grouped(mine.headers.items()) == grouped(list(ev.headers))
    kind, args = _body_framing(method.encode(), ev)
    assert FRAMING[mine.body_kind] == kind
    if kind == "content-length":
        assert (mine.content_length,) == args
    if ev.http_version == b"1.1":
        assert mine.keep_alive == _keep_alive(ev)
    assert mine.http10 == (ev.http_version == b"1.0")


REASONS = ["OK", "Not Found", "", "Weird reason with  spaces", "x\ty"]
NAMES = ["Server", "Date", "Content-Type", "Set-Cookie", "ETag", "Cache-Control", "X-Request-Id", "vary",
         "Location", "x!#$%&'*+-.^_`|~"]
VALUES = ["nginx", "Tue, 11 Jun 2024 10:00:00 GMT", "text/html; charset=utf-8", "a=1; Path=/; HttpOnly",
          "\"33a64df5\"", "", "accept-encoding, origin", "https://example.com/next?x=1"]


def generated_response(rng):
    lines = []
    for _ in range(rng.randrange(10)):
        lines.append(f"{rng.choice(NAMES)}:{rng.choice(['', ' ', chr(9)])}{rng.choice(VALUES)}"
                     f"{rng.choice(['', ' '])}")
    framing = rng.randrange(4)
    if framing == 1:
        # One line only: h11 folds repeats into one field, our response heads keep every line.
        lines.append(f"Content-Length: {rng.randrange(100000)}")
    elif framing == 2:
        lines.append("Transfer-Encoding: chunked")
    if rng.randrange(3) == 0:
        lines.append(f"Connection: {rng.choice(['close', 'keep-alive', 'Upgrade', 'foo, Close'])}")
    rng.shuffle(lines)
    status = rng.choice([200, 201, 204, 206, 301, 304, 400, 404, 500, 503, 599])
    eol = rng.choice(["\r\n", "\n"])
    informational = "".join(f"HTTP/1.1 {s} Info{eol}{eol}" for s in rng.sample([100, 102, 103], rng.randrange(3)))
    head = eol.join([f"HTTP/1.1 {status} {rng.choice(REASONS)}", *lines]) + eol + eol
    return (informational + head).encode(), rng.choice(["GET", "GET", "POST", "HEAD"])


def test_generated_responses_agree_with_h11():
    rng = random.Random(20240612)
    for _ in range(1500):
        assert_agree(*generated_response(rng))


AGREE = [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET"),
    (b"HTTP/1.1 200 OK\r\n\r\n", "GET"),
    (b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", "GET"),
    (b"HTTP/1.0 200 OK\r\n\r\n", "GET"),
    (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", "GET"),
    (b"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n", "HEAD"),
    (b"HTTP/1.1 200 OK\r\nX: \x80\xff\r\nContent-Length: 0\r\n\r\n", "GET"),
    (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "POST"),
]


@pytest.mark.parametrize("data, method", AGREE)
def test_selected_responses_agree_with_h11(data, method):
    assert_agree(data, method)


MALFORMED = [
    b"HTTP/1.1 20 OK\r\n\r\n",
    b"HTTP/1.1 2000 OK\r\n\r\n",
    b"HTTP/1.1 abc OK\r\n\r\n",
    b"HTTP/1.1  200 OK\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nx: a\x00b\r\n\r\n",
    b"HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
    b"HTTP/1.1 200 OK\r\ncontent-length: 1, 2\r\n\r\n",
    b"HTTPS/1.1 200 OK\r\n\r\n",
    b"HTTP/1.1\r\n\r\n",
]


@pytest.mark.parametrize("data", MALFORMED)
def test_malformed_responses_are_refused_by_both(data):
    assert h11_parse(data) is None
    assert ours(data) is None
