// Violated internal invariants end the process.
//
// The engine never throws: a condition that cannot happen unless the code itself is wrong is
// checked with CV_ASSERT, which prints what was expected and aborts. Nothing unwinds, so no lock
// is ever left held by a half-finished operation.
#pragma once

namespace corvale {

// Prints "corvale: invariant violated: <what> (<file>:<line>)" to standard error and aborts.
[[noreturn]] void invariant_failed(const char* what, const char* file, int line) noexcept;

}  // namespace corvale

#define CV_ASSERT(cond, what)                                              \
  do {                                                                     \
    if (__builtin_expect(!(cond), 0))                                      \
      ::corvale::invariant_failed((what), __FILE__, __LINE__);             \
  } while (0)

#define CV_UNREACHABLE(what) ::corvale::invariant_failed((what), __FILE__, __LINE__)
