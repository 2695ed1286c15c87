/*
 * Reports a broken invariant on standard error, flushing it before the abort ends the process.
 */
#include "engine/base/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace corvale {

void invariant_failed(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "corvale: invariant violated: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvale
