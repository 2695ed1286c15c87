import email.utils
import threading
import time

import pytest

from corvale._corvale import http_date, uri_parts


def test_http_date_is_an_imf_fixdate_of_now():
    v = http_date()
    assert isinstance(v, bytes) and len(v) == 29 and v.endswith(b" GMT")
    parsed = email.utils.parsedate_to_datetime(v.decode())
    assert abs(parsed.timestamp() - time.time()) < 5
    assert email.utils.format_datetime(parsed, usegmt=True).encode() == v


def test_http_date_changes_with_the_second_and_per_thread():
    a = http_date()
    assert http_date() in (a, http_date())
    deadline = time.time() + 3
    while http_date() == a and time.time() < deadline:
        time.sleep(0.05)
    assert http_date() != a
    seen = []
    t = threading.Thread(target=lambda: seen.append(http_date()))
    t.start()
    t.join()
    assert len(seen[0]) == 29


@pytest.mark.parametrize(
    "url,expected",
    [
        ("https://h/x", ("https", "h", 443, "h:443")),
        ("HTTP://H:8080/", ("http", "H", 8080, "H:8080")),
        ("http://[::1]/", ("http", "::1", 80, "[::1]:80")),
        ("http://[::1]:8443/", ("http", "::1", 8443, "[::1]:8443")),
        ("http://user:pw@h:81/", ("http", "h", 81, "h:81")),
        ("ws://h/", ("ws", "h", 80, "h:80")),
        ("wss://h/", ("wss", "h", 443, "h:443")),
        ("WS://h/", ("WS", "h", None, None)),
        ("ftp://h/", ("ftp", "h", None, None)),
        ("h:8080", (None, "h", 8080, "h:8080")),
        ("h", (None, "h", None, None)),
        ("/path", (None, None, None, None)),
        ("*", (None, None, None, None)),
    ],
)
def test_uri_parts(url, expected):
    assert uri_parts(url) == expected


def test_uri_parts_interns_standard_schemes():
    assert uri_parts("http://a/")[0] is uri_parts("HTTP://b/")[0]


@pytest.mark.parametrize(
    "url,reason",
    [
        ("", "empty string"),
        ("http://h h/", "invalid uri character"),
        ("x" * 65535, "uri too long"),
    ],
)
def test_uri_parts_refusals(url, reason):
    with pytest.raises(ValueError) as e:
        uri_parts(url)
    assert str(e.value) == f"invalid url {url}: {reason}"


def test_uri_parts_argument_errors():
    with pytest.raises(TypeError) as e:
        uri_parts(b"http://h/")
    assert str(e.value) == "'bytes' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'url'"]
    with pytest.raises(UnicodeEncodeError) as e:
        uri_parts("http://\ud800/")
    assert e.value.__notes__ == ["while processing 'url'"]
    assert uri_parts.__text_signature__ == "(url)"
