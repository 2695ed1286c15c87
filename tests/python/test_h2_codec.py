"""H2Codec: construction, the preface, limits, the serializers and their argument errors."""

import struct
import threading

import hpack
import pytest

import corvale._corvale as m
from corvale._corvale import H2Codec, H2ProtocolError, H2UserError, HeaderMap

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def split_frames(data):
    out = []
    while data:
        n = int.from_bytes(data[:3], "big")
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big"), data[9:9 + n]))
        data = data[9 + n:]
    return out


def test_module_constants():
    assert m.H2_PREFACE == PREFACE and type(m.H2_PREFACE) is bytes
    assert (m.H2_DEFAULT_HEADER_TABLE_SIZE, m.H2_DEFAULT_INITIAL_WINDOW_SIZE,
            m.H2_DEFAULT_MAX_FRAME_SIZE, m.H2_MAX_MAX_FRAME_SIZE, m.H2_MAX_STREAM_ID) == (
        4096, 65535, 16384, 16777215, 2147483647)


def test_roles():
    assert H2Codec().role_client is True
    assert H2Codec("server").role_client is False
    assert H2Codec(role="client").role_client is True
    for role, shown in [("Client", '"Client"'), ('a"b\\c', r'"a\"b\\c"'), ("x\ny\x01", r'"x\ny\u{1}"'),
                        ("Cliënt\x85\u200b", '"Cliënt\\u{85}\\u{200b}"'), ("", '""')]:
        with pytest.raises(ValueError) as e:
            H2Codec(role)
        assert str(e.value) == f"role must be 'client' or 'server', got {shown}"
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        H2Codec(role=1)
    with pytest.raises(AttributeError):
        H2Codec().role_client = False
    with pytest.raises(TypeError):
        type("Sub", (H2Codec,), {})


@pytest.mark.parametrize("data, result", [
    (b"", None), (PREFACE[:5], None), (PREFACE[:23], None), (PREFACE, True),
    (PREFACE + frame(4, 0, 0), True), (b"GET / HTTP/1.1\r\n", False), (b"PRI * HTTP/2.1", False),
])
def test_match_preface(data, result):
    assert H2Codec.match_preface(data) is result


def test_receive_never_consumes_the_preface_but_feed_preface_does():
    with pytest.raises(H2ProtocolError) as e:
        H2Codec().receive(PREFACE)
    assert e.value.args == (6, "frame length exceeds SETTINGS_MAX_FRAME_SIZE")
    c = H2Codec("server")
    assert c.feed_preface(PREFACE[:10]) is None
    assert c.feed_preface(PREFACE[10:] + frame(4, 0, 0)[:4]) is True
    assert c.buffered() == 4
    [ev] = c.receive(frame(4, 0, 0)[4:])
    assert type(ev) is m.H2FrameSettings and c.buffered() == 0
    bad = H2Codec()
    assert bad.feed_preface(b"GET") is False
    assert bad.feed_preface(PREFACE) is False


def test_batches_are_all_or_nothing_and_partial_frames_wait():
    c = H2Codec()
    data = frame(0, 0, 1, b"abc") + frame(6, 0, 0, b"12345678")
    assert c.receive(data[:5]) == [] and c.buffered() == 5
    evs = c.receive(data[5:])
    assert [type(e).__name__ for e in evs] == ["H2FrameData", "H2FramePing"]
    with pytest.raises(H2ProtocolError) as e:
        c.receive(frame(0, 0, 1, b"abc") + frame(5, 4, 1, b"\0\0\0\3"))
    assert e.value.args == (1, "PUSH_PROMISE received but server push is disabled")


