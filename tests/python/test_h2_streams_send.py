"""H2Streams opening streams and sending: concurrency slots, client streams and their request
heads, response heads, DATA under the windows with fair turns, trailers, writers, the client's
view of GOAWAY and failure, and senders racing a send pump. Our frames are read back by
hyperframe and hpack; the peer's by hyperframe."""

import threading

import pytest
from h2_peer import event, goaway, headers, make, parse, request_block, sent, server, settings, window_update
from hpack import Decoder, Encoder
from hyperframe.frame import DataFrame, HeadersFrame, RstStreamFrame

from corvale._corvale import (
    H2_FLAG_CAPACITY,
    H2_FLAG_SLOT_FREED,
    H2_FLAG_WAKE,
    H2_HEADERS_HEAD,
    H2_HEADERS_IGNORED,
    H2ProtocolError,
    H2SendVerdict,
    H2Stopped,
    H2StreamError,
    H2UserError,
    HeaderMap,
)


class Obj:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def client(**kw):
    c = make("client", **kw)
    return c


def open_(c, handle=None, end=False, method="GET", target="http://example.com/a?b", fields=None):
    assert c.try_claim_slot()
    return c.open_stream(method, target, fields, end, method == "HEAD", handle or Obj("s"))


def test_slots():
    c = client()
    c.apply_stream_limit(1)
    assert c.can_open() and c.try_claim_slot() and not c.try_claim_slot()
    c.release_slot_count()
    assert c.try_claim_slot()
    c.release_slot_count()
    c.release_slot_count()
    assert c.num_open_streams == 0
    c.apply_stream_limit(None)
    assert c.try_claim_slot() and c.try_claim_slot()


def test_open_stream_queues_the_request_head():
    c = client()
    h = Obj("h")
    fields = HeaderMap([("user-agent", "t"), ("accept", "*/*")])
    assert open_(c, h, fields=fields) == 1
    assert c.stream_state(1) == "Open { local: Streaming, remote: AwaitingHeaders }"
    [f] = sent(c)
    assert isinstance(f, HeadersFrame) and f.flags == {"END_HEADERS"}
    assert Decoder().decode(f.data) == [(":method", "GET"), (":scheme", "http"),
                                        (":authority", "example.com"), (":path", "/a?b"),
                                        ("user-agent", "t"), ("accept", "*/*")]
    assert open_(c, end=True) == 3
    [f] = sent(c)
    assert f.flags == {"END_HEADERS", "END_STREAM"}
    assert c.num_streams == 2 and c.num_open_streams == 2


def test_stream_id_space_exhausted():
    c = client()
    c.set_next_stream_id(2147483647)
    assert open_(c) == 2147483647
    with pytest.raises(H2ProtocolError) as e:
        open_(c)
    assert e.value.args == (7, "stream ID space exhausted (OverflowedStreamId)")
    assert c.num_open_streams == 1


def test_open_after_goaway_or_failure_gives_the_slot_back():
    for end in ("goaway", "fail"):
        c = client()
        if end == "goaway":
            c.recv_go_away(event(c, goaway(0)))
        else:
            c.fail()
        assert open_(c) is None and c.num_open_streams == 0
    c = client()
    with pytest.raises(ValueError, match="invalid method"):
        open_(c, method="G T")
    assert c.num_open_streams == 0


def test_goaway_aborts_client_streams_above_the_last_id():
    c = client()
    hs = {}
    for _ in range(4):
        h = Obj("s")
        hs[open_(c, h)] = h
    pairs, flags = c.recv_go_away(event(c, goaway(3, 2)))
    assert flags & H2_FLAG_SLOT_FREED
    assert {p[0] for p in pairs} == {hs[5], hs[7]}
    assert all(repr(p[1]) == "H2Stopped(reason=Some(2), conn=true)" for p in pairs)
    assert c.has_stream(1) and c.has_stream(3) and not c.has_stream(5)
    assert c.num_open_streams == 2
    with pytest.raises(H2ProtocolError, match="GOAWAY may not raise last_stream_id"):
        c.recv_go_away(event(c, goaway(5)))
    assert c.recv_go_away(event(c, goaway(1)))[0][0][0] is hs[3]


