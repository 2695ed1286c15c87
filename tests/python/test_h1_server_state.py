"""H1ServerState as a state machine: call sequences and what each call answers.

Each scenario is a list of (call, expected) rows run against a fresh state `s` built on a codec
without the Date line and a transport `T`; `E` and `E2` are driver events, `H` a task handle.
Calls and expectations are Python expressions. The transport and events are plain objects, so
`==` compares them by identity; the matchers below stand for results that vary."""

import math
import threading
import time
import weakref

import pytest

import corvale._corvale as m
from corvale._corvale import (
    H1_NEXT_CLOSE,
    H1_NEXT_DRAIN,
    H1_NEXT_NONE,
    H1_NEXT_RAISE,
    H1_READ_EOF,
    H1_READ_PARSE,
    H1_READ_SHUTDOWN,
    H1_READ_TRANSPORT,
    H1_READ_WATCHER,
    H1_REQ_ALREADY,
    H1_REQ_CONTINUE,
    H1_REQ_OK,
    H1_REQ_PARKED,
    H1_REQ_PEER_CLOSED,
    H1_REQ_STALE,
    H1BodyDecoder,
    H1Codec,
    H1ParseError,
    H1RequestHead,
    H1ServerState,
    H1UserError,
    HeaderMap,
)


class Obj:
    """A transport, event or handle: compared by identity."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


class Matcher:
    def __eq__(self, other):
        return self.match(other)

    def __ne__(self, other):
        return not self.match(other)


class Any(Matcher):
    def match(self, other):
        return True

    def __repr__(self):
        return "ANY"


ANY = Any()


class Accepted(Matcher):
    """accept_head's (head, seq, decoder) for request number `seq`."""

    def __init__(self, seq, target=None):
        self.seq, self.target = seq, target

    def match(self, o):
        return (
            isinstance(o, tuple)
            and len(o) == 3
            and isinstance(o[0], H1RequestHead)
            and o[1] == self.seq
            and isinstance(o[2], H1BodyDecoder)
            and (self.target is None or o[0].target == self.target)
        )

    def __repr__(self):
        return f"Accepted({self.seq}, {self.target!r})"


class Head(Matcher):
    """Response head bytes holding every fragment of `has` and none of `lacks`."""

    def __init__(self, *has, lacks=()):
        self.has, self.lacks = has, lacks

    def match(self, o):
        return (
            isinstance(o, bytes)
            and o.endswith(b"\r\n\r\n")
            and all(h in o for h in self.has)
            and not any(x in o for x in self.lacks)
        )

    def __repr__(self):
        return f"Head(has={self.has}, lacks={self.lacks})"


class Between(Matcher):
    def __init__(self, lo, hi):
        self.lo, self.hi = lo, hi

    def match(self, o):
        return isinstance(o, float) and self.lo < o <= self.hi

    def __repr__(self):
        return f"Between({self.lo}, {self.hi})"


def req(*lines, start="GET / HTTP/1.1"):
    return ("\r\n".join([start, *lines]) + "\r\n\r\n").encode()


GET = req("Host: a")
GET2 = req("Host: a", start="GET /2 HTTP/1.1")
CLOSE = req("Connection: close")
GET10 = req(start="GET / HTTP/1.0")
GET10_KA = req("Connection: keep-alive", start="GET / HTTP/1.0")
POST5 = req("Content-Length: 5", start="POST / HTTP/1.1")
EXPECT = req("Content-Length: 5", "Expect: 100-continue", start="POST / HTTP/1.1")
EXPECT10 = req("Content-Length: 5", "Expect: 100-continue", start="POST / HTTP/1.0")
UPGRADE = req("Connection: upgrade", "Upgrade: websocket")
CONNECT = req("Host: b:443", start="CONNECT b:443 HTTP/1.1")

OK_EMPTY = "s.respond_head(1, 200, None, E, content_length=0)"
OK_WANT = "s.respond_head(1, 200, None, E, content_length=0, want=True)"
STALE_RESULT = (H1_REQ_STALE, None, False, None)
ALREADY_RESULT = (H1_REQ_ALREADY, None, False, None)
OK_RESULT = (H1_REQ_OK, ANY, False, ANY)
KEEP = (False, False, None, None)


def new_state(**kw):
    t = Obj("transport")
    s = H1ServerState(H1Codec(date_header=False), t, **kw)
    return s, t


