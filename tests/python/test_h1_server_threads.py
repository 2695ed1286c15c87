"""H1ServerState under free threading: check-and-act methods raced from several threads (exactly
one caller wins each race), and the garbage collector (cycles through the state are collected;
traversal while another thread holds the state lock neither waits nor deadlocks)."""

import gc
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from corvale._corvale import (
    H1_READ_TRANSPORT,
    H1_REQ_ALREADY,
    H1_REQ_CONTINUE,
    H1_REQ_OK,
    H1Codec,
    H1ServerState,
)

ROUNDS = 200

GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
EXPECT = b"POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
POST = b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"


class Obj:
    pass


def race(calls):
    """Runs each call in its own thread, released together; returns their results in order."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i, f):
        barrier.wait()
        results[i] = f()

    threads = [threading.Thread(target=run, args=(i, f)) for i, f in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive()
    return results


def state_with(request, **kw):
    t = Obj()
    s = H1ServerState(H1Codec(date_header=False), t, **kw)
    assert s.begin_read() == (H1_READ_TRANSPORT, t)
    if request is not None:
        assert s.accept_head(request)[1] == 1
    return s, t


def test_continue_claim_against_the_response_claim():
    seen = set()
    for _ in range(ROUNDS):
        s, _ = state_with(EXPECT)
        cont, resp = race([
            lambda: s.try_send_continue(1),
            lambda: s.respond_head(1, 200, None, Obj(), content_length=0)[0],
        ])
        # Either the body reader claimed the 100 Continue first, and the response waits for it,
        # or the response was claimed first and no 100 Continue may be written.
        assert (cont, resp) in {(True, H1_REQ_CONTINUE), (False, H1_REQ_OK)}
        seen.add(cont)
        if resp == H1_REQ_CONTINUE:
            assert s.respond_head(1, 200, None, Obj(), content_length=0)[0] == H1_REQ_OK
    assert seen  # at least one outcome; which ones depends on scheduling


def test_one_response_claim_wins():
    for _ in range(ROUNDS):
        s, _ = state_with(GET)
        codes = race([lambda: s.respond_head(1, 204, None, Obj())[0]] * 4)
        assert sorted(codes) == [H1_REQ_OK] + [H1_REQ_ALREADY] * 3


def test_response_claim_against_detach():
    for _ in range(ROUNDS):
        s, t = state_with(GET)
        resp, (det, transport, _) = race([
            lambda: s.respond_head(1, 204, None, Obj())[0],
            lambda: s.detach(1),
        ])
        assert sorted([resp, det]) == [H1_REQ_OK, H1_REQ_ALREADY]
        assert (transport is t) == (det == H1_REQ_OK)


def test_closing_transitions_hand_the_transport_out_once():
    for _ in range(ROUNDS):
        s, t = state_with(None)  # a head read is parked
        got = race([
            s.fail_read,
            s.request_shutdown,
            lambda: s.mark_closed()[0],
            lambda: s.head_read_overdue(0.0)[2],
            lambda: s.fail_response(0),
        ])
        assert sum(g is t for g in got) == 1
        assert sum(g is None for g in got) == len(got) - 1
        assert s.closed and s.transport_ref() is None


def test_one_body_reader_wins():
    for _ in range(ROUNDS):
        s, _ = state_with(POST)
        assert sorted(race([lambda: s.begin_body_read(1)] * 4)) == [False] * 3 + [True]


def test_one_watcher_reports_the_peer_gone():
    for _ in range(ROUNDS):
        s, _ = state_with(GET)
        assert s.arm_watcher(1, Obj())
        got = race([lambda: s.watcher_completed(b"")] * 3 + [lambda: s.close_window(1)])
        # The window closes once; the end of input counts only while the window is open.
        assert got[3] is True
        assert sum(got[:3]) == (1 if s.peer_closed_flag(1) else 0)
        assert s.peer_closed_now(1) is s.peer_closed_flag(1)


# ---- garbage collection -------------------------------------------------------------------------

class Conn(H1ServerState):
    """A driver's subclass: its own attributes live in its instance dictionary."""


def test_cycles_through_the_state_are_collected():
    gc.collect()
    codec = H1Codec()
    transport, done, handle = Obj(), Obj(), Obj()
    s = Conn(codec, transport)
    s.me = s
    transport.state = s  # state -> transport -> state
    done.state = s       # state -> watcher slot -> done -> state
    handle.state = s
    s.begin_read()
    s.accept_head(GET)
    assert s.arm_watcher(1, done)
    assert s.store_watcher_handle(handle) is None
    s.watcher_completed(b"x", Obj())
    refs = [weakref.ref(o) for o in (s, transport, done, handle)]
    referents = gc.get_referents(s)
    for o in (codec, transport, done, handle, s.current_decoder(), type(s)):
        assert any(r is o for r in referents)
    del s, transport, done, handle, referents
    gc.collect()
    assert [r() for r in refs] == [None] * 4


def test_clear_keeps_the_codec():
    codec = H1Codec()
    s = Conn(codec, Obj())
    s.me = s
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None
    # The codec outlived its state and is still usable.
    codec.feed(b"x")
    assert codec.buffered() == 1


TRAVERSE_WHILE_BUSY = textwrap.dedent(
    r"""
    import gc, threading, time, weakref
    from corvale._corvale import H1Codec, H1ServerState

    class Conn(H1ServerState):
        pass

    class Transport:
        pass

    codec = H1Codec(max_headers=3000)
    transport = Transport()
    s = Conn(codec, transport)
    transport.state = s
    stop = threading.Event()
    big = b"GET / HTTP/1.1\r\n" + b"".join(b"h%d: v\r\n" % i for i in range(2000)) + b"\r\n"

    def hammer_state():
        # accept_head takes the state lock, then the codec lock; while the codec lock is held
        # elsewhere the thread waits detached, holding the state lock, and the world may stop.
        while not stop.is_set():
            s.accept_head(b"")

    def hammer_codec():
        # Parsing a large head keeps the codec lock for a while.
        while not stop.is_set():
            codec.receive_request_head(big)

    threads = [threading.Thread(target=hammer_state) for _ in range(2)]
    threads += [threading.Thread(target=hammer_codec) for _ in range(2)]
    for t in threads:
        t.start()
    busy = collections = 0
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline and (busy == 0 or collections < 20):
        # A busy state reports nothing but its type.
        if len(gc.get_referents(s)) == 1:
            busy += 1
        gc.collect()
        collections += 1
    stop.set()
    for t in threads:
        t.join()
    ref = weakref.ref(s)
    del s, transport
    gc.collect()
    assert ref() is None, "cycle not collected"
    print("busy", busy, "collections", collections)
    """
)


def test_traversal_while_the_lock_is_held_elsewhere_does_not_wait():
    r = subprocess.run([sys.executable, "-P", "-c", TRAVERSE_WHILE_BUSY],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    assert words[0] == "busy" and int(words[1]) > 0, r.stdout