# One row per connection error: the bytes, then the reason and message of H2ProtocolError.
ERRORS = [
    (frame(0, 0, 0, b"x"), 1, "failed to load frame: InvalidStreamId"),
    (frame(0, 8, 1, b"\1"), 1, "failed to load frame: TooMuchPadding"),
    (frame(1, 0x24, 1, b"\0\0"), 1, "failed to load frame: MalformedMessage"),
    (frame(2, 0, 0, b"\0" * 5), 1, "PRIORITY frame with stream ID 0"),
    (frame(2, 0, 1, b"\0" * 4), 1, "failed to load frame: InvalidPayloadLength"),
    (frame(3, 0, 1, b"\0" * 5), 1, "failed to load frame: InvalidPayloadLength"),
    (frame(4, 0, 1), 1, "failed to load frame: InvalidStreamId"),
    (frame(4, 1, 0, b"\0" * 6), 1, "failed to load frame: InvalidPayloadLength"),
    (frame(4, 0, 0, b"\0" * 7), 1, "failed to load frame: InvalidPayloadAckSettings"),
    (frame(4, 0, 0, struct.pack(">HI", 5, 16383)), 1, "failed to load frame: InvalidSettingValue"),
    (frame(4, 0, 0, struct.pack(">HI", 4, 2**31)), 1, "failed to load frame: InvalidSettingValue"),
    (frame(4, 0, 0, struct.pack(">HI", 2, 2)), 1, "failed to load frame: InvalidSettingValue"),
    (frame(6, 0, 0, b"1234567"), 1, "failed to load frame: BadFrameSize"),
    (frame(6, 0, 1, b"12345678"), 1, "failed to load frame: InvalidStreamId"),
    (frame(7, 0, 0, b"1234567"), 1, "failed to load frame: BadFrameSize"),
    (frame(8, 0, 5, b"\0\0\0\0"), 1, "failed to load frame: InvalidWindowUpdateValue"),
    (frame(8, 0, 5, b"\0\0\1"), 1, "failed to load frame: BadFrameSize"),
    (frame(9, 4, 1, b""), 1, "received unexpected CONTINUATION frame"),
    (frame(1, 0, 1, b"\x82") + frame(6, 0, 0, b"12345678"), 1, "expected CONTINUATION frame"),
    (frame(1, 0, 1, b"\x82") + frame(0xFA, 0, 0), 1, "expected CONTINUATION frame"),
    (frame(1, 0, 1, b"\x82") + frame(9, 4, 3, b"\x84"), 1,
     "CONTINUATION frame stream ID does not match previous frame stream ID"),
    (frame(1, 4, 1, b"\xbf"), 1, "HPACK decoding failed: Hpack(InvalidTableIndex)"),
    (frame(1, 4, 1, b"\x3f"), 1, "HPACK decoding failed: Hpack(NeedMore(IntegerUnderflow))"),
    (b"\0\x40\x01\0\0\0\0\0\0", 6, "frame length exceeds SETTINGS_MAX_FRAME_SIZE"),
]


@pytest.mark.parametrize("data, reason, message", ERRORS)
def test_connection_errors(data, reason, message):
    c = H2Codec()
    with pytest.raises(H2ProtocolError) as e:
        c.receive(frame(6, 0, 0, b"8 bytes!") + data)
    assert e.value.args == (reason, message)


def test_unknown_frames_are_skipped_and_self_dependency_is_a_stream_error():
    c = H2Codec()
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                    (":authority", "a"), ("x-new", "v")])
    evs = c.receive(frame(0xFA, 0xFF, 1, b"junk") + frame(1, 0x24, 3, struct.pack(">IB", 0x80000003, 1)
                                                          + block) + frame(6, 0, 0, b"12345678"))
    assert [type(e).__name__ for e in evs] == ["H2FrameStreamError", "H2FramePing"]
    assert evs[0].stream_id == 3
    # The refused block still went through the table: its indexed reuse resolves.
    [ev] = c.receive(frame(1, 5, 5, b"\x82\x87\x84\xbf\xbe"))
    assert ev.authority == "a" and ev.headers.items() == [("x-new", b"v")]


