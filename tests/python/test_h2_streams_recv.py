"""H2Streams receiving streams on the server: request HEADERS opening streams with their spare
handles, DATA under the windows, the declared length and the DATA-frame budget, WINDOW_UPDATE,
peer and local resets with their limits, and the release of receive capacity. The client is
hyperframe and hpack."""

import gc
import subprocess
import sys
import weakref

import pytest
from h2_peer import data, event, headers, request_block, rst, server, window_update
from hpack import Encoder
from hyperframe.frame import RstStreamFrame

from corvale._corvale import (
    H2_FLAG_CONN_DONE,
    H2_FLAG_STOP_ACCEPTING,
    H2_FLAG_WAKE,
    H2_HEADERS_IGNORED,
    H2_HEADERS_OPENED,
    H2_HEADERS_TRAILERS,
    H2FlowControlError,
    H2ProtocolError,
    H2RecvDataVerdict,
    H2RecvHeadersVerdict,
    H2ResetVerdict,
    H2StreamError,
    H2Streams,
)
import h2_peer


class Peer:
    """A client: HPACK state and the frames it sends, fed to the server under test."""

    def __init__(self, s):
        self.s = s
        self.enc = Encoder()

    def open(self, sid, spare, end=False, extra=()):
        return self.s.recv_headers(event(self.s, headers(sid, request_block(self.enc, extra=extra),
                                                         end)), spare)

    def trailers(self, sid, end=True):
        return self.s.recv_headers(event(self.s, headers(sid, self.enc.encode([("x-t", "1")]), end)))

    def data(self, sid, payload, end=False, pad=0):
        return self.s.recv_data(event(self.s, data(sid, payload, end, pad)))


@pytest.fixture
def peer():
    return Peer(server())


class Obj:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def test_request_opens_a_stream_with_its_spare(peer):
    s, h = peer.s, Obj("h1")
    v = peer.open(1, h)
    assert isinstance(v, H2RecvHeadersVerdict)
    assert (v.handle, v.stream_id, v.kind, v.flags, v.eof) == (h, 1, H2_HEADERS_OPENED, 0, False)
    assert s.has_stream(1) and s.num_streams == 1 and s.last_processed_id == 1
    assert s.stream_state(1) == "Open { local: AwaitingHeaders, remote: Streaming }"
    with pytest.raises(H2StreamError) as e:
        peer.open(1, Obj("again"))
    assert e.value.args == (1, 1, "library")
    with pytest.raises(H2ProtocolError) as e:
        s.recv_headers(event(s, headers(2, request_block(peer.enc))), Obj("even"))
    assert e.value.args == (1, "invalid new stream id 2")
    with pytest.raises(ValueError, match="the server role needs a spare stream handle"):
        peer.open(3, None)
    with pytest.raises(TypeError):
        s.recv_headers(object())


def test_stream_limit_refuses_and_counts_the_id():
    p = Peer(server(max_concurrent_streams=1))
    p.open(1, Obj("a"))
    with pytest.raises(H2StreamError) as e:
        p.open(3, Obj("b"))
    assert e.value.args == (3, 7, "library")
    # The refused id was seen: the stream is answered with a reset that has no record.
    v = p.s.reset_on_error(3, 7)
    assert (v.handle, v.stop, v.flags) == (None, None, H2_FLAG_WAKE)
    [f] = h2_peer.sent(p.s)
    assert isinstance(f, RstStreamFrame) and (f.stream_id, f.error_code) == (3, 7)


def test_body_trailers_and_release(peer):
    s, h = peer.s, Obj("h")
    peer.open(1, h, extra=[("content-length", "10")])
    v = peer.data(1, b"abcd", pad=6)
    assert isinstance(v, H2RecvDataVerdict)
    assert (v.handle, v.payload, v.budgeted, v.eof) == (h, b"abcd", True, False)
    assert s.stream_recv_unreleased(1) == 4  # the padding (and its length byte) went back
    assert s.stream_data_budget_charged(1) == 252
    with pytest.raises(H2StreamError) as e:
        peer.trailers(1)
    assert e.value.args == (1, 1, "library")  # 6 of the 10 bytes missing


