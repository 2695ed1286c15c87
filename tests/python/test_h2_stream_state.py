import threading

import pytest

import corvale._corvale as m

OPEN_SA = "Open { local: Streaming, remote: AwaitingHeaders }"
BROKEN = 'Closed(Error(Io(BrokenPipe, Some("stream closed because of a broken pipe"))))'


def state(*steps):
    """A state driven through `steps`, each (method name, *args)."""
    s = m.H2StreamState()
    for name, *args in steps:
        getattr(s, name)(*args)
    return s


def test_fresh_state_is_idle():
    s = m.H2StreamState()
    assert repr(s) == "Idle"
    assert s.is_idle() and s.is_recv_headers() and not s.is_closed()
    assert s.ensure_recv_open() is True
    assert s.get_scheduled_reset() is None


@pytest.mark.parametrize(
    "steps,text",
    [
        ([("send_open", False)], OPEN_SA),
        ([("send_open", True)], "HalfClosedLocal(AwaitingHeaders)"),
        ([("recv_open", True, True)], "HalfClosedRemote(AwaitingHeaders)"),
        ([("recv_open", False, False)], "Open { local: AwaitingHeaders, remote: Streaming }"),
        ([("reserve_local",), ("send_open", False)], "HalfClosedRemote(Streaming)"),
        ([("reserve_remote",), ("recv_open", False, False)], "HalfClosedLocal(Streaming)"),
        ([("send_open", False), ("send_close",), ("recv_open", False, False), ("recv_close",)],
         "Closed(EndStream)"),
        ([("set_reset", 1, 1, "library")],
         "Closed(Error(Reset(StreamId(1), PROTOCOL_ERROR, Library)))"),
        ([("set_reset", 2147483647, 31, "user")],
         "Closed(Error(Reset(StreamId(2147483647), Reason(1f), User)))"),
        ([("send_open", False), ("recv_eof",)], BROKEN),
        ([("send_open", False), ("set_scheduled_reset", 8)], "Closed(ScheduledLibraryReset(CANCEL))"),
        ([("recv_open", True, False), ("recv_reset", 3, 8, False)],
         "Closed(ErrorAfterEndStream(Reset(StreamId(3), CANCEL, Remote)))"),
        ([("send_open", False), ("recv_reset", 3, 4294967295, False)],
         "Closed(Error(Reset(StreamId(3), Reason(ffffffff), Remote)))"),
    ],
)
def test_transitions_and_their_text(steps, text):
    assert repr(state(*steps)) == text


def test_recv_open_reports_whether_it_opened():
    s = m.H2StreamState()
    assert s.recv_open(True, True) is True  # eos wins over informational
    s = state(("send_open", False))
    assert s.recv_open(False, True) is False
    assert repr(s) == OPEN_SA
    assert s.recv_open(False, False) is False
    assert s.is_recv_streaming()
    r = state(("reserve_remote",))
    assert r.recv_open(False, True) is True and repr(r) == "ReservedRemote"


def assert_protocol_error(call, reason=1):
    with pytest.raises(m.H2ProtocolError) as e:
        call()
    assert e.value.args[0] == reason
    return e.value


def test_refused_transitions_raise_and_keep_the_state():
    s = state(("send_open", False), ("recv_open", False, False))
    e = assert_protocol_error(lambda: s.recv_open(False, False))
    assert e.args == (1, "unspecific protocol error detected")
    assert repr(s) == "Open { local: Streaming, remote: Streaming }"

    with pytest.raises(m.H2UserError) as u:
        s.send_open(False)
    assert u.value.args == ("unexpected_frame_type", "unexpected frame type")
    with pytest.raises(m.H2UserError):
        s.reserve_local()
    assert_protocol_error(s.reserve_remote)
    assert_protocol_error(m.H2StreamState().recv_close)
    assert repr(s) == "Open { local: Streaming, remote: Streaming }"


def test_send_close_only_closes_a_streaming_send_half():
    for s in (m.H2StreamState(), state(("recv_open", False, False)),
              state(("set_reset", 1, 0, "user"))):
        before = repr(s)
        assert s.send_close() is False and repr(s) == before
    s = state(("recv_open", True, False), ("send_open", False))
    assert s.send_close() is True and repr(s) == "Closed(EndStream)"


def test_peer_reset_after_end_stream_keeps_the_body_ended():
    s = state(("send_open", True), ("recv_open", True, False))
    assert repr(s) == "Closed(EndStream)"
    s.recv_reset(3, 8, False)
    assert repr(s) == "Closed(EndStream)"
    s.recv_reset(3, 8, True)
    assert repr(s) == "Closed(ErrorAfterEndStream(Reset(StreamId(3), CANCEL, Remote)))"
    assert s.is_recv_end_stream() and s.is_remote_reset() and not s.is_local_error()
    assert s.ensure_recv_open() is False
    s = state(("send_open", False))
    s.recv_reset(5, 2, False)
    assert repr(s) == "Closed(Error(Reset(StreamId(5), INTERNAL_ERROR, Remote)))"