def test_frame_size_limits():
    c = H2Codec()
    for bad in [16383, 16777216]:
        with pytest.raises(ValueError, match=rf"^max_frame_size must be in \[16384, 16777215\], got {bad}$"):
            c.set_max_recv_frame_size(bad)
        with pytest.raises(ValueError, match=r"^max_frame_size must be in"):
            c.set_send_max_frame_size(bad)
    assert c.receive(frame(0, 0, 1, b"x" * 16384)[:9]) == []
    c = H2Codec()
    c.set_max_recv_frame_size(16777215)
    c.set_send_max_frame_size(16384)
    assert c.receive(frame(0, 0, 1, b"x" * 20000))[0].data == b"x" * 20000


def test_serialize_data_and_the_send_frame_size():
    c = H2Codec()
    assert c.serialize_data(1, b"", True) == bytes.fromhex("000000000100000001")
    assert c.serialize_data(1, b"x" * 16384)[:9] == bytes.fromhex("004000000000000001")
    with pytest.raises(H2UserError) as e:
        c.serialize_data(1, b"x" * 16385)
    assert e.value.args == ("payload_too_big",
                            "DATA payload 16385 exceeds SETTINGS_MAX_FRAME_SIZE 16384")
    c.set_send_max_frame_size(16385)
    assert len(c.serialize_data(1, b"x" * 16385, end_stream=True)) == 16394


def test_continuation_cap_follows_the_header_list_limit():
    c = H2Codec()
    c.set_max_header_list_size(0)
    assert c.receive(frame(1, 0, 1, b"") + frame(9, 0, 1) * 5) == []
    with pytest.raises(H2ProtocolError) as e:
        c.receive(frame(9, 0, 1))
    assert e.value.args == (11, "too_many_continuations")
    c = H2Codec()
    c.set_max_header_list_size(0)
    [ev] = c.receive(frame(1, 0, 1, b"") + frame(9, 0, 1) * 5 + frame(9, 4, 1))
    assert type(ev) is m.H2FrameHeaders


def test_simple_serializers():
    c = H2Codec()
    assert c.serialize_settings_ack() == bytes.fromhex("000000040100000000")
    assert c.serialize_settings() == bytes.fromhex("000000040000000000")
    assert c.serialize_settings(header_table_size=0, enable_push=False) == bytes.fromhex(
        "00000c040000000000" "000100000000" "000200000000")
    with pytest.raises(ValueError, match=r"^max_frame_size must be in \[16384, 16777215\], got 16383$"):
        c.serialize_settings(max_frame_size=16383, initial_window_size=2**31)
    with pytest.raises(ValueError, match=r"^initial_window_size must be <= 2147483647, got 2147483648$"):
        c.serialize_settings(initial_window_size=2**31)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        c.serialize_settings(enable_push=1)
    assert len(c.serialize_go_away(0, 0)) == 17
    assert c.serialize_go_away(3, 2, b"dbg")[9:] == b"\0\0\0\3\0\0\0\2dbg"
    assert len(c.serialize_go_away(1, 0, b"d" * 16777207)) == 16777224
    with pytest.raises(ValueError):
        c.serialize_go_away(1, 0, b"d" * 16777208)  # past what the 24-bit length can say
    assert c.serialize_rst_stream(5, 8) == bytes.fromhex("000004030000000005" "00000008")
    assert c.serialize_window_update(0, 0) == bytes.fromhex("000004080000000000" "00000000")
    assert c.serialize_ping(b"12345678")[4] == 0 and c.serialize_ping_ack(b"12345678")[4] == 1
    for bad in [b"1234567", b"123456789"]:
        for f in (c.serialize_ping, c.serialize_ping_ack):
            with pytest.raises(ValueError, match="^ping payload must be exactly 8 bytes$"):
                f(bad)


