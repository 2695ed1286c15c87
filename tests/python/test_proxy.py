"""ProxyMatcher.from_parts, intercept and ProxyIntercept: proxy URIs, credentials, reprs,
argument errors and the type conventions. The environment rules are in test_proxy_env.py."""

import base64
import threading

import pytest
from hypothesis import given, strategies as st

from corvale._corvale import ProxyIntercept, ProxyMatcher


def basic(user, password=None):
    plain = user + ":" + (password if password is not None else "")
    return "Basic " + base64.b64encode(plain.encode()).decode()


def via(value, url="http://dest/"):
    """The intercept for `url` when `value` is the only proxy setting."""
    return ProxyMatcher.from_parts(all=value).intercept(url)


@pytest.mark.parametrize(
    "kwargs,url,uri",
    [
        ({"http": "http://h:1"}, "http://d/", "http://h:1/"),
        ({"http": "http://h:1"}, "https://d/", None),
        ({"https": "http://s:2"}, "https://d/", "http://s:2/"),
        ({"https": "http://s:2"}, "HTTPS://d/", "http://s:2/"),
        ({"all": "http://a:3", "http": "http://h:1"}, "https://d/", "http://a:3/"),
        ({"all": "http://a:3", "https": "ftp://s:2"}, "https://d/", "http://a:3/"),
        ({"all": "http://a:3", "http": "not a url"}, "http://d/", "http://a:3/"),
        ({"all": "http://a:3", "http": ""}, "http://d/", "http://a:3/"),
        ({"all": "http://a:3", "http": None}, "http://d/", "http://a:3/"),
        ({"all": "ftp://a:3"}, "http://d/", None),
        ({}, "http://d/", None),
        ({"all": "http://a:3"}, "ftp://d/", None),
        ({"all": "http://a:3"}, "ws://d/", None),
        ({"all": "http://a:3"}, "d:8080", None),
        ({"all": "http://a:3"}, "/path", None),
        ({"all": "http://a:3"}, "", None),
        ({"all": "http://a:3"}, "http://bad host/", None),
        ({"all": "http://a:3"}, "http://user:pw@d/", "http://a:3/"),
        ({"all": "http://a:3", "no": "d"}, "http://user:pw@d:81/", None),
        ({"all": "http://a:3", "no": "10.0.0.0/8, ::1"}, "http://10.1.2.3/", None),
        ({"all": "http://a:3", "no": "10.0.0.0/8, ::1"}, "https://[::1]:8443/", None),
        ({"all": "http://a:3", "no": "10.0.0.1"}, "http://[::ffff:10.0.0.1]/", "http://a:3/"),
        ({"all": "http://a:3", "no": "192.168.1.7/24"}, "http://192.168.1.200/", None),
        ({"all": "http://a:3", "no": "*"}, "http://127.0.0.1/", None),
        ({"all": "http://a:3", "no": "*"}, "http://[::1]/", None),
        ({"all": "http://a:3", "no": "a.test"}, "http://A.TEST/", None),
        ({"all": "http://a:3", "no": "a.test"}, "http://nota.test/", "http://a:3/"),
        ({"all": "http://a:3", "no": "a.test."}, "http://a.test/", "http://a:3/"),
        ({"all": "http://a:3", "no": "\u00a0a.test\u3000,\u2028"}, "http://a.test/", None),
        ({"all": "http://a:3", "no": "[::1]"}, "http://[::1]/", "http://a:3/"),
    ],
)
def test_from_parts_chooses(kwargs, url, uri):
    i = ProxyMatcher.from_parts(**kwargs).intercept(url)
    assert (i and i.uri) == uri


def test_from_parts_takes_str_subclasses():
    class S(str):
        pass

    m = ProxyMatcher.from_parts(http=S("http://h:1"), no=S("x"))
    assert m.intercept(S("http://d/")).uri == "http://h:1/"


