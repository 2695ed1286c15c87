// H2StreamState: one HTTP/2 stream state machine behind its own lock, its transitions and
// predicates as methods. H2Stopped: the immutable record through which writers and body readers
// learn why a stream stopped.
#pragma once

#include "engine/http2/stream_state.h"
#include "src/py/python.h"

namespace corvale::h2_py {

// The H2StreamState type (borrowed), or null with the error set.
PyTypeObject* stream_state_type() noexcept;
// The H2Stopped type (borrowed), or null with the error set.
PyTypeObject* stopped_type() noexcept;

// A new H2Stopped record of `stop`, or null with the error set.
PyObject* new_stopped(const h2::Stop& stop) noexcept;

}  // namespace corvale::h2_py
