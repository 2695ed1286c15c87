"""A small HTTP/2 client (h2c, prior knowledge) on asyncio that drives corvale's H2Streams.

    python examples/h2_client.py URL [URL ...] [--repeat N] [--data FILE] [--trailer NAME=VALUE]

All requests share one connection and run at once (as many as the server's
SETTINGS_MAX_CONCURRENT_STREAMS allows). For each response it prints one line: the stream id,
the status, the body length and its SHA-256, and the trailers when there are any. With --data
every request is a POST of that file's bytes; --trailer adds request trailers.

How the driver and the state divide the work (see examples/h2_server.py for the server side):
    read pump     receive() and the recv_* methods; response heads, body chunks, resets and
                  window updates go to the per-stream handle
    send pump     take_pending() / write / credit_written()
    requests      try_claim_slot (waiting on H2_FLAG_SLOT_FREED), open_stream, send_data until
                  done, send_trailers; then read the response and release its bytes
"""

import argparse
import asyncio
import hashlib
import sys
from urllib.parse import urlsplit

from corvale._corvale import (
    H2_FLAG_CAPACITY,
    H2_FLAG_SLOT_FREED,
    H2_FLAG_WAKE,
    H2_HEADERS_HEAD,
    H2_HEADERS_TRAILERS,
    H2FrameData,
    H2FrameGoAway,
    H2FrameHeaders,
    H2FramePing,
    H2FrameRstStream,
    H2FrameSettings,
    H2FrameStreamError,
    H2FrameWindowUpdate,
    H2Stopped,
    H2StreamError,
    H2Streams,
    HeaderMap,
)

SETTINGS = dict(initial_window_size=1 << 20, connection_window=1 << 24, max_frame_size=1 << 14,
                max_header_list_size=1 << 16, max_send_buf_size=1 << 20)


class Exchange:
    """The per-stream handle: the response as it arrives, and the writer's wake-up."""

    def __init__(self):
        self.sid = None
        self.window = asyncio.Event()
        self.head = asyncio.get_running_loop().create_future()
        self.chunks = asyncio.Queue()  # (bytes, budgeted), None at the end, or an H2Stopped
        self.trailers = None


class Client(H2Streams):
    def __init__(self, *args, **kwargs):
        self.wake_pump = asyncio.Event()
        self.slot_freed = asyncio.Event()
        self.ready = asyncio.Event()

    def act(self, flags):
        if flags & H2_FLAG_WAKE:
            self.wake_pump.set()
        if flags & H2_FLAG_SLOT_FREED:
            self.slot_freed.set()
        if flags & H2_FLAG_CAPACITY:
            h = self.next_capacity_wake()
            if h is not None:
                h.window.set()

    def stop_all(self, pairs):
        for h, stop in pairs:
            h.window.set()
            h.chunks.put_nowait(stop)
            if not h.head.done():
                h.head.set_exception(ConnectionError(repr(stop)))


async def send_pump(conn, writer):
    while True:
        await conn.wake_pump.wait()
        conn.wake_pump.clear()
        view, stopping = conn.take_pending()
        if len(view):
            writer.write(view)
            await writer.drain()
        view.release()
        for h in conn.credit_written():
            h.window.set()
        if stopping:
            return


def dispatch(conn, ev):
    try:
        if isinstance(ev, H2FrameHeaders):
            v = conn.recv_headers(ev)
            conn.act(v.flags)
            if v.kind == H2_HEADERS_HEAD:
                v.handle.head.set_result(ev)
            elif v.kind == H2_HEADERS_TRAILERS:
                v.handle.trailers = ev.headers
            if v.eof:
                v.handle.chunks.put_nowait(None)
        elif isinstance(ev, H2FrameData):
            v = conn.recv_data(ev)
            conn.act(v.flags)
            if v.handle is not None:
                if v.payload:
                    v.handle.chunks.put_nowait((v.payload, v.budgeted))
                if v.eof:
                    v.handle.chunks.put_nowait(None)
        elif isinstance(ev, H2FrameSettings):
            initial, handles, flags = conn.recv_settings(ev)
            for h in handles:
                h.window.set()
            conn.act(flags)
            if initial:
                conn.ready.set()
        elif isinstance(ev, H2FramePing):
            conn.act(conn.recv_ping(ev))
        elif isinstance(ev, H2FrameGoAway):
            pairs, flags = conn.recv_go_away(ev)
            conn.stop_all(pairs)
            conn.act(flags)
        elif isinstance(ev, H2FrameWindowUpdate):
            for h in conn.recv_window_update(ev):
                h.window.set()
        elif isinstance(ev, H2FrameRstStream):
            r = conn.recv_reset(ev)
            if r is not None:
                h, stop, notify, flags = r
                conn.stop_all([(h, stop)])
                conn.act(flags)
        elif isinstance(ev, H2FrameStreamError):
            conn.act(conn.reset_on_error(ev.stream_id, ev.error_code).flags)
    except H2StreamError as e:
        v = conn.reset_on_error(e.args[0], e.args[1])
        if v.handle is not None:
            conn.stop_all([(v.handle, v.stop)])
        conn.act(v.flags)


async def read_pump(conn, reader):
    while True:
        data = await reader.read(65536)
        if not data:
            break
        for ev in conn.receive(data):
            dispatch(conn, ev)
        conn.act(conn.maybe_goaway_reply())
    conn.stop_all(conn.fail(message="connection closed by the server"))


async def send_body(conn, ex, data, end_stream):
    off = 0
    while True:
        ex.window.clear()
        v = conn.send_data(ex.sid, data, off, end_stream)
        if isinstance(v, H2Stopped):
            raise ConnectionError(repr(v))
        off += v.sent
        conn.act(v.flags)
        if v.done:
            return
        if v.sent == 0:
            await ex.window.wait()


async def request(conn, url, body=None, trailers=None):
    ex = Exchange()
    while not conn.try_claim_slot():
        conn.slot_freed.clear()
        await conn.slot_freed.wait()
    method = "POST" if body is not None else "GET"
    fields = HeaderMap({"user-agent": "corvale-example"})
    if trailers:
        fields.add("te", "trailers")
    sid = conn.open_stream(method, url, fields, body is None, False, ex)
    if sid is None:
        raise ConnectionError("the connection is closed")
    ex.sid = sid
    conn.wake_pump.set()
    if body is not None:
        await send_body(conn, ex, body, not trailers)
        if trailers:
            conn.act(conn.send_trailers(sid, HeaderMap(trailers)).flags)
    head = await ex.head
    data, digest = 0, hashlib.sha256()
    while True:
        item = await ex.chunks.get()
        if item is None:
            break
        if isinstance(item, H2Stopped):
            raise ConnectionError(f"stream {sid} stopped: {item!r}")
        chunk, budgeted = item
        data += len(chunk)
        digest.update(chunk)
        conn.act(conn.release_capacity(sid, len(chunk)))
        if budgeted:
            conn.release_data_frame(sid, len(chunk))
    return sid, head.status, data, digest.hexdigest(), ex.trailers


async def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("urls", nargs="+")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--data", default=None)
    p.add_argument("--trailer", action="append", default=[])
    args = p.parse_args(argv)
    u = urlsplit(args.urls[0])
    reader, writer = await asyncio.open_connection(u.hostname, u.port or 80)
    conn = Client("client", **SETTINGS)
    conn.begin()
    pump = asyncio.create_task(send_pump(conn, writer))
    read = asyncio.create_task(read_pump(conn, reader))
    conn.store_task_handles(read, pump)
    conn.wake_pump.set()
    await conn.ready.wait()
    body = open(args.data, "rb").read() if args.data else None
    trailers = [tuple(t.split("=", 1)) for t in args.trailer]
    jobs = [request(conn, url, body, trailers) for url in args.urls for _ in range(args.repeat)]
    failed = 0
    for r in await asyncio.gather(*jobs, return_exceptions=True):
        if isinstance(r, BaseException):
            failed += 1
            print("error", r)
            continue
        sid, status, n, digest, tr = r
        extra = " trailers=" + ",".join(f"{k}={v.decode()}" for k, v in tr.items()) if tr else ""
        print(f"stream {sid} status {status} bytes {n} sha256 {digest}{extra}")
    conn.act(conn.send_goaway(0))
    conn.stop_pump()
    conn.wake_pump.set()
    await conn.take_pump_handle()
    writer.close()
    conn.take_read_handle().cancel()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
