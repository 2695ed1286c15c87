// OnceLatch: a one-shot latch. try_acquire() succeeds exactly once, for whichever caller gets
// there first, and never blocks: one atomic byte, no lock, safe from a finaliser.
#pragma once

#include "src/py/python.h"

namespace corvale::h1_py {

// The OnceLatch type (borrowed), or null with the error set.
PyTypeObject* once_latch_type() noexcept;

}  // namespace corvale::h1_py