def test_end_of_body_releases_the_stream_once_its_bytes_are_back(peer):
    s, h = peer.s, Obj("h")
    peer.open(1, h)
    v = peer.data(1, b"x" * 100, end=True)
    assert (v.handle, v.eof, v.budgeted) == (h, True, False)
    assert s.is_recv_end_stream(1)
    verdict = s.send_goaway(0)  # any queued frame
    assert verdict == H2_FLAG_WAKE
    s.take_pending()
    # The stream is still open for the response; the release of its bytes announces nothing
    # for a body that has ended.
    assert s.release_capacity(1, 100) == 0
    assert s.stream_recv_unreleased(1) == 0


def test_trailers_end_the_body(peer):
    h = Obj("h")
    peer.open(1, h)
    peer.data(1, b"abc")
    v = peer.trailers(1)
    assert (v.handle, v.kind, v.eof) == (h, H2_HEADERS_TRAILERS, True)
    with pytest.raises(H2StreamError) as e:
        peer.open(3, Obj("x"))
        peer.trailers(3, end=False)
    assert e.value.args == (3, 1, "library")


def test_release_announces_after_half_a_window_and_is_clamped(peer):
    s = peer.s
    peer.open(1, Obj("h"))
    peer.data(1, b"x" * 16384)
    peer.data(1, b"x" * 16384)
    assert s.release_capacity(1, 16000) == 0
    assert s.release_capacity(1, 1 << 30) == H2_FLAG_WAKE  # more than is outstanding
    frames = h2_peer.sent(s)
    assert [(f.stream_id, f.window_increment) for f in frames] == [(1, 32768), (0, 32768)]
    assert s.conn_recv_available == 65535
    assert s.release_capacity(1, 1000) == 0 and not s.has_pending()


def test_connection_window_overrun_is_a_connection_error(peer):
    s = peer.s
    for sid in (1, 3, 5, 7, 9):
        peer.open(sid, Obj(str(sid)))
    for sid in (1, 3, 5):
        peer.data(sid, b"x" * 16384)
    peer.data(7, b"x" * 16383)
    with pytest.raises(H2FlowControlError):
        peer.data(9, b"x" * 2)


def test_window_updates(peer):
    s, h = peer.s, Obj("h")
    peer.open(1, h)
    assert s.recv_window_update(event(s, window_update(1, 10))) == [h]
    assert s.recv_window_update(event(s, window_update(0, 10))) == []
    assert s.conn_send_window == 65545
    with pytest.raises(H2ProtocolError, match="frame on idle stream 5"):
        s.recv_window_update(event(s, window_update(5, 1)))
    with pytest.raises(H2StreamError) as e:
        s.recv_window_update(event(s, window_update(1, 2147483647)))
    assert e.value.args == (1, 3, "library")
    with pytest.raises(H2FlowControlError):
        s.recv_window_update(event(s, window_update(0, 2147483647)))


def test_local_reset_then_late_frames(peer):
    s, h = peer.s, Obj("h")
    peer.open(1, h)
    v = s.reset_stream(1, 8)
    assert isinstance(v, H2ResetVerdict)
    assert v.handle is h and repr(v.stop) == "H2Stopped(reason=Some(8), conn=false)"
    assert s.in_reset_store(1) and not s.has_stream(1)
    assert [type(f) for f in h2_peer.sent(s)] == [RstStreamFrame]
    late = peer.data(1, b"x" * 100)
    assert (late.handle, late.payload) == (None, None)
    assert s.recv_window_update(event(s, window_update(1, 1))) == []
    assert s.recv_reset(event(s, rst(1, 0))) is None
    with pytest.raises(ValueError, match="initiator must be 'user' | 'library' | 'remote'"):
        s.reset_stream(1, 8, "peer")


