import sys

import pytest

from corvale._corvale import H1Codec, H1ParseError, H1RequestHead, HeaderMap


def req(*lines, version="HTTP/1.1", start="GET / "):
    """A request head: the request line, the header lines and the empty line."""
    return ("\r\n".join([start + version, *lines]) + "\r\n\r\n").encode("latin-1")


def parse(data, **cfg):
    c = H1Codec(**cfg)
    return c, c.receive_request_head(data)


def refusal(data, **cfg):
    c = H1Codec(**cfg)
    with pytest.raises(H1ParseError) as e:
        c.receive_request_head(data)
    return c, e.value


# ---- parse kinds and the automatic status -----------------------------------------------------

KIND_CASES = [
    # (request bytes, kind, parse_error_status, head still buffered)
    (b"G@T / HTTP/1.1\r\n\r\n", "method", 400, True),
    (b" GET / HTTP/1.1\r\n\r\n", "method", 400, True),
    (b"GET /a\x01b HTTP/1.1\r\n\r\n", "uri", 400, True),
    (b"GET  / HTTP/1.1\r\n\r\n", "uri", 400, True),
    (b"GET a/b HTTP/1.1\r\n\r\n", "uri", 400, False),  # refused by the URI parser
    (b"GET /\xe9 HTTP/1.1\r\n\r\n", "uri", 400, False),
    (b"GET / HTTP/1.2\r\n\r\n", "version", 400, True),
    (b"GET / HTTP/2.0\r\n\r\n", "version", 400, True),
    (b"GET / http/1.1\r\n\r\n", "version", 400, True),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "version_h2", None, True),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04", "version_h2", None, True),
    # A body that happens to begin with the preface does not make the request an HTTP/2 one.
    (req("Content-Length: x") + b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "header_content_length_invalid", 400, False),
    (req("Bad Name: x"), "header_token", 400, True),
    (req("Name : x"), "header_token", 400, True),
    (req("A: b\x00c"), "header_token", 400, True),
    (req("A: b\x7fc"), "header_token", 400, True),
    (req("A: b\rc"), "header_token", 400, True),
    (req("A: b", " folded"), "header_token", 400, True),
    (req("Content-Length: 5, 5"), "header_content_length_invalid", 400, False),
    (req("Content-Length: 5", "Content-Length: 6"), "header_content_length_invalid", 400, False),
    (req("Content-Length: "), "header_content_length_invalid", 400, False),
    (req("Content-Length: +5"), "header_content_length_invalid", 400, False),
    (req("Content-Length: 18446744073709551616"), "header_content_length_invalid", 400, False),
    (req("Content-Length: 18446744073709551614"), "too_large", 431, False),
    (req("Content-Length: 18446744073709551615"), "too_large", 431, False),
    (req("Transfer-Encoding: chunked", version="HTTP/1.0"), "header_transfer_encoding_unexpected", 400, False),
    (req("Transfer-Encoding: gzip"), "header_transfer_encoding_invalid", 400, False),
    (req("Transfer-Encoding: chunked, gzip"), "header_transfer_encoding_invalid", 400, False),
    (req("Transfer-Encoding: chunked", "Transfer-Encoding: gzip"), "header_transfer_encoding_invalid", 400, False),
    (req(*[f"h{i}: v" for i in range(101)]), "too_large", 431, True),
    (req("a" * 65536 + ": v"), "too_large", 431, True),
    (b"GET /" + b"a" * 65534 + b" HTTP/1.1\r\n\r\n", "uri_too_long", 414, True),
]


@pytest.mark.parametrize("data, kind, status, kept", KIND_CASES, ids=[c[1] for c in KIND_CASES])
def test_parse_kinds_and_status(data, kind, status, kept):
    c, e = refusal(data)
    assert e.args[0] == kind
    assert c.parse_error_status == status
    # Refusals found before the head is split off leave every byte; later ones remove the head.
    assert c.buffered() == (len(data) if kept else len(data) - data.index(b"\r\n\r\n") - 4)


def test_messages_of_parse_kinds():
    assert refusal(b"GET /" + b"a" * 65535 + b" HTTP/1.1\r\n\r\n")[1].args == ("uri_too_long", "URI too long")
    assert refusal(req("Transfer-Encoding: gzip"))[1].args == (
        "header_transfer_encoding_invalid", "invalid transfer-encoding parsed")
    assert refusal(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")[1].args == (
        "version_h2", "invalid HTTP version parsed (found HTTP2 preface)")


