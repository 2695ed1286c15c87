import datetime
import email.utils
import re
import threading

import h11
import pytest

from corvale._corvale import H1Codec, H1UserError, HeaderMap, http_date

DATE_LINE = re.compile(rb"(?i)date: ([^\r\n]*)\r\n\r\n$")


def framing(c):
    """How the retained encoder frames a body, found by sending through it (destructive):
    "chunked", "close", "drops" (a body that is never sent), or ("length", n)."""
    if c.body_is_eof():
        try:
            return "drops" if c.serialize_data(b"x") == b"" else "?"
        except H1UserError as e:
            assert e.args[0] == "body"
            return ("length", 0)
    try:
        out = c.serialize_data(b"ab")
    except H1UserError as e:
        return ("length", int(re.search(r"\((\d+) more allowed\)", e.args[1]).group(1)))
    if out == b"2\r\nab\r\n":
        return "chunked"
    if c.body_is_eof():
        return ("length", 2)
    try:
        c.serialize_end()
    except H1UserError as e:
        return ("length", 2 + int(re.search(r"expected (\d+) more", e.args[1]).group(1)))
    return "close"


def codec_for(method=None, te=None, **config):
    """A server codec that has read a request head with `method` (none: no request read)."""
    c = H1Codec(**config)
    if method is not None:
        target = b"h:443" if method == "CONNECT" else b"/"
        head = method.encode() + b" " + target + b" HTTP/1.1\r\nhost: h\r\n"
        if te is not None:
            head += b"te: " + te.encode() + b"\r\n"
        assert c.receive_request_head(head + b"\r\n") is not None
    return c


def strip_date(head):
    m = DATE_LINE.search(head)
    assert m, head
    return head[: m.start()] + b"\r\n"


# ---- framing decisions -------------------------------------------------------------------------

