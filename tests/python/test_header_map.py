import random
import threading
import time

import pytest

from corvale._corvale import HeaderMap

FULL = "header map is full"


def make(*pairs):
    h = HeaderMap()
    for n, v in pairs:
        h.add(n, v)
    return h


def test_construction_forms():
    assert HeaderMap({"Content-Type": "text/html"})["content-type"] == b"text/html"
    assert list(HeaderMap({"Content-Type": "text/html"})) == ["content-type"]
    assert HeaderMap({"A": "1", "a": "2"}).get_all("a") == [b"1", b"2"]
    assert HeaderMap([("a", "1", "z")]).items() == [("a", b"1")]
    assert HeaderMap(["ab"]).items() == [("a", b"b")]
    assert HeaderMap([(b"X", b"y")]).raw_items() == [(b"x", b"y")]
    src = make(("a", "1"), ("b", "2"))
    copy = HeaderMap(src)
    copy.add("c", "3")
    assert len(src) == 2 and len(copy) == 3
    assert HeaderMap(None).items() == [] == HeaderMap().items()
    with pytest.raises(TypeError):
        HeaderMap(42)
    with pytest.raises(IndexError):
        HeaderMap([("a",)])
    with pytest.raises(TypeError, match="header name must be str or bytes"):
        HeaderMap([(1, "x")])


def test_order_grouping_and_swap_remove():
    m = make(("a", "1"), ("b", "2"), ("a", "3"))
    assert m.items() == [("a", b"1"), ("a", b"3"), ("b", b"2")]
    assert len(m) == 3 and m.keys() == ["a", "b"] and m.values() == [b"1", b"3", b"2"]
    m["a"] = "x"
    assert m.items() == [("a", b"x"), ("b", b"2")]
    m["new"] = "y"
    assert m.keys() == ["a", "b", "new"]
    m = make(("a", "1"), ("b", "2"), ("c", "3"), ("d", "4"))
    del m["b"]
    assert m.keys() == ["a", "d", "c"]


def test_lookups_and_missing_names():
    m = make(("X-Thing", "v"))
    assert m.get("x-thing") == m.get("X-THING") == m.get(b"x-Thing") == b"v"
    assert m.get("missing") is None and m.get("missing", 5) == 5
    assert m.get_all("missing") == []
    with pytest.raises(KeyError) as e:
        m["X-Missing"]
    assert e.value.args == ("x-missing",)
    with pytest.raises(KeyError) as e:
        del m["Gone"]
    assert e.value.args == ("gone",)
    assert "x-thing" in m and "X-THING" in m
    assert 1 not in m and "bad name" not in m and "\ud800" not in m


@pytest.mark.parametrize(
    "op,exc,msg",
    [
        (lambda m: m[1], TypeError, "header name must be str or bytes"),
        (lambda m: m["bad name"], ValueError, "invalid header name: invalid HTTP header name"),
        (lambda m: m.add("x", "a\nb"), ValueError, "invalid header value: failed to parse header value"),
        (lambda m: m.add("x", "\x7f"), ValueError, "invalid header value: failed to parse header value"),
        (lambda m: m.add("x", 5), TypeError, "header value must be str or bytes"),
        (lambda m: m.add("", "v"), ValueError, "invalid header name: invalid HTTP header name"),
        (lambda m: m.get("\ud800"), UnicodeEncodeError, None),
    ],
)
def test_conversion_errors(op, exc, msg):
    m = HeaderMap()
    with pytest.raises(exc) as e:
        op(m)
    if msg:
        assert str(e.value) == msg
    assert len(m) == 0


def test_values_admitted():
    m = HeaderMap()
    m.add("a", "")
    m.add("b", "x\ty")
    m.add("c", "caf\u00e9")
    m.add("d", b"\x80\xff")
    assert m.items() == [("a", b""), ("b", b"x\ty"), ("c", "caf\u00e9".encode()), ("d", b"\x80\xff")]


