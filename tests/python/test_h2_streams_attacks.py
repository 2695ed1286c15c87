"""Hostile peers against an H2Streams server, one row per attack: the peer's raw frames go
through a minimal read pump (receive, dispatch each event, reset the streams that the state or
the decoder reports, never flush our answers) until the connection fails. Each row names the
error that must end the connection and checks that what the state holds stayed bounded."""

import pytest
from h2_peer import H2_PREFACE, data, goaway, headers, ping, request_block, rst, settings, window_update
from h2_peer import make
from hpack import Encoder
from hyperframe.frame import ContinuationFrame, HeadersFrame

import corvale._corvale as m
from corvale._corvale import H2FlowControlError, H2ProtocolError, H2StreamError


class Handle:
    pass


def pump(s, wire, chunk=65536):
    """Feeds `wire` like a read pump; returns (args of the connection error or None, resets)."""
    resets = 0
    for i in range(0, len(wire), chunk):
        try:
            events = s.receive(wire[i:i + chunk])
            for ev in events:
                try:
                    if isinstance(ev, m.H2FrameHeaders):
                        s.recv_headers(ev, Handle())
                    elif isinstance(ev, m.H2FrameData):
                        s.recv_data(ev)  # a slow application: it holds every chunk
                    elif isinstance(ev, m.H2FrameSettings):
                        s.recv_settings(ev)
                    elif isinstance(ev, m.H2FramePing):
                        s.recv_ping(ev)
                    elif isinstance(ev, m.H2FrameGoAway):
                        s.recv_go_away(ev)
                    elif isinstance(ev, m.H2FrameWindowUpdate):
                        s.recv_window_update(ev)
                    elif isinstance(ev, m.H2FrameRstStream):
                        s.recv_reset(ev)
                    elif isinstance(ev, m.H2FrameStreamError):
                        s.reset_on_error(ev.stream_id, ev.error_code)
                        resets += 1
                except H2StreamError as e:
                    s.reset_on_error(e.args[0], e.args[1])
                    resets += 1
        except (H2ProtocolError, H2FlowControlError) as e:
            return type(e), e.args, resets
    return None, None, resets


def many_requests(n, first=1, end=True):
    enc = Encoder()
    return b"".join(headers(sid, request_block(enc), end) for sid in range(first, first + 2 * n, 2))


def rapid_reset(n, first=1, enc=None):
    enc = enc or Encoder()
    return b"".join(headers(sid, request_block(enc)) + rst(sid, 8)
                    for sid in range(first, first + 2 * n, 2))


def continuation_flood(n):
    enc = Encoder()
    h = HeadersFrame(1, data=request_block(enc)[:1]).serialize()
    c = ContinuationFrame(1, data=b"").serialize()
    return h + c * n


def hpack_header_list_bomb():
    # One 4000-byte entry inserted once, then referenced by index again and again: a few bytes
    # on the wire, a huge decoded header list.
    enc = Encoder()
    block = enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/"),
                        (":authority", "x"), ("x-big", "v" * 4000)])
    block += bytes([0x80 | 62]) * 20000
    f = HeadersFrame(1, data=block[:16000], flags=[]).serialize()
    rest = block[16000:]
    parts = [rest[i:i + 16000] for i in range(0, len(rest), 16000)]
    out = f
    for j, p in enumerate(parts):
        out += ContinuationFrame(1, data=p, flags=["END_HEADERS"] if j == len(parts) - 1 else []).serialize()
    return out


def hpack_table_size_bomb():
    # A dynamic table size update above what our SETTINGS allow.
    block = bytes([0x3f, 0xe1, 0xff, 0x03]) + request_block(Encoder())
    return headers(1, block)


def empty_data_flood(n):
    return many_requests(1, end=False) + data(1, b"") * n


def tiny_data_flood(n):
    return many_requests(1, end=False) + data(1, b"x") * n


def zero_length_headers_flood(n):
    return b"".join(headers(sid, b"", True) for sid in range(1, 2 * n, 2))


def backwards_stream_id():
    return many_requests(1, first=5) + many_requests(1, first=3)


def window_overflow(sid):
    opening = many_requests(1, end=False) if sid else b""
    return opening + window_update(sid, 2147483647) + window_update(sid, 2147483647)


