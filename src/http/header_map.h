// The Python HeaderMap class and the header conversions every other class uses.
//
// HeaderMap wraps the engine's HeaderFields behind one SharedLock: reads (lookups, result lists,
// snapshots, comparisons) take it shared and run side by side on many threads, changes take it
// exclusively. Its lock is the innermost lock of the module: while it is held nothing else is
// locked, except a second map during an equality test (lower address first). Encoders never work on a map in place: they copy it
// (`snapshot_header_map`) and work on the copy.
#pragma once

#include <string_view>

#include "engine/base/alloc.h"
#include "engine/http1/headers.h"
#include "src/py/lock.h"
#include "src/py/pending_error.h"
#include "src/py/python.h"

namespace corvale::http_py {

struct HeaderMapObject {
  PyObject_HEAD
  py::SharedLock lock;
  http::HeaderFields fields;
};

// The HeaderMap type (borrowed; created on first use), or null with the error set.
PyTypeObject* header_map_type() noexcept;

// A header name from `str` (its UTF-8 bytes) or `bytes`: TypeError "header name must be str or
// bytes" for anything else, the interpreter's encoding error for a str that cannot be encoded,
// ValueError "invalid header name: invalid HTTP header name" for an invalid name.
// Returns false with the error set.
bool header_name_from_py(PyObject* o, http::FieldName* out) noexcept;
// A header value from `str` or `bytes`: TypeError "header value must be str or bytes",
// ValueError "invalid header value: failed to parse header value".
bool header_value_from_py(PyObject* o, http::FieldValue* out) noexcept;

// A name converted for lookup only: validated and lowered without allocating for names of up to
// 256 bytes.
class NameKey {
 public:
  std::string_view view() const noexcept { return view_; }
  // Same errors as header_name_from_py.
  bool from_py(PyObject* o) noexcept;

 private:
  char buf_[256];
  String heap_;
  std::string_view view_;
};

// The lower-case name as a str; standard names come from a per-process interned cache.
// New reference, or null with the error set.
PyObject* field_name_to_py(const http::FieldName& name) noexcept;

// The HeaderMap behind a method argument: `arg` must be a HeaderMap (or subtype), else
// TypeError "'{}' object is not an instance of 'HeaderMap'" with the note naming `param`.
// Borrowed; null with the error set.
HeaderMapObject* extract_header_map(PyObject* arg, const char* param) noexcept;
// A copy of the map's fields, taken under its lock.
http::HeaderFields snapshot_header_map(HeaderMapObject* map) noexcept;
// A HeaderMap argument copied under its lock into `out`; None (or an omitted argument, passed
// as null) leaves `out` empty when `none_ok`. False with the error set.
bool arg_header_fields(PyObject* arg, bool none_ok, http::HeaderFields* out,
                       const char* param) noexcept;
// A new HeaderMap that owns `fields` (no copy). New reference, or null (MemoryError).
PyObject* header_map_from_fields(http::HeaderFields&& fields) noexcept;
// ValueError "header map is full (...)".
py::PendingError header_map_full_error() noexcept;

// Under the lock: the items() list of (str, bytes) pairs, and the list of distinct names.
PyObject* header_items_list(HeaderMapObject* map) noexcept;
PyObject* distinct_header_names(HeaderMapObject* map) noexcept;

}  // namespace corvale::http_py
