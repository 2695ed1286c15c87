"""A small HTTP/2 server on asyncio that drives corvale's H2Streams (h2c: cleartext HTTP/2 with
prior knowledge, as `curl --http2-prior-knowledge`, `nghttp` and `h2load` speak it).

    python -P examples/h2_server.py [--host 127.0.0.1] [--port 8080] [--lifetime SECONDS]
                                    [--max-streams N] [--stream-window BYTES]
                                    [--connection-window BYTES] [--quiet]

It prints "listening on HOST:PORT" once it accepts connections, logs one line per connection
event to standard error (per request too unless --quiet), and shuts down gracefully on SIGINT or
SIGTERM (or after --lifetime seconds): every connection gets a GOAWAY announcing the end and a
PING; once the client has acknowledged it, the final GOAWAY names the last request served, the
requests in flight complete, and the server exits.

Routes:
    GET  /             a short text
    GET  /bytes?n=N    N bytes (a response body far larger than any window)
    GET  /trailers     a short text followed by trailers
    POST /echo         the request body sent back, with trailers: x-body-length,
                       x-body-sha256 and, for every request trailer T, x-echo-T
    POST /sha256       reads the body and answers "LENGTH SHA256"
    anything else      404

The connection machinery (pumps, writers, readers, flow control) is examples/h2_driver.py; this
file is the server's part: a task per request, the response, and the shutdown.
"""

import argparse
import asyncio
import hashlib
import signal
import sys
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))

from h2_driver import INTERNAL_ERROR, SETTINGS, Connection, StreamReset  # noqa: E402

from corvale._corvale import HeaderMap  # noqa: E402

MAX_BODY = 64 << 20  # largest request body read
MAX_BYTES = 256 << 20  # largest /bytes response
SHUTDOWN_GRACE = 5.0
PATTERN = bytes(range(256)) * 256  # 64 KiB, repeated for /bytes


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Response:
    __slots__ = ("status", "headers", "body", "trailers")

    def __init__(self, status, body=b"", *, trailers=None, content_type="text/plain"):
        self.status = status
        self.headers = HeaderMap({"content-type": content_type, "server": "corvale-example"})
        if isinstance(body, bytes):
            self.headers["content-length"] = str(len(body))
        self.body = body
        self.trailers = trailers


# send_response_head copies the header map: one response object serves every request for "/".
HELLO = Response(200, b"hello from corvale\n")


def pattern_chunks(n):
    while n > 0:
        piece = PATTERN[:n]
        n -= len(piece)
        yield piece


# ---- the application ------------------------------------------------------------------------

async def app(stream):
    head = stream.head
    method = head.method
    if head.path == "/" and method in ("GET", "HEAD"):
        return HELLO
    url = urlsplit(head.path or "/")
    if method == "GET" and url.path == "/bytes":
        n = min(int(parse_qs(url.query).get("n", ["1048576"])[0]), MAX_BYTES)
        resp = Response(200, pattern_chunks(n), content_type="application/octet-stream")
        resp.headers["content-length"] = str(n)
        return resp
    if method == "GET" and url.path == "/trailers":
        return Response(200, b"trailers follow\n",
                        trailers=HeaderMap({"x-checksum": "abc", "x-served-by": "corvale"}))
    if method in ("POST", "PUT") and url.path == "/echo":
        body = await stream.read_all(MAX_BODY)
        trailers = HeaderMap({"x-body-length": str(len(body)),
                              "x-body-sha256": hashlib.sha256(body).hexdigest()})
        for name, value in (stream.trailers.items() if stream.trailers is not None else ()):
            trailers.add("x-echo-" + name, value)
        return Response(200, body, trailers=trailers, content_type="application/octet-stream")
    if method in ("POST", "PUT") and url.path == "/sha256":
        body = await stream.read_all(MAX_BODY)
        return Response(200, b"%d %s\n" % (len(body), hashlib.sha256(body).hexdigest().encode()))
    return Response(404, b"not found\n")


# ---- one connection ---------------------------------------------------------------------------