def test_h2_preface_prefix_waits_for_more():
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    for n in range(1, 24):
        c, head = parse(preface[:n])
        assert head is None and c.parse_error_status is None and c.buffered() == n
    c = H1Codec()
    for i in range(23):
        assert c.receive_request_head(preface[i:i + 1]) is None
    with pytest.raises(H1ParseError) as e:
        c.receive_request_head(preface[23:])
    assert e.value.args[0] == "version_h2" and c.parse_error_status is None
    # A prefix that stops being one is an ordinary version error.
    assert refusal(b"PRI * HTTP/2.1\r\n")[1].args[0] == "version"


def test_parse_error_status_kept_until_reset_and_not_cleared_by_success():
    c = H1Codec()
    with pytest.raises(H1ParseError):
        c.receive_request_head(req("Content-Length: x"))
    assert c.parse_error_status == 400
    assert c.receive_request_head(req()).method == "GET"
    assert c.parse_error_status == 400
    c.reset()
    assert c.parse_error_status is None


# ---- limits at their boundaries ---------------------------------------------------------------

def test_buffer_cap_on_an_incomplete_head():
    head = b"GET / HTTP/1.1\r\nX: "
    c = H1Codec()
    assert c.receive_request_head(head + b"v" * (417792 - len(head) - 1)) is None
    with pytest.raises(H1ParseError) as e:
        c.receive_request_head(b"v")
    assert e.value.args[0] == "too_large" and c.parse_error_status == 431
    c = H1Codec(max_buf_size=8192)
    assert c.receive_request_head(head + b"v" * (8191 - len(head))) is None
    with pytest.raises(H1ParseError):
        c.receive_request_head(b"v")
    # A head that completes is accepted whatever the buffer holds.
    c = H1Codec(max_buf_size=8192)
    h = c.receive_request_head(req("X: " + "v" * 9000))
    assert len(h.headers["x"]) == 9000


def test_header_slots():
    assert len(parse(req(*[f"h{i}: v" for i in range(100)]))[1].headers) == 100
    assert len(parse(req(*[f"h{i}: v" for i in range(101)]), max_headers=200)[1].headers) == 101
    assert refusal(req("a: b"), max_headers=0)[1].args[0] == "too_large"
    assert parse(req(), max_headers=0)[1].method == "GET"
    assert refusal(req("a: 1", "b: 2", "c: 3"), max_headers=2)[1].args[0] == "too_large"
    # A huge setting is neither allocated nor a crash.
    assert len(parse(req("a: 1"), max_headers=2**64 - 1)[1].headers) == 1
    lines = [f"n{i}:" for i in range(24577)]
    assert refusal(req(*lines), max_headers=10**6)[1].args[0] == "too_large"


def test_target_and_header_name_lengths():
    assert len(parse(b"GET /" + b"a" * 65533 + b" HTTP/1.1\r\n\r\n")[1].target) == 65534
    assert parse(req("a" * 65535 + ": v"))[1].headers.keys() == ["a" * 65535]


# ---- framing, keep-alive and the other facts --------------------------------------------------

FRAMING_CASES = [
    # (header lines, version, body_kind, content_length, keep_alive, content-length values kept)
    ((), "HTTP/1.1", "empty", 0, True, []),
    (("Content-Length: 5",), "HTTP/1.1", "length", 5, True, [b"5"]),
    (("Content-Length: 0",), "HTTP/1.1", "length", 0, True, [b"0"]),
    (("Content-Length: 007",), "HTTP/1.1", "length", 7, True, [b"007"]),
    (("Content-Length: 5", "Content-Length: 5"), "HTTP/1.1", "length", 5, True, [b"5"]),
    (("Content-Length: 18446744073709551613",), "HTTP/1.1", "length", 18446744073709551613, True,
     [b"18446744073709551613"]),
    (("Transfer-Encoding: chunked",), "HTTP/1.1", "chunked", None, True, []),
    (("Transfer-Encoding: gzip, chunked",), "HTTP/1.1", "chunked", None, True, []),
    (("Transfer-Encoding: gzip", "Transfer-Encoding: Chunked"), "HTTP/1.1", "chunked", None, True, []),
    (("Content-Length: 5", "Transfer-Encoding: chunked"), "HTTP/1.1", "chunked", None, False, []),
    (("Transfer-Encoding: chunked", "Content-Length: 5"), "HTTP/1.1", "chunked", None, False, []),
    (("Content-Length: 5", "Transfer-Encoding: chunked", "Content-Length: 9"), "HTTP/1.1", "chunked",
     None, False, []),
    (("Content-Length: 3",), "HTTP/1.0", "length", 3, False, [b"3"]),
    (("CONTENT-LENGTH: 4", "content-length: 4"), "HTTP/1.1", "length", 4, True, [b"4"]),
    (("cOnTeNt-LeNgTh: 4", "TRANSFER-ENCODING: chunked"), "HTTP/1.1", "chunked", None, False, []),
]


