"""A small asyncio HTTP/2 client on corvale's H2Streams (h2c: cleartext HTTP/2 with prior
knowledge). All the requests to one origin share one connection and run at once, as many as
the server's SETTINGS_MAX_CONCURRENT_STREAMS allows; the others wait for a slot.

    python -P examples/h2_client.py [--data FILE] [--repeat N] http://127.0.0.1:8080/ [...]

With --data every request is a POST of the file's bytes. SIGINT or SIGTERM closes gracefully:
the requests in flight run to their end, those still waiting for a stream slot are not sent. Bodies given to `request` may be bytes,
or an iterable or async iterable of bytes chunks, optionally followed by trailers.

Per request: `try_claim_slot` takes a concurrency slot (or waits until H2_FLAG_SLOT_FREED),
`open_stream` allocates the stream id and queues the HEADERS in one step, a writer task sends
the body under flow control, and the response head, body and trailers arrive through the read
pump (examples/h2_driver.py) on the stream's handle.
"""

import argparse
import asyncio
import signal
import sys
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from h2_driver import Connection, Stream, StreamReset  # noqa: E402

from corvale._corvale import ConnectionClosedError, HeaderMap, uri_parts  # noqa: E402

MAX_BODY = 256 << 20  # largest response body read
CONNECT_TIMEOUT = 10.0


@dataclass
class Response:
    status: int
    headers: HeaderMap
    body: bytes
    trailers: HeaderMap | None
    stream_id: int = field(repr=False)


class ClientConnection(Connection):
    """One HTTP/2 connection to one origin; `request` may run many times at once."""

    def __new__(cls, reader, writer, authority, **settings):
        return super().__new__(cls, "client", reader, writer, **settings)

    def __init__(self, reader, writer, authority, **settings):
        super().__init__("client", reader, writer)
        self.authority = authority
        self.closing = False  # no new stream: the requests in flight finish

    def begin_close(self):
        self.closing = True
        self.wake_slot_waiters()  # the requests waiting for a slot give up

    async def request(self, method, target, headers=None, body=None, trailers=None):
        while self.closing or not self.try_claim_slot():
            if self.closing:
                raise ConnectionClosedError("client closing")
            if self.is_closed():
                raise self.conn_error() or ConnectionClosedError("connection closed")
            await self.wait_slot_change()
        stream = Stream(self)
        end = body is None and trailers is None
        sid = self.open_stream(method, target, headers, end, method == "HEAD", stream,
                               scheme="http", authority=self.authority)
        if sid is None:  # the connection failed or the server sent GOAWAY meanwhile
            raise self.conn_error() or ConnectionClosedError("connection closed")
        stream.sid = sid
        self.wake_pump()
        writer = None
        if not end:
            writer = self.loop.create_task(self.send_chunks(stream, body, trailers))
        try:
            head = await stream.read_head()
            data = await stream.read_all(MAX_BODY)
            if writer is not None:
                try:
                    await writer
                except StreamReset:
                    # A server that answered before it read the whole body ends the upload
                    # with RST_STREAM(NO_ERROR): the response stands.
                    pass
        except BaseException:
            if writer is not None and not writer.done():
                writer.cancel()
                await asyncio.gather(writer, return_exceptions=True)
            self.notify_reset(self.aclose_body(sid))
            raise
        return Response(head.status, head.headers, data, stream.trailers, sid)


async def connect(host, port, **settings):
    """A connection whose handshake is done: the server's SETTINGS are in force."""
    reader, writer = await asyncio.open_connection(host, port)
    conn = ClientConnection(reader, writer, f"{host}:{port}", **settings)
    conn.start()
    ready = asyncio.ensure_future(conn.peer_ready.wait())
    done = asyncio.ensure_future(conn.done.wait())
    try:
        await asyncio.wait((ready, done), timeout=CONNECT_TIMEOUT,
                           return_when=asyncio.FIRST_COMPLETED)
    finally:
        ready.cancel()
        done.cancel()
    if not conn.peer_ready.is_set():
        error = conn.conn_error()
        await conn.aclose()
        raise error or ConnectionClosedError("no SETTINGS from the server")
    return conn


class Client:
    """One connection per origin (host, port), opened on first use."""

    def __init__(self):
        self._conns = {}
        self._opening = {}
        self.closing = False

    async def request(self, method, url, headers=None, body=None, trailers=None):
        scheme, host, port, _ = uri_parts(url)
        if scheme != "http":
            raise ValueError(f"only http:// URLs are supported: {url!r}")
        parts = urllib.parse.urlsplit(url)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        if self.closing:
            raise ConnectionClosedError("client closing")
        conn = await self._connection(host, port)
        return await conn.request(method, target, headers, body, trailers)

    async def _connection(self, host, port):
        key = (host, port)
        conn = self._conns.get(key)
        if conn is not None and not conn.is_closed():
            return conn
        opening = self._opening.get(key)
        if opening is None:
            opening = self._opening[key] = asyncio.ensure_future(connect(host, port))
        try:
            conn = await asyncio.shield(opening)
        finally:
            self._opening.pop(key, None)
        old, self._conns[key] = self._conns.get(key), conn
        if old is not None and old is not conn:
            await old.aclose()
        return conn

    def begin_close(self):
        """Graceful close: requests not yet sent fail, the ones in flight run to their end."""
        self.closing = True
        for conn in self._conns.values():
            conn.begin_close()

    async def aclose(self):
        conns, self._conns = list(self._conns.values()), {}
        for conn in conns:
            await conn.aclose()


async def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("urls", nargs="+")
    p.add_argument("--data", type=Path, help="POST this file's bytes")
    p.add_argument("--repeat", type=int, default=1, help="send each request N times at once")
    args = p.parse_args(argv)
    body = args.data.read_bytes() if args.data else None
    method = "POST" if body is not None else "GET"
    client = Client()
    started = time.monotonic()

    def interrupted():
        print("interrupted: the requests in flight finish, the others are not sent",
              file=sys.stderr, flush=True)
        client.begin_close()

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, interrupted)
    try:
        jobs = [(url, client.request(method, url, body=body))
                for url in args.urls for _ in range(args.repeat)]
        results = await asyncio.gather(*(job for _, job in jobs), return_exceptions=True)
    finally:
        await client.aclose()
    failed = 0
    for (url, _), r in zip(jobs, results):
        if isinstance(r, BaseException):
            failed += 1
            print(f"{url}: failed: {r!r}")
            continue
        print(f"{url}: {r.status}, {len(r.body)} bytes on stream {r.stream_id}"
              + (f", {len(r.trailers)} trailer(s)" if r.trailers is not None else ""))
        if args.repeat == 1:
            for name, value in r.headers.items():
                print(f"  {name}: {value.decode('latin-1')}")
    print(f"{len(jobs) - failed} of {len(jobs)} request(s) in {time.monotonic() - started:.2f}s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
