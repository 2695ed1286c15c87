"""The HTTP/2 frame events as H2Codec.receive hands them out: attributes, reprs, immutability."""

import gc
import struct

import hpack
import pytest

from corvale._corvale import (
    H2Codec,
    H2FrameData,
    H2FrameGoAway,
    H2FrameHeaders,
    H2FramePing,
    H2FramePriority,
    H2FrameRstStream,
    H2FrameSettings,
    H2FrameStreamError,
    H2FrameWindowUpdate,
    HeaderMap,
)

EVENT_CLASSES = [
    H2FrameHeaders, H2FrameData, H2FrameSettings, H2FrameWindowUpdate, H2FramePing,
    H2FrameGoAway, H2FrameRstStream, H2FramePriority, H2FrameStreamError,
]


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def headers_frame(fields, sid=1, flags=0x4, encoder=None):
    block = (encoder or hpack.Encoder()).encode(fields)
    return frame(1, flags, sid, block)


def one(data, codec=None):
    events = (codec or H2Codec()).receive(data)
    assert len(events) == 1, events
    return events[0]


REQUEST = [(":method", "GET"), (":scheme", "https"), (":authority", "example.com"), (":path", "/a?b")]


def test_request_headers_event():
    ev = one(headers_frame(REQUEST + [("accept", "*/*"), ("cookie", "a=1"), ("cookie", "b=2")],
                           sid=3, flags=0x5))
    assert type(ev) is H2FrameHeaders
    assert (ev.stream_id, ev.end_stream, ev.end_headers) == (3, True, True)
    assert (ev.method, ev.scheme, ev.authority, ev.path) == ("GET", "https", "example.com", "/a?b")
    assert ev.status is None and ev.is_informational is False
    assert ev.content_length is None and ev.content_length_invalid is False
    assert isinstance(ev.headers, HeaderMap) and ev.headers is ev.headers
    assert ev.headers.items() == [("accept", b"*/*"), ("cookie", b"a=1"), ("cookie", b"b=2")]
    assert repr(ev) == "Headers(stream_id=3, status=None, end_stream=true, fields=3)"


def test_response_headers_event_and_its_map_is_an_ordinary_map():
    ev = one(headers_frame([(":status", "200"), ("set-cookie", "a"), ("date", "x"),
                            ("set-cookie", "b")]))
    assert ev.status == 200 and ev.method is None and ev.path is None and ev.end_stream is False
    assert repr(ev) == "Headers(stream_id=1, status=Some(200), end_stream=false, fields=3)"
    ev.headers.add("x-extra", "1")
    assert repr(ev).endswith("fields=4)")


@pytest.mark.parametrize("status, informational", [(100, True), (199, True), (200, False), (999, False)])
def test_is_informational(status, informational):
    ev = one(headers_frame([(":status", str(status))]))
    assert ev.status == status and ev.is_informational is informational


@pytest.mark.parametrize("values, length, invalid", [
    ([""], 0, False),
    (["0012"], 12, False),
    (["9999999999999999999"], 9999999999999999999, False),
    (["18446744073709551615"], None, True),   # 20 bytes
    (["+5"], None, True),
    ([" 5"], None, True),
    (["5 "], None, True),
    (["1,1"], None, True),
    (["7", "9"], None, True),                 # a later value that disagrees
    (["7", "07"], 7, False),                  # the same number
    (["7", "x"], None, True),
])
def test_content_length_reading(values, length, invalid):
    ev = one(headers_frame([(":status", "200")] + [("content-length", v) for v in values]))
    assert (ev.content_length, ev.content_length_invalid) == (length, invalid)
    assert ev.headers.get_all("content-length") == [v.encode() for v in values]


def test_schemes_are_interned_and_others_are_not():
    codec, enc = H2Codec(), hpack.Encoder()
    a = one(headers_frame(REQUEST, sid=1, encoder=enc), codec)
    b = one(headers_frame(REQUEST, sid=3, encoder=enc), codec)
    assert a.scheme == "https" and a.scheme is b.scheme
    http = [(":method", "GET"), (":scheme", "http"), (":path", "/")]
    assert one(headers_frame(http, sid=5, encoder=enc), codec).scheme is one(
        headers_frame(http, sid=7, encoder=enc), codec).scheme
    c = one(headers_frame([(":method", "GET"), (":scheme", "HTTPS"), (":path", "/")], sid=9,
                          encoder=enc), codec)
    d = one(headers_frame([(":method", "GET"), (":scheme", "HTTPS"), (":path", "/")], sid=11,
                          encoder=enc), codec)
    assert c.scheme == "HTTPS" and c.scheme is not d.scheme


def test_standard_methods_are_shared_and_extension_methods_kept_as_sent():
    codec, enc = H2Codec(), hpack.Encoder()
    evs = [one(headers_frame([(":method", m), (":scheme", "https"), (":path", "/")], sid=s,
                             encoder=enc), codec)
           for m, s in [("GET", 1), ("GET", 3), ("get", 5), ("QUERY", 7), ("QUERY", 9)]]
    assert evs[0].method is evs[1].method
    assert evs[2].method == "get"
    assert evs[3].method == evs[4].method == "QUERY" and evs[3].method is not evs[4].method