SCENARIOS = {
    "a new state reads its first head from the transport": [
        ("s.current_seq", 0),
        ("repr(s)", "'H1ServerState(seq=0, closed=false, reusable=true, responded=false, "
                    "response_done=true, watcher=false)'"),
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.transport_ref() is T and s.current_decoder() is None", True),
        ("(s.closed, s.reusable, s.upgraded, s.half_close, s.has_watcher, s.watcher_parked, "
         "s.keep_alive_enabled, s.shutdown_requested)",
         (False, True, False, False, False, False, True, False)),
    ],
    "a keep-alive exchange, then the next head": [
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.accept_head(b'GET / HT')", None),
        ("s.accept_head(GET[8:])", Accepted(1, "/")),
        ("s.current_seq", 1),
        ("s.begin_read()", (H1_NEXT_RAISE, None)),
        ("s.respond_head(0, 200, None, E)", STALE_RESULT),
        ("s.respond_head(2, 200, None, E)", STALE_RESULT),
        (OK_EMPTY, "(H1_REQ_OK, Head(b'HTTP/1.1 200 OK', b'content-length: 0', "
                   "lacks=[b'connection']), False, T)"),
        (OK_EMPTY, ALREADY_RESULT),
        ("repr(s)", "'H1ServerState(seq=1, closed=false, reusable=true, responded=true, "
                    "response_done=false, watcher=false)'"),
        ("s.finish_response(0)", KEEP),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.accept_head(GET2)", Accepted(2, "/2")),
        ("s.finish_response(1)", KEEP),  # stale: changes nothing
        ("s.begin_read()", (H1_NEXT_RAISE, None)),
    ],
    "100 Continue claimed by the body reader: CONTINUE once, then the head": [
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.accept_head(EXPECT)", Accepted(1)),
        ("s.try_send_continue(0)", False),
        ("s.try_send_continue(1)", True),
        ("s.try_send_continue(1)", False),
        ("s.respond_head(1, 200, None, E, content_length=0)", (H1_REQ_CONTINUE, None, False, None)),
        ("s.respond_head(1, 200, None, E, content_length=0)", OK_RESULT),
        ("s.respond_head(1, 200, None, E, content_length=0)", ALREADY_RESULT),
    ],
    "no 100 Continue once the response is claimed": [
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.accept_head(EXPECT)", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.try_send_continue(1)", False),
    ],
    "no 100 Continue without Expect": [
        ("s.accept_head(POST5)", Accepted(1)),
        ("s.try_send_continue(1)", False),
    ],
    "no 100 Continue for HTTP/1.0; a failed response closes": [
        ("s.accept_head(EXPECT10)", Accepted(1)),
        ("s.try_send_continue(1)", False),
        ("s.begin_read()", (H1_NEXT_RAISE, None)),
        ("s.fail_response(1)", "T"),
        ("s.accept_head(POST5)", None),  # closed: parses nothing
    ],
    "a 101 to an upgrade request hands the transport over with the bytes past the head": [
        ("s.accept_head(UPGRADE + b'\\x81\\x05hello')", Accepted(1)),
        ("s.respond_head(1, 101, HeaderMap({'upgrade': 'websocket'}), E)",
         "(H1_REQ_OK, Head(b'101 Switching Protocols', b'upgrade: websocket'), False, T)"),
        ("s.finish_response(1)", "(True, False, T, b'\\x81\\x05hello')"),
        ("(s.upgraded, s.closed, s.reusable)", (True, True, False)),
        ("s.begin_read()", (H1_NEXT_NONE, None)),
        ("s.fail_read()", None),
        ("s.request_shutdown()", None),
        ("s.mark_closed()", (None, None, True)),
    ],
    "a 2xx to CONNECT switches": [
        ("s.accept_head(CONNECT + b'tunnel')", Accepted(1, "b:443")),
        ("s.respond_head(1, 200, None, E)", OK_RESULT),
        ("s.finish_response(1)", "(True, False, T, b'tunnel')"),
        ("s.upgraded", True),
    ],
    "a refused CONNECT does not switch": [
        ("s.accept_head(CONNECT)", Accepted(1)),
        ("s.respond_head(1, 403, None, E, content_length=0)", OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.upgraded", False),
    ],
    "a 101 without an upgrade request is no switch, and closes": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.respond_head(1, 101, None, E)", OK_RESULT),
        ("s.finish_response(1)", "(False, True, T, None)"),
        ("(s.upgraded, s.closed, s.reusable)", (False, True, False)),
        ("s.begin_read()", (H1_NEXT_NONE, None)),
    ],
    "the body drained between requests, then the next head": [
        ("s.accept_head(POST5 + b'ab')", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", (H1_NEXT_DRAIN, None)),
        ("s.current_decoder().feed(b'cdeGET / HTTP/1.1\\r\\n\\r\\n')", None),
        ("s.current_decoder().decode()", b"abcde"),
        ("s.current_decoder().decode()", None),
        ("s.drain_done(True)", (H1_READ_PARSE, None)),
        ("s.current_decoder()", None),
        ("s.accept_head(b'')", Accepted(2)),
    ],
    "a drain that cannot finish closes": [
        ("s.accept_head(POST5)", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", (H1_NEXT_DRAIN, None)),
        ("s.drain_done(False)", "(H1_NEXT_CLOSE, T)"),
        ("s.drain_done(False)", (H1_NEXT_NONE, None)),
        ("s.begin_read()", (H1_NEXT_NONE, None)),
    ],
    "asking again while the drain runs closes": [
        ("s.accept_head(POST5)", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", (H1_NEXT_DRAIN, None)),
        ("s.begin_read()", "(H1_NEXT_CLOSE, T)"),
    ],
    "a body reader that still owns the read makes begin_read close": [
        ("s.accept_head(POST5)", Accepted(1)),
        ("s.begin_body_read(1)", True),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", "(H1_NEXT_CLOSE, T)"),
    ],
    "stop_serving during a drain: the drain's end reads nothing more": [
        ("s.accept_head(POST5)", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", (H1_NEXT_DRAIN, None)),
        ("s.stop_serving()", None),
        ("s.drain_done(True)", (H1_NEXT_NONE, None)),
        ("s.drain_done(False)", (H1_NEXT_NONE, None)),
        ("s.mark_closed()", "(T, None, True)"),
    ],
    "a shutdown requested during a drain ends serving once the drain completes": [
        ("s.accept_head(POST5)", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", (H1_NEXT_DRAIN, None)),
        ("s.request_shutdown()", None),
        ("s.drain_done(True)", (H1_READ_SHUTDOWN, None)),
        ("s.head_read_overdue(0.0)", (False, None, None)),  # no clock was started
        ("s.mark_closed()", "(T, None, False)"),
    ],
    "body read claims": [
        ("s.accept_head(POST5)", Accepted(1)),
        ("s.begin_body_read(0)", False),
        ("s.begin_body_read(1)", True),
        ("s.begin_body_read(1)", False),
        ("s.end_body_read(2, True)", None),  # stale: nothing changes
        ("s.begin_body_read(1)", False),
        ("s.end_body_read(1, False)", None),
        ("s.begin_body_read(1)", True),
        ("s.end_body_read(1, True)", None),
        ("s.begin_body_read(1)", False),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),  # the body was read: no drain
    ],
    "an empty body is complete at once": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.begin_body_read(1)", False),
    ],
    "pipelined bytes left in the decoder go back to the codec": [
        ("s.accept_head(POST5 + b'helloGET /2 HTTP/1.1\\r\\n\\r\\n')", Accepted(1)),
        ("s.current_decoder().decode()", b"hello"),
        ("s.current_decoder().decode()", None),
        ("s.end_body_read(1, True)", None),
        (OK_EMPTY, OK_RESULT),
        ("s.finish_response(1)", KEEP),
        ("s.codec.buffered()", 0),
        ("s.begin_read()", (H1_READ_PARSE, None)),
        ("s.codec.buffered()", len(b"GET /2 HTTP/1.1\r\n\r\n")),
        ("s.accept_head(b'')", Accepted(2, "/2")),
    ],
    "the ready path starts the codec's next message": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.respond_head(1, 200, None, E, content_length=5)", OK_RESULT),
        ("s.codec.body_is_eof()", False),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.codec.body_is_eof()", True),
    ],
    "the watcher sees the client go away during the response": [
        ("s.accept_head(GET)", Accepted(1)),
        (OK_WANT, "(H1_REQ_OK, ANY, True, T)"),
        ("(s.has_watcher, s.watcher_parked)", (True, True)),
        ("s.watcher_done()", "E"),
        ("s.store_watcher_handle(H)", None),
        ("s.store_watcher_handle(H2)", "H2"),
        ("s.peer_closed_now(1)", None),
        ("s.watcher_completed(b'')", True),
        ("s.watcher_completed(b'')", False),
        ("(s.watcher_parked, s.reusable)", (False, False)),
        ("s.peer_closed_flag(1)", True),
        ("s.peer_closed_flag(0)", False),
        ("s.peer_closed_now(1)", None),
        ("s.close_window(1)", True),
        ("s.close_window(1)", False),
        ("s.peer_closed_now(1)", True),
        ("s.peer_closed_now(2)", False),
        ("s.finish_response(1)", "(False, True, T, None)"),
        ("s.mark_closed()", "(None, E, True)"),
        ("s.take_watcher_handle()", "H"),
        ("s.take_watcher_handle()", None),
        ("s.take_watcher_result()", (b"", None)),
        ("s.has_watcher", False),
    ],
    "a peer-closed request writes nothing": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.arm_watcher(1, E)", True),
        ("s.watcher_completed(None, 'reset')", True),
        (OK_EMPTY, (H1_REQ_PEER_CLOSED, None, False, None)),
        (OK_EMPTY, ALREADY_RESULT),
        ("s.take_watcher_result()", (None, "reset")),
        ("s.has_watcher", True),  # the handle was never taken: the slot stays
    ],
    "the watcher's read becomes the next head read": [
        ("s.accept_head(GET)", Accepted(1)),
        (OK_WANT, "(H1_REQ_OK, ANY, True, T)"),
        ("s.store_watcher_handle(H)", None),
        ("s.watcher_completed(b'GET /2 HT')", False),
        ("s.finish_response(1)", KEEP),
        ("s.begin_read()", "(H1_READ_WATCHER, E)"),
        ("s.take_watcher_handle()", "H"),
        ("s.take_watcher_result()", (b"GET /2 HT", None)),
        ("s.has_watcher", False),
        ("s.unpark_idle_read()", False),
        ("s.accept_head(b'GET /2 HT')", None),
        ("s.accept_head(b'TP/1.1\\r\\n\\r\\n')", Accepted(2, "/2")),
        ("s.arm_watcher(2, E2)", True),
    ],
    "bytes already buffered keep the watcher from being armed": [
        ("s.accept_head(GET + GET2)", Accepted(1)),
        ("s.arm_watcher(1, E)", False),  # the decoder's bytes move back to the codec
        ("s.codec.buffered()", len(GET2)),
        ("s.arm_watcher(1, E)", False),
        (OK_WANT, "(H1_REQ_OK, ANY, False, T)"),
        ("s.has_watcher", False),
    ],
    "the watcher is armed only when the driver wants it and the connection allows it": [
        ("s.arm_watcher(0, E)", False),
        ("s.accept_head(POST5)", Accepted(1)),
        ("s.arm_watcher(1, E, want=False)", False),
        ("s.arm_watcher(2, E)", False),
        ("s.arm_watcher(1, E)", False),  # the body is still unread
        ("s.current_decoder().feed(b'12345')", None),
        ("s.current_decoder().decode()", b"12345"),
        ("s.end_body_read(1, True)", None),
        ("s.arm_watcher(1, E, want=False)", True),  # the earlier want stands
        ("s.arm_watcher(1, E2)", False),  # a slot is present
        ("s.watcher_aborted()", None),
        ("(s.has_watcher, s.watcher_parked)", (True, False)),
    ],
    "no watcher once the response is done or the connection closed": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.close_window(1)", True),
        ("s.arm_watcher(1, E)", False),
        ("s.store_watcher_handle(H)", "H"),
        ("s.watcher_completed(b'x')", False),
        ("s.watcher_done()", None),
        ("s.take_watcher_result()", (None, None)),
        ("s.accept_head(GET)", Accepted(2)),
        ("s.stop_serving()", None),
        ("s.arm_watcher(2, E)", False),
    ],
    "an upgrade request arms only once the head is known not to switch": [
        ("s.accept_head(UPGRADE)", Accepted(1)),
        ("s.arm_watcher(1, E)", False),
        ("s.arm_watcher(1, E, head_negotiated=True)", True),
    ],
    "a switching response arms no watcher": [
        ("s.accept_head(UPGRADE)", Accepted(1)),
        ("s.respond_head(1, 101, None, E, want=True)", "(H1_REQ_OK, ANY, False, T)"),
    ],
    "a refused upgrade arms the watcher": [
        ("s.accept_head(UPGRADE)", Accepted(1)),
        ("s.respond_head(1, 200, None, E, content_length=0, want=True)",
         "(H1_REQ_OK, ANY, True, T)"),
    ],
    "a watcher slot survives the next claim until its result is taken": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.arm_watcher(1, E)", True),
        ("s.store_watcher_handle(H)", None),
        ("s.watcher_completed(b'')", True),
        ("s.take_watcher_result()", (b"", None)),
        ("s.has_watcher", True),  # the handle is not joined yet
        ("s.take_watcher_handle()", "H"),
        ("s.take_watcher_result()", (None, None)),
        ("s.has_watcher", False),
    ],
    "detach waits for a parked watcher read and hands its bytes over": [
        ("s.accept_head(POST5 + b'abcde')", Accepted(1)),
        ("s.current_decoder().decode()", b"abcde"),
        ("s.end_body_read(1, True)", None),
        ("s.arm_watcher(1, E)", True),
        ("s.detach(0)", (H1_REQ_STALE, None, None)),
        ("s.detach(1)", (H1_REQ_PARKED, None, None)),
        ("s.watcher_completed(b'GET /')", False),
        ("s.detach(1)", "(H1_REQ_OK, T, b'GET /')"),
        ("(s.upgraded, s.closed, s.reusable)", (True, True, False)),
        ("s.detach(1)", (H1_REQ_ALREADY, None, None)),
        (OK_EMPTY, ALREADY_RESULT),
        ("s.fail_response(1)", None),
        ("s.mark_closed()", "(None, E, True)"),
    ],
    "detach hands over the unread body": [
        ("s.accept_head(POST5 + b'hel')", Accepted(1)),
        ("s.detach(1)", "(H1_REQ_OK, T, b'hel')"),
    ],
    "detach after the response was claimed": [
        ("s.accept_head(GET)", Accepted(1)),
        (OK_EMPTY, OK_RESULT),
        ("s.detach(1)", (H1_REQ_ALREADY, None, None)),
        ("s.upgraded", False),
    ],
    "fail_response closes whatever the seq": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.fail_response(7)", "T"),
        ("s.fail_response(1)", None),
        ("s.begin_read()", (H1_NEXT_NONE, None)),
        ("s.mark_closed()", (None, None, True)),
    ],
    "mark_closed takes the transport once": [
        ("s.mark_closed()", "(T, None, False)"),
        ("s.mark_closed()", (None, None, True)),
        ("s.fail_read()", None),
        ("s.transport_ref()", None),
        ("s.begin_read()", (H1_NEXT_NONE, None)),
    ],
    "a refused head: the driver fails the read and answers the automatic status": [
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.accept_head(b'G@T / HTTP/1.1\\r\\n\\r\\n')", H1ParseError),
        ("s.codec.parse_error_status", 400),
        ("s.request_shutdown()", None),  # the failed parse ended the parked read
        ("s.closed", False),
        ("s.fail_read()", "T"),
        ("s.fail_read()", None),
    ],
    "request_shutdown while a head read is parked closes it": [
        ("s.begin_read()", "(H1_READ_TRANSPORT, T)"),
        ("s.request_shutdown()", "T"),
        ("(s.shutdown_requested, s.closed, s.reusable)", (True, True, False)),
        ("s.unpark_idle_read()", True),
        ("s.unpark_idle_read()", True),
        ("s.accept_head(GET)", None),
    ],
    "request_shutdown during a response lets it complete": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.request_shutdown()", None),
        (OK_EMPTY, "(H1_REQ_OK, Head(b'connection: close'), False, T)"),
        ("s.finish_response(1)", "(False, True, T, None)"),
        ("s.begin_read()", (H1_NEXT_NONE, None)),
    ],
    "a transport of None leaves nothing to read": [
        ("H1ServerState(H1Codec(), None).begin_read()", (H1_READ_EOF, None)),
        ("H1ServerState(H1Codec(), None).mark_closed()", (None, None, False)),
    ],
    "no transport left: the head is still encoded, and the driver fails the response": [
        ("s.accept_head(GET)", Accepted(1)),
        ("s.stop_serving()", None),
        ("s.mark_closed()", "(T, None, True)"),
        (OK_EMPTY, "(H1_REQ_OK, Head(b'connection: close'), False, None)"),
    ],
}


