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


def main():
    print(f"corvale {cv.__version__} on Python {sys.version.split()[0]}, "
          f"GIL enabled: {sys._is_gil_enabled()}")
    header_map()


if __name__ == "__main__":
    main()
