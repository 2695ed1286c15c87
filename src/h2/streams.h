// H2Streams: the whole state of one HTTP/2 connection for the Python driver, over the engine's
// ConnectionState (engine/http2/conn_state.h) and one frame decoder, each behind its own lock.
#pragma once

#include "src/py/python.h"

namespace corvale::h2_py {

// The H2Streams type (borrowed; created on first use), or null with the error set.
PyTypeObject* streams_type() noexcept;

}  // namespace corvale::h2_py
