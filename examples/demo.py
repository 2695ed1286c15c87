"""A tour of corvale._corvale: what a driver does with it, one capability at a time."""
import sys

import corvale._corvale as cv


def section(title):
    print(f"\n== {title}")


def header_map():
    section("HeaderMap: an ordered multi-map of header fields")
    h = cv.HeaderMap({"Content-Type": "text/html"})
    h.add("Set-Cookie", "a=1")
    h.add("Vary", "Accept")
    h.add("set-cookie", "b=2")
    print("map          ", h)
    print("get_all      ", h.get_all("SET-COOKIE"))
    print("len / names  ", len(h), h.keys())
    del h["content-type"]
    print("after delete ", h.keys(), "(the last name moved into the gap)")
    try:
        h.add("bad name", "x")
    except ValueError as e:
        print("refused      ", e)


def vocabulary():
    section("Dialling facts, the Date clock and HTTP/2 error codes")
    for url in ("https://example.test/x", "http://[::1]:8443/", "http://user:pw@h:81/", "h:8080"):
        print(f"uri_parts({url!r:28}) ->", cv.uri_parts(url))
    print("http_date()   ", cv.http_date())
    print("H2Reason(8)   ", cv.H2Reason(8), "== 8:", cv.H2Reason(8) == 8)


def body_decoding():
    section("H1BodyDecoder: a chunked body with trailers, fed in two reads")
    d = cv.H1BodyDecoder("chunked")
    d.feed(b"5\r\nhello\r\n6;ext=1\r\n wor")
    d.feed(b"ld\r\n0\r\nX-Checksum: abc\r\n\r\nNEXT REQUEST")
    pieces = []
    while (piece := d.decode()) is not None:
        pieces.append(piece)
    trailers, leftover = d.finish()
    print("pieces       ", pieces)
    print("trailers     ", trailers)
    print("past the body", leftover, "bytes")
    bad = cv.H1BodyDecoder("chunked")
    bad.feed(b"zz\r\n")
    try:
        bad.decode()
    except cv.H1BodyError as e:
        print("refused      ", e.args)


def main():
    print(f"corvale {cv.__version__} on Python {sys.version.split()[0]}, "
          f"GIL enabled: {sys._is_gil_enabled()}")
    header_map()
    vocabulary()
    body_decoding()


if __name__ == "__main__":
    main()
