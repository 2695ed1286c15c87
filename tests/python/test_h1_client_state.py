"""H1ClientState as a state machine: tables of call sequences and the result of every call,
argument errors, references handed out and released, races between threads and the garbage
collector."""

import gc
import subprocess
import sys
import threading
import time
import weakref

import pytest

from corvale._corvale import (
    H1_WATCH_HANDOFF,
    H1_WATCH_IDLE_BYTES,
    H1_WATCH_IDLE_EOF,
    H1_WATCH_IDLE_ERROR,
    H1_WATCH_IGNORED,
    H1ClientState,
    H1Codec,
    HeaderMap,
)


class Obj:
    """A stand-in for a transport, event, task handle, writer scope or error."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class Sym:
    """Names one of the objects of a run in a table: resolved to that very object."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


T, D, H, H2, W, W2, E1, E2 = (Sym(n) for n in ("T", "D", "H", "H2", "W", "W2", "E1", "E2"))
ANY = object()


def resolve(v, objs):
    if isinstance(v, Sym):
        return objs[v.name]
    if isinstance(v, tuple):
        return tuple(resolve(x, objs) for x in v)
    return v


def same(got, want):
    if want is ANY:
        return True
    if isinstance(want, tuple):
        return isinstance(got, tuple) and len(got) == len(want) and all(
            same(g, w) for g, w in zip(got, want))
    if isinstance(want, (bool, int, bytes)) and not isinstance(want, Obj):
        return type(got) is type(want) and got == want
    return got is want


def run(steps, transport=T):
    """Runs (method, args, expected) steps on a new state; returns the state and its objects."""
    objs = {s.name: Obj(s.name) for s in (T, D, H, H2, W, W2, E1, E2)}
    st = H1ClientState(H1Codec(), resolve(transport, objs))
    for i, (name, args, want) in enumerate(steps):
        got = getattr(st, name)(*resolve(args, objs))
        want = resolve(want, objs)
        assert same(got, want), f"step {i} {name}{args}: got {got!r}, want {want!r}"
    return st, objs


def props(st):
    return {p: getattr(st, p) for p in ("busy", "closed", "upgraded", "has_watcher",
                                       "peer_http10", "writer_finished")}


def test_a_new_state():
    codec = H1Codec()
    t = Obj("T")
    st = H1ClientState(codec, t)
    assert props(st) == dict.fromkeys(props(st), False)
    assert st.error is None and st.codec is codec
    assert st.transport_ref() is t and not st.is_dead()
    assert st.begin_send() == (t, None)
    assert repr(st) == ("H1ClientState(closed=false, failed=false, busy=false, "
                        "exchange_active=false, watcher=false)")
    assert H1ClientState(codec, None).transport_ref() is None


# Sequences for the claim, the reuse verdict and the closing transitions. Each row: the steps,
# then the properties expected at the end (only those named).
CLAIM = [
    ("try_begin_exchange", (), True),
    ("try_begin_exchange", (), False),
    ("end_exchange", (), True),
    ("end_exchange", (), False),
    ("try_begin_exchange", (), True),
]

SENT = [("try_begin_exchange", (), True), ("exchange_started", (), None), ("writer_done", (), None)]

