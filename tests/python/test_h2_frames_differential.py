"""HTTP/2 frames against independent peers: hyperframe and hpack for single frames and header
blocks, h2 for whole exchanges.

Frames that hyperframe serializes (header blocks that hpack encodes) must decode here to the same
values, however the bytes are cut into receive() calls; frames and heads encoded here must parse
there to what was asked for.
"""

import h2.config
import h2.connection
import h2.events
import hpack
import hyperframe.frame as hf
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvale._corvale import H2Codec, HeaderMap

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

TOKEN = "abcdefghijklmnopqrstuvwxyz0123456789-!#$%&'*+.^_`|~"
FORBIDDEN = {"connection", "transfer-encoding", "upgrade", "keep-alive", "proxy-connection", "te",
             "content-length"}
names = st.text(TOKEN, min_size=1, max_size=12).filter(lambda n: n not in FORBIDDEN)
values = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=40)
fields = st.lists(st.tuples(names, values), max_size=12)
sids = st.integers(1, 2**31 - 1)
u32 = st.integers(0, 2**32 - 1)
request_pseudo = st.builds(
    lambda m, s, a, p: [(":method", m), (":scheme", s), (":authority", a), (":path", p)],
    st.sampled_from(["GET", "POST", "HEAD", "PATCH", "QUERY", "x-ext"]),
    st.sampled_from(["http", "https", "ftp"]),
    st.text(TOKEN.replace("%", ""), min_size=1, max_size=20),
    st.text(TOKEN, max_size=20).map(lambda p: "/" + p))
response_pseudo = st.integers(100, 999).map(lambda s: [(":status", str(s))])


def grouped(pairs):
    """What a HeaderMap shows for fields in decoding order: values grouped by first appearance."""
    order, by = [], {}
    for n, v in pairs:
        if n not in by:
            order.append(n)
            by[n] = []
        by[n].append(v.encode())
    return [(n, v) for n in order for v in by[n]]


def receive_in_pieces(data, cuts):
    c, events = H2Codec(), []
    last = 0
    for cut in sorted(cuts) + [len(data)]:
        events += c.receive(data[last:cut])
        last = cut
    assert c.buffered() == 0
    return events


# ---- hyperframe and hpack to us -------------------------------------------------------------------

@st.composite
def header_frames(draw, encoder):
    """One header block as HEADERS plus CONTINUATION frames, and what its event must show."""
    sid = draw(sids)
    pseudo = draw(st.one_of(request_pseudo, response_pseudo))
    regular = draw(fields)
    block = encoder.encode(pseudo + regular)
    cuts = sorted(draw(st.lists(st.integers(0, len(block)), max_size=3)))
    pieces = [block[a:b] for a, b in zip([0] + cuts, cuts + [len(block)])]
    end_stream = draw(st.booleans())
    first = hf.HeadersFrame(sid, pieces[0])
    if end_stream:
        first.flags.add("END_STREAM")
    if draw(st.booleans()):
        first.flags.add("PADDED")
        first.pad_length = draw(st.integers(0, 255))
    if draw(st.booleans()):
        first.flags.add("PRIORITY")
        first.depends_on = draw(sids.filter(lambda d: d != sid))
        first.stream_weight = draw(st.integers(0, 255))
        first.exclusive = draw(st.booleans())
    frames = [first] + [hf.ContinuationFrame(sid, p) for p in pieces[1:]]
    frames[-1].flags.add("END_HEADERS")
    want = dict(pseudo)
    return b"".join(f.serialize() for f in frames), (sid, end_stream, want, grouped(regular))


def check_headers(ev, want):
    sid, end_stream, pseudo, regular = want
    assert type(ev).__name__ == "H2FrameHeaders"
    assert (ev.stream_id, ev.end_stream) == (sid, end_stream)
    assert ev.method == pseudo.get(":method") and ev.scheme == pseudo.get(":scheme")
    assert ev.authority == pseudo.get(":authority") and ev.path == pseudo.get(":path")
    assert ev.status == (int(pseudo[":status"]) if ":status" in pseudo else None)
    assert ev.headers.items() == regular


