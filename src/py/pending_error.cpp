/*
 * Carries a failure as plain C++ values and turns it into a raised Python exception later. The
 * factories either fill a recipe of tagged ErrArg values through make(), or take the interpreter's
 * current exception through fetch(). A record owns at most one Python reference, which moves hand
 * on and the destructor drops. raise() consumes the record and leaves it empty.
 */
#include "src/py/pending_error.h"

#include "engine/base/invariant.h"

namespace corvale::py {

ErrArg ErrArg::str(std::string_view s) noexcept {
  ErrArg a;
  a.k_ = K::Str;
  a.s_.assign(s.data(), s.size());
  return a;
}
ErrArg ErrArg::i64(int64_t v) noexcept {
  ErrArg a;
  a.k_ = K::I64;
  a.i_ = v;
  return a;
}
ErrArg ErrArg::u64(uint64_t v) noexcept {
  ErrArg a;
  a.k_ = K::U64;
  a.u_ = v;
  return a;
}
ErrArg ErrArg::none() noexcept { return ErrArg(); }

PyObject* ErrArg::to_py() const noexcept {
  switch (k_) {
    case K::Str:
      // Bytes that are not valid UTF-8 become replacement characters, so a bad message text cannot
      // swap the intended exception for a UnicodeDecodeError.
      return PyUnicode_DecodeUTF8(s_.data(), static_cast<Py_ssize_t>(s_.size()), "replace");
    case K::I64:
      return PyLong_FromLongLong(i_);
    case K::U64:
      return PyLong_FromUnsignedLongLong(u_);
    case K::None:
      return Py_NewRef(Py_None);
  }
  CV_UNREACHABLE("a known error argument kind");
}

PendingError::PendingError(PendingError&& o) noexcept { *this = static_cast<PendingError&&>(o); }

PendingError& PendingError::operator=(PendingError&& o) noexcept {
  if (this == &o) return *this;
  // Dropping the old exception can run Python code. For the move constructor existing_ is still
  // null here, so nothing is released.
  Py_XDECREF(existing_);
  kind_ = o.kind_;
  type_ = o.type_;
  nargs_ = o.nargs_;
  // Entries past nargs_ may keep older values; they are never read, because raise() stops at
  // nargs_.
  for (int i = 0; i < o.nargs_; ++i) args_[i] = static_cast<ErrArg&&>(o.args_[i]);
  existing_ = o.existing_;
  o.kind_ = Kind::None;
  o.existing_ = nullptr;
  o.nargs_ = 0;
  return *this;
}

PendingError::~PendingError() { Py_XDECREF(existing_); }

PendingError PendingError::make(TypeGetter type, std::initializer_list<ErrArg> args) noexcept {
  CV_ASSERT(args.size() <= kMaxArgs, "an exception recipe with at most three arguments");
  PendingError e;
  e.kind_ = Kind::Recipe;
  e.type_ = type;
  for (const ErrArg& a : args) e.args_[e.nargs_++] = a;
  return e;
}

PendingError PendingError::fetch() noexcept {
  PendingError e;
  e.kind_ = Kind::Existing;
  // This clears the thread's error indicator and returns a reference that the record now owns.
  e.existing_ = PyErr_GetRaisedException();
  CV_ASSERT(e.existing_ != nullptr, "an exception is set when one is fetched");
  return e;
}

namespace {
PyObject* value_error_type() { return PyExc_ValueError; }
PyObject* type_error_type() { return PyExc_TypeError; }
PyObject* key_error_type() { return PyExc_KeyError; }
PyObject* overflow_error_type() { return PyExc_OverflowError; }
PyObject* runtime_error_type() { return PyExc_RuntimeError; }
}  // namespace

PendingError PendingError::value_error(std::string_view t) noexcept {
  return make(value_error_type, {ErrArg::str(t)});
}
PendingError PendingError::type_error(std::string_view t) noexcept {
  return make(type_error_type, {ErrArg::str(t)});
}
PendingError PendingError::key_error(std::string_view k) noexcept {
  return make(key_error_type, {ErrArg::str(k)});
}
PendingError PendingError::overflow_error(std::string_view t) noexcept {
  return make(overflow_error_type, {ErrArg::str(t)});
}
PendingError PendingError::runtime_error(std::string_view t) noexcept {
  return make(runtime_error_type, {ErrArg::str(t)});
}

PyObject* PendingError::raise() noexcept {
  switch (kind_) {
    case Kind::None:
      CV_UNREACHABLE("a pending error to raise");
    case Kind::Existing:
      PyErr_SetRaisedException(existing_);  // steals
      existing_ = nullptr;
      break;
    case Kind::Recipe: {
      PyObject* type = type_();
      // The getter has already set its own error, which stands in place of the recipe's.
      if (type == nullptr) break;
      if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        break;
      }
      PyObject* tuple = PyTuple_New(nargs_);
      if (tuple == nullptr) break;
      for (int i = 0; i < nargs_; ++i) {
        PyObject* v = args_[i].to_py();
        if (v == nullptr) {
          // Dropping the tuple also releases the entries stored so far. The break leaves only the
          // loop, hence the null test after it.
          Py_DECREF(tuple);
          tuple = nullptr;
          break;
        }
        PyTuple_SET_ITEM(tuple, i, v);
      }
      if (tuple == nullptr) break;
      // The tuple is unpacked into constructor arguments: key_error("k") raises KeyError('k'), and
      // no arguments give an empty call.
      PyErr_SetObject(type, tuple);
      Py_DECREF(tuple);
      break;
    }
  }
  kind_ = Kind::None;
  nargs_ = 0;
  return nullptr;
}

}  // namespace corvale::py
