"""A small HTTP/2 client (h2c, prior knowledge) on asyncio that drives corvale's H2Streams.

    python examples/h2_client.py URL [URL ...] [--repeat N] [--data FILE] [--trailer NAME=VALUE]

All requests share one connection and run at once (as many as the server's
SETTINGS_MAX_CONCURRENT_STREAMS allows). For each response it prints one line: the stream id,
the status, the body length and its SHA-256, and the trailers when there are any. With --data
every request is a POST of that file's bytes; --trailer adds request trailers.

How the driver and the state divide the work (the pumps, the dispatch of events and the body
writer and reader are in h2_driver.py):
    requests      try_claim_slot (waiting on H2_FLAG_SLOT_FREED), open_stream, send_data until
                  done, send_trailers; then the response head and body from the stream handle
"""

import argparse
import asyncio
import hashlib
import sys
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).parent))
from h2_driver import Driven, StreamHandle, body_chunks, send_body, send_pump  # noqa: E402

from corvale._corvale import H2_FLAG_SLOT_FREED, HeaderMap  # noqa: E402

SETTINGS = dict(initial_window_size=1 << 20, connection_window=1 << 24, max_frame_size=1 << 14,
                max_header_list_size=1 << 16, max_send_buf_size=1 << 20)


class Client(Driven):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.slot_freed = asyncio.Event()
        self.ready = asyncio.Event()

    def on_flags(self, flags):
        if flags & H2_FLAG_SLOT_FREED:
            self.slot_freed.set()

    def on_peer_ready(self):
        self.ready.set()


async def read_pump(conn, reader):
    while True:
        data = await reader.read(65536)
        if not data:
            break
        for ev in conn.receive(data):
            conn.dispatch(ev)
        conn.act(conn.maybe_goaway_reply())
    conn.stop_streams(conn.fail(message="connection closed by the server"))


async def request(conn, url, body=None, trailers=None):
    ex = StreamHandle(client=True)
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
        if not await send_body(conn, ex, body, not trailers):
            raise ConnectionError(f"stream {sid} stopped while sending")
        if trailers:
            conn.act(conn.send_trailers(sid, HeaderMap(trailers)).flags)
    head = await ex.head
    n, digest = 0, hashlib.sha256()
    async for chunk in body_chunks(conn, ex):
        n += len(chunk)
        digest.update(chunk)
    return sid, head.status, n, digest.hexdigest(), ex.trailers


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
