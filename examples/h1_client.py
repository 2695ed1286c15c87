"""A small asyncio HTTP/1.1 client on corvale's sans-I/O core.

H1Codec encodes the requests and parses the responses; H1ClientState, subclassed here as
`Connection`, decides every step of a connection: the claim of the connection for one exchange,
what to write with, the idle watcher that notices a server closing a kept-alive connection (or
sending bytes nobody asked for), the hand-off of the watcher's read to the next response, and
whether the connection may be reused once the response is in. This file only moves bytes and
tasks around those decisions.

    python -P examples/h1_client.py http://127.0.0.1:8080/ [more URLs ...]

Plain http:// only. Bodies: bytes (sent with a Content-Length) or an iterable / async iterable
of bytes chunks (sent chunked, optionally ending with trailers).
"""

import asyncio
import sys
import urllib.parse
from dataclasses import dataclass, field

from corvale._corvale import (
    H1_WATCH_IDLE_BYTES,
    H1_WATCH_IDLE_EOF,
    H1_WATCH_IDLE_ERROR,
    ConnectionClosedError,
    H1BodyDecoder,
    H1ClientState,
    H1Codec,
    H1IncompleteMessageError,
    H1UnexpectedMessageError,
    HeaderMap,
    uri_parts,
)

READ_SIZE = 65536


@dataclass
class Response:
    status: int
    headers: HeaderMap
    body: bytes
    trailers: HeaderMap | None
    http10: bool
    reused: bool  # the connection stays open for the next request
    connection: "Connection" = field(repr=False)
    raw: bytes = field(default=b"", repr=False)  # every byte read for it, when recording


class NotSent(Exception):
    """The connection was closed before the request went out; another connection may take it."""


class Connection(H1ClientState):
    """One HTTP/1.1 connection over asyncio streams. The transport the state hands out to be
    closed is the StreamWriter."""

    def __new__(cls, reader, writer, *, record=False):
        return super().__new__(cls, H1Codec(), writer)

    def __init__(self, reader, writer, *, record=False):
        self.reader = reader
        self.record = record
        self.handoffs = 0  # responses whose first read was the idle watcher's

    # ---- one exchange (the caller has claimed the connection with try_begin_exchange) -------

    async def exchange(self, method, target, headers, body=None, trailers=None):
        try:
            return await self._exchange(method, target, headers, body, trailers)
        except NotSent:
            raise
        except BaseException as e:
            self._abort(e)
            raise
        finally:
            if self.end_exchange():
                self._arm_watcher()

    async def _exchange(self, method, target, headers, body, trailers):
        writer, watcher_done = self.begin_send()
        if writer is None:
            raise NotSent()
        self.exchange_started()
        codec = self.codec
        framing = {}
        if isinstance(body, (bytes, bytearray, memoryview)):
            framing["content_length"] = len(body)
        elif body is not None:
            framing["chunked"] = True
        writer.write(codec.serialize_request(method, target, headers, http10=self.peer_http10,
                                             **framing))
        body_task = asyncio.get_running_loop().create_task(self._send_body(writer, body, trailers))
        refused = self.store_writer(body_task)
        if refused is not None:
            refused.cancel()
            raise ConnectionClosedError("connection error")

        raw = bytearray()
        first = None
        if watcher_done is not None:
            # The watcher's read was in flight when the request started: it is the first read
            # of the response.
            await watcher_done.wait()
            handle, first, error = self.take_watcher_handoff()
            self.handoffs += first is not None
            if handle is not None:
                await asyncio.gather(handle, return_exceptions=True)
            if error is not None:
                raise ConnectionClosedError("connection error") from error

        head = None
        while head is None:
            data = first if first is not None else await self.reader.read(READ_SIZE)
            first = None
            if self.record:
                raw += data
            if not data:
                raise H1IncompleteMessageError("connection closed before message completed")
            head = codec.receive_head(data)

        decoder = H1BodyDecoder(head.body_kind, head.content_length or 0)
        codec.take_body_into(decoder)
        chunks = []
        while True:
            piece = decoder.decode()
            if piece is not None:
                chunks.append(piece)
            elif decoder.is_complete:
                break
            else:
                data = await self.reader.read(READ_SIZE)
                if self.record:
                    raw += data
                if data:
                    decoder.feed(data)
                else:
                    decoder.mark_eof()
        resp_trailers, past_body = decoder.finish()
        self.set_peer_http10(head.http10)

        # The response is complete: a request body still being written is of no use any more
        # (the connection then closes, as the body was not sent in full).
        body_task = self.take_writer()
        if body_task is not None:
            if not body_task.done():
                body_task.cancel()
            await asyncio.gather(body_task, return_exceptions=True)

        # Bytes past the response were sent unasked: such a connection is not reused.
        reuse, _, to_close = self.finish_exchange(head.wants_keep_alive and past_body == 0)
        if to_close is not None:
            to_close.close()
        return Response(head.status, head.headers, b"".join(chunks), resp_trailers, head.http10,
                        reuse, self, bytes(raw))

    async def _send_body(self, writer, body, trailers):
        codec = self.codec
        if isinstance(body, (bytes, bytearray, memoryview)):
            writer.write(codec.serialize_data(bytes(body)))
        elif hasattr(body, "__aiter__"):
            async for chunk in body:
                writer.write(codec.serialize_data(chunk))
                await writer.drain()
        elif body is not None:
            for chunk in body:
                writer.write(codec.serialize_data(chunk))
                await writer.drain()
        writer.write(codec.serialize_trailers(trailers) if trailers is not None
                     else codec.serialize_end())
        await writer.drain()
        self.writer_done()

    def _abort(self, exc):
        to_close = self.fail(exc if isinstance(exc, Exception) else None)
        body_task = self.take_writer()
        if body_task is not None:
            body_task.cancel()
        if to_close is not None:
            to_close.close()

    # ---- the idle watcher --------------------------------------------------------------------

    def _arm_watcher(self):
        done = asyncio.Event()
        if not self.arm_watcher(done):
            return
        task = asyncio.get_running_loop().create_task(self._watch(done))
        refused = self.store_watcher_handle(task)
        if refused is not None:
            refused.cancel()

    async def _watch(self, done):
        data = error = None
        try:
            data = await self.reader.read(READ_SIZE)
        except asyncio.CancelledError:
            self.watcher_aborted()
            done.set()
            raise
        except Exception as e:
            error = e
        verdict, to_close = self.watcher_completed(data, error)
        done.set()
        if verdict == H1_WATCH_IDLE_BYTES:
            to_close = self.fail(H1UnexpectedMessageError(
                "received unexpected message from connection"))
        elif verdict == H1_WATCH_IDLE_ERROR:
            to_close = self.fail(error)
        elif verdict != H1_WATCH_IDLE_EOF:
            return  # handed off to the exchange, or nothing to do
        if to_close is not None:
            to_close.close()

    # ---- teardown ----------------------------------------------------------------------------

    async def aclose(self):
        to_close, done, body_task, _ = self.mark_closed()
        if to_close is not None:
            to_close.close()  # ends a parked watcher read
        if done is not None:
            await done.wait()
        handle = self.take_watcher_handle()
        if handle is not None:
            await asyncio.gather(handle, return_exceptions=True)
        if body_task is not None:
            body_task.cancel()
            await asyncio.gather(body_task, return_exceptions=True)


