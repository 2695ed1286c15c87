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

How the driver and the state divide the work: the state decides, the driver does the I/O
(the pumps, the dispatch of events and the body writer and reader are in h2_driver.py).
    handlers      a request stream opened by the peer gets a task: it reads the body, then
                  send_response_head / send_data / send_trailers
    shutdown      begin_graceful_shutdown(); the peer's PING acknowledgement starts phase 2;
                  the connection closes when no stream is left (H2_FLAG_STOP_ACCEPTING)
"""

import argparse
import asyncio
import hashlib
import signal
import sys
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).parent))
from h2_driver import Driven, StreamHandle, body_chunks, send_body, send_pump  # noqa: E402

from corvale._corvale import (  # noqa: E402
    H2_FLAG_CONN_DONE,
    H2_FLAG_STOP_ACCEPTING,
    H2FlowControlError,
    H2ProtocolError,
    HeaderMap,
)

READ_SIZE = 65536
SETTINGS = dict(initial_window_size=1 << 20, connection_window=1 << 24, max_frame_size=1 << 14,
                max_header_list_size=1 << 16, max_send_buf_size=1 << 20,
                max_concurrent_streams=256)


class Connection(Driven):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.done = asyncio.Event()
        self.handlers = set()

    def on_flags(self, flags):
        if flags & (H2_FLAG_CONN_DONE | H2_FLAG_STOP_ACCEPTING):
            self.done.set()

    def new_stream(self, ev):
        return StreamHandle(ev.stream_id)

    def on_opened(self, stream, ev):
        self.accepted(ev.stream_id)
        task = asyncio.create_task(handle(self, stream, ev))
        self.handlers.add(task)
        task.add_done_callback(self.handlers.discard)


async def read_body(conn, stream):
    body = bytearray()
    async for chunk in body_chunks(conn, stream):
        body += chunk
    return bytes(body)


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
        pump = asyncio.create_task(send_pump(conn, writer))
        read = asyncio.create_task(self.read_pump(conn, reader))
        conn.store_task_handles(read, pump)
        conn.wake_pump.set()
        done = asyncio.create_task(conn.done.wait())
        await asyncio.wait([read, done], return_when=asyncio.FIRST_COMPLETED)
        done.cancel()
        await self.close(conn, writer)

    async def close(self, conn, writer):
        conn.stop_streams(conn.fail())
        # The pump writes what is still queued (a final GOAWAY, say), then exits.
        conn.stop_pump()
        conn.wake_pump.set()
        read, pump = conn.take_read_handle(), conn.take_pump_handle()
        if pump is not None:
            try:
                await asyncio.wait_for(pump, 5)
            except (asyncio.TimeoutError, ConnectionError):
                pass
        # Half-close and let the peer hang up: closing with its last frames unread would reset
        # the connection and lose what it has not read yet.
        if read is not None and not read.done():
            try:
                if writer.can_write_eof():
                    writer.write_eof()
                await asyncio.wait_for(read, 2)
            except (asyncio.TimeoutError, OSError):
                read.cancel()
        for task in list(conn.handlers):
            task.cancel()
        writer.close()
        self.conns.discard(conn)

    async def read_pump(self, conn, reader):
        head = await reader.readexactly(24)
        if conn.prime(head) is not True:
            return
        while True:
            try:
                data = await reader.read(READ_SIZE)
            except ConnectionError:
                return
            if not data:
                return
            try:
                events = conn.receive(data)
                for ev in events:
                    conn.dispatch(ev)
                conn.act(conn.maybe_goaway_reply())
            except (H2ProtocolError, H2FlowControlError) as e:
                reason = e.args[0] if isinstance(e, H2ProtocolError) else 3
                conn.act(conn.send_goaway(reason if reason is not None else 1))
                return
            if conn.shutdown_final and conn.num_streams == 0:
                conn.done.set()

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
