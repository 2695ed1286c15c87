"""Request heads parsed per second: H1Codec.receive_request_head against h11.

Both parsers run in this interpreter on the same inputs, in one run: a small GET, a browser-like
request with 15 header fields and a large head with 50. Each side gets a fresh connection object
per request (an h11.Connection in the server role, an H1Codec), so the ratio compares like with
like; the codec is also measured the way a server connection uses it, one codec for request after
request. The rows marked "headers read" read every header of the parsed head as well
(`head.headers.items()` against iterating h11's event headers), the way an application that
looks at its request does.

The two sides run alternately, round after round, so that noise from the rest of the machine
hits both; each figure is the best of its rounds.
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

# A head behind a chain of proxies and an API gateway: 50 fields, most of them not in the
# standard name table, a few repeated.
LARGE = (
    b"POST /api/v2/orders/8812/items?expand=price,stock HTTP/1.1\r\n"
    + BROWSER.split(b"\r\n", 1)[1][:-2]
    + b"Content-Type: application/json\r\n"
    b"Content-Length: 0\r\n"
    b"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl\r\n"
    b"Origin: https://www.example.com\r\n"
    b"Cache-Control: no-cache\r\n"
    b"Pragma: no-cache\r\n"
    b"X-Forwarded-For: 203.0.113.7\r\n"
    b"X-Forwarded-For: 198.51.100.23\r\n"
    b"X-Forwarded-Proto: https\r\n"
    b"X-Forwarded-Host: www.example.com\r\n"
    b"X-Real-IP: 203.0.113.7\r\n"
    b"Forwarded: for=203.0.113.7;proto=https;by=198.51.100.1\r\n"
    b"Via: 1.1 edge-3.example.net, 1.1 gw-1.example.internal\r\n"
    b"X-Request-ID: 4bf92f3577b34da6a3ce929d0e0e4736\r\n"
    b"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"
    b"tracestate: vendor=opaque0123\r\n"
    b"X-Amzn-Trace-Id: Root=1-5f84c7a5-4bf92f3577b34da6a3ce929d\r\n"
    b"X-Client-Version: 7.12.3\r\n"
    b"X-Device-ID: 6c1f0d6e-3c1b-4d1e-9a55-0b1d4a7e2f10\r\n"
    b"X-Feature-Flags: checkout-v3,new-cart,dark-mode\r\n"
    b"X-Tenant: acme\r\n"
    b"X-Region: eu-west-1\r\n"
    b"X-Api-Key: 0f1e2d3c4b5a69788796a5b4c3d2e1f0\r\n"
    b"X-Csrf-Token: 8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d\r\n"
    b"X-Requested-With: XMLHttpRequest\r\n"
    b"DNT: 1\r\n"
    b"Priority: u=1, i\r\n"
    b"Upgrade-Insecure-Requests: 1\r\n"
    b"Sec-GPC: 1\r\n"
    b"X-Edge-Location: FRA56-P3\r\n"
    b"X-Cache-Status: MISS\r\n"
    b"X-Gateway-Route: orders-v2\r\n"
    b"X-Idempotency-Key: 9b2e7c41-4f0b-4a52-8d3e-6a1c2b3d4e5f\r\n"
    b"Accept-Charset: utf-8\r\n"
    b"X-Origin-Shield: on\r\n"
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


def h11_fresh_read(data, n):
    conn_type, server = h11.Connection, h11.SERVER
    t = time.perf_counter()
    for _ in range(n):
        conn = conn_type(server)
        conn.receive_data(data)
        list(conn.next_event().headers)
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


def rates(sides, data, rounds=7):
    """Requests per second of each (fn, n) side, the sides run alternately round by round."""
    best = [float("inf")] * len(sides)
    for _ in range(rounds):
        for i, (fn, n) in enumerate(sides):
            best[i] = min(best[i], fn(data, n) / n)
    return [1 / b for b in best]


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
        theirs, fresh, reused, theirs_r, fresh_r, reused_r = rates(
            [(h11_fresh, n_h11), (corvale_fresh, n_cv), (corvale_reused, n_cv),
             (h11_fresh_read, n_h11), (corvale_fresh_read, n_cv), (corvale_reused_read, n_cv)],
            data)
        print(f"{name}, {fields} headers ({len(data)} bytes):")
        print(f"  h11                      {theirs:12,.0f} requests/s")
        print(f"  corvale, new codec       {fresh:12,.0f} requests/s   ratio {fresh / theirs:6.1f}x")
        print(f"  corvale, one codec       {reused:12,.0f} requests/s   ratio {reused / theirs:6.1f}x")
        print(f"  headers read: h11        {theirs_r:12,.0f} requests/s")
        print(f"  headers read, new codec  {fresh_r:12,.0f} requests/s   ratio "
              f"{fresh_r / theirs_r:6.1f}x")
        print(f"  headers read, one codec  {reused_r:12,.0f} requests/s   ratio "
              f"{reused_r / theirs_r:6.1f}x")


if __name__ == "__main__":
    main()
