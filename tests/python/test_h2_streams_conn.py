"""H2Streams connection state and control: construction, properties, the handshake in both roles,
the SETTINGS exchange, PING (and the bound on unanswered acknowledgements), GOAWAY both ways,
graceful shutdown, failure, task handles, the pending-send buffer and its write batches, the
collector and threads. The peer's frames are built, and ours read back, by hyperframe."""

import gc
import threading
import weakref

import pytest
from h2_peer import DEFAULTS, data, event, goaway, make, parse, ping, sent, server, settings

import corvale._corvale as m
from corvale._corvale import (
    H2_FLAG_CONN_DONE,
    H2_FLAG_SLOT_FREED,
    H2_FLAG_STOP_ACCEPTING,
    H2_FLAG_WAKE,
    H2_PREFACE,
    ConnectionClosedError,
    H2ProtocolError,
    H2Streams,
)
from hyperframe.frame import GoAwayFrame, PingFrame, SettingsFrame, WindowUpdateFrame

# ---- construction ------------------------------------------------------------------------------


def test_defaults_and_repr():
    s = make()
    assert repr(s) == "H2Streams(role=client, streams=0, active=0, failed=false, goaway=false)"
    assert (s.max_local_error_reset_streams, s.max_pending_accept_reset_streams) == (1024, 20)
    assert s.peer_max_concurrent_streams is None and s.stream_limit is None
    assert s.max_stream_id == 2147483647 and s.last_processed_id == 0
    assert s.data_frame_budget_available == 32767 and s.data_frame_budget_empty_frames == 0
    assert (s.conn_send_window, s.conn_recv_available) == (65535, 65535)
    assert (s.peer_max_frame_size, s.peer_initial_window_size) == (16384, 65535)
    assert not (s.is_server or s.graceful or s.shutdown_final or s.goaway_replied)
    assert (s.num_streams, s.num_open_streams, s.local_error_resets) == (0, 0, 0)
    assert repr(make("server")).startswith("H2Streams(role=server,")
    assert not s.has_pending() and not s.is_closed() and not s.is_failed()
    assert s.conn_error() is None and s.goaway_info() is None


@pytest.mark.parametrize("kw, prop, value", [
    ({"max_local_error_reset_streams": None}, "max_local_error_reset_streams", None),
    ({"max_local_error_reset_streams": 5}, "max_local_error_reset_streams", 5),
    ({"max_pending_accept_reset_streams": 3}, "max_pending_accept_reset_streams", 3),
    ({"connection_window": 51200}, "data_frame_budget_available", 25600),
    ({"connection_window": 51202}, "data_frame_budget_available", 25601),
    ({"connection_window": 1 << 20, "data_frame_budget": 100}, "data_frame_budget_available", 100),
    ({"connection_window": 1000}, "conn_recv_available", 65535),
])
def test_configuration(kw, prop, value):
    assert getattr(make(**kw), prop) == value


@pytest.mark.parametrize("role, kw, exc, text", [
    ("Server", {}, ValueError, "role must be 'client' or 'server', got \"Server\""),
    ("cli\"ent\n", {}, ValueError, "role must be 'client' or 'server', got \"cli\\\"ent\\n\""),
    # Quoted as H2Codec quotes it: characters that do not print are escaped.
    ("Cli\u00ebnt\x85\u200b", {}, ValueError,
     "role must be 'client' or 'server', got \"Cli\u00ebnt\\u{85}\\u{200b}\""),
    # The role is checked before the frame size.
    ("x", {"max_frame_size": 1}, ValueError, "role must be 'client' or 'server', got \"x\""),
    ("client", {"max_frame_size": 16383}, ValueError,
     "max_frame_size must be in [16384, 16777215], got 16383"),
    ("client", {"max_frame_size": 16777216}, ValueError,
     "max_frame_size must be in [16384, 16777215], got 16777216"),
    ("client", {"initial_window_size": 2147483648}, ValueError,
     "window sizes must be <= 2147483647 (RFC 9113 6.9.1)"),
    ("client", {"connection_window": 2147483648}, ValueError,
     "window sizes must be <= 2147483647 (RFC 9113 6.9.1)"),
    ("client", {"initial_window_size": -1}, OverflowError, None),
    ("client", {"initial_window_size": 1 << 32}, OverflowError, None),
    ("client", {"auto_date_header": 1}, TypeError, None),
    ("client", {"enable_push": "yes"}, TypeError, None),
    (b"client", {}, TypeError, None),
])
def test_construction_errors(role, kw, exc, text):
    with pytest.raises(exc) as e:
        make(role, **kw)
    if text is not None:
        assert str(e.value) == text
    if exc is OverflowError:
        assert "while processing 'initial_window_size'" in e.value.__notes__


