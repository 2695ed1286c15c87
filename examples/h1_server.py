"""A small HTTP/1.1 server on asyncio that drives corvale's H1Codec and H1ServerState.

    python examples/h1_server.py [--host 127.0.0.1] [--port 8080] [--head-timeout 10]
                                 [--body-timeout 10] [--max-body BYTES] [--lifetime SECONDS]

It prints "listening on HOST:PORT" once it accepts connections, logs one line per event to
standard error, and shuts down gracefully on SIGINT or SIGTERM (or after --lifetime seconds):
idle connections are closed at once, responses in flight complete, then it exits.

Routes:
    GET  /             a short text
    GET  /chunked      a text in several chunks (chunked transfer coding)
    GET  /stream?n=N   N chunks, 20 ms apart (for clients that hang up mid-response)
    POST /echo         reads the body (sized or chunked, with '100 Continue' when asked) and
                       answers with its length and SHA-256
    anything else      404, without reading the body (the connection drains it)

Requests the server refuses, answering and then closing the connection: an HTTP/1.1 request
without a Host field, or any request with more than one or with an invalid one (400); a body
over --max-body bytes (413, before any '100 Continue' when its length is declared); a body whose
next bytes take longer than --body-timeout seconds to arrive (408).

How the driver and the state divide the work: the state decides, the driver does the I/O.
Every step below asks H1ServerState what to do next and does exactly that:

    begin_read()      read the next head: from the transport, from the watcher's read, from
                      bytes already buffered; or drain the previous body; or stop
    accept_head()     parse what was read; a refused head gets the automatic error status
    try_send_continue / begin_body_read / end_body_read    the request body
    respond_head()    claim the response and encode its head in one step; it may ask us to
                      spawn the watcher, a task that reads while we write, so that a client
                      that goes away is noticed at once and early bytes of its next request
                      are kept (they become the next head read)
    finish_response() keep the connection, or close it
    head_read_overdue()    polled by the head-read watchdog, which closes slow clients
    request_shutdown(), mark_closed()    shutdown and the end of the connection

Closing transitions hand the transport out exactly once: whoever gets it closes it.
"""

import argparse
import asyncio
import hashlib
import re
import signal
import sys
from urllib.parse import parse_qs, urlsplit

from corvale._corvale import (
    H1_NEXT_CLOSE,
    H1_NEXT_DRAIN,
    H1_NEXT_RAISE,
    H1_READ_PARSE,
    H1_READ_TRANSPORT,
    H1_READ_WATCHER,
    H1_REQ_CONTINUE,
    H1_REQ_OK,
    H1_REQ_PEER_CLOSED,
    H1BodyError,
    H1Codec,
    H1ParseError,
    H1ServerState,
    HeaderMap,
)

READ_SIZE = 65536
MAX_BODY = 16 << 20  # largest body /echo reads, unless --max-body says otherwise
DRAIN_LIMIT = 1 << 20  # largest unread body drained to keep a connection
DRAIN_SECONDS = 2.0
LINGER_LIMIT = 1 << 20  # what a refused client may still send before the close
LINGER_SECONDS = 2.0
SHUTDOWN_GRACE = 5.0

# RFC 9112 section 3.2 / RFC 3986 section 3.2.2: uri-host [ ":" port ], the host being an IP
# literal in brackets or a reg-name (which covers IPv4 addresses).
HOST_VALUE = re.compile(rb"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9\-._~!$&'()*+,;=%]*)(:[0-9]*)?")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Transport:
    """The object the state holds as its transport: one connection's stream pair."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def read(self):
        return await self.reader.read(READ_SIZE)

    def write(self, data):
        self.writer.write(data)

    async def drain(self):
        await self.writer.drain()

    def shutdown_write(self):
        if self.writer.can_write_eof():
            self.writer.write_eof()

    def close(self):
        self.writer.close()


class Refused(Exception):
    """A request the server answers with an error status and then closes the connection for."""

    def __init__(self, status, why):
        super().__init__(why)
        self.status = status


class Connection(H1ServerState):
    """The driver's subclass of the state: its instances carry the connection's number for the
    log (in their own __dict__); the protocol state is the base class's."""