# (proxy setting, uri, basic_auth(), raw_auth())
CREDENTIALS = [
    ("proxy:3128", "http://proxy:3128/", None, None),
    ("Proxy", "http://Proxy/", None, None),
    ("HTTP://Proxy:3128/some/path?q=1#frag", "http://Proxy:3128/", None, None),
    ("https://p:8443", "https://p:8443/", None, None),
    ("http://[::1]:3128", "http://[::1]:3128/", None, None),
    ("socks4://p:1080", "socks4://p:1080/", None, None),
    ("socks4a://u:p@p:1080", "socks4a://p:1080/", None, ("u", "p")),
    ("http://user:pass@p:3128", "http://p:3128/", basic("user", "pass"), None),
    ("user:pass@p:3128", "http://p:3128/", basic("user", "pass"), None),
    ("http://user@p", "http://p/", basic("user"), None),
    ("http://@p", "http://p/", basic(""), None),
    ("http://u:p%40ss@p", "http://p/", basic("u", "p@ss"), None),
    ("http://u:pa:ss@p", "http://p/", basic("u", "pa:ss"), None),
    ("http://u:p@ss@p", "http://p/", basic("u", "p@ss"), None),
    ("http://us%C3%A9r:%E2%82%AC@p", "http://p/", basic("usér", "€"), None),
    ("socks5h://user:secret@p:1080", "socks5h://p:1080/", None, ("user", "secret")),
    ("socks5://user@p", "socks5://p/", None, ("user", "")),
    ("socks5://@p", "socks5://p/", None, ("", "")),
    ("socks5://u:p%40ss@p", "socks5://p/", None, ("u", "p@ss")),
    ("socks5://u:p@ss:x@p", "socks5://p/", None, ("u", "p@ss:x")),
    ("socks5://us%zzer%FF:x@p", "socks5://p/", None, ("us%zzer\ufffd", "x")),
    ("socks5://%E2%82:%@p", "socks5://p/", None, ("\ufffd", "%")),
    # Schemes are case-insensitive: SOCKS5H in capitals is socks5h, not "no proxy" (which
    # would connect directly and resolve the name locally).
    ("SOCKS5H://user:secret@p:1080", "socks5h://p:1080/", None, ("user", "secret")),
    ("Socks4://p", "socks4://p/", None, None),
]


@pytest.mark.parametrize("value,uri,basic_value,raw", CREDENTIALS, ids=[c[0] for c in CREDENTIALS])
def test_proxy_uri_and_credentials(value, uri, basic_value, raw):
    for url in ("http://dest/", "https://dest/"):
        i = via(value, url)
        assert i.uri == uri
        assert i.basic_auth() == basic_value
        assert i.raw_auth() == raw
        assert repr(i) == f'ProxyIntercept(uri="{uri}")'
        if "@" in value:
            secret = value.split("://")[-1].rpartition("@")[0]
            for part in [secret, *secret.split(":")]:
                if len(part) > 1:
                    assert part not in repr(i) and part not in i.uri


@pytest.mark.parametrize(
    "value",
    ["", "ftp://p:21", "socks6://p", "socks://p", "/path", "*", "http://", "proxy:3128/x",
     "http://p:99999", "http://u:p w@p", "http://p/\x7f", "h\u00e9:1"],
)
def test_unusable_proxy_settings_count_as_unset(value):
    assert via(value) is None
    assert ProxyMatcher.from_parts(http=value, all="http://fb:1").intercept(
        "http://d/").uri == "http://fb:1/"


@given(st.binary(max_size=24), st.binary(max_size=24))
def test_user_information_is_decoded_as_python_decodes_it(user, password):
    # Percent-encode every byte, so that any byte string reaches the decoder.
    def enc(b):
        return "".join("%%%02X" % c for c in b)

    u, p = user.decode("utf-8", "replace"), password.decode("utf-8", "replace")
    assert via(f"socks5://{enc(user)}:{enc(password)}@h:1").raw_auth() == (u, p)
    assert via(f"http://{enc(user)}:{enc(password)}@h:1").basic_auth() == basic(u, p)