def test_missing_and_positional_arguments():
    with pytest.raises(TypeError, match="missing 1 required keyword argument: 'max_send_buf_size'"):
        H2Streams("client", **{k: v for k, v in DEFAULTS.items() if k != "max_send_buf_size"})
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        H2Streams("client", 65535, **DEFAULTS)


def test_introspection_of_an_unknown_stream():
    s = make()
    for name in ("stream_state", "stream_recv_unreleased", "stream_recv_reclaimed",
                 "stream_data_budget_charged", "stream_send_buffered", "stream_send_window"):
        assert getattr(s, name)(1) is None
    for name in ("has_stream", "is_recv_end_stream", "in_reset_store"):
        assert getattr(s, name)(1) is False
    with pytest.raises(OverflowError):
        s.has_stream(1 << 32)
    with pytest.raises(TypeError):
        s.has_stream("1")
    assert m.H2Streams.has_stream.__text_signature__ == "($self, sid)"


def test_test_hooks_set_their_field():
    s = make("server")
    s.set_max_stream_id(5)
    s.set_last_processed_id(9)
    s.set_next_stream_id(2147483647)
    assert (s.max_stream_id, s.last_processed_id) == (5, 9)


# ---- handshake ---------------------------------------------------------------------------------


@pytest.mark.parametrize("role, window, update", [
    ("client", 65535, None),
    ("server", 65535, None),
    ("client", 65535 + 32767, 32767),
    ("server", 65535 + 32766, None),
    ("server", 1 << 20, (1 << 20) - 65535),
])
def test_begin_queues_preface_settings_and_window_raise(role, window, update):
    s = make(role, connection_window=window, max_concurrent_streams=100, enable_push=False)
    s.begin()
    frames = sent(s, preface=role == "client")
    assert isinstance(frames[0], SettingsFrame) and "ACK" not in frames[0].flags
    expect = {SettingsFrame.INITIAL_WINDOW_SIZE: 65535, SettingsFrame.MAX_FRAME_SIZE: 16384,
              SettingsFrame.MAX_HEADER_LIST_SIZE: 16384, SettingsFrame.ENABLE_PUSH: 0}
    if role == "server":
        expect[SettingsFrame.MAX_CONCURRENT_STREAMS] = 100
    assert dict(frames[0].settings) == expect
    if update is None:
        assert len(frames) == 1
    else:
        assert isinstance(frames[1], WindowUpdateFrame)
        assert (frames[1].stream_id, frames[1].window_increment) == (0, update)
    assert s.conn_recv_available == max(window, 65535)


@pytest.mark.parametrize("role", ["client", "server"])
def test_settings_sequences(role):
    s = make(role) if role == "client" else server()
    ack = settings(ack=True)
    # Nothing to acknowledge before begin.
    with pytest.raises(H2ProtocolError) as e:
        s.recv_settings(event(s, ack))
    assert e.value.args == (1, "received unexpected settings ack")
    s.begin()
    s.take_pending()
    first = s.recv_settings(event(s, settings(max_frame_size=20000)))
    assert first == (True, [], H2_FLAG_WAKE)
    assert s.peer_max_frame_size == 20000
    again = s.recv_settings(event(s, settings()))
    assert again == (False, [], H2_FLAG_WAKE)
    frames = sent(s)
    assert [type(f) for f in frames] == [SettingsFrame, SettingsFrame]
    assert all(f.flags == {"ACK"} and not f.settings for f in frames)
    assert s.recv_settings(event(s, ack)) == (False, [], 0)
    with pytest.raises(H2ProtocolError, match="received unexpected settings ack"):
        s.recv_settings(event(s, ack))


