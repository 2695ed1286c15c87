/*
 * Turns decoded HTTP/2 frame events into read-only Python objects, and defines the type objects
 * behind them. Received bytes enter at receive_batch, which decodes under the codec's lock and
 * then hands the batch to events_to_list. That goes through event_to_py to the convert overload
 * for each event, which fills a plain record and moves it into a fresh instance with new_event.
 * The getters and reprs read that record later without changing it. State shared between calls is
 * limited to one OnceCell per class, holding the type object that new_event needs.
 */
#include "src/h2/events.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "src/errors/errors.h"
#include "src/http/header_map.h"
#include "src/py/interned.h"
#include "src/py/lock.h"
#include "src/py/once.h"
#include "src/py/results.h"
#include "src/py/types.h"

namespace corvale::h2_py {

namespace {

// Casts without a type check, so D must be the record that `o` was created with. For getters this
// holds because Python's attribute descriptors refuse an instance of another class before calling
// them.
template <class D>
D& data_of(PyObject* o) {
  return reinterpret_cast<EventObject<D>*>(o)->d;
}

// The counterpart of new_event: hands the same member pointer to destroy_instance, so that the
// record and the references it owns go away with the object. One instantiation per record type is
// installed by event_type.
template <class D>
void event_dealloc(PyObject* self) {
  py::destroy_instance(self, &EventObject<D>::d);
}

// Takes over the record. Callers pass an rvalue, so D deduces to the plain record type and names
// the right EventObject. A null type is accepted so that a type getter's result can be passed
// straight in: its error stays set, and the caller's record releases its own references.
template <class D>
PyObject* new_event(PyTypeObject* type, D&& d) {
  if (type == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(py::new_instance(type, &EventObject<D>::d, std::move(d)));
}

// The narrower optionals of the records (uint16_t status, uint32_t settings) widen implicitly and
// stay empty when empty. A value that is present but zero gives the int 0, not None:
// max_concurrent_streams=0 and an absent setting remain distinct.
PyObject* opt_u64(std::optional<uint64_t> v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}
PyObject* u32(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* boolean(bool v) { return PyBool_FromLong(v); }
// Returns a new reference in both cases, as a getter must. A null Ref stands for an absent value
// and reads as None; otherwise each read gives the same object again.
PyObject* stored(const py::Ref& r) { return r ? Py_NewRef(r.get()) : Py_NewRef(Py_None); }

const char* tf(bool v) { return v ? "true" : "false"; }

// "Some(n)" or "None" into `buf`.
const char* some(std::optional<uint64_t> v, char (&buf)[32]) {
  // The result is either a literal or `buf` itself, so the caller's buffer must outlive its use.
  // The longest text is 20 digits for a 64-bit value plus "Some(" and ")", 26 characters and the
  // terminator, which fits in 32.
  if (!v) return "None";
  std::snprintf(buf, sizeof buf, "Some(%llu)", static_cast<unsigned long long>(*v));
  return buf;
}

// Creates the type through `cell` and returns the cell's object. D settles the instance size and
// the deallocator, so D, the getter table and the repr must all belong to the same record; nothing
// here checks that they match.
template <class D>
PyTypeObject* event_type(py::OnceCell& cell, const char* name, PyGetSetDef* getters,
                         const char* doc, reprfunc repr) {
  return reinterpret_cast<PyTypeObject*>(cell.get([&] {
    // The repr entry has to stay last among the real slots: with a null repr its slot id becomes
    // 0, which ends the array there, and any slot placed after it would be ignored. Such a class
    // keeps the default object repr.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc<D>)},
        {Py_tp_getset, getters},
        {repr ? Py_tp_repr : 0, reinterpret_cast<void*>(repr)},
        {0, nullptr},
    };
    // The basic size covers the object header and the record together, since the record is stored
    // inside the instance and not behind a pointer.
    return py::create_type(name, sizeof(EventObject<D>), py::kFinal, slots);
  }));
}

// A read-only attribute: `expr` computed from the record `d`.
#define GETTER(fn, D, expr)             \
  PyObject* fn(PyObject* self, void*) { \
    const D& d = data_of<D>(self);      \
    return expr;                        \
  }

// ---- H2FrameHeaders ---------------------------------------------------------------------------

GETTER(hd_stream_id, HeadersEventData, u32(d.stream_id))
GETTER(hd_end_stream, HeadersEventData, boolean(d.end_stream))
PyObject* hd_end_headers(PyObject*, void*) { return boolean(true); }
// The four text pseudo-headers are null Refs when the block lacked them, so they read as None. A
// response head typically has only a status, a request head only the text ones.
GETTER(hd_method, HeadersEventData, stored(d.method))
GETTER(hd_scheme, HeadersEventData, stored(d.scheme))
GETTER(hd_authority, HeadersEventData, stored(d.authority))
GETTER(hd_path, HeadersEventData, stored(d.path))
GETTER(hd_status, HeadersEventData, opt_u64(d.status))
GETTER(hd_headers, HeadersEventData, stored(d.headers))
GETTER(hd_content_length, HeadersEventData, opt_u64(d.content_length))
GETTER(hd_content_length_invalid, HeadersEventData, boolean(d.content_length_invalid))
GETTER(hd_is_informational, HeadersEventData, boolean(d.is_informational()))

PyObject* headers_repr(PyObject* self) {
  const HeadersEventData& d = data_of<HeadersEventData>(self);
  // No null check is needed: make_headers_event gives up before creating the event when the map
  // cannot be built.
  auto* map = reinterpret_cast<http_py::HeaderMapObject*>(d.headers.get());
  std::size_t n;
  {
    // The count is taken in its own block, so that access to the map's fields ends before the
    // string is formatted and allocated.
    http_py::ReadFields f(map);
    n = f->size();
  }
  char st[32];
  // Gives for example "Headers(stream_id=1, status=Some(200), end_stream=false, fields=3)". The
  // pseudo-headers are not part of `fields`, because they are stored apart from the map.
  return PyUnicode_FromFormat("Headers(stream_id=%u, status=%s, end_stream=%s, fields=%zu)",
                              static_cast<unsigned>(d.stream_id), some(d.status, st),
                              tf(d.end_stream), n);
}

// The null setter in each row makes the attribute read-only, so assigning to it raises
// AttributeError. The all-null row ends the table and must stay last; this holds for the getter
// tables below too.
PyGetSetDef kHeadersGetters[] = {
    {"stream_id", hd_stream_id, nullptr, "The stream of the HEADERS frame that opened the block.",
     nullptr},
    {"end_stream", hd_end_stream, nullptr, "The HEADERS frame carried END_STREAM.", nullptr},
    {"end_headers", hd_end_headers, nullptr, "Always True: the header block is complete.",
     nullptr},
    {"method", hd_method, nullptr, "The :method pseudo-header, or None.", nullptr},
    {"scheme", hd_scheme, nullptr, "The :scheme pseudo-header, or None.", nullptr},
    {"authority", hd_authority, nullptr, "The :authority pseudo-header, or None.", nullptr},
    {"path", hd_path, nullptr, "The :path pseudo-header, or None.", nullptr},
    {"status", hd_status, nullptr, "The :status pseudo-header as an int, or None.", nullptr},
    {"headers", hd_headers, nullptr, "The regular header fields, as a HeaderMap.", nullptr},
    {"content_length", hd_content_length, nullptr,
     "The content-length value as an int; None when absent or unreadable.", nullptr},
    {"content_length_invalid", hd_content_length_invalid, nullptr,
     "A content-length field is present but does not read as one number: the message is "
     "malformed.",
     nullptr},
    {"is_informational", hd_is_informational, nullptr, "A 1xx response head.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- H2FrameData ------------------------------------------------------------------------------

GETTER(da_stream_id, DataEventData, u32(d.stream_id))
GETTER(da_end_stream, DataEventData, boolean(d.end_stream))
GETTER(da_data, DataEventData, stored(d.data))
GETTER(da_flow_controlled_len, DataEventData, PyLong_FromUnsignedLongLong(d.flow_controlled_len))
GETTER(da_padding, DataEventData, PyLong_FromUnsignedLongLong(d.padding()))

PyObject* data_repr(PyObject* self) {
  const DataEventData& d = data_of<DataEventData>(self);
  // PyBytes_GET_SIZE does no checking and relies on `data` being a bytes object, which the
  // DataEvent conversion ensures by failing when it has none. The length shown leaves out padding.
  return PyUnicode_FromFormat("Data(stream_id=%u, end_stream=%s, len=%zd)",
                              static_cast<unsigned>(d.stream_id), tf(d.end_stream),
                              PyBytes_GET_SIZE(d.data.get()));
}

PyGetSetDef kDataGetters[] = {
    {"stream_id", da_stream_id, nullptr, "The stream.", nullptr},
    {"end_stream", da_end_stream, nullptr, "The frame carried END_STREAM.", nullptr},
    {"data", da_data, nullptr, "The payload without padding.", nullptr},
    {"flow_controlled_len", da_flow_controlled_len, nullptr,
     "The whole payload length, padding included: what flow control counts.", nullptr},
    {"padding", da_padding, nullptr,
     "flow_controlled_len minus len(data): the padding and its length byte.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- H2FrameSettings --------------------------------------------------------------------------

GETTER(se_ack, SettingsEventData, boolean(d.ack))
GETTER(se_header_table_size, SettingsEventData, opt_u64(d.header_table_size))
GETTER(se_enable_push, SettingsEventData,
       d.enable_push ? boolean(*d.enable_push) : Py_NewRef(Py_None))
GETTER(se_max_concurrent_streams, SettingsEventData, opt_u64(d.max_concurrent_streams))
GETTER(se_initial_window_size, SettingsEventData, opt_u64(d.initial_window_size))
GETTER(se_max_frame_size, SettingsEventData, opt_u64(d.max_frame_size))
GETTER(se_max_header_list_size, SettingsEventData, opt_u64(d.max_header_list_size))

PyObject* settings_repr(PyObject* self) {
  const SettingsEventData& d = data_of<SettingsEventData>(self);
  // Each optional needs its own buffer: all arguments are evaluated before formatting starts, so a
  // shared one would show the same text for several settings.
  char a[32], b[32], c[32];
  return PyUnicode_FromFormat(
      "Settings(ack=%s, max_concurrent_streams=%s, initial_window_size=%s, max_frame_size=%s)",
      tf(d.ack), some(d.max_concurrent_streams, a), some(d.initial_window_size, b),
      some(d.max_frame_size, c));
}

// None means that the frame did not carry the setting. It does not stand for the protocol default,
// and no default is filled in here.
PyGetSetDef kSettingsGetters[] = {
    {"ack", se_ack, nullptr, "The frame acknowledges the peer's SETTINGS.", nullptr},
    {"header_table_size", se_header_table_size, nullptr, "SETTINGS_HEADER_TABLE_SIZE, or None.",
     nullptr},
    {"enable_push", se_enable_push, nullptr, "SETTINGS_ENABLE_PUSH as a bool, or None.", nullptr},
    {"max_concurrent_streams", se_max_concurrent_streams, nullptr,
     "SETTINGS_MAX_CONCURRENT_STREAMS, or None.", nullptr},
    {"initial_window_size", se_initial_window_size, nullptr,
     "SETTINGS_INITIAL_WINDOW_SIZE, or None.", nullptr},
    {"max_frame_size", se_max_frame_size, nullptr, "SETTINGS_MAX_FRAME_SIZE, or None.", nullptr},
    {"max_header_list_size", se_max_header_list_size, nullptr,
     "SETTINGS_MAX_HEADER_LIST_SIZE, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- the small records ------------------------------------------------------------------------

GETTER(wu_stream_id, WindowUpdateEventData, u32(d.stream_id))
GETTER(wu_increment, WindowUpdateEventData, u32(d.increment))
PyGetSetDef kWindowUpdateGetters[] = {
    {"stream_id", wu_stream_id, nullptr, "The stream; 0 is the connection.", nullptr},
    {"increment", wu_increment, nullptr, "The window increment.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

GETTER(pi_ack, PingEventData, boolean(d.ack))
GETTER(pi_data, PingEventData, stored(d.data))
PyGetSetDef kPingGetters[] = {
    {"ack", pi_ack, nullptr, "The frame answers a PING.", nullptr},
    {"data", pi_data, nullptr, "The 8 opaque payload bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Error codes are passed on as plain ints, so a code without a known name is still reported. Empty
// debug data reads as an empty bytes object and never as None, because the conversion always
// stores one.
GETTER(ga_last_stream_id, GoAwayEventData, u32(d.last_stream_id))
GETTER(ga_error_code, GoAwayEventData, u32(d.error_code))
GETTER(ga_debug_data, GoAwayEventData, stored(d.debug_data))
PyGetSetDef kGoAwayGetters[] = {
    {"last_stream_id", ga_last_stream_id, nullptr, "The last stream the peer may process.",
     nullptr},
    {"error_code", ga_error_code, nullptr, "The error code as sent.", nullptr},
    {"debug_data", ga_debug_data, nullptr, "The opaque debug data (may be empty).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

GETTER(rs_stream_id, RstStreamEventData, u32(d.stream_id))
GETTER(rs_error_code, RstStreamEventData, u32(d.error_code))
PyGetSetDef kRstStreamGetters[] = {
    {"stream_id", rs_stream_id, nullptr, "The stream.", nullptr},
    {"error_code", rs_error_code, nullptr, "The error code as sent.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the stream id is kept from a PRIORITY frame; no dependency or weight is exposed.
GETTER(pr_stream_id, PriorityEventData, u32(d.stream_id))
PyGetSetDef kPriorityGetters[] = {
    {"stream_id", pr_stream_id, nullptr, "The stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

GETTER(er_stream_id, StreamErrorEventData, u32(d.stream_id))
GETTER(er_error_code, StreamErrorEventData, u32(d.error_code))
PyGetSetDef kStreamErrorGetters[] = {
    {"stream_id", er_stream_id, nullptr, "The stream to reset.", nullptr},
    {"error_code", er_error_code, nullptr, "The reset code: 1 (PROTOCOL_ERROR).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef GETTER

constexpr const char kStreamErrorDoc[] =
    "A stream-level protocol error found while decoding.\n\n"
    "The driver resets stream_id with error_code and keeps the connection. It is delivered as an "
    "event rather than raised so that the frames already decoded in the same receive() batch are "
    "not discarded.";

// One cell per class, shared by the whole process. A cell must not be used for two classes, since
// the second would receive the first one's type and with it the wrong record layout.
py::OnceCell headers_cell, data_cell, settings_cell, window_update_cell, ping_cell, go_away_cell,
    rst_stream_cell, priority_cell, stream_error_cell;

using py::bytes_of;

// A pseudo-header value as a new str. The HPACK decoder admitted it only as UTF-8.
PyObject* text_of(const std::optional<Bytes>& b, bool* failed) {
  // Null has two meanings here: an absent value, with `failed` untouched and no error set, or a
  // failed decode, with `failed` set to true. Callers must therefore test the flag and not the
  // pointer.
  if (!b) return nullptr;
  std::string_view v = b->view();
  PyObject* s = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict");
  if (s == nullptr) *failed = true;
  return s;
}

}  // namespace

uint64_t DataEventData::padding() const noexcept {
  // With flow_controlled_len 10 and 6 bytes of data the result is 4: the length byte and 3 bytes
  // of padding. An unpadded frame gives 0. The subtraction is unsigned, so it depends on
  // flow_controlled_len never being below the data length.
  return flow_controlled_len - static_cast<uint64_t>(PyBytes_GET_SIZE(data.get()));
}

PyTypeObject* headers_event_type() noexcept {
  return event_type<HeadersEventData>(headers_cell, "H2FrameHeaders", kHeadersGetters, "",
                                      headers_repr);
}
PyTypeObject* data_event_type() noexcept {
  return event_type<DataEventData>(data_cell, "H2FrameData", kDataGetters, "", data_repr);
}
PyTypeObject* settings_event_type() noexcept {
  return event_type<SettingsEventData>(settings_cell, "H2FrameSettings", kSettingsGetters, "",
                                       settings_repr);
}
PyTypeObject* window_update_event_type() noexcept {
  return event_type<WindowUpdateEventData>(window_update_cell, "H2FrameWindowUpdate",
                                           kWindowUpdateGetters, "", nullptr);
}
PyTypeObject* ping_event_type() noexcept {
  return event_type<PingEventData>(ping_cell, "H2FramePing", kPingGetters, "", nullptr);
}
PyTypeObject* go_away_event_type() noexcept {
  return event_type<GoAwayEventData>(go_away_cell, "H2FrameGoAway", kGoAwayGetters, "", nullptr);
}
PyTypeObject* rst_stream_event_type() noexcept {
  return event_type<RstStreamEventData>(rst_stream_cell, "H2FrameRstStream", kRstStreamGetters, "",
                                        nullptr);
}
PyTypeObject* priority_event_type() noexcept {
  return event_type<PriorityEventData>(priority_cell, "H2FramePriority", kPriorityGetters, "",
                                       nullptr);
}
PyTypeObject* stream_error_event_type() noexcept {
  return event_type<StreamErrorEventData>(stream_error_cell, "H2FrameStreamError",
                                          kStreamErrorGetters, kStreamErrorDoc, nullptr);
}

// Fills a local record step by step, so an early return releases whatever has been built so far.
// The block is consumed even on failure once its fields have been moved out, so a caller cannot
// retry with it.
PyObject* make_headers_event(h2::HeadersEvent&& block) noexcept {
  // The type is fetched first, so that a failure to create it leaves the block untouched.
  PyTypeObject* type = headers_event_type();
  if (type == nullptr) return nullptr;
  HeadersEventData d;
  h2::hpack::PseudoHeaders& pseudo = block.pseudo;
  d.content_length = block.content_length;
  d.content_length_invalid = block.content_length_invalid;
  d.headers = py::Ref(http_py::header_map_from_fields(std::move(block.fields)));
  if (!d.headers) return nullptr;
  if (pseudo.method) {
    // Passes both the standard index and the text, so that method_to_py can tell a standard method
    // from an extension one.
    d.method = py::Ref(py::method_to_py(pseudo.method->method().standard_index(),
                                        pseudo.method->text()));
    if (!d.method) return nullptr;
  }
  bool failed = false;
  if (pseudo.scheme) {
    std::string_view s = pseudo.scheme->view();
    // The two usual schemes go through scheme_to_py, with 1 for https and 0 for http. The
    // comparison is exact, so "ftp" or "HTTPS" takes the other branch and becomes a str decoded
    // from its own bytes.
    if (s == "https" || s == "http") {
      d.scheme = py::Ref(py::scheme_to_py(s == "https" ? 1 : 0));
      if (!d.scheme) return nullptr;
    } else {
      d.scheme = py::Ref(text_of(pseudo.scheme, &failed));
      if (failed) return nullptr;
    }
  }
  // An absent value leaves a null Ref and `failed` false, which is not an error. The flag is
  // checked after each call so that no further Python object is built while an exception is
  // pending.
  d.authority = py::Ref(text_of(pseudo.authority, &failed));
  if (failed) return nullptr;
  d.path = py::Ref(text_of(pseudo.path, &failed));
  if (failed) return nullptr;
  d.status = pseudo.status;
  d.stream_id = block.stream_id;
  d.end_stream = block.end_stream;
  return new_event(type, std::move(d));
}

// For callers that find a stream error outside the decoder's batch. The code is fixed at 1,
// PROTOCOL_ERROR, while the StreamErrorEvent conversion below passes on the code carried by the
// event.
PyObject* make_stream_error_event(uint32_t stream_id) noexcept {
  StreamErrorEventData d;
  d.stream_id = stream_id;
  d.error_code = 1;
  return new_event(stream_error_event_type(), std::move(d));
}

namespace {

// The convert overloads are picked by event type in event_to_py. Each returns a new reference, or
// null with the error set.
PyObject* convert(h2::HeadersEvent&& e) { return make_headers_event(std::move(e)); }

PyObject* convert(h2::DataEvent&& e) {
  DataEventData d;
  // The one copy of a DATA payload: from the received frame into its bytes object.
  d.data = py::Ref(bytes_of(e.data()));
  // The bytes object is made first and checked, because data_repr and padding() read its size
  // without a null test.
  if (!d.data) return nullptr;
  d.flow_controlled_len = e.flow_controlled_len;
  d.stream_id = e.stream_id;
  d.end_stream = e.end_stream;
  return new_event(data_event_type(), std::move(d));
}

PyObject* convert(h2::PriorityEvent&& e) {
  return new_event(priority_event_type(), PriorityEventData{e.stream_id});
}

// The braces fill the record in declaration order. Both fields are uint32_t, so swapping them here
// or in the struct would still compile and silently exchange stream id and error code; the same
// goes for the window update below.
PyObject* convert(h2::RstStreamEvent&& e) {
  return new_event(rst_stream_event_type(), RstStreamEventData{e.stream_id, e.error_code});
}

PyObject* convert(h2::SettingsEvent&& e) {
  SettingsEventData d;
  d.ack = e.ack;
  d.header_table_size = e.header_table_size;
  // The wire value is a number and becomes a bool: 0 gives False, any other value True. When the
  // setting is absent the field stays empty, so Python sees None and not False.
  if (e.enable_push) d.enable_push = *e.enable_push != 0;
  d.max_concurrent_streams = e.max_concurrent_streams;
  d.initial_window_size = e.initial_window_size;
  d.max_frame_size = e.max_frame_size;
  d.max_header_list_size = e.max_header_list_size;
  return new_event(settings_event_type(), std::move(d));
}

PyObject* convert(h2::PingEvent&& e) {
  PingEventData d;
  // The length is given explicitly, so payload bytes that are zero do not cut the data short. The
  // cast only views the same bytes as chars.
  d.data = py::Ref(bytes_of(std::string_view(reinterpret_cast<const char*>(e.data.data()),
                                             e.data.size())));
  if (!d.data) return nullptr;
  d.ack = e.ack;
  return new_event(ping_event_type(), std::move(d));
}

PyObject* convert(h2::GoAwayEvent&& e) {
  GoAwayEventData d;
  d.debug_data = py::Ref(bytes_of(e.debug_data.view()));
  if (!d.debug_data) return nullptr;
  d.last_stream_id = e.last_stream_id;
  d.error_code = e.error_code;
  return new_event(go_away_event_type(), std::move(d));
}

PyObject* convert(h2::WindowUpdateEvent&& e) {
  return new_event(window_update_event_type(), WindowUpdateEventData{e.stream_id, e.increment});
}

PyObject* convert(h2::StreamErrorEvent&& e) {
  return new_event(stream_error_event_type(), StreamErrorEventData{e.stream_id, e.error_code});
}

}  // namespace

PyObject* event_to_py(h2::FrameEvent&& ev) noexcept {
  // Chooses the overload at compile time for every alternative of the variant, so a new event kind
  // does not build until it has a matching convert. The event is moved from, whether or not the
  // conversion succeeds.
  return std::visit([](auto&& e) { return convert(std::move(e)); }, std::move(ev));
}

PyObject* events_to_list(Vec<h2::FrameEvent>& batch) noexcept {
  // Sized in advance, so each slot is filled by index and the order of the batch is kept. An empty
  // batch gives an empty list, not None.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(batch.size()));
  if (list != nullptr) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      PyObject* o = event_to_py(std::move(batch[i]));
      if (o == nullptr) {
        // The slots not filled yet are null, which the list's release skips.
        Py_CLEAR(list);
        break;
      }
      // Hands the reference over to the list, so `o` must not be released here.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), o);
    }
  }
  // Runs on every path, also when the list could not be created or a conversion failed: events
  // that were moved from or not reached are dropped, and the caller never sees a half-used batch.
  batch.clear();
  return list;
}

PyObject* receive_batch(py::ObjLock& lock, h2::Codec& codec, std::string_view data) noexcept {
  Vec<h2::FrameEvent> events;
  // Room for a typical batch up front, so that it grows at most once or twice.
  events.reserve(8);
  // Declared outside the locked block so that the result can be examined after the lock is
  // released.
  std::optional<h2::FrameDecodeError> err;
  {
    // The guard covers decoding only. Closing the block before any Python object is built keeps
    // the codec's lock free during those allocations and during the creation of the exception.
    py::LockGuard g(lock);
    err = codec.decode_frames(data, events);
  }
  // Frames decoded before the error are still in `events` and are discarded with it on return, so
  // the caller gets either a whole batch or an exception.
  if (err) return errors::frame_decode_error_to_py(*err).raise();
  // `data` must still be alive at this point, since DATA payloads may be views into it until they
  // are copied.
  return events_to_list(events);
}

}  // namespace corvale::h2_py
