import re
import threading

import pytest
from hypothesis import given, settings, strategies as st

import corvale._corvale as m

MAX = 2**31 - 1
MIN = -(2**31)


def flow(window=0, available=0):
    """An H2FlowControl holding exactly `window` and `available`."""
    f = m.H2FlowControl()
    for value, up, down in ((window, f.inc_window, f.dec_send_window),
                            (available, f.assign_capacity, f.claim_capacity)):
        step = up if value > 0 else down
        rest = abs(value)
        while rest:
            n = min(rest, MAX)
            step(n)
            rest -= n
    assert values(f) == (window, available)
    return f


def values(f):
    w, a = re.fullmatch(r"FlowControl \{ window_size: Window\((-?\d+)\), available: Window\((-?\d+)\) \}",
                        repr(f)).groups()
    return int(w), int(a)


def test_fresh_and_negative_windows():
    f = m.H2FlowControl()
    assert repr(f) == "FlowControl { window_size: Window(0), available: Window(0) }"
    f.dec_send_window(10)
    assert repr(f) == "FlowControl { window_size: Window(-10), available: Window(0) }"
    assert f.window_size() == 0 and f.available() == 0
    assert f.has_unavailable() is False
    assert flow(10, 9).has_unavailable() is True


def test_window_limit():
    f = m.H2FlowControl()
    f.inc_window(MAX)
    with pytest.raises(m.H2FlowControlError) as e:
        f.inc_window(1)
    assert e.value.args == (3,)
    assert f.window_size() == MAX


def test_send_data():
    f = m.H2FlowControl()
    f.send_data(0)
    assert values(f) == (0, 0)
    for n in (1, 2**31, 2**32 - 1):  # above the largest window: the window test refuses it
        with pytest.raises(m.H2FlowControlError):
            f.send_data(n)
    f.inc_window(100)
    f.assign_capacity(100)
    f.send_data(40)
    assert (f.window_size(), f.available()) == (60, 60)


def test_recv_window_step_stays_when_the_capacity_step_fails():
    f = flow(10, MIN + 5)
    with pytest.raises(m.H2FlowControlError):
        f.dec_recv_window(6)
    assert values(f) == (4, MIN + 5)


def test_unclaimed_capacity_threshold():
    f = flow(100, 100)
    f.assign_capacity(49)
    assert f.unclaimed_capacity() is None
    f.assign_capacity(1)
    assert f.unclaimed_capacity() == 50
    assert values(f) == (100, 150)
    # A window far below zero: the increment is capped at what one WINDOW_UPDATE may carry.
    assert flow(-1000, MAX).unclaimed_capacity() == MAX


@pytest.mark.parametrize("method", ["claim_capacity", "assign_capacity", "inc_window",
                                    "dec_send_window", "dec_recv_window"])
def test_window_argument_checks(method):
    f = m.H2FlowControl()
    call = getattr(f, method)
    param = "capacity" if "capacity" in method else "sz"
    with pytest.raises(ValueError) as e:
        call(2**31)
    assert str(e.value) == "window size 2147483648 exceeds the maximum 2147483647 (RFC 9113 6.9.1)"
    with pytest.raises(OverflowError) as o:
        call(-1)
    assert str(o.value) == "out of range integral type conversion attempted"
    assert o.value.__notes__ == [f"while processing '{param}'"]
    with pytest.raises(OverflowError):
        call(2**32)
    with pytest.raises(TypeError):
        call(1.0)
    with pytest.raises(TypeError) as t:
        call()
    assert str(t.value) == f"H2FlowControl.{method}() missing 1 required positional argument: '{param}'"
    call(**{param: 0})
    assert values(f) == (0, 0)
    assert getattr(m.H2FlowControl, method).__text_signature__ == f"($self, {param})"


def test_no_argument_methods_use_the_module_texts():
    f = m.H2FlowControl()
    with pytest.raises(TypeError) as e:
        f.window_size(1)
    assert str(e.value) == "H2FlowControl.window_size() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        f.unclaimed_capacity(x=1)
    assert str(e.value) == "H2FlowControl.unclaimed_capacity() got an unexpected keyword argument 'x'"
    with pytest.raises(TypeError):
        m.H2FlowControl(0)


