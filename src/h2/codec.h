// The Python H2Codec class: a stand-alone HTTP/2 frame codec (one inbound frame decoder, one
// HPACK encoder and the send-side limits) behind one lock, for tests and low-level use. It knows
// no streams, windows or settings exchange.
#pragma once

#include "src/py/python.h"

namespace corvale::h2_py {

// The H2Codec type (borrowed; created on first use), or null with the error set.
PyTypeObject* h2_codec_type() noexcept;

}  // namespace corvale::h2_py
