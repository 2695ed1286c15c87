"""A small HTTP/2 server (h2c, prior knowledge) on asyncio that drives corvale's H2Streams.

    python examples/h2_server.py [--host 127.0.0.1] [--port 8443] [--lifetime SECONDS]

It prints "listening on HOST:PORT" once it accepts connections and shuts down gracefully on
SIGINT or SIGTERM (or after --lifetime seconds): every connection gets the two-phase GOAWAY,
streams in flight complete, then it exits.

Routes:
    GET  /             a short text
    GET  /big?n=N      N bytes of body (far larger than the windows, if you like)
    POST /echo         reads the body and answers with its length and SHA-256; request
                       trailers, when sent, come back as response trailers
    anything else      404

How the driver and the state divide the work: the state decides, the driver does the I/O.
    read pump     receive() the bytes read, hand each event to its recv_* method, act on the
                  verdict (start a handler, queue a body chunk, wake a writer), reset the
                  streams the state reports, fail the connection on a connection error
    send pump     take_pending() a batch, write it, credit_written() to wake the writers
    handlers      send_response_head / send_data / send_trailers; a writer that gets nothing
                  queued waits for its stream's window event
    shutdown      begin_graceful_shutdown(); the peer's PING acknowledgement starts phase 2;
                  the connection closes when no stream is left
"""

import argparse
import asyncio
import hashlib
import signal
import sys
from urllib.parse import parse_qs, urlsplit

