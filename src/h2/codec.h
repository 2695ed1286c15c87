// The Python H2Codec class: a stand-alone HTTP/2 frame codec (one inbound frame decoder, one
// HPACK encoder and the send-side limits) behind one lock, for tests and low-level use. It knows
// no streams, windows or settings exchange.
#pragma once

#include "src/py/python.h"

namespace corvale::h2_py {

// The H2Codec type (borrowed; created on first use), or null with the error set.
PyTypeObject* h2_codec_type() noexcept;

// Raises ValueError "role must be 'client' or 'server', got "..."" for a role `str` that is
// neither (H2Codec and H2Streams): quotes, backslashes and characters that do not print are
// escaped. Returns null.
PyObject* raise_role_error(PyObject* role) noexcept;

}  // namespace corvale::h2_py
