// Argument extraction and conversion for every method and constructor.
//
// A `Signature` names the callable as errors show it ("HeaderMap.get()") and lists its
// parameters: positional-or-keyword ones first (required before optional), then keyword-only
// ones. `parse_fastcall` (vectorcall methods) and `parse_tuple` (tp_new) fill one borrowed
// reference per parameter, null for an omitted optional one, or fail with TypeError:
//   "{} missing {} required {} {}: {}"                 (positional|keyword, argument|arguments)
//   "{} takes {} positional arguments but {} {} given" (or "takes from {} to {} ...")
//   "{} got an unexpected keyword argument '{}'"
//   "{} got multiple values for argument '{}'"
//
// The converters turn one argument into a C++ value. On failure each leaves the exception set
// with the note "while processing '<param>'" added, and returns false:
//   - instances of a type: TypeError "'{}' object is not an instance of '{}'", or
//     "'None' is not an instance of '{}'" for None;
//   - integers of 8, 16 or 32 bits (and machine words on 32-bit hosts): converted as an index to
//     a signed 64-bit number (the interpreter's own TypeError / OverflowError), then a value
//     outside the parameter's range fails with OverflowError "out of range integral type
//     conversion attempted";
//   - 64-bit integers: the interpreter's conversion for that width, its errors kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "src/py/python.h"

namespace corvale::py {

struct Param {
  const char* name;
  bool required;
  bool kw_only = false;
};

struct Signature {
  const char* fname;  // the callable with parentheses: "HeaderMap.get()"
  const Param* params;
  uint8_t count;
  // Positional calls with this many arguments and no keywords need no further checks.
  uint8_t min_positional = 0;
  uint8_t max_positional = 0;
  bool keyword_required = false;

  template <std::size_t N>
  constexpr Signature(const char* f, const Param (&p)[N]) noexcept
      : fname(f), params(p), count(static_cast<uint8_t>(N)) {
    for (const Param& q : p) {
      if (q.kw_only) {
        keyword_required |= q.required;
      } else {
        ++max_positional;
        if (q.required) min_positional = max_positional;
      }
    }
  }
  constexpr Signature(const char* f) noexcept : fname(f), params(nullptr), count(0) {}
};

// METH_FASTCALL | METH_KEYWORDS calling convention.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) noexcept;
// tp_new / tp_call convention (args tuple, kwargs dict or null).
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;
// METH_NOARGS-like check for a vectorcall that takes nothing.
bool parse_none(const Signature& sig, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

// Adds the note "while processing '<param>'" to the exception currently set.
void note_param(const char* param) noexcept;
// A type's name without its module ("HeaderMap", "dict"), as users know it.
const char* short_type_name(PyTypeObject* t) noexcept;
// Sets TypeError "'{}' object is not an instance of '{}'" ("'None' is not ..." for None).
void set_not_instance(PyObject* value, const char* expected) noexcept;

bool arg_bool(PyObject* o, bool* out, const char* param) noexcept;
bool arg_i64(PyObject* o, int64_t* out, const char* param) noexcept;
bool arg_u64(PyObject* o, uint64_t* out, const char* param) noexcept;
// Integers narrower than 64 bits, signed or unsigned.
bool arg_int_ranged(PyObject* o, int64_t lo, int64_t hi, int64_t* out, const char* param) noexcept;

template <class T>
bool arg_int(PyObject* o, T* out, const char* param) noexcept {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (sizeof(T) == 8) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (!arg_i64(o, &v, param)) return false;
      *out = static_cast<T>(v);
    } else {
      uint64_t v;
      if (!arg_u64(o, &v, param)) return false;
      *out = static_cast<T>(v);
    }
    return true;
  } else {
    int64_t v;
    constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
    constexpr int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
    if (!arg_int_ranged(o, lo, hi, &v, param)) return false;
    *out = static_cast<T>(v);
    return true;
  }
}

// None (or an omitted argument, passed as null) gives an empty optional.
template <class T>
bool arg_opt_int(PyObject* o, std::optional<T>* out, const char* param) noexcept {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  T v;
  if (!arg_int<T>(o, &v, param)) return false;
  *out = v;
  return true;
}

// `bytes` or a subclass; the view lives as long as the object.
bool arg_bytes(PyObject* o, std::string_view* out, const char* param) noexcept;
// `str` or a subclass, as UTF-8 (the interpreter's encoding error for lone surrogates); the view
// lives as long as the object.
bool arg_str(PyObject* o, std::string_view* out, const char* param) noexcept;
// `str`, or None / an omitted argument for an empty optional.
bool arg_opt_str(PyObject* o, std::optional<std::string_view>* out, const char* param) noexcept;
// An instance of `type` or of a subtype.
bool arg_instance(PyObject* o, PyTypeObject* type, const char* param) noexcept;

}  // namespace corvale::py
