import re

import h11
import pytest

from corvale._corvale import H1Codec, H1UserError, HeaderMap


def framing(c):
    """How the retained encoder frames a body, found by sending through it (destructive):
    "chunked", "drops" (a body that is never sent), or ("length", n)."""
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
    with pytest.raises(H1UserError) as e:
        c.serialize_end()
    return ("length", 2 + int(re.search(r"expected (\d+) more", e.value.args[1]).group(1)))


# ---- framing decisions -------------------------------------------------------------------------

# (id, method, headers, kwargs, expected header lines, framing)
CASES = [
    ("GET, nothing else", "GET", [], {}, [], ("length", 0)),
    ("POST chunked", "POST", [("host", "h")], {"chunked": True},
     [b"host: h", b"transfer-encoding: chunked"], "chunked"),
    ("GET unsized carries no body", "GET", [], {"chunked": True}, [], "drops"),
    ("HEAD unsized", "HEAD", [], {"chunked": True}, [], "drops"),
    ("CONNECT unsized", "CONNECT", [], {"chunked": True}, [], "drops"),
    ("extension method unsized", "PROPFIND", [], {"chunked": True},
     [b"transfer-encoding: chunked"], "chunked"),
    ("zero length added", "POST", [], {"content_length": 0}, [b"content-length: 0"], ("length", 0)),
    ("length added last", "PUT", [("a", "1")], {"content_length": 5},
     [b"a: 1", b"content-length: 5"], ("length", 5)),
    ("the field's length wins", "POST", [("content-length", "7")], {"content_length": 5},
     [b"content-length: 7"], ("length", 7)),
    ("chunked wins over a length", "POST", [], {"content_length": 5, "chunked": True},
     [b"transfer-encoding: chunked"], "chunked"),
    ("transfer-encoding gains chunked, length removed", "POST",
     [("content-length", "5"), ("transfer-encoding", "gzip")], {"content_length": 5},
     [b"transfer-encoding: gzip, chunked"], "chunked"),
    ("only the last transfer-encoding value counts", "POST",
     [("transfer-encoding", "chunked"), ("transfer-encoding", "gzip")], {"chunked": True},
     [b"transfer-encoding: chunked", b"transfer-encoding: gzip, chunked"], "chunked"),
    ("transfer-encoding already chunked", "POST", [("transfer-encoding", "gzip, Chunked")],
     {"content_length": 1}, [b"transfer-encoding: gzip, Chunked"], "chunked"),
    ("no body drops transfer-encoding", "POST", [("transfer-encoding", "chunked"), ("x", "1")], {},
     [b"x: 1"], ("length", 0)),
    ("no body keeps a declared length", "POST", [("content-length", "7")], {},
     [b"content-length: 7"], ("length", 7)),
    ("a list of equal lengths", "POST", [("content-length", "3, 3")], {"chunked": True},
     [b"content-length: 3, 3"], ("length", 3)),
    ("an invalid length is replaced", "POST", [("content-length", "abc")], {"content_length": 2},
     [b"content-length: 2"], ("length", 2)),
    ("an invalid length is removed when chunked", "POST", [("content-length", "5, 6")],
     {"chunked": True}, [b"transfer-encoding: chunked"], "chunked"),
    ("no body leaves an invalid length as given", "POST",
     [("content-length", "x"), ("transfer-encoding", "chunked")], {},
     [b"content-length: x"], ("length", 0)),
    ("an invalid length beside transfer-encoding with a body", "POST",
     [("content-length", "x"), ("transfer-encoding", "chunked")], {"content_length": 1},
     [b"transfer-encoding: chunked"], "chunked"),
    ("HTTP/1.0 unsized carries no body", "POST", [("transfer-encoding", "chunked")],
     {"http10": True, "chunked": True}, [b"connection: keep-alive"], "drops"),
    ("HTTP/1.0 sized", "POST", [], {"http10": True, "content_length": 4},
     [b"connection: keep-alive", b"content-length: 4"], ("length", 4)),
    ("HTTP/1.0 keeps the field's length", "POST", [("content-length", "3")],
     {"http10": True, "chunked": True}, [b"content-length: 3", b"connection: keep-alive"],
     ("length", 3)),
    ("HTTP/1.0 keep-alive already asked", "GET", [("connection", "Keep-Alive, x")], {"http10": True},
     [b"connection: Keep-Alive, x"], ("length", 0)),
    ("HTTP/1.0 close", "GET", [("connection", "close")], {"http10": True},
     [b"connection: close"], ("length", 0)),
    ("close replaces every connection value", "GET",
     [("connection", "keep-alive"), ("x", "1"), ("connection", "close, upgrade")], {},
     [b"connection: close", b"x: 1"], ("length", 0)),
    ("values are written one per line", "GET", [("accept", "a"), ("x", "1"), ("accept", "b")], {},
     [b"accept: a", b"accept: b", b"x: 1"], ("length", 0)),
]