def test_unicode_authority_and_protocol_dropped():
    ev = one(headers_frame([(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"),
                            (":authority", "bücher.example"), (":path", "/chat")]))
    assert ev.authority == "bücher.example" and ev.method == "CONNECT"
    assert not hasattr(ev, "protocol")


@pytest.mark.parametrize("pad, data", [(None, b""), (None, b"0123456789"), (5, b"0123456789"),
                                       (0, b"")])
def test_data_event(pad, data):
    if pad is None:
        payload, flags = data, 0x1
    else:
        payload, flags = bytes([pad]) + data + b"\0" * pad, 0x9
    ev = one(frame(0, flags, 7, payload))
    assert type(ev) is H2FrameData
    assert (ev.stream_id, ev.end_stream, ev.data) == (7, True, data)
    assert ev.flow_controlled_len == len(payload)
    assert ev.padding == len(payload) - len(data)
    assert ev.data is ev.data
    assert repr(ev) == f"Data(stream_id=7, end_stream=true, len={len(data)})"


def test_settings_events():
    empty = one(frame(4, 0, 0))
    ack = one(frame(4, 1, 0))
    for ev, is_ack in [(empty, False), (ack, True)]:
        assert ev.ack is is_ack
        assert [ev.header_table_size, ev.enable_push, ev.max_concurrent_streams,
                ev.initial_window_size, ev.max_frame_size, ev.max_header_list_size] == [None] * 6
    assert repr(ack) == ("Settings(ack=true, max_concurrent_streams=None, initial_window_size=None, "
                         "max_frame_size=None)")
    entries = [(1, 0), (2, 0), (3, 100), (3, 7), (4, 2**31 - 1), (5, 16777215), (6, 2**32 - 1),
               (8, 1), (9, 5), (0, 1)]
    ev = one(frame(4, 0, 0, b"".join(struct.pack(">HI", i, v) for i, v in entries)))
    assert (ev.header_table_size, ev.enable_push, ev.max_concurrent_streams) == (0, False, 7)
    assert (ev.initial_window_size, ev.max_frame_size, ev.max_header_list_size) == (
        2**31 - 1, 16777215, 2**32 - 1)
    assert repr(ev) == ("Settings(ack=false, max_concurrent_streams=Some(7), "
                        "initial_window_size=Some(2147483647), max_frame_size=Some(16777215))")
    assert one(frame(4, 0, 0, struct.pack(">HI", 2, 1))).enable_push is True


def test_small_events():
    events = H2Codec().receive(
        frame(8, 0, 0, struct.pack(">I", 0x80000001))
        + frame(8, 0, 5, struct.pack(">I", 2**31 - 1))
        + frame(6, 1, 0, b"pingpong")
        + frame(7, 0, 3, struct.pack(">II", 0x80000009, 0xFFFFFFFF) + b"bye")
        + frame(3, 0, 0, struct.pack(">I", 8))
        + frame(2, 0, 0x80000005, struct.pack(">IB", 1, 16))
        + frame(2, 0, 5, struct.pack(">IB", 5, 16))
    )
    wu0, wu5, ping, goaway, rst, prio, err = events
    assert type(wu0) is H2FrameWindowUpdate and (wu0.stream_id, wu0.increment) == (0, 1)
    assert (wu5.stream_id, wu5.increment) == (5, 2**31 - 1)
    assert type(ping) is H2FramePing and (ping.ack, ping.data) == (True, b"pingpong")
    assert type(goaway) is H2FrameGoAway
    assert (goaway.last_stream_id, goaway.error_code, goaway.debug_data) == (9, 0xFFFFFFFF, b"bye")
    assert type(rst) is H2FrameRstStream and (rst.stream_id, rst.error_code) == (0, 8)
    assert type(prio) is H2FramePriority and prio.stream_id == 5
    assert type(err) is H2FrameStreamError and (err.stream_id, err.error_code) == (5, 1)
    for ev in events:
        assert repr(ev).startswith(f"<corvale._corvale.{type(ev).__name__} object at 0x")


def test_events_are_immutable_final_records_without_constructors():
    ev = one(headers_frame(REQUEST))
    for name in ["stream_id", "headers", "method", "content_length"]:
        with pytest.raises(AttributeError):
            setattr(ev, name, 1)
    with pytest.raises(AttributeError):
        ev.other = 1
    assert not gc.is_tracked(ev) and not gc.is_tracked(H2Codec())
    for cls in EVENT_CLASSES:
        assert cls.__module__ == "corvale._corvale" and cls.__qualname__ == cls.__name__
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert (cls.__doc__ or "") == "" or cls is H2FrameStreamError
    assert "keeps the connection" in H2FrameStreamError.__doc__


def test_header_map_of_an_event_outlives_it():
    ev = one(headers_frame(REQUEST + [("x", "y")]))
    h = ev.headers
    del ev
    assert h["x"] == b"y"