def test_peer_resets_of_unaccepted_requests_are_capped():
    p = Peer(server(max_pending_accept_reset_streams=2))
    s = p.s
    hs = [Obj(str(i)) for i in range(4)]
    for i, sid in enumerate((1, 3, 5, 7)):
        p.open(sid, hs[i])
    handle, stop, notify, flags = s.recv_reset(event(s, rst(1, 8)))
    assert (handle, repr(stop), notify) == (hs[0], "H2Stopped(reason=Some(8), conn=false)", True)
    s.accepted(3)
    assert s.recv_reset(event(s, rst(3, 8)))[0] is hs[1]
    assert s.recv_reset(event(s, rst(5, 8)))[0] is hs[2]
    with pytest.raises(H2ProtocolError) as e:
        s.recv_reset(event(s, rst(7, 8)))
    assert e.value.args == (11, "too_many_resets")
    # hyperframe refuses to build it: written by hand.
    zero = b"\x00\x00\x04\x03\x00\x00\x00\x00\x00\x00\x00\x00\x08"
    with pytest.raises(H2ProtocolError, match="RST_STREAM on stream 0"):
        s.recv_reset(event(s, zero))


@pytest.mark.parametrize("bad", [0, 2147483648, 4294967295])
def test_reset_on_error_refuses_ids_that_are_not_streams(bad):
    s = server()
    with pytest.raises(ValueError, match="stream id must be in"):
        s.reset_on_error(bad, 1)
    assert s.local_error_resets == 0 and not s.has_pending()


def test_reset_on_error_cap():
    s = server(max_local_error_reset_streams=0)
    with pytest.raises(H2ProtocolError) as e:
        s.reset_on_error(1, 1)
    assert e.value.args == (11, "too many stream resets")
    t = server(max_local_error_reset_streams=None)
    for sid in range(1, 3000, 2):
        t.reset_on_error(sid, 1)


def test_aclose_body(peer):
    s = peer.s
    peer.open(1, Obj("done"))
    peer.data(1, b"x" * 500, end=True)
    v = s.aclose_body(1)
    assert (v.handle, v.stop) == (None, None)
    assert s.conn_recv_available == 65535 and not s.has_pending()
    h = Obj("open")
    peer.open(3, h)
    v = s.aclose_body(3)
    assert v.handle is h and repr(v.stop) == "H2Stopped(reason=Some(8), conn=false)"
    [f] = h2_peer.sent(s)
    assert (f.stream_id, f.error_code) == (3, 8)
    assert s.release_capacity(3, 10) == 0


def test_data_frame_budget_cuts_off_empty_frames(peer):
    s = peer.s
    peer.open(1, Obj("h"))
    for _ in range(100):
        v = peer.data(1, b"")
        assert (v.handle, v.payload) == (None, None)
    with pytest.raises(H2ProtocolError) as e:
        peer.data(1, b"")
    assert e.value.args == (11, "too_many_data_frames")
    assert s.data_frame_budget_empty_frames == 101


def test_graceful_shutdown_with_open_streams(peer):
    s = peer.s
    h = Obj("h5")
    for sid in (1, 3, 5):
        peer.open(sid, Obj(str(sid)) if sid != 5 else h, end=True)
    s.begin_graceful_shutdown()
    [_, marker] = h2_peer.sent(s)
    flags = s.recv_ping(event(s, h2_peer.ping(marker.opaque_data, ack=True)))
    assert flags == H2_FLAG_WAKE  # streams are still open
    assert s.max_stream_id == 5
    v = peer.open(7, Obj("late"))
    assert (v.kind, v.handle) == (H2_HEADERS_IGNORED, None)
    late = peer.data(7, b"x" * 10)
    assert late.handle is None and s.conn_recv_available == 65535
    # The streams in flight finish; the last one tells the accept loop to stop.
    assert not s.send_response_head(1, 200, None, True).flags & H2_FLAG_STOP_ACCEPTING
    assert not s.send_response_head(3, 200, None, True).flags & H2_FLAG_STOP_ACCEPTING
    assert s.send_response_head(5, 200, None, True).flags & H2_FLAG_STOP_ACCEPTING
    assert s.num_streams == 0


