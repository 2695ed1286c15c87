import sys

import pytest

from corvale._corvale import H1Codec, H1ParseError, H1ResponseHead, HeaderMap


def resp(*lines, status="200 OK", version="HTTP/1.1"):
    """A response head: the status line, the header lines and the empty line."""
    return ("\r\n".join([f"{version} {status}", *lines]) + "\r\n\r\n").encode("latin-1")


def head_of(data, method=None, **cfg):
    c = H1Codec(**cfg)
    if method is not None:
        record_method(c, method)
    return c, c.receive_head(data)


def record_method(c, method, headers=None):
    c.serialize_request(method, "http://example.com:80/", headers)


def refusal(data, **cfg):
    c = H1Codec(**cfg)
    with pytest.raises(H1ParseError) as e:
        c.receive_head(data)
    return c, e.value


def test_head_with_body_bytes():
    c, h = head_of(resp("content-length: 5") + b"hello")
    assert (h.status, h.body_kind, h.content_length, h.keep_alive, h.wants_keep_alive) == (
        200, "length", 5, True, True)
    assert c.buffered() == 5 and c.take_body() == b"hello"
    assert isinstance(h.headers, HeaderMap)
    assert h.headers.items() == [("content-length", b"5")]


# ---- framing -----------------------------------------------------------------------------------

FRAMING_CASES = [
    # (status, header lines, recorded method, version, body_kind, content_length, is_upgrade)
    ("200 OK", ("content-length: 10",), None, "HTTP/1.1", "length", 10, False),
    ("200 OK", ("content-length: 0",), None, "HTTP/1.1", "empty", 0, False),
    ("200 OK", ("content-length: 18446744073709551613",), None, "HTTP/1.1", "length",
     18446744073709551613, False),
    ("200 OK", ("content-length: 5, 5",), None, "HTTP/1.1", "length", 5, False),
    ("200 OK", ("content-length: 5", "content-length: 5"), None, "HTTP/1.1", "length", 5, False),
    ("200 OK", (), None, "HTTP/1.1", "close", None, False),
    ("200 OK", ("transfer-encoding: gzip, chunked",), None, "HTTP/1.1", "chunked", None, False),
    ("200 OK", ("transfer-encoding: gzip",), None, "HTTP/1.1", "close", None, False),
    ("200 OK", ("transfer-encoding: chunked", "transfer-encoding: gzip"), None, "HTTP/1.1", "close",
     None, False),
    ("200 OK", ("transfer-encoding: chunked", "content-length: 5"), None, "HTTP/1.1", "chunked",
     None, False),
    ("200 OK", ("transfer-encoding: chunked", "content-length: x"), None, "HTTP/1.1", "chunked",
     None, False),
    ("101 Switching Protocols", ("upgrade: websocket", "content-length: 5"), None, "HTTP/1.1",
     "empty", 0, True),
    ("204 No Content", ("content-length: 5",), None, "HTTP/1.1", "empty", 0, False),
    ("304 Not Modified", ("transfer-encoding: chunked",), None, "HTTP/1.0", "empty", 0, False),
    ("200 OK", ("content-length: 10",), "HEAD", "HTTP/1.1", "empty", 0, False),
    ("404 Not Found", ("transfer-encoding: chunked",), "HEAD", "HTTP/1.0", "empty", 0, False),
    ("200 OK", (), "CONNECT", "HTTP/1.1", "empty", 0, True),
    ("403 Forbidden", ("content-length: 2",), "CONNECT", "HTTP/1.1", "length", 2, False),
    ("200 OK", ("content-length: 2",), "GET", "HTTP/1.0", "length", 2, False),
    ("999 Odd", ("content-length: 1",), None, "HTTP/1.1", "length", 1, False),
    ("200", ("content-length: 1",), None, "HTTP/1.1", "length", 1, False),
]