def test_peer_stream_limit_by_role():
    c = make()
    assert c.recv_settings(event(c, settings(max_concurrent_streams=0)))[2] == (
        H2_FLAG_WAKE | H2_FLAG_SLOT_FREED)
    assert (c.stream_limit, c.peer_max_concurrent_streams) == (0, 0)
    s = server()
    assert s.recv_settings(event(s, settings(max_concurrent_streams=0)))[2] == H2_FLAG_WAKE
    assert (s.stream_limit, s.peer_max_concurrent_streams) == (None, 0)


def test_our_settings_apply_to_the_decoder_only_when_acknowledged():
    big = data(1, b"x" * 20000)
    with pytest.raises(H2ProtocolError) as e:
        make(max_frame_size=20000).receive(big)
    assert e.value.args[0] == 6  # FRAME_SIZE_ERROR: the default limit holds before the ack
    s = make(max_frame_size=20000)
    s.begin()
    s.recv_settings(event(s, settings(ack=True)))
    assert len(event(s, big).data) == 20000


def test_a_bad_peer_frame_size_never_reaches_the_state():
    s = make()
    with pytest.raises(H2ProtocolError):
        s.receive(settings(max_frame_size=100))
    assert not s.has_pending() and s.peer_max_frame_size == 16384


# ---- PING --------------------------------------------------------------------------------------


def test_ping_is_answered_with_its_payload():
    s = server()
    assert s.recv_ping(event(s, ping(b"abcdefgh"))) == H2_FLAG_WAKE
    [f] = sent(s)
    assert isinstance(f, PingFrame) and f.flags == {"ACK"} and f.opaque_data == b"abcdefgh"
    assert s.recv_ping(event(s, ping(b"abcdefgh", ack=True))) == 0
    assert not s.has_pending()


@pytest.mark.parametrize("kind", ["ping", "settings"])
def test_unanswered_acknowledgements_are_bounded(kind):
    """A peer that keeps asking for acknowledgements and never reads them fails the connection
    with ENHANCE_YOUR_CALM once 1000 wait; the pending buffer stays bounded."""
    s = server()
    wire = ping() if kind == "ping" else settings()
    call = s.recv_ping if kind == "ping" else s.recv_settings
    evs = s.receive(wire * 1001)
    for ev in evs[:1000]:
        call(ev)
    with pytest.raises(H2ProtocolError) as e:
        call(evs[1000])
    assert e.value.args == (11, {"ping": "too_many_pings", "settings": "too_many_settings"}[kind])
    view, _ = s.take_pending()
    assert len(view) == 1000 * (17 if kind == "ping" else 9)
    # Answers the pump took make room again.
    call(event(s, wire))


# ---- GOAWAY ------------------------------------------------------------------------------------


@pytest.mark.parametrize("role", ["client", "server"])
def test_goaway_sequences(role):
    s = make(role) if role == "client" else server()
    ga = event(s, goaway(7, 2, b"bye"))
    out = s.recv_go_away(ga)
    assert out == ([], H2_FLAG_SLOT_FREED if role == "client" else 0)
    assert s.is_closed() and not s.is_failed()
    last, code, debug = s.goaway_info()
    assert (last, code) == (7, 2) and debug is ga.debug_data
    assert repr(s).endswith("failed=false, goaway=true)")
    with pytest.raises(H2ProtocolError) as e:
        s.recv_go_away(event(s, goaway(9)))
    assert e.value.args == (1, "GOAWAY may not raise last_stream_id")
    assert s.goaway_info()[0] == 7
    s.recv_go_away(event(s, goaway(3)))
    assert s.goaway_info()[:2] == (3, 0)
    # No stream left: the reply goes out once and closes the connection.
    s.set_last_processed_id(3)
    assert s.maybe_goaway_reply() == H2_FLAG_WAKE | H2_FLAG_CONN_DONE
    assert s.maybe_goaway_reply() == 0
    assert s.goaway_replied and s.is_failed()
    [f] = sent(s)
    assert isinstance(f, GoAwayFrame)
    assert (f.last_stream_id, f.error_code) == (3 if role == "server" else 0, 0)
    err = s.conn_error()
    assert isinstance(err, ConnectionClosedError)
    assert err.args == ("connection closed: GOAWAY exchanged",)
    assert s.conn_error() is not err


def test_graceful_peer_goaway_never_triggers_the_reply():
    s = make()
    s.recv_go_away(event(s, goaway(2147483647)))
    assert s.maybe_goaway_reply() == 0 and not s.has_pending()


