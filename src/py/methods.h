// Method-table entries.
//
// `CV_FASTCALL(f)` casts a vectorcall method (self, args, nargsf, kwnames) to the PyCFunction a
// PyMethodDef stores.
//
// Callables that take no arguments are written as plain METH_NOARGS functions,
// `PyObject* f(PyObject* self, PyObject*)`, and entered with one of the macros below instead of
// METH_NOARGS, so that a stray argument fails with the same texts as every other callable of the
// module ("H1Codec.reset() takes 0 positional arguments but 1 was given", "... got an unexpected
// keyword argument 'x'") rather than the interpreter's "takes no arguments (1 given)":
//
//   PyMethodDef kMethods[] = {
//       CV_NOARGS_METHOD("H1Codec", "reset", m_reset, "Starts the next message."),
//       CV_NOARGS_STATIC("H1Codec", "continue_response", m_continue, "The interim response."),
//       ...
//   };
//   PyMethodDef kHttpDateDef = CV_NOARGS_FUNCTION("http_date", http_date, "The Date value.");
//
// Each macro also writes the text signature ("reset($self)\n--\n\n" + doc). Class, name and doc
// must be string literals.
#pragma once

#include <cstddef>

#include "src/py/args.h"
#include "src/py/python.h"

#define CV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

namespace corvale::py {

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
  char text[N];
  consteval Literal(const char (&s)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <Literal FName, PyCFunction F>
PyObject* call_noargs(PyObject* self, PyObject* const*, Py_ssize_t nargsf,
                      PyObject* kwnames) noexcept {
  if (!parse_none(Signature(FName.text), nargsf, kwnames)) return nullptr;
  return F(self, nullptr);
}

}  // namespace corvale::py

#define CV_NOARGS_ENTRY_(fname, name, f, flags, sig, doc)                            \
  {name, CV_FASTCALL((::corvale::py::call_noargs<fname, f>)),                        \
   METH_FASTCALL | METH_KEYWORDS | (flags), sig "\n--\n\n" doc}

// An instance method: "cls.name()" in errors, "name($self)" as its signature.
#define CV_NOARGS_METHOD(cls, name, f, doc) \
  CV_NOARGS_ENTRY_(cls "." name "()", name, f, 0, name "($self)", doc)
// A static method: "cls.name()" in errors, "name()" as its signature.
#define CV_NOARGS_STATIC(cls, name, f, doc) \
  CV_NOARGS_ENTRY_(cls "." name "()", name, f, METH_STATIC, name "()", doc)
// A module function: "name()" in errors and as its signature.
#define CV_NOARGS_FUNCTION(name, f, doc) \
  CV_NOARGS_ENTRY_(name "()", name, f, 0, name "()", doc)