def test_setdefault():
    m = make(("x", "1"), ("x", "2"))
    assert m.setdefault("X", 1) == b"1"  # present: the value is not even converted
    with pytest.raises(TypeError, match="header value must be str or bytes"):
        m.setdefault("y", 1)
    assert m.setdefault("y", "v") == b"v"
    assert m.items() == [("x", b"1"), ("x", b"2"), ("y", b"v")]


def test_capacity_24576_names():
    m = HeaderMap()
    for i in range(24576):
        m.add(f"n{i}", "v")
    for op in (lambda: m.add("another", "v"), lambda: m.add("n0", "v"),
               lambda: m.__setitem__("n0", "v"), lambda: m.setdefault("zz", "v")):
        with pytest.raises(ValueError, match=FULL):
            op()
    assert len(m) == 24576
    with pytest.raises(ValueError, match=FULL):
        HeaderMap([(f"n{i}", "v") for i in range(24577)])
    del m["n1"]
    m.add("n0", "again")
    assert m.get_all("n0") == [b"v", b"again"]


def test_equality():
    a = make(("x", "1"), ("y", "2"))
    b = make(("y", "2"), ("x", "1"))
    assert a == b and not (a != b)
    assert make(("a", "1"), ("a", "2")) != make(("a", "2"), ("a", "1"))
    assert HeaderMap() == HeaderMap()
    assert (HeaderMap() == {}) is False
    assert a == a
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        hash(a)


def test_repr_and_iteration_snapshot():
    assert repr(HeaderMap()) == "HeaderMap([])"
    assert repr(make(("Content-Type", "text/html"))) == "HeaderMap([('content-type', b'text/html')])"
    m = make(("a", "1"), ("b", "2"))
    it = iter(m)
    m.add("c", "3")
    del m["a"]
    assert list(it) == ["a", "b"]


def test_dict_mutated_by_another_thread_during_construction():
    d = {f"k{i}": "v" for i in range(2000)}
    stop = threading.Event()

    def mutate():
        i = 0
        while not stop.is_set():
            d[f"extra{i % 7}"] = "x"
            d.pop(f"extra{(i + 3) % 7}", None)
            i += 1

    t = threading.Thread(target=mutate)
    t.start()
    outcomes = set()
    try:
        for _ in range(300):
            try:
                h = HeaderMap(d)
            except RuntimeError as e:
                assert str(e) in ("dictionary changed size during iteration",
                                  "dictionary keys changed during iteration")
                outcomes.add("refused")
            else:
                assert all(h.get(f"k{i}") == b"v" for i in range(0, 2000, 97))
                outcomes.add("built")
    finally:
        stop.set()
        t.join()
    assert outcomes


def test_concurrent_mutation_matches_a_model():
    m = HeaderMap()
    threads = 8
    per_thread = 2000
    barrier = threading.Barrier(threads)

    def work(t):
        rnd = random.Random(t)
        barrier.wait()
        for i in range(per_thread):
            name = f"t{t}-{rnd.randrange(20)}"
            m.add(name, str(i))
            m.add("shared", f"{t}:{i}")
            m.get(name)
            if i % 100 == 0:
                m.items()
            if i % 50 == 49:
                del m[name]

    ts = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()

    # The same operations replayed on one thread against a plain model.
    model = {}
    for t in range(threads):
        rnd = random.Random(t)
        for i in range(per_thread):
            name = f"t{t}-{rnd.randrange(20)}"
            model.setdefault(name, []).append(str(i).encode())
            if i % 50 == 49:
                del model[name]
    shared = m.get_all("shared")
    assert len(shared) == threads * per_thread
    for t in range(threads):
        mine = [v for v in shared if v.startswith(f"{t}:".encode())]
        assert mine == [f"{t}:{i}".encode() for i in range(per_thread)]
    got = {n: m.get_all(n) for n in m.keys() if n != "shared"}
    assert got == model
    assert len(m) == len(shared) + sum(len(v) for v in model.values())


