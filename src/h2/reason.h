// H2Reason: the fourteen HTTP/2 error codes as named values that compare equal to, and hash
// like, their integer codes.
#pragma once

#include "src/py/python.h"

namespace corvale::h2_py {

// The H2Reason type with its fourteen members attached (borrowed), or null with the error set.
PyTypeObject* h2_reason_type() noexcept;

}  // namespace corvale::h2_py
