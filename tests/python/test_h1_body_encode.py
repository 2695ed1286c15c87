import re

import pytest

from corvale._corvale import H1Codec, H1UserError, HeaderMap

LAST_CHUNK = b"0\r\n\r\n"


def chunked_codec(trailer=None):
    c = H1Codec(date_header=False)
    headers = HeaderMap({"trailer": trailer}) if trailer is not None else None
    c.serialize_response(200, headers, chunked=True)
    return c


def length_codec(n):
    c = H1Codec(date_header=False)
    c.serialize_response(200, content_length=n)
    return c


def close_codec():
    c = H1Codec(date_header=False)
    c.serialize_response(200, chunked=True, http10=True)
    assert c.response_close_delimited
    return c


def head_codec():
    # A response to HEAD: the head states a length, the body is never sent.
    c = H1Codec(date_header=False)
    c.serialize_request("HEAD", "/")
    c.serialize_response(200, content_length=10)
    return c


# ---- identity rules ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make", [H1Codec, lambda: length_codec(5), chunked_codec, close_codec, head_codec]
)
def test_empty_chunk_is_returned_as_given(make):
    c = make()
    empty = b""
    assert c.serialize_data(empty) is empty

    class B(bytes):
        pass

    sub = B()
    assert c.serialize_data(sub) is sub


def test_unchanged_chunks_are_the_callers_own_objects():
    c = length_codec(5)
    chunk = b"abc"
    assert c.serialize_data(chunk) is chunk
    c = close_codec()
    for chunk in (b"x", b"y" * 10000):
        assert c.serialize_data(chunk) is chunk
    assert c.serialize_end() == b""


def test_chunked_framing_uses_upper_case_hex_sizes():
    c = chunked_codec()
    assert c.serialize_data(b"hello") == b"5\r\nhello\r\n"
    assert c.serialize_data(b"a" * 26) == b"1A\r\n" + b"a" * 26 + b"\r\n"
    assert c.serialize_data(b"b" * 4096).startswith(b"1000\r\nbbb")
    assert not c.body_is_eof()


def test_last_chunk_is_one_shared_object():
    ends = []
    for _ in range(3):
        c = chunked_codec()
        c.serialize_data(b"x")
        ends.append(c.serialize_end())
    # Declared no trailer: serialize_trailers ends with the same object whatever the map holds.
    ends.append(chunked_codec().serialize_trailers(HeaderMap({"x-a": "1"})))
    assert ends[0] == LAST_CHUNK
    assert all(e is ends[0] for e in ends)


# ---- declared lengths ---------------------------------------------------------------------------


def test_length_counts_down_and_end_checks_it():
    c = length_codec(5)
    assert not c.body_is_eof()
    assert c.serialize_data(b"abc") == b"abc"
    with pytest.raises(H1UserError) as e:
        c.serialize_end()
    assert e.value.args == ("body_write_aborted", "user body write aborted: early end, expected 2 more bytes")
    # The encoder is gone: the body has ended either way.
    assert c.serialize_end() == b"" and c.body_is_eof()


def test_data_past_the_declared_length_is_refused_whole():
    c = length_codec(5)
    assert c.serialize_data(b"abc") == b"abc"
    with pytest.raises(H1UserError) as e:
        c.serialize_data(b"defg")
    assert e.value.args[0] == "body"
    assert e.value.args[1] == (
        "error from user's Body stream: body data exceeds the declared length by 2 bytes "
        "(2 more allowed)"
    )
    # Nothing was counted: the part that fits can be sent and the body ends cleanly.
    assert c.serialize_data(b"de") == b"de" and c.body_is_eof()
    with pytest.raises(H1UserError, match=r"by 1 bytes \(0 more allowed\)"):
        c.serialize_data(b"x")
    assert c.serialize_end() == b""


def test_a_declared_zero_length_refuses_data():
    c = H1Codec(date_header=False)
    assert c.serialize_response(200).endswith(b"content-length: 0\r\n\r\n")
    assert c.body_is_eof()
    with pytest.raises(H1UserError, match="by 3 bytes"):
        c.serialize_data(b"abc")


