// The Python H1Codec class: one engine Codec behind one lock.
//
// Its methods live in three files: the core here (buffers, reset, properties), head parsing in
// codec_parse.cpp and head and body encoding in codec_encode.cpp; each contributes a method table
// and the type joins them. The operations below are what the connection states use; each takes
// the codec lock once. Arguments are converted before the lock is taken.
#pragma once

#include <cstddef>

#include "engine/base/bytes.h"
#include "engine/http1/codec.h"
#include "src/py/lock.h"
#include "src/py/python.h"

namespace corvale::h1_py {

struct CodecObject {
  PyObject_HEAD
  py::ObjLock lock;
  h1::Codec codec;
};

inline CodecObject* as_codec(PyObject* o) noexcept { return reinterpret_cast<CodecObject*>(o); }

// The H1Codec type (borrowed), or null with the error set.
PyTypeObject* codec_type() noexcept;

// Method tables contributed by the parsing and encoding files (each ends with a null entry).
extern PyMethodDef kCodecParseMethods[];
extern PyMethodDef kCodecEncodeMethods[];

void codec_reset_message(CodecObject* c) noexcept;
void codec_feed(CodecObject* c, std::string_view data) noexcept;
BytesMut codec_take_buffered(CodecObject* c) noexcept;
void codec_restore_buffered(CodecObject* c, BytesMut&& buf) noexcept;
std::size_t codec_buffered(CodecObject* c) noexcept;
bool codec_response_is_last(CodecObject* c) noexcept;
bool codec_response_close_delimited(CodecObject* c) noexcept;

}  // namespace corvale::h1_py
