import pytest

import corvale._corvale as m

HIERARCHY = [
    ("CorvaleError", Exception),
    ("ConnectionClosedError", "CorvaleError"),
    ("H1Error", "CorvaleError"),
    ("H1ParseError", "H1Error"),
    ("H1BodyError", "H1Error"),
    ("H1IncompleteMessageError", "H1Error"),
    ("H1UnexpectedMessageError", "H1Error"),
    ("H1UserError", "H1Error"),
    ("H2Error", "CorvaleError"),
    ("H2ProtocolError", "H2Error"),
    ("H2StreamError", "H2Error"),
    ("H2UserError", "H2Error"),
    ("H2FlowControlError", "H2Error"),
]


@pytest.mark.parametrize("name,base", HIERARCHY)
def test_exception_types(name, base):
    t = getattr(m, name)
    base = getattr(m, base) if isinstance(base, str) else base
    assert t.__bases__ == (base,)
    assert t.__module__ == "_corvale" and t.__name__ == name
    assert t.__doc__
    e = t("kind", "message")
    assert e.args == ("kind", "message")


def test_connection_closed_is_not_an_h1_error():
    assert not issubclass(m.ConnectionClosedError, m.H1Error)
    assert not issubclass(m.ConnectionClosedError, m.H2Error)


def test_conversion_errors_carry_the_parameter_note():
    with pytest.raises(TypeError) as e:
        m.HeaderMap().get()
    assert str(e.value) == "HeaderMap.get() missing 1 required positional argument: 'name'"
    with pytest.raises(TypeError) as e:
        m.HeaderMap().add("a")
    assert str(e.value) == "HeaderMap.add() missing 1 required positional argument: 'value'"
    with pytest.raises(TypeError) as e:
        m.HeaderMap().add()
    assert str(e.value) == "HeaderMap.add() missing 2 required positional arguments: 'name' and 'value'"
    with pytest.raises(TypeError) as e:
        m.HeaderMap().get("a", 1, 2)
    assert str(e.value) == "HeaderMap.get() takes from 1 to 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as e:
        m.HeaderMap().get("a", nope=1)
    assert str(e.value) == "HeaderMap.get() got an unexpected keyword argument 'nope'"
    with pytest.raises(TypeError) as e:
        m.HeaderMap().get("a", name="b")
    assert str(e.value) == "HeaderMap.get() got multiple values for argument 'name'"
    with pytest.raises(TypeError) as e:
        m.HeaderMap(1, 2)
    assert str(e.value) == "HeaderMap() takes from 0 to 1 positional arguments but 2 were given"
    assert m.HeaderMap(init=[("a", "1")])["a"] == b"1"


# One instance of every class that has callables without parameters; a class added without an
# entry here fails the test below, so that its no-argument methods are checked too.
NOARG_INSTANCES = {
    "HeaderMap": lambda: m.HeaderMap(),
    "H2Codec": lambda: m.H2Codec(),
    "H1Codec": lambda: m.H1Codec(),
    "H1BodyDecoder": lambda: m.H1BodyDecoder("length", 3),
    "H1ServerState": lambda: m.H1ServerState(m.H1Codec(), object()),
    "H1ClientState": lambda: m.H1ClientState(m.H1Codec(), object()),
    "OnceLatch": lambda: m.OnceLatch(),
    "H2StreamState": lambda: m.H2StreamState(),
    "H2FlowControl": lambda: m.H2FlowControl(),
    "H2ContentLength": lambda: m.H2ContentLength(),
    "H2DataFrameBudget": lambda: m.H2DataFrameBudget(),
    "H2Streams": lambda: m.H2Streams(
        "client", initial_window_size=65535, connection_window=65535, max_frame_size=16384,
        max_header_list_size=16384, max_send_buf_size=65536),
    "ProxyMatcher": lambda: m.ProxyMatcher.from_parts(),
    "ProxyIntercept": lambda: m.ProxyMatcher.from_parts(all="p:1").intercept("http://h/"),
}


def noarg_callables():
    for name in m.__all__:
        obj = getattr(m, name)
        if not isinstance(obj, type):
            if getattr(obj, "__text_signature__", None) == "()":
                yield f"{name}()", None, obj
            continue
        for attr in dir(obj):
            sig = getattr(getattr(obj, attr), "__text_signature__", None)
            if sig in ("($self)", "()") and not attr.startswith("__"):
                yield f"{name}.{attr}()", name, attr


def test_no_argument_callables_use_the_module_texts():
    found = list(noarg_callables())
    names = {fname for fname, _, _ in found}
    assert {"http_date()", "H1Codec.continue_response()", "HeaderMap.keys()"} <= names
    for fname, cls, what in found:
        if cls is None:
            fn = what
        else:
            assert cls in NOARG_INSTANCES, f"add an instance of {cls} to NOARG_INSTANCES"
            fn = getattr(NOARG_INSTANCES[cls](), what)
        with pytest.raises(TypeError) as e:
            fn(1)
        assert str(e.value) == f"{fname} takes 0 positional arguments but 1 was given"
        with pytest.raises(TypeError) as e:
            fn(1, 2)
        assert str(e.value) == f"{fname} takes 0 positional arguments but 2 were given"
        with pytest.raises(TypeError) as e:
            fn(x=1)
        assert str(e.value) == f"{fname} got an unexpected keyword argument 'x'"


def test_no_argument_callables_still_work():
    assert len(m.http_date()) == 29
    assert m.H1Codec.continue_response() == b"HTTP/1.1 100 Continue\r\n\r\n"
    assert m.H1Codec().continue_response() == b"HTTP/1.1 100 Continue\r\n\r\n"
    assert m.HeaderMap([("a", "1")]).keys() == ["a"]
    assert m.OnceLatch().try_acquire() is True
