"""Request heads parsed per second: H1Codec.receive_request_head against h11.

Both parsers run in this interpreter on the same inputs, in one run: a small GET and a
browser-like request with 15 header fields. Each side gets a fresh connection object per request
(an h11.Connection in the server role, an H1Codec), so the ratio compares like with like; the
codec is also measured the way a server connection uses it, one codec for request after request.
Each figure is the best of several rounds.
"""

import sys
import time

import h11

from corvale._corvale import H1Codec

SMALL_GET = b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"

BROWSER = (
    b"GET /static/app.3f2a9c.js?v=124 HTTP/1.1\r\n"
    b"Host: www.example.com\r\n"
    b"Connection: keep-alive\r\n"
    b'sec-ch-ua: "Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"\r\n'
    b"sec-ch-ua-mobile: ?0\r\n"
    b"User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    b"Chrome/124.0.0.0 Safari/537.36\r\n"
    b'sec-ch-ua-platform: "Windows"\r\n'
    b"Accept: */*\r\n"
    b"Sec-Fetch-Site: same-origin\r\n"
    b"Sec-Fetch-Mode: no-cors\r\n"
    b"Sec-Fetch-Dest: script\r\n"
    b"Referer: https://www.example.com/\r\n"
    b"Accept-Encoding: gzip, deflate, br, zstd\r\n"
    b"Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
    b"Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; _ga=GA1.2.1234.5678\r\n"
    b'If-None-Match: "5f3a9c-1b2"\r\n'
    b"\r\n"
)


def h11_fresh(data, n):
    conn_type, server = h11.Connection, h11.SERVER
    t = time.perf_counter()
    for _ in range(n):
        conn = conn_type(server)
        conn.receive_data(data)
        conn.next_event()
    return time.perf_counter() - t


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


def rate(fn, data, n, rounds=7):
    return n / min(fn(data, n) for _ in range(rounds))


def check(data):
    head = H1Codec().receive_request_head(data)
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    ev = conn.next_event()
    assert head.method == ev.method.decode() and head.target == ev.target.decode()
    assert len(head.headers) == len(ev.headers)


def main():
    print(f"python {sys.version.split()[0]}, h11 {h11.__version__}")
    for name, data in [("small GET", SMALL_GET), ("browser-like, 15 headers", BROWSER)]:
        check(data)
        theirs = rate(h11_fresh, data, 2000)
        fresh = rate(corvale_fresh, data, 100000)
        reused = rate(corvale_reused, data, 100000)
        print(f"{name} ({len(data)} bytes):")
        print(f"  h11                      {theirs:12,.0f} requests/s")
        print(f"  corvale, new codec       {fresh:12,.0f} requests/s   ratio {fresh / theirs:6.1f}x")
        print(f"  corvale, one codec       {reused:12,.0f} requests/s   ratio {reused / theirs:6.1f}x")


if __name__ == "__main__":
    main()