def test_concurrent_updates_are_not_lost():
    f = m.H2FlowControl()
    f.inc_window(8 * 2000)

    def worker():
        for _ in range(2000):
            f.assign_capacity(1)
            f.send_data(1)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert values(f) == (0, 0)


# ---- the model: every operation against exact integer arithmetic ----------------------------

EDGE = st.sampled_from([0, 1, 2, 100, 65535, MAX - 1, MAX, MAX + 1, 2**32 - 1])
AMOUNT = st.one_of(EDGE, st.integers(0, 2**32 - 1))
OPS = st.sampled_from(["claim_capacity", "assign_capacity", "inc_window", "dec_send_window",
                       "dec_recv_window", "send_data"])


def model(op, w, a, n):
    """(window, available, error) after `op`: error is None, 'value' or 'flow'."""
    fits = lambda v: MIN <= v <= MAX
    if op != "send_data" and n > MAX:
        return w, a, "value"
    if op == "claim_capacity":
        return (w, a - n, None) if fits(a - n) else (w, a, "flow")
    if op == "assign_capacity":
        return (w, a + n, None) if fits(a + n) else (w, a, "flow")
    if op == "inc_window":
        return (w + n, a, None) if fits(w + n) else (w, a, "flow")
    if op == "dec_send_window":
        return (w - n, a, None) if fits(w - n) else (w, a, "flow")
    if op == "dec_recv_window":
        if not fits(w - n):
            return w, a, "flow"
        return (w - n, a - n, None) if fits(a - n) else (w - n, a, "flow")
    if n == 0:
        return w, a, None
    if w < 0 or w < n:
        return w, a, "flow"
    return (w - n, a - n, None) if fits(a - n) else (w - n, a, "flow")


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(OPS, AMOUNT), max_size=40))
def test_operations_match_exact_arithmetic(ops):
    f = m.H2FlowControl()
    w = a = 0
    for op, n in ops:
        w, a, err = model(op, w, a, n)
        if err is None:
            assert getattr(f, op)(n) is None
        else:
            with pytest.raises(ValueError if err == "value" else m.H2FlowControlError):
                getattr(f, op)(n)
        assert values(f) == (w, a)
        assert f.window_size() == max(w, 0) and f.available() == a
        assert f.has_unavailable() == (w >= 0 and a < w)
        d = a - w
        assert f.unclaimed_capacity() == (min(d, MAX) if d > 0 and d >= int(w / 2) else None)


# ---- RFC 9113 section 6.9 between a sender and a receiver ------------------------------------

def release(recv, send, n):
    """The receiver gives `n` bytes back under the release threshold rule and announces the
    increment, if any, to the sender as a WINDOW_UPDATE would."""
    recv.assign_capacity(n)
    inc = recv.unclaimed_capacity()
    if inc is not None:
        assert 1 <= inc <= MAX  # a WINDOW_UPDATE increment
        recv.inc_window(inc)
        send.inc_window(inc)  # never past 2^31 - 1 at the sender
        send.assign_capacity(inc)


def move(f, delta):
    """A change of SETTINGS_INITIAL_WINDOW_SIZE applied to window and capacity."""
    if delta >= 0:
        f.inc_window(delta)
        f.assign_capacity(delta)
    else:
        f.dec_send_window(-delta)
        f.claim_capacity(-delta)


STEP = st.one_of(
    st.tuples(st.just("send"), st.floats(0, 1)),
    st.tuples(st.just("release"), st.floats(0, 1)),
    st.tuples(st.just("settings"), st.one_of(st.sampled_from([0, 1, 65535, MAX]),
                                             st.integers(0, MAX))),
)


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.sampled_from([0, 65535, MAX]), st.integers(0, MAX)), st.lists(STEP, max_size=40))
def test_sender_and_receiver_keep_the_flow_control_invariants(initial, steps):
    send, recv = flow(initial, initial), flow(initial, initial)
    unreleased = 0
    for kind, x in steps:
        if kind == "send":
            room = send.window_size()
            n = int(room * x)
            if room == 0:
                with pytest.raises(m.H2FlowControlError):
                    send.send_data(1)  # nothing may be sent through a closed window
                continue
            send.send_data(n)
            recv.send_data(n)  # never beyond the receiver's window
            unreleased += n
        elif kind == "release":
            n = int(unreleased * x)
            unreleased -= n
            release(recv, send, n)
        else:
            delta = x - initial
            try:
                move(send, delta)
                move(recv, delta)
            except m.H2FlowControlError:
                return  # beyond the signed 32-bit range: a connection error ends the test
            initial = x
        sw, sa = values(send)
        rw, ra = values(recv)
        assert sw == rw and sa == sw  # both ends see the same window
        assert MIN <= rw <= MAX and ra >= rw
        assert ra + unreleased == initial  # no credit lost or created


