// ProxyMatcher and ProxyIntercept: proxy selection for a destination URL, thin over the
// engine's matcher. Both are immutable and take no lock.
#pragma once

#include "src/py/python.h"

namespace corvale::proxy_py {

// The type objects (borrowed), or null with the error set.
PyTypeObject* proxy_matcher_type() noexcept;
PyTypeObject* proxy_intercept_type() noexcept;

}  // namespace corvale::proxy_py
