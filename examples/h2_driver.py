"""The asyncio half of an HTTP/2 connection on corvale's H2Streams, shared by
examples/h2_server.py and examples/h2_client.py.

H2Streams holds the whole protocol state of one connection; this file only moves bytes and
wakes tasks as its results say:

    read pump    reads the socket, feeds `receive`, hands every frame event to its `recv_*`
                 method and acts on the verdict: a head, body chunk or trailers go to the
                 stream's handle (a `Stream`), a stop wakes the stream's reader and writer
    send pump    woken by H2_FLAG_WAKE; `take_pending` moves everything queued out as one
                 batch, the pump writes it, and `credit_written` names the writers whose
                 buffer room came back
    writers      one per stream body: `send_data` queues at most one DATA frame per call, as
                 large as the windows and the turn allow; a call that sent nothing waits for the
                 stream's wake (its window grew, its turn came, its bytes were written)
    readers      a body chunk is given back to flow control (`release_capacity`, and
                 `release_data_frame` for budgeted chunks) when the application takes it, so a
                 reader that stops reading stops the peer

Every result may carry H2_FLAG_* bits; `on_flags` turns them into wakes.
"""

import asyncio
from collections import deque

from corvale._corvale import (
    H2_FLAG_CAPACITY,
    H2_FLAG_CONN_DONE,
    H2_FLAG_SLOT_FREED,
    H2_FLAG_STOP_ACCEPTING,
    H2_FLAG_WAKE,
    H2_HEADERS_HEAD,
    H2_HEADERS_OPENED,
    H2_HEADERS_TRAILERS,
    ConnectionClosedError,
    H2FlowControlError,
    H2FrameData,
    H2FrameGoAway,
    H2FrameHeaders,
    H2FramePing,
    H2FramePriority,
    H2FrameRstStream,
    H2FrameSettings,
    H2FrameStreamError,
    H2FrameWindowUpdate,
    H2ProtocolError,
    H2Stopped,
    H2StreamError,
    H2Streams,
)

READ_SIZE = 256 << 10
PROTOCOL_ERROR, INTERNAL_ERROR, CANCEL = 1, 2, 8

# Windows far below what a body may weigh: flow control is exercised by every large body.
SETTINGS = dict(initial_window_size=65535, connection_window=1 << 20, max_frame_size=16384,
                max_header_list_size=65536, max_send_buf_size=256 << 10)


class StreamReset(Exception):
    """The stream stopped before its end: `stop` is the H2Stopped the module reported (None for a
    local cancel); the connection's own error, when it has one, is the cause."""

    def __init__(self, sid, stop):
        super().__init__(sid, stop)
        self.sid, self.stop = sid, stop


