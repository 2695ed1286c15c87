import threading

import pytest

from corvale._corvale import H1BodyDecoder, H1BodyError


def drain(d):
    out = []
    while (piece := d.decode()) is not None:
        out.append(piece)
    return out


def test_kinds_complete_at_once_or_refused():
    for d in (H1BodyDecoder("length", 0), H1BodyDecoder("empty"), H1BodyDecoder("empty", 5)):
        assert d.is_complete and d.decode() is None
    with pytest.raises(ValueError):
        H1BodyDecoder("bogus", 5)
    with pytest.raises(TypeError) as e:
        H1BodyDecoder(b"length")
    assert e.value.__notes__ == ["while processing 'kind'"]
    with pytest.raises(OverflowError):
        H1BodyDecoder("length", -1)
    H1BodyDecoder("length", 2**64 - 1)
    with pytest.raises(OverflowError):
        H1BodyDecoder("length", 2**64)


def test_length_body_and_bytes_past_it():
    d = H1BodyDecoder("length", 5)
    d.feed(b"hello world")
    assert d.decode() == b"hello" and d.is_complete and d.buffered == 6
    assert d.finish() == (None, 6)
    d = H1BodyDecoder("length", 5)
    d.feed(b"hel")
    d.mark_eof()
    assert d.decode() == b"hel"
    with pytest.raises(H1BodyError) as e:
        d.decode()
    assert e.value.args == ("unexpected_eof",
                            "error reading a body from connection: end of file before message length reached")
    with pytest.raises(TypeError):
        d.feed(bytearray(b"x"))


def test_chunked_with_trailers():
    d = H1BodyDecoder("chunked")
    d.feed(b"3;ext=1\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\n\r\nNEXT")
    assert drain(d) == [b"abc"] and d.is_complete
    t, buffered = d.finish()
    assert t.get_all("x-a") == [b"1", b"2"] and buffered == 4
    assert d.take_trailers() is None


def test_failures_are_sticky():
    d = H1BodyDecoder("chunked")
    d.feed(b"5\r\r")
    for _ in range(2):
        with pytest.raises(H1BodyError) as e:
            d.decode()
        assert e.value.args == ("invalid_input",
                                "error reading a body from connection: Invalid chunk size LF")
    assert not d.is_complete


def test_close_delimited_pieces():
    d = H1BodyDecoder("close")
    d.feed(b"x" * 20000)
    assert [len(p) for p in drain(d)] == [8192, 8192, 3616] and not d.is_complete
    d.mark_eof()
    assert d.decode() is None and d.is_complete


def test_concurrent_feeders_and_one_decoder_lose_nothing():
    total = 200_000
    d = H1BodyDecoder("length", total)
    got = []

    def feed():
        for _ in range(total // 1000 // 4):
            d.feed(b"y" * 1000)

    ts = [threading.Thread(target=feed) for _ in range(4)]
    for t in ts:
        t.start()
    while not d.is_complete:
        piece = d.decode()
        if piece:
            got.append(len(piece))
    for t in ts:
        t.join()
    assert sum(got) == total