@pytest.mark.parametrize(
    "setup",
    [
        lambda c: (c.serialize_request("HEAD", "/"), c.serialize_response(200, content_length=10)),
        lambda c: c.serialize_response(204, content_length=10),
        lambda c: c.serialize_response(304),
        lambda c: (c.serialize_request("CONNECT", "h:443"), c.serialize_response(200)),
        lambda c: c.serialize_request("GET", "/", chunked=True),
        lambda c: c.serialize_request("POST", "/", http10=True, chunked=True),
    ],
    ids=["head", "204", "304", "connect", "get-unsized", "http10-unsized"],
)
def test_messages_that_cannot_carry_a_body_drop_chunks(setup):
    c = H1Codec(date_header=False)
    setup(c)
    assert c.body_is_eof()
    assert c.serialize_data(b"abc") == b""
    assert c.serialize_end() == b""


def test_serialize_data_needs_a_head():
    c = H1Codec()
    with pytest.raises(ValueError) as e:
        c.serialize_data(b"x")
    assert str(e.value) == "serialize_data with no request in flight"
    c = length_codec(1)
    c.serialize_data(b"x")
    c.serialize_end()
    with pytest.raises(ValueError, match="no request in flight"):
        c.serialize_data(b"y")


# ---- trailers -----------------------------------------------------------------------------------


def test_only_declared_and_permitted_trailers_are_written():
    c = chunked_codec("x-checksum, content-length")
    t = HeaderMap([("x-checksum", "abc"), ("content-length", "3"), ("x-other", "1")])
    assert c.serialize_trailers(t) == b"0\r\nx-checksum: abc\r\n\r\n"
    c = chunked_codec("x-checksum, content-length")
    assert c.serialize_trailers(HeaderMap({"x-other": "1"})) is chunked_codec().serialize_end()


def test_trailer_values_keep_their_order_and_lower_case_names():
    c = H1Codec(title_case_headers=True, date_header=False)
    c.serialize_response(200, HeaderMap({"trailer": "X-A, x-b"}), chunked=True)
    t = HeaderMap([("x-a", "1"), ("x-b", "2"), ("X-A", "3")])
    assert c.serialize_trailers(t) == b"0\r\nx-a: 1\r\nx-a: 3\r\nx-b: 2\r\n\r\n"


def test_barred_trailers_are_never_written():
    barred = [
        "authorization", "cache-control", "content-encoding", "content-length", "content-range",
        "content-type", "host", "max-forwards", "set-cookie", "te", "trailer", "transfer-encoding",
    ]
    c = chunked_codec(", ".join(barred + ["x-ok"]))
    t = HeaderMap([(n, "v") for n in barred] + [("x-ok", "1")])
    assert c.serialize_trailers(t) == b"0\r\nx-ok: 1\r\n\r\n"


def test_many_declared_trailer_names():
    names = [f"x-t{i}" for i in range(40)]
    c = chunked_codec(", ".join(names))
    t = HeaderMap([(n, str(i)) for i, n in enumerate(names) if i % 3 == 0] + [("x-undeclared", "u")])
    expected = b"".join(f"{n}: {i}\r\n".encode() for i, n in enumerate(names) if i % 3 == 0)
    assert c.serialize_trailers(t) == b"0\r\n" + expected + b"\r\n"


def test_request_trailers_follow_the_declared_names():
    c = H1Codec()
    c.serialize_request("POST", "/", HeaderMap({"trailer": "x-checksum, bad name"}), chunked=True)
    t = HeaderMap({"x-checksum": "1", "x-other": "2"})
    assert c.serialize_trailers(t) == b"0\r\nx-checksum: 1\r\n\r\n"


def test_trailers_end_sized_and_close_delimited_bodies_plainly():
    c = length_codec(3)
    c.serialize_data(b"abc")
    assert c.serialize_trailers(HeaderMap({"x": "1"})) == b""
    c = length_codec(3)
    c.serialize_data(b"a")
    with pytest.raises(H1UserError) as e:
        c.serialize_trailers(HeaderMap())
    assert e.value.args[1].endswith("expected 2 more bytes")
    assert close_codec().serialize_trailers(HeaderMap({"x": "1"})) == b""
    assert H1Codec().serialize_trailers(HeaderMap()) == b""


# ---- one-buffer messages -----------------------------------------------------------------------


