// FUZZ_CHECK: an invariant a fuzz target asserts. A violation prints the condition and its line
// and aborts, which libFuzzer reports as a crash and saves the input for.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__,    \
                   __LINE__);                                                \
      std::abort();                                                          \
    }                                                                        \
  } while (0)