def test_response_heads_on_the_client():
    c = client()
    h = Obj("h")
    sid = open_(c, h, end=True)
    enc = Encoder()
    v = c.recv_headers(event(c, headers(sid, enc.encode([(":status", "103")]))))
    assert (v.kind, v.handle) == (H2_HEADERS_IGNORED, None)
    v = c.recv_headers(event(c, headers(sid, enc.encode([(":status", "200"),
                                                         ("content-length", "3")]))))
    assert (v.kind, v.handle, v.eof) == (H2_HEADERS_HEAD, h, False)
    with pytest.raises(H2StreamError) as e:
        c.recv_data(event(c, h2data(sid, b"abcd", True)))
    assert e.value.args == (sid, 1, "library")
    v = c.recv_data(event(c, h2data(sid, b"abc", True)))
    assert (v.handle, v.payload, v.eof) == (h, b"abc", True)
    assert not c.has_stream(sid) or c.stream_recv_unreleased(sid) == 3


def h2data(sid, payload, end=False):
    from h2_peer import data
    return data(sid, payload, end)


def test_send_data_sizes_frames_by_the_windows():
    c = client(max_send_buf_size=1 << 20)
    sid = open_(c)
    sent(c)
    body = b"x" * 100000
    got, off = [], 0
    for _ in range(5):
        v = c.send_data(sid, body, off, True)
        assert isinstance(v, H2SendVerdict)
        got.append((v.sent, v.done))
        off += v.sent
    assert got == [(16384, False)] * 3 + [(16383, False), (0, False)]
    assert c.conn_send_window == 0
    frames = sent(c)
    assert [len(f.data) for f in frames] == [16384, 16384, 16384, 16383]
    assert not any("END_STREAM" in f.flags for f in frames)
    assert c.stream_send_buffered(sid) == 65535
    assert c.credit_written() != []
    assert c.stream_send_buffered(sid) == 0


def test_a_whole_body_in_one_frame_closes_the_send_half():
    c = client()
    sid = open_(c)
    v = c.send_data(sid, b"y" * 16384, 0, True)
    assert (v.sent, v.done, v.stopped) == (16384, True, None)
    assert c.stream_state(sid) == "HalfClosedLocal(AwaitingHeaders)"
    [_, f] = sent(c)
    assert isinstance(f, DataFrame) and f.flags == {"END_STREAM"}
    stop = c.send_data(sid, b"z", 0, False)
    assert isinstance(stop, H2Stopped)


def test_empty_end_of_stream_needs_no_window():
    c = client()
    sid = open_(c)
    c.recv_settings(event(c, settings(initial_window_size=0)))
    v = c.send_data(sid, b"", 0, True)
    assert (v.sent, v.done) == (0, True)
    frames = sent(c)
    assert isinstance(frames[-1], DataFrame) and frames[-1].flags == {"END_STREAM"}


def test_unknown_stream_and_bad_arguments():
    c = client()
    assert repr(c.send_data(1, b"x", 0, False)) == "H2Stopped(reason=None, conn=false)"
    sid = open_(c)
    with pytest.raises(ValueError, match="offset 3 is past the end"):
        c.send_data(sid, b"ab", 3, False)
    with pytest.raises(TypeError):
        c.send_data(sid, bytearray(b"ab"), 0, False)
    v = c.send_trailers(2147483649, HeaderMap())
    assert repr(v.stopped) == "H2Stopped(reason=None, conn=false)" and not v.done


def test_fair_turns_between_two_streams():
    c = client(max_send_buf_size=1 << 20)
    a, b = Obj("a"), Obj("b")
    sa, sb = open_(c, a), open_(c, b)
    c.recv_settings(event(c, settings(max_frame_size=16384)))
    c.recv_window_update(event(c, window_update(0, 1 << 20)))
    for sid in (sa, sb):
        c.recv_window_update(event(c, window_update(sid, 1 << 20)))
    body = b"x" * 200000
    off = 0
    for _ in range(4):
        v = c.send_data(sa, body, off, False)
        assert v.sent == 16384
        off += v.sent
    v = c.send_data(sb, body, 0, False)
    assert (v.sent, v.done, v.flags) == (0, False, 0)  # a's turn
    v = c.send_data(sa, body, off, False)
    assert v.sent == 0 and v.flags & H2_FLAG_CAPACITY
    assert c.next_capacity_wake() is b
    assert c.send_data(sb, body, 0, False).sent == 16384


def test_a_lone_sender_waits_for_its_frames_to_be_written():
    c = client(max_send_buf_size=1 << 20)
    a = Obj("a")
    sa = open_(c, a)
    open_(c, Obj("idle"))
    c.recv_window_update(event(c, window_update(0, 1 << 20)))
    c.recv_window_update(event(c, window_update(sa, 1 << 20)))
    body, off = b"x" * 200000, 0
    for _ in range(4):
        off += c.send_data(sa, body, off, False).sent
    v = c.send_data(sa, body, off, False)
    assert (v.sent, v.flags) == (0, 0)
    c.take_pending()
    assert c.credit_written() == [a]
    assert c.send_data(sa, body, off, False).sent == 16384