def simple_frames():
    return st.one_of(
        st.builds(lambda sid, data, end, pad: ("data", sid, data, end, pad), sids,
                  st.binary(max_size=300), st.booleans(), st.none() | st.integers(0, 255)),
        st.builds(lambda s: ("settings", s), st.fixed_dictionaries({}, optional={
            hf.SettingsFrame.HEADER_TABLE_SIZE: u32,
            hf.SettingsFrame.ENABLE_PUSH: st.integers(0, 1),
            hf.SettingsFrame.MAX_CONCURRENT_STREAMS: u32,
            hf.SettingsFrame.INITIAL_WINDOW_SIZE: st.integers(0, 2**31 - 1),
            hf.SettingsFrame.MAX_FRAME_SIZE: st.integers(16384, 16777215),
            hf.SettingsFrame.MAX_HEADER_LIST_SIZE: u32,
        })),
        st.just(("settings_ack",)),
        st.builds(lambda d, ack: ("ping", d, ack), st.binary(min_size=8, max_size=8), st.booleans()),
        st.builds(lambda l, c, d: ("goaway", l, c, d), st.integers(0, 2**31 - 1), u32,
                  st.binary(max_size=50)),
        st.builds(lambda s, c: ("rst", s, c), sids, u32),
        st.builds(lambda s, i: ("window", s, i), st.integers(0, 2**31 - 1),
                  st.integers(1, 2**31 - 1)),
        st.builds(lambda s, d, w, x: ("priority", s, d, w, x), sids, st.integers(0, 2**31 - 1),
                  st.integers(0, 255), st.booleans()),
    )


def serialize_simple(spec):
    kind = spec[0]
    if kind == "data":
        _, sid, data, end, pad = spec
        f = hf.DataFrame(sid, data)
        if end:
            f.flags.add("END_STREAM")
        if pad is not None:
            f.flags.add("PADDED")
            f.pad_length = pad
        return f.serialize()
    if kind == "settings":
        return hf.SettingsFrame(0, spec[1]).serialize()
    if kind == "settings_ack":
        return hf.SettingsFrame(0, flags=["ACK"]).serialize()
    if kind == "ping":
        return hf.PingFrame(0, spec[1], flags=["ACK"] if spec[2] else []).serialize()
    if kind == "goaway":
        return hf.GoAwayFrame(0, spec[1], spec[2], spec[3]).serialize()
    if kind == "rst":
        return hf.RstStreamFrame(spec[1], spec[2]).serialize()
    if kind == "window":
        return hf.WindowUpdateFrame(spec[1], spec[2]).serialize()
    _, sid, dep, weight, excl = spec
    return hf.PriorityFrame(sid, dep, weight, excl).serialize()


def check_simple(ev, spec):
    kind, name = spec[0], type(ev).__name__
    if kind == "data":
        _, sid, data, end, pad = spec
        assert name == "H2FrameData" and (ev.stream_id, ev.data, ev.end_stream) == (sid, data, end)
        assert ev.flow_controlled_len == len(data) + (0 if pad is None else pad + 1)
    elif kind == "settings":
        assert name == "H2FrameSettings" and ev.ack is False
        s = spec[1]
        got = {hf.SettingsFrame.HEADER_TABLE_SIZE: ev.header_table_size,
               hf.SettingsFrame.ENABLE_PUSH: None if ev.enable_push is None else int(ev.enable_push),
               hf.SettingsFrame.MAX_CONCURRENT_STREAMS: ev.max_concurrent_streams,
               hf.SettingsFrame.INITIAL_WINDOW_SIZE: ev.initial_window_size,
               hf.SettingsFrame.MAX_FRAME_SIZE: ev.max_frame_size,
               hf.SettingsFrame.MAX_HEADER_LIST_SIZE: ev.max_header_list_size}
        assert {k: v for k, v in got.items() if v is not None} == s
    elif kind == "settings_ack":
        assert name == "H2FrameSettings" and ev.ack is True
    elif kind == "ping":
        assert name == "H2FramePing" and (ev.data, ev.ack) == (spec[1], spec[2])
    elif kind == "goaway":
        assert name == "H2FrameGoAway"
        assert (ev.last_stream_id, ev.error_code, ev.debug_data) == spec[1:]
    elif kind == "rst":
        assert name == "H2FrameRstStream" and (ev.stream_id, ev.error_code) == spec[1:]
    elif kind == "window":
        assert name == "H2FrameWindowUpdate" and (ev.stream_id, ev.increment) == spec[1:]
    else:
        _, sid, dep, _, _ = spec
        want = "H2FrameStreamError" if dep == sid else "H2FramePriority"
        assert name == want and ev.stream_id == sid


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_hyperframe_batches_decode_to_the_same_values(data):
    encoder = hpack.Encoder()
    wire, checks = b"", []
    for _ in range(data.draw(st.integers(1, 8))):
        if data.draw(st.booleans()):
            raw, want = data.draw(header_frames(encoder))
            checks.append(lambda ev, w=want: check_headers(ev, w))
        else:
            spec = data.draw(simple_frames())
            raw = serialize_simple(spec)
            checks.append(lambda ev, s=spec: check_simple(ev, s))
        wire += raw
    cuts = data.draw(st.lists(st.integers(0, len(wire)), max_size=4))
    events = receive_in_pieces(wire, cuts)
    assert len(events) == len(checks)
    for ev, check in zip(events, checks):
        check(ev)