# (method, status, headers, kwargs, lines between the status line and the end, framing, is_last)
CASES = [
    ("default", None, 200, [], {}, b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n", ("length", 0), False),
    ("sized", None, 404, [], {"content_length": 5, "keep_alive": False},
     b"HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 5\r\n", ("length", 5), True),
    ("no reason", None, 299, [], {}, b"HTTP/1.1 299 <none>\r\ncontent-length: 0\r\n", ("length", 0), False),
    ("chunked", None, 201, [("x-a", "1")], {"chunked": True},
     b"HTTP/1.1 201 Created\r\nx-a: 1\r\ntransfer-encoding: chunked\r\n", "chunked", False),
    ("chunked wins over a length", None, 200, [], {"chunked": True, "content_length": 3},
     b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n", "chunked", False),
    ("http10 unsized", None, 200, [], {"chunked": True, "http10": True},
     b"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\n", "close", False),
    ("http10 closing", None, 200, [], {"content_length": 2, "http10": True, "keep_alive": False},
     b"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n", ("length", 2), True),
    ("http10 keeps keep-alive", None, 200, [("connection", "Keep-Alive")], {"http10": True},
     b"HTTP/1.0 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 0\r\n", ("length", 0), False),
    # A caller's close is final on HTTP/1.0 too: it is kept, not replaced by keep-alive.
    ("http10 caller's close", None, 200, [("connection", "close")], {"http10": True},
     b"HTTP/1.0 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n", ("length", 0), True),
    ("http10 close among tokens", None, 200, [("connection", "upgrade"), ("connection", "x, Close")],
     {"http10": True}, b"HTTP/1.0 200 OK\r\nconnection: upgrade, x, Close\r\ncontent-length: 0\r\n",
     ("length", 0), True),
    ("keep-alive off replaces connection", None, 200,
     [("connection", "keep-alive"), ("x", "1"), ("connection", "upgrade")], {"keep_alive": False},
     b"HTTP/1.1 200 OK\r\nconnection: close\r\nx: 1\r\ncontent-length: 0\r\n", ("length", 0), True),
    ("close token", None, 200, [("connection", "keep-alive"), ("connection", "Close")], {},
     b"HTTP/1.1 200 OK\r\nconnection: keep-alive, Close\r\ncontent-length: 0\r\n", ("length", 0), True),
    ("204", None, 204, [], {"content_length": 10}, b"HTTP/1.1 204 No Content\r\n", "drops", False),
    ("204 unsized", None, 204, [], {"chunked": True}, b"HTTP/1.1 204 No Content\r\n", "drops", False),
    ("304", None, 304, [], {}, b"HTTP/1.1 304 Not Modified\r\n", "drops", False),
    ("101", None, 101, [("upgrade", "websocket"), ("content-length", "4")], {},
     b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n", "drops", True),
    ("HEAD sized", "HEAD", 200, [], {"content_length": 10},
     b"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n", "drops", False),
    ("HEAD no body", "HEAD", 200, [], {}, b"HTTP/1.1 200 OK\r\n", "drops", False),
    ("HEAD unsized", "HEAD", 200, [], {"chunked": True}, b"HTTP/1.1 200 OK\r\n", "drops", False),
    ("HEAD with its length field", "HEAD", 200, [("content-length", "0")], {},
     b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n", "drops", False),
    ("HEAD drops transfer-encoding", "HEAD", 200, [("transfer-encoding", "chunked")], {"chunked": True},
     b"HTTP/1.1 200 OK\r\n", "drops", False),
    ("CONNECT 2xx", "CONNECT", 200, [], {"content_length": 5},
     b"HTTP/1.1 200 OK\r\n", "drops", True),
    ("CONNECT refused", "CONNECT", 407, [], {},
     b"HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n", ("length", 0), False),
    ("GET is ordinary", "GET", 200, [], {"content_length": 1},
     b"HTTP/1.1 200 OK\r\ncontent-length: 1\r\n", ("length", 1), False),
    ("transfer-encoding gains chunked", None, 200,
     [("transfer-encoding", "gzip"), ("connection", "x")], {"chunked": True},
     b"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\nconnection: x\r\n", "chunked", False),
    ("transfer-encoding values join", None, 200,
     [("transfer-encoding", "gzip"), ("transfer-encoding", "chunked")], {"content_length": 9},
     b"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n", "chunked", False),
    ("transfer-encoding dropped for HTTP/1.0", None, 200, [("transfer-encoding", "chunked")],
     {"content_length": 1, "http10": True, "keep_alive": False},
     b"HTTP/1.0 200 OK\r\ncontent-length: 1\r\n", ("length", 1), True),
    ("length field matching the length", None, 200, [("content-length", "005")], {"content_length": 5},
     b"HTTP/1.1 200 OK\r\ncontent-length: 005\r\n", ("length", 5), False),
    ("length field with no body asked for", None, 200, [("content-length", "7")], {},
     b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n", ("length", 0), False),
    ("length field fixes an unsized body", None, 200,
     [("content-length", "5"), ("content-length", "5")], {"chunked": True},
     b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", ("length", 5), False),
    ("trailer field", None, 200, [("trailer", "x-checksum")], {"chunked": True},
     b"HTTP/1.1 200 OK\r\ntrailer: x-checksum\r\ntransfer-encoding: chunked\r\n", "chunked", False),
    ("trailer dropped for HTTP/1.0", None, 200, [("trailer", "x-checksum")],
     {"chunked": True, "http10": True},
     b"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\n", "close", False),
    ("trailer dropped when bodiless", None, 304, [("trailer", "x-checksum")], {},
     b"HTTP/1.1 304 Not Modified\r\n", "drops", False),
]


@pytest.mark.parametrize(
    "method, status, headers, kwargs, expected, frame, is_last",
    [c[1:] for c in CASES],
    ids=[c[0] for c in CASES],
)
def test_framing_decisions(method, status, headers, kwargs, expected, frame, is_last):
    c = codec_for(method)
    head = c.serialize_response(status, HeaderMap(headers), **kwargs)
    assert strip_date(head) == expected + b"\r\n"
    assert c.response_is_last is is_last
    assert c.response_close_delimited is (frame == "close")
    assert framing(c) == frame


def test_default_response_on_a_fresh_codec():
    c = H1Codec()
    head = c.serialize_response(200)
    assert head.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: ")
    assert len(head) == len(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: ") + 29 + 4
    assert c.body_is_eof() and not c.response_is_last and not c.response_close_delimited


def test_recorded_method_is_read_not_consumed():
    c = codec_for("HEAD", date_header=False)
    assert c.serialize_response(200, content_length=3) == b"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n"
    assert c.serialize_response(200, content_length=3).endswith(b"content-length: 3\r\n\r\n")
    assert c.body_is_eof()
    c.reset()
    c.serialize_response(200, content_length=3)
    assert not c.body_is_eof()


def test_trailer_names_declared_by_the_response():
    c = codec_for(date_header=False)
    c.serialize_response(200, HeaderMap([("trailer", "X-Checksum, bad name"), ("trailer", "x-b")]),
                         chunked=True)
    t = HeaderMap({"x-checksum": "1", "x-b": "2", "x-c": "3"})
    assert c.serialize_trailers(t) == b"0\r\nx-checksum: 1\r\nx-b: 2\r\n\r\n"


@pytest.mark.parametrize("te, sent", [(None, False), ("gzip", False), ("trailers", True),
                                      ("gzip, Trailers", True)])
def test_trailers_only_for_a_peer_that_accepts_them(te, sent):
    expected = b"0\r\nx-a: 1\r\n\r\n" if sent else b"0\r\n\r\n"
    c = codec_for("GET", te, date_header=False)
    c.serialize_response(200, HeaderMap({"trailer": "x-a"}), chunked=True)
    assert c.serialize_trailers(HeaderMap({"x-a": "1"})) == expected
    c = codec_for("GET", te, date_header=False)
    head = c.serialize_response(200, HeaderMap({"trailer": "x-a"}), chunked=True)
    assert c.serialize_head_and_body(head, b"b", HeaderMap({"x-a": "1"})) == head + b"1\r\nb\r\n" + expected


# ---- errors ------------------------------------------------------------------------------------

UNEXPECTED = [
    ("length field disagrees with the length", None, [("content-length", "7")], {"content_length": 5}),
    ("length field that is not a number", None, [("content-length", "5, 5")], {"content_length": 5}),
    ("list value with an unsized body", None, [("content-length", "5, 5")], {"chunked": True}),
    ("two lengths with an unsized body", None, [("content-length", "5"), ("content-length", "6")],
     {"chunked": True}),
    ("transfer-encoding after a length", None,
     [("content-length", "5"), ("transfer-encoding", "chunked")], {"content_length": 5}),
    ("length after transfer-encoding", None,
     [("transfer-encoding", "chunked"), ("content-length", "5")], {"chunked": True}),
    ("length after transfer-encoding, no body", None,
     [("transfer-encoding", "chunked"), ("content-length", "5")], {}),
    ("two HEAD length values", "HEAD", [("content-length", "0"), ("content-length", "0")], {}),
    ("length on a tunnel", "CONNECT", [("content-length", "0")], {}),
    ("transfer-encoding on a tunnel", "CONNECT", [("transfer-encoding", "chunked")], {}),
]


@pytest.mark.parametrize(
    "method, headers, kwargs", [u[1:] for u in UNEXPECTED], ids=[u[0] for u in UNEXPECTED]
)
def test_framing_conflicts_are_refused_and_change_nothing(method, headers, kwargs):
    c = codec_for(method, date_header=False)
    c.serialize_response(500, chunked=True, keep_alive=False)
    before = (c.response_is_last, c.response_close_delimited)
    with pytest.raises(H1UserError) as e:
        c.serialize_response(200, HeaderMap(headers), **kwargs)
    assert e.value.args == ("unexpected_header", "user sent unexpected header")
    assert (c.response_is_last, c.response_close_delimited) == before
    # The previous response's chunked encoder is still the one in place.
    assert framing(c) == ("drops" if method == "HEAD" else "chunked")


@pytest.mark.parametrize("status", [100, 102, 103, 150, 199])
def test_informational_statuses_are_refused(status):
    c = codec_for(date_header=False)
    c.serialize_response(200, content_length=4, http10=True, chunked=True)
    with pytest.raises(H1UserError) as e:
        c.serialize_response(status, HeaderMap({"x": "1"}), keep_alive=False)
    assert e.value.args == (
        "unsupported_status_code",
        "response has 1xx status code, not supported by server",
    )
    assert not c.response_is_last and c.response_close_delimited
    assert framing(c) == "close"


@pytest.mark.parametrize("status", [0, 99, 1000, 65535])
def test_status_outside_three_digits(status):
    c = H1Codec()
    with pytest.raises(ValueError) as e:
        c.serialize_response(status)
    assert str(e.value) == "invalid status: invalid status code"
    assert c.body_is_eof() and not c.response_is_last


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        ({"status": -1}, OverflowError, "status"),
        ({"status": 65536}, OverflowError, "status"),
        ({"status": "200"}, TypeError, "status"),
        ({"status": 200, "headers": {}}, TypeError, "headers"),
        ({"status": 200, "keep_alive": 1}, TypeError, "keep_alive"),
        ({"status": 200, "http10": None}, TypeError, "http10"),
        ({"status": 200, "content_length": -1}, OverflowError, "content_length"),
        ({"status": 200, "content_length": 2**64}, OverflowError, "content_length"),
        ({"status": 200, "chunked": "yes"}, TypeError, "chunked"),
    ],
)
def test_argument_conversion_errors(kwargs, exc, param):
    with pytest.raises(exc) as e:
        H1Codec().serialize_response(**kwargs)
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_keyword_only_flags():
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        H1Codec().serialize_response(200, None, True)
    assert H1Codec().serialize_response(200, content_length=2**64 - 1).count(
        b"content-length: 18446744073709551615\r\n") == 1


def test_a_full_header_map_fails_cleanly():
    full = HeaderMap([(f"x-{i}", "v") for i in range(24576)])
    c = H1Codec(date_header=False)
    c.serialize_response(200, chunked=True)
    for kwargs in ({"keep_alive": False}, {"http10": True}):
        with pytest.raises(ValueError, match="^header map is full"):
            c.serialize_response(200, full, **kwargs)
    assert framing(c) == "chunked"
    # Nothing needs adding: the full map is written as it is.
    head = c.serialize_response(200, full)
    assert head.count(b"\r\n") == 1 + 24576 + 1 + 1


# ---- names and the Date line -------------------------------------------------------------------


def test_title_case_names():
    c = H1Codec(title_case_headers=True)
    head = c.serialize_response(
        200,
        HeaderMap([("x-request-id", "7"), ("www-authenticate", "a"), ("te", "b"), ("a--b", "c")]),
        content_length=1,
        keep_alive=False,
    )
    lines = head.split(b"\r\n")
    assert lines[1:7] == [
        b"X-Request-Id: 7", b"Www-Authenticate: a", b"Te: b", b"A--B: c",
        b"Connection: close", b"Content-Length: 1",
    ]
    assert lines[7].startswith(b"Date: ")
    assert b"Transfer-Encoding: chunked" in H1Codec(title_case_headers=True).serialize_response(
        200, chunked=True)


def test_a_date_field_replaces_the_automatic_one():
    head = H1Codec().serialize_response(200, HeaderMap({"date": "yesterday"}))
    assert head == b"HTTP/1.1 200 OK\r\ndate: yesterday\r\ncontent-length: 0\r\n\r\n"
    head = H1Codec(date_header=False).serialize_response(200)
    assert head == b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"


def date_of(head):
    return DATE_LINE.search(head).group(1)


def encode_with_clock(c):
    # Retried across a second boundary so that both readings come from one rendering.
    for _ in range(5):
        before = http_date()
        value = date_of(c.serialize_response(200))
        if http_date() == before:
            return before, value
    raise AssertionError("the clock kept moving")


def test_date_value_is_the_threads_http_date():
    before, value = encode_with_clock(H1Codec())
    assert value == before and len(value) == 29
    parsed = email.utils.parsedate_to_datetime(value.decode())
    assert parsed.tzinfo is not None and parsed.utcoffset() == datetime.timedelta(0)
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((now - parsed).total_seconds()) < 5
    # IMF-fixdate exactly: day name, two-digit day, month name, four-digit year, GMT.
    strict = datetime.datetime.strptime(value.decode(), "%a, %d %b %Y %H:%M:%S GMT")
    assert strict.replace(tzinfo=datetime.timezone.utc) == parsed
    assert value.decode() == email.utils.format_datetime(parsed, usegmt=True)


def test_date_value_in_another_thread():
    c = H1Codec()
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", encode_with_clock(c)))
    t.start()
    t.join()
    before, value = out["r"]
    assert value == before


def test_continue_response():
    a = H1Codec.continue_response()
    b = H1Codec().continue_response()
    assert a == b"HTTP/1.1 100 Continue\r\n\r\n" and len(a) == 25
    assert a == b and a is not b


# ---- an independent peer reads what was written -------------------------------------------------


def h11_client_reads(request_method, wire, *, eof=False):
    peer = h11.Connection(h11.CLIENT)
    peer.send(h11.Request(method=request_method, target="/", headers=[("host", "a"), ("te", "trailers")]))
    peer.send(h11.EndOfMessage())
    peer.receive_data(wire)
    if eof:
        peer.receive_data(b"")
    events = []
    while True:
        ev = peer.next_event()
        if ev is h11.NEED_DATA or ev is h11.PAUSED:
            break
        events.append(ev)
        if isinstance(ev, (h11.EndOfMessage, h11.ConnectionClosed)):
            break
    return events


def body_and_end(events):
    body = b"".join(bytes(e.data) for e in events if isinstance(e, h11.Data))
    ends = [e for e in events if isinstance(e, h11.EndOfMessage)]
    assert len(ends) == 1, events
    return body, [(bytes(n), bytes(v)) for n, v in ends[0].headers]


ROUND_TRIPS = [
    # (request method, status, headers, kwargs, body chunks, trailers, close at end)
    ("GET", 200, [("content-type", "text/plain")], {"content_length": 11}, [b"hello", b" world"], None, False),
    ("GET", 404, [], {}, [], None, False),
    ("GET", 200, [("trailer", "x-checksum")], {"chunked": True}, [b"a" * 26, b"b" * 4096, b"c"],
     [("x-checksum", "99"), ("x-not-declared", "1")], False),
    ("GET", 200, [], {"chunked": True}, [b"x" * 100000], None, False),
    ("GET", 200, [("transfer-encoding", "chunked")], {"content_length": 3}, [b"abc"], None, False),
    ("GET", 200, [], {"chunked": True, "http10": True}, [b"until", b" close"], None, True),
    ("GET", 200, [], {"keep_alive": False, "content_length": 2}, [b"ok"], None, False),
    ("HEAD", 200, [("etag", '"1"')], {"content_length": 10}, [b"not sent"], None, False),
    ("GET", 204, [], {}, [], None, False),
    ("GET", 304, [("etag", '"1"')], {}, [], None, False),
    ("POST", 201, [("location", "/x"), ("set-cookie", "a=1"), ("set-cookie", "b=2")],
     {"content_length": 0}, [], None, False),
]


@pytest.mark.parametrize("title", [False, True])
@pytest.mark.parametrize("method, status, headers, kwargs, chunks, trailers, eof", ROUND_TRIPS)
def test_h11_reads_encoded_responses(title, method, status, headers, kwargs, chunks, trailers, eof):
    c = codec_for(method, "trailers", title_case_headers=title)
    wire = c.serialize_response(status, HeaderMap(headers), **kwargs)
    for chunk in chunks:
        wire += c.serialize_data(chunk)
    wire += c.serialize_trailers(HeaderMap(trailers)) if trailers else c.serialize_end()

    events = h11_client_reads(method, wire, eof=eof)
    resp = events[0]
    assert isinstance(resp, h11.Response)
    assert resp.status_code == status
    assert resp.http_version == (b"1.0" if kwargs.get("http10") else b"1.1")
    got = [(bytes(n), bytes(v)) for n, v in resp.headers]
    for n, v in headers:
        if n not in ("transfer-encoding", "content-length"):
            assert (n.encode(), v.encode()) in got
    assert any(n == b"date" for n, _ in got)
    body, peer_trailers = body_and_end(events)
    expect_body = b"" if method == "HEAD" or status in (204, 304) else b"".join(chunks)
    assert body == expect_body
    declared = {v for n, v in headers if n == "trailer"}
    assert peer_trailers == [(n.encode(), v.encode()) for n, v in (trailers or []) if n in declared]
    assert c.body_is_eof()


def test_h11_reads_a_one_buffer_response():
    c = codec_for("GET", "trailers", date_header=False)
    head = c.serialize_response(200, HeaderMap({"trailer": "x-t"}), chunked=True)
    wire = c.serialize_head_and_body(head, b"payload", HeaderMap({"x-t": "v"}))
    events = h11_client_reads("GET", wire)
    assert body_and_end(events) == (b"payload", [(b"x-t", b"v")])
