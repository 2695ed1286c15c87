import pytest

from corvale._corvale import H2Reason

NAMES = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
         "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
         "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]


def test_members():
    for code, name in enumerate(NAMES):
        r = getattr(H2Reason, name)
        assert (r.name, r.value, int(r), hash(r)) == (name, code, code, code)
        assert repr(r) == str(r) == f"H2Reason.{name}"
        assert r is getattr(H2Reason, name)
        assert H2Reason(code) == r and H2Reason(code) is not r
    assert [k for k in vars(H2Reason) if k.isupper()] == NAMES


def test_comparisons():
    c = H2Reason.CANCEL
    assert c == 8 and 8 == c and c != 7 and not (c != 8)
    assert H2Reason.PROTOCOL_ERROR == True  # noqa: E712
    for other in (-1, "8", 8.0, 2**40, None):
        assert (c == other) is False
    with pytest.raises(TypeError):
        c < 9
    assert {8: "x"}[c] == "x"
    assert list(range(c)) == list(range(8))


def test_construction_errors():
    with pytest.raises(ValueError) as e:
        H2Reason(14)
    assert str(e.value) == "14 is not a valid H2Reason"
    with pytest.raises(OverflowError) as e:
        H2Reason(-1)
    assert str(e.value) == "out of range integral type conversion attempted"
    assert e.value.__notes__ == ["while processing 'code'"]
    with pytest.raises(OverflowError):
        H2Reason(2**32)
    with pytest.raises(TypeError) as e:
        H2Reason("1")
    assert e.value.__notes__ == ["while processing 'code'"]
    with pytest.raises(TypeError):
        type("Sub", (H2Reason,), {})
    assert H2Reason.__text_signature__ == "(code)"