def test_cross_equality_from_two_threads_does_not_deadlock():
    a = make(("x", "1"))
    b = make(("x", "1"))
    stop = threading.Event()
    results = []

    def cmp(p, q):
        n = 0
        while not stop.is_set() and n < 20000:
            results.append(p == q)
            n += 1

    t1 = threading.Thread(target=cmp, args=(a, b))
    t2 = threading.Thread(target=cmp, args=(b, a))
    t1.start()
    t2.start()
    t1.join(timeout=60)
    t2.join(timeout=60)
    stop.set()
    assert not t1.is_alive() and not t2.is_alive()
    assert all(results)


def test_readers_see_whole_snapshots_while_a_writer_changes_the_map():
    # Between two of the writer's calls, "x" holds one to three copies of one value and every
    # filler name fk holds the single value vk, except at most one filler that is absent. Each of
    # the writer's calls rewrites several slots of the map (set drops further values, del moves
    # the last name into the hole), so a reader that saw half of one would break an invariant.
    fillers = 64
    m = HeaderMap([(f"f{k}", f"v{k}") for k in range(fillers)] + [("x", "0")])
    deadline = time.monotonic() + 1.0
    problems = []

    def check(items, where):
        names = [n for n, _ in items]
        groups = [n for i, n in enumerate(names) if i == 0 or names[i - 1] != n]
        xs = [v for n, v in items if n == "x"]
        fill = {n: v for n, v in items if n != "x"}
        ok = (len(groups) == len(set(groups))
              and 1 <= len(xs) <= 3 and len(set(xs)) == 1
              and fillers - 1 <= len(fill) <= fillers
              and all(v == f"v{n[1:]}".encode() for n, v in fill.items())
              and len(fill) + len(xs) == len(items))
        if not ok:
            problems.append((where, items))

    def writer():
        i = 0
        while time.monotonic() < deadline:
            i += 1
            v = str(i)
            m["x"] = v
            m.add("x", v)
            m.add("x", v)
            k = i % fillers
            del m[f"f{k}"]
            m[f"f{k}"] = f"v{k}"

    def reader():
        while time.monotonic() < deadline and not problems:
            check(m.items(), "items")
            check(HeaderMap(m).items(), "copy")
            check([(n.decode(), v) for n, v in m.raw_items()], "raw_items")
            xs = m.get_all("x")
            if not (1 <= len(xs) <= 3 and len(set(xs)) == 1):
                problems.append(("get_all", xs))
            keys = m.keys()
            if len(keys) != len(set(keys)) or not fillers <= len(keys) <= fillers + 1:
                problems.append(("keys", keys))
            if not fillers + 1 <= len(m) <= fillers + 3 or m.get("f1", b"v1") != b"v1":
                problems.append(("len/get", len(m)))

    ts = [threading.Thread(target=f) for f in [writer] + [reader] * 4]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert problems == []


def test_names_read_on_short_lived_threads():
    # Custom names come out of a per-thread cache that the thread's end releases; threads that
    # come and go, reading and exiting, must leave correct names and no dangling cache behind.
    m = HeaderMap([(f"X-Custom-{i}", str(i)) for i in range(40)] + [("Accept", "*/*")])
    want = [(f"x-custom-{i}", str(i).encode()) for i in range(40)] + [("accept", b"*/*")]
    seen = []

    def read():
        for _ in range(3):
            seen.append(m.items() == want and m.keys() == [n for n, _ in want])

    # One after another: a thread's end frees its cache, and memory the interpreter's allocator
    # hands from a finished thread to a running one is a reuse the thread sanitizer cannot see.
    for _ in range(40):
        t = threading.Thread(target=read)
        t.start()
        t.join()
    assert all(seen) and len(seen) == 120
    assert all(m.items() == want for _ in range(3))


def test_custom_names_are_reused_from_read_to_read():
    # A thread's cache keeps the custom names it turned into str lately: reading the same names
    # again, from this map or another, hands out the same objects rather than new ones. Names that
    # land in one set of the cache (the hash is keyed per process) push each other out, so only
    # most must come back; a cache that sends every name to one set returns none.
    names = [f"x-app-{i}" for i in range(20)]
    first = HeaderMap([(n, "1") for n in names]).keys()
    again = HeaderMap([(n, "2") for n in names]).keys()
    assert again == names
    assert sum(a is b for a, b in zip(first, again)) >= 10