def run_rows(rows):
    """Runs the rows; returns weak references to every object the state was handed."""
    s, t = new_state()
    env = dict(vars(m))
    env.update(globals())
    objs = dict(T=t, E=Obj("E"), E2=Obj("E2"), H=Obj("H"), H2=Obj("H2"))
    env.update(objs, s=s)
    for i, (call, expected) in enumerate(rows):
        want = eval(expected, env) if isinstance(expected, str) else expected
        if isinstance(want, type) and issubclass(want, BaseException):
            with pytest.raises(want):
                eval(call, env)
            continue
        got = eval(call, env)
        assert got == want, f"row {i}: {call} -> {got!r}, expected {want!r}"
    return [weakref.ref(o) for o in objs.values()]


@pytest.mark.parametrize("rows", SCENARIOS.values(), ids=list(SCENARIOS))
def test_scenario(rows):
    refs = run_rows(rows)
    # Every reference the state took or handed out was released: nothing keeps them alive.
    assert [r() for r in refs] == [None] * len(refs)


# ---- keep-alive: what the head promises is what finish_response does ----------------------------

def stop_serving(s):
    s.stop_serving()


KEEP_ALIVE_CASES = [
    # (state options, request, before the head, headers, extra respond kwargs,
    #  connection line expected in the head or None, connection kept)
    ({}, GET, None, None, {}, None, True),
    ({"keep_alive": False}, GET, None, None, {}, b"connection: close", False),
    ({}, CLOSE, None, None, {}, b"connection: close", False),
    ({}, GET10, None, None, {}, None, False),
    ({}, GET10_KA, None, None, {}, b"connection: keep-alive", True),
    ({}, GET, None, {"connection": "close"}, {}, b"connection: close", False),
    ({}, GET10_KA, None, None, {"chunked": True}, b"connection: keep-alive", False),
    ({}, GET10_KA, None, {"connection": "close"}, {}, b"connection: close\r\n", False),
    ({}, GET, H1ServerState.request_shutdown, None, {}, b"connection: close", False),
    # A connection that will not be kept must not be promised in the head.
    ({}, GET, H1ServerState.mark_unusable, None, {}, b"connection: close", False),
    ({}, GET, stop_serving, None, {}, b"connection: close", False),
    ({}, GET10_KA, H1ServerState.mark_unusable, None, {}, None, False),
]


