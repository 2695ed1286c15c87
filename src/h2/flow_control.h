// The stand-alone HTTP/2 accounting classes, each one engine value behind its own lock:
// H2FlowControl (a window and its capacity), H2ContentLength (a declared body length) and
// H2DataFrameBudget (the small-DATA-frame budget).
#pragma once

#include "src/py/python.h"

namespace corvale::h2_py {

// The type objects (borrowed), or null with the error set.
PyTypeObject* flow_control_type() noexcept;
PyTypeObject* content_length_type() noexcept;
PyTypeObject* data_frame_budget_type() noexcept;

}  // namespace corvale::h2_py
