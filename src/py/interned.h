// Process-wide interned strings: the nine standard method names, the four body kinds and the
// two standard schemes. Each is created once, interned so that it is the interpreter's canonical
// object for its text, and kept until the process ends; callers get new references.
#pragma once

#include <string_view>

#include "src/py/python.h"

namespace corvale::py {

inline constexpr int kStandardMethodCount = 9;  // GET POST PUT DELETE HEAD OPTIONS CONNECT PATCH TRACE

// A method as a Python str: the shared interned string for a standard method (`std_index` 0..8
// in the order above), else a new str of `text`. New reference, or null with an error set.
PyObject* method_to_py(int std_index, std::string_view text) noexcept;

// "empty", "length", "chunked" or "close" as the shared interned string. Any other name is a
// violated invariant. New reference, or null with an error set.
PyObject* body_kind_to_py(std::string_view name) noexcept;

// "http" (0) or "https" (1) as the shared interned string. New reference or null.
PyObject* scheme_to_py(int index) noexcept;

}  // namespace corvale::py