SEQUENCES = {
    "claim, release, claim again": (CLAIM, {"busy": True, "closed": False}),
    "claim on a closed connection still succeeds": (
        [("close_now", (), T), ("try_begin_exchange", (), True)], {"busy": True}),
    "reuse: keep-alive and fully sent": (
        SENT + [("finish_exchange", (True,), (True, True, None)), ("end_exchange", (), True)],
        {"closed": False, "busy": False, "writer_finished": True}),
    "no reuse: body not sent in full": (
        SENT[:2] + [("finish_exchange", (True,), (False, False, T))], {"closed": True}),
    "no reuse: the response refused keep-alive": (
        SENT + [("finish_exchange", (False,), (False, True, T)),
                ("finish_exchange", (False,), (False, True, None))], {"closed": True}),
    "no reuse after close_now (the transport was handed out once already)": (
        SENT + [("close_now", (), T), ("finish_exchange", (True,), (False, True, None))],
        {"closed": True}),
    "no reuse after fail": (
        SENT + [("fail", (E1,), T), ("finish_exchange", (True,), (False, True, None))],
        {"closed": True}),
    "no reuse after an idle end of input during the claim": (
        [("arm_watcher", (D,), True)] + SENT[:1] + [
            ("watcher_completed", (b"",), (H1_WATCH_IDLE_EOF, T)),
            ("exchange_started", (), None), ("writer_done", (), None),
            ("finish_exchange", (True,), (False, True, None))], {"closed": True}),
    "no reuse after upgrade": (
        SENT + [("upgrade", (), T), ("finish_exchange", (True,), (False, True, None))],
        {"closed": True, "upgraded": True}),
    "a new claim forgets the last exchange's finished writer": (
        SENT + [("finish_exchange", (True,), (True, True, None)), ("end_exchange", (), True),
                ("try_begin_exchange", (), True),
                ("finish_exchange", (True,), (False, False, T))],
        {"writer_finished": False}),
    "fail keeps the first error": (
        [("fail", (E1,), T), ("fail", (E2,), None), ("fail", (), None)], {"closed": True}),
    "close_now twice": ([("close_now", (), T), ("close_now", (), None)], {"closed": True}),
    "upgrade, then closing returns nothing": (
        [("upgrade", (), T), ("close_now", (), None), ("fail", (E1,), None),
         ("upgrade", (), None), ("mark_closed", (), (None, None, None, True))],
        {"closed": True, "upgraded": True}),
    "mark_closed while idle": (
        [("mark_closed", (), (T, None, None, True)), ("mark_closed", (), (None, None, None, True))],
        {"closed": True}),
    "mark_closed during an exchange takes the writer": (
        SENT[:2] + [("store_writer", (W,), None),
                    ("mark_closed", (), (T, None, W, False)), ("take_writer", (), None)],
        {"closed": True, "busy": True}),
    "mark_closed with a watcher hands out its event": (
        [("arm_watcher", (D,), True), ("mark_closed", (), (T, D, None, True))],
        {"closed": True, "has_watcher": True}),
    "writer stored, replaced, taken once": (
        [("store_writer", (W,), None), ("store_writer", (W2,), None),
         ("take_writer", (), W2), ("take_writer", (), None)], {}),
    "writer refused on a closed connection": (
        [("close_now", (), T), ("store_writer", (W,), W), ("take_writer", (), None)], {}),
    "begin_send: transport and watcher event": (
        [("arm_watcher", (D,), True), ("try_begin_exchange", (), True),
         ("begin_send", (), (T, D))], {}),
    "begin_send after fail answers nothing": (
        [("arm_watcher", (D,), True), ("fail", (E1,), T), ("begin_send", (), (None, None))], {}),
    "begin_send on a closed connection: no transport, the event stays": (
        [("arm_watcher", (D,), True), ("close_now", (), T), ("begin_send", (), (None, D))], {}),
    "fail without an error closes without failing": (
        [("fail", (None,), T), ("fail", (E1,), None)], {"closed": True}),
    "peer_http10": ([("set_peer_http10", (True,), None)], {"peer_http10": True}),
}