def test_response_head_and_the_unread_request_body():
    s = server()
    req, enc = Obj("req"), Encoder()
    s.recv_headers(event(s, headers(1, request_block(enc))), req)
    v = s.send_response_head(1, 200, None, False)
    assert (v.sent, v.done, v.stopped) == (0, True, None) and v.flags == H2_FLAG_WAKE
    with pytest.raises(H2UserError) as e:
        s.send_response_head(1, 200, None, False)
    assert e.value.args[0] == "unexpected_frame_type"
    dec = Decoder()
    [first] = sent(s)
    assert dict(dec.decode(first.data)).keys() == {":status", "date"}
    s.recv_headers(event(s, headers(3, request_block(enc))), Obj("r3"))
    v = s.send_response_head(3, 204, HeaderMap({"x": "1"}), True)
    assert v.handle is not None and repr(v.reader_stop) == "H2Stopped(reason=Some(0), conn=false)"
    frames = sent(s)
    assert [type(f) for f in frames] == [HeadersFrame, RstStreamFrame]
    assert frames[1].error_code == 0
    assert dict(dec.decode(frames[0].data))[":status"] == "204"
    with pytest.raises(H2UserError):
        s.send_response_head(5, 200, HeaderMap({"connection": "close"}), False)
    v = s.send_response_head(5, 200, None, False)
    assert repr(v.stopped) == "H2Stopped(reason=None, conn=false)"


def test_trailers_end_the_stream():
    c = client()
    sid = open_(c)
    v = c.send_trailers(sid, HeaderMap({"x-sum": "1"}))
    assert v.done and c.stream_state(sid) == "HalfClosedLocal(AwaitingHeaders)"
    [_, f] = sent(c)
    assert f.flags == {"END_HEADERS", "END_STREAM"}
    assert Decoder().decode(f.data) == [("x-sum", "1")]


def test_writers():
    c = client()
    assert c.writer_start()
    assert c.release_writers() is False
    assert c.writer_start() is False
    assert c.writer_end() is True
    d = client()
    d.fail()
    assert d.writer_start() is False


def test_senders_race_the_pump_and_window_updates():
    """Several writers on their own streams, a read pump granting window, and a send pump
    taking batches and crediting them, at once: every stream's bytes arrive whole, in order."""
    c = client(max_send_buf_size=50000)
    n_streams, size = 6, 300000
    handles = [threading.Event() for _ in range(n_streams)]
    sids = [open_(c, h) for h in handles]
    bodies = {sid: bytes([65 + i]) * size for i, sid in enumerate(sids)}
    out, stop = [], threading.Event()
    lock = threading.Lock()

    def wake(hs):
        for h in hs:
            h.set()

    def writer(sid, ev):
        off, body = 0, bodies[sid]
        while True:
            ev.clear()
            v = c.send_data(sid, body, off, True)
            off += v.sent
            if v.flags & H2_FLAG_CAPACITY:
                h = c.next_capacity_wake()
                if h is not None:
                    h.set()
            if v.done:
                return
            if v.sent == 0:
                ev.wait(0.05)

    def pump():
        while not stop.is_set() or c.has_pending():
            view, _ = c.take_pending()
            data = bytes(view)
            del view
            with lock:
                out.append(data)
            wake(c.credit_written())
            # The peer reads what it got and gives the window back.
            granted = sum(len(f.data) for f in parse(data) if isinstance(f, DataFrame))
            if granted:
                wake(c.recv_window_update(event(c, window_update(0, granted))))
                for f in parse(data):
                    if isinstance(f, DataFrame) and f.data:
                        wake(c.recv_window_update(event(c, window_update(f.stream_id, len(f.data)))))

    p = threading.Thread(target=pump)
    ws = [threading.Thread(target=writer, args=(sid, h)) for sid, h in zip(sids, handles)]
    p.start()
    for w in ws:
        w.start()
    for w in ws:
        w.join(60)
        assert not w.is_alive()
    stop.set()
    p.join(60)
    got = {sid: bytearray() for sid in sids}
    for f in parse(b"".join(out)):
        if isinstance(f, DataFrame):
            got[f.stream_id] += f.data
    assert {sid: bytes(b) for sid, b in got.items()} == bodies