class Response:
    def __init__(self, status, body=b"", *, content_type="text/plain", chunks=None, close=False):
        self.status = status
        self.body = body
        self.chunks = chunks  # an async iterator of chunks: sent chunked
        self.close = close  # the last response on the connection
        self.headers = HeaderMap({"content-type": content_type, "server": "corvale-example"})


# ---- the application ------------------------------------------------------------------------

async def pieces(*chunks, delay=0.0):
    for c in chunks:
        if delay:
            await asyncio.sleep(delay)
        yield c


def check_host(head):
    """RFC 9112 section 3.2: exactly one valid Host field (HTTP/1.0 may omit it)."""
    hosts = head.headers.get_all("host")
    if len(hosts) > 1:
        raise Refused(400, "more than one Host field")
    if not hosts and not head.http10:
        raise Refused(400, "no Host field")
    if hosts and HOST_VALUE.fullmatch(hosts[0]) is None:
        raise Refused(400, "invalid Host field")


async def app(head, body_reader):
    """Answers one request; `body_reader()` reads the whole body (only /echo calls it)."""
    url = urlsplit(head.target)
    if head.method in ("GET", "HEAD") and url.path == "/":
        return Response(200, b"hello from corvale\n")
    if head.method == "GET" and url.path == "/chunked":
        return Response(200, chunks=pieces(b"chunk one\n", b"chunk two\n", b"chunk three\n"))
    if head.method == "GET" and url.path == "/stream":
        n = int(parse_qs(url.query).get("n", ["50"])[0])
        return Response(200, chunks=pieces(*(b"tick %d\n" % i for i in range(n)), delay=0.02))
    if head.method in ("POST", "PUT") and url.path == "/echo":
        length, digest = await body_reader()
        return Response(200, b"%d %s\n" % (length, digest.encode()))
    return Response(404, b"not found\n")


# ---- one connection ---------------------------------------------------------------------------