def test_head_and_body_in_one_buffer():
    c = chunked_codec()
    assert c.serialize_head_and_body(b"H", b"hello") == b"H5\r\nhello\r\n0\r\n\r\n"
    assert c.body_is_eof()
    c = chunked_codec("x-a")
    r = c.serialize_head_and_body(b"H", b"hi", HeaderMap({"x-a": "1", "x-b": "2"}))
    assert r == b"H2\r\nhi\r\n0\r\nx-a: 1\r\n\r\n"
    c = length_codec(5)
    head = b"HEAD-BYTES"
    r = c.serialize_head_and_body(head, b"hello")
    assert r == b"HEAD-BYTEShello"
    assert c.serialize_end() == b""
    # A response to HEAD, and a codec with no encoder: the head alone.
    assert head_codec().serialize_head_and_body(b"H", b"ignored") == b"H"
    r = H1Codec().serialize_head_and_body(head, b"ignored", HeaderMap({"x": "1"}))
    assert r == head and r is not head
    assert chunked_codec().serialize_head_and_body(b"H") == b"H0\r\n\r\n"


def test_head_and_body_length_errors():
    c = length_codec(5)
    with pytest.raises(H1UserError) as e:
        c.serialize_head_and_body(b"H", b"abc")
    assert e.value.args[0] == "body_write_aborted"
    assert e.value.args[1].endswith("expected 2 more bytes")
    assert c.serialize_end() == b""
    # Too long: refused before anything is consumed.
    c = length_codec(2)
    with pytest.raises(H1UserError, match=r"by 1 bytes \(2 more allowed\)"):
        c.serialize_head_and_body(b"H", b"abc")
    assert c.serialize_head_and_body(b"H", b"ab") == b"Hab"
    c = H1Codec(date_header=False)
    c.serialize_response(200)
    with pytest.raises(H1UserError, match="by 1 bytes"):
        c.serialize_head_and_body(b"H", b"x")


def test_head_and_body_is_fresh_each_time_even_for_the_last_chunk():
    shared = chunked_codec().serialize_end()
    r = chunked_codec().serialize_head_and_body(b"")
    assert r == LAST_CHUNK and r is not shared


# ---- argument errors ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, param, message",
    [
        (lambda c: c.serialize_data("x"), "chunk", "'str' object is not an instance of 'bytes'"),
        (lambda c: c.serialize_data(bytearray(b"x")), "chunk",
         "'bytearray' object is not an instance of 'bytes'"),
        (lambda c: c.serialize_trailers({}), "trailers",
         "'dict' object is not an instance of 'HeaderMap'"),
        (lambda c: c.serialize_trailers(None), "trailers", "'None' is not an instance of 'HeaderMap'"),
        (lambda c: c.serialize_head_and_body("H"), "head", "'str' object is not an instance of 'bytes'"),
        (lambda c: c.serialize_head_and_body(b"H", "b"), "body",
         "'str' object is not an instance of 'bytes'"),
        (lambda c: c.serialize_head_and_body(b"H", None, {}), "trailers",
         "'dict' object is not an instance of 'HeaderMap'"),
    ],
)
def test_argument_errors_name_the_parameter(call, param, message):
    c = length_codec(3)
    with pytest.raises(TypeError) as e:
        call(c)
    assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{param}'"]
    # Nothing changed.
    assert c.serialize_data(b"abc") == b"abc" and c.body_is_eof()


def test_call_shapes():
    c = chunked_codec()
    with pytest.raises(TypeError, match=re.escape("H1Codec.serialize_data() missing 1 required")):
        c.serialize_data()
    with pytest.raises(TypeError, match=re.escape("H1Codec.serialize_end() takes 0 positional")):
        c.serialize_end(1)
    assert c.serialize_head_and_body(head=b"H", body=b"a") == b"H1\r\na\r\n0\r\n\r\n"


def test_concurrent_use_of_one_codec():
    # Heads, chunks and ends from several threads, with a trailer map changing underneath:
    # every call sees a whole encoder state and every result is well formed.
    import threading

    c = H1Codec(date_header=False)
    trailers = HeaderMap({"x-a": "1"})
    stop = threading.Event()
    errors = []

    def writer():
        try:
            while not stop.is_set():
                c.serialize_response(200, HeaderMap({"trailer": "x-a"}), chunked=True)
                for _ in range(20):
                    try:
                        out = c.serialize_data(b"abc")
                    except ValueError:
                        continue  # another thread ended the body
                    assert out == b"3\r\nabc\r\n", out
                end = c.serialize_trailers(trailers)
                assert end == b"" or re.fullmatch(rb"0\r\nx-a: \d\r\n\r\n", end), end
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def mutator():
        i = 0
        while not stop.is_set():
            trailers["x-a"] = str(i % 10)
            i += 1

    threads = [threading.Thread(target=writer) for _ in range(4)] + [threading.Thread(target=mutator)]
    for t in threads:
        t.start()
    threading.Event().wait(0.5)
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
