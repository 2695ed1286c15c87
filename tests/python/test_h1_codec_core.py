import pytest

from corvale._corvale import H1BodyDecoder, H1Codec


def test_construction_and_limits():
    assert H1Codec().max_buf_size == 417792
    assert H1Codec(max_buf_size=8192).max_buf_size == 8192
    with pytest.raises(ValueError) as e:
        H1Codec(max_buf_size=8191)
    assert str(e.value) == "the max_buf_size cannot be smaller than 8192"
    with pytest.raises(TypeError) as e:
        H1Codec(max_buf_size=None)
    assert "while processing 'max_buf_size'" in e.value.__notes__
    with pytest.raises(OverflowError) as e:
        H1Codec(max_headers=-1)
    assert e.value.__notes__ == ["while processing 'max_headers'"]
    with pytest.raises(TypeError) as e:
        H1Codec(date_header=1)
    assert str(e.value) == "'int' object is not an instance of 'bool'"
    with pytest.raises(TypeError):
        H1Codec(100)
    H1Codec(max_headers=None, ignore_invalid_headers=True, title_case_headers=True, date_header=False)


def test_fresh_codec_state():
    c = H1Codec()
    assert c.buffered() == 0 and c.take_body() == b""
    assert c.parse_error_status is None
    assert not c.request_connection_close and not c.response_is_last
    assert not c.response_close_delimited
    assert c.body_is_eof()


def test_feed_take_and_reset_keep_bytes():
    c = H1Codec()
    c.feed(b"abc")
    c.feed(b"de")
    assert c.buffered() == 5
    c.reset()
    assert c.buffered() == 5
    assert c.take_body() == b"abcde" and c.buffered() == 0
    with pytest.raises(TypeError) as e:
        c.feed("abc")
    assert e.value.__notes__ == ["while processing 'data'"]


def test_take_body_into_moves_bytes_to_a_decoder():
    c = H1Codec()
    d = H1BodyDecoder("length", 5)
    assert c.take_body_into(d) is None and d.buffered == 0
    c.feed(b"hello world")
    c.take_body_into(d)
    assert c.buffered() == 0 and d.buffered == 11
    assert d.decode() == b"hello" and d.is_complete and d.finish() == (None, 6)
    with pytest.raises(TypeError) as e:
        c.take_body_into(c)
    assert str(e.value) == "'H1Codec' object is not an instance of 'H1BodyDecoder'"
    assert e.value.__notes__ == ["while processing 'decoder'"]