class Stream:
    """The handle H2Streams keeps for one stream: what was received for it, and the two waits
    of its reader and of its writer."""

    __slots__ = ("conn", "sid", "head", "chunks", "eof", "trailers", "read_stop", "stopped",
                 "_read_waiter", "_write_waiter")

    def __init__(self, conn):
        self.conn = conn
        self.sid = None
        self.head = None  # the H2FrameHeaders of the request (server) or response (client)
        self.chunks = deque()  # (payload, budgeted) not yet taken by the application
        self.eof = False
        self.trailers = None
        self.read_stop = None  # the stop the body reader sees, once the stream stopped
        self.stopped = False
        self._read_waiter = self._write_waiter = None

    # ---- from the read pump ----------------------------------------------------------------

    def on_head(self, frame, eof):
        self.head = frame
        self.eof = eof
        _wake(self._read_waiter)

    def on_data(self, payload, budgeted, eof):
        if payload:
            self.chunks.append((payload, budgeted))
        if eof:
            self.eof = True
        _wake(self._read_waiter)

    def on_trailers(self, frame):
        self.trailers = frame.headers
        self.eof = True
        _wake(self._read_waiter)

    def on_stop(self, stop, notify_body=True):
        self.stopped = True
        if notify_body and not self.eof:
            self.read_stop = stop if stop is not None else _NO_REASON
        _wake(self._read_waiter)
        _wake(self._write_waiter)

    def wake_writer(self):
        _wake(self._write_waiter)

    # ---- for the application -----------------------------------------------------------------

    async def read_head(self):
        while self.head is None:
            if self.read_stop is not None or self.stopped:
                raise self._reset()
            await self._wait_read()
        return self.head

    async def read(self):
        """The next body chunk, or b"" at the end of the body."""
        while True:
            if self.chunks:
                payload, budgeted = self.chunks.popleft()
                self.conn.consumed(self.sid, payload, budgeted)
                return payload
            if self.eof:
                return b""
            if self.read_stop is not None:
                raise self._reset()
            await self._wait_read()

    async def read_all(self, limit):
        parts, size = [], 0
        while piece := await self.read():
            size += len(piece)
            if size > limit:
                raise ValueError(f"body larger than {limit} bytes")
            parts.append(piece)
        return b"".join(parts)

    def _reset(self):
        stop = self.read_stop if self.read_stop is not _NO_REASON else None
        err = StreamReset(self.sid, stop)
        if stop is None or stop.conn:
            err.__cause__ = self.conn.conn_error()
        return err

    async def _wait_read(self):
        self._read_waiter = fut = self.conn.loop.create_future()
        try:
            await fut
        finally:
            self._read_waiter = None

    async def wait_writable(self):
        self._write_waiter = fut = self.conn.loop.create_future()
        try:
            await fut
        finally:
            self._write_waiter = None


_NO_REASON = object()  # a stop that came without an H2Stopped: the reader still ends


def _wake(fut):
    if fut is not None and not fut.done():
        fut.set_result(None)


