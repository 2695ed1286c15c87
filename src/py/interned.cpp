/*
 * Hands out shared Python strings for a few fixed texts, each kept in its own OnceCell and filled
 * through `interned`. A method outside the standard table gets a fresh, uninterned str instead.
 */
#include "src/py/interned.h"

#include "engine/base/invariant.h"
#include "src/py/once.h"
#include "src/py/results.h"

namespace corvale::py {

namespace {

// Indexed by std_index, in parallel with method_cells, so the order must match the one in the
// header.
constexpr std::string_view kMethods[kStandardMethodCount] = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE"};
constexpr std::string_view kBodyKinds[] = {"empty", "length", "chunked", "close"};
constexpr std::string_view kSchemes[] = {"http", "https"};

OnceCell method_cells[kStandardMethodCount];
OnceCell body_kind_cells[4];
OnceCell scheme_cells[2];

PyObject* interned(OnceCell& cell, std::string_view text) {
  PyObject* s = cell.get([&]() -> PyObject* {
    PyObject* o = str_of(text);
    // Interning may swap `o` for an equal string that already exists, so it is returned only
    // afterwards.
    if (o) PyUnicode_InternInPlace(&o);
    return o;
  });
  // A null from a failed creation passes through unchanged.
  return Py_XNewRef(s);
}

}  // namespace

PyObject* method_to_py(int std_index, std::string_view text) noexcept {
  if (std_index >= 0 && std_index < kStandardMethodCount)
    return interned(method_cells[std_index], kMethods[std_index]);
  return str_of(text);
}

PyObject* body_kind_to_py(std::string_view name) noexcept {
  for (int i = 0; i < 4; ++i)
    if (name == kBodyKinds[i]) return interned(body_kind_cells[i], kBodyKinds[i]);
  CV_UNREACHABLE("a known body kind");
}

PyObject* scheme_to_py(int index) noexcept {
  CV_ASSERT(index == 0 || index == 1, "a standard scheme");
  return interned(scheme_cells[index], kSchemes[index]);
}

}  // namespace corvale::py