@pytest.mark.parametrize("status, lines, method, version, kind, length, upgrade", FRAMING_CASES)
def test_framing(status, lines, method, version, kind, length, upgrade):
    _, h = head_of(resp(*lines, status=status, version=version), method)
    assert (h.body_kind, h.content_length, h.is_upgrade) == (kind, length, upgrade)
    assert h.status == int(status[:3])
    if upgrade:
        assert not h.keep_alive and not h.wants_keep_alive


KEEP_ALIVE_CASES = [
    # (version, header lines, keep_alive, wants_keep_alive)
    ("HTTP/1.1", ("content-length: 0",), True, True),
    ("HTTP/1.1", ("content-length: 0", "connection: close"), False, False),
    ("HTTP/1.1", ("content-length: 0", "connection: close", "connection: keep-alive"), False, False),
    ("HTTP/1.1", ("content-length: 0", "connection: keep-alive, close"), False, False),
    ("HTTP/1.1", (), True, False),  # close-delimited
    ("HTTP/1.0", ("content-length: 2",), False, False),
    ("HTTP/1.0", ("content-length: 2", "connection: keep-alive"), True, True),
    ("HTTP/1.0", ("content-length: 2", "connection: keep-alive", "connection: close"), False, False),
    ("HTTP/1.0", ("content-length: 2", "connection: close", "connection: Keep-Alive"), False, False),
    ("HTTP/1.0", ("connection: keep-alive",), True, False),
    # Both framing fields: a possible smuggling attempt; the body is read, the connection not kept.
    ("HTTP/1.1", ("transfer-encoding: chunked", "content-length: 5"), False, False),
    ("HTTP/1.1", ("content-length: 5", "x: 1", "transfer-encoding: gzip, chunked"), False, False),
    ("HTTP/1.1", ("content-length: 5", "transfer-encoding: gzip"), False, False),
]


@pytest.mark.parametrize("version, lines, keep_alive, wants", KEEP_ALIVE_CASES)
def test_keep_alive(version, lines, keep_alive, wants):
    _, h = head_of(resp(*lines, version=version))
    assert (h.keep_alive, h.wants_keep_alive, h.http10) == (keep_alive, wants, version == "HTTP/1.0")


@pytest.mark.parametrize("lines", [("transfer-encoding: chunked", "content-length: 5", "x: 1"),
                                   ("content-length: 5", "x: 1", "transfer-encoding: chunked")])
def test_transfer_encoding_drops_a_content_length(lines):
    body = b"3\r\nabc\r\n0\r\n\r\n"
    c, h = head_of(resp(*lines) + body)
    assert (h.body_kind, h.content_length) == ("chunked", None)
    assert sorted(h.headers.items()) == [("transfer-encoding", b"chunked"), ("x", b"1")]
    assert c.take_body() == body


# ---- informational heads ---------------------------------------------------------------------

def test_informational_heads_are_skipped():
    final = resp("content-length: 2") + b"ok"
    c = H1Codec()
    h = c.receive_head(resp(status="100 Continue") + resp("x: 1", status="103 Early Hints") + final)
    assert h.status == 200 and h.headers.items() == [("content-length", b"2")] and c.buffered() == 2
    # An informational head alone is consumed and answers None.
    c = H1Codec()
    assert c.receive_head(resp(status="100 Continue")) is None and c.buffered() == 0
    assert c.receive_head(resp(status="199 Whatever") + b"HTTP/1.1 2") is None
    assert c.buffered() == len(b"HTTP/1.1 2")
    assert c.receive_head(b"04 No Content\r\n\r\n").status == 204
    # A 101 is final.
    c = H1Codec()
    h = c.receive_head(resp("upgrade: h2c", status="101 Switching Protocols") + b"\x00\x00")
    assert h.status == 101 and h.is_upgrade and c.buffered() == 2


def test_request_close_token_forbids_reuse():
    c = H1Codec()
    record_method(c, "GET", HeaderMap({"connection": "close"}))
    h = c.receive_head(resp("content-length: 0"))
    assert h.keep_alive and not h.wants_keep_alive
    # Only until the next message.
    c.reset()
    assert c.receive_head(resp("content-length: 0")).wants_keep_alive


