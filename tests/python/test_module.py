import sys
import weakref

import pytest

import corvale._corvale as m

# The names a complete module exports, in registration order; the module grows towards this list
# as its classes are built, and what it has must keep this relative order.
FULL_ORDER = [
    "__version__", "CorvaleError", "ConnectionClosedError", "HeaderMap", "http_date", "uri_parts",
    "H2Codec", "H2FrameHeaders", "H2FrameData", "H2FrameSettings", "H2FrameWindowUpdate",
    "H2FramePing", "H2FrameGoAway", "H2FrameRstStream", "H2FramePriority", "H2FrameStreamError",
    "H2StreamState", "H2FlowControl", "H2ContentLength", "H2DataFrameBudget", "H2Streams",
    "H2Stopped", "H2RecvHeadersVerdict", "H2RecvDataVerdict", "H2SendVerdict", "H2ResetVerdict",
    "H2_FLAG_WAKE", "H2_FLAG_SLOT_FREED", "H2_FLAG_CONN_DONE", "H2_FLAG_STOP_ACCEPTING",
    "H2_FLAG_CAPACITY", "H2_HEADERS_IGNORED", "H2_HEADERS_OPENED", "H2_HEADERS_HEAD",
    "H2_HEADERS_TRAILERS", "H2Error", "H2ProtocolError", "H2StreamError", "H2UserError",
    "H2FlowControlError", "H2Reason", "H2_DEFAULT_HEADER_TABLE_SIZE",
    "H2_DEFAULT_INITIAL_WINDOW_SIZE", "H2_DEFAULT_MAX_FRAME_SIZE", "H2_MAX_MAX_FRAME_SIZE",
    "H2_MAX_STREAM_ID", "H2_DEFAULT_DATA_FRAME_OVERHEAD_THRESHOLD", "H2_DEFAULT_DATA_FRAME_BUDGET",
    "H2_MAX_RECV_EMPTY_DATA_FRAMES", "H2_PREFACE", "H1Error", "H1ParseError", "H1BodyError",
    "H1IncompleteMessageError", "H1UnexpectedMessageError", "H1UserError", "H1Codec",
    "H1ResponseHead", "H1RequestHead", "H1BodyDecoder", "H1ServerState", "H1ClientState",
    "OnceLatch", "H1_WATCH_HANDOFF", "H1_WATCH_IDLE_EOF", "H1_WATCH_IDLE_BYTES",
    "H1_WATCH_IDLE_ERROR", "H1_WATCH_IGNORED", "H1_NEXT_NONE", "H1_NEXT_RAISE", "H1_NEXT_CLOSE",
    "H1_NEXT_DRAIN", "H1_READ_PARSE", "H1_READ_SHUTDOWN", "H1_READ_WATCHER", "H1_READ_TRANSPORT",
    "H1_READ_EOF", "H1_REQ_OK", "H1_REQ_ALREADY", "H1_REQ_STALE", "H1_REQ_PARKED",
    "H1_REQ_PEER_CLOSED", "H1_REQ_CONTINUE", "ProxyMatcher", "ProxyIntercept",
]


def test_full_order_is_the_documented_85_names():
    assert len(FULL_ORDER) == 85 and len(set(FULL_ORDER)) == 85


def test_all_follows_the_registration_order():
    names = m.__all__
    assert names[0] == "__version__"
    assert len(names) == len(set(names))
    assert set(names) <= set(FULL_ORDER)
    assert names == [n for n in FULL_ORDER if n in names]
    for n in names:
        assert hasattr(m, n)
    assert "H2WriteBatch" not in names and not hasattr(m, "H2WriteBatch")


def test_version_and_free_threading():
    assert m.__version__ == "0.4.5"
    assert not sys._is_gil_enabled()


def test_classes_are_final_records_without_dict_or_weakrefs():
    assert m.HeaderMap.__module__ == "corvale._corvale"
    assert m.HeaderMap.__qualname__ == "HeaderMap"
    assert m.CorvaleError.__module__ == "_corvale"
    with pytest.raises(TypeError):
        type("Sub", (m.HeaderMap,), {})
    with pytest.raises(TypeError):
        weakref.ref(m.HeaderMap())
    with pytest.raises(AttributeError):
        m.HeaderMap().x = 1


def test_docstrings_carry_text_signatures():
    assert m.HeaderMap.__text_signature__ == "(init=None)"
    assert m.HeaderMap.get.__text_signature__ == "($self, name, default=None)"
    assert m.HeaderMap.items.__text_signature__ == "($self)"
