"""Request heads parsed per second: H1Codec.receive_request_head against h11.

Both parsers run in this interpreter on the same inputs, in one run: the head files of bench/data
that the engine benchmarks read too (a small GET, a browser request with 15 header fields, a
large head with 50). Each side gets a fresh connection object per request (an h11.Connection in
the server role, an H1Codec), so the ratio compares like with like; the codec is also measured
the way a server connection uses it, one codec for request after request. The rows marked
"headers read" read every header of the parsed head as well (`head.headers.items()` against iterating h11's event headers), the way an application that
looks at its request does. The "read floor" row parses with a fresh codec and reads a map built
beforehand: the objects a read returns, without the work of filing the map.

The two sides run alternately, round after round, so that noise from the rest of the machine
hits both; each rate is the median of its rounds, each ratio the median of the ratios within
a round.
"""

import pathlib
import statistics
import sys
import time

import h11

from corvale._corvale import H1Codec

DATA = pathlib.Path(__file__).resolve().parent / "data"

SMALL_GET = (DATA / "small_get.http").read_bytes()
BROWSER = (DATA / "browser_get.http").read_bytes()
LARGE = (DATA / "large_50.http").read_bytes()


def h11_fresh(data, n, read=False):
    conn_type, server = h11.Connection, h11.SERVER
    t = time.perf_counter()
    for _ in range(n):
        conn = conn_type(server)
        conn.receive_data(data)
        event = conn.next_event()
        if read:
            list(event.headers)
    return time.perf_counter() - t


def h11_fresh_read(data, n):
    return h11_fresh(data, n, read=True)


def corvale_fresh(data, n):
    codec_type = H1Codec
    t = time.perf_counter()
    for _ in range(n):
        codec_type().receive_request_head(data)
    return time.perf_counter() - t


def corvale_reused(data, n):
    parse = H1Codec().receive_request_head
    t = time.perf_counter()
    for _ in range(n):
        parse(data)
    return time.perf_counter() - t


def corvale_fresh_read(data, n):
    codec_type = H1Codec
    t = time.perf_counter()
    for _ in range(n):
        codec_type().receive_request_head(data).headers.items()
    return time.perf_counter() - t


def corvale_reused_read(data, n):
    parse = H1Codec().receive_request_head
    t = time.perf_counter()
    for _ in range(n):
        parse(data).headers.items()
    return time.perf_counter() - t


def corvale_floor_read(data, n):
    # What reading costs when filing the map costs nothing: a fresh codec's parse, then items()
    # of a map built once beforehand (the str, bytes, tuple and list objects the result needs).
    # The ratio against h11 is the most a read row can show.
    codec_type = H1Codec
    built = codec_type().receive_request_head(data).headers
    t = time.perf_counter()
    for _ in range(n):
        codec_type().receive_request_head(data)
        built.items()
    return time.perf_counter() - t


def rates(sides, data, rounds=11):
    """Each (fn, n) side run alternately round by round (which side starts turns with the
    rounds). Returns, per side, the median of its rates (requests per second) and the median
    over the rounds of its rate divided by the first side's in the same round: noise that lasts
    longer than a round moves both sides of that round alike."""
    per_round = []
    for r in range(rounds):
        order = list(range(len(sides)))
        if r % 2:
            order.reverse()
        rate = [0.0] * len(sides)
        for i in order:
            fn, n = sides[i]
            rate[i] = n / fn(data, n)
        per_round.append(rate)
    med = statistics.median
    return ([med(rd[i] for rd in per_round) for i in range(len(sides))],
            [med(rd[i] / rd[0] for rd in per_round) for i in range(len(sides))])


def check(data):
    head = H1Codec().receive_request_head(data)
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    ev = conn.next_event()
    assert head.method == ev.method.decode() and head.target == ev.target.decode()
    assert len(head.headers) == len(ev.headers)
    assert head.headers.items() == [(n.decode(), v) for n, v in ev.headers]


def main():
    print(f"python {sys.version.split()[0]}, h11 {h11.__version__}")
    heads = [("small GET", SMALL_GET, 2000, 100000), ("browser-like", BROWSER, 2000, 50000),
             ("large", LARGE, 1000, 20000)]
    for name, data, n_h11, n_cv in heads:
        check(data)
        fields = data.count(b"\r\n") - 2
        base = [(h11_fresh, n_h11), (corvale_fresh, n_cv), (corvale_reused, n_cv)]
        read = [(h11_fresh_read, n_h11), (corvale_fresh_read, n_cv), (corvale_reused_read, n_cv),
                (corvale_floor_read, n_cv)]
        (theirs, fresh, reused), (_, fresh_x, reused_x) = rates(base, data)
        (theirs_r, fresh_r, reused_r, floor_r), (_, fresh_rx, reused_rx, floor_rx) = rates(read, data)
        print(f"{name}, {fields} headers ({len(data)} bytes):")
        print(f"  h11                      {theirs:12,.0f} requests/s")
        print(f"  corvale, new codec       {fresh:12,.0f} requests/s   ratio {fresh_x:6.1f}x")
        print(f"  corvale, one codec       {reused:12,.0f} requests/s   ratio {reused_x:6.1f}x")
        print(f"  headers read: h11        {theirs_r:12,.0f} requests/s")
        print(f"  headers read, new codec  {fresh_r:12,.0f} requests/s   ratio {fresh_rx:6.1f}x")
        print(f"  headers read, one codec  {reused_r:12,.0f} requests/s   ratio {reused_rx:6.1f}x")
        print(f"  read floor (map built)   {floor_r:12,.0f} requests/s   ratio {floor_rx:6.1f}x")


if __name__ == "__main__":
    main()
