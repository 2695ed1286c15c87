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