@pytest.mark.parametrize("lines, version, kind, length, keep_alive, cl", FRAMING_CASES)
def test_framing(lines, version, kind, length, keep_alive, cl):
    _, h = parse(req(*lines, version=version))
    assert (h.body_kind, h.content_length, h.keep_alive) == (kind, length, keep_alive)
    assert h.headers.get_all("content-length") == cl
    assert h.http10 == (version == "HTTP/1.0")


KEEP_ALIVE_CASES = [
    ("HTTP/1.1", (), True),
    ("HTTP/1.1", ("Connection: close",), False),
    ("HTTP/1.1", ("cOnNeCtIoN: CLOSE",), False),
    ("HTTP/1.1", ("Connection: Keep-Alive, Close",), False),
    ("HTTP/1.1", ("Connection: upgrade",), True),
    ("HTTP/1.1", ("Connection: close-ish",), True),
    # A close token is final: a later keep-alive does not switch the connection back on.
    ("HTTP/1.1", ("Connection: close", "Connection: keep-alive"), False),
    ("HTTP/1.1", ("Connection: keep-alive", "Connection: close"), False),
    ("HTTP/1.0", (), False),
    ("HTTP/1.0", ("Connection: Keep-Alive",), True),
    ("HTTP/1.0", ("Connection: foo", "Connection: keep-alive"), True),
    ("HTTP/1.0", ("Connection: close, keep-alive",), False),
    ("HTTP/1.0", ("Connection: close", "Connection: keep-alive"), False),
    ("HTTP/1.0", ("Connection: keep-alive", "Connection: close"), False),
    # A value that is not visible text holds no token.
    ("HTTP/1.1", ("Connection: close, \xe9",), True),
]


@pytest.mark.parametrize("version, lines, expected", KEEP_ALIVE_CASES)
def test_keep_alive(version, lines, expected):
    assert parse(req(*lines, version=version))[1].keep_alive is expected


FACT_CASES = [
    # (request, attribute, expected)
    (req("Expect: 100-Continue"), "expect_continue", True),
    (req("Expect: 100-continue, x"), "expect_continue", False),
    (req("Expect: 100-continue", "Expect: x"), "expect_continue", False),
    (req("Upgrade: websocket"), "is_upgrade", True),
    (req("Upgrade: websocket", version="HTTP/1.0"), "is_upgrade", False),
    (req(start="CONNECT backend:443 "), "is_upgrade", True),
    (req("Upgrade: x", start="CONNECT backend:443 ", version="HTTP/1.0"), "is_upgrade", False),
    (req(), "is_upgrade", False),
    (req("TE: trailers, deflate"), "allow_trailers", True),
    (req("TE: deflate", "te: Trailers"), "allow_trailers", True),
    (req("TE: trailersx"), "allow_trailers", False),
    (req(), "allow_trailers", False),
]


@pytest.mark.parametrize("data, attr, expected", FACT_CASES)
def test_facts(data, attr, expected):
    assert getattr(parse(data)[1], attr) is expected


def test_connect_request():
    h = parse(req(start="CONNECT backend:443 "))[1]
    assert (h.method, h.target, h.body_kind, h.content_length) == ("CONNECT", "backend:443", "empty", 0)


