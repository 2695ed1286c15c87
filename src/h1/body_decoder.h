// The Python H1BodyDecoder class: one engine BodyDecoder behind one lock, and the operations the
// codec and the connection states use on it. The decoder's lock is the innermost lock of the
// HTTP/1 classes: callers may hold their own state lock, never the codec's.
#pragma once

#include <cstddef>

#include "engine/base/bytes.h"
#include "engine/http1/decode.h"
#include "src/py/lock.h"
#include "src/py/python.h"

namespace corvale::h1_py {

struct DecoderObject {
  PyObject_HEAD
  py::ObjLock lock;
  h1::BodyDecoder dec;
};

// The H1BodyDecoder type (borrowed), or null with the error set.
PyTypeObject* body_decoder_type() noexcept;

// A new H1BodyDecoder around `dec`. New reference or null (MemoryError).
PyObject* new_body_decoder(h1::BodyDecoder&& dec) noexcept;

// Each takes the decoder's lock once.
void decoder_feed(DecoderObject* d, BytesMut&& buf) noexcept;
BytesMut decoder_take_buffered(DecoderObject* d) noexcept;
bool decoder_is_complete(DecoderObject* d) noexcept;
std::size_t decoder_buffered(DecoderObject* d) noexcept;

}  // namespace corvale::h1_py
