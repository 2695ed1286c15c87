"""The benchmark's peer: a small asyncio HTTP/2 server (h2c with prior knowledge) on python3-h2.

    python bench/peers/h2py_server.py [--host 127.0.0.1] [--port 0] [--lifetime SECONDS]

It answers every GET or HEAD with the same short text as examples/h2_server.py gives for "/"
(status 200, content-type and server fields, a date), reads and discards request bodies with
their flow-control credit given back at once, answers PING and SETTINGS as h2 does, and stops on
SIGINT or SIGTERM (or after --lifetime seconds). It prints "listening on HOST:PORT" once it
accepts connections, like the example server, so the benchmark starts both the same way.
"""

import argparse
import asyncio
import signal
from email.utils import formatdate

import h2.config
import h2.connection
import h2.events
import h2.exceptions

BODY = b"hello from corvale\n"


class H2Protocol(asyncio.Protocol):
    def __init__(self):
        config = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                           validate_inbound_headers=True)
        self.conn = h2.connection.H2Connection(config=config)
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.conn.initiate_connection()
        transport.write(self.conn.data_to_send())

    def data_received(self, data):
        conn = self.conn
        try:
            events = conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.transport.write(conn.data_to_send())
            self.transport.close()
            return
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                if ev.stream_ended is not None:
                    self.respond(ev.stream_id, ev.headers)
                else:
                    conn.streams[ev.stream_id].request_headers = ev.headers
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                stream = conn.streams.get(ev.stream_id)
                headers = getattr(stream, "request_headers", None)
                if headers is not None:
                    self.respond(ev.stream_id, headers)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.transport.write(conn.data_to_send())
                self.transport.close()
                return
        out = conn.data_to_send()
        if out:
            self.transport.write(out)

    def respond(self, sid, headers):
        method = next((v for n, v in headers if n == b":method"), b"GET")
        status = b"200" if method in (b"GET", b"HEAD", b"POST") else b"405"
        self.conn.send_headers(sid, [
            (b":status", status), (b"content-type", b"text/plain"),
            (b"server", b"h2-peer"), (b"content-length", b"%d" % len(BODY)),
            (b"date", formatdate(usegmt=True).encode()),
        ], end_stream=method == b"HEAD")
        if method != b"HEAD":
            self.conn.send_data(sid, BODY, end_stream=True)


async def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--lifetime", type=float, default=None)
    args = p.parse_args(argv)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(H2Protocol, args.host, args.port)
    port = server.sockets[0].getsockname()[1]
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.lifetime is not None:
        loop.call_later(args.lifetime, stop.set)
    print(f"listening on {args.host}:{port}", flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