@pytest.mark.parametrize("opts,request_bytes,before,headers,kwargs,line,kept", KEEP_ALIVE_CASES)
def test_keep_alive_decision(opts, request_bytes, before, headers, kwargs, line, kept):
    s, t = new_state(**opts)
    assert s.accept_head(request_bytes)[1] == 1
    if before:
        before(s)
    kwargs.setdefault("content_length", 0)
    hm = HeaderMap(headers) if headers else None
    code, head, armed, transport = s.respond_head(1, 200, hm, Obj("E"), **kwargs)
    assert code == H1_REQ_OK and transport is t
    if line is None:
        assert b"connection:" not in head
    else:
        assert line in head
    switch, close, transport, leftover = s.finish_response(1)
    assert (switch, close, leftover) == (False, not kept, None)
    assert transport is (None if kept else t)
    assert s.reusable is kept
    code, obj = s.begin_read()
    assert code == (H1_READ_TRANSPORT if kept else H1_NEXT_NONE)


# ---- the head-read clock ------------------------------------------------------------------------

def test_head_clock_runs_from_the_first_read_of_a_head():
    s, t = new_state()
    assert s.head_read_overdue(5.0) == (False, None, None)
    assert s.begin_read() == (H1_READ_TRANSPORT, t)
    expired, remaining, transport = s.head_read_overdue(5.0)
    assert (expired, transport) == (False, None) and 4.0 < remaining <= 5.0
    time.sleep(0.05)
    assert s.accept_head(b"GET / HTTP/1.1\r\n") is None
    # The head spans several reads: the clock keeps its first start.
    assert s.head_read_overdue(5.0)[1] <= 4.95
    assert s.head_read_overdue(0.01) == (True, None, t)
    assert s.closed and not s.reusable
    assert s.head_read_overdue(5.0) == (False, None, None)
    assert s.unpark_idle_read() is True
    assert s.accept_head(b"Host: a\r\n\r\n") is None


