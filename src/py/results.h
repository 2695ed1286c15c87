// Small builders for method results: None for an absent object, bools, and result tuples.
// Every function here takes over (steals) the references it is given.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "src/py/python.h"

namespace corvale::py {

// `o`, or None when it is null.
inline PyObject* or_none(PyObject* o) noexcept { return o ? o : Py_NewRef(Py_None); }
inline PyObject* bool_of(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }
// A new `bytes` copy of `s`, or null with the error set.
inline PyObject* bytes_of(std::string_view s) noexcept {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
// A new `str` of the UTF-8 text `s`, or null with the error set (invalid UTF-8 raises).
inline PyObject* str_of(std::string_view s) noexcept {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
// A new ASCII `str` of `n` characters for the caller to fill in (PyUnicode_DATA), or null with
// the error set. Only for text already known to be ASCII (header names, request-targets), so
// that it is copied in rather than decoded.
inline PyObject* new_ascii_str(std::size_t n) noexcept {
  return PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
}
inline PyObject* ascii_str_of(std::string_view s) noexcept {
  PyObject* o = new_ascii_str(s.size());
  if (o) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
  return o;
}

// A tuple of the given references, null entries standing for None. The entries are built in the
// call's argument list: when one of them failed (its error is set), or the tuple cannot be made,
// every reference given is dropped and the result is null.
inline PyObject* tuple_of(std::initializer_list<PyObject*> items) noexcept {
  PyObject* t = PyErr_Occurred() ? nullptr : PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    if (t == nullptr) Py_XDECREF(o);
    else PyTuple_SET_ITEM(t, i++, or_none(o));
  }
  return t;
}

// A result tuple allocated before a transition and filled after the lock, so that objects a
// transition hands out (a transport taken out of the state) can never be lost to a failed
// allocation.
class Result {
 public:
  explicit Result(Py_ssize_t n) noexcept : t_(PyTuple_New(n)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { Py_XDECREF(t_); }

  bool ok() const noexcept { return t_ != nullptr; }
  // Steals `o`; null stands for None.
  void set(Py_ssize_t i, PyObject* o) noexcept { PyTuple_SET_ITEM(t_, i, or_none(o)); }
  PyObject* release() noexcept { return std::exchange(t_, nullptr); }

 private:
  PyObject* t_;
};

}  // namespace corvale::py