# ---- us to hyperframe and hpack -------------------------------------------------------------------

def parse_frames(data):
    out = []
    while data:
        f, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        out.append(f)
        data = data[9 + length:]
    return out


def hpack_blocks(frames, decoder):
    blocks, block = [], b""
    for f in frames:
        assert isinstance(f, (hf.HeadersFrame, hf.ContinuationFrame))
        block += f.data
        if "END_HEADERS" in f.flags:
            blocks.append(decoder.decode(block, raw=False))
            block = b""
    assert block == b""
    return blocks


@settings(max_examples=100, deadline=None)
@given(sids, st.binary(max_size=16384), st.booleans(), u32, st.binary(min_size=8, max_size=8),
       st.binary(max_size=100))
def test_our_frames_parse_in_hyperframe(sid, payload, end, code, opaque, debug):
    c = H2Codec()
    [d] = parse_frames(c.serialize_data(sid, payload, end))
    assert isinstance(d, hf.DataFrame) and (d.stream_id, d.data) == (sid, payload)
    assert ("END_STREAM" in d.flags) is end
    [p, pa] = parse_frames(c.serialize_ping(opaque) + c.serialize_ping_ack(opaque))
    assert (p.opaque_data, "ACK" in p.flags, pa.opaque_data, "ACK" in pa.flags) == (
        opaque, False, opaque, True)
    [g] = parse_frames(c.serialize_go_away(sid, code, debug))
    assert (g.last_stream_id, g.error_code, g.additional_data) == (sid, code, debug)
    [r] = parse_frames(c.serialize_rst_stream(sid, code))
    assert isinstance(r, hf.RstStreamFrame) and (r.stream_id, r.error_code) == (sid, code)
    [w] = parse_frames(c.serialize_window_update(sid, sid))
    assert (w.stream_id, w.window_increment) == (sid, sid)
    settings_kw = dict(header_table_size=code, enable_push=end, max_concurrent_streams=code,
                       initial_window_size=sid, max_frame_size=16384 + sid % 1000,
                       max_header_list_size=code)
    [s, ack] = parse_frames(c.serialize_settings(**settings_kw) + c.serialize_settings_ack())
    assert s.settings == {1: code, 2: int(end), 3: code, 4: sid, 5: 16384 + sid % 1000, 6: code}
    assert "ACK" in ack.flags and ack.settings == {}


big_values = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), max_size=9000)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(["req", "resp", "trailers"]),
                          st.lists(st.tuples(names, st.one_of(values, big_values)), max_size=6),
                          st.booleans()), min_size=1, max_size=6),
       st.sampled_from([None, 0, 100, 4096]))
def test_our_header_blocks_decode_in_hpack(blocks, table_size):
    c, dec = H2Codec(), hpack.Decoder()
    if table_size is not None:
        c.set_send_header_table_size(table_size)
    for i, (kind, pairs, end) in enumerate(blocks):
        sid = 2 * i + 1
        h = HeaderMap(pairs)
        if kind == "req":
            data = c.serialize_request_headers(sid, "POST", "https://example.com:8443/a?b", h, end)
            pseudo = [(":method", "POST"), (":scheme", "https"), (":authority", "example.com:8443"),
                      (":path", "/a?b")]
        elif kind == "resp":
            data = c.serialize_response_headers(sid, 204, h, end)
            pseudo = [(":status", "204")]
        else:
            data = c.serialize_trailers(sid, h)
            pseudo, end = [], True
        frames = parse_frames(data)
        assert all(f.stream_id == sid for f in frames)
        assert all(len(f.data) <= 16384 for f in frames)
        assert ("END_STREAM" in frames[0].flags) is end
        assert all("END_STREAM" not in f.flags for f in frames[1:])
        [got] = hpack_blocks(frames, dec)
        want = pseudo + [(n, v.decode()) for n, v in grouped(pairs)]
        assert got == want


# ---- h2 as the peer -----------------------------------------------------------------------------