def test_head_clock_stops_with_a_complete_head_and_restarts_with_the_next_read():
    s, t = new_state()
    s.begin_read()
    s.accept_head(GET)
    assert s.head_read_overdue(0.0) == (False, None, None)
    s.respond_head(1, 204, None, Obj("E"))
    s.finish_response(1)
    assert s.begin_read() == (H1_READ_TRANSPORT, t)
    assert s.head_read_overdue(10.0)[1] > 9.0


@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan, 0])
def test_head_read_expires_for_zero_negative_and_nan(timeout):
    s, t = new_state()
    s.begin_read()
    assert s.head_read_overdue(timeout) == (True, None, t)
    assert s.head_read_overdue(timeout) == (False, None, None)


def test_head_read_never_expires_with_an_infinite_timeout():
    s, _ = new_state()
    s.begin_read()
    assert s.head_read_overdue(math.inf) == (False, math.inf, None)


def test_head_clock_runs_for_bytes_already_buffered():
    s, t = new_state()
    s.accept_head(GET + b"GET")
    s.end_body_read(1, True)
    s.respond_head(1, 200, None, Obj("E"), content_length=0)
    s.finish_response(1)
    assert s.begin_read() == (H1_READ_PARSE, None)
    assert s.head_read_overdue(0.0) == (True, None, t)