from corvale._corvale import (
    H2_FLAG_CAPACITY,
    H2_FLAG_CONN_DONE,
    H2_FLAG_STOP_ACCEPTING,
    H2_FLAG_WAKE,
    H2_HEADERS_OPENED,
    H2_HEADERS_TRAILERS,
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

READ_SIZE = 65536
SETTINGS = dict(initial_window_size=1 << 20, connection_window=1 << 24, max_frame_size=1 << 14,
                max_header_list_size=1 << 16, max_send_buf_size=1 << 20,
                max_concurrent_streams=256)


class Stream:
    """The per-stream handle the state keeps: the body chunks received, the writer's wake-up."""

    def __init__(self, sid):
        self.sid = sid
        self.chunks = asyncio.Queue()  # (bytes, budgeted), None at the end, or an H2Stopped
        self.window = asyncio.Event()  # set when the writer may try again
        self.trailers = None
        self.stop = None


class Connection(H2Streams):
    def __init__(self, *args, **kwargs):
        self.wake_pump = asyncio.Event()
        self.done = asyncio.Event()
        self.handlers = set()

    def act(self, flags):
        if flags & H2_FLAG_WAKE:
            self.wake_pump.set()
        if flags & H2_FLAG_CAPACITY:
            h = self.next_capacity_wake()
            if h is not None:
                h.window.set()
        if flags & (H2_FLAG_CONN_DONE | H2_FLAG_STOP_ACCEPTING):
            self.done.set()

    def wake(self, handles):
        for h in handles:
            h.window.set()


async def read_body(conn, stream):
    body = bytearray()
    while True:
        item = await stream.chunks.get()
        if item is None:
            return bytes(body)
        if isinstance(item, H2Stopped):
            raise ConnectionError(f"stream {stream.sid} stopped: {item!r}")
        chunk, budgeted = item
        body += chunk
        conn.act(conn.release_capacity(stream.sid, len(chunk)))
        if budgeted:
            conn.release_data_frame(stream.sid, len(chunk))


async def send_body(conn, stream, data, end_stream):
    off = 0
    while True:
        stream.window.clear()
        v = conn.send_data(stream.sid, data, off, end_stream)
        if isinstance(v, H2Stopped):
            return False
        off += v.sent
        conn.act(v.flags)
        if v.reader_stop is not None and v.handle is not None:
            v.handle.chunks.put_nowait(v.reader_stop)
        if v.done:
            return True
        if v.sent == 0:
            await stream.window.wait()


async def handle(conn, stream, head):
    path = urlsplit(head.path or "/")
    status, body, trailers = 200, b"", None
    try:
        if head.method == "GET" and path.path == "/":
            body = b"hello from corvale over HTTP/2\n"
        elif head.method == "GET" and path.path == "/big":
            n = int(parse_qs(path.query).get("n", ["1048576"])[0])
            body = b"x" * n
        elif head.method == "POST" and path.path == "/echo":
            data = await read_body(conn, stream)
            body = b"%d %s\n" % (len(data), hashlib.sha256(data).hexdigest().encode())
            trailers = stream.trailers
        else:
            await read_body(conn, stream)
            status, body = 404, b"not found\n"
    except ConnectionError:
        return
    fields = HeaderMap({"content-type": "text/plain", "content-length": str(len(body))})
    v = conn.send_response_head(stream.sid, status, fields, not body and trailers is None)
    if v.stopped is not None:
        return
    conn.act(v.flags)
    if body and not await send_body(conn, stream, body, trailers is None):
        return
    if trailers is not None:
        conn.act(conn.send_trailers(stream.sid, trailers).flags)


class Server:
    def __init__(self, host, port):
        self.host, self.port = host, port
        self.conns = set()
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self.serve, self.host, self.port)
        self.port = self.server.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        conn = Connection("server", **SETTINGS)
        self.conns.add(conn)
        conn.begin()
        pump = asyncio.create_task(self.send_pump(conn, writer))
        read = asyncio.create_task(self.read_pump(conn, reader))
        conn.store_task_handles(read, pump)
        conn.wake_pump.set()
        done = asyncio.create_task(conn.done.wait())
        await asyncio.wait([read, done], return_when=asyncio.FIRST_COMPLETED)
        done.cancel()
        await self.close(conn, writer)

    async def close(self, conn, writer):
        for h, stop in conn.fail():
            h.stop = stop
            h.window.set()
            h.chunks.put_nowait(stop)
        # The pump writes what is still queued (a final GOAWAY, say), then exits.
        conn.stop_pump()
        conn.wake_pump.set()
        read, pump = conn.take_read_handle(), conn.take_pump_handle()
        if read is not None and not read.done():
            read.cancel()
        if pump is not None:
            try:
                await asyncio.wait_for(pump, 2)
            except (asyncio.TimeoutError, ConnectionError):
                pass
        for task in list(conn.handlers):
            task.cancel()
        writer.close()
        self.conns.discard(conn)

    async def send_pump(self, conn, writer):
        while True:
            await conn.wake_pump.wait()
            conn.wake_pump.clear()
            view, stopping = conn.take_pending()
            if len(view):
                writer.write(view)
                try:
                    await writer.drain()
                except ConnectionError:
                    return
            view.release()
            conn.wake(conn.credit_written())
            if stopping:
                return

    async def read_pump(self, conn, reader):
        head = await reader.readexactly(24)
        if conn.prime(head) is not True:
            return
        while True:
            data = await reader.read(READ_SIZE)
            if not data:
                return
            try:
                events = conn.receive(data)
                for ev in events:
                    self.dispatch(conn, ev)
                conn.act(conn.maybe_goaway_reply())
            except (H2ProtocolError, H2FlowControlError) as e:
                reason = e.args[0] if isinstance(e, H2ProtocolError) else 3
                conn.act(conn.send_goaway(reason if reason is not None else 1))
                return
            if conn.shutdown_final and conn.num_streams == 0:
                conn.done.set()

    def dispatch(self, conn, ev):
        try:
            if isinstance(ev, H2FrameHeaders):
                v = conn.recv_headers(ev, Stream(ev.stream_id))
                conn.act(v.flags)
                if v.kind == H2_HEADERS_OPENED:
                    conn.accepted(ev.stream_id)
                    task = asyncio.create_task(handle(conn, v.handle, ev))
                    conn.handlers.add(task)
                    task.add_done_callback(conn.handlers.discard)
                elif v.kind == H2_HEADERS_TRAILERS:
                    v.handle.trailers = ev.headers
                if v.eof:
                    v.handle.chunks.put_nowait(None)
            elif isinstance(ev, H2FrameData):
                v = conn.recv_data(ev)
                conn.act(v.flags)
                if v.payload is not None and v.handle is not None:
                    if v.payload:
                        v.handle.chunks.put_nowait((v.payload, v.budgeted))
                    if v.eof:
                        v.handle.chunks.put_nowait(None)
            elif isinstance(ev, H2FrameSettings):
                _, handles, flags = conn.recv_settings(ev)
                conn.wake(handles)
                conn.act(flags)
            elif isinstance(ev, H2FramePing):
                conn.act(conn.recv_ping(ev))
            elif isinstance(ev, H2FrameGoAway):
                pairs, flags = conn.recv_go_away(ev)
                conn.act(flags)
            elif isinstance(ev, H2FrameWindowUpdate):
                conn.wake(conn.recv_window_update(ev))
            elif isinstance(ev, H2FrameRstStream):
                r = conn.recv_reset(ev)
                if r is not None:
                    h, stop, notify, flags = r
                    h.stop = stop
                    h.window.set()
                    if notify:
                        h.chunks.put_nowait(stop)
                    conn.act(flags)
            elif isinstance(ev, H2FrameStreamError):
                conn.act(conn.reset_on_error(ev.stream_id, ev.error_code).flags)
        except H2StreamError as e:
            v = conn.reset_on_error(e.args[0], e.args[1])
            if v.handle is not None:
                v.handle.chunks.put_nowait(v.stop)
                v.handle.window.set()
            conn.act(v.flags)

    async def shutdown(self):
        self.server.close()
        for conn in list(self.conns):
            conn.act(conn.begin_graceful_shutdown())
        deadline = asyncio.get_running_loop().time() + 5
        while self.conns and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.05)


async def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8443)
    p.add_argument("--lifetime", type=float, default=None)
    args = p.parse_args(argv)
    server = Server(args.host, args.port)
    await server.start()
    print(f"listening on {args.host}:{server.port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.lifetime:
        loop.call_later(args.lifetime, stop.set)
    await stop.wait()
    await server.shutdown()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