def test_peer_goaway_while_streams_are_open(peer):
    s = peer.s
    peer.open(1, Obj("a"), end=True)
    peer.open(3, Obj("b"), end=True)
    assert s.recv_go_away(event(s, h2_peer.goaway(3))) == ([], 0)
    assert s.has_stream(1) and s.has_stream(3), "the server keeps serving them"
    assert s.maybe_goaway_reply() == 0
    s.send_response_head(1, 200, None, True)
    h2_peer.sent(s)
    v = s.send_response_head(3, 200, None, True)
    assert v.flags & H2_FLAG_CONN_DONE
    frames = h2_peer.sent(s)
    assert (frames[-1].last_stream_id, frames[-1].error_code) == (3, 0)
    assert s.is_failed() and s.conn_error().args == ("connection closed: GOAWAY exchanged",)


def test_fail_aborts_every_stream(peer):
    s = peer.s
    hs = {sid: Obj(str(sid)) for sid in (1, 3, 5)}
    for sid, h in hs.items():
        peer.open(sid, h)
    out = s.fail(message="gone")
    assert {p[0] for p in out} == set(hs.values())
    assert all(repr(p[1]) == "H2Stopped(reason=None, conn=true)" for p in out)
    assert s.num_streams == 0 and not s.has_stream(1)
    assert repr(s) == "H2Streams(role=server, streams=0, active=0, failed=true, goaway=false)"


def test_traversal_reports_stream_handles(peer):
    s = peer.s
    hs = [Obj(str(i)) for i in range(3)]
    for i, h in enumerate(hs):
        peer.open(2 * i + 1, h)
    got = {id(o) for o in gc.get_referents(s)}
    assert {id(h) for h in hs} <= got


def test_subclass_cycle_through_a_stream_handle_is_collected():
    class Conn(H2Streams):
        pass

    s = h2_peer.make("server", cls=Conn)
    s.receive(h2_peer.H2_PREFACE)
    h = Obj("h")
    h.conn = s
    Peer(s).open(1, h)
    ref = weakref.ref(s)
    del s, h
    gc.collect()
    assert ref() is None


TRAVERSE_WHILE_BUSY = r"""
import gc, threading, time, weakref
import h2_peer
from hpack import Encoder

class Conn(h2_peer.H2Streams):
    pass

class Handle:
    pass

s = h2_peer.make("server", cls=Conn)
s.receive(h2_peer.H2_PREFACE)
enc = Encoder()
for sid in range(1, 8001, 2):
    h = Handle()
    h.conn = s  # every stream handle is part of a cycle
    s.recv_headers(h2_peer.event(s, h2_peer.headers(sid, h2_peer.request_block(enc))), h)
stop = threading.Event()
windows = [h2_peer.event(s, h2_peer.settings(initial_window_size=w)) for w in (1000, 2000)]

def hammer():
    # A change of the peer's initial window visits every stream under the state lock.
    i = 0
    while not stop.is_set():
        s.recv_settings(windows[i % 2])
        s.take_pending()
        i += 1

threads = [threading.Thread(target=hammer) for _ in range(2)]
for t in threads:
    t.start()
busy = collections = 0
deadline = time.monotonic() + 30  # a loaded machine may starve the hammers for a while
while time.monotonic() < deadline and (busy == 0 or collections < 20):
    for _ in range(200):
        busy += len(gc.get_referents(s)) == 1
    gc.collect()
    collections += 1
stop.set()
for t in threads:
    t.join()
ref = weakref.ref(s)
del s, h, windows
gc.collect()
assert ref() is None, "cycle not collected"
print("busy", busy, "collections", collections)
"""


def test_traversal_while_the_lock_is_held_elsewhere_does_not_wait():
    import os

    # The tests' helpers, ahead of what the run already puts on the path (a sanitized build).
    path = [os.path.dirname(__file__), *filter(None, [os.environ.get("PYTHONPATH")])]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    r = subprocess.run([sys.executable, "-P", "-c", TRAVERSE_WHILE_BUSY], capture_output=True,
                       text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    assert words[0] == "busy" and int(words[1]) > 0, (r.stdout, r.stderr)