class Server:
    def __init__(self, host, port, head_timeout, body_timeout=10.0, max_body=MAX_BODY):
        self.host, self.port, self.head_timeout = host, port, head_timeout
        self.body_timeout, self.max_body = body_timeout, max_body
        self.connections = {}  # Connection -> its task
        self.count = 0
        self.listener = None

    async def start(self):
        self.listener = await asyncio.start_server(self.serve, self.host, self.port)
        self.port = self.listener.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        self.count += 1
        conn = Connection(H1Codec(), Transport(reader, writer))
        conn.number = self.count
        self.connections[conn] = asyncio.current_task()
        log(f"conn {conn.number}: open")
        watchdog = asyncio.create_task(self.watchdog(conn))
        try:
            while await self.serve_one(conn):
                pass
            log(f"conn {conn.number}: closed after {conn.current_seq} request(s)")
        except Exception as e:  # a driver bug must not take the server down
            log(f"conn {conn.number}: error {e!r}")
        finally:
            watchdog.cancel()
            await self.close(conn)
            del self.connections[conn]

    async def serve_one(self, conn):
        """Reads and answers one request; False when the connection is over."""
        code, obj = conn.begin_read()
        if code == H1_NEXT_DRAIN:
            code, obj = conn.drain_done(await self.drain(conn))
        if code == H1_NEXT_CLOSE:
            if obj is not None:
                obj.close()
            return False
        if code == H1_NEXT_RAISE:
            raise RuntimeError("begin_read while the response is unfinished")
        if code not in (H1_READ_PARSE, H1_READ_WATCHER, H1_READ_TRANSPORT):
            return False  # H1_NEXT_NONE, H1_READ_SHUTDOWN, H1_READ_EOF: serve no more
        got = await self.read_head(conn, code, obj)
        if got is None:
            return False
        head, seq, decoder = got
        log(f"conn {conn.number}: request {seq} {head.method} {head.target}")
        return await self.respond(conn, head, seq, decoder)

    async def read_head(self, conn, code, obj):
        """The next request head: (head, seq, decoder), or None when the connection ends."""
        while True:
            if code == H1_READ_PARSE:
                data = b""
            elif code == H1_READ_WATCHER:
                # The watcher's read is already in flight: its result is our read.
                await obj.wait()
                handle = conn.take_watcher_handle()
                if handle is not None:
                    await handle
                data, error = conn.take_watcher_result()
                if error is not None:
                    data = b""
            else:
                try:
                    data = await obj.read()
                except OSError:
                    data = b""
            if conn.unpark_idle_read():
                log(f"conn {conn.number}: closed while waiting for a head")
                return None
            if code != H1_READ_PARSE and not data:
                return None  # the client closed between requests
            try:
                got = conn.accept_head(data)
            except H1ParseError as e:
                await self.refuse(conn, e)
                return None
            if got is not None:
                return got
            code, obj = H1_READ_TRANSPORT, conn.transport_ref()
            if obj is None:
                return None

    async def refuse(self, conn, error):
        log(f"conn {conn.number}: bad request head: {error.args[0]}")
        status = conn.codec.parse_error_status
        transport = conn.fail_read()
        if transport is None:
            return
        if status is not None:
            body = b"bad request head\n"
            head = conn.codec.serialize_response(status, HeaderMap({"content-type": "text/plain"}),
                                                 keep_alive=False, content_length=len(body))
            transport.write(head + conn.codec.serialize_data(body) + conn.codec.serialize_end())
            try:
                await transport.drain()
            except OSError:
                pass
        transport.close()

    async def read_body(self, conn, seq, head, decoder, transport):
        """Reads the request body to its end: (length, sha256 hex). Raises Refused for a body
        over the size limit or one that stops arriving."""
        if head.content_length is not None and head.content_length > self.max_body:
            raise Refused(413, f"declared body of {head.content_length} bytes")
        if not conn.begin_body_read(seq):
            return 0, hashlib.sha256().hexdigest()
        complete = False
        try:
            if conn.try_send_continue(seq):
                transport.write(H1Codec.continue_response())
            digest, length = hashlib.sha256(), 0
            while True:
                piece = decoder.decode()
                if piece is not None:
                    length += len(piece)
                    if length > self.max_body:
                        raise Refused(413, f"body over {self.max_body} bytes")
                    digest.update(piece)
                elif decoder.is_complete:
                    complete = True
                    return length, digest.hexdigest()
                else:
                    # The body's idle deadline: each read must bring bytes in time.
                    try:
                        data = await asyncio.wait_for(transport.read(), self.body_timeout)
                    except TimeoutError:
                        raise Refused(408, "body read timed out") from None
                    if data:
                        decoder.feed(data)
                    else:
                        decoder.mark_eof()  # the next decode raises H1BodyError
        finally:
            conn.end_body_read(seq, complete)

    async def respond(self, conn, head, seq, decoder):
        """Answers one request; False when the connection is over."""
        io = conn.transport_ref()
        if io is None:
            return False
        try:
            check_host(head)
            resp = await app(head, lambda: self.read_body(conn, seq, head, decoder, io))
        except Refused as e:
            log(f"conn {conn.number}: request {seq}: refused with {e.status}: {e}")
            resp = Response(e.status, b"%s\n" % str(e).encode(), close=True)
        except (H1BodyError, OSError) as e:
            log(f"conn {conn.number}: request {seq}: client went away mid-request ({e.args[0]})")
            self.close_transport(conn.fail_response(seq))
            return False
        if resp.close:
            conn.mark_unusable()  # the head then says close, and finish_response closes
        done = asyncio.Event()
        kw = {"chunked": True} if resp.chunks is not None else {"content_length": len(resp.body)}
        while True:
            code, head_bytes, armed, transport = conn.respond_head(
                seq, resp.status, resp.headers, done, want=not resp.close, **kw)
            if code != H1_REQ_CONTINUE:
                break
            await io.drain()  # the 100 Continue is out: now the head
        if code == H1_REQ_PEER_CLOSED:
            log(f"conn {conn.number}: request {seq}: client went away before the response")
        if code != H1_REQ_OK or transport is None:
            self.close_transport(conn.fail_response(seq))
            return False
        if armed:
            handle = conn.store_watcher_handle(asyncio.create_task(self.watch(conn, done)))
            if handle is not None:
                await handle  # refused: the connection closed meanwhile
        try:
            await self.write_body(conn, seq, transport, head_bytes, resp)
        except (OSError, ConnectionError) as e:
            log(f"conn {conn.number}: request {seq}: write failed ({e!r})")
            self.close_transport(conn.fail_response(seq))
            return False
        if conn.peer_closed_flag(seq):
            log(f"conn {conn.number}: request {seq}: client went away during the response")
            self.close_transport(conn.fail_response(seq))
            return False
        conn.close_window(seq)
        switch, close, transport, _ = conn.finish_response(seq)
        log(f"conn {conn.number}: request {seq} -> {resp.status}"
            + (" (closing)" if close else ""))
        if resp.close:
            await self.linger_close(transport)
        else:
            self.close_transport(transport)
        return not (close or switch)

    async def write_body(self, conn, seq, transport, head_bytes, resp):
        codec = conn.codec
        if resp.chunks is None:
            transport.write(head_bytes + codec.serialize_data(resp.body) + codec.serialize_end())
            await transport.drain()
            return
        transport.write(head_bytes)
        async for chunk in resp.chunks:
            if conn.peer_closed_flag(seq):
                return
            transport.write(codec.serialize_data(chunk))
            await transport.drain()
        transport.write(codec.serialize_end())
        await transport.drain()

    async def watch(self, conn, done):
        """The watcher: one read while the response is written."""
        transport = conn.transport_ref()
        try:
            if transport is None:
                conn.watcher_aborted()
                return
            try:
                data = await transport.read()
            except OSError as e:
                conn.watcher_completed(None, e)
            else:
                conn.watcher_completed(data)
        finally:
            done.set()

    async def drain(self, conn):
        """Reads the rest of a body the application left unread; True when it ended."""
        decoder, transport = conn.current_decoder(), conn.transport_ref()
        if decoder is None or transport is None:
            return False
        budget = DRAIN_LIMIT
        try:
            async with asyncio.timeout(DRAIN_SECONDS):
                while True:
                    piece = decoder.decode()
                    if piece is not None:
                        budget -= len(piece)
                        if budget < 0:
                            return False
                    elif decoder.is_complete:
                        return True
                    else:
                        data = await transport.read()
                        if not data:
                            return False
                        decoder.feed(data)
        except (H1BodyError, OSError, TimeoutError):
            return False

    async def linger_close(self, transport):
        """Closes after an error answer to a client that may still be sending its body: our side
        is shut for writing first, and what the client sends meanwhile is read and dropped for a
        moment, so that unread bytes do not make the kernel reset the connection before the
        client has read the answer."""
        if transport is None:
            return
        try:
            transport.shutdown_write()
            budget = LINGER_LIMIT
            async with asyncio.timeout(LINGER_SECONDS):
                while budget > 0 and (data := await transport.read()):
                    budget -= len(data)
        except OSError:  # TimeoutError included
            pass
        finally:
            transport.close()

    async def watchdog(self, conn):
        """Closes the connection when a request head takes longer than head_timeout."""
        while True:
            expired, remaining, transport = conn.head_read_overdue(self.head_timeout)
            if expired:
                log(f"conn {conn.number}: head read timed out")
                self.close_transport(transport)
                return
            if conn.closed:
                return
            await asyncio.sleep(remaining if remaining is not None else self.head_timeout)

    async def close(self, conn):
        transport, done, _ = conn.mark_closed()
        self.close_transport(transport)
        if done is not None:
            await done.wait()  # the watcher's read ends once the transport is closed
        handle = conn.take_watcher_handle()
        if handle is not None:
            await handle

    @staticmethod
    def close_transport(transport):
        if transport is not None:
            transport.close()

    async def shutdown(self):
        """Stops accepting, closes idle connections, lets responses in flight complete."""
        log(f"shutting down ({len(self.connections)} open connection(s))")
        self.listener.close()
        for conn in list(self.connections):
            self.close_transport(conn.request_shutdown())
        tasks = list(self.connections.values())
        if tasks:
            _, pending = await asyncio.wait(tasks, timeout=SHUTDOWN_GRACE)
            for conn, task in list(self.connections.items()):
                if task in pending:  # a client too slow to finish: close it under its feet
                    self.close_transport(conn.mark_closed()[0])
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
    p.add_argument("--head-timeout", type=float, default=10.0,
                   help="seconds a client may take to send a request head")
    p.add_argument("--body-timeout", type=float, default=10.0,
                   help="seconds a request body may pause before the request is refused (408)")
    p.add_argument("--max-body", type=int, default=MAX_BODY,
                   help="largest request body /echo reads; a larger one is refused (413)")
    p.add_argument("--lifetime", type=float, default=None,
                   help="shut down by itself after this many seconds")
    args = p.parse_args(argv)

    server = Server(args.host, args.port, args.head_timeout, args.body_timeout, args.max_body)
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
