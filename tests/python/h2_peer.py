"""An independent HTTP/2 peer for the H2Streams tests: frames built and read by hyperframe."""

from hyperframe.frame import (
    DataFrame,
    Frame,
    GoAwayFrame,
    HeadersFrame,
    PingFrame,
    RstStreamFrame,
    SettingsFrame,
    WindowUpdateFrame,
)

from corvale._corvale import H2_PREFACE, H2Streams

DEFAULTS = dict(initial_window_size=65535, connection_window=65535, max_frame_size=16384,
                max_header_list_size=16384, max_send_buf_size=65536)


def make(role="client", cls=H2Streams, **kw):
    return cls(role, **{**DEFAULTS, **kw})


def parse(data, preface=False):
    """Our bytes as hyperframe frames (after the client preface when `preface`)."""
    data = bytes(data)
    if preface:
        assert data[:24] == H2_PREFACE
        data = data[24:]
    out = []
    while data:
        f, length = Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        out.append(f)
        data = data[9 + length:]
    return out


def sent(s, preface=False):
    """Takes what `s` queued and reads it back."""
    view, _ = s.take_pending()
    return parse(view, preface)


def settings(ack=False, **values):
    f = SettingsFrame(0, flags=["ACK"] if ack else [])
    for name, v in values.items():
        f.settings[getattr(SettingsFrame, name.upper())] = v
    return f.serialize()


def ping(payload=b"12345678", ack=False):
    return PingFrame(0, opaque_data=payload, flags=["ACK"] if ack else []).serialize()


def goaway(last, code=0, debug=b""):
    return GoAwayFrame(0, last_stream_id=last, error_code=code, additional_data=debug).serialize()


def window_update(sid, inc):
    return WindowUpdateFrame(sid, window_increment=inc).serialize()


def rst(sid, code):
    return RstStreamFrame(sid, error_code=code).serialize()


def data(sid, payload, end=False, pad=0):
    f = DataFrame(sid, data=payload, flags=(["END_STREAM"] if end else []) + (["PADDED"] if pad else []))
    if pad:
        f.pad_length = pad
    return f.serialize()


def headers(sid, block, end=False):
    f = HeadersFrame(sid, data=block, flags=["END_HEADERS"] + (["END_STREAM"] if end else []))
    return f.serialize()


def event(s, wire):
    """The one event `wire` decodes to on `s`."""
    evs = s.receive(wire)
    assert len(evs) == 1, evs
    return evs[0]


def server(**kw):
    """A server whose decoder has seen the client preface."""
    s = make("server", **kw)
    assert s.receive(H2_PREFACE) == []
    return s


def request_block(encoder, path="/", method="GET", extra=()):
    return encoder.encode([(":method", method), (":scheme", "http"), (":authority", "x"),
                           (":path", path), *extra])