TARGET_CASES = [
    (b"/", "/"),
    (b"/a/b?x=1&y", "/a/b?x=1&y"),
    (b"/p#frag", "/p"),
    (b"/%7euser?", "/%7euser?"),
    (b"*", "*"),
    (b"http://example.com", "http://example.com/"),
    (b"HTTPS://Example.COM:8443/x?q", "https://Example.COM:8443/x?q"),
    (b"http://u@h/p", "http://u@h/p"),
    (b"ftp://h/p", "ftp://h/p"),
    (b"[::1]:443", "[::1]:443"),
]


@pytest.mark.parametrize("raw, target", TARGET_CASES)
def test_target_text(raw, target):
    assert parse(b"OPTIONS " + raw + b" HTTP/1.1\r\n\r\n")[1].target == target


def test_methods_and_interned_strings():
    for m in ["GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE"]:
        h = parse(f"{m} / HTTP/1.1\r\n\r\n".encode())[1]
        assert h.method is sys.intern(m)
    for m in ["QUERY", "get", "PURGE", "M-SEARCH"]:
        h = parse(f"{m} / HTTP/1.1\r\n\r\n".encode())[1]
        assert h.method == m and h.method is not sys.intern(m)
    h = parse(req("Content-Length: 1"))[1]
    assert h.body_kind is sys.intern("length")
    assert parse(req())[1].body_kind is sys.intern("empty")
    assert parse(req("Transfer-Encoding: chunked"))[1].body_kind is sys.intern("chunked")


def test_headers_as_received():
    h = parse(req("Host: example.com", "X-A: 1", "x-b:2  ", "X-A: \t3 ", "Empty:", "Hi: \x80\xff"))[1]
    assert isinstance(h.headers, HeaderMap)
    assert h.headers.items() == [("host", b"example.com"), ("x-a", b"1"), ("x-a", b"3"),
                                 ("x-b", b"2"), ("empty", b""), ("hi", b"\x80\xff")]
    # Each head gets its own map.
    c = H1Codec()
    a = c.receive_request_head(req("A: 1"))
    b = c.receive_request_head(req("A: 1"))
    assert a.headers == b.headers and a.headers is not b.headers


def test_headers_are_made_once_and_outlive_the_codec():
    c = H1Codec()
    first = c.receive_request_head(req("X-A: 1", "Host: h", "x-a: 2"))
    for i in range(20):  # the codec's read buffer is filled and emptied again meanwhile
        c.receive_request_head(req(*(f"X-Other-{j}: {i}" for j in range(10))))
    del c
    m = first.headers
    assert m is first.headers
    assert m.items() == [("x-a", b"1"), ("x-a", b"2"), ("host", b"h")]
    # A map taken from the head is the head's own: changes show through the head.
    m["x-b"] = "3"
    assert first.headers["x-b"] == b"3"