def test_informational_heads_use_the_recorded_method():
    c = H1Codec()
    record_method(c, "HEAD")
    h = c.receive_head(resp(status="100 Continue") + resp("content-length: 9"))
    assert h.body_kind == "empty"
    # Parsing changed nothing: the next response to the same request is judged the same way.
    assert c.receive_head(resp("content-length: 9")).body_kind == "empty"


# ---- failures ----------------------------------------------------------------------------------

KIND_CASES = [
    (resp("bad name: x"), "header_token"),
    (resp("x: a\x00b"), "header_token"),
    (resp("x: a\rb"), "header_token"),
    (resp("x: 1", " folded"), "header_token"),
    (b"HTTP/1.1 20 OK\r\n\r\n", "status"),
    (b"HTTP/1.1 2000 OK\r\n\r\n", "status"),
    (b"HTTP/1.1 099 Weird\r\n\r\n", "status"),
    (b"HTTP/1.1 000 Zero\r\n\r\n", "status"),
    (b"HTTP/1.1 200 O\x01K\r\n\r\n", "status"),
    (b"HTTP/2.0 200 OK\r\n\r\n", "version"),
    (b"HTTP/1.2 200 OK\r\n\r\n", "version"),
    (b"HTTP/1.1200 OK\r\n\r\n", "version"),
    (b"ICY 200 OK\r\n\r\n", "version"),
    (resp("transfer-encoding: chunked", version="HTTP/1.0"), "header_transfer_encoding_unexpected"),
    (resp("content-length: 5, 6"), "header_content_length_invalid"),
    (resp("content-length: 5", "content-length: 6"), "header_content_length_invalid"),
    (resp("content-length: "), "header_content_length_invalid"),
    (resp("content-length: -1"), "header_content_length_invalid"),
    (resp("content-length: 18446744073709551616"), "header_content_length_invalid"),
    (resp("content-length: 18446744073709551614"), "too_large"),
    (resp(*["connection: keep-alive"] * 101), "too_large"),
    (resp(*[f"h{i}: v" for i in range(101)]), "too_large"),
]


@pytest.mark.parametrize("data, kind", KIND_CASES)
def test_parse_kinds(data, kind):
    c, e = refusal(data)
    assert e.args[0] == kind
    # The refused head stays buffered; the response parse sets no automatic status.
    assert c.buffered() == len(data) and c.parse_error_status is None


def test_messages():
    assert refusal(b"HTTP/1.1 099 Weird\r\n\r\n")[1].args == ("status", "invalid HTTP status-code parsed")
    assert refusal(resp("content-length: x"))[1].args == (
        "header_content_length_invalid", "invalid content-length parsed")
    assert refusal(resp("x y: 1"))[1].args == ("header_token", "invalid HTTP header parsed")
    assert refusal(resp("content-length: 99999999999999999999"))[1].args[1] == "invalid content-length parsed"


def test_limits():
    assert len(head_of(resp(*[f"h{i}: v" for i in range(100)]))[1].headers) == 100
    # The codec's request settings do not apply to responses.
    assert len(head_of(resp(*[f"h{i}: v" for i in range(100)]), max_headers=1)[1].headers) == 100
    assert refusal(resp("bad name: x"), ignore_invalid_headers=True)[1].args[0] == "header_token"
    start = b"HTTP/1.1 200 OK\r\nx: "
    c = H1Codec(max_buf_size=8192)
    assert c.receive_head(start + b"v" * (8191 - len(start))) is None
    with pytest.raises(H1ParseError) as e:
        c.receive_head(b"v")
    assert e.value.args[0] == "too_large"
    c = H1Codec()
    assert c.receive_head(start + b"v" * (417791 - len(start))) is None
    with pytest.raises(H1ParseError):
        c.receive_head(b"v")
    # A head that completes is accepted whatever its size.
    h = head_of(resp("x: " + "v" * 9000, "content-length: 0"), max_buf_size=8192)[1]
    assert len(h.headers["x"]) == 9000