# ---- errors ----------------------------------------------------------------------------------

def test_encoder_error_leaves_the_claim_standing():
    s, t = new_state()
    s.accept_head(GET)
    with pytest.raises(H1UserError) as e:
        s.respond_head(1, 100, None, Obj("E"))
    assert e.value.args[0] == "unsupported_status_code"
    assert s.respond_head(1, 200, None, Obj("E")) == ALREADY_RESULT
    s2, _ = new_state()
    s2.accept_head(GET)
    with pytest.raises(ValueError, match="invalid status"):
        s2.respond_head(1, 99, None, Obj("E"))
    assert s2.respond_head(1, 200, None, Obj("E")) == ALREADY_RESULT


def test_framing_conflict_raises_after_the_claim():
    s, _ = new_state()
    s.accept_head(CONNECT)
    with pytest.raises(H1UserError) as e:
        s.respond_head(1, 200, HeaderMap({"content-length": "0"}), Obj("E"))
    assert e.value.args[0] == "unexpected_header"
    assert not s.upgraded


def test_parse_error_changes_only_the_park():
    s, t = new_state()
    s.begin_read()
    with pytest.raises(H1ParseError) as e:
        s.accept_head(b"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n")
    assert e.value.args[0] == "header_content_length_invalid"
    assert s.current_seq == 0 and not s.closed
    assert s.head_read_overdue(60.0)[1] is not None  # the clock still runs