def test_send_goaway_carries_the_role_last_id():
    for role, last in (("client", 0), ("server", 9)):
        s = make(role)
        s.set_last_processed_id(9)
        assert s.send_goaway(1) == H2_FLAG_WAKE
        [f] = sent(s)
        assert (f.last_stream_id, f.error_code) == (last, 1)
        assert not s.is_closed()
    with pytest.raises(OverflowError):
        make().send_goaway(-1)


def test_frame_arguments_must_be_the_named_event():
    s = make()
    with pytest.raises(TypeError) as e:
        s.recv_ping(event(s, goaway(0)))
    assert "while processing 'frame'" in e.value.__notes__
    with pytest.raises(TypeError):
        s.recv_settings(None)


# ---- graceful shutdown -------------------------------------------------------------------------


def test_two_phase_graceful_shutdown_on_the_server():
    s = server()
    s.set_last_processed_id(5)
    assert s.begin_graceful_shutdown() == H2_FLAG_WAKE
    assert s.begin_graceful_shutdown() == 0
    first, marker = sent(s)
    assert (first.last_stream_id, first.error_code) == (2147483647, 0)
    assert isinstance(marker, PingFrame) and not marker.flags
    assert s.graceful and not s.shutdown_final
    assert s.recv_ping(event(s, ping(b"otherack", ack=True))) == 0
    assert s.recv_ping(event(s, ping(marker.opaque_data, ack=True))) == (
        H2_FLAG_WAKE | H2_FLAG_STOP_ACCEPTING)
    assert s.shutdown_final and s.max_stream_id == 5
    [final] = sent(s)
    assert (final.last_stream_id, final.error_code) == (5, 0)
    assert s.recv_ping(event(s, ping(marker.opaque_data, ack=True))) == 0


def test_client_sends_the_first_phase_only():
    c = make()
    c.begin_graceful_shutdown()
    first, marker = sent(c)
    assert first.last_stream_id == 2147483647
    assert c.recv_ping(event(c, ping(marker.opaque_data, ack=True))) == 0
    assert not c.shutdown_final


# ---- failure and task handles ------------------------------------------------------------------


class Obj:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def test_first_failure_wins():
    s = make()
    assert s.fail(message="first") == []
    e = ValueError("later")
    assert s.fail(e) == []
    err = s.conn_error()
    assert type(err) is ConnectionClosedError and err.args == ("first",)
    t = make()
    assert t.fail(e) == []
    assert t.conn_error() is e and t.is_failed() and t.is_closed()
    u = make()
    u.fail()
    assert u.conn_error().args == ("connection closed",)
    with pytest.raises(TypeError):
        make().fail(message=b"x")
    assert m.H2Streams.fail.__text_signature__ == '($self, exc=None, message="connection closed")'


def test_task_handles_are_handed_out_once():
    s = make()
    r1, p1, r2, p2 = (Obj(n) for n in ("r1", "p1", "r2", "p2"))
    s.store_task_handles(r1, p1)
    s.store_task_handles(r2, p2)
    assert s.take_read_handle() is r2 and s.take_read_handle() is None
    assert s.take_pump_handle() is p2 and s.take_pump_handle() is None


# ---- the pending-send buffer and write batches -------------------------------------------------


def test_take_pending_lends_the_bytes_read_only():
    s = make()
    view, stopping = s.take_pending()
    assert (bytes(view), stopping) == (b"", False)
    s.begin()
    assert s.has_pending()
    view, stopping = s.take_pending()
    assert not s.has_pending() and not stopping
    assert view.readonly and bytes(view[:24]) == H2_PREFACE
    with pytest.raises(TypeError):
        view[0] = 0
    batch = view.obj
    assert type(batch).__name__ == "H2WriteBatch" and len(batch) == len(view)
    assert not hasattr(m, "H2WriteBatch")
    assert memoryview(batch).readonly
    with pytest.raises(TypeError):
        type(batch)()
    s.stop_pump()
    assert s.take_pending()[1] is True


class Sub(H2Streams):
    pass


def test_a_view_outlives_failure_and_collection_of_its_state():
    s = make(cls=Sub)
    s.begin()
    view, _ = s.take_pending()
    expect = bytes(view)
    s.fail()
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is not None, "the batch keeps its owner"
    assert bytes(view) == expect
    del view
    gc.collect()
    assert ref() is None