@pytest.mark.parametrize("steps, final", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_sequences(steps, final):
    st, _ = run(steps)
    got = props(st)
    assert {k: got[k] for k in final} == final


def test_errors_and_death():
    st, o = run([("fail", (E1,), T), ("fail", (E2,), None)])
    assert st.error is o["E1"] and st.is_dead() and st.closed
    st, o = run([("fail", (None,), T), ("fail", (E1,), None)])
    # The first error stored wins, even when the connection was closed without one before.
    assert st.error is o["E1"]
    st, _ = run([("close_now", (), T)])
    assert st.error is None and st.is_dead()
    assert "failed=true" in repr(run([("fail", (E1,), T)])[0])


def test_claim_starts_a_new_message_on_the_codec():
    codec = H1Codec()
    st = H1ClientState(codec, Obj("T"))
    codec.serialize_request("POST", "/", HeaderMap([("connection", "close")]), content_length=3)
    codec.feed(b"HTTP/1.1 2")
    assert codec.request_connection_close and not codec.body_is_eof()
    assert st.try_begin_exchange()
    assert not codec.request_connection_close and codec.body_is_eof()
    assert codec.buffered() == 10  # the read buffer is kept
    # A refused claim leaves the codec alone.
    codec.serialize_request("GET", "/", HeaderMap([("connection", "close")]))
    assert not st.try_begin_exchange() and codec.request_connection_close


# The watcher. Each row: steps, then has_watcher and closed at the end.
ARMED = [("arm_watcher", (D,), True), ("store_watcher_handle", (H,), None)]
STARTED = ARMED + [("try_begin_exchange", (), True), ("begin_send", (), (T, D)),
                   ("exchange_started", (), None)]

WATCHER = {
    "idle end of input closes": (
        ARMED + [("watcher_completed", (b"",), (H1_WATCH_IDLE_EOF, T))], True, True),
    "idle read of nothing at all is an end of input": (
        ARMED + [("watcher_completed", (), (H1_WATCH_IDLE_EOF, T))], True, True),
    "idle end of input on a closed connection": (
        ARMED + [("close_now", (), T), ("watcher_completed", (b"",), (H1_WATCH_IDLE_EOF, None))],
        True, True),
    "idle bytes": (
        ARMED + [("watcher_completed", (b"x",), (H1_WATCH_IDLE_BYTES, None)),
                 ("take_watcher_handoff", (), (H, None, None))], False, False),
    "idle error": (
        ARMED + [("watcher_completed", (None, E1), (H1_WATCH_IDLE_ERROR, None))], True, False),
    "idle error on a closed connection is ignored": (
        ARMED + [("close_now", (), T), ("watcher_completed", (None, E1), (H1_WATCH_IGNORED, None))],
        True, True),
    "no slot: ignored": ([("watcher_completed", (b"x",), (H1_WATCH_IGNORED, None)),
                          ("watcher_completed", (b"",), (H1_WATCH_IGNORED, None))], False, False),
    "claimed but not started: still an idle verdict": (
        ARMED + [("try_begin_exchange", (), True),
                 ("watcher_completed", (b"HTTP/1.1 200 OK\r\n",), (H1_WATCH_IDLE_BYTES, None))],
        True, False),
    "hand-off of the response's first bytes": (
        STARTED + [("watcher_completed", (b"HTTP/1.1 200 OK\r\n",), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_handoff", (), (H, b"HTTP/1.1 200 OK\r\n", None)),
                   ("take_watcher_handoff", (), (None, None, None))], False, False),
    "hand-off of an error": (
        STARTED + [("watcher_completed", (None, E1), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_handoff", (), (H, None, E1))], False, False),
    "hand-off of an end of input does not close": (
        STARTED + [("watcher_completed", (b"",), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_handoff", (), (H, b"", None))], False, False),
    "a later read replaces the kept one": (
        STARTED + [("watcher_completed", (b"a", E1), (H1_WATCH_HANDOFF, None)),
                   ("watcher_completed", (b"b",), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_handoff", (), (H, b"b", None))], False, False),
    "hand-off on a closed connection still keeps the read": (
        STARTED + [("close_now", (), T),
                   ("watcher_completed", (b"HTTP",), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_handoff", (), (H, b"HTTP", None))], False, True),
    "one slot at a time": (
        ARMED + [("arm_watcher", (D,), False), ("store_watcher_handle", (H2,), H2),
                 ("watcher_completed", (b"x",), (H1_WATCH_IDLE_BYTES, None)),
                 ("arm_watcher", (D,), False), ("take_watcher_handoff", (), (H, None, None)),
                 ("arm_watcher", (D,), True)], True, False),
    "result first, handle later: the slot waits for its handle": (
        STARTED + [("watcher_completed", (b"z",), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_result", (), (b"z", None)),
                   ("take_watcher_result", (), (None, None)),
                   ("take_watcher_handle", (), H), ("take_watcher_handle", (), None)],
        True, False),
    "handle first, result later: the slot is freed": (
        STARTED + [("watcher_completed", (b"z",), (H1_WATCH_HANDOFF, None)),
                   ("take_watcher_handle", (), H),
                   ("take_watcher_result", (), (b"z", None))], False, False),
    "aborted watcher": (
        ARMED + [("watcher_aborted", (), None), ("arm_watcher", (D,), False),
                 ("watcher_done", (), D), ("take_watcher_handoff", (), (H, None, None)),
                 ("watcher_done", (), None), ("watcher_aborted", (), None)], False, False),
    "no slot: nothing to take": (
        [("watcher_done", (), None), ("take_watcher_handle", (), None),
         ("take_watcher_result", (), (None, None)), ("take_watcher_handoff", (), (None, None, None)),
         ("store_watcher_handle", (H,), H)], False, False),
    "handle refused on a closed connection": (
        [("arm_watcher", (D,), True), ("close_now", (), T), ("store_watcher_handle", (H,), H)],
        True, True),
    "arm refused when failed": ([("fail", (E1,), T), ("arm_watcher", (D,), False)], False, True),
    "arm refused when closed": ([("close_now", (), T), ("arm_watcher", (D,), False)], False, True),
    "arm refused after upgrade": ([("upgrade", (), T), ("arm_watcher", (D,), False)], False, True),
}


@pytest.mark.parametrize("steps, has_watcher, closed", WATCHER.values(), ids=WATCHER.keys())
def test_watcher(steps, has_watcher, closed):
    st, _ = run(steps)
    assert (st.has_watcher, st.closed) == (has_watcher, closed)


def test_arm_refused_without_a_transport():
    st, _ = run([("arm_watcher", (D,), False), ("begin_send", (), (None, None))], transport=None)
    assert not st.has_watcher


def test_arming_ends_the_exchange_window():
    st, _ = run([("try_begin_exchange", (), True), ("exchange_started", (), None)])
    assert "exchange_active=true" in repr(st)
    assert st.arm_watcher(Obj("D"))
    assert repr(st) == ("H1ClientState(closed=false, failed=false, busy=true, "
                        "exchange_active=false, watcher=true)")
    assert st.watcher_completed(b"x") == (H1_WATCH_IDLE_BYTES, None)


def test_repr_follows_the_flags():
    st, _ = run(STARTED)
    assert repr(st) == ("H1ClientState(closed=false, failed=false, busy=true, "
                        "exchange_active=true, watcher=true)")
    st.fail(Obj("E"))
    st.end_exchange()
    st.take_watcher_handoff()
    assert repr(st) == ("H1ClientState(closed=true, failed=true, busy=false, "
                        "exchange_active=false, watcher=false)")


CONVERSION_ERRORS = [
    (lambda st: st.finish_exchange(1), "resp_keep_alive"),
    (lambda st: st.finish_exchange(None), "resp_keep_alive"),
    (lambda st: st.set_peer_http10("yes"), "value"),
    (lambda st: st.watcher_completed(bytearray(b"x")), "data"),
    (lambda st: st.watcher_completed("x", None), "data"),
]


@pytest.mark.parametrize("call, param", CONVERSION_ERRORS)
def test_conversion_errors_change_nothing(call, param):
    st, o = run(STARTED + [("writer_done", (), None)])
    before = (repr(st), props(st))
    with pytest.raises(TypeError) as info:
        call(st)
    assert f"while processing '{param}'" in "".join(getattr(info.value, "__notes__", []))
    assert (repr(st), props(st)) == before
    assert st.transport_ref() is o["T"]


def test_constructor_and_signatures():
    with pytest.raises(TypeError) as info:
        H1ClientState(object(), None)
    assert "while processing 'codec'" in info.value.__notes__[0]
    with pytest.raises(TypeError):
        H1ClientState(H1Codec())
    with pytest.raises(TypeError):
        H1ClientState(H1Codec(), None, None)
    assert H1ClientState.__text_signature__ == "(codec, transport)"
    assert H1ClientState.watcher_completed.__text_signature__ == "($self, data=None, error=None)"
    assert H1ClientState.fail.__text_signature__ == "($self, exc=None)"
    assert H1ClientState.finish_exchange.__text_signature__ == "($self, resp_keep_alive)"
    st = H1ClientState(H1Codec(), None)
    with pytest.raises(AttributeError):
        st.busy = True
    with pytest.raises(AttributeError):
        st.extra = 1
    assert st.fail(exc=Obj("E")) is None and st.error is not None
    assert st.watcher_completed(error=Obj("E")) == (H1_WATCH_IGNORED, None)


def test_results_are_new_references_and_dropped_objects_are_released():
    t = Obj("T")
    st = H1ClientState(H1Codec(), t)
    d, h, w1, e1, e2 = (Obj(n) for n in ("D", "H", "W1", "E1", "E2"))
    refs = {n: weakref.ref(o) for n, o in (("d", d), ("h", h), ("w1", w1), ("e2", e2))}
    st.store_writer(w1)
    st.store_writer(Obj("W2"))  # replaces w1
    st.arm_watcher(d)
    st.store_watcher_handle(h)
    st.try_begin_exchange()
    st.exchange_started()
    st.watcher_completed(b"x", e2)
    st.watcher_completed(b"y")  # replaces e2
    st.fail(e1)
    del d, h, w1, e2
    gc.collect()
    assert refs["w1"]() is None and refs["e2"]() is None
    assert refs["d"]() is not None and refs["h"]() is not None
    assert st.take_watcher_handoff()[:2] == (refs["h"](), b"y")
    gc.collect()
    assert refs["d"]() is None and refs["h"]() is None
    assert st.error is e1


def test_dropping_the_state_releases_everything_it_holds():
    objs = [Obj(n) for n in ("T", "E", "W", "D", "H", "X")]
    refs = [weakref.ref(o) for o in objs]
    t, e, w, d, h, x = objs
    codec = H1Codec()
    st = H1ClientState(codec, t)
    st.store_writer(w)
    st.arm_watcher(d)
    st.store_watcher_handle(h)
    st.try_begin_exchange()
    st.exchange_started()
    st.watcher_completed(b"kept", x)
    st2 = H1ClientState(codec, st.fail(e))  # the transport handed out moves to a second state
    del objs, t, e, w, d, h, x, st
    gc.collect()
    assert [r() is None for r in refs] == [False] + [True] * 5
    del st2
    gc.collect()
    assert refs[0]() is None


class CallsBack(Obj):
    """Calls into the state when its last reference goes: that must happen after the state's
    lock was released, or the thread deadlocks on it."""

    def __init__(self, name, st_ref):
        super().__init__(name)
        self.st_ref = st_ref

    def __del__(self):
        st = self.st_ref()
        if st is not None:
            repr(st)
            st.is_dead()


class Sub(H1ClientState):
    pass


def run_bounded(fn, timeout=10):
    errors = []

    def target():
        try:
            fn()
        except BaseException as e:  # reported below
            errors.append(e)

    th = threading.Thread(target=target, daemon=True)
    th.start()
    th.join(timeout)
    assert not th.is_alive(), "the state deadlocked on its own lock"
    if errors:
        raise errors[0]


def test_released_references_may_call_back_into_the_state():
    def scenario():
        st = Sub(H1Codec(), None)
        ref = weakref.ref(st)
        st.store_writer(CallsBack("W1", ref))
        st.store_writer(CallsBack("W2", ref))  # the first writer dies here
        st.arm_watcher(CallsBack("D", ref))
        st.store_watcher_handle(CallsBack("H", ref))
        st.try_begin_exchange()
        st.exchange_started()
        st.watcher_completed(b"a", CallsBack("E", ref))
        st.watcher_completed(b"b", None)  # the kept error dies here
        st.take_watcher_handoff()  # the event dies here, the handle in the result
        st.arm_watcher(CallsBack("D2", ref))
        st.store_watcher_handle(CallsBack("H2", ref))
        st.fail(CallsBack("E2", ref))
        gc.collect()
        st.me = st
        del st
        gc.collect()  # clear() drops the event, handle, writer and error of a cycle
        assert ref() is None

    run_bounded(scenario)


# ---- subclassing and the collector -------------------------------------------------------------


def test_subclass_with_cycles_through_every_held_object_is_collected():
    class Conn(H1ClientState):
        def __init__(self, codec, transport):
            self.waiters = [self]

    for hold in ("transport", "writer", "watcher", "error", "handoff"):
        holder = Obj("cycle")
        conn = Conn(H1Codec(), holder if hold == "transport" else Obj("T"))
        holder.conn = conn
        if hold == "writer":
            conn.store_writer(holder)
        elif hold == "watcher":
            conn.arm_watcher(holder)
            conn.store_watcher_handle(Obj("H"))
        elif hold == "error":
            conn.fail(holder)
        elif hold == "handoff":
            conn.arm_watcher(Obj("D"))
            conn.store_watcher_handle(Obj("H"))
            conn.try_begin_exchange()
            conn.exchange_started()
            conn.watcher_completed(None, holder)
        ref = weakref.ref(conn)
        codec_ref = conn.codec
        del conn, holder
        gc.collect()
        assert ref() is None, hold
        assert isinstance(codec_ref, H1Codec)
    assert issubclass(Conn, H1ClientState) and Conn.__mro__[1] is H1ClientState


def test_traversal_reports_the_held_objects():
    codec, t, w, d, h, e, x = H1Codec(), *(Obj(n) for n in "TWDHEX")
    st = H1ClientState(codec, t)
    st.store_writer(w)
    st.arm_watcher(d)
    st.store_watcher_handle(h)
    st.try_begin_exchange()
    st.exchange_started()
    st.watcher_completed(b"data", x)
    st.fail(e)  # takes the transport out
    got = gc.get_referents(st)
    for o in (type(st), codec, w, d, h, e, x):
        assert any(r is o for r in got), o
    assert not any(r is t or r == b"data" for r in got)
    st.take_watcher_handoff()
    st.take_writer()
    assert {id(r) for r in gc.get_referents(st)} == {id(type(st)), id(codec), id(e)}


TRAVERSE_WHILE_BUSY = r"""
import gc, threading, time, weakref
from corvale._corvale import H1ClientState, H1Codec, HeaderMap

class Conn(H1ClientState):
    pass

class Transport:
    pass

codec = H1Codec()
transport = Transport()
s = Conn(codec, transport)
transport.state = s
stop = threading.Event()
head = b"HTTP/1.1 200 OK\r\n" + b"".join(b"h%d: %s\r\n" % (i, b"v" * 3000) for i in range(90))
head += b"content-length: 0\r\n\r\n"

def hammer_state():
    # try_begin_exchange holds the state lock while it waits for the codec lock.
    while not stop.is_set():
        s.try_begin_exchange()
        s.end_exchange()

def hammer_codec():
    # Parsing a large head holds the codec lock for a while.
    while not stop.is_set():
        codec.receive_head(head)

threads = [threading.Thread(target=hammer_state) for _ in range(2)]
threads += [threading.Thread(target=hammer_codec) for _ in range(2)]
for t in threads:
    t.start()
busy = collections = 0
deadline = time.monotonic() + 5
while time.monotonic() < deadline and (busy == 0 or collections < 20):
    # A busy state reports nothing but its type.
    for _ in range(200):
        busy += len(gc.get_referents(s)) == 1
    # The collector, too, must pass a state whose lock another thread holds.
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


def test_traversal_while_the_lock_is_held_elsewhere_does_not_wait():
    r = subprocess.run([sys.executable, "-P", "-c", TRAVERSE_WHILE_BUSY], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    assert words[0] == "busy" and int(words[1]) > 0, r.stdout


# ---- races between threads ---------------------------------------------------------------------

THREADS = 8
ROUNDS = 200


def race(fns):
    """Runs each of `fns` in its own thread, released together; returns their results."""
    barrier = threading.Barrier(len(fns))
    out = [None] * len(fns)

    def target(i):
        barrier.wait()
        out[i] = fns[i]()

    ths = [threading.Thread(target=target, args=(i,)) for i in range(len(fns))]
    for th in ths:
        th.start()
    for th in ths:
        th.join(30)
        assert not th.is_alive()
    return out


def test_exactly_one_thread_claims_the_connection():
    for _ in range(ROUNDS // 4):
        st = H1ClientState(H1Codec(), Obj("T"))
        got = race([st.try_begin_exchange] * THREADS)
        assert got.count(True) == 1


def test_exactly_one_thread_arms_the_watcher():
    for _ in range(ROUNDS // 4):
        st = H1ClientState(H1Codec(), Obj("T"))
        got = race([(lambda i=i: st.arm_watcher(Obj(f"D{i}"))) for i in range(THREADS)])
        assert got.count(True) == 1 and st.has_watcher


def test_fail_against_finish_exchange_hands_out_the_transport_once():
    outcomes = set()
    for _ in range(ROUNDS):
        t = Obj("T")
        st = H1ClientState(H1Codec(), t)
        st.try_begin_exchange()
        st.exchange_started()
        st.writer_done()
        failed, (reuse, fully_sent, closed) = race([lambda: st.fail(Obj("E")),
                                                     lambda: st.finish_exchange(True)])
        assert fully_sent
        # Either the verdict came first (reuse, then fail closes) or the failure did (no reuse);
        # either way fail hands out the transport and the verdict has nothing left to close.
        assert failed is t and closed is None
        assert st.closed and st.is_dead()
        outcomes.add(reuse)
    assert outcomes <= {True, False}


def test_writer_done_against_finish_exchange_is_counted_or_closed():
    for _ in range(ROUNDS):
        t = Obj("T")
        st = H1ClientState(H1Codec(), t)
        st.try_begin_exchange()
        _, (reuse, fully_sent, closed) = race([st.writer_done, lambda: st.finish_exchange(True)])
        assert (reuse, fully_sent, closed) in ((True, True, None), (False, False, t))
        assert st.closed == (not reuse)


def test_closing_transitions_race_for_one_transport():
    for _ in range(ROUNDS // 2):
        t = Obj("T")
        st = H1ClientState(H1Codec(), t)
        st.arm_watcher(Obj("D"))
        fns = [st.close_now, lambda: st.fail(Obj("E")), lambda: st.mark_closed()[0], st.upgrade,
               lambda: st.watcher_completed(b"")[1], lambda: st.finish_exchange(False)[2]]
        got = race(fns)
        assert [g is t for g in got].count(True) == 1
        assert all(g is None or g is t for g in got)


def test_collector_runs_while_threads_use_states():
    states = [H1ClientState(H1Codec(), Obj("T")) for _ in range(4)]
    finished = []
    collections = [0]

    def worker(st):
        def loop():
            # At least 500 rounds, and on until the collector has run a few times meanwhile.
            rounds = 0
            while rounds < 500 or collections[0] < 3:
                rounds += 1
                assert st.try_begin_exchange()
                st.store_writer(Obj("W"))
                st.exchange_started()
                st.arm_watcher(Obj("D"))
                st.store_watcher_handle(Obj("H"))
                assert st.watcher_completed(b"x") == (H1_WATCH_IDLE_BYTES, None)
                st.take_watcher_handoff()
                st.take_writer()
                assert st.end_exchange()
            finished.append(st)
            return True

        return loop

    def collector():
        while len(finished) < len(states):
            gc.collect()
            collections[0] += 1
            time.sleep(0.001)  # let the workers run between the stop-the-world pauses
        return collections[0]

    got = race([worker(st) for st in states] + [collector])
    assert got[:-1] == [True] * len(states) and got[-1] >= 3
    assert not any(st.is_dead() or st.has_watcher or st.busy for st in states)