class Client:
    """Keeps the idle connections of each origin and sends every request on one of them."""

    def __init__(self, *, record=False):
        self.record = record
        self.connections_opened = 0
        self._pool = {}  # (host, port) -> [Connection]

    async def request(self, method, url, headers=None, body=None, trailers=None):
        scheme, host, port, authority = uri_parts(url)
        if scheme != "http":
            raise ValueError(f"only http:// URLs are supported: {url!r}")
        parts = urllib.parse.urlsplit(url)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        fields = HeaderMap(headers or [])
        if "host" not in fields:
            fields.add("host", authority)
        if trailers is not None and "trailer" not in fields:
            fields.add("trailer", ", ".join(dict.fromkeys(name for name, _ in trailers.items())))
        # A connection that the server closed while idle is noticed by its watcher; a request
        # that found it closed was not sent and goes out again on a new connection, once.
        for attempt in range(2):
            conn = await self._acquire(host, port, fresh=attempt > 0)
            try:
                return await conn.exchange(method, target, fields, body, trailers)
            except NotSent:
                continue
            finally:
                if conn.is_dead():
                    await self._drop(host, port, conn)
        raise ConnectionClosedError("connection error")

    async def _acquire(self, host, port, fresh):
        pool = self._pool.setdefault((host, port), [])
        for conn in list(pool):
            if conn.is_dead():
                await self._drop(host, port, conn)
            elif not fresh and conn.try_begin_exchange():
                return conn
        reader, writer = await asyncio.open_connection(host, port)
        self.connections_opened += 1
        conn = Connection(reader, writer, record=self.record)
        pool.append(conn)
        conn.try_begin_exchange()
        return conn

    async def _drop(self, host, port, conn):
        pool = self._pool.get((host, port), [])
        if conn in pool:
            pool.remove(conn)
        await conn.aclose()

    async def aclose(self):
        pools, self._pool = self._pool, {}
        for pool in pools.values():
            for conn in pool:
                await conn.aclose()


async def main(urls):
    client = Client()
    try:
        for url in urls:
            resp = await client.request("GET", url)
            print(f"{url}: {resp.status}, {len(resp.body)} bytes, "
                  f"{'kept' if resp.reused else 'closed'}")
            for name, value in resp.headers.items():
                print(f"  {name}: {value.decode('latin-1')}")
    finally:
        await client.aclose()
    print(f"{client.connections_opened} connection(s) opened")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1:]))
