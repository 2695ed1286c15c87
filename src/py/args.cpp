/*
 * Matches a call's arguments to a Signature, then converts single arguments to C++ values. Both
 * parsers first try positional_only_call, which settles plain calls by counting; otherwise
 * positionals are copied into `out`, keywords fill slots that are still null, and check_missing
 * looks for required slots left empty. That order matters, because a non-null slot is what marks a
 * parameter as given. The converters work on one slot at a time and use note_param to name the
 * parameter in whatever error they leave set.
 */
#include "src/py/args.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/base/alloc.h"

namespace corvale::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
String quoted_list(const char* const* names, int n) {
  String s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

void type_error(const String& s) { PyErr_SetString(PyExc_TypeError, s.c_str()); }

// Returns false in every case so that callers can return it directly. The verb follows the number
// given, not the number taken: limits 1 and 3 with four arguments read "takes from 1 to 3
// positional arguments but 4 were given".
bool too_many_positional(const Signature& sig, int maxpos, int minpos, Py_ssize_t given) {
  char buf[256];
  const char* verb = given == 1 ? "was" : "were";
  if (maxpos == minpos)
    std::snprintf(buf, sizeof buf, "%s takes %d positional arguments but %zd %s given", sig.fname,
                  maxpos, given, verb);
  else
    std::snprintf(buf, sizeof buf, "%s takes from %d to %d positional arguments but %zd %s given",
                  sig.fname, minpos, maxpos, given, verb);
  PyErr_SetString(PyExc_TypeError, buf);
  return false;
}

// Gives the parameter's index, -1 for an unknown name or -2 for a key that is not a str. Callers
// need only test for a negative result, since unexpected_keyword checks the key's type again to
// pick the message.
int param_index(const Signature& sig, PyObject* key) {
  if (!PyUnicode_Check(key)) return -2;
  Py_ssize_t n;
  const char* k = PyUnicode_AsUTF8AndSize(key, &n);
  if (k == nullptr) {
    // A str with no UTF-8 form, such as a lone surrogate, cannot match a parameter. The encoding
    // error is dropped so that the caller reports an unexpected keyword instead.
    PyErr_Clear();
    return -1;
  }
  // Comparing lengths first keeps memcmp inside the parameter's name and stops a key with an
  // embedded NUL from matching a shorter name.
  for (int i = 0; i < sig.count; ++i)
    if (std::strlen(sig.params[i].name) == static_cast<size_t>(n) &&
        std::memcmp(sig.params[i].name, k, n) == 0)
      return i;
  return -1;
}

bool unexpected_keyword(const Signature& sig, PyObject* key) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.fname);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.fname, key);
  return false;
}

// Shared second half: positional values are in out[0..npos); keywords are placed by `put`.
bool check_missing(const Signature& sig, PyObject** out) {
  const char* missing[32];
  int nmiss = 0;
  bool kw = false;
  // Pass 0 looks at positional parameters and pass 1 at keyword-only ones, which is reached only
  // if pass 0 found nothing. One message therefore never mixes the kinds: with `a`, `b` and
  // keyword-only `c` all required and omitted, only 'a' and 'b' are reported.
  for (int pass = 0; pass < 2 && nmiss == 0; ++pass) {
    for (int i = 0; i < sig.count; ++i) {
      const Param& p = sig.params[i];
      if (p.required && p.kw_only == (pass == 1) && out[i] == nullptr && nmiss < 32)
        missing[nmiss++] = p.name;
    }
    kw = pass == 1;
  }
  if (nmiss == 0) return true;
  String s(sig.fname);
  char num[32];
  std::snprintf(num, sizeof num, " missing %d required ", nmiss);
  s += num;
  s += kw ? "keyword" : "positional";
  s += nmiss == 1 ? " argument: " : " arguments: ";
  s += quoted_list(missing, nmiss);
  type_error(s);
  return false;
}

bool place_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject** out) {
  int maxpos = 0, minpos = 0;
  for (int i = 0; i < sig.count; ++i) {
    if (sig.params[i].kw_only) continue;
    ++maxpos;
    if (sig.params[i].required) ++minpos;
  }
  // Every slot is cleared before anything is placed, because place_keyword and check_missing both
  // read null as "not given".
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > maxpos) return too_many_positional(sig, maxpos, minpos, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

// A call without keywords whose positional count the signature accepts needs no checks beyond
// the count: every parameter it leaves out is optional.
bool positional_only_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject** out) {
  // Comparing with min_positional is enough because required positional parameters come before
  // optional ones. On false `out` is still untouched, and the full path fills it.
  if (sig.keyword_required || nargs < sig.min_positional || nargs > sig.max_positional)
    return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (int i = static_cast<int>(nargs); i < sig.count; ++i) out[i] = nullptr;
  return true;
}

bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  int i = param_index(sig, key);
  if (i < 0) return unexpected_keyword(sig, key);
  // The slot may have been filled by a positional argument or by an earlier keyword; both count as
  // a duplicate.
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.fname,
                 sig.params[i].name);
    return false;
  }
  out[i] = value;
  return true;
}

}  // namespace

bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) noexcept {
  // The raw count can carry the vectorcall offset flag in its top bit, so it must be masked before
  // use as a length.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && positional_only_call(sig, args, nargs, out)) return true;
  if (!place_positional(sig, args, nargs, out)) return false;
  if (kwnames) {
    // Keyword values follow the positional ones in `args`: with two positionals, the value for the
    // first name in `kwnames` is args[2].
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_missing(sig, out);
}

bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  PyObject* const* items = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  // An empty dict counts as no keywords, so it can still take the short path.
  if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) &&
      positional_only_call(sig, items, nargs, out))
    return true;
  if (!place_positional(sig, items, nargs, out)) return false;
  if (kwargs) {
    // Keyword dicts handed to tp_new are private to the call; no one else mutates them.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(sig, key, value, out)) return false;
  }
  return check_missing(sig, out);
}

bool parse_none(const Signature& sig, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0) return too_many_positional(sig, 0, 0, nargs);
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
    return unexpected_keyword(sig, PyTuple_GET_ITEM(kwnames, 0));
  return true;
}

void note_param(const char* param) noexcept {
  // The exception is taken out of the thread state while add_note runs, since Python code must not
  // be called with an error pending. PyErr_SetRaisedException later takes over this reference, so
  // there is no decref.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
  if (note) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    Py_DECREF(note);
    if (r == nullptr) PyErr_Clear();  // keep the original error
    Py_XDECREF(r);
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

// The result points into tp_name rather than to a copy: "a.b.C" gives the tail "C", and a name
// without a dot is returned whole.
const char* short_type_name(PyTypeObject* t) noexcept {
  const char* name = t->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  return name;
}

void set_not_instance(PyObject* value, const char* expected) noexcept {
  if (value == Py_None)
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                 short_type_name(Py_TYPE(value)), expected);
}

bool arg_bool(PyObject* o, bool* out, const char* param) noexcept {
  // Only True and False pass; the integers 0 and 1 are rejected.
  if (!PyBool_Check(o)) {
    set_not_instance(o, "bool");
    note_param(param);
    return false;
  }
  *out = o == Py_True;
  return true;
}

bool arg_i64(PyObject* o, int64_t* out, const char* param) noexcept {
  long long v = PyLong_AsLongLong(o);
  // -1 is also a valid value, so only a pending exception tells failure apart.
  if (v == -1 && PyErr_Occurred()) {
    note_param(param);
    return false;
  }
  *out = v;
  return true;
}

bool arg_u64(PyObject* o, uint64_t* out, const char* param) noexcept {
  // PyLong_AsUnsignedLongLong accepts only int objects, so __index__ is applied first;
  // PyLong_AsLongLong does this by itself.
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) {
    note_param(param);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    note_param(param);
    return false;
  }
  *out = v;
  return true;
}

bool arg_int_ranged(PyObject* o, int64_t lo, int64_t hi, int64_t* out, const char* param) noexcept {
  int64_t v;
  if (!arg_i64(o, &v, param)) return false;
  // Both bounds are inclusive. For 0 to 255, 256 fails here, while 2**63 has already failed in
  // arg_i64 with the interpreter's own message.
  if (v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    note_param(param);
    return false;
  }
  *out = v;
  return true;
}

bool arg_bytes(PyObject* o, std::string_view* out, const char* param) noexcept {
  if (!PyBytes_Check(o)) {
    set_not_instance(o, "bytes");
    note_param(param);
    return false;
  }
  *out = std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  return true;
}

bool arg_str(PyObject* o, std::string_view* out, const char* param) noexcept {
  if (!PyUnicode_Check(o)) {
    set_not_instance(o, "str");
    note_param(param);
    return false;
  }
  Py_ssize_t n;
  // The UTF-8 form is cached inside the str object, which is why the view needs no buffer of its
  // own.
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) {
    note_param(param);
    return false;
  }
  *out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool arg_opt_str(PyObject* o, std::optional<std::string_view>* out, const char* param) noexcept {
  // `out` is not written on this path, so it must already be empty for None to read as empty.
  if (o == nullptr || o == Py_None) return true;
  std::string_view v;
  if (!arg_str(o, &v, param)) return false;
  *out = v;
  return true;
}

bool arg_instance(PyObject* o, PyTypeObject* type, const char* param) noexcept {
  if (PyObject_TypeCheck(o, type)) return true;
  set_not_instance(o, short_type_name(type));
  note_param(param);
  return false;
}

}  // namespace corvale::py
