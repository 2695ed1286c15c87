// H2WriteBatch: one batch of the HTTP/2 pending-send buffer, moved out of its H2Streams without a
// copy and lent to Python read-only through the buffer protocol. Not a module attribute: its
// type is created by the first take_pending.
//
// The batch owns its bytes and a strong reference to its H2Streams, so a view stays valid after
// the connection failed or was cleared. When the batch dies it hands its buffer back to the
// owner (give_back_batch_buffer), which keeps it as the spare for the next pending buffer; that
// takes the owner's state lock, so a batch must never die while that lock is held.
#pragma once

#include "engine/base/bytes.h"
#include "src/py/python.h"

namespace corvale::h2_py {

// A read-only memoryview over a new batch of `buffer` owned by `owner` (borrowed; the batch
// takes its own reference). Null with the error set; the buffer then goes back to the owner.
PyObject* new_batch_view(PyObject* owner, BytesMut&& buffer) noexcept;

// Defined by H2Streams: takes the owner's state lock and keeps `buffer` as the spare, or frees
// it after the lock when a spare is held already.
void give_back_batch_buffer(PyObject* owner, BytesMut&& buffer) noexcept;

}  // namespace corvale::h2_py