def test_static_helpers():
    assert H2Codec.is_client_initiated(1) is True
    assert H2Codec.is_client_initiated(2) is False
    assert H2Codec.is_client_initiated(0) is False
    with pytest.raises(ValueError, match="invalid stream ID -- MSB is set"):
        H2Codec.is_client_initiated(2**31)
    with pytest.raises(OverflowError):
        H2Codec.is_client_initiated(2**32)
    for method, is_head in [("HEAD", True), ("head", False), ("GET", False), ("", False), ("A B", False)]:
        assert H2Codec.method_is_head(method) is is_head
    H2Codec.check_send_headers(HeaderMap([("te", "trailers"), ("x", "y")]))
    for bad in [[("te", "trailers"), ("te", "gzip")], [("te", "Trailers")], [("keep-alive", "5")],
                [("connection", "close")], [("transfer-encoding", "chunked")], [("upgrade", "h2c")],
                [("proxy-connection", "x")]]:
        with pytest.raises(H2UserError) as e:
            H2Codec.check_send_headers(HeaderMap(bad))
        assert e.value.args == ("malformed_headers", "malformed headers")


@pytest.mark.parametrize("call", [
    lambda c: c.serialize_data(2**31, b""),
    lambda c: c.serialize_window_update(2**31, 1),
    lambda c: c.serialize_rst_stream(2**31, 0),
    lambda c: c.serialize_go_away(2**31, 0),
    lambda c: c.serialize_request_headers(2**31, "GET", "https://a/"),
    lambda c: c.serialize_response_headers(2**31, 200),
    lambda c: c.serialize_trailers(2**31, HeaderMap()),
])
def test_stream_ids_with_the_top_bit_are_refused(call):
    c = H2Codec()
    with pytest.raises(ValueError, match="^invalid stream ID -- MSB is set$"):
        call(c)
    # Nothing reached the encoder's table: the next block is what a fresh codec writes.
    assert c.serialize_request_headers(1, "GET", "https://a/") == H2Codec().serialize_request_headers(
        1, "GET", "https://a/")


def decode_blocks(data, decoder):
    """The header lists of the HEADERS/CONTINUATION runs in data, decoded by hpack."""
    out, block = [], b""
    for ftype, flags, sid, payload in split_frames(data):
        assert ftype in (1, 9)
        block += payload
        if flags & 4:
            out.append(decoder.decode(block, raw=False))
            block = b""
    return out


def test_request_head_builder():
    c, dec = H2Codec(), hpack.Decoder()
    h = HeaderMap([("user-agent", "t"), ("x-custom", "1")])
    a = c.serialize_request_headers(1, "GET", "/p?q", h, scheme="https", authority="example.com")
    b = c.serialize_request_headers(3, "GET", "/p?q", h, scheme="https", authority="example.com")
    assert len(b) < len(a)
    first = decode_blocks(a, dec)[0]
    assert first == [(":method", "GET"), (":scheme", "https"), (":authority", "example.com"),
                     (":path", "/p?q"), ("user-agent", "t"), ("x-custom", "1")]
    assert decode_blocks(b, dec)[0] == first
    cases = [
        (("POST", "http://u:pw@h:8080?x", None, None), [(":method", "POST"), (":scheme", "http"),
                                                        (":authority", "h:8080"), (":path", "/?x")]),
        (("GET", "https://h", "http", "other"), [(":method", "GET"), (":scheme", "https"),
                                                 (":authority", "h"), (":path", "/")]),
        (("CONNECT", "https://h:443/", None, None), [(":method", "CONNECT"), (":authority", "h:443")]),
        (("CONNECT", "/", "https", "h:443"), [(":method", "CONNECT"), (":authority", "h:443")]),
        (("get", "/", "https", "h"), [(":method", "get"), (":scheme", "https"), (":authority", "h"),
                                      (":path", "/")]),
    ]
    for (method, target, scheme, authority), want in cases:
        data = H2Codec().serialize_request_headers(1, method, target, scheme=scheme,
                                                   authority=authority, end_stream=True)
        assert split_frames(data)[0][1] == 5
        assert decode_blocks(data, hpack.Decoder())[0] == want


