"""Received HTTP/2 batches decoded per second: H2Codec.receive against hyperframe plus hpack.

One realistic mixed batch: a HEADERS frame carrying a browser-like request (encoded by hpack), a
DATA frame of 1 KiB, one of 16 KiB, a WINDOW_UPDATE and a PING. Both sides run in this
interpreter on the same bytes, in one run, each with one long-lived decoder (the block inserts the
same entries every time, so decoding it again and again is valid for both). The peer side is
hyperframe's frame parsing of every frame plus hpack's decoding of the header block; ours is one
receive() call that returns the five events. Each figure is the best of several rounds.
"""

import sys
import time

import hpack
import hyperframe
import hyperframe.frame as hf

from corvale._corvale import H2Codec

REQUEST = [
    (":method", "POST"),
    (":scheme", "https"),
    (":authority", "www.example.com"),
    (":path", "/api/v2/upload?session=8f2c1e&part=3"),
    ("sec-ch-ua", '"Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"'),
    ("sec-ch-ua-mobile", "?0"),
    ("user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/124.0.0.0 Safari/537.36"),
    ("sec-ch-ua-platform", '"Windows"'),
    ("content-type", "application/octet-stream"),
    ("content-length", "17408"),
    ("accept", "*/*"),
    ("origin", "https://www.example.com"),
    ("sec-fetch-site", "same-origin"),
    ("sec-fetch-mode", "cors"),
    ("sec-fetch-dest", "empty"),
    ("referer", "https://www.example.com/upload"),
    ("accept-encoding", "gzip, deflate, br, zstd"),
    ("accept-language", "en-GB,en-US;q=0.9,en;q=0.8"),
    ("cookie", "session=0123456789abcdef0123456789abcdef; theme=dark; _ga=GA1.2.1234.5678"),
]


def batch():
    headers = hf.HeadersFrame(1, hpack.Encoder().encode(REQUEST), flags=["END_HEADERS"])
    frames = [
        headers,
        hf.DataFrame(1, b"a" * 1024),
        hf.DataFrame(1, b"b" * 16384, flags=["END_STREAM"]),
        hf.WindowUpdateFrame(0, 65536),
        hf.PingFrame(0, b"\x01\x02\x03\x04\x05\x06\x07\x08"),
    ]
    return b"".join(f.serialize() for f in frames)


def peer(data, n):
    decoder = hpack.Decoder()
    parse_header, headers_type = hf.Frame.parse_frame_header, hf.HeadersFrame
    t = time.perf_counter()
    for _ in range(n):
        view, events = memoryview(data), []
        while view:
            frame, length = parse_header(view[:9])
            frame.parse_body(view[9:9 + length])
            if type(frame) is headers_type:
                events.append(decoder.decode(frame.data))
            events.append(frame)
            view = view[9 + length:]
    return time.perf_counter() - t


def ours(data, n):
    receive = H2Codec("server").receive
    t = time.perf_counter()
    for _ in range(n):
        receive(data)
    return time.perf_counter() - t


def rate(fn, data, n, rounds=7):
    return n / min(fn(data, n) for _ in range(rounds))


def check(data):
    codec, decoder = H2Codec("server"), hpack.Decoder()
    for _ in range(3):
        events = codec.receive(data)
        assert [type(e).__name__ for e in events] == [
            "H2FrameHeaders", "H2FrameData", "H2FrameData", "H2FrameWindowUpdate", "H2FramePing"]
        head = events[0]
        assert head.path == REQUEST[3][1] and len(head.headers) == len(REQUEST) - 4
        assert head.content_length == 17408
        frame, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        assert decoder.decode(frame.data, raw=False) == REQUEST


def main():
    data = batch()
    check(data)
    print(f"python {sys.version.split()[0]}, hyperframe {hyperframe.__version__}, "
          f"hpack {hpack.__version__}")
    theirs = rate(peer, data, 2000)
    mine = rate(ours, data, 50000)
    print(f"mixed batch (HEADERS, DATA 1 KiB, DATA 16 KiB, WINDOW_UPDATE, PING; {len(data)} bytes):")
    print(f"  hyperframe + hpack   {theirs:12,.0f} batches/s")
    print(f"  H2Codec.receive      {mine:12,.0f} batches/s   ratio {mine / theirs:6.1f}x")


if __name__ == "__main__":
    main()