def test_credit_written_with_nothing_written():
    s = make()
    s.take_pending()
    assert s.credit_written() == []


# ---- the collector -----------------------------------------------------------------------------


def test_traversal_reports_the_held_objects():
    s = make()
    e, r, p = ValueError("e"), Obj("r"), Obj("p")
    s.fail(e)
    s.store_task_handles(r, p)
    got = gc.get_referents(s)
    assert {id(o) for o in got} == {id(type(s)), id(e), id(r), id(p)}
    s.take_read_handle()
    assert {id(o) for o in gc.get_referents(s)} == {id(type(s)), id(e), id(p)}


def test_subclass_cycles_through_held_objects_are_collected():
    class Conn(H2Streams):
        def __init__(self, *a, **kw):
            self.me = self

    for hold in ("error", "read", "pump", "view"):
        c = make(cls=Conn)
        holder = Obj("h")
        holder.conn = c
        if hold == "error":
            c.fail(holder)
        elif hold == "view":
            c.begin()
            c.view = c.take_pending()[0]
        else:
            c.store_task_handles(holder if hold == "read" else None,
                                 holder if hold == "pump" else None)
        ref = weakref.ref(c)
        del c, holder
        gc.collect()
        if hold == "view":
            # The batch is not tracked by the collector: a view kept in the subclass keeps it.
            assert ref() is not None
            ref().view.release()
            del ref().view
            gc.collect()
        assert ref() is None, hold


class CallsBack:
    """Calls into the state when its last reference goes: that must happen after the lock."""

    def __init__(self, st_ref):
        self.st_ref = st_ref

    def __del__(self):
        st = self.st_ref()
        if st is not None:
            repr(st)
            st.has_pending()


def run_bounded(fn, timeout=10):
    errors = []

    def target():
        try:
            fn()
        except BaseException as e:
            errors.append(e)

    th = threading.Thread(target=target, daemon=True)
    th.start()
    th.join(timeout)
    assert not th.is_alive(), "the state deadlocked on its own lock"
    if errors:
        raise errors[0]


def test_released_references_may_call_back_into_the_state():
    def scenario():
        s = make(cls=Sub)
        ref = weakref.ref(s)
        s.store_task_handles(CallsBack(ref), CallsBack(ref))
        s.store_task_handles(CallsBack(ref), CallsBack(ref))  # the first two die here
        s.fail(CallsBack(ref))
        s.fail(CallsBack(ref))  # refused: dies after the lock
        s.recv_go_away(event(s, goaway(1)))
        s.recv_go_away(event(s, goaway(1)))  # replaces the debug data
        s.begin()
        view, _ = s.take_pending()
        del view  # the batch gives its buffer back under the state lock
        s.begin()
        v1, _ = s.take_pending()
        s.begin()
        v2, _ = s.take_pending()
        del v1, v2  # one becomes the spare, the other is freed
        s.me = s
        del s
        gc.collect()
        assert ref() is None

    run_bounded(scenario)


# ---- threads -----------------------------------------------------------------------------------


def test_receive_path_and_senders_race_with_batches_taken_and_dropped():
    """A read pump answering PINGs, senders queueing GOAWAYs and a send pump taking batches,
    all at once on one state: every answer and every frame comes out whole, once."""
    s = server()
    rounds, senders = 300, 3
    wire = b"".join(ping(b"%08d" % i) for i in range(rounds))
    out = []
    stop = threading.Event()

    def reader():
        for ev in s.receive(wire):
            s.recv_ping(ev)

    def sender():
        for _ in range(rounds):
            s.send_goaway(0)

    def pump():
        while not stop.is_set() or s.has_pending():
            view, _ = s.take_pending()
            out.append(bytes(view))
            del view
            s.credit_written()

    ths = [threading.Thread(target=reader)] + [threading.Thread(target=sender)
                                                for _ in range(senders)]
    p = threading.Thread(target=pump)
    p.start()
    for t in ths:
        t.start()
    for t in ths:
        t.join(30)
    stop.set()
    p.join(30)
    frames = parse(b"".join(out))
    pings = sorted(f.opaque_data for f in frames if isinstance(f, PingFrame))
    assert pings == [b"%08d" % i for i in range(rounds)]
    assert sum(isinstance(f, GoAwayFrame) for f in frames) == rounds * senders