ATTACKS = [
    # name, wire, exception, args (None: only the type), bound on queued bytes
    ("rapid reset (2023)", rapid_reset(200), H2ProtocolError, (11, "too_many_resets"), 10_000),
    ("CONTINUATION flood (2024)", continuation_flood(5000), H2ProtocolError,
     (11, "too_many_continuations"), 10_000),
    ("ping flood", ping() * 2000, H2ProtocolError, (11, "too_many_pings"), 20_000),
    ("settings flood", settings() * 2000, H2ProtocolError, (11, "too_many_settings"), 10_000),
    ("HPACK header-list bomb", hpack_header_list_bomb(), H2ProtocolError, None, 10_000),
    ("HPACK table-size bomb", hpack_table_size_bomb(), H2ProtocolError, None, 10_000),
    ("empty DATA frames", empty_data_flood(200), H2ProtocolError, (11, "too_many_data_frames"),
     10_000),
    ("tiny DATA frames", tiny_data_flood(2000), H2ProtocolError, (11, "too_many_data_frames"),
     10_000),
    ("WINDOW_UPDATE past 2^31-1 on the connection", window_overflow(0), H2FlowControlError, (3,),
     10_000),
    ("stream id going backwards", backwards_stream_id(), H2ProtocolError,
     (1, "invalid new stream id 3"), 10_000),
    ("DATA on an idle stream", data(7, b"x"), H2ProtocolError, (1, "frame on idle stream 7"),
     10_000),
    ("zero-length HEADERS flood", zero_length_headers_flood(2000), H2ProtocolError,
     (11, "too many stream resets"), 40_000),
    ("RST_STREAM on stream 0", b"\x00\x00\x04\x03\x00\x00\x00\x00\x00\x00\x00\x00\x08",
     H2ProtocolError, (1, "RST_STREAM on stream 0"), 10_000),
    ("GOAWAY raising its last stream id", goaway(1) + goaway(3), H2ProtocolError,
     (1, "GOAWAY may not raise last_stream_id"), 10_000),
]


@pytest.mark.parametrize("name, wire, exc, args, bound", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_attack_is_cut_off(name, wire, exc, args, bound):
    s = make("server", max_concurrent_streams=100, data_frame_budget=2560)
    got, got_args, _ = pump(s, H2_PREFACE + wire)
    assert got is exc, (name, got, got_args)
    if args is not None:
        assert got_args == args
    view, _ = s.take_pending()
    assert len(view) <= bound
    assert s.num_streams <= 100


def test_window_update_overflow_on_a_stream_is_a_stream_error():
    s = make("server")
    got, _, resets = pump(s, H2_PREFACE + window_overflow(1))
    assert got is None and resets == 1
    assert not s.has_stream(1) and s.in_reset_store(1)


def test_more_streams_than_the_limit_are_refused_one_by_one():
    s = make("server", max_concurrent_streams=10)
    got, _, resets = pump(s, H2_PREFACE + many_requests(50, end=False))
    assert got is None and resets == 40
    assert s.num_streams == 10


def test_data_after_end_stream():
    s = make("server")
    got, args, _ = pump(s, H2_PREFACE + many_requests(1, end=True) + data(1, b"late"))
    assert (got, args) == (H2ProtocolError, (1, "unexpected DATA on stream 1"))
    # Once the stream has closed and gone, DATA for it is a stream error.
    s = make("server")
    pump(s, H2_PREFACE + many_requests(1, end=True))
    s.send_response_head(1, 200, None, True)
    assert not s.has_stream(1)
    got, _, resets = pump(s, data(1, b"late"))
    assert got is None and resets == 1


def test_accepted_requests_reset_by_the_peer_leave_nothing_behind():
    """Resets of requests the application took do not count toward the limit, and a reset
    stream keeps no record: the store stays empty however long the peer goes on."""
    s = make("server", max_concurrent_streams=100)
    enc = Encoder()
    s.receive(H2_PREFACE)
    for batch in range(20):
        first = 1 + 30 * batch
        for ev in s.receive(b"".join(headers(sid, request_block(enc))
                                     for sid in range(first, first + 30, 2))):
            s.recv_headers(ev, Handle())
            s.accepted(ev.stream_id)
        got, _, _ = pump(s, b"".join(rst(sid, 8) for sid in range(first, first + 30, 2)))
        assert got is None
        assert s.num_streams == 0 and not s.has_stream(first)