CONVERSION_CASES = [
    ("accept_head", ("GET",), {}, TypeError, "data"),
    ("respond_head", (-1, 200, None, None), {}, OverflowError, "seq"),
    ("respond_head", (1, 70000, None, None), {}, OverflowError, "status"),
    ("respond_head", (1, 200, {"a": "b"}, None), {}, TypeError, "headers"),
    ("respond_head", (1, 200, None, None), {"content_length": -1}, OverflowError, "content_length"),
    ("respond_head", (1, 200, None, None), {"chunked": 1}, TypeError, "chunked"),
    ("try_send_continue", (2**64,), {}, OverflowError, "seq"),
    ("end_body_read", (1, None), {}, TypeError, "complete"),
    ("drain_done", (1,), {}, TypeError, "complete"),
    ("head_read_overdue", ("5",), {}, TypeError, "timeout"),
    ("watcher_completed", ("data",), {}, TypeError, "data"),
    ("arm_watcher", (1, None), {"want": 1}, TypeError, "want"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,param", CONVERSION_CASES)
def test_argument_conversion_errors_name_the_parameter(method, args, kwargs, exc, param):
    s, _ = new_state()
    s.accept_head(EXPECT)
    with pytest.raises(exc) as e:
        getattr(s, method)(*args, **kwargs)
    assert f"while processing '{param}'" in getattr(e.value, "__notes__", [])
    # Nothing changed.
    assert s.try_send_continue(1) is True


def test_constructor_arguments():
    with pytest.raises(TypeError) as e:
        H1ServerState(object(), None)
    assert e.value.__notes__ == ["while processing 'codec'"]
    with pytest.raises(TypeError):
        H1ServerState(H1Codec(), None, keep_alive=1)
    with pytest.raises(TypeError):
        H1ServerState(H1Codec(), None, True)
    with pytest.raises(TypeError):
        H1ServerState(H1Codec())
    s = H1ServerState(H1Codec(), None, keep_alive=False, half_close=True)
    assert (s.keep_alive_enabled, s.half_close) == (False, True)


def test_half_close_never_arms_the_watcher():
    s, _ = new_state(half_close=True)
    s.accept_head(GET)
    assert s.arm_watcher(1, Obj("E")) is False
    assert s.respond_head(1, 200, None, Obj("E"), content_length=0, want=True)[2] is False


def test_timeout_accepts_anything_convertible_to_float():
    class Seconds:
        def __float__(self):
            return 30.0

    s, _ = new_state()
    s.begin_read()
    assert s.head_read_overdue(Seconds())[1] > 29.0
    assert s.head_read_overdue(30)[1] > 29.0


# ---- the class --------------------------------------------------------------------------------

def test_properties_are_read_only_and_the_codec_is_the_one_given():
    c = H1Codec()
    s = H1ServerState(c, None)
    assert s.codec is c
    for name in ("codec", "closed", "reusable", "current_seq", "has_watcher"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
    with pytest.raises(AttributeError):
        s.extra = 1


def test_subclass_keeps_the_state_and_gets_a_dict():
    class Conn(H1ServerState):
        def __init__(self, codec, transport, **kw):
            self.tasks = []

    t = Obj("t")
    s = Conn(H1Codec(), t, keep_alive=False)
    s.tasks.append(1)
    assert s.keep_alive_enabled is False and s.begin_read() == (H1_READ_TRANSPORT, t)
    assert repr(s).startswith("H1ServerState(seq=0,")


def test_docstrings_carry_text_signatures():
    assert H1ServerState.__text_signature__ == (
        "(codec, transport, *, keep_alive=True, half_close=False)")
    assert H1ServerState.respond_head.__text_signature__ == (
        "($self, seq, status, headers, done, *, content_length=None, chunked=False, want=False)")
    assert H1ServerState.watcher_completed.__text_signature__ == "($self, data=None, error=None)"
    assert H1ServerState.begin_read.__text_signature__ == "($self)"


def test_code_values():
    assert [H1_NEXT_NONE, H1_NEXT_RAISE, H1_NEXT_CLOSE, H1_NEXT_DRAIN, H1_READ_PARSE,
            H1_READ_SHUTDOWN, H1_READ_WATCHER, H1_READ_TRANSPORT, H1_READ_EOF] == list(range(9))
    assert [H1_REQ_OK, H1_REQ_ALREADY, H1_REQ_STALE, H1_REQ_PARKED, H1_REQ_PEER_CLOSED,
            H1_REQ_CONTINUE] == list(range(6))


# ---- the decoder accept_head builds ------------------------------------------------------------

DECODER_CASES = [
    # (request with the start of its body, bytes fed later, decoded body, complete at accept)
    (GET, b"", b"", True),
    (POST5 + b"he", b"llo", b"hello", False),
    (req("Transfer-Encoding: chunked", start="POST / HTTP/1.1") + b"5\r\nhel",
     b"lo\r\n0\r\n\r\n", b"hello", False),
    (req("Content-Length: 0", start="POST / HTTP/1.1"), b"", b"", True),
]


@pytest.mark.parametrize("request_bytes,later,body,complete", DECODER_CASES)
def test_accept_head_builds_the_decoder_of_the_body_kind(request_bytes, later, body, complete):
    s, _ = new_state()
    head, seq, decoder = s.accept_head(request_bytes)
    assert s.current_decoder() is decoder and decoder.is_complete is complete
    # An empty body needs no reading; anything else must be read or drained.
    assert s.begin_body_read(seq) is not complete
    decoder.feed(later)
    got = b""
    while (piece := decoder.decode()) is not None:
        got += piece
    assert got == body and decoder.is_complete


# ---- references released by a transition may call back into the state ---------------------------

class CallsBack:
    """Its release runs Python code that uses the state: that must not happen under the lock."""

    seen = []

    def __init__(self, state):
        self.state = state

    def __del__(self):
        CallsBack.seen.append(repr(self.state))


def test_released_references_may_call_back():
    def scenario():
        s, _ = new_state()
        s.accept_head(GET)
        assert s.arm_watcher(1, CallsBack(s))
        assert s.store_watcher_handle(CallsBack(s)) is None
        assert s.watcher_completed(b"x", CallsBack(s)) is False
        s.watcher_completed(b"y", None)  # the first error object is let go
        s.take_watcher_handle()  # handed to us, dropped here
        s.take_watcher_result()  # frees the slot: its done event goes
        s.finish_response(1)

    CallsBack.seen.clear()
    t = threading.Thread(target=scenario, daemon=True)
    t.start()
    t.join(timeout=10)
    assert not t.is_alive(), "a reference was released under the state lock"
    assert len(CallsBack.seen) == 3


# ---- a failed allocation in a closing transition changes nothing --------------------------------

def _keep_until(s, seq=1):
    assert s.respond_head(seq, 200, None, Obj("E"), content_length=0)[0] == H1_REQ_OK
    assert s.finish_response(seq) == KEEP


def _watcher_read(s):
    assert s.accept_head(GET)[1] == 1
    assert s.arm_watcher(1, Obj("E"))
    s.watcher_completed(b"more")


# (name, state options, set-up, the transition, what it hands out; T stands for the transport)
CLOSING_CASES = [
    ("finish_response close", {"keep_alive": False},
     lambda s: s.accept_head(GET) and s.respond_head(1, 200, None, Obj("E"), content_length=0),
     lambda s: s.finish_response(1), (False, True, "T", None)),
    ("finish_response switch", {},
     lambda s: s.accept_head(UPGRADE + b"early") and s.respond_head(1, 101, None, Obj("E")),
     lambda s: s.finish_response(1), (True, False, "T", b"early")),
    ("detach", {}, lambda s: s.accept_head(POST5 + b"12345tail"),
     lambda s: s.detach(1), (H1_REQ_OK, "T", b"12345tail")),
    ("detach with the watcher's read", {}, _watcher_read,
     lambda s: s.detach(1), (H1_REQ_OK, "T", b"more")),
    ("begin_read close", {},
     lambda s: s.accept_head(POST5) and s.begin_body_read(1) and _keep_until(s),
     lambda s: s.begin_read(), (H1_NEXT_CLOSE, "T")),
    ("drain_done close", {},
     lambda s: s.accept_head(POST5) and _keep_until(s) or s.begin_read(),
     lambda s: s.drain_done(False), (H1_NEXT_CLOSE, "T")),
    ("head_read_overdue", {}, lambda s: s.begin_read(),
     lambda s: s.head_read_overdue(0.0), (True, None, "T")),
    ("mark_closed", {}, lambda s: s.begin_read(), lambda s: s.mark_closed(), ("T", None, False)),
    ("fail_read", {}, lambda s: s.begin_read(), lambda s: s.fail_read(), "T"),
    ("request_shutdown", {}, lambda s: s.begin_read(), lambda s: s.request_shutdown(), "T"),
    ("fail_response", {}, lambda s: s.accept_head(GET), lambda s: s.fail_response(1), "T"),
]


def _snapshot(s):
    return (repr(s), s.closed, s.reusable, s.upgraded, s.transport_ref(), s.codec.buffered(),
            s.has_watcher, s.current_decoder() and s.current_decoder().buffered)


@pytest.mark.parametrize("name,opts,setup,transition,expected", CLOSING_CASES,
                         ids=[c[0] for c in CLOSING_CASES])
def test_closing_transition_survives_a_failed_allocation(name, opts, setup, transition, expected):
    _testcapi = pytest.importorskip("_testcapi")

    def resolve(x):
        return tuple(resolve(i) for i in x) if isinstance(x, tuple) else (t if x == "T" else x)

    # Fail every allocation from the n-th one of the call on, for each n up to the first call
    # that needs none beyond n: a transition either completes or leaves the state as it was.
    for n in range(16):
        s, t = new_state(**opts)
        setup(s)
        before = _snapshot(s)
        _testcapi.set_nomemory(n, 0)
        try:
            got = transition(s)
        except MemoryError:
            got = MemoryError
        finally:
            _testcapi.remove_mem_hooks()
        if got is not MemoryError:
            assert got == resolve(expected)
            break
        assert _snapshot(s) == before, f"allocation {n} failed after the state changed"
        assert transition(s) == resolve(expected), n
    else:
        pytest.fail("the transition never completed")
