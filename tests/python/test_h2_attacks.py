"""Hostile HTTP/2 peers: one table, one row per attack. Each row is a peer sending raw frames
(built by hyperframe or by hand, header blocks encoded by hand so that every byte is the
attacker's choice), the answer the connection must give when the peer crosses the limit (the
connection error, the stream error, or that it survives with nothing retained), and bounds on
what the module holds afterwards: the pending-send buffer, stream records, the reset store, the
HPACK table, buffered bytes, and the process's resident memory.

A row whose H2Streams methods are missing skips, naming the first one."""

import os
import queue
import random
import threading
from dataclasses import dataclass, field
from typing import Callable

import hpack
import pytest
from h2_peer import (data, event, goaway, headers, make, parse, ping, rst, server, settings,
                     window_update)
from hyperframe.frame import HeadersFrame, PingFrame, WindowUpdateFrame

from corvale._corvale import (
    H2_HEADERS_IGNORED,
    H2_HEADERS_OPENED,
    H2Codec,
    H2FlowControlError,
    H2FrameData,
    H2FrameGoAway,
    H2FrameHeaders,
    H2FramePing,
    H2FrameRstStream,
    H2FrameSettings,
    H2FrameStreamError,
    H2FrameWindowUpdate,
    H2ProtocolError,
    H2Stopped,
    H2StreamError,
    H2Streams,
    HeaderMap,
)

MAX_WINDOW = 2**31 - 1

# ---- the peer's tools --------------------------------------------------------------------------


def raw(kind, flags, sid, payload):
    """A frame exactly as given, whatever its type, flags and length."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") + payload


HEADERS, CONTINUATION, END_HEADERS = 1, 9, 0x4


def hint(value, prefix, first=0):
    """An HPACK integer with a `prefix`-bit prefix, the other bits of the first octet `first`."""
    top = (1 << prefix) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value & 127 | 128)
        value >>= 7
    return bytes(out + [value])


def hstr(b):
    return hint(len(b), 7) + b


def indexed(i):
    return hint(i, 7, 0x80)


def literal(name, value, *, index=False):
    """A literal field with a literal name, added to the dynamic table when `index`."""
    return (b"\x40" if index else b"\x00") + hstr(name) + hstr(value)


def size_update(n):
    return hint(n, 5, 0x20)


# GET http://x/ from the static table; a stateless block, so any number of them decode alike.
REQUEST = indexed(2) + indexed(6) + indexed(4) + b"\x01" + hstr(b"x")
STATUS_103 = b"\x08" + hstr(b"103")


def block_frames(sid, block, size=16384):
    """One header block as HEADERS and CONTINUATION frames of at most `size` bytes each."""
    parts = [block[i:i + size] for i in range(0, len(block), size)] or [b""]
    out = []
    for n, part in enumerate(parts):
        flags = END_HEADERS if n == len(parts) - 1 else 0
        if n == 0:
            out.append(raw(HEADERS, flags, sid, part))
        else:
            out.append(raw(CONTINUATION, flags, sid, part))
    return b"".join(out)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_address_sanitizer():
    # Its quarantine holds freed blocks back: resident memory says nothing there.
    with open("/proc/self/maps") as f:
        return "asan" in f.read()


RSS_MEANINGFUL = not under_address_sanitizer()


# ---- the answers a row may demand --------------------------------------------------------------


@dataclass(frozen=True)
class Conn:
    """The connection fails: H2ProtocolError(reason, text)."""
    reason: int
    text: str
    exc = H2ProtocolError

    @property
    def args(self):
        return (self.reason, self.text)


@dataclass(frozen=True)
class Flow:
    """The connection fails with FLOW_CONTROL_ERROR: H2FlowControlError(3)."""
    exc = H2FlowControlError
    args = (3,)


@dataclass(frozen=True)
class Stream:
    """The stream is refused: H2StreamError(sid, reason, 'library'); the connection lives."""
    sid: int
    reason: int
    exc = H2StreamError

    @property
    def args(self):
        return (self.sid, self.reason, "library")


@dataclass(frozen=True)
class Kept:
    """The connection survives the flood and keeps nothing of it beyond the bounds."""
    what: str


# ---- the table ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class Attack:
    id: str
    peer: str  # what the hostile peer does
    answer: object  # Conn, Flow, Stream or Kept
    run: Callable
    needs: tuple = ()  # H2Streams methods the row drives
    on: tuple = ("streams",)  # decoders the row runs against: "codec" (H2Codec), "streams"
    bounds: dict = field(default_factory=dict)  # figure -> the most the module may hold
    rss: int = 16 << 20  # resident memory the attack may add while its objects live


ATTACKS = []


def attack(peer, answer, *, needs=(), on=("streams",), bounds=None, rss=16 << 20):
    def add(fn):
        ATTACKS.append(Attack(fn.__name__, peer, answer, fn, tuple(needs), on, bounds or {}, rss))
        return fn
    return add


class Peer:
    """What a row's attack works with: the decoder under attack and the row's answer."""

    def __init__(self, row, on):
        self.row, self.on, self.answered, self.keep = row, on, False, []

    def decoder(self, header_list=None, role="server", **kw):
        """An H2Codec, or an H2Streams (a server past the preface); `header_list` is the
        header-list limit in force (acknowledged by the peer on H2Streams), None for the
        defaults."""
        if self.on == "codec":
            d = H2Codec(role)
            if header_list is not None:
                d.set_max_header_list_size(header_list)
        elif role == "client":
            d = make("client", **kw)
        elif header_list is None:
            d = server(**kw)
        else:
            d = acked(max_header_list_size=header_list, **kw)
        self.keep.append(d)
        return d

    def cut_off(self, call):
        """`call` must meet the row's answer exactly."""
        a = self.row.answer
        with pytest.raises(a.exc) as e:
            call()
        assert e.value.args == a.args
        self.answered = True
        return e.value

    def survived(self):
        assert isinstance(self.row.answer, Kept)
        self.answered = True


def acked(**kw):
    """A server whose SETTINGS the peer has acknowledged, with nothing left to send."""
    s = server(**kw)
    s.begin()
    s.recv_settings(event(s, settings(ack=True)))
    s.take_pending()
    return s


def pending(s):
    view, _ = s.take_pending()
    return len(view)