@pytest.mark.parametrize(
    "method, headers, kwargs, lines, frame", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_framing_decisions(method, headers, kwargs, lines, frame):
    c = H1Codec(title_case_headers=True)
    target = "h:443" if method == "CONNECT" else "/"
    head = c.serialize_request(method, target, HeaderMap(headers), **kwargs)
    version = b"HTTP/1.0" if kwargs.get("http10") else b"HTTP/1.1"
    assert head == b"\r\n".join([f"{method} {target} ".encode() + version] + lines) + b"\r\n\r\n"
    assert framing(c) == frame
    assert not c.response_is_last


def test_the_callers_map_is_not_changed():
    m = HeaderMap([("connection", "close, x"), ("content-length", "1"), ("transfer-encoding", "gzip")])
    items = m.items()
    H1Codec().serialize_request("POST", "/", m, chunked=True)
    assert m.items() == items


def test_close_intent_is_recorded():
    c = H1Codec()
    m = HeaderMap([("connection", "keep-alive"), ("connection", "close")])
    assert H1Codec.connection_close(m) and H1Codec().connection_close(m)
    c.serialize_request("GET", "/", m)
    assert c.request_connection_close
    c.serialize_request("GET", "/")
    assert not c.request_connection_close
    c.serialize_request("GET", "/", HeaderMap({"connection": "close"}), http10=True)
    assert c.request_connection_close
    assert not H1Codec.connection_close(HeaderMap({"connection": "close-ish"}))
    assert not H1Codec.connection_close(HeaderMap({"connection": b"close, \xe9"}))


def test_the_recorded_method_frames_the_response():
    c = H1Codec(date_header=False)
    c.serialize_request("HEAD", "/")
    assert c.serialize_response(200, content_length=4) == b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n"
    assert c.body_is_eof()


@pytest.mark.parametrize(
    "url, target",
    [
        ("/a?b", b"/a?b"),
        ("http://h", b"http://h/"),
        ("HTTP://h:8080?q", b"http://h:8080/?q"),
        ("https://u@h/p#frag", b"https://u@h/p"),
        ("h:443", b"h:443"),
        ("*", b"*"),
    ],
)
def test_request_targets(url, target):
    assert H1Codec().serialize_request("OPTIONS", url) == b"OPTIONS " + target + b" HTTP/1.1\r\n\r\n"


def test_methods_are_written_as_given():
    assert H1Codec().serialize_request("get", "/").startswith(b"get / ")
    assert H1Codec().serialize_request("QUERY", "/").startswith(b"QUERY / ")
    c = H1Codec()
    c.serialize_request("M-SEARCH", "*", chunked=True)
    assert framing(c) == "chunked"


def test_declared_trailer_names():
    c = H1Codec()
    c.serialize_request("POST", "/", HeaderMap({"trailer": "x-checksum, bad name"}), chunked=True)
    t = HeaderMap([("x-checksum", "1"), ("bad", "2")])
    assert c.serialize_trailers(t) == b"0\r\nx-checksum: 1\r\n\r\n"
    c = H1Codec()
    c.serialize_request("POST", "/", HeaderMap({"trailer": "x-a"}), content_length=1)
    c.serialize_data(b"a")
    assert c.serialize_trailers(HeaderMap({"x-a": "1"})) == b""


# ---- errors ------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["GE T", "", "G\u00e9T", "GET\r\n"])
def test_bad_methods(method):
    c = H1Codec()
    with pytest.raises(ValueError) as e:
        c.serialize_request(method, "/")
    assert str(e.value) == "invalid method: invalid HTTP method"
    assert c.body_is_eof() and not c.request_connection_close


@pytest.mark.parametrize(
    "url, reason",
    [
        ("http://a b/", "invalid uri character"),
        ("", "empty string"),
        ("://h/", "scheme missing"),
        ("http://h:99999/", "invalid port"),
        ("a/b", "invalid format"),
        ("/" + "a" * 70000, "uri too long"),
    ],
)
def test_bad_urls(url, reason):
    c = H1Codec()
    c.serialize_request("POST", "/", chunked=True)
    with pytest.raises(ValueError) as e:
        c.serialize_request("GET", url, HeaderMap({"connection": "close"}))
    assert str(e.value) == "invalid url: " + reason
    assert not c.request_connection_close and framing(c) == "chunked"


@pytest.mark.parametrize(
    "args, kwargs, exc, param",
    [
        ((b"GET", "/"), {}, TypeError, "method"),
        (("GET", b"/"), {}, TypeError, "url"),
        (("GET", "/", {}), {}, TypeError, "headers"),
        (("GET", "/"), {"http10": 1}, TypeError, "http10"),
        (("GET", "/"), {"content_length": -1}, OverflowError, "content_length"),
        (("GET", "/"), {"content_length": "1"}, TypeError, "content_length"),
        (("GET", "/"), {"chunked": None}, TypeError, "chunked"),
        (("GET", "\ud800"), {}, UnicodeEncodeError, "url"),
    ],
)
def test_argument_conversion_errors(args, kwargs, exc, param):
    c = H1Codec()
    with pytest.raises(exc) as e:
        c.serialize_request(*args, **kwargs)
    assert e.value.__notes__ == [f"while processing '{param}'"]
    assert c.body_is_eof()


def test_connection_close_argument():
    with pytest.raises(TypeError) as e:
        H1Codec.connection_close(None)
    assert str(e.value) == "'None' is not an instance of 'HeaderMap'"
    assert e.value.__notes__ == ["while processing 'headers'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'headers'"):
        H1Codec.connection_close()


@pytest.mark.parametrize(
    "headers, kwargs",
    [
        ([], {"http10": True}),  # connection: keep-alive
        ([("connection", "close")], {}),  # connection: close (set, replacing)
        ([], {"content_length": 3}),  # content-length
        ([], {"chunked": True}),  # transfer-encoding
    ],
)
def test_a_full_header_map_fails_cleanly(headers, kwargs):
    full = HeaderMap(headers + [(f"x-{i}", "v") for i in range(24576 - len(headers))])
    c = H1Codec()
    c.serialize_request("HEAD", "/", content_length=2)
    with pytest.raises(ValueError, match="^header map is full"):
        c.serialize_request("POST", "/", full, **kwargs)
    assert not c.request_connection_close and framing(c) == ("length", 2)
    # The recorded method is still HEAD.
    assert b"content-length: 9" in c.serialize_response(200, content_length=9) and c.body_is_eof()


# ---- an independent peer reads what was written -------------------------------------------------


def h11_server_reads(wire):
    peer = h11.Connection(h11.SERVER)
    peer.receive_data(wire)
    events = []
    while True:
        ev = peer.next_event()
        if ev is h11.NEED_DATA or ev is h11.PAUSED:
            break
        events.append(ev)
        if isinstance(ev, h11.EndOfMessage):
            break
    return events


ROUND_TRIPS = [
    # (method, url, headers, kwargs, chunks, trailers)
    ("GET", "/", [("host", "a")], {}, [], None),
    ("GET", "http://a/x?y=1", [("host", "a"), ("accept", "*/*"), ("accept", "text/html")], {}, [], None),
    ("POST", "/upload", [("host", "a"), ("trailer", "x-sum")], {"chunked": True},
     [b"a" * 26, b"b" * 70000, b"c"], [("x-sum", "1"), ("x-other", "2")]),
    ("PUT", "/x", [("host", "a")], {"content_length": 11}, [b"hello", b" world"], None),
    ("POST", "/x", [("host", "a"), ("content-length", "3")], {}, [b"abc"], None),
    ("PATCH", "/x", [("host", "a"), ("content-length", "bogus")], {"chunked": True}, [b"z"], None),
    ("POST", "/x", [("host", "a")], {"http10": True, "content_length": 2}, [b"ok"], None),
    ("GET", "/x", [("host", "a")], {"http10": True}, [], None),
    ("DELETE", "/x", [("host", "a"), ("connection", "close")], {}, [], None),
    ("FOO", "/x", [("host", "a")], {"chunked": True}, [b"ext"], None),
]


@pytest.mark.parametrize("method, url, headers, kwargs, chunks, trailers", ROUND_TRIPS)
def test_h11_reads_encoded_requests(method, url, headers, kwargs, chunks, trailers):
    c = H1Codec()
    wire = c.serialize_request(method, url, HeaderMap(headers), **kwargs)
    for chunk in chunks:
        wire += c.serialize_data(chunk)
    wire += c.serialize_trailers(HeaderMap(trailers)) if trailers else c.serialize_end()

    events = h11_server_reads(wire)
    req = events[0]
    assert isinstance(req, h11.Request)
    assert req.method == method.encode()
    assert req.target == (b"http://a/x?y=1" if url.startswith("http") else url.encode())
    assert req.http_version == (b"1.0" if kwargs.get("http10") else b"1.1")
    got = [(bytes(n), bytes(v)) for n, v in req.headers]
    for n, v in headers:
        if n not in ("content-length", "transfer-encoding"):
            assert (n.encode(), v.encode()) in got
    lengths = [v for n, v in got if n == b"content-length"]
    assert not (lengths and any(n == b"transfer-encoding" for n, _ in got))
    body = b"".join(bytes(e.data) for e in events if isinstance(e, h11.Data))
    assert body == b"".join(chunks)
    end = events[-1]
    assert isinstance(end, h11.EndOfMessage)
    declared = {v for n, v in headers if n == "trailer"}
    assert [(bytes(n), bytes(v)) for n, v in end.headers] == [
        (n.encode(), v.encode()) for n, v in (trailers or []) if n in declared
    ]
    assert c.body_is_eof()


def test_h11_reads_a_one_buffer_request():
    c = H1Codec()
    head = c.serialize_request("POST", "/", HeaderMap({"host": "a"}), content_length=4)
    events = h11_server_reads(c.serialize_head_and_body(head, b"data"))
    assert [type(e) for e in events] == [h11.Request, h11.Data, h11.EndOfMessage]
    assert bytes(events[1].data) == b"data"