@pytest.mark.parametrize("args, message", [
    (("", "/"), "invalid method: invalid HTTP method"),
    (("G T", "/"), "invalid method: invalid HTTP method"),
    (("GET", ""), "invalid url: empty string"),
    (("GET", "/" * 65535), "invalid url: uri too long"),
    (("GET", "/"), "request target is a bare path but the connection has no authority; pass "
                   "authority=... to H2Connection or use an absolute-URL target"),
    (("GET", "/", "s" * 65, "h"), "invalid url: scheme too long"),
    (("GET", "/", "a:b", "h"), "invalid url: invalid scheme"),
    (("GET", "/", "https", ""), "invalid url: empty string"),
    (("GET", "host:443", "https", "h"), "invalid url: path does not start with slash"),
])
def test_request_head_errors(args, message):
    method, target, *rest = args
    kw = dict(zip(["scheme", "authority"], rest))
    with pytest.raises(ValueError) as e:
        H2Codec().serialize_request_headers(1, method, target, **kw)
    assert str(e.value) == message


def test_response_heads_and_trailers():
    c, dec = H2Codec(), hpack.Decoder()
    for bad in [99, 1000]:
        with pytest.raises(ValueError, match="^invalid status: invalid status code$"):
            c.serialize_response_headers(1, bad)
    with pytest.raises(OverflowError):
        c.serialize_response_headers(1, 65536)
    h = HeaderMap([("server", "x")])
    [head] = decode_blocks(c.serialize_response_headers(1, 100, h), dec)
    assert head == [(":status", "100"), ("server", "x")]
    [head] = decode_blocks(c.serialize_response_headers(1, 999, h, auto_date=True), dec)
    assert [n for n, _ in head] == [":status", "server", "date"] and len(head[2][1]) == 29
    assert h.items() == [("server", b"x")]
    dated = HeaderMap([("date", "yesterday")])
    [head] = decode_blocks(c.serialize_response_headers(3, 200, dated, auto_date=True), dec)
    assert head == [(":status", "200"), ("date", "yesterday")]
    data = c.serialize_trailers(1, HeaderMap([("grpc-status", "0")]))
    assert split_frames(data)[0][1] == 5
    assert decode_blocks(data, dec) == [[("grpc-status", "0")]]
    with pytest.raises(TypeError, match="'NoneType' object is not an instance of 'HeaderMap'|"
                                        "'None' is not an instance of 'HeaderMap'"):
        c.serialize_trailers(1, None)


def test_big_blocks_are_split_at_the_send_frame_size():
    c = H2Codec()
    h = HeaderMap([("x-big", "v" * 30000)])
    data = c.serialize_request_headers(1, "GET", "https://h/", h, end_stream=True)
    frames = split_frames(data)
    assert [(t, fl) for t, fl, _, _ in frames] == [(1, 1), (9, 4)]
    assert len(frames[0][3]) == 16384
    c.set_send_max_frame_size(16777215)
    assert len(split_frames(c.serialize_request_headers(3, "GET", "https://h/", h))) == 1
    # Our own decoder reads the split block back.
    [ev] = H2Codec().receive(data)
    assert ev.headers["x-big"] == b"v" * 30000 and ev.end_stream


def test_header_table_size_changes():
    c = H2Codec()
    c.set_send_header_table_size(65536)  # capped to 4096: the current size, nothing announced
    assert c.serialize_response_headers(1, 200) == H2Codec().serialize_response_headers(1, 200)
    c.set_send_header_table_size(0)
    block = split_frames(c.serialize_response_headers(3, 200))[0][3]
    assert block[0] == 0x20  # a size update to 0 first
    r = H2Codec()
    r.set_recv_header_table_size(0)
    with pytest.raises(H2ProtocolError, match="InvalidMaxDynamicSize"):
        r.receive(frame(1, 4, 1, b"\x3f\xe1\x1f\x88"))  # the peer keeps 4096