def test_threads_reading_headers_first_get_one_map():
    import threading

    for _ in range(50):
        h = H1Codec().receive_request_head(req(*(f"X-{i}: {i}" for i in range(30))))
        start = threading.Barrier(8)
        seen = []

        def read():
            start.wait()
            seen.append(h.headers)

        threads = [threading.Thread(target=read) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(seen) == 8 and all(m is seen[0] for m in seen)
        assert len(seen[0]) == 30


def test_items_read_before_the_map_is_filed_match_the_filed_map():
    # A head's map answers items() from the header lines until something needs the map itself;
    # the answer must be the filed map's, whatever the names, their case and their repeats. Each
    # head is read three ways: items() first, items() after len() has filed the lines, and a map
    # built from the same pairs.
    import random

    rng = random.Random(7)
    names = ["Host", "accept", "Accept", "X-Trace", "x-trace", "Cookie", "ETag", "x-" + "q" * 45,
             "Sec-Fetch-Mode", "te", "X_Under^Caret", "Content-Type", "user-agent"]
    cases = [[], [("Host", "a")], [(f"X-{i}", str(i)) for i in range(70)],  # too many to check
             [(f"X-{i}", str(i)) for i in range(63)] + [("x-0", "again")]]
    for _ in range(400):
        cases.append([(rng.choice(names), rng.choice(["", "v", "a b", "\x80"]))
                      for _ in range(rng.randrange(1, 20))])
    for pairs in cases:
        data = req(*(f"{n}: {v}" for n, v in pairs))
        first = H1Codec().receive_request_head(data).headers
        lazy = first.items()
        filed = H1Codec().receive_request_head(data).headers
        assert len(filed) == len(pairs)
        want = HeaderMap([(n, v.encode("latin-1")) for n, v in pairs]).items()
        assert lazy == filed.items() == want, pairs
        # Reading the items files nothing: the map answers everything else as before.
        assert first.items() == lazy and first == filed and len(first) == len(pairs)


def test_a_map_read_from_lines_then_changed():
    h = parse(req("Host: h", "X-A: 1", "Accept: */*"))[1]
    m = h.headers
    assert m.items() == [("host", b"h"), ("x-a", b"1"), ("accept", b"*/*")]
    m.add("x-a", "2")
    del m["host"]
    assert h.headers is m
    assert m.items() == [("accept", b"*/*"), ("x-a", b"1"), ("x-a", b"2")]
    assert m.raw_items() == [(b"accept", b"*/*"), (b"x-a", b"1"), (b"x-a", b"2")]


def test_threads_reading_and_changing_one_heads_map():
    # Readers of the lines and the first thread to file them race on one head's map: every
    # reader sees the head's items, or those plus the one value the writer adds.
    import threading

    pairs = [(f"X-{i}", str(i)) for i in range(20)] + [("Accept", "*/*")]
    want = [(n.lower(), v.encode()) for n, v in pairs]
    for round in range(40):
        h = H1Codec().receive_request_head(req(*(f"{n}: {v}" for n, v in pairs)))
        start = threading.Barrier(6)
        seen = []

        def reader():
            start.wait()
            for _ in range(5):
                seen.append(h.headers.items())

        def writer():
            start.wait()
            if round % 2:
                h.headers.add("x-late", "1")
            else:
                seen.append(h.headers.get_all("x-3"))

        threads = [threading.Thread(target=reader) for _ in range(5)] + [threading.Thread(target=writer)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for items in seen:
            assert items in (want, want + [("x-late", b"1")], [b"3"]), items


def test_ignore_invalid_headers():
    data = req("Good: 1", "Bad Name: x", "Also\x01Bad: y", "Nul: a\x00b", "Fine: 2")
    h = parse(data, ignore_invalid_headers=True)[1]
    assert h.headers.items() == [("good", b"1"), ("fine", b"2")]
    assert refusal(data)[1].args[0] == "header_token"
    # Folding and a bare CR stay errors.
    assert refusal(req("A: 1", " fold"), ignore_invalid_headers=True)[1].args[0] == "header_token"
    assert refusal(req("Bad Name: a\rb"), ignore_invalid_headers=True)[1].args[0] == "header_token"


# ---- buffering, pipelining and split-anywhere equivalence -------------------------------------

def test_empty_data_and_split_heads():
    c = H1Codec()
    assert c.receive_request_head(b"") is None
    assert c.receive_request_head(b"GET / HTTP/1.1\r\nHost:") is None
    h = c.receive_request_head(b" x\r\n\r\nbody")
    assert h.headers["host"] == b"x" and c.buffered() == 4 and c.take_body() == b"body"


def test_pipelined_requests():
    c = H1Codec()
    data = req(start="GET /1 ") + req(start="HEAD /2 ") + b"GET /3"
    assert c.receive_request_head(data).target == "/1"
    assert c.receive_request_head(b"").target == "/2"
    assert c.receive_request_head(b"") is None
    assert c.receive_request_head(b" HTTP/1.1\r\n\r\n").target == "/3"
    assert c.buffered() == 0


def test_leading_empty_lines_are_skipped():
    c, h = parse(b"\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n")
    assert h.target == "/x" and c.buffered() == 0


def outcome(c, pieces):
    """What feeding the pieces in turn gives: every head's facts, the error, and the bytes left.

    After an error the connection is over: the rest is only buffered, not parsed.
    """
    heads = []
    error = None
    for p in pieces:
        if error is not None:
            c.feed(p)
            continue
        try:
            h = c.receive_request_head(p)
            while h is not None:
                heads.append((h.method, h.target, h.headers.items(), h.body_kind, h.content_length,
                              h.keep_alive, h.expect_continue, h.is_upgrade, h.http10,
                              h.allow_trailers))
                h = c.receive_request_head(b"")
        except H1ParseError as e:
            error = e.args
    return heads, error, c.parse_error_status, c.buffered()


SPLIT_CASES = [
    req("Host: a", "Content-Length: 3", "Connection: close") + b"abc",
    b"\r\n" + req("Transfer-Encoding: chunked", "TE: trailers", start="POST /up?x=1 "),
    req("Expect: 100-continue", "X: y", version="HTTP/1.0") + req(start="PUT /second "),
    req("Bad Name: x"),
    req("Content-Length: 5, 6"),
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"GET /\x00 HTTP/1.1\r\n",
    req(start="CONNECT [::1]:80 "),
    req("Content-Length: x") + b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
]


@pytest.mark.parametrize("data", SPLIT_CASES)
def test_split_anywhere_gives_the_same_outcome(data):
    whole = outcome(H1Codec(), [data])
    for i in range(len(data) + 1):
        assert outcome(H1Codec(), [data[:i], data[i:]]) == whole, i
    assert outcome(H1Codec(), [data[i:i + 1] for i in range(len(data))]) == whole


# ---- the record ---------------------------------------------------------------------------------

def test_repr():
    assert repr(parse(req())[1]) == "H1RequestHead(method='GET', target='/', body_kind=\"empty\")"
    h = parse(req("Transfer-Encoding: chunked", start="POST /it's "))[1]
    assert repr(h) == "H1RequestHead(method='POST', target=\"/it's\", body_kind=\"chunked\")"


def test_record_is_final_read_only_and_not_constructible():
    h = parse(req())[1]
    assert type(h) is H1RequestHead and H1RequestHead.__module__ == "corvale._corvale"
    with pytest.raises(TypeError):
        H1RequestHead()
    with pytest.raises(TypeError):
        type("Sub", (H1RequestHead,), {})
    for attr in ["method", "target", "headers", "body_kind", "content_length", "keep_alive",
                 "expect_continue", "is_upgrade", "http10", "allow_trailers"]:
        with pytest.raises(AttributeError):
            setattr(h, attr, 1)
    with pytest.raises(AttributeError):
        h.is_connect
    with pytest.raises(AttributeError):
        h.extra = 1
    assert h.headers is h.headers and h.method is h.method


def test_data_must_be_bytes():
    c = H1Codec()
    for bad in ["GET / HTTP/1.1\r\n\r\n", bytearray(b"x"), None]:
        with pytest.raises(TypeError) as e:
            c.receive_request_head(bad)
        assert e.value.__notes__ == ["while processing 'data'"]
    assert c.buffered() == 0

    class B(bytes):
        pass

    assert c.receive_request_head(B(req())).method == "GET"


def test_concurrent_calls_on_one_codec():
    # Each call appends one whole request and takes one head, in one step under the codec lock.
    import threading

    c = H1Codec()
    data = req("Host: a", "Content-Length: 0")
    counts = []

    def work():
        n = 0
        for _ in range(2000):
            n += c.receive_request_head(data) is not None
        counts.append(n)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counts == [2000] * 4 and c.buffered() == 0


# ---- what a parsed head keeps alive -------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def under_address_sanitizer():
    # The sanitizer's quarantine holds freed blocks back, so resident memory says nothing there.
    with open("/proc/self/maps") as f:
        return "asan" in f.read()


@pytest.mark.skipif(under_address_sanitizer(), reason="resident size is not measurable under ASan")
@pytest.mark.parametrize("role", ["server", "client"])
def test_heads_read_with_a_large_body_do_not_keep_the_body(role):
    # 200 heads of about 50 bytes, each read in one segment with 1 MiB of body, kept alive (a
    # server holding heads for slow handlers). Sharing the read block would keep 200 MiB.
    from corvale._corvale import H1ServerState

    body = b"x" * (1 << 20)
    if role == "server":
        data = b"POST / HTTP/1.1\r\nhost: a\r\ncontent-length: %d\r\n\r\n" % len(body) + body
    else:
        data = b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body) + body
    heads = []
    base = rss_bytes()
    for _ in range(200):
        if role == "server":
            s = H1ServerState(H1Codec(), object())
            s.begin_read()
            head, _, decoder = s.accept_head(data)
            assert decoder.decode() == body
        else:
            c = H1Codec()
            head = c.receive_head(data)
            assert c.take_body() == body
        heads.append(head)
    grown = rss_bytes() - base
    assert grown < 40 << 20, f"{len(heads)} heads keep {grown >> 20} MiB"
    assert all(h.headers["content-length"] == b"1048576" for h in heads)