def test_basic_value_is_ascii_text():
    v = via("http://%FF%FE:%00@p").basic_auth()
    assert v == "Basic " + base64.b64encode("\ufffd\ufffd:\x00".encode()).decode()
    assert v.isascii() and v.isprintable()


def test_each_intercept_is_a_new_object():
    m = ProxyMatcher.from_parts(all="socks5://u:p@p:1")
    a, b = m.intercept("http://d/"), m.intercept("http://d/")
    assert a is not b
    assert (a.uri, a.raw_auth()) == (b.uri, b.raw_auth())
    assert a.raw_auth() is not b.raw_auth()


def test_shared_matcher_across_threads():
    m = ProxyMatcher.from_parts(http="http://u:p@h:1", https="socks5://s:2", no="a.test,10.0.0.0/8")
    urls = {"http://d/": "http://h:1/", "https://d/": "socks5://s:2/", "http://x.a.test/": None,
            "https://10.9.9.9/": None}
    bad = []

    def run():
        for _ in range(500):
            for url, want in urls.items():
                i = m.intercept(url)
                if (i and i.uri) != want:
                    bad.append(url)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


# ---- arguments -----------------------------------------------------------------------------


def raises(exc, fn, text=None, note=None):
    with pytest.raises(exc) as info:
        fn()
    if text is not None:
        assert str(info.value) == text
    if note is not None:
        assert getattr(info.value, "__notes__", []) == [f"while processing '{note}'"]


def test_intercept_arguments():
    m = ProxyMatcher.from_parts(all="http://p:1")
    raises(TypeError, lambda: m.intercept(None), "'None' is not an instance of 'str'", "url")
    raises(TypeError, lambda: m.intercept(b"http://d/"), "'bytes' object is not an instance of 'str'",
           "url")
    raises(UnicodeEncodeError, lambda: m.intercept("http://\ud800/"), note="url")
    raises(TypeError, lambda: m.intercept(), "ProxyMatcher.intercept() missing 1 required "
           "positional argument: 'url'")
    raises(TypeError, lambda: m.intercept("a", "b"),
           "ProxyMatcher.intercept() takes 1 positional arguments but 2 were given")
    assert m.intercept(url="http://d/").uri == "http://p:1/"


@pytest.mark.parametrize("name", ["all", "http", "https", "no"])
def test_from_parts_arguments(name):
    raises(TypeError, lambda: ProxyMatcher.from_parts(**{name: 1}),
           "'int' object is not an instance of 'str'", name)
    raises(UnicodeEncodeError, lambda: ProxyMatcher.from_parts(**{name: "\udc80"}), note=name)


def test_from_parts_is_keyword_only():
    # The no-argument methods are covered with every other one in test_errors.py.
    raises(TypeError, lambda: ProxyMatcher.from_parts("http://p:1"),
           "ProxyMatcher.from_parts() takes 0 positional arguments but 1 was given")
    raises(TypeError, lambda: ProxyMatcher.from_parts(x=1),
           "ProxyMatcher.from_parts() got an unexpected keyword argument 'x'")


def test_type_conventions():
    i = via("http://p:1")
    m = ProxyMatcher.from_parts()
    for cls in (ProxyMatcher, ProxyIntercept):
        assert cls.__module__ == "corvale._corvale"
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for obj in (m, i):
        with pytest.raises(AttributeError):
            obj.x = 1
    with pytest.raises(AttributeError):
        i.uri = "http://q/"
    assert ProxyMatcher.from_env.__text_signature__ == "()"
    assert ProxyMatcher.from_parts.__text_signature__ == "(*, all=None, http=None, https=None, no=None)"
    assert ProxyMatcher.intercept.__text_signature__ == "($self, url)"
    assert ProxyIntercept.basic_auth.__text_signature__ == "($self)"
    assert ProxyIntercept.raw_auth.__text_signature__ == "($self)"
    assert ProxyIntercept.uri.__doc__