def test_h2_client_to_our_server():
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    req = [(":method", "POST"), (":authority", "example.com"), (":scheme", "https"), (":path", "/up"),
           ("user-agent", "h2"), ("x-a", "1"), ("x-a", "2")]
    client.send_headers(1, req)
    client.send_data(1, b"x" * 1024)
    client.send_data(1, b"y" * 5000, pad_length=7)
    client.send_headers(1, [("x-checksum", "abc")], end_stream=True)
    client.increment_flow_control_window(1000)
    client.ping(b"pingpong")
    server = H2Codec("server")
    wire = client.data_to_send()
    assert server.feed_preface(wire[:30]) is True
    events = server.receive(wire[30:])
    names = [type(e).__name__ for e in events]
    assert names == ["H2FrameSettings", "H2FrameHeaders", "H2FrameData", "H2FrameData",
                     "H2FrameHeaders", "H2FrameWindowUpdate", "H2FramePing"]
    _, head, d1, d2, trailers, wu, ping = events
    assert (head.method, head.authority, head.scheme, head.path) == ("POST", "example.com", "https", "/up")
    assert head.headers.items() == [("user-agent", b"h2"), ("x-a", b"1"), ("x-a", b"2")]
    assert (d1.data, d1.padding) == (b"x" * 1024, 0)
    assert (d2.data, d2.padding, d2.flow_controlled_len) == (b"y" * 5000, 8, 5008)
    assert trailers.end_stream and trailers.headers.items() == [("x-checksum", b"abc")]
    assert (wu.stream_id, wu.increment) == (0, 1000)
    assert ping.data == b"pingpong" and not ping.ack


def test_our_client_to_h2_server_and_back():
    ours = H2Codec()
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    server.initiate_connection()
    wire = (PREFACE + ours.serialize_settings(enable_push=False, initial_window_size=1 << 20)
            + ours.serialize_request_headers(1, "GET", "https://example.com/x?y=1",
                                             HeaderMap([("accept", "*/*"), ("cookie", "a"),
                                                        ("cookie", "b")]), True)
            + ours.serialize_request_headers(3, "POST", "/form", HeaderMap([("accept", "*/*")]),
                                             scheme="https", authority="example.com")
            + ours.serialize_data(3, b"k=v", True))
    evs = server.receive_data(wire)
    reqs = [e for e in evs if isinstance(e, h2.events.RequestReceived)]
    assert [dict(r.headers)[b":path"] for r in reqs] == [b"/x?y=1", b"/form"]
    assert reqs[0].headers[:4] == [(b":method", b"GET"), (b":scheme", b"https"),
                                   (b":authority", b"example.com"), (b":path", b"/x?y=1")]
    assert [v for n, v in reqs[0].headers if n == b"cookie"] == [b"a; b"]  # h2 joins crumbs
    assert any(isinstance(e, h2.events.DataReceived) and e.data == b"k=v" for e in evs)
    assert sum(isinstance(e, h2.events.StreamEnded) for e in evs) == 2
    server.send_headers(1, [(":status", "200"), ("content-type", "text/plain")])
    server.send_data(1, b"hello", end_stream=True)
    server.send_headers(3, [(":status", "201")], end_stream=True)
    back = ours.receive(server.data_to_send())
    heads = [e for e in back if type(e).__name__ == "H2FrameHeaders"]
    assert [(h.stream_id, h.status, h.end_stream) for h in heads] == [(1, 200, False), (3, 201, True)]
    assert heads[0].headers.items() == [("content-type", b"text/plain")]
    assert [e.data for e in back if type(e).__name__ == "H2FrameData"] == [b"hello"]


def test_our_server_responses_to_h2_client():
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    client.send_headers(1, [(":method", "GET"), (":authority", "a"), (":scheme", "https"),
                            (":path", "/")], end_stream=True)
    client.data_to_send()
    ours = H2Codec("server")
    big = HeaderMap([("x-big", "z" * 20000), ("server", "corvale")])
    wire = (ours.serialize_settings() + ours.serialize_response_headers(1, 103, HeaderMap([("link", "</s>")]))
            + ours.serialize_response_headers(1, 200, big, auto_date=True)
            + ours.serialize_data(1, b"body") + ours.serialize_trailers(1, HeaderMap([("x-t", "1")])))
    evs = client.receive_data(wire)
    info = [e for e in evs if isinstance(e, h2.events.InformationalResponseReceived)]
    resp = [e for e in evs if isinstance(e, h2.events.ResponseReceived)]
    trailers = [e for e in evs if isinstance(e, h2.events.TrailersReceived)]
    assert info[0].headers == [(b":status", b"103"), (b"link", b"</s>")]
    got = dict(resp[0].headers)
    assert got[b":status"] == b"200" and got[b"x-big"] == b"z" * 20000 and len(got[b"date"]) == 29
    assert trailers[0].headers == [(b"x-t", b"1")]
    assert any(isinstance(e, h2.events.StreamEnded) for e in evs)
