// The HTTP/2 frame events as Python objects: H2FrameHeaders, H2FrameData, H2FrameSettings,
// H2FrameWindowUpdate, H2FramePing, H2FrameGoAway, H2FrameRstStream, H2FramePriority and
// H2FrameStreamError.
//
// Contract for every user of these records (H2Codec.receive, H2Streams.receive and the
// H2Streams.recv_* methods):
//   - The nine classes are final, have no Python constructor, hold no lock and are not tracked by
//     the garbage collector: they hold only ints, str, bytes and one HeaderMap, none of which can
//     refer back to an event. Every attribute is read-only, so the C++ fields below never change
//     after the builder returned; any thread may read them without a lock.
//   - `headers`, `data` and `debug_data` are the stored objects, returned as they are; a DATA
//     payload reaches Python exactly once, copied from the received frame into its `bytes`.
//   - The builders return a new reference, or null with the error set (MemoryError, or the
//     creation error of a type object). They take no lock and never call back into Python code
//     that could reach another of the module's objects.
//   - `events_to_list` turns one decoded batch into a Python list in wire order, all or nothing:
//     when one event cannot be built, every event built so far is released and null is returned.
//     Call it after the decoder's lock has been released (the batch no longer refers to the
//     decoder's state) but while the bytes given to decode_frames are still alive: a DATA event
//     may borrow its payload from them, and this is where it is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "engine/http2/frame_decoder.h"
#include "engine/http2/frame_events.h"
#include "src/h2/event_types.h"
#include "src/py/lock.h"
#include "src/py/python.h"

namespace corvale::h2_py {

// ---- the records ------------------------------------------------------------------------------

struct HeadersEventData {
  py::Ref method;     // str or null (absent)
  py::Ref scheme;     // str or null
  py::Ref authority;  // str or null
  py::Ref path;       // str or null
  py::Ref headers;    // HeaderMap, never null
  std::optional<uint64_t> content_length;
  std::optional<uint16_t> status;
  uint32_t stream_id = 0;
  bool end_stream = false;
  bool content_length_invalid = false;

  bool is_informational() const noexcept { return status && *status >= 100 && *status <= 199; }
};

struct DataEventData {
  py::Ref data;  // bytes, never null
  uint64_t flow_controlled_len = 0;
  uint32_t stream_id = 0;
  bool end_stream = false;

  // flow_controlled_len - len(data): the pad-length byte and the padding.
  uint64_t padding() const noexcept;
};

struct SettingsEventData {
  std::optional<uint32_t> header_table_size;
  std::optional<bool> enable_push;
  std::optional<uint32_t> max_concurrent_streams;
  std::optional<uint32_t> initial_window_size;
  std::optional<uint32_t> max_frame_size;
  std::optional<uint32_t> max_header_list_size;
  bool ack = false;
};

struct WindowUpdateEventData {
  uint32_t stream_id = 0;
  uint32_t increment = 0;
};

struct PingEventData {
  py::Ref data;  // bytes of length 8
  bool ack = false;
};

struct GoAwayEventData {
  py::Ref debug_data;  // bytes, possibly empty
  uint32_t last_stream_id = 0;
  uint32_t error_code = 0;
};

struct RstStreamEventData {
  uint32_t stream_id = 0;
  uint32_t error_code = 0;
};

struct PriorityEventData {
  uint32_t stream_id = 0;
};

struct StreamErrorEventData {
  uint32_t stream_id = 0;
  uint32_t error_code = 1;
};

template <class D>
struct EventObject {
  PyObject_HEAD
  D d;
};

// The type getter of each record.
using TypeGetterFn = PyTypeObject* (*)() noexcept;
template <class D>
inline constexpr TypeGetterFn kEventType = nullptr;
template <> inline constexpr TypeGetterFn kEventType<HeadersEventData> = headers_event_type;
template <> inline constexpr TypeGetterFn kEventType<DataEventData> = data_event_type;
template <> inline constexpr TypeGetterFn kEventType<SettingsEventData> = settings_event_type;
template <>
inline constexpr TypeGetterFn kEventType<WindowUpdateEventData> = window_update_event_type;
template <> inline constexpr TypeGetterFn kEventType<PingEventData> = ping_event_type;
template <> inline constexpr TypeGetterFn kEventType<GoAwayEventData> = go_away_event_type;
template <> inline constexpr TypeGetterFn kEventType<RstStreamEventData> = rst_stream_event_type;
template <> inline constexpr TypeGetterFn kEventType<PriorityEventData> = priority_event_type;
template <>
inline constexpr TypeGetterFn kEventType<StreamErrorEventData> = stream_error_event_type;

// The record behind an event object, or null when `o` is not an event of that class (the classes
// are final, so the test is exact): `as_event<DataEventData>(o)`. Borrowed from the event: valid
// while it lives. Sets no error.
template <class D>
const D* as_event(PyObject* o) noexcept {
  static_assert(kEventType<D> != nullptr, "an event record");
  PyTypeObject* t = kEventType<D>();
  if (t == nullptr) {
    PyErr_Clear();  // the type was never made, so `o` cannot be one
    return nullptr;
  }
  return Py_TYPE(o) == t ? &reinterpret_cast<EventObject<D>*>(o)->d : nullptr;
}

// ---- builders ----------------------------------------------------------------------------------

// The HEADERS event of a complete header block; its fields move into the event's HeaderMap (no
// copy), its :protocol value is dropped.
PyObject* make_headers_event(h2::HeadersEvent&& block) noexcept;
// H2FrameStreamError(stream_id, error_code 1).
PyObject* make_stream_error_event(uint32_t stream_id) noexcept;

// One event of a decoded batch.
PyObject* event_to_py(h2::FrameEvent&& ev) noexcept;
// The whole batch as a new list, in order, emptying `batch`; null with the error set (nothing
// survives) on failure.
PyObject* events_to_list(Vec<h2::FrameEvent>& batch) noexcept;

// `receive(data)` of H2Codec and H2Streams: decodes `data` with `codec` while holding `lock`
// (the codec's own lock), then builds the batch's list after releasing it. H2ProtocolError
// (nothing kept of the batch) or MemoryError come back as null with the error set.
PyObject* receive_batch(py::ObjLock& lock, h2::Codec& codec, std::string_view data) noexcept;

}  // namespace corvale::h2_py