def test_argument_errors():
    c = H2Codec()
    with pytest.raises(TypeError, match=r"^H2Codec.buffered\(\) takes 0 positional arguments but 1 was given$"):
        c.buffered(1)
    with pytest.raises(TypeError, match=r"^H2Codec.serialize_settings_ack\(\) got an unexpected keyword argument 'x'$"):
        c.serialize_settings_ack(x=1)
    with pytest.raises(TypeError, match=r"H2Codec.serialize_settings\(\) takes 0 positional arguments but 1 was given"):
        c.serialize_settings(1)
    with pytest.raises(TypeError, match="'bytearray' object is not an instance of 'bytes'"):
        c.receive(bytearray(b""))
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        c.receive()
    with pytest.raises(OverflowError) as e:
        c.serialize_window_update(1, 2**32)
    assert e.value.__notes__ == ["while processing 'increment'"]
    with pytest.raises(TypeError):
        c.serialize_request_headers(1, b"GET", "/")
    with pytest.raises(TypeError):
        c.serialize_request_headers(1, "GET", "/", {"a": "b"})
    with pytest.raises(TypeError):
        c.serialize_data(1, b"", end_stream=1)


def test_docstrings_carry_text_signatures():
    assert H2Codec.__text_signature__ == "(role='client')"
    assert H2Codec.receive.__text_signature__ == "($self, data)"
    assert H2Codec.match_preface.__text_signature__ == "(data)"
    assert H2Codec.serialize_request_headers.__text_signature__ == (
        "($self, stream_id, method, target, headers=None, end_stream=False, *, scheme=None, "
        "authority=None)")


def test_one_codec_shared_by_threads():
    # Whole-frame batches from several threads: every call gets exactly its own events.
    c, errors = H2Codec(), []

    def work(k):
        payload = bytes([k]) * (100 + k)
        batch = frame(0, 1, 2 * k + 1, payload) + frame(6, 0, 0, bytes([k]) * 8)
        for _ in range(500):
            data, ping = c.receive(batch)
            if (data.stream_id, data.data, ping.data) != (2 * k + 1, payload, bytes([k]) * 8):
                errors.append(k)
            c.serialize_response_headers(1, 200)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and c.buffered() == 0


def lit(name, value, indexing=True):
    """A raw HPACK literal with a new name, with or without incremental indexing."""
    return bytes([0x40 if indexing else 0]) + bytes([len(name)]) + name + bytes([len(value)]) + value


def test_malformed_blocks_are_stream_errors_that_keep_the_table():
    c = H2Codec()
    # A malformed block split over CONTINUATION frames: one stream error at its end, and the
    # insertions of every frame reach the table.
    evs = c.receive(frame(1, 1, 1, b"\x88" + lit(b"connection", b"x"))
                    + frame(9, 0, 1, lit(b"x-a", b"1")[:3])
                    + frame(9, 4, 1, lit(b"x-a", b"1")[3:])
                    + frame(1, 4, 3, b"\x88" + lit(b'bad"name', b"v", indexing=False))
                    + frame(1, 4, 5, b"\x88\xbe"))
    assert [(type(e).__name__, e.stream_id) for e in evs] == [
        ("H2FrameStreamError", 1), ("H2FrameStreamError", 3), ("H2FrameHeaders", 5)]
    assert evs[2].headers.items() == [("x-a", b"1")]
    # A block that ends inside a representation at END_HEADERS is an error, never a wait.
    with pytest.raises(H2ProtocolError) as e:
        H2Codec().receive(frame(1, 4, 1, b"\x88\x00\x00"))
    assert e.value.args[0] == 1 and e.value.args[1].startswith("HPACK decoding failed: ")