def open_request(s, sid, *, end_stream=False, block=REQUEST):
    v = s.recv_headers(event(s, headers(sid, block, end=end_stream)), object())
    assert (v.kind, v.stream_id) == (H2_HEADERS_OPENED, sid)
    return v


def buffered(d):
    return {"buffered": d.buffered()} if isinstance(d, H2Codec) else {}


# ---- header blocks: CONTINUATION, HPACK table and header list -----------------------------------


@attack("HEADERS without END_HEADERS, then empty CONTINUATION frames without end (2024 flood)",
        Conn(11, "too_many_continuations"), on=("codec", "streams"), bounds={"buffered": 0})
def continuation_flood_empty(p):
    d = p.decoder()
    assert d.receive(raw(HEADERS, 0, 1, REQUEST)) == []
    assert d.receive(raw(CONTINUATION, 0, 1, b"") * 1280) == []
    p.cut_off(lambda: d.receive(raw(CONTINUATION, 0, 1, b"")))
    return buffered(d)


def feed_an_endless_value(p, header_list, frames):
    """A value announced as 128 MiB, then `frames` full CONTINUATION frames that the block may
    hold, then one more."""
    d = p.decoder(header_list=header_list)
    assert d.receive(raw(HEADERS, 0, 1, b"\x00" + hstr(b"x-big") + hint(1 << 27, 7))) == []
    chunk = raw(CONTINUATION, 0, 1, b"a" * 16384)
    for _ in range(frames):
        assert d.receive(chunk) == []
    p.cut_off(lambda: d.receive(chunk))
    return {}


@attack("a header value announced as 128 MiB, then full CONTINUATION frames feeding it; default "
        "limits (on H2Streams those in force until the peer acknowledges our SETTINGS, which "
        "a hostile peer never does): the block held is bounded by 1280 frames",
        Conn(11, "too_many_continuations"), on=("codec", "streams"), rss=64 << 20)
def continuation_flood_filling_a_value(p):
    return feed_an_endless_value(p, None, 1280)


@attack("the same flood once a header-list limit of 16384 is in force: five CONTINUATION frames",
        Conn(11, "too_many_continuations"), on=("codec", "streams"), rss=4 << 20)
def continuation_flood_under_a_header_list_limit(p):
    return feed_an_endless_value(p, 16384, 5)


@attack("a block already over the header-list limit of 1000, cut inside a field, then "
        "CONTINUATION bytes past the limit that would only be dropped",
        Conn(9, "CONTINUATION frame header block size over ignorable limit"),
        on=("codec", "streams"))
def continuation_past_the_ignorable_limit(p):
    d = p.decoder(header_list=1000)
    over = literal(b"x-a", b"v" * 1100)  # 1135 bytes decoded: dropped, the block is over size
    cut = b"\x00" + hstr(b"x-b") + hint(500, 7) + b"v" * 10  # 500 announced, 10 sent
    assert d.receive(raw(HEADERS, 0, 1, over + cut)) == []
    assert d.receive(raw(CONTINUATION, 0, 1, b"v" * 20)) == []  # 17 + 9 + 20 bytes: kept
    p.cut_off(lambda: d.receive(raw(CONTINUATION, 0, 1, b"v" * 1000)))
    return {}