# ---- buffering and split-anywhere equivalence -------------------------------------------------

def test_byte_by_byte():
    data = resp("content-length: 5")
    c = H1Codec()
    for i in range(len(data) - 1):
        assert c.receive_head(data[i:i + 1]) is None
    assert c.receive_head(data[-1:]).content_length == 5
    assert c.receive_head(b"") is None and c.buffered() == 0


def test_leading_empty_lines_are_skipped():
    c, h = head_of(b"\r\n\n" + resp("content-length: 0"))
    assert h.status == 200 and c.buffered() == 0


def outcome(pieces, method=None):
    c = H1Codec()
    if method:
        record_method(c, method)
    heads = []
    error = None
    for p in pieces:
        if error is not None:
            c.feed(p)
            continue
        try:
            h = c.receive_head(p)
        except H1ParseError as e:
            error = e.args
            continue
        if h is not None:
            heads.append((h.status, h.headers.items(), h.body_kind, h.content_length,
                          h.keep_alive, h.is_upgrade, h.http10, h.wants_keep_alive))
            # What follows a final head belongs to the body: the rest is only buffered.
            error = ()
    return heads, error, c.buffered()


SPLIT_CASES = [
    (resp(status="100 Continue") + resp("content-length: 3", "x: y") + b"abc", None),
    (b"\r\n" + resp("transfer-encoding: chunked", version="HTTP/1.0"), None),
    (resp(status="103 Hints") + resp("bad name: 1"), None),
    (resp("content-length: 10", status="404 Not Found"), "HEAD"),
    (resp(status="101 Switching Protocols") + b"raw bytes", None),
    (b"HTTP/1.1 099 x\r\n\r\n", None),
]


@pytest.mark.parametrize("data, method", SPLIT_CASES)
def test_split_anywhere_gives_the_same_outcome(data, method):
    whole = outcome([data], method)
    for i in range(len(data) + 1):
        assert outcome([data[:i], data[i:]], method) == whole, i
    assert outcome([data[i:i + 1] for i in range(len(data))], method) == whole


# ---- the record ---------------------------------------------------------------------------------

def test_repr():
    assert repr(head_of(resp(status="204 No Content"))[1]) == (
        'H1ResponseHead(status=204, body_kind="empty", keep_alive=true)')
    assert repr(head_of(resp("connection: close", "content-length: 7"))[1]) == (
        'H1ResponseHead(status=200, body_kind="length", keep_alive=false)')
    assert repr(head_of(resp(status="503 X"))[1]) == (
        'H1ResponseHead(status=503, body_kind="close", keep_alive=true)')


def test_record_is_final_read_only_and_interned():
    h = head_of(resp("content-length: 1"))[1]
    assert type(h) is H1ResponseHead and H1ResponseHead.__module__ == "corvale._corvale"
    with pytest.raises(TypeError):
        H1ResponseHead()
    with pytest.raises(TypeError):
        type("Sub", (H1ResponseHead,), {})
    for attr in ["status", "headers", "body_kind", "content_length", "keep_alive", "is_upgrade",
                 "http10", "wants_keep_alive"]:
        with pytest.raises(AttributeError):
            setattr(h, attr, 1)
    with pytest.raises(AttributeError):
        h.extra = 1
    assert h.headers is h.headers
    for data, kind in [(resp("content-length: 1"), "length"), (resp(), "close"),
                       (resp("content-length: 0"), "empty"),
                       (resp("transfer-encoding: chunked"), "chunked")]:
        assert head_of(data)[1].body_kind is sys.intern(kind)


def test_data_must_be_bytes():
    c = H1Codec()
    with pytest.raises(TypeError) as e:
        c.receive_head("HTTP/1.1 200 OK\r\n\r\n")
    assert e.value.__notes__ == ["while processing 'data'"]
    assert str(e.value) == "'str' object is not an instance of 'bytes'"