# ---- content length and the DATA-frame budget -------------------------------------------------

def test_content_length():
    assert m.H2ContentLength().dec(10**6) is True
    head = m.H2ContentLength(is_head=True)
    assert head.dec(0) is True and head.dec(1) is False
    head.set(5)
    assert head.is_head() is True and head.is_satisfied() is True
    c = m.H2ContentLength(False)
    c.set(5)
    assert repr(c) == "ContentLength::Remaining(5)"
    assert c.is_satisfied() is False
    assert c.dec(6) is False and repr(c) == "ContentLength::Remaining(5)"
    assert c.dec(5) is True and c.is_satisfied() is True
    c.set(2**64 - 1)
    assert c.dec(2**64 - 1) is True
    assert repr(m.H2ContentLength()) == "ContentLength::Omitted"
    assert repr(head) == "ContentLength::Head"


@pytest.mark.parametrize(
    "call,exc,note",
    [
        (lambda: m.H2ContentLength(1), TypeError, "is_head"),
        (lambda: m.H2ContentLength().dec(-1), OverflowError, "len"),
        (lambda: m.H2ContentLength().set(2**64), OverflowError, "value"),
        (lambda: m.H2DataFrameBudget(configured=-1), OverflowError, "configured"),
        (lambda: m.H2DataFrameBudget(10, 2**32), OverflowError, "connection_window"),
        (lambda: m.H2DataFrameBudget(10, "x"), TypeError, "connection_window"),
        (lambda: m.H2DataFrameBudget().record(-1), OverflowError, "payload_len"),
        (lambda: m.H2DataFrameBudget().release(None), TypeError, "charge"),
    ],
)
def test_accounting_argument_errors(call, exc, note):
    with pytest.raises(exc) as e:
        call()
    assert e.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "kwargs,available",
    [({}, 32767), ({"connection_window": 65535}, 32767), ({"connection_window": 51200}, 25600),
     ({"connection_window": 0}, 25600), ({"connection_window": 1048576}, 524288),
     ({"configured": 10, "connection_window": 1048576}, 10), ({"configured": 2**64 - 1}, 2**64 - 1)],
)
def test_budget_starting_value(kwargs, available):
    b = m.H2DataFrameBudget(**kwargs)
    assert b.available == available and b.empty_frames == 0


def test_budget_small_frames():
    b = m.H2DataFrameBudget(configured=10)
    assert b.record(250) == 6 and b.available == 4
    with pytest.raises(m.H2ProtocolError) as e:
        b.record(250)
    assert e.value.args == (11, "too_many_data_frames")
    assert b.available == 4
    assert b.record(256) == 0 and b.available == 4
    assert b.record(300) == 0 and b.available == 10  # earned back up to the cap only
    b.release(2**64 - 1)
    assert b.available == 10
    assert repr(b) == "DataFrameBudget { available: 10, cap: 10, empty_frames: 0 }"
    assert m.H2DataFrameBudget().record(1) == 255


def test_budget_empty_frames():
    b = m.H2DataFrameBudget()
    for _ in range(100):
        assert b.record(0) == 0
    assert b.empty_frames == 100
    with pytest.raises(m.H2ProtocolError):
        b.record(0)
    assert b.empty_frames == 101 and b.available == 32767


def test_accounting_classes_are_final():
    for cls, sig in ((m.H2FlowControl, "()"), (m.H2ContentLength, "(is_head=False)"),
                     (m.H2DataFrameBudget, "(configured=None, connection_window=None)")):
        assert cls.__text_signature__ == sig
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        m.H2DataFrameBudget().available = 1