class Connection(H2Streams):
    """One HTTP/2 connection: the module's state (the base class) and the two pump tasks."""

    def __new__(cls, role, reader, writer, **settings):
        return super().__new__(cls, role, **{**SETTINGS, **settings})

    def __init__(self, role, reader, writer, **settings):
        self.reader, self.writer = reader, writer
        self.server = role == "server"
        self.loop = asyncio.get_running_loop()
        self.peer_ready = asyncio.Event()  # the peer's first SETTINGS arrived
        self.done = asyncio.Event()  # nothing more will happen on this connection
        self._pump_wake = asyncio.Event()
        self._slot_waiters = []
        self._writers_gone = None
        self._dispatch = {
            H2FrameHeaders: self._on_headers,
            H2FrameData: self._on_data,
            H2FrameWindowUpdate: self._on_window_update,
            H2FrameSettings: self._on_settings,
            H2FramePing: self._on_ping,
            H2FrameGoAway: self._on_go_away,
            H2FrameRstStream: self._on_reset,
            H2FramePriority: lambda ev: None,
            H2FrameStreamError: lambda ev: self.reset_after_error(ev.stream_id, ev.error_code),
        }

    def start(self):
        """Queues the preface and SETTINGS and starts both pumps."""
        self.begin()
        self._pump_wake.set()
        self.store_task_handles(self.loop.create_task(self._read_pump()),
                                self.loop.create_task(self._send_pump()))

    def on_request(self, stream):
        """Server: a peer opened `stream` (its head is in); the subclass serves it."""
        raise NotImplementedError

    # ---- flags and wakes ---------------------------------------------------------------------

    def on_flags(self, flags):
        if not flags:
            return
        if flags & H2_FLAG_WAKE:
            self._pump_wake.set()
        if flags & H2_FLAG_CAPACITY:
            handle = self.next_capacity_wake()
            if handle is not None:
                handle.wake_writer()
        if flags & H2_FLAG_SLOT_FREED:
            self.wake_slot_waiters()
        if flags & (H2_FLAG_CONN_DONE | H2_FLAG_STOP_ACCEPTING):
            self.done.set()
            self.wake_slot_waiters()

    def wake_pump(self):
        self._pump_wake.set()

    def wake_slot_waiters(self):
        waiters, self._slot_waiters = self._slot_waiters, []
        for fut in waiters:
            _wake(fut)

    async def wait_slot_change(self):
        fut = self.loop.create_future()
        self._slot_waiters.append(fut)
        await fut

    def after_send(self, verdict):
        """Acts on an H2SendVerdict: its flags, and the request whose unread body was reset."""
        self.on_flags(verdict.flags)
        if verdict.handle is not None:
            verdict.handle.on_stop(verdict.reader_stop)

    def notify_reset(self, verdict):
        """Acts on an H2ResetVerdict."""
        self.on_flags(verdict.flags)
        if verdict.handle is not None:
            verdict.handle.on_stop(verdict.stop)

    def reset_after_error(self, sid, reason):
        """A stream-level violation by the peer: reset that stream, keep the connection."""
        self.notify_reset(self.reset_on_error(sid, reason))

    def consumed(self, sid, payload, budgeted):
        """The application took a received chunk: give its bytes back to flow control."""
        self.on_flags(self.release_capacity(sid, len(payload)))
        if budgeted:
            self.release_data_frame(sid, len(payload))

    # ---- the read pump -------------------------------------------------------------------------

    async def _read_pump(self):
        dispatch = self._dispatch
        try:
            while True:
                try:
                    data = await self.reader.read(READ_SIZE)
                except (OSError, asyncio.IncompleteReadError) as e:
                    self.close_with(ConnectionClosedError(f"read failed: {e!r}"))
                    return
                if not data:
                    self.close_with(ConnectionClosedError("connection closed by the peer"))
                    return
                try:
                    for ev in self.receive(data):
                        try:
                            dispatch[type(ev)](ev)
                        except H2StreamError as e:  # (stream_id, reason, initiator)
                            self.reset_after_error(e.args[0], e.args[1])
                    self.on_flags(self.maybe_goaway_reply())
                except (H2ProtocolError, H2FlowControlError) as e:
                    self.protocol_failure(e)
                    return
                if self.done.is_set() and self.is_failed():
                    return
        except asyncio.CancelledError:
            raise
        except Exception as e:  # a driver fault: the connection cannot go on
            self.protocol_failure(e)
            raise

    def _on_headers(self, ev):
        spare = Stream(self) if self.server else None
        v = self.recv_headers(ev, spare)
        kind = v.kind
        if kind == H2_HEADERS_OPENED:
            spare.sid = v.stream_id
            spare.on_head(ev, v.eof)
            self.on_request(spare)
        elif kind == H2_HEADERS_HEAD:
            v.handle.on_head(ev, v.eof)
        elif kind == H2_HEADERS_TRAILERS:
            v.handle.on_trailers(ev)
        self.on_flags(v.flags)

    def _on_data(self, ev):
        v = self.recv_data(ev)
        if v.handle is not None:
            v.handle.on_data(v.payload, v.budgeted, v.eof)
        self.on_flags(v.flags)

    def _on_window_update(self, ev):
        handles = self.recv_window_update(ev)
        for handle in handles:
            handle.wake_writer()

    def _on_settings(self, ev):
        initial, handles, flags = self.recv_settings(ev)
        for handle in handles:
            handle.wake_writer()
        self.on_flags(flags)
        if initial:
            self.peer_ready.set()

    def _on_ping(self, ev):
        self.on_flags(self.recv_ping(ev))

    def _on_go_away(self, ev):
        stopped, flags = self.recv_go_away(ev)
        for handle, stop in stopped:
            handle.on_stop(stop)
        self.on_flags(flags)
        self.wake_slot_waiters()

    def _on_reset(self, ev):
        got = self.recv_reset(ev)
        if got is not None:
            handle, stop, notify_body, flags = got
            handle.on_stop(stop, notify_body)
            self.on_flags(flags)

    # ---- the send pump -------------------------------------------------------------------------

    async def _send_pump(self):
        writer, wake = self.writer, self._pump_wake
        try:
            while True:
                wake.clear()
                view, stopping = self.take_pending()
                if len(view):
                    writer.write(view)
                    await writer.drain()
                del view
                for handle in self.credit_written():
                    handle.wake_writer()
                if self.has_pending():
                    continue
                if stopping:
                    return
                await wake.wait()
        except (OSError, ConnectionError) as e:
            self.close_with(ConnectionClosedError(f"write failed: {e!r}"))

    # ---- failure and close ---------------------------------------------------------------------

    def protocol_failure(self, exc):
        """A connection-level violation (ours to report): GOAWAY with its code, then fail."""
        reason = exc.args[0] if exc.args and isinstance(exc.args[0], int) else PROTOCOL_ERROR
        self.on_flags(self.send_goaway(reason))
        self.close_with(exc)

    def close_with(self, exc):
        for handle, stop in self.fail(exc):
            handle.on_stop(stop)
        self.stop_pump()
        self._pump_wake.set()
        self.done.set()
        self.wake_slot_waiters()

    async def aclose(self, timeout=5.0, linger=2.0):
        """Says goodbye with GOAWAY(NO_ERROR) unless the connection already ended, stops both
        pumps (the send pump drains what is queued first) and closes the socket."""
        if not self.is_closed() and not self.shutdown_final:
            self.send_goaway(0)
        self.stop_pump()
        self._pump_wake.set()
        pump, read = self.take_pump_handle(), self.take_read_handle()
        if pump is not None:
            try:
                await asyncio.wait_for(pump, timeout)
            except (TimeoutError, OSError, ConnectionError):
                pass
        if read is not None:
            # Half-close, and read until the peer hangs up (or `linger` runs out): closing with
            # its frames unread would reset the connection and lose what it has yet to read.
            if not read.done():
                try:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    await asyncio.wait_for(asyncio.shield(read), linger)
                except (TimeoutError, OSError, ConnectionError):
                    pass
            read.cancel()
            await asyncio.gather(read, return_exceptions=True)
        self.writer.close()
        try:
            await asyncio.wait_for(self.writer.wait_closed(), timeout)
        except (TimeoutError, OSError, ConnectionError):
            pass
        self.close_with(ConnectionClosedError("connection closed"))

    # ---- writing one stream's body -------------------------------------------------------------

    async def send_body(self, stream, data, end_stream):
        """Queues `data` on the stream under flow control; END_STREAM with its last byte when
        `end_stream`. Raises StreamReset when the stream stopped."""
        sid, offset = stream.sid, 0
        while True:
            v = self.send_data(sid, data, offset, end_stream)
            if type(v) is H2Stopped:
                raise StreamReset(sid, v)
            self.after_send(v)
            if v.done:
                return
            if v.sent:
                offset += v.sent
            else:
                await stream.wait_writable()

    async def send_chunks(self, stream, body, trailers):
        """Writes a body (bytes, or an iterable or async iterable of bytes) and ends the stream,
        with trailers when given; counted as one of the connection's live writers."""
        if not self.writer_start():
            raise StreamReset(stream.sid, None)
        try:
            if isinstance(body, (bytes, bytearray, memoryview)):
                await self.send_body(stream, bytes(body), trailers is None)
            else:
                if hasattr(body, "__aiter__"):
                    async for chunk in body:
                        await self.send_body(stream, bytes(chunk), False)
                elif body is not None:
                    for chunk in body:
                        await self.send_body(stream, bytes(chunk), False)
                if trailers is None:
                    await self.send_body(stream, b"", True)
            if trailers is not None:
                v = self.send_trailers(stream.sid, trailers)
                if v.stopped is not None:
                    raise StreamReset(stream.sid, v.stopped)
                self.after_send(v)
        finally:
            if self.writer_end() and self._writers_gone is not None:
                self._writers_gone.set()

    async def wait_writers(self, timeout):
        """After release_writers: waits up to `timeout` for the live writers to end."""
        if self.release_writers():
            return True
        self._writers_gone = asyncio.Event()
        try:
            await asyncio.wait_for(self._writers_gone.wait(), timeout)
            return True
        except TimeoutError:
            return False