def test_scheduled_reset():
    s = state(("send_open", False))
    assert s.set_scheduled_reset(8) is True
    assert s.get_scheduled_reset() == 8
    assert s.is_scheduled_reset() and s.is_reset() and s.is_local_error()
    assert_protocol_error(s.ensure_recv_open, reason=8)
    assert s.set_scheduled_reset(1) is False
    assert s.get_scheduled_reset() == 8


def test_ensure_recv_open_raises_the_stream_error():
    s = state(("set_reset", 7, 2, "remote"))
    for _ in range(2):  # the state keeps its error
        with pytest.raises(m.H2StreamError) as e:
            s.ensure_recv_open()
        assert e.value.args == (7, 2, "remote")
    s = state(("send_open", False), ("recv_eof",))
    with pytest.raises(m.ConnectionClosedError) as c:
        s.ensure_recv_open()
    assert c.value.args == ("stream closed because of a broken pipe",)
    assert s.is_local_error() and not s.is_remote_reset()
    s.recv_eof()
    assert repr(s) == BROKEN


def test_bad_initiator_is_refused_before_anything_changes():
    s = state(("send_open", False))
    with pytest.raises(ValueError) as e:
        s.set_reset(1, 0, "User")
    assert str(e.value) == "initiator must be 'user' | 'library' | 'remote', got \"User\""
    with pytest.raises(ValueError) as e:
        s.set_reset(1, 0, 'a"b\\\n\x01')
    assert str(e.value).endswith(r'got "a\"b\\\n\u{1}"')
    with pytest.raises(TypeError) as t:
        s.set_reset(1, 0, b"user")
    assert str(t.value) == "'bytes' object is not an instance of 'str'"
    assert t.value.__notes__ == ["while processing 'initiator'"]
    assert repr(s) == OPEN_SA


def test_stream_ids_beyond_31_bits_are_refused():
    s = state(("send_open", False))
    for call in (lambda: s.recv_reset(2**31, 8, False), lambda: s.set_reset(2**31, 8, "user")):
        with pytest.raises(ValueError, match="2147483648"):
            call()
    assert repr(s) == OPEN_SA


@pytest.mark.parametrize(
    "call,exc,text,note",
    [
        (lambda s: s.send_open(1), TypeError, "'int' object is not an instance of 'bool'", "eos"),
        (lambda s: s.send_open(), TypeError,
         "H2StreamState.send_open() missing 1 required positional argument: 'eos'", None),
        (lambda s: s.recv_open(False), TypeError,
         "H2StreamState.recv_open() missing 1 required positional argument: 'informational'", None),
        (lambda s: s.recv_open(eos=True, informational=None), TypeError,
         "'None' is not an instance of 'bool'", "informational"),
        (lambda s: s.recv_reset(-1, 0, False), OverflowError,
         "out of range integral type conversion attempted", "stream_id"),
        (lambda s: s.set_scheduled_reset(2**32), OverflowError,
         "out of range integral type conversion attempted", "reason"),
        (lambda s: s.set_scheduled_reset("8"), TypeError, None, "reason"),
        (lambda s: s.is_idle(1), TypeError,
         "H2StreamState.is_idle() takes 0 positional arguments but 1 was given", None),
        (lambda s: s.recv_eof(1, 2), TypeError,
         "H2StreamState.recv_eof() takes 0 positional arguments but 2 were given", None),
        (lambda s: s.ensure_recv_open(x=1), TypeError,
         "H2StreamState.ensure_recv_open() got an unexpected keyword argument 'x'", None),
        (lambda s: m.H2StreamState(1), TypeError,
         "H2StreamState() takes 0 positional arguments but 1 was given", None),
    ],
)
def test_argument_errors(call, exc, text, note):
    s = m.H2StreamState()
    with pytest.raises(exc) as e:
        call(s)
    if text is not None:
        assert str(e.value) == text
    assert getattr(e.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert repr(s) == "Idle"


def test_classes_are_final_and_stopped_is_made_only_by_the_module():
    for cls in (m.H2StreamState, m.H2Stopped):
        assert cls.__module__ == "corvale._corvale"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        m.H2Stopped()
    with pytest.raises(AttributeError):
        m.H2StreamState().x = 1
    assert m.H2StreamState.__text_signature__ == "()"
    assert m.H2StreamState.set_reset.__text_signature__ == "($self, stream_id, reason, initiator)"
    assert m.H2StreamState.is_idle.__text_signature__ == "($self)"
    assert {"reason", "conn"} <= set(dir(m.H2Stopped))


def test_one_transition_wins_a_race():
    # Many threads schedule a reset on one stream at once: exactly one may succeed.
    for _ in range(20):
        s = state(("send_open", False))
        wins = []
        barrier = threading.Barrier(8)

        def worker(reason):
            barrier.wait()
            if s.set_scheduled_reset(reason):
                wins.append(reason)

        threads = [threading.Thread(target=worker, args=(r,)) for r in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(wins) == 1
        assert s.get_scheduled_reset() == wins[0]