class ServerConnection(Connection):
    """A server connection: every request the peer opens runs as its own task."""

    def __init__(self, role, reader, writer, *, number, quiet, **settings):
        super().__init__(role, reader, writer)
        self.number, self.quiet = number, quiet
        self.requests = 0
        self.tasks = set()

    def __new__(cls, role, reader, writer, *, number, quiet, **settings):
        return super().__new__(cls, role, reader, writer, **settings)

    def on_request(self, stream):
        self.requests += 1
        # Eager: a request answered without waiting is served before the next frame is read.
        task = asyncio.eager_task_factory(self.loop, self.serve(stream))
        if not task.done():
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    async def serve(self, stream):
        self.accepted(stream.sid)
        head = stream.head
        try:
            resp = await app(stream)
            bodiless = head.method == "HEAD" or (resp.body == b"" and resp.trailers is None)
            verdict = self.send_response_head(stream.sid, resp.status, resp.headers, bodiless)
            if verdict.stopped is not None:
                raise StreamReset(stream.sid, verdict.stopped)
            self.after_send(verdict)
            if not bodiless:
                await self.send_chunks(stream, resp.body, resp.trailers)
            if not self.quiet:
                log(f"conn {self.number}: stream {stream.sid} {head.method} {head.path} "
                    f"-> {resp.status}")
        except StreamReset as e:
            if not self.quiet:
                log(f"conn {self.number}: stream {stream.sid} {head.method} {head.path} "
                    f"stopped ({e.stop!r})")
        except Exception as e:  # an application fault ends this stream, not the connection
            log(f"conn {self.number}: stream {stream.sid}: error {e!r}")
            self.notify_reset(self.reset_stream(stream.sid, INTERNAL_ERROR))


class Server:
    def __init__(self, host, port, quiet, **settings):
        self.host, self.port, self.quiet, self.settings = host, port, quiet, settings
        self.connections = {}  # ServerConnection -> its task
        self.count = 0
        self.listener = None

    async def start(self):
        self.listener = await asyncio.start_server(self.serve, self.host, self.port)
        self.port = self.listener.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        self.count += 1
        conn = ServerConnection("server", reader, writer, number=self.count, quiet=self.quiet,
                                **self.settings)
        self.connections[conn] = asyncio.current_task()
        log(f"conn {conn.number}: open")
        try:
            conn.start()
            await conn.done.wait()
            error = conn.conn_error()
            log(f"conn {conn.number}: closed after {conn.requests} request(s)"
                + (f" ({error!r})" if error is not None else ""))
        finally:
            await self.close(conn)
            del self.connections[conn]

    async def close(self, conn):
        await conn.wait_writers(SHUTDOWN_GRACE)
        if conn.tasks:
            _, pending = await asyncio.wait(list(conn.tasks), timeout=SHUTDOWN_GRACE)
            for task in pending:
                task.cancel()
        await conn.aclose()

    async def shutdown(self):
        """Stops accepting; each connection completes what its client sent before the GOAWAY."""
        log(f"shutting down ({len(self.connections)} open connection(s))")
        self.listener.close()
        for conn in list(self.connections):
            conn.on_flags(conn.begin_graceful_shutdown())
        tasks = list(self.connections.values())
        if tasks:
            _, pending = await asyncio.wait(tasks, timeout=SHUTDOWN_GRACE)
            for conn, task in list(self.connections.items()):
                if task in pending:  # a client that does not answer the PING: close under it
                    conn.close_with(ConnectionError("server shutting down"))
            if pending:
                await asyncio.wait(pending, timeout=SHUTDOWN_GRACE)
        try:
            await asyncio.wait_for(self.listener.wait_closed(), SHUTDOWN_GRACE)
        except TimeoutError:
            pass
        log("stopped")


async def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--max-streams", type=int, default=256,
                   help="concurrent streams a client may open on one connection")
    p.add_argument("--stream-window", type=int, default=SETTINGS["initial_window_size"],
                   help="receive window of each stream (SETTINGS_INITIAL_WINDOW_SIZE)")
    p.add_argument("--connection-window", type=int, default=SETTINGS["connection_window"],
                   help="receive window of the connection")
    p.add_argument("--lifetime", type=float, default=None,
                   help="shut down by itself after this many seconds")
    p.add_argument("--quiet", action="store_true", help="no log line per request")
    args = p.parse_args(argv)

    server = Server(args.host, args.port, args.quiet, max_concurrent_streams=args.max_streams,
                    initial_window_size=args.stream_window,
                    connection_window=args.connection_window)
    await server.start()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.lifetime is not None:
        loop.call_later(args.lifetime, stop.set)
    print(f"listening on {args.host}:{server.port}", flush=True)
    await stop.wait()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
