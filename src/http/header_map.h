// The Python HeaderMap class and the header conversions every other class uses.
//
// HeaderMap wraps the engine's HeaderFields behind one SharedLock: reads (lookups, result lists,
// snapshots, comparisons) take it shared and run side by side on many threads, changes take it
// exclusively. Its lock is the innermost lock of the module: while it is held nothing else is
// locked, except a second map during an equality test (lower address first; a map's pending
// lines are filed before its own lock is taken, see ReadFields). Encoders never work on a map in
// place: they copy it (`snapshot_header_map`) and work on the copy.
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

#include "engine/base/alloc.h"
#include "engine/http1/headers.h"
#include "engine/http1/tokenizer.h"
#include "src/py/lock.h"
#include "src/py/pending_error.h"
#include "src/py/python.h"

namespace corvale::http_py {

// What a map holds. A map made from a received head (header_map_of_lines) starts with the head's
// header lines not filed: `fields` stays empty and `unfiled` set until something needs the map
// itself, and items() reads the lines directly. The lines are filed at most once, under the
// exclusive lock, and `unfiled` is never set again; ReadFields and WriteFields file them first.
struct MapContent {
  http::HeaderFields fields;
  std::atomic<bool> unfiled{false};
  Bytes head;
  Vec<h1::HeaderSlot> lines;

  MapContent() noexcept = default;
  explicit MapContent(http::HeaderFields&& f) noexcept : fields(std::move(f)) {}
  MapContent(Bytes h, Vec<h1::HeaderSlot> l) noexcept
      : unfiled(true), head(std::move(h)), lines(std::move(l)) {}
};

struct HeaderMapObject {
  PyObject_HEAD
  py::SharedLock lock;
  MapContent content;  // read and changed through ReadFields and WriteFields
};

// A map's fields held for reading: its lines filed first if they are still pending, then its
// shared lock held for the guard's life.
class ReadFields {
 public:
  explicit ReadFields(HeaderMapObject* map) noexcept;
  ReadFields(const ReadFields&) = delete;
  ReadFields& operator=(const ReadFields&) = delete;
  const http::HeaderFields& operator*() const noexcept { return map_->content.fields; }
  const http::HeaderFields* operator->() const noexcept { return &map_->content.fields; }

 private:
  HeaderMapObject* map_;
  py::SharedGuard guard_;
};

// A map's fields held for changing: its exclusive lock held, its lines filed if still pending.
class WriteFields {
 public:
  explicit WriteFields(HeaderMapObject* map) noexcept;
  WriteFields(const WriteFields&) = delete;
  WriteFields& operator=(const WriteFields&) = delete;
  http::HeaderFields& operator*() const noexcept { return map_->content.fields; }
  http::HeaderFields* operator->() const noexcept { return &map_->content.fields; }

 private:
  HeaderMapObject* map_;
  py::ExclusiveGuard guard_;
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
// A new HeaderMap of the header lines of a received request head (as parse_request left them,
// `head` being its bytes), filed when first needed. New reference, or null (MemoryError).
PyObject* header_map_of_lines(Bytes head, Vec<h1::HeaderSlot> lines) noexcept;
// ValueError "header map is full (...)".
py::PendingError header_map_full_error() noexcept;

// Under the lock: the items() list of (str, bytes) pairs, and the list of distinct names.
PyObject* header_items_list(HeaderMapObject* map) noexcept;
PyObject* distinct_header_names(HeaderMapObject* map) noexcept;

}  // namespace corvale::http_py