@attack("3000 fields added to the dynamic table (41 bytes each), then a reference just past "
        "what a 4096-byte table can hold",
        Conn(1, "HPACK decoding failed: Hpack(InvalidTableIndex)"), on=("codec", "streams"),
        bounds={"hpack_entries": 4096 // 41})
def hpack_table_churn(p):
    d = p.decoder()
    for n in range(30):
        block = b"".join(literal(b"x-k%05d" % i, b"v", index=True)
                         for i in range(100 * n, 100 * n + 100))
        [ev] = d.receive(raw(HEADERS, END_HEADERS, 2 * n + 1, block))
        assert len(ev.headers) == 100
    # Index 62 is the newest entry (x-k02999); 99 entries of 41 bytes fit in 4096.
    [ev] = d.receive(raw(HEADERS, END_HEADERS, 61, indexed(62 + 98)))
    assert list(ev.headers.keys()) == ["x-k02901"]
    p.cut_off(lambda: d.receive(raw(HEADERS, END_HEADERS, 63, indexed(62 + 99))))
    return {"hpack_entries": 99}


@attack("one field larger than the whole dynamic table (4097 bytes), then a reference to the "
        "table", Conn(1, "HPACK decoding failed: Hpack(InvalidTableIndex)"),
        on=("codec", "streams"), bounds={"hpack_entries": 0})
def hpack_entry_larger_than_the_table(p):
    d = p.decoder()
    d.receive(raw(HEADERS, END_HEADERS, 1, literal(b"a", b"v", index=True)))
    [ev] = d.receive(raw(HEADERS, END_HEADERS, 3, literal(b"b", b"x" * 4064, index=True)))
    assert len(ev.headers["b"]) == 4064  # delivered, but it empties the table
    p.cut_off(lambda: d.receive(raw(HEADERS, END_HEADERS, 5, indexed(62))))
    return {"hpack_entries": 0}


@attack("a dynamic table size update to 4097, above the 4096 this side allows",
        Conn(1, "HPACK decoding failed: Hpack(InvalidMaxDynamicSize)"), on=("codec", "streams"))
def hpack_table_size_update_above_the_limit(p):
    d = p.decoder()
    [ev] = d.receive(raw(HEADERS, END_HEADERS, 1, size_update(4096) + REQUEST))
    p.cut_off(lambda: d.receive(raw(HEADERS, END_HEADERS, 3, size_update(4097) + REQUEST)))
    return {}


@attack("a 4096-byte field in the table, then blocks of one-byte references to it (header-list "
        "bomb) under a header-list limit of 16384: 16 references are absorbed, 17 pass the "
        "abuse cap",
        Conn(11, "decoded header list size over abuse limit"), on=("codec", "streams"),
        bounds={"stored_header_bytes": 16383})
def header_list_bomb(p):
    d = p.decoder(header_list=16384)
    d.receive(raw(HEADERS, END_HEADERS, 1, literal(b"b", b"x" * 4063, index=True)))
    [ev] = d.receive(raw(HEADERS, END_HEADERS, 3, indexed(62) * 16))
    stored = sum(len(k) + len(v) + 32 for k, v in ev.headers.items())
    p.cut_off(lambda: d.receive(raw(HEADERS, END_HEADERS, 5, indexed(62) * 17)))
    return {"stored_header_bytes": stored}


@attack("the header-list bomb at the default limits: three frames of references to a 4096-byte "
        "entry decode to 192 MiB", Conn(11, "decoded header list size over abuse limit"),
        on=("codec", "streams"), rss=48 << 20)
def header_list_bomb_at_default_limits(p):
    d = p.decoder()
    d.receive(raw(HEADERS, END_HEADERS, 1, literal(b"b", b"x" * 4063, index=True)))
    refs = indexed(62) * 16384
    p.cut_off(lambda: d.receive(raw(HEADERS, 0, 3, refs) + raw(CONTINUATION, 0, 3, refs)
                                + raw(CONTINUATION, END_HEADERS, 3, refs)))
    return {}


@attack("the header-list bomb spread thin: 4000 references to a 4096-byte entry in each frame of "
        "one block; the abuse cap counts the whole block, not each frame",
        Conn(11, "decoded header list size over abuse limit"), on=("codec", "streams"),
        rss=32 << 20)
def header_list_bomb_across_continuations(p):
    d = p.decoder()
    d.receive(raw(HEADERS, END_HEADERS, 1, literal(b"b", b"x" * 4063, index=True)))
    refs = indexed(62) * 4000
    # Four frames decode to 62.5 MiB, under the cap of four times the 16 MiB limit; the fifth
    # passes it. Counted frame by frame, 1280 such frames would each decode 16 MiB or more.
    assert d.receive(raw(HEADERS, 0, 3, refs)) == []
    for _ in range(3):
        assert d.receive(raw(CONTINUATION, 0, 3, refs)) == []
    p.cut_off(lambda: d.receive(raw(CONTINUATION, 0, 3, refs)))
    return {}


@attack("20 connections, each filling its dynamic table with 120 small entries, each entry sent "
        "in its own 16 KiB HEADERS frame beside a large field that is not indexed",
        Kept("the table holds the entries' bytes, not the frames they came in"),
        on=("codec", "streams"), rss=8 << 20)
def hpack_entries_pinning_their_frames(p):
    for _ in range(20):
        d = p.decoder()
        for i in range(120):
            block = literal(b"k%03d" % i, b"", index=True) + literal(b"j", b"z" * 16000)
            [ev] = d.receive(raw(HEADERS, END_HEADERS, 2 * i + 1, block))
            del ev
    # 20 x 120 frames of 16 KiB would be 38 MiB if the entries kept their frames alive.
    p.survived()
    return {}


@attack("30000 distinct header names in one block, within the header-list limit",
        Kept("the map keeps its 24576 names, the rest are dropped, the connection goes on"),
        on=("codec", "streams"), bounds={"header_names": 24576})
def header_block_of_distinct_names(p):
    d = p.decoder()
    block = b"".join(literal(b"n%06d" % i, b"") for i in range(30000))
    [ev] = d.receive(block_frames(1, block))
    assert len(ev.headers) == 24576 and "n000000" in ev.headers
    [after] = d.receive(raw(HEADERS, END_HEADERS, 3, REQUEST))
    assert after.method == "GET"
    p.survived()
    return {"header_names": len(ev.headers)}


@attack("fields with an empty name and an empty value, 5000 of them in one block "
        "(0-length headers leak)",
        Conn(1, "HPACK decoding failed: Hpack(NeedMore(UnexpectedEndOfStream))"),
        on=("codec", "streams"), bounds={"buffered": 0})
def zero_length_header_fields(p):
    d = p.decoder()
    p.cut_off(lambda: d.receive(raw(HEADERS, END_HEADERS, 1, b"\x40\x00\x00" * 5000)))
    return buffered(d)


# ---- frames that need no answer, and frame sizes ------------------------------------------------


@attack("10000 frames of an unknown type and 10000 PRIORITY frames",
        Kept("unknown frames vanish; PRIORITY frames leave no state"), on=("codec", "streams"),
        bounds={"buffered": 0}, rss=8 << 20)
def frames_that_need_no_answer(p):
    d = p.decoder()
    unknown = raw(0xFA, 0, 1, b"u" * 100) * 100
    prio = raw(2, 0, 3, (1).to_bytes(4, "big") + b"\x10") * 100
    for _ in range(100):
        assert d.receive(unknown) == []
        assert len(d.receive(prio)) == 100
    p.survived()
    return buffered(d)


@attack("a frame of the largest allowed size trickled in 997 bytes at a time, then a frame header "
        "announcing one byte more than allowed",
        Conn(6, "frame length exceeds SETTINGS_MAX_FRAME_SIZE"), on=("codec", "streams"),
        bounds={"buffered": 9 + 16384})
def frame_sizes(p):
    d = p.decoder()
    big = raw(0, 0, 1, b"d" * 16384)
    held = 0
    for i in range(0, len(big) - 1, 997):
        assert d.receive(big[i:min(i + 997, len(big) - 1)]) == []
        if isinstance(d, H2Codec):
            held = max(held, d.buffered())
    # Refused on the 9 header bytes alone, before any payload is buffered.
    too_big = (16385).to_bytes(3, "big") + bytes([0, 0]) + (1).to_bytes(4, "big")
    p.cut_off(lambda: d.receive(big[-1:] + too_big))
    return {"buffered": held} if isinstance(d, H2Codec) else {}


@attack("a server pushing: a PUSH_PROMISE for stream 2 with its request block",
        Conn(1, "PUSH_PROMISE received but server push is disabled"), on=("codec", "streams"),
        bounds={"buffered": 0})
def push_promises(p):
    d = p.decoder(role="client")
    promise = raw(5, END_HEADERS, 1, (2).to_bytes(4, "big") + REQUEST)
    p.cut_off(lambda: d.receive(promise))
    return buffered(d)


# ---- PING, SETTINGS and GOAWAY ------------------------------------------------------------------


@attack("PING and SETTINGS in turn, 500 each, never reading the acknowledgements, then one PING "
        "more", Conn(11, "too_many_pings"), bounds={"pending": 500 * 17 + 500 * 9})
def ping_and_settings_flood(p):
    s = server()
    evs = s.receive((ping() + settings()) * 500 + ping())
    for ev in evs[:-1]:
        (s.recv_ping if isinstance(ev, H2FramePing) else s.recv_settings)(ev)
    p.cut_off(lambda: s.recv_ping(evs[-1]))
    return {"pending": pending(s)}


@attack("20000 PINGs from a peer that does read: the driver takes the pending bytes after every "
        "500 answers", Kept("never cut off, the buffer never holds more than 500 answers"),
        bounds={"pending": 500 * 17})
def ping_flood_with_a_reading_driver(p):
    s = server()
    most = 0
    for _ in range(40):
        for ev in s.receive(ping() * 500):
            s.recv_ping(ev)
        most = max(most, pending(s))
    p.survived()
    return {"pending": most}


@attack("SETTINGS acknowledgements this side never asked for",
        Conn(1, "received unexpected settings ack"), bounds={"pending": 0})
def unexpected_settings_acks(p):
    s = acked()
    p.cut_off(lambda: s.recv_settings(event(s, settings(ack=True))))
    return {"pending": pending(s)}


@attack("2000 GOAWAY frames with 16 KiB of debug data each, then one that raises the last "
        "stream id", Conn(1, "GOAWAY may not raise last_stream_id"), rss=12 << 20)
def goaway_flood(p):
    s = server()
    for _ in range(2000):
        s.recv_go_away(event(s, goaway(0, 0, b"g" * 16376)))
    assert s.goaway_info()[2] == b"g" * 16376
    p.cut_off(lambda: s.recv_go_away(event(s, goaway(1))))
    return {}


# ---- streams: resets ----------------------------------------------------------------------------


@attack("open a request and reset it at once, over and over, before the application takes "
        "any (2023 rapid reset)", Conn(11, "too_many_resets"),
        needs=("recv_headers", "recv_reset"), bounds={"streams": 1, "pending": 0})
def rapid_reset(p):
    s = acked()
    for sid in range(1, 41, 2):
        open_request(s, sid)
        s.recv_reset(event(s, rst(sid, 8)))
    open_request(s, 41)
    p.cut_off(lambda: s.recv_reset(event(s, rst(41, 8))))
    return {"streams": s.num_streams, "pending": pending(s)}


@attack("rapid reset against an application that takes every request at once: 5000 requests, "
        "every other one sent 10 one-byte DATA frames and 1000 bytes more before its reset",
        Kept("every reset stream leaves the state, its window share and DATA budget back with "
             "the connection; nothing is remembered"),
        needs=("recv_headers", "recv_data", "recv_reset", "accepted"),
        bounds={"streams": 0, "records": 0, "reset_store": 0, "conn_window_taken": 0,
                "budget_spent": 0, "pending": 13 * 200}, rss=8 << 20)
def rapid_reset_of_accepted_streams(p):
    s = acked()
    sids = range(1, 10001, 2)
    for sid in sids:
        open_request(s, sid)
        s.accepted(sid)
        if sid % 4 == 1:
            for ev in s.receive(data(sid, b"x") * 10 + data(sid, b"y" * 1000)):
                s.recv_data(ev)
        s.recv_reset(event(s, rst(sid, 8)))
    p.survived()
    return {"streams": s.num_streams, "records": sum(map(s.has_stream, sids)),
            "reset_store": sum(map(s.in_reset_store, sids)),
            "conn_window_taken": 65535 - s.conn_recv_available,
            "budget_spent": 32767 - s.data_frame_budget_available, "pending": pending(s)}


@attack("HEADERS depending on their own stream on 1025 new streams, each a stream error the "
        "driver answers with a reset", Conn(11, "too many stream resets"),
        needs=("reset_on_error",), bounds={"pending": 1024 * 13, "reset_store": 50})
def stream_error_flood(p):
    s = acked()
    sids = range(1, 2051, 2)
    wire = b"".join(HeadersFrame(sid, data=REQUEST, flags=["END_HEADERS", "PRIORITY"],
                                 depends_on=sid).serialize() for sid in sids)
    evs = s.receive(wire)
    assert all(isinstance(ev, H2FrameStreamError) for ev in evs) and len(evs) == 1025
    for ev in evs[:-1]:
        s.reset_on_error(ev.stream_id, ev.error_code)
    p.cut_off(lambda: s.reset_on_error(evs[-1].stream_id, evs[-1].error_code))
    return {"pending": pending(s), "reset_store": sum(map(s.in_reset_store, sids))}


@attack("RST_STREAM on a stream that was never opened",
        Conn(1, "frame on idle stream 9"), needs=("recv_reset",))
def reset_of_an_idle_stream(p):
    s = acked()
    p.cut_off(lambda: s.recv_reset(event(s, rst(9, 8))))
    return {}


# ---- streams: ids and concurrency ---------------------------------------------------------------


@attack("empty header blocks opening streams 1, 3, 5, ... past a concurrency limit of 100 "
        "(zero-length HEADERS flood)", Stream(201, 7), needs=("recv_headers",),
        bounds={"streams": 100})
def zero_length_headers_flood(p):
    s = acked(max_concurrent_streams=100)
    for sid in range(1, 201, 2):
        open_request(s, sid, block=b"")
    p.cut_off(lambda: s.recv_headers(event(s, headers(201, b"")), object()))
    return {"streams": s.num_streams}


@attack("a fourth stream past SETTINGS_MAX_CONCURRENT_STREAMS 3", Stream(7, 7),
        needs=("recv_headers",), bounds={"streams": 3})
def more_streams_than_allowed(p):
    s = acked(max_concurrent_streams=3)
    for sid in (1, 3, 5):
        open_request(s, sid)
    p.cut_off(lambda: s.recv_headers(event(s, headers(7, REQUEST)), object()))
    return {"streams": s.num_streams}


@attack("a request on stream 5, then one on stream 3", Conn(1, "invalid new stream id 3"),
        needs=("recv_headers",), bounds={"streams": 1})
def stream_id_going_backwards(p):
    s = acked()
    open_request(s, 5)
    p.cut_off(lambda: s.recv_headers(event(s, headers(3, REQUEST)), object()))
    return {"streams": s.num_streams}


@attack("HEADERS to a client on an even stream it never opened",
        Conn(1, "frame on idle stream 2"),
        needs=("recv_headers",))
def headers_on_a_stream_the_client_never_opened(p):
    c = make("client")
    p.cut_off(lambda: c.recv_headers(event(c, headers(2, STATUS_103))))
    return {}


@attack("10000 informational (103) heads on the client's open stream",
        Kept("each is consumed; the stream waits for its final head"),
        needs=("try_claim_slot", "open_stream", "recv_headers"),
        bounds={"streams": 1, "pending": 0}, rss=8 << 20)
def informational_heads_flood(p):
    c = make("client")
    assert c.try_claim_slot()
    sid = c.open_stream("GET", "/", None, True, False, object(), scheme="http", authority="x")
    c.take_pending()
    for _ in range(100):
        for ev in c.receive(headers(sid, STATUS_103) * 100):
            assert c.recv_headers(ev).kind == H2_HEADERS_IGNORED
    p.survived()
    return {"streams": c.num_streams, "pending": pending(c)}


@attack("1000 new requests with DATA after our final GOAWAY, as if it had never been sent",
        Kept("requests above the last served id are ignored and their DATA discarded, its bytes "
             "given back to the connection window"),
        needs=("recv_headers", "recv_data"),
        bounds={"streams": 1, "conn_window_taken": 0, "pending": 13 * 8})
def requests_after_the_final_goaway(p):
    s = acked()
    open_request(s, 1)
    s.begin_graceful_shutdown()
    [marker] = [f.opaque_data for f in parse(s.take_pending()[0]) if isinstance(f, PingFrame)]
    s.recv_ping(event(s, ping(marker, ack=True)))
    s.take_pending()
    for sid in range(3, 2003, 2):
        assert s.recv_headers(event(s, headers(sid, REQUEST)), object()).kind == H2_HEADERS_IGNORED
        assert s.recv_data(event(s, data(sid, b"x" * 100))).handle is None
    p.survived()
    return {"streams": s.num_streams, "conn_window_taken": 65535 - s.conn_recv_available,
            "pending": pending(s)}


# ---- streams: DATA ------------------------------------------------------------------------------


@attack("101 empty DATA frames without END_STREAM on an open stream",
        Conn(11, "too_many_data_frames"), needs=("recv_headers", "recv_data"),
        bounds={"empty_frames": 101, "unreleased": 0, "pending": 0})
def empty_data_flood(p):
    s = acked()
    open_request(s, 1)
    for ev in s.receive(data(1, b"") * 101)[:-1]:
        v = s.recv_data(ev)
        assert (v.handle, v.payload, v.budgeted) == (None, None, False)
    p.cut_off(lambda: s.recv_data(event(s, data(1, b""))))
    return {"empty_frames": s.data_frame_budget_empty_frames,
            "unreleased": s.stream_recv_unreleased(1), "pending": pending(s)}


@attack("one-byte DATA frames that the application does not consume: each costs 255 of the "
        "32767 budget, the 129th is refused", Conn(11, "too_many_data_frames"),
        needs=("recv_headers", "recv_data"), bounds={"charged": 32767, "unreleased": 129})
def tiny_data_flood(p):
    s = acked()
    open_request(s, 1)
    for ev in s.receive(data(1, b"x") * 128):
        assert s.recv_data(ev).budgeted
    p.cut_off(lambda: s.recv_data(event(s, data(1, b"x"))))
    return {"charged": s.stream_data_budget_charged(1), "unreleased": s.stream_recv_unreleased(1)}


@attack("20000 one-byte DATA frames, each consumed by the application at once",
        Kept("the budget earns back what each frame cost; never cut off"),
        needs=("recv_headers", "recv_data", "release_capacity", "release_data_frame"),
        bounds={"budget_spent": 0, "unreleased": 0, "pending": 2 * 13})
def tiny_data_consumed(p):
    s = acked()
    open_request(s, 1)
    for _ in range(20):
        for ev in s.receive(data(1, b"x") * 1000):
            v = s.recv_data(ev)
            s.release_capacity(1, 1)
            s.release_data_frame(1, len(v.payload))
    p.survived()
    return {"budget_spent": 32767 - s.data_frame_budget_available,
            "unreleased": s.stream_recv_unreleased(1), "pending": pending(s)}


@attack("DATA on a stream that was never opened", Conn(1, "frame on idle stream 1"),
        needs=("recv_data",), bounds={"conn_window_taken": 0})
def data_on_an_idle_stream(p):
    s = acked()
    p.cut_off(lambda: s.recv_data(event(s, data(1, b"x" * 100))))
    return {"conn_window_taken": 65535 - s.conn_recv_available}


@attack("DATA on a stream the peer itself reset", Stream(1, 5),
        needs=("recv_headers", "recv_reset", "recv_data"),
        bounds={"conn_window_taken": 0, "records": 0})
def data_on_a_closed_stream(p):
    s = acked()
    open_request(s, 1)
    s.recv_reset(event(s, rst(1, 8)))
    p.cut_off(lambda: s.recv_data(event(s, data(1, b"x" * 100))))
    return {"conn_window_taken": 65535 - s.conn_recv_available, "records": int(s.has_stream(1))}


@attack("DATA after the request ended with END_STREAM", Conn(1, "unexpected DATA on stream 1"),
        needs=("recv_headers", "recv_data"))
def data_after_the_end_of_the_request(p):
    s = acked()
    open_request(s, 1, end_stream=True)
    p.cut_off(lambda: s.recv_data(event(s, data(1, b"x"))))
    return {}


@attack("1000 DATA frames of 100 bytes on a stream this side has just reset",
        Kept("every frame is discarded and its bytes go back to the connection window"),
        needs=("recv_headers", "reset_stream", "recv_data"),
        bounds={"conn_window_taken": 0, "pending": 13 + 13 * 8})
def data_on_a_locally_reset_stream(p):
    s = acked()
    open_request(s, 1)
    s.reset_stream(1, 8)
    for ev in s.receive(data(1, b"x" * 100) * 1000):
        assert s.recv_data(ev).handle is None
    p.survived()
    return {"conn_window_taken": 65535 - s.conn_recv_available, "pending": pending(s)}


@attack("DATA past a stream window of 1000", Stream(1, 3), needs=("recv_headers", "recv_data"),
        bounds={"conn_window_taken": 1000})
def data_past_the_stream_window(p):
    s = acked(initial_window_size=1000)
    open_request(s, 1)
    s.recv_data(event(s, data(1, b"x" * 1000)))
    p.cut_off(lambda: s.recv_data(event(s, data(1, b"x"))))
    return {"conn_window_taken": 65535 - s.conn_recv_available}


@attack("DATA past the connection window of 65535 on a stream with a larger window", Flow(),
        needs=("recv_headers", "recv_data"), bounds={"conn_window_taken": 65535})
def data_past_the_connection_window(p):
    s = acked(initial_window_size=1 << 20)
    open_request(s, 1)
    for n in (16384, 16384, 16384, 16383):
        s.recv_data(event(s, data(1, b"x" * n)))
    p.cut_off(lambda: s.recv_data(event(s, data(1, b"x"))))
    return {"conn_window_taken": 65535 - s.conn_recv_available}


def window_held_by_the_peer(frames, sid, received):
    """The receive window the peer may still fill: the initial 65535, plus what our
    WINDOW_UPDATE frames granted, less what it sent."""
    granted = sum(f.window_increment for f in frames
                  if isinstance(f, WindowUpdateFrame) and f.stream_id == sid)
    return 65535 + granted - received


@attack("2000 DATA frames of 10 bytes padded with 200, against a driver that releases each "
        "frame's whole flow-controlled length although the padding was already given back",
        Kept("a release beyond what is outstanding is clamped: the peer never holds more window "
             "than this side configured"),
        needs=("recv_headers", "recv_data", "release_capacity", "release_data_frame"),
        bounds={"conn_window_held": 65535, "stream_window_held": 65535})
def padding_released_twice(p):
    s = acked()
    open_request(s, 1)
    received, frames = 0, []
    for _ in range(20):
        for ev in s.receive(data(1, b"x" * 10, pad=200) * 100):
            s.recv_data(ev)
            received += ev.flow_controlled_len
            s.release_capacity(1, ev.flow_controlled_len)
            s.release_data_frame(1, len(ev.data))
        frames += parse(s.take_pending()[0])
    p.survived()
    return {"conn_window_held": window_held_by_the_peer(frames, 0, received),
            "stream_window_held": window_held_by_the_peer(frames, 1, received)}


# ---- WINDOW_UPDATE ------------------------------------------------------------------------------


@attack("WINDOW_UPDATE taking a stream's send window to 2^31-1, then one more",
        Stream(1, 3), needs=("recv_headers", "recv_window_update"),
        bounds={"send_window": MAX_WINDOW})
def window_update_past_the_limit_on_a_stream(p):
    s = acked()
    open_request(s, 1)
    assert len(s.recv_window_update(event(s, window_update(1, MAX_WINDOW - 65535)))) == 1
    p.cut_off(lambda: s.recv_window_update(event(s, window_update(1, 1))))
    return {"send_window": s.stream_send_window(1)}


@attack("WINDOW_UPDATE taking the connection send window to 2^31-1, then one more", Flow(),
        needs=("recv_window_update",), bounds={"send_window": MAX_WINDOW})
def window_update_past_the_limit_on_the_connection(p):
    s = acked()
    assert s.recv_window_update(event(s, window_update(0, MAX_WINDOW - 65535))) == []
    p.cut_off(lambda: s.recv_window_update(event(s, window_update(0, 1))))
    return {"send_window": s.conn_send_window}


@attack("a stream's send window raised to 2^31-1, then SETTINGS_INITIAL_WINDOW_SIZE raised by one",
        Flow(), needs=("recv_headers", "recv_window_update"), bounds={"send_window": MAX_WINDOW})
def initial_window_raise_past_the_limit(p):
    s = acked()
    open_request(s, 1)
    s.recv_window_update(event(s, window_update(1, MAX_WINDOW - 65535)))
    p.cut_off(lambda: s.recv_settings(event(s, settings(initial_window_size=65536))))
    return {"send_window": s.stream_send_window(1)}


# ---- what this side sends -----------------------------------------------------------------------


@attack("SETTINGS_HEADER_TABLE_SIZE of 2^32-1, then 100 responses each with a new 1000-byte field",
        Kept("our encoder's table stays within its own cap of 4096 bytes"),
        needs=("recv_headers", "send_response_head"), bounds={"encoder_table": 4096})
def encoder_table_inflated_by_the_peer(p):
    s = acked()
    s.recv_settings(event(s, settings(header_table_size=2**32 - 1)))
    s.take_pending()
    peer = hpack.Decoder()
    peer.max_allowed_table_size = 2**32 - 1
    most = 0
    for sid in range(1, 201, 2):
        open_request(s, sid, end_stream=True)
        s.send_response_head(sid, 200, HeaderMap([("x-r", b"%05d" % sid * 200)]), True)
        for f in parse(s.take_pending()[0]):
            if isinstance(f, HeadersFrame):
                peer.decode(f.data)
                most = max(most, peer.header_table.maxsize, peer.header_table._current_size)
    p.survived()
    return {"encoder_table": most}


@attack("a peer that allows the largest frames, opens its windows to 2^31-1 and never reads what "
        "it asked for, while the application writes a 1 MiB response body",
        Kept("the writer is held at max_send_buf_size until the peer's bytes are written"),
        needs=("recv_headers", "recv_window_update", "send_response_head", "send_data"),
        bounds={"queued": 65536, "send_buffered": 65536, "pending": 65536 + 9 * 4 + 9 + 64})
def peer_that_never_reads(p):
    s = acked(max_send_buf_size=65536)
    s.recv_settings(event(s, settings(max_frame_size=16777215)))
    s.recv_window_update(event(s, window_update(0, MAX_WINDOW - 65535)))
    open_request(s, 1, end_stream=True)
    s.recv_window_update(event(s, window_update(1, MAX_WINDOW - 65535)))
    s.send_response_head(1, 200, HeaderMap(), False)
    body, offset = b"x" * (1 << 20), 0
    for _ in range(1000):
        v = s.send_data(1, body, offset, False)
        if not v.sent:
            break
        offset += v.sent
    p.survived()
    return {"queued": offset, "send_buffered": s.stream_send_buffered(1), "pending": pending(s)}


@attack("rapid reset of 2000 requests on the read-pump thread while an application thread "
        "answers each request it is handed and a send-pump thread takes and credits the batches",
        Kept("every stream ends, whichever side gets there first; nothing is left behind"),
        needs=("recv_headers", "recv_reset", "accepted", "send_response_head", "send_data"),
        bounds={"streams": 0, "records": 0, "failures": 0})
def rapid_reset_racing_the_application(p):
    s = acked()
    handed, failures, done = queue.SimpleQueue(), [], threading.Event()

    def guarded(fn):
        def run():
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - reported as the row's figure
                failures.append(repr(e))
        return run

    @guarded
    def read_pump():
        for first in range(1, 4001, 200):
            sids = range(first, first + 200, 2)
            for ev in s.receive(b"".join(headers(sid, REQUEST) for sid in sids)):
                if s.recv_headers(ev, object()).kind == H2_HEADERS_OPENED:
                    s.accepted(ev.stream_id)
                    handed.put(ev.stream_id)
            for ev in s.receive(b"".join(rst(sid, 8) for sid in sids)):
                s.recv_reset(ev)
        handed.put(None)

    @guarded
    def application():
        while (sid := handed.get()) is not None:
            v = s.send_response_head(sid, 200, None, False)
            if v.stopped is None:
                s.send_data(sid, b"body", 0, True)

    @guarded
    def send_pump():
        while not done.is_set():
            s.take_pending()
            s.credit_written()

    threads = [threading.Thread(target=f) for f in (read_pump, application, send_pump)]
    for t in threads:
        t.start()
    for t in threads[:2]:
        t.join()
    done.set()
    threads[2].join()
    p.survived()
    return {"streams": s.num_streams, "records": sum(map(s.has_stream, range(1, 4001, 2))),
            "failures": len(failures)}


# ---- everything at once -------------------------------------------------------------------------


def connection_event(s, ev):
    """Hands a received event other than HEADERS and DATA to its method, as a read pump does."""
    if isinstance(ev, H2FrameWindowUpdate):
        s.recv_window_update(ev)
    elif isinstance(ev, H2FrameRstStream):
        s.recv_reset(ev)
    elif isinstance(ev, H2FrameSettings):
        s.recv_settings(ev)
    elif isinstance(ev, H2FramePing):
        s.recv_ping(ev)
    elif isinstance(ev, H2FrameGoAway):
        s.recv_go_away(ev)
    elif isinstance(ev, H2FrameStreamError):
        s.reset_on_error(ev.stream_id, ev.error_code)


def count_received(received, ev):
    for sid in (0, ev.stream_id):
        received[sid] = received.get(sid, 0) + ev.flow_controlled_len


class RandomPeer:
    """A seeded peer that mixes the frames above on streams it opened, with an application that
    takes, reads, resets and closes streams at random (releasing padding twice half the time)."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.limit = self.r.choice([None, 3, 100])
        self.s = acked(max_concurrent_streams=self.limit)
        self.next, self.opened, self.live, self.chunks = 1, [], set(), []
        self.received, self.frames = {}, []

    def frame(self):
        r, k = self.r, self.r.randrange(9)
        if not self.live and k in (1, 2, 3, 5):
            k = 0
        if k in (0, 7, 8) and (r.random() < 0.8 or not self.live):
            sid, self.next = self.next, self.next + 2
        elif self.live and r.random() < 0.95:
            sid = r.choice(sorted(self.live)[-8:])
        else:  # now and then a stream that is over, or never was
            sid = r.choice(self.opened[-8:] or [1])
        if k == 0:
            cl = b"\x0f\x0d" + hstr(b"%d" % r.choice([0, 5, 100])) if r.random() < 0.3 else b""
            return headers(sid, REQUEST + cl, end=r.random() < 0.3)
        if k in (1, 2, 3):
            return data(sid, b"x" * r.choice([0, 1, 5, 300, 300, 3000]), end=r.random() < 0.05,
                        pad=r.choice([0, 0, 10, 255]))
        if k == 4:
            inc = MAX_WINDOW if r.random() < 0.02 else r.choice([1, 1000])
            return window_update(sid if r.random() < 0.7 else 0, inc)
        if k == 5:
            return rst(sid, r.choice([0, 2, 8]))
        if k == 6:
            window = MAX_WINDOW if r.random() < 0.02 else r.choice([0, 65535, 100000])
            return settings(initial_window_size=window,
                            max_concurrent_streams=r.choice([0, 100]),
                            header_table_size=r.choice([0, 4096, 65536]))
        if k == 7:
            return HeadersFrame(sid, data=REQUEST, flags=["END_HEADERS", "PRIORITY"],
                                depends_on=sid).serialize()
        return headers(sid, b"", end=True)

    def on(self, ev):
        s = self.s
        if isinstance(ev, H2FrameHeaders):
            if s.recv_headers(ev, object()).kind == H2_HEADERS_OPENED:
                self.opened.append(ev.stream_id)
                self.live.add(ev.stream_id)
            if ev.end_stream:
                self.live.discard(ev.stream_id)
        elif isinstance(ev, H2FrameData):
            count_received(self.received, ev)
            if ev.end_stream:
                self.live.discard(ev.stream_id)
            v = s.recv_data(ev)
            if v.payload:
                self.chunks.append((ev.stream_id, ev, v.budgeted))
        else:
            connection_event(s, ev)

    def step(self):
        s, r = self.s, self.r
        for ev in s.receive(b"".join(self.frame() for _ in range(r.randrange(1, 5)))):
            try:
                self.on(ev)
            except H2StreamError as e:
                self.live.discard(e.args[0])
                s.reset_on_error(*e.args[:2])
            assert self.limit is None or s.num_streams <= self.limit
        x = r.random()
        while self.chunks and x < 0.8:
            sid, ev, budgeted = self.chunks.pop(r.randrange(len(self.chunks)))
            s.release_capacity(sid, ev.flow_controlled_len if r.random() < 0.5 else len(ev.data))
            if budgeted:
                s.release_data_frame(sid, len(ev.data))
            x = r.random()
        if self.opened and x < 0.9:
            sid = r.choice(self.opened[-8:])
            r.choice([s.accepted, lambda sid: s.reset_stream(sid, 8), s.aclose_body])(sid)
        if r.random() < 0.5:
            self.frames += parse(s.take_pending()[0])

    def most_window_held(self):
        return max(window_held_by_the_peer(self.frames, sid, got)
                   for sid, got in {0: 0, **self.received}.items())


class RandomServer:
    """A seeded hostile server against a client that opens streams and writes request bodies:
    responses, trailers, DATA, resets, window changes both ways, PING and GOAWAY at random."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.buf_size = self.r.choice([1000, 65536])
        self.s = c = make("client", max_send_buf_size=self.buf_size)
        c.begin()
        c.recv_settings(event(c, settings()))
        c.recv_settings(event(c, settings(ack=True)))
        c.take_pending()
        self.opened, self.writers, self.received, self.frames = [], {}, {}, []

    def frame(self, sid):
        r, k = self.r, self.r.randrange(8)
        if k == 0:
            cl = b"\x0f\x0d" + hstr(b"5") if r.random() < 0.3 else b""
            return headers(sid, r.choice([indexed(8), STATUS_103]) + cl, end=r.random() < 0.3)
        if k == 1:
            return data(sid, b"d" * r.choice([0, 1, 5, 3000]), end=r.random() < 0.2,
                        pad=r.choice([0, 10]))
        if k == 2:
            return window_update(r.choice([0, sid]), r.choice([1, 1000, 65535]))
        if k == 3:
            return rst(sid, r.choice([0, 8]))
        if k == 4:
            return settings(initial_window_size=r.choice([0, 1000, 65535, 100000]),
                            max_concurrent_streams=r.choice([1, 100]))
        if k == 5 and r.random() < 0.1:
            return goaway(r.choice([0, 1, 3, 5, MAX_WINDOW]))
        if k == 7:
            return headers(sid, b"", end=True)
        return ping()

    def on(self, ev):
        c = self.s
        if isinstance(ev, H2FrameHeaders):
            c.recv_headers(ev)
        elif isinstance(ev, H2FrameData):
            count_received(self.received, ev)
            v = c.recv_data(ev)
            if v.payload:
                c.release_capacity(ev.stream_id, ev.flow_controlled_len)
            if v.budgeted:
                c.release_data_frame(ev.stream_id, len(v.payload))
        else:
            connection_event(c, ev)

    def step(self):
        c, r = self.s, self.r
        if r.random() < 0.2 and c.try_claim_slot():
            sid = c.open_stream("POST", "/", None, False, False, object(), scheme="http",
                                authority="x")
            if sid is not None:
                self.opened.append(sid)
                self.writers[sid] = (b"z" * r.choice([0, 10, 70000]), 0)
        for sid, (body, offset) in list(self.writers.items()):
            v = c.send_data(sid, body, offset, True)
            if isinstance(v, H2Stopped) or v.done:
                del self.writers[sid]
            else:
                self.writers[sid] = (body, offset + v.sent)
            assert (c.stream_send_buffered(sid) or 0) <= self.buf_size
        if r.random() < 0.5:
            self.frames += parse(c.take_pending()[0])
            c.credit_written()
        wire = b"".join(self.frame(r.choice(self.opened[-8:])) for _ in range(r.randrange(4))
                        if self.opened)
        for ev in c.receive(wire):
            try:
                self.on(ev)
            except H2StreamError as e:
                c.reset_on_error(*e.args[:2])
        c.maybe_goaway_reply()
        c.next_capacity_wake()

    def most_window_held(self):
        return max(window_held_by_the_peer(self.frames, sid, got)
                   for sid, got in {0: 0, **self.received}.items())


def random_connections(cls, p):
    """300 seeded connections of up to 400 steps each: only the connection's own errors may end
    one; returns the largest window the peer ever held."""
    most, unexpected = 0, []
    for seed in range(300):
        peer = cls(seed)
        try:
            for _ in range(400):
                peer.step()
        except (H2ProtocolError, H2FlowControlError):
            pass
        except Exception as e:  # noqa: BLE001 - every other failure is a fault to report
            unexpected.append((seed, repr(e)))
        most = max(most, peer.most_window_held())
    assert not unexpected, unexpected[:5]
    p.survived()
    return {"window_held": most}


RECEIVE_AND_RESET = ("recv_headers", "recv_data", "recv_window_update", "recv_reset",
                     "reset_on_error", "release_capacity", "release_data_frame")


@attack("300 connections of a seeded random mix of the attacks above, up to 400 batches each, "
        "with an application acting at random between them",
        Kept("only the connection's own errors end a connection; streams stay within the limit; "
             "no WINDOW_UPDATE grants more than the peer sent"),
        needs=RECEIVE_AND_RESET + ("reset_stream", "aclose_body", "accepted"),
        bounds={"window_held": 65535}, rss=32 << 20)
def random_hostile_peer(p):
    return random_connections(RandomPeer, p)


@attack("a client opening streams and writing bodies against 300 seeded hostile servers: "
        "responses, DATA, resets, window and SETTINGS changes, PING and GOAWAY at random",
        Kept("only the connection's own errors end a connection; a stream never has more than "
             "max_send_buf_size queued; no WINDOW_UPDATE grants more than the server sent"),
        needs=RECEIVE_AND_RESET + ("try_claim_slot", "open_stream", "send_data",
                                   "credit_written", "next_capacity_wake"),
        bounds={"window_held": 65535}, rss=32 << 20)
def random_hostile_server(p):
    return random_connections(RandomServer, p)


# ---- the one test -------------------------------------------------------------------------------


def rows():
    for row in ATTACKS:
        for on in row.on:
            yield pytest.param(row, on, id=row.id if len(row.on) == 1 else f"{row.id}[{on}]")


@pytest.mark.parametrize("row, on", rows())
def test_hostile_peer(row, on):
    missing = [n for n in row.needs if not hasattr(H2Streams, n)]
    if missing:
        pytest.skip(f"needs H2Streams.{missing[0]}, not built yet")
    p = Peer(row, on)
    before = rss()
    figures = row.run(p)
    grown = rss() - before
    assert p.answered, "the attack never reached its answer"
    assert grown <= row.rss or not RSS_MEANINGFUL, f"resident memory grew by {grown} bytes"
    assert set(figures) <= set(row.bounds)
    over = {k: (v, row.bounds[k]) for k, v in figures.items() if v > row.bounds[k]}
    assert not over, f"held more than the bounds (figure: (held, bound)): {over}"
