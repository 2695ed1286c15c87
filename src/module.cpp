// The module shell: the entry points, the module definition and the execution step that adds
// every class, function, constant and exception type, in one fixed order. Each item is added
// through `module_add`, which also appends its name to __all__, so __all__ lists the names in
// the same order. Classes are created on first use; the execution step is that first use.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/http1/server_state.h"
#include "engine/http2/frame.h"
#include "engine/http2/hpack_table.h"
#include "engine/http2/stream_id.h"
#include "src/errors/errors.h"
#include "src/h1/body_decoder.h"
#include "src/h1/client_state.h"
#include "src/h1/codec.h"
#include "src/h1/heads.h"
#include "src/h1/once_latch.h"
#include "src/h1/server_state.h"
#include "engine/http2/conn_state.h"
#include "src/h2/codec.h"
#include "src/h2/event_types.h"
#include "src/h2/flow_control.h"
#include "src/h2/reason.h"
#include "src/h2/stream_state.h"
#include "src/h2/streams.h"
#include "src/h2/verdicts.h"
#include "src/http/functions.h"
#include "src/http/header_map.h"
#include "src/proxy/proxy.h"
#include "src/py/args.h"
#include "src/py/once.h"
#include "src/py/python.h"

#ifndef CORVALE_VERSION
// A fallback for builds that do not define the macro. It must expand to a string literal, as
// version() passes it to PyUnicode_FromString.
#define CORVALE_VERSION "0.4.5"
#endif

