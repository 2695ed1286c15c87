"""What the HTTP/2 example client and server share: the per-stream handle, the reaction to
result flags, the dispatch of received frame events, the send pump, and the body writer and
reader that honour flow control. See examples/h2_server.py and examples/h2_client.py.

The state decides, the driver does the I/O:
    read pump     receive() the bytes read and hand each event to dispatch(), which calls the
                  matching recv_* method and acts on the verdict
    send pump     take_pending() a batch, write it, credit_written() to wake the writers
    writers       send_data until done; nothing queued means: wait for the stream's window
    readers       body_chunks() gives each chunk back to the windows once it is consumed
"""

import asyncio

from corvale._corvale import (
    H2_FLAG_CAPACITY,
    H2_FLAG_WAKE,
    H2_HEADERS_HEAD,
    H2_HEADERS_OPENED,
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
)


class StreamHandle:
    """The per-stream object the state keeps and hands back."""

    def __init__(self, sid=None, *, client=False):
        self.sid = sid
        self.chunks = asyncio.Queue()  # (bytes, budgeted), None at the end, or an H2Stopped
        self.window = asyncio.Event()  # set when the writer may try again
        # The response head, on the client.
        self.head = asyncio.get_running_loop().create_future() if client else None
        self.trailers = None

    def stopped(self, stop):
        self.window.set()
        self.chunks.put_nowait(stop)
        if self.head is not None and not self.head.done():
            self.head.set_exception(ConnectionError(f"stream {self.sid} stopped: {stop!r}"))


class Driven(H2Streams):
    """An H2Streams with the driver's wake-ups. Subclasses add on_flags, new_stream and
    on_opened."""

    def __init__(self, *args, **kwargs):
        self.wake_pump = asyncio.Event()

    def on_flags(self, flags):
        pass

    def new_stream(self, ev):
        """The spare handle for a stream the peer may open (server role), or None."""
        return None

    def on_opened(self, handle, ev):
        pass

    def act(self, flags):
        if flags & H2_FLAG_WAKE:
            self.wake_pump.set()
        if flags & H2_FLAG_CAPACITY:
            h = self.next_capacity_wake()
            if h is not None:
                h.window.set()
        self.on_flags(flags)

    def wake(self, handles):
        for h in handles:
            h.window.set()

    def stop_streams(self, pairs):
        for h, stop in pairs:
            h.stopped(stop)

    def dispatch(self, ev):
        try:
            self._dispatch(ev)
        except H2StreamError as e:
            v = self.reset_on_error(e.args[0], e.args[1])
            if v.handle is not None:
                v.handle.stopped(v.stop)
            self.act(v.flags)

    def _dispatch(self, ev):
        if isinstance(ev, H2FrameHeaders):
            v = self.recv_headers(ev, self.new_stream(ev))
            self.act(v.flags)
            if v.kind == H2_HEADERS_OPENED:
                self.on_opened(v.handle, ev)
            elif v.kind == H2_HEADERS_HEAD:
                v.handle.head.set_result(ev)
            elif v.kind == H2_HEADERS_TRAILERS:
                v.handle.trailers = ev.headers
            if v.eof:
                v.handle.chunks.put_nowait(None)
        elif isinstance(ev, H2FrameData):
            v = self.recv_data(ev)
            self.act(v.flags)
            if v.handle is not None:
                if v.payload:
                    v.handle.chunks.put_nowait((v.payload, v.budgeted))
                if v.eof:
                    v.handle.chunks.put_nowait(None)
        elif isinstance(ev, H2FrameSettings):
            initial, handles, flags = self.recv_settings(ev)
            self.wake(handles)
            self.act(flags)
            if initial:
                self.on_peer_ready()
        elif isinstance(ev, H2FramePing):
            self.act(self.recv_ping(ev))
        elif isinstance(ev, H2FrameGoAway):
            pairs, flags = self.recv_go_away(ev)
            self.stop_streams(pairs)
            self.act(flags)
        elif isinstance(ev, H2FrameWindowUpdate):
            self.wake(self.recv_window_update(ev))
        elif isinstance(ev, H2FrameRstStream):
            r = self.recv_reset(ev)
            if r is not None:
                h, stop, _notify, flags = r
                h.stopped(stop)
                self.act(flags)
        elif isinstance(ev, H2FrameStreamError):
            self.act(self.reset_on_error(ev.stream_id, ev.error_code).flags)

    def on_peer_ready(self):
        pass


async def send_pump(conn, writer):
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


async def send_body(conn, h, data, end_stream):
    """Queues `data` as the windows allow; False when the stream stopped taking it."""
    off = 0
    while True:
        h.window.clear()
        v = conn.send_data(h.sid, data, off, end_stream)
        if isinstance(v, H2Stopped):
            return False
        off += v.sent
        conn.act(v.flags)
        if v.handle is not None and v.reader_stop is not None:
            v.handle.chunks.put_nowait(v.reader_stop)
        if v.done:
            return True
        if v.sent == 0:
            await h.window.wait()


async def body_chunks(conn, h):
    """The received body chunk by chunk; each is given back to the windows once read."""
    while True:
        item = await h.chunks.get()
        if item is None:
            return
        if isinstance(item, H2Stopped):
            raise ConnectionError(f"stream {h.sid} stopped: {item!r}")
        chunk, budgeted = item
        yield chunk
        conn.act(conn.release_capacity(h.sid, len(chunk)))
        if budgeted:
            conn.release_data_frame(h.sid, len(chunk))