namespace corvale {
namespace {

// ---- module add --------------------------------------------------------------------------------

// Appends `name` to the module's __all__ (creating the list when absent), then sets the
// attribute. Steals `value`. Returns -1 with the error set on failure.
int module_add(PyObject* m, const char* name, PyObject* value) {
  // A null value means the step that made it has failed with the error set, so add_item can pass
  // its result here without checking it.
  if (value == nullptr) return -1;
  PyObject* all = nullptr;
  // A missing `__all__` gives 0 with `all` null and no exception set, so there is no
  // AttributeError to clear. Only a real lookup failure gives -1.
  if (PyObject_GetOptionalAttrString(m, "__all__", &all) < 0) {
    Py_DECREF(value);
    return -1;
  }
  if (all == nullptr) {
    all = PyList_New(0);
    // The module takes its own reference to the new list and ours stays, so both paths reach the
    // append owning one reference to `all`.
    if (all == nullptr || PyObject_SetAttrString(m, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    // The error is set before the references are dropped, because the call is handed `all` itself.
    py::set_not_instance(all, "list");
    Py_DECREF(all);
    Py_DECREF(value);
    return -1;
  }
  PyObject* n = PyUnicode_FromString(name);
  // When the name cannot be created, its error is already set and -1 stands in for the append. The
  // list takes its own reference to `n`, so ours is released in both cases.
  int rc = n ? PyList_Append(all, n) : -1;
  Py_XDECREF(n);
  Py_DECREF(all);
  if (rc < 0) {
    Py_DECREF(value);
    return -1;
  }
  // Setting an attribute does not steal, so the reference this function took over is released here
  // whether or not the call succeeds.
  rc = PyObject_SetAttrString(m, name, value);
  Py_DECREF(value);
  return rc;
}

// ---- the items, in registration order ---------------------------------------------------------

enum class ItemKind : uint8_t { Object, Function, Int, Bytes };

// One row of kItems. `kind` decides which one of get, value, bytes and def add_item reads; the
// helper functions below leave the others null, zero or empty.
struct Item {
  const char* name;
  ItemKind kind;
  PyObject* (*get)();      // Object: a borrowed reference (type, exception type) or null
  long long value;         // Int
  std::string_view bytes;  // Bytes
  PyMethodDef* def;        // Function
};

// The version string as a borrowed reference, like the other Object getters. For example
// "0.4.5-beta2" becomes "0.4.5b2", while "0.4.5" has no suffix to replace and comes out as it is.
PyObject* version() {
  static py::OnceCell cell;
  return cell.get([]() -> PyObject* {
    // Pre-release suffixes shortened the way Python versions spell them.
    PyObject* v = PyUnicode_FromString(CORVALE_VERSION);
    if (v == nullptr) return nullptr;
    const char* from[] = {"-alpha", "-beta"};
    const char* to[] = {"a", "b"};
    // Each pass replaces `v` with a new string. If a step fails, `r` is null, so `v` becomes null,
    // the loop ends and null is returned with the error set.
    for (int i = 0; i < 2 && v; ++i) {
      PyObject* f = PyUnicode_FromString(from[i]);
      PyObject* t = PyUnicode_FromString(to[i]);
      // The -1 puts no limit on the number of replacements.
      PyObject* r = (f && t) ? PyUnicode_Replace(v, f, t, -1) : nullptr;
      Py_XDECREF(f);
      Py_XDECREF(t);
      // The old string can go only now, after the replacement has read it.
      Py_DECREF(v);
      v = r;
    }
    return v;
  });
}

// Turns a type function into a getter with the signature Item::get needs. The function is a
// template argument, so each type gets a plain function pointer of its own with nothing to
// capture. A null type stays null through the cast.
template <PyTypeObject* (*F)() noexcept>
PyObject* type_of() {
  return reinterpret_cast<PyObject*>(F());
}

constexpr Item obj(const char* name, PyObject* (*get)()) {
  return {name, ItemKind::Object, get, 0, {}, nullptr};
}
// The name comes from the method definition, so the attribute, the `__all__` entry and the
// function's own name cannot differ. It is read while kItems is initialised, so ml_name must be
// filled in by then.
constexpr Item function(PyMethodDef* def) {
  return {def->ml_name, ItemKind::Function, nullptr, 0, {}, def};
}
constexpr Item integer(const char* name, long long v) {
  return {name, ItemKind::Int, nullptr, v, {}, nullptr};
}
// Keeps a view, not a copy. The bytes must still exist when module_exec runs, which holds for
// constants with static storage.
constexpr Item bytes(const char* name, std::string_view b) {
  return {name, ItemKind::Bytes, nullptr, 0, b, nullptr};
}

// SETTINGS_INITIAL_WINDOW_SIZE before any setting (RFC 9113 section 6.5.2).
constexpr long long kDefaultInitialWindowSize = 65535;

// The order of the rows is the order of `__all__`, so moving a row changes what Python code sees.
// Enum codes are cast from the engine's own enumerators, so renumbering one there changes the
// Python constant with it. H1_NEXT_* and H1_READ_* share one enum, NextCode, while H1_REQ_* come
// from ReqCode, so a number has meaning only within its own enum.
const Item kItems[] = {
    // 1. version
    obj("__version__", version),
    // 2. protocol-neutral exceptions
    obj("CorvaleError", errors::corvale_error),
    obj("ConnectionClosedError", errors::connection_closed_error),
    // 3. the header map
    obj("HeaderMap", type_of<http_py::header_map_type>),
    // 4. module functions
    function(&http_py::kHttpDateDef),
    function(&http_py::kUriPartsDef),
    // 5. HTTP/2 classes
    obj("H2Codec", type_of<h2_py::h2_codec_type>),
    obj("H2FrameHeaders", type_of<h2_py::headers_event_type>),
    obj("H2FrameData", type_of<h2_py::data_event_type>),
    obj("H2FrameSettings", type_of<h2_py::settings_event_type>),
    obj("H2FrameWindowUpdate", type_of<h2_py::window_update_event_type>),
    obj("H2FramePing", type_of<h2_py::ping_event_type>),
    obj("H2FrameGoAway", type_of<h2_py::go_away_event_type>),
    obj("H2FrameRstStream", type_of<h2_py::rst_stream_event_type>),
    obj("H2FramePriority", type_of<h2_py::priority_event_type>),
    obj("H2FrameStreamError", type_of<h2_py::stream_error_event_type>),
    obj("H2StreamState", type_of<h2_py::stream_state_type>),
    obj("H2FlowControl", type_of<h2_py::flow_control_type>),
    obj("H2ContentLength", type_of<h2_py::content_length_type>),
    obj("H2DataFrameBudget", type_of<h2_py::data_frame_budget_type>),
    obj("H2Streams", type_of<h2_py::streams_type>),
    obj("H2Stopped", type_of<h2_py::stopped_type>),
    obj("H2RecvHeadersVerdict", type_of<h2_py::recv_headers_verdict_type>),
    obj("H2RecvDataVerdict", type_of<h2_py::recv_data_verdict_type>),
    obj("H2SendVerdict", type_of<h2_py::send_verdict_type>),
    obj("H2ResetVerdict", type_of<h2_py::reset_verdict_type>),
    // 6. HTTP/2 flag and HEADERS-kind constants
    integer("H2_FLAG_WAKE", h2::flag::kWake),
    integer("H2_FLAG_SLOT_FREED", h2::flag::kSlotFreed),
    integer("H2_FLAG_CONN_DONE", h2::flag::kConnDone),
    integer("H2_FLAG_STOP_ACCEPTING", h2::flag::kStopAccepting),
    integer("H2_FLAG_CAPACITY", h2::flag::kCapacity),
    integer("H2_HEADERS_IGNORED", static_cast<long long>(h2::HeadersKind::Ignored)),
    integer("H2_HEADERS_OPENED", static_cast<long long>(h2::HeadersKind::Opened)),
    integer("H2_HEADERS_HEAD", static_cast<long long>(h2::HeadersKind::Head)),
    integer("H2_HEADERS_TRAILERS", static_cast<long long>(h2::HeadersKind::Trailers)),
    // 7. HTTP/2 exception types
    obj("H2Error", errors::h2_error),
    obj("H2ProtocolError", errors::h2_protocol_error_type),
    obj("H2StreamError", errors::h2_stream_error),
    obj("H2UserError", errors::h2_user_error_type),
    obj("H2FlowControlError", errors::h2_flow_control_error_type),
    // 8. H2Reason
    obj("H2Reason", type_of<h2_py::h2_reason_type>),
    // 9. HTTP/2 defaults and limits, H2_PREFACE
    integer("H2_DEFAULT_HEADER_TABLE_SIZE", h2::hpack::kDefaultHeaderTableSize),
    integer("H2_DEFAULT_INITIAL_WINDOW_SIZE", kDefaultInitialWindowSize),
    integer("H2_DEFAULT_MAX_FRAME_SIZE", h2::kDefaultMaxFrameSize),
    integer("H2_MAX_MAX_FRAME_SIZE", h2::kMaxMaxFrameSize),
    integer("H2_MAX_STREAM_ID", h2::kMaxStreamId),
    bytes("H2_PREFACE", h2::kClientPreface),
    // 10. HTTP/1 exception types
    obj("H1Error", errors::h1_error),
    obj("H1ParseError", errors::h1_parse_error),
    obj("H1BodyError", errors::h1_body_error),
    obj("H1IncompleteMessageError", errors::h1_incomplete_message_error),
    obj("H1UnexpectedMessageError", errors::h1_unexpected_message_error),
    obj("H1UserError", errors::h1_user_error),
    // 11. HTTP/1 classes
    obj("H1Codec", type_of<h1_py::codec_type>),
    obj("H1ResponseHead", type_of<h1_py::response_head_type>),
    obj("H1RequestHead", type_of<h1_py::request_head_type>),
    obj("H1BodyDecoder", type_of<h1_py::body_decoder_type>),
    obj("H1ServerState", type_of<h1_py::server_state_type>),
    obj("H1ClientState", type_of<h1_py::client_state_type>),
    obj("OnceLatch", type_of<h1_py::once_latch_type>),
    // 12. H1_WATCH_* constants
    integer("H1_WATCH_HANDOFF", h1_py::kWatchHandoff),
    integer("H1_WATCH_IDLE_EOF", h1_py::kWatchIdleEof),
    integer("H1_WATCH_IDLE_BYTES", h1_py::kWatchIdleBytes),
    integer("H1_WATCH_IDLE_ERROR", h1_py::kWatchIdleError),
    integer("H1_WATCH_IGNORED", h1_py::kWatchIgnored),
    // 13. H1_NEXT_*, H1_READ_*, H1_REQ_* codes
    integer("H1_NEXT_NONE", static_cast<long long>(h1::NextCode::None)),
    integer("H1_NEXT_RAISE", static_cast<long long>(h1::NextCode::Raise)),
    integer("H1_NEXT_CLOSE", static_cast<long long>(h1::NextCode::Close)),
    integer("H1_NEXT_DRAIN", static_cast<long long>(h1::NextCode::Drain)),
    integer("H1_READ_PARSE", static_cast<long long>(h1::NextCode::ReadParse)),
    integer("H1_READ_SHUTDOWN", static_cast<long long>(h1::NextCode::ReadShutdown)),
    integer("H1_READ_WATCHER", static_cast<long long>(h1::NextCode::ReadWatcher)),
    integer("H1_READ_TRANSPORT", static_cast<long long>(h1::NextCode::ReadTransport)),
    integer("H1_READ_EOF", static_cast<long long>(h1::NextCode::ReadEof)),
    integer("H1_REQ_OK", static_cast<long long>(h1::ReqCode::Ok)),
    integer("H1_REQ_ALREADY", static_cast<long long>(h1::ReqCode::Already)),
    integer("H1_REQ_STALE", static_cast<long long>(h1::ReqCode::Stale)),
    integer("H1_REQ_PARKED", static_cast<long long>(h1::ReqCode::Parked)),
    integer("H1_REQ_PEER_CLOSED", static_cast<long long>(h1::ReqCode::PeerClosed)),
    integer("H1_REQ_CONTINUE", static_cast<long long>(h1::ReqCode::Continue)),
    // 14. proxy classes
    obj("ProxyMatcher", type_of<proxy_py::proxy_matcher_type>),
    obj("ProxyIntercept", type_of<proxy_py::proxy_intercept_type>),
};

// Makes one owned reference for the row, whatever its kind, and gives it to module_add, which
// steals it. A failed creation goes the same way as null, so apart from the module name lookup
// there is no error handling here.
int add_item(PyObject* m, const Item& it) {
  PyObject* v = nullptr;
  switch (it.kind) {
    case ItemKind::Object:
      v = it.get();
      // The getter lends its reference but module_add steals one, so one is added first. Without
      // it the cached object would lose a reference it still needs. The X form lets a null
      // through.
      Py_XINCREF(v);
      break;
    case ItemKind::Function: {
      PyObject* modname = PyModule_GetNameObject(m);
      if (modname == nullptr) return -1;
      // The module becomes the function's self and its name the function's `__module__`. The
      // function object keeps the pointer to the definition, not a copy, so the definition must
      // outlive it.
      v = PyCMethod_New(it.def, m, modname, nullptr);
      Py_DECREF(modname);
      break;
    }
    case ItemKind::Int:
      v = PyLong_FromLongLong(it.value);
      break;
    case ItemKind::Bytes:
      // Copies the bytes, with the length taken from the view, so the data needs no terminating
      // zero and may contain zeros.
      v = PyBytes_FromStringAndSize(it.bytes.data(), static_cast<Py_ssize_t>(it.bytes.size()));
      break;
  }
  return module_add(m, it.name, v);
}

// The Py_mod_exec step, run after the interpreter has created the module object. It returns 0 on
// success, or -1 with the error set, which makes the import fail.
int module_exec(PyObject* m) {
  if (!PyModule_Check(m)) {
    py::set_not_instance(m, "module");
    return -1;
  }
  // Stops at the first row that fails. Rows already added stay on the module object, but the
  // import as a whole raises that row's error.
  for (const Item& it : kItems)
    if (add_item(m, it) < 0) return -1;
  return 0;
}

// ---- definition and entry points --------------------------------------------------------------

#if defined(Py_mod_abi)
// Format 1.0, built for the free-threaded interpreter.
PyABIInfo abi_info = {1, 0, PyABIInfo_FREETHREADED, 0, 0};
#endif

// Shared by both entry points below, and static because the interpreter reads it after they
// return. Py_MOD_GIL_NOT_USED matters on a free-threaded build: without it, importing the module
// would switch the GIL back on. It also means that the code behind the table must do its own
// locking. The zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if defined(Py_mod_abi)
    {Py_mod_abi, &abi_info},
#endif
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#if defined(Py_mod_name)
    {Py_mod_name, const_cast<char*>("_corvale")},
#endif
#if defined(Py_mod_doc)
    {Py_mod_doc, const_cast<char*>("")},
#endif
    {0, nullptr},
};

// The size of 0 asks for no per-module state: the types and the version string live in
// process-wide cells instead. Initialisation through slots also rules out a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corvale", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace corvale

extern "C" {

// Returns the definition, not a finished module; the interpreter then creates the module and runs
// the slots. The part of the function name after PyInit_ must match the module name, or the import
// does not find it.
PyMODINIT_FUNC PyInit__corvale(void) { return PyModuleDef_Init(&corvale::module_def); }

#if defined(Py_mod_abi)
// The export hook of interpreters that have one: the same slot list.
#ifndef PyMODEXPORT_FUNC
#define PyMODEXPORT_FUNC Py_EXPORTED_SYMBOL PyModuleDef_Slot*
#endif
// Here the interpreter gets the slots without module_def, so the name and doc string can come only
// from the Py_mod_name and Py_mod_doc entries.
PyMODEXPORT_FUNC PyModExport__corvale(void) { return corvale::slots; }
#endif

}
